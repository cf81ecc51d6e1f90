// L2CAP channels and their per-link connections: creation, binding,
// attachment, closing and freeing of channels, the channel timer, the
// global lookups; connections over HCI links with their link events,
// security, frame reassembly and dispatch; and the send path, which
// builds every mode's PDUs from an owner's SDU.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/uio.h>
#include <ulvek/export.h>

// Creates, looks up, attaches and tears down L2CAP channels, and moves their data over HCI links.
// Channels sit on the global chan_list from creation until their last reference goes, and on a
// connection's own list between __l2cap_chan_add and l2cap_chan_del. One l2cap_conn hangs off
// hcon->l2cap_data for each link, from l2cap_conn_add until l2cap_conn_del. Where locks nest, the
// order is hdev->lock, then conn->chan_lock, then the channel's lock, with chan_list_lock
// innermost. Received ACL data goes from l2cap_recv_acldata through l2cap_recv_frame to
// l2cap_dispatch_frame, and sent SDUs go from l2cap_chan_send through the segmenters to
// l2cap_do_send.
bool disable_ertm;
module_param_prefixed(bluetooth, disable_ertm, disable_ertm, bool, 0644);
// Both values are also exposed as writable debugfs files by l2cap_init, so they can change while
// channels are open. l2cap_le_flowctl_init copies them into a channel, but le_data_rcv reads
// le_max_credits afresh for each PDU.
u16 le_max_credits = 10;
u16 le_default_mps = 230;

namespace {

list_link chan_list = LIST_HEAD_INIT(chan_list);
// Guards the list links and also the PSM bindings, which is why l2cap_add_psm searches and claims
// under one write lock. l2cap_chan_put takes it for writing when the last reference goes, so a
// reference must not be dropped while this lock is held.
DEFINE_RWLOCK(chan_list_lock);

void l2cap_chan_timeout(work_item* w);

}  // namespace

// ---- Channels ----

l2cap_chan* l2cap_chan_create() {
    // The atomic allocation does not sleep. Zeroing matters as well: conn, reasm_sdu and the
    // address fields start out null or empty, and later code tests them.
    l2cap_chan* chan = static_cast<l2cap_chan*>(kzalloc(sizeof(l2cap_chan), GFP_ATOMIC));
    if (!chan) return nullptr;
    mutex_init(&chan->lock);
    INIT_LIST_HEAD(&chan->conn_node);
    skb_queue_head_init(&chan->tx_queue);
    skb_queue_head_init(&chan->srej_hold_queue);
    INIT_DELAYED_WORK(&chan->chan_timer, l2cap_chan_timeout);
    l2cap_ertm_prepare(chan);
    chan->state = STATE_OPEN;
    // This first reference belongs to the creator. The connection's list, a pending timer and the
    // global lookups each take their own.
    atomic_set(&chan->refs, 1);
    chan->lock_nesting = 1;
    // While this flag is set, l2cap_chan_del leaves the queues and the ERTM state alone.
    // l2cap_chan_ready clears it along with the other configuration flags.
    set_bit(CFG_INCOMPLETE, &chan->cfg_flags);
    write_lock(&chan_list_lock);
    list_add(&chan->global_node, &chan_list);
    write_unlock(&chan_list_lock);
    return chan;
}

void l2cap_chan_set_defaults(l2cap_chan* chan) {
    chan->fcs_type = L2CAP_FCS_CRC16;
    chan->max_transmit = L2CAP_DEFAULT_MAX_TX;
    chan->tx_window = L2CAP_DEFAULT_TX_WINDOW;
    chan->tx_window_max = L2CAP_DEFAULT_TX_WINDOW;
    chan->peer_max_transmit = L2CAP_DEFAULT_MAX_TX;
    chan->peer_tx_window = L2CAP_DEFAULT_TX_WINDOW;
    chan->ack_window = L2CAP_DEFAULT_TX_WINDOW;
    chan->sec_level = SECURITY_LOW;
    chan->flush_timeout = L2CAP_DEFAULT_FLUSH_TO;
    chan->retrans_timeout_ms = L2CAP_DEFAULT_RETRANS_TO;
    chan->monitor_timeout_ms = L2CAP_DEFAULT_MONITOR_TO;
    chan->cfg_flags = 0;
    set_bit(CHF_FORCE_ACTIVE, &chan->chan_flags);
}

void l2cap_chan_hold(l2cap_chan* chan) { atomic_inc(&chan->refs); }

// Drops one reference, and the last one unlinks the channel from chan_list and frees it. The
// channel's queues and partial SDU are not released here; l2cap_chan_del does that earlier.
void l2cap_chan_put(l2cap_chan* chan) {
    if (!atomic_dec_and_test(&chan->refs)) return;
    write_lock(&chan_list_lock);
    list_del(&chan->global_node);
    write_unlock(&chan_list_lock);
    kfree(chan);
}

// Binds the channel to a PSM on a local address. Two channels may share a PSM if their source
// addresses differ, since both have to match for a clash. The search and the claim share one write
// lock, so two callers cannot both take the same free value.
int l2cap_add_psm(l2cap_chan* chan, const bdaddr_t* src, u16 psm) {
    auto taken = [src](u16 p) {
        for (l2cap_chan* c : list_entries<&l2cap_chan::global_node>(&chan_list))
            if (c->bound_psm == p && bacmp_eq(&c->src, src)) return true;
        return false;
    };
    int err = 0;
    write_lock(&chan_list_lock);
    if (psm) {
        if (taken(psm)) {
            err = -EADDRINUSE;
        } else {
            // bound_psm is what the clash test compares, while chan_psm is what lookups and
            // connection requests use. l2cap_chan_connect later clears bound_psm and keeps
            // chan_psm.
            chan->chan_psm = chan->bound_psm = psm;
        }
    } else {
        err = -EINVAL;
        // With no PSM asked for, the odd values 0x1001, 0x1003 and so on up to 0x10ff are tried in
        // turn. Stepping by two keeps the low bit set, as psm_valid demands for BR/EDR. If all 128
        // are taken, err stays -EINVAL.
        for (u32 p = 0x1001; p < 0x1100; p += 2) {
            if (taken(static_cast<u16>(p))) continue;
            chan->chan_psm = chan->bound_psm = static_cast<u16>(p);
            err = 0;
            break;
        }
    }
    write_unlock(&chan_list_lock);
    return err;
}

// Turns the channel into a fixed one on the given CID. __l2cap_chan_add leaves the CIDs of this
// kind untouched, so the value set here is the one that stays.
int l2cap_add_scid(l2cap_chan* chan, u16 scid) {
    write_lock(&chan_list_lock);
    chan->out_mtu = L2CAP_DEFAULT_MTU;
    chan->channel_kind = CHAN_FIXED;
    chan->local_cid = scid;
    write_unlock(&chan_list_lock);
    return 0;
}

// Timers hold a channel reference while pending.
void l2cap_set_timer(l2cap_chan* chan, delayed_work* w, unsigned long ms) {
    // mod_delayed_work returns true when the timer was already pending, and that pending timer
    // already owns a reference. Only a newly armed timer takes another, so moving a deadline from
    // 5000 ms to 100 ms leaves the count unchanged.
    if (!mod_delayed_work(system_wq, w, msecs_to_jiffies(static_cast<unsigned>(ms)))) l2cap_chan_hold(chan);
}

void l2cap_clear_timer(l2cap_chan* chan, delayed_work* w) {
    // A successful cancel means the handler will not run, so the timer's reference is returned
    // here. If the handler has already started, l2cap_chan_timeout returns it instead.
    if (cancel_delayed_work(w)) l2cap_chan_put(chan);
}

void l2cap_state_change(l2cap_chan* chan, int state, int err) {
    chan->state = static_cast<u8>(state);
    chan->ops->state_change(chan, state, err);
}

namespace {

bool link_is_le(const l2cap_conn* conn) { return conn->link->type == LE_LINK; }

// The lowest dynamic CID no attached channel uses, or 0.
u16 alloc_cid(l2cap_conn* conn) {
    // LE links have their own upper bound for dynamic CIDs, while the start is shared. The counter
    // is 32 bits wide, so it can step past the end even if that were 0xffff. The caller holds
    // conn->chan_lock, which keeps the CID free until the channel is linked.
    const u32 end = link_is_le(conn) ? L2CAP_CID_LE_DYN_END : L2CAP_CID_DYN_END;
    for (u32 cid = L2CAP_CID_DYN_START; cid <= end; ++cid)
        if (!__l2cap_get_chan_by_scid(conn, static_cast<u16>(cid))) return static_cast<u16>(cid);
    return 0;
}

// Ends an idle link once the grace period set by link_drop has passed. The counts and the state
// are tested again under hdev->lock, because a new user may have arrived meanwhile, and the link
// pointer is null once l2cap_conn_del has run. The queued work owns a connection reference,
// returned at the end.
void disc_work_fn(work_item* w) {
    l2cap_conn* conn = container_of(w, l2cap_conn, disc_work.work);
    hci_dev* hdev = conn->hdev;
    mutex_lock(&hdev->lock);
    if (hci_conn* hcon = conn->link; hcon && !atomic_read(&conn->link_users) && !hcon->users &&
                                     hcon->state == BT_CONN_CONNECTED)
        hci_disconnect(hcon, conn->disconnect_reason);
    mutex_unlock(&hdev->lock);
    l2cap_conn_put(conn);
}

// Copies the link's current peer address into each channel on it. It runs as work holding a
// connection reference, and does nothing but return that reference if the link has gone in the
// meantime.
void id_addr_work_fn(work_item* w) {
    l2cap_conn* conn = container_of(w, l2cap_conn, id_addr_work);
    mutex_lock(&conn->chan_lock);
    if (hci_conn* hcon = conn->link) {
        for (l2cap_chan* chan : list_entries<&l2cap_chan::conn_node>(&conn->channels)) {
            l2cap_chan_lock(chan);
            bacpy(&chan->dst, &hcon->dst);
            chan->dst_type = l2cap_peer_addr_type(hcon);
            l2cap_chan_unlock(chan);
        }
    }
    mutex_unlock(&conn->chan_lock);
    l2cap_conn_put(conn);
}

// Channels hold the HCI link too, so that its idle teardown waits for them.
void link_hold(l2cap_conn* conn) {
    atomic_inc(&conn->link_users);
    if (conn->link) hci_conn_hold(conn->link);
    // A new user calls off a pending disconnect. If the work was still queued, the connection
    // reference it held is given back here.
    if (cancel_delayed_work(&conn->disc_work)) l2cap_conn_put(conn);
}

// The last channel on a link we made lets it go after a short grace, so
// that a channel opened right after another reuses the link; the side
// that made the link ends it, so that the two never end it at once.
void link_drop(l2cap_conn* conn) {
    if (conn->link) hci_conn_drop(conn->link);
    // The count is lowered first whatever the other tests say, since they are evaluated after it.
    // With two channels on an outgoing link, the first drop leaves one and returns; the second
    // reaches zero and arms the delayed disconnect.
    if (!atomic_dec_and_test(&conn->link_users) || !conn->link || !conn->link->out) return;
    l2cap_conn_get(conn);
    // If the work was already queued it has its own reference, so the one just taken is returned.
    if (!queue_delayed_work(system_wq, &conn->disc_work, msecs_to_jiffies(100)))
        l2cap_conn_put(conn);
}

bool holds_link(const l2cap_chan* chan) {
    // A fixed channel keeps the link up only if it carries CHF_HOLD_HCI_CONN. Adding and deleting
    // both ask this function, so the flag must not change while the channel is attached, or
    // link_hold and link_drop would not balance.
    return chan->channel_kind != CHAN_FIXED || test_bit(CHF_HOLD_HCI_CONN, &chan->chan_flags);
}

}  // namespace

// The address type a channel shows for the link's peer.
u8 l2cap_peer_addr_type(const hci_conn* hcon) {
    if (hcon->type != LE_LINK) return BDADDR_BREDR;
    return hcon->dst_type == 0x00 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
}

// The link's own address and its type as a channel shows them: an LE
// link may be on the controller's random address.
void l2cap_link_src(const hci_conn* hcon, bdaddr_t* addr, u8* type) {
    const hci_dev* hdev = hcon->hdev;
    if (hcon->type != LE_LINK) {
        bacpy(addr, &hdev->bdaddr);
        *type = BDADDR_BREDR;
        return;
    }
    *type = hcon->src_type ? BDADDR_LE_RANDOM : BDADDR_LE_PUBLIC;
    // Until the link is up the address it will use is the controller's.
    if (!bdaddr_is_any(&hcon->src))
        bacpy(addr, &hcon->src);
    else
        bacpy(addr, hcon->src_type ? &hdev->random_addr : &hdev->bdaddr);
}

// Attaches a channel to a connection, choosing its CIDs by kind. The caller holds conn->chan_lock,
// as alloc_cid walks the list that the channel then joins; l2cap_chan_add is the variant that
// takes the lock itself.
void __l2cap_chan_add(l2cap_conn* conn, l2cap_chan* chan) {
    conn->disconnect_reason = 0x13;
    chan->conn = conn;
    switch (chan->channel_kind) {
    case CHAN_CONN_ORIENTED:
        chan->local_cid = alloc_cid(conn);
        // A connection-oriented channel gets the default outgoing MTU on ACL links. On other links
        // out_mtu is left as it was.
        if (conn->link->type == ACL_LINK) chan->out_mtu = L2CAP_DEFAULT_MTU;
        break;
    case CHAN_CONNLESS:
        chan->local_cid = chan->peer_cid = L2CAP_CID_CONN_LESS;
        chan->out_mtu = L2CAP_DEFAULT_MTU;
        break;
    case CHAN_FIXED: break;
    default:
        chan->local_cid = chan->peer_cid = L2CAP_CID_SIGNALING;
        chan->out_mtu = L2CAP_DEFAULT_MTU;
        break;
    }
    chan->local_efs_id = 1;
    chan->local_service_type = 1;
    chan->local_max_sdu = 0xffff;
    chan->local_sdu_interval = chan->local_access_latency = chan->local_flush_timeout = 0xffffffff;
    // The connection's list owns this reference, and l2cap_chan_del drops it after unlinking.
    l2cap_chan_hold(chan);
    if (holds_link(chan)) link_hold(conn);
    list_add(&chan->conn_node, &conn->channels);
}

void l2cap_chan_add(l2cap_conn* conn, l2cap_chan* chan) {
    mutex_lock(&conn->chan_lock);
    __l2cap_chan_add(conn, chan);
    mutex_unlock(&conn->chan_lock);
}

// Detaches a channel and frees what its mode had built up. The owner's teardown runs first, while
// chan->conn is still set. The connection part is skipped once chan->conn is null, so a second
// call does not drop the list's reference twice. Callers hold conn->chan_lock, because the channel
// leaves the connection's list here.
void l2cap_chan_del(l2cap_chan* chan, int err) {
    l2cap_clear_timer(chan, &chan->chan_timer);
    chan->ops->teardown(chan, err);
    if (l2cap_conn* conn = chan->conn) {
        list_del_init(&chan->conn_node);
        // The connection stays reachable through the local pointer, which the rest of this block
        // uses to release the link and to clear shortcuts that still point at this channel.
        chan->conn = nullptr;
        if (holds_link(chan)) link_drop(conn);
        if (conn->smp_channel == chan) conn->smp_channel = nullptr;
        if (amp_mgr* mgr = conn->link ? static_cast<amp_mgr*>(conn->link->amp_mgr) : nullptr; mgr && mgr->bredr_chan == chan)
            mgr->bredr_chan = nullptr;
        l2cap_chan_put(chan);
    }
    if (chan->amp_logical) amp_logical_detach(chan);
    chan->amp_link = nullptr;
    // A channel whose configuration did not finish stops here. The release by mode below is for
    // channels on which l2cap_chan_ready, for one, has cleared the flag.
    if (test_bit(CFG_INCOMPLETE, &chan->cfg_flags)) return;
    switch (chan->mode) {
    case MODE_LE_CREDIT:
    case MODE_STREAMING: skb_queue_purge(&chan->tx_queue); break;
    case MODE_ERTM: l2cap_ertm_free(chan); break;
    default: break;
    }
    kfree_skb(chan->reasm_sdu);
    chan->reasm_sdu = nullptr;
}

namespace {

// Answers a connection request that is still waiting, in the form its link type uses: ten bytes on
// LE, eight on BR/EDR. The result depends on whether acceptance was deferred to the owner, a
// security or authorization refusal if so and a bad PSM otherwise. It needs chan->conn, so it has
// to run before l2cap_chan_del.
void send_conn_refusal(l2cap_chan* chan) {
    l2cap_conn* conn = chan->conn;
    const bool deferred = test_bit(CHF_DEFER_SETUP, &chan->chan_flags);
    l2cap_state_change(chan, STATE_DISCONNECTING);
    if (link_is_le(conn)) {
        u8 rsp[10];
        put_le16(chan->local_cid, rsp);
        put_le16(chan->in_mtu, rsp + 2);
        put_le16(chan->local_mps, rsp + 4);
        put_le16(chan->recv_credits, rsp + 6);
        put_le16(deferred ? L2CAP_CR_LE_AUTHORIZATION : L2CAP_CR_LE_BAD_PSM, rsp + 8);
        l2cap_send_cmd(conn, chan->sig_ident, L2CAP_LE_CONN_RSP, sizeof rsp, rsp);
    } else {
        u8 rsp[8];
        put_le16(chan->local_cid, rsp);
        put_le16(chan->peer_cid, rsp + 2);
        put_le16(deferred ? L2CAP_CR_SEC_BLOCK : L2CAP_CR_BAD_PSM, rsp + 4);
        put_le16(0, rsp + 6);
        l2cap_send_cmd(conn, chan->sig_ident, L2CAP_CONN_RSP, sizeof rsp, rsp);
    }
}

}  // namespace

// Closes a channel as its state requires. An open connection-oriented channel asks the peer to
// disconnect and stays attached, with a timer as the fallback; half-open and disconnecting ones
// are detached at once. The remaining states, such as listening or bound, just run the owner's
// teardown.
void l2cap_chan_close(l2cap_chan* chan, int reason) {
    switch (chan->state) {
    case STATE_CONNECTED:
    case STATE_CONFIG:
        if (chan->channel_kind == CHAN_CONN_ORIENTED && chan->conn) {
            // get_sndtimeo counts in jiffies and l2cap_set_timer takes milliseconds. With HZ at
            // 250, a timeout of 5000 jiffies becomes 5000 * 1000 / 250 = 20000 ms.
            l2cap_set_timer(chan, &chan->chan_timer, chan->ops->get_sndtimeo(chan) * 1000 / HZ);
            l2cap_send_disconn_req(chan, reason);
        } else {
            l2cap_chan_del(chan, reason);
        }
        break;
    case STATE_CONNECT_WAIT:
        if (chan->channel_kind == CHAN_CONN_ORIENTED && chan->conn) send_conn_refusal(chan);
        l2cap_chan_del(chan, reason);
        break;
    case STATE_CONNECTING:
    case STATE_DISCONNECTING: l2cap_chan_del(chan, reason); break;
    default: chan->ops->teardown(chan, 0); break;
    }
}

// Opens the channel for data. Clearing cfg_flags also clears CFG_INCOMPLETE, so a later
// l2cap_chan_del releases the mode's queues. An LE channel with no send credits is suspended
// before ready is called, so the owner knows it cannot send yet.
void l2cap_chan_ready(l2cap_chan* chan) {
    chan->cfg_flags = 0;
    l2cap_clear_timer(chan, &chan->chan_timer);
    if (chan->mode == MODE_LE_CREDIT && !chan->send_credits) chan->ops->suspend(chan);
    chan->state = STATE_CONNECTED;
    chan->ops->ready(chan);
}

namespace {

// Closes a channel whose timer ran out. It runs with the reference taken by l2cap_set_timer, and
// both exits return it.
void l2cap_chan_timeout(work_item* w) {
    l2cap_chan* chan = container_of(w, l2cap_chan, chan_timer.work);
    l2cap_conn* conn = chan->conn;
    if (!conn) {
        l2cap_chan_put(chan);
        return;
    }
    // Closing may clear chan->conn, so the connection is held separately to keep its lock valid
    // until the unlock below.
    l2cap_conn_get(conn);
    mutex_lock(&conn->chan_lock);
    l2cap_chan_lock(chan);
    int reason;
    if (chan->state == STATE_CONNECTED || chan->state == STATE_CONFIG)
        reason = ECONNREFUSED;
    else if (chan->state == STATE_CONNECTING && chan->sec_level != SECURITY_SDP)
        reason = ECONNREFUSED;
    else
        reason = ETIMEDOUT;
    // For an open channel this arms the timer again. The timer is no longer pending by now, so the
    // new run takes its own reference, and the put at the end still belongs to this run.
    l2cap_chan_close(chan, reason);
    l2cap_chan_unlock(chan);
    // Called after the channel's lock is released. The owner may drop its reference in here, and
    // the timer's reference keeps the channel alive until the last line.
    chan->ops->close(chan);
    mutex_unlock(&conn->chan_lock);
    l2cap_conn_put(conn);
    l2cap_chan_put(chan);
}

}  // namespace

// ---- Lookups ----

l2cap_chan* __l2cap_get_chan_by_scid(l2cap_conn* conn, u16 cid) {
    for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels))
        if (c->local_cid == cid) return c;
    return nullptr;
}

// Finds a channel by the peer's CID. l2cap_chan_connect and l2cap_connect_cfm use it to keep a
// fixed CID from being used twice on one link.
l2cap_chan* __l2cap_get_chan_by_dcid(l2cap_conn* conn, u16 cid) {
    for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels))
        if (c->peer_cid == cid) return c;
    return nullptr;
}

l2cap_chan* __l2cap_get_chan_by_ident(l2cap_conn* conn, u8 ident) {
    for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels))
        if (c->sig_ident == ident) return c;
    return nullptr;
}

// Finds a channel for a PSM by address, returned with a reference that the caller must put. A
// state of 0 matches any state. A channel that matches both addresses wins at once; failing that,
// one with a wildcard address on either side or both is taken.
l2cap_chan* l2cap_global_chan_by_psm(int state, u16 psm, const bdaddr_t* src, const bdaddr_t* dst, u8 link_type) {
    l2cap_chan* wild = nullptr;
    read_lock(&chan_list_lock);
    for (l2cap_chan* c : list_entries<&l2cap_chan::global_node>(&chan_list)) {
        if (state && c->state != state) continue;
        if (link_type == ACL_LINK && c->src_type != BDADDR_BREDR) continue;
        // LE and BR/EDR share the global list and are told apart by source address type, so an LE
        // lookup skips BR/EDR channels and the other way round.
        if (link_type == LE_LINK && c->src_type == BDADDR_BREDR) continue;
        if (c->chan_psm != psm) continue;
        const bool src_ok = bacmp_eq(&c->src, src), dst_ok = bacmp_eq(&c->dst, dst);
        if (src_ok && dst_ok) {
            l2cap_chan_hold(c);
            read_unlock(&chan_list_lock);
            return c;
        }
        const bool src_any = bdaddr_is_any(&c->src), dst_any = bdaddr_is_any(&c->dst);
        // The search goes on after a wildcard match in case an exact one follows, so with several
        // wildcard matches the last in the list is returned.
        if ((src_ok && dst_any) || (src_any && dst_ok) || (src_any && dst_any)) wild = c;
    }
    if (wild) l2cap_chan_hold(wild);
    read_unlock(&chan_list_lock);
    return wild;
}

namespace {

// The next fixed-channel listener after `prev` for the link: bound to the
// controller's address (its LE identity on an LE link) or to any.
l2cap_chan* l2cap_global_fixed_chan(l2cap_chan* prev, hci_conn* hcon) {
    bdaddr_t own = hcon->hdev->bdaddr;
    u8 src_type = BDADDR_BREDR;
    if (hcon->type == LE_LINK) {
        u8 id_type;
        hci_copy_identity_address(hcon->hdev, &own, &id_type);
        src_type = id_type ? BDADDR_LE_RANDOM : BDADDR_LE_PUBLIC;
    }
    read_lock(&chan_list_lock);
    // Resuming from prev needs prev to be still on the list, so the caller must keep its reference
    // until this call returns. l2cap_connect_cfm fetches the next listener first and puts the old
    // one after.
    list_link* start = prev ? prev->global_node.next : chan_list.next;
    for (list_link* l = start; l != &chan_list; l = l->next) {
        l2cap_chan* c = container_of(l, l2cap_chan, global_node);
        if (c->channel_kind != CHAN_FIXED || c->state != STATE_LISTEN) continue;
        if (!bdaddr_is_any(&c->src) && !bacmp_eq(&c->src, &own)) continue;
        if (c->src_type != src_type) continue;
        // The reference is taken before the list lock is dropped and becomes the caller's.
        l2cap_chan_hold(c);
        read_unlock(&chan_list_lock);
        return c;
    }
    read_unlock(&chan_list_lock);
    return nullptr;
}

}  // namespace

// ---- Connections ----

void l2cap_conn_get(l2cap_conn* conn) { atomic_inc(&conn->refs); }

// The last put frees the connection and returns its hold on the device. Channels do not count
// here; queued work and running timers do.
void l2cap_conn_put(l2cap_conn* conn) {
    if (!atomic_dec_and_test(&conn->refs)) return;
    hci_dev_put(conn->hdev);
    kfree(conn);
}

namespace {

void process_pending_rx(work_item* w);

// Returns the link's connection and creates it on first use, so it may be called for a link that
// already has one. The new object's first reference belongs to hcon->l2cap_data, and
// l2cap_conn_del drops it. On failure the link is left without a connection.
l2cap_conn* l2cap_conn_add(hci_conn* hcon) {
    if (hcon->l2cap_data) return static_cast<l2cap_conn*>(hcon->l2cap_data);
    l2cap_conn* conn = static_cast<l2cap_conn*>(kzalloc(sizeof(l2cap_conn), GFP_KERNEL));
    if (!conn) return nullptr;
    hci_dev* hdev = hcon->hdev;
    atomic_set(&conn->refs, 1);
    conn->link = hcon;
    conn->hdev = hci_dev_hold(hdev);
    conn->data_channel = hci_chan_create(hcon);
    if (!conn->data_channel) {
        hci_dev_put(hdev);
        kfree(conn);
        return nullptr;
    }
    hcon->l2cap_data = conn;
    // An LE link on a controller that reports no separate LE buffer size uses the ACL size. With
    // le_mtu at 27 and acl_mtu at 1021, an LE link gets 27; with le_mtu at 0 it gets 1021.
    conn->link_mtu = hcon->type == LE_LINK && hdev->le_mtu ? hdev->le_mtu : hdev->acl_mtu;
    conn->local_fixed_mask = L2CAP_FC_SIG_BREDR | L2CAP_FC_CONNLESS;
    // The A2MP fixed channel is announced only on ACL links of a controller with high speed
    // enabled.
    if (hcon->type == ACL_LINK && test_bit(HCI_HS_ENABLED, &hdev->dev_flags)) conn->local_fixed_mask |= L2CAP_FC_A2MP;
    // BR/EDR pairing for the LE keys, also when forced for testing on a
    // controller without BR/EDR Secure Connections.
    if (test_bit(HCI_LE_ENABLED, &hdev->dev_flags) &&
        ((lmp_sc_capable(hdev) && test_bit(HCI_SC_ENABLED, &hdev->dev_flags)) ||
         test_bit(DF_FORCE_BREDR_SMP, &hdev->debug_flags)))
        conn->local_fixed_mask |= L2CAP_FC_SMP_BREDR;
    mutex_init(&conn->ident_lock);
    mutex_init(&conn->chan_lock);
    INIT_LIST_HEAD(&conn->channels);
    INIT_LIST_HEAD(&conn->conn_users);
    skb_queue_head_init(&conn->early_rx_queue);
    INIT_WORK(&conn->early_rx_work, process_pending_rx);
    INIT_DELAYED_WORK(&conn->info_work, l2cap_info_timeout);
    INIT_DELAYED_WORK(&conn->disc_work, disc_work_fn);
    INIT_WORK(&conn->id_addr_work, id_addr_work_fn);
    conn->disconnect_reason = 0x13;
    return conn;
}

}  // namespace

void l2cap_conn_update_id_addr(hci_conn* hcon) {
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (!conn) return;
    l2cap_conn_get(conn);
    // queue_work returns false if the work is already queued with a reference of its own, so the
    // extra one goes back.
    if (!queue_work(hcon->hdev->wq, &conn->id_addr_work)) l2cap_conn_put(conn);
}

// Takes the whole connection down with its link. The order is background work first, then users,
// channels and the HCI channel, and the pointers between link and connection last. It does nothing
// on a link without a connection, so a second call is harmless.
void l2cap_conn_del(hci_conn* hcon, int err) {
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (!conn) return;
    // A true result means the work was still queued and will not run, so the reference it held is
    // dropped here. The early_rx_work below takes no reference, so its cancel has nothing to
    // return.
    if (cancel_work_sync(&conn->id_addr_work)) l2cap_conn_put(conn);
    kfree_skb(conn->rx_frame);
    conn->rx_frame = nullptr;
    // The replay work uses the connection without holding it, so it must have finished before the
    // queue is purged and the connection goes.
    cancel_work_sync(&conn->early_rx_work);
    skb_queue_purge(&conn->early_rx_queue);
    for (l2cap_conn_user* u : list_entries_safe<&l2cap_conn_user::list>(&conn->conn_users)) {
        // Unlinked as unregistering leaves it, so that the user's own
        // unregistration later finds nothing to remove again.
        list_del(&u->list);
        u->list.next = u->list.prev = nullptr;
        u->remove(conn, u);
    }
    // Nothing is left to keep the link for once its channels go.
    hcon->disconnect_delay = 0;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries_safe<&l2cap_chan::conn_node>(&conn->channels)) {
        // l2cap_chan_del drops the list's reference and the owner's close may drop another. This
        // one keeps the channel valid through the unlock and the close.
        l2cap_chan_hold(chan);
        l2cap_chan_lock(chan);
        l2cap_chan_del(chan, err);
        l2cap_chan_unlock(chan);
        chan->ops->close(chan);
        l2cap_chan_put(chan);
    }
    mutex_unlock(&conn->chan_lock);
    hci_chan_del(conn->data_channel);
    // A null data_channel marks the connection as closing: l2cap_do_send frees its PDUs,
    // l2cap_send_frame returns, and l2cap_register_user answers -ENODEV.
    conn->data_channel = nullptr;
    if (conn->info_flags & INFO_FEAT_SENT) l2cap_info_timer_cancel(conn);
    // This has to follow the channel loop, because deleting the last channel of an outgoing link
    // queues this very work through link_drop.
    if (cancel_delayed_work(&conn->disc_work)) l2cap_conn_put(conn);
    hcon->l2cap_data = nullptr;
    // Work that has already started may still hold the connection. disc_work_fn and
    // id_addr_work_fn test this pointer and do nothing once it is null.
    conn->link = nullptr;
    l2cap_conn_put(conn);
}

// ---- Security ----

namespace {

// Derives the authentication requirement from the channel's kind and security level; its low bit
// is set at SECURITY_HIGH and above. It also has a side effect: SDP channels, and connectionless
// ones on the 3DSP PSM, are moved from SECURITY_LOW to SECURITY_SDP.
u8 auth_type(l2cap_chan* chan) {
    const bool high = chan->sec_level >= SECURITY_HIGH;
    switch (chan->channel_kind) {
    case CHAN_RAW: return high ? 0x03 : chan->sec_level == SECURITY_MEDIUM ? 0x02 : 0x00;
    case CHAN_CONNLESS:
        if (chan->chan_psm == L2CAP_PSM_3DSP && chan->sec_level == SECURITY_LOW) chan->sec_level = SECURITY_SDP;
        return chan->sec_level >= SECURITY_HIGH ? 0x01 : 0x00;
    case CHAN_CONN_ORIENTED:
        if (chan->chan_psm == L2CAP_PSM_SDP) {
            if (chan->sec_level == SECURITY_LOW) chan->sec_level = SECURITY_SDP;
            return chan->sec_level >= SECURITY_HIGH ? 0x01 : 0x00;
        }
        [[fallthrough]];
    default: return high ? 0x05 : chan->sec_level == SECURITY_MEDIUM ? 0x04 : 0x00;
    }
}

}  // namespace

// Asks for the channel's security level on its link and returns whether the caller may go on now.
// chan->conn and its link must be set.
bool l2cap_chan_check_security(l2cap_chan* chan, bool initiator) {
    hci_conn* hcon = chan->conn->link;
    if (hcon->type == LE_LINK) return smp_conn_security(hcon, chan->sec_level);
    // Worked out before the call below, because auth_type may change the sec_level that is passed
    // along with it.
    const u8 auth = auth_type(chan);
    return hci_conn_security(hcon, chan->sec_level, auth, initiator);
}

// ---- Starting channels ----

void l2cap_le_flowctl_init(l2cap_chan* chan) {
    kfree_skb(chan->reasm_sdu);
    chan->reasm_sdu = nullptr;
    chan->reasm_sdu_len = 0;
    chan->send_credits = 0;
    chan->recv_credits = le_max_credits;
    // The PDU size offered does not exceed the SDU size accepted: with the default of 230, an
    // in_mtu of 512 gives 230, and an in_mtu of 100 gives 100.
    chan->local_mps = min(chan->in_mtu, le_default_mps);
    skb_queue_head_init(&chan->tx_queue);
}

// Moves an LE channel forward once the link is secure enough. A channel without a PSM has no
// request to make and is ready at once. It can be called repeatedly, from l2cap_do_start,
// l2cap_start_connection or conn_ready.
void l2cap_le_start(l2cap_chan* chan) {
    l2cap_conn* conn = chan->conn;
    if (!smp_conn_security(conn->link, chan->sec_level)) return;
    if (!chan->chan_psm) {
        l2cap_chan_ready(chan);
        return;
    }
    if (chan->state != STATE_CONNECTING) return;
    // The flag is set in the same step as it is tested, so repeated calls send a single connection
    // request.
    if (test_and_set_bit(CHF_LE_CONN_SENT, &chan->chan_flags)) return;
    u8 req[10];
    put_le16(chan->chan_psm, req);
    put_le16(chan->local_cid, req + 2);
    put_le16(chan->in_mtu, req + 4);
    put_le16(chan->local_mps, req + 6);
    put_le16(chan->recv_credits, req + 8);
    chan->sig_ident = l2cap_get_ident(conn);
    l2cap_send_cmd(conn, chan->sig_ident, L2CAP_LE_CONN_REQ, sizeof req, req);
}

void l2cap_start_connection(l2cap_chan* chan) {
    if (l2cap_amp_capable(chan))
        a2mp_discover_amp(chan);
    else if (chan->conn->link->type == LE_LINK)
        l2cap_le_start(chan);
    else
        l2cap_send_conn_req(chan);
}

// Takes a connecting channel as far as the link allows at the moment. On BR/EDR the peer's
// features are requested first, and the channel waits until INFO_FEAT_DONE is set. Then security
// is checked, and the request goes out unless one is already pending.
void l2cap_do_start(l2cap_chan* chan) {
    l2cap_conn* conn = chan->conn;
    if (conn->link->type == LE_LINK) {
        l2cap_le_start(chan);
        return;
    }
    if (!(conn->info_flags & INFO_FEAT_SENT)) {
        l2cap_request_info(conn);
        return;
    }
    if (!(conn->info_flags & INFO_FEAT_DONE)) return;
    if (l2cap_chan_check_security(chan, true) && !test_bit(CFG_CONNECT_PENDING, &chan->cfg_flags))
        l2cap_start_connection(chan);
}

namespace {

// On LE any PSM from 0x0001 to 0x00ff will do. On BR/EDR the lowest byte must be odd and the next
// byte even, so 0x1001 passes, while 0x1002 fails on the first rule and 0x1101 on the second.
bool psm_valid(u16 psm, u8 dst_type) {
    if (!psm) return false;
    if (dst_type != BDADDR_BREDR) return psm <= 0x00ff;
    return (psm & 0x0101) == 0x0001;
}

}  // namespace

// Connects a channel to a peer, creating the link or joining an existing one. A return of 0 means
// the attempt is under way, and the outcome arrives through the owner's callbacks. The checks run
// under hdev->lock and before anything in the channel's addressing changes.
int l2cap_chan_connect(l2cap_chan* chan, u16 psm, u16 cid, const bdaddr_t* dst, u8 dst_type) {
    hci_dev* hdev = hci_get_route(dst, &chan->src);
    if (!hdev) return -EHOSTUNREACH;
    mutex_lock(&hdev->lock);
    // These are declared ahead of the first goto because C++ forbids jumping over an initialized
    // declaration.
    int err = 0;
    hci_conn* hcon = nullptr;
    l2cap_conn* conn = nullptr;
    // A call without a CID needs a valid PSM unless the channel is raw. In addition, a
    // connection-oriented channel needs a PSM and a fixed one needs a CID.
    if ((!cid && chan->channel_kind != CHAN_RAW && !psm_valid(psm, dst_type)) ||
        (chan->channel_kind == CHAN_CONN_ORIENTED && !psm) || (chan->channel_kind == CHAN_FIXED && !cid)) {
        err = -EINVAL;
        goto out;
    }
    switch (chan->mode) {
    case MODE_BASIC: break;
    case MODE_LE_CREDIT: l2cap_le_flowctl_init(chan); break;
    case MODE_ERTM:
    case MODE_STREAMING:
        // ERTM and streaming channels are refused while the module parameter disables them; the
        // fallthrough reaches the same -EOPNOTSUPP as an unknown mode.
        if (!disable_ertm) break;
        [[fallthrough]];
    default: err = -EOPNOTSUPP; goto out;
    }
    // An attempt already in progress counts as success and returns 0 without starting another.
    // Only open and bound channels go on.
    switch (chan->state) {
    case STATE_CONNECTING:
    case STATE_CONNECT_WAIT:
    case STATE_CONFIG: goto out;
    case STATE_CONNECTED: err = -EISCONN; goto out;
    case STATE_OPEN:
    case STATE_BOUND: break;
    default: err = -EBADFD; goto out;
    }
    bacpy(&chan->dst, dst);
    chan->dst_type = dst_type;
    chan->chan_psm = psm;
    chan->peer_cid = cid;
    if (dst_type != BDADDR_BREDR) {
        // An advertising box waits as peripheral, advertising at the peer.
        const u8 role = test_bit(HCI_ADVERTISING, &hdev->dev_flags) ? 1 : 0;
        hcon = hci_connect_le(hdev, dst, dst_type == BDADDR_LE_PUBLIC ? 0x00 : 0x01, chan->sec_level,
                              HCI_LE_CONN_TIMEOUT_MS, role);
        // As for BR/EDR links, channels keep the link with their own count.
        if (!IS_ERR(hcon)) atomic_dec(&hcon->hold_count);
    } else {
        // The link's first authentication is asked for what this channel needs.
        const u8 auth = auth_type(chan);
        hcon = hci_connect_acl(hdev, dst, chan->sec_level, auth);
    }
    if (IS_ERR(hcon)) {
        err = static_cast<int>(PTR_ERR(hcon));
        goto out;
    }
    conn = l2cap_conn_add(hcon);
    if (!conn) {
        err = -ENOMEM;
        goto out;
    }
    mutex_lock(&conn->chan_lock);
    l2cap_chan_lock(chan);
    // A fixed CID serves one channel per link, so a second connect to the same CID fails with
    // -EBUSY. PSM connections pass a CID of 0 and skip the test.
    if (cid && __l2cap_get_chan_by_dcid(conn, cid)) {
        err = -EBUSY;
    } else {
        l2cap_link_src(hcon, &chan->src, &chan->src_type);
        __l2cap_chan_add(conn, chan);
        l2cap_state_change(chan, STATE_CONNECTING);
        l2cap_set_timer(chan, &chan->chan_timer, chan->ops->get_sndtimeo(chan) * 1000 / HZ);
        write_lock(&chan_list_lock);
        // Frees the local PSM for other channels to bind, as l2cap_add_psm compares bound_psm.
        // chan_psm keeps the peer's PSM for the connection request.
        chan->bound_psm = 0;
        write_unlock(&chan_list_lock);
        // On a link that is already up the channel starts now. Otherwise it stays in
        // STATE_CONNECTING, and conn_ready picks it up when the link is reported as connected.
        if (hcon->state == BT_CONN_CONNECTED) {
            if (chan->channel_kind != CHAN_CONN_ORIENTED) {
                // A channel without a connection handshake has no reply to wait for, so its timer
                // is stopped. It becomes connected here only if the security check passes at once.
                l2cap_clear_timer(chan, &chan->chan_timer);
                if (l2cap_chan_check_security(chan, true)) l2cap_state_change(chan, STATE_CONNECTED);
            } else {
                l2cap_do_start(chan);
            }
        }
    }
    l2cap_chan_unlock(chan);
    mutex_unlock(&conn->chan_lock);
out:
    mutex_unlock(&hdev->lock);
    hci_dev_put(hdev);
    return err;
}
EXPORT_SYMBOL(l2cap_chan_connect);

// ---- Link events ----

int l2cap_connect_ind(hci_dev* hdev, const bdaddr_t*) {
    int exact = 0, lm1 = 0, lm2 = 0;
    read_lock(&chan_list_lock);
    for (l2cap_chan* c : list_entries<&l2cap_chan::global_node>(&chan_list)) {
        if (c->state != STATE_LISTEN) continue;
        const int bits = 0x8000 | (test_bit(CHF_ROLE_SWITCH, &c->chan_flags) ? 0x0001 : 0);
        if (bacmp_eq(&c->src, &hdev->bdaddr)) {
            lm1 |= bits;
            ++exact;
        } else if (bdaddr_is_any(&c->src)) {
            lm2 |= bits;
        }
    }
    read_unlock(&chan_list_lock);
    return exact ? lm1 : lm2;
}

u8 l2cap_disconn_ind(hci_conn* hcon) {
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    return conn ? conn->disconnect_reason : 0x13;
}

namespace {

void l2cap_recv_frame(l2cap_conn* conn, skbuff* skb);

// Starts the channels that were waiting for the link to come up. The feature request goes out
// first on ACL links, since connection-oriented channels there cannot proceed without its answer.
void conn_ready(l2cap_conn* conn) {
    hci_conn* hcon = conn->link;
    if (hcon->type == ACL_LINK) l2cap_request_info(conn);
    // A peripheral on an interval it did not want asks the central for
    // its own.
    if (hcon->type == LE_LINK && hcon->role == 1 &&
        (hcon->le_interval < hcon->le_min_interval || hcon->le_interval > hcon->le_max_interval)) {
        u8 req[8];
        put_le16(hcon->le_min_interval, req);
        put_le16(hcon->le_max_interval, req + 2);
        put_le16(hcon->le_latency, req + 4);
        put_le16(hcon->le_supervision_timeout, req + 6);
        l2cap_send_cmd(conn, l2cap_get_ident(conn), L2CAP_CONN_PARAM_UPDATE_REQ, sizeof req, req);
    }
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries<&l2cap_chan::conn_node>(&conn->channels)) {
        if (chan->local_cid == L2CAP_CID_A2MP) continue;
        l2cap_chan_lock(chan);
        if (hcon->type == LE_LINK) {
            l2cap_le_start(chan);
        } else if (chan->channel_kind != CHAN_CONN_ORIENTED) {
            // A channel without a handshake still waits for the feature exchange and is passed
            // over here if that has not finished.
            if (conn->info_flags & INFO_FEAT_DONE) l2cap_chan_ready(chan);
        } else if (chan->state == STATE_CONNECTING) {
            l2cap_do_start(chan);
        }
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

}  // namespace

// Reports the outcome of a link setup. A failure tears down whatever connection the link already
// has, which closes the channels waiting on it with the translated error.
void l2cap_connect_cfm(hci_conn* hcon, u8 status) {
    if (status) {
        l2cap_conn_del(hcon, bt_to_errno(status));
        return;
    }
    l2cap_conn* conn = l2cap_conn_add(hcon);
    if (!conn) return;
    // A blocked peer gets no channel.
    if (hci_bdaddr_list_lookup(&hcon->hdev->blacklist, &hcon->dst, l2cap_peer_addr_type(hcon))) return;
    // Fixed channels that listen get a channel of their own on the link,
    // unless a client's channel already uses the CID.
    for (l2cap_chan* pchan = l2cap_global_fixed_chan(nullptr, hcon); pchan;) {
        mutex_lock(&conn->chan_lock);
        if (!__l2cap_get_chan_by_dcid(conn, pchan->local_cid)) {
            // The listener is locked while its owner makes the new channel. conn->chan_lock is
            // already held, hence __l2cap_chan_add rather than l2cap_chan_add.
            l2cap_chan_lock(pchan);
            if (l2cap_chan* chan = pchan->ops->new_connection(pchan)) {
                l2cap_link_src(hcon, &chan->src, &chan->src_type);
                bacpy(&chan->dst, &hcon->dst);
                chan->dst_type = l2cap_peer_addr_type(hcon);
                __l2cap_chan_add(conn, chan);
            }
            l2cap_chan_unlock(pchan);
        }
        mutex_unlock(&conn->chan_lock);
        // The next listener is looked up before the current one is put, since the walk continues
        // from the current one's place in the list.
        l2cap_chan* next = l2cap_global_fixed_chan(pchan, hcon);
        l2cap_chan_put(pchan);
        pchan = next;
    }
    conn_ready(conn);
    // Frames that arrived before the link was marked as connected wait on early_rx_queue; this
    // replays them now that the channels exist.
    queue_work(hcon->hdev->wq, &conn->early_rx_work);
}

void l2cap_disconn_cfm(hci_conn* hcon, u8 reason) { l2cap_conn_del(hcon, bt_to_errno(reason)); }

// Passes the result of an authentication or encryption change to every channel on the link, except
// the A2MP one. Open channels are resumed, guarded by a timer or closed; connecting ones send
// their request; ones waiting to be accepted get their answer.
int l2cap_security_cfm(hci_conn* hcon, u8 status, u8 encrypt) {
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (!conn) return 0;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries<&l2cap_chan::conn_node>(&conn->channels)) {
        if (chan->local_cid == L2CAP_CID_A2MP) continue;
        l2cap_chan_lock(chan);
        // The channel is now as secure as the encrypted link; a weaker
        // link never lowers what the channel asked for.
        if (!status && encrypt && hcon->security_level > chan->sec_level) chan->sec_level = hcon->security_level;
        // A request is already out for this channel, so it is left to the peer's reply. This path
        // leaves the loop body early and has to unlock for itself.
        if (chan->channel_kind == CHAN_CONN_ORIENTED && test_bit(CFG_CONNECT_PENDING, &chan->cfg_flags)) {
            l2cap_chan_unlock(chan);
            continue;
        }
        if (!status && (chan->state == STATE_CONNECTED || chan->state == STATE_CONFIG)) {
            chan->ops->resume(chan);
            // Losing encryption is treated by level: at SECURITY_MEDIUM the channel gets 5000 ms
            // for it to return, and at SECURITY_HIGH or above it is closed right away. Encryption
            // coming back in time stops the timer.
            if (chan->channel_kind == CHAN_CONN_ORIENTED && !encrypt && chan->sec_level == SECURITY_MEDIUM)
                l2cap_set_timer(chan, &chan->chan_timer, 5000);
            else if (chan->channel_kind == CHAN_CONN_ORIENTED && !encrypt && chan->sec_level >= SECURITY_HIGH)
                l2cap_chan_close(chan, ECONNREFUSED);
            else if (chan->channel_kind == CHAN_CONN_ORIENTED && encrypt && chan->sec_level == SECURITY_MEDIUM)
                l2cap_clear_timer(chan, &chan->chan_timer);
        } else if (chan->state == STATE_CONNECTING) {
            if (!status)
                l2cap_start_connection(chan);
            else
                l2cap_set_timer(chan, &chan->chan_timer, 100);
        } else if (chan->state == STATE_CONNECT_WAIT && chan->mode != MODE_LE_CREDIT) {
            u16 res, stat = 0;
            // The pending request is answered in one of three ways: deferred to the owner with a
            // pending result, accepted and moved on to configuration, or refused for security with
            // a 100 ms timer to remove the channel.
            if (!status && test_bit(CHF_DEFER_SETUP, &chan->chan_flags)) {
                res = L2CAP_CR_PEND;
                stat = L2CAP_CS_AUTHOR_PEND;
                chan->ops->defer(chan);
            } else if (!status) {
                l2cap_state_change(chan, STATE_CONFIG);
                res = L2CAP_CR_SUCCESS;
            } else {
                l2cap_state_change(chan, STATE_DISCONNECTING);
                l2cap_set_timer(chan, &chan->chan_timer, 100);
                res = L2CAP_CR_SEC_BLOCK;
            }
            u8 rsp[8];
            put_le16(chan->local_cid, rsp);
            put_le16(chan->peer_cid, rsp + 2);
            put_le16(res, rsp + 4);
            put_le16(stat, rsp + 6);
            l2cap_send_cmd(conn, chan->sig_ident, L2CAP_CONN_RSP, sizeof rsp, rsp);
            // Configuration starts after the success response has been sent, and once only, as
            // CFG_REQ_SENT marks a request already made.
            if (res == L2CAP_CR_SUCCESS && !test_bit(CFG_REQ_SENT, &chan->cfg_flags)) l2cap_send_conf_req(chan);
        }
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
    return 0;
}

// Tells the channels that asked for reliability that data was lost. The state passed is the
// current one, so only the error is news. It takes conn->chan_lock, so callers must not hold it.
void l2cap_conn_unreliable(l2cap_conn* conn, int err) {
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries<&l2cap_chan::conn_node>(&conn->channels))
        if (test_bit(CHF_FORCE_RELIABLE, &chan->chan_flags)) chan->ops->state_change(chan, chan->state, err);
    mutex_unlock(&conn->chan_lock);
}

// ---- Sending ----

namespace {

// Fixed channels served outside L2CAP (the Security Manager's).
struct fixed_chan {
    u16 cid;
    void (*recv)(hci_conn* hcon, skbuff* skb);
};
// A slot is free while its recv is null. Entries are added but not removed, and
// l2cap_dispatch_frame consults this table before its built-in CIDs.
fixed_chan fixed_chans[2];

}  // namespace

int l2cap_register_fixed_chan(u16 cid, void (*recv)(hci_conn* hcon, skbuff* skb)) {
    for (fixed_chan& f : fixed_chans)
        if (!f.recv) {
            f.cid = cid;
            f.recv = recv;
            return 0;
        }
    return -EBUSY;
}

namespace {

// The largest ACL payload of the link's controller.
u32 acl_mtu_of(const hci_conn* hcon) {
    const hci_dev* hdev = hcon->hdev;
    const unsigned mtu = hcon->type == LE_LINK && hdev->le_mtu ? hdev->le_mtu : hdev->acl_mtu;
    // A controller that reports no size falls back to the HCI maximum. Zero must not get through,
    // because the loop in send_pdu advances by at most this amount.
    return mtu ? mtu : HCI_MAX_ACL_SIZE;
}

// One PDU as ACL packets of at most `mtu` bytes, queued on the channel
// together. A PDU that cannot be sent whole is not sent at all.
void send_pdu(hci_chan* hchan, skbuff* skb, u16 flags, u32 mtu) {
    // The buffer goes out as it is when it fits, has headroom for the ACL header and is linear.
    // Anything else is copied into new buffers.
    if (skb->len <= mtu && skb_headroom(skb) >= HCI_ACL_HDR_SIZE && !skb_is_nonlinear(skb)) {
        hci_send_acl(hchan, skb, flags);
        return;
    }
    skbuff_queue frags;
    skb_queue_head_init(&frags);
    // Cuts the PDU into pieces of mtu bytes: 700 bytes at an mtu of 310 become 310, 310 and 80.
    // The pieces are collected on a local queue first, so a failed allocation or copy can drop
    // them all before any has been sent.
    for (u32 at = 0; at < skb->len;) {
        const u32 n = min(skb->len - at, mtu);
        skbuff* frag = bt_skb_alloc(HCI_ACL_HDR_SIZE + n, GFP_KERNEL);
        if (!frag || skb_copy_bits(skb, static_cast<int>(at), skb_put(frag, n), static_cast<int>(n))) {
            // kfree_skb accepts null, so this serves both a failed allocation and a failed copy.
            kfree_skb(frag);
            skb_queue_purge(&frags);
            kfree_skb(skb);
            return;
        }
        bt_cb(frag)->force_active = bt_cb(skb)->force_active;
        __skb_queue_tail(&frags, frag);
        at += n;
    }
    kfree_skb(skb);
    hci_send_acl_frags(hchan, &frags, flags);
}

}  // namespace

// Sends a complete frame that does not belong to a channel. It reports nothing back: without a
// connection, a data channel or memory the frame is simply not sent.
void l2cap_send_frame(hci_conn* hcon, const u8* frame, u32 len) {
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (!conn || !conn->data_channel) return;
    skbuff* skb = bt_skb_alloc(len, GFP_KERNEL);
    if (!skb) return;
    memcpy(skb_put(skb, len), frame, len);
    send_pdu(conn->data_channel, skb, hcon->type == LE_LINK ? ACL_START_NO_FLUSH : ACL_START, acl_mtu_of(hcon));
}

// Hands one PDU to the link in ACL packets of the controller's size; a
// channel that lives on an AMP controller sends through its logical link.
void l2cap_do_send(l2cap_chan* chan, skbuff* skb) {
    // The buffer belongs to this function from here on. Each path frees it or passes it to
    // send_pdu, and callers are not told if it was dropped.
    l2cap_conn* conn = chan->conn;
    if (!conn || !conn->link || !conn->data_channel) {
        kfree_skb(skb);
        return;
    }
    bt_cb(skb)->force_active = test_bit(CHF_FORCE_ACTIVE, &chan->chan_flags);
    // A link being prepared on an AMP is not the channel's yet.
    if (chan->local_controller_id && chan->amp_link &&
        (chan->amp_move_state == MOVE_STABLE || chan->amp_move_state == MOVE_WAIT_PREPARE)) {
        hci_chan* logical = chan->amp_logical;
        // AMP packets are never fragmented.
        if (!logical || skb->len > logical->conn->hdev->block_mtu) {
            kfree_skb(skb);
            return;
        }
        // Passing the PDU's own length as the limit keeps send_pdu from splitting it, even when it
        // has to copy.
        send_pdu(logical, skb, ACL_COMPLETE, skb->len);
        return;
    }
    hci_conn* hcon = conn->link;
    u16 flags = ACL_START;
    // LE data is sent as non-flushable in every case. On BR/EDR that applies to channels not
    // marked flushable, provided the controller supports the distinction.
    if (hcon->type == LE_LINK || (!test_bit(CHF_FLUSHABLE, &chan->chan_flags) && lmp_no_flush_capable(hcon->hdev)))
        flags = ACL_START_NO_FLUSH;
    // The smaller of the connection's MTU and the controller's size wins, and a zero link_mtu is
    // ignored rather than taken as a limit of zero.
    const u32 mtu = conn->link_mtu ? min(conn->link_mtu, acl_mtu_of(hcon)) : acl_mtu_of(hcon);
    send_pdu(conn->data_channel, skb, flags, mtu);
}

namespace {

// One PDU: `hlen` bytes of headers left for the caller, then `count`
// bytes of the SDU from the message.
skbuff* build_pdu(l2cap_chan* chan, msghdr* msg, unsigned hlen, unsigned count, int* err, unsigned tail = 0) {
    // The owner allocates the buffer, so the send can block unless MSG_DONTWAIT is set. The tail
    // is room reserved behind the data for a checksum; it is not counted in the buffer's length
    // yet.
    skbuff* skb = chan->ops->alloc_skb(chan, hlen, count + tail, msg->msg_flags & MSG_DONTWAIT, err);
    if (!skb) return nullptr;
    skb_put(skb, hlen);
    if (copy_from_iter(skb_put(skb, count), count, &msg->msg_iter) != count) {
        kfree_skb(skb);
        *err = -EFAULT;
        return nullptr;
    }
    return skb;
}

// Cuts an SDU into ERTM or streaming PDUs on q. On failure q is emptied, so either the whole SDU
// is queued or none of it. A length of zero queues nothing and returns 0.
int segment_ertm(l2cap_chan* chan, msghdr* msg, size_t len, skbuff_queue* q) {
    // Signed, so that subtracting the overhead from a small MTU gives a negative number that the
    // test below catches, not a huge unsigned one.
    s32 room = static_cast<s32>(chan->conn->link_mtu);
    if (chan->local_controller_id == 0) room = min(room, static_cast<s32>(L2CAP_BREDR_MAX_PAYLOAD));
    if (chan->fcs_type) room -= L2CAP_FCS_SIZE;
    const unsigned ctrl = test_bit(CHF_EXT_CTRL, &chan->chan_flags) ? 4 : 2;
    room -= static_cast<s32>(L2CAP_HDR_SIZE + ctrl);
    // A PDU with no room for data would never end the SDU.
    if (room <= 0 || !chan->peer_mps) return -EMSGSIZE;
    const u32 pdu_len = min(static_cast<u32>(room), static_cast<u32>(chan->peer_mps));
    u8 sar = 0;  // unsegmented
    size_t left = len;
    bool first = true;
    // The segment marks are 1 for the first, 3 for the middle and 2 for the last, with 0 for an
    // SDU that fits in one PDU. At a pdu_len of 900, 2000 bytes become 900, 900 and 200 marked 1,
    // 3 and 2, and 1800 bytes become two PDUs marked 1 and 2.
    if (len > pdu_len) sar = 1;
    while (left > 0) {
        const bool sdulen = sar == 1 && first;
        const unsigned count = static_cast<unsigned>(min(left, static_cast<size_t>(pdu_len)));
        const unsigned hlen = L2CAP_HDR_SIZE + ctrl + (sdulen ? 2 : 0);
        int err = 0;
        const unsigned fcs = chan->fcs_type == L2CAP_FCS_CRC16 ? 2 : 0;
        skbuff* skb = build_pdu(chan, msg, hlen, count, &err, fcs);
        if (!skb) {
            skb_queue_purge(q);
            return err;
        }
        // The length field counts everything after the basic header, including a checksum not yet
        // written. A first segment of 900 bytes with a 2-byte control field and a CRC has 2 + 2 +
        // 900 + 2 = 906.
        put_le16(static_cast<u16>(ctrl + (sdulen ? 2 : 0) + count + fcs), skb->data);
        put_le16(chan->peer_cid, skb->data + 2);
        // The control field is left as zeros here, and the segment mark is kept in the buffer's
        // private area through l2cap_ctrl.
        memset(skb->data + 4, 0, ctrl);
        if (sdulen) put_le16(static_cast<u16>(len), skb->data + 4 + ctrl);
        ertm_control* c = l2cap_ctrl(skb);
        memset(c, 0, sizeof *c);
        c->sar_code = sar;
        skb_queue_tail(q, skb);
        left -= count;
        first = false;
        // Looks at what remains after this PDU, so the next one is marked as last when it can hold
        // all of it.
        if (sar != 0) sar = left > pdu_len ? 3 : 2;
    }
    return 0;
}

int segment_le(l2cap_chan* chan, msghdr* msg, size_t len, skbuff_queue* q) {
    // The first PDU also carries the 2-byte SDU length, so it holds 2 bytes of data less than the
    // later ones. With peer_mps at 230, 500 bytes are cut into 228, 230 and 42.
    const u32 pdu_len = chan->peer_mps - L2CAP_SDULEN_SIZE;
    size_t left = len;
    bool first = true;
    // The body runs at least once, so an empty SDU still produces one PDU, holding only the SDU
    // length of 0.
    do {
        const unsigned count = static_cast<unsigned>(min(left, static_cast<size_t>(first ? pdu_len : pdu_len + 2)));
        const unsigned hlen = L2CAP_HDR_SIZE + (first ? 2 : 0);
        int err = 0;
        skbuff* skb = build_pdu(chan, msg, hlen, count, &err);
        if (!skb) {
            skb_queue_purge(q);
            return err;
        }
        put_le16(static_cast<u16>(count + (first ? 2 : 0)), skb->data);
        put_le16(chan->peer_cid, skb->data + 2);
        if (first) put_le16(static_cast<u16>(len), skb->data + 4);
        skb_queue_tail(q, skb);
        left -= count;
        first = false;
    } while (left > 0);
    return 0;
}

}  // namespace

// Sends one SDU in the form the channel's mode needs and returns its full length once the PDUs are
// built and handed on. That does not mean they were transmitted: they may wait for credits, and
// l2cap_do_send drops failures silently.
int l2cap_chan_send(l2cap_chan* chan, msghdr* msg, size_t len) {
    if (!chan->conn) return -ENOTCONN;
    int err = 0;
    if (chan->channel_kind == CHAN_CONNLESS) {
        skbuff* skb = build_pdu(chan, msg, L2CAP_HDR_SIZE + 2, static_cast<unsigned>(len), &err);
        if (!skb) return err;
        // The state is tested after the PDU is built, since building calls the owner's alloc_skb,
        // which may wait while the channel closes. The other modes do the same.
        if (chan->state != STATE_CONNECTED) {
            kfree_skb(skb);
            return -ENOTCONN;
        }
        put_le16(static_cast<u16>(len + 2), skb->data);
        put_le16(chan->peer_cid, skb->data + 2);
        put_le16(chan->chan_psm, skb->data + 4);
        l2cap_do_send(chan, skb);
        return static_cast<int>(len);
    }
    skbuff_queue q;
    switch (chan->mode) {
    case MODE_LE_CREDIT:
        if (len > chan->out_mtu) return -EMSGSIZE;
        // Without any credit the SDU is refused before it is segmented. With at least one, the
        // whole SDU is accepted, even if it needs more PDUs than there are credits.
        if (!chan->send_credits) return -EAGAIN;
        skb_queue_head_init(&q);
        err = segment_le(chan, msg, len, &q);
        if (chan->state != STATE_CONNECTED) {
            skb_queue_purge(&q);
            return -ENOTCONN;
        }
        if (err) return err;
        while (skbuff* skb = skb_dequeue(&q)) skb_queue_tail(&chan->tx_queue, skb);
        // Each PDU costs one credit. Three PDUs with two credits leave one on tx_queue and suspend
        // the owner, yet the call still returns the full length. PDUs queued by an earlier call go
        // out first.
        while (chan->send_credits && !skb_queue_empty(&chan->tx_queue)) {
            l2cap_do_send(chan, skb_dequeue(&chan->tx_queue));
            --chan->send_credits;
        }
        if (!chan->send_credits) chan->ops->suspend(chan);
        return static_cast<int>(len);
    case MODE_BASIC: {
        if (len > chan->out_mtu) return -EMSGSIZE;
        skbuff* skb = build_pdu(chan, msg, L2CAP_HDR_SIZE, static_cast<unsigned>(len), &err);
        if (!skb) return err;
        if (chan->state != STATE_CONNECTED) {
            kfree_skb(skb);
            return -ENOTCONN;
        }
        put_le16(static_cast<u16>(len), skb->data);
        put_le16(chan->peer_cid, skb->data + 2);
        l2cap_do_send(chan, skb);
        return static_cast<int>(len);
    }
    case MODE_ERTM:
    case MODE_STREAMING:
        if (len > chan->out_mtu) return -EMSGSIZE;
        skb_queue_head_init(&q);
        err = segment_ertm(chan, msg, len, &q);
        if (chan->state != STATE_CONNECTED) {
            skb_queue_purge(&q);
            return -ENOTCONN;
        }
        if (err) return err;
        if (chan->mode == MODE_ERTM)
            l2cap_ertm_data_request(chan, &q);
        else
            l2cap_streaming_send(chan, &q);
        // Frees whatever the send function left on the local queue, which goes out of scope at the
        // return.
        skb_queue_purge(&q);
        return static_cast<int>(len);
    default: return -EBADFD;
    }
}

// ---- Receiving ----

namespace {

void le_data_rcv(l2cap_chan* chan, skbuff* skb);

// Delivers a connectionless frame by the PSM in its first two bytes. The lookup accepts any state,
// so bound and connected are checked here. It returns a reference, which is put at the end.
void conless_channel(l2cap_conn* conn, skbuff* skb) {
    hci_conn* hcon = conn->link;
    if (hcon->type != ACL_LINK || skb->len < 2) {
        kfree_skb(skb);
        return;
    }
    const u16 psm = get_le16(skb->data);
    skb_pull(skb, 2);
    l2cap_chan* chan = l2cap_global_chan_by_psm(0, psm, &hcon->hdev->bdaddr, &hcon->dst, ACL_LINK);
    if (!chan) {
        kfree_skb(skb);
        return;
    }
    if ((chan->state == STATE_BOUND || chan->state == STATE_CONNECTED) && chan->in_mtu >= skb->len) {
        bacpy(&bt_cb(skb)->bdaddr, &hcon->dst);
        bt_cb(skb)->psm = psm;
        // A nonzero result means the owner did not take the buffer, so it is still ours to free.
        if (chan->ops->recv(chan, skb)) kfree_skb(skb);
    } else {
        kfree_skb(skb);
    }
    l2cap_chan_put(chan);
}

bool l2cap_chan_by_scid_exists(l2cap_conn* conn, u16 cid) {
    mutex_lock(&conn->chan_lock);
    const bool found = __l2cap_get_chan_by_scid(conn, cid);
    mutex_unlock(&conn->chan_lock);
    return found;
}

void data_channel(l2cap_conn* conn, u16 cid, skbuff* skb) {
    mutex_lock(&conn->chan_lock);
    l2cap_chan* chan = __l2cap_get_chan_by_scid(conn, cid);
    // The channel's lock is taken before the list lock is released, so l2cap_conn_del cannot
    // delete the channel between the lookup and the lock.
    if (chan) l2cap_chan_lock(chan);
    mutex_unlock(&conn->chan_lock);
    if (!chan) {
        kfree_skb(skb);
        return;
    }
    // Data for a channel that is not fully connected is dropped. Each branch below either frees
    // the buffer or passes it to a function that takes it over.
    if (chan->state != STATE_CONNECTED) {
        kfree_skb(skb);
    } else if (chan->mode == MODE_LE_CREDIT) {
        le_data_rcv(chan, skb);
    } else if (chan->mode == MODE_BASIC) {
        if (chan->in_mtu < skb->len) {
            bt_err("Dropping L2CAP data: receive buffer overflow\n");
            kfree_skb(skb);
        } else if (chan->ops->recv(chan, skb)) {
            kfree_skb(skb);
        }
    } else if (chan->mode == MODE_ERTM || chan->mode == MODE_STREAMING) {
        l2cap_data_rcv(chan, skb);
    } else {
        kfree_skb(skb);
    }
    l2cap_chan_unlock(chan);
}

void l2cap_dispatch_frame(l2cap_conn* conn, skbuff* skb);

void l2cap_recv_frame(l2cap_conn* conn, skbuff* skb) {
    // Behind frames still waiting for the replay, to keep their order.
    if (conn->link->state != BT_CONN_CONNECTED || !skb_queue_empty(&conn->early_rx_queue)) {
        skb_queue_tail(&conn->early_rx_queue, skb);
        return;
    }
    l2cap_dispatch_frame(conn, skb);
}

void process_pending_rx(work_item* w) {
    l2cap_conn* conn = container_of(w, l2cap_conn, early_rx_work);
    while (skbuff* skb = skb_dequeue(&conn->early_rx_queue)) l2cap_dispatch_frame(conn, skb);
}

void l2cap_dispatch_frame(l2cap_conn* conn, skbuff* skb) {
    hci_conn* hcon = conn->link;
    // Both header fields are read without a length check. l2cap_recv_acldata has already dropped
    // anything shorter than the header.
    const u16 len = get_le16(skb->data), cid = get_le16(skb->data + 2);
    skb_pull(skb, L2CAP_HDR_SIZE);
    if (len != skb->len) {
        kfree_skb(skb);
        return;
    }
    // Nothing from a blocked LE peer is heard.
    if (hcon->type == LE_LINK) {
        hci_dev* hdev = hcon->hdev;
        mutex_lock(&hdev->lock);
        const bool blocked = hci_bdaddr_list_lookup(&hdev->blacklist, &hcon->dst, l2cap_peer_addr_type(hcon));
        mutex_unlock(&hdev->lock);
        if (blocked) {
            kfree_skb(skb);
            return;
        }
    }
    // Registered handlers come before the switch, so a CID registered there would override a
    // built-in one.
    for (const fixed_chan& f : fixed_chans)
        if (f.recv && f.cid == cid) {
            f.recv(hcon, skb);  // takes the frame
            return;
        }
    switch (cid) {
    case L2CAP_CID_SIGNALING: l2cap_sig_channel(conn, skb); break;
    case L2CAP_CID_LE_SIGNALING: l2cap_le_sig_channel(conn, skb); break;
    case L2CAP_CID_CONN_LESS: conless_channel(conn, skb); break;
    default:
        // The first frame for the A2MP CID creates that channel, and then falls to data_channel
        // like any other. If the channel cannot be created the frame is dropped.
        if (cid == L2CAP_CID_A2MP && !l2cap_chan_by_scid_exists(conn, cid) && !a2mp_channel_create(conn, skb)) {
            kfree_skb(skb);
            break;
        }
        data_channel(conn, cid, skb);
        break;
    }
}

// Gives up a partial frame and reports the loss. Clearing rx_remaining matters as much as freeing
// the buffer, as it is what tells l2cap_recv_acldata that a frame is in progress.
void reasm_fail(l2cap_conn* conn) {
    kfree_skb(conn->rx_frame);
    conn->rx_frame = nullptr;
    conn->rx_remaining = 0;
    l2cap_conn_unreliable(conn, ECOMM);
}

}  // namespace

// Puts ACL fragments together into whole L2CAP frames. rx_remaining is the number of bytes still
// missing and is zero between frames. Paths that pass the buffer on return at once, while those
// that break out of the switch free it at the end.
void l2cap_recv_acldata(hci_conn* hcon, skbuff* skb, u16 flags) {
    l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (hcon->type == AMP_LINK) {
        // A logical link carries whole frames of its BR/EDR connection,
        // apart from that link's reassembly.
        if (!conn || (flags & 0x03) != ACL_COMPLETE || skb->len < L2CAP_HDR_SIZE ||
            get_le16(skb->data) + L2CAP_HDR_SIZE != skb->len) {
            kfree_skb(skb);
            return;
        }
        l2cap_recv_frame(conn, skb);
        return;
    }
    if (!conn) {
        // Data can arrive before the connect event has created the connection, so it is created
        // here on a BR/EDR type controller. l2cap_recv_frame holds such frames back until the link
        // is marked as connected.
        if (hcon->hdev->dev_type != HCI_BREDR || !(conn = l2cap_conn_add(hcon))) {
            kfree_skb(skb);
            return;
        }
    }
    switch (flags & 0x03) {
    case ACL_START:
    case ACL_START_NO_FLUSH:
    case ACL_COMPLETE: {
        // A new start while a frame is incomplete costs the old frame, but the new one is still
        // processed.
        if (conn->rx_remaining) {
            bt_err("Unexpected start frame (len %d)\n", skb->len);
            reasm_fail(conn);
        }
        if (skb->len < L2CAP_HDR_SIZE) {
            bt_err("Frame is too short (len %d)\n", skb->len);
            l2cap_conn_unreliable(conn, ECOMM);
            break;
        }
        // The start fragment must hold the whole header, since the total is taken from it. A
        // length field of 600 gives 604 with the 4-byte header; a first fragment of 310 then
        // leaves 294 missing.
        const u32 expect = get_le16(skb->data) + L2CAP_HDR_SIZE;
        if (expect == skb->len) {
            l2cap_recv_frame(conn, skb);
            return;
        }
        if (skb->len > expect) {
            bt_err("Frame is too long (len %d, expected len %d)\n", skb->len, expect);
            l2cap_conn_unreliable(conn, ECOMM);
            break;
        }
        conn->rx_frame = bt_skb_alloc(expect, GFP_KERNEL);
        // If the allocation fails rx_remaining stays zero, so the continuations of this frame are
        // dropped as unexpected.
        if (!conn->rx_frame) break;
        memcpy(skb_put(conn->rx_frame, skb->len), skb->data, skb->len);
        conn->rx_remaining = expect - skb->len;
        break;
    }
    case ACL_CONT:
        if (!conn->rx_remaining) {
            bt_err("Unexpected continuation frame (len %d)\n", skb->len);
            l2cap_conn_unreliable(conn, ECOMM);
            break;
        }
        // Checked before the copy because rx_frame was allocated for exactly the announced length.
        if (skb->len > conn->rx_remaining) {
            bt_err("Fragment is too long (len %d, expected %d)\n", skb->len, conn->rx_remaining);
            reasm_fail(conn);
            break;
        }
        memcpy(skb_put(conn->rx_frame, skb->len), skb->data, skb->len);
        conn->rx_remaining -= skb->len;
        if (!conn->rx_remaining) {
            skbuff* frame = conn->rx_frame;
            // Cleared before the frame is passed on, because the receiver takes the buffer over
            // and l2cap_conn_del would otherwise free it again.
            conn->rx_frame = nullptr;
            l2cap_recv_frame(conn, frame);
        }
        break;
    default: break;
    }
    kfree_skb(skb);
}

// ---- LE credit-based data ----

namespace {

// Accounts for one LE PDU and joins PDUs into SDUs. With no reasm_sdu in progress a PDU starts a
// new SDU and begins with its length; otherwise it is appended to the current one. A peer that
// sends without credit is disconnected.
void le_data_rcv(l2cap_chan* chan, skbuff* skb) {
    if (!chan->recv_credits) {
        bt_err("No credits to receive LE L2CAP data\n");
        l2cap_send_disconn_req(chan, ECONNRESET);
        kfree_skb(skb);
        return;
    }
    if (skb->len > chan->in_mtu) {
        bt_err("Too big LE L2CAP PDU\n");
        kfree_skb(skb);
        return;
    }
    --chan->recv_credits;
    // Credits are returned at less than half, rounded up. With a maximum of 10 the threshold is 5,
    // so the sixth PDU, which leaves 4, triggers it. With a maximum of 1 the threshold is 1 and
    // each PDU does; without the rounding it would be 0 and none would.
    if (chan->recv_credits < (le_max_credits + 1) / 2) l2cap_le_credits_return(chan);
    if (!chan->reasm_sdu) {
        if (skb->len < L2CAP_SDULEN_SIZE) {
            kfree_skb(skb);
            return;
        }
        const u16 sdu_len = get_le16(skb->data);
        skb_pull(skb, L2CAP_SDULEN_SIZE);
        if (sdu_len > chan->in_mtu) {
            bt_err("Too big LE L2CAP SDU length received\n");
            kfree_skb(skb);
        } else if (skb->len > sdu_len) {
            bt_err("Too much LE L2CAP data received\n");
            kfree_skb(skb);
        } else if (skb->len == sdu_len) {
            if (chan->ops->recv(chan, skb) < 0) kfree_skb(skb);
        } else {
            // The buffer is allocated for the whole SDU at once, so later PDUs are copied straight
            // in. An announced 500 bytes arriving as 228, 230 and 42 fill it to 228, 458 and then
            // 500, when it is delivered.
            skbuff* sdu = bt_skb_alloc(sdu_len, GFP_KERNEL);
            if (sdu) {
                memcpy(skb_put(sdu, skb->len), skb->data, skb->len);
                chan->reasm_sdu = sdu;
                chan->reasm_sdu_len = sdu_len;
            }
            kfree_skb(skb);
        }
        return;
    }
    skbuff* sdu = chan->reasm_sdu;
    // Keeps the append within the buffer allocated for the announced length. On excess both the
    // PDU and the partial SDU are dropped, and the next PDU is read as the start of a new SDU.
    if (sdu->len + skb->len > chan->reasm_sdu_len) {
        bt_err("Too much LE L2CAP data received\n");
        kfree_skb(skb);
        kfree_skb(sdu);
        chan->reasm_sdu = nullptr;
        chan->reasm_sdu_len = 0;
        return;
    }
    memcpy(skb_put(sdu, skb->len), skb->data, skb->len);
    kfree_skb(skb);
    if (sdu->len == chan->reasm_sdu_len) {
        // The channel lets go of the SDU before delivering it, so the buffer has one owner whether
        // the callback keeps it or it is freed here.
        chan->reasm_sdu = nullptr;
        chan->reasm_sdu_len = 0;
        if (chan->ops->recv(chan, sdu)) kfree_skb(sdu);
    }
}

}  // namespace

// ---- Connection users ----

int l2cap_register_user(l2cap_conn* conn, l2cap_conn_user* user) {
    hci_dev* hdev = conn->hdev;
    mutex_lock(&hdev->lock);
    int err = 0;
    // Null links are what marks a user as unregistered, so the structure must be zeroed before its
    // first registration. A second registration gives -EINVAL.
    if (user->list.next || user->list.prev) {
        err = -EINVAL;
    } else if (!conn->data_channel) {
        err = -ENODEV;
    } else if (int r = user->probe(conn, user)) {
        err = r;
    } else {
        list_add(&user->list, &conn->conn_users);
    }
    mutex_unlock(&hdev->lock);
    return err;
}

// Does nothing if l2cap_conn_del has already removed the user and cleared its links, so remove
// runs once per registration. The connection is read in any case, so the caller must still hold a
// reference to it.
void l2cap_unregister_user(l2cap_conn* conn, l2cap_conn_user* user) {
    hci_dev* hdev = conn->hdev;
    mutex_lock(&hdev->lock);
    if (user->list.next && user->list.prev) {
        list_del(&user->list);
        user->list.next = user->list.prev = nullptr;
        user->remove(conn, user);
    }
    mutex_unlock(&hdev->lock);
}

// ---- Debug files ----

namespace {

void print_addr(seq_file* f, const bdaddr_t* a) {
    // Six bytes as two hex digits each with five colons make 17 characters, plus the terminating
    // zero.
    char s[18];
    ba2str(a, s);
    seq_printf(f, "%s", s);
}

// Prints one line per channel: source and destination with their types, state, PSM, local and peer
// CID, both MTUs, security level and mode. The list lock is held throughout, so no channel can
// leave the list and be freed while it is printed.
int l2cap_debugfs_show(seq_file* f, void*) {
    read_lock(&chan_list_lock);
    for (l2cap_chan* c : list_entries<&l2cap_chan::global_node>(&chan_list)) {
        print_addr(f, &c->src);
        seq_printf(f, " (%u) ", c->src_type);
        print_addr(f, &c->dst);
        seq_printf(f, " (%u) %d %d 0x%4.4x 0x%4.4x %d %d %d %d\n", c->dst_type, c->state, c->chan_psm, c->local_cid,
                   c->peer_cid, c->in_mtu, c->out_mtu, c->sec_level, c->mode);
    }
    read_unlock(&chan_list_lock);
    return 0;
}

int l2cap_debugfs_open(inode*, file* f) { return single_open(f, l2cap_debugfs_show, nullptr); }

constexpr file_operations l2cap_debugfs_fops = [] {
    file_operations ops = {};
    ops.llseek = seq_lseek;
    ops.read = seq_read;
    ops.open = l2cap_debugfs_open;
    // Pairs with single_open in l2cap_debugfs_open and frees what that call allocated.
    ops.release = single_release;
    return ops;
}();

}  // namespace

// Fails only if the socket layer cannot be set up. The debug files are optional: they are skipped
// without a usable debugfs directory, and the results of creating them are ignored.
int l2cap_init() {
    if (int err = l2cap_sock_init()) return err;
    if (bt_debugfs && !IS_ERR(bt_debugfs)) {
        debugfs_create_file("l2cap", 0444, bt_debugfs, nullptr, &l2cap_debugfs_fops);
        debugfs_create_u16("l2cap_le_max_credits", 0644, bt_debugfs, &le_max_credits);
        debugfs_create_u16("l2cap_le_default_mps", 0644, bt_debugfs, &le_default_mps);
    }
    return 0;
}
