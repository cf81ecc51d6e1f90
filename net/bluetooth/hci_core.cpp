// The controller's life: allocation, registration with its index, the
// power-on work with the bring-up stages, the open and close sequences,
// automatic power-off, hardware-error recovery and the rfkill switch.
#include <net/bluetooth/hci_core.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/idr.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/rfkill.h>
#include <ulvek/slab.h>

#include "hci_internal.h"

// Takes a controller from allocation to unregistration, with its power cycles in between.
// hci_alloc_dev prepares an hci_dev; hci_register_dev gives it an index, links it into
// hci_dev_list and queues the power_on work. From then on hci_dev_do_open and hci_dev_do_close
// bring it up and down under req_lock, and opening runs the staged init requests through
// __hci_req_sync. Bits in flags and dev_flags, such as HCI_SETUP, HCI_CONFIG, HCI_AUTO_OFF and
// HCI_UP, carry the state between these paths. Where both mutexes are held, req_lock is taken
// before hdev->lock.
list_link hci_dev_list = LIST_HEAD_INIT(hci_dev_list);
DEFINE_RWLOCK(hci_dev_list_lock);
list_link hci_cb_list = LIST_HEAD_INIT(hci_cb_list);
DEFINE_RWLOCK(hci_cb_list_lock);

// The caller's own structure is linked in, not a copy, so it must stay allocated until
// hci_unregister_cb has taken it off the list. The result is 0 in every case.
int hci_register_cb(hci_cb* cb) {
    write_lock(&hci_cb_list_lock);
    list_add(&cb->list, &hci_cb_list);
    write_unlock(&hci_cb_list_lock);
    return 0;
}
EXPORT_SYMBOL(hci_register_cb);

int hci_unregister_cb(hci_cb* cb) {
    write_lock(&hci_cb_list_lock);
    list_del(&cb->list);
    write_unlock(&hci_cb_list_lock);
    return 0;
}
EXPORT_SYMBOL(hci_unregister_cb);

namespace {

DEFINE_IDA(hci_index_ida);

// Declared ahead because hci_alloc_dev binds these handlers to their work items before their
// bodies appear.
void hci_power_on(work_item* w);
void hci_power_off(work_item* w);
void hci_error_reset(work_item* w);

// ---- Bring-up stages (each one request) ----

void hci_reset_req(hci_request* req, unsigned long) {
    // While this bit is set, hci_cmd_work cancels the command timer after sending instead of
    // arming it, so a reset is not subject to the usual command time-out.
    set_bit(HCI_RESET, &req->hdev->flags);
    hci_req_add(req, HCI_OP_RESET, 0, nullptr);
}

// The short bring-up for an unconfigured controller: enough to identify it. The address is read
// only if the driver has set_bdaddr.
void hci_init0_req(hci_request* req, unsigned long) {
    hci_dev* hdev = req->hdev;
    if (!test_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks)) hci_reset_req(req, 0);
    hci_req_add(req, HCI_OP_READ_LOCAL_VERSION, 0, nullptr);
    if (hdev->set_bdaddr) hci_req_add(req, HCI_OP_READ_BD_ADDR, 0, nullptr);
}

void hci_init1_req(hci_request* req, unsigned long) {
    hci_dev* hdev = req->hdev;
    // With HCI_QUIRK_RESET_ON_CLOSE the reset is left out here, and hci_dev_do_close sends it at
    // the end of a session instead.
    if (!test_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks)) hci_reset_req(req, 0);
    if (hdev->dev_type == HCI_BREDR) {
        hdev->flow_ctl_mode = 0;
        hci_req_add(req, HCI_OP_READ_LOCAL_FEATURES, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_LOCAL_VERSION, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_BD_ADDR, 0, nullptr);
    } else if (hdev->dev_type == HCI_AMP) {
        // Mode 1 makes hci_sched_acl account in data blocks rather than in packets; mode 0 above
        // keeps the packet count.
        hdev->flow_ctl_mode = 1;
        hci_req_add(req, HCI_OP_READ_LOCAL_VERSION, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_LOCAL_COMMANDS, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_LOCAL_FEATURES, 0, nullptr);
        hci_req_add(req, 0x1409, 0, nullptr);  // local AMP information
        hci_req_add(req, 0x100a, 0, nullptr);  // data block size
        hci_req_add(req, 0x0c66, 0, nullptr);  // flow control mode
        hci_req_add(req, 0x0c64, 0, nullptr);  // location data
    } else {
        bt_err("Unknown device type %d\n", hdev->dev_type);
    }
}

// The features tested here were requested in the first stage, so this must run as a later request,
// after those replies have been handled.
void hci_init2_req(hci_request* req, unsigned long) {
    hci_dev* hdev = req->hdev;
    if (lmp_bredr_capable(hdev)) {
        hci_req_add(req, HCI_OP_READ_BUFFER_SIZE, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_CLASS_OF_DEV, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_LOCAL_NAME, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_VOICE_SETTING, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_NUM_SUPPORTED_IAC, 0, nullptr);
        hci_req_add(req, HCI_OP_READ_CURRENT_IAC_LAP, 0, nullptr);
        const u8 flt = 0x00;
        hci_req_add(req, HCI_OP_SET_EVENT_FLT, 1, &flt);
        u8 ca[2];
        // Parameters go out in little-endian order, so 0x7d00 becomes the bytes 00 7d.
        put_le16(0x7d00, ca);
        hci_req_add(req, HCI_OP_WRITE_CA_TIMEOUT, 2, ca);
    } else {
        // hci_register_dev sets this bit for every HCI_BREDR device before its features are known;
        // it is taken back here once the controller turns out to be LE only.
        clear_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    }
    if (lmp_le_capable(hdev)) {
        hci_req_add(req, HCI_OP_LE_READ_BUFFER_SIZE, 0, nullptr);
        hci_req_add(req, HCI_OP_LE_READ_LOCAL_FEATURES, 0, nullptr);
        hci_req_add(req, HCI_OP_LE_READ_SUPPORTED_STATES, 0, nullptr);
        hci_req_add(req, HCI_OP_LE_READ_WHITE_LIST_SIZE, 0, nullptr);
        hci_req_add(req, HCI_OP_LE_CLEAR_WHITE_LIST, 0, nullptr);
        // An LE-only controller has no other mode to run in, so LE is switched on at once. A
        // dual-mode one keeps the current setting, which the third stage compares with the host
        // support bit.
        if (!lmp_bredr_capable(hdev)) set_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    }
    if (hdev->hci_ver > 1 && !test_bit(HCI_QUIRK_BROKEN_LOCAL_COMMANDS, &hdev->quirks))
        hci_req_add(req, HCI_OP_READ_LOCAL_COMMANDS, 0, nullptr);
    if (lmp_ssp_capable(hdev)) {
        hdev->max_page = 0x01;
        if (test_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) {
            const u8 mode = 0x01;
            hci_req_add(req, HCI_OP_WRITE_SSP_MODE, 1, &mode);
        } else {
            // With SSP off, the stored response data is zeroed in both places, the host's copy in
            // hdev->eir and the controller's through this all-zero write, so the two agree.
            u8 eir[241] = {};
            memset(hdev->eir, 0, sizeof hdev->eir);
            hci_req_add(req, HCI_OP_WRITE_EIR, sizeof eir, eir);
        }
    }
    if (lmp_inq_rssi_capable(hdev) || test_bit(HCI_QUIRK_FIXUP_INQUIRY_MODE, &hdev->quirks)) {
        // Mode 2 needs extended inquiry support. A controller that gets here only through the
        // quirk, without that feature, is given mode 1.
        const u8 mode = lmp_ext_inq_capable(hdev) ? 0x02 : 0x01;
        hci_req_add(req, HCI_OP_WRITE_INQUIRY_MODE, 1, &mode);
    }
    if (lmp_inq_tx_pwr_capable(hdev)) hci_req_add(req, HCI_OP_READ_INQ_RSP_TX_POWER, 0, nullptr);
    if (lmp_ext_feat_capable(hdev)) {
        const u8 page = 0x01;
        hci_req_add(req, HCI_OP_READ_LOCAL_EXT_FEATURES, 1, &page);
    }
    if (test_bit(HCI_LINK_SECURITY, &hdev->dev_flags)) {
        const u8 enable = 1;
        hci_req_add(req, HCI_OP_WRITE_AUTH_ENABLE, 1, &enable);
    }
}

// Builds the 8-byte mask from a base set plus bits for each supported feature. BR/EDR without any
// of the optional features gives ff ff fb ff 07 18 00 00. LE only, with bit 0 of le_features[0]
// set and no optional BR/EDR features, gives 90 e8 04 02 00 80 00 20.
void hci_set_event_mask(hci_request* req) {
    hci_dev* hdev = req->hdev;
    u8 events[8] = {0xff, 0xff, 0xfb, 0xff, 0x00, 0x00, 0x00, 0x00};
    // Below version 2 no mask command is queued, so the controller keeps the mask it has.
    if (hdev->hci_ver < 2) return;
    if (lmp_bredr_capable(hdev)) {
        events[4] |= 0x07;
        events[5] |= 0x18;
    } else {
        // The base set above is for BR/EDR, so an LE-only controller starts again from zero rather
        // than adding to it.
        memset(events, 0, sizeof events);
        events[0] = 0x10;
        events[1] = 0xe8;
        events[2] = 0x04;
        events[3] = 0x02;
        if (hdev->le_features[0] & 0x01) {
            events[0] |= 0x80;
            events[5] |= 0x80;
        }
    }
    if (lmp_inq_rssi_capable(hdev)) events[4] |= 0x02;
    if (lmp_sniffsubr_capable(hdev)) events[5] |= 0x20;
    if (lmp_pause_enc_capable(hdev)) events[5] |= 0x80;
    if (lmp_ext_inq_capable(hdev)) events[5] |= 0x40;
    if (lmp_no_flush_capable(hdev)) events[7] |= 0x01;
    if (hdev->features[0][7] & 0x01) events[6] |= 0x80;
    if (lmp_ssp_capable(hdev)) {
        events[6] |= 0x3f;
        events[7] |= 0x1c;
    }
    if (lmp_le_capable(hdev)) events[7] |= 0x20;
    hci_req_add(req, HCI_OP_SET_EVENT_MASK, sizeof events, events);
}

// The commands array tested here is a bitmap of supported commands, requested in the second stage.
// Each optional command is queued only if its bit is set, because a command the controller rejects
// could fail the whole bring-up stage.
void hci_init3_req(hci_request* req, unsigned long) {
    hci_dev* hdev = req->hdev;
    hci_set_event_mask(req);
    if (hdev->commands[6] & 0x20) {
        u8 cp[7] = {};
        cp[6] = 0x01;
        hci_req_add(req, HCI_OP_READ_STORED_LINK_KEY, sizeof cp, cp);
    }
    if (hdev->commands[5] & 0x10) {
        // Only modes the controller supports may be enabled by default. With role switch and sniff
        // but neither hold nor park, the policy is 0x0001 | 0x0004 = 0x0005, sent as 05 00.
        u16 policy = 0;
        if (lmp_rswitch_capable(hdev)) policy |= 0x0001;
        if (lmp_hold_capable(hdev)) policy |= 0x0002;
        if (lmp_sniff_capable(hdev)) policy |= 0x0004;
        if (lmp_park_capable(hdev)) policy |= 0x0008;
        u8 cp[2];
        put_le16(policy, cp);
        hci_req_add(req, HCI_OP_WRITE_DEF_LINK_POLICY, 2, cp);
    }
    if (hdev->commands[8] & 0x01) hci_req_add(req, HCI_OP_READ_PAGE_SCAN_ACTIVITY, 0, nullptr);
    if (hdev->commands[13] & 0x01) hci_req_add(req, HCI_OP_READ_PAGE_SCAN_TYPE, 0, nullptr);
    if (lmp_le_capable(hdev)) {
        // The events of the procedures the controller has.
        const bool data_len_ext = hdev->le_features[0] & 0x20;
        // The first byte starts at 0x0f and the rest at zero. With le_features[0] = 0x21 and none
        // of the tested command bits, it becomes 0x0f | 0x10 | 0x40 = 0x5f.
        u8 events[8] = {0x0f};
        if (hdev->le_features[0] & 0x01) events[0] |= 0x10;  // long-term key request
        if (hdev->le_features[0] & 0x02) events[0] |= 0x20;  // peer's parameter request
        if (data_len_ext) events[0] |= 0x40;                 // data length change
        if (hdev->commands[34] & 0x02) events[0] |= 0x80;    // local P-256 key read
        if (hdev->le_features[0] & 0x80) events[1] |= 0x04;  // direct advertising report
        if (hdev->commands[34] & 0x04) events[1] |= 0x01;    // DHKey generated
        hci_req_add(req, HCI_OP_LE_SET_EVENT_MASK, sizeof events, events);
        if (hdev->commands[25] & 0x40) hci_req_add(req, HCI_OP_LE_READ_ADV_TX_POWER, 0, nullptr);
        if (data_len_ext) {
            hci_req_add(req, HCI_OP_LE_READ_MAX_DATA_LEN, 0, nullptr);
            hci_req_add(req, HCI_OP_LE_READ_DEF_DATA_LEN, 0, nullptr);
        }
        if (lmp_bredr_capable(hdev)) {
            const u8 le = test_bit(HCI_LE_ENABLED, &hdev->dev_flags) ? 1 : 0;
            // The write is sent only when the host's setting and the controller's differ. If LE is
            // enabled here but the controller's host bit is still clear, the parameters are 1, 0;
            // if they already match, nothing is queued.
            if (le != (lmp_host_le_capable(hdev) ? 1 : 0)) {
                const u8 cp[2] = {le, 0};
                hci_req_add(req, HCI_OP_WRITE_LE_HOST_SUPPORTED, 2, cp);
            }
        }
    }
    // The value 1 set for SSP controllers in the second stage does not reach this; page 2 is
    // requested only once a higher page limit is known.
    if (hdev->max_page >= 2) {
        const u8 page = 0x02;
        hci_req_add(req, HCI_OP_READ_LOCAL_EXT_FEATURES, 1, &page);
    }
}

// The last stage depends on feature page 2, which the third stage may have requested, so the two
// cannot be merged into one request.
void hci_init4_req(hci_request* req, unsigned long) {
    hci_dev* hdev = req->hdev;
    if ((hdev->commands[6] & 0x80) && !test_bit(HCI_QUIRK_BROKEN_STORED_LINK_KEY, &hdev->quirks)) {
        u8 cp[7] = {};
        cp[6] = 0x01;
        hci_req_add(req, HCI_OP_DELETE_STORED_LINK_KEY, sizeof cp, cp);
    }
    if (hdev->commands[22] & 0x04) {
        u8 events[8] = {};
        // Feature page 2: connectionless slave broadcast master and slave
        // (byte 0 bits 0 and 1), ping (byte 1 bit 1); LE ping.
        if (hdev->features[2][0] & 0x01) {
            // With both broadcast bits set, byte 1 is 0xc0 and byte 2 is 0x30 | 0x0f = 0x3f; ping
            // support raises byte 2 to 0xbf.
            events[1] |= 0xc0;
            events[2] |= 0x30;
        }
        if (hdev->features[2][0] & 0x02) events[2] |= 0x0f;
        if ((hdev->features[2][1] & 0x02) || (hdev->le_features[0] & 0x10)) events[2] |= 0x80;
        hci_req_add(req, HCI_OP_SET_EVENT_MASK_PAGE_2, sizeof events, events);
    }
    if (hdev->commands[29] & 0x20) hci_req_add(req, HCI_OP_READ_LOCAL_CODECS, 0, nullptr);
    if (hdev->features[2][0] & 0x04) hci_req_add(req, HCI_OP_READ_SYNC_TRAIN_PARAMS, 0, nullptr);
    if (test_bit(HCI_SSP_ENABLED, &hdev->dev_flags) && lmp_sc_capable(hdev) &&
        test_bit(HCI_SC_ENABLED, &hdev->dev_flags)) {
        const u8 support = 0x01;
        hci_req_add(req, HCI_OP_WRITE_SC_SUPPORT, 1, &support);
    }
}

// Runs the stages one after another, each waiting for its replies, and stops at the first error.
// The caller holds req_lock and has set HCI_INIT.
int hci_full_init(hci_dev* hdev) {
    const u32 t = HCI_INIT_TIMEOUT_MS;
    if (int err = __hci_req_sync(hdev, hci_init1_req, 0, t)) return err;
    if (test_bit(HCI_SETUP, &hdev->dev_flags)) hci_debugfs_create_dut_mode(hdev);
    // An AMP controller is finished after the first stage, which already asked for its block size
    // and flow control mode.
    if (hdev->dev_type != HCI_BREDR) return 0;
    if (int err = __hci_req_sync(hdev, hci_init2_req, 0, t)) return err;
    if (int err = __hci_req_sync(hdev, hci_init3_req, 0, t)) return err;
    if (int err = __hci_req_sync(hdev, hci_init4_req, 0, t)) return err;
    // The debug files, once the first bring-up knows what the controller has.
    if (test_bit(HCI_SETUP, &hdev->dev_flags) || test_bit(HCI_CONFIG, &hdev->dev_flags)) {
        hci_debugfs_create_common(hdev);
        if (lmp_bredr_capable(hdev)) hci_debugfs_create_bredr(hdev);
        if (lmp_le_capable(hdev)) hci_debugfs_create_le(hdev);
        // Without BR/EDR Secure Connections, BR/EDR pairing for the LE
        // keys is only there when forced.
        if (lmp_le_capable(hdev) && lmp_bredr_capable(hdev) && !lmp_sc_capable(hdev))
            hci_debugfs_create_force_bredr_smp(hdev);
    }
    return 0;
}

// Blocking closes a running controller at once, but during setup or configuration it only records
// the block. hci_power_on checks the bit after opening and closes the controller then. Unblocking
// does not power it on again, and a user channel refuses both changes with -EBUSY.
int hci_rfkill_set_block(void* data, bool blocked) {
    hci_dev* hdev = static_cast<hci_dev*>(data);
    if (test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) return -EBUSY;
    if (blocked) {
        set_bit(HCI_RFKILLED, &hdev->dev_flags);
        if (!test_bit(HCI_SETUP, &hdev->dev_flags) && !test_bit(HCI_CONFIG, &hdev->dev_flags)) hci_dev_do_close(hdev);
    } else {
        clear_bit(HCI_RFKILLED, &hdev->dev_flags);
    }
    return 0;
}

const rfkill_ops hci_rfkill_ops = {.poll = nullptr, .query = nullptr, .set_block = hci_rfkill_set_block};

// True only if the public and the static address are both all zero; either one is enough to power
// on.
bool no_address(const hci_dev* hdev) {
    return bdaddr_is_any(&hdev->bdaddr) && bdaddr_is_any(&hdev->static_addr);
}

}  // namespace

// ---- Lookup ----

hci_dev* hci_dev_get(int index) {
    if (index < 0) return nullptr;
    hci_dev* found = nullptr;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* d : list_entries<&hci_dev::list>(&hci_dev_list)) {
        if (d->id == index) {
            // The reference is taken while the list lock is still held. hci_unregister_dev needs
            // the write lock to unlink the entry, so it cannot drop the registration's reference
            // in between. The caller releases the result with hci_dev_put.
            found = hci_dev_hold(d);
            break;
        }
    }
    read_unlock(&hci_dev_list_lock);
    return found;
}

// ---- Allocation and registration ----

hci_dev* hci_alloc_dev() {
    // kzalloc zeroes the whole structure, so only fields whose starting value is not zero, and
    // lists, locks, queues and work items, need setting up below.
    hci_dev* hdev = static_cast<hci_dev*>(kzalloc(sizeof(hci_dev), GFP_KERNEL));
    if (!hdev) return nullptr;
    hdev->pkt_type = 0x0018 | 0x0020;  // DM1, DH1, HV1
    hdev->esco_type = 0x0001;
    hdev->link_mode = 0x8000;
    hdev->num_iac = 0x01;
    hdev->io_capability = 0x03;
    hdev->manufacturer = 0xffff;
    hdev->inq_tx_power = 127;
    hdev->adv_tx_power = 127;
    // The data lengths every LE controller supports.
    hdev->le_def_tx_len = hdev->le_max_tx_len = hdev->le_max_rx_len = 0x001b;
    hdev->le_def_tx_time = hdev->le_max_tx_time = hdev->le_max_rx_time = 0x0148;
    hdev->sniff_max_interval = 800;
    hdev->sniff_min_interval = 80;
    hdev->adv_min_interval = hdev->adv_max_interval = 0x0800;
    hdev->adv_channel_map = 0x07;
    hdev->conn_min_interval = 0x0028;  // 50-70 ms
    hdev->conn_max_interval = 0x0038;
    hdev->conn_latency = 0;
    hdev->supervision_timeout = 0x002a;  // 420 ms
    mutex_init(&hdev->lock);
    mutex_init(&hdev->req_lock);
    INIT_LIST_HEAD(&hdev->mgmt_pending);
    INIT_LIST_HEAD(&hdev->blacklist);
    INIT_LIST_HEAD(&hdev->link_keys);
    INIT_LIST_HEAD(&hdev->long_term_keys);
    INIT_LIST_HEAD(&hdev->identity_resolving_keys);
    INIT_LIST_HEAD(&hdev->signing_keys);
    INIT_LIST_HEAD(&hdev->conn_hash.list);
    INIT_LIST_HEAD(&hdev->discovery.all);
    INIT_LIST_HEAD(&hdev->discovery.unknown);
    INIT_LIST_HEAD(&hdev->discovery.resolve);
    INIT_LIST_HEAD(&hdev->uuids);
    INIT_LIST_HEAD(&hdev->whitelist);
    INIT_LIST_HEAD(&hdev->le_conn_params);
    INIT_LIST_HEAD(&hdev->pend_le_conns);
    INIT_LIST_HEAD(&hdev->pend_le_reports);
    INIT_LIST_HEAD(&hdev->le_white_list);
    INIT_LIST_HEAD(&hdev->remote_oob_data);
    hdev->discovery.report_unknown_rssi = true;
    hdev->discovery.rssi_threshold = 127;
    hdev->conn_info_min_age = 1000;
    hdev->conn_info_max_age = 3000;
    hdev->le_scan_interval = 0x0060;
    hdev->discov_interleaved_timeout = 5120;
    hdev->le_scan_window = 0x0030;
    INIT_WORK(&hdev->rx_work, hci_rx_work);
    INIT_WORK(&hdev->cmd_work, hci_cmd_work);
    INIT_WORK(&hdev->tx_work, hci_tx_work);
    INIT_WORK(&hdev->power_on, hci_power_on);
    INIT_WORK(&hdev->error_reset, hci_error_reset);
    INIT_DELAYED_WORK(&hdev->power_off, hci_power_off);
    INIT_DELAYED_WORK(&hdev->discov_off, mgmt_discov_off);
    INIT_DELAYED_WORK(&hdev->le_scan_disable, mgmt_le_scan_disable);
    INIT_DELAYED_WORK(&hdev->le_scan_restart, mgmt_le_scan_restart);
    INIT_DELAYED_WORK(&hdev->cmd_timer, hci_cmd_timeout);
    INIT_DELAYED_WORK(&hdev->service_cache, mgmt_service_cache_off);
    INIT_DELAYED_WORK(&hdev->rpa_expired, mgmt_rpa_expired);
    hdev->rpa_timeout = 900;
    skb_queue_head_init(&hdev->rx_q);
    skb_queue_head_init(&hdev->cmd_q);
    skb_queue_head_init(&hdev->raw_q);
    init_waitqueue_head(&hdev->req_wait_q);
    hdev->discovery.state = DISCOVERY_STOPPED;
    hci_init_sysfs(hdev);
    return hdev;
}

// Only drops a reference; the memory goes when the last holder lets go.
void hci_free_dev(hci_dev* hdev) { put_device(&hdev->dev); }

// Returns the index, which may be 0, or a negative error. The driver must have set open, close,
// send and a known dev_type beforehand. On an error the steps taken so far are undone and the
// caller still owns hdev.
int hci_register_dev(hci_dev* hdev) {
    if (!hdev->open || !hdev->close || !hdev->send) return -EINVAL;
    if (hdev->dev_type != HCI_BREDR && hdev->dev_type != HCI_AMP) return -EINVAL;
    // AMP numbering starts at 1, so index 0 is left for a BR/EDR controller: the first of those
    // becomes hci0, and an AMP registered next becomes hci1.
    const int id = ida_simple_get(&hci_index_ida, hdev->dev_type == HCI_AMP ? 1 : 0, 0, GFP_KERNEL);
    if (id < 0) return id;
    snprintf(hdev->name, sizeof hdev->name, "hci%d", id);
    hdev->id = static_cast<u16>(id);
    hdev->wq = alloc_workqueue("%s", WQ_HIGHPRI | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, hdev->name);
    // Power work needs a queue of its own. hci_dev_do_close drains hdev->wq, so power_off running
    // on that queue would wait for itself.
    hdev->req_wq = hdev->wq ? alloc_workqueue("%s", WQ_HIGHPRI | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, hdev->name) : nullptr;
    // One test covers both allocations, since req_wq is also null when wq could not be made.
    if (!hdev->req_wq) {
        if (hdev->wq) destroy_workqueue(hdev->wq);
        ida_simple_remove(&hci_index_ida, static_cast<unsigned>(id));
        return -ENOMEM;
    }
    if (bt_debugfs) hdev->debugfs = debugfs_create_dir(hdev->name, bt_debugfs);
    int err = dev_set_name(&hdev->dev, "%s", hdev->name);
    if (!err) err = device_add(&hdev->dev);
    if (err) {
        debugfs_remove_recursive(hdev->debugfs);
        hdev->debugfs = nullptr;
        destroy_workqueue(hdev->wq);
        destroy_workqueue(hdev->req_wq);
        hdev->wq = hdev->req_wq = nullptr;
        ida_simple_remove(&hci_index_ida, static_cast<unsigned>(id));
        return err;
    }
    hdev->dev_added = true;
    hdev->rfkill = rfkill_alloc(hdev->name, &hdev->dev, RFKILL_TYPE_BLUETOOTH, &hci_rfkill_ops, hdev);
    // The rfkill switch is optional: if it cannot be registered, the pointer is cleared and
    // registration carries on without it.
    if (hdev->rfkill && rfkill_register(hdev->rfkill) < 0) {
        rfkill_destroy(hdev->rfkill);
        hdev->rfkill = nullptr;
    }
    if (hdev->rfkill && rfkill_blocked(hdev->rfkill)) set_bit(HCI_RFKILLED, &hdev->dev_flags);
    // HCI_SETUP lets the first open pass the rfkill and address checks, and HCI_AUTO_OFF makes
    // hci_power_on schedule a power-off. Both must be in place before the device can be found on
    // the list and before power_on is queued.
    set_bit(HCI_SETUP, &hdev->dev_flags);
    set_bit(HCI_AUTO_OFF, &hdev->dev_flags);
    if (hdev->dev_type == HCI_BREDR) set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    write_lock(&hci_dev_list_lock);
    list_add(&hdev->list, &hci_dev_list);
    write_unlock(&hci_dev_list_lock);
    hdev->registered = true;
    if (test_bit(HCI_QUIRK_RAW_DEVICE, &hdev->quirks)) set_bit(HCI_UNCONFIGURED, &hdev->dev_flags);
    hci_sock_dev_event(hdev, HCI_DEV_REG);
    // This reference belongs to the registration and is dropped near the end of
    // hci_unregister_dev.
    hci_dev_hold(hdev);
    queue_work(hdev->req_wq, &hdev->power_on);
    return id;
}

void hci_unregister_dev(hci_dev* hdev) {
    // Set before closing, so that a power_on still waiting for req_lock gets -ENODEV from
    // hci_dev_do_open instead of bringing the controller back up.
    set_bit(HCI_UNREGISTER, &hdev->dev_flags);
    // Copied now because hci_dev_put below may free hdev while the index is still needed.
    const int id = hdev->id;
    write_lock(&hci_dev_list_lock);
    list_del(&hdev->list);
    write_unlock(&hci_dev_list_lock);
    hci_dev_do_close(hdev);
    kfree_skb(hdev->reassembly);
    hdev->reassembly = nullptr;
    cancel_work_sync(&hdev->power_on);
    // While setup or configuration is pending, hci_power_on has not yet announced the index, so
    // there is no removal to report.
    if (!test_bit(HCI_INIT, &hdev->flags) && !test_bit(HCI_SETUP, &hdev->dev_flags) &&
        !test_bit(HCI_CONFIG, &hdev->dev_flags)) {
        mutex_lock(&hdev->lock);
        mgmt_index_removed(hdev);
        mutex_unlock(&hdev->lock);
    }
    hci_sock_dev_event(hdev, HCI_DEV_UNREG);
    if (hdev->rfkill) {
        rfkill_unregister(hdev->rfkill);
        rfkill_destroy(hdev->rfkill);
        hdev->rfkill = nullptr;
    }
    if (hdev->dev_added) device_del(&hdev->dev);
    debugfs_remove_recursive(hdev->debugfs);
    hdev->debugfs = nullptr;
    // Delayed items are cancelled before the work queues are destroyed, since a timer firing later
    // would queue work on a queue that no longer exists.
    cancel_delayed_work_sync(&hdev->power_off);
    cancel_delayed_work_sync(&hdev->discov_off);
    cancel_delayed_work_sync(&hdev->le_scan_disable);
    cancel_delayed_work_sync(&hdev->le_scan_restart);
    cancel_delayed_work_sync(&hdev->service_cache);
    cancel_delayed_work_sync(&hdev->rpa_expired);
    destroy_workqueue(hdev->wq);
    destroy_workqueue(hdev->req_wq);
    mutex_lock(&hdev->lock);
    hci_bdaddr_list_clear(&hdev->blacklist);
    hci_link_keys_clear(hdev);
    hci_smp_ltks_clear(hdev);
    hci_smp_irks_clear(hdev);
    hci_smp_csrks_clear(hdev);
    hci_inquiry_cache_flush(hdev);
    hci_uuids_clear(hdev);
    hci_bdaddr_list_clear(&hdev->whitelist);
    hci_bdaddr_list_clear(&hdev->le_white_list);
    hci_remote_oob_data_clear(hdev);
    hci_discovery_filter_clear(hdev);
    hci_conn_params_clear_all(hdev);
    mutex_unlock(&hdev->lock);
    hci_dev_put(hdev);
    // The index is given back last, so a new controller cannot take the same hciN name while this
    // one's device and debug entries still exist.
    ida_simple_remove(&hci_index_ida, static_cast<unsigned>(id));
}

// ---- Open and close ----

int hci_dev_do_open(hci_dev* hdev) {
    // req_lock serialises opening with closing and is held through all the init requests. Errors
    // found before the driver's open succeeds leave through done with nothing to undo; later ones
    // take the clean-up branch.
    mutex_lock(&hdev->req_lock);
    int ret = 0;
    if (test_bit(HCI_UNREGISTER, &hdev->dev_flags)) {
        ret = -ENODEV;
        goto done;
    }
    if (!test_bit(HCI_SETUP, &hdev->dev_flags) && !test_bit(HCI_CONFIG, &hdev->dev_flags)) {
        if (test_bit(HCI_RFKILLED, &hdev->dev_flags)) {
            ret = -ERFKILL;
            goto done;
        }
        if (!test_bit(HCI_USER_CHANNEL, &hdev->dev_flags) && hdev->dev_type == HCI_BREDR && no_address(hdev)) {
            ret = -EADDRNOTAVAIL;
            goto done;
        }
    }
    if (test_bit(HCI_UP, &hdev->flags)) {
        ret = -EALREADY;
        goto done;
    }
    if (hdev->open(hdev)) {
        ret = -EIO;
        goto done;
    }
    // One credit lets the first command go out; hci_cmd_work sends nothing while the count is
    // zero.
    atomic_set(&hdev->cmd_cnt, 1);
    // HCI_UP is not set yet, and hci_recv_frame drops everything unless one of the two bits is
    // set, so without HCI_INIT the replies to the init commands would be lost. hci_rx_work also
    // discards data packets while it is set.
    set_bit(HCI_INIT, &hdev->flags);
    if (test_bit(HCI_SETUP, &hdev->dev_flags)) {
        if (hdev->setup) ret = hdev->setup(hdev);
        if (test_bit(HCI_QUIRK_EXTERNAL_CONFIG, &hdev->quirks) || test_bit(HCI_QUIRK_INVALID_BDADDR, &hdev->quirks))
            set_bit(HCI_UNCONFIGURED, &hdev->dev_flags);
        if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags))
            ret = test_bit(HCI_QUIRK_RAW_DEVICE, &hdev->quirks) ? 0
                                                                : __hci_req_sync(hdev, hci_init0_req, 0,
                                                                                 HCI_INIT_TIMEOUT_MS);
    }
    // Configuration has to give the controller a public address, so it needs both a non-zero
    // public_addr and a driver that can program it; otherwise opening fails with -EADDRNOTAVAIL.
    if (test_bit(HCI_CONFIG, &hdev->dev_flags)) {
        if (!bdaddr_is_any(&hdev->public_addr) && hdev->set_bdaddr)
            ret = hdev->set_bdaddr(hdev, &hdev->public_addr);
        else
            ret = -EADDRNOTAVAIL;
    }
    if (!ret && !test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) && !test_bit(HCI_USER_CHANNEL, &hdev->dev_flags))
        ret = hci_full_init(hdev);
    clear_bit(HCI_INIT, &hdev->flags);
    if (!ret) {
        // An open controller holds a reference to itself, which hci_dev_do_close drops in its last
        // step.
        hci_dev_hold(hdev);
        set_bit(HCI_RPA_EXPIRED, &hdev->dev_flags);
        set_bit(HCI_UP, &hdev->flags);
        hci_sock_dev_event(hdev, HCI_DEV_UP);
        // Only an ordinary power-on is reported here. During setup and configuration, hci_power_on
        // announces the index instead.
        if (!test_bit(HCI_SETUP, &hdev->dev_flags) && !test_bit(HCI_CONFIG, &hdev->dev_flags) &&
            !test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) && !test_bit(HCI_USER_CHANNEL, &hdev->dev_flags) &&
            hdev->dev_type == HCI_BREDR) {
            mutex_lock(&hdev->lock);
            // Any failure has been answered to the set-powered command.
            (void)mgmt_powered(hdev, 1);
            mutex_unlock(&hdev->lock);
        }
    } else {
        // The workers are let finish before the queues are purged, so none is still handling a
        // packet when the driver is closed.
        flush_work(&hdev->tx_work);
        flush_work(&hdev->cmd_work);
        flush_work(&hdev->rx_work);
        skb_queue_purge(&hdev->cmd_q);
        skb_queue_purge(&hdev->rx_q);
        if (hdev->flush) hdev->flush(hdev);
        if (hdev->sent_cmd) {
            cancel_delayed_work_sync(&hdev->cmd_timer);
            kfree_skb(hdev->sent_cmd);
            hdev->sent_cmd = nullptr;
        }
        hdev->close(hdev);
        // Clears every bit except HCI_RAW, which must outlast a power cycle.
        hdev->flags &= 1ul << HCI_RAW;
    }
done:
    mutex_unlock(&hdev->req_lock);
    return ret;
}

int hci_dev_do_close(hci_dev* hdev) {
    // Not the waiting variant, because hci_power_off calls this function from that very work item
    // and would wait for itself.
    cancel_delayed_work(&hdev->power_off);
    // Done before taking req_lock: an open in progress holds that lock while it waits for replies,
    // and cancelling its request makes it give up and release the lock.
    hci_req_sync_cancel(hdev, ENODEV);
    mutex_lock(&hdev->req_lock);
    // Clearing the bit atomically makes a second close return 0 here, so the tear-down and the
    // final hci_dev_put happen once for each successful open.
    if (!test_and_clear_bit(HCI_UP, &hdev->flags)) {
        cancel_delayed_work_sync(&hdev->cmd_timer);
        mutex_unlock(&hdev->req_lock);
        return 0;
    }
    flush_work(&hdev->tx_work);
    flush_work(&hdev->rx_work);
    if (hdev->discov_timeout > 0) {
        cancel_delayed_work(&hdev->discov_off);
        hdev->discov_timeout = 0;
        clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
        clear_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags);
    }
    if (test_and_clear_bit(HCI_SERVICE_CACHE, &hdev->dev_flags)) cancel_delayed_work(&hdev->service_cache);
    cancel_delayed_work_sync(&hdev->le_scan_disable);
    cancel_delayed_work_sync(&hdev->le_scan_restart);
    cancel_delayed_work_sync(&hdev->rpa_expired);
    // Must come before hdev->lock is taken. Receive work takes that lock for ACL data, so draining
    // with it held would deadlock.
    drain_workqueue(hdev->wq);
    mutex_lock(&hdev->lock);
    hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
    // A controller still waiting for its automatic power-off goes down without a report to the
    // management side. The flag is consumed either way.
    if (!test_and_clear_bit(HCI_AUTO_OFF, &hdev->dev_flags) && hdev->dev_type == HCI_BREDR) (void)mgmt_powered(hdev, 0);
    hci_inquiry_cache_flush(hdev);
    hci_pend_le_actions_clear(hdev);
    hci_conn_hash_flush(hdev);
    // The controller's LE white list went with its reset.
    hci_bdaddr_list_clear(&hdev->le_white_list);
    mutex_unlock(&hdev->lock);
    hci_sock_dev_event(hdev, HCI_DEV_DOWN);
    if (hdev->flush) hdev->flush(hdev);
    // Leftover commands are dropped and the credit restored, so that the reset below is neither
    // queued behind old commands nor stuck without a credit.
    skb_queue_purge(&hdev->cmd_q);
    atomic_set(&hdev->cmd_cnt, 1);
    if (!test_bit(HCI_AUTO_OFF, &hdev->dev_flags) && !test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) &&
        test_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks)) {
        // HCI_UP is already clear, so HCI_INIT is what lets the reply to the reset through
        // hci_recv_frame.
        set_bit(HCI_INIT, &hdev->flags);
        __hci_req_sync(hdev, hci_reset_req, 0, HCI_CMD_TIMEOUT_MS);
        clear_bit(HCI_INIT, &hdev->flags);
    }
    flush_work(&hdev->cmd_work);
    skb_queue_purge(&hdev->rx_q);
    skb_queue_purge(&hdev->cmd_q);
    skb_queue_purge(&hdev->raw_q);
    if (hdev->sent_cmd) {
        cancel_delayed_work_sync(&hdev->cmd_timer);
        kfree_skb(hdev->sent_cmd);
        hdev->sent_cmd = nullptr;
    }
    kfree_skb(hdev->recv_evt);
    hdev->recv_evt = nullptr;
    hdev->close(hdev);
    hdev->flags &= 1ul << HCI_RAW;
    clear_bit(HCI_LE_ADV, &hdev->dev_flags);
    clear_bit(HCI_LE_SCAN, &hdev->dev_flags);
    clear_bit(HCI_PERIODIC_INQ, &hdev->dev_flags);
    clear_bit(HCI_FAST_CONNECTABLE, &hdev->dev_flags);
    hdev->amp_status = 0;  // powered down
    memset(hdev->eir, 0, sizeof hdev->eir);
    hdev->adv_data_len = hdev->scan_rsp_data_len = 0;
    memset(hdev->dev_class, 0, sizeof hdev->dev_class);
    memset(&hdev->random_addr, 0, sizeof hdev->random_addr);
    mutex_unlock(&hdev->req_lock);
    hci_dev_put(hdev);
    return 0;
}

namespace {

void hci_power_on(work_item* w) {
    hci_dev* hdev = container_of(w, hci_dev, power_on);
    if (int err = hci_dev_do_open(hdev); err < 0) {
        mutex_lock(&hdev->lock);
        mgmt_set_powered_failed(hdev, err);
        mutex_unlock(&hdev->lock);
        return;
    }
    // Setup and configuration skip the rfkill and address checks in hci_dev_do_open, so those
    // conditions are tested here once the controller has been opened. Clearing HCI_AUTO_OFF first
    // makes the close report the power-down for a BR/EDR controller.
    if (test_bit(HCI_RFKILLED, &hdev->dev_flags) || test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) ||
        (hdev->dev_type == HCI_BREDR && no_address(hdev))) {
        clear_bit(HCI_AUTO_OFF, &hdev->dev_flags);
        hci_dev_do_close(hdev);
    } else if (test_bit(HCI_AUTO_OFF, &hdev->dev_flags)) {
        queue_delayed_work(hdev->req_wq, &hdev->power_off, msecs_to_jiffies(HCI_POWER_OFF_TIMEOUT_MS));
    }
    const bool announce = !test_bit(HCI_QUIRK_RAW_DEVICE, &hdev->quirks) && hdev->dev_type == HCI_BREDR;
    // Testing and clearing in one step announces the index once per setup or configuration. An
    // unconfigured controller is marked HCI_RAW here, and a later successful configuration removes
    // the mark.
    if (test_and_clear_bit(HCI_SETUP, &hdev->dev_flags)) {
        if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags)) set_bit(HCI_RAW, &hdev->flags);
        if (announce) mgmt_index_added(hdev);
    } else if (test_and_clear_bit(HCI_CONFIG, &hdev->dev_flags)) {
        if (!test_bit(HCI_UNCONFIGURED, &hdev->dev_flags)) clear_bit(HCI_RAW, &hdev->flags);
        if (announce) mgmt_index_added(hdev);
    }
}

void hci_power_off(work_item* w) {
    hci_dev* hdev = container_of(to_delayed_work(w), hci_dev, power_off);
    hci_dev_do_close(hdev);
}

// Recovers by a full power cycle. The driver's hw_error hook, if present, runs first, while the
// controller is still open.
void hci_error_reset(work_item* w) {
    hci_dev* hdev = container_of(w, hci_dev, error_reset);
    if (hdev->hw_error)
        hdev->hw_error(hdev, hdev->hw_error_code);
    else
        bt_err("%s hardware error 0x%2.2x\n", hdev->name, hdev->hw_error_code);
    if (hci_dev_do_close(hdev)) return;
    hci_dev_do_open(hdev);
}

}  // namespace

int hci_suspend_dev(hci_dev* hdev) {
    hci_sock_dev_event(hdev, HCI_DEV_SUSPEND);
    return 0;
}

int hci_resume_dev(hci_dev* hdev) {
    hci_sock_dev_event(hdev, HCI_DEV_RESUME);
    return 0;
}

// Feeds a made-up three-byte hardware error event (code, parameter length 1, error code 0) into
// the normal receive path, as if the controller had sent it. GFP_ATOMIC allows calls from contexts
// that cannot sleep. hci_recv_frame takes over the buffer and returns -ENXIO if the controller is
// neither up nor initialising.
int hci_reset_dev(hci_dev* hdev) {
    static constexpr u8 hw_err[] = {HCI_EV_HARDWARE_ERROR, 0x01, 0x00};
    skbuff* skb = bt_skb_alloc(sizeof hw_err, GFP_ATOMIC);
    if (!skb) return -ENOMEM;
    bt_cb(skb)->pkt_type = HCI_EVENT_PKT;
    memcpy(skb_put(skb, sizeof hw_err), hw_err, sizeof hw_err);
    return hci_recv_frame(hdev, skb);
}

// Gives other code access to the reset stage, which is local to the unnamed namespace above.
void hci_req_reset(hci_request* req, unsigned long opt) { hci_reset_req(req, opt); }
