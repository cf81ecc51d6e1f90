// Queueing: a hook's queue verdict hands the packet to the one registered
// queue handler (normally a module passing packets to user space) inside an
// entry that remembers where the traversal stopped; the handler's verdict
// later reinjects the packet there.
#include "nf_internal.h"

#include <net/dst.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>

namespace {

const queue_handler_ops* queue_handler;  // published under RCU

}  // namespace

void nf_register_queue_handler(const queue_handler_ops* qh) {
    WARN_ON(rcu_access_pointer(queue_handler));
    rcu_assign_pointer(queue_handler, qh);
}
EXPORT_SYMBOL(nf_register_queue_handler);

void nf_unregister_queue_handler() {
    RCU_INIT_POINTER(queue_handler, static_cast<const queue_handler_ops*>(nullptr));
    synchronize_sched();
}
EXPORT_SYMBOL(nf_unregister_queue_handler);

bool nf_queue_entry_get_refs(nf_queue_entry* entry) {
    if (!try_module_get(entry->elem->owner)) return false;
    if (entry->indev) dev_hold(entry->indev);
    if (entry->outdev) dev_hold(entry->outdev);
    return true;
}
EXPORT_SYMBOL(nf_queue_entry_get_refs);

void nf_queue_entry_release_refs(nf_queue_entry* entry) {
    if (entry->indev) dev_put(entry->indev);
    if (entry->outdev) dev_put(entry->outdev);
    module_put(entry->elem->owner);
}
EXPORT_SYMBOL(nf_queue_entry_release_refs);

int nf_queue(skbuff* skb, nf_hook_record* elem, u8 pf, unsigned hook, net_device* in, net_device* out,
             nf_okfn okfn, unsigned queuenum) {
    rcu_read_guard rcu;
    const queue_handler_ops* qh = rcu_dereference(queue_handler);
    if (!qh) return -ESRCH;
    const nf_family_info* afinfo = nf_get_afinfo(pf);
    if (!afinfo) return -ENOENT;
    size_t size = sizeof(nf_queue_entry) + static_cast<size_t>(afinfo->route_key_size);
    auto* entry = static_cast<nf_queue_entry*>(kzalloc(size, GFP_ATOMIC));
    if (!entry) return -ENOMEM;
    entry->skb = skb;
    entry->elem = elem;
    entry->pf = pf;
    entry->hook = hook;
    entry->indev = in;
    entry->outdev = out;
    entry->okfn = okfn;
    entry->size = static_cast<u16>(size);
    if (!nf_queue_entry_get_refs(entry)) {
        kfree(entry);
        return -ECANCELED;
    }
    // The packet outlives this read section: its route must be held.
    skb_dst_force(skb);
    afinfo->saveroute(skb, entry);
    int status = qh->outfn(entry, queuenum);
    if (status < 0) {
        nf_queue_entry_release_refs(entry);
        kfree(entry);
        return status;
    }
    return 0;
}
EXPORT_SYMBOL(nf_queue);

void nf_reinject(nf_queue_entry* entry, unsigned verdict) {
    skbuff* skb = entry->skb;
    list_link* head = &nf_hooks[entry->pf][entry->hook];
    list_link* pos = &entry->elem->link;
    rcu_read_lock();
    // Repeat: the record that queued the packet runs again first.
    if (verdict == NF_REPEAT) {
        pos = pos->prev;
        verdict = NF_ACCEPT;
    }
    if (verdict == NF_ACCEPT) {
        const nf_family_info* afinfo = nf_get_afinfo(entry->pf);
        if (!afinfo || afinfo->reroute(skb, entry) < 0) verdict = NF_DROP;
    }
    bool walk = verdict == NF_ACCEPT;
    for (;;) {
        if (walk)
            verdict = nf_iterate(head, skb, entry->hook, entry->indev, entry->outdev, &pos, entry->okfn,
                                 NF_IP_PRI_FIRST);
        walk = false;
        switch (verdict & NF_VERDICT_MASK) {
        case NF_ACCEPT:
        case NF_STOP:
            local_bh_disable();
            entry->okfn(skb);
            local_bh_enable();
            break;
        case NF_QUEUE: {
            int err = nf_queue(skb, container_of(pos, nf_hook_record, link), entry->pf, entry->hook,
                               entry->indev, entry->outdev, entry->okfn, verdict >> NF_VERDICT_QBITS);
            if (err == -ECANCELED || (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))) {
                walk = true;
                continue;
            }
            if (err < 0) kfree_skb(skb);
            break;
        }
        case NF_STOLEN: break;
        default: kfree_skb(skb); break;
        }
        break;
    }
    rcu_read_unlock();
    // The devices and the record's module stay held until the packet is
    // through the remaining hooks and its continuation.
    nf_queue_entry_release_refs(entry);
    kfree(entry);
}
EXPORT_SYMBOL(nf_reinject);
