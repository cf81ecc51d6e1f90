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

// The consumer keys a set-top box's keyboards and remotes send most; any
// other consumer usage is KEY_UNKNOWN.
struct consumer_key {
    u16 id, code;
};
constexpr consumer_key hid_consumer[] = {
    {0x030, 116}, {0x032, 142}, {0x040, 139}, {0x041, 353}, {0x042, 103}, {0x043, 108}, {0x044, 105},
    {0x045, 106}, {0x046, 1},   {0x060, 358}, {0x061, 370}, {0x069, 398}, {0x06A, 399}, {0x06B, 401},
    {0x06C, 400}, {0x083, 405}, {0x084, 28},  {0x089, 377}, {0x08D, 362}, {0x094, 174}, {0x095, 138},
    {0x09C, 402}, {0x09D, 403}, {0x0B0, 207}, {0x0B1, 119}, {0x0B2, 167}, {0x0B3, 208}, {0x0B4, 168},
    {0x0B5, 163}, {0x0B6, 165}, {0x0B7, 166}, {0x0B8, 161}, {0x0CD, 164}, {0x0E2, 113}, {0x0E9, 115},
    {0x0EA, 114}, {0x183, 226}, {0x18A, 155}, {0x192, 140}, {0x223, 172}, {0x224, 158}, {0x225, 159},
};

constexpr unsigned KEY_UNKNOWN_CODE = 240;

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

// Declares the usage's event; a free code already taken moves to the next
// free one, a fixed code is shared.
// The axis range, with fuzz and flat for sticks; set once the bound
// driver had its say on the field's application.
void set_abs_range(input_dev* input, hid_field* field, unsigned code) {
    int a = field->logical_minimum, b = field->logical_maximum;
    bool stick = field->application == 0x00010004 || field->application == 0x00010005;
    input_set_abs_params(input, code, a, b, stick ? (b - a) >> 8 : 0, stick ? (b - a) >> 4 : 0);
}

// Chooses the usage's event. It is committed to the device's capabilities
// after the bound driver saw it (commit_usage).
void map_usage(input_dev*, hid_field*, hid_usage* usage, unsigned type, unsigned code, Kind kind) {
    usage->type = u8(type);
    usage->code = u16(code);
    usage->shared_code = kind == Kind::Fixed;
}

// A free code already taken moves to the next free one; a fixed code is
// shared.
void commit_usage(input_dev* input, hid_usage* usage) {
    unsigned max;
    const unsigned type = usage->type;
    unsigned long* bits = code_bits(input, type, &max);
    input_set_bit(type, input->evbit);
    unsigned code = usage->code;
    if (!usage->shared_code)
        while (code <= max && input_test_bit(code, bits)) ++code;
    usage->code = u16(code);
    if (code > max) return;  // no code left: the events are dropped
    input_set_bit(code, bits);
    if (type == EV_KEY) {
        input_set_bit(EV_MSC, input->evbit);
        input_set_bit(MSC_SCAN, input->mscbit);
    }
}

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

void default_mapping(hid_input* hidinput, hid_field* field, hid_usage* usage);

// The bound driver may map a usage itself, ignore it, or adjust what the
// default mapping made of it.
void configure_usage(hid_device* hdev, hid_input* hidinput, hid_field* field, hid_usage* usage) {
    field->hidinput = hidinput;
    if ((field->flags & HID_MAIN_ITEM_CONSTANT) || !field->report_count) return;
    hid_driver* drv = hdev->driver;
    int ret = drv && drv->input_mapping ? drv->input_mapping(hdev, hidinput, field, usage) : 0;
    if (ret < 0) return;
    if (ret == 0) default_mapping(hidinput, field, usage);
    if (!usage->type) return;
    if (drv && drv->input_mapped) (void)drv->input_mapped(hdev, hidinput, field, usage);
    commit_usage(hidinput->input, usage);
    if (usage->type == EV_ABS && usage->code <= ABS_MAX) set_abs_range(hidinput->input, field, usage->code);
}

void default_mapping(hid_input* hidinput, hid_field* field, hid_usage* usage) {
    input_dev* input = hidinput->input;
    const unsigned page = usage->hid >> 16, id = usage->hid & 0xFFFF;
    // Output fields carry only LEDs.
    if (field->report_type == HID_OUTPUT_REPORT && page != 0x08) return;
    const bool relative = field->flags & HID_MAIN_ITEM_RELATIVE;
    switch (page) {
    case 0x00: return;
    case 0x01:  // generic desktop
        if (id >= 0x30 && id <= 0x35) {
            if (relative) map_usage(input, field, usage, EV_REL, id & 0xF, Kind::Free);
            else map_usage(input, field, usage, EV_ABS, id & 0xF, Kind::Fixed);
        } else if (id >= 0x36 && id <= 0x38) {
            map_usage(input, field, usage, relative ? EV_REL : EV_ABS, id & 0xF, Kind::Free);
        } else {
            fallback(input, field, usage);
        }
        return;
    case 0x07:  // keyboard
        input_set_bit(EV_REP, input->evbit);
        if (id <= 0xFF) {
            if (hid_keyboard[id]) map_usage(input, field, usage, EV_KEY, hid_keyboard[id], Kind::Fixed);
        } else {
            map_usage(input, field, usage, EV_KEY, KEY_UNKNOWN_CODE, Kind::Free);
        }
        return;
    case 0x08: {  // LEDs
        static constexpr u16 leds[][2] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x27, 5},
                                          {0x4C, 6}, {0x09, 7}, {0x4B, 8}, {0x19, 9}, {0x4D, 10}};
        for (const auto& l : leds)
            if (l[0] == id) map_usage(input, field, usage, EV_LED, l[1], Kind::Free);
        return;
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
        map_usage(input, field, usage, EV_KEY, (base + c) & 0xFFFF, Kind::Free);
        return;
    }
    case 0x0C: {  // consumer
        if (id == 0) return;
        unsigned code = KEY_UNKNOWN_CODE;
        for (const auto& k : hid_consumer)
            if (k.id == id) code = k.code;
        map_usage(input, field, usage, EV_KEY, code, Kind::Fixed);
        return;
    }
    case 0xFF00:
    case 0xFFBC: return;
    default: fallback(input, field, usage); return;
    }
}

bool has_capabilities(const input_dev* input) {
    for (unsigned i = 0; i < BITS_TO_LONGS(EV_CNT); ++i)
        if (input->evbit[i]) return true;
    return false;
}

hid_field* led_field(hid_device* hdev) {
    hid_report* report;
    list_for_each_entry(report, &hdev->report_enum[HID_OUTPUT_REPORT].report_list, list) {
        for (unsigned i = 0; i < report->maxfield; ++i) {
            hid_field* field = report->field[i];
            for (unsigned j = 0; j < field->maxusage; ++j)
                if (field->usage[j].type == EV_LED) return field;
        }
    }
    return nullptr;
}

int find_field(hid_device* hdev, unsigned type, unsigned code, hid_field** out) {
    hid_report* report;
    list_for_each_entry(report, &hdev->report_enum[HID_OUTPUT_REPORT].report_list, list) {
        for (unsigned i = 0; i < report->maxfield; ++i) {
            hid_field* field = report->field[i];
            for (unsigned j = 0; j < field->maxusage; ++j)
                if (field->usage[j].type == type && field->usage[j].code == code) {
                    *out = field;
                    return int(j);
                }
        }
    }
    return -1;
}

void led_worker(work_struct* work) {
    hid_device* hdev = container_of(work, hid_device, led_work);
    hid_field* field = led_field(hdev);
    if (!field) return;
    hid_report* report = field->report;
    const hid_ll_driver* ll = hdev->ll_driver;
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
    int offset = find_field(hdev, type, code, &field);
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
    return hdev->ll_driver->open(hdev);
}

void hidinput_close(input_dev* dev) {
    auto* hdev = static_cast<hid_device*>(input_get_drvdata(dev));
    hdev->ll_driver->close(hdev);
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
    hidinput->input = input;
    list_add_tail(&hidinput->list, &hdev->inputs);
    return hidinput;
}

bool has_input_application(hid_device* hdev) {
    for (unsigned i = 0; i < hdev->maxcollection; ++i) {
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

int hidinput_connect(hid_device* hdev, unsigned force) {
    INIT_LIST_HEAD(&hdev->inputs);
    INIT_WORK(&hdev->led_work, led_worker);
    if (!force && !has_input_application(hdev)) return -1;
    hid_input* hidinput = nullptr;
    static constexpr unsigned types[] = {HID_INPUT_REPORT, HID_OUTPUT_REPORT};
    for (unsigned type : types) {
        hid_report* report;
        list_for_each_entry(report, &hdev->report_enum[type].report_list, list) {
            if (!report->maxfield) continue;
            if (!hidinput && !(hidinput = hidinput_allocate(hdev))) {
                hidinput_disconnect(hdev);
                return -1;
            }
            for (unsigned i = 0; i < report->maxfield; ++i)
                for (unsigned j = 0; j < report->field[i]->maxusage; ++j)
                    configure_usage(hdev, hidinput, report->field[i], &report->field[i]->usage[j]);
        }
    }
    if (!hidinput || !has_capabilities(hidinput->input)) {
        if (hidinput) {
            list_del(&hidinput->list);
            input_free_device(hidinput->input);
            kfree(hidinput);
        }
        dev_err(hdev->dev, "No inputs registered, leaving\n");
        return -1;
    }
    if (input_register_device(hidinput->input)) {
        list_del(&hidinput->list);
        input_free_device(hidinput->input);
        kfree(hidinput);
        hidinput_disconnect(hdev);
        return -1;
    }
    return 0;
}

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
    (void)hdev;
    if (!field->hidinput || !usage->type) return;
    input_dev* input = field->hidinput->input;
    if (usage->type == EV_KEY && !usage->code) return;
    const bool variable = field->flags & HID_MAIN_ITEM_VARIABLE;
    if (variable && field->logical_minimum < field->logical_maximum &&
        (value < field->logical_minimum || value > field->logical_maximum))
        return;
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
