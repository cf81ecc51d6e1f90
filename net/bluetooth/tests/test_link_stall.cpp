// A link whose packets the controller never reports done (no credit back
// for 45 s) is disconnected as any other link is: the master asks the
// peer's clock offset first and the link is marked disconnecting, so the
// idle teardown does not send a second Disconnect.
#include <net/bluetooth/hci_core.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>

#include "scripted_controller.h"

namespace {

constexpr bdaddr_t stalled_peer = {{0x07, 0x00, 0x5c, 0x5c, 0x5c, 0x5c}};

}  // namespace

KTEST_SUITE(stalled_link_disconnected) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* c = ctl_link_up(hdev, ACL_LINK, stalled_peer, 0x0047, 0);
    KT_ASSERT(t, c);
    settle(hdev);
    ctl.ncmds = 0;
    c->sent = 1;
    hdev->acl_cnt = 0;
    hdev->acl_last_tx = jiffies - msecs_to_jiffies(46000);
    queue_work(hdev->wq, &hdev->tx_work);
    settle(hdev);

    KT_EXPECT_EQ(t, c->state, BT_CONN_DISCONN);
    KT_ASSERT(t, ctl.ncmds == 2);
    KT_EXPECT_EQ(t, ctl.cmds[0].opcode, HCI_OP_READ_CLOCK_OFFSET);
    KT_EXPECT_EQ(t, ctl.cmds[1].opcode, HCI_OP_DISCONNECT);
    KT_EXPECT_EQ(t, get_le16(ctl.cmds[1].params), 0x0047);
    KT_EXPECT_EQ(t, ctl.cmds[1].params[2], 0x13);

    mutex_lock(&hdev->lock);
    hci_conn_del(c);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
