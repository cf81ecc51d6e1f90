/* Stand-in for the input devices' interface header: the event record as
 * the box's kernel writes it (32-bit seconds and microseconds, whatever
 * width the C library gives time_t), the ioctl records and numbers of the
 * event nodes. The event codes are in input-event-codes.h. */
#ifndef ULVEK_OS_INPUT_H
#define ULVEK_OS_INPUT_H

#include <asm/types.h>
#include <asm/ioctl.h>
#include "input-event-codes.h"

/* The fields mirror the bytes the kernel writes, so neither order nor widths may change: with
   4-byte longs a record is 4 + 4 + 2 + 2 + 4 = 16 bytes, without padding. */
struct input_event {
	unsigned long __sec;
	unsigned long __usec;
	__u16 type;
	__u16 code;
	__s32 value;
};
#define input_event_sec __sec
#define input_event_usec __usec

#define EV_VERSION 0x010001

struct input_id {
	__u16 bustype;
	__u16 vendor;
	__u16 product;
	__u16 version;
};

struct input_absinfo {
	__s32 value;
	__s32 minimum;
	__s32 maximum;
	__s32 fuzz;
	__s32 flat;
	__s32 resolution;
};

/* Used with the _V2 key-code ioctls. With INPUT_KEYMAP_BY_INDEX set in flags the entry is looked
   up by index, otherwise by the first len bytes of scancode. */
struct input_keymap_entry {
#define INPUT_KEYMAP_BY_INDEX (1 << 0)
	__u8 flags;
	__u8 len;
	__u16 index;
	__u32 keycode;
	__u8 scancode[32];
};

/* The pointer travels as a 64-bit integer, so the layout is the same for 32-bit and 64-bit
   programs. */
struct input_mask {
	__u32 type;
	__u32 codes_size;
	__u64 codes_ptr;
};

/* _IOR and _IOW put the argument's size into the request number, so resizing a record changes its
   ioctl. */
#define EVIOCGVERSION _IOR('E', 0x01, int)
#define EVIOCGID _IOR('E', 0x02, struct input_id)
#define EVIOCGREP _IOR('E', 0x03, unsigned int[2])
#define EVIOCSREP _IOW('E', 0x03, unsigned int[2])
#define EVIOCGKEYCODE _IOR('E', 0x04, unsigned int[2])
/* Shares number 0x04 with the older form; only the encoded size, 40 bytes against 8, tells the two
   apart. */
#define EVIOCGKEYCODE_V2 _IOR('E', 0x04, struct input_keymap_entry)
#define EVIOCSKEYCODE _IOW('E', 0x04, unsigned int[2])
#define EVIOCSKEYCODE_V2 _IOW('E', 0x04, struct input_keymap_entry)
/* For the macros taking len, the caller's buffer size becomes part of the request and bounds what
   the kernel copies. */
#define EVIOCGNAME(len) _IOC(_IOC_READ, 'E', 0x06, len)
#define EVIOCGPHYS(len) _IOC(_IOC_READ, 'E', 0x07, len)
#define EVIOCGUNIQ(len) _IOC(_IOC_READ, 'E', 0x08, len)
#define EVIOCGPROP(len) _IOC(_IOC_READ, 'E', 0x09, len)
#define EVIOCGMTSLOTS(len) _IOC(_IOC_READ, 'E', 0x0a, len)
#define EVIOCGKEY(len) _IOC(_IOC_READ, 'E', 0x18, len)
#define EVIOCGLED(len) _IOC(_IOC_READ, 'E', 0x19, len)
#define EVIOCGSND(len) _IOC(_IOC_READ, 'E', 0x1a, len)
#define EVIOCGSW(len) _IOC(_IOC_READ, 'E', 0x1b, len)
/* Each event type has its own number: type 1 gives 0x21, and type 0 asks for the bitmap of
   supported types. */
#define EVIOCGBIT(ev, len) _IOC(_IOC_READ, 'E', 0x20 + (ev), len)
/* Axes 0 to 0x3f read through 0x40 to 0x7f and are set through 0xc0 to 0xff, clear of the numbers
   between. */
#define EVIOCGABS(abs) _IOR('E', 0x40 + (abs), struct input_absinfo)
#define EVIOCSABS(abs) _IOW('E', 0xc0 + (abs), struct input_absinfo)
#define EVIOCRMFF _IOW('E', 0x81, int)
#define EVIOCGEFFECTS _IOR('E', 0x84, int)
#define EVIOCGRAB _IOW('E', 0x90, int)
#define EVIOCREVOKE _IOW('E', 0x91, int)
#define EVIOCSCLOCKID _IOW('E', 0xa0, int)

/* These indexes follow the field order of struct input_id, for code that reads it as an array of
   four 16-bit values. */
#define ID_BUS 0
#define ID_VENDOR 1
#define ID_PRODUCT 2
#define ID_VERSION 3

#define BUS_PCI 0x01
#define BUS_USB 0x03
#define BUS_HIL 0x04
#define BUS_BLUETOOTH 0x05
#define BUS_VIRTUAL 0x06
#define BUS_ISA 0x10
#define BUS_I8042 0x11
#define BUS_RS232 0x13
#define BUS_HOST 0x19
#define BUS_I2C 0x18
#define BUS_SPI 0x1C

#define FF_STATUS_STOPPED 0x00
#define FF_STATUS_PLAYING 0x01
#define FF_STATUS_MAX 0x01

#define FF_RUMBLE 0x50
#define FF_PERIODIC 0x51
#define FF_CONSTANT 0x52
#define FF_SPRING 0x53
#define FF_FRICTION 0x54
#define FF_DAMPER 0x55
#define FF_INERTIA 0x56
#define FF_RAMP 0x57
#define FF_SQUARE 0x58
#define FF_TRIANGLE 0x59
#define FF_SINE 0x5a
#define FF_SAW_UP 0x5b
#define FF_SAW_DOWN 0x5c
#define FF_CUSTOM 0x5d
#define FF_GAIN 0x60
#define FF_AUTOCENTER 0x61
#define FF_MAX 0x7f
#define FF_CNT (FF_MAX + 1)

#endif
