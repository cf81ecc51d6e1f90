// The GENET data path: the descriptor rings in the controller's register
// space, transmit with its reclaim, the receive poll with its refill, the
// two interrupt handlers, and the set-up and tear-down of the DMA engines.
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/delay.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "bcmgenet.h"

namespace {

constexpr u16 IPPROTO_TCP = 6, IPPROTO_UDP = 17;
constexpr u16 ETH_P_IPV6 = 0x86dd;

// Engine and ring register addresses.
u32 dma_base(genet_priv* priv, bool tx) { return tx ? priv->hw_params->tdma_offset : priv->hw_params->rdma_offset; }
// After the engine's descriptor memory: a 64-byte block per ring, then the
// engine's own registers.
u32 ring_reg(genet_priv* priv, bool tx, unsigned ring, dma_ring_reg r) {
    // With 3 words per descriptor and 256 descriptors, the descriptor memory takes 3 * 4 * 256 =
    // 0xC00 bytes, so the block of ring 16 starts at base + 0xC00 + 16 * 0x40 = base + 0x1000. The
    // register's place inside the block comes from the table held in priv, so a dma_ring_reg value
    // is an index, not an offset.
    return dma_base(priv, tx) + priv->hw_params->words_per_bd * 4 * TOTAL_DESC + ring * 0x40 +
           priv->genet_dma_ring_regs[r];
}
// The engine's registers follow the block of ring DESC_INDEX, hence the + 1: in the example above
// they start 0x40 bytes after the start of that ring's block.
u32 engine_reg(genet_priv* priv, bool tx, dma_reg r) {
    return dma_base(priv, tx) + priv->hw_params->words_per_bd * 4 * TOTAL_DESC + 0x40 * (DESC_INDEX + 1) +
           priv->bcmgenet_dma_regs[r];
}

// Mappings belong to the parent device; map, error check and unmap must name the same one, so they
// go through this helper.
device* dma_dev(genet_priv* priv) { return priv->dev->dev.parent; }

// Takes a kernel virtual address and splits it into page and offset for dma_map_page. The result
// must pass map_failed before it reaches a descriptor.
dma_addr_t map_buffer(genet_priv* priv, void* p, unsigned len, dma_data_direction dir) {
    return dma_map_page(dma_dev(priv), virt_to_page(p), reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1), len,
                        dir);
}
bool map_failed(genet_priv* priv, dma_addr_t a) { return dma_mapping_error(dma_dev(priv), a); }
void unmap_buffer(genet_priv* priv, dma_addr_t a, unsigned len, dma_data_direction dir) {
    dma_unmap_page(dma_dev(priv), a, len, dir);
}

// Writes one transmit descriptor. Nothing is started by this: the hardware takes the descriptor up
// once bcmgenet_xmit moves the ring's producer index past it.
void dmadesc_set(genet_priv* priv, u32 d, dma_addr_t addr, u32 val) {
    // The length and status word goes first.
    genet_writel(priv, d, val);
    // One 32-bit address word is written, so the upper half of a wider dma_addr_t is dropped.
    genet_writel(priv, d + 4, u32(addr));
}

// Byte address of a descriptor in register space. The index counts from the start of the whole
// descriptor memory, not from the start of a ring.
u32 tx_desc(genet_priv* priv, unsigned index) { return priv->tx_bds + index * priv->hw_params->words_per_bd * 4; }
u32 rx_desc(genet_priv* priv, unsigned index) { return priv->rx_bds + index * priv->hw_params->words_per_bd * 4; }

// --- ring interrupt operations

void bcmgenet_tx_ring16_int_enable(genet_priv* priv, genet_tx_ring*) {
    // Ring 16 has its interrupt bits in the first controller (intrl2_0), while the other rings use
    // one bit each in the second. The ring's function pointers hide that difference from the poll
    // and the handlers.
    intrl2_0_writel(priv, INTRL2_CPU_MASK_CLEAR, UMAC_IRQ_TXDMA_BDONE | UMAC_IRQ_TXDMA_PDONE);
}
void bcmgenet_tx_ring16_int_disable(genet_priv* priv, genet_tx_ring*) {
    intrl2_0_writel(priv, INTRL2_CPU_MASK_SET, UMAC_IRQ_TXDMA_BDONE | UMAC_IRQ_TXDMA_PDONE);
}
void bcmgenet_tx_ring_int_enable(genet_priv* priv, genet_tx_ring* ring) {
    intrl2_1_writel(priv, INTRL2_CPU_MASK_CLEAR, 1u << ring->index);
    // int1_mask mirrors the mask register in software: a set bit means the ring's interrupt is
    // masked.
    priv->int1_mask &= ~(1u << ring->index);
}
void bcmgenet_tx_ring_int_disable(genet_priv* priv, genet_tx_ring* ring) {
    intrl2_1_writel(priv, INTRL2_CPU_MASK_SET, 1u << ring->index);
    priv->int1_mask |= 1u << ring->index;
}

// --- transmit

// A linear copy of a frame with the room asked for around it; the offsets
// the checksum offload reads move with the data.
skbuff* copy_with_room(skbuff* skb, u32 headroom, u32 tailroom) {
    // The callers hold the ring's lock with interrupts off, so the allocation must not sleep. The
    // original frame is left alone here; freeing it is up to the caller, whether or not the copy
    // succeeds.
    skbuff* n = alloc_skb(headroom + skb->len + tailroom, GFP_ATOMIC);
    if (!n) return nullptr;
    skb_reserve(n, headroom);
    // Gathers head and fragments into the one linear area, so the copy needs a single descriptor.
    if (skb_copy_bits(skb, 0, skb_put(n, skb->len), int(skb->len))) {
        kfree_skb(n);
        return nullptr;
    }
    // The header offsets count from skb->head, so they shift by the change in headroom. If the
    // data started 16 bytes in and now starts 64 bytes in, shift is 48 and a network header at 30
    // moves to 78. It can be negative when the copy has less headroom.
    const int shift = int(n->data - n->head) - int(skb->data - skb->head);
    n->dev = skb->dev;
    n->tx_queue = skb->tx_queue;
    n->l3_proto = skb->l3_proto;
    n->l3_hdr = u16(skb->l3_hdr + shift);
    n->ip_summed = skb->ip_summed;
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        n->sum_start = u16(skb->sum_start + shift);
        n->sum_offset = skb->sum_offset;
    }
    return n;
}

// Reserves the next slot and advances the three producer-side values together; tx_slots_unwind is
// its exact inverse and must be kept in step. Caller holds the ring's lock and has checked that
// there is room.
void tx_slot_take(genet_tx_ring* ring, genet_cb** cb, u32* desc) {
    genet_priv* priv = ring->priv;
    *cb = &priv->tx_cbs[ring->write_ptr];
    *desc = tx_desc(priv, ring->write_ptr);
    // write_ptr wraps inside the ring's share of the descriptors, while prod_index wraps at the
    // index mask. For a ring covering slots 32 to 63, the 32nd frame slot moves write_ptr from 63
    // back to 32 while prod_index goes from 31 to 32.
    ring->write_ptr = ring->write_ptr == ring->end_ptr ? ring->cb_ptr : ring->write_ptr + 1;
    ring->free_bds--;
    ring->prod_index = (ring->prod_index + 1) & DMA_P_INDEX_MASK;
}

// Gives back the last `n` slots taken (a frame that could not be mapped
// whole): nothing of it was posted, so the hardware never sees them.
void tx_slots_unwind(genet_tx_ring* ring, unsigned n) {
    genet_priv* priv = ring->priv;
    while (n--) {
        // Steps back first, then cleans the slot now pointed at, because write_ptr names the next
        // free slot and not the last one taken.
        ring->write_ptr = ring->write_ptr == ring->cb_ptr ? ring->end_ptr : ring->write_ptr - 1;
        ring->free_bds++;
        ring->prod_index = (ring->prod_index - 1) & DMA_P_INDEX_MASK;
        genet_cb* cb = &priv->tx_cbs[ring->write_ptr];
        // The slot whose mapping failed has no address recorded, so it is stepped over without an
        // unmap. The skb pointer is cleared but not freed: the caller still owns the frame.
        if (cb->dma_addr)
            unmap_buffer(priv, cb->dma_addr, cb->dma_len, DMA_TO_DEVICE);
        cb->skb = nullptr;
        cb->dma_addr = 0;
        cb->dma_len = 0;
    }
}

// Fills the status block's checksum word for a frame that asks for
// offload. The status block is already pushed.
void tx_csum_info(skbuff* skb, unsigned hdr_off) {
    // The block sits at skb->data because bcmgenet_xmit has pushed it, which is why hdr_off, the
    // frame's offset from before the push, has to be passed in.
    auto* status = reinterpret_cast<genet_status_block*>(skb->data);
    u16 proto = be16_to_cpu(skb->l3_proto);
    u32 info = 0;
    unsigned ip_proto = 0;
    // Only a network header inside the buffer's data is read.
    const bool l3_known = skb->l3_hdr != SKB_HDR_UNSET && skb->head + skb->l3_hdr + 10 <= skb->tail;
    const u8* l3 = skb->head + skb->l3_hdr;
    // The protocol number is byte 9 of an IPv4 header and byte 6 of an IPv6 header; the 10 bytes
    // required by l3_known cover both. For IPv6 this is the first next-header value, and extension
    // headers are not walked.
    if (l3_known && proto == ETH_P_IP) ip_proto = l3[9];
    else if (l3_known && proto == ETH_P_IPV6) ip_proto = l3[6];
    if (l3_known && (proto == ETH_P_IP || proto == ETH_P_IPV6)) {
        // sum_start counts from skb->head and the controller's value from the start of the frame.
        // With the frame at 64 and sum_start at 98, start is 34 (14 Ethernet + 20 IPv4); a TCP
        // sum_offset of 16 then gives an offset of 50.
        u32 start = u32(skb->sum_start) - hdr_off;
        u32 offset = start + skb->sum_offset;
        if (ip_proto == IPPROTO_TCP || ip_proto == IPPROTO_UDP) {
            offset |= STATUS_TX_CSUM_LV;
            if (ip_proto == IPPROTO_UDP && proto == ETH_P_IP) offset |= STATUS_TX_CSUM_PROTO_UDP;
            info = start << STATUS_TX_CSUM_START_SHIFT | offset;
        }
    }
    status->tx_csum_info = info;  // the box is little-endian, as the controller
}

// Caller holds the ring's lock.
unsigned __bcmgenet_tx_reclaim(net_device* dev, genet_tx_ring* ring) {
    // Walks from clean_ptr up to the hardware's consumer index, releasing what was sent. Returns
    // the number of frames, not slots, so a pass that frees fragment slots alone returns 0.
    genet_priv* priv = ring->priv;
    // Masking with size - 1 turns the running index into a slot number within the ring, which
    // works because ring sizes are powers of two; any new split of the descriptors must keep to
    // that.
    const unsigned c_index =
        genet_readl(priv, ring_reg(priv, true, ring->index, TDMA_CONS_INDEX)) & (ring->size - 1);
    // With 32 slots, clean_ptr 30 and c_index 2, count is 32 - 30 + 2 = 4: slots 30, 31, 0 and 1.
    // Equal values mean nothing to do, which is unambiguous because bcmgenet_xmit never fills the
    // last free slot.
    const unsigned last = ring->clean_ptr;
    const unsigned count = c_index >= last ? c_index - last : ring->size - last + c_index;
    unsigned pkts = 0;
    for (unsigned i = 0; i < count; ++i) {
        genet_cb* cb = &ring->cbs[(last + i) & (ring->size - 1)];
        if (cb->skb) {
            // The skb pointer is set on the head's slot alone, so bytes and packets are counted
            // once per frame. frame_len leaves out the status block and the padding.
            dev->stats.tx_bytes += cb->frame_len;
            unmap_buffer(priv, cb->dma_addr, cb->dma_len, DMA_TO_DEVICE);
            dev_kfree_skb_any(cb->skb);
            cb->skb = nullptr;
            cb->dma_addr = 0;
            dev->stats.tx_packets++;
            pkts++;
        } else if (cb->dma_addr) {
            // A fragment's slot: it has a mapping but no skb of its own.
            unmap_buffer(priv, cb->dma_addr, cb->dma_len, DMA_TO_DEVICE);
            cb->dma_addr = 0;
        }
        ring->free_bds++;
    }
    netdev_queue* txq = netdev_get_tx_queue(dev, ring->queue);
    // A device being stopped or put to sleep keeps its queues stopped: its
    // rings are about to go.
    if (ring->free_bds > TX_WAKE_THRESHOLD && netif_tx_queue_stopped(txq) && netif_running(dev) &&
        netif_device_present(dev))
        netif_tx_wake_queue(txq);
    ring->clean_ptr = c_index;
    return pkts;
}

// Reclaims under the ring's lock, which bcmgenet_xmit also takes. As long as a pass finds frames
// it returns the full budget and is polled again with the ring's interrupt still masked.
int bcmgenet_tx_poll(napi_struct* napi, int budget) {
    genet_tx_ring* ring = container_of(napi, genet_tx_ring, napi);
    unsigned long flags;
    spin_lock_irqsave(&ring->lock, flags);
    unsigned work = __bcmgenet_tx_reclaim(ring->priv->dev, ring);
    spin_unlock_irqrestore(&ring->lock, flags);
    if (work == 0) {
        // Completion comes before the unmasking. The other way round, an interrupt arriving in
        // between could find the poll still marked as scheduled and fail to start it again.
        napi_complete(napi);
        ring->int_enable(ring->priv, ring);
        return 0;
    }
    return budget;
}

// Sets up one transmit ring over the descriptors first to end - 1, first in software and then in
// its registers. `end` is exclusive, and size must equal end - first.
void bcmgenet_init_tx_ring(genet_priv* priv, unsigned index, unsigned size, unsigned first, unsigned end) {
    genet_tx_ring* ring = &priv->tx_rings[index];
    spin_lock_init(&ring->lock);
    ring->priv = priv;
    netif_napi_add(priv->dev, &ring->napi, bcmgenet_tx_poll, NAPI_WEIGHT);
    ring->index = index;
    u32 flow_period;
    if (index == DESC_INDEX) {
        // Stack queue 0 maps to ring 16 and queue n to ring n - 1; bcmgenet_xmit does the reverse.
        // Queue 3 goes to ring 2, whose `queue` is 2 + 1 = 3 again.
        ring->queue = 0;
        ring->int_enable = bcmgenet_tx_ring16_int_enable;
        ring->int_disable = bcmgenet_tx_ring16_int_disable;
        flow_period = 0;
    } else {
        ring->queue = index + 1;
        ring->int_enable = bcmgenet_tx_ring_int_enable;
        ring->int_disable = bcmgenet_tx_ring_int_disable;
        flow_period = 1536u << 16;
    }
    // cbs and clean_ptr count from the ring's first slot, whereas write_ptr, cb_ptr and end_ptr
    // count from the start of tx_cbs. Mixing the two goes unnoticed on ring 0, where first is 0.
    ring->cbs = priv->tx_cbs + first;
    ring->size = size;
    ring->clean_ptr = 0;
    ring->c_index = 0;
    ring->free_bds = size;
    ring->write_ptr = first;
    ring->cb_ptr = first;
    ring->end_ptr = end - 1;
    ring->prod_index = 0;

    const u32 W = priv->hw_params->words_per_bd;
    // Producer and consumer indexes restart at 0 to agree with prod_index and clean_ptr above; a
    // leftover value would make the first reclaim walk slots that were never filled.
    genet_writel(priv, ring_reg(priv, true, index, TDMA_PROD_INDEX), 0);
    genet_writel(priv, ring_reg(priv, true, index, TDMA_CONS_INDEX), 0);
    genet_writel(priv, ring_reg(priv, true, index, DMA_MBUF_DONE_THRESH), 1);
    genet_writel(priv, ring_reg(priv, true, index, TDMA_FLOW_PERIOD), flow_period);
    genet_writel(priv, ring_reg(priv, true, index, DMA_RING_BUF_SIZE), size << DMA_RING_SIZE_SHIFT | RX_BUF_LENGTH);
    genet_writel(priv, ring_reg(priv, true, index, DMA_START_ADDR), W * first);
    genet_writel(priv, ring_reg(priv, true, index, TDMA_READ_PTR), W * first);
    genet_writel(priv, ring_reg(priv, true, index, TDMA_WRITE_PTR), first);
    // Start and end are given in words and the end is inclusive. With 3 words per descriptor,
    // slots 32 to 63 run from word 96 to word 3 * 64 - 1 = 191.
    genet_writel(priv, ring_reg(priv, true, index, DMA_END_ADDR), W * end - 1);
    // Enabled last, once the ring's state and registers are complete. bcmgenet_fini_tx_napi undoes
    // this and the netif_napi_add above.
    napi_enable(&ring->napi);
}

// --- receive

// A fresh buffer for the slot: allocated and mapped, or an error with the
// slot untouched.
int rx_buffer_new(genet_priv* priv, skbuff** out, dma_addr_t* addr) {
    // The extra SKB_ALIGNMENT bytes pay for the shift below, so rx_buf_len bytes remain after it.
    // Called from the poll, hence GFP_ATOMIC.
    skbuff* skb = alloc_skb(priv->rx_buf_len + SKB_ALIGNMENT, GFP_ATOMIC);
    if (!skb) return -ENOMEM;
    skb->dev = priv->dev;
    // The mask works for a power-of-two alignment. With 64, data ending in 0x10 is 16 bytes off
    // and 48 bytes are reserved; data already aligned is left as it is.
    unsigned misalign = reinterpret_cast<unsigned long>(skb->data) & (SKB_ALIGNMENT - 1);
    if (misalign) skb_reserve(skb, SKB_ALIGNMENT - misalign);
    dma_addr_t a = map_buffer(priv, skb->data, priv->rx_buf_len, DMA_FROM_DEVICE);
    // A mapping failure is reported as -ENOMEM too, so callers treat it like a failed allocation.
    // The new buffer is freed and the outputs stay unwritten.
    if (map_failed(priv, a)) {
        priv->mib.rx_dma_failed++;
        kfree_skb(skb);
        if (priv->msg_enable & NETIF_MSG_RX_ERR) netdev_err(priv->dev, "%s DMA map failed\n", "bcmgenet_rx_refill");
        return -ENOMEM;
    }
    *out = skb;
    *addr = a;
    return 0;
}

// Hands a mapped buffer to a slot and points the descriptor at it. The length and status word is
// left alone, since on receive that is the word rx_one reads back. Whatever the slot held before
// must already have been dealt with.
void rx_slot_set(genet_priv* priv, unsigned index, skbuff* skb, dma_addr_t a) {
    genet_cb* cb = &priv->rx_cbs[index];
    cb->skb = skb;
    cb->dma_addr = a;
    cb->dma_len = priv->rx_buf_len;
    genet_writel(priv, rx_desc(priv, index) + 4, u32(a));
}

// The slot keeps its own buffer (its frame is dropped): mapped for the
// device again. If even that fails the buffer stays with the slot,
// unmapped; the descriptor still names memory the driver owns, never a
// frame handed to the stack.
void rx_slot_keep(genet_priv* priv, unsigned index) {
    genet_cb* cb = &priv->rx_cbs[index];
    dma_addr_t a = map_buffer(priv, cb->skb->data, priv->rx_buf_len, DMA_FROM_DEVICE);
    if (map_failed(priv, a)) {
        priv->mib.rx_dma_failed++;
        cb->dma_addr = 0;
        return;
    }
    rx_slot_set(priv, index, cb->skb, a);
}

// Counts a frame lost to an error. A good frame lost for want of a replacement buffer is counted
// by rx_one in rx_dropped alone.
void rx_drop(net_device* dev) {
    dev->stats.rx_dropped++;
    dev->stats.rx_errors++;
}

// A slot the poll could not give a fresh buffer (allocation or mapping).
void rx_refill_failed(genet_priv* priv) {
    priv->mib.alloc_rx_buff_failed++;
    if (priv->msg_enable & NETIF_MSG_RX_ERR) netdev_err(priv->dev, "Rx refill failed\n");
}

// One received descriptor: deliver its frame if it is good and a fresh
// buffer can take its place; otherwise count and drop it, keeping the
// buffer in the slot.
void rx_one(genet_priv* priv, unsigned index) {
    net_device* dev = priv->dev;
    genet_cb* cb = &priv->rx_cbs[index];
    // An empty slot has no frame to deliver: the loss is counted and the slot gets a buffer if one
    // can be had. If not, it stays empty and this branch runs again on the next round.
    if (!cb->skb) {
        rx_drop(dev);
        skbuff* skb;
        dma_addr_t a;
        if (rx_buffer_new(priv, &skb, &a) == 0)
            rx_slot_set(priv, index, skb, a);
        else
            rx_refill_failed(priv);
        return;
    }
    skbuff* skb = cb->skb;
    // The unmap comes before any look at the buffer, because the status block read below lies
    // inside it and the processor must see what the device wrote. The address may be 0 when
    // rx_slot_keep could not map the buffer again.
    if (cb->dma_addr) unmap_buffer(priv, cb->dma_addr, priv->rx_buf_len, DMA_FROM_DEVICE);
    cb->dma_addr = 0;

    u32 dma_length_status;
    // With 64-byte status blocks the length and flags are taken from the front of the buffer in
    // memory, which saves a register read per frame.
    if (priv->desc_64b_en) {
        dma_length_status = reinterpret_cast<genet_status_block*>(skb->data)->length_status;
    } else {
        dma_length_status = genet_readl(priv, rx_desc(priv, index));
    }
    const u32 dma_flag = dma_length_status & 0xffff;
    const u32 len = dma_length_status >> DMA_BUFLENGTH_SHIFT;
    // What the controller puts before and after the frame.
    const u32 overhead = 2 + (priv->desc_64b_en ? STATUS_BLOCK_LEN : 0) + (priv->crc_fwd_en ? 4 : 0);

    bool good = false;
    // A frame must start and end in the same buffer; there is no code to join a frame spread over
    // several descriptors.
    if ((dma_flag & (DMA_SOP | DMA_EOP)) != (DMA_SOP | DMA_EOP)) {
        if (priv->msg_enable & NETIF_MSG_RX_STATUS) netdev_warn(dev, "dropping fragmented packet!\n");
        rx_drop(dev);
    } else if (dma_flag & DMA_RX_ERROR_MASK) {
        if (priv->msg_enable & NETIF_MSG_RX_STATUS) netdev_err(dev, "dma_flag=0x%x\n", unsigned(dma_flag));
        // Several flags may be set at once and each raises its own counter, but rx_drop is called
        // once, so the totals count frames.
        if (dma_flag & DMA_RX_CRC_ERROR) dev->stats.rx_crc_errors++;
        if (dma_flag & DMA_RX_OV) dev->stats.rx_over_errors++;
        if (dma_flag & DMA_RX_NO) dev->stats.rx_frame_errors++;
        if (dma_flag & DMA_RX_LG) dev->stats.rx_length_errors++;
        rx_drop(dev);
    } else if (len > priv->rx_buf_len || len < overhead + ETH_HLEN) {
        // The length field is 16 bits wide and the buffer 2 KiB: a length
        // that cannot be in the buffer is the controller's error.
        dev->stats.rx_length_errors++;
        rx_drop(dev);
    } else {
        // From here the length is known to lie within the buffer and to exceed the overhead, which
        // the skb_put, pulls and trim below depend on.
        good = true;
    }

    skbuff* fresh;
    dma_addr_t a;
    if (!good) {
        rx_slot_keep(priv, index);
        return;
    }
    // The replacement is obtained before the received buffer is given away, so a shortage costs
    // one frame and not a slot in the ring.
    if (rx_buffer_new(priv, &fresh, &a)) {
        // No buffer to replace this one: its frame is dropped and the
        // buffer stays with the descriptor.
        rx_refill_failed(priv);
        dev->stats.rx_dropped++;
        rx_slot_keep(priv, index);
        return;
    }
    // The slot now belongs to the fresh buffer; the received one is held by the local skb pointer
    // alone until it goes to the stack.
    rx_slot_set(priv, index, fresh, a);

    // The length covers all that the controller wrote. For 134 bytes with a 64-byte block and the
    // checksum forwarded: 134 - 64 - 2 - 4 = 64 bytes delivered. The pulls follow the layout in
    // memory: block, pad, frame.
    skb_put(skb, len);
    if (priv->desc_64b_en) skb_pull(skb, STATUS_BLOCK_LEN);
    // The controller has verified the checksum, so the stack need not do it again. Without the
    // flag ip_summed is left as it was.
    if (priv->desc_rxchk_en && (dma_flag & priv->dma_rx_chk_bit)) skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb_pull(skb, 2);  // the alignment pad
    if (priv->crc_fwd_en) skb_trim(skb, skb->len - 4);
    // Read before eth_type_trans, which pulls the Ethernet header, so that rx_bytes includes the
    // header.
    const u32 delivered = skb->len;
    skb->l3_proto = eth_type_trans(skb, dev);
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += delivered;
    if (dma_flag & DMA_RX_MULT) dev->stats.multicast++;
    napi_gro_receive(&priv->napi, skb);
}

}  // namespace

extern "C" {

// Queues one frame: check for room, pad, prepend the status block, map head and fragments, then
// post it with one register write. NETDEV_TX_BUSY leaves the frame with the caller; NETDEV_TX_OK
// means it was taken over, even when it was dropped.
netdev_tx_t bcmgenet_xmit(skbuff* skb, net_device* dev) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    const unsigned index = skb->tx_queue == 0 ? DESC_INDEX : skb->tx_queue - 1u;
    genet_tx_ring* ring = &priv->tx_rings[index];
    netdev_queue* txq = netdev_get_tx_queue(dev, ring->queue);
    // The room check counts the frame as it came; a copy made below is
    // linear and needs less.
    unsigned nr_frags = skb_shinfo(skb)->frag_count;

    unsigned long flags;
    spin_lock_irqsave(&ring->lock, flags);
    // A frame needs nr_frags + 1 slots and one more must stay free. With 2 fragments and 3 free
    // slots it is refused: filling the ring would make the consumer index equal clean_ptr, which
    // the reclaim reads as empty.
    if (ring->free_bds <= nr_frags + 1) {
        netif_tx_stop_queue(txq);
        netdev_err(dev, "%s: tx ring %d full when queue %d awake\n", "bcmgenet_xmit", int(index), int(ring->queue));
        spin_unlock_irqrestore(&ring->lock, flags);
        return NETDEV_TX_BUSY;
    }

    // Short frames are padded in their own buffer; the frame's length stays.
    if (skb->len < ETH_ZLEN_MIN) {
        const u32 pad = ETH_ZLEN_MIN - skb->len;
        // Padding goes right behind the linear data, so a frame with fragments has to be made
        // linear first: its head's tail is not the end of the frame. The copy keeps the headroom
        // for the status block.
        if (skb_is_nonlinear(skb) || skb_tailroom(skb) < pad) {
            skbuff* n = copy_with_room(skb, skb_headroom(skb), pad);
            dev_kfree_skb_any(skb);
            if (!n) goto out_dropped;
            skb = n;
        }
        memset(skb->tail, 0, pad);
    }

    // Declared without an initialiser because the goto above jumps past it; C++ forbids jumping
    // over an initialised variable. The braces around the head's mapping keep its variables out of
    // the way of the later jumps as well.
    unsigned hdr_off;
    hdr_off = u32(skb->data - skb->head);
    if (priv->desc_64b_en) {
        // The block is written in front of the frame: not into room that
        // another head of the same data may be writing too.
        if (skb_headroom(skb) < STATUS_BLOCK_LEN || skb_header_cloned(skb)) {
            skbuff* n = copy_with_room(skb, STATUS_BLOCK_LEN, ETH_ZLEN_MIN);
            dev_kfree_skb_any(skb);
            if (!n) {
                dev->stats.tx_errors++;
                goto out_dropped;
            }
            skb = n;
            hdr_off = u32(skb->data - skb->head);
        }
        // The offsets from skb->head are unaffected by the push, but skb->data now names the
        // block. From here skb->len includes it, which frame_len below takes off again.
        skb_push(skb, STATUS_BLOCK_LEN);
        if (skb->ip_summed == CHECKSUM_PARTIAL) tx_csum_info(skb, hdr_off);
    }

    // The frame mapped is the one in hand: a copy above has no fragments.
    nr_frags = skb_shinfo(skb)->frag_count;
    {
        // The head: at least the minimum frame goes on the wire.
        genet_cb* cb;
        u32 d;
        tx_slot_take(ring, &cb, &d);
        // The skb goes on the head's slot, which makes the reclaim free the frame when that slot
        // is passed.
        cb->skb = skb;
        // A short frame's padding lies in its own buffer; a frame with
        // fragments is long enough already and maps its head alone.
        u32 L = skb_headlen(skb);
        const u32 min_len = ETH_ZLEN_MIN + (priv->desc_64b_en ? STATUS_BLOCK_LEN : 0);
        // With a 60-byte minimum and a 64-byte block, a 42-byte frame has a head of 106 bytes and
        // is mapped as 124. The extra bytes lie in the tail room arranged above.
        if (nr_frags == 0 && L < min_len) L = min_len;
        dma_addr_t a = map_buffer(priv, skb->data, L, DMA_TO_DEVICE);
        if (map_failed(priv, a)) {
            cb->skb = nullptr;
            priv->mib.tx_dma_failed++;
            if (priv->msg_enable & NETIF_MSG_TX_ERR) netdev_err(dev, "Tx DMA map failed\n");
            // One slot has been taken so far. The frame is freed and NETDEV_TX_OK returned, so the
            // stack does not offer it again.
            tx_slots_unwind(ring, 1);
            dev_kfree_skb_any(skb);
            goto out_unlock;
        }
        cb->dma_addr = a;
        cb->dma_len = L;
        cb->frame_len = skb->len - (priv->desc_64b_en ? STATUS_BLOCK_LEN : 0);
        // The head carries the start flag, and the end flag too if it is the whole frame;
        // otherwise the last fragment carries that one.
        u32 w0 = L << DMA_BUFLENGTH_SHIFT | DMA_SOP | (nr_frags == 0 ? DMA_EOP : 0) |
                 u32(priv->hw_params->qtag_mask) << DMA_TX_QTAG_SHIFT | DMA_TX_APPEND_CRC;
        // The offload needs the status block, since that is where tx_csum_info puts the start and
        // offset the controller works from.
        if (skb->ip_summed == CHECKSUM_PARTIAL && priv->desc_64b_en) w0 |= DMA_TX_DO_CSUM;
        dmadesc_set(priv, d, a, w0);
    }

    for (unsigned k = 0; k < nr_frags; ++k) {
        const skbuff_frag& f = skb_shinfo(skb)->page_frags[k];
        genet_cb* cb;
        u32 d;
        tx_slot_take(ring, &cb, &d);
        // Left null so that the reclaim treats the slot as a fragment: unmapped, but not counted
        // or freed as a frame.
        cb->skb = nullptr;
        dma_addr_t a = dma_map_page(dma_dev(priv), f.frag_page, f.frag_off, f.frag_len, DMA_TO_DEVICE);
        if (map_failed(priv, a)) {
            priv->mib.tx_dma_failed++;
            if (priv->msg_enable & NETIF_MSG_TX_ERR)
                netdev_err(dev, "%s: Tx DMA map failed\n", "bcmgenet_xmit_frag");
            // Nothing of the frame was posted: take every slot back.
            tx_slots_unwind(ring, k + 2);
            dev_kfree_skb_any(skb);
            goto out_unlock;
        }
        cb->dma_addr = a;
        cb->dma_len = f.frag_len;
        dmadesc_set(priv, d, a,
                    u32(f.frag_len) << DMA_BUFLENGTH_SHIFT | u32(priv->hw_params->qtag_mask) << DMA_TX_QTAG_SHIFT |
                        (k == nr_frags - 1 ? DMA_EOP : 0));
    }

    skb_tx_timestamp(skb);
    // This one write hands over the head and its fragments together. It must follow the last
    // descriptor, or the controller could fetch a half-written frame; until it happens,
    // tx_slots_unwind can still take everything back.
    genet_writel(priv, ring_reg(priv, true, ring->index, TDMA_PROD_INDEX), ring->prod_index);
    txq->trans_start = jiffies;
    // The reclaim wakes the queue above the same threshold and under the same lock, so a stop here
    // cannot slip in between its check and its wake.
    if (ring->free_bds <= TX_WAKE_THRESHOLD) netif_tx_stop_queue(txq);
out_unlock:
    spin_unlock_irqrestore(&ring->lock, flags);
    return NETDEV_TX_OK;

out_dropped:
    dev->stats.tx_dropped++;
    spin_unlock_irqrestore(&ring->lock, flags);
    return NETDEV_TX_OK;
}

// Releases what the hardware has finished with; frames not yet sent stay until bcmgenet_fini_dma.
// It must run before bcmgenet_fini_tx_napi, which clears the ring->priv that the reclaim reads.
void bcmgenet_tx_reclaim_all(net_device* dev) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    auto reclaim = [dev](genet_tx_ring* ring) {
        unsigned long flags;
        spin_lock_irqsave(&ring->lock, flags);
        __bcmgenet_tx_reclaim(dev, ring);
        spin_unlock_irqrestore(&ring->lock, flags);
    };
    // With a single queue bcmgenet_init_dma does not set up the priority rings, so their locks and
    // pointers must not be touched.
    if (dev->num_tx_queues > 1)
        for (unsigned i = 0; i < priv->hw_params->tx_queues; ++i) reclaim(&priv->tx_rings[i]);
    reclaim(&priv->tx_rings[DESC_INDEX]);
}

// Handles the frames between the last consumer index and the hardware's producer index, up to the
// budget. Nothing here takes a lock: the receive state is used from this one NAPI context.
int bcmgenet_poll(napi_struct* napi, int budget) {
    genet_priv* priv = container_of(napi, genet_priv, napi);
    const unsigned p_index = genet_readl(priv, ring_reg(priv, false, DESC_INDEX, RDMA_PROD_INDEX)) & DMA_P_INDEX_MASK;
    const unsigned last = priv->rx_c_index;
    // The indexes run over 16 bits: last 65530 and p_index 4 give 65536 - 65530 + 4 = 10 pending.
    const unsigned pending = p_index >= last ? p_index - last : 65536 - last + p_index;
    unsigned processed = 0;
    while (processed < pending && processed < unsigned(budget)) {
        rx_one(priv, priv->rx_read_ptr);
        // The read pointer wraps at the number of descriptors and the consumer index at 16 bits,
        // so the two are advanced separately.
        priv->rx_read_ptr = (priv->rx_read_ptr + 1) % priv->num_rx_bds;
        processed++;
    }
    priv->rx_c_index = (last + processed) & DMA_P_INDEX_MASK;
    // Written after the batch, once rx_one has dealt with the slots: it returns them to the
    // controller, which may then write into their buffers.
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, RDMA_CONS_INDEX), priv->rx_c_index);
    // A batch that used the whole budget stays scheduled with the interrupt masked, since more may
    // be waiting. Otherwise the poll completes first and then unmasks, in the same order as
    // bcmgenet_tx_poll.
    if (processed < unsigned(budget)) {
        napi_complete_done(napi, int(processed));
        intrl2_0_writel(priv, INTRL2_CPU_MASK_CLEAR, UMAC_IRQ_RXDMA_BDONE);
    }
    return int(processed);
}

// Serves receive, transmit ring 16 and the sources outside the data path. It masks a ring's
// interrupt and leaves the work to the poll, which unmasks it when done.
irqreturn_t bcmgenet_isr0(int, void* cookie) {
    auto* priv = static_cast<genet_priv*>(cookie);
    // Sources that are masked may still show as pending; they are filtered out so that they are
    // neither acknowledged nor acted on here.
    u32 stat = genet_readl(priv, INTRL2_0 + INTRL2_CPU_STAT) & ~genet_readl(priv, INTRL2_0 + INTRL2_CPU_MASK_STATUS);
    __atomic_or_fetch(&priv->irq0_stat, stat, __ATOMIC_RELAXED);
    // Acknowledged before the polls are scheduled, so an event arriving later sets its bit anew
    // instead of being wiped with this batch. Just the bits seen are cleared.
    intrl2_0_writel(priv, INTRL2_CPU_CLEAR, stat);

    if ((stat & (UMAC_IRQ_RXDMA_BDONE | UMAC_IRQ_RXDMA_PDONE)) && napi_schedule_prep(&priv->napi)) {
        intrl2_0_writel(priv, INTRL2_CPU_MASK_SET, UMAC_IRQ_RXDMA_BDONE);
        __napi_schedule(&priv->napi);
    }
    genet_tx_ring* ring16 = &priv->tx_rings[DESC_INDEX];
    // napi_schedule_prep fails if the poll is already scheduled, and then the mask is left to
    // whoever scheduled it.
    if ((stat & (UMAC_IRQ_TXDMA_BDONE | UMAC_IRQ_TXDMA_PDONE)) && napi_schedule_prep(&ring16->napi)) {
        ring16->int_disable(priv, ring16);
        __napi_schedule(&ring16->napi);
    }
    if (stat & UMAC_IRQ_WORK_MASK) queue_work(system_wq, &priv->bcmgenet_irq_work);
    if ((priv->hw_params->flags & GENET_HAS_MDIO_INTR) && (stat & (UMAC_IRQ_MDIO_DONE | UMAC_IRQ_MDIO_ERROR))) {
        // The waiter on wq is woken here directly, so the bits are taken out of the saved status
        // again. The update is atomic because irq0_stat is shared with code outside this handler.
        __atomic_and_fetch(&priv->irq0_stat, ~(UMAC_IRQ_MDIO_DONE | UMAC_IRQ_MDIO_ERROR), __ATOMIC_RELAXED);
        wake_up(&priv->wq);
    }
    return IRQ_RET_HANDLED;
}

// Serves the priority rings: bit i of the second interrupt controller belongs to transmit ring i.
// The masking and unmasking work as for ring 16.
irqreturn_t bcmgenet_isr1(int, void* cookie) {
    auto* priv = static_cast<genet_priv*>(cookie);
    u32 stat = genet_readl(priv, INTRL2_1 + INTRL2_CPU_STAT) & ~genet_readl(priv, INTRL2_1 + INTRL2_CPU_MASK_STATUS);
    __atomic_or_fetch(&priv->irq1_stat, stat, __ATOMIC_RELAXED);
    intrl2_1_writel(priv, INTRL2_CPU_CLEAR, stat);
    for (unsigned i = 0; i < priv->hw_params->tx_queues; ++i) {
        genet_tx_ring* ring = &priv->tx_rings[i];
        if ((stat & (1u << i)) && napi_schedule_prep(&ring->napi)) {
            ring->int_disable(priv, ring);
            __napi_schedule(&ring->napi);
        }
    }
    return IRQ_RET_HANDLED;
}

// Counts the stall and wakes the queues. The rings are not reset and no frame is freed, so a ring
// that is still full stops its queue again at the next transmit.
void bcmgenet_timeout(net_device* dev) {
    netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
    dev->stats.tx_errors++;
    netif_tx_wake_all_queues(dev);
}

// Switches on both engines and ring 16 in each. The enable bits of the priority transmit rings are
// set in bcmgenet_init_dma, so this must come after it.
void bcmgenet_enable_dma(genet_priv* priv) {
    const u32 bits = DMA_EN | 1u << (DESC_INDEX + DMA_RING_BUF_EN_SHIFT);
    genet_set_bits(priv, engine_reg(priv, false, DMA_CTRL), bits);
    genet_set_bits(priv, engine_reg(priv, true, DMA_CTRL), bits);
}

void bcmgenet_dma_disable(genet_priv* priv) {
    const u32 bits = DMA_EN | 1u << (DESC_INDEX + DMA_RING_BUF_EN_SHIFT);
    genet_clear_bits(priv, engine_reg(priv, false, DMA_CTRL), bits);
    genet_clear_bits(priv, engine_reg(priv, true, DMA_CTRL), bits);
    // The flush bit is held for 10 microseconds and then released; left set, it would keep the
    // flush asserted. UMAC_TX_FLUSH is an address in the whole register space and the helper takes
    // an offset within the block, hence the subtraction.
    bcmgenet_umac_writel(priv, UMAC_TX_FLUSH - GENET_UMAC_OFF, 1);
    udelay(10);
    bcmgenet_umac_writel(priv, UMAC_TX_FLUSH - GENET_UMAC_OFF, 0);
}

// Stops transmit, waits, then stops receive. A timeout on one engine does not end the sequence:
// the rest still runs and -ETIMEDOUT is returned at the end. It sleeps, so it needs process
// context.
int bcmgenet_dma_teardown(genet_priv* priv) {
    int ret = 0;
    auto stop = [priv, &ret](bool tx) {
        genet_clear_bits(priv, engine_reg(priv, tx, DMA_CTRL), DMA_EN);
        for (int i = 0; i < DMA_TIMEOUT_POLLS; ++i) {
            // Leaves the lambda, not the function. Clearing DMA_EN is a request; the engine is
            // idle once the status register says so, polled about once a microsecond.
            if (genet_readl(priv, engine_reg(priv, tx, DMA_STATUS)) & DMA_DISABLED) return;
            udelay(1);
        }
        netdev_warn(priv->dev, tx ? "Timed out while disabling TX DMA\n" : "Timed out while disabling RX DMA\n");
        ret = -ETIMEDOUT;
    };
    stop(true);
    usleep_range(10000, 20000);  // frames in flight drain
    stop(false);
    u32 mask = 0;
    // Ring enable bits sit above DMA_RING_BUF_EN_SHIFT, one per ring. They are cleared after the
    // engine has been asked to stop.
    for (unsigned i = 0; i < priv->hw_params->rx_queues; ++i) mask |= 1u << (i + DMA_RING_BUF_EN_SHIFT);
    genet_clear_bits(priv, engine_reg(priv, false, DMA_CTRL), mask);
    mask = 0;
    for (unsigned i = 0; i < priv->hw_params->tx_queues; ++i) mask |= 1u << (i + DMA_RING_BUF_EN_SHIFT);
    genet_clear_bits(priv, engine_reg(priv, true, DMA_CTRL), mask);
    return ret;
}

void bcmgenet_fini_tx_napi(genet_priv* priv) {
    auto drop = [](genet_tx_ring* ring) {
        // ring->priv doubles as the mark that bcmgenet_init_tx_ring ran, so rings that were not
        // set up are skipped and a second call does nothing.
        if (!ring->priv) return;
        // Waits for a running poll to finish, so it must not be called with the ring's lock held:
        // the poll takes that lock.
        napi_disable(&ring->napi);
        netif_napi_del(&ring->napi);
        ring->priv = nullptr;
    };
    drop(&priv->tx_rings[DESC_INDEX]);
    for (unsigned i = 0; i < priv->hw_params->tx_queues; ++i) drop(&priv->tx_rings[i]);
}

// Gives back the buffers and slot tables, whether or not their frames were sent. The engines must
// be stopped first, since they could otherwise still access the memory freed here. The null checks
// allow a call after a partial bcmgenet_init_dma or a second call.
void bcmgenet_fini_dma(genet_priv* priv) {
    if (priv->tx_cbs) {
        for (unsigned i = 0; i < priv->num_tx_bds; ++i) {
            genet_cb* cb = &priv->tx_cbs[i];
            if (cb->dma_addr) unmap_buffer(priv, cb->dma_addr, cb->dma_len, DMA_TO_DEVICE);
            if (cb->skb) dev_kfree_skb_any(cb->skb);
        }
        kfree(priv->tx_cbs);
        priv->tx_cbs = nullptr;
    }
    if (priv->rx_cbs) {
        for (unsigned i = 0; i < priv->num_rx_bds; ++i) {
            genet_cb* cb = &priv->rx_cbs[i];
            // Mapping and skb are tested separately because a slot can have one without the other:
            // a receive buffer that rx_slot_keep could not map again has an skb and no address.
            if (cb->dma_addr) unmap_buffer(priv, cb->dma_addr, priv->rx_buf_len, DMA_FROM_DEVICE);
            if (cb->skb) dev_kfree_skb_any(cb->skb);
        }
        kfree(priv->rx_cbs);
        priv->rx_cbs = nullptr;
    }
}

// Builds both directions with ring 16 still disabled; bcmgenet_enable_dma starts it. On failure
// the slot tables are released again and a negative error is returned.
int bcmgenet_init_dma(genet_priv* priv) {
    const bcmgenet_hw_params* hw = priv->hw_params;
    const u32 W = hw->words_per_bd;

    // Receive: ring 16 with every descriptor.
    priv->num_rx_bds = TOTAL_DESC;
    priv->rx_bds = hw->rdma_offset;
    priv->rx_read_ptr = 0;
    priv->rx_c_index = 0;
    // The zeroed table matters: if a buffer cannot be had halfway through, bcmgenet_fini_dma finds
    // nulls in the slots not reached yet and passes over them.
    priv->rx_cbs = static_cast<genet_cb*>(kcalloc(TOTAL_DESC, sizeof(genet_cb), GFP_KERNEL));
    if (!priv->rx_cbs) {
        netdev_err(priv->dev, "failed to initialize RX ring\n");
        return -ENOMEM;
    }
    for (unsigned i = 0; i < TOTAL_DESC; ++i) {
        skbuff* skb;
        dma_addr_t a;
        int err = rx_buffer_new(priv, &skb, &a);
        if (err) {
            bcmgenet_fini_dma(priv);
            netdev_err(priv->dev, "failed to initialize RX ring\n");
            return err;
        }
        rx_slot_set(priv, i, skb, a);
    }
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, RDMA_WRITE_PTR), 0);
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, RDMA_PROD_INDEX), 0);
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, RDMA_CONS_INDEX), 0);
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, DMA_RING_BUF_SIZE),
                 TOTAL_DESC << DMA_RING_SIZE_SHIFT | RX_BUF_LENGTH);
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, DMA_START_ADDR), 0);
    // Word addresses with an inclusive end, as for the transmit rings: 3 words and 256 descriptors
    // end at word 767.
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, DMA_END_ADDR), W * TOTAL_DESC - 1);
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, RDMA_XON_XOFF_THRESH), 5u << 16 | 16);
    genet_writel(priv, ring_reg(priv, false, DESC_INDEX, RDMA_READ_PTR), 0);
    genet_writel(priv, engine_reg(priv, false, DMA_SCB_BURST_SIZE), 0x10);
    genet_writel(priv, engine_reg(priv, true, DMA_SCB_BURST_SIZE), 0x10);

    // Transmit: the priority rings, then ring 16 with the rest.
    priv->tx_bds = hw->tdma_offset;
    priv->num_tx_bds = TOTAL_DESC;
    priv->tx_cbs = static_cast<genet_cb*>(kcalloc(TOTAL_DESC, sizeof(genet_cb), GFP_KERNEL));
    if (!priv->tx_cbs) {
        bcmgenet_fini_dma(priv);
        return -ENOMEM;
    }
    for (unsigned i = 0; i < TOTAL_DESC; ++i) priv->tx_cbs[i].bd_addr = tx_desc(priv, i);

    // With a single queue the priority rings are left out, but ring 16 still starts behind their
    // share of the descriptors, which then goes unused.
    if (priv->dev->num_tx_queues < 2) {
        netdev_warn(priv->dev, "called with non multi queue aware HW\n");
    } else {
        const u32 ctrl_reg = engine_reg(priv, true, DMA_CTRL);
        u32 reg = genet_readl(priv, ctrl_reg);
        // The engine is switched off while the rings and the arbiter are configured. Its former
        // state is kept here and put back with the ring enable bits at the end.
        const u32 dma_enable = reg & DMA_EN;
        genet_writel(priv, ctrl_reg, reg & ~DMA_EN);
        genet_writel(priv, engine_reg(priv, true, DMA_ARB_CTRL), DMA_ARBITER_SP);
        u32 ring_cfg = 0, dma_ctrl = 0, prio[3] = {};
        for (unsigned i = 0; i < hw->tx_queues; ++i) {
            // Rings take equal consecutive shares: with 32 descriptors each, ring 2 gets slots 64
            // to 95.
            bcmgenet_init_tx_ring(priv, i, hw->bds_cnt, i * hw->bds_cnt, (i + 1) * hw->bds_cnt);
            ring_cfg |= 1u << i;
            dma_ctrl |= 1u << (i + DMA_RING_BUF_EN_SHIFT);
            // Six rings share one priority register, and a ring's priority value is its own
            // number. Ring 7 lands in prio[1], field 1.
            prio[i / 6] |= i << ((i % 6) * DMA_PRIO_REG_SHIFT);
        }
        // Ring 16 gets the number after the last priority ring: with four of them, the value 4 in
        // prio[2], field 4.
        prio[DESC_INDEX / 6] |= u32(hw->tx_queues) << ((DESC_INDEX % 6) * DMA_PRIO_REG_SHIFT);
        genet_writel(priv, engine_reg(priv, true, DMA_PRIORITY_0), prio[0]);
        genet_writel(priv, engine_reg(priv, true, DMA_PRIORITY_1), prio[1]);
        genet_writel(priv, engine_reg(priv, true, DMA_PRIORITY_2), prio[2]);
        genet_set_bits(priv, engine_reg(priv, true, DMA_RING_CFG), ring_cfg);
        genet_set_bits(priv, ctrl_reg, dma_ctrl | dma_enable);
    }
    // Ring 16 takes what is left. With 256 descriptors and four rings of 32 it has 128, slots 128
    // to 255; the remainder must be a power of two for the masking in the reclaim.
    bcmgenet_init_tx_ring(priv, DESC_INDEX, TOTAL_DESC - hw->tx_queues * hw->bds_cnt, hw->tx_queues * hw->bds_cnt, TOTAL_DESC);
    return 0;
}

}  // extern "C"
