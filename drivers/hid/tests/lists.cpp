// The core's device lists and group scan: ignored devices never reach the
// bus (unless marked never to be ignored), devices a special driver claims
// stay at group 0 where hid-generic does not take them (unless special
// drivers are ignored), and the scan puts multi-touch and tablet devices
// in groups of their own.
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/ktest.h>

#include "fake-hid.h"
#include "tests/kernel/sysfs-files.h"

namespace {

// A three-button mouse.
constexpr u8 kMouse[] = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
                         0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01,
                         0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95,
                         0x02, 0x81, 0x06, 0xC0};
// A touch screen reporting a contact id: the multi-touch group.
constexpr u8 kTouch[] = {0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01, 0x09, 0x51, 0x15, 0x00, 0x25, 0x0F,
                         0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0};

}  // namespace

KTEST_SUITE(ignore_lists_and_special_drivers) {
    static const struct {
        const char* what;
        u16 bus;
        u32 vendor, product;
        const char* name;
        u8 type;
        unsigned long quirks;
        bool ignore_special;
        const u8* desc;
        unsigned size;
        int result;      // of hid_add_device
        u16 group;       // once added
        const char* driver;
    } cases[] = {
        {"on the ignore list", 3, 0x0460, 0x0004, "x", 0, 0, false, kMouse, sizeof kMouse, -ENODEV, 0, ""},
        {"ignore list on bus 5", 5, 0x0458, 0x0058, "x", 0, 0, false, kMouse, sizeof kMouse, -ENODEV, 0, ""},
        {"ignore list, never ignored", 3, 0x0460, 0x0004, "x", 0, HIDQ_NO_IGNORE, false, kMouse, sizeof kMouse, 0, 1,
         "hid-generic"},
        {"quirk ignore", 3, 0x1209, 0x7599, "x", 0, HIDQ_IGNORE, false, kMouse, sizeof kMouse, -ENODEV, 0, ""},
        {"vendor range", 3, 0x0B57, 0x6000, "x", 0, 0, false, kMouse, sizeof kMouse, -ENODEV, 0, ""},
        {"audio by its name", 3, 0x046D, 0x0A0E, "HOLTEK  B-LINK USB Audio  ", 0, 0, false, kMouse, sizeof kMouse,
         -ENODEV, 0, ""},
        {"same ids, other name", 3, 0x046D, 0x0A0E, "HOLTEK B-LINK USB Audio", 0, 0, false, kMouse, sizeof kMouse, 0, 1,
         "hid-generic"},
        {"boot mouse of the mouse list", 3, 0x05AC, 0x020E, "x", HID_TYPE_USBMOUSE, 0, false, kMouse, sizeof kMouse,
         -ENODEV, 0, ""},
        {"same, not a boot mouse: special", 3, 0x05AC, 0x020E, "x", 0, 0, false, kMouse, sizeof kMouse, 0, 0, "none"},
        {"special, any product", 3, 0x047F, 0x1234, "x", 0, 0, false, kMouse, sizeof kMouse, 0, 0, "none"},
        {"special drivers ignored", 3, 0x09DA, 0x0006, "x", 0, 0, true, kMouse, sizeof kMouse, 0, 1, "hid-generic"},
        {"multi-touch", 3, 0x1209, 0x7598, "x", 0, 0, false, kTouch, sizeof kTouch, 0, HID_GROUP_MULTITOUCH, "none"},
        {"tablet vendor", 3, 0x056A, 0x0001, "x", 0, 0, false, kMouse, sizeof kMouse, 0, HID_GROUP_TABLET, "none"},
    };
    for (const auto& c : cases) {
        fake::fake_hid* f = fake::make(c.bus, c.vendor, c.product, c.desc, c.size, c.name);
        KT_ASSERT(t, f);
        f->hdev.type = c.type;
        f->hdev.quirks = c.quirks;
        hid_ignore_special_drivers = c.ignore_special;
        const int rc = hid_add_device(&f->hdev);
        hid_ignore_special_drivers = 0;
        bool ok = KT_EXPECT_EQ(t, rc, c.result);
        if (rc == 0) {
            ok &= KT_EXPECT_EQ(t, unsigned(f->hdev.group), unsigned(c.group));
            ok &= KT_EXPECT(t, !strcmp(fake::driver_name(f), c.driver));
            fake::remove(f);
        } else {
            ok &= KT_EXPECT(t, !f->hdev.bus_dev);
            kfree(f);
        }
        if (!ok) pr_info("hid: case %s\n", c.what);
    }
}

namespace {

// A keyboard whose three LEDs are one signed 8-bit output field.
constexpr u8 kSignedLeds[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
                              0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x05, 0x08, 0x19, 0x01, 0x29, 0x03,
                              0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x91, 0x02, 0xC0};

}  // namespace

// Values a driver sets for an output report: range checks against the
// field's signed width, saturation when the report is built, and each value
// set shown in the device's debug event stream, refused ones too.
KTEST_SUITE(output_field_values) {
    sysfs_files dbg("/kt-hid-dbg", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    fake::fake_hid* f = fake::make(3, 0x1209, 0x0001, kSignedLeds, sizeof kSignedLeds, "kt leds");
    KT_ASSERT(t, f);
    if (!KT_EXPECT_EQ(t, hid_add_device(&f->hdev), 0)) {
        kfree(f);
        return;
    }
    hid_report* out = f->hdev.report_lists[HID_OUTPUT_REPORT].by_id[0];
    if (!KT_EXPECT(t, out && out->field_count == 1)) {
        fake::remove(f);
        return;
    }
    hid_field* leds = out->field[0];
    char path[96];
    snprintf(path, sizeof path, "/kt-hid-dbg/hid/%04X:%04X:%04X.%04X/events", 3u, 0x1209u, 1u,
             unsigned(f->hdev.seq & 0xffff));
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK, 0);
    KT_EXPECT(t, fd >= 0);
    static const struct {
        unsigned offset;
        s32 value;
        int result;
    } sets[] = {{0, 5, 0}, {1, 200, -1}, {1, -128, 0}, {2, 127, 0}, {3, 1, -1}};
    for (const auto& s : sets) KT_EXPECT_EQ(t, hid_set_field(leds, s.offset, s.value), s.result);
    KT_EXPECT_EQ(t, hid_set_field(nullptr, 0, 0), -1);
    char text[256] = {};
    if (fd >= 0) {
        long n = sys_read(unsigned(fd), text, sizeof text - 1);
        KT_EXPECT(t, n > 0);
        ignore_result(sys_close(unsigned(fd)));
    }
    // The offset past the count names no usage and is not shown.
    static const char shown[] = "LED.NumLock = 5\nLED.CapsLock = 200\nLED.CapsLock = -128\nLED.ScrollLock = 127\n";
    if (!KT_EXPECT(t, !strcmp(text, shown))) pr_info("hid: events read: %s\n", text);
    // A stored value too wide for the field saturates in the report.
    leds->value[2] = -200;
    u8 buf[8] = {};
    hid_output_report(out, buf);
    KT_EXPECT(t, buf[0] == 5 && buf[1] == 0x80 && buf[2] == 0x80);
    fake::remove(f);
}

// The notation drivers print usages and fields in: names where the tables
// have them, hexadecimal where not, and a field's unit spelled out.
KTEST_SUITE(debug_notation_for_drivers) {
    static const struct {
        unsigned usage;
        const char* text;
    } usages[] = {{0x00010030, "GenericDesktop.X"}, {0x00070004, "Keyboard.0004"}, {0xABCD0001, "abcd.0001"}};
    for (const auto& u : usages) {
        char* s = hid_resolv_usage(u.usage, nullptr);
        if (!KT_EXPECT(t, s && !strcmp(s, u.text))) pr_info("hid: %08x gave %s\n", u.usage, s ? s : "(none)");
        kfree(s);
    }
    // A mouse X of 0..4095 over 0..10 units of cm^2 g s^-2.
    static const u8 desc[] = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xFF,
                              0x0F, 0x35, 0x00, 0x45, 0x0A, 0x67, 0x21, 0xE1, 0x00, 0x00, 0x75, 0x10,
                              0x95, 0x01, 0x81, 0x02, 0xC0};
    static hid_device hdev;
    static hid_device_driver bound = {.name = "kt-bound"};
    hdev = {};
    hid_device_init(&hdev);
    hdev.driver = &bound;
    KT_ASSERT(t, hid_parse_report(&hdev, desc, sizeof desc) == 0);
    hid_report* r = hdev.report_lists[HID_INPUT_REPORT].by_id[0];
    if (KT_EXPECT(t, r && r->field_count == 1)) {
        hid_debug_text text = {};
        KT_EXPECT(t, !hid_resolv_usage(0x000C0238, &text));
        hid_dump_field(r->field[0], 2, &text);
        KT_EXPECT(t, !text.failed && text.buf);
        const char* s = text.buf ? text.buf : "";
        KT_EXPECT(t, !strncmp(s, "Consumer.HorizontalWheel  Application(GenericDesktop.Mouse)\n", 59));
        KT_EXPECT(t, strstr(s, "\n  Unit(SI Linear : Centimeter^2*Gram*Seconds^-2)\n"));
        KT_EXPECT(t, strstr(s, "\n  Logical Maximum(4095)\n  Physical Minimum(0)\n  Physical Maximum(10)\n"));
        KT_EXPECT(t, strstr(s, "\n  Flags( Variable Absolute )\n"));
        kfree(text.buf);
    }
    hid_close_report(&hdev);
}
