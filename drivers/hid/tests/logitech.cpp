// Logitech devices that the generic path misreads, added to the "hid" bus
// through a transport that hands over a fixed report descriptor: the
// "logitech" driver binds them by product, mends or replaces their
// descriptors only where size and bytes say so, and maps, ignores or
// shares their usages; a device of another product gets "hid-generic".
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fake-hid.h"

namespace {

using fake::fake_hid;

// A joystick: absolute X 0..1023, one button.
constexpr u8 kStick[] = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x03, 0x75, 0x0A, 0x95,
                         0x01, 0x09, 0x30, 0x81, 0x02, 0x05, 0x09, 0x19, 0x01, 0x29, 0x01, 0x25, 0x01, 0x75,
                         0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x05, 0x81, 0x01, 0xC0};

// Puts a device of product `product` (HID version `version`) with the
// descriptor `base` padded to `size` bytes by empty usage-page items on the
// bus; `patch` bytes land at their offsets.
struct patch {
    unsigned offset;
    u8 value;
};
fake_hid* add(u32 product, u16 version, const u8* base, unsigned base_size, unsigned size,
              const patch* patches = nullptr, unsigned npatches = 0) {
    if (base_size > size || size > sizeof fake_hid::desc) return nullptr;
    u8 desc[sizeof fake_hid::desc];
    memcpy(desc, base, base_size);
    memset(desc + base_size, 0x04, size - base_size);
    for (unsigned i = 0; i < npatches; ++i) desc[patches[i].offset] = patches[i].value;
    fake_hid* f = fake::make(3, 0x046d, product, desc, size, "Logitech test device");
    if (!f) return nullptr;
    f->hdev.version = version;
    if (hid_add_device(&f->hdev)) {
        kfree(f);
        return nullptr;
    }
    return f;
}


using fake::driver_name;

hid_usage* find_usage(hid_device* hdev, unsigned application, unsigned usage_id) {
    hid_report* report;
    list_for_each_entry(report, &hdev->report_lists[HID_INPUT_REPORT].report_list, list) {
        for (unsigned i = 0; i < report->field_count; ++i) {
            hid_field* field = report->field[i];
            if (application && field->application != application) continue;
            for (unsigned j = 0; j < field->maxusage; ++j)
                if (field->usage[j].hid == usage_id) return &field->usage[j];
        }
    }
    return nullptr;
}

}  // namespace

// Descriptor repairs happen only at the sizes and bytes they are meant
// for; anything else parses as the device sent it.
KTEST_SUITE(logitech_descriptors_mended_by_size_and_release) {
    static const patch keyboard_bytes[] = {{83, 0x26}, {84, 0x8c}, {85, 0x02}};
    static const struct {
        const char* name;
        u32 product;
        u16 version;
        unsigned size;
        const patch* patches;
        unsigned npatches;
        unsigned parsed_size;
        bool keyboard_fixed;  // the logical maximum at 84-85 (and 89-90) became 0x104d
    } cases[] = {
        {"driving force pro, 97 bytes", 0xc298, 0x0100, 97, nullptr, 0, 90, false},
        {"driving force pro, 96 bytes", 0xc298, 0x0100, 96, nullptr, 0, 96, false},
        // The release is the USB device's, not the HID version: a device
        // on another transport is left as it came.
        {"driving force off USB, HID version 1.02", 0xc294, 0x0102, 130, nullptr, 0, 130, false},
        {"momo red, 87 bytes", 0xc295, 0x0100, 87, nullptr, 0, 89, false},
        {"formula vibration, 130 bytes", 0xca04, 0x0100, 130, nullptr, 0, 136, false},
        {"keyboard with the bad maximum", 0xc513, 0x0100, 91, keyboard_bytes, 3, 91, true},
        {"keyboard of 90 bytes", 0xc513, 0x0100, 90, keyboard_bytes, 3, 90, false},
    };
    for (const auto& c : cases) {
        fake_hid* f = add(c.product, c.version, kStick, sizeof kStick, c.size, c.patches, c.npatches);
        KT_ASSERT(t, f);
        KT_EXPECT_STREQ(t, driver_name(f), "logitech");
        KT_EXPECT_EQ(t, f->hdev.rsize, c.parsed_size);
        if (f->hdev.rsize != c.parsed_size) pr_info("hid: case %s\n", c.name);
        if (c.npatches && f->hdev.rdesc && f->hdev.rsize > 90) {
            const bool fixed = f->hdev.rdesc[84] == 0x4d && f->hdev.rdesc[85] == 0x10 && f->hdev.rdesc[89] == 0x4d &&
                               f->hdev.rdesc[90] == 0x10;
            KT_EXPECT_EQ(t, fixed, c.keyboard_fixed);
        }
        fake::remove(f);
    }
    // Another product of the same maker goes to the generic driver.
    fake_hid* f = add(0xc077, 0x0100, kStick, sizeof kStick, sizeof kStick);
    KT_ASSERT(t, f);
    KT_EXPECT_STREQ(t, driver_name(f), "hid-generic");
    fake::remove(f);
}

// Mouse buttons 7 and 8 of a doubled wheel are ignored, keyboard-side
// buttons take the expanded keymap (or the default where it has none),
// vendor and consumer usages get their keys, duplicate usages share one
// code, and wheels' axes get no fuzz.
KTEST_SUITE(logitech_usage_mapping) {
    // A mouse application with buttons 1-8 and relative X twice, then a
    // keyboard application with buttons 1-8.
    static const u8 two_apps[] = {
        0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x08, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
        0x95, 0x08, 0x81, 0x02, 0x05, 0x01, 0x09, 0x30, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06,
        0x09, 0x30, 0x81, 0x06, 0xC0, 0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x02, 0x05, 0x09, 0x19, 0x01, 0x29,
        0x08, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0,
    };
    // The remote's vendor page (usage 4) and a consumer usage 0x1001.
    static const u8 vendor_keys[] = {
        0x06, 0xBC, 0xFF, 0x09, 0x88, 0xA1, 0x01, 0x85, 0x01, 0x19, 0x04, 0x29, 0x04, 0x15, 0x00, 0x25, 0x01,
        0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x0A, 0x01,
        0x10, 0x15, 0x00, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0,
    };
    constexpr unsigned MOUSE = 0x00010002, KEYBOARD = 0x00010006, BUTTON = 0x00090000;
    static const struct {
        const char* name;
        u32 product;
        const u8* desc;
        unsigned size;
        unsigned application, usage;
        u8 type;  // 0: ignored
        u16 code;
    } cases[] = {
        {"doubled wheel: mouse button 7", 0xc30a, two_apps, sizeof two_apps, MOUSE, BUTTON | 7, 0, 0},
        {"doubled wheel: mouse button 1", 0xc30a, two_apps, sizeof two_apps, MOUSE, BUTTON | 1, EV_KEY, 272},
        {"expanded keymap: button 1", 0xc30a, two_apps, sizeof two_apps, KEYBOARD, BUTTON | 1, EV_KEY, 216},
        {"expanded keymap: button 7 has none", 0xc30a, two_apps, sizeof two_apps, KEYBOARD, BUTTON | 7, EV_KEY, 262},
        {"remote's vendor key", 0xc101, vendor_keys, sizeof vendor_keys, 0, 0xffbc0004, EV_KEY, 129},
        {"wireless consumer key", 0xc513, vendor_keys, sizeof vendor_keys, 0, 0x000c1001, EV_KEY, 430},
    };
    for (const auto& c : cases) {
        fake_hid* f = add(c.product, 0x0100, c.desc, c.size, c.size);
        KT_ASSERT(t, f);
        hid_usage* u = find_usage(&f->hdev, c.application, c.usage);
        KT_ASSERT(t, u);
        KT_EXPECT_EQ(t, u->type, c.type);
        if (c.type) KT_EXPECT_EQ(t, u->code, c.code);
        if (u->type != c.type || (c.type && u->code != c.code)) pr_info("hid: case %s\n", c.name);
        if (c.product == 0xc101) {
            hid_input* hi = list_first_entry(&f->hdev.inputs, hid_input, list);
            KT_EXPECT(t, input_test_bit(EV_REP, hi->input->evbit));
        }
        fake::remove(f);
    }
    // The two relative X fields: shared with duplicate usages (c704),
    // the next free code otherwise.
    static const struct {
        u32 product;
        u16 second_code;
    } dup[] = {{0xc704, 0}, {0xc30a, 1}};
    for (const auto& d : dup) {
        fake_hid* f = add(d.product, 0x0100, two_apps, sizeof two_apps, sizeof two_apps);
        KT_ASSERT(t, f);
        hid_report* r = f->hdev.report_lists[HID_INPUT_REPORT].by_id[1];
        KT_ASSERT(t, r && r->field_count == 3);
        KT_EXPECT_EQ(t, r->field[1]->usage[0].code, 0);
        KT_EXPECT_EQ(t, r->field[2]->usage[0].code, d.second_code);
        fake::remove(f);
    }
    // A wheel's steering axis has no fuzz; the same stick of another
    // product has.
    static const struct {
        u32 product;
        int fuzz;
    } axes[] = {{0xc299, 0}, {0xc077, 1023 >> 8}};
    for (const auto& a : axes) {
        fake_hid* f = add(a.product, 0x0100, kStick, sizeof kStick, sizeof kStick);
        KT_ASSERT(t, f);
        hid_input* hi = list_first_entry(&f->hdev.inputs, hid_input, list);
        KT_ASSERT(t, hi->input->absinfo);
        KT_EXPECT_EQ(t, hi->input->absinfo[ABS_X].fuzz, a.fuzz);
        KT_EXPECT_EQ(t, hi->input->absinfo[ABS_X].maximum, 1023);
        fake::remove(f);
    }
}
