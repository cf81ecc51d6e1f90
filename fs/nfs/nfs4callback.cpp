// The callback service: the server calls us back to recall delegations
// and ask about files we write under one. Version 4.0 servers connect to
// a TCP listener of ours whose address SETCLIENTID announced; from 4.1
// the calls come down our own connection (the session's back channel).
// One service and one thread per minor version, shared by its clients.
// Callers are held to the server of the client they name: by callback
// ident and source address on 4.0, by session id on the back channel.
#include <ulvek/export.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/kstrtox.h>
#include <ulvek/kthread.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/gss_api.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>
#include <ulvek/sunrpc/svc_xprt.h>
#include <ulvek/sunrpc/xprt.h>
#include <net/net_namespace.h>

#include "nfs4_fs.h"
#include "nfs4callback.h"

namespace nfs {

// The listener's port (0: any free one).
constinit unsigned short nfs_callback_set_tcpport;

namespace {

constexpr int CB_LISTENER_ANONYMOUS = 1;  // never registered with the port mapper

struct cb_service {
    svc_serv* serv;
    svc_rqst* rqstp;
    task_struct* task;
    u32 users;
    u16 port;  // 4.0: the listener's
};

constinit cb_service cb_services[3];
constinit DEFINE_MUTEX(nfs_callback_mutex);  // guards: cb_services

// The clients that take callbacks. The mutex is held across each
// compound, so a client leaving waits for a callback naming it.
constinit DEFINE_MUTEX(cb_clients_mutex);
constinit LIST_HEAD(cb_clients);
constinit u32 next_cb_ident = 1;

int callback_svc(void* vrqstp) {
    auto* rqstp = static_cast<svc_rqst*>(vrqstp);
    ignore_result(set_freezable());
    while (!kthread_should_stop()) {
        const int err = svc_recv(rqstp, MAX_SCHEDULE_TIMEOUT);
        if (err == -EAGAIN || err == -EINTR) continue;
        ignore_result(svc_process(rqstp));
    }
    return 0;
}

// Back channel: the transport queues whole calls; replies go back on
// the connection they came by.
int callback_bc_svc(void* vrqstp) {
    auto* rqstp = static_cast<svc_rqst*>(vrqstp);
    svc_serv* serv = rqstp->server;
    ignore_result(set_freezable());
    while (!kthread_should_stop()) {
        try_to_freeze();
        rpc_rqst* req = nullptr;
        spin_lock_bh(&serv->callback_lock);
        if (!list_empty(&serv->callback_requests)) {
            req = list_first_entry(&serv->callback_requests, rpc_rqst, bc_link);
            list_del(&req->bc_link);
        }
        spin_unlock_bh(&serv->callback_lock);
        if (req) {
            ignore_result(bc_svc_process(serv, req, rqstp));
            continue;
        }
        ignore_result(wait_event_timeout(serv->callback_wait,
                                         !list_empty(&serv->callback_requests) || kthread_should_stop(), 60 * HZ));
    }
    return 0;
}

rpc_transport* client_transport(nfs_client* clp) {
    rcu_read_lock();
    rpc_transport* x = rcu_dereference(clp->rpc->transport);
    rcu_read_unlock();
    return x;
}

int start_service(u32 minor) {
    cb_service* cb = &cb_services[minor];
    if (cb->task) return 0;
    // Users without a thread: a start that failed half-way was not undone.
    if (cb->users) pr_warn("nfs_callback_create_svc: no kthread, %d users??\n", static_cast<int>(cb->users));
    svc_serv* serv = svc_create(&nfs4_callback_program, 3072, nullptr);
    if (!serv) {
        pr_err("nfs_callback_create_svc: create service failed\n");
        return -ENOMEM;
    }
    serv->max_connections = 1024;
    int err = svc_bind(serv, &init_net);
    if (err < 0) {
        pr_warn("NFS: bind callback service failed\n");
        svc_destroy(serv);
        return err;
    }
    if (minor == 0)
        err = svc_create_xprt(serv, "tcp", &init_net, AF_INET, nfs_callback_set_tcpport, CB_LISTENER_ANONYMOUS);
    else
        err = svc_create_xprt(serv, "tcp-bc", &init_net, AF_INET, 0, CB_LISTENER_ANONYMOUS);
    if (err < 0 || (minor == 0 && err == 0)) {
        pr_err("NFS: callback service start failed\n");
        svc_destroy(serv);
        return err < 0 ? err : -ENOMEM;
    }
    const u16 port = static_cast<u16>(err);
    svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0], 0);
    if (IS_ERR(rqstp)) {
        svc_shutdown_net(serv, &init_net);
        svc_destroy(serv);
        return static_cast<int>(PTR_ERR(rqstp));
    }
    svc_sock_update_bufs(serv);
    task_struct* t = kthread_create(minor ? callback_bc_svc : callback_svc, rqstp, "nfsv4.%u-svc", minor);
    if (IS_ERR(t)) {
        svc_shutdown_net(serv, &init_net);
        svc_exit_thread(rqstp);
        svc_destroy(serv);
        return static_cast<int>(PTR_ERR(t));
    }
    rqstp->task = t;
    cb->serv = serv;
    cb->rqstp = rqstp;
    cb->task = t;
    cb->port = minor == 0 ? port : 0;
    // The thread holds the service from here; the creation's hold goes.
    svc_destroy(serv);
    wake_up_process(t);
    return 0;
}

void stop_service(u32 minor) {
    cb_service* cb = &cb_services[minor];
    if (!cb->task) return;
    svc_serv* serv = cb->serv;
    ignore_result(kthread_stop(cb->task));
    svc_shutdown_net(serv, &init_net);
    svc_exit_thread(cb->rqstp);
    *cb = {};
}

}  // namespace

u16 nfs_callback_port() {
    mutex_lock(&nfs_callback_mutex);
    const u16 p = cb_services[0].port;
    mutex_unlock(&nfs_callback_mutex);
    return p;
}

// Starts (or shares) the service of the client's minor version and puts
// the client where callbacks find it. From 4.1 our connection also takes
// calls from the server.
int nfs_callback_up(nfs4_client* c4) {
    const u32 minor = c4->clp->minor_version;
    if (minor > 2) {
        pr_err("NFS: unknown callback version: %d\n", minor);
        return -EINVAL;
    }
    mutex_lock(&nfs_callback_mutex);
    int err = start_service(minor);
    if (err == 0 && minor) {
        rpc_transport* x = client_transport(c4->clp);
        if (!x->bc_prealloc_count) err = xprt_setup_backchannel(x, 1);
        if (err == 0) x->bc_service = cb_services[minor].serv;
    }
    if (err == 0) {
        cb_services[minor].users++;
        c4->back_channel = minor != 0;
    } else if (!cb_services[minor].users) {
        stop_service(minor);
    }
    mutex_unlock(&nfs_callback_mutex);
    if (err) return err;
    mutex_lock(&cb_clients_mutex);
    c4->cb_ident = next_cb_ident++;
    list_add_tail(&c4->cb_link, &cb_clients);
    c4->cb_registered = true;
    mutex_unlock(&cb_clients_mutex);
    return 0;
}

void nfs_callback_down(nfs4_client* c4) {
    if (!c4->cb_registered) return;
    mutex_lock(&cb_clients_mutex);
    list_del(&c4->cb_link);
    c4->cb_registered = false;
    mutex_unlock(&cb_clients_mutex);
    const u32 minor = c4->clp->minor_version;
    mutex_lock(&nfs_callback_mutex);
    if (minor && !IS_ERR_OR_NULL(c4->clp->rpc)) {
        rpc_transport* x = client_transport(c4->clp);
        x->bc_service = nullptr;
    }
    if (cb_services[minor].users && !--cb_services[minor].users) stop_service(minor);
    mutex_unlock(&nfs_callback_mutex);
}

// 4.0: the client a callback names by ident, if the call comes from
// that client's server. Returns with cb_clients_mutex held when found.
extern "C" nfs4_client* nfs4_find_client_ident(u32 ident, const sockaddr* from) {
    mutex_lock(&cb_clients_mutex);
    nfs4_client* c4;
    list_for_each_entry(c4, &cb_clients, cb_link) {
        if (c4->cb_ident != ident || c4->clp->minor_version != 0) continue;
        if (!nfs_sockaddr_match_ipaddr(from, &c4->clp->server_addr.sa)) break;
        return c4;
    }
    mutex_unlock(&cb_clients_mutex);
    return nullptr;
}
EXPORT_SYMBOL(nfs4_find_client_ident);

// From 4.1: the client whose session a CB_SEQUENCE names, on its own
// minor version, called from its server's address (any port): session
// ids are the servers' choice, and one server may name another's.
// Returns with cb_clients_mutex held when found.
extern "C" nfs4_client* nfs4_find_client_sessionid(const sockaddr* from, const u8* sessionid, u32 minor) {
    mutex_lock(&cb_clients_mutex);
    nfs4_client* c4;
    list_for_each_entry(c4, &cb_clients, cb_link) {
        if (c4->clp->minor_version != minor || !c4->session || !c4->back_channel) continue;
        if (!nfs_sockaddr_match_ipaddr(from, &c4->clp->server_addr.sa)) continue;
        if (!memcmp(c4->session->sessionid, sessionid, NFS4_SESSIONID_SIZE)) return c4;
    }
    mutex_unlock(&cb_clients_mutex);
    return nullptr;
}
EXPORT_SYMBOL(nfs4_find_client_sessionid);

void nfs4_put_callback_client(nfs4_client*) { mutex_unlock(&cb_clients_mutex); }

// 4.0: A found to be the same client as B takes over the ident the server
// was given last, by B's SETCLIENTID, and B the other.
void nfs4_swap_cb_ident(nfs4_client* a, nfs4_client* b) {
    mutex_lock(&cb_clients_mutex);
    const u32 t = a->cb_ident;
    a->cb_ident = b->cb_ident;
    b->cb_ident = t;
    mutex_unlock(&cb_clients_mutex);
}

bool nfs4_callback_is_gss(const svc_rqst* rqstp) {
    return rqstp->auth_ops && rqstp->auth_ops->flavour_number == RPC_AUTH_GSS;
}

// A GSS caller must be the server we hold state with: the name its
// context carried when we set the client id up, else the service
// principal "nfs@" of the server's host name. Back channels take no GSS.
bool nfs4_callback_principal_ok(const char* principal, u32 minor, const char* acceptor, const char* hostname) {
    if (minor != 0 || !principal) return false;
    if (acceptor) return !strcmp(principal, acceptor);
    constexpr char service[] = "nfs@";
    if (!hostname || strncmp(principal, service, sizeof(service) - 1)) return false;
    return !strcmp(principal + sizeof(service) - 1, hostname);
}

bool check_gss_callback_principal(nfs4_client* c4, svc_rqst* rqstp) {
    if (!nfs4_callback_is_gss(rqstp)) return true;
    return nfs4_callback_principal_ok(svc_gss_principal(rqstp), c4->clp->minor_version, c4->cb_acceptor,
                                      c4->clp->hostname);
}

namespace {

constinit int nfs_set_port_min = 0, nfs_set_port_max = 65535;

// The port as a number within a port's range; the next listener made
// takes it (one already listening keeps its own).
int proc_callback_port(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int v = read_once(nfs_callback_set_tcpport);
    ctl_table t = *table;
    t.data = &v;
    t.maxlen = sizeof(v);
    const int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (!err && write) write_once(nfs_callback_set_tcpport, static_cast<unsigned short>(v));
    return err;
}

constinit ctl_table nfs4_cb_sysctls[] = {
    {.procname = "nfs_callback_tcpport", .data = &nfs_callback_set_tcpport, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_callback_port, .extra1 = &nfs_set_port_min, .extra2 = &nfs_set_port_max},
    {.procname = "idmap_cache_timeout", .data = &nfs_idmap_cache_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

constinit sysctl_header* nfs4_callback_sysctl_table;

}  // namespace

int nfs4_register_sysctl() {
    nfs4_callback_sysctl_table = register_sysctl("fs/nfs", nfs4_cb_sysctls);
    return nfs4_callback_sysctl_table ? 0 : -ENOMEM;
}

}  // namespace nfs

namespace {

// A port number: any base, at most 65535; anything else is invalid.
int param_set_portnr(const char* val, const kernel_param* kp) {
    unsigned int num;
    if (!val || kstrtouint(val, 0, &num) || num > 65535) return -EINVAL;
    *static_cast<unsigned short*>(kp->arg) = static_cast<unsigned short>(num);
    return 0;
}

int param_get_portnr(char* buffer, const kernel_param* kp) {
    return scnprintf(buffer, PAGE_SIZE, "%u", static_cast<unsigned>(*static_cast<unsigned short*>(kp->arg)));
}

constexpr param_ops param_ops_portnr = {0, param_set_portnr, param_get_portnr, nullptr};

}  // namespace

module_param_prefixed(nfs, callback_tcpport, nfs::nfs_callback_set_tcpport, portnr, 0644);
