// A mounted file system that moves to another server. The server answers
// NFS4ERR_MOVED for it (or, when we use it only through the lease, says
// the lease moved, and each file system is asked whether it is still
// there); we ask where it went (FS_LOCATIONS of its root) and move the
// mount's server record to the first place that answers: its RPC client
// onto a transport to the new address, the record onto the client of the
// new server, its opens and locks taken up there. File handles stay what
// they were, so a file system whose handles may expire is not followed.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/xprt.h>
#include <net/net_namespace.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

// One migration at a time, of any client: a record moves between two
// clients' lists and owners. Its holder, so that a call the migration
// itself makes and that meets NFS4ERR_MOVED again fails instead of
// waiting for it.
DEFINE_MUTEX(migration_mutex);
task_struct* migrating;

bool lock_migration() {
    if (read_once(migrating) == current) return false;
    mutex_lock(&migration_mutex);
    migrating = current;
    return true;
}
void unlock_migration() {
    migrating = nullptr;
    mutex_unlock(&migration_mutex);
}

const nfs4_bitmap locations_bitmap = bitmap_of(FA_FSID, FA_FS_LOCATIONS);

const nfs_fh* root_fh(nfs_server* s) { return NFS_FH(s->super->s_root->d_inode); }

// One probe of the record's root, built by BUILD, under CRED. On 4.0
// RENEW of the client id rides along (and the answer renews the lease);
// from 4.1 an answer whose SEQUENCE says the lease moved is
// NFS4ERR_LEASE_MOVED.
template <bool V40, typename Build>
int probe(nfs_server* s, u32 proc, rpc_cred* cred, Build build) {
    nfs4_client* c4 = NFS4_CLIENT(s);
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.seq.privileged = true;  // recovery's own
    nfs4_add_op(&c, OP_PUTFH)->fh = root_fh(s);
    build(&c);
    if (V40) nfs4_add_op(&c, OP_RENEW)->clientid = c4->clientid;
    const unsigned long sent = jiffies;
    int st = nfs4_call_sync(s, nullptr, &c, proc, cred);
    if (st == 0 && V40) nfs4_renew_done(c4, sent);
    if (st == 0 && !V40 && (c.seq.status_flags & SEQ4_STATUS_LEASE_MOVED)) st = -NFS4ERR_LEASE_MOVED;
    return st;
}

template <bool V40>
int fsid_present(nfs_server* s, rpc_cred* cred) {
    nfs_fh* fh = nfs_alloc_fhandle();
    if (!fh) return -ENOMEM;
    const int st = probe<V40>(s, P4_FSID_PRESENT, cred, [&](nfs4_compound* c) { nfs4_add_op(c, OP_GETFH)->getfh = fh; });
    kfree(fh);
    return st;
}

template <bool V40>
int get_locations(nfs_server* s, nfs4_fs_locations* loc, nfs_fattr* f, page* pg, rpc_cred* cred) {
    page* pages[1] = {pg};
    return probe<V40>(s, P4_FS_LOCATIONS, cred, [&](nfs4_compound* c) {
        nfs_fattr_init(f);
        loc->present = false;
        loc->nlocations = 0;
        nfs4_op* op = nfs4_add_op(c, OP_GETATTR);
        op->getattr.mask = locations_bitmap;
        op->getattr.fattr = f;
        op->getattr.locations = loc;
        op->getattr.locations_page = pages;
    });
}

const nfs4_mig_recovery_ops* mig_ops(nfs_server* s) {
    return NFS4_CLIENT(s)->clp->minor_version ? &nfs41_mig_recovery_ops : &nfs40_mig_recovery_ops;
}

// PROBE again while the server is busy.
template <typename Probe>
int retry_busy(nfs_server* s, Probe probe) {
    nfs4_exception e = {};
    int st;
    do {
        st = probe();
        if (st != -NFS4ERR_DELAY) return st;
        st = nfs4_handle_exception(s, st, &e);
    } while (e.retry);
    return st;
}

int switch_transport(nfs_server* s, const char* hostname, const sockaddr* addr, size_t addrlen) {
    xprt_create_args xa = {};
    xa.ident = s->owner_client->proto;
    xa.net_ns = &init_net;
    xa.dstaddr = addr;
    xa.addrlen = addrlen;
    xa.server_name = hostname;
    return rpc_switch_client_transport(s->rpc, &xa, &s->timeout);
}

// Moves the record to the server at ADDR: a transport there for its RPC
// client, then the client record of that server (made, and its lease
// established, if there is none yet). On failure the record stays with
// its old client, on a transport to it again. The old client record is
// kept until the record goes: calls still under way may be using it.
int nfs4_update_server(nfs_server* s, const char* hostname, const nfs_sockaddr* addr, size_t addrlen) {
    nfs_client* old = s->owner_client;
    int err = switch_transport(s, hostname, &addr->sa, addrlen);
    if (err) return err;
    nfs_client_init_args args = {};
    args.create_flags = old->create_flags;
    args.hostname = hostname;
    args.addr = &addr->sa;
    args.addr_len = addrlen;
    args.version_record = old->version_record;
    args.proto = old->proto;
    args.minor_version = old->minor_version;
    nfs_server_remove_lists(s);
    nfs_client* clp = nfs_get_client(&args, &s->timeout);
    if (IS_ERR_OR_NULL(clp)) {
        ignore_result(switch_transport(s, old->hostname, &old->server_addr.sa, old->server_addrlen));
        nfs_server_insert_lists(s);
        return clp ? static_cast<int>(PTR_ERR(clp)) : -EINVAL;
    }
    s->owner_client = clp;
    nfs_server_insert_lists(s);
    nfs4_move_server_state(NFS4_CLIENT(old), NFS4_CLIENT(clp), s);
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    if (info->moved_from) nfs_put_client(info->moved_from);
    info->moved_from = old;
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    err = nfs_probe_fsinfo(s, const_cast<nfs_fh*>(root_fh(s)), f);
    nfs_free_fattr(f);
    return err < 0 ? err : 0;
}

// The first server of the first location that takes the record; the
// last error, ENOENT when no server name could be tried.
int replace_transport(nfs_server* s, const nfs4_fs_locations* loc) {
    int err = -ENOENT;
    for (u32 k = 0; k < loc->nlocations; k++) {
        const nfs4_fs_location* l = &loc->locations[k];
        if (!l->nservers || !l->rootpath.ncomponents) continue;
        for (u32 n = 0; n < l->nservers; n++) {
            const nfs4_string* name = &l->servers[n];
            // Scope ids ("%") name an interface of the server's, not ours.
            if (name->len == 0 || name->len >= PAGE_SIZE || memchr(name->data, '%', name->len) ||
                memchr(name->data, 0, name->len))
                continue;
            nfs_sockaddr addr;
            memset(&addr, 0, sizeof(addr));
            const int alen = nfs4_name_to_address(name->data, name->len, &addr);
            if (alen <= 0) continue;
            char* host = kstrndup(name->data, name->len, GFP_KERNEL);
            if (!host) {
                err = -ENOMEM;
                break;
            }
            err = nfs4_update_server(s, host, &addr, static_cast<size_t>(alen));
            kfree(host);
            if (err == 0) return 0;
        }
    }
    return err;
}

}  // namespace

// Minor version 2 probes as 1 does.
constexpr nfs4_mig_recovery_ops nfs40_mig_recovery_ops = {get_locations<true>, fsid_present<true>};
constexpr nfs4_mig_recovery_ops nfs41_mig_recovery_ops = {get_locations<false>, fsid_present<false>};

int nfs4_proc_get_locations(nfs_server* s, nfs4_fs_locations* loc, nfs_fattr* f, page* pg, rpc_cred* cred) {
    return retry_busy(s, [&] { return mig_ops(s)->get_locations(s, loc, f, pg, cred); });
}

int nfs4_proc_fsid_present(nfs_server* s, rpc_cred* cred) {
    return retry_busy(s, [&] { return mig_ops(s)->fsid_present(s, cred); });
}

// Where the record's file system went, and the move there. A failure is
// for good: the record's calls fail from then on. Short of memory
// nothing is tried (and nothing failed).
int nfs4_try_migration(nfs_server* s, rpc_cred* cred) {
    auto* loc = static_cast<nfs4_fs_locations*>(kmalloc(sizeof(nfs4_fs_locations), GFP_KERNEL));
    nfs_fattr* f = nfs_alloc_fattr();
    page* reply = alloc_page(GFP_KERNEL);
    int st = 0;
    if (loc && f && reply) {
        // A call made while moving that meets the move again fails.
        if (!lock_migration()) {
            st = -NFS4ERR_NXIO;
        } else {
            nfs4_client* c4 = NFS4_CLIENT(s);
            st = nfs4_proc_get_locations(s, loc, f, reply, cred);
            if (st == 0 && (!loc->present || !loc->nlocations)) st = -NFS4ERR_NXIO;
            // Calls on the old server stop until the manager is done.
            if (st == 0) ignore_result(nfs4_begin_drain_session(c4));
            if (st == 0 && replace_transport(s, loc)) st = -NFS4ERR_NXIO;
            unlock_migration();
        }
        if (st) {
            pr_err("NFS: migration recovery failed (server %s)\n", s->owner_client->hostname);
            set_bit(MIGRATION_FAILED, &NFS4_SERVER_INFO(s)->migration);
        }
    }
    if (reply) __free_page(reply);
    nfs_free_fattr(f);
    kfree(loc);
    return st;
}

}  // namespace nfs
