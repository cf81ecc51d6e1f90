// Isochronous transfers on EHCI: each endpoint is a stream placed once in
// the 8-frame bandwidth window (its reservation stays until the endpoint
// is disabled). A high-speed device's packets go into iTDs, eight
// microframe slots a frame; a full-speed device's behind a hub's
// translator go one a frame into siTDs, whose start and complete splits
// must meet no other endpoint on that translator. Both are linked at the
// head of their frames, before the interrupt queue heads; the completion
// scan walks the frames behind the controller and gives each URB back
// with per-packet status.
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

// Bus time of `maxp` bytes at full speed through the translator, in us.
unsigned fs_tt_usecs(const urb* u, bool is_in, unsigned maxp) {
    return ns_to_us((u->dev->tt ? long(u->dev->tt->think_time) : 0) +
                    usb_calc_bus_time(USB_SPEED_FULL, is_in, 1, int(maxp)));
}

// A full-speed stream's split pattern, before placement: IN starts in one
// microframe and collects its data in the (transfers + 2) after the next;
// OUT sends up to 188 bytes in each of `transfers` start splits.
void sitd_stream_init(iso_stream* stream, urb* u, bool is_in, unsigned maxp, unsigned b_interval) {
    const unsigned epnum = usb_pipeendpoint(u->pipe);
    usb_device* udev = u->dev;
    stream->address = (is_in ? SITD_DIR_IN : 0u) | u32(udev->ttport) << 24 |
                      u32(udev->tt && udev->tt->hub ? udev->tt->hub->devnum : 0) << 16 | epnum << 8 |
                      u32(usb_pipedevice(u->pipe));
    stream->usecs = u8(ns_to_us(hs_iso_time(maxp)));
    stream->tt_usecs = u16(fs_tt_usecs(u, is_in, maxp));
    const unsigned transfers = maxp > 188 ? (maxp + 187) / 188 : 1;
    if (is_in) {
        stream->c_usecs = stream->usecs;
        stream->usecs = 1;
        stream->cs_mask = 1u | ((1u << (transfers + 2)) - 1) << 10;
    } else {
        static constexpr u8 smask_out[] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F};
        stream->cs_mask = smask_out[transfers - 1];
    }
    const unsigned interval = unsigned(u->interval) ? unsigned(u->interval) : 1;
    unsigned bp = b_interval > 4 ? 8u : 1u << (b_interval - 1);
    if (bp > interval) bp = interval;
    stream->bw_period = u8(bp);
    stream->bw_uperiod = u8(bp * 8);
    stream->period = interval;
    stream->uperiod = interval * 8;
    stream->bandwidth = (stream->usecs + stream->c_usecs) / bp;
}

iso_stream* iso_stream_find(urb* u) {
    usb_endpoint* ep = u->ep;
    if (ep->hcpriv) {
        auto* stream = static_cast<iso_stream*>(ep->hcpriv);
        return stream->no_hw == nullptr ? stream : nullptr;  // a queue head is no stream
    }
    auto* stream = static_cast<iso_stream*>(kzalloc(sizeof(iso_stream), GFP_ATOMIC));
    if (!stream) return nullptr;
    INIT_LIST_HEAD(&stream->td_list);
    INIT_LIST_HEAD(&stream->free_list);
    INIT_LIST_HEAD(&stream->ps_node);
    stream->phase = EHCI_NO_FRAME;
    stream->next_uframe = EHCI_NO_FRAME;
    const usb_endpoint_descriptor& d = ep->desc;
    const bool is_in = usb_pipein(u->pipe);
    const unsigned mult = 1 + ((d.wMaxPacketSize >> 11) & 3), maxp = d.wMaxPacketSize & 0x7FF;
    const unsigned epnum = usb_pipeendpoint(u->pipe);
    const unsigned b_interval = d.bInterval ? d.bInterval : 1;
    stream->highspeed = u->dev->speed == USB_SPEED_HIGH;
    if (stream->highspeed) {
        stream->buf0 = u32(usb_pipedevice(u->pipe)) | epnum << 8;
        stream->buf1 = (is_in ? 0x800u : 0u) | maxp;
        stream->buf2 = mult;
        stream->maxp = maxp * mult;
        stream->usecs = u8(ns_to_us(hs_iso_time(stream->maxp)));
        unsigned up = b_interval > 7 ? 64u : 1u << (b_interval - 1);
        if (up > unsigned(u->interval)) up = unsigned(u->interval);
        stream->bw_uperiod = u8(up ? up : 1);
        stream->bw_period = u8(stream->bw_uperiod / 8);
        stream->uperiod = unsigned(u->interval);
        stream->bandwidth = stream->usecs * 8u / stream->bw_uperiod;
    } else {
        stream->maxp = maxp;
        sitd_stream_init(stream, u, is_in, maxp, b_interval);
    }
    stream->udev = u->dev;
    stream->ep = ep;
    stream->bEndpointAddress = u8(is_in ? 0x80 | epnum : epnum);
    ep->hcpriv = stream;
    return stream;
}

bool slot_has_room(const ehci_host* ehci, const iso_stream* stream, unsigned slot) {
    if (stream->usecs > ehci->uframe_periodic_max) return false;
    for (unsigned i = slot % stream->bw_uperiod; i < 64; i += stream->bw_uperiod)
        if (ehci->bandwidth[i] > ehci->uframe_periodic_max - stream->usecs) return false;
    return true;
}

// A full-speed stream starting its splits in microframe `slot`: no start
// split in the last microframe, no complete split past the frame, the
// translator free in every microframe it uses, and room for its start
// and complete splits in every bandwidth period.
bool sitd_slot_ok(ehci_host* ehci, const iso_stream* stream, unsigned slot) {
    const unsigned uf = slot % 8;
    const u32 mask = stream->cs_mask << uf;
    if ((mask & 0xFF) >= 0x80 || (mask >> 16)) return false;
    const unsigned first = slot % stream->bw_uperiod;
    if (!tt_no_collision(ehci, stream->bw_period, stream->udev, first / 8, (mask | mask >> 8) & 0xFF)) return false;
    const unsigned max = ehci->uframe_periodic_max;
    if (stream->usecs > max || stream->c_usecs > max) return false;
    for (unsigned g = first - uf; g < 64; g += stream->bw_uperiod)
        for (unsigned j = 0; j < 8; ++j) {
            if ((mask & (1u << j)) && ehci->bandwidth[g + j] > max - stream->usecs) return false;
            if (j >= uf + 2 && (mask & (1u << (8 + j))) && ehci->bandwidth[g + j] > max - stream->c_usecs)
                return false;
        }
    return true;
}

void reserve_release_iso_bandwidth(ehci_host* ehci, iso_stream* stream, int sign) {
    if (stream->phase == EHCI_NO_FRAME) return;
    if (stream->highspeed) {
        for (unsigned i = stream->bw_phase * 8u + stream->phase_uf; i < 64; i += stream->bw_uperiod)
            ehci->bandwidth[i] = u8(ehci->bandwidth[i] + sign * stream->usecs);
        return;
    }
    for (unsigned g = stream->bw_phase * 8u; g < 64; g += stream->bw_uperiod)
        for (unsigned j = stream->phase_uf; j < 8; ++j) {
            if (stream->cs_mask & (1u << j))
                ehci->bandwidth[g + j] = u8(ehci->bandwidth[g + j] + sign * stream->usecs);
            else if (stream->cs_mask & (1u << (8 + j)))
                ehci->bandwidth[g + j] = u8(ehci->bandwidth[g + j] + sign * stream->c_usecs);
        }
    tt_account(stream->tt, &stream->ps_node, sign);
}

// One URB's packets: the transaction word (offset, length, interrupt on
// the last), the buffer's page and whether the packet crosses into the
// next page. A siTD takes the packet's address and, in `buf1`, the page
// of its end with the start-split count.
struct iso_packet {
    u32 transaction;
    u32 page;
    u32 buf1;
    bool cross;
};
struct iso_sched {
    list_link td_list;
    unsigned span;  // microframes
    unsigned first_packet;
    iso_packet packet[];
};

void iso_sched_free(ehci_host* ehci, iso_stream* stream, iso_sched* sched) {
    if (!sched) return;
    // Unused descriptors wait on the stream's free list.
    list_splice_tail_init(&sched->td_list, &stream->free_list);
    (void)ehci;
    kfree(sched);
}

// A new descriptor with its hardware part from `pool`; none when memory
// ran out.
template <typename Td, typename Hw>
Td* iso_td_new(dma_pool* pool, dma_addr_t Td::*dma) {
    auto* td = static_cast<Td*>(kzalloc(sizeof(Td), GFP_ATOMIC));
    if (!td) return nullptr;
    td->hw = static_cast<Hw*>(dma_pool_alloc(pool, GFP_ATOMIC, &(td->*dma)));
    if (td->hw) return td;
    kfree(td);
    return nullptr;
}

void itd_free(ehci_host* ehci, ehci_itd* itd) {
    dma_pool_free(ehci->itd_pool, itd->hw, itd->itd_dma);
    kfree(itd);
}

void sitd_free(ehci_host* ehci, ehci_sitd* sitd) {
    dma_pool_free(ehci->sitd_pool, sitd->hw, sitd->sitd_dma);
    kfree(sitd);
}

// The free takes what is cached now, once the frames they were in have
// surely passed.
void start_free_itds(ehci_host* ehci) {
    if (ehci->enabled_hrtimer_events & (1u << EHCI_HRTIMER_FREE_ITDS)) return;
    ehci->last_itd_to_free = list_empty(&ehci->cached_itd_list)
                                 ? nullptr
                                 : list_last_entry(&ehci->cached_itd_list, ehci_itd, itd_list);
    ehci->last_sitd_to_free = list_empty(&ehci->cached_sitd_list)
                                  ? nullptr
                                  : list_last_entry(&ehci->cached_sitd_list, ehci_sitd, sitd_list);
    ehci_enable_event(ehci, EHCI_HRTIMER_FREE_ITDS, true);
}

// A stream with nothing left in flight keeps no descriptors: its free
// ones wait on the controller's cache for the timed free.
void stream_ran_dry(ehci_host* ehci, iso_stream* stream) {
    if (!list_empty(&stream->td_list) || list_empty(&stream->free_list)) return;
    list_splice_tail_init(&stream->free_list, stream->highspeed ? &ehci->cached_itd_list : &ehci->cached_sitd_list);
    start_free_itds(ehci);
}

iso_sched* itd_urb_transaction(ehci_host* ehci, iso_stream* stream, urb* u) {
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
        ehci_itd* itd = nullptr;
        // One the controller may still be reading in this frame waits.
        if (!list_empty(&stream->free_list)) {
            itd = list_first_entry(&stream->free_list, ehci_itd, itd_list);
            if (itd->frame == ehci->now_frame) itd = nullptr;
            else list_del(&itd->itd_list);
        }
        if (!itd) {
            itd = iso_td_new<ehci_itd, ehci_itd_hw>(ehci->itd_pool, &ehci_itd::itd_dma);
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

// A full-speed URB: one siTD a packet, its end's page and, for OUT, the
// number of 188-byte start splits.
iso_sched* sitd_urb_transaction(ehci_host* ehci, iso_stream* stream, urb* u) {
    const unsigned n = unsigned(u->number_of_packets);
    auto* sched = static_cast<iso_sched*>(kzalloc(sizeof(iso_sched) + n * sizeof(iso_packet), GFP_ATOMIC));
    if (!sched) return nullptr;
    INIT_LIST_HEAD(&sched->td_list);
    const bool is_in = usb_pipein(u->pipe);
    for (unsigned i = 0; i < n; ++i) {
        const u32 buf = u32(u->transfer_dma + u->iso_frame_desc[i].offset);
        const u32 len = u->iso_frame_desc[i].length;
        iso_packet& p = sched->packet[i];
        p.transaction = SITD_ACTIVE | (len & 0x3FF) << 16;
        if (i + 1 == n && !(u->transfer_flags & URB_NO_INTERRUPT)) p.transaction |= SITD_IOC;
        p.page = buf;
        p.buf1 = (len ? buf + len - 1 : buf) & ~0xFFFu;
        p.cross = p.buf1 != (buf & ~0xFFFu);
        if (!is_in) {
            const u32 count = (len + 187) / 188;
            p.buf1 |= count | (count > 1 ? u32(SITD_TP_BEGIN) : 0u);
        }
    }
    sched->span = n * stream->uperiod;
    for (unsigned i = 0; i < n; ++i) {
        ehci_sitd* sitd = nullptr;
        // One the controller may still be reading in this frame waits.
        if (!list_empty(&stream->free_list)) {
            sitd = list_first_entry(&stream->free_list, ehci_sitd, sitd_list);
            if (sitd->frame == ehci->now_frame) sitd = nullptr;
            else list_del(&sitd->sitd_list);
        }
        if (!sitd) {
            sitd = iso_td_new<ehci_sitd, ehci_sitd_hw>(ehci->sitd_pool, &ehci_sitd::sitd_dma);
            if (!sitd) {
                iso_sched_free(ehci, stream, sched);
                return nullptr;
            }
        }
        memset(sitd->hw, 0, sizeof(ehci_sitd_hw));
        sitd->frame = EHCI_NO_FRAME;
        list_add_tail(&sitd->sitd_list, &sched->td_list);
    }
    u->error_count = 0;
    return sched;
}

// Where the stream's packets go: a slot in the bandwidth window for a new
// stream, then the microframe after the scheduling threshold (or after
// the last queued packet). Packets whose slots have passed are skipped
// and counted as errors.
int iso_stream_schedule(ehci_host* ehci, urb* u, iso_stream* stream, iso_sched* sched) {
    const unsigned mod = ehci->periodic_size << 3;
    const unsigned period = stream->uperiod;
    const unsigned span = sched->span;
    const bool in_flight = !list_empty(&stream->td_list);
    // A completion handler resubmitting keeps the stream's timeline even
    // when nothing is in flight any more.
    const bool is_new = !in_flight && ehci_to_hcd(ehci)->high_prio_bh.completing_ep != u->ep;
    unsigned start, skip = 0;
    if (is_new) {
        if (stream->phase == EHCI_NO_FRAME) {
            if (!stream->highspeed && !stream->tt && !(stream->tt = find_tt(ehci, stream->udev))) return -ENOMEM;
            const unsigned window = period < 64 ? period : 64;
            const unsigned first = unsigned(-int(++ehci->random_frame) * 8) % window;
            bool found = false;
            unsigned slot = first + window;
            while (slot-- > first) {
                if (stream->highspeed ? slot_has_room(ehci, stream, slot)
                                      : slot % 8 < 6 && sitd_slot_ok(ehci, stream, slot)) {
                    found = true;
                    break;
                }
            }
            if (!found) return -ENOSPC;
            stream->phase = u16(period >= 8 ? (slot / 8) % (period / 8) : slot / 8);
            stream->bw_phase = u8(stream->bw_period ? stream->phase % stream->bw_period : stream->phase);
            stream->phase_uf = u8(slot % 8);
            if (!stream->highspeed) stream->splits = stream->cs_mask <<= stream->phase_uf;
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
    unsigned wrap = 0;
    int result = 0;
    bool asap = is_new, late = false;
    if (!is_new) {
        unsigned now2 = (now - base) % mod;
        if (in_flight && start < period) return -ENOSPC;  // a whole frame list's worth queued
        if (in_flight || start <= now2 + period) {
            // Packets follow those in flight, however far ahead, unless
            // the submitter asked for the earliest slot or theirs passed.
            if ((u->transfer_flags & URB_ISO_ASAP) && start < next)
                asap = true;
            else
                late = start < now2;
        } else if (u->transfer_flags & URB_ISO_ASAP) {
            asap = true;  // the stream ran dry: start again
        } else {
            // Ran dry, keeping its timeline: the slots up to now passed.
            wrap = mod;
            now2 += mod;
            late = true;
        }
        if (late) {
            skip = (now2 - start + period - 1) / period * period;
            if (skip >= span) {
                // All of it in the past: its last packet still goes after
                // those in flight, so that the URBs complete in order;
                // with none in flight it completes at once.
                skip = span - period;
                if (!in_flight) {
                    skip = span;
                    result = 1;
                }
            }
        }
    }
    if (asap) start = next + ((start + mod - next) % period);  // the first slot after the threshold, in phase
    u->error_count = int(skip / period);
    sched->first_packet = skip / period;
    if (start + span - period >= mod + wrap) return -EFBIG;
    start += base;
    stream->next_uframe = (start + skip) % mod;
    u->start_frame = int(stream->highspeed ? start % mod : (start % mod) >> 3);
    return result;
}

// A frame's iTDs follow its siTDs.
u32* frame_itd_link(ehci_host* ehci, unsigned frame) {
    u32* hw_p = &ehci->periodic[frame];
    for (ehci_sitd* sitd = ehci->sshadow ? ehci->sshadow[frame] : nullptr; sitd; sitd = sitd->next_in_frame)
        hw_p = &sitd->hw->hw_next;
    return hw_p;
}

void itd_link(ehci_host* ehci, unsigned frame, ehci_itd* itd) {
    ehci_itd** prev = &ehci->ishadow[frame];
    u32* hw_p = frame_itd_link(ehci, frame);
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
    u32* hw_p = frame_itd_link(ehci, itd->frame);
    while (*prev && *prev != itd) {
        hw_p = &(*prev)->hw->hw_next;
        prev = &(*prev)->next_in_frame;
    }
    if (!*prev) return;
    *prev = itd->next_in_frame;
    *hw_p = itd->hw->hw_next;
    wmb();
}

// A siTD goes at the very head of its frame.
void sitd_link(ehci_host* ehci, unsigned frame, ehci_sitd* sitd) {
    sitd->next_in_frame = ehci->sshadow[frame];
    sitd->hw->hw_next = ehci->periodic[frame];
    sitd->frame = frame;
    wmb();
    ehci->sshadow[frame] = sitd;
    ehci->periodic[frame] = sitd->sitd_dma | Q_TYPE_SITD;
}

void sitd_unlink(ehci_host* ehci, ehci_sitd* sitd) {
    ehci_sitd** prev = &ehci->sshadow[sitd->frame];
    u32* hw_p = &ehci->periodic[sitd->frame];
    while (*prev && *prev != sitd) {
        hw_p = &(*prev)->hw->hw_next;
        prev = &(*prev)->next_in_frame;
    }
    if (!*prev) return;
    *prev = sitd->next_in_frame;
    *hw_p = sitd->hw->hw_next;
    wmb();
}

// The accounting of an URB whose descriptors went into the schedule.
void iso_urb_linked(ehci_host* ehci, urb* u, iso_stream* stream, iso_sched* sched, unsigned next_uframe) {
    stream->next_uframe = next_uframe;
    iso_sched_free(ehci, stream, sched);
    u->hcpriv = stream;
    ++ehci->isoc_count;
    ehci_periodic_users_changed(ehci, 1);
}

void iso_urb_linking(ehci_host* ehci, iso_stream* stream) {
    usb_hcd* hcd = ehci_to_hcd(ehci);
    if (list_empty(&stream->td_list)) hcd->self.bandwidth_allocated += int(stream->bandwidth);
    hcd->self.bandwidth_isoc_reqs++;
}

void itd_link_urb(ehci_host* ehci, urb* u, iso_stream* stream, iso_sched* sched) {
    const unsigned mod = ehci->periodic_size << 3;
    iso_urb_linking(ehci, stream);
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
    // (iTDs left over when the packets did not fill the last frame go
    // back to the stream with the schedule.)
    iso_urb_linked(ehci, u, stream, sched, next_uframe);
}

void sitd_link_urb(ehci_host* ehci, urb* u, iso_stream* stream, iso_sched* sched) {
    const unsigned mod = ehci->periodic_size << 3;
    iso_urb_linking(ehci, stream);
    unsigned next_uframe = stream->next_uframe;
    for (unsigned packet = sched->first_packet; packet < unsigned(u->number_of_packets); ++packet) {
        ehci_sitd* sitd = list_first_entry(&sched->td_list, ehci_sitd, sitd_list);
        list_move_tail(&sitd->sitd_list, &stream->td_list);
        sitd->stream = stream;
        sitd->u = u;
        sitd->index = int(packet);
        const iso_packet& p = sched->packet[packet];
        ehci_sitd_hw* hw = sitd->hw;
        hw->hw_fullspeed_ep = stream->address;
        hw->hw_uframe = stream->splits;
        hw->hw_results = p.transaction;
        hw->hw_backpointer = EHCI_LIST_END;
        hw->hw_buf[0] = p.page;
        hw->hw_buf[1] = p.buf1;
        hw->hw_buf_hi[0] = hw->hw_buf_hi[1] = 0;
        sitd_link(ehci, (next_uframe >> 3) % ehci->periodic_size, sitd);
        next_uframe = (next_uframe + stream->uperiod) % mod;
    }
    iso_urb_linked(ehci, u, stream, sched, next_uframe);
}

bool iso_urb_complete(ehci_host* ehci, urb* u, iso_stream* stream);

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
    iso_stream* stream = itd->stream;
    itd->u = nullptr;
    list_move_tail(&itd->itd_list, &stream->free_list);
    stream_ran_dry(ehci, stream);
    return last && iso_urb_complete(ehci, u, stream);
}

// A siTD the controller is done with (or whose frame passed): its
// packet's result, and the URB given back after its last packet.
bool sitd_complete(ehci_host* ehci, ehci_sitd* sitd) {
    urb* u = sitd->u;
    const int i = sitd->index;
    usb_iso_packet_descriptor& desc = u->iso_frame_desc[i];
    const u32 t = sitd->hw->hw_results;
    const unsigned done = desc.length - ((t >> 16) & 0x3FF);
    if (t & SITD_ERRS) {
        u->error_count++;
        desc.status = (t & SITD_DBE) ? (usb_pipein(u->pipe) ? -ENOSR : -ECOMM) : (t & SITD_BABBLE) ? -EOVERFLOW : -EPROTO;
        if (!(t & SITD_BABBLE)) {
            desc.actual_length = done;
            u->actual_length += done;
        }
    } else if (t & SITD_ACTIVE) {
        u->error_count++;  // its frame passed unserved
    } else {
        desc.status = 0;
        desc.actual_length = done;
        u->actual_length += done;
    }
    iso_stream* stream = sitd->stream;
    sitd->u = nullptr;
    list_move_tail(&sitd->sitd_list, &stream->free_list);
    stream_ran_dry(ehci, stream);
    return i + 1 == u->number_of_packets && iso_urb_complete(ehci, u, stream);
}

// `u`'s last packet is done: it goes back. Always true.
bool iso_urb_complete(ehci_host* ehci, urb* u, iso_stream* stream) {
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
    u32* hw_p = frame_itd_link(ehci, frame);
    for (ehci_itd* itd = ehci->ishadow ? ehci->ishadow[frame] : nullptr; itd; itd = itd->next_in_frame)
        hw_p = &itd->hw->hw_next;
    return hw_p;
}

namespace {

int iso_submit(ehci_host* ehci, urb* u) {
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    int status;
    iso_stream* stream = iso_stream_find(u);
    const bool hs = u->dev->speed == USB_SPEED_HIGH;
    if (!stream) {
        status = -ENOMEM;
    } else if (unsigned(u->interval) != (hs ? stream->uperiod : stream->period)) {
        status = -EINVAL;  // an endpoint keeps its interval
    } else if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &ehci_to_hcd(ehci)->flags)) {
        status = -ESHUTDOWN;
    } else if ((status = usb_hcd_link_urb_to_ep(ehci_to_hcd(ehci), u)) == 0) {
        iso_sched* sched = hs ? itd_urb_transaction(ehci, stream, u) : sitd_urb_transaction(ehci, stream, u);
        status = sched ? iso_stream_schedule(ehci, u, stream, sched) : -ENOMEM;
        if (status == 0) {
            if (hs) itd_link_urb(ehci, u, stream, sched);
            else sitd_link_urb(ehci, u, stream, sched);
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

}  // namespace

int itd_submit(ehci_host* ehci, urb* u, gfp_t) { return iso_submit(ehci, u); }
int sitd_submit(ehci_host* ehci, urb* u, gfp_t) { return iso_submit(ehci, u); }

// Frames behind the controller: their iTDs and siTDs are done. In the
// frame it is in, an iTD with a packet still active is left to it, and so
// is an active siTD in that frame or the one before (its complete splits
// may still come).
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
            const bool recent = live && (frame == now_frame || ((frame + 1) & fmask) == now_frame);
            for (ehci_sitd* sitd = ehci->sshadow[frame]; sitd && !restart;) {
                ehci_sitd* next = sitd->next_in_frame;
                if (!(recent && (sitd->hw->hw_results & SITD_ACTIVE))) {
                    sitd_unlink(ehci, sitd);
                    restart = sitd_complete(ehci, sitd) && ehci->isoc_count;
                }
                sitd = next;
            }
            if (restart) continue;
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
    auto* stream = static_cast<iso_stream*>(ep->hcpriv);
    if (!list_empty(&stream->td_list)) return false;
    reserve_release_iso_bandwidth(ehci, stream, -1);
    // (Only descriptors a schedule did not use are left here: the
    // controller never saw them.)
    while (!list_empty(&stream->free_list)) {
        list_link* l = stream->free_list.next;
        list_del(l);
        if (stream->highspeed) itd_free(ehci, container_of(l, ehci_itd, itd_list));
        else sitd_free(ehci, container_of(l, ehci_sitd, sitd_list));
    }
    kfree(stream);
    ep->hcpriv = nullptr;
    return true;
}

void end_free_itds(ehci_host* ehci) {
    ehci_itd* last_itd = ehci->last_itd_to_free;
    ehci_sitd* last_sitd = ehci->last_sitd_to_free;
    const bool all = ehci->rh_state < EHCI_RH_RUNNING;
    ehci->last_itd_to_free = nullptr;
    ehci->last_sitd_to_free = nullptr;
    for (bool more = all || last_itd; more && !list_empty(&ehci->cached_itd_list);) {
        ehci_itd* itd = list_first_entry(&ehci->cached_itd_list, ehci_itd, itd_list);
        list_del(&itd->itd_list);
        more = all || itd != last_itd;
        itd_free(ehci, itd);
    }
    for (bool more = all || last_sitd; more && !list_empty(&ehci->cached_sitd_list);) {
        ehci_sitd* sitd = list_first_entry(&ehci->cached_sitd_list, ehci_sitd, sitd_list);
        list_del(&sitd->sitd_list);
        more = all || sitd != last_sitd;
        sitd_free(ehci, sitd);
    }
    if (!list_empty(&ehci->cached_itd_list) || !list_empty(&ehci->cached_sitd_list)) start_free_itds(ehci);
}
