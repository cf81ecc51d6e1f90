// USB request blocks: their allocation and references, the reject count
// that blocks submissions, and anchors that group a driver's URBs.
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/scatterlist.h>

namespace {

// Runs from kref_put in usb_free_urb when the count reaches zero. A buffer marked URB_FREE_BUFFER
// must come from the kmalloc family and have no other owner, as it goes to kfree here.
void urb_destroy(kref* k) {
    urb* u = container_of(k, urb, kref);
    if (u->transfer_flags & URB_FREE_BUFFER) kfree(u->transfer_buffer);
    kfree(u);
}

// Waiters hear of an empty anchor only while the giveback path is not
// between an URB's unanchoring and the end of its completion.
void wake_if_empty(usb_anchor* anchor) {
    if (list_empty(&anchor->urb_list) && !atomic_read(&anchor->suspend_wakeups)) wake_up(&anchor->wait);
}

// Takes an anchored URB off its anchor; the caller holds the anchor lock
// and owns the anchor's reference from then on.
void take_off(urb* u) {
    u->anchor = nullptr;
    // The _init form leaves the node pointing at itself, so the URB can later be anchored again.
    list_del_init(&u->anchor_list);
}

// The wait condition of usb_wait_anchor_empty_timeout, evaluated again after each wakeup. It tests
// the same two things as wake_if_empty, so the two must change together.
bool anchor_idle(usb_anchor* anchor) {
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    bool idle = list_empty(&anchor->urb_list) && !atomic_read(&anchor->suspend_wakeups);
    spin_unlock_irqrestore(&anchor->lock, flags);
    return idle;
}

}  // namespace

// Only for an URB nobody else holds: the memset wipes references, reject count and list links, and
// the count starts again at 1.
void usb_init_urb(urb* u) {
    if (!u) return;
    memset(u, 0, sizeof *u);
    kref_init(&u->kref);
    INIT_LIST_HEAD(&u->anchor_list);
    INIT_LIST_HEAD(&u->urb_list);
}

urb* usb_alloc_urb(int iso_packets, gfp_t mem_flags) {
    // One block holds the URB and its packet descriptors. usb_init_urb clears sizeof(urb) only, so
    // the caller must fill in each packet's length before submitting.
    auto* u = static_cast<urb*>(kmalloc(sizeof(urb) + iso_packets * sizeof(usb_iso_packet_descriptor), mem_flags));
    if (!u) {
        pr_err("alloc_urb: kmalloc failed\n");
        return nullptr;
    }
    usb_init_urb(u);
    return u;
}

urb* usb_get_urb(urb* u) {
    if (u) kref_get(&u->kref);
    return u;
}

// Drops one reference; the memory goes only with the last. After alloc (1) and anchor (2), one
// call leaves 1.
void usb_free_urb(urb* u) {
    if (u) kref_put(&u->kref, urb_destroy);
}

void usb_block_urb(urb* u) {
    if (u) atomic_inc(&u->reject);
}

// Undoes one usb_block_urb or usb_poison_urb. The calls must balance: two blocks and one unpoison
// leave a count of 1.
void usb_unpoison_urb(urb* u) {
    if (u) atomic_dec(&u->reject);
}

void usb_anchor_urb(urb* u, usb_anchor* anchor) {
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    // The anchor takes its own reference, so the URB outlives a submitter that drops its own while
    // the URB is still anchored.
    usb_get_urb(u);
    list_add_tail(&u->anchor_list, &anchor->urb_list);
    u->anchor = anchor;
    // Tested under the lock that usb_poison_anchored_urbs takes to set the flag: an URB either
    // joins before that and is found on the list, or has its reject count raised here.
    if (anchor->poisoned) atomic_inc(&u->reject);
    spin_unlock_irqrestore(&anchor->lock, flags);
}

void usb_unanchor_urb(urb* u) {
    if (!u || !u->anchor) return;
    usb_anchor* anchor = u->anchor;
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    // It may have left the anchor meanwhile (scuttled or taken).
    bool was_on = u->anchor == anchor;
    if (was_on) {
        take_off(u);
        wake_if_empty(anchor);
    }
    spin_unlock_irqrestore(&anchor->lock, flags);
    // Dropped once, by whoever took the URB off, and only after unlocking, since this may be the
    // last reference and free the URB.
    if (was_on) usb_free_urb(u);
}

// Returns the oldest URB, or null when the anchor is empty. The caller must release the result
// with usb_free_urb.
urb* usb_get_from_anchor(usb_anchor* anchor) {
    urb* u = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    if (!list_empty(&anchor->urb_list)) {
        // The anchor's reference passes to the caller.
        u = list_first_entry(&anchor->urb_list, urb, anchor_list);
        take_off(u);
        wake_if_empty(anchor);
    }
    spin_unlock_irqrestore(&anchor->lock, flags);
    return u;
}

void usb_scuttle_anchored_urbs(usb_anchor* anchor) {
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    // The list is tested afresh on each turn because it can change while the lock is dropped
    // below.
    while (!list_empty(&anchor->urb_list)) {
        urb* u = list_last_entry(&anchor->urb_list, urb, anchor_list);
        take_off(u);
        wake_if_empty(anchor);
        // Not the last reference: the submitter still holds the URB.
        spin_unlock_irqrestore(&anchor->lock, flags);
        usb_free_urb(u);
        spin_lock_irqsave(&anchor->lock, flags);
    }
    spin_unlock_irqrestore(&anchor->lock, flags);
}

void usb_unpoison_anchored_urbs(usb_anchor* anchor) {
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    urb* u;
    // Reaches only URBs still on the list. An URB that has already left the anchor keeps its
    // reject count until usb_unpoison_urb is called on it.
    list_for_each_entry(u, &anchor->urb_list, anchor_list) usb_unpoison_urb(u);
    anchor->poisoned = 0;
    spin_unlock_irqrestore(&anchor->lock, flags);
}

bool usb_anchor_empty(usb_anchor* anchor) { return list_empty(&anchor->urb_list); }

int usb_wait_anchor_empty_timeout(usb_anchor* anchor, unsigned int timeout_ms) {
    // Returns the jiffies left, at least 1, once the anchor is idle, and 0 if it is still busy
    // when the time runs out.
    return int(wait_event_timeout(anchor->wait, anchor_idle(anchor), msecs_to_jiffies(timeout_ms)));
}

void usb_anchor_suspend_wakeups(usb_anchor* anchor) {
    if (anchor) atomic_inc(&anchor->suspend_wakeups);
}

void usb_anchor_resume_wakeups(usb_anchor* anchor) {
    if (!anchor) return;
    // Only the call that brings the count to zero wakes waiters, making up for wakeups
    // wake_if_empty held back. Each suspend needs one resume.
    if (atomic_dec_and_test(&anchor->suspend_wakeups) && list_empty(&anchor->urb_list)) wake_up(&anchor->wait);
}

namespace {

// Bytes an isochronous packet may carry on this endpoint.
int iso_max_bytes(const usb_device* dev, const usb_endpoint* ep) {
    int maxp = usb_endpoint_maxp(&ep->desc);
    if (dev->speed == USB_SPEED_SUPER)
        return maxp * (ep->ss_ep_comp.bMaxBurst + 1) * ((ep->ss_ep_comp.bmAttributes & 3) + 1);
    // Bits 11 and 12 hold the extra transactions per microframe: a packet size of 1024 with the
    // value 2 there gives 1024 * 3 = 3072 bytes.
    if (dev->speed == USB_SPEED_HIGH) return maxp * (((ep->desc.wMaxPacketSize >> 11) & 3) + 1);
    return maxp;
}

// Checks a periodic URB's interval and rounds it down to a power of two
// within the speed's limit.
int normalise_interval(urb* u, const usb_device* dev, int xfertype) {
    int max;
    // Refusing zero and negative values also lets the rounding below start from 1.
    if (u->interval <= 0 || (dev->wusb && xfertype == USB_ENDPOINT_XFER_INT && u->interval < 6)) return -EINVAL;
    switch (dev->speed) {
        case USB_SPEED_SUPER:
            if (u->interval > 32768) return -EINVAL;
            max = 32768;
            break;
        case USB_SPEED_WIRELESS:
            // Wireless intervals are only range-checked and stay as given, without rounding.
            return u->interval > 16 ? -EINVAL : 0;
        case USB_SPEED_HIGH:
            // Too long an interval is shortened here, where SuperSpeed refuses it.
            if (u->interval > 8192) u->interval = 8192;
            max = 8192;
            break;
        case USB_SPEED_FULL:
        case USB_SPEED_LOW:
            if (xfertype == USB_ENDPOINT_XFER_INT) {
                // Values from 129 to 255 are accepted and come out as 128.
                if (u->interval > 255) return -EINVAL;
                max = 128;
            } else {
                if (u->interval > 1024) u->interval = 1024;
                max = 1024;
            }
            break;
        default:
            return -EINVAL;
    }
    // Finds the largest power of two not above the interval or max. For 10, p goes 1, 2, 4, 8 and
    // stops because 16 exceeds 10. The URB itself is changed, so the driver sees 8 afterwards.
    int p = 1;
    while (p * 2 <= u->interval && p * 2 <= max) p *= 2;
    u->interval = p;
    return 0;
}

}  // namespace

int usb_submit_urb(urb* u, gfp_t mem_flags) {
    if (!u || !u->complete) return -EINVAL;
    // Tested before any field is written, so a refused second submission leaves the active URB's
    // status and length alone.
    if (u->hcpriv) {
        WARN_ONCE(1, "URB %p submitted while active\n", u);
        return -EBUSY;
    }
    usb_device* dev = u->dev;
    if (!dev || dev->state < USB_STATE_UNAUTHENTICATED) return -ENODEV;
    usb_endpoint* ep = usb_pipe_endpoint(dev, u->pipe);
    if (!ep) return -ENOENT;
    u->ep = ep;
    u->status = -EINPROGRESS;
    u->actual_length = 0;

    int xfertype = usb_endpoint_type(&ep->desc);
    bool is_out;
    if (xfertype == USB_ENDPOINT_XFER_CONTROL) {
        auto* setup = reinterpret_cast<const usb_setup_packet*>(u->setup_packet);
        if (!setup) return -ENOEXEC;
        // A control transfer takes its direction from the setup packet, not the endpoint. With
        // wLength 0 there is no data stage to read, so it counts as OUT even if the IN bit is set.
        is_out = !(setup->bRequestType & USB_DIR_IN) || !setup->wLength;
    } else {
        is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
    }
    // Direction and mapping bits may remain from an earlier submission of the same URB; they are
    // cleared and the direction is worked out anew.
    u->transfer_flags &= ~(URB_DIR_IN | URB_DMA_MAP_SINGLE | URB_DMA_MAP_PAGE | URB_DMA_MAP_SG | URB_MAP_LOCAL |
                           URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL | URB_DMA_SG_COMBINED);
    if (!is_out) u->transfer_flags |= URB_DIR_IN;

    // Control transfers are let through earlier because they are what configures the device.
    if (xfertype != USB_ENDPOINT_XFER_CONTROL && dev->state < USB_STATE_CONFIGURED) return -ENODEV;
    int maxp = usb_endpoint_maxp(&ep->desc);
    // Also keeps the remainder in the scatterlist check below from dividing by zero.
    if (maxp <= 0) return -EMSGSIZE;

    if (xfertype == USB_ENDPOINT_XFER_ISOC) {
        if (u->number_of_packets < 1) return -EINVAL;
        int max = iso_max_bytes(dev, ep);
        for (int n = 0; n < u->number_of_packets; n++) {
            int len = int(u->iso_frame_desc[n].length);
            if (len < 0 || len > max) return -EMSGSIZE;
            // Every packet starts out as not transferred, so one that is never reached does not
            // show an old result.
            u->iso_frame_desc[n].status = -EXDEV;
            u->iso_frame_desc[n].actual_length = 0;
        }
    } else if (u->num_sgs && !u->dev->bus->no_sg_constraint && !dev->wusb) {
        scatterlist* sg = u->sg;
        // Every entry but the last must fill whole packets: with maxp 512, an entry of 1024 passes
        // and one of 700 is refused.
        for (int n = 0; n < u->num_sgs - 1; n++, sg = sg_next(sg))
            if (sg->data_len % maxp) return -EINVAL;
    }
    if (u->transfer_buffer_length > 0x7fffffffu) return -EMSGSIZE;

    static constexpr unsigned pipetypes[4] = {PIPE_CONTROL, PIPE_ISOCHRONOUS, PIPE_BULK, PIPE_INTERRUPT};
    // The table is indexed by the descriptor's transfer type. A mismatch is only logged and the
    // submission goes on.
    if (usb_pipetype(u->pipe) != pipetypes[xfertype])
        dev_warn(&dev->dev, "BOGUS urb xfer, pipe %x != type %x\n", usb_pipetype(u->pipe), pipetypes[xfertype]);

    unsigned allowed = URB_NO_TRANSFER_DMA_MAP | URB_NO_INTERRUPT | URB_DIR_IN | URB_FREE_BUFFER;
    switch (xfertype) {
        case USB_ENDPOINT_XFER_BULK:
        case USB_ENDPOINT_XFER_INT:
            if (is_out) allowed |= URB_ZERO_PACKET;
            [[fallthrough]];
        case USB_ENDPOINT_XFER_CONTROL:
            allowed |= URB_NO_FSBR;
            if (!is_out) allowed |= URB_SHORT_NOT_OK;
            break;
        default:
            allowed |= URB_ISO_ASAP;
            break;
    }
    unsigned given = u->transfer_flags & ~(URB_DMA_MAP_SINGLE | URB_DMA_MAP_PAGE | URB_DMA_MAP_SG | URB_MAP_LOCAL |
                                           URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL | URB_DMA_SG_COMBINED);
    // Also just a warning: the flags are passed on unchanged.
    if (given & ~allowed) dev_warn(&dev->dev, "BOGUS urb flags, %x --> %x\n", given, given & allowed);

    if (xfertype == USB_ENDPOINT_XFER_ISOC || xfertype == USB_ENDPOINT_XFER_INT) {
        int rc = normalise_interval(u, dev, xfertype);
        if (rc) return rc;
    }
    return usb_hcd_submit_urb(u, mem_flags);
}

int usb_unlink_urb(urb* u) {
    if (!u) return -EINVAL;
    if (!u->dev) return -ENODEV;
    // usb_submit_urb sets ep, so null here means the URB never got that far.
    if (!u->ep) return -EIDRM;
    return usb_hcd_unlink_urb(u, -ECONNRESET);
}

void usb_kill_urb(urb* u) {
    if (!u || !u->dev || !u->ep) return;
    // Raised before the unlink so that a completion handler cannot resubmit the URB while this
    // waits. The wait sleeps, so atomic context is ruled out.
    atomic_inc(&u->reject);
    usb_hcd_unlink_urb(u, -ENOENT);
    wait_event(usb_kill_urb_queue, atomic_read(&u->use_count) == 0);
    atomic_dec(&u->reject);
}

void usb_poison_urb(urb* u) {
    if (!u) return;
    // Raised before the device and endpoint checks, so an URB never submitted is blocked too.
    // Unlike usb_kill_urb, the count stays raised on return.
    atomic_inc(&u->reject);
    if (!u->dev || !u->ep) return;
    usb_hcd_unlink_urb(u, -ENOENT);
    wait_event(usb_kill_urb_queue, atomic_read(&u->use_count) == 0);
}

namespace {

// Cancels the anchor's URBs newest first, each held while the lock is
// dropped; a completion that anchors and resubmits is cancelled again.
void cancel_anchored(usb_anchor* anchor, void (*cancel)(urb*)) {
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    while (!list_empty(&anchor->urb_list)) {
        // The extra reference keeps the victim valid after unlocking, when its completion may drop
        // the anchor's. The lock must be released because cancel sleeps.
        urb* victim = usb_get_urb(list_last_entry(&anchor->urb_list, urb, anchor_list));
        spin_unlock_irqrestore(&anchor->lock, flags);
        cancel(victim);
        // An URB anchored but never submitted has no completion to take it
        // off; left there it would be chosen again for ever.
        if (victim->anchor == anchor && !atomic_read(&victim->use_count)) usb_unanchor_urb(victim);
        usb_free_urb(victim);
        spin_lock_irqsave(&anchor->lock, flags);
    }
    spin_unlock_irqrestore(&anchor->lock, flags);
}

}  // namespace

void usb_kill_anchored_urbs(usb_anchor* anchor) { cancel_anchored(anchor, usb_kill_urb); }

void usb_poison_anchored_urbs(usb_anchor* anchor) {
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    // Set before cancelling, so an URB that a completion handler anchors meanwhile is already
    // blocked.
    anchor->poisoned = 1;
    spin_unlock_irqrestore(&anchor->lock, flags);
    cancel_anchored(anchor, usb_poison_urb);
}

void usb_unlink_anchored_urbs(usb_anchor* anchor) {
    // Each URB leaves the anchor before its unlink, and nothing waits for completions. An empty
    // anchor afterwards does not mean the transfers have finished; usb_kill_anchored_urbs is the
    // variant that waits.
    while (urb* victim = usb_get_from_anchor(anchor)) {
        usb_unlink_urb(victim);
        usb_free_urb(victim);
    }
}

// For the drivers of USB devices that are loadable modules.
EXPORT_SYMBOL(usb_alloc_urb);
EXPORT_SYMBOL(usb_free_urb);
EXPORT_SYMBOL(usb_submit_urb);
EXPORT_SYMBOL(usb_kill_urb);
