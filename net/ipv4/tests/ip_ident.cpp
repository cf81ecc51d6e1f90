// The identification of sent UDP datagrams on the wire, by path-MTU mode
// and connection: a datagram that may not be fragmented anywhere (don't-
// fragment set, the mode allowing no local fragmentation either) takes a
// connected socket's own counter, or 0 without a connection; the rest take
// theirs from the shared table and leave the socket's counter alone.
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>

#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

enum class id_from { zero, counter, table };

struct ident_case {
    const char* name;
    u8 mode;
    bool connected;
    bool df;
    id_from from;
};

constexpr ident_case kCases[] = {
    {"want, unconnected", IP_PMTUDISC_WANT, false, true, id_from::table},
    {"want, connected", IP_PMTUDISC_WANT, true, true, id_from::table},
    {"do, unconnected", IP_PMTUDISC_DO, false, true, id_from::zero},
    {"do, connected", IP_PMTUDISC_DO, true, true, id_from::counter},
    {"probe, unconnected", IP_PMTUDISC_PROBE, false, true, id_from::zero},
    {"probe, connected", IP_PMTUDISC_PROBE, true, true, id_from::counter},
    {"dont, connected", IP_PMTUDISC_DONT, true, false, id_from::table},
};

int send_one(socket* s, bool connected) {
    static const u8 data[100] = {1, 2, 3};
    sockaddr_in to = inet_addr(net9(2), 7000);
    msghdr m = {};
    if (!connected) {
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
    }
    kvec v = {const_cast<u8*>(data), sizeof(data)};
    return kernel_sendmsg(s, &m, &v, 1, sizeof(data));
}

}  // namespace

KTEST_SUITE(udp_ident_by_mode) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("uid%d", peers, 1);
    KT_ASSERT(t, dev);
    constexpr u16 kStart = 0x1234;
    for (const ident_case& c : kCases) {
        socket* s = dgram_bound(0, 0);
        KT_ASSERT(t, s);
        inet_sock* inet = inet_sk(s->sk);
        inet->pmtudisc = c.mode;
        if (c.connected) {
            sockaddr_in to = inet_addr(net9(2), 7000);
            KT_EXPECT_EQ(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0), 0);
        }
        inet->inet_id = kStart;
        u16 ids[2] = {};
        bool df[2] = {};
        for (int i = 0; i < 2; i++) {
            KT_EXPECT_EQ(t, send_one(s, c.connected), 100);
            skbuff* skb = pop();
            KT_ASSERT(t, skb);
            const u8* h = skb->data;  // the header's bytes as sent
            ids[i] = static_cast<u16>(h[4] << 8 | h[5]);
            df[i] = h[6] & 0x40;
            kfree_skb(skb);
        }
        bool ok = df[0] == c.df && df[1] == c.df;
        switch (c.from) {
        case id_from::zero:
            ok &= ids[0] == 0 && ids[1] == 0 && inet->inet_id == kStart;
            break;
        case id_from::counter:
            ok &= ids[0] == kStart && ids[1] == kStart + 1 && inet->inet_id == kStart + 2;
            break;
        case id_from::table:
            ok &= inet->inet_id == kStart && !(ids[0] == kStart && ids[1] == kStart + 1) &&
                  !(ids[0] == 0 && ids[1] == 0);
            break;
        }
        KT_EXPECT(t, ok);
        if (!ok)
            pr_info("udp_ident: %s: ids %#x %#x, df %d %d, counter %#x\n", c.name, ids[0], ids[1], df[0], df[1],
                    inet->inet_id);
        sock_release(s);
    }
    drain();
    down(dev);
}
