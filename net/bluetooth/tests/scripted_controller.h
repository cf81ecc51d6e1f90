// A scripted controller for the HCI core's suites: a controller that is
// not registered, with its own work queues, answering every command with
// a Command Complete of the status in `ctl.status` and recording LE Set
// Scan Enable's parameters; its events go through the receive path.
#pragma once

#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/net.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <ulvek/vmstat.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/workqueue.h>

#include "mm/slab.h"

namespace {

// An L2CAP frame the host sent, or a command, kept for a scripted peer
// to answer once the host's work has settled (it may not answer from the
// host's own work).
struct sent_frame {
    u16 handle, cid, len;
    u8 data[80];
};
struct sent_cmd {
    u16 opcode;
    u8 len;
    u8 params[32];
};

// What the controller was sent: LE Set Scan Enable's two bytes, in order,
// and the status it answers with.
struct controller {
    u8 scan[8][2];
    unsigned nscan;
    unsigned commands;
    u8 status;
    // Connection requests accepted and refused, with the last refusal's reason.
    unsigned accepts, rejects;
    u8 reject_reason;
    // L2CAP signalling the host sent on ACL links, counted by command
    // code, with the connection responses that refused for resources.
    unsigned sig[32];
    unsigned conn_no_mem;
    // SMP commands sent, by code.
    unsigned smp[16];
    // The last frames and commands sent, for a peer that answers them;
    // what does not fit is counted.
    sent_frame out[32];
    unsigned nout, out_lost;
    sent_cmd cmds[48];
    unsigned ncmds;
    // Commands answered by Command Status (as the controller answers
    // those whose result comes in an event of its own), not Complete.
    u16 status_ops[4];
};
constinit controller ctl = {};

// ACL data: the signalling is counted and the packet reported done, so
// the host's transmit credit comes back.
int ctl_acl(hci_dev* hdev, skbuff* skb) {
    const u8* d = skb->data;
    const u16 cid = skb->len >= 12 ? get_le16(d + 6) : 0;
    if ((cid == 0x0001 || cid == 0x0005) && d[8] < 32) {
        ++ctl.sig[d[8]];
        // Connection Response (BR/EDR or LE credit based) refusing for resources.
        if (d[8] == 0x03 && skb->len >= 20 && get_le16(d + 16) == 0x0004) ++ctl.conn_no_mem;
        if (d[8] == 0x15 && skb->len >= 22 && get_le16(d + 20) == 0x0004) ++ctl.conn_no_mem;
    }
    if (skb->len >= 9 && get_le16(d + 6) == 0x0006 && d[8] < 16) ++ctl.smp[d[8]];
    const u16 handle = get_le16(d) & 0x0fff;
    if (skb->len >= 8 && ctl.nout < 32) {
        sent_frame& f = ctl.out[ctl.nout++];
        f.handle = handle, f.cid = get_le16(d + 6);
        f.len = static_cast<u16>(min<unsigned>(skb->len - 8, get_le16(d + 4)));
        memcpy(f.data, d + 8, min<unsigned>(f.len, sizeof f.data));
    } else if (skb->len >= 8) {
        ++ctl.out_lost;
    }
    kfree_skb(skb);
    skbuff* ev = bt_skb_alloc(7, GFP_KERNEL);
    if (!ev) return 0;
    u8* p = static_cast<u8*>(skb_put(ev, 7));
    p[0] = 0x13, p[1] = 5, p[2] = 1;  // Number of Completed Packets, one handle
    put_le16(handle, p + 3);
    put_le16(1, p + 5);
    bt_cb(ev)->pkt_type = HCI_EVENT_PKT;
    return hci_recv_frame(hdev, ev);
}

int ctl_send(hci_dev* hdev, skbuff* skb) {
    if (bt_cb(skb)->pkt_type == HCI_ACLDATA_PKT) return ctl_acl(hdev, skb);
    const u16 opcode = get_le16(skb->data);
    ++ctl.commands;
    if (opcode == HCI_OP_LE_SET_SCAN_ENABLE && ctl.nscan < 8) memcpy(ctl.scan[ctl.nscan++], skb->data + 3, 2);
    if (opcode == HCI_OP_ACCEPT_CONN_REQ) ++ctl.accepts;
    if (ctl.ncmds < sizeof ctl.cmds / sizeof ctl.cmds[0]) {
        sent_cmd& c = ctl.cmds[ctl.ncmds++];
        c.opcode = opcode;
        c.len = static_cast<u8>(min<unsigned>(skb->len - 3, sizeof c.params));
        memcpy(c.params, skb->data + 3, c.len);
    }
    if (opcode == HCI_OP_REJECT_CONN_REQ) {
        ++ctl.rejects;
        ctl.reject_reason = skb->data[3 + 6];
    }
    kfree_skb(skb);
    bool by_status = false;
    for (u16 op : ctl.status_ops) by_status |= op && op == opcode;
    skbuff* ev = bt_skb_alloc(6, GFP_KERNEL);
    if (!ev) return 0;
    u8* p = static_cast<u8*>(skb_put(ev, 6));
    if (by_status) {
        p[0] = 0x0f, p[1] = 4, p[2] = ctl.status, p[3] = 1;  // Command Status, one command allowed
        put_le16(opcode, p + 4);
    } else {
        p[0] = 0x0e, p[1] = 4, p[2] = 1;  // Command Complete, one command allowed
        put_le16(opcode, p + 3);
        p[5] = ctl.status;
    }
    bt_cb(ev)->pkt_type = HCI_EVENT_PKT;
    return hci_recv_frame(hdev, ev);
}
int ctl_nop(hci_dev*) { return 0; }

void settle(hci_dev* hdev);

// An event from the controller, through the receive path, handled before
// this returns.
[[maybe_unused]] void ctl_event(hci_dev* hdev, u8 code, const u8* params, u8 len) {
    skbuff* ev = bt_skb_alloc(2u + len, GFP_KERNEL);
    if (!ev) return;
    u8* p = static_cast<u8*>(skb_put(ev, 2u + len));
    p[0] = code, p[1] = len;
    memcpy(p + 2, params, len);
    bt_cb(ev)->pkt_type = HCI_EVENT_PKT;
    if (hci_recv_frame(hdev, ev) == 0) settle(hdev);
}

// A whole L2CAP frame from the peer on channel `cid` of the link
// `handle`, through the ACL receive path, handled before this returns.
[[maybe_unused]] void ctl_acl_in(hci_dev* hdev, u16 handle, u16 cid, const u8* payload, u16 len) {
    skbuff* skb = bt_skb_alloc(8u + len, GFP_KERNEL);
    if (!skb) return;
    u8* p = static_cast<u8*>(skb_put(skb, 8u + len));
    put_le16(static_cast<u16>(handle | 0x2000), p);  // first fragment
    put_le16(static_cast<u16>(4 + len), p + 2);
    put_le16(len, p + 4);
    put_le16(cid, p + 6);
    memcpy(p + 8, payload, len);
    bt_cb(skb)->pkt_type = HCI_ACLDATA_PKT;
    if (hci_recv_frame(hdev, skb) == 0) settle(hdev);
}

// A link already up, with L2CAP told of it; the ACL buffers are set so
// the host can send on it.
[[maybe_unused]] hci_conn* ctl_link_up(hci_dev* hdev, u8 type, const bdaddr_t& ba, u16 handle, u8 role) {
    hdev->acl_mtu = 1021;
    hdev->acl_pkts = hdev->acl_cnt = 8;
    // Only a controller with LE switched on has LE links.
    if (type == LE_LINK) set_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    mutex_lock(&hdev->lock);
    hci_conn* hcon = hci_conn_add(hdev, type, &ba);
    if (hcon) {
        hcon->handle = handle;
        hcon->state = BT_CONN_CONNECTED;
        hcon->role = role;
    }
    mutex_unlock(&hdev->lock);
    if (hcon) hci_connect_cfm(hcon, 0);
    return hcon;
}

void settle(hci_dev* hdev) {
    // Each answered command lets the next queued one go: flush until a
    // whole round sends nothing and leaves the queues empty (bounded, for
    // a test that leaves a command unanswered).
    for (int round = 0; round < 16; ++round) {
        const unsigned sent = ctl.commands;
        flush_workqueue(hdev->wq);
        flush_workqueue(hdev->req_wq);
        flush_workqueue(hdev->wq);
        if (ctl.commands == sent && skb_queue_empty(&hdev->cmd_q) && skb_queue_empty(&hdev->rx_q)) break;
    }
}

hci_dev* scripted_controller_up() {
    hci_dev* hdev = hci_alloc_dev();
    if (!hdev) return nullptr;
    hdev->open = hdev->close = ctl_nop;
    hdev->send = ctl_send;
    hdev->bdaddr = {{0x01, 0x00, 0x5a, 0xb0, 0x0c, 0x00}};  // its public address, as a controller reads it
    hdev->wq = alloc_workqueue("%s", WQ_UNBOUND, 1, "ktest-hci");
    hdev->req_wq = alloc_workqueue("%s", WQ_UNBOUND, 1, "ktest-hci-req");
    if (!hdev->wq || !hdev->req_wq) {
        if (hdev->wq) destroy_workqueue(hdev->wq);
        if (hdev->req_wq) destroy_workqueue(hdev->req_wq);
        hci_free_dev(hdev);
        return nullptr;
    }
    set_bit(HCI_UP, &hdev->flags);
    atomic_set(&hdev->cmd_cnt, 1);
    ctl = {};
    return hdev;
}

// The link's channels in `state` (any state: -1).
[[maybe_unused]] unsigned channels(l2cap_conn* conn, int state) {
    unsigned n = 0;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels)) n += state < 0 || c->state == state;
    mutex_unlock(&conn->chan_lock);
    return n;
}

[[maybe_unused]] long slab_pages() {
    return global_page_state(NR_SLAB_UNRECLAIMABLE) + global_page_state(NR_SLAB_RECLAIMABLE);
}

// The slab objects in use, each cache's CPU arrays drained first (a freed
// object resting there still counts as in use), to show what a peer made
// the host keep.
struct slab_use {
    static constexpr int kMax = 192;
    int n;
    const char* name[kMax];
    unsigned long objs[kMax];
    unsigned size[kMax];
    long bytes;
    void take() {
        n = 0;
        bytes = 0;
        mutex_lock(&slab_mutex);
        for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) {
            if (n == kMax) break;
            __kmem_cache_shrink(c);
            unsigned long k[5];
            get_slabinfo(c, k);
            name[n] = c->name, objs[n] = k[0], size[n] = c->objsize;
            bytes += static_cast<long>(k[0] * c->objsize);
            ++n;
        }
        mutex_unlock(&slab_mutex);
    }
    // The caches holding at least `more` objects and `bytes` more than at
    // `before`, each told: what a leak at every round or link adds, where
    // the odd large object of the rest of the system comes and goes.
    unsigned caches_grown(const slab_use& before, unsigned long more, unsigned long bytes_more) const {
        unsigned grown = 0;
        for (int i = 0; i < n && i < before.n; i++) {
            if (objs[i] < before.objs[i] + more || (objs[i] - before.objs[i]) * size[i] < bytes_more) continue;
            pr_info("slab: %s: %lu objects in use, %lu before\n", name[i], objs[i], before.objs[i]);
            ++grown;
        }
        return grown;
    }
};

// An L2CAP socket listening on `psm` (or the fixed channel `cid`) for
// links of `addr_type`.
[[maybe_unused]] socket* listener(u16 psm, u8 addr_type, int backlog, u16 cid = 0) {
    socket* sock = nullptr;
    if (sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP, &sock) < 0) return nullptr;
    // The address goes through an aligned buffer: the packed form may not be.
    alignas(4) u8 a[sizeof(sockaddr_l2)] = {};
    sockaddr_l2 l2 = {};
    l2.l2_family = AF_BLUETOOTH;
    l2.l2_psm = psm;
    l2.l2_bdaddr_type = addr_type;
    l2.l2_cid = cid;
    memcpy(a, &l2, sizeof l2);
    if (kernel_bind(sock, reinterpret_cast<sockaddr*>(a), sizeof l2) < 0 || kernel_listen(sock, backlog) < 0) {
        sock_release(sock);
        return nullptr;
    }
    return sock;
}

void scripted_controller_down(hci_dev* hdev) {
    settle(hdev);
    cancel_delayed_work_sync(&hdev->cmd_timer);
    destroy_workqueue(hdev->wq);
    destroy_workqueue(hdev->req_wq);
    hdev->wq = hdev->req_wq = nullptr;
    kfree_skb(hdev->sent_cmd);
    hdev->sent_cmd = nullptr;
    hci_free_dev(hdev);
}

}  // namespace
