// The EHCI root hub: its change bitmap and hub class requests on the
// controller's ports, the timing of port resets and resumes, and the
// hand-over of full- and low-speed devices to the companion controller.
#include <ulvek/delay.h>
#include <asm/page.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

#include "../core/hub.h"
#include "ehci.h"
#include <ulvek/export.h>

namespace {

// Change bits that make a port worth reporting. ehci_hub_status_data drops PORT_OCC from the set
// when over-current is ignored.
constexpr u32 kPortChangeMask = PORT_CSC | PORT_PEC | PORT_OCC;

bool ehci_ignore_oc() { return ehci_brcm_ignore_oc; }

// Moves a port (numbered from 0) to the companion with new_owner = PORT_OWNER, or back to EHCI
// with 0. It sleeps between tries, so it must be called without the lock and from a context that
// may sleep. After four tries it returns without telling the caller whether the move took.
void set_owner(ehci_host* ehci, int portnum, u32 new_owner) {
    for (int tries = 4; tries > 0; --tries) {
        spin_lock_irq(&ehci->lock);
        u32 port_status = ehci_readl(ehci, ehci_portsc_off(portnum));
        // Done when the owner bit already matches, or when EHCI owns the port and nothing is
        // connected, as there is then no device to move.
        bool done = (port_status & PORT_OWNER) == new_owner || (port_status & (PORT_OWNER | PORT_CONNECT)) == 0;
        if (!done) {
            port_status ^= PORT_OWNER;
            // Change bits are cleared by writing 1 to them, so they are masked out here. Writing
            // back the value just read would acknowledge changes nobody has handled yet.
            port_status &= ~(PORT_PE | PORT_RWC_BITS);
            ehci_writel(ehci, port_status, ehci_portsc_off(portnum));
        }
        spin_unlock_irq(&ehci->lock);
        if (done) return;
        msleep(5);  // the port must be disabled before the owner bit takes
    }
}

// Takes no lock itself: the callers in ehci_hub_control release theirs around the call. The port
// is numbered from 0.
void ehci_port_power(ehci_host* ehci, int portnum, bool enable) {
    u32 v = ehci_readl(ehci, ehci_portsc_off(portnum)) & ~PORT_RWC_BITS;
    ehci_writel(ehci, enable ? v | PORT_POWER : v & ~PORT_POWER, ehci_portsc_off(portnum));
}

}  // namespace

// Fills the hub's change bitmap and returns its length in bytes, or 0 when there is nothing to
// report. Bit 0 stands for the hub itself, so port index 0 sets 0x02 in buf[0], and index 7 sets
// 0x01 in buf[1].
int ehci_hub_status_data(usb_hcd* hcd, char* buf) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    const unsigned ports = ehci_nports(ehci);
    buf[0] = 0;
    int retval = 1;
    // Seven ports and the hub's own bit fill the first byte, so an eighth port needs a second one.
    if (ports > 7) {
        buf[1] = 0;
        ++retval;
    }
    u32 mask = ehci_ignore_oc() ? (PORT_CSC | PORT_PEC) : kPortChangeMask;
    // All ones means that every port gets read. A controller with per-port change bits replaces
    // this with the upper half of its status register, which spares the register reads of
    // unchanged ports.
    u32 ppcd = ~0u;
    bool status = false;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    if (ehci->has_ppcd) ppcd = ehci_readl(ehci, EHCI_USBSTS) >> 16;
    for (unsigned i = 0; i < ports; ++i) {
        if (!(ppcd & (1u << i))) continue;
        u32 temp = ehci_readl(ehci, ehci_portsc_off(int(i)));
        // A port is reported for a hardware change bit, for a finished resume noted in
        // port_c_suspend, or for a reset or resume whose time is up. The last case matters because
        // the GetPortStatus it provokes is what ends the reset or resume.
        if ((temp & mask) || (ehci->port_c_suspend & (1ul << i)) ||
            (ehci->reset_done[i] && time_after_eq(jiffies, ehci->reset_done[i]))) {
            if (i < 7)
                buf[0] |= char(1 << (i + 1));
            else
                buf[1] |= char(1 << (i - 7));
            status = true;
        }
    }
    // While a port is resuming, the root hub timer is armed again and a nonzero length is returned
    // even if the bitmap is empty, so that polling goes on until the resume is finished.
    if (ehci->resuming_ports) mod_timer(&hcd->rh_timer, jiffies + msecs_to_jiffies(25));
    spin_unlock_irqrestore(&ehci->lock, flags);
    return status || ehci->resuming_ports ? retval : 0;
}

// Serves one hub class request and returns 0, or -EPIPE for a request that is refused. Resets and
// resumes are only started here: reset_done holds the time at which a later GetPortStatus may
// finish them, and the port's bit in resuming_ports tells a resume from a reset.
int ehci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    const int ports = int(ehci_nports(ehci));
    const int wIndexPort = wIndex & 0xff;
    // Requests count ports from 1, the registers and bitmaps from 0.
    const int port = wIndexPort - 1;
    int retval = 0;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    // For a hub request with wIndex 0 this is computed from port -1. The port requests therefore
    // check wIndexPort before they touch the register.
    const u32 reg = ehci_portsc_off(port);
    switch (typeReq) {
    case 0x2001:  // ClearHubFeature
    case 0x2003:  // SetHubFeature
        if (wValue > 1) goto error;
        break;
    case 0x2301: {  // ClearPortFeature
        if (!wIndexPort || wIndexPort > ports) goto error;
        // With the change bits masked out, each case below acknowledges just the one it puts back:
        // C_CONNECTION writes PORT_CSC as 1 and leaves a pending PORT_PEC alone.
        u32 temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
        switch (wValue) {
        case USB_PORT_FEAT_ENABLE: ehci_writel(ehci, temp & ~PORT_PE, reg); break;
        case USB_PORT_FEAT_C_ENABLE: ehci_writel(ehci, temp | PORT_PEC, reg); break;
        case USB_PORT_FEAT_SUSPEND:
            if (temp & PORT_RESET) goto error;
            // A port that is not suspended needs no resume, and the request succeeds without doing
            // anything.
            if (!(temp & PORT_SUSPEND)) break;
            if (!(temp & PORT_PE)) goto error;
            ehci_writel(ehci, (temp & ~PORT_WAKE_BITS) | PORT_RESUME, reg);
            // Resume signalling has to last 20 ms. Nothing waits for it here: GetPortStatus ends
            // it once this time has passed.
            ehci->reset_done[port] = jiffies + msecs_to_jiffies(20);
            set_bit(port, &ehci->resuming_ports);
            usb_hcd_start_port_resume(&hcd->self, port);
            break;
        case USB_PORT_FEAT_C_SUSPEND: clear_bit(port, &ehci->port_c_suspend); break;
        case USB_PORT_FEAT_POWER:
            if (ehci->hcs_params & HCS_PPC) {
                spin_unlock_irqrestore(&ehci->lock, flags);
                ehci_port_power(ehci, port, false);
                spin_lock_irqsave(&ehci->lock, flags);
            }
            break;
        case USB_PORT_FEAT_C_CONNECTION: ehci_writel(ehci, temp | PORT_CSC, reg); break;
        case USB_PORT_FEAT_C_OVER_CURRENT: ehci_writel(ehci, temp | PORT_OCC, reg); break;
        case USB_PORT_FEAT_C_RESET: break;
        default: goto error;
        }
        // Reading any register back pushes the posted write out to the controller before the
        // request is reported as done.
        ehci_readl(ehci, EHCI_USBCMD);
        break;
    }
    case 0xA006: {  // GetHubDescriptor
        auto* desc = reinterpret_cast<usb_hub_descriptor*>(buf);
        // Size of each of the two port bitmaps, where bit 0 is reserved. Six ports need 1 byte
        // each and a descriptor of 7 + 2 = 9 bytes; eight ports need 2 bytes each and 11 in all.
        int temp = 1 + (ports / 8);
        desc->bDescriptorType = USB_DT_HUB;
        // Counted in units of 2 ms, so this is 20 ms.
        desc->bPwrOn2PwrGood = 10;
        desc->bHubContrCurrent = 0;
        desc->bNbrPorts = u8(ports);
        desc->bDescLength = u8(7 + 2 * temp);
        memset(&desc->DeviceRemovable[0], 0, temp);
        memset(&desc->DeviceRemovable[temp], 0xff, temp);
        u16 chars = HUB_CHAR_INDV_PORT_OCPM;
        chars |= (ehci->hcs_params & HCS_PPC) ? HUB_CHAR_INDV_PORT_LPSM : HUB_CHAR_NO_LPSM;
        desc->wHubCharacteristics = chars;
        break;
    }
    case 0xA000:  // GetHubStatus
        memset(buf, 0, 4);
        break;
    case 0xA300: {  // GetPortStatus
        if (!wIndexPort || wIndexPort > ports) goto error;
        u32 status = 0;
        u32 temp = ehci_readl(ehci, reg);
        if (temp & PORT_CSC) status |= USB_PORT_STAT_C_CONNECTION << 16;
        if (temp & PORT_PEC) status |= USB_PORT_STAT_C_ENABLE << 16;
        if ((temp & PORT_OCC) && !ehci_ignore_oc()) {
            status |= USB_PORT_STAT_C_OVERCURRENT << 16;
            // Over-current that is still present on a port with switchable power turns the port
            // off. The lock is released for that, so the register is read again before its bits
            // are used below.
            if ((temp & PORT_OC) && (ehci->hcs_params & HCS_PPC)) {
                spin_unlock_irqrestore(&ehci->lock, flags);
                ehci_port_power(ehci, port, false);
                spin_lock_irqsave(&ehci->lock, flags);
                temp = ehci_readl(ehci, reg);
            }
        }
        if (!ehci->reset_done[port]) {
            // Resume signalling without a deadline was started by the device, not by a request. It
            // gets the same 20 ms, and the timer is set so that the root hub is polled when they
            // are over.
            if (temp & PORT_RESUME) {
                ehci->reset_done[port] = jiffies + msecs_to_jiffies(20);
                set_bit(port, &ehci->resuming_ports);
                usb_hcd_start_port_resume(&hcd->self, port);
                mod_timer(&hcd->rh_timer, ehci->reset_done[port]);
            }
        } else if (time_after_eq(jiffies, ehci->reset_done[port])) {
            // Both kinds of operation share reset_done; a set bit here means that the elapsed time
            // belongs to a resume.
            if (test_bit(port, &ehci->resuming_ports)) {
                clear_bit(port, &ehci->suspended_ports);
                set_bit(port, &ehci->port_c_suspend);
                // Zero means that no reset or resume is under way, which is what the test at the
                // top of this block relies on.
                ehci->reset_done[port] = 0;
                usb_hcd_end_port_resume(&hcd->self, port);
                // Clearing the resume bit ends the signalling. The controller takes a moment to
                // return the port to normal operation, hence the handshake, and the fresh read
                // after it feeds the status bits below.
                ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_SUSPEND | PORT_RESUME), reg);
                clear_bit(port, &ehci->resuming_ports);
                int r = ehci_handshake(ehci->regs + reg / 4, PORT_RESUME, 0, 2000);
                if (r) {
                    dev_err(hcd->self.controller, "port %d resume error %d\n", wIndexPort, r);
                    goto error;
                }
                temp = ehci_readl(ehci, reg);
            } else {
                status |= USB_PORT_STAT_C_RESET << 16;
                ehci->reset_done[port] = 0;
                // Software has to end the reset by clearing the bit. Only when the bit reads 0 has
                // the controller settled whether the port is enabled.
                ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_RESET), reg);
                int r = ehci_handshake(ehci->regs + reg / 4, PORT_RESET, 0, 1000);
                if (r) {
                    dev_err(hcd->self.controller, "port %d reset error %d\n", wIndexPort, r);
                    goto error;
                }
                temp = ehci_readl(ehci, reg);
                // Not enabled after the reset: not a high-speed device.
                if ((temp & PORT_CONNECT) && !(temp & PORT_PE)) {
                    ehci_writel(ehci, (temp | PORT_OWNER) & ~PORT_RWC_BITS, reg);
                    temp = ehci_readl(ehci, reg);
                }
            }
        }
        // A port dedicated through the companion file is handed over as soon as a status read
        // finds a device on it, without a reset to learn its speed.
        if ((temp & PORT_CONNECT) && test_bit(port, &ehci->companion_ports)) {
            ehci_writel(ehci, (temp | PORT_OWNER) & ~PORT_RWC_BITS, reg);
            temp = ehci_readl(ehci, reg);
        }
        // Speed is not looked up: a slower device is reported as high speed only until its reset
        // hands it over.
        if (temp & PORT_CONNECT) status |= USB_PORT_STAT_CONNECTION | USB_PORT_STAT_HIGH_SPEED;
        if (temp & PORT_PE) status |= USB_PORT_STAT_ENABLE;
        if (temp & (PORT_SUSPEND | PORT_RESUME)) {
            status |= USB_PORT_STAT_SUSPEND;
        } else if (test_bit(port, &ehci->suspended_ports)) {
            // The port was suspended but now shows neither suspend nor resume, so it left that
            // state outside the timed path above. The bookkeeping is dropped, and a finished
            // resume is reported only if the port is still enabled, not if its device went away.
            clear_bit(port, &ehci->suspended_ports);
            clear_bit(port, &ehci->resuming_ports);
            ehci->reset_done[port] = 0;
            if (temp & PORT_PE) set_bit(port, &ehci->port_c_suspend);
            usb_hcd_end_port_resume(&hcd->self, port);
        }
        if (temp & PORT_OC) status |= USB_PORT_STAT_OVERCURRENT;
        if (temp & PORT_RESET) status |= USB_PORT_STAT_RESET;
        if (temp & PORT_POWER) status |= USB_PORT_STAT_POWER;
        if (test_bit(port, &ehci->port_c_suspend)) status |= USB_PORT_STAT_C_SUSPEND << 16;
        // Status sits in the low half and changes in the high half. A newly connected, enabled and
        // powered high-speed port reads 0x00010503.
        memcpy(buf, &status, 4);
        break;
    }
    case 0x2303: {  // SetPortFeature
        // Used by the test feature only: wIndex 0x0402 means port 2 with selector 4.
        const int selector = wIndex >> 8;
        if (!wIndexPort || wIndexPort > ports) goto error;
        u32 temp = ehci_readl(ehci, reg);
        // The companion drives this port now, so the request succeeds without touching it.
        if (temp & PORT_OWNER) break;
        temp &= ~PORT_RWC_BITS;
        switch (wValue) {
        case USB_PORT_FEAT_SUSPEND:
            if ((temp & PORT_PE) == 0 || (temp & PORT_RESET) != 0) goto error;
            // A device is connected here, so the events worth waking for are its removal and
            // over-current, not a connection.
            temp &= ~PORT_WKCONN_E;
            temp |= PORT_WKDISC_E | PORT_WKOC_E;
            ehci_writel(ehci, temp | PORT_SUSPEND, reg);
            // Lets GetPortStatus notice later that the port has left suspend.
            set_bit(port, &ehci->suspended_ports);
            break;
        case USB_PORT_FEAT_POWER:
            if (ehci->hcs_params & HCS_PPC) {
                spin_unlock_irqrestore(&ehci->lock, flags);
                ehci_port_power(ehci, port, true);
                spin_lock_irqsave(&ehci->lock, flags);
            }
            break;
        case USB_PORT_FEAT_RESET:
            if (temp & (PORT_SUSPEND | PORT_RESUME)) goto error;
            // A low-speed device (K state) goes to the companion unreset.
            if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT && ((temp & PORT_LINESTATUS) >> 10) == 1) {
                temp |= PORT_OWNER;
            } else {
                temp |= PORT_RESET;
                // The controller expects the enable bit to be written as 0 together with the reset
                // bit; it sets enable itself after the reset if the device is high speed.
                temp &= ~PORT_PE;
                // A root port reset lasts 50 ms. The port's bit in resuming_ports stays clear, so
                // GetPortStatus takes the reset branch when the time is up.
                ehci->reset_done[port] = jiffies + msecs_to_jiffies(50);
            }
            ehci_writel(ehci, temp, reg);
            break;
        case USB_PORT_FEAT_TEST:
            if (!selector || selector > 5) goto error;
            // Test signalling needs a quiet bus: no schedules, every
            // device suspended, the controller halted.
            spin_unlock_irqrestore(&ehci->lock, flags);
            // As in ehci_bus_suspend, quiescing and halting are done with the lock released.
            ehci_quiesce(ehci);
            spin_lock_irqsave(&ehci->lock, flags);
            for (int i = 0; i < ports; ++i) {
                const u32 p = ehci_readl(ehci, ehci_portsc_off(i));
                if (p & PORT_PE) ehci_writel(ehci, (p & ~PORT_RWC_BITS) | PORT_SUSPEND, ehci_portsc_off(i));
            }
            spin_unlock_irqrestore(&ehci->lock, flags);
            ehci_halt(ehci);
            spin_lock_irqsave(&ehci->lock, flags);
            // Read again because the loop above may have suspended this port. The selector goes in
            // from bit 16 up, so selector 4 is written as 0x40000.
            temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
            ehci_writel(ehci, temp | u32(selector) << 16, reg);
            break;
        default: goto error;
        }
        ehci_readl(ehci, EHCI_USBCMD);
        break;
    }
    default:
    error:
        retval = -EPIPE;
    }
    // Every path gets here holding the lock, the refused requests included; code that releases it
    // above has to take it again before leaving its case.
    spin_unlock_irqrestore(&ehci->lock, flags);
    (void)wLength;
    return retval;
}
EXPORT_SYMBOL(ehci_hub_control);

// Takes a port number counted from 1, while set_owner counts from 0. It may sleep.
void ehci_relinquish_port(usb_hcd* hcd, int portnum) { set_owner(hcd_to_ehci(hcd), portnum - 1, PORT_OWNER); }

// Returns 1 if the companion owns the port (counted from 1), and 0 for a number out of range. A
// single register read needs no lock.
int ehci_port_handed_over(usb_hcd* hcd, int portnum) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    if (portnum < 1 || portnum > int(ehci_nports(ehci))) return 0;
    return (ehci_readl(ehci, ehci_portsc_off(portnum - 1)) & PORT_OWNER) ? 1 : 0;
}

// --- Bus suspend and resume ----------------------------------------------------

// A device on a full- or low-speed bus (a companion's) that would survive
// a sleep in place (persist, no children): worth handing the companion's
// ports back. Its bus decides, not its own speed: a full-speed device
// behind a high-speed hub stays on EHCI's bus whatever the hand-over does.
int persist_enabled_on_companion(usb_device* udev, void*) {
    // A nonzero result ends the walk over the devices, so one match is enough. The parent test
    // leaves out the root hub itself.
    return udev->bus->root_hub && udev->bus->root_hub->speed < USB_SPEED_HIGH && udev->parent &&
           udev->persist_enabled && !udev->maxchild;
}

namespace {

// The root hub pointer may be null, which counts as not allowed to wake.
bool rh_may_wake(usb_hcd* hcd) { return hcd->self.root_hub && hcd->self.root_hub->do_remote_wakeup; }


// Ports the companion owned before the sleep go back to it, so that its
// devices are found where they were (and keep their addresses and
// bindings) instead of as new devices. After a power loss they read as
// EHCI's: a reset hands each back, as it did at enumeration.
void ehci_handover_companion_ports(ehci_host* ehci) {
    usb_hcd* hcd = ehci_to_hcd(ehci);
    // Without an owned port or a device that would gain from it, the sleeps and resets below are
    // skipped.
    if (!ehci->owned_ports || !usb_for_each_dev(nullptr, persist_enabled_on_companion)) return;
    const int nports = int(ehci_nports(ehci));
    spin_lock_irq(&ehci->lock);
    for (int port = 0; port < nports; ++port) {
        if (!test_bit(port, &ehci->owned_ports)) continue;
        const u32 status = ehci_readl(ehci, ehci_portsc_off(port));
        // Ports may have come back without power. All are switched on first, so that one 20 ms
        // wait serves them together.
        if (!(status & PORT_POWER)) ehci_writel(ehci, (status & ~PORT_RWC_BITS) | PORT_POWER, ehci_portsc_off(port));
    }
    spin_unlock_irq(&ehci->lock);
    msleep(20);
    char buf[4];
    for (int port = 0; port < nports; ++port) {
        if (!test_bit(port, &ehci->owned_ports)) continue;
        const u32 status = ehci_readl(ehci, ehci_portsc_off(port));
        if (status & PORT_OWNER) {
            // Still with the companion, so nothing is left to do. If this empties the set, the 90
            // ms wait below is skipped too.
            clear_bit(port, &ehci->owned_ports);
        } else if (test_bit(port, &ehci->companion_ports)) {
            // A dedicated port needs no reset: the GetPortStatus call below hands it over as soon
            // as it sees a device.
            ehci_writel(ehci, status & ~(PORT_RWC_BITS | PORT_PE), ehci_portsc_off(port));
        } else {
            (void)ehci_hub_control(hcd, 0x2303, USB_PORT_FEAT_RESET, u16(port + 1), buf, 0);
        }
    }
    if (ehci->owned_ports) {
        // Longer than the 50 ms that the reset request sets as its deadline, so the GetPortStatus
        // calls below find it passed, end the reset and hand the slower devices over.
        msleep(90);
        for (int port = 0; port < nports; ++port) {
            if (!test_bit(port, &ehci->owned_ports)) continue;
            (void)ehci_hub_control(hcd, 0xA300, 0, u16(port + 1), buf, 4);
            const u32 status = ehci_readl(ehci, ehci_portsc_off(port));
            // The hand-over itself can show up as a connection change. Writing PORT_CSC as 1
            // clears it, so that the root hub does not take the device for a new one. A port that
            // stayed with EHCI is disabled instead.
            if (status & PORT_OWNER)
                ehci_writel(ehci, (status & ~PORT_RWC_BITS) | PORT_CSC, ehci_portsc_off(port));
            else
                ehci_writel(ehci, status & ~(PORT_RWC_BITS | PORT_PE), ehci_portsc_off(port));
        }
    }
    ehci->owned_ports = 0;
}

}  // namespace

// Suspends the ports, halts the controller and finishes the work it left pending. It sleeps, and
// returns -EBUSY when a port is in the middle of a resume and the root hub may wake.
int ehci_bus_suspend(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    // State changes of the bus are kept apart: both bus suspend and bus resume move
    // next_statechange forward when they finish.
    if (time_before(jiffies, ehci->next_statechange)) msleep(5);
    ehci_quiesce(ehci);
    const bool may_wake = rh_may_wake(hcd);
    spin_lock_irq(&ehci->lock);
    if (ehci->rh_state == EHCI_RH_RUNNING) {
        if (may_wake && ehci->resuming_ports) {
            spin_unlock_irq(&ehci->lock);
            return -EBUSY;
        }
        // Records just the ports suspended by this function. ehci_bus_resume wakes those and
        // leaves ports that were suspended one by one asleep.
        ehci->bus_suspended = 0;
        ehci->owned_ports = 0;
        bool changed = false, fs_idle_delay = false;
        for (int port = int(ehci_nports(ehci)); port-- > 0;) {
            const u32 t1 = ehci_readl(ehci, ehci_portsc_off(port));
            u32 t2 = t1 & ~PORT_WAKE_BITS;
            if (t1 & PORT_OWNER) {
                set_bit(port, &ehci->owned_ports);
            } else if ((t1 & PORT_PE) && !(t1 & PORT_SUSPEND)) {
                t2 |= PORT_SUSPEND;
                set_bit(port, &ehci->bus_suspended);
            }
            // An empty port can only wake by a connection and an occupied one by a disconnection;
            // over-current counts for both.
            if (may_wake) t2 |= PORT_WKOC_E | ((t1 & PORT_CONNECT) ? PORT_WKDISC_E : PORT_WKCONN_E);
            if (t1 != t2) {
                if ((t1 & PORT_CONNECT) && (t2 & PORT_WAKE_BITS) != (t1 & PORT_WAKE_BITS)) fs_idle_delay = true;
                ehci_writel(ehci, t2 & ~PORT_RWC_BITS, ehci_portsc_off(port));
                changed = true;
            }
        }
        spin_unlock_irq(&ehci->lock);
        if (changed && fs_idle_delay) msleep(5);
        // Gives the ports time to enter suspend before the controller is halted.
        if (ehci->bus_suspended) udelay(150);
        ehci_halt(ehci);
        spin_lock_irq(&ehci->lock);
        // The pending events are discarded and the timer is cancelled further down, so a check for
        // a dead controller has to be settled now. It may change rh_state, which is why the state
        // is tested again.
        if (ehci->enabled_hrtimer_events & (1u << EHCI_HRTIMER_POLL_DEAD)) ehci_handle_controller_death(ehci);
        if (ehci->rh_state == EHCI_RH_RUNNING) {
            ehci->rh_state = EHCI_RH_SUSPENDED;
            // A halted controller raises no more events to complete pending unlinks, so they are
            // completed by hand.
            end_unlink_async(ehci);
            unlink_all_async_suspended(ehci);
            ehci_handle_start_intr_unlinks(ehci);
            ehci_handle_intr_unlinks(ehci);
            end_free_itds(ehci);
        }
        // Port changes wake a suspended root hub only when it may wake.
        ehci_writel(ehci, may_wake ? INTR_MASK : INTR_MASK & ~STS_PCD, EHCI_USBINTR);
    }
    ehci->next_statechange = jiffies + msecs_to_jiffies(10);
    ehci->enabled_hrtimer_events = 0;
    ehci->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
    spin_unlock_irq(&ehci->lock);
    // Waits for a running callback to end, so it is called after the lock is released: a callback
    // waiting for that lock would never finish.
    hrtimer_cancel(&ehci->timer);
    return 0;
}

// Restarts the controller, ends the suspend of the ports that ehci_bus_suspend put to sleep, and
// gives the companion its ports back. It returns -ESHUTDOWN if the hardware becomes unreachable on
// the way.
int ehci_bus_resume(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    if (time_before(jiffies, ehci->next_statechange)) msleep(5);
    spin_lock_irq(&ehci->lock);
    // Needs the lock. It is asked again after sleeps in which the lock was released, because the
    // controller may have died or been shut down meanwhile.
    auto gone = [&] { return !test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags) || ehci->shutdown; };
    if (gone()) {
        spin_unlock_irq(&ehci->lock);
        return -ESHUTDOWN;
    }
    // Interrupts stay off until the ports are settled. The list addresses are written again
    // because the registers may have lost them during the sleep.
    ehci_writel(ehci, 0, EHCI_USBINTR);
    ehci_writel(ehci, 0, EHCI_CTRLDSSEGMENT);
    ehci_writel(ehci, ehci->periodic_dma, EHCI_PERIODICLISTBASE);
    ehci_writel(ehci, ehci->async->qh_dma, EHCI_ASYNCLISTADDR);
    ehci->command |= CMD_RUN;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
    ehci->rh_state = EHCI_RH_RUNNING;
    const int nports = int(ehci_nports(ehci));
    for (int i = 0; i < nports; ++i) {
        // An enabled port that is neither suspended nor resuming reads
        // stale: give the controller a moment.
        u32 temp = ehci_readl(ehci, ehci_portsc_off(i));
        if ((temp & PORT_PE) && !(temp & (PORT_SUSPEND | PORT_RESUME))) {
            spin_unlock_irq(&ehci->lock);
            msleep(8);
            spin_lock_irq(&ehci->lock);
            if (gone()) {
                spin_unlock_irq(&ehci->lock);
                return -ESHUTDOWN;
            }
            // One wait serves all ports, so the search stops at the first stale one.
            break;
        }
    }
    unsigned long resume_needed = 0;
    for (int i = 0; i < nports; ++i) {
        u32 temp = ehci_readl(ehci, ehci_portsc_off(i)) & ~(PORT_RWC_BITS | PORT_WAKE_BITS);
        // A port that has already left suspend, woken by its device for example, needs no resume
        // signalling.
        if (test_bit(i, &ehci->bus_suspended) && (temp & PORT_SUSPEND)) {
            temp |= PORT_RESUME;
            set_bit(i, &resume_needed);
        }
        ehci_writel(ehci, temp, ehci_portsc_off(i));
    }
    if (resume_needed) {
        spin_unlock_irq(&ehci->lock);
        msleep(20);  // resume signalling
        spin_lock_irq(&ehci->lock);
        if (gone()) {
            spin_unlock_irq(&ehci->lock);
            return -ESHUTDOWN;
        }
        for (int i = 0; i < nports; ++i) {
            if (!test_bit(i, &resume_needed)) continue;
            // Clearing the resume bit ends the signalling on the ports where it was started above,
            // and on no others.
            u32 temp = ehci_readl(ehci, ehci_portsc_off(i)) & ~(PORT_RWC_BITS | PORT_SUSPEND | PORT_RESUME);
            ehci_writel(ehci, temp, ehci_portsc_off(i));
        }
    }
    ehci->next_statechange = jiffies + msecs_to_jiffies(5);
    spin_unlock_irq(&ehci->lock);
    // Called without the lock, which it takes itself, and it sleeps.
    ehci_handover_companion_ports(ehci);
    spin_lock_irq(&ehci->lock);
    if (ehci->shutdown) {
        spin_unlock_irq(&ehci->lock);
        return -ESHUTDOWN;
    }
    // Suspend stopped the periodic schedule, which otherwise starts only
    // when its user count rises from 0. An idle interrupt queue head stays
    // linked (an endpoint used once, such as a keyboard's LED pipe), so
    // the count may be above 0 here: without a restart no interrupt
    // transfer would ever run again.
    if (ehci->periodic_count) ehci_poll_PSS(ehci);
    ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);
    ehci_readl(ehci, EHCI_USBINTR);
    spin_unlock_irq(&ehci->lock);
    return 0;
}

// A root hub that may wake the system on a controller that may not: its
// ports must not signal wake-ups while the controller sleeps, and get
// their wake bits back when it wakes.
void ehci_adjust_port_wakeup_flags(ehci_host* ehci, bool suspending) {
    usb_hcd* hcd = ehci_to_hcd(ehci);
    if (!rh_may_wake(hcd) || device_may_wakeup(hcd->self.controller)) return;
    spin_lock_irq(&ehci->lock);
    bool changed = false;
    for (int port = int(ehci_nports(ehci)) - 1; port >= 0; --port) {
        // Wake bits are cleared in both directions; resuming then sets those that fit whether a
        // device is connected.
        u32 t1 = ehci_readl(ehci, ehci_portsc_off(port)) & ~(PORT_RWC_BITS | PORT_WAKE_BITS);
        if (!suspending) t1 |= (t1 & PORT_CONNECT) ? PORT_WKOC_E | PORT_WKDISC_E : PORT_WKOC_E | PORT_WKCONN_E;
        ehci_writel(ehci, t1, ehci_portsc_off(port));
        if (ehci_readl(ehci, ehci_portsc_off(port)) & PORT_CSC) changed = true;
    }
    // Resuming: a change seen while asleep is handled by the root hub.
    if (!suspending && (changed || (ehci_readl(ehci, EHCI_USBSTS) & STS_PCD))) usb_hcd_resume_root_hub(hcd);
    spin_unlock_irq(&ehci->lock);
}

// Cuts the controller off from its interrupts before the sleep. It returns -EBUSY, with the
// controller resumed again, if a wake-up is pending and do_wakeup is set.
int ehci_suspend(usb_hcd* hcd, bool do_wakeup) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    if (time_before(jiffies, ehci->next_statechange)) msleep(10);
    ehci_adjust_port_wakeup_flags(ehci, true);
    spin_lock_irq(&ehci->lock);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    ehci_readl(ehci, EHCI_USBINTR);
    // Cleared under the lock, so that ehci_bus_resume, which tests it there, backs out instead of
    // touching a sleeping controller.
    clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    spin_unlock_irq(&ehci->lock);
    // Waits for a handler still running on another processor. The lock is released first, since
    // that handler may be waiting for it.
    synchronize_irq(hcd->irq);
    // A wake-up that came in meanwhile must not be lost in the sleep.
    if (do_wakeup && test_bit(HCD_FLAG_WAKEUP_PENDING, &hcd->flags)) {
        (void)ehci_resume(hcd, false);
        return -EBUSY;
    }
    return 0;
}
EXPORT_SYMBOL(ehci_suspend);

// Returns 0 if the controller kept its state and 1 if it had to be set up again, which also
// happens on force_reset.
int ehci_resume(usb_hcd* hcd, bool force_reset) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    if (time_before(jiffies, ehci->next_statechange)) msleep(100);
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    if (ehci->shutdown) return 0;
    // A loss of power resets this flag to 0, so reading 1 shows that the registers survived the
    // sleep.
    if (ehci_readl(ehci, EHCI_CONFIGFLAG) == 1 && !force_reset) {
        ehci_adjust_port_wakeup_flags(ehci, false);
        spin_lock_irq(&ehci->lock);
        if (!ehci->shutdown) ehci_writel(ehci, rh_may_wake(hcd) ? INTR_MASK : INTR_MASK & ~STS_PCD, EHCI_USBINTR);
        spin_unlock_irq(&ehci->lock);
        return 0;
    }
    // The controller lost power: everything in flight ends, and the bus
    // resume that follows starts it again.
    usb_root_hub_lost_power(hcd->self.root_hub);
    (void)ehci_halt(ehci);
    (void)ehci_reset(ehci);
    spin_lock_irq(&ehci->lock);
    if (!ehci->shutdown) {
        end_unlink_async(ehci);
        ehci_work(ehci);
        ehci_writel(ehci, ehci->command, EHCI_USBCMD);
        // Routes the ports to EHCI; while the flag is 0 they belong to the companion.
        ehci_writel(ehci, 1, EHCI_CONFIGFLAG);
        ehci_readl(ehci, EHCI_CONFIGFLAG);
        // The controller is configured but not running: ehci_bus_resume sets the run bit.
        ehci->rh_state = EHCI_RH_SUSPENDED;
    }
    spin_unlock_irq(&ehci->lock);
    return 1;
}
EXPORT_SYMBOL(ehci_resume);

// --- The companion file ------------------------------------------------------

namespace {

// The ports dedicated to the companion, numbered from 1, one a line.
long show_companion(device* dev, device_attr*, char* buf) {
    ehci_host* ehci = ehci_of_controller(dev);
    long len = 0;
    for (unsigned port = 0; port < ehci_nports(ehci); ++port)
        if (test_bit(port, &ehci->companion_ports)) len += snprintf(buf + len, PAGE_SIZE - size_t(len), "%u\n", port + 1);
    return len;
}

// "N" dedicates port N to the companion, "-N" gives it back.
long store_companion(device* dev, device_attr*, const char* buf, size_t count) {
    ehci_host* ehci = ehci_of_controller(dev);
    char* end;
    // "3" gives index 2 with its bit set, "-3" gives index 2 with its bit cleared. Input without
    // digits is -EINVAL, while "0" or a number above the port count is -ENOENT.
    long port = simple_strtol(buf, &end, 10);
    if (end == buf) return -EINVAL;
    const bool to_companion = port > 0;
    if (port < 0) port = -port;
    if (port < 1 || port > long(ehci_nports(ehci))) return -ENOENT;
    const int index = int(port) - 1;
    if (to_companion)
        set_bit(index, &ehci->companion_ports);
    else
        clear_bit(index, &ehci->companion_ports);
    // The bitmap is changed first. If the bit were still set while a port is being taken back, a
    // status read in between would hand a connected device straight to the companion again.
    set_owner(ehci, index, to_companion ? u32(PORT_OWNER) : 0u);
    return long(count);
}

}  // namespace

constinit const device_attr dev_attr_companion = {{"companion", 0644}, show_companion, store_companion};
