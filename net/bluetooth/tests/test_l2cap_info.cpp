// The information exchange that opens a BR/EDR link ends however the
// peer answers, so that channels asked for meanwhile go on.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/delay.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "scripted_controller.h"

namespace {

constexpr u16 psm = 0x1005;
constexpr int backlog = 4;

// How a peer answers the host's information requests on a new link.
struct info_case {
    const char* what;
    u16 type;         // the type its feature answer names
    bool fixed_bit;   // the answer announces fixed channels
    bool fixed_rsp;   // and the fixed-channel request is answered
    bool wait;        // the exchange ends only by the time-out
};
constexpr info_case info_cases[] = {
    {"features only", L2CAP_IT_FEAT_MASK, false, false, false},
    {"features and fixed channels", L2CAP_IT_FEAT_MASK, true, true, false},
    {"fixed-channel request unanswered", L2CAP_IT_FEAT_MASK, true, false, true},
    {"answer of another type", 0x0005, false, false, false},
};

void info_rsp(hci_dev* hdev, u16 handle, u8 ident, u16 type, u32 value) {
    u8 c[12] = {L2CAP_INFO_RSP, ident, 8, 0};
    put_le16(type, c + 4);
    put_le32(value, c + 8);
    ctl_acl_in(hdev, handle, L2CAP_CID_SIGNALING, c, sizeof c);
}

}  // namespace

// However the peer's answers to the information requests go, the exchange
// ends (by the answers or by the time-out) and a channel asked for
// meanwhile goes on to configuration: one left waiting would hold the
// link's channels, refused once the listener's backlog is full.
KTEST_SUITE(l2cap_info_exchange_ends) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    socket* server = listener(psm, BDADDR_BREDR, backlog);
    KT_ASSERT(t, server);
    u16 handle = 0x0060;
    for (const info_case& c : info_cases) {
        hci_conn* hcon = ctl_link_up(hdev, ACL_LINK, {{6, 5, 4, 3, 2, static_cast<u8>(handle)}}, handle, 0);
        KT_ASSERT(t, hcon);
        l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
        KT_ASSERT(t, conn && (conn->info_flags & INFO_FEAT_SENT));
        // The armed time-out holds the connection: one firing as the link
        // goes still finds it.
        KT_EXPECT_EQ(t, atomic_read(&conn->refs), 2);
        const u8 req[8] = {L2CAP_CONN_REQ, 1, 4, 0, psm & 0xff, psm >> 8, 0x40, 0x00};
        ctl_acl_in(hdev, handle, L2CAP_CID_SIGNALING, req, sizeof req);
        info_rsp(hdev, handle, conn->info_req_ident, c.type, c.fixed_bit ? L2CAP_FEAT_FIXED_CHAN : 0);
        if (c.fixed_rsp) info_rsp(hdev, handle, conn->info_req_ident, L2CAP_IT_FIXED_CHAN, L2CAP_FC_SIG_BREDR);
        KT_EXPECT_EQ(t, !!(conn->info_flags & INFO_FEAT_DONE), !c.wait);
        if (c.wait) {
            msleep(4500);
            settle(hdev);
        }
        const bool done = conn->info_flags & INFO_FEAT_DONE;
        KT_EXPECT_EQ(t, atomic_read(&conn->refs), 1);
        const unsigned configuring = channels(conn, STATE_CONFIG);
        if (!KT_EXPECT(t, done && configuring == 1))
            pr_info("l2cap info: %s: exchange %s, %u channels configuring\n", c.what, done ? "done" : "not done",
                    configuring);
        mutex_lock(&hdev->lock);
        hci_conn_hash_flush(hdev);
        mutex_unlock(&hdev->lock);
        ++handle;
    }
    sock_release(server);
    scripted_controller_down(hdev);
}
