// Driver settings and statistics as the ethtool interface sees them: the
// records user space exchanges (their layouts are the ABI's) and the table
// of operations a network driver fills.
#pragma once

#include <ulvek/types.h>

struct net_device;

// The receive-hash key drivers program into devices that spread flows over
// queues: one key for all, random, made on first use (zeros until then).
constexpr unsigned NETDEV_RSS_KEY_LEN = 52;
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
extern "C" void netdev_rss_key_fill(void* buffer, unsigned len);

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

// The fixed-size records of the other commands (first word: the command).
struct ethtool_value {
    u32 cmd;
    u32 data;
};
struct ethtool_regs {
    u32 cmd;
    u32 version;
    u32 len;
    u8 data[];
};
// A device's dump: which one (flag), its format version and length, then
// the data (at most len bytes).
struct ethtool_dump {
    u32 cmd;
    u32 version;
    u32 flag;
    u32 len;
    u8 data[];
};
static_assert(sizeof(ethtool_dump) == 16);
struct ethtool_eeprom {
    u32 cmd;
    u32 magic;
    u32 offset;
    u32 len;
    u8 data[];
};
struct ethtool_coalesce {
    u32 cmd;
    u32 rx_coalesce_usecs, rx_max_coalesced_frames, rx_coalesce_usecs_irq, rx_max_coalesced_frames_irq;
    u32 tx_coalesce_usecs, tx_max_coalesced_frames, tx_coalesce_usecs_irq, tx_max_coalesced_frames_irq;
    u32 stats_block_coalesce_usecs, use_adaptive_rx_coalesce, use_adaptive_tx_coalesce;
    u32 pkt_rate_low, rx_coalesce_usecs_low, rx_max_coalesced_frames_low, tx_coalesce_usecs_low,
        tx_max_coalesced_frames_low;
    u32 pkt_rate_high, rx_coalesce_usecs_high, rx_max_coalesced_frames_high, tx_coalesce_usecs_high,
        tx_max_coalesced_frames_high;
    u32 rate_sample_interval;
};
static_assert(sizeof(ethtool_coalesce) == 92);
struct ethtool_ringparam {
    u32 cmd;
    u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
    u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36);
struct ethtool_pauseparam {
    u32 cmd;
    u32 autoneg, rx_pause, tx_pause;
};
struct ethtool_test {
    u32 cmd;
    u32 flags;
    u32 reserved;
    u32 len;
    u64 data[];
};
static_assert(sizeof(ethtool_test) == 16);
struct ethtool_channels {
    u32 cmd;
    u32 max_rx, max_tx, max_other, max_combined;
    u32 rx_count, tx_count, other_count, combined_count;
};
static_assert(sizeof(ethtool_channels) == 36);
struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_info) == 44);
static_assert(sizeof(ethtool_wolinfo) == 20);
static_assert(sizeof(ethtool_eee) == 40);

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
    int (*get_regs_len)(net_device* dev);
    void (*get_regs)(net_device* dev, ethtool_regs* regs, void* data);
    int (*get_eeprom_len)(net_device* dev);
    int (*get_eeprom)(net_device* dev, ethtool_eeprom* eeprom, u8* data);
    int (*set_eeprom)(net_device* dev, ethtool_eeprom* eeprom, u8* data);
    int (*get_coalesce)(net_device* dev, ethtool_coalesce* c);
    int (*set_coalesce)(net_device* dev, ethtool_coalesce* c);
    void (*get_ringparam)(net_device* dev, ethtool_ringparam* r);
    int (*set_ringparam)(net_device* dev, ethtool_ringparam* r);
    void (*get_pauseparam)(net_device* dev, ethtool_pauseparam* p);
    int (*set_pauseparam)(net_device* dev, ethtool_pauseparam* p);
    void (*self_test)(net_device* dev, ethtool_test* test, u64* data);
    int (*begin)(net_device* dev);
    void (*complete)(net_device* dev);
    u32 (*get_priv_flags)(net_device* dev);
    int (*set_priv_flags)(net_device* dev, u32 flags);
    int (*reset)(net_device* dev, u32* flags);
    void (*get_channels)(net_device* dev, ethtool_channels* ch);
    int (*set_channels)(net_device* dev, ethtool_channels* ch);
    int (*get_ts_info)(net_device* dev, ethtool_ts_info* info);
    // Dumps: which one is selected and how long it is, its data, the
    // selection.
    int (*get_dump_flag)(net_device* dev, ethtool_dump* dump);
    int (*get_dump_data)(net_device* dev, ethtool_dump* dump, void* data);
    int (*set_dump)(net_device* dev, ethtool_dump* dump);
};

extern "C" {
// The carrier state as a link report (the generic get_link).
u32 ethtool_op_get_link(net_device* dev);
// Software time stamps only, no hardware clock (the generic get_ts_info).
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);
// The settings record cleared and filled by the driver; RTNL held.
int __ethtool_get_settings(net_device* dev, ethtool_cmd* cmd);
}
