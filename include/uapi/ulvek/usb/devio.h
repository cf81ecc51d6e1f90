// The records and ioctl numbers of the USB device files (bus/usb/BBB/DDD):
// the o32 layouts user programs pass, pointers as 32-bit words.
#pragma once

#include <ulvek/types.h>

struct usbdevfs_ctrltransfer {
    u8 bRequestType;
    u8 bRequest;
    u16 wValue;
    u16 wIndex;
    u16 wLength;
    u32 timeout;  // ms
    u32 data;
};
static_assert(sizeof(usbdevfs_ctrltransfer) == 16);

struct usbdevfs_bulktransfer {
    u32 ep;
    u32 len;
    u32 timeout;  // ms
    u32 data;
};
static_assert(sizeof(usbdevfs_bulktransfer) == 16);

struct usbdevfs_setinterface {
    u32 interface;
    u32 altsetting;
};
static_assert(sizeof(usbdevfs_setinterface) == 8);

struct usbdevfs_disconnectsignal {
    u32 signr;
    u32 context;
};
static_assert(sizeof(usbdevfs_disconnectsignal) == 8);

constexpr unsigned USBDEVFS_MAXDRIVERNAME = 255;

struct usbdevfs_getdriver {
    u32 interface;
    char driver[USBDEVFS_MAXDRIVERNAME + 1];
};
static_assert(sizeof(usbdevfs_getdriver) == 260);

struct usbdevfs_connectinfo {
    u32 devnum;
    u8 slow;
    u8 pad[3];
};
static_assert(sizeof(usbdevfs_connectinfo) == 8);

struct usbdevfs_ioctl {
    s32 ifno;
    s32 ioctl_code;
    u32 data;
};
static_assert(sizeof(usbdevfs_ioctl) == 12);

// Flags of the detach-and-claim record.
constexpr u32 USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER = 0x01;
constexpr u32 USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER = 0x02;

// Streams on the endpoints that follow the record.
struct usbdevfs_streams {
    u32 num_streams;  // ignored by FREE_STREAMS
    u32 num_eps;
    unsigned char eps[];
};
static_assert(sizeof(usbdevfs_streams) == 8);

struct usbdevfs_disconnect_claim {
    u32 interface;
    u32 flags;
    char driver[USBDEVFS_MAXDRIVERNAME + 1];
};
static_assert(sizeof(usbdevfs_disconnect_claim) == 264);

struct usbdevfs_iso_packet_desc {
    u32 length;
    u32 actual_length;
    u32 status;
};
static_assert(sizeof(usbdevfs_iso_packet_desc) == 12);

enum : u8 {
    USBDEVFS_URB_TYPE_ISO = 0,
    USBDEVFS_URB_TYPE_INTERRUPT = 1,
    USBDEVFS_URB_TYPE_CONTROL = 2,
    USBDEVFS_URB_TYPE_BULK = 3,
};

// Flags of a submitted URB; any other bit is refused.
enum : u32 {
    USBDEVFS_URB_SHORT_NOT_OK = 0x01,
    USBDEVFS_URB_ISO_ASAP = 0x02,
    USBDEVFS_URB_BULK_CONTINUATION = 0x04,
    USBDEVFS_URB_NO_FSBR = 0x20,
    USBDEVFS_URB_ZERO_PACKET = 0x40,
    USBDEVFS_URB_NO_INTERRUPT = 0x80,
};

struct usbdevfs_urb {
    u8 type;
    u8 endpoint;
    s32 status;
    u32 flags;
    u32 buffer;
    s32 buffer_length;
    s32 actual_length;
    s32 start_frame;
    union {
        s32 number_of_packets;  // isochronous
        u32 stream_id;          // bulk
    };
    s32 error_count;
    u32 signr;
    u32 usercontext;
    usbdevfs_iso_packet_desc iso_frame_desc[];
};
static_assert(sizeof(usbdevfs_urb) == 44);
static_assert(__builtin_offsetof(usbdevfs_urb, status) == 4);
static_assert(__builtin_offsetof(usbdevfs_urb, usercontext) == 40);

// Capability bits of USBDEVFS_GET_CAPABILITIES.
enum : u32 {
    USBDEVFS_CAP_ZERO_PACKET = 0x01,
    USBDEVFS_CAP_BULK_CONTINUATION = 0x02,
    USBDEVFS_CAP_NO_PACKET_SIZE_LIM = 0x04,
    USBDEVFS_CAP_BULK_SCATTER_GATHER = 0x08,
    USBDEVFS_CAP_REAP_AFTER_DISCONNECT = 0x10,
};

// Ioctl numbers: direction in bits 29-31 (1 none, 2 read, 4 write), size in
// bits 16-28, type 'U'.
enum : unsigned {
    USBDEVFS_CONTROL = 0xC0105500,
    USBDEVFS_BULK = 0xC0105502,
    USBDEVFS_RESETEP = 0x40045503,
    USBDEVFS_SETINTERFACE = 0x40085504,
    USBDEVFS_SETCONFIGURATION = 0x40045505,
    USBDEVFS_GETDRIVER = 0x81045508,
    USBDEVFS_SUBMITURB = 0x402C550A,
    USBDEVFS_DISCARDURB = 0x2000550B,
    USBDEVFS_REAPURB = 0x8004550C,
    USBDEVFS_REAPURBNDELAY = 0x8004550D,
    USBDEVFS_DISCSIGNAL = 0x4008550E,
    USBDEVFS_CLAIMINTERFACE = 0x4004550F,
    USBDEVFS_RELEASEINTERFACE = 0x40045510,
    USBDEVFS_CONNECTINFO = 0x80085511,
    USBDEVFS_IOCTL = 0xC00C5512,
    USBDEVFS_RESET = 0x20005514,
    USBDEVFS_CLEAR_HALT = 0x40045515,
    USBDEVFS_UNBIND_DRIVER = 0x20005516,
    USBDEVFS_BIND_DRIVER = 0x20005517,
    USBDEVFS_CLAIM_PORT = 0x40045518,
    USBDEVFS_RELEASE_PORT = 0x40045519,
    USBDEVFS_GET_CAPABILITIES = 0x4004551A,
    USBDEVFS_UNBIND_AND_CLAIM = 0x4108551B,
    USBDEVFS_ALLOC_STREAMS = 0x4008551C,
    USBDEVFS_FREE_STREAMS = 0x4008551D,
};
