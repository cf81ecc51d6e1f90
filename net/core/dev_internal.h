// What the device core's files share among themselves.
#pragma once

#include <net/net_namespace.h>
#include <ulvek/netdevice.h>

// Closing, in two steps so a batch of devices stops together.
void dev_close_prepare(net_device* dev);
void dev_close_finish(net_device* dev);

// The device-model side: /sys/class/net/<name>.
__must_check int netdev_kobject_init();
__must_check int netdev_register_kobject(net_device* dev);
void netdev_unregister_kobject(net_device* dev);

// The receive side: per-CPU backlogs and the soft interrupts.
void net_dev_rx_init();
void net_dev_tx_init();
void flush_backlog_all(net_device* dev);
// The transmit side's taps: a copy of every outgoing frame for the
// handlers of all protocols (packet sockets), when there are any.
bool dev_nit_active(const net_device* dev);
void dev_queue_xmit_nit(skbuff* skb, net_device* dev);
// Every handler not bound to a device: the taps, then the exact-type
// buckets in order (under the handlers' read lock).
void ptype_for_each_global(void (*fn)(packet_type* pt, void* arg), void* arg);

// The loopback device, registered first so it gets index 1.
extern pernet_operations loopback_net_ops;
