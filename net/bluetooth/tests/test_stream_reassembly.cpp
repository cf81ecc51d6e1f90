// The byte-stream reassembler: however the transport cuts the stream, the
// same packets come out, and a stream it cannot frame is refused.
#include <net/bluetooth/hci_core.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

namespace {

// An event (Command Complete of Reset), an ACL packet and a SCO packet,
// each behind its type byte.
constexpr u8 stream[] = {
    0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00,              // event
    0x02, 0x01, 0x20, 0x03, 0x00, 0xaa, 0xbb, 0xcc,        // ACL, handle 1, 3 bytes
    0x03, 0x02, 0x00, 0x02, 0x11, 0x22,                    // SCO, handle 2, 2 bytes
};
struct frame {
    u8 type, off, len;
} constexpr frames[] = {{0x04, 1, 6}, {0x02, 8, 7}, {0x03, 16, 5}};

// What the receive path was given, in order, instead of handling it.
struct {
    u8 type[8];
    u8 data[8][16];
    unsigned len[8];
    unsigned n;
} got;

void capture(work_item* w) {
    hci_dev* hdev = container_of(w, hci_dev, rx_work);
    while (skbuff* skb = skb_dequeue(&hdev->rx_q)) {
        if (got.n < 8 && skb->len <= 16) {
            got.type[got.n] = bt_cb(skb)->pkt_type;
            memcpy(got.data[got.n], skb->data, skb->len);
            got.len[got.n++] = skb->len;
        }
        kfree_skb(skb);
    }
}

bool same_frames() {
    if (got.n != 3) return false;
    for (unsigned i = 0; i < 3; i++)
        if (got.type[i] != frames[i].type || got.len[i] != frames[i].len ||
            memcmp(got.data[i], stream + frames[i].off, frames[i].len))
            return false;
    return true;
}

}  // namespace

KTEST_SUITE(hci_stream_reassembly) {
    hci_dev* hdev = hci_alloc_dev();
    KT_ASSERT(t, hdev);
    hdev->wq = alloc_workqueue("%s", WQ_UNBOUND, 1, "ktest-h4");
    KT_ASSERT(t, hdev->wq);
    INIT_WORK(&hdev->rx_work, capture);
    set_bit(HCI_UP, &hdev->flags);
    // Every place of one cut, and the stream a byte at a time.
    unsigned wrong = 0;
    for (unsigned cut = 0; cut <= sizeof stream; cut++) {
        got = {};
        const int a = hci_recv_stream_fragment(hdev, stream, static_cast<int>(cut));
        const int b = hci_recv_stream_fragment(hdev, stream + cut, static_cast<int>(sizeof stream - cut));
        flush_workqueue(hdev->wq);
        wrong += a != 0 || b != 0 || !same_frames();
    }
    KT_EXPECT_EQ(t, wrong, 0u);
    got = {};
    for (u8 byte : stream) wrong += hci_recv_stream_fragment(hdev, &byte, 1) != 0;
    flush_workqueue(hdev->wq);
    KT_EXPECT_EQ(t, wrong, 0u);
    KT_EXPECT(t, same_frames());

    // A type byte no packet has, and an ACL length beyond its buffer: the
    // partial packet goes, and the next stream starts clean.
    constexpr u8 bad_type[] = {0x05, 0x00};
    KT_EXPECT_EQ(t, hci_recv_stream_fragment(hdev, bad_type, sizeof bad_type), -EILSEQ);
    constexpr u8 too_long[] = {0x02, 0x01, 0x20, 0x05, 0x04};  // 1029 bytes announced
    KT_EXPECT_EQ(t, hci_recv_stream_fragment(hdev, too_long, sizeof too_long), -ENOMEM);
    KT_EXPECT(t, hdev->reassembly == nullptr);
    got = {};
    KT_EXPECT_EQ(t, hci_recv_stream_fragment(hdev, stream, sizeof stream), 0);
    flush_workqueue(hdev->wq);
    KT_EXPECT(t, same_frames());

    clear_bit(HCI_UP, &hdev->flags);
    destroy_workqueue(hdev->wq);
    hdev->wq = nullptr;
    hci_free_dev(hdev);
}
