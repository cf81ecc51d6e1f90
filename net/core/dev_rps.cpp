// Receive packet and flow steering: which CPU's backlog a received frame
// is queued on (the receive queue's CPU map by flow hash, or the CPU whose
// task last read the flow), the per-CPU flow limit that drops a heavy flow
// first when a backlog fills up, and the kicks that start another CPU's
// backlog.
#include <net/flow_keys.h>
#include <net/rps.h>
#include <ulvek/cpumask.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>

#include "dev_internal.h"

rps_sock_flow_table* rps_sock_flow_table_;
u32 rps_cpu_mask;
atomic_t rps_needed;
int netdev_flow_limit_table_len = 4096;

void rps_needed_inc() { atomic_inc(&rps_needed); }
void rps_needed_dec() { atomic_dec(&rps_needed); }

namespace {

// A flow moves to another CPU: its frames go there from now on, and its
// earlier frames are known to have left the old CPU once that CPU's
// backlog head passes the tail recorded here.
rps_dev_flow* set_rps_cpu(rps_dev_flow* rflow, unsigned next_cpu) {
    if (next_cpu < nr_cpu_ids) rflow->last_qtail = softnet_data_of(static_cast<int>(next_cpu))->input_queue_head;
    rflow->cpu = static_cast<u16>(next_cpu);
    return rflow;
}

bool cpu_usable(unsigned cpu) { return cpu < nr_cpu_ids && cpu_online(cpu); }

}  // namespace

// Under RCU. The CPU whose backlog the frame should go to, or -1 to
// handle it here; *rflowp is the flow whose queue tail to record.
int get_rps_cpu(net_device* dev, skbuff* skb, rps_dev_flow** rflowp) {
    netdev_rx_queue* rxqueue = dev->_rx;
    if (skb->tx_queue) {
        const unsigned index = skb->tx_queue - 1u;
        const unsigned real = read_once(dev->real_num_rx_queues);
        if (unlikely(index >= real)) {
            static bool warned;
            if (dev->num_rx_queues > 1 && !warned) {
                warned = true;
                pr_warn("%s received packet on queue %u, but number of RX queues is %u\n", dev->name, index, real);
            }
            return -1;
        }
        rxqueue += index;
    }
    rps_dev_flow_table* flow_table = rcu_dereference(rxqueue->rps_flow_table);
    const rps_map* map = rcu_dereference(rxqueue->rps_map_);
    if (!flow_table && !map) return -1;
    skb_reset_network_header(skb);
    const u32 hash = skb_get_hash(skb);
    if (!hash) return -1;
    const rps_sock_flow_table* sock_table = rcu_dereference(rps_sock_flow_table_);
    if (flow_table && sock_table) {
        const u32 ident = read_once(sock_table->ents[hash & sock_table->mask]);
        // A flow some reader recorded: follow the reader's CPU.
        if (!((ident ^ hash) & ~rps_cpu_mask)) {
            const unsigned next_cpu = ident & rps_cpu_mask;
            rps_dev_flow* rflow = &flow_table->flows[hash & flow_table->mask];
            unsigned tcpu = rflow->cpu;
            if (unlikely(tcpu != next_cpu) &&
                (!cpu_usable(tcpu) ||
                 static_cast<int>(softnet_data_of(static_cast<int>(tcpu))->input_queue_head - rflow->last_qtail) >=
                     0)) {
                tcpu = next_cpu;
                rflow = set_rps_cpu(rflow, next_cpu);
            }
            if (cpu_usable(tcpu)) {
                *rflowp = rflow;
                return static_cast<int>(tcpu);
            }
        }
    }
    if (map) {
        const unsigned tcpu = map->cpus[(static_cast<u64>(hash) * map->len) >> 32];
        if (cpu_online(tcpu)) return static_cast<int>(tcpu);
    }
    return -1;
}

// For drivers that steer flows in hardware: whether the filter for a flow
// may go (its flow has not been seen on its CPU for a while).
bool rps_may_expire_flow(net_device* dev, u16 rxq_index, u32 flow_id, u16 filter_id) {
    bool expire = true;
    rcu_read_lock();
    const rps_dev_flow_table* table = rcu_dereference(dev->_rx[rxq_index].rps_flow_table);
    if (table && flow_id <= table->mask) {
        const rps_dev_flow* rflow = &table->flows[flow_id];
        const unsigned cpu = read_once(rflow->cpu);
        if (rflow->filter == filter_id && cpu < nr_cpu_ids &&
            static_cast<int>(softnet_data_of(static_cast<int>(cpu))->input_queue_head - rflow->last_qtail) <
                static_cast<int>(10 * table->mask))
            expire = false;
    }
    rcu_read_unlock();
    return expire;
}
EXPORT_SYMBOL(rps_may_expire_flow);

// With interrupts off: a frame for another CPU's idle backlog. That CPU is
// kicked when this one leaves its receive soft interrupt.
bool rps_ipi_queued(softnet_data* sd) {
    softnet_data* mysd = softnet_data_of(static_cast<int>(smp_processor_id()));
    if (sd == mysd) return false;
    sd->rps_ipi_next = mysd->rps_ipi_list;
    mysd->rps_ipi_list = sd;
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    return true;
}

// On the kicked CPU (interrupt context): its backlog is polled.
void rps_trigger_softirq(void* data) {
    auto* sd = static_cast<softnet_data*>(data);
    napi_schedule_backlog(sd);
    sd->received_rps++;
}

// Called with interrupts off; returns with them on.
void net_rps_action_and_irq_enable(softnet_data* sd) {
    softnet_data* remsd = sd->rps_ipi_list;
    if (!remsd) {
        local_irq_enable();
        return;
    }
    sd->rps_ipi_list = nullptr;
    local_irq_enable();
    while (remsd) {
        softnet_data* next = remsd->rps_ipi_next;
        if (cpu_online(remsd->cpu)) ignore_result(smp_call_function_single_async(static_cast<int>(remsd->cpu), &remsd->csd));
        remsd = next;
    }
}

// With the target backlog's lock held and interrupts off: whether the
// frame belongs to a flow that has had more than half of the last frames
// this CPU queued while the backlog was at least half full.
bool skb_flow_limit(skbuff* skb, unsigned qlen) {
    if (qlen < static_cast<unsigned>(netdev_max_backlog >> 1)) return false;
    softnet_data* sd = softnet_data_of(static_cast<int>(smp_processor_id()));
    bool drop = false;
    rcu_read_lock();
    if (sd_flow_limit* fl = rcu_dereference(sd->flow_limit)) {
        const unsigned new_flow = skb_get_hash(skb) & (fl->num_buckets - 1);
        const unsigned old_flow = fl->history[fl->history_head];
        fl->history[fl->history_head] = new_flow;
        fl->history_head = (fl->history_head + 1) & (FLOW_LIMIT_HISTORY - 1);
        if (likely(fl->buckets[old_flow])) fl->buckets[old_flow]--;
        if (++fl->buckets[new_flow] > FLOW_LIMIT_HISTORY / 2) {
            fl->count++;
            drop = true;
        }
    }
    rcu_read_unlock();
    return drop;
}
