// Human interface devices: the report structure parsed from a device's
// report descriptor (reports, fields, usages, collections), values moved
// between it and report bytes, and the input devices made from it. A
// transport (USB) fills `hid_transport_ops` and feeds received reports to
// `hid_input_report`.
#pragma once

#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/semaphore.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct device;
struct dentry;
struct input_dev;

enum : unsigned { HID_INPUT_REPORT = 0, HID_OUTPUT_REPORT = 1, HID_FEATURE_REPORT = 2, HID_REPORT_TYPES = 3 };

// Limits of a parse.
enum : unsigned {
    HID_MAX_BUFFER_SIZE = 4096,
    HID_MAX_USAGES = 12288,
    HID_MAX_FIELDS = 256,
    HID_MAX_IDS = 256,
    HID_GLOBAL_STACK_SIZE = 4,
    HID_COLLECTION_STACK_SIZE = 4,
    HID_DEFAULT_NUM_COLLECTIONS = 16,
};

// Main item data bits.
enum : unsigned {
    HID_MAIN_ITEM_CONSTANT = 0x001, HID_MAIN_ITEM_VARIABLE = 0x002, HID_MAIN_ITEM_RELATIVE = 0x004,
    HID_MAIN_ITEM_BUFFERED_BYTE = 0x100,
};

enum : unsigned { HID_COLLECTION_PHYSICAL = 0, HID_COLLECTION_APPLICATION = 1, HID_COLLECTION_LOGICAL = 2 };

// Quirk bits of `hid_device::quirks`. Their values are those users give
// in the "usbhid.quirks" parameter.
enum : unsigned long {
    HIDQ_INVERT = 0x00000001,
    HIDQ_NOTOUCH = 0x00000002,
    HIDQ_IGNORE = 0x00000004,
    HIDQ_NO_GET = 0x00000008,
    HIDQ_HIDDEV_FORCE = 0x00000010,
    HIDQ_BAD_PAD = 0x00000020,
    HIDQ_MULTI_INPUT = 0x00000040,
    HIDQ_HIDINPUT_FORCE = 0x00000080,
    HIDQ_NO_EMPTY_INPUT = 0x00000100,
    HIDQ_NO_INIT_INPUT_REPORTS = 0x00000200,
    HIDQ_ALWAYS_POLL = 0x00000400,
    HIDQ_SKIP_OUTPUT_REPORTS = 0x00010000,
    HIDQ_SKIP_OUTPUT_REPORT_ID = 0x00020000,
    HIDQ_NO_OUTPUT_REPORTS_ON_INTR_EP = 0x00040000,
    HIDQ_FULLSPEED_INTERVAL = 0x10000000,
    HIDQ_NO_INIT_REPORTS = 0x20000000,
    HIDQ_NO_IGNORE = 0x40000000,
    HIDQ_NO_INPUT_SYNC = 0x80000000,
};

struct hid_collection {
    unsigned type;
    unsigned usage;
    unsigned level;
};

struct hid_usage {
    unsigned hid;  // page << 16 | id
    unsigned collection_index;
    unsigned usage_index;
    u16 code;
    u8 type;  // input event type; 0 unmapped
    bool shared_code;  // other usages may map to the same code
    s8 hat_min, hat_max, hat_dir;
};

struct hid_input;
struct hid_report;

struct hid_field {
    unsigned physical, logical, application;
    hid_usage* usage;
    unsigned maxusage;
    unsigned flags;
    unsigned report_offset;
    unsigned report_size;
    unsigned report_count;
    unsigned report_type;
    s32* value;
    s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum, unit_exponent;
    unsigned unit;
    hid_report* report;
    unsigned index;
    hid_input* hidinput;
    u16 dpad;
};

struct hid_report {
    list_link list;
    unsigned id;
    unsigned type;
    hid_field* field[HID_MAX_FIELDS];
    unsigned field_count;
    unsigned size;  // bits
    struct hid_device* device;
};

struct hid_report_list {
    unsigned numbered;
    list_link report_list;
    hid_report* by_id[HID_MAX_IDS];
};

struct hid_input {
    list_link list;
    hid_report* report;
    input_dev* input;
};

struct hid_device;

// What a transport does for the HID core.
struct hid_transport_ops {
    int (*start)(hid_device* hdev);
    void (*stop)(hid_device* hdev);
    int (*open)(hid_device* hdev);
    void (*close)(hid_device* hdev);
    int (*parse)(hid_device* hdev);
    // Sends an output or feature report without waiting.
    void (*request)(hid_device* hdev, hid_report* report, int reqtype);
    // Optional: power levels (PM_HINT_*) for the raw nodes' users.
    int (*power)(hid_device* hdev, int level);
    // A synchronous GET_REPORT or SET_REPORT of raw bytes (byte 0 the
    // report number): bytes moved or an error.
    int (*raw_request)(hid_device* hdev, u8 reportnum, u8* buf, unsigned len, u8 rtype, int reqtype);
    // Optional: an output report on an interrupt pipe; -ENOSYS without one.
    int (*output_report)(hid_device* hdev, u8* buf, unsigned len);
    // Optional: waits until the requests queued by `request` went out:
    // 0, or -1 when they did not within 10 s.
    int (*wait)(hid_device* hdev);
    // Optional: SET_IDLE (reqtype HID_REQ_SET_IDLE) of one report, or of
    // all with report 0: the device repeats an unchanged report only
    // after `idle` units of 4 ms (0: never).
    int (*idle)(hid_device* hdev, int report, int idle, int reqtype);
};

enum : int { PM_HINT_FULLON = 1 << 5, PM_HINT_NORMAL = 1 << 1 };

enum : int { HID_REQ_GET_REPORT = 0x01, HID_REQ_SET_REPORT = 0x09, HID_REQ_SET_IDLE = 0x0A };

enum : unsigned { HID_STAT_ADDED = 1, HID_STAT_PARSED = 2 };

// The transport's class of device.
enum : u8 { HID_TYPE_OTHER = 0, HID_TYPE_USBMOUSE = 1, HID_TYPE_USBNONE = 2 };

// Which consumers took the device.
enum : unsigned { HID_CLAIMED_INPUT = 1, HID_CLAIMED_HIDDEV = 2, HID_CLAIMED_HIDRAW = 4, HID_CLAIMED_DRIVER = 8 };

// Which consumers a driver asks `hid_connect` for.
enum : unsigned {
    HID_CONNECT_HIDINPUT = 0x01,
    HID_CONNECT_HIDINPUT_FORCE = 0x02,
    HID_CONNECT_HIDRAW = 0x04,
    HID_CONNECT_HIDDEV = 0x08,
    HID_CONNECT_HIDDEV_FORCE = 0x10,
    HID_CONNECT_FF = 0x20,
    HID_CONNECT_DRIVER = 0x40,
    HID_CONNECT_DEFAULT = HID_CONNECT_HIDINPUT | HID_CONNECT_HIDRAW | HID_CONNECT_HIDDEV | HID_CONNECT_FF,
};

struct hidraw_device;
struct hiddev;
struct hid_device_driver;

struct hid_device {
    u8* orig_desc;  // as read from the device
    unsigned orig_desc_size;
    u8* rdesc;      // as parsed
    unsigned rsize;
    hid_collection* collection;
    unsigned collection_capacity;
    unsigned collection_count;
    unsigned application_count;
    u16 bus;
    u32 vendor, product, version;
    u8 type;  // HID_TYPE_*, set by the transport
    unsigned long quirks;
    unsigned status;
    device* dev;  // the transport's device (the USB interface)
    const hid_transport_ops* transport;
    void* driver_data;  // the transport's state
    hid_report_list report_lists[HID_REPORT_TYPES];
    list_link inputs;
    // Volume-key presses the report being delivered has made: a report
    // makes at most 127, however many relative volume values it holds.
    unsigned volume_presses;
    work_struct led_work;
    ::mutex ll_open_lock;  // guards: ll_open_count
    unsigned ll_open_count;
    char name[128];
    char phys[64];
    char uniq[64];
    unsigned claimed;       // HID_CLAIMED_*
    hidraw_device* hidraw;  // the raw node while connected
    ::hiddev* hiddev;       // the transport's usage node while connected
    int minor;              // N of hiddevN
    // Usage nodes exist on transports that set these hooks.
    int (*hiddev_connect)(hid_device* hdev, unsigned force);
    void (*hiddev_disconnect)(hid_device* hdev);
    void (*hiddev_hid_event)(hid_device* hdev, hid_field* field, hid_usage* usage, s32 value);
    void (*hiddev_report_event)(hid_device* hdev, hid_report* report);
    u16 group;           // HID_GROUP_*: which drivers may bind it
    unsigned seq;        // N of the name BUS:VENDOR:PRODUCT.N, never reused
    struct hid_bus_device* bus_dev;  // its place on the "hid" bus while added
    hid_device_driver* driver;  // the bound driver, or null
    void* drvdata;       // that driver's state
    // driver_lock is held while a driver binds or unbinds; input_lock too,
    // so that received reports are dropped then, unless the binding driver
    // let them in (hid_device_io_start releases input_lock alone).
    semaphore driver_lock;
    semaphore input_lock;
    bool io_started;
    // The debugging files (debugfs hid/NAME/rdesc and events).
    u16 debug;
    dentry* debug_dir;
    list_link debug_list;  // guards: debug_list_lock
    spinlock debug_list_lock;
    waitqueue_head debug_wait;
};

// Parsing and values.
extern "C" [[nodiscard]] int hid_parse_report(hid_device* hdev, const u8* start, unsigned size);
void hid_close_report(hid_device* hdev);
hid_report* hid_register_report(hid_device* hdev, unsigned type, unsigned id);
s32 hid_snto32(u32 value, unsigned n);
// Bytes of a report with its id, and room to build it.
unsigned hid_report_len(const hid_report* report);
u8* hid_alloc_report_buf(hid_report* report, gfp_t flags);
void hid_output_report(hid_report* report, u8* data);
[[nodiscard]] int hid_set_field(hid_field* field, unsigned offset, s32 value);
// A report from the device: its events, then a sync on each input device.
extern "C" int hid_input_report(hid_device* hdev, unsigned type, u8* data, unsigned size, int interrupt);
// The same past the driver's raw hook, for drivers: 0 or the raw node's error.
extern "C" int hid_report_raw_event(hid_device* hdev, unsigned type, u8* data, unsigned size, int interrupt);
// GET_REPORT (the answer is received as a report) or SET_REPORT (of the
// fields' values) of one report, synchronously through raw_request.
extern "C" void __hid_request(hid_device* hdev, hid_report* report, int reqtype);

// The device's life: parse, input devices, and their removal.
extern "C" [[nodiscard]] int hid_connect(hid_device* hdev, unsigned connect_mask);
extern "C" void hid_disconnect(hid_device* hdev);
void hid_device_init(hid_device* hdev);
void hid_destroy_device(hid_device* hdev);

// Input devices from the parsed reports.
// Without `force` only devices with an input application get input devices.
extern "C" [[nodiscard]] int hidinput_connect(hid_device* hdev, unsigned force);
void hidinput_disconnect(hid_device* hdev);
void hidinput_hid_event(hid_device* hdev, hid_field* field, hid_usage* usage, s32 value);
void hidinput_report_event(hid_device* hdev, hid_report* report);
// The first usage of the output reports mapped to (type, code), its field
// through `field`; -1 when none is.
int hidinput_find_field(hid_device* hdev, unsigned type, unsigned code, hid_field** field);
// The first output field with an LED usage, or null.
hid_field* hidinput_get_led_field(hid_device* hdev);
// How many of the device's LEDs are lit.
unsigned hidinput_count_leds(hid_device* hdev);
// An input device of the HID device: its identity, paths and parent, and
// the HID device as its driver data.
void hid_input_identity(hid_device* hdev, input_dev* input, const char* name);

// Raw report nodes (/dev/hidrawN).
extern "C" [[nodiscard]] int hidraw_connect(hid_device* hdev);
extern "C" void hidraw_disconnect(hid_device* hdev);
extern "C" int hidraw_report_event(hid_device* hdev, const u8* data, unsigned size);
unsigned hidraw_minor(const hid_device* hdev);

// The debugging files: per-device directory, and the text appended to
// the "events" stream while someone reads it.
void hid_debug_register(hid_device* hdev);
void hid_debug_unregister(hid_device* hdev);
extern "C" void hid_debug_event(hid_device* hdev, const char* text);
extern "C" void hid_dump_report(hid_device* hdev, unsigned type, const u8* data, unsigned size);
extern "C" void hid_dump_input(hid_device* hdev, const hid_usage* usage, s32 value);

// A growing text the dumps below write into ("rdesc" is one); `failed`
// once a piece could not be added.
struct hid_debug_text {
    char* buf;
    size_t len, cap;
    bool failed;
};
// A usage as "Page.Usage": appended to `sink`, or without one in a new
// buffer of 512 characters (kfree it), null when none could be had.
extern "C" char* hid_resolv_usage(unsigned usage, hid_debug_text* sink);
extern "C" void hid_dump_field(const hid_field* field, int indent, hid_debug_text* sink);
extern "C" void hid_dump_device(hid_device* hdev, hid_debug_text* sink);
static inline bool hid_debug_listening(hid_device* hdev) { return !list_empty(&hdev->debug_list); }

// Drivers on the "hid" bus. A new device is offered to the drivers in
// their registration order: the special drivers first, then "hid-generic",
// which takes whatever they left or refused (-ENODEV). A driver matches on
// its id table and on the ids written to its "new_id" file.
enum : u16 {
    HID_BUS_ANY = 0xffff,
    HID_GROUP_ANY = 0,
    HID_GROUP_GENERIC = 1,
    HID_GROUP_MULTITOUCH = 2,
    HID_GROUP_SENSOR_HUB = 3,
    HID_GROUP_MULTITOUCH_BLOB = 4,  // multi-touch with a 256-byte certificate feature report
    HID_GROUP_TOUCHPAD = 0x0100,
    HID_GROUP_TABLET = 0x0101,
    HID_GROUP_LOGITECH_DJ_DEVICE = 0x0102,
};
enum : u32 { HID_ANY_ID = 0xffffffff };

struct hid_device_id {
    u16 bus;      // a zero bus ends a table; HID_BUS_ANY: any
    u16 group;    // HID_GROUP_ANY: any
    u32 vendor;   // HID_ANY_ID: any
    u32 product;  // HID_ANY_ID: any
    unsigned long driver_data;
};

// A row of a driver's usage table: each of usage, event type and event
// code matches when equal or HID_ANY_ID; the last row's type is HID_TERMINATOR.
struct hid_usage_filter {
    u32 usage_hid, usage_type, usage_code;
};
constexpr u32 HID_ANY_REPORT = 0xffffffff, HID_TERMINATOR = 0xfffffffe;

struct hid_dynamic_id {
    list_link list;
    hid_device_id id;
};

struct hid_device_driver {
    const char* name;
    const hid_device_id* id_table;
    list_link dyn_list;  // guards: dyn_lock; ids written to "new_id"
    spinlock dyn_lock;
    // Without a probe the device is connected to every consumer.
    int (*probe)(hid_device* hdev, const hid_device_id* id);
    void (*remove)(hid_device* hdev);
    // The report types raw_event wants (HID_ANY_REPORT: all), ended by
    // HID_TERMINATOR; none: all reports.
    const u32* report_table;
    // A received report before anything else sees it: 1 consumes it, a
    // negative answer drops it.
    int (*raw_event)(hid_device* hdev, u8* data, unsigned size);
    // The usages event wants; none: all.
    const hid_usage_filter* usage_table;
    // One usage value of a received report: non-zero means handled here.
    int (*event)(hid_device* hdev, hid_field* field, hid_usage* usage, s32 value);
    // After the usages of a received report were delivered.
    void (*report)(hid_device* hdev, hid_report* report);
    // The descriptor as the device sent it (a private copy that may be
    // changed in place); returns the descriptor to parse and its size.
    const u8* (*report_fixup)(hid_device* hdev, u8* rdesc, unsigned* size);
    // Before the default mapping of a usage: 1 mapped here (hid_map_usage),
    // -1 ignore the usage, 0 map it the default way.
    int (*input_mapping)(hid_device* hdev, hid_input* hi, hid_field* field, hid_usage* usage);
    // After the default mapping: may adjust the field or the capabilities.
    int (*input_mapped)(hid_device* hdev, hid_input* hi, hid_field* field, hid_usage* usage);
    // An input device is configured and about to be registered.
    void (*input_configured)(hid_device* hdev, hid_input* hi);
    // Each usage of the feature reports, before the input mapping.
    void (*feature_mapping)(hid_device* hdev, hid_field* field, hid_usage* usage);
    // System sleep: the device goes to sleep, and comes back as it was.
    int (*suspend)(hid_device* hdev, pm_message_t message);
    int (*resume)(hid_device* hdev);
    // Optional: the device lost its state in a system sleep and was reset.
    int (*reset_resume)(hid_device* hdev);
    device_driver driver;
};
// Registers a HID driver on the "hid" bus, with its "new_id" file.
struct module;
extern "C" [[nodiscard]] int __hid_register_driver(hid_device_driver* drv, module* owner, const char* mod_name);
[[nodiscard]] static inline int hid_register_driver(hid_device_driver* drv) {
    return __hid_register_driver(drv, nullptr, drv->name);
}
extern "C" void hid_unregister_driver(hid_device_driver* drv);
// The driver's id row that matches the device (its written ids first), or null.
const hid_device_id* hid_match_device(hid_device* hdev, hid_device_driver* drv);
// The first row of `table` (ended by a zero bus) that matches the device.
const hid_device_id* hid_match_id(const hid_device* hdev, const hid_device_id* table);
// For a driver's input_mapping: the usage becomes event `type`, `code`.
void hid_map_usage(hid_input* hi, hid_usage* usage, unsigned type, unsigned code);
// A probing driver that needs answers from the device lets reports in
// early, and may shut them out again before it connects.
void hid_device_io_start(hid_device* hdev);
void hid_device_io_stop(hid_device* hdev);
// Puts the device on the "hid" bus, which binds a driver to it: -ENODEV
// for a device the ignore lists refuse. Devices no special driver claims
// are scanned for their group first (or all, with
// hid.ignore_special_drivers set).
extern "C" [[nodiscard]] int hid_add_device(hid_device* hdev);
extern "C" bool hid_ignore(const hid_device* hdev);
bool hid_has_special_driver(const hid_device* hdev);
extern int hid_ignore_special_drivers;
// The report of `type` and `id` (0: the first of the type) if it has a
// field `field_index` of at least `report_counts` values; else null, with
// the reason in the log. For drivers that reach fields by position.
extern "C" hid_report* hid_validate_values(hid_device* hdev, unsigned type, unsigned id, unsigned field_index,
                                unsigned report_counts);
// hid.debug: the parser's and the drivers' debug messages are printed.
extern "C" int hid_debug;
#define hid_dbg(hdev, fmt, ...)                                                       \
    do {                                                                              \
        if (read_once(hid_debug)) dev_printk(KERN_DEBUG, (hdev)->dev, fmt, ##__VA_ARGS__); \
    } while (0)
void hid_remove_device(hid_device* hdev);

// The device's entry on the "hid" bus in sysfs: made when it is added,
// with its "report_descriptor" file while it is connected.
[[nodiscard]] int hid_bus_add(hid_device* hdev);
void hid_bus_del(hid_device* hdev);
void hid_bus_show_rdesc(hid_device* hdev, bool shown);
