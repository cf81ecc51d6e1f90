// A socket's capability checks: the task that opened the socket must have
// had the capability, and the task asking must have it now; a socket with
// no file (a kernel socket) has no opener that had it.
#include <net/sock.h>
#include <net/inet_common.h>
#include <uapi/ulvek/in.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>

extern "C" {
long sys_socket(int family, int type, int protocol);
long sys_close(unsigned int fd);
}

namespace {

// Runs fn with the current task's effective capabilities emptied.
template <typename Fn>
auto without_caps(Fn fn) {
    cred* c = prepare_creds();
    c->cap_effective = {};
    const cred* saved = override_creds(c);
    put_cred(c);
    auto r = fn();
    revert_creds(saved);
    return r;
}

}  // namespace

KTEST_SUITE(sock_capability_checks) {
    long fd = sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    KT_ASSERT(t, fd >= 0);
    long weak_fd = without_caps([] { return sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); });
    KT_ASSERT(t, weak_fd >= 0);
    socket* kern = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &kern) == 0);
    int err;
    socket* strong = sockfd_lookup(static_cast<int>(fd), &err);
    socket* weak = sockfd_lookup(static_cast<int>(weak_fd), &err);
    KT_ASSERT(t, strong && weak);

    struct sock_case {
        socket* s;
        bool asker_capable;
        bool expected;
    };
    const sock_case cases[] = {
        {strong, true, true},
        {strong, false, false},  // the opener had it; the asker has not
        {weak, true, false},     // opened without it
        {kern, true, false},     // no file, no opener
    };
    for (const sock_case& c : cases) {
        struct sock* sk = c.s->sk;
        bool got = c.asker_capable ? sk_capable(sk, CAP_NET_ADMIN)
                                   : without_caps([sk] { return sk_capable(sk, CAP_NET_ADMIN); });
        KT_EXPECT_EQ(t, got, c.expected);
    }
    KT_EXPECT(t, sk_net_capable(strong->sk, CAP_NET_ADMIN) && !sk_net_capable(weak->sk, CAP_NET_ADMIN));
    fput(strong->file);
    fput(weak->file);
    sock_release(kern);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(sys_close(static_cast<unsigned>(weak_fd)));
}
