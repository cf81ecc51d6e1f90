// USB devices and their configuration trees, as the USB core keeps them.
// A device's configurations are parsed once at enumeration from the raw
// descriptor sets it sent; drivers find interfaces, alternate settings
// and endpoints here.
#pragma once

#include <ulvek/device.h>
#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/completion.h>
#include <ulvek/pm.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/usb/ch9.h>

// Limits of a configuration tree.
enum : int {
    USB_MAXCONFIG = 8,
    USB_MAXINTERFACES = 32,
    USB_MAXALTSETTING = 128,
    USB_MAXENDPOINTS = 30,
    USB_MAXIADS = 16,
};

enum usb_device_speed : u8 {
    USB_SPEED_UNKNOWN = 0,
    USB_SPEED_LOW = 1,
    USB_SPEED_FULL = 2,
    USB_SPEED_HIGH = 3,
    USB_SPEED_WIRELESS = 4,
    USB_SPEED_SUPER = 5,
};

enum usb_device_state : u8 {
    USB_STATE_NOTATTACHED = 0,
    USB_STATE_ATTACHED = 1,
    USB_STATE_POWERED = 2,
    USB_STATE_RECONNECTING = 3,
    USB_STATE_UNAUTHENTICATED = 4,
    USB_STATE_DEFAULT = 5,
    USB_STATE_ADDRESS = 6,
    USB_STATE_CONFIGURED = 7,
    USB_STATE_SUSPENDED = 8,
};

// Quirk bits of devices that break the rules in known ways.
namespace usb_quirk {
enum : u32 {
    no_255_string_fetch = 0x001,      // read a string's length before the string
    resume_by_reset = 0x002,          // resumes only through a reset
    no_set_interface = 0x004,         // SET_INTERFACE counts as stalled
    bad_config_strings = 0x008,       // configuration and interface strings are not read
    avoid_reset = 0x010,              // must not be reset; starts without persist
    trust_num_interfaces = 0x020,     // interfaces past bNumInterfaces are ignored
    delay_after_config_read = 0x040,  // pauses during enumeration
    linear_uframe_interval = 0x080,   // high-speed interrupt bInterval counts microframes
    no_device_qualifier = 0x100,      // has no device qualifier descriptor
    ignore_remote_wakeup = 0x200,     // its remote wakeup is not trusted
};
}  // namespace usb_quirk

// One row of an id table: the fields its match flags name must match.
struct usb_id_entry {
    u16 match_flags;
    u16 idVendor;
    u16 idProduct;
    u16 bcdDevice_lo;
    u16 bcdDevice_hi;
    u8 bDeviceClass;
    u8 bDeviceSubClass;
    u8 bDeviceProtocol;
    u8 bInterfaceClass;
    u8 bInterfaceSubClass;
    u8 bInterfaceProtocol;
    u8 bInterfaceNumber;
    unsigned long driver_info;
};
static_assert(sizeof(usb_id_entry) == 24);

enum : u16 {
    USB_ID_MATCH_VENDOR = 0x001,
    USB_ID_MATCH_PRODUCT = 0x002,
    USB_ID_MATCH_DEV_LO = 0x004,
    USB_ID_MATCH_DEV_HI = 0x008,
    USB_ID_MATCH_DEV_CLASS = 0x010,
    USB_ID_MATCH_DEV_SUBCLASS = 0x020,
    USB_ID_MATCH_DEV_PROTOCOL = 0x040,
    USB_ID_MATCH_INT_CLASS = 0x080,
    USB_ID_MATCH_INT_SUBCLASS = 0x100,
    USB_ID_MATCH_INT_PROTOCOL = 0x200,
    USB_ID_MATCH_INT_NUMBER = 0x400,
    USB_ID_MATCH_DEVICE = USB_ID_MATCH_VENDOR | USB_ID_MATCH_PRODUCT,
    USB_ID_MATCH_INT_INFO = USB_ID_MATCH_INT_CLASS | USB_ID_MATCH_INT_SUBCLASS | USB_ID_MATCH_INT_PROTOCOL,
};

struct usb_endpoint {
    usb_endpoint_descriptor desc;
    usb_ss_ep_comp_descriptor ss_ep_comp;
    list_link urb_list;  // URBs queued to it
    void* hcpriv;        // the host controller's state of the endpoint
    device* ep_dev;      // its endpoint device, while one exists
    u8* extra;           // class or vendor descriptors that follow it
    int extralen;
    int enabled;
    int streams;
};

struct usb_altsetting {
    usb_interface_descriptor desc;  // bNumEndpoints: the endpoints kept
    int extralen;
    u8* extra;
    usb_endpoint* endpoint;
    char* string;
};

// One interface number's settings in one configuration, shared by the
// interface records made from it.
struct usb_intf_altsettings {
    kref ref;
    unsigned num_altsetting;
    usb_altsetting altsetting[];
};

struct usb_interface;

struct usb_config {
    usb_config_descriptor desc;  // wTotalLength and bNumInterfaces as parsed
    char* string;
    usb_interface_assoc_descriptor* intf_assoc[USB_MAXIADS];
    usb_interface* interface[USB_MAXINTERFACES];
    usb_intf_altsettings* intf_cache[USB_MAXINTERFACES];
    u8* extra;
    int extralen;
};

struct usb_bos_info {
    usb_bos_descriptor* desc;  // the whole set as read
    const u8* ext_cap;         // USB 2.0 extension
    const u8* ss_cap;          // SuperSpeed device capability
    const u8* ss_id;           // container ID
};

struct usb_device;

// A hub's transaction translator: full- and low-speed traffic below a
// high-speed hub goes through it.
struct usb_tt {
    usb_device* hub;
    int multi;       // one translator per port
    unsigned think_time;  // nanoseconds
    void* hcpriv;
    spinlock lock;   // guards: clear_list
    list_link clear_list;
    work_item clear_work;
};

// One host controller's bus (the start of its controller record).
struct usb_bus {
    device* controller;
    int busnum;            // 1 to 63; -1 before registration
    const char* bus_name;  // the controller's device name
    u8 uses_dma;
    u8 uses_pio_for_control;
    u8 otg_port;
    unsigned is_b_host : 1;
    unsigned b_hnp_enable : 1;
    unsigned no_stop_on_short : 1;
    unsigned no_sg_constraint : 1;
    unsigned sg_tablesize;
    int devnum_next;  // where the search for a free device number starts
    u32 devmap[4];    // device numbers in use (bit n: number n)
    usb_device* root_hub;
    usb_bus* hs_companion;
    list_link bus_list;
    ::mutex usb_address0_mutex;  // guards: the default address 0 and devmap
    int bandwidth_allocated;
    int bandwidth_int_reqs;
    int bandwidth_isoc_reqs;
    unsigned resuming_ports;
};

// A device on a USB bus (root hubs too).
// USB 3 link states, and one low-power state's exit latencies (ns) and the
// timeout last written to the device's parent port.
enum usb3_link_state { USB3_LPM_U0 = 0, USB3_LPM_U1, USB3_LPM_U2, USB3_LPM_U3 };
struct usb3_lpm_parameters {
    unsigned mel;
    unsigned pel;
    unsigned sel;
    int timeout;
};

// Whether a user can unplug the device: only a compound hub tells.
enum usb_device_removable { USB_DEVICE_REMOVABLE_UNKNOWN = 0, USB_DEVICE_REMOVABLE, USB_DEVICE_FIXED };

struct usb_device {
    int devnum;       // address: 1 to 127; 0 until SET_ADDRESS, -1 after release
    char devpath[16]; // port path from the root hub ("0" for a root hub)
    u32 route;        // SuperSpeed route string
    usb_device_state state;
    usb_device_speed speed;
    u32 toggle[2];    // data toggles by endpoint number, IN then OUT
    usb_device* parent;
    usb_bus* bus;
    usb_endpoint ep0;
    device dev;
    usb_device_descriptor descriptor;
    usb_bos_info* bos;
    usb_config* config;
    usb_config* actconfig;
    usb_endpoint* ep_in[16];
    usb_endpoint* ep_out[16];
    char** rawdescriptors;
    u16 bus_mA;
    u8 portnum;
    u8 level;  // hub depth: 0 for a root hub
    unsigned can_submit : 1;
    unsigned persist_enabled : 1;
    unsigned reset_resume : 1;       // the next resume resets and verifies it (power was lost)
    unsigned port_is_suspended : 1;  // its upstream port was really suspended
    unsigned do_remote_wakeup : 1;   // chosen at suspend: it may wake the system
    unsigned have_langid : 1;
    unsigned authorized : 1;
    unsigned authenticated : 1;
    unsigned wusb : 1;
    usb_device_removable removable;  // from the parent hub's descriptor
    int string_langid;
    char* product;
    char* manufacturer;
    char* serial;
    int maxchild;
    usb_tt* tt;   // the transaction translator a full- or low-speed device sits behind
    int ttport;   // its port on that translator's hub
    u32 quirks;
    unsigned long active_duration;  // jiffies not suspended (minus the start while active)
    unsigned long connect_time;
    unsigned lpm_disable_count;
    unsigned lpm_capable : 1;     // USB 3 link power management may be used
    // USB 2 hardware link power management: set up only by a controller
    // driver that does it (none here), allowed by the user, switched on.
    unsigned usb2_hw_lpm_capable : 1;
    unsigned usb2_hw_lpm_allowed : 1;
    unsigned usb2_hw_lpm_enabled : 1;
    usb3_lpm_parameters u1_params;
    usb3_lpm_parameters u2_params;
    atomic_t urbnum;  // URBs submitted to it
    list_link filelist;  // its usbfs openers; guards: the device lock
};

extern bus_type usb_bus_type;
// The "usb" directory of debugfs, where host controller drivers put theirs
// (null when debugfs could not make it).
extern struct dentry* usb_debug_root;
// The "nousb" boot option: the USB core stays out.
[[nodiscard]] bool usb_disabled();

// A new device in the attached state below `parent` at its port `port1`
// (the root hub: no parent, port 0), or none.
usb_device* usb_alloc_dev(usb_device* parent, usb_bus* bus, unsigned port1);
usb_device* usb_get_dev(usb_device* udev);
void usb_put_dev(usb_device* udev);
// Changes the device's state under the device-state lock; not attached is
// final, and marking a hub so marks everything below it.
void usb_set_device_state(usb_device* udev, usb_device_state new_state);
// Picks the first free number from the bus's next one upward, wrapping to
// 1; the device keeps 0 when all are taken. The caller holds the bus's
// usb_address0_mutex.
void usb_choose_devnum(usb_device* udev);
void usb_release_devnum(usb_device* udev);

// Transfer flags of an URB: the submitter's, then the core's own.
enum : u32 {
    URB_SHORT_NOT_OK = 0x0001,
    URB_ISO_ASAP = 0x0002,
    URB_NO_TRANSFER_DMA_MAP = 0x0004,
    URB_NO_FSBR = 0x0020,
    URB_ZERO_PACKET = 0x0040,
    URB_NO_INTERRUPT = 0x0080,
    URB_FREE_BUFFER = 0x0100,
    URB_DIR_IN = 0x0200,
    URB_DMA_MAP_SINGLE = 0x10000,
    URB_DMA_MAP_PAGE = 0x20000,
    URB_DMA_MAP_SG = 0x40000,
    URB_MAP_LOCAL = 0x80000,
    URB_SETUP_MAP_SINGLE = 0x100000,
    URB_SETUP_MAP_LOCAL = 0x200000,
    URB_DMA_SG_COMBINED = 0x400000,
};

struct usb_iso_packet_descriptor {
    u32 offset;
    u32 length;
    u32 actual_length;
    int status;
};
static_assert(sizeof(usb_iso_packet_descriptor) == 16);

struct usb_anchor;
struct scatterlist;

// A USB request block: one transfer, from submission to completion.
struct urb {
    struct kref kref;
    void* hcpriv;       // the controller's while in flight
    atomic_t use_count; // submissions in progress
    atomic_t reject;    // submissions fail with EPERM while not 0
    int unlinked;       // the status it was cancelled with
    list_link urb_list;
    list_link anchor_list;
    usb_anchor* anchor;
    usb_device* dev;
    usb_endpoint* ep;
    unsigned int pipe;
    unsigned int stream_id;
    int status;
    unsigned int transfer_flags;
    void* transfer_buffer;
    dma_addr_t transfer_dma;
    scatterlist* sg;
    int num_mapped_sgs;
    int num_sgs;
    u32 transfer_buffer_length;
    u32 actual_length;
    u8* setup_packet;
    dma_addr_t setup_dma;
    int start_frame;
    int number_of_packets;
    int interval;
    int error_count;
    void* context;
    void (*complete)(urb* u);
    usb_iso_packet_descriptor iso_frame_desc[];
};

// The pipe word: transfer type in bits 31..30, endpoint number in 18..15,
// device number in 14..8, direction (1: IN) in bit 7.
enum : unsigned { PIPE_ISOCHRONOUS = 0, PIPE_INTERRUPT = 1, PIPE_CONTROL = 2, PIPE_BULK = 3 };
static inline unsigned usb_pipetype(unsigned pipe) { return pipe >> 30; }
static inline unsigned usb_pipeendpoint(unsigned pipe) { return (pipe >> 15) & 0xf; }
static inline unsigned usb_pipedevice(unsigned pipe) { return (pipe >> 8) & 0x7f; }
static inline bool usb_pipein(unsigned pipe) { return pipe & USB_DIR_IN; }
static inline bool usb_pipeout(unsigned pipe) { return !usb_pipein(pipe); }
static inline bool usb_pipecontrol(unsigned pipe) { return usb_pipetype(pipe) == PIPE_CONTROL; }
static inline bool usb_pipebulk(unsigned pipe) { return usb_pipetype(pipe) == PIPE_BULK; }
static inline bool usb_pipeint(unsigned pipe) { return usb_pipetype(pipe) == PIPE_INTERRUPT; }
static inline bool usb_pipeisoc(unsigned pipe) { return usb_pipetype(pipe) == PIPE_ISOCHRONOUS; }
static inline unsigned usb_make_pipe(const usb_device* dev, unsigned type, unsigned endpoint, bool in) {
    return (type << 30) | (endpoint << 15) | (unsigned(dev->devnum) << 8) | (in ? USB_DIR_IN : 0);
}
// The endpoint a pipe addresses on its device, or none.
static inline usb_endpoint* usb_pipe_endpoint(const usb_device* dev, unsigned pipe) {
    return (usb_pipein(pipe) ? dev->ep_in : dev->ep_out)[usb_pipeendpoint(pipe)];
}

// A group of a driver's URBs in flight, to wait for or cancel together.
// Its owner initialises it in place with init_usb_anchor.
struct usb_anchor {
    list_link urb_list;  // oldest first
    waitqueue_head wait; // woken when the anchor empties and wakeups are not held back
    spinlock lock;       // guards: urb_list, poisoned
    atomic_t suspend_wakeups;
    unsigned poisoned : 1;
};

static inline void init_usb_anchor(usb_anchor* a) {
    INIT_LIST_HEAD(&a->urb_list);
    init_waitqueue_head(&a->wait);
    spin_lock_init(&a->lock);
    atomic_set(&a->suspend_wakeups, 0);
    a->poisoned = 0;
}

extern "C" {
urb* usb_alloc_urb(int iso_packets, gfp_t mem_flags);
}
void usb_init_urb(urb* u);
urb* usb_get_urb(urb* u);
extern "C" {
void usb_free_urb(urb* u);
}
void usb_block_urb(urb* u);
void usb_unpoison_urb(urb* u);
// 0 when queued (the completion follows exactly once), else an error and
// no completion.
extern "C" {
[[nodiscard]] int usb_submit_urb(urb* u, gfp_t mem_flags);
}
// Starts a cancel: -EINPROGRESS, or -EIDRM/-EBUSY/-ENODEV/-EINVAL.
int usb_unlink_urb(urb* u);
// Cancel and wait for the completion to return (may sleep); poisoning
// leaves later submissions refused until unpoisoned.
extern "C" {
void usb_kill_urb(urb* u);
}
void usb_poison_urb(urb* u);

void usb_anchor_urb(urb* u, usb_anchor* anchor);
void usb_unanchor_urb(urb* u);
urb* usb_get_from_anchor(usb_anchor* anchor);
void usb_scuttle_anchored_urbs(usb_anchor* anchor);
void usb_unpoison_anchored_urbs(usb_anchor* anchor);
void usb_kill_anchored_urbs(usb_anchor* anchor);
void usb_poison_anchored_urbs(usb_anchor* anchor);
void usb_unlink_anchored_urbs(usb_anchor* anchor);
bool usb_anchor_empty(usb_anchor* anchor);
// 0 when the time ran out, else the jiffies left (at least 1).
int usb_wait_anchor_empty_timeout(usb_anchor* anchor, unsigned int timeout_ms);
void usb_anchor_suspend_wakeups(usb_anchor* anchor);
void usb_anchor_resume_wakeups(usb_anchor* anchor);

// A setting of a configuration's interface, active or not, or none (said
// at debug level when the interface is there but not the setting).
usb_altsetting* usb_find_alt_setting(usb_config* config, unsigned iface_num, unsigned alt_num);
// The first descriptor of `type` among class or vendor bytes: 0 with it in
// *ptr, -1 when there is none or a descriptor is shorter than 2 bytes.
int __usb_get_extra_descriptor(u8* buffer, unsigned size, u8 type, void** ptr);

// Names for messages: speeds ("high-speed"), device states ("configured")
// and OTG states; "UNKNOWN" or "UNDEFINED" for other values.
extern "C" {
const char* usb_speed_string(int speed);
const char* usb_state_string(int state);
const char* usb_otg_state_string(int state);
}

// The USB notifier chain and its events (the data: the device or the bus).
struct notifier;
enum : unsigned long { USB_DEVICE_ADD = 1, USB_DEVICE_REMOVE = 2, USB_BUS_ADD = 3, USB_BUS_REMOVE = 4 };
void usb_register_notify(notifier* nb);
// -ENOENT for a listener that is not registered.
int usb_unregister_notify(notifier* nb);
void usb_notify_add_device(usb_device* udev);
void usb_notify_remove_device(usb_device* udev);
void usb_notify_add_bus(usb_bus* ubus);
void usb_notify_remove_bus(usb_bus* ubus);

// The parsed tree of one configuration set (`size` bytes at `buffer`,
// which must stay with the device). 0, -EINVAL for an unusable
// configuration descriptor, -ENOMEM.
[[nodiscard]] int usb_parse_configuration(usb_device* dev, int cfgidx, usb_config* config, u8* buffer, int size);
// Frees the configurations and raw sets of a device.
void usb_destroy_configuration(usb_device* dev);
// Drops one reference of an interface's settings; frees them with the last.
void usb_release_interface_cache(kref* ref);
// Whether a device's own fields (vendor, product, release, class) match
// a row; whether an interface setting of the device matches its interface
// fields (a vendor-specific device's interfaces match only rows that name
// the vendor).
bool usb_match_device(const usb_device* dev, const usb_id_entry* id);
bool usb_match_one_id_intf(const usb_device* dev, const usb_altsetting* alt, const usb_id_entry* id);

// The device's quirk bits from the built-in table (and, for a device on a
// root port of a host with the AMD remote-wakeup problem, that table's);
// persist starts enabled unless the device must not be reset.
void usb_detect_quirks(usb_device* dev);
// Adds the bits of interface rows, once the configurations are read.
void usb_detect_interface_quirks(usb_device* dev);

// Walks the BOS set `buf` of `len` bytes into `bos` (pointers into `buf`).
void usb_parse_bos(usb_device* dev, usb_bos_descriptor* buf, int len, usb_bos_info* bos);

static inline bool usb_endpoint_xfer_control(const usb_endpoint_descriptor* d) {
    return usb_endpoint_type(d) == USB_ENDPOINT_XFER_CONTROL;
}
static inline bool usb_endpoint_xfer_int(const usb_endpoint_descriptor* d) {
    return usb_endpoint_type(d) == USB_ENDPOINT_XFER_INT;
}
static inline bool usb_endpoint_xfer_bulk(const usb_endpoint_descriptor* d) {
    return usb_endpoint_type(d) == USB_ENDPOINT_XFER_BULK;
}
static inline bool usb_endpoint_dir_in(const usb_endpoint_descriptor* d) { return d->bEndpointAddress & USB_DIR_IN; }
static inline bool device_can_wakeup(const device* d) { return d->power.can_wakeup; }

// --- Interfaces and their drivers ---------------------------------------

enum usb_interface_condition : u8 {
    USB_INTERFACE_UNBOUND = 0,
    USB_INTERFACE_BINDING = 1,
    USB_INTERFACE_BOUND = 2,
    USB_INTERFACE_UNBINDING = 3,
};

// One interface of a device's active configuration.
struct usb_interface {
    usb_altsetting* altsetting;      // the interface number's settings
    usb_altsetting* cur_altsetting;  // the one in use
    unsigned num_altsetting;
    usb_interface_assoc_descriptor* intf_assoc;
    int minor;
    usb_interface_condition condition;
    unsigned sysfs_files_created : 1;
    unsigned ep_devs_created : 1;
    unsigned unregistering : 1;
    unsigned needs_remote_wakeup : 1;
    unsigned needs_altsetting0 : 1;
    unsigned needs_binding : 1;
    unsigned resetting_device : 1;
    atomic_t pm_usage_cnt;  // usage references its driver holds (usb_autopm_get_interface)
    device dev;
    device* usb_dev;
    work_item reset_ws;
};

static inline usb_interface* to_usb_interface(device* d) { return container_of(d, usb_interface, dev); }
static inline usb_device* to_usb_device(device* d) { return container_of(d, usb_device, dev); }
static inline usb_device* interface_to_usbdev(usb_interface* intf) { return to_usb_device(intf->dev.parent); }
static inline void* usb_get_intfdata(usb_interface* intf) { return dev_get_drvdata(&intf->dev); }
static inline void usb_set_intfdata(usb_interface* intf, void* data) { dev_set_drvdata(&intf->dev, data); }
static inline void usb_lock_device(usb_device* udev) { device_lock(&udev->dev); }
static inline void usb_unlock_device(usb_device* udev) { device_unlock(&udev->dev); }
// Takes the device lock for a reset on behalf of `iface` (none allowed):
// 0, -ENODEV (gone), -EHOSTUNREACH (suspended), -EINTR (the interface is
// being unbound) or -EBUSY after a second.
int usb_lock_device_for_reset(usb_device* udev, const usb_interface* iface);

extern const device_type usb_if_device_type;
extern const device_type usb_device_type;
static inline bool is_usb_device(const device* d) { return d->type == &usb_device_type; }
// Calls fn for every USB device until it returns non-zero; that value.
int usb_for_each_dev(void* data, int (*fn)(usb_device* udev, void* data));
static inline bool is_usb_interface(const device* d) { return d->type == &usb_if_device_type; }

// The device-model driver record of a USB driver, and whether it drives
// whole devices or interfaces.
struct usbdrv_wrap {
    device_driver driver;
    int for_devices;
};

struct usb_dynamic_id {
    list_link node;
    usb_id_entry id;
};

struct usb_dynids {
    spinlock lock;  // guards: list
    list_link list;
};

// An interface driver.
struct usb_driver {
    const char* name;
    int (*probe)(usb_interface* intf, const usb_id_entry* id);
    void (*disconnect)(usb_interface* intf);
    int (*unlocked_ioctl)(usb_interface* intf, unsigned int code, void* buf);
    int (*suspend)(usb_interface* intf, pm_message_t message);
    int (*resume)(usb_interface* intf);
    int (*reset_resume)(usb_interface* intf);
    int (*pre_reset)(usb_interface* intf);
    int (*post_reset)(usb_interface* intf);
    const usb_id_entry* id_table;
    usb_dynids dynids;
    usbdrv_wrap drvwrap;
    unsigned no_dynamic_id : 1;
    unsigned supports_autosuspend : 1;
    unsigned disable_hub_initiated_lpm : 1;
    unsigned soft_unbind : 1;
};

// The ids added at run time through a driver's "new_id" file: a line
// "VENDOR PRODUCT [CLASS [REFVENDOR REFPRODUCT]]" in hexadecimal (with a
// reference, that row's driver info is copied from `id_table`); and
// "remove_id" takes "VENDOR PRODUCT". Both return the count or an error.
long usb_store_new_id(usb_dynids* dynids, const usb_id_entry* id_table, device_driver* driver, const char* buf,
                      size_t count);
long usb_remove_dynid(usb_dynids* dynids, const char* buf, size_t count);
// The dynamic ids, one "%04x %04x[ %02x]" line each, up to one page.
long usb_show_dynids(usb_dynids* dynids, char* buf);

// A driver of whole devices (the generic driver is the only one).
struct usb_device_level_driver {
    const char* name;
    int (*probe)(usb_device* udev);
    void (*disconnect)(usb_device* udev);
    int (*suspend)(usb_device* udev, pm_message_t message);
    int (*resume)(usb_device* udev, pm_message_t message);
    usbdrv_wrap drvwrap;
    unsigned supports_autosuspend : 1;
};

static inline usb_driver* to_usb_driver(device_driver* d) { return container_of(d, usb_driver, drvwrap.driver); }

// A node of its own on the USB misc major for an interface: `name` is the
// device's name format ("hiddev%d", numbered from minor_base), `nodename`
// the path format below /dev ("usb/%s").
struct usb_class_driver {
    const char* name;
    // Names the node (a path under /dev, and its mode); none: the class
    // device's name.
    char* (*devnode)(device* dev, u16* mode);
    const struct file_operations* fops;
    int minor_base;
};
[[nodiscard]] int usb_register_dev(usb_interface* intf, const usb_class_driver* class_driver);
void usb_deregister_dev(usb_interface* intf, const usb_class_driver* class_driver);
extern "C" {
int usb_register_driver(usb_driver* driver, module* owner, const char* mod_name);
}
static inline int usb_register(usb_driver* driver) { return usb_register_driver(driver, nullptr, driver->name); }
extern "C" {
void usb_deregister(usb_driver* driver);
}
int usb_register_device_driver(usb_device_level_driver* driver, module* owner);
void usb_deregister_device_driver(usb_device_level_driver* driver);

const usb_id_entry* usb_match_id(usb_interface* intf, const usb_id_entry* id);
int usb_match_one_id(usb_interface* intf, const usb_id_entry* id);
// Binds `driver` to an interface it did not probe (0, -EBUSY); sets
// nothing when it fails.
[[nodiscard]] int usb_driver_claim_interface(usb_driver* driver, usb_interface* intf, void* priv);
void usb_driver_release_interface(usb_driver* driver, usb_interface* intf);
void usb_forced_unbind_intf(usb_interface* intf);

// Runtime power management: an interface driver holds its interface (and
// so its device) awake with these; the device autosuspends once nothing
// holds it and its delay has passed. The synchronous forms may sleep.
int usb_autopm_get_interface(usb_interface* intf);
void usb_autopm_put_interface(usb_interface* intf);
int usb_autopm_get_interface_async(usb_interface* intf);
void usb_autopm_put_interface_async(usb_interface* intf);
void usb_autopm_get_interface_no_resume(usb_interface* intf);
void usb_autopm_put_interface_no_suspend(usb_interface* intf);
// The same for a whole device (the core's own users: usbfs, binding).
int usb_autoresume_device(usb_device* udev);
void usb_autosuspend_device(usb_device* udev);
// Allows or forbids runtime power management of a device (power/control).
// Switches USB 2 hardware link power management; enabling a device whose
// user did not allow it does nothing. -EPERM without the controller's help.
int usb_set_usb2_hardware_lpm(usb_device* udev, int enable);
void usb_enable_autosuspend(usb_device* udev);
void usb_disable_autosuspend(usb_device* udev);
void usb_unbind_and_rebind_marked_interfaces(usb_device* udev);
// The halves of it: a system resume unbinds at its resume step and
// rebinds when it completes.
void unbind_marked_interfaces(usb_device* udev);
void rebind_marked_interfaces(usb_device* udev);
// The interface of the active configuration with that number, or none.
usb_interface* usb_ifnum_to_if(const usb_device* udev, unsigned ifnum);
usb_interface* usb_get_intf(usb_interface* intf);
void usb_put_intf(usb_interface* intf);
// The interface bound to `drv` that holds `minor`, or none; no reference
// is taken on it.
usb_interface* usb_find_interface(usb_driver* drv, int minor);
usb_altsetting* usb_altnum_to_altsetting(const usb_interface* intf, unsigned altnum);

int usb_get_current_frame_number(usb_device* dev);

// USB 3 link power management and latency tolerance messages: nothing for
// devices below SuperSpeed. usb_enable_lpm/usb_disable_lpm nest and need the
// controller's bandwidth mutex; the unlocked forms take it.
int usb_disable_lpm(usb_device* udev);
void usb_enable_lpm(usb_device* udev);
int usb_unlocked_disable_lpm(usb_device* udev);
void usb_unlocked_enable_lpm(usb_device* udev);
int usb_disable_ltm(usb_device* udev);
void usb_enable_ltm(usb_device* udev);

// Memory the controller and the CPU share without cache maintenance, for
// small buffers a driver reuses for every transfer.
void* usb_alloc_coherent(usb_device* dev, size_t size, gfp_t mem_flags, dma_addr_t* dma);
void usb_free_coherent(usb_device* dev, size_t size, void* addr, dma_addr_t dma);

// --- Synchronous requests -------------------------------------------------

enum : int { USB_CTRL_GET_TIMEOUT = 5000, USB_CTRL_SET_TIMEOUT = 5000 };

static inline unsigned usb_sndctrlpipe(const usb_device* d, unsigned ep) { return usb_make_pipe(d, PIPE_CONTROL, ep, false); }
static inline unsigned usb_rcvctrlpipe(const usb_device* d, unsigned ep) { return usb_make_pipe(d, PIPE_CONTROL, ep, true); }
static inline unsigned usb_sndbulkpipe(const usb_device* d, unsigned ep) { return usb_make_pipe(d, PIPE_BULK, ep, false); }
static inline unsigned usb_rcvbulkpipe(const usb_device* d, unsigned ep) { return usb_make_pipe(d, PIPE_BULK, ep, true); }
static inline unsigned usb_rcvintpipe(const usb_device* d, unsigned ep) { return usb_make_pipe(d, PIPE_INTERRUPT, ep, true); }
static inline unsigned usb_sndintpipe(const usb_device* d, unsigned ep) { return usb_make_pipe(d, PIPE_INTERRUPT, ep, false); }

static inline void usb_fill_control_urb(urb* u, usb_device* dev, unsigned pipe, u8* setup, void* buf, int len,
                                        void (*done)(urb*), void* context) {
    u->dev = dev;
    u->pipe = pipe;
    u->setup_packet = setup;
    u->transfer_buffer = buf;
    u->transfer_buffer_length = u32(len);
    u->complete = done;
    u->context = context;
}
static inline void usb_fill_bulk_urb(urb* u, usb_device* dev, unsigned pipe, void* buf, int len,
                                     void (*done)(urb*), void* context) {
    u->dev = dev;
    u->pipe = pipe;
    u->transfer_buffer = buf;
    u->transfer_buffer_length = u32(len);
    u->complete = done;
    u->context = context;
}
// The interval is in frames for low and full speed, an exponent of
// microframes (1..16) for high speed.
static inline void usb_fill_int_urb(urb* u, usb_device* dev, unsigned pipe, void* buf, int len, void (*done)(urb*),
                                    void* context, int interval) {
    usb_fill_bulk_urb(u, dev, pipe, buf, len, done, context);
    if (dev->speed == USB_SPEED_HIGH || dev->speed == USB_SPEED_SUPER) {
        interval = interval < 1 ? 1 : interval > 16 ? 16 : interval;
        u->interval = 1 << (interval - 1);
    } else {
        u->interval = interval;
    }
    u->start_frame = -1;
}

// Bytes moved or a negative error; the buffer must suit DMA (not on the stack).
extern "C" {
int usb_control_msg(usb_device* dev, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                    u16 size, int timeout);
int usb_bulk_msg(usb_device* dev, unsigned pipe, void* data, int len, int* actual_length, int timeout);
}
int usb_interrupt_msg(usb_device* dev, unsigned pipe, void* data, int len, int* actual_length, int timeout);
int usb_get_descriptor(usb_device* dev, u8 type, u8 index, void* buf, int size);
int usb_get_device_descriptor(usb_device* dev, unsigned size);
int usb_get_status(usb_device* dev, int type, int target, void* data);
int usb_clear_halt(usb_device* dev, unsigned pipe);
void usb_reset_endpoint(usb_device* dev, unsigned epaddr);
int usb_string(usb_device* dev, int index, char* buf, size_t size);
char* usb_cache_string(usb_device* udev, int index);
int usb_set_configuration(usb_device* dev, int configuration);
int usb_set_interface(usb_device* dev, int ifnum, int alternate);
// Sends SET_CONFIGURATION again for the active configuration and puts every
// interface back on setting 0, keeping the interfaces and their drivers.
int usb_reset_configuration(usb_device* dev);
int usb_driver_set_configuration(usb_device* udev, int config);
void usb_enable_endpoint(usb_device* dev, usb_endpoint* ep, bool reset_ep);
void usb_disable_endpoint(usb_device* dev, unsigned epaddr, bool reset_hardware);
void usb_enable_interface(usb_device* dev, usb_interface* intf, bool reset_eps);
void usb_disable_interface(usb_device* dev, usb_interface* intf, bool reset_hardware);
void usb_disable_device(usb_device* dev, int skip_ep0);
int usb_get_configuration(usb_device* dev);
int usb_get_bos_descriptor(usb_device* dev);
void usb_release_bos_descriptor(usb_device* dev);

// A scatter-gather request run to its end (mass storage).
struct usb_sg_job {
    int status;
    size_t bytes;
    spinlock lock;  // guards: status, count, bytes
    usb_device* dev;
    unsigned pipe;
    int entries;
    urb** urbs;
    int count;
    completion complete;
};
int usb_sg_init(usb_sg_job* io, usb_device* dev, unsigned pipe, unsigned period, scatterlist* sg, int nents,
                size_t length, gfp_t mem_flags);
void usb_sg_wait(usb_sg_job* io);
void usb_sg_cancel(usb_sg_job* io);

// --- Hubs ------------------------------------------------------------------

usb_device* usb_hub_find_child(usb_device* hdev, int port1);
void usb_kick_hub_wq(usb_device* hdev);
// A controller learnt out of band that the device on a port signalled
// remote wakeup: the hub's event work resumes it.
void usb_wakeup_notification(usb_device* hdev, unsigned port1);
void usb_disconnect(usb_device** pdev);
int usb_new_device(usb_device* udev);
int usb_reset_device(usb_device* udev);
extern "C" {
void usb_queue_reset_device(usb_interface* intf);
}
