// What the USB HID transport shares with its usage nodes (hiddev).
#pragma once

#include <ulvek/hid.h>

struct usb_interface;
struct usb_device;

usb_interface* usbhid_interface(hid_device* hid);
unsigned usbhid_ifnum(hid_device* hid);
int usbhid_open(hid_device* hid);
void usbhid_close(hid_device* hid);
int usbhid_get_power(hid_device* hid);
void usbhid_put_power(hid_device* hid);
// Fetches every input and feature report again.
void usbhid_init_reports(hid_device* hid);

// The usage nodes' hooks, which the transport gives every device.
int hiddev_connect(hid_device* hid, unsigned force);
void hiddev_disconnect(hid_device* hid);
void hiddev_hid_event(hid_device* hid, hid_field* field, hid_usage* usage, s32 value);
void hiddev_report_event(hid_device* hid, hid_report* report);
