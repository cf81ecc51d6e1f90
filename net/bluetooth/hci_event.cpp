// HCI events from a controller: the entry called by the receive work,
// Command Complete and Command Status with their per-command results,
// inquiry and link events, completed-packet credits and LE reports.
//
// Every handler checks the parameter length it reads: a controller's
// event is input like any other and never read past its end.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>

#include "hci_internal.h"
#include "smp.h"

namespace {

// ---- Command Complete: results of the commands the stack reads ----

void cc_reset(hci_dev* hdev, const u8* rp, unsigned len) {
    // Cleared even when the reset failed: command_credit gives no credit while this bit is set,
    // and it runs after this handler, so a bit left behind would stall the command queue.
    clear_bit(HCI_RESET, &hdev->flags);
    if (len < 1 || rp[0]) return;
    // The controller forgot everything it was told: advertising and
    // scanning stopped, their data and its LE white list empty.
    static constexpr int gone[] = {HCI_LE_ADV, HCI_LE_SCAN, HCI_PERIODIC_INQ, HCI_FAST_CONNECTABLE};
    for (int bit : gone) clear_bit(bit, &hdev->dev_flags);
    // 127 stands for a power level not known; the handlers of the two read commands put real
    // values back.
    hdev->inq_tx_power = 127;
    hdev->adv_tx_power = 127;
    memset(hdev->adv_data, 0, sizeof hdev->adv_data);
    hdev->adv_data_len = 0;
    memset(hdev->scan_rsp_data, 0, sizeof hdev->scan_rsp_data);
    hdev->scan_rsp_data_len = 0;
    hdev->le_scan_type = 0x00;  // passive
    hdev->ssp_debug_mode = 0;
    // The discovery state and the white list are shared with code that works under this lock.
    // Emptying the host copy keeps it from naming devices the controller no longer lists.
    mutex_guard g(&hdev->lock);
    hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
    hci_bdaddr_list_clear(&hdev->le_white_list);
}

void cc_read_local_version(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < sizeof(hci_rp_read_local_version) || rp[0]) return;
    // The versions are taken only during set-up, configuration or initialisation; the answer to a
    // later read, say one sent from a raw socket, leaves the stored values alone.
    if (test_bit(HCI_SETUP, &hdev->dev_flags) || test_bit(HCI_CONFIG, &hdev->dev_flags) ||
        test_bit(HCI_INIT, &hdev->flags)) {
        hdev->hci_ver = rp[1];
        hdev->hci_rev = get_le16(rp + 2);
        hdev->lmp_ver = rp[4];
        hdev->manufacturer = get_le16(rp + 5);
        hdev->lmp_subver = get_le16(rp + 7);
    }
}

void cc_read_local_commands(hci_dev* hdev, const u8* rp, unsigned len) {
    // One status byte and 64 bytes of command bits.
    if (len < 65 || rp[0]) return;
    memcpy(hdev->commands, rp + 1, sizeof hdev->commands);
}

// The packet types a link may use follow what the controller can send.
void cc_read_local_features(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 9 || rp[0]) return;
    const u8* f = rp + 1;
    memcpy(hdev->features[0], f, 8);
    // One feature bit and the ACL and eSCO packet types it adds; 0 means it adds none of that
    // kind.
    struct bit_types {
        u8 byte, bit;
        u16 acl, esco;
    };
    static constexpr bit_types table[] = {
        {0, 0x01, 0x0c00, 0},       // 3-slot: DM3, DH3
        {0, 0x02, 0xc000, 0},       // 5-slot: DM5, DH5
        {1, 0x10, 0x0040, 0x0002},  // HV2
        {1, 0x20, 0x0080, 0x0004},  // HV3
        {3, 0x80, 0, 0x0008},       // eSCO: EV3
        {4, 0x01, 0, 0x0010},       // EV4
        {4, 0x02, 0, 0x0020},       // EV5
        {5, 0x20, 0, 0x0040},       // EDR eSCO 2 Mb/s
        {5, 0x40, 0, 0x0080},       // EDR eSCO 3 Mb/s
        {5, 0x80, 0, 0x0300},       // 3-slot EDR eSCO
    };
    // Types are only added here, never taken away. A first feature byte of 0x03 matches the first
    // two rows and adds 0x0c00 | 0xc000 = 0xcc00 to `pkt_type`.
    for (const bit_types& t : table) {
        if (!(f[t.byte] & t.bit)) continue;
        hdev->pkt_type |= t.acl;
        hdev->esco_type |= t.esco;
    }
}

void cc_read_local_ext_features(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < sizeof(hci_rp_read_local_ext_features) || rp[0]) return;
    // The highest page only grows, so an answer for one page cannot lower what an earlier one
    // announced. A page above 2 can still raise it, but its bits are dropped because three pages
    // are stored.
    if (hdev->max_page < rp[2]) hdev->max_page = rp[2];
    if (rp[1] < 3) memcpy(hdev->features[rp[1]], rp + 3, 8);
}

void cc_read_buffer_size(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < sizeof(hci_rp_read_buffer_size) || rp[0]) return;
    hdev->acl_mtu = get_le16(rp + 1);
    hdev->sco_mtu = rp[3];
    hdev->acl_pkts = get_le16(rp + 4);
    hdev->sco_pkts = get_le16(rp + 6);
    // The replacement comes before the credits are derived below, so with the quirk `sco_cnt`
    // starts at 8 whatever the controller said.
    if (test_bit(HCI_QUIRK_FIXUP_BUFFER_SIZE, &hdev->quirks)) {
        hdev->sco_mtu = 64;
        hdev->sco_pkts = 8;
    }
    // No packet is out yet, so the credits start at the full buffer counts. hci_num_comp_pkts_evt
    // gives credits back up to these same counts.
    hdev->acl_cnt = hdev->acl_pkts;
    hdev->sco_cnt = hdev->sco_pkts;
}

void cc_read_bd_addr(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 7 || rp[0]) return;
    // `bdaddr` is taken during initialisation and `setup_addr` during set-up; an answer at any
    // other time changes neither.
    if (test_bit(HCI_INIT, &hdev->flags)) memcpy(&hdev->bdaddr, rp + 1, 6);
    if (test_bit(HCI_SETUP, &hdev->dev_flags)) memcpy(&hdev->setup_addr, rp + 1, 6);
}

void cc_read_class_of_dev(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 4 || rp[0]) return;
    memcpy(hdev->dev_class, rp + 1, 3);
}

void cc_read_local_name(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 + 248 || rp[0]) return;
    // Outside set-up and configuration the name the host holds stays, whatever the controller
    // reports.
    if (test_bit(HCI_SETUP, &hdev->dev_flags) || test_bit(HCI_CONFIG, &hdev->dev_flags))
        memcpy(hdev->dev_name, rp + 1, sizeof hdev->dev_name);
}

void cc_write_local_name(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1) return;
    // The answer carries just a status, so the value has to come from the command still kept as
    // sent. Null means there is no such command to read it from, and nothing is recorded. The
    // other handlers of write commands work the same way.
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_LOCAL_NAME));
    if (!sent) return;
    mutex_lock(&hdev->lock);
    // With the management interface both outcomes are passed on and storing the name is left to
    // it; without it the name is stored here, on success only.
    if (test_bit(HCI_MGMT, &hdev->dev_flags)) mgmt_set_local_name_complete(hdev, sent, rp[0]);
    else if (!rp[0]) memcpy(hdev->dev_name, sent, sizeof hdev->dev_name);
    mutex_unlock(&hdev->lock);
}

void cc_write_class_of_dev(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1) return;
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_CLASS_OF_DEV));
    if (!sent) return;
    mutex_lock(&hdev->lock);
    // Stored before management is told, so the class it finds in `hdev` is already the new one.
    if (!rp[0]) memcpy(hdev->dev_class, sent, 3);
    if (test_bit(HCI_MGMT, &hdev->dev_flags)) mgmt_set_class_of_dev_complete(hdev, sent, rp[0]);
    mutex_unlock(&hdev->lock);
}

void cc_write_scan_enable(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1) return;
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_SCAN_ENABLE));
    if (!sent) return;
    mutex_lock(&hdev->lock);
    if (rp[0]) {
        // The refused scan mode was to carry a discoverable period, so its timeout is dropped as
        // well.
        hdev->discov_timeout = 0;
    } else {
        // Both bits are settled from the one byte sent: 0x03 sets the two flags, while 0x02 clears
        // HCI_ISCAN and sets HCI_PSCAN.
        if (sent[0] & SCAN_INQUIRY)
            set_bit(HCI_ISCAN, &hdev->flags);
        else
            clear_bit(HCI_ISCAN, &hdev->flags);
        if (sent[0] & SCAN_PAGE)
            set_bit(HCI_PSCAN, &hdev->flags);
        else
            clear_bit(HCI_PSCAN, &hdev->flags);
    }
    mutex_unlock(&hdev->lock);
}

void cc_write_auth_enable(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_AUTH_ENABLE));
    if (len < 1 || !sent) return;
    mutex_lock(&hdev->lock);
    // On failure the flag keeps its value, but management still gets the status so that its
    // command can end.
    if (!rp[0]) {
        if (sent[0])
            set_bit(HCI_AUTH, &hdev->flags);
        else
            clear_bit(HCI_AUTH, &hdev->flags);
    }
    if (test_bit(HCI_MGMT, &hdev->dev_flags)) mgmt_auth_enable_complete(hdev, rp[0]);
    mutex_unlock(&hdev->lock);
}

// A write of two 16-bit values the controller took: they are now its.
void take_sent_pair(hci_dev* hdev, u16 opcode, const u8* rp, unsigned len, u16* first, u16* second) {
    // Both values are read from the start of the command, low byte first, and are written together
    // or not at all.
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, opcode));
    if (len < 1 || rp[0] || !sent) return;
    *first = get_le16(sent);
    *second = get_le16(sent + 2);
}

void cc_write_page_scan_activity(hci_dev* hdev, const u8* rp, unsigned len) {
    take_sent_pair(hdev, HCI_OP_WRITE_PAGE_SCAN_ACTIVITY, rp, len, &hdev->page_scan_interval, &hdev->page_scan_window);
}

void cc_write_page_scan_type(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_PAGE_SCAN_TYPE));
    if (len < 1 || rp[0] || !sent) return;
    hdev->page_scan_type = sent[0];
}

void cc_write_encrypt_mode(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_ENCRYPT_MODE));
    if (!sent) return;
    if (sent[0])
        set_bit(HCI_ENCRYPT, &hdev->flags);
    else
        clear_bit(HCI_ENCRYPT, &hdev->flags);
}

// A new voice setting: the transport may carry voice another way now.
void set_voice_setting(hci_dev* hdev, u16 setting) {
    // Returning early for an unchanged value keeps `notify` for real changes. The field is written
    // before the call, so the callee reads the new setting.
    if (hdev->voice_setting == setting) return;
    hdev->voice_setting = setting;
    if (hdev->notify) hdev->notify(hdev, 3);
}

void cc_read_voice_setting(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 3 || rp[0]) return;
    set_voice_setting(hdev, get_le16(rp + 1));
}

void cc_write_voice_setting(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_VOICE_SETTING));
    if (len < 1 || rp[0] || !sent) return;
    set_voice_setting(hdev, get_le16(sent));
}

void cc_periodic_inq(hci_dev* hdev, const u8* rp, unsigned len) {
    // While this bit is set, the three inquiry result handlers drop their events.
    if (len >= 1 && !rp[0]) set_bit(HCI_PERIODIC_INQ, &hdev->dev_flags);
}

void cc_exit_periodic_inq(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    clear_bit(HCI_PERIODIC_INQ, &hdev->dev_flags);
    // Links put back to wait because the controller was busy may be paged now.
    hci_conn_check_pending(hdev);
}

void cc_read_def_link_policy(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len >= 3 && !rp[0]) hdev->link_policy = get_le16(rp + 1);
}

void cc_read_stored_link_key(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_READ_STORED_LINK_KEY));
    // Byte 6 of the command follows the address and says whether all keys were asked for; the
    // totals are recorded for that form alone.
    if (len < 5 || rp[0] || !sent || sent[6] != 0x01) return;
    hdev->stored_max_keys = get_le16(rp + 1);
    hdev->stored_num_keys = get_le16(rp + 3);
}

void cc_delete_stored_link_key(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 3 || rp[0]) return;
    const u16 n = get_le16(rp + 1);
    // Stops at zero: with 3 keys stored and 5 reported deleted the count becomes 0 instead of
    // wrapping to 65534.
    hdev->stored_num_keys = n > hdev->stored_num_keys ? 0 : static_cast<u16>(hdev->stored_num_keys - n);
}


// `~bit` is computed as an int, so the cast brings it back to eight bits: 0x08 gives the mask
// 0xf7.
void set_feature_bit(u8& byte, u8 bit, bool on) {
    if (on)
        byte |= bit;
    else
        byte &= static_cast<u8>(~bit);
}

void cc_write_sc_support(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_SC_SUPPORT));
    if (len < 1 || !sent) return;
    mutex_lock(&hdev->lock);
    if (!rp[0]) {
        // Byte 0 of page 1 holds the host's own support bits: 0x08 for Secure Connections here,
        // and 0x01, 0x02 and 0x04 for simple pairing and LE in the handlers below. The copy
        // follows what the controller accepted.
        set_feature_bit(hdev->features[1][0], 0x08, sent[0]);
        if (!test_bit(HCI_MGMT, &hdev->dev_flags)) {
            if (sent[0]) set_bit(HCI_SC_ENABLED, &hdev->dev_flags);
            else clear_bit(HCI_SC_ENABLED, &hdev->dev_flags);
        }
    }
    mutex_unlock(&hdev->lock);
}

void cc_le_set_adv_param(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_LE_SET_ADV_PARAM));
    if (len < 1 || rp[0] || !sent) return;
    mutex_lock(&hdev->lock);
    hdev->adv_addr_type = sent[5];  // own address type, after the intervals and the type
    mutex_unlock(&hdev->lock);
}

void cc_read_num_iac(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 2 || rp[0]) return;
    hdev->num_iac = rp[1];
}

// Simple pairing and LE host support as the controller took them. Without
// the management interface (a raw socket's write) the host's own setting
// follows; with it, management settles the setting and its commands.
void cc_write_ssp_mode(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1) return;
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_SSP_MODE));
    if (!sent) return;
    mutex_guard g(&hdev->lock);
    // The feature bit follows the controller with or without the management interface; only the
    // host's setting is treated differently below.
    if (!rp[0]) set_feature_bit(hdev->features[1][0], 0x01, sent[0]);
    if (test_bit(HCI_MGMT, &hdev->dev_flags)) {
        mgmt_ssp_enable_complete(hdev, sent[0], rp[0]);
    } else if (!rp[0]) {
        if (sent[0])
            set_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
        else
            clear_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
    }
}

void cc_write_le_host_supported(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_LE_HOST_SUPPORTED));
    if (!sent) return;
    mutex_guard g(&hdev->lock);
    set_feature_bit(hdev->features[1][0], 0x02, sent[0]);
    set_feature_bit(hdev->features[1][0], 0x04, sent[1]);  // simultaneous LE and BR/EDR
    // Switching LE off takes the advertising setting with it; switching it on does not bring that
    // setting back.
    if (sent[0]) {
        set_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    } else {
        clear_bit(HCI_LE_ENABLED, &hdev->dev_flags);
        clear_bit(HCI_ADVERTISING, &hdev->dev_flags);
    }
}

void cc_read_inq_rsp_tx_power(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 2 || rp[0]) return;
    // The level is a signed byte: 0xfc means -4 dBm, not 252.
    hdev->inq_tx_power = static_cast<s8>(rp[1]);
}

void cc_read_page_scan_activity(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 5 || rp[0]) return;
    hdev->page_scan_interval = get_le16(rp + 1);
    hdev->page_scan_window = get_le16(rp + 3);
}

void cc_read_page_scan_type(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 2 || rp[0]) return;
    hdev->page_scan_type = rp[1];
}

void cc_le_read_buffer_size(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < sizeof(hci_rp_le_read_buffer_size) || rp[0]) return;
    hdev->le_mtu = get_le16(rp + 1);
    hdev->le_pkts = rp[3];
    // A packet count of 0 means LE has no buffers of its own and shares the ACL ones;
    // hci_num_comp_pkts_evt then gives LE credits back to `acl_cnt`.
    hdev->le_cnt = hdev->le_pkts;
}

void cc_le_read_local_features(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 9 || rp[0]) return;
    memcpy(hdev->le_features, rp + 1, 8);
}

void cc_le_read_supported_states(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 9 || rp[0]) return;
    memcpy(hdev->le_states, rp + 1, 8);
}

void cc_le_read_white_list_size(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 2 || rp[0]) return;
    hdev->le_white_list_size = rp[1];
}

// The host copy of the controller's white list changes only as the
// controller confirms: a refused add must not look like a listed device.
void cc_le_clear_white_list(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    mutex_lock(&hdev->lock);
    hci_bdaddr_list_clear(&hdev->le_white_list);
    mutex_unlock(&hdev->lock);
}

template <bool add>
void cc_le_white_list_entry(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    // The template argument picks the opcode as well as the list operation, so an add is matched
    // with the parameters of an add and a delete with those of a delete.
    const u8* sent = static_cast<const u8*>(
        hci_sent_cmd_data(hdev, add ? HCI_OP_LE_ADD_TO_WHITE_LIST : HCI_OP_LE_DEL_FROM_WHITE_LIST));
    if (!sent) return;
    bdaddr_t ba;  // address type, then the address
    memcpy(&ba, sent + 1, 6);
    mutex_lock(&hdev->lock);
    if (add)
        (void)hci_bdaddr_list_add(&hdev->le_white_list, &ba, sent[0]);
    else
        (void)hci_bdaddr_list_del(&hdev->le_white_list, &ba, sent[0]);
    mutex_unlock(&hdev->lock);
}

void cc_le_read_adv_tx_power(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 2 || rp[0]) return;
    hdev->adv_tx_power = static_cast<s8>(rp[1]);
}

void cc_le_read_def_data_len(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 5 || rp[0]) return;
    hdev->le_def_tx_len = get_le16(rp + 1);
    hdev->le_def_tx_time = get_le16(rp + 3);
}

void cc_le_write_def_data_len(hci_dev* hdev, const u8* rp, unsigned len) {
    take_sent_pair(hdev, HCI_OP_LE_WRITE_DEF_DATA_LEN, rp, len, &hdev->le_def_tx_len, &hdev->le_def_tx_time);
}

void cc_le_read_max_data_len(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 9 || rp[0]) return;
    hdev->le_max_tx_len = get_le16(rp + 1);
    hdev->le_max_tx_time = get_le16(rp + 3);
    hdev->le_max_rx_len = get_le16(rp + 5);
    hdev->le_max_rx_time = get_le16(rp + 7);
}

void cc_le_set_scan_param(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_LE_SET_SCAN_PARAM));
    if (len < 1 || rp[0] || !sent) return;
    mutex_guard g(&hdev->lock);
    // Recorded once the controller accepted it, because cc_le_set_scan_enable and
    // process_adv_report decide by it: 0x01 is an active scan, 0x00 is treated as background
    // scanning.
    hdev->le_scan_type = sent[0];
}

// ---- The advertisement held for its scan response ----

bool has_pending_adv_report(hci_dev* hdev) { return !bdaddr_is_any(&hdev->discovery.pending_adv_addr); }

// The empty address is what marks the slot as free. Address type, RSSI and flags may stay behind,
// since they are read only while an address is held.
void clear_pending_adv_report(hci_dev* hdev) {
    bacpy(&hdev->discovery.pending_adv_addr, &BDADDR_ANY_VALUE);
    hdev->discovery.pending_adv_len = 0;
}

// There is one slot, and storing replaces its content, so the caller reports a held advertisement
// of another device first. `len` has to fit `pending_adv_data`; hci_le_adv_report_evt lets at most
// 31 bytes through.
void store_pending_adv_report(hci_dev* hdev, const bdaddr_t* ba, u8 mgmt_type, s8 rssi, u32 flags, const u8* data,
                              u8 len) {
    discovery_state_rec& d = hdev->discovery;
    bacpy(&d.pending_adv_addr, ba);
    d.pending_adv_addr_type = mgmt_type;
    d.pending_adv_rssi = rssi;
    d.pending_adv_flags = flags;
    memcpy(d.pending_adv_data, data, len);
    d.pending_adv_len = len;
}

// The RSSI is a parameter because the callers differ: a scan response brings its own, while an
// advertisement going up alone uses the stored one. The slot is not emptied here; that is up to
// the caller.
void report_pending_adv(hci_dev* hdev, s8 rssi, const u8* scan_rsp, u8 scan_rsp_len) {
    const discovery_state_rec& d = hdev->discovery;
    mgmt_device_found(hdev, &d.pending_adv_addr, LE_LINK, d.pending_adv_addr_type, nullptr, rssi, d.pending_adv_flags,
                      d.pending_adv_data, d.pending_adv_len, scan_rsp, scan_rsp_len);
}

// The controller's random address changes only once it took the new one.
void cc_le_set_random_addr(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    const void* sent = hci_sent_cmd_data(hdev, HCI_OP_LE_SET_RANDOM_ADDR);
    if (!sent) return;
    mutex_guard g(&hdev->lock);
    memcpy(&hdev->random_addr, sent, 6);
}

void cc_le_set_scan_enable(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_LE_SET_SCAN_ENABLE));
    if (!sent) return;
    // The byte checked is the host's own, which a raw socket may set to anything; a reserved value
    // changes no state.
    if (sent[0] > 1) {
        bt_err("Used reserved LE_Scan_Enable param %d\n", sent[0]);
        return;
    }
    if (sent[0]) {
        set_bit(HCI_LE_SCAN, &hdev->dev_flags);
        // An active scan starts with an empty slot, so that an advertisement left from an earlier
        // scan is not joined with a response from this one.
        if (hdev->le_scan_type == 0x01) {
            mutex_lock(&hdev->lock);
            clear_pending_adv_report(hdev);
            mutex_unlock(&hdev->lock);
        }
        return;
    }
    mutex_lock(&hdev->lock);
    // An advertisement still waiting for its scan response goes up alone.
    if (has_pending_adv_report(hdev)) {
        report_pending_adv(hdev, hdev->discovery.pending_adv_rssi, nullptr, 0);
        clear_pending_adv_report(hdev);
    }
    // The scan's end timer goes with it: left pending it would end a
    // later discovery's scan early.
    cancel_delayed_work(&hdev->le_scan_disable);
    clear_bit(HCI_LE_SCAN, &hdev->dev_flags);
    // A scan stopped for a connection attempt ends the discovery it served;
    // one that ended by itself lets the advertising it paused resume.
    if (test_and_clear_bit(HCI_LE_SCAN_INTERRUPTED, &hdev->dev_flags))
        hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
    else if (!test_bit(HCI_LE_ADV, &hdev->dev_flags) && hdev->discovery.state == DISCOVERY_FINDING)
        mgmt_reenable_advertising(hdev);
    mutex_unlock(&hdev->lock);
}

void cc_le_set_adv_enable(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_LE_SET_ADV_ENABLE));
    if (!sent) return;
    if (sent[0]) {
        set_bit(HCI_LE_ADV, &hdev->dev_flags);
        // Directed advertising for a connection: its time starts.
        mutex_lock(&hdev->lock);
        // Null takes the place of the connect command's parameters, which hci_cmd_status_evt
        // passes when it starts this timer.
        hci_le_conn_timer_start(hdev, nullptr);
        mutex_unlock(&hdev->lock);
    } else
        clear_bit(HCI_LE_ADV, &hdev->dev_flags);
}

void cc_inquiry_cancel(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    // The bit has to be clear before the wake-up: a waiter looks at it again and would go back to
    // sleep if it were still set.
    clear_bit(HCI_INQUIRY, &hdev->flags);
    wake_up_bit(&hdev->flags, HCI_INQUIRY);
    mutex_lock(&hdev->lock);
    hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
    mutex_unlock(&hdev->lock);
    hci_conn_check_pending(hdev);
}

// ---- Link information and link control ----

void cc_write_def_link_policy(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_DEF_LINK_POLICY));
    if (len < 1 || rp[0] || !sent) return;
    hdev->link_policy = get_le16(sent);
}

// The link a completion names by its handle, if the controller said so
// and the stack asked it.
hci_conn* cc_link(hci_dev* hdev, const u8* rp, unsigned len, unsigned need) {
    // `need` counts the status, the two handle bytes and the value: 3 without a value, 4 for one
    // byte, 5 for two. The length test comes first, so an empty answer is not read. Callers hold
    // hdev->lock and keep it while they use the link.
    if (len < need || rp[0]) return nullptr;
    return hci_conn_hash_lookup_handle(hdev, get_le16(rp + 1));
}

void cc_role_discovery(hci_dev* hdev, const u8* rp, unsigned len) {
    mutex_lock(&hdev->lock);
    if (hci_conn* c = cc_link(hdev, rp, len, 4)) c->role = rp[3];
    mutex_unlock(&hdev->lock);
}

void cc_read_link_policy(hci_dev* hdev, const u8* rp, unsigned len) {
    mutex_lock(&hdev->lock);
    if (hci_conn* c = cc_link(hdev, rp, len, 5)) c->link_policy = get_le16(rp + 3);
    mutex_unlock(&hdev->lock);
}

void cc_write_link_policy(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_LINK_POLICY));
    if (!sent) return;
    mutex_lock(&hdev->lock);
    // The answer names the link but not the policy, which follows the handle in the command sent.
    if (hci_conn* c = cc_link(hdev, rp, len, 3)) c->link_policy = get_le16(sent + 2);
    mutex_unlock(&hdev->lock);
}

void cc_read_rssi(hci_dev* hdev, const u8* rp, unsigned len) {
    mutex_lock(&hdev->lock);
    if (hci_conn* c = cc_link(hdev, rp, len, 4)) c->rssi = static_cast<s8>(rp[3]);
    mutex_unlock(&hdev->lock);
}

void cc_read_tx_power(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_READ_TX_POWER));
    if (!sent) return;
    mutex_lock(&hdev->lock);
    if (hci_conn* c = cc_link(hdev, rp, len, 4)) {
        // Byte 2 of the command says which level was asked for: 0 the current one, otherwise the
        // maximum. The answer itself does not tell them apart.
        if (sent[2] == 0x00)
            c->tx_power = static_cast<s8>(rp[3]);
        else
            c->max_tx_power = static_cast<s8>(rp[3]);
    }
    mutex_unlock(&hdev->lock);
}

void cc_read_clock(hci_dev* hdev, const u8* rp, unsigned len) {
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_READ_CLOCK));
    if (len < 9 || rp[0] || !sent) return;
    mutex_lock(&hdev->lock);
    // Type 0 asks for the local clock, which belongs to no link, so the handle is not looked up.
    // Otherwise the answer is a link's piconet clock, and its accuracy is kept with it.
    if (sent[2] == 0x00) {
        hdev->clock = get_le32(rp + 3);
    } else if (hci_conn* c = hci_conn_hash_lookup_handle(hdev, get_le16(rp + 1))) {
        c->piconet_clock = get_le32(rp + 3);
        c->clock_accuracy = get_le16(rp + 7);
    }
    mutex_unlock(&hdev->lock);
}

// Hash and randomizer values (P-192, then P-256 for the extended
// command); an answer too short to hold them fails the command.
void local_oob_complete(hci_dev* hdev, const u8* rp, unsigned len, bool ext) {
    if (len < 1) return;
    const bool whole = len >= (ext ? 65u : 33u);
    // A whole answer is 1 + 2 * 16 = 33 bytes, or 1 + 4 * 16 = 65 for the extended command. A
    // short one that claims success becomes status 0x03, while a short one with an error keeps its
    // code, so missing P-192 values come with a nonzero status.
    const u8 status = whole || rp[0] ? rp[0] : 0x03;
    mutex_lock(&hdev->lock);
    mgmt_read_local_oob_data_complete(hdev, whole ? rp + 1 : nullptr, whole ? rp + 17 : nullptr,
                                      whole && ext ? rp + 33 : nullptr, whole && ext ? rp + 49 : nullptr, status);
    mutex_unlock(&hdev->lock);
}
void cc_read_local_oob(hci_dev* hdev, const u8* rp, unsigned len) { local_oob_complete(hdev, rp, len, false); }
void cc_read_local_oob_ext(hci_dev* hdev, const u8* rp, unsigned len) { local_oob_complete(hdev, rp, len, true); }

void cc_write_ssp_debug_mode(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len < 1 || rp[0]) return;
    if (const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_WRITE_SSP_DEBUG_MODE)))
        hdev->ssp_debug_mode = sent[0];
}

// `rp` starts at the status byte and `len` counts from there. `len` may be 0, so a handler has to
// test it before it reads rp[0].
struct cc_handler {
    u16 opcode;
    void (*fn)(hci_dev* hdev, const u8* rp, unsigned len);
};

// The search stops at the first match, so an opcode belongs here once. A command without a row
// still gets its credit and its request completed in hci_cmd_complete_evt.
constexpr cc_handler cc_table[] = {
    {HCI_OP_RESET, cc_reset},
    {HCI_OP_WRITE_SSP_DEBUG_MODE, cc_write_ssp_debug_mode},
    {HCI_OP_READ_LOCAL_VERSION, cc_read_local_version},
    {HCI_OP_READ_LOCAL_COMMANDS, cc_read_local_commands},
    {HCI_OP_READ_LOCAL_FEATURES, cc_read_local_features},
    {HCI_OP_READ_LOCAL_EXT_FEATURES, cc_read_local_ext_features},
    {HCI_OP_READ_BUFFER_SIZE, cc_read_buffer_size},
    {HCI_OP_READ_BD_ADDR, cc_read_bd_addr},
    {HCI_OP_READ_CLASS_OF_DEV, cc_read_class_of_dev},
    {HCI_OP_READ_LOCAL_NAME, cc_read_local_name},
    {HCI_OP_WRITE_LOCAL_NAME, cc_write_local_name},
    {HCI_OP_WRITE_CLASS_OF_DEV, cc_write_class_of_dev},
    {HCI_OP_WRITE_SCAN_ENABLE, cc_write_scan_enable},
    {HCI_OP_WRITE_AUTH_ENABLE, cc_write_auth_enable},
    {HCI_OP_WRITE_ENCRYPT_MODE, cc_write_encrypt_mode},
    {HCI_OP_READ_VOICE_SETTING, cc_read_voice_setting},
    {HCI_OP_READ_NUM_SUPPORTED_IAC, cc_read_num_iac},
    {HCI_OP_WRITE_SSP_MODE, cc_write_ssp_mode},
    {HCI_OP_WRITE_LE_HOST_SUPPORTED, cc_write_le_host_supported},
    {HCI_OP_READ_INQ_RSP_TX_POWER, cc_read_inq_rsp_tx_power},
    {HCI_OP_READ_PAGE_SCAN_ACTIVITY, cc_read_page_scan_activity},
    {HCI_OP_READ_PAGE_SCAN_TYPE, cc_read_page_scan_type},
    {HCI_OP_WRITE_PAGE_SCAN_ACTIVITY, cc_write_page_scan_activity},
    {HCI_OP_WRITE_PAGE_SCAN_TYPE, cc_write_page_scan_type},
    {HCI_OP_LE_READ_BUFFER_SIZE, cc_le_read_buffer_size},
    {HCI_OP_LE_READ_LOCAL_FEATURES, cc_le_read_local_features},
    {HCI_OP_LE_READ_SUPPORTED_STATES, cc_le_read_supported_states},
    {HCI_OP_LE_READ_WHITE_LIST_SIZE, cc_le_read_white_list_size},
    {HCI_OP_LE_CLEAR_WHITE_LIST, cc_le_clear_white_list},
    {HCI_OP_LE_ADD_TO_WHITE_LIST, cc_le_white_list_entry<true>},
    {HCI_OP_LE_DEL_FROM_WHITE_LIST, cc_le_white_list_entry<false>},
    {HCI_OP_LE_READ_ADV_TX_POWER, cc_le_read_adv_tx_power},
    {HCI_OP_LE_READ_DEF_DATA_LEN, cc_le_read_def_data_len},
    {HCI_OP_LE_WRITE_DEF_DATA_LEN, cc_le_write_def_data_len},
    {HCI_OP_LE_READ_MAX_DATA_LEN, cc_le_read_max_data_len},
    {HCI_OP_LE_SET_SCAN_PARAM, cc_le_set_scan_param},
    {HCI_OP_LE_SET_RANDOM_ADDR, cc_le_set_random_addr},
    {HCI_OP_LE_SET_SCAN_ENABLE, cc_le_set_scan_enable},
    {HCI_OP_LE_SET_ADV_ENABLE, cc_le_set_adv_enable},
    {HCI_OP_INQUIRY_CANCEL, cc_inquiry_cancel},
    {HCI_OP_WRITE_DEF_LINK_POLICY, cc_write_def_link_policy},
    {HCI_OP_READ_DEF_LINK_POLICY, cc_read_def_link_policy},
    {HCI_OP_ROLE_DISCOVERY, cc_role_discovery},
    {HCI_OP_READ_LINK_POLICY, cc_read_link_policy},
    {HCI_OP_WRITE_LINK_POLICY, cc_write_link_policy},
    {HCI_OP_PERIODIC_INQ, cc_periodic_inq},
    {HCI_OP_EXIT_PERIODIC_INQ, cc_exit_periodic_inq},
    {HCI_OP_WRITE_VOICE_SETTING, cc_write_voice_setting},
    {HCI_OP_READ_STORED_LINK_KEY, cc_read_stored_link_key},
    {HCI_OP_DELETE_STORED_LINK_KEY, cc_delete_stored_link_key},
    {HCI_OP_WRITE_SC_SUPPORT, cc_write_sc_support},
    {HCI_OP_LE_SET_ADV_PARAM, cc_le_set_adv_param},
    {HCI_OP_READ_RSSI, cc_read_rssi},
    {HCI_OP_READ_TX_POWER, cc_read_tx_power},
    {HCI_OP_READ_CLOCK, cc_read_clock},
    {HCI_OP_READ_LOCAL_OOB_DATA, cc_read_local_oob},
    {HCI_OP_READ_LOCAL_OOB_EXT_DATA, cc_read_local_oob_ext},
};

// The controller took a command (or has room for one again).
void command_credit(hci_dev* hdev, u16 opcode, u8 ncmd) {
    // Opcode 0 gives credit without answering a command, so the timer watching the command in
    // flight keeps running.
    if (opcode != 0x0000) cancel_delayed_work(&hdev->cmd_timer);
    if (ncmd && !test_bit(HCI_RESET, &hdev->flags)) {
        // The count becomes 1 however many commands the controller has room for, so they go out
        // one at a time; the handlers rely on a single `sent_cmd` to match an answer with its
        // parameters.
        atomic_set(&hdev->cmd_cnt, 1);
        if (!skb_queue_empty(&hdev->cmd_q)) queue_work(hdev->wq, &hdev->cmd_work);
    }
}

void hci_cmd_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < sizeof(hci_ev_cmd_complete)) return;
    const u8 ncmd = skb->data[0];
    const u16 opcode = get_le16(skb->data + 1);
    const u8* rp = skb->data + 3;
    // The credit count and the opcode take three bytes, so an event of exactly that size gives the
    // handlers a `len` of 0.
    const unsigned len = skb->len - 3;
    for (const cc_handler& h : cc_table)
        if (h.opcode == opcode) {
            h.fn(hdev, rp, len);
            break;
        }
    amp_cmd_complete(hdev, opcode, rp, len);
    switch (opcode) {
    case HCI_OP_PIN_CODE_REPLY:
    case HCI_OP_PIN_CODE_NEG_REPLY:
    case HCI_OP_USER_CONFIRM_REPLY:
    case HCI_OP_USER_CONFIRM_NEG_REPLY:
    case HCI_OP_USER_PASSKEY_REPLY:
    case HCI_OP_USER_PASSKEY_NEG_REPLY:
        // Replies to pairing questions have no row in the table. Their answer is a status and the
        // peer's address, seven bytes, and goes to the management command that sent the reply.
        if (len >= 7 && test_bit(HCI_MGMT, &hdev->dev_flags)) {
            bdaddr_t ba;
            memcpy(&ba, rp + 1, 6);
            mutex_lock(&hdev->lock);
            mgmt_reply_complete(hdev, opcode, &ba, rp[0]);
            mutex_unlock(&hdev->lock);
        }
        break;
    default: break;
    }
    // This comes after the handlers because they read the parameters of the command kept as sent,
    // and the next command sent on this credit would take its place.
    command_credit(hdev, opcode, ncmd);
    // A completion the stack never asked for changes nothing more: the
    // request matching checks the command actually sent.
    const u8 status = len ? rp[0] : 0;
    // An error ends the request at once. Success ends it only if the command does not wait for a
    // later event; with `wait_event` set, hci_event_packet completes it when that event arrives.
    if (status || (hdev->sent_cmd && !bt_cb(hdev->sent_cmd)->wait_event)) hci_req_cmd_complete(hdev, opcode, status);
}

void cs_inquiry(hci_dev* hdev, u8 status) {
    if (status) {
        // The controller is not inquiring after all, so links waiting for their turn may be paged.
        hci_conn_check_pending(hdev);
        // The inquiry never started: discovery ends here.
        mutex_lock(&hdev->lock);
        if (hdev->discovery.state == DISCOVERY_STARTING || hdev->discovery.state == DISCOVERY_FINDING)
            hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
        mutex_unlock(&hdev->lock);
        return;
    }
    // From here the inquiry runs; Inquiry Complete or a successful cancel clears the bit and wakes
    // whoever waits on it.
    set_bit(HCI_INQUIRY, &hdev->flags);
}

// Declared ahead because a refused name request has to end in the same way as an answered one.
void remote_name_done(hci_dev* hdev, const bdaddr_t* ba, const u8* name, u8 name_len);

// A name request refused at once: as if it had come back without a name.
void cs_remote_name(hci_dev* hdev) {
    const u8* cp = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_REMOTE_NAME_REQ));
    if (!cp) return;
    bdaddr_t ba;
    memcpy(&ba, cp, 6);
    mutex_lock(&hdev->lock);
    remote_name_done(hdev, &ba, nullptr, 0);
    mutex_unlock(&hdev->lock);
}

// The controller would page, or would not. Refused as disallowed (it is
// busy with an inquiry or another page) the link waits to be tried again,
// twice at most; otherwise it fails.
void cs_create_conn(hci_dev* hdev, u8 status) {
    const u8* cp = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_CREATE_CONN));
    if (!cp) return;
    mutex_lock(&hdev->lock);
    bdaddr_t ba;
    memcpy(&ba, cp, 6);
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
    constexpr u8 command_disallowed = 0x0c;
    constexpr u8 max_attempts = 2;
    if (!status) {
        // A page started from a raw socket: the host learns of the link
        // here, so that its completion finds it.
        if (!conn) {
            conn = hci_conn_add(hdev, ACL_LINK, &ba);
            if (conn) {
                // This host pages, so it starts as master (role 0) and the link is an outgoing
                // one.
                conn->role = 0;
                conn->out = true;
            } else {
                bt_err("No memory for new connection\n");
            }
        }
    } else if (conn && conn->state == BT_CONN_CONNECTING) {
        // With status 0x0c and `attempts` at 1 or 2 the link is put back to wait, and
        // hci_conn_check_pending can pick it up later; at 3, or with another status, it is closed.
        if (status == command_disallowed && conn->attempts <= max_attempts) {
            conn->state = BT_CONN_CONNECT_WAIT;
        } else {
            // The link is marked closed before its users hear of the failure, and deleted last
            // because hci_connect_cfm still needs it.
            conn->state = BT_CONN_CLOSED;
            hci_connect_cfm(conn, status);
            hci_conn_del(conn);
        }
    }
    mutex_unlock(&hdev->lock);
}

// Authentication, encryption or the reading of the peer's features
// refused at once: a link in set-up fails (nothing else would end its
// set-up, and its users would wait for ever).
void cs_link_setup(hci_dev* hdev, u16 opcode, u8 status) {
    const u8* cp = static_cast<const u8*>(hci_sent_cmd_data(hdev, opcode));
    if (!cp) return;
    mutex_lock(&hdev->lock);
    // All four commands that reach this function begin with the link's handle, so one lookup
    // serves them.
    if (hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(cp))) {
        // The pending bits go whatever the state: an Authentication Requested is sent only by
        // whoever sets a clear bit, so one left set would block every later attempt.
        if (opcode == HCI_OP_AUTH_REQUESTED) clear_bit(LF_AUTH_PENDING, &conn->link_flags);
        if (opcode == HCI_OP_SET_CONN_ENCRYPT) clear_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
        if (conn->state == BT_CONN_CONFIG) {
            hci_connect_cfm(conn, status);
            // Gives back the hold that hci_conn_complete_evt took for the set-up. Outside set-up
            // just the authentication or encryption user is told, and a refused read of features
            // needs no action.
            hci_conn_drop(conn);
        } else if (opcode == HCI_OP_AUTH_REQUESTED) {
            hci_auth_cfm(conn, status);
        } else if (opcode == HCI_OP_SET_CONN_ENCRYPT) {
            hci_encrypt_cfm(conn, status, 0);
        }
    }
    mutex_unlock(&hdev->lock);
}

// A voice link the controller would not set up.
void cs_sco(hci_dev* hdev, u16 opcode, u8 status) {
    const u8* cp = static_cast<const u8*>(hci_sent_cmd_data(hdev, opcode));
    if (!cp) return;
    mutex_lock(&hdev->lock);
    hci_conn* acl = hci_conn_hash_lookup_handle(hdev, get_le16(cp));
    // The command names the ACL link; the voice link being set up hangs off it as `link`. Without
    // one there is nothing to fail.
    if (acl && acl->link) {
        hci_conn* sco = acl->link;
        sco->state = BT_CONN_CLOSED;
        hci_connect_cfm(sco, status);
        hci_conn_del(sco);
    }
    mutex_unlock(&hdev->lock);
}

// A Disconnect the controller refused: the link stays, and whoever asked
// hears it failed.
void cs_disconnect(hci_dev* hdev, u8 status) {
    const u8* cp = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_DISCONNECT));
    if (!cp) return;
    mutex_lock(&hdev->lock);
    if (hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(cp))) {
        // Only a link marked as going is put back; one in another state keeps it. Management is
        // told in both cases.
        if (conn->state == BT_CONN_DISCONN) conn->state = BT_CONN_CONNECTED;
        mgmt_disconnect_failed(hdev, conn, status);
    }
    mutex_unlock(&hdev->lock);
}

// An LE link whose encryption the controller would not start is not left
// up unencrypted for what asked for the security: it goes, as after a
// failed authentication.
void cs_le_start_enc(hci_dev* hdev) {
    const u8* cp = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_LE_START_ENC));
    if (!cp) return;
    mutex_lock(&hdev->lock);
    if (hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(cp))) {
        clear_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
        // 0x05 is the HCI code for an authentication failure. A link that is not in the connected
        // state just loses its pending bit.
        if (conn->state == BT_CONN_CONNECTED) hci_disconnect(conn, 0x05);
    }
    mutex_unlock(&hdev->lock);
}

// A role switch or a mode change the controller refused.
void cs_link_control(hci_dev* hdev, u16 opcode, u8 status) {
    const u8* cp = static_cast<const u8*>(hci_sent_cmd_data(hdev, opcode));
    if (!cp) return;
    mutex_lock(&hdev->lock);
    // Switch Role names the peer by address, while the two sniff commands begin with a handle, so
    // the link is looked up in different ways.
    if (opcode == HCI_OP_SWITCH_ROLE) {
        bdaddr_t ba;
        memcpy(&ba, cp, 6);
        if (hci_conn* c = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba))
            clear_bit(LF_ROLE_SWITCH_PENDING, &c->link_flags);
    } else if (hci_conn* c = hci_conn_hash_lookup_handle(hdev, get_le16(cp))) {
        clear_bit(LF_MODE_CHANGE_PENDING, &c->link_flags);
        // A voice link may be waiting for this mode change. No Mode Change event follows a
        // refusal, so its set-up has to be continued from here, with the error.
        if (test_and_clear_bit(LF_SCO_SETUP_PENDING, &c->link_flags)) hci_sco_setup(c, status);
    }
    mutex_unlock(&hdev->lock);
}

void hci_cmd_status_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < sizeof(hci_ev_cmd_status)) return;
    const u8 status = skb->data[0];
    const u8 ncmd = skb->data[1];
    const u16 opcode = get_le16(skb->data + 2);
    // Inquiry and the two commands that create a link have work to do on success as well. For the
    // others, success just means that the real answer comes in a later event, so they are handled
    // only when refused.
    if (opcode == HCI_OP_INQUIRY) cs_inquiry(hdev, status);
    if (opcode == HCI_OP_REMOTE_NAME_REQ && status) cs_remote_name(hdev);
    amp_cmd_status(hdev, opcode, status);
    if (opcode == HCI_OP_CREATE_CONN) cs_create_conn(hdev, status);
    if (opcode == HCI_OP_LE_CREATE_CONN && status) hci_le_cs_create_conn(hdev, status);
    if (opcode == HCI_OP_LE_CREATE_CONN && !status) {
        mutex_lock(&hdev->lock);
        // The time limit of an LE connection attempt runs from the moment the controller accepted
        // it, and the parameters sent are handed to the timer.
        if (const void* cp = hci_sent_cmd_data(hdev, opcode)) hci_le_conn_timer_start(hdev, static_cast<const u8*>(cp));
        mutex_unlock(&hdev->lock);
    }
    if (status && (opcode == HCI_OP_AUTH_REQUESTED || opcode == HCI_OP_SET_CONN_ENCRYPT ||
                   opcode == HCI_OP_READ_REMOTE_FEATURES || opcode == HCI_OP_READ_REMOTE_EXT_FEATURES))
        cs_link_setup(hdev, opcode, status);
    if (status && (opcode == HCI_OP_SETUP_SYNC_CONN || opcode == HCI_OP_ADD_SCO)) cs_sco(hdev, opcode, status);
    if (status && opcode == HCI_OP_DISCONNECT) cs_disconnect(hdev, status);
    if (status && opcode == HCI_OP_LE_START_ENC) cs_le_start_enc(hdev);
    if (status && (opcode == HCI_OP_SWITCH_ROLE || opcode == HCI_OP_SNIFF_MODE || opcode == HCI_OP_EXIT_SNIFF_MODE))
        cs_link_control(hdev, opcode, status);
    command_credit(hdev, opcode, ncmd);
    if (status || (hdev->sent_cmd && !bt_cb(hdev->sent_cmd)->wait_event)) hci_req_cmd_complete(hdev, opcode, status);
}

// ---- Inquiry ----

void hci_inquiry_complete_evt(hci_dev* hdev, skbuff*) {
    hci_conn_check_pending(hdev);
    // Whoever clears the bit ends the inquiry. If a cancel completed first, the bit is already
    // clear and the discovery state was settled there, so this event must not touch it again.
    if (!test_and_clear_bit(HCI_INQUIRY, &hdev->flags)) return;
    wake_up_bit(&hdev->flags, HCI_INQUIRY);
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    mutex_lock(&hdev->lock);
    // The inquiry is over: the names user space asked for come next.
    if (hdev->discovery.state == DISCOVERY_FINDING)
        hci_discovery_set_state(hdev, hci_resolve_next_name(hdev) ? DISCOVERY_RESOLVING : DISCOVERY_STOPPED);
    mutex_unlock(&hdev->lock);
}

// A name answered (or not: `name` null): a link being set up is announced
// with it; during discovery's name phase the next name is asked for.
void check_pending_name(hci_dev* hdev, hci_conn* conn, const bdaddr_t* ba, const u8* name, u8 name_len) {
    // Testing and setting the bit in one step announces the link once, whether this path or
    // conn_setup_done comes first. Links in other states are not announced.
    if (conn && (conn->state == BT_CONN_CONFIG || conn->state == BT_CONN_CONNECTED) &&
        !test_and_set_bit(LF_MGMT_CONNECTED, &conn->link_flags))
        mgmt_device_connected(hdev, conn, 0, name, name_len);
    discovery_state_rec& d = hdev->discovery;
    if (d.state == DISCOVERY_STOPPED) return;
    // The stop was waiting for the outstanding name request; its answer ends discovery, with or
    // without a name.
    if (d.state == DISCOVERY_STOPPING) {
        hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
        return;
    }
    if (d.state != DISCOVERY_RESOLVING) return;
    // Counts only if this device's name is the one being fetched. A name asked for a link's set-up
    // can arrive in the same phase and must not move the queue on.
    inquiry_entry* e = hci_inquiry_cache_lookup_resolve(hdev, ba, NAME_PENDING);
    if (!e || e->name_state != NAME_PENDING) return;
    // The entry leaves the list of names and its state changes before hci_resolve_next_name looks
    // for the next one, so it is not asked again. When that call finds no further name, discovery
    // stops.
    list_del_init(&e->names);
    if (name) {
        e->name_state = NAME_KNOWN;
        mgmt_remote_name(hdev, ba, ACL_LINK, BDADDR_BREDR, e->rssi, name, name_len);
    } else {
        e->name_state = NAME_NOT_KNOWN;
    }
    if (!hci_resolve_next_name(hdev)) hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
}

// The name asked for came (or not: `name` null); caller holds hdev->lock.
void remote_name_done(hci_dev* hdev, const bdaddr_t* ba, const u8* name, u8 name_len) {
    // May be null: during discovery names are asked of devices that have no link, and then only
    // the discovery part applies.
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, ba);
    if (test_bit(HCI_MGMT, &hdev->dev_flags)) check_pending_name(hdev, conn, ba, name, name_len);
    // An outgoing link's authentication waited for its name.
    if (conn && hci_outgoing_auth_needed(conn) && !test_and_set_bit(LF_AUTH_PENDING, &conn->link_flags)) {
        // The condition has just set LF_AUTH_PENDING, so conn_setup_done will not send the same
        // request a second time, nor this path after it.
        set_bit(LF_AUTH_INITIATOR, &conn->link_flags);
        u8 cp[2];
        put_le16(conn->handle, cp);
        hci_send_cmd(hdev, HCI_OP_AUTH_REQUESTED, sizeof cp, cp);
    }
}

void hci_remote_name_evt(hci_dev* hdev, skbuff* skb) {
    // status, address, 248 bytes of name
    if (skb->len < 7) return;
    bdaddr_t ba;
    memcpy(&ba, skb->data + 1, 6);
    const char* name = reinterpret_cast<const char*>(skb->data + 7);
    // Bounded both by the bytes that arrived and by the 248-byte field, so a name without a
    // terminator stays inside the buffer: a 27-byte event leaves at most 20 characters.
    const u8 name_len = static_cast<u8>(strnlen(name, min(skb->len - 7u, 248u)));
    hci_conn_check_pending(hdev);
    mutex_lock(&hdev->lock);
    // On failure null is passed, so the bytes in the name field are not taken for a name. An empty
    // name with status 0 still counts as an answer.
    remote_name_done(hdev, &ba, skb->data[0] ? nullptr : skb->data + 7, name_len);
    mutex_unlock(&hdev->lock);
}

// Whether the EIR fields hold one of `type` that ends within them.
bool eir_has_type(const u8* eir, unsigned len, u8 type) {
    // A field's length byte counts its type and data but not itself. In 02 01 06 05 09 ... the
    // first field starts at 0 and the next at 0 + 2 + 1 = 3, with its type at 4. `len >= 2` keeps
    // `len - 1` from wrapping, and the second test leaves room for a type byte.
    for (unsigned parsed = 0; len >= 2 && parsed < len - 1;) {
        const u8 field = eir[parsed];
        if (!field) break;
        const unsigned at = parsed;
        parsed += field + 1u;
        // A field reaching past the end does not count, even if its type is the one looked for. A
        // zero length above ends the fields early.
        if (parsed > len) break;
        if (eir[at + 1] == type) return true;
    }
    return false;
}

// `eir` null: a result without EIR data, whose name is never known.
void report_inquiry(hci_dev* hdev, const inquiry_info* info, s8 rssi, u8 ssp_mode, const u8* eir, u16 eir_len) {
    // Without the management interface nobody asks for names.
    const bool name_known = eir && (!test_bit(HCI_MGMT, &hdev->dev_flags) || eir_has_type(eir, 240, 0x09));
    // 240 is the fixed size of the EIR block and 0x09 the type of a complete name, so a shortened
    // one does not count as known. The cache is updated first because the flags it returns go up
    // with the report.
    const u32 flags = hci_inquiry_cache_update(hdev, info, rssi, ssp_mode, name_known);
    mgmt_device_found(hdev, &info->bdaddr, ACL_LINK, BDADDR_BREDR, info->dev_class, rssi, flags, eir, eir_len,
                      nullptr, 0);
}

void hci_inquiry_result_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 1) return;
    const unsigned n = skb->data[0];
    if (!n || test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags)) return;
    // The whole event is checked before the first entry is read, so a count that does not fit
    // drops all of it rather than reporting a part.
    if (skb->len < 1 + n * sizeof(inquiry_info)) return;
    mutex_lock(&hdev->lock);
    for (unsigned i = 0; i < n; ++i) {
        inquiry_info info;
        memcpy(&info, skb->data + 1 + i * sizeof info, sizeof info);
        // This form of the event has no RSSI, which 127 says, and does not tell whether the device
        // does simple pairing.
        report_inquiry(hdev, &info, 127, 0, nullptr, 0);
    }
    mutex_unlock(&hdev->lock);
}

void hci_inquiry_result_with_rssi_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 1) return;
    const unsigned n = skb->data[0];
    if (!n || test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags)) return;
    // The event comes with entries of two sizes, told apart by division: with two responses, 29
    // bytes give 14 each and 31 bytes give 15. The longer entry has a page scan mode byte more.
    // `n` was found nonzero above, so the division is defined.
    const unsigned each = (skb->len - 1) / n;
    if (each != 14 && each != 15) return;
    mutex_lock(&hdev->lock);
    for (unsigned i = 0; i < n; ++i) {
        const u8* r = skb->data + 1 + i * each;
        inquiry_info info = {};
        memcpy(&info.bdaddr, r, 6);
        info.pscan_rep_mode = r[6];
        info.pscan_period_mode = r[7];
        // Skips the extra byte of the long entry, so class, clock offset and RSSI have the same
        // offsets from `rest` in both. The RSSI is the last byte either way: 8 + 5 = 13 or 9 + 5 =
        // 14.
        const u8* rest = r + (each == 15 ? 9 : 8);
        if (each == 15) info.pscan_mode = r[8];
        memcpy(info.dev_class, rest, 3);
        info.clock_offset = get_le16(rest + 3);
        report_inquiry(hdev, &info, static_cast<s8>(rest[5]), 0, nullptr, 0);
    }
    mutex_unlock(&hdev->lock);
}

// The length of the EIR fields up to the first empty one (at most 240).
u16 eir_get_length(const u8* eir, unsigned len) {
    // For 02 01 06 00 ... the walk goes from 0 to 3, meets the zero and returns 3. A last field
    // that claims more than is left ends the loop, and `len` is returned instead of the overshoot.
    unsigned parsed = 0;
    while (parsed < len) {
        const u8 field = eir[parsed];
        if (!field) return static_cast<u16>(parsed);
        parsed += field + 1u;
    }
    return static_cast<u16>(len);
}

void hci_extended_inquiry_result_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 1) return;
    const unsigned n = skb->data[0];
    if (!n || test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags)) return;
    if (skb->len < 1 + n * sizeof(extended_inquiry_info)) return;
    mutex_lock(&hdev->lock);
    for (unsigned i = 0; i < n; ++i) {
        const u8* r = skb->data + 1 + i * sizeof(extended_inquiry_info);
        inquiry_info info = {};
        memcpy(&info.bdaddr, r, 6);
        info.pscan_rep_mode = r[6];
        info.pscan_period_mode = r[7];
        memcpy(info.dev_class, r + 8, 3);
        info.clock_offset = get_le16(r + 11);
        const u8* eir = r + 14;
        // An extended result comes from a device that does simple pairing, hence the 1. The RSSI
        // sits at 13, just before the EIR data, which is always 240 bytes long in the event.
        report_inquiry(hdev, &info, static_cast<s8>(r[13]), 1, eir, eir_get_length(eir, 240));
    }
    mutex_unlock(&hdev->lock);
}

// ---- Links ----

// Incoming links accepted but not yet complete that a controller may make
// the host keep: a controller that never completes them gets the next
// request refused for limited resources instead.
constexpr unsigned MAX_PENDING_INCOMING = 16;

// Caller holds hdev->lock.
unsigned pending_incoming(hci_dev* hdev) {
    // Counted by walking the list, so there is no counter to keep in step as links complete or
    // fail. Role 1 is the accepting side; pages this host sends do not use up the limit.
    unsigned n = 0;
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (c->type == ACL_LINK && c->role == 1 && c->state == BT_CONN_CONNECTING) n++;
    return n;
}

// Whether a peer may connect at all: not blocked and, under the
// management interface, connectable or on the accept list.
bool conn_request_allowed(hci_dev* hdev, const bdaddr_t* ba) {
    // The guard covers all three lookups and is released on return, so the caller must not hold
    // the lock. The blacklist decides first: a blocked peer stays out even if it is on the accept
    // list too.
    mutex_guard g(&hdev->lock);
    return !hci_bdaddr_list_lookup(&hdev->blacklist, ba, BDADDR_BREDR) &&
           (!test_bit(HCI_MGMT, &hdev->dev_flags) || test_bit(HCI_CONNECTABLE, &hdev->dev_flags) ||
            hci_bdaddr_list_lookup(&hdev->whitelist, ba, BDADDR_BREDR));
}

void hci_conn_request_evt(hci_dev* hdev, skbuff* skb) {
    // Address, three bytes of class and the link type.
    if (skb->len < 10) return;
    bdaddr_t ba;
    memcpy(&ba, skb->data, 6);
    const u8 link_type = skb->data[9];
    if (link_type == SCO_LINK || link_type == ESCO_LINK) {
        // A voice link rides an ACL link that passed the checks below.
        if (!sco_conn_request(hdev, &ba, link_type)) {
            u8 cp[7];
            memcpy(cp, &ba, 6);
            cp[6] = 0x0f;
            hci_send_cmd(hdev, HCI_OP_REJECT_SYNC_CONN_REQ, sizeof cp, cp);
        }
        return;
    }
    if (link_type != ACL_LINK) bt_err("unknown link type %d\n", link_type);
    // The controller's own link mode and what the protocols listening
    // above say: someone must take the link.
    const int mask = hdev->link_mode | (link_type == ACL_LINK ? l2cap_connect_ind(hdev, &ba) : 0);
    // All three have to hold: an ACL link, someone above who takes it, and a peer that is allowed.
    // An unknown link type was just logged and is refused here as well.
    const bool accept = link_type == ACL_LINK && (mask & HCI_LM_ACCEPT) && conn_request_allowed(hdev, &ba);
    if (!accept) {
        u8 cp[7];
        memcpy(cp, &ba, 6);
        cp[6] = 0x0f;
        hci_send_cmd(hdev, HCI_OP_REJECT_CONN_REQ, sizeof cp, cp);
        return;
    }
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
    // A peer that already has an entry is not counted as new. With 16 incoming links still
    // unfinished, the next new peer is refused.
    if (!conn && pending_incoming(hdev) >= MAX_PENDING_INCOMING) {
        mutex_unlock(&hdev->lock);
        u8 cp[7];
        memcpy(cp, &ba, 6);
        cp[6] = 0x0d;  // limited resources
        hci_send_cmd(hdev, HCI_OP_REJECT_CONN_REQ, sizeof cp, cp);
        return;
    }
    if (!conn) conn = hci_conn_add(hdev, ACL_LINK, &ba);
    if (conn) {
        memcpy(conn->peer_class, skb->data + 6, 3);
        conn->state = BT_CONN_CONNECTING;
        conn->role = 1;
        // The request carries the peer's current class, so an existing cache entry is brought up
        // to date with it.
        if (inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &ba)) memcpy(e->data.dev_class, skb->data + 6, 3);
    }
    mutex_unlock(&hdev->lock);
    if (!conn) {
        bt_err("No memory for new connection\n");
        return;
    }
    u8 cp[7];
    memcpy(cp, &ba, 6);
    // Becoming master takes a role switch, so it is asked for only if the controller can do one
    // and the link mode wants it.
    cp[6] = (lmp_rswitch_capable(hdev) && (mask & HCI_LM_MASTER)) ? 0x00 : 0x01;  // 0: become master
    hci_send_cmd(hdev, HCI_OP_ACCEPT_CONN_REQ, sizeof cp, cp);
}

// The remote features are known: the peer's name is asked for (its
// answer announces the link and starts an outgoing authentication); a
// link needing no authentication is up now. A link whose name came
// before its features (an answer to discovery's request) asks for its
// authentication itself, and one whose features could not be read fails:
// nothing else would end its set-up.
void conn_setup_done(hci_dev* hdev, hci_conn* conn, u8 status) {
    // Feature answers also arrive for links already up; only a link in set-up has something to
    // finish.
    if (conn->state != BT_CONN_CONFIG) return;
    // Remembers that a name answer is on its way. remote_name_done then starts the authentication,
    // so it is not asked for below.
    bool name_asked = false;
    if (!status && !test_bit(LF_MGMT_CONNECTED, &conn->link_flags)) {
        // Address, page scan repetition mode, a reserved byte and the clock offset; left at zero,
        // the offset is marked as not valid.
        u8 cp[10] = {};
        memcpy(cp, &conn->dst, 6);
        cp[6] = 0x02;  // page scan repetition mode R2
        hci_send_cmd(hdev, HCI_OP_REMOTE_NAME_REQ, sizeof cp, cp);
        name_asked = true;
    } else if (!test_and_set_bit(LF_MGMT_CONNECTED, &conn->link_flags)) {
        mgmt_device_connected(hdev, conn, 0, nullptr, 0);
    }
    if (hci_outgoing_auth_needed(conn)) {
        if (status) {
            hci_connect_cfm(conn, status);
            // Gives back the hold taken in hci_conn_complete_evt. While an authentication is still
            // to come the function returns without this, and the link stays in set-up and held.
            hci_conn_drop(conn);
        } else if (!name_asked && !test_and_set_bit(LF_AUTH_PENDING, &conn->link_flags)) {
            set_bit(LF_AUTH_INITIATOR, &conn->link_flags);
            u8 cp[2];
            put_le16(conn->handle, cp);
            hci_send_cmd(hdev, HCI_OP_AUTH_REQUESTED, sizeof cp, cp);
        }
        return;
    }
    conn->state = BT_CONN_CONNECTED;
    hci_connect_cfm(conn, status);
    hci_conn_drop(conn);
}

void hci_conn_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 11) return;
    u8 status = skb->data[0];
    const u16 handle = get_le16(skb->data + 1);
    bdaddr_t ba;
    memcpy(&ba, skb->data + 3, 6);
    const u8 link_type = skb->data[9];
    if (link_type != ACL_LINK) {
        // An eSCO link completes with an event of its own, handled by hci_sync_conn_complete_evt,
        // so it is not looked for here.
        if (link_type == SCO_LINK) sco_conn_complete(hdev, status, handle, &ba, link_type);
        hci_conn_check_pending(hdev);
        return;
    }
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
    // A second completion of a link already up changes nothing.
    if (conn && (conn->state == BT_CONN_CONFIG || conn->state == BT_CONN_CONNECTED)) conn = nullptr;
    // Later events find links by handle alone, so two links with one handle could not be told
    // apart. The completion is turned into a failure, and the link is closed below.
    if (conn && !status && hci_conn_handle_in_use(hdev, conn, handle)) status = HCI_ERROR_UNSPECIFIED;
    if (conn) {
        if (!status) {
            // The handle is stored first because the commands sent below are built from it.
            conn->handle = hci_handle(handle);
            conn->state = BT_CONN_CONFIG;
            hci_conn_hold(conn);  // until the set-up is done
            // An incoming link that may yet pair the legacy way (no key
            // stored, simple pairing not known on both sides) waits for
            // the user's PIN before it goes for want of users.
            const bool ssp = test_bit(HCI_SSP_ENABLED, &hdev->dev_flags) &&
                             test_bit(LF_SSP_ENABLED, &conn->link_flags);
            // Milliseconds: a minute for the PIN case, two seconds for the rest. An outgoing link
            // gets the short delay whatever its keys.
            conn->disconnect_delay = !conn->out && !ssp && !hci_find_link_key(hdev, &ba) ? 60000 : 2000;
            hci_conn_add_sysfs(conn);
            hci_debugfs_create_conn(conn);
            if (skb->data[10]) set_bit(LF_ENCRYPT, &conn->link_flags);
            if (test_bit(HCI_AUTH, &hdev->flags)) set_bit(LF_AUTH, &conn->link_flags);
            u8 cp[2];
            put_le16(conn->handle, cp);
            // Starts the chain that ends the set-up: the peer's features, page 1 if both sides
            // have it, then its name and, where needed, authentication. conn_setup_done takes over
            // once the features are in.
            hci_send_cmd(hdev, HCI_OP_READ_REMOTE_FEATURES, sizeof cp, cp);
            // The last accept-list device to come in ends the page scan.
            hci_update_page_scan(hdev);
            // Controllers before 2.0 do not apply our packet types to a
            // link the peer made.
            if (!conn->out && hdev->hci_ver < 3) {
                u8 pt[4];
                put_le16(conn->handle, pt);
                put_le16(conn->pkt_type, pt + 2);
                hci_send_cmd(hdev, HCI_OP_CHANGE_CONN_PTYPE, sizeof pt, pt);
            }
        } else {
            conn->state = BT_CONN_CLOSED;
            mgmt_connect_failed(hdev, &ba, ACL_LINK, 0, status);
            hci_connect_cfm(conn, status);
            hci_conn_del(conn);
        }
    }
    mutex_unlock(&hdev->lock);
    // The page is over, whatever its outcome, so a waiting link may have its turn. As elsewhere in
    // these handlers, the call is made without hdev->lock.
    hci_conn_check_pending(hdev);
}

void hci_remote_features_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 11) return;
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1));
    if (conn && !skb->data[0]) memcpy(conn->peer_features[0], skb->data + 3, 8);
    if (conn && conn->state == BT_CONN_CONFIG) {
        // Page 1 says whether the peer's host does simple pairing.
        if (!skb->data[0] && (skb->data[3 + 7] & 0x80) && lmp_ext_feat_capable(hdev)) {
            // Bit 7 of the last feature byte says the peer has extended pages. If it is clear, or
            // this controller cannot ask for them, the set-up goes on at once.
            u8 cp[3];
            put_le16(conn->handle, cp);
            cp[2] = 0x01;
            hci_send_cmd(hdev, HCI_OP_READ_REMOTE_EXT_FEATURES, sizeof cp, cp);
        } else {
            conn_setup_done(hdev, conn, skb->data[0]);
        }
    }
    mutex_unlock(&hdev->lock);
}

void hci_remote_ext_features_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 13) return;
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1));
    if (conn) {
        const u8 page = skb->data[3];
        // Status, handle, page number and highest page come first, so the eight feature bytes
        // start at offset 5. Three pages are stored for a peer; higher ones are dropped.
        if (page < 3) memcpy(conn->peer_features[page], skb->data + 5, 8);
        if (!skb->data[0] && page == 0x01) {
            // Kept in the cache as well, so the knowledge outlasts this link.
            if (inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &conn->dst)) e->ssp_mode = skb->data[5] & 0x01;
            if (skb->data[5] & 0x01)
                set_bit(LF_SSP_ENABLED, &conn->link_flags);
            else
                clear_bit(LF_SSP_ENABLED, &conn->link_flags);
            if (skb->data[5] & 0x08) set_bit(LF_SC_ENABLED, &conn->link_flags);
        }
        // Called for whatever page and status arrived; conn_setup_done ignores a link that is not
        // in set-up.
        conn_setup_done(hdev, conn, skb->data[0]);
    }
    mutex_unlock(&hdev->lock);
}

void hci_disconn_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 4) return;
    const u8 status = skb->data[0];
    const u16 handle = get_le16(skb->data + 1);
    const u8 reason = skb->data[3];
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, handle);
    if (conn && status) {
        // The controller kept the link.
        if (conn->state == BT_CONN_DISCONN) conn->state = BT_CONN_CONNECTED;
        mgmt_disconnect_failed(hdev, conn, status);
    } else if (conn) {
        // 0x08 is a supervision timeout (1), 0x13 to 0x15 mean that the peer ended the link (3)
        // and 0x16 that this host did (2). Other reasons, such as 0x3d, stay 0.
        u8 mgmt_reason = 0;
        if (reason == 0x08) mgmt_reason = 1;
        else if (reason >= 0x13 && reason <= 0x15) mgmt_reason = 3;
        else if (reason == 0x16) mgmt_reason = 2;
        // Tells management whether user space was ever told of this link, and clears the mark at
        // the same time.
        const bool announced = test_and_clear_bit(LF_MGMT_CONNECTED, &conn->link_flags);
        mgmt_device_disconnected(hdev, &conn->dst, conn->type, conn->dst_type, mgmt_reason, announced);
        // A key user space must not keep goes with its link.
        if (conn->type == ACL_LINK && test_bit(LF_FLUSH_KEY, &conn->link_flags)) hci_remove_link_key(hdev, &conn->dst);
        conn->state = BT_CONN_CLOSED;
        // Saved because `conn` is gone after hci_conn_del, while the steps below still depend on
        // the type.
        const u8 type = conn->type;
        if (type == LE_LINK) {
            // A device to stay connected to is waited for again.
            hci_conn_params* p = hci_conn_params_lookup(hdev, &conn->dst, conn->dst_type);
            if (p && p->auto_connect >= HCI_AUTO_CONN_DIRECT) {
                // An entry hangs on its action list by this one node, so it has to leave the old
                // list before it joins the one check_pending_le_conn searches.
                list_del_init(&p->action);
                list_add(&p->action, &hdev->pend_le_conns);
            }
        }
        // The users are told while the link still exists. Scanning and advertising are settled
        // after its deletion, so the departed link no longer counts.
        hci_disconn_cfm(conn, reason);
        hci_conn_del(conn);
        // An accept-list device that went may come back: page scan again.
        if (type == ACL_LINK) hci_update_page_scan(hdev);
        if (type == LE_LINK) {
            hci_update_background_scan(hdev);
            mgmt_reenable_advertising(hdev);
        }
    }
    mutex_unlock(&hdev->lock);
}

void hci_num_comp_pkts_evt(hci_dev* hdev, skbuff* skb) {
    // Mode 0 counts packets. In another mode this event's numbers do not fit the credits, so the
    // whole event is ignored.
    if (hdev->flow_ctl_mode != 0) {
        bt_err("Wrong event for mode %d\n", hdev->flow_ctl_mode);
        return;
    }
    if (skb->len < 1) return;
    const unsigned n = skb->data[0];
    // The count must match the bytes present: each entry is a handle and a packet count, four
    // bytes.
    if (skb->len < 1 + 4 * n) return;
    for (unsigned i = 0; i < n; ++i) {
        const u16 handle = get_le16(skb->data + 1 + 4 * i);
        const u16 count = get_le16(skb->data + 3 + 4 * i);
        hci_conn* conn = hci_conn_hash_lookup_handle(hdev, handle);
        if (!conn) continue;
        // A controller that reports more than it had back never raises
        // the credits above its own buffer count.
        conn->sent = count > conn->sent ? 0 : conn->sent - count;
        if (conn->type == ACL_LINK) {
            // Capped at the buffer count: with 8 buffers and 6 credits, a report of 5 gives 8, not
            // 11.
            hdev->acl_cnt = min(hdev->acl_cnt + count, hdev->acl_pkts);
        } else if (conn->type == LE_LINK) {
            // Without LE buffers of its own the controller sent these packets from the ACL ones,
            // so the credits go back there.
            if (hdev->le_pkts)
                hdev->le_cnt = min(hdev->le_cnt + count, hdev->le_pkts);
            else
                hdev->acl_cnt = min(hdev->acl_cnt + count, hdev->acl_pkts);
        } else if (conn->type == SCO_LINK || conn->type == ESCO_LINK) {
            hdev->sco_cnt = min(hdev->sco_cnt + count, hdev->sco_pkts);
        } else {
            bt_err("Unknown type %d conn %p\n", conn->type, static_cast<void*>(conn));
        }
    }
    // Queued once after all entries, so the sender sees every returned credit together.
    queue_work(hdev->wq, &hdev->tx_work);
}

void hci_hardware_error_evt(hci_dev* hdev, skbuff* skb) {
    hdev->hw_error_code = skb->len ? skb->data[0] : 0;
    // The reset is left to another queue because it needs command answers, and those come in
    // through the code running now.
    queue_work(hdev->req_wq, &hdev->error_reset);
}

// ---- LE ----

// Advertising event types.
enum : u8 { ADV_IND = 0, ADV_DIRECT_IND, ADV_SCAN_IND, ADV_NONCONN_IND, ADV_SCAN_RSP };

// A device user space wants connected advertises: connect to it
// (policy direct only when it asks for us, always on any connectable
// advertising).
void check_pending_le_conn(hci_dev* hdev, const bdaddr_t* ba, u8 mgmt_type, u8 adv_type, const u8* data, u8 len) {
    // The other types cannot be connected to.
    if (adv_type != ADV_IND && adv_type != ADV_DIRECT_IND) return;
    // Many controllers cannot be central on one link while peripheral on
    // another.
    if (hci_bdaddr_list_lookup(&hdev->blacklist, ba, mgmt_type) || hci_conn_num_le_slave(hdev)) return;
    // The list is keyed by the HCI address type, 0 for public and 1 for random, so management's
    // type is translated back.
    hci_conn_params* p = hci_pend_le_action_lookup(&hdev->pend_le_conns, ba, mgmt_type == BDADDR_LE_PUBLIC ? 0 : 1);
    // A `conn` already set means an attempt is under way; further advertisements must not start a
    // second one.
    if (!p || p->conn) return;
    if (p->auto_connect != HCI_AUTO_CONN_ALWAYS && !(p->auto_connect == HCI_AUTO_CONN_DIRECT && adv_type == ADV_DIRECT_IND))
        return;
    hci_conn* conn = hci_connect_le(hdev, ba, p->addr_type, SECURITY_LOW, HCI_LE_AUTOCONN_TIMEOUT_MS, 0);
    // Nothing is reported on failure: the entry stays on the list, so a later advertisement brings
    // another try.
    if (IS_ERR(conn)) return;
    p->conn = conn;  // its hold stays until the link is up
    // The advertisement's data is kept with the link. Data that does not fit is left out whole
    // rather than cut.
    if (adv_type == ADV_IND && len <= sizeof conn->report_data) {
        memcpy(conn->report_data, data, len);
        conn->report_data_len = len;
    }
}

// One advertising report; `direct` is the address a directed
// advertisement was aimed at (null for the others).
void process_adv_report(hci_dev* hdev, u8 type, const bdaddr_t* addr, u8 addr_type, const bdaddr_t* direct,
                        u8 direct_type, s8 rssi, const u8* data, u8 len) {
    // A directed advertisement the controller passed up unresolved: ours
    // only when it names a private address of our own key.
    if (direct && (direct_type != 1 || (direct->b[5] & 0xc0) != 0x40 || !test_bit(HCI_PRIVACY, &hdev->dev_flags) ||
                   !smp_irk_matches(hdev->irk, direct)))
        return;
    // A private advertiser whose key we hold shows as its identity.
    bdaddr_t id = *addr;
    // Points at the local copy, so replacing `id` below by the identity changes what all later
    // steps see.
    const bdaddr_t* ba = &id;
    u8 mgmt_type = addr_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
    // Only a random address can be a private one, so a public address skips the key search. When a
    // key matches, the address and the type are both replaced; changing just one would name
    // another device.
    if (addr_type == 1) {
        if (smp_irk* irk = hci_find_irk_by_rpa(hdev, addr)) {
            bacpy(&id, &irk->bdaddr);
            mgmt_type = irk->addr_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
        }
    }
    // Comes before the test of the scan type, as a wanted device is connected to in a background
    // scan and in an active one.
    check_pending_le_conn(hdev, ba, mgmt_type, type, data, len);
    if (hdev->le_scan_type == 0x00) {
        // Background scanning reports only the devices asked about.
        if (type == ADV_DIRECT_IND ||
            !hci_pend_le_action_lookup(&hdev->pend_le_reports, ba, mgmt_type == BDADDR_LE_PUBLIC ? 0 : 1))
            return;
        const u32 flags = type == ADV_SCAN_IND || type == ADV_NONCONN_IND ? MGMT_DEV_FOUND_NOT_CONNECTABLE : 0;
        mgmt_device_found(hdev, ba, LE_LINK, mgmt_type, nullptr, rssi, flags, data, len, nullptr, 0);
        return;
    }
    // An active scan asks scannable advertisers for their scan response:
    // the advertisement waits for it, and the two go up as one report.
    const u32 flags = type >= ADV_SCAN_IND ? MGMT_DEV_FOUND_NOT_CONNECTABLE : 0;
    // Only these two types are followed by a scan response; the others go up at once.
    const bool may_answer = type == ADV_IND || type == ADV_SCAN_IND;
    const discovery_state_rec& d = hdev->discovery;
    // The type is compared too, since the same six bytes can be a public address of one device and
    // a random address of another.
    const bool match = has_pending_adv_report(hdev) && bacmp_eq(ba, &d.pending_adv_addr) &&
                       mgmt_type == d.pending_adv_addr_type;
    if (type == ADV_SCAN_RSP && match) {
        report_pending_adv(hdev, rssi, data, len);
        clear_pending_adv_report(hdev);
        return;
    }
    // Say device A's advertisement is held. Its scan response was joined with it above; an
    // advertisement from B sends A up alone here, and B may take the slot; a repeat from A itself
    // matches, so the newer copy replaces the older without a report.
    if (has_pending_adv_report(hdev) && !match) report_pending_adv(hdev, d.pending_adv_rssi, nullptr, 0);
    if (may_answer) {
        store_pending_adv_report(hdev, ba, mgmt_type, rssi, flags, data, len);
        return;
    }
    // Reached by types that get no response and by a response without its advertisement. What was
    // held has been reported above or is superseded by this report.
    clear_pending_adv_report(hdev);
    mgmt_device_found(hdev, ba, LE_LINK, mgmt_type, nullptr, rssi, flags, data, len, nullptr, 0);
}

void hci_le_adv_report_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 1) return;
    unsigned n = skb->data[0];
    unsigned at = 1;
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    mutex_lock(&hdev->lock);
    while (n--) {
        // type, address type, address, data length, data, RSSI
        if (skb->len < at + 9) break;
        const u8* r = skb->data + at;
        const u8 dlen = r[8];
        // An entry is nine fixed bytes, the data and one byte of RSSI; the data is at most 31
        // bytes. One that does not fit ends the loop, as the start of the next cannot be known,
        // and the entries before it have already been handled.
        if (dlen > 31 || skb->len < at + 9 + dlen + 1) break;
        bdaddr_t ba;
        memcpy(&ba, r + 2, 6);
        process_adv_report(hdev, r[0], &ba, r[1], nullptr, 0, static_cast<s8>(r[9 + dlen]), r + 9, dlen);
        // With 3 bytes of data the next entry starts 13 bytes further on.
        at += 9 + dlen + 1;
    }
    mutex_unlock(&hdev->lock);
}

// Directed advertisements aimed at an address the controller could not
// resolve: type, address type, address, direct address type, direct
// address, RSSI.
void hci_le_direct_adv_report_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 1 || !test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    const unsigned n = skb->data[0];
    constexpr unsigned entry = 16;
    mutex_lock(&hdev->lock);
    // Entries have a fixed size, so three need 1 + 3 * 16 = 49 bytes. An incomplete last entry is
    // left out.
    for (unsigned i = 0; i < n && skb->len >= 1 + (i + 1) * entry; ++i) {
        const u8* r = skb->data + 1 + i * entry;
        bdaddr_t ba, direct;
        memcpy(&ba, r + 2, 6);
        // Addresses travel low byte first, so b[5], which process_adv_report tests, is the top
        // byte: 0x5a & 0xc0 is 0x40, a resolvable private address, while 0xc3 gives 0xc0 and the
        // report is dropped.
        memcpy(&direct, r + 9, 6);
        process_adv_report(hdev, r[0], &ba, r[1], &direct, r[8], static_cast<s8>(r[15]), nullptr, 0);
    }
    mutex_unlock(&hdev->lock);
}

void hci_role_change_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 8) return;
    bdaddr_t ba;
    memcpy(&ba, skb->data + 1, 6);
    mutex_lock(&hdev->lock);
    if (hci_conn* c = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba)) {
        // The role changes only on success. The pending bit goes and the confirmation is given in
        // both cases, so those waiting for the switch learn of a failure too.
        if (!skb->data[0]) c->role = skb->data[7] ? 1 : 0;
        clear_bit(LF_ROLE_SWITCH_PENDING, &c->link_flags);
        hci_role_switch_cfm(c, skb->data[0], skb->data[7]);
    }
    mutex_unlock(&hdev->lock);
}

void hci_mode_change_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 6) return;
    mutex_lock(&hdev->lock);
    if (hci_conn* c = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1))) {
        c->mode = skb->data[3];
        // A change we did not ask for came from the peer: leave its power
        // saving to it.
        if (!test_and_clear_bit(LF_MODE_CHANGE_PENDING, &c->link_flags)) {
            // A peer that takes the link out of active mode thereby takes over its power saving,
            // so the flag is cleared; when it brings the link back to active the flag is set
            // again.
            if (c->mode == HCI_CM_ACTIVE)
                set_bit(LF_POWER_SAVE, &c->link_flags);
            else
                clear_bit(LF_POWER_SAVE, &c->link_flags);
        }
        // A voice link waiting for this change goes on now; the status tells it whether the change
        // succeeded.
        if (test_and_clear_bit(LF_SCO_SETUP_PENDING, &c->link_flags)) hci_sco_setup(c, skb->data[0]);
    }
    mutex_unlock(&hdev->lock);
}

// A link's clock offset, for the next page of the device.
void hci_clock_offset_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 5 || skb->data[0]) return;
    mutex_lock(&hdev->lock);
    if (hci_conn* c = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1))) {
        if (inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &c->dst)) {
            e->data.clock_offset = get_le16(skb->data + 3);
            // The entry's time is renewed along with its contents, since it has just been
            // confirmed.
            e->timestamp = jiffies;
        }
    }
    mutex_unlock(&hdev->lock);
}

void hci_pkt_type_change_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 5 || skb->data[0]) return;
    mutex_lock(&hdev->lock);
    if (hci_conn* c = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1))) c->pkt_type = get_le16(skb->data + 3);
    mutex_unlock(&hdev->lock);
}

void hci_pscan_rep_mode_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 7) return;
    bdaddr_t ba;
    memcpy(&ba, skb->data, 6);
    mutex_lock(&hdev->lock);
    if (inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &ba)) {
        e->data.pscan_rep_mode = skb->data[6];
        e->timestamp = jiffies;
    }
    mutex_unlock(&hdev->lock);
}

// The peer's host features (page 1), sent while its name is asked: they
// say whether it pairs the simple way.
void hci_remote_host_features_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 14) return;
    bdaddr_t ba;
    memcpy(&ba, skb->data, 6);
    mutex_lock(&hdev->lock);
    if (hci_conn* c = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba)) memcpy(c->peer_features[1], skb->data + 6, 8);
    // The link and the cache entry are looked up separately, as either may be missing: a name can
    // be asked without a link, and a linked device need not be in the cache.
    if (inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &ba)) e->ssp_mode = skb->data[6] & 0x01;
    mutex_unlock(&hdev->lock);
}

void hci_le_meta_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 1) return;
    const u8 sub = skb->data[0];
    // Takes off the subevent code, so the handlers below find their own first parameter, such as
    // the number of reports, at data[0].
    skb_pull(skb, 1);
    if (sub == HCI_EV_LE_ADVERTISING_REPORT)
        hci_le_adv_report_evt(hdev, skb);
    else if (sub == HCI_EV_LE_DIRECT_ADV_REPORT)
        hci_le_direct_adv_report_evt(hdev, skb);
    else
        hci_le_event(hdev, sub, skb);
}

}  // namespace

void hci_event_packet(hci_dev* hdev, skbuff* skb) {
    if (skb->len < HCI_EVENT_HDR_SIZE) {
        // The buffer belongs to this function and is freed on both ways out; the handlers may read
        // and pull it but must not keep it.
        kfree_skb(skb);
        return;
    }
    const u8 event = skb->data[0];
    mutex_lock(&hdev->lock);
    // The copy is made before the header is pulled, so a waiting request gets the event whole. The
    // copy held before is freed first, which leaves the latest event.
    if (hci_req_pending(hdev)) {
        kfree_skb(hdev->recv_evt);
        hdev->recv_evt = skb_clone(skb, GFP_KERNEL);
    }
    mutex_unlock(&hdev->lock);
    skb_pull(skb, HCI_EVENT_HDR_SIZE);
    // Some commands are finished by an event of their own rather than by Command Complete or
    // Command Status. The request is completed before that event's handler runs.
    if (hdev->sent_cmd && bt_cb(hdev->sent_cmd)->wait_event == event)
        hci_req_cmd_complete(hdev, bt_cb(hdev->sent_cmd)->opcode, 0);
    switch (event) {
    case HCI_EV_INQUIRY_COMPLETE: hci_inquiry_complete_evt(hdev, skb); break;
    case HCI_EV_INQUIRY_RESULT: hci_inquiry_result_evt(hdev, skb); break;
    case HCI_EV_REMOTE_NAME: hci_remote_name_evt(hdev, skb); break;
    case HCI_EV_CONN_COMPLETE: hci_conn_complete_evt(hdev, skb); break;
    case HCI_EV_CONN_REQUEST: hci_conn_request_evt(hdev, skb); break;
    case HCI_EV_DISCONN_COMPLETE: hci_disconn_complete_evt(hdev, skb); break;
    case HCI_EV_CMD_COMPLETE: hci_cmd_complete_evt(hdev, skb); break;
    case HCI_EV_CMD_STATUS: hci_cmd_status_evt(hdev, skb); break;
    case HCI_EV_HARDWARE_ERROR: hci_hardware_error_evt(hdev, skb); break;
    case HCI_EV_NUM_COMP_PKTS: hci_num_comp_pkts_evt(hdev, skb); break;
    case HCI_EV_INQUIRY_RESULT_WITH_RSSI: hci_inquiry_result_with_rssi_evt(hdev, skb); break;
    case HCI_EV_EXTENDED_INQUIRY_RESULT: hci_extended_inquiry_result_evt(hdev, skb); break;
    case HCI_EV_LE_META: hci_le_meta_evt(hdev, skb); break;
    case HCI_EV_REMOTE_FEATURES: hci_remote_features_evt(hdev, skb); break;
    case HCI_EV_REMOTE_EXT_FEATURES: hci_remote_ext_features_evt(hdev, skb); break;
    case HCI_EV_SYNC_CONN_COMPLETE: hci_sync_conn_complete_evt(hdev, skb); break;
    case HCI_EV_ROLE_CHANGE: hci_role_change_evt(hdev, skb); break;
    case HCI_EV_MODE_CHANGE: hci_mode_change_evt(hdev, skb); break;
    case HCI_EV_CLOCK_OFFSET: hci_clock_offset_evt(hdev, skb); break;
    case HCI_EV_PKT_TYPE_CHANGE: hci_pkt_type_change_evt(hdev, skb); break;
    case HCI_EV_PSCAN_REP_MODE: hci_pscan_rep_mode_evt(hdev, skb); break;
    case HCI_EV_REMOTE_HOST_FEATURES: hci_remote_host_features_evt(hdev, skb); break;
    default:
        // The AMP code is asked first, and what it does not claim goes on to the security events.
        if (!amp_event(hdev, event, skb)) hci_security_event(hdev, event, skb);
        break;
    }
    kfree_skb(skb);
    ++hdev->stat.evt_rx;
}
