// Packet-buffer and Unix-socket costs in simulator instructions: a buffer's
// allocation and release, a stream message through a socket pair (send and
// receive in one task), and the round trip through an echoing thread on the
// other CPU. Prints figures; never fails on speed.
#include <asm/timex.h>
#include <net/sock.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "tests/kernel/instruction-count.h"

namespace {

// Runs small lambdas under an instruction counter and prints the figures. One connected pair, a
// and b, serves both socket parts: first a single task writes to a and reads from b, then a kernel
// thread reads from b and sends the same bytes back for a to collect. send_all and recv_all hide
// partial transfers, so a figure covers a complete message. The three large buffers are allocated
// once and reused for both sizes.
constexpr u32 kBig = 65536;
constexpr u32 kSizes[] = {64, kBig};

// A stream send may take fewer bytes than offered, so the rest is offered again from buf + done.
// An error or 0 ends the loop and is returned in place of the count.
int send_all(socket* s, char* buf, u32 len) {
    u32 done = 0;
    while (done < len) {
        msghdr m = {};
        kvec v = {buf + done, len - done};
        int n = kernel_sendmsg(s, &m, &v, 1, len - done);
        if (n <= 0) return n;
        done += static_cast<u32>(n);
    }
    return static_cast<int>(done);
}

int recv_all(socket* s, char* buf, u32 len) {
    u32 done = 0;
    while (done < len) {
        msghdr m = {};
        kvec v = {buf + done, len - done};
        int n = kernel_recvmsg(s, &m, &v, 1, len - done, 0);
        if (n <= 0) return n;
        done += static_cast<u32>(n);
    }
    return static_cast<int>(done);
}

// Reaches the thread by pointer, so it must outlive the thread; buf needs room for len bytes.
struct echo_job {
    socket* s;
    char* buf;
    u32 len;
    int rounds;
};

int echo_thread(void* arg) {
    auto* j = static_cast<echo_job*>(arg);
    for (int r = 0; r < j->rounds; r++) {
        if (recv_all(j->s, j->buf, j->len) != static_cast<int>(j->len)) break;
        if (send_all(j->s, j->buf, j->len) != static_cast<int>(j->len)) break;
    }
    return 0;
}

}  // namespace

KTEST_LONG_SUITE(bench_sockets) {
    // Cost of an empty body, subtracted below so the buffer figures leave out the measuring
    // itself.
    unsigned empty = instructions([] {}, 8);
    unsigned alloc_free = instructions([] { kfree_skb(alloc_skb(64, GFP_ATOMIC)); });
    unsigned alloc_free_big = instructions([] { kfree_skb(alloc_skb(1500, GFP_ATOMIC)); });
    pr_info("bench: packet buffer alloc+free: %u instructions (64 bytes), %u (1500 bytes)\n", alloc_free - empty,
            alloc_free_big - empty);

    socket *a, *b;
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &a) == 0);
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &b) == 0);
    KT_ASSERT(t, a->ops->socketpair(a, b) == 0);
    auto* out = static_cast<char*>(kmalloc(kBig, GFP_KERNEL));
    auto* in = static_cast<char*>(kmalloc(kBig, GFP_KERNEL));
    auto* echo_buf = static_cast<char*>(kmalloc(kBig, GFP_KERNEL));
    KT_ASSERT(t, out && in && echo_buf);
    memset(out, 'u', kBig);

    for (u32 len : kSizes) {
        // The task sends before it reads, so the socket has to take 65536 unread bytes without
        // blocking: nobody else would drain it.
        unsigned n = instructions_sleeping([&] {
            KT_EXPECT_EQ(t, send_all(a, out, len), static_cast<int>(len));
            KT_EXPECT_EQ(t, recv_all(b, in, len), static_cast<int>(len));
        }, 32);
        pr_info("bench: unix stream, %u bytes sent and received in one task: %u instructions per message\n", len, n);
    }

    // Each echo thread reads its record until it ends.
    static echo_job jobs[2];
    int which = 0;
    for (u32 len : kSizes) {
        constexpr int kRounds = 32;
        // One slot per size, so setting up the second job does not overwrite the first.
        echo_job& job = jobs[which++];
        job = {b, echo_buf, len, kRounds};
        task_struct* echo = kthread_run(echo_thread, &job, "sock-echo");
        KT_ASSERT(t, !IS_ERR(echo));
        unsigned n = instructions_sleeping([&] {
            KT_EXPECT_EQ(t, send_all(a, out, len), static_cast<int>(len));
            KT_EXPECT_EQ(t, recv_all(a, in, len), static_cast<int>(len));
        }, kRounds);
        pr_info("bench: unix stream round trip through an echo thread, %u bytes: %u instructions\n", len, n);
        // The echo thread has served all its rounds and ended.
    }
    sock_release(a);
    sock_release(b);
    kfree(out);
    kfree(in);
    kfree(echo_buf);
}
