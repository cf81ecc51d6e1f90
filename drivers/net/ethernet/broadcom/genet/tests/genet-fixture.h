// The board's eth0 for the GENET suites: opening and closing it under RTNL,
// waiting for carrier, and the simulator's test port (--net-test-port).
#pragma once

#include <net/net_namespace.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>

#include "drivers/net/ethernet/broadcom/genet/bcmgenet.h"

// Test-port registers and their bits.
constexpr u32 GENET_TEST_STATUS = 0x2f00, GENET_TEST_LENGTH = 0x2f04, GENET_TEST_STALL = 0x2f08,
              GENET_TEST_CABLE = 0x2f0c;
constexpr u32 STALL_TX_DMA = 1u << 0, STALL_RX_DMA = 1u << 1, STALL_TX_COMPLETION = 1u << 2, STALL_MDIO = 1u << 3;

struct genet_fixture {
    net_device* dev;
    genet_priv* priv;

    genet_fixture() : dev(dev_get_by_name(&init_net, "eth0")), priv(nullptr) {
        if (dev) priv = static_cast<genet_priv*>(netdev_priv(dev));
    }
    ~genet_fixture() {
        if (!dev) return;
        test_port(GENET_TEST_STALL, 0);
        test_port(GENET_TEST_CABLE, 1);
        close();
        dev_put(dev);
    }
    genet_fixture(const genet_fixture&) = delete;
    genet_fixture& operator=(const genet_fixture&) = delete;

    int open() {
        rtnl_lock();
        int err = dev_open(dev);
        rtnl_unlock();
        return err;
    }
    int close() {
        rtnl_lock();
        int err = dev_close(dev);
        rtnl_unlock();
        return err;
    }
    int change_flags(unsigned flags) {
        rtnl_lock();
        int err = dev_change_flags(dev, flags);
        rtnl_unlock();
        return err;
    }
    // The state machine reads a polled PHY every other second.
    bool wait_carrier(bool on, unsigned long ms = 5000) {
        for (unsigned long waited = 0; waited <= ms; waited += 50) {
            if (netif_carrier_ok(dev) == on) return true;
            msleep(50);
        }
        return false;
    }
    u32 reg(u32 off) { return genet_readl(priv, off); }
    void test_port(u32 off, u32 v) { genet_writel(priv, off, v); }
};
