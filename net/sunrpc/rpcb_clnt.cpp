// The rpcbind client: port look-ups for outgoing calls (one at a time per
// transport, every waiter gets its result) and registration of the
// kernel's own services with the local rpcbind.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/in.h>
#include <ulvek/in6.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/un.h>
#include <net/inet_common.h>

namespace {

constexpr u32 RPCBPROC_SET = 1;
constexpr u32 RPCBPROC_UNSET = 2;
constexpr u32 RPCBPROC_GETPORT = 3;  // version 2; GETADDR in 3 and 4
constexpr const char* RPCB_OWNER_STRING = "0";
constexpr u32 RPCB_MAXOWNERLEN = 2;

struct rpcb_mapping {
    rpc_transport* xprt;
    u32 program;
    u32 version;
    u32 protocol;
    u16 port;
    const char* netid;
    char* uaddr;
    const char* owner;
    int status;
};

DEFINE_MUTEX(rpcb_create_local_mutex);

void encode_string_max(xdr_stream* xdr, const char* s, u32 max) {
    u32 len = static_cast<u32>(strlen(s));
    if (WARN_ON_ONCE(len > max)) len = max;
    xdr_word* p = xdr_reserve_space(xdr, 4 + len);
    if (p) xdr_encode_opaque(p, s, len);
}

void rpcb_enc_mapping(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    const auto* m = static_cast<const rpcb_mapping*>(obj);
    xdr_word* p = xdr_reserve_space(xdr, 16);
    if (!p) return;
    *p++ = cpu_to_be32(m->program);
    *p++ = cpu_to_be32(m->version);
    *p++ = cpu_to_be32(m->protocol);
    *p = cpu_to_be32(m->port);
}

void rpcb_enc_getaddr(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    const auto* m = static_cast<const rpcb_mapping*>(obj);
    xdr_word* p = xdr_reserve_space(xdr, 8);
    if (!p) return;
    *p++ = cpu_to_be32(m->program);
    *p = cpu_to_be32(m->version);
    encode_string_max(xdr, m->netid ? m->netid : "", RPCBIND_MAXNETIDLEN);
    encode_string_max(xdr, m->uaddr ? m->uaddr : "", RPCBIND_MAXUADDRLEN);
    encode_string_max(xdr, m->owner ? m->owner : "", RPCB_MAXOWNERLEN);
}

int rpcb_dec_set(rpc_rqst*, xdr_stream* xdr, void* obj) {
    u32 v;
    if (!xdr_stream_get_u32(xdr, &v)) return -EIO;
    *static_cast<unsigned*>(obj) = v != 0;
    return 0;
}

int rpcb_dec_getport(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* m = static_cast<rpcb_mapping*>(obj);
    m->port = 0;
    u32 port;
    if (!xdr_stream_get_u32(xdr, &port) || port > 0xffff) return -EIO;
    m->port = static_cast<u16>(port);
    return 0;
}

int rpcb_dec_getaddr(rpc_rqst* req, xdr_stream* xdr, void* obj) {
    auto* m = static_cast<rpcb_mapping*>(obj);
    m->port = 0;
    u32 len;
    if (!xdr_stream_get_u32(xdr, &len)) return -EIO;
    if (len == 0) return 0;  // not registered
    if (len > RPCBIND_MAXUADDRLEN) return -EIO;
    xdr_word* p = xdr_inline_decode(xdr, len);
    if (!p) return -EIO;
    u8 addr[sizeof(sockaddr_in6)];
    auto* sap = reinterpret_cast<sockaddr*>(addr);
    if (!rpc_uaddr2sockaddr(req->transport->net_ns, reinterpret_cast<const char*>(p), len, sap, sizeof(addr)))
        return -EIO;
    if (sap->sa_family == AF_INET)
        m->port = ntohs(reinterpret_cast<sockaddr_in*>(sap)->sin_port);
    else if (sap->sa_family == AF_INET6)
        m->port = ntohs(reinterpret_cast<sockaddr_in6*>(sap)->sin6_port);
    return 0;
}

#define RPCB_PROC(num, enc, dec, argw, repw, nm) {num, enc, dec, argw, repw, 0, 0, num, nm}

rpc_proc_entry rpcb_procedures2[4] = {
    {},
    RPCB_PROC(RPCBPROC_SET, rpcb_enc_mapping, rpcb_dec_set, 4, 1, "SET"),
    RPCB_PROC(RPCBPROC_UNSET, rpcb_enc_mapping, rpcb_dec_set, 4, 1, "UNSET"),
    RPCB_PROC(RPCBPROC_GETPORT, rpcb_enc_mapping, rpcb_dec_getport, 4, 1, "GETPORT"),
};
rpc_proc_entry rpcb_procedures3[4] = {
    {},
    RPCB_PROC(RPCBPROC_SET, rpcb_enc_getaddr, rpcb_dec_set, 22, 1, "SET"),
    RPCB_PROC(RPCBPROC_UNSET, rpcb_enc_getaddr, rpcb_dec_set, 22, 1, "UNSET"),
    RPCB_PROC(RPCBPROC_GETPORT, rpcb_enc_getaddr, rpcb_dec_getaddr, 22, 16, "GETADDR"),
};
rpc_proc_entry rpcb_procedures4[4] = {
    {},
    RPCB_PROC(RPCBPROC_SET, rpcb_enc_getaddr, rpcb_dec_set, 22, 1, "SET"),
    RPCB_PROC(RPCBPROC_UNSET, rpcb_enc_getaddr, rpcb_dec_set, 22, 1, "UNSET"),
    RPCB_PROC(RPCBPROC_GETPORT, rpcb_enc_getaddr, rpcb_dec_getaddr, 22, 16, "GETADDR"),
};

const rpc_version rpcb_version2 = {2, 4, rpcb_procedures2, nullptr};
const rpc_version rpcb_version3 = {3, 4, rpcb_procedures3, nullptr};
const rpc_version rpcb_version4 = {4, 4, rpcb_procedures4, nullptr};
const rpc_version* const rpcb_version[5] = {nullptr, nullptr, &rpcb_version2, &rpcb_version3, &rpcb_version4};

}  // namespace
extern const rpc_program rpcb_program;
namespace {
rpc_program_stats rpcb_stats = {&rpcb_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct rpcb_info {
    u32 version;
    rpc_proc_entry* proc;
};
const rpcb_info rpcb_next_version[] = {{2, &rpcb_procedures2[RPCBPROC_GETPORT]}, {0, nullptr}};
const rpcb_info rpcb_next_version6[] = {{4, &rpcb_procedures4[RPCBPROC_GETPORT]},
                                        {3, &rpcb_procedures3[RPCBPROC_GETPORT]},
                                        {0, nullptr}};

void rpcb_wake_rpcbind_waiters(rpc_transport* xprt, int status) {
    clear_bit(TS_BINDING, &xprt->state_bits);
    rpc_wake_up_status(&xprt->binding_queue, status);
}

void rpcb_getport_done(rpc_task* child, void* data) {
    auto* m = static_cast<rpcb_mapping*>(data);
    rpc_transport* xprt = m->xprt;
    int status = child->status;
    if (status == -EIO) status = -EPROTONOSUPPORT;
    if (status == -EPROTONOSUPPORT) xprt->bind_index++;
    if (status < 0) {
        xprt->ops->set_port(xprt, 0);
    } else if (m->port == 0) {
        xprt->ops->set_port(xprt, 0);
        status = -EACCES;
    } else {
        xprt->ops->set_port(xprt, m->port);
        set_bit(TS_BOUND, &xprt->state_bits);
        status = 0;
    }
    m->status = status;
}

void rpcb_map_release(void* data) {
    auto* m = static_cast<rpcb_mapping*>(data);
    rpcb_wake_rpcbind_waiters(m->xprt, m->status);
    xprt_put(m->xprt);
    kfree(m->uaddr);
    kfree(m);
}

const rpc_call_ops rpcb_getport_ops = {nullptr, rpcb_getport_done, nullptr, rpcb_map_release};

rpc_clnt* find_parent(rpc_clnt* clnt) {
    for (;;) {
        rpc_clnt* parent = clnt->parent;
        if (parent == clnt || parent->transport != clnt->transport || clnt->use_rpcbind) return clnt;
        clnt = parent;
    }
}

int rpcb_register_call(rpc_clnt* clnt, rpc_message* msg, int flags) {
    unsigned result = 0;
    msg->result = &result;
    const int error = rpc_call_sync(clnt, msg, flags);
    if (error < 0) return error;
    return result ? 0 : -EACCES;
}

}  // namespace

const rpc_program rpcb_program = {"rpcbind", RPCBIND_PROGRAM, 5, rpcb_version, &rpcb_stats, nullptr};

namespace {

rpc_clnt* local_client(net* ns, bool use_unix) {
    static sockaddr_un unix_addr = {AF_UNIX, "/var/run/rpcbind.sock"};
    static sockaddr_in lo_addr = {AF_INET, htons(RPCBIND_PORT), {htonl(0x7f000001)}, {}};
    rpc_create_params args = {};
    args.net_ns = ns;
    args.server_name = "localhost";
    args.program = &rpcb_program;
    args.version = 2;
    if (use_unix) {
        args.protocol = XPRT_TRANSPORT_LOCAL;
        args.address = reinterpret_cast<sockaddr*>(&unix_addr);
        args.address_len = sizeof(unix_addr);
        args.auth_flavor = RPC_AUTH_NULL;
        args.create_flags = CREATE_NO_IDLE_TIMEOUT;
    } else {
        args.protocol = XPRT_TRANSPORT_TCP;
        args.address = reinterpret_cast<sockaddr*>(&lo_addr);
        args.address_len = sizeof(lo_addr);
        args.auth_flavor = RPC_AUTH_UNIX;
        args.create_flags = CREATE_NO_PING;
    }
    return rpc_create(&args);
}

int rpcb_get_local(net* ns) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    spin_guard g(&sn->rpcb_lock);
    const int cnt = sn->rpcb_users;
    if (cnt) sn->rpcb_users++;
    return cnt;
}

void rpcb_set_local(net* ns, rpc_clnt* clnt, rpc_clnt* clnt4, bool is_local) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    sn->local_rpcb = clnt;
    sn->local_rpcb4 = clnt4;
    sn->rpcb_is_local = is_local;
    smp_wmb();
    sn->rpcb_users = 1;
}

}  // namespace

extern "C" {

rpc_clnt* rpcb_create(net* ns, const char* nodename, const char* hostname, sockaddr* srvaddr, size_t salen,
                      int proto, u32 version) {
    switch (srvaddr->sa_family) {
    case AF_INET:
        reinterpret_cast<sockaddr_in*>(srvaddr)->sin_port = htons(RPCBIND_PORT);
        break;
    case AF_INET6:
        reinterpret_cast<sockaddr_in6*>(srvaddr)->sin6_port = htons(RPCBIND_PORT);
        break;
    default:
        return static_cast<rpc_clnt*>(ERR_PTR(-EAFNOSUPPORT));
    }
    rpc_create_params args = {};
    args.net_ns = ns;
    args.protocol = proto;
    args.address = srvaddr;
    args.address_len = salen;
    args.server_name = hostname;
    args.node_name = nodename;
    args.program = &rpcb_program;
    args.version = version;
    args.auth_flavor = RPC_AUTH_UNIX;
    args.create_flags = CREATE_NO_PING | CREATE_NONPRIV_PORT;
    return rpc_create(&args);
}
EXPORT_SYMBOL(rpcb_create);

void rpcb_getport_async(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    rpc_clnt* owner;
    rpc_transport* xprt;
    for (;;) {
        owner = find_parent(clnt);
        rcu_read_lock();
        xprt = xprt_get(rcu_dereference(owner->transport));
        rcu_read_unlock();
        if (xprt) break;
    }
    rpc_sleep_on(&xprt->binding_queue, task, nullptr);
    if (test_and_set_bit(TS_BINDING, &xprt->state_bits)) {
        xprt_put(xprt);
        return;
    }
    int status;
    const rpcb_info* table;
    rpc_clnt* rpcb_clnt;
    rpcb_mapping* map;
    rpc_task* child;
    if (xprt_bound(xprt)) {
        status = 0;
        goto bailout;
    }
    {
        u8 addr[128];
        const size_t salen = rpc_peeraddr(owner, reinterpret_cast<sockaddr*>(addr), sizeof(addr));
        const int family = reinterpret_cast<sockaddr*>(addr)->sa_family;
        if (family == AF_INET)
            table = rpcb_next_version;
        else if (family == AF_INET6)
            table = rpcb_next_version6;
        else {
            status = -EAFNOSUPPORT;
            goto bailout;
        }
        if (!table[xprt->bind_index].proc) {
            xprt->bind_index = 0;
            status = -EPFNOSUPPORT;
            goto bailout;
        }
        const rpcb_info* info = &table[xprt->bind_index];
        rpcb_clnt = rpcb_create(xprt->net_ns, owner->nodename, xprt->server_name, reinterpret_cast<sockaddr*>(addr),
                                salen, xprt->protocol, info->version);
        if (IS_ERR(rpcb_clnt)) {
            status = static_cast<int>(PTR_ERR(rpcb_clnt));
            goto bailout;
        }
        map = static_cast<rpcb_mapping*>(kzalloc(sizeof(*map), GFP_ATOMIC));
        if (!map) {
            rpc_release_client(rpcb_clnt);
            status = -ENOMEM;
            goto bailout;
        }
        map->xprt = xprt;
        map->program = owner->program_number;
        map->version = owner->version_number;
        map->protocol = static_cast<u32>(xprt->protocol);
        map->status = -EIO;
        if (info->version != 2) {
            map->netid = xprt->display_strings[DS_NETID];
            map->uaddr = rpc_sockaddr2uaddr(reinterpret_cast<sockaddr*>(addr), GFP_ATOMIC);
            map->owner = "";
        }
        rpc_message msg = {info->proc, map, map, nullptr};
        rpc_task_params p = {};
        p.client = rpcb_clnt;
        p.message = &msg;
        p.call_ops = &rpcb_getport_ops;
        p.call_data = map;
        p.flags = TF_ASYNC | TF_SOFT_CONNECT;
        child = rpc_run_task(&p);
        rpc_release_client(rpcb_clnt);
        if (IS_ERR(child)) return;
        xprt->stats.binds++;
        rpc_put_task(child);
        return;
    }
bailout:
    rpcb_wake_rpcbind_waiters(xprt, status);
    task->status = status;
    xprt_put(xprt);
}
EXPORT_SYMBOL(rpcb_getport_async);

int rpcb_create_local(net* ns) {
    if (rpcb_get_local(ns)) return 0;
    mutex_lock(&rpcb_create_local_mutex);
    int result = 0;
    if (!rpcb_get_local(ns)) {
        bool is_local = true;
        rpc_clnt* clnt = local_client(ns, true);
        if (IS_ERR(clnt)) {
            is_local = false;
            clnt = local_client(ns, false);
        }
        if (IS_ERR(clnt)) {
            result = static_cast<int>(PTR_ERR(clnt));
        } else {
            rpc_clnt* clnt4 = rpc_bind_new_program(clnt, &rpcb_program, 4);
            if (IS_ERR(clnt4)) clnt4 = nullptr;
            rpcb_set_local(ns, clnt, clnt4, is_local);
        }
    }
    mutex_unlock(&rpcb_create_local_mutex);
    return result;
}
EXPORT_SYMBOL(rpcb_create_local);

void rpcb_put_local(net* ns) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    rpc_clnt* clnt = sn->local_rpcb;
    rpc_clnt* clnt4 = sn->local_rpcb4;
    bool shutdown = false;
    {
        spin_guard g(&sn->rpcb_lock);
        if (sn->rpcb_users && !--sn->rpcb_users) {
            sn->local_rpcb = nullptr;
            sn->local_rpcb4 = nullptr;
            shutdown = true;
        }
    }
    if (!shutdown) return;
    if (clnt4) rpc_shutdown_client(clnt4);
    if (clnt) rpc_shutdown_client(clnt);
}
EXPORT_SYMBOL(rpcb_put_local);

int rpcb_register(net* ns, u32 prog, u32 vers, int prot, unsigned short port) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    rpcb_mapping map = {};
    map.program = prog;
    map.version = vers;
    map.protocol = static_cast<u32>(prot);
    map.port = port;
    rpc_message msg = {&rpcb_procedures2[port ? RPCBPROC_SET : RPCBPROC_UNSET], &map, nullptr, nullptr};
    int flags = TF_SOFT_CONNECT;
    if (!port) flags = sn->rpcb_is_local ? TF_NO_CONNECT : TF_SOFT_CONNECT;
    return rpcb_register_call(sn->local_rpcb, &msg, flags);
}
EXPORT_SYMBOL(rpcb_register);

int rpcb_v4_register(net* ns, u32 program, u32 version, const sockaddr* address, const char* netid) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    if (!sn->local_rpcb4) return -EPROTONOSUPPORT;
    rpcb_mapping map = {};
    map.program = program;
    map.version = version;
    map.netid = netid;
    map.owner = RPCB_OWNER_STRING;
    rpc_message msg = {nullptr, &map, nullptr, nullptr};
    bool set;
    if (!address) {
        map.uaddr = const_cast<char*>("");
        set = false;
    } else {
        u16 port;
        if (address->sa_family == AF_INET)
            port = reinterpret_cast<const sockaddr_in*>(address)->sin_port;
        else if (address->sa_family == AF_INET6)
            port = reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
        else
            return -EAFNOSUPPORT;
        map.uaddr = rpc_sockaddr2uaddr(address, GFP_KERNEL);
        if (!map.uaddr) return -ENOMEM;
        set = port != 0;
    }
    msg.procedure = &rpcb_procedures4[set ? RPCBPROC_SET : RPCBPROC_UNSET];
    int flags = TF_SOFT_CONNECT;
    if (!set) flags = sn->rpcb_is_local ? TF_NO_CONNECT : TF_SOFT_CONNECT;
    const int err = rpcb_register_call(sn->local_rpcb4, &msg, flags);
    if (address) kfree(map.uaddr);
    return err;
}
EXPORT_SYMBOL(rpcb_v4_register);

}  // extern "C"
