// 11n receive reordering: one window per block-ack agreement (TID and
// transmitter) holds frames that came early, releases them in sequence
// order, and gives up on holes when its flush timer expires.
#include "11n_rxreorder.h"

#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr u32 SEQ_MASK = 4095;
constexpr u32 HALF = 2048;

void deliver(mwifiex_bss_priv* priv, skbuff* skb) {
    if (priv->rx_deliver)
        priv->rx_deliver(priv, skb);
    else if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP)
        mwifiex_handle_uap_rx_forward(priv, skb);
    else
        mwifiex_process_rx_packet(priv, skb);
}

// Takes the first n slots out, or with `only_contiguous` the filled ones
// from slot 0 up to the first hole, onto q (to be delivered once the lock
// is let go); the rest shift down. Runs under rx_pkt_lock: the receive
// path and the flush timer (another CPU) both move the window.
void collect_slots(mwifiex_rx_reorder_tbl* t, u32 n, bool only_contiguous, skbuff_queue* q) {
    u32 count = 0;
    while (count < n && count < t->win_size) {
        skbuff* s = t->rx_reorder_ptr[count];
        if (!s && only_contiguous) break;
        t->rx_reorder_ptr[count] = nullptr;
        if (s) __skb_queue_tail(q, s);
        count++;
    }
    for (u32 i = 0; i < t->win_size; i++) {
        t->rx_reorder_ptr[i] = i + count < t->win_size ? t->rx_reorder_ptr[i + count] : nullptr;
    }
    t->start_win = (t->start_win + count) & SEQ_MASK;
}

// The slots before new_start, counted modulo the sequence space (the same
// start releases all): a new start that wrapped past 4095 releases only
// the slots before it, not frames still inside the moved window.
void dispatch_until_locked(mwifiex_rx_reorder_tbl* t, u32 new_start, skbuff_queue* q) {
    u32 n = (new_start - t->start_win) & SEQ_MASK;
    if (!n || n > t->win_size) n = t->win_size;
    collect_slots(t, n, false, q);
    t->start_win = new_start & SEQ_MASK;
}

void deliver_all(mwifiex_bss_priv* priv, skbuff_queue* q) {
    while (skbuff* s = __skb_dequeue(q)) deliver(priv, s);
}

void flush_timer_fn(unsigned long data) {
    auto* t = reinterpret_cast<mwifiex_rx_reorder_tbl*>(data);
    mwifiex_bss_priv* priv = t->priv;
    skbuff_queue q;
    __skb_queue_head_init(&q);
    unsigned long flags;
    spin_lock_irqsave(&priv->rx_pkt_lock, flags);
    t->timer_is_set = false;
    int last = -1;
    for (u32 i = 0; i < t->win_size; i++)
        if (t->rx_reorder_ptr[i]) last = static_cast<int>(i);
    if (last >= 0) dispatch_until_locked(t, (t->start_win + last + 1) & SEQ_MASK, &q);
    spin_unlock_irqrestore(&priv->rx_pkt_lock, flags);
    deliver_all(priv, &q);
}

void arm_timer(mwifiex_rx_reorder_tbl* t) {
    u32 ms = t->win_size >= 32 ? t->win_size * 15 : t->win_size * 50;
    mod_timer(&t->timer, jiffies + msecs_to_jiffies(ms));
    t->timer_is_set = true;
}

}  // namespace

void mwifiex_11n_dispatch_pkt_until_start_win(mwifiex_bss_priv* priv, mwifiex_rx_reorder_tbl* t, u32 new_start) {
    skbuff_queue q;
    __skb_queue_head_init(&q);
    unsigned long flags;
    spin_lock_irqsave(&priv->rx_pkt_lock, flags);
    dispatch_until_locked(t, new_start, &q);
    spin_unlock_irqrestore(&priv->rx_pkt_lock, flags);
    deliver_all(priv, &q);
}

mwifiex_rx_reorder_tbl* mwifiex_11n_get_rx_reorder_tbl(mwifiex_bss_priv* priv, int tid, const u8* ta) {
    unsigned long flags;
    spin_lock_irqsave(&priv->rx_reorder_tbl_lock, flags);
    mwifiex_rx_reorder_tbl* t;
    list_for_each_entry(t, &priv->rx_reorder_tbl_ptr, list) {
        if (t->tid == tid && !memcmp(t->ta, ta, 6)) {
            spin_unlock_irqrestore(&priv->rx_reorder_tbl_lock, flags);
            return t;
        }
    }
    spin_unlock_irqrestore(&priv->rx_reorder_tbl_lock, flags);
    return nullptr;
}

namespace {

// The TID's last sequence number before the window: a micro-AP keeps it
// per station (0 for one it does not know), a station per direct-link
// peer or else for its access point.
u16 last_seen_seq(mwifiex_bss_priv* priv, const u8* ta, int tid) {
    if (tid < 0 || tid >= MWIFIEX_MAX_TID) return 0xffff;
    const bool uap = priv->bss_role & MWIFIEX_BSS_ROLE_UAP;
    u16 last = uap ? 0 : priv->rx_seq[tid];
    if (!priv->sta_list.next) return last;
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    if (mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, ta)) last = n->rx_seq[tid];
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    return last;
}

}  // namespace

int mwifiex_11n_create_rx_reorder_tbl(mwifiex_bss_priv* priv, const u8* ta, int tid, u32 win_size, u32 seq_num) {
    if (mwifiex_rx_reorder_tbl* t = mwifiex_11n_get_rx_reorder_tbl(priv, tid, ta)) {
        mwifiex_11n_dispatch_pkt_until_start_win(priv, t, seq_num);
        return 0;
    }
    if (!win_size || win_size > 512) return -EINVAL;
    auto* t = static_cast<mwifiex_rx_reorder_tbl*>(kzalloc(sizeof(mwifiex_rx_reorder_tbl), GFP_KERNEL));
    if (!t) return -ENOMEM;
    t->tid = tid;
    memcpy(t->ta, ta, 6);
    t->start_win = t->init_win = seq_num & SEQ_MASK;
    t->win_size = win_size;
    t->priv = priv;
    u16 last = last_seen_seq(priv, ta, tid);
    t->pre_last = 0xffff;
    if (last != 0xffff && last >= t->start_win) {
        t->start_win = (last + 1u) & SEQ_MASK;
        t->flags |= RXREOR_INIT_WINDOW_SHIFT;
    } else if (last != 0xffff && last != ((t->start_win + SEQ_MASK) & SEQ_MASK)) {
        t->pre_last = last;
    }
    t->rx_reorder_ptr = static_cast<skbuff**>(kcalloc(win_size, sizeof(skbuff*), GFP_KERNEL));
    if (!t->rx_reorder_ptr) {
        kfree(t);
        pr_err("mwifiex: %s: failed to alloc reorder_ptr\n", "mwifiex_11n_create_rx_reorder_tbl");
        return -ENOMEM;
    }
    setup_timer(&t->timer, flush_timer_fn, reinterpret_cast<unsigned long>(t));
    unsigned long flags;
    spin_lock_irqsave(&priv->rx_reorder_tbl_lock, flags);
    list_add_tail(&t->list, &priv->rx_reorder_tbl_ptr);
    spin_unlock_irqrestore(&priv->rx_reorder_tbl_lock, flags);
    return 0;
}

void mwifiex_del_rx_reorder_entry(mwifiex_bss_priv* priv, mwifiex_rx_reorder_tbl* t) {
    if (!t) return;
    // The receive work looks windows up without a lock: it waits.
    mwifiex_pause_rx_work(priv->adapter);
    if (priv->netdev)
        pr_info("mwifiex: %s: receive reordering window for %pM TID %d closed: %u frames waited for a hole, %u "
                "refused\n",
                priv->netdev->name, t->ta, t->tid, t->held, t->dropped);
    mwifiex_11n_dispatch_pkt_until_start_win(priv, t, (t->start_win + t->win_size) & SEQ_MASK);
    del_timer_sync(&t->timer);
    t->timer_is_set = false;
    unsigned long flags;
    spin_lock_irqsave(&priv->rx_reorder_tbl_lock, flags);
    list_del(&t->list);
    spin_unlock_irqrestore(&priv->rx_reorder_tbl_lock, flags);
    kfree(t->rx_reorder_ptr);
    kfree(t);
    mwifiex_resume_rx_work(priv->adapter);
}

void mwifiex_11n_cleanup_reorder_tbl(mwifiex_bss_priv* priv) {
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&priv->rx_reorder_tbl_lock, flags);
        mwifiex_rx_reorder_tbl* t = list_first_entry_or_null(&priv->rx_reorder_tbl_ptr, mwifiex_rx_reorder_tbl, list);
        spin_unlock_irqrestore(&priv->rx_reorder_tbl_lock, flags);
        if (!t) break;
        mwifiex_del_rx_reorder_entry(priv, t);
    }
    for (u16& s : priv->rx_seq) s = 0xffff;
}

void mwifiex_11n_del_rx_reorder_tbl_by_ta(mwifiex_bss_priv* priv, const u8* ta) {
    if (!priv->rx_reorder_tbl_ptr.next) return;
    for (;;) {
        mwifiex_rx_reorder_tbl* found = nullptr;
        unsigned long flags;
        spin_lock_irqsave(&priv->rx_reorder_tbl_lock, flags);
        mwifiex_rx_reorder_tbl* t;
        list_for_each_entry(t, &priv->rx_reorder_tbl_ptr, list) {
            if (!memcmp(t->ta, ta, 6)) {
                found = t;
                break;
            }
        }
        spin_unlock_irqrestore(&priv->rx_reorder_tbl_lock, flags);
        if (!found) return;
        mwifiex_del_rx_reorder_entry(priv, found);
    }
}

int mwifiex_11n_rx_reorder_pkt(mwifiex_bss_priv* priv, u16 seq_num, u16 tid, const u8* ta, u8 pkt_type,
                               skbuff* skb) {
    mwifiex_rx_reorder_tbl* t = mwifiex_11n_get_rx_reorder_tbl(priv, tid, ta);
    if (!t) {
        if (pkt_type != PKT_TYPE_BAR) deliver(priv, skb);
        return 0;
    }
    if (pkt_type == PKT_TYPE_AMSDU && !t->amsdu) {
        deliver(priv, skb);
        return 0;
    }
    u32 seq = seq_num & SEQ_MASK;
    skbuff_queue q;
    __skb_queue_head_init(&q);
    unsigned long flags;
    spin_lock_irqsave(&priv->rx_pkt_lock, flags);
    u32 start = t->start_win, size = t->win_size, end = (start + size - 1) & SEQ_MASK;
    u32 prev_start = start;
    int ret = 0;
    bool shifted = t->flags & RXREOR_INIT_WINDOW_SHIFT;
    t->flags &= ~RXREOR_INIT_WINDOW_SHIFT;
    if (t->pre_last != 0xffff && pkt_type != PKT_TYPE_BAR) {
        // Frames the peer sent before the agreement, after the last one
        // delivered without a window, come after its request when they
        // queued behind it on their way to us: they pass at once, in
        // order, until the first frame of the agreement.
        u32 ahead = (seq - t->pre_last) & SEQ_MASK, gap = (t->init_win - t->pre_last) & SEQ_MASK;
        if (ahead && ahead < gap) {
            t->pre_last = static_cast<u16>(seq);
            __skb_queue_tail(&q, skb);
            goto done;
        }
        t->pre_last = 0xffff;
    }
    if (t->flags & RXREOR_FORCE_NO_DROP) {
        t->flags &= ~RXREOR_FORCE_NO_DROP;
    } else if (shifted && seq < start && seq >= t->init_win) {
        // The sender started its sequence over.
        start = t->start_win = seq;
        end = (start + size - 1) & SEQ_MASK;
    } else {
        bool outside = start + HALF > SEQ_MASK ? (seq >= ((start + HALF) & SEQ_MASK) && seq < start)
                                               : (seq < start || seq >= start + HALF);
        if (outside) {
            ret = -1;
            goto done;
        }
    }
    if (pkt_type == PKT_TYPE_BAR) seq = (seq + size - 1) & SEQ_MASK;
    {
        bool in_window = start <= end ? (seq >= start && seq <= end) : (seq >= start || seq <= end);
        if (!in_window) {
            end = seq;
            start = (seq + SEQ_MASK + 1 - (size - 1)) & SEQ_MASK;
            dispatch_until_locked(t, start, &q);
        }
    }
    if (pkt_type != PKT_TYPE_BAR) {
        u32 idx = seq >= t->start_win ? seq - t->start_win : seq + SEQ_MASK + 1 - t->start_win;
        if (idx >= size || t->rx_reorder_ptr[idx]) {  // a duplicate
            ret = -1;
            goto done;
        }
        t->rx_reorder_ptr[idx] = skb;
        if (idx) t->held++;
    }
    collect_slots(t, size, true, &q);
done:
    if (ret) t->dropped++;
    bool moved = prev_start != t->start_win;
    spin_unlock_irqrestore(&priv->rx_pkt_lock, flags);
    deliver_all(priv, &q);
    if (!t->timer_is_set || moved) arm_timer(t);
    return ret;
}
