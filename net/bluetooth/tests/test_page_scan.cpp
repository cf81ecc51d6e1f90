// Page scan on a controller that is not connectable follows its accept
// list: on while a listed device has no link, off once every listed device
// is connected, on again when one of them goes.
#include <net/bluetooth/hci_core.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

constexpr bdaddr_t listed = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

// The scan bits of the last Write Scan Enable sent since `from`, or -1.
int last_scan_enable(unsigned from) {
    int bits = -1;
    for (unsigned i = from; i < ctl.ncmds; i++)
        if (ctl.cmds[i].opcode == HCI_OP_WRITE_SCAN_ENABLE) bits = ctl.cmds[i].params[0];
    return bits;
}

}  // namespace

KTEST_SUITE(page_scan_follows_accept_list) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    set_bit(HCI_MGMT, &hdev->dev_flags);
    set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    set_bit(HCI_PSCAN, &hdev->flags);  // scanning for the listed device
    mutex_lock(&hdev->lock);
    KT_ASSERT(t, hci_bdaddr_list_add(&hdev->whitelist, &listed, BDADDR_BREDR) == 0);
    mutex_unlock(&hdev->lock);
    // It pages us, and the link comes up: nobody is left to wait for.
    u8 req[10] = {};
    memcpy(req, &listed, 6);
    req[9] = ACL_LINK;
    ctl_event(hdev, 0x04, req, sizeof req);
    KT_EXPECT_EQ(t, ctl.accepts, 1u);
    unsigned mark = ctl.ncmds;
    u8 done[11] = {};
    put_le16(0x0041, done + 1);
    memcpy(done + 3, &listed, 6);
    done[9] = ACL_LINK;
    ctl_event(hdev, 0x03, done, sizeof done);
    settle(hdev);  // the command's completion
    KT_EXPECT_EQ(t, last_scan_enable(mark), 0);
    KT_EXPECT(t, !test_bit(HCI_PSCAN, &hdev->flags));
    // It goes: page scan again.
    mark = ctl.ncmds;
    u8 gone[4] = {0, 0x41, 0x00, 0x13};
    ctl_event(hdev, 0x05, gone, sizeof gone);
    settle(hdev);
    KT_EXPECT_EQ(t, last_scan_enable(mark), SCAN_PAGE);
    KT_EXPECT(t, test_bit(HCI_PSCAN, &hdev->flags));
    mutex_lock(&hdev->lock);
    hci_bdaddr_list_clear(&hdev->whitelist);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
