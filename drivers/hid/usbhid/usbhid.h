// What the USB HID transport shares with its usage nodes (hiddev).
#pragma once

#include <ulvek/hid.h>
#include <ulvek/printk.h>

struct usb_interface;
struct usb_device;

usb_interface* usbhid_interface(hid_device* hid);
// The release of the USB device (its bcdDevice; `version` is the HID
// version); false when the HID device is not on this transport.
bool usbhid_release(hid_device* hid, u16* release);
unsigned usbhid_ifnum(hid_device* hid);
int usbhid_open(hid_device* hid);
void usbhid_close(hid_device* hid);
int usbhid_get_power(hid_device* hid);
void usbhid_put_power(hid_device* hid);
// Fetches every input and feature report again.
void usbhid_init_reports(hid_device* hid);

// Device quirks (HIDQ_*): the static table, the "usbhid.quirks" entries
// and one vendor's range; 0 when nothing is known.
u32 usbhid_lookup_quirk(u16 vendor, u16 product);
// Adds entries "0xVENDOR:0xPRODUCT:0xQUIRKS" (a later one for the same
// device replaces the earlier); bad text is refused with a warning.
int usbhid_quirks_init(char* const* texts, unsigned count);
// The entries of the parameter, at start.
int usbhid_quirks_load();
void usbhid_quirks_exit();

// Debug messages of the transport, prefixed with their source; printed
// only while hid.debug is set, as the core's are.
#define hid_dbg_usb(source, fmt, ...)                                                         \
    do {                                                                                      \
        if (read_once(hid_debug)) printk(KERN_DEBUG "drivers/hid/usbhid/" source ": " fmt, ##__VA_ARGS__); \
    } while (0)

// The usage nodes' hooks, which the transport gives every device.
int hiddev_connect(hid_device* hid, unsigned force);
void hiddev_disconnect(hid_device* hid);
extern "C" void hiddev_hid_event(hid_device* hid, hid_field* field, hid_usage* usage, s32 value);
void hiddev_report_event(hid_device* hid, hid_report* report);
