// Option memory of a socket: an allocation must leave the charge below the
// limit, and both ways of freeing give the charge back.
#include <net/inet_common.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>

KTEST_SUITE(sock_option_memory) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    struct sock* sk = s->sk;
    KT_EXPECT(t, sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL) == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
    void* a = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL);
    KT_ASSERT(t, a != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), sysctl_optmem_max - 1);
    KT_EXPECT(t, sock_kmalloc(sk, 1, GFP_KERNEL) == nullptr);
    sock_kzfree_s(sk, a, sysctl_optmem_max - 1);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
    void* b = sock_kmalloc(sk, 16, GFP_KERNEL);
    KT_ASSERT(t, b != nullptr);
    sock_kfree_s(sk, b, 16);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
    sock_release(s);
}
