// A controller that asks to accept link after link and completes none
// makes the host keep a bounded number: past the bound a request from a
// new address is refused for limited resources, while one from an address
// already waiting is answered again; a completed link makes room.
#include <net/bluetooth/hci_core.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

bdaddr_t peer(unsigned i) { return {{static_cast<u8>(i), static_cast<u8>(i >> 8), 0x5a, 0x5a, 0x5a, 0x5a}}; }

// Connection Request: address, class of device, ACL.
void request(hci_dev* hdev, const bdaddr_t& ba) {
    u8 ev[10] = {0};
    memcpy(ev, &ba, 6);
    ev[9] = ACL_LINK;
    ctl_event(hdev, 0x04, ev, sizeof ev);
}

unsigned waiting(hci_dev* hdev) {
    unsigned n = 0;
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list)) n += c->state == BT_CONN_CONNECTING;
    return n;
}

}  // namespace

KTEST_SUITE(conn_requests_bounded) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    for (unsigned i = 1; i <= 200; i++) request(hdev, peer(i));
    KT_EXPECT_EQ(t, ctl.accepts, 16u);
    KT_EXPECT_EQ(t, ctl.rejects, 184u);
    KT_EXPECT_EQ(t, ctl.reject_reason, 0x0d);
    KT_EXPECT_EQ(t, waiting(hdev), 16u);
    // An address already waiting is accepted again, not counted twice.
    request(hdev, peer(3));
    KT_EXPECT_EQ(t, ctl.accepts, 17u);
    KT_EXPECT_EQ(t, waiting(hdev), 16u);
    // One completes: a new address finds room.
    u8 done[11] = {0};
    put_le16(0x0040, done + 1);
    bdaddr_t first = peer(1);
    memcpy(done + 3, &first, 6);
    done[9] = ACL_LINK;
    ctl_event(hdev, 0x03, done, sizeof done);
    request(hdev, peer(500));
    KT_EXPECT_EQ(t, ctl.accepts, 18u);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

namespace {

// The role byte of the last Accept Connection Request sent.
int accept_role() {
    for (unsigned i = ctl.ncmds; i-- > 0;)
        if (ctl.cmds[i].opcode == HCI_OP_ACCEPT_CONN_REQ) return ctl.cmds[i].params[6];
    return -1;
}

}  // namespace

// An incoming link needs a taker: the controller's link mode, or a
// protocol listening above it. A listener that asked to be master has
// the host take the master role where the controller can switch.
KTEST_SUITE(conn_requests_need_a_taker) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hdev->features[0][0] |= 0x20;  // role switch
    hdev->link_mode = 0;
    request(hdev, peer(1));
    KT_EXPECT_EQ(t, ctl.accepts, 0u);
    KT_EXPECT_EQ(t, ctl.rejects, 1u);
    KT_EXPECT_EQ(t, ctl.reject_reason, 0x0f);
    socket* server = listener(0x1001, BDADDR_BREDR, 1);
    KT_ASSERT(t, server);
    request(hdev, peer(2));
    KT_EXPECT_EQ(t, ctl.accepts, 1u);
    KT_EXPECT_EQ(t, accept_role(), 0x01);
    alignas(4) u32 lm = 0x01;  // master
    KT_EXPECT_EQ(t, kernel_setsockopt(server, 6, 3, reinterpret_cast<char*>(&lm), sizeof lm), 0);
    request(hdev, peer(3));
    KT_EXPECT_EQ(t, ctl.accepts, 2u);
    KT_EXPECT_EQ(t, accept_role(), 0x00);
    sock_release(server);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// A page a raw socket starts is learnt of when the controller takes it:
// the link exists, outgoing, so that the page's completion finds it.
KTEST_SUITE(raw_page_is_learnt) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    ctl.status_ops[0] = HCI_OP_CREATE_CONN;
    u8 cp[13] = {0};
    const bdaddr_t ba = peer(7);
    memcpy(cp, &ba, 6);
    KT_EXPECT_EQ(t, hci_send_cmd(hdev, HCI_OP_CREATE_CONN, sizeof cp, cp), 0);
    settle(hdev);
    mutex_lock(&hdev->lock);
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
    KT_EXPECT(t, conn && conn->out);
    mutex_unlock(&hdev->lock);
    u8 done[11] = {0};
    put_le16(0x0041, done + 1);
    memcpy(done + 3, &ba, 6);
    done[9] = ACL_LINK;
    ctl_event(hdev, 0x03, done, sizeof done);
    mutex_lock(&hdev->lock);
    KT_EXPECT(t, hci_conn_hash_lookup_handle(hdev, 0x0041) == conn);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
