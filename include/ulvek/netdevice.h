// Network interfaces: the device object, its transmit and receive queues,
// NAPI contexts, the device notifier events and the registry's calls.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/device.h>
#include <ulvek/dynamic_queue_limits.h>
#include <ulvek/hrtimer.h>
#include <ulvek/list.h>
#include <ulvek/notifier.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seqlock.h>
#include <ulvek/skbuff.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>

struct net;
struct net_device;
struct qdisc;
struct ethtool_ops;
struct header_ops;
struct rtnl_link_ops;
struct neigh_parms;
struct neighbour;
struct ndmsg;
struct nlattr;
struct nlmsghdr;
struct netlink_callback;

constexpr int IFNAMSIZ = 16;
constexpr int IFALIASZ = 256;
constexpr int MAX_ADDR_LEN = 32;
constexpr int NETDEV_BOOT_SETUP_MAX = 8;
constexpr int NETDEV_HASHBITS = 8;
constexpr int NETDEV_HASHENTRIES = 1 << NETDEV_HASHBITS;

// Interface flags (user-visible).
constexpr unsigned IFF_UP = 0x1;
constexpr unsigned IFF_BROADCAST = 0x2;
constexpr unsigned IFF_DEBUG = 0x4;
constexpr unsigned IFF_LOOPBACK = 0x8;
constexpr unsigned IFF_POINTOPOINT = 0x10;
constexpr unsigned IFF_NOTRAILERS = 0x20;
constexpr unsigned IFF_RUNNING = 0x40;
constexpr unsigned IFF_NOARP = 0x80;
constexpr unsigned IFF_PROMISC = 0x100;
constexpr unsigned IFF_ALLMULTI = 0x200;
constexpr unsigned IFF_MASTER = 0x400;
constexpr unsigned IFF_SLAVE = 0x800;
constexpr unsigned IFF_MULTICAST = 0x1000;
constexpr unsigned IFF_PORTSEL = 0x2000;
constexpr unsigned IFF_AUTOMEDIA = 0x4000;
constexpr unsigned IFF_DYNAMIC = 0x8000;
constexpr unsigned IFF_LOWER_UP = 0x10000;
constexpr unsigned IFF_DORMANT = 0x20000;
constexpr unsigned IFF_ECHO = 0x40000;

// Private flags the core reads.
constexpr unsigned IFF_EBRIDGE = 0x2;  // a bridge
constexpr unsigned IFF_XMIT_DST_RELEASE = 0x400;
constexpr unsigned IFF_BRIDGE_PORT = 0x4000;
constexpr unsigned IFF_UNICAST_FLT = 0x20000;
constexpr unsigned IFF_TEAM_PORT = 0x40000;
constexpr unsigned IFF_SUPP_NOFCS = 0x80000;  // can send a frame without its check sequence
constexpr unsigned IFF_XMIT_DST_RELEASE_PERM = 0x400000;

// Hardware types (the ARP numbering).
constexpr u16 ARPHRD_ETHER = 1;
constexpr u16 ARPHRD_LOOPBACK = 772;
constexpr u16 ARPHRD_NETLINK = 824;

constexpr int ETH_ALEN = 6;
constexpr int ETH_HLEN = 14;
constexpr int ETH_DATA_LEN = 1500;
constexpr int ETH_FRAME_LEN = 1514;

// Link state bits (net_device::state).
enum netdev_state_bit : int {
    __LINK_STATE_START = 0,
    __LINK_STATE_PRESENT = 1,
    __LINK_STATE_NOCARRIER = 2,
    __LINK_STATE_LINKWATCH_PENDING = 3,
    __LINK_STATE_DORMANT = 4,
};

// Registration states.
enum : u8 {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED = 1,
    NETREG_UNREGISTERING = 2,
    NETREG_UNREGISTERED = 3,
    NETREG_RELEASED = 4,
    NETREG_DUMMY = 5,
};

// How a name was chosen.
enum : u8 {
    NET_NAME_UNKNOWN = 0,
    NET_NAME_ENUM = 1,
    NET_NAME_PREDICTABLE = 2,
    NET_NAME_USER = 3,
    NET_NAME_RENAMED = 4,
};

// Device notifier events.
enum : unsigned long {
    NETDEV_UP = 1,
    NETDEV_DOWN = 2,
    NETDEV_REBOOT = 3,
    NETDEV_CHANGE = 4,
    NETDEV_REGISTER = 5,
    NETDEV_UNREGISTER = 6,
    NETDEV_CHANGEMTU = 7,
    NETDEV_CHANGEADDR = 8,
    NETDEV_GOING_DOWN = 9,
    NETDEV_CHANGENAME = 10,
    NETDEV_FEAT_CHANGE = 11,
    NETDEV_PRE_UP = 13,
    NETDEV_POST_INIT = 16,
    NETDEV_UNREGISTER_FINAL = 17,
    NETDEV_NOTIFY_PEERS = 19,
    NETDEV_CHANGEUPPER = 21,
    NETDEV_RESEND_IGMP = 22,
    NETDEV_PRECHANGEMTU = 23,
    NETDEV_BONDING_INFO = 25,
};

// Feature bits (bit numbers of the 64-bit feature sets).
using netdev_features_t = u64;
enum netdev_feature_bit : int {
    NETIF_F_SG_BIT = 0,
    NETIF_F_IP_CSUM_BIT = 1,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_IPV6_CSUM_BIT = 4,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_HW_VLAN_CTAG_TX_BIT = 7,
    NETIF_F_HW_VLAN_CTAG_RX_BIT = 8,
    NETIF_F_HW_VLAN_CTAG_FILTER_BIT = 9,
    NETIF_F_VLAN_CHALLENGED_BIT = 10,
    NETIF_F_GSO_BIT = 11,
    NETIF_F_LLTX_BIT = 12,
    NETIF_F_NETNS_LOCAL_BIT = 13,
    NETIF_F_GRO_BIT = 14,
    NETIF_F_LRO_BIT = 15,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_GSO_LAST_BIT = 28,
    NETIF_F_FCOE_CRC_BIT = 29,
    NETIF_F_SCTP_CSUM_BIT = 30,
    NETIF_F_RXCSUM_BIT = 34,
    NETIF_F_NOCACHE_COPY_BIT = 35,
    NETIF_F_LOOPBACK_BIT = 36,
    NETIF_F_HW_VLAN_STAG_TX_BIT = 39,
};
constexpr netdev_features_t feature_bit(int bit) { return netdev_features_t{1} << bit; }
constexpr netdev_features_t NETIF_F_SG = feature_bit(NETIF_F_SG_BIT);
constexpr netdev_features_t NETIF_F_IP_CSUM = feature_bit(NETIF_F_IP_CSUM_BIT);
constexpr netdev_features_t NETIF_F_HW_CSUM = feature_bit(NETIF_F_HW_CSUM_BIT);
constexpr netdev_features_t NETIF_F_IPV6_CSUM = feature_bit(NETIF_F_IPV6_CSUM_BIT);
constexpr netdev_features_t NETIF_F_HIGHDMA = feature_bit(NETIF_F_HIGHDMA_BIT);
constexpr netdev_features_t NETIF_F_FRAGLIST = feature_bit(NETIF_F_FRAGLIST_BIT);
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_TX = feature_bit(NETIF_F_HW_VLAN_CTAG_TX_BIT);
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_FILTER = feature_bit(NETIF_F_HW_VLAN_CTAG_FILTER_BIT);
constexpr netdev_features_t NETIF_F_GSO = feature_bit(NETIF_F_GSO_BIT);
constexpr netdev_features_t NETIF_F_LLTX = feature_bit(NETIF_F_LLTX_BIT);
constexpr netdev_features_t NETIF_F_NETNS_LOCAL = feature_bit(NETIF_F_NETNS_LOCAL_BIT);
constexpr netdev_features_t NETIF_F_GRO = feature_bit(NETIF_F_GRO_BIT);
constexpr netdev_features_t NETIF_F_LRO = feature_bit(NETIF_F_LRO_BIT);
constexpr netdev_features_t NETIF_F_TSO = feature_bit(NETIF_F_TSO_BIT);
// The device recounts the segments of an untrusted writer's frame itself.
constexpr netdev_features_t NETIF_F_GSO_ROBUST = feature_bit(NETIF_F_TSO_BIT + 2);
constexpr netdev_features_t NETIF_F_RXCSUM = feature_bit(NETIF_F_RXCSUM_BIT);
constexpr netdev_features_t NETIF_F_NOCACHE_COPY = feature_bit(NETIF_F_NOCACHE_COPY_BIT);
constexpr netdev_features_t NETIF_F_LOOPBACK = feature_bit(NETIF_F_LOOPBACK_BIT);
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_TX = feature_bit(NETIF_F_HW_VLAN_STAG_TX_BIT);
constexpr netdev_features_t NETIF_F_FCOE_CRC = feature_bit(NETIF_F_FCOE_CRC_BIT);
constexpr netdev_features_t NETIF_F_SCTP_CSUM = feature_bit(NETIF_F_SCTP_CSUM_BIT);
constexpr netdev_features_t NETIF_F_VLAN_CHALLENGED = feature_bit(NETIF_F_VLAN_CHALLENGED_BIT);
constexpr netdev_features_t NETIF_F_FSO = feature_bit(NETIF_F_TSO_BIT + 5);  // FCoE segmentation
// Every software segmentation type (TCP, UDP, TCP with ECN, TCP over
// IPv6): generic segmentation stands in for the device's own.
constexpr netdev_features_t NETIF_F_GSO_SOFTWARE = 0x1B0000;
// Every segmentation-offload bit, and every transmit-checksum bit.
constexpr netdev_features_t NETIF_F_GSO_MASK =
    (feature_bit(NETIF_F_GSO_LAST_BIT + 1) - 1) & ~(feature_bit(NETIF_F_TSO_BIT) - 1);
constexpr netdev_features_t NETIF_F_CSUM_MASK =
    NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_FCOE_CRC | NETIF_F_SCTP_CSUM;

// Results of a driver's transmit.
enum netdev_tx_t : int {
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
};

// The 23 classic counters, in their fixed order.
struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed;
};
struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 4);
static_assert(sizeof(rtnl_link_stats64) == 23 * 8);

struct netdev_queue {
    net_device* dev;
    qdisc* qdisc_;           // what the transmit path uses now (read under RCU)
    qdisc* qdisc_sleeping;   // what becomes current at activation
    spinlock _xmit_lock;  // guards: the driver's transmit on this queue
    int xmit_lock_owner;  // CPU holding _xmit_lock, -1 when free
    int numa_node;
    unsigned long state;
    unsigned long trans_start;
    unsigned long trans_timeout;
    kobject kobj;  // /sys/class/net/<name>/queues/tx-<n> while the queue is in use
    ::dql dql;     // byte queue limits (shown and set through sysfs)
};

// Receive packet steering: the CPUs a receive queue's frames are spread
// over by flow hash.
struct rps_map {
    unsigned len;
    rcu_head rcu;
    u16 cpus[];
};
constexpr size_t RPS_MAP_SIZE(unsigned cpus) { return sizeof(rps_map) + cpus * sizeof(u16); }

// Receive flow steering: where each flow of a receive queue was last
// queued, so a flow moves to its reader's CPU only once its earlier
// frames have left the old CPU's backlog.
constexpr u16 RPS_NO_CPU = 0xffff;
constexpr u16 RPS_NO_FILTER = 0xffff;
struct rps_dev_flow {
    u16 cpu;
    u16 filter;
    unsigned last_qtail;
};
struct rps_dev_flow_table {
    unsigned mask;
    rcu_head rcu;
    rps_dev_flow flows[];
};
constexpr size_t RPS_DEV_FLOW_TABLE_SIZE(unsigned long entries) {
    return sizeof(rps_dev_flow_table) + entries * sizeof(rps_dev_flow);
}

struct netdev_rx_queue {
    rps_map* rps_map_;                   // read under RCU; replaced under rps_map_lock
    rps_dev_flow_table* rps_flow_table;  // likewise, under rps_dev_flow_lock
    kobject kobj;  // /sys/class/net/<name>/queues/rx-<n> while the queue is in use
    net_device* dev;
};

// Transmit packet steering: per CPU, the transmit queues its senders use.
struct xps_map {
    unsigned len;
    unsigned alloc_len;
    rcu_head rcu;
    u16 queues[];
};
constexpr unsigned XPS_MIN_MAP_ALLOC = 24;
constexpr size_t XPS_MAP_SIZE(unsigned queues) { return sizeof(xps_map) + queues * sizeof(u16); }
struct xps_dev_maps {
    rcu_head rcu;
    xps_map* cpu_map[NR_CPUS];
};

// A reference-counted link-layer address on one of a device's lists.
struct netdev_hw_addr {
    list_link list;
    u8 addr[MAX_ADDR_LEN];
    u8 type;      // NETDEV_HW_ADDR_T_*
    bool global_use;  // holds the one reference taken through the global calls
    int sync_cnt;     // copies made into a lower list or to the device
    int refcount;
    int synced;       // in a lower list: how many upper lists copied it in
    rcu_callback rcu;
};

enum : u8 {
    NETDEV_HW_ADDR_T_LAN = 1,
    NETDEV_HW_ADDR_T_UNICAST = 4,
    NETDEV_HW_ADDR_T_MULTICAST = 5,
};

struct netdev_hw_addr_list {
    list_link list;
    int count;
};

// A driver's polling context.
struct napi_struct {
    list_link poll_list;  // on a CPU's poll list while scheduled
    unsigned long state;
    int weight;
    unsigned gro_count;
    int (*poll)(napi_struct* napi, int budget);
    net_device* dev;
    skbuff* gro_list;
    skbuff* skb;
    list_link dev_list;  // in the device's NAPI list
    hash_list_link napi_hash_node;  // in the busy-poll registry while hashed
    unsigned napi_id;               // busy-poll id, never 0 once hashed
    hrtimer timer;  // polls again to flush held GRO frames (gro_flush_timeout)
};
enum napi_state_bit : int {
    NAPI_STATE_SCHED = 0,
    NAPI_STATE_DISABLE = 1,
    NAPI_STATE_NPSVC = 2,
    NAPI_STATE_HASHED = 3,
};
constexpr int NAPI_POLL_WEIGHT = 64;

// An identifier of the physical port (or switch) behind a device.
constexpr int MAX_PHYS_ITEM_ID_LEN = 32;
struct netdev_phys_item_id {
    u8 id[MAX_PHYS_ITEM_ID_LEN];
    u8 id_len;
};

// What a device's receive handler did with a frame: took it; changed its
// device for another pass; let only handlers bound to devices see it; or
// let delivery go on.
enum rx_handler_result : int {
    RX_HANDLER_CONSUMED,
    RX_HANDLER_ANOTHER,
    RX_HANDLER_EXACT,
    RX_HANDLER_PASS,
};
using rx_handler_result_t = rx_handler_result;
using rx_handler_func_t = rx_handler_result_t(skbuff** pskb);

// One CPU's traffic counters of a software device (tunnels).
struct pcpu_sw_netstats {
    u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
    seqcount syncp;  // writers bump it around updates
};

struct net_device_ops {
    int (*ndo_init)(net_device* dev);
    void (*ndo_uninit)(net_device* dev);
    int (*ndo_open)(net_device* dev);
    int (*ndo_stop)(net_device* dev);
    netdev_tx_t (*ndo_start_xmit)(skbuff* skb, net_device* dev);
    // fallback is the core's own choice, for a driver that wants it for
    // some frames.
    u16 (*ndo_select_queue)(net_device* dev, skbuff* skb, void* accel_priv,
                            u16 (*fallback)(net_device* dev, skbuff* skb));
    void (*ndo_change_rx_flags)(net_device* dev, int flags);
    void (*ndo_set_rx_mode)(net_device* dev);
    int (*ndo_set_mac_address)(net_device* dev, void* addr);
    int (*ndo_validate_addr)(net_device* dev);
    int (*ndo_do_ioctl)(net_device* dev, void* ifr, int cmd);
    int (*ndo_set_config)(net_device* dev, void* map);
    int (*ndo_change_mtu)(net_device* dev, int new_mtu);
    void (*ndo_tx_timeout)(net_device* dev);
    rtnl_link_stats64* (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* storage);
    net_device_stats* (*ndo_get_stats)(net_device* dev);
    int (*ndo_vlan_rx_add_vid)(net_device* dev, u16 proto, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(net_device* dev, u16 proto, u16 vid);
    netdev_features_t (*ndo_fix_features)(net_device* dev, netdev_features_t features);
    int (*ndo_set_features)(net_device* dev, netdev_features_t features);
    // What of `features` the device can do for this frame.
    netdev_features_t (*ndo_features_check)(skbuff* skb, net_device* dev, netdev_features_t features);
    // The neighbour cache's hooks: a device's parameter set, and each entry.
    int (*ndo_neigh_setup)(net_device* dev, neigh_parms* parms);
    int (*ndo_neigh_construct)(neighbour* n);
    void (*ndo_neigh_destroy)(neighbour* n);
    // A socket's reader polls the receive context itself, with bottom
    // halves off: the frames it took in, or LL_FLUSH_FAILED when the
    // context is busy elsewhere (the reader then stops polling it).
    int (*ndo_busy_poll)(napi_struct* napi);
    // Carrier switched by the administrator (software devices).
    int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
    int (*ndo_get_phys_port_id)(net_device* dev, netdev_phys_item_id* ppid);
    // A master device takes a slave below it, or lets it go.
    int (*ndo_add_slave)(net_device* dev, net_device* slave_dev);
    int (*ndo_del_slave)(net_device* dev, net_device* slave_dev);
    // Forwarding-database entries (static link-layer addresses the device,
    // or the bridge it is a port of, accepts) and bridge-port settings.
    int (*ndo_fdb_add)(ndmsg* ndm, nlattr** tb, net_device* dev, const u8* addr, u16 vid, u16 flags);
    int (*ndo_fdb_del)(ndmsg* ndm, nlattr** tb, net_device* dev, const u8* addr, u16 vid);
    int (*ndo_fdb_dump)(skbuff* skb, netlink_callback* cb, net_device* dev, net_device* filter_dev, int idx);
    int (*ndo_bridge_setlink)(net_device* dev, nlmsghdr* nlh, u16 flags);
    int (*ndo_bridge_getlink)(skbuff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask);
    int (*ndo_bridge_dellink)(net_device* dev, nlmsghdr* nlh, u16 flags);
};
constexpr int LL_FLUSH_FAILED = -1;

struct net_device {
    char name[IFNAMSIZ];
    hash_list_link name_hlist;
    char* ifalias;
    unsigned long mem_end, mem_start, base_addr;
    int irq;
    unsigned long state;  // link state bits, atomic bit operations only
    list_link dev_list;
    list_link napi_list;
    list_link unreg_list;
    list_link close_list;
    list_link ptype_all;
    list_link ptype_specific;
    struct {
        list_link upper;
        list_link lower;
    } adj_list, all_adj_list;
    netdev_features_t features, hw_features, wanted_features, vlan_features, hw_enc_features, mpls_features;
    int ifindex;
    int iflink;
    net_device_stats stats;
    atomic_t rx_dropped;  // kept by the core
    atomic_t tx_dropped;
    atomic_t carrier_changes;
    const net_device_ops* netdev_ops;
    const ethtool_ops* ethtool_ops_;
    const header_ops* header_ops_;
    unsigned flags;
    unsigned priv_flags;
    unsigned short gflags;
    unsigned short padded;  // alignment offset inside the allocated block
    u8 operstate;
    u8 link_mode;
    u8 if_port;
    u8 dma;
    unsigned mtu;
    u16 type;
    u16 hard_header_len;
    u16 needed_headroom;
    u16 needed_tailroom;
    u8 perm_addr[MAX_ADDR_LEN];
    u8 addr_assign_type;
    u8 addr_len;
    u16 neigh_priv_len;
    u16 dev_id;
    u16 dev_port;
    spinlock addr_list_lock;  // guards: the address lists (uc, mc), taken with bottom halves off
    netdev_hw_addr_list uc;   // secondary unicast addresses
    netdev_hw_addr_list mc;   // multicast addresses the receive filter accepts
    u8 name_assign_type;
    bool uc_promisc;
    unsigned promiscuity;
    unsigned allmulti;
    void* ip_ptr;  // IPv4 per-device data
    void* ip6_ptr;
    void* ieee80211_ptr;
    // The device's own addresses; the first entry's bytes are the current
    // hardware address, which dev_addr points at.
    netdev_hw_addr_list dev_addrs;
    u8* dev_addr;
    u8 broadcast[MAX_ADDR_LEN];
    netdev_rx_queue* _rx;
    unsigned num_rx_queues;
    unsigned real_num_rx_queues;
    pcpu_sw_netstats* tstats;  // a tunnel's per-CPU counters (NR_CPUS records), or null
    rx_handler_func_t* rx_handler;  // read under RCU
    void* rx_handler_data;
    void* ingress_queue;
    netdev_queue* _tx;
    unsigned num_tx_queues;
    unsigned real_num_tx_queues;
    qdisc* qdisc_;
    unsigned long tx_queue_len;
    spinlock tx_global_lock;
    unsigned long gro_flush_timeout;
    xps_dev_maps* xps_maps;  // read under RCU; replaced under xps_map_mutex
    kset* queues_kset;       // /sys/class/net/<name>/queues
    int* pcpu_refcnt;  // per-CPU reference counts; their sum is the count
    list_link todo_list;
    hash_list_link index_hlist;
    list_link link_watch_list;
    u8 reg_state;
    bool dismantle;
    u16 rtnl_link_state;
    void (*destructor)(net_device* dev);
    net* nd_net;
    device dev;  // the device-model object (/sys/class/net/<name>)
    // Extra attribute groups of the directory: a driver's in slot 0, then
    // statistics (and wireless); null-terminated.
    const attribute_group* sysfs_groups[4];
    const rtnl_link_ops* rtnl_link_ops_;
    unsigned gso_max_size;
    u16 gso_max_segs;
    u16 gso_min_segs;
    int group;
    void* phydev;
    unsigned long watchdog_timeo;
    timer_list watchdog_timer;  // the transmit watchdog; holds a device reference while armed
    unsigned long trans_start;  // when the watchdog was armed: the start of queues that never sent
    unsigned long last_rx;
    // Wireless extensions: the driver's own handler table and spy data.
    const struct wext_handler_table* wireless_handlers;
    struct iw_public_data* wireless_data;
};

// How a device builds and parses its link-layer header; the neighbour
// cache keeps a ready-made header through cache and cache_update.
struct hh_cache;
struct header_ops {
    // type in host order; a negative result is an incomplete header (its
    // length) that resolution must complete.
    int (*create)(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len);
    int (*parse)(const skbuff* skb, u8* haddr);
    int (*rebuild)(skbuff* skb);
    // type big-endian, as the route family's protocol number.
    int (*cache)(const neighbour* neigh, hh_cache* hh, u16 type);
    void (*cache_update)(hh_cache* hh, const net_device* dev, const u8* haddr);
};

static inline int dev_hard_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr,
                                  unsigned len) {
    if (!dev->header_ops_ || !dev->header_ops_->create) return 0;
    return dev->header_ops_->create(skb, dev, type, daddr, saddr, len);
}

constexpr size_t NETDEV_ALIGN = 32;

static inline void* netdev_priv(const net_device* dev) {
    return reinterpret_cast<char*>(const_cast<net_device*>(dev)) + ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}
static inline net* dev_net(const net_device* dev) { return dev->nd_net; }
static inline net_device* to_net_dev(device* d) { return container_of(d, net_device, dev); }
static inline netdev_queue* netdev_get_tx_queue(const net_device* dev, unsigned index) { return &dev->_tx[index]; }
static inline bool netif_running(const net_device* dev) { return test_bit(__LINK_STATE_START, &dev->state); }
static inline bool netif_device_present(const net_device* dev) { return test_bit(__LINK_STATE_PRESENT, &dev->state); }
static inline bool netif_carrier_ok(const net_device* dev) { return !test_bit(__LINK_STATE_NOCARRIER, &dev->state); }
#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))

// The per-CPU reference count.
static inline void dev_hold(net_device* dev) {
    unsigned long flags;
    local_irq_save(flags);
    dev->pcpu_refcnt[smp_processor_id()]++;
    local_irq_restore(flags);
}
static inline void dev_put(net_device* dev) {
    unsigned long flags;
    local_irq_save(flags);
    dev->pcpu_refcnt[smp_processor_id()]--;
    local_irq_restore(flags);
}

// Notifier callbacks receive this record (the device first).
struct netdev_notifier_info {
    net_device* dev;
};
static inline net_device* netdev_notifier_info_to_dev(const void* info) {
    return static_cast<const netdev_notifier_info*>(info)->dev;
}
// A change event carries the interface flags that changed with it.
struct netdev_notifier_change_info {
    netdev_notifier_info info;
    unsigned flags_changed;
};
// What a bonding driver reports of one of its members; the core passes it
// on without reading it.
struct netdev_bonding_info {
    u8 data[40];
};
struct netdev_notifier_bonding_info {
    netdev_notifier_info info;
    netdev_bonding_info bonding_info;
};

extern "C" {
extern rwlock dev_base_lock;

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, u8 name_assign_type,
                             void (*setup)(net_device*), unsigned txqs, unsigned rxqs);
void free_netdev(net_device* dev);
void init_dummy_netdev(net_device* dev);

bool dev_valid_name(const char* name);
__must_check int dev_alloc_name(net_device* dev, const char* name);
__must_check int dev_change_name(net_device* dev, const char* newname);
int dev_set_alias(net_device* dev, const char* alias, size_t len);
int netdev_get_name(net* ns, char* name, int ifindex);

__must_check int register_netdevice(net_device* dev);
__must_check int register_netdev(net_device* dev);
void unregister_netdevice_queue(net_device* dev, list_link* head);
void unregister_netdevice_many(list_link* head);
void unregister_netdev(net_device* dev);
void netdev_run_todo();
int netdev_refcnt_read(const net_device* dev);

int register_netdevice_notifier(notifier* nb);
int unregister_netdevice_notifier(notifier* nb);
int call_netdevice_notifiers(unsigned long val, net_device* dev);
int call_netdevice_notifiers_info(unsigned long val, net_device* dev, netdev_notifier_info* info);
void netdev_state_change(net_device* dev);
void netdev_features_change(net_device* dev);
void netdev_notify_peers(net_device* dev);
void netdev_bonding_info_change(net_device* dev, const netdev_bonding_info* bonding_info);

net_device* __dev_get_by_name(net* ns, const char* name);
net_device* dev_get_by_name_rcu(net* ns, const char* name);
net_device* dev_get_by_name(net* ns, const char* name);
net_device* __dev_get_by_index(net* ns, int ifindex);
net_device* dev_get_by_index_rcu(net* ns, int ifindex);
net_device* dev_get_by_index(net* ns, int ifindex);
net_device* dev_getbyhwaddr_rcu(net* ns, u16 type, const char* hwaddr);
net_device* __dev_getfirstbyhwtype(net* ns, u16 type);
net_device* dev_getfirstbyhwtype(net* ns, u16 type);
net_device* __dev_get_by_flags(net* ns, unsigned short flags, unsigned short mask);

rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage);
void netdev_stats_to_stats64(rtnl_link_stats64* stats64, const net_device_stats* netdev_stats);
void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops* ops);
void dev_set_group(net_device* dev, int group);
int netdev_boot_setup_check(net_device* dev);
unsigned long netdev_boot_base(const char* prefix, int unit);
int dev_change_net_namespace(net_device* dev, net* ns, const char* pat);
void synchronize_net();
__printf(3, 4) void netdev_printk(const char* level, const net_device* dev, const char* format, ...);
void netdev_rx_csum_fault(net_device* dev);
const char* netdev_drivername(const net_device* dev);

// NAPI contexts: the driver adds them with its poll function, schedules
// them from its interrupt and completes them when a poll used less than
// its budget.
void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight);
void netif_napi_del(napi_struct* napi);
// The busy-poll registry: a driver whose operations poll for sockets
// gives each receive context an id that the sockets fed by it learn.
void napi_hash_add(napi_struct* napi);
void napi_hash_del(napi_struct* napi);
napi_struct* napi_by_id(unsigned napi_id);  // under RCU
void napi_enable(napi_struct* n);
void napi_disable(napi_struct* n);
bool napi_schedule_prep(napi_struct* n);
void __napi_schedule(napi_struct* n);
void __napi_schedule_irqoff(napi_struct* n);  // interrupts already off
void __napi_complete(napi_struct* n);
void napi_complete_done(napi_struct* n, int work_done);
}

static inline void napi_schedule(napi_struct* n) {
    if (napi_schedule_prep(n)) __napi_schedule(n);
}
static inline void napi_complete(napi_struct* n) { napi_complete_done(n, 0); }

static inline net_device* alloc_netdev(int sizeof_priv, const char* name, u8 name_assign_type,
                                       void (*setup)(net_device*)) {
    return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
static inline void unregister_netdevice(net_device* dev) { unregister_netdevice_queue(dev, nullptr); }

#define netdev_emerg(dev, fmt, ...) netdev_printk(KERN_EMERG, dev, fmt, ##__VA_ARGS__)
#define netdev_alert(dev, fmt, ...) netdev_printk(KERN_ALERT, dev, fmt, ##__VA_ARGS__)
#define netdev_crit(dev, fmt, ...) netdev_printk(KERN_CRIT, dev, fmt, ##__VA_ARGS__)
#define netdev_err(dev, fmt, ...) netdev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define netdev_warn(dev, fmt, ...) netdev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define netdev_notice(dev, fmt, ...) netdev_printk(KERN_NOTICE, dev, fmt, ##__VA_ARGS__)
#define netdev_info(dev, fmt, ...) netdev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)

// A hardware address in socket-address form: the hardware type, then the
// address bytes.
struct sockaddr_hw {
    u16 sa_family;
    u8 sa_data[MAX_ADDR_LEN];
};

// Flags that change without a notifier event of their own.
constexpr unsigned IFF_VOLATILE = IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_MASTER | IFF_SLAVE |
                                  IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT | IFF_ECHO;

extern "C" {
// State changes (RTNL held).
__must_check int dev_open(net_device* dev);
int dev_close(net_device* dev);
// A batch (linked through close_list) stops together: one wait for the
// transmitters of all. The list comes back empty; the __ forms send only
// the going-down events and leave the list as it is.
int dev_close_many(list_link* head);
int __dev_close_many(list_link* head);
int __dev_close(net_device* dev);
unsigned dev_get_flags(const net_device* dev);
int __dev_change_flags(net_device* dev, unsigned flags);
int dev_change_flags(net_device* dev, unsigned flags);
// Counted users of promiscuous and all-multicast mode: the flag is set
// while the count is non-zero. -EOVERFLOW when the count would wrap.
__must_check int __dev_set_promiscuity(net_device* dev, int inc, bool notify);
__must_check int dev_set_promiscuity(net_device* dev, int inc);
__must_check int __dev_set_allmulti(net_device* dev, int inc, bool notify);
__must_check int dev_set_allmulti(net_device* dev, int inc);
void __dev_notify_flags(net_device* dev, unsigned old_flags, unsigned gchanges);
int dev_set_mtu(net_device* dev, int new_mtu);
int dev_change_carrier(net_device* dev, bool new_carrier);
// A receive handler of an upper device on a lower one (RTNL): -EBUSY when
// the device has one; unregistering waits until no receive runs it.
int netdev_rx_handler_register(net_device* dev, rx_handler_func_t* rx_handler, void* rx_handler_data);
void netdev_rx_handler_unregister(net_device* dev);
// A frame from another device received on dev (virtual pairs): 0, or 1 when
// dev is down or the frame too long, counted as a receive drop on dev.
int dev_forward_skb(net_device* dev, skbuff* skb);
int __dev_forward_skb(net_device* dev, skbuff* skb);
bool is_skb_forwardable(const net_device* dev, const skbuff* skb);
// Clears what a packet carries of the host it leaves (route, transforms,
// tracking, stamp); xnet: it crosses namespaces, so its owner and mark go.
void skb_scrub_packet(skbuff* skb, bool xnet);

// Stacked devices (RTNL for changes). -EBUSY for a loop or a second
// master, -EEXIST for a pair linked already.
int netdev_upper_dev_link(net_device* dev, net_device* upper_dev);
int netdev_master_upper_dev_link(net_device* dev, net_device* upper_dev);
int netdev_master_upper_dev_link_private(net_device* dev, net_device* upper_dev, void* upper_priv);
void netdev_upper_dev_unlink(net_device* dev, net_device* upper_dev);
bool netdev_has_upper_dev(net_device* dev, net_device* upper_dev);
net_device* netdev_master_upper_dev_get(net_device* dev);
net_device* netdev_master_upper_dev_get_rcu(net_device* dev);
// Walkers: *iter starts at the list head (&dev->adj_list.upper and so on)
// and moves one record per call; null at the end.
net_device* netdev_upper_get_next_dev_rcu(net_device* dev, list_link** iter);
net_device* netdev_all_upper_get_next_dev_rcu(net_device* dev, list_link** iter);
net_device* netdev_lower_get_next(net_device* dev, list_link** iter);
void* netdev_lower_get_next_private(net_device* dev, list_link** iter);
void* netdev_lower_get_next_private_rcu(net_device* dev, list_link** iter);
void* netdev_lower_get_first_private_rcu(net_device* dev);
void* netdev_lower_dev_get_private(net_device* dev, net_device* lower_dev);
void* netdev_adjacent_get_private(list_link* adj_list);
int dev_get_nest_level(net_device* dev, bool (*type_check)(net_device* dev));
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void netif_stacked_transfer_operstate(const net_device* rootdev, net_device* dev);
void netdev_adjacent_rename_links(net_device* dev, const char* oldname);
// The forwarding-database and bridge-link operations of a device without
// its own: entries are its unicast and multicast addresses.
int ndo_dflt_fdb_add(ndmsg* ndm, nlattr** tb, net_device* dev, const u8* addr, u16 vid, u16 flags);
int ndo_dflt_fdb_del(ndmsg* ndm, nlattr** tb, net_device* dev, const u8* addr, u16 vid);
int ndo_dflt_fdb_dump(skbuff* skb, netlink_callback* cb, net_device* dev, net_device* filter_dev, int idx);
int ndo_dflt_bridge_getlink(skbuff* skb, u32 pid, u32 seq, net_device* dev, u16 mode, u32 flags, u32 mask);
int dev_get_phys_port_id(net_device* dev, netdev_phys_item_id* ppid);
// A file of the class directory /sys/class/net.
__must_check int netdev_class_create_file_ns(const class_attr* class_attr, const void* ns);
void netdev_class_remove_file_ns(const class_attr* class_attr, const void* ns);
int dev_set_mac_address(net_device* dev, const sockaddr_hw* sa);
// Recomputes the active features from the wanted ones through the driver;
// 1 when they changed, 0 when not, -1 when the driver refused.
int __netdev_update_features(net_device* dev);
// The same, then the feature-change notice: when something changed (or the
// driver failed), or always.
void netdev_update_features(net_device* dev);
void netdev_change_features(net_device* dev);
// Link messages for a device to the link group (routing netlink).
void rtmsg_ifinfo(int type, net_device* dev, unsigned change, gfp_t flags);
skbuff* rtmsg_ifinfo_build_skb(int type, net_device* dev, unsigned change, gfp_t flags);
void rtmsg_ifinfo_send(skbuff* skb, net_device* dev, gfp_t flags);
}

// The frame's link-level source address into `haddr`: its length, or 0
// when the device has no header to parse.
static inline int dev_parse_header(const skbuff* skb, u8* haddr) {
    const net_device* dev = skb->dev;
    if (!dev->header_ops_ || !dev->header_ops_->parse) return 0;
    return dev->header_ops_->parse(skb, haddr);
}

// A handler for received frames of one protocol (or every frame: taps).
struct packet_type {
    u16 type;         // protocol number in network byte order, ETH_P_ALL for taps
    net_device* dev;  // only frames of this device, or any when null
    int (*func)(skbuff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
    void* af_packet_priv;
    list_link list;
    // For a tap that serves several sockets: true when `sk` is one of
    // them, so that what it sends is not handed back to it.
    bool (*id_match)(packet_type* pt, struct sock* sk);
};
constexpr u16 ETH_P_ALL = 0x0003;
constexpr u16 ETH_P_IP = 0x0800;
constexpr u16 ETH_P_ARP = 0x0806;
constexpr u16 ETH_P_TEB = 0x6558;  // transparent Ethernet: a whole frame inside a tunnel
constexpr u16 ETH_P_802_3 = 0x0001;
constexpr u16 ETH_P_802_2 = 0x0004;
constexpr int NET_RX_SUCCESS = 0;
constexpr int NET_RX_DROP = 1;

// Packet classes (skbuff::rx_kind).
enum : u8 {
    PACKET_HOST = 0,
    PACKET_BROADCAST = 1,
    PACKET_MULTICAST = 2,
    PACKET_OTHERHOST = 3,
    PACKET_OUTGOING = 4,
    PACKET_LOOPBACK = 5,
    PACKET_USER = 6,    // a netlink message to a user socket (monitor devices)
    PACKET_KERNEL = 7,  // a netlink message to the kernel
};

// A CPU's flow limit: which buckets of flow hashes the last 128 frames
// queued while its backlog was half full came from; a flow that fills more
// than half the history loses its frames first.
constexpr unsigned FLOW_LIMIT_HISTORY = 128;
struct sd_flow_limit {
    u64 count;  // frames dropped by the limit
    unsigned num_buckets;
    unsigned history_head;
    unsigned history[FLOW_LIMIT_HISTORY];  // wide enough for any table length
    rcu_head rcu;
    u8 buckets[];
};

// Per-CPU receive state.
struct softnet_data {
    list_link poll_list;
    skbuff_queue process_queue;
    unsigned processed;
    unsigned time_squeeze;
    unsigned cpu_collision;
    unsigned received_rps;
    unsigned input_queue_head;
    unsigned input_queue_tail;
    unsigned dropped;
    skbuff_queue input_pkt_queue;
    napi_struct backlog;
    // Steering: CPUs whose backlogs this CPU filled and must kick before it
    // leaves the receive soft interrupt, and the call that kicks this one.
    softnet_data* rps_ipi_list;
    softnet_data* rps_ipi_next;
    smp_call_entry csd;
    unsigned cpu;
    sd_flow_limit* flow_limit;  // read under RCU; replaced under flow_limit_update_mutex
    // Transmit side: qdiscs waiting to run again, and frames freed from
    // interrupt context (both for the transmit soft interrupt).
    qdisc* output_queue;
    qdisc** output_queue_tailp;
    skbuff* completion_queue;
};

// Receive merging's state of a frame, in its control block while it is
// inside GRO.
struct napi_gro_cb {
    void* frag0;       // headers readable from the first page fragment (null: from the data)
    u32 frag0_len;
    s32 data_offset;   // how far the offloads' header parsing has come, from the data
    u16 flush;         // non-zero: this frame must not be held or merged into
    u16 flush_id;      // the offloads' own
    u16 count;         // frames merged into a held frame
    u8 same_flow : 1, udp_mark : 1, csum_valid : 1, csum_cnt : 3, free : 2;
    u8 is_ipv6 : 1;    // the UDP layer's network header is IPv6's
    u8 proto;          // what a tunnel's UDP payload is (its offload's ipproto)
    unsigned long age;  // jiffies when it became a held frame
    u32 csum;
    skbuff* last;      // the last frame of a held frame's chain
};
static_assert(sizeof(napi_gro_cb) <= sizeof(skbuff::ctl_buf));
static inline napi_gro_cb* NAPI_GRO_CB(skbuff* skb) { return reinterpret_cast<napi_gro_cb*>(skb->ctl_buf); }

// free values: the merged frame may be freed, or only its descriptor.
constexpr u8 NAPI_GRO_FREE = 1;
constexpr u8 NAPI_GRO_FREE_STOLEN_HEAD = 2;

enum gro_result : int {
    GRO_MERGED = 0,
    GRO_MERGED_FREE = 1,
    GRO_HELD = 2,
    GRO_NORMAL = 3,
    GRO_DROP = 4,
};

// Where the offloads' header parsing stands, and the payload behind it.
// Headers are read in place from the first page fragment of a frame held
// all in pages, else from the linear area; the payload may lie in pages.
static inline int skb_gro_offset(skbuff* skb) { return NAPI_GRO_CB(skb)->data_offset; }
static inline u32 skb_gro_len(skbuff* skb) { return skb->len - static_cast<u32>(NAPI_GRO_CB(skb)->data_offset); }
static inline void skb_gro_pull(skbuff* skb, u32 len) { NAPI_GRO_CB(skb)->data_offset += static_cast<s32>(len); }
// The `hlen` bytes at the data offset, or null when they are not at hand.
static inline u8* skb_gro_header(skbuff* skb, u32 hlen) {
    const napi_gro_cb* cb = NAPI_GRO_CB(skb);
    const u32 off = static_cast<u32>(cb->data_offset);
    if (cb->frag0 && off + hlen <= cb->frag0_len) return static_cast<u8*>(cb->frag0) + off;
    return off + hlen <= skb_headlen(skb) ? skb->data + off : nullptr;
}

// A protocol's offloads: merging on receive and segmentation on transmit.
struct packet_offload {
    u16 type;  // network order
    skbuff* (*gso_segment)(skbuff* skb, netdev_features_t features);
    // Parses the frame's header at the data offset, marks the held frames
    // of other flows or to flush, may merge the frame into one (setting its
    // same_flow), and returns the link of a held frame to complete now.
    skbuff** (*gro_receive)(skbuff** head, skbuff* skb);
    int (*gro_complete)(skbuff* skb, int nhoff);
    list_link list;
};

extern "C" {
// Receive hooks a loadable module may fill: non-zero takes the frame.
using netif_rx_hook_t = int (*)(skbuff* skb);
extern netif_rx_hook_t brcm_netif_rx_hook[2];
// Address lists: unicast and multicast entries of a device, each change
// reprogramming its receive filter.
void dev_uc_init(net_device* dev);
void dev_mc_init(net_device* dev);
__must_check int dev_uc_add(net_device* dev, const u8* addr);
__must_check int dev_uc_add_excl(net_device* dev, const u8* addr);
__must_check int dev_uc_del(net_device* dev, const u8* addr);
__must_check int dev_mc_add(net_device* dev, const u8* addr);
__must_check int dev_mc_add_excl(net_device* dev, const u8* addr);
__must_check int dev_mc_add_global(net_device* dev, const u8* addr);
__must_check int dev_mc_del(net_device* dev, const u8* addr);
__must_check int dev_mc_del_global(net_device* dev, const u8* addr);
void dev_uc_flush(net_device* dev);
void dev_mc_flush(net_device* dev);
// Copies an upper device's list down to a lower device and back out.
__must_check int dev_uc_sync(net_device* to, net_device* from);
__must_check int dev_uc_sync_multiple(net_device* to, net_device* from);
void dev_uc_unsync(net_device* to, net_device* from);
__must_check int dev_mc_sync(net_device* to, net_device* from);
__must_check int dev_mc_sync_multiple(net_device* to, net_device* from);
void dev_mc_unsync(net_device* to, net_device* from);
// The same copies between two lists of addresses of one length, for
// stacked devices that keep lists of their own.
void __hw_addr_init(netdev_hw_addr_list* list);
__must_check int __hw_addr_sync(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int addr_len);
__must_check int __hw_addr_sync_multiple(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int addr_len);
void __hw_addr_unsync(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int addr_len);
// For drivers that program their filter entry by entry.
int __hw_addr_sync_dev(netdev_hw_addr_list* list, net_device* dev, int (*sync)(net_device*, const u8*),
                       int (*unsync)(net_device*, const u8*));
// The own-address list, changed under RTNL.
int dev_addr_init(net_device* dev);
void dev_addr_flush(net_device* dev);
int dev_addr_add(net_device* dev, const u8* addr, u8 type);
int dev_addr_del(net_device* dev, const u8* addr, u8 type);
void __hw_addr_unsync_dev(netdev_hw_addr_list* list, net_device* dev, int (*unsync)(net_device*, const u8*));
// The receive filter from the lists and flags; the __ form with the
// address-list lock held.
void dev_set_rx_mode(net_device* dev);
void __dev_set_rx_mode(net_device* dev);
}
#define netdev_for_each_mc_addr(ha, dev) list_for_each_entry(ha, &(dev)->mc.list, list)
#define netdev_for_each_uc_addr(ha, dev) list_for_each_entry(ha, &(dev)->uc.list, list)

extern int netdev_max_backlog;
extern int netdev_budget;
extern int weight_p;
extern atomic_t netstamp_needed;  // sockets that want receive time stamps

extern "C" {
void dev_add_pack(packet_type* pt);
void dev_remove_pack(packet_type* pt);
void __dev_remove_pack(packet_type* pt);
int netif_rx(skbuff* skb);
int netif_rx_ni(skbuff* skb);
void net_enable_timestamp();
void net_disable_timestamp();
int dev_loopback_xmit(skbuff* skb);
int netif_receive_skb(skbuff* skb);
// Frames of a NAPI poll go through receive merging (GRO).
gro_result napi_gro_receive(napi_struct* napi, skbuff* skb);
// For drivers that receive into pages: the context's frame to attach the
// page fragments of one Ethernet frame to (null without memory), and its
// hand-over once they are attached.
skbuff* napi_get_frags(napi_struct* napi);
gro_result napi_gro_frags(napi_struct* napi);
// Completes the held frames, oldest first; with flush_old only those older
// than this jiffy.
void napi_gro_flush(napi_struct* napi, bool flush_old);
void dev_add_offload(packet_offload* po);
void dev_remove_offload(packet_offload* po);
packet_offload* gro_find_receive_by_type(u16 type);
packet_offload* gro_find_complete_by_type(u16 type);
packet_offload* gso_find_segment_by_type(u16 type);
// Segments of a frame of several segments for a device that cannot cut it
// itself (an error pointer on failure; the frame is left to the caller).
skbuff* skb_gso_segment(skbuff* skb, netdev_features_t features);
__must_check int skb_checksum_help(skbuff* skb);
// The device's features that hold for this frame: its tags, encapsulation,
// segment count and network protocol can rule some out.
netdev_features_t netif_skb_features(skbuff* skb);
// The frame's network protocol (network order) behind any VLAN tags in its
// data, the tags' end in *depth when depth is given; 0 when a tag cannot
// be read.
u16 skb_network_protocol(skbuff* skb, int* depth);
// Appends the payload of `skb` behind its GRO header to the held frame at
// *head: 0 when merged (the frame is then to be freed), -E2BIG when the
// aggregate cannot take it.
__must_check int skb_gro_receive(skbuff** head, skbuff* skb);
// The frame's checksum from the data offset on, in software, with the
// partial sum in its control block: 0 when correct.
__must_check u16 __skb_gro_checksum_complete(skbuff* skb);
softnet_data* softnet_data_of(int cpu);
}

extern "C" {
// Carrier reports from drivers (any context); link watch turns them into
// operational-state changes under RTNL.
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void linkwatch_fire_event(net_device* dev);
void linkwatch_init_dev(net_device* dev);
void linkwatch_forget_dev(net_device* dev);
void linkwatch_run_queue();
}

// Transmit queue state bits (netdev_queue::state).
enum : int {
    __QUEUE_STATE_DRV_XOFF = 0,
    __QUEUE_STATE_STACK_XOFF = 1,
    __QUEUE_STATE_FROZEN = 2,
};
static inline void netif_tx_start_queue(netdev_queue* q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline void netif_tx_stop_queue(netdev_queue* q) { set_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline bool netif_tx_queue_stopped(const netdev_queue* q) { return test_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline void netif_start_queue(net_device* dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_stop_queue(net_device* dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const net_device* dev) { return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)); }
static inline void netif_tx_start_all_queues(net_device* dev) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) netif_tx_start_queue(netdev_get_tx_queue(dev, i));
}
static inline void netif_tx_stop_all_queues(net_device* dev) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

extern "C" {
// Queues a frame for transmission on its device; consumes it. Returns 0
// when the driver took it, else a positive drop result or a negative error.
int dev_queue_xmit(skbuff* skb);
// The same, the accelerator passed on to the driver's queue selection.
int dev_queue_xmit_accel(skbuff* skb, void* accel_priv);
void netif_wake_subqueue(net_device* dev, u16 queue_index);
int netif_get_num_default_rss_queues();
// LRO off on the device and every device below it (a forwarding host
// must not merge what it passes on).
void dev_disable_lro(net_device* dev);
static inline void* dev_ingress_queue_create(net_device* dev) { return dev->ingress_queue; }
// A driver restarting a queue it stopped: its qdisc runs again.
void netif_tx_wake_queue(netdev_queue* q);
// Runs the queue's qdisc from the transmit soft interrupt unless the queue
// is stopped.
void netif_schedule_queue(netdev_queue* q);
// Frees a transmitted or dropped frame from any context; from interrupt
// context the transmit soft interrupt frees it.
void dev_kfree_skb_any(skbuff* skb);
void __dev_kfree_skb_irq(skbuff* skb);
// Hands a chain of frames (through q_next) to the driver, the taps first;
// returns the frames not taken, the driver's last code in *ret. Called
// with the queue's transmit lock held.
skbuff* dev_hard_start_xmit(skbuff* first, net_device* dev, netdev_queue* txq, int* ret);
// Adapts a chain of frames to what the device can take; null when none is
// left (dropped frames are freed).
skbuff* validate_xmit_skb_list(skbuff* skb, net_device* dev);
// The transmit queue a frame goes to: the driver's choice or the core's
// (__netdev_pick_tx), always below the real number of queues unless an
// accelerator's private data was given. Sets the frame's queue.
netdev_queue* netdev_pick_tx(net_device* dev, skbuff* skb, void* accel_priv);
u16 __netdev_pick_tx(net_device* dev, skbuff* skb);
// A queue from the frame's recorded receive queue or its flow hash,
// spread over num queues.
u16 __skb_tx_hash(const net_device* dev, skbuff* skb, unsigned num);
// The queues in use, 1 up to the number allocated (-EINVAL otherwise);
// RTNL held for a registered device. Frames queued on transmit queues
// that go out of use are dropped.
int netif_set_real_num_tx_queues(net_device* dev, unsigned count);
int netif_set_real_num_rx_queues(net_device* dev, unsigned count);
// Makes queue `index` part of exactly the transmit maps of the online CPUs
// in mask (0 or -ENOMEM).
__must_check int netif_set_xps_queue(net_device* dev, const cpumask* mask, u16 index);
// For drivers steering flows in hardware: whether a flow's filter may go.
bool rps_may_expire_flow(net_device* dev, u16 rxq_index, u32 flow_id, u16 filter_id);
}
// A driver's transmit code below 0x0f: the frame was taken.
static inline bool dev_xmit_complete(int rc) { return rc < 0x0f; }
static inline void netif_wake_queue(net_device* dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
// A driver's device going away (system sleep) and coming back: its
// transmit queues stop and wake with it.
static inline void netif_device_detach(net_device* dev) {
    if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
        netif_tx_stop_all_queues(dev);
}
// The transmit watchdog lapsed while the device was away: it starts again.
extern "C" void netif_device_attach(net_device* dev);

static inline void netif_tx_wake_all_queues(net_device* dev) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}
