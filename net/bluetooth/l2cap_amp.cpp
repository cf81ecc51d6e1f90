// L2CAP channels on AMP controllers: the move commands and the channel's
// move state machine, and what physical and logical links report.
#include <net/bluetooth/amp.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

namespace {

void send_move_rsp(l2cap_conn* conn, u8 ident, u16 icid, u16 result) {
    u8 rsp[4];
    put_le16(icid, rsp);
    put_le16(result, rsp + 2);
    l2cap_send_cmd(conn, ident, L2CAP_MOVE_CHAN_RSP, sizeof rsp, rsp);
}

void chan_move_rsp(l2cap_chan* chan, u16 result) { send_move_rsp(chan->conn, chan->sig_ident, chan->peer_cid, result); }

void l2cap_send_move_chan_cfm(l2cap_chan* chan, u16 result) {
    chan->sig_ident = l2cap_get_ident(chan->conn);
    u8 cfm[4];
    put_le16(chan->local_cid, cfm);
    put_le16(result, cfm + 2);
    l2cap_send_cmd(chan->conn, chan->sig_ident, L2CAP_MOVE_CHAN_CFM, sizeof cfm, cfm);
    l2cap_set_timer(chan, &chan->chan_timer, L2CAP_MOVE_TIMEOUT);
}

void send_move_cfm_icid(l2cap_conn* conn, u16 icid) {
    u8 cfm[4];
    put_le16(icid, cfm);
    put_le16(L2CAP_MC_UNCONFIRMED, cfm + 2);
    l2cap_send_cmd(conn, l2cap_get_ident(conn), L2CAP_MOVE_CHAN_CFM, sizeof cfm, cfm);
}

void l2cap_send_move_chan_req(l2cap_chan* chan, u8 dest) {
    chan->sig_ident = l2cap_get_ident(chan->conn);
    u8 req[3];
    put_le16(chan->local_cid, req);
    req[2] = dest;
    l2cap_send_cmd(chan->conn, chan->sig_ident, L2CAP_MOVE_CHAN_REQ, sizeof req, req);
    l2cap_set_timer(chan, &chan->chan_timer, L2CAP_MOVE_TIMEOUT);
}

void l2cap_move_setup(l2cap_chan* chan) {
    if (chan->mode == MODE_ERTM) l2cap_ertm_move_setup(chan);
}

void l2cap_move_done(l2cap_chan* chan) {
    const u8 role = chan->amp_move_role;
    chan->amp_move_state = MOVE_STABLE;
    chan->amp_move_role = MOVE_ROLE_NONE;
    if (chan->mode != MODE_ERTM) return;
    if (role == MOVE_ROLE_INITIATOR) {
        l2cap_ertm_explicit_poll(chan);
        chan->ertm_rx_state = ERTM_RX_WAIT_F;
    } else if (role == MOVE_ROLE_RESPONDER) {
        chan->ertm_rx_state = ERTM_RX_WAIT_P;
    }
}

void l2cap_do_create(l2cap_chan* chan, int result, u8 local_id, u8 remote_id);

bool moving(const l2cap_chan* c) { return c->amp_move_state != MOVE_STABLE && c->amp_move_state != MOVE_WAIT_PREPARE; }


void clear_amp(l2cap_chan* chan) {
    amp_logical_detach(chan);
    chan->amp_link = nullptr;
}

// A move that did not happen: the channel stays where it was, and off an
// AMP controller it keeps no link there.
void move_abandon(l2cap_chan* chan) {
    chan->amp_move_target = chan->local_controller_id;
    l2cap_move_done(chan);
    if (!chan->local_controller_id) clear_amp(chan);
}

l2cap_chan* locked_by(l2cap_conn* conn, l2cap_chan* (*find)(l2cap_conn*, u16), u16 cid) {
    mutex_lock(&conn->chan_lock);
    l2cap_chan* c = find(conn, cid);
    if (c) l2cap_chan_lock(c);
    mutex_unlock(&conn->chan_lock);
    return c;
}

// The physical link (up or coming up) to the connection's peer on AMP
// controller `id`, if there is one.
hci_conn* phylink_to(l2cap_conn* conn, u8 id) {
    hci_dev* hdev = hci_dev_get(id);
    if (!hdev) return nullptr;
    hci_conn* hs = amp_link_to(hdev, &conn->link->dst);
    hci_dev_put(hdev);
    return hs && (hs->state == BT_CONN_CONNECTED || hs->state == BT_CONN_CONNECTING) ? hs : nullptr;
}

}  // namespace

bool l2cap_amp_ctrl_up(u8 id) {
    hci_dev* hdev = hci_dev_get(id);
    const bool ok = hdev && hdev->dev_type == HCI_AMP && test_bit(HCI_UP, &hdev->flags);
    if (hdev) hci_dev_put(hdev);
    return ok;
}

// Both sides announce the AMP manager, the owner prefers AMP, and an AMP
// controller is up here.
bool l2cap_amp_capable(l2cap_chan* chan) {
    l2cap_conn* conn = chan->conn;
    if (!(conn->local_fixed_mask & conn->peer_fixed_mask & L2CAP_FC_A2MP) || chan->amp_policy != POLICY_AMP_PREFERRED)
        return false;
    bool up = false;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* d : list_entries<&hci_dev::list>(&hci_dev_list))
        up |= d->dev_type != HCI_BREDR && test_bit(HCI_UP, &d->flags);
    read_unlock(&hci_dev_list_lock);
    return up;
}

// A channel the peer created on our AMP controller (answered pending):
// it needs the AMP link to the peer there.
void l2cap_create_chan_on_amp(l2cap_conn* conn, u8 ident, u16 scid, u8 ctrl_id) {
    l2cap_chan* chan = locked_by(conn, __l2cap_get_chan_by_dcid, scid);
    if (!chan) return;
    hci_dev* hdev = hci_dev_get(ctrl_id);
    hci_conn* hs = hdev ? amp_link_to(hdev, &conn->link->dst) : nullptr;
    if (!hs) {
        u8 rej[6];
        put_le16(0x0002, rej);  // invalid CID
        put_le16(chan->local_cid, rej + 2);
        put_le16(chan->peer_cid, rej + 4);
        l2cap_send_cmd(conn, ident, L2CAP_COMMAND_REJ, sizeof rej, rej);
    } else {
        if (amp_mgr* mgr = static_cast<amp_mgr*>(hs->amp_mgr)) mgr->bredr_chan = chan;
        chan->amp_link = hs;
        chan->fcs_type = L2CAP_FCS_NONE;
        conn->link_mtu = hdev->block_mtu;
        // No physical link completion will come for a link that is up
        // already: the creation goes on now.
        if (hs->state == BT_CONN_CONNECTED && chan->state == STATE_CONNECT_WAIT) {
            set_bit(CHF_EFS_ENABLED, &chan->chan_flags);
            chan->peer_controller_id = hs->remote_id;
            l2cap_do_create(chan, 0, ctrl_id, hs->remote_id);
        }
    }
    if (hdev) hci_dev_put(hdev);
    l2cap_chan_unlock(chan);
}

int l2cap_move_channel_req(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len != 3) return -EPROTO;
    if (!(conn->local_fixed_mask & L2CAP_FC_A2MP)) return -EINVAL;
    const u16 icid = get_le16(data);
    const u8 dest = data[2];
    l2cap_chan* chan = locked_by(conn, __l2cap_get_chan_by_dcid, icid);
    if (!chan) {
        send_move_rsp(conn, ident, icid, L2CAP_MR_NOT_ALLOWED);
        return 0;
    }
    // A refusal leaves the channel's own exchange (and its identifier) be.
    const bool own_move = moving(chan) || chan->amp_move_role != MOVE_ROLE_NONE;
    u16 result;
    if (chan->local_cid < L2CAP_CID_DYN_START || chan->amp_policy == POLICY_BREDR_ONLY ||
        (chan->mode != MODE_ERTM && chan->mode != MODE_STREAMING)) {
        result = L2CAP_MR_NOT_ALLOWED;
    } else if (dest == chan->local_controller_id) {
        result = L2CAP_MR_SAME_ID;
    } else if (dest && !l2cap_amp_ctrl_up(dest)) {
        result = L2CAP_MR_BAD_ID;
    } else if (own_move && memcmp(&conn->link->hdev->bdaddr, &conn->link->dst, sizeof(bdaddr_t)) > 0) {
        result = L2CAP_MR_COLLISION;
    } else {
        // Both sides started a move and the peer's goes on: ours ends here,
        // timer and all. The peer answers ours with a collision, which finds
        // no exchange left to match and is confirmed as unconfirmed.
        if (own_move) l2cap_clear_timer(chan, &chan->chan_timer);
        chan->sig_ident = ident;
        chan->amp_move_role = MOVE_ROLE_RESPONDER;
        l2cap_move_setup(chan);
        chan->amp_move_target = dest;
        if (!dest) {
            const bool busy = test_bit(ERTM_LOCAL_BUSY, &chan->ertm_flags);
            chan->amp_move_state = busy ? MOVE_WAIT_LOCAL_BUSY : MOVE_WAIT_CONFIRM;
            result = busy ? L2CAP_MR_PEND : L2CAP_MR_SUCCESS;
        } else if (hci_conn* hs = phylink_to(conn, dest)) {
            // The peer made the physical link: the move waits for a
            // logical link on it, once it is up.
            if (amp_mgr* mgr = static_cast<amp_mgr*>(hs->amp_mgr)) mgr->bredr_chan = chan;
            chan->amp_link = hs;
            chan->amp_move_state = hs->state == BT_CONN_CONNECTED ? u8(MOVE_WAIT_LOGICAL_CFM) : u8(MOVE_WAIT_PREPARE);
            result = L2CAP_MR_PEND;
        } else {
            chan->amp_move_state = MOVE_WAIT_PREPARE;
            result = L2CAP_MR_PEND;
        }
    }
    send_move_rsp(conn, ident, chan->peer_cid, result);
    if (result == L2CAP_MR_PEND && chan->amp_move_state == MOVE_WAIT_LOGICAL_CFM) amp_create_logical_link(chan);
    l2cap_chan_unlock(chan);
    return 0;
}

void l2cap_move_channel_rsp(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len != 4) return;
    const u16 icid = get_le16(data), result = get_le16(data + 2);
    if (result == L2CAP_MR_SUCCESS || result == L2CAP_MR_PEND) {
        l2cap_chan* chan = locked_by(conn, __l2cap_get_chan_by_scid, icid);
        if (!chan) {
            send_move_cfm_icid(conn, icid);
            return;
        }
        l2cap_clear_timer(chan, &chan->chan_timer);
        if (result == L2CAP_MR_PEND) l2cap_set_timer(chan, &chan->chan_timer, L2CAP_MOVE_ERTX_TIMEOUT);
        switch (chan->amp_move_state) {
        case MOVE_WAIT_LOGICAL_COMP: chan->amp_move_state = MOVE_WAIT_LOGICAL_CFM; break;
        case MOVE_WAIT_RSP_SUCCESS:
            if (result == L2CAP_MR_PEND) break;
            if (test_bit(ERTM_LOCAL_BUSY, &chan->ertm_flags)) {
                chan->amp_move_state = MOVE_WAIT_LOCAL_BUSY;
            } else {
                chan->amp_move_state = MOVE_WAIT_CONFIRM_RSP;
                l2cap_send_move_chan_cfm(chan, L2CAP_MC_CONFIRMED);
            }
            break;
        case MOVE_WAIT_RSP:
            chan->amp_move_state = result == L2CAP_MR_SUCCESS ? MOVE_WAIT_LOGICAL_CFM : MOVE_WAIT_LOGICAL_COMP;
            // The logical link on our physical link; its completion goes on.
            if (chan->amp_link && chan->amp_link->state == BT_CONN_CONNECTED) {
                amp_create_logical_link(chan);
                break;
            }
            [[fallthrough]];
        default:
            move_abandon(chan);
            l2cap_send_move_chan_cfm(chan, L2CAP_MC_UNCONFIRMED);
            break;
        }
        l2cap_chan_unlock(chan);
        return;
    }
    mutex_lock(&conn->chan_lock);
    l2cap_chan* chan = __l2cap_get_chan_by_ident(conn, ident);
    if (chan) l2cap_chan_lock(chan);
    mutex_unlock(&conn->chan_lock);
    if (!chan) {
        send_move_cfm_icid(conn, icid);
        return;
    }
    l2cap_clear_timer(chan, &chan->chan_timer);
    if (chan->amp_move_role == MOVE_ROLE_INITIATOR) {
        if (result == L2CAP_MR_COLLISION) {
            chan->amp_move_role = MOVE_ROLE_RESPONDER;
        } else {
            move_abandon(chan);
        }
    }
    l2cap_send_move_chan_cfm(chan, L2CAP_MC_UNCONFIRMED);
    l2cap_chan_unlock(chan);
}

int l2cap_move_channel_confirm(l2cap_conn* conn, u8 ident, const u8* data, u16 len) {
    if (len != 4) return -EPROTO;
    if (!(conn->local_fixed_mask & L2CAP_FC_A2MP)) return -EINVAL;
    const u16 icid = get_le16(data), result = get_le16(data + 2);
    u8 rsp[2];
    put_le16(icid, rsp);
    l2cap_chan* chan = locked_by(conn, __l2cap_get_chan_by_dcid, icid);
    if (chan) {
        if (chan->amp_move_state == MOVE_WAIT_CONFIRM) {
            if (result == L2CAP_MC_CONFIRMED) {
                chan->local_controller_id = chan->amp_move_target;
                if (!chan->local_controller_id) clear_amp(chan);
            } else {
                chan->amp_move_target = chan->local_controller_id;
            }
            l2cap_move_done(chan);
        }
        l2cap_chan_unlock(chan);
    }
    // Answered even without a channel, as the peer waits for it.
    l2cap_send_cmd(conn, ident, L2CAP_MOVE_CHAN_CFM_RSP, sizeof rsp, rsp);
    return 0;
}

void l2cap_move_channel_confirm_rsp(l2cap_conn* conn, const u8* data, u16 len) {
    if (len != 2) return;
    l2cap_chan* chan = locked_by(conn, __l2cap_get_chan_by_scid, get_le16(data));
    if (!chan) return;
    l2cap_clear_timer(chan, &chan->chan_timer);
    if (chan->amp_move_state == MOVE_WAIT_CONFIRM_RSP) {
        chan->local_controller_id = chan->amp_move_target;
        if (!chan->local_controller_id && chan->amp_logical) clear_amp(chan);
        l2cap_move_done(chan);
    }
    l2cap_chan_unlock(chan);
}

// From BR/EDR the move waits for a physical link that the AMP manager
// sets up (discovery, the peer's ASSOC, ours); the link's report sends the
// request. The channel lock is not held: the manager may be created, which
// takes the link's channel list first.
void l2cap_move_start(l2cap_chan* chan) {
    l2cap_chan_lock(chan);
    if (chan->local_controller_id) {
        chan->amp_move_role = MOVE_ROLE_INITIATOR;
        chan->amp_move_state = MOVE_WAIT_RSP_SUCCESS;
        chan->amp_move_target = 0;
        l2cap_move_setup(chan);
        l2cap_send_move_chan_req(chan, 0);
        l2cap_chan_unlock(chan);
        return;
    }
    // With no AMP to go to the channel is left as it is, free to be moved.
    l2cap_conn* conn = chan->conn;
    const bool start = conn && l2cap_amp_capable(chan);
    if (start) {
        chan->amp_move_role = MOVE_ROLE_INITIATOR;
        chan->amp_move_state = MOVE_WAIT_PREPARE;
    }
    l2cap_chan_unlock(chan);
    if (!start) return;
    mutex_lock(&conn->chan_lock);
    a2mp_discover_amp(chan);
    mutex_unlock(&conn->chan_lock);
}

namespace {
// A channel waiting for its physical link: ours asks for the channel on
// the AMP controller (or plainly, on failure); the peer's is answered.
void l2cap_do_create(l2cap_chan* chan, int result, u8 local_id, u8 remote_id) {
    l2cap_conn* conn = chan->conn;
    if (chan->state == STATE_CONNECTING) {
        chan->fcs_type = L2CAP_FCS_NONE;
        if (result) {
            l2cap_send_conn_req(chan);
            return;
        }
        chan->local_controller_id = local_id;
        u8 req[5];
        put_le16(chan->chan_psm, req);
        put_le16(chan->local_cid, req + 2);
        req[4] = remote_id;
        chan->sig_ident = l2cap_get_ident(conn);
        set_bit(CFG_CONNECT_PENDING, &chan->cfg_flags);
        l2cap_send_cmd(conn, chan->sig_ident, L2CAP_CREATE_CHAN_REQ, sizeof req, req);
        return;
    }
    if (chan->channel_kind == CHAN_CONN_ORIENTED && test_bit(CFG_CONNECT_PENDING, &chan->cfg_flags)) return;
    u8 rsp[8];
    put_le16(chan->local_cid, rsp);
    put_le16(chan->peer_cid, rsp + 2);
    put_le16(result ? 0x0004 : 0x0000, rsp + 4);
    put_le16(0, rsp + 6);
    l2cap_send_cmd(conn, chan->sig_ident, L2CAP_CREATE_CHAN_RSP, sizeof rsp, rsp);
    if (!result) {
        l2cap_state_change(chan, STATE_CONFIG);
        set_bit(CFG_REQ_SENT, &chan->cfg_flags);
        l2cap_send_conf_req(chan);
    }
}

void move_reset(l2cap_chan* chan) {
    chan->amp_move_role = MOVE_ROLE_NONE;
    chan->amp_move_state = MOVE_STABLE;
}
}  // namespace

void __l2cap_physical_cfm(l2cap_chan* chan, int result) {
    if (chan->state == STATE_DISCONNECTING || chan->state == STATE_CLOSED) return;
    if (chan->state != STATE_CONNECTED) {
        l2cap_do_create(chan, result, chan->local_controller_id, chan->peer_controller_id);
        return;
    }
    if (result) {
        if (chan->amp_move_role == MOVE_ROLE_RESPONDER)
            chan_move_rsp(chan, result == -EINVAL ? L2CAP_MR_BAD_ID : L2CAP_MR_NOT_ALLOWED);
        move_reset(chan);
        if (!chan->local_controller_id) clear_amp(chan);
        return;
    }
    if (chan->amp_move_role == MOVE_ROLE_INITIATOR) {
        // The target was recorded with the physical link.
        l2cap_move_setup(chan);
        chan->amp_move_state = MOVE_WAIT_RSP;
        l2cap_send_move_chan_req(chan, chan->peer_controller_id);
    } else if (chan->amp_move_role == MOVE_ROLE_RESPONDER && chan->amp_move_state == MOVE_WAIT_PREPARE &&
               chan->amp_link) {
        // The physical link the move waited for is up: now its logical link.
        chan->amp_move_state = MOVE_WAIT_LOGICAL_CFM;
        amp_create_logical_link(chan);
    } else if (chan->amp_move_role == MOVE_ROLE_RESPONDER) {
        chan_move_rsp(chan, L2CAP_MR_NOT_ALLOWED);
    } else {
        move_reset(chan);
    }
}

void l2cap_logical_cfm(l2cap_chan* chan, hci_chan* hchan, u8 status) {
    if (status) {
        if (chan->state != STATE_CONNECTED) {
            l2cap_send_disconn_req(chan, ECONNRESET);
        } else if (chan->amp_move_role == MOVE_ROLE_RESPONDER) {
            l2cap_move_done(chan);
            chan_move_rsp(chan, L2CAP_MR_NOT_SUPP);
        } else if (chan->amp_move_state == MOVE_WAIT_LOGICAL_COMP || chan->amp_move_state == MOVE_WAIT_LOGICAL_CFM) {
            l2cap_move_done(chan);
            l2cap_send_move_chan_cfm(chan, L2CAP_MC_UNCONFIRMED);
        }
        clear_amp(chan);
        return;
    }
    if (chan->state != STATE_CONNECTED && !chan->local_controller_id) return;
    // A channel has one logical link; a second one is not used.
    if (chan->amp_logical) amp_logical_detach(chan);
    chan->amp_link = hchan->conn;
    amp_logical_attach(chan, hchan);
    // Its frames arrive on the AMP link for this connection.
    hchan->conn->l2cap_data = chan->conn;
    if (chan->state != STATE_CONNECTED) {
        l2cap_send_efs_conf_rsp(chan, chan->sig_ident, 0);
        if (test_bit(CFG_INPUT_DONE, &chan->cfg_flags)) l2cap_conf_done(chan);
        return;
    }
    switch (chan->amp_move_state) {
    case MOVE_WAIT_LOGICAL_COMP: chan->amp_move_state = MOVE_WAIT_RSP_SUCCESS; break;
    case MOVE_WAIT_LOGICAL_CFM:
        if (test_bit(ERTM_LOCAL_BUSY, &chan->ertm_flags)) {
            chan->amp_move_state = MOVE_WAIT_LOCAL_BUSY;
        } else if (chan->amp_move_role == MOVE_ROLE_INITIATOR) {
            chan->amp_move_state = MOVE_WAIT_CONFIRM_RSP;
            l2cap_send_move_chan_cfm(chan, L2CAP_MC_CONFIRMED);
        } else {
            chan->amp_move_state = MOVE_WAIT_CONFIRM;
            chan_move_rsp(chan, L2CAP_MR_SUCCESS);
        }
        break;
    default:
        clear_amp(chan);
        chan->amp_move_state = MOVE_STABLE;
        break;
    }
}
