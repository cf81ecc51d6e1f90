// The WMM transmit queues on two interfaces of a card that takes every
// packet: the downgrade of a disabled access category, the order of the
// drain (priority first, equals taking turns), a station that is not
// connected, the priorities a network's parameter element sets, and the
// A-MSDUs an 802.11n receiver's queue is packed into.
#include <ulvek/ktest.h>
#include <ulvek/errno.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr u8 ap[6] = {0x02, 0x41, 0x50, 0, 0, 1};
constexpr u8 peer[6] = {0x02, 0x50, 0x45, 0, 0, 2};

// What the card was given, in order: the interface and the packet's tag.
struct sent_log {
    int n;
    mwifiex_bss_priv* by[32];
    u8 tag[32];
};
sent_log* log_of;

int take_all(mwifiex_adapter_state*, u8, skbuff* skb, void*) {
    if (log_of->n < 32) {
        log_of->by[log_of->n] = *reinterpret_cast<mwifiex_bss_priv**>(skb->ctl_buf);
        log_of->tag[log_of->n] = skb->data[skb->len - 1];
        log_of->n++;
    }
    return 0;
}

struct fixture {
    mwifiex_adapter_state* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    mwifiex_bss_priv* priv[2] = {static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL)),
                                static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL))};
    sent_log sent = {};
    bool ok() const { return adapter && priv[0] && priv[1]; }
    fixture() {
        if (!ok()) return;
        log_of = &sent;
        spin_lock_init(&adapter->bss_prio_lock);
        adapter->card_ops.host_to_card = take_all;
        static constexpr u8 inv[MWIFIEX_MAX_TID] = {2, 0, 1, 3, 4, 5, 6, 7};
        for (int i = 0; i < 2; i++) {
            mwifiex_bss_priv* p = priv[i];
            p->adapter = adapter;
            p->bss_priority = 0;  // one level: the two take turns
            p->bss_role = MWIFIEX_BSS_ROLE_UAP;
            p->media_connected = true;
            memcpy(p->tos_to_tid_inv, inv, sizeof inv);
            mwifiex_wmm_init_priv(p);
            INIT_LIST_HEAD(&p->sta_list);
            spin_lock_init(&p->sta_list_spinlock);
            INIT_LIST_HEAD(&p->tx_ba_stream_tbl_ptr);
            spin_lock_init(&p->tx_ba_stream_tbl_lock);
            adapter->priv[i] = p;
        }
        adapter->priv_num = 2;
    }
    ~fixture() {
        for (mwifiex_bss_priv* p : priv)
            if (p) mwifiex_wmm_clean(p);
        kfree(priv[0]);
        kfree(priv[1]);
        kfree(adapter);
    }
    // A data packet to `to` of user priority `prio`, tagged in its last byte.
    bool queue(mwifiex_bss_priv* p, const u8* to, u32 prio, u8 tag, bool mgmt = false, u32 len = 60) {
        skbuff* skb = alloc_skb(MWIFIEX_MIN_DATA_HEADER_LEN + len + 4, GFP_KERNEL);
        if (!skb) return false;
        skb_reserve(skb, MWIFIEX_MIN_DATA_HEADER_LEN);
        u8* d = skb_put(skb, len);
        memset(d, 0, len);
        memcpy(d, to, 6);
        d[12] = 0x08;
        d[len - 1] = tag;
        memset(skb->ctl_buf, 0, sizeof skb->ctl_buf);
        if (mgmt) skb->ctl_buf[MWIFIEX_CB_FLAGS] = static_cast<char>(MWIFIEX_BUF_FLAG_MGMT);
        skb->tx_priority = prio;
        mwifiex_queue_tx_pkt(p, skb);
        return true;
    }
};

}  // namespace

KTEST_SUITE(mwifiex_wmm_queues) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* a = f.priv[0];
    mwifiex_bss_priv* b = f.priv[1];

    // VI disabled by the network, BE usable: priority 5 goes to TID 3 and
    // 4 to TID 0 (best effort's two); background stays background.
    a->wmm_enabled = true;
    a->ac_status[2].disabled = 1;
    mwifiex_wmm_setup_ac_downgrade(a);
    const struct {
        u32 prio;
        u8 tid;
    } downgrade[] = {{5, 3}, {4, 0}, {1, 2}, {2, 1}, {6, 6}, {7, 7}, {0, 0}, {9, 3}};
    for (const auto& c : downgrade) KT_EXPECT_EQ(t, mwifiex_wmm_downgrade_tid(a, c.prio), c.tid);
    a->ac_status[2].disabled = 0;
    mwifiex_wmm_setup_ac_downgrade(a);

    // Voice before best effort before background, whatever the order of
    // queueing; within one TID the receivers of one interface take turns.
    KT_ASSERT(t, f.queue(a, peer, 1, 1) && f.queue(a, peer, 0, 2) && f.queue(a, peer, 6, 3) &&
                     f.queue(a, ap, 0, 4) && f.queue(a, peer, 0, 5));
    KT_EXPECT_EQ(t, atomic_read(&a->tx_pkts_queued), 5);
    KT_EXPECT(t, mwifiex_wmm_process_tx(f.adapter));
    const u8 order[] = {3, 2, 4, 5, 1};
    KT_ASSERT(t, f.sent.n == 5);
    for (int i = 0; i < 5; i++) KT_EXPECT_EQ(t, f.sent.tag[i], order[i]);
    KT_EXPECT(t, mwifiex_wmm_lists_empty(f.adapter));
    KT_EXPECT_EQ(t, mwifiex_wmm_queued(a, 3), 1u);
    KT_EXPECT_EQ(t, mwifiex_wmm_queued(a, 1), 3u);

    // Two interfaces of one priority level are served alternately.
    f.sent.n = 0;
    for (u8 k = 0; k < 3; k++) KT_ASSERT(t, f.queue(a, peer, 0, k) && f.queue(b, peer, 0, 10 + k));
    mwifiex_wmm_process_tx(f.adapter);
    KT_ASSERT(t, f.sent.n == 6);
    for (int i = 1; i < 6; i++) KT_EXPECT(t, f.sent.by[i] != f.sent.by[i - 1]);

    // A station that is not connected drops data at once and still sends
    // management frames; with no queue for its network, data is dropped.
    a->bss_role = MWIFIEX_BSS_ROLE_STA;
    a->bss_mode = NL80211_IFTYPE_STATION;
    a->media_connected = false;
    f.sent.n = 0;
    KT_ASSERT(t, f.queue(a, ap, 0, 20) && f.queue(a, ap, 0, 21, true));
    KT_EXPECT_EQ(t, atomic_read(&a->tx_pkts_queued), 1);
    f.adapter->data_sent = false;
    mwifiex_wmm_process_tx(f.adapter);
    KT_EXPECT_EQ(t, f.sent.n, 1);
    KT_EXPECT_EQ(t, f.sent.tag[0], 21);
    a->media_connected = true;
    mwifiex_wmm_clean(a);
    KT_ASSERT(t, f.queue(a, ap, 0, 22));
    KT_EXPECT_EQ(t, atomic_read(&a->tx_pkts_queued), 0);
    mwifiex_ralist_add(a, ap);
    KT_ASSERT(t, f.queue(a, peer, 0, 23));
    KT_EXPECT_EQ(t, atomic_read(&a->tx_pkts_queued), 1);  // to the access point's queue

    // A station leaving takes its queued packets with it.
    b->bss_role = MWIFIEX_BSS_ROLE_UAP;
    KT_ASSERT(t, f.queue(b, peer, 0, 30) && f.queue(b, peer, 6, 31));
    mwifiex_wmm_del_peer_ra_list(b, peer);
    KT_EXPECT_EQ(t, atomic_read(&b->tx_pkts_queued), 0);
    KT_EXPECT_EQ(t, atomic_read(&f.adapter->tx_pending), 1);  // the one still queued on a
}

KTEST_SUITE(mwifiex_wmm_parameters) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* a = f.priv[0];
    a->wmm_enabled = true;
    // A parameter element whose background has the shortest back-off and
    // voice the longest: AC records at 10, 14, 18, 22 (ACI in bits 5-6 of
    // the first byte, AIFSN below; ECWmin in the low half of the second).
    u8 ie[26] = {0xdd, 24, 0x00, 0x50, 0xf2, 0x02, 0x01, 0x01, 0x00, 0x00};
    const u8 records[4][2] = {{0x03, 0x04}, {0x21, 0x01}, {0x42, 0x03}, {0x67, 0x05}};  // BE, BK, VI, VO
    for (int k = 0; k < 4; k++) {
        ie[10 + 4 * k] = records[k][0];
        ie[11 + 4 * k] = records[k][1];
    }
    mwifiex_wmm_setup_queue_priorities(a, ie);
    // Back-offs: BE 15/2 + 3 = 10, BK 1/2 + 1 = 1, VI 7/2 + 2 = 5, VO 31/2 + 7 = 22.
    const u8 want[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, a->queue_priority[i], want[i]);
    // Background's TIDs now take the highest priority indices.
    KT_EXPECT_EQ(t, tos_to_tid[7], 2);
    KT_EXPECT_EQ(t, tos_to_tid[6], 1);
    KT_EXPECT_EQ(t, a->tos_to_tid_inv[2], 7);
    // Without an element: the default order, and the table as it was.
    mwifiex_wmm_clean(a);
    mwifiex_wmm_setup_queue_priorities(a, nullptr);
    const u8 defaults[4] = {3, 2, 1, 0};
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, a->queue_priority[i], defaults[i]);
    KT_EXPECT_EQ(t, tos_to_tid[7], 7);

    // The association element: 11 bytes, U-APSD's QoS info when offered.
    u8 buf[16] = {}, *cursor = buf;
    a->wmm_qosinfo = 0x0f;
    a->wmm_required = true;
    ie[8] = 0x80;
    KT_EXPECT_EQ(t, mwifiex_wmm_process_association_req(a, &cursor, ie, false), 11);
    KT_EXPECT_EQ(t, cursor - buf, 11);
    const u8 tlv[11] = {0xdd, 0x00, 0x07, 0x00, 0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, 0x0f};
    KT_EXPECT(t, !memcmp(buf, tlv, 11));
    u8 not_vendor[2] = {0x30, 0};
    KT_EXPECT_EQ(t, mwifiex_wmm_process_association_req(a, &cursor, not_vendor, false), 0);

    // The status response: a queue-status TLV disables VI; a truncated
    // TLV ends the walk.
    u8 status[16] = {0x10, 0x01, 0x06, 0x00, 2, 1, 0, 0, 0, 0, 0xdd, 0x00, 0x40, 0x00};
    mwifiex_ret_wmm_get_status(a, status, sizeof status);
    KT_EXPECT_EQ(t, a->ac_status[2].disabled, 1);
    KT_EXPECT_EQ(t, a->ac_down_graded_vals[2], 1);
}

namespace {

// The frames the card was given, whole: descriptor type and body.
struct frame_log {
    int n;
    u16 type[8];
    u32 len[8];
    u8 body[8][4096];
};
frame_log* frames_of;
int busy_left;  // the card refuses this many frames first
int fail_left;  // then fails this many

int take_frames(mwifiex_adapter_state* adapter, u8, skbuff* skb, void*) {
    if (fail_left > 0) {
        fail_left--;
        return -1;
    }
    if (busy_left > 0) {
        busy_left--;
        adapter->data_sent = true;  // as a full card marks itself
        return -EBUSY;
    }
    frame_log* l = frames_of;
    if (l->n < 8) {
        const u16 off = get_le16(skb->data + 4);
        l->type[l->n] = get_le16(skb->data + 6);
        l->len[l->n] = get_le16(skb->data + 2);
        memcpy(l->body[l->n], skb->data + off, l->len[l->n] < 4096 ? l->len[l->n] : 4096);
        l->n++;
    }
    return 0;
}

// Sub-frame i of an A-MSDU: where it starts, its payload length, its tag.
struct subframe {
    u32 at, payload;
    u8 tag;
};
bool walk_amsdu(const u8* b, u32 len, subframe* out, int max, int* count) {
    static constexpr u8 snap[8] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    int n = 0;
    for (u32 p = 0; p < len && n < max; n++) {
        if (p + 22 > len) return false;
        u32 sub = static_cast<u32>(b[p + 12]) << 8 | b[p + 13];
        if (sub < 8 || p + 14 + sub > len || memcmp(b + p + 14, snap, 8)) return false;
        out[n] = {p, sub - 8, b[p + 14 + sub - 1]};
        p = (p + 14 + sub + 3) & ~3u;
    }
    *count = n;
    return true;
}

}  // namespace

KTEST_SUITE(mwifiex_amsdu) {
    fixture f;
    auto* log = static_cast<frame_log*>(kzalloc(sizeof(frame_log), GFP_KERNEL));
    KT_ASSERT(t, f.ok() && log);
    frames_of = log;
    busy_left = 0;
    f.adapter->card_ops.host_to_card = take_frames;
    f.adapter->iface_type = MWIFIEX_USB;  // no interface header before the descriptor
    f.adapter->tx_buf_size = 4096;
    mwifiex_bss_priv* a = f.priv[0];
    a->bss_role = MWIFIEX_BSS_ROLE_STA;
    a->bss_mode = NL80211_IFTYPE_STATION;
    a->is_data_rate_auto = true;
    memcpy(a->curr_bss_params.mac_address, ap, 6);
    mwifiex_ralist_add(a, ap);
    mwifiex_ra_queue* q = mwifiex_wmm_get_queue_raptr(a, 0, ap);
    KT_ASSERT(t, q);
    q->is_11n_enabled = true;
    auto run = [&](int count, u32 len) {
        log->n = 0;
        for (int i = 0; i < count; i++)
            if (!f.queue(a, ap, 0, static_cast<u8>(i + 1), false, len)) return false;
        mwifiex_wmm_process_tx(f.adapter);
        return true;
    };

    // Three 61-byte packets: one aggregate of three sub-frames in order,
    // each {DA, SA, length from the LLC/SNAP header, SNAP, EtherType,
    // payload} padded to 4 bytes but the last; every packet completed.
    KT_ASSERT(t, run(3, 61));
    KT_ASSERT(t, log->n == 1);
    KT_EXPECT_EQ(t, log->type[0], PKT_TYPE_AMSDU);
    KT_EXPECT_EQ(t, log->len[0], 72u + 72u + 69u);
    subframe sf[4];
    int n = 0;
    KT_EXPECT(t, walk_amsdu(log->body[0], log->len[0], sf, 4, &n));
    KT_EXPECT_EQ(t, n, 3);
    for (int i = 0; i < n && i < 3; i++) {
        KT_EXPECT_EQ(t, sf[i].payload, 47u);
        KT_EXPECT_EQ(t, sf[i].tag, i + 1);
        KT_EXPECT(t, !memcmp(log->body[0] + sf[i].at, ap, 6));
    }
    KT_EXPECT_EQ(t, atomic_read(&f.adapter->tx_pending), 0);
    KT_EXPECT_EQ(t, atomic_read(&a->tx_pkts_queued), 0);

    // When a single packet is sent instead, by table: a lone packet; two of
    // 1500 bytes past a 2 KiB buffer; A-MSDU forbidden for the TID; a
    // stream still being agreed; a WPS session without a stream.
    auto* ba = static_cast<mwifiex_tx_ba_stream*>(kzalloc(sizeof(mwifiex_tx_ba_stream), GFP_KERNEL));
    KT_ASSERT(t, ba);
    memcpy(ba->ra, ap, 6);
    const struct {
        int count;
        u32 len, buf;
        u8 prio;
        u32 ba_status;
        bool wps;
    } single[] = {{1, 61, 4096, 0, 0, false}, {2, 1500, 2048, 0, 0, false},
                  {3, 61, 4096, BA_STREAM_NOT_ALLOWED, 0, false}, {3, 61, 4096, 0, BA_SETUP_INPROGRESS, false},
                  {3, 61, 4096, 0, 0, true}};
    for (const auto& c : single) {
        f.adapter->tx_buf_size = static_cast<u16>(c.buf);
        a->amsdu_prio[0] = c.prio;
        a->wps_session = c.wps;
        if (c.ba_status) {
            ba->ba_status = c.ba_status;
            list_add_tail(&ba->list, &a->tx_ba_stream_tbl_ptr);
        }
        KT_ASSERT(t, run(c.count, c.len));
        KT_EXPECT_EQ(t, log->n, c.count);
        for (int i = 0; i < log->n; i++) KT_EXPECT(t, log->type[i] != PKT_TYPE_AMSDU);
        if (c.ba_status) list_del(&ba->list);
    }
    a->wps_session = false;
    f.adapter->tx_buf_size = 4096;
    a->amsdu_prio[0] = 0;

    // An agreed stream with A-MSDU: three packets of 1500 bytes, two fit
    // the 4 KiB buffer and the third goes alone.
    ba->ba_status = BA_SETUP_COMPLETE;
    ba->amsdu = 1;
    list_add_tail(&ba->list, &a->tx_ba_stream_tbl_ptr);
    KT_ASSERT(t, run(3, 1500));
    KT_ASSERT(t, log->n == 2);
    KT_EXPECT_EQ(t, log->type[0], PKT_TYPE_AMSDU);
    KT_EXPECT(t, walk_amsdu(log->body[0], log->len[0], sf, 4, &n) && n == 2);
    KT_EXPECT(t, log->type[1] != PKT_TYPE_AMSDU);
    KT_EXPECT_EQ(t, log->body[1][1499], 3);

    // A full card keeps the aggregate first in its queue and sends it, the
    // same, once it takes frames again; nothing is counted twice.
    busy_left = 1;
    KT_ASSERT(t, run(2, 61));
    KT_EXPECT_EQ(t, log->n, 0);
    KT_EXPECT_EQ(t, atomic_read(&a->tx_pkts_queued), 1);
    f.adapter->data_sent = false;
    mwifiex_wmm_process_tx(f.adapter);
    KT_ASSERT(t, log->n == 1);
    KT_EXPECT_EQ(t, log->type[0], PKT_TYPE_AMSDU);
    KT_EXPECT(t, walk_amsdu(log->body[0], log->len[0], sf, 4, &n) && n == 2);
    KT_EXPECT_EQ(t, atomic_read(&a->tx_pkts_queued), 0);
    KT_EXPECT_EQ(t, atomic_read(&f.adapter->tx_pending), 0);

    // A card that fails the aggregate: logged and counted once, its
    // packets gone.
    static constexpr char mark[] = "mwifiex-test: failing aggregate\n";
    printk(KERN_INFO "%s", mark);
    fail_left = 1;
    const u32 failed = f.adapter->num_tx_h2c_fail;
    KT_ASSERT(t, run(2, 61));
    KT_EXPECT_EQ(t, log->n, 0);
    KT_EXPECT_EQ(t, f.adapter->num_tx_h2c_fail, failed + 1);
    KT_EXPECT_EQ(t, log_count("mwifiex: mwifiex_11n_aggregate_pkt: host_to_card failed: 0xffffffff\n", mark), 1);
    KT_EXPECT_EQ(t, atomic_read(&a->tx_pkts_queued), 0);
    KT_EXPECT_EQ(t, atomic_read(&f.adapter->tx_pending), 0);
    list_del(&ba->list);
    kfree(ba);
    kfree(log);
}
