// Interface requests and ethtool from user space: a test device whose
// driver offers settings, information, an EEPROM larger than a page,
// statistics, features and a device-private request that checks its own
// right, against the box's interfaces program.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/mii.h>

#include "neigh_fixture.h"
#include "tests/kernel/run-program.h"

using namespace neigh_test;

namespace {

constexpr int EEPROM_LEN = 5000;

struct ethtool_calls {
    int begin, complete, set_features;
    u32 msglevel;
    u8 eeprom[EEPROM_LEN];
};
constinit ethtool_calls calls = {};

void drvinfo(net_device*, ethtool_drvinfo* info) {
    strlcpy(info->driver, "ntest", sizeof(info->driver));
    strlcpy(info->version, "1.0", sizeof(info->version));
    strlcpy(info->bus_info, "platform", sizeof(info->bus_info));
}
int settings(net_device*, ethtool_cmd* cmd) {
    cmd->supported = 0x2ff;
    ethtool_cmd_speed_set(cmd, 100);
    cmd->duplex = 1;
    return 0;
}
int set_settings(net_device*, ethtool_cmd* cmd) { return ethtool_cmd_speed(cmd) == 100 ? 0 : -EINVAL; }
u32 get_msglevel(net_device*) { return calls.msglevel; }
void set_msglevel(net_device*, u32 v) { calls.msglevel = v; }
int sset_count(net_device*, int sset) { return sset == ETH_SS_STATS ? 3 : -EOPNOTSUPP; }
void strings(net_device*, u32, u8* data) {
    static const char names[3][ETH_GSTRING_LEN] = {"frames", "bytes", "drops"};
    memcpy(data, names, sizeof(names));
}
void stats(net_device*, ethtool_stats*, u64* data) {
    data[0] = 7;
    data[1] = 0x100000000ull;
    data[2] = 3;
}
int eeprom_len(net_device*) { return EEPROM_LEN; }
int get_eeprom(net_device*, ethtool_eeprom* e, u8* data) {
    if (e->len > PAGE_SIZE) return -EIO;  // more than the core's piece
    memcpy(data, calls.eeprom + e->offset, e->len);
    return 0;
}
int set_eeprom(net_device*, ethtool_eeprom* e, u8* data) {
    if (e->len > PAGE_SIZE) return -EIO;
    memcpy(calls.eeprom + e->offset, data, e->len);
    return 0;
}
int begin(net_device*) {
    calls.begin++;
    return 0;
}
void complete(net_device*) { calls.complete++; }

const ethtool_ops test_ethtool_ops = {
    .get_settings = settings,
    .set_settings = set_settings,
    .get_drvinfo = drvinfo,
    .get_msglevel = get_msglevel,
    .set_msglevel = set_msglevel,
    .get_link = ethtool_op_get_link,
    .get_strings = strings,
    .get_ethtool_stats = stats,
    .get_sset_count = sset_count,
    .get_eeprom_len = eeprom_len,
    .get_eeprom = get_eeprom,
    .set_eeprom = set_eeprom,
    .begin = begin,
    .complete = complete,
};

int set_features(net_device*, netdev_features_t) {
    calls.set_features++;
    return 0;
}

// A device-private request the driver lets only administrators make;
// the MII requests answer with a fixed PHY.
int private_ioctl(net_device*, void* ifr, int cmd) {
    if (cmd == SIOCGMIIPHY) {
        if_mii(ifr)->phy_id = 5;
        return 0;
    }
    if (cmd == SIOCGMIIREG) {
        if_mii(ifr)->val_out = static_cast<u16>(0x7800 | if_mii(ifr)->reg_num);
        return 0;
    }
    if (cmd == 0x89F1) return capable(CAP_NET_ADMIN) ? 42 : -EPERM;
    return -EOPNOTSUPP;
}

const net_device_ops ioctl_dev_ops = {
    .ndo_start_xmit = test_xmit,
    .ndo_set_rx_mode = nullptr,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_do_ioctl = private_ioctl,
    .ndo_change_mtu = eth_change_mtu,
    .ndo_set_features = set_features,
};

void ioctl_dev_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &ioctl_dev_ops;
    dev->ethtool_ops_ = &test_ethtool_ops;
    dev->hw_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_RXCSUM;
    dev->features = dev->hw_features | NETIF_F_HIGHDMA;
}

}  // namespace

KTEST_SUITE(interfaces_program) {
    calls = {};
    for (int i = 0; i < EEPROM_LEN; i++) calls.eeprom[i] = static_cast<u8>(i * 7);
    net_device* dev = alloc_netdev(0, "ifx%d", NET_NAME_USER, ioctl_dev_setup);
    KT_ASSERT(t, dev);
    static const u8 mac[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    KT_ASSERT(t, register_netdev(dev) == 0);
    using namespace ktest_programs;
    const char* const argv[] = {"interfaces", dev->name, nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/interfaces", argv), exited(0));
    // Every command was bracketed by the driver's begin and complete.
    KT_EXPECT(t, calls.begin > 0);
    KT_EXPECT_EQ(t, calls.begin, calls.complete);
    KT_EXPECT(t, calls.set_features > 0);
    KT_EXPECT(t, !(dev->features & NETIF_F_SG));
    unregister_netdev(dev);
    free_netdev(dev);
}
