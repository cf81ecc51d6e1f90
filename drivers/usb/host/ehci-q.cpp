// The EHCI asynchronous schedule: URBs become chains of transfer
// descriptors on their endpoint's queue head, queue heads are linked into
// the ring after its head and unlinked through the async-advance doorbell,
// and finished descriptors give their URBs back with the right status.
#include <asm/barrier.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/usb.h>

#include "ehci.h"

// Builds, queues and reaps transfer descriptors, and lends the same queue handling to the
// interrupt schedule. qh_urb_transaction builds a private qTD list; submit_async appends such a
// list to the endpoint's queue head under ehci->lock and links the queue head if it is idle.
// scan_async runs qh_completions on linked queue heads that have qTDs and starts the unlink of
// those that stopped. end_unlink_async finishes the unlink, reaps once more and relinks a queue
// head that still has work. qh_state decides which of these steps may touch a queue head, and
// async_count keeps the schedule on until the last one is through its unlink.
int qtd_fill(ehci_qtd* qtd, dma_addr_t buf, size_t len, u32 token, int maxpacket) {
    qtd->hw_buf[0] = buf;
    qtd->hw_buf_hi[0] = 0;
    // A qTD has five page pointers, and only the first may start inside a page. With buf 0x1F00
    // and len 0x300 the first page gives 0x100 bytes, slot 1 gets 0x2000 and count ends at 0x300.
    // A zero length takes the short branch and skips the modulo, so maxpacket may be 0 for it.
    size_t count = 0x1000 - (buf & 0x0FFF);  // the rest of the first page
    if (len < count) {
        count = len;
    } else {
        buf = (buf + 0x1000) & ~0x0FFFu;
        // Four more pages at most.
        for (int i = 1; count < len && i < 5; ++i) {
            qtd->hw_buf[i] = buf;
            qtd->hw_buf_hi[i] = 0;
            buf += 0x1000;
            count = count + 0x1000 < len ? count + 0x1000 : len;
        }
        // Only the transfer's last qTD may end with a short packet.
        if (count != len) count -= count % maxpacket;
    }
    // Starting 0x100 into a page, five pages hold 0x4F00 = 20224 bytes; with 512-byte packets and
    // more data to come, count is cut to 19968 and the caller puts the rest into another qTD. The
    // controller counts the token's length field down, so qtd->length keeps the starting value for
    // qtd_status.
    qtd->hw_token = u32(count) << 16 | token;
    qtd->length = count;
    return int(count);
}

namespace {

// The new qTD is one the controller stops at: halted, with both links ended. dma_pool_alloc does
// not clear its memory, hence the memset.
ehci_qtd* ehci_qtd_alloc(ehci_host* ehci, gfp_t flags) {
    dma_addr_t dma;
    auto* qtd = static_cast<ehci_qtd*>(dma_pool_alloc(ehci->qtd_pool, flags, &dma));
    if (!qtd) return nullptr;
    memset(qtd, 0, sizeof *qtd);
    qtd->qtd_dma = dma;
    qtd->hw_token = QTD_STS_HALT;
    qtd->hw_next = EHCI_LIST_END;
    qtd->hw_alt_next = EHCI_LIST_END;
    INIT_LIST_HEAD(&qtd->qtd_list);
    return qtd;
}

// Adds the bytes moved to actual_length and turns the token into a status, where -EINPROGRESS
// means that no error was found. The token holds what is left, so a 512-byte qTD with 112 left
// adds 400. The setup packet is not counted as data. An unlinked URB still gets its byte count,
// but no new status.
int qtd_status(ehci_host*, urb* u, size_t length, u32 token) {
    int status = -EINPROGRESS;
    if (QTD_PID(token) != PID_CODE_SETUP) u->actual_length += u32(length - QTD_LENGTH(token));
    if (u->unlinked) return status;
    if (QTD_PID(token) == PID_CODE_IN && QTD_LENGTH(token) && !(token & QTD_STS_HALT)) return -EREMOTEIO;
    if (token & QTD_STS_HALT) {
        // The order of the tests matters: babble halts whatever the error count is, while a halt
        // with tries left over means the device answered with a STALL, since transaction errors
        // halt only when the count has run down to zero.
        if (token & QTD_STS_BABBLE) status = -EOVERFLOW;
        else if (QTD_CERR(token)) status = -EPIPE;
        else if (token & QTD_STS_MMF) status = -EPROTO;
        else if (token & QTD_STS_DBE) status = QTD_PID(token) == PID_CODE_IN ? -ENOSR : -ECOMM;
        else status = -EPROTO;
    }
    return status;
}

void ehci_clear_tt_buffer(ehci_host*, ehci_qh* qh, urb* u, u32) {
    // clearing_tt allows one outstanding request per queue head, and while it is set qh_link_async
    // refuses to link the queue head.
    if (u->dev->tt && !usb_pipeint(u->pipe) && !qh->clearing_tt) {
        // Behind a translator: the hub must forget the failed split.
        if (usb_hub_clear_tt_buffer(u) == 0) qh->clearing_tt = 1;
    }
}

}  // namespace

// The URB leaves the endpoint's queue before it is given back, because from the giveback on it
// belongs to its driver again and must not be touched here. A short read ends as 0 too;
// actual_length tells how much arrived.
void ehci_urb_done(ehci_host* ehci, urb* u, int status) {
    if (usb_pipeint(u->pipe)) ehci_to_hcd(ehci)->self.bandwidth_int_reqs--;
    if (u->unlinked) {
        // keep the cancel status
    } else if (status == -EINPROGRESS || status == -EREMOTEIO) {
        status = 0;
    }
    usb_hcd_unlink_urb_from_ep(ehci_to_hcd(ehci), u);
    usb_hcd_giveback_urb(ehci_to_hcd(ehci), u, status);
}

namespace {

// The overlay of an idle queue head points at its first qTD again.
void qh_refresh(ehci_host* ehci, ehci_qh* qh) {
    // The list must not be empty, as list_first_entry does not check. An active overlay holds a
    // partly done qTD: its progress is kept and just the next pointer is renewed, because the old
    // one may name a qTD that qh_completions has removed.
    ehci_qtd* qtd = list_first_entry(&qh->qtd_list, ehci_qtd, qtd_list);
    ehci_qh_hw* hw = qh->hw;
    if (hw->hw_token & QTD_STS_ACTIVE) {
        hw->hw_qtd_next = qtd->hw_next;
        return;
    }
    if (qh->qh_state != QH_STATE_IDLE) WARN_ON(1);
    hw->hw_qtd_next = qtd->qtd_dma;
    hw->hw_alt_next = EHCI_LIST_END;
    // Without QH_DTC the data toggle lives in the overlay and has to survive the refresh. A clear
    // bit in udev->toggle asks for a restart at DATA0, and setting the bit again makes that happen
    // once. Endpoint 2 uses bit value 4.
    if (!(hw->hw_info1 & QH_DTC)) {
        usb_device* udev = qh->udev;
        unsigned epnum = (hw->hw_info1 >> 8) & 0xf;
        unsigned bit = 1u << epnum;
        u32& toggle = udev->toggle[qh->is_out ? 1 : 0];
        if (!(toggle & bit)) {
            hw->hw_token &= ~QTD_TOGGLE;
            toggle |= bit;
        }
    }
    (void)ehci;
    // Dropping all but the toggle and ping state leaves the overlay neither active nor halted, so
    // the controller moves on to hw_qtd_next.
    hw->hw_token &= QTD_TOGGLE | QTD_STS_PING;
}

}  // namespace

void qh_refresh_for_periodic(ehci_host* ehci, ehci_qh* qh) { qh_refresh(ehci, qh); }

namespace {

// async_count covers queue heads in the ring and those on their way out. Only the first one starts
// the schedule, and it cancels a pending switch-off first, which could otherwise hit the schedule
// just started.
void enable_async(ehci_host* ehci) {
    if (ehci->async_count++) return;
    ehci->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_DISABLE_ASYNC);
    ehci_poll_ASS(ehci);
    turn_on_io_watchdog(ehci);
}

void disable_async(ehci_host* ehci) {
    if (--ehci->async_count) return;
    WARN_ON(ehci->async->qh_next || !list_empty(&ehci->async_unlink) || !list_empty(&ehci->async_idle));
    ehci_poll_ASS(ehci);
}

// One doorbell is outstanding at a time; a later unlink just waits on async_unlink. The barrier
// makes the changed links visible before the doorbell rings, and the read back pushes the posted
// write out. The watchdog event covers a cycle whose end is not reported. Below the running state
// there is no controller to wait for, so the cycle ends at once.
void start_iaa_cycle(ehci_host* ehci) {
    if (ehci->iaa_in_progress) return;
    ehci->iaa_in_progress = true;
    if (ehci->rh_state < EHCI_RH_RUNNING) {
        end_unlink_async(ehci);
    } else if (ehci->rh_state == EHCI_RH_RUNNING) {
        wmb();
        ehci_writel(ehci, ehci->command | CMD_IAAD, EHCI_USBCMD);
        ehci_readl(ehci, EHCI_USBCMD);
        ehci_enable_event(ehci, EHCI_HRTIMER_IAA_WATCHDOG, true);
    }
}

// The queue head must be in the ring, since the walk has no end check. Its own hw_next is left as
// it was, so a controller standing on it still finds its way back into the ring.
void single_unlink_async(ehci_host* ehci, ehci_qh* qh) {
    qh->qh_state = QH_STATE_UNLINK_WAIT;
    list_add_tail(&qh->unlink_node, &ehci->async_unlink);
    ehci_qh* prev = ehci->async;
    while (prev->qh_next != qh) prev = prev->qh_next;
    prev->hw->hw_next = qh->hw->hw_next;
    prev->qh_next = qh->qh_next;
    // A giveback during scan_async can lead here; moving the cursor on keeps the scan off a queue
    // head that has left the ring.
    if (ehci->qh_scan_next == qh) ehci->qh_scan_next = qh->qh_next;
}

}  // namespace

void ehci_qtd_free(ehci_host* ehci, ehci_qtd* qtd) { dma_pool_free(ehci->qtd_pool, qtd, qtd->qtd_dma); }

// Yields the software part, the DMA part and the dummy qTD together, or null with whatever was
// allocated before the failure freed again.
ehci_qh* ehci_qh_alloc(ehci_host* ehci, gfp_t flags) {
    auto* qh = static_cast<ehci_qh*>(kzalloc(sizeof(ehci_qh), flags));
    if (!qh) return nullptr;
    dma_addr_t dma;
    qh->hw = static_cast<ehci_qh_hw*>(dma_pool_alloc(ehci->qh_pool, flags, &dma));
    if (!qh->hw) {
        kfree(qh);
        return nullptr;
    }
    memset(qh->hw, 0, sizeof *qh->hw);
    qh->qh_dma = dma;
    INIT_LIST_HEAD(&qh->qtd_list);
    INIT_LIST_HEAD(&qh->unlink_node);
    INIT_LIST_HEAD(&qh->intr_node);
    INIT_LIST_HEAD(&qh->ps_node);
    qh->dummy = ehci_qtd_alloc(ehci, flags);
    if (!qh->dummy) {
        dma_pool_free(ehci->qh_pool, qh->hw, qh->qh_dma);
        kfree(qh);
        return nullptr;
    }
    return qh;
}

void qh_destroy(ehci_host* ehci, ehci_qh* qh) {
    if (!list_empty(&qh->qtd_list)) printk(KERN_ERR "unused qh not empty!\n");
    if (qh->dummy) ehci_qtd_free(ehci, qh->dummy);
    dma_pool_free(ehci->qh_pool, qh->hw, qh->qh_dma);
    kfree(qh);
}

void qtd_list_free(ehci_host* ehci, urb*, list_link* head) {
    ehci_qtd *qtd, *temp;
    list_for_each_entry_safe(qtd, temp, head, qtd_list) {
        list_del(&qtd->qtd_list);
        ehci_qtd_free(ehci, qtd);
    }
}

// Builds one URB's chain on `head`: the setup stage if it is a control transfer, the data as
// qtd_fill splits it, then a status stage or an empty packet. The controller sees none of it until
// qh_append_tds queues the list. `head` must be empty on entry, because a failed allocation frees
// everything on it before false is returned.
bool qh_urb_transaction(ehci_host* ehci, urb* u, list_link* head, gfp_t flags) {
    ehci_qtd* qtd = ehci_qtd_alloc(ehci, flags);
    if (!qtd) return false;
    list_add_tail(&qtd->qtd_list, head);
    qtd->urb = u;
    u32 token = QTD_STS_ACTIVE | (3u << 10);  // three error counts
    // A new qTD for the URB after `prev`, or none (no memory).
    auto chain_qtd = [&](ehci_qtd* prev) -> ehci_qtd* {
        ehci_qtd* next = ehci_qtd_alloc(ehci, flags);
        if (!next) return nullptr;
        next->urb = u;
        prev->hw_next = next->qtd_dma;
        list_add_tail(&next->qtd_list, head);
        return next;
    };
    int len = int(u->transfer_buffer_length);
    const bool is_input = usb_pipein(u->pipe);
    if (usb_pipecontrol(u->pipe)) {
        qtd_fill(qtd, u->setup_dma, sizeof(usb_setup_packet), token | (PID_CODE_SETUP << 8), 8);
        token ^= QTD_TOGGLE;  // DATA1 for the rest
        if (!(qtd = chain_qtd(qtd))) goto cleanup;
        if (len == 0) token |= PID_CODE_IN << 8;  // the status stage, without data
    }
    {
        scatterlist* sg = nullptr;
        int i;
        dma_addr_t buf;
        int this_sg_len;
        if (u->num_mapped_sgs) {
            sg = u->sg;
            buf = dma_addr_t(sg->bus_addr);
            this_sg_len = int(sg->data_len);
            if (this_sg_len > len) this_sg_len = len;
            i = u->num_mapped_sgs;
        } else {
            buf = u->transfer_dma;
            this_sg_len = len;
            i = 1;
        }
        if (is_input) token |= PID_CODE_IN << 8;
        const int maxpacket = usb_endpoint_maxp(&u->ep->desc);
        for (;;) {
            int this_qtd_len = qtd_fill(qtd, buf, size_t(this_sg_len), token, maxpacket);
            this_sg_len -= this_qtd_len;
            len -= this_qtd_len;
            buf += dma_addr_t(this_qtd_len);
            // A short read in the middle of a transfer must not run on into the next qTD, whose
            // buffer lies further along. qh_completions tests this link to tell whether a short
            // read stops the queue.
            if (is_input) qtd->hw_alt_next = ehci->async->hw->hw_alt_next;
            if ((maxpacket & (this_qtd_len + (maxpacket - 1))) == 0) token ^= QTD_TOGGLE;
            if (this_sg_len <= 0) {
                // The mapped entries may hold more than the transfer asks for, so the loop also
                // ends on the byte count, and the next entry is cut to what is left.
                if (--i <= 0 || len <= 0) break;
                sg = sg_next(sg);
                buf = dma_addr_t(sg->bus_addr);
                this_sg_len = int(sg->data_len);
                if (this_sg_len > len) this_sg_len = len;
            }
            if (!(qtd = chain_qtd(qtd))) goto cleanup;
        }
    }
    // This changes the last data qTD alone. With its alternate link ended, a short read there
    // follows hw_next instead and the queue keeps going, which a control transfer needs to reach
    // its status stage. Other input URBs with URB_SHORT_NOT_OK keep the link from the loop.
    if (!(u->transfer_flags & URB_SHORT_NOT_OK) || usb_pipecontrol(u->pipe)) qtd->hw_alt_next = EHCI_LIST_END;
    if (u->transfer_buffer_length != 0) {
        bool one_more = false;
        if (usb_pipecontrol(u->pipe)) {
            one_more = true;
            token ^= 0x0100;  // the other direction
            token |= QTD_TOGGLE;
        } else if (usb_pipeout(u->pipe) && (u->transfer_flags & URB_ZERO_PACKET) &&
                   !(u->transfer_buffer_length % usb_endpoint_maxp(&u->ep->desc))) {
            // An output of 1024 bytes in 512-byte packets has no short packet to mark its end, so
            // an empty one is added on request.
            one_more = true;
        }
        if (one_more) {
            if (!(qtd = chain_qtd(qtd))) goto cleanup;
            qtd_fill(qtd, 0, 0, token, 0);
        }
    }
    // Just the last qTD asks for an interrupt, so an URB of several qTDs raises one on normal
    // completion.
    if (!(u->transfer_flags & URB_NO_INTERRUPT)) qtd->hw_token |= QTD_IOC;
    return true;
cleanup:
    qtd_list_free(ehci, u, head);
    return false;
}

namespace {

// A queue head for the endpoint of `u`, or none (no memory, or an
// endpoint the controller cannot serve).
ehci_qh* qh_make(ehci_host* ehci, urb* u, gfp_t flags) {
    ehci_qh* qh = ehci_qh_alloc(ehci, flags);
    if (!qh) return nullptr;
    u32 info1 = 0, info2 = 0;
    const bool is_input = usb_pipein(u->pipe);
    const int maxp = usb_endpoint_maxp(&u->ep->desc);
    const int mult = 1 + ((u->ep->desc.wMaxPacketSize >> 11) & 3);
    if (maxp > 1024) {
        // More than the controller's 1,024 bytes per packet: a bad
        // descriptor, not a lack of memory.
        qh_destroy(ehci, qh);
        return reinterpret_cast<ehci_qh*>(-EINVAL);
    }
    // info1 carries the device address from bit 0, the endpoint from bit 8 and the packet size
    // from bit 16. info2 carries the hub address from bit 16, the hub port from bit 23 and the
    // transactions per microframe from bit 30. Its low 16 bits, the microframe masks, stay zero
    // here; qh_schedule fills them for interrupt endpoints.
    info1 |= usb_pipeendpoint(u->pipe) << 8;
    info1 |= usb_pipedevice(u->pipe) << 0;
    qh->udev = u->dev;
    qh->ep = u->ep;
    if (usb_pipeint(u->pipe)) ehci_intr_params(ehci, qh, u);
    switch (u->dev->speed) {
    case USB_SPEED_LOW:
        info1 |= QH_LOW_SPEED;
        [[fallthrough]];
    case USB_SPEED_FULL:
        if (usb_pipecontrol(u->pipe)) info1 |= QH_CONTROL_EP | QH_DTC;
        info1 |= u32(maxp) << 16;
        info2 |= 1u << 30;  // one transaction per microframe
        if (u->dev->tt) {
            info2 |= u32(u->dev->ttport) << 23;
            if (u->dev->tt->hub != ehci_to_hcd(ehci)->self.root_hub) info2 |= u32(u->dev->tt->hub->devnum) << 16;
        }
        break;
    case USB_SPEED_HIGH:
        info1 |= QH_HIGH_SPEED;
        if (usb_pipecontrol(u->pipe)) {
            info1 |= 4u << 28;  // NAK reload
            // High-speed control endpoints use 64-byte packets by the USB standard. QH_DTC makes
            // the controller take the toggle from each qTD, where qh_urb_transaction put DATA0 for
            // the setup stage and DATA1 for the stage after it.
            info1 |= 64u << 16;
            info1 |= QH_DTC;
            info2 |= 1u << 30;
        } else if (usb_pipebulk(u->pipe)) {
            info1 |= 4u << 28;
            info1 |= u32(maxp) << 16;
            info2 |= 1u << 30;
        } else {
            info1 |= u32(maxp) << 16;
            info2 |= u32(mult) << 30;
        }
        break;
    default:
        qh_destroy(ehci, qh);
        return reinterpret_cast<ehci_qh*>(-EINVAL);
    }
    qh->qh_state = QH_STATE_IDLE;
    qh->hw->hw_info1 = info1;
    qh->hw->hw_info2 = info2;
    qh->is_out = !is_input;
    // With the bit set, the first qh_refresh leaves the toggle alone; the zeroed overlay already
    // starts at DATA0.
    u->dev->toggle[is_input ? 0 : 1] |= 1u << usb_pipeendpoint(u->pipe);
    return qh;
}

}  // namespace

// Finds the endpoint's queue head in *ptr or makes one, then appends the list. An empty list just
// yields the queue head, which intr_submit uses to settle the schedule first. Returns null without
// memory or an error pointer for a refused endpoint, and leaves *ptr unset in both cases. Both
// callers hold ehci->lock.
ehci_qh* qh_append_tds(ehci_host* ehci, urb* u, list_link* qtd_list, int epnum, void** ptr) {
    auto* qh = static_cast<ehci_qh*>(*ptr);
    if (!qh) {
        qh = qh_make(ehci, u, GFP_ATOMIC);
        if (IS_ERR_OR_NULL(qh)) return qh;
        *ptr = qh;
    }
    if (!list_empty(qtd_list)) {
        // The device being reset answers at address 0.
        if (epnum == 0 && usb_pipedevice(u->pipe) == 0) qh->hw->hw_info1 &= ~0x7Fu;
        ehci_qtd* qtd = list_first_entry(qtd_list, ehci_qtd, qtd_list);
        u32 token = qtd->hw_token;
        // The real token is held back. The copy below carries the halted one, so the old dummy,
        // which the controller may already be looking at, stays stopped while its other fields are
        // filled in.
        qtd->hw_token = QTD_STS_HALT;
        ehci_qtd* dummy = qh->dummy;
        dma_addr_t dma = dummy->qtd_dma;
        // The dummy takes the first qTD's place and the first qTD
        // becomes the new dummy: the controller never sees a half-built
        // chain.
        memcpy(dummy, qtd, 13 * sizeof(u32));
        dummy->urb = qtd->urb;
        dummy->length = qtd->length;
        dummy->qtd_dma = dma;
        list_del(&qtd->qtd_list);
        list_add(&dummy->qtd_list, qtd_list);
        list_splice_tail(qtd_list, &qh->qtd_list);
        memset(qtd, 0, 13 * sizeof(u32));
        qtd->hw_token = QTD_STS_HALT;
        qtd->hw_next = EHCI_LIST_END;
        qtd->hw_alt_next = EHCI_LIST_END;
        qtd->urb = nullptr;
        INIT_LIST_HEAD(&qtd->qtd_list);
        qh->dummy = qtd;
        dma = qtd->qtd_dma;
        ehci_qtd* last = list_last_entry(&qh->qtd_list, ehci_qtd, qtd_list);
        // The tail now leads to the new dummy, which is halted, so the controller stops there
        // until the next append. For a list of one qTD the tail is the old dummy itself.
        last->hw_next = dma;
        wmb();
        // Storing the token after the barrier hands over the whole chain with one write.
        dummy->hw_token = token;
        u->hcpriv = qh;
    }
    return qh;
}

// On failure the URB is off the endpoint again and its qTDs are freed. A queue head that is not
// idle needs no link here: if linked, the controller reaches the new qTDs by itself, and if it is
// being unlinked, end_unlink_async relinks it while the controller runs.
int submit_async(ehci_host* ehci, urb* u, list_link* qtd_list, gfp_t) {
    const int epnum = usb_endpoint_num(&u->ep->desc);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    int rc;
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &ehci_to_hcd(ehci)->flags)) {
        rc = -ESHUTDOWN;
    } else if ((rc = usb_hcd_link_urb_to_ep(ehci_to_hcd(ehci), u)) == 0) {
        ehci_qh* qh = qh_append_tds(ehci, u, qtd_list, epnum, &u->ep->hcpriv);
        if (IS_ERR_OR_NULL(qh)) {
            usb_hcd_unlink_urb_from_ep(ehci_to_hcd(ehci), u);
            rc = qh ? int(PTR_ERR(qh)) : -ENOMEM;
        } else if (qh->qh_state == QH_STATE_IDLE) {
            qh_link_async(ehci, qh);
        }
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    if (rc) qtd_list_free(ehci, u, qtd_list);
    return rc;
}

// Links right behind the ring's head. The new queue head's own links are complete before the
// barrier, and the head's hw_next is written after it, so the controller cannot enter a queue head
// that leads nowhere. With clearing_tt set the queue head stays idle and its qTDs wait.
void qh_link_async(ehci_host* ehci, ehci_qh* qh) {
    if (qh->clearing_tt) return;
    WARN_ON(qh->qh_state != QH_STATE_IDLE);
    qh_refresh(ehci, qh);
    ehci_qh* head = ehci->async;
    qh->qh_next = head->qh_next;
    qh->hw->hw_next = head->hw->hw_next;
    wmb();
    head->qh_next = qh;
    head->hw->hw_next = qh->qh_dma | Q_TYPE_QH;
    qh->qh_state = QH_STATE_LINKED;
    qh->xacterrs = 0;
    qh->exception = 0;
    enable_async(ehci);
}

void start_unlink_async(ehci_host* ehci, ehci_qh* qh) {
    if (qh->qh_state != QH_STATE_LINKED) return;
    single_unlink_async(ehci, qh);
    start_iaa_cycle(ehci);
}

// Called at the end of a doorbell cycle. While the controller runs, each call moves the first
// waiting queue head one step: from UNLINK_WAIT to UNLINK, then on to async_idle. Below the
// running state all of them become idle at once.
void end_unlink_async(ehci_host* ehci) {
    ehci->iaa_in_progress = false;
    if (list_empty(&ehci->async_unlink)) return;
    const bool early_exit_processing = ehci->async_unlinking;
    bool stop = false;
    if (ehci->rh_state < EHCI_RH_RUNNING) {
        list_splice_tail_init(&ehci->async_unlink, &ehci->async_idle);
    } else {
        ehci_qh* qh = list_first_entry(&ehci->async_unlink, ehci_qh, unlink_node);
        // Two doorbell cycles: a controller may write the overlay back
        // once after the first.
        if (qh->qh_state == QH_STATE_UNLINK_WAIT) {
            qh->qh_state = QH_STATE_UNLINK;
            stop = true;
        } else {
            list_move_tail(&qh->unlink_node, &ehci->async_idle);
        }
    }
    if (!list_empty(&ehci->async_unlink)) start_iaa_cycle(ehci);
    // Givebacks in the loop below can lead to another call of this function. The inner call just
    // adds to async_idle and returns, and the outer loop picks the entry up.
    if (stop || early_exit_processing) return;
    ehci->async_unlinking = true;
    while (!list_empty(&ehci->async_idle)) {
        ehci_qh* qh = list_first_entry(&ehci->async_idle, ehci_qh, unlink_node);
        list_del(&qh->unlink_node);
        qh->qh_state = QH_STATE_IDLE;
        qh->qh_next = nullptr;
        if (!list_empty(&qh->qtd_list)) qh_completions(ehci, qh);
        // Relinking raises async_count before disable_async lowers it, so the schedule is not
        // switched off for a queue head that goes straight back.
        if (!list_empty(&qh->qtd_list) && ehci->rh_state == EHCI_RH_RUNNING) qh_link_async(ehci, qh);
        disable_async(ehci);
    }
    ehci->async_unlinking = false;
}

// Unlinks at most one queue head per call: the last one found that went empty in an earlier cycle,
// and only if no other unlink is pending. If empty ones remain, the event is armed again and the
// cycle counter moves on, so those stamped in the current cycle qualify next time.
void unlink_empty_async(ehci_host* ehci) {
    ehci_qh* qh_to_unlink = nullptr;
    int count = 0;
    for (ehci_qh* qh = ehci->async->qh_next; qh; qh = qh->qh_next) {
        if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
            ++count;
            if (qh->unlink_cycle != ehci->async_unlink_cycle) qh_to_unlink = qh;
        }
    }
    if (list_empty(&ehci->async_unlink) && qh_to_unlink) {
        start_unlink_async(ehci, qh_to_unlink);
        --count;
    }
    if (count > 0) {
        ehci_enable_event(ehci, EHCI_HRTIMER_ASYNC_UNLINKS, true);
        ++ehci->async_unlink_cycle;
    }
}

void unlink_all_async_suspended(ehci_host* ehci) {
    // With the controller halted the doorbell cycle ends at once.
    while (ehci_qh* qh = ehci->async->qh_next) {
        WARN_ON(!list_empty(&qh->qtd_list));
        single_unlink_async(ehci, qh);
    }
    start_iaa_cycle(ehci);
}

void ehci_iaa_watchdog(ehci_host* ehci) {
    if (!ehci->iaa_in_progress || ehci->rh_state != EHCI_RH_RUNNING) return;
    u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
    u32 status = ehci_readl(ehci, EHCI_USBSTS);
    // Writing a 1 clears STS_IAA. It is acknowledged here if it is set or the controller has
    // already dropped the doorbell bit, and then the unlink goes on as after a reported cycle.
    if ((status & STS_IAA) || !(cmd & CMD_IAAD)) ehci_writel(ehci, STS_IAA, EHCI_USBSTS);
    end_unlink_async(ehci);
}

void ehci_poll_ASS(ehci_host* ehci) {
    ehci_poll_schedule(ehci, CMD_ASE, STS_ASS, &ehci->ASS_poll_count, ehci->async_count, EHCI_HRTIMER_POLL_ASS,
                       EHCI_HRTIMER_DISABLE_ASYNC);
}

void ehci_disable_ASE(ehci_host* ehci) {
    // The bit must go from the cached command too, because other writes, such as the doorbell,
    // start from ehci->command and would set it again.
    ehci->command &= ~CMD_ASE;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
}

// Reaps qTDs from the front and gives an URB back once its last qTD is off the list. A nonzero
// result tells the caller to unlink the queue head. While it is linked, the scan ends at the first
// active qTD; once `stopped` is set, as it is from the start for an idle one, the whole list is
// searched for qTDs of failed or cancelled URBs. QH_STATE_COMPLETING keeps start_unlink_async and
// new submissions from linking or unlinking it meanwhile.
int qh_completions(ehci_host* ehci, ehci_qh* qh) {
    const u8 state = qh->qh_state;
    ehci_qh_hw* hw = qh->hw;
    if (list_empty(&qh->qtd_list)) return 0;
    qh->qh_state = QH_STATE_COMPLETING;
    bool stopped = state == QH_STATE_IDLE;
rescan:
    ehci_qtd* last = nullptr;
    int last_status = -EINPROGRESS;
    qh->dequeue_during_giveback = 0;
    ehci_qtd *qtd, *tmp;
    list_for_each_entry_safe(qtd, tmp, &qh->qtd_list, qtd_list) {
        urb* u = qtd->urb;
        // `last` is off the list but not yet freed. Its URB ends when the next qTD belongs to
        // another one, or after the loop, so an URB of three qTDs gets one giveback.
        if (last) {
            if (last->urb != u) {
                ehci_urb_done(ehci, last->urb, last_status);
                last_status = -EINPROGRESS;
            }
            ehci_qtd_free(ehci, last);
            last = nullptr;
        }
        if (qtd == qh->dummy) break;
        rmb();
        u32 token = qtd->hw_token;
    retry_xacterr:
        if (!(token & QTD_STS_ACTIVE)) {
            if (token & QTD_STS_HALT) {
                // The controller halts with error count 0 after three failed tries. The token is
                // made active in the qTD first and then in the overlay, which is what the
                // controller executes. xacterrs bounds these restarts and returns to 0 once a qTD
                // is reaped.
                if ((token & QTD_STS_XACT) && QTD_CERR(token) == 0 && ++qh->xacterrs < QH_XACTERR_MAX &&
                    !u->unlinked) {
                    // Try again: the device may answer next time.
                    token &= ~QTD_STS_HALT;
                    token |= QTD_STS_ACTIVE | (3u << 10);
                    qtd->hw_token = token;
                    wmb();
                    hw->hw_token = token;
                    goto retry_xacterr;
                }
                stopped = true;
                qh->exception = 1;
            } else if (QTD_PID(token) == PID_CODE_IN && QTD_LENGTH(token) && qtd->hw_alt_next != EHCI_LIST_END) {
                stopped = true;
                qh->exception = 1;
            }
        } else if (!stopped && ehci->rh_state >= EHCI_RH_RUNNING) {
            break;
        } else {
            stopped = true;
            // Below the running state no active qTD will finish, so it ends with -ESHUTDOWN.
            // Otherwise an active qTD whose URB has neither failed nor been cancelled stays in the
            // queue for the relink.
            if (ehci->rh_state < EHCI_RH_RUNNING) {
                last_status = -ESHUTDOWN;
            } else if (last_status == -EINPROGRESS && !u->unlinked) {
                continue;
            }
            // The controller may have been partway through this qTD with its progress held in the
            // overlay, so that token has the true remaining count. Clearing the active bit there
            // keeps qh_refresh from resuming a qTD that is about to be freed.
            if (state == QH_STATE_IDLE && qtd->qtd_dma == hw->hw_current) {
                token = hw->hw_token;
                hw->hw_token &= ~QTD_STS_ACTIVE;
                wmb();
                ehci_clear_tt_buffer(ehci, qh, u, token);
            }
        }
        if (last_status == -EINPROGRESS) {
            last_status = qtd_status(ehci, u, qtd->length, token);
            // A short read that does not stop the queue is no error. A control URB goes on to its
            // status qTD, which can still report one.
            if (last_status == -EREMOTEIO && qtd->hw_alt_next == EHCI_LIST_END) last_status = -EINPROGRESS;
            if (last_status != -EINPROGRESS && last_status != -EREMOTEIO && last_status != -EPIPE)
                ehci_clear_tt_buffer(ehci, qh, u, token);
        }
        // The previous qTD was skipped and stays, so it must point past the one being removed.
        if (stopped && qtd->qtd_list.prev != &qh->qtd_list) {
            last = list_entry(qtd->qtd_list.prev, ehci_qtd, qtd_list);
            last->hw_next = qtd->hw_next;
        }
        list_del(&qtd->qtd_list);
        last = qtd;
        qh->xacterrs = 0;
    }
    if (last) {
        ehci_urb_done(ehci, last->urb, last_status);
        ehci_qtd_free(ehci, last);
    }
    if (qh->dequeue_during_giveback && state == QH_STATE_IDLE) goto rescan;
    qh->qh_state = state;
    if (stopped || hw->hw_qtd_next == EHCI_LIST_END) qh->exception = 1;
    return qh->exception;
}

// The cursor moves on before qh_completions runs, because a giveback may unlink queue heads, and
// single_unlink_async then corrects it. One that went empty stays linked, stamped with the current
// cycle, so that an endpoint that soon gets new work need not be linked again.
void scan_async(ehci_host* ehci) {
    bool check_unlinks_later = false;
    ehci->qh_scan_next = ehci->async->qh_next;
    while (ehci->qh_scan_next) {
        ehci_qh* qh = ehci->qh_scan_next;
        ehci->qh_scan_next = qh->qh_next;
        if (!list_empty(&qh->qtd_list)) {
            int temp = qh_completions(ehci, qh);
            if (temp) {
                start_unlink_async(ehci, qh);
            } else if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
                qh->unlink_cycle = ehci->async_unlink_cycle;
                check_unlinks_later = true;
            }
        }
    }
    if (check_unlinks_later && ehci->rh_state == EHCI_RH_RUNNING &&
        !(ehci->enabled_hrtimer_events & (1u << EHCI_HRTIMER_ASYNC_UNLINKS))) {
        ehci_enable_event(ehci, EHCI_HRTIMER_ASYNC_UNLINKS, true);
        // Advancing the counter right after arming makes the queue heads stamped in this pass
        // count as old when the event fires.
        ++ehci->async_unlink_cycle;
    }
}
