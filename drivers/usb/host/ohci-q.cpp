// OHCI schedules: endpoint descriptors on the control and bulk lists and
// the periodic tree, transfer descriptors queued behind each endpoint's
// dummy, the done list put back into queue order, and unlinking through
// the removal list at frame boundaries.
#include <asm/barrier.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/scatterlist.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ohci.h"
#include <ulvek/export.h>

namespace {

// Condition codes to URB status.
constexpr int cc_to_error[16] = {
    0, -EILSEQ, -EPROTO, -EILSEQ, -EPIPE, -ETIME, -EPROTO, -EPROTO,
    -EOVERFLOW, -EREMOTEIO, -EIO, -EIO, -ECOMM, -ENOSR, -EALREADY, -EALREADY,
};

constexpr u32 TD_MASK = ~0xFu;

// 16-bit frame numbers wrap.
bool tick_before(u16 a, u16 b) { return s16(u16(a - b)) < 0; }

bool get_toggle(usb_device* udev, unsigned ep, bool out) { return (udev->toggle[out ? 1 : 0] >> ep) & 1; }
void set_toggle(usb_device* udev, unsigned ep, bool out) { udev->toggle[out ? 1 : 0] |= 1u << ep; }

ohci_td* td_alloc(ohci_host* ohci, gfp_t flags) {
    dma_addr_t dma;
    auto* td = static_cast<ohci_td*>(dma_pool_alloc(ohci->td_cache, flags, &dma));
    if (!td) return nullptr;
    memset(td, 0, sizeof *td);
    td->hwNextTD = dma;
    td->td_dma = dma;
    INIT_LIST_HEAD(&td->td_list);
    return td;
}

void td_free(ohci_host* ohci, ohci_td* td) {
    ohci_td** prev = &ohci->td_hash[TD_HASH_FUNC(td->td_dma)];
    while (*prev && *prev != td) prev = &(*prev)->td_hash;
    if (*prev) *prev = td->td_hash;
    dma_pool_free(ohci->td_cache, td, td->td_dma);
}

ohci_td* dma_to_td(ohci_host* ohci, dma_addr_t dma) {
    ohci_td* td = ohci->td_hash[TD_HASH_FUNC(dma)];
    while (td && td->td_dma != dma) td = td->td_hash;
    return td;
}

void ed_free(ohci_host* ohci, ohci_ed* ed) { dma_pool_free(ohci->ed_cache, ed, ed->dma); }

void urb_free_priv(ohci_host* ohci, urb_priv* priv) {
    if (!list_empty(&priv->pending)) list_del(&priv->pending);
    for (int i = priv->length - 1; i >= 0; --i)
        if (priv->td[i]) td_free(ohci, priv->td[i]);
    kfree(priv);
}

// --- Endpoint descriptors ------------------------------------------------------

ohci_ed* ed_get(ohci_host* ohci, usb_endpoint* ep, usb_device* udev, unsigned pipe, int interval) {
    auto* ed = static_cast<ohci_ed*>(ep->hcpriv);
    if (ed) return ed;
    dma_addr_t dma;
    ed = static_cast<ohci_ed*>(dma_pool_alloc(ohci->ed_cache, GFP_ATOMIC, &dma));
    if (!ed) return nullptr;
    memset(ed, 0, sizeof *ed);
    ed->dma = dma;
    INIT_LIST_HEAD(&ed->td_list);
    INIT_LIST_HEAD(&ed->in_use_list);
    ohci_td* td = td_alloc(ohci, GFP_ATOMIC);
    if (!td) {
        ed_free(ohci, ed);
        return nullptr;
    }
    ed->dummy = td;
    ed->hwTailP = td->td_dma;
    ed->hwHeadP = ed->hwTailP;
    ed->state = ED_IDLE;
    const bool is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
    const unsigned maxp = unsigned(usb_endpoint_maxp(&ep->desc));
    u32 info = usb_pipedevice(pipe) | u32(ep->desc.bEndpointAddress & 0xF) << 7 | (maxp & 0x7FF) << 16;
    if (udev->speed == USB_SPEED_LOW) info |= ED_LOWSPEED;
    ed->type = u8(usb_pipetype(pipe));
    if (ed->type != PIPE_CONTROL) {
        info |= is_out ? ED_OUT : ED_IN;
        if (ed->type != PIPE_BULK) {
            if (ed->type == PIPE_ISOCHRONOUS) info |= ED_ISO;
            else if (interval > 32) interval = 32;
            ed->interval = u16(interval);
            ed->load = u16(usb_calc_bus_time(udev->speed, !is_out, ed->type == PIPE_ISOCHRONOUS, int(maxp)) / 1000);
        }
    }
    ed->hwINFO = info;
    ep->hcpriv = ed;
    return ed;
}

// Does every slot of the period from first frame `branch` on stay within
// 90 % of a frame with `load` more?
bool branch_has_room(const ohci_host* ohci, int branch, int interval, int load) {
    for (int j = branch; j < 32; j += interval)
        if (ohci->load[j] + load > 900) return false;
    return true;
}

// The least loaded first frame with room; -ENOSPC when none has.
int balance(ohci_host* ohci, int interval, int load) {
    int branch = -ENOSPC;
    if (interval <= 0) return branch;
    if (interval > 32) interval = 32;
    for (int i = 0; i < interval; ++i) {
        if (branch >= 0 && ohci->load[branch] <= ohci->load[i]) continue;
        if (branch_has_room(ohci, i, interval, load)) branch = i;
    }
    return branch;
}

// The branch of a periodic ED going back into the schedule with TDs
// queued: its own again, since its isochronous TDs carry the frame
// numbers of that branch (and an interrupt endpoint keeps its rhythm).
// An interrupt ED whose branch filled up meanwhile may move; isochronous
// TDs cannot.
int rebalance(ohci_host* ohci, const ohci_ed* ed) {
    const int interval = ed->interval > 32 ? 32 : ed->interval;
    if (interval > 0 && ed->branch < interval && branch_has_room(ohci, ed->branch, interval, ed->load))
        return ed->branch;
    return ed->type == PIPE_ISOCHRONOUS ? -ENOSPC : balance(ohci, ed->interval, ed->load);
}

void periodic_link(ohci_host* ohci, ohci_ed* ed) {
    for (int i = ed->branch; i < 32; i += ed->interval) {
        ohci_ed** prev = &ohci->periodic[i];
        u32* prev_p = &ohci->hcca->int_table[i];
        ohci_ed* here = *prev;
        // Longer periods first, so that branches share their tails.
        while (here && ed != here) {
            if (ed->interval > here->interval) break;
            prev = &here->ed_next;
            prev_p = &here->hwNextED;
            here = *prev;
        }
        if (ed != here) {
            ed->ed_next = here;
            if (here) ed->hwNextED = *prev_p;
            wmb();
            *prev = ed;
            *prev_p = ed->dma;
            wmb();
        }
        ohci->load[i] += ed->load;
    }
    ohci_to_hcd(ohci)->self.bandwidth_allocated += ed->load / ed->interval;
}

void periodic_unlink(ohci_host* ohci, ohci_ed* ed) {
    for (int i = ed->branch; i < 32; i += ed->interval) {
        ohci_ed** prev = &ohci->periodic[i];
        u32* prev_p = &ohci->hcca->int_table[i];
        while (*prev && *prev != ed) {
            prev_p = &(*prev)->hwNextED;
            prev = &(*prev)->ed_next;
        }
        if (*prev) {
            *prev_p = ed->hwNextED;
            *prev = ed->ed_next;
        }
        ohci->load[i] -= ed->load;
    }
    ohci_to_hcd(ohci)->self.bandwidth_allocated -= ed->load / ed->interval;
}

// Appends to the control or bulk list; the list is switched on when it was
// empty and nothing is being removed.
void async_link(ohci_host* ohci, ohci_ed* ed, ohci_ed** tail, u32 head_reg, u32 current_reg, u32 enable) {
    if (!*tail) {
        if (ohci->hc_control & enable)
            pr_warn("drivers/usb/host/ohci-q: list enable 0x%x on with an empty list\n", enable);
        ohci_writel(ohci, ed->dma, head_reg);
    } else {
        (*tail)->ed_next = ed;
        (*tail)->hwNextED = ed->dma;
    }
    ed->ed_prev = *tail;
    if (!*tail && !ohci->ed_rm_list) {
        wmb();
        ohci->hc_control |= enable;
        ohci_writel(ohci, 0, current_reg);
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    }
    *tail = ed;
}

int ed_schedule(ohci_host* ohci, ohci_ed* ed) {
    ed->ed_prev = nullptr;
    ed->ed_next = nullptr;
    ed->hwNextED = 0;
    wmb();
    switch (ed->type) {
    case PIPE_CONTROL:
        async_link(ohci, ed, &ohci->ed_controltail, OHCI_ED_CONTROLHEAD, OHCI_ED_CONTROLCURRENT, OHCI_CTRL_CLE);
        break;
    case PIPE_BULK:
        async_link(ohci, ed, &ohci->ed_bulktail, OHCI_ED_BULKHEAD, OHCI_ED_BULKCURRENT, OHCI_CTRL_BLE);
        break;
    default: {
        int branch = list_empty(&ed->td_list) ? balance(ohci, ed->interval, ed->load) : rebalance(ohci, ed);
        if (branch < 0) return branch;
        ed->branch = u8(branch);
        periodic_link(ohci, ed);
        break;
    }
    }
    ed->state = ED_OPER;
    return 0;
}

void async_unlink(ohci_host* ohci, ohci_ed* ed, ohci_ed** tail, u32 head_reg, u32 enable) {
    if (!ed->ed_prev) {
        if (!ed->hwNextED) {
            ohci->hc_control &= ~enable;
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        } else {
            ohci_writel(ohci, ed->hwNextED, head_reg);
        }
    } else {
        ed->ed_prev->ed_next = ed->ed_next;
        ed->ed_prev->hwNextED = ed->hwNextED;
    }
    if (*tail == ed) {
        *tail = ed->ed_prev;
        if (*tail) (*tail)->ed_next = nullptr;
    } else if (ed->ed_next) {
        ed->ed_next->ed_prev = ed->ed_prev;
    }
}

void ed_deschedule(ohci_host* ohci, ohci_ed* ed) {
    ed->hwINFO |= ED_SKIP;
    wmb();
    ed->state = ED_UNLINK;
    switch (ed->type) {
    case PIPE_CONTROL: async_unlink(ohci, ed, &ohci->ed_controltail, OHCI_ED_CONTROLHEAD, OHCI_CTRL_CLE); break;
    case PIPE_BULK: async_unlink(ohci, ed, &ohci->ed_bulktail, OHCI_ED_BULKHEAD, OHCI_CTRL_BLE); break;
    default: periodic_unlink(ohci, ed); break;
    }
}

// The controller stops seeing the ED once the frame number passes `tick`;
// the start-of-frame interrupt finishes the unlink.
void start_ed_unlink(ohci_host* ohci, ohci_ed* ed) {
    ed->hwINFO |= ED_DEQUEUE;
    ed_deschedule(ohci, ed);
    ed->ed_next = ohci->ed_rm_list;
    ed->ed_prev = nullptr;
    ohci->ed_rm_list = ed;
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS);
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE);
    ohci_readl(ohci, OHCI_CONTROL);
    ed->tick = u16(ohci_frame_no(ohci) + 1);
}

// --- Transfer descriptors ---------------------------------------------------------

// Queues one TD: the ED's dummy takes the transfer and this URB's TD
// becomes the new dummy, so the controller never sees a half-made TD.
void td_fill(ohci_host* ohci, u32 info, dma_addr_t data, u32 len, urb* u, int index) {
    auto* priv = static_cast<urb_priv*>(u->hcpriv);
    ohci_ed* ed = priv->ed;
    if (index != priv->length - 1 || (u->transfer_flags & URB_NO_INTERRUPT)) info |= TD_DI_SET(6);
    ohci_td* td_pt = priv->td[index];
    ohci_td* td = ed->dummy;
    priv->td[index] = td;
    ed->dummy = td_pt;
    td->ed = ed;
    td->next_dl_td = nullptr;
    td->index = u8(index);
    td->urb = u;
    td->data_dma = data;
    if (!len) data = 0;
    td->hwINFO = info;
    if (info & TD_ISO) {
        // One packet: the buffer's page, and its offset in the status word
        // until the controller writes the packet's result there.
        td->hwCBP = data & ~0xFFFu;
        td->hwPSW[0] = u16((data & 0xFFF) | 0xE000);
    } else {
        td->hwCBP = data;
    }
    td->hwBE = len ? data + len - 1 : 0;
    td->hwNextTD = td_pt->td_dma;
    list_add_tail(&td->td_list, &ed->td_list);
    unsigned hash = TD_HASH_FUNC(td->td_dma);
    td->td_hash = ohci->td_hash[hash];
    ohci->td_hash[hash] = td;
    wmb();
    ed->hwTailP = td->hwNextTD;
}

// Fills the data TDs of at most 4 KiB each over the buffer or its
// scatter-gather entries; the TD that ends the transfer may be short.
int fill_data_tds(ohci_host* ohci, u32 info, urb* u, int cnt) {
    const u32 rounding = (u->transfer_flags & URB_SHORT_NOT_OK) ? 0u : u32(TD_R);
    u32 left = u->transfer_buffer_length;
    if (!left) {
        td_fill(ohci, info | rounding, 0, 0, u, cnt++);
        return cnt;
    }
    scatterlist* sg = u->num_mapped_sgs ? u->sg : nullptr;
    for (int entry = 0; left; ++entry) {
        dma_addr_t data = sg ? dma_addr_t(sg->bus_addr) : u->transfer_dma;
        u32 this_sg = sg ? min(left, sg->data_len) : left;
        const bool last_entry = !sg || entry + 1 >= u->num_mapped_sgs;
        if (!this_sg) break;
        while (this_sg) {
            u32 n = min(this_sg, 4096u);
            this_sg -= n;
            left -= n;
            const bool ends = !left || (!this_sg && last_entry);
            td_fill(ohci, info | (ends ? rounding : 0), data, n, u, cnt++);
            data += n;
        }
        if (last_entry) break;
        sg = sg_next(sg);
    }
    return cnt;
}

void td_submit_urb(ohci_host* ohci, urb* u) {
    auto* priv = static_cast<urb_priv*>(u->hcpriv);
    usb_hcd* hcd = ohci_to_hcd(ohci);
    const bool is_out = usb_pipeout(u->pipe);
    const unsigned epnum = usb_pipeendpoint(u->pipe);
    int cnt = 0;
    if (!get_toggle(u->dev, epnum, is_out)) {
        set_toggle(u->dev, epnum, is_out);
        priv->ed->hwHeadP &= ~ED_C;
    }
    list_add(&priv->pending, &ohci->pending);
    switch (priv->ed->type) {
    case PIPE_INTERRUPT:
    case PIPE_BULK: {
        const u32 info = is_out ? TD_T_TOGGLE | TD_CC | TD_DP_OUT : TD_T_TOGGLE | TD_CC | TD_DP_IN;
        bool periodic = false;
        if (priv->ed->type == PIPE_INTERRUPT)
            periodic = hcd->self.bandwidth_int_reqs++ == 0 && hcd->self.bandwidth_isoc_reqs == 0;
        cnt = fill_data_tds(ohci, info, u, cnt);
        if ((u->transfer_flags & URB_ZERO_PACKET) && cnt < priv->length) td_fill(ohci, info, 0, 0, u, cnt++);
        if (priv->ed->type == PIPE_BULK) {
            wmb();
            ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
        }
        if (periodic) {
            ohci->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        break;
    }
    case PIPE_ISOCHRONOUS: {
        // Packets whose frames already passed (td_cnt of them) are skipped.
        const bool periodic = hcd->self.bandwidth_isoc_reqs++ == 0 && hcd->self.bandwidth_int_reqs == 0;
        for (cnt = priv->td_cnt; cnt < priv->length; ++cnt) {
            const usb_iso_packet_descriptor& d = u->iso_frame_desc[cnt];
            const u32 frame = u32(u->start_frame + cnt * priv->ed->interval) & 0xFFFF;
            td_fill(ohci, TD_CC | TD_ISO | frame, u->transfer_dma + d.offset, d.length, u, cnt);
        }
        cnt = priv->length;
        if (periodic) {
            ohci->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        break;
    }
    case PIPE_CONTROL: {
        td_fill(ohci, TD_CC | TD_DP_SETUP | TD_T_DATA0, u->setup_dma, 8, u, cnt++);
        const u32 len = u->transfer_buffer_length;
        if (len) td_fill(ohci, TD_CC | TD_R | TD_T_DATA1 | (is_out ? TD_DP_OUT : TD_DP_IN), u->transfer_dma, len, u, cnt++);
        const u32 status = (is_out || !len) ? TD_CC | TD_DP_IN | TD_T_DATA1 : TD_CC | TD_DP_OUT | TD_T_DATA1;
        td_fill(ohci, status, 0, 0, u, cnt++);
        wmb();
        ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
        break;
    }
    }
    // TDs the transfer did not need (a short scatter-gather list) are not
    // waited for.
    for (int i = cnt; i < priv->length; ++i) {
        td_free(ohci, priv->td[i]);
        priv->td[i] = nullptr;
    }
    priv->length = u16(cnt);
}

// What the controller made of one TD; takes it off its ED.
int td_done(urb* u, ohci_td* td) {
    int status = -EINPROGRESS;
    list_del(&td->td_list);
    const u32 info = td->hwINFO;
    if (info & TD_ISO) {
        if (TD_CC_GET(info) == TD_NOTACCESSED) return status;
        usb_iso_packet_descriptor& d = u->iso_frame_desc[td->index];
        const u16 psw = td->hwPSW[0];
        u32 cc = psw >> 12;
        u32 dlen = usb_pipeout(u->pipe) ? d.length : psw & 0x3FF;
        if (usb_pipein(u->pipe) && cc == TD_DATAUNDERRUN) cc = TD_CC_NOERROR;
        // A packet the controller never reached (its frame had passed)
        // still holds its buffer offset where the size would be.
        if (cc >= 0x0E) dlen = 0;
        u->actual_length += dlen;
        d.actual_length = dlen;
        d.status = cc_to_error[cc];
        if (cc != TD_CC_NOERROR) u->error_count++;
        return status;
    }
    u32 cc = TD_CC_GET(info);
    if (cc == TD_DATAUNDERRUN && !(u->transfer_flags & URB_SHORT_NOT_OK)) cc = TD_CC_NOERROR;
    if (cc != TD_CC_NOERROR && cc < 0x0E) status = cc_to_error[cc];
    if (!(usb_pipecontrol(u->pipe) && td->index == 0) && td->hwBE != 0) {
        if (td->hwCBP == 0) u->actual_length += td->hwBE - td->data_dma + 1;
        else u->actual_length += td->hwCBP - td->data_dma;
    }
    return status;
}

// Gives the URB back with the lock released.
void finish_urb(ohci_host* ohci, urb* u, int status) {
    usb_hcd* hcd = ohci_to_hcd(ohci);
    for (;;) {
        usb_endpoint* ep = u->ep;
        urb_free_priv(ohci, static_cast<urb_priv*>(u->hcpriv));
        u->hcpriv = nullptr;
        if (status == -EINPROGRESS) status = 0;
        if (usb_pipeint(u->pipe)) hcd->self.bandwidth_int_reqs--;
        else if (usb_pipeisoc(u->pipe)) hcd->self.bandwidth_isoc_reqs--;
        usb_hcd_unlink_urb_from_ep(hcd, u);
        spin_unlock(&ohci->lock);
        usb_hcd_giveback_urb(hcd, u, status);
        spin_lock(&ohci->lock);
        if (hcd->self.bandwidth_int_reqs == 0 && hcd->self.bandwidth_isoc_reqs == 0 &&
            (ohci->hc_control & (OHCI_CTRL_PLE | OHCI_CTRL_IE))) {
            ohci->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        // An isochronous URB queued behind this one entirely too late has
        // no TD to come back through: it goes back now.
        if (list_empty(&ep->urb_list)) return;
        u = list_first_entry(&ep->urb_list, urb, urb_list);
        auto* priv = static_cast<urb_priv*>(u->hcpriv);
        if (!usb_pipeisoc(u->pipe) || !priv || priv->td_cnt <= priv->length) return;
        status = 0;
    }
}

// An error halted the ED: the rest of the URB's TDs leave as if done, and
// the ED stays skipped until the URB has been given back.
void ed_halted(ohci_host* ohci, ohci_td* td) {
    urb* u = td->urb;
    auto* priv = static_cast<urb_priv*>(u->hcpriv);
    ohci_ed* ed = td->ed;
    const u32 toggle = ed->hwHeadP & ED_C;
    ed->hwINFO |= ED_SKIP;
    wmb();
    ed->hwHeadP &= ~ED_H;
    (void)ohci;
    list_link* tmp = td->td_list.next;
    while (tmp != &ed->td_list) {
        ohci_td* next = list_entry(tmp, ohci_td, td_list);
        tmp = next->td_list.next;
        if (next->urb != u) break;
        list_del_init(&next->td_list);
        priv->td_cnt++;
        ed->hwHeadP = next->hwNextTD | toggle;
    }
}

void takeback_td(ohci_host* ohci, ohci_td* td) {
    urb* u = td->urb;
    auto* priv = static_cast<urb_priv*>(u->hcpriv);
    ohci_ed* ed = td->ed;
    int status = td_done(u, td);
    if (++priv->td_cnt >= priv->length) finish_urb(ohci, u, status);
    if (list_empty(&ed->td_list)) {
        if (ed->state == ED_OPER) start_ed_unlink(ohci, ed);
    } else if ((ed->hwINFO & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
        ohci_td* first = list_first_entry(&ed->td_list, ohci_td, td_list);
        if (!(first->hwINFO & TD_DONE)) {
            ed->hwINFO &= ~ED_SKIP;
            wmb();
            if (ed->type == PIPE_CONTROL) ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
            else if (ed->type == PIPE_BULK) ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
        }
    }
}

// An idle ED that found no room to go back into the schedule: nothing
// would ever run its TDs, so their URBs go back with the error, and the
// ED waits, idle, for a later URB to place it again.
void ed_give_back(ohci_host* ohci, ohci_ed* ed, int status) {
    // (A completion may submit again and so schedule the ED, which then
    // joins the in-use list anew: what is queued then runs.)
    list_del_init(&ed->in_use_list);
    while (ed->state == ED_IDLE && !list_empty(&ed->td_list)) {
        urb* u = list_first_entry(&ed->td_list, ohci_td, td_list)->urb;
        auto* priv = static_cast<urb_priv*>(u->hcpriv);
        while (!list_empty(&ed->td_list)) {
            ohci_td* td = list_first_entry(&ed->td_list, ohci_td, td_list);
            if (td->urb != u) break;
            ed->hwHeadP = td->hwNextTD | (ed->hwHeadP & ~TD_MASK);
            td_done(u, td);
            priv->td_cnt++;
        }
        finish_urb(ohci, u, status);
    }
}

// EDs whose unlink the controller can no longer see: cancelled TDs leave,
// their URBs are given back, and the ED goes idle or back on its list.
void finish_unlinks(ohci_host* ohci) {
    const u16 tick = ohci_frame_no(ohci);
    const bool running = ohci->rh_state == OHCI_RH_RUNNING;
rescan_all:
    ohci_ed** last = &ohci->ed_rm_list;
    for (ohci_ed* ed = *last; ed; ed = *last) {
        if (running && tick_before(tick, ed->tick)) {
            last = &ed->ed_next;
            continue;
        }
        if (!list_empty(&ed->td_list)) {
            ohci_td* td = list_first_entry(&ed->td_list, ohci_td, td_list);
            const u32 head = ed->hwHeadP & TD_MASK;
            if ((td->td_dma != head && running) || td->next_dl_td) {
                last = &ed->ed_next;
                continue;
            }
        }
        ed->hwHeadP &= ~ED_H;
        ed->hwNextED = 0;
        wmb();
        ed->hwINFO &= ~(ED_SKIP | ED_DEQUEUE);
        *last = ed->ed_next;
        ed->ed_next = nullptr;
        ed->state = ED_IDLE;
        bool modified = false, completed;
        do {
            completed = false;
            u32* prev = &ed->hwHeadP;
            list_link *pos, *n;
            list_for_each_safe(pos, n, &ed->td_list) {
                ohci_td* td = list_entry(pos, ohci_td, td_list);
                urb* u = td->urb;
                auto* priv = static_cast<urb_priv*>(u->hcpriv);
                if (!u->unlinked) {
                    prev = &td->hwNextTD;
                    continue;
                }
                *prev = td->hwNextTD | (*prev & ~TD_MASK);
                const u32 t = td->hwINFO & TD_T;
                if (t == TD_T_DATA0) ed->hwHeadP &= ~ED_C;
                else if (t == TD_T_DATA1) ed->hwHeadP |= ED_C;
                int status = td_done(u, td);
                if (++priv->td_cnt >= priv->length) {
                    modified = completed = true;
                    finish_urb(ohci, u, status);
                    break;  // the list may have changed meanwhile
                }
            }
        } while (completed && !list_empty(&ed->td_list));
        if (list_empty(&ed->td_list)) {
            list_del_init(&ed->in_use_list);
        } else if (ohci->rh_state == OHCI_RH_RUNNING) {
            if (int rc = ed_schedule(ohci, ed)) {
                ed_give_back(ohci, ed, rc);
                modified = true;
            }
        } else {
            ed->state = ED_UNLINK;
            ed->ed_next = ohci->ed_rm_list;
            ohci->ed_rm_list = ed;
            if (last == &ohci->ed_rm_list) last = &ed->ed_next;
        }
        if (modified) goto rescan_all;
    }
    if (ohci->rh_state == OHCI_RH_RUNNING && !ohci->ed_rm_list) {
        u32 command = 0, control = 0;
        if (ohci->ed_controltail) {
            command |= OHCI_CLF;
            if (!(ohci->hc_control & OHCI_CTRL_CLE)) {
                control |= OHCI_CTRL_CLE;
                ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
            }
        }
        if (ohci->ed_bulktail) {
            command |= OHCI_BLF;
            if (!(ohci->hc_control & OHCI_CTRL_BLE)) {
                control |= OHCI_CTRL_BLE;
                ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
            }
        }
        if (control) {
            ohci->hc_control |= control;
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        if (command) ohci_writel(ohci, command, OHCI_CMDSTATUS);
    }
}

}  // namespace

// --- Done list and scan -----------------------------------------------------------

void add_to_done_list(ohci_host* ohci, ohci_td* td) {
    if (td->next_dl_td) return;
    ohci_ed* ed = td->ed;
    // Earlier TDs of the ED were retired first: they go first.
    td->next_dl_td = td;
    ohci_td* first = td;
    while (first->td_list.prev != &ed->td_list) {
        ohci_td* prev = list_entry(first->td_list.prev, ohci_td, td_list);
        if (prev->next_dl_td) break;
        prev->next_dl_td = first;
        first = prev;
    }
    if (ohci->dl_end) ohci->dl_end->next_dl_td = first;
    else ohci->dl_start = first;
    ohci->dl_end = td;
    if (ed->pending_td && ed->pending_td->next_dl_td) ed->pending_td = nullptr;
}

void update_done_list(ohci_host* ohci) {
    u32 td_dma = ohci->hcca->done_head;
    ohci->hcca->done_head = 0;
    wmb();
    // The controller's chain runs from the last retired TD back.
    for (int guard = 0; (td_dma & TD_MASK) && guard < 4096; ++guard) {
        ohci_td* td = dma_to_td(ohci, td_dma & TD_MASK);
        if (!td) {
            pr_err("bad entry %8x\n", td_dma);
            break;
        }
        td->hwINFO |= TD_DONE;
        if (TD_CC_GET(td->hwINFO) != TD_CC_NOERROR && (td->ed->hwHeadP & ED_H)) ed_halted(ohci, td);
        td_dma = td->hwNextTD;
        add_to_done_list(ohci, td);
    }
}

void ohci_work(ohci_host* ohci) {
    if (ohci->working) {
        ohci->restart_work = 1;
        return;
    }
    ohci->working = 1;
    do {
        ohci->restart_work = 0;
        while (ohci_td* td = ohci->dl_start) {
            if (td == ohci->dl_end) ohci->dl_start = ohci->dl_end = nullptr;
            else ohci->dl_start = td->next_dl_td;
            takeback_td(ohci, td);
        }
        if (ohci->ed_rm_list) finish_unlinks(ohci);
    } while (ohci->restart_work);
    ohci->working = 0;
}

// After a power loss: everything in flight ends with -ESHUTDOWN, the
// schedules start empty, and the controller runs again.
int ohci_restart(ohci_host* ohci) {
    usb_hcd* hcd = ohci_to_hcd(ohci);
    (void)ohci_init(ohci);
    spin_lock_irq(&ohci->lock);
    ohci->rh_state = OHCI_RH_HALTED;
    ohci_ed* ed;
    list_for_each_entry(ed, &ohci->eds_in_use, in_use_list) {
        if (ed->state == ED_OPER) start_ed_unlink(ohci, ed);
        ohci_td* td;
        list_for_each_entry(td, &ed->td_list, td_list) if (td->urb && !td->urb->unlinked) td->urb->unlinked = -ESHUTDOWN;
    }
    ohci_work(ohci);
    spin_unlock_irq(&ohci->lock);
    for (int& load : ohci->load) load = 0;
    for (ohci_ed*& branch : ohci->periodic) branch = nullptr;
    for (u32& entry : ohci->hcca->int_table) entry = 0;
    ohci->ed_rm_list = nullptr;
    ohci->ed_controltail = ohci->ed_bulktail = nullptr;
    int ret = ohci_run(ohci);
    if (ret) dev_err(hcd->self.controller, "can't restart, %d\n", ret);
    return ret;
}
EXPORT_SYMBOL(ohci_restart);

// --- The controller driver's operations ----------------------------------------

namespace {

// The frames of an isochronous URB's packets, `interval` apart: an
// endpoint with nothing queued starts a few frames ahead in its branch;
// otherwise the URB follows the last one queued, and packets whose frames
// have already passed are skipped (with URB_ISO_ASAP the URB moves on to
// the next free frame instead).
void iso_frames(ohci_host* ohci, ohci_ed* ed, urb* u, urb_priv* priv) {
    const u16 interval = ed->interval ? ed->interval : 1;
    const u16 now = ohci_frame_no(ohci);
    u16 frame;
    if (list_empty(&ed->td_list)) {
        // (Also when the endpoint is still being unlinked with nothing
        // queued: an URB behind no TD would have nothing to finish it.)
        frame = u16((now + (interval > 8 ? interval : 8)) / interval * interval + ed->branch);
    } else {
        const u16 next = u16(now + 1);
        frame = u16(ed->last_iso + interval);
        if (tick_before(frame, next)) {
            const u16 late = u16(next - frame);
            if (u->transfer_flags & URB_ISO_ASAP) {
                frame = u16(frame + (late + interval - 1) / interval * interval);
            } else {
                unsigned skip = (late + interval - 1u) / interval;
                if (skip >= priv->length) skip = priv->length + 1u;
                priv->td_cnt = u16(skip);
                u->error_count = int(skip > priv->length ? priv->length : skip);
            }
        }
    }
    u->start_frame = frame;
    ed->last_iso = u16(frame + interval * (priv->length - 1));
}

}  // namespace

int ohci_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    ohci_ed* ed = ed_get(ohci, u->ep, u->dev, u->pipe, u->interval);
    spin_unlock_irqrestore(&ohci->lock, flags);
    if (!ed) return -ENOMEM;

    int size = 0;
    switch (ed->type) {
    case PIPE_ISOCHRONOUS:
        if (u->number_of_packets <= 0) return -EINVAL;
        size = u->number_of_packets;
        break;
    case PIPE_CONTROL:
        if (u->transfer_buffer_length > 4096) return -EMSGSIZE;
        size = 2;
        [[fallthrough]];
    default: {
        u32 left = u->transfer_buffer_length;
        if (u->num_mapped_sgs) {
            scatterlist* sg = u->sg;
            for (int i = 0; i < u->num_mapped_sgs && left; ++i, sg = sg_next(sg)) {
                u32 n = min(left, sg->data_len);
                size += int((n + 4095) / 4096);
                left -= n;
            }
        } else {
            size += int((left + 4095) / 4096);
        }
        if (size == 0) size = 1;
        else if ((u->transfer_flags & URB_ZERO_PACKET) &&
                 u->transfer_buffer_length % unsigned(usb_endpoint_maxp(&u->ep->desc)) == 0)
            size++;
        break;
    }
    }

    auto* priv = static_cast<urb_priv*>(kzalloc(sizeof(urb_priv) + size_t(size) * sizeof(ohci_td*), mem_flags));
    if (!priv) return -ENOMEM;
    INIT_LIST_HEAD(&priv->pending);
    priv->length = u16(size);
    priv->ed = ed;
    for (int i = 0; i < size; ++i) {
        priv->td[i] = td_alloc(ohci, mem_flags);
        if (!priv->td[i]) {
            spin_lock_irqsave(&ohci->lock, flags);
            urb_free_priv(ohci, priv);
            spin_unlock_irqrestore(&ohci->lock, flags);
            return -ENOMEM;
        }
    }

    spin_lock_irqsave(&ohci->lock, flags);
    int rc = 0;
    if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags) || ohci->rh_state != OHCI_RH_RUNNING) {
        rc = -ENODEV;
    } else if ((rc = usb_hcd_link_urb_to_ep(hcd, u)) == 0) {
        if (ed->state == ED_IDLE) {
            rc = ed_schedule(ohci, ed);
            if (rc < 0) {
                usb_hcd_unlink_urb_from_ep(hcd, u);
            } else {
                if (list_empty(&ohci->eds_in_use) && !timer_pending(&ohci->io_watchdog)) ohci_start_io_watchdog(ohci);
                list_add(&ed->in_use_list, &ohci->eds_in_use);
            }
        }
        if (rc == 0) {
            if (ed->type == PIPE_ISOCHRONOUS) iso_frames(ohci, ed, u, priv);
            u->hcpriv = priv;
            td_submit_urb(ohci, u);
        }
    }
    if (rc) urb_free_priv(ohci, priv);
    spin_unlock_irqrestore(&ohci->lock, flags);
    return rc;
}

int ohci_urb_dequeue(usb_hcd* hcd, urb* u, int status) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc == 0) {
        auto* priv = static_cast<urb_priv*>(u->hcpriv);
        if (priv && priv->ed->state == ED_OPER) start_ed_unlink(ohci, priv->ed);
        if (ohci->rh_state != OHCI_RH_RUNNING) ohci_work(ohci);
    }
    spin_unlock_irqrestore(&ohci->lock, flags);
    return rc;
}

void ohci_endpoint_disable(usb_hcd* hcd, usb_endpoint* ep) {
    ohci_host* ohci = hcd_to_ohci(hcd);
    auto* ed = static_cast<ohci_ed*>(ep->hcpriv);
    if (!ed) return;
    unsigned limit = 1000;
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&ohci->lock, flags);
        bool force = ohci->rh_state != OHCI_RH_RUNNING;
        if (!force && ed->state == ED_UNLINK) {
            if (limit-- > 0) {
                spin_unlock_irqrestore(&ohci->lock, flags);
                schedule_timeout_uninterruptible(1);
                continue;
            }
            pr_warn("ED unlink timeout\n");
            force = true;
        }
        if (force) {
            // A stopped controller sees no list: finish what is being
            // removed and drop the ED from the driver's lists.
            ohci_work(ohci);
            for (ohci_ed** p = &ohci->ed_rm_list; *p; p = &(*p)->ed_next)
                if (*p == ed) {
                    *p = ed->ed_next;
                    break;
                }
            if (ed->state == ED_OPER) ed_deschedule(ohci, ed);
            ed->state = ED_IDLE;
        }
        break;
    }
    if (ed->state == ED_IDLE && list_empty(&ed->td_list)) {
        if (!list_empty(&ed->in_use_list)) list_del_init(&ed->in_use_list);
        td_free(ohci, ed->dummy);
        ed_free(ohci, ed);
    } else {
        pr_err("leak ed %p (#%02x) state %d%s\n", static_cast<void*>(ed), ep->desc.bEndpointAddress, ed->state,
               list_empty(&ed->td_list) ? "" : " (has tds)");
        td_free(ohci, ed->dummy);
    }
    ep->hcpriv = nullptr;
    spin_unlock_irqrestore(&ohci->lock, flags);
}
