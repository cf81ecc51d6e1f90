// The hub driver's records and the hub class's wire formats.
#pragma once

#include <asm/bitops.h>
#include <ulvek/pm_qos.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

enum : int { USB_MAXCHILDREN = 31, MAX_TOPO_LEVEL = 6, USB_DEVICE_MAJOR = 189 };
enum : u8 { USB_CLASS_HUB = 9, USB_DT_HUB = 0x29, USB_DT_SS_HUB = 0x2a, USB_DT_HUB_NONVAR_SIZE = 7 };
enum : u8 {
    USB_RT_HUB = USB_TYPE_CLASS | USB_RECIP_DEVICE,
    USB_RT_PORT = USB_TYPE_CLASS | USB_RECIP_OTHER,
    HUB_CLEAR_TT_BUFFER = 8,
};
enum : int { USB_DEVICE_SELF_POWERED = 0 };

// Port features.
enum : int {
    USB_PORT_FEAT_CONNECTION = 0,
    USB_PORT_FEAT_ENABLE = 1,
    USB_PORT_FEAT_SUSPEND = 2,
    USB_PORT_FEAT_OVER_CURRENT = 3,
    USB_PORT_FEAT_RESET = 4,
    USB_PORT_FEAT_POWER = 8,
    USB_PORT_FEAT_LOWSPEED = 9,
    USB_PORT_FEAT_C_CONNECTION = 16,
    USB_PORT_FEAT_C_ENABLE = 17,
    USB_PORT_FEAT_C_SUSPEND = 18,
    USB_PORT_FEAT_C_OVER_CURRENT = 19,
    USB_PORT_FEAT_C_RESET = 20,
    USB_PORT_FEAT_TEST = 21,
    USB_PORT_FEAT_INDICATOR = 22,
};
enum : int { C_HUB_LOCAL_POWER = 0, C_HUB_OVER_CURRENT = 1 };

// A port light's state (hub->indicator) and the selectors SET_FEATURE(INDICATOR) sends.
enum : u8 {
    INDICATOR_AUTO = 0, INDICATOR_CYCLE, INDICATOR_GREEN_BLINK, INDICATOR_GREEN_BLINK_OFF, INDICATOR_AMBER_BLINK,
    INDICATOR_AMBER_BLINK_OFF, INDICATOR_ALT_BLINK, INDICATOR_ALT_BLINK_OFF,
};
enum : u8 { HUB_LED_AUTO = 0, HUB_LED_AMBER, HUB_LED_GREEN, HUB_LED_OFF };

// wPortStatus and wPortChange.
enum : u16 {
    USB_PORT_STAT_CONNECTION = 0x0001,
    USB_PORT_STAT_ENABLE = 0x0002,
    USB_PORT_STAT_SUSPEND = 0x0004,
    USB_PORT_STAT_OVERCURRENT = 0x0008,
    USB_PORT_STAT_RESET = 0x0010,
    USB_PORT_STAT_POWER = 0x0100,
    USB_PORT_STAT_LOW_SPEED = 0x0200,
    USB_PORT_STAT_HIGH_SPEED = 0x0400,
    USB_PORT_STAT_TEST = 0x0800,
    USB_PORT_STAT_INDICATOR = 0x1000,
    USB_PORT_STAT_C_CONNECTION = 0x0001,
    USB_PORT_STAT_C_ENABLE = 0x0002,
    USB_PORT_STAT_C_SUSPEND = 0x0004,
    USB_PORT_STAT_C_OVERCURRENT = 0x0008,
    USB_PORT_STAT_C_RESET = 0x0010,
};
enum : u16 {
    HUB_STATUS_LOCAL_POWER = 0x0001,
    HUB_STATUS_OVERCURRENT = 0x0002,
    HUB_CHANGE_LOCAL_POWER = 0x0001,
    HUB_CHANGE_OVERCURRENT = 0x0002,
};
// wHubCharacteristics.
enum : u16 {
    HUB_CHAR_LPSM = 0x0003,
    HUB_CHAR_COMMON_LPSM = 0x0000,
    HUB_CHAR_INDV_PORT_LPSM = 0x0001,
    HUB_CHAR_NO_LPSM = 0x0002,
    HUB_CHAR_COMPOUND = 0x0004,
    HUB_CHAR_OCPM = 0x0018,
    HUB_CHAR_INDV_PORT_OCPM = 0x0008,
    HUB_CHAR_NO_OCPM = 0x0010,
    HUB_CHAR_TTTT = 0x0060,
    HUB_CHAR_PORTIND = 0x0080,
};

struct usb_hub_status {
    u16 wStatus;
    u16 wChange;
} __attribute__((packed));
static_assert(sizeof(usb_hub_status) == 4);

// The USB 2.0 hub descriptor (15 bytes at most for 31 ports' bitmaps kept
// to their first bytes).
struct usb_hub_descriptor {
    u8 bDescLength;
    u8 bDescriptorType;
    u8 bNbrPorts;
    u16 wHubCharacteristics;
    u8 bPwrOn2PwrGood;
    u8 bHubContrCurrent;
    u8 DeviceRemovable[4];
    u8 PortPwrCtrlMask[4];
} __attribute__((packed));
static_assert(sizeof(usb_hub_descriptor) == 15);

struct usb_tt_clear {
    list_link clear_list;
    unsigned tt;
    u16 devinfo;
    usb_hcd* hcd;
    usb_endpoint* ep;
};

// One downstream port of a hub.
struct usb_port {
    usb_device* child;
    device dev;
    void* port_owner;     // the usbfs owner holding it, if any
    unsigned connect_type;  // 0 unknown (no firmware here tells it)
    ::mutex status_lock;  // held while the port is examined, reset or enumerated
    int portnum;
    dev_qos_request* req;  // the kernel's no-power-off request, until the user owns the policy
};

enum hub_activation_type { HUB_INIT, HUB_INIT2, HUB_INIT3, HUB_POST_RESET, HUB_RESUME, HUB_RESET_RESUME };
enum hub_quiescing_type { HUB_DISCONNECT, HUB_PRE_RESET, HUB_SUSPEND };

struct usb_hub {
    device* intfdev;
    usb_device* hdev;
    struct kref kref;
    struct urb* urb;
    u8* buffer;  // the interrupt URB's 8 bytes
    usb_hub_status* status;  // guards: status_mutex
    ::mutex status_mutex;
    int error;
    int nerrors;
    unsigned long event_bits[1];
    unsigned long change_bits[1];
    unsigned long removed_bits[1];
    unsigned long wakeup_bits[1];
    unsigned long power_bits[1];
    unsigned long child_usage_bits[1];
    unsigned long warm_reset_bits[1];
    usb_hub_descriptor* descriptor;
    usb_tt tt;
    unsigned mA_per_port;
    unsigned wakeup_enabled_descendants;
    unsigned limited_power : 1;
    unsigned quiescing : 1;
    unsigned disconnected : 1;
    unsigned in_reset : 1;
    unsigned quirk_check_port_auto_suspend : 1;
    unsigned has_indicators : 1;
    u8 indicator[USB_MAXCHILDREN];
    delayed_work leds;
    delayed_work init_work;
    work_item events;
    usb_port** ports;

    usb_interface* intf() { return to_usb_interface(intfdev); }
};

usb_hub* usb_hub_to_struct_hub(usb_device* hdev);
void hub_event(work_item* work);
int usb_clear_port_feature(usb_device* hdev, int port1, int feature);
void usb_ep0_reinit(usb_device* udev);
int usb_hub_create_port_device(usb_hub* hub, int port1);
// Ports held by a usbfs opener: devices connected there are left
// unconfigured. The hub's device lock is held.
int usb_hub_claim_port(usb_device* hdev, unsigned port1, void* owner);
int usb_hub_release_port(usb_device* hdev, unsigned port1, void* owner);
void usb_hub_release_all_ports(usb_device* hdev, void* owner);
void usb_hub_remove_port_device(usb_hub* hub, int port1);
// Waits for a port's connection to settle; its status, or a negative error.
int usb_hub_port_debounce(usb_hub* hub, int port1, bool must_be_connected);

static inline unsigned usb_sndaddr0pipe() { return PIPE_CONTROL << 30; }
static inline unsigned usb_rcvaddr0pipe() { return (PIPE_CONTROL << 30) | USB_DIR_IN; }
