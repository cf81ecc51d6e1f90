// The hub driver: every hub (root hubs too) gets its descriptor read, its
// ports powered and an interrupt URB on its status-change endpoint; one
// work item per hub examines port changes, and a new connection is
// debounced, reset, addressed, read and registered here; disconnects and
// resets in place too.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "core.h"
#include "hub.h"

// hub_irq and other sources set bits in a hub's event_bits, change_bits or wakeup_bits and call
// kick_hub_wq; hub_event later turns them into port_event calls under the hub's device lock.
// hub_port_connect_change then keeps the device on a port or goes on to hub_port_connect, which
// uses hub_port_init and usb_new_device. hub_activate and hub_quiesce start and stop all this
// around probe, sleep, reset and disconnect. A port's status_lock covers its reset, suspend and
// resume, and usb_address0_mutex the time a device answers at address 0. Devices that fail a
// resume or reset return to the work item through hub_port_logical_disconnect.
DECLARE_RWSEM(ehci_cf_port_reset_rwsem);
int highspeed_hubs;

namespace {

// Mode 0444 leaves this one readable but not writable after loading. The 0644 parameters below may
// change at run time and are read again at each use, so a new value takes effect at the next
// enumeration try.
bool blinkenlights;
module_param_prefixed(usbcore, blinkenlights, blinkenlights, bool, 0444);
int initial_descriptor_timeout = USB_CTRL_GET_TIMEOUT;
module_param_prefixed(usbcore, initial_descriptor_timeout, initial_descriptor_timeout, int, 0644);
bool old_scheme_first;
module_param_prefixed(usbcore, old_scheme_first, old_scheme_first, bool, 0644);
bool use_both_schemes = true;
module_param_prefixed(usbcore, use_both_schemes, use_both_schemes, bool, 0644);

workqueue* hub_wq;

// Milliseconds: the port is sampled every 25 and has to hold still for 100, so four samples in a
// row that match the one before settle it; past 2000 hub_port_debounce gives up.
constexpr int HUB_DEBOUNCE_TIMEOUT = 2000, HUB_DEBOUNCE_STEP = 25, HUB_DEBOUNCE_STABLE = 100;
constexpr int PORT_RESET_TRIES = 5, SET_ADDRESS_TRIES = 2, GET_DESCRIPTOR_TRIES = 2;
// Milliseconds between looks at a port in reset: 50 on a root hub, 10 on other hubs, and 200 for
// low-speed devices, slow resets and retries. 800 bounds the wait of one reset.
constexpr int HUB_ROOT_RESET_TIME = 50, HUB_SHORT_RESET_TIME = 10, HUB_LONG_RESET_TIME = 200,
              HUB_RESET_TIMEOUT = 800;
constexpr int USB_STS_TIMEOUT = 1000, USB_STS_RETRIES = 5;

// Each scheme gets two attempts, so using both makes four. The attempt number is what
// use_new_scheme decides on.
int enum_tries() { return use_both_schemes ? 4 : 2; }
// Attempts 0 and 1 give i / 2 == 0, attempts 2 and 3 give 1. With old_scheme_first unset, 0 and 1
// therefore use the new scheme and 2 and 3 the old one; with it set the order is swapped.
bool use_new_scheme(int i) { return (i / 2 == int(old_scheme_first)) ? true : false; }
const char* plural(int n) { return n == 1 ? "" : "s"; }

// Runs when the last kref goes, which may be after hub_disconnect if event work was still queued.
// It drops the device and interface references that hub_probe took, so both outlive the hub
// structure.
void hub_release(kref* k) {
    usb_hub* hub = container_of(k, usb_hub, kref);
    usb_put_dev(hub->hdev);
    put_device(hub->intfdev);
    kfree(hub);
}

bool hub_is_superspeed(const usb_device* hdev) { return hdev->descriptor.bDeviceProtocol == 3; }
bool hub_is_wusb(usb_hub* hub) { return !hub->hdev->parent && bus_to_hcd(hub->hdev->bus)->wireless; }

// --- Hub class requests ---------------------------------------------------------

int get_hub_descriptor(usb_device* hdev, void* data) {
    // SuperSpeed hubs have a descriptor type of their own and a length of 12. Others are asked for
    // the fixed part plus eight bytes, since the bit tables at the end grow with the port count
    // and a shorter answer is normal.
    int dtype = USB_DT_HUB, size = USB_DT_HUB_NONVAR_SIZE + 8;
    if (hub_is_superspeed(hdev)) {
        dtype = USB_DT_SS_HUB;
        size = 12;
    }
    int ret = -1;
    for (int i = 0; i < 3; ++i) {
        ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_DESCRIPTOR, u8(USB_DIR_IN) | u8(USB_RT_HUB),
                              u16(dtype << 8), 0, data, u16(size), USB_CTRL_GET_TIMEOUT);
        // A reply must reach two bytes beyond the fixed part to count. After three tries the
        // caller gets -EINVAL, whatever the last transfer returned.
        if (ret >= USB_DT_HUB_NONVAR_SIZE + 2) return ret;
    }
    return -EINVAL;
}

int clear_hub_feature(usb_device* hdev, int feature) {
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_HUB, u16(feature), 0,
                           nullptr, 0, 1000);
}

int set_port_feature(usb_device* hdev, int port1, int feature) {
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_RT_PORT, u16(feature),
                           u16(port1), nullptr, 0, 1000);
}

// Only a timeout or a stall is tried again; other errors and any data end the loop at once.
// Starting from -ETIMEDOUT gets the loop going, and with five tries of 1000 ms the call can block
// for about five seconds.
int get_status(usb_device* hdev, u8 type, int index, void* data) {
    int status = -ETIMEDOUT;
    for (int i = 0; i < USB_STS_RETRIES && (status == -ETIMEDOUT || status == -EPIPE); ++i)
        status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, type, 0, u16(index), data, 4,
                                 USB_STS_TIMEOUT);
    return status;
}

// hub->status is one buffer shared by hub and port status requests, so status_mutex is held from
// the transfer until both words are copied out. On failure *status and *change are left untouched.
int hub_hub_status(usb_hub* hub, u16* status, u16* change) {
    mutex_lock(&hub->status_mutex);
    int ret = get_status(hub->hdev, u8(USB_DIR_IN) | u8(USB_RT_HUB), 0, hub->status);
    if (ret < 0) {
        if (ret != -ENODEV) dev_err(hub->intfdev, "%s failed (err = %d)\n", "hub_hub_status", ret);
    } else {
        *status = hub->status->wStatus;
        *change = hub->status->wChange;
        ret = 0;
    }
    mutex_unlock(&hub->status_mutex);
    return ret;
}

// Uses the same shared buffer and mutex as hub_hub_status. Callers may hold the port's
// status_lock, so the order is status_lock first and status_mutex inside it. On failure the
// outputs keep their old values, which is why some callers preset them to 0.
int hub_port_status(usb_hub* hub, int port1, u16* status, u16* change) {
    mutex_lock(&hub->status_mutex);
    int ret = get_status(hub->hdev, u8(USB_DIR_IN) | u8(USB_RT_PORT), port1, hub->status);
    // The answer is two 16-bit words. A transfer that succeeds with fewer than 4 bytes is turned
    // into -EIO, so a caller never takes a short read for a valid status.
    if (ret < 4) {
        if (ret != -ENODEV) dev_err(hub->intfdev, "%s failed (err = %d)\n", "hub_port_status", ret);
        if (ret >= 0) ret = -EIO;
    } else {
        *status = hub->status->wStatus;
        *change = hub->status->wChange;
        ret = 0;
    }
    mutex_unlock(&hub->status_mutex);
    return ret;
}

// --- Events ------------------------------------------------------------------------

// The hub stays awake from the queueing of its event work to its end.
void kick_hub_wq(usb_hub* hub) {
    // Work that is already pending will see the new bits when it runs, so nothing more is queued.
    // Work that is running but not pending is queued again, so a change that arrives during
    // hub_event gets another pass.
    if (hub->disconnected || work_pending(&hub->events)) return;
    usb_autopm_get_interface_no_resume(hub->intf());
    // Both references belong to the queued work and are dropped at the end of hub_event. If
    // queue_work finds the work already queued by someone else, they are given back right away, or
    // the hub would stay awake and never be freed.
    kref_get(&hub->kref);
    if (queue_work(hub_wq, &hub->events)) return;
    usb_autopm_put_interface_async(hub->intf());
    kref_put(&hub->kref, hub_release);
}

// Completion of the status-change URB. Good data is stored and the event work kicked; then the URB
// is submitted again, so that the hub goes on being polled until hub_quiesce stops it.
void hub_irq(urb* u) {
    auto* hub = static_cast<usb_hub*>(u->context);
    int status = u->status;
    switch (status) {
    // These codes mean the URB was unlinked or the device is going away; submitting it again would
    // work against the one who stopped it.
    case -ENOENT:
    case -ECONNRESET:
    case -ESHUTDOWN:
        return;
    default:
        // Single transfer errors are ignored. The tenth in a row is recorded in hub->error and the
        // work kicked, which makes hub_event try a reset of the hub; while an error is recorded,
        // further ones only resubmit.
        if (++hub->nerrors < 10 || hub->error) goto resubmit;
        hub->error = status;
        [[fallthrough]];
    case 0: {
        // Port 31 is the last a word holds: a hub that sends more bytes
        // names ports it cannot have.
        unsigned long bits = 0;
        // Little-endian bit map: bit 0 is the hub itself, bit n is port n. Bytes 0x04 0x01 give
        // 0x104, that is ports 2 and 8.
        for (unsigned i = 0; i < u->actual_length && i < sizeof bits; ++i)
            bits |= (unsigned long)hub->buffer[i] << (i * 8);
        hub->event_bits[0] = bits;
        break;
    }
    }
    hub->nerrors = 0;
    kick_hub_wq(hub);
resubmit:
    // hub_quiesce sets this flag before it kills the URB, so a completion racing with it does not
    // put the URB back in flight.
    if (hub->quiescing) return;
    status = usb_submit_urb(hub->urb, GFP_ATOMIC);
    if (status && status != -ENODEV && status != -EPERM) dev_err(hub->intfdev, "resubmit --> %d\n", status);
}

// --- Port indicator lights -----------------------------------------------------

constexpr unsigned LED_CYCLE_PERIOD = (2 * HZ) / 3;

// The request's index word carries the selector in its high byte and the port in its low byte:
// selector 2 on port 3 is sent as 0x0203.
void set_port_led(usb_hub* hub, int port1, u8 selector) {
    usb_device* hdev = hub->hdev;
    int status = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_RT_PORT,
                                 USB_PORT_FEAT_INDICATOR, u16(selector << 8 | port1), nullptr, 0, 1000);
    if (status < 0) dev_dbg(hub->intfdev, "port %d indicator %d status %d\n", port1, selector, status);
}

// Blinking lights toggle; with blinkenlights a green light walks the ports
// while nothing else blinks.
void led_work(work_item* work) {
    // Each run moves the lights one step and queues itself again only if something changed, so
    // with nothing blinking and blinkenlights off the work dies out until blink_port starts it
    // again.
    usb_hub* hub = container_of(to_delayed_work(work), usb_hub, leds);
    usb_device* hdev = hub->hdev;
    if (hdev->state != USB_STATE_CONFIGURED || hub->quiescing || !hdev->maxchild) return;
    // Without a port in the cycle state the cursor stays -1, so the walk below starts at index 0.
    int cursor = -1, changed = 0;
    for (int i = 0; i < hdev->maxchild; ++i) {
        u8 selector, mode;
        switch (hub->indicator[i]) {
        case INDICATOR_CYCLE: cursor = i; selector = HUB_LED_AUTO; mode = INDICATOR_AUTO; break;
        case INDICATOR_GREEN_BLINK: selector = HUB_LED_GREEN; mode = INDICATOR_GREEN_BLINK_OFF; break;
        case INDICATOR_GREEN_BLINK_OFF: selector = HUB_LED_OFF; mode = INDICATOR_GREEN_BLINK; break;
        case INDICATOR_AMBER_BLINK: selector = HUB_LED_AMBER; mode = INDICATOR_AMBER_BLINK_OFF; break;
        case INDICATOR_AMBER_BLINK_OFF: selector = HUB_LED_OFF; mode = INDICATOR_AMBER_BLINK; break;
        case INDICATOR_ALT_BLINK: selector = HUB_LED_GREEN; mode = INDICATOR_ALT_BLINK_OFF; break;
        case INDICATOR_ALT_BLINK_OFF: selector = HUB_LED_AMBER; mode = INDICATOR_ALT_BLINK; break;
        default: continue;
        }
        if (selector != HUB_LED_AUTO) changed = 1;
        set_port_led(hub, i + 1, selector);
        hub->indicator[i] = mode;
    }
    // The walking light: if index 0 was lit, the loop has just set it back to automatic and left
    // cursor at 0, so index 1 (port 2) turns green. On a four-port hub index 3 wraps to 0. A
    // blinking port sets changed and so pauses the walk.
    if (!changed && blinkenlights) {
        cursor = (cursor + 1) % hdev->maxchild;
        set_port_led(hub, cursor + 1, HUB_LED_GREEN);
        hub->indicator[cursor] = INDICATOR_CYCLE;
        changed = 1;
    }
    if (changed) queue_delayed_work(system_power_efficient_wq, &hub->leds, LED_CYCLE_PERIOD);
}

// A port's light blinks to tell the user something about what was plugged in.
void blink_port(usb_hub* hub, int port1, u8 mode) {
    // indicator[] is indexed from 0 while ports count from 1. Delay 0 makes led_work run at once,
    // even if a later run was already queued.
    if (!hub->has_indicators) return;
    hub->indicator[port1 - 1] = mode;
    mod_delayed_work(system_power_efficient_wq, &hub->leds, 0);
}

// Brings the ports in line with power_bits, so a port that was powered off on purpose is switched
// off again and not on. Returns the settling time in ms, which hub_activate uses to wait in a work
// item instead of sleeping here.
unsigned hub_power_on(usb_hub* hub, bool do_delay) {
    for (int port1 = 1; port1 <= hub->hdev->maxchild; ++port1) {
        if (test_bit(port1, hub->power_bits))
            set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
        else
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
    }
    // The descriptor counts in units of 2 ms: 10 means 20 ms and is raised to the 100 ms floor, 75
    // means 150 ms and is used as it is.
    unsigned delay = hub->descriptor->bPwrOn2PwrGood * 2u;
    if (delay < 100) delay = 100;
    if (do_delay) msleep(delay);
    return delay;
}

void hub_activate(usb_hub* hub, hub_activation_type type);

void hub_init_func2(work_item* ws) {
    usb_hub* hub = container_of(to_delayed_work(ws), usb_hub, init_work);
    hub_activate(hub, HUB_INIT2);
}
void hub_init_func3(work_item* ws) {
    usb_hub* hub = container_of(to_delayed_work(ws), usb_hub, init_work);
    hub_activate(hub, HUB_INIT3);
}

void hub_port_disable(usb_hub* hub, int port1, bool set_state);

// Start-up is cut into stages so that probing does not sleep: HUB_INIT powers the ports and
// returns, HUB_INIT2 looks at them once power is good, HUB_INIT3 starts the polling. Resume and
// post-reset callers run through the same code in one call and sleep where needed.
void hub_activate(usb_hub* hub, hub_activation_type type) {
    usb_device* hdev = hub->hdev;
    bool need_debounce_delay = false;
    if (type == HUB_INIT2) goto init2;
    if (type == HUB_INIT3) goto init3;
    if (type == HUB_INIT) {
        unsigned delay = hub_power_on(hub, false);
        // Awake until its ports have been looked at (stage 3).
        usb_autopm_get_interface_no_resume(hub->intf());
        INIT_DELAYED_WORK(&hub->init_work, hub_init_func2);
        queue_delayed_work(system_power_efficient_wq, &hub->init_work, msecs_to_jiffies(delay));
        return;
    } else if (type == HUB_POST_RESET || type == HUB_RESET_RESUME) {
        hub_power_on(hub, true);
    }
// Looks at every port and notes in change_bits those that hub_event must handle. Nothing is
// enumerated here.
init2:
    for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
        usb_device* udev = hub->ports[port1 - 1]->child;
        u16 portstatus = 0, portchange = 0;
        hub_port_status(hub, port1, &portstatus, &portchange);
        // A port may stay enabled only on a plain resume with a connected child that is still
        // attached. In the other cases the core has no usable device behind it, and the local copy
        // of the status is changed too, so the tests below see it as disabled.
        if ((portstatus & USB_PORT_STAT_ENABLE) &&
            (type != HUB_RESUME || !(portstatus & USB_PORT_STAT_CONNECTION) || !udev ||
             udev->state == USB_STATE_NOTATTACHED)) {
            portstatus &= ~USB_PORT_STAT_ENABLE;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
        }
        // Latched change bits are cleared in the hub, as they would otherwise be reported again.
        // Any of the three means the port was unsettled a moment ago, hence the debounce pause
        // further down.
        if (portchange & USB_PORT_STAT_C_CONNECTION) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        }
        if (portchange & USB_PORT_STAT_C_ENABLE) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
        }
        if (portchange & USB_PORT_STAT_C_RESET) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
        }
        // An empty port or a new connection means the device taken out by usb_remove_device is no
        // longer the one there, so the port may enumerate again.
        if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
            clear_bit(port1, hub->removed_bits);
        // No usable child: the port needs work if a stale child must be removed, something is
        // plugged in, or over-current is reported. An empty quiet port is left alone.
        if (!udev || udev->state == USB_STATE_NOTATTACHED) {
            if (udev || (portstatus & USB_PORT_STAT_CONNECTION) || (portstatus & USB_PORT_STAT_OVERCURRENT))
                set_bit(port1, hub->change_bits);
        } else if (portstatus & USB_PORT_STAT_ENABLE) {
            if (portchange) set_bit(port1, hub->change_bits);
        } else if (udev->persist_enabled) {
            // Its resume resets it in place and checks it.
            udev->reset_resume = 1;
            if (test_bit(port1, hub->power_bits)) set_bit(port1, hub->change_bits);
        } else {
            // The port is disabled and the child may not persist over a power loss, so it is
            // marked gone here and hub_event disconnects it.
            usb_set_device_state(udev, USB_STATE_NOTATTACHED);
            set_bit(port1, hub->change_bits);
        }
    }
    // During start-up the pause is a second delayed work, so HUB_INIT3 carries on at init3 after
    // 100 ms; the other types sleep it out.
    if (need_debounce_delay) {
        if (type == HUB_INIT2) {
            INIT_DELAYED_WORK(&hub->init_work, hub_init_func3);
            queue_delayed_work(system_power_efficient_wq, &hub->init_work, msecs_to_jiffies(HUB_DEBOUNCE_STABLE));
            return;
        }
        msleep(HUB_DEBOUNCE_STABLE);
    }
init3:
    // Cleared before the URB goes out and the work is kicked: hub_irq would not resubmit, and
    // hub_event would skip the ports, while it is set.
    hub->quiescing = 0;
    if (int status = usb_submit_urb(hub->urb, GFP_NOIO); status < 0)
        dev_err(hub->intfdev, "activate --> %d\n", status);
    if (hub->has_indicators && blinkenlights)
        queue_delayed_work(system_power_efficient_wq, &hub->leds, LED_CYCLE_PERIOD);
    // Kicked even if no status change has come in, because change_bits filled above produce no
    // interrupt of their own.
    kick_hub_wq(hub);
    // Gives back the reference taken in the HUB_INIT stage. A resume or reset took none here and
    // must not drop one.
    if (type == HUB_INIT || type == HUB_INIT2 || type == HUB_INIT3) usb_autopm_put_interface_async(hub->intf());
}

// Order matters: the pending start-up stage is cancelled first, since it would clear quiescing and
// submit the URB again; only then is the flag set and the URB killed.
void hub_quiesce(usb_hub* hub, hub_quiescing_type type) {
    cancel_delayed_work_sync(&hub->init_work);
    hub->quiescing = 1;
    // Suspend keeps the children, which sleep along with the hub. Any other stop, a reset
    // included, disconnects them and lets hub_activate find them anew.
    if (type != HUB_SUSPEND) {
        for (int i = 0; i < hub->hdev->maxchild; ++i)
            if (hub->ports[i]->child) usb_disconnect(&hub->ports[i]->child);
    }
    usb_kill_urb(hub->urb);
    if (hub->has_indicators) cancel_delayed_work_sync(&hub->leds);
    if (hub->tt.hub) flush_work(&hub->tt.clear_work);
}

// Works off the list filled by usb_hub_clear_tt_buffer, telling the hub to drop a stuck split
// transaction from its transaction translator's buffer.
void hub_tt_work(work_item* work) {
    usb_hub* hub = container_of(work, usb_hub, tt.clear_work);
    unsigned long flags;
    spin_lock_irqsave(&hub->tt.lock, flags);
    while (!list_empty(&hub->tt.clear_list)) {
        auto* clear = list_first_entry(&hub->tt.clear_list, usb_tt_clear, clear_list);
        list_del(&clear->clear_list);
        // Control transfers sleep, so the spinlock is dropped for each entry. The entry is already
        // off the list and belongs to this loop, and the list is tested afresh after relocking
        // because new entries may have been added.
        spin_unlock_irqrestore(&hub->tt.lock, flags);
        usb_device* hdev = hub->hdev;
        int status = 0;
        // Bits 11 and 12 hold the transfer type, 0 being control. A control endpoint can have a
        // buffer in each direction, so it is cleared once with the direction bit (0x8000) flipped
        // and once as given.
        if ((clear->devinfo >> 11 & 3) == 0)  // control: both directions
            status = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_CLEAR_TT_BUFFER, USB_RT_PORT,
                                     u16(clear->devinfo ^ 0x8000), u16(clear->tt), nullptr, 0, 1000);
        if (status >= 0)
            status = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_CLEAR_TT_BUFFER, USB_RT_PORT,
                                     u16(clear->devinfo), u16(clear->tt), nullptr, 0, 1000);
        if (status && status != -ENODEV)
            dev_err(&hdev->dev, "clear tt %d (%04x) error %d\n", clear->tt, clear->devinfo, status);
        // The controller is told even when the request failed; it may be holding the endpoint back
        // until this call. The entry is freed only afterwards, as it carries the hcd and ep used
        // here.
        const hc_driver* drv = clear->hcd->driver;
        if (drv->clear_tt_buffer_complete) drv->clear_tt_buffer_complete(clear->hcd, clear->ep);
        kfree(clear);
        spin_lock_irqsave(&hub->tt.lock, flags);
    }
    spin_unlock_irqrestore(&hub->tt.lock, flags);
}

// Reads what the hub is, works out its power budget, sets up the status URB and creates the port
// devices, then hands over to hub_activate. On failure it frees nothing itself: hub_probe calls
// hub_disconnect, which releases whatever was set up.
int hub_configure(usb_hub* hub, usb_endpoint_descriptor* endpoint) {
    usb_device* hdev = hub->hdev;
    device* hub_dev = hub->intfdev;
    const char* message = "out of memory";
    int ret;
    unsigned pipe;
    int maxp;
    u16 hubstatus, hubchange;
    u16 wHubCharacteristics;
    unsigned full_load = 500, unit_load = 100;

    // Separate heap buffers, as they are handed to USB transfers. Eight bytes of status bitmap are
    // enough because maxp is capped at 8 below.
    hub->buffer = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
    hub->status = static_cast<usb_hub_status*>(kmalloc(sizeof(usb_hub_status), GFP_KERNEL));
    hub->descriptor = static_cast<usb_hub_descriptor*>(kzalloc(sizeof(usb_hub_descriptor), GFP_KERNEL));
    if (!hub->buffer || !hub->status || !hub->descriptor) {
        ret = -ENOMEM;
        goto fail;
    }
    mutex_init(&hub->status_mutex);
    ret = get_hub_descriptor(hdev, hub->descriptor);
    if (ret < 0) {
        message = "can't read hub descriptor";
        goto fail;
    }
    // Checked before ports is allocated and before any port number is used as an index into the
    // per-port bitmaps.
    if (hub->descriptor->bNbrPorts > USB_MAXCHILDREN) {
        message = "hub has too many ports!";
        ret = -ENODEV;
        goto fail;
    }
    if (hub->descriptor->bNbrPorts == 0) {
        message = "hub doesn't have any ports!";
        ret = -ENODEV;
        goto fail;
    }
    {
        int n = hub->descriptor->bNbrPorts;
        dev_info(hub_dev, "%d port%s detected\n", n, plural(n));
        hub->ports = static_cast<usb_port**>(kzalloc(n * sizeof(usb_port*), GFP_KERNEL));
        if (!hub->ports) {
            ret = -ENOMEM;
            goto fail;
        }
    }
    wHubCharacteristics = hub->descriptor->wHubCharacteristics;
    if (hub_is_superspeed(hdev)) {
        unit_load = 150;
        full_load = 900;
    }
    spin_lock_init(&hub->tt.lock);
    INIT_LIST_HEAD(&hub->tt.clear_list);
    INIT_WORK(&hub->tt.clear_work, hub_tt_work);
    // The device protocol tells how a high-speed hub serves slower devices: 0 has no transaction
    // translator, 1 has one for the whole hub, 2 can have one per port.
    switch (hdev->descriptor.bDeviceProtocol) {
    case 0: break;
    case 1: hub->tt.hub = hdev; break;
    case 2:
        // Alternate setting 1 switches on one translator per port. If the hub refuses, multi stays
        // 0 and usb_hub_clear_tt_buffer addresses the single translator, so the hub still works.
        ret = usb_set_interface(hdev, 0, 1);
        if (ret == 0)
            hub->tt.multi = 1;
        else
            dev_err(hub_dev, "Using single TT (err %d)\n", ret);
        hub->tt.hub = hdev;
        break;
    default: break;
    }
    // The field steps by 0x20 and each step adds 666: 0x20 gives 1332 and 0x60 gives 2664. Field
    // value 0 also occurs on hubs without a translator, so there the protocol decides whether a
    // time is set at all.
    switch (wHubCharacteristics & HUB_CHAR_TTTT) {
    case 0x00:
        if (hdev->descriptor.bDeviceProtocol != 0) hub->tt.think_time = 666;
        break;
    case 0x20: hub->tt.think_time = 666 * 2; break;
    case 0x40: hub->tt.think_time = 666 * 3; break;
    case 0x60: hub->tt.think_time = 666 * 4; break;
    }
    if (wHubCharacteristics & HUB_CHAR_PORTIND) hub->has_indicators = 1;

    u16 devstat;
    ret = usb_get_status(hdev, USB_RECIP_DEVICE, 0, &devstat);
    if (ret) {
        message = "can't get hub status";
        goto fail;
    }
    if (!hdev->parent) {
        usb_hcd* hcd = bus_to_hcd(hdev->bus);
        // Without a budget from the controller a root hub is taken to feed all ports fully: four
        // ports at 500 mA make 2000, so each gets 500 and limited_power stays clear. A budget of
        // 200 gives mA_per_port 200 and sets limited_power.
        hdev->bus_mA = u16(hcd->power_budget ? hcd->power_budget : full_load * hub->descriptor->bNbrPorts);
        if (hdev->bus_mA >= full_load) {
            hub->mA_per_port = full_load;
        } else {
            hub->mA_per_port = hdev->bus_mA;
            hub->limited_power = 1;
        }
    } else if ((devstat & (1 << USB_DEVICE_SELF_POWERED)) == 0) {
        // A bus-powered hub shares out what is left of its own supply, one unit load per port.
        // With bus_mA 500 and 100 for itself, 400 remains: four ports at 100 fit, five would need
        // 500 and bring the warning.
        int remaining = hdev->bus_mA - hub->descriptor->bHubContrCurrent;
        hub->limited_power = 1;
        if (remaining < int(hub->descriptor->bNbrPorts * unit_load))
            dev_warn(hub_dev, "insufficient power available to use all downstream ports\n");
        hub->mA_per_port = unit_load;
    } else {
        hub->mA_per_port = full_load;
    }
    ret = hub_hub_status(hub, &hubstatus, &hubchange);
    if (ret < 0) {
        message = "can't get hub status";
        goto fail;
    }
    pipe = usb_rcvintpipe(hdev, endpoint->bEndpointAddress & 0xf);
    maxp = usb_endpoint_maxp(endpoint);
    // Keeps a transfer within hub->buffer, whatever packet size the endpoint claims.
    if (maxp > 8) maxp = 8;
    hub->urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!hub->urb) {
        ret = -ENOMEM;
        goto fail;
    }
    usb_fill_int_urb(hub->urb, hdev, pipe, hub->buffer, maxp, hub_irq, hub, endpoint->bInterval);
    if (hub->has_indicators && blinkenlights) hub->indicator[0] = INDICATOR_CYCLE;
    mutex_lock(&usb_port_peer_mutex);
    {
        int i;
        for (i = 0; i < hub->descriptor->bNbrPorts; ++i) {
            ret = usb_hub_create_port_device(hub, i + 1);
            if (ret < 0) {
                dev_err(hub->intfdev, "couldn't create port%d device.\n", i + 1);
                break;
            }
        }
        // maxchild becomes the number of ports really created, even when the loop stopped early,
        // so hub_disconnect removes exactly those. Setting it also makes usb_hub_to_struct_hub
        // start to return this hub.
        hdev->maxchild = i;
    }
    mutex_unlock(&usb_port_peer_mutex);
    if (ret < 0) goto fail;
    // Controllers that keep their own record of hubs learn about the translator here, before any
    // child can be enumerated below it.
    if (bus_to_hcd(hdev->bus)->driver->update_hub_device) {
        ret = bus_to_hcd(hdev->bus)->driver->update_hub_device(bus_to_hcd(hdev->bus), hdev, &hub->tt, GFP_KERNEL);
        if (ret < 0) {
            message = "can't update HCD hub info";
            goto fail;
        }
    }
    // Ports may power off from now on, when their policy allows.
    for (int i = 0; i < hdev->maxchild; ++i) pm_runtime_put(&hub->ports[i]->dev);
    usb_hub_adjust_deviceremovable(hdev, hub->descriptor);
    hub_activate(hub, HUB_INIT);
    return 0;

fail:
    dev_err(hub_dev, "config failed, %s (err %d)\n", message, ret);
    return ret;
}

void hub_disconnect(usb_interface* intf);

// Checks that the interface looks like a hub, allocates the structure with one kref, which
// hub_disconnect drops, and configures it. The match entry's driver_info selects the quirk.
int hub_probe(usb_interface* intf, const usb_id_entry* id) {
    usb_altsetting* desc = intf->cur_altsetting;
    usb_device* hdev = interface_to_usbdev(intf);
    // A hub allowed to autosuspend (power/control) sleeps as soon as
    // nothing below it is awake, and a device below that signals resume
    // wakes it. Hubs are allowed to, from binding on (a root hub when its
    // controller can suspend and resume its bus); the glue may forbid it
    // for its root hubs afterwards.
    if (hdev->dev.power.autosuspend_delay >= 0) pm_runtime_set_autosuspend_delay(&hdev->dev, 0);
    const hc_driver* hc = bus_to_hcd(hdev->bus)->driver;
    if (hdev->parent || (hc->bus_suspend && hc->bus_resume)) usb_enable_autosuspend(hdev);
    if (hdev->level == MAX_TOPO_LEVEL) {
        dev_err(&intf->dev, "Unsupported bus topology: hub nested too deep\n");
        return -E2BIG;
    }
    usb_endpoint_descriptor* endpoint;
    // A hub interface has exactly one endpoint, an interrupt IN. The comma expression sets
    // endpoint before its direction and type are tested, and it is evaluated only when the
    // endpoint count is 1.
    if ((desc->desc.bInterfaceSubClass != 0 && desc->desc.bInterfaceSubClass != 1) ||
        desc->desc.bNumEndpoints != 1 ||
        !(endpoint = &desc->endpoint[0].desc, usb_endpoint_dir_in(endpoint) && usb_endpoint_xfer_int(endpoint))) {
        dev_err(&intf->dev, "bad descriptor, ignoring hub\n");
        return -EIO;
    }
    dev_info(&intf->dev, "USB hub found\n");
    auto* hub = static_cast<usb_hub*>(kzalloc(sizeof(usb_hub), GFP_KERNEL));
    if (!hub) return -ENOMEM;
    kref_init(&hub->kref);
    hub->intfdev = &intf->dev;
    hub->hdev = hdev;
    INIT_DELAYED_WORK(&hub->leds, led_work);
    // Given no function yet; hub_activate sets the stage to run. The initialisation lets
    // hub_quiesce cancel the work even when configuring fails before the first stage.
    INIT_DELAYED_WORK(&hub->init_work, nullptr);
    INIT_WORK(&hub->events, hub_event);
    // These two references are released in hub_release and not in hub_disconnect, since queued
    // event work still uses hdev and the interface.
    get_device(&intf->dev);
    usb_get_dev(hdev);
    usb_set_intfdata(intf, hub);
    intf->needs_remote_wakeup = 1;
    // Its ports are devices of their own; an awake port does not keep the
    // hub awake (the hub's own rules do).
    intf->dev.power.ignore_children = 1;
    // Counted before hub_configure, because hub_disconnect, which also cleans up a failed
    // configuration, takes the count down again.
    if (hdev->speed == USB_SPEED_HIGH) ++highspeed_hubs;
    if (id->driver_info & 1) hub->quirk_check_port_auto_suspend = 1;
    if (hub_configure(hub, endpoint) >= 0) return 0;
    hub_disconnect(intf);
    return -ENODEV;
}

// usbfs asks a hub, through its interface, which device sits on each
// port: the port count, then each child's number or 0.
constexpr unsigned USBDEVFS_HUB_PORTINFO = 0x40805513;  // read, 'U', 19, 128 bytes

// For a four-port hub with device number 7 on port 2 the buffer becomes 4, 0, 7, 0, 0 and the
// return value is 5, the number of bytes filled.
int hub_ioctl(usb_interface* intf, unsigned int code, void* user_data) {
    if (code != USBDEVFS_HUB_PORTINFO) return -ENOSYS;
    usb_device* hdev = interface_to_usbdev(intf);
    auto* hub = static_cast<usb_hub*>(usb_get_intfdata(intf));
    auto* info = static_cast<u8*>(user_data);  // 128 bytes: the count, then up to 127 ports
    // hub_disconnect clears maxchild and the interface data under the same lock, and child
    // pointers are changed under it, so the count and the children read here belong together.
    spin_lock_irq(&device_state_lock);
    const int nports = hdev->devnum <= 0 || !hub ? 0 : hdev->maxchild < 127 ? hdev->maxchild : 127;
    info[0] = static_cast<u8>(nports);
    for (int i = 0; i < nports; i++) {
        const usb_device* child = hub->ports[i]->child;
        info[1 + i] = child ? static_cast<u8>(child->devnum) : 0;
    }
    spin_unlock_irq(&device_state_lock);
    return nports + 1;
}

// Stops all activity first, then makes the hub unreachable for lookups, and only then frees its
// parts. The structure itself may live on until hub_release.
void hub_disconnect(usb_interface* intf) {
    auto* hub = static_cast<usb_hub*>(usb_get_intfdata(intf));
    usb_device* hdev = interface_to_usbdev(intf);
    // Keeps kick_hub_wq from queueing more work, and makes a hub_event that is already queued
    // leave before it touches the ports freed below.
    hub->disconnected = 1;
    hub->error = 0;
    hub_quiesce(hub, HUB_DISCONNECT);
    mutex_lock(&usb_port_peer_mutex);
    spin_lock_irq(&device_state_lock);
    const int port1_max = hdev->maxchild;
    // With maxchild 0 and no interface data, usb_hub_to_struct_hub returns null, so later callers
    // no longer reach the ports array. The old count is kept in port1_max for the removal loop.
    hdev->maxchild = 0;
    usb_set_intfdata(intf, nullptr);
    spin_unlock_irq(&device_state_lock);
    for (int port1 = port1_max; port1 > 0; --port1) usb_hub_remove_port_device(hub, port1);
    mutex_unlock(&usb_port_peer_mutex);
    if (hub->hdev->speed == USB_SPEED_HIGH) --highspeed_hubs;
    usb_free_urb(hub->urb);
    intf->dev.power.ignore_children = 0;
    kfree(hub->ports);
    kfree(hub->descriptor);
    kfree(hub->status);
    kfree(hub->buffer);
    kref_put(&hub->kref, hub_release);
}

// A port's power change in flight ends before the reset goes on.
void wait_for_port_pm(usb_hub* hub) {
    for (int i = 0; i < hub->hdev->maxchild; ++i) pm_runtime_barrier(&hub->ports[i]->dev);
}

// Paired with hub_post_reset around a reset of the hub itself. The quiesce disconnects all
// children, which would lose their addresses in the reset anyway.
int hub_pre_reset(usb_interface* intf) {
    auto* hub = static_cast<usb_hub*>(usb_get_intfdata(intf));
    hub_quiesce(hub, HUB_PRE_RESET);
    hub->in_reset = 1;
    wait_for_port_pm(hub);
    return 0;
}

// in_reset is cleared before the ports are used again; HUB_POST_RESET then powers them and looks
// at each as if newly found.
int hub_post_reset(usb_interface* intf) {
    auto* hub = static_cast<usb_hub*>(usb_get_intfdata(intf));
    hub->in_reset = 0;
    wait_for_port_pm(hub);
    hub_activate(hub, HUB_POST_RESET);
    return 0;
}

// Devices a sleeping device or hub may be woken by: itself, and for a hub
// the ones below it.
unsigned wakeup_enabled_descendants(usb_device* udev) {
    // A child hub has already summed up its own subtree in hub_suspend, so the total travels
    // upwards: a hub that may wake the system, with two such devices below it, counts as 3.
    usb_hub* hub = usb_hub_to_struct_hub(udev);
    return udev->do_remote_wakeup + (hub ? hub->wakeup_enabled_descendants : 0);
}

// Children have to be asleep before their hub. An autosuspend is refused with -EBUSY if one is
// not; a system sleep only warns and goes on.
int hub_suspend(usb_interface* intf, pm_message_t msg) {
    auto* hub = static_cast<usb_hub*>(usb_get_intfdata(intf));
    usb_device* hdev = hub->hdev;
    hub->wakeup_enabled_descendants = 0;
    for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
        usb_device* child = hub->ports[port1 - 1]->child;
        if (!child) continue;
        if (child->can_submit) {
            dev_warn(&hub->ports[port1 - 1]->dev, "device %s not suspended yet\n", dev_name(&child->dev));
            if (msg.event & PM_EVENT_AUTO) return -EBUSY;
        }
        hub->wakeup_enabled_descendants += wakeup_enabled_descendants(child);
    }
    // On hubs with this quirk a port change just before the suspend might not raise a wakeup, so
    // each port is read first. A pending change stops an autosuspend; in a system sleep it is
    // reported as a wakeup event.
    if (hdev->do_remote_wakeup && hub->quirk_check_port_auto_suspend) {
        for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
            u16 portstatus, portchange;
            if (hub_port_status(hub, port1, &portstatus, &portchange) == 0 && portchange) {
                if (msg.event & PM_EVENT_AUTO) return -EBUSY;
                pm_wakeup_event(&hdev->dev, 2000);
            }
        }
    }
    hub_quiesce(hub, HUB_SUSPEND);
    return 0;
}

// The ports kept their state, so hub_activate leaves enabled ports with live children alone,
// unlike in hub_reset_resume.
int hub_resume(usb_interface* intf) {
    hub_activate(static_cast<usb_hub*>(usb_get_intfdata(intf)), HUB_RESUME);
    return 0;
}

// The hub lost its state while asleep: ports are powered again, and children that may persist are
// marked for a reset-resume, the rest as gone.
int hub_reset_resume(usb_interface* intf) {
    hub_activate(static_cast<usb_hub*>(usb_get_intfdata(intf)), HUB_RESET_RESUME);
    return 0;
}

// The vendor entry stands first and carries driver_info 1, which hub_probe turns into the port
// check before autosuspend; the two general entries match by device class or interface class. The
// empty entry ends the table.
constexpr usb_id_entry hub_id_table[] = {
    {.match_flags = USB_ID_MATCH_VENDOR | USB_ID_MATCH_INT_CLASS, .idVendor = 0x05e3, .idProduct = 0,
     .bcdDevice_lo = 0, .bcdDevice_hi = 0, .bDeviceClass = 0, .bDeviceSubClass = 0, .bDeviceProtocol = 0,
     .bInterfaceClass = USB_CLASS_HUB, .bInterfaceSubClass = 0, .bInterfaceProtocol = 0, .bInterfaceNumber = 0,
     .driver_info = 1},
    {.match_flags = USB_ID_MATCH_DEV_CLASS, .idVendor = 0, .idProduct = 0, .bcdDevice_lo = 0, .bcdDevice_hi = 0,
     .bDeviceClass = USB_CLASS_HUB, .bDeviceSubClass = 0, .bDeviceProtocol = 0, .bInterfaceClass = 0,
     .bInterfaceSubClass = 0, .bInterfaceProtocol = 0, .bInterfaceNumber = 0, .driver_info = 0},
    {.match_flags = USB_ID_MATCH_INT_CLASS, .idVendor = 0, .idProduct = 0, .bcdDevice_lo = 0, .bcdDevice_hi = 0,
     .bDeviceClass = 0, .bDeviceSubClass = 0, .bDeviceProtocol = 0, .bInterfaceClass = USB_CLASS_HUB,
     .bInterfaceSubClass = 0, .bInterfaceProtocol = 0, .bInterfaceNumber = 0, .driver_info = 0},
    {},
};

// Having both pre_reset and post_reset lets usb_reset_device reset a hub while this driver stays
// bound, which hub_event relies on when it recovers a failing hub.
usb_driver hub_driver = {
    .name = "hub",
    .probe = hub_probe,
    .disconnect = hub_disconnect,
    .unlocked_ioctl = hub_ioctl,
    .suspend = hub_suspend,
    .resume = hub_resume,
    .reset_resume = hub_reset_resume,
    .pre_reset = hub_pre_reset,
    .post_reset = hub_post_reset,
    .id_table = hub_id_table,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 0,
    .soft_unbind = 0,
};

// --- Port reset and enumeration -------------------------------------------------------

int hub_port_wait_reset(usb_hub* hub, int port1, usb_device* udev, unsigned delay) {
    // Polls until the hub reports the reset finished, then reads the result from the last status.
    // -EBUSY means the reset did not finish or the port was not enabled, and the caller tries
    // again; -ENOTCONN means the device left. On success udev gets the speed found.
    u16 portstatus = 0, portchange = 0;
    int delay_time;
    for (delay_time = 0; delay_time < HUB_RESET_TIMEOUT; delay_time += int(delay)) {
        msleep(delay);
        int ret = hub_port_status(hub, port1, &portstatus, &portchange);
        if (ret < 0) return ret;
        if (!(portstatus & USB_PORT_STAT_RESET)) break;
        // After three short waits the polling slows down. Starting with 10 ms, delay_time runs 0,
        // 10, 20, 220, 420, 620 and ends the loop at 820, so the port is read at most six times.
        if (delay_time >= 2 * HUB_SHORT_RESET_TIME) delay = HUB_LONG_RESET_TIME;
    }
    if (portstatus & USB_PORT_STAT_RESET) return -EBUSY;
    if (!(portstatus & USB_PORT_STAT_CONNECTION)) return -ENOTCONN;
    // A connection change during the reset may mean another device is there now, so even a
    // connected port counts as lost.
    if (portchange & USB_PORT_STAT_C_CONNECTION) return -ENOTCONN;
    if (!(portstatus & USB_PORT_STAT_ENABLE)) return -EBUSY;
    if (!udev) return 0;
    // The speed is known only now, because it is settled during the reset. Full speed is what
    // remains when neither the high-speed nor the low-speed bit is set.
    if (hub_is_wusb(hub))
        udev->speed = USB_SPEED_WIRELESS;
    else if (portstatus & USB_PORT_STAT_HIGH_SPEED)
        udev->speed = USB_SPEED_HIGH;
    else if (portstatus & USB_PORT_STAT_LOW_SPEED)
        udev->speed = USB_SPEED_LOW;
    else
        udev->speed = USB_SPEED_FULL;
    return 0;
}

int hub_port_reset(usb_hub* hub, int port1, usb_device* udev, unsigned delay, bool warm) {
    if (warm) {
        dev_err(hub->intfdev, "only USB3 hub support warm reset\n");
        return -EINVAL;
    }
    // Port resets share this semaphore as readers and may overlap. Whoever takes it for writing
    // waits for those in progress and holds off new ones.
    down_read(&ehci_cf_port_reset_rwsem);
    int status = -ENODEV;
    for (int i = 0; i < PORT_RESET_TRIES; ++i) {
        status = set_port_feature(hub->hdev, port1, USB_PORT_FEAT_RESET);
        if (status == -ENODEV) {
            // the hub is gone
        } else if (status) {
            dev_err(&hub->ports[port1 - 1]->dev, "cannot %sreset (err = %d)\n", "", status);
        } else {
            status = hub_port_wait_reset(hub, port1, udev, delay);
        }
        // Success, a vanished device and a vanished hub are final. Anything else is tried again,
        // up to five times, with the long delay.
        if (status == 0 || status == -ENOTCONN || status == -ENODEV) {
            if (status == 0) {
                // Recovery time after a reset, before anything is sent to the device.
                msleep(10 + 40);
                if (udev) {
                    udev->devnum = 0;  // the device answers at address 0 now
                    usb_hcd* hcd = bus_to_hcd(udev->bus);
                    if (hcd->driver->reset_device) hcd->driver->reset_device(hcd, udev);
                }
            }
            // The change bit is cleared on all three outcomes, or the hub would report this reset
            // as a new port event.
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_RESET);
            // USB_STATE_DEFAULT is what hub_set_address requires next.
            if (udev) usb_set_device_state(udev, status ? USB_STATE_NOTATTACHED : USB_STATE_DEFAULT);
            goto done;
        }
        delay = HUB_LONG_RESET_TIME;
    }
    dev_err(&hub->ports[port1 - 1]->dev, "Cannot enable. Maybe the USB cable is bad?\n");
done:
    up_read(&ehci_cf_port_reset_rwsem);
    return status;
}

// With set_state the child is marked not attached before the request, so that the core stops using
// it even if the request fails. A hub with a recorded error gets no request at all, since it is
// not answering properly.
void hub_port_disable(usb_hub* hub, int port1, bool set_state) {
    usb_device* udev = hub->ports[port1 - 1]->child;
    int ret = 0;
    if (set_state && udev) usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    if (!hub->error) ret = usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_ENABLE);
    if (ret && ret != -ENODEV) dev_err(&hub->ports[port1 - 1]->dev, "cannot disable (err = %d)\n", ret);
}

void update_devnum(usb_device* udev, int devnum) {
    // The devmap bit stays with the number chosen; only the address the
    // device answers at changes.
    udev->devnum = devnum;
}

// Moves a device from the default to the addressed state and resets endpoint 0 to match. A device
// already addressed counts as success, which makes a repeated call harmless; any other state gives
// -EINVAL.
int hub_set_address(usb_device* udev, int devnum) {
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    // When the controller does the addressing itself, the number does not go out in a request from
    // here and is not checked. Otherwise numbers up to 1 are refused.
    if (!hcd->driver->address_device && devnum <= 1) return -EINVAL;
    if (udev->state == USB_STATE_ADDRESS) return 0;
    if (udev->state != USB_STATE_DEFAULT) return -EINVAL;
    int retval;
    if (hcd->driver->address_device)
        retval = hcd->driver->address_device(hcd, udev);
    else
        retval = usb_control_msg(udev, usb_sndaddr0pipe(), USB_REQ_SET_ADDRESS, 0, u16(devnum), 0, nullptr, 0,
                                 USB_CTRL_SET_TIMEOUT);
    if (retval == 0) {
        update_devnum(udev, devnum);
        usb_set_device_state(udev, USB_STATE_ADDRESS);
        usb_ep0_reinit(udev);
    }
    return retval;
}

// Resets the port, addresses the device and reads its device descriptor, both for a new device and
// when resetting a known one. Callers hold the port's status_lock. retry_counter picks the scheme
// through use_new_scheme; on failure the port is disabled and udev->devnum restored.
int hub_port_init(usb_hub* hub, usb_device* udev, int port1, int retry_counter) {
    usb_device* hdev = hub->hdev;
    usb_hcd* hcd = bus_to_hcd(hdev->bus);
    unsigned delay = HUB_SHORT_RESET_TIME;
    const usb_device_speed oldspeed = udev->speed;
    // hub_port_reset sets udev->devnum to 0, so the number chosen earlier is kept here for
    // hub_set_address and for the failure path.
    const int devnum = udev->devnum;
    const char* speed;
    int retval, i, j;

    if (!hdev->parent) delay = HUB_ROOT_RESET_TIME;
    if (oldspeed == USB_SPEED_LOW) delay = HUB_LONG_RESET_TIME;

    // A device answers at address 0 from its reset until it is addressed. Only one on a bus may do
    // so at a time, so the mutex is held from the first reset to the end.
    mutex_lock(&hdev->bus->usb_address0_mutex);
    retval = hub_port_reset(hub, port1, udev, delay, false);
    if (retval < 0) goto fail;
    retval = -ENODEV;
    // A known device that comes back at another speed is refused, as its descriptors and endpoint
    // setup no longer fit. A new one has USB_SPEED_UNKNOWN and passes.
    if (oldspeed != USB_SPEED_UNKNOWN && oldspeed != udev->speed) goto fail;
    // First guess for endpoint 0, enough to read the start of the descriptor. Full-speed devices
    // may really use 8, 16, 32 or 64; the value is corrected below once bMaxPacketSize0 is known.
    switch (udev->speed) {
    case USB_SPEED_SUPER:
    case USB_SPEED_WIRELESS: udev->ep0.desc.wMaxPacketSize = 512; break;
    case USB_SPEED_HIGH:
    case USB_SPEED_FULL: udev->ep0.desc.wMaxPacketSize = 64; break;
    case USB_SPEED_LOW: udev->ep0.desc.wMaxPacketSize = 8; break;
    default: goto fail;
    }
    speed = udev->speed == USB_SPEED_WIRELESS ? "variable speed Wireless" : usb_speed_string(udev->speed);
    dev_info(&udev->dev, "%s %s USB device number %d using %s\n", udev->config ? "reset" : "new", speed, devnum,
             hcd->driver->description);

    // Slower devices below a high-speed hub need a transaction translator. If the parent is
    // already behind one, the device uses the same one; else this hub must provide it, and ttport
    // is the port on that hub.
    if (hdev->tt) {
        udev->tt = hdev->tt;
        udev->ttport = hdev->ttport;
    } else if (udev->speed != USB_SPEED_HIGH && hdev->speed == USB_SPEED_HIGH) {
        if (!hub->tt.hub) {
            dev_err(&udev->dev, "parent hub has no TT\n");
            retval = -EINVAL;
            goto fail;
        }
        udev->tt = &hub->tt;
        udev->ttport = port1;
    }

    for (i = 0; i < GET_DESCRIPTOR_TRIES; ++i, msleep(100)) {
        // New scheme: read the descriptor at address 0, reset, then set the address. Old scheme:
        // set the address straight away, then read eight bytes.
        if (use_new_scheme(retry_counter)) {
            if (hcd->driver->enable_device && udev->state == USB_STATE_DEFAULT) {
                retval = hcd->driver->enable_device(hcd, udev);
                if (retval < 0) {
                    dev_err(&udev->dev, "hub failed to enable device, error %d\n", retval);
                    goto fail;
                }
            }
            auto* buf = static_cast<usb_device_descriptor*>(kmalloc(64, GFP_NOIO));
            if (!buf) {
                retval = -ENOMEM;
                continue;
            }
            int r = 0;
            for (j = 0; j < 3; ++j) {
                // Zeroed before each try, so that a transfer which brings no data cannot be
                // mistaken for the previous answer.
                buf->bMaxPacketSize0 = 0;
                r = usb_control_msg(udev, usb_rcvaddr0pipe(), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8,
                                    0, buf, 64, initial_descriptor_timeout);
                // Only the packet size and the type byte matter, so a short or failed transfer
                // that still brought both counts as good: r is set to 0 whatever the transfer
                // returned. Anything else is -EPROTO or the transfer's own error.
                switch (buf->bMaxPacketSize0) {
                case 8:
                case 16:
                case 32:
                case 64:
                case 255:
                    if (buf->bDescriptorType == USB_DT_DEVICE) {
                        r = 0;
                        break;
                    }
                    [[fallthrough]];
                default:
                    if (r >= 0) r = -EPROTO;
                    break;
                }
                if (r == 0) break;
            }
            udev->descriptor.bMaxPacketSize0 = buf->bMaxPacketSize0;
            kfree(buf);
            const usb_device_speed speed_before = udev->speed;
            // The device is reset again after the 64-byte read, whether the read worked or not, so
            // it starts the address request from a known state. This also puts udev back to
            // USB_STATE_DEFAULT.
            retval = hub_port_reset(hub, port1, udev, delay, false);
            if (retval < 0) goto fail;
            if (speed_before != udev->speed) {
                retval = -ENODEV;
                goto fail;
            }
            if (r) {
                if (r != -ENODEV) dev_err(&udev->dev, "device descriptor read/64, error %d\n", r);
                retval = -EMSGSIZE;
                // The loop step sleeps 100 ms before the next try. When both tries fail, -EMSGSIZE
                // reaches the caller, which moves on to its next attempt and perhaps the other
                // scheme.
                continue;
            }
        }
        if (!hub_is_wusb(hub)) {
            for (j = 0; j < SET_ADDRESS_TRIES; ++j) {
                retval = hub_set_address(udev, devnum);
                if (retval >= 0) break;
                msleep(200);
            }
            if (retval < 0) {
                if (retval != -ENODEV)
                    dev_err(&udev->dev, "device not accepting address %d, error %d\n", devnum, retval);
                goto fail;
            }
            msleep(10);
            // The packet size was learned at address 0 already, so the eight-byte read below is
            // needed only by the old scheme and wireless devices. retval is 0 here and passes the
            // check after the loop.
            if (use_new_scheme(retry_counter)) break;
        }
        // Eight bytes reach just far enough to include bMaxPacketSize0 and fit into one packet at
        // any speed.
        retval = usb_get_device_descriptor(udev, 8);
        if (retval < 8) {
            if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/8, error %d\n", retval);
            if (retval >= 0) retval = -EMSGSIZE;
        } else {
            retval = 0;
            break;
        }
    }
    if (retval) goto fail;

    {
        // 0xff stands for 512. A value that differs from the guess must be 8, 16, 32 or 64, and
        // low speed allows nothing but its 8. A full-speed device saying 8 is thus taken from 64
        // to 8 without a warning, the normal case.
        int maxp0 = udev->descriptor.bMaxPacketSize0 == 0xff ? 512 : udev->descriptor.bMaxPacketSize0;
        if (maxp0 != udev->ep0.desc.wMaxPacketSize) {
            if (udev->speed == USB_SPEED_LOW || !(maxp0 == 8 || maxp0 == 16 || maxp0 == 32 || maxp0 == 64)) {
                dev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", maxp0);
                retval = -EMSGSIZE;
                goto fail;
            }
            if (udev->speed != USB_SPEED_FULL) dev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", maxp0);
            udev->ep0.desc.wMaxPacketSize = u16(maxp0);
            // The endpoint was set up with the old packet size; without this the following reads
            // would go on using it.
            usb_ep0_reinit(udev);
        }
    }
    // Now that the packet size is right, the whole descriptor is read. Anything shorter counts as
    // failure, with -ENOMSG for a short but otherwise successful transfer.
    retval = usb_get_device_descriptor(udev, USB_DT_DEVICE_SIZE);
    if (retval < int(sizeof(udev->descriptor))) {
        if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/all, error %d\n", retval);
        if (retval >= 0) retval = -ENOMSG;
        goto fail;
    }
    // BOS descriptors are asked for from bcdUSB 0x0201 on. A device without one still succeeds,
    // only without link power management being looked at.
    if (udev->wusb == 0 && udev->descriptor.bcdUSB >= 0x0201 && usb_get_bos_descriptor(udev) >= 0) {
        udev->lpm_capable = usb_device_supports_lpm(udev);
        usb_set_lpm_parameters(udev);
    }
    retval = 0;
    if (hcd->driver->update_device) hcd->driver->update_device(hcd, udev);
fail:
    if (retval) {
        hub_port_disable(hub, port1, false);
        update_devnum(udev, devnum);
    }
    mutex_unlock(&hdev->bus->usb_address0_mutex);
    return retval;
}

// Returns the port status as a non-negative value once it is stable, so callers take a negative
// result as an error and anything else as fresh status bits. Stable and empty is also a success,
// unless must_be_connected is set.
int hub_port_debounce(usb_hub* hub, int port1, bool must_be_connected) {
    int stable_time = 0;
    // Matches no real sample, as the masked status is 0 or the single connection bit. The first
    // read thus only sets the reference; four matching reads at 25, 50, 75 and 100 ms then end the
    // wait.
    unsigned connection = 0xffff;
    u16 portchange = 0, portstatus = 0;
    for (int total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
        int ret = hub_port_status(hub, port1, &portstatus, &portchange);
        if (ret < 0) return ret;
        if (!(portchange & USB_PORT_STAT_C_CONNECTION) &&
            (portstatus & USB_PORT_STAT_CONNECTION) == connection) {
            // When a connection is demanded, time spent stably empty does not count, so an empty
            // port runs into the timeout.
            if (!must_be_connected || connection == USB_PORT_STAT_CONNECTION) {
                stable_time += HUB_DEBOUNCE_STEP;
                if (stable_time >= HUB_DEBOUNCE_STABLE) break;
            }
        } else {
            stable_time = 0;
            connection = portstatus & USB_PORT_STAT_CONNECTION;
        }
        // The change bit is latched in the hub; left set, it would make every following sample
        // look like a new bounce.
        if (portchange & USB_PORT_STAT_C_CONNECTION)
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        if (total_time >= HUB_DEBOUNCE_TIMEOUT) break;
        msleep(HUB_DEBOUNCE_STEP);
    }
    if (stable_time < HUB_DEBOUNCE_STABLE) return -ETIMEDOUT;
    return portstatus;
}

// What a hub with limited power has left after its own draw and each child's, never below 0. A hub
// without a limit also gives 0, so 0 does not by itself mean that nothing is left.
int hub_power_remaining(usb_hub* hub) {
    usb_device* hdev = hub->hdev;
    if (!hub->limited_power) return 0;
    int remaining = hdev->bus_mA - hub->descriptor->bHubContrCurrent;
    for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
        usb_device* udev = hub->ports[port1 - 1]->child;
        if (!udev) continue;
        int unit_load = udev->descriptor.bDeviceProtocol == 3 ? 150 : 100;
        int delta;
        // bMaxPower counts in 2 mA steps, or 8 mA at SuperSpeed: 50 means 100 mA at the lower
        // speeds. A child without a configuration is charged one unit load. With bus_mA 500, 100
        // for the hub and one such 100 mA child, 300 remains.
        if (udev->actconfig)
            delta = udev->actconfig->desc.bMaxPower * (udev->speed == USB_SPEED_SUPER ? 8 : 2);
        else if (port1 != hdev->bus->otg_port || hdev->parent)
            delta = unit_load;
        else
            delta = 8;
        if (delta > int(hub->mA_per_port))
            dev_warn(&hub->ports[port1 - 1]->dev, "%dmA is over %umA budget!\n", delta, hub->mA_per_port);
        remaining -= delta;
    }
    if (remaining < 0) {
        dev_warn(hub->intfdev, "%dmA over power budget!\n", -remaining);
        remaining = 0;
    }
    return remaining;
}

// Removes whatever was on the port, waits for the connection to settle and tries to enumerate what
// is there. It is called without the port's status_lock, because usb_disconnect and usb_new_device
// run in here; the lock is taken only around hub_port_init.
void hub_port_connect(usb_hub* hub, int port1, u16 portstatus, u16 portchange) {
    usb_device* hdev = hub->hdev;
    usb_hcd* hcd = bus_to_hcd(hdev->bus);
    usb_port* port = hub->ports[port1 - 1];
    int status = -ENODEV;
    // Keeps its value between calls: a port whose debounce fails again and again is reported only
    // the first time, until another port fails.
    static int unreliable_port = -1;

    if (port->child) usb_disconnect(&port->child);
    if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
        clear_bit(port1, hub->removed_bits);
    if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
        status = hub_port_debounce(hub, port1, false);
        if (status < 0) {
            if (status != -ENODEV && port1 != unreliable_port && __printk_ratelimit("hub_port_connect"))
                dev_err(&hub->ports[port1 - 1]->dev, "connect-debounce failed\n");
            // A failed debounce is handled as an empty port, which ends in the branch below
            // without an enumeration.
            portstatus &= ~USB_PORT_STAT_CONNECTION;
            unreliable_port = port1;
        } else {
            portstatus = u16(status);
        }
    }
    // removed_bits keeps a device that was taken out by usb_remove_device from being enumerated
    // again while it is still plugged in.
    if (!(portstatus & USB_PORT_STAT_CONNECTION) || test_bit(port1, hub->removed_bits)) {
        // Values below 2 mean that the hub can switch port power. A port found unpowered is
        // powered again so that it can notice the next device, unless it has been claimed by an
        // owner.
        if ((hub->descriptor->wHubCharacteristics & HUB_CHAR_LPSM) < 2 && !(portstatus & USB_PORT_STAT_POWER) &&
            !port->port_owner)
            set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
        if (portstatus & USB_PORT_STAT_ENABLE) goto done;
        return;
    }
    {
        const int unit_load = 100;
        // Each attempt starts with a fresh usb_device, since a failed one has given up its number
        // and controller state. The index goes to hub_port_init and so selects the scheme.
        for (int i = 0; i < enum_tries(); ++i) {
            usb_device* udev = usb_alloc_dev(hdev, hdev->bus, unsigned(port1));
            if (!udev) {
                dev_err(&hub->ports[port1 - 1]->dev, "couldn't allocate usb_device\n");
                goto done;
            }
            usb_set_device_state(udev, USB_STATE_POWERED);
            udev->bus_mA = u16(hub->mA_per_port);
            udev->level = u8(hdev->level + 1);
            udev->wusb = hub_is_wusb(hub);
            udev->speed = USB_SPEED_UNKNOWN;

            mutex_lock(&hdev->bus->usb_address0_mutex);
            // Choosing and releasing device numbers is done under this mutex, so two ports of one
            // bus cannot end up with the same number.
            usb_choose_devnum(udev);
            mutex_unlock(&hdev->bus->usb_address0_mutex);
            bool disable_port = false;
            if (udev->devnum <= 0) {
                status = -ENOTCONN;
            } else {
                mutex_lock(&port->status_lock);
                status = hub_port_init(hub, udev, port1, i);
                mutex_unlock(&port->status_lock);
                if (status >= 0) {
                    usb_detect_quirks(udev);
                    if (udev->quirks & usb_quirk::delay_after_config_read) msleep(1000);
                    // A hub that draws its power from the bus cannot feed its own ports from a
                    // port that gives only 100 mA. Its status tells whether it has its own supply;
                    // if not, the port blinks amber and -ENOTCONN ends the attempts.
                    if (udev->descriptor.bDeviceClass == USB_CLASS_HUB && udev->bus_mA <= unit_load) {
                        u16 devstat;
                        status = usb_get_status(udev, USB_RECIP_DEVICE, 0, &devstat);
                        if (status) {
                            disable_port = true;
                        } else if ((devstat & (1 << USB_DEVICE_SELF_POWERED)) == 0) {
                            dev_err(&udev->dev, "can't connect bus-powered hub to this port\n");
                            blink_port(hub, port1, INDICATOR_AMBER_BLINK);
                            status = -ENOTCONN;
                            disable_port = true;
                        }
                    }
                }
                if (status >= 0 && !disable_port) {
                    // A full-speed device of USB 2.0 or later that has a device qualifier
                    // descriptor, 10 bytes long, could run at high speed. That is worth a hint
                    // only if a high-speed hub exists; enumeration goes on either way.
                    if (udev->descriptor.bcdUSB >= 0x0200 && udev->speed == USB_SPEED_FULL && highspeed_hubs != 0 &&
                        !(udev->quirks & usb_quirk::no_device_qualifier)) {
                        auto* qual = static_cast<u8*>(kmalloc(10, GFP_KERNEL));
                        if (qual && usb_get_descriptor(udev, USB_DT_DEVICE_QUALIFIER, 0, qual, 10) == 10)
                        {
                            dev_info(&udev->dev, "not running at top speed; connect to a high speed hub\n");
                            blink_port(hub, port1, INDICATOR_GREEN_BLINK);
                        }
                        kfree(qual);
                    }
                    mutex_lock(&usb_port_peer_mutex);
                    // The child pointer is set before registration, so lookups find the device
                    // while usb_new_device runs. Checking the hub's state under the same lock
                    // prevents a child being added to a hub already marked gone.
                    spin_lock_irq(&device_state_lock);
                    if (hdev->state == USB_STATE_NOTATTACHED)
                        status = -ENOTCONN;
                    else
                        port->child = udev;
                    spin_unlock_irq(&device_state_lock);
                    mutex_unlock(&usb_port_peer_mutex);
                    if (!status) {
                        status = usb_new_device(udev);
                        if (status) {
                            mutex_lock(&usb_port_peer_mutex);
                            spin_lock_irq(&device_state_lock);
                            // Registration failed: the pointer is taken back before the device is
                            // released below, so nobody can find it through the port.
                            port->child = nullptr;
                            spin_unlock_irq(&device_state_lock);
                            mutex_unlock(&usb_port_peer_mutex);
                        }
                    }
                    if (!status) {
                        if (hub->limited_power) {
                            int remaining = hub_power_remaining(hub);
                            (void)remaining;
                        }
                        // Success leaves here, past the clean-up and the port disable at done.
                        return;
                    }
                    disable_port = true;
                }
            }
            if (disable_port) hub_port_disable(hub, port1, true);
            // Undoes the attempt in reverse: endpoint 0, the device number, the controller's
            // record, then the last reference.
            usb_ep0_reinit(udev);
            mutex_lock(&hdev->bus->usb_address0_mutex);
            usb_release_devnum(udev);
            mutex_unlock(&hdev->bus->usb_address0_mutex);
            if (hcd->driver->free_dev && udev->parent) hcd->driver->free_dev(hcd, udev);
            usb_put_dev(udev);
            // With the device gone or refused, another attempt would bring nothing. Other errors
            // go round again.
            if (status == -ENOTCONN || status == -ENOTSUPP) break;
        }
    }
    // On a root port a failed device may have been passed to a companion controller, which
    // enumerates it by itself, so no error is printed.
    if (!hdev->parent && hcd->driver->port_handed_over && hcd->driver->port_handed_over(hcd, port1)) {
        // the companion controller has it now
    } else if (status != -ENOTCONN && status != -ENODEV) {
        dev_err(&hub->ports[port1 - 1]->dev, "unable to enumerate USB device\n");
    }
done:
    hub_port_disable(hub, port1, true);
    if (hcd->driver->relinquish_port && !hdev->parent) hcd->driver->relinquish_port(hcd, port1);
}

// Called and left with the port's status_lock held, but drops it in between, so the caller must
// not rely on port state read before. Status 0 means the device present may stay; otherwise
// hub_port_connect replaces it.
void hub_port_connect_change(usb_hub* hub, int port1, u16 portstatus, u16 portchange) {
    usb_device* udev = hub->ports[port1 - 1]->child;
    int status = -ENODEV;
    usb_port* port = hub->ports[port1 - 1];
    if (hub->has_indicators) {
        set_port_led(hub, port1, HUB_LED_AUTO);
        hub->indicator[port1 - 1] = INDICATOR_AUTO;
    }
    if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && udev->state != USB_STATE_NOTATTACHED) {
        if (portstatus & USB_PORT_STAT_ENABLE) {
            // The port is still enabled with its known device, so the change was only a flicker
            // and nothing is torn down.
            status = 0;
        } else if (udev->state == USB_STATE_SUSPENDED && udev->persist_enabled) {
            // Its port lost power or was disabled while it slept: its resume
            // resets it in place.
            mutex_unlock(&port->status_lock);
            status = usb_remote_wakeup(udev);
            mutex_lock(&port->status_lock);
        }
    }
    // Cleared before the port is worked on, so that a change noted meanwhile is kept for the next
    // pass.
    clear_bit(port1, hub->change_bits);
    if (status == 0) return;
    mutex_unlock(&port->status_lock);
    hub_port_connect(hub, port1, portstatus, portchange);
    mutex_lock(&port->status_lock);
}

// Reads one port's status, clears the change bits it handles in the hub, and decides whether the
// connection has to be looked at again. hub_event calls it with status_lock held and the port kept
// from changing its power state.
void port_event(usb_hub* hub, int port1) {
    usb_device* hdev = hub->hdev;
    usb_device* udev = hub->ports[port1 - 1]->child;
    bool connect_change = test_bit(port1, hub->change_bits);
    // Cleared before the status is read, so that a change reported during the examination sets its
    // bit again and is not wiped.
    clear_bit(port1, hub->event_bits);
    clear_bit(port1, hub->wakeup_bits);
    u16 portstatus, portchange;
    if (hub_port_status(hub, port1, &portstatus, &portchange) < 0) return;
    if (portchange & USB_PORT_STAT_C_CONNECTION) {
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        connect_change = true;
    }
    if (portchange & USB_PORT_STAT_C_ENABLE) {
        if (!connect_change)
            dev_dbg(&hub->ports[port1 - 1]->dev, "enable change, status %08x\n", portstatus);
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
        // The hub switched off a port whose device was in use, with no connection change to
        // explain it. Handling it as a connect change resets and enumerates the device again.
        if (!(portstatus & USB_PORT_STAT_ENABLE) && !connect_change && udev) {
            dev_err(&hub->ports[port1 - 1]->dev, "disabled by hub (EMI?), re-enabling...\n");
            connect_change = true;
        }
    }
    if (portchange & USB_PORT_STAT_C_OVERCURRENT) {
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_OVER_CURRENT);
        // Over-current may have cut the power of several ports, so after a pause all are powered
        // again. The status is read afresh because the earlier one describes the time before.
        msleep(100);
        hub_power_on(hub, true);
        hub_port_status(hub, port1, &portstatus, &portchange);
        if (portstatus & USB_PORT_STAT_OVERCURRENT)
            dev_err(&hub->ports[port1 - 1]->dev, "over-current condition\n");
    }
    if (portchange & USB_PORT_STAT_C_RESET) usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
    usb_port* port = hub->ports[port1 - 1];
    // A powered-off port reports what power-off did; nothing to act on.
    if (pm_runtime_suspended(&port->dev)) return;
    if (portchange & USB_PORT_STAT_C_SUSPEND) {
        // The device on it signalled resume.
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_SUSPEND);
        if (udev) {
            // The lock is dropped for the wakeup for the same reason as in
            // hub_port_connect_change. A failed wakeup turns into a connect change, so the device
            // is looked at anew.
            msleep(10);  // resume recovery
            mutex_unlock(&port->status_lock);
            int ret = usb_remote_wakeup(udev);
            mutex_lock(&port->status_lock);
            if (ret < 0) connect_change = true;
        } else {
            hub_port_disable(hub, port1, true);
        }
    }
    if (connect_change) hub_port_connect_change(hub, port1, portstatus, portchange);
}

}  // namespace

// The single work item of a hub, so its ports are handled one after another. It runs under the
// hub's device lock and ends by dropping the two references kick_hub_wq took, whichever way it
// leaves.
void hub_event(work_item* work) {
    usb_hub* hub = container_of(work, usb_hub, events);
    usb_device* hdev = hub->hdev;
    device* hub_dev = hub->intfdev;
    usb_lock_device(hdev);
    // Tested under the device lock: if the hub was unbound after queueing, its ports and buffers
    // are freed and only the references remain to be dropped.
    if (hub->disconnected) goto out_hdev_lock;
    if (hdev->state == USB_STATE_NOTATTACHED) {
        // The recorded error also keeps hub_port_disable from sending requests to a hub that is no
        // longer there.
        hub->error = -ENODEV;
        hub_quiesce(hub, HUB_DISCONNECT);
        goto out_hdev_lock;
    }
    if (usb_autopm_get_interface(hub->intf()) < 0) goto out_hdev_lock;
    // The hub was stopped while this work waited; its ports must not be touched, and hub_activate
    // kicks the work again when it restarts.
    if (hub->quiescing) goto out_autopm;
    if (hub->error) {
        // The reset passes through hub_pre_reset and hub_post_reset, so all children are
        // disconnected and the ports start over. If it fails, the error stays recorded.
        if (usb_reset_device(hdev) == 0) {
            hub->nerrors = 0;
            hub->error = 0;
        }
    }
    for (int i = 1; i <= hdev->maxchild; ++i) {
        // Three sources: the hub's own status URB, changes noted by this driver, and wakeups
        // reported by the controller. Ports without any bit cost no request.
        if (test_bit(i, hub->event_bits) || test_bit(i, hub->change_bits) || test_bit(i, hub->wakeup_bits)) {
            usb_port* port = hub->ports[i - 1];
            // The port stays as it is (powered or not) while it is examined.
            pm_runtime_get_noresume(&port->dev);
            pm_runtime_barrier(&port->dev);
            mutex_lock(&port->status_lock);
            port_event(hub, i);
            mutex_unlock(&port->status_lock);
            pm_runtime_put_sync(&port->dev);
        }
    }
    // Bit 0 is the hub itself. It is handled after the ports and cleared only here.
    if (test_and_clear_bit(0, hub->event_bits)) {
        u16 hubstatus, hubchange;
        if (hub_hub_status(hub, &hubstatus, &hubchange) < 0) {
            dev_err(hub_dev, "get_hub_status failed\n");
        } else {
            if (hubchange & HUB_CHANGE_LOCAL_POWER) {
                clear_hub_feature(hdev, C_HUB_LOCAL_POWER);
                // The status bit set means that the hub's own supply is lost, so from now on it
                // has to live on what the bus gives.
                hub->limited_power = (hubstatus & HUB_STATUS_LOCAL_POWER) ? 1 : 0;
            }
            if (hubchange & HUB_CHANGE_OVERCURRENT) {
                clear_hub_feature(hdev, C_HUB_OVER_CURRENT);
                msleep(500);
                hub_power_on(hub, true);
                hub_hub_status(hub, &hubstatus, &hubchange);
                if (hubstatus & HUB_STATUS_OVERCURRENT) dev_err(hub_dev, "over-current condition\n");
            }
        }
    }
out_autopm:
    // Drops the count without trying to suspend, as the device lock is still held; the put after
    // unlocking may do that.
    usb_autopm_put_interface_no_suspend(hub->intf());
out_hdev_lock:
    usb_unlock_device(hdev);
    // The reference of the queueing: the hub may autosuspend now.
    usb_autopm_put_interface(hub->intf());
    kref_put(&hub->kref, hub_release);
}

// Returns null for anything that is not a working hub: no active configuration, or maxchild 0, as
// before the ports exist and after hub_disconnect. Callers use this as their test for being a hub
// at all.
usb_hub* usb_hub_to_struct_hub(usb_device* hdev) {
    if (!hdev || !hdev->actconfig || !hdev->maxchild) return nullptr;
    return static_cast<usb_hub*>(usb_get_intfdata(hdev->actconfig->interface[0]));
}

usb_device* usb_hub_find_child(usb_device* hdev, int port1) {
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (port1 < 1 || port1 > hdev->maxchild) return nullptr;
    return hub->ports[port1 - 1]->child;
}

void usb_kick_hub_wq(usb_device* hdev) {
    if (usb_hub* hub = usb_hub_to_struct_hub(hdev)) kick_hub_wq(hub);
}

// For wakeups the controller notices by itself. hub_event then examines the port even when the
// hub's status bitmap does not name it. A port out of range is ignored.
void usb_wakeup_notification(usb_device* hdev, unsigned port1) {
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (!hub || port1 < 1 || port1 > unsigned(hdev->maxchild)) return;
    set_bit(port1, hub->wakeup_bits);
    kick_hub_wq(hub);
}

int usb_clear_port_feature(usb_device* hdev, int port1, int feature) {
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_PORT, u16(feature),
                           u16(port1), nullptr, 0, 1000);
}

int usb_hub_set_port_power(usb_device* hdev, usb_hub* hub, int port1, bool on) {
    int ret = on ? set_port_feature(hdev, port1, USB_PORT_FEAT_POWER)
                 : usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
    if (ret) return ret;
    // power_bits changes only after the hub accepted the request, because hub_power_on later
    // restores the ports from these bits.
    if (on) set_bit(port1, hub->power_bits);
    else clear_bit(port1, hub->power_bits);
    return 0;
}

// Gives the port power code outside this namespace the same debounce that hub_port_connect uses,
// with the same return values.
int usb_hub_port_debounce(usb_hub* hub, int port1, bool must_be_connected) {
    return hub_port_debounce(hub, port1, must_be_connected);
}

void usb_hub_adjust_deviceremovable(usb_device*, usb_hub_descriptor*) {
    // Port connect types come only from platform firmware, which this
    // board does not have: no port is known to be hard-wired.
}

bool usb_device_is_owned(usb_device* udev) {
    if (udev->state == USB_STATE_NOTATTACHED || !udev->parent) return false;
    usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
    return hub && hub->ports[udev->portnum - 1]->port_owner;
}

namespace {
// The owner slot of one of a hub's ports: 0 with it in *slot, or the error
// for a hub that is gone or a port it does not have.
int find_port_owner(usb_device* hdev, unsigned port1, void*** slot) {
    // The range check comes before the hub lookup, so an unconfigured hub with maxchild 0 already
    // ends in -EINVAL. A successful lookup gives the slot itself, which the callers read and
    // write.
    if (hdev->state == USB_STATE_NOTATTACHED) return -ENODEV;
    if (port1 == 0 || port1 > unsigned(hdev->maxchild)) return -EINVAL;
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (!hub) return -EINVAL;
    *slot = &hub->ports[port1 - 1]->port_owner;
    return 0;
}
}  // namespace

int usb_hub_claim_port(usb_device* hdev, unsigned port1, void* owner) {
    void** slot;
    if (int rc = find_port_owner(hdev, port1, &slot)) return rc;
    // Any owner blocks the claim, the same one included, so claims do not nest.
    if (*slot) return -EBUSY;
    *slot = owner;
    return 0;
}

int usb_hub_release_port(usb_device* hdev, unsigned port1, void* owner) {
    void** slot;
    if (int rc = find_port_owner(hdev, port1, &slot)) return rc;
    // Only the owner that claimed the port can release it; an unclaimed port gives -ENOENT too,
    // unless owner is null.
    if (*slot != owner) return -ENOENT;
    *slot = nullptr;
    return 0;
}

void usb_hub_release_all_ports(usb_device* hdev, void* owner) {
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    for (int i = 0; hub && i < hdev->maxchild; ++i)
        if (hub->ports[i]->port_owner == owner) hub->ports[i]->port_owner = nullptr;
}

// Notes which transfer got stuck in a translator and leaves the request to hub_tt_work, since a
// control transfer cannot be made here: GFP_ATOMIC and the irq-saving lock allow callers that must
// not sleep.
int usb_hub_clear_tt_buffer(urb* u) {
    usb_device* udev = u->dev;
    unsigned pipe = u->pipe;
    usb_tt* tt = udev->tt;
    auto* clear = static_cast<usb_tt_clear*>(kmalloc(sizeof(usb_tt_clear), GFP_ATOMIC));
    if (!clear) {
        dev_err(&udev->dev, "can't save CLEAR_TT_BUFFER state\n");
        return -ENOMEM;
    }
    // With one translator per port it is addressed by port number, otherwise the hub's only one is
    // number 1.
    clear->tt = tt->multi ? udev->ttport : 1;
    // Endpoint in bits 0 to 3, device number from bit 4, type at bit 11 (0 control, 2 otherwise),
    // direction in bit 15. Endpoint 1 IN, not control, of device 5 gives 0x0001 + 0x0050 + 0x1000
    // + 0x8000 = 0x9051.
    clear->devinfo = u16(usb_pipeendpoint(pipe) | udev->devnum << 4 | (usb_pipecontrol(pipe) ? 0 : 2) << 11 |
                         (usb_pipein(pipe) ? 0x8000 : 0));
    clear->hcd = bus_to_hcd(udev->bus);
    clear->ep = u->ep;
    unsigned long flags;
    spin_lock_irqsave(&tt->lock, flags);
    list_add_tail(&clear->clear_list, &tt->clear_list);
    schedule_work(&tt->clear_work);
    spin_unlock_irqrestore(&tt->lock, flags);
    return 0;
}

// Endpoint 0 has to be set up again whenever the device's address or its packet size changes; both
// directions are dropped, then enabled from the current ep0 descriptor.
void usb_ep0_reinit(usb_device* udev) {
    usb_disable_endpoint(udev, USB_DIR_IN, true);
    usb_disable_endpoint(udev, 0, true);
    usb_enable_endpoint(udev, &udev->ep0, true);
}

namespace {

// A child holds its port powered (child_usage_bits and one runtime
// reference on the port) while it may need it.
int hold_port_for_child(usb_device* udev, bool sync) {
    usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
    // The bit makes the hold count once: a second call finds it set and takes no further
    // reference, so resume, registration and disconnect may all call this. The asynchronous form
    // only raises the count and does not power the port.
    if (!hub || test_and_set_bit(udev->portnum, hub->child_usage_bits)) return 0;
    device* port = &hub->ports[udev->portnum - 1]->dev;
    if (!sync) {
        pm_runtime_get_noresume(port);
        return 0;
    }
    int ret = pm_runtime_get_sync(port);
    return ret < 0 ? ret : 0;
}

void release_port_of_child(usb_device* udev, bool sync) {
    usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
    // Mirrors the hold: only the call that clears the bit drops the reference, so releasing twice
    // does no harm.
    if (!hub || !test_and_clear_bit(udev->portnum, hub->child_usage_bits)) return;
    device* port = &hub->ports[udev->portnum - 1]->dev;
    if (sync) pm_runtime_put_sync(port);
    else pm_runtime_put(port);
}

}  // namespace

namespace {

// A compound hub's descriptor says which of its ports hold built-in
// functions; no firmware here gives port connect types to override it.
void set_usb_port_removable(usb_device* udev) {
    usb_device* hdev = udev->parent;
    usb_hub* hub = hdev ? usb_hub_to_struct_hub(hdev) : nullptr;
    if (!hub || hub_is_superspeed(hdev) || !(hub->descriptor->wHubCharacteristics & HUB_CHAR_COMPOUND)) return;
    const int port = udev->portnum;
    // Port numbers start at 1 and bit 0 is unused, so port 10 is bit 2 of byte 1. A set bit means
    // the device is built in.
    const bool fixed = hub->descriptor->DeviceRemovable[port / 8] & (1u << (port % 8));
    udev->removable = fixed ? USB_DEVICE_FIXED : USB_DEVICE_REMOVABLE;
}

}  // namespace

// Makes an addressed device known to the system: reads its configurations and strings, registers
// it, links it with its port and holds that port powered. On failure the device is marked not
// attached and its runtime state undone; the caller frees it.
int usb_new_device(usb_device* udev) {
    int err;
    if (udev->parent) device_set_wakeup_capable(&udev->dev, false);
    // Awake and held while it registers; allowed to autosuspend only when
    // someone says so (hubs at binding, users through power/control).
    ignore_result(pm_runtime_set_active(&udev->dev));
    pm_runtime_get_noresume(&udev->dev);
    pm_runtime_use_autosuspend(&udev->dev);
    pm_runtime_enable(&udev->dev);
    pm_runtime_forbid(&udev->dev);
    if (!udev->config) {
        err = usb_get_configuration(udev);
        if (err < 0) {
            if (err != -ENODEV) dev_err(&udev->dev, "can't read configurations, error %d\n", err);
            goto fail;
        }
    }
    udev->product = usb_cache_string(udev, udev->descriptor.iProduct);
    udev->manufacturer = usb_cache_string(udev, udev->descriptor.iManufacturer);
    udev->serial = usb_cache_string(udev, udev->descriptor.iSerialNumber);
    usb_detect_interface_quirks(udev);
    // Each bus has 128 minors and both numbers start at 1: bus 2, device 5 gives 1 * 128 + 4 =
    // 132.
    udev->dev.devt = MKDEV(USB_DEVICE_MAJOR, ((udev->bus->busnum - 1) * 128) + (udev->devnum - 1));
    // Strings differ from machine to machine, which makes them useful as extra input to the random
    // pool. Each may be missing.
    if (udev->serial) add_device_randomness(udev->serial, strlen(udev->serial));
    if (udev->product) add_device_randomness(udev->product, strlen(udev->product));
    if (udev->manufacturer) add_device_randomness(udev->manufacturer, strlen(udev->manufacturer));
    udev->dev.power.async_suspend = 1;
    set_usb_port_removable(udev);
    err = device_add(&udev->dev);
    if (err) {
        dev_err(&udev->dev, "can't device_add, error %d\n", err);
        goto fail;
    }
    // The device and its port name each other in sysfs.
    if (udev->parent) {
        device* port = &usb_hub_to_struct_hub(udev->parent)->ports[udev->portnum - 1]->dev;
        err = sysfs_create_link(&udev->dev.kobj, &port->kobj, "port");
        if (!err) {
            err = sysfs_create_link(&port->kobj, &udev->dev.kobj, "device");
            if (err) sysfs_remove_link(&udev->dev.kobj, "port");
        }
        // device_add has succeeded by now, so it must be undone before the common failure path.
        if (err) {
            device_del(&udev->dev);
            goto fail;
        }
        hold_port_for_child(udev, true);
    }
    if (int rc = usb_create_sysfs_dev_files(udev)) dev_err(&udev->dev, "can't add power files, error %d\n", rc);
    (void)usb_create_ep_devs(&udev->dev, &udev->ep0, udev);
    usbfs_conn_disc_event();
    // Drops the usage count taken at the top, so that from here the runtime rules decide whether
    // the device may sleep.
    usb_autosuspend_device(udev);
    return 0;
fail:
    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    pm_runtime_disable(&udev->dev);
    pm_runtime_set_suspended(&udev->dev);
    pm_runtime_put_noidle(&udev->dev);
    return err;
}

// Takes down a device and everything below it, then clears the slot that pointed to it. The slot
// is a hub port's child pointer when called from here. The device may be freed by the final put,
// so it must not be used afterwards.
void usb_disconnect(usb_device** pdev) {
    usb_device* udev = *pdev;
    // Looked up first: once the configuration is disabled below, the hub driver is unbound and the
    // lookup gives null.
    usb_hub* hub = usb_hub_to_struct_hub(udev);
    // The port stays powered while the device goes, and may power off after.
    if (udev->parent && device_is_registered(&udev->dev)) hold_port_for_child(udev, true);
    // Marked before the lock is taken, so that whoever holds the lock sees its new requests fail
    // and lets go sooner.
    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->devnum);
    usb_lock_device(udev);
    // Depth first: the children go while their hub is still there. Each call clears its own slot.
    if (hub)
        for (int i = 0; i < udev->maxchild; ++i)
            if (hub->ports[i]->child) usb_disconnect(&hub->ports[i]->child);
    usb_disable_device(udev, 0);
    // Waits for unlinked URBs to be given back, so that no completion still refers to the device
    // while it is dismantled.
    usb_hcd_synchronize_unlinks(udev);
    if (usb_hub* parent = usb_hub_to_struct_hub(udev->parent); parent && device_is_registered(&udev->dev)) {
        sysfs_remove_link(&udev->dev.kobj, "port");
        sysfs_remove_link(&parent->ports[udev->portnum - 1]->dev.kobj, "device");
    }
    usb_unlock_device(udev);
    usb_remove_ep_devs(&udev->ep0);
    // A device whose registration never happened or was undone has no sysfs files or device entry
    // to remove.
    if (device_is_registered(&udev->dev)) {
        usb_remove_sysfs_dev_files(udev);
        device_del(&udev->dev);
        usbfs_conn_disc_event();
    }
    usb_release_devnum(udev);
    spin_lock_irq(&device_state_lock);
    *pdev = nullptr;
    spin_unlock_irq(&device_state_lock);
    // After the device has left, nothing below needs the port; it may power off if its policy
    // allows. A device without a parent has no port.
    if (udev->parent) release_port_of_child(udev, false);
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (udev->parent && hcd->driver->free_dev) hcd->driver->free_dev(hcd, udev);
    usb_put_dev(udev);
}

namespace {

// The device on the port is gone as far as the core goes: its drivers are
// told at the next hub event, which enumerates whatever is there.
void hub_port_logical_disconnect(usb_hub* hub, int port1) {
    // The work item is needed because callers may hold the status_lock or be in the middle of a
    // resume or reset, where usb_disconnect cannot run.
    hub_port_disable(hub, port1, true);
    set_bit(port1, hub->change_bits);
    kick_hub_wq(hub);
}

int set_remote_wakeup(usb_device* udev, bool on) {
    return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), on ? USB_REQ_SET_FEATURE : USB_REQ_CLEAR_FEATURE,
                           USB_RECIP_DEVICE, USB_DEVICE_REMOTE_WAKEUP, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
}

// After a resume the port must still have the device, enabled; a port
// that lost it while asleep gives a reset-resume when the device may
// persist, else -ENODEV.
int check_port_resume_type(usb_device* udev, usb_hub* hub, int port1, int status, u16 portchange, u16 portstatus) {
    // Only a SuperSpeed port needing a warm reset is taken as is by a
    // reset-resume; none is ever seen here.
    if (status == 0 && ((portstatus & USB_PORT_STAT_SUSPEND) || !(portstatus & USB_PORT_STAT_POWER))) status = -ENODEV;
    // Some devices show up slowly: up to three further reads, 250 microseconds apart, then
    // -ENODEV. The loop also ends when a status read fails.
    for (int tries = 0; status == 0 && !(portstatus & USB_PORT_STAT_CONNECTION); ++tries) {
        if (tries == 3) {
            status = -ENODEV;
            break;
        }
        udelay(250);
        status = hub_port_status(hub, port1, &portstatus, &portchange);
    }
    // Connected but disabled means the device lost its state. If it may persist it is reset in
    // place by finish_port_resume; the status stays 0 for that.
    if (status == 0 && !(portstatus & USB_PORT_STAT_ENABLE)) {
        if (udev->persist_enabled)
            udev->reset_resume = 1;
        else
            status = -ENODEV;
    }
    if (status) {
        dev_dbg(&hub->ports[port1 - 1]->dev, "status %04x.%04x after resume, %d\n", portchange, portstatus, status);
    } else if (udev->reset_resume) {
        // These changes belong to the power loss just found; left latched they would make
        // hub_event take the device for a newly plugged one.
        if (portchange & USB_PORT_STAT_C_CONNECTION)
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        if (portchange & USB_PORT_STAT_C_ENABLE) usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_ENABLE);
    }
    return status;
}

int finish_port_resume(usb_device* udev) {
    // The state leaves SUSPENDED first, because usb_reset_and_verify_device refuses a suspended
    // device.
    usb_set_device_state(udev, udev->actconfig ? USB_STATE_CONFIGURED : USB_STATE_ADDRESS);
    int status = 0;
    u16 devstatus = 0;
    for (;;) {
        // Runs at most twice. A plain resume asks the device for its status; if that fails and the
        // device may persist, the second round resets it and asks again. With the avoid_reset
        // quirk a needed reset counts as a lost device.
        if (udev->reset_resume)
            status = (udev->quirks & usb_quirk::avoid_reset) ? -ENODEV : usb_reset_and_verify_device(udev);
        if (status == 0) {
            status = usb_get_status(udev, USB_RECIP_DEVICE, 0, &devstatus);
            // A device that forgot its state is treated as one that lost power.
            if (status && !udev->reset_resume && udev->persist_enabled) {
                udev->reset_resume = 1;
                continue;
            }
        }
        break;
    }
    if (status) {
        // Remote wakeup was switched on for the sleep only and is switched off again, unless a
        // reset has cleared it already.
        dev_dbg(&udev->dev, "gone after usb resume? status %d\n", status);
    } else if (udev->actconfig && !udev->reset_resume && (devstatus & (1u << USB_DEVICE_REMOTE_WAKEUP))) {
        (void)set_remote_wakeup(udev, false);
    }
    return status;
}

// Tells whether the device after a reset is still the one before it. Everything that fails or
// cannot be checked, lack of memory included, counts as changed, which leads to a new enumeration
// and not to a wrong match.
bool descriptors_changed(usb_device* udev, const usb_device_descriptor* old_desc, const usb_bos_info* old_bos) {
    if (memcmp(&udev->descriptor, old_desc, sizeof(*old_desc))) return true;
    if (bool(old_bos) != bool(udev->bos)) return true;
    if (old_bos) {
        const unsigned len = udev->bos->desc->wTotalLength;
        if (len != old_bos->desc->wTotalLength || memcmp(udev->bos->desc, old_bos->desc, len)) return true;
    }
    const unsigned serial_len = udev->serial ? unsigned(strlen(udev->serial)) + 1 : 0;
    // One buffer serves all reads, so it is sized for the longest configuration or the serial
    // string, whichever is larger.
    unsigned len = serial_len;
    for (int i = 0; i < udev->descriptor.bNumConfigurations; ++i)
        if (udev->config[i].desc.wTotalLength > len) len = udev->config[i].desc.wTotalLength;
    auto* buf = static_cast<u8*>(kmalloc(len ? len : 1, GFP_NOIO));
    if (!buf) {
        dev_err(&udev->dev, "no mem to re-read configs after reset\n");
        return true;
    }
    bool changed = false;
    for (int i = 0; i < udev->descriptor.bNumConfigurations && !changed; ++i) {
        const int old_length = udev->config[i].desc.wTotalLength;
        int length = usb_get_descriptor(udev, USB_DT_CONFIG, u8(i), buf, old_length);
        // A read that fails or comes back short differs from old_length, so the comparison runs
        // only over bytes really received.
        if (length != old_length || memcmp(buf, udev->rawdescriptors[i], size_t(old_length))) changed = true;
    }
    if (!changed && serial_len) {
        int length = usb_string(udev, udev->descriptor.iSerialNumber, reinterpret_cast<char*>(buf), serial_len);
        // serial_len includes the final zero: for "A12" it is 4 and length must be 3. A failed
        // read gives a negative length and stops at the first test.
        if (length + 1 != int(serial_len) || memcmp(buf, udev->serial, size_t(length))) changed = true;
    }
    kfree(buf);
    return changed;
}

}  // namespace

// Puts a device and its port to sleep. An autosuspend must succeed fully or report an error; in a
// system sleep most failures are passed over, because one device should not stop the whole machine
// from sleeping.
int usb_port_suspend(usb_device* udev, pm_message_t msg) {
    usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
    if (!hub) return -ENODEV;
    const int port1 = udev->portnum;
    usb_port* port = hub->ports[port1 - 1];
    const bool autosuspend = msg.event & PM_EVENT_AUTO;
    int status = 0;
    mutex_lock(&port->status_lock);
    if (udev->do_remote_wakeup) {
        status = set_remote_wakeup(udev, true);
        if (status) {
            dev_dbg(&udev->dev, "won't remote wakeup, status %d\n", status);
            if (!autosuspend) status = 0;
        }
    }
    // Link power management would wake the link on its own.
    bool lpm_off = false, ltm_off = false;
    if (status == 0) {
        if (usb_disable_ltm(udev)) {
            dev_err(&udev->dev, "Failed to disable LTM before suspend\n.");
            if (autosuspend) status = -ENOMEM;
        } else {
            ltm_off = true;
        }
    }
    if (status == 0) {
        if (usb_unlocked_disable_lpm(udev)) {
            dev_err(&udev->dev, "Failed to disable LPM before suspend\n.");
            if (autosuspend) status = -ENOMEM;
        } else {
            lpm_off = true;
        }
    }
    bool really_suspend = false;
    // A selective port suspend is sent for autosuspend, or when the device or something below it
    // may wake the system.
    if (status == 0 && (autosuspend || wakeup_enabled_descendants(udev) > 0)) {
        // Without a wakeup path a system sleep sends nothing: the device
        // suspends itself when the bus stops.
        status = set_port_feature(hub->hdev, port1, USB_PORT_FEAT_SUSPEND);
        really_suspend = true;
    }
    if (status) {
        dev_dbg(&port->dev, "can't suspend, status %d\n", status);
        // Only what was really switched off is switched on again, so a failed autosuspend leaves
        // the device as it was.
        if (lpm_off) usb_unlocked_enable_lpm(udev);
        if (ltm_off) usb_enable_ltm(udev);
        if (udev->do_remote_wakeup) (void)set_remote_wakeup(udev, false);
        if (!autosuspend) status = 0;
    } else {
        if (really_suspend) {
            udev->port_is_suspended = 1;
            // Time for the device to notice that the bus has gone idle.
            msleep(10);
        }
        usb_set_device_state(udev, USB_STATE_SUSPENDED);
    }
    // Asleep without a way to wake and able to survive a power loss: its
    // port may power off now.
    const bool release_port = status == 0 && !udev->do_remote_wakeup && udev->persist_enabled;
    pm_runtime_mark_last_busy(&hub->hdev->dev);
    mutex_unlock(&port->status_lock);
    if (release_port) release_port_of_child(udev, true);
    return status;
}

// Wakes the port and checks that the same device is still behind it, resetting it in place if it
// lost its state. The parent hub must be awake, as requests go to it. A device that cannot be
// brought back is handed to the hub's work item as disconnected.
int usb_port_resume(usb_device* udev, pm_message_t msg) {
    (void)msg;
    usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
    if (!hub) return -ENODEV;
    const int port1 = udev->portnum;
    usb_port* port = hub->ports[port1 - 1];
    // Power the port first, should it be off.
    if (int ret = hold_port_for_child(udev, true); ret < 0) {
        dev_dbg(&udev->dev, "can't resume usb port, status %d\n", ret);
        return ret;
    }
    u16 portstatus = 0, portchange = 0;
    mutex_lock(&port->status_lock);
    int status = hub_port_status(hub, port1, &portstatus, &portchange);
    // A port that is no longer suspended was woken by its device, so no resume signal is needed.
    // If the status could not be read, the resume is tried anyway.
    if (status != 0 || (portstatus & USB_PORT_STAT_SUSPEND)) {
        status = usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_SUSPEND);
        if (status) {
            dev_dbg(&port->dev, "can't resume, status %d\n", status);
        } else {
            msleep(25);  // resume signalling, ended by the next status read on a root hub
            status = hub_port_status(hub, port1, &portstatus, &portchange);
            msleep(10);  // resume recovery
        }
    }
    if (status == 0) {
        udev->port_is_suspended = 0;
        if (portchange & USB_PORT_STAT_C_SUSPEND) usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_SUSPEND);
    }
    // Also called after an error: it then leaves the status as it is and only logs.
    status = check_port_resume_type(udev, hub, port1, status, portchange, portstatus);
    if (status == 0) status = finish_port_resume(udev);
    if (status < 0) {
        dev_dbg(&udev->dev, "can't resume, status %d\n", status);
        // The port is disabled and noted for hub_event, which removes the device, since removal
        // cannot take place from inside its own resume.
        hub_port_logical_disconnect(hub, port1);
    } else {
        usb_enable_ltm(udev);
        usb_unlocked_enable_lpm(udev);
    }
    mutex_unlock(&port->status_lock);
    return status;
}

// Resets a device and restores its address, configuration and alternate settings so that drivers
// can go on. Callers hold the port's status_lock. If anything differs or fails, the device is
// handed over for a new enumeration and the result is -ENODEV, apart from the early refusals.
int usb_reset_and_verify_device(usb_device* udev) {
    if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED) return -EINVAL;
    usb_device* parent_hdev = udev->parent;
    if (!parent_hdev) return -EISDIR;
    usb_hub* parent_hub = usb_hub_to_struct_hub(parent_hdev);
    if (!parent_hub) return -ENODEV;
    const int port1 = udev->portnum;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    // hub_port_init overwrites udev->descriptor, so a copy is kept for the comparison.
    const usb_device_descriptor descriptor = udev->descriptor;
    usb_bos_info* bos = udev->bos;
    // Detached so that hub_port_init can read a new one without freeing the old. Both are
    // compared; afterwards the new one is released and the old one put back, since pointers into
    // it may still be in use.
    udev->bos = nullptr;
    int ret = -ENODEV;
    mutex_lock(hcd->bandwidth_mutex);
    ret = usb_disable_lpm(udev);
    mutex_unlock(hcd->bandwidth_mutex);
    if (ret) {
        dev_err(&udev->dev, "%s Failed to disable LPM\n.", "usb_reset_and_verify_device");
        goto re_enumerate;
    }
    if (usb_disable_ltm(udev)) {
        dev_err(&udev->dev, "%s Failed to disable LTM\n.", "usb_reset_and_verify_device");
        goto re_enumerate;
    }
    ret = -ENODEV;
    // The same attempts and schemes as for a new device, but on the existing usb_device. It ends
    // early when the device or the hub is gone.
    for (int i = 0; i < enum_tries(); ++i) {
        usb_ep0_reinit(udev);
        ret = hub_port_init(parent_hub, udev, port1, i);
        if (ret >= 0 || ret == -ENOTCONN || ret == -ENODEV) break;
    }
    if (ret < 0) goto re_enumerate;
    if (descriptors_changed(udev, &descriptor, bos)) {
        dev_info(&udev->dev, "device firmware changed\n");
        // The old descriptor is put back, so the device is taken down with the values it was
        // registered with.
        udev->descriptor = descriptor;
        goto re_enumerate;
    }
    if (udev->actconfig) {
        usb_config* config = udev->actconfig;
        // Bandwidth is reserved before the device is told, and the mutex spans both steps, so the
        // schedule and the device agree. If the request fails, the reservation is given back
        // before the mutex is released.
        mutex_lock(hcd->bandwidth_mutex);
        ret = usb_hcd_alloc_bandwidth(udev, config, nullptr, nullptr);
        if (ret < 0) {
            dev_warn(&udev->dev, "Busted HC?  Not enough HCD resources for old configuration.\n");
            mutex_unlock(hcd->bandwidth_mutex);
            goto re_enumerate;
        }
        ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0,
                              config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
        if (ret < 0) {
            dev_err(&udev->dev, "can't restore configuration #%d (error=%d)\n", config->desc.bConfigurationValue,
                    ret);
            (void)usb_hcd_alloc_bandwidth(udev, nullptr, nullptr, nullptr);
            mutex_unlock(hcd->bandwidth_mutex);
            goto re_enumerate;
        }
        mutex_unlock(hcd->bandwidth_mutex);
        usb_set_device_state(udev, USB_STATE_CONFIGURED);
        for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
            usb_interface* intf = config->interface[i];
            usb_interface_descriptor* desc = &intf->cur_altsetting->desc;
            if (desc->bAlternateSetting == 0) {
                // The device is back at setting 0: only the host's side of
                // the endpoints (toggles, queues) starts over.
                usb_disable_interface(udev, intf, true);
                usb_enable_interface(udev, intf, true);
                ret = 0;
            } else {
                // The flag is set just for this call, so the code behind usb_set_interface can
                // tell a restore after a reset from a driver's own change of setting.
                intf->resetting_device = 1;
                ret = usb_set_interface(udev, desc->bInterfaceNumber, desc->bAlternateSetting);
                intf->resetting_device = 0;
            }
            if (ret < 0) {
                dev_err(&udev->dev, "failed to restore interface %d altsetting %d (error=%d)\n",
                        desc->bInterfaceNumber, desc->bAlternateSetting, ret);
                goto re_enumerate;
            }
        }
    }
    mutex_lock(hcd->bandwidth_mutex);
    usb_enable_lpm(udev);
    mutex_unlock(hcd->bandwidth_mutex);
    usb_enable_ltm(udev);
    usb_release_bos_descriptor(udev);
    udev->bos = bos;
    return 0;
// Common way out for every failure after the BOS was detached: the old one is restored first, then
// the port is disabled and the hub's work kicked.
re_enumerate:
    usb_release_bos_descriptor(udev);
    udev->bos = bos;
    hub_port_logical_disconnect(parent_hub, port1);
    return -ENODEV;
}

// Reset with the drivers' consent: tells them, resets under the port's status_lock, tells them
// again and rebinds those that could not take part. Suspended or detached devices and root hubs
// are refused.
int usb_reset_device(usb_device* udev) {
    if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED) return -EINVAL;
    if (!udev->parent) return -EISDIR;
    usb_hub* parent_hub = usb_hub_to_struct_hub(udev->parent);
    if (!parent_hub) return -ENODEV;
    usb_port* port = parent_hub->ports[udev->portnum - 1];
    // Awake, and kept so, for the whole reset.
    if (int rc = usb_autoresume_device(udev); rc < 0) return rc;
    usb_config* config = udev->actconfig;
    const int nintf = config ? config->desc.bNumInterfaces : 0;
    // Drivers that can stand a reset are told before and after it; the
    // others lose their interface and it is offered again.
    for (int i = 0; i < nintf; ++i) {
        usb_interface* cintf = config->interface[i];
        if (!cintf->dev.driver) continue;
        usb_driver* drv = to_usb_driver(cintf->dev.driver);
        int unbind = 0;
        // A driver needs both hooks to stay bound. One without them is unbound, and so is one
        // whose pre_reset returns non-zero.
        if (drv->pre_reset && drv->post_reset)
            unbind = drv->pre_reset(cintf);
        else if (cintf->condition == USB_INTERFACE_BOUND)
            unbind = 1;
        if (unbind) usb_forced_unbind_intf(cintf);
    }
    mutex_lock(&port->status_lock);
    int ret = usb_reset_and_verify_device(udev);
    mutex_unlock(&port->status_lock);
    if (config) {
        // Goes backwards, the reverse of the order before the reset. Interfaces already marked for
        // rebinding or without a driver have nobody to tell.
        for (int i = nintf - 1; i >= 0; --i) {
            usb_interface* cintf = config->interface[i];
            if (cintf->needs_binding || !cintf->dev.driver) continue;
            usb_driver* drv = to_usb_driver(cintf->dev.driver);
            int rebind = 0;
            if (drv->post_reset)
                rebind = drv->post_reset(cintf);
            else if (cintf->condition == USB_INTERFACE_BOUND)
                rebind = 1;
            if (rebind) cintf->needs_binding = 1;
        }
        // Rebinding makes sense only if the device survived; after a failure it is about to be
        // disconnected.
        if (ret == 0) usb_unbind_and_rebind_marked_interfaces(udev);
    }
    usb_autosuspend_device(udev);
    return ret;
}

int usb_deauthorize_device(usb_device* udev) {
    usb_lock_device(udev);
    // The flag is dropped before the configuration is taken away with -1. A device already
    // unauthorised is left alone, so repeated calls do nothing.
    if (udev->authorized) {
        udev->authorized = 0;
        (void)usb_set_configuration(udev, -1);
    }
    usb_unlock_device(udev);
    return 0;
}

// Returns 0 if the device was authorised before. An error from setting the configuration is
// returned, but the device stays authorised.
int usb_authorize_device(usb_device* udev) {
    int result = 0;
    usb_lock_device(udev);
    if (!udev->authorized) {
        // Awake for the configuration; left unauthorised when it cannot wake.
        result = usb_autoresume_device(udev);
        if (result < 0) {
            dev_err(&udev->dev, "can't autoresume for authorization: %d\n", result);
            usb_unlock_device(udev);
            return result;
        }
        // Set before the configuration is chosen and applied, the reverse of what
        // usb_deauthorize_device does.
        udev->authorized = 1;
        const int c = usb_choose_configuration(udev);
        // A negative choice means that no configuration suits; the device is then authorised but
        // stays unconfigured, and this is not an error.
        if (c >= 0) {
            result = usb_set_configuration(udev, c);
            if (result) dev_err(&udev->dev, "can't set config #%d, error %d\n", c, result);
        }
        dev_info(&udev->dev, "authorized to connect\n");
        usb_autosuspend_device(udev);
    }
    usb_unlock_device(udev);
    return result;
}

// Takes a device out by software while it stays plugged in. The removed_bits entry has to be set
// before the disconnect is queued, or hub_event could enumerate the device again at once; it is
// cleared when the port is seen empty or newly connected.
int usb_remove_device(usb_device* udev) {
    if (!udev->parent) return -EINVAL;
    usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
    if (!hub) return -ENODEV;
    // The hub stays awake for the port request.
    if (int ret = usb_autopm_get_interface(hub->intf()); ret < 0) return ret;
    // Not enumerated again until something is plugged into the port anew.
    set_bit(udev->portnum, hub->removed_bits);
    hub_port_logical_disconnect(hub, udev->portnum);
    usb_autopm_put_interface(hub->intf());
    return 0;
}

// Returns 0 or -1. If the workqueue cannot be had, the driver registration is undone, so a failure
// leaves nothing behind.
int usb_hub_init() {
    if (usb_register(&hub_driver) < 0) {
        printk(KERN_ERR "%s: can't register hub driver\n", "usbcore");
        return -1;
    }
    // Freezable, so hub events pause during a system sleep and do not enumerate devices while the
    // machine goes down.
    hub_wq = alloc_workqueue("usb_hub_wq", WQ_FREEZABLE, 0);
    if (hub_wq) return 0;
    usb_deregister(&hub_driver);
    printk(KERN_ERR "%s: can't allocate workqueue for usb hub\n", "usbcore");
    return -1;
}

void usb_hub_cleanup() {
    destroy_workqueue(hub_wq);
    usb_deregister(&hub_driver);
}
