// What the platform tells the GENET Ethernet driver about one MAC: the
// 32-byte record registered with its "bcmgenet" platform device.
#pragma once

#include <ulvek/types.h>

struct bcmgenet_platform_data {
    u8 mdio_enabled;
    int phy_interface;  // the PHY library's interface mode
    int phy_address;    // -2: no MDIO bus, -1: probe the bus
    int phy_speed;
    int phy_duplex;
    u8 mac_address[6];
    int genet_version;
};
static_assert(sizeof(bcmgenet_platform_data) == 32);
static_assert(__builtin_offsetof(bcmgenet_platform_data, mac_address) == 20);
static_assert(__builtin_offsetof(bcmgenet_platform_data, genet_version) == 28);
