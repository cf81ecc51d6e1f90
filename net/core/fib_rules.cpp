// Policy-routing rules, family-independent: each family's ordered rule
// list, the lookup walk, the rule messages (new, delete, dump), their
// notifications, and interface bindings kept current across device events.
#include <net/fib_rules.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

namespace {

fib_rule* rule_of(list_link* l) { return container_of(l, fib_rule, list); }

void fib_rule_free_rcu(rcu_callback* head) { kfree(container_of(head, fib_rule, rcu)); }

}  // namespace

void fib_rule_put(fib_rule* r) {
    if (atomic_dec_and_test(&r->refcnt)) call_rcu(&r->rcu, fib_rule_free_rcu);
}

// ---- Families ----

namespace {

rule_family_ops* lookup_rules_ops(net* ns, int family) {
    rule_family_ops* found = nullptr;
    rcu_read_lock();
    for (list_link* l = rcu_dereference(ns->rules_ops.next); l != &ns->rules_ops; l = rcu_dereference(l->next)) {
        auto* ops = container_of(l, rule_family_ops, list);
        if (ops->family == family) {
            if (!ops->owner || try_module_get(ops->owner)) found = ops;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

void rules_ops_put(rule_family_ops* ops) {
    if (ops->owner) module_put(ops->owner);
}

void flush_route_cache(rule_family_ops* ops) {
    if (ops->flush_cache) ops->flush_cache(ops);
}

void rules_ops_free_rcu(rcu_callback* head) { kfree(container_of(head, rule_family_ops, rcu)); }

}  // namespace

rule_family_ops* fib_rules_register(const rule_family_ops* tmpl, net* ns) {
    if (tmpl->rule_size < sizeof(fib_rule) || !tmpl->match || !tmpl->configure || !tmpl->compare || !tmpl->fill ||
        !tmpl->action)
        return ERR_PTR<rule_family_ops>(-EINVAL);
    auto* ops = static_cast<rule_family_ops*>(kmalloc(sizeof(*tmpl), GFP_KERNEL));
    if (!ops) return ERR_PTR<rule_family_ops>(-ENOMEM);
    *ops = *tmpl;
    INIT_LIST_HEAD(&ops->rules_list);
    ops->fro_net = ns;
    int err = 0;
    spin_lock(&ns->rules_mod_lock);
    for (list_link* l = ns->rules_ops.next; l != &ns->rules_ops; l = l->next) {
        if (container_of(l, rule_family_ops, list)->family == ops->family) err = -EEXIST;
    }
    if (!err) list_add_rcu(&ops->list, ns->rules_ops.prev);
    spin_unlock(&ns->rules_mod_lock);
    if (err) {
        kfree(ops);
        return ERR_PTR<rule_family_ops>(err);
    }
    return ops;
}

void fib_rules_unregister(rule_family_ops* ops) {
    net* ns = ops->fro_net;
    spin_lock(&ns->rules_mod_lock);
    list_del_rcu(&ops->list);
    spin_unlock(&ns->rules_mod_lock);
    while (!list_empty(&ops->rules_list)) {
        fib_rule* r = rule_of(ops->rules_list.next);
        list_del_rcu(&r->list);
        if (ops->del) ops->del(r);
        fib_rule_put(r);
    }
    call_rcu(&ops->rcu, rules_ops_free_rcu);
}

int fib_default_rule_add(rule_family_ops* ops, u32 pref, u32 table, u32 flags) {
    auto* r = static_cast<fib_rule*>(kzalloc(ops->rule_size, GFP_KERNEL));
    if (!r) return -ENOMEM;
    atomic_set(&r->refcnt, 1);
    r->action = FR_ACT_TO_TBL;
    r->pref = pref;
    r->table = table;
    r->flags = flags;
    r->fr_net = ops->fro_net;
    r->suppress_prefixlen = -1;
    r->suppress_ifgroup = -1;
    // Before lookups can see the list: appended in the family's order.
    list_add_tail(&r->list, &ops->rules_list);
    return 0;
}

u32 fib_default_rule_pref(rule_family_ops* ops) {
    list_link* first = ops->rules_list.next;
    if (first == &ops->rules_list || first->next == &ops->rules_list) return 0;
    fib_rule* second = rule_of(first->next);
    return second->pref ? second->pref - 1 : 0;
}

// ---- Lookup ----

namespace {

int fib_rule_match(fib_rule* r, rule_family_ops* ops, const fib_rule_flow* fl, int flags) {
    int ret = 0;
    if (r->iifindex && r->iifindex != fl->iif) goto out;
    if (r->oifindex && r->oifindex != fl->oif) goto out;
    if ((r->mark ^ fl->mark) & r->mark_mask) goto out;
    ret = ops->match(r, fl, flags);
out:
    return (r->flags & FIB_RULE_INVERT) ? !ret : ret;
}

}  // namespace

int fib_rules_lookup(rule_family_ops* ops, const fib_rule_flow* fl, int flags, fib_lookup_arg* arg) {
    int err;
    rcu_read_lock();
    for (fib_rule* rule = rule_of(rcu_dereference(ops->rules_list.next)); &rule->list != &ops->rules_list;
         rule = rule_of(rcu_dereference(rule->list.next))) {
    jumped:
        if (!fib_rule_match(rule, ops, fl, flags)) continue;
        if (rule->action == FR_ACT_GOTO) {
            fib_rule* target = rcu_dereference(rule->ctarget);
            if (!target) continue;
            rule = target;
            goto jumped;
        }
        if (rule->action == FR_ACT_NOP) continue;
        err = ops->action(rule, fl, flags, arg);
        if (!err && ops->suppress && ops->suppress(rule, arg)) continue;
        if (err == -EAGAIN) continue;
        if (!(arg->flags & FIB_LOOKUP_NOREF)) {
            // A count already at 0 belongs to a rule on its way out.
            if (!atomic_inc_not_zero(&rule->refcnt)) {
                err = -ESRCH;
                goto out;
            }
        }
        arg->rule = rule;
        goto out;
    }
    err = -ESRCH;
out:
    rcu_read_unlock();
    return err;
}

// ---- Messages ----

namespace {

constexpr size_t nla_total_size(size_t payload) { return NLA_ALIGN(NLA_HDRLEN + payload); }

size_t fib_rule_nlmsg_size(rule_family_ops* ops, fib_rule* rule) {
    size_t payload = NLMSG_ALIGN(sizeof(fib_rule_hdr)) + nla_total_size(IFNAMSIZ) + nla_total_size(IFNAMSIZ) +
                     nla_total_size(4) * 7;
    if (ops->nlmsg_payload) payload += ops->nlmsg_payload(rule);
    return payload;
}

int fib_nl_fill_rule(skbuff* skb, fib_rule* rule, u32 pid, u32 seq, int type, int flags, rule_family_ops* ops) {
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(fib_rule_hdr), flags);
    if (!nlh) return -EMSGSIZE;
    auto* frh = static_cast<fib_rule_hdr*>(nlmsg_data(nlh));
    frh->family = static_cast<u8>(ops->family);
    frh->table = static_cast<u8>(rule->table);
    frh->res1 = 0;
    frh->res2 = 0;
    frh->action = rule->action;
    frh->flags = rule->flags;
    frh->dst_len = frh->src_len = frh->tos = 0;
    if (nla_put_u32(skb, FRA_TABLE, rule->table) ||
        nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, static_cast<u32>(rule->suppress_prefixlen)))
        goto nla_put_failure;
    if (rule->action == FR_ACT_GOTO && !rcu_access_pointer(rule->ctarget)) frh->flags |= FIB_RULE_UNRESOLVED;
    if (rule->iifname[0]) {
        if (nla_put_string(skb, FRA_IIFNAME, rule->iifname)) goto nla_put_failure;
        if (rule->iifindex == -1) frh->flags |= FIB_RULE_IIF_DETACHED;
    }
    if (rule->oifname[0]) {
        if (nla_put_string(skb, FRA_OIFNAME, rule->oifname)) goto nla_put_failure;
        if (rule->oifindex == -1) frh->flags |= FIB_RULE_OIF_DETACHED;
    }
    if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
        (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
        ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
        (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)) ||
        (rule->suppress_ifgroup != -1 &&
         nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, static_cast<u32>(rule->suppress_ifgroup))))
        goto nla_put_failure;
    if (ops->fill(rule, skb, frh) < 0) goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void notify_rule_change(int event, fib_rule* rule, rule_family_ops* ops, nlmsghdr* nlh, u32 pid) {
    net* ns = ops->fro_net;
    int err = -ENOBUFS;
    skbuff* skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
    if (skb) {
        err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
        if (err < 0) {
            // The size estimate is wrong.
            WARN_ON_AT(err == -EMSGSIZE, "net/core/fib_rules", __LINE__);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, ns, pid, static_cast<u32>(ops->nlgroup), nlh, GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(ns, static_cast<u32>(ops->nlgroup), err);
}

// Header, family and attributes of a new or delete request; the family is
// held (the caller releases it) when the result is 0.
int parse_rule_request(skbuff* skb, nlmsghdr* nlh, rule_family_ops** opsp, nlattr** tb) {
    net* ns = &init_net;
    (void)skb;
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(fib_rule_hdr)))) return -EINVAL;
    auto* frh = static_cast<fib_rule_hdr*>(nlmsg_data(nlh));
    rule_family_ops* ops = lookup_rules_ops(ns, frh->family);
    if (!ops) return -EAFNOSUPPORT;
    int err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, ops->policy);
    if (err >= 0) {
        // A prefix length needs its address, of the family's size.
        const int prefix_attr[] = {FRA_DST, FRA_SRC};
        const u8 prefix_len[] = {frh->dst_len, frh->src_len};
        for (int i = 0; i < 2 && err >= 0; i++) {
            if (!prefix_len[i]) continue;
            nlattr* a = tb[prefix_attr[i]];
            if (prefix_len[i] > ops->addr_size * 8 || !a || nla_len(a) != ops->addr_size) err = -EINVAL;
        }
    }
    if (err < 0) {
        rules_ops_put(ops);
        return err;
    }
    *opsp = ops;
    return 0;
}

// The device index of an interface-name attribute, -1 when none has it.
int bind_name(nlattr* a, char* name) {
    nla_strlcpy(name, a, IFNAMSIZ);
    net_device* dev = __dev_get_by_name(&init_net, name);
    return dev ? dev->ifindex : -1;
}

int fib_nl_newrule(skbuff* skb, nlmsghdr* nlh) {
    rule_family_ops* ops;
    nlattr* tb[FRA_MAX + 1];
    int err = parse_rule_request(skb, nlh, &ops, tb);
    if (err < 0) return err;
    auto* frh = static_cast<fib_rule_hdr*>(nlmsg_data(nlh));
    auto* rule = static_cast<fib_rule*>(kzalloc(ops->rule_size, GFP_KERNEL));
    if (!rule) {
        err = -ENOMEM;
        goto out;
    }
    rule->fr_net = ops->fro_net;
    if (tb[FRA_PRIORITY]) rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
    if (tb[FRA_IIFNAME]) rule->iifindex = bind_name(tb[FRA_IIFNAME], rule->iifname);
    if (tb[FRA_OIFNAME]) rule->oifindex = bind_name(tb[FRA_OIFNAME], rule->oifname);
    if (tb[FRA_FWMARK]) {
        rule->mark = nla_get_u32(tb[FRA_FWMARK]);
        if (rule->mark) rule->mark_mask = 0xFFFFFFFF;
    }
    if (tb[FRA_FWMASK]) rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
    rule->action = frh->action;
    // The unresolved and detached bits describe a rule in messages only.
    rule->flags = frh->flags & ~(FIB_RULE_UNRESOLVED | FIB_RULE_IIF_DETACHED | FIB_RULE_OIF_DETACHED);
    rule->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
    rule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? static_cast<int>(nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN])) : -1;
    rule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? static_cast<int>(nla_get_u32(tb[FRA_SUPPRESS_IFGROUP])) : -1;
    if (!tb[FRA_PRIORITY] && ops->default_pref) rule->pref = ops->default_pref(ops);
    err = -EINVAL;
    if (tb[FRA_GOTO]) {
        if (rule->action != FR_ACT_GOTO) goto errout_free;
        rule->target = nla_get_u32(tb[FRA_GOTO]);
        // Jumps go forward only: no loops.
        if (rule->target <= rule->pref) goto errout_free;
        for (list_link* l = ops->rules_list.next; l != &ops->rules_list; l = l->next) {
            if (rule_of(l)->pref == rule->target) {
                RCU_INIT_POINTER(rule->ctarget, rule_of(l));
                break;
            }
        }
    } else if (rule->action == FR_ACT_GOTO) {
        goto errout_free;
    }
    err = ops->configure(rule, skb, frh, tb);
    if (err < 0) goto errout_free;
    {
        list_link* last = &ops->rules_list;
        for (list_link* l = ops->rules_list.next; l != &ops->rules_list; l = l->next) {
            if (rule_of(l)->pref > rule->pref) break;
            last = l;
        }
        atomic_set(&rule->refcnt, 1);
        list_add_rcu(&rule->list, last);
    }
    if (ops->unresolved_rules) {
        for (list_link* l = ops->rules_list.next; l != &ops->rules_list && ops->unresolved_rules; l = l->next) {
            fib_rule* r = rule_of(l);
            if (r->action == FR_ACT_GOTO && r->target == rule->pref && !rcu_dereference_protected(r->ctarget, rtnl_is_locked())) {
                rcu_assign_pointer(r->ctarget, rule);
                ops->unresolved_rules--;
            }
        }
    }
    if (rule->action == FR_ACT_GOTO) {
        ops->nr_goto_rules++;
        if (!rcu_dereference_protected(rule->ctarget, rtnl_is_locked())) ops->unresolved_rules++;
    }
    notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb)->portid);
    flush_route_cache(ops);
    rules_ops_put(ops);
    return 0;
errout_free:
    kfree(rule);
out:
    rules_ops_put(ops);
    return err;
}

int fib_nl_delrule(skbuff* skb, nlmsghdr* nlh) {
    rule_family_ops* ops;
    nlattr* tb[FRA_MAX + 1];
    int err = parse_rule_request(skb, nlh, &ops, tb);
    if (err < 0) return err;
    auto* frh = static_cast<fib_rule_hdr*>(nlmsg_data(nlh));
    u32 table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
    char name[IFNAMSIZ];
    fib_rule* rule = nullptr;
    for (list_link* l = ops->rules_list.next; l != &ops->rules_list; l = l->next) {
        fib_rule* r = rule_of(l);
        if (frh->action && frh->action != r->action) continue;
        if (table && table != r->table) continue;
        if (tb[FRA_PRIORITY] && r->pref != nla_get_u32(tb[FRA_PRIORITY])) continue;
        if (tb[FRA_IIFNAME]) {
            nla_strlcpy(name, tb[FRA_IIFNAME], IFNAMSIZ);
            if (strcmp(name, r->iifname)) continue;
        }
        if (tb[FRA_OIFNAME]) {
            nla_strlcpy(name, tb[FRA_OIFNAME], IFNAMSIZ);
            if (strcmp(name, r->oifname)) continue;
        }
        if (tb[FRA_FWMARK] && r->mark != nla_get_u32(tb[FRA_FWMARK])) continue;
        if (tb[FRA_FWMASK] && r->mark_mask != nla_get_u32(tb[FRA_FWMASK])) continue;
        if (!ops->compare(r, frh, tb)) continue;
        rule = r;
        break;
    }
    if (!rule) {
        err = -ENOENT;
    } else if (rule->flags & FIB_RULE_PERMANENT) {
        err = -EPERM;
    } else {
        list_del_rcu(&rule->list);
        if (rule->action == FR_ACT_GOTO) {
            ops->nr_goto_rules--;
            if (!rcu_dereference_protected(rule->ctarget, rtnl_is_locked())) ops->unresolved_rules--;
        }
        // Gotos that jumped here wait for a new rule of this preference.
        if (ops->nr_goto_rules > 0) {
            for (list_link* l = ops->rules_list.next; l != &ops->rules_list; l = l->next) {
                fib_rule* r = rule_of(l);
                if (rcu_dereference_protected(r->ctarget, rtnl_is_locked()) == rule) {
                    RCU_INIT_POINTER(r->ctarget, nullptr);
                    ops->unresolved_rules++;
                }
            }
        }
        notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb)->portid);
        if (ops->del) ops->del(rule);
        fib_rule_put(rule);
        flush_route_cache(ops);
        err = 0;
    }
    rules_ops_put(ops);
    return err;
}

int dump_rules(skbuff* skb, netlink_callback* cb, rule_family_ops* ops) {
    int idx = 0, err = 0;
    for (list_link* l = ops->rules_list.next; l != &ops->rules_list; l = l->next, idx++) {
        if (idx < cb->args[1]) continue;
        err = fib_nl_fill_rule(skb, rule_of(l), NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWRULE,
                               NLM_F_MULTI, ops);
        if (err < 0) break;
    }
    cb->args[1] = idx;
    rules_ops_put(ops);
    return err;
}

int fib_nl_dumprule(skbuff* skb, netlink_callback* cb) {
    net* ns = &init_net;
    int family = nlmsg_len(cb->nlh) >= 1 ? static_cast<const rtgenmsg*>(nlmsg_data(cb->nlh))->rtgen_family : 0;
    if (family != AF_UNSPEC) {
        rule_family_ops* ops = lookup_rules_ops(ns, family);
        if (!ops) return -EAFNOSUPPORT;
        dump_rules(skb, cb, ops);
        return static_cast<int>(skb->len);
    }
    int idx = 0;
    rcu_read_lock();
    for (list_link* l = rcu_dereference(ns->rules_ops.next); l != &ns->rules_ops; l = rcu_dereference(l->next)) {
        auto* ops = container_of(l, rule_family_ops, list);
        if (idx < cb->args[0] || (ops->owner && !try_module_get(ops->owner))) goto skip;
        if (dump_rules(skb, cb, ops) < 0) break;
        cb->args[1] = 0;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return static_cast<int>(skb->len);
}

// ---- Device events ----

void attach_rules(list_link* rules, net_device* dev) {
    for (list_link* l = rules->next; l != rules; l = l->next) {
        fib_rule* r = rule_of(l);
        if (r->iifindex == -1 && !strcmp(dev->name, r->iifname)) r->iifindex = dev->ifindex;
        if (r->oifindex == -1 && !strcmp(dev->name, r->oifname)) r->oifindex = dev->ifindex;
    }
}

void detach_rules(list_link* rules, net_device* dev) {
    for (list_link* l = rules->next; l != rules; l = l->next) {
        fib_rule* r = rule_of(l);
        if (r->iifindex == dev->ifindex) r->iifindex = -1;
        if (r->oifindex == dev->ifindex) r->oifindex = -1;
    }
}

int fib_rules_event(notifier*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    net* ns = dev_net(dev);
    ASSERT_RTNL();
    for (list_link* l = ns->rules_ops.next; l != &ns->rules_ops; l = l->next) {
        auto* ops = container_of(l, rule_family_ops, list);
        switch (event) {
        case NETDEV_REGISTER:
            attach_rules(&ops->rules_list, dev);
            break;
        case NETDEV_CHANGENAME:
            detach_rules(&ops->rules_list, dev);
            attach_rules(&ops->rules_list, dev);
            break;
        case NETDEV_UNREGISTER:
            detach_rules(&ops->rules_list, dev);
            break;
        default:
            break;
        }
    }
    return NOTIFY_DONE;
}

constinit notifier fib_rules_notifier = {.notifier_call = fib_rules_event, .next = nullptr, .priority = 0};

int fib_rules_net_init(net* ns) {
    INIT_LIST_HEAD(&ns->rules_ops);
    spin_lock_init(&ns->rules_mod_lock);
    return 0;
}

pernet_operations fib_rules_net_ops = {
    .list = LIST_HEAD_INIT(fib_rules_net_ops.list),
    .init = fib_rules_net_init,
    .exit = nullptr,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int fib_rules_init() {
    int err = __rtnl_register(AF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, nullptr);
    if (!err) err = __rtnl_register(AF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, nullptr);
    if (!err) err = __rtnl_register(AF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, nullptr);
    if (!err) err = register_pernet_subsys(&fib_rules_net_ops);
    if (!err) {
        err = register_netdevice_notifier(&fib_rules_notifier);
        if (err) unregister_pernet_subsys(&fib_rules_net_ops);
    }
    if (err) {
        rtnl_unregister(AF_UNSPEC, RTM_NEWRULE);
        rtnl_unregister(AF_UNSPEC, RTM_DELRULE);
        rtnl_unregister(AF_UNSPEC, RTM_GETRULE);
    }
    return err;
}

}  // namespace

subsys_initcall(fib_rules_init);
