// The device's transmit scheduling state: the transmit watchdog that
// calls a driver's time-out when a stopped queue stays stopped too long.
#pragma once

struct net_device;

extern "C" {
// At registration and unregistration.
void dev_init_scheduler(net_device* dev);
void dev_shutdown(net_device* dev);
// Armed when the device goes up with carrier or regains carrier; stopped
// when it goes down.
void __netdev_watchdog_up(net_device* dev);
void dev_watchdog_down(net_device* dev);
}
