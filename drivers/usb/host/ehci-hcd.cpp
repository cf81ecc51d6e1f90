// The EHCI controller: register handshakes, set-up, run, halt and stop,
// the timed events on one high-resolution timer, the interrupt handler,
// the completion scan with its I/O watchdog, a dead controller, and the
// URB entry points of the controller driver.
#include <asm/barrier.h>
#include <asm/io.h>
#include <asm/dma-mapping.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>
#include <ulvek/usb.h>

#include "../core/core.h"
#include "ehci.h"
#include <ulvek/export.h>

// Drives an EHCI host controller between the USB core's calls and the hardware schedules. URBs
// enter through ehci_urb_enqueue() and are queued by the asynchronous, interrupt or isochronous
// code; completions come back through ehci_irq() or the timer, and both lead to ehci_work().
// Delayed steps share one timer: ehci_enable_event() records a bit and a deadline, and
// ehci_hrtimer_func() runs what is due. ehci->lock keeps the interrupt, the timer and the URB
// calls apart. Registers are located before ehci_init(), ehci_run() follows, and ehci_stop() frees
// the memory last.
bool ehci_brcm_ignore_oc;
module_param_prefixed(ehci_brcm, ignore_oc, ehci_brcm_ignore_oc, bool, 0444);

// Reads once more after the last delay, so a usec of 2 means three reads and two delays before
// -ETIMEDOUT. It busy-waits, so long limits cost CPU time.
int ehci_handshake(const volatile u32* reg, u32 mask, u32 done, int usec) {
    for (;;) {
        u32 v = readl(reg);
        // Tested before the mask, because all ones would otherwise satisfy a wait for bits to
        // become set.
        if (v == ~0u) return -ENODEV;  // the controller is gone
        if ((v & mask) == done) return 0;
        if (usec-- <= 0) return -ETIMEDOUT;
        udelay(1);
    }
}
EXPORT_SYMBOL(ehci_handshake);

namespace {

unsigned park;
module_param_prefixed(ehci_brcm, park, park, uint, 0444);
// ehci_init() accepts 0 to 6 and puts anything else back to 0.
int log2_irq_thresh;
module_param_prefixed(ehci_brcm, log2_irq_thresh, log2_irq_thresh, int, 0444);

// Nanoseconds, indexed by event number, from 1 ms to 100 ms. The values must not decrease:
// ehci_enable_event() takes a lower number to mean an earlier deadline.
constexpr s64 event_delays_ns[EHCI_HRTIMER_NUM_EVENTS] = {
    1000000, 1000000, 1000000, 1125000, 2000000, 5000000, 6000000, 10000000, 10000000, 15000000, 100000000,
};

// Register offsets are in bytes while regs points to 32-bit words, hence the division by 4.
int handshake(ehci_host* ehci, u32 off, u32 mask, u32 done, int usec) {
    return ehci_handshake(ehci->regs + off / 4, mask, done, usec);
}

// Must stay in the same order as event_delays_ns, since one event number indexes both tables. The
// handlers are called with the lock held.
void (*const event_handlers[EHCI_HRTIMER_NUM_EVENTS])(ehci_host*) = {
    ehci_poll_ASS,          ehci_poll_PSS,     ehci_handle_controller_death, ehci_handle_intr_unlinks,
    end_free_itds,          ehci_handle_start_intr_unlinks, unlink_empty_async, ehci_iaa_watchdog,
    ehci_disable_PSE,       ehci_disable_ASE,  ehci_work,
};

hrtimer_restart ehci_hrtimer_func(hrtimer* t) {
    ehci_host* ehci = container_of(t, ehci_host, timer);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    // The pending set is copied and cleared before any handler runs, so a handler can arm its own
    // event again without losing it.
    unsigned events = ehci->enabled_hrtimer_events;
    ehci->enabled_hrtimer_events = 0;
    ehci->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
    ktime_t now = ktime_get();
    for (unsigned e = 0; e < EHCI_HRTIMER_NUM_EVENTS; ++e) {
        if (!(events & (1u << e))) continue;
        if (now >= ehci->hr_timeouts[e])
            event_handlers[e](ehci);
        else
            ehci_enable_event(ehci, e, false);
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    return HRTIMER_NORESTART;
}

// Writes 0x2A to every port: power and everything writable off; the
// ports go back to the companion for the firmware after a reboot.
void ehci_silence_controller(ehci_host* ehci) {
    // Takes the lock itself and waits for a running interrupt handler, so this function must be
    // entered without the lock.
    ehci_halt(ehci);
    spin_lock_irq(&ehci->lock);
    ehci->rh_state = EHCI_RH_HALTED;
    // Every writable bit off, power and ownership included; the pending
    // changes are cleared with them.
    for (int port = int(ehci_nports(ehci)); port-- > 0;) ehci_writel(ehci, PORT_RWC_BITS, ehci_portsc_off(port));
    ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
    // Reading back makes sure the write has reached the controller before going on.
    ehci_readl(ehci, EHCI_CONFIGFLAG);
    spin_unlock_irq(&ehci->lock);
}

}  // namespace

// Switches both schedules off and waits until the controller has really stopped them. Does nothing
// unless the controller is running; each wait is limited to 16 * 125 = 2000 us, that is 16
// microframes.
void ehci_quiesce(ehci_host* ehci) {
    if (ehci->rh_state != EHCI_RH_RUNNING) return;
    // Shifting by 10 moves the two enable bits onto their status bits (4 to 14, 5 to 15). The
    // status must first agree with the last command, since an enable bit may not be changed while
    // the two differ.
    u32 temp = (ehci->command << 10) & (STS_ASS | STS_PSS);
    handshake(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, temp, 16 * 125);
    spin_lock_irq(&ehci->lock);
    ehci->command &= ~(CMD_ASE | CMD_PSE);
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
    spin_unlock_irq(&ehci->lock);
    handshake(ehci, EHCI_USBSTS, STS_ASS | STS_PSS, 0, 16 * 125);
}

namespace {

// Also serves a half-finished ehci_mem_init(): what was not allocated is null and is passed over.
// Each pointer is cleared, so a second call finds nothing to free.
void ehci_mem_cleanup(ehci_host* ehci) {
    // The list head came from the pools, so it goes back before they are destroyed.
    if (ehci->async) qh_destroy(ehci, ehci->async);
    ehci->async = nullptr;
    if (ehci->qtd_pool) dma_pool_destroy(ehci->qtd_pool);
    ehci->qtd_pool = nullptr;
    if (ehci->qh_pool) dma_pool_destroy(ehci->qh_pool);
    ehci->qh_pool = nullptr;
    if (ehci->itd_pool) dma_pool_destroy(ehci->itd_pool);
    ehci->itd_pool = nullptr;
    if (ehci->sitd_pool) dma_pool_destroy(ehci->sitd_pool);
    ehci->sitd_pool = nullptr;
    kfree(ehci->ishadow);
    ehci->ishadow = nullptr;
    kfree(ehci->sshadow);
    ehci->sshadow = nullptr;
    if (ehci->periodic)
        dma_free_coherent(ehci_to_hcd(ehci)->self.controller, ehci->periodic_size * 4, ehci->periodic,
                          ehci->periodic_dma);
    ehci->periodic = nullptr;
    kfree(ehci->pshadow);
    ehci->pshadow = nullptr;
}

// Needs periodic_size from ehci_init(). The three shadow arrays have one pointer per frame,
// matching the entries of the periodic list that the controller reads; any failure frees whatever
// was obtained.
int ehci_mem_init(ehci_host* ehci, gfp_t flags) {
    device* dev = ehci_to_hcd(ehci)->self.controller;
    ehci->qtd_pool = dma_pool_create("ehci_qtd", dev, sizeof(ehci_qtd), 32, 4096);
    ehci->qh_pool = dma_pool_create("ehci_qh", dev, sizeof(ehci_qh_hw), 32, 4096);
    ehci->itd_pool = dma_pool_create("ehci_itd", dev, sizeof(ehci_itd_hw), 32, 4096);
    ehci->sitd_pool = dma_pool_create("ehci_sitd", dev, sizeof(ehci_sitd_hw), 32, 4096);
    if (!ehci->qtd_pool || !ehci->qh_pool || !ehci->itd_pool || !ehci->sitd_pool) goto fail;
    ehci->async = ehci_qh_alloc(ehci, flags);
    if (!ehci->async) goto fail;
    ehci->periodic = static_cast<u32*>(dma_alloc_coherent(dev, ehci->periodic_size * 4, &ehci->periodic_dma, 0));
    if (!ehci->periodic) goto fail;
    // Each frame starts out as an ended list, so the controller finds no work if it reads the
    // schedule before something is linked.
    for (unsigned i = 0; i < ehci->periodic_size; ++i) ehci->periodic[i] = EHCI_LIST_END;
    ehci->pshadow = static_cast<ehci_qh**>(kzalloc(ehci->periodic_size * sizeof(void*), flags));
    ehci->ishadow = static_cast<ehci_itd**>(kzalloc(ehci->periodic_size * sizeof(void*), flags));
    ehci->sshadow = static_cast<ehci_sitd**>(kzalloc(ehci->periodic_size * sizeof(void*), flags));
    if (ehci->pshadow && ehci->ishadow && ehci->sshadow) return 0;
fail:
    ehci_mem_cleanup(ehci);
    return -ENOMEM;
}

}  // namespace

int ehci_run(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    hcd->uses_new_polling = 1;
    // Both list addresses must be in place before the run bit is set, as the controller fetches
    // its schedules from them.
    ehci_writel(ehci, ehci->periodic_dma, EHCI_PERIODICLISTBASE);
    ehci_writel(ehci, ehci->async->qh_dma, EHCI_ASYNCLISTADDR);
    u32 hcc_params = readl(ehci->caps + EHCI_HCCPARAMS / 4);
    // A controller with 64-bit addressing takes the upper half of its structures' addresses from
    // this register; zero keeps them all in the low 4 GB.
    if (hcc_params & HCC_64BIT_ADDR) ehci_writel(ehci, 0, EHCI_CTRLDSSEGMENT);
    ehci->command &= ~(CMD_LRESET | CMD_IAAD | CMD_PSE | CMD_ASE | CMD_RESET);
    ehci->command |= CMD_RUN;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
    // Setting CONFIGFLAG moves the ports from the companion controllers to this one. The semaphore
    // keeps port resets out of the switch and the 5 ms after it.
    down_write(&ehci_cf_port_reset_rwsem);
    ehci->rh_state = EHCI_RH_RUNNING;
    ehci_writel(ehci, 1, EHCI_CONFIGFLAG);
    ehci_readl(ehci, EHCI_USBCMD);
    msleep(5);
    up_write(&ehci_cf_port_reset_rwsem);
    u32 hcc_version = readl(ehci->caps + EHCI_CAPLENGTH / 4) >> 16;
    dev_info(hcd->self.controller, "USB %x.%x started, EHCI %x.%02x%s\n", ehci->sbrn >> 4, ehci->sbrn & 0xf,
             hcc_version >> 8, hcc_version & 0xff, ehci_brcm_ignore_oc ? ", overcurrent ignored" : "");
    // Interrupts are enabled only now, with rh_state already running; ehci_irq() disowns
    // interrupts while it is still halted.
    ehci_writel(ehci, INTR_MASK, EHCI_USBINTR);
    // The second file only beside the first.
    if (device_create_file(hcd->self.controller, &dev_attr_companion))
        dev_warn(hcd->self.controller, "no companion file\n");
    else if (device_create_file(hcd->self.controller, &dev_attr_uframe_periodic_max))
        dev_warn(hcd->self.controller, "no uframe_periodic_max file\n");
    return 0;
}

// The order matters: drop the pending events, stop the schedules and the controller, then the
// timer, and free the memory when neither hardware nor timer can touch it. It sleeps and takes the
// lock, so it is called without it.
void ehci_stop(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    spin_lock_irq(&ehci->lock);
    ehci->enabled_hrtimer_events = 0;
    spin_unlock_irq(&ehci->lock);
    ehci_quiesce(ehci);
    ehci_silence_controller(ehci);
    ehci_reset(ehci);
    // Waits for a running callback, which takes the lock itself; cancelling with the lock held
    // would deadlock.
    hrtimer_cancel(&ehci->timer);
    device_remove_file(hcd->self.controller, &dev_attr_uframe_periodic_max);
    device_remove_file(hcd->self.controller, &dev_attr_companion);
    spin_lock_irq(&ehci->lock);
    end_free_itds(ehci);
    // (Every device left before the controller: no translator holds
    // a record any more.)
    while (!list_empty(&ehci->tt_list)) {
        ehci_tt* tt = list_first_entry(&ehci->tt_list, ehci_tt, tt_list);
        list_del(&tt->tt_list);
        kfree(tt);
    }
    spin_unlock_irq(&ehci->lock);
    ehci_mem_cleanup(ehci);
}

// Stops the hardware but frees nothing, unlike ehci_stop().
void ehci_shutdown(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    spin_lock_irq(&ehci->lock);
    ehci->shutdown = true;
    ehci->rh_state = EHCI_RH_STOPPING;
    ehci->enabled_hrtimer_events = 0;
    spin_unlock_irq(&ehci->lock);
    ehci_silence_controller(ehci);
    hrtimer_cancel(&ehci->timer);
}

int ehci_get_frame(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    // FRINDEX counts microframes, eight to a frame: 8208 >> 3 is frame 1026, which in a list of
    // 1024 entries is 2.
    return int((ehci_readl(ehci, EHCI_FRINDEX) >> 3) % ehci->periodic_size);
}

namespace {

// Suspended ports whose device signals resume: the resume runs 25 ms and
// ends at the GetPortStatus after it, which the root-hub timer brings.
// Called with the lock held.
void ehci_port_remote_wakeups(ehci_host* ehci) {
    usb_hcd* hcd = ehci_to_hcd(ehci);
    // With per-port change bits, port i is bit 16 + i of the status, and unchanged ports need no
    // register read. Without them each port is looked at.
    const u32 ppcd = ehci->has_ppcd ? ehci_readl(ehci, EHCI_USBSTS) >> 16 : ~0u;
    for (int i = int(ehci_nports(ehci)); i-- > 0;) {
        if (!(ppcd & (1u << i))) continue;
        const u32 pstatus = ehci_readl(ehci, ehci_portsc_off(i));
        if (pstatus & PORT_OWNER) continue;
        // A nonzero reset_done means that a resume or reset is already being timed, so another
        // interrupt does not push its end back.
        if (!(test_bit(i, &ehci->suspended_ports) && (pstatus & PORT_PE) &&
              ((pstatus & PORT_RESUME) || !(pstatus & PORT_SUSPEND)) && !ehci->reset_done[i]))
            continue;
        ehci->reset_done[i] = jiffies + msecs_to_jiffies(25);
        set_bit(i, &ehci->resuming_ports);
        usb_hcd_start_port_resume(&hcd->self, i);
        mod_timer(&hcd->rh_timer, ehci->reset_done[i]);
    }
}

}  // namespace

// Returns IRQ_RET_NONE when no bit of interest is set, so a shared line can be offered to the
// other handlers. A status of all ones is treated as a dead controller.
irqreturn_t ehci_irq(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    u32 status = ehci_readl(ehci, EHCI_USBSTS);
    bool bh = false, pcd_status = false;
    if (status == ~0u) goto dead;
    {
        u32 masked = status & (INTR_MASK | STS_FLR);
        if (!masked || ehci->rh_state == EHCI_RH_HALTED) {
            spin_unlock_irqrestore(&ehci->lock, flags);
            return IRQ_RET_NONE;
        }
        // Status bits are cleared by writing ones. Acknowledging before the work means that an
        // event arriving meanwhile sets its bit again and is not lost.
        ehci_writel(ehci, masked, EHCI_USBSTS);
        if (masked & (STS_INT | STS_ERR)) bh = true;
        if (masked & STS_IAA) {
            ehci->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_IAA_WATCHDOG);
            // The timer may still be set for the watchdog just cancelled. Moving the number up by
            // one lets a new watchdog count as earlier in ehci_enable_event() and restart the
            // timer with its own deadline.
            if (ehci->next_hrtimer_event == EHCI_HRTIMER_IAA_WATCHDOG) ++ehci->next_hrtimer_event;
            end_unlink_async(ehci);
        }
        if (masked & STS_PCD) {
            pcd_status = true;
            if (ehci->rh_state == EHCI_RH_SUSPENDED) usb_hcd_resume_root_hub(hcd);
            ehci_port_remote_wakeups(ehci);
        }
        if (masked & STS_FATAL) {
            dev_err(hcd->self.controller, "fatal error\n");
            goto dead;
        }
    }
    if (bh) ehci_work(ehci);
    spin_unlock_irqrestore(&ehci->lock, flags);
    // Left until the lock is released, unlike the completion work above.
    if (pcd_status) usb_hcd_poll_rh_status(hcd);
    return IRQ_RET_HANDLED;
dead:
    // Stops the controller and masks its interrupts before the remaining work is handed to
    // ehci_handle_controller_death(), which may need several timer rounds.
    usb_hc_died(hcd);
    ehci->shutdown = true;
    ehci->rh_state = EHCI_RH_STOPPING;
    ehci->command &= ~(CMD_RUN | CMD_ASE | CMD_PSE);
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    ehci_handle_controller_death(ehci);
    spin_unlock_irqrestore(&ehci->lock, flags);
    return IRQ_RET_HANDLED;
}

int ehci_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    // Descriptors are first built on this private list, without the lock, and then handed to the
    // submit function.
    list_link qtd_list;
    INIT_LIST_HEAD(&qtd_list);
    switch (usb_pipetype(u->pipe)) {
    case PIPE_CONTROL:
        // One transfer descriptor covers five 4096-byte pages, 20480 bytes. Even at page offset
        // 4095, 16384 bytes end at 20479, so the data stage fits in one descriptor.
        if (u->transfer_buffer_length > 16384) return -EMSGSIZE;
        [[fallthrough]];
    case PIPE_BULK:
        if (!qh_urb_transaction(ehci, u, &qtd_list, mem_flags)) return -ENOMEM;
        return submit_async(ehci, u, &qtd_list, mem_flags);
    case PIPE_INTERRUPT:
        if (!qh_urb_transaction(ehci, u, &qtd_list, mem_flags)) return -ENOMEM;
        return intr_submit(ehci, u, &qtd_list, mem_flags);
    default:
        // High-speed isochronous transfers use iTDs; slower devices sit behind a translator and
        // need split transactions, hence siTDs.
        if (u->dev->speed != USB_SPEED_HIGH) return sitd_submit(ehci, u, mem_flags);
        return itd_submit(ehci, u, mem_flags);
    }
}

// Only starts the unlinking: the URB may be given back later, from a completion scan. Isochronous
// URBs are not hurried; they finish in their own time slots.
int ehci_urb_dequeue(usb_hcd* hcd, urb* u, int status) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (!rc && !usb_pipeisoc(u->pipe)) {
        auto* qh = static_cast<ehci_qh*>(u->hcpriv);
        if (qh) {
            qh->exception = 1;
            switch (qh->qh_state) {
            case QH_STATE_LINKED:
                if (usb_pipetype(u->pipe) == PIPE_INTERRUPT)
                    start_unlink_intr(ehci, qh);
                else
                    start_unlink_async(ehci, qh);
                break;
            // The queue is being scanned right now; the flag tells that scan that its list has
            // changed.
            case QH_STATE_COMPLETING: qh->dequeue_during_giveback = 1; break;
            case QH_STATE_UNLINK:
            case QH_STATE_UNLINK_WAIT: break;
            // An idle queue is not linked in the hardware schedule, so its completions can be
            // collected at once.
            case QH_STATE_IDLE: qh_completions(ehci, qh); break;
            }
        }
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    return rc;
}

// Returns when the endpoint no longer has a queue or a stream. Each round looks up the state
// afresh, then drops the lock and sleeps a tick so that the unlink can proceed; the caller must be
// able to sleep.
void ehci_endpoint_disable(usb_hcd* hcd, usb_endpoint* ep) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    for (;;) {
        spin_lock_irq(&ehci->lock);
        auto* qh = static_cast<ehci_qh*>(ep->hcpriv);
        if (!qh) {
            spin_unlock_irq(&ehci->lock);
            return;
        }
        if (!qh->hw) {
            // An isochronous stream: gone once nothing of it is in flight.
            const bool gone = ehci_iso_stream_disable(ehci, ep);
            spin_unlock_irq(&ehci->lock);
            if (gone) return;
            schedule_timeout_uninterruptible(1);
            continue;
        }
        qh->exception = 1;
        bool wait = false, done = false;
        switch (qh->qh_state) {
        case QH_STATE_LINKED:
            if (!list_empty(&qh->qtd_list)) WARN_ONCE(1, "qh %p has tds\n", qh);
            if (usb_endpoint_xfer_int(&ep->desc))
                start_unlink_intr(ehci, qh);
            else
                start_unlink_async(ehci, qh);
            wait = true;
            break;
        case QH_STATE_COMPLETING:
        case QH_STATE_UNLINK:
        case QH_STATE_UNLINK_WAIT:
            wait = true;
            break;
        case QH_STATE_IDLE:
            // An idle queue may still wait for its translator's buffer to be cleared;
            // ehci_clear_tt_buffer_complete() ends that wait.
            if (qh->clearing_tt) {
                wait = true;
                break;
            }
            if (list_empty(&qh->qtd_list)) {
                if (usb_endpoint_xfer_int(&ep->desc)) ehci_release_intr_bandwidth(ehci, qh);
                qh_destroy(ehci, qh);
                done = true;
                break;
            }
            [[fallthrough]];
        default:
            dev_err(hcd->self.controller, "qh %p (#%02x) state %d%s\n", qh, ep->desc.bEndpointAddress, qh->qh_state,
                    list_empty(&qh->qtd_list) ? "" : "(has tds)");
            done = true;
            break;
        }
        if (done) {
            // Cleared under the lock, so later calls find no queue and return at once.
            ep->hcpriv = nullptr;
            spin_unlock_irq(&ehci->lock);
            return;
        }
        spin_unlock_irq(&ehci->lock);
        if (wait) schedule_timeout_uninterruptible(1);
    }
}

// Sets the data toggle back to zero after a halt is cleared, for bulk and interrupt endpoints. The
// endpoint must have no queued transfers; if it has, the toggle is left alone.
void ehci_endpoint_reset(usb_hcd* hcd, usb_endpoint* ep) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    const int eptype = usb_endpoint_type(&ep->desc);
    if (eptype != USB_ENDPOINT_XFER_BULK && eptype != USB_ENDPOINT_XFER_INT) return;
    spin_lock_irq(&ehci->lock);
    if (auto* qh = static_cast<ehci_qh*>(ep->hcpriv)) {
        if (!list_empty(&qh->qtd_list)) {
            WARN_ONCE(1, "clear_halt for a busy endpoint\n");
        } else {
            usb_device* udev = qh->udev;
            // Word 0 holds the IN toggles and word 1 the OUT toggles, one bit per endpoint number:
            // endpoint 2 IN is bit 2 of word 0.
            udev->toggle[usb_endpoint_dir_in(&ep->desc) ? 0 : 1] &= ~(1u << usb_endpoint_num(&ep->desc));
            qh->exception = 1;
            // The controller keeps its own toggle in a linked queue head, so the queue is taken
            // off the schedule for the new value to be picked up later.
            if (eptype == USB_ENDPOINT_XFER_BULK)
                start_unlink_async(ehci, qh);
            else
                start_unlink_intr(ehci, qh);
        }
    }
    spin_unlock_irq(&ehci->lock);
}

void ehci_clear_tt_buffer_complete(usb_hcd* hcd, usb_endpoint* ep) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    if (auto* qh = static_cast<ehci_qh*>(ep->hcpriv)) {
        qh->clearing_tt = 0;
        // Transfers queued while the buffer was being cleared were held back, so the queue is
        // linked now if it has work and the controller still runs.
        if (qh->qh_state == QH_STATE_IDLE && !list_empty(&qh->qtd_list) && ehci->rh_state == EHCI_RH_RUNNING)
            qh_link_async(ehci, qh);
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
}

// Called with the lock held. Passing resched as false keeps the deadline already recorded, as
// ehci_hrtimer_func() needs for events that are not due.
void ehci_enable_event(ehci_host* ehci, unsigned event, bool resched) {
    if (resched) ehci->hr_timeouts[event] = ktime_get() + event_delays_ns[event];
    ehci->enabled_hrtimer_events |= 1u << event;
    // One timer serves all events, so it is restarted only for a lower number than the one it is
    // set for; later events are picked up when it fires. The 1 ms slack lets wakeups be merged.
    if (int(event) < ehci->next_hrtimer_event) {
        ehci->next_hrtimer_event = int(event);
        hrtimer_start_range_ns(&ehci->timer, ehci->hr_timeouts[event], 1000000, MODE_ABSOLUTE);
    }
}

// Brings one schedule's enable bit into line with its number of users. It changes nothing until
// the status has followed the previous change, or the polls have run out.
void ehci_poll_schedule(ehci_host* ehci, u32 cmd_bit, u32 sts_bit, unsigned* poll_count, unsigned users,
                        unsigned poll_event, unsigned disable_event) {
    if (ehci->rh_state != EHCI_RH_RUNNING) return;
    const u32 want = (ehci->command & cmd_bit) ? sts_bit : 0u;
    const u32 actual = ehci_readl(ehci, EHCI_USBSTS) & sts_bit;
    // The status follows the enable bit within a few microframes; after
    // two polls the driver goes on regardless.
    if (want != actual && (*poll_count)++ < 2) {
        ehci_enable_event(ehci, poll_event, true);
        return;
    }
    *poll_count = 0;
    if (want == 0) {
        if (users > 0) {
            ehci->command |= cmd_bit;
            ehci_writel(ehci, ehci->command, EHCI_USBCMD);
            ehci_readl(ehci, EHCI_USBCMD);
        }
    } else if (users == 0) {
        // Switching off is delayed through an event, so a schedule that soon gets a new user is
        // not stopped and started again.
        ehci_enable_event(ehci, disable_event, true);
    }
}

// Leaves an armed watchdog alone, since renewing its deadline under steady traffic could keep it
// from ever firing. Isochronous work needs it in any case, other work only with need_io_watchdog.
void turn_on_io_watchdog(ehci_host* ehci) {
    if (ehci->rh_state != EHCI_RH_RUNNING || (ehci->enabled_hrtimer_events & (1u << EHCI_HRTIMER_IO_WATCHDOG)))
        return;
    if (ehci->isoc_count > 0 || (ehci->need_io_watchdog && ehci->async_count + ehci->intr_count > 0))
        ehci_enable_event(ehci, EHCI_HRTIMER_IO_WATCHDOG, true);
}

// Called with the lock held. A nested call, made while a scan is running, only asks for another
// pass, so the lists are not walked twice at once.
void ehci_work(ehci_host* ehci) {
    if (ehci->scanning) {
        ehci->need_rescan = true;
        return;
    }
    ehci->scanning = true;
    do {
        ehci->need_rescan = false;
        if (ehci->async_count) scan_async(ehci);
        if (ehci->intr_count > 0) scan_intr(ehci);
        if (ehci->isoc_count > 0) scan_isoc(ehci);
    } while (ehci->need_rescan);
    ehci->scanning = false;
    turn_on_io_watchdog(ehci);
}

// Called from ehci_irq() and then from the timer. It allows five polls, 1 ms apart, for the
// controller to stop, then goes on as if it had, so that waiting URBs are finished.
void ehci_handle_controller_death(ehci_host* ehci) {
    if (!(ehci_readl(ehci, EHCI_USBSTS) & STS_HALT)) {
        if (ehci->died_poll_count++ < 5) {
            ehci_enable_event(ehci, EHCI_HRTIMER_POLL_DEAD, true);
            return;
        }
        dev_warn(ehci_to_hcd(ehci)->self.controller, "Waited too long for the controller to stop, giving up\n");
    }
    // Set before the scans, so that they see a controller that will no longer touch its queues.
    ehci->rh_state = EHCI_RH_HALTED;
    ehci_writel(ehci, 0, EHCI_CONFIGFLAG);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    ehci_work(ehci);
    end_unlink_async(ehci);
}

// The controller clears the reset bit itself when done; the wait is limited to 250 ms and busy.
int ehci_reset(ehci_host* ehci) {
    u32 command = ehci_readl(ehci, EHCI_USBCMD);
    command |= CMD_RESET;
    ehci_writel(ehci, command, EHCI_USBCMD);
    ehci->rh_state = EHCI_RH_HALTED;
    ehci->next_statechange = jiffies;
    int retval = handshake(ehci, EHCI_USBCMD, CMD_RESET, 0, 250 * 1000);
    // A reset wipes the ports' suspend and resume state, so the driver's record of it is cleared
    // as well, but only if the reset finished.
    if (!retval) ehci->port_c_suspend = ehci->suspended_ports = ehci->resuming_ports = 0;
    return retval;
}

// Must be called without the lock and outside the interrupt handler, because it waits for that
// handler.
int ehci_halt(ehci_host* ehci) {
    spin_lock_irq(&ehci->lock);
    ehci_writel(ehci, 0, EHCI_USBINTR);
    ehci->command &= ~CMD_RUN;
    // Starts from the register, not from ehci->command, which ehci_init() may not have filled yet.
    // The doorbell bit is dropped so that writing the value back does not ring it.
    u32 temp = ehci_readl(ehci, EHCI_USBCMD);
    temp &= ~(CMD_RUN | CMD_IAAD);
    ehci_writel(ehci, temp, EHCI_USBCMD);
    spin_unlock_irq(&ehci->lock);
    usb_hcd* hcd = ehci_to_hcd(ehci);
    // After the unlock, since the handler needs the lock to finish. An irq of 0 means that no line
    // has been requested yet.
    if (hcd->irq) synchronize_irq(hcd->irq);
    return handshake(ehci, EHCI_USBSTS, STS_HALT, STS_HALT, 16 * 125);
}

// Sets up the software side and works out the first command value, without starting the
// controller. caps must already point to the registers; on -ENOMEM, ehci_mem_init() has freed its
// part.
int ehci_init(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    spin_lock_init(&ehci->lock);
    ehci->need_io_watchdog = 1;
    hrtimer_init(&ehci->timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    ehci->timer.callback = ehci_hrtimer_func;
    ehci->next_hrtimer_event = EHCI_HRTIMER_NO_EVENT;
    u32 hcc_params = readl(ehci->caps + EHCI_HCCPARAMS / 4);
    // Microseconds per 125 us microframe that periodic transfers may take: 80 percent, the USB 2.0
    // limit.
    ehci->uframe_periodic_max = 100;
    ehci->periodic_size = 1024;
    // Has to agree with the frame list size field put into the command below; otherwise the
    // controller would run past the end of the list.
    if (hcc_params & HCC_PGM_FRAMELISTLEN) ehci->periodic_size = 512;
    INIT_LIST_HEAD(&ehci->async_unlink);
    INIT_LIST_HEAD(&ehci->async_idle);
    INIT_LIST_HEAD(&ehci->intr_unlink_wait);
    INIT_LIST_HEAD(&ehci->intr_unlink);
    INIT_LIST_HEAD(&ehci->intr_qh_list);
    INIT_LIST_HEAD(&ehci->cached_itd_list);
    INIT_LIST_HEAD(&ehci->cached_sitd_list);
    INIT_LIST_HEAD(&ehci->tt_list);
    if (ehci_mem_init(ehci, GFP_KERNEL) < 0) return -ENOMEM;
    // How many microframes ahead the controller may already have read the schedule: a field value
    // of 3 gives 2 + 3 = 5. With a whole-frame cache the value is 0 instead.
    if (hcc_params & HCC_ISOC_CACHE)
        ehci->i_thresh = 0;
    else
        ehci->i_thresh = 2 + ((hcc_params >> 4) & 0x7);
    // A permanent head for the asynchronous ring, so that real queues can be linked and unlinked
    // around it. It points to itself, and its halted token keeps the controller from running
    // transfers on it.
    ehci_qh_hw* hw = ehci->async->hw;
    ehci->async->qh_next = nullptr;
    hw->hw_next = ehci->async->qh_dma | Q_TYPE_QH;
    hw->hw_info1 = QH_HEAD;
    hw->hw_token = QTD_STS_HALT;
    hw->hw_qtd_next = EHCI_LIST_END;
    ehci->async->qh_state = QH_STATE_LINKED;
    hw->hw_alt_next = ehci->async->dummy->qtd_dma;
    if (log2_irq_thresh < 0 || log2_irq_thresh > 6) log2_irq_thresh = 0;
    // The interrupt threshold in microframes sits from bit 16 on: a parameter of 3 gives 1 << 19,
    // that is 8 microframes or 1 ms.
    u32 temp = 1u << (16 + log2_irq_thresh);
    if (hcc_params & HCC_PER_PORT_CHANGE_EVENT) {
        ehci->has_ppcd = 1;
        temp |= CMD_PPCEE;
    }
    if (hcc_params & HCC_CANPARK) {
        if (park) {
            // The count field is two bits wide, so 5 becomes 3 and 0x300 goes into the command.
            if (park > 3) park = 3;
            temp |= CMD_PARK | park << 8;
        }
    }
    if (hcc_params & HCC_PGM_FRAMELISTLEN) temp |= 1u << 2;
    ehci->command = temp;
    if (!(hcd->driver->flags & HCD_LOCAL_MEM)) hcd->self.sg_tablesize = ~0u;
    return 0;
}


// The low byte of the first register is the length of the capability block: 0x10 is 4 words, so
// the operational registers start 16 bytes further on.
void ehci_locate_registers(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    ehci->caps = static_cast<volatile u32*>(hcd->regs);
    ehci->regs = ehci->caps + (readl(ehci->caps) & 0xff) / 4;
    ehci->hcs_params = readl(ehci->caps + EHCI_HCSPARAMS / 4);
}

// The generic reset hook. ehci_init() comes before ehci_halt() and ehci_reset() because both use
// the lock or state that it sets up.
int ehci_setup(usb_hcd* hcd) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    ehci_locate_registers(hcd);
    ehci->sbrn = 0x20;
    int ret = ehci_init(hcd);
    if (ret) return ret;
    ret = ehci_halt(ehci);
    if (ret) return ret;
    ehci_reset(ehci);
    return 0;
}
EXPORT_SYMBOL_GPL(ehci_setup);

namespace {

constinit const hc_driver ehci_hc_driver = ehci_generic_hc_driver();

}  // namespace

// Copies the generic table over the whole of *drv, so a driver's own entries have to be set after
// this call. Null members of over keep the generic functions, and extra_priv_size enlarges the
// private area behind each controller record.
void ehci_init_driver(hc_driver* drv, const ehci_driver_overrides* over) {
    *drv = ehci_hc_driver;
    if (!over) return;
    drv->hcd_priv_size += over->extra_priv_size;
    if (over->reset) drv->reset = over->reset;
    if (over->port_power) drv->port_power = over->port_power;
}
EXPORT_SYMBOL_GPL(ehci_init_driver);
