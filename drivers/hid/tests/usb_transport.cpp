// The USB transport's control queue, its recovery from input errors and
// its quirks, on the wireless receiver (--usb-unifying, device 2-2, bound
// by hid-generic: the run ignores special drivers) and the simulator's
// keyboard (2-1), which the run's "usbhid.quirks" parameter tells to
// ignore.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/timekeeping.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

#include "drivers/hid/usbhid/usbhid.h"
#include "tests/kernel/log-count.h"
#include "queue-limit.h"

namespace {

// The test port in the EHCI window: +0xec the receiver's commands (read:
// the LEDs of its keyboard), +0xf4 plugs.
volatile u32* test_port() {
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "ehci-brcm.0");
    if (!dev) return nullptr;
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
    put_device(dev);
    return static_cast<volatile u32*>(hcd->regs) + 0xec / 4;
}
enum : unsigned { RX = 0, PLUG = 2 };
enum : u32 { RX_KEY = 1u << 24, RX_LINK_LOST = 5u << 24 };

usb_device* find_usb(const char* name) {
    device* dev = bus_find_device_by_name(&usb_bus_type, nullptr, name);
    if (!dev) return nullptr;
    put_device(dev);
    return to_usb_device(dev);
}

usb_interface* interface_of(const char* name, unsigned n) {
    usb_device* u = find_usb(name);
    if (!u || u->state != USB_STATE_CONFIGURED || !u->actconfig || n >= u->actconfig->desc.bNumInterfaces)
        return nullptr;
    return u->actconfig->interface[n];
}

// The HID device of an interface once a driver connected it.
hid_device* connected(const char* name, unsigned n, int ms = 3000) {
    for (int i = 0; i < ms / 10; ++i) {
        usb_interface* intf = interface_of(name, n);
        auto* hid = intf ? static_cast<hid_device*>(usb_get_intfdata(intf)) : nullptr;
        if (hid && (read_once(hid->status) & HID_STAT_ADDED)) return hid;
        msleep(10);
    }
    return nullptr;
}

}  // namespace

// The suites run last-defined first: the reset, the control queue, then
// the quirks (which re-plug the keyboard).

// The run's parameter "usbhid.quirks" names the keyboard with the ignore
// quirk, next to text that is refused: a vendor 0, an id wider than 16
// bits, and words that are no entry. The keyboard is left unbound; the
// static table and the one vendor range answer as given. New entries (the
// later for the same device in force) apply at the next plug.
KTEST_LONG_SUITE(usbhid_quirks_parameter) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port);
    KT_EXPECT_EQ(t, log_count("Could not parse HID quirk module param"), 3);
    KT_EXPECT_EQ(t, log_count("Could not parse HID quirk module param 0x12345:0x7502:0x8"), 1);
    static const struct {
        u16 vendor, product;
        u32 quirks;
    } lookups[] = {
        {0x1209, 0x7502, HIDQ_IGNORE},  {0x2345, 0x7502, 0},          {0x0404, 0x0350, HIDQ_NO_INIT_REPORTS},
        {0x0404, 0x0400, 0},            {0x046d, 0xc007, HIDQ_ALWAYS_POLL},
        {0x0810, 0x0001, HIDQ_SKIP_OUTPUT_REPORTS | HIDQ_MULTI_INPUT}, {0x06cb, 0x5710, HIDQ_NO_INIT_REPORTS},
    };
    for (const auto& l : lookups) {
        if (!KT_EXPECT_EQ(t, usbhid_lookup_quirk(l.vendor, l.product), l.quirks))
            pr_info("hid: quirk of %04x:%04x\n", l.vendor, l.product);
    }
    usb_interface* intf = nullptr;
    for (int i = 0; i < 300 && !intf; ++i) {
        intf = interface_of("2-1", 0);
        if (!intf) msleep(10);
    }
    KT_ASSERT(t, intf);
    KT_EXPECT(t, !intf->dev.driver && !usb_get_intfdata(intf));
    usbhid_quirks_exit();
    char texts[][24] = {"0x1209:0x7502:0x4", "0x1209:0x7502:0x0"};
    char* list[] = {texts[0], texts[1]};
    KT_EXPECT_EQ(t, usbhid_quirks_init(list, 2), 0);
    KT_EXPECT_EQ(t, usbhid_lookup_quirk(0x1209, 0x7502), 0u);
    KT_EXPECT(t, !intf->dev.driver);  // until the next plug
    port[PLUG] = 0x200;  // connector 0 pulled
    for (int i = 0; i < 300 && find_usb("2-1"); ++i) msleep(10);
    port[PLUG] = 0x100;
    hid_device* kb = connected("2-1", 0, 5000);
    KT_EXPECT(t, kb && kb->driver && !strcmp(kb->driver->name, "hid-generic"));
    // An always-polled device is read from its start, with nobody
    // listening (the receiver's vendor interface has no input handler
    // holding it open), and its last close leaves it so.
    char poll_text[] = "0x046d:0xc52b:0x400";
    char* poll_list[] = {poll_text};
    usbhid_quirks_exit();
    KT_EXPECT_EQ(t, usbhid_quirks_init(poll_list, 1), 0);
    port[PLUG] = 0x201;
    for (int i = 0; i < 300 && find_usb("2-2"); ++i) msleep(10);
    port[PLUG] = 0x101;
    hid_device* rx = connected("2-2", 2, 5000);
    intf = interface_of("2-2", 2);
    KT_ASSERT(t, rx && intf && (rx->quirks & HIDQ_ALWAYS_POLL));
    KT_EXPECT(t, intf->needs_remote_wakeup);
    KT_EXPECT_EQ(t, rx->transport->open(rx), 0);
    rx->transport->close(rx);
    KT_EXPECT(t, intf->needs_remote_wakeup);
    usbhid_quirks_exit();
    KT_EXPECT_EQ(t, usbhid_quirks_load(), 0);
}

// Requests for an interface without an interrupt-OUT pipe (the receiver's
// vendor interface) wait in the control queue: 256 DJ LED requests queued
// faster than the pipe moves them, the 256th finds 255 waiting and is
// dropped with a warning, the 255 go out in order, and the queue then
// takes new requests again.
KTEST_LONG_SUITE(usbhid_control_queue_full_and_draining) {
    volatile u32* port = test_port();
    hid_device* rx = connected("2-2", 2);
    KT_ASSERT(t, port && rx && rx->transport->request && rx->transport->wait);
    hid_report* report = rx->report_lists[HID_OUTPUT_REPORT].by_id[0x20];
    KT_ASSERT(t, report && report->field_count && report->field[0]->report_count >= 3);
    hid_field* f = report->field[0];
    auto set_leds = [&](unsigned v) {
        f->value[0] = 1;     // the paired keyboard
        f->value[1] = 0x0e;  // its LEDs
        f->value[2] = s32(v);
        rx->transport->request(rx, report, HID_REQ_SET_REPORT);
    };
    check_queue_limit(t, rx, 256, 0xff, "control queue full", set_leds, [&] { return port[RX] & 0xff; });
}


// The receiver's keyboard interface stops answering: its input transfers
// fail and are retried (13, 26, 52, then every 104 ms) until a second has
// passed, and the device is reset. It comes back with the same report
// descriptor, so the interface keeps its HID device, and keys arrive again.
KTEST_LONG_SUITE(usbhid_input_errors_reset_the_device) {
    volatile u32* port = test_port();
    hid_device* kb = connected("2-2", 0);
    KT_ASSERT(t, port && kb && !list_empty(&kb->inputs));
    unsigned seq[3];
    for (unsigned n = 0; n < 3; ++n) {
        hid_device* h = connected("2-2", n);
        KT_ASSERT(t, h);
        seq[n] = h->seq;
    }
    const int resets = log_count("reset full-speed USB device number");
    const s64 start = ktime_get();
    port[RX] = RX_LINK_LOST;
    s64 reset_at = 0;
    for (int i = 0; i < 500 && !reset_at; ++i) {
        if (log_count("reset full-speed USB device number") > resets) reset_at = ktime_get();
        else msleep(10);
    }
    KT_ASSERT(t, reset_at);
    // The retries fill the first second; the reset follows within the
    // next retry or two.
    const s64 ms = (reset_at - start) / 1000000;
    KT_EXPECT(t, ms >= 1000 && ms < 1600);
    if (ms < 1000 || ms >= 1600) pr_info("hid: reset after %lld ms\n", (long long)ms);
    KT_EXPECT_EQ(t, log_count("can't resubmit intr"), 0);
    // Every interface of the device kept its HID device.
    for (unsigned n = 0; n < 3; ++n) {
        hid_device* h = connected("2-2", n);
        if (!KT_EXPECT(t, h && h->seq == seq[n])) pr_info("hid: interface %u after the reset: %u\n", n, h ? h->seq : 0);
    }
    KT_ASSERT(t, connected("2-2", 0) == kb);
    input_dev* in = list_first_entry(&kb->inputs, hid_input, list)->input;
    port[RX] = RX_KEY | 0x100 | 0x04;  // a
    bool down = false;
    for (int i = 0; i < 200 && !down; ++i) {
        down = input_test_bit(30 /* KEY_A */, in->key);
        if (!down) msleep(10);
    }
    KT_EXPECT(t, down);
    port[RX] = RX_KEY | 0x04;
}
