// Logitech keyboards, mice, receivers, remotes, gamepads and racing wheels
// that the generic path misreads: their report descriptors are mended or
// replaced, vendor and consumer usages get keys, duplicate or bogus usages
// go, wheel axes get no fuzz, a horizontal wheel turns the right way, and
// one wireless wheel gets its radio link set up. Force feedback is not
// driven; its quirk bits only keep the core's own handling off.
#include <ulvek/delay.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/init.h>
#include <ulvek/input.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "usbhid/usbhid.h"

namespace {

// Bits for the quirk column of lg_devices, combined with OR. For example, 0x41 there is LGQ_RDESC
// with LGQ_WIRELESS, 0x30 is LGQ_EXPANDED_KEYMAP with LGQ_IGNORE_DOUBLED_WHEEL, and 0x2100 is
// LGQ_FF4 with LGQ_NOGET.
enum : u32 {
    LGQ_RDESC = 0x0001,
    LGQ_BAD_RELATIVE_KEYS = 0x0002,
    LGQ_DUPLICATE_USAGES = 0x0004,
    LGQ_EXPANDED_KEYMAP = 0x0010,
    LGQ_IGNORE_DOUBLED_WHEEL = 0x0020,
    LGQ_WIRELESS = 0x0040,
    LGQ_INVERT_HWHEEL = 0x0080,
    LGQ_NOGET = 0x0100,
    LGQ_FF = 0x0200,
    LGQ_FF2 = 0x0400,
    LGQ_RDESC_REL_ABS = 0x0800,
    LGQ_FF3 = 0x1000,
    LGQ_FF4 = 0x2000,
    // Works out to 0x3600. Probe tests against this mask, so a new force feedback bit has to be
    // added here as well to have any effect.
    LGQ_ANY_FF = LGQ_FF | LGQ_FF2 | LGQ_FF3 | LGQ_FF4,
};

constexpr u32 kVendor = 0x046d;
constexpr unsigned REL_HWHEEL = 6;

// One per bound device: probe allocates it and hangs it on drvdata, and remove or a failing probe
// frees it.
struct lg_drv_data {
    u32 quirks;
};

// Dereferences drvdata without a null check. The callbacks below begin with this call, so probe
// has to store drvdata before it starts anything that may reach them.
u32 lg_quirks(hid_device* hdev) { return static_cast<lg_drv_data*>(hdev->drvdata)->quirks; }

// Replacement descriptors of wheels whose own are wrong.
constexpr u8 df_rdesc_fixed[] = {
    0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0xa1, 0x02, 0x95, 0x01, 0x75, 0x0a, 0x14, 0x26, 0xff, 0x03, 0x34, 0x46,
    0xff, 0x03, 0x09, 0x30, 0x81, 0x02, 0x95, 0x0c, 0x75, 0x01, 0x25, 0x01, 0x45, 0x01, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x0c, 0x81, 0x02, 0x95, 0x02, 0x06, 0x00, 0xff, 0x09, 0x01, 0x81, 0x02, 0x05, 0x01, 0x26, 0xff, 0x00,
    0x46, 0xff, 0x00, 0x95, 0x01, 0x75, 0x08, 0x81, 0x02, 0x25, 0x07, 0x46, 0x3b, 0x01, 0x75, 0x04, 0x65, 0x14,
    0x09, 0x39, 0x81, 0x42, 0x75, 0x01, 0x95, 0x04, 0x65, 0x00, 0x06, 0x00, 0xff, 0x09, 0x01, 0x25, 0x01, 0x45,
    0x01, 0x81, 0x02, 0x05, 0x01, 0x95, 0x01, 0x75, 0x08, 0x26, 0xff, 0x00, 0x46, 0xff, 0x00, 0x09, 0x31, 0x81,
    0x02, 0x09, 0x35, 0x81, 0x02, 0xc0, 0xa1, 0x02, 0x26, 0xff, 0x00, 0x46, 0xff, 0x00, 0x95, 0x07, 0x75, 0x08,
    0x09, 0x03, 0x91, 0x02, 0xc0, 0xc0,
};
constexpr u8 momo_rdesc_fixed[] = {
    0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0xa1, 0x02, 0x95, 0x01, 0x75, 0x0a, 0x15, 0x00, 0x26, 0xff, 0x03, 0x35,
    0x00, 0x46, 0xff, 0x03, 0x09, 0x30, 0x81, 0x02, 0x95, 0x08, 0x75, 0x01, 0x25, 0x01, 0x45, 0x01, 0x05, 0x09,
    0x19, 0x01, 0x29, 0x08, 0x81, 0x02, 0x06, 0x00, 0xff, 0x75, 0x0e, 0x95, 0x01, 0x26, 0xff, 0x00, 0x46, 0xff,
    0x00, 0x09, 0x00, 0x81, 0x02, 0x05, 0x01, 0x75, 0x08, 0x09, 0x31, 0x81, 0x02, 0x09, 0x32, 0x81, 0x02, 0x06,
    0x00, 0xff, 0x09, 0x01, 0x81, 0x02, 0xc0, 0xa1, 0x02, 0x09, 0x02, 0x95, 0x07, 0x91, 0x02, 0xc0, 0xc0,
};
constexpr u8 momo2_rdesc_fixed[] = {
    0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0xa1, 0x02, 0x95, 0x01, 0x75, 0x0a, 0x15, 0x00, 0x26, 0xff, 0x03, 0x35,
    0x00, 0x46, 0xff, 0x03, 0x09, 0x30, 0x81, 0x02, 0x95, 0x0a, 0x75, 0x01, 0x25, 0x01, 0x45, 0x01, 0x05, 0x09,
    0x19, 0x01, 0x29, 0x0a, 0x81, 0x02, 0x06, 0x00, 0xff, 0x09, 0x00, 0x95, 0x04, 0x81, 0x02, 0x95, 0x01, 0x75,
    0x08, 0x26, 0xff, 0x00, 0x46, 0xff, 0x00, 0x09, 0x01, 0x81, 0x02, 0x05, 0x01, 0x09, 0x31, 0x81, 0x02, 0x09,
    0x32, 0x81, 0x02, 0x06, 0x00, 0xff, 0x09, 0x00, 0x81, 0x02, 0xc0, 0xa1, 0x02, 0x09, 0x02, 0x95, 0x07, 0x91,
    0x02, 0xc0, 0xc0,
};
constexpr u8 fv_rdesc_fixed[] = {
    0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0xa1, 0x02, 0x95, 0x01, 0x75, 0x0a, 0x15, 0x00, 0x26, 0xff, 0x03, 0x35,
    0x00, 0x46, 0xff, 0x03, 0x09, 0x30, 0x81, 0x02, 0x95, 0x0c, 0x75, 0x01, 0x25, 0x01, 0x45, 0x01, 0x05, 0x09,
    0x19, 0x01, 0x29, 0x0c, 0x81, 0x02, 0x95, 0x02, 0x06, 0x00, 0xff, 0x09, 0x01, 0x81, 0x02, 0x09, 0x02, 0x26,
    0xff, 0x00, 0x46, 0xff, 0x00, 0x95, 0x01, 0x75, 0x08, 0x81, 0x02, 0x05, 0x01, 0x25, 0x07, 0x46, 0x3b, 0x01,
    0x75, 0x04, 0x65, 0x14, 0x09, 0x39, 0x81, 0x42, 0x75, 0x01, 0x95, 0x04, 0x65, 0x00, 0x06, 0x00, 0xff, 0x09,
    0x01, 0x25, 0x01, 0x45, 0x01, 0x81, 0x02, 0x05, 0x01, 0x95, 0x01, 0x75, 0x08, 0x26, 0xff, 0x00, 0x46, 0xff,
    0x00, 0x09, 0x31, 0x81, 0x02, 0x09, 0x32, 0x81, 0x02, 0xc0, 0xa1, 0x02, 0x26, 0xff, 0x00, 0x46, 0xff, 0x00,
    0x95, 0x07, 0x75, 0x08, 0x09, 0x03, 0x91, 0x02, 0xc0, 0xc0,
};
constexpr u8 dfp_rdesc_fixed[] = {
    0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0xa1, 0x02, 0x95, 0x01, 0x75, 0x0e, 0x14, 0x26, 0xff, 0x3f, 0x34, 0x46,
    0xff, 0x3f, 0x09, 0x30, 0x81, 0x02, 0x95, 0x0e, 0x75, 0x01, 0x25, 0x01, 0x45, 0x01, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x0e, 0x81, 0x02, 0x05, 0x01, 0x95, 0x01, 0x75, 0x04, 0x25, 0x07, 0x46, 0x3b, 0x01, 0x65, 0x14, 0x09,
    0x39, 0x81, 0x42, 0x65, 0x00, 0x26, 0xff, 0x00, 0x46, 0xff, 0x00, 0x75, 0x08, 0x81, 0x01, 0x09, 0x31, 0x81,
    0x02, 0x09, 0x35, 0x81, 0x02, 0x81, 0x01, 0xc0, 0xa1, 0x02, 0x09, 0x02, 0x95, 0x07, 0x91, 0x02, 0xc0, 0xc0,
};
// Ties each table to its intended length, so a byte lost or added while editing stops the build
// instead of shifting every later item.
static_assert(sizeof df_rdesc_fixed == 132 && sizeof momo_rdesc_fixed == 89 && sizeof momo2_rdesc_fixed == 93 &&
              sizeof fv_rdesc_fixed == 136 && sizeof dfp_rdesc_fixed == 90);

// A descriptor of one product and delivered size that is replaced whole.
struct replacement {
    u32 product;
    // Exact length of the descriptor the device delivers, not a minimum. Any other length means a
    // different descriptor, which is left alone.
    unsigned size;
    const u8* rdesc;
    // Length of the table behind rdesc. The fixup hands it back through rsize, so it must go with
    // that table.
    unsigned fixed_size;
    const char* what;
};
// The length changes in each row, for example 130 to 136 bytes for 0xca04 and 97 to 90 for 0xc298,
// so these are swapped whole rather than patched in place. Two rows share the delivered size 87,
// which is why the product has to match too.
constexpr replacement kReplacements[] = {
    {0xc295, 87, momo_rdesc_fixed, sizeof momo_rdesc_fixed, "Momo Force (Red)"},
    {0xca03, 87, momo2_rdesc_fixed, sizeof momo2_rdesc_fixed, "Momo Racing Force (Black)"},
    {0xca04, 130, fv_rdesc_fixed, sizeof fv_rdesc_fixed, "Formula Vibration"},
    {0xc298, 97, dfp_rdesc_fixed, sizeof dfp_rdesc_fixed, "Driving Force Pro"},
};

// Works in two ways: small mistakes are patched inside the delivered buffer, whose length stays
// the same, while a wholly wrong descriptor is answered with a constant static table and a new
// *rsize. The caller must therefore use the returned pointer and must neither write to it nor free
// it. In each patch test the size comes first, so that short descriptors are never indexed past
// their end.
const u8* lg_report_fixup(hid_device* hdev, u8* rdesc, unsigned* rsize) {
    const u32 quirks = lg_quirks(hdev);
    // The comparison reads up to index 85 but the patch writes up to index 90, hence at least 91
    // bytes.
    if ((quirks & LGQ_RDESC) && *rsize >= 91 && rdesc[83] == 0x26 && rdesc[84] == 0x8c && rdesc[85] == 0x02) {
        dev_info(hdev->dev, "fixing up Logitech keyboard report descriptor\n");
        rdesc[84] = rdesc[89] = 0x4d;
        rdesc[85] = rdesc[90] = 0x10;
    }
    // Both places must match before either is changed. Going from 0x06 to 0x02 clears bit 0x04,
    // the relative flag of a HID input item, so the two fields become absolute. Index 50 is the
    // last one touched, hence at least 51 bytes.
    if ((quirks & LGQ_RDESC_REL_ABS) && *rsize >= 51 && rdesc[32] == 0x81 && rdesc[33] == 0x06 && rdesc[49] == 0x81 &&
        rdesc[50] == 0x06) {
        dev_info(hdev->dev, "fixing up rel/abs in Logitech report descriptor\n");
        rdesc[33] = rdesc[50] = 0x02;
    }
    // The Driving Force's release is its USB device's.
    if (hdev->product == 0xc294) {
        // This product is kept out of kReplacements because its size alone doesn't decide: release
        // 0x0102 is required as well. If the release can't be read, the error is logged and the
        // delivered descriptor is returned unchanged.
        u16 release;
        if (!usbhid_release(hdev, &release)) {
            dev_err(hdev->dev, "NULL USB device descriptor\n");
        } else if (*rsize == 130 && release == 0x0102) {
            dev_info(hdev->dev, "fixing up Logitech Driving Force report descriptor\n");
            *rsize = sizeof df_rdesc_fixed;
            return df_rdesc_fixed;
        }
    }
    for (const replacement& r : kReplacements) {
        // Both product and size must agree. A 0xc295 wheel delivering 87 bytes gets the 89-byte
        // table; one delivering any other length falls through and keeps its own.
        if (hdev->product != r.product || *rsize != r.size) continue;
        dev_info(hdev->dev, "fixing up Logitech %s report descriptor\n", r.what);
        *rsize = r.fixed_size;
        return r.rdesc;
    }
    if (hdev->product == 0xc29c && *rsize >= 101 && rdesc[41] == 0x95 && rdesc[42] == 0x0b && rdesc[47] == 0x05 &&
        rdesc[48] == 0x09) {
        dev_info(hdev->dev, "fixing up Logitech Speed Force Wireless report descriptor\n");
        // The two byte pairs trade places: 95 0b moves from 41 to 47, and 05 09 moves from 47 to
        // 41. Nothing between them moves and the length stays as it was.
        rdesc[41] = 0x05;
        rdesc[42] = 0x09;
        rdesc[47] = 0x95;
        rdesc[48] = 0x0b;
    }
    return rdesc;
}

// Here usage is only the low 16 bits of a HID usage, and code is the key code reported for it.
// Several usages may share a code.
struct key_map {
    u16 usage;
    u16 code;
};

// The vendor page of the media remote (c101).
constexpr key_map kRemoteKeys[] = {
    {0x04, 129}, {0x0d, 102}, {0x24, 410}, {0x25, 377}, {0x26, 139}, {0x31, 392}, {0x32, 388}, {0x33, 405}, {0x47, 391},
    {0x48, 389}, {0x49, 226}, {0x4a, 393}, {0x4b, 371}, {0x4c, 368}, {0x4d, 370}, {0x51, 398}, {0x52, 206},
};

// Consumer usages of the wireless desktops.
constexpr key_map kWirelessKeys[] = {
    {0x1001, 430}, {0x1003, 213}, {0x1004, 393}, {0x1005, 392}, {0x100a, 235}, {0x100f, 478}, {0x1010, 479},
    {0x1011, 165}, {0x1012, 163}, {0x1013, 212}, {0x1014, 430}, {0x1015, 167}, {0x1016, 387}, {0x1017, 161},
    {0x1018, 226}, {0x1019, 148}, {0x101a, 149}, {0x101b, 202}, {0x101c, 154}, {0x101f, 418}, {0x1020, 419},
    {0x1021, 420}, {0x1023, 206}, {0x1027, 139}, {0x1028, 371}, {0x1029, 410}, {0x102a, 158}, {0x102b, 154},
    {0x102d, 150}, {0x1031, 352}, {0x1032, 223}, {0x1041, 236}, {0x1042, 421}, {0x1043, 423}, {0x1044, 425},
    {0x1045, 131}, {0x1046, 182}, {0x1047, 210}, {0x1048, 234}, {0x1049, 148}, {0x104a, 149}, {0x104b, 202},
    {0x104c, 203},
};

// Buttons of the expanded keymap, by button number (0: none).
constexpr u16 e_keymap[80] = {
    0,   216, 0,   213, 175, 156, 0,   0,   0,   0,   144, 0,   0,   0,   0,   0,   0,   0,   0,   212,
    174, 167, 152, 161, 112, 0,   0,   0,   154, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 0,   0,   0,
};

// Compares only the low 16 bits, so the caller must have checked the usage page first. With the
// wireless table, usage 0x000c1004 is looked up as 0x1004 and becomes key 393. A miss returns 0
// and leaves the usage untouched, so the caller can try its next rule.
int map_from(const key_map* table, unsigned n, hid_input* hi, hid_usage* usage) {
    const unsigned id = usage->hid & 0xffff;
    for (unsigned i = 0; i < n; ++i)
        if (table[i].usage == id) {
            hid_map_usage(hi, usage, EV_KEY, table[i].code);
            return 1;
        }
    return 0;
}

// Returns 1 once a key has been assigned, -1 for a usage to be dropped, and 0 when there is no
// special rule and generic mapping should decide. Rules for single products come first, then those
// chosen by quirk bits.
int lg_input_mapping(hid_device* hdev, hid_input* hi, hid_field* field, hid_usage* usage) {
    const u32 quirks = lg_quirks(hdev);
    const unsigned page = usage->hid >> 16;
    if (hdev->product == 0xc101 && page == 0xffbc) {
        // Autorepeat is switched on for any usage of this page, even one the table doesn't list.
        input_set_bit(EV_REP, hi->input->evbit);
        if (map_from(kRemoteKeys, ARRAY_SIZE(kRemoteKeys), hi, usage)) return 1;
    }
    // Compares the whole usage, page included. The remote's table gives the same id 0x0d key 102,
    // so this mapping has to stay bound to its own product.
    if (hdev->product == 0xc71f && usage->hid == 0xffbc000d) {
        hid_map_usage(hi, usage, EV_KEY, 226);
        return 1;
    }
    if ((quirks & LGQ_WIRELESS) && page == 0x000c && map_from(kWirelessKeys, ARRAY_SIZE(kWirelessKeys), hi, usage))
        return 1;
    // Everything below deals with the button page only. Vendor and consumer usages not matched
    // above leave here with 0.
    if (page != 0x0009) return 0;
    const unsigned button = usage->hid & 0xffff;
    // This is the Mouse application of the HID usage tables. It returns before the expanded keymap
    // is consulted; otherwise mouse button 1 on a device with quirks 0x30 would turn into key 216.
    if (field->application == 0x00010002) {
        if ((quirks & LGQ_IGNORE_DOUBLED_WHEEL) && (button == 7 || button == 8)) return -1;
        return 0;
    }
    // The bound is checked before the table is indexed, and a zero entry counts as no mapping.
    // Button 65 becomes key 183, while button 2 (entry 0) and button 80 (past the end) go to the
    // generic path.
    if ((quirks & LGQ_EXPANDED_KEYMAP) && button < ARRAY_SIZE(e_keymap) && e_keymap[button]) {
        hid_map_usage(hi, usage, EV_KEY, e_keymap[button]);
        return 1;
    }
    return 0;
}

// This list is separate from lg_devices, so a wheel added there must be added here too if its axes
// need the special treatment.
bool is_wheel(u32 product) {
    static constexpr u16 wheels[] = {0xc294, 0xc295, 0xc298, 0xc299, 0xc29a, 0xc29b, 0xc29c, 0xca03, 0xca04};
    for (u16 w : wheels)
        if (w == product) return true;
    return false;
}

// Adjusts a usage after its type and code have been chosen. For wheel axes it sets no fuzz itself
// but rewrites the application of the whole field, so other usages in that field see the new value
// as well.
int lg_input_mapped(hid_device* hdev, hid_input* hi, hid_field* field, hid_usage* usage) {
    const u32 quirks = lg_quirks(hdev);
    // The flag belongs to the field, not to the usage, so a single key usage clears it for all
    // usages sharing that field.
    if ((quirks & LGQ_BAD_RELATIVE_KEYS) && usage->type == EV_KEY && (field->flags & HID_MAIN_ITEM_RELATIVE))
        field->flags &= ~HID_MAIN_ITEM_RELATIVE;
    input_dev* input = hi->input;
    // Leaves the code's capability bit clear even if an earlier usage with the same code had set
    // it, so a repeated code doesn't look taken. The limits keep the clearing inside each bitmap.
    if ((quirks & LGQ_DUPLICATE_USAGES)) {
        if (usage->type == EV_KEY && usage->code <= KEY_MAX) input_clear_bit(usage->code, input->keybit);
        else if (usage->type == EV_REL && usage->code <= REL_MAX) input_clear_bit(usage->code, input->relbit);
        else if (usage->type == EV_ABS && usage->code <= ABS_MAX) input_clear_bit(usage->code, input->absbit);
    }
    // A wheel's axes move through their whole range: no fuzz, no flat.
    if (usage->type == EV_ABS && is_wheel(hdev->product) &&
        (usage->code == 0 || usage->code == 1 || usage->code == 2 || usage->code == 5))
        field->application = 0x00010008;
    return 0;
}

int lg_event(hid_device* hdev, hid_field* field, hid_usage* usage, s32 value) {
    // The hidinput check guards the dereference on the next line; a field without one is left to
    // the caller.
    if ((lg_quirks(hdev) & LGQ_INVERT_HWHEEL) && usage->type == EV_REL && usage->code == REL_HWHEEL && field->hidinput) {
        input_event(field->hidinput->input, usage->type, usage->code, -value);
        return 1;
    }
    return 0;
}

// The wireless wheel's radio link: a fixed set-up report, then one with a
// random pairing number.
void setup_wireless_wheel(hid_device* hdev) {
    // The first byte is the report number, here 0, and is also passed separately to raw_request.
    u8 buf[9] = {0x00, 0xaf, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    int ret = hdev->transport->raw_request(hdev, buf[0], buf, sizeof buf, HID_FEATURE_REPORT, HID_REQ_SET_REPORT);
    // Without the set-up report the pairing report is pointless, so a failure ends the sequence
    // quietly.
    if (ret < 0) return;
    // The wait is counted in timer ticks, and a signal can cut it short.
    schedule_timeout_interruptible(10);
    u8 pair[9] = {0x00, 0xb2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Only bytes 2 and 3 are random; the rest of the report keeps its fixed values. The result of
    // sending it is ignored.
    get_random_bytes(pair + 2, 2);
    (void)hdev->transport->raw_request(hdev, pair[0], pair, sizeof pair, HID_FEATURE_REPORT, HID_REQ_SET_REPORT);
}

// The order matters: quirks are stored first, then the descriptor is parsed, then the device is
// connected, and only then is the radio link set up. Each failure undoes just the steps already
// done and returns the error.
int lg_probe(hid_device* hdev, const hid_device_id* id) {
    auto* data = static_cast<lg_drv_data*>(kzalloc(sizeof(lg_drv_data), GFP_KERNEL));
    if (!data) {
        dev_err(hdev->dev, "Insufficient memory, cannot allocate driver data\n");
        return -ENOMEM;
    }
    data->quirks = u32(id->driver_data);
    hdev->drvdata = data;
    // Set before parse and connect, so the flag is already in place when they run.
    if (data->quirks & LGQ_NOGET) hdev->quirks |= HIDQ_NO_GET;
    int ret = hdev->transport->parse(hdev);
    if (ret) {
        dev_err(hdev->dev, "parse failed\n");
        // Cleared before the free, so the device never holds a pointer to released memory.
        hdev->drvdata = nullptr;
        kfree(data);
        return ret;
    }
    unsigned mask = HID_CONNECT_DEFAULT;
    // Any one of the force feedback bits is enough. Quirks 0x2100 share 0x2000 with the mask and
    // lose HID_CONNECT_FF, while 0x41 shares nothing and keeps the default.
    if (data->quirks & LGQ_ANY_FF) mask &= ~HID_CONNECT_FF;
    ret = hid_connect(hdev, mask);
    if (ret) {
        dev_err(hdev->dev, "hw start failed\n");
        // Parsing has succeeded by this point, so its result must be released too, unlike in the
        // failure path above.
        hid_close_report(hdev);
        hdev->drvdata = nullptr;
        kfree(data);
        return ret;
    }
    // The helper returns nothing, so a wheel whose radio set-up fails still stays bound.
    if (hdev->product == 0xc29c) setup_wireless_wheel(hdev);
    return 0;
}

// Disconnecting comes first because the event and mapping callbacks read the quirks through
// drvdata, which is freed right after.
void lg_remove(hid_device* hdev) {
    hid_disconnect(hdev);
    kfree(hdev->drvdata);
    hdev->drvdata = nullptr;
}

#define LG_DEVICE(product, quirks) {3, HID_GROUP_ANY, kVendor, product, quirks}
// The last column becomes driver_data, which probe copies into the quirks. The empty entry marks
// the end of the table and must stay last.
constexpr hid_device_id lg_devices[] = {
    LG_DEVICE(0xc513, 0x41),   LG_DEVICE(0xc50c, 0x41),   LG_DEVICE(0xc517, 0x41),   LG_DEVICE(0xc101, 0x2),
    LG_DEVICE(0xc704, 0x4),    LG_DEVICE(0xc714, 0x4),    LG_DEVICE(0xc71f, 0x4),    LG_DEVICE(0xc30a, 0x30),
    LG_DEVICE(0xc512, 0x30),   LG_DEVICE(0xc215, 0x100),  LG_DEVICE(0xc216, 0x100),  LG_DEVICE(0xc294, 0x2100),
    LG_DEVICE(0xc20a, 0x400),  LG_DEVICE(0xc211, 0x200),  LG_DEVICE(0xc219, 0x200),  LG_DEVICE(0xc283, 0x200),
    LG_DEVICE(0xc286, 0x200),  LG_DEVICE(0xc295, 0x2100), LG_DEVICE(0xca03, 0x2000), LG_DEVICE(0xca04, 0x400),
    LG_DEVICE(0xc299, 0x2000), LG_DEVICE(0xc29a, 0x2000), LG_DEVICE(0xc29b, 0x2000), LG_DEVICE(0xc298, 0x2100),
    LG_DEVICE(0xc29c, 0x2000), LG_DEVICE(0xc293, 0x200),  LG_DEVICE(0xc218, 0x400),  LG_DEVICE(0xc287, 0x1000),
    LG_DEVICE(0xc626, 0x800),  LG_DEVICE(0xc623, 0x800),  {},
};
#undef LG_DEVICE
// Counts the 30 devices plus the empty end entry, so adding a device means raising this number.
static_assert(ARRAY_SIZE(lg_devices) == 31);

// Writable and static: registration takes its address, and the dynamic id list and its lock live
// inside it.
hid_device_driver lg_driver = {
    .name = "logitech",
    .id_table = lg_devices,
    .dyn_list = {},
    .dyn_lock = {},
    .probe = lg_probe,
    .remove = lg_remove,
    .raw_event = nullptr,
    .event = lg_event,
    .report_fixup = lg_report_fixup,
    .input_mapping = lg_input_mapping,
    .input_mapped = lg_input_mapped,
    .reset_resume = nullptr,
    .driver = {},
};

// Hands the registration result on as the initcall's own, so a failure isn't swallowed here.
int lg_init() { return hid_register_driver(&lg_driver); }

}  // namespace

subsys_initcall(lg_init);
