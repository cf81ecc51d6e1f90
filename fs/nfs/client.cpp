// NFS clients (one per server machine, version and transport, shared by
// every mount that agrees on them) and mounted-server records: finding and
// sharing clients, the retransmission policy of a mount, creating a server
// record and probing the server's limits, and the mount's statistics.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/log2.h>
#include <net/net_namespace.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <uapi/ulvek/in6.h>

#include "fscache.h"
#include "internal.h"
#include <ulvek/export.h>

namespace nfs {

namespace {

// The client and volume lists of the (one) network namespace.
list_link client_list = LIST_HEAD_INIT(client_list);
list_link volume_list = LIST_HEAD_INIT(volume_list);
// Guards both lists above, the servers list of each client, and the step in which a client's last
// reference goes and it leaves the list.
DEFINE_SPINLOCK(client_lock);
DECLARE_WAIT_QUEUE_HEAD(nfs_client_active_wq);

constexpr u32 NFS_MAX_TCP_TIMEOUT = 600 * HZ;
constexpr u32 NFS_DEF_TCP_TIMEO = 600;  // tenths of a second
constexpr u32 NFS_DEF_UDP_TIMEO = 11;
constexpr u32 NFS_MAX_UDP_TIMEOUT = 60 * HZ;

// The port counts as well as the address, so two servers on one host at different ports get a
// client each.
bool addr_port_match(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family || a->sa_family != AF_INET) return false;
    auto* x = reinterpret_cast<const sockaddr_in*>(a);
    auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
}

// Call with client_lock held and take a reference before letting it go, since the result carries
// none. A client whose setup failed is skipped, but one still being set up does match: the second
// mount then waits for it instead of building a twin.
nfs_client* match_client(const nfs_client_init_args* data) {
    nfs_client* clp;
    list_for_each_entry(clp, &client_list, share_link) {
        if (clp->init_state < 0) continue;
        if (clp->rpc_ops != data->version_record->rpc_ops) continue;
        if (clp->proto != data->proto || clp->minor_version != data->minor_version) continue;
        if (!addr_port_match(data->addr, &clp->server_addr.sa)) continue;
        return clp;
    }
    return nullptr;
}

// Ends when the state is 0 (ready) or negative (failed). A nonzero result means that a fatal
// signal cut the wait short and says nothing about the client.
int wait_client_ready(nfs_client* clp) {
    return wait_event_killable(nfs_client_active_wq, read_once(clp->init_state) <= 0);
}

}  // namespace

// Ports are left out of the comparison, unlike in addr_port_match, and addresses of different
// families never match.
bool nfs_sockaddr_match_ipaddr(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family != AF_INET6) return false;
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    if (memcmp(x->sin6_addr.s6_addr, y->sin6_addr.s6_addr, sizeof(x->sin6_addr.s6_addr))) return false;
    // A link-local address names a host only within its own link.
    const u8* v = x->sin6_addr.s6_addr;
    // The test covers the first ten bits, fe80 through febf. So fe80::1 with scope 2 and fe80::1
    // with scope 3 are different hosts, while for other addresses the scope is ignored.
    const bool link_local = v[0] == 0xfe && (v[1] & 0xc0) == 0x80;
    return !link_local || x->sin6_scope_id == y->sin6_scope_id;
}
EXPORT_SYMBOL(nfs_sockaddr_match_ipaddr);

nfs_client* nfs_alloc_client(const nfs_client_init_args* args) {
    auto* clp = static_cast<nfs_client*>(kzalloc(sizeof(nfs_client), GFP_KERNEL));
    if (!clp) return static_cast<nfs_client*>(ERR_PTR(-ENOMEM));
    clp->version_record = args->version_record;
    clp->rpc_ops = args->version_record->rpc_ops;
    atomic_set(&clp->refcount, 1);
    clp->init_state = NFS_CS_INITING;
    memcpy(&clp->server_addr, args->addr, min(args->addr_len, sizeof(clp->server_addr)));
    clp->server_addrlen = args->addr_len;
    if (args->hostname) {
        clp->hostname = kstrdup(args->hostname, GFP_KERNEL);
        if (!clp->hostname) {
            // A plain kfree is enough here, because the record holds nothing else yet.
            kfree(clp);
            return static_cast<nfs_client*>(ERR_PTR(-ENOMEM));
        }
    }
    INIT_LIST_HEAD(&clp->share_link);
    INIT_LIST_HEAD(&clp->servers);
    // An error pointer stands for "no RPC client yet". nfs_create_rpc_client and nfs_free_client
    // test it with IS_ERR, so a null left here would be taken for a real client.
    clp->rpc = static_cast<rpc_clnt*>(ERR_PTR(-EINVAL));
    clp->proto = args->proto;
    clp->minor_version = args->minor_version;
    if (args->own_address) strlcpy(clp->own_address, args->own_address, sizeof(clp->own_address));
    rpc_cred* mc = rpc_lookup_machine_cred("*");
    // Having no machine credential does not fail the allocation; it is stored as null, which
    // nfs_free_client checks for.
    clp->machine_cred = IS_ERR(mc) ? nullptr : mc;
    nfs_fscache_get_client_cookie(clp);
    return clp;
}
EXPORT_SYMBOL(nfs_alloc_client);

// Also takes a client whose setup never got as far as an RPC client. It does not touch share_link,
// so a listed client must be unlinked first, as nfs_put_client does.
void nfs_free_client(nfs_client* clp) {
    nfs_fscache_release_client_cookie(clp);
    if (!IS_ERR(clp->rpc)) rpc_shutdown_client(clp->rpc);
    if (clp->machine_cred) put_rpccred(clp->machine_cred);
    kfree(clp->hostname);
    kfree(clp);
}
EXPORT_SYMBOL(nfs_free_client);

// The count drops under client_lock so that nfs_get_client cannot find a client whose count has
// just reached zero and hand it out again. The freeing itself runs after the unlock. Null is
// accepted, which nfs_next_client and nfs_free_server use.
void nfs_put_client(nfs_client* clp) {
    if (!clp) return;
    spin_lock(&client_lock);
    if (!atomic_dec_and_test(&clp->refcount)) {
        spin_unlock(&client_lock);
        return;
    }
    // Harmless for a client that was never shared, as its link was initialised to point at itself.
    list_del_init(&clp->share_link);
    spin_unlock(&client_lock);
    // Server records have to leave the client's list before they give up their reference;
    // nfs_free_server keeps that order.
    WARN_ON_ONCE(!list_empty(&clp->servers));
    clp->rpc_ops->free_client(clp);
}
EXPORT_SYMBOL(nfs_put_client);

extern "C" void nfs_mark_client_ready(nfs_client* clp, int state) {
    // Orders the writes made during setup before the new state, so that the state does not become
    // visible ahead of them.
    smp_wmb();
    clp->init_state = state;
    // One queue serves all clients and several mounts may wait for the same one, so everybody
    // wakes and checks the state of their own client again.
    wake_up_all(&nfs_client_active_wq);
}
EXPORT_SYMBOL(nfs_mark_client_ready);

int nfs_create_rpc_client(nfs_client* clp, const rpc_retrans_policy* timeout, u32 flavour) {
    // A client that already has its RPC client keeps it, and the timeout and flavour of this call
    // are then ignored.
    if (!IS_ERR(clp->rpc)) return 0;
    rpc_create_params args = {};
    args.net_ns = &init_net;
    args.protocol = clp->proto;
    args.address = &clp->server_addr.sa;
    args.address_len = clp->server_addrlen;
    args.retrans = timeout;
    args.server_name = clp->hostname;
    args.program = &nfs_program;
    args.version = clp->rpc_ops->version;
    args.auth_flavor = flavour;
    if (clp->create_flags & CF_DISCONNECT_RETRY) args.create_flags |= CREATE_DISCONNECT_RETRY;
    if (clp->create_flags & CF_NO_RETRANS_TIMEOUT) args.create_flags |= CREATE_NO_RETRANS_TIMEOUT;
    if (clp->create_flags & CF_NO_RESV_PORT) args.create_flags |= CREATE_NONPRIV_PORT;
    if (clp->create_flags & CF_INFINITE_SLOTS) args.create_flags |= CREATE_UNLIMITED_SLOTS;
    rpc_clnt* c = rpc_create(&args);
    if (IS_ERR(c)) return static_cast<int>(PTR_ERR(c));
    clp->rpc = c;
    return 0;
}
EXPORT_SYMBOL(nfs_create_rpc_client);

nfs_client* nfs_init_client(nfs_client* clp, const rpc_retrans_policy* timeout) {
    if (clp->init_state == 0) return clp;
    const int err = nfs_create_rpc_client(clp, timeout, RPC_AUTH_UNIX);
    if (err) {
        // The failure is published before the reference goes: waiting mounts wake, read the error
        // and drop their own references. From now on match_client passes over this client, so a
        // later mount starts afresh.
        nfs_mark_client_ready(clp, err);
        nfs_put_client(clp);
        return static_cast<nfs_client*>(ERR_PTR(err));
    }
    nfs_mark_client_ready(clp, 0);
    return clp;
}
EXPORT_SYMBOL(nfs_init_client);

// The client after PREV on the list (the first for none), referenced, and
// PREV's reference dropped: a walk that calls out between steps holds
// only the record it stands on, which keeps that record on the list.
nfs_client* nfs_next_client(nfs_client* prev) {
    spin_lock(&client_lock);
    list_link* pos = prev ? prev->share_link.next : client_list.next;
    nfs_client* next = pos == &client_list ? nullptr : list_entry(pos, nfs_client, share_link);
    // The next client is pinned before the previous one is released, and under the lock, so it
    // cannot be freed in between.
    if (next) atomic_inc(&next->refcount);
    spin_unlock(&client_lock);
    // Has to follow the unlock, because nfs_put_client takes client_lock itself. At the end of the
    // list it still runs, so a walk carried through to null leaves no reference behind.
    nfs_put_client(prev);
    return next;
}

extern "C" int nfs_wait_client_init_complete(nfs_client* clp) { return wait_client_ready(clp); }
EXPORT_SYMBOL(nfs_wait_client_init_complete);

// The allocation may sleep and so cannot run under the spinlock. The first pass finds no match,
// unlocks and allocates a spare; the second searches again, since another mount may have listed
// the same client meanwhile. Then either the spare is freed and the listed client used, or the
// spare is listed within the same hold of the lock as the search. The caller gets one reference.
nfs_client* nfs_get_client(const nfs_client_init_args* args, const rpc_retrans_policy* timeout) {
    // Null is a third kind of result besides a client and an error pointer; nfs_create_server
    // turns it into -EINVAL.
    if (WARN_ON_ONCE(!args->hostname)) return nullptr;
    const nfs_rpc_ops* ops = args->version_record->rpc_ops;
    nfs_client* spare = nullptr;
    for (;;) {
        spin_lock(&client_lock);
        nfs_client* clp = match_client(args);
        if (clp) {
            // Taken before the unlock, so the client survives the wait below.
            atomic_inc(&clp->refcount);
            spin_unlock(&client_lock);
            if (spare) ops->free_client(spare);
            if (wait_client_ready(clp) < 0) {
                nfs_put_client(clp);
                return static_cast<nfs_client*>(ERR_PTR(-ERESTARTSYS));
            }
            // The mount that set the client up failed, and those that waited for it report the
            // same error.
            if (clp->init_state < 0) {
                const int err = clp->init_state;
                nfs_put_client(clp);
                return static_cast<nfs_client*>(ERR_PTR(err));
            }
            return clp;
        }
        if (spare) {
            // Other mounts can find the client from here on, but they wait until its state leaves
            // NFS_CS_INITING.
            list_add_tail(&spare->share_link, &client_list);
            spin_unlock(&client_lock);
            spare->create_flags = args->create_flags;
            return ops->init_client(spare, timeout);
        }
        spin_unlock(&client_lock);
        spare = ops->alloc_client(args);
        if (IS_ERR(spare)) return spare;
    }
}
EXPORT_SYMBOL(nfs_get_client);

// TIMEO is in tenths of a second and the policy in jiffies; a zero TIMEO or RETRANS selects the
// transport's default. UDP backs off exponentially up to 60 seconds, while other transports grow
// by a fixed step.
void nfs_init_timeout_values(rpc_retrans_policy* to, int proto, u32 timeo, u32 retrans) {
    to->initial_timeout = static_cast<unsigned long>(timeo) * HZ / 10;
    to->retry_count = retrans;
    if (proto == XPRT_TRANSPORT_UDP) {
        if (retrans == 0) to->retry_count = 3;
        // 11 tenths make a first timeout of 1.1 seconds.
        if (timeo == 0) to->initial_timeout = NFS_DEF_UDP_TIMEO * HZ / 10;
        if (to->initial_timeout > NFS_MAX_UDP_TIMEOUT) to->initial_timeout = NFS_MAX_UDP_TIMEOUT;
        to->max_timeout = NFS_MAX_UDP_TIMEOUT;
        to->exponential = 1;
        return;
    }
    if (retrans == 0) to->retry_count = 2;
    if (timeo == 0 || to->initial_timeout == 0) to->initial_timeout = NFS_DEF_TCP_TIMEO * HZ / 10;
    if (to->initial_timeout > NFS_MAX_TCP_TIMEOUT) to->initial_timeout = NFS_MAX_TCP_TIMEOUT;
    to->increment = to->initial_timeout;
    // The wait grows by the initial timeout at each retry: 600 tenths and 2 retries give 60
    // seconds times 3, so 180 seconds. With 10 retries the product is 660 seconds and is cut to
    // 600. The 64-bit type keeps the product from wrapping before the cap is applied.
    const u64 max = static_cast<u64>(to->initial_timeout) * (to->retry_count + 1);
    to->max_timeout = max > NFS_MAX_TCP_TIMEOUT ? NFS_MAX_TCP_TIMEOUT : static_cast<unsigned long>(max);
    if (to->max_timeout < to->initial_timeout) to->max_timeout = to->initial_timeout;
    to->exponential = 0;
}
EXPORT_SYMBOL(nfs_init_timeout_values);

// Sizes under 1024, zero among them, give the default and not the smallest size.
u32 nfs_block_size(u32 bsize) {
    if (bsize < 1024) return NFS_DEF_FILE_IO_SIZE;
    if (bsize >= NFS_MAX_FILE_IO_SIZE) return NFS_MAX_FILE_IO_SIZE;
    // Rounds down to a power of two: 5000 has 19 leading zero bits, so the shift is 12 and the
    // result 4096.
    return 1u << (31 - __builtin_clz(bsize));
}

// Rounds up, so with 4096-byte pages 5000 bytes take 2 pages.
static u32 pages_of(u32 bytes) { return (bytes + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// The mount works on a clone of the shared client's RPC client, so its flavour, timeouts and soft
// setting do not reach other mounts of the same client. On failure server->rpc keeps its error
// pointer.
int nfs_init_server_rpcclient(nfs_server* server, const rpc_retrans_policy* timeout, u32 flavour) {
    rpc_clnt* c = rpc_clone_client_set_auth(server->owner_client->rpc, flavour);
    if (IS_ERR(c)) return static_cast<int>(PTR_ERR(c));
    server->timeout = *timeout;
    c->timeout_default = *timeout;
    // Points at the clone's own copy, because the caller's policy may be a local variable, as it
    // is in nfs_create_server.
    c->timeout = &c->timeout_default;
    rpc_init_rtt(c->rtt, timeout->initial_timeout);
    c->soft_timeouts = !!(server->mount_flags & MF_SOFT);
    server->rpc = c;
    return 0;
}
EXPORT_SYMBOL(nfs_init_server_rpcclient);

// Sizes already set in the record are starting values that the server's and the transport's limits
// can reduce; a zero size is filled from the server's preference. The RPC client must be in place,
// since its payload limit is read here.
int nfs_probe_fsinfo(nfs_server* server, nfs_fh* fh, nfs_fattr* fattr) {
    const nfs_rpc_ops* ops = server->owner_client->rpc_ops;
    if (ops->server_capabilities) {
        const int err = ops->server_capabilities(server, fh);
        if (err < 0) return err;
    }
    nfs_fsinfo_res fsinfo = {};
    fsinfo.fattr = fattr;
    int err = ops->fsinfo(server, fh, &fsinfo);
    if (err < 0) return err;
    if (server->rsize == 0) server->rsize = nfs_block_size(fsinfo.rtpref);
    if (server->wsize == 0) server->wsize = nfs_block_size(fsinfo.wtpref);
    if (ops->limit_io_sizes) ops->limit_io_sizes(server);
    // A stated maximum under 512 is not applied. An rsize of 131072 against a maximum of 100000
    // becomes 65536, the power of two below it.
    if (fsinfo.rtmax >= 512 && server->rsize > fsinfo.rtmax) server->rsize = nfs_block_size(fsinfo.rtmax);
    if (fsinfo.wtmax >= 512 && server->wsize > fsinfo.wtmax) server->wsize = nfs_block_size(fsinfo.wtmax);
    const u32 payload = nfs_block_size(static_cast<u32>(rpc_max_payload(server->rpc)));
    if (server->rsize > payload) server->rsize = payload;
    if (server->rsize > NFS_MAX_FILE_IO_SIZE) server->rsize = NFS_MAX_FILE_IO_SIZE;
    server->rsize_pages = pages_of(server->rsize);
    // Read-ahead covers 15 full requests: an rsize of 65536 is 16 pages of 4096 bytes, giving 240
    // pages.
    server->bdi.read_ahead_pages = server->rsize_pages * 15;
    if (server->wsize > payload) server->wsize = payload;
    if (server->wsize > NFS_MAX_FILE_IO_SIZE) server->wsize = NFS_MAX_FILE_IO_SIZE;
    server->wsize_pages = pages_of(server->wsize);
    // Zero is handled apart because __builtin_clz is undefined for it.
    if (fsinfo.wtmult == 0)
        server->wtmult = 1;
    else
        server->wtmult = 1u << (31 - __builtin_clz(fsinfo.wtmult));
    server->dtsize = nfs_block_size(fsinfo.dtpref);
    if (server->dtsize > 32768) server->dtsize = 32768;
    // Directory reads stay within the read size: a preference of 1 MB is first cut to 32768, then
    // to 16384 if that is the rsize.
    if (server->dtsize > server->rsize) server->dtsize = server->rsize;
    // Overrides the attribute cache times that nfs_create_server or nfs_server_copy_userdata set
    // before the probe.
    if (server->mount_flags & MF_NOAC) {
        server->acregmin = server->acregmax = 0;
        server->acdirmin = server->acdirmax = 0;
    }
    server->maxfilesize = fsinfo.maxfilesize;
    server->time_delta = fsinfo.time_delta;
    rpc_setbufsize(server->rpc, server->wsize + 100, server->rsize + 100);
    // Asked only if the record has no name length yet. A failure here is not passed on: the length
    // stays 0 and both callers put NFS_MAXNAMLEN in its place.
    if (server->namlen == 0) {
        nfs_pathconf_res pc = {};
        // The reset discards the attributes gathered so far, so the caller has to check what is
        // present afterwards; nfs_create_server calls getattr if the basic set is missing.
        nfs_fattr_init(fattr);
        pc.fattr = fattr;
        if (ops->pathconf(server, fh, &pc) >= 0) server->namlen = pc.name_max;
    }
    return 0;
}
EXPORT_SYMBOL(nfs_probe_fsinfo);

extern "C" nfs_server* nfs_alloc_server() {
    auto* s = static_cast<nfs_server*>(kzalloc(sizeof(nfs_server), GFP_KERNEL));
    if (!s) return nullptr;
    // Self-linked heads let nfs_server_remove_lists run on a record that was never inserted.
    INIT_LIST_HEAD(&s->client_servers_link);
    INIT_LIST_HEAD(&s->volume_link);
    s->rpc = static_cast<rpc_clnt*>(ERR_PTR(-EINVAL));
    atomic_set(&s->active_count, 0);
    s->io_stats = static_cast<nfs_iostats*>(kzalloc(sizeof(nfs_iostats), GFP_KERNEL));
    if (!s->io_stats) {
        kfree(s);
        return nullptr;
    }
    s->bdi.name = "nfs";
    if (bdi_init(&s->bdi)) {
        // Undone by hand: nfs_free_server would also destroy the bdi, whose setup has just failed.
        kfree(s->io_stats);
        kfree(s);
        return nullptr;
    }
    return s;
}
EXPORT_SYMBOL(nfs_alloc_server);

void nfs_server_insert_lists(nfs_server* s) {
    spin_lock(&client_lock);
    list_add_tail(&s->client_servers_link, &s->owner_client->servers);
    list_add_tail(&s->volume_link, &volume_list);
    spin_unlock(&client_lock);
}
EXPORT_SYMBOL(nfs_server_insert_lists);

void nfs_server_remove_lists(nfs_server* s) {
    // Without a client the record cannot have been listed, since insertion goes through
    // owner_client.
    if (!s->owner_client) return;
    spin_lock(&client_lock);
    list_del_init(&s->client_servers_link);
    list_del_init(&s->volume_link);
    spin_unlock(&client_lock);
    // Lets RCU readers that may still see the record finish before nfs_free_server goes on to free
    // it. This sleeps, so it comes after the unlock.
    synchronize_rcu();
}
EXPORT_SYMBOL(nfs_server_remove_lists);

// PICK runs under client_lock, so it must not sleep or call anything here that takes that lock.
nfs_server* nfs_client_pick_server(nfs_client* clp, bool (*pick)(nfs_server*, void*), void* arg) {
    spin_lock(&client_lock);
    nfs_server* s;
    list_for_each_entry(s, &clp->servers, client_servers_link) {
        // A superblock whose active count is already zero is going away and is passed over. On
        // success the caller owns one active reference, which keeps the record in use after the
        // unlock.
        if (s->super && pick(s, arg) && atomic_inc_not_zero(&s->super->s_active)) {
            spin_unlock(&client_lock);
            return s;
        }
    }
    spin_unlock(&client_lock);
    return nullptr;
}

// Accepts records at any stage after nfs_alloc_server, which is why the failure paths of creating
// and cloning end here. The record leaves the lists first so that no walk finds it half torn down,
// and the client's reference goes only after that.
void nfs_free_server(nfs_server* s) {
    nfs_server_remove_lists(s);
    if (s->nlm_host) nlmclnt_done(s->nlm_host);
    if (!IS_ERR(s->rpc)) rpc_shutdown_client(s->rpc);
    nfs_put_client(s->owner_client);
    bdi_destroy(&s->bdi);
    kfree(s->io_stats);
    kfree(s->v4);
    kfree(s);
    // The last submount gone: no expiry pass is needed any more.
    nfs_release_automount_timer();
}
EXPORT_SYMBOL(nfs_free_server);

nfs_server* nfs_create_server(nfs_mount_ctx* ctx, const nfs_subversion* vers) {
    nfs_parsed_mount* p = ctx->parsed;
    nfs_server* s = nfs_alloc_server();
    if (!s) return static_cast<nfs_server*>(ERR_PTR(-ENOMEM));
    int err = -ENOMEM;
    nfs_fattr* fattr = nfs_alloc_fattr();
    if (!fattr) goto fail;
    {
        // The inner block ends the scope of args and timeout before the fail label; C++ does not
        // allow the goto above to jump past their initialisation into their scope.
        nfs_client_init_args args = {};
        args.hostname = p->server_part.hostname;
        args.addr = &p->server_part.address.sa;
        args.addr_len = p->server_part.addrlen;
        args.version_record = vers;
        args.proto = p->server_part.transport;
        args.minor_version = p->minor_version;
        args.own_address = p->client_address;
        if (p->flags & MF_NORESVPORT) args.create_flags |= CF_NO_RESV_PORT;
        rpc_retrans_policy timeout = {};
        nfs_init_timeout_values(&timeout, p->server_part.transport, p->timeo, p->retrans);
        nfs_client* clp = nfs_get_client(&args, &timeout);
        if (!clp) {
            err = -EINVAL;
            goto fail;
        }
        if (IS_ERR(clp)) {
            err = static_cast<int>(PTR_ERR(clp));
            goto fail;
        }
        // The record now owns the reference from nfs_get_client, and nfs_free_server drops it on
        // any later failure.
        s->owner_client = clp;
        s->mount_flags = p->flags;
        s->options = p->options;
        s->caps |= CAPS_V23;
        // A size the user left out stays 0, which tells nfs_probe_fsinfo to take the server's
        // preference.
        if (p->rsize) s->rsize = nfs_block_size(p->rsize);
        if (p->wsize) s->wsize = nfs_block_size(p->wsize);
        // The mount options count seconds, the record jiffies.
        s->acregmin = p->acregmin * HZ;
        s->acregmax = p->acregmax * HZ;
        s->acdirmin = p->acdirmin * HZ;
        s->acdirmax = p->acdirmax * HZ;
        s->port = static_cast<u16>(p->server_part.port);
        s->auth_info = p->auth_info;
        err = nfs_init_server_rpcclient(s, &timeout, p->selected_flavour);
        if (err) goto fail;
    }
    if (p->mountd_part.addrlen) {
        memcpy(&s->mountd_addr, &p->mountd_part.address, p->mountd_part.addrlen);
        s->mountd_addrlen = p->mountd_part.addrlen;
    }
    s->mountd_version = p->mountd_part.version;
    s->mountd_port = static_cast<u16>(p->mountd_part.port);
    s->mountd_protocol = p->mountd_part.transport;
    s->namlen = p->namlen;
    if (vers->rpc_ops->get_rootfh) {
        // Comes before the probe, which sends its calls with the handle in ctx->mntfh.
        err = vers->rpc_ops->get_rootfh(s, ctx);
        if (err < 0) goto fail;
    }
    err = nfs_probe_fsinfo(s, ctx->mntfh, fattr);
    if (err < 0) goto fail;
    if (s->namlen == 0 || s->namlen > NFS_MAXNAMLEN) s->namlen = NFS_MAXNAMLEN;
    if (vers->rpc_ops->version == 3 && !(s->mount_flags & MF_NORDIRPLUS)) s->caps |= CAP_READDIRPLUS;
    if (!(fattr->present & ATTR_BASIC_SET)) {
        err = vers->rpc_ops->getattr(s, ctx->mntfh, fattr);
        if (err < 0) goto fail;
    }
    // A version-4 path may lead anywhere: only a directory can be a root.
    if (vers->rpc_ops->get_rootfh && (!(fattr->present & ATTR_HAS_TYPE) || !S_ISDIR(fattr->file_mode))) {
        pr_err("nfs4_get_rootfh: getroot encountered non-directory\n");
        err = -ENOTDIR;
        goto fail;
    }
    s->fsid.major = fattr->fs_id.major_id;
    s->fsid.minor = fattr->fs_id.minor_id;
    // Versions 2 and 3 lock through the server's lock manager unless every
    // kind of lock stays local; version 4 keeps its locks in the protocol.
    if (vers->rpc_ops->version < 4 &&
        (s->mount_flags & (MF_LOCAL_FLOCK | MF_LOCAL_FCNTL)) != (MF_LOCAL_FLOCK | MF_LOCAL_FCNTL)) {
        s->nlm_host = nlmclnt_init(&p->server_part.address.sa, p->server_part.addrlen, p->server_part.transport,
                                   vers->rpc_ops->version, p->server_part.hostname);
        if (!s->nlm_host) {
            err = -ENOLCK;
            goto fail;
        }
    }
    // Inserted once no later step can fail, so walks of the lists do not meet a record that is
    // still being built.
    nfs_server_insert_lists(s);
    s->mount_time = jiffies;
    nfs_free_fattr(fattr);
    return s;
fail:
    nfs_free_fattr(fattr);
    nfs_free_server(s);
    return static_cast<nfs_server*>(ERR_PTR(err));
}
EXPORT_SYMBOL(nfs_create_server);

// The settings a mount's user gave, for a record made from another.
extern "C" void nfs_server_copy_userdata(nfs_server* target, const nfs_server* source) {
    target->mount_flags = source->mount_flags;
    // These are the parent's sizes after its own probe, so they are normally nonzero and the
    // submount's probe can only keep or lower them. The name length is left out so that the probe
    // asks for it.
    target->rsize = source->rsize;
    target->wsize = source->wsize;
    target->acregmin = source->acregmin;
    target->acregmax = source->acregmax;
    target->acdirmin = source->acdirmin;
    target->acdirmax = source->acdirmax;
    target->caps = source->caps;
    target->options = source->options;
    target->auth_info = source->auth_info;
}
EXPORT_SYMBOL(nfs_server_copy_userdata);

// A submount's server record, in two steps so that a version can give
// the record what its calls need between them: first the parent's client
// and the user's settings (null without memory)...
nfs_server* nfs_clone_server_record(const nfs_server* parent) {
    nfs_server* s = nfs_alloc_server();
    if (!s) return nullptr;
    nfs_client* clp = parent->owner_client;
    // No lock is needed: the parent holds a reference, so the count cannot be zero here.
    atomic_inc(&clp->refcount);
    s->owner_client = clp;
    nfs_server_copy_userdata(s, parent);
    s->port = parent->port;
    s->mountd_addr = parent->mountd_addr;
    s->mountd_addrlen = parent->mountd_addrlen;
    s->mountd_version = parent->mountd_version;
    s->mountd_port = parent->mountd_port;
    s->mountd_protocol = parent->mountd_protocol;
    return s;
}

// ...then an RPC client of its own and the inner file system's own id and
// limits, its name length among them (asked of the server, not the
// parent's). A failure frees the record.
nfs_server* nfs_clone_server_finish(nfs_server* s, const nfs_server* parent, nfs_fh* fh, nfs_fattr* fattr,
                                    u32 flavour) {
    nfs_client* clp = s->owner_client;
    // A separate record for the probe, which may reset the one it is given; the file system id
    // below is still needed from the caller's fattr.
    nfs_fattr* probe = nfs_alloc_fattr();
    int err = probe ? nfs_init_server_rpcclient(s, &parent->timeout, flavour) : -ENOMEM;
    if (!err) err = nfs_probe_fsinfo(s, fh, probe);
    nfs_free_fattr(probe);
    if (err < 0) goto fail;
    if (s->namlen == 0 || s->namlen > NFS_MAXNAMLEN) s->namlen = NFS_MAXNAMLEN;
    s->fsid.major = fattr->fs_id.major_id;
    s->fsid.minor = fattr->fs_id.minor_id;
    // Follows the parent's choice instead of testing the mount flags again: a parent with only
    // local locks, or of version 4, has no lock manager host.
    if (parent->nlm_host) {
        s->nlm_host = nlmclnt_init(&clp->server_addr.sa, clp->server_addrlen, clp->proto, clp->rpc_ops->version,
                                   clp->hostname);
        if (!s->nlm_host) {
            err = -ENOLCK;
            goto fail;
        }
    }
    nfs_server_insert_lists(s);
    s->mount_time = jiffies;
    return s;
fail:
    // Also gives back the client reference taken in nfs_clone_server_record, so the caller must
    // not touch the record after an error.
    nfs_free_server(s);
    return static_cast<nfs_server*>(ERR_PTR(err));
}

nfs_server* nfs_clone_server(nfs_server* parent, nfs_fh* fh, nfs_fattr* fattr, u32 flavour) {
    nfs_server* s = nfs_clone_server_record(parent);
    if (!s) return static_cast<nfs_server*>(ERR_PTR(-ENOMEM));
    return nfs_clone_server_finish(s, parent, fh, fattr, flavour);
}
EXPORT_SYMBOL(nfs_clone_server);

// Statistics: one record per mount, updated with local interrupts off.
void nfs_inc_stats(nfs_server* s, nfs_event ev) {
    unsigned long flags;
    local_irq_save(flags);
    s->io_stats->events[ev]++;
    local_irq_restore(flags);
}

void nfs_add_bytes(nfs_server* s, nfs_bytes which, u64 n) {
    unsigned long flags;
    local_irq_save(flags);
    s->io_stats->bytes[which] += n;
    local_irq_restore(flags);
}

void nfs_stats_sum(nfs_server* s, nfs_iostats* out) { *out = *s->io_stats; }

// /proc/net/nfsfs: "servers" (one line per ready client) and "volumes"
// (one per mounted server record); each walk holds client_lock throughout.
namespace {

void* list_start(seq_file*, loff_t* pos, list_link* head) {
    // Held until list_stop, which seq_file calls after each start, even when start finds nothing.
    // The show functions therefore run under a spinlock and must not sleep.
    spin_lock(&client_lock);
    // Position 0 yields the list head itself, which the show functions recognise and print as the
    // column titles; entries begin at position 1.
    return seq_list_start_head(head, *pos);
}
void* servers_start(seq_file* m, loff_t* pos) { return list_start(m, pos, &client_list); }
void* volumes_start(seq_file* m, loff_t* pos) { return list_start(m, pos, &volume_list); }
void* servers_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &client_list, pos); }
void* volumes_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &volume_list, pos); }
void list_stop(seq_file*, void*) { spin_unlock(&client_lock); }

int servers_show(seq_file* m, void* v) {
    if (v == &client_list) {
        seq_puts(m, "NV SERVER   PORT USE HOSTNAME\n");
        return 0;
    }
    nfs_client* clp = list_entry(static_cast<list_link*>(v), nfs_client, share_link);
    // A client being set up, or one that failed, may still hold an error pointer in rpc, which the
    // address calls below cannot use.
    if (clp->init_state != 0) return 0;
    seq_printf(m, "v%u %s %s %3d %s\n", clp->rpc_ops->version, rpc_peeraddr2str(clp->rpc, DS_HEX_ADDR),
               rpc_peeraddr2str(clp->rpc, DS_HEX_PORT), atomic_read(&clp->refcount), clp->hostname);
    return 0;
}

int volumes_show(seq_file* m, void* v) {
    if (v == &volume_list) {
        seq_puts(m, "NV SERVER   PORT DEV     FSID              FSC\n");
        return 0;
    }
    nfs_server* s = list_entry(static_cast<list_link*>(v), nfs_server, volume_link);
    nfs_client* clp = s->owner_client;
    // Room for both 64-bit halves: a version-4 id's minor half was cut short.
    char dev[8], fsid[34];
    snprintf(dev, sizeof(dev), "%u:%u", MAJOR(s->dev), MINOR(s->dev));
    // Two halves of up to 16 hex digits, the colon and the final zero add up to the 34 bytes of
    // the buffer.
    snprintf(fsid, sizeof(fsid), "%llx:%llx", static_cast<unsigned long long>(s->fsid.major),
             static_cast<unsigned long long>(s->fsid.minor));
    seq_printf(m, "v%u %s %s %-7s %-17s %s\n", clp->rpc_ops->version, rpc_peeraddr2str(clp->rpc, DS_HEX_ADDR),
               rpc_peeraddr2str(clp->rpc, DS_HEX_PORT), dev, fsid, s->fscache ? "yes" : "no ");
    return 0;
}

// The initialisers go by position: start, stop, next, show.
const seq_operations servers_ops = {servers_start, list_stop, servers_next, servers_show};
const seq_operations volumes_ops = {volumes_start, list_stop, volumes_next, volumes_show};
int servers_open(inode*, file* f) { return seq_open(f, &servers_ops); }
int volumes_open(inode*, file* f) { return seq_open(f, &volumes_ops); }

const file_operations servers_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = servers_open,
    .release = seq_release,
};
const file_operations volumes_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = volumes_open,
    .release = seq_release,
};

}  // namespace

// Leaves either both directories complete or neither, as each failure removes what was made before
// it.
int nfs_fs_proc_init() {
    proc_dir_entry* dir = proc_mkdir("net/nfsfs", nullptr);
    if (!dir) return -ENOMEM;
    if (!proc_create("servers", 0444, dir, &servers_fops) || !proc_create("volumes", 0444, dir, &volumes_fops)) {
        remove_proc_subtree("net/nfsfs", nullptr);
        return -ENOMEM;
    }
    proc_dir_entry* fs = proc_mkdir("fs/nfsfs", nullptr);
    // The targets are relative to the link's directory: two levels up from fs/nfsfs is the root of
    // proc.
    if (!fs || !proc_symlink("servers", fs, "../../net/nfsfs/servers") ||
        !proc_symlink("volumes", fs, "../../net/nfsfs/volumes")) {
        // A null here means that the directory itself was not made, so only the first tree has to
        // go.
        if (fs) remove_proc_subtree("fs/nfsfs", nullptr);
        remove_proc_subtree("net/nfsfs", nullptr);
        return -ENOMEM;
    }
    return 0;
}

}  // namespace nfs
