// Packet socket rings: set-up and removal, the mapping into processes,
// receive into version 1 and 2 frames and version 3 blocks (with the block
// retire timer), the room test fanout uses, and poll.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <net/flow_keys.h>
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/filter.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/percpu.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmalloc.h>

#include "packet_internal.h"

namespace {

// Rounds up to a multiple of 16: 28 gives 32, and 32 stays 32. The sum is 32-bit, so an x above
// 0xfffffff0 would wrap to 0.
constexpr u32 TPACKET_ALIGN(u32 x) { return (x + 15) & ~15u; }
// Rounds up to a multiple of 8, the alignment of packets in a version 3 block: 13 gives 16.
constexpr u32 V3_ALIGN(u32 x) { return (x + 7) & ~7u; }
constexpr u32 BLK_HDR_LEN = sizeof(ring_block_header);
// Offset of the first packet in a block: the block header, then the process's private area padded
// to 8 bytes.
constexpr u32 BLK_PLUS_PRIV(u32 priv) { return BLK_HDR_LEN + V3_ALIGN(priv); }
// Offsets in the frame headers are 16-bit.
constexpr u64 MAX_FRAME_OFFSET = 0xffff;
constexpr u32 SLL_ADDR_ROOM = sizeof(sockaddr_ll::sll_addr);


// A vmalloc area has no place in the direct mapping, so virt_to_page would give a wrong page for
// it; its page has to be looked up in the page tables.
page* block_page(const pkt_ring_block& b, u32 k) {
    u8* a = static_cast<u8*>(b.addr) + k * PAGE_SIZE;
    return b.vmalloced ? vmalloc_to_page(a) : virt_to_page(a);
}

// Also takes a half-filled array, since entries not reached still have a null addr. The order must
// be the one given to alloc_blocks: contiguous blocks were split there, so their 1 << order pages
// are freed singly.
void free_blocks(pkt_ring_block* blocks, u32 n, u32 order) {
    if (!blocks) return;
    for (u32 i = 0; i < n; i++) {
        if (!blocks[i].addr) continue;
        if (blocks[i].vmalloced) {
            vfree(blocks[i].addr);
        } else {
            for (u32 k = 0; k < (1u << order); k++)
                free_page(reinterpret_cast<unsigned long>(blocks[i].addr) + k * PAGE_SIZE);
        }
    }
    kfree(blocks);
}

// Contiguous pages when they come easily, else a vmalloc area, else
// contiguous pages trying harder.
pkt_ring_block* alloc_blocks(u32 n, u32 order) {
    if (n > 1073741823u) return nullptr;
    // Zeroed, so that free_blocks can tell the filled entries from the rest when a later block
    // fails.
    auto* blocks = static_cast<pkt_ring_block*>(kcalloc(n, sizeof(pkt_ring_block), GFP_KERNEL | __GFP_NOWARN));
    if (!blocks) return nullptr;
    for (u32 i = 0; i < n; i++) {
        void* a = reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, order));
        bool v = false;
        if (!a) {
            a = vmalloc(PAGE_SIZE << order);
            v = a != nullptr;
        }
        // Reached with a null only when vmalloc failed too. v is then false, so these pages are
        // split and later freed page by page like those of the first attempt.
        if (!a) a = reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL | gfp_repeat, order));
        if (!a) {
            free_blocks(blocks, n, order);
            return nullptr;
        }
        // Each page is mapped into processes, and counted, on its own.
        if (!v) split_page(virt_to_page(a), order);
        blocks[i] = {a, v};
    }
    return blocks;
}

// Writes back and drops every line of the ring's view (before the view or
// the pages go, or the view changes colour).
void flush_view(const ring_state* r) {
    const u32 pages = r->nr_blocks * r->pages_per_block;
    for (u32 i = 0; i < pages; i++) flush_data_cache_page(reinterpret_cast<unsigned long>(r->view + i * PAGE_SIZE));
}

// Maps the ring's pages with page i at colour (i + colour) & 1: one page
// more at the front (the first page again) shifts the colours by one.
int map_view(ring_state* r, u32 colour) {
    // Fills in the ring's view fields only on success, so after -ENOMEM a ring that had a view
    // keeps it. Freeing the earlier view is up to the caller.
    const u32 pages = r->nr_blocks * r->pages_per_block;
    auto* list = static_cast<page**>(kmalloc((pages + 1) * sizeof(page*), GFP_KERNEL | __GFP_NOWARN));
    if (!list) return -ENOMEM;
    u32 n = 0;
    // With colour 1 and pages p0, p1, p2 the list is p0, p0, p1, p2, and the view starts one page
    // into the area, at the second p0. The list holds pages + 1 entries for this case.
    if (colour) list[n++] = block_page(r->blocks[0], 0);
    for (u32 b = 0; b < r->nr_blocks; b++)
        for (u32 k = 0; k < r->pages_per_block; k++) list[n++] = block_page(r->blocks[b], k);
    void* area = vmap_user(list, n, PAGE_KERNEL());
    kfree(list);
    if (!area) return -ENOMEM;
    // The area's start is kept apart from the view because vunmap needs the address vmap_user
    // returned, which differs from the view when colour is 1.
    r->view_area = area;
    r->view = static_cast<u8*>(area) + colour * PAGE_SIZE;
    r->view_colour = colour;
    return 0;
}

// Does nothing for a ring without a view, so it can be called on an empty ring_state. It flushes
// through the view, so it must run before the pages are freed.
void unmap_view(ring_state* r) {
    if (!r->view_area) return;
    flush_view(r);
    vunmap(r->view_area);
    r->view_area = nullptr;
    r->view = nullptr;
}

// The colour processes map the transmit ring's first page under: it
// follows the receive ring's pages in the mapping.
u32 tx_colour(const pkt_sock* po) {
    // Three receive blocks of one page each put the transmit ring at page 3 of the mapping, colour
    // 1; with no receive ring it starts at page 0, colour 0.
    const ring_state& rx = po->rx_ring;
    return rx.blocks ? (rx.nr_blocks * rx.pages_per_block) & 1 : 0;
}

u8* v3_block(const ring_state* r, u32 n) { return r->view + n * r->block_size; }
ring_block_header* v3_desc(const ring_state* r, u32 n) {
    return reinterpret_cast<ring_block_header*>(v3_block(r, n));
}

void now_ts(timespec64* ts) { getnstimeofday64(ts); }

// The fields versions 1 and 2 share (all but the sub-second time).
template <typename H>
void fill_frame_hdr(H* h, u32 len, u32 snaplen, u16 mac, u16 net, const timespec64& ts) {
    h->tp_len = len;
    h->tp_snaplen = snaplen;
    h->tp_mac = mac;
    h->tp_net = net;
    h->tp_sec = static_cast<u32>(ts.tv_sec);
}

// ---- Version 3 blocks (the receive-queue lock held) ----

void prb_arm_timer(v3_core* pkc) {
    // Noting the active block here lets the next expiry tell whether the queue has moved on to
    // another block since the timer was set.
    mod_timer(&pkc->retire_timer, jiffies + pkc->retire_tov_jiffies);
    pkc->last_seen_blk = pkc->active_blk;
}

// Makes the block the one being filled: resets its header, points the write position past the
// private area, thaws the queue and restarts the retire timer, so a new block gets a full period.
// The process must have given the block back first.
void prb_open_block(v3_core* pkc, ring_block_header* pbd) {
    smp_rmb();
    pbd->seq_num = pkc->next_seq++;
    pbd->num_pkts = 0;
    pbd->blk_len = BLK_PLUS_PRIV(pkc->sizeof_priv);
    timespec64 ts;
    now_ts(&ts);
    pbd->ts_first_sec = static_cast<u32>(ts.tv_sec);
    pbd->ts_first_nsec = static_cast<u32>(ts.tv_nsec);
    pkc->blk_start = reinterpret_cast<u8*>(pbd);
    // prev starts at the first packet position, so closing a block that took no packet still
    // writes its tp_next_offset inside the block.
    pkc->next_pos = pkc->prev = pkc->blk_start + BLK_PLUS_PRIV(pkc->sizeof_priv);
    pbd->offset_to_first_pkt = BLK_PLUS_PRIV(pkc->sizeof_priv);
    pbd->offset_to_priv = BLK_HDR_LEN;
    pbd->version = TPACKET_V3;
    pkc->blk_end = pkc->blk_start + pkc->blk_size;
    pkc->frozen = 0;
    prb_arm_timer(pkc);
    smp_wmb();
}

// Hands the block to the process and moves active_blk on without opening the next block;
// prb_dispatch_next does that. No copy into the block may still be running.
void prb_close_block(pkt_sock* po, v3_core* pkc, ring_block_header* pbd, u32 extra) {
    u32 status = TP_STATUS_USER | extra;
    if (po->stat_drops) status |= TP_STATUS_LOSING;
    auto* last = reinterpret_cast<ring_frame_v3*>(pkc->prev);
    // Ends the chain of packets: prb_fill had set this offset to the packet's own size, as if
    // another followed.
    last->tp_next_offset = 0;
    // A block can close empty, when a packet fills the whole space after the private area and so
    // fails the strict comparison in prb_place. It then has no last packet to take a time from,
    // and the current time is used.
    if (pbd->num_pkts) {
        pbd->ts_last_sec = last->tp_sec;
        pbd->ts_last_nsec = last->tp_nsec;
    } else {
        timespec64 ts;
        now_ts(&ts);
        pbd->ts_last_sec = static_cast<u32>(ts.tv_sec);
        pbd->ts_last_nsec = static_cast<u32>(ts.tv_nsec);
    }
    // The packets and the header fields must be visible before the status, because a process that
    // sees TP_STATUS_USER starts reading at once.
    smp_wmb();
    write_once(pbd->block_status, status);
    smp_wmb();
    po->sk.sk_data_ready(&po->sk);
    // Wraps at the end of the ring: with 4 blocks, 3 is followed by 0.
    pkc->active_blk = static_cast<u16>(pkc->active_blk + 1u == pkc->nr_blocks ? 0 : pkc->active_blk + 1);
}

// Closes the active block unless the process owns it already, once every
// copy into it has finished.
void prb_retire_active(pkt_sock* po, v3_core* pkc, u32 extra) {
    ring_block_header* pbd = v3_desc(&po->rx_ring, pkc->active_blk);
    if (read_once(pbd->block_status) != TP_STATUS_KERNEL) return;
    while (atomic_read(&pkc->fill_in_progress)) cpu_relax();
    prb_close_block(po, pkc, pbd, extra);
}

// Opens the (new) active block, or freezes the queue when the process
// still holds it. The first packet position, or null.
u8* prb_dispatch_next(pkt_sock* po, v3_core* pkc) {
    // Must come after prb_retire_active, which has moved active_blk on. While frozen, active_blk
    // stays on the block the process holds, until prb_place or the timer finds it returned.
    ring_block_header* pbd = v3_desc(&po->rx_ring, pkc->active_blk);
    if (read_once(pbd->block_status) & TP_STATUS_USER) {
        pkc->frozen = 1;
        po->stat_freezes++;
        return nullptr;
    }
    prb_open_block(pkc, pbd);
    return pkc->next_pos;
}

// Books the packet's place and writes the fields known by now. The data is copied after the lock
// is dropped, so fill_in_progress is raised here, under the lock, and lowered by tpacket_rcv when
// the packet is complete; a closer waits for it to reach 0.
void prb_fill(v3_core* pkc, ring_block_header* pbd, u8* curr, u32 need, skbuff* skb) {
    auto* h = reinterpret_cast<ring_frame_v3*>(curr);
    // Relative to this packet's own header, so adding it leads the reader to the next one.
    h->tp_next_offset = need;
    pkc->prev = curr;
    pkc->next_pos += need;
    pbd->blk_len += need;
    pbd->num_pkts++;
    atomic_inc(&pkc->fill_in_progress);
    h->tp_padding = 0;
    const pkt_vlan_fields vlan = pkt_vlan_of(skb);
    h->tp_vlan_tci = vlan.tci;
    h->tp_vlan_tpid = vlan.tpid;
    // Assigned, not or-ed, which clears what an earlier use of the block left; tpacket_rcv adds
    // its own bits later.
    h->tp_status = vlan.status;
    // Computed here when the device and the stack have not hashed the flow.
    h->tp_rxhash = (pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) ? skb_get_hash(skb) : 0;
}

// Where a packet of `need` bytes (header, address and data) goes in the
// active block, or null when the ring is full.
u8* prb_place(pkt_sock* po, skbuff* skb, u32 need) {
    v3_core* pkc = &po->rx_ring.prb;
    ring_block_header* pbd = v3_desc(&po->rx_ring, pkc->active_blk);
    // A frozen queue is thawed by the first packet to arrive after the process returned the block,
    // without waiting for the timer.
    if (pkc->frozen) {
        if (read_once(pbd->block_status) & TP_STATUS_USER) return nullptr;
        prb_open_block(pkc, pbd);
    }
    smp_mb();
    u8* curr = pkc->next_pos;
    // A packet that would end exactly at blk_end goes to the next block as well. There no second
    // test is needed: the caller has limited need to max_frame_len, which is all the space a fresh
    // block offers.
    if (curr + need < pkc->blk_end) {
        prb_fill(pkc, pbd, curr, need, skb);
        return curr;
    }
    prb_retire_active(po, pkc, 0);
    curr = prb_dispatch_next(po, pkc);
    if (!curr) return nullptr;
    prb_fill(pkc, v3_desc(&po->rx_ring, pkc->active_blk), curr, need, skb);
    return curr;
}

// Hands over a block that has waited too long with packets in it, and thaws a frozen queue whose
// block has come back. An empty block is left open and the timer just restarts.
void prb_retire_rx_blk_timer_expired(unsigned long data) {
    auto* po = reinterpret_cast<pkt_sock*>(data);
    struct sock* sk = &po->sk;
    v3_core* pkc = &po->rx_ring.prb;
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    // Leaves without arming the timer again, so that del_timer_sync in packet_set_ring finds it
    // stopped for good.
    if (pkc->timer_deleted) goto out;
    {
        ring_block_header* pbd = v3_desc(&po->rx_ring, pkc->active_blk);
        if (pbd->num_pkts)
            while (atomic_read(&pkc->fill_in_progress)) cpu_relax();
        // They differ after a packet froze the queue. Say block 0 was closed and block 1 is still
        // held: last_seen_blk is 0 and active_blk 1, so this expiry only re-arms, which sets
        // last_seen_blk to 1, and the next one may thaw the queue.
        if (pkc->last_seen_blk == pkc->active_blk) {
            if (pkc->frozen) {
                if (!(read_once(pbd->block_status) & TP_STATUS_USER)) {
                    prb_open_block(pkc, pbd);
                    // prb_open_block has armed the timer already.
                    goto out;
                }
            } else if (pbd->num_pkts) {
                prb_retire_active(po, pkc, TP_STATUS_BLK_TMO);
                if (prb_dispatch_next(po, pkc)) goto out;
            }
        }
    }
    prb_arm_timer(pkc);
out:
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
}

// The block retire time-out: asked for, or from the link speed (a block
// takes about as long to fill at line rate).
u16 prb_tov_ms(pkt_sock* po, const tpacket_req3* req) {
    if (req->tp_retire_blk_tov) return static_cast<u16>(req->tp_retire_blk_tov);
    u32 ms = 8;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(&init_net, po->bound_ifindex);
    if (dev) {
        ethtool_cmd cmd = {};
        if (__ethtool_get_settings(dev, &cmd)) {
            ms = 0;
        } else {
            const u32 speed = ethtool_cmd_speed(&cmd);
            // A 1 MiB block is 8 megabits: at speed 1000 that gives 8 / 1 + 1 = 9 ms, at 10000 it
            // gives 8 / 10 + 1 = 1 ms. Below 1000 the divisor speed / 1000 would be 0, so slow
            // links, like an unknown speed or no device, keep the 8 ms.
            if (speed >= 1000 && speed != SPEED_UNKNOWN)
                ms = static_cast<u32>(static_cast<u64>(req->tp_block_size) * 8 / 1048576) / (speed / 1000) + 1;
        }
    }
    rtnl_unlock();
    return static_cast<u16>(ms);
}

void prb_setup(pkt_sock* po, ring_state* r, const tpacket_req3* req) {
    v3_core* pkc = &r->prb;
    memset(pkc, 0, sizeof *pkc);
    pkc->next_seq = 1;
    pkc->blk_size = req->tp_block_size;
    pkc->nr_blocks = req->tp_block_nr;
    pkc->sizeof_priv = static_cast<u16>(req->tp_sizeof_priv);
    pkc->feature_req_word = req->tp_feature_req_word;
    // Above zero, because packet_set_ring refuses a block that is not larger than its header and
    // private area.
    pkc->max_frame_len = req->tp_block_size - BLK_PLUS_PRIV(pkc->sizeof_priv);
    po->stat_freezes = 0;
    pkc->retire_tov_ms = prb_tov_ms(po, req);
    pkc->retire_tov_jiffies = msecs_to_jiffies(pkc->retire_tov_ms);
    // Must come before prb_open_block, which arms the timer.
    setup_timer(&pkc->retire_timer, prb_retire_rx_blk_timer_expired, reinterpret_cast<unsigned long>(po));
    prb_open_block(pkc, v3_desc(r, 0));
}

}  // namespace

// Prefers the hardware stamp if the socket asked for it and the packet has one, else the software
// stamp. Returns the status bit naming the source; on 0 nothing was written to ts and the caller
// has to supply a time.
u32 packet_frame_stamp(const pkt_sock* po, const skbuff* skb, timespec64* ts) {
    const ktime_t hw = skb_shinfo(skb)->hw_stamp;
    if ((po->ts_source & SOF_TIMESTAMPING_RAW_HARDWARE) && hw) {
        *ts = ktime_to_timespec64(hw);
        return TP_STATUS_TS_RAW_HARDWARE;
    }
    if (skb->stamp) {
        *ts = ktime_to_timespec64(skb->stamp);
        return TP_STATUS_TS_SOFTWARE;
    }
    return 0;
}

// Only the sum over the CPUs has a meaning: a frame counted up on CPU 0 and down on CPU 1 leaves 1
// and 0xffffffff, which wrap to 0 together. Receive rings have no counter and so have nothing
// pending.
bool packet_ring_pending(const ring_state* ring) {
    if (!ring->pending) return false;
    u32 sum = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) sum += read_once(*per_cpu_ptr(ring->pending, cpu));
    return sum != 0;
}

// Works out the offsets and the length to keep, reserves a place under the receive-queue lock,
// then copies data and writes the header with the lock released, and hands the frame over last. It
// uses up the caller's reference to skb on each path and returns 0 even for a drop.
int tpacket_rcv(skbuff* skb, net_device* dev, packet_type* pt, net_device* orig_dev) {
    if (skb->rx_kind == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    struct sock* sk = static_cast<struct sock*>(pt->af_packet_priv);
    pkt_sock* po = pkt_sk(sk);
    ring_state* r = &po->rx_ring;
    skb->dev = dev;
    // Start and length are kept because the data start may be moved below; if others share the
    // buffer, they must get it back as it was.
    u8* const data = skb->data;
    const u32 len = skb->len;
    packet_rx_data_start(sk, skb);
    u32 status = TP_STATUS_USER;
    if (skb->ip_summed == CHECKSUM_PARTIAL) status |= TP_STATUS_CSUMNOTREADY;
    u32 snaplen = skb->len;
    skbuff* copy = nullptr;
    u8* h;
    u64 macoff, netoff;
    unsigned long flags;
    const bool v3 = po->ring_version == TPACKET_V3;
    const u32 res = run_filter(sk, skb, snaplen);
    // The filter's result is the number of bytes to keep. 0 means the socket does not want the
    // packet, which is not counted as a drop.
    if (!res) goto drop;
    if (snaplen > res) snaplen = res;

    // Offsets in 64 bits: a large reserve must not wrap them.
    if (sk->sk_type == SOCK_DGRAM) {
        // No link header is delivered here, so both offsets are the same. With ring_hdr_len 52 and
        // no reserve, 52 rounds up to 64, and 16 more gives 80.
        macoff = netoff = static_cast<u64>(TPACKET_ALIGN(po->ring_hdr_len)) + 16 + po->ring_reserve;
    } else {
        const int off = skb_network_offset(skb);
        const u32 maclen = off > 0 ? static_cast<u32>(off) : 0;
        // At least 16 bytes are left for the link header, and the network header lands on a
        // multiple of 16 before the reserve. With ring_hdr_len 52, a 14-byte Ethernet header and
        // no reserve, netoff is 68 rounded up to 80 and macoff is 66.
        netoff = static_cast<u64>(TPACKET_ALIGN(po->ring_hdr_len + (maclen < 16 ? 16 : maclen))) + po->ring_reserve;
        macoff = netoff - maclen;
    }
    // The headers hold the offsets in 16 bits; a frame they cannot
    // describe is not stored.
    if (netoff > MAX_FRAME_OFFSET) goto drop_n_count;
    if (!v3) {
        if (macoff + snaplen > r->frame_size) {
            // The frame will hold only part of the packet, so a reference to the whole goes on the
            // ordinary receive queue, as long as the socket is below its receive buffer limit.
            if (po->oversize_copy && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf) {
                // Charging the buffer to the socket changes its owner, which must not be done to
                // one that others hold; those are cloned first.
                copy = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
                if (copy) skb_set_owner_r(copy, sk);
            }
            // With frames of 2048 bytes and macoff 66, a packet of 3000 bytes is cut to 1982.
            // tp_len still reports 3000, so the reader can see the cut.
            snaplen = r->frame_size > macoff ? static_cast<u32>(r->frame_size - macoff) : 0;
        }
    } else if (macoff + snaplen > r->prb.max_frame_len) {
        static bool told;
        if (!__atomic_exchange_n(&told, true, __ATOMIC_RELAXED))
            pr_err("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen,
                   static_cast<u32>(r->prb.max_frame_len > macoff ? r->prb.max_frame_len - macoff : 0),
                   static_cast<u32>(macoff));
        if (r->prb.max_frame_len > macoff) {
            snaplen = static_cast<u32>(r->prb.max_frame_len - macoff);
        } else {
            snaplen = 0;
            macoff = r->prb.max_frame_len;
        }
    }

    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    if (!v3) {
        // Only the frame at head is looked at: if the process still holds it the ring counts as
        // full, even if later frames are free.
        h = pkt_frame_at(r, r->head);
        if (__packet_get_status(h) != TP_STATUS_KERNEL) goto ring_is_full;
        r->head = r->head == r->frame_max ? 0 : r->head + 1;
        if (po->stat_drops) status |= TP_STATUS_LOSING;
    } else {
        // Every write lies inside the packet's place: header and
        // address included, even when the data was cut to nothing.
        u64 need = macoff + snaplen;
        if (need < po->ring_hdr_len) need = po->ring_hdr_len;
        need = V3_ALIGN(static_cast<u32>(need));
        // Happens when the private area leaves less room in the block than the frame header and
        // address need.
        if (need > r->prb.max_frame_len) goto ring_is_full;
        h = prb_place(po, skb, static_cast<u32>(need));
        if (!h) goto ring_is_full;
    }
    po->stat_packets++;
    if (copy) {
        status |= TP_STATUS_COPY;
        __skb_queue_tail(&sk->sk_receive_queue, copy);
    }
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);

    // Runs without the queue lock. If the copy fails, the frame is still delivered, with a
    // tp_snaplen of 0.
    if (skb_copy_bits(skb, 0, h + macoff, static_cast<int>(snaplen))) snaplen = 0;
    {
        timespec64 ts;
        const u32 stamped = packet_frame_stamp(po, skb, &ts);
        // packet_frame_stamp leaves ts unset when the packet carries no usable stamp.
        if (!stamped) now_ts(&ts);
        status |= stamped;
        const u16 mac16 = static_cast<u16>(macoff), net16 = static_cast<u16>(netoff);
        u32 sll_at;
        if (po->ring_version == TPACKET_V1) {
            auto* h1 = reinterpret_cast<ring_frame_v1*>(h);
            fill_frame_hdr(h1, skb->len, snaplen, mac16, net16, ts);
            h1->tp_usec = static_cast<u32>(ts.tv_nsec / 1000);
            sll_at = TPACKET_ALIGN(sizeof(ring_frame_v1));
        } else if (po->ring_version == TPACKET_V2) {
            auto* h2 = reinterpret_cast<ring_frame_v2*>(h);
            fill_frame_hdr(h2, skb->len, snaplen, mac16, net16, ts);
            h2->tp_nsec = static_cast<u32>(ts.tv_nsec);
            const pkt_vlan_fields vlan = pkt_vlan_of(skb);
            h2->tp_vlan_tci = vlan.tci;
            h2->tp_vlan_tpid = vlan.tpid;
            status |= vlan.status;
            memset(h2->tp_padding, 0, sizeof h2->tp_padding);
            sll_at = TPACKET_ALIGN(sizeof(ring_frame_v2));
        } else {
            auto* h3 = reinterpret_cast<ring_frame_v3*>(h);
            // Or-ed in, since prb_fill has already put the VLAN bits there.
            h3->tp_status |= status;
            h3->tp_len = skb->len;
            h3->tp_snaplen = snaplen;
            h3->tp_mac = mac16;
            h3->tp_net = net16;
            h3->tp_sec = static_cast<u32>(ts.tv_sec);
            h3->tp_nsec = static_cast<u32>(ts.tv_nsec);
            memset(h3->tp_padding2, 0, sizeof h3->tp_padding2);
            sll_at = TPACKET_ALIGN(sizeof(ring_frame_v3));
        }
        // The address record has room for 8 address bytes; a longer
        // device address is cut rather than written past it.
        auto* sll = reinterpret_cast<sockaddr_ll*>(h + sll_at);
        u8 haddr[MAX_ADDR_LEN];
        int halen = dev_parse_header(skb, haddr);
        if (halen < 0) halen = 0;
        if (halen > static_cast<int>(SLL_ADDR_ROOM)) halen = SLL_ADDR_ROOM;
        memcpy(sll->sll_addr, haddr, static_cast<size_t>(halen));
        sll->sll_halen = static_cast<u8>(halen);
        sll->sll_family = AF_PACKET;
        sll->sll_hatype = dev->type;
        sll->sll_protocol = skb->l3_proto;
        sll->sll_pkttype = skb->rx_kind;
        sll->sll_ifindex = test_bit(PKT_ORIGDEV, &po->flags) ? orig_dev->ifindex : dev->ifindex;
    }
    // The frame's contents must be visible before the status that gives it to the process or, in
    // version 3, before the count that lets the block be closed.
    smp_mb();
    if (!v3) {
        __packet_set_status(h, status);
        sk->sk_data_ready(sk);
    } else {
        // The reader is woken when the block closes.
        atomic_dec(&r->prb.fill_in_progress);
    }
    goto drop;

// Entered with the queue lock held. The reader is woken though nothing was stored, and frames
// stored later carry TP_STATUS_LOSING while stat_drops is not zero.
ring_is_full:
    po->stat_drops++;
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    sk->sk_data_ready(sk);
    kfree_skb(copy);
    goto drop;

drop_n_count:
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    po->stat_drops++;
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    atomic_inc(&sk->sk_drops);
// Stored and dropped packets both end here, giving up the reference the handler was passed.
drop:
    if (skb_shared(skb) && skb->data != data) {
        skb->data = data;
        skb->len = len;
    }
    kfree_skb(skb);
    return 0;
}

bool packet_rcv_has_room(pkt_sock* po, const skbuff* skb) {
    struct sock* sk = &po->sk;
    // Without a ring, room means that the packet's memory charge still fits the receive buffer.
    // This look takes no lock, so blocks is tested again below; a ring removed in between gives no
    // room.
    if (!read_once(po->rx_ring.blocks))
        return static_cast<int>(atomic_read(&sk->sk_rmem_alloc) + skb->mem_charge) <= sk->sk_rcvbuf;
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    bool room = false;
    const ring_state* r = &po->rx_ring;
    if (r->blocks) {
        if (po->ring_version == TPACKET_V3)
            room = read_once(v3_desc(r, r->prb.active_blk)->block_status) == TP_STATUS_KERNEL;
        else
            room = __packet_get_status(pkt_frame_at(r, r->head)) == TP_STATUS_KERNEL;
    }
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    return room;
}

unsigned packet_poll(file* f, socket* sock, poll_wait_table* wait) {
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    // Gives the events of the ordinary queue; the rings can only add to them.
    unsigned mask = datagram_poll(f, sock, wait);
    spin_lock_bh(&sk->sk_receive_queue.lock);
    const ring_state* r = &po->rx_ring;
    if (r->blocks) {
        bool ready;
        if (po->ring_version == TPACKET_V3) {
            // Looks at the block before the active one, the last to be closed: with 8 blocks and
            // active_blk 0 that is block 7. Before any block has closed it reads as
            // TP_STATUS_KERNEL, because a new ring is zeroed.
            const u32 prev = r->prb.active_blk ? r->prb.active_blk - 1u : r->nr_blocks - 1;
            ready = read_once(v3_desc(r, prev)->block_status) != TP_STATUS_KERNEL;
        } else {
            // The same for frames: the one stored last lies just before head, and before frame 0
            // comes frame_max.
            ready = __packet_get_status(pkt_frame_at(r, r->head ? r->head - 1 : r->frame_max)) != TP_STATUS_KERNEL;
        }
        if (ready) mask |= POLLIN | POLLRDNORM;
    }
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    spin_lock_bh(&sk->sk_write_queue.lock);
    const ring_state* t = &po->tx_ring;
    if (t->blocks && __packet_get_status(pkt_frame_at(t, t->head)) == TP_STATUS_AVAILABLE) mask |= POLLOUT | POLLWRNORM;
    spin_unlock_bh(&sk->sk_write_queue.lock);
    return mask;
}

// The caller holds the socket's owner lock, so that the ring settings
// (above all the version) cannot change under a ring being made or
// removed.
int packet_set_ring(struct sock* sk, const tpacket_req3* req, bool closing, bool tx) {
    // Makes a ring when tp_block_nr is set and removes one when both counts are 0. The new ring is
    // built aside in fresh, the receive hook is taken off, the rings are exchanged under
    // pg_vec_lock, the hook goes back, and whichever ring is left over is freed at the end.
    pkt_sock* po = pkt_sk(sk);
    ring_state* r = pkt_ring_of(po, tx);
    if (!closing && tx && po->ring_version == TPACKET_V3) {
        pr_warn("Tx-ring is not supported.\n");
        return -EINVAL;
    }
    // An early refusal that saves the work of allocating; the test that decides is repeated under
    // pg_vec_lock.
    if (!closing && (atomic_read(&po->map_count) || packet_ring_pending(r))) return -EBUSY;
    // A receive ring changes where the transmit ring lies in the
    // mapping, and so its colour: not while transmit frames are in flight.
    if (!closing && !tx && packet_ring_pending(&po->tx_ring)) return -EBUSY;

    pkt_ring_block* blocks = nullptr;
    u32 order = 0;
    ring_state fresh = {};
    if (req->tp_block_nr) {
        if (r->blocks) return -EBUSY;
        const u32 hdr_len = po->ring_version == TPACKET_V3 ? TPACKET_ALIGN(sizeof(ring_frame_v3)) + sizeof(sockaddr_ll)
                                                           : TPACKET_ALIGN(sizeof(ring_frame_v1)) + sizeof(sockaddr_ll);
        // The cast refuses 0 and sizes of 2 GiB and more. Whole pages are needed because the
        // blocks are mapped page by page.
        if (static_cast<int>(req->tp_block_size) <= 0 || req->tp_block_size % PAGE_SIZE) return -EINVAL;
        // The private area is held in 16 bits; computed in 64 so that a
        // huge one cannot wrap past the check.
        if (po->ring_version == TPACKET_V3 &&
            (req->tp_sizeof_priv > 0xffff ||
             req->tp_block_size <= static_cast<u64>(BLK_HDR_LEN) + ((static_cast<u64>(req->tp_sizeof_priv) + 7) & ~7ull)))
            return -EINVAL;
        if (req->tp_frame_size < static_cast<u64>(hdr_len) + po->ring_reserve || req->tp_frame_size % 16)
            return -EINVAL;
        // The caller must state the frame count that follows from the rest: blocks of 4096 with
        // frames of 2048 hold 2 each, so 4 blocks need tp_frame_nr 8. The product is taken in 64
        // bits so that it cannot wrap to a match.
        const u32 fpb = req->tp_block_size / req->tp_frame_size;
        if (!fpb || static_cast<u64>(fpb) * req->tp_block_nr != req->tp_frame_nr) return -EINVAL;
        while ((PAGE_SIZE << order) < req->tp_block_size) order++;
        blocks = alloc_blocks(req->tp_block_nr, order);
        if (!blocks) return -ENOMEM;
        fresh.blocks = blocks;
        fresh.nr_blocks = req->tp_block_nr;
        fresh.order = order;
        // Can be less than 1 << order. With 4 KiB pages a 12288-byte block is allocated with order
        // 2, four pages, but only three are used; the fourth is in neither the view nor the
        // mapping, and is freed with the others.
        fresh.pages_per_block = req->tp_block_size / PAGE_SIZE;
        fresh.block_size = req->tp_block_size;
        fresh.frames_per_block = fpb;
        fresh.frame_size = req->tp_frame_size;
        fresh.frame_max = req->tp_frame_nr - 1;
        // Lines the pages' earlier users left under the direct mapping's
        // colour go before the ring is written under its own.
        for (u32 b = 0; b < fresh.nr_blocks; b++)
            for (u32 k = 0; k < fresh.pages_per_block; k++)
                flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(block_page(blocks[b], k))));
        u32 colour = 0;
        if (tx) colour = tx_colour(po);
        if (map_view(&fresh, colour)) {
            free_blocks(blocks, fresh.nr_blocks, order);
            return -ENOMEM;
        }
        // The pages may hold other users' old data, which must not reach a process through the
        // mapping. Zero is also the status of a frame or block that the process does not hold.
        memset(fresh.view, 0, static_cast<size_t>(fresh.nr_blocks) * fresh.block_size);
        if (tx) {
            fresh.pending = static_cast<u32*>(__alloc_percpu(sizeof(u32), sizeof(u32)));
            if (!fresh.pending) {
                unmap_view(&fresh);
                free_blocks(blocks, fresh.nr_blocks, order);
                return -ENOMEM;
            }
        }
        po->ring_hdr_len = hdr_len;
    } else if (req->tp_frame_nr) {
        return -EINVAL;
    }

    // No receive handler may use the old ring once it is swapped.
    spin_lock(&po->hook_lock);
    const bool was_running = test_bit(PKT_HOOK_RUNNING, &po->flags);
    const u16 proto = po->bound_proto;
    // The protocol is kept in proto and reads as 0 until the hook is registered again at the end.
    if (was_running) {
        po->bound_proto = 0;
        __unregister_prot_hook(sk, false);
    }
    spin_unlock(&po->hook_lock);
    // Waits for handlers already running. It can sleep, so it comes after hook_lock is released.
    synchronize_net();

    int err = 0;
    ring_state old = {};
    ring_state old_tx_view = {};
    mutex_lock(&po->pg_vec_lock);
    // Sends may have begun since the first look (they hold pg_vec_lock).
    if (closing || !(atomic_read(&po->map_count) || packet_ring_pending(r) ||
                     (!tx && packet_ring_pending(&po->tx_ring)))) {
        // Transmit completions reach the ring without a lock while its
        // counter is published: hide it and let those running finish
        // before the ring goes or its view moves.
        ring_state* t = &po->tx_ring;
        u32* const tx_pending = t->pending;
        if (tx_pending) {
            __atomic_store_n(&t->pending, nullptr, __ATOMIC_RELAXED);
            synchronize_rcu();
        }
        u32* const fresh_pending = fresh.pending;
        fresh.pending = nullptr;
        // The version-3 timer is tied to the ring that set it up, not to
        // the socket's version setting.
        const bool old_v3 = !tx && r->blocks && r->prb.blk_size;
        // The flag, set under the lock the handler takes, stops it from re-arming. del_timer_sync
        // then waits for a running handler, and must do so without that lock, or each would wait
        // for the other. All this precedes the exchange, since the handler uses the ring's blocks.
        if (old_v3) {
            spin_lock_bh(&sk->sk_receive_queue.lock);
            r->prb.timer_deleted = 1;
            spin_unlock_bh(&sk->sk_receive_queue.lock);
            del_timer_sync(&r->prb.retire_timer);
        }
        // Poll and the room test look at a ring under its queue's lock, so the exchange is made
        // under the same one and they see either the old ring or the new one whole.
        skbuff_queue* q = tx ? &sk->sk_write_queue : &sk->sk_receive_queue;
        spin_lock_bh(&q->lock);
        old = *r;
        fresh.prb = {};
        *r = fresh;
        if (!tx) po->hook.func = r->blocks ? tpacket_rcv : packet_rcv;
        spin_unlock_bh(&q->lock);
        // Drops the packets queued while the previous set-up was in use.
        skb_queue_purge(q);
        if (!tx && r->blocks && po->ring_version == TPACKET_V3) {
            spin_lock_bh(&sk->sk_receive_queue.lock);
            prb_setup(po, r, req);
            spin_unlock_bh(&sk->sk_receive_queue.lock);
        }
        // Closing skips the map_count test, so mappings can still be counted here. The ring goes
        // all the same.
        if (atomic_read(&po->map_count)) pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->map_count));
        // The transmit ring follows the receive ring in the mapping.
        if (!tx && t->blocks && t->view_colour != tx_colour(po)) {
            const ring_state was = *t;
            flush_view(t);
            if (!map_view(t, tx_colour(po))) old_tx_view = was;
        }
        // Published last: a completion that sees it sees the ring whole.
        if (tx) old.pending = tx_pending;
        __atomic_store_n(&t->pending, tx ? fresh_pending : tx_pending, __ATOMIC_RELEASE);
    } else {
        err = -EBUSY;
        // The new ring was never installed, so it takes the old one's place in the clean-up below.
        old = fresh;
    }
    mutex_unlock(&po->pg_vec_lock);

    spin_lock(&po->hook_lock);
    if (was_running) {
        po->bound_proto = proto;
        register_prot_hook(sk);
    }
    spin_unlock(&po->hook_lock);

    if (old.pending) free_percpu(old.pending);
    // Views go before pages, because unmap_view writes cache lines back through the view. Empty
    // states pass through these calls without effect.
    unmap_view(&old_tx_view);
    unmap_view(&old);
    free_blocks(old.blocks, old.nr_blocks, old.order);
    return err;
}

namespace {

// Called when an existing mapping is duplicated or split, not for the first one, which packet_mmap
// counts itself. While the count is above 0, packet_set_ring refuses changes unless the socket is
// closing.
void packet_mm_open(vm_area_struct* area) {
    atomic_inc(&static_cast<pkt_sock*>(area->owner_data)->map_count);
}
void packet_mm_close(vm_area_struct* area) {
    atomic_dec(&static_cast<pkt_sock*>(area->owner_data)->map_count);
}

constexpr vm_operations_struct packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
    .fault = nullptr,
    .map_pages = nullptr,
    .page_mkwrite = nullptr,
    .access = nullptr,
    .name = nullptr,
    .lookup_special_page = nullptr,
};

}  // namespace

int packet_mmap(file*, socket* sock, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    if (area->file_page) return -EINVAL;
    // Keeps packet_set_ring from exchanging a ring while its pages are being inserted.
    mutex_guard g(&po->pg_vec_lock);
    const ring_state* const rings[] = {&po->rx_ring, &po->tx_ring};
    u64 expected = 0;
    for (const ring_state* r : rings)
        if (r->blocks) expected += static_cast<u64>(r->nr_blocks) * r->pages_per_block * PAGE_SIZE;
    // Both rings are mapped at once, receive first and transmit right behind it, and the size must
    // match exactly: 16384 bytes of receive ring and 8192 of transmit ring need an area of 24576.
    const unsigned long size = area->area_end - area->area_start;
    if (!expected || expected != size) return -EINVAL;
    unsigned long at = area->area_start;
    for (const ring_state* r : rings) {
        if (!r->blocks) continue;
        for (u32 b = 0; b < r->nr_blocks; b++)
            for (u32 k = 0; k < r->pages_per_block; k++, at += PAGE_SIZE)
                if (int err = vm_insert_page(area, at, block_page(r->blocks[b], k))) return err;
    }
    // Counted only after each page is in, so an insertion that fails part way leaves map_count as
    // it was.
    atomic_inc(&po->map_count);
    area->owner_data = po;
    area->vm_ops = &packet_mmap_ops;
    return 0;
}
