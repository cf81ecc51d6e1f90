// The HCI side of AMP controllers: their information, the local ASSOC read
// in fragments, the remote ASSOC written in fragments, physical links with
// keys derived from the BR/EDR link key, and logical links.
#include <net/bluetooth/amp.h>
#include <ulvek/crypto.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>

namespace {

enum : u16 {
    OP_CREATE_PHY_LINK = 0x0435,
    OP_ACCEPT_PHY_LINK = 0x0436,
    OP_DISCONN_PHY_LINK = 0x0437,
    OP_CREATE_LOGICAL_LINK = 0x0438,
    OP_ACCEPT_LOGICAL_LINK = 0x0439,
    OP_DISCONN_LOGICAL_LINK = 0x043a,
    OP_READ_LOCATION_DATA = 0x0c64,
    OP_READ_FLOW_CONTROL_MODE = 0x0c66,
    OP_READ_DATA_BLOCK_SIZE = 0x100a,
    OP_READ_LOCAL_AMP_INFO = 0x1409,
    OP_READ_LOCAL_AMP_ASSOC = 0x140a,
    OP_WRITE_REMOTE_AMP_ASSOC = 0x140b,
};
enum : u8 {
    EV_PHY_LINK_COMPLETE = 0x40,
    EV_CHANNEL_SELECTED = 0x41,
    EV_DISCONN_PHY_LINK_COMPLETE = 0x42,
    EV_LOGICAL_LINK_COMPLETE = 0x45,
    EV_DISCONN_LOGICAL_LINK_COMPLETE = 0x46,
    EV_NUM_COMP_BLOCKS = 0x48,
};
constexpr u16 MAX_ASSOC_FRAG = 248;

void read_assoc(hci_dev* hdev, u8 handle, u16 so_far) {
    u8 cp[5];
    cp[0] = handle;
    put_le16(so_far, cp + 1);
    put_le16(hdev->amp_assoc_size, cp + 3);
    hci_send_cmd(hdev, OP_READ_LOCAL_AMP_ASSOC, sizeof cp, cp);
}

void cc_read_local_amp_info(hci_dev* hdev, const u8* rp, unsigned len) {
    if (len >= 31 && !rp[0]) {
        hdev->amp_status = rp[1];
        hdev->amp_total_bw = get_le32(rp + 2);
        hdev->amp_max_bw = get_le32(rp + 6);
        hdev->amp_min_latency = get_le32(rp + 10);
        hdev->amp_max_pdu = get_le32(rp + 14);
        hdev->amp_type = rp[18];
        hdev->amp_pal_cap = get_le16(rp + 19);
        hdev->amp_assoc_size = get_le16(rp + 21);
        hdev->amp_max_flush_to = get_le32(rp + 23);
        hdev->amp_be_flush_to = get_le32(rp + 27);
    }
    a2mp_send_getinfo_rsp(hdev);
}

// The local ASSOC comes in fragments; a fragment shorter than what
// remains asks for the next one before anything is answered.
void cc_read_local_amp_assoc(hci_dev* hdev, const u8* rp, unsigned len) {
    u8 status = len ? rp[0] : 0x01;
    if (!status && len < 4) status = 0x01;
    if (!status) {
        auto& a = hdev->amp_assoc;
        const u16 rem = get_le16(rp + 2);
        const unsigned frag = len - 4;
        if (frag < rem) {
            if (a.offset + frag > sizeof a.data) {
                status = 0x01;
            } else {
                memcpy(a.data + a.offset, rp + 4, frag);
                a.offset = static_cast<u16>(a.offset + frag);
                a.len_so_far = a.offset;
                amp_read_loc_assoc_frag(hdev, rp[1]);
                return;
            }
        } else if (a.offset + rem > sizeof a.data) {
            status = 0x01;
        } else {
            memcpy(a.data + a.offset, rp + 4, rem);
            a.len = static_cast<u16>(a.offset + rem);
            a.offset = 0;
        }
    }
    a2mp_send_getampassoc_rsp(hdev, status);
    a2mp_send_create_phy_link_req(hdev, status);
}

// A physical link by its handle, in whatever state (it is looked up
// while still being set up).
hci_conn* phylink_by_handle(hci_dev* hdev, u16 handle) {
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list))
        if (c->type == AMP_LINK && c->handle == handle) return c;
    return nullptr;
}

// The BR/EDR channel the link's manager works for, if any.
l2cap_chan* bredr_chan_of(hci_conn* hcon) {
    amp_mgr* mgr = static_cast<amp_mgr*>(hcon->amp_mgr);
    return mgr ? mgr->bredr_chan : nullptr;
}

void num_comp_blocks(hci_dev* hdev, skbuff* skb) {
    if (hdev->flow_ctl_mode != 1) {
        bt_err("Wrong event for mode %d\n", hdev->flow_ctl_mode);
        return;
    }
    if (skb->len < 3) return;
    const u8 n = skb->data[2];
    if (skb->len < 3u + 6u * n) return;
    for (unsigned i = 0; i < n; ++i) {
        const u8* e = skb->data + 3 + 6 * i;
        const u16 handle = get_le16(e) & 0x0fff, blocks = get_le16(e + 4);
        hci_conn* c = nullptr;
        if (hdev->dev_type == HCI_AMP) {
            // On an AMP controller the handle is a logical link's.
            if (hci_chan* ch = hci_chan_lookup_handle(hdev, handle)) c = ch->conn;
        } else {
            c = hci_conn_hash_lookup_handle(hdev, handle);
        }
        if (!c) continue;
        if (c->type != ACL_LINK && c->type != AMP_LINK) {
            bt_err("Unknown type %d conn %p\n", c->type, static_cast<void*>(c));
            continue;
        }
        // Blocks the link never had out are not credits.
        const unsigned back = min<unsigned>(blocks, c->sent);
        c->sent -= back;
        hdev->block_cnt = static_cast<u16>(min<unsigned>(hdev->block_cnt + back, hdev->num_blocks));
    }
    queue_work(hdev->wq, &hdev->tx_work);
}

// The L2CAP channel sending over a logical link, with a reference taken
// while it is set: lookups from HCI events race with the channel's own
// clearing of its logical link.
DEFINE_SPINLOCK(amp_owner_lock);  // guards: hci_chan::amp_owner

l2cap_chan* take_owner(hci_chan* hchan) {
    spin_guard g(&amp_owner_lock);
    l2cap_chan* chan = static_cast<l2cap_chan*>(hchan->amp_owner);
    hchan->amp_owner = nullptr;
    return chan;
}

void disconnect_logical(hci_dev* hdev, u16 handle) {
    u8 cp[2];
    put_le16(handle, cp);
    hci_send_cmd(hdev, OP_DISCONN_LOGICAL_LINK, sizeof cp, cp);
}

void logical_link_complete(hci_dev* hdev, skbuff* skb) {
    // status, logical handle (2), physical handle, flow spec id
    if (skb->len < 5) return;
    const u8 status = skb->data[0];
    const u16 handle = get_le16(skb->data + 1) & 0x0fff;
    hci_conn* hs = phylink_by_handle(hdev, skb->data[3]);
    if (!hs) return;
    hci_chan* hchan = nullptr;
    if (!status) {
        hchan = hci_chan_create(hs);
        if (!hchan) {
            // The link is going (or memory is short): the controller's
            // logical link is not used.
            disconnect_logical(hdev, handle);
        } else {
            hchan->handle = handle;
            // Held until the controller reports the logical link gone.
            hci_conn_hold(hs);
        }
    }
    if (l2cap_chan* chan = bredr_chan_of(hs)) {
        l2cap_chan_lock(chan);
        if (hchan && chan->conn) chan->conn->link_mtu = hdev->block_mtu;
        // A failed logical link is reported as one; so is one the link refused.
        l2cap_logical_cfm(chan, hchan, hchan ? 0 : status ? status : 0x0c);
        l2cap_chan_unlock(chan);
    }
    // A logical link no channel took goes again.
    if (hchan && !hchan->amp_owner) disconnect_logical(hdev, handle);
}

}  // namespace

hci_conn* amp_link_to(hci_dev* hdev, const bdaddr_t* peer) { return hci_conn_hash_lookup_ba(hdev, AMP_LINK, peer); }

void amp_cmd_complete(hci_dev* hdev, u16 opcode, const u8* rp, unsigned len) {
    switch (opcode) {
    case OP_READ_LOCAL_AMP_INFO: cc_read_local_amp_info(hdev, rp, len); break;
    case OP_READ_LOCAL_AMP_ASSOC: cc_read_local_amp_assoc(hdev, rp, len); break;
    case OP_WRITE_REMOTE_AMP_ASSOC:
        if (len >= 2 && !rp[0]) amp_write_rem_assoc_continue(hdev, rp[1]);
        break;
    case OP_READ_DATA_BLOCK_SIZE:
        // No block size would make every packet cost nothing: kept unusable.
        if (len >= 7 && !rp[0] && get_le16(rp + 3)) {
            hdev->block_mtu = get_le16(rp + 1);
            hdev->block_len = get_le16(rp + 3);
            hdev->num_blocks = get_le16(rp + 5);
            hdev->block_cnt = hdev->num_blocks;
        }
        break;
    case OP_READ_FLOW_CONTROL_MODE:
        if (len >= 2 && !rp[0]) hdev->flow_ctl_mode = rp[1];
        break;
    default: break;
    }
}

void amp_cmd_status(hci_dev* hdev, u16 opcode, u8 status) {
    if (opcode != OP_CREATE_PHY_LINK && opcode != OP_ACCEPT_PHY_LINK) return;
    const u8* cp = static_cast<const u8*>(hci_sent_cmd_data(hdev, opcode));
    if (!cp) return;
    mutex_lock(&hdev->lock);
    if (status) {
        if (opcode == OP_CREATE_PHY_LINK)
            if (hci_conn* c = phylink_by_handle(hdev, cp[0])) hci_conn_del(c);
    } else {
        amp_write_remote_assoc(hdev, cp[0]);
    }
    mutex_unlock(&hdev->lock);
}

bool amp_event(hci_dev* hdev, u8 event, skbuff* skb) {
    switch (event) {
    case EV_NUM_COMP_BLOCKS: num_comp_blocks(hdev, skb); return true;
    case EV_PHY_LINK_COMPLETE: {
        if (skb->len < 2) return true;
        mutex_lock(&hdev->lock);
        hci_conn* hs = phylink_by_handle(hdev, skb->data[1]);
        if (hs && skb->data[0]) {
            hci_conn_del(hs);
        } else if (hs) {
            hs->state = BT_CONN_CONNECTED;
            amp_mgr* mgr = static_cast<amp_mgr*>(hs->amp_mgr);
            hci_conn* bredr = mgr && mgr->conn ? mgr->conn->link : nullptr;
            if (bredr) {
                bacpy(&hs->dst, &bredr->dst);
                hci_conn_hold(hs);
                hs->disconnect_delay = 2000;
                hci_conn_drop(hs);  // unused, it goes after the delay
                hci_conn_add_sysfs(hs);
                hci_debugfs_create_conn(hs);
                amp_physical_cfm(bredr, hs);
            }
        }
        mutex_unlock(&hdev->lock);
        return true;
    }
    case EV_CHANNEL_SELECTED:
        if (skb->len >= 1)
            if (hci_conn* hs = phylink_by_handle(hdev, skb->data[0])) amp_read_loc_assoc_final_data(hdev, hs);
        return true;
    case EV_DISCONN_PHY_LINK_COMPLETE: {
        if (skb->len < 3 || skb->data[0]) return true;
        mutex_lock(&hdev->lock);
        if (hci_conn* hs = phylink_by_handle(hdev, skb->data[1])) {
            hs->state = BT_CONN_CLOSED;
            hci_conn_del(hs);
        }
        mutex_unlock(&hdev->lock);
        return true;
    }
    case EV_LOGICAL_LINK_COMPLETE: logical_link_complete(hdev, skb); return true;
    case EV_DISCONN_LOGICAL_LINK_COMPLETE: {
        // status, logical handle (2), reason
        if (skb->len < 4 || skb->data[0]) return true;
        mutex_lock(&hdev->lock);
        if (hci_chan* hchan = hci_chan_lookup_handle(hdev, get_le16(skb->data + 1) & 0x0fff))
            amp_destroy_logical_link(hchan, skb->data[3]);
        mutex_unlock(&hdev->lock);
        return true;
    }
    default: return false;
    }
}

void amp_read_loc_info(hci_dev* hdev, amp_mgr* mgr) {
    amp_mgr_set_state(mgr, READ_LOC_AMP_INFO);
    hci_send_cmd(hdev, OP_READ_LOCAL_AMP_INFO, 0, nullptr);
}

void amp_read_loc_assoc(hci_dev* hdev, amp_mgr* mgr) {
    memset(&hdev->amp_assoc, 0, sizeof hdev->amp_assoc);
    amp_mgr_set_state(mgr, READ_LOC_AMP_ASSOC);
    read_assoc(hdev, 0, 0);
}

void amp_read_loc_assoc_frag(hci_dev* hdev, u8 phy_handle) { read_assoc(hdev, phy_handle, hdev->amp_assoc.len_so_far); }

void amp_read_loc_assoc_final_data(hci_dev* hdev, hci_conn* hcon) {
    amp_mgr* mgr = static_cast<amp_mgr*>(hcon->amp_mgr);
    if (!mgr) return;
    amp_mgr_set_state(mgr, READ_LOC_AMP_ASSOC_FINAL);
    read_assoc(hdev, static_cast<u8>(hcon->handle), 0);
}

// The next fragment (at most 248 bytes) of the peer's ASSOC to the AMP
// controller; true once all was written (the record is then rewound).
bool amp_write_rem_assoc_frag(hci_dev* hdev, hci_conn* hcon) {
    amp_mgr* mgr = static_cast<amp_mgr*>(hcon->amp_mgr);
    if (!mgr) return false;
    amp_ctrl* ctrl = amp_ctrl_lookup(mgr, hcon->remote_id);
    if (!ctrl) return false;
    if (!ctrl->assoc_rem_len) {
        ctrl->assoc_rem_len = ctrl->assoc_len;
        ctrl->assoc_len_so_far = 0;
        amp_ctrl_put(ctrl);
        return true;
    }
    const u16 frag = min<u16>(MAX_ASSOC_FRAG, ctrl->assoc_rem_len);
    u8 cp[5 + MAX_ASSOC_FRAG];
    cp[0] = static_cast<u8>(hcon->handle);
    put_le16(ctrl->assoc_len_so_far, cp + 1);
    put_le16(ctrl->assoc_rem_len, cp + 3);
    memcpy(cp + 5, ctrl->assoc + ctrl->assoc_len_so_far, frag);
    ctrl->assoc_len_so_far = static_cast<u16>(ctrl->assoc_len_so_far + frag);
    ctrl->assoc_rem_len = static_cast<u16>(ctrl->assoc_rem_len - frag);
    amp_ctrl_put(ctrl);
    hci_send_cmd(hdev, OP_WRITE_REMOTE_AMP_ASSOC, 5u + frag, cp);
    return false;
}

void amp_write_remote_assoc(hci_dev* hdev, u8 handle) {
    if (hci_conn* hs = phylink_by_handle(hdev, handle)) amp_write_rem_assoc_frag(hdev, hs);
}

void amp_write_rem_assoc_continue(hci_dev* hdev, u8 handle) {
    hci_conn* hs = phylink_by_handle(hdev, handle);
    if (hs && amp_write_rem_assoc_frag(hdev, hs)) a2mp_send_create_phy_link_rsp(hdev, 0);
}

hci_conn* phylink_add(hci_dev* hdev, amp_mgr* mgr, u8 remote_id, bool out) {
    hci_conn* bredr = mgr->conn->link;
    hci_conn* hs = hci_conn_add(hdev, AMP_LINK, &bredr->dst);
    if (!hs) return nullptr;
    hs->role = out ? 0 : 1;
    hs->out = out;
    hs->state = BT_CONN_CONNECTING;
    ++hs->attempts;
    hs->handle = __next_handle(mgr);
    hs->remote_id = remote_id;
    hs->amp_mgr = amp_mgr_get(mgr);
    return hs;
}

namespace {
int hmac_sha256(crypto_shash* h, const u8 k[32], const char* msg, u8 out[32]) {
    int err = crypto_shash_setkey(h, k, 32);
    if (err) return err;
    SHASH_DESC_ON_STACK(desc, h);
    desc->flags = 0;  // may sleep
    return crypto_shash_digest(desc, reinterpret_cast<const u8*>(msg), 4, out);
}
}  // namespace

// The dedicated AMP key: HMAC-SHA-256 of "gamp" under the link key twice
// over, then (except for a debug key) of "802b" under that generic key.
int phylink_gen_key(hci_conn* bredr, u8* key, u8* type) {
    hci_dev* hdev = bredr->hdev;
    if (!hci_conn_check_link_mode(bredr)) return -EACCES;
    if (bredr->key_type < 3) {
        bt_err("Legacy key type %d\n", bredr->key_type);
        return -EACCES;
    }
    u8 k[32];
    {
        rcu_read_guard g;  // the key may be removed meanwhile: copy it out
        const link_key* lk = hci_find_link_key(hdev, &bredr->dst);
        if (!lk) return -EACCES;
        memcpy(k, lk->val, 16);
    }
    *type = bredr->key_type;
    memcpy(k + 16, k, 16);
    crypto_shash* h = crypto_alloc_shash("hmac(sha256)", 0, 0);
    if (IS_ERR(h)) return static_cast<int>(PTR_ERR(h));
    int err = hmac_sha256(h, k, "gamp", key);
    if (err) {
        bt_err("Could not derive Generic AMP Key: err %d\n", err);
    } else if (*type != 3) {
        memcpy(k, key, 32);
        err = hmac_sha256(h, k, "802b", key);
    }
    crypto_free_shash(h);
    return err;
}

namespace {
int send_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hs, u16 op) {
    u8 cp[35];
    cp[0] = static_cast<u8>(hs->handle);
    cp[1] = 32;
    if (int err = phylink_gen_key(mgr->conn->link, cp + 3, &cp[2])) return err;
    return hci_send_cmd(hdev, op, sizeof cp, cp);
}
}  // namespace

// Without a key no command goes out: the link record goes too, or it
// would hold its manager for as long as the controller lives.
int amp_create_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon) {
    const int err = send_phylink(hdev, mgr, hcon, OP_CREATE_PHY_LINK);
    if (err) hci_conn_del(hcon);
    return err;
}
int amp_accept_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon) {
    const int err = send_phylink(hdev, mgr, hcon, OP_ACCEPT_PHY_LINK);
    if (err) hci_conn_del(hcon);
    return err;
}

void amp_physical_cfm(hci_conn* bredr_hcon, hci_conn* hs_hcon) {
    amp_mgr* mgr = static_cast<amp_mgr*>(hs_hcon->amp_mgr);
    l2cap_chan* chan = mgr ? mgr->bredr_chan : nullptr;
    if (!chan || !bredr_hcon) return;
    l2cap_chan_lock(chan);
    set_bit(CHF_EFS_ENABLED, &chan->chan_flags);
    chan->peer_controller_id = hs_hcon->remote_id;
    // A channel being created goes on the AMP controller; a connected one
    // stays where it is unless it is starting a move there.
    const u8 id = static_cast<u8>(hs_hcon->hdev->id);
    if (chan->state != STATE_CONNECTED) {
        chan->local_controller_id = id;
        chan->amp_link = hs_hcon;
    } else if (chan->amp_move_role == MOVE_ROLE_INITIATOR) {
        chan->amp_move_target = id;
        chan->amp_link = hs_hcon;
    } else if (chan->amp_move_role == MOVE_ROLE_RESPONDER && chan->amp_move_target == id) {
        chan->amp_link = hs_hcon;
    }
    if (chan->conn) chan->conn->link_mtu = hs_hcon->hdev->block_mtu;
    __l2cap_physical_cfm(chan, 0);
    l2cap_chan_unlock(chan);
}

void amp_create_logical_link(l2cap_chan* chan) {
    hci_conn* hs = chan->amp_link;
    if (!hs) return;
    u8 cp[33];
    cp[0] = static_cast<u8>(hs->handle);
    const efs_opt tx = {chan->local_efs_id,         chan->local_service_type, chan->local_max_sdu,
                        chan->local_sdu_interval,   chan->local_access_latency, chan->local_flush_timeout};
    const efs_opt rx = {chan->peer_efs_id,          chan->peer_service_type, chan->peer_max_sdu,
                        chan->peer_sdu_interval,    chan->peer_access_latency, chan->peer_flush_timeout};
    tx.to(cp + 1);
    rx.to(cp + 17);
    hci_send_cmd(hs->hdev, hs->out ? OP_CREATE_LOGICAL_LINK : OP_ACCEPT_LOGICAL_LINK, sizeof cp, cp);
}

void amp_logical_attach(l2cap_chan* chan, hci_chan* hchan) {
    chan->amp_logical = hchan;
    l2cap_chan_hold(chan);
    spin_guard g(&amp_owner_lock);
    hchan->amp_owner = chan;
}

void amp_logical_detach(l2cap_chan* chan) {
    hci_chan* hchan = chan->amp_logical;
    if (!hchan) return;
    chan->amp_logical = nullptr;
    hci_conn* hs = hchan->conn;
    if (chan->conn && hs->l2cap_data == chan->conn) hs->l2cap_data = nullptr;
    bool owned;
    {
        spin_guard g(&amp_owner_lock);
        owned = hchan->amp_owner == chan;
        if (owned) hchan->amp_owner = nullptr;
    }
    amp_disconnect_logical_link(hchan);
    if (owned) l2cap_chan_put(chan);
}

void amp_disconnect_logical_link(hci_chan* hchan) {
    hci_conn* hs = hchan->conn;
    if (hs->state == BT_CONN_CONNECTED) disconnect_logical(hs->hdev, hchan->handle);
}

// The logical link went under its channel: a channel living on the AMP
// controller can no longer carry data and is closed.
void amp_logical_link_gone(hci_chan* hchan) {
    l2cap_chan* chan = take_owner(hchan);
    if (!chan) return;
    l2cap_chan_lock(chan);
    if (chan->amp_logical == hchan) {
        chan->amp_logical = nullptr;
        if (chan->conn && hchan->conn->l2cap_data == chan->conn) hchan->conn->l2cap_data = nullptr;
        if (chan->amp_link == hchan->conn) chan->amp_link = nullptr;
        if (chan->local_controller_id && chan->state == STATE_CONNECTED) l2cap_send_disconn_req(chan, ECONNRESET);
    }
    l2cap_chan_unlock(chan);
    l2cap_chan_put(chan);
}

void amp_destroy_logical_link(hci_chan* hchan, u8 reason) {
    (void)reason;
    hci_conn* hs = hchan->conn;
    amp_logical_link_gone(hchan);
    hci_chan_del(hchan);
    hci_conn_drop(hs);
}
