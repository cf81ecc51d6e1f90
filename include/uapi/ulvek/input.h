// The input devices' user interface: event types and codes, the 16-byte
// event record, the records the event-node and uinput ioctls exchange, and
// their numbers as this processor encodes them (o32 layouts).
#pragma once

#include <ulvek/types.h>

// Event types.
constexpr unsigned EV_SYN = 0x00;
constexpr unsigned EV_KEY = 0x01;
constexpr unsigned EV_REL = 0x02;
constexpr unsigned EV_ABS = 0x03;
constexpr unsigned EV_MSC = 0x04;
constexpr unsigned EV_SW = 0x05;
constexpr unsigned EV_LED = 0x11;
constexpr unsigned EV_SND = 0x12;
constexpr unsigned EV_REP = 0x14;
constexpr unsigned EV_FF = 0x15;
constexpr unsigned EV_PWR = 0x16;
constexpr unsigned EV_FF_STATUS = 0x17;
constexpr unsigned EV_MAX = 0x1f;
constexpr unsigned EV_CNT = EV_MAX + 1;

// Synchronisation codes.
constexpr unsigned SYN_REPORT = 0;
constexpr unsigned SYN_CONFIG = 1;
constexpr unsigned SYN_MT_REPORT = 2;
constexpr unsigned SYN_DROPPED = 3;

// Highest codes of each type.
constexpr unsigned INPUT_PROP_MAX = 0x1f;
constexpr unsigned INPUT_PROP_CNT = INPUT_PROP_MAX + 1;
constexpr unsigned KEY_MAX = 0x2ff;
constexpr unsigned KEY_CNT = KEY_MAX + 1;
constexpr unsigned REL_MAX = 0x0f;
constexpr unsigned REL_CNT = REL_MAX + 1;
constexpr unsigned ABS_MAX = 0x3f;
constexpr unsigned ABS_CNT = ABS_MAX + 1;
constexpr unsigned MSC_MAX = 0x07;
constexpr unsigned MSC_CNT = MSC_MAX + 1;
constexpr unsigned SW_MAX = 0x0f;
constexpr unsigned SW_CNT = SW_MAX + 1;
constexpr unsigned LED_MAX = 0x0f;
constexpr unsigned LED_CNT = LED_MAX + 1;
constexpr unsigned SND_MAX = 0x07;
constexpr unsigned SND_CNT = SND_MAX + 1;
constexpr unsigned REP_MAX = 0x01;
constexpr unsigned REP_CNT = REP_MAX + 1;
constexpr unsigned FF_MAX = 0x7f;
constexpr unsigned FF_CNT = FF_MAX + 1;

constexpr unsigned REP_DELAY = 0;
constexpr unsigned REP_PERIOD = 1;
constexpr unsigned MSC_SCAN = 4;
constexpr unsigned KEY_RESERVED = 0;
constexpr unsigned KEY_MIN_INTERESTING = 113;  // the lowest key the modalias lists
// The radio keys and the master radio switch.
constexpr unsigned KEY_BLUETOOTH = 237;
constexpr unsigned KEY_WLAN = 238;
constexpr unsigned KEY_UWB = 239;
constexpr unsigned KEY_WIMAX = 246;
constexpr unsigned KEY_RFKILL = 247;
constexpr unsigned SW_RFKILL_ALL = 0x03;
constexpr unsigned BTN_TOOL_FINGER = 325;
constexpr unsigned BTN_TOUCH = 330;
constexpr unsigned BTN_TOOL_DOUBLETAP = 333;
constexpr unsigned BTN_TOOL_TRIPLETAP = 334;
constexpr unsigned BTN_TOOL_QUADTAP = 335;
constexpr unsigned BTN_TOOL_QUINTTAP = 328;

constexpr unsigned ABS_X = 0x00;
constexpr unsigned ABS_Y = 0x01;
constexpr unsigned ABS_Z = 0x02;
constexpr unsigned ABS_PRESSURE = 0x18;
constexpr unsigned ABS_MT_SLOT = 0x2f;
constexpr unsigned ABS_MT_FIRST = 0x30;
constexpr unsigned ABS_MT_POSITION_X = 0x35;
constexpr unsigned ABS_MT_POSITION_Y = 0x36;
constexpr unsigned ABS_MT_TOOL_TYPE = 0x37;
constexpr unsigned ABS_MT_TRACKING_ID = 0x39;
constexpr unsigned ABS_MT_PRESSURE = 0x3a;
constexpr unsigned ABS_MT_LAST = 0x3d;

constexpr unsigned INPUT_PROP_POINTER = 0;
constexpr unsigned INPUT_PROP_DIRECT = 1;
constexpr unsigned INPUT_PROP_SEMI_MT = 3;

// Force-feedback codes.
constexpr unsigned FF_RUMBLE = 0x50;
constexpr unsigned FF_PERIODIC = 0x51;
constexpr unsigned FF_EFFECT_MIN = FF_RUMBLE;
constexpr unsigned FF_EFFECT_MAX = 0x57;
constexpr unsigned FF_SINE = 0x5a;
constexpr unsigned FF_CUSTOM = 0x5d;
constexpr unsigned FF_WAVEFORM_MIN = 0x58;
constexpr unsigned FF_WAVEFORM_MAX = FF_CUSTOM;
constexpr unsigned FF_GAIN = 0x60;
constexpr unsigned FF_AUTOCENTER = 0x61;

// The record read from and written to an event node and uinput.
struct input_event_user {
    s32 sec;
    s32 usec;
    u16 type;
    u16 code;
    s32 value;
};
static_assert(sizeof(input_event_user) == 16);

struct input_id {
    u16 bustype;
    u16 vendor;
    u16 product;
    u16 version;
};
static_assert(sizeof(input_id) == 8);

struct input_axis_info {
    s32 value;
    s32 minimum;
    s32 maximum;
    s32 fuzz;
    s32 flat;
    s32 resolution;
};
static_assert(sizeof(input_axis_info) == 24);

constexpr u8 INPUT_KEYMAP_BY_INDEX = 1;

struct input_keymap_entry {
    u8 flags;
    u8 len;  // scancode bytes used
    u16 index;
    u32 keycode;
    u8 scancode[32];
};
static_assert(sizeof(input_keymap_entry) == 40);

struct ff_envelope {
    u16 attack_length;
    u16 attack_level;
    u16 fade_length;
    u16 fade_level;
};

struct ff_periodic_effect {
    u16 waveform;
    u16 period;
    s16 magnitude;
    s16 offset;
    u16 phase;
    ff_envelope envelope;
    u16 custom_len;  // the rest of the union: user pointer to custom data
    u16 pad;
    u32 custom_data;
};

struct ff_rumble_effect {
    u16 strong_magnitude;
    u16 weak_magnitude;
};

struct ff_effect {
    u16 type;
    s16 id;
    u16 direction;
    u16 trigger_button;
    u16 trigger_interval;
    u16 replay_length;
    u16 replay_delay;
    u16 pad;
    union {
        ff_periodic_effect periodic;
        ff_rumble_effect rumble;
        u8 raw[28];
    } u;
};
static_assert(sizeof(ff_effect) == 44);
static_assert(__builtin_offsetof(ff_effect, u) == 16);
static_assert(__builtin_offsetof(ff_effect, u.periodic.magnitude) == 20);
static_assert(__builtin_offsetof(ff_effect, u.periodic.envelope) == 26);

// Ioctl numbers: direction in bits 29-31 (1 none, 2 read, 4 write), the
// argument size in bits 16-28, the type in bits 8-15, the number below.
constexpr unsigned IOC_NONE = 0x20000000;
constexpr unsigned IOC_READ = 0x40000000;
constexpr unsigned IOC_WRITE = 0x80000000;
constexpr unsigned ioc_size(unsigned nr) { return (nr >> 16) & 0x1fff; }
constexpr unsigned ioc_dir(unsigned nr) { return nr & 0xe0000000; }
constexpr unsigned ioc_type(unsigned nr) { return (nr >> 8) & 0xff; }
constexpr unsigned ioc_nr(unsigned nr) { return nr & 0xff; }

// The event node's ioctls ('E').
constexpr unsigned EVIOCGVERSION = 0x40044501;
constexpr unsigned EVIOCGID = 0x40084502;
constexpr unsigned EVIOCGREP = 0x40084503;
constexpr unsigned EVIOCSREP = 0x80084503;
constexpr unsigned EVIOCGKEYCODE = 0x40084504;
constexpr unsigned EVIOCGKEYCODE_V2 = 0x40284504;
constexpr unsigned EVIOCSKEYCODE = 0x80084504;
constexpr unsigned EVIOCSKEYCODE_V2 = 0x80284504;
constexpr unsigned EVIOCRMFF = 0x80044581;
constexpr unsigned EVIOCGEFFECTS = 0x40044584;
constexpr unsigned EVIOCGRAB = 0x80044590;
constexpr unsigned EVIOCREVOKE = 0x80044591;
constexpr unsigned EVIOCSCLOCKID = 0x800445a0;
// Numbers with a size field of the caller's choice (size masked out).
constexpr unsigned EVIOCGNAME_NR = 0x06;
constexpr unsigned EVIOCGPHYS_NR = 0x07;
constexpr unsigned EVIOCGUNIQ_NR = 0x08;
constexpr unsigned EVIOCGPROP_NR = 0x09;
constexpr unsigned EVIOCGMTSLOTS_NR = 0x0a;
constexpr unsigned EVIOCGKEY_NR = 0x18;
constexpr unsigned EVIOCGLED_NR = 0x19;
constexpr unsigned EVIOCGSND_NR = 0x1a;
constexpr unsigned EVIOCGSW_NR = 0x1b;
constexpr unsigned EVIOCGBIT_NR = 0x20;   // + event type, 0x20-0x3f
constexpr unsigned EVIOCGABS_NR = 0x40;   // + axis, 0x40-0x7f
constexpr unsigned EVIOCSFF_NR = 0x80;
constexpr unsigned EVIOCSABS_NR = 0xc0;   // + axis, 0xc0-0xff

constexpr int EV_VERSION = 0x010001;

// uinput.
constexpr unsigned UINPUT_MAX_NAME_SIZE = 80;
constexpr unsigned UINPUT_VERSION = 4;
constexpr unsigned UINPUT_MAX_FF_REQUESTS = 16;

struct uinput_user_dev {
    char name[UINPUT_MAX_NAME_SIZE];
    input_id id;
    u32 ff_effects_max;
    s32 absmax[ABS_CNT];
    s32 absmin[ABS_CNT];
    s32 absfuzz[ABS_CNT];
    s32 absflat[ABS_CNT];
};
static_assert(sizeof(uinput_user_dev) == 1116);
static_assert(__builtin_offsetof(uinput_user_dev, absmax) == 92);
static_assert(__builtin_offsetof(uinput_user_dev, absflat) == 860);

struct uinput_ff_upload {
    u32 request_id;
    s32 retval;
    ff_effect effect;
    ff_effect old;
};
static_assert(sizeof(uinput_ff_upload) == 96);

struct uinput_ff_erase {
    u32 request_id;
    s32 retval;
    u32 effect_id;
};
static_assert(sizeof(uinput_ff_erase) == 12);

constexpr unsigned UI_DEV_CREATE = 0x20005501;
constexpr unsigned UI_DEV_DESTROY = 0x20005502;
constexpr unsigned UI_GET_VERSION = 0x4004552d;
constexpr unsigned UI_GET_SYSNAME_NR = 0x2c;
constexpr unsigned UI_SET_EVBIT = 0x80045564;
constexpr unsigned UI_SET_KEYBIT = 0x80045565;
constexpr unsigned UI_SET_RELBIT = 0x80045566;
constexpr unsigned UI_SET_ABSBIT = 0x80045567;
constexpr unsigned UI_SET_MSCBIT = 0x80045568;
constexpr unsigned UI_SET_LEDBIT = 0x80045569;
constexpr unsigned UI_SET_SNDBIT = 0x8004556a;
constexpr unsigned UI_SET_FFBIT = 0x8004556b;
constexpr unsigned UI_SET_PHYS = 0x8004556c;
constexpr unsigned UI_SET_SWBIT = 0x8004556d;
constexpr unsigned UI_SET_PROPBIT = 0x8004556e;
constexpr unsigned UI_BEGIN_FF_UPLOAD = 0xc06055c8;
constexpr unsigned UI_END_FF_UPLOAD = 0x806055c9;
constexpr unsigned UI_BEGIN_FF_ERASE = 0xc00c55ca;
constexpr unsigned UI_END_FF_ERASE = 0x800c55cb;

// Events uinput sends its program for force-feedback requests.
constexpr unsigned EV_UINPUT = 0x0101;
constexpr unsigned UI_FF_UPLOAD = 1;
constexpr unsigned UI_FF_ERASE = 2;
