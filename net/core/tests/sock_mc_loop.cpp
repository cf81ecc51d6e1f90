// Whether a socket's multicast comes back to this host: the IPv4 option
// decides, except inside a nested transmit, where nothing is looped.
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/preempt.h>

#include "net/core/dev_internal.h"

KTEST_SUITE(sock_multicast_loop) {
    socket* s4 = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s4) == 0);
    struct {
        struct sock* sk;
        int loop;   // the IPv4 option, -1 to leave it
        int depth;  // nested transmits under way on this CPU
        bool looped;
    } const cases[] = {
        {nullptr, -1, 0, true}, {s4->sk, 1, 0, true}, {s4->sk, 0, 0, false},
        {nullptr, -1, 1, false}, {s4->sk, 1, 1, false}, {s4->sk, 1, 2, false},
    };
    for (const auto& c : cases) {
        if (c.loop >= 0) inet_sk(c.sk)->mc_loop = c.loop;
        preempt_disable();
        this_cpu(xmit_recursion) += c.depth;
        const bool looped = sk_mc_loop(c.sk);
        this_cpu(xmit_recursion) -= c.depth;
        preempt_enable();
        KT_EXPECT_EQ(t, looped, c.looped);
    }
    sock_release(s4);
}
