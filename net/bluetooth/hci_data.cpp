// The data path between the stack and a controller's transport: receive
// work, command work with its credit and time-out, the transmit
// scheduler, and the byte-stream reassembler.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/rcupdate.h>
#include <ulvek/timekeeping.h>

#include "hci_internal.h"

int hci_recv_frame(hci_dev* hdev, skbuff* skb) {
    if (!hdev || (!test_bit(HCI_UP, &hdev->flags) && !test_bit(HCI_INIT, &hdev->flags))) {
        kfree_skb(skb);
        return -ENXIO;
    }
    bt_cb(skb)->incoming = 1;
    skb->stamp = ktime_get_real();
    skb_queue_tail(&hdev->rx_q, skb);
    queue_work(hdev->wq, &hdev->rx_work);
    return 0;
}

void hci_send_frame(hci_dev* hdev, skbuff* skb) {
    skb->stamp = ktime_get_real();
    hci_send_to_monitor(hdev, skb);
    if (atomic_read(&hdev->promisc)) hci_send_to_sock(hdev, skb);
    skb_orphan(skb);
    if (int err = hdev->send(hdev, skb); err < 0) {
        bt_err("%s sending frame failed (%d)\n", hdev->name, err);
        kfree_skb(skb);
    }
}

namespace {

void hci_acldata_packet(hci_dev* hdev, skbuff* skb) {
    if (skb->len < HCI_ACL_HDR_SIZE) {
        kfree_skb(skb);
        return;
    }
    const u16 field = get_le16(skb->data);
    skb_pull(skb, HCI_ACL_HDR_SIZE);
    const u16 handle = hci_handle(field);
    ++hdev->stat.acl_rx;
    mutex_lock(&hdev->lock);
    hci_conn* conn;
    if (hdev->dev_type == HCI_AMP) {
        // The handle is a logical link's.
        hci_chan* chan = hci_chan_lookup_handle(hdev, handle);
        conn = chan ? chan->conn : nullptr;
    } else {
        conn = hci_conn_hash_lookup_handle(hdev, handle);
        if (conn) hci_conn_enter_active_mode(conn, 0);
    }
    mutex_unlock(&hdev->lock);
    if (conn) {
        l2cap_recv_acldata(conn, skb, hci_flags(field));
        return;
    }
    bt_err("%s ACL packet for unknown connection handle %d\n", hdev->name, handle);
    kfree_skb(skb);
}

}  // namespace

void hci_rx_work(work_item* w) {
    hci_dev* hdev = container_of(w, hci_dev, rx_work);
    while (skbuff* skb = skb_dequeue(&hdev->rx_q)) {
        hci_send_to_monitor(hdev, skb);
        if (atomic_read(&hdev->promisc)) hci_send_to_sock(hdev, skb);
        if (test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) {
            kfree_skb(skb);
            continue;
        }
        const u8 type = bt_cb(skb)->pkt_type;
        if (test_bit(HCI_INIT, &hdev->flags) && type != HCI_EVENT_PKT) {
            kfree_skb(skb);
            continue;
        }
        switch (type) {
        case HCI_EVENT_PKT: hci_event_packet(hdev, skb); break;
        case HCI_ACLDATA_PKT: hci_acldata_packet(hdev, skb); break;
        case HCI_SCODATA_PKT: hci_scodata_packet(hdev, skb); break;
        default: kfree_skb(skb); break;
        }
    }
}

void hci_cmd_work(work_item* w) {
    hci_dev* hdev = container_of(w, hci_dev, cmd_work);
    if (!atomic_read(&hdev->cmd_cnt)) return;
    skbuff* skb = skb_dequeue(&hdev->cmd_q);
    if (!skb) return;
    kfree_skb(hdev->sent_cmd);
    hdev->sent_cmd = skb_clone(skb, GFP_KERNEL);
    if (!hdev->sent_cmd) {
        skb_queue_head(&hdev->cmd_q, skb);
        queue_work(hdev->wq, &hdev->cmd_work);
        return;
    }
    atomic_dec(&hdev->cmd_cnt);
    hci_send_frame(hdev, skb);
    if (test_bit(HCI_RESET, &hdev->flags))
        cancel_delayed_work(&hdev->cmd_timer);
    else
        mod_delayed_work(system_wq, &hdev->cmd_timer, msecs_to_jiffies(HCI_CMD_TIMEOUT_MS));
}

void hci_cmd_timeout(work_item* w) {
    hci_dev* hdev = container_of(to_delayed_work(w), hci_dev, cmd_timer);
    if (hdev->sent_cmd)
        bt_err("%s command 0x%4.4x tx timeout\n", hdev->name, bt_cb(hdev->sent_cmd)->opcode);
    else
        bt_err("%s command tx timeout\n", hdev->name);
    atomic_set(&hdev->cmd_cnt, 1);
    queue_work(hdev->wq, &hdev->cmd_work);
}

// ---- Transmit scheduling ----

namespace {

bool hci_conn_served(const hci_conn* c, u8 type) {
    return c->type == type && (c->state == BT_CONN_CONNECTED || c->state == BT_CONN_CONFIG);
}

// What a packet costs from the pool: one buffer, or on block-based flow
// control the blocks its payload fills.
unsigned hci_cost(const hci_dev* hdev, const skbuff* skb, bool blocks) {
    if (!blocks) return 1;
    const unsigned payload = skb->len > HCI_ACL_HDR_SIZE ? skb->len - HCI_ACL_HDR_SIZE : 0;
    return payload ? (payload + hdev->block_len - 1) / hdev->block_len : 1;
}

// The channel to serve next: among those whose head packet has the
// highest priority present, the one whose link has the fewest packets
// outstanding. `quote` is its share of the `pool` free buffers among them.
hci_chan* hci_chan_sent(hci_dev* hdev, u8 type, unsigned pool, unsigned* quote) {
    hci_chan* best = nullptr;
    unsigned num = 0, min = ~0u, prio = 0, links = 0;
    const unsigned count = hci_conn_num(hdev, type);
    rcu_read_guard g;
    for (hci_conn* c : list_entries_rcu<&hci_conn::list>(&hdev->conn_hash.list)) {
        if (!hci_conn_served(c, type)) continue;
        for (hci_chan* ch : list_entries_rcu<&hci_chan::list>(&c->channels)) {
            const skbuff* head = skb_peek(&ch->data_q);
            if (!head || head->tx_priority < prio) continue;
            if (head->tx_priority > prio) {
                num = 0;
                min = ~0u;
                prio = head->tx_priority;
            }
            ++num;
            // Equals go to the one passed over longest: promotion alone lets
            // two channels that take turns hold off a third for good.
            if (c->sent < min || (c->sent == min && ch->passed_over > best->passed_over)) {
                min = c->sent;
                best = ch;
            }
        }
        if (++links == count) break;
    }
    if (!best) return nullptr;
    const unsigned q = pool / num;
    *quote = q ? q : 1;
    return best;
}

// A channel that got nothing in the last pass has its head packet
// promoted, so a busy channel of higher priority (or one that always wins
// the tie) holds it off for one pass at most.
void hci_prio_recalculate(hci_dev* hdev, u8 type) {
    rcu_read_guard g;
    for (hci_conn* c : list_entries_rcu<&hci_conn::list>(&hdev->conn_hash.list)) {
        if (!hci_conn_served(c, type)) continue;
        for (hci_chan* ch : list_entries_rcu<&hci_chan::list>(&c->channels)) {
            if (ch->pass_sent) {
                ch->pass_sent = 0;
                ch->passed_over = 0;
                continue;
            }
            skbuff* head = skb_peek(&ch->data_q);
            if (!head) continue;
            ++ch->passed_over;
            if (head->tx_priority < HCI_PRIO_STARVED) head->tx_priority = HCI_PRIO_STARVED;
        }
    }
}

// Sends from the chosen channels while `*pool` has buffers (or blocks);
// true if any went. A packet that needs more blocks than remain waits at
// the head of its queue until completions return them.
bool hci_sched_links(hci_dev* hdev, u8 type, unsigned* pool, unsigned long* last_tx, bool blocks = false) {
    // The chosen channel stays valid while this pass sends from it.
    rcu_read_guard g;
    bool used = false;
    unsigned quote;
    while (*pool) {
        hci_chan* chan = hci_chan_sent(hdev, type, *pool, &quote);
        if (!chan) break;
        hci_conn* conn = chan->conn;
        const u32 prio = skb_peek(&chan->data_q)->tx_priority;
        while (quote && *pool) {
            const skbuff* head = skb_peek(&chan->data_q);
            if (!head || head->tx_priority < prio) break;
            const unsigned cost = hci_cost(hdev, head, blocks);
            if (cost > *pool) return used;
            skbuff* skb = skb_dequeue(&chan->data_q);
            if (type == ACL_LINK) hci_conn_enter_active_mode(conn, bt_cb(skb)->force_active);
            hci_send_frame(hdev, skb);
            *last_tx = jiffies;
            *pool -= cost;
            quote = quote > cost ? quote - cost : 0;
            conn->sent += cost;
            chan->pass_sent += cost;
            used = true;
        }
    }
    return used;
}

void hci_link_tx_to(hci_dev* hdev, u8 type) {
    bt_err("%s link tx timeout\n", hdev->name);
    rcu_read_guard g;
    for (hci_conn* c : list_entries_rcu<&hci_conn::list>(&hdev->conn_hash.list)) {
        if (c->type == type && c->sent) {
            char a[18];
            ba2str(&c->dst, a);
            bt_err("%s killing stalled connection %s\n", hdev->name, a);
            hci_disconnect(c, 0x13);
        }
    }
}

// Block-based flow control (AMP controllers): the pool is the
// controller's free data blocks.
void hci_sched_acl_blk(hci_dev* hdev) {
    const u8 type = hdev->dev_type == HCI_AMP ? AMP_LINK : ACL_LINK;
    if (!hci_conn_num(hdev, type) || !hdev->block_len) return;
    if (!test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) && !hdev->block_cnt &&
        time_after(jiffies, hdev->acl_last_tx + msecs_to_jiffies(HCI_ACL_TX_TIMEOUT_MS)))
        hci_link_tx_to(hdev, type);
    unsigned pool = hdev->block_cnt;
    const bool used = hci_sched_links(hdev, type, &pool, &hdev->acl_last_tx, true);
    hdev->block_cnt = static_cast<u16>(pool);
    if (used) hci_prio_recalculate(hdev, type);
}

void hci_sched_acl(hci_dev* hdev) {
    if (hdev->flow_ctl_mode == 1) {
        hci_sched_acl_blk(hdev);
        return;
    }
    if (!hci_conn_num(hdev, ACL_LINK)) return;
    if (!test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) && !hdev->acl_cnt &&
        time_after(jiffies, hdev->acl_last_tx + msecs_to_jiffies(HCI_ACL_TX_TIMEOUT_MS)))
        hci_link_tx_to(hdev, ACL_LINK);
    if (hci_sched_links(hdev, ACL_LINK, &hdev->acl_cnt, &hdev->acl_last_tx)) hci_prio_recalculate(hdev, ACL_LINK);
}

// LE links draw on the controller's LE buffers, or on the ACL ones when it
// has none of its own.
void hci_sched_le(hci_dev* hdev) {
    if (!hci_conn_num(hdev, LE_LINK)) return;
    if (!test_bit(HCI_UNCONFIGURED, &hdev->dev_flags) && !hdev->le_cnt && hdev->le_pkts &&
        time_after(jiffies, hdev->le_last_tx + msecs_to_jiffies(HCI_ACL_TX_TIMEOUT_MS)))
        hci_link_tx_to(hdev, LE_LINK);
    unsigned* pool = hdev->le_pkts ? &hdev->le_cnt : &hdev->acl_cnt;
    if (hci_sched_links(hdev, LE_LINK, pool, &hdev->le_last_tx)) hci_prio_recalculate(hdev, LE_LINK);
}

}  // namespace

void hci_tx_work(work_item* w) {
    hci_dev* hdev = container_of(w, hci_dev, tx_work);
    if (!test_bit(HCI_USER_CHANNEL, &hdev->dev_flags)) {
        hci_sched_acl(hdev);
        hci_sched_sco(hdev);
        hci_sched_le(hdev);
    }
    while (skbuff* skb = skb_dequeue(&hdev->raw_q)) hci_send_frame(hdev, skb);
}

namespace {

// The ACL header: on an AMP controller the handle is the logical link's.
void hci_add_acl_hdr(hci_chan* chan, skbuff* skb, u16 flags) {
    hci_conn* conn = chan->conn;
    const u16 handle = conn->hdev->dev_type == HCI_AMP ? chan->handle : conn->handle;
    bt_cb(skb)->pkt_type = HCI_ACLDATA_PKT;
    const u16 len = static_cast<u16>(skb->len);
    u8* h = skb_push(skb, HCI_ACL_HDR_SIZE);
    put_le16(hci_handle_pack(handle, flags), h);
    put_le16(len, h + 2);
}

}  // namespace

void hci_send_acl(hci_chan* chan, skbuff* skb, u16 flags) {
    hci_add_acl_hdr(chan, skb, flags);
    skb_queue_tail(&chan->data_q, skb);
    queue_work(chan->conn->hdev->wq, &chan->conn->hdev->tx_work);
}

// The fragments go in under one hold of the queue's lock, so that no other
// sender's packet comes between them.
void hci_send_acl_frags(hci_chan* chan, skbuff_queue* frags, u16 flags) {
    skbuff* first = __skb_dequeue(frags);
    if (!first) return;
    hci_add_acl_hdr(chan, first, flags);
    const u16 cont = static_cast<u16>((flags & ~0x03u) | ACL_CONT);
    skbuff* f;
    skb_queue_walk(frags, f) hci_add_acl_hdr(chan, f, cont);
    {
        spin_bh_guard g(&chan->data_q.lock);
        __skb_queue_tail(&chan->data_q, first);
        while ((f = __skb_dequeue(frags))) __skb_queue_tail(&chan->data_q, f);
    }
    queue_work(chan->conn->hdev->wq, &chan->conn->hdev->tx_work);
}

// ---- Byte-stream reassembly ----

namespace {

// Each kind's receive buffer, header included, and its header length.
struct h4_kind {
    unsigned room, hlen;
};

const h4_kind* h4_kind_of(u8 type) {
    static constexpr h4_kind event = {HCI_MAX_EVENT_SIZE, HCI_EVENT_HDR_SIZE};
    static constexpr h4_kind acl = {HCI_MAX_FRAME_SIZE, HCI_ACL_HDR_SIZE};
    static constexpr h4_kind sco = {HCI_MAX_SCO_SIZE, HCI_SCO_HDR_SIZE};
    switch (type) {
    case HCI_EVENT_PKT: return &event;
    case HCI_ACLDATA_PKT: return &acl;
    case HCI_SCODATA_PKT: return &sco;
    default: return nullptr;
    }
}

}  // namespace

int hci_recv_stream_fragment(hci_dev* hdev, const void* data, int count) {
    const u8* p = static_cast<const u8*>(data);
    while (count > 0) {
        skbuff* skb = hdev->reassembly;
        if (!skb) {
            const u8 type = *p++;
            --count;
            const h4_kind* k = h4_kind_of(type);
            if (!k) return -EILSEQ;
            skb = bt_skb_alloc(k->room, GFP_ATOMIC);
            if (!skb) return -ENOMEM;
            bt_cb(skb)->pkt_type = type;
            bt_cb(skb)->expect = static_cast<u16>(k->hlen);
            hdev->reassembly = skb;
            continue;
        }
        bt_skb_cb* cb = bt_cb(skb);
        const unsigned n = min(static_cast<unsigned>(count), static_cast<unsigned>(cb->expect));
        memcpy(skb_put(skb, n), p, n);
        p += n;
        count -= static_cast<int>(n);
        cb->expect = static_cast<u16>(cb->expect - n);
        const h4_kind* k = h4_kind_of(cb->pkt_type);
        if (skb->len == k->hlen) {
            const unsigned plen = cb->pkt_type == HCI_EVENT_PKT     ? skb->data[1]
                                  : cb->pkt_type == HCI_ACLDATA_PKT ? get_le16(skb->data + 2)
                                                                    : skb->data[2];
            // The limit is the kind's receive buffer, not whatever the
            // allocator rounded the packet up to.
            if (plen > k->room - k->hlen) {
                kfree_skb(skb);
                hdev->reassembly = nullptr;
                return -ENOMEM;
            }
            cb->expect = static_cast<u16>(plen);
        }
        if (!cb->expect) {
            hdev->reassembly = nullptr;
            hci_recv_frame(hdev, skb);
        }
    }
    return 0;
}
