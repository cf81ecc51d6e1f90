// The IPv4 forwarding information base: route requests, shared route
// information with its next hop, the tables and their lookups.
#pragma once

#include <asm/atomic.h>
#include <net/dst.h>
#include <net/flow.h>
#include <ulvek/compiler.h>
#include <ulvek/cpumask.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>

struct net;
struct net_device;
struct nlattr;
struct nlmsghdr;
struct skbuff;
struct netlink_callback;
struct ifaddr;
struct in_device;

// Route types.
enum : u8 {
    RTN_UNSPEC = 0,
    RTN_UNICAST,
    RTN_LOCAL,
    RTN_BROADCAST,
    RTN_ANYCAST,
    RTN_MULTICAST,
    RTN_BLACKHOLE,
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,
    RTN_NAT,
    RTN_XRESOLVE,
    RTN_MAX = RTN_XRESOLVE,
};

// Scopes: larger is narrower.
enum : u8 {
    RT_SCOPE_UNIVERSE = 0,
    RT_SCOPE_SITE = 200,
    RT_SCOPE_LINK = 253,
    RT_SCOPE_HOST = 254,
    RT_SCOPE_NOWHERE = 255,
};

// Route protocols (who made the route).
enum : u8 { RTPROT_UNSPEC = 0, RTPROT_REDIRECT = 1, RTPROT_KERNEL = 2, RTPROT_BOOT = 3, RTPROT_STATIC = 4 };

// Table ids.
enum : u32 { RT_TABLE_UNSPEC = 0, RT_TABLE_COMPAT = 252, RT_TABLE_DEFAULT = 253, RT_TABLE_MAIN = 254, RT_TABLE_LOCAL = 255 };

// Next-hop and route flags.
constexpr u32 RTNH_F_DEAD = 0x1;
constexpr u32 RTNH_F_PERVASIVE = 0x2;
constexpr u32 RTNH_F_ONLINK = 0x4;

// Route-message attributes.
enum : int {
    RTA_UNSPEC,
    RTA_DST,
    RTA_SRC,
    RTA_IIF,
    RTA_OIF,
    RTA_GATEWAY,
    RTA_PRIORITY,
    RTA_PREFSRC,
    RTA_METRICS,
    RTA_MULTIPATH,
    RTA_PROTOINFO,
    RTA_FLOW,
    RTA_CACHEINFO,
    RTA_SESSION,
    RTA_MP_ALGO,
    RTA_TABLE,
    RTA_MARK,
    RTA_MFC_STATS,
    RTA_MAX = RTA_MFC_STATS,
};

// Metric numbers.
enum : int {
    RTAX_LOCK = 1,  // bit n: metric n is locked
    RTAX_MTU = 2,
    RTAX_WINDOW = 3,
    RTAX_RTT = 4,
    RTAX_ADVMSS = 8,
    RTAX_HOPLIMIT = 10,
    RTAX_INITCWND = 11,  // segments
    RTAX_FEATURES = 12,  // RTAX_FEATURE_* bits
    RTAX_INITRWND = 14,  // segments
    RTAX_RTO_MIN = 13,  // milliseconds
    RTAX_QUICKACK = 15,  // non-zero: the route's connections never delay ACKs for ping-pong
    RTAX_CC_ALGO = 16,  // RTAX_MAX: net/dst.h
};

constexpr u32 RTAX_FEATURE_ECN = 1 << 0;  // ECN is wanted on the route's connections

// Whether a route's `metric` is locked (the administrator fixed it).
static inline bool dst_metric_locked(const dst* d, int metric) {
    return dst_metric_raw(d, RTAX_LOCK) & (1u << metric);
}
static inline bool dst_feature(const dst* d, u32 feature) { return dst_metric_raw(d, RTAX_FEATURES) & feature; }

// The route-message payload header.
struct rtmsg {
    u8 rtm_family;
    u8 rtm_dst_len;
    u8 rtm_src_len;
    u8 rtm_tos;
    u8 rtm_table;
    u8 rtm_protocol;
    u8 rtm_scope;
    u8 rtm_type;
    u32 rtm_flags;
};
static_assert(sizeof(rtmsg) == 12);
constexpr u32 RTM_F_NOTIFY = 0x100;
constexpr u32 RTM_F_CLONED = 0x200;

// A route request, from a message, an ioctl or the kernel itself.
struct fib_config {
    u8 fc_dst_len;
    u8 fc_tos;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u32 fc_table;
    u32 fc_dst;
    u32 fc_gw;
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    u32 fc_prefsrc;
    nlattr* fc_mx;
    nlattr* fc_mp;
    int fc_mx_len;
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    nlmsghdr* fc_nlh;
    net* fc_nlnet;
    u32 fc_portid;
};

struct fib_info;
struct ip_route_entry;
struct fib_nh_exception;

struct fib_nh {
    net_device* nh_dev;  // held; null for error routes
    hash_list_link nh_hash;
    fib_info* nh_parent;
    u32 nh_flags;
    u8 nh_scope;
    int nh_oif;
    u32 nh_gw;
    u32 nh_saddr;
    int nh_saddr_genid;
    // Routes made through this next hop, reused while valid: one for input
    // and one per CPU for output (net/ipv4/route).
    ip_route_entry* nh_rth_input;
    ip_route_entry* nh_pcpu_rth_output[NR_CPUS];
    // What was learned about single destinations behind this next hop
    // (path MTU, redirects): a hash of chains, made on first use.
    fib_nh_exception** nh_exceptions;
};

// A destination's path MTU or first hop as learned from ICMP.
struct fib_nh_exception {
    fib_nh_exception* fnhe_next;
    int fnhe_genid;
    u32 fnhe_daddr;
    u32 fnhe_pmtu;
    u32 fnhe_gw;
    unsigned long fnhe_expires;
    ip_route_entry* fnhe_rth_input;
    ip_route_entry* fnhe_rth_output;
    unsigned long fnhe_stamp;
    rcu_callback rcu;
};

struct fib_info {
    hash_list_link fib_hash;
    hash_list_link fib_lhash;
    net* fib_net;
    int fib_treeref;
    atomic_t fib_clntref;
    u32 fib_flags;
    u8 fib_dead;
    u8 fib_protocol;
    u8 fib_scope;
    u8 fib_type;
    u32 fib_prefsrc;
    u32 fib_priority;
    u32* fib_metrics;  // 16 values, or the shared zero array
    int fib_nhs;
    rcu_callback rcu;
    fib_nh fib_nh_;
};

struct fib_table;

struct fib_lookup_result {
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    fib_info* fi;
    fib_table* table;
    list_link* fa_head;
};

struct tnode;

struct fib_table {
    hash_list_link tb_hlist;
    u32 tb_id;
    int tb_default;
    int tb_num_default;
    tnode* root;
};

constexpr int FIB_TABLE_HASHSZ = 256;
constexpr int FIB_LOOKUP_NOREF = 1;


struct fib_prop {
    int error;
    u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 1];

static inline fib_nh* fib_res_nh(const fib_lookup_result& r) { return &r.fi->fib_nh_; }
static inline u32 fib_res_prefsrc(net* ns, const fib_lookup_result& r);

extern "C" {
// Trie (one per table).
fib_table* fib_trie_table(u32 id);
void fib_free_table(fib_table* tb);
int fib_table_lookup(fib_table* tb, const ipv4_flow_key* flp, fib_lookup_result* res, int flags);
int fib_table_insert(fib_table* tb, fib_config* cfg);
int fib_table_delete(fib_table* tb, fib_config* cfg);
int fib_table_flush(fib_table* tb);
int fib_table_dump(fib_table* tb, skbuff* skb, netlink_callback* cb);
void fib_trie_init();

// Shared route information.
fib_info* fib_create_info(fib_config* cfg);
void fib_release_info(fib_info* fi);
void free_fib_info(fib_info* fi);
int fib_nh_match(fib_config* cfg, fib_info* fi);
int fib_dump_info(skbuff* skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len, u8 tos,
                  fib_info* fi, unsigned flags);
void rtmsg_fib(int event, u32 key, u8 type, u8 tos, fib_info* fi, int dst_len, u32 tb_id, const fib_config* cfg,
               unsigned nlm_flags);
int fib_sync_down_addr(net* ns, u32 local);
int fib_sync_down_dev(net_device* dev, int force);
u32 fib_info_update_nh_saddr(net* ns, fib_nh* nh);
int ip_fib_check_default(u32 gw, net_device* dev);
// Among several default routes of equal priority, a gateway that ARP does
// not show dead (the route cache, for output without a named interface).
void fib_select_default(fib_lookup_result* res);
// Counts of live records, for tests and /proc.
unsigned fib_info_count();

// Front end.
fib_table* fib_get_table(net* ns, u32 id);
fib_table* fib_new_table(net* ns, u32 id);
void fib_flush(net* ns);
int fib_lookup(net* ns, const ipv4_flow_key* flp, fib_lookup_result* res);
// The lookup through the policy rules (net/ipv4/fib_rules).
int __fib_lookup(net* ns, const ipv4_flow_key* flp, fib_lookup_result* res);
int fib4_rules_init(net* ns);
void fib4_rules_exit(net* ns);
unsigned inet_addr_type(net* ns, u32 addr);
unsigned inet_dev_addr_type(net* ns, const net_device* dev, u32 addr);
int ip_rt_ioctl(net* ns, unsigned cmd, void* arg);
void fib_add_ifaddr(ifaddr* ifa);
void fib_del_ifaddr(ifaddr* ifa, ifaddr* iprim);
void ip_fib_init();
// Invalidates every cached route: the FIB calls it when routes change.
void rt_cache_flush(net* ns);
void ip_rt_multicast_event(in_device* in_dev);
int fib_validate_source(skbuff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev);
u32 fib_compute_spec_dst(skbuff* skb);
}

static inline u32 fib_res_prefsrc(net* ns, const fib_lookup_result& r) {
    if (r.fi->fib_prefsrc) return r.fi->fib_prefsrc;
    return fib_info_update_nh_saddr(ns, fib_res_nh(r));
}
