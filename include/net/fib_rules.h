// Policy-routing rules: the family-independent engine. A rule family
// registers its operations per namespace; the engine keeps the family's
// ordered rule list, walks it for lookups and answers the rule messages of
// routing netlink.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>

struct net;
struct nlattr;
struct nla_policy;
struct skbuff;
struct module;

// The payload header of the rule messages.
struct fib_rule_hdr {
    u8 family;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u8 table;  // low 8 bits; FRA_TABLE carries the whole id
    u8 res1;
    u8 res2;
    u8 action;
    u32 flags;
};
static_assert(sizeof(fib_rule_hdr) == 12);

enum : int {
    FRA_UNSPEC,
    FRA_DST,
    FRA_SRC,
    FRA_IIFNAME,
    FRA_GOTO,
    FRA_UNUSED2,
    FRA_PRIORITY,
    FRA_UNUSED3,
    FRA_UNUSED4,
    FRA_UNUSED5,
    FRA_FWMARK,
    FRA_FLOW,
    FRA_UNUSED6,
    FRA_SUPPRESS_IFGROUP,
    FRA_SUPPRESS_PREFIXLEN,
    FRA_TABLE,
    FRA_FWMASK,
    FRA_OIFNAME,
    FRA_MAX = FRA_OIFNAME,
};

enum : u8 {
    FR_ACT_UNSPEC,
    FR_ACT_TO_TBL,
    FR_ACT_GOTO,
    FR_ACT_NOP,
    FR_ACT_BLACKHOLE = 6,
    FR_ACT_UNREACHABLE,
    FR_ACT_PROHIBIT,
};

constexpr u32 FIB_RULE_PERMANENT = 0x1;
constexpr u32 FIB_RULE_INVERT = 0x2;
constexpr u32 FIB_RULE_UNRESOLVED = 0x4;    // reported only
constexpr u32 FIB_RULE_IIF_DETACHED = 0x8;  // reported only
constexpr u32 FIB_RULE_OIF_DETACHED = 0x10; // reported only

struct fib_rule {
    list_link list;
    int iifindex;  // 0 any, -1 named device absent
    int oifindex;
    u32 mark;
    u32 mark_mask;
    u32 flags;
    u32 table;
    u8 action;
    u32 target;               // goto: the preference jumped to
    fib_rule* ctarget;        // goto: the resolved target, published under RCU
    net* fr_net;
    atomic_t refcnt;
    u32 pref;
    int suppress_ifgroup;     // -1 off
    int suppress_prefixlen;   // -1 off
    char iifname[IFNAMSIZ];
    char oifname[IFNAMSIZ];
    rcu_callback rcu;
};

// What the engine reads of a lookup's key; `key` is the family's own.
struct fib_rule_flow {
    int oif;
    int iif;
    u32 mark;
    const void* key;
};

struct fib_lookup_arg {
    void* lookup_ptr;
    void* result;
    fib_rule* rule;
    int flags;  // FIB_LOOKUP_NOREF: no reference on the chosen rule
};

struct rule_family_ops {
    int family;
    list_link list;  // in the namespace's family list
    size_t rule_size;
    int addr_size;
    int unresolved_rules;
    int nr_goto_rules;
    int (*action)(fib_rule* rule, const fib_rule_flow* flow, int flags, fib_lookup_arg* arg);
    bool (*suppress)(fib_rule* rule, fib_lookup_arg* arg);
    int (*match)(fib_rule* rule, const fib_rule_flow* flow, int flags);
    int (*configure)(fib_rule* rule, skbuff* skb, fib_rule_hdr* frh, nlattr** tb);
    void (*del)(fib_rule* rule);
    int (*compare)(fib_rule* rule, fib_rule_hdr* frh, nlattr** tb);
    int (*fill)(fib_rule* rule, skbuff* skb, fib_rule_hdr* frh);
    u32 (*default_pref)(rule_family_ops* ops);
    size_t (*nlmsg_payload)(fib_rule* rule);
    void (*flush_cache)(rule_family_ops* ops);
    int nlgroup;
    const nla_policy* policy;
    list_link rules_list;  // by preference; changed under RTNL, walked under RCU
    module* owner;
    net* fro_net;
    rcu_callback rcu;
};

static inline void fib_rule_get(fib_rule* r) { atomic_inc(&r->refcnt); }
void fib_rule_put(fib_rule* r);

extern "C" {
rule_family_ops* fib_rules_register(const rule_family_ops* tmpl, net* ns);
void fib_rules_unregister(rule_family_ops* ops);
int fib_default_rule_add(rule_family_ops* ops, u32 pref, u32 table, u32 flags);
u32 fib_default_rule_pref(rule_family_ops* ops);
int fib_rules_lookup(rule_family_ops* ops, const fib_rule_flow* flow, int flags, fib_lookup_arg* arg);
}
