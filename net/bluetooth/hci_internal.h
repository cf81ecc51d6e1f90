// Declarations shared by the HCI core's files only.
#pragma once

#include <net/bluetooth/hci_core.h>

extern class_* bt_class;
int bt_sysfs_init();
void hci_init_sysfs(hci_dev* hdev);
void mgmt_discov_off(work_item* w);
void mgmt_service_cache_off(work_item* w);
// The open, close and query operations behind the raw socket's ioctls.
int hci_sock_ioctl_dev(unsigned cmd, unsigned long arg);
// The scan bits changed by the legacy ioctl: management hears of it.
void mgmt_update_scan_settings(hci_dev* hdev, u8 scan);
void mgmt_le_scan_disable(work_item* w);
void mgmt_le_scan_restart(work_item* w);
// A filtered discovery found a device: its LE scan starts again shortly.
void restart_le_scan(hci_dev* hdev);
// Background LE scanning for the devices user space asked for: the
// pending connections and reports, passively and through the controller's
// white list (net/bluetooth/hci_request.cpp); called with `lock`.
void hci_req_add_le_scan_disable(hci_request* req);
void hci_req_add_le_passive_scan(hci_request* req);
void __hci_update_background_scan(hci_request* req);
void hci_update_background_scan(hci_dev* hdev);
void __hci_update_page_scan(hci_request* req);
void hci_update_page_scan(hci_dev* hdev);
// The service-discovery filter goes (results are reported unfiltered).
void hci_discovery_filter_clear(hci_dev* hdev);
hci_conn_params* hci_pend_le_action_lookup(list_link* list, const bdaddr_t* addr, u8 addr_type);
// Our private address ran its time: the next use makes a new one.
void mgmt_rpa_expired(work_item* w);
struct seq_file;
void hci_blacklist_show(hci_dev* hdev, seq_file* f);
void hci_inquiry_cache_show(hci_dev* hdev, seq_file* f);
void hci_debugfs_create_common(hci_dev* hdev);
void hci_debugfs_create_bredr(hci_dev* hdev);
void hci_debugfs_create_le(hci_dev* hdev);
void hci_debugfs_create_dut_mode(hci_dev* hdev);
void hci_debugfs_create_force_bredr_smp(hci_dev* hdev);
// Voice links (net/bluetooth/hci_sco.cpp): their completions and requests.
void sco_conn_complete(hci_dev* hdev, u8 status, u16 handle, const bdaddr_t* ba, u8 link_type);
void hci_sync_conn_complete_evt(hci_dev* hdev, skbuff* skb);
// Whether an incoming voice link is wanted (a listening socket).
bool sco_conn_request(hci_dev* hdev, const bdaddr_t* ba, u8 link_type);
void hci_scodata_packet(hci_dev* hdev, skbuff* skb);
void hci_sched_sco(hci_dev* hdev);
// The voice sockets' side of a link (net/bluetooth/sco.cpp).
void sco_connect_cfm(hci_conn* conn, u8 status);
void sco_disconn_cfm(hci_conn* conn, u8 reason);
void sco_recv_scodata(hci_conn* conn, skbuff* skb);
int sco_init();
// LE events (net/bluetooth/hci_le.cpp); false for those not theirs.
bool hci_le_event(hci_dev* hdev, u8 sub, skbuff* skb);
// The controller refused an LE connection attempt outright.
void hci_le_cs_create_conn(hci_dev* hdev, u8 status);
// An LE attempt that nobody holds any more is given up.
void hci_le_create_conn_cancel(hci_conn* conn);
// An LE attempt's time limit: started once LE Create Connection (its
// parameters, or null for directed advertising) is under way.
void hci_le_conn_timer_start(hci_dev* hdev, const u8* create_conn);
void le_conn_timeout(work_item* w);
// The Security Manager (net/bluetooth/smp.cpp).
int smp_chan_init();
int smp_conn_security(hci_conn* conn, u8 sec_level);
// The key for the controller's LTK request, its size and the level it gives.
bool smp_ltk_for(hci_conn* conn, u16 ediv, u64 rand, u8 key[16], u8* key_size, u8* level);
void smp_encrypt_cfm(hci_conn* conn, u8 status, u8 encrypt);
// A BR/EDR link's encryption changed: the LE keys may follow over it.
void smp_bredr_encrypt_cfm(hci_conn* conn, u8 status, u8 encrypt);
void smp_conn_del(hci_conn* conn);
int smp_user_confirm_reply(hci_conn* conn, u16 mgmt_op, u32 passkey);
// A disconnect the controller refused.
void mgmt_disconnect_failed(hci_dev* hdev, hci_conn* conn, u8 status);

// LE stores are kept per identity: a public address, or a static random
// one (its two top bits set). A private address changes and matches none.
inline bool hci_is_identity_address(const bdaddr_t* addr, u8 addr_type) {
    return addr_type == 0 || (addr->b[5] & 0xc0) == 0xc0;
}
