// The AMP manager protocol on the fixed channel 0x0003 of a BR/EDR link:
// discovery of the two sides' AMP controllers, their information and
// ASSOC data, and the physical link requests. A peer's frame is never
// trusted: every command is bounded by its frame, and a failing one is
// answered with a command reject while the channel stays up.
#include <net/bluetooth/amp.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/socket.h>
#include <ulvek/string.h>

LIST_HEAD(amp_mgr_list);
DEFINE_MUTEX(amp_mgr_list_lock);

namespace {

constexpr unsigned HDR = 4;

// Header and parameters in one frame on the A2MP channel, whose lock the
// caller holds (the receive path) or not.
void send_frame(amp_mgr* mgr, u8 code, u8 ident, u16 len, const void* data, bool locked) {
    l2cap_chan* chan = mgr->a2mp_chan;
    if (!chan) return;
    const unsigned total = HDR + len;
    u8* buf = static_cast<u8*>(kmalloc(total, GFP_KERNEL));
    if (!buf) return;
    buf[0] = code;
    buf[1] = ident;
    put_le16(len, buf + 2);
    if (len) memcpy(buf + HDR, data, len);
    msghdr msg = {};
    kvec iv = {buf, total};
    iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &iv, 1, total);
    if (!locked) l2cap_chan_lock(chan);
    l2cap_chan_send(chan, &msg, total);
    if (!locked) l2cap_chan_unlock(chan);
    kfree(buf);
}

void reply(amp_mgr* mgr, u8 code, u8 ident, u16 len, const void* data) { send_frame(mgr, code, ident, len, data, true); }

u8 next_counter(u8* c) {
    *c = *c == 255 ? 1 : static_cast<u8>(*c + 1);
    return *c;
}

void mgr_free(amp_mgr* mgr) {
    mutex_lock(&amp_mgr_list_lock);
    list_del(&mgr->list);
    mutex_unlock(&amp_mgr_list_lock);
    amp_ctrl_list_flush(mgr);
    kfree(mgr);
}

void a2mp_chan_close_cb(l2cap_chan* chan) { l2cap_chan_put(chan); }

void a2mp_chan_state_change_cb(l2cap_chan* chan, int state, int) {
    chan->state = static_cast<u8>(state);
    amp_mgr* mgr = static_cast<amp_mgr*>(chan->owner_data);
    if (state == STATE_CLOSED && mgr) {
        if (chan->conn && chan->conn->link->amp_mgr == mgr) chan->conn->link->amp_mgr = nullptr;
        chan->owner_data = nullptr;
        mgr->a2mp_chan = nullptr;
        amp_mgr_put(mgr);
    }
}

skbuff* a2mp_chan_alloc_skb_cb(l2cap_chan*, unsigned hdr_len, unsigned len, int, int* err) {
    skbuff* skb = bt_skb_alloc(hdr_len + len, GFP_KERNEL);
    if (!skb) *err = -ENOMEM;
    return skb;
}

l2cap_chan* no_new_connection(l2cap_chan*) { return nullptr; }
// The link's channels go with it: so does the manager.
void a2mp_chan_teardown_cb(l2cap_chan* chan, int err) { a2mp_chan_state_change_cb(chan, STATE_CLOSED, err); }
void no_op(l2cap_chan*) {}
long no_sndtimeo(l2cap_chan*) { return 0; }

const l2cap_owner_ops a2mp_chan_ops = {
    "L2CAP A2MP channel", no_new_connection, a2mp_chan_recv_cb, a2mp_chan_teardown_cb, a2mp_chan_close_cb,
    a2mp_chan_state_change_cb, no_op, no_op, no_op, no_op, no_op, no_sndtimeo, a2mp_chan_alloc_skb_cb,
};

l2cap_chan* a2mp_chan_open(l2cap_conn* conn, bool locked) {
    l2cap_chan* chan = l2cap_chan_create();
    if (!chan) return nullptr;
    l2cap_chan_set_defaults(chan);
    chan->channel_kind = CHAN_FIXED;
    chan->local_cid = chan->peer_cid = L2CAP_CID_A2MP;
    chan->in_mtu = chan->out_mtu = A2MP_MTU;
    chan->flush_timeout = 0xffff;
    chan->ops = &a2mp_chan_ops;
    chan->mode = MODE_ERTM;
    chan->retrans_timeout_ms = L2CAP_DEFAULT_RETRANS_TO;
    chan->monitor_timeout_ms = L2CAP_DEFAULT_MONITOR_TO;
    chan->peer_max_transmit = chan->max_transmit;
    chan->peer_tx_window = chan->tx_window;
    chan->peer_mps = chan->out_mtu;
    chan->local_mps = chan->in_mtu;
    chan->conf_rsp_count = 0;
    if (locked) __l2cap_chan_add(conn, chan);
    else l2cap_chan_add(conn, chan);
    l2cap_ertm_prepare(chan);
    if (l2cap_ertm_init(chan)) {
        l2cap_chan_del(chan, ENOMEM);
        return nullptr;
    }
    chan->state = STATE_CONNECTED;
    return chan;
}

amp_mgr* amp_mgr_create(l2cap_conn* conn, bool locked) {
    amp_mgr* mgr = static_cast<amp_mgr*>(kzalloc(sizeof(amp_mgr), GFP_KERNEL));
    if (!mgr) return nullptr;
    mgr->conn = conn;
    INIT_LIST_HEAD(&mgr->amp_ctrls);
    mutex_init(&mgr->amp_ctrls_lock);
    atomic_set(&mgr->refs, 1);
    l2cap_chan* chan = a2mp_chan_open(conn, locked);
    if (!chan) {
        kfree(mgr);
        return nullptr;
    }
    mgr->a2mp_chan = chan;
    chan->owner_data = mgr;
    conn->link->amp_mgr = mgr;
    mutex_lock(&amp_mgr_list_lock);
    list_add(&mgr->list, &amp_mgr_list);
    mutex_unlock(&amp_mgr_list_lock);
    return mgr;
}

// Skips the extended feature masks (bit 15: another follows).
int skip_feat_masks(const u8*& p, unsigned& left) {
    if (left < 4) return -EINVAL;
    u16 mask = get_le16(p + 2);
    p += 4;
    left -= 4;
    while (mask & 0x8000) {
        if (left < 2) return -EINVAL;
        mask = get_le16(p);
        p += 2;
        left -= 2;
    }
    return 0;
}

void send_discover_rsp(amp_mgr* mgr, u8 ident, int* err) {
    read_lock(&hci_dev_list_lock);
    unsigned n = 1;
    for (hci_dev* d : list_entries<&hci_dev::list>(&hci_dev_list))
        if (d->dev_type == HCI_AMP) ++n;
    u8* rsp = static_cast<u8*>(kmalloc(4 + 3 * n, GFP_ATOMIC));
    if (!rsp) {
        read_unlock(&hci_dev_list_lock);
        *err = -ENOMEM;
        return;
    }
    put_le16(A2MP_MTU, rsp);
    put_le16(0, rsp + 2);
    u8* e = rsp + 4;
    e[0] = 0;
    e[1] = AMP_TYPE_BREDR;
    e[2] = AMP_STATUS_BLUETOOTH_ONLY;
    e += 3;
    for (hci_dev* d : list_entries<&hci_dev::list>(&hci_dev_list)) {
        if (d->dev_type != HCI_AMP) continue;
        e[0] = static_cast<u8>(d->id);
        e[1] = d->amp_type;
        e[2] = test_bit(HCI_UP, &d->flags) ? d->amp_status : 0;
        e += 3;
    }
    read_unlock(&hci_dev_list_lock);
    reply(mgr, A2MP_DISCOVER_RSP, ident, static_cast<u16>(4 + 3 * n), rsp);
    kfree(rsp);
}

int discover_req(amp_mgr* mgr, u8 ident, const u8* p, unsigned len) {
    unsigned left = len;
    if (int err = skip_feat_masks(p, left)) return err;
    int err = 0;
    send_discover_rsp(mgr, ident, &err);
    return err;
}

int discover_rsp(amp_mgr* mgr, const u8* p, unsigned len) {
    unsigned left = len;
    if (int err = skip_feat_masks(p, left)) return err;
    bool found = false;
    for (; left >= 3; p += 3, left -= 3) {
        if (p[0] == 0 || p[1] == AMP_TYPE_BREDR) continue;
        found = true;
        reply(mgr, A2MP_GETINFO_REQ, __next_ident(mgr), 1, p);
    }
    if (found) return 0;
    // No AMP on the far side: the link's waiting channels go plain.
    l2cap_conn* conn = mgr->conn;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels)) {
        if (c == mgr->a2mp_chan) continue;
        l2cap_chan_lock(c);
        if (c->state == STATE_CONNECTING) l2cap_send_conn_req(c);
        l2cap_chan_unlock(c);
    }
    mutex_unlock(&conn->chan_lock);
    return 0;
}

void getinfo_fail(amp_mgr* mgr, u8 ident, u8 id) {
    u8 rsp[18] = {};
    rsp[0] = id;
    rsp[1] = A2MP_STATUS_INVALID_CTRL_ID;
    reply(mgr, A2MP_GETINFO_RSP, ident, sizeof rsp, rsp);
}

int getinfo_req(amp_mgr* mgr, u8 ident, const u8* p, unsigned len) {
    if (len < 1) return -EINVAL;
    hci_dev* hdev = hci_dev_get(p[0]);
    if (!hdev || hdev->dev_type != HCI_AMP) {
        getinfo_fail(mgr, ident, p[0]);
    } else {
        amp_read_loc_info(hdev, mgr);
    }
    if (hdev) hci_dev_put(hdev);
    return 0;
}

int getinfo_rsp(amp_mgr* mgr, const u8* p, unsigned len) {
    if (len < 18) return -EINVAL;
    if (p[1]) return -EINVAL;
    // One record per controller of the peer, however often it answers.
    amp_ctrl* ctrl = amp_ctrl_lookup(mgr, p[0]);
    if (!ctrl) ctrl = amp_ctrl_add(mgr, p[0]);
    if (!ctrl) return -ENOMEM;
    amp_ctrl_put(ctrl);
    reply(mgr, A2MP_GETAMPASSOC_REQ, __next_ident(mgr), 1, p);
    return 0;
}

int getampassoc_req(amp_mgr* mgr, u8 ident, const u8* p, unsigned len) {
    if (len < 1) return -EINVAL;
    u8 rsp[2] = {p[0], 0};
    // Only the pending read is looked at: its own answer must still come.
    if (amp_mgr_state_pending(READ_LOC_AMP_ASSOC)) {
        rsp[1] = A2MP_STATUS_COLLISION_OCCURED;
        reply(mgr, A2MP_GETAMPASSOC_RSP, ident, sizeof rsp, rsp);
        return 0;
    }
    hci_dev* hdev = hci_dev_get(p[0]);
    if (!hdev || hdev->dev_type == HCI_BREDR) {
        rsp[1] = A2MP_STATUS_INVALID_CTRL_ID;
        reply(mgr, A2MP_GETAMPASSOC_RSP, ident, sizeof rsp, rsp);
    } else {
        amp_read_loc_assoc(hdev, mgr);
    }
    if (hdev) hci_dev_put(hdev);
    return 0;
}

// Copies the peer's ASSOC into its controller record.
int store_assoc(amp_ctrl* ctrl, const u8* assoc, unsigned n) {
    u8* copy = static_cast<u8*>(kmalloc(n ? n : 1, GFP_KERNEL));
    if (!copy) return -ENOMEM;
    memcpy(copy, assoc, n);
    kfree(ctrl->assoc);
    ctrl->assoc = copy;
    ctrl->assoc_len = ctrl->assoc_rem_len = static_cast<u16>(n);
    ctrl->assoc_len_so_far = 0;
    return 0;
}

// A channel being created, or one starting its move from BR/EDR.
bool wants_phylink(const l2cap_chan* chan) {
    return chan->state == STATE_CONNECTING ||
           (chan->amp_move_role == MOVE_ROLE_INITIATOR && chan->amp_move_state == MOVE_WAIT_PREPARE);
}

// The first AMP controller that is up here, held.
hci_dev* local_amp() {
    int id = -1;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* d : list_entries<&hci_dev::list>(&hci_dev_list))
        if (d->dev_type == HCI_AMP && test_bit(HCI_UP, &d->flags)) {
            id = d->id;
            break;
        }
    read_unlock(&hci_dev_list_lock);
    return id < 0 ? nullptr : hci_dev_get(id);
}

int getampassoc_rsp(amp_mgr* mgr, const u8* p, unsigned len) {
    if (len < 2) return -EINVAL;
    if (p[1]) return -EINVAL;
    if (amp_ctrl* ctrl = amp_ctrl_lookup(mgr, p[0])) {
        const int err = store_assoc(ctrl, p + 2, len - 2);
        amp_ctrl_put(ctrl);
        if (err) return err;
    }
    // The id is the peer's controller: the link goes from one of ours,
    // and only for a channel of ours that waits for one.
    l2cap_chan* chan = mgr->bredr_chan;
    if (!chan || !wants_phylink(chan)) return -EINVAL;
    hci_dev* hdev = local_amp();
    if (!hdev) return -EINVAL;
    if (hci_conn* hs = phylink_add(hdev, mgr, p[0], true)) {
        chan->peer_controller_id = p[0];
        amp_create_phylink(hdev, mgr, hs);
    }
    hci_dev_put(hdev);
    return 0;
}

int create_phylink_req(amp_mgr* mgr, u8 ident, const u8* p, unsigned len) {
    if (len < 2) return -EINVAL;
    u8 rsp[3] = {p[1], p[0], A2MP_STATUS_SUCCESS};
    int err = 0;
    hci_dev* hdev = hci_dev_get(p[1]);
    if (!hdev || hdev->dev_type == HCI_BREDR) {
        rsp[2] = A2MP_STATUS_INVALID_CTRL_ID;
    } else {
        amp_ctrl* ctrl = amp_ctrl_lookup(mgr, p[0]);
        if (!ctrl) ctrl = amp_ctrl_add(mgr, p[0]);
        if (!ctrl) {
            rsp[2] = A2MP_STATUS_UNABLE_START_LINK_CREATION;
        } else {
            err = store_assoc(ctrl, p + 2, len - 2);
            amp_ctrl_put(ctrl);
            if (!err) {
                hci_conn* hs = phylink_add(hdev, mgr, p[0], false);
                // No key from the BR/EDR link: no link can be started.
                if (!hs || amp_accept_phylink(hdev, mgr, hs)) {
                    rsp[2] = A2MP_STATUS_UNABLE_START_LINK_CREATION;
                } else {
                    // Answered once the whole ASSOC is written.
                    amp_mgr_set_state(mgr, WRITE_REMOTE_AMP_ASSOC);
                    hci_dev_put(hdev);
                    return 0;
                }
            }
        }
    }
    if (hdev) hci_dev_put(hdev);
    if (err) return err;
    reply(mgr, A2MP_CREATEPHYSLINK_RSP, ident, sizeof rsp, rsp);
    return 0;
}

int disconn_phylink_req(amp_mgr* mgr, u8 ident, const u8* p, unsigned len) {
    if (len < 2) return -EINVAL;
    u8 rsp[3] = {p[1], p[0], A2MP_STATUS_SUCCESS};
    hci_dev* hdev = hci_dev_get(p[1]);
    if (!hdev) {
        rsp[2] = A2MP_STATUS_INVALID_CTRL_ID;
    } else {
        if (!amp_link_to(hdev, &mgr->conn->link->dst)) {
            bt_err("No phys link exist\n");
            rsp[2] = A2MP_STATUS_NO_PHYSICAL_LINK_EXISTS;
        }
        hci_dev_put(hdev);
    }
    reply(mgr, A2MP_DISCONNPHYSLINK_RSP, ident, sizeof rsp, rsp);
    return 0;
}

}  // namespace

u8 __next_ident(amp_mgr* mgr) { return next_counter(&mgr->ident); }
u8 __next_handle(amp_mgr* mgr) { return next_counter(&mgr->handle); }

amp_mgr* amp_mgr_get(amp_mgr* mgr) {
    atomic_inc(&mgr->refs);
    return mgr;
}

int amp_mgr_put(amp_mgr* mgr) {
    if (!atomic_dec_and_test(&mgr->refs)) return 0;
    mgr_free(mgr);
    return 1;
}

amp_mgr* amp_mgr_lookup_by_state(u8 state) {
    amp_mgr* found = nullptr;
    mutex_lock(&amp_mgr_list_lock);
    for (amp_mgr* m : list_entries<&amp_mgr::list>(&amp_mgr_list))
        if (test_and_clear_bit(state, &m->state)) {
            found = amp_mgr_get(m);
            break;
        }
    mutex_unlock(&amp_mgr_list_lock);
    return found;
}

bool amp_mgr_state_pending(u8 state) {
    bool found = false;
    mutex_lock(&amp_mgr_list_lock);
    for (amp_mgr* m : list_entries<&amp_mgr::list>(&amp_mgr_list)) found |= test_bit(state, &m->state);
    mutex_unlock(&amp_mgr_list_lock);
    return found;
}

// An HCI request on the manager's behalf: its answer goes out later with
// the identifier of the command that asked, whatever came since.
void amp_mgr_set_state(amp_mgr* mgr, u8 state) {
    mgr->state_ident[state] = mgr->ident;
    set_bit(state, &mgr->state);
}

amp_ctrl* amp_ctrl_add(amp_mgr* mgr, u8 id) {
    amp_ctrl* ctrl = static_cast<amp_ctrl*>(kzalloc(sizeof(amp_ctrl), GFP_KERNEL));
    if (!ctrl) return nullptr;
    ctrl->id = id;
    atomic_set(&ctrl->refs, 2);  // the list's and the caller's
    mutex_lock(&mgr->amp_ctrls_lock);
    list_add(&ctrl->list, &mgr->amp_ctrls);
    mutex_unlock(&mgr->amp_ctrls_lock);
    return ctrl;
}

amp_ctrl* amp_ctrl_lookup(amp_mgr* mgr, u8 id) {
    amp_ctrl* found = nullptr;
    mutex_lock(&mgr->amp_ctrls_lock);
    for (amp_ctrl* c : list_entries<&amp_ctrl::list>(&mgr->amp_ctrls))
        if (c->id == id) {
            atomic_inc(&c->refs);
            found = c;
            break;
        }
    mutex_unlock(&mgr->amp_ctrls_lock);
    return found;
}

void amp_ctrl_get(amp_ctrl* ctrl) { atomic_inc(&ctrl->refs); }

int amp_ctrl_put(amp_ctrl* ctrl) {
    if (!atomic_dec_and_test(&ctrl->refs)) return 0;
    kfree(ctrl->assoc);
    kfree(ctrl);
    return 1;
}

void amp_ctrl_list_flush(amp_mgr* mgr) {
    mutex_lock(&mgr->amp_ctrls_lock);
    for (amp_ctrl* c : list_entries_safe<&amp_ctrl::list>(&mgr->amp_ctrls)) {
        list_del(&c->list);
        amp_ctrl_put(c);
    }
    mutex_unlock(&mgr->amp_ctrls_lock);
}

void a2mp_send(amp_mgr* mgr, u8 code, u8 ident, u16 len, const void* data) {
    send_frame(mgr, code, ident, len, data, false);
}

int a2mp_chan_recv_cb(l2cap_chan* chan, skbuff* skb) {
    amp_mgr* mgr = static_cast<amp_mgr*>(chan->owner_data);
    if (!mgr) {
        kfree_skb(skb);
        return 0;
    }
    amp_mgr_get(mgr);
    const u8* p = skb->data;
    unsigned left = skb->len;
    int err = 0;
    u8 ident = 0;
    while (left >= HDR) {
        const u8 code = p[0];
        ident = p[1];
        const u16 len = get_le16(p + 2);
        p += HDR;
        left -= HDR;
        if (len > left || !ident) {
            err = -EINVAL;
            break;
        }
        mgr->ident = ident;
        const u8* params = p;
        p += len;
        left -= len;
        switch (code) {
        case A2MP_COMMAND_REJ:
            if (len < 2) err = -EINVAL;
            break;
        case A2MP_DISCOVER_REQ: err = discover_req(mgr, ident, params, len); break;
        case A2MP_DISCOVER_RSP: err = discover_rsp(mgr, params, len); break;
        case A2MP_CHANGE_NOTIFY:
            // The rest is the peer's new controller list; nothing follows it.
            left = 0;
            err = 0;
            break;
        case A2MP_GETINFO_REQ: err = getinfo_req(mgr, ident, params, len); break;
        case A2MP_GETINFO_RSP: err = getinfo_rsp(mgr, params, len); break;
        case A2MP_GETAMPASSOC_REQ: err = getampassoc_req(mgr, ident, params, len); break;
        case A2MP_GETAMPASSOC_RSP: err = getampassoc_rsp(mgr, params, len); break;
        case A2MP_CREATEPHYSLINK_REQ: err = create_phylink_req(mgr, ident, params, len); break;
        case A2MP_DISCONNPHYSLINK_REQ: err = disconn_phylink_req(mgr, ident, params, len); break;
        case A2MP_CHANGE_RSP:
        case A2MP_CREATEPHYSLINK_RSP:
        case A2MP_DISCONNPHYSLINK_RSP: err = 0; break;
        default:
            bt_err("Unknown A2MP sig cmd 0x%2.2x\n", code);
            err = -EINVAL;
            break;
        }
        if (code == A2MP_CHANGE_NOTIFY) break;
    }
    if (err) {
        u8 reason[2] = {0, 0};
        reply(mgr, A2MP_COMMAND_REJ, ident, sizeof reason, reason);
    }
    kfree_skb(skb);
    amp_mgr_put(mgr);
    return 0;
}

l2cap_chan* a2mp_channel_create(l2cap_conn* conn, skbuff*) {
    if (conn->link->type != ACL_LINK) return nullptr;
    amp_mgr* mgr = amp_mgr_create(conn, false);
    if (!mgr) {
        bt_err("Could not create AMP manager\n");
        return nullptr;
    }
    return mgr->a2mp_chan;
}

void a2mp_discover_amp(l2cap_chan* chan) {
    l2cap_conn* conn = chan->conn;
    amp_mgr* mgr = static_cast<amp_mgr*>(conn->link->amp_mgr);
    if (!mgr) mgr = amp_mgr_create(conn, true);
    if (!mgr) return;
    mgr->bredr_chan = chan;
    u8 req[4];
    put_le16(A2MP_MTU, req);
    put_le16(0, req + 2);
    mgr->ident = 1;
    a2mp_send(mgr, A2MP_DISCOVER_REQ, 1, sizeof req, req);
}

void a2mp_send_getinfo_rsp(hci_dev* hdev) {
    amp_mgr* mgr = amp_mgr_lookup_by_state(READ_LOC_AMP_INFO);
    if (!mgr) return;
    u8 rsp[18] = {};
    rsp[0] = static_cast<u8>(hdev->id);
    if (hdev->amp_type == AMP_TYPE_BREDR) {
        rsp[1] = A2MP_STATUS_INVALID_CTRL_ID;
    } else {
        put_le32(hdev->amp_total_bw, rsp + 2);
        put_le32(hdev->amp_max_bw, rsp + 6);
        put_le32(hdev->amp_min_latency, rsp + 10);
        put_le16(hdev->amp_pal_cap, rsp + 14);
        put_le16(hdev->amp_assoc_size, rsp + 16);
    }
    a2mp_send(mgr, A2MP_GETINFO_RSP, mgr->state_ident[READ_LOC_AMP_INFO], sizeof rsp, rsp);
    amp_mgr_put(mgr);
}

void a2mp_send_getampassoc_rsp(hci_dev* hdev, u8 status) {
    amp_mgr* mgr = amp_mgr_lookup_by_state(READ_LOC_AMP_ASSOC);
    if (!mgr) return;
    const u16 n = status ? 0 : hdev->amp_assoc.len;
    u8* rsp = static_cast<u8*>(kmalloc(2u + n, GFP_KERNEL));
    if (rsp) {
        rsp[0] = static_cast<u8>(hdev->id);
        rsp[1] = status ? A2MP_STATUS_INVALID_CTRL_ID : A2MP_STATUS_SUCCESS;
        memcpy(rsp + 2, hdev->amp_assoc.data, n);
        a2mp_send(mgr, A2MP_GETAMPASSOC_RSP, mgr->state_ident[READ_LOC_AMP_ASSOC], static_cast<u16>(2 + n), rsp);
        kfree(rsp);
    }
    amp_mgr_put(mgr);
}

void a2mp_send_create_phy_link_req(hci_dev* hdev, u8 status) {
    amp_mgr* mgr = amp_mgr_lookup_by_state(READ_LOC_AMP_ASSOC_FINAL);
    if (!mgr) return;
    if (mgr->bredr_chan && !status) {
        const u16 n = hdev->amp_assoc.len;
        u8* req = static_cast<u8*>(kmalloc(2u + n, GFP_KERNEL));
        if (req) {
            req[0] = static_cast<u8>(hdev->id);
            req[1] = mgr->bredr_chan->peer_controller_id;
            memcpy(req + 2, hdev->amp_assoc.data, n);
            a2mp_send(mgr, A2MP_CREATEPHYSLINK_REQ, __next_ident(mgr), static_cast<u16>(2 + n), req);
            kfree(req);
        }
    }
    amp_mgr_put(mgr);
}

void a2mp_send_create_phy_link_rsp(hci_dev* hdev, u8 status) {
    amp_mgr* mgr = amp_mgr_lookup_by_state(WRITE_REMOTE_AMP_ASSOC);
    if (!mgr) return;
    u8 rsp[3] = {static_cast<u8>(hdev->id), 0, status};
    hci_conn* hs = amp_link_to(hdev, &mgr->conn->link->dst);
    if (hs) rsp[1] = hs->remote_id;
    else rsp[2] = A2MP_STATUS_UNABLE_START_LINK_CREATION;
    a2mp_send(mgr, A2MP_CREATEPHYSLINK_RSP, mgr->state_ident[WRITE_REMOTE_AMP_ASSOC], sizeof rsp, rsp);
    amp_mgr_put(mgr);
}
