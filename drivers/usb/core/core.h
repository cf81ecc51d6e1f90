// What the parts of the USB core share among themselves: the hub driver
// and the generic device driver, the bus list, enumeration helpers and
// the root hub's polling.
#pragma once

#include <ulvek/rwsem.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

// Guards: every device's state, and the hubs' port-to-child links, so
// that marking a subtree not attached sees every child.
extern spinlock device_state_lock;
// Guards: the bus list, bus numbers, root-hub registration and removal.
extern ::mutex usb_bus_list_lock;
// Buses, newest first; guards: usb_bus_list_lock.
extern list_link usb_bus_list;
// Held for reading around every port reset of a USB 2 hub, for writing by
// the EHCI driver while it switches port routing.
extern rw_semaphore ehci_cf_port_reset_rwsem;

extern usb_device_level_driver usb_generic_driver;
int usb_hub_init();
void usb_hub_cleanup();
int usb_choose_configuration(usb_device* udev);
// The hub descriptor's fixed-port bits for hard-wired ports (none here:
// no firmware tells port connect types).
struct usb_hub_descriptor;
void usb_hub_adjust_deviceremovable(usb_device* hdev, usb_hub_descriptor* desc);
void usb_release_interface(device* dev);
int usb_probe_interface(device* dev);
int usb_unbind_interface(device* dev);
bool usb_device_is_owned(usb_device* udev);
// Counts of high-speed hubs bound (a full-speed device that could go
// faster is told so when one exists).
extern int highspeed_hubs;
// The attribute groups of a USB device in sysfs.
extern const attribute_group* usb_device_groups[];
extern const attribute_group* usb_interface_groups[];
// The devices file: its event count rises by 2 at every connect and
// disconnect, which its poll reports.
void usbfs_conn_disc_event();
// Seeks of the devices file and of usbfs nodes: from the start or the
// current position; any other origin is -EINVAL.
loff_t usb_device_lseek(file* f, loff_t offset, int orig);
int usb_devices_event_count();
// debugfs "usb" with its devices file: 0, or -ENOENT when either is missing.
int usb_devices_debugfs_init();
void usb_debugfs_cleanup();
// The "usb" character major of drivers' minors.
int usb_major_init();
void usb_major_cleanup();
// usbfs: the device files on major 189 and the usbfs driver, set up by
// usb_init. usbfs_mutex keeps an open's device lookup clear of removal.
extern ::mutex usbfs_mutex;
int usb_devio_init();
void usb_init_pool_max();
void usb_devio_cleanup();
// Endpoint devices (ep_XX): one per endpoint of ep0 (under the device) and
// of an interface's current setting (under the interface).
int usb_create_ep_devs(device* parent, usb_endpoint* endpoint, usb_device* udev);
void usb_remove_ep_devs(usb_endpoint* endpoint);
void create_intf_ep_devs(usb_interface* intf);
void remove_intf_ep_devs(usb_interface* intf);

// Power management.
extern const dev_pm_ops usb_device_pm_ops;
// Suspend and resume of a device below a hub through its port, and of a
// whole bus through its root hub; 0 or a negative error.
int usb_port_suspend(usb_device* udev, pm_message_t msg);
int usb_port_resume(usb_device* udev, pm_message_t msg);
int hcd_bus_suspend(usb_device* rhdev, pm_message_t msg);
// A suspended device signalled resume: wake it (its device lock is taken).
int usb_remote_wakeup(usb_device* udev);
// Switches a hub port's power and records it in the hub's power bits.
int usb_hub_set_port_power(usb_device* hdev, struct usb_hub* hub, int port1, bool on);
int hcd_bus_resume(usb_device* rhdev, pm_message_t msg);
// Resets a device in place and checks it is the one it was; a device that
// changed is disconnected logically and found again (-ENODEV). The caller
// holds the device lock and its port's lock.
int usb_reset_and_verify_device(usb_device* udev);
int usb_suspend_both(usb_device* udev, pm_message_t msg);
int usb_resume_both(usb_device* udev, pm_message_t msg);
int usb_suspend(device* dev, pm_message_t msg);
int usb_resume(device* dev, pm_message_t msg);
// The `authorized` switch: an authorised device gets a configuration, a
// deauthorised one loses it. And `remove`: the device is disconnected
// logically and its port left alone until a new connection.
int usb_authorize_device(usb_device* udev);
int usb_deauthorize_device(usb_device* udev);
int usb_remove_device(usb_device* udev);
// The device's files in its "power" directory (autosuspend, level, the
// two durations, persist), added once it is registered.
int usb_create_sysfs_dev_files(usb_device* udev);
void usb_create_sysfs_intf_files(usb_interface* intf);
void usb_remove_sysfs_intf_files(usb_interface* intf);
void usb_remove_sysfs_dev_files(usb_device* udev);
// USB 3 link power management: a port timeout (U1 timeouts above 0x7F but
// 0xFF are reserved: -EINVAL), and at enumeration whether the device may use
// it and its exit latencies.
int usb_set_lpm_timeout(usb_device* udev, usb3_link_state state, int timeout);
bool usb_device_supports_lpm(usb_device* udev);
void usb_set_lpm_parameters(usb_device* udev);
