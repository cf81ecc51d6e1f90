// The EHCI periodic schedule for interrupt transfers: queue heads hang in
// the frame list every `period` frames, slower ones first so that the
// lists of all frames form one tree; the schedule runs while any is
// linked. An endpoint is admitted only where every microframe it touches
// keeps within the periodic budget, and a split one only where its start
// and complete splits meet no other endpoint behind the same translator.
#include <asm/barrier.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/usb.h>

#include "ehci.h"

namespace {

// Places interrupt endpoints in the frame list, charges their bus time and takes them out again.
// intr_submit reserves a slot through qh_schedule before it queues any qTD, then refreshes and
// links an idle queue head. scan_intr reaps finished work and either unlinks a stopped queue head
// or puts an empty one on a waiting list. Both ways out use lists ordered by time and cycle
// counters, and end in end_unlink_intr, which may link the queue head again. The bandwidth table
// holds the microseconds charged to each of 64 microframes, and reservations outlive the unlink.
unsigned ns_to_us(long ns) { return unsigned((ns + 999) / 1000); }

// May an interrupt endpoint start in microframe `uf` of `frame` (within
// the bandwidth window)? For a split one, *c_mask gets its complete
// splits.
bool microframes_have_room(const ehci_host* ehci, unsigned first, unsigned step, unsigned usecs) {
    // The first test keeps the subtraction below from wrapping. A step of 8 from microframe 3
    // checks 3, 11, 19 and so on up to 59, the same microframe of eight successive frames.
    if (usecs > ehci->uframe_periodic_max) return false;
    for (unsigned i = first; i < 64; i += step)
        if (ehci->bandwidth[i] > ehci->uframe_periodic_max - usecs) return false;
    return true;
}

bool check_intr_schedule(ehci_host* ehci, unsigned frame, unsigned uf, const ehci_qh* qh, u32* c_mask) {
    if (qh->c_usecs && uf >= 6) return false;  // no start split in the last two microframes
    if (!microframes_have_room(ehci, frame * 8 + uf, qh->bw_uperiod, qh->usecs)) return false;
    if (!qh->c_usecs) {
        *c_mask = 0;
        return true;
    }
    // The two complete splits follow the start split after the gap. Start 1 with gap 1 gives mask
    // 0x0C, and with the start split 0x0E is tested for collisions. The gap is at least 1, so a
    // start in microframe 6 would push the second complete split into the next frame.
    const u32 mask = (3u << (uf + qh->gap_uf)) & 0xFF;
    if (!tt_no_collision(ehci, qh->bw_period, qh->udev, frame, mask | 1u << uf)) return false;
    if (uf + qh->gap_uf + 1 >= 8) return false;
    for (unsigned k = 0; k < 2; ++k)
        if (!microframes_have_room(ehci, frame * 8 + uf + qh->gap_uf + k, qh->bw_uperiod, qh->c_usecs)) return false;
    *c_mask = mask;
    return true;
}

void reserve_release_intr_bandwidth(ehci_host* ehci, ehci_qh* qh, int sign) {
    // Without a slot nothing was charged, so there is nothing to give back. Reserving and
    // releasing walk the same microframes with sign 1 and -1, which is why the phases, periods and
    // masks must not change in between.
    if (qh->phase == EHCI_NO_FRAME) return;
    for (unsigned i = qh->bw_phase * 8u + qh->phase_uf; i < 64; i += qh->bw_uperiod)
        ehci->bandwidth[i] = u8(ehci->bandwidth[i] + sign * qh->usecs);
    if (!qh->c_usecs) return;
    for (unsigned i = qh->bw_phase * 8u; i < 64; i += qh->bw_uperiod)
        for (unsigned j = 2; j < 8; ++j)
            if (qh->cs_mask & (1u << (8 + j))) ehci->bandwidth[i + j] = u8(ehci->bandwidth[i + j] + sign * qh->c_usecs);
    tt_account(qh->tt, &qh->ps_node, sign);
}

// Places an idle interrupt queue head once: a frame of its bandwidth
// period and a microframe where it fits; it keeps the slot (and its
// reservation) until the endpoint is disabled.
int qh_schedule(ehci_host* ehci, ehci_qh* qh) {
    // The old link may name a queue head that has since left the schedule. A slot from an earlier
    // call is kept as it is, so relinking cannot fail for lack of bandwidth.
    qh->hw->hw_next = EHCI_LIST_END;
    if (qh->phase != EHCI_NO_FRAME) return 0;
    if (qh->c_usecs && !qh->tt && !(qh->tt = find_tt(ehci, qh->udev))) return -ENOMEM;
    bool found = false;
    unsigned uf = 0;
    u32 c_mask = 0;
    if (qh->bw_period) {
        for (unsigned tries = qh->bw_period; tries && !found; --tries) {
            // random_frame moves on with each try, so endpoints spread over the frames. As many
            // tries as bw_period has frames visit each candidate frame once.
            const unsigned frame = ++ehci->random_frame % qh->bw_period;
            for (uf = 0; uf < 8; ++uf)
                if (check_intr_schedule(ehci, frame, uf, qh, &c_mask)) {
                    found = true;
                    break;
                }
        }
    } else {
        found = check_intr_schedule(ehci, 0, 0, qh, &c_mask);
    }
    if (!found) return -ENOSPC;
    // random_frame still has the value that passed the check. For 45 with period 32 and bw_period
    // 8, phase is 13 and bw_phase 5, the same frame 45 % 8 = 5 that was tested.
    qh->phase = u16(qh->period ? ehci->random_frame % qh->period : 0);
    qh->bw_phase = u8(qh->bw_period ? qh->phase % qh->bw_period : 0);
    qh->phase_uf = u8(uf);
    // Start splits go in the low byte and complete splits in the high one: start 1 with mask 0x0C
    // gives 0x0C02. Period 0 means polling in each microframe, hence 0x00FF.
    qh->cs_mask = u16(qh->period ? c_mask << 8 | 1u << uf : 0x00FF);
    qh->hw->hw_info2 = (qh->hw->hw_info2 & ~0xFFFFu) | qh->cs_mask;
    reserve_release_intr_bandwidth(ehci, qh, 1);
    return 0;
}

// Average microseconds per frame: 16 in total every 8 frames count as 2, and 10 in each microframe
// count as 80. The division rounds down, and linking and unlinking use the same formula, so the
// sum balances.
unsigned bus_share(const ehci_qh* qh) {
    return qh->bw_period ? (qh->usecs + qh->c_usecs) / qh->bw_period : qh->usecs * 8u;
}

void enable_periodic(ehci_host* ehci) {
    ++ehci->intr_count;
    ehci_periodic_users_changed(ehci, 1);
}

void disable_periodic(ehci_host* ehci) {
    --ehci->intr_count;
    ehci_periodic_users_changed(ehci, -1);
}

// The queue head enters each frame from its phase on, one period apart. It has a single next
// pointer, so the order by falling period matters: the entries behind it must be right for all of
// its frames. Periods 32, 8 and 1 hang as 32, 8, 1, and the frames share the tail.
void qh_link_periodic(ehci_host* ehci, ehci_qh* qh) {
    const unsigned period = qh->period ? qh->period : 1;
    for (unsigned i = qh->phase; i < ehci->periodic_size; i += period) {
        ehci_qh** prev = &ehci->pshadow[i];
        u32* hw_p = ehci_frame_qh_link(ehci, i);
        while (*prev && *prev != qh && (*prev)->period > period) {
            hw_p = &(*prev)->hw->hw_next;
            prev = &(*prev)->qh_next;
        }
        if (*prev == qh) continue;  // reached through a slower one already
        qh->qh_next = *prev;
        qh->hw->hw_next = *hw_p;
        // The queue head's own link must be visible before anything leads the controller to it.
        wmb();
        *prev = qh;
        *hw_p = qh->qh_dma | Q_TYPE_QH;
    }
    qh->qh_state = QH_STATE_LINKED;
    qh->xacterrs = 0;
    qh->exception = 0;
    ehci_to_hcd(ehci)->self.bandwidth_allocated += int(bus_share(qh));
    list_add(&qh->intr_node, &ehci->intr_qh_list);
    enable_periodic(ehci);
}

// Takes the same frames as the link did. Where a slower queue head is shared, the first frame
// already removed the entry, so later walks find nothing and leave the links alone. The queue
// head's hw_next stays, so a controller still on it can move on.
void qh_unlink_periodic(ehci_host* ehci, ehci_qh* qh) {
    for (unsigned i = qh->phase; i < ehci->periodic_size; i += qh->period ? qh->period : 1) {
        ehci_qh** prev = &ehci->pshadow[i];
        u32* hw_p = ehci_frame_qh_link(ehci, i);
        while (*prev && *prev != qh) {
            hw_p = &(*prev)->hw->hw_next;
            prev = &(*prev)->qh_next;
        }
        if (*prev) {
            *prev = qh->qh_next;
            *hw_p = qh->hw->hw_next;
        }
    }
    ehci_to_hcd(ehci)->self.bandwidth_allocated -= int(bus_share(qh));
    // scan_intr may be in a giveback while this runs; the cursor must not stay on an entry that
    // leaves the list.
    if (ehci->qh_scan_next == qh) ehci->qh_scan_next = list_next_entry(qh, intr_node);
    list_del(&qh->intr_node);
}

// Runs once the controller has let go of the queue head. Cancelled and failed qTDs are reaped
// first, and what is left goes back into the schedule if the controller runs.
void end_unlink_intr(ehci_host* ehci, ehci_qh* qh) {
    qh->qh_state = QH_STATE_IDLE;
    qh->hw->hw_next = EHCI_LIST_END;
    if (!list_empty(&qh->qtd_list)) qh_completions(ehci, qh);
    if (!list_empty(&qh->qtd_list) && ehci->rh_state == EHCI_RH_RUNNING) {
        // Back into the schedule with a fresh overlay, in its old slots.
        if (int rc = qh_schedule(ehci, qh)) {
            dev_err(ehci_to_hcd(ehci)->self.controller, "can't reschedule qh %p, err %d\n", qh, rc);
        } else {
            qh_refresh_for_periodic(ehci, qh);
            qh_link_periodic(ehci, qh);
        }
    }
    // This balances the enable_periodic of the earlier link. A relink above has already counted
    // itself, so the count does not touch zero and stop the schedule.
    disable_periodic(ehci);
}

}  // namespace

// Tests the frames from `frame` on, one period apart, for split traffic through the same
// translator in the microframes of `mask`. A hub with one translator per port conflicts only on
// the same port. udev must be behind a translator, and a period of 0 counts as a collision.
bool tt_no_collision(ehci_host* ehci, unsigned period, usb_device* udev, unsigned frame, u32 mask) {
    if (!period) return false;
    auto same_tt = [udev](const usb_device* other) {
        return other->tt == udev->tt && (!udev->tt->multi || other->ttport == udev->ttport);
    };
    for (; frame < ehci->periodic_size; frame += period) {
        for (ehci_sitd* sitd = ehci->sshadow[frame]; sitd; sitd = sitd->next_in_frame) {
            const u32 m = sitd->hw->hw_uframe & 0xFFFF;
            if (same_tt(sitd->stream->udev) && ((m | m >> 8) & mask)) return false;
        }
        for (ehci_qh* q = ehci->pshadow[frame]; q; q = q->qh_next) {
            // Folding the complete splits onto the start splits gives the busy microframes: 0x0C02
            // becomes 0x0E in the low byte, which is what `mask` covers.
            const u32 m = q->hw->hw_info2 & 0xFFFF;
            if (same_tt(q->udev) && ((m | m >> 8) & mask)) return false;
        }
    }
    return true;
}

// Interrupt queue heads and isochronous streams share the schedule: it
// runs from the first user on, and is switched off a while after the last.
void ehci_periodic_users_changed(ehci_host* ehci, int delta) {
    ehci->periodic_count += delta;
    // The comparison with 1 relies on users being added one at a time. The pending switch-off is
    // cancelled before the poll, so it cannot hit the schedule that is starting.
    if (delta > 0 && ehci->periodic_count == 1) {
        ehci->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_DISABLE_PERIODIC);
        ehci_poll_PSS(ehci);
        turn_on_io_watchdog(ehci);
    } else if (delta < 0 && ehci->periodic_count == 0) {
        ehci_poll_PSS(ehci);
    }
}

void ehci_poll_PSS(ehci_host* ehci) {
    ehci_poll_schedule(ehci, CMD_PSE, STS_PSS, &ehci->PSS_poll_count, ehci->periodic_count, EHCI_HRTIMER_POLL_PSS,
                       EHCI_HRTIMER_DISABLE_PERIODIC);
}

void ehci_disable_PSE(ehci_host* ehci) {
    ehci->command &= ~CMD_PSE;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
}

// Unlinks now but leaves the rest to a later event, since the controller may still be reading the
// queue head. In any state but LINKED it does nothing, so a queue head cannot be queued twice.
void start_unlink_intr(ehci_host* ehci, ehci_qh* qh) {
    if (qh->qh_state != QH_STATE_LINKED) return;
    // Off the wait for a resubmission, if it was on it.
    list_del_init(&qh->unlink_node);
    qh_unlink_periodic(ehci, qh);
    qh->qh_state = QH_STATE_UNLINK;
    qh->qh_next = nullptr;
    wmb();
    qh->unlink_cycle = ehci->intr_unlink_cycle;
    list_add_tail(&qh->unlink_node, &ehci->intr_unlink);
    // A pass under way takes it too, or re-arms the event for it.
    if (ehci->intr_unlinking) return;
    if (ehci->rh_state < EHCI_RH_RUNNING)
        ehci_handle_intr_unlinks(ehci);
    else if (ehci->intr_unlink.next == &qh->unlink_node) {
        ehci_enable_event(ehci, EHCI_HRTIMER_UNLINK_INTR, true);
        ++ehci->intr_unlink_cycle;
    }
}

// A frame has passed since these left the schedule: the controller holds
// none of them any more.
void ehci_handle_intr_unlinks(ehci_host* ehci) {
    const bool running = ehci->rh_state == EHCI_RH_RUNNING;
    ehci->intr_unlinking = true;
    while (!list_empty(&ehci->intr_unlink)) {
        ehci_qh* qh = list_first_entry(&ehci->intr_unlink, ehci_qh, unlink_node);
        // The list is in order of time, so the first entry with the current stamp ends the pass:
        // it has not waited long enough yet. With the controller not running there is no wait, and
        // the list is emptied.
        if (running && qh->unlink_cycle == ehci->intr_unlink_cycle) break;
        list_del_init(&qh->unlink_node);
        end_unlink_intr(ehci, qh);
    }
    if (!list_empty(&ehci->intr_unlink)) {
        ehci_enable_event(ehci, EHCI_HRTIMER_UNLINK_INTR, true);
        ++ehci->intr_unlink_cycle;
    }
    ehci->intr_unlinking = false;
}

namespace {

// An interrupt queue head that went empty stays in the schedule for one
// wait period, so that a completion handler's resubmission finds it there.
void start_unlink_intr_wait(ehci_host* ehci, ehci_qh* qh) {
    // The queue head is on no other unlink list here: it held qTDs until just now, and intr_submit
    // takes a linked one off this list when it queues new ones.
    qh->unlink_cycle = ehci->intr_unlink_wait_cycle;
    list_add_tail(&qh->unlink_node, &ehci->intr_unlink_wait);
    if (ehci->rh_state < EHCI_RH_RUNNING) {
        ehci_handle_start_intr_unlinks(ehci);
    } else if (ehci->intr_unlink_wait.next == &qh->unlink_node) {
        ehci_enable_event(ehci, EHCI_HRTIMER_START_UNLINK_INTR, true);
        ++ehci->intr_unlink_wait_cycle;
    }
}

}  // namespace

// The wait is over for those queued before the last period began: still
// empty, they leave the schedule.
void ehci_handle_start_intr_unlinks(ehci_host* ehci) {
    const bool running = ehci->rh_state == EHCI_RH_RUNNING;
    while (!list_empty(&ehci->intr_unlink_wait)) {
        ehci_qh* qh = list_first_entry(&ehci->intr_unlink_wait, ehci_qh, unlink_node);
        if (running && qh->unlink_cycle == ehci->intr_unlink_wait_cycle) break;
        list_del_init(&qh->unlink_node);
        // It is off the waiting list but still linked, so start_unlink_intr accepts it and begins
        // the second wait, the one for the controller.
        start_unlink_intr(ehci, qh);
    }
    if (!list_empty(&ehci->intr_unlink_wait)) {
        ehci_enable_event(ehci, EHCI_HRTIMER_START_UNLINK_INTR, true);
        ++ehci->intr_unlink_wait_cycle;
    }
}

// Returns the record for the device's translator, made on first use. With one translator for the
// whole hub, hcpriv is the record pointer itself; with one per port it points to an array indexed
// by port - 1, so port 3 uses entry 2. Null means no translator, a port out of range or no memory.
// Allocation is atomic because callers such as intr_submit hold the spinlock.
ehci_tt* find_tt(ehci_host* ehci, usb_device* udev) {
    usb_tt* utt = udev->tt;
    if (!utt) return nullptr;
    ehci_tt** slot = reinterpret_cast<ehci_tt**>(&utt->hcpriv);
    int port = 0;
    if (utt->multi) {
        const int ports = utt->hub ? utt->hub->maxchild : 0;
        port = udev->ttport;
        if (port < 1 || port > ports) return nullptr;
        if (!utt->hcpriv) {
            utt->hcpriv = kcalloc(size_t(ports), sizeof(ehci_tt*), GFP_ATOMIC);
            if (!utt->hcpriv) return nullptr;
        }
        slot = static_cast<ehci_tt**>(utt->hcpriv) + (port - 1);
    }
    if (!*slot) {
        auto* tt = static_cast<ehci_tt*>(kzalloc(sizeof(ehci_tt), GFP_ATOMIC));
        if (!tt) return nullptr;
        INIT_LIST_HEAD(&tt->ps_list);
        tt->utt = utt;
        tt->tt_port = port;
        list_add_tail(&tt->tt_list, &ehci->tt_list);
        *slot = tt;
    }
    return *slot;
}

void ehci_remove_device(usb_hcd* hcd, usb_device* udev) {
    ehci_host* ehci = hcd_to_ehci(hcd);
    usb_tt* utt = udev->tt;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    if (utt && utt->hcpriv) {
        ehci_tt** slot = reinterpret_cast<ehci_tt**>(&utt->hcpriv);
        const int ports = utt->multi && utt->hub ? utt->hub->maxchild : 0;
        // The slot is found as in find_tt, but a missing array or record is not created. A port
        // out of range gives no slot, and nothing is freed.
        if (utt->multi) slot = udev->ttport >= 1 && udev->ttport <= ports
                                   ? static_cast<ehci_tt**>(utt->hcpriv) + (udev->ttport - 1)
                                   : nullptr;
        if (slot && *slot && list_empty(&(*slot)->ps_list)) {
            list_del(&(*slot)->tt_list);
            kfree(*slot);
            *slot = nullptr;
            // The array goes with its last record.
            if (utt->multi) {
                auto** records = static_cast<ehci_tt**>(utt->hcpriv);
                int left = 0;
                for (int i = 0; i < ports; ++i) left += records[i] != nullptr;
                if (!left) {
                    kfree(records);
                    utt->hcpriv = nullptr;
                }
            }
        }
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
}

// Sets the times and periods that the schedule works with, and may adjust u->interval to what the
// controller can do. `period` is how often the endpoint is polled; bw_period and bw_uperiod are
// how often its time is charged in the table, which spans just 8 frames.
void ehci_intr_params(ehci_host* ehci, ehci_qh* qh, urb* u) {
    const usb_endpoint_descriptor& desc = u->ep->desc;
    const bool is_input = usb_pipein(u->pipe);
    const int maxp = usb_endpoint_maxp(&desc);
    const int mult = 1 + ((desc.wMaxPacketSize >> 11) & 3);
    const unsigned b_interval = desc.bInterval ? desc.bInterval : 1;
    qh->usecs = u8(ns_to_us(usb_calc_bus_time(USB_SPEED_HIGH, is_input, 0, mult * maxp)));
    qh->phase = EHCI_NO_FRAME;
    if (u->dev->speed == USB_SPEED_HIGH) {
        qh->c_usecs = 0;
        qh->gap_uf = 0;
        // High-speed intervals count microframes. Those from 2 to 7 are polled in each microframe,
        // because period counts whole frames and would be 0 for them anyway.
        if (u->interval > 1 && u->interval < 8) u->interval = 1;
        if (unsigned(u->interval) > ehci->periodic_size * 8) u->interval = int(ehci->periodic_size * 8);
        if (u->interval < 1) u->interval = 1;
        qh->period = u16(u->interval >> 3);
        // The interval is 2 to the power bInterval - 1, capped at the table's 64 entries. With
        // bInterval 10 and u->interval 512 the endpoint is polled every 64 frames but charged
        // every 8. The test above 7 also keeps the shift in range.
        unsigned up = b_interval > 7 ? 64u : 1u << (b_interval - 1);
        if (up > unsigned(u->interval)) up = unsigned(u->interval);
        qh->bw_uperiod = u8(up);
        qh->bw_period = u8(qh->bw_uperiod / 8);
    } else {
        const long fs_time = usb_calc_bus_time(u->dev->speed, is_input, 0, maxp);
        // One microframe of gap, plus one for each full 125 microseconds the slow transfer takes:
        // 60 microseconds give 1, and 130 give 2.
        qh->gap_uf = u8(1 + fs_time / (125 * 1000));
        // The data travels with the complete split on input and with the start split on output, so
        // that half carries the transfer time and the other costs 1 microsecond.
        if (is_input) {
            qh->c_usecs = u8(qh->usecs + 1);
            qh->usecs = 1;
        } else {
            qh->usecs = u8(qh->usecs + 1);
            qh->c_usecs = 1;
        }
        qh->tt_usecs = u16(ns_to_us((u->dev->tt ? u->dev->tt->think_time : 0) + fs_time));
        if (unsigned(u->interval) > ehci->periodic_size) u->interval = int(ehci->periodic_size);
        if (u->interval < 1) u->interval = 1;
        qh->period = u16(u->interval);
        unsigned p = 1;
        // Rounds bInterval down to a power of two of at most 8 frames, so the charge repeats
        // evenly in the table: 5 becomes 4 and 10 becomes 8. A shorter u->interval wins.
        const unsigned cap = b_interval < 8 ? b_interval : 8;
        while (p * 2 <= cap) p *= 2;
        qh->bw_period = u8(p < unsigned(u->interval) ? p : unsigned(u->interval));
        qh->bw_uperiod = u8(qh->bw_period * 8);
    }
}

// The phase is reset after the release, as the release needs it. A second call then finds no slot
// and changes nothing, and the next qh_schedule searches afresh.
void ehci_release_intr_bandwidth(ehci_host* ehci, ehci_qh* qh) {
    reserve_release_intr_bandwidth(ehci, qh, -1);
    qh->phase = EHCI_NO_FRAME;
}

int intr_submit(ehci_host* ehci, urb* u, list_link* qtd_list, gfp_t) {
    const int epnum = usb_endpoint_num(&u->ep->desc);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    int status;
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &ehci_to_hcd(ehci)->flags)) {
        status = -ESHUTDOWN;
    } else if ((status = usb_hcd_link_urb_to_ep(ehci_to_hcd(ehci), u)) == 0) {
        list_link empty;
        INIT_LIST_HEAD(&empty);
        // The empty list gets the queue head without queueing anything. If no slot is found, the
        // qTDs are still on the caller's list and can simply be freed.
        ehci_qh* qh = qh_append_tds(ehci, u, &empty, epnum, &u->ep->hcpriv);
        if (IS_ERR_OR_NULL(qh)) {
            status = qh ? int(PTR_ERR(qh)) : -ENOMEM;
            usb_hcd_unlink_urb_from_ep(ehci_to_hcd(ehci), u);
        } else {
            if (qh->qh_state == QH_STATE_IDLE) status = qh_schedule(ehci, qh);
            if (status) {
                usb_hcd_unlink_urb_from_ep(ehci_to_hcd(ehci), u);
            } else {
                qh = qh_append_tds(ehci, u, qtd_list, epnum, &u->ep->hcpriv);
                // An idle queue head is refreshed after the append, because the overlay must point
                // at its first qTD, and before the link, because the controller may read it from
                // then on. One that is being unlinked is left alone; end_unlink_intr links it
                // again while the controller runs.
                if (qh->qh_state == QH_STATE_IDLE) {
                    qh_refresh_for_periodic(ehci, qh);
                    qh_link_periodic(ehci, qh);
                } else if (qh->qh_state == QH_STATE_LINKED) {
                    // Busy again: no longer waiting to leave the schedule.
                    list_del_init(&qh->unlink_node);
                }
                ehci_to_hcd(ehci)->self.bandwidth_int_reqs++;
            }
        }
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    if (status) qtd_list_free(ehci, u, qtd_list);
    return status;
}

void scan_intr(ehci_host* ehci) {
    ehci_qh *qh, *next;
    list_for_each_entry_safe(qh, next, &ehci->intr_qh_list, intr_node) {
        if (!list_empty(&qh->qtd_list)) {
            // A giveback may unlink the entry that comes next. qh_unlink_periodic then moves the
            // shared cursor, so `next` is read back from it afterwards.
            ehci->qh_scan_next = next;
            if (qh_completions(ehci, qh))
                start_unlink_intr(ehci, qh);
            else if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED)
                start_unlink_intr_wait(ehci, qh);
            next = ehci->qh_scan_next;
        }
    }
}

// ---- The periodic budget as a file of the controller ----

namespace {

long show_uframe_periodic_max(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", int(ehci_of_controller(dev)->uframe_periodic_max));
}

// 100 to 124 microseconds of each 125-microsecond microframe; never below
// what a microframe already holds.
long store_uframe_periodic_max(device* dev, device_attr*, const char* buf, size_t count) {
    ehci_host* ehci = ehci_of_controller(dev);
    char* end;
    // Base 0 takes decimal, octal or 0x notation, so 0x6e is 110. Text after the number is
    // ignored; only input without a number is refused.
    const unsigned long v = simple_strtoul(buf, &end, 0);
    if (end == buf) return -EINVAL;
    const unsigned uframe_periodic_max = unsigned(v);
    if (v < 100 || v >= 125) {
        dev_info(dev, "rejecting invalid request for uframe_periodic_max=%u\n", uframe_periodic_max);
        return -EINVAL;
    }
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    // Raising the limit cannot conflict with existing reservations. Lowering it needs the fullest
    // microframe to fit: with 108 microseconds taken somewhere, 105 is refused and 110 goes
    // through. The lock keeps intr_submit from reserving between this check and the store.
    if (uframe_periodic_max < ehci->uframe_periodic_max) {
        unsigned allocated = 0;
        for (u8 b : ehci->bandwidth) allocated = b > allocated ? b : allocated;
        if (allocated > uframe_periodic_max) {
            spin_unlock_irqrestore(&ehci->lock, flags);
            dev_info(dev,
                     "cannot decrease uframe_periodic_max because periodic bandwidth is already allocated (%u > %u)\n",
                     allocated, uframe_periodic_max);
            return -EINVAL;
        }
    }
    // The share is of the 125-microsecond microframe: 100 shows as 80%, 110 as 88%.
    dev_info(dev, "setting max periodic bandwidth to %u%% (== %u usec/uframe)\n", 100 * uframe_periodic_max / 125,
             uframe_periodic_max);
    if (uframe_periodic_max != 100) dev_warn(dev, "max periodic bandwidth set is non-standard\n");
    ehci->uframe_periodic_max = uframe_periodic_max;
    spin_unlock_irqrestore(&ehci->lock, flags);
    return long(count);
}

}  // namespace

constinit const device_attr dev_attr_uframe_periodic_max = {
    {"uframe_periodic_max", 0644}, show_uframe_periodic_max, store_uframe_periodic_max};

