// USB 3 link power management (the U1 and U2 timeouts of a device's parent
// port, the exit latencies they rest on) and latency tolerance messages.
// Both need a SuperSpeed controller with the timeout operations: on EHCI
// and OHCI every entry returns at its first check, but the core calls them
// all the same around suspend, resume and reset.
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

#include "core.h"
#include "hub.h"

namespace {

enum : u8 { USB_REQ_SET_SEL = 48 };
enum : u16 {
    USB_DEVICE_U1_ENABLE = 48, USB_DEVICE_U2_ENABLE = 49, USB_DEVICE_LTM_ENABLE = 50,
    USB_PORT_FEAT_U1_TIMEOUT = 23, USB_PORT_FEAT_U2_TIMEOUT = 24,
};
constexpr int USB3_LPM_DEVICE_INITIATED = 0xFF, USB3_LPM_MAX_U1_SEL_PEL = 0xFF, USB3_LPM_MAX_U2_SEL_PEL = 0xFFFF;
constexpr unsigned USB_CTRL_TIMEOUT = 5000;

const char* state_name(usb3_link_state state) { return state == USB3_LPM_U1 ? "U1" : "U2"; }

usb3_lpm_parameters& params_of(usb_device* udev, usb3_link_state state) {
    return state == USB3_LPM_U1 ? udev->u1_params : udev->u2_params;
}

bool lpm_applies(usb_device* udev) {
    return udev->parent && udev->speed == USB_SPEED_SUPER && udev->lpm_capable && udev->state >= USB_STATE_DEFAULT;
}

// U1 in µs (byte 7), U2 in µs (bytes 8-9) of the SuperSpeed capability.
unsigned ss_u1_latency(const usb_device* udev) { return udev->bos->ss_cap[7]; }
unsigned ss_u2_latency(const usb_device* udev) { return udev->bos->ss_cap[8] | udev->bos->ss_cap[9] << 8; }

bool ltm_capable(const usb_device* udev) {
    return udev->bos && udev->bos->ss_cap && (udev->bos->ss_cap[3] & 0x02);
}

}  // namespace

// Writes a U1 or U2 timeout to the device's parent port.
int usb_set_lpm_timeout(usb_device* udev, usb3_link_state state, int timeout) {
    const u16 feature = state == USB3_LPM_U1 ? USB_PORT_FEAT_U1_TIMEOUT : USB_PORT_FEAT_U2_TIMEOUT;
    if (state == USB3_LPM_U1 && timeout > 0x7F && timeout != USB3_LPM_DEVICE_INITIATED) {
        dev_warn(&udev->dev, "Failed to set %s timeout to 0x%x, which is a reserved value.\n", state_name(state),
                 timeout);
        return -EINVAL;
    }
    usb_device* hdev = udev->parent;
    int ret = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_RT_PORT, feature,
                              u16(timeout << 8 | udev->portnum), nullptr, 0, 1000);
    if (ret < 0) {
        dev_warn(&udev->dev, "Failed to set %s timeout to 0x%x,error code %i\n", state_name(state), timeout, ret);
        return -EBUSY;
    }
    params_of(udev, state).timeout = timeout;
    return 0;
}

namespace {

unsigned us_up(unsigned ns) { return (ns + 999) / 1000; }

// SET_SEL: both states' system exit latencies, in µs, capped to their fields.
int set_sel(usb_device* udev, usb3_link_state state) {
    unsigned u1_sel = us_up(udev->u1_params.sel), u1_pel = us_up(udev->u1_params.pel);
    unsigned u2_sel = us_up(udev->u2_params.sel), u2_pel = us_up(udev->u2_params.pel);
    if (state == USB3_LPM_U1 && (u1_sel > USB3_LPM_MAX_U1_SEL_PEL || u1_pel > USB3_LPM_MAX_U1_SEL_PEL)) return -EINVAL;
    if (state == USB3_LPM_U2 && (u2_sel > USB3_LPM_MAX_U2_SEL_PEL || u2_pel > USB3_LPM_MAX_U2_SEL_PEL)) return -EINVAL;
    auto cap = [](unsigned v, unsigned max) { return v > max ? max : v; };
    auto* data = static_cast<u8*>(kmalloc(6, GFP_NOIO));
    if (!data) return -ENOMEM;
    data[0] = u8(cap(u1_sel, USB3_LPM_MAX_U1_SEL_PEL));
    data[1] = u8(cap(u1_pel, USB3_LPM_MAX_U1_SEL_PEL));
    const unsigned sel2 = cap(u2_sel, USB3_LPM_MAX_U2_SEL_PEL), pel2 = cap(u2_pel, USB3_LPM_MAX_U2_SEL_PEL);
    data[2] = u8(sel2);
    data[3] = u8(sel2 >> 8);
    data[4] = u8(pel2);
    data[5] = u8(pel2 >> 8);
    int ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_SEL, USB_RECIP_DEVICE, 0, 0, data, 6,
                              USB_CTRL_TIMEOUT);
    kfree(data);
    return ret < 0 ? ret : 0;
}

int device_lpm_feature(usb_device* udev, usb3_link_state state, bool enable) {
    return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), enable ? USB_REQ_SET_FEATURE : USB_REQ_CLEAR_FEATURE,
                           USB_RECIP_DEVICE, state == USB3_LPM_U1 ? USB_DEVICE_U1_ENABLE : USB_DEVICE_U2_ENABLE, 0,
                           nullptr, 0, USB_CTRL_TIMEOUT);
}

void usb_enable_link_state(usb_hcd* hcd, usb_device* udev, usb3_link_state state) {
    usb3_lpm_parameters& p = params_of(udev, state);
    if (!p.mel && !p.pel && !p.sel) return;  // no exit latency known for this state
    const bool configured = udev->actconfig != nullptr;
    if (configured) {
        int ret = set_sel(udev, state);
        if (ret == -EINVAL) return;
        if (ret) {
            dev_warn(&udev->dev, "Set SEL for device-initiated %s failed.\n", state_name(state));
            return;
        }
    }
    int timeout = hcd->driver->enable_lpm_timeout(hcd, udev, state);
    if (timeout == 0) return;
    if (timeout < 0) {
        dev_warn(&udev->dev, "Could not enable %s link state, xHCI error %i.\n", state_name(state), timeout);
        return;
    }
    if (usb_set_lpm_timeout(udev, state, timeout)) {
        (void)hcd->driver->disable_lpm_timeout(hcd, udev, state);
        return;
    }
    if (configured && device_lpm_feature(udev, state, true) < 0)
        dev_warn(&udev->dev, "%s of device-initiated %s failed.\n", "Enable", state_name(state));
}

int usb_disable_link_state(usb_hcd* hcd, usb_device* udev, usb3_link_state state) {
    if (usb_set_lpm_timeout(udev, state, 0)) return -EBUSY;
    if (udev->actconfig && device_lpm_feature(udev, state, false) < 0)
        dev_warn(&udev->dev, "%s of device-initiated %s failed.\n", "Disable", state_name(state));
    if (hcd->driver->disable_lpm_timeout(hcd, udev, state))
        dev_warn(&udev->dev, "Could not disable xHCI %s timeout, bus schedule bandwidth may be impacted.\n",
                 state_name(state));
    return 0;
}

}  // namespace

int usb_disable_lpm(usb_device* udev) {
    if (!lpm_applies(udev)) return 0;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (!hcd->driver->disable_lpm_timeout) return 0;
    udev->lpm_disable_count++;
    if (udev->u1_params.timeout == 0 && udev->u2_params.timeout == 0) return 0;
    if (usb_disable_link_state(hcd, udev, USB3_LPM_U1) || usb_disable_link_state(hcd, udev, USB3_LPM_U2)) {
        usb_enable_lpm(udev);
        return -EBUSY;
    }
    return 0;
}

void usb_enable_lpm(usb_device* udev) {
    if (!lpm_applies(udev)) return;
    if (udev->lpm_disable_count > 0) udev->lpm_disable_count--;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (udev->lpm_disable_count || !hcd->driver->enable_lpm_timeout || !hcd->driver->disable_lpm_timeout) return;
    usb_enable_link_state(hcd, udev, USB3_LPM_U1);
    usb_enable_link_state(hcd, udev, USB3_LPM_U2);
}

int usb_unlocked_disable_lpm(usb_device* udev) {
    if (!udev->bus) return -EINVAL;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    mutex_lock(hcd->bandwidth_mutex);
    int ret = usb_disable_lpm(udev);
    mutex_unlock(hcd->bandwidth_mutex);
    return ret;
}

void usb_unlocked_enable_lpm(usb_device* udev) {
    if (!udev->bus) return;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    mutex_lock(hcd->bandwidth_mutex);
    usb_enable_lpm(udev);
    mutex_unlock(hcd->bandwidth_mutex);
}

namespace {

bool ltm_applies(usb_device* udev) {
    usb_device* rh = udev->bus->root_hub;
    return rh && rh->speed == USB_SPEED_SUPER && udev->speed == USB_SPEED_SUPER && ltm_capable(rh) &&
           ltm_capable(udev) && udev->actconfig;
}

int ltm_feature(usb_device* udev, bool enable) {
    return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), enable ? USB_REQ_SET_FEATURE : USB_REQ_CLEAR_FEATURE,
                           USB_RECIP_DEVICE, USB_DEVICE_LTM_ENABLE, 0, nullptr, 0, USB_CTRL_TIMEOUT);
}

}  // namespace

int usb_disable_ltm(usb_device* udev) {
    if (!ltm_applies(udev)) return 0;
    return ltm_feature(udev, false);
}

void usb_enable_ltm(usb_device* udev) {
    if (ltm_applies(udev)) (void)ltm_feature(udev, true);
}

// Whether the device may use link power management, after its BOS is read.
bool usb_device_supports_lpm(usb_device* udev) {
    if (udev->speed == USB_SPEED_HIGH) return udev->bos->ext_cap && (udev->bos->ext_cap[3] & 0x02);
    if (!udev->bos->ss_cap) {
        dev_info(&udev->dev, "No LPM exit latency info found, disabling LPM.\n");
        return false;
    }
    if (!ss_u1_latency(udev) && !ss_u2_latency(udev)) {
        if (udev->parent)
            dev_info(&udev->dev, "LPM exit latency is zeroed, disabling LPM.\n");
        else
            dev_info(&udev->dev, "We don't know the algorithms for LPM for this host, disabling LPM.\n");
        return false;
    }
    return !udev->parent || udev->parent->lpm_capable;
}

// The exit latencies of a SuperSpeed device below an external hub.
void usb_set_lpm_parameters(usb_device* udev) {
    usb_device* hdev = udev->parent;
    if (!udev->lpm_capable || udev->speed != USB_SPEED_SUPER || !hdev || !hdev->parent || !hdev->lpm_capable)
        return;
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (!hub || !hdev->bos || !hdev->bos->ss_cap) return;
    const unsigned hub_u1 = ss_u1_latency(hdev), hub_u2 = ss_u2_latency(hdev);
    const unsigned hub_lat_ns = 100u * hub->descriptor->DeviceRemovable[0];  // bHubHdrDecLat, 0.1 µs
    const int tiers = udev->level - 1;  // external hubs between device and root port
    auto set = [&](usb3_lpm_parameters& p, const usb3_lpm_parameters& parent, unsigned dev_lat, unsigned hub_lat,
                   unsigned port_to_port) {
        const unsigned lat_ns = 1000u * (dev_lat > hub_lat ? dev_lat : hub_lat);
        p.mel = parent.mel + hub_lat_ns + lat_ns;
        const unsigned chained = 1000u * port_to_port + parent.pel;
        p.pel = lat_ns > chained ? lat_ns : chained;
        p.sel = p.pel + (tiers > 0 ? 2100u + 250u * unsigned(tiers - 1) : 0u) + 250u * unsigned(tiers);
    };
    set(udev->u1_params, hdev->u1_params, ss_u1_latency(udev), hub_u1, 1);
    set(udev->u2_params, hdev->u2_params, ss_u2_latency(udev), hub_u2,
        hub_u2 > hub_u1 ? 1 + hub_u2 - hub_u1 : 1 + hub_u1);
}
