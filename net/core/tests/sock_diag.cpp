// Socket-diagnostics cookies: unique per socket, stable, unrelated to the
// socket's address, and the any-socket pair.
#include <net/sock.h>
#include <net/sock_diag.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>

KTEST_SUITE(sock_diag_cookies) {
    socket *a, *b;
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &a) == 0);
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &b) == 0);
    u32 ca[2], ca2[2], cb[2];
    sock_diag_save_cookie(a->sk, ca);
    sock_diag_save_cookie(a->sk, ca2);
    sock_diag_save_cookie(b->sk, cb);
    KT_EXPECT(t, ca[0] == ca2[0] && ca[1] == ca2[1]);
    KT_EXPECT(t, ca[0] != cb[0] || ca[1] != cb[1]);
    // Nothing of the socket's address shows.
    KT_EXPECT(t, ca[0] != reinterpret_cast<uintptr_t>(a->sk));
    KT_EXPECT_EQ(t, sock_diag_check_cookie(a->sk, ca), 0);
    KT_EXPECT_EQ(t, sock_diag_check_cookie(a->sk, cb), -ESTALE);
    const u32 any[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    KT_EXPECT_EQ(t, sock_diag_check_cookie(b->sk, any), 0);
    const u32 wrong_high[2] = {ca[0], ca[1] + 1};
    KT_EXPECT_EQ(t, sock_diag_check_cookie(a->sk, wrong_high), -ESTALE);
    sock_release(a);
    sock_release(b);
}
