// The data engine of enhanced retransmission and streaming channels:
// I-frames and S-frames with 16- or 32-bit control fields, the CRC-16
// frame check, sequence windows, acknowledgement, REJ and SREJ recovery,
// poll and final bits, busy conditions, the three timers, and SDU
// reassembly. Every entry runs with the channel lock held.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/crc16.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

namespace {

// These values travel in the two SAR bits of an I-frame's control field, so their numbers are part
// of the wire format and cannot be reordered.
enum : u8 { SAR_UNSEG = 0, SAR_START, SAR_END, SAR_CONTINUE };
// Two-bit S-frame function codes as sent on the wire. l2cap_data_rcv also uses the value as an
// index into by_func, so the order here and the order of that table must agree.
enum : u8 { S_RR = 0, S_REJ, S_RNR, S_SREJ };
// Verdict of l2cap_classify_txseq on a received TxSeq. The _SREJ values arise while selective
// rejects are outstanding. SEQ_INVALID ends in a disconnect request, while SEQ_INVALID_IGNORE just
// drops the frame.
enum txseq_class {
    SEQ_EXPECTED,
    SEQ_EXPECTED_SREJ,
    SEQ_UNEXPECTED,
    SEQ_UNEXPECTED_SREJ,
    SEQ_DUPLICATE,
    SEQ_DUPLICATE_SREJ,
    SEQ_INVALID,
    SEQ_INVALID_IGNORE,
};
// One event type serves two state machines: tx_event handles the values up to EV_EXPLICIT_POLL,
// and the rx_state functions handle the EV_RECV values that stand for a received frame type.
enum ertm_event {
    EV_DATA_REQUEST,
    EV_LOCAL_BUSY_DETECTED,
    EV_LOCAL_BUSY_CLEAR,
    EV_RECV_REQSEQ_AND_FBIT,
    EV_RECV_FBIT,
    EV_RETRANS_TO,
    EV_MONITOR_TO,
    EV_EXPLICIT_POLL,
    EV_RECV_IFRAME,
    EV_RECV_RR,
    EV_RECV_REJ,
    EV_RECV_RNR,
    EV_RECV_SREJ,
};

// A channel in MOVE_WAIT_PREPARE still counts as not moving, so frames keep flowing until the move
// gets past that state.
bool moving(const l2cap_chan* c) { return c->amp_move_state != MOVE_STABLE && c->amp_move_state != MOVE_WAIT_PREPARE; }
bool ext_ctrl(const l2cap_chan* c) { return test_bit(CHF_EXT_CTRL, &c->chan_flags); }
unsigned ctrl_size(const l2cap_chan* c) { return ext_ctrl(c) ? 4 : 2; }

// Sequence numbers run from 0 to tx_window_max and then wrap; with tx_window_max 63, the number
// after 63 is 0.
u16 next_seq(const l2cap_chan* c, u16 s) { return static_cast<u16>((s + 1) % (c->tx_window_max + 1u)); }
// Forward distance from b to a, modulo the sequence space. With tx_window_max 63, a = 2 and b = 60
// give 2 - 60 + 64 = 6. Plain comparison of sequence numbers fails across the wrap, so window
// checks compare these distances instead.
u16 seq_offset(const l2cap_chan* c, u16 a, u16 b) {
    return a >= b ? static_cast<u16>(a - b) : static_cast<u16>(a - b + c->tx_window_max + 1);
}

// ---- Sequence lists ----

void seq_append(seq_list* l, u16 s) {
    const u16 m = l->index_mask;
    // A slot in use means the number is already queued, so a duplicate append changes nothing.
    // Linking it twice would corrupt the chain.
    if (l->index_slots[s & m] != SEQ_LIST_EMPTY) return;
    if (l->list_first == SEQ_LIST_EMPTY)
        l->list_first = s;
    else
        l->index_slots[l->list_last & m] = s;
    l->list_last = s;
    l->index_slots[s & m] = SEQ_LIST_END;
}

// Returns the oldest number, or SEQ_LIST_EMPTY when there is none. Emptying the slot is what lets
// the same number be appended again later.
u16 seq_pop(seq_list* l) {
    const u16 s = l->list_first;
    if (s == SEQ_LIST_EMPTY) return s;
    const u16 m = l->index_mask;
    l->list_first = l->index_slots[s & m];
    l->index_slots[s & m] = SEQ_LIST_EMPTY;
    // The popped number was the last one, so both ends go back to the empty marker that seq_append
    // tests for.
    if (l->list_first == SEQ_LIST_END) l->list_first = l->list_last = SEQ_LIST_EMPTY;
    return s;
}

// Numbers are looked up by their low bits, so the answer is exact only for numbers within one
// window of each other. Callers check the window first.
bool seq_contains(const seq_list* l, u16 s) { return l->index_slots[s & l->index_mask] != SEQ_LIST_EMPTY; }

void seq_clear(seq_list* l) {
    if (l->list_first == SEQ_LIST_EMPTY) return;
    for (u32 i = 0; i <= l->index_mask; ++i) l->index_slots[i] = SEQ_LIST_EMPTY;
    l->list_first = l->list_last = SEQ_LIST_EMPTY;
}

// ---- Control fields ----

u32 pack_control(const l2cap_chan* c, const ertm_control* ctl) {
    if (ext_ctrl(c)) {
        u32 v = (ctl->f_bit ? 2u : 0u) | (static_cast<u32>(ctl->req_seq & 0x3fff) << 2);
        if (ctl->frame_is_s)
            v |= 1u | (static_cast<u32>(ctl->s_function) << 16) | (ctl->p_bit ? 1u << 18 : 0u);
        else
            v |= (static_cast<u32>(ctl->sar_code) << 16) | (static_cast<u32>(ctl->tx_seq & 0x3fff) << 18);
        return v;
    }
    u32 v = (ctl->f_bit ? 0x80u : 0u) | (static_cast<u32>(ctl->req_seq & 0x3f) << 8);
    if (ctl->frame_is_s)
        v |= 1u | (static_cast<u32>(ctl->s_function) << 2) | (ctl->p_bit ? 0x10u : 0u);
    else
        v |= (static_cast<u32>(ctl->tx_seq & 0x3f) << 1) | (static_cast<u32>(ctl->sar_code) << 14);
    return v;
}

// The inverse of pack_control. Fields that the frame type does not carry stay zero from the
// memset, so an I-frame reads as having no poll bit and an S-frame as having tx_seq 0.
void unpack_control(const l2cap_chan* c, u32 v, ertm_control* ctl) {
    memset(ctl, 0, sizeof *ctl);
    ctl->frame_is_s = v & 1;
    if (ext_ctrl(c)) {
        ctl->f_bit = (v >> 1) & 1;
        ctl->req_seq = static_cast<u16>((v >> 2) & 0x3fff);
        if (ctl->frame_is_s) {
            ctl->s_function = (v >> 16) & 3;
            ctl->p_bit = (v >> 18) & 1;
        } else {
            ctl->sar_code = (v >> 16) & 3;
            ctl->tx_seq = static_cast<u16>((v >> 18) & 0x3fff);
        }
        return;
    }
    ctl->f_bit = (v >> 7) & 1;
    ctl->req_seq = static_cast<u16>((v >> 8) & 0x3f);
    if (ctl->frame_is_s) {
        ctl->s_function = (v >> 2) & 3;
        ctl->p_bit = (v >> 4) & 1;
    } else {
        ctl->tx_seq = static_cast<u16>((v >> 1) & 0x3f);
        ctl->sar_code = (v >> 14) & 3;
    }
}

void write_control(const l2cap_chan* c, u8* at, const ertm_control* ctl) {
    const u32 v = pack_control(c, ctl);
    if (ext_ctrl(c))
        put_le32(v, at);
    else
        put_le16(static_cast<u16>(v), at);
}

// Control field and FCS of a queued frame, rewritten in place.
void finish_frame(l2cap_chan* c, skbuff* skb, bool append_fcs) {
    write_control(c, skb->data + L2CAP_HDR_SIZE, l2cap_ctrl(skb));
    if (c->fcs_type != L2CAP_FCS_CRC16) return;
    if (append_fcs) {
        const u16 fcs = crc16(0, skb->data, skb->len);
        put_le16(fcs, skb_put(skb, L2CAP_FCS_SIZE));
    } else {
        put_le16(crc16(0, skb->data, skb->len - L2CAP_FCS_SIZE), skb->data + skb->len - L2CAP_FCS_SIZE);
    }
}

// ---- Timers ----

void start_retrans(l2cap_chan* c) {
    if (!delayed_work_pending(&c->monitor_work) && c->retrans_timeout_ms)
        l2cap_set_timer(c, &c->retrans_work, c->retrans_timeout_ms);
}

// Replaces the retransmission timer with the monitor timer, which watches for the answer to a
// poll.
void start_monitor(l2cap_chan* c) {
    l2cap_clear_timer(c, &c->retrans_work);
    if (c->monitor_timeout_ms) l2cap_set_timer(c, &c->monitor_work, c->monitor_timeout_ms);
}

void start_ack(l2cap_chan* c) { l2cap_set_timer(c, &c->ack_work, L2CAP_DEFAULT_ACK_TO); }

void tx_event(l2cap_chan* c, ertm_control* ctl, skbuff_queue* q, ertm_event ev);

// ---- S-frames ----

void l2cap_send_sframe(l2cap_chan* c, ertm_control* ctl) {
    if (moving(c)) return;
    // A poll cannot carry the final bit as well. The pending flag is cleared even when the frame
    // is a poll.
    if (test_and_clear_bit(ERTM_SEND_FINAL, &c->ertm_flags) && !ctl->p_bit) ctl->f_bit = 1;
    // ERTM_RNR_SENT remembers that the peer was told to stop. When local busy ends, tx_event uses
    // it to decide whether the peer needs an RR to start again.
    if (ctl->s_function == S_RR) clear_bit(ERTM_RNR_SENT, &c->ertm_flags);
    else if (ctl->s_function == S_RNR) set_bit(ERTM_RNR_SENT, &c->ertm_flags);
    // RR, REJ and RNR acknowledge everything before req_seq, which makes a delayed acknowledgement
    // redundant. An SREJ names one missing frame, so it leaves the acknowledgement state alone.
    if (ctl->s_function != S_SREJ) {
        c->seq_last_acked = ctl->req_seq;
        l2cap_clear_timer(c, &c->ack_work);
    }
    const unsigned cs = ctrl_size(c);
    const unsigned fcs = c->fcs_type == L2CAP_FCS_CRC16 ? L2CAP_FCS_SIZE : 0;
    skbuff* skb = bt_skb_alloc(L2CAP_HDR_SIZE + cs + fcs, GFP_KERNEL);
    if (!skb) return;
    u8* p = skb_put(skb, L2CAP_HDR_SIZE + cs);
    // The length in the basic header counts what follows that header: the control field and, if
    // used, the check.
    put_le16(static_cast<u16>(cs + fcs), p);
    put_le16(c->peer_cid, p + 2);
    write_control(c, p + 4, ctl);
    if (fcs) put_le16(crc16(0, skb->data, skb->len), skb_put(skb, fcs));
    skb->tx_priority = 7;
    l2cap_do_send(c, skb);
}

void send_s(l2cap_chan* c, u8 func, u16 req_seq, bool poll, bool final = false) {
    ertm_control ctl = {};
    ctl.frame_is_s = 1;
    ctl.s_function = func;
    ctl.req_seq = req_seq;
    ctl.p_bit = poll;
    ctl.f_bit = final;
    l2cap_send_sframe(c, &ctl);
}

// Picks RNR or RR by the local busy flag. Either way seq_buffer, the next number to hand upward,
// acknowledges what has been taken so far.
void l2cap_send_rr_or_rnr(l2cap_chan* c, bool poll) {
    send_s(c, test_bit(ERTM_LOCAL_BUSY, &c->ertm_flags) ? S_RNR : S_RR, c->seq_buffer, poll);
}

// ---- I-frames ----

int l2cap_ertm_send(l2cap_chan* c) {
    if (c->state != STATE_CONNECTED || test_bit(ERTM_REMOTE_BUSY, &c->ertm_flags) || moving(c)) return 0;
    int sent = 0;
    while (c->tx_unsent_head && c->count_unacked < c->peer_tx_window && c->ertm_tx_state == ERTM_TX_XMIT) {
        skbuff* skb = c->tx_unsent_head;
        ertm_control* ctl = l2cap_ctrl(skb);
        ctl->tx_count = 1;
        // The first frame out answers a pending poll, and clearing the flag keeps later frames
        // from repeating the final bit.
        ctl->f_bit = test_and_clear_bit(ERTM_SEND_FINAL, &c->ertm_flags) ? 1 : 0;
        ctl->req_seq = c->seq_buffer;
        // The frame carries req_seq, so it doubles as an acknowledgement. l2cap_send_ack compares
        // these two fields afterwards to see whether a separate RR is still needed.
        c->seq_last_acked = c->seq_buffer;
        ctl->tx_seq = c->seq_next_tx;
        finish_frame(c, skb, true);
        skbuff* tx = skb_clone(skb, GFP_KERNEL);
        if (!tx) break;
        start_retrans(c);
        c->seq_next_tx = next_seq(c, c->seq_next_tx);
        ++c->count_unacked;
        ++c->count_sent;
        ++sent;
        // Becomes null after the last queued frame, which is how the rest of the code knows that
        // nothing is waiting for a first transmission.
        c->tx_unsent_head = skb_peek_next(skb, &c->tx_queue);
        l2cap_do_send(c, tx);
    }
    return sent;
}

skbuff* find_txseq(skbuff_queue* q, u16 seq) {
    for (skbuff* s = skb_peek(q); s; s = skb_peek_next(s, q))
        if (l2cap_ctrl(s)->tx_seq == seq) return s;
    return nullptr;
}

// Drains resend_seq_list. Each number is looked up on tx_queue again, since a frame listed earlier
// may have been acknowledged in the meantime; such numbers are skipped.
void l2cap_ertm_resend(l2cap_chan* c) {
    if (test_bit(ERTM_REMOTE_BUSY, &c->ertm_flags) || moving(c)) return;
    while (c->resend_seq_list.list_first != SEQ_LIST_EMPTY) {
        const u16 seq = seq_pop(&c->resend_seq_list);
        skbuff* skb = find_txseq(&c->tx_queue, seq);
        if (!skb) continue;
        ertm_control* ctl = l2cap_ctrl(skb);
        ++ctl->tx_count;
        // The count includes the first transmission. With max_transmit 3 a frame can be resent
        // twice, and the third attempt raises the count to 4 and asks for a disconnect. A
        // max_transmit of 0 means no limit.
        if (c->max_transmit && ctl->tx_count > c->max_transmit) {
            l2cap_send_disconn_req(c, ECONNRESET);
            seq_clear(&c->resend_seq_list);
            return;
        }
        // The acknowledgement and final bit are refreshed because the receive side may have
        // advanced since the frame was first sent. The TxSeq stays the same.
        ctl->req_seq = c->seq_buffer;
        ctl->f_bit = test_and_clear_bit(ERTM_SEND_FINAL, &c->ertm_flags) ? 1 : 0;
        // An earlier transmission may still share the frame's data: the
        // control field is written into a copy then.
        skbuff* tx = skb_cloned(skb) ? skb_copy(skb, GFP_KERNEL) : skb_clone(skb, GFP_KERNEL);
        if (!tx) {
            seq_clear(&c->resend_seq_list);
            return;
        }
        *l2cap_ctrl(tx) = *ctl;
        finish_frame(c, tx, false);
        l2cap_do_send(c, tx);
        c->seq_last_acked = c->seq_buffer;
    }
}

// Rebuilds the resend list from rx->req_seq up to the first unsent frame. With 4, 5 and 6
// unacknowledged and req_seq 5, frames 5 and 6 are listed. A poll bit is noted first, so the final
// bit is owed even when there is nothing to resend or the peer is busy.
void l2cap_retransmit_all(l2cap_chan* c, const ertm_control* rx) {
    if (rx->p_bit) set_bit(ERTM_SEND_FINAL, &c->ertm_flags);
    seq_clear(&c->resend_seq_list);
    if (test_bit(ERTM_REMOTE_BUSY, &c->ertm_flags)) return;
    if (!c->count_unacked) return;
    skbuff* s = skb_peek(&c->tx_queue);
    while (s && s != c->tx_unsent_head && l2cap_ctrl(s)->tx_seq != rx->req_seq) s = skb_peek_next(s, &c->tx_queue);
    for (; s && s != c->tx_unsent_head; s = skb_peek_next(s, &c->tx_queue))
        seq_append(&c->resend_seq_list, l2cap_ctrl(s)->tx_seq);
    l2cap_ertm_resend(c);
}

void retransmit_one(l2cap_chan* c, u16 seq) {
    seq_append(&c->resend_seq_list, seq);
    l2cap_ertm_resend(c);
}

// Answers a poll with exactly the kind of frame the state allows. If busy, an RNR carries the
// final bit at once. Otherwise the first I-frame sent takes it, and if l2cap_ertm_send sent none,
// the flag is still set and an RR carries it.
void l2cap_send_i_or_rr_or_rnr(l2cap_chan* c) {
    set_bit(ERTM_SEND_FINAL, &c->ertm_flags);
    if (test_bit(ERTM_LOCAL_BUSY, &c->ertm_flags)) send_s(c, S_RNR, c->seq_buffer, false, true);
    // A poll shows the peer can receive again, so timing of frames still unacknowledged resumes
    // before new ones are sent.
    if (test_and_clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags) && c->count_unacked) start_retrans(c);
    l2cap_ertm_send(c);
    if (!test_bit(ERTM_LOCAL_BUSY, &c->ertm_flags) && test_bit(ERTM_SEND_FINAL, &c->ertm_flags))
        send_s(c, S_RR, c->seq_buffer, false, true);
}

// Acknowledges received frames as cheaply as possible: outgoing I-frames carry the acknowledgement
// if there are any, a large enough backlog gets an RR now, and a smaller one waits for the ack
// timer.
void l2cap_send_ack(l2cap_chan* c) {
    u16 to_ack = seq_offset(c, c->seq_buffer, c->seq_last_acked);
    if (test_bit(ERTM_LOCAL_BUSY, &c->ertm_flags) && c->ertm_rx_state == ERTM_RX_RECV) {
        l2cap_clear_timer(c, &c->ack_work);
        send_s(c, S_RNR, c->seq_buffer, false);
        return;
    }
    if (!test_bit(ERTM_REMOTE_BUSY, &c->ertm_flags)) {
        l2cap_ertm_send(c);
        if (c->seq_buffer == c->seq_last_acked) to_ack = 0;
    }
    // Three quarters of ack_window, rounded down: a window of 5 gives 15 / 4 = 3, so the third
    // unacknowledged frame triggers the RR.
    const u16 threshold = static_cast<u16>(c->ack_window * 3 / 4);
    if (to_ack >= threshold) {
        l2cap_clear_timer(c, &c->ack_work);
        send_s(c, S_RR, c->seq_buffer, false);
        to_ack = 0;
    }
    if (to_ack) start_ack(c);
}

// Frees the frames that req_seq acknowledges, from seq_expected_ack up to but not including
// req_seq. With seq_expected_ack 62, req_seq 1 and tx_window_max 63, frames 62, 63 and 0 go. The
// loop trusts the range, which l2cap_rx has checked before the event gets here.
void l2cap_process_reqseq(l2cap_chan* c, u16 req_seq) {
    if (!c->count_unacked || req_seq == c->seq_expected_ack) return;
    for (u16 s = c->seq_expected_ack; s != req_seq; s = next_seq(c, s)) {
        if (skbuff* skb = find_txseq(&c->tx_queue, s)) {
            skb_unlink(skb, &c->tx_queue);
            if (c->tx_unsent_head == skb) c->tx_unsent_head = nullptr;
            kfree_skb(skb);
            --c->count_unacked;
        }
    }
    c->seq_expected_ack = req_seq;
    // With nothing outstanding there is nothing to time out. If frames remain, the running timer
    // is left as it is.
    if (!c->count_unacked) l2cap_clear_timer(c, &c->retrans_work);
}

// Gives up selective recovery. Held frames are thrown away, so seq_expected_tx must fall back to
// seq_buffer; the first frame not yet delivered is then expected again and the peer has to resend
// from there.
void abort_rx_srej_sent(l2cap_chan* c) {
    c->seq_expected_tx = c->seq_buffer;
    seq_clear(&c->srej_seq_list);
    skb_queue_purge(&c->srej_hold_queue);
    c->ertm_rx_state = ERTM_RX_RECV;
}

// Sends RR or RNR with the poll bit and starts the monitor timer. The caller must move to
// ERTM_TX_WAIT_F itself.
void send_poll(l2cap_chan* c) {
    l2cap_send_rr_or_rnr(c, true);
    c->poll_retries = 1;
    start_monitor(c);
}

// The transmit state machine. In ERTM_TX_XMIT new I-frames may go out; in ERTM_TX_WAIT_F a poll is
// outstanding and they wait on the queue until a final bit arrives. ctl is set for received frames
// and q for data requests; for other events they are null.
void tx_event(l2cap_chan* c, ertm_control* ctl, skbuff_queue* q, ertm_event ev) {
    const bool xmit = c->ertm_tx_state == ERTM_TX_XMIT;
    switch (ev) {
    case EV_DATA_REQUEST:
        // Must be read before the loop empties q. If older frames are still unsent, the head stays
        // on them and the new ones follow in order.
        if (!c->tx_unsent_head) c->tx_unsent_head = skb_peek(q);
        while (skbuff* s = skb_dequeue(q)) skb_queue_tail(&c->tx_queue, s);
        if (xmit) l2cap_ertm_send(c);
        break;
    case EV_LOCAL_BUSY_DETECTED:
        set_bit(ERTM_LOCAL_BUSY, &c->ertm_flags);
        // Frames held for reordering are dropped too, since a busy receiver cannot take them. This
        // comes before l2cap_send_ack, which sends its RNR only in ERTM_RX_RECV.
        if (c->ertm_rx_state == ERTM_RX_SREJ_SENT) abort_rx_srej_sent(c);
        l2cap_send_ack(c);
        break;
    case EV_LOCAL_BUSY_CLEAR:
        clear_bit(ERTM_LOCAL_BUSY, &c->ertm_flags);
        // The peer stopped because of an RNR, so an RR with the poll bit restarts it and asks for
        // proof that it arrived. Without an earlier RNR there is nothing to undo.
        if (test_bit(ERTM_RNR_SENT, &c->ertm_flags)) {
            send_s(c, S_RR, c->seq_buffer, true);
            c->poll_retries = 1;
            start_monitor(c);
            c->ertm_tx_state = ERTM_TX_WAIT_F;
        }
        break;
    case EV_RECV_REQSEQ_AND_FBIT:
        // Acknowledgement comes first, so that the final-bit step below sees the updated
        // count_unacked when deciding whether to restart the retransmission timer.
        l2cap_process_reqseq(c, ctl->req_seq);
        if (xmit) break;
        [[fallthrough]];
    case EV_RECV_FBIT:
        if (!xmit && ctl && ctl->f_bit) {
            // The monitor timer has to go before start_retrans, which does nothing while that
            // timer is pending.
            l2cap_clear_timer(c, &c->monitor_work);
            if (c->count_unacked) start_retrans(c);
            c->poll_retries = 0;
            c->ertm_tx_state = ERTM_TX_XMIT;
        }
        break;
    case EV_EXPLICIT_POLL:
        if (!xmit) break;
        send_poll(c);
        // The poll already carried the acknowledgement.
        l2cap_clear_timer(c, &c->ack_work);
        c->ertm_tx_state = ERTM_TX_WAIT_F;
        break;
    case EV_RETRANS_TO:
        if (!xmit) break;
        send_poll(c);
        c->ertm_tx_state = ERTM_TX_WAIT_F;
        break;
    case EV_MONITOR_TO:
        if (xmit) break;
        // poll_retries starts at 1 with the first poll. With max_transmit 3 the poll is repeated
        // at counts 1 and 2, and the next timeout finds 3 and gives up. A max_transmit of 0 polls
        // without limit.
        if (!c->max_transmit || c->poll_retries < c->max_transmit) {
            l2cap_send_rr_or_rnr(c, true);
            start_monitor(c);
            ++c->poll_retries;
        } else {
            l2cap_send_disconn_req(c, ECONNABORTED);
        }
        break;
    default: break;
    }
}

void pass_to_tx(l2cap_chan* c, ertm_control* ctl) { tx_event(c, ctl, nullptr, EV_RECV_REQSEQ_AND_FBIT); }
void pass_to_tx_fbit(l2cap_chan* c, ertm_control* ctl) { tx_event(c, ctl, nullptr, EV_RECV_FBIT); }

// ---- Reassembly ----

void reasm_clear(l2cap_chan* c) {
    kfree_skb(c->reasm_sdu);
    c->reasm_sdu = nullptr;
    c->reasm_sdu_len = 0;
}

// Takes over skb in every case: it is handed to recv, copied into the SDU under construction, or
// freed. The one exit that keeps a partial SDU is success; on failure reasm_sdu is dropped and the
// error goes back to the caller, which in ERTM mode leads to a disconnect.
int l2cap_reassemble_sdu(l2cap_chan* c, skbuff* skb, const ertm_control* ctl) {
    int err = -EINVAL;
    switch (ctl->sar_code) {
    case SAR_UNSEG:
        if (c->reasm_sdu) break;
        err = c->ops->recv(c, skb);
        if (!err) return 0;
        break;
    case SAR_START: {
        // A start fragment is wrong while another SDU is still being built, and it must be long
        // enough to hold the SDU length.
        if (c->reasm_sdu || skb->len < L2CAP_SDULEN_SIZE) break;
        const u16 len = get_le16(skb->data);
        skb_pull(skb, L2CAP_SDULEN_SIZE);
        if (len > c->in_mtu) {
            err = -EMSGSIZE;
            break;
        }
        // A start fragment has to leave something for later fragments; an SDU that fits whole
        // belongs in an unsegmented frame.
        if (skb->len >= len) break;
        c->reasm_sdu = bt_skb_alloc(len, GFP_KERNEL);
        if (!c->reasm_sdu) {
            err = -ENOMEM;
            break;
        }
        c->reasm_sdu_len = len;
        memcpy(skb_put(c->reasm_sdu, skb->len), skb->data, skb->len);
        kfree_skb(skb);
        return 0;
    }
    case SAR_CONTINUE:
    case SAR_END: {
        skbuff* sdu = c->reasm_sdu;
        if (!sdu) break;
        const u32 total = sdu->len + skb->len;
        // Checked before the copy, so the buffer of reasm_sdu_len bytes cannot overflow. For an
        // SDU of 100 bytes with 80 collected, a continuation must bring fewer than 20 and the end
        // fragment exactly 20.
        if (ctl->sar_code == SAR_CONTINUE ? total >= c->reasm_sdu_len : total != c->reasm_sdu_len) break;
        memcpy(skb_put(sdu, skb->len), skb->data, skb->len);
        kfree_skb(skb);
        if (ctl->sar_code == SAR_CONTINUE) return 0;
        err = c->ops->recv(c, sdu);
        // On success recv has taken over the SDU, so the pointer is forgotten rather than freed.
        if (!err) {
            c->reasm_sdu = nullptr;
            c->reasm_sdu_len = 0;
            return 0;
        }
        reasm_clear(c);
        return err;
    }
    }
    kfree_skb(skb);
    reasm_clear(c);
    return err;
}

// ---- Receiving ----

txseq_class l2cap_classify_txseq(l2cap_chan* c, u16 txseq) {
    auto off = [c](u16 x) { return seq_offset(c, x, c->seq_last_acked); };
    // When the window is at most half of the sequence space, a number outside it is dropped; with
    // a larger window it is treated as a protocol error. For tx_window_max 63 the limit is 32.
    const bool ignorable = c->tx_window <= (c->tx_window_max + 1) / 2;
    if (c->ertm_rx_state == ERTM_RX_SREJ_SENT) {
        if (off(txseq) >= c->tx_window) return ignorable ? SEQ_INVALID_IGNORE : SEQ_INVALID;
        // The peer answers selective rejects in the order they were sent, so the head of the list
        // is the retransmission due next. Another listed number means that earlier answers were
        // lost.
        if (c->srej_seq_list.list_first == txseq) return SEQ_EXPECTED_SREJ;
        if (find_txseq(&c->srej_hold_queue, txseq)) return SEQ_DUPLICATE_SREJ;
        if (seq_contains(&c->srej_seq_list, txseq)) return SEQ_UNEXPECTED_SREJ;
    }
    if (txseq == c->seq_expected_tx) return off(txseq) >= c->tx_window ? SEQ_INVALID : SEQ_EXPECTED;
    if (off(txseq) < off(c->seq_expected_tx)) return SEQ_DUPLICATE;
    if (off(txseq) >= c->tx_window) return ignorable ? SEQ_INVALID_IGNORE : SEQ_INVALID;
    return SEQ_UNEXPECTED;
}

// Requests the numbers missing before txseq and moves the expectation past it. With 5 expected and
// 8 received, SREJs go out for 5, 6 and 7 and seq_expected_tx becomes 9. Numbers are recorded even
// during a move, when no SREJ is sent.
void l2cap_send_srej(l2cap_chan* c, u16 txseq) {
    for (u16 s = c->seq_expected_tx; s != txseq; s = next_seq(c, s)) {
        if (find_txseq(&c->srej_hold_queue, s)) continue;
        if (!moving(c)) send_s(c, S_SREJ, s, false);
        seq_append(&c->srej_seq_list, s);
    }
    c->seq_expected_tx = next_seq(c, txseq);
}

// Repeats the SREJ for the newest missing frame, as the reply to a poll during recovery. With
// nothing missing it sends nothing.
void send_srej_tail(l2cap_chan* c) {
    if (c->srej_seq_list.list_first == SEQ_LIST_EMPTY) return;
    send_s(c, S_SREJ, c->srej_seq_list.list_last, false);
}

// Called when a retransmission arrives ahead of earlier ones. Numbers before txseq are requested
// again and go to the back of the list, matching the order of the new answers. With 3, 4, 5 listed
// and 4 received, 3 is requested again and the list becomes 5, 3.
void send_srej_list(l2cap_chan* c, u16 txseq) {
    const u16 initial = c->srej_seq_list.list_first;
    do {
        const u16 s = seq_pop(&c->srej_seq_list);
        if (s == txseq || s == SEQ_LIST_EMPTY) break;
        send_s(c, S_SREJ, s, false);
        seq_append(&c->srej_seq_list, s);
    } while (c->srej_seq_list.list_first != initial);
}

void hold(l2cap_chan* c, skbuff* skb) { skb_queue_tail(&c->srej_hold_queue, skb); }

// Delivers held frames for as long as the next number in sequence is present. It stops at a gap or
// when recv makes the channel busy. Once the hold queue is empty the recovery is over and the
// backlog is acknowledged; otherwise the state stays ERTM_RX_SREJ_SENT.
int deliver_held(l2cap_chan* c) {
    while (!test_bit(ERTM_LOCAL_BUSY, &c->ertm_flags)) {
        skbuff* skb = find_txseq(&c->srej_hold_queue, c->seq_buffer);
        if (!skb) break;
        skb_unlink(skb, &c->srej_hold_queue);
        c->seq_buffer = next_seq(c, c->seq_buffer);
        // Copied out because l2cap_reassemble_sdu may free the frame that holds it.
        ertm_control ctl = *l2cap_ctrl(skb);
        if (int err = l2cap_reassemble_sdu(c, skb, &ctl)) return err;
    }
    if (skb_queue_empty(&c->srej_hold_queue)) {
        c->ertm_rx_state = ERTM_RX_RECV;
        l2cap_send_ack(c);
    }
    return 0;
}

// The peer asks for everything from req_seq on. A request for seq_next_tx names a frame not yet
// sent, and a frame already at its transmission limit cannot go again; both end in a disconnect
// request.
void l2cap_handle_rej(l2cap_chan* c, ertm_control* ctl) {
    if (ctl->req_seq == c->seq_next_tx) {
        l2cap_send_disconn_req(c, ECONNRESET);
        return;
    }
    skbuff* skb = find_txseq(&c->tx_queue, ctl->req_seq);
    if (skb && c->max_transmit && l2cap_ctrl(skb)->tx_count >= c->max_transmit) {
        l2cap_send_disconn_req(c, ECONNRESET);
        return;
    }
    clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags);
    pass_to_tx(c, ctl);
    if (ctl->f_bit) {
        if (!test_and_clear_bit(ERTM_REJ_ACTIONED, &c->ertm_flags)) l2cap_retransmit_all(c, ctl);
    } else {
        l2cap_retransmit_all(c, ctl);
        l2cap_ertm_send(c);
        // Frames were just resent while a poll is outstanding. The flag stops the final-bit answer
        // to that poll from resending them a second time.
        if (c->ertm_tx_state == ERTM_TX_WAIT_F) set_bit(ERTM_REJ_ACTIONED, &c->ertm_flags);
    }
}

// The peer asks for a single frame. The checks match those for REJ, except that a number no longer
// on tx_queue is ignored.
void l2cap_handle_srej(l2cap_chan* c, ertm_control* ctl) {
    if (ctl->req_seq == c->seq_next_tx) {
        l2cap_send_disconn_req(c, ECONNRESET);
        return;
    }
    skbuff* skb = find_txseq(&c->tx_queue, ctl->req_seq);
    if (!skb) return;
    if (c->max_transmit && l2cap_ctrl(skb)->tx_count >= c->max_transmit) {
        l2cap_send_disconn_req(c, ECONNRESET);
        return;
    }
    clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags);
    // With the poll bit, req_seq also acknowledges the frames before it, so the full
    // acknowledgement step runs. Without it, req_seq names just the wanted frame and only the
    // final bit is passed on; earlier frames may still be missing at the peer.
    if (ctl->p_bit) {
        pass_to_tx(c, ctl);
        set_bit(ERTM_SEND_FINAL, &c->ertm_flags);
        retransmit_one(c, ctl->req_seq);
        l2cap_ertm_send(c);
        if (c->ertm_tx_state == ERTM_TX_WAIT_F) {
            set_bit(ERTM_SREJ_ACTIONED, &c->ertm_flags);
            c->seq_srej_saved = ctl->req_seq;
        }
    } else {
        pass_to_tx_fbit(c, ctl);
        if (ctl->f_bit) {
            // A final SREJ repeating a request already served during the poll is skipped once.
            // Both the saved number and the flag must match, otherwise the frame is sent.
            if (c->seq_srej_saved != ctl->req_seq || !test_and_clear_bit(ERTM_SREJ_ACTIONED, &c->ertm_flags))
                retransmit_one(c, ctl->req_seq);
        } else {
            retransmit_one(c, ctl->req_seq);
            if (c->ertm_tx_state == ERTM_TX_WAIT_F) {
                set_bit(ERTM_SREJ_ACTIONED, &c->ertm_flags);
                c->seq_srej_saved = ctl->req_seq;
            }
        }
    }
}

// `skb` (an I-frame, or none for S-frames) is consumed.
int rx_state_recv(l2cap_chan* c, ertm_control* ctl, skbuff* skb, ertm_event ev) {
    int err = 0;
    switch (ev) {
    case EV_RECV_IFRAME:
        switch (l2cap_classify_txseq(c, ctl->tx_seq)) {
        case SEQ_EXPECTED:
            pass_to_tx(c, ctl);
            // The acknowledgement above still counts, but the payload is dropped and
            // seq_expected_tx does not move, so the peer must send the frame again after the busy
            // condition ends.
            if (test_bit(ERTM_LOCAL_BUSY, &c->ertm_flags)) break;
            c->seq_expected_tx = next_seq(c, ctl->tx_seq);
            // Advanced before delivery: recv may report the channel busy from within the call, and
            // the RNR then sent must already acknowledge this frame.
            c->seq_buffer = c->seq_expected_tx;
            {
                const ertm_control rx = *ctl;
                err = l2cap_reassemble_sdu(c, skb, &rx);
                skb = nullptr;
                if (err) return err;
                // The final bit answers a poll of ours, so frames the peer has not acknowledged
                // are resent unless a REJ already caused that.
                if (rx.f_bit && !test_and_clear_bit(ERTM_REJ_ACTIONED, &c->ertm_flags)) {
                    ertm_control cleared = rx;
                    cleared.f_bit = 0;
                    l2cap_retransmit_all(c, &cleared);
                    l2cap_ertm_send(c);
                }
            }
            if (!test_bit(ERTM_LOCAL_BUSY, &c->ertm_flags)) l2cap_send_ack(c);
            break;
        case SEQ_UNEXPECTED:
            pass_to_tx(c, ctl);
            if (test_bit(ERTM_LOCAL_BUSY, &c->ertm_flags)) break;
            // The first gap. This frame is kept, SREJs go out for the missing numbers, and from
            // here on rx_state_srej_sent takes over until the gap is filled.
            hold(c, skb);
            skb = nullptr;
            clear_bit(ERTM_SREJ_ACTIONED, &c->ertm_flags);
            seq_clear(&c->srej_seq_list);
            l2cap_send_srej(c, ctl->tx_seq);
            c->ertm_rx_state = ERTM_RX_SREJ_SENT;
            break;
        case SEQ_DUPLICATE: pass_to_tx(c, ctl); break;
        case SEQ_INVALID_IGNORE: break;
        default: l2cap_send_disconn_req(c, ECONNRESET); break;
        }
        break;
    case EV_RECV_RR:
        pass_to_tx(c, ctl);
        if (ctl->f_bit) {
            clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags);
            if (!test_and_clear_bit(ERTM_REJ_ACTIONED, &c->ertm_flags) && !moving(c)) {
                ertm_control cleared = *ctl;
                cleared.f_bit = 0;
                l2cap_retransmit_all(c, &cleared);
            }
            l2cap_ertm_send(c);
        } else if (ctl->p_bit) {
            // A poll must be answered with a final bit, here by an I-frame, RNR or RR.
            l2cap_send_i_or_rr_or_rnr(c);
        } else {
            if (test_and_clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags) && c->count_unacked) start_retrans(c);
            l2cap_ertm_send(c);
        }
        break;
    case EV_RECV_RNR:
        set_bit(ERTM_REMOTE_BUSY, &c->ertm_flags);
        pass_to_tx(c, ctl);
        if (ctl->p_bit) {
            set_bit(ERTM_SEND_FINAL, &c->ertm_flags);
            l2cap_send_rr_or_rnr(c, false);
        }
        // Comes after pass_to_tx, which may have started this timer on a final bit. A busy peer is
        // not expected to acknowledge, so timing out on it would be pointless.
        l2cap_clear_timer(c, &c->retrans_work);
        seq_clear(&c->resend_seq_list);
        break;
    case EV_RECV_REJ: l2cap_handle_rej(c, ctl); break;
    case EV_RECV_SREJ: l2cap_handle_srej(c, ctl); break;
    default: break;
    }
    kfree_skb(skb);
    return err;
}

// Receiving with selective rejects outstanding. New I-frames go to the hold queue even when in
// order among themselves, because an earlier one is missing; delivery resumes through deliver_held
// when the requested frame comes in.
int rx_state_srej_sent(l2cap_chan* c, ertm_control* ctl, skbuff* skb, ertm_event ev) {
    int err = 0;
    switch (ev) {
    case EV_RECV_IFRAME:
        switch (l2cap_classify_txseq(c, ctl->tx_seq)) {
        case SEQ_EXPECTED:
            pass_to_tx(c, ctl);
            hold(c, skb);
            skb = nullptr;
            c->seq_expected_tx = next_seq(c, ctl->tx_seq);
            break;
        case SEQ_EXPECTED_SREJ:
            // The arriving number is the head of the list, so the pop removes exactly it.
            seq_pop(&c->srej_seq_list);
            pass_to_tx(c, ctl);
            hold(c, skb);
            skb = nullptr;
            err = deliver_held(c);
            break;
        case SEQ_UNEXPECTED:
            hold(c, skb);
            skb = nullptr;
            pass_to_tx(c, ctl);
            l2cap_send_srej(c, ctl->tx_seq);
            break;
        case SEQ_UNEXPECTED_SREJ:
            hold(c, skb);
            skb = nullptr;
            pass_to_tx(c, ctl);
            send_srej_list(c, ctl->tx_seq);
            break;
        case SEQ_DUPLICATE_SREJ: pass_to_tx(c, ctl); break;
        case SEQ_DUPLICATE:
        case SEQ_INVALID_IGNORE: break;
        default: l2cap_send_disconn_req(c, ECONNRESET); break;
        }
        break;
    case EV_RECV_RR:
        pass_to_tx(c, ctl);
        if (ctl->f_bit) {
            clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags);
            if (!test_and_clear_bit(ERTM_REJ_ACTIONED, &c->ertm_flags)) {
                ertm_control cleared = *ctl;
                cleared.f_bit = 0;
                l2cap_retransmit_all(c, &cleared);
            }
            l2cap_ertm_send(c);
        } else if (ctl->p_bit) {
            if (test_and_clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags) && c->count_unacked) start_retrans(c);
            // Set before the SREJ is sent, so that l2cap_send_sframe puts the final bit on it as
            // the answer to the poll.
            set_bit(ERTM_SEND_FINAL, &c->ertm_flags);
            send_srej_tail(c);
        } else {
            if (test_and_clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags) && c->count_unacked) start_retrans(c);
            l2cap_send_ack(c);
        }
        break;
    case EV_RECV_RNR:
        set_bit(ERTM_REMOTE_BUSY, &c->ertm_flags);
        pass_to_tx(c, ctl);
        if (ctl->p_bit)
            send_srej_tail(c);
        else
            send_s(c, S_RR, c->seq_buffer, false);
        break;
    case EV_RECV_REJ: l2cap_handle_rej(c, ctl); break;
    case EV_RECV_SREJ: l2cap_handle_srej(c, ctl); break;
    default: break;
    }
    kfree_skb(skb);
    return err;
}

// After a move the channel sends on another link: unacknowledged frames
// go again from the peer's ReqSeq, in PDUs of that link's size.
void move_resync(l2cap_chan* c, u16 req_seq) {
    l2cap_process_reqseq(c, req_seq);
    c->tx_unsent_head = skb_peek(&c->tx_queue);
    c->seq_next_tx = req_seq;
    c->count_unacked = 0;
    if (l2cap_conn* conn = c->conn)
        conn->link_mtu = c->amp_logical ? c->amp_logical->conn->hdev->block_mtu : conn->hdev->acl_mtu;
}

// The responder of a move waits for the initiator's poll.
int rx_state_wait_p(l2cap_chan* c, ertm_control* ctl, skbuff* skb, ertm_event ev) {
    if (!ctl->p_bit) {
        kfree_skb(skb);
        return -EPROTO;
    }
    move_resync(c, ctl->req_seq);
    c->ertm_rx_state = ERTM_RX_RECV;
    l2cap_send_i_or_rr_or_rnr(c);
    if (ev == EV_RECV_IFRAME) {
        kfree_skb(skb);
        return -EPROTO;
    }
    // The poll is answered above; answered again it would put a second
    // final frame on the air.
    ertm_control answered = *ctl;
    answered.p_bit = 0;
    return rx_state_recv(c, &answered, nullptr, ev);
}

// The initiator of a move waits for the answer to its poll.
int rx_state_wait_f(l2cap_chan* c, ertm_control* ctl, skbuff* skb, ertm_event ev) {
    if (!ctl->f_bit) {
        kfree_skb(skb);
        return -EPROTO;
    }
    // The move setup marked the peer busy to hold back sending. This has to be undone before
    // rx_state_recv, or l2cap_ertm_send would send nothing.
    clear_bit(ERTM_REMOTE_BUSY, &c->ertm_flags);
    c->ertm_rx_state = ERTM_RX_RECV;
    move_resync(c, ctl->req_seq);
    return rx_state_recv(c, ctl, skb, ev);
}

// Common entry for frames in ERTM mode; skb is consumed on each path. With seq_next_tx 10 and
// seq_expected_ack 6, a req_seq from 6 to 10 is valid, while 12 gives a distance of 62 against the
// allowed 4.
int l2cap_rx(l2cap_chan* c, ertm_control* ctl, skbuff* skb, ertm_event ev) {
    // A ReqSeq acknowledging frames never sent is a protocol error.
    if (seq_offset(c, c->seq_next_tx, ctl->req_seq) > seq_offset(c, c->seq_next_tx, c->seq_expected_ack)) {
        l2cap_send_disconn_req(c, ECONNRESET);
        kfree_skb(skb);
        return 0;
    }
    switch (c->ertm_rx_state) {
    case ERTM_RX_RECV: return rx_state_recv(c, ctl, skb, ev);
    case ERTM_RX_SREJ_SENT: return rx_state_srej_sent(c, ctl, skb, ev);
    case ERTM_RX_WAIT_P: return rx_state_wait_p(c, ctl, skb, ev);
    case ERTM_RX_WAIT_F: return rx_state_wait_f(c, ctl, skb, ev);
    default:
        // Mid-move frames are ignored.
        kfree_skb(skb);
        return 0;
    }
}

// Streaming mode has no retransmission, so a gap costs the SDU being assembled and the frame that
// revealed it. Numbering then restarts from the frame just seen, which lets the next one count as
// expected again.
void streaming_rx(l2cap_chan* c, ertm_control* ctl, skbuff* skb) {
    if (l2cap_classify_txseq(c, ctl->tx_seq) == SEQ_EXPECTED) {
        pass_to_tx(c, ctl);
        c->seq_buffer = next_seq(c, c->seq_buffer);
        const ertm_control rx = *ctl;
        l2cap_reassemble_sdu(c, skb, &rx);
    } else {
        reasm_clear(c);
        kfree_skb(skb);
    }
    c->seq_last_acked = ctl->tx_seq;
    c->seq_expected_tx = next_seq(c, ctl->tx_seq);
}

// The state is tested again because the timer may fire and then wait for the channel lock while a
// received frame changes the state.
void on_retrans(l2cap_chan* c) {
    if (c->conn && c->ertm_tx_state == ERTM_TX_XMIT) tx_event(c, nullptr, nullptr, EV_RETRANS_TO);
}
void on_monitor(l2cap_chan* c) {
    if (c->conn && c->ertm_tx_state == ERTM_TX_WAIT_F) tx_event(c, nullptr, nullptr, EV_MONITOR_TO);
}
// Sends nothing when an outgoing frame has carried the acknowledgement since the timer was
// started.
void on_ack(l2cap_chan* c) {
    if (seq_offset(c, c->seq_buffer, c->seq_last_acked)) l2cap_send_rr_or_rnr(c, false);
}

// The three handlers share this shape: lock, act, unlock, then drop a channel reference. The put
// comes last because the channel may be gone after it.
void l2cap_retrans_timeout(work_item* w) {
    l2cap_chan* c = container_of(w, l2cap_chan, retrans_work.work);
    l2cap_chan_lock(c);
    on_retrans(c);
    l2cap_chan_unlock(c);
    l2cap_chan_put(c);
}
void l2cap_monitor_timeout(work_item* w) {
    l2cap_chan* c = container_of(w, l2cap_chan, monitor_work.work);
    l2cap_chan_lock(c);
    on_monitor(c);
    l2cap_chan_unlock(c);
    l2cap_chan_put(c);
}
void l2cap_ack_timeout(work_item* w) {
    l2cap_chan* c = container_of(w, l2cap_chan, ack_work.work);
    l2cap_chan_lock(c);
    on_ack(c);
    l2cap_chan_unlock(c);
    l2cap_chan_put(c);
}

}  // namespace

// Rounds the size up to a power of two so that a mask can replace division: a size of 5 gives 8
// slots and mask 7. A run of up to 5 consecutive numbers then maps to distinct slots.
int l2cap_seq_list_init(seq_list* l, u16 size) {
    u32 n = 1;
    while (n < size) n <<= 1;
    l->index_slots = static_cast<u16*>(kmalloc(n * sizeof(u16), GFP_KERNEL));
    if (!l->index_slots) return -ENOMEM;
    l->index_mask = static_cast<u16>(n - 1);
    for (u32 i = 0; i < n; ++i) l->index_slots[i] = SEQ_LIST_EMPTY;
    l->list_first = l->list_last = SEQ_LIST_EMPTY;
    return 0;
}

void l2cap_seq_list_free(seq_list* l) {
    kfree(l->index_slots);
    l->index_slots = nullptr;
}

// Resets a channel to its starting state: sequence numbers at zero, queues empty and no partial
// SDU. The state machines and sequence lists are set up for ERTM only, and if the second list
// cannot be allocated the first is released before the error is returned.
int l2cap_ertm_init(l2cap_chan* c) {
    c->seq_next_tx = c->seq_expected_ack = c->seq_expected_tx = c->seq_buffer = c->seq_last_acked = 0;
    c->count_sent = c->count_unacked = 0;
    kfree_skb(c->reasm_sdu);
    c->reasm_sdu = nullptr;
    c->reasm_sdu_len = 0;
    c->tx_unsent_head = nullptr;
    skb_queue_purge(&c->tx_queue);
    // A channel created on an AMP controller stays there.
    if (!c->amp_link) c->local_controller_id = 0;
    c->amp_move_state = MOVE_STABLE;
    c->amp_move_role = 0;
    if (c->mode != MODE_ERTM) return 0;
    c->ertm_rx_state = ERTM_RX_RECV;
    c->ertm_tx_state = ERTM_TX_XMIT;
    skb_queue_purge(&c->srej_hold_queue);
    if (int err = l2cap_seq_list_init(&c->srej_seq_list, c->tx_window)) return err;
    if (int err = l2cap_seq_list_init(&c->resend_seq_list, c->peer_tx_window)) {
        l2cap_seq_list_free(&c->srej_seq_list);
        return err;
    }
    return 0;
}

// A channel about to change controllers: what was sent is sent again
// from the first unacknowledged frame once the move ends.
void l2cap_ertm_move_setup(l2cap_chan* c) {
    l2cap_ertm_stop_timers(c);
    c->poll_retries = 0;
    for (skbuff* skb = skb_peek(&c->tx_queue); skb; skb = skb_peek_next(skb, &c->tx_queue)) {
        // Frames from here on have not been sent, so they have no transmission count to reset.
        if (skb == c->tx_unsent_head) break;
        l2cap_ctrl(skb)->tx_count = 1;
    }
    c->seq_expected_tx = c->seq_buffer;
    clear_bit(ERTM_REJ_ACTIONED, &c->ertm_flags);
    clear_bit(ERTM_SREJ_ACTIONED, &c->ertm_flags);
    seq_clear(&c->resend_seq_list);
    seq_clear(&c->srej_seq_list);
    skb_queue_purge(&c->srej_hold_queue);
    c->ertm_tx_state = ERTM_TX_XMIT;
    // ERTM_RX_MOVE makes l2cap_rx drop incoming frames, and the remote busy flag below stops
    // I-frames and retransmissions until the resync clears it.
    c->ertm_rx_state = ERTM_RX_MOVE;
    set_bit(ERTM_REMOTE_BUSY, &c->ertm_flags);
}

void l2cap_ertm_explicit_poll(l2cap_chan* c) { tx_event(c, nullptr, nullptr, EV_EXPLICIT_POLL); }

void l2cap_ertm_stop_timers(l2cap_chan* c) {
    l2cap_clear_timer(c, &c->retrans_work);
    l2cap_clear_timer(c, &c->monitor_work);
    l2cap_clear_timer(c, &c->ack_work);
}

// Binds the three timers to their handlers. This has to happen before a timer is started or
// cleared.
void l2cap_ertm_prepare(l2cap_chan* c) {
    INIT_DELAYED_WORK(&c->retrans_work, l2cap_retrans_timeout);
    INIT_DELAYED_WORK(&c->monitor_work, l2cap_monitor_timeout);
    INIT_DELAYED_WORK(&c->ack_work, l2cap_ack_timeout);
}

void l2cap_ertm_free(l2cap_chan* c) {
    l2cap_ertm_stop_timers(c);
    skb_queue_purge(&c->srej_hold_queue);
    l2cap_seq_list_free(&c->srej_seq_list);
    l2cap_seq_list_free(&c->resend_seq_list);
    // Cleared along with the queue, since it points at a frame the purge below frees.
    c->tx_unsent_head = nullptr;
    skb_queue_purge(&c->tx_queue);
}

void l2cap_ertm_data_request(l2cap_chan* c, skbuff_queue* pdus) { tx_event(c, nullptr, pdus, EV_DATA_REQUEST); }

// Frames go straight to the link without being kept or cloned, since streaming mode does not
// retransmit. During a move pdus is left untouched and stays with the caller.
void l2cap_streaming_send(l2cap_chan* c, skbuff_queue* pdus) {
    if (moving(c)) return;
    while (skbuff* skb = skb_dequeue(pdus)) {
        ertm_control* ctl = l2cap_ctrl(skb);
        ctl->tx_count = 1;
        ctl->req_seq = 0;
        ctl->tx_seq = c->seq_next_tx;
        finish_frame(c, skb, true);
        l2cap_do_send(c, skb);
        c->seq_next_tx = next_seq(c, c->seq_next_tx);
        ++c->count_sent;
    }
}

void l2cap_chan_busy(l2cap_chan* c, int busy) {
    if (c->mode != MODE_ERTM) return;
    tx_event(c, nullptr, nullptr, busy ? EV_LOCAL_BUSY_DETECTED : EV_LOCAL_BUSY_CLEAR);
}

// Entry for received frames, with skb->data at the control field. It checks and strips the
// framing, applies the length and final-bit rules, and passes the rest to the streaming or ERTM
// receiver. skb is consumed in each case and the result is 0; protocol errors are reported by a
// disconnect request.
int l2cap_data_rcv(l2cap_chan* c, skbuff* skb) {
    const unsigned cs = ctrl_size(c);
    const unsigned fcs = c->fcs_type == L2CAP_FCS_CRC16 ? L2CAP_FCS_SIZE : 0;
    // A frame shorter than its control field (and check) holds nothing.
    if (skb->len < cs + fcs) {
        kfree_skb(skb);
        return 0;
    }
    // Kept as a local because the handlers still read it after skb has been freed or queued. The
    // copy stored in the skb further down is what find_txseq reads on the hold queue.
    ertm_control ctl;
    unpack_control(c, cs == 4 ? get_le32(skb->data) : get_le16(skb->data), &ctl);
    if (fcs) {
        const u16 got = get_le16(skb->data + skb->len - fcs);
        skb_trim(skb, skb->len - fcs);
        // The check covers the basic header, still in the buffer before data.
        if (crc16(0, skb->data - L2CAP_HDR_SIZE, L2CAP_HDR_SIZE + skb->len) != got) {
            kfree_skb(skb);
            return 0;
        }
    }
    skb_pull(skb, cs);
    *l2cap_ctrl(skb) = ctl;
    u16 len = static_cast<u16>(skb->len);
    // The SDU length at the head of a start fragment does not count against the MPS: 102 bytes
    // with a 2-byte length are measured as 100.
    if (!ctl.frame_is_s && ctl.sar_code == SAR_START) len = static_cast<u16>(len - L2CAP_SDULEN_SIZE);
    if (len > c->local_mps) {
        l2cap_send_disconn_req(c, ECONNRESET);
        kfree_skb(skb);
        return 0;
    }
    if (!ctl.frame_is_s) {
        // A final bit answers a poll, so outside ERTM_TX_WAIT_F it matches nothing and the frame
        // is dropped.
        if (ctl.f_bit && c->ertm_tx_state != ERTM_TX_WAIT_F) {
            kfree_skb(skb);
            return 0;
        }
        if (c->mode == MODE_STREAMING) {
            streaming_rx(c, &ctl, skb);
            return 0;
        }
        if (l2cap_rx(c, &ctl, skb, EV_RECV_IFRAME)) l2cap_send_disconn_req(c, ECONNRESET);
        return 0;
    }
    if (c->mode == MODE_STREAMING) {
        kfree_skb(skb);
        return 0;
    }
    if (len) {
        bt_err("Trailing bytes: %d in sframe\n", len);
        l2cap_send_disconn_req(c, ECONNRESET);
        kfree_skb(skb);
        return 0;
    }
    kfree_skb(skb);
    // A final bit without an outstanding poll, or together with a poll bit, is ignored without
    // ending the connection.
    if (ctl.f_bit && (ctl.p_bit || c->ertm_tx_state != ERTM_TX_WAIT_F)) return 0;
    static constexpr ertm_event by_func[4] = {EV_RECV_RR, EV_RECV_REJ, EV_RECV_RNR, EV_RECV_SREJ};
    if (l2cap_rx(c, &ctl, nullptr, by_func[ctl.s_function])) l2cap_send_disconn_req(c, ECONNRESET);
    return 0;
}
