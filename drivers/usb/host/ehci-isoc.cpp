// Isochronous transfers of high-speed devices on EHCI: each endpoint is a
// stream placed once in the 8-frame bandwidth window (its reservation
// stays until the endpoint is disabled); each URB's packets go into iTDs,
// eight microframe slots a frame, linked at the head of their frames
// before the interrupt queue heads; the completion scan walks the frames
// behind the controller and gives each URB back with per-packet status.
#include <asm/barrier.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

#include "ehci.h"

namespace {

unsigned ns_to_us(long ns) { return unsigned((ns + 999) / 1000); }

// Bus time of one high-speed isochronous transaction of `bytes`, in ns.
long hs_iso_time(unsigned bytes) {
    return ((38L * 8 * 2083) + 2083L * (3 + 7 * 8 * long(bytes) / 6)) / 1000 + 5;
}

ehci_iso_stream* iso_stream_find(urb* u) {
    usb_endpoint* ep = u->ep;
    if (ep->hcpriv) {
        auto* stream = static_cast<ehci_iso_stream*>(ep->hcpriv);
        return stream->no_hw == nullptr ? stream : nullptr;  // a queue head is no stream
    }
    auto* stream = static_cast<ehci_iso_stream*>(kzalloc(sizeof(ehci_iso_stream), GFP_ATOMIC));
    if (!stream) return nullptr;
    INIT_LIST_HEAD(&stream->td_list);
    INIT_LIST_HEAD(&stream->free_list);
    stream->phase = EHCI_NO_FRAME;
    stream->next_uframe = EHCI_NO_FRAME;
    const usb_endpoint_descriptor& d = ep->desc;
    const bool is_in = usb_pipein(u->pipe);
    const unsigned mult = 1 + ((d.wMaxPacketSize >> 11) & 3), maxp = d.wMaxPacketSize & 0x7FF;
    const unsigned epnum = usb_pipeendpoint(u->pipe);
    stream->buf0 = u32(usb_pipedevice(u->pipe)) | epnum << 8;
    stream->buf1 = (is_in ? 0x800u : 0u) | maxp;
    stream->buf2 = mult;
    stream->maxp = maxp * mult;
    stream->usecs = u8(ns_to_us(hs_iso_time(stream->maxp)));
    const unsigned b_interval = d.bInterval ? d.bInterval : 1;
    unsigned up = b_interval > 7 ? 64u : 1u << (b_interval - 1);
    if (up > unsigned(u->interval)) up = unsigned(u->interval);
    stream->bw_uperiod = u8(up ? up : 1);
    stream->bw_period = u8(stream->bw_uperiod / 8);
    stream->uperiod = unsigned(u->interval);
    stream->bandwidth = stream->usecs * 8u / stream->bw_uperiod;
    stream->udev = u->dev;
    stream->ep = ep;
    stream->bEndpointAddress = u8(is_in ? 0x80 | epnum : epnum);
    ep->hcpriv = stream;
    return stream;
}

bool slot_has_room(const ehci_host* ehci, const ehci_iso_stream* stream, unsigned slot) {
    if (stream->usecs > ehci->uframe_periodic_max) return false;
    for (unsigned i = slot % stream->bw_uperiod; i < 64; i += stream->bw_uperiod)
        if (ehci->bandwidth[i] > ehci->uframe_periodic_max - stream->usecs) return false;
    return true;
}

void reserve_release_iso_bandwidth(ehci_host* ehci, ehci_iso_stream* stream, int sign) {
    if (stream->phase == EHCI_NO_FRAME) return;
    for (unsigned i = stream->bw_phase * 8u + stream->phase_uf; i < 64; i += stream->bw_uperiod)
        ehci->bandwidth[i] = u8(ehci->bandwidth[i] + sign * stream->usecs);
}

// One URB's packets: the transaction word (offset, length, interrupt on
// the last), the buffer's page and whether the packet crosses into the
// next page.
struct iso_packet {
    u32 transaction;
    u32 page;
    bool cross;
};
struct iso_sched {
    list_link td_list;
    unsigned span;  // microframes
    unsigned first_packet;
    iso_packet packet[];
};

void iso_sched_free(ehci_host* ehci, ehci_iso_stream* stream, iso_sched* sched) {
    if (!sched) return;
    // Unused iTDs wait on the stream's free list.
    list_splice_tail_init(&sched->td_list, &stream->free_list);
    (void)ehci;
    kfree(sched);
}

iso_sched* itd_urb_transaction(ehci_host* ehci, ehci_iso_stream* stream, urb* u) {
    const unsigned n = unsigned(u->number_of_packets);
    auto* sched = static_cast<iso_sched*>(kzalloc(sizeof(iso_sched) + n * sizeof(iso_packet), GFP_ATOMIC));
    if (!sched) return nullptr;
    INIT_LIST_HEAD(&sched->td_list);
    const dma_addr_t dma = u->transfer_dma;
    for (unsigned i = 0; i < n; ++i) {
        const dma_addr_t buf = dma + u->iso_frame_desc[i].offset;
        const u32 len = u->iso_frame_desc[i].length;
        iso_packet& p = sched->packet[i];
        p.transaction = EHCI_ISOC_ACTIVE | (u32(buf) & 0xFFF) | len << 16;
        if (i + 1 == n && !(u->transfer_flags & URB_NO_INTERRUPT)) p.transaction |= EHCI_ITD_IOC;
        p.page = u32(buf) & ~0xFFFu;
        // A packet ending on a page boundary moves on to the next page
        // too: the next packet starts there.
        p.cross = ((u32(buf) + len) & ~0xFFFu) != p.page;
    }
    sched->span = n * stream->uperiod;
    const unsigned itds = stream->uperiod < 8 ? 1 + (sched->span + 7) / 8 : n;
    for (unsigned i = 0; i < itds; ++i) {
        ehci_itd* itd;
        if (!list_empty(&stream->free_list)) {
            itd = list_first_entry(&stream->free_list, ehci_itd, itd_list);
            list_del(&itd->itd_list);
        } else {
            itd = static_cast<ehci_itd*>(kzalloc(sizeof(ehci_itd), GFP_ATOMIC));
            if (itd) itd->hw = static_cast<ehci_itd_hw*>(dma_pool_alloc(ehci->itd_pool, GFP_ATOMIC, &itd->itd_dma));
            if (itd && !itd->hw) {
                kfree(itd);
                itd = nullptr;
            }
            if (!itd) {
                iso_sched_free(ehci, stream, sched);
                return nullptr;
            }
        }
        memset(itd->hw, 0, sizeof(ehci_itd_hw));
        itd->frame = EHCI_NO_FRAME;
        list_add_tail(&itd->itd_list, &sched->td_list);
    }
    u->error_count = 0;
    return sched;
}

// Where the stream's packets go: a slot in the bandwidth window for a new
// stream, then the microframe after the scheduling threshold (or after
// the last queued packet). 1: the whole URB is already late and is given
// back at once.
int iso_stream_schedule(ehci_host* ehci, urb* u, ehci_iso_stream* stream, iso_sched* sched) {
    const unsigned mod = ehci->periodic_size << 3;
    const unsigned period = stream->uperiod;
    const unsigned span = sched->span;
    const bool is_new = list_empty(&stream->td_list);
    unsigned start, skip = 0;
    if (is_new) {
        if (stream->phase == EHCI_NO_FRAME) {
            const unsigned window = period < 64 ? period : 64;
            const unsigned first = unsigned(-int(++ehci->random_frame) * 8) % window;
            bool found = false;
            unsigned slot = first + window;
            while (slot-- > first)
                if (slot_has_room(ehci, stream, slot)) {
                    found = true;
                    break;
                }
            if (!found) return -ENOSPC;
            stream->phase = u16(period >= 8 ? (slot / 8) % (period / 8) : slot / 8);
            stream->bw_phase = u8(stream->bw_period ? stream->phase % stream->bw_period : stream->phase);
            stream->phase_uf = u8(slot % 8);
            reserve_release_iso_bandwidth(ehci, stream, 1);
        }
        stream->next_uframe = stream->phase * 8u + stream->phase_uf;
    }
    const unsigned now = ehci_readl(ehci, EHCI_FRINDEX) % mod;
    unsigned next = ehci->i_thresh ? now + ehci->i_thresh : ((now + 2 + 7) & ~7u);
    if (!ehci->isoc_count) ehci->last_iso_frame = now >> 3;
    const unsigned base = ehci->last_iso_frame << 3;
    next = (next - base) % mod;
    start = (stream->next_uframe - base) % mod;
    unsigned limit = mod;
    if (is_new) {
        start = next + ((start + mod - next) % period);  // ASAP, in the stream's phase
    } else {
        const unsigned now2 = (now - base) % mod;
        if (start < period) return -ENOSPC;  // a whole frame list's worth queued
        if (start <= now2 + period) {
            if ((u->transfer_flags & URB_ISO_ASAP) && start < next) {
                start = next + ((start + mod - next) % period);
            } else if (start < now2) {
                // Late: the packets whose slots passed are skipped.
                skip = (now2 - start + period - 1) / period * period;
                if (skip >= span) {
                    u->error_count = int(span / period);
                    return 1;
                }
            }
        } else if (u->transfer_flags & URB_ISO_ASAP) {
            start = next + ((start + mod - next) % period);
        }
    }
    u->error_count = int(skip / period);
    sched->first_packet = skip / period;
    if (start + span - period >= limit) return -EFBIG;
    start += base;
    stream->next_uframe = (start + skip) % mod;
    u->start_frame = int(start % mod);
    return 0;
}

void itd_link(ehci_host* ehci, unsigned frame, ehci_itd* itd) {
    ehci_itd** prev = &ehci->ishadow[frame];
    u32* hw_p = &ehci->periodic[frame];
    while (*prev) {
        hw_p = &(*prev)->hw->hw_next;
        prev = &(*prev)->next_in_frame;
    }
    itd->hw->hw_next = *hw_p;
    itd->next_in_frame = nullptr;
    itd->frame = frame;
    wmb();
    *prev = itd;
    *hw_p = itd->itd_dma | Q_TYPE_ITD;
}

void itd_unlink(ehci_host* ehci, ehci_itd* itd) {
    ehci_itd** prev = &ehci->ishadow[itd->frame];
    u32* hw_p = &ehci->periodic[itd->frame];
    while (*prev && *prev != itd) {
        hw_p = &(*prev)->hw->hw_next;
        prev = &(*prev)->next_in_frame;
    }
    if (!*prev) return;
    *prev = itd->next_in_frame;
    *hw_p = itd->hw->hw_next;
    wmb();
}

void itd_link_urb(ehci_host* ehci, urb* u, ehci_iso_stream* stream, iso_sched* sched) {
    const unsigned mod = ehci->periodic_size << 3;
    usb_hcd* hcd = ehci_to_hcd(ehci);
    if (list_empty(&stream->td_list)) hcd->self.bandwidth_allocated += int(stream->bandwidth);
    hcd->self.bandwidth_isoc_reqs++;
    unsigned next_uframe = stream->next_uframe;
    ehci_itd* itd = nullptr;
    for (unsigned packet = sched->first_packet; packet < unsigned(u->number_of_packets);) {
        if (!itd) {
            itd = list_first_entry(&sched->td_list, ehci_itd, itd_list);
            list_move_tail(&itd->itd_list, &stream->td_list);
            itd->stream = stream;
            itd->u = u;
            itd->hw->hw_next = EHCI_LIST_END;
            itd->hw->hw_bufp[0] = stream->buf0;
            itd->hw->hw_bufp[1] = stream->buf1;
            itd->hw->hw_bufp[2] = stream->buf2;
            for (int& i : itd->index) i = -1;
            itd->pg = 0;
            itd->frame = next_uframe >> 3;
        }
        const unsigned uframe = next_uframe & 7;
        const iso_packet& p = sched->packet[packet];
        itd->index[uframe] = int(packet);
        itd->hw->hw_transaction[uframe] = p.transaction | itd->pg << 12;
        itd->hw->hw_bufp[itd->pg] |= p.page;
        // (Seven pages hold a frame's largest packets; only a last packet
        // ending on the seventh page's end would point past them.)
        if (p.cross && itd->pg < 6) {
            ++itd->pg;
            itd->hw->hw_bufp[itd->pg] |= p.page + 0x1000;
        }
        next_uframe = (next_uframe + stream->uperiod) % mod;
        ++packet;
        // Close the iTD at the end of its frame or of the packets.
        if ((next_uframe >> 3) != itd->frame || packet == unsigned(u->number_of_packets)) {
            itd_link(ehci, itd->frame % ehci->periodic_size, itd);
            itd = nullptr;
        }
    }
    stream->next_uframe = next_uframe;
    kfree(sched);
    u->hcpriv = stream;
    ++ehci->isoc_count;
    ehci_periodic_users_changed(ehci, 1);
}

// An iTD the controller is done with: its packets' results, and the URB
// given back when its last packet was here. True when an URB was given
// back.
bool itd_complete(ehci_host* ehci, ehci_itd* itd) {
    urb* u = itd->u;
    bool last = false;
    for (unsigned uf = 0; uf < 8; ++uf) {
        if (itd->index[uf] < 0) continue;
        const int i = itd->index[uf];
        usb_iso_packet_descriptor& desc = u->iso_frame_desc[i];
        const u32 t = itd->hw->hw_transaction[uf];
        itd->hw->hw_transaction[uf] = 0;
        if (t & (EHCI_ISOC_BUF_ERR | EHCI_ISOC_BABBLE | EHCI_ISOC_XACTERR)) {
            u->error_count++;
            desc.status = (t & EHCI_ISOC_BUF_ERR) ? (usb_pipein(u->pipe) ? -ENOSR : -ECOMM)
                          : (t & EHCI_ISOC_BABBLE) ? -EOVERFLOW
                                                   : -EPROTO;
            if (!(t & EHCI_ISOC_BABBLE)) {
                desc.actual_length = (t >> 16) & 0xFFF;
                u->actual_length += desc.actual_length;
            }
        } else if (t & EHCI_ISOC_ACTIVE) {
            u->error_count++;  // its microframe passed unserved
        } else {
            desc.status = 0;
            desc.actual_length = (t >> 16) & 0xFFF;
            u->actual_length += desc.actual_length;
        }
        if (i + 1 == u->number_of_packets) last = true;
    }
    ehci_iso_stream* stream = itd->stream;
    itd->u = nullptr;
    list_move_tail(&itd->itd_list, &stream->free_list);
    if (!last) return false;
    ehci_urb_done(ehci, u, 0);
    --ehci->isoc_count;
    ehci_periodic_users_changed(ehci, -1);
    usb_hcd* hcd = ehci_to_hcd(ehci);
    hcd->self.bandwidth_isoc_reqs--;
    if (list_empty(&stream->td_list)) hcd->self.bandwidth_allocated -= int(stream->bandwidth);
    return true;
}

}  // namespace

u32* ehci_frame_qh_link(ehci_host* ehci, unsigned frame) {
    u32* hw_p = &ehci->periodic[frame];
    for (ehci_itd* itd = ehci->ishadow ? ehci->ishadow[frame] : nullptr; itd; itd = itd->next_in_frame)
        hw_p = &itd->hw->hw_next;
    return hw_p;
}

int itd_submit(ehci_host* ehci, urb* u, gfp_t) {
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    int status;
    ehci_iso_stream* stream = iso_stream_find(u);
    if (!stream) {
        status = -ENOMEM;
    } else if (unsigned(u->interval) != stream->uperiod) {
        status = -EINVAL;  // an endpoint keeps its interval
    } else if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &ehci_to_hcd(ehci)->flags)) {
        status = -ESHUTDOWN;
    } else if ((status = usb_hcd_link_urb_to_ep(ehci_to_hcd(ehci), u)) == 0) {
        iso_sched* sched = itd_urb_transaction(ehci, stream, u);
        status = sched ? iso_stream_schedule(ehci, u, stream, sched) : -ENOMEM;
        if (status == 0) {
            itd_link_urb(ehci, u, stream, sched);
        } else if (status == 1) {
            iso_sched_free(ehci, stream, sched);
            ehci_urb_done(ehci, u, 0);
            status = 0;
        } else {
            iso_sched_free(ehci, stream, sched);
            usb_hcd_unlink_urb_from_ep(ehci_to_hcd(ehci), u);
        }
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    return status;
}

// Frames behind the controller: their iTDs are done. In the frame it is
// in, an iTD with a packet still active is left to it.
void scan_isoc(ehci_host* ehci) {
    const bool live = ehci->rh_state == EHCI_RH_RUNNING;
    const unsigned fmask = ehci->periodic_size - 1;
    unsigned now_frame;
    if (live)
        now_frame = (ehci_readl(ehci, EHCI_FRINDEX) >> 3) & fmask;
    else
        now_frame = (ehci->last_iso_frame - 1) & fmask;
    ehci->now_frame = now_frame;
    unsigned frame = ehci->last_iso_frame;
    for (;;) {
        bool restart;
        do {
            restart = false;
            for (ehci_itd* itd = ehci->ishadow[frame]; itd;) {
                ehci_itd* next = itd->next_in_frame;
                bool busy = false;
                if (frame == now_frame && live)
                    for (u32 t : itd->hw->hw_transaction) busy |= (t & EHCI_ISOC_ACTIVE) != 0;
                if (!busy) {
                    itd_unlink(ehci, itd);
                    if (itd_complete(ehci, itd) && ehci->isoc_count) {
                        restart = true;
                        break;
                    }
                }
                itd = next;
            }
        } while (restart);
        if (frame == now_frame) break;
        ehci->last_iso_frame = frame;
        frame = (frame + 1) & fmask;
    }
}

bool ehci_iso_stream_disable(ehci_host* ehci, usb_endpoint* ep) {
    auto* stream = static_cast<ehci_iso_stream*>(ep->hcpriv);
    if (!list_empty(&stream->td_list)) return false;
    reserve_release_iso_bandwidth(ehci, stream, -1);
    while (!list_empty(&stream->free_list)) {
        ehci_itd* itd = list_first_entry(&stream->free_list, ehci_itd, itd_list);
        list_del(&itd->itd_list);
        dma_pool_free(ehci->itd_pool, itd->hw, itd->itd_dma);
        kfree(itd);
    }
    kfree(stream);
    ep->hcpriv = nullptr;
    return true;
}
