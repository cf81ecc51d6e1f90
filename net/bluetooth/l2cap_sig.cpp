// L2CAP signalling: the commands of both signalling channels (connect,
// configure, disconnect, echo, information, LE connections and credits,
// connection parameters), identifiers, the information exchange, and the
// configuration negotiation of BR/EDR channels.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

// Identifiers run from 1 to 128 and then start over: after 128 the increment gives 129, which is
// put back to 1. Zero is not handed out, because both signalling receivers drop a command whose
// identifier is 0. The lock keeps two concurrent callers from getting the same number.
u8 l2cap_get_ident(l2cap_conn* conn) {
    mutex_lock(&conn->ident_lock);
    if (++conn->last_ident > 128) conn->last_ident = 1;
    const u8 id = conn->last_ident;
    mutex_unlock(&conn->ident_lock);
    return id;
}

// Builds one complete signalling frame: the L2CAP header with length and channel, then code,
// identifier and payload length, then the payload. Failure is silent: with no link, a tiny link
// MTU or no memory nothing goes out and the caller isn't told, so callers rely on their timers or
// on the peer asking again.
void l2cap_send_cmd(l2cap_conn* conn, u8 ident, u8 code, u16 len, const void* data) {
    if (!conn->link || conn->link_mtu < 8) return;
    // A 4-byte payload makes a 12-byte frame: 4 bytes of L2CAP header, 4 of command header and the
    // data. The length field written below counts only what follows the L2CAP header, here 8.
    const u32 total = L2CAP_HDR_SIZE + L2CAP_CMD_HDR_SIZE + len;
    skbuff* skb = bt_skb_alloc(total, GFP_KERNEL);
    if (!skb) return;
    u8* p = skb_put(skb, total);
    put_le16(static_cast<u16>(L2CAP_CMD_HDR_SIZE + len), p);
    // The signalling channel differs by transport, so the link type picks the channel id and
    // callers needn't care which link they are on.
    put_le16(conn->link->type == LE_LINK ? L2CAP_CID_LE_SIGNALING : L2CAP_CID_SIGNALING, p + 2);
    p[4] = code;
    p[5] = ident;
    put_le16(len, p + 6);
    if (len) memcpy(p + 8, data, len);
    skb->tx_priority = 7;
    // A stand-in channel carries the link's flags for the signalling.
    l2cap_chan sig = {};
    sig.conn = conn;
    // The flag sits on the temporary channel only, so signalling doesn't alter the flags of any
    // real channel.
    set_bit(CHF_FORCE_ACTIVE, &sig.chan_flags);
    l2cap_do_send(&sig, skb);
}

namespace {

void command_reject(l2cap_conn* conn, u8 ident, u16 reason) {
    u8 d[2];
    put_le16(reason, d);
    l2cap_send_cmd(conn, ident, L2CAP_COMMAND_REJ, sizeof d, d);
}

// Names the channel pair the rejected command referred to. The caller passes the ids in the order
// the peer should read them, and 0 where it knows no counterpart.
void cmd_reject_invalid_cid(l2cap_conn* conn, u8 ident, u16 scid, u16 dcid) {
    u8 d[6];
    put_le16(L2CAP_REJ_INVALID_CID, d);
    put_le16(scid, d + 2);
    put_le16(dcid, d + 4);
    l2cap_send_cmd(conn, ident, L2CAP_COMMAND_REJ, sizeof d, d);
}

// The features we announce in an information response. The ERTM, streaming and FCS bits vanish
// together when ERTM is disabled, and the extended flow and window bits appear only while the A2MP
// fixed channel is offered locally.
u32 feat_mask(l2cap_conn* conn) {
    u32 m = L2CAP_FEAT_FIXED_CHAN | L2CAP_FEAT_UCD;
    if (!disable_ertm) m |= L2CAP_FEAT_ERTM | L2CAP_FEAT_STREAMING | L2CAP_FEAT_FCS;
    if (conn->local_fixed_mask & L2CAP_FC_A2MP) m |= L2CAP_FEAT_EXT_FLOW | L2CAP_FEAT_EXT_WINDOW;
    return m;
}

// Answers for the two non-basic modes only. Basic mode also yields false, which suits callers that
// fall back to MODE_BASIC on false, but it means the result can't be read as "this mode is
// impossible".
bool mode_supported(u8 mode, u32 peer_mask) {
    if (disable_ertm) return false;
    if (mode == MODE_ERTM) return peer_mask & L2CAP_FEAT_ERTM;
    if (mode == MODE_STREAMING) return peer_mask & L2CAP_FEAT_STREAMING;
    return false;
}

// An extension counts only when both ends have it: our side through the A2MP fixed channel, the
// peer through its feature mask. Until the information exchange has filled peer_feat_mask, this
// depends on whatever the mask held before.
bool efs_supported(l2cap_conn* conn) {
    return (conn->local_fixed_mask & L2CAP_FC_A2MP) && (conn->peer_feat_mask & L2CAP_FEAT_EXT_FLOW);
}

bool ews_supported(l2cap_conn* conn) {
    return (conn->local_fixed_mask & L2CAP_FC_A2MP) && (conn->peer_feat_mask & L2CAP_FEAT_EXT_WINDOW);
}

// The ids are written from the peer's point of view: our local_cid is its destination, its own id
// comes second. The answer goes out under sig_ident, so that must still hold the identifier of the
// peer's request.
void send_conn_rsp(l2cap_chan* chan, u8 code, u16 result, u16 status) {
    u8 rsp[8];
    put_le16(chan->local_cid, rsp);
    put_le16(chan->peer_cid, rsp + 2);
    put_le16(result, rsp + 4);
    put_le16(status, rsp + 6);
    l2cap_send_cmd(chan->conn, chan->sig_ident, code, sizeof rsp, rsp);
}

// ---- Configuration options ----

// Appends one option where it fits; a full buffer drops it.
struct opt_writer {
    u8* p;
    unsigned len, size;
    // Numeric values pass through a 4-byte little-endian buffer, so the first olen bytes are the
    // right encoding for any width up to 4. A value of 0x1234 with olen 2 is stored as 34 12.
    void add(u8 type, u8 olen, u32 val) {
        u8 v[4];
        put_le32(val, v);
        add_bytes(type, olen, v);
    }
    void add_bytes(u8 type, u8 olen, const u8* val) {
        // The two bytes of type and length count towards the limit: with size 60 and len 55, a
        // 4-byte value would end at 61 and is left out whole, so the buffer holds no half-written
        // option.
        if (len + 2 + olen > size) return;
        p[len] = type;
        p[len + 1] = olen;
        memcpy(p + len + 2, val, olen);
        len += 2 + olen;
    }
};

// Reads the next option; false at the end. A value running past the
// options is the last one and is cut to what was received.
struct opt_reader {
    const u8* p;
    unsigned left;
    // The outputs are the type, the number of value bytes really present, a pointer into the
    // received data and a decoded number. The pointer is valid only as long as the underlying
    // options buffer.
    bool next(u8* type, u8* olen, const u8** val, u32* num) {
        if (left < 2) return false;
        *type = p[0];
        // If an option claims 4 bytes but only 2 remain, olen becomes 2. The callers' exact length
        // checks, such as olen == 9, then reject the cut value.
        const unsigned avail = min(static_cast<unsigned>(p[1]), left - 2);
        *olen = static_cast<u8>(avail);
        *val = p + 2;
        *num = 0;
        // A number is decoded only from a complete value of 1, 2 or 4 bytes; otherwise num stays
        // 0. A truncated MTU option therefore reads as MTU 0 and fails the minimum check.
        if (avail == p[1] && (avail == 1 || avail == 2 || avail == 4))
            *num = avail == 1 ? p[2] : avail == 2 ? get_le16(p + 2) : get_le32(p + 2);
        p += 2 + avail;
        // avail is at most left - 2, so this subtraction can't wrap below zero and the loop ends.
        left -= 2 + avail;
        return true;
    }
};


// Decides between the standard and the extended control field. A window above the default needs
// the extension on both sides; without it the window is cut to the default. Must run before the
// window is written to a request, since it may change tx_window and set CHF_EXT_CTRL.
void txwin_setup(l2cap_chan* chan) {
    if (chan->tx_window > L2CAP_DEFAULT_TX_WINDOW && ews_supported(chan->conn)) {
        set_bit(CHF_EXT_CTRL, &chan->chan_flags);
        chan->tx_window_max = L2CAP_DEFAULT_EXT_WINDOW;
    } else {
        chan->tx_window = min(chan->tx_window, L2CAP_DEFAULT_TX_WINDOW);
        chan->tx_window_max = L2CAP_DEFAULT_TX_WINDOW;
    }
    // The acknowledgement window starts at our full window; the peer's responses can only lower it
    // later.
    chan->ack_window = chan->tx_window;
}

// Describes our traffic for the extended flow specification. ERTM sends the channel's own id and
// service type, streaming sends a fixed pair, and basic mode adds nothing.
void add_opt_efs(opt_writer* w, l2cap_chan* chan) {
    efs_opt e = {};
    if (chan->mode == MODE_ERTM) {
        e = {chan->local_efs_id, chan->local_service_type, chan->local_max_sdu, chan->local_sdu_interval, 0xffffffff,
             0xffffffff};
    } else if (chan->mode == MODE_STREAMING) {
        e = {1, 1, chan->local_max_sdu, chan->local_sdu_interval, 0, 0};
    } else {
        return;
    }
    u8 b[16];
    e.to(b);
    w->add_bytes(L2CAP_CONF_EFS, 16, b);
}

// The largest PDU we ask for: the link MTU less 12 bytes, capped at the default PDU size. A link
// MTU of 672 gives 660, or the default if that is smaller.
u16 max_pdu(l2cap_chan* chan) {
    return static_cast<u16>(min(static_cast<u32>(static_cast<u16>(chan->conn->link_mtu - 12)),
                                static_cast<u32>(L2CAP_DEFAULT_MAX_PDU_SIZE)));
}

// Writes a complete configuration request, 4 header bytes and then options, and returns its
// length. It also changes the channel: mode, window, flags and FCS type may be adjusted here, so
// it isn't a plain formatter and should be called once per request sent.
unsigned build_conf_req(l2cap_chan* chan, u8* buf, unsigned size) {
    l2cap_conn* conn = chan->conn;
    // The mode is chosen only before anything was exchanged. Later requests must keep the mode
    // under negotiation, which the response parsers may have changed meanwhile.
    if (!chan->conf_req_count && !chan->conf_rsp_count) {
        if (chan->mode == MODE_ERTM || chan->mode == MODE_STREAMING) {
            // A locked mode is one the owner insists on. It is left alone here even if the peer
            // lacks it; an unlocked mode quietly falls back to basic.
            if (!test_bit(CFG_MODE_LOCKED, &chan->cfg_flags)) {
                if (efs_supported(conn)) set_bit(CHF_EFS_ENABLED, &chan->chan_flags);
                if (!mode_supported(chan->mode, conn->peer_feat_mask)) chan->mode = MODE_BASIC;
            }
        } else {
            chan->mode = MODE_BASIC;
        }
    }
    opt_writer w = {buf + 4, 0, size - 4};
    // The default MTU is implied when the option is absent, so only a differing value is sent.
    if (chan->in_mtu != L2CAP_DEFAULT_MTU) w.add(L2CAP_CONF_MTU, 2, chan->in_mtu);
    rfc_opt rfc = {};
    u8 b[9];
    // Offers to drop the frame check sequence, but only to a peer that announced the FCS option,
    // and only if we want none or the peer has already asked for none. With no option sent, the
    // checksum stays on by default.
    auto fcs_opt = [&] {
        if ((conn->peer_feat_mask & L2CAP_FEAT_FCS) &&
            (chan->fcs_type == L2CAP_FCS_NONE || test_bit(CFG_PEER_NO_FCS, &chan->cfg_flags))) {
            chan->fcs_type = L2CAP_FCS_NONE;
            w.add(L2CAP_CONF_FCS, 1, L2CAP_FCS_NONE);
        }
    };
    switch (chan->mode) {
    case MODE_BASIC:
        // A peer that knows only basic mode needs no mode option, so none is sent to it.
        if (disable_ertm || !(conn->peer_feat_mask & (L2CAP_FEAT_ERTM | L2CAP_FEAT_STREAMING))) break;
        rfc.to(b);
        w.add_bytes(L2CAP_CONF_RFC, 9, b);
        break;
    case MODE_ERTM:
        // Has to come first: it sets the window and the extended control flag that the next lines
        // write out.
        txwin_setup(chan);
        rfc.mode = MODE_ERTM;
        // The field is one byte wide and limited to the default window. A larger window is carried
        // by the separate EWS option below, in 16 bits.
        rfc.txwin_size = static_cast<u8>(min(chan->tx_window, L2CAP_DEFAULT_TX_WINDOW));
        rfc.max_transmit = chan->max_transmit;
        __l2cap_set_ertm_timeouts(chan, &rfc);
        rfc.max_pdu_size = max_pdu(chan);
        rfc.to(b);
        w.add_bytes(L2CAP_CONF_RFC, 9, b);
        if (test_bit(CHF_EFS_ENABLED, &chan->chan_flags)) add_opt_efs(&w, chan);
        if (test_bit(CHF_EXT_CTRL, &chan->chan_flags)) w.add(L2CAP_CONF_EWS, 2, chan->tx_window);
        fcs_opt();
        break;
    case MODE_STREAMING:
        txwin_setup(chan);
        // Streaming doesn't retransmit, so window, transmit count and timeouts stay zero and only
        // the PDU size matters.
        rfc.mode = MODE_STREAMING;
        rfc.max_pdu_size = max_pdu(chan);
        rfc.to(b);
        w.add_bytes(L2CAP_CONF_RFC, 9, b);
        if (test_bit(CHF_EFS_ENABLED, &chan->chan_flags)) add_opt_efs(&w, chan);
        fcs_opt();
        break;
    default: break;
    }
    put_le16(chan->peer_cid, buf);
    put_le16(0, buf + 2);
    return 4 + w.len;
}

// Parses the peer's collected request into our response; the response
// length, or -ECONNREFUSED when the configuration is refused.
int parse_conf_req(l2cap_chan* chan, u8* rsp, unsigned size) {
    l2cap_conn* conn = chan->conn;
    // The first 6 bytes are kept for channel id, flags and result, which are written at the end
    // because the result is known only then.
    opt_writer w = {rsp + 6, 0, size - 6};
    opt_reader r = {chan->conf_opts, chan->conf_opts_len};
    rfc_opt rfc = {};
    efs_opt efs = {};
    bool remote_efs = false;
    // A request without an MTU option means the default MTU, so that is the starting value.
    u16 mtu = L2CAP_DEFAULT_MTU;
    u16 result = L2CAP_CONF_SUCCESS;
    u8 type, olen;
    const u8* val;
    u32 num;
    while (r.next(&type, &olen, &val, &num)) {
        // The top bit of the type marks an option as a hint. An unknown hint is skipped, while any
        // other unknown option has to be reported to the peer.
        const bool hint = type & L2CAP_CONF_HINT;
        switch (type & 0x7f) {
        case L2CAP_CONF_MTU: mtu = static_cast<u16>(num); break;
        case L2CAP_CONF_FLUSH_TO: chan->flush_timeout = static_cast<u16>(num); break;
        case L2CAP_CONF_QOS: break;
        case L2CAP_CONF_RFC:
            if (olen == 9) rfc.from(val);
            break;
        case L2CAP_CONF_FCS:
            if (olen == 1 && num == L2CAP_FCS_NONE) set_bit(CFG_PEER_NO_FCS, &chan->cfg_flags);
            break;
        case L2CAP_CONF_EFS:
            // The option's presence is remembered even when its length is wrong; the values then
            // stay zero, which the service type check below treats as no preference.
            remote_efs = true;
            if (olen == 16) efs.from(val);
            break;
        case L2CAP_CONF_EWS:
            // Extended windows depend on the A2MP channel. Since we don't announce the feature
            // without it, a peer asking anyway has the configuration refused.
            if (!(conn->local_fixed_mask & L2CAP_FC_A2MP)) return -ECONNREFUSED;
            set_bit(CHF_EXT_CTRL, &chan->chan_flags);
            // Records that peer_tx_window came from this option, so that the smaller window in the
            // RFC option doesn't overwrite it further down, whichever order the options arrived
            // in.
            set_bit(CFG_EXT_WINDOW_RECEIVED, &chan->cfg_flags);
            chan->tx_window_max = L2CAP_DEFAULT_EXT_WINDOW;
            chan->peer_tx_window = static_cast<u16>(num);
            break;
        default:
            if (hint) break;
            // With this result the success branch below is skipped, so the MTU and mode aren't
            // marked done and the peer has to send another request.
            result = L2CAP_CONF_UNKNOWN;
            if (w.len < w.size) w.p[w.len++] = type & 0x7f;
            break;
        }
    }
    // The mode may be settled only in the opening round: no response sent yet and at most one
    // request of ours. After that a mismatch is handled as a refusal or a counter-proposal.
    if (!chan->conf_rsp_count && chan->conf_req_count <= 1 &&
        (chan->mode == MODE_ERTM || chan->mode == MODE_STREAMING)) {
        if (!test_bit(CFG_MODE_LOCKED, &chan->cfg_flags)) {
            // An unlocked channel follows the peer's mode if both sides can run it. Asked for
            // streaming by a peer that lacks the streaming feature bit, it ends up in basic mode.
            chan->mode = mode_supported(rfc.mode, conn->peer_feat_mask) ? rfc.mode : static_cast<u8>(MODE_BASIC);
        } else {
            if (remote_efs) {
                if (efs_supported(conn))
                    set_bit(CHF_EFS_ENABLED, &chan->chan_flags);
                else
                    return -ECONNREFUSED;
            }
            // A locked mode isn't negotiable, so a different request ends the attempt at once
            // instead of starting a counter-proposal.
            if (chan->mode != rfc.mode) return -ECONNREFUSED;
        }
    }
    u8 b[16];
    // Still different modes: answer with ours as a proposal. If one response has already gone out,
    // the peer had its chance and the channel is refused, which keeps the two sides from trading
    // proposals.
    if (chan->mode != rfc.mode) {
        if (chan->conf_rsp_count == 1) return -ECONNREFUSED;
        result = L2CAP_CONF_UNACCEPT;
        rfc.mode = chan->mode;
        rfc.to(b);
        w.add_bytes(L2CAP_CONF_RFC, 9, b);
    }
    if (result == L2CAP_CONF_SUCCESS) {
        if (mtu < L2CAP_DEFAULT_MIN_MTU) {
            result = L2CAP_CONF_UNACCEPT;
        } else {
            chan->out_mtu = mtu;
            set_bit(CFG_MTU_DONE, &chan->cfg_flags);
        }
        // The response states the MTU we will send with: the newly accepted one, or the previous
        // out_mtu as a suggestion when the peer's was below the minimum.
        w.add(L2CAP_CONF_MTU, 2, chan->out_mtu);
        if (remote_efs) {
            // A service type of 0 on either side fits anything. Only two different non-zero types
            // conflict, and that is fatal once we have sent a request of our own.
            if (chan->local_service_type && efs.stype && chan->local_service_type != efs.stype) {
                result = L2CAP_CONF_UNACCEPT;
                if (chan->conf_req_count >= 1) return -ECONNREFUSED;
                efs.to(b);
                w.add_bytes(L2CAP_CONF_EFS, 16, b);
            } else {
                // Flow specifications aren't granted on the spot. The peer gets a pending answer,
                // and l2cap_send_efs_conf_rsp later sends the final one.
                result = L2CAP_CONF_PENDING;
                set_bit(CFG_LOCAL_PENDING, &chan->cfg_flags);
            }
        }
        const u16 mps_cap = static_cast<u16>(conn->link_mtu - 12);
        if ((rfc.mode == MODE_ERTM || rfc.mode == MODE_STREAMING) && rfc.max_pdu_size < L2CAP_MIN_MPS) {
            // Nothing could be sent in PDUs that small: ask once for what
            // the link carries, then give up.
            if (chan->conf_rsp_count >= 1) return -ECONNREFUSED;
            // peer_mps is left as it was, and the mode isn't marked done. The option sent back
            // proposes the size we would use ourselves.
            result = L2CAP_CONF_UNACCEPT;
            rfc.max_pdu_size = max_pdu(chan);
            rfc.to(b);
            w.add_bytes(L2CAP_CONF_RFC, 9, b);
        } else switch (rfc.mode) {
        case MODE_BASIC:
            chan->fcs_type = L2CAP_FCS_NONE;
            set_bit(CFG_MODE_DONE, &chan->cfg_flags);
            break;
        case MODE_ERTM:
            // Without an EWS option the RFC window counts. With one, peer_tx_window is already set
            // and the RFC field is filled with the default, as it can't hold the larger value.
            if (!test_bit(CFG_EXT_WINDOW_RECEIVED, &chan->cfg_flags))
                chan->peer_tx_window = rfc.txwin_size;
            else
                rfc.txwin_size = L2CAP_DEFAULT_TX_WINDOW;
            chan->peer_max_transmit = rfc.max_transmit;
            // The peer may accept larger PDUs than the link can carry. With a link MTU of 672 and
            // a requested size of 1000, both peer_mps and the answer become 660.
            rfc.max_pdu_size = min(rfc.max_pdu_size, mps_cap);
            chan->peer_mps = rfc.max_pdu_size;
            // Fills the timeouts into the option, so it has to come before the option is encoded
            // for the response.
            __l2cap_set_ertm_timeouts(chan, &rfc);
            set_bit(CFG_MODE_DONE, &chan->cfg_flags);
            rfc.to(b);
            w.add_bytes(L2CAP_CONF_RFC, 9, b);
            // The peer's flow values are kept for the channel and echoed unchanged to confirm
            // them.
            if (test_bit(CHF_EFS_ENABLED, &chan->chan_flags)) {
                chan->peer_efs_id = efs.id;
                chan->peer_service_type = efs.stype;
                chan->peer_max_sdu = efs.msdu;
                chan->peer_flush_timeout = efs.flush_to;
                chan->peer_access_latency = efs.acc_lat;
                chan->peer_sdu_interval = efs.sdu_itime;
                efs.to(b);
                w.add_bytes(L2CAP_CONF_EFS, 16, b);
            }
            break;
        case MODE_STREAMING:
            rfc.max_pdu_size = min(rfc.max_pdu_size, mps_cap);
            chan->peer_mps = rfc.max_pdu_size;
            set_bit(CFG_MODE_DONE, &chan->cfg_flags);
            rfc.to(b);
            w.add_bytes(L2CAP_CONF_RFC, 9, b);
            break;
        default:
            result = L2CAP_CONF_UNACCEPT;
            break;
        }
        // The outgoing direction is finished only on a plain success. A pending result leaves this
        // bit unset until l2cap_send_efs_conf_rsp sets it.
        if (result == L2CAP_CONF_SUCCESS) set_bit(CFG_OUTPUT_DONE, &chan->cfg_flags);
    }
    put_le16(chan->peer_cid, rsp);
    put_le16(result, rsp + 4);
    put_le16(0, rsp + 2);
    return static_cast<int>(6 + w.len);
}

// Turns the peer's unacceptable-parameters (or pending) response into
// our next request; its length or -ECONNREFUSED.
int parse_conf_rsp(l2cap_chan* chan, const u8* opts, unsigned len, u8* buf, unsigned size, u16* result) {
    // The options answered by the peer are written back as our next request, so the output has the
    // request layout with a 4-byte header. In the pending case the caller uses only the sign of
    // the return value and the updated channel.
    opt_writer w = {buf + 4, 0, size - 4};
    opt_reader r = {opts, len};
    rfc_opt rfc = {};
    rfc.mode = MODE_BASIC;
    efs_opt efs = {};
    u8 type, olen;
    const u8* val;
    u32 num;
    u8 b[16];
    while (r.next(&type, &olen, &val, &num)) {
        switch (type) {
        case L2CAP_CONF_MTU:
            // A peer can't push our receive MTU below the minimum. We insist on the minimum and
            // set the result to unacceptable, so config_rsp sends the new request but doesn't
            // count the incoming direction as done.
            if (num < L2CAP_DEFAULT_MIN_MTU) {
                *result = L2CAP_CONF_UNACCEPT;
                chan->in_mtu = L2CAP_DEFAULT_MIN_MTU;
            } else {
                chan->in_mtu = static_cast<u16>(num);
            }
            w.add(L2CAP_CONF_MTU, 2, chan->in_mtu);
            break;
        case L2CAP_CONF_FLUSH_TO:
            chan->flush_timeout = static_cast<u16>(num);
            w.add(L2CAP_CONF_FLUSH_TO, 2, chan->flush_timeout);
            break;
        case L2CAP_CONF_RFC:
            if (olen == 9) rfc.from(val);
            // The check sits after the decoding and also catches an option of the wrong length, in
            // which case rfc still holds its basic starting mode.
            if (test_bit(CFG_MODE_LOCKED, &chan->cfg_flags) && rfc.mode != chan->mode) return -ECONNREFUSED;
            chan->fcs_type = L2CAP_FCS_NONE;
            rfc.to(b);
            w.add_bytes(L2CAP_CONF_RFC, 9, b);
            break;
        case L2CAP_CONF_EWS:
            // The peer can lower the acknowledgement window but not raise it: 40 against an
            // offered 100 stays 40, against 25 it becomes 25.
            chan->ack_window = min(static_cast<u16>(num), chan->ack_window);
            w.add(L2CAP_CONF_EWS, 2, chan->tx_window);
            break;
        case L2CAP_CONF_EFS:
            if (olen == 16) efs.from(val);
            if (chan->local_service_type && efs.stype && efs.stype != chan->local_service_type) return -ECONNREFUSED;
            efs.to(b);
            w.add_bytes(L2CAP_CONF_EFS, 16, b);
            break;
        case L2CAP_CONF_FCS:
            if (*result == L2CAP_CONF_PENDING && olen == 1 && num == L2CAP_FCS_NONE)
                set_bit(CFG_PEER_NO_FCS, &chan->cfg_flags);
            break;
        default: break;
        }
    }
    // A channel that settled on basic mode isn't moved to another mode by a response; the reverse,
    // falling back to basic, remains possible.
    if (chan->mode == MODE_BASIC && chan->mode != rfc.mode) return -ECONNREFUSED;
    chan->mode = rfc.mode;
    // The values are taken over only while nothing above was marked unacceptable. An MTU below the
    // minimum leaves timeouts and PDU size untouched for the next round.
    if (*result == L2CAP_CONF_SUCCESS || *result == L2CAP_CONF_PENDING) {
        if (rfc.mode == MODE_ERTM) {
            chan->retrans_timeout_ms = rfc.retrans_timeout;
            chan->monitor_timeout_ms = rfc.monitor_timeout;
            chan->local_mps = rfc.max_pdu_size;
            // With extended control the window comes from the EWS option handled above, and the
            // one-byte RFC field would cut it wrongly.
            if (!test_bit(CHF_EXT_CTRL, &chan->chan_flags))
                chan->ack_window = min(chan->ack_window, static_cast<u16>(rfc.txwin_size));
            if (test_bit(CHF_EFS_ENABLED, &chan->chan_flags)) {
                chan->local_max_sdu = efs.msdu;
                chan->local_sdu_interval = efs.sdu_itime;
                chan->local_access_latency = efs.acc_lat;
                chan->local_flush_timeout = efs.flush_to;
            }
        } else if (rfc.mode == MODE_STREAMING) {
            chan->local_mps = rfc.max_pdu_size;
        }
    }
    put_le16(chan->peer_cid, buf);
    put_le16(0, buf + 2);
    return static_cast<int>(4 + w.len);
}

// Takes over what the peer's success response settled.
void conf_rfc_get(l2cap_chan* chan, const u8* opts, unsigned len) {
    // Basic mode has no window, timeouts or segment size to settle.
    if (chan->mode != MODE_ERTM && chan->mode != MODE_STREAMING) return;
    // Starts from what we have or the defaults, because a success response may leave out options
    // it has nothing to say about. Options that are present then replace these values.
    rfc_opt rfc = {chan->mode, static_cast<u8>(min(chan->ack_window, L2CAP_DEFAULT_TX_WINDOW)), 0,
                   L2CAP_DEFAULT_RETRANS_TO, L2CAP_DEFAULT_MONITOR_TO, chan->in_mtu};
    u16 txwin_ext = chan->ack_window;
    opt_reader r = {opts, len};
    u8 type, olen;
    const u8* val;
    u32 num;
    while (r.next(&type, &olen, &val, &num)) {
        if (type == L2CAP_CONF_RFC && olen == 9) rfc.from(val);
        if (type == L2CAP_CONF_EWS) txwin_ext = static_cast<u16>(num);
    }
    if (chan->mode == MODE_ERTM) {
        chan->retrans_timeout_ms = rfc.retrans_timeout;
        chan->monitor_timeout_ms = rfc.monitor_timeout;
        chan->local_mps = rfc.max_pdu_size;
        // The smaller window wins in both cases. With ack_window 40, a returned 32 gives 32, and a
        // returned 63 keeps 40.
        if (test_bit(CHF_EXT_CTRL, &chan->chan_flags))
            chan->ack_window = min(chan->ack_window, txwin_ext);
        else
            chan->ack_window = min(chan->ack_window, static_cast<u16>(rfc.txwin_size));
    } else {
        chan->local_mps = rfc.max_pdu_size;
    }
}

// Basic mode carries no checksum. The other modes use CRC16 unless the peer asked for none,
// whatever fcs_type held during the negotiation, so this belongs after the last option has been
// parsed.
void set_default_fcs(l2cap_chan* chan) {
    if (chan->mode != MODE_ERTM && chan->mode != MODE_STREAMING)
        chan->fcs_type = L2CAP_FCS_NONE;
    else if (!test_bit(CFG_PEER_NO_FCS, &chan->cfg_flags))
        chan->fcs_type = L2CAP_FCS_CRC16;
}

}  // namespace

// Both directions configured: the engine starts and the channel is up.
int l2cap_conf_done(l2cap_chan* chan) {
    // The mode is final only at this point, and the checksum choice depends on it; it is made
    // before the engine and the owner see the channel.
    set_default_fcs(chan);
    if (chan->mode == MODE_ERTM || chan->mode == MODE_STREAMING) {
        // When the engine can't start, the peer is told to disconnect and the error is returned.
        // config_req passes it on, so the peer also gets a command reject, while config_rsp
        // ignores it. The sign is flipped because the disconnect call takes a positive code.
        if (int err = l2cap_ertm_init(chan)) {
            l2cap_send_disconn_req(chan, -err);
            return err;
        }
    }
    l2cap_chan_ready(chan);
    return 0;
}

// Ends a pending flow specification with the final success. Clearing the pending bit and setting
// the output bit together completes what parse_conf_req left open, after which only the incoming
// direction can still be missing.
void l2cap_send_efs_conf_rsp(l2cap_chan* chan, u8 ident, u16 flags) {
    clear_bit(CFG_LOCAL_PENDING, &chan->cfg_flags);
    set_bit(CFG_OUTPUT_DONE, &chan->cfg_flags);
    u8 rsp[6];
    put_le16(chan->peer_cid, rsp);
    put_le16(flags, rsp + 2);
    put_le16(L2CAP_CONF_SUCCESS, rsp + 4);
    l2cap_send_cmd(chan->conn, ident, L2CAP_CONF_RSP, sizeof rsp, rsp);
}


// Callers check CFG_REQ_SENT first, so that the opening request goes out once although several
// paths may reach this point. The bit is set before the send for the same reason.
void l2cap_send_conf_req(l2cap_chan* chan) {
    u8 buf[128];
    set_bit(CFG_REQ_SENT, &chan->cfg_flags);
    const unsigned n = build_conf_req(chan, buf, sizeof buf);
    l2cap_send_cmd(chan->conn, l2cap_get_ident(chan->conn), L2CAP_CONF_REQ, static_cast<u16>(n), buf);
    // Counted only after building, because build_conf_req chooses the mode while both counters are
    // zero.
    ++chan->conf_req_count;
}

// ---- Connections and disconnections ----

void l2cap_send_conn_req(l2cap_chan* chan) {
    u8 req[4];
    put_le16(chan->chan_psm, req);
    put_le16(chan->local_cid, req + 2);
    // The identifier is kept on the channel because a response may carry no channel id of ours,
    // and conn_rsp then finds the channel by identifier.
    chan->sig_ident = l2cap_get_ident(chan->conn);
    // Marks a request as outstanding, which keeps l2cap_conn_start from sending a second one.
    set_bit(CFG_CONNECT_PENDING, &chan->cfg_flags);
    l2cap_send_cmd(chan->conn, chan->sig_ident, L2CAP_CONN_REQ, sizeof req, req);
}

// Starts an orderly close: the channel stays in STATE_DISCONNECTING until the peer's response lets
// disconn_rsp remove it. A channel without a connection has nobody to tell and is left as it is.
void l2cap_send_disconn_req(l2cap_chan* chan, int err) {
    l2cap_conn* conn = chan->conn;
    if (!conn) return;
    // A retransmission timer firing during the disconnect would send on a channel that is being
    // closed.
    if (chan->mode == MODE_ERTM && chan->state == STATE_CONNECTED) l2cap_ertm_stop_timers(chan);
    // The A2MP channel is fixed and wasn't opened by a connect request, so there is no disconnect
    // command for it; only the state changes.
    if (chan->local_cid == L2CAP_CID_A2MP) {
        l2cap_state_change(chan, STATE_DISCONNECTING);
        return;
    }
    u8 req[4];
    put_le16(chan->peer_cid, req);
    put_le16(chan->local_cid, req + 2);
    l2cap_send_cmd(conn, l2cap_get_ident(conn), L2CAP_DISCONN_REQ, sizeof req, req);
    l2cap_state_change(chan, STATE_DISCONNECTING, err);
}

void __l2cap_connect_rsp_defer(l2cap_chan* chan) {
    // A channel asked for on an AMP controller answers its create request.
    send_conn_rsp(chan, chan->amp_link ? L2CAP_CREATE_CHAN_RSP : L2CAP_CONN_RSP, L2CAP_CR_SUCCESS, L2CAP_CS_NO_INFO);
    // Configuration follows the positive response, as the peer learns our channel id from it. The
    // bit prevents a second opening request.
    if (!test_bit(CFG_REQ_SENT, &chan->cfg_flags)) l2cap_send_conf_req(chan);
}

// Sends the answer that le_conn_req held back for a deferred channel. It uses the sig_ident stored
// then, so no other command may have replaced it in between.
void __l2cap_le_connect_rsp_defer(l2cap_chan* chan) {
    u8 rsp[10];
    put_le16(chan->local_cid, rsp);
    put_le16(chan->in_mtu, rsp + 2);
    put_le16(chan->local_mps, rsp + 4);
    put_le16(chan->recv_credits, rsp + 6);
    put_le16(L2CAP_CR_SUCCESS, rsp + 8);
    l2cap_send_cmd(chan->conn, chan->sig_ident, L2CAP_LE_CONN_RSP, sizeof rsp, rsp);
}

void l2cap_le_credits_return(l2cap_chan* chan) {
    // Tops the peer up to the full allowance instead of returning credits singly. With a maximum
    // of 10 and 3 left, 7 are granted and recv_credits goes back to 10.
    const u16 grant = static_cast<u16>(le_max_credits - chan->recv_credits);
    chan->recv_credits = le_max_credits;
    u8 pkt[4];
    put_le16(chan->local_cid, pkt);
    put_le16(grant, pkt + 2);
    chan->sig_ident = l2cap_get_ident(chan->conn);
    l2cap_send_cmd(chan->conn, chan->sig_ident, L2CAP_LE_CREDITS, sizeof pkt, pkt);
}

// ---- The information exchange ----

// The time-out of the exchange holds the connection while it is armed, so
// that one firing as the link goes finds it still there.
void l2cap_info_timer_arm(l2cap_conn* conn) {
    // The reference is taken before scheduling, because the work could run and drop it at once. If
    // the work was already queued, its earlier reference still counts and the new one is given
    // back.
    l2cap_conn_get(conn);
    if (!schedule_delayed_work(&conn->info_work, msecs_to_jiffies(4000))) l2cap_conn_put(conn);
}

void l2cap_info_timer_cancel(l2cap_conn* conn) {
    // Drops the timer's reference only when the work was really taken off the queue. If it is
    // already running, l2cap_info_timeout drops the reference itself.
    if (cancel_delayed_work(&conn->info_work)) l2cap_conn_put(conn);
}

void l2cap_request_info(l2cap_conn* conn) {
    // One exchange per connection: later callers return here and wait for the result of the first.
    if (conn->info_flags & INFO_FEAT_SENT) return;
    conn->info_flags |= INFO_FEAT_SENT;
    // Stored before the request is sent, since info_rsp and command_rej recognise the answer by
    // this identifier.
    conn->info_req_ident = l2cap_get_ident(conn);
    l2cap_info_timer_arm(conn);
    u8 req[2];
    put_le16(L2CAP_IT_FEAT_MASK, req);
    l2cap_send_cmd(conn, conn->info_req_ident, L2CAP_INFO_REQ, sizeof req, req);
}

// Moves waiting channels along once the peer's features are known. Connections of ours are
// started, and requests that were answered as pending get their next answer. The connection's
// channel lock is taken before each channel's lock, the same order as in the command handlers.
void l2cap_conn_start(l2cap_conn* conn) {
    mutex_lock(&conn->chan_lock);
    // The walk tolerates entries leaving the list, since closing a channel can take it off.
    for (l2cap_chan* chan : list_entries_safe<&l2cap_chan::conn_node>(&conn->channels)) {
        l2cap_chan_lock(chan);
        // Fixed and connectionless channels need no connect or configure exchange, so they are
        // usable right away.
        if (chan->channel_kind != CHAN_CONN_ORIENTED) {
            l2cap_chan_ready(chan);
        } else if (chan->state == STATE_CONNECTING) {
            if (l2cap_chan_check_security(chan, true) && !test_bit(CFG_CONNECT_PENDING, &chan->cfg_flags)) {
                // The owner insists on a mode the peer didn't announce. Asking for the connection
                // would only fail in the negotiation, so the channel is closed here.
                if (!mode_supported(chan->mode, conn->peer_feat_mask) && test_bit(CFG_MODE_LOCKED, &chan->cfg_flags))
                    l2cap_chan_close(chan, ECONNRESET);
                else
                    l2cap_start_connection(chan);
            }
        } else if (chan->state == STATE_CONNECT_WAIT) {
            u16 res, stat;
            // Three answers are possible. Security not yet met stays pending on authentication; a
            // deferring owner keeps the request pending on authorisation; otherwise the channel
            // goes to configuration.
            if (l2cap_chan_check_security(chan, false)) {
                if (test_bit(CHF_DEFER_SETUP, &chan->chan_flags)) {
                    res = L2CAP_CR_PEND;
                    stat = L2CAP_CS_AUTHOR_PEND;
                    chan->ops->defer(chan);
                } else {
                    l2cap_state_change(chan, STATE_CONFIG);
                    res = L2CAP_CR_SUCCESS;
                    stat = L2CAP_CS_NO_INFO;
                }
            } else {
                res = L2CAP_CR_PEND;
                stat = L2CAP_CS_AUTHEN_PEND;
            }
            // The response goes before the configuration request, which would otherwise refer to a
            // channel the peer doesn't know as open.
            send_conn_rsp(chan, L2CAP_CONN_RSP, res, stat);
            if (res == L2CAP_CR_SUCCESS && !test_bit(CFG_REQ_SENT, &chan->cfg_flags)) l2cap_send_conf_req(chan);
        }
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

namespace {

// The single end of the information exchange, whether by answer, rejection or timeout. The done
// flag has to be set before the channels are started, and the identifier is zeroed so that a late
// answer no longer matches.
void info_done(l2cap_conn* conn) {
    conn->info_flags |= INFO_FEAT_DONE;
    conn->info_req_ident = 0;
    l2cap_conn_start(conn);
    smp_bredr_ready(conn);
}

}  // namespace

void l2cap_info_timeout(work_item* w) {
    l2cap_conn* conn = container_of(w, l2cap_conn, info_work.work);
    // A silent peer is treated like one that finished: the channels go on with whatever features
    // are known so far.
    info_done(conn);
    // Releases the reference l2cap_info_timer_arm took; the connection may go away here, so
    // nothing may use it afterwards.
    l2cap_conn_put(conn);
}

// ---- Received commands ----

namespace {

// Serves both the connect request and the create-channel request, which differ in response code
// and controller id. A refusal is sent as a response, not returned as an error; only a short
// command gives a non-zero return and so a command reject.
int conn_req(l2cap_conn* conn, u8 ident, const u8* data, u16 len, u8 rsp_code, u8 amp_id) {
    if (len < 4) return -EPROTO;
    hci_conn* hcon = conn->link;
    const u16 psm = get_le16(data), scid = get_le16(data + 2);
    u16 result = L2CAP_CR_NO_MEM, status = L2CAP_CS_NO_INFO;
    l2cap_chan* chan = nullptr;
    // The listener comes back with a reference, dropped at the end of the branch. It isn't locked
    // yet, hence the second state check below.
    l2cap_chan* pchan = l2cap_global_chan_by_psm(STATE_LISTEN, psm, &hcon->hdev->bdaddr, &hcon->dst, ACL_LINK);
    if (!pchan) {
        result = L2CAP_CR_BAD_PSM;
    } else {
        mutex_lock(&conn->chan_lock);
        l2cap_chan_lock(pchan);
        if (pchan->state != STATE_LISTEN) {
            // The listener closed between the look-up and the lock: its
            // socket may be gone.
            result = L2CAP_CR_BAD_PSM;
        } else if (psm != L2CAP_PSM_SDP && !hci_conn_check_link_mode(hcon)) {
            // The link mode needs authentication the link has not had.
            conn->disconnect_reason = 0x05;
            result = L2CAP_CR_SEC_BLOCK;
        } else if (__l2cap_get_chan_by_dcid(conn, scid) || !(chan = pchan->ops->new_connection(pchan))) {
            result = L2CAP_CR_NO_MEM;
        } else {
            bacpy(&chan->src, &hcon->hdev->bdaddr);
            bacpy(&chan->dst, &hcon->dst);
            chan->src_type = chan->dst_type = BDADDR_BREDR;
            chan->chan_psm = psm;
            // The peer's source id is our destination from now on, and later requests with the
            // same id are detected by it.
            chan->peer_cid = scid;
            chan->local_controller_id = amp_id;
            __l2cap_chan_add(conn, chan);
            // The owner's timeout is in jiffies and the timer takes milliseconds: with HZ at 250,
            // 10000 jiffies become 40000 ms.
            l2cap_set_timer(chan, &chan->chan_timer, chan->ops->get_sndtimeo(chan) * 1000 / HZ);
            chan->sig_ident = ident;
            // Until the peer's features are known the request is only parked: status stays at no
            // information, which starts the exchange further down, and l2cap_conn_start answers
            // again when it ends.
            if (conn->info_flags & INFO_FEAT_DONE) {
                if (l2cap_chan_check_security(chan, false)) {
                    if (test_bit(CHF_DEFER_SETUP, &chan->chan_flags)) {
                        l2cap_state_change(chan, STATE_CONNECT_WAIT);
                        result = L2CAP_CR_PEND;
                        status = L2CAP_CS_AUTHOR_PEND;
                        chan->ops->defer(chan);
                    } else if (!amp_id) {
                        l2cap_state_change(chan, STATE_CONFIG);
                        result = L2CAP_CR_SUCCESS;
                    } else {
                        // On an AMP controller the channel can't be configured yet, so the peer is
                        // told to wait while the other controller is prepared.
                        l2cap_state_change(chan, STATE_CONNECT_WAIT);
                        result = L2CAP_CR_PEND;
                    }
                } else {
                    l2cap_state_change(chan, STATE_CONNECT_WAIT);
                    result = L2CAP_CR_PEND;
                    status = L2CAP_CS_AUTHEN_PEND;
                }
            } else {
                l2cap_state_change(chan, STATE_CONNECT_WAIT);
                result = L2CAP_CR_PEND;
            }
        }
        l2cap_chan_unlock(pchan);
        mutex_unlock(&conn->chan_lock);
        l2cap_chan_put(pchan);
    }
    u8 rsp[8];
    // On a refusal no channel exists, and the peer gets 0 as our id next to its own, by which it
    // finds its request.
    put_le16(chan ? chan->local_cid : 0, rsp);
    put_le16(scid, rsp + 2);
    put_le16(result, rsp + 4);
    put_le16(status, rsp + 6);
    l2cap_send_cmd(conn, ident, rsp_code, sizeof rsp, rsp);
    // Pending with no stated reason means we are waiting for information, so the feature question
    // is asked here. The timer is armed before the send, and a peer that doesn't answer still lets
    // the channel proceed.
    if (result == L2CAP_CR_PEND && status == L2CAP_CS_NO_INFO) {
        conn->info_flags |= INFO_FEAT_SENT;
        conn->info_req_ident = l2cap_get_ident(conn);
        l2cap_info_timer_arm(conn);
        u8 req[2];
        put_le16(L2CAP_IT_FEAT_MASK, req);
        l2cap_send_cmd(conn, conn->info_req_ident, L2CAP_INFO_REQ, sizeof req, req);
    }
    // The request must follow the response sent above. The locks were released in between, so the
    // channel is locked again and the bit is checked under that lock.
    if (chan && result == L2CAP_CR_SUCCESS) {
        l2cap_chan_lock(chan);
        if (!test_bit(CFG_REQ_SENT, &chan->cfg_flags)) l2cap_send_conf_req(chan);
        l2cap_chan_unlock(chan);
    }
    return 0;
}

void conn_rsp(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len < 8) return;
    const u16 dcid = get_le16(data), scid = get_le16(data + 2), result = get_le16(data + 4);
    mutex_lock(&conn->chan_lock);
    // A response may come without our channel id; then the identifier of the outstanding request
    // is the only way to find the channel.
    l2cap_chan* chan = scid ? __l2cap_get_chan_by_scid(conn, scid) : __l2cap_get_chan_by_ident(conn, ident);
    // Only a channel still waiting for this answer is touched, so a repeated success can't restart
    // the configuration of a channel already past that state.
    if (chan && chan->state != STATE_CONNECTING) chan = nullptr;
    if (chan) {
        l2cap_chan_lock(chan);
        if (result == L2CAP_CR_SUCCESS) {
            l2cap_state_change(chan, STATE_CONFIG);
            chan->sig_ident = 0;
            chan->peer_cid = dcid;
            clear_bit(CFG_CONNECT_PENDING, &chan->cfg_flags);
            if (!test_bit(CFG_REQ_SENT, &chan->cfg_flags)) l2cap_send_conf_req(chan);
        } else if (result == L2CAP_CR_PEND) {
            // The peer needs more time. The bit keeps us from asking again, and a later response
            // with the final result comes through this same function.
            set_bit(CFG_CONNECT_PENDING, &chan->cfg_flags);
        } else {
            l2cap_chan_del(chan, ECONNREFUSED);
        }
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

int config_req(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len < 4) return -EPROTO;
    const u16 dcid = get_le16(data), flags = get_le16(data + 2);
    mutex_lock(&conn->chan_lock);
    l2cap_chan* chan = __l2cap_get_chan_by_scid(conn, dcid);
    // The channel is locked before the list lock is released, so it can't be removed between the
    // look-up and the use.
    if (chan) l2cap_chan_lock(chan);
    mutex_unlock(&conn->chan_lock);
    if (!chan) {
        cmd_reject_invalid_cid(conn, ident, dcid, 0);
        return 0;
    }
    int err = 0;
    u8 rsp[64];
    // Configuration is accepted while configuring or while our final connect answer is
    // outstanding. In other states the command is rejected with the channel's real id pair.
    if (chan->state != STATE_CONFIG && chan->state != STATE_CONNECT_WAIT) {
        cmd_reject_invalid_cid(conn, ident, chan->local_cid, chan->peer_cid);
        goto unlock;
    }
    {
        const unsigned olen = len - 4u;
        // Options may be spread over several requests and are collected in the channel. If the
        // total doesn't fit, this part is refused and what was collected before stays.
        if (chan->conf_opts_len + olen > sizeof chan->conf_opts) {
            put_le16(chan->peer_cid, rsp);
            put_le16(flags, rsp + 2);
            put_le16(L2CAP_CONF_REJECT, rsp + 4);
            l2cap_send_cmd(conn, ident, L2CAP_CONF_RSP, 6, rsp);
            goto unlock;
        }
        memcpy(chan->conf_opts + chan->conf_opts_len, data + 4, olen);
        chan->conf_opts_len = static_cast<u8>(chan->conf_opts_len + olen);
    }
    // More parts will follow, so this one is only acknowledged, with the flags echoed. Parsing
    // waits for the last part: pieces of 10 and 6 bytes are parsed together as 16, even if an
    // option spans the border.
    if (flags & L2CAP_CONF_FLAG_CONTINUATION) {
        put_le16(chan->peer_cid, rsp);
        put_le16(flags, rsp + 2);
        put_le16(L2CAP_CONF_SUCCESS, rsp + 4);
        l2cap_send_cmd(conn, ident, L2CAP_CONF_RSP, 6, rsp);
        goto unlock;
    }
    {
        const int n = parse_conf_req(chan, rsp, sizeof rsp);
        // A refusal can't be expressed as a configuration response, so the channel is closed
        // instead.
        if (n < 0) {
            l2cap_send_disconn_req(chan, ECONNRESET);
            goto unlock;
        }
        chan->sig_ident = ident;
        l2cap_send_cmd(conn, ident, L2CAP_CONF_RSP, static_cast<u16>(n), rsp);
        ++chan->conf_rsp_count;
        // The collected options are used up; without this reset the next request would be appended
        // to them and the old values parsed again.
        chan->conf_opts_len = 0;
    }
    if (!test_bit(CFG_OUTPUT_DONE, &chan->cfg_flags)) goto unlock;
    // Our own request was accepted earlier, so this was the last missing direction. If it is still
    // open, config_rsp finishes the job when the peer's answer comes.
    if (test_bit(CFG_INPUT_DONE, &chan->cfg_flags)) {
        err = l2cap_conf_done(chan);
        goto unlock;
    }
    // We may have answered the peer without having asked anything ourselves, yet both directions
    // are needed before the channel comes up.
    if (!test_bit(CFG_REQ_SENT, &chan->cfg_flags)) {
        u8 buf[64];
        set_bit(CFG_REQ_SENT, &chan->cfg_flags);
        const unsigned n = build_conf_req(chan, buf, sizeof buf);
        l2cap_send_cmd(conn, l2cap_get_ident(conn), L2CAP_CONF_REQ, static_cast<u16>(n), buf);
        ++chan->conf_req_count;
    }
    if (test_bit(CFG_REMOTE_PENDING, &chan->cfg_flags) && test_bit(CFG_LOCAL_PENDING, &chan->cfg_flags)) {
        // On an AMP controller the final answer waits for the logical link.
        if (!chan->amp_link)
            l2cap_send_efs_conf_rsp(chan, ident, flags);
        else
            chan->sig_ident = ident;
    }
unlock:
    l2cap_chan_unlock(chan);
    return err;
}

void config_rsp(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len < 6) return;
    const u16 scid = get_le16(data), flags = get_le16(data + 2);
    // Not constant, because parse_conf_rsp reads this value and may change it to unacceptable.
    u16 result = get_le16(data + 4);
    const u8* opts = data + 6;
    const unsigned olen = len - 6u;
    mutex_lock(&conn->chan_lock);
    l2cap_chan* chan = __l2cap_get_chan_by_scid(conn, scid);
    if (chan) l2cap_chan_lock(chan);
    mutex_unlock(&conn->chan_lock);
    if (!chan) return;
    u8 buf[64];
    switch (result) {
    case L2CAP_CONF_SUCCESS:
        conf_rfc_get(chan, opts, olen);
        clear_bit(CFG_REMOTE_PENDING, &chan->cfg_flags);
        break;
    case L2CAP_CONF_PENDING:
        set_bit(CFG_REMOTE_PENDING, &chan->cfg_flags);
        // Both sides are pending now, so the flow values can be settled. Without an AMP link the
        // final answer goes out at once; with one, the logical link is created first and the
        // identifier kept for the later answer.
        if (test_bit(CFG_LOCAL_PENDING, &chan->cfg_flags)) {
            if (parse_conf_rsp(chan, opts, olen, buf, sizeof buf, &result) < 0) {
                l2cap_send_disconn_req(chan, ECONNRESET);
            } else if (!chan->amp_link) {
                l2cap_send_efs_conf_rsp(chan, ident, 0);
            } else {
                amp_create_logical_link(chan);
                chan->sig_ident = ident;
            }
        }
        goto unlock;
    case L2CAP_CONF_UNACCEPT:
        // A peer that finds nothing acceptable gets two more tries.
        if (chan->conf_unaccept_count < L2CAP_CONF_MAX_CONF_REQ) {
            ++chan->conf_unaccept_count;
            // The parser echoes the options behind a 4-byte header into this 64-byte buffer, so at
            // most 60 bytes of options can be handled.
            if (olen > sizeof buf - 4) {
                l2cap_send_disconn_req(chan, ECONNRESET);
                goto unlock;
            }
            // The received code has done its work. The parser gets a success value so that it
            // takes the new settings over and can signal a bad MTU by changing it.
            result = L2CAP_CONF_SUCCESS;
            const int n = parse_conf_rsp(chan, opts, olen, buf, sizeof buf, &result);
            if (n < 0) {
                l2cap_send_disconn_req(chan, ECONNRESET);
                goto unlock;
            }
            l2cap_send_cmd(conn, l2cap_get_ident(conn), L2CAP_CONF_REQ, static_cast<u16>(n), buf);
            ++chan->conf_req_count;
            if (result != L2CAP_CONF_SUCCESS) goto unlock;
            break;
        }
        [[fallthrough]];
    default:
        // The owner hears of the error while the state stays the same, and the 5000 ms timer
        // limits the wait for the peer's disconnect response.
        chan->ops->state_change(chan, chan->state, ECONNRESET);
        l2cap_set_timer(chan, &chan->chan_timer, 5000);
        l2cap_send_disconn_req(chan, ECONNRESET);
        goto unlock;
    }
    // The peer has more options to send for this answer, so the incoming direction isn't finished
    // yet.
    if (flags & L2CAP_CONF_FLAG_CONTINUATION) goto unlock;
    set_bit(CFG_INPUT_DONE, &chan->cfg_flags);
    if (test_bit(CFG_OUTPUT_DONE, &chan->cfg_flags)) l2cap_conf_done(chan);
unlock:
    l2cap_chan_unlock(chan);
}

int disconn_req(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len != 4) return -EPROTO;
    const u16 dcid = get_le16(data), scid = get_le16(data + 2);
    mutex_lock(&conn->chan_lock);
    l2cap_chan* chan = __l2cap_get_chan_by_scid(conn, dcid);
    if (!chan) {
        mutex_unlock(&conn->chan_lock);
        // An unknown id is answered with a reject but returns success, since a non-zero return
        // would make the receiver send a second reject.
        cmd_reject_invalid_cid(conn, ident, dcid, scid);
        return 0;
    }
    l2cap_chan_lock(chan);
    u8 rsp[4];
    // The response is built and sent before the channel is deleted, while its ids are still in
    // place.
    put_le16(chan->local_cid, rsp);
    put_le16(chan->peer_cid, rsp + 2);
    l2cap_send_cmd(conn, ident, L2CAP_DISCONN_RSP, sizeof rsp, rsp);
    chan->ops->set_shutdown(chan);
    // Removing the channel from the connection may drop what kept it alive, so a reference is held
    // until the owner's close call, which runs after the channel lock is released.
    l2cap_chan_hold(chan);
    l2cap_chan_del(chan, ECONNRESET);
    l2cap_chan_unlock(chan);
    chan->ops->close(chan);
    l2cap_chan_put(chan);
    mutex_unlock(&conn->chan_lock);
    return 0;
}

void disconn_rsp(l2cap_conn* conn, const u8* data, u16 len) {
    if (len != 4) return;
    const u16 scid = get_le16(data + 2);
    mutex_lock(&conn->chan_lock);
    l2cap_chan* chan = __l2cap_get_chan_by_scid(conn, scid);
    // Only a disconnect we started can be confirmed; for a channel in another state the response
    // is ignored. The error is 0 because this is the regular end.
    if (chan && chan->state == STATE_DISCONNECTING) {
        l2cap_chan_lock(chan);
        l2cap_chan_hold(chan);
        l2cap_chan_del(chan, 0);
        l2cap_chan_unlock(chan);
        chan->ops->close(chan);
        l2cap_chan_put(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

int info_req(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len != 2) return -EPROTO;
    const u16 type = get_le16(data);
    // Zeroed so that the result field already reads success and the unset bytes of the 12-byte
    // fixed channel answer are 0; our mask fills just the first data byte.
    u8 rsp[12] = {};
    put_le16(type, rsp);
    if (type == L2CAP_IT_FEAT_MASK) {
        put_le32(feat_mask(conn), rsp + 4);
        l2cap_send_cmd(conn, ident, L2CAP_INFO_RSP, 8, rsp);
    } else if (type == L2CAP_IT_FIXED_CHAN) {
        rsp[4] = conn->local_fixed_mask;
        l2cap_send_cmd(conn, ident, L2CAP_INFO_RSP, 12, rsp);
    } else {
        // An unknown type is answered with a non-zero result and no data. It isn't an error for
        // the receiver, so no command reject follows.
        put_le16(0x0001, rsp + 2);
        l2cap_send_cmd(conn, ident, L2CAP_INFO_RSP, 4, rsp);
    }
    return 0;
}

void info_rsp(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    // Accepts only the answer to the question asked last. A late answer to an earlier question or
    // one arriving after the exchange ended would otherwise disturb the state.
    if (len < 4 || ident != conn->info_req_ident || (conn->info_flags & INFO_FEAT_DONE)) return;
    l2cap_info_timer_cancel(conn);
    const u16 type = get_le16(data), result = get_le16(data + 2);
    if (result) {
        info_done(conn);
        return;
    }
    if (type == L2CAP_IT_FEAT_MASK) {
        // A short answer announces nothing.
        conn->peer_feat_mask = len >= 8 ? get_le32(data + 4) : 0;
        if (conn->peer_feat_mask & L2CAP_FEAT_FIXED_CHAN) {
            u8 req[2];
            // A peer with fixed channels is asked a second question under a new identifier, and
            // the exchange is over only after that. Other peers are done here.
            put_le16(L2CAP_IT_FIXED_CHAN, req);
            conn->info_req_ident = l2cap_get_ident(conn);
            // The second question has its time too: channels asked for
            // meanwhile wait for the exchange, and a peer that never
            // answers must not keep them waiting for good.
            l2cap_info_timer_arm(conn);
            l2cap_send_cmd(conn, conn->info_req_ident, L2CAP_INFO_REQ, sizeof req, req);
        } else {
            info_done(conn);
        }
    } else {
        // The fixed channels, or an answer naming another type (nothing
        // more to learn from this peer): either way the exchange is over.
        if (type == L2CAP_IT_FIXED_CHAN) conn->peer_fixed_mask = len >= 5 ? data[4] : 0;
        info_done(conn);
    }
}

void command_rej(l2cap_conn* conn, u8 ident, u16 len) {
    if (len < 2) return;
    // On LE the reject refers to a connection request of ours, so the channel waiting under that
    // identifier is given up. On BR/EDR only a rejected information request matters: a peer that
    // doesn't understand it ends the exchange.
    if (conn->link->type == LE_LINK) {
        mutex_lock(&conn->chan_lock);
        if (l2cap_chan* chan = __l2cap_get_chan_by_ident(conn, ident)) {
            l2cap_chan_lock(chan);
            l2cap_chan_del(chan, ECONNREFUSED);
            l2cap_chan_unlock(chan);
        }
        mutex_unlock(&conn->chan_lock);
        return;
    }
    if ((conn->info_flags & INFO_FEAT_SENT) && ident == conn->info_req_ident) {
        l2cap_info_timer_cancel(conn);
        info_done(conn);
    }
}

// ---- LE commands ----

int conn_param_update_req(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    hci_conn* hcon = conn->link;
    if (hcon->role != 0) return -EINVAL;  // only the central decides
    if (len != 8) return -EPROTO;
    const u16 min_i = get_le16(data), max_i = get_le16(data + 2), lat = get_le16(data + 4), to = get_le16(data + 6);
    // Out-of-range values are declined in the response, not returned as an error, so the peer
    // learns that the command itself was understood.
    const bool ok = hci_le_conn_params_valid(min_i, max_i, lat, to);
    u8 rsp[2];
    put_le16(ok ? 0x0000 : 0x0001, rsp);
    l2cap_send_cmd(conn, ident, L2CAP_CONN_PARAM_UPDATE_RSP, sizeof rsp, rsp);
    if (ok) {
        // The response is sent before the link update starts. Management is then told of the new
        // values together with the hint the update returned.
        const u8 hint = hci_le_conn_update(hcon, min_i, max_i, lat, to);
        mgmt_new_conn_param(hcon->hdev, &hcon->dst, hcon->dst_type, hint, min_i, max_i, lat, to);
    }
    return 0;
}

int le_conn_req(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len != 10) return -EPROTO;
    const u16 psm = get_le16(data), scid = get_le16(data + 2), mtu = get_le16(data + 4), mps = get_le16(data + 6),
              credits = get_le16(data + 8);
    // Sizes below the LE minimum count as a malformed command: the peer gets a command reject and
    // no connection response.
    if (mtu < L2CAP_LE_MIN_MTU || mps < L2CAP_LE_MIN_MTU) return -EPROTO;
    hci_conn* hcon = conn->link;
    u16 result = L2CAP_CR_SUCCESS;
    l2cap_chan* chan = nullptr;
    bool deferred = false;
    l2cap_chan* pchan = l2cap_global_chan_by_psm(STATE_LISTEN, psm, &hcon->hdev->bdaddr, &hcon->dst, LE_LINK);
    if (!pchan) {
        result = L2CAP_CR_LE_BAD_PSM;
    } else {
        mutex_lock(&conn->chan_lock);
        l2cap_chan_lock(pchan);
        if (pchan->state != STATE_LISTEN) {
            result = L2CAP_CR_LE_BAD_PSM;  // closed since the look-up
        } else if (!smp_sufficient_security(hcon, pchan->sec_level)) {
            result = L2CAP_CR_LE_AUTHENTICATION;
        } else if (__l2cap_get_chan_by_dcid(conn, scid) || !(chan = pchan->ops->new_connection(pchan))) {
            result = L2CAP_CR_LE_NO_MEM;
        } else {
            l2cap_le_flowctl_init(chan);
            l2cap_link_src(hcon, &chan->src, &chan->src_type);
            bacpy(&chan->dst, &hcon->dst);
            chan->dst_type = l2cap_peer_addr_type(hcon);
            chan->chan_psm = psm;
            chan->peer_cid = scid;
            // The peer's receive limits are our sending limits, and its credits are the number of
            // PDUs we may send before it grants more.
            chan->out_mtu = mtu;
            chan->peer_mps = mps;
            chan->send_credits = credits;
            __l2cap_chan_add(conn, chan);
            l2cap_set_timer(chan, &chan->chan_timer, chan->ops->get_sndtimeo(chan) * 1000 / HZ);
            chan->sig_ident = ident;
            // The owner decides later, so no response is sent now; __l2cap_le_connect_rsp_defer
            // sends it under the stored identifier. Otherwise the channel is ready at once, as LE
            // channels have no configuration phase.
            if (test_bit(CHF_DEFER_SETUP, &chan->chan_flags)) {
                l2cap_state_change(chan, STATE_CONNECT_WAIT);
                chan->ops->defer(chan);
                deferred = true;
            } else {
                l2cap_chan_ready(chan);
            }
        }
        l2cap_chan_unlock(pchan);
        mutex_unlock(&conn->chan_lock);
        l2cap_chan_put(pchan);
    }
    if (deferred) return 0;
    u8 rsp[10];
    put_le16(chan ? chan->local_cid : 0, rsp);
    put_le16(chan ? chan->in_mtu : 0, rsp + 2);
    put_le16(chan ? chan->local_mps : 0, rsp + 4);
    put_le16(chan ? chan->recv_credits : 0, rsp + 6);
    put_le16(result, rsp + 8);
    l2cap_send_cmd(conn, ident, L2CAP_LE_CONN_RSP, sizeof rsp, rsp);
    return 0;
}

void le_conn_rsp(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len < 10) return;
    const u16 dcid = get_le16(data), mtu = get_le16(data + 2), mps = get_le16(data + 4), credits = get_le16(data + 6),
              result = get_le16(data + 8);
    // A success with impossible sizes is ignored, and the channel is left in its present state. A
    // refusal is let through, because its sizes mean nothing.
    if (result == L2CAP_CR_SUCCESS && (mtu < L2CAP_LE_MIN_MTU || mps < L2CAP_LE_MIN_MTU)) return;
    mutex_lock(&conn->chan_lock);
    // Looked up by identifier because the response names only the peer's channel id, which we
    // don't know yet.
    l2cap_chan* chan = __l2cap_get_chan_by_ident(conn, ident);
    if (chan) {
        l2cap_chan_lock(chan);
        if (result == L2CAP_CR_SUCCESS) {
            chan->sig_ident = 0;
            chan->peer_cid = dcid;
            chan->out_mtu = mtu;
            chan->peer_mps = mps;
            chan->send_credits = credits;
            l2cap_chan_ready(chan);
        } else if ((result == L2CAP_CR_LE_AUTHENTICATION || result == L2CAP_CR_LE_ENCRYPTION) &&
                   chan->conn->link->security_level < SECURITY_HIGH) {
            // The listener wants more than the link has: secure the link
            // a level up, and the security result sends the request again.
            hci_conn* hcon = chan->conn->link;
            // On a link at level 1 a channel asking for 1 is raised to 2, while one already asking
            // for 3 keeps 3. The branch condition stops this at SECURITY_HIGH, after which a
            // refusal is final.
            const u8 want = static_cast<u8>(hcon->security_level + 1);
            if (chan->sec_level < want) chan->sec_level = want;
            // Clears the mark of the first request, so that it can be sent once more.
            clear_bit(CHF_LE_CONN_SENT, &chan->chan_flags);
            if (smp_conn_security(hcon, chan->sec_level)) l2cap_le_start(chan);  // nothing to wait for
        } else {
            l2cap_chan_del(chan, ECONNREFUSED);
        }
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

int le_credits(l2cap_conn* conn, const u8* data, u16 len) {
    if (len != 4) return -EPROTO;
    const u16 cid = get_le16(data), credits = get_le16(data + 2);
    mutex_lock(&conn->chan_lock);
    // The command carries the sender's own channel id, which is our destination id, hence the
    // look-up by dcid.
    l2cap_chan* chan = __l2cap_get_chan_by_dcid(conn, cid);
    if (chan) l2cap_chan_lock(chan);
    mutex_unlock(&conn->chan_lock);
    if (!chan) return -EBADSLT;
    // The total must fit in 16 bits. Holding 65000 credits, a grant of 600 exceeds the remaining
    // 535 and the channel is disconnected. Subtracting first avoids an overflow in the test
    // itself.
    if (credits > 0xffff - chan->send_credits) {
        bt_err("LE credits overflow\n");
        l2cap_send_disconn_req(chan, ECONNRESET);
        l2cap_chan_unlock(chan);
        return 0;
    }
    chan->send_credits = static_cast<u16>(chan->send_credits + credits);
    // Each queued PDU costs one credit, so sending stops when either the credits or the queue run
    // out. The owner is resumed only if credits remain; otherwise it would just fill the queue.
    while (chan->send_credits && !skb_queue_empty(&chan->tx_queue)) {
        l2cap_do_send(chan, skb_dequeue(&chan->tx_queue));
        --chan->send_credits;
    }
    if (chan->send_credits) chan->ops->resume(chan);
    l2cap_chan_unlock(chan);
    return 0;
}

// A peer opening a channel is connected as far as management is told,
// even while its name is still being asked for.
void report_connected(l2cap_conn* conn) {
    hci_conn* hcon = conn->link;
    hci_dev* hdev = hcon->hdev;
    mutex_lock(&hdev->lock);
    // The test-and-set makes sure that management hears of the connection once, however many
    // channels the peer opens. Without management running, the bit isn't set.
    if (test_bit(HCI_MGMT, &hdev->dev_flags) && !test_and_set_bit(LF_MGMT_CONNECTED, &hcon->link_flags))
        mgmt_device_connected(hdev, hcon, 0, nullptr, 0);
    mutex_unlock(&hdev->lock);
}

// A non-zero return makes the receiver send a command reject. Handlers of requests return errors
// for malformed input, while handlers of responses return nothing and count as handled, since
// rejecting an answer would serve no purpose.
int bredr_command(l2cap_conn* conn, u8 code, u8 ident, const u8* data, u16 len) {
    switch (code) {
    case L2CAP_COMMAND_REJ: command_rej(conn, ident, len); return 0;
    case L2CAP_CONN_REQ:
        // Checked here as well as in conn_req, so that a truncated request isn't reported as a
        // connection.
        if (len < 4) return -EPROTO;
        report_connected(conn);
        return conn_req(conn, ident, data, len, L2CAP_CONN_RSP, 0);
    case L2CAP_CONN_RSP:
    case L2CAP_CREATE_CHAN_RSP: conn_rsp(conn, ident, data, len); return 0;
    case L2CAP_CONF_REQ: return config_req(conn, ident, data, len);
    case L2CAP_CONF_RSP: config_rsp(conn, ident, data, len); return 0;
    case L2CAP_DISCONN_REQ: return disconn_req(conn, ident, data, len);
    case L2CAP_DISCONN_RSP: disconn_rsp(conn, data, len); return 0;
    case L2CAP_ECHO_REQ: l2cap_send_cmd(conn, ident, L2CAP_ECHO_RSP, len, data); return 0;
    case L2CAP_ECHO_RSP: return 0;
    case L2CAP_INFO_REQ: return info_req(conn, ident, data, len);
    case L2CAP_INFO_RSP: info_rsp(conn, ident, data, len); return 0;
    case L2CAP_CREATE_CHAN_REQ:
        if (len != 5) return -EPROTO;
        if (!(conn->local_fixed_mask & L2CAP_FC_A2MP)) return -EINVAL;
        // Controller 0 is the BR/EDR radio itself, so the request is an ordinary connect with a
        // different response code.
        if (data[4] == 0) return conn_req(conn, ident, data, len, L2CAP_CREATE_CHAN_RSP, 0);
        if (!l2cap_amp_ctrl_up(data[4])) {
            u8 rsp[8] = {};
            put_le16(get_le16(data + 2), rsp + 2);
            put_le16(0x0005, rsp + 4);  // controller id not supported
            l2cap_send_cmd(conn, ident, L2CAP_CREATE_CHAN_RSP, sizeof rsp, rsp);
            return 0;
        }
        // The channel is created first and answered as a normal request; the second call then
        // finds it by the peer's channel id and goes on with the controller. The length was
        // checked to be 5, so conn_req can't fail on a short command.
        conn_req(conn, ident, data, len, L2CAP_CREATE_CHAN_RSP, data[4]);
        l2cap_create_chan_on_amp(conn, ident, get_le16(data + 2), data[4]);
        return 0;
    case L2CAP_MOVE_CHAN_REQ: return l2cap_move_channel_req(conn, ident, data, len);
    case L2CAP_MOVE_CHAN_CFM: return l2cap_move_channel_confirm(conn, ident, data, len);
    case L2CAP_MOVE_CHAN_RSP: l2cap_move_channel_rsp(conn, ident, data, len); return 0;
    case L2CAP_MOVE_CHAN_CFM_RSP: l2cap_move_channel_confirm_rsp(conn, data, len); return 0;
    default: bt_err("Unknown BR/EDR signaling command 0x%2.2x\n", code); return -EINVAL;
    }
}

// Follows the same return convention as the BR/EDR dispatcher. Disconnects and rejects share their
// handlers with it; the configuration and information commands don't exist here and are refused as
// unknown.
int le_command(l2cap_conn* conn, u8 code, u8 ident, const u8* data, u16 len) {
    switch (code) {
    case L2CAP_COMMAND_REJ: command_rej(conn, ident, len); return 0;
    case L2CAP_CONN_PARAM_UPDATE_REQ: return conn_param_update_req(conn, ident, data, len);
    case L2CAP_CONN_PARAM_UPDATE_RSP: return 0;
    case L2CAP_LE_CONN_REQ: return le_conn_req(conn, ident, data, len);
    case L2CAP_LE_CONN_RSP: le_conn_rsp(conn, ident, data, len); return 0;
    case L2CAP_LE_CREDITS: return le_credits(conn, data, len);
    case L2CAP_DISCONN_REQ: return disconn_req(conn, ident, data, len);
    case L2CAP_DISCONN_RSP: disconn_rsp(conn, data, len); return 0;
    default: bt_err("Unknown LE signaling command 0x%2.2x\n", code); return -EINVAL;
    }
}

}  // namespace

void l2cap_sig_channel(l2cap_conn* conn, skbuff* skb) {
    // Raw channels see every signalling frame.
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries<&l2cap_chan::conn_node>(&conn->channels)) {
        // A frame isn't given back to the raw channel it came from.
        if (chan->channel_kind != CHAN_RAW || bt_cb(skb)->chan == chan) continue;
        skbuff* copy = skb_clone(skb, GFP_KERNEL);
        // A non-zero result means the channel didn't take the copy, so it is still ours to free.
        if (copy && chan->ops->recv(chan, copy)) kfree_skb(copy);
    }
    mutex_unlock(&conn->chan_lock);
    if (conn->link->type != ACL_LINK) {
        kfree_skb(skb);
        return;
    }
    const u8* p = skb->data;
    u32 left = skb->len;
    // One frame may hold several commands. A 20-byte frame with payloads of 8 and 4 is two
    // commands, 4 + 8 and 4 + 4. A remainder shorter than a header is ignored.
    while (left >= L2CAP_CMD_HDR_SIZE) {
        const u8 code = p[0], ident = p[1];
        const u16 len = get_le16(p + 2);
        p += L2CAP_CMD_HDR_SIZE;
        left -= L2CAP_CMD_HDR_SIZE;
        // A command past the frame, or one without identifier, ends it.
        if (len > left || !ident) break;
        // A failed command is rejected under its own identifier and the loop goes on with the next
        // one, because the length is known to be within the frame.
        if (int err = bredr_command(conn, code, ident, p, len)) {
            bt_err("Wrong link type (%d)\n", err);
            command_reject(conn, ident, L2CAP_REJ_NOT_UNDERSTOOD);
        }
        p += len;
        left -= len;
    }
    kfree_skb(skb);
}

void l2cap_le_sig_channel(l2cap_conn* conn, skbuff* skb) {
    if (conn->link->type != LE_LINK || skb->len < L2CAP_CMD_HDR_SIZE) {
        kfree_skb(skb);
        return;
    }
    const u8 code = skb->data[0], ident = skb->data[1];
    const u16 len = get_le16(skb->data + 2);
    // An LE frame carries exactly one command, so the length must match the rest of the frame: a
    // 14-byte frame needs a length of 10. Anything else is dropped without a reject.
    if (len == skb->len - L2CAP_CMD_HDR_SIZE && ident) {
        if (int err = le_command(conn, code, ident, skb->data + L2CAP_CMD_HDR_SIZE, len)) {
            bt_err("Wrong link type (%d)\n", err);
            command_reject(conn, ident, L2CAP_REJ_NOT_UNDERSTOOD);
        }
    }
    kfree_skb(skb);
}

// On an AMP controller a frame may wait out the controller's flush time
// before it is lost: the timers leave room for three of those.
void __l2cap_set_ertm_timeouts(l2cap_chan* chan, rfc_opt* rfc) {
    if (chan->local_controller_id && chan->amp_link) {
        // Converted to milliseconds by rounding up: 10000 gives 10, and 10001 gives 11, so the
        // wait isn't underestimated.
        const u64 flush_ms = (static_cast<u64>(chan->amp_link->hdev->amp_be_flush_to) + 999) / 1000;
        const u64 v = 3 * flush_ms + 500;
        // With 10 ms the result is 3 * 10 + 500 = 530. The option field has 16 bits, so larger
        // results are held at 65535 instead of wrapping to a short timeout.
        rfc->retrans_timeout = rfc->monitor_timeout = static_cast<u16>(v > 0xffff ? 0xffff : v);
        return;
    }
    // Without an AMP link the defaults apply, and callers find both timeouts filled in either way.
    rfc->retrans_timeout = L2CAP_DEFAULT_RETRANS_TO;
    rfc->monitor_timeout = L2CAP_DEFAULT_MONITOR_TO;
}
