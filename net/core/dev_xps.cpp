// Transmit packet steering: per device, the transmit queues each CPU's
// senders use, set through the queues' "xps_cpus" files and read by the
// queue choice under RCU.
#include <net/flow_keys.h>
#include <ulvek/cpumask.h>
#include <ulvek/export.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "dev_internal.h"

namespace {

// guards: replacing a device's maps and changing a CPU's map in place
constinit DEFINE_MUTEX(xps_map_mutex);

// A map for cpu that lists index or has room for it: the old one when it
// does, else one of twice the size with the old entries.
xps_map* expand_xps_map(xps_map* map, u16 index) {
    unsigned alloc_len = XPS_MIN_MAP_ALLOC;
    if (map) {
        for (unsigned pos = 0; pos < map->len; pos++)
            if (map->queues[pos] == index) return map;
        if (map->len < map->alloc_len) return map;
        alloc_len = map->alloc_len * 2;
    }
    auto* new_map = static_cast<xps_map*>(kzalloc(XPS_MAP_SIZE(alloc_len), GFP_KERNEL));
    if (!new_map) return nullptr;
    if (map) {
        memcpy(new_map->queues, map->queues, map->len * sizeof(u16));
        new_map->len = map->len;
    }
    new_map->alloc_len = alloc_len;
    return new_map;
}

// Takes index out of cpu's map; the map itself goes when it empties.
// Returns the map left for the CPU (null when there is none).
xps_map* remove_xps_queue(xps_dev_maps* dev_maps, unsigned cpu, u16 index) {
    xps_map* map = dev_maps->cpu_map[cpu];
    if (!map) return nullptr;
    for (unsigned pos = 0; pos < map->len; pos++) {
        if (map->queues[pos] != index) continue;
        if (map->len > 1) {
            map->queues[pos] = map->queues[map->len - 1];
            write_once(map->len, map->len - 1);
        } else {
            RCU_INIT_POINTER(dev_maps->cpu_map[cpu], nullptr);
            kfree_rcu(map, rcu);
            map = nullptr;
        }
        break;
    }
    return map;
}

bool any_cpu_map(const xps_dev_maps* dev_maps) {
    unsigned cpu;
    for_each_possible_cpu(cpu) if (dev_maps->cpu_map[cpu]) return true;
    return false;
}

}  // namespace

int netif_set_xps_queue(net_device* dev, const cpumask* mask, u16 index) {
    mutex_guard guard(&xps_map_mutex);
    xps_dev_maps* dev_maps = dev->xps_maps;
    xps_dev_maps* new_dev_maps = nullptr;
    unsigned cpu;
    // Every map the new set needs is made before anything is published.
    for_each_cpu_and(cpu, mask, cpu_online_mask) {
        if (!new_dev_maps) {
            new_dev_maps = static_cast<xps_dev_maps*>(kzalloc(max<size_t>(sizeof(xps_dev_maps), 64), GFP_KERNEL));
            if (!new_dev_maps) return -ENOMEM;
        }
        xps_map* map = expand_xps_map(dev_maps ? dev_maps->cpu_map[cpu] : nullptr, index);
        if (!map) {
            unsigned c;
            for_each_possible_cpu(c) {
                xps_map* made = new_dev_maps->cpu_map[c];
                if (made && (!dev_maps || made != dev_maps->cpu_map[c])) kfree(made);
            }
            kfree(new_dev_maps);
            return -ENOMEM;
        }
        new_dev_maps->cpu_map[cpu] = map;
    }
    if (new_dev_maps) {
        for_each_possible_cpu(cpu) {
            if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu)) {
                xps_map* map = new_dev_maps->cpu_map[cpu];
                unsigned pos = 0;
                while (pos < map->len && map->queues[pos] != index) pos++;
                if (pos == map->len) {
                    // A map readers may already see grows by its entry first.
                    map->queues[pos] = index;
                    smp_wmb();
                    write_once(map->len, map->len + 1);
                }
            } else if (dev_maps) {
                new_dev_maps->cpu_map[cpu] = dev_maps->cpu_map[cpu];
            }
        }
        rcu_assign_pointer(dev->xps_maps, new_dev_maps);
        if (dev_maps) {
            for_each_possible_cpu(cpu) {
                xps_map* old = dev_maps->cpu_map[cpu];
                if (old && old != new_dev_maps->cpu_map[cpu]) kfree_rcu(old, rcu);
            }
            kfree_rcu(dev_maps, rcu);
        }
        dev_maps = new_dev_maps;
    }
    if (!dev_maps) return 0;
    // CPUs outside the mask (or offline) no longer send on this queue.
    for_each_possible_cpu(cpu) {
        if (!cpumask_test_cpu(cpu, mask) || !cpu_online(cpu)) ignore_result(remove_xps_queue(dev_maps, cpu, index));
    }
    if (!any_cpu_map(dev_maps)) {
        RCU_INIT_POINTER(dev->xps_maps, nullptr);
        kfree_rcu(dev_maps, rcu);
    }
    return 0;
}
EXPORT_SYMBOL(netif_set_xps_queue);

void netif_reset_xps_queues_gt(net_device* dev, u16 index) {
    mutex_guard guard(&xps_map_mutex);
    xps_dev_maps* dev_maps = dev->xps_maps;
    if (!dev_maps) return;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        for (unsigned i = index; i < dev->num_tx_queues; i++)
            if (!remove_xps_queue(dev_maps, cpu, static_cast<u16>(i))) break;
    }
    if (!any_cpu_map(dev_maps)) {
        RCU_INIT_POINTER(dev->xps_maps, nullptr);
        kfree_rcu(dev_maps, rcu);
    }
}

// Under RCU: the queue the sending CPU's map gives the frame, or -1.
int get_xps_queue(net_device* dev, skbuff* skb, unsigned real) {
    const xps_dev_maps* dev_maps = rcu_dereference(dev->xps_maps);
    if (!dev_maps || !skb->tx_cpu || skb->tx_cpu > NR_CPUS) return -1;
    const xps_map* map = rcu_dereference(dev_maps->cpu_map[skb->tx_cpu - 1]);
    if (!map) return -1;
    const unsigned len = read_once(map->len);
    if (!len) return -1;
    const unsigned q = len == 1 ? map->queues[0] : map->queues[(static_cast<u64>(skb_get_hash(skb)) * len) >> 32];
    return q < real ? static_cast<int>(q) : -1;
}
