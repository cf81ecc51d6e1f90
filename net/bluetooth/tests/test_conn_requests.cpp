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
