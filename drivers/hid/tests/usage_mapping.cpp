// The default mapping of usages to input events on small devices of the
// "hid" bus (hid-generic binds them): fixed and free codes, the system-
// control, consumer and digitizer tables, buttons by application, axis
// ranges, fuzz, flat and resolution, hats, relative volume, and a hat's
// and a relative volume's events.
#include <asm/timex.h>
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fake-hid.h"
#include "input-recorder.h"

namespace {

using fake::fake_hid;

fake_hid* add(const u8* desc, unsigned size) {
    fake_hid* f = fake::make(3, 0x1209, 0x7777, desc, size, "Mapping test device");
    if (!f) return nullptr;
    if (hid_add_device(&f->hdev)) {
        kfree(f);
        return nullptr;
    }
    return f;
}

input_dev* first_input(fake_hid* f) {
    if (list_empty(&f->hdev.inputs)) return nullptr;
    return list_first_entry(&f->hdev.inputs, hid_input, list)->input;
}

hid_usage* usage_of(hid_device* hdev, unsigned hid, unsigned nth = 0) {
    hid_report* report;
    list_for_each_entry(report, &hdev->report_lists[HID_INPUT_REPORT].report_list, list)
        for (unsigned i = 0; i < report->field_count; ++i)
            for (unsigned j = 0; j < report->field[i]->maxusage; ++j)
                if (report->field[i]->usage[j].hid == hid && nth-- == 0) return &report->field[i]->usage[j];
    return nullptr;
}

// A keyboard with usages 0x31 and 0x32 (both Backslash), system control
// Power/Sleep, two relative wheels, AC Pan, and a relative consumer Volume.
constexpr u8 kMixed[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0x31, 0x29, 0x32, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
    0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x19, 0x81, 0x29, 0x82, 0x95, 0x02, 0x81, 0x02, 0x95, 0x04, 0x81, 0x01,
    0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0x09, 0x38, 0x81, 0x06,
    0x05, 0x0C, 0x0A, 0x38, 0x02, 0x81, 0x06, 0x09, 0xE0, 0x81, 0x06, 0xC0,
};
// A gamepad: absolute X 0..255 and a hat switch 0..7 (4 bits, 8 the null
// state), and 17 buttons; then a mouse collection's button usage 0.
constexpr u8 kPad[] = {
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81,
    0x02, 0x09, 0x39, 0x25, 0x07, 0x75, 0x04, 0x81, 0x42, 0x75, 0x04, 0x81, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x11, 0x25, 0x01, 0x75, 0x01, 0x95, 0x11, 0x81, 0x02, 0x95, 0x07, 0x81, 0x01, 0xC0,
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x09, 0x00, 0x95, 0x08, 0x81, 0x02, 0xC0,
};
// A touch screen's X: 0..4095 over 0..10 cm, exponent -2.
constexpr u8 kScreen[] = {
    0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01, 0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xFF, 0x0F, 0x35, 0x00, 0x45,
    0x0A, 0x65, 0x11, 0x55, 0x0E, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0x05, 0x0D, 0x09, 0x42, 0x25, 0x01, 0x75,
    0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0xC0,
};

// A consumer control whose relative Volume is 32 bits over the whole
// signed range.
constexpr u8 kVolume32[] = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x09, 0xE0, 0x17, 0x00, 0x00, 0x00, 0x80, 0x27, 0xFF, 0xFF,
    0xFF, 0x7F, 0x75, 0x20, 0x95, 0x01, 0x81, 0x06, 0xC0,
};

// A consumer control whose report holds 256 relative Volume values.
constexpr u8 kVolumeMany[] = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x09, 0xE0, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x96, 0x00, 0x01, 0x81, 0x06, 0xC0,
};
// A gamepad with one button, then one array of 2047 16-bit values over 4096
// vendor usages (no events: only the comparison with the last report).
constexpr u8 kKeyArray[] = {
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x05, 0x09, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01,
    0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0x06, 0x00, 0xFF, 0x19, 0x00, 0x2A, 0xFF, 0x0F, 0x26, 0xFF, 0x0F, 0x75, 0x10,
    0x96, 0xFF, 0x07, 0x81, 0x00, 0xC0,
};
// The same button, then 12 fields of 12288 one-bit vendor values (18 KiB,
// past the longest report) and 12 of 12288 values of no bits.
constexpr u8 kWide[] = {
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x05, 0x09, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01,
    0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0x06, 0x00, 0xFF, 0x75, 0x01, 0x96, 0x00, 0x30,
#define FIELDS12 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02, \
    0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02, \
    0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x81, 0x02
    FIELDS12, 0x75, 0x00, FIELDS12,
#undef FIELDS12
    0xC0,
};

// The events an input handler on the device sees.
constexpr unsigned kMaxEvents = 32;
constinit struct {
    u16 type, code;
    s32 value;
} seen[kMaxEvents];
constinit unsigned nseen;
constinit unsigned volume_presses;  // VolumeUp or VolumeDown down, counted past kMaxEvents too
void record(unsigned type, unsigned code, int value) {
    if (type == EV_SYN || type == EV_MSC) return;
    volume_presses += type == EV_KEY && (code == 114 || code == 115) && value == 1;
    if (nseen < kMaxEvents) seen[nseen] = {u16(type), u16(code), value};
    nseen++;
}

bool saw(unsigned type, unsigned code, s32 value) {
    for (unsigned i = 0; i < nseen && i < kMaxEvents; ++i)
        if (seen[i].type == type && seen[i].code == code && seen[i].value == value) return true;
    return false;
}

}  // namespace

KTEST_SUITE(usage_mapping_tables) {
    static const struct {
        const char* name;
        const u8* desc;
        unsigned size;
        unsigned usage, nth;
        u8 type;
        u16 code;
    } cases[] = {
        {"keyboard 0x31", kMixed, sizeof kMixed, 0x00070031, 0, EV_KEY, 43},
        {"keyboard 0x32 shares Backslash", kMixed, sizeof kMixed, 0x00070032, 0, EV_KEY, 43},
        {"system control Power", kMixed, sizeof kMixed, 0x00010081, 0, EV_KEY, 116},
        {"system control Sleep", kMixed, sizeof kMixed, 0x00010082, 0, EV_KEY, 142},
        {"first wheel", kMixed, sizeof kMixed, 0x00010038, 0, EV_REL, 8},
        {"second wheel moves on", kMixed, sizeof kMixed, 0x00010038, 1, EV_REL, 9},
        {"AC Pan", kMixed, sizeof kMixed, 0x000C0238, 0, EV_REL, 6},
        {"consumer Volume", kMixed, sizeof kMixed, 0x000C00E0, 0, EV_ABS, 32},
        {"gamepad X", kPad, sizeof kPad, 0x00010030, 0, EV_ABS, 0},
        {"hat switch", kPad, sizeof kPad, 0x00010039, 0, EV_ABS, 16},
        {"gamepad button 17", kPad, sizeof kPad, 0x00090011, 0, EV_KEY, 704},
        {"mouse button usage 0", kPad, sizeof kPad, 0x00090000, 0, EV_KEY, 271},
        {"tip switch", kScreen, sizeof kScreen, 0x000D0042, 0, EV_KEY, 330},
    };
    for (const auto& c : cases) {
        fake_hid* f = add(c.desc, c.size);
        KT_ASSERT(t, f);
        hid_usage* u = usage_of(&f->hdev, c.usage, c.nth);
        KT_ASSERT(t, u);
        KT_EXPECT_EQ(t, u->type, c.type);
        KT_EXPECT_EQ(t, u->code, c.code);
        if (u->type != c.type || u->code != c.code) pr_info("hid: case %s: %u %u\n", c.name, u->type, u->code);
        fake::remove(f);
    }

    // Declared capabilities and axis parameters; fields checked by position.
    fake_hid* f = add(kMixed, sizeof kMixed);
    KT_ASSERT(t, f);
    KT_EXPECT(t, hid_validate_values(&f->hdev, HID_INPUT_REPORT, 0, 0, 2) != nullptr);
    KT_EXPECT(t, !hid_validate_values(&f->hdev, HID_INPUT_REPORT, 0, 0, 3));   // 2 values only
    KT_EXPECT(t, !hid_validate_values(&f->hdev, HID_INPUT_REPORT, 0, 40, 1));  // no such field
    KT_EXPECT(t, !hid_validate_values(&f->hdev, HID_FEATURE_REPORT, 0, 0, 1)); // no feature report
    KT_EXPECT(t, !hid_validate_values(&f->hdev, 3, 0, 0, 1));
    KT_EXPECT(t, !hid_validate_values(&f->hdev, HID_INPUT_REPORT, 256, 0, 1));
    input_dev* in = first_input(f);
    KT_ASSERT(t, in);
    KT_EXPECT(t, input_test_bit(115, in->keybit) && input_test_bit(114, in->keybit));  // volume keys
    fake::remove(f);
    f = add(kPad, sizeof kPad);
    KT_ASSERT(t, f && (in = first_input(f)) && in->absinfo);
    KT_EXPECT_EQ(t, in->absinfo[0].fuzz, 0);
    KT_EXPECT_EQ(t, in->absinfo[0].flat, 15);
    KT_EXPECT_EQ(t, in->absinfo[16].minimum, -1);
    KT_EXPECT_EQ(t, in->absinfo[17].maximum, 1);
    fake::remove(f);
    f = add(kScreen, sizeof kScreen);
    KT_ASSERT(t, f && (in = first_input(f)) && in->absinfo);
    KT_EXPECT_EQ(t, in->absinfo[0].resolution, 4095);
    fake::remove(f);
}

// A transport that answers GET_REPORT with X 0x40, hat 2, and keeps what
// SET_REPORT sent.
constinit struct {
    int calls, reqtype;
    unsigned len;
    u8 sent[8];
} raw;
int answering_raw_request(hid_device*, u8, u8* buf, unsigned len, u8, int reqtype) {
    raw.calls++;
    raw.reqtype = reqtype;
    raw.len = len;
    if (reqtype == HID_REQ_SET_REPORT) {
        memcpy(raw.sent, buf, min(len, unsigned(sizeof raw.sent)));
        return int(len);
    }
    const u8 answer[] = {0x40, 0x02, 0, 0};
    memcpy(buf, answer, min(len, unsigned(sizeof answer)));
    return int(len);
}
constinit hid_transport_ops answering = {};

// Requests from a driver: a fetched report is received, a sent one carries
// the fields' values.
KTEST_SUITE(requests_through_raw_request) {
    answering = fake::transport;
    answering.raw_request = answering_raw_request;
    fake_hid* f = fake::make(3, 0x1209, 0x7777, kPad, sizeof kPad, "Mapping test device");
    KT_ASSERT(t, f);
    f->hdev.transport = &answering;
    if (!KT_EXPECT_EQ(t, hid_add_device(&f->hdev), 0)) {
        kfree(f);
        return;
    }
    hid_report* r = f->hdev.report_lists[HID_INPUT_REPORT].by_id[0];
    KT_ASSERT(t, r && r->field_count > 0);
    raw = {};
    __hid_request(&f->hdev, r, HID_REQ_GET_REPORT);
    KT_EXPECT_EQ(t, raw.calls, 1);
    KT_EXPECT_EQ(t, raw.len, hid_report_len(r));
    KT_EXPECT_EQ(t, r->field[0]->value[0], 0x40);
    __hid_request(&f->hdev, r, HID_REQ_SET_REPORT);
    KT_EXPECT_EQ(t, raw.reqtype, HID_REQ_SET_REPORT);
    KT_EXPECT_EQ(t, raw.sent[0], 0x40);
    fake::remove(f);
}

// Reports through the mapping: a hat's null and a direction, a relative
// volume of -3 as three presses of VolumeDown (and a bounded number for
// any larger step), the system keys.
KTEST_SUITE(usage_mapping_events) {
    KT_ASSERT(t, kt_recorder::start("Mapping test device", record) == 0);
    fake_hid* f = add(kPad, sizeof kPad);
    KT_ASSERT(t, f);
    u8 pad[4] = {0x80, 0x03, 0, 0};  // X 128, hat 3 (down and right)
    nseen = 0;
    KT_EXPECT_EQ(t, hid_input_report(&f->hdev, HID_INPUT_REPORT, pad, sizeof pad, 1), 0);
    KT_EXPECT(t, saw(EV_ABS, 16, 1) && saw(EV_ABS, 17, 1));
    pad[1] = 0x08;  // the null state: centred
    nseen = 0;
    hid_input_report(&f->hdev, HID_INPUT_REPORT, pad, sizeof pad, 1);
    KT_EXPECT(t, saw(EV_ABS, 16, 0) && saw(EV_ABS, 17, 0));
    fake::remove(f);

    f = add(kMixed, sizeof kMixed);
    KT_ASSERT(t, f);
    u8 keys[6] = {0x04, 0, 0, 0, 0xFD, 0};  // Power down; pan 0; volume -3
    nseen = 0;
    hid_input_report(&f->hdev, HID_INPUT_REPORT, keys, sizeof keys, 1);
    KT_EXPECT(t, saw(EV_KEY, 116, 1));
    unsigned downs = 0;
    for (unsigned i = 0; i < nseen && i < kMaxEvents; ++i) downs += seen[i].type == EV_KEY && seen[i].code == 114 && seen[i].value == 1;
    KT_EXPECT_EQ(t, downs, 3u);
    KT_EXPECT(t, !saw(EV_ABS, 32, -3));
    fake::remove(f);

    // A device's step count is bounded: a report takes at most 127 presses
    // (an 8-bit knob's most), however far the device says it turned.
    f = add(kVolume32, sizeof kVolume32);
    KT_ASSERT(t, f);
    static constexpr struct {
        u32 value;
        unsigned presses, code;
    } turns[] = {{5, 5, 115}, {1000, 127, 115}, {0x80000000u, 127, 114}, {0x7FFFFFFFu, 127, 115}};
    for (const auto& turn : turns) {
        u8 vol[4] = {u8(turn.value), u8(turn.value >> 8), u8(turn.value >> 16), u8(turn.value >> 24)};
        nseen = volume_presses = 0;
        hid_input_report(&f->hdev, HID_INPUT_REPORT, vol, sizeof vol, 1);
        KT_EXPECT_EQ(t, volume_presses, turn.presses);
        KT_EXPECT(t, saw(EV_KEY, turn.code, 1));
    }
    fake::remove(f);

    // The bound holds for the whole report, not for each of its values; the
    // next report has its own.
    f = add(kVolumeMany, sizeof kVolumeMany);
    KT_ASSERT(t, f);
    static constexpr struct {
        u8 value;
        unsigned presses, code;
    } many[] = {{0x81, 127, 114}, {0x01, 127, 115}};
    auto* body = static_cast<u8*>(kmalloc(256, gfp_kernel));
    KT_ASSERT(t, body);
    for (const auto& turn : many) {
        memset(body, turn.value, 256);
        nseen = volume_presses = 0;
        u32 start = get_cycles();
        hid_input_report(&f->hdev, HID_INPUT_REPORT, body, 256, 1);
        pr_info("hid: 256 volume values of %d: %u presses in %u cycles\n", s8(turn.value), volume_presses,
                get_cycles() - start);
        KT_EXPECT_EQ(t, volume_presses, turn.presses);
        KT_EXPECT(t, saw(EV_KEY, turn.code, 1));
    }
    kfree(body);
    fake::remove(f);
    kt_recorder::stop();
}

// An array field's values are compared with the last report's in time
// linear in its length: 2047 values, every one new, then every one gone.
KTEST_SUITE(usage_mapping_array_work) {
    fake_hid* f = add(kKeyArray, sizeof kKeyArray);
    KT_ASSERT(t, f);
    auto* body = static_cast<u8*>(kmalloc(4096, gfp_kernel));
    KT_ASSERT(t, body);
    u32 most = 0;
    static constexpr unsigned firsts[] = {2, 2050};
    for (unsigned first : firsts) {
        body[0] = 0;
        for (unsigned n = 0; n < 2047; ++n) {
            body[1 + 2 * n] = u8(first + n);
            body[2 + 2 * n] = u8((first + n) >> 8);
        }
        u32 start = get_cycles();
        hid_input_report(&f->hdev, HID_INPUT_REPORT, body, 4095, 1);
        u32 took = get_cycles() - start;
        most = took > most ? took : most;
    }
    pr_info("hid: array of 2047 values: %u cycles at most\n", most);
    KT_EXPECT(t, most < 8000000u);
    fake::remove(f);

    // Values past the longest body, or of no bits, cost nothing: a one-byte
    // report of a descriptor that declares 294,913 values.
    f = add(kWide, sizeof kWide);
    KT_ASSERT(t, f);
    body[0] = 1;
    u32 start = get_cycles();
    hid_input_report(&f->hdev, HID_INPUT_REPORT, body, 1, 1);
    u32 took = get_cycles() - start;
    pr_info("hid: a report of 294913 declared values: %u cycles\n", took);
    KT_EXPECT(t, took < 8000000u);
    kfree(body);
    fake::remove(f);
}
