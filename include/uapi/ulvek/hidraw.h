// The raw HID nodes' user interface: the descriptor and identity records
// and the ioctl numbers as this processor encodes them (o32 layouts).
#pragma once

#include <ulvek/types.h>

constexpr unsigned HID_MAX_DESCRIPTOR_SIZE = 4096;

struct hidraw_report_descriptor {
    u32 size;
    u8 value[HID_MAX_DESCRIPTOR_SIZE];
};
static_assert(sizeof(hidraw_report_descriptor) == 4100);

struct hidraw_devinfo {
    u32 bustype;
    s16 vendor;
    s16 product;
};
static_assert(sizeof(hidraw_devinfo) == 8);

// Number in bits 0-7, type in 8-15, size in 16-28, direction in 29-31
// (1 none, 2 read, 4 write).
constexpr unsigned HIDIOC_DIR(unsigned nr) { return nr >> 29; }
constexpr unsigned HIDIOC_TYPE(unsigned nr) { return (nr >> 8) & 0xff; }
constexpr unsigned HIDIOC_NR(unsigned nr) { return nr & 0xff; }
constexpr unsigned HIDIOC_SIZE(unsigned nr) { return (nr >> 16) & 0x1fff; }
constexpr unsigned HIDIOC_READ = 2;

constexpr unsigned HIDIOCGRDESCSIZE = 0x40044801;
constexpr unsigned HIDIOCGRDESC = 0x50044802;
constexpr unsigned HIDIOCGRAWINFO = 0x40084803;
constexpr unsigned HIDIOCGRAWNAME(unsigned len) { return 0x40004804 | len << 16; }
constexpr unsigned HIDIOCGRAWPHYS(unsigned len) { return 0x40004805 | len << 16; }
constexpr unsigned HIDIOCSFEATURE(unsigned len) { return 0xC0004806 | len << 16; }
constexpr unsigned HIDIOCGFEATURE(unsigned len) { return 0xC0004807 | len << 16; }
static_assert(HIDIOCGRDESC == (HIDIOC_READ << 29 | sizeof(hidraw_report_descriptor) << 16 | 'H' << 8 | 2));
