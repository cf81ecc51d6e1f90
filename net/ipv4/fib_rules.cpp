// IPv4 policy-routing rules: the family's selectors (source and
// destination prefixes, type of service), its actions (look up a table,
// refuse), the three default rules, and the lookup through the rules that
// the route code uses once rules have been changed.
#include <net/fib_rules.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <uapi/ulvek/rtnetlink.h>
#include <uapi/ulvek/in.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>

namespace {

// Plugs IPv4 into the generic rule engine through a table of callbacks. Configure, compare and
// fill translate between netlink requests and a rule's selectors, match tests a flow against them,
// and action carries out the matching rule. The generic record is embedded in the IPv4 one, and
// callbacks recover the outer record from it. Setup registers the callbacks for a namespace and
// adds the default rules, and __fib_lookup then runs a flow through the engine.
struct fib4_rule {
    fib_rule common;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u32 src;  // network order, like the masks
    u32 srcmask;
    u32 dst;
    u32 dstmask;
};

// The bits a rule may select on; configure accepts 0x10 and refuses 0x20.
constexpr u8 IPTOS_TOS_BITS = 0x1E;

// The top `len` bits of an address, in network order.
u32 prefix_mask(int len) { return len ? __builtin_bswap32(~0u << (32 - len)) : 0; }

// Valid only for rules of this family, whose rule_size makes room for the fields after common.
fib4_rule* rule4(fib_rule* r) { return container_of(r, fib4_rule, common); }

const nla_policy fib4_rule_policy[FRA_MAX + 1] = {
    [FRA_UNSPEC] = {},
    [FRA_DST] = {},
    [FRA_SRC] = {},
    [FRA_IIFNAME] = {NLA_STRING, IFNAMSIZ - 1},
    [FRA_GOTO] = {NLA_U32, 0},
    [FRA_UNUSED2] = {},
    [FRA_PRIORITY] = {NLA_U32, 0},
    [FRA_UNUSED3] = {},
    [FRA_UNUSED4] = {},
    [FRA_UNUSED5] = {},
    [FRA_FWMARK] = {NLA_U32, 0},
    [FRA_FLOW] = {NLA_U32, 0},
    [FRA_UNUSED6] = {},
    [FRA_SUPPRESS_IFGROUP] = {NLA_U32, 0},
    [FRA_SUPPRESS_PREFIXLEN] = {NLA_U32, 0},
    [FRA_TABLE] = {NLA_U32, 0},
    [FRA_FWMASK] = {NLA_U32, 0},
    [FRA_OIFNAME] = {NLA_STRING, IFNAMSIZ - 1},
};

int fib4_rule_action(fib_rule* rule, const fib_rule_flow* flow, int, fib_lookup_arg* arg) {
    switch (rule->action) {
    case FR_ACT_TO_TBL:
        break;
    case FR_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
        return -EACCES;
    case FR_ACT_BLACKHOLE:
    default:
        return -EINVAL;
    }
    fib_table* tb = fib_get_table(rule->fr_net, rule->table);
    // -EAGAIN makes the engine go on to the next rule, so a rule naming a table that does not
    // exist is passed over.
    if (!tb) return -EAGAIN;
    return fib_table_lookup(tb, static_cast<const ipv4_flow_key*>(flow->key),
                            static_cast<fib_lookup_result*>(arg->result), arg->flags);
}

bool fib4_rule_suppress(fib_rule* rule, fib_lookup_arg* arg) {
    auto* res = static_cast<fib_lookup_result*>(arg->result);
    net_device* dev = res->fi ? res->fi->fib_nh_.nh_dev : nullptr;
    // The cast keeps the comparison signed, so a limit of -1 drops nothing, while 0 drops just
    // default routes: /0 is within the limit and /8 is not.
    bool drop = static_cast<int>(res->prefixlen) <= rule->suppress_prefixlen ||
                (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup);
    if (!drop) return false;
    // A dropped result must give back its route reference, but under FIB_LOOKUP_NOREF none was
    // taken and the count must stay as it is.
    if (!(arg->flags & FIB_LOOKUP_NOREF) && res->fi && atomic_dec_and_test(&res->fi->fib_clntref))
        free_fib_info(res->fi);
    return true;
}

int fib4_rule_match(fib_rule* rule, const fib_rule_flow* flow, int) {
    fib4_rule* r = rule4(rule);
    auto* fl = static_cast<const ipv4_flow_key*>(flow->key);
    // XOR leaves the bits that differ and the mask keeps those that matter; a zero mask accepts
    // any address.
    if (((fl->saddr ^ r->src) & r->srcmask) || ((fl->daddr ^ r->dst) & r->dstmask)) return 0;
    if (r->tos && r->tos != fl->tos) return 0;
    return 1;
}

int fib4_rule_configure(fib_rule* rule, skbuff*, fib_rule_hdr* frh, nlattr** tb) {
    net* ns = rule->fr_net;
    fib4_rule* r = rule4(rule);
    if (frh->tos & ~IPTOS_TOS_BITS) return -EINVAL;
    if (rule->table == RT_TABLE_UNSPEC && rule->action == FR_ACT_TO_TBL) {
        // A lookup rule without a table gets a new one of its own.
        u32 id = 1;
        while (id && fib_get_table(ns, id)) id++;
        // The search wraps to 0 once every number is taken, and 0 then ends in -ENOBUFS.
        fib_table* table = id ? fib_new_table(ns, id) : nullptr;
        if (!table) return -ENOBUFS;
        rule->table = table->tb_id;
    }
    if (frh->src_len) r->src = nla_get_u32(tb[FRA_SRC]);
    if (frh->dst_len) r->dst = nla_get_u32(tb[FRA_DST]);
    r->src_len = frh->src_len;
    // Length 24 covers the first three address bytes, and length 0 gives mask 0, which matches any
    // source.
    r->srcmask = prefix_mask(r->src_len);
    r->dst_len = frh->dst_len;
    r->dstmask = prefix_mask(r->dst_len);
    r->tos = frh->tos;
    ns->ipv4.custom_rules_active = true;
    return 0;
}

// Removing a rule can change lookups as much as adding one, so this sets the flag too;
// fib4_rules_init is where it is cleared.
void fib4_rule_delete(fib_rule* rule) { rule->fr_net->ipv4.custom_rules_active = true; }

// Returns 1 for a match. Zero lengths and a zero tos in the request are wildcards: a request with
// only dst_len 8 compares the destination's length and address and nothing else.
int fib4_rule_compare(fib_rule* rule, fib_rule_hdr* frh, nlattr** tb) {
    fib4_rule* r = rule4(rule);
    if (frh->src_len && r->src_len != frh->src_len) return 0;
    if (frh->dst_len && r->dst_len != frh->dst_len) return 0;
    if (frh->tos && r->tos != frh->tos) return 0;
    if (frh->src_len && r->src != nla_get_u32(tb[FRA_SRC])) return 0;
    if (frh->dst_len && r->dst != nla_get_u32(tb[FRA_DST])) return 0;
    return 1;
}

int fib4_rule_fill(fib_rule* rule, skbuff* skb, fib_rule_hdr* frh) {
    fib4_rule* r = rule4(rule);
    frh->dst_len = r->dst_len;
    frh->src_len = r->src_len;
    frh->tos = r->tos;
    if ((r->dst_len && nla_put_u32(skb, FRA_DST, r->dst)) || (r->src_len && nla_put_u32(skb, FRA_SRC, r->src)))
        return -ENOBUFS;
    return 0;
}

// Room for three attributes of 8 bytes, each a 4-byte header and a 4-byte value; fill writes at
// most two.
size_t fib4_rule_nlmsg_payload(fib_rule*) { return 3 * 8; }

void fib4_rule_flush_cache(rule_family_ops* ops) { rt_cache_flush(ops->fro_net); }

const rule_family_ops fib4_rules_ops_template = {
    .family = AF_INET,
    .list = {},
    .rule_size = sizeof(fib4_rule),
    .addr_size = 4,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .action = fib4_rule_action,
    .suppress = fib4_rule_suppress,
    .match = fib4_rule_match,
    .configure = fib4_rule_configure,
    .del = fib4_rule_delete,
    .compare = fib4_rule_compare,
    .fill = fib4_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlmsg_payload = fib4_rule_nlmsg_payload,
    .flush_cache = fib4_rule_flush_cache,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib4_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

}  // namespace

int __fib_lookup(net* ns, const ipv4_flow_key* flp, fib_lookup_result* res) {
    // The result holds no reference to its route, so the caller must stay in an RCU read section
    // while using it.
    fib_lookup_arg arg = {.lookup_ptr = nullptr, .result = res, .rule = nullptr, .flags = FIB_LOOKUP_NOREF};
    const fib_rule_flow flow = {.oif = flp->oif, .iif = flp->iif, .mark = flp->mark, .key = flp};
    int err = fib_rules_lookup(ns->ipv4.rules_ops, &flow, 0, &arg);
    return err == -ESRCH ? -ENETUNREACH : err;
}

int fib4_rules_init(net* ns) {
    rule_family_ops* ops = fib_rules_register(&fib4_rules_ops_template, ns);
    if (IS_ERR(ops)) return static_cast<int>(PTR_ERR(ops));
    // Lower preferences are tried first. Local addresses thus come before everything else, and the
    // gap up to 0x7FFE (32766) is left for added rules.
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (!err) err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (!err) err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
    if (err) {
        fib_rules_unregister(ops);
        return err;
    }
    // Published only once the default rules are in; on an error it is left untouched.
    ns->ipv4.rules_ops = ops;
    ns->ipv4.custom_rules_active = false;
    return 0;
}

void fib4_rules_exit(net* ns) {
    fib_rules_unregister(ns->ipv4.rules_ops);
    ns->ipv4.rules_ops = nullptr;
}
