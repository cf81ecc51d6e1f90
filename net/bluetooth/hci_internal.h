// Declarations shared by the HCI core's files only.
#pragma once

#include <net/bluetooth/hci_core.h>

extern class_* bt_class;
int bt_sysfs_init();
void hci_init_sysfs(hci_dev* hdev);
void hci_blacklist_clear(hci_dev* hdev);
void mgmt_discov_off(work_item* w);
// The open, close and query operations behind the raw socket's ioctls.
int hci_sock_ioctl_dev(unsigned cmd, unsigned long arg);
int hci_blacklist_add(hci_dev* hdev, const bdaddr_t* ba);
int hci_blacklist_del(hci_dev* hdev, const bdaddr_t* ba);
// The scan bits changed by the legacy ioctl: management hears of it.
void mgmt_update_scan_settings(hci_dev* hdev, u8 scan);
void mgmt_le_scan_disable(work_item* w);
struct seq_file;
void hci_blacklist_show(hci_dev* hdev, seq_file* f);
void hci_debugfs_create_common(hci_dev* hdev);
void hci_debugfs_create_bredr(hci_dev* hdev);
