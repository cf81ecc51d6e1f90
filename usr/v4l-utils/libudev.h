/* The device-enumeration calls the digital-TV library makes, answered from
 * sysfs: the box runs no udev daemon, so devices are found under
 * /sys/class/SUBSYSTEM, their node names and properties read from their
 * uevent files, and no change events are ever monitored. */
#ifndef ULVEK_LIBUDEV_H
#define ULVEK_LIBUDEV_H

struct udev;
struct udev_device;
struct udev_enumerate;
struct udev_list_entry;
struct udev_monitor;

struct udev *udev_new(void);
struct udev *udev_unref(struct udev *udev);

struct udev_enumerate *udev_enumerate_new(struct udev *udev);
int udev_enumerate_add_match_subsystem(struct udev_enumerate *e, const char *subsystem);
int udev_enumerate_scan_devices(struct udev_enumerate *e);
struct udev_list_entry *udev_enumerate_get_list_entry(struct udev_enumerate *e);
struct udev_enumerate *udev_enumerate_unref(struct udev_enumerate *e);

struct udev_list_entry *udev_list_entry_get_next(struct udev_list_entry *entry);
const char *udev_list_entry_get_name(struct udev_list_entry *entry);
#define udev_list_entry_foreach(entry, first) for (entry = first; entry; entry = udev_list_entry_get_next(entry))

struct udev_device *udev_device_new_from_syspath(struct udev *udev, const char *syspath);
struct udev_device *udev_device_unref(struct udev_device *dev);
struct udev_device *udev_device_get_parent(struct udev_device *dev);
const char *udev_device_get_sysname(struct udev_device *dev);
const char *udev_device_get_subsystem(struct udev_device *dev);
const char *udev_device_get_devnode(struct udev_device *dev);
const char *udev_device_get_property_value(struct udev_device *dev, const char *key);
const char *udev_device_get_sysattr_value(struct udev_device *dev, const char *attr);
const char *udev_device_get_action(struct udev_device *dev);

struct udev_monitor *udev_monitor_new_from_netlink(struct udev *udev, const char *name);
int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor *m, const char *subsystem, const char *devtype);
int udev_monitor_enable_receiving(struct udev_monitor *m);
int udev_monitor_get_fd(struct udev_monitor *m);
struct udev_device *udev_monitor_receive_device(struct udev_monitor *m);

#endif
