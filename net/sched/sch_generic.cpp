// The transmit watchdog: while a device is up with carrier, a timer looks
// at its transmit queues every watchdog period; a queue the driver stopped
// and that has sent nothing for longer than the period gets the driver's
// transmit time-out, with a one-time warning.
#include <net/sch_generic.h>
#include <ulvek/bug.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/timer.h>

namespace {

constexpr long DEFAULT_WATCHDOG_TIMEO = 5 * HZ;

long watchdog_period(const net_device* dev) {
    long timeo = static_cast<long>(dev->watchdog_timeo);
    return timeo <= 0 ? DEFAULT_WATCHDOG_TIMEO : timeo;
}

// Every queue's transmit lock is taken once and the queue marked frozen,
// so no driver transmit runs while the queues are looked at.
void netif_tx_freeze_all(net_device* dev) {
    spin_lock(&dev->tx_global_lock);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        spin_lock(&txq->_xmit_lock);
        set_bit(__QUEUE_STATE_FROZEN, &txq->state);
        spin_unlock(&txq->_xmit_lock);
    }
}

void netif_tx_thaw_all(net_device* dev) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) clear_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, i)->state);
    spin_unlock(&dev->tx_global_lock);
}

void arm(net_device* dev) {
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + static_cast<unsigned long>(watchdog_period(dev)))))
        dev_hold(dev);
}

void dev_watchdog(unsigned long arg) {
    auto* dev = reinterpret_cast<net_device*>(arg);
    netif_tx_freeze_all(dev);
    if ((dev->flags & IFF_UP) && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        long timeo = watchdog_period(dev);
        bool timed_out = false;
        unsigned i;
        for (i = 0; i < dev->num_tx_queues; i++) {
            netdev_queue* txq = netdev_get_tx_queue(dev, i);
            unsigned long trans_start = txq->trans_start ? txq->trans_start : dev->trans_start;
            if (netif_tx_queue_stopped(txq) && time_after(jiffies, trans_start + static_cast<unsigned long>(timeo))) {
                timed_out = true;
                txq->trans_timeout++;
                break;
            }
        }
        if (timed_out) {
            const char* driver = dev->dev.parent && dev->dev.parent->driver ? dev->dev.parent->driver->name : "";
            WARN_ONCE(true, "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name, driver, i);
            dev->netdev_ops->ndo_tx_timeout(dev);
        }
        arm(dev);
    }
    netif_tx_thaw_all(dev);
    dev_put(dev);
}

}  // namespace

void dev_init_scheduler(net_device* dev) {
    setup_timer(&dev->watchdog_timer, dev_watchdog, reinterpret_cast<unsigned long>(dev));
}

void dev_shutdown(net_device* dev) {
    WARN(timer_pending(&dev->watchdog_timer), "net/sched/sch_generic: line 953: watchdog still armed\n");
}

void __netdev_watchdog_up(net_device* dev) {
    if (!dev->netdev_ops->ndo_tx_timeout) return;
    dev->trans_start = jiffies;
    arm(dev);
}

void dev_watchdog_down(net_device* dev) {
    local_bh_disable();
    netif_tx_freeze_all(dev);
    if (del_timer(&dev->watchdog_timer)) dev_put(dev);
    netif_tx_thaw_all(dev);
    local_bh_enable();
}
