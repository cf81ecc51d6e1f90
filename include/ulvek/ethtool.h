// Driver settings and statistics as the ethtool interface sees them: the
// records user space exchanges (their layouts are the ABI's) and the table
// of operations a network driver fills.
#pragma once

#include <ulvek/types.h>

struct net_device;

// Link settings (ETHTOOL_GSET / ETHTOOL_SSET).
struct ethtool_cmd {
    u32 cmd;
    u32 supported;
    u32 advertising;
    u16 speed;  // low half of the speed in Mbit/s
    u8 duplex;
    u8 port;
    u8 phy_address;
    u8 transceiver;
    u8 autoneg;
    u8 mdio_support;
    u32 maxtxpkt;
    u32 maxrxpkt;
    u16 speed_hi;
    u8 eth_tp_mdix;
    u8 eth_tp_mdix_ctrl;
    u32 lp_advertising;
    u32 reserved[2];
};
static_assert(sizeof(ethtool_cmd) == 44);

static inline void ethtool_cmd_speed_set(ethtool_cmd* ep, u32 speed) {
    ep->speed = u16(speed);
    ep->speed_hi = u16(speed >> 16);
}
static inline u32 ethtool_cmd_speed(const ethtool_cmd* ep) { return u32(ep->speed_hi) << 16 | ep->speed; }

constexpr u8 PORT_TP = 0x00, PORT_MII = 0x02, PORT_BNC = 0x04;
constexpr u8 XCVR_INTERNAL = 0x00, XCVR_EXTERNAL = 0x01;
constexpr u8 AUTONEG_DISABLE = 0x00, AUTONEG_ENABLE = 0x01;
constexpr u8 ETH_MDIO_SUPPORTS_C22 = 1;
constexpr u32 SPEED_UNKNOWN = u32(-1);

constexpr int ETHTOOL_FWVERS_LEN = 32, ETHTOOL_BUSINFO_LEN = 32, ETH_GSTRING_LEN = 32;

struct ethtool_drvinfo {
    u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[ETHTOOL_FWVERS_LEN];
    char bus_info[ETHTOOL_BUSINFO_LEN];
    char erom_version[32];
    char reserved2[12];
    u32 n_priv_flags;
    u32 n_stats;
    u32 testinfo_len;
    u32 eedump_len;
    u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);

// Wake-on-LAN options.
constexpr u32 WAKE_PHY = 1u << 0, WAKE_UCAST = 1u << 1, WAKE_MCAST = 1u << 2, WAKE_BCAST = 1u << 3,
              WAKE_ARP = 1u << 4, WAKE_MAGIC = 1u << 5, WAKE_MAGICSECURE = 1u << 6;
constexpr int SOPASS_MAX = 6;

struct ethtool_wolinfo {
    u32 cmd;
    u32 supported;
    u32 wolopts;
    u8 sopass[SOPASS_MAX];
};

// Energy-efficient Ethernet.
struct ethtool_eee {
    u32 cmd;
    u32 supported;
    u32 advertised;
    u32 lp_advertised;
    u32 eee_active;
    u32 eee_enabled;
    u32 tx_lpi_enabled;
    u32 tx_lpi_timer;
    u32 reserved[2];
};

struct ethtool_stats {
    u32 cmd;
    u32 n_stats;
    u64 data[];
};

// String sets.
enum : u32 { ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2 };

struct ethtool_ops {
    int (*get_settings)(net_device* dev, ethtool_cmd* cmd);
    int (*set_settings)(net_device* dev, ethtool_cmd* cmd);
    void (*get_drvinfo)(net_device* dev, ethtool_drvinfo* info);
    void (*get_wol)(net_device* dev, ethtool_wolinfo* wol);
    int (*set_wol)(net_device* dev, ethtool_wolinfo* wol);
    u32 (*get_msglevel)(net_device* dev);
    void (*set_msglevel)(net_device* dev, u32 level);
    int (*nway_reset)(net_device* dev);
    u32 (*get_link)(net_device* dev);
    void (*get_strings)(net_device* dev, u32 stringset, u8* data);
    void (*get_ethtool_stats)(net_device* dev, ethtool_stats* stats, u64* data);
    int (*get_sset_count)(net_device* dev, int sset);
    int (*get_eee)(net_device* dev, ethtool_eee* eee);
    int (*set_eee)(net_device* dev, ethtool_eee* eee);
};

extern "C" {
// The carrier state as a link report (the generic get_link).
u32 ethtool_op_get_link(net_device* dev);
}
