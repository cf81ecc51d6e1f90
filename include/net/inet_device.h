// IPv4 per-interface state: the interface's addresses, its settings record
// and the address notifier chain.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>

struct net;
struct sysctl_header;
struct nlmsghdr;

// Setting numbers of ipv4_devconf (value n lives at data[n - 1]).
enum : int {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK,
    IPV4_DEVCONF_PROXY_ARP_PVLAN,
    IPV4_DEVCONF_ROUTE_LOCALNET,
    IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_MAX = IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
};

// The 28 settings of one interface, or of "all" or "default".
struct ipv4_devconf {
    sysctl_header* sysctl;
    int data[IPV4_DEVCONF_MAX];
    unsigned long state;  // explicitly-set bits, bit n - 1 for setting n
};

struct ifaddr;
struct neigh_parms;

struct in_device {
    net_device* dev;
    atomic_t refcnt;
    int dead;
    ifaddr* ifa_list;  // primaries by scope (host first), then secondaries
    ipv4_devconf cnf;
    neigh_parms* arp_parms;  // the device's ARP settings
    rcu_callback rcu;
    // Multicast groups joined here and the IGMP state of the interface.
    spinlock mc_lock;  // guards: mc_list, mc_count, mc_tomb and every group's report state
    struct mc_group_entry* mc_list;
    int mc_count;
    struct mc_group_entry* mc_tomb;  // groups left in version 3 mode, still to be reported
    unsigned long mr_v1_seen, mr_v2_seen;  // older queriers heard until (jiffies; 0 never)
    unsigned long mr_maxdelay;
    u8 mr_qrv;  // robustness variable
    u8 mr_gq_running;
    int mr_ifc_count;  // state-change reports still to send
    timer_list mr_gq_timer;
    timer_list mr_ifc_timer;
};

// Address flags.
constexpr u32 IFA_F_SECONDARY = 0x01;
constexpr u32 IFA_F_DEPRECATED = 0x20;
constexpr u32 IFA_F_PERMANENT = 0x80;
constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFF;

struct ifaddr {
    hash_list_link hash;  // in inet_addr_lst
    ifaddr* ifa_next;
    in_device* ifa_dev;
    rcu_callback rcu;
    u32 ifa_local;  // network order
    u32 ifa_address;
    u32 ifa_mask;
    u32 ifa_broadcast;
    u8 ifa_scope;
    u8 ifa_prefixlen;
    u32 ifa_flags;
    char ifa_label[IFNAMSIZ];
    u32 ifa_valid_lft;
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp;
    unsigned long ifa_tstamp;
};

// Address chain events.
constexpr unsigned long NETDEV_ADDR_UP = NETDEV_UP;
constexpr unsigned long NETDEV_ADDR_DOWN = NETDEV_DOWN;

static inline in_device* __in_dev_get_rtnl(const net_device* dev) { return static_cast<in_device*>(dev->ip_ptr); }
static inline in_device* __in_dev_get_rcu(const net_device* dev) {
    return static_cast<in_device*>(rcu_dereference(const_cast<net_device*>(dev)->ip_ptr));
}
static inline int ipv4_devconf_get(const in_device* in_dev, int n) { return in_dev->cnf.data[n - 1]; }
static inline void ipv4_devconf_set(in_device* in_dev, int n, int v) {
    set_bit(n - 1, &in_dev->cnf.state);
    in_dev->cnf.data[n - 1] = v;
}
static inline void ipv4_devconf_setall(in_device* in_dev) { in_dev->cnf.state = (1ul << IPV4_DEVCONF_MAX) - 1; }

// The subnet mask of a prefix length, in network order.
static inline u32 inet_make_mask(int logmask) {
    return logmask ? __builtin_bswap32(~((1u << (32 - logmask)) - 1)) : 0;
}
static inline int inet_mask_len(u32 mask) {
    u32 hmask = __builtin_bswap32(mask);
    return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
static inline bool bad_mask(u32 mask, u32 addr) {
    u32 hmask;
    if (addr & (mask = ~mask)) return true;
    hmask = __builtin_bswap32(mask);
    return (hmask & (hmask + 1)) != 0;
}
static inline bool inet_ifa_match(u32 addr, const ifaddr* ifa) { return !((addr ^ ifa->ifa_address) & ifa->ifa_mask); }
static inline bool inet_ifa_match_mask(u32 a, u32 b, u32 mask) { return !((a ^ b) & mask); }

// Walks the primary addresses of an in_device (the list is ordered so that
// they come first).
#define for_primary_ifa(in_dev) \
    for (ifaddr* ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)
#define for_ifa(in_dev) for (ifaddr* ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)

extern "C" {
extern ipv4_devconf ipv4_devconf_all;
extern ipv4_devconf ipv4_devconf_dflt;

int register_inetaddr_notifier(notifier* nb);
int unregister_inetaddr_notifier(notifier* nb);
in_device* inetdev_by_index(net* ns, int ifindex);
void in_dev_finish_destroy(in_device* idev);
u32 inet_select_addr(const net_device* dev, u32 dst, int scope);
u32 inet_confirm_addr(net* ns, in_device* in_dev, u32 dst, u32 local, int scope);
net_device* __ip_dev_find(net* ns, u32 addr, bool devref);
int inet_addr_onlink(in_device* in_dev, u32 a, u32 b);
ifaddr* inet_ifa_byprefix(in_device* in_dev, u32 prefix, u32 mask);
int devinet_ioctl(net* ns, unsigned cmd, void* arg);
int inet_gifconf(net_device* dev, char* buf, int len);
int inet_abc_len(u32 addr);
void devinet_init();
// The address generation of a namespace: bumped on every address change.
int dev_addr_genid(net* ns);
}

// A setting that is on when the interface or "all" has it.
static inline bool ipv4_devconf_any(const in_device* in_dev, int n) {
    return ipv4_devconf_get(in_dev, n) || ipv4_devconf_all.data[n - 1];
}
// The larger of the interface's and "all"'s value.
static inline int ipv4_devconf_max(const in_device* in_dev, int n) {
    int a = ipv4_devconf_get(in_dev, n), b = ipv4_devconf_all.data[n - 1];
    return a > b ? a : b;
}

static inline void in_dev_put(in_device* idev) {
    if (atomic_dec_and_test(&idev->refcnt)) in_dev_finish_destroy(idev);
}
static inline void in_dev_hold(in_device* idev) { atomic_inc(&idev->refcnt); }
static inline in_device* in_dev_get(const net_device* dev) {
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (in_dev) in_dev_hold(in_dev);
    rcu_read_unlock();
    return in_dev;
}
