// What the device core's files share among themselves.
#pragma once

#include <net/net_namespace.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>

// The bridge family's routing-netlink messages (rtnetlink_bridge.cpp).
void rtnl_bridge_init();

// The device-model side: /sys/class/net/<name>.
__must_check int netdev_kobject_init();
__must_check int netdev_register_kobject(net_device* dev);
void netdev_unregister_kobject(net_device* dev);

// Queue directories under "queues" follow the counts of queues in use.
__must_check int net_rx_queue_update_kobjects(net_device* dev, unsigned old_num, unsigned new_num);
__must_check int netdev_queue_update_kobjects(net_device* dev, unsigned old_num, unsigned new_num);

// The receive side: per-CPU backlogs and the soft interrupts.
void net_dev_rx_init();
// Steering (dev_rps.cpp): the count of maps and tables in use, the CPU
// for a frame, the per-CPU flow limit, and kicking other CPUs' backlogs.
void rps_needed_inc();
void rps_needed_dec();
extern int netdev_flow_limit_table_len;
// Depth of nested transmits on this CPU (a device sending through another).
DECLARE_PER_CPU(int, xmit_recursion);
int get_rps_cpu(net_device* dev, skbuff* skb, rps_dev_flow** rflowp);
bool skb_flow_limit(skbuff* skb, unsigned qlen);
bool rps_ipi_queued(softnet_data* sd);
void rps_trigger_softirq(void* data);
void net_rps_action_and_irq_enable(softnet_data* sd);
// CPU hot-plug: a dead CPU's backlog, polled contexts and transmit work
// move to the CPU running the callback.
struct notifier;
int dev_cpu_callback(notifier* nb, unsigned long action, void* hcpu);
// With interrupts off: the CPU's backlog joins its poll list.
void napi_schedule_backlog(softnet_data* sd);
// Transmit steering (dev_xps.cpp): drops queues index.. from every CPU's map.
void netif_reset_xps_queues_gt(net_device* dev, u16 index);
// Under RCU: the queue below real the sending CPU's map gives, or -1.
int get_xps_queue(net_device* dev, skbuff* skb, unsigned real);
void net_dev_tx_init();
void flush_backlog_all(net_device* dev);
// The transmit side's taps: a copy of every outgoing frame for the
// handlers of all protocols (packet sockets), when there are any.
bool dev_nit_active(const net_device* dev);
void dev_queue_xmit_nit(skbuff* skb, net_device* dev);
// The handler at a 0-based position of those bound to no device: the taps,
// then the exact-type buckets in order; null past the end. The caller
// holds RCU.
packet_type* ptype_get_idx(loff_t pos);

// The loopback device, registered first so it gets index 1.
extern pernet_operations loopback_net_ops;

extern int netdev_tstamp_prequeue;

// The device's name and registration state as messages show them
// ("(unnamed net_device)", " (unregistering)").
const char* netdev_name(const net_device* dev);
const char* netdev_reg_state(const net_device* dev);

// guards: per-namespace set registration (taken before RTNL)
extern mutex net_mutex;
// Takes RTNL once no namespace has a device still in the second phase of
// its unregistration (sleeping, with RTNL released, until then).
void rtnl_lock_unregistering_all();
