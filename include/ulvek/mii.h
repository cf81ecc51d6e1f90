// The MII register requests of network drivers and the MII library for
// drivers that reach a clause-22 PHY through their own read and write
// callbacks.
#pragma once

#include <ulvek/types.h>

struct net_device;
struct ethtool_cmd;

// Device requests of the MII registers.
constexpr int SIOCGMIIPHY = 0x8947, SIOCGMIIREG = 0x8948, SIOCSMIIREG = 0x8949, SIOCSHWTSTAMP = 0x89b0;

struct mii_ioctl_data {
    u16 phy_id;
    u16 reg_num;
    u16 val_in;
    u16 val_out;
};

// One driver's view of its PHY.
struct mii_interface {
    int phy_id;
    int advertising;  // the last value written to or read from the advertisement register
    int phy_id_mask;
    int reg_num_mask;
    unsigned full_duplex : 1;
    unsigned force_media : 1;
    unsigned supports_gmii : 1;
    net_device* dev;
    int (*mdio_read)(net_device* dev, int phy_id, int location);
    void (*mdio_write)(net_device* dev, int phy_id, int location, int val);
};

extern "C" {
int mii_link_ok(mii_interface* mii);
int mii_nway_restart(mii_interface* mii);
int mii_ethtool_gset(mii_interface* mii, ethtool_cmd* ecmd);
int mii_ethtool_sset(mii_interface* mii, ethtool_cmd* ecmd);
int mii_check_gmii_support(mii_interface* mii);
void mii_check_link(mii_interface* mii);
unsigned mii_check_media(mii_interface* mii, unsigned ok_to_print, unsigned init_media);
int generic_mii_ioctl(mii_interface* mii, mii_ioctl_data* mii_data, int cmd, unsigned* duplex_changed);
}

// The MII data inside a device request record (after the interface name).
static inline mii_ioctl_data* if_mii(void* ifr) {
    return reinterpret_cast<mii_ioctl_data*>(static_cast<char*>(ifr) + 16);
}
