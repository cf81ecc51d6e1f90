// Link watch: carrier and dormant changes reported by drivers from any
// context become operational-state changes and announcements under RTNL,
// at most once a second except for urgent events.
#include <net/sch_generic.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/rtnetlink.h>

#include "dev_internal.h"

namespace {

constinit DEFINE_SPINLOCK(lweventlist_lock);  // guards: lweventlist
constinit LIST_HEAD(lweventlist);
unsigned long linkwatch_flags;  // bit 0: an urgent run is scheduled
unsigned long linkwatch_nextevent;
delayed_work linkwatch_work;
bool linkwatch_ready;

constexpr int LW_URGENT = 0;

u8 default_operstate(const net_device* dev) {
    if (!netif_carrier_ok(dev)) return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
    if (test_bit(__LINK_STATE_DORMANT, &dev->state)) return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

void rfc2863_policy(net_device* dev) {
    u8 operstate = default_operstate(dev);
    if (operstate == dev->operstate) return;
    write_lock_bh(&dev_base_lock);
    if (dev->link_mode == 1 && operstate == IF_OPER_UP) operstate = IF_OPER_DORMANT;
    dev->operstate = operstate;
    write_unlock_bh(&dev_base_lock);
}

// A device with carrier whose qdiscs wait for activation is urgent too:
// it cannot send until link watch publishes them.
bool linkwatch_urgent_event(const net_device* dev) {
    if (!netif_running(dev)) return false;
    if (dev->ifindex != dev->iflink) return true;
    if (!netif_carrier_ok(dev)) return false;
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        const netdev_queue* txq = netdev_get_tx_queue(dev, i);
        if (txq->qdisc_ != txq->qdisc_sleeping) return true;
    }
    return false;
}

void linkwatch_schedule_work(bool urgent) {
    if (test_bit(LW_URGENT, &linkwatch_flags)) return;
    unsigned long delay = linkwatch_nextevent - jiffies;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags)) return;
        delay = 0;
    }
    if (delay > HZ) delay = 0;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        mod_delayed_work(system_wq, &linkwatch_work, 0);
    else
        schedule_delayed_work(&linkwatch_work, delay);
}

void linkwatch_do_dev(net_device* dev) {
    smp_mb__before_atomic();
    clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        netdev_state_change(dev);
    }
    dev_put(dev);
}

void __linkwatch_run_queue(bool urgent_only) {
    LIST_HEAD(wrk);
    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    else if (time_after(linkwatch_nextevent, jiffies + HZ))
        linkwatch_nextevent = jiffies;
    clear_bit(LW_URGENT, &linkwatch_flags);
    spin_lock_irq(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk)) {
        net_device* dev = list_first_entry(&wrk, net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (urgent_only && !linkwatch_urgent_event(dev)) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        spin_unlock_irq(&lweventlist_lock);
        linkwatch_do_dev(dev);
        spin_lock_irq(&lweventlist_lock);
    }
    if (!list_empty(&lweventlist)) linkwatch_schedule_work(false);
    spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_event(work_item*) {
    rtnl_lock();
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

}  // namespace

void linkwatch_init_dev(net_device* dev) {
    if (!netif_carrier_ok(dev) || test_bit(__LINK_STATE_DORMANT, &dev->state)) rfc2863_policy(dev);
}

void linkwatch_forget_dev(net_device* dev) {
    unsigned long flags;
    bool clean = false;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = true;
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (clean) linkwatch_do_dev(dev);
}

void linkwatch_run_queue() { __linkwatch_run_queue(false); }

void linkwatch_fire_event(net_device* dev) {
    bool urgent = linkwatch_urgent_event(dev);
    if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
        unsigned long flags;
        spin_lock_irqsave(&lweventlist_lock, flags);
        if (list_empty(&dev->link_watch_list)) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            dev_hold(dev);
        }
        spin_unlock_irqrestore(&lweventlist_lock, flags);
    } else if (!urgent) {
        return;
    }
    if (!linkwatch_ready) {
        INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event);
        linkwatch_ready = true;
    }
    linkwatch_schedule_work(urgent);
}
EXPORT_SYMBOL(linkwatch_fire_event);

void netif_carrier_on(net_device* dev) {
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED) return;
        atomic_inc(&dev->carrier_changes);
        linkwatch_fire_event(dev);
        if (netif_running(dev)) __netdev_watchdog_up(dev);
    }
}

void netif_carrier_off(net_device* dev) {
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED) return;
        atomic_inc(&dev->carrier_changes);
        linkwatch_fire_event(dev);
    }
}
EXPORT_SYMBOL(netif_carrier_on);
EXPORT_SYMBOL(netif_carrier_off);
