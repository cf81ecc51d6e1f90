// A peer on one ACL link opening channel after channel to a listener, and
// sending configuration requests that never finish, makes the host keep a
// bounded number of channels and no growing memory: past the listener's
// backlog a request is refused for resources, and a configuration that
// keeps continuing is refused once its options fill the channel's buffer.
// LE credit-based channels are bounded the same way.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/vmstat.h>

#include "scripted_controller.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr u16 handle = 0x0042, le_handle = 0x0044;
constexpr u16 psm = 0x1001, le_psm = 0x0081;
constexpr int backlog = 4;

// One signalling command from the peer, on the BR/EDR link unless `le`.
void peer_sig(hci_dev* hdev, u8 code, u8 ident, const u8* data, u16 len, bool le = false) {
    u8 cmd[64];
    cmd[0] = code, cmd[1] = ident;
    put_le16(len, cmd + 2);
    memcpy(cmd + 4, data, len);
    ctl_acl_in(hdev, le ? le_handle : handle, le ? L2CAP_CID_LE_SIGNALING : L2CAP_CID_SIGNALING, cmd,
               static_cast<u16>(4 + len));
}

u8 ident(unsigned i) { return static_cast<u8>(i % 255 + 1); }

// Sockets /proc/net/l2cap lists (its lines after the header).
int listed_sockets() {
    kernel_ds_scope ds;
    sysfs_files proc("/ktl2f", "proc");
    static char text[8192];
    if (!proc.mounted() || proc.read("net/l2cap", text, sizeof text) <= 0) return -1;
    int lines = 0;
    for (const char* p = text; *p; ++p) lines += *p == '\n';
    return lines - 1;
}

void conn_request(hci_dev* hdev, unsigned i, u16 scid) {
    u8 d[4];
    put_le16(psm, d);
    put_le16(scid, d + 2);
    peer_sig(hdev, L2CAP_CONN_REQ, ident(i), d, sizeof d);
}

}  // namespace

KTEST_SUITE(l2cap_flood) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    const int listed = listed_sockets();
    KT_ASSERT(t, listed >= 0);
    socket* sock = listener(psm, BDADDR_BREDR, backlog);
    KT_ASSERT(t, sock);
    hci_conn* hcon = ctl_link_up(hdev, ACL_LINK, {{1, 2, 3, 4, 5, 6}}, handle, 1);
    KT_ASSERT(t, hcon);
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    KT_ASSERT(t, conn);
    const unsigned fixed = channels(conn, -1);

    // Channel after channel: the listener's backlog bounds what is kept.
    // The first requests fill the caches the path uses; what the rest add
    // is what the flood keeps.
    constexpr unsigned warm = 200, flood = 2000;
    long before = 0;
    for (unsigned i = 0; i < flood; i++) {
        if (i == warm) before = slab_pages();
        conn_request(hdev, i, static_cast<u16>(0x0040 + i));
    }
    const unsigned kept = channels(conn, -1) - fixed;
    KT_EXPECT(t, kept >= 1u);
    KT_EXPECT(t, kept <= static_cast<unsigned>(backlog) + 1);
    KT_EXPECT_EQ(t, ctl.sig[L2CAP_CONN_RSP], flood);
    KT_EXPECT_EQ(t, ctl.conn_no_mem, flood - kept);
    // Slack for what the rest of the system allocates meanwhile (a boot
    // still probing), far below what thousands of kept sockets would take.
    pr_info("l2cap flood: %u channels kept, slab %ld pages more\n", kept, slab_pages() - before);
    KT_EXPECT(t, slab_pages() - before <= 32);

    // The features answer moves the kept channels on to configuration,
    // which the peer never finishes.
    u8 feat[8] = {};
    put_le16(L2CAP_IT_FEAT_MASK, feat);
    peer_sig(hdev, L2CAP_INFO_RSP, conn->info_req_ident, feat, sizeof feat);
    KT_EXPECT_EQ(t, channels(conn, STATE_CONFIG), kept);
    l2cap_chan* chan = nullptr;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels))
        if (c->state == STATE_CONFIG) chan = c;
    mutex_unlock(&conn->chan_lock);
    KT_ASSERT(t, chan);

    // A configuration request continued without end: each piece carries
    // an MTU option; once the buffer is full the rest are refused.
    const unsigned accepted_before = ctl.sig[L2CAP_CONF_RSP];
    long before_conf = 0;
    constexpr unsigned pieces = 1000;
    for (unsigned i = 0; i < pieces; i++) {
        if (i == warm) before_conf = slab_pages();
        u8 d[8];
        put_le16(chan->local_cid, d);
        put_le16(L2CAP_CONF_FLAG_CONTINUATION, d + 2);
        d[4] = L2CAP_CONF_MTU, d[5] = 2;
        put_le16(672, d + 6);
        peer_sig(hdev, L2CAP_CONF_REQ, ident(i), d, sizeof d);
    }
    KT_EXPECT_EQ(t, ctl.sig[L2CAP_CONF_RSP] - accepted_before, pieces);
    KT_EXPECT(t, static_cast<unsigned>(chan->conf_opts_len) <= sizeof chan->conf_opts);
    KT_EXPECT_EQ(t, chan->state, STATE_CONFIG);
    KT_EXPECT(t, slab_pages() - before_conf <= 32);
    KT_EXPECT_EQ(t, channels(conn, -1) - fixed, kept);

    sock_release(sock);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    // The children never accepted went with their link, off the list too.
    KT_EXPECT_EQ(t, listed_sockets(), listed);
    scripted_controller_down(hdev);
}

// The same on an LE link with credit-based channels: they are ready at
// once and wait to be accepted, so the backlog again bounds them.
KTEST_SUITE(l2cap_le_flood) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    socket* sock = listener(le_psm, BDADDR_LE_PUBLIC, backlog);
    KT_ASSERT(t, sock);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{9, 8, 7, 6, 5, 0xc4}}, le_handle, 1);
    KT_ASSERT(t, hcon);
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    KT_ASSERT(t, conn);
    const unsigned fixed = channels(conn, -1);
    constexpr unsigned warm = 200, flood = 2000;
    long before = 0;
    for (unsigned i = 0; i < flood; i++) {
        if (i == warm) before = slab_pages();
        u8 d[10];
        put_le16(le_psm, d);
        put_le16(static_cast<u16>(0x0040 + i), d + 2);
        put_le16(256, d + 4);
        put_le16(64, d + 6);
        put_le16(10, d + 8);
        peer_sig(hdev, L2CAP_LE_CONN_REQ, ident(i), d, sizeof d, true);
    }
    const unsigned kept = channels(conn, -1) - fixed;
    pr_info("l2cap le flood: %u channels kept, slab %ld pages more\n", kept, slab_pages() - before);
    KT_EXPECT(t, kept >= 1u);
    KT_EXPECT(t, kept <= static_cast<unsigned>(backlog) + 1);
    KT_EXPECT_EQ(t, channels(conn, STATE_CONNECTED), kept);
    KT_EXPECT_EQ(t, ctl.sig[L2CAP_LE_CONN_RSP], flood);
    KT_EXPECT_EQ(t, ctl.conn_no_mem, flood - kept);
    KT_EXPECT(t, slab_pages() - before <= 32);
    sock_release(sock);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
