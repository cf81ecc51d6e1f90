// Packet sockets bound to one device across its events: a bind while the
// device is down succeeds with ENETDOWN pending and the hook starts when it
// comes up; going down stops the hook again with the error; going away
// leaves the socket bound to index -1 with no address, until it is bound
// anew.
#include <uapi/ulvek/if_packet.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>

#include "../packet_internal.h"

namespace {

const net_device_ops quiet_ops = {};

void quiet_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &quiet_ops;
}

bool hook_on(socket* s) { return test_bit(PKT_HOOK_RUNNING, &pkt_sk(s->sk)->flags); }

int take_error(socket* s) { return sock_error(s->sk); }

int bind_to(socket* s, int ifindex, u16 proto) {
    sockaddr_ll a = {};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex;
    a.sll_protocol = proto;
    return s->ops->bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace

KTEST_SUITE(packet_device_events) {
    net_device* dev = alloc_netdev(0, "npk%d", NET_NAME_USER, quiet_setup);
    KT_ASSERT(t, dev);
    static const u8 mac[ETH_ALEN] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        KT_ASSERT(t, false);
    }
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL), &s) == 0);
    KT_EXPECT(t, hook_on(s));  // created with a protocol: every device

    // Down: bound all the same, with the error pending and no hook.
    KT_EXPECT_EQ(t, bind_to(s, dev->ifindex, 0), 0);
    KT_EXPECT(t, !hook_on(s));
    KT_EXPECT_EQ(t, take_error(s), -ENETDOWN);
    KT_EXPECT_EQ(t, pkt_sk(s->sk)->bound_proto, htons(ETH_P_ALL));  // protocol 0 keeps the socket's
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    KT_EXPECT(t, hook_on(s));
    KT_EXPECT_EQ(t, take_error(s), 0);

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT(t, !hook_on(s));
    KT_EXPECT_EQ(t, take_error(s), -ENETDOWN);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    KT_EXPECT(t, hook_on(s));

    // Room for the longest hardware address past the record's 8 bytes.
    struct {
        sockaddr_ll ll;
        u8 rest[24];
    } name = {};
    sockaddr_ll* ll = &name.ll;
    int len = 0;
    KT_EXPECT_EQ(t, s->ops->getname(s, reinterpret_cast<sockaddr*>(&name), &len, 0), 0);
    KT_EXPECT(t, len == 18 && ll->sll_ifindex == dev->ifindex && ll->sll_halen == 6 && ll->sll_hatype == ARPHRD_ETHER &&
                     !memcmp(ll->sll_addr, mac, 6));

    // Gone: the hook stops, and the socket names index -1 with no address.
    unregister_netdev(dev);
    KT_EXPECT(t, !hook_on(s));
    KT_EXPECT(t, !pkt_sk(s->sk)->cached_device && !pkt_sk(s->sk)->hook.dev);
    len = 0;
    KT_EXPECT_EQ(t, s->ops->getname(s, reinterpret_cast<sockaddr*>(&name), &len, 0), 0);
    KT_EXPECT(t, len == 12 && ll->sll_ifindex == -1 && ll->sll_halen == 0 && ll->sll_hatype == 0);
    free_netdev(dev);
    // Bound anew to every device with the same protocol, it receives again.
    KT_EXPECT_EQ(t, bind_to(s, 0, 0), 0);
    KT_EXPECT(t, hook_on(s));
    sock_release(s);
}
