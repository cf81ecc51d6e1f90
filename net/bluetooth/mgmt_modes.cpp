// The management commands for the remaining controller modes (fast
// connectable, link security, high speed, BR/EDR, debug keys), the LE
// identity and scan settings, and the configuration of controllers that
// need it before use.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>

#include "hci_internal.h"
#include "mgmt_internal.h"

namespace mgmt_core {

namespace {

// The status that refuses a BR/EDR mode, or 0.
u8 bredr_support(hci_dev* hdev) {
    if (!lmp_bredr_capable(hdev)) return MGMT_STATUS_NOT_SUPPORTED;
    if (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) return MGMT_STATUS_REJECTED;
    return 0;
}

// Sets or clears `bit`; whether it changed.
bool assign_flag(hci_dev* hdev, int bit, bool on) {
    return on ? !test_and_set_bit(bit, &hdev->dev_flags) : test_and_clear_bit(bit, &hdev->dev_flags);
}

// The settings reply, and the new settings to the others when they changed.
int settings_changed_rsp(struct sock* sk, hci_dev* hdev, u16 op, bool changed) {
    const int err = send_settings_rsp(sk, op, hdev);
    if (err < 0) return err;
    if (changed) new_settings(hdev, sk);
    return 0;
}

void fast_connectable_complete(hci_dev* hdev, u8 status, u16) {
    mutex_lock(&hdev->lock);
    if (pending_cmd* c = pending_find(MGMT_OP_SET_FAST_CONNECTABLE, hdev)) {
        if (status) {
            cmd_status(c->sk, hdev->id, c->opcode, mgmt_status(status));
        } else {
            assign_flag(hdev, HCI_FAST_CONNECTABLE, static_cast<u8*>(c->param)[0]);
            send_settings_rsp(c->sk, c->opcode, hdev);
            new_settings(hdev, c->sk);
        }
        pending_remove(c);
    }
    mutex_unlock(&hdev->lock);
}

void set_bredr_complete(hci_dev* hdev, u8 status, u16) {
    mutex_lock(&hdev->lock);
    if (pending_cmd* c = pending_find(MGMT_OP_SET_BREDR, hdev)) {
        if (status) {
            clear_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
            cmd_status(c->sk, hdev->id, c->opcode, mgmt_status(status));
        } else {
            send_settings_rsp(c->sk, c->opcode, hdev);
            new_settings(hdev, c->sk);
        }
        pending_remove(c);
    }
    mutex_unlock(&hdev->lock);
}

void adv_enable_complete(hci_dev*, u8, u16) {}

int options_rsp(struct sock* sk, hci_dev* hdev, u16 op) {
    u8 rp[4];
    put_le32(get_missing_options(hdev), rp);
    return cmd_complete(sk, hdev->id, op, 0, rp, sizeof rp);
}

void new_options(hci_dev* hdev, struct sock* skip) {
    u8 ev[4];
    put_le32(get_missing_options(hdev), ev);
    mgmt_event(MGMT_EV_NEW_CONFIG_OPTIONS, hdev, ev, sizeof ev, skip);
}

bool is_configured(hci_dev* hdev) { return !get_missing_options(hdev); }

// A controller that became configured is brought up as a configured one;
// the power-on path announces it.
void configured_now(hci_dev* hdev) {
    mgmt_index_removed(hdev);
    clear_bit(HCI_UNCONFIGURED, &hdev->dev_flags);
    set_bit(HCI_CONFIG, &hdev->dev_flags);
    set_bit(HCI_AUTO_OFF, &hdev->dev_flags);
    queue_work(hdev->req_wq, &hdev->power_on);
}

}  // namespace

// Page scanning at the short interlaced timing lets a remote device page
// us faster; the standard timing saves power.
void add_fast_connectable(hci_request* req, bool enable) {
    hci_dev* hdev = req->hdev;
    if (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags) || hdev->hci_ver < 2) return;
    const u8 type = enable ? 0x01 : 0x00;
    const u16 interval = enable ? 0x0100 : 0x0800, window = 0x0012;
    if (interval != hdev->page_scan_interval || window != hdev->page_scan_window) {
        u8 cp[4];
        put_le16(interval, cp);
        put_le16(window, cp + 2);
        hci_req_add(req, HCI_OP_WRITE_PAGE_SCAN_ACTIVITY, sizeof cp, cp);
    }
    if (type != hdev->page_scan_type) hci_req_add(req, HCI_OP_WRITE_PAGE_SCAN_TYPE, 1, &type);
}

void reenable_advertising(hci_dev* hdev) {
    if (!test_bit(HCI_ADVERTISING, &hdev->dev_flags)) return;
    hci_request req;
    hci_req_init(&req, hdev);
    add_enable_advertising(&req);
    hci_req_run(&req, adv_enable_complete);
}

int set_fast_connectable(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_SET_FAST_CONNECTABLE;
    const u8 val = data[0];
    if (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags) || hdev->hci_ver < 2)
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    if (!hdev_is_powered(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_POWERED);
    if (!test_bit(HCI_CONNECTABLE, &hdev->dev_flags)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    mutex_lock(&hdev->lock);
    int err;
    if (pending_find(op, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!!val == test_bit(HCI_FAST_CONNECTABLE, &hdev->dev_flags)) {
        err = send_settings_rsp(sk, op, hdev);
    } else if (pending_cmd* c = pending_add(sk, op, hdev, data, len); !c) {
        err = -ENOMEM;
    } else {
        hci_request req;
        hci_req_init(&req, hdev);
        add_fast_connectable(&req, val);
        err = hci_req_run(&req, fast_connectable_complete);
        if (err) {
            err = cmd_status(sk, hdev->id, op, MGMT_STATUS_FAILED);
            pending_remove(c);
        }
    }
    mutex_unlock(&hdev->lock);
    return err;
}

int set_link_security(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_SET_LINK_SECURITY;
    const u8 val = data[0];
    if (u8 st = bredr_support(hdev)) return cmd_status(sk, hdev->id, op, st);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    if (!hdev_is_powered(hdev)) {
        err = settings_changed_rsp(sk, hdev, op, assign_flag(hdev, HCI_LINK_SECURITY, val));
    } else if (pending_find(op, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!!val == test_bit(HCI_AUTH, &hdev->flags)) {
        err = send_settings_rsp(sk, op, hdev);
    } else if (pending_cmd* c = pending_add(sk, op, hdev, data, len); !c) {
        err = -ENOMEM;
    } else {
        // The command's completion answers (mgmt_auth_enable_complete).
        err = hci_send_cmd(hdev, HCI_OP_WRITE_AUTH_ENABLE, 1, &val);
        if (err) pending_remove(c);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

int set_hs(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_SET_HS;
    const u8 val = data[0];
    if (u8 st = bredr_support(hdev)) return cmd_status(sk, hdev->id, op, st);
    if (!lmp_ssp_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    if (!test_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    if (!val && hdev_is_powered(hdev))
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    else
        err = settings_changed_rsp(sk, hdev, op, assign_flag(hdev, HCI_HS_ENABLED, val));
    mutex_unlock(&hdev->lock);
    return err;
}

int set_bredr(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_SET_BREDR;
    const u8 val = data[0];
    if (!lmp_bredr_capable(hdev) || !lmp_le_capable(hdev))
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    if (!!val == test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) {
        err = send_settings_rsp(sk, op, hdev);
    } else if (!hdev_is_powered(hdev)) {
        if (!val) {
            static constexpr int bredr_only[] = {HCI_DISCOVERABLE, HCI_SSP_ENABLED, HCI_LINK_SECURITY,
                                                 HCI_FAST_CONNECTABLE, HCI_HS_ENABLED};
            for (int bit : bredr_only) clear_bit(bit, &hdev->dev_flags);
        }
        change_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
        err = settings_changed_rsp(sk, hdev, op, true);
    } else if (!val) {
        // A running controller cannot drop BR/EDR under its links.
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    } else if (!bdaddr_is_any(&hdev->static_addr) || test_bit(HCI_SC_ENABLED, &hdev->dev_flags)) {
        // Its LE identity is the static address, which BR/EDR would change.
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    } else if (pending_find(op, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (pending_cmd* c = pending_add(sk, op, hdev, data, len); !c) {
        err = -ENOMEM;
    } else {
        // Set now, so that the advertising data drops "BR/EDR not supported".
        set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
        hci_request req;
        hci_req_init(&req, hdev);
        add_fast_connectable(&req, false);
        add_scan(&req);
        add_adv_data(&req);
        err = hci_req_run(&req, set_bredr_complete);
        if (err) pending_remove(c);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

int set_debug_keys(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_SET_DEBUG_KEYS;
    const u8 val = data[0];
    if (val > 2) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    const bool changed = assign_flag(hdev, HCI_KEEP_DEBUG_KEYS, val);
    const bool use_changed = assign_flag(hdev, HCI_USE_DEBUG_KEYS, val == 2);
    if (hdev_is_powered(hdev) && use_changed && test_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) {
        const u8 mode = val == 2 ? 0x01 : 0x00;
        hci_send_cmd(hdev, HCI_OP_WRITE_SSP_DEBUG_MODE, 1, &mode);
    }
    const int err = settings_changed_rsp(sk, hdev, op, changed);
    mutex_unlock(&hdev->lock);
    return err;
}

int set_static_address(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_SET_STATIC_ADDRESS;
    if (!lmp_le_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    if (hdev_is_powered(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    if (!bdaddr_is_any(&ba)) {
        // A static random address has both top bits set, and is not all ones.
        static constexpr bdaddr_t none = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
        if (bacmp_eq(&ba, &none) || (ba.b[5] & 0xc0) != 0xc0)
            return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    mutex_lock(&hdev->lock);
    bacpy(&hdev->static_addr, &ba);
    const int err = cmd_complete(sk, hdev->id, op, 0, nullptr, 0);
    mutex_unlock(&hdev->lock);
    return err;
}

int set_scan_params(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_SET_SCAN_PARAMS;
    if (!lmp_le_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    const u16 interval = get_le16(data), window = get_le16(data + 2);
    if (interval < 0x0004 || interval > 0x4000 || window < 0x0004 || window > 0x4000 || window > interval)
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    hdev->le_scan_interval = interval;
    hdev->le_scan_window = window;
    const int err = cmd_complete(sk, hdev->id, op, 0, nullptr, 0);
    // A background scan running takes the new timing at once.
    if (test_bit(HCI_LE_SCAN, &hdev->dev_flags) && hdev->discovery.state == DISCOVERY_STOPPED) {
        hci_request req;
        hci_req_init(&req, hdev);
        hci_req_add_le_scan_disable(&req);
        hci_req_add_le_passive_scan(&req);
        hci_req_run(&req, nullptr);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

int set_external_config(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_SET_EXTERNAL_CONFIG;
    const u8 val = data[0];
    if (hdev_is_powered(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    if (!test_bit(HCI_QUIRK_EXTERNAL_CONFIG, &hdev->quirks))
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    mutex_lock(&hdev->lock);
    const bool changed = assign_flag(hdev, HCI_EXT_CONFIGURED, val);
    int err = options_rsp(sk, hdev, op);
    if (err >= 0 && changed) {
        new_options(hdev, sk);
        if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) == is_configured(hdev)) {
            if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags)) {
                configured_now(hdev);
            } else {
                mgmt_index_removed(hdev);
                set_bit(HCI_UNCONFIGURED, &hdev->dev_flags);
                set_bit(HCI_RAW, &hdev->flags);
                mgmt_index_added(hdev);
            }
        }
    }
    mutex_unlock(&hdev->lock);
    return err < 0 ? err : 0;
}

int set_public_address(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_SET_PUBLIC_ADDRESS;
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    if (hdev_is_powered(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    if (bdaddr_is_any(&ba)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    if (!hdev->set_bdaddr) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    mutex_lock(&hdev->lock);
    const bool changed = !bacmp_eq(&hdev->public_addr, &ba);
    bacpy(&hdev->public_addr, &ba);
    int err = options_rsp(sk, hdev, op);
    if (err >= 0 && changed) {
        if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags)) new_options(hdev, sk);
        if (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) && is_configured(hdev)) configured_now(hdev);
    }
    mutex_unlock(&hdev->lock);
    return err < 0 ? err : 0;
}

}  // namespace mgmt_core

using namespace mgmt_core;

// Write Authentication Enable ended: the setting follows the controller.
void mgmt_auth_enable_complete(hci_dev* hdev, u8 status) {
    if (status) {
        settings_done(hdev, MGMT_OP_SET_LINK_SECURITY, mgmt_status(status));
        return;
    }
    const bool changed = assign_flag(hdev, HCI_LINK_SECURITY, test_bit(HCI_AUTH, &hdev->flags));
    settings_done(hdev, MGMT_OP_SET_LINK_SECURITY, 0, changed);
}

void mgmt_reenable_advertising(hci_dev* hdev) { reenable_advertising(hdev); }
