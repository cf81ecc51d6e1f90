// The remote-control core: receivers (rc_dev) that report scancodes, the
// named keymaps that turn them into keys, and the raw path for receivers
// that only measure pulse and space durations.
//
// A receiver driver allocates an rc_dev, names the keymap of its remote,
// fills in its methods and registers it; the core then owns an input
// device for it with a private, sorted copy of that keymap, and the
// receiver appears as /sys/class/rc/rcN. Hardware decoders report whole
// scancodes with rc_keydown and rc_repeat (also from interrupt context);
// raw receivers store samples with ir_raw_event_store* and the decoders
// registered on the raw path turn them into scancodes.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <uapi/ulvek/input.h>

struct input_dev;
struct module;
struct rc_raw_state;

// Protocol numbers; sets of them are 64-bit masks with bit n for protocol n.
enum rc_type : unsigned {
    RC_TYPE_UNKNOWN = 0,
    RC_TYPE_OTHER = 1,
    RC_TYPE_TUMO = 2,
    RC_TYPE_RC5 = 3,
    RC_TYPE_RC5X = 4,
    RC_TYPE_RC5_SZ = 5,
    RC_TYPE_JVC = 6,
    RC_TYPE_SONY12 = 7,
    RC_TYPE_SONY15 = 8,
    RC_TYPE_SONY20 = 9,
    RC_TYPE_NEC = 10,
    RC_TYPE_SANYO = 11,
    RC_TYPE_MCE_KBD = 12,
    RC_TYPE_RC6_0 = 13,
    RC_TYPE_RC6_6A_20 = 14,
    RC_TYPE_RC6_6A_24 = 15,
    RC_TYPE_RC6_6A_32 = 16,
    RC_TYPE_RC6_MCE = 17,
    RC_TYPE_SHARP = 18,
    RC_TYPE_XMP = 19,
};
constexpr u64 rc_bit(unsigned proto) { return u64{1} << proto; }
constexpr u64 RC_BIT_NONE = 0;
constexpr u64 RC_BIT_UNKNOWN = rc_bit(RC_TYPE_UNKNOWN);
constexpr u64 RC_BIT_OTHER = rc_bit(RC_TYPE_OTHER);
constexpr u64 RC_BIT_TUMO = rc_bit(RC_TYPE_TUMO);
constexpr u64 RC_BIT_RC5 = rc_bit(RC_TYPE_RC5);
constexpr u64 RC_BIT_NEC = rc_bit(RC_TYPE_NEC);

// One keymap pair.
struct rc_keymap_entry {
    u32 scancode;
    u32 keycode;
};
static_assert(sizeof(rc_keymap_entry) == 8);

// A keymap. In a receiver's private copy the entries are sorted by
// scancode, unique, and none has keycode 0; a built-in keymap's array is
// in its author's order, with len and alloc 0 and size its entry count.
struct rc_map {
    rc_keymap_entry* scan;
    unsigned size;   // entries the array holds
    unsigned len;    // entries in use
    unsigned alloc;  // bytes allocated
    unsigned rc_type;
    const char* name;
    spinlock lock;  // guards: scan, size, len, alloc of a private copy
};

// A named keymap on the core's list.
struct rc_map_list {
    list_link list;
    rc_map map;
};

struct rc_scancode_filter {
    u32 data;
    u32 mask;
};

enum rc_driver_type : unsigned {
    RC_DRIVER_SCANCODE = 0,  // the hardware decodes whole scancodes
    RC_DRIVER_IR_RAW = 1,    // pulse and space durations
};

struct rc_dev {
    ::device dev;
    const attribute_group* sysfs_groups[5];
    const char* input_name;
    const char* input_phys;
    ::input_id input_id;
    const char* driver_name;
    const char* map_name;
    ::rc_map rc_map;
    ::mutex lock;  // guards: registration, users, protocol and filter changes
    unsigned long devno;
    rc_raw_state* raw;
    ::input_dev* input_dev;
    rc_driver_type driver_type;
    bool idle;
    u64 allowed_protocols;
    u64 enabled_protocols;
    u64 allowed_wakeup_protocols;
    u64 enabled_wakeup_protocols;
    rc_scancode_filter scancode_filter;
    rc_scancode_filter scancode_wakeup_filter;
    u32 scancode_mask;
    u32 users;
    void* priv;
    spinlock keylock;  // guards: the key state below; taken with interrupts saved
    bool keypressed;
    unsigned long keyup_jiffies;
    timer_list timer_keyup;
    u32 last_keycode;
    unsigned last_protocol;
    u32 last_scancode;
    u8 last_toggle;
    u32 timeout;  // ns, for the raw path
    u32 min_timeout;
    u32 max_timeout;
    u32 rx_resolution;
    u32 tx_resolution;
    int (*change_protocol)(rc_dev* dev, u64* rc_type);
    int (*change_wakeup_protocol)(rc_dev* dev, u64* rc_type);
    int (*open)(rc_dev* dev);
    void (*close)(rc_dev* dev);
    int (*s_tx_mask)(rc_dev* dev, u32 mask);
    int (*s_tx_carrier)(rc_dev* dev, u32 carrier);
    int (*s_tx_duty_cycle)(rc_dev* dev, u32 duty_cycle);
    int (*s_rx_carrier_range)(rc_dev* dev, u32 min, u32 max);
    int (*tx_ir)(rc_dev* dev, unsigned* txbuf, unsigned n);
    void (*s_idle)(rc_dev* dev, bool enable);
    int (*s_learning_mode)(rc_dev* dev, int enable);
    int (*s_carrier_report)(rc_dev* dev, int enable);
    int (*s_filter)(rc_dev* dev, rc_scancode_filter* filter);
    int (*s_wakeup_filter)(rc_dev* dev, rc_scancode_filter* filter);
};

static inline rc_dev* to_rc_dev(::device* d) { return container_of(d, rc_dev, dev); }

// One raw sample: a duration in ns (or a carrier report) and its kind.
struct ir_raw_event {
    union {
        u32 duration;
        struct {
            u32 carrier;
            u8 duty_cycle;
        };
    };
    unsigned pulse : 1;
    unsigned reset : 1;
    unsigned timeout : 1;
    unsigned carrier_report : 1;
};

// A decoder on the raw path.
struct ir_raw_handler {
    list_link list;
    u64 protocols;
    int (*decode)(rc_dev* dev, ir_raw_event event);
    int (*raw_register)(rc_dev* dev);
    int (*raw_unregister)(rc_dev* dev);
};

// Edge types for ir_raw_event_store_edge.
enum raw_event_type : unsigned {
    IR_SPACE = 1u << 0,
    IR_PULSE = 1u << 1,
    IR_START_EVENT = 1u << 2,
    IR_STOP_EVENT = 1u << 3,
};

extern "C" {
int rc_map_register(rc_map_list* map);
void rc_map_unregister(rc_map_list* map);
rc_map* rc_map_get(const char* name);

rc_dev* rc_allocate_device();
void rc_free_device(rc_dev* dev);
__must_check int rc_register_device(rc_dev* dev);
void rc_unregister_device(rc_dev* dev);
int rc_open(rc_dev* dev);
void rc_close(rc_dev* dev);

u32 rc_g_keycode_from_table(rc_dev* dev, u32 scancode);
void rc_keydown(rc_dev* dev, unsigned protocol, u32 scancode, u8 toggle);
void rc_keydown_notimeout(rc_dev* dev, unsigned protocol, u32 scancode, u8 toggle);
void rc_repeat(rc_dev* dev);
void rc_keyup(rc_dev* dev);

int ir_raw_event_store(rc_dev* dev, ir_raw_event* ev);
int ir_raw_event_store_edge(rc_dev* dev, unsigned type);
int ir_raw_event_store_with_filter(rc_dev* dev, ir_raw_event* ev);
void ir_raw_event_set_idle(rc_dev* dev, bool idle);
void ir_raw_event_handle(rc_dev* dev);
int ir_raw_handler_register(ir_raw_handler* handler);
void ir_raw_handler_unregister(ir_raw_handler* handler);

extern int rc_core_debug;
}

static inline void ir_raw_event_reset(rc_dev* dev) {
    ir_raw_event ev = {};
    ev.reset = 1;
    ignore_result(ir_raw_event_store(dev, &ev));
    ir_raw_event_handle(dev);
}
