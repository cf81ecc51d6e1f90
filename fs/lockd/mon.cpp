// The status monitor client: one handle per peer that holds locks here,
// the local status daemon asked to watch it (SM_MON) and to stop
// (SM_UNMON), and the cookie by which the daemon's reboot notice finds it.
#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/utsname.h>

#include "lockd.h"

namespace lockd {

namespace {

// Keeps a reference-counted list of peer handles and calls the status daemon on the loopback
// address through one shared RPC client. nsm_get_handle and nsm_reboot_lookup return a handle with
// a reference that nsm_release gives back, and the last release unlinks and frees it. nsm_monitor
// becomes a user of the client through nsm_client_get and stays one while the peer is watched;
// nsm_unmonitor ends that through nsm_client_put. The spinlock is dropped before anything that can
// sleep, so code that takes it again has to look at the state afresh.
constexpr u32 SM_MON = 2, SM_UNMON = 3;

constinit DEFINE_SPINLOCK(nsm_lock);  // guards: nsm_handles, nsm_users, nsm_clnt
LIST_HEAD(nsm_handles);
constinit unsigned nsm_users;
constinit rpc_clnt* nsm_clnt;

struct nsm_args {
    const u8* priv;
    u32 prog, vers, proc;
    const char* mon_name;
    const char* nodename;
};

struct nsm_res {
    u32 status;
    u32 state;
};

xdr_word* put_string(xdr_word* p, const char* s) { return xdr_encode_opaque(p, s, static_cast<u32>(strlen(s))); }

void encode_mon_id(xdr_stream* xdr, const nsm_args* a) {
    u32 n1 = static_cast<u32>(strlen(a->mon_name)), n2 = static_cast<u32>(strlen(a->nodename));
    // Each string takes a length word plus its bytes padded to a multiple of four, and 12 bytes
    // hold the three numbers. A mon_name of 5 bytes and a nodename of 4 reserve 4 + 8 + 4 + 4 + 12
    // = 32 bytes. The sum must cover what follows, which writes without a bound of its own.
    xdr_word* p = xdr_reserve_space(xdr, 4 + XDR_QUADLEN(n1) * 4 + 4 + XDR_QUADLEN(n2) * 4 + 12);
    if (!p) return;
    p = put_string(p, a->mon_name);
    p = put_string(p, a->nodename);
    *p++ = cpu_to_be32(a->prog);
    *p++ = cpu_to_be32(a->vers);
    *p = cpu_to_be32(a->proc);
}

void nsm_xdr_enc_mon(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nsm_args*>(obj);
    encode_mon_id(xdr, a);
    // The cookie has a fixed size, so it goes out without a length word.
    xdr_word* p = xdr_reserve_space(xdr, 16);
    if (p) memcpy(p, a->priv, 16);
}

void nsm_xdr_enc_unmon(rpc_rqst*, xdr_stream* xdr, const void* obj) { encode_mon_id(xdr, static_cast<const nsm_args*>(obj)); }

int nsm_xdr_dec_stat_res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nsm_res*>(obj);
    if (!xdr_stream_get_u32(xdr, &r->status) || !xdr_stream_get_u32(xdr, &r->state)) return -EIO;
    return 0;
}

// Reads only the state word, so res->status keeps the zero that nsm_mon_unmon put there and
// nsm_unmonitor can still test it.
int nsm_xdr_dec_stat(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nsm_res*>(obj);
    if (!xdr_stream_get_u32(xdr, &r->state)) return -EIO;
    return 0;
}

// Indexed by procedure number in nsm_mon_unmon, so the two empty slots must stay for SM_MON to sit
// at 2 and SM_UNMON at 3.
rpc_proc_entry nsm_procedures[4] = {
    {},
    {},
    {SM_MON, nsm_xdr_enc_mon, nsm_xdr_dec_stat_res, 521, 2, 0, 0, 2, "MONITOR"},
    {SM_UNMON, nsm_xdr_enc_unmon, nsm_xdr_dec_stat, 517, 1, 0, 0, 3, "UNMONITOR"},
};
u32 nsm_counts[4];
constinit const rpc_version nsm_version1 = {1, 4, nsm_procedures, nsm_counts};
constinit const rpc_version* const nsm_versions[2] = {nullptr, &nsm_version1};
// Declared ahead of its definition because nsm_stats and nsm_program point at each other.
extern const rpc_program nsm_program;
rpc_program_stats nsm_stats = {&nsm_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constinit const rpc_program nsm_program = {"statd", NSM_PROGRAM, 2, nsm_versions, &nsm_stats, nullptr};

// An ERR_PTR result counts no user, so only a successful call is paired with nsm_client_put.
rpc_clnt* nsm_client_get() {
    spin_lock(&nsm_lock);
    if (nsm_users) {
        nsm_users++;
        rpc_clnt* c = nsm_clnt;
        spin_unlock(&nsm_lock);
        return c;
    }
    // rpc_create can sleep and so runs unlocked; two callers may both get here and each build a
    // client.
    spin_unlock(&nsm_lock);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = cpu_to_be32(0x7f000001);
    rpc_create_params args = {};
    args.net_ns = &init_net;
    args.protocol = 6;
    args.address = reinterpret_cast<sockaddr*>(&sin);
    args.address_len = sizeof(sin);
    args.server_name = "rpc.statd";
    args.program = &nsm_program;
    args.version = 1;
    args.auth_flavor = 0;
    args.create_flags = CREATE_NO_PING;
    rpc_clnt* c = rpc_create(&args);
    if (IS_ERR(c)) return c;
    spin_lock(&nsm_lock);
    // The first one back stores its client. A later one finds nsm_users raised, counts itself on
    // the stored client and shuts its own down after unlocking.
    if (!nsm_users) nsm_clnt = c;
    nsm_users++;
    rpc_clnt* stored = nsm_clnt;
    spin_unlock(&nsm_lock);
    if (stored != c) rpc_shutdown_client(c);
    return stored;
}

void nsm_client_put() {
    rpc_clnt* c = nullptr;
    spin_lock(&nsm_lock);
    if (nsm_users && !--nsm_users) {
        c = nsm_clnt;
        nsm_clnt = nullptr;
    }
    spin_unlock(&nsm_lock);
    if (c) rpc_shutdown_client(c);
}

// Returns 0 or a negative errno for the call itself; the daemon's verdict is in res->status and is
// left to the caller.
int nsm_mon_unmon(nsm_handle* nsm, u32 proc, nsm_res* res, rpc_clnt* clnt) {
    // The numbers are the program, version and procedure the daemon is to call back;
    // lockd_authenticate lets procedure 16 through without a client lookup.
    nsm_args args = {nsm->priv, NLM_PROGRAM, 3, 16, nsm->mon_name, clnt->nodename};
    memset(res, 0, sizeof(*res));
    rpc_message msg = {&nsm_procedures[proc], &args, res, nullptr};
    int status = rpc_call_sync(clnt, &msg, TF_SOFT_CONNECT);
    // The daemon may have come back on another port, so the old binding is dropped and the call
    // made once more; a second refusal is returned.
    if (status == -ECONNREFUSED) {
        rpc_force_rebind(clnt);
        status = rpc_call_sync(clnt, &msg, TF_SOFT_CONNECT);
    }
    return status < 0 ? status : 0;
}

bool same_handle_addr(const nsm_handle* n, const sockaddr* sap) { return nlm_same_addr(svc_sa(&n->addr), sap); }

}  // namespace

// Returns null for a name with a slash in it or when memory runs out. The name is bounded by len
// and need not end in a NUL; a null hostname means an empty name and a match by address.
nsm_handle* nsm_get_handle(const sockaddr* sap, size_t salen, const char* hostname, size_t len) {
    if (hostname && memchr(hostname, '/', len)) {
        if (__printk_ratelimit(__func__))
            pr_warn("Invalid hostname \"%.*s\" in NFS lock request\n", static_cast<int>(len), hostname);
        return nullptr;
    }
    nsm_handle* made = nullptr;
    // Takes at most two passes. A miss allocates outside the lock, and the list is then searched
    // again because another task may have added the same peer. If so, that handle is used and the
    // spare one freed.
    for (;;) {
        spin_lock(&nsm_lock);
        nsm_handle* n;
        list_for_each_entry(n, &nsm_handles, link) {
            // By name when peers are told apart by name, else by address.
            if (nsm_use_hostnames && hostname ? strlen(n->name) != len || memcmp(n->name, hostname, len)
                                              : !same_handle_addr(n, sap))
                continue;
            atomic_inc(&n->count);
            spin_unlock(&nsm_lock);
            kfree(made);
            return n;
        }
        if (made) {
            list_add(&made->link, &nsm_handles);
            spin_unlock(&nsm_lock);
            return made;
        }
        spin_unlock(&nsm_lock);
        if (!hostname) len = 0;
        // The name and its terminator lie behind the handle in one allocation, so the kfree in
        // nsm_release covers both.
        made = static_cast<nsm_handle*>(kzalloc(sizeof(nsm_handle) + len + 1, GFP_KERNEL));
        if (!made) return nullptr;
        atomic_set(&made->count, 1);
        made->name = reinterpret_cast<char*>(made + 1);
        memcpy(&made->addr, sap, salen < sizeof(made->addr) ? salen : sizeof(made->addr));
        made->addrlen = salen;
        u64 now = static_cast<u64>(ktime_get());
        u64 self = reinterpret_cast<unsigned long>(made);
        // Two live handles cannot have the same address, so the cookie made of time and address
        // finds at most one of them.
        memcpy(made->priv, &now, 8);
        memcpy(made->priv + 8, &self, 8);
        if (sap->sa_family == AF_INET)
            snprintf(made->addrbuf, sizeof made->addrbuf, "%pI4",
                     &reinterpret_cast<const sockaddr_in*>(sap)->sin_addr);
        else if (sap->sa_family == AF_INET6)
            snprintf(made->addrbuf, sizeof made->addrbuf, "%pI6",
                     &reinterpret_cast<const sockaddr_in6*>(sap)->sin6_addr);
        else
            strcpy(made->addrbuf, "unsupported address family");
        if (len) memcpy(made->name, hostname, len);
        made->name[len] = 0;
    }
}

nsm_handle* nsm_reboot_lookup(const nlm_reboot* info) {
    spin_lock(&nsm_lock);
    nsm_handle* n;
    list_for_each_entry(n, &nsm_handles, link) {
        if (memcmp(n->priv, info->priv, 16)) continue;
        atomic_inc(&n->count);
        spin_unlock(&nsm_lock);
        return n;
    }
    spin_unlock(&nsm_lock);
    return nullptr;
}

// Counting down inside the lock keeps a lookup from taking a reference on a handle that has
// reached zero but is still on the list.
void nsm_release(nsm_handle* nsm) {
    if (!nsm) return;
    spin_lock(&nsm_lock);
    if (atomic_dec_and_test(&nsm->count)) {
        list_del(&nsm->link);
        spin_unlock(&nsm_lock);
        kfree(nsm);
        return;
    }
    spin_unlock(&nsm_lock);
}

int nsm_monitor(const nlm_host* host) {
    nsm_handle* nsm = host->nsm;
    if (nsm->monitored) return 0;
    nsm->mon_name = nsm_use_hostnames && nsm->name[0] ? nsm->name : nsm->addrbuf;
    rpc_clnt* clnt = nsm_client_get();
    if (IS_ERR(clnt)) return static_cast<int>(PTR_ERR(clnt));
    nsm_res res;
    int status = nsm_mon_unmon(nsm, SM_MON, &res, clnt);
    // The call worked but the daemon refused: made an error here, so the peer is not marked
    // monitored and the client user is given back.
    if (!status && res.status) status = -EIO;
    if (status < 0) {
        if (__printk_ratelimit(__func__)) pr_notice("lockd: cannot monitor %s\n", nsm->name);
        nsm_client_put();
        return status;
    }
    nsm->monitored = true;
    if (static_cast<int>(res.state) != nsm_local_state) nsm_local_state = static_cast<int>(res.state);
    return 0;
}

void nsm_unmonitor(const nlm_host* host) {
    nsm_handle* nsm = host->nsm;
    // Another holder of the handle may still rely on the watch, so with a count of 2, for example,
    // nothing is sent.
    if (atomic_read(&nsm->count) != 1 || !nsm->monitored || nsm->sticky) return;
    rpc_clnt* clnt = nsm_clnt;
    nsm_res res;
    if (!clnt || nsm_mon_unmon(nsm, SM_UNMON, &res, clnt) < 0 || res.status)
        pr_notice("lockd: cannot unmonitor %s\n", nsm->name);
    else
        nsm->monitored = false;
    nsm_client_put();
}

}  // namespace lockd
