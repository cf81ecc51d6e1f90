// The input core: devices that report events, handlers that consume them,
// and the handles that join one device to one handler.
//
// A driver allocates an input_dev, declares the event types and codes it
// can produce, registers it and reports events with input_event (also from
// interrupt context). The core filters each value against the capabilities
// and the device's state, batches the values of one report until a
// synchronisation and hands the batch to every open handle.
#pragma once

#include <ulvek/bitmap.h>
#include <ulvek/compiler.h>
#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <uapi/ulvek/input.h>

struct file;
struct input_handle;
struct input_mt;
struct input_ff_state;

// One queued value of a device's batch.
struct input_queued_value {
    u16 type;
    u16 code;
    s32 value;
};

// Non-atomic bit helpers for the capability and state bitmaps, which
// change under the device's event lock or before registration.
static inline bool input_test_bit(unsigned nr, const unsigned long* map) {
    return (map[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1;
}
static inline void input_set_bit(unsigned nr, unsigned long* map) { map[nr / BITS_PER_LONG] |= 1UL << (nr % BITS_PER_LONG); }
static inline void input_clear_bit(unsigned nr, unsigned long* map) {
    map[nr / BITS_PER_LONG] &= ~(1UL << (nr % BITS_PER_LONG));
}
static inline void input_change_bit(unsigned nr, unsigned long* map) { map[nr / BITS_PER_LONG] ^= 1UL << (nr % BITS_PER_LONG); }

struct input_dev {
    const char* name;
    const char* phys;
    const char* uniq;
    input_id id;

    DECLARE_BITMAP(propbit, INPUT_PROP_CNT);
    DECLARE_BITMAP(evbit, EV_CNT);
    DECLARE_BITMAP(keybit, KEY_CNT);
    DECLARE_BITMAP(relbit, REL_CNT);
    DECLARE_BITMAP(absbit, ABS_CNT);
    DECLARE_BITMAP(mscbit, MSC_CNT);
    DECLARE_BITMAP(ledbit, LED_CNT);
    DECLARE_BITMAP(sndbit, SND_CNT);
    DECLARE_BITMAP(ffbit, FF_CNT);
    DECLARE_BITMAP(swbit, SW_CNT);

    unsigned hint_events_per_packet;

    unsigned keycodemax;
    unsigned keycodesize;  // 1, 2 or 4; 0 = no table
    void* keycode;
    int (*setkeycode)(input_dev* dev, const input_keymap_entry* ke, unsigned* old_keycode);
    int (*getkeycode)(input_dev* dev, input_keymap_entry* ke);

    input_ff_state* ff;

    unsigned repeat_key;
    timer_list timer;
    int rep[REP_CNT];  // delay and period in ms

    input_mt* mt;
    input_axis_info* absinfo;  // ABS_CNT records, or null

    // Current state; guards: event_lock.
    DECLARE_BITMAP(key, KEY_CNT);
    DECLARE_BITMAP(led, LED_CNT);
    DECLARE_BITMAP(snd, SND_CNT);
    DECLARE_BITMAP(sw, SW_CNT);

    int (*open)(input_dev* dev);
    void (*close)(input_dev* dev);
    int (*flush)(input_dev* dev, file* f);
    int (*event)(input_dev* dev, unsigned type, unsigned code, int value);

    input_handle* grab;  // published and read under RCU

    spinlock event_lock;  // guards: state, the queue, repeat_key; taken with interrupts saved
    ::mutex mutex;        // guards: users, going_away, grab changes, h_list insertion

    unsigned users;
    bool going_away;

    ::device dev;

    list_link h_list;  // handles; filters first
    list_link node;    // in input_dev_list

    unsigned num_vals;
    unsigned max_vals;
    input_queued_value* vals;

    bool devres_managed;
};

static inline input_dev* to_input_dev(device* d) { return container_of(d, input_dev, dev); }

// Fields a handler's id-table entry compares.
constexpr u32 INPUT_DEVICE_ID_MATCH_BUS = 1;
constexpr u32 INPUT_DEVICE_ID_MATCH_VENDOR = 2;
constexpr u32 INPUT_DEVICE_ID_MATCH_PRODUCT = 4;
constexpr u32 INPUT_DEVICE_ID_MATCH_VERSION = 8;
constexpr u32 INPUT_DEVICE_ID_MATCH_EVBIT = 0x10;
constexpr u32 INPUT_DEVICE_ID_MATCH_KEYBIT = 0x20;
constexpr u32 INPUT_DEVICE_ID_MATCH_RELBIT = 0x40;
constexpr u32 INPUT_DEVICE_ID_MATCH_ABSBIT = 0x80;
constexpr u32 INPUT_DEVICE_ID_MATCH_SWBIT = 0x1000;

struct input_match_entry {
    u32 flags;
    u16 bustype;
    u16 vendor;
    u16 product;
    u16 version;
    unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
    unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
    unsigned long relbit[BITS_TO_LONGS(REL_CNT)];
    unsigned long absbit[BITS_TO_LONGS(ABS_CNT)];
    unsigned long mscbit[BITS_TO_LONGS(MSC_CNT)];
    unsigned long ledbit[BITS_TO_LONGS(LED_CNT)];
    unsigned long sndbit[BITS_TO_LONGS(SND_CNT)];
    unsigned long ffbit[BITS_TO_LONGS(FF_CNT)];
    unsigned long swbit[BITS_TO_LONGS(SW_CNT)];
    unsigned long driver_info;
};

struct input_handler {
    void* private_;
    void (*event)(input_handle* handle, unsigned type, unsigned code, int value);
    void (*events)(input_handle* handle, const input_queued_value* vals, unsigned count);
    bool (*filter)(input_handle* handle, unsigned type, unsigned code, int value);
    bool (*match)(input_handler* handler, input_dev* dev);
    int (*connect)(input_handler* handler, input_dev* dev, const input_match_entry* id);
    void (*disconnect)(input_handle* handle);
    void (*start)(input_handle* handle);
    bool legacy_minors;
    int minor;
    const char* name;
    const input_match_entry* id_table;
    list_link h_list;  // its handles
    list_link node;    // in input_handler_list
};

struct input_handle {
    void* private_;
    int open;
    const char* name;
    input_dev* dev;
    input_handler* handler;
    list_link d_node;  // in the device's list
    list_link h_node;  // in the handler's list
};

extern "C" {
input_dev* input_allocate_device();
input_dev* devm_input_allocate_device(device* parent);
void input_free_device(input_dev* dev);
__must_check int input_register_device(input_dev* dev);
void input_unregister_device(input_dev* dev);
void input_reset_device(input_dev* dev);

void input_set_capability(input_dev* dev, unsigned type, unsigned code);
void input_set_abs_params(input_dev* dev, unsigned axis, int min, int max, int fuzz, int flat);
void input_alloc_absinfo(input_dev* dev);

void input_event(input_dev* dev, unsigned type, unsigned code, int value);
void input_inject_event(input_handle* handle, unsigned type, unsigned code, int value);

__must_check int input_register_handler(input_handler* handler);
void input_unregister_handler(input_handler* handler);
int input_handler_for_each_handle(input_handler* handler, void* data, int (*fn)(input_handle*, void*));
__must_check int input_register_handle(input_handle* handle);
void input_unregister_handle(input_handle* handle);
__must_check int input_grab_device(input_handle* handle);
void input_release_device(input_handle* handle);
__must_check int input_open_device(input_handle* handle);
void input_close_device(input_handle* handle);
int input_flush_device(input_handle* handle, file* f);

int input_get_new_minor(int legacy_base, unsigned legacy_num, bool allow_dynamic);
void input_free_minor(unsigned minor);

int input_scancode_to_scalar(const input_keymap_entry* ke, unsigned* scancode);
int input_get_keycode(input_dev* dev, input_keymap_entry* ke);
int input_set_keycode(input_dev* dev, const input_keymap_entry* ke);

// The user record's copies (exactly 16 and 44 bytes).
__must_check int input_event_from_user(const char* buffer, input_event_user* event);
__must_check int input_event_to_user(char* buffer, const input_event_user* event);
__must_check int input_ff_effect_from_user(const char* buffer, size_t size, ff_effect* effect);

extern class_ input_class;
}

static inline void input_report_key(input_dev* dev, unsigned code, int value) { input_event(dev, EV_KEY, code, !!value); }
static inline void input_report_rel(input_dev* dev, unsigned code, int value) { input_event(dev, EV_REL, code, value); }
static inline void input_report_abs(input_dev* dev, unsigned code, int value) { input_event(dev, EV_ABS, code, value); }
static inline void input_sync(input_dev* dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }
static inline void input_set_drvdata(input_dev* dev, void* data) { dev_set_drvdata(&dev->dev, data); }
static inline void* input_get_drvdata(input_dev* dev) { return dev_get_drvdata(&dev->dev); }
static inline input_dev* input_get_device(input_dev* dev) {
    if (dev) get_device(&dev->dev);
    return dev;
}
static inline void input_put_device(input_dev* dev) {
    if (dev) put_device(&dev->dev);
}
static inline int input_abs_get_max(const input_dev* dev, unsigned axis) {
    return dev->absinfo ? dev->absinfo[axis].maximum : 0;
}
static inline int input_abs_get_min(const input_dev* dev, unsigned axis) {
    return dev->absinfo ? dev->absinfo[axis].minimum : 0;
}

// ---- multi-touch slots ----

constexpr unsigned INPUT_MT_POINTER = 0x01;
constexpr unsigned INPUT_MT_DIRECT = 0x02;
constexpr unsigned INPUT_MT_DROP_UNUSED = 0x04;
constexpr unsigned INPUT_MT_TRACK = 0x08;
constexpr unsigned INPUT_MT_SEMI_MT = 0x10;

struct input_mt_slot {
    int abs[ABS_MT_LAST - ABS_MT_FIRST + 1];
    unsigned frame;
    unsigned key;
};

struct input_mt {
    int trkid;
    int num_slots;
    int slot;
    unsigned flags;
    unsigned frame;
    int* red;
    input_mt_slot slots[];
};

static inline int input_mt_get_value(const input_mt_slot* slot, unsigned code) { return slot->abs[code - ABS_MT_FIRST]; }
static inline void input_mt_set_value(input_mt_slot* slot, unsigned code, int value) { slot->abs[code - ABS_MT_FIRST] = value; }
static inline bool input_is_mt_value(unsigned axis) { return axis >= ABS_MT_FIRST && axis <= ABS_MT_LAST; }
static inline bool input_mt_is_active(const input_mt_slot* slot) { return input_mt_get_value(slot, ABS_MT_TRACKING_ID) >= 0; }

extern "C" {
__must_check int input_mt_init_slots(input_dev* dev, unsigned num_slots, unsigned flags);
void input_mt_destroy_slots(input_dev* dev);
void input_mt_report_slot_state(input_dev* dev, unsigned tool_type, bool active);
void input_mt_report_finger_count(input_dev* dev, int count);
void input_mt_report_pointer_emulation(input_dev* dev, bool use_count);
void input_mt_drop_unused(input_dev* dev);
void input_mt_sync_frame(input_dev* dev);
int input_mt_get_slot_by_key(input_dev* dev, int key);
// A contact's position, for slot assignment.
struct input_mt_pos {
    s16 x, y;
};
// slots[i] gets the slot for pos[i]: contacts within about dmax of an
// active one keep its slot. 0, -ENXIO without tracking, -EINVAL for too many.
int input_mt_assign_slots(input_dev* dev, int* slots, const input_mt_pos* pos, int count, int dmax);
}

// ---- force feedback ----

struct input_ff_state {
    int (*upload)(input_dev* dev, ff_effect* effect, ff_effect* old);
    int (*erase)(input_dev* dev, int effect_id);
    int (*playback)(input_dev* dev, int effect_id, int value);
    void (*set_gain)(input_dev* dev, u16 gain);
    void (*set_autocenter)(input_dev* dev, u16 magnitude);
    void (*destroy)(input_ff_state* ff);
    void* private_;
    DECLARE_BITMAP(ffbit, FF_CNT);
    ::mutex mutex;  // guards: uploads and erasures
    int max_effects;
    ff_effect* effects;
    file* effect_owners[];  // null: free slot; changes under the device's event lock
};

extern "C" {
__must_check int input_ff_create(input_dev* dev, unsigned max_effects);
void input_ff_destroy(input_dev* dev);
int input_ff_upload(input_dev* dev, ff_effect* effect, file* f);
int input_ff_erase(input_dev* dev, int effect_id, file* f);
int input_ff_event(input_dev* dev, unsigned type, unsigned code, int value);
}
