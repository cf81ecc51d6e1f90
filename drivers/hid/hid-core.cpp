// The HID core: the report descriptor parser (items, the global stack,
// local usages, collections, fields), values taken from received reports
// into events, output reports built from field values, and a device's
// connection to the input consumer.
#include <ulvek/bitmap.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/device.h>
#include <ulvek/hid.h>
#include <ulvek/moduleparam.h>
#include <ulvek/bug.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

// Turns a device's descriptor bytes into reports, fields and usages, then uses those tables to
// decode incoming data and encode outgoing data. hid_add_device may walk the descriptor once just
// to choose a group; hid_connect parses it in full, starts the transport and attaches listeners,
// and hid_disconnect undoes that. Incoming bytes go through hid_input_report, the driver's raw
// hook, the raw nodes and then the fields, where old and new values are compared to make events.
// The tables hang off hid_device, belong to it until hid_close_report, and are read for input only
// once HID_STAT_PARSED is set. input_lock keeps report delivery apart from driver binding.
struct hid_item {
    unsigned format;  // 0 short, 1 long
    u8 size;
    u8 type;
    u8 tag;
    u32 udata;
    s32 sdata;
};

enum : u8 { HID_ITEM_TYPE_MAIN = 0, HID_ITEM_TYPE_GLOBAL = 1, HID_ITEM_TYPE_LOCAL = 2, HID_ITEM_TYPE_RESERVED = 3 };

// State that persists from one main item to the next, so a descriptor sets report_size once and
// reuses it for several fields. Push and pop save and restore the whole struct by value.
struct hid_global {
    unsigned usage_page;
    s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum, unit_exponent;
    unsigned unit, report_id, report_size, report_count;
};

// State that lasts only until the next main item, which zeroes it. usage and collection_index are
// filled in parallel, with usage_index as the number of valid entries in both.
struct hid_local {
    unsigned usage[HID_MAX_USAGES];
    unsigned collection_index[HID_MAX_USAGES];
    unsigned usage_index;
    unsigned usage_minimum;
    unsigned delimiter_depth;
    unsigned delimiter_branch;
};

// Working state for one walk over a descriptor, used by both the full parse and the group scan. It
// must start zeroed, because the stack pointers, the usage count and the delimiter depth all count
// up from 0.
struct hid_parser {
    hid_global global;
    hid_global global_stack[HID_GLOBAL_STACK_SIZE];
    unsigned global_stack_ptr;
    hid_local local;
    // Holds indices into the device's collection array, not pointers, because open_collection may
    // move that array when it grows.
    unsigned collection_stack[HID_COLLECTION_STACK_SIZE];
    unsigned collection_stack_ptr;
    hid_device* device;
};

const char* const kTypeNames[] = {"HID_INPUT_REPORT", "HID_OUTPUT_REPORT", "HID_FEATURE_REPORT"};

#define hid_err(hdev, fmt, ...) dev_err((hdev)->dev, fmt, ##__VA_ARGS__)

// The next item, or null when nothing is left or it runs past the end.
const u8* fetch_item(const u8* start, const u8* end, hid_item* item) {
    if (end - start <= 0) return nullptr;
    // The prefix byte packs size in bits 0-1, type in bits 2-3 and tag in bits 4-7. For example
    // 0x05 gives size 1, type 1 (global) and tag 0, so one data byte follows and it sets the usage
    // page.
    u8 b = *start++;
    item->type = (b >> 2) & 3;
    item->tag = (b >> 4) & 15;
    item->udata = 0;
    item->sdata = 0;
    // Tag 15 marks a long item: the next two bytes are its data size and its real tag. The data is
    // skipped, not decoded, and udata and sdata stay 0.
    if (item->tag == 15) {
        item->format = 1;
        if (end - start < 2) return nullptr;
        item->size = *start++;
        item->tag = *start++;
        if (end - start < item->size) return nullptr;
        return start + item->size;
    }
    item->format = 0;
    item->size = b & 3;
    switch (item->size) {
    case 0: return start;
    case 1:
        if (end - start < 1) return nullptr;
        item->udata = start[0];
        // Both readings of the data are kept, since only the item's consumer knows which applies.
        // A byte 0xFF gives udata 255 and sdata -1.
        item->sdata = s8(start[0]);
        return start + 1;
    case 2:
        if (end - start < 2) return nullptr;
        item->udata = u32(start[0] | start[1] << 8);
        item->sdata = s16(item->udata);
        return start + 2;
    default:
        // Size code 3 means four data bytes, so the stored size is corrected to 4. parse_local
        // relies on this to tell a full 32-bit usage from a short one.
        item->size = 4;
        if (end - start < 4) return nullptr;
        item->udata = u32(start[0]) | u32(start[1]) << 8 | u32(start[2]) << 16 | u32(start[3]) << 24;
        item->sdata = s32(item->udata);
        return start + 4;
    }
}

// Opens a collection and makes it the innermost one. Its usage is the first local usage given
// before the item, or 0 if there was none, because the local state is zeroed after each main item.
int open_collection(hid_parser* parser, unsigned type) {
    hid_device* hdev = parser->device;
    unsigned usage = parser->local.usage[0];
    if (parser->collection_stack_ptr == HID_COLLECTION_STACK_SIZE) {
        hid_err(hdev, "collection stack overflow\n");
        return -EINVAL;
    }
    // The array doubles when full. The new block comes zeroed from kcalloc, and the old one is
    // freed only after its entries are copied, so a failed allocation leaves the device's array
    // intact for hid_close_report to free.
    if (hdev->collection_count == hdev->collection_capacity) {
        auto* bigger = static_cast<hid_collection*>(kcalloc(hdev->collection_capacity * 2, sizeof(hid_collection), GFP_KERNEL));
        if (!bigger) {
            hid_err(hdev, "failed to reallocate collection array\n");
            return -ENOMEM;
        }
        memcpy(bigger, hdev->collection, sizeof(hid_collection) * hdev->collection_capacity);
        kfree(hdev->collection);
        hdev->collection = bigger;
        hdev->collection_capacity *= 2;
    }
    parser->collection_stack[parser->collection_stack_ptr++] = hdev->collection_count;
    hid_collection* c = hdev->collection + hdev->collection_count++;
    c->type = type;
    c->usage = usage;
    // The stack pointer has already been advanced, so an outermost collection gets level 0.
    c->level = parser->collection_stack_ptr - 1;
    if (type == HID_COLLECTION_APPLICATION) hdev->application_count++;
    return 0;
}

// The usage of the innermost open collection of `type`.
unsigned lookup_collection(hid_parser* parser, unsigned type) {
    // Searches from the top of the stack down, so with nested collections of the same type the
    // nearest one wins. The result is 0 when no open collection has that type.
    for (int n = int(parser->collection_stack_ptr) - 1; n >= 0; --n) {
        const hid_collection& c = parser->device->collection[parser->collection_stack[n]];
        if (c.type == type) return c.usage;
    }
    return 0;
}

// Appends one full 32-bit usage and records the collection that is innermost at this moment, or
// index 0 outside any collection. A non-zero return makes the full parse fail.
int add_usage(hid_parser* parser, unsigned usage) {
    if (parser->local.usage_index >= HID_MAX_USAGES) {
        hid_err(parser->device, "usage index exceeded\n");
        return -1;
    }
    parser->local.usage[parser->local.usage_index] = usage;
    parser->local.collection_index[parser->local.usage_index] =
        parser->collection_stack_ptr ? parser->collection_stack[parser->collection_stack_ptr - 1] : 0;
    parser->local.usage_index++;
    return 0;
}

// Adds one input, output or feature item to the report named by the current report id. Several
// items with the same id extend the same report, each one starting at the bit where the last
// ended.
int hid_add_field(hid_parser* parser, unsigned report_type, unsigned flags) {
    hid_device* hdev = parser->device;
    hid_report* report = hid_register_report(hdev, report_type, parser->global.report_id);
    if (!report) {
        hid_err(hdev, "hid_register_report failed\n");
        return -1;
    }
    const hid_global& g = parser->global;
    // With a minimum of 0 or more, the maximum was stored from the unsigned reading and may look
    // negative as an s32, so the two are compared unsigned. A maximum of 0xFFFFFFFF with minimum 0
    // is therefore valid.
    if (g.logical_minimum < 0 ? g.logical_maximum < g.logical_minimum
                              : u32(g.logical_maximum) < u32(g.logical_minimum)) {
        pr_debug("drivers/hid/hid-core.c: logical range invalid 0x%x 0x%x\n", g.logical_minimum, g.logical_maximum);
        return -1;
    }
    const unsigned offset = report->size;
    // The report grows before the padding test, so that an item without usages still moves later
    // fields along. After 8 one-bit values and 8 bits of padding, the next field starts at offset
    // 16 although the padding made no field.
    report->size += g.report_size * g.report_count;
    if (!parser->local.usage_index) return 0;  // padding
    if (report->field_count == HID_MAX_FIELDS) {
        hid_err(hdev, "too many fields in report\n");
        return 0;
    }
    // There must be a usage slot for each value and also for each declared usage. An array field
    // may have 6 values choosing among 101 usages, which needs 101 slots; a variable field with 5
    // values and 2 usages needs 5.
    const unsigned usages = max(parser->local.usage_index, g.report_count);
    // The field, its usages and its current values share one allocation, laid out in that order,
    // so free_report releases them with a single kfree. The values start at zero, which is what
    // the first received report is compared against.
    auto* field = static_cast<hid_field*>(
        kzalloc(sizeof(hid_field) + usages * sizeof(hid_usage) + g.report_count * sizeof(s32), GFP_KERNEL));
    if (!field) return 0;
    field->usage = reinterpret_cast<hid_usage*>(field + 1);
    field->value = reinterpret_cast<s32*>(field->usage + usages);
    field->report = report;
    field->index = report->field_count;
    report->field[report->field_count++] = field;
    field->physical = lookup_collection(parser, HID_COLLECTION_PHYSICAL);
    field->logical = lookup_collection(parser, HID_COLLECTION_LOGICAL);
    field->application = lookup_collection(parser, HID_COLLECTION_APPLICATION);
    for (unsigned i = 0; i < usages; ++i) {
        // When there are fewer usages than slots, the last usage is repeated. With usages A and B
        // and 4 values, the slots read A, B, B, B.
        unsigned j = min(i, parser->local.usage_index - 1);
        field->usage[i].hid = parser->local.usage[j];
        field->usage[i].collection_index = parser->local.collection_index[j];
        field->usage[i].usage_index = i;
    }
    field->maxusage = usages;
    field->flags = flags;
    field->report_offset = offset;
    field->report_type = report_type;
    field->report_size = g.report_size;
    field->report_count = g.report_count;
    field->logical_minimum = g.logical_minimum;
    field->logical_maximum = g.logical_maximum;
    field->physical_minimum = g.physical_minimum;
    field->physical_maximum = g.physical_maximum;
    field->unit_exponent = g.unit_exponent;
    field->unit = g.unit;
    return 0;
}

// Updates the global state for one item and returns non-zero for a value the parser cannot accept.
// Minimum items must come before their maximum, because the sign of the stored minimum decides how
// the maximum is read.
int parse_global(hid_parser* parser, const hid_item* item) {
    hid_device* hdev = parser->device;
    hid_global& g = parser->global;
    switch (item->tag) {
    case 10:  // push
        if (parser->global_stack_ptr == HID_GLOBAL_STACK_SIZE) {
            hid_err(hdev, "global environment stack overflow\n");
            return -1;
        }
        parser->global_stack[parser->global_stack_ptr++] = g;
        return 0;
    case 11:  // pop
        if (!parser->global_stack_ptr) {
            hid_err(hdev, "global environment stack underflow\n");
            return -1;
        }
        g = parser->global_stack[--parser->global_stack_ptr];
        return 0;
    case 0: g.usage_page = item->udata; return 0;
    case 1: g.logical_minimum = item->sdata; return 0;
    // A one-byte maximum of 0xFF means 255 when the minimum is 0, but -1 when the minimum is
    // negative.
    case 2: g.logical_maximum = g.logical_minimum < 0 ? item->sdata : s32(item->udata); return 0;
    case 3: g.physical_minimum = item->sdata; return 0;
    case 4: g.physical_maximum = g.physical_minimum < 0 ? item->sdata : s32(item->udata); return 0;
    case 5: {
        // A 4-bit two's-complement nibble, or a plain signed value.
        s32 v = item->sdata;
        // Values 0 to 15 are taken as a nibble, so 14 becomes -2 and 5 stays 5. A value that is
        // already negative, such as the byte 0xFE, is kept as -2.
        g.unit_exponent = (v >= 0 && v <= 15) ? hid_snto32(u32(v), 4) : v;
        return 0;
    }
    case 6: g.unit = item->udata; return 0;
    case 7:
        g.report_size = item->udata;
        // This bound and the one on report_count limit how many bits a single item can add to a
        // report, and how large the field allocation in hid_add_field can get.
        if (g.report_size > 128) {
            hid_err(hdev, "invalid report_size %d\n", g.report_size);
            return -1;
        }
        return 0;
    case 8:
        g.report_id = item->udata;
        // Id 0 is refused because it stands for a report without an id. The upper limit keeps the
        // id inside the by_id table.
        if (g.report_id == 0 || g.report_id >= HID_MAX_IDS) {
            hid_err(hdev, "report_id %u is invalid\n", g.report_id);
            return -1;
        }
        return 0;
    case 9:
        g.report_count = item->udata;
        if (g.report_count > HID_MAX_USAGES) {
            hid_err(hdev, "invalid report_count %d\n", g.report_count);
            return -1;
        }
        return 0;
    default: hid_err(hdev, "unknown global tag 0x%x\n", item->tag); return -1;
    }
}

// Collects usages for the next main item. Unknown tags are skipped with a debug message instead of
// failing the parse, unlike unknown global tags.
int parse_local(hid_parser* parser, const hid_item* item) {
    unsigned data = item->udata;
    if (item->tag == 10) {  // delimiter
        if (data) {
            if (parser->local.delimiter_depth) {
                hid_err(parser->device, "nested delimiters\n");
                return -1;
            }
            parser->local.delimiter_depth++;
            // The depth falls back to 0 on close, but the branch number keeps counting until the
            // next main item. That is how the second and later delimited sets are recognised.
            parser->local.delimiter_branch++;
        } else {
            if (!parser->local.delimiter_depth) {
                hid_err(parser->device, "bogus close delimiter\n");
                return -1;
            }
            parser->local.delimiter_depth--;
        }
        return 0;
    }
    if (item->tag > 2) {
        hid_dbg(parser->device, "unknown local item tag 0x%x\n", item->tag);
        return 0;
    }
    // Only the first delimited set of usages is used; usages in later sets are dropped as
    // alternatives.
    if (parser->local.delimiter_branch > 1) {
        hid_dbg(parser->device, "alternative usage ignored\n");
        return 0;
    }
    // A usage of up to two bytes is completed with the current usage page in its upper half: page
    // 1 and usage 0x30 give 0x00010030. A four-byte usage already carries its own page and is used
    // as it is.
    if (item->size <= 2) data = (parser->global.usage_page << 16) + data;
    switch (item->tag) {
    case 0: return add_usage(parser, data);
    case 1: parser->local.usage_minimum = data; return 0;
    default:
        // A usage maximum adds the whole range from the stored minimum, both ends included. A
        // maximum below the minimum adds nothing.
        for (unsigned n = parser->local.usage_minimum; n <= data; ++n) {
            if (add_usage(parser, n)) {
                hid_dbg(parser->device, "hid_add_usage failed\n");
                return -1;
            }
            // Without this exit a range ending at 0xFFFFFFFF would not end by the loop test, as n
            // would wrap to 0 and still be within the limit.
            if (n == 0xFFFFFFFFu) break;
        }
        return 0;
    }
}

// Consumes the local state gathered so far. An unknown main tag is logged but does not fail the
// parse.
int parse_main(hid_parser* parser, const hid_item* item) {
    unsigned data = item->udata;
    int ret = 0;
    switch (item->tag) {
    case 10: ret = open_collection(parser, data & 0xFF); break;
    case 12:
        if (!parser->collection_stack_ptr) {
            hid_err(parser->device, "collection stack underflow\n");
            ret = -EINVAL;
        } else {
            parser->collection_stack_ptr--;
        }
        break;
    case 8: ret = hid_add_field(parser, HID_INPUT_REPORT, data); break;
    case 9: ret = hid_add_field(parser, HID_OUTPUT_REPORT, data); break;
    case 11: ret = hid_add_field(parser, HID_FEATURE_REPORT, data); break;
    default: hid_err(parser->device, "unknown main item tag 0x%x\n", item->tag); break;
    }
    // Local items apply to one main item only, so usages, ranges and delimiter state are dropped
    // here even when the item failed or was unknown.
    memset(&parser->local, 0, sizeof parser->local);
    return ret;
}

void free_report(hid_report* report) {
    for (unsigned n = 0; n < report->field_count; ++n) kfree(report->field[n]);
    kfree(report);
}

// Value n of a field's bits, least significant bit first.
// A field wider than 32 bits gives its low 32; the warning is rate
// limited, as a device repeats its reports for as long as it likes.
void warn_width(const char* who, unsigned n) {
    if (__printk_ratelimit(who)) pr_warn("%s() called with n (%u) > 32! (%s)\n", who, n, current->comm);
}

// Reads up to 32 bits starting at any bit offset. For offset 12 and width 10 it loads (4 + 10 + 7)
// / 8 = 2 bytes from byte 1, shifts right by 4 and masks with 0x3FF. The caller must make sure
// those bytes exist.
u32 extract(const u8* report, unsigned offset, unsigned n) {
    if (n > 32) {
        warn_width("extract", n);
        n = 32;
    }
    // 64 bits are needed because 32 bits that start in the middle of a byte span five bytes.
    u64 x = 0;
    unsigned first = offset / 8, bytes = (offset % 8 + n + 7) / 8;
    for (unsigned i = 0; i < bytes; ++i) x |= u64(report[first + i]) << (8 * i);
    x >>= offset % 8;
    return n == 32 ? u32(x) : u32(x & ((1ULL << n) - 1));
}

// The counterpart of extract. It writes bit by bit and touches only its own bits, so neighbouring
// fields that share a byte are preserved.
void implement(u8* report, unsigned offset, unsigned n, u32 value) {
    if (n > 32) {
        warn_width("implement", n);
        n = 32;
    }
    if (n < 32 && (value >> n)) {
        if (__printk_ratelimit("implement"))
            pr_warn("%s() called with too large value %d! (%s)\n", "implement", s32(value), current->comm);
        value &= (1u << n) - 1;
    }
    for (unsigned i = 0; i < n; ++i, ++offset) {
        u8 bit = u8(1u << (offset % 8));
        if ((value >> i) & 1) report[offset / 8] |= bit;
        else report[offset / 8] &= u8(~bit);
    }
}

// Signed values saturate to the field's width.
s32 s32ton(s32 value, unsigned n) {
    if (n >= 32) return value;
    s32 a = value >> (n - 1);
    if (a && a != -1) return value < 0 ? -(1 << (n - 1)) : (1 << (n - 1)) - 1;
    return s32(u32(value) & ((1u << n) - 1));
}

// A driver's usage table lets the usage through (no table: every usage).
bool usage_wanted(const hid_usage_filter* table, const hid_usage* usage) {
    if (!table) return true;
    for (; table->usage_type != HID_TERMINATOR; ++table)
        if ((table->usage_hid == HID_ANY_ID || table->usage_hid == usage->hid) &&
            (table->usage_type == HID_ANY_ID || table->usage_type == usage->type) &&
            (table->usage_code == HID_ANY_ID || table->usage_code == usage->code))
            return true;
    return false;
}

// A driver's report table lets the report type through (no table: all).
bool report_wanted(const u32* table, unsigned type) {
    if (!table) return true;
    for (; *table != HID_TERMINATOR; ++table)
        if (*table == HID_ANY_REPORT || *table == type) return true;
    return false;
}

// Hands one value to its consumers. The driver comes first, and any non-zero return from its event
// hook, an error included, keeps the value from the input and hiddev listeners.
void hid_process_event(hid_device* hdev, hid_field* field, hid_usage* usage, s32 value) {
    if (hid_debug_listening(hdev)) hid_dump_input(hdev, usage, value);
    if (hid_device_driver* drv = hdev->driver; drv && drv->event && usage_wanted(drv->usage_table, usage)) {
        int ret = drv->event(hdev, field, usage, value);
        if (ret < 0) hid_err(hdev, "%s's event failed with %d\n", drv->name, ret);
        if (ret) return;
    }
    if (hdev->claimed & HID_CLAIMED_INPUT) hidinput_hid_event(hdev, field, usage, value);
    if ((hdev->claimed & HID_CLAIMED_HIDDEV) && hdev->hiddev_hid_event) hdev->hiddev_hid_event(hdev, field, usage, value);
}

// The usage an array value names, as an index into the field's usages, or
// -1 when it names none.
long array_slot(const hid_field* field, s32 v) {
    if (v < field->logical_minimum || v > field->logical_maximum) return -1;
    u32 i = u32(v) - u32(field->logical_minimum);
    return i < field->maxusage ? long(i) : -1;
}

// Accepts -1 and ignores it, so array_slot results can be passed in directly. has_slot has no such
// check and needs a slot of 0 or more.
void set_slot(unsigned long* map, long slot) {
    if (slot >= 0) map[slot / BITS_PER_LONG] |= 1ul << (slot % BITS_PER_LONG);
}

bool has_slot(const unsigned long* map, long slot) { return map[slot / BITS_PER_LONG] & (1ul << (slot % BITS_PER_LONG)); }

// One field of a received report: variable fields give each value, array
// fields the usages that appeared and left. Which usages an array names now
// and named before is kept one bit a usage: the device picks the count (up
// to 12288), and searching the other array for each value took the square
// of it in the receive path.
void input_field(hid_device* hdev, hid_field* field, const u8* data, unsigned body_bits) {
    // Values of no bits, and those past the longest body a report can have
    // (4096 bytes), are always 0: delivering them let a descriptor make each
    // report of a byte cost millions of calls.
    if (!field->report_size || field->report_offset >= body_bits) return;
    // The division rounds up so that a value cut by the end of the body is still counted. With an
    // 8-bit body and 3-bit values from offset 0, (8 + 2) / 3 gives 3; the third would need bits 6
    // to 8, so it reads as 0.
    const unsigned count =
        min(field->report_count, (body_bits - field->report_offset + field->report_size - 1) / field->report_size);
    if (!count) return;
    const bool array = !(field->flags & HID_MAIN_ITEM_VARIABLE);
    const unsigned words = array ? BITS_TO_LONGS(field->maxusage) : 0;
    // One block holds the new values followed by the two bitmaps, and words is 0 for variable
    // fields, which need no maps. If the allocation fails the report is dropped for this field and
    // its stored values do not change.
    auto* value = static_cast<s32*>(kmalloc(sizeof(s32) * count + 2 * words * sizeof(unsigned long), GFP_ATOMIC));
    if (!value) return;
    auto* now = reinterpret_cast<unsigned long*>(value + count);
    unsigned long* before = now + words;
    memset(now, 0, 2 * words * sizeof(unsigned long));
    for (unsigned n = 0; n < count; ++n) {
        // Values past the body's processed bytes read as 0.
        const unsigned offset = field->report_offset + n * field->report_size;
        const unsigned width = field->report_size > 32 ? 32 : field->report_size;
        u32 v = offset + width <= body_bits ? extract(data, offset, field->report_size) : 0;
        value[n] = field->logical_minimum < 0 ? hid_snto32(v, field->report_size) : s32(v);
        if (!array) continue;
        // ErrorRollOver: the keyboard cannot tell which keys are down.
        long slot = array_slot(field, value[n]);
        // The whole field is abandoned before any event is sent or any value is stored. Keys held
        // so far stay down, and the next good report is compared with the last good one.
        if (slot >= 0 && field->usage[slot].hid == 0x00070001) {
            kfree(value);
            return;
        }
        set_slot(now, slot);
        set_slot(before, array_slot(field, field->value[n]));
    }
    for (unsigned n = 0; n < count; ++n) {
        if (!array) {
            // Variable values are delivered every time, changed or not; only array fields are
            // reduced to changes.
            if (n < field->maxusage) hid_process_event(hdev, field, &field->usage[n], value[n]);
            continue;
        }
        long o = array_slot(field, field->value[n]);
        // Membership counts, not position. If the old values name usages 4 and 5 and the new ones
        // 5 and 6, then 4 gets value 0, 6 gets value 1, and 5 gets no event although it moved.
        if (o >= 0 && field->usage[o].hid && !has_slot(now, o)) hid_process_event(hdev, field, &field->usage[o], 0);
        long v = array_slot(field, value[n]);
        if (v >= 0 && field->usage[v].hid && !has_slot(before, v)) hid_process_event(hdev, field, &field->usage[v], 1);
    }
    // Stored only after the events are sent, because the loop above still needs the previous
    // values to find what was released.
    memcpy(field->value, value, count * sizeof(s32));
    kfree(value);
}

}  // namespace

// Sign-extends the low n bits. For n = 4, 14 has bit 3 set and becomes -2, while 7 stays 7. Widths
// of 0 or above 32 return the value unchanged, which also keeps the shifts below within range.
s32 hid_snto32(u32 value, unsigned n) {
    switch (n) {
    case 8: return s8(value);
    case 16: return s16(value);
    case 32: return s32(value);
    }
    if (n == 0 || n > 32) return s32(value);
    return (value & (1u << (n - 1))) ? s32(value | (~0u << n)) : s32(value);
}

// Returns the report for this type and id, creating it on first use. The device owns it through
// by_id, and the list keeps creation order, which hid_validate_values uses to find a type's first
// report.
hid_report* hid_register_report(hid_device* hdev, unsigned type, unsigned id) {
    if (id >= HID_MAX_IDS || type >= HID_REPORT_TYPES) return nullptr;
    hid_report_list* re = &hdev->report_lists[type];
    if (re->by_id[id]) return re->by_id[id];
    auto* report = static_cast<hid_report*>(kzalloc(sizeof(hid_report), GFP_KERNEL));
    if (!report) return nullptr;
    // One non-zero id marks the whole type as numbered. From then on the input path takes the
    // first byte of each report of that type as its id.
    if (id) re->numbered = 1;
    report->id = id;
    report->type = type;
    report->device = hdev;
    re->by_id[id] = report;
    list_add_tail(&report->list, &re->report_list);
    return report;
}

// Returns the device to its unparsed state. It also works on a half-finished parse, since unset
// pointers are null and empty by_id entries are skipped. Pointers to reports, fields or usages
// must not be used after it.
void hid_close_report(hid_device* hdev) {
    for (unsigned t = 0; t < HID_REPORT_TYPES; ++t) {
        hid_report_list* re = &hdev->report_lists[t];
        for (unsigned j = 0; j < HID_MAX_IDS; ++j)
            if (re->by_id[j]) free_report(re->by_id[j]);
        memset(re, 0, sizeof *re);
        // The memset also wiped the list head, which has to point to itself again before another
        // parse can add reports.
        INIT_LIST_HEAD(&re->report_list);
    }
    kfree(hdev->rdesc);
    hdev->rdesc = nullptr;
    hdev->rsize = 0;
    kfree(hdev->collection);
    hdev->collection = nullptr;
    hdev->collection_capacity = hdev->collection_count = hdev->application_count = 0;
    hdev->status &= ~HID_STAT_PARSED;
}

// Builds the device's reports and collections from a descriptor. The bytes at start are copied, so
// the caller keeps its buffer. A device that is already parsed must go through hid_close_report
// before it can be parsed again.
extern "C" int hid_parse_report(hid_device* hdev, const u8* start, unsigned size) {
    if (hdev->status & HID_STAT_PARSED) return -EBUSY;
    if (!start || !size) {
        hid_err(hdev, "item fetching failed at offset %d\n", 0);
        return -EINVAL;
    }
    hdev->rdesc = static_cast<u8*>(kmemdup(start, size, GFP_KERNEL));
    if (!hdev->rdesc) return -ENOMEM;
    hdev->rsize = size;
    // The bound driver may mend the descriptor or give one of its own.
    if (hdev->driver && hdev->driver->report_fixup) {
        unsigned fixed_size = size;
        const u8* fixed = hdev->driver->report_fixup(hdev, hdev->rdesc, &fixed_size);
        if (fixed != hdev->rdesc || fixed_size != size) {
            // A hook that edits the buffer in place and returns it with the same size needs no
            // copy. Otherwise the result is duplicated before the old buffer is freed, since it
            // may point inside that buffer, and so that rdesc can always be released with kfree.
            u8* copy = fixed && fixed_size ? static_cast<u8*>(kmemdup(fixed, fixed_size, GFP_KERNEL)) : nullptr;
            kfree(hdev->rdesc);
            hdev->rdesc = copy;
            hdev->rsize = copy ? fixed_size : 0;
            if (!copy) return -ENOMEM;
        }
        size = hdev->rsize;
    }
    // The parser is too big for the stack, as its local state holds two arrays of HID_MAX_USAGES
    // entries.
    auto* parser = static_cast<hid_parser*>(vzalloc(sizeof(hid_parser)));
    hdev->collection = static_cast<hid_collection*>(kcalloc(HID_DEFAULT_NUM_COLLECTIONS, sizeof(hid_collection), GFP_KERNEL));
    if (!parser || !hdev->collection) {
        vfree(parser);
        hid_close_report(hdev);
        return -ENOMEM;
    }
    hdev->collection_capacity = HID_DEFAULT_NUM_COLLECTIONS;
    parser->device = hdev;
    const u8* p = hdev->rdesc;
    const u8* end = p + size;
    // Every way out of the loop except a clean end leaves this value, so callers see -EINVAL even
    // when a helper failed with -1 or -ENOMEM.
    int ret = -EINVAL;
    for (;;) {
        hid_item item;
        const u8* next = fetch_item(p, end, &item);
        if (!next) {
            hid_err(hdev, "item fetching failed at offset %d\n", int(p - hdev->rdesc));
            break;
        }
        p = next;
        if (item.format != 0) {
            hid_err(hdev, "unexpected long global item\n");
            break;
        }
        int r;
        switch (item.type) {
        case HID_ITEM_TYPE_MAIN: r = parse_main(parser, &item); break;
        case HID_ITEM_TYPE_GLOBAL: r = parse_global(parser, &item); break;
        case HID_ITEM_TYPE_LOCAL: r = parse_local(parser, &item); break;
        default:
            hid_dbg(hdev, "reserved item type, tag 0x%x\n", unsigned(item.tag));
            r = 0;
            break;
        }
        if (r) {
            hid_err(hdev, "item %u %u %u %u parsing failed\n", item.format, unsigned(item.size), unsigned(item.type),
                    unsigned(item.tag));
            break;
        }
        // The descriptor is accepted only if its last item ends exactly at the end of the data,
        // with every collection closed and no delimiter left open.
        if (p == end) {
            if (parser->collection_stack_ptr) {
                hid_err(hdev, "unbalanced collection at end of report description\n");
                break;
            }
            if (parser->local.delimiter_depth) {
                hid_err(hdev, "unbalanced delimiter at end of report description\n");
                break;
            }
            ret = 0;
            break;
        }
    }
    vfree(parser);
    // A failed parse keeps nothing: the reports and fields built up to the bad item are freed
    // along with the descriptor copy.
    if (ret) {
        hid_close_report(hdev);
        return ret;
    }
    // Set last, since the receive path looks up reports as soon as it sees this flag.
    hdev->status |= HID_STAT_PARSED;
    return 0;
}
EXPORT_SYMBOL(hid_parse_report);

namespace {

// What the group scan saw besides the group.
// SCAN_TOUCH_BLOB: a 256-byte vendor feature report of the kind that
// certified touch screens carry.
enum : unsigned { SCAN_TOUCH_BLOB = 0x1, SCAN_VENDOR = 0x2, SCAN_POINTER = 0x4 };

bool local_has_usage(const hid_parser* parser, unsigned usage) {
    for (unsigned i = 0; i < parser->local.usage_index; ++i)
        if (parser->local.usage[i] == usage) return true;
    return false;
}

// Notes what a main item reveals about the device without building any fields. It reuses the
// usages gathered by parse_local and clears them afterwards, just as parse_main does.
void scan_main(hid_parser* parser, const hid_item* item, unsigned* flags) {
    hid_device* hdev = parser->device;
    const unsigned page = parser->global.usage_page;
    switch (item->tag) {
    case 10:  // begin collection
        if (page == 0x20 && (item->udata & 0xff) == HID_COLLECTION_PHYSICAL) hdev->group = HID_GROUP_SENSOR_HUB;
        if (hdev->vendor == 0x045E && (hdev->product == 0x07DC || hdev->product == 0x07DD) &&
            hdev->group == HID_GROUP_MULTITOUCH)
            hdev->group = HID_GROUP_GENERIC;
        if (page == 0x01 && local_has_usage(parser, 0x00010001)) *flags |= SCAN_POINTER;
        else if (u32(page << 16) >= 0xFF000000u) *flags |= SCAN_VENDOR;
        break;
    case 8:  // input
        if (!(item->udata & HID_MAIN_ITEM_CONSTANT) && local_has_usage(parser, 0x000D0051))
            hdev->group = HID_GROUP_MULTITOUCH;
        break;
    case 11:  // feature
        if (local_has_usage(parser, 0xFF0000C5) && parser->global.report_count == 256 &&
            parser->global.report_size == 8)
            *flags |= SCAN_TOUCH_BLOB;
        break;
    default: break;
    }
    memset(&parser->local, 0, sizeof parser->local);
}

// Reads the device's descriptor as it sent it and decides its group,
// which chooses the drivers that may bind it.
int hid_scan_report(hid_device* hdev) {
    int ret = hdev->transport->parse(hdev);
    if (ret) return ret;
    if (!hdev->rdesc) return -ENODEV;
    auto* parser = static_cast<hid_parser*>(vzalloc(sizeof(hid_parser)));
    if (!parser) {
        dev_warn(hdev->dev, "bad device descriptor (%d)\n", -ENOMEM);
        // Running out of memory here is not treated as fatal: the function returns 0 and the group
        // stays as it was before the scan.
        hid_close_report(hdev);
        return 0;
    }
    parser->device = hdev;
    hdev->group = HID_GROUP_GENERIC;
    unsigned flags = 0;
    const u8* p = hdev->rdesc;
    const u8* end = p + hdev->rsize;
    hid_item item;
    // The scan is tolerant: errors from single items are ignored, and it simply stops at the end
    // or at an item that is cut short.
    while (const u8* next = fetch_item(p, end, &item)) {
        p = next;
        switch (item.type) {
        case HID_ITEM_TYPE_MAIN: scan_main(parser, &item, &flags); break;
        case HID_ITEM_TYPE_GLOBAL: (void)parse_global(parser, &item); break;
        case HID_ITEM_TYPE_LOCAL: (void)parse_local(parser, &item); break;
        default: break;
        }
    }
    vfree(parser);
    // Decided after the walk because the feature report and the input that sets the group may come
    // in either order. The later tests depend on this order too: the tablet group overrides
    // whatever was found, and the touchpad group is given only to a device still generic.
    if ((flags & SCAN_TOUCH_BLOB) && hdev->group == HID_GROUP_MULTITOUCH) hdev->group = HID_GROUP_MULTITOUCH_BLOB;
    if (hdev->vendor == 0x056A) hdev->group = HID_GROUP_TABLET;
    if (hdev->vendor == 0x06CB && hdev->group == HID_GROUP_GENERIC && (flags & SCAN_VENDOR) && (flags & SCAN_POINTER))
        hdev->group = HID_GROUP_TOUCHPAD;
    // The bound driver parses again, with its own fixes.
    hid_close_report(hdev);
    return 0;
}

}  // namespace

int hid_ignore_special_drivers;
module_param_prefixed(hid, ignore_special_drivers, hid_ignore_special_drivers, int, 0600);
// Non-zero prints the parser's and the drivers' debug messages.
int hid_debug;
module_param_prefixed(hid, debug, hid_debug, int, 0600);
EXPORT_SYMBOL_GPL(hid_debug);

// Checks a new device, gives it a group if it needs one and puts it on the bus. A device that
// already has a bus_dev was added before and is refused.
extern "C" int hid_add_device(hid_device* hdev) {
    if (hdev->bus_dev) {
        WARN_ON(1);
        return -EBUSY;
    }
    if (hid_ignore(hdev)) return -ENODEV;
    // Checked once here because __hid_request calls this hook without testing it.
    if (!hdev->transport->raw_request) {
        hid_err(hdev, "transport driver missing .raw_request()\n");
        return -EINVAL;
    }
    // Devices a special driver claims stay at group 0, which the generic
    // driver does not match.
    if (read_once(hid_ignore_special_drivers) || (!hdev->group && !hid_has_special_driver(hdev))) {
        int ret = hid_scan_report(hdev);
        if (ret) return ret;
    }
    return hid_bus_add(hdev);
}
EXPORT_SYMBOL(hid_add_device);

// Length in bytes, including the id byte when the report has one. A report of 9 bits takes (8 >>
// 3) + 1 = 2 bytes, or 3 with an id.
unsigned hid_report_len(const hid_report* report) {
    return ((report->size - 1) >> 3) + 1 + (report->id > 0);
}

// The buffer is zeroed and belongs to the caller, who frees it with kfree. It can be null.
u8* hid_alloc_report_buf(hid_report* report, gfp_t flags) {
    return static_cast<u8*>(kzalloc(hid_report_len(report) + 7, flags));
}

// Encodes the fields' stored values into data, which must hold hid_report_len bytes. Field offsets
// count from after the id byte, hence the step past it first, and padding bits are sent as 0.
void hid_output_report(hid_report* report, u8* data) {
    if (report->id > 0) *data++ = u8(report->id);
    memset(data, 0, ((report->size - 1) >> 3) + 1);
    for (unsigned n = 0; n < report->field_count; ++n) {
        hid_field* field = report->field[n];
        for (unsigned i = 0; i < field->report_count; ++i) {
            s32 v = field->value[i];
            if (field->logical_minimum < 0) v = s32ton(v, field->report_size);
            implement(data, field->report_offset + i * field->report_size, field->report_size, u32(v));
        }
    }
}

// Lets a driver confirm that a report has the shape it expects before it indexes
// field[field_index]->value. report_counts is the least number of values required. The returned
// report still belongs to the device.
hid_report* hid_validate_values(hid_device* hdev, unsigned type, unsigned id, unsigned field_index,
                                unsigned report_counts) {
    static constexpr const char* names[] = {"HID_INPUT_REPORT", "HID_OUTPUT_REPORT", "HID_FEATURE_REPORT"};
    if (type > HID_FEATURE_REPORT) {
        hid_err(hdev, "invalid HID report type %u\n", type);
        return nullptr;
    }
    if (id > 255) {
        hid_err(hdev, "invalid HID report id %u\n", id);
        return nullptr;
    }
    // Id 0 stands for the type's first report, whatever its id.
    hid_report_list* re = &hdev->report_lists[type];
    hid_report* report = nullptr;
    if (id) report = re->by_id[id];
    else if (!list_empty(&re->report_list)) report = list_first_entry(&re->report_list, hid_report, list);
    if (!report) {
        hid_err(hdev, "missing %s %u\n", names[type], id);
        return nullptr;
    }
    if (report->field_count <= field_index) {
        hid_err(hdev, "not enough fields in %s %u\n", names[type], id);
        return nullptr;
    }
    if (report->field[field_index]->report_count < report_counts) {
        hid_err(hdev, "not enough values in %s %u field %u\n", names[type], id, field_index);
        return nullptr;
    }
    return report;
}
EXPORT_SYMBOL_GPL(hid_validate_values);

// Stores a value for a later output report; nothing is sent here. Returns -1 without changing the
// field when the offset or the value is refused.
int hid_set_field(hid_field* field, unsigned offset, s32 value) {
    if (!field) return -1;
    hid_device* hdev = field->report->device;
    if (offset >= field->report_count) {
        hid_err(hdev, "offset (%d) exceeds report_count (%d)\n", offset, field->report_count);
        return -1;
    }
    // Shown before the range check, so that a refused value is seen too.
    hid_dump_input(hdev, &field->usage[offset], value);
    if (field->logical_minimum < 0 && field->report_size < 32 &&
        value != hid_snto32(u32(s32ton(value, field->report_size)), field->report_size)) {
        hid_err(hdev, "value %d is out of range\n", value);
        return -1;
    }
    field->value[offset] = value;
    return 0;
}

namespace {
// Delivers one report to the listeners. Size must be at least 1, which both callers check, because
// a numbered report gives up its first byte here.
int hid_report_raw_event_locked(hid_device* hdev, hid_report* report, unsigned type, u8* data, unsigned size) {
    hid_report_list* re = &hdev->report_lists[type];
    u8* whole = data;
    const unsigned whole_size = size;
    // Field offsets do not count the id byte, so decoding starts after it. The raw nodes still
    // receive whole, with the id in place.
    if (re->numbered) {
        data++;
        size--;
    }
    // Short reports are padded with zeros; long ones are cut.
    unsigned rsize = ((report->size - 1) >> 3) + 1;
    if (rsize > HID_MAX_BUFFER_SIZE) rsize = HID_MAX_BUFFER_SIZE;
    if (size < rsize) hid_dbg(hdev, "report %d is too short, (%d < %d)\n", report->id, size, rsize);
    u8 stack[72];
    u8* body = data;
    if (size < rsize + 8) {
        // Bodies of up to 64 bytes use the stack buffer and avoid an allocation on every report;
        // longer ones come from the heap. GFP_ATOMIC is needed because reports arrive in interrupt
        // context.
        body = rsize + 8 <= sizeof stack ? stack : static_cast<u8*>(kzalloc(rsize + 8, GFP_ATOMIC));
        if (!body) return -ENOMEM;
        memset(body, 0, rsize + 8);
        memcpy(body, data, min(size, rsize));
    }
    if ((hdev->claimed & HID_CLAIMED_HIDDEV) && hdev->hiddev_report_event) hdev->hiddev_report_event(hdev, report);
    // The raw nodes see every report as it came.
    int ret = 0;
    // An error from the raw nodes ends delivery, but still goes through the exit that frees a heap
    // buffer.
    if ((hdev->claimed & HID_CLAIMED_HIDRAW) && (ret = hidraw_report_event(hdev, whole, whole_size)) != 0) goto out;
    // When the raw nodes are the only listener nobody wants decoded values, so the fields are
    // skipped.
    if (hdev->claimed != HID_CLAIMED_HIDRAW && report->field_count) {
        hdev->volume_presses = 0;
        for (unsigned n = 0; n < report->field_count; ++n) input_field(hdev, report->field[n], body, rsize * 8);
        if (hdev->driver && hdev->driver->report) hdev->driver->report(hdev, report);
    }
    if (type == HID_INPUT_REPORT && (hdev->claimed & HID_CLAIMED_INPUT)) hidinput_report_event(hdev, report);
out:
    // Only a heap copy is freed; body may also be the caller's data or the stack buffer.
    if (body != data && body != stack) kfree(body);
    return ret;
}

int hid_input_report_locked(hid_device* hdev, unsigned type, u8* data, unsigned size, int interrupt) {
    (void)interrupt;
    hid_device_driver* drv = hdev->driver;
    if (!drv) return -ENODEV;
    if (!size) {
        hid_dbg(hdev, "empty report\n");
        return -1;
    }
    if (hid_debug_listening(hdev)) hid_dump_report(hdev, type, data, size);
    hid_report_list* re = &hdev->report_lists[type];
    // Before parsing, the report lists are empty and numbered is 0, so the id is 0 and the first
    // byte is left alone.
    const unsigned id = re->numbered ? data[0] : 0;
    // While a driver binds the device, before its descriptor is parsed,
    // only the driver hears what the device says.
    hid_report* report = nullptr;
    if (hdev->status & HID_STAT_PARSED) {
        report = re->by_id[id];
        if (!report) {
            hid_dbg(hdev, "undefined report_id %u received\n", id);
            return -1;
        }
    }
    // The driver sees the bytes before any decoding. A negative return is passed on as an error, a
    // positive one means the report was dealt with, and 0 lets normal delivery continue.
    if (drv->raw_event && report_wanted(drv->report_table, type)) {
        int ret = drv->raw_event(hdev, data, size);
        if (ret < 0) return ret;
        if (ret > 0) return 0;  // consumed
    }
    // Reached for a device that is not parsed yet, once the driver has had its chance to look at
    // the data.
    if (!report) return -ENODEV;
    return hid_report_raw_event_locked(hdev, report, type, data, size);
}
}  // namespace

// For drivers that feed a report past their own raw hook: the report
// named by its id, its fields and the consumers, without the driver's
// raw hook.
int hid_report_raw_event(hid_device* hdev, unsigned type, u8* data, unsigned size, int interrupt) {
    (void)interrupt;
    if (type >= HID_REPORT_TYPES || !size || !(hdev->status & HID_STAT_PARSED)) return 0;
    hid_report_list* re = &hdev->report_lists[type];
    const unsigned id = re->numbered ? data[0] : 0;
    hid_report* report = re->by_id[id];
    if (!report) {
        hid_dbg(hdev, "undefined report_id %u received\n", id);
        return 0;
    }
    return hid_report_raw_event_locked(hdev, report, type, data, size);
}
EXPORT_SYMBOL(hid_report_raw_event);

int hid_input_report(hid_device* hdev, unsigned type, u8* data, unsigned size, int interrupt) {
    if (!hdev || type >= HID_REPORT_TYPES) return -ENODEV;
    // Reports come from interrupt context: while a driver binds or
    // unbinds they are dropped rather than waited for.
    if (down_trylock(&hdev->input_lock)) return -EBUSY;
    int ret = hid_input_report_locked(hdev, type, data, size, interrupt);
    up(&hdev->input_lock);
    return ret;
}
EXPORT_SYMBOL(hid_input_report);

// A report fetched or sent at once through the transport's raw request: a
// fetched one is received as if the device had sent it.
void __hid_request(hid_device* hdev, hid_report* report, int reqtype) {
    u8* buf = hid_alloc_report_buf(report, GFP_KERNEL);
    if (!buf) return;
    const unsigned len = hid_report_len(report);
    if (reqtype == HID_REQ_SET_REPORT) hid_output_report(report, buf);
    const int ret = hdev->transport->raw_request(hdev, u8(report->id), buf, len, u8(report->type), reqtype);
    if (ret < 0)
        hid_dbg(hdev, "unable to complete request: %d\n", ret);
    else if (reqtype == HID_REQ_GET_REPORT)
        ignore_result(hid_input_report(hdev, report->type, buf, unsigned(ret), 0));
    kfree(buf);
}
EXPORT_SYMBOL(__hid_request);

// Opens the device to reports by releasing input_lock, which the binding code must be holding.
// io_started keeps the releases and takes paired: a second up would let two deliveries run at
// once.
void hid_device_io_start(hid_device* hdev) {
    if (hdev->io_started) {
        dev_warn(hdev->dev, "io already started\n");
        return;
    }
    hdev->io_started = true;
    up(&hdev->input_lock);
}

void hid_device_io_stop(hid_device* hdev) {
    if (!hdev->io_started) {
        dev_warn(hdev->dev, "io already stopped\n");
        return;
    }
    hdev->io_started = false;
    // Waits for a report being delivered.
    down(&hdev->input_lock);
}


// Must run before any other use of the device: registering a report needs the list heads, and
// receiving one needs input_lock. Both semaphores start at 1, meaning free.
void hid_device_init(hid_device* hdev) {
    for (unsigned t = 0; t < HID_REPORT_TYPES; ++t) INIT_LIST_HEAD(&hdev->report_lists[t].report_list);
    INIT_LIST_HEAD(&hdev->inputs);
    mutex_init(&hdev->ll_open_lock);
    INIT_LIST_HEAD(&hdev->debug_list);
    spin_lock_init(&hdev->debug_list_lock);
    sema_init(&hdev->driver_lock, 1);
    sema_init(&hdev->input_lock, 1);
    init_waitqueue_head(&hdev->debug_wait);
}

namespace {
// Devices whose vendor interfaces are read through the usage node even
// without an application the node would take.
constexpr hid_device_id hid_hiddev_list[] = {
    {3, HID_GROUP_ANY, 0x0463, 0xffff, 0},
    {3, HID_GROUP_ANY, 0x0463, 0x0001, 0},
    {},
};

}  // namespace

// Brings a device into use: parse, start the transport, attach the listeners selected by
// connect_mask, then announce it. A failure after parsing frees the parsed tables again.
extern "C" int hid_connect(hid_device* hdev, unsigned connect_mask) {
    // A driver that checks the descriptor before starting the device has
    // parsed it already.
    int ret = hdev->status & HID_STAT_PARSED ? 0 : hdev->transport->parse(hdev);
    if (ret) return ret;
    ret = hdev->transport->start(hdev);
    if (ret) {
        hid_close_report(hdev);
        return ret;
    }
    // What the device's quirks force, whatever the driver asked.
    if (hdev->quirks & HIDQ_HIDDEV_FORCE) connect_mask |= HID_CONNECT_HIDDEV | HID_CONNECT_HIDDEV_FORCE;
    if (hdev->quirks & HIDQ_HIDINPUT_FORCE) connect_mask |= HID_CONNECT_HIDINPUT_FORCE;
    // This comes after the quirks, so even a forced hiddev request is dropped for a device that is
    // not on USB. The match below adds only the force flag, which has no effect without
    // HID_CONNECT_HIDDEV.
    if (hdev->bus != 3) connect_mask &= ~HID_CONNECT_HIDDEV;
    if (hid_match_id(hdev, hid_hiddev_list)) connect_mask |= HID_CONNECT_HIDDEV_FORCE;
    hdev->claimed = 0;
    // A listener that fails to connect is simply left out of claimed; the connection as a whole
    // fails only if nobody is left to listen.
    if ((connect_mask & HID_CONNECT_HIDINPUT) && !hidinput_connect(hdev, connect_mask & HID_CONNECT_HIDINPUT_FORCE))
        hdev->claimed |= HID_CLAIMED_INPUT;
    if ((connect_mask & HID_CONNECT_HIDDEV) && hdev->hiddev_connect &&
        !hdev->hiddev_connect(hdev, connect_mask & HID_CONNECT_HIDDEV_FORCE))
        hdev->claimed |= HID_CLAIMED_HIDDEV;
    if ((connect_mask & HID_CONNECT_HIDRAW) && !hidraw_connect(hdev)) hdev->claimed |= HID_CLAIMED_HIDRAW;
    if (connect_mask & HID_CONNECT_DRIVER) hdev->claimed |= HID_CLAIMED_DRIVER;
    // A driver with a raw_event hook counts as a listener by itself, since it sees each report
    // before the claimed consumers do.
    if (!hdev->claimed && !(hdev->driver && hdev->driver->raw_event)) {
        dev_err(hdev->dev, "device has no listeners, quitting\n");
        hdev->transport->stop(hdev);
        hid_close_report(hdev);
        return -ENODEV;
    }
    // Tells hid_disconnect that there are listeners and a running transport to undo.
    hdev->status |= HID_STAT_ADDED;
    hid_debug_register(hdev);
    // "input,hiddev0,hidraw1: USB HID v1.11 Keyboard [name] on phys"
    char label[64] = "";
    // n is the length written so far. It places the next name and also decides whether a comma is
    // needed before it.
    int n = 0;
    if (hdev->claimed & HID_CLAIMED_INPUT) n = snprintf(label, sizeof label, "input");
    if (hdev->claimed & HID_CLAIMED_HIDDEV)
        n += snprintf(label + n, sizeof label - unsigned(n), "%shiddev%d", n ? "," : "", hdev->minor);
    if (hdev->claimed & HID_CLAIMED_HIDRAW)
        snprintf(label + n, sizeof label - unsigned(n), "%shidraw%u", n ? "," : "", hidraw_minor(hdev));
    static const char* const types[] = {"Device",   "Pointer", "Mouse",  "Device",
                                        "Joystick", "Gamepad", "Keyboard", "Keypad", "Multi-Axis Controller"};
    const char* type = "Device";
    for (unsigned i = 0; i < hdev->collection_count; ++i) {
        const hid_collection& c = hdev->collection[i];
        // The first application collection on usage page 1 with a usage below 9 names the device.
        // Usage 0x00010006 picks types[6], "Keyboard"; if none matches, the name stays "Device".
        if (c.type == HID_COLLECTION_APPLICATION && (c.usage >> 16) == 1 && (c.usage & 0xffff) < 9) {
            type = types[c.usage & 0xffff];
            break;
        }
    }
    hid_bus_show_rdesc(hdev, true);
    const char* bus = hdev->bus == 3 ? "USB" : hdev->bus == 5 ? "BLUETOOTH" : "<UNKNOWN>";
    // The version is printed in hex by byte, so 0x0111 appears as v1.11.
    dev_info(hdev->dev, "%s: %s HID v%x.%02x %s [%s] on %s\n", label, bus, (hdev->version >> 8) & 0xff,
             hdev->version & 0xff, type, hdev->name, hdev->phys);
    return 0;
}
EXPORT_SYMBOL(hid_connect);

// Undoes hid_connect in reverse: the listeners go first, then the transport stops, and only then
// are the reports freed. A device that was parsed but never fully connected skips straight to
// freeing its tables.
void hid_disconnect(hid_device* hdev) {
    if (hdev->status & HID_STAT_ADDED) {
        hid_bus_show_rdesc(hdev, false);
        hid_debug_unregister(hdev);
        if (hdev->claimed & HID_CLAIMED_HIDRAW) hidraw_disconnect(hdev);
        if (hdev->claimed & HID_CLAIMED_HIDDEV) hdev->hiddev_disconnect(hdev);
        if (hdev->claimed & HID_CLAIMED_INPUT) hidinput_disconnect(hdev);
        hdev->claimed = 0;
        hdev->transport->stop(hdev);
        hdev->status &= ~HID_STAT_ADDED;
    }
    hid_close_report(hdev);
}
EXPORT_SYMBOL(hid_disconnect);

