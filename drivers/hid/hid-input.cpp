// HID input devices: each usage of the parsed reports mapped to an input
// event type and code (keyboards, LEDs, buttons, pointer axes, consumer
// keys), received values turned into events, and LED events sent back to
// the device as output reports.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/export.h>

namespace {

// Keyboard page usage ids to key codes; 0 ignores the usage.
constexpr u8 hid_keyboard[256] = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  50,  49,  24,  25,  16,  19,
    31,  20,  22,  47,  17,  45,  21,  44,  2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,
    57,  12,  13,  26,  27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,  65,  66,
    67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103, 69,  98,  55,  74,  78,
    96,  79,  80,  81,  75,  76,  77,  71,  72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188,
    189, 190, 191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113, 115, 114, 240, 240,
    240, 121, 240, 89,  93,  124, 92,  94,  95,  240, 240, 240, 122, 123, 90,  91,  85,  240, 240, 240, 240, 240,
    240, 240, 111, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 179, 180, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 111, 240, 240, 240,
    240, 240, 240, 240, 29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113, 150, 158,
    159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 240, 240, 240, 240,
};
static_assert(hid_keyboard[0x31] == 43 && hid_keyboard[0xE0] == 29 && hid_keyboard[0xFB] == 140);

// Consumer-page usage ids with keys of their own; Volume (0x0E0) and AC Pan
// (0x238) are axes, and every other id is KEY_UNKNOWN.
struct consumer_key {
    u16 id, code;
};
constexpr consumer_key hid_consumer[] = {
    {0x030, 116}, {0x031, 408}, {0x032, 142}, {0x034, 142}, {0x035, 228}, {0x036, 256}, {0x040, 139}, {0x041, 353},
    {0x042, 103}, {0x043, 108}, {0x044, 105}, {0x045, 106}, {0x046, 1}, {0x047, 78}, {0x048, 74}, {0x060, 358},
    {0x061, 370}, {0x063, 379}, {0x065, 212}, {0x069, 398}, {0x06A, 399}, {0x06B, 401}, {0x06C, 400}, {0x06D, 372},
    {0x06F, 225}, {0x070, 224}, {0x072, 431}, {0x073, 592}, {0x074, 593}, {0x075, 244}, {0x082, 241}, {0x083, 405},
    {0x084, 28}, {0x088, 376}, {0x089, 377}, {0x08A, 150}, {0x08B, 389}, {0x08C, 169}, {0x08D, 362}, {0x08E, 416},
    {0x08F, 417}, {0x090, 396}, {0x091, 383}, {0x092, 379}, {0x093, 386}, {0x094, 174}, {0x095, 138}, {0x096, 384},
    {0x097, 378}, {0x098, 381}, {0x09A, 366}, {0x09C, 402}, {0x09D, 403}, {0x0A0, 380}, {0x0B0, 207}, {0x0B1, 119},
    {0x0B2, 167}, {0x0B3, 208}, {0x0B4, 168}, {0x0B5, 163}, {0x0B6, 165}, {0x0B7, 166}, {0x0B8, 161}, {0x0B9, 410},
    {0x0BC, 439}, {0x0BF, 409}, {0x0CD, 164}, {0x0CF, 582}, {0x0E2, 113}, {0x0E5, 209}, {0x0E9, 115}, {0x0EA, 114},
    {0x0F5, 409}, {0x181, 576}, {0x182, 156}, {0x183, 171}, {0x184, 421}, {0x185, 422}, {0x186, 423}, {0x187, 424},
    {0x188, 425}, {0x189, 426}, {0x18A, 155}, {0x18B, 427}, {0x18C, 428}, {0x18D, 429}, {0x18E, 397}, {0x18F, 577},
    {0x190, 578}, {0x191, 219}, {0x192, 140}, {0x193, 387}, {0x194, 144}, {0x196, 150}, {0x199, 216}, {0x19C, 433},
    {0x19E, 152}, {0x19F, 579}, {0x1A2, 580}, {0x1A3, 407}, {0x1A4, 412}, {0x1A6, 138}, {0x1A7, 235}, {0x1AB, 432},
    {0x1AE, 374}, {0x1B1, 581}, {0x1B4, 144}, {0x1B6, 442}, {0x1B7, 392}, {0x1B8, 393}, {0x1BC, 430}, {0x1BD, 358},
    {0x201, 181}, {0x202, 134}, {0x203, 206}, {0x204, 174}, {0x207, 234}, {0x208, 210}, {0x209, 130}, {0x21A, 131},
    {0x21B, 133}, {0x21C, 137}, {0x21D, 135}, {0x21F, 136}, {0x221, 217}, {0x222, 354}, {0x223, 172}, {0x224, 158},
    {0x225, 159}, {0x226, 128}, {0x227, 173}, {0x22A, 156}, {0x22D, 418}, {0x22E, 419}, {0x22F, 420}, {0x233, 177},
    {0x234, 178}, {0x23D, 176}, {0x25F, 223}, {0x269, 110}, {0x26A, 111}, {0x279, 182}, {0x289, 232}, {0x28B, 233},
    {0x28C, 231}, {0x2C7, 608}, {0x2C8, 609}, {0x2C9, 610}, {0x2CA, 611}, {0x2CB, 612}, {0x2CC, 613}
};
static_assert(sizeof(hid_consumer) / sizeof(hid_consumer[0]) == 151);

// System-control usages 0x81-0x8F of the generic-desktop page, by the low
// nibble (Power, Sleep, Wake Up, Context Menu, Main Menu, App Menu, Help,
// Exit, Select, Right, Left, Up, Down, Cold Restart... as keys).
constexpr u16 hid_system_control[16] = {0, 116, 142, 143, 438, 139, 148, 138, 174, 353, 106, 105, 103, 108, 356, 408};

// Vendor pages of keyboards with extra keys.
constexpr u16 hid_ff7f[][2] = {{0x21, 210}, {0x70, 211}, {0x71, 212}, {0x72, 213}, {0x73, 214}, {0x80, 215},
                               {0x81, 216}, {0x82, 217}, {0x83, 218}, {0x84, 219}, {0x85, 220}, {0x86, 221}};

constexpr unsigned KEY_UNKNOWN_CODE = 240;
constexpr unsigned KEY_VOLUMEDOWN_CODE = 114, KEY_VOLUMEUP_CODE = 115, BTN_TOUCH_CODE = 330, BTN_TOOL_RUBBER_CODE = 321;
constexpr unsigned ABS_VOLUME_CODE = 32, ABS_HAT0X_CODE = 16, ABS_MT_POSITION_X_CODE = 53;

enum class Kind { Fixed, Free };

unsigned long* code_bits(input_dev* input, unsigned type, unsigned* max) {
    switch (type) {
    case EV_KEY: *max = KEY_MAX; return input->keybit;
    case EV_REL: *max = REL_MAX; return input->relbit;
    case EV_ABS: *max = ABS_MAX; return input->absbit;
    case EV_MSC: *max = MSC_MAX; return input->mscbit;
    case EV_LED: *max = LED_MAX; return input->ledbit;
    default: *max = 0; return nullptr;
    }
}

// Chooses the usage's event. It is committed to the device's capabilities
// after the bound driver saw it (commit_usage).
void map_usage(input_dev*, hid_field*, hid_usage* usage, unsigned type, unsigned code, Kind kind) {
    usage->type = u8(type);
    usage->code = u16(code);
    usage->shared_code = kind == Kind::Fixed;
}

// A free code already taken moves to the next free one; a fixed code is
// shared. False when no code was left (the usage's events are dropped).
bool commit_usage(input_dev* input, hid_usage* usage) {
    unsigned max;
    const unsigned type = usage->type;
    unsigned long* bits = code_bits(input, type, &max);
    input_set_bit(type, input->evbit);
    unsigned code = usage->code;
    if (!usage->shared_code)
        while (code <= max && input_test_bit(code, bits)) ++code;
    usage->code = u16(code);
    if (code > max) return false;
    input_set_bit(code, bits);
    return true;
}

// v * k, false when it would overflow.
bool times(s32* v, s32 k) {
    s64 next = s64(*v) * k;
    if (next > 0x7fffffff) return false;
    *v = s32(next);
    return true;
}

bool scale_up(s32* v, int powers_of_ten) {
    for (; powers_of_ten > 0; --powers_of_ten)
        if (!times(v, 10)) return false;
    return true;
}

}  // namespace

namespace {

// Calls fn(field, usage index) for each usage of the output reports, in
// list, field and usage order, until fn returns true; that field, or null.
template <typename Fn>
hid_field* walk_output_usages(hid_device* hdev, Fn fn) {
    hid_report* report;
    list_for_each_entry(report, &hdev->report_lists[HID_OUTPUT_REPORT].report_list, list) {
        for (unsigned i = 0; i < report->field_count; ++i) {
            hid_field* field = report->field[i];
            for (unsigned j = 0; j < field->maxusage; ++j)
                if (fn(field, j)) return field;
        }
    }
    return nullptr;
}

}  // namespace

hid_field* hidinput_get_led_field(hid_device* hdev) {
    return walk_output_usages(hdev, [](hid_field* f, unsigned j) { return f->usage[j].type == EV_LED; });
}

int hidinput_find_field(hid_device* hdev, unsigned type, unsigned code, hid_field** out) {
    int index = -1;
    hid_field* field = walk_output_usages(hdev, [&](hid_field* f, unsigned j) {
        if (f->usage[j].type != type || f->usage[j].code != code) return false;
        index = int(j);
        return true;
    });
    if (field) *out = field;
    return index;
}

// LEDs that are lit: a usage past the field's report count holds no value.
unsigned hidinput_count_leds(hid_device* hdev) {
    unsigned count = 0;
    walk_output_usages(hdev, [&](hid_field* f, unsigned j) {
        if (f->usage[j].type == EV_LED && j < f->report_count && f->value[j]) ++count;
        return false;
    });
    return count;
}

// Units of the axis per millimetre (lengths) or per radian (angles), from
// the field's logical and physical ranges, unit and exponent; 0 when they
// do not say.
s32 hidinput_calc_abs_res(const hid_field* field, unsigned code) {
    s32 logical = field->logical_maximum - field->logical_minimum;
    s32 physical = field->physical_maximum - field->physical_minimum;
    if (logical <= 0 || physical <= 0) return 0;
    int e = field->unit_exponent;
    switch (code) {
    case 0: case 1: case 2: case 48: case 49: case 53: case 54: case 60: case 61:
        if (field->unit == 0x11) {  // centimetres: one more power of ten for millimetres
            e += 1;
        } else if (field->unit == 0x13) {  // inches: 25.4 mm each
            if (!times(&physical, 254)) return 0;
            e -= 1;
        } else {
            return 0;
        }
        break;
    case 3: case 4: case 5: case 26: case 27:
        if (field->unit == 0x14) {  // degrees: 57.3 of them a radian
            if (!times(&logical, 573)) return 0;
            e += 1;
        } else if (field->unit != 0x12) {  // radians stay
            return 0;
        }
        break;
    default: return 0;
    }
    if (e < 0 && !scale_up(&logical, -e)) return 0;
    if (e > 0 && !scale_up(&physical, e)) return 0;
    return (logical + physical / 2) / physical;
}

namespace {

void fallback(input_dev* input, hid_field* field, hid_usage* usage) {
    if (field->report_size == 1) {
        if (field->report_type == HID_OUTPUT_REPORT) map_usage(input, field, usage, EV_LED, 8, Kind::Free);
        else map_usage(input, field, usage, EV_KEY, 256, Kind::Free);
    } else if (field->flags & HID_MAIN_ITEM_RELATIVE) {
        map_usage(input, field, usage, EV_REL, 9, Kind::Free);
    } else {
        map_usage(input, field, usage, EV_ABS, 40, Kind::Free);
    }
}

// Absolute axes: the field's range (a bad pad's X and Y are 0..255),
// fuzz and flat for sticks, the resolution, and the multi-touch hint.
void set_abs_range(input_dev* input, hid_device* hdev, hid_field* field, hid_usage* usage) {
    const unsigned code = usage->code;
    if ((hdev->quirks & HIDQ_BAD_PAD) && code <= 1) {
        field->logical_minimum = 0;
        field->logical_maximum = 255;
    }
    int a = field->logical_minimum, b = field->logical_maximum;
    bool stick = field->application == 0x00010004 || field->application == 0x00010005;
    input_set_abs_params(input, code, a, b, stick ? (b - a) >> 8 : 0, stick ? (b - a) >> 4 : 0);
    if (input->absinfo) input->absinfo[code].resolution = hidinput_calc_abs_res(field, code);
    if (code == ABS_MT_POSITION_X_CODE && !input->hint_events_per_packet) input->hint_events_per_packet = 60;
    // A hat or D-pad is two axes of -1..1.
    if (usage->hat_min < usage->hat_max || usage->hat_dir) {
        for (unsigned c = code; c <= code + 1 && c <= ABS_MAX; ++c) {
            input_set_abs_params(input, c, -1, 1, 0, 0);
            if (input->absinfo) input->absinfo[c].resolution = 0;
            input_set_bit(c, input->absbit);
        }
        if (usage->hat_dir && !field->dpad) field->dpad = u16(code);
    }
}

// What a mapped usage declares on the device besides its own code.
void declare_usage(input_dev* input, hid_device* hdev, hid_field* field, hid_usage* usage) {
    if (usage->type == EV_ABS) {
        set_abs_range(input, hdev, field, usage);
        // A relative volume control turns into presses of the volume keys.
        if (usage->code == ABS_VOLUME_CODE && (field->flags & HID_MAIN_ITEM_RELATIVE)) {
            input_set_bit(EV_KEY, input->evbit);
            input_set_bit(KEY_VOLUMEUP_CODE, input->keybit);
            input_set_bit(KEY_VOLUMEDOWN_CODE, input->keybit);
        }
    } else if (usage->type == EV_KEY) {
        input_set_bit(EV_MSC, input->evbit);
        input_set_bit(MSC_SCAN, input->mscbit);
    }
}

// The default mapping's answer: mapped (true) or ignored.
bool default_mapping(hid_device* hdev, hid_input* hidinput, hid_field* field, hid_usage* usage);

// The bound driver may map a usage itself, ignore it, or adjust what the
// default mapping made of it.
void hidinput_configure_usage(hid_device* hdev, hid_input* hidinput, hid_field* field, hid_usage* usage) {
    field->hidinput = hidinput;
    if ((field->flags & HID_MAIN_ITEM_CONSTANT) || !field->report_count) return;
    // Output fields carry only LEDs.
    if (field->report_type == HID_OUTPUT_REPORT && (usage->hid >> 16) != 0x08) return;
    hid_device_driver* drv = hdev->driver;
    int ret = drv && drv->input_mapping ? drv->input_mapping(hdev, hidinput, field, usage) : 0;
    if (ret < 0) return;
    if (ret == 0 && !default_mapping(hdev, hidinput, field, usage)) return;
    if (!usage->type) return;
    if (drv && drv->input_mapped && drv->input_mapped(hdev, hidinput, field, usage) < 0) return;
    if (!commit_usage(hidinput->input, usage)) return;
    declare_usage(hidinput->input, hdev, field, usage);
}

bool default_mapping(hid_device* hdev, hid_input* hidinput, hid_field* field, hid_usage* usage) {
    input_dev* input = hidinput->input;
    const unsigned page = usage->hid >> 16, id = usage->hid & 0xFFFF;
    const bool relative = field->flags & HID_MAIN_ITEM_RELATIVE;
    auto key = [&](unsigned code, Kind kind = Kind::Fixed) { map_usage(input, field, usage, EV_KEY, code, kind); };
    switch (page) {
    case 0x00: return false;
    case 0x01:  // generic desktop
        if (id >= 0x81 && id <= 0x8F) {
            key(hid_system_control[id & 0xF]);
        } else if (id >= 0x90 && id <= 0x93) {
            static constexpr s8 dirs[] = {1, 5, 3, 7};  // up, down, right, left
            usage->hat_dir = dirs[id - 0x90];
            if (field->dpad) {
                // The D-pad's other buttons share its axes.
                map_usage(input, field, usage, EV_ABS, field->dpad, Kind::Fixed);
                return false;
            }
            map_usage(input, field, usage, EV_ABS, ABS_HAT0X_CODE, Kind::Free);
        } else if (id >= 0x30 && id <= 0x35) {
            if (relative) map_usage(input, field, usage, EV_REL, id & 0xF, Kind::Free);
            else map_usage(input, field, usage, EV_ABS, id & 0xF, Kind::Fixed);
        } else if (id >= 0x36 && id <= 0x38) {
            map_usage(input, field, usage, relative ? EV_REL : EV_ABS, id & 0xF, Kind::Free);
        } else if (id == 0x39) {  // hat switch
            usage->hat_min = s8(field->logical_minimum);
            usage->hat_max = s8(field->logical_maximum);
            map_usage(input, field, usage, EV_ABS, ABS_HAT0X_CODE, Kind::Free);
        } else if (id == 0x3D) {
            key(315);  // Start
        } else if (id == 0x3E) {
            key(314);  // Select
        } else {
            fallback(input, field, usage);
        }
        return true;
    case 0x02: {  // simulation controls
        static constexpr u16 sim[][2] = {{0xBA, 7}, {0xBB, 6}, {0xC4, 9}, {0xC5, 10}, {0xC8, 8}};
        for (const auto& m : sim)
            if (m[0] == id) {
                map_usage(input, field, usage, EV_ABS, m[1], Kind::Free);
                return true;
            }
        return false;
    }
    case 0x07:  // keyboard
        input_set_bit(EV_REP, input->evbit);
        if (id <= 0xFF) {
            if (!hid_keyboard[id]) return false;
            key(hid_keyboard[id]);
        } else {
            key(KEY_UNKNOWN_CODE, Kind::Free);
        }
        return true;
    case 0x08: {  // LEDs
        static constexpr u16 leds[][2] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x27, 5},
                                          {0x4C, 6}, {0x09, 7}, {0x4B, 8}, {0x19, 9}, {0x4D, 10}};
        for (const auto& l : leds)
            if (l[0] == id) {
                map_usage(input, field, usage, EV_LED, l[1], Kind::Free);
                return true;
            }
        return false;
    }
    case 0x09: {  // buttons
        const unsigned c = (id - 1) & 0xFFFF;
        unsigned base = 256;
        const unsigned app = field->application, phys = field->physical;
        if (app == 0x00010001 || app == 0x00010002) base = 272;
        else if (app == 0x00010004) base = c <= 15 ? 288 : 704 - 16;
        else if (app == 0x00010005) base = c <= 15 ? 304 : 704 - 16;
        else if (phys == 0x00010001 || phys == 0x00010002) base = 272;
        else if (phys == 0x00010004) base = 288;
        else if (phys == 0x00010005) base = 304;
        key((base + c) & 0xFFFF, Kind::Free);
        return true;
    }
    case 0x0C: {  // consumer
        if (id == 0) return false;
        if (id == 0x0E0) {
            map_usage(input, field, usage, EV_ABS, ABS_VOLUME_CODE, Kind::Fixed);
        } else if (id == 0x238) {  // AC Pan: the horizontal wheel
            map_usage(input, field, usage, EV_REL, 6, Kind::Free);
        } else {
            unsigned code = KEY_UNKNOWN_CODE;
            for (const auto& k : hid_consumer)
                if (k.id == id) code = k.code;
            key(code);
        }
        return true;
    }
    case 0x0D:  // digitizer
        switch (id & 0xFF) {
        case 0x00: return false;
        case 0x30:  // tip pressure: a touch when no tip switch says so
            if (!input_test_bit(BTN_TOUCH_CODE, input->keybit)) {
                hdev->quirks |= HIDQ_NOTOUCH;
                input_set_bit(EV_KEY, input->evbit);
                input_set_bit(BTN_TOUCH_CODE, input->keybit);
            }
            map_usage(input, field, usage, EV_ABS, 24, Kind::Fixed);
            return true;
        case 0x32:  // in range: the tool by the collection's physical usage
            switch (field->physical & 0xFF) {
            case 0x21: key(326, Kind::Free); break;
            case 0x22: key(325, Kind::Free); break;
            default: key(320, Kind::Free); break;
            }
            return true;
        case 0x33:
        case 0x42:
        case 0x43:
            hdev->quirks &= ~HIDQ_NOTOUCH;
            key(BTN_TOUCH_CODE);
            return true;
        case 0x3C: key(BTN_TOOL_RUBBER_CODE); return true;
        case 0x3D: map_usage(input, field, usage, EV_ABS, 26, Kind::Fixed); return true;
        case 0x3E: map_usage(input, field, usage, EV_ABS, 27, Kind::Fixed); return true;
        case 0x44: key(331); return true;
        case 0x46:
        case 0x5A: key(332); return true;
        case 0x5B: map_usage(input, field, usage, EV_MSC, 0, Kind::Free); return true;
        default: fallback(input, field, usage); return true;
        }
    case 0x0F:  // physical interface: the safety switch only
        if (id != 0xA4) return false;
        key(303);
        return true;
    case 0xFF00:
    case 0xFFBC: return false;
    case 0x00FF: input_set_bit(EV_REP, input->evbit); return false;
    case 0xFF7F:
        input_set_bit(EV_REP, input->evbit);
        for (const auto& m : hid_ff7f)
            if (m[0] == id) {
                key(m[1]);
                return true;
            }
        return false;
    case 0xFF01:
        input_set_bit(EV_REP, input->evbit);
        if (id != 0x03 && id != 0x04) return false;
        key(id == 0x03 ? 224 : 225);
        return true;
    default: fallback(input, field, usage); return true;
    }
}

bool has_capabilities(const input_dev* input) {
    for (unsigned i = 0; i < BITS_TO_LONGS(EV_CNT); ++i)
        if (input->evbit[i]) return true;
    return false;
}

void led_worker(work_struct* work) {
    hid_device* hdev = container_of(work, hid_device, led_work);
    hid_field* field = hidinput_get_led_field(hdev);
    if (!field) return;
    hid_report* report = field->report;
    const hid_transport_ops* ll = hdev->transport;
    if (ll->request) {
        ll->request(hdev, report, HID_REQ_SET_REPORT);
        return;
    }
    // Transports without a queue take the built report synchronously;
    // a failure leaves the LEDs as they were, with nobody to tell.
    const unsigned len = hid_report_len(report);
    if (!len || len > HID_MAX_BUFFER_SIZE) return;
    u8* buf = hid_alloc_report_buf(report, GFP_KERNEL);
    if (!buf) return;
    hid_output_report(report, buf);
    int ret = ll->output_report ? ll->output_report(hdev, buf, len) : -ENOSYS;
    if (ret == -ENOSYS && ll->raw_request)
        (void)ll->raw_request(hdev, u8(report->id), buf, len, HID_OUTPUT_REPORT, HID_REQ_SET_REPORT);
    kfree(buf);
}

// The input side's events: LED changes go out to the device.
int hidinput_input_event(input_dev* dev, unsigned type, unsigned code, int value) {
    auto* hdev = static_cast<hid_device*>(input_get_drvdata(dev));
    if (type != EV_LED) return -1;
    hid_field* field;
    int offset = hidinput_find_field(hdev, type, code, &field);
    if (offset == -1) {
        dev_warn(&dev->dev, "event field not found\n");
        return -1;
    }
    if (hid_set_field(field, unsigned(offset), value)) return -1;
    schedule_work(&hdev->led_work);
    return 0;
}

int hidinput_open(input_dev* dev) {
    auto* hdev = static_cast<hid_device*>(input_get_drvdata(dev));
    return hdev->transport->open(hdev);
}

void hidinput_close(input_dev* dev) {
    auto* hdev = static_cast<hid_device*>(input_get_drvdata(dev));
    hdev->transport->close(hdev);
}

// The usages a keymap reaches: those of the input reports, then those of
// the output reports, that are unmapped or keys; an entry picks one by its
// position among them or by its full 32-bit usage. The usage, or null.
template <typename Fn>
hid_usage* walk_keymap_usages(hid_device* hdev, Fn fn) {
    unsigned n = 0;
    static constexpr unsigned types[] = {HID_INPUT_REPORT, HID_OUTPUT_REPORT};
    for (unsigned type : types) {
        hid_report* report;
        list_for_each_entry(report, &hdev->report_lists[type].report_list, list) {
            for (unsigned i = 0; i < report->field_count; ++i) {
                hid_field* field = report->field[i];
                for (unsigned j = 0; j < field->maxusage; ++j) {
                    hid_usage* usage = &field->usage[j];
                    if (usage->type != EV_KEY && usage->type != 0) continue;
                    if (fn(usage, n++)) return usage;
                }
            }
        }
    }
    return nullptr;
}

hid_usage* keymap_usage(hid_device* hdev, const input_keymap_entry* ke, unsigned* index) {
    const bool by_index = ke->flags & INPUT_KEYMAP_BY_INDEX;
    unsigned scancode = 0;
    if (!by_index && input_scancode_to_scalar(ke, &scancode)) return nullptr;
    return walk_keymap_usages(hdev, [&](const hid_usage* usage, unsigned n) {
        if (by_index ? n != ke->index : usage->hid != scancode) return false;
        *index = n;
        return true;
    });
}

unsigned keycode_of(const hid_usage* usage) { return usage->type == EV_KEY ? usage->code : KEY_RESERVED; }

// Called by the input core under its event lock.
int hidinput_getkeycode(input_dev* dev, input_keymap_entry* ke) {
    auto* hdev = static_cast<hid_device*>(input_get_drvdata(dev));
    unsigned index;
    const hid_usage* usage = keymap_usage(hdev, ke, &index);
    if (!usage) return -EINVAL;
    ke->keycode = keycode_of(usage);
    ke->index = u16(index);
    ke->len = sizeof(usage->hid);
    memcpy(ke->scancode, &usage->hid, sizeof(usage->hid));
    return 0;
}

int hidinput_setkeycode(input_dev* dev, const input_keymap_entry* ke, unsigned* old_keycode) {
    auto* hdev = static_cast<hid_device*>(input_get_drvdata(dev));
    unsigned index;
    hid_usage* usage = keymap_usage(hdev, ke, &index);
    if (!usage) return -EINVAL;
    *old_keycode = keycode_of(usage);
    usage->code = u16(ke->keycode);
    input_clear_bit(*old_keycode, dev->keybit);
    input_set_bit(usage->code, dev->keybit);
    hid_dbg(hdev, "Assigned keycode %d to HID usage code %x\n", usage->code, usage->hid);
    // The old key stays while another usage still sends it.
    const unsigned old = *old_keycode;
    if (walk_keymap_usages(hdev, [old](const hid_usage* u, unsigned) { return u->type == EV_KEY && u->code == old; }))
        input_set_bit(old, dev->keybit);
    return 0;
}

hid_input* hidinput_allocate(hid_device* hdev) {
    auto* hidinput = static_cast<hid_input*>(kzalloc(sizeof(hid_input), GFP_KERNEL));
    input_dev* input = input_allocate_device();
    if (!hidinput || !input) {
        kfree(hidinput);
        if (input) input_free_device(input);
        dev_err(hdev->dev, "Out of memory during hid input probe\n");
        return nullptr;
    }
    hid_input_identity(hdev, input, hdev->name);
    input->event = hidinput_input_event;
    input->open = hidinput_open;
    input->close = hidinput_close;
    input->getkeycode = hidinput_getkeycode;
    input->setkeycode = hidinput_setkeycode;
    hidinput->input = input;
    list_add_tail(&hidinput->list, &hdev->inputs);
    return hidinput;
}

bool has_input_application(hid_device* hdev) {
    for (unsigned i = 0; i < hdev->collection_count; ++i) {
        const hid_collection& c = hdev->collection[i];
        if ((c.type == HID_COLLECTION_APPLICATION || c.type == HID_COLLECTION_PHYSICAL) &&
            ((c.usage >= 0x00010000 && c.usage <= 0x00010008) || c.usage == 0x00010080 || c.usage == 0x000C0001 ||
             (c.usage >= 0x000D0002 && c.usage <= 0x000D0006)))
            return true;
    }
    return false;
}

}  // namespace

void hid_input_identity(hid_device* hdev, input_dev* input, const char* name) {
    input_set_drvdata(input, hdev);
    input->name = name;
    input->phys = hdev->phys;
    input->uniq = hdev->uniq;
    input->id.bustype = hdev->bus;
    input->id.vendor = u16(hdev->vendor);
    input->id.product = u16(hdev->product);
    input->id.version = u16(hdev->version);
    input->dev.parent = hdev->dev;
}

void hid_map_usage(hid_input* hi, hid_usage* usage, unsigned type, unsigned code) {
    map_usage(hi->input, nullptr, usage, type, code, Kind::Fixed);
}

namespace {

void free_hidinput(hid_input* hidinput) {
    list_del(&hidinput->list);
    input_free_device(hidinput->input);
    kfree(hidinput);
}

// Fields that pointed at an input device that is going forget it.
void forget_hidinput(hid_device* hdev, hid_input* hidinput) {
    static constexpr unsigned types[] = {HID_INPUT_REPORT, HID_OUTPUT_REPORT};
    for (unsigned type : types) {
        hid_report* report;
        list_for_each_entry(report, &hdev->report_lists[type].report_list, list)
            for (unsigned i = 0; i < report->field_count; ++i)
                if (report->field[i]->hidinput == hidinput) report->field[i]->hidinput = nullptr;
    }
}

// The driver's last word on an input device's capabilities.
void configured(hid_device* hdev, hid_input* hidinput) {
    if (hdev->driver && hdev->driver->input_configured) hdev->driver->input_configured(hdev, hidinput);
}

bool register_hidinput(hid_input* hidinput) {
    if (input_register_device(hidinput->input) == 0) return true;
    free_hidinput(hidinput);
    return false;
}

void feature_pass(hid_device* hdev) {
    hid_device_driver* drv = hdev->driver;
    if (!drv || !drv->feature_mapping) return;
    hid_report* report;
    list_for_each_entry(report, &hdev->report_lists[HID_FEATURE_REPORT].report_list, list)
        for (unsigned i = 0; i < report->field_count; ++i) {
            hid_field* field = report->field[i];
            if (field->report_count < 1) continue;
            for (unsigned j = 0; j < field->maxusage; ++j) drv->feature_mapping(hdev, field, &field->usage[j]);
        }
}

}  // namespace

extern "C" int hidinput_connect(hid_device* hdev, unsigned force) {
    INIT_LIST_HEAD(&hdev->inputs);
    INIT_WORK(&hdev->led_work, led_worker);
    if (!force && !has_input_application(hdev)) return -1;
    feature_pass(hdev);
    hid_input* hidinput = nullptr;  // the input device being configured
    const unsigned nr_types = (hdev->quirks & HIDQ_SKIP_OUTPUT_REPORTS) ? 1 : 2;
    static constexpr unsigned types[] = {HID_INPUT_REPORT, HID_OUTPUT_REPORT};
    for (unsigned t = 0; t < nr_types; ++t) {
        hid_report* report;
        list_for_each_entry(report, &hdev->report_lists[types[t]].report_list, list) {
            if (!report->field_count) continue;
            if (!hidinput && !(hidinput = hidinput_allocate(hdev))) {
                hidinput_disconnect(hdev);
                return -1;
            }
            for (unsigned i = 0; i < report->field_count; ++i)
                for (unsigned j = 0; j < report->field[i]->maxusage; ++j)
                    hidinput_configure_usage(hdev, hidinput, report->field[i], &report->field[i]->usage[j]);
            if ((hdev->quirks & HIDQ_NO_EMPTY_INPUT) && !has_capabilities(hidinput->input)) continue;
            if (hdev->quirks & HIDQ_MULTI_INPUT) {
                // One input device a report, in report order.
                hidinput->report = report;
                configured(hdev, hidinput);
                if (!register_hidinput(hidinput)) {
                    hidinput_disconnect(hdev);
                    return -1;
                }
                hidinput = nullptr;
            }
        }
    }
    if (hidinput && (hdev->quirks & HIDQ_NO_EMPTY_INPUT) && !has_capabilities(hidinput->input)) {
        forget_hidinput(hdev, hidinput);
        free_hidinput(hidinput);
        hidinput = nullptr;
    }
    if (hidinput) configured(hdev, hidinput);
    // A device whose only input device has nothing to report, even after
    // its driver's say, has no input.
    const bool only_empty = hidinput && !has_capabilities(hidinput->input) && list_is_singular(&hdev->inputs);
    if (list_empty(&hdev->inputs) || only_empty) {
        if (hidinput) free_hidinput(hidinput);
        dev_err(hdev->dev, "No inputs registered, leaving\n");
        hidinput_disconnect(hdev);
        return -1;
    }
    if (hidinput && !register_hidinput(hidinput)) {
        hidinput_disconnect(hdev);
        return -1;
    }
    return 0;
}
EXPORT_SYMBOL(hidinput_connect);

void hidinput_disconnect(hid_device* hdev) {
    hid_input *hidinput, *next;
    list_for_each_entry_safe(hidinput, next, &hdev->inputs, list) {
        list_del(&hidinput->list);
        input_unregister_device(hidinput->input);
        kfree(hidinput);
    }
    cancel_work_sync(&hdev->led_work);
}

void hidinput_hid_event(hid_device* hdev, hid_field* field, hid_usage* usage, s32 value) {
    if (!field->hidinput || !usage->type) return;
    input_dev* input = field->hidinput->input;
    // A hat's direction (from its value, or a D-pad button's own) on two axes.
    if (usage->hat_min < usage->hat_max || usage->hat_dir) {
        static constexpr s8 hat[9][2] = {{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};
        int d = usage->hat_dir ? usage->hat_dir : (value - usage->hat_min) * 8 / (usage->hat_max - usage->hat_min + 1) + 1;
        if (d < 0 || d > 8) d = 0;
        input_event(input, usage->type, usage->code, hat[d][0]);
        input_event(input, usage->type, usage->code + 1u, hat[d][1]);
        return;
    }
    switch (usage->hid) {
    case 0x000D003C:  // Invert: the pen's other end is the rubber
        if (value) hdev->quirks |= HIDQ_INVERT;
        else hdev->quirks &= ~HIDQ_INVERT;
        return;
    case 0x000D0032:  // In Range: the tool is near
        if (value) {
            input_event(input, usage->type, (hdev->quirks & HIDQ_INVERT) ? BTN_TOOL_RUBBER_CODE : usage->code, 1);
        } else {
            input_event(input, usage->type, usage->code, 0);
            input_event(input, usage->type, BTN_TOOL_RUBBER_CODE, 0);
        }
        return;
    case 0x000D0030:  // Tip Pressure: a touch past an eighth of the range
        if (hdev->quirks & HIDQ_NOTOUCH) {
            const s32 a = field->logical_minimum, b = field->logical_maximum;
            input_event(input, EV_KEY, BTN_TOUCH_CODE, value > a + ((b - a) >> 3));
        }
        break;
    case 0x000F0083:
        hid_dbg(hdev, "Maximum Effects - %d\n", value);
        return;
    case 0x000F007F:
        hid_dbg(hdev, "PID Pool Report\n");
        return;
    }
    if (usage->type == EV_KEY && !usage->code) return;
    // A relative volume control: one key press a step, at most as many in
    // a whole report as an 8-bit knob can say in one (the device picks the
    // values and how many there are, and this runs in interrupt context).
    if (usage->type == EV_ABS && usage->code == ABS_VOLUME_CODE && (field->flags & HID_MAIN_ITEM_RELATIVE)) {
        constexpr s64 most_steps = 127;
        const unsigned key = value > 0 ? KEY_VOLUMEUP_CODE : KEY_VOLUMEDOWN_CODE;
        const s64 steps = value < 0 ? -s64(value) : s64(value);
        const s64 left = most_steps - min(s64(hdev->volume_presses), most_steps);
        const s64 presses = steps < left ? steps : left;
        hdev->volume_presses += unsigned(presses);
        for (s64 n = presses; n > 0; --n) {
            input_event(input, EV_KEY, key, 1);
            input_sync(input);
            input_event(input, EV_KEY, key, 0);
            input_sync(input);
        }
        return;
    }
    const bool variable = field->flags & HID_MAIN_ITEM_VARIABLE;
    if (variable && field->logical_minimum < field->logical_maximum &&
        (value < field->logical_minimum || value > field->logical_maximum)) {
        hid_dbg(hdev, "Ignoring out-of-range value %x\n", unsigned(value));
        return;
    }
    // An unchanged absolute value says nothing.
    if (variable && !(field->flags & (HID_MAIN_ITEM_RELATIVE | HID_MAIN_ITEM_BUFFERED_BYTE)) &&
        usage->usage_index < field->maxusage && usage->usage_index < field->report_count &&
        value == field->value[usage->usage_index])
        return;
    if (usage->type == EV_KEY && !!input_test_bit(usage->code, input->key) != !!value)
        input_event(input, EV_MSC, MSC_SCAN, int(usage->hid));
    input_event(input, usage->type, usage->code, value);
    if ((field->flags & HID_MAIN_ITEM_RELATIVE) && usage->type == EV_KEY) input_event(input, usage->type, usage->code, 0);
}

void hidinput_report_event(hid_device* hdev, hid_report* report) {
    (void)report;
    if (hdev->quirks & HIDQ_NO_INPUT_SYNC) return;
    hid_input* hidinput;
    list_for_each_entry(hidinput, &hdev->inputs, list) input_sync(hidinput->input);
}
