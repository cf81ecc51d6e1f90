// The receive path: packet-type handlers, NAPI contexts, the per-CPU
// backlog that frames handed over from interrupt context wait on, and the
// receive soft interrupt that polls them within a budget.
#include <net/dst.h>
#include <net/rps.h>
#include <asm/checksum.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/cpu.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/if_vlan.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/timekeeping.h>
#include <ulvek/xfrm.h>

#include "dev_internal.h"

int netdev_max_backlog = 1000;
int netdev_budget = 300;
int weight_p = 64;
// Whether received frames are stamped before steering moves them to another
// CPU's backlog (else at delivery), while some socket wants receive stamps.
int netdev_tstamp_prequeue = 1;
atomic_t netstamp_needed;

void net_enable_timestamp() { atomic_inc(&netstamp_needed); }
void net_disable_timestamp() { atomic_dec(&netstamp_needed); }

// Filled only by loadable modules: a hook that returns non-zero owns the
// frame from then on, before anything else has seen or counted it.
constinit netif_rx_hook_t brcm_netif_rx_hook[2] = {};
EXPORT_SYMBOL(brcm_netif_rx_hook);

namespace {

constexpr int PTYPE_HASH_SIZE = 16;

// guards: changes of the handler lists (receive and transmit walk them under RCU)
DEFINE_SPINLOCK(ptype_lock);
constinit LIST_HEAD(ptype_all);
list_link ptype_base[PTYPE_HASH_SIZE];

DEFINE_PER_CPU(softnet_data, softnet);

list_link* ptype_head(const packet_type* pt) {
    if (pt->type == htons(ETH_P_ALL)) return pt->dev ? &pt->dev->ptype_all : &ptype_all;
    return pt->dev ? &pt->dev->ptype_specific : &ptype_base[ntohs(pt->type) & (PTYPE_HASH_SIZE - 1)];
}

// Delivers to every matching handler of a list; the last match is run by
// the caller so the frame needs no extra reference for it.
void deliver_list(skbuff* skb, list_link* head, u16 type, bool all, net_device* orig_dev, packet_type** pt_prev) {
    packet_type* pt;
    list_for_each_entry_rcu(pt, head, list) {
        if (!all && pt->type != type) continue;
        if (*pt_prev) {
            atomic_inc(&skb->ref_count);
            (*pt_prev)->func(skb, skb->dev, *pt_prev, orig_dev);
        }
        *pt_prev = pt;
    }
}

void net_timestamp_check(bool when, skbuff* skb) {
    if (!skb->stamp && when && atomic_read(&netstamp_needed)) skb->stamp = ktime_get_real();
}

int __netif_receive_skb_core(skbuff* skb) {
    net_timestamp_check(!netdev_tstamp_prequeue, skb);
    for (auto& slot : brcm_netif_rx_hook) {
        auto* hook = read_once(slot);
        if (hook && hook(skb)) return 1;
    }
    // The protocols find their header at the data, whatever the driver left.
    skb_reset_network_header(skb);
    if (skb->l4_hdr == SKB_HDR_UNSET) skb->l4_hdr = skb->l3_hdr;
    skb->l2_len = skb->l2_hdr == SKB_HDR_UNSET ? 0 : static_cast<u16>(skb->l3_hdr - skb->l2_hdr);
    net_device* orig_dev = skb->dev;
    packet_type* pt_prev = nullptr;
    bool exact_only = false;
another_round:
    // The arrival interface is the device of this pass, not one the frame
    // came through before (a tunnel's outer device).
    skb->in_ifindex = skb->dev->ifindex;
    this_cpu(softnet).processed++;
    // A tagged frame: the protocols see what it encloses.
    if (eth_type_vlan(skb->l3_proto)) {
        skb = skb_vlan_untag(skb);
        if (!skb) return NET_RX_DROP;
    }
    deliver_list(skb, &ptype_all, 0, true, orig_dev, &pt_prev);
    deliver_list(skb, &skb->dev->ptype_all, 0, true, orig_dev, &pt_prev);
    // The taps (and a VLAN device, were there one) see the frame before the
    // device's own handler may take it.
    rx_handler_func_t* rx_handler = rcu_dereference(skb->dev->rx_handler);
    if (pt_prev && (skb_vlan_tag_present(skb) || rx_handler)) {
        atomic_inc(&skb->ref_count);
        pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
        pt_prev = nullptr;
    }
    if (rx_handler) {
        switch (rx_handler(&skb)) {
        case RX_HANDLER_CONSUMED:
            return NET_RX_SUCCESS;
        case RX_HANDLER_ANOTHER:
            goto another_round;
        case RX_HANDLER_EXACT:
            exact_only = true;
            break;
        case RX_HANDLER_PASS:
            break;
        default:
            BUG();
        }
    }
    // No VLAN device takes the frame: the protocols get it as another
    // host's unless it only carried a priority.
    if (skb_vlan_tag_present(skb)) {
        if (skb->vlan_tag & VLAN_VID_MASK) skb->rx_kind = PACKET_OTHERHOST;
        skb->vlan_tag = 0;
    }
    {
        u16 type = skb->l3_proto;
        if (!exact_only)
            deliver_list(skb, &ptype_base[ntohs(type) & (PTYPE_HASH_SIZE - 1)], type, false, orig_dev, &pt_prev);
        deliver_list(skb, &orig_dev->ptype_specific, type, false, orig_dev, &pt_prev);
        if (skb->dev != orig_dev) deliver_list(skb, &skb->dev->ptype_specific, type, false, orig_dev, &pt_prev);
    }
    if (pt_prev) return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

int __netif_receive_skb(skbuff* skb) {
    rcu_read_lock();
    int ret = __netif_receive_skb_core(skb);
    rcu_read_unlock();
    return ret;
}

void napi_schedule_on(softnet_data* sd, napi_struct* napi) {
    list_add_tail(&napi->poll_list, &sd->poll_list);
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

// Queues a frame on a CPU's backlog (this CPU's or, steered, another's);
// *qtail gets the backlog's tail count after it, for flow steering.
int enqueue_to_backlog(skbuff* skb, int cpu, unsigned* qtail) {
    softnet_data* sd = &per_cpu(softnet, cpu);
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&sd->input_pkt_queue.lock);
    u32 qlen = skb_queue_len(&sd->input_pkt_queue);
    if (qlen <= static_cast<u32>(netdev_max_backlog) && !skb_flow_limit(skb, qlen)) {
        if (!qlen && !test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state) && !rps_ipi_queued(sd))
            napi_schedule_on(sd, &sd->backlog);
        __skb_queue_tail(&sd->input_pkt_queue, skb);
        *qtail = ++sd->input_queue_tail;
        spin_unlock(&sd->input_pkt_queue.lock);
        local_irq_restore(flags);
        return NET_RX_SUCCESS;
    }
    sd->dropped++;
    spin_unlock(&sd->input_pkt_queue.lock);
    local_irq_restore(flags);
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

int process_backlog(napi_struct* napi, int quota) {
    softnet_data* sd = container_of(napi, softnet_data, backlog);
    int work = 0;
    if (sd->rps_ipi_list) {
        local_irq_disable();
        net_rps_action_and_irq_enable(sd);
    }
    napi->weight = weight_p;
    local_irq_disable();
    for (;;) {
        skbuff* skb;
        while ((skb = __skb_dequeue(&sd->process_queue))) {
            local_irq_enable();
            __netif_receive_skb(skb);
            local_irq_disable();
            sd->input_queue_head++;
            if (++work >= quota) {
                local_irq_enable();
                return work;
            }
        }
        spin_lock(&sd->input_pkt_queue.lock);
        if (skb_queue_empty(&sd->input_pkt_queue)) {
            // Only this CPU touches its backlog context's state.
            napi->state = 0;
            spin_unlock(&sd->input_pkt_queue.lock);
            break;
        }
        while ((skb = __skb_dequeue(&sd->input_pkt_queue))) __skb_queue_tail(&sd->process_queue, skb);
        spin_unlock(&sd->input_pkt_queue.lock);
    }
    local_irq_enable();
    return work;
}

int napi_poll(napi_struct* n, list_link* repoll) {
    list_del_init(&n->poll_list);
    int weight = n->weight;
    int work = 0;
    if (test_bit(NAPI_STATE_SCHED, &n->state)) work = n->poll(n, weight);
    WARN_ON_ONCE(work > weight);
    if (work < weight) return work;
    if (test_bit(NAPI_STATE_DISABLE, &n->state)) {
        napi_complete_done(n, 0);
        return work;
    }
    // Still polling: what was held since before this jiffy goes up now.
    if (n->gro_list) napi_gro_flush(n, true);
    if (!list_empty(&n->poll_list)) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
        }
        return work;
    }
    list_add_tail(&n->poll_list, repoll);
    return work;
}

void net_rx_action(softirq_action*) {
    softnet_data* sd = &this_cpu(softnet);
    unsigned long time_limit = jiffies + 2;
    int budget = netdev_budget;
    LIST_HEAD(list);
    LIST_HEAD(repoll);
    local_irq_disable();
    list_splice_init(&sd->poll_list, &list);
    local_irq_enable();
    for (;;) {
        if (list_empty(&list)) {
            if (list_empty(&repoll) && !read_once(sd->rps_ipi_list)) return;
            break;
        }
        napi_struct* n = list_first_entry(&list, napi_struct, poll_list);
        budget -= napi_poll(n, &repoll);
        if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
            sd->time_squeeze++;
            break;
        }
    }
    local_irq_disable();
    list_splice_tail_init(&sd->poll_list, &list);
    list_splice_tail_init(&repoll, &list);
    list_splice_init(&list, &sd->poll_list);
    if (!list_empty(&sd->poll_list)) __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    net_rps_action_and_irq_enable(sd);
}

void flush_backlog(void* arg) {
    auto* dev = static_cast<net_device*>(arg);
    softnet_data* sd = &this_cpu(softnet);
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&sd->input_pkt_queue.lock);
    skbuff *skb, *tmp;
    skb_queue_walk_safe(&sd->input_pkt_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->input_pkt_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
    spin_unlock(&sd->input_pkt_queue.lock);
    skb_queue_walk_safe(&sd->process_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->process_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
    local_irq_restore(flags);
}

}  // namespace

softnet_data* softnet_data_of(int cpu) { return &per_cpu(softnet, cpu); }

bool dev_nit_active(const net_device* dev) { return !list_empty(&ptype_all) || !list_empty(&dev->ptype_all); }

// The taps see what a device sends: one clone, marked outgoing, its link
// header at the data, shared by every tap but the last (which gets it
// itself). A socket does not see the frames it sent itself.
void dev_queue_xmit_nit(skbuff* skb, net_device* dev) {
    packet_type* pt_prev = nullptr;
    skbuff* skb2 = nullptr;
    rcu_read_lock();
    list_link* const heads[] = {&ptype_all, &dev->ptype_all};
    for (list_link* head : heads) {
        packet_type* pt;
        list_for_each_entry_rcu(pt, head, list) {
            if (skb->owner && ((pt->af_packet_priv && pt->af_packet_priv == skb->owner) ||
                               (pt->id_match && pt->id_match(pt, skb->owner))))
                continue;
            if (pt_prev) {
                atomic_inc(&skb2->ref_count);
                pt_prev->func(skb2, dev, pt_prev, dev);
                pt_prev = pt;
                continue;
            }
            skb2 = skb_clone(skb, GFP_ATOMIC);
            if (!skb2) goto out;
            skb2->stamp = atomic_read(&netstamp_needed) ? ktime_get_real() : 0;
            const u16 data = static_cast<u16>(skb2->data - skb2->head);
            skb2->l2_hdr = data;
            // Unrecorded, the network header follows the link header.
            if (skb2->l3_hdr == SKB_HDR_UNSET) skb2->l3_hdr = static_cast<u16>(data + dev->hard_header_len);
            if (skb2->l3_hdr < data || skb2->head + skb2->l3_hdr > skb2->tail) {
                if (net_ratelimit())
                    pr_crit("protocol %04x is buggy, dev %s\n", ntohs(skb2->l3_proto), dev->name);
                skb2->l3_hdr = data;
            }
            skb2->l4_hdr = skb2->l3_hdr;
            skb2->rx_kind = PACKET_OUTGOING;
            pt_prev = pt;
        }
    }
out:
    if (pt_prev) pt_prev->func(skb2, dev, pt_prev, dev);
    rcu_read_unlock();
}

packet_type* ptype_get_idx(loff_t pos) {
    loff_t i = 0;
    packet_type* pt;
    list_for_each_entry_rcu(pt, &ptype_all, list) {
        if (i++ == pos) return pt;
    }
    for (auto& head : ptype_base) {
        list_for_each_entry_rcu(pt, &head, list) {
            if (i++ == pos) return pt;
        }
    }
    return nullptr;
}

void dev_add_pack(packet_type* pt) {
    spin_lock_bh(&ptype_lock);
    list_add_rcu(&pt->list, ptype_head(pt));
    spin_unlock_bh(&ptype_lock);
}

// The caller waits for a grace period before the entry may go.
void __dev_remove_pack(packet_type* pt) {
    spin_lock_bh(&ptype_lock);
    list_link* head = ptype_head(pt);
    packet_type* p;
    bool found = false;
    list_for_each_entry(p, head, list) {
        if (p == pt) {
            list_del_rcu(&pt->list);
            found = true;
            break;
        }
    }
    spin_unlock_bh(&ptype_lock);
    if (!found) pr_warn("dev_remove_pack: %p not found\n", static_cast<void*>(pt));
}

void dev_remove_pack(packet_type* pt) {
    __dev_remove_pack(pt);
    synchronize_net();
}

void napi_schedule_backlog(softnet_data* sd) { napi_schedule_on(sd, &sd->backlog); }

int netif_rx(skbuff* skb) {
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    rps_dev_flow voidflow;
    rps_dev_flow* rflow = &voidflow;
    if (!atomic_read(&rps_needed)) return enqueue_to_backlog(skb, static_cast<int>(smp_processor_id()), &rflow->last_qtail);
    rcu_read_lock();
    int cpu = get_rps_cpu(skb->dev, skb, &rflow);
    if (cpu < 0) cpu = static_cast<int>(smp_processor_id());
    int ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
    rcu_read_unlock();
    return ret;
}

int netif_rx_ni(skbuff* skb) {
    preempt_disable();
    int err = netif_rx(skb);
    if (local_softirq_pending()) do_softirq();
    preempt_enable();
    return err;
}

int netif_receive_skb(skbuff* skb) {
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    if (atomic_read(&rps_needed)) {
        rps_dev_flow voidflow;
        rps_dev_flow* rflow = &voidflow;
        rcu_read_lock();
        const int cpu = get_rps_cpu(skb->dev, skb, &rflow);
        if (cpu >= 0) {
            int ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
            rcu_read_unlock();
            return ret;
        }
        rcu_read_unlock();
    }
    return __netif_receive_skb(skb);
}

namespace {

// A context holding merged frames past its poll's end runs again to let
// them go up, unless it is being disabled or is already scheduled.
hrtimer_restart napi_watchdog(hrtimer* timer) {
    napi_struct* napi = container_of(timer, napi_struct, timer);
    if (napi->gro_list && napi_schedule_prep(napi)) __napi_schedule(napi);
    return HRTIMER_NORESTART;
}

}  // namespace

void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight) {
    INIT_LIST_HEAD(&napi->poll_list);
    hrtimer_init(&napi->timer, CLOCK_MONOTONIC, MODE_RELATIVE | MODE_PINNED);
    napi->timer.callback = napi_watchdog;
    napi->gro_count = 0;
    napi->gro_list = nullptr;
    napi->skb = nullptr;
    napi->napi_hash_node = {};
    napi->napi_id = 0;
    napi->poll = poll;
    if (weight > NAPI_POLL_WEIGHT) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_err("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
        }
    }
    napi->weight = weight;
    list_add(&napi->dev_list, &dev->napi_list);
    napi->dev = dev;
    set_bit(NAPI_STATE_SCHED, &napi->state);
}

namespace {

constexpr unsigned NAPI_HASH_SIZE = 256;
constinit hash_list_head napi_hash[NAPI_HASH_SIZE] = {};
DEFINE_SPINLOCK(napi_hash_lock);
constinit unsigned napi_gen_id = 0;

napi_struct* napi_by_id_locked(unsigned napi_id) {
    for (hash_list_link* l = rcu_dereference(napi_hash[napi_id % NAPI_HASH_SIZE].first); l; l = rcu_dereference(l->next)) {
        napi_struct* napi = container_of(l, napi_struct, napi_hash_node);
        if (napi->napi_id == napi_id) return napi;
    }
    return nullptr;
}

}  // namespace

void napi_hash_add(napi_struct* napi) {
    if (test_and_set_bit(NAPI_STATE_HASHED, &napi->state)) return;
    spin_lock(&napi_hash_lock);
    // 0 means "no context" to sockets; a wrapped counter skips ids in use.
    do {
        if (unlikely(++napi_gen_id == 0)) napi_gen_id = 1;
    } while (napi_by_id_locked(napi_gen_id));
    napi->napi_id = napi_gen_id;
    // Readers walk without the lock: the entry is whole before it shows.
    hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % NAPI_HASH_SIZE]);
    spin_unlock(&napi_hash_lock);
}

void napi_hash_del(napi_struct* napi) {
    spin_lock(&napi_hash_lock);
    if (test_and_clear_bit(NAPI_STATE_HASHED, &napi->state)) {
        // The link forward stays, for a reader standing on this entry.
        hlist_del_rcu(&napi->napi_hash_node);
    }
    spin_unlock(&napi_hash_lock);
}

napi_struct* napi_by_id(unsigned napi_id) { return napi_id ? napi_by_id_locked(napi_id) : nullptr; }

void netif_napi_del(napi_struct* napi) {
    // A driver that forgot leaves no context behind in the registry.
    napi_hash_del(napi);
    list_del_init(&napi->dev_list);
    hrtimer_cancel(&napi->timer);
    kfree_skb(napi->skb);
    napi->skb = nullptr;
    kfree_skb_list(napi->gro_list);
    napi->gro_list = nullptr;
    napi->gro_count = 0;
}

void napi_enable(napi_struct* n) {
    BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
    smp_mb__before_atomic();
    clear_bit(NAPI_STATE_SCHED, &n->state);
}

void napi_disable(napi_struct* n) {
    set_bit(NAPI_STATE_DISABLE, &n->state);
    while (test_and_set_bit(NAPI_STATE_SCHED, &n->state)) msleep(1);
    hrtimer_cancel(&n->timer);
    clear_bit(NAPI_STATE_DISABLE, &n->state);
}

bool napi_schedule_prep(napi_struct* n) {
    return !test_bit(NAPI_STATE_DISABLE, &n->state) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}

void __napi_schedule(napi_struct* n) {
    unsigned long flags;
    local_irq_save(flags);
    napi_schedule_on(&this_cpu(softnet), n);
    local_irq_restore(flags);
}

void __napi_schedule_irqoff(napi_struct* n) { napi_schedule_on(&this_cpu(softnet), n); }

void __napi_complete(napi_struct* n) {
    BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
    list_del_init(&n->poll_list);
    smp_mb__before_atomic();
    clear_bit(NAPI_STATE_SCHED, &n->state);
}

void napi_complete_done(napi_struct* n, int work_done) {
    if (test_bit(NAPI_STATE_NPSVC, &n->state)) return;
    // With a flush timeout, frames held at a busy poll's end wait for the
    // next poll (or the timer) to merge more; otherwise they go up now.
    if (n->gro_list) {
        const unsigned long timeout = n->dev ? n->dev->gro_flush_timeout : 0;
        if (work_done && timeout)
            ignore_result(hrtimer_start(&n->timer, static_cast<ktime_t>(timeout), MODE_RELATIVE | MODE_PINNED));
        else
            napi_gro_flush(n, false);
    }
    if (list_empty(&n->poll_list)) {
        WARN_ON_ONCE(!test_and_clear_bit(NAPI_STATE_SCHED, &n->state));
        return;
    }
    unsigned long flags;
    local_irq_save(flags);
    __napi_complete(n);
    local_irq_restore(flags);
}

void flush_backlog_all(net_device* dev) { on_each_cpu(flush_backlog, dev, 1); }

// A CPU went offline: what it still held for the network goes on here.
// Its frames to free and qdiscs to run join this CPU's, its polled contexts
// are polled here, and the frames waiting in its backlog (steered there
// from other CPUs) are queued again, on a CPU chosen afresh.
int dev_cpu_callback(notifier*, unsigned long action, void* hcpu) {
    if ((action & ~CPU_TASKS_FROZEN) != CPU_DEAD) return NOTIFY_OK;
    const int oldcpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
    softnet_data* oldsd = &per_cpu(softnet, oldcpu);
    local_irq_disable();
    softnet_data* sd = &this_cpu(softnet);
    skbuff** tail = &sd->completion_queue;
    while (*tail) tail = &(*tail)->q_next;
    *tail = oldsd->completion_queue;
    oldsd->completion_queue = nullptr;
    if (oldsd->output_queue) {
        *sd->output_queue_tailp = oldsd->output_queue;
        sd->output_queue_tailp = oldsd->output_queue_tailp;
        oldsd->output_queue = nullptr;
        oldsd->output_queue_tailp = &oldsd->output_queue;
    }
    while (!list_empty(&oldsd->poll_list)) {
        napi_struct* napi = list_first_entry(&oldsd->poll_list, napi_struct, poll_list);
        list_del_init(&napi->poll_list);
        if (napi == &oldsd->backlog)
            napi->state = 0;
        else
            napi_schedule_on(sd, napi);
    }
    oldsd->rps_ipi_list = nullptr;
    __raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_enable();
    skbuff* skb;
    while ((skb = __skb_dequeue(&oldsd->process_queue))) {
        netif_rx_ni(skb);
        oldsd->input_queue_head++;
    }
    while ((skb = skb_dequeue(&oldsd->input_pkt_queue))) {
        netif_rx_ni(skb);
        oldsd->input_queue_head++;
    }
    // A backlog scheduled but never polled would never be again.
    clear_bit(NAPI_STATE_SCHED, &oldsd->backlog.state);
    return NOTIFY_OK;
}

namespace {
constinit notifier dev_cpu_notifier = {.notifier_call = dev_cpu_callback, .next = nullptr, .priority = 0};
}  // namespace

void net_dev_rx_init() {
    for (auto& head : ptype_base) INIT_LIST_HEAD(&head);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        softnet_data* sd = &per_cpu(softnet, cpu);
        INIT_LIST_HEAD(&sd->poll_list);
        skb_queue_head_init(&sd->input_pkt_queue);
        skb_queue_head_init(&sd->process_queue);
        INIT_LIST_HEAD(&sd->backlog.poll_list);
        INIT_LIST_HEAD(&sd->backlog.dev_list);
        sd->backlog.poll = process_backlog;
        sd->backlog.weight = weight_p;
        sd->csd.func = rps_trigger_softirq;
        sd->csd.info = sd;
        sd->cpu = static_cast<unsigned>(cpu);
    }
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
    register_cpu_notifier(&dev_cpu_notifier);
}

int netdev_rx_handler_register(net_device* dev, rx_handler_func_t* rx_handler, void* rx_handler_data) {
    ASSERT_RTNL();
    if (dev->rx_handler) return -EBUSY;
    // The data is in place before any receive can find the handler.
    rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
    rcu_assign_pointer(dev->rx_handler, rx_handler);
    return 0;
}

void netdev_rx_handler_unregister(net_device* dev) {
    ASSERT_RTNL();
    write_once(dev->rx_handler, static_cast<rx_handler_func_t*>(nullptr));
    // A receive that found the handler still reads its data.
    synchronize_net();
    write_once(dev->rx_handler_data, static_cast<void*>(nullptr));
}

bool is_skb_forwardable(const net_device* dev, const skbuff* skb) {
    if (!(dev->flags & IFF_UP)) return false;
    u32 len = dev->mtu + dev->hard_header_len + VLAN_HLEN;
    return skb->len <= len || skb_shinfo(skb)->gso_size;
}

int __dev_forward_skb(net_device* dev, skbuff* skb) {
    if (unlikely(!is_skb_forwardable(dev, skb))) {
        atomic_inc(&dev->rx_dropped);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    // It arrives as if from the wire: nothing of the sending side stays.
    skb_scrub_packet(skb, true);
    skb->l3_proto = eth_type_trans(skb, dev);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_add(skb->csum, ~csum_partial(skb_mac_header(skb), ETH_HLEN, 0));
    return 0;
}

int dev_forward_skb(net_device* dev, skbuff* skb) { return __dev_forward_skb(dev, skb) ?: netif_rx(skb); }

EXPORT_SYMBOL(netif_rx);
EXPORT_SYMBOL(net_enable_timestamp);
EXPORT_SYMBOL(net_disable_timestamp);
EXPORT_SYMBOL(netdev_rx_handler_register);
EXPORT_SYMBOL(netdev_rx_handler_unregister);
EXPORT_SYMBOL(is_skb_forwardable);
EXPORT_SYMBOL(__dev_forward_skb);
EXPORT_SYMBOL(dev_forward_skb);

void skb_scrub_packet(skbuff* skb, bool xnet) {
    skb->stamp = 0;
    skb->rx_kind = PACKET_HOST;
    skb->allow_frag = 0;
    skb->in_ifindex = 0;
    skb->tx_cpu = 0;
    skb_dst_drop(skb);
    secpath_put(skb_secpath(skb));
    skb->secpath = nullptr;
    nf_reset(skb);
    if (!xnet) return;
    // Crossing into another namespace: no owner, no mark of this one.
    skb_orphan(skb);
    skb->fwmark = 0;
}
EXPORT_SYMBOL(skb_scrub_packet);
