// Socket memory: receive and send charges of buffers, the page-quantum pool
// of protocols that keep one, send-buffer allocation with waiting for
// space, per-socket option memory and the page fragment send data are
// copied into.
#include <net/inet_timewait_sock.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "sock_internal.h"

namespace {

// Accounts for the memory that sockets hold and decides when one may take more. Setting a buffer's
// owner adds its mem_charge to the socket's receive or send counter, and the matching release
// function takes it off again. For protocols with accounting, receive charges also draw on
// sk_forward_alloc, which __sk_mem_schedule fills in whole quanta from a protocol-wide count and
// __sk_mem_reclaim hands back. Senders sleep until their charge falls below sk_sndbuf, while
// option memory has its own counter and limit.
int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM; }

void sk_leave_memory_pressure(struct sock* sk) {
    int* pressure = sk->sk_prot->memory_pressure;
    if (pressure && *pressure) *pressure = 0;
}

void sk_enter_memory_pressure(struct sock* sk) {
    if (sk->sk_prot->enter_memory_pressure) sk->sk_prot->enter_memory_pressure(sk);
}

// Cuts the send limit to half of what is queued, unless the user fixed it: a limit of 80000 with
// 100000 bytes queued becomes 50000, or SOCK_MIN_SNDBUF if that is larger.
void sk_stream_moderate_sndbuf(struct sock* sk) {
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        sk->sk_sndbuf = min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
        sk->sk_sndbuf = max(sk->sk_sndbuf, SOCK_MIN_SNDBUF);
    }
}

}  // namespace

atomic_t sk_forward_alloc_leaks;

int __sk_mem_schedule(struct sock* sk, int size, int kind) {
    proto* prot = sk->sk_prot;
    // Rounded up to whole quanta: with a quantum of 4096, a size of 5000 takes 2 and adds 8192
    // bytes.
    int amt = sk_mem_pages(size);
    sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
    // Charged first and judged afterwards, so racing callers see each other's pages; a refusal
    // undoes both counters at the end.
    long allocated = atomic_add_return(amt, prot->memory_allocated);
    if (allocated <= prot->sysctl_mem[0]) {
        sk_leave_memory_pressure(sk);
        return 1;
    }
    // Between the first two limits the pressure flag is left as it is, so it does not flip back
    // and forth around a single threshold.
    if (allocated > prot->sysctl_mem[1]) sk_enter_memory_pressure(sk);
    if (allocated <= prot->sysctl_mem[2]) {
        // Up to the hard limit, a socket holding less than its protocol's minimum is served even
        // under pressure.
        if (kind == SK_MEM_RECV) {
            if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0]) return 1;
        } else if (sk->sk_type == SOCK_STREAM) {
            if (sk->sk_wmem_queued < prot->sysctl_wmem[0]) return 1;
        } else if (atomic_read(&sk->sk_wmem_alloc) < prot->sysctl_wmem[0]) {
            return 1;
        }
        if (prot->memory_pressure) {
            if (!*prot->memory_pressure) return 1;
            const int counted =
                prot->sockets_allocated ? atomic_read(prot->sockets_allocated) : sock_prot_inuse_get(prot);
            int sockets = max(0, counted);
            int share = sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc);
            // Under pressure a request passes if every socket could hold as much as this one: 1000
            // sockets at a share of 10 pages need a limit above 10000. The cast keeps the product
            // from overflowing an int.
            if (prot->sysctl_mem[2] > static_cast<long>(sockets) * share) return 1;
        }
    }
    // A grant from this branch keeps its pages charged, even beyond the hard limit.
    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        sk_stream_moderate_sndbuf(sk);
        // The caller cannot wait for memory here and must go on.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf) return 1;
    }
    sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
    atomic_sub(amt, prot->memory_allocated);
    return 0;
}

void __sk_mem_reclaim(struct sock* sk) {
    proto* prot = sk->sk_prot;
    // Bytes charged ahead of their pages (a negative forward allocation)
    // stay owed until those buffers go.
    if (sk->sk_forward_alloc >= SK_MEM_QUANTUM) {
        atomic_sub(sk->sk_forward_alloc / SK_MEM_QUANTUM, prot->memory_allocated);
        // Keeps the remainder, which relies on the quantum being a power of two: with 4096, 10000
        // bytes give back 2 pages and leave 1808.
        sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
    }
    if (prot->memory_pressure && *prot->memory_pressure && atomic_read(prot->memory_allocated) < prot->sysctl_mem[0])
        *prot->memory_pressure = 0;
}

void skb_set_owner_r(skbuff* skb, struct sock* sk) {
    // Runs the previous owner's release while the old fields are still in place; overwriting them
    // first would strand that charge.
    skb_orphan(skb);
    skb->owner = sk;
    skb->release_fn = sock_rfree;
    atomic_add(static_cast<int>(skb->mem_charge), &sk->sk_rmem_alloc);
    // May go below zero when a buffer is accepted without pages scheduled for it; sock_rfree adds
    // the same amount back.
    if (sk_has_account(sk)) sk->sk_forward_alloc -= static_cast<int>(skb->mem_charge);
}

void skb_set_owner_w(skbuff* skb, struct sock* sk) {
    skb_orphan(skb);
    skb->owner = sk;
    skb->release_fn = sock_wfree;
    if (sk->sk_txhash) {
        skb->flow_hash = sk->sk_txhash;
        skb->hash_l4 = 1;
    }
    atomic_add(static_cast<int>(skb->mem_charge), &sk->sk_wmem_alloc);
}

void sock_rfree(skbuff* skb) {
    struct sock* sk = skb->owner;
    atomic_sub(static_cast<int>(skb->mem_charge), &sk->sk_rmem_alloc);
    if (sk_has_account(sk)) sk->sk_forward_alloc += static_cast<int>(skb->mem_charge);
}

void sock_wfree(skbuff* skb) {
    struct sock* sk = skb->owner;
    int len = static_cast<int>(skb->mem_charge);
    // For a charge of 768, 767 go before the callback, so it sees the freed room, and the last 1
    // goes after it. Sockets with SOCK_USE_WRITE_QUEUE skip the callback and drop the charge at
    // once.
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        // Keeping one back holds the sock alive while the callback runs.
        atomic_sub(len - 1, &sk->sk_wmem_alloc);
        sk->sk_write_space(sk);
        len = 1;
    }
    if (atomic_sub_and_test(len, &sk->sk_wmem_alloc)) sk_free(sk);
}

void sock_efree(skbuff* skb) { sock_put(skb->owner); }
// A time-wait connection keeps its full socket here: one release for both.
void sock_edemux(skbuff* skb) { sock_gen_put(skb->owner); }

skbuff* sock_wmalloc(struct sock* sk, u32 size, int force, gfp_t priority) {
    // The size is not part of the test, so one buffer may carry the charge past sk_sndbuf; force
    // skips the limit altogether.
    if (!force && atomic_read(&sk->sk_wmem_alloc) >= sk->sk_sndbuf) return nullptr;
    skbuff* skb = alloc_skb(size, priority);
    if (skb) skb_set_owner_w(skb, sk);
    return skb;
}

namespace {

long sock_wait_for_wmem(struct sock* sk, long timeo) {
    DEFINE_WAIT(wait);
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    for (;;) {
        if (!timeo) break;
        if (signal_pending(current)) break;
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        // Queued before the conditions are tested: a wake-up arriving between the test and the
        // sleep then cuts the sleep short instead of being lost.
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) break;
        if (sk->sk_shutdown & SEND_SHUTDOWN) break;
        if (sk->sk_err) break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(sk_sleep(sk), &wait);
    return timeo;
}

}  // namespace

skbuff* sock_alloc_send_pskb(struct sock* sk, u32 header_len, u32 data_len, int noblock, int* errcode, int max_page_order) {
    long timeo = sock_sndtimeo(sk, noblock);
    int err;
    for (;;) {
        // Checked again on each pass, since the wait returns only the time left and not why it
        // ended. A pending error takes precedence over shutdown, and both over lack of space.
        err = sock_error(sk);
        if (err != 0) goto failure;
        err = -EPIPE;
        if (sk->sk_shutdown & SEND_SHUTDOWN) goto failure;
        if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf) break;
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        err = -EAGAIN;
        // Zero means either a non-blocking call or a wait that has used up its time.
        if (!timeo) goto failure;
        if (signal_pending(current)) {
            err = sock_intr_errno(timeo);
            goto failure;
        }
        timeo = sock_wait_for_wmem(sk, timeo);
    }
    {
        // On failure the allocator reports through errcode itself, so the failure path below is
        // not used.
        skbuff* skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
        if (skb) skb_set_owner_w(skb, sk);
        return skb;
    }
failure:
    *errcode = err;
    return nullptr;
}

skbuff* sock_alloc_send_skb(struct sock* sk, u32 size, int noblock, int* errcode) {
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}

void* sock_kmalloc(struct sock* sk, int size, gfp_t priority) {
    // The unsigned comparison refuses a negative size, which the signed sum alone would let
    // through, and bounds size before it is added.
    if (static_cast<unsigned>(size) <= static_cast<unsigned>(sysctl_optmem_max) &&
        atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
        // Charged first: a racing caller sees the charge and is refused.
        atomic_add(size, &sk->sk_omem_alloc);
        void* mem = kmalloc(static_cast<size_t>(size), priority);
        if (mem) return mem;
        atomic_sub(size, &sk->sk_omem_alloc);
    }
    return nullptr;
}

namespace {

// The size must be the one given to sock_kmalloc, or sk_omem_alloc drifts. A null block only warns
// and leaves the charge untouched.
void sock_free_option(struct sock* sk, void* mem, int size, bool clear) {
    if (WARN_ON_ONCE(!mem)) return;
    if (clear)
        kzfree(mem);
    else
        kfree(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

}  // namespace

void sock_kfree_s(struct sock* sk, void* mem, int size) { sock_free_option(sk, mem, size, false); }

// For keys and other secrets: the memory is cleared before it is freed.
void sock_kzfree_s(struct sock* sk, void* mem, int size) { sock_free_option(sk, mem, size, true); }

// On success the page has room at offset, which the caller must advance itself. Keep size within
// PAGE_SIZE: neither a reused page nor a single fresh one is checked against it.
bool skb_page_frag_refill(unsigned size, page_frag* pfrag, gfp_t gfp) {
    constexpr unsigned frag_order = 3;
    if (pfrag->frag_page) {
        // No one else holds it: the whole page is ours again.
        if (page_count(pfrag->frag_page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + size <= pfrag->size) return true;
        // Drops only this fragment's reference; buffers still using the page keep it alive.
        put_page(pfrag->frag_page);
        pfrag->frag_page = nullptr;
    }
    pfrag->offset = 0;
    // Fewer, larger fragments are cheaper to send, but not worth waiting
    // for: a failed try costs no reclaim and no report.
    page* p = alloc_pages(gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, frag_order);
    if (p) {
        // The size has to fit 16 bits: 4096-byte pages give 32768.
        pfrag->size = static_cast<u16>(PAGE_SIZE << frag_order);
    } else {
        p = alloc_page(gfp);
        if (!p) return false;
        pfrag->size = static_cast<u16>(PAGE_SIZE);
    }
    pfrag->frag_page = p;
    return true;
}

bool sk_page_frag_refill(struct sock* sk, page_frag* pfrag) {
    // Success promises only 32 bytes, so callers must limit each copy to what is left after
    // offset.
    constexpr unsigned min_room = 32;
    if (likely(skb_page_frag_refill(min_room, pfrag, sk->sk_allocation))) return true;
    // Failure raises protocol pressure and shrinks the send limit, so this socket queues less
    // until memory returns.
    sk_enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}
