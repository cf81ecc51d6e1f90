// The server's service: the NFS program with its versions, the "nfsd"
// threads, start-up and shut-down of the listeners, and the per-call
// dispatch through the reply cache.
#include <ulvek/wait.h>
#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/lockd.h>
#include <ulvek/fs_struct.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/svc_xprt.h>

#include "nfsd.h"

namespace nfsd {

// Held around changes to a namespace's server pointer, its thread counts and nfsd_users. Threads
// take it to start and to leave, so whoever waits for them must let go of it.
constinit DEFINE_MUTEX(nfsd_mutex);
// Zero means not chosen yet; nfsd_create_serv then fills in the default.
constinit u32 nfsd_max_blksize;
constinit nfsd_stats nfsdstats;

namespace {

// Caps a single pool's request as well as the whole count given to nfsd_svc.
constexpr int NFSD_MAXSERVS = 8192;

// Number of namespaces that are up: the first sets up the readahead cache and the last tears it
// down.
constinit int nfsd_users;

// What the server can speak, indexed by version number, so slots 0 and 1 are empty. The writable
// array below holds what is switched on and is the one the program uses.
constinit const svc_version* const nfsd_version[4] = {nullptr, nullptr, &nfsd_version2, &nfsd_version3};
constinit const svc_version* nfsd_versions[4];
constinit bool nfsd_supported_minorversions[3] = {true, true, true};

int nfsd_thread(void* vrqstp);

// A stop waits for the threads it signalled: each leaving thread bumps
// the exits; any change of the count by another writer ends the wait.
constinit DECLARE_WAIT_QUEUE_HEAD(nfsd_exit_wq);
constinit unsigned long nfsd_thread_exits;  // guards: nfsd_mutex
constinit unsigned long nfsd_resizes;       // guards: nfsd_mutex

// Adds up the pools instead of using the server's own thread_count, because that one also includes
// temporary references such as the one from nfsd_create_serv.
u32 nfsd_live_threads(nfsd_net* nn) {
    u32 n = 0;
    if (nn->serv)
        for (u32 i = 0; i < nn->serv->pool_count; i++) n += nn->serv->pools[i].thread_count;
    return n;
}

// Called and returns with nfsd_mutex held. Until the last thread is gone
// the server still holds the exports (and the lock manager its files):
// a stop that returned before would leave the disks busy.
void nfsd_wait_threads_gone(nfsd_net* nn) {
    unsigned long resizes = nfsd_resizes;
    while (nfsd_live_threads(nn) && nfsd_resizes == resizes) {
        // Read before the mutex is released: a thread that leaves between the unlock and the sleep
        // has already changed the count, so its wake-up cannot be missed.
        unsigned long seen = nfsd_thread_exits;
        mutex_unlock(&nfsd_mutex);
        int err = wait_event_killable(nfsd_exit_wq, nfsd_thread_exits != seen);
        mutex_lock(&nfsd_mutex);
        // A fatal signal ends the wait early, but only after the mutex is taken again, since the
        // caller will unlock it.
        if (err) return;
    }
}

// The readahead cache lives while the server is up in some namespace.
void nfsd_users_put() {
    if (--nfsd_users == 0) nfsd_racache_shutdown();
}

void nfsd_shutdown_net(net* ns) {
    nfsd_net* nn = net_of(ns);
    if (nn->lockd_up) lockd_down(ns);
    nn->lockd_up = false;
    // With the flag down, a later nfsd_last_thread returns at once, so the user count is not
    // dropped twice for one start.
    nn->nfsd_net_up = false;
    nfsd_users_put();
}

// Given to svc_create_pooled as the shutdown callback. It has nothing to undo if the namespace
// never came up or was already taken down by a failed start.
void nfsd_last_thread(svc_serv* serv, net* ns) {
    nfsd_net* nn = net_of(ns);
    if (!nn->nfsd_net_up) return;
    nfsd_shutdown_net(ns);
    svc_rpcb_cleanup(serv, ns);
    pr_warn("nfsd: last server has exited, flushing export cache\n");
    nfsd_export_flush(ns);
}

int nfsd_startup_net(int nrservs, net* ns) {
    nfsd_net* nn = net_of(ns);
    if (nn->nfsd_net_up) return 0;
    if (nfsd_users++ == 0) {
        int err = nfsd_racache_init(2 * nrservs);
        if (err) {
            // Lowered directly, not through nfsd_users_put, because that would shut down a cache
            // whose set-up has just failed.
            nfsd_users--;
            return err;
        }
    }
    svc_serv* serv = nn->serv;
    // The default UDP and TCP listeners are made only if no permanent transport was added
    // beforehand.
    if (list_empty(&serv->permanent_transports)) {
        int err = svc_create_xprt(serv, "udp", ns, AF_INET, NFS_PORT, 0);
        if (err < 0) {
            nfsd_users_put();
            return err;
        }
        err = svc_create_xprt(serv, "tcp", ns, AF_INET, NFS_PORT, 0);
        if (err < 0) {
            nfsd_users_put();
            return err;
        }
    }
    // Versions 2 and 3 leave file locking to the separate lock manager. The flag records that it
    // was started, so that shutdown stops it only then.
    if ((nfsd_versions[2] || nfsd_versions[3]) && !nn->lockd_up) {
        int err = lockd_up(ns);
        if (err) {
            nfsd_users_put();
            return err;
        }
        nn->lockd_up = true;
    }
    // Set last, so that a start that failed half-way is not taken for a running one.
    nn->nfsd_net_up = true;
    return 0;
}

u32 default_max_blksize() {
    u32 target = static_cast<u32>(totalram_pages << 12) >> 12;
    u32 size = 1u << 20;
    // Halves 1 MiB until it fits the target, at most seven times, so the result is never below
    // 8192. With 256 MiB of memory in 4 KiB pages the target is 65536, reached after four
    // halvings.
    for (int i = 0; i < 7 && size > target; i++) size >>= 1;
    return size;
}

}  // namespace

// The per-namespace record, made zeroed for each namespace when the
// operations are registered (init_nfsd).
constinit unsigned nfsd_net_id;
pernet_operations nfsd_net_ops = {
    .list = LIST_HEAD_INIT(nfsd_net_ops.list),
    .init = nfsd_init_net,
    .exit = nfsd_exit_net,
    .exit_batch = nullptr,
    .id = &nfsd_net_id,
    .size = sizeof(nfsd_net),
};

nfsd_net* net_of(net* ns) { return static_cast<nfsd_net*>(net_generic_ptr(ns, nfsd_net_id)); }
// A request without a transport is counted to the initial namespace.
nfsd_net* rqst_net(svc_rqst* rqstp) { return net_of(rqstp->transport ? rqstp->transport->ns : &init_net); }

// Setting and clearing return 0, and so does a version out of range; only the two queries give a
// real answer. Changes act on the array that nfsd_program points to.
int nfsd_vers(int vers, int change) {
    if (vers < 2 || vers > 3) return 0;
    switch (change) {
    case NFSD_SET: nfsd_versions[vers] = nfsd_version[vers]; break;
    case NFSD_CLEAR: nfsd_versions[vers] = nullptr; break;
    case NFSD_TEST: return nfsd_versions[vers] != nullptr;
    case NFSD_AVAIL: return nfsd_version[vers] != nullptr;
    }
    return 0;
}

int nfsd_minorversion(u32 minor, int change) {
    // Unlike nfsd_vers, an unknown number is reported as -1. The value is unsigned, so one
    // comparison covers the range.
    if (minor > 2) return -1;
    switch (change) {
    case NFSD_SET: nfsd_supported_minorversions[minor] = true; break;
    case NFSD_CLEAR: nfsd_supported_minorversions[minor] = false; break;
    case NFSD_TEST: return nfsd_supported_minorversions[minor];
    case NFSD_AVAIL: return 1;
    }
    return 0;
}

void nfsd_reset_versions() {
    // Acts only when everything is switched off; a choice of just one version is kept.
    if (!nfsd_versions[2] && !nfsd_versions[3]) {
        nfsd_versions[2] = nfsd_version[2];
        nfsd_versions[3] = nfsd_version[3];
    }
}

constinit svc_program_stats nfsd_svcstats;
// The count is the length of the versions array, including the empty slots 0 and 1, not the number
// of versions served.
constinit svc_program nfsd_program = {
    .next = nullptr,
    .number = NFS_PROGRAM,
    .low_version = 2,
    .high_version = 3,
    .version_count = 4,
    .versions = nfsd_versions,
    .name = "nfsd",
    .class_name = "nfsd",
    .stats = &nfsd_svcstats,
    .authenticate = svc_set_client,
};

// Makes the server or takes one more reference to it, with nfsd_mutex held. On success the caller
// owns a reference and must drop it with nfsd_destroy. thread_count counts these references
// together with the threads.
int nfsd_create_serv(net* ns) {
    nfsd_net* nn = net_of(ns);
    WARN_ON(!mutex_is_locked(&nfsd_mutex));
    if (nn->serv) {
        nn->serv->thread_count++;
        return 0;
    }
    if (nfsd_max_blksize == 0) nfsd_max_blksize = default_max_blksize();
    nfsd_reset_versions();
    int err = nfsd_reply_cache_init();
    if (err) return err;
    nfsd_svcstats.program = &nfsd_program;
    nn->serv = svc_create_pooled(&nfsd_program, nfsd_max_blksize, nfsd_last_thread, nfsd_thread, THIS_MODULE);
    if (!nn->serv) return -ENOMEM;
    nn->serv->max_connections = nn->max_connections;
    err = svc_bind(nn->serv, ns);
    if (err < 0) {
        svc_destroy(nn->serv);
        nn->serv = nullptr;
        return err;
    }
    timeval tv;
    do_gettimeofday(&tv);
    // Stamped only when a server is made; taking another reference leaves the time as it was.
    nn->boot_sec = tv.tv_sec;
    nn->boot_usec = static_cast<u32>(tv.tv_usec);
    return 0;
}

int nfsd_nrpools(net* ns) {
    nfsd_net* nn = net_of(ns);
    return nn->serv ? static_cast<int>(nn->serv->pool_count) : 0;
}

// Entries beyond the number of pools, or all of them when there is no server, are left as the
// caller set them.
int nfsd_get_nrthreads(int n, int* nthreads, net* ns) {
    nfsd_net* nn = net_of(ns);
    if (nn->serv)
        for (int i = 0; i < static_cast<int>(nn->serv->pool_count) && i < n; i++)
            nthreads[i] = static_cast<int>(nn->serv->pools[i].thread_count);
    return 0;
}

void nfsd_destroy(net* ns) {
    nfsd_net* nn = net_of(ns);
    svc_serv* serv = nn->serv;
    // Worked out before the reference is dropped, since the server may be gone afterwards. The
    // last holder closes the transports first and then clears the pointer, so that nobody finds a
    // dead server.
    bool last = serv->thread_count == 1;
    if (last) svc_shutdown_net(serv, ns);
    svc_destroy(serv);
    if (last) nn->serv = nullptr;
}

int nfsd_set_nrthreads(int n, int* nthreads, net* ns) {
    nfsd_net* nn = net_of(ns);
    WARN_ON(!mutex_is_locked(&nfsd_mutex));
    if (!nn->serv || n <= 0) return 0;
    if (n > static_cast<int>(nn->serv->pool_count)) n = static_cast<int>(nn->serv->pool_count);
    int tot = 0;
    for (int i = 0; i < n; i++) {
        // Besides limiting the pool, this keeps the product in the scaling below within an int: at
        // most 8192 * 8192 = 67108864.
        if (nthreads[i] > NFSD_MAXSERVS) nthreads[i] = NFSD_MAXSERVS;
        tot += nthreads[i];
    }
    if (tot > NFSD_MAXSERVS) {
        for (int i = 0; i < n && tot > 0; i++) {
            int nw = nthreads[i] * NFSD_MAXSERVS / tot;
            tot -= nthreads[i] - nw;
            nthreads[i] = nw;
        }
        for (int i = 0; i < n && tot > 0; i++) {
            nthreads[i]--;
            tot--;
        }
    }
    // Pool 0 keeps at least one thread, so a list of zeros cannot stop the server; stopping is
    // done through nfsd_svc.
    if (nthreads[0] == 0) nthreads[0] = 1;
    // The extra reference keeps the server alive while pools shrink and threads leave; it is
    // dropped after the loop.
    int err = nfsd_create_serv(ns);
    if (err) return err;
    for (int i = 0; i < n; i++) {
        err = svc_set_num_threads(nn->serv, &nn->serv->pools[i], nthreads[i]);
        // Stops at the first failure; pools already handled keep their new size.
        if (err) break;
    }
    nfsd_destroy(ns);
    // Ends a wait in nfsd_wait_threads_gone, whose target no longer holds after a resize.
    nfsd_resizes++;
    return err;
}

// Takes nfsd_mutex itself, so it must not be called with the mutex held.
int nfsd_nrthreads(net* ns) {
    nfsd_net* nn = net_of(ns);
    mutex_lock(&nfsd_mutex);
    int rv = nn->serv ? static_cast<int>(nn->serv->thread_count) : 0;
    mutex_unlock(&nfsd_mutex);
    return rv;
}

// Starts, resizes or, with 0, stops the server. Returns the number of threads or a negative error;
// stopping when there is no server counts as success.
int nfsd_svc(int nrservs, net* ns) {
    nfsd_net* nn = net_of(ns);
    mutex_lock(&nfsd_mutex);
    if (nrservs < 0) nrservs = 0;
    if (nrservs > NFSD_MAXSERVS) nrservs = NFSD_MAXSERVS;
    int error = 0;
    if (nrservs == 0 && !nn->serv) goto out;
    error = nfsd_create_serv(ns);
    if (error) goto out;
    {
        // Remembered so that a failed resize does not take down a namespace that was already
        // serving.
        bool nfsd_up_before = nn->nfsd_net_up;
        error = nfsd_startup_net(nrservs, ns);
        if (error) goto out_destroy;
        error = svc_set_num_threads(nn->serv, nullptr, nrservs);
        if (error) goto out_shutdown;
        // One is taken off for the reference this function holds itself.
        error = static_cast<int>(nn->serv->thread_count) - 1;
    out_shutdown:
        // Success falls through to here as well, with a count that is not negative, and so skips
        // the shutdown.
        if (error < 0 && !nfsd_up_before) nfsd_shutdown_net(ns);
    }
out_destroy:
    // The own reference goes before the wait, so that the last leaving thread sees a count of 1
    // and closes the server. The resize counter is also raised first, or this call would end its
    // own wait.
    nfsd_destroy(ns);
    nfsd_resizes++;
    if (nrservs == 0 && error >= 0) nfsd_wait_threads_gone(nn);
out:
    mutex_unlock(&nfsd_mutex);
    return error;
}

namespace {

int nfsd_thread(void* vrqstp) {
    auto* rqstp = static_cast<svc_rqst*>(vrqstp);
    svc_serv* serv = rqstp->server;
    net* ns = &init_net;
    nfsd_net* nn = net_of(ns);
    mutex_lock(&nfsd_mutex);
    // Gives the thread its own fs_struct, because the umask set next would otherwise change for
    // everyone sharing it.
    if (unshare_fs_struct() < 0) {
        printk("Unable to start nfsd thread: out of memory\n");
        goto out;
    }
    // Modes sent by clients are applied as they are, without a mask from the server.
    current->fs->umask = 0;
    // Kernel threads ignore signals by default. These are let through because a signal is what
    // makes svc_recv return -EINTR and ends the loop.
    allow_signal(SIGKILL);
    allow_signal(SIGHUP);
    allow_signal(SIGINT);
    allow_signal(SIGQUIT);
    nfsdstats.th_cnt++;
    mutex_unlock(&nfsd_mutex);
    ignore_result(set_freezable());
    for (;;) {
        // Copied on each pass, so a changed limit takes effect without a restart.
        serv->max_connections = nn->max_connections;
        int err;
        // -EAGAIN only means that there is no request to handle yet, so the thread receives again.
        // Other errors except -EINTR drop this round but not the thread.
        while ((err = svc_recv(rqstp, 60 * 60 * HZ)) == -EAGAIN) {
        }
        if (err == -EINTR) break;
        if (err < 0) continue;
        ignore_result(svc_process(rqstp));
    }
    // A signal still pending could interrupt the shutdown work below.
    flush_signals(current);
    mutex_lock(&nfsd_mutex);
    nfsdstats.th_cnt--;
// A failed start also comes here, with the mutex held and th_cnt not yet raised, which is why the
// counter is lowered above the label.
out:
    {
        // Leaving drops the thread's reference on the service.
        bool last = serv->thread_count == 1;
        if (last) svc_shutdown_net(serv, ns);
        svc_exit_thread(rqstp);
        if (last) nn->serv = nullptr;
        // Raised under the mutex and before the wake-up, so a woken waiter finds its condition
        // true.
        nfsd_thread_exits++;
        wake_up(&nfsd_exit_wq);
    }
    mutex_unlock(&nfsd_mutex);
    __module_put_and_exit(THIS_MODULE, 0);
}

}  // namespace

// Runs one call: decode, ask the reply cache, call the handler, encode, store the reply. Returns 1
// if a reply is to be sent and 0 to drop the call; RPC-level failures are put in *statp and still
// return 1.
int nfsd_dispatch(svc_rqst* rqstp, xdr_word* statp) {
    const svc_proc_entry* proc = rqstp->proc_entry;
    rqstp->cache_type = static_cast<s32>(proc->cache_type);
    if (proc->decode_args &&
        !proc->decode_args(rqstp, static_cast<xdr_word*>(rqstp->arg.head_seg.iov_base), rqstp->argp)) {
        *statp = cpu_to_be32(RPC_GARBAGE_ARGS);
        return 1;
    }
    // A repeated call is either dropped or answered from the cache, so a REMOVE sent twice does
    // not run twice.
    switch (nfsd_cache_lookup(rqstp)) {
    case RC_DROPIT: return 0;
    case RC_REPLY: return 1;
    default: break;
    }
    kvec* resv = &rqstp->res.head_seg;
    // Points to the word after the reply header. Its 4 bytes are reserved before the handler runs
    // and are filled in once the status is final.
    auto* nfserrp = reinterpret_cast<xdr_word*>(static_cast<u8*>(resv->iov_base) + resv->iov_len);
    resv->iov_len += 4;
    u32 nfserr = proc->handler(rqstp, rqstp->argp, rqstp->resp);
    // Acting credentials last only for the call.
    nfsd_revert_user();
    // Version 2 has no "try again later" status, so the call is dropped and the client's
    // retransmission serves as the retry.
    if (rqstp->version_number == 2 && nfserr == nfs_status(NFSERR_JUKEBOX)) nfserr = nfs_status(NFSERR_DROPIT);
    if (nfserr == nfs_status(NFSERR_WRONGSEC) && rqstp->version_number < 4) nfserr = nfs_status(NFSERR_ACCES);
    if (nfserr == nfs_status(NFSERR_DROPIT) || test_bit(REQ_DROP, &rqstp->req_flags)) {
        // Nothing is stored, so that the retransmission is carried out instead of being answered
        // from the cache.
        nfsd_cache_update(rqstp, RC_NOCACHE, nullptr);
        return 0;
    }
    // The null procedure has no status word, so its reserved 4 bytes are given back. For the
    // others the pointer moves on to where the encoder starts.
    if (rqstp->proc_number != 0) *nfserrp++ = nfserr;
    else resv->iov_len -= 4;
    // A version 2 error reply is the bare status, so the encoder is skipped; in version 3 it runs
    // for errors too.
    if (!(nfserr && rqstp->version_number == 2) && proc->encode_result &&
        !proc->encode_result(rqstp, nfserrp, rqstp->resp)) {
        nfsd_cache_update(rqstp, RC_NOCACHE, nullptr);
        *statp = cpu_to_be32(RPC_SYSTEM_ERR);
        return 1;
    }
    // Cuts the reply off right after the status, dropping whatever the handler may have added
    // before it failed.
    if (nfserr && rqstp->version_number == 2)
        resv->iov_len = static_cast<size_t>(reinterpret_cast<u8*>(nfserrp) - static_cast<u8*>(resv->iov_base));
    nfsd_cache_update(rqstp, rqstp->cache_type, statp + 1);
    return 1;
}

int nfsd_pool_stats_open(inode*, file* f) {
    nfsd_net* nn = net_of(&init_net);
    mutex_lock(&nfsd_mutex);
    if (!nn->serv) {
        mutex_unlock(&nfsd_mutex);
        return -ENODEV;
    }
    // A server is known to exist here, so this only adds a reference and cannot fail. It keeps the
    // server alive while the file is open, and nfsd_pool_stats_release drops it.
    ignore_result(nfsd_create_serv(&init_net));
    int ret = svc_pool_stats_open(nn->serv, f);
    mutex_unlock(&nfsd_mutex);
    return ret;
}

int nfsd_pool_stats_release(inode* i, file* f) {
    int ret = seq_release(i, f);
    mutex_lock(&nfsd_mutex);
    if (net_of(&init_net)->serv) nfsd_destroy(&init_net);
    mutex_unlock(&nfsd_mutex);
    return ret;
}

// Only the export tables are set up with a namespace; its server is made later, on demand, by
// nfsd_create_serv.
int nfsd_init_net(net* ns) { return nfsd_export_init(ns); }

void nfsd_exit_net(net* ns) { nfsd_export_shutdown(ns); }

}  // namespace nfsd
