// Declarations shared by the management interface's files only.
#pragma once

#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>

namespace mgmt_core {

// A command waiting for the controller (or a link) to answer it.
struct pending_cmd {
    list_link list;
    u16 opcode;
    int index;
    void* param;
    size_t param_len;
    struct sock* sk;
    void* user_data;
    // Answers the command with a management status; without it a flush
    // answers with a bare command status.
    int (*cmd_complete)(pending_cmd* cmd, u8 status);
};

skbuff* mgmt_alloc(u16 code, u16 index, const void* data, size_t len, size_t extra = 0);
int cmd_status(struct sock* sk, u16 index, u16 opcode, u8 status);
int cmd_complete(struct sock* sk, u16 index, u16 opcode, u8 status, const void* rp, size_t rp_len);
int mgmt_event(u16 event, hci_dev* hdev, const void* data, size_t len, struct sock* skip);
u8 mgmt_status(u8 hci_status);
u32 get_current_settings(hci_dev* hdev);
int new_settings(hci_dev* hdev, struct sock* skip);
pending_cmd* pending_find(u16 opcode, hci_dev* hdev);
pending_cmd* pending_add(struct sock* sk, u16 opcode, hci_dev* hdev, const void* data, u16 len);
void pending_remove(pending_cmd* c);
u32 get_missing_options(hci_dev* hdev);
int send_settings_rsp(struct sock* sk, u16 opcode, hci_dev* hdev);
// Answers every pending `opcode` with the settings (status 0) or the
// failure, then announces the settings to the other sockets.
void settings_done(hci_dev* hdev, u16 opcode, u8 mgmt_st, bool changed = true);

// Request builders of the mode commands (mgmt.cpp).
void add_scan(hci_request* req);
void add_adv_data(hci_request* req);
void add_scan_rsp(hci_request* req);
void add_adv_enable(hci_request* req, u8 on);
void add_enable_advertising(hci_request* req);
// Page-scan timing of fast connectable mode, when it differs.
void add_fast_connectable(hci_request* req, bool enable);
// Ends the running discovery (or background scan); true when it added a command.
bool hci_stop_discovery(hci_request* req);
// A link went while powering off: the last one lets the power-off run now.
void powering_down_check(hci_dev* hdev);
// Advertising again after a link or a scan ended it (mgmt_modes.cpp).
void reenable_advertising(hci_dev* hdev);

// Modes, identity and configuration (mgmt_modes.cpp).
int set_fast_connectable(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_link_security(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_hs(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_bredr(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_debug_keys(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_static_address(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_scan_params(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_external_config(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_public_address(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);

// The pairing, key and connection commands (mgmt_pairing.cpp).
int load_link_keys(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int disconnect(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int get_connections(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int pin_code_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int pin_code_neg_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_io_capability(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int pair_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int cancel_pair_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int unpair_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int user_confirm_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int user_confirm_neg_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int user_passkey_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int user_passkey_neg_reply(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int load_long_term_keys(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int load_irks(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_privacy(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);

// Class of device, EIR and services (mgmt_service.cpp). The builders
// append a command only when the controller holds something else.
void add_class(hci_request* req);
void add_eir(hci_request* req);
void add_clear_eir(hci_request* req);
// The class commands answer with the class the controller holds.
int class_reply(struct sock* sk, hci_dev* hdev, u16 op, u8 status);
// Answers the pending class command `op` when its request ended.
void mgmt_class_complete(hci_dev* hdev, u16 op, u8 status);
// A class or service command, or power, is under way.
bool class_busy(hci_dev* hdev);
int add_uuid(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int remove_uuid(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int set_device_id(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);

// Device lists (mgmt_devices.cpp).
int add_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int remove_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int load_conn_param(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int block_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int unblock_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int add_remote_oob_data(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int remove_remote_oob_data(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);

// Link and out-of-band information (mgmt_conn_info.cpp).
int get_conn_info(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int get_clock_info(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);
int read_local_oob_data(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);

}  // namespace mgmt_core
