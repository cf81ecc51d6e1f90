// The management interface: the command dispatcher of the control
// channel, replies and events, pending commands, and the command families
// the box's daemon needs: information, power, modes, name and class,
// discovery.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>

#include "hci_internal.h"
#include "mgmt_internal.h"

namespace mgmt_core {

// ---- Replies and events ----

skbuff* mgmt_alloc(u16 code, u16 index, const void* data, size_t len, size_t extra) {
    // The six header bytes are code, index and payload length, each little-endian. The length
    // counts `extra` as well, although those bytes are not in the buffer yet, so a caller that
    // passes `extra` must append exactly that many. With 3 bytes of data and 4 extra, the header
    // says 7.
    skbuff* skb = alloc_skb(static_cast<u32>(MGMT_HDR_SIZE + len + extra), GFP_KERNEL);
    if (!skb) return nullptr;
    u8* h = skb_put(skb, MGMT_HDR_SIZE);
    put_le16(code, h);
    put_le16(index, h + 2);
    put_le16(static_cast<u16>(len + extra), h + 4);
    // With no data nothing is copied, so an event without a payload may pass null.
    if (len) memcpy(skb_put(skb, static_cast<u32>(len)), data, len);
    return skb;
}

// Takes over the buffer: the socket's queue gets it, or it is freed here when the queue refuses
// it. Null counts as a failed allocation, so the result of mgmt_alloc can be passed straight in.
int queue_reply(struct sock* sk, skbuff* skb) {
    if (!skb) return -ENOMEM;
    const int err = sock_queue_rcv_skb(sk, skb);
    if (err < 0) kfree_skb(skb);
    return err;
}

// Answers a command with a bare status and no result body. The return value tells whether the
// answer was queued, not whether the command succeeded: a refusal that reached the socket is no
// error, and mgmt_control then reports the whole message as taken.
int cmd_status(struct sock* sk, u16 index, u16 opcode, u8 status) {
    u8 p[3];
    put_le16(opcode, p);
    p[2] = status;
    return queue_reply(sk, mgmt_alloc(MGMT_EV_CMD_STATUS, index, p, sizeof p));
}

// Answers a command with a status and a result body. The opcode and status go in as data and the
// body is appended through the `extra` room. A null `rp` with a non-zero length sends zeros, and a
// zero length sends the three fixed bytes alone.
int cmd_complete(struct sock* sk, u16 index, u16 opcode, u8 status, const void* rp, size_t rp_len) {
    u8 p[3];
    put_le16(opcode, p);
    p[2] = status;
    skbuff* skb = mgmt_alloc(MGMT_EV_CMD_COMPLETE, index, p, sizeof p, rp_len);
    if (skb && rp_len) {
        u8* dst = skb_put(skb, static_cast<u32>(rp_len));
        if (rp)
            memcpy(dst, rp, rp_len);
        else
            memset(dst, 0, rp_len);
    }
    return queue_reply(sk, skb);
}

// Sends an event to the control sockets. A null `hdev` makes it an event of no controller. `skip`
// names the socket to leave out, as a rule the one whose command caused the change and which has
// its own reply. The buffer still belongs to this function after the send and is released here.
int mgmt_event(u16 event, hci_dev* hdev, const void* data, size_t len, struct sock* skip) {
    skbuff* skb = mgmt_alloc(event, hdev ? hdev->id : MGMT_INDEX_NONE, data, len);
    if (!skb) return -ENOMEM;
    skb->stamp = ktime_get_real();
    hci_send_to_control(skb, skip);
    kfree_skb(skb);
    return 0;
}

// The management status for an HCI status code.
u8 mgmt_status(u8 hci_status) {
    // Indexed by the HCI status. The table has 0x3d entries, so 0x00 to 0x3c are looked up and
    // 0x3d or above gives the general failure. Keep the size and the entries in step, or the
    // bounds test below lets through an index without its own entry.
    static constexpr u8 table[0x3d] = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x05, 0x07, 0x08, 0x07, 0x07, 0x09, 0x0a, 0x07, 0x0b, 0x0b,
        0x08, 0x0c, 0x0d, 0x0e, 0x07, 0x0e, 0x0e, 0x0a, 0x0b, 0x03, 0x0c, 0x0b, 0x0b, 0x0b, 0x0d, 0x03,
        0x0c, 0x03, 0x08, 0x03, 0x03, 0x0b, 0x03, 0x0c, 0x08, 0x0c, 0x03, 0x0d, 0x0b, 0x0c, 0x0b, 0x0d,
        0x0a, 0x03, 0x03, 0x0d, 0x0c, 0x0a, 0x0b, 0x0a, 0x0d, 0x08, 0x05, 0x04, 0x04,
    };
    return hci_status < sizeof table ? table[hci_status] : MGMT_STATUS_FAILED;
}

// ---- Settings ----

u32 get_supported_settings(hci_dev* hdev) {
    // What this controller could do, derived from its features and quirks and not from its present
    // modes. The first five settings need nothing of the controller and are listed for each one.
    u32 s = MGMT_SETTING_POWERED | MGMT_SETTING_CONNECTABLE | MGMT_SETTING_DISCOVERABLE | MGMT_SETTING_BONDABLE |
            MGMT_SETTING_DEBUG_KEYS;
    if (lmp_bredr_capable(hdev)) {
        s |= MGMT_SETTING_BREDR | MGMT_SETTING_LINK_SECURITY;
        if (hdev->hci_ver >= 2) s |= MGMT_SETTING_FAST_CONNECTABLE;
        if (lmp_ssp_capable(hdev)) s |= MGMT_SETTING_SSP | MGMT_SETTING_HS;
        if (lmp_sc_capable(hdev)) s |= MGMT_SETTING_SECURE_CONN;
    }
    // Secure Connections can come from either side: a BR/EDR controller needs the feature for it,
    // while LE support is enough by itself. A dual-mode controller without the feature therefore
    // still lists it.
    if (lmp_le_capable(hdev))
        s |= MGMT_SETTING_LE | MGMT_SETTING_ADVERTISING | MGMT_SETTING_SECURE_CONN | MGMT_SETTING_PRIVACY;
    if (test_bit(HCI_QUIRK_EXTERNAL_CONFIG, &hdev->quirks) || hdev->set_bdaddr) s |= MGMT_SETTING_CONFIGURATION;
    return s;
}

u32 get_current_settings(hci_dev* hdev) {
    // Pairs each device flag with the setting bit that user space sees. A new mode kept in
    // dev_flags has to be added here, or neither the command replies nor the new-settings event
    // will show it.
    struct {
        int bit;
        u32 setting;
    } static constexpr map[] = {
        {HCI_CONNECTABLE, MGMT_SETTING_CONNECTABLE},   {HCI_FAST_CONNECTABLE, MGMT_SETTING_FAST_CONNECTABLE},
        {HCI_DISCOVERABLE, MGMT_SETTING_DISCOVERABLE}, {HCI_BONDABLE, MGMT_SETTING_BONDABLE},
        {HCI_LINK_SECURITY, MGMT_SETTING_LINK_SECURITY}, {HCI_SSP_ENABLED, MGMT_SETTING_SSP},
        {HCI_BREDR_ENABLED, MGMT_SETTING_BREDR},       {HCI_HS_ENABLED, MGMT_SETTING_HS},
        {HCI_LE_ENABLED, MGMT_SETTING_LE},             {HCI_ADVERTISING, MGMT_SETTING_ADVERTISING},
        {HCI_SC_ENABLED, MGMT_SETTING_SECURE_CONN},    {HCI_KEEP_DEBUG_KEYS, MGMT_SETTING_DEBUG_KEYS},
        {HCI_PRIVACY, MGMT_SETTING_PRIVACY},
    };
    // Power is no bit of the table's flag word, so it is asked for separately.
    u32 s = hdev_is_powered(hdev) ? MGMT_SETTING_POWERED : 0;
    for (const auto& m : map)
        if (test_bit(m.bit, &hdev->dev_flags)) s |= m.setting;
    return s;
}

// What must still be supplied before the controller is usable: an external configuration until it
// is marked as done, and a public address while the stored one is all zero. Zero means nothing is
// missing.
u32 get_missing_options(hci_dev* hdev) {
    u32 o = 0;
    if (test_bit(HCI_QUIRK_EXTERNAL_CONFIG, &hdev->quirks) && !test_bit(HCI_EXT_CONFIGURED, &hdev->dev_flags))
        o |= MGMT_OPTION_EXTERNAL_CONFIG;
    if (test_bit(HCI_QUIRK_INVALID_BDADDR, &hdev->quirks) && bdaddr_is_any(&hdev->public_addr))
        o |= MGMT_OPTION_PUBLIC_ADDRESS;
    return o;
}

// The flags are read at the moment of the call, so a handler has to change them first and reply
// afterwards. Otherwise the requester is told the old settings.
int send_settings_rsp(struct sock* sk, u16 opcode, hci_dev* hdev) {
    u8 s[4];
    put_le32(get_current_settings(hdev), s);
    return cmd_complete(sk, hdev->id, opcode, 0, s, sizeof s);
}

// Tells the other listeners about the settings as they are now. Callers use it when a flag really
// changed, and pass as `skip` the socket that already got the same settings as its reply.
int new_settings(hci_dev* hdev, struct sock* skip) {
    u8 s[4];
    put_le32(get_current_settings(hdev), s);
    return mgmt_event(MGMT_EV_NEW_SETTINGS, hdev, s, sizeof s, skip);
}

// ---- Pending commands ----

pending_cmd* pending_find(u16 opcode, hci_dev* hdev) {
    // Returns the first entry with this opcode, or null. The entry stays owned by the list and is
    // good until pending_remove frees it, so the pointer must not be kept past that.
    for (pending_cmd* c : list_entries<&pending_cmd::list>(&hdev->mgmt_pending))
        if (c->opcode == opcode) return c;
    return nullptr;
}

// Records a command whose answer has to wait for the controller. It does not look for an entry
// with the same opcode: callers that allow one at a time test for that first. The entry is zeroed,
// so its `cmd_complete` hook is null until a caller sets it.
pending_cmd* pending_add(struct sock* sk, u16 opcode, hci_dev* hdev, const void* data, u16 len) {
    pending_cmd* c = static_cast<pending_cmd*>(kzalloc(sizeof(pending_cmd), GFP_KERNEL));
    if (!c) return nullptr;
    // The parameters are copied because mgmt_control frees the message once the handler returns.
    // With no parameters `param` stays null. Completions that read its first byte rely on the
    // handler table, which demands at least one byte for those commands.
    if (len) {
        c->param = kmemdup(data, len, GFP_KERNEL);
        if (!c->param) {
            kfree(c);
            return nullptr;
        }
    }
    c->opcode = opcode;
    c->index = hdev->id;
    c->param_len = len;
    c->sk = sk;
    // The requester may close its socket before the controller answers. This reference keeps the
    // socket valid until pending_remove drops it.
    sock_hold(sk);
    list_add(&c->list, &hdev->mgmt_pending);
    return c;
}

// Unlinks the entry, drops its socket reference and frees it with its parameters. Whatever is
// needed from it, such as the socket for a reply or an event, must be used before this call.
void pending_remove(pending_cmd* c) {
    list_del(&c->list);
    sock_put(c->sk);
    kfree(c->param);
    kfree(c);
}

// Answers every pending `opcode` with the settings (status 0) or with the
// mapped failure, then announces the new settings (when they changed) to
// the others.
void settings_done(hci_dev* hdev, u16 opcode, u8 mgmt_st, bool changed) {
    // The first requester answered with success is left out of the event below. If two sockets
    // wait for the same opcode, the second gets both its reply and the event.
    struct sock* first = nullptr;
    for (pending_cmd* c : list_entries_safe<&pending_cmd::list>(&hdev->mgmt_pending)) {
        if (c->opcode != opcode) continue;
        if (mgmt_st) {
            cmd_status(c->sk, hdev->id, opcode, mgmt_st);
        } else {
            send_settings_rsp(c->sk, opcode, hdev);
            if (!first) {
                first = c->sk;
                // pending_remove drops the command's own reference a few lines on, while the
                // socket is still needed after the loop. This extra reference bridges the gap and
                // is given back at the end.
                sock_hold(first);
            }
        }
        pending_remove(c);
    }
    if (!mgmt_st && changed) new_settings(hdev, first);
    if (first) sock_put(first);
}

// Ends every waiting command with one status. A command with its own `cmd_complete` hook words the
// answer itself, the others get a plain status. The entry is removed here in both cases, so a hook
// must not remove it.
void pending_flush(hci_dev* hdev, u8 status) {
    for (pending_cmd* c : list_entries_safe<&pending_cmd::list>(&hdev->mgmt_pending)) {
        if (c->cmd_complete)
            c->cmd_complete(c, status);
        else
            cmd_status(c->sk, hdev->id, c->opcode, status);
        pending_remove(c);
    }
}

}  // namespace mgmt_core

using namespace mgmt_core;

namespace mgmt_core {

// ---- Controller requests behind the mode commands ----

u8 scan_bits(hci_dev* hdev) {
    // The scan mode the flags ask for. For example, not connectable and not discoverable but with
    // one device on the white list gives page scan alone, and with an empty list it gives 0.
    u8 scan = 0;
    // Devices on the white list may page a controller that is not connectable.
    if (test_bit(HCI_CONNECTABLE, &hdev->dev_flags) || !list_empty(&hdev->whitelist)) scan |= SCAN_PAGE;
    if (test_bit(HCI_DISCOVERABLE, &hdev->dev_flags)) scan |= SCAN_INQUIRY;
    return scan;
}

void add_scan(hci_request* req) {
    const u8 scan = scan_bits(req->hdev);
    hci_req_add(req, HCI_OP_WRITE_SCAN_ENABLE, 1, &scan);
}

void add_name(hci_request* req) { hci_req_add(req, HCI_OP_WRITE_LOCAL_NAME, 248, req->hdev->dev_name); }

// Advertising data: the flags (discoverable, BR/EDR not supported) and the
// TX power; only sent when it changed.
void add_adv_data(hci_request* req) {
    hci_dev* hdev = req->hdev;
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) return;
    // One length byte followed by 31 data bytes. The zeroing matters: all 31 bytes are compared
    // with the cached copy and stored in it, so the unused tail has to be the same each time.
    u8 cp[32] = {};
    u8* d = cp + 1;
    u8 len = 0, flags = 0;
    // A set-discoverable under way decides the flags already.
    if (const pending_cmd* c = pending_find(MGMT_OP_SET_DISCOVERABLE, hdev)) {
        // The discoverable flag changes when the request completes, but this data belongs to that
        // same request. So the requested value decides: 1 gives the general flag 0x02, 2 the
        // limited flag 0x01, and 0 neither.
        const u8 val = static_cast<const u8*>(c->param)[0];
        flags = val == 1 ? 0x02 : val == 2 ? 0x01 : 0x00;
    } else if (test_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags)) {
        flags = 0x01;
    } else if (test_bit(HCI_DISCOVERABLE, &hdev->dev_flags)) {
        flags = 0x02;
    }
    if (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) flags |= 0x04;
    if (flags) {
        // Each field is a length that counts the type and value, then the type, then the value.
        // General discoverable with BR/EDR on and a TX power of 4 gives 02 01 02 02 0a 04, so
        // `len` is 6. With no flag set the whole field is left out.
        d[len++] = 2;
        d[len++] = 0x01;
        d[len++] = flags;
    }
    // A TX power of 127 leaves the field out.
    if (hdev->adv_tx_power != 127) {
        d[len++] = 2;
        d[len++] = 0x0a;
        d[len++] = static_cast<u8>(hdev->adv_tx_power);
    }
    // The cached copy is updated as the command is queued, not as the controller confirms it. A
    // second call with the same content therefore adds nothing, and the request may stay empty.
    if (len == hdev->adv_data_len && !memcmp(hdev->adv_data, d, 31)) return;
    memcpy(hdev->adv_data, d, 31);
    hdev->adv_data_len = len;
    cp[0] = len;
    hci_req_add(req, HCI_OP_LE_SET_ADV_DATA, sizeof cp, cp);
}

// Scan response: the local name (shortened past 29 bytes).
void add_scan_rsp(hci_request* req) {
    hci_dev* hdev = req->hdev;
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) return;
    u8 cp[32] = {};
    u8* d = cp + 1;
    u8 len = 0;
    // The name ends at its first zero byte, or fills the whole field when there is none. An empty
    // name gives an empty scan response.
    size_t name_len = strnlen(reinterpret_cast<const char*>(hdev->dev_name), sizeof hdev->dev_name);
    if (name_len) {
        // The 31 bytes hold a length, a type and the name, which leaves 29 for the name. A name of
        // 40 bytes is cut to 29, marked 0x08 (shortened), with a length byte of 30 and 31 bytes in
        // all. A name of 3 is marked 0x09 (complete) and takes 5.
        const bool shortened = name_len > 29;
        if (shortened) name_len = 29;
        d[0] = static_cast<u8>(name_len + 1);
        d[1] = shortened ? 0x08 : 0x09;
        memcpy(d + 2, hdev->dev_name, name_len);
        len = static_cast<u8>(name_len + 2);
    }
    if (len == hdev->scan_rsp_data_len && !memcmp(hdev->scan_rsp_data, d, 31)) return;
    memcpy(hdev->scan_rsp_data, d, 31);
    hdev->scan_rsp_data_len = len;
    cp[0] = len;
    hci_req_add(req, HCI_OP_LE_SET_SCAN_RSP_DATA, sizeof cp, cp);
}

void add_adv_enable(hci_request* req, u8 on) { hci_req_add(req, HCI_OP_LE_SET_ADV_ENABLE, 1, &on); }

// Counts the links of all four kinds. A power-off waits until this reaches zero or its fallback
// delay runs out.
unsigned links_left(hci_dev* hdev) {
    const hci_conn_hash& h = hdev->conn_hash;
    return h.acl_num + h.amp_num + h.sco_num + h.le_num;
}

// Power-off at once instead of after the fallback delay.
void power_off_now(hci_dev* hdev) {
    // Queueing a delayed work that is already pending leaves its old time in place. The fallback
    // has to be cancelled first, or the power-off would still wait out the full delay.
    cancel_delayed_work(&hdev->power_off);
    queue_delayed_work(hdev->req_wq, &hdev->power_off, 0);
}

// A link the power-off waits for has gone: the last one ends the wait.
void powering_down_check(hci_dev* hdev) {
    // Does nothing unless a power-off is pending; a pending power-on has a non-zero first byte.
    // With two links up, the first disconnection sees a count of 2 and waits, and the second sees
    // 1 and powers off.
    pending_cmd* c = pending_find(MGMT_OP_SET_POWERED, hdev);
    if (!c || static_cast<const u8*>(c->param)[0]) return;
    // The link being reported still counts.
    if (links_left(hdev) == 1) power_off_now(hdev);
}

// Adds the commands that end the present discovery phase and returns whether it added any. It
// leaves the discovery state alone: callers set it once they know whether the request was started.
bool hci_stop_discovery(hci_request* req) {
    hci_dev* hdev = req->hdev;
    switch (hdev->discovery.state) {
    case DISCOVERY_FINDING:
        // The finding state covers both an inquiry and an LE scan, and the inquiry flag tells them
        // apart. For a scan the timer goes as well, since the scan it would end is being stopped
        // here.
        if (test_bit(HCI_INQUIRY, &hdev->flags)) {
            hci_req_add(req, HCI_OP_INQUIRY_CANCEL, 0, nullptr);
        } else {
            cancel_delayed_work(&hdev->le_scan_disable);
            hci_req_add_le_scan_disable(req);
        }
        return true;
    case DISCOVERY_RESOLVING: {
        // In the name phase the name being asked for is cancelled.
        inquiry_entry* e = hci_inquiry_cache_lookup_resolve(hdev, &BDADDR_ANY_VALUE, NAME_PENDING);
        // No name request is under way, so there is nothing to cancel and the request may stay
        // empty.
        if (!e) return false;
        hci_req_add(req, HCI_OP_REMOTE_NAME_REQ_CANCEL, 6, &e->data.bdaddr);
        return true;
    }
    default:
        // Background scanning stops too.
        if (!test_bit(HCI_LE_SCAN, &hdev->dev_flags)) return false;
        hci_req_add_le_scan_disable(req);
        return true;
    }
}

void add_enable_advertising(hci_request* req) {
    hci_dev* hdev = req->hdev;
    // With any LE link up, nothing is added and the advertising stays as it is.
    if (hdev->conn_hash.le_num) return;
    // A controller refuses new advertising parameters while it is advertising, so it is stopped
    // first. The flag is cleared at once because the own address is chosen next, and that has to
    // see the advertising as off.
    if (test_bit(HCI_LE_ADV, &hdev->dev_flags)) add_adv_enable(req, 0);
    clear_bit(HCI_LE_ADV, &hdev->dev_flags);
    // A set-connectable under way decides the advertising type already.
    const pending_cmd* c = pending_find(MGMT_OP_SET_CONNECTABLE, hdev);
    const bool connectable =
        c ? static_cast<const u8*>(c->param)[0] != 0 : test_bit(HCI_CONNECTABLE, &hdev->dev_flags);
    // Not connectable: any private address will do.
    u8 own;
    // Without an own address neither the parameters nor the enable command are added.
    if (hci_update_random_address(req, !connectable, &own)) return;
    hdev->adv_addr_type = own;
    u8 cp[15] = {};
    put_le16(hdev->adv_min_interval, cp);
    put_le16(hdev->adv_max_interval, cp + 2);
    // Type 0x00 accepts connections and 0x03 does not. The bytes not filled in here, the peer
    // address and the filter policy among them, stay zero.
    cp[4] = connectable ? 0x00 : 0x03;
    cp[5] = own;
    cp[13] = hdev->adv_channel_map;
    hci_req_add(req, HCI_OP_LE_SET_ADV_PARAM, sizeof cp, cp);
    add_adv_enable(req, 1);
}

}  // namespace mgmt_core

namespace {

// The controller took (or refused) the scan and access codes: only now is
// the device discoverable, and its time-out armed.
void set_discoverable_complete(hci_dev* hdev, u8 status, u16) {
    const u16 op = MGMT_OP_SET_DISCOVERABLE;
    // The pending command may be gone already, as when a power-off answered it in the meantime.
    // Then nothing is changed and no reply is sent.
    mutex_lock(&hdev->lock);
    pending_cmd* c = pending_find(op, hdev);
    if (!c) {
        mutex_unlock(&hdev->lock);
        return;
    }
    if (status) {
        cmd_status(c->sk, hdev->id, op, mgmt_status(status));
        // set_discoverable set this flag before the controller had agreed, so a refusal takes it
        // back.
        clear_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags);
    } else {
        bool changed;
        if (static_cast<const u8*>(c->param)[0]) {
            changed = !test_and_set_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
            // The time-out is in seconds: 60 arms the work for 60000 ms. Zero means discoverable
            // until told otherwise, and no timer is started.
            if (hdev->discov_timeout)
                queue_delayed_work(hdev->req_wq, &hdev->discov_off, msecs_to_jiffies(hdev->discov_timeout * 1000u));
        } else {
            changed = test_and_clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
        }
        send_settings_rsp(c->sk, op, hdev);
        if (changed) new_settings(hdev, c->sk);
        // The page scan and the class's limited bit follow the new mode.
        hci_request req;
        // This follow-up request is separate because it depends on the flags just changed. The
        // command has had its answer by now, so a failure here has nobody to be reported to.
        hci_req_init(&req, hdev);
        __hci_update_page_scan(&req);
        add_class(&req);
        ignore_result(hci_req_run(&req, nullptr));
    }
    pending_remove(c);
    mutex_unlock(&hdev->lock);
}

// The controller has its modes back: the power-on is answered now.
void powered_update_complete(hci_dev* hdev, u8, u16) {
    // The status is not looked at: the controller is up either way, and the waiting commands are
    // answered with the settings as they stand.
    mutex_lock(&hdev->lock);
    settings_done(hdev, MGMT_OP_SET_POWERED, 0);
    mutex_unlock(&hdev->lock);
}

// A set-simple-pairing whose request failed before the mode write was
// answered: the write's own completion answers it otherwise.
void ssp_request_complete(hci_dev* hdev, u8 status, u16 opcode) {
    // `opcode` is the command at which the request ended. If, for example, the debug-mode command
    // ahead of the mode write fails, the write is never sent and nothing else would answer the
    // pending command. The value it asked for is taken from its parameters.
    if (!status || opcode == HCI_OP_WRITE_SSP_MODE) return;
    mutex_guard g(&hdev->lock);
    if (const pending_cmd* c = pending_find(MGMT_OP_SET_SSP, hdev))
        mgmt_ssp_enable_complete(hdev, static_cast<const u8*>(c->param)[0], status);
}

// ---- Information commands ----

int read_version(struct sock* sk, hci_dev*, const u8*, u16) {
    u8 rp[3] = {MGMT_VERSION};
    put_le16(MGMT_REVISION, rp + 1);
    return cmd_complete(sk, MGMT_INDEX_NONE, MGMT_OP_READ_VERSION, 0, rp, sizeof rp);
}

int read_commands(struct sock* sk, hci_dev*, const u8*, u16) {
    // The counts must match the loops below, which fill the buffer without a bounds check: 0x0003
    // to 0x003a is 56 commands and 0x0003 to 0x001f is 29 events. The reply is thus 4 + 2 * 85 =
    // 174 bytes. A new command or event changes both its count and its loop.
    constexpr unsigned ncmd = 56, nev = 29;
    u8 rp[4 + 2 * (ncmd + nev)];
    put_le16(ncmd, rp);
    put_le16(nev, rp + 2);
    u8* p = rp + 4;
    for (u16 op = 0x0003; op <= 0x003a; ++op, p += 2) put_le16(op, p);
    for (u16 ev = 0x0003; ev <= 0x001f; ++ev, p += 2) put_le16(ev, p);
    return cmd_complete(sk, MGMT_INDEX_NONE, MGMT_OP_READ_COMMANDS, 0, rp, sizeof rp);
}

// Lists the primary controllers that are configured, or those that are not. The first pass only
// sizes the reply; the second applies the full filter, so it may store fewer entries than were
// counted. The reply carries the number actually stored.
int read_index_list_of(struct sock* sk, u16 opcode, bool unconfigured) {
    read_lock(&hci_dev_list_lock);
    unsigned count = 0;
    for (hci_dev* d : list_entries<&hci_dev::list>(&hci_dev_list))
        if (d->dev_type == HCI_BREDR && test_bit(HCI_UNCONFIGURED, &d->dev_flags) == unconfigured) ++count;
    // The list lock is held, so the allocation must not sleep. The lock stays held over both
    // passes to keep controllers from being added or removed between them.
    u8* rp = static_cast<u8*>(kmalloc(2 + 2 * count, GFP_ATOMIC));
    if (!rp) {
        read_unlock(&hci_dev_list_lock);
        return -ENOMEM;
    }
    unsigned n = 0;
    for (hci_dev* d : list_entries<&hci_dev::list>(&hci_dev_list)) {
        // Device flags can change without the list lock, so the second pass might find more
        // matches than the first. This stop keeps the writes inside the buffer.
        if (n == count) break;
        if (test_bit(HCI_SETUP, &d->dev_flags) || test_bit(HCI_CONFIG, &d->dev_flags) ||
            test_bit(HCI_USER_CHANNEL, &d->dev_flags) || test_bit(HCI_QUIRK_RAW_DEVICE, &d->quirks))
            continue;
        if (d->dev_type != HCI_BREDR || test_bit(HCI_UNCONFIGURED, &d->dev_flags) != unconfigured) continue;
        put_le16(d->id, rp + 2 + 2 * n++);
    }
    put_le16(static_cast<u16>(n), rp);
    read_unlock(&hci_dev_list_lock);
    // Sent after the lock is released, since building the reply allocates memory in a way that may
    // sleep. Only the filled part goes out: two controllers make 6 bytes.
    const int err = cmd_complete(sk, MGMT_INDEX_NONE, opcode, 0, rp, 2 + 2 * n);
    kfree(rp);
    return err;
}

int read_index_list(struct sock* sk, hci_dev*, const u8*, u16) {
    return read_index_list_of(sk, MGMT_OP_READ_INDEX_LIST, false);
}
int read_unconf_index_list(struct sock* sk, hci_dev*, const u8*, u16) {
    return read_index_list_of(sk, MGMT_OP_READ_UNCONF_INDEX_LIST, true);
}

int read_controller_info(struct sock* sk, hci_dev* hdev, const u8*, u16) {
    // Zeroed because the name (248 bytes from 20) and the short name (10 bytes from 269) are each
    // followed by a byte that is not written. Those bytes, 268 and 279, end the strings.
    u8 rp[280] = {};
    mutex_lock(&hdev->lock);
    memcpy(rp, &hdev->bdaddr, 6);
    rp[6] = hdev->hci_ver;
    put_le16(hdev->manufacturer, rp + 7);
    put_le32(get_supported_settings(hdev), rp + 9);
    put_le32(get_current_settings(hdev), rp + 13);
    memcpy(rp + 17, hdev->dev_class, 3);
    memcpy(rp + 20, hdev->dev_name, 248);
    memcpy(rp + 269, hdev->short_name, 10);
    mutex_unlock(&hdev->lock);
    return cmd_complete(sk, hdev->id, MGMT_OP_READ_INFO, 0, rp, sizeof rp);
}

int read_config_info(struct sock* sk, hci_dev* hdev, const u8*, u16) {
    u8 rp[10];
    mutex_lock(&hdev->lock);
    put_le16(hdev->manufacturer, rp);
    // Supported is what can be configured at all, while the missing options after it are what
    // still has to be. User space needs both to know whether it can complete the set-up.
    u32 supported = 0;
    if (test_bit(HCI_QUIRK_EXTERNAL_CONFIG, &hdev->quirks)) supported |= MGMT_OPTION_EXTERNAL_CONFIG;
    if (hdev->set_bdaddr) supported |= MGMT_OPTION_PUBLIC_ADDRESS;
    put_le32(supported, rp + 2);
    put_le32(get_missing_options(hdev), rp + 6);
    mutex_unlock(&hdev->lock);
    return cmd_complete(sk, hdev->id, MGMT_OP_READ_CONFIG_INFO, 0, rp, sizeof rp);
}

// ---- Power and modes ----

void clean_up_hci_complete(hci_dev* hdev, u8, u16) {
    // Links still up: their disconnection (or the fallback) ends it.
    if (!links_left(hdev)) power_off_now(hdev);
}

// Before going down the controller stops scanning, advertising and
// discovering, and every link is ended so that peers learn why.
int clean_up_hci_state(hci_dev* hdev) {
    // Collects everything into one request. If it starts, the power-off follows when the last link
    // ends or after the fallback delay; if there was nothing to send, it follows at once. Any
    // other error is returned with no power-off scheduled. Callers have already added the pending
    // set-powered command.
    hci_request req;
    hci_req_init(&req, hdev);
    // Added only when some scan is on. This way an idle controller leaves the request empty and is
    // powered off without waiting.
    if (test_bit(HCI_PSCAN, &hdev->flags) || test_bit(HCI_ISCAN, &hdev->flags)) {
        const u8 scan = 0x00;
        hci_req_add(&req, HCI_OP_WRITE_SCAN_ENABLE, 1, &scan);
    }
    if (test_bit(HCI_LE_ADV, &hdev->dev_flags)) add_adv_enable(&req, 0x00);
    const bool discov_stopped = hci_stop_discovery(&req);
    constexpr u8 power_off_reason = 0x15;
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list)) {
        u8 cp[7];
        // What ends a link depends on how far it got: an established one is disconnected, an
        // attempt of ours is cancelled, and an incoming request not yet accepted is rejected.
        // Links in other states are passed over.
        if (c->state == BT_CONN_CONNECTED || c->state == BT_CONN_CONFIG) {
            put_le16(c->handle, cp);
            cp[2] = power_off_reason;
            hci_req_add(&req, HCI_OP_DISCONNECT, 3, cp);
        } else if (c->state == BT_CONN_CONNECTING) {
            // The LE cancel carries no address, as a controller makes one LE connection attempt at
            // a time. The BR/EDR cancel names the peer whose page is to stop.
            if (c->type == LE_LINK) hci_req_add(&req, HCI_OP_LE_CREATE_CONN_CANCEL, 0, nullptr);
            else if (c->type == ACL_LINK) hci_req_add(&req, HCI_OP_CREATE_CONN_CANCEL, 6, &c->dst);
        } else if (c->state == BT_CONN_CONNECT_WAIT && !c->out && c->type != LE_LINK && c->type != AMP_LINK) {
            // An outgoing page parked by a busy controller has nothing to
            // answer: only requests being accepted are refused.
            memcpy(cp, &c->dst, 6);
            // Both reject commands share one layout, the peer's address and then the reason, so a
            // single buffer serves ACL and synchronous links.
            cp[6] = power_off_reason;
            hci_req_add(&req, c->type == ACL_LINK ? HCI_OP_REJECT_CONN_REQ : HCI_OP_REJECT_SYNC_CONN_REQ, 7, cp);
        }
    }
    const int err = hci_req_run(&req, clean_up_hci_complete);
    if (!err) {
        // A controller that never answers is powered off all the same.
        constexpr u32 fallback_ms = 5000;
        // This is the upper bound of the wait. power_off_now replaces it with an immediate run
        // when the last link goes.
        queue_delayed_work(hdev->req_wq, &hdev->power_off, msecs_to_jiffies(fallback_ms));
        if (discov_stopped) hci_discovery_set_state(hdev, DISCOVERY_STOPPING);
        return 0;
    }
    // The request held no commands, so no completion will come and the power-off is started from
    // here.
    if (err == -ENODATA) {
        power_off_now(hdev);
        return 0;
    }
    return err;
}

int set_powered(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u8 val = data[0];
    if (val > 1) return cmd_status(sk, hdev->id, MGMT_OP_SET_POWERED, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    // A second power command is refused while one is waiting, whichever way either goes.
    // mgmt_powering_down and powering_down_check rely on there being one such entry.
    if (pending_find(MGMT_OP_SET_POWERED, hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_POWERED, MGMT_STATUS_BUSY);
    } else if (test_and_clear_bit(HCI_AUTO_OFF, &hdev->dev_flags)) {
        // Up only for set-up: it now simply stays up (or goes down).
        cancel_delayed_work(&hdev->power_off);
        // The controller is up already, so no power-on work is needed. mgmt_powered restores the
        // modes and answers the entry just added. It does nothing without the HCI_MGMT flag, which
        // mgmt_control sets before it calls a handler.
        if (!pending_add(sk, MGMT_OP_SET_POWERED, hdev, data, len))
            err = -ENOMEM;
        else
            err = val ? mgmt_powered(hdev, 1) : clean_up_hci_state(hdev);
    } else if (!!val == hdev_is_powered(hdev)) {
        // Already in the wanted state: answered directly, with nothing left pending.
        err = send_settings_rsp(sk, MGMT_OP_SET_POWERED, hdev);
    } else if (!pending_add(sk, MGMT_OP_SET_POWERED, hdev, data, len)) {
        err = -ENOMEM;
    } else if (val) {
        // Powering on happens in a work item, after the lock is released. The pending entry is
        // answered later, by mgmt_powered or by mgmt_set_powered_failed.
        queue_work(hdev->req_wq, &hdev->power_on);
        err = 0;
    } else {
        err = clean_up_hci_state(hdev);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

// The flags follow the value once the controller took it (or at once
// when nothing had to be sent).
int set_connectable_update_settings(hci_dev* hdev, struct sock* sk, u8 val) {
    const bool changed = !!val != test_bit(HCI_CONNECTABLE, &hdev->dev_flags);
    if (val) {
        set_bit(HCI_CONNECTABLE, &hdev->dev_flags);
    } else {
        clear_bit(HCI_CONNECTABLE, &hdev->dev_flags);
        // Discoverable needs connectable, and set_discoverable refuses without it, so both go
        // together.
        clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
    }
    const int err = send_settings_rsp(sk, MGMT_OP_SET_CONNECTABLE, hdev);
    if (err < 0) return err;
    if (changed) {
        // Page scan and background scan both depend on the flag just changed, so they are brought
        // up to date before the others are told.
        hci_update_page_scan(hdev);
        hci_update_background_scan(hdev);
        new_settings(hdev, sk);
    }
    return 0;
}

void set_connectable_complete(hci_dev* hdev, u8 status, u16) {
    mutex_lock(&hdev->lock);
    // No entry means the command was answered already, for instance by a power-off, and the flags
    // are left alone.
    pending_cmd* c = pending_find(MGMT_OP_SET_CONNECTABLE, hdev);
    if (!c) {
        mutex_unlock(&hdev->lock);
        return;
    }
    if (status) {
        cmd_status(c->sk, hdev->id, MGMT_OP_SET_CONNECTABLE, mgmt_status(status));
    } else {
        bool conn_changed, discov_changed = false;
        if (static_cast<const u8*>(c->param)[0]) {
            conn_changed = !test_and_set_bit(HCI_CONNECTABLE, &hdev->dev_flags);
        } else {
            conn_changed = test_and_clear_bit(HCI_CONNECTABLE, &hdev->dev_flags);
            // Discoverable falls with connectable. It is tracked separately because the
            // advertising data needs rewriting only if discoverable really changed.
            discov_changed = test_and_clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
        }
        send_settings_rsp(c->sk, MGMT_OP_SET_CONNECTABLE, hdev);
        if (conn_changed || discov_changed) {
            new_settings(hdev, c->sk);
            hci_update_page_scan(hdev);
            if (discov_changed) {
                hci_request req;
                hci_req_init(&req, hdev);
                add_adv_data(&req);
                ignore_result(hci_req_run(&req, nullptr));
            }
            hci_update_background_scan(hdev);
        }
    }
    // Removed last, as the reply and the event above still use the entry's socket.
    pending_remove(c);
    mutex_unlock(&hdev->lock);
}

int set_connectable(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u8 val = data[0];
    const u16 op = MGMT_OP_SET_CONNECTABLE;
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags) && !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags))
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    // With the controller off there is nobody to tell. The flags are kept, and mgmt_powered sends
    // the modes they describe at the next power-on.
    if (!hdev_is_powered(hdev)) {
        err = set_connectable_update_settings(hdev, sk, val);
    } else if (pending_find(MGMT_OP_SET_CONNECTABLE, hdev) || pending_find(MGMT_OP_SET_DISCOVERABLE, hdev)) {
        // A set-discoverable under way counts as busy too, because both commands write the scan
        // mode and the discoverable flag.
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!pending_add(sk, op, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        hci_request req;
        hci_req_init(&req, hdev);
        if (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) {
            // LE only: connectable shows in the advertising alone.
            if (!val) {
                // Cleared before the advertising data is built, since its flags are read from
                // these bits.
                clear_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags);
                clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
            }
            add_adv_data(&req);
        } else if (!!val != test_bit(HCI_PSCAN, &hdev->flags)) {
            // Devices on the white list keep paging a controller that is
            // not connectable.
            int scan = -1;
            // -1 means the scan mode may stay as it is. Switching off gives 0 with an empty white
            // list. With devices on the list, page scan stays: if inquiry scan is on, a write of
            // SCAN_PAGE drops it, and if not, nothing is written.
            if (val)
                scan = SCAN_PAGE;
            else if (list_empty(&hdev->whitelist))
                scan = 0;
            else if (test_bit(HCI_ISCAN, &hdev->flags))
                scan = SCAN_PAGE;
            if (scan >= 0) {
                // Inquiry scan ends now, so the timer that would have ended it later has no more
                // work to do.
                if (!val && test_bit(HCI_ISCAN, &hdev->flags) && hdev->discov_timeout)
                    cancel_delayed_work(&hdev->discov_off);
                const u8 v = static_cast<u8>(scan);
                hci_req_add(&req, HCI_OP_WRITE_SCAN_ENABLE, 1, &v);
            }
        }
        if (val || test_bit(HCI_FAST_CONNECTABLE, &hdev->dev_flags)) add_fast_connectable(&req, false);
        // Whether advertising accepts connections is fixed when it starts, so it is restarted. The
        // entry added above is what lets add_enable_advertising see the new value.
        if (test_bit(HCI_ADVERTISING, &hdev->dev_flags)) add_enable_advertising(&req);
        err = hci_req_run(&req, set_connectable_complete);
        // If the request did not start, no completion will come, so the entry is removed here.
        // With -ENODATA the controller already does what is wanted, and the flags are changed and
        // answered at once.
        if (err) {
            pending_remove(pending_find(op, hdev));
            if (err == -ENODATA) err = set_connectable_update_settings(hdev, sk, val);
        }
    }
    mutex_unlock(&hdev->lock);
    return err;
}

int set_discoverable(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    // The parameters are the mode (0 off, 1 general, 2 limited) and a time-out in seconds, two
    // bytes little-endian.
    const u8 val = data[0];
    const u16 timeout = get_le16(data + 1);
    const u16 op = MGMT_OP_SET_DISCOVERABLE;
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags) && !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags))
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    // Off takes no time-out, limited must have one, and general may have either. So 1 with 0 and 2
    // with 60 are accepted, while 0 with 5 and 2 with 0 are refused.
    if (val > 2 || (val == 0 && timeout) || (val == 2 && !timeout))
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    // A time-out is refused while the controller is off. Without one the flag can be stored for
    // later, as the powered-off case further down does.
    if (!hdev_is_powered(hdev) && timeout) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_POWERED);
    } else if (pending_find(op, hdev) || pending_find(MGMT_OP_SET_CONNECTABLE, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!test_bit(HCI_CONNECTABLE, &hdev->dev_flags)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    } else if (!hdev_is_powered(hdev)) {
        const bool changed = !!val != test_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
        // Toggling is right here because `changed` has just established that the flag differs from
        // the wanted value.
        if (changed) change_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
        err = send_settings_rsp(sk, op, hdev);
        if (changed) new_settings(hdev, sk);
    } else if (!!val == test_bit(HCI_DISCOVERABLE, &hdev->dev_flags) &&
               (val == 2) == test_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags)) {
        // Only the time-out changes: the controller has nothing to hear.
        cancel_delayed_work(&hdev->discov_off);
        // The old timer was cancelled first, since queueing again would have kept its time.
        // Sending the same mode once more thus restarts the period: 60 seconds count from now.
        hdev->discov_timeout = timeout;
        if (val && timeout)
            queue_delayed_work(hdev->req_wq, &hdev->discov_off, msecs_to_jiffies(timeout * 1000u));
        err = send_settings_rsp(sk, op, hdev);
    } else if (!pending_add(sk, op, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        cancel_delayed_work(&hdev->discov_off);
        hdev->discov_timeout = timeout;  // armed by the completion
        // Set ahead of the controller's answer. set_discoverable_complete clears it again if the
        // controller refuses.
        if (val == 2)
            set_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags);
        else
            clear_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags);
        hci_request req;
        hci_req_init(&req, hdev);
        if (test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) {
            // The inquiry access codes answered: limited (when asked and
            // the controller takes two) before the general one.
            static constexpr u8 limited_iac[3] = {0x00, 0x8b, 0x9e}, general_iac[3] = {0x33, 0x8b, 0x9e};
            // A count and then three bytes for each code, so two codes fill all 7 bytes.
            u8 lap[7];
            u8 n = 0;
            // A limited request on a controller that holds one code gets the limited code alone.
            // Switching off writes no codes, since without inquiry scan they are not used.
            if (val == 2 && hdev->num_iac >= 2) {
                memcpy(lap + 1, limited_iac, 3);
                memcpy(lap + 4, general_iac, 3);
                n = 2;
            } else if (val == 2) {
                memcpy(lap + 1, limited_iac, 3);
                n = 1;
            } else if (val == 1) {
                memcpy(lap + 1, general_iac, 3);
                n = 1;
            }
            if (n) {
                lap[0] = n;
                hci_req_add(&req, HCI_OP_WRITE_CURRENT_IAC_LAP, static_cast<u32>(1 + 3 * n), lap);
            }
            // Off still leaves page scan on: the command got this far because the controller is
            // connectable.
            const u8 scan = val ? SCAN_PAGE | SCAN_INQUIRY : SCAN_PAGE;
            hci_req_add(&req, HCI_OP_WRITE_SCAN_ENABLE, 1, &scan);
        }
        add_adv_data(&req);  // its flags follow the pending value
        err = hci_req_run(&req, set_discoverable_complete);
        // The entry had to exist before the request was built, as add_adv_data reads it. If the
        // request did not start, nothing else would remove it.
        if (err) pending_remove(pending_find(op, hdev));
    }
    mutex_unlock(&hdev->lock);
    return err;
}

// The controller took (or refused) the Secure Connections host support
// the pending command asked for.
void sc_enable_complete(hci_dev* hdev, u8 status, u16) {
    mutex_lock(&hdev->lock);
    pending_cmd* c = pending_find(MGMT_OP_SET_SECURE_CONN, hdev);
    if (c && !status) {
        // Read before settings_done, which frees the entry. The flags have to be set before it as
        // well, because the reply it sends is built from them.
        const u8 val = *static_cast<const u8*>(c->param);
        if (val)
            set_bit(HCI_SC_ENABLED, &hdev->dev_flags);
        else
            clear_bit(HCI_SC_ENABLED, &hdev->dev_flags);
        // Mode 2 has both flags set, mode 1 the enabled flag alone, and mode 0 neither.
        if (val == 2)
            set_bit(HCI_SC_ONLY, &hdev->dev_flags);
        else
            clear_bit(HCI_SC_ONLY, &hdev->dev_flags);
    }
    settings_done(hdev, MGMT_OP_SET_SECURE_CONN, status ? mgmt_status(status) : 0);
    mutex_unlock(&hdev->lock);
}

// Secure Connections (1) or Secure Connections only (2). A powered
// controller that runs BR/EDR with the feature is told at once; otherwise
// it is told at its next power-on, and LE pairing asks for it at once.
int set_secure_conn(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_SET_SECURE_CONN;
    const u8 val = data[0];
    // LE pairing can use Secure Connections without the controller's BR/EDR feature, so the
    // command is refused only when neither way is open.
    if (!lmp_sc_capable(hdev) && !test_bit(HCI_LE_ENABLED, &hdev->dev_flags))
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    // On BR/EDR, Secure Connections builds on simple pairing, so that has to be on first.
    if (lmp_sc_capable(hdev) && test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags) &&
        !test_bit(HCI_SSP_ENABLED, &hdev->dev_flags))
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    if (val > 2) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    if (!hdev_is_powered(hdev) || !lmp_sc_capable(hdev) || !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) {
        bool changed = val ? !test_and_set_bit(HCI_SC_ENABLED, &hdev->dev_flags)
                           : test_and_clear_bit(HCI_SC_ENABLED, &hdev->dev_flags);
        // The `|=` makes sure this line runs even if the first flag already changed. A
        // short-circuiting `||` would skip it and leave the second flag behind.
        changed |= val == 2 ? !test_and_set_bit(HCI_SC_ONLY, &hdev->dev_flags)
                            : test_and_clear_bit(HCI_SC_ONLY, &hdev->dev_flags);
        err = send_settings_rsp(sk, op, hdev);
        if (changed) new_settings(hdev, sk);
    } else if (pending_find(op, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!!val == test_bit(HCI_SC_ENABLED, &hdev->dev_flags) &&
               (val == 2) == test_bit(HCI_SC_ONLY, &hdev->dev_flags)) {
        err = send_settings_rsp(sk, op, hdev);
    } else if (!pending_add(sk, op, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        // The controller knows just on and off, so 2 is sent as 1. That nothing weaker is accepted
        // is kept in the host's own flag, set by the completion.
        const u8 support = val ? 0x01 : 0x00;
        hci_request req;
        hci_req_init(&req, hdev);
        hci_req_add(&req, HCI_OP_WRITE_SC_SUPPORT, 1, &support);
        err = hci_req_run(&req, sc_enable_complete);
        if (err) pending_remove(pending_find(op, hdev));
    }
    mutex_unlock(&hdev->lock);
    return err < 0 ? err : 0;
}

int set_bondable(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u8 val = data[0];
    if (val > 1) return cmd_status(sk, hdev->id, MGMT_OP_SET_BONDABLE, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    // Bondable is a flag of the host alone: no command goes to the controller and the answer is
    // immediate. mgmt_control clears it on the first management command for a controller, so a
    // daemon that wants it has to set it.
    const bool changed = val ? !test_and_set_bit(HCI_BONDABLE, &hdev->dev_flags)
                             : test_and_clear_bit(HCI_BONDABLE, &hdev->dev_flags);
    int err = send_settings_rsp(sk, MGMT_OP_SET_BONDABLE, hdev);
    if (changed) new_settings(hdev, sk);
    mutex_unlock(&hdev->lock);
    return err < 0 ? err : 0;
}

int set_ssp(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u8 val = data[0];
    const u16 op = MGMT_OP_SET_SSP;
    if (!lmp_bredr_capable(hdev) || !lmp_ssp_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    // With the controller off the flags alone change. mgmt_powered writes the mode at the next
    // power-on if it is enabled.
    if (!hdev_is_powered(hdev)) {
        bool changed = val ? !test_and_set_bit(HCI_SSP_ENABLED, &hdev->dev_flags)
                           : test_and_clear_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
        // High speed needs simple pairing: it goes with it.
        if (!val && test_and_clear_bit(HCI_HS_ENABLED, &hdev->dev_flags)) changed = true;
        err = send_settings_rsp(sk, op, hdev);
        if (changed) new_settings(hdev, sk);
    } else if (pending_find(op, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!!val == !!test_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) {
        // The flag already has the wanted value, so no request is made and the current settings
        // are the answer.
        err = send_settings_rsp(sk, op, hdev);
    } else if (!pending_add(sk, op, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        hci_request req;
        hci_req_init(&req, hdev);
        // The controller leaves its debug mode before simple pairing goes.
        if (!val && test_bit(HCI_USE_DEBUG_KEYS, &hdev->dev_flags)) {
            const u8 mode = 0x00;
            hci_req_add(&req, HCI_OP_WRITE_SSP_DEBUG_MODE, 1, &mode);
        }
        hci_req_add(&req, HCI_OP_WRITE_SSP_MODE, 1, &val);
        // ssp_request_complete deals just with failures ahead of the mode write. The result of the
        // write itself goes through mgmt_ssp_enable_complete, which answers the pending command.
        err = hci_req_run(&req, ssp_request_complete);
        if (err) pending_remove(pending_find(op, hdev));
    }
    mutex_unlock(&hdev->lock);
    return err;
}

void le_enable_complete(hci_dev* hdev, u8 status, u16) {
    mutex_lock(&hdev->lock);
    settings_done(hdev, MGMT_OP_SET_LE, status ? mgmt_status(status) : 0);
    // While LE was off, add_adv_data and add_scan_rsp returned without adding anything. The data
    // is therefore written now that LE is on.
    if (!status && test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) {
        hci_request req;
        hci_req_init(&req, hdev);
        add_adv_data(&req);
        add_scan_rsp(&req);
        __hci_update_background_scan(&req);
        hci_req_run(&req, nullptr);
    }
    mutex_unlock(&hdev->lock);
}

int set_le(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u8 val = data[0];
    const u16 op = MGMT_OP_SET_LE;
    if (!lmp_le_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    // LE can be switched only beside BR/EDR. On a controller running without BR/EDR it is the one
    // transport left.
    if (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    mutex_lock(&hdev->lock);
    int err;
    // Nothing to send when the controller is off or its host support already has the wanted value.
    // The host's flags may still differ and are set here.
    if (!hdev_is_powered(hdev) || !!val == lmp_host_le_capable(hdev)) {
        bool changed = val ? !test_and_set_bit(HCI_LE_ENABLED, &hdev->dev_flags)
                           : test_and_clear_bit(HCI_LE_ENABLED, &hdev->dev_flags);
        // Advertising cannot outlive LE, so its setting goes too and counts as a change even if
        // the LE flag was off already.
        if (!val && test_and_clear_bit(HCI_ADVERTISING, &hdev->dev_flags)) changed = true;
        err = send_settings_rsp(sk, op, hdev);
        if (changed) new_settings(hdev, sk);
    } else if (pending_find(op, hdev) || pending_find(MGMT_OP_SET_ADVERTISING, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!pending_add(sk, op, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        hci_request req;
        hci_req_init(&req, hdev);
        // Advertising is stopped while the controller still has LE host support, ahead of the
        // command that takes it away.
        if (!val && test_bit(HCI_LE_ADV, &hdev->dev_flags)) add_adv_enable(&req, 0);
        const u8 cp[2] = {val, 0};
        hci_req_add(&req, HCI_OP_WRITE_LE_HOST_SUPPORTED, 2, cp);
        err = hci_req_run(&req, le_enable_complete);
        if (err) pending_remove(pending_find(op, hdev));
    }
    mutex_unlock(&hdev->lock);
    return err;
}

void set_advertising_complete(hci_dev* hdev, u8 status, u16) {
    mutex_lock(&hdev->lock);
    if (!status) {
        // The setting follows what the controller is really doing, as its advertising flag shows,
        // and not the value that was asked for. It has to be right before settings_done builds the
        // replies.
        if (test_bit(HCI_LE_ADV, &hdev->dev_flags))
            set_bit(HCI_ADVERTISING, &hdev->dev_flags);
        else
            clear_bit(HCI_ADVERTISING, &hdev->dev_flags);
    }
    settings_done(hdev, MGMT_OP_SET_ADVERTISING, status ? mgmt_status(status) : 0);
    mutex_unlock(&hdev->lock);
}

int set_advertising(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u8 val = data[0];
    const u16 op = MGMT_OP_SET_ADVERTISING;
    if (!lmp_le_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    if (val > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    int err;
    // An active scan would take the advertising's place; a passive
    // background scan runs beside it. Not advertising any more (a link
    // came up): nothing for the controller to turn off.
    if (!hdev_is_powered(hdev) || !!val == !!test_bit(HCI_ADVERTISING, &hdev->dev_flags) ||
        hdev->conn_hash.le_num || (test_bit(HCI_LE_SCAN, &hdev->dev_flags) && hdev->le_scan_type == 0x01) ||
        (!val && !test_bit(HCI_LE_ADV, &hdev->dev_flags))) {
        // The wish is recorded without a command. When the controller was off, mgmt_powered starts
        // the advertising at power-on if this flag is set.
        const bool changed = val ? !test_and_set_bit(HCI_ADVERTISING, &hdev->dev_flags)
                                 : test_and_clear_bit(HCI_ADVERTISING, &hdev->dev_flags);
        err = send_settings_rsp(sk, op, hdev);
        if (changed) new_settings(hdev, sk);
    } else if (pending_find(op, hdev) || pending_find(MGMT_OP_SET_LE, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if (!pending_add(sk, op, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        hci_request req;
        hci_req_init(&req, hdev);
        if (val) {
            // The data and the scan response are queued ahead of the enable command, so the first
            // packets sent already carry them.
            add_adv_data(&req);
            add_scan_rsp(&req);
            add_enable_advertising(&req);
        } else {
            add_adv_enable(&req, 0);
        }
        err = hci_req_run(&req, set_advertising_complete);
        if (err) pending_remove(pending_find(op, hdev));
    }
    mutex_unlock(&hdev->lock);
    return err;
}

// ---- Identity ----

void set_class_complete(hci_dev* hdev, u8 status, u16) { mgmt_class_complete(hdev, MGMT_OP_SET_DEV_CLASS, status); }

int set_dev_class(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u8 major = data[0], minor = data[1];
    const u16 op = MGMT_OP_SET_DEV_CLASS;
    if (!lmp_bredr_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    mutex_lock(&hdev->lock);
    int err;
    // Class changes share one slot with the other commands that write the class: while one is
    // under way, a further one is refused.
    if (class_busy(hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else if ((minor & 0x03) || (major & 0xe0)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    } else {
        // Stored even when the controller is off, in which case the command is answered at once
        // with nothing sent.
        hdev->major_class = major;
        hdev->minor_class = minor;
        if (!hdev_is_powered(hdev)) {
            err = class_reply(sk, hdev, op, 0);
        } else {
            hci_request req;
            hci_req_init(&req, hdev);
            if (test_and_clear_bit(HCI_SERVICE_CACHE, &hdev->dev_flags)) {
                // The class is asked for now: the settled services go with it.
                mutex_unlock(&hdev->lock);
                // This call waits for a running work to finish, so the lock is released around it
                // and taken again. Anything read from `hdev` before that point may have changed.
                cancel_delayed_work_sync(&hdev->service_cache);
                mutex_lock(&hdev->lock);
                add_eir(&req);
            }
            add_class(&req);
            // No command to send means the class is as wanted already, and the answer goes out at
            // once. Otherwise the command becomes pending after the request has started, and
            // set_class_complete finishes it.
            err = hci_req_run(&req, set_class_complete);
            if (err == -ENODATA)
                err = class_reply(sk, hdev, op, 0);
            else if (!err && !pending_add(sk, op, hdev, data, len))
                err = -ENOMEM;
        }
    }
    mutex_unlock(&hdev->lock);
    return err;
}

// The request that wrote the name ended: its command is answered (the
// name-changed event goes out as the controller confirms the name).
void set_name_complete(hci_dev* hdev, u8 status, u16) {
    const u16 op = MGMT_OP_SET_LOCAL_NAME;
    mutex_lock(&hdev->lock);
    // Success returns the very parameters that were sent, from the copy in the entry. That is why
    // they are kept in full.
    if (pending_cmd* c = pending_find(op, hdev)) {
        if (status)
            cmd_status(c->sk, hdev->id, op, mgmt_status(status));
        else
            cmd_complete(c->sk, hdev->id, op, 0, c->param, c->param_len);
        pending_remove(c);
    }
    mutex_unlock(&hdev->lock);
}

int set_local_name(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_SET_LOCAL_NAME;
    mutex_lock(&hdev->lock);
    int err;
    // The 260 bytes are the name (248), one byte, the short name (10) and one more byte. The two
    // single bytes are not compared. If both names are unchanged, the command is answered without
    // bothering the controller.
    if (!memcmp(hdev->dev_name, data, 248) && !memcmp(hdev->short_name, data + 249, 10)) {
        err = cmd_complete(sk, hdev->id, op, 0, data, len);
    } else if (pending_find(op, hdev)) {
        err = cmd_status(sk, hdev->id, op, MGMT_STATUS_BUSY);
    } else {
        memcpy(hdev->short_name, data + 249, 10);
        if (!hdev_is_powered(hdev)) {
            // The controller gets the name at power-on from mgmt_powered. As no confirmation will
            // come from it now, the name-changed event is sent here, and only if the reply was
            // queued.
            memcpy(hdev->dev_name, data, 248);
            err = cmd_complete(sk, hdev->id, op, 0, data, len);
            if (err >= 0) mgmt_event(MGMT_EV_LOCAL_NAME_CHANGED, hdev, data, len, sk);
        } else if (!pending_add(sk, op, hdev, data, len)) {
            err = -ENOMEM;
        } else {
            // Must come before the request is built, since add_name and add_scan_rsp read the name
            // from `hdev`.
            memcpy(hdev->dev_name, data, 248);
            hci_request req;
            hci_req_init(&req, hdev);
            // An LE-only controller has no BR/EDR name: its name is in
            // the scan response alone.
            if (lmp_bredr_capable(hdev)) {
                add_name(&req);
                add_eir(&req);
            }
            if (lmp_le_capable(hdev)) add_scan_rsp(&req);
            err = hci_req_run(&req, set_name_complete);
            if (err) pending_remove(pending_find(op, hdev));
        }
    }
    mutex_unlock(&hdev->lock);
    return err;
}

// ---- Discovery ----

constexpr u8 DISCOV_TYPE_BREDR = 0x01;
// The interleaved type is the other two combined: 0x01 | 0x06 = 0x07.
constexpr u8 DISCOV_TYPE_LE = 0x06;
constexpr u8 DISCOV_TYPE_INTERLEAVED = 0x07;
// Inquiry lengths count in steps of 1.28 seconds: 8 is 10.24 s, as long as the LE scan time below,
// and 4 is 5.12 s.
constexpr u8 DISCOV_BREDR_INQUIRY_LEN = 0x08;
constexpr u8 DISCOV_INTERLEAVED_INQUIRY_LEN = 0x04;
constexpr u32 DISCOV_LE_TIMEOUT_MS = 10240;

// How long a discovery's LE scan runs; an interleaved one then inquires.
// 0 for an inquiry alone, which ends by itself.
u32 le_scan_time_ms(const hci_dev* hdev) {
    switch (hdev->discovery_type) {
    case DISCOV_TYPE_BREDR: return 0;
    case DISCOV_TYPE_LE: return DISCOV_LE_TIMEOUT_MS;
    case DISCOV_TYPE_INTERLEAVED: return hdev->discov_interleaved_timeout;
    default: bt_err("Invalid discovery type %d\n", hdev->discovery_type); return 0;
    }
}

void start_discovery_complete(hci_dev* hdev, u8 status, u16) {
    mutex_lock(&hdev->lock);
    // Both discovery commands end here. The reply takes its opcode from the entry found, so each
    // requester is answered for the command it sent.
    pending_cmd* c = pending_find(MGMT_OP_START_DISCOVERY, hdev);
    if (!c) c = pending_find(MGMT_OP_START_SERVICE_DISCOVERY, hdev);
    if (c) {
        const u8 type = static_cast<u8*>(c->param)[0];
        cmd_complete(c->sk, hdev->id, c->opcode, status ? mgmt_status(status) : 0, &type, 1);
        pending_remove(c);
    }
    hci_discovery_set_state(hdev, status ? DISCOVERY_STOPPED : DISCOVERY_FINDING);
    // Started from the completion, so the time counts from when the controller is scanning. After
    // a failure, or for an inquiry alone, `ms` is 0 and no timer is armed.
    if (const u32 ms = status ? 0 : le_scan_time_ms(hdev)) {
        const unsigned long length = msecs_to_jiffies(ms);
        discovery_state_rec& d = hdev->discovery;
        // Restarts of a filtered scan must not run past its end.
        if (test_bit(HCI_QUIRK_STRICT_DUPLICATE_FILTER, &hdev->quirks) && (d.uuid_count || d.rssi_threshold != 127)) {
            // restart_le_scan uses the two values to see whether a restart still pays, and
            // le_scan_restart_complete to work out the time that is left.
            d.scan_start = jiffies;
            d.scan_length = length;
        }
        queue_delayed_work(hdev->req_wq, &hdev->le_scan_disable, length);
    }
    mutex_unlock(&hdev->lock);
}

// Adds the commands of a discovery of `type`; 0, or the status refusing it.
u8 trigger_discovery(hci_request* req, u8 type) {
    // Commands may already be in the request when a later step refuses, as after the advertising
    // was stopped. A caller that gets a non-zero status has to empty the request's queue.
    hci_dev* hdev = req->hdev;
    if (type == DISCOV_TYPE_BREDR) {
        if (!lmp_bredr_capable(hdev)) return MGMT_STATUS_NOT_SUPPORTED;
        if (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) return MGMT_STATUS_REJECTED;
        if (test_bit(HCI_INQUIRY, &hdev->flags)) return MGMT_STATUS_BUSY;
        // Results of an earlier inquiry are dropped so that devices found now count as new.
        hci_inquiry_cache_flush(hdev);
        // The general access code, the length, and 0 for no limit on the number of responses.
        const hci_cp_inquiry cp = {{0x33, 0x8b, 0x9e}, DISCOV_BREDR_INQUIRY_LEN, 0};
        hci_req_add(req, HCI_OP_INQUIRY, sizeof cp, &cp);
        return 0;
    }
    if (type != DISCOV_TYPE_LE && type != DISCOV_TYPE_INTERLEAVED) return MGMT_STATUS_INVALID_PARAMS;
    if (!lmp_le_capable(hdev)) return MGMT_STATUS_NOT_SUPPORTED;
    if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) return MGMT_STATUS_REJECTED;
    if (type == DISCOV_TYPE_INTERLEAVED && !test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags))
        return MGMT_STATUS_NOT_SUPPORTED;
    if (test_bit(HCI_LE_ADV, &hdev->dev_flags)) {
        // Directed advertising of a connection attempt must go on.
        if (hci_conn_hash_lookup_state(hdev, LE_LINK, BT_CONN_CONNECTING)) return MGMT_STATUS_REJECTED;
        // Stopped ahead of the new own address, which may be set then.
        add_adv_enable(req, 0);
        clear_bit(HCI_LE_ADV, &hdev->dev_flags);
    }
    // The background scan gives way; it comes back when discovery stops.
    if (test_bit(HCI_LE_SCAN, &hdev->dev_flags)) hci_req_add_le_scan_disable(req);
    // Interval and window are both 0x0012, so the controller listens without a pause. The byte at
    // 5, the own address type, is filled in by the call that follows.
    u8 params[7] = {0x01, 0x12, 0x00, 0x12, 0x00, 0x00, 0x00};  // active, 11.25 ms
    // An active scan shows an address to whoever answers it: a private one.
    if (hci_update_random_address(req, true, &params[5])) return MGMT_STATUS_FAILED;
    // The parameters go ahead of the enable command, since a controller does not take them while
    // it scans.
    hci_req_add(req, HCI_OP_LE_SET_SCAN_PARAM, sizeof params, params);
    const u8 enable[2] = {0x01, 0x01};
    hci_req_add(req, HCI_OP_LE_SET_SCAN_ENABLE, sizeof enable, enable);
    return 0;
}

// The body of both discovery commands; `filter` has set the result filter
// already (or failed with a status).
int start_discovery_common(struct sock* sk, hci_dev* hdev, u16 op, const u8* data, u16 len) {
    // Called with hdev->lock held. That makes it possible to set the starting state after the
    // request is under way: start_discovery_complete needs the same lock and moves on from there.
    const u8 type = data[0];
    pending_cmd* c = pending_add(sk, op, hdev, data, len);
    if (!c) return -ENOMEM;
    hdev->discovery_type = type;
    hci_request req;
    hci_req_init(&req, hdev);
    if (u8 st = trigger_discovery(&req, type)) {
        // The request will not be run, so the commands queued in it have to be freed by hand. The
        // filter goes too, so that it does not affect later results.
        skb_queue_purge(&req.cmd_q);
        pending_remove(c);
        hci_discovery_filter_clear(hdev);
        return cmd_complete(sk, hdev->id, op, st, &type, 1);
    }
    const int err = hci_req_run(&req, start_discovery_complete);
    if (err) {
        pending_remove(c);
        return err;
    }
    hci_discovery_set_state(hdev, DISCOVERY_STARTING);
    return 0;
}

// 0, or the status that refuses any discovery now.
u8 discovery_refused(hci_dev* hdev) {
    if (!hdev_is_powered(hdev)) return MGMT_STATUS_NOT_POWERED;
    // Starting and stopping count as busy, not just a running search. A new discovery has to wait
    // until the last one has fully ended.
    if (hdev->discovery.state != DISCOVERY_STOPPED || test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags))
        return MGMT_STATUS_BUSY;
    return 0;
}

int start_discovery(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_START_DISCOVERY;
    mutex_lock(&hdev->lock);
    int err;
    if (u8 st = discovery_refused(hdev)) {
        // Discovery refusals carry the type back to the requester, so they use a command-complete
        // with one byte and not a plain status.
        err = cmd_complete(sk, hdev->id, op, st, data, 1);
    } else {
        // A plain discovery reports everything, so a filter left by an earlier service discovery
        // has to go.
        hci_discovery_filter_clear(hdev);
        hdev->discovery.report_unknown_rssi = false;
        err = start_discovery_common(sk, hdev, op, data, len);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

// A discovery that reports only devices at or above an RSSI threshold
// naming one of the listed services.
int start_service_discovery(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    // The parameters are the type, the RSSI threshold (signed), a two-byte count and then 16 bytes
    // for each UUID.
    const u16 op = MGMT_OP_START_SERVICE_DISCOVERY;
    const u16 count = get_le16(data + 2);
    // The largest count whose total length still fits the header's 16 bits: 65531 / 16 = 4095. It
    // is tested before the exact length, which for two UUIDs has to be 4 + 32 = 36 bytes.
    constexpr u16 max_count = (0xffff - 4) / 16;
    mutex_lock(&hdev->lock);
    int err;
    if (u8 st = discovery_refused(hdev)) {
        err = cmd_complete(sk, hdev->id, op, st, data, 1);
    } else if (count > max_count) {
        bt_err("service_discovery: too big uuid_count value %u\n", count);
        err = cmd_complete(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS, data, 1);
    } else if (len != 4u + 16u * count) {
        bt_err("service_discovery: expected %u bytes, got %u bytes\n", 4u + 16u * count, len);
        err = cmd_complete(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS, data, 1);
    } else {
        hci_discovery_filter_clear(hdev);
        hdev->discovery.rssi_threshold = static_cast<s8>(data[1]);
        if (count) {
            // Copied because `data` lies in the message buffer, which is freed when the command
            // returns, while the filter serves the whole discovery.
            hdev->discovery.uuid_filter = static_cast<u8*>(kmemdup(data + 4, 16u * count, GFP_KERNEL));
            if (!hdev->discovery.uuid_filter) {
                mutex_unlock(&hdev->lock);
                return cmd_complete(sk, hdev->id, op, MGMT_STATUS_FAILED, data, 1);
            }
        }
        // Set once the copy exists, so a non-zero count goes with a filter that eir_has_uuids can
        // read.
        hdev->discovery.uuid_count = count;
        err = start_discovery_common(sk, hdev, op, data, len);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

// The user decides whether a device found needs its name asked for.
int confirm_name(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_CONFIRM_NAME;
    bdaddr_t ba;
    // Address (6 bytes), address type, and a last byte saying whether the name is already known.
    // The reply returns the first 7 bytes.
    memcpy(&ba, data, 6);
    mutex_lock(&hdev->lock);
    u8 st = 0;
    inquiry_entry* e = nullptr;
    if (!hci_discovery_active(hdev))
        st = MGMT_STATUS_FAILED;
    else if (!(e = hci_inquiry_cache_lookup_unknown(hdev, &ba)))
        st = MGMT_STATUS_INVALID_PARAMS;
    else if (data[7]) {
        // Taken off the list of names to resolve. The entry itself stays in the cache, and
        // re-initialising the link allows it to be unlinked again later.
        e->name_state = NAME_KNOWN;
        list_del_init(&e->names);
    } else {
        // The state is set before the entry is handed to the resolve list.
        e->name_state = NAME_NEEDED;
        hci_inquiry_cache_update_resolve(hdev, e);
    }
    const int err = cmd_complete(sk, hdev->id, op, st, data, 7);
    mutex_unlock(&hdev->lock);
    return err;
}

void stop_discovery_complete(hci_dev* hdev, u8 status, u16) {
    mutex_lock(&hdev->lock);
    if (pending_cmd* c = pending_find(MGMT_OP_STOP_DISCOVERY, hdev)) {
        const u8 type = static_cast<u8*>(c->param)[0];
        cmd_complete(c->sk, hdev->id, MGMT_OP_STOP_DISCOVERY, status ? mgmt_status(status) : 0, &type, 1);
        pending_remove(c);
    }
    // After a failure the discovery state is left as it was, and the requester learns the mapped
    // status.
    if (!status) {
        hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
        // The advertising the discovery's scan paused comes back.
        if (!test_bit(HCI_LE_ADV, &hdev->dev_flags)) mgmt_reenable_advertising(hdev);
    }
    mutex_unlock(&hdev->lock);
}

int stop_discovery(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u8 type = data[0];
    const u16 op = MGMT_OP_STOP_DISCOVERY;
    mutex_lock(&hdev->lock);
    int err;
    // An idle controller gives one status and a mismatched type another. The type has to be the
    // one the discovery was started with, so a caller cannot end an LE search by asking for an
    // inquiry to stop.
    if (!hci_discovery_active(hdev)) {
        err = cmd_complete(sk, hdev->id, op, MGMT_STATUS_REJECTED, &type, 1);
    } else if (type != hdev->discovery_type) {
        err = cmd_complete(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS, &type, 1);
    } else if (!pending_add(sk, op, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        hci_request req;
        hci_req_init(&req, hdev);
        // The return value is not needed: a request left empty shows up as -ENODATA just below.
        hci_stop_discovery(&req);
        err = hci_req_run(&req, stop_discovery_complete);
        if (!err) {
            hci_discovery_set_state(hdev, DISCOVERY_STOPPING);
        } else if (err == -ENODATA) {
            // Nothing left to cancel: the inquiry ended already.
            pending_remove(pending_find(op, hdev));
            hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
            err = cmd_complete(sk, hdev->id, op, 0, &type, 1);
        } else {
            // The request failed, so the discovery goes on in its present state and only the
            // pending entry is taken back.
            pending_remove(pending_find(op, hdev));
        }
    }
    mutex_unlock(&hdev->lock);
    return err;
}

using handler_fn = int (*)(struct sock* sk, hci_dev* hdev, const u8* data, u16 len);

// One row for each opcode. `size` is the exact parameter length, or the least one when `var_len`
// is set. Handlers read their fixed parameters without a check of their own because mgmt_control
// has compared the length with this row.
struct mgmt_handler {
    handler_fn func;
    bool var_len;
    u16 size;
};

// Indexed by opcode, so the order is part of the protocol and a new row goes in at its opcode's
// place. Row 0 has no function and mgmt_control turns that opcode away. The sizes add up from the
// fields: set_discoverable takes a mode and a two-byte time-out, hence 3.
constexpr mgmt_handler handlers[MGMT_OP_COUNT] = {
    {nullptr, false, 0},
    {read_version, false, 0},
    {read_commands, false, 0},
    {read_index_list, false, 0},
    {read_controller_info, false, 0},
    {set_powered, false, 1},
    {set_discoverable, false, 3},
    {set_connectable, false, 1},
    {set_fast_connectable, false, 1},
    {set_bondable, false, 1},
    {set_link_security, false, 1},
    {set_ssp, false, 1},
    {set_hs, false, 1},
    {set_le, false, 1},
    {set_dev_class, false, 2},
    {set_local_name, false, 260},
    {add_uuid, false, 17},
    {remove_uuid, false, 16},
    {load_link_keys, true, 3},
    {load_long_term_keys, true, 2},
    {disconnect, false, 7},
    {get_connections, false, 0},
    {pin_code_reply, false, 24},
    {pin_code_neg_reply, false, 7},
    {set_io_capability, false, 1},
    {pair_device, false, 8},
    {cancel_pair_device, false, 7},
    {unpair_device, false, 8},
    {user_confirm_reply, false, 7},
    {user_confirm_neg_reply, false, 7},
    {user_passkey_reply, false, 11},
    {user_passkey_neg_reply, false, 7},
    {read_local_oob_data, false, 0},
    {add_remote_oob_data, true, 39},
    {remove_remote_oob_data, false, 7},
    {start_discovery, false, 1},
    {stop_discovery, false, 1},
    {confirm_name, false, 8},
    {block_device, false, 7},
    {unblock_device, false, 7},
    {set_device_id, false, 8},
    {set_advertising, false, 1},
    {set_bredr, false, 1},
    {set_static_address, false, 6},
    {set_scan_params, false, 4},
    {set_secure_conn, false, 1},
    {set_debug_keys, false, 1},
    {set_privacy, false, 17},
    {load_irks, true, 2},
    {get_conn_info, false, 7},
    {get_clock_info, false, 7},
    {add_device, false, 8},
    {remove_device, false, 7},
    {load_conn_param, true, 2},
    {read_unconf_index_list, false, 0},
    {read_config_info, false, 0},
    {set_external_config, false, 1},
    {set_public_address, false, 6},
    {start_service_discovery, true, 4},
};

// Commands that address no controller. They must come with the "none" index, and every other
// command must name a controller.
bool no_index_op(u16 op) { return op <= MGMT_OP_READ_INDEX_LIST || op == MGMT_OP_READ_UNCONF_INDEX_LIST; }
// The few commands that a controller still waiting for its configuration accepts: those that read
// or complete that configuration.
bool unconfigured_op(u16 op) {
    return op == MGMT_OP_READ_CONFIG_INFO || op == MGMT_OP_SET_EXTERNAL_CONFIG || op == MGMT_OP_SET_PUBLIC_ADDRESS;
}

}  // namespace

// Takes one message from a control socket, checks it and calls its handler. The return value is
// the message length once a handler has dealt with it, or a negative error. Refusals of a
// well-formed message go out as a status reply.
int mgmt_control(struct sock* sk, msghdr* msg, size_t msglen) {
    // No command is longer than its header's 16-bit length can say:
    // nothing larger is even allocated.
    if (msglen < MGMT_HDR_SIZE || msglen > MGMT_HDR_SIZE + 0xffffu) return -EINVAL;
    u8* buf = static_cast<u8*>(kmalloc(msglen, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int err;
    hci_dev* hdev = nullptr;
    u16 opcode, index, len;
    if (copy_from_iter(buf, static_cast<u32>(msglen), &msg->msg_iter) != msglen) {
        err = -EFAULT;
        goto done;
    }
    opcode = get_le16(buf);
    index = get_le16(buf + 2);
    len = get_le16(buf + 4);
    // One message holds exactly one command, so both missing and surplus bytes are an error.
    if (len != msglen - MGMT_HDR_SIZE) {
        err = -EINVAL;
        goto done;
    }
    if (index != MGMT_INDEX_NONE) {
        // Takes a reference, which is given back at `done`, also when the controller is turned
        // away just below.
        hdev = hci_dev_get(index);
        // Controllers in set-up, being configured or taken by a user channel are treated as if
        // they did not exist. An unconfigured one is visible to the configuration commands alone.
        if (!hdev || test_bit(HCI_SETUP, &hdev->dev_flags) || test_bit(HCI_CONFIG, &hdev->dev_flags) ||
            test_bit(HCI_USER_CHANNEL, &hdev->dev_flags) ||
            (test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) && !unconfigured_op(opcode))) {
            err = cmd_status(sk, index, opcode, MGMT_STATUS_INVALID_INDEX);
            goto done;
        }
    }
    if (opcode >= MGMT_OP_COUNT || opcode == 0) {
        err = cmd_status(sk, index, opcode, MGMT_STATUS_UNKNOWN_COMMAND);
        goto done;
    }
    // Having a controller and needing one must agree. From here on `hdev` is null exactly for the
    // commands that address none.
    if ((hdev && no_index_op(opcode)) || (!hdev && !no_index_op(opcode))) {
        err = cmd_status(sk, index, opcode, MGMT_STATUS_INVALID_INDEX);
        goto done;
    }
    {
        // The block limits the scope of `h`: C++ does not allow the jumps to `done` to pass an
        // initialisation in the same scope.
        const mgmt_handler& h = handlers[opcode];
        if ((h.var_len && len < h.size) || (!h.var_len && len != h.size)) {
            err = cmd_status(sk, index, opcode, MGMT_STATUS_INVALID_PARAMS);
            goto done;
        }
        // The first management command marks the controller as managed, which turns on its events.
        // Bondable starts out cleared then, so that user space has to ask for it.
        if (hdev && !test_and_set_bit(HCI_MGMT, &hdev->dev_flags)) clear_bit(HCI_BONDABLE, &hdev->dev_flags);
        // The parameters lie in `buf`, freed right after. A handler that needs them later has to
        // copy them, as pending_add does.
        err = h.func(sk, hdev, buf + MGMT_HDR_SIZE, len);
        // A command that was answered counts as fully taken, so the sender sees its whole message
        // accepted.
        if (err >= 0) err = static_cast<int>(msglen);
    }
done:
    if (hdev) hci_dev_put(hdev);
    kfree(buf);
    return err;
}

// ---- Events from the core ----

void mgmt_index_added(hci_dev* hdev) {
    // Raw devices and secondary controllers are not announced, here or on removal. An unconfigured
    // controller has an event of its own, so user space knows to configure it first.
    if (test_bit(HCI_QUIRK_RAW_DEVICE, &hdev->quirks) || hdev->dev_type != HCI_BREDR) return;
    mgmt_event(test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) ? MGMT_EV_UNCONF_INDEX_ADDED : MGMT_EV_INDEX_ADDED, hdev,
               nullptr, 0, nullptr);
}

void mgmt_index_removed(hci_dev* hdev) {
    if (test_bit(HCI_QUIRK_RAW_DEVICE, &hdev->quirks) || hdev->dev_type != HCI_BREDR) return;
    // Waiting commands are answered before the removal is announced, so that each requester gets
    // its reply while the index still means something to it.
    pending_flush(hdev, MGMT_STATUS_INVALID_INDEX);
    mgmt_event(test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) ? MGMT_EV_UNCONF_INDEX_REMOVED
                                                           : MGMT_EV_INDEX_REMOVED,
               hdev, nullptr, 0, nullptr);
}

// The controller took (or refused) a simple-pairing mode: the setting
// follows it, and the inquiry response is written again or cleared (it
// carries nothing without simple pairing). Caller holds hdev->lock.
void mgmt_ssp_enable_complete(hci_dev* hdev, u8 enable, u8 status) {
    if (status) {
        // Enabling failed although the flag was already on, as happens when it was set with the
        // controller off. The flag is taken back, high speed goes with it, and everyone is told.
        if (enable && test_and_clear_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) {
            clear_bit(HCI_HS_ENABLED, &hdev->dev_flags);
            new_settings(hdev, nullptr);
        }
        settings_done(hdev, MGMT_OP_SET_SSP, mgmt_status(status));
        return;
    }
    bool changed;
    if (enable) {
        changed = !test_and_set_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
    } else {
        changed = test_and_clear_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
        if (test_and_clear_bit(HCI_HS_ENABLED, &hdev->dev_flags)) changed = true;
    }
    // The pending commands are answered in any case, but the event goes out only for a real
    // change.
    settings_done(hdev, MGMT_OP_SET_SSP, 0, changed);
    hci_request req;
    hci_req_init(&req, hdev);
    if (test_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) {
        constexpr u8 debug_on = 0x01;
        // set_ssp switches the debug mode off ahead of disabling simple pairing, so it is switched
        // on again here if it is still wanted.
        if (test_bit(HCI_USE_DEBUG_KEYS, &hdev->dev_flags)) hci_req_add(&req, HCI_OP_WRITE_SSP_DEBUG_MODE, 1, &debug_on);
        add_eir(&req);
    } else {
        add_clear_eir(&req);
    }
    ignore_result(hci_req_run(&req, nullptr));
}

int mgmt_powered(hci_dev* hdev, u8 powered) {
    // A controller that no management command has addressed has no modes to restore and no
    // commands waiting here.
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return 0;
    if (powered) {
        // The controller forgot its modes while down: tell it again.
        hci_request req;
        hci_req_init(&req, hdev);
        if (lmp_bredr_capable(hdev) && test_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) {
            const u8 mode = 1;
            hci_req_add(&req, HCI_OP_WRITE_SSP_MODE, 1, &mode);
        }
        if (lmp_le_capable(hdev)) {
            if (test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) {
                add_adv_data(&req);
                add_scan_rsp(&req);
            }
            if (test_bit(HCI_ADVERTISING, &hdev->dev_flags)) add_enable_advertising(&req);
            // The devices user space asked for are scanned for again.
            for (hci_conn_params* p : list_entries<&hci_conn_params::list>(&hdev->le_conn_params)) {
                // Each entry is unlinked first, so it ends up on at most one of the two lists and
                // is not linked twice after repeated power cycles. The lists have to be complete
                // before the background scan is worked out from them.
                list_del_init(&p->action);
                if (p->auto_connect == HCI_AUTO_CONN_REPORT)
                    list_add(&p->action, &hdev->pend_le_reports);
                else if (p->auto_connect >= HCI_AUTO_CONN_DIRECT)
                    list_add(&p->action, &hdev->pend_le_conns);
            }
            __hci_update_background_scan(&req);
        }
        // The device flag is what was asked for and HCI_AUTH is what the controller has. The
        // command is sent only when the two differ.
        if (test_bit(HCI_LINK_SECURITY, &hdev->dev_flags) != test_bit(HCI_AUTH, &hdev->flags)) {
            const u8 auth = test_bit(HCI_LINK_SECURITY, &hdev->dev_flags);
            hci_req_add(&req, HCI_OP_WRITE_AUTH_ENABLE, 1, &auth);
        }
        if (lmp_bredr_capable(hdev) && test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) {
            add_fast_connectable(&req, false);
            add_scan(&req);
            add_class(&req);
            add_name(&req);
            memset(hdev->eir, 0, sizeof hdev->eir);  // the controller forgot it
            add_eir(&req);
        }
        // Answered once the controller has taken it all.
        if (!hci_req_run(&req, powered_update_complete)) return 0;
        // The request did not start, so no completion will answer the power-on and it is answered
        // here.
        settings_done(hdev, MGMT_OP_SET_POWERED, 0);
        return 0;
    }
    // Powered off: commands waiting for the controller end here (with
    // the controller itself when it is going away).
    const u8 gone = test_bit(HCI_UNREGISTER, &hdev->dev_flags) ? MGMT_STATUS_INVALID_INDEX : MGMT_STATUS_NOT_POWERED;
    for (pending_cmd* c : list_entries_safe<&pending_cmd::list>(&hdev->mgmt_pending)) {
        // Set-powered is left out because for it the power-off is a success. It is answered after
        // the loop, with the settings.
        if (c->opcode == MGMT_OP_SET_POWERED) continue;
        if (c->cmd_complete)
            c->cmd_complete(c, gone);
        else
            cmd_status(c->sk, hdev->id, c->opcode, gone);
        pending_remove(c);
    }
    settings_done(hdev, MGMT_OP_SET_POWERED, 0);
    const u8 zero_cod[3] = {};
    // A controller that is off has no class, so listeners are told zero, unless it was zero
    // already.
    if (memcmp(hdev->dev_class, zero_cod, 3)) mgmt_event(MGMT_EV_CLASS_OF_DEV_CHANGED, hdev, zero_cod, 3, nullptr);
    return 0;
}

void mgmt_set_powered_failed(hci_dev* hdev, int err) {
    pending_cmd* c = pending_find(MGMT_OP_SET_POWERED, hdev);
    if (!c) return;
    // A power-on blocked by rfkill gets a status of its own, so that user space can tell a
    // switched-off radio from a failing controller.
    cmd_status(c->sk, hdev->id, MGMT_OP_SET_POWERED, err == -ERFKILL ? MGMT_STATUS_RFKILLED : MGMT_STATUS_FAILED);
    pending_remove(c);
}

void mgmt_new_settings(hci_dev* hdev) { new_settings(hdev, nullptr); }

bool mgmt_powering_down(hci_dev* hdev) {
    pending_cmd* c = pending_find(MGMT_OP_SET_POWERED, hdev);
    // True only while a power-off is waiting: a pending power-on has a non-zero first byte.
    return c && !static_cast<const u8*>(c->param)[0];
}

void mgmt_discovering(hci_dev* hdev, u8 discovering) {
    const u8 ev[2] = {hdev->discovery_type, discovering};
    mgmt_event(MGMT_EV_DISCOVERING, hdev, ev, sizeof ev, nullptr);
}

namespace {

// Whether EIR or advertising data names one of `count` UUIDs (16 bytes
// each, little-endian); shorter UUIDs stand for the Base UUID with their
// value in bytes 12 on.
bool eir_has_uuids(const u8* eir, u16 len, u16 count, const u8* uuids) {
    // The Base UUID in little-endian order, so a short UUID's value falls into the last four
    // bytes. 0x180d puts 0d 18 into bytes 12 and 13, and bytes 14 and 15 stay zero.
    static constexpr u8 base[16] = {0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80,
                                    0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto listed = [&](const u8* u) {
        for (unsigned i = 0; i < count; ++i)
            if (!memcmp(uuids + 16 * i, u, 16)) return true;
        return false;
    };
    for (unsigned at = 0; at < len;) {
        const u8 field = eir[at];
        // A zero length ends the data early, and a field that claims more bytes than are left
        // stops the search. Nothing past `len` is read.
        if (!field || at + 1 + field > len) break;
        const u8 type = eir[at + 1];
        const u8* v = eir + at + 2;
        const unsigned vlen = field - 1u;
        // Three sizes of UUID, each with two field types for an incomplete and a complete list.
        // Any other type gives size 0 and is stepped over.
        const unsigned size = type == 0x02 || type == 0x03 ? 2 : type == 0x04 || type == 0x05 ? 4
                              : type == 0x06 || type == 0x07 ? 16 : 0;
        // A field may hold several UUIDs. With a field length of 5 and 16-bit UUIDs, `vlen` is 4
        // and two are compared. A remainder too short for a whole UUID is ignored.
        for (unsigned i = 0; size && i + size <= vlen; i += size) {
            u8 u[16];
            memcpy(u, base, 16);
            if (size == 16)
                memcpy(u, v + i, 16);
            else
                memcpy(u + 12, v + i, size);
            if (listed(u)) return true;
        }
        // The length byte does not count itself, hence the one more.
        at += field + 1u;
    }
    return false;
}

bool eir_has_class(const u8* eir, u16 len) {
    // The loop goes on only while both the length and the type byte lie inside the data.
    for (unsigned at = 0; at + 1 < len && eir[at]; at += eir[at] + 1u)
        if (eir[at + 1] == 0x0d) return true;
    return false;
}

}  // namespace

void mgmt_device_found(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, const u8* dev_class,
                       s8 rssi, u32 flags, const u8* eir, u16 eir_len, const u8* scan_rsp, u8 scan_rsp_len) {
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    const discovery_state_rec& d = hdev->discovery;
    // Reports count as discovery results from the moment it is starting until the names are
    // resolved. Connected-device searches outside that need an LE report and a non-empty list of
    // wanted devices.
    if (d.state != DISCOVERY_FINDING && d.state != DISCOVERY_STARTING && d.state != DISCOVERY_RESOLVING) {
        // Outside discovery only the devices user space asked about.
        if (link_type == ACL_LINK || list_empty(&hdev->pend_le_reports)) return;
    }
    const bool threshold = d.rssi_threshold != 127;
    // A threshold of 127 means none is set, and an RSSI of 127 means unknown, which cannot satisfy
    // a threshold. With a strict duplicate filter a weak device is let through at first, so that
    // it can still cause a rescan, and is dropped further down.
    if (threshold && (rssi == 127 || (rssi < d.rssi_threshold &&
                                      !test_bit(HCI_QUIRK_STRICT_DUPLICATE_FILTER, &hdev->quirks))))
        return;
    // This limit, the 5 bytes of a class field and the 31 of a scan response are what the event
    // buffer is sized for. Raising one means raising the buffer too.
    if (eir_len > 240) eir_len = 240;
    if (eir_len + scan_rsp_len >= 494) return;
    if (!threshold && link_type == ACL_LINK && rssi == 127 && !d.report_unknown_rssi) rssi = 0;
    bool match = false;
    // A controller that reports each device once per scan must scan anew
    // for a matching device to be seen again (its RSSI may cross the
    // threshold later).
    const bool strict = test_bit(HCI_QUIRK_STRICT_DUPLICATE_FILTER, &hdev->quirks);
    if (eir_len) {
        // Without a UUID list everything matches. With one, a miss is final only if there is no
        // scan response, as the service may be named there.
        match = !d.uuid_count || eir_has_uuids(eir, eir_len, d.uuid_count, d.uuid_filter);
        if (match && d.uuid_count && strict) restart_le_scan(hdev);
        if (!match && !scan_rsp_len) return;
    } else if (d.uuid_count && !scan_rsp_len) {
        return;
    }
    if (scan_rsp_len && d.uuid_count) {
        // A match in either part is enough. The scan response is searched only if the advertising
        // data did not match.
        if (!match && !eir_has_uuids(scan_rsp, scan_rsp_len, d.uuid_count, d.uuid_filter)) return;
        if (strict) restart_le_scan(hdev);
    }
    // Weak devices on a strict controller end here, after they have had the chance to start the
    // scan anew.
    if (threshold && rssi < d.rssi_threshold) return;
    u8 ev[14 + 240 + 5 + 31];
    memcpy(ev, bdaddr, 6);
    ev[6] = addr_type;
    ev[7] = static_cast<u8>(rssi);
    put_le32(flags, ev + 8);
    if (eir_len) memcpy(ev + 14, eir, eir_len);
    // The class of device goes along as an EIR field unless there is one.
    if (dev_class && !eir_has_class(eir, eir_len)) {
        // The field's length byte is 4 (type and three class bytes), so it takes 5 bytes in all.
        // It goes between the advertising data and the scan response.
        ev[14 + eir_len] = 4;
        ev[15 + eir_len] = 0x0d;
        memcpy(ev + 16 + eir_len, dev_class, 3);
        eir_len = static_cast<u16>(eir_len + 5);
    }
    if (scan_rsp_len > 31) scan_rsp_len = 31;
    if (scan_rsp_len) memcpy(ev + 14 + eir_len, scan_rsp, scan_rsp_len);
    eir_len = static_cast<u16>(eir_len + scan_rsp_len);
    // Written last, when the class field and the scan response are counted in. The event then has
    // 14 bytes in front of that length.
    put_le16(eir_len, ev + 12);
    mgmt_event(MGMT_EV_DEVICE_FOUND, hdev, ev, 14u + eir_len, nullptr);
}

// A name asked for during discovery: a device found carrying only it.
void mgmt_remote_name(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, s8 rssi, const u8* name,
                      u8 name_len) {
    (void)link_type;
    u8 ev[14 + 2 + 248] = {};
    memcpy(ev, bdaddr, 6);
    ev[6] = addr_type;
    ev[7] = static_cast<u8>(rssi);
    if (name_len > 248) name_len = 248;
    // The field length counts the type byte as well, and the data length counts the field's own
    // length byte too. A name of 3 gives 4 here, 5 in the data length and an event of 19 bytes.
    ev[14] = static_cast<u8>(name_len + 1);
    ev[15] = 0x09;  // complete local name
    memcpy(ev + 16, name, name_len);
    put_le16(static_cast<u16>(name_len + 2), ev + 12);
    mgmt_event(MGMT_EV_DEVICE_FOUND, hdev, ev, 16u + name_len, nullptr);
}

void mgmt_set_class_of_dev_complete(hci_dev* hdev, const u8* dev_class, u8 status) {
    if (!status) mgmt_event(MGMT_EV_CLASS_OF_DEV_CHANGED, hdev, dev_class, 3, nullptr);
}

void mgmt_set_local_name_complete(hci_dev* hdev, const u8* name, u8 status) {
    if (status) return;
    u8 ev[260] = {};
    memcpy(ev, name, 248);
    memcpy(ev + 249, hdev->short_name, 10);
    // A pending command means user space set the name. Its socket is left out of the event, since
    // it gets a reply of its own.
    pending_cmd* c = pending_find(MGMT_OP_SET_LOCAL_NAME, hdev);
    if (!c) {
        // Without such a command the name was written some other way, so the stored copy follows
        // what the controller confirmed.
        memcpy(hdev->dev_name, name, sizeof hdev->dev_name);
        // The name written while powering on is no change.
        if (pending_find(MGMT_OP_SET_POWERED, hdev)) return;
    }
    mgmt_event(MGMT_EV_LOCAL_NAME_CHANGED, hdev, ev, sizeof ev, c ? c->sk : nullptr);
}

void mgmt_device_connected(hci_dev* hdev, hci_conn* conn, u32 flags, const u8* name, u8 name_len) {
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    // Address info, flags, EIR length; then the advertising that led to
    // the link, or a name field and a class field.
    u8 ev[13 + 2 + 248 + 5] = {};
    memcpy(ev, &conn->dst, 6);
    // The link tells just public (0) or random for LE peers, whereas the event uses one numbering
    // for all three kinds of address.
    ev[6] = conn->type != LE_LINK ? BDADDR_BREDR : conn->dst_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
    put_le32(flags, ev + 7);
    u16 eir_len = 0;
    // Advertising data, when there is any, is passed on as it came, and neither the name nor the
    // class is added to it. Otherwise the fields are built here, the name cut to 248 bytes.
    if (conn->report_data_len) {
        memcpy(ev + 13, conn->report_data, conn->report_data_len);
        eir_len = conn->report_data_len;
    } else if (name && name_len) {
        if (name_len > 248) name_len = 248;
        ev[13] = static_cast<u8>(name_len + 1);
        ev[14] = 0x09;  // complete local name
        memcpy(ev + 15, name, name_len);
        eir_len = static_cast<u16>(name_len + 2);
    }
    if (!conn->report_data_len && memcmp(conn->peer_class, "\0\0\0", 3)) {
        // Goes right behind the name field, or first if there was no name. An all-zero class is
        // treated as unknown and left out.
        u8* f = ev + 13 + eir_len;
        f[0] = 4;
        f[1] = 0x0D;  // class of device
        memcpy(f + 2, conn->peer_class, 3);
        eir_len = static_cast<u16>(eir_len + 5);
    }
    put_le16(eir_len, ev + 11);
    mgmt_event(MGMT_EV_DEVICE_CONNECTED, hdev, ev, 13u + eir_len, nullptr);
}

void mgmt_update_scan_settings(hci_dev* hdev, u8 scan) {
    mutex_guard guard(&hdev->lock);
    // The flags follow a scan mode that was written to the controller without a management
    // command. They are kept right even for an unmanaged controller, but the events and the
    // advertising update below need a managed one.
    bool changed = (scan & SCAN_PAGE) ? !test_and_set_bit(HCI_CONNECTABLE, &hdev->dev_flags)
                                      : test_and_clear_bit(HCI_CONNECTABLE, &hdev->dev_flags);
    if (scan & SCAN_INQUIRY) {
        changed |= !test_and_set_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
    } else {
        clear_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags);
        changed |= test_and_clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
    }
    if (test_bit(HCI_MGMT, &hdev->dev_flags) && changed) {
        // Page and inquiry scan belong to BR/EDR, so a change of them implies that it is in use.
        set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
        // The advertising flags say whether we are discoverable.
        if (test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) {
            hci_request req;
            hci_req_init(&req, hdev);
            add_adv_data(&req);
            hci_req_run(&req, nullptr);
        }
        new_settings(hdev, nullptr);
    }
}

void mgmt_discov_off(work_item* w) {
    hci_dev* hdev = container_of(to_delayed_work(w), hci_dev, discov_off);
    mutex_lock(&hdev->lock);
    // Both flags go before the request is built, as the class and the advertising data are derived
    // from them.
    clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
    clear_bit(HCI_LIMITED_DISCOVERABLE, &hdev->dev_flags);
    // Page scan alone now; the class's limited bit and the advertising
    // flags stop saying discoverable too.
    hci_request req;
    hci_req_init(&req, hdev);
    if (test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags)) {
        const u8 scan = SCAN_PAGE;
        hci_req_add(&req, HCI_OP_WRITE_SCAN_ENABLE, 1, &scan);
    }
    add_class(&req);
    add_adv_data(&req);
    hci_req_run(&req, nullptr);
    // The period is used up. A later discoverable command brings its own time-out.
    hdev->discov_timeout = 0;
    new_settings(hdev, nullptr);
    mutex_unlock(&hdev->lock);
}

namespace {
void interleaved_inquiry_complete(hci_dev* hdev, u8 status, u16) {
    // Success needs nothing here, as the inquiry now runs by itself. If it could not start, the
    // discovery has no phase left and ends.
    if (!status) return;
    bt_err("Failed to start inquiry: status %d\n", status);
    mutex_lock(&hdev->lock);
    hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
    mutex_unlock(&hdev->lock);
}

void le_scan_disable_complete(hci_dev* hdev, u8 status, u16) {
    if (status) {
        bt_err("Failed to disable LE scanning: status %d\n", status);
        return;
    }
    mutex_lock(&hdev->lock);
    // Tells le_scan_restart_complete that the timed scan is over, so it does not arm the end timer
    // again.
    hdev->discovery.scan_start = 0;
    // If the discovery was stopped or moved on in the meantime, its state is left alone.
    if (hdev->discovery.state == DISCOVERY_FINDING) {
        // An LE-only discovery is over with its scan. An interleaved one stays in the finding
        // state and starts its inquiry, half as long as that of a BR/EDR discovery.
        if (hdev->discovery_type != DISCOV_TYPE_INTERLEAVED) {
            hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
        } else {
            // The LE phase is over: the BR/EDR phase ends with its inquiry.
            hci_inquiry_cache_flush(hdev);
            const hci_cp_inquiry cp = {{0x33, 0x8b, 0x9e}, DISCOV_INTERLEAVED_INQUIRY_LEN, 0};
            hci_request req;
            hci_req_init(&req, hdev);
            hci_req_add(&req, HCI_OP_INQUIRY, sizeof cp, &cp);
            if (int err = hci_req_run(&req, interleaved_inquiry_complete)) {
                bt_err("Inquiry request failed: err %d\n", err);
                hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
            }
        }
    }
    mutex_unlock(&hdev->lock);
}
}  // namespace

// The LE scan of a discovery ran its time.
void mgmt_le_scan_disable(work_item* w) {
    hci_dev* hdev = container_of(to_delayed_work(w), hci_dev, le_scan_disable);
    // A restart still queued could switch the scan on again after this has switched it off. The
    // call also waits for one that is already running.
    cancel_delayed_work_sync(&hdev->le_scan_restart);
    hci_request req;
    hci_req_init(&req, hdev);
    hci_req_add_le_scan_disable(&req);
    if (int err = hci_req_run(&req, le_scan_disable_complete))
        bt_err("Disable LE scanning request failed: err %d\n", err);
}

namespace {
void le_scan_restart_complete(hci_dev* hdev, u8 status, u16) {
    if (status) {
        bt_err("Failed to restart LE scan: status %d\n", status);
        return;
    }
    mutex_lock(&hdev->lock);
    discovery_state_rec& d = hdev->discovery;
    if (test_bit(HCI_QUIRK_STRICT_DUPLICATE_FILTER, &hdev->quirks) && d.scan_start) {
        // The restart put the scan's end timer aside: what is left of the
        // planned scan (unsigned difference: the tick count may wrap).
        const unsigned long elapsed = jiffies - d.scan_start;
        const unsigned long left = elapsed > d.scan_length ? 0 : d.scan_length - elapsed;
        queue_delayed_work(hdev->req_wq, &hdev->le_scan_disable, left);
    }
    mutex_unlock(&hdev->lock);
}
}  // namespace

// A filtered discovery on a controller with a strict duplicate filter
// found a device: scan anew so that it and others are reported again.
void mgmt_le_scan_restart(work_item* w) {
    hci_dev* hdev = container_of(to_delayed_work(w), hci_dev, le_scan_restart);
    // The scan may have ended during the delay, and then it must not be started again.
    if (!test_bit(HCI_LE_SCAN, &hdev->dev_flags)) return;
    hci_request req;
    hci_req_init(&req, hdev);
    hci_req_add_le_scan_disable(&req);
    // The scan parameters set by trigger_discovery still hold, so switching off and on is enough.
    const u8 on[2] = {0x01, 0x01};  // enabled, duplicates filtered
    hci_req_add(&req, HCI_OP_LE_SET_SCAN_ENABLE, sizeof on, on);
    if (int err = hci_req_run(&req, le_scan_restart_complete)) bt_err("Restart LE scan request failed: err %d\n", err);
}

void restart_le_scan(hci_dev* hdev) {
    constexpr unsigned long RESTART_DELAY_MS = 200;
    if (!test_bit(HCI_LE_SCAN, &hdev->dev_flags)) return;
    const discovery_state_rec& d = hdev->discovery;
    // The delay gathers several finds into one restart: while the work is queued, queueing it
    // again changes nothing. If the scan ends within the next 200 ms, no restart is planned.
    const unsigned long delay = msecs_to_jiffies(RESTART_DELAY_MS);
    // Not worth it in the scan's last moments.
    if (d.scan_start && time_after(jiffies + delay, d.scan_start + d.scan_length)) return;
    queue_delayed_work(hdev->req_wq, &hdev->le_scan_restart, delay);
}

// ---- Identity resolving and signing keys, privacy ----

// Our private address ran its time: advertising starts again on a new one
// (scans and connections make theirs as they start).
void mgmt_rpa_expired(work_item* w) {
    hci_dev* hdev = container_of(to_delayed_work(w), hci_dev, rpa_expired);
    // Marks the address as used up, so that a new one is made the next time one is needed, even if
    // nothing is advertising now.
    set_bit(HCI_RPA_EXPIRED, &hdev->dev_flags);
    mutex_lock(&hdev->lock);
    // Restarting goes through add_enable_advertising, which stops the advertising, picks the own
    // address and starts again. With the controller off the mark above is enough.
    if (test_bit(HCI_ADVERTISING, &hdev->dev_flags) && hdev_is_powered(hdev)) {
        hci_request req;
        hci_req_init(&req, hdev);
        add_enable_advertising(&req);
        hci_req_run(&req, nullptr);
    }
    mutex_unlock(&hdev->lock);
}

namespace mgmt_core {

// Our identity key (handed to peers that pair) and whether to use private
// addresses; only while powered off, as the controller's addresses follow.
int set_privacy(struct sock* sk, hci_dev* hdev, const u8* data, u16) {
    const u16 op = MGMT_OP_SET_PRIVACY;
    if (!lmp_le_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    if (data[0] > 1) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    mutex_lock(&hdev->lock);
    if (hdev_is_powered(hdev)) {
        mutex_unlock(&hdev->lock);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_REJECTED);
    }
    bool changed;
    // Set whether privacy goes on or off: resolving the private addresses of peers does not depend
    // on using one ourselves.
    set_bit(HCI_RPA_RESOLVING, &hdev->dev_flags);
    if (data[0]) {
        changed = !test_and_set_bit(HCI_PRIVACY, &hdev->dev_flags);
        // The parameters are the mode byte and the 16-byte key. Switching privacy off wipes the
        // key, so a later switch-on has to supply it again.
        memcpy(hdev->irk, data + 1, 16);
        set_bit(HCI_RPA_EXPIRED, &hdev->dev_flags);  // a fresh address at next use
    } else {
        changed = test_and_clear_bit(HCI_PRIVACY, &hdev->dev_flags);
        memset(hdev->irk, 0, 16);
        clear_bit(HCI_RPA_EXPIRED, &hdev->dev_flags);
    }
    const int err = send_settings_rsp(sk, op, hdev);
    if (changed) new_settings(hdev, sk);
    mutex_unlock(&hdev->lock);
    return err < 0 ? err : 0;
}

// Replaces the peers' identity keys: a count, then address, type and key
// of each; identity addresses only (public, or static random).
int load_irks(struct sock* sk, hci_dev* hdev, const u8* data, u16 len) {
    const u16 op = MGMT_OP_LOAD_IRKS;
    if (!lmp_le_capable(hdev)) return cmd_status(sk, hdev->id, op, MGMT_STATUS_NOT_SUPPORTED);
    // Each entry is an address (6), its type (1) and the key (16).
    constexpr unsigned info = 23;
    const u16 count = get_le16(data);
    // (65535 - 2) / 23 = 2849 entries at most, so the expected length stays within the header's 16
    // bits. Two entries take 2 + 46 = 48 bytes.
    constexpr u16 max_count = (0xffff - 2) / info;
    if (count > max_count) {
        bt_err("load_irks: too big irk_count value %u\n", count);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    const unsigned expected = 2u + info * count;
    if (len != expected) {
        bt_err("load_irks: expected %u bytes, got %u bytes\n", expected, len);
        return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    const u8* keys = data + 2;
    // Every entry is checked before any is stored. One bad entry refuses the whole list and leaves
    // the present keys untouched.
    for (unsigned i = 0; i < count; ++i) {
        const u8* k = keys + info * i;
        // A random address is static when the top two bits of its last byte are both set: 0xc5
        // qualifies, 0x45 does not.
        const bool identity = k[6] == BDADDR_LE_PUBLIC || (k[6] == BDADDR_LE_RANDOM && (k[5] & 0xc0) == 0xc0);
        if (!identity) return cmd_status(sk, hdev->id, op, MGMT_STATUS_INVALID_PARAMS);
    }
    mutex_lock(&hdev->lock);
    hci_smp_irks_clear(hdev);
    static constexpr bdaddr_t none = {};
    for (unsigned i = 0; i < count; ++i) {
        const u8* k = keys + info * i;
        bdaddr_t ba;
        memcpy(&ba, k, 6);
        // The type is turned from the management numbering into 0 for public and 1 for random. No
        // private address of the peer is known yet, so an empty one is passed.
        hci_add_irk(hdev, &ba, k[6] == BDADDR_LE_PUBLIC ? 0 : 1, k + 7, &none);
    }
    set_bit(HCI_RPA_RESOLVING, &hdev->dev_flags);
    mutex_unlock(&hdev->lock);
    return cmd_complete(sk, hdev->id, op, 0, nullptr, 0);
}

}  // namespace mgmt_core

void mgmt_new_irk(hci_dev* hdev, const smp_irk* irk, bool persistent) {
    // Thirty bytes: the store hint, the private address last seen, the identity address with its
    // type, and the key. `persistent` tells user space whether to keep it.
    u8 ev[30];
    ev[0] = persistent;
    memcpy(ev + 1, &irk->rpa, 6);
    memcpy(ev + 7, &irk->bdaddr, 6);
    ev[13] = irk->addr_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
    memcpy(ev + 14, irk->val, 16);
    mgmt_event(MGMT_EV_NEW_IRK, hdev, ev, sizeof ev, nullptr);
}

void mgmt_new_conn_param(hci_dev* hdev, const bdaddr_t* bdaddr, u8 bdaddr_type, u8 store_hint, u16 min_interval,
                         u16 max_interval, u16 latency, u16 timeout) {
    // Only an identity address lasts long enough to store them under.
    if (bdaddr_type != 0 && (bdaddr->b[5] & 0xc0) != 0xc0) return;
    // Sixteen bytes: the hint, the address and its type, then four little-endian values.
    u8 ev[16];
    ev[0] = store_hint;
    memcpy(ev + 1, bdaddr, 6);
    ev[7] = bdaddr_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
    put_le16(min_interval, ev + 8);
    put_le16(max_interval, ev + 10);
    put_le16(latency, ev + 12);
    put_le16(timeout, ev + 14);
    mgmt_event(MGMT_EV_NEW_CONN_PARAM, hdev, ev, sizeof ev, nullptr);
}

void mgmt_new_csrk(hci_dev* hdev, const smp_csrk* csrk, bool persistent) {
    u8 ev[25];
    // A key of a private address that changes is worth nothing later.
    const bool static_or_public = csrk->addr_type == 0 || (csrk->bdaddr.b[5] & 0xc0) == 0xc0;
    // The key is still reported, but with a store hint of 0 when the address is a changing private
    // one. For a public or static address the caller's choice stands.
    ev[0] = static_or_public ? persistent : 0;
    memcpy(ev + 1, &csrk->bdaddr, 6);
    ev[7] = csrk->addr_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
    ev[8] = csrk->master;
    memcpy(ev + 9, csrk->val, 16);
    mgmt_event(MGMT_EV_NEW_CSRK, hdev, ev, sizeof ev, nullptr);
}
