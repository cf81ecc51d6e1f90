// Whether a resume hands the companion's ports back depends on a device
// that keeps its state over the sleep being on the companion's bus: a
// full-speed device served by the companion counts, a low-speed keyboard
// behind a high-speed hub (still on EHCI's bus) and a high-speed stick do
// not. Run in two beds: the stick and the full-speed device on the root
// ports, and the keyboard behind the hub.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "drivers/usb/host/ehci.h"
#include "find_usb.h"

KTEST_SUITE(ehci_companion_persist) {
    struct row {
        const char* name;
        int expected;
    } rows[] = {
        {"1-1", 0},    // the stick (high speed), or the hub (it has children)
        {"2-2", 1},    // the full-speed device, handed to the companion
        {"1-1.1", 0},  // the low-speed keyboard behind the high-speed hub
    };
    // Enumeration behind the hub and on the companion takes a while.
    for (int i = 0; i < 300 && !find_usb("2-2") && !find_usb("1-1.1"); ++i) msleep(10);
    int slow = 0;
    for (const row& w : rows) {
        usb_device* udev = find_usb(w.name);
        if (!udev) continue;
        KT_EXPECT(t, udev->persist_enabled);
        if (udev->speed < USB_SPEED_HIGH) ++slow;
        if (!KT_EXPECT_EQ(t, persist_enabled_on_companion(udev, nullptr), w.expected))
            pr_err("ehci_companion_persist: %s (speed %d) counted wrongly\n", w.name, int(udev->speed));
    }
    KT_EXPECT_EQ(t, slow, 1);
}
