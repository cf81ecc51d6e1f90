// The OHCI root hub: the status bitmap the hub driver polls, hub class
// requests answered from the root-hub registers, and port resets timed
// by the frame counter.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/string.h>

#include "../core/hub.h"
#include "ohci.h"

int ohci_hub_status_data(usb_hcd* hcd, char* buf) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) {
        spin_unlock_irqrestore(&ohci->lock, flags);
        return 0;
    }
    const int ports = int(roothub_a(ohci) & RH_A_NDP);
    if (ports > 15 && (ohci->flags & OHCI_QUIRK_AMD756)) {
        dev_warn(hcd->self.controller, "bogus NDP, rereads as NDP=%d\n", ports);
        spin_unlock_irqrestore(&ohci->lock, flags);
        return 0;
    }
    const int length = ohci->num_ports >= 8 ? 2 : 1;
    bool changed = false, any_connected = false;
    buf[0] = (ohci_readl(ohci, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) ? 1 : 0;
    if (length == 2) buf[1] = 0;
    if (buf[0]) changed = true;
    ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRSTATUS);
    const bool rhsc_status = ohci_readl(ohci, OHCI_INTRSTATUS) & OHCI_INTR_RHSC;
    for (int i = 0; i < ohci->num_ports; ++i) {
        const u32 status = roothub_portstatus(ohci, i);
        if (status & RH_PS_CCS) any_connected = true;
        if (status & RH_PS_CHANGES) {
            changed = true;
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
        if (!rhsc_enable && !rhsc_status && !changed) {
            ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE);
            rhsc_enable = true;
        }
        if (rhsc_enable) poll = false;
    } else if (state == OHCI_USB_SUSPEND || state == OHCI_USB_RESUME) {
        // A change while the root hub sleeps wakes it.
        if (changed) {
            usb_hcd_resume_root_hub(hcd);
        } else if (!(hcd->self.root_hub && hcd->self.root_hub->do_remote_wakeup)) {
            poll = false;
        } else {
            if (!rhsc_enable && !rhsc_status) {
                ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE);
                rhsc_enable = true;
            }
            if (rhsc_enable) poll = false;
        }
    }
    (void)any_connected;
    if (poll) set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    else clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    spin_unlock_irqrestore(&ohci->lock, flags);
    return changed ? length : 0;
}

namespace {

// Repeated 10 ms resets until 50 frames have passed; the hub driver
// learns the outcome from the reset-change bit.
int root_port_reset(ohci_host* ohci, int port) {
    const u32 reg = OHCI_RH_PORT0 + 4 * u32(port);
    const u16 end = u16(ohci_readl(ohci, OHCI_FMNUMBER) + 50);
    for (int tries = 0; tries < 6; ++tries) {
        u32 temp;
        int polls = 20;
        for (;;) {
            temp = ohci_readl(ohci, reg);
            if (temp == ~0u) return -ESHUTDOWN;
            if (!(temp & RH_PS_PRS)) break;
            if (--polls == 0) return 0;
            udelay(500);
        }
        if (!(temp & RH_PS_CCS)) break;
        if (temp & RH_PS_PRSC) ohci_writel(ohci, RH_PS_PRSC, reg);
        ohci_writel(ohci, RH_PS_PRS, reg);
        msleep(10);
        const u16 now = u16(ohci_readl(ohci, OHCI_FMNUMBER));
        if (s16(u16(now - end)) >= 0) break;
    }
    return 0;
}

}  // namespace

int ohci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    (void)wLength;
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) return -ESHUTDOWN;
    const int ports = ohci->num_ports;
    const bool port_ok = wIndex >= 1 && wIndex <= ports;
    const u32 reg = OHCI_RH_PORT0 + 4 * u32(wIndex - 1);
    switch (typeReq) {
    case 0x2001:  // ClearHubFeature
        if (wValue == 1) ohci_writel(ohci, RH_HS_OCIC, OHCI_RH_STATUS);
        else if (wValue != 0) return -EPIPE;
        return 0;
    case 0x2003:  // SetHubFeature
        return wValue <= 1 ? 0 : -EPIPE;
    case 0x2301: {  // ClearPortFeature
        if (!port_ok) return -EPIPE;
        u32 v;
        switch (wValue) {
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
        const int temp = 1 + ports / 8;
        desc->bDescriptorType = USB_DT_HUB;
        desc->bNbrPorts = u8(ports);
        desc->bDescLength = u8(7 + 2 * temp);
        desc->bPwrOn2PwrGood = u8(a >> 24);
        desc->bHubContrCurrent = 0;
        u16 chars = 0;
        if (a & RH_A_NPS) chars |= 0x0002;
        if (a & RH_A_PSM) chars |= 0x0001;
        if (a & RH_A_NOCP) chars |= 0x0010;
        else if (a & RH_A_OCPM) chars |= 0x0008;
        desc->wHubCharacteristics = chars;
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
        if (v == ~0u) ohci->rh_state = OHCI_RH_HALTED;
        memcpy(buf, &v, 4);
        return 0;
    }
    default: return -EPIPE;
    }
}

// --- Bus suspend and resume ----------------------------------------------------

int ohci_bus_suspend(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    if (time_before(jiffies, ohci->next_statechange)) msleep(5);
    spin_lock_irq(&ohci->lock);
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) {
        spin_unlock_irq(&ohci->lock);
        return -ESHUTDOWN;
    }
    if (ohci->rh_state == OHCI_RH_RUNNING) {
        // The lists stop first; EDs on their way out leave at the next
        // start of frame.
        ohci->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_CLE | OHCI_CTRL_BLE | OHCI_CTRL_IE);
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        spin_unlock_irq(&ohci->lock);
        msleep(8);
        spin_lock_irq(&ohci->lock);
        ohci_work(ohci);
        ohci->hc_control = (ohci->hc_control & ~(OHCI_CTRL_HCFS | OHCI_CTRL_RWE)) | OHCI_USB_SUSPEND;
        if (hcd->self.root_hub && hcd->self.root_hub->do_remote_wakeup) ohci->hc_control |= OHCI_CTRL_RWE;
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        ohci_readl(ohci, OHCI_CONTROL);
        ohci->rh_state = OHCI_RH_SUSPENDED;
    }
    ohci->next_statechange = jiffies + msecs_to_jiffies(5);
    spin_unlock_irq(&ohci->lock);
    del_timer_sync(&ohci->io_watchdog);
    return 0;
}

int ohci_bus_resume(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    if (time_before(jiffies, ohci->next_statechange)) msleep(5);
    spin_lock_irq(&ohci->lock);
    int rc = 0;
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags) || ohci->rh_state == OHCI_RH_HALTED) {
        rc = -ESHUTDOWN;
    } else if (ohci->rh_state == OHCI_RH_SUSPENDED) {
        ohci->hc_control = (ohci->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_RESUME;
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        spin_unlock_irq(&ohci->lock);
        msleep(20);  // resume signalling
        spin_lock_irq(&ohci->lock);
        ohci->hc_control = (ohci->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_OPER | OHCI_CTRL_PLE | OHCI_CTRL_IE;
        if (ohci->ed_controltail) ohci->hc_control |= OHCI_CTRL_CLE;
        if (ohci->ed_bulktail) ohci->hc_control |= OHCI_CTRL_BLE;
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        ohci_writel(ohci, OHCI_INTR_INIT, OHCI_INTRENABLE);
        ohci->rh_state = OHCI_RH_RUNNING;
    }
    ohci->next_statechange = jiffies + msecs_to_jiffies(5);
    spin_unlock_irq(&ohci->lock);
    return rc;
}

void ohci_relink_schedules(ohci_host* ohci) {
    auto head_of = [](ohci_ed* tail) {
        while (tail && tail->ed_prev) tail = tail->ed_prev;
        return tail;
    };
    if (ohci_ed* ed = head_of(ohci->ed_controltail)) {
        ohci_writel(ohci, ed->dma, OHCI_ED_CONTROLHEAD);
        ohci->hc_control |= OHCI_CTRL_CLE;
    }
    if (ohci_ed* ed = head_of(ohci->ed_bulktail)) {
        ohci_writel(ohci, ed->dma, OHCI_ED_BULKHEAD);
        ohci->hc_control |= OHCI_CTRL_BLE;
    }
    for (int i = 0; i < 32; ++i) ohci->hcca->int_table[i] = ohci->periodic[i] ? ohci->periodic[i]->dma : 0;
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
}
