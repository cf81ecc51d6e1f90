// The packet-filtering switchboard: hook points in the protocol paths, the
// registry of hook functions that loadable filtering modules fill, the
// per-family helpers those modules need, packet logging back ends, the
// queue handler that passes packets to user space, and the ranges of IP
// socket options that filtering modules own.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/skbuff.h>
#include <ulvek/types.h>

struct module;
struct net;
struct net_device;
struct sock;
struct dst;

// Protocol families of the hook table (index into nf_hooks).
enum : u8 {
    NFPROTO_UNSPEC = 0,
    NFPROTO_INET = 1,
    NFPROTO_IPV4 = 2,
    NFPROTO_ARP = 3,
    NFPROTO_BRIDGE = 7,
    NFPROTO_IPV6 = 10,
    NFPROTO_DECNET = 12,
    NFPROTO_NUMPROTO = 13,
};
constexpr unsigned NF_MAX_HOOKS = 8;

// IPv4 (and IPv6) hook numbers.
enum : unsigned {
    NF_INET_PRE_ROUTING = 0,
    NF_INET_LOCAL_IN = 1,
    NF_INET_FORWARD = 2,
    NF_INET_LOCAL_OUT = 3,
    NF_INET_POST_ROUTING = 4,
};
// ARP hook numbers.
enum : unsigned { NF_ARP_IN = 0, NF_ARP_OUT = 1, NF_ARP_FORWARD = 2 };

// Verdicts: the low byte; bits 16-31 carry an error (drop) or a queue
// number (queue); 0x8000 with queue: go on when no handler is registered.
enum : unsigned {
    NF_DROP = 0,
    NF_ACCEPT = 1,
    NF_STOLEN = 2,
    NF_QUEUE = 3,
    NF_REPEAT = 4,
    NF_STOP = 5,
};
constexpr unsigned NF_VERDICT_MASK = 0xff;
constexpr unsigned NF_VERDICT_QBITS = 16;
constexpr unsigned NF_VERDICT_FLAG_QUEUE_BYPASS = 0x8000;
// A drop verdict carrying -err (err negative).
constexpr unsigned NF_DROP_ERR(int err) { return (static_cast<unsigned>(-err) << NF_VERDICT_QBITS) | NF_DROP; }
constexpr unsigned NF_QUEUE_NR(unsigned queue) { return (queue << NF_VERDICT_QBITS) | NF_QUEUE; }
// What a caller passes to run every registered function.
constexpr int NF_IP_PRI_FIRST = static_cast<int>(0x80000000);

using nf_okfn = int (*)(skbuff* skb);

struct nf_hook_record;
using nf_hookfn = unsigned (*)(const nf_hook_record* rec, skbuff* skb, const net_device* in,
                               const net_device* out, nf_okfn okfn);

// One registration, filled by the registering module.
struct nf_hook_record {
    list_link link;  // in nf_hooks[family][hook]; guards: nf_hook_mutex (readers: RCU)
    nf_hookfn hook;
    module* owner;
    void* priv;
    u8 pf;
    unsigned hooknum;
    int priority;  // lower runs first
};

struct nf_queue_entry;

// A family's helpers for modules and for reinjecting queued packets.
struct nf_family_info {
    u16 family;
    u16 (*checksum)(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol);
    u16 (*checksum_partial)(skbuff* skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol);
    int (*route)(net* ns, dst** out, void* flow_key, bool strict);
    void (*saveroute)(const skbuff* skb, nf_queue_entry* entry);
    int (*reroute)(skbuff* skb, const nf_queue_entry* entry);
    int route_key_size;
};

// A packet held by a queue handler until it comes back with a verdict; the
// family's route key follows it.
struct nf_queue_entry {
    list_link link;  // for the handler's own queue
    skbuff* skb;
    unsigned id;
    nf_hook_record* elem;
    u8 pf;
    u16 size;
    unsigned hook;
    net_device* indev;
    net_device* outdev;
    nf_okfn okfn;
};
static inline void* nf_queue_entry_reroute(nf_queue_entry* e) { return e + 1; }
static inline const void* nf_queue_entry_reroute(const nf_queue_entry* e) { return e + 1; }

struct queue_handler_ops {
    // 0: the handler owns the entry and calls nf_reinject later.
    int (*outfn)(nf_queue_entry* entry, unsigned queuenum);
};

// A module's IP-level socket options: set options in [set_optmin,
// set_optmax), get options in [get_optmin, get_optmax).
struct nf_sockopt_range {
    list_link link;  // guards: nf_sockopt_mutex
    u8 pf;
    int set_optmin;
    int set_optmax;
    int (*set)(sock* sk, int optval, void* user, unsigned len);
    int get_optmin;
    int get_optmax;
    int (*get)(sock* sk, int optval, void* user, int* len);
    module* owner;
};

// Logging: back ends register per family and type; a rule's parameters
// name the type, or the namespace's bound logger of the family is used.
enum : u8 { NF_LOG_TYPE_LOG = 0, NF_LOG_TYPE_ULOG = 1, NF_LOG_TYPE_MAX = 2 };
struct log_params {
    u8 type;
    u8 level;
    u8 logflags;
    u16 group;
    u32 copy_len;
};
struct packet_logger;
using nf_logfn = void (*)(net* ns, u8 pf, unsigned hooknum, const skbuff* skb, const net_device* in,
                          const net_device* out, const log_params* params, const char* prefix);
struct packet_logger {
    const char* name;
    u8 type;
    nf_logfn logfn;
    module* me;
};

// A log line being built: 1019 characters and the terminator.
constexpr unsigned NF_LOG_S_SIZE = 1019;
struct nf_log_buf {
    unsigned count;
    char buf[NF_LOG_S_SIZE + 1];
};
constexpr unsigned NF_LOG_PREFIXLEN = 128;
constexpr unsigned NF_LOGGER_NAME_LEN = 64;

extern "C" {
extern list_link nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
extern const nf_family_info* nf_afinfo[NFPROTO_NUMPROTO];

// Connection-tracking attachment points and pointers that modules fill.
extern void (*ip_ct_attach)(skbuff* nskb, const skbuff* skb);
extern void (*nf_ct_destroy)(void* entry);
extern void (*nf_nat_decode_session_hook)(skbuff* skb, void* flow_key);
extern const void* nfq_ct_hook;
extern const void* nfq_ct_nat_hook;
extern const void* nf_ipv6_ops;

// 0, or -EINVAL for a family or hook number outside the table.
__must_check int nf_register_hook(nf_hook_record* reg);
// Returns once no CPU can still be running the record.
void nf_unregister_hook(nf_hook_record* reg);
__must_check int nf_register_hooks(nf_hook_record* reg, unsigned n);
void nf_unregister_hooks(nf_hook_record* reg, unsigned n);

// 1: the caller goes on with the packet; 0: taken (queued, stolen or
// dropped silently); negative: dropped and freed, with that error.
int nf_hook_slow(u8 pf, unsigned hook, skbuff* skb, net_device* in, net_device* out, nf_okfn okfn, int thresh);
unsigned nf_iterate(list_link* head, skbuff* skb, unsigned hook, const net_device* in, const net_device* out,
                    list_link** pos, nf_okfn okfn, int thresh);

__must_check int nf_register_afinfo(const nf_family_info* info);
void nf_unregister_afinfo(const nf_family_info* info);
const nf_family_info* nf_get_afinfo(u8 family);

void nf_ct_attach(skbuff* nskb, const skbuff* skb);
void nf_conntrack_destroy(void* entry);
// 1 when the first n bytes may be written in place.
int skb_make_writable(skbuff* skb, unsigned n);

int netfilter_init();

// Queueing.
void nf_register_queue_handler(const queue_handler_ops* qh);
void nf_unregister_queue_handler();
int nf_queue(skbuff* skb, nf_hook_record* elem, u8 pf, unsigned hook, net_device* in, net_device* out,
             nf_okfn okfn, unsigned queuenum);
bool nf_queue_entry_get_refs(nf_queue_entry* entry);
void nf_queue_entry_release_refs(nf_queue_entry* entry);
void nf_reinject(nf_queue_entry* entry, unsigned verdict);

// Socket-option ranges.
__must_check int nf_register_sockopt(nf_sockopt_range* reg);
void nf_unregister_sockopt(nf_sockopt_range* reg);
int nf_setsockopt(sock* sk, u8 pf, int optval, char* opt, unsigned len);
int nf_getsockopt(sock* sk, u8 pf, int optval, char* opt, int* len);

// Logging.
__must_check int nf_log_register(u8 pf, packet_logger* logger);
void nf_log_unregister(packet_logger* logger);
int nf_log_bind_pf(net* ns, u8 pf, const packet_logger* logger);
void nf_log_unbind_pf(net* ns, u8 pf);
void nf_log_set(net* ns, u8 pf, const packet_logger* logger);
void nf_log_unset(net* ns, const packet_logger* logger);
void nf_logger_request_module(int pf, int type);
int nf_logger_find_get(int pf, int type);
void nf_logger_put(int pf, int type);
__printf(8, 9) void nf_log_packet(net* ns, u8 pf, unsigned hooknum, const skbuff* skb, const net_device* in,
                                  const net_device* out, const log_params* params, const char* fmt, ...);
__printf(8, 9) void nf_log_trace(net* ns, u8 pf, unsigned hooknum, const skbuff* skb, const net_device* in,
                                 const net_device* out, const log_params* params, const char* fmt, ...);
nf_log_buf* nf_log_buf_open();
__printf(2, 3) int nf_log_buf_add(nf_log_buf* m, const char* fmt, ...);
void nf_log_buf_close(nf_log_buf* m);
int netfilter_log_init();
}

// A hook point: with nothing registered it costs one list check.
static inline int nf_hook_thresh(u8 pf, unsigned hook, skbuff* skb, net_device* in, net_device* out, nf_okfn okfn,
                                 int thresh) {
    if (list_empty(&nf_hooks[pf][hook])) return 1;
    return nf_hook_slow(pf, hook, skb, in, out, okfn, thresh);
}

// Runs the hooks, then the continuation when they let the packet through.
static inline int NF_HOOK(u8 pf, unsigned hook, skbuff* skb, net_device* in, net_device* out, nf_okfn okfn) {
    int ret = nf_hook_thresh(pf, hook, skb, in, out, okfn, NF_IP_PRI_FIRST);
    if (ret == 1) ret = okfn(skb);
    return ret;
}

// The same, skipped when cond is false (the continuation runs at once).
static inline int NF_HOOK_COND(u8 pf, unsigned hook, skbuff* skb, net_device* in, net_device* out, nf_okfn okfn,
                               bool cond) {
    int ret = 1;
    if (cond) ret = nf_hook_thresh(pf, hook, skb, in, out, okfn, NF_IP_PRI_FIRST);
    if (ret == 1) ret = okfn(skb);
    return ret;
}
