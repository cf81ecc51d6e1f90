// L2CAP on ACL links, as far as the links' own signalling channel: frames
// are reassembled from ACL fragments, signalling commands are answered
// (echo, information; requests for channels are refused, as no protocol
// listens yet), and raw L2CAP sockets see the signalling and send on it.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

namespace {

struct l2cap_conn {
    hci_conn* hcon;
    skbuff* rx_skb;  // frame being reassembled
    u32 rx_len;      // bytes it still expects
    u8 last_ident;
};

l2cap_conn* conn_of(hci_conn* hcon) {
    if (!hcon->l2cap_data) {
        l2cap_conn* c = static_cast<l2cap_conn*>(kzalloc(sizeof(l2cap_conn), GFP_KERNEL));
        if (!c) return nullptr;
        c->hcon = hcon;
        hcon->l2cap_data = c;
    }
    return static_cast<l2cap_conn*>(hcon->l2cap_data);
}

// Sends one signalling command: the basic header, then the command,
// fragmented to the controller's ACL buffer size.
void send_sig(hci_conn* hcon, u8 code, u8 ident, const void* data, u16 dlen) {
    const u32 total = L2CAP_HDR_SIZE + L2CAP_CMD_HDR_SIZE + dlen;
    u8* frame = static_cast<u8*>(kmalloc(total, GFP_KERNEL));
    if (!frame) return;
    put_le16(static_cast<u16>(L2CAP_CMD_HDR_SIZE + dlen), frame);
    put_le16(L2CAP_CID_SIGNALING, frame + 2);
    frame[4] = code;
    frame[5] = ident;
    put_le16(dlen, frame + 6);
    if (dlen) memcpy(frame + 8, data, dlen);
    l2cap_send_frame(hcon, frame, total);
    kfree(frame);
}

void command_reject(hci_conn* hcon, u8 ident, u16 reason, const u8* extra, u16 extra_len) {
    u8 d[6];
    put_le16(reason, d);
    if (extra_len) memcpy(d + 2, extra, extra_len);
    send_sig(hcon, L2CAP_COMMAND_REJ, ident, d, static_cast<u16>(2 + extra_len));
}

void sig_command(hci_conn* hcon, u8 code, u8 ident, const u8* data, u16 len) {
    switch (code) {
    case L2CAP_ECHO_REQ: send_sig(hcon, L2CAP_ECHO_RSP, ident, data, len); break;
    case L2CAP_ECHO_RSP:
    case L2CAP_COMMAND_REJ:
    case L2CAP_INFO_RSP: break;
    case L2CAP_INFO_REQ: {
        if (len != 2) {
            command_reject(hcon, ident, L2CAP_REJ_NOT_UNDERSTOOD, nullptr, 0);
            break;
        }
        const u16 type = get_le16(data);
        u8 rsp[12] = {};
        put_le16(type, rsp);
        if (type == L2CAP_IT_FEAT_MASK) {
            send_sig(hcon, L2CAP_INFO_RSP, ident, rsp, 8);  // result 0, no extended features
        } else if (type == L2CAP_IT_FIXED_CHAN) {
            rsp[4] = 0x02;  // the signalling channel only
            send_sig(hcon, L2CAP_INFO_RSP, ident, rsp, 12);
        } else {
            put_le16(0x0001, rsp + 2);  // not supported
            send_sig(hcon, L2CAP_INFO_RSP, ident, rsp, 4);
        }
        break;
    }
    case L2CAP_CONN_REQ: {
        if (len < 4) break;
        // No protocol listens on any PSM yet.
        u8 rsp[8] = {};
        put_le16(get_le16(data + 2), rsp + 2);
        put_le16(0x0002, rsp + 4);
        send_sig(hcon, L2CAP_CONN_RSP, ident, rsp, sizeof rsp);
        break;
    }
    case L2CAP_DISCONN_REQ: {
        if (len != 4) break;
        u8 cids[4];
        put_le16(get_le16(data), cids);
        put_le16(get_le16(data + 2), cids + 2);
        command_reject(hcon, ident, L2CAP_REJ_INVALID_CID, cids, 4);
        break;
    }
    default: command_reject(hcon, ident, L2CAP_REJ_NOT_UNDERSTOOD, nullptr, 0); break;
    }
}

void sig_channel(hci_conn* hcon, skbuff* skb) {
    l2cap_raw_deliver(hcon, skb);
    const u8* p = skb->data;
    u32 left = skb->len;
    while (left >= L2CAP_CMD_HDR_SIZE) {
        const u8 code = p[0], ident = p[1];
        const u16 len = get_le16(p + 2);
        p += L2CAP_CMD_HDR_SIZE;
        left -= L2CAP_CMD_HDR_SIZE;
        // A command past the frame, or one without identifier, ends it.
        if (len > left || !ident) break;
        sig_command(hcon, code, ident, p, len);
        p += len;
        left -= len;
    }
}

// Fixed channels served outside L2CAP (the Security Manager's).
struct fixed_chan {
    u16 cid;
    void (*recv)(hci_conn* hcon, skbuff* skb);
};
fixed_chan fixed_chans[2];

void recv_frame(hci_conn* hcon, skbuff* skb) {
    const u16 cid = get_le16(skb->data + 2);
    skb_pull(skb, L2CAP_HDR_SIZE);
    for (const fixed_chan& f : fixed_chans)
        if (f.recv && f.cid == cid) {
            f.recv(hcon, skb);  // takes the frame
            return;
        }
    if (cid == L2CAP_CID_SIGNALING) sig_channel(hcon, skb);
    kfree_skb(skb);
}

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

void l2cap_send_frame(hci_conn* hcon, const u8* frame, u32 len) {
    hci_dev* hdev = hcon->hdev;
    const u32 mtu = hdev->acl_mtu ? hdev->acl_mtu : HCI_MAX_ACL_SIZE;
    u16 flags = ACL_START;
    for (u32 at = 0; at < len;) {
        const u32 n = min(len - at, mtu);
        skbuff* skb = bt_skb_alloc(HCI_ACL_HDR_SIZE + n, GFP_KERNEL);
        if (!skb) return;
        skb_reserve(skb, HCI_ACL_HDR_SIZE);
        memcpy(skb_put(skb, n), frame + at, n);
        hci_send_acl(hcon, skb, flags);
        flags = ACL_CONT;
        at += n;
    }
}

void l2cap_recv_acldata(hci_conn* hcon, skbuff* skb, u16 flags) {
    l2cap_conn* conn = conn_of(hcon);
    if (!conn) {
        kfree_skb(skb);
        return;
    }
    if ((flags & 0x03) == ACL_CONT) {
        if (!conn->rx_skb || skb->len > conn->rx_len) {
            // A continuation of nothing, or past the frame: both go.
            kfree_skb(conn->rx_skb);
            conn->rx_skb = nullptr;
            conn->rx_len = 0;
            ++hcon->hdev->stat.err_rx;
            kfree_skb(skb);
            return;
        }
        memcpy(skb_put(conn->rx_skb, skb->len), skb->data, skb->len);
        conn->rx_len -= skb->len;
        kfree_skb(skb);
        if (!conn->rx_len) {
            skbuff* frame = conn->rx_skb;
            conn->rx_skb = nullptr;
            recv_frame(hcon, frame);
        }
        return;
    }
    // A start fragment ends whatever frame was unfinished.
    kfree_skb(conn->rx_skb);
    conn->rx_skb = nullptr;
    conn->rx_len = 0;
    if (skb->len < L2CAP_HDR_SIZE) {
        ++hcon->hdev->stat.err_rx;
        kfree_skb(skb);
        return;
    }
    const u32 total = L2CAP_HDR_SIZE + get_le16(skb->data);
    if (total == skb->len) {
        recv_frame(hcon, skb);
        return;
    }
    if (total < skb->len) {
        ++hcon->hdev->stat.err_rx;
        kfree_skb(skb);
        return;
    }
    conn->rx_skb = bt_skb_alloc(total, GFP_KERNEL);
    if (conn->rx_skb) {
        memcpy(skb_put(conn->rx_skb, skb->len), skb->data, skb->len);
        conn->rx_len = total - skb->len;
    }
    kfree_skb(skb);
}

void l2cap_conn_del(hci_conn* hcon, int err) {
    l2cap_raw_conn_gone(hcon, err);
    if (l2cap_conn* conn = static_cast<l2cap_conn*>(hcon->l2cap_data)) {
        kfree_skb(conn->rx_skb);
        kfree(conn);
        hcon->l2cap_data = nullptr;
    }
}
