// The USB HID usage nodes' user interface (/dev/usb/hiddevN): the records
// read and exchanged by ioctl and the ioctl numbers as this processor
// encodes them (o32 layouts).
#pragma once

#include <ulvek/types.h>

struct hiddev_event {
    u32 hid;
    s32 value;
};
static_assert(sizeof(hiddev_event) == 8);

struct hiddev_devinfo {
    u32 bustype, busnum, devnum, ifnum;
    s16 vendor, product, version;
    s16 pad;
    u32 num_applications;
};
static_assert(sizeof(hiddev_devinfo) == 28);

struct hiddev_collection_info {
    u32 index, type, usage, level;
};
static_assert(sizeof(hiddev_collection_info) == 16);

constexpr unsigned HID_STRING_SIZE = 256;
struct hiddev_string_descriptor {
    s32 index;
    char value[HID_STRING_SIZE];
};
static_assert(sizeof(hiddev_string_descriptor) == 260);

struct hiddev_report_info {
    u32 report_type, report_id, num_fields;
};
static_assert(sizeof(hiddev_report_info) == 12);

// Report types and id selectors.
constexpr u32 HID_REPORT_ID_UNKNOWN = 0xffffffff;
constexpr u32 HID_REPORT_ID_FIRST = 0x100;
constexpr u32 HID_REPORT_ID_NEXT = 0x200;
constexpr u32 HID_REPORT_ID_MASK = 0xff;
constexpr u32 HID_REPORT_TYPE_INPUT = 1, HID_REPORT_TYPE_OUTPUT = 2, HID_REPORT_TYPE_FEATURE = 3;

struct hiddev_field_info {
    u32 report_type, report_id, field_index, maxusage, flags, physical, logical, application;
    s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum;
    u32 unit_exponent, unit;
};
static_assert(sizeof(hiddev_field_info) == 56);

struct hiddev_usage_ref {
    u32 report_type, report_id, field_index, usage_index, usage_code;
    s32 value;
};
static_assert(sizeof(hiddev_usage_ref) == 24);

constexpr unsigned HID_MAX_MULTI_USAGES = 1024;
struct hiddev_usage_ref_multi {
    hiddev_usage_ref uref;
    u32 num_values;
    s32 values[HID_MAX_MULTI_USAGES];
};
static_assert(sizeof(hiddev_usage_ref_multi) == 4124);

constexpr u32 HID_FIELD_INDEX_NONE = 0xffffffff;
constexpr int HID_VERSION = 0x010004;

constexpr unsigned HIDIOCGVERSION = 0x40044801;
constexpr unsigned HIDIOCAPPLICATION = 0x20004802;
constexpr unsigned HIDIOCGDEVINFO = 0x401c4803;
constexpr unsigned HIDIOCGSTRING = 0x41044804;
constexpr unsigned HIDIOCINITREPORT = 0x20004805;
constexpr unsigned HIDIOCGNAME(unsigned len) { return 0x40004806 | len << 16; }
constexpr unsigned HIDIOCGREPORT = 0x800c4807;
constexpr unsigned HIDIOCSREPORT = 0x800c4808;
constexpr unsigned HIDIOCGREPORTINFO = 0xc00c4809;
constexpr unsigned HIDIOCGFIELDINFO = 0xc038480a;
constexpr unsigned HIDIOCGUSAGE = 0xc018480b;
constexpr unsigned HIDIOCSUSAGE = 0x8018480c;
constexpr unsigned HIDIOCGUCODE = 0xc018480d;
constexpr unsigned HIDIOCGFLAG = 0x4004480e;
constexpr unsigned HIDIOCSFLAG = 0x8004480f;
constexpr unsigned HIDIOCGCOLLECTIONINDEX = 0x80184810;
constexpr unsigned HIDIOCGCOLLECTIONINFO = 0xc0104811;
constexpr unsigned HIDIOCGPHYS(unsigned len) { return 0x40004812 | len << 16; }
constexpr unsigned HIDIOCGUSAGES = 0xd01c4813;
constexpr unsigned HIDIOCSUSAGES = 0x901c4814;

constexpr int HIDDEV_FLAG_UREF = 0x1, HIDDEV_FLAG_REPORT = 0x2, HIDDEV_FLAGS = 0x3;
