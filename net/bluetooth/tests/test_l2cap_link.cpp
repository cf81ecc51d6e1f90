// L2CAP on the links under it: a channel whose link is lost learns why,
// a blocked peer gets no channels (and, on LE, is not heard), and frames
// that come while a link is still being set up are handled once it is up
// without the controller lock held, in order.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

constexpr u16 le_psm = 0x0081;
constexpr bdaddr_t setting_up = {{0x31, 0x32, 0x33, 0x34, 0x35, 0x36}};

// Where the first frame the host sent on `cid` (with signalling code
// `code`, or any) is among those sent; -1 for none.
int sent_at(u16 cid, int code) {
    for (unsigned i = 0; i < ctl.nout; i++)
        if (ctl.out[i].cid == cid && (code < 0 || (ctl.out[i].len && ctl.out[i].data[0] == code))) return int(i);
    return -1;
}

void peer_sig(hci_dev* hdev, u16 handle, u16 cid, u8 code, u8 ident, const u8* data, u16 len) {
    u8 cmd[32];
    cmd[0] = code, cmd[1] = ident;
    put_le16(len, cmd + 2);
    memcpy(cmd + 4, data, len);
    ctl_acl_in(hdev, handle, cid, cmd, static_cast<u16>(4 + len));
}

// The peer opens an LE credit-based channel to `le_psm`.
void le_conn_req(hci_dev* hdev, u16 handle, u16 scid) {
    u8 d[10];
    put_le16(le_psm, d);
    put_le16(scid, d + 2);
    put_le16(256, d + 4);
    put_le16(64, d + 6);
    put_le16(10, d + 8);
    peer_sig(hdev, handle, L2CAP_CID_LE_SIGNALING, L2CAP_LE_CONN_REQ, 1, d, sizeof d);
}

void disconn_complete(hci_dev* hdev, u16 handle, u8 reason) {
    u8 ev[4] = {0x00};
    put_le16(handle, ev + 1);
    ev[3] = reason;
    ctl_event(hdev, 0x05, ev, sizeof ev);
}

void flush_links(hci_dev* hdev) {
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
}

struct loss_case {
    u8 reason;
    int err;
};
constexpr loss_case losses[] = {
    {0x08, ETIMEDOUT},     // supervision time-out: the peer went out of range
    {0x13, ECONNRESET},    // the peer's user ended it
    {0x16, ECONNABORTED},  // ended here
    {0x05, EACCES},        // authentication failure
};

}  // namespace

// The reason the controller gives for a lost link reaches the sockets of
// its channels as their error.
KTEST_SUITE(l2cap_link_loss_reason) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    socket* server = listener(le_psm, BDADDR_LE_PUBLIC, 4);
    KT_ASSERT(t, server);
    u16 handle = 0x0050;
    for (const loss_case& c : losses) {
        hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{1, 2, 3, 4, 5, static_cast<u8>(handle)}}, handle, 1);
        KT_ASSERT(t, hcon);
        le_conn_req(hdev, handle, 0x0040);
        socket* child = nullptr;
        if (!KT_EXPECT_EQ(t, kernel_accept(server, &child, O_NONBLOCK), 0)) break;
        disconn_complete(hdev, handle, c.reason);
        if (!KT_EXPECT_EQ(t, child->sk->sk_err, c.err))
            pr_info("l2cap link loss: reason %#x gave error %d\n", c.reason, child->sk->sk_err);
        sock_release(child);
        ++handle;
    }
    sock_release(server);
    flush_links(hdev);
    scripted_controller_down(hdev);
}

// A link to a peer on the block list (for BR/EDR: no information request,
// the first thing a new link sends; for LE: no attribute channel for the
// listener, no answer to the peer's requests, also once the peer is
// blocked after its link came up).
KTEST_SUITE(l2cap_blocked_peer) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    socket* att = listener(0, BDADDR_LE_PUBLIC, 4, L2CAP_CID_ATT);
    socket* server = listener(le_psm, BDADDR_LE_PUBLIC, 4);
    KT_ASSERT(t, att && server);
    struct {
        u8 type;
        bool blocked;
    } const cases[] = {{ACL_LINK, false}, {ACL_LINK, true}, {LE_LINK, false}, {LE_LINK, true}};
    u16 handle = 0x0060;
    for (const auto& c : cases) {
        const bdaddr_t peer = {{9, 8, 7, 6, 5, static_cast<u8>(handle)}};
        const u8 mgmt_type = c.type == LE_LINK ? BDADDR_LE_PUBLIC : BDADDR_BREDR;
        mutex_lock(&hdev->lock);
        if (c.blocked) hci_bdaddr_list_add(&hdev->blacklist, &peer, mgmt_type);
        mutex_unlock(&hdev->lock);
        const unsigned info = ctl.sig[L2CAP_INFO_REQ], answered = ctl.sig[L2CAP_LE_CONN_RSP];
        hci_conn* hcon = ctl_link_up(hdev, c.type, peer, handle, 1);
        KT_ASSERT(t, hcon);
        settle(hdev);
        l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
        KT_ASSERT(t, conn);
        if (c.type == ACL_LINK) {
            KT_EXPECT_EQ(t, ctl.sig[L2CAP_INFO_REQ] - info, (c.blocked ? 0u : 1u));
        } else {
            KT_EXPECT_EQ(t, channels(conn, -1), (c.blocked ? 0u : 1u));  // the attribute channel
            le_conn_req(hdev, handle, 0x0041);
            KT_EXPECT_EQ(t, ctl.sig[L2CAP_LE_CONN_RSP] - answered, (c.blocked ? 0u : 1u));
            if (!c.blocked) {
                // Blocked while its link is up: not heard from then on.
                mutex_lock(&hdev->lock);
                hci_bdaddr_list_add(&hdev->blacklist, &peer, mgmt_type);
                mutex_unlock(&hdev->lock);
                le_conn_req(hdev, handle, 0x0042);
                KT_EXPECT_EQ(t, ctl.sig[L2CAP_LE_CONN_RSP] - answered, 1u);
            }
        }
        ++handle;
    }
    sock_release(att);
    sock_release(server);
    flush_links(hdev);
    mutex_lock(&hdev->lock);
    hci_bdaddr_list_clear(&hdev->blacklist);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// Frames on a BR/EDR link whose set-up has not finished wait; the remote
// features that finish it are handled under the controller lock, and the
// waiting frames (one for the Security Manager's BR/EDR channel, whose
// handler takes that lock, then an echo request) are handled after, in
// order.
KTEST_SUITE(l2cap_early_frames) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hdev->acl_mtu = 1021;
    hdev->acl_pkts = hdev->acl_cnt = 8;
    constexpr u16 handle = 0x0070;
    mutex_lock(&hdev->lock);
    hci_conn* hcon = hci_conn_add(hdev, ACL_LINK, &setting_up);
    if (hcon) {
        hcon->handle = handle;
        hcon->state = BT_CONN_CONFIG;
        hcon->role = 1;
        hci_conn_hold(hcon);
    }
    mutex_unlock(&hdev->lock);
    KT_ASSERT(t, hcon);
    const u8 pairing_req[7] = {0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07};
    ctl_acl_in(hdev, handle, L2CAP_CID_SMP_BREDR, pairing_req, sizeof pairing_req);
    const u8 hello[4] = {'e', 'c', 'h', 'o'};
    peer_sig(hdev, handle, L2CAP_CID_SIGNALING, L2CAP_ECHO_REQ, 7, hello, sizeof hello);
    KT_EXPECT_EQ(t, ctl.sig[L2CAP_ECHO_RSP], 0u);
    u8 features[11] = {0x00};
    put_le16(handle, features + 1);
    ctl_event(hdev, 0x0b, features, sizeof features);
    KT_EXPECT_EQ(t, hcon->state, BT_CONN_CONNECTED);
    KT_EXPECT_EQ(t, ctl.sig[L2CAP_ECHO_RSP], 1u);
    const int refused = sent_at(L2CAP_CID_SMP_BREDR, -1), echoed = sent_at(L2CAP_CID_SIGNALING, L2CAP_ECHO_RSP);
    KT_EXPECT(t, refused >= 0 && echoed > refused);
    flush_links(hdev);
    scripted_controller_down(hdev);
}

// A channel shows the address its link uses here, an LE link's random
// one too, and once the link is encrypted it shows the link's level.
KTEST_SUITE(l2cap_link_own_address_and_level) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    socket* att = listener(0, BDADDR_LE_PUBLIC, 4, L2CAP_CID_ATT);
    KT_ASSERT(t, att);
    constexpr bdaddr_t random = {{0x21, 0x22, 0x23, 0x24, 0x25, 0xc7}};
    const bdaddr_t peer = {{7, 7, 7, 7, 7, 0xc7}};
    mutex_lock(&hdev->lock);
    hci_conn* hcon = hci_conn_add(hdev, LE_LINK, &peer);
    if (hcon) {
        hcon->handle = 0x0070;
        hcon->state = BT_CONN_CONNECTED;
        hcon->role = 1;
        hcon->src_type = 1;
        hcon->src = random;
    }
    mutex_unlock(&hdev->lock);
    KT_ASSERT(t, hcon);
    hci_connect_cfm(hcon, 0);
    settle(hdev);
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    KT_ASSERT(t, conn && !list_empty(&conn->channels));
    l2cap_chan* chan = container_of(conn->channels.next, l2cap_chan, conn_node);
    KT_EXPECT(t, bacmp_eq(&chan->src, &random));
    KT_EXPECT_EQ(t, chan->src_type, BDADDR_LE_RANDOM);
    const u8 asked = chan->sec_level;
    hcon->security_level = SECURITY_HIGH;
    l2cap_security_cfm(hcon, 0, 1);
    KT_EXPECT_EQ(t, chan->sec_level, SECURITY_HIGH);
    hcon->security_level = SECURITY_MEDIUM;
    l2cap_security_cfm(hcon, 0, 1);
    KT_EXPECT_EQ(t, chan->sec_level, SECURITY_HIGH);
    KT_EXPECT(t, asked < SECURITY_HIGH);
    sock_release(att);
    flush_links(hdev);
    scripted_controller_down(hdev);
}

// A controller whose LE identity is its static address: a fixed-channel
// listener bound to that identity's type (random) gets the channel of
// each LE link.
KTEST_SUITE(l2cap_fixed_channel_on_static_identity) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hdev->static_addr = {{0x01, 0x02, 0x03, 0x04, 0x05, 0xc3}};
    clear_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    socket* att = listener(0, BDADDR_LE_RANDOM, 4, L2CAP_CID_ATT);
    KT_ASSERT(t, att);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{8, 8, 8, 8, 8, 0xc8}}, 0x0071, 1);
    KT_ASSERT(t, hcon && hcon->l2cap_data);
    settle(hdev);
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    bool att_made = false;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels))
        att_made |= c->local_cid == L2CAP_CID_ATT;
    mutex_unlock(&conn->chan_lock);
    KT_EXPECT(t, att_made);
    sock_release(att);
    flush_links(hdev);
    set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    scripted_controller_down(hdev);
}

// A peer that opens a channel before its name came back is reported
// connected then, so that management knows the device it serves.
KTEST_SUITE(l2cap_conn_request_reports_device) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    set_bit(HCI_MGMT, &hdev->dev_flags);
    hci_conn* hcon = ctl_link_up(hdev, ACL_LINK, {{9, 9, 9, 9, 9, 9}}, 0x0072, 1);
    KT_ASSERT(t, hcon);
    clear_bit(LF_MGMT_CONNECTED, &hcon->link_flags);
    u8 d[4];
    put_le16(0x1003, d);  // nobody listens: refused, yet the device is known
    put_le16(0x0040, d + 2);
    peer_sig(hdev, 0x0072, L2CAP_CID_SIGNALING, L2CAP_CONN_REQ, 1, d, sizeof d);
    KT_EXPECT(t, test_bit(LF_MGMT_CONNECTED, &hcon->link_flags));
    flush_links(hdev);
    clear_bit(HCI_MGMT, &hdev->dev_flags);
    scripted_controller_down(hdev);
}

// A credit-based channel a peer on a random address opens shows that
// address type, and the link's own address, as its fixed channels do.
KTEST_SUITE(l2cap_le_channel_addresses) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    socket* server = listener(le_psm, BDADDR_LE_PUBLIC, 4);
    KT_ASSERT(t, server);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{3, 3, 3, 3, 3, 0x43}}, 0x0073, 1);
    KT_ASSERT(t, hcon && hcon->l2cap_data);
    hcon->dst_type = 1;  // a resolvable private address
    le_conn_req(hdev, 0x0073, 0x0041);
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    l2cap_chan* chan = nullptr;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels))
        if (c->peer_cid == 0x0041) chan = c;
    mutex_unlock(&conn->chan_lock);
    KT_ASSERT(t, chan);
    KT_EXPECT_EQ(t, chan->dst_type, BDADDR_LE_RANDOM);
    bdaddr_t own;
    u8 own_type;
    l2cap_link_src(hcon, &own, &own_type);
    KT_EXPECT(t, bacmp_eq(&chan->src, &own) && chan->src_type == own_type);
    sock_release(server);
    flush_links(hdev);
    scripted_controller_down(hdev);
}
