// The transmit watchdog on a test device whose queue stalls, and the
// device core's /proc/net files.
#include <ulvek/byteorder.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

struct stall_priv {
    int timeouts;
    unsigned long timeout_at;
    bool stall;  // the next frame stops the queue for good
};

stall_priv* priv_of(net_device* dev) { return static_cast<stall_priv*>(netdev_priv(dev)); }

netdev_tx_t stall_xmit(skbuff* skb, net_device* dev) {
    if (priv_of(dev)->stall) netif_stop_queue(dev);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

void stall_timeout(net_device* dev) {
    stall_priv* p = priv_of(dev);
    p->timeouts++;
    p->timeout_at = jiffies;
    p->stall = false;
    netif_wake_queue(dev);
}

const net_device_ops stall_ops = {.ndo_start_xmit = stall_xmit, .ndo_tx_timeout = stall_timeout};

void stall_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &stall_ops;
    dev->watchdog_timeo = HZ / 2;
}

int send_one(net_device* dev) {
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb) return -ENOMEM;
    skb_reserve(skb, 64);
    memset(skb_put(skb, 60), 0, 60);
    skb->dev = dev;
    return dev_queue_xmit(skb);
}

int test_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

}  // namespace

// A queue stopped for longer than the watchdog period gets the driver's
// time-out once (the driver restarts it); a queue that keeps sending gets
// none; it lapses while the device is away and starts again when it is
// back; the watchdog stops with the device.
KTEST_SUITE(tx_watchdog) {
    net_device* dev = alloc_netdev(sizeof(stall_priv), "ntw%d", NET_NAME_USER, stall_setup);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, register_netdev(dev) == 0);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    stall_priv* p = priv_of(dev);
    KT_EXPECT(t, timer_pending(&dev->watchdog_timer));

    // Sending all along: no time-out.
    for (int i = 0; i < 10; i++) {
        KT_EXPECT_EQ(t, send_one(dev), 0);
        msleep(200);
    }
    KT_EXPECT_EQ(t, p->timeouts, 0);

    // The queue stalls: one time-out, half a second to a second and a half
    // after the last frame (the check runs once a period, on whole seconds
    // when rounded).
    p->stall = true;
    KT_EXPECT_EQ(t, send_one(dev), 0);
    unsigned long sent = jiffies;
    KT_EXPECT(t, netif_queue_stopped(dev));
    msleep(3000);
    KT_EXPECT_EQ(t, p->timeouts, 1);
    long after = static_cast<long>(p->timeout_at - sent);
    KT_EXPECT(t, after > HZ / 2 && after <= 2 * HZ);
    KT_EXPECT(t, !netif_queue_stopped(dev));
    KT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 0)->trans_timeout, 1ul);
    char text[64];
    snprintf(text, sizeof text, "NETDEV WATCHDOG: %s (): transmit queue 0 timed out", dev->name);
    KT_EXPECT_EQ(t, log_count(text), 1);
    KT_EXPECT_EQ(t, log_count("at net/sched/sch_generic:302 dev_watchdog"), 1);

    // Away (suspended): the watchdog lapses; back: it runs again.
    netif_device_detach(dev);
    msleep(1600);
    KT_EXPECT(t, !timer_pending(&dev->watchdog_timer));
    netif_device_attach(dev);
    KT_EXPECT(t, !netif_queue_stopped(dev));
    KT_EXPECT(t, timer_pending(&dev->watchdog_timer));

    // Down: the watchdog is off and holds no reference.
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT(t, !timer_pending(&dev->watchdog_timer));
    unsigned long start = jiffies;
    unregister_netdev(dev);
    KT_EXPECT(t, time_before(jiffies, start + HZ));  // no reference left to wait for
    free_netdev(dev);
}

// /proc/net/dev lists each device's counters, softnet_stat one line per
// online CPU, ptype the global handlers with their functions.
KTEST_SUITE(proc_net_dev_files) {
    static packet_type pt;
    pt = {};
    pt.type = htons(0x88b5);
    pt.func = test_rcv;
    dev_add_pack(&pt);
    sysfs_files proc("/tmp/ndproc", "proc");
    KT_ASSERT(t, proc.mounted());
    static char text[4096];
    KT_ASSERT(t, proc.read("net/dev", text, sizeof text) > 0);
    KT_EXPECT(t, !strncmp(text, "Inter-|   Receive", 17));
    KT_EXPECT(t, strstr(text, "\n    lo: ") != nullptr);
    KT_ASSERT(t, proc.read("net/softnet_stat", text, sizeof text) > 0);
    int lines = 0;
    for (const char* c = text; *c; c++) lines += *c == '\n';
    KT_EXPECT_EQ(t, lines, static_cast<int>(num_online_cpus()));
    KT_EXPECT_EQ(t, strlen(text), static_cast<size_t>(lines) * 99);
    KT_ASSERT(t, proc.read("net/ptype", text, sizeof text) > 0);
    KT_EXPECT(t, !strncmp(text, "Type Device      Function\n", 26));
    const char* row = strstr(text, "\n88b5          ");
    KT_EXPECT(t, row && strstr(row, "test_rcv") && strchr(row + 1, '\n') > strstr(row, "test_rcv"));
    KT_EXPECT(t, proc.read("net/dev_mcast", text, sizeof text) == 0);
    dev_remove_pack(&pt);
}
