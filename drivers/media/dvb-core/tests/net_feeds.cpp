// A DVB network interface's feed lives only while the interface is up: a
// receive-mode change whose work runs after the interface went down
// leaves no feed behind, so removing the interface leaves the demux with
// no feed that still points at the freed device.
#include <ulvek/compiler.h>
#include <ulvek/err.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/stat.h>

#include "../dvb_net_priv.h"
#include "demux_fixture.h"
#include "fs/tests/fixture.h"

using namespace dvbtest;

namespace {

constinit fixture fx{};
constexpr s16 any_adapter[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
constexpr const char* NODE = "/ktest-dvb-net";

long node_ioctl(file* f, unsigned cmd, void* arg) {
    kernel_ds_scope ds;
    return f->f_op->unlocked_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
}

int feeds_in_use() {
    int n = 0;
    for (int i = 0; i < fx.demux.feednum; i++) n += fx.demux.feed[i].state != DMX_STATE_FREE;
    return n;
}

}  // namespace

KTEST_SUITE(net_feed_only_while_up) {
    KT_ASSERT(t, fx.init());
    static constinit dvb_adapter a{};
    static constinit dvb_net net{};
    KT_ASSERT(t, dvb_register_adapter(&a, "ktest", nullptr, nullptr, any_adapter) >= 0);
    static constexpr u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x07};
    memcpy(a.proposed_mac, mac, 6);
    KT_ASSERT(t, dvb_net_init(&a, &net, fx.dmx()) == 0);
    KT_ASSERT(t, sys_mknod(NODE, S_IFCHR | 0600, new_encode_dev(MKDEV(DVB_MAJOR, unsigned(net.net_node->minor)))) == 0);
    file* f = filp_open(NODE, O_RDWR, 0);
    KT_ASSERT(t, !IS_ERR(f));
    dvbnet_if_arg arg = {.pid = 0x50, .if_index = 0, .encapsulation = DVB_NET_ENCAP_MPE};
    KT_ASSERT(t, node_ioctl(f, DVBNET_IF_ADD, &arg) == 0);
    net_device* dev = net.ifaces[arg.if_index];
    auto* p = static_cast<dvb_net_iface*>(netdev_priv(dev));

    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    flush_work(&p->mc_work);
    KT_EXPECT(t, p->section_feed != nullptr);
    KT_EXPECT_EQ(t, feeds_in_use(), 1);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT_EQ(t, feeds_in_use(), 0);
    // The work of a change made while up, running only now.
    dev->netdev_ops->ndo_set_rx_mode(dev);
    flush_work(&p->mc_work);
    KT_EXPECT(t, p->section_feed == nullptr);
    KT_EXPECT_EQ(t, feeds_in_use(), 0);

    KT_EXPECT_EQ(t, node_ioctl(f, DVBNET_IF_REMOVE, reinterpret_cast<void*>(static_cast<unsigned long>(arg.if_index))), 0);
    KT_EXPECT_EQ(t, feeds_in_use(), 0);
    ignore_result(filp_close(f, nullptr));
    ignore_result(sys_unlink(NODE));
    dvb_net_release(&net);
    dvb_unregister_adapter(&a);
    fx.release();
}
