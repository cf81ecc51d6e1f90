// Management frames user space sends and receives through the firmware:
// a frame to send gets the firmware's management header (packet type,
// control word, length) and the fourth address its header format has;
// an action frame waits for the firmware's transmit status under a token
// its descriptor carries. Received management frames lose that fourth
// address on their way to the wireless core.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr size_t MGMT_HEADROOM = 110;  // the descriptor's 100 bytes and the 10 of the header
constexpr size_t WLAN_HDR_LEN = 24, WLAN_ADDR4_HDR_LEN = 30;
constexpr u16 STYPE_MASK = 0x00fc, STYPE_PROBE_RESP = 0x0050, STYPE_ACTION = 0x00d0;
constexpr u8 WLAN_CATEGORY_PUBLIC = 4, WLAN_PUB_ACTION_TDLS_DISCOVER_RES = 14;
constexpr int ACK_ID_MIN = 1, ACK_ID_END = 255;  // tokens 1..254; 0 is none

// A frame waiting for its status: what user space gave, to report back
// with its cookie; or a data packet whose socket hears of it (`skb`).
struct mwifiex_ack_frame {
    skbuff* skb;
    u64 cookie;
    size_t len;
    u8 frame[];
};

void mwifiex_free_ack_frame(mwifiex_ack_frame* a) {
    if (a->skb) kfree_skb(a->skb);
    kfree(a);
}

// A token for the entry, or 0 (the entry is freed; its frame then goes
// without a status report).
u8 hold_ack_frame(mwifiex_bss_priv* priv, mwifiex_ack_frame* a) {
    unsigned long flags;
    spin_lock_irqsave(&priv->ack_status_lock, flags);
    int id = idr_alloc(&priv->ack_status_frames, a, ACK_ID_MIN, ACK_ID_END, GFP_ATOMIC);
    spin_unlock_irqrestore(&priv->ack_status_lock, flags);
    if (id < 0) {
        kfree(a);
        return 0;
    }
    return static_cast<u8>(id);
}

u8 hold_for_tx_status(mwifiex_bss_priv* priv, const u8* buf, size_t len, u64 cookie) {
    auto* a = static_cast<mwifiex_ack_frame*>(kmalloc(sizeof(mwifiex_ack_frame) + len, GFP_ATOMIC));
    if (!a) return 0;
    a->skb = nullptr;
    a->cookie = cookie;
    a->len = len;
    memcpy(a->frame, buf, len);
    return hold_ack_frame(priv, a);
}

int free_ack_frame(int, void* p, void*) {
    pr_warn("mwifiex: Have pending ack frames!\n");
    mwifiex_free_ack_frame(static_cast<mwifiex_ack_frame*>(p));
    return 0;
}

}  // namespace

// The frame (three-address header) in the firmware's management layout,
// ready for the transmit queue.
skbuff* mwifiex_mgmt_frame_skb(const u8* buf, size_t len) {
    u16 pkt_len = static_cast<u16>(len + 6);
    skbuff* skb = alloc_skb(static_cast<unsigned>(MGMT_HEADROOM + pkt_len), GFP_ATOMIC);
    if (!skb) {
        pr_err("mwifiex: allocate skb failed for management frame\n");
        return nullptr;
    }
    skb_reserve(skb, MGMT_HEADROOM);
    u8* f = static_cast<u8*>(skb_put(skb, pkt_len));
    memcpy(f, buf, WLAN_HDR_LEN);
    memset(f + WLAN_HDR_LEN, 0xff, 6);  // address 4: none
    memcpy(f + WLAN_ADDR4_HDR_LEN, buf + WLAN_HDR_LEN, len - WLAN_HDR_LEN);
    // The length counted when the frame is sent is the packet's, without
    // the header in front (the interface is named as it is queued).
    mwifiex_init_tx_cb(nullptr, skb);
    u8* h = static_cast<u8*>(skb_push(skb, 10));
    put_le32(h, PKT_TYPE_MGMT);
    put_le32(h + 4, 0);
    put_le16(h + 8, pkt_len);
    skb->ctl_buf[MWIFIEX_CB_FLAGS] = static_cast<char>(MWIFIEX_BUF_FLAG_MGMT);
    skb->tx_priority = 0;
    return skb;
}

int mwifiex_mgmt_tx(mwifiex_bss_priv* priv, const u8* buf, size_t len, u64* cookie) {
    if (!buf || !len) {
        pr_err("mwifiex: invalid buffer and length\n");
        return -EFAULT;
    }
    if (len < WLAN_HDR_LEN) return -EINVAL;
    u16 fc = get_le16(buf);
    // The micro-AP's firmware answers probe requests itself.
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP && (fc & STYPE_MASK) == STYPE_PROBE_RESP) return 0;
    skbuff* skb = mwifiex_mgmt_frame_skb(buf, len);
    if (!skb) return -ENOMEM;
    *cookie = prandom_u32() | 1;
    u8 id = (fc & STYPE_MASK) == STYPE_ACTION ? hold_for_tx_status(priv, buf, len, *cookie) : 0;
    if (id) {
        skb->ctl_buf[MWIFIEX_CB_FLAGS] |= MWIFIEX_BUF_FLAG_ACTION_TX_STATUS;
        skb->ctl_buf[MWIFIEX_CB_ACK_ID] = static_cast<char>(id);
    } else {
        cfg80211_mgmt_tx_status(&priv->wdev, *cookie, buf, len, true, GFP_ATOMIC);
    }
    mwifiex_queue_tx_pkt(priv, skb);
    return 0;
}

// The firmware's transmit status: packet type, token, status (0 acked).
void mwifiex_parse_tx_status_event(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (!adapter->event_skb || adapter->event_skb->len < 3) return;
    u8 token = adapter->event_body[1], status = adapter->event_body[2];
    if (!token) return;
    unsigned long flags;
    spin_lock_irqsave(&priv->ack_status_lock, flags);
    auto* a = static_cast<mwifiex_ack_frame*>(idr_find(&priv->ack_status_frames, token));
    if (a) idr_remove(&priv->ack_status_frames, token);
    spin_unlock_irqrestore(&priv->ack_status_lock, flags);
    if (!a) return;
    if (a->skb) {
        // The socket hears whether its packet was acknowledged.
        skb_complete_wifi_ack(a->skb, status == 0);
        a->skb = nullptr;
    } else {
        cfg80211_mgmt_tx_status(&priv->wdev, a->cookie, a->frame, a->len, status == 0, GFP_ATOMIC);
    }
    kfree(a);
}

skbuff* mwifiex_clone_skb_for_tx_status(mwifiex_bss_priv* priv, skbuff* skb, u8 flag) {
    skbuff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) return skb;
    auto* a = static_cast<mwifiex_ack_frame*>(kmalloc(sizeof(mwifiex_ack_frame), GFP_ATOMIC));
    u8 id = 0;
    if (a) {
        a->skb = skb;
        a->cookie = 0;
        a->len = 0;
        id = hold_ack_frame(priv, a);
    }
    if (!id) {
        kfree_skb(clone);
        return skb;
    }
    skbuff* both[] = {skb, clone};
    for (skbuff* c : both) {
        c->ctl_buf[MWIFIEX_CB_FLAGS] = static_cast<char>(static_cast<u8>(c->ctl_buf[MWIFIEX_CB_FLAGS]) | flag);
        c->ctl_buf[MWIFIEX_CB_ACK_ID] = static_cast<char>(id);
    }
    return clone;
}

void mwifiex_free_ack_frames(mwifiex_bss_priv* priv) {
    unsigned long flags;
    spin_lock_irqsave(&priv->ack_status_lock, flags);
    idr_for_each(&priv->ack_status_frames, free_ack_frame, nullptr);
    idr_destroy(&priv->ack_status_frames);
    idr_init(&priv->ack_status_frames);
    spin_unlock_irqrestore(&priv->ack_status_lock, flags);
}

// A received management frame: behind the descriptor a 16-bit length,
// then the frame with a four-address header.
int mwifiex_process_mgmt_packet(mwifiex_bss_priv* priv, skbuff* skb) {
    u8* pd = skb->data;
    u16 off = get_le16(pd + 4), len = get_le16(pd + 2);
    if (len < 2 + WLAN_ADDR4_HDR_LEN) return -1;
    u8* p = pd + off;
    u16 flen = get_le16(p);
    if (flen < WLAN_ADDR4_HDR_LEN || flen > len - 2) return -1;  // the frame past its packet
    u8* frame = p + 2;
    // A direct-link discovery response says how well its sender hears us.
    if ((get_le16(frame) & STYPE_MASK) == STYPE_ACTION && flen >= WLAN_ADDR4_HDR_LEN + 2 &&
        frame[WLAN_ADDR4_HDR_LEN] == WLAN_CATEGORY_PUBLIC && frame[WLAN_ADDR4_HDR_LEN + 1] == WLAN_PUB_ACTION_TDLS_DISCOVER_RES)
        mwifiex_auto_tdls_update_peer_signal(priv, frame + 10, static_cast<s8>(pd[12]), static_cast<s8>(pd[13]));
    memmove(frame + WLAN_HDR_LEN, frame + WLAN_ADDR4_HDR_LEN, flen - WLAN_ADDR4_HDR_LEN);
    flen = static_cast<u16>(flen - 6);
    put_le16(pd + 2, static_cast<u16>(len - 8));
    if (!priv->wdev.wiphy) return -1;
    int freq = priv->roc_chan ? priv->roc_chan->center_freq : 0;
    int signal = static_cast<s8>(pd[12]) + static_cast<s8>(pd[13]);
    cfg80211_rx_mgmt(&priv->wdev, freq, signal * 100, frame, flen, 0);
    return 0;
}
