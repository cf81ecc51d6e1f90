// USB descriptors and standard requests as they travel on the wire (and
// through usbfs to user space): little-endian, packed.
#pragma once

#include <ulvek/types.h>

// Standard requests, the recipients and types of bRequestType, features.
enum : u8 {
    USB_REQ_GET_STATUS = 0x00,
    USB_REQ_CLEAR_FEATURE = 0x01,
    USB_REQ_SET_FEATURE = 0x03,
    USB_REQ_SET_ADDRESS = 0x05,
    USB_REQ_GET_DESCRIPTOR = 0x06,
    USB_REQ_SET_DESCRIPTOR = 0x07,
    USB_REQ_GET_CONFIGURATION = 0x08,
    USB_REQ_SET_CONFIGURATION = 0x09,
    USB_REQ_GET_INTERFACE = 0x0A,
    USB_REQ_SET_INTERFACE = 0x0B,
};
// bRequestType combines a direction bit (USB_DIR_IN), a type and a recipient. A class request that
// reads from an interface is 0x80 | 0x20 | 0x01 = 0xA1.
enum : u8 {
    USB_TYPE_STANDARD = 0x00,
    USB_TYPE_CLASS = 0x20,
    USB_TYPE_VENDOR = 0x40,
    USB_TYPE_MASK = 0x60,
    USB_RECIP_DEVICE = 0x00,
    USB_RECIP_INTERFACE = 0x01,
    USB_RECIP_ENDPOINT = 0x02,
    USB_RECIP_OTHER = 0x03,
    USB_RECIP_MASK = 0x1f,
};
// A feature number has meaning only together with its recipient: 0 is for an endpoint, 1 for the
// device.
enum : u16 { USB_ENDPOINT_HALT = 0, USB_DEVICE_REMOTE_WAKEUP = 1 };

// In GET_DESCRIPTOR the type is the high byte of wValue and the index the low one, so the first
// configuration is 0x0200.
enum : u8 {
    USB_DT_DEVICE = 0x01,
    USB_DT_CONFIG = 0x02,
    USB_DT_STRING = 0x03,
    USB_DT_INTERFACE = 0x04,
    USB_DT_ENDPOINT = 0x05,
    USB_DT_DEVICE_QUALIFIER = 0x06,
    USB_DT_OTHER_SPEED_CONFIG = 0x07,
    USB_DT_INTERFACE_ASSOCIATION = 0x0B,
    USB_DT_BOS = 0x0F,
    USB_DT_DEVICE_CAPABILITY = 0x10,
    USB_DT_SS_ENDPOINT_COMP = 0x30,
};

enum : u8 {
    USB_DT_DEVICE_SIZE = 18,
    USB_DT_CONFIG_SIZE = 9,
    USB_DT_INTERFACE_SIZE = 9,
    // The length of an ordinary endpoint descriptor on the wire, two bytes less than
    // sizeof(usb_endpoint_descriptor).
    USB_DT_ENDPOINT_SIZE = 7,
    USB_DT_ENDPOINT_AUDIO_SIZE = 9,
    USB_DT_SS_EP_COMP_SIZE = 6,
    USB_DT_BOS_SIZE = 5,
};

// bEndpointAddress and bmAttributes.
enum : u8 {
    USB_ENDPOINT_NUMBER_MASK = 0x0F,
    USB_ENDPOINT_DIR_MASK = 0x80,
    USB_DIR_IN = 0x80,
    USB_ENDPOINT_XFERTYPE_MASK = 0x03,
    USB_ENDPOINT_XFER_CONTROL = 0,
    USB_ENDPOINT_XFER_ISOC = 1,
    USB_ENDPOINT_XFER_BULK = 2,
    USB_ENDPOINT_XFER_INT = 3,
};
// Bits 0 to 10 are the packet size. On high-speed periodic endpoints bits 11 and 12 count extra
// transactions per microframe: 0x1400 is 1024 bytes with two extra, three in all.
enum : u16 { USB_ENDPOINT_MAXP_MASK = 0x07FF };

// Device capability types of the BOS.
enum : u8 { USB_CAP_TYPE_EXT = 2, USB_SS_CAP_TYPE = 3, USB_CONTAINER_ID_TYPE = 4 };

// The start shared by all descriptors. A parser steps through a block by bLength, so it must
// refuse a length below 2, which would stall the walk, or one beyond the bytes left.
struct usb_descriptor_header {
    u8 bLength;
    u8 bDescriptorType;
} __attribute__((packed));

struct usb_device_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u16 bcdUSB;
    u8 bDeviceClass;
    u8 bDeviceSubClass;
    u8 bDeviceProtocol;
    // At offset 7, so the first eight bytes of the descriptor are enough to learn endpoint zero's
    // packet size. At SuperSpeed the value is an exponent: 9 means 512.
    u8 bMaxPacketSize0;
    u16 idVendor;
    u16 idProduct;
    u16 bcdDevice;
    // This and the next two are string descriptor indexes, with 0 for no string.
    u8 iManufacturer;
    u8 iProduct;
    u8 iSerialNumber;
    u8 bNumConfigurations;
} __attribute__((packed));
static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);

struct usb_config_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // Covers this descriptor and all the interface, endpoint and other descriptors that follow it.
    // A host reads the nine bytes first, then asks again for the full length.
    u16 wTotalLength;
    u8 bNumInterfaces;
    // The value to pass to SET_CONFIGURATION, which need not equal the descriptor's index.
    u8 bConfigurationValue;
    u8 iConfiguration;
    u8 bmAttributes;
    // In units of 2 mA, or 8 mA at SuperSpeed; 50 stands for 100 mA below SuperSpeed.
    u8 bMaxPower;
} __attribute__((packed));
static_assert(sizeof(usb_config_descriptor) == USB_DT_CONFIG_SIZE);

struct usb_interface_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bInterfaceNumber;
    // Descriptors with the same bInterfaceNumber and different values here are alternatives, of
    // which one is active at a time.
    u8 bAlternateSetting;
    u8 bNumEndpoints;
    u8 bInterfaceClass;
    u8 bInterfaceSubClass;
    u8 bInterfaceProtocol;
    u8 iInterface;
} __attribute__((packed));
static_assert(sizeof(usb_interface_descriptor) == USB_DT_INTERFACE_SIZE);

// Nine bytes: the last two only in audio endpoints.
struct usb_endpoint_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bEndpointAddress;
    u8 bmAttributes;
    u16 wMaxPacketSize;
    u8 bInterval;
    // Valid only if bLength is at least 9; in a seven-byte descriptor these positions already
    // belong to the next one.
    u8 bRefresh;
    u8 bSynchAddress;
} __attribute__((packed));
static_assert(sizeof(usb_endpoint_descriptor) == USB_DT_ENDPOINT_AUDIO_SIZE);

struct usb_ss_ep_comp_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // Packets per burst less one: 0 means one packet, 15 means sixteen.
    u8 bMaxBurst;
    u8 bmAttributes;
    u16 wBytesPerInterval;
} __attribute__((packed));
static_assert(sizeof(usb_ss_ep_comp_descriptor) == USB_DT_SS_EP_COMP_SIZE);

struct usb_interface_assoc_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // With bInterfaceCount gives a run of adjacent interfaces that form one function: first 2 and
    // count 2 means interfaces 2 and 3.
    u8 bFirstInterface;
    u8 bInterfaceCount;
    u8 bFunctionClass;
    u8 bFunctionSubClass;
    u8 bFunctionProtocol;
    u8 iFunction;
} __attribute__((packed));
static_assert(sizeof(usb_interface_assoc_descriptor) == 8);

// The setup packet of a control transfer, as it goes on the wire.
struct usb_setup_packet {
    u8 bRequestType;
    u8 bRequest;
    u16 wValue;
    u16 wIndex;
    // Size of the data stage; 0 means there is none.
    u16 wLength;
} __attribute__((packed));
static_assert(sizeof(usb_setup_packet) == 8);

struct usb_bos_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    // Read in two steps like a configuration: the five-byte header first, then this many bytes.
    u16 wTotalLength;
    u8 bNumDeviceCaps;
} __attribute__((packed));
static_assert(sizeof(usb_bos_descriptor) == USB_DT_BOS_SIZE);

struct usb_dev_cap_header {
    u8 bLength;
    u8 bDescriptorType;
    u8 bDevCapabilityType;
} __attribute__((packed));

// Drops the upper bits, which on isochronous endpoints hold the synchronisation and usage types:
// 0x05 gives 1, isochronous.
static inline int usb_endpoint_type(const usb_endpoint_descriptor* d) { return d->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK; }
// Leaves out the direction, so 0x81 and 0x01 both give 1; check USB_ENDPOINT_DIR_MASK to tell them
// apart.
static inline int usb_endpoint_num(const usb_endpoint_descriptor* d) { return d->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK; }
static inline int usb_endpoint_maxp(const usb_endpoint_descriptor* d) { return d->wMaxPacketSize & USB_ENDPOINT_MAXP_MASK; }
