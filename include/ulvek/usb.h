// USB devices and their configuration trees, as the USB core keeps them.
// A device's configurations are parsed once at enumeration from the raw
// descriptor sets it sent; drivers find interfaces, alternate settings
// and endpoints here.
#pragma once

#include <ulvek/device.h>
#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/types.h>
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

// Device quirks that the descriptor parser honours.
enum : u32 {
    USB_QUIRK_DELAY_AFTER_CONFIG_READ = 0x2000,  // wait 100 ms before reading a configuration set
    USB_QUIRK_LINEAR_UFRAME_INTERVAL = 0x400,   // bInterval of high-speed interrupt endpoints counts microframes
    USB_QUIRK_TRUST_NUM_INTERFACES = 0x8000,    // ignore interfaces past bNumInterfaces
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

// The part of a USB device that descriptor parsing works on; the rest of
// the record comes with the core's device handling.
struct usb_device {
    int devnum;
    usb_device_speed speed;
    usb_device_state state;
    device dev;
    usb_device_descriptor descriptor;
    usb_bos_info* bos;
    usb_config* config;
    usb_config* actconfig;
    char** rawdescriptors;
    u32 quirks;
};

// The parsed tree of one configuration set (`size` bytes at `buffer`,
// which must stay with the device). 0, -EINVAL for an unusable
// configuration descriptor, -ENOMEM.
[[nodiscard]] int usb_parse_configuration(usb_device* dev, int cfgidx, usb_config* config, u8* buffer, int size);
// Frees the configurations and raw sets of a device.
void usb_destroy_configuration(usb_device* dev);
// Drops one reference of an interface's settings; frees them with the last.
void usb_release_interface_cache(kref* ref);
// Walks the BOS set `buf` of `len` bytes into `bos` (pointers into `buf`).
void usb_parse_bos(usb_device* dev, usb_bos_descriptor* buf, int len, usb_bos_info* bos);
