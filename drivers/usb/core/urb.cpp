// USB request blocks: their allocation and references, the reject count
// that blocks submissions, and anchors that group a driver's URBs.
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

namespace {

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
    list_del_init(&u->anchor_list);
}

bool anchor_idle(usb_anchor* anchor) {
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    bool idle = list_empty(&anchor->urb_list) && !atomic_read(&anchor->suspend_wakeups);
    spin_unlock_irqrestore(&anchor->lock, flags);
    return idle;
}

}  // namespace

void usb_init_urb(urb* u) {
    if (!u) return;
    memset(u, 0, sizeof *u);
    kref_init(&u->kref);
    INIT_LIST_HEAD(&u->anchor_list);
    INIT_LIST_HEAD(&u->urb_list);
}

urb* usb_alloc_urb(int iso_packets, gfp_t mem_flags) {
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

void usb_free_urb(urb* u) {
    if (u) kref_put(&u->kref, urb_destroy);
}

void usb_block_urb(urb* u) {
    if (u) atomic_inc(&u->reject);
}

void usb_unpoison_urb(urb* u) {
    if (u) atomic_dec(&u->reject);
}

void usb_anchor_urb(urb* u, usb_anchor* anchor) {
    unsigned long flags;
    spin_lock_irqsave(&anchor->lock, flags);
    usb_get_urb(u);
    list_add_tail(&u->anchor_list, &anchor->urb_list);
    u->anchor = anchor;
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
    if (was_on) usb_free_urb(u);
}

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
    list_for_each_entry(u, &anchor->urb_list, anchor_list) usb_unpoison_urb(u);
    anchor->poisoned = 0;
    spin_unlock_irqrestore(&anchor->lock, flags);
}

bool usb_anchor_empty(usb_anchor* anchor) { return list_empty(&anchor->urb_list); }

int usb_wait_anchor_empty_timeout(usb_anchor* anchor, unsigned int timeout_ms) {
    return int(wait_event_timeout(anchor->wait, anchor_idle(anchor), msecs_to_jiffies(timeout_ms)));
}

void usb_anchor_suspend_wakeups(usb_anchor* anchor) {
    if (anchor) atomic_inc(&anchor->suspend_wakeups);
}

void usb_anchor_resume_wakeups(usb_anchor* anchor) {
    if (!anchor) return;
    if (atomic_dec_and_test(&anchor->suspend_wakeups) && list_empty(&anchor->urb_list)) wake_up(&anchor->wait);
}
