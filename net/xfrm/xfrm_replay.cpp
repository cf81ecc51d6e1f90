// Replay protection: the 32-packet window, the bitmap window and extended
// sequence numbers, with the replay events the key managers receive.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/string.h>

#include "xfrm_internal.h"

namespace {

// Tracks which inbound sequence numbers a state has seen and hands out the outbound ones.
// xfrm_init_replay picks one of three function tables for the state. Inbound, the check functions
// test a number and touch nothing but statistics, and the advance functions then record it,
// relying on the check to have refused numbers that are too old. Outbound, the overflow functions
// stamp the next number into the packet's control block and refuse to start over. Advance and
// overflow end in notify, where send_event decides whether the key managers hear of the change.
bool events_on(const xfrm_state* x) { return x->ns && xfrm_net(x->ns)->replay_events; }

bool bmp_test(const xfrm_replay_state_esn* r, u32 bit) { return r->bmp[bit / 32] & (1u << (bit % 32)); }
void bmp_set(xfrm_replay_state_esn* r, u32 bit) { r->bmp[bit / 32] |= 1u << (bit % 32); }
void bmp_clear(xfrm_replay_state_esn* r, u32 bit) { r->bmp[bit / 32] &= ~(1u << (bit % 32)); }

// The bit of a sequence number `diff` below the highest, in a window whose
// highest sits at `pos`.
u32 bmp_bit(u32 pos, u32 diff, u32 w) { return pos >= diff ? pos - diff : w - (diff - pos); }

// Sends an event when the record moved far enough or a timer asks for one.
void send_event(xfrm_state* x, int event, bool changed_enough, const void* cur, void* prev, size_t len) {
    switch (event) {
    case XFRM_REPLAY_UPDATE:
        // A replay_maxdiff of 0 turns off events by distance. Even then, if an earlier timer run
        // found nothing to report and set XFRM_TIME_DEFER, this update goes out as the overdue
        // timeout event.
        if (!x->replay_maxdiff || !changed_enough) {
            if (!(x->xflags & XFRM_TIME_DEFER)) return;
            event = XFRM_REPLAY_TIMEOUT;
        }
        break;
    case XFRM_REPLAY_TIMEOUT:
        // Nothing changed since the last event, so the timer is left unarmed and the flag makes
        // the next update send the event.
        if (!memcmp(cur, prev, len)) {
            x->xflags |= XFRM_TIME_DEFER;
            return;
        }
        break;
    }
    // The reported record becomes the baseline for later comparisons, so both buffers must span
    // len bytes.
    memcpy(prev, cur, len);
    km_notice c = {static_cast<u32>(event), 0, 0, XFRM_MSG_NEWAE, x->ns};
    km_state_notify(x, &c);
    // mod_timer returns 0 if the timer was idle; it is pending again now, so the deferral ends.
    if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage)) x->xflags &= ~XFRM_TIME_DEFER;
}

// ---- The 32-packet window ----

u32 legacy_window(const xfrm_state* x) { return x->props.replay_window < 32 ? x->props.replay_window : 32; }

void xfrm_replay_notify(xfrm_state* x, int event) {
    bool moved = x->replay.seq - x->preplay.seq >= x->replay_maxdiff ||
                 x->replay.oseq - x->preplay.oseq >= x->replay_maxdiff;
    send_event(x, event, moved, &x->replay, &x->preplay, sizeof(x->replay));
}

int xfrm_replay_check(xfrm_state* x, skbuff*, u32 net_seq) {
    u32 seq = ntohl(net_seq);
    u32 w = legacy_window(x);
    if (!w) return 0;
    if (!seq) return -EINVAL;
    if (seq > x->replay.seq) return 0;
    u32 diff = x->replay.seq - seq;
    // Bit 0 of the bitmap is the highest number seen. With 100 on top and a window of 32, number
    // 69 has diff 31 and is still looked up, while 68 is too old.
    if (diff >= w) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (x->replay.bitmap & (1u << diff)) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

// Needs a successful check of this number against the current window first: the else branch shifts
// by the distance below the top, which has to be under 32.
void xfrm_replay_advance(xfrm_state* x, u32 net_seq) {
    u32 w = legacy_window(x);
    if (!w) return;
    u32 seq = ntohl(net_seq);
    if (seq > x->replay.seq) {
        u32 diff = seq - x->replay.seq;
        // A jump of w or more leaves nothing of the old window. Otherwise old bits move up: bitmap
        // 0b101 and a step of 2 give 0b10101.
        x->replay.bitmap = diff < w ? (x->replay.bitmap << diff) | 1 : 1;
        x->replay.seq = seq;
    } else {
        x->replay.bitmap |= 1u << (x->replay.seq - seq);
    }
    if (events_on(x)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

int xfrm_replay_overflow(xfrm_state* x, skbuff* skb) {
    if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT)) return 0;
    XFRM_CB(skb)->seq_low = htonl(++x->replay.oseq);
    // The counter wrapped. Stepping back to 0xFFFFFFFF makes later calls fail too instead of
    // reusing numbers from the start.
    if (!x->replay.oseq) {
        x->replay.oseq--;
        return -EOVERFLOW;
    }
    if (events_on(x)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
    return 0;
}

// ---- The bitmap window ----

void xfrm_replay_notify_esn(xfrm_state* x, int event) {
    xfrm_replay_state_esn* r = x->replay_esn;
    xfrm_replay_state_esn* p = x->preplay_esn;
    bool moved = r->seq - p->seq >= x->replay_maxdiff || r->oseq - p->oseq >= x->replay_maxdiff;
    send_event(x, event, moved, r, p, xfrm_replay_state_esn_len(r));
}

int xfrm_replay_check_bmp(xfrm_state* x, skbuff*, u32 net_seq) {
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    u32 w = r->replay_window;
    if (!w) return 0;
    if (!seq) return -EINVAL;
    if (seq > r->seq) return 0;
    u32 diff = r->seq - seq;
    if (diff >= w) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    // The bitmap is a ring. With window 64, top 100 and number 60, the top sits at 99 % 64 = 35
    // and diff is 40, so the bit is 64 - 5 = 59.
    if (bmp_test(r, bmp_bit((r->seq - 1) % w, diff, w))) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

// Moves the window's top forward by `diff` positions to `seq`.
void bmp_move_top(xfrm_replay_state_esn* r, u32 diff, u32 w) {
    u32 pos = (r->seq - 1) % w;
    if (diff < w) {
        // Skipped numbers have not arrived, but their bits still describe older packets and must
        // be cleared. From top 10 to 13 with window 64, bits 10 and 11 are cleared and bit 12 is
        // set.
        for (u32 i = 1; i < diff; i++) bmp_clear(r, (pos + i) % w);
    } else {
        u32 nr = (w - 1) / 32 + 1;
        for (u32 i = 0; i < nr; i++) r->bmp[i] = 0;
    }
    bmp_set(r, (pos + diff) % w);
}

void xfrm_replay_advance_bmp(xfrm_state* x, u32 net_seq) {
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 w = r->replay_window;
    if (!w) return;
    u32 seq = ntohl(net_seq);
    if (seq > r->seq) {
        bmp_move_top(r, seq - r->seq, w);
        r->seq = seq;
    } else {
        bmp_set(r, bmp_bit((r->seq - 1) % w, r->seq - seq, w));
    }
    if (events_on(x)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

int xfrm_replay_overflow_bmp(xfrm_state* x, skbuff* skb) {
    if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT)) return 0;
    xfrm_replay_state_esn* r = x->replay_esn;
    XFRM_CB(skb)->seq_low = htonl(++r->oseq);
    if (!r->oseq) {
        r->oseq--;
        return -EOVERFLOW;
    }
    if (events_on(x)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
    return 0;
}

// ---- Extended sequence numbers ----

int xfrm_replay_check_esn(xfrm_state* x, skbuff*, u32 net_seq) {
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 w = r->replay_window;
    if (!w) return 0;
    u32 seq = ntohl(net_seq);
    u32 top = r->seq;
    // Wraps while top is below w - 1: top 10 and window 64 give 0xFFFFFFCB, so the window covers
    // the end of one 32-bit round and the start of the next.
    u32 bottom = top - w + 1;
    u32 seq_hi = r->seq_hi;
    if (!seq && !seq_hi && top < w - 1) return -EINVAL;  // sequence 0 never arrives
    // The window lies within one round, so a number below bottom is read as belonging to the next
    // round, and thus as new.
    if (top >= w - 1) {
        if (seq > top || seq < bottom) return 0;
    } else if (seq > top && seq < bottom) {
        return 0;
    }
    // Unsigned wrap gives the right distance across rounds as well: top 10 and seq 0xFFFFFFFE give
    // 12.
    u32 diff = top - seq;
    if (diff >= w) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (bmp_test(r, bmp_bit((top - 1) % w, diff, w))) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

int xfrm_replay_recheck_esn(xfrm_state* x, skbuff* skb, u32 net_seq) {
    // The control block holds the high half the packet was handled with. If the window has since
    // moved so far that the inferred value differs, the packet is refused.
    if (XFRM_CB(skb)->seq_hi != htonl(xfrm_replay_seqhi(x, net_seq))) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    return xfrm_replay_check_esn(x, skb, net_seq);
}

void xfrm_replay_advance_esn(xfrm_state* x, u32 net_seq) {
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 w = r->replay_window;
    if (!w) return;
    u32 seq = ntohl(net_seq);
    u32 top = r->seq;
    u32 seq_hi = xfrm_replay_seqhi(x, net_seq);
    // As a signed value, 1 means the next round, 0 the current one and -1 the previous one, which
    // takes the else branch as an older number.
    s32 wrap = static_cast<s32>(seq_hi - r->seq_hi);
    if ((!wrap && seq > top) || wrap > 0) {
        bmp_move_top(r, seq - top, w);
        r->seq = seq;
        if (wrap > 0) r->seq_hi++;
    } else {
        bmp_set(r, bmp_bit((top - 1) % w, top - seq, w));
    }
    if (events_on(x)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

int xfrm_replay_overflow_esn(xfrm_state* x, skbuff* skb) {
    if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT)) return 0;
    xfrm_replay_state_esn* r = x->replay_esn;
    XFRM_CB(skb)->seq_low = htonl(++r->oseq);
    XFRM_CB(skb)->seq_hi = htonl(r->oseq_hi);
    if (!r->oseq) {
        // The low half rolled over, so the packet's high half is stamped again. When the high half
        // also reaches 0 the 64-bit space is used up, and both halves step back so that later
        // calls fail too.
        XFRM_CB(skb)->seq_hi = htonl(++r->oseq_hi);
        if (!r->oseq_hi) {
            r->oseq--;
            r->oseq_hi--;
            return -EOVERFLOW;
        }
    }
    if (events_on(x)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
    return 0;
}

// The bitmap window's notification is the extended record's.
constexpr xfrm_replay xfrm_replay_legacy = {xfrm_replay_advance, xfrm_replay_check, xfrm_replay_check,
                                            xfrm_replay_notify, xfrm_replay_overflow};
constexpr xfrm_replay xfrm_replay_bmp = {xfrm_replay_advance_bmp, xfrm_replay_check_bmp, xfrm_replay_check_bmp,
                                         xfrm_replay_notify_esn, xfrm_replay_overflow_bmp};
constexpr xfrm_replay xfrm_replay_esn = {xfrm_replay_advance_esn, xfrm_replay_check_esn, xfrm_replay_recheck_esn,
                                         xfrm_replay_notify_esn, xfrm_replay_overflow_esn};

}  // namespace

// Infers the high half from the window's position. With window 64, seq_hi 5 and top 1000, number
// 900 is below bottom 937 and is read as round 6; with top 10, number 0xFFFFFFFE is read as round
// 4.
u32 xfrm_replay_seqhi(xfrm_state* x, u32 net_seq) {
    xfrm_replay_state_esn* r = x->replay_esn;
    if (!(x->props.flags & XFRM_STATE_ESN) || !r) return 0;
    u32 seq = ntohl(net_seq);
    u32 w = r->replay_window;
    u32 top = r->seq;
    u32 bottom = top - w + 1;
    u32 seq_hi = r->seq_hi;
    if (top >= w - 1) {
        if (seq < bottom) seq_hi++;
    } else if (seq >= bottom) {
        seq_hi--;
    }
    return seq_hi;
}
EXPORT_SYMBOL(xfrm_replay_seqhi);

int xfrm_init_replay(xfrm_state* x) {
    xfrm_replay_state_esn* r = x->replay_esn;
    if (!r) {
        x->repl = &xfrm_replay_legacy;
        return 0;
    }
    // Each bitmap word holds 32 positions; a wider window would index past the end.
    if (r->replay_window > r->bmp_len * 32) return -EINVAL;
    if (x->props.flags & XFRM_STATE_ESN) {
        // The extended scheme infers the high half from the window, so a window of 0 is refused
        // here, while the plain bitmap scheme takes it as no checking.
        if (!r->replay_window) return -EINVAL;
        x->repl = &xfrm_replay_esn;
    } else {
        x->repl = &xfrm_replay_bmp;
    }
    return 0;
}
EXPORT_SYMBOL(xfrm_init_replay);
