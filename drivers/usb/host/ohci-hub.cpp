// The OHCI root hub: the status bitmap the hub driver polls, hub class
// requests answered from the root-hub registers, and port resets timed
// by the frame counter.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/string.h>

#include "../core/hub.h"
#include "ohci.h"

namespace {

// Serves the root hub from the controller's registers: it builds the change bitmap for the status
// poll, answers hub requests, and moves the root hub and controller in and out of suspend. The
// poll can stop an idle root hub and restart it itself, through the same ohci_rh_suspend and
// ohci_rh_resume that the bus and controller entry points use. They share hc_control, a cached
// control register, and autostop, which marks a stop the driver chose. Both are called with
// ohci->lock held, and sleep with it released when the core asked for the change.
constexpr u32 OHCI_SCHED_ENABLES = OHCI_CTRL_PLE | OHCI_CTRL_IE | OHCI_CTRL_CLE | OHCI_CTRL_BLE;

// The root hub may wake the system (its wake-up is enabled), or the core
// chose remote wake-up when it suspended it.
bool rh_may_wake(usb_hcd* hcd) {
    usb_device* rh = hcd->self.root_hub;
    return rh && (device_may_wakeup(&rh->dev) || rh->do_remote_wakeup);
}

// The first ED of a list, from its tail.
ohci_ed* first_ed_of(ohci_ed* tail) {
    while (tail && tail->ed_prev) tail = tail->ed_prev;
    // A null tail comes back as null, which ohci_rh_resume takes as an empty list.
    return tail;
}

// Enables interrupts while it sleeps, so it must not be reached from a caller that took the lock
// with interrupts already off. State read before the call may have changed afterwards.
void sleep_unlocked(ohci_host* ohci, unsigned ms) {
    spin_unlock_irq(&ohci->lock);
    msleep(ms);
    spin_lock_irq(&ohci->lock);
}

}  // namespace

// Returns the number of bitmap bytes filled, or 0 when nothing changed. Each call also decides
// whether the core keeps polling, and advances the autostop countdown.
int ohci_hub_status_data(usb_hcd* hcd, char* buf) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) {
        spin_unlock_irqrestore(&ohci->lock, flags);
        return 0;
    }
    const int ports = int(roothub_a(ohci) & RH_A_NDP);
    // OHCI allows at most 15 ports, so a larger count from a controller with this quirk is a bad
    // read; this poll then reports no change.
    if (ports > 15 && (ohci->flags & OHCI_QUIRK_AMD756)) {
        dev_warn(hcd->self.controller, "bogus NDP, rereads as NDP=%d\n", ports);
        spin_unlock_irqrestore(&ohci->lock, flags);
        return 0;
    }
    // Bit 0 stands for the hub itself, so 7 ports fill one byte and an eighth port needs bit 8, in
    // a second byte.
    const int length = ohci->num_ports >= 8 ? 2 : 1;
    bool changed = false, any_connected = false;
    buf[0] = (ohci_readl(ohci, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) ? 1 : 0;
    if (length == 2) buf[1] = 0;
    if (buf[0]) changed = true;
    // Acknowledged before the ports are read: a change that arrives during the scan sets the bit
    // again instead of being wiped after it.
    ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRSTATUS);
    const bool rhsc_status = ohci_readl(ohci, OHCI_INTRSTATUS) & OHCI_INTR_RHSC;
    for (int i = 0; i < ohci->num_ports; ++i) {
        const u32 status = roothub_portstatus(ohci, i);
        if (status & RH_PS_CCS) any_connected = true;
        if (status & RH_PS_CHANGES) {
            changed = true;
            // Port index 6 sets bit 7 of the first byte; index 7 moves on to bit 0 of the second.
            if (i < 7) buf[0] = char(buf[0] | (1 << (i + 1)));
            else buf[1] = char(buf[1] | (1 << (i - 7)));
        }
    }
    // Polling stops once the status-change interrupt is back on; the
    // interrupt turns it on again at the next change.
    bool poll = true;
    bool rhsc_enable = ohci_readl(ohci, OHCI_INTRENABLE) & OHCI_INTR_RHSC;
    const u32 state = ohci->hc_control & OHCI_CTRL_HCFS;
    if (state == OHCI_USB_OPER) {
        // With a change still pending the interrupt would fire as soon as it was enabled, so
        // polling carries on until a pass finds everything quiet.
        if (!rhsc_enable && !rhsc_status && !changed) {
            ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE);
            rhsc_enable = true;
        }
        if (!ohci->autostop) {
            // With nothing attached, a root hub that a connect can wake
            // stops itself after a second.
            if (any_connected || !rh_may_wake(hcd)) {
                if (rhsc_enable) poll = false;
            } else {
                // This starts the countdown; the controller keeps running. poll stays true,
                // because a later pass has to notice that the second is over.
                ohci->autostop = 1;
                ohci->next_statechange = jiffies + HZ;
            }
        } else if (changed || any_connected) {
            // A change or a connected device during the countdown calls the stop off.
            ohci->autostop = 0;
            // An autostop does not switch the schedules off or wait for them, so they must be off
            // already and no ED may be waiting for removal.
            ohci->next_statechange = jiffies + msecs_to_jiffies(300);
        } else if (time_after_eq(jiffies, ohci->next_statechange) && !ohci->ed_rm_list &&
                   !(ohci->hc_control & OHCI_SCHED_ENABLES)) {
            (void)ohci_rh_suspend(ohci, true);
            if (rhsc_enable) poll = false;
        }
    } else if (state == OHCI_USB_SUSPEND || state == OHCI_USB_RESUME) {
        // A change while the root hub sleeps wakes it; one the driver
        // stopped itself it restarts itself.
        if (changed) {
            // Restarting here is possible under the lock because ohci_rh_resume skips its waits
            // after an autostop. A suspend by the core needs those waits, so the core is asked to
            // resume instead.
            if (ohci->autostop) (void)ohci_rh_resume(ohci);
            else usb_hcd_resume_root_hub(hcd);
        } else if (!ohci->autostop && !rh_may_wake(hcd)) {
            // Suspended by the core with wake-up off: no change needs to be noticed, so neither
            // polling nor the interrupt is wanted.
            poll = false;
        } else {
            if (!rhsc_enable && !rhsc_status) {
                ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE);
                rhsc_enable = true;
            }
            if (rhsc_enable) poll = false;
        }
    }
    if (poll) set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    else clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    spin_unlock_irqrestore(&ohci->lock, flags);
    return changed ? length : 0;
}
EXPORT_SYMBOL_GPL(ohci_hub_status_data);

namespace {

// Repeated 10 ms resets until 50 frames have passed; the hub driver
// learns the outcome from the reset-change bit.
int root_port_reset(ohci_host* ohci, int port) {
    const u32 reg = OHCI_RH_PORT0 + 4 * u32(port);
    // The frame number has 16 bits and wraps: started at 65530, the end is 44. The signed
    // difference below copes with this: at frame 65535 it is -45 and the resets go on, at frame 50
    // it is 6 and they stop.
    const u16 end = u16(ohci_readl(ohci, OHCI_FMNUMBER) + 50);
    // The cap ends the loop even if the frame counter does not advance.
    for (int tries = 0; tries < 6; ++tries) {
        u32 temp;
        int polls = 20;
        for (;;) {
            temp = ohci_readl(ohci, reg);
            // All ones is what a read returns once the controller is gone from the bus.
            if (temp == ~0u) return -ESHUTDOWN;
            if (!(temp & RH_PS_PRS)) break;
            // Gives up on the twentieth look, after 19 waits of 500 us, or 9.5 ms.
            if (--polls == 0) return 0;
            udelay(500);
        }
        if (!(temp & RH_PS_CCS)) break;
        // Clears the change bit of the previous round. That of the last round is left set for the
        // hub driver to find.
        if (temp & RH_PS_PRSC) ohci_writel(ohci, RH_PS_PRSC, reg);
        ohci_writel(ohci, RH_PS_PRS, reg);
        msleep(10);
        const u16 now = u16(ohci_readl(ohci, OHCI_FMNUMBER));
        if (s16(u16(now - end)) >= 0) break;
    }
    return 0;
}

}  // namespace

// Returns 0 when the request was handled and -EPIPE, the status of a stalled request, for one that
// is unknown or names a bad port. A port reset sleeps, so the caller must be able to.
int ohci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    (void)wLength;
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) return -ESHUTDOWN;
    const int ports = ohci->num_ports;
    const bool port_ok = wIndex >= 1 && wIndex <= ports;
    // Worked out for hub requests too, where it means nothing; the port requests check port_ok
    // before using it.
    const u32 reg = OHCI_RH_PORT0 + 4 * u32(wIndex - 1);
    switch (typeReq) {
    case 0x2001:  // ClearHubFeature
        if (wValue == 1) ohci_writel(ohci, RH_HS_OCIC, OHCI_RH_STATUS);
        else if (wValue != 0) return -EPIPE;
        return 0;
    case 0x2003:  // SetHubFeature
        // Both hub change features are accepted without touching a register.
        return wValue <= 1 ? 0 : -EPIPE;
    case 0x2301: {  // ClearPortFeature
        if (!port_ok) return -EPIPE;
        u32 v;
        switch (wValue) {
        // Port status bits mean something else when written: RH_PS_CCS reads as connected but
        // disables the port, and RH_PS_LSDA reads as low speed but cuts the power.
        case 1: v = RH_PS_CCS; break;     // ENABLE: disable the port
        case 17: v = RH_PS_PESC; break;   // C_ENABLE
        case 2: v = RH_PS_POCI; break;    // SUSPEND: resume
        case 18: v = RH_PS_PSSC; break;   // C_SUSPEND
        case 8: v = RH_PS_LSDA; break;    // POWER: power off
        case 16: v = RH_PS_CSC; break;    // C_CONNECTION
        case 19: v = RH_PS_OCIC; break;   // C_OVER_CURRENT
        case 20: v = RH_PS_PRSC; break;   // C_RESET
        default: return -EPIPE;
        }
        // A plain write, since zero bits have no effect. Writing back a value read from the
        // register would trigger the action of every bit that was set.
        ohci_writel(ohci, v, reg);
        return 0;
    }
    case 0x2303:  // SetPortFeature
        if (!port_ok) return -EPIPE;
        switch (wValue) {
        case 2: ohci_writel(ohci, RH_PS_PSS, reg); return 0;  // SUSPEND
        case 8: ohci_writel(ohci, RH_PS_PPS, reg); return 0;  // POWER
        case 4: return root_port_reset(ohci, wIndex - 1);     // RESET
        default: return -EPIPE;
        }
    case 0xA006: {  // GetHubDescriptor
        const u32 a = roothub_a(ohci), b = ohci_readl(ohci, OHCI_RH_B);
        auto* desc = reinterpret_cast<usb_hub_descriptor*>(buf);
        // Bytes per port bitmap, counting the reserved bit 0: 7 ports take 1 byte and a 9-byte
        // descriptor, 8 ports take 2 bytes and 11.
        const int temp = 1 + ports / 8;
        desc->bDescriptorType = USB_DT_HUB;
        desc->bNbrPorts = u8(ports);
        desc->bDescLength = u8(7 + 2 * temp);
        desc->bPwrOn2PwrGood = u8(a >> 24);
        desc->bHubContrCurrent = 0;
        u16 chars = 0;
        if (a & RH_A_NPS) chars |= 0x0002;
        if (a & RH_A_PSM) chars |= 0x0001;
        // Without over-current protection its mode has no meaning, so RH_A_OCPM is looked at in
        // the other case.
        if (a & RH_A_NOCP) chars |= 0x0010;
        else if (a & RH_A_OCPM) chars |= 0x0008;
        desc->wHubCharacteristics = chars;
        // The removable bitmap and the all-ones power mask lie back to back in this array, so the
        // mask starts at byte 1 below 8 ports and at byte 2 from there on.
        memset(desc->DeviceRemovable, 0xFF, sizeof desc->DeviceRemovable);
        desc->DeviceRemovable[0] = u8(b);
        if (ports >= 8) {
            desc->DeviceRemovable[1] = u8(b >> 8);
            desc->DeviceRemovable[2] = 0xFF;
        } else {
            desc->DeviceRemovable[1] = 0xFF;
        }
        return 0;
    }
    case 0xA000: {  // GetHubStatus
        const u32 v = ohci_readl(ohci, OHCI_RH_STATUS) & ~(RH_HS_CRWE | RH_HS_DRWE);
        memcpy(buf, &v, 4);
        return 0;
    }
    case 0xA300: {  // GetPortStatus
        if (!port_ok) return -EPIPE;
        const u32 v = roothub_portstatus(ohci, wIndex - 1);
        // All ones means the controller no longer answers; once halted, ohci_urb_enqueue refuses
        // new URBs with -ENODEV.
        if (v == ~0u) ohci->rh_state = OHCI_RH_HALTED;
        memcpy(buf, &v, 4);
        return 0;
    }
    default: return -EPIPE;
    }
}
EXPORT_SYMBOL_GPL(ohci_hub_control);

// --- Root-hub power -------------------------------------------------------------


// Caller holds the lock (taken with interrupts off). An autostop is the
// driver's own suspend of an idle root hub: the core still sees it running.
int ohci_rh_suspend(ohci_host* ohci, bool autostop) {
    usb_hcd* hcd = ohci_to_hcd(ohci);
    // Read afresh because the controller changes the state by itself, going from suspend to resume
    // on a remote wake-up.
    ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL);
    switch (ohci->hc_control & OHCI_CTRL_HCFS) {
    case OHCI_USB_RESUME:
        // Half-way out of a suspend: the core resumes and re-initialises it.
        ohci->hc_control = (ohci->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_RESET;
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        // Reading back pushes the posted write out to the controller.
        ohci_readl(ohci, OHCI_CONTROL);
        return -EBUSY;
    case OHCI_USB_RESET: return -EBUSY;
    case OHCI_USB_SUSPEND:
        if (!autostop) return 0;
        break;
    default: break;
    }
    if (!autostop && (ohci->hc_control & OHCI_SCHED_ENABLES)) {
        ohci->hc_control &= ~OHCI_SCHED_ENABLES;
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL);
        ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS);
        ohci->autostop = 0;
        // The last done-list write-back may take more than 6 ms.
        sleep_unlocked(ohci, 8);
    }
    // Collects the transfers that finished before the stop and completes what unlinks it can.
    // ohci_work may drop the lock while it gives URBs back.
    update_done_list(ohci);
    ohci_work(ohci);
    // These controllers need each enabled port suspended by itself before the whole bus is.
    if (ohci->flags & OHCI_QUIRK_GLOBAL_SUSPEND) {
        for (int port = 0; port < ohci->num_ports; ++port)
            if ((roothub_portstatus(ohci, port) & (RH_PS_PES | RH_PS_PSS)) == RH_PS_PES)
                ohci_writel(ohci, RH_PS_PSS, OHCI_RH_PORT0 + 4 * u32(port));
    }
    if (rh_may_wake(hcd) || autostop) {
        ohci->hc_control |= OHCI_CTRL_RWE;
    } else {
        // With wake-up unwanted, neither a connect nor resume signalling may interrupt the sleep.
        ohci_writel(ohci, OHCI_INTR_RHSC | OHCI_INTR_RD, OHCI_INTRDISABLE);
        ohci->hc_control &= ~OHCI_CTRL_RWE;
    }
    ohci->hc_control = (ohci->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_SUSPEND;
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    ohci_readl(ohci, OHCI_CONTROL);
    if (!autostop) {
        // Keeps the bus suspended for at least 5 ms; ohci_bus_resume waits if it comes sooner.
        ohci->next_statechange = jiffies + msecs_to_jiffies(5);
        ohci->autostop = 0;
        // Left at running after an autostop, so URBs are still accepted while the root hub is
        // stopped.
        ohci->rh_state = OHCI_RH_SUSPENDED;
    }
    return 0;
}

// Caller holds the lock (taken with interrupts off); it is released around
// the waits of a resume the core asked for.
int ohci_rh_resume(ohci_host* ohci) {
    usb_hcd* hcd = ohci_to_hcd(ohci);
    // Saved before the flag is cleared, as it decides throughout whether this call may sleep.
    const bool autostopped = ohci->autostop;
    ohci->autostop = 0;
    ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL);
    int status;
    if (ohci->hc_control & (OHCI_CTRL_IR | OHCI_SCHED_ENABLES)) {
        // Running already (a second resume), or not ours.
        status = ohci->rh_state == OHCI_RH_RUNNING ? 0 : -EBUSY;
        if (status == 0) return 0;
    } else {
        switch (ohci->hc_control & OHCI_CTRL_HCFS) {
        case OHCI_USB_SUSPEND:
            ohci->hc_control &= ~(OHCI_CTRL_HCFS | OHCI_SCHED_ENABLES);
            ohci->hc_control |= OHCI_USB_RESUME;
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
            ohci_readl(ohci, OHCI_CONTROL);
            status = 0;
            break;
        // A remote wake-up has already begun the resume, so there is nothing to start.
        case OHCI_USB_RESUME: status = 0; break;
        default: status = -EBUSY; break;  // operational after a snapshot, or reset: power was lost
        }
    }
    if (status == -EBUSY) {
        if (!autostopped) {
            // ohci_restart takes the lock itself and would deadlock if it were still held. After
            // an autostop the caller cannot sleep, so -EBUSY is returned without a restart.
            spin_unlock_irq(&ohci->lock);
            status = ohci_restart(ohci);
            usb_root_hub_lost_power(hcd->self.root_hub);
            spin_lock_irq(&ohci->lock);
        }
        return status;
    }
    if (!autostopped) {
        // 20 ms of resume signalling and 12 ms for the counters, plus one.
        sleep_unlocked(ohci, 33);
        // The lock was free during the wait, so the state is checked again before the controller
        // is set running.
        if ((ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_HCFS) != OHCI_USB_RESUME) {
            dev_err(hcd->self.controller, "controller won't resume\n");
            return -EBUSY;
        }
    }
    // The lists start afresh; the periodic schedule stays in the HCCA.
    ohci_writel(ohci, 0, OHCI_ED_CONTROLHEAD);
    ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
    ohci_writel(ohci, 0, OHCI_ED_BULKHEAD);
    ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
    ohci_writel(ohci, 0, OHCI_ED_PERIODCURRENT);
    ohci_writel(ohci, u32(ohci->hcca_dma), OHCI_HCCA);
    periodic_reinit(ohci);
    // EDs still waiting for removal need the start-of-frame interrupt to finish their unlink.
    ohci_writel(ohci, OHCI_INTR_INIT | (ohci->ed_rm_list ? OHCI_INTR_SF : 0u), OHCI_INTRENABLE);
    ohci_writel(ohci, OHCI_USB_OPER, OHCI_CONTROL);
    ohci_readl(ohci, OHCI_CONTROL);
    if (!autostopped) sleep_unlocked(ohci, 3);
    // Of the old bits just the remote wake-up connected flag survives; the list enables are added
    // once the heads are set.
    ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_USB_OPER | OHCI_CTRL_CBSR;
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    ohci_readl(ohci, OHCI_CONTROL);
    // USB gives devices 10 ms to recover after a resume before they must answer transfers.
    if (!autostopped) sleep_unlocked(ohci, 10);
    ohci->next_statechange = jiffies + msecs_to_jiffies(300);
    u32 enables = 0, fills = 0;
    // While EDs await removal, the control and bulk lists stay off here.
    if (!ohci->ed_rm_list) {
        if (ohci_ed* ed = first_ed_of(ohci->ed_controltail)) {
            ohci_writel(ohci, ed->dma, OHCI_ED_CONTROLHEAD);
            enables |= OHCI_CTRL_CLE;
            fills |= OHCI_CLF;
        }
        if (ohci_ed* ed = first_ed_of(ohci->ed_bulktail)) {
            ohci_writel(ohci, ed->dma, OHCI_ED_BULKHEAD);
            enables |= OHCI_CTRL_BLE;
            fills |= OHCI_BLF;
        }
    }
    // td_submit_urb and finish_urb keep these counts, so the periodic schedule runs while any
    // interrupt or isochronous URB is queued.
    if (hcd->self.bandwidth_int_reqs || hcd->self.bandwidth_isoc_reqs) enables |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
    if (enables) {
        ohci->hc_control |= enables;
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    }
    // The controller skips a list whose filled bit is clear, even with the list enabled.
    if (fills) ohci_writel(ohci, fills, OHCI_CMDSTATUS);
    ohci->rh_state = OHCI_RH_RUNNING;
    return 0;
}

// --- Bus suspend and resume ----------------------------------------------------

int ohci_bus_suspend(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    spin_lock_irq(&ohci->lock);
    int rc = test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags) ? ohci_rh_suspend(ohci, false) : -ESHUTDOWN;
    spin_unlock_irq(&ohci->lock);
    // Waits for a running watchdog to end, so it comes after the unlock: a handler wanting the
    // lock would otherwise never finish.
    if (rc == 0) del_timer_sync(&ohci->io_watchdog);
    return rc;
}

int ohci_bus_resume(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    // Completes the 5 ms of suspend that ohci_rh_suspend asked for.
    if (time_before(jiffies, ohci->next_statechange)) msleep(5);
    spin_lock_irq(&ohci->lock);
    int rc = test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags) ? ohci_rh_resume(ohci) : -ESHUTDOWN;
    spin_unlock_irq(&ohci->lock);
    // Picks up port changes from the time asleep and settles again between polling and the
    // interrupt.
    if (rc == 0) usb_hcd_poll_rh_status(hcd);
    return rc;
}

// --- Controller power --------------------------------------------------------------

int ohci_suspend(usb_hcd* hcd, bool do_wakeup) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    // Interrupts are masked, and the write flushed, before the registers are declared out of
    // reach. Doing both under the lock keeps other lock holders from seeing a half-done change.
    ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    ohci_readl(ohci, OHCI_INTRDISABLE);
    clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    spin_unlock_irqrestore(&ohci->lock, flags);
    // Waits for a handler already running on another CPU; with the lock held, one that needs it
    // could not finish.
    synchronize_irq(hcd->irq);
    // A wake-up arrived while suspending: the suspend is undone and -EBUSY makes the caller give
    // it up.
    if (do_wakeup && test_bit(HCD_FLAG_WAKEUP_PENDING, &hcd->flags)) {
        ignore_result(ohci_resume(hcd, false));
        return -EBUSY;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ohci_suspend);

int ohci_resume(usb_hcd* hcd, bool hibernated) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    if (hibernated) ohci_usb_reset(ohci);
    const u32 control = ohci_readl(ohci, OHCI_CONTROL);
    const u32 state = control & OHCI_CTRL_HCFS;
    // A controller that kept its suspend reads as suspended or resuming with the schedules off;
    // any other reading means its state was lost.
    if ((control & (OHCI_CTRL_IR | OHCI_SCHED_ENABLES)) || state == OHCI_USB_OPER || state == OHCI_USB_RESET) {
        // The controller lost its state: the root hub's resume restarts it.
        spin_lock_irq(&ohci->lock);
        (void)ohci_rh_resume(ohci);
        (void)ohci_rh_suspend(ohci, false);
        spin_unlock_irq(&ohci->lock);
    } else {
        for (int port = 0; port < ohci->num_ports; ++port)
            ohci_writel(ohci, RH_PS_PPS, OHCI_RH_PORT0 + 4 * u32(port));
        // Undoes the masking done by ohci_suspend.
        ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRENABLE);
        ohci_readl(ohci, OHCI_INTRENABLE);
        msleep(20);
    }
    // Asked for on both paths, since neither leaves the root hub running.
    usb_hcd_resume_root_hub(hcd);
    return 0;
}
EXPORT_SYMBOL_GPL(ohci_resume);
