// The hook registry and runner: per (family, hook number) a list of
// records sorted by priority that protocol code runs on each packet at its
// hook points, the per-family helper table, the connection-tracking
// attachment points and the /proc/net/netfilter directory.
#include "nf_internal.h"

#include <net/dst.h>
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rcupdate.h>

list_link nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
const nf_family_info* nf_afinfo[NFPROTO_NUMPROTO];

void (*ip_ct_attach)(skbuff* nskb, const skbuff* skb);
void (*nf_ct_destroy)(void* entry);
void (*nf_nat_decode_session_hook)(skbuff* skb, void* flow_key);
const void* nfq_ct_hook;
const void* nfq_ct_nat_hook;
const void* nf_ipv6_ops;

namespace {

DEFINE_MUTEX(nf_hook_mutex);  // guards: the nf_hooks lists (writers)
DEFINE_MUTEX(afinfo_mutex);   // guards: nf_afinfo (writers)

unsigned netfilter_net_id;

int netfilter_net_init(net* ns) {
    netns_nf* nf = nf_pernet(ns);
    nf->proc_netfilter = proc_mkdir("net/netfilter", nullptr);
    if (!nf->proc_netfilter) {
        pr_err("cannot create netfilter proc entry");
        return -ENOMEM;
    }
    return 0;
}

void netfilter_net_exit(net*) { remove_proc_entry("net/netfilter", nullptr); }

pernet_operations netfilter_net_ops = {
    .list = LIST_HEAD_INIT(netfilter_net_ops.list),
    .init = netfilter_net_init,
    .exit = netfilter_net_exit,
    .exit_batch = nullptr,
    .id = &netfilter_net_id,
    .size = sizeof(netns_nf),
};

}  // namespace

netns_nf* nf_pernet(const net* ns) { return static_cast<netns_nf*>(net_generic_ptr(ns, netfilter_net_id)); }

int nf_register_hook(nf_hook_record* reg) {
    // A record outside the table would be linked into memory that is not a list.
    if (WARN_ON(reg->pf >= NFPROTO_NUMPROTO || reg->hooknum >= NF_MAX_HOOKS)) return -EINVAL;
    list_link* head = &nf_hooks[reg->pf][reg->hooknum];
    mutex_guard guard(&nf_hook_mutex);
    list_link* prev = head;
    for (list_link* p = head->next; p != head; p = p->next) {
        if (reg->priority < container_of(p, nf_hook_record, link)->priority) break;
        prev = p;
    }
    list_add_rcu(&reg->link, prev);  // readers walk the hooks under RCU
    return 0;
}
EXPORT_SYMBOL(nf_register_hook);

void nf_unregister_hook(nf_hook_record* reg) {
    {
        mutex_guard guard(&nf_hook_mutex);
        // The forward link stays: a reader standing on the record walks on.
        list_del_rcu(&reg->link);
    }
    synchronize_net();
}
EXPORT_SYMBOL(nf_unregister_hook);

int nf_register_hooks(nf_hook_record* reg, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        if (int err = nf_register_hook(&reg[i])) {
            if (i > 0) nf_unregister_hooks(reg, i);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(nf_register_hooks);

void nf_unregister_hooks(nf_hook_record* reg, unsigned n) {
    while (n-- > 0) nf_unregister_hook(&reg[n]);
}
EXPORT_SYMBOL(nf_unregister_hooks);

unsigned nf_iterate(list_link* head, skbuff* skb, unsigned, const net_device* in, const net_device* out,
                    list_link** pos, nf_okfn okfn, int thresh) {
    for (list_link* p = rcu_dereference((*pos)->next); p != head; p = rcu_dereference(p->next)) {
        const nf_hook_record* rec = container_of(p, nf_hook_record, link);
        if (rec->priority < thresh) continue;
        unsigned verdict;
        do {
            verdict = rec->hook(rec, skb, in, out, okfn);
        } while (verdict == NF_REPEAT);
        if (verdict != NF_ACCEPT) {
            *pos = p;
            return verdict;
        }
    }
    return NF_ACCEPT;
}
EXPORT_SYMBOL(nf_iterate);

int nf_hook_slow(u8 pf, unsigned hook, skbuff* skb, net_device* in, net_device* out, nf_okfn okfn, int thresh) {
    list_link* head = &nf_hooks[pf][hook];
    list_link* pos = head;
    int ret;
    rcu_read_lock();
    for (;;) {
        unsigned verdict = nf_iterate(head, skb, hook, in, out, &pos, okfn, thresh);
        switch (verdict & NF_VERDICT_MASK) {
        case NF_ACCEPT:
        case NF_STOP: ret = 1; break;
        case NF_DROP:
            kfree_skb(skb);
            ret = -static_cast<int>(verdict >> NF_VERDICT_QBITS);
            if (ret == 0) ret = -EPERM;
            break;
        case NF_QUEUE: {
            int err = nf_queue(skb, container_of(pos, nf_hook_record, link), pf, hook, in, out, okfn,
                               verdict >> NF_VERDICT_QBITS);
            // The record's module is leaving, or nobody queues and the
            // verdict allows going on: the next record decides.
            if (err == -ECANCELED || (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))) continue;
            if (err < 0) kfree_skb(skb);
            ret = 0;
            break;
        }
        default: ret = 0; break;  // stolen, or a verdict nobody knows: the hook keeps the packet
        }
        break;
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(nf_hook_slow);

int nf_register_afinfo(const nf_family_info* info) {
    if (WARN_ON(info->family >= NFPROTO_NUMPROTO)) return -EINVAL;
    mutex_guard guard(&afinfo_mutex);
    rcu_assign_pointer(nf_afinfo[info->family], info);
    return 0;
}
EXPORT_SYMBOL(nf_register_afinfo);

void nf_unregister_afinfo(const nf_family_info* info) {
    {
        mutex_guard guard(&afinfo_mutex);
        RCU_INIT_POINTER(nf_afinfo[info->family], static_cast<const nf_family_info*>(nullptr));
    }
    synchronize_sched();
}
EXPORT_SYMBOL(nf_unregister_afinfo);

const nf_family_info* nf_get_afinfo(u8 family) {
    return family < NFPROTO_NUMPROTO ? rcu_dereference(nf_afinfo[family]) : nullptr;
}
EXPORT_SYMBOL(nf_get_afinfo);

void nf_ct_attach(skbuff* nskb, const skbuff* skb) {
    if (!skb->conntrack) return;
    rcu_read_guard rcu;
    if (auto attach = rcu_dereference(ip_ct_attach)) attach(nskb, skb);
}
EXPORT_SYMBOL(nf_ct_attach);

void nf_conntrack_destroy(void* entry) {
    rcu_read_guard rcu;
    auto destroy = rcu_dereference(nf_ct_destroy);
    BUG_ON(!destroy);
    destroy(entry);
}
EXPORT_SYMBOL(nf_conntrack_destroy);

int skb_make_writable(skbuff* skb, unsigned n) {
    if (n > skb->len) return 0;
    if (!skb_cloned(skb)) {
        if (n <= skb_headlen(skb)) return 1;
    } else if (!skb_header_cloned(skb) && skb_headroom(skb) + n <= skb->writable_hdr) {
        return 1;
    }
    // Bytes in fragments are pulled into a private head; with none to
    // pull, a shared head still becomes a private copy.
    if (n > skb_headlen(skb)) return __pskb_pull_tail(skb, static_cast<int>(n - skb_headlen(skb))) != nullptr;
    return pskb_expand_head(skb, 0, 0, GFP_ATOMIC) == 0;
}
EXPORT_SYMBOL(skb_make_writable);

int netfilter_init() {
    for (auto& family : nf_hooks)
        for (auto& head : family) INIT_LIST_HEAD(&head);
    if (int err = register_pernet_subsys(&netfilter_net_ops)) return err;
    if (int err = netfilter_log_init()) {
        unregister_pernet_subsys(&netfilter_net_ops);
        return err;
    }
    return 0;
}

EXPORT_SYMBOL(nf_hooks);
EXPORT_SYMBOL(nf_afinfo);
EXPORT_SYMBOL(ip_ct_attach);
EXPORT_SYMBOL(nf_ct_destroy);
EXPORT_SYMBOL(nf_nat_decode_session_hook);
EXPORT_SYMBOL(nfq_ct_hook);
EXPORT_SYMBOL(nfq_ct_nat_hook);
EXPORT_SYMBOL(nf_ipv6_ops);
