// The NLM procedures: versions 1 and 3 share one table (their statuses
// narrowed to the five they know), version 4 has its own; the
// asynchronous forms answer through a _RES call back to the client.
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "xdr.h"

namespace lockd {

namespace {

// Serves lock requests from remote NFS clients, and takes grants and reboot notices for this box.
// A synchronous handler typically copies the cookie, gets a host and a file through retrieve_args,
// calls the nlmsvc_ function that does the work, and gives both references back through finish.
// The _MSG handlers run those same handlers through async_call, which collects the result in a
// call of its own and sends it to the client. Two results travel side by side: the lock status
// goes into the reply structure, while the returned word tells the RPC layer whether the call
// itself worked.
constexpr u32 RPC_SUCCESS_W = 0;
// Returned words are in wire order, so 5 is swapped at compile time; 0 reads the same in either
// order.
constexpr u32 RPC_SYSTEM_ERR_W = cpu_to_be32(5);

// Takes and returns a wire-order status, and swaps only a copy to compare it. For versions 1 and
// 3, 0 to 4 pass unchanged, NLM_DEADLCK becomes a plain denial, and the rest, such as NLM_FBIG or
// NLM_STALE_FH, become NLM_LCK_DENIED_NOLOCKS. NLM_DROP_REPLY must pass too, although no client
// ever sees it, because answer looks for it after the narrowing.
u32 narrow(u32 status, bool v4) {
    if (v4) return status;
    u32 s = be32_to_cpu(status);
    if (s <= NLM_LCK_DENIED_GRACE_PERIOD || s == NLM_DROP_REPLY) return status;
    if (s == NLM_DEADLCK) return nlm_status(NLM_LCK_DENIED);
    return nlm_status(NLM_LCK_DENIED_NOLOCKS);
}

// The host (and unless only it is wanted, the file) of a lock request.
template <bool V4>
u32 retrieve_args(svc_rqst* rqstp, nlm_call_args* argp, nlm_host** hostp, nlm_file** filp) {
    // A return of 0 means the caller now owns a host reference and, if filp was given, a file
    // reference. On any other return nothing is held and *hostp must not be used: it may be unset,
    // or name a host already released.
    if (!nlmsvc_ops) return nlm_status(NLM_LCK_DENIED_NOLOCKS);
    nlm_lock_desc* lock = &argp->lock;
    // Refused before any host or file is looked up: nothing is kept.
    if (lock->bad_range) return narrow(nlm_status(NLM_FBIG), V4);
    nlm_host* host = nlmsvc_lookup_host(rqstp, lock->caller, lock->len);
    if (!host) return nlm_status(NLM_LCK_DENIED_NOLOCKS);
    // Monitoring comes before the file lookup, so a failure here has only the host to give back.
    // Callers that want no monitoring clear argp->monitor first.
    if (argp->monitor && nsm_monitor(host) < 0) {
        nlmsvc_release_host(host);
        return nlm_status(NLM_LCK_DENIED_NOLOCKS);
    }
    *hostp = host;
    if (filp) {
        nlm_file* file;
        u32 error = nlm_lookup_file(rqstp, &file, &lock->fh);
        if (error) {
            // *hostp was already set above, but the reference behind it ends here.
            nlmsvc_release_host(host);
            return narrow(error, V4);
        }
        *filp = file;
        // These fields tie the lock to this service: the walks in svcsubs.cpp recognise lockd's
        // locks by fl_lmops and read fl_owner as an nlm_host pointer. With another value in either
        // one, a host's locks would be missed when its resources are freed.
        lock->fl.fl_file = file->f;
        lock->fl.fl_owner = host;
        lock->fl.fl_lmops = &nlmsvc_lock_operations;
    }
    return 0;
}

u32 proc_null(svc_rqst*, void*, void*) { return RPC_SUCCESS_W; }

// No reply at all: the client's retransmission will find the answer.
u32 answer(svc_rqst* rqstp, u32 status) {
    // The returned word stays a success even for a dropped reply; the REQ_DROP bit alone carries
    // the decision, and async_call tests the same bit.
    if (status == nlm_status(NLM_DROP_REPLY)) set_bit(REQ_DROP, &rqstp->req_flags);
    return RPC_SUCCESS_W;
}

// Call this only after retrieve_args returned 0, and use neither pointer afterwards: releasing the
// last reference frees the file unless a lock, block or share still keeps it. The status arrives
// already narrowed.
u32 finish(svc_rqst* rqstp, u32 status, nlm_call_res* resp, nlm_host* host, nlm_file* file) {
    nlmsvc_release_host(host);
    nlm_release_file(file);
    resp->status = status;
    return answer(rqstp, status);
}

template <bool V4>
u32 proc_test(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    auto* r = static_cast<nlm_call_res*>(resp);
    r->cookie = a->cookie;
    nlm_host* host;
    nlm_file* file;
    // A failed lookup has left no references, so the early exit goes through answer and not
    // finish. The other handlers that look up a file follow the same pattern.
    if ((r->status = retrieve_args<V4>(rqstp, a, &host, &file)))
        return answer(rqstp, r->status);
    return finish(rqstp, narrow(nlmsvc_testlock(rqstp, file, host, &a->lock, &r->lock), V4), r, host, file);
}

template <bool V4>
u32 proc_lock(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    auto* r = static_cast<nlm_call_res*>(resp);
    r->cookie = a->cookie;
    nlm_host* host;
    nlm_file* file;
    if ((r->status = retrieve_args<V4>(rqstp, a, &host, &file)))
        return answer(rqstp, r->status);
    // There is no grace period check in this handler, unlike cancel and unlock; the reclaim flag
    // is passed down with the request instead.
    u32 st = nlmsvc_lock(rqstp, file, host, &a->lock, static_cast<int>(a->block), &a->cookie,
                         static_cast<int>(a->reclaim));
    return finish(rqstp, narrow(st, V4), r, host, file);
}

template <bool V4>
u32 proc_cancel(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    auto* r = static_cast<nlm_call_res*>(resp);
    r->cookie = a->cookie;
    // Tested before the lookup, so this exit has no host or file to release. The status is one of
    // the five that versions 1 and 3 know and needs no narrowing.
    if (locks_in_grace(nullptr)) {
        r->status = nlm_status(NLM_LCK_DENIED_GRACE_PERIOD);
        return RPC_SUCCESS_W;
    }
    nlm_host* host;
    nlm_file* file;
    if ((r->status = retrieve_args<V4>(rqstp, a, &host, &file)))
        return answer(rqstp, r->status);
    return finish(rqstp, narrow(nlmsvc_cancel_blocked(file, &a->lock), V4), r, host, file);
}

template <bool V4>
u32 proc_unlock(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    auto* r = static_cast<nlm_call_res*>(resp);
    r->cookie = a->cookie;
    // Unlike proc_share, this makes no exception for reclaims: every unlock is turned away during
    // the grace period.
    if (locks_in_grace(nullptr)) {
        r->status = nlm_status(NLM_LCK_DENIED_GRACE_PERIOD);
        return RPC_SUCCESS_W;
    }
    nlm_host* host;
    nlm_file* file;
    if ((r->status = retrieve_args<V4>(rqstp, a, &host, &file)))
        return answer(rqstp, r->status);
    return finish(rqstp, narrow(nlmsvc_unlock(file, &a->lock), V4), r, host, file);
}

// A server grants this box's NFS client a lock it waited for.
template <bool V4>
u32 proc_granted(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    auto* r = static_cast<nlm_call_res*>(resp);
    r->cookie = a->cookie;
    if (a->lock.bad_range) {
        // This box never asked for such a range.
        r->status = nlm_status(NLM_LCK_DENIED);
        return RPC_SUCCESS_W;
    }
    // The grant is matched by the sender's address and the lock, not through retrieve_args, so no
    // host or file reference is taken and there is none to release.
    r->status = narrow(nlmclnt_grant(svc_addr_of(rqstp), &a->lock), V4);
    return RPC_SUCCESS_W;
}

void nlmsvc_callback_exit(rpc_task*, void*) {}
void nlmsvc_callback_release(void* data) { nlmsvc_release_call(static_cast<nlm_rqst*>(data)); }
// The release op gives the call back once the RPC layer has finished with it; async_call does so
// itself only when it decides to send nothing.
constinit const rpc_call_ops nlmsvc_callback_ops = {nullptr, nlmsvc_callback_exit, nullptr, nlmsvc_callback_release};

// An asynchronous request: the same work, the answer as a _RES call.
u32 async_call(svc_rqst* rqstp, u32 proc, nlm_call_args* argp, u32 (*func)(svc_rqst*, void*, void*)) {
    nlm_host* host = nlmsvc_lookup_host(rqstp, argp->lock.caller, argp->lock.len);
    if (!host) return RPC_SYSTEM_ERR_W;
    nlm_rqst* call = nlm_alloc_call(host);
    // The lookup's reference is dropped before the allocation is checked, so both outcomes are
    // covered. The handler run below looks up the host again for itself.
    nlmsvc_release_host(host);
    if (!call) return RPC_SYSTEM_ERR_W;
    u32 stat = func(rqstp, argp, &call->res);
    // A dropped request arrives here with stat still RPC_SUCCESS_W, so the bit has to be tested as
    // well. No callback will be sent, and the call is released by hand.
    if (stat != RPC_SUCCESS_W || test_bit(REQ_DROP, &rqstp->req_flags)) {
        nlmsvc_release_call(call);
        return stat;
    }
    if (call->res.lock.caller) {
        // The holder's owner handle points into the request, which is gone
        // when the answer is sent.
        call->res.lock.oh_len = 0;
    }
    if (nlm_async_reply(call, proc, &nlmsvc_callback_ops) < 0) return RPC_SYSTEM_ERR_W;
    return RPC_SUCCESS_W;
}

template <bool V4>
u32 proc_test_msg(svc_rqst* rqstp, void* argp, void*) {
    // The number names the _RES procedure to call on the client, which is the request's own slot
    // plus 5: TEST_MSG sits in slot 6 and answers with 11, GRANTED_MSG in slot 10 answers with 15.
    return async_call(rqstp, 11, static_cast<nlm_call_args*>(argp), proc_test<V4>);
}
template <bool V4>
u32 proc_lock_msg(svc_rqst* rqstp, void* argp, void*) {
    return async_call(rqstp, 12, static_cast<nlm_call_args*>(argp), proc_lock<V4>);
}
template <bool V4>
u32 proc_cancel_msg(svc_rqst* rqstp, void* argp, void*) {
    return async_call(rqstp, 13, static_cast<nlm_call_args*>(argp), proc_cancel<V4>);
}
template <bool V4>
u32 proc_unlock_msg(svc_rqst* rqstp, void* argp, void*) {
    return async_call(rqstp, 14, static_cast<nlm_call_args*>(argp), proc_unlock<V4>);
}
template <bool V4>
u32 proc_granted_msg(svc_rqst* rqstp, void* argp, void*) {
    return async_call(rqstp, 15, static_cast<nlm_call_args*>(argp), proc_granted<V4>);
}

template <bool V4>
u32 proc_share(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    auto* r = static_cast<nlm_call_res*>(resp);
    r->cookie = a->cookie;
    // A client reclaiming a share it held before is let through during the grace period; new
    // shares are refused until it ends.
    if (locks_in_grace(nullptr) && !a->reclaim) {
        r->status = nlm_status(NLM_LCK_DENIED_GRACE_PERIOD);
        return RPC_SUCCESS_W;
    }
    nlm_host* host;
    nlm_file* file;
    if ((r->status = retrieve_args<V4>(rqstp, a, &host, &file)))
        return answer(rqstp, r->status);
    mutex_lock(&file->f_mutex);
    u32 st = nlmsvc_share_file(host, file, a);
    // The mutex lives inside the file record, so it must be unlocked before finish, which may free
    // that record.
    mutex_unlock(&file->f_mutex);
    return finish(rqstp, narrow(st, V4), r, host, file);
}

template <bool V4>
u32 proc_unshare(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    auto* r = static_cast<nlm_call_res*>(resp);
    r->cookie = a->cookie;
    if (locks_in_grace(nullptr)) {
        r->status = nlm_status(NLM_LCK_DENIED_GRACE_PERIOD);
        return RPC_SUCCESS_W;
    }
    nlm_host* host;
    nlm_file* file;
    if ((r->status = retrieve_args<V4>(rqstp, a, &host, &file)))
        return answer(rqstp, r->status);
    mutex_lock(&file->f_mutex);
    u32 st = nlmsvc_unshare_file(host, file, a);
    mutex_unlock(&file->f_mutex);
    return finish(rqstp, narrow(st, V4), r, host, file);
}

template <bool V4>
u32 proc_nm_lock(svc_rqst* rqstp, void* argp, void* resp) {
    // With monitor cleared, retrieve_args skips nsm_monitor; everything else is an ordinary lock
    // request.
    static_cast<nlm_call_args*>(argp)->monitor = 0;
    return proc_lock<V4>(rqstp, argp, resp);
}

u32 proc_free_all(svc_rqst* rqstp, void* argp, void*) {
    auto* a = static_cast<nlm_call_args*>(argp);
    if (!nlmsvc_ops) return RPC_SUCCESS_W;
    nlm_host* host;
    a->monitor = 0;
    // No file is wanted, hence the null filp. The reply is void, so a failed lookup cannot be
    // reported and simply ends the call.
    if (retrieve_args<true>(rqstp, a, &host, nullptr)) return RPC_SUCCESS_W;
    // Walks every file and drops the locks, blocks and shares whose owner is this very host
    // pointer. The reference must be held until the walk ends, since the pointer is compared
    // throughout and the host's name may be printed afterwards.
    nlmsvc_free_host_resources(host);
    nlmsvc_release_host(host);
    return RPC_SUCCESS_W;
}

// Takes a result structure as its argument, because the incoming call is itself the answer to a
// grant sent earlier. The cookie says which grant is meant, and the status is passed on in wire
// order.
u32 proc_granted_res(svc_rqst*, void* argp, void*) {
    auto* a = static_cast<nlm_call_res*>(argp);
    if (nlmsvc_ops) nlmsvc_grant_reply(&a->cookie, a->status);
    return RPC_SUCCESS_W;
}

// Only the local status daemon, from a privileged port, reports reboots.
u32 nlmsvc_proc_sm_notify(svc_rqst* rqstp, void* argp, void*) {
    const sockaddr* sa = svc_addr_of(rqstp);
    // Stays false for any address family other than the two handled below, so such senders are
    // refused.
    bool ok = false;
    if (sa->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        ok = be16_to_cpu(sin->sin_port) <= 1023 && (be32_to_cpu(sin->sin_addr.s_addr) >> 24) == 127;
    } else if (sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        auto* b = reinterpret_cast<const u8*>(&sin6->sin6_addr);
        static constexpr u8 loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        ok = be16_to_cpu(sin6->sin6_port) <= 1023 &&
             (!memcmp(b, loop6, 16) || (!memcmp(b, mapped, 12) && b[12] == 127));
    }
    if (!ok) {
        char buf[64];
        pr_warn("lockd: rejected NSM callback from %s\n", svc_print_addr(rqstp, buf, sizeof buf));
        return RPC_SYSTEM_ERR_W;
    }
    nlm_host_rebooted(static_cast<nlm_reboot*>(argp));
    return RPC_SUCCESS_W;
}

constexpr u32 ARGS = sizeof(nlm_call_args) > sizeof(nlm_reboot) ? sizeof(nlm_call_args) : sizeof(nlm_reboot);
constexpr u32 RES = sizeof(nlm_call_res);

// The last argument ends up in max_reply_words, the reply room the slot reserves.
#define P(h, d, e, w) {h, d, e, nullptr, ARGS, RES, 0, 0, w}

template <bool V4>
struct tables {
    // The nlmsvc_reply_budgets test spells out these reply sizes for every slot, so a change here
    // must be made there too.
    static constexpr u32 TR = V4 ? 273 : 271;
    // The unnumbered slots reserve no reply room in version 4, FREE_ALL
    // none in versions 1 and 3.
    static constexpr u32 NONE = V4 ? 0 : 1, FREE_ALL = V4 ? 1 : 0;
    // The position in the array is the procedure number, so entries cannot be moved or left out;
    // unused numbers are filled with proc_null. Slots 11 to 14, the results of test, lock, cancel
    // and unlock, are accepted and ignored, while 15 goes to proc_granted_res.
    static inline constinit svc_proc_entry procs[24] = {
        P(proc_null, decode_void, encode_void, 1),
        P(proc_test<V4>, decode_testargs<V4>, encode_testres<V4>, TR),
        P(proc_lock<V4>, decode_lockargs<V4>, encode_res, 10),
        P(proc_cancel<V4>, decode_cancargs<V4>, encode_res, 10),
        P(proc_unlock<V4>, decode_unlockargs<V4>, encode_res, 10),
        P(proc_granted<V4>, decode_testargs<V4>, encode_res, 10),
        P(proc_test_msg<V4>, decode_testargs<V4>, encode_void, 1),
        P(proc_lock_msg<V4>, decode_lockargs<V4>, encode_void, 1),
        P(proc_cancel_msg<V4>, decode_cancargs<V4>, encode_void, 1),
        P(proc_unlock_msg<V4>, decode_unlockargs<V4>, encode_void, 1),
        P(proc_granted_msg<V4>, decode_testargs<V4>, encode_void, 1),
        P(proc_null, decode_void, encode_void, 1),
        P(proc_null, decode_void, encode_void, 1),
        P(proc_null, decode_void, encode_void, 1),
        P(proc_null, decode_void, encode_void, 1),
        P(proc_granted_res, decode_res, encode_void, 1),
        P(nlmsvc_proc_sm_notify, decode_reboot, encode_void, 1),
        P(proc_null, decode_void, encode_void, NONE),
        P(proc_null, decode_void, encode_void, NONE),
        P(proc_null, decode_void, encode_void, NONE),
        P(proc_share<V4>, decode_shareargs<V4>, encode_shareres, 11),
        P(proc_unshare<V4>, decode_shareargs<V4>, encode_shareres, 11),
        P(proc_nm_lock<V4>, decode_lockargs<V4>, encode_res, 10),
        P(proc_free_all, decode_notify, encode_void, FREE_ALL),
    };
};
#undef P

}  // namespace

// Shares its array with version 3 but exposes only slots 0 to 16, ending at the reboot notice;
// share, unshare, the unmonitored lock and FREE_ALL lie beyond its count.
constinit const svc_version nlmsvc_version1 = {1, 17, tables<false>::procs, ARGS > RES ? ARGS : RES, 0, nullptr};
constinit const svc_version nlmsvc_version3 = {3, 24, tables<false>::procs, ARGS > RES ? ARGS : RES, 0, nullptr};
constinit const svc_version nlmsvc_version4 = {4, 24, tables<true>::procs, ARGS > RES ? ARGS : RES, 0, nullptr};

}  // namespace lockd
