// The IPsec core: traffic selectors, policies, security associations,
// bundles and the records through which transformation, mode and key-manager
// modules plug into it.
#pragma once

#include <asm/atomic.h>
#include <net/dst.h>
#include <net/flow_cache.h>
#include <net/route.h>
#include <net/sock.h>
#include <ulvek/compiler.h>
#include <ulvek/interrupt.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rwlock.h>
#include <ulvek/seqlock.h>
#include <ulvek/skbuff.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct net;
struct sock;
struct module;
struct net_device;
struct sysctl_header;

constexpr int XFRM_MAX_DEPTH = 6;
constexpr unsigned XFRM_MAX_FAMILY = 40;

enum : u8 { XFRM_POLICY_IN = 0, XFRM_POLICY_OUT = 1, XFRM_POLICY_FWD = 2, XFRM_POLICY_MAX = 3 };
enum : u8 { XFRM_POLICY_TYPE_MAIN = 0, XFRM_POLICY_TYPE_SUB = 1, XFRM_POLICY_TYPE_ANY = 255 };
enum : u8 { XFRM_POLICY_ALLOW = 0, XFRM_POLICY_BLOCK = 1 };
constexpr u8 XFRM_POLICY_ICMP = 2;

enum : u8 { XFRM_MODE_TRANSPORT = 0, XFRM_MODE_TUNNEL = 1, XFRM_MODE_BEET = 4, XFRM_MODE_MAX = 5 };
constexpr u8 XFRM_MODE_FLAG_TUNNEL = 0x1;

enum : u8 { IPPROTO_ESP_ = 50, IPPROTO_AH_ = 51, IPPROTO_COMP_ = 108, IPSEC_PROTO_ANY = 255 };

// Key-manager states of a security association.
enum : u8 {
    XFRM_STATE_VOID = 0,
    XFRM_STATE_ACQ = 1,
    XFRM_STATE_VALID = 2,
    XFRM_STATE_ERROR = 3,
    XFRM_STATE_EXPIRED = 4,
    XFRM_STATE_DEAD = 5,
};
// Property flags.
constexpr u8 XFRM_STATE_NOPMTUDISC = 0x4;
constexpr u8 XFRM_STATE_WILDRECV = 0x8;
constexpr u8 XFRM_STATE_ESN = 0x80;

// Type flags.
constexpr u8 XFRM_TYPE_NON_FRAGMENT = 0x1;
constexpr u8 XFRM_TYPE_REPLAY_PROT = 0x2;
constexpr u8 XFRM_TYPE_LOCAL_COADDR = 0x4;
constexpr u8 XFRM_TYPE_REMOTE_COADDR = 0x8;

// Key-manager event numbers.
constexpr u32 XFRM_MSG_EXPIRE = 24;
constexpr u32 XFRM_MSG_POLEXPIRE = 27;
constexpr u32 XFRM_MSG_NEWAE = 30;
constexpr u32 XFRM_REPLAY_UPDATE = 16;
constexpr u32 XFRM_REPLAY_TIMEOUT = 32;

// Lookup flags of xfrm_lookup.
constexpr int XFRM_LOOKUP_ICMP = 1;
constexpr int XFRM_LOOKUP_QUEUE = 2;
constexpr int XFRM_LOOKUP_KEEP_DST_REF = 4;

constexpr u64 XFRM_INF = ~0ull;

// IP-level socket options that install a socket's policy.
constexpr int IP_IPSEC_POLICY = 16;
constexpr int IP_XFRM_POLICY = 17;

union xfrm_address {
    u32 a4;
    u32 a6[4];
};
static_assert(sizeof(xfrm_address) == 16);

struct xfrm_selector {
    xfrm_address daddr;
    xfrm_address saddr;
    u16 dport;
    u16 dport_mask;
    u16 sport;
    u16 sport_mask;
    u16 family;
    u8 prefixlen_d;
    u8 prefixlen_s;
    u8 proto;
    u8 pad[3];
    int ifindex;
    u32 user;
};
static_assert(sizeof(xfrm_selector) == 56);
static_assert(offsetof(xfrm_selector, family) == 40 && offsetof(xfrm_selector, ifindex) == 48);

struct xfrm_id {
    xfrm_address daddr;
    u32 spi;  // network order
    u8 proto;
    u8 pad[3];
};
static_assert(sizeof(xfrm_id) == 24);

struct policy_template {
    xfrm_id id;
    xfrm_address saddr;
    u16 encap_family;
    u16 pad;
    u32 reqid;
    u8 mode;
    u8 share;
    u8 optional;
    u8 aalgos_all;
    u32 aalgos;
    u32 ealgos;
    u32 calgos;
};
static_assert(sizeof(policy_template) == 64);

struct xfrm_lifetime_cfg {
    u64 soft_byte_limit, hard_byte_limit;
    u64 soft_packet_limit, hard_packet_limit;
    u64 soft_add_expires_seconds, hard_add_expires_seconds;
    u64 soft_use_expires_seconds, hard_use_expires_seconds;
};
struct xfrm_lifetime_cur {
    u64 bytes, packets, add_time, use_time;
};

// The flow of a route or policy lookup. Ports in network order; ICMP flows
// carry their type and code, IPsec flows their SPI, GRE flows their key.
struct flow_desc {
    int oif;
    int iif;
    u32 mark;
    u8 tos;
    u8 scope;
    u8 proto;
    u8 flags;
    xfrm_address daddr;
    xfrm_address saddr;
    u16 sport;
    u16 dport;
    u8 icmp_type;
    u8 icmp_code;
    u8 mh_type;
    u8 pad;
    u32 spi;  // also the GRE key
};

struct xfrm_mark {
    u32 v;
    u32 m;
};

struct xfrm_policy;
struct xfrm_state;

// A policy's packet-hold queue (packets waiting for states): at most
// XFRM_MAX_QUEUE_LEN packets, retried after a wait that doubles from
// XFRM_QUEUE_TMO_MIN up to XFRM_QUEUE_TMO_MAX jiffies.
constexpr unsigned XFRM_MAX_QUEUE_LEN = 100;
constexpr unsigned long XFRM_QUEUE_TMO_MIN = 100;
constexpr unsigned long XFRM_QUEUE_TMO_MAX = 60000;
struct xfrm_policy_queue {
    skbuff_queue hold_queue;
    timer_list hold_timer;
    unsigned long timeout;
};

struct xfrm_policy_walk_entry {
    list_link all;
    u8 dead;
};

struct policy_walk_cursor {
    xfrm_policy_walk_entry walk;
    u8 type;
    u32 seq;
};

struct xfrm_policy {
    hash_list_link bydst;
    hash_list_link byidx;
    rwlock lock;  // guards: lft and curlft against the lifetime timer
    atomic_t refcnt;
    timer_list timer;
    flow_result_object fc_object;  // how the flow cache holds it
    atomic_t genid;
    u32 priority;
    u32 index;
    xfrm_mark mark;
    xfrm_selector selector;
    xfrm_lifetime_cfg lft;
    xfrm_lifetime_cur curlft;
    xfrm_policy_walk_entry walk;
    xfrm_policy_queue polq;
    u8 type;
    u8 action;
    u8 flags;
    u8 xfrm_nr;
    u16 family;
    net* ns;
    policy_template xfrm_vec[XFRM_MAX_DEPTH];
};

// Replay state shared with the key-manager modules.
struct xfrm_replay_state {
    u32 oseq;
    u32 seq;
    u32 bitmap;
};
struct xfrm_replay_state_esn {
    u32 bmp_len;  // bitmap words
    u32 oseq;
    u32 seq;
    u32 oseq_hi;
    u32 seq_hi;
    u32 replay_window;
    u32 bmp[];
};
static inline size_t xfrm_replay_state_esn_len(const xfrm_replay_state_esn* r) {
    return sizeof(*r) + r->bmp_len * sizeof(u32);
}

struct xfrm_encap_tmpl {
    u16 encap_type;
    u16 encap_sport;
    u16 encap_dport;
    u16 pad;
    xfrm_address encap_oa;
};
static_assert(sizeof(xfrm_encap_tmpl) == 24);

struct xfrm_replay {
    void (*advance)(xfrm_state* x, u32 net_seq);
    int (*check)(xfrm_state* x, skbuff* skb, u32 net_seq);
    int (*recheck)(xfrm_state* x, skbuff* skb, u32 net_seq);
    void (*notify)(xfrm_state* x, int event);
    int (*overflow)(xfrm_state* x, skbuff* skb);
};

struct xfrm_type;
struct xfrm_mode;
struct xfrm_state_afinfo;

struct state_walk_cursor {
    list_link all;
    u8 state;
    u8 dying;
    u8 proto;
    u32 seq;
    struct xfrm_address_filter* filter;
};

struct xfrm_address_filter {
    xfrm_address saddr;
    xfrm_address daddr;
    u16 family;
    u8 splen;
    u8 dplen;
};

struct xfrm_state {
    hash_list_link bydst;  // also the garbage-list link once dead
    hash_list_link bysrc;
    hash_list_link byspi;
    atomic_t refcnt;
    spinlock lock;  // guards: lifetime, replay and key-manager fields
    xfrm_id id;
    xfrm_selector sel;
    xfrm_mark mark;
    u32 tfcpad;
    u32 genid;
    state_walk_cursor km;
    struct {
        u32 reqid;
        u8 mode;
        u8 replay_window;
        u8 aalgo, ealgo, calgo;
        u8 flags;
        u16 family;
        xfrm_address saddr;
        int header_len;
        int trailer_len;
        u32 extra_flags;
    } props;
    xfrm_lifetime_cfg lft;
    void* aalg;
    void* ealg;
    void* calg;
    void* aead;
    xfrm_encap_tmpl* encap;
    xfrm_address* coaddr;
    xfrm_state* tunnel;
    atomic_t tunnel_users;
    xfrm_replay_state replay;
    xfrm_replay_state_esn* replay_esn;
    xfrm_replay_state preplay;
    xfrm_replay_state_esn* preplay_esn;
    const xfrm_replay* repl;
    u32 xflags;
    u32 replay_maxage;
    u32 replay_maxdiff;
    timer_list rtimer;
    struct {
        u32 replay_window;
        u32 replay;
        u32 integrity_failed;
    } stats;
    xfrm_lifetime_cur curlft;
    // Lifetime timer: on the boot-time clock, so that time spent in standby
    // counts towards the limits; its function runs in a tasklet.
    tasklet_hrtimer mtimer;
    long saved_tmo;
    unsigned long lastused;
    const xfrm_type* type;
    const xfrm_mode* inner_mode;
    const xfrm_mode* inner_mode_iaf;
    const xfrm_mode* outer_mode;
    void* data;  // the type's private data
    net* ns;
};
// Deferred-event flags.
constexpr u32 XFRM_TIME_DEFER = 0x1;
constexpr u32 XFRM_SOFT_EXPIRE = 0x2;

struct xfrm_type {
    const char* description;
    module* owner;
    u8 proto;
    u8 flags;
    int (*init_state)(xfrm_state* x);
    void (*destroy)(xfrm_state* x);
    int (*input)(xfrm_state* x, skbuff* skb);
    int (*output)(xfrm_state* x, skbuff* skb);
    int (*reject)(xfrm_state* x, skbuff* skb, const flow_desc* fl);
    int (*hdr_offset)(xfrm_state* x, skbuff* skb, u8** prevhdr);
    u32 (*mtu)(xfrm_state* x, int mtu);
};

struct xfrm_mode {
    int (*decap)(xfrm_state* x, skbuff* skb);  // header removal
    int (*input)(xfrm_state* x, skbuff* skb);
    int (*encap)(xfrm_state* x, skbuff* skb);  // header addition
    int (*output)(xfrm_state* x, skbuff* skb);
    xfrm_state_afinfo* afinfo;
    module* owner;
    unsigned mode;  // number, 0 to XFRM_MODE_MAX - 1
    unsigned flags;
};

struct xfrm_state_afinfo {
    unsigned family;
    unsigned proto;  // the family's IP-in-IP protocol
    u16 eth_proto;   // network order
    module* owner;
    const xfrm_type* type_map[256];
    xfrm_mode* mode_map[XFRM_MODE_MAX];
    int (*init_flags)(xfrm_state* x);
    void (*init_tempsel)(xfrm_selector* sel, const flow_desc* fl);
    void (*init_temprop)(xfrm_state* x, const policy_template* tmpl, const xfrm_address* daddr,
                         const xfrm_address* saddr);
    int (*tmpl_sort)(policy_template** dst, policy_template** src, int n);
    int (*state_sort)(xfrm_state** dst, xfrm_state** src, int n);
    int (*output)(sock* sk, skbuff* skb);
    int (*output_finish)(sock* sk, skbuff* skb);
    int (*extract_input)(xfrm_state* x, skbuff* skb);
    int (*extract_output)(xfrm_state* x, skbuff* skb);
    int (*transport_finish)(skbuff* skb, int async);
    void (*local_error)(skbuff* skb, u32 mtu);
};

struct xfrm_policy_afinfo {
    u16 family;
    dst_ops* dst_ops_tmpl;
    void (*garbage_collect)(net* ns);
    dst* (*dst_lookup)(net* ns, int tos, const xfrm_address* saddr, const xfrm_address* daddr);
    int (*get_saddr)(net* ns, xfrm_address* saddr, const xfrm_address* daddr);
    void (*decode_session)(skbuff* skb, flow_desc* fl, int reverse);
    int (*get_tos)(const flow_desc* fl);
    int (*setup_dst)(struct xfrm_dst* xdst, net_device* dev);
    int (*init_path)(struct xfrm_dst* path, dst* d, int nfheader_len);
    int (*fill_dst)(struct xfrm_dst* xdst, net_device* dev, const flow_desc* fl);
    dst* (*blackhole_route)(net* ns, dst* orig);
};

struct xfrm_input_afinfo {
    unsigned family;
    module* owner;
    int (*callback)(skbuff* skb, u8 protocol, int err);
};

struct km_notice {
    u32 data;  // hard flag, kind or protocol
    u32 seq;
    u32 portid;
    u32 event;
    net* ns;
};

struct xfrm_km {
    list_link all;
    const char* name;
    int (*state_notify)(xfrm_state* x, const km_notice* c);
    int (*query)(xfrm_state* x, policy_template* t, xfrm_policy* xp);
    xfrm_policy* (*user_policy)(sock* sk, int opt, u8* data, int len, int* dir);
    int (*new_mapping)(xfrm_state* x, xfrm_address* ipaddr, u16 sport);
    int (*policy_notify)(xfrm_policy* x, int dir, const km_notice* c);
    int (*report)(net* ns, u8 proto, xfrm_selector* sel, xfrm_address* addr);
    int (*migrate)(void);
    bool (*is_alive)(const km_notice* c);
};

// A bundle entry: a route entry whose output applies one transformation.
struct xfrm_dst {
    union {
        dst d;
        ip_route_entry rt;
    } u;
    dst* route;  // the route this entry's transformation sends on
    flow_result_object fc_object;  // how the flow cache holds a bundle
    xfrm_policy* pols[2];
    int num_pols;
    int num_xfrms;
    u32 xfrm_genid;
    u32 policy_genid;
    u32 route_mtu_cached;
    u32 child_mtu_cached;
    u32 route_cookie;
    u32 path_cookie;
};
constexpr u16 DST_XFRM_TUNNEL = 0x80;
constexpr u16 DST_XFRM_QUEUE = 0x100;

struct secpath {
    atomic_t refcnt;
    int len;
    xfrm_state* xvec[XFRM_MAX_DEPTH];
};

// Per-packet fields in the control area, after the family's own block.
struct xfrm_skb_cb {
    void* tunnel;
    u16 daddroff;
    u16 family;
    u32 seq_low;  // network order
    u32 seq_hi;   // network order
    u8 proto;
};
constexpr size_t XFRM_CB_OFFSET = 24;
static_assert(XFRM_CB_OFFSET + sizeof(xfrm_skb_cb) <= sizeof(skbuff::ctl_buf));
static inline xfrm_skb_cb* XFRM_CB(const skbuff* skb) {
    return reinterpret_cast<xfrm_skb_cb*>(const_cast<char*>(skb->ctl_buf) + XFRM_CB_OFFSET);
}
// The outer header's fields as the modes see them; shares the space of the
// sequence numbers, and its protocol is the secpath's next protocol.
struct xfrm_mode_skb_cb {
    u8 shared[8];
    u16 id;
    u16 frag_off;
    u8 ihl;
    u8 tos;
    u8 ttl;
    u8 optlen;
    u8 protocol;
    u8 flow_lbl[3];
};
static_assert(offsetof(xfrm_mode_skb_cb, protocol) == offsetof(xfrm_skb_cb, proto));
static_assert(XFRM_CB_OFFSET + sizeof(xfrm_mode_skb_cb) <= sizeof(skbuff::ctl_buf));
static inline xfrm_mode_skb_cb* XFRM_MODE_SKB_CB(const skbuff* skb) {
    return reinterpret_cast<xfrm_mode_skb_cb*>(const_cast<char*>(skb->ctl_buf) + XFRM_CB_OFFSET);
}

struct spd_info {
    u32 incnt, outcnt, fwdcnt;
    u32 inscnt, outscnt, fwdscnt;
    u32 spdhcnt;
    u32 spdhmcnt;
};
struct sad_info {
    u32 sadhcnt;
    u32 sadhmcnt;
    u32 sadcnt;
};

struct xfrm_policy_hash {
    hash_list_head* table;
    unsigned hmask;
    u8 dbits4, sbits4, dbits6, sbits6;
};
struct xfrm_policy_hthresh {
    work_item work;
    seqlock_t lock;
    u8 lbits4, rbits4, lbits6, rbits6;
};

// The IPsec part of a namespace.
struct net_xfrm {
    // State side; guards: state_lock.
    list_link state_all;
    hash_list_head* state_bydst;
    hash_list_head* state_bysrc;
    hash_list_head* state_byspi;
    unsigned state_hmask;
    unsigned state_num;
    work_item state_hash_work;
    spinlock state_lock;

    // Policy side; guards: policy_lock.
    list_link policy_all;
    hash_list_head* policy_byidx;
    unsigned policy_idx_hmask;
    hash_list_head policy_inexact[XFRM_POLICY_MAX];
    xfrm_policy_hash policy_bydst[XFRM_POLICY_MAX];
    unsigned policy_count[XFRM_POLICY_MAX * 2];
    work_item policy_hash_work;
    xfrm_policy_hthresh policy_hthresh;
    rwlock policy_lock;
    mutex xfrm_cfg_mutex;

    int sysctl_aevent_etime;
    int sysctl_aevent_rseqth;
    int sysctl_larval_drop;
    int sysctl_acq_expires;
    sysctl_header* sysctl_hdr;
    struct ctl_table* sysctl_table;

    dst_ops xfrm4_dst_ops;
    atomic_t flow_cache_genid;
    flow_cache flow_cache_global;
    notifier xfrm_dev_notifier;
    // Replay events go out only while a key manager listens for them.
    bool replay_events;
    net* ns;
};

extern "C" {
net_xfrm* xfrm_net(const net* ns);

// ---- Policies ----
__must_check xfrm_policy* xfrm_policy_alloc(net* ns, gfp_t gfp);
void xfrm_policy_destroy(xfrm_policy* policy);
__must_check int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl);
xfrm_policy* xfrm_policy_bysel_ctx(net* ns, u32 mark, u8 type, int dir, const xfrm_selector* sel, void* ctx,
                                   int del, int* err);
xfrm_policy* xfrm_policy_byid(net* ns, u32 mark, u8 type, int dir, u32 id, int del, int* err);
int xfrm_policy_delete(xfrm_policy* policy, int dir);
int xfrm_policy_flush(net* ns, u8 type, bool task_valid);
void xfrm_policy_walk_init(policy_walk_cursor* walk, u8 type);
int xfrm_policy_walk(net* ns, policy_walk_cursor* walk, int (*func)(xfrm_policy*, int, int, void*), void* data);
void xfrm_policy_walk_done(policy_walk_cursor* walk, net* ns);
void xfrm_spd_getinfo(net* ns, spd_info* si);
bool xfrm_selector_match(const xfrm_selector* sel, const flow_desc* fl, unsigned short family);
// The port values of a flow as selectors see them (ICMP type and code, GRE key halves...).
void xfrm_flow_ports(const flow_desc* fl, u16* sport, u16* dport);
int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* policy);
int __xfrm_sk_clone_policy(sock* sk);
void xfrm_sk_free_policy(sock* sk);
xfrm_policy* xfrm_sk_policy_lookup(sock* sk, int dir, const flow_desc* fl);
xfrm_policy* xfrm_policy_lookup_bytype(net* ns, u8 type, const flow_desc* fl, u16 family, u8 dir);
void xfrm_policy_hash_rebuild(net* ns);
void xfrm_pol_hold(xfrm_policy* policy);
void xfrm_pol_put(xfrm_policy* policy);

// ---- Bundles and policy checks ----
dst* xfrm_lookup(net* ns, dst* dst_orig, const flow_desc* fl, sock* sk, int flags);
dst* xfrm_lookup_route(net* ns, dst* dst_orig, const flow_desc* fl, sock* sk, int flags);
int __xfrm_route_forward(skbuff* skb, unsigned short family);
int __xfrm_policy_check(sock* sk, int dir, skbuff* skb, unsigned short family);
int __xfrm_decode_session(skbuff* skb, flow_desc* fl, unsigned family, int reverse);
void xfrm_garbage_collect(net* ns);
void xfrm_garbage_collect_deferred(net* ns);
int xfrm_policy_register_afinfo(xfrm_policy_afinfo* afinfo);
int xfrm_policy_unregister_afinfo(xfrm_policy_afinfo* afinfo);

// ---- States ----
__must_check xfrm_state* xfrm_state_alloc(net* ns);
int __xfrm_init_state(xfrm_state* x, bool init_replay);
int xfrm_init_state(xfrm_state* x);
int xfrm_state_add(xfrm_state* x);
void xfrm_state_insert(xfrm_state* x);
int xfrm_state_update(xfrm_state* x);
int xfrm_state_delete(xfrm_state* x);
int __xfrm_state_delete(xfrm_state* x);
void __xfrm_state_destroy(xfrm_state* x);
int xfrm_state_flush(net* ns, u8 proto, bool task_valid);
xfrm_state* xfrm_state_lookup(net* ns, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto, unsigned short family);
xfrm_state* xfrm_state_lookup_byaddr(net* ns, u32 mark, const xfrm_address* daddr, const xfrm_address* saddr,
                                     u8 proto, unsigned short family);
xfrm_state* xfrm_state_find(const xfrm_address* daddr, const xfrm_address* saddr, const flow_desc* fl,
                            policy_template* tmpl, xfrm_policy* pol, int* err, unsigned short family);
xfrm_state* xfrm_find_acq(net* ns, const xfrm_mark* mark, u8 mode, u32 reqid, u8 proto, const xfrm_address* daddr,
                          const xfrm_address* saddr, int create, unsigned short family);
xfrm_state* xfrm_find_acq_byseq(net* ns, u32 mark, u32 seq);
xfrm_state* xfrm_state_lookup_byspi(net* ns, u32 spi, unsigned short family);
xfrm_state* xfrm_stateonly_find(net* ns, u32 mark, const xfrm_address* daddr, const xfrm_address* saddr,
                                unsigned short family, u8 mode, u8 proto, u32 reqid);
u32 xfrm_get_acqseq();
int verify_spi_info(u8 proto, u32 min, u32 max);
int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high);
void xfrm_state_walk_init(state_walk_cursor* walk, u8 proto, xfrm_address_filter* filter);
int xfrm_state_walk(net* ns, state_walk_cursor* walk, int (*func)(xfrm_state*, int, void*), void* data);
void xfrm_state_walk_done(state_walk_cursor* walk, net* ns);
int xfrm_state_check_expire(xfrm_state* x);
u32 xfrm_state_mtu(xfrm_state* x, int mtu);
void xfrm_state_delete_tunnel(xfrm_state* x);
void xfrm_sad_getinfo(net* ns, sad_info* si);

// ---- Input, output and replay ----
int xfrm_input(skbuff* skb, int nexthdr, u32 spi, int encap_type);
int xfrm_input_resume(skbuff* skb, int nexthdr);
int xfrm_parse_spi(skbuff* skb, u8 nexthdr, u32* spi, u32* seq);
int xfrm_prepare_input(xfrm_state* x, skbuff* skb);
secpath* secpath_dup(secpath* src);
void __secpath_destroy(secpath* sp);
int xfrm_input_register_afinfo(const xfrm_input_afinfo* afinfo);
int xfrm_input_unregister_afinfo(const xfrm_input_afinfo* afinfo);
int xfrm_output(sock* sk, skbuff* skb);
int xfrm_output_resume(skbuff* skb, int err);
int xfrm_inner_extract_output(xfrm_state* x, skbuff* skb);
void xfrm_local_error(skbuff* skb, int mtu);
int xfrm_init_replay(xfrm_state* x);
u32 xfrm_replay_seqhi(xfrm_state* x, u32 net_seq);

// ---- Registries and key managers ----
int xfrm_register_type(const xfrm_type* type, unsigned short family);
int xfrm_unregister_type(const xfrm_type* type, unsigned short family);
int xfrm_register_mode(xfrm_mode* mode, int family);
int xfrm_unregister_mode(xfrm_mode* mode, int family);
xfrm_mode* xfrm_get_mode(unsigned encap, int family);
const xfrm_type* xfrm_get_type(u8 proto, unsigned short family);
void xfrm_put_mode(const xfrm_mode* mode);
void xfrm_put_type(const xfrm_type* type);
int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo);
int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo);
xfrm_state_afinfo* xfrm_state_get_afinfo(unsigned family);
void xfrm_state_put_afinfo(xfrm_state_afinfo* afinfo);
xfrm_policy_afinfo* xfrm_policy_get_afinfo(unsigned family);
const xfrm_input_afinfo* xfrm_input_get_afinfo(unsigned family);
int xfrm_register_km(xfrm_km* km);
int xfrm_unregister_km(xfrm_km* km);
void km_state_notify(xfrm_state* x, const km_notice* c);
void km_state_expired(xfrm_state* x, int hard, u32 portid);
void km_policy_notify(xfrm_policy* xp, int dir, const km_notice* c);
void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 portid);
int km_query(xfrm_state* x, policy_template* t, xfrm_policy* pol);
int km_new_mapping(xfrm_state* x, xfrm_address* ipaddr, u16 sport);
int km_report(net* ns, u8 proto, xfrm_selector* sel, xfrm_address* addr);
bool km_is_alive(const km_notice* c);
int xfrm_user_policy(sock* sk, int optname, const u8* optval, int optlen);

// ---- Start-up ----
void xfrm_init();
void xfrm4_init();
int xfrm4_rcv(skbuff* skb);
int xfrm4_rcv_cb(skbuff* skb, u8 protocol, int err);
void xfrm4_protocol_init();
int xfrm4_rcv_encap(skbuff* skb, int nexthdr, u32 spi, int encap_type);
int xfrm4_udp_encap_rcv(sock* sk, skbuff* skb);
}

static inline void xfrm_state_hold(xfrm_state* x) { atomic_inc(&x->refcnt); }
static inline void xfrm_state_put(xfrm_state* x) {
    if (atomic_dec_and_test(&x->refcnt)) __xfrm_state_destroy(x);
}
static inline bool xfrm_state_kern(const xfrm_state* x) { return atomic_read(&x->tunnel_users) != 0; }
static inline bool xfrm_id_proto_match(u8 proto, u8 userproto) {
    return proto && (userproto == proto ||
                     (userproto == IPSEC_PROTO_ANY &&
                      (proto == IPPROTO_AH_ || proto == IPPROTO_ESP_ || proto == IPPROTO_COMP_)));
}
static inline bool xfrm_addr_equal(const xfrm_address* a, const xfrm_address* b, unsigned family) {
    if (family == 2) return a->a4 == b->a4;
    return a->a6[0] == b->a6[0] && a->a6[1] == b->a6[1] && a->a6[2] == b->a6[2] && a->a6[3] == b->a6[3];
}
static inline bool xfrm_addr_any(const xfrm_address* a, unsigned family) {
    if (family == 2) return a->a4 == 0;
    return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
}

static inline secpath* skb_secpath(const skbuff* skb) { return static_cast<secpath*>(skb->secpath); }
static inline void secpath_put(secpath* sp) {
    if (sp && atomic_dec_and_test(&sp->refcnt)) __secpath_destroy(sp);
}
static inline secpath* secpath_get(secpath* sp) {
    if (sp) atomic_inc(&sp->refcnt);
    return sp;
}

// ---- The cheap tests the IPv4 paths make before calling into the core ----

// Policies per direction over every namespace: one load decides that a
// packet needs no policy work at all.
extern "C" unsigned xfrm_policy_count_dir[XFRM_POLICY_MAX];

static inline int xfrm_policy_check(sock* sk, int dir, skbuff* skb, unsigned short family) {
    if (sk && sk->sk_policy[XFRM_POLICY_IN]) return __xfrm_policy_check(sk, dir, skb, family);
    if (!read_once(xfrm_policy_count_dir[dir & 3]) && !skb->secpath) return 1;
    if (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOPOLICY)) return 1;
    return __xfrm_policy_check(sk, dir, skb, family);
}
// A socket made from `osk` (an accepted connection) gets private copies of
// its socket policies; 0 or -ENOMEM, with no policy left on the new socket.
static inline int xfrm_sk_clone_policy(sock* sk, const sock* osk) {
    sk->sk_policy[0] = osk->sk_policy[0];
    sk->sk_policy[1] = osk->sk_policy[1];
    if (!sk->sk_policy[0] && !sk->sk_policy[1]) return 0;
    int err = __xfrm_sk_clone_policy(sk);
    if (err) xfrm_sk_free_policy(sk);
    return err;
}
// Whether an output route may need a policy lookup at all.
static inline bool xfrm_output_policy_possible(const sock* sk) {
    return read_once(xfrm_policy_count_dir[XFRM_POLICY_OUT]) || (sk && sk->sk_policy[XFRM_POLICY_OUT]);
}
static inline int xfrm4_policy_check(sock* sk, int dir, skbuff* skb) { return xfrm_policy_check(sk, dir, skb, 2); }
static inline int xfrm_route_forward(skbuff* skb, unsigned short family) {
    if (!read_once(xfrm_policy_count_dir[XFRM_POLICY_OUT])) return 1;
    if (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOXFRM)) return 1;
    return __xfrm_route_forward(skb, family);
}
