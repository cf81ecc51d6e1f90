// The scan-enable ioctl on a managed controller with LE on: the
// discoverable setting it changes is in the advertising flags, so the
// advertising data is written again along with the new settings.
#include <net/bluetooth/hci_core.h>
#include <ulvek/ktest.h>

#include "../hci_internal.h"
#include "scripted_controller.h"

namespace {

// The flags byte of the last LE Set Advertising Data sent (-1: none).
int last_adv_flags() {
    int flags = -1;
    for (unsigned i = 0; i < ctl.ncmds; ++i)
        if (ctl.cmds[i].opcode == HCI_OP_LE_SET_ADV_DATA)
            flags = ctl.cmds[i].params[0] >= 3 && ctl.cmds[i].params[2] == 0x01 ? ctl.cmds[i].params[3] : 0;
    return flags;
}

}  // namespace

KTEST_SUITE(scan_ioctl_refreshes_adv_data) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    set_bit(HCI_MGMT, &hdev->dev_flags);
    set_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    ctl.ncmds = 0;
    // Inquiry and page scan on: discoverable in the flags.
    mgmt_update_scan_settings(hdev, SCAN_PAGE | SCAN_INQUIRY);
    settle(hdev);
    KT_EXPECT_EQ(t, last_adv_flags(), 0x02);
    // Page scan alone: the flags say not discoverable any more.
    mgmt_update_scan_settings(hdev, SCAN_PAGE);
    settle(hdev);
    KT_EXPECT_EQ(t, last_adv_flags(), 0);
    KT_EXPECT(t, test_bit(HCI_CONNECTABLE, &hdev->dev_flags) && !test_bit(HCI_DISCOVERABLE, &hdev->dev_flags));
    clear_bit(HCI_MGMT, &hdev->dev_flags);
    scripted_controller_down(hdev);
}
