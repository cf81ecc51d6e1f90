// The transmit path as it stands without queueing disciplines: a frame goes
// straight to its driver under the queue's transmit lock, and a stopped or
// busy queue drops it (counted on the device).
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/interrupt.h>
#include <ulvek/netdevice.h>
#include <ulvek/smp.h>

#include "dev_internal.h"

namespace {

netdev_queue* pick_tx_queue(net_device* dev, skbuff* skb) {
    unsigned index = 0;
    if (dev->real_num_tx_queues > 1 && dev->netdev_ops->ndo_select_queue)
        index = dev->netdev_ops->ndo_select_queue(dev, skb, nullptr, nullptr);
    if (index >= dev->real_num_tx_queues) index = 0;
    skb->tx_queue = static_cast<u16>(index);
    return netdev_get_tx_queue(dev, index);
}

}  // namespace

int dev_queue_xmit(skbuff* skb) {
    net_device* dev = skb->dev;
    local_bh_disable();
    int rc = -ENETDOWN;
    if (dev->flags & IFF_UP) {
        netdev_queue* txq = pick_tx_queue(dev, skb);
        int cpu = smp_processor_id();
        rc = NETDEV_TX_BUSY;
        bool lockless = dev->features & NETIF_F_LLTX;
        if (txq->xmit_lock_owner != cpu) {
            if (!lockless) {
                spin_lock(&txq->_xmit_lock);
                txq->xmit_lock_owner = cpu;
            }
            if (!netif_tx_queue_stopped(txq)) {
                if (dev_nit_active(dev)) dev_queue_xmit_nit(skb, dev);
                rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
            }
            if (!lockless) {
                txq->xmit_lock_owner = -1;
                spin_unlock(&txq->_xmit_lock);
            }
        }
        if (rc < NETDEV_TX_BUSY && rc >= 0) {
            txq->trans_start = jiffies;
            local_bh_enable();
            return rc;
        }
        rc = -ENETDOWN;
    }
    // Not taken: the frame is dropped here.
    atomic_inc(&dev->tx_dropped);
    kfree_skb(skb);
    local_bh_enable();
    return rc;
}

void netif_tx_wake_queue(netdev_queue* q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }

void dev_kfree_skb_any(skbuff* skb) { kfree_skb(skb); }
