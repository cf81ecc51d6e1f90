// The OHCI controller brought into and out of service: taking it over,
// its communications area and descriptor pools, reset and start with the
// frame timing and root-hub power, the interrupt handler, and the I/O
// watchdog that notices lost done-list write-backs and a stopped frame
// counter.
#include <asm/barrier.h>
#include <asm/dma-mapping.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "ohci.h"

// Not visible in sysfs.
bool ohci_distrust_firmware = true;
// When set, ohci_init skips asking the firmware to give up the controller.
bool ohci_no_handshake = false;
module_param_prefixed(ohci_brcm, distrust_firmware, ohci_distrust_firmware, bool, 0);
module_param_prefixed(ohci_brcm, no_handshake, ohci_no_handshake, bool, 0);

namespace {

// Period of the I/O watchdog in milliseconds.
constexpr unsigned kWatchdogMs = 250;

void io_watchdog_func(unsigned long data);

}  // namespace

// Reads root hub register A and notices a dead controller on the way: an all-ones value marks the
// root hub halted and is returned as it is, so callers must expect it.
u32 roothub_a(ohci_host* ohci) {
    u32 v = ohci_readl(ohci, OHCI_RH_A);
    if (v == ~0u) {
        ohci->rh_state = OHCI_RH_HALTED;
        return v;
    }
    // On these chips a value with any of the masked bits set is taken for a misread and read
    // again, at most ten times. The last value is returned either way.
    if (ohci->flags & OHCI_QUIRK_AMD756)
        for (int i = 0; i < 10 && (v & 0xFC0FE000); ++i) v = ohci_readl(ohci, OHCI_RH_A);
    return v;
}

// Puts the bus into the reset state by clearing all of the control register except remote wakeup
// connected. The cached hc_control is updated with it, because later code builds new control
// values from the cache.
void ohci_usb_reset(ohci_host* ohci) {
    ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC;
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    ohci->rh_state = OHCI_RH_HALTED;
}

// Programs the frame timing from the saved fminterval. A frame interval of 11999 gives a periodic
// start of 9 * 11999 / 10 = 10799, so periodic transfers begin after about a tenth of the frame.
void periodic_reinit(ohci_host* ohci) {
    const u32 fi = ohci->fminterval & 0x3FFF;
    const u32 fit = ohci_readl(ohci, OHCI_FMINTERVAL) & (1u << 31);
    // The top bit must change whenever a new interval is loaded. The saved value has it clear, so
    // the XOR writes the opposite of what the register held.
    ohci_writel(ohci, (ohci->fminterval | fit) ^ (1u << 31), OHCI_FMINTERVAL);
    ohci_writel(ohci, ((9 * fi) / 10) & 0x3FFF, OHCI_PERIODICSTART);
}

// Records the frame number first, so that the watchdog's first run has something to compare with.
void ohci_start_io_watchdog(ohci_host* ohci) {
    ohci->prev_frame_no = ohci_frame_no(ohci);
    mod_timer(&ohci->io_watchdog, jiffies + msecs_to_jiffies(kWatchdogMs));
}

// May run more than once: ohci_brcm_reset reaches it through ohci_setup and ohci_brcm_start calls
// it again. The register steps are repeated, while the memory, timer and debug files are set up
// only when there is no HCCA yet.
int ohci_init(ohci_host* ohci) {
    usb_hcd* hcd = ohci_to_hcd(ohci);
    hcd->self.sg_tablesize = ~0u;
    // ohci_brcm_reset clears this switch before calling ohci_setup, so on that path the quirk is
    // not added here.
    if (ohci_distrust_firmware) ohci->flags |= OHCI_QUIRK_HUB_POWER;
    ohci->rh_state = OHCI_RH_HALTED;
    ohci->regs = static_cast<volatile u32*>(hcd->regs);

    if (!ohci_no_handshake && (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_IR)) {
        // Firmware owns the controller: ask for it.
        ohci_writel(ohci, OHCI_INTR_OC, OHCI_INTRENABLE);
        ohci_writel(ohci, OHCI_OCR, OHCI_CMDSTATUS);
        // 500 polls with 10 ms sleeps give the firmware at least about 5 seconds before the
        // takeover fails with -EBUSY.
        int polls = 500;
        while (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_IR) {
            if (--polls <= 0) {
                dev_err(hcd->self.controller, "USB HC takeover failed!  (BIOS/SMM bug)\n");
                return -EBUSY;
            }
            msleep(10);
        }
        ohci_usb_reset(ohci);
    }
    ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    // Remote wakeup is the one control bit inherited from whoever ran the controller before;
    // ohci_run keeps it too.
    if (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC) ohci->hc_control |= OHCI_CTRL_RWC;
    // A port count set beforehand wins over the hardware's.
    if (ohci->num_ports == 0) ohci->num_ports = int(roothub_a(ohci) & RH_A_NDP);
    if (ohci->hcca) return 0;

    // Must come before the HCCA allocation: ohci_stop takes a non-null hcca as proof that the
    // timer can be deleted.
    setup_timer(&ohci->io_watchdog, io_watchdog_func, reinterpret_cast<unsigned long>(ohci));
    device* dev = hcd->self.controller;
    ohci->hcca = static_cast<ohci_hcca*>(dma_alloc_coherent(dev, sizeof(ohci_hcca), &ohci->hcca_dma, GFP_KERNEL));
    if (!ohci->hcca) return -ENOMEM;
    // The last numbers that matter are size and alignment. TDs lie on 32-byte and EDs on 16-byte
    // boundaries, which leaves the low four bits of a descriptor address free for flags.
    ohci->td_cache = dma_pool_create("ohci_td", dev, 64, 32, 0);
    ohci->ed_cache = dma_pool_create("ohci_ed", dev, 80, 16, 0);
    if (!ohci->td_cache || !ohci->ed_cache) {
        // Copes with one pool missing, and frees the other one and the HCCA.
        ohci_stop(hcd);
        return -ENOMEM;
    }
    create_debug_files(ohci);
    return 0;
}

// Brings the controller from any state to operational with root hub power on. It needs a
// successful ohci_init and a context that may sleep. On failure it returns a negative value and
// leaves the cleanup to the caller.
int ohci_run(ohci_host* ohci) {
    usb_hcd* hcd = ohci_to_hcd(ohci);
    ohci->rh_state = OHCI_RH_HALTED;
    // Computed on the first run and kept for later ones. An interval of 11999 gives a largest
    // packet value of (11999 - 210) * 6 / 7 = 10104 in the upper half, or 0x27782EDF in all.
    if (ohci->fminterval == 0) {
        const u32 fi = ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3FFF;
        ohci->fminterval = fi | (((fi - 210) * 6 / 7) << 16);
    }
    unsigned wait;
    // A running bus needs no wait, a suspended or resuming one gets 10 ms of resume signalling,
    // and otherwise the bus is held in reset for 50 ms.
    switch (ohci->hc_control & OHCI_CTRL_HCFS) {
    case OHCI_USB_OPER: wait = 0; break;
    case OHCI_USB_SUSPEND:
    case OHCI_USB_RESUME:
        ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_USB_RESUME;
        wait = 10;
        break;
    default:
        ohci->hc_control &= OHCI_CTRL_RWC;
        wait = 50;
        break;
    }
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    // Reading back pushes the write out to the controller, so the wait starts when the state has
    // really changed.
    ohci_readl(ohci, OHCI_CONTROL);
    msleep(wait);
    // Clears the interrupt table and any old done head before the controller is given this memory
    // again.
    memset(ohci->hcca, 0, sizeof(ohci_hcca));

    // Interrupts stay off until the controller is operational, so that nothing can stretch the
    // time limit below.
    spin_lock_irq(&ohci->lock);
    // The controller must be operational within 2 ms of its reset.
    for (;;) {
        ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
        int polls = 30;
        while (ohci_readl(ohci, OHCI_CMDSTATUS) & OHCI_HCR) {
            if (--polls == 0) {
                spin_unlock_irq(&ohci->lock);
                dev_err(hcd->self.controller, "USB HC reset timed out!\n");
                return -1;
            }
            udelay(1);
        }
        if (ohci->flags & OHCI_QUIRK_INITRESET) ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        ohci_writel(ohci, 0, OHCI_ED_CONTROLHEAD);
        ohci_writel(ohci, 0, OHCI_ED_BULKHEAD);
        // The controller reset cleared this pointer, so it is written on each pass.
        ohci_writel(ohci, ohci->hcca_dma, OHCI_HCCA);
        periodic_reinit(ohci);
        // Some controllers drop the timing written straight after a reset. If it did not stick,
        // the first pass sets the INITRESET quirk and starts over, this time writing the control
        // register before the timing; a second failure gives -EOVERFLOW.
        if ((ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3FFF0000) && ohci_readl(ohci, OHCI_PERIODICSTART)) break;
        if (ohci->flags & OHCI_QUIRK_INITRESET) {
            spin_unlock_irq(&ohci->lock);
            dev_err(hcd->self.controller, "init err (%08x %04x)\n", ohci_readl(ohci, OHCI_FMINTERVAL),
                    ohci_readl(ohci, OHCI_PERIODICSTART));
            return -EOVERFLOW;
        }
        ohci->flags |= OHCI_QUIRK_INITRESET;
    }
    set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    // Replaces the old state bits and enables no list yet.
    ohci->hc_control = (ohci->hc_control & OHCI_CTRL_RWC) | OHCI_USB_OPER | OHCI_CTRL_CBSR;
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    ohci->rh_state = OHCI_RH_RUNNING;
    hcd->uses_new_polling = 1;

    ohci_writel(ohci, RH_HS_DRWE, OHCI_RH_STATUS);
    // Clears stale causes before any interrupt is enabled, or they would fire at once.
    ohci_writel(ohci, ~0u, OHCI_INTRSTATUS);
    ohci_writel(ohci, OHCI_INTR_INIT, OHCI_INTRENABLE);

    // The changed value is written back only for the quirks below. Otherwise it just decides the
    // port power mask and the final delay.
    u32 a = roothub_a(ohci) & ~(RH_A_PSM | RH_A_OCPM);
    if (ohci->flags & OHCI_QUIRK_SUPERIO) {
        // Also zeroes the power-on time, so these chips skip the delay at the end.
        a = (a | RH_A_NOCP) & ~(0xFFu << 24 | RH_A_NPS);
        ohci_writel(ohci, a, OHCI_RH_A);
    } else if (ohci->flags & (OHCI_QUIRK_AMD756 | OHCI_QUIRK_HUB_POWER)) {
        a |= RH_A_NPS;
        ohci_writel(ohci, a, OHCI_RH_A);
    }
    ohci_writel(ohci, RH_HS_LPSC, OHCI_RH_STATUS);
    // With switched power, all port mask bits are set, so each port obeys its own power control
    // instead of the global one.
    ohci_writel(ohci, (a & RH_A_NPS) ? 0 : 0xFFFF0000u, OHCI_RH_B);
    ohci_readl(ohci, OHCI_CONTROL);
    ohci->next_statechange = jiffies + msecs_to_jiffies(300);
    // The lock must be dropped before sleeping. A power-on field of 10 means a 20 ms sleep.
    spin_unlock_irq(&ohci->lock);
    // Power-on to power-good.
    msleep((a >> 24) * 2);
    return 0;
}

// Undoes ohci_init and ohci_run, also when they got only part of the way, so each resource is
// checked before it is released. The controller is silenced first, since it writes to the memory
// freed below. It must not be called with ohci->lock held: deleting the timer waits for a handler
// that takes that lock.
void ohci_stop(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    remove_debug_files(ohci);
    if (ohci->hcca) del_timer_sync(&ohci->io_watchdog);
    ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    ohci_usb_reset(ohci);
    if (hcd->irq) {
        free_irq(hcd->irq, hcd);
        hcd->irq = 0;
    }
    if (ohci->td_cache) dma_pool_destroy(ohci->td_cache);
    if (ohci->ed_cache) dma_pool_destroy(ohci->ed_cache);
    ohci->td_cache = ohci->ed_cache = nullptr;
    if (ohci->hcca) dma_free_coherent(hcd->self.controller, sizeof(ohci_hcca), ohci->hcca, ohci->hcca_dma);
    // A null hcca makes the next ohci_init allocate everything again.
    ohci->hcca = nullptr;
    ohci->hcca_dma = 0;
}

// Halts the controller without freeing anything. kill_controller calls it with ohci->lock held, so
// it may busy-wait but not sleep.
void ohci_shutdown(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    ohci_writel(ohci, ~0u, OHCI_INTRDISABLE);
    ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
    udelay(10);
    // The controller reset put the frame timing back to its default.
    ohci_writel(ohci, ohci->fminterval, OHCI_FMINTERVAL);
    ohci->rh_state = OHCI_RH_HALTED;
}

int ohci_get_frame(usb_hcd* hcd) { return ohci_frame_no(hcd_to_ohci(hcd)); }

// Deals with errors and root hub events first, then takes finished TDs and unlinks under the lock,
// and acknowledges the remaining causes last.
irqreturn_t ohci_irq(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    u32 ints = ohci_readl(ohci, OHCI_INTRSTATUS);
    if (ints == ~0u) {
        // The controller is gone.
        ohci->rh_state = OHCI_RH_HALTED;
        usb_hc_died(hcd);
        return IRQ_RET_HANDLED;
    }
    // Status bits are set even for causes that are not enabled, so those are masked out. Nothing
    // left means that the interrupt came from another device on the line.
    ints &= ohci_readl(ohci, OHCI_INTRENABLE);
    if (ints == 0 || ohci->rh_state == OHCI_RH_HALTED) return IRQ_RET_NONE;

    // Does not return: ohci_work below still runs for the dead controller, while the halted state
    // skips the register writes at the end.
    if (ints & OHCI_INTR_UE) {
        dev_err(hcd->self.controller, "OHCI Unrecoverable Error, disabled\n");
        ohci->rh_state = OHCI_RH_HALTED;
        usb_hc_died(hcd);
        ohci_usb_reset(ohci);
    }
    if (ints & OHCI_INTR_RHSC) {
        ohci->next_statechange = jiffies + msecs_to_jiffies(300);
        ohci_writel(ohci, OHCI_INTR_RD | OHCI_INTR_RHSC, OHCI_INTRSTATUS);
        // The status stays set while a change is pending: polling takes
        // over until the hub driver has seen it.
        ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRDISABLE);
        usb_hcd_poll_rh_status(hcd);
    } else if (ints & OHCI_INTR_RD) {
        ohci_writel(ohci, OHCI_INTR_RD, OHCI_INTRSTATUS);
        set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
        if (ohci->autostop) {
            // The driver stopped the root hub itself: it restarts it.
            spin_lock(&ohci->lock);
            (void)ohci_rh_resume(ohci);
            spin_unlock(&ohci->lock);
        } else {
            usb_hcd_resume_root_hub(hcd);
        }
    }

    spin_lock(&ohci->lock);
    if (ints & OHCI_INTR_WDH) update_done_list(ohci);
    ohci_work(ohci);
    // The start-of-frame interrupt is wanted only while EDs wait to be unlinked, as it would
    // otherwise fire every millisecond.
    if ((ints & OHCI_INTR_SF) && !ohci->ed_rm_list && ohci->rh_state == OHCI_RH_RUNNING)
        ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRDISABLE);
    if (ohci->rh_state == OHCI_RH_RUNNING) {
        // Must follow update_done_list: the controller writes no new done head until this cause is
        // cleared, so clearing it earlier could let the old one be overwritten.
        ohci_writel(ohci, ints, OHCI_INTRSTATUS);
        // The watchdog measures its grace period in these write-back cycles.
        if (ints & OHCI_INTR_WDH) ++ohci->wdh_cnt;
        ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRENABLE);
        ohci_readl(ohci, OHCI_CONTROL);
    }
    spin_unlock(&ohci->lock);
    return IRQ_RET_HANDLED;
}

namespace {

// The caller holds ohci->lock. The root hub ends up halted, and the watchdog returns afterwards
// without arming itself again.
void kill_controller(ohci_host* ohci, const char* why) {
    usb_hcd* hcd = ohci_to_hcd(ohci);
    dev_err(hcd->self.controller, "%s", why);
    usb_hc_died(hcd);
    ohci_shutdown(hcd);
}

// Every 250 ms while EDs are in use: TDs the controller passed but never
// reported are taken back after two more write-back cycles; a done head
// never written back or a frame counter that stopped with a port in use
// kills the controller.
void io_watchdog_func(unsigned long data) {
    auto* ohci = reinterpret_cast<ohci_host*>(data);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    bool takeback_all = false;
    const u32 status = ohci_readl(ohci, OHCI_INTRSTATUS);
    // True when no write-back is pending and none was handled since the last run. If the done head
    // was non-empty then, the controller is stuck; if it was empty, nothing is on its way and
    // pending TDs need not wait.
    if (!(status & OHCI_INTR_WDH) && ohci->wdh_cnt == ohci->prev_wdh_cnt) {
        if (ohci->prev_donehead) {
            kill_controller(ohci, "HcDoneHead not written back; disabled\n");
            spin_unlock_irqrestore(&ohci->lock, flags);
            return;
        }
        takeback_all = true;
    }
    ohci_ed* ed;
    list_for_each_entry(ed, &ohci->eds_in_use, in_use_list) {
        // The signed difference keeps working when the counter wraps. With a takeback count of 7,
        // a count of 6 gives -1 and waits, and 7 gives 0 and takes the TD back.
        if (ed->pending_td && (takeback_all || int(ohci->wdh_cnt - ed->takeback_wdh_cnt) >= 0))
            add_to_done_list(ohci, ed->pending_td);
        ohci_td* td = ed->pending_td;
        // With no pending TD, the search starts after the leading TDs that are already on the done
        // list.
        if (!td) {
            ohci_td* t;
            list_for_each_entry(t, &ed->td_list, td_list) {
                if (!t->next_dl_td) break;
                td = t;
            }
        }
        // The low bits of the head pointer hold the halt and toggle flags, not address bits.
        const u32 head = ed->hwHeadP & ~0xFu;
        ohci_td* const start = td;
        list_link* pos = td ? td->td_list.next : ed->td_list.next;
        // For TDs A, B and C with the head at C, the walk stops there and leaves td at B, the last
        // one passed.
        for (; pos != &ed->td_list; pos = pos->next) {
            ohci_td* t = list_entry(pos, ohci_td, td_list);
            if (t->td_dma == head) break;
            td = t;  // the controller has passed it
        }
        // The deadline moves only when a further TD was passed; renewing it on each run would keep
        // it from ever expiring.
        if (td != start) {
            ed->takeback_wdh_cnt = ohci->wdh_cnt + 2;
            ed->pending_td = td;
        }
    }
    ohci_work(ohci);
    if (ohci->rh_state == OHCI_RH_RUNNING) {
        const u16 frame = ohci_frame_no(ohci);
        // A stopped counter alone is no proof, as some controllers stop it with no active port. It
        // counts only if some port is enabled and not suspended.
        if (frame == ohci->prev_frame_no) {
            for (int i = 0; i < ohci->num_ports; ++i)
                if ((roothub_portstatus(ohci, i) & (RH_PS_PES | RH_PS_PSS)) == RH_PS_PES) {
                    kill_controller(ohci, "frame counter not updating; disabled\n");
                    spin_unlock_irqrestore(&ohci->lock, flags);
                    return;
                }
        }
        // With no EDs in use the timer is left to lapse, and ohci_start_io_watchdog arms it again.
        // The values saved here are what the next run compares with.
        if (!list_empty(&ohci->eds_in_use)) {
            ohci->prev_frame_no = frame;
            ohci->prev_wdh_cnt = ohci->wdh_cnt;
            ohci->prev_donehead = ohci_readl(ohci, OHCI_DONEHEAD);
            mod_timer(&ohci->io_watchdog, jiffies + msecs_to_jiffies(kWatchdogMs));
        }
    }
    spin_unlock_irqrestore(&ohci->lock, flags);
}

}  // namespace

// Reinitialises the lock and empties both lists, so it may run only while nobody holds the lock
// and nothing is queued.
void ohci_setup_record(ohci_host* ohci) {
    ohci->next_statechange = jiffies;
    spin_lock_init(&ohci->lock);
    INIT_LIST_HEAD(&ohci->pending);
    INIT_LIST_HEAD(&ohci->eds_in_use);
}

int ohci_setup(usb_hcd* hcd) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    ohci_setup_record(ohci);
    return ohci_init(ohci);
}
EXPORT_SYMBOL_GPL(ohci_setup);

int ohci_start(usb_hcd* hcd) {
    // A failed run is cleaned up here, so the caller gets the error with the HCCA and pools
    // already freed.
    int ret = ohci_run(hcd_to_ohci(hcd));
    if (ret < 0) {
        dev_err(hcd->self.controller, "can't start\n");
        ohci_stop(hcd);
        return ret;
    }
    hcd->state = HC_STATE_RUNNING;
    return 0;
}

namespace {

constinit const hc_driver ohci_hc_driver = ohci_generic_hc_driver();

}  // namespace

// Fills a chip driver's table with the generic entries, then applies the overrides. A null over,
// or a null field in it, keeps the generic entry.
void ohci_init_driver(hc_driver* drv, const ohci_driver_overrides* over) {
    *drv = ohci_hc_driver;
    if (!over) return;
    if (over->product_desc) drv->product_desc = over->product_desc;
    // Added to the generic size, so the chip's own data gets room beyond what the OHCI driver
    // uses.
    drv->hcd_priv_size += over->extra_priv_size;
    if (over->reset) drv->reset = over->reset;
}
EXPORT_SYMBOL_GPL(ohci_init_driver);
