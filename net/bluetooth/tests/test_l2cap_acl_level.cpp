// A channel that opens a BR/EDR link asks for the link with its own level
// and authentication requirement, so the link's first authentication
// already gives what the channel needs (a service-discovery channel asks
// for none).
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

KTEST_SUITE(l2cap_acl_asks_level) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    hdev->bdaddr = {{0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
    // Reachable by route for the while.
    write_lock(&hci_dev_list_lock);
    list_add(&hdev->list, &hci_dev_list);
    write_unlock(&hci_dev_list_lock);
    static constexpr struct {
        u16 psm;
        u8 level;
        u8 link_level, auth;
    } rows[] = {
        {0x1001, SECURITY_HIGH, SECURITY_HIGH, 0x05},      // general bonding with MITM
        {0x1003, SECURITY_MEDIUM, SECURITY_MEDIUM, 0x04},  // general bonding
        {0x0001, SECURITY_LOW, SECURITY_SDP, 0x00},         // service discovery
    };
    u8 last = 0x20;
    for (const auto& r : rows) {
        socket* sock = nullptr;
        KT_ASSERT(t, sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP, &sock) == 0);
        l2cap_chan* chan = l2cap_sock_chan(sock);
        chan->sec_level = r.level;
        const bdaddr_t peer = {{++last, 0x22, 0x22, 0x22, 0x22, 0x22}};
        KT_EXPECT_EQ(t, l2cap_chan_connect(chan, r.psm, 0, &peer, BDADDR_BREDR), 0);
        mutex_lock(&hdev->lock);
        hci_conn* hcon = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &peer);
        KT_EXPECT(t, hcon && hcon->pending_security_level == r.link_level && hcon->auth_req == r.auth);
        mutex_unlock(&hdev->lock);
        sock_release(sock);
    }
    write_lock(&hci_dev_list_lock);
    list_del(&hdev->list);
    write_unlock(&hci_dev_list_lock);
    settle(hdev);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
