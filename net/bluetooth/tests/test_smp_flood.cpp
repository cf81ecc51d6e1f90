// A peer that asks to pair again and again on one LE link, never going
// further, keeps one pairing's state on the link: a request while one
// runs is out of turn and dropped; one after the peer gave up (pairing
// failed) starts afresh and is answered; memory stays where it was.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/vmstat.h>

#include "scripted_controller.h"

namespace {

constexpr u16 handle = 0x0043;
constexpr u8 pairing_request = 0x01, pairing_response = 0x02, pairing_failed = 0x05;

}  // namespace

KTEST_SUITE(smp_flood) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* hcon = ctl_link_up(hdev, LE_LINK, {{7, 7, 7, 7, 7, 0xc7}}, handle, 1);
    KT_ASSERT(t, hcon);
    KT_ASSERT(t, hcon->l2cap_data);
    // Requests of each kind the peer can ask for: no protection, MITM,
    // Secure Connections, both; its keys to give and take vary too.
    constexpr u8 auth[] = {0x00, 0x04, 0x08, 0x0c};
    // The first requests fill the caches the path uses; what the rest add
    // is what the flood keeps.
    constexpr unsigned warm = 200, flood = 2000;
    long before = 0;
    for (unsigned i = 0; i < flood; i++) {
        if (i == warm) before = slab_pages();
        const u8 req[7] = {pairing_request, static_cast<u8>(i % 5), 0, auth[i % 4], 16, static_cast<u8>(i & 7),
                           static_cast<u8>((i >> 3) & 7)};
        ctl_acl_in(hdev, handle, L2CAP_CID_SMP, req, sizeof req);
        if (hcon->smp_data) {
            // Asked again while it runs: dropped. Then the peer gives up.
            ctl_acl_in(hdev, handle, L2CAP_CID_SMP, req, sizeof req);
            const u8 failed[2] = {pairing_failed, 0x08};
            ctl_acl_in(hdev, handle, L2CAP_CID_SMP, failed, sizeof failed);
            hcon->state = BT_CONN_CONNECTED;  // the link's end asked for is never carried out here
        }
    }
    pr_info("smp flood: %u responses, %u failures, slab %ld pages more\n", ctl.smp[pairing_response],
            ctl.smp[pairing_failed], slab_pages() - before);
    // Every first request got its answer, a response or a refusal, and
    // no repeated one did.
    KT_EXPECT_EQ(t, ctl.smp[pairing_response] + ctl.smp[pairing_failed], flood);
    KT_EXPECT(t, ctl.smp[pairing_response] > 0);
    // Slack for what the rest of the system allocates meanwhile (a boot
    // still probing); a pairing's state kept per request is ~250 pages.
    KT_EXPECT(t, slab_pages() - before <= 32);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
