// A filtered discovery on a controller whose duplicate filter reports
// each device once per scan: a device found restarts the scan shortly
// (disable, then enable with duplicates filtered), within the planned
// scan, whose end is then set again for what is left of it. A scripted
// controller answers every command.
#include <net/bluetooth/hci_core.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "../hci_internal.h"
#include "scripted_controller.h"

namespace {

// The 16-bit service 0x110a in an advertisement, and the filter naming it.
constexpr u8 adv_uuid[] = {0x03, 0x03, 0x0a, 0x11};
constexpr u8 adv_other[] = {0x03, 0x03, 0x0b, 0x11};
constexpr u8 filter_uuid[16] = {0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80,
                                0x00, 0x10, 0x00, 0x00, 0x0a, 0x11, 0x00, 0x00};

constexpr bdaddr_t peer = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

void found(hci_dev* hdev, const u8* adv, u8 len) {
    mutex_lock(&hdev->lock);
    mgmt_device_found(hdev, &peer, LE_LINK, 0, nullptr, -40, 0, adv, len, nullptr, 0);
    mutex_unlock(&hdev->lock);
}

// A scan planned to end `left` ms from now, `length` ms long.
void plan(hci_dev* hdev, unsigned length, unsigned left) {
    hdev->discovery.scan_length = msecs_to_jiffies(length);
    hdev->discovery.scan_start = jiffies + msecs_to_jiffies(left) - hdev->discovery.scan_length;
}

void set_or_clear(int bit, unsigned long* word, bool on) {
    if (on)
        set_bit(bit, word);
    else
        clear_bit(bit, word);
}


}  // namespace

KTEST_SUITE(le_scan_restart) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    set_bit(HCI_MGMT, &hdev->dev_flags);
    set_bit(HCI_QUIRK_STRICT_DUPLICATE_FILTER, &hdev->quirks);
    hdev->discovery.state = DISCOVERY_FINDING;
    hdev->discovery_type = 0x06;
    hdev->discovery.uuid_count = 1;
    hdev->discovery.uuid_filter = static_cast<u8*>(kmemdup(filter_uuid, 16, GFP_KERNEL));
    KT_ASSERT(t, hdev->discovery.uuid_filter);

    // Who asks for a restart: a matching device while scanning with time
    // left, on a controller with the strict filter.
    struct row {
        const char* what;
        bool scanning, strict, matching;
        unsigned left_ms;
        bool restart;
    } static constexpr rows[] = {
        {"match", true, true, true, 5000, true},
        {"no match", true, true, false, 5000, false},
        {"not scanning", false, true, true, 5000, false},
        {"controller reports again by itself", true, false, true, 5000, false},
        {"under 200 ms left", true, true, true, 150, false},
        {"scan past its end", true, true, true, 0, false},
    };
    for (const row& r : rows) {
        set_or_clear(HCI_LE_SCAN, &hdev->dev_flags, r.scanning);
        set_or_clear(HCI_QUIRK_STRICT_DUPLICATE_FILTER, &hdev->quirks, r.strict);
        plan(hdev, 10240, r.left_ms);
        found(hdev, r.matching ? adv_uuid : adv_other, sizeof adv_uuid);
        if (!KT_EXPECT_EQ(t, delayed_work_pending(&hdev->le_scan_restart), r.restart)) printk("  row: %s\n", r.what);
        cancel_delayed_work_sync(&hdev->le_scan_restart);
    }
    set_bit(HCI_QUIRK_STRICT_DUPLICATE_FILTER, &hdev->quirks);

    // The restart runs 200 ms on: scanning off, then on with duplicates
    // filtered; the scan's end comes back for the 5 s that were left
    // (the timer may take up to 1/256 more as its slack).
    set_bit(HCI_LE_SCAN, &hdev->dev_flags);
    plan(hdev, 10240, 5000);
    const unsigned long end = hdev->discovery.scan_start + hdev->discovery.scan_length;
    ctl = {};
    found(hdev, adv_uuid, sizeof adv_uuid);
    msleep(150);
    KT_EXPECT_EQ(t, ctl.commands, 0u);
    msleep(100);
    settle(hdev);
    KT_EXPECT_EQ(t, ctl.nscan, 2u);
    KT_EXPECT(t, ctl.scan[0][0] == 0 && ctl.scan[0][1] == 0);
    KT_EXPECT(t, ctl.scan[1][0] == 1 && ctl.scan[1][1] == 1);
    KT_EXPECT(t, test_bit(HCI_LE_SCAN, &hdev->dev_flags));
    KT_EXPECT(t, delayed_work_pending(&hdev->le_scan_disable));
    const long off = static_cast<long>(hdev->le_scan_disable.timer.expiry - end);
    if (!KT_EXPECT(t, off >= 0 && off <= static_cast<long>(msecs_to_jiffies(5000) / 256 + 1))) printk("  ends %ld ticks off\n", off);

    // The scan's end cancels a restart still to come, and ends the
    // discovery; nothing is planned after it.
    found(hdev, adv_uuid, sizeof adv_uuid);
    KT_EXPECT(t, delayed_work_pending(&hdev->le_scan_restart));
    ctl = {};
    mod_delayed_work(hdev->req_wq, &hdev->le_scan_disable, 0);
    flush_delayed_work(&hdev->le_scan_disable);
    settle(hdev);
    KT_EXPECT(t, !delayed_work_pending(&hdev->le_scan_restart));
    KT_EXPECT(t, ctl.nscan >= 1 && ctl.scan[0][0] == 0);
    KT_EXPECT_EQ(t, hdev->discovery.state, DISCOVERY_STOPPED);
    KT_EXPECT_EQ(t, hdev->discovery.scan_start, 0ul);

    // A restart whose scan ran past its planned end ends it at once; a
    // refused restart leaves the end as it was (here: none).
    hdev->discovery.state = DISCOVERY_FINDING;
    set_bit(HCI_LE_SCAN, &hdev->dev_flags);
    plan(hdev, 10240, 300);
    found(hdev, adv_uuid, sizeof adv_uuid);
    hdev->discovery.scan_start -= msecs_to_jiffies(1000);
    ctl = {};
    flush_delayed_work(&hdev->le_scan_restart);
    settle(hdev);
    flush_delayed_work(&hdev->le_scan_disable);
    settle(hdev);
    KT_EXPECT_EQ(t, ctl.nscan, 3u);
    KT_EXPECT(t, ctl.scan[2][0] == 0);
    KT_EXPECT_EQ(t, hdev->discovery.state, DISCOVERY_STOPPED);

    hdev->discovery.state = DISCOVERY_FINDING;
    set_bit(HCI_LE_SCAN, &hdev->dev_flags);
    plan(hdev, 10240, 5000);
    found(hdev, adv_uuid, sizeof adv_uuid);
    ctl = {};
    ctl.status = 0x0c;
    flush_delayed_work(&hdev->le_scan_restart);
    settle(hdev);
    KT_EXPECT_EQ(t, ctl.nscan, 1u);
    KT_EXPECT(t, !delayed_work_pending(&hdev->le_scan_disable));

    cancel_delayed_work_sync(&hdev->le_scan_restart);
    cancel_delayed_work_sync(&hdev->le_scan_disable);
    hci_discovery_filter_clear(hdev);
    scripted_controller_down(hdev);
}
