// The addresses a file-layout device gives its data servers: which
// network ids and universal addresses are usable, the port's two bytes,
// and when two address lists name one data server; and when two socket
// addresses name one host.
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>

#include "fs/nfs/nfs4_fs.h"

using namespace nfs;

namespace {

bool decode(const char* netid, const char* uaddr, pnfs_ds_addr* out) {
    return pnfs_decode_ds_addr(netid, static_cast<u32>(strlen(netid)), uaddr, static_cast<u32>(strlen(uaddr)), out);
}

KTEST_SUITE(pnfs_ds_addr_decode) {
    struct {
        const char* netid;
        const char* uaddr;
        int family;  // 0: not usable
        u16 port;
    } cases[] = {
        {"tcp", "192.0.2.1.8.2", AF_INET, 2050},
        {"tcp6", "2001:db8::5.8.3", AF_INET6, 2051},
        {"tcp6", "fe80::1%2.0.111", AF_INET6, 111},
        {"tcp", "192.0.2.1.300.2", AF_INET, static_cast<u16>(300 * 256 + 2)},  // kept to 16 bits
        {"tcp", "2001:db8::5.8.3", 0, 0},    // an IPv6 address wants tcp6
        {"tcp6", "192.0.2.1.8.2", 0, 0},     // and IPv4 tcp
        {"udp", "192.0.2.1.8.2", 0, 0},
        {"tcpx", "192.0.2.1.8.2", 0, 0},
        {"tc", "192.0.2.1.8.2", 0, 0},
        {"tcp", "192.0.2.1.8.", 0, 0},       // no low byte
        {"tcp", "192.0.2.1", 0, 0},          // no port at all: "192.0" is no host
        {"tcp", "192.0.2.1.8-2.1", 0, 0},
        {"tcp", "192.0.2.x.8.2", 0, 0},
        {"tcp", "8.2", 0, 0},
        {"tcp", "", 0, 0},
    };
    for (const auto& c : cases) {
        pnfs_ds_addr a;
        const bool ok = decode(c.netid, c.uaddr, &a);
        KT_EXPECT_EQ(t, ok, c.family != 0);
        if (!ok || !c.family) continue;
        KT_EXPECT_EQ(t, a.sa.sa_family, c.family);
        if (c.family == AF_INET) {
            KT_EXPECT_EQ(t, ntohs(a.sin.sin_port), c.port);
            KT_EXPECT_EQ(t, a.len, sizeof(sockaddr_in));
        } else {
            KT_EXPECT_EQ(t, ntohs(a.sin6.sin6_port), c.port);
            KT_EXPECT_EQ(t, a.len, sizeof(sockaddr_in6));
        }
    }
    pnfs_ds_addr a;
    KT_EXPECT(t, decode("tcp", "192.0.2.1.8.2", &a) && ntohl(a.sin.sin_addr.s_addr) == 0xc0000201);
    // The longest universal address taken is 68 bytes.
    char longest[] = "fe80:2222:3333:4444:5555:6666:7777:8888%00000000000000000002.255.2551";
    KT_EXPECT_EQ(t, strlen(longest), 69u);
    KT_EXPECT(t, !pnfs_decode_ds_addr("tcp6", 4, longest, 69, &a));
    longest[68] = '\0';
    KT_EXPECT(t, pnfs_decode_ds_addr("tcp6", 4, longest, 68, &a) && a.sin6.sin6_scope_id == 2 &&
                     ntohs(a.sin6.sin6_port) == 65535);
}

KTEST_SUITE(pnfs_ds_addr_lists) {
    auto list = [](const char* u0, const char* u1 = nullptr) {
        pnfs_ds_addrs l = {};
        const char* given[] = {u0, u1};
        for (const char* u : given)
            if (u) ignore_result(decode(strchr(u, ':') ? "tcp6" : "tcp", u, &l.a[l.n++]));
        return l;
    };
    const pnfs_ds_addrs one = list("192.0.2.1.8.2", "2001:db8::5.8.2");
    pnfs_ds_addrs same = list("192.0.2.1.8.2", "2001:db8::5.8.2");
    KT_EXPECT(t, pnfs_ds_addrs_equal(&one, &same));
    same.a[1].sin6.sin6_scope_id = 3;  // the scope of a global address does not tell servers apart
    KT_EXPECT(t, pnfs_ds_addrs_equal(&one, &same));
    const pnfs_ds_addrs swapped = list("2001:db8::5.8.2", "192.0.2.1.8.2");
    const pnfs_ds_addrs shorter = list("192.0.2.1.8.2");
    const pnfs_ds_addrs port = list("192.0.2.1.8.3", "2001:db8::5.8.2");
    const pnfs_ds_addrs host = list("192.0.2.1.8.2", "2001:db8::6.8.2");
    KT_EXPECT(t, !pnfs_ds_addrs_equal(&one, &swapped));
    KT_EXPECT(t, !pnfs_ds_addrs_equal(&one, &shorter));
    KT_EXPECT(t, !pnfs_ds_addrs_equal(&one, &port));
    KT_EXPECT(t, !pnfs_ds_addrs_equal(&one, &host));
    const pnfs_ds_addrs link2 = list("fe80::1%2.8.2");
    const pnfs_ds_addrs link3 = list("fe80::1%3.8.2");
    KT_EXPECT(t, pnfs_ds_addrs_equal(&link2, &link2));
    KT_EXPECT(t, !pnfs_ds_addrs_equal(&link2, &link3));
}

KTEST_SUITE(nfs_sockaddr_match) {
    struct {
        const char* x;
        const char* y;
        u32 scope_x, scope_y;
        bool same;
    } cases[] = {
        {"192.0.2.1.8.2", "192.0.2.1.0.111", 0, 0, true},  // the port is not compared
        {"192.0.2.1.8.2", "192.0.2.4.8.2", 0, 0, false},
        {"2001:db8::5.8.2", "2001:db8::5.0.111", 0, 0, true},
        {"2001:db8::5.8.2", "2001:db8::5.8.2", 2, 3, true},  // a global address's scope tells nothing
        {"2001:db8::5.8.2", "2001:db8::6.8.2", 0, 0, false},
        {"fe80::1.8.2", "fe80::1.0.111", 2, 2, true},
        {"fe80::1.8.2", "fe80::1.8.2", 2, 3, false},
        {"2001:db8::5.8.2", "192.0.2.1.8.2", 0, 0, false},  // families differ
    };
    auto netid = [](const char* u) { return strchr(u, ':') ? "tcp6" : "tcp"; };
    for (const auto& c : cases) {
        pnfs_ds_addr a, b;
        KT_ASSERT(t, decode(netid(c.x), c.x, &a) && decode(netid(c.y), c.y, &b));
        if (c.scope_x) a.sin6.sin6_scope_id = c.scope_x, b.sin6.sin6_scope_id = c.scope_y;
        KT_EXPECT_EQ(t, nfs_sockaddr_match_ipaddr(&a.sa, &b.sa), c.same);
        KT_EXPECT_EQ(t, nfs_sockaddr_match_ipaddr(&b.sa, &a.sa), c.same);
    }
}

}  // namespace
