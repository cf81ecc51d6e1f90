// The device lists of the management interface: BR/EDR devices let in
// while the controller is not otherwise connectable (the white list), LE
// devices with what to do when they are seen, and the LE connection
// parameters user space stored.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>

#include "hci_internal.h"
#include "mgmt_internal.h"

namespace mgmt_core {

namespace {

// Edits the adapter's device lists, stored LE parameters and remote pairing data for management
// commands, under hdev->lock. Adding or removing a device changes the host's lists first, then
// runs a request that brings page scan or background scan into line; a pending record waits for
// that request, and its completion answers the socket. Blocking, parameter loading and pairing
// data involve no request here, so they are answered before the command returns. Other sockets
// learn of device and blocking changes through events. Device commands start with seven bytes, the
// address and its type, which their answers echo.
constexpr unsigned ADDR_INFO = 7;

// Works for both device commands because their stored parameters begin with the address and type;
// the action byte of an add is left out of the answer.
int addr_complete(pending_cmd* cmd, u8 status) {
    return cmd_complete(cmd->sk, static_cast<u16>(cmd->index), cmd->opcode, status, cmd->param, ADDR_INFO);
}

// Any type but LE public becomes 1, so BR/EDR must be ruled out before the call.
u8 le_type(u8 mgmt_type) { return mgmt_type == BDADDR_LE_PUBLIC ? 0 : 1; }

// Blocks on hdev->lock until the command that started the request has let go of it. Finding no
// record is fine: it may have been answered already.
void device_list_complete(hci_dev* hdev, u16 op, u8 status) {
    mutex_lock(&hdev->lock);
    if (pending_cmd* c = pending_find(op, hdev)) {
        c->cmd_complete(c, mgmt_status(status));
        pending_remove(c);
    }
    mutex_unlock(&hdev->lock);
}
void add_device_complete(hci_dev* hdev, u8 status, u16) { device_list_complete(hdev, MGMT_OP_ADD_DEVICE, status); }
void remove_device_complete(hci_dev* hdev, u8 status, u16) {
    device_list_complete(hdev, MGMT_OP_REMOVE_DEVICE, status);
}

// Runs the request of a device-list command; with nothing for the
// controller to do the command is answered at once.
int run_list_request(hci_request* req, pending_cmd* cmd, hci_req_complete_t complete) {
    // On success the record must stay, since the completion answers and removes it.
    const int err = hci_req_run(req, complete);
    if (!err) return 0;
    // -ENODATA means that the request held no commands, which counts as success. Other errors go
    // back to the caller, and in both cases the record goes, as no completion will follow.
    const int r = err == -ENODATA ? cmd->cmd_complete(cmd, 0) : err;
    pending_remove(cmd);
    return r;
}

// The record is gone afterwards, so a caller must not touch cmd again; add_device sets its pointer
// to null for that reason.
void fail(pending_cmd* cmd, u8 status) {
    cmd->cmd_complete(cmd, status);
    pending_remove(cmd);
}

// The type is in the management numbering, so LE entries have to be converted from their stored 0
// or 1 first.
void send_removed(hci_dev* hdev, const bdaddr_t* ba, u8 type, struct sock* skip) {
    u8 ev[ADDR_INFO];
    memcpy(ev, ba, 6);
    ev[6] = type;
    mgmt_event(MGMT_EV_DEVICE_REMOVED, hdev, ev, sizeof ev, skip);
}

}  // namespace

int add_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_ADD_DEVICE;
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    const u8 type = data[6], action = data[7];
    if (type > BDADDR_LE_RANDOM || bdaddr_is_any(&ba) || action > 2)
        return cmd_complete(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS, data, ADDR_INFO);
    hci_request req;
    hci_req_init(&req, hdev);
    mutex_lock(&hdev->lock);
    int err = 0;
    pending_cmd* cmd = pending_add(sk, op, hdev, data, len);
    if (!cmd) {
        err = -ENOMEM;
    } else if (type == BDADDR_BREDR) {
        cmd->cmd_complete = addr_complete;
        // BR/EDR devices have a single action, 1, for letting them connect; 0 and 2 make sense for
        // LE alone.
        if (action != 0x01) {
            fail(cmd, MGMT_STATUS_INVALID_PARAMS);
            cmd = nullptr;
        } else if (int e = hci_bdaddr_list_add(&hdev->whitelist, &ba, type); e && e != -EEXIST) {
            fail(cmd, MGMT_STATUS_FAILED);
            cmd = nullptr;
        } else {
            __hci_update_page_scan(&req);
        }
    } else {
        cmd->cmd_complete = addr_complete;
        // The entry may have existed with another policy, for example one made by load_conn_param,
        // hence the comparison with its current policy below.
        hci_conn_params* p = hci_conn_params_add(hdev, &ba, le_type(type));
        if (!p) {
            fail(cmd, MGMT_STATUS_FAILED);
            cmd = nullptr;
        } else {
            // 0 report, 1 connect directly, 2 always connect.
            const u8 policy = action == 2 ? HCI_AUTO_CONN_ALWAYS
                              : action == 1 ? HCI_AUTO_CONN_DIRECT
                                            : HCI_AUTO_CONN_REPORT;
            // With the policy unchanged the request stays empty, and run_list_request answers at
            // once with success.
            if (p->auto_connect != policy) {
                // The entry leaves its old action list first, so that it is on one list at most.
                // It must also end up self-linked, because a connected device is put on neither
                // list.
                list_del_init(&p->action);
                if (policy == HCI_AUTO_CONN_REPORT) {
                    list_add(&p->action, &hdev->pend_le_reports);
                } else {
                    hci_conn* c = hci_conn_hash_lookup_ba(hdev, LE_LINK, &ba);
                    // A device that is connected now needs no pending connection; its new policy
                    // is still recorded.
                    if (!c || c->state != BT_CONN_CONNECTED) list_add(&p->action, &hdev->pend_le_conns);
                }
                p->auto_connect = policy;
                __hci_update_background_scan(&req);
            }
        }
    }
    // cmd is null after any failure, which skips both the event and the request. The event carries
    // eight bytes: address, type and action.
    if (cmd) {
        mgmt_event(MGMT_EV_DEVICE_ADDED, hdev, data, 8, sk);
        err = run_list_request(&req, cmd, add_device_complete);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

int remove_device(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_REMOVE_DEVICE;
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    const u8 type = data[6];
    hci_request req;
    hci_req_init(&req, hdev);
    mutex_lock(&hdev->lock);
    int err = 0;
    pending_cmd* cmd = pending_add(sk, op, hdev, data, len);
    if (!cmd) {
        mutex_unlock(&hdev->lock);
        return -ENOMEM;
    }
    cmd->cmd_complete = addr_complete;
    bool ok = true;
    // A zero address is the wildcard for removing everything, and is accepted just with type 0.
    if (!bdaddr_is_any(&ba)) {
        if (type > BDADDR_LE_RANDOM) {
            ok = false;
        } else if (type == BDADDR_BREDR) {
            ok = !hci_bdaddr_list_del(&hdev->whitelist, &ba, type);
            if (ok) __hci_update_page_scan(&req);
        } else {
            hci_conn_params* p = hci_conn_params_lookup(hdev, &ba, le_type(type));
            // A disabled entry holds connection parameters but was not added as a device, so
            // removing it is refused like an unknown address.
            ok = p && p->auto_connect != HCI_AUTO_CONN_DISABLED;
            if (ok) {
                hci_conn_params_free(p);
                __hci_update_background_scan(&req);
            }
        }
        // The entry has been freed by now, which is why the event is built from the local copy of
        // the address.
        if (ok) send_removed(hdev, &ba, type, sk);
    } else if (type) {
        ok = false;
    } else {
        // Everything goes; LE devices only known for their parameters stay.
        for (bdaddr_list_entry* e : list_entries_safe<&bdaddr_list_entry::list>(&hdev->whitelist)) {
            // The event reads the entry, so it has to come before the free.
            send_removed(hdev, &e->bdaddr, e->bdaddr_type, sk);
            list_del(&e->list);
            kfree(e);
        }
        __hci_update_page_scan(&req);
        for (hci_conn_params* p : list_entries_safe<&hci_conn_params::list>(&hdev->le_conn_params)) {
            if (p->auto_connect == HCI_AUTO_CONN_DISABLED) continue;
            // Reverses le_type: a stored 0 is announced as LE public, anything else as LE random.
            send_removed(hdev, &p->addr, p->addr_type ? BDADDR_LE_RANDOM : BDADDR_LE_PUBLIC, sk);
            hci_conn_params_free(p);
        }
        __hci_update_background_scan(&req);
    }
    if (!ok) {
        // This request will not be run, so whatever it had queued is released by hand.
        skb_queue_purge(&req.cmd_q);
        fail(cmd, MGMT_STATUS_INVALID_PARAMS);
    } else
        err = run_list_request(&req, cmd, remove_device_complete);
    mutex_unlock(&hdev->lock);
    return err;
}

// Entries are 15 bytes: address, type, then minimum interval, maximum interval, latency and
// timeout as 16-bit little-endian values. A bad entry is logged and skipped while the others still
// load, and the command reports success.
int load_conn_param(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_LOAD_CONN_PARAM;
    if (!lmp_le_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    const u16 count = get_le16(data);
    // Comes to 4368 entries, or 65522 bytes with the count, so that a valid message length still
    // fits the 16-bit len.
    constexpr u16 max_count = (0xffff - 2) / 15;
    if (count > max_count) {
        bt_err("load_conn_param: too big param_count value %u\n", count);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    const unsigned expected = 2u + 15u * count;
    if (len != expected) {
        bt_err("load_conn_param: expected %u bytes, got %u bytes\n", expected, len);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    mutex_lock(&hdev->lock);
    // Drops parameter-only entries from an earlier load; devices with a connection policy are not
    // the target.
    hci_conn_params_clear_disabled(hdev);
    for (unsigned i = 0; i < count; ++i) {
        const u8* e = data + 2 + 15 * i;
        const u16 min = get_le16(e + 7), max = get_le16(e + 9), latency = get_le16(e + 11),
                  timeout = get_le16(e + 13);
        // Units: intervals 1.25 ms, the timeout 10 ms; the link must
        // outlive the longest wait the latency allows.
        const bool valid = (e[6] == BDADDR_LE_PUBLIC || e[6] == BDADDR_LE_RANDOM) && min <= max && min >= 6 &&
                           max <= 3200 && timeout >= 10 && timeout <= 3200 && max < timeout * 8u &&
                           latency <= 499 && latency <= timeout * 8u / max - 1;
        // Worked example: a maximum of 40 (50 ms) and a timeout of 42 (420 ms) give 42 * 8 = 336
        // interval units, and 336 / 40 - 1 allows a latency up to 7. The earlier tests protect
        // that division: max is at least 6, and being below timeout * 8 makes the quotient at
        // least 1, so the subtraction cannot wrap.
        if (!valid) {
            bt_err("Ignoring invalid connection parameters\n");
            continue;
        }
        bdaddr_t ba;
        memcpy(&ba, e, 6);
        hci_conn_params* p = hci_conn_params_add(hdev, &ba, le_type(e[6]));
        if (!p) {
            bt_err("Failed to add connection parameters\n");
            continue;
        }
        p->conn_min_interval = min;
        p->conn_max_interval = max;
        p->conn_latency = latency;
        p->supervision_timeout = timeout;
    }
    mutex_unlock(&hdev->lock);
    return cmd_complete(sk, hdev->id, op, 0, nullptr, 0);
}

// Blocked devices: refused when they page us, never connected to
// automatically, and their LE data dropped.
namespace {
// Blocking and unblocking differ in opcode, list call, event and error status, all picked by
// `block`. No pending record is needed because the change is confined to the host's list.
int block_op(struct sock* sk, hci_dev* hdev, const u8* data, bool block) {
    const u16 op = block ? MGMT_OP_BLOCK_DEVICE : MGMT_OP_UNBLOCK_DEVICE;
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    if (data[6] > BDADDR_LE_RANDOM) return cmd_complete(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS, data, ADDR_INFO);
    mutex_lock(&hdev->lock);
    int err;
    // A nonzero result means that the list did not change, so no event goes out.
    if (block ? hci_bdaddr_list_add(&hdev->blacklist, &ba, data[6]) : hci_bdaddr_list_del(&hdev->blacklist, &ba, data[6])) {
        // Listed already, or not listed.
        err = cmd_complete(sk, hdev->id, op, block ? MGMT_STATUS_FAILED : MGMT_STATUS_INVALID_PARAMS, data, ADDR_INFO);
    } else {
        mgmt_event(block ? MGMT_EV_DEVICE_BLOCKED : MGMT_EV_DEVICE_UNBLOCKED, hdev, data, ADDR_INFO, sk);
        err = cmd_complete(sk, hdev->id, op, 0, data, ADDR_INFO);
    }
    mutex_unlock(&hdev->lock);
    return err;
}
}  // namespace

int block_device(struct sock* sk, hci_dev* hdev, const u8* data, u16) { return block_op(sk, hdev, data, true); }
int unblock_device(struct sock* sk, hci_dev* hdev, const u8* data, u16) { return block_op(sk, hdev, data, false); }

// Pairing data a remote device gave out of band: the P-192 hash and
// randomizer (39 bytes), or those and the P-256 ones (71 bytes); values
// of all zeros mean none.
int add_remote_oob_data(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_ADD_REMOTE_OOB_DATA;
    const u8 type = data[6];
    if (type > BDADDR_LE_RANDOM) return cmd_complete(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS, data, ADDR_INFO);
    if (len != 39 && len != 71) {
        bt_err("add_remote_oob_data: invalid length of %u bytes\n", len);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    static constexpr u8 zero[16] = {};
    auto given = [](const u8* v) { return memcmp(v, zero, 16) != 0; };
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    // The values lie back to back, 16 bytes each, at offsets 7, 23, 39 and 55. The last two exist
    // just in the 71-byte form, so their pointers start as null.
    const u8 *h192 = data + 7, *r192 = data + 23, *h256 = nullptr, *r256 = nullptr;
    u8 st;
    mutex_lock(&hdev->lock);
    // The short form carries P-192 values alone, so it is valid for BR/EDR and refused for LE.
    if (len == 39) {
        st = type != BDADDR_BREDR ? MGMT_STATUS_INVALID_PARAMS : 0;
    } else {
        st = 0;
        if (type != BDADDR_BREDR) {
            // LE pairing knows no P-192 values.
            if (given(h192) || given(r192)) st = MGMT_STATUS_INVALID_PARAMS;
            h192 = r192 = nullptr;
        } else if (!given(h192) || !given(r192)) {
            // A hash without its randomizer, or the reverse, is treated as no pair at all.
            h192 = r192 = nullptr;
        }
        h256 = data + 39;
        r256 = data + 55;
        // The same rule for P-256: both values or neither.
        if (!given(h256) || !given(r256)) h256 = r256 = nullptr;
    }
    // Nothing is stored once a check has failed; the answer below then carries that status.
    if (!st && hci_add_remote_oob_data(hdev, &ba, type, h192, r192, h256, r256)) st = MGMT_STATUS_FAILED;
    const int err = cmd_complete(sk, hdev->id, op, st, data, ADDR_INFO);
    mutex_unlock(&hdev->lock);
    return err;
}

int remove_remote_oob_data(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_REMOVE_REMOTE_OOB_DATA;
    if (data[6] != BDADDR_BREDR) return cmd_complete(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS, data, ADDR_INFO);
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    mutex_lock(&hdev->lock);
    u8 st = 0;
    // A zero address clears the data of every device and succeeds even with none stored, while
    // naming a device without data is an error.
    if (bdaddr_is_any(&ba))
        hci_remote_oob_data_clear(hdev);
    else if (hci_remove_remote_oob_data(hdev, &ba, BDADDR_BREDR))
        st = MGMT_STATUS_INVALID_PARAMS;
    const int err = cmd_complete(sk, hdev->id, op, st, data, ADDR_INFO);
    mutex_unlock(&hdev->lock);
    return err;
}

}  // namespace mgmt_core
