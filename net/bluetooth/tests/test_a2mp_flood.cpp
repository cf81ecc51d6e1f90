// A peer on the AMP manager channel answering get-info requests nobody
// sent, over and over for the same few controllers, makes the host keep
// one record per controller id, not one per answer.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

unsigned records(amp_mgr* mgr) {
    unsigned n = 0;
    mutex_lock(&mgr->amp_ctrls_lock);
    for (amp_ctrl* c : list_entries<&amp_ctrl::list>(&mgr->amp_ctrls)) n += c != nullptr;
    mutex_unlock(&mgr->amp_ctrls_lock);
    return n;
}

// One frame of `count` get-info responses (code 0x07, 18 bytes each, a
// success) for controller ids 1 to `ids` in turn.
skbuff* info_answers(unsigned count, unsigned ids, unsigned& ident) {
    constexpr unsigned one = 4 + 18;
    skbuff* skb = alloc_skb(one * count, GFP_KERNEL);
    if (!skb) return nullptr;
    for (unsigned i = 0; i < count; i++) {
        u8* c = static_cast<u8*>(skb_put(skb, one));
        memset(c, 0, one);
        c[0] = 0x07;
        c[1] = static_cast<u8>(ident++ % 255 + 1);
        put_le16(18, c + 2);
        c[4] = static_cast<u8>(i % ids + 1);
    }
    return skb;
}

}  // namespace

KTEST_SUITE(a2mp_info_flood) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* hcon = ctl_link_up(hdev, ACL_LINK, {{1, 2, 3, 4, 5, 6}}, 0x0046, 0);
    KT_ASSERT(t, hcon && hcon->l2cap_data);
    l2cap_chan* chan = a2mp_channel_create(static_cast<l2cap_conn*>(hcon->l2cap_data), nullptr);
    KT_ASSERT(t, chan);
    amp_mgr* mgr = static_cast<amp_mgr*>(chan->owner_data);
    unsigned ident = 0;
    for (unsigned f = 0; f < 200; f++) {
        skbuff* skb = info_answers(20, 3, ident);
        KT_ASSERT(t, skb);
        a2mp_chan_recv_cb(chan, skb);
    }
    KT_EXPECT_EQ(t, records(mgr), 3u);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
