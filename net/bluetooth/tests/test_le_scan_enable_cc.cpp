// LE Set Scan Enable completions: a scan that stopped takes its end timer
// with it (an old timer would cut a later discovery's scan short), and a
// reserved enable value changes nothing.
#include <net/bluetooth/hci_core.h>
#include <ulvek/ktest.h>

#include "scripted_controller.h"

namespace {

bool scan_enable(hci_dev* hdev, u8 value) {
    const u8 cp[2] = {value, 0x01};
    const bool sent = hci_send_cmd(hdev, HCI_OP_LE_SET_SCAN_ENABLE, sizeof cp, cp) == 0;
    settle(hdev);
    return sent;
}

}  // namespace

KTEST_SUITE(le_scan_enable_completion) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    KT_ASSERT(t, scan_enable(hdev, 1));
    KT_EXPECT(t, test_bit(HCI_LE_SCAN, &hdev->dev_flags));
    queue_delayed_work(hdev->req_wq, &hdev->le_scan_disable, msecs_to_jiffies(60000));
    KT_ASSERT(t, scan_enable(hdev, 0));
    KT_EXPECT(t, !test_bit(HCI_LE_SCAN, &hdev->dev_flags));
    KT_EXPECT(t, !delayed_work_pending(&hdev->le_scan_disable));
    cancel_delayed_work_sync(&hdev->le_scan_disable);

    KT_ASSERT(t, scan_enable(hdev, 2));
    KT_EXPECT(t, !test_bit(HCI_LE_SCAN, &hdev->dev_flags));
    scripted_controller_down(hdev);
}
