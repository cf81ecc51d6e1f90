// Voice scheduling: a controller that reports no SCO packets completed
// (many keep SCO flow control off) must still get every queued packet,
// and two links share the buffers in turn rather than one draining first.
#include <net/bluetooth/hci_core.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

constexpr bdaddr_t peer_a = {{0x01, 0x00, 0x5c, 0x5c, 0x5c, 0x5c}};
constexpr bdaddr_t peer_b = {{0x02, 0x00, 0x5c, 0x5c, 0x5c, 0x5c}};

// The handles of the voice packets sent, in order; nothing is reported
// completed.
constinit u16 voice_out[32];
constinit unsigned nvoice;

int voice_send(hci_dev* hdev, skbuff* skb) {
    if (bt_cb(skb)->pkt_type != HCI_SCODATA_PKT) return ctl_send(hdev, skb);
    if (nvoice < 32) voice_out[nvoice++] = get_le16(skb->data);
    kfree_skb(skb);
    return 0;
}

hci_conn* voice_link(hci_dev* hdev, const bdaddr_t& ba, u16 handle) {
    mutex_lock(&hdev->lock);
    hci_conn* c = hci_conn_add(hdev, SCO_LINK, &ba);
    if (c) {
        c->state = BT_CONN_CONNECTED;
        c->handle = handle;
    }
    mutex_unlock(&hdev->lock);
    return c;
}

void queue_voice(hci_conn* c, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (skbuff* skb = bt_skb_alloc(48, GFP_KERNEL)) {
            memset(skb_put(skb, 48), 0x55, 48);
            hci_send_sco(c, skb);
        }
}

}  // namespace

KTEST_SUITE(sco_paced_by_quote) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hdev->send = voice_send;
    nvoice = 0;
    hdev->sco_mtu = 64;
    hdev->sco_pkts = hdev->sco_cnt = 2;
    hci_conn* a = voice_link(hdev, peer_a, 0x0041);
    hci_conn* b = voice_link(hdev, peer_b, 0x0042);
    KT_ASSERT(t, a && b);
    // Everything is queued before the transmit work looks (it skips the
    // schedulers while a user channel owns the controller).
    set_bit(HCI_USER_CHANNEL, &hdev->dev_flags);
    queue_voice(a, 6);
    queue_voice(b, 2);
    settle(hdev);
    clear_bit(HCI_USER_CHANNEL, &hdev->dev_flags);
    queue_work(hdev->wq, &hdev->tx_work);
    settle(hdev);
    KT_EXPECT_EQ(t, nvoice, 8u);
    // Each link gets its quote (one of the two buffers) in turn: b's two
    // packets are among the first four, not behind a's six.
    unsigned b_early = 0;
    for (unsigned i = 0; i < 4 && i < nvoice; ++i) b_early += voice_out[i] == 0x0042;
    KT_EXPECT_EQ(t, b_early, 2u);
    // More voice later still goes out: no credit was spent for good.
    queue_voice(a, 3);
    settle(hdev);
    KT_EXPECT_EQ(t, nvoice, 11u);
    mutex_lock(&hdev->lock);
    hci_conn_del(a);
    hci_conn_del(b);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
