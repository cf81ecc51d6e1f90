// A voice link asked for while its ACL sleeps in sniff mode: the ACL is
// woken first, and the voice link is set up when the mode change comes.
#include <net/bluetooth/hci_core.h>
#include <ulvek/err.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

constexpr u16 handle = 0x0071;

bool sent(u16 opcode) {
    for (unsigned i = 0; i < ctl.ncmds; i++)
        if (ctl.cmds[i].opcode == opcode) return true;
    return false;
}

}  // namespace

KTEST_SUITE(sco_connect_in_sniff) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    const bdaddr_t peer = {{1, 2, 3, 4, 5, 0x71}};
    hci_conn* acl = ctl_link_up(hdev, ACL_LINK, peer, handle, 0);
    KT_ASSERT(t, acl);
    set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    acl->mode = HCI_CM_SNIFF;
    ctl.ncmds = 0;
    mutex_lock(&hdev->lock);
    hci_conn* sco = hci_connect_sco(hdev, SCO_LINK, &peer, 0x0060);
    mutex_unlock(&hdev->lock);
    KT_ASSERT(t, !IS_ERR(sco));
    settle(hdev);
    KT_EXPECT(t, sent(HCI_OP_EXIT_SNIFF_MODE));
    KT_EXPECT(t, !sent(HCI_OP_ADD_SCO));
    // Mode Change: status 0, the handle, active mode, interval 0.
    u8 ev[6] = {0};
    put_le16(handle, ev + 1);
    ctl_event(hdev, HCI_EV_MODE_CHANGE, ev, sizeof ev);
    KT_EXPECT(t, sent(HCI_OP_ADD_SCO));
    mutex_lock(&hdev->lock);
    hci_conn_drop(sco);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
