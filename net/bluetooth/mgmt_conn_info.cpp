// What a link's radio says (signal strength, transmit power, clocks) and
// the local out-of-band pairing data, each read from the controller on
// behalf of a management command that waits for the answer.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/random.h>

#include "hci_internal.h"
#include "mgmt_internal.h"

namespace mgmt_core {

namespace {

// Answers management queries about a live link or the local adapter by queueing controller reads
// and keeping a pending record until the result arrives. For link queries the record's user_data
// names the link, and that pointer plus the opcode is how a completion finds its record. Commands
// hold hdev->lock while they start the request and fill the record; the request completions take
// the same lock, so they see finished records. The link stays held until its record is answered.
// Link queries and their answers open with seven bytes: six of address, then the address type.
constexpr unsigned ADDR_INFO = 7;

// Unlocks on every way out of the scope, which the many early returns below rely on.
struct lock_guard {
    explicit lock_guard(hci_dev* h) : hdev(h) { mutex_lock(&hdev->lock); }
    ~lock_guard() { mutex_unlock(&hdev->lock); }
    hci_dev* hdev;
};

// The result is borrowed: a caller that keeps the link past hdev->lock must take its own hold. A
// type other than BR/EDR counts as LE, so callers check the type byte first.
hci_conn* connected_link(hci_dev* hdev, const u8* addr_info) {
    bdaddr_t ba;
    memcpy(&ba, addr_info, 6);
    hci_conn* c = hci_conn_hash_lookup_ba(hdev, addr_info[6] == BDADDR_BREDR ? ACL_LINK : LE_LINK, &ba);
    return c && c->state == BT_CONN_CONNECTED ? c : nullptr;
}

// Matching the link as well as the opcode lets the same query wait on several links at once. A
// null conn matches records that name no link.
pending_cmd* pending_for_link(hci_dev* hdev, u16 op, const hci_conn* conn) {
    for (pending_cmd* c : list_entries<&pending_cmd::list>(&hdev->mgmt_pending))
        if (c->opcode == op && c->user_data == conn) return c;
    return nullptr;
}

// The record's link was held for it; the hold goes with the answer.
void release_link(pending_cmd* cmd) {
    // Clearing user_data before the drop makes a second call on the same record harmless, and a
    // record without a link passes straight through.
    if (hci_conn* conn = static_cast<hci_conn*>(cmd->user_data)) {
        cmd->user_data = nullptr;
        hci_conn_drop(conn);
    }
}

// ---- Connection information ----

constexpr unsigned CONN_INFO_LEN = ADDR_INFO + 3;

// Needs no pending record, so refusals and cached answers use it too. The three readings go out as
// raw bytes: an rssi of -60 is sent as 196.
int conn_info_reply(struct sock* sk, u16 index, u8 status, const u8* addr_info, const hci_conn* conn) {
    u8 rp[CONN_INFO_LEN];
    memcpy(rp, addr_info, ADDR_INFO);
    if (conn && !status) {
        rp[7] = static_cast<u8>(conn->rssi);
        rp[8] = static_cast<u8>(conn->tx_power);
        rp[9] = static_cast<u8>(conn->max_tx_power);
    } else {
        // 127 stands for an unknown value, the same mark get_conn_info tests for in the link's
        // power fields.
        rp[7] = rp[8] = rp[9] = 127;
    }
    return cmd_complete(sk, index, MGMT_OP_GET_CONN_INFO, status, rp, sizeof rp);
}

// The reply reads the link, so the hold may go only after it.
int conn_info_cmd_complete(pending_cmd* cmd, u8 status) {
    const int err = conn_info_reply(cmd->sk, static_cast<u16>(cmd->index), status, static_cast<const u8*>(cmd->param),
                                    static_cast<hci_conn*>(cmd->user_data));
    release_link(cmd);
    return err;
}

void conn_info_refresh_complete(hci_dev* hdev, u8 hci_status, u16) {
    lock_guard g(hdev);
    // Only a failed signal reading fails the command; transmit powers the
    // controller would not give stay unknown.
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_READ_RSSI));
    u8 status = 0;
    // With the powers already known, the signal reading is the request's last command and
    // hci_status is its own result. If a power reading was sent last, the signal reading before it
    // had succeeded, and status stays 0.
    if (sent) {
        status = mgmt_status(hci_status);
    } else if (!(sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_READ_TX_POWER)))) {
        bt_err("invalid sent_cmd in conn_info response\n");
        return;
    }
    // Both commands begin with the two-byte handle, so one read serves either.
    const u16 handle = get_le16(sent);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, handle);
    if (!conn) {
        bt_err("unknown handle (%d) in conn_info response\n", handle);
        return;
    }
    if (pending_cmd* cmd = pending_for_link(hdev, MGMT_OP_GET_CONN_INFO, conn)) {
        cmd->cmd_complete(cmd, status);
        pending_remove(cmd);
    }
}

// ---- Clock information ----

constexpr unsigned CLOCK_INFO_LEN = ADDR_INFO + 10;

// Layout: address and type in bytes 0 to 6, local clock in 7 to 10, piconet clock in 11 to 14,
// accuracy in 15 and 16. Whatever is not filled in goes out as zero, including everything after
// the address on failure.
int clock_info_cmd_complete(pending_cmd* cmd, u8 status) {
    u8 rp[CLOCK_INFO_LEN] = {};
    memcpy(rp, cmd->param, ADDR_INFO);
    if (!status) {
        // The record stores just the adapter's index, so the device is looked up here and its
        // reference returned at once.
        if (hci_dev* hdev = hci_dev_get(cmd->index)) {
            put_le32(hdev->clock, rp + 7);
            hci_dev_put(hdev);
        }
        if (const hci_conn* conn = static_cast<hci_conn*>(cmd->user_data)) {
            put_le32(conn->piconet_clock, rp + 11);
            put_le16(conn->clock_accuracy, rp + 15);
        }
    }
    const int err = cmd_complete(cmd->sk, static_cast<u16>(cmd->index), MGMT_OP_GET_CLOCK_INFO, status, rp, sizeof rp);
    release_link(cmd);
    return err;
}

void get_clock_info_complete(hci_dev* hdev, u8 hci_status, u16) {
    lock_guard g(hdev);
    const u8* sent = static_cast<const u8*>(hci_sent_cmd_data(hdev, HCI_OP_READ_CLOCK));
    if (!sent) return;
    hci_conn* conn = sent[2] ? hci_conn_hash_lookup_handle(hdev, get_le16(sent)) : nullptr;
    // Without this return a null conn would go on to match a record that waits for the local clock
    // alone.
    if (sent[2] && !conn) return;
    if (pending_cmd* cmd = pending_for_link(hdev, MGMT_OP_GET_CLOCK_INFO, conn)) {
        cmd->cmd_complete(cmd, mgmt_status(hci_status));
        pending_remove(cmd);
    }
}

}  // namespace

int get_conn_info(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_GET_CONN_INFO;
    if (data[6] > BDADDR_LE_RANDOM) return conn_info_reply(sk, hdev->id, MGMT_STATUS_INVALID_PARAMS, data, nullptr);
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return conn_info_reply(sk, hdev->id, MGMT_STATUS_NOT_POWERED, data, nullptr);
    hci_conn* conn = connected_link(hdev, data);
    if (!conn) return conn_info_reply(sk, hdev->id, MGMT_STATUS_NOT_CONNECTED, data, nullptr);
    // One refresh per link at a time, since the completion answers a single record for the link it
    // finds.
    if (pending_for_link(hdev, op, conn)) return conn_info_reply(sk, hdev->id, MGMT_STATUS_BUSY, data, nullptr);
    // A random age within the bounds keeps callers from polling in step.
    const unsigned span = hdev->conn_info_max_age > hdev->conn_info_min_age
                              ? hdev->conn_info_max_age - hdev->conn_info_min_age
                              : 1;
    // With bounds of 1000 and 3000 the span is 2000 and the age falls between 1000 and 2999 ms. A
    // span of at least 1 keeps the modulo from dividing by zero.
    const unsigned age_ms = hdev->conn_info_min_age + prandom_u32() % span;
    // A zero timestamp means no refresh was started yet, so the cached values are not used.
    if (conn->info_timestamp && time_before(jiffies, conn->info_timestamp + msecs_to_jiffies(age_ms)))
        return conn_info_reply(sk, hdev->id, 0, data, conn);
    hci_request req;
    hci_req_init(&req, hdev);
    u8 cp[3];
    put_le16(conn->handle, cp);
    hci_req_add(&req, HCI_OP_READ_RSSI, 2, cp);
    // An LE link's power is asked for just while unknown; other links are asked at every refresh.
    if (conn->type != LE_LINK || conn->tx_power == 127) {
        cp[2] = 0x00;  // current
        hci_req_add(&req, HCI_OP_READ_TX_POWER, 3, cp);
    }
    if (conn->max_tx_power == 127) {
        cp[2] = 0x01;  // maximum
        hci_req_add(&req, HCI_OP_READ_TX_POWER, 3, cp);
    }
    if (int err = hci_req_run(&req, conn_info_refresh_complete)) return err;
    // The request is already running, but its completion waits for hdev->lock and so cannot look
    // for the record before it is filled.
    pending_cmd* cmd = pending_add(sk, op, hdev, data, len);
    if (!cmd) return -ENOMEM;
    hci_conn_hold(conn);
    cmd->user_data = conn;
    cmd->cmd_complete = conn_info_cmd_complete;
    // The age counts from the start of the refresh, not from the controller's answer.
    conn->info_timestamp = jiffies;
    return 0;
}

int get_clock_info(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_GET_CLOCK_INFO;
    auto refuse = [&](u8 status) {
        u8 rp[CLOCK_INFO_LEN] = {};
        memcpy(rp, data, ADDR_INFO);
        return cmd_complete(sk, hdev->id, op, status, rp, sizeof rp);
    };
    if (data[6] != BDADDR_BREDR) return refuse(MGMT_STATUS_INVALID_PARAMS);
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return refuse(MGMT_STATUS_NOT_POWERED);
    bdaddr_t ba;
    memcpy(&ba, data, 6);
    hci_conn* conn = nullptr;
    // An all-zero address asks for the local clock alone, and conn stays null.
    if (!bdaddr_is_any(&ba)) {
        conn = connected_link(hdev, data);
        if (!conn) return refuse(MGMT_STATUS_NOT_CONNECTED);
    }
    pending_cmd* cmd = pending_add(sk, op, hdev, data, len);
    if (!cmd) return -ENOMEM;
    cmd->cmd_complete = clock_info_cmd_complete;
    hci_request req;
    hci_req_init(&req, hdev);
    u8 cp[3] = {0, 0, 0x00};  // the local clock
    hci_req_add(&req, HCI_OP_READ_CLOCK, sizeof cp, cp);
    // The piconet read goes last, so that after a full run the completion finds a sent command
    // carrying the link's handle.
    if (conn) {
        hci_conn_hold(conn);
        cmd->user_data = conn;
        put_le16(conn->handle, cp);
        cp[2] = 0x01;  // the piconet clock
        hci_req_add(&req, HCI_OP_READ_CLOCK, sizeof cp, cp);
    }
    const int err = hci_req_run(&req, get_clock_info_complete);
    // No completion will come for a request that did not start, so the hold and the record are
    // undone here.
    if (err) {
        release_link(cmd);
        pending_remove(cmd);
    }
    return err;
}

int read_local_oob_data(struct sock* sk, hci_dev* hdev, const u8*, u16) {
    const u16 op = MGMT_OP_READ_LOCAL_OOB_DATA;
    lock_guard g(hdev);
    if (!hdev_is_powered(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_POWERED);
    if (!lmp_ssp_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    // The result handler finds its record by opcode alone, so a second reader is turned away while
    // one waits.
    if (pending_find(op, hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    pending_cmd* cmd = pending_add(sk, op, hdev, nullptr, 0);
    if (!cmd) return -ENOMEM;
    // The extended read also yields the P-256 values, and is used just when secure connections are
    // both supported and switched on.
    const bool ext = lmp_sc_capable(hdev) && test_bit(HCI_SC_ENABLED, &hdev->dev_flags);
    const int err = hci_send_cmd(hdev, ext ? HCI_OP_READ_LOCAL_OOB_EXT_DATA : HCI_OP_READ_LOCAL_OOB_DATA, 0, nullptr);
    if (err) pending_remove(cmd);
    return err;
}

}  // namespace mgmt_core

using namespace mgmt_core;

// Second half of read_local_oob_data. The P-256 pointers may be null, and then the short answer is
// sent.
void mgmt_read_local_oob_data_complete(hci_dev* hdev, const u8* hash192, const u8* rand192, const u8* hash256,
                                       const u8* rand256, u8 status) {
    const u16 op = MGMT_OP_READ_LOCAL_OOB_DATA;
    pending_cmd* cmd = pending_find(op, hdev);
    if (!cmd) return;
    if (status) {
        cmd_status(cmd->sk, hdev->id, op, mgmt_status(status));
    } else {
        u8 rp[64];
        memcpy(rp, hash192, 16);
        memcpy(rp + 16, rand192, 16);
        const bool both = lmp_sc_capable(hdev) && test_bit(HCI_SC_ENABLED, &hdev->dev_flags) && hash256 && rand256;
        if (both) {
            memcpy(rp + 32, hash256, 16);
            memcpy(rp + 48, rand256, 16);
        }
        // The length must follow `both`: without the P-256 pair the upper 32 bytes of rp were not
        // written.
        cmd_complete(cmd->sk, hdev->id, op, 0, rp, both ? 64 : 32);
    }
    pending_remove(cmd);
}

// A link going away answers the information commands still waiting on
// it, so that no record outlives it.
void mgmt_conn_gone(hci_conn* conn) {
    hci_dev* hdev = conn->hdev;
    for (pending_cmd* c : list_entries_safe<&pending_cmd::list>(&hdev->mgmt_pending)) {
        // Comparing pointers is enough, as the records hold their link. The opcode test that
        // follows keeps other commands' user_data out of this.
        if (c->user_data != conn) continue;
        if (c->opcode != MGMT_OP_GET_CONN_INFO && c->opcode != MGMT_OP_GET_CLOCK_INFO) continue;
        // This also drops the record's hold on the link; the safe iteration allows the record to
        // be removed right after.
        c->cmd_complete(c, MGMT_STATUS_NOT_CONNECTED);
        pending_remove(c);
    }
}
