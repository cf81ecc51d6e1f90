// Events that only tell the host about a device or a link: its clock
// offset, packet types, page scan repetition mode and host features go
// where a later page or pairing looks for them; and the completions of
// commands that read a link's or the controller's settings.
#include <net/bluetooth/hci_core.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

constexpr bdaddr_t peer = {{0x07, 0x00, 0x5a, 0x5a, 0x5a, 0x5a}};
constexpr u16 handle = 0x0031;

// A link of `type` to the peer, up on `handle`.
hci_conn* link_up(hci_dev* hdev, u8 type) {
    mutex_lock(&hdev->lock);
    hci_conn* c = hci_conn_add(hdev, type, &peer);
    if (c) {
        c->state = BT_CONN_CONNECTED;
        c->handle = handle;
    }
    mutex_unlock(&hdev->lock);
    return c;
}

unsigned voice_notices;
void count_voice(hci_dev*, unsigned evt) { voice_notices += evt == 3; }

// A Command Complete of `opcode` with these return parameters.
void complete(hci_dev* hdev, u16 opcode, const u8* rp, u8 len) {
    u8 ev[16] = {1};
    put_le16(opcode, ev + 1);
    memcpy(ev + 3, rp, len);
    ctl_event(hdev, 0x0e, ev, static_cast<u8>(3 + len));
}

}  // namespace

KTEST_SUITE(link_info_events) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    inquiry_info info = {};
    info.bdaddr = peer;
    hci_conn* c = link_up(hdev, ACL_LINK);
    mutex_lock(&hdev->lock);
    hci_inquiry_cache_update(hdev, &info, -50, 0, true);
    inquiry_entry* e = hci_inquiry_cache_lookup(hdev, &peer);
    mutex_unlock(&hdev->lock);
    KT_ASSERT(t, c && e);

    u8 clock[5] = {0x00};
    put_le16(handle, clock + 1);
    put_le16(0x8123, clock + 3);
    ctl_event(hdev, 0x1c, clock, sizeof clock);
    KT_EXPECT_EQ(t, e->data.clock_offset, 0x8123);
    clock[0] = 0x0c;  // a failed read leaves it
    put_le16(0x0001, clock + 3);
    ctl_event(hdev, 0x1c, clock, sizeof clock);
    KT_EXPECT_EQ(t, e->data.clock_offset, 0x8123);

    u8 ptype[5] = {0x00};
    put_le16(handle, ptype + 1);
    put_le16(0xcc18, ptype + 3);
    ctl_event(hdev, 0x1d, ptype, sizeof ptype);
    KT_EXPECT_EQ(t, c->pkt_type, 0xcc18);

    u8 rep[7];
    memcpy(rep, &peer, 6);
    rep[6] = 0x02;
    ctl_event(hdev, 0x20, rep, sizeof rep);
    KT_EXPECT_EQ(t, e->data.pscan_rep_mode, 0x02);

    // Host features with Secure Simple Pairing (host support, bit 0).
    u8 host[14] = {};
    memcpy(host, &peer, 6);
    host[6] = 0x01;
    host[13] = 0x80;
    ctl_event(hdev, 0x3d, host, sizeof host);
    KT_EXPECT_EQ(t, e->ssp_mode, 1);
    KT_EXPECT_EQ(t, c->peer_features[1][0], 0x01);
    KT_EXPECT_EQ(t, c->peer_features[1][7], 0x80);

    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    hci_inquiry_cache_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

KTEST_SUITE(setting_completions) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hdev->notify = count_voice;
    voice_notices = 0;
    hci_conn* c = link_up(hdev, ACL_LINK);
    KT_ASSERT(t, c);
    const u8 lo = handle & 0xff, hi = handle >> 8;
    struct row {
        u16 opcode;
        u8 rp[8];
        u8 len;
    } static constexpr rows[] = {
        {0x0809, {0x00, lo, hi, 0x01}, 4},        // Role Discovery: slave
        {0x080c, {0x00, lo, hi, 0x05, 0x00}, 5},  // Read Link Policy: switch and sniff
        {0x080e, {0x00, 0x0f, 0x00}, 3},          // Read Default Link Policy
        {0x0403, {0x00}, 1},                      // Periodic Inquiry Mode
        {0x0c25, {0x00, 0x63, 0x00}, 3},          // Read Voice Setting: transparent
        {0x0c25, {0x00, 0x63, 0x00}, 3},          // the same again: no notice
    };
    for (const row& r : rows) complete(hdev, r.opcode, r.rp, r.len);
    KT_EXPECT_EQ(t, c->role, 1);
    KT_EXPECT_EQ(t, c->link_policy, 0x0005);
    KT_EXPECT_EQ(t, hdev->link_policy, 0x000f);
    KT_EXPECT(t, test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags));
    KT_EXPECT_EQ(t, hdev->voice_setting, 0x0063);
    KT_EXPECT_EQ(t, voice_notices, 1u);
    constexpr u8 ok[] = {0x00};
    complete(hdev, 0x0404, ok, 1);  // Exit Periodic Inquiry Mode
    KT_EXPECT(t, !test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags));

    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// A completed Reset: the host forgets what the controller forgot (its
// advertising and scan data, the LE white list, the scan type), so that
// they are written again.
KTEST_SUITE(reset_completion_forgets) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    mutex_lock(&hdev->lock);
    KT_EXPECT_EQ(t, hci_bdaddr_list_add(&hdev->le_white_list, &peer, 0), 0);
    mutex_unlock(&hdev->lock);
    hdev->adv_data_len = hdev->scan_rsp_data_len = 3;
    hdev->adv_data[0] = hdev->scan_rsp_data[0] = 2;
    hdev->le_scan_type = 0x01;
    set_bit(HCI_FAST_CONNECTABLE, &hdev->dev_flags);
    set_bit(HCI_LE_ADV, &hdev->dev_flags);
    constexpr u8 ok[] = {0x00};
    complete(hdev, HCI_OP_RESET, ok, 1);
    KT_EXPECT(t, list_empty(&hdev->le_white_list));
    KT_EXPECT_EQ(t, hdev->adv_data_len + hdev->scan_rsp_data_len, 0);
    KT_EXPECT_EQ(t, hdev->adv_data[0] + hdev->scan_rsp_data[0], 0);
    KT_EXPECT_EQ(t, hdev->le_scan_type, 0x00);
    KT_EXPECT(t, !test_bit(HCI_FAST_CONNECTABLE, &hdev->dev_flags) && !test_bit(HCI_LE_ADV, &hdev->dev_flags));
    scripted_controller_down(hdev);
}

// Written settings the controller took, as a raw socket writes them
// (no management interface): the host's own settings follow them.
KTEST_SUITE(raw_setting_writes) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    clear_bit(HCI_MGMT, &hdev->dev_flags);
    const auto write = [&](u16 opcode, u8 a, u8 b, u8 len) {
        const u8 cp[2] = {a, b};
        KT_EXPECT_EQ(t, hci_send_cmd(hdev, opcode, len, cp), 0);
        settle(hdev);
    };
    write(HCI_OP_WRITE_SSP_MODE, 1, 0, 1);
    KT_EXPECT(t, test_bit(HCI_SSP_ENABLED, &hdev->dev_flags));
    KT_EXPECT_EQ(t, hdev->features[1][0] & 0x01, 0x01);
    write(HCI_OP_WRITE_LE_HOST_SUPPORTED, 1, 1, 2);
    KT_EXPECT_EQ(t, hdev->features[1][0] & 0x06, 0x06);
    KT_EXPECT(t, test_bit(HCI_LE_ENABLED, &hdev->dev_flags));
    write(HCI_OP_WRITE_LE_HOST_SUPPORTED, 0, 0, 2);
    KT_EXPECT_EQ(t, hdev->features[1][0] & 0x06, 0x00);
    KT_EXPECT(t, !test_bit(HCI_LE_ENABLED, &hdev->dev_flags));
    write(HCI_OP_WRITE_SSP_MODE, 0, 0, 1);
    KT_EXPECT(t, !test_bit(HCI_SSP_ENABLED, &hdev->dev_flags));
    scripted_controller_down(hdev);
}

// An LE link whose encryption the controller refuses to start is
// disconnected (authentication failure), not left up unencrypted.
KTEST_SUITE(le_start_enc_refused) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* c = link_up(hdev, LE_LINK);
    KT_ASSERT(t, c);
    ctl.status_ops[0] = HCI_OP_LE_START_ENC;
    ctl.status = 0x0c;  // command disallowed
    const u8 ltk[16] = {1};
    hci_le_start_enc(c, 0, 0, ltk, 16);
    settle(hdev);
    bool disconnected = false;
    for (unsigned k = 0; k < ctl.ncmds; ++k)
        disconnected |= ctl.cmds[k].opcode == HCI_OP_DISCONNECT && ctl.cmds[k].params[2] == 0x05;
    KT_EXPECT(t, disconnected);
    KT_EXPECT(t, !test_bit(LF_ENCRYPT_PENDING, &c->link_flags));

    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// The last bring-up stage of a controller with connectionless slave
// broadcast (both roles), the synchronisation train and ping: the second
// page of the event mask asks for their events, and the codecs and the
// train parameters are read where the controller has the commands.
KTEST_SUITE(bringup_last_stage) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    clear_bit(HCI_UP, &hdev->flags);
    hdev->bdaddr = peer;
    hdev->features[2][0] = 0x07;
    hdev->features[2][1] = 0x02;
    hdev->commands[22] = 0x04;
    hdev->commands[29] = 0x20;
    const int opened = hci_dev_do_open(hdev);
    KT_EXPECT_EQ(t, opened, 0);
    const u8* mask = nullptr;
    bool codecs = false, train = false;
    for (unsigned k = 0; k < ctl.ncmds; ++k) {
        const sent_cmd& c = ctl.cmds[k];
        if (c.opcode == 0x0c63) mask = c.params;
        codecs |= c.opcode == 0x100b;
        train |= c.opcode == 0x0c77;
    }
    KT_ASSERT(t, mask);
    KT_EXPECT_EQ(t, mask[1], 0xc0);
    KT_EXPECT_EQ(t, mask[2], 0xbf);
    KT_EXPECT(t, codecs && train);
    hci_dev_do_close(hdev);
    scripted_controller_down(hdev);
}
