// The EHCI periodic schedule for interrupt transfers: queue heads hang in
// the frame list every `period` frames, slower ones first so that the
// lists of all frames form one tree; the schedule runs while any is
// linked.
#include <asm/barrier.h>
#include <ulvek/errno.h>
#include <ulvek/usb.h>

#include "ehci.h"

namespace {

unsigned period_in_frames(const ehci_host* ehci, unsigned period) {
    unsigned p = 1;
    while (p * 2 <= period && p * 2 <= ehci->periodic_size) p *= 2;
    return p;
}

void enable_periodic(ehci_host* ehci) {
    if (ehci->intr_count++) return;
    ehci->enabled_hrtimer_events &= ~(1u << EHCI_HRTIMER_DISABLE_PERIODIC);
    ehci_poll_PSS(ehci);
    turn_on_io_watchdog(ehci);
}

void disable_periodic(ehci_host* ehci) {
    if (--ehci->intr_count) return;
    ehci_poll_PSS(ehci);
}

void qh_link_periodic(ehci_host* ehci, ehci_qh* qh) {
    const unsigned period = qh->period;
    for (unsigned i = qh->phase; i < ehci->periodic_size; i += period) {
        ehci_qh** prev = &ehci->pshadow[i];
        u32* hw_p = &ehci->periodic[i];
        while (*prev && *prev != qh && (*prev)->period > period) {
            hw_p = &(*prev)->hw->hw_next;
            prev = &(*prev)->qh_next;
        }
        if (*prev == qh) continue;  // reached through a slower one already
        qh->qh_next = *prev;
        qh->hw->hw_next = *hw_p;
        wmb();
        *prev = qh;
        *hw_p = qh->qh_dma | Q_TYPE_QH;
    }
    qh->qh_state = QH_STATE_LINKED;
    qh->xacterrs = 0;
    qh->exception = 0;
    list_add(&qh->intr_node, &ehci->intr_qh_list);
    enable_periodic(ehci);
}

void qh_unlink_periodic(ehci_host* ehci, ehci_qh* qh) {
    for (unsigned i = qh->phase; i < ehci->periodic_size; i += qh->period) {
        ehci_qh** prev = &ehci->pshadow[i];
        u32* hw_p = &ehci->periodic[i];
        while (*prev && *prev != qh) {
            hw_p = &(*prev)->hw->hw_next;
            prev = &(*prev)->qh_next;
        }
        if (*prev) {
            *prev = qh->qh_next;
            *hw_p = qh->hw->hw_next;
        }
    }
    if (ehci->qh_scan_next == qh) ehci->qh_scan_next = list_next_entry(qh, intr_node);
    list_del(&qh->intr_node);
}

void end_unlink_intr(ehci_host* ehci, ehci_qh* qh) {
    qh->qh_state = QH_STATE_IDLE;
    qh->hw->hw_next = EHCI_LIST_END;
    if (!list_empty(&qh->qtd_list)) qh_completions(ehci, qh);
    if (!list_empty(&qh->qtd_list) && ehci->rh_state == EHCI_RH_RUNNING) {
        // Back into the schedule with a fresh overlay.
        qh_refresh_for_periodic(ehci, qh);
        qh_link_periodic(ehci, qh);
    }
    disable_periodic(ehci);
}

}  // namespace

void ehci_poll_PSS(ehci_host* ehci) {
    ehci_poll_schedule(ehci, CMD_PSE, STS_PSS, &ehci->PSS_poll_count, ehci->intr_count, EHCI_HRTIMER_POLL_PSS,
                       EHCI_HRTIMER_DISABLE_PERIODIC);
}

void ehci_disable_PSE(ehci_host* ehci) {
    ehci->command &= ~CMD_PSE;
    ehci_writel(ehci, ehci->command, EHCI_USBCMD);
}

void start_unlink_intr(ehci_host* ehci, ehci_qh* qh) {
    if (qh->qh_state != QH_STATE_LINKED) return;
    qh_unlink_periodic(ehci, qh);
    qh->qh_state = QH_STATE_UNLINK;
    qh->unlink_cycle = ehci->intr_unlink_cycle;
    list_add_tail(&qh->unlink_node, &ehci->intr_unlink);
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

void ehci_handle_start_intr_unlinks(ehci_host*) {}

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
        ehci_qh* qh = qh_append_tds(ehci, u, &empty, epnum, &u->ep->hcpriv);
        if (IS_ERR_OR_NULL(qh)) {
            status = qh ? int(PTR_ERR(qh)) : -ENOMEM;
            usb_hcd_unlink_urb_from_ep(ehci_to_hcd(ehci), u);
        } else {
            if (qh->qh_state == QH_STATE_IDLE) {
                qh->period = u16(period_in_frames(ehci, qh->period));
                qh->phase = u16(ehci->random_frame++ % qh->period);
                qh->hw->hw_info2 |= 0x01;  // start in microframe 0
                if (u->dev->speed != USB_SPEED_HIGH) qh->hw->hw_info2 |= 0x1c << 8;  // complete splits
            }
            qh = qh_append_tds(ehci, u, qtd_list, epnum, &u->ep->hcpriv);
            if (qh->qh_state == QH_STATE_IDLE) {
                        qh_refresh_for_periodic(ehci, qh);
                qh_link_periodic(ehci, qh);
            }
            ehci_to_hcd(ehci)->self.bandwidth_int_reqs++;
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
            ehci->qh_scan_next = next;
            if (qh_completions(ehci, qh)) start_unlink_intr(ehci, qh);
            next = ehci->qh_scan_next;
        }
    }
}
