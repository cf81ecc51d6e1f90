// LE connection attempts end by themselves: as central the controller is
// told to stop once the attempt's time is up, so that a device waited for
// that stopped advertising does not hold the one attempt the controller
// runs; as peripheral the directed advertising stops and the attempt
// fails with the advertising time-out.
#include <net/bluetooth/hci_core.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../hci_internal.h"
#include "scripted_controller.h"

namespace {

constexpr bdaddr_t self = {{0x01, 0x00, 0x00, 0xaa, 0xbb, 0xcc}};
constexpr bdaddr_t gone = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
constexpr bdaddr_t other = {{0x21, 0x22, 0x33, 0x44, 0x55, 0x66}};

// The commands sent with `opcode` since `from`; the last one's parameters.
unsigned sent(u16 opcode, unsigned from, const sent_cmd** last = nullptr) {
    unsigned n = 0;
    for (unsigned i = from; i < ctl.ncmds; i++)
        if (ctl.cmds[i].opcode == opcode) {
            ++n;
            if (last) *last = &ctl.cmds[i];
        }
    return n;
}

constinit int connect_status = -1;
void on_connect(hci_conn*, u8 status) { connect_status = status; }

hci_dev* le_controller() {
    hci_dev* hdev = scripted_controller_up();
    if (!hdev) return nullptr;
    set_bit(HCI_MGMT, &hdev->dev_flags);
    set_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    set_bit(HCI_BREDR_ENABLED, &hdev->dev_flags);
    hdev->bdaddr = self;
    hdev->adv_channel_map = 0x07;
    // LE Create Connection is answered as a real controller answers it.
    ctl.status_ops[0] = HCI_OP_LE_CREATE_CONN;
    return hdev;
}

void le_meta(hci_dev* hdev, const u8* params, u8 len) { ctl_event(hdev, 0x3e, params, len); }

// `who` is a device to connect to whenever it advertises.
hci_conn_params* wait_for(hci_dev* hdev, const bdaddr_t& who) {
    mutex_lock(&hdev->lock);
    hci_conn_params* p = hci_conn_params_add(hdev, &who, 0);
    if (p) {
        p->auto_connect = HCI_AUTO_CONN_ALWAYS;
        list_add(&p->action, &hdev->pend_le_conns);
    }
    mutex_unlock(&hdev->lock);
    return p;
}

// A connectable advertisement of `who`, with no data.
void advertises(hci_dev* hdev, const bdaddr_t& who) {
    u8 adv[12] = {0x02, 1, 0x00 /* ADV_IND */, 0x00};
    memcpy(adv + 4, &who, 6);
    adv[10] = 0;                      // no data
    adv[11] = static_cast<u8>(-60);  // RSSI
    le_meta(hdev, adv, sizeof adv);
    settle(hdev);
}

// `who` is waited for and advertises: the attempt for it runs, held by
// its parameters (none if it does not).
hci_conn_params* attempting(hci_dev* hdev, const bdaddr_t& who) {
    hci_conn_params* p = wait_for(hdev, who);
    if (!p) return nullptr;
    advertises(hdev, who);
    return p->conn && p->conn->state == BT_CONN_CONNECTING ? p : nullptr;
}

void clear_all(hci_dev* hdev) {
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    hci_conn_params_clear_all(hdev);
    mutex_unlock(&hdev->lock);
}

}  // namespace

// A device waited for advertises once and is gone: the attempt made for it
// is cancelled after its 2 s, the controller's failed completion ends it,
// and an attempt at another device then runs instead of finding the
// controller busy.
KTEST_SUITE(le_connect_central_timeout) {
    hci_dev* hdev = le_controller();
    KT_ASSERT(t, hdev);
    hci_conn_params* p = attempting(hdev, gone);
    KT_ASSERT(t, p);
    KT_EXPECT_EQ(t, sent(HCI_OP_LE_CREATE_CONN, 0), 1u);
    // Not before its time.
    msleep(1500);
    settle(hdev);
    KT_EXPECT_EQ(t, sent(HCI_OP_LE_CREATE_CONN_CANCEL, 0), 0u);
    msleep(700);
    settle(hdev);
    KT_EXPECT_EQ(t, sent(HCI_OP_LE_CREATE_CONN_CANCEL, 0), 1u);
    // The cancelled attempt's completion: unknown connection.
    u8 done[19] = {0x01, 0x02};
    memcpy(done + 6, &gone, 6);
    le_meta(hdev, done, sizeof done);
    KT_EXPECT(t, !p->conn);
    KT_EXPECT_EQ(t, hci_conn_num(hdev, LE_LINK), 0u);
    mutex_lock(&hdev->lock);
    hci_conn* c = hci_connect_le(hdev, &other, 0, SECURITY_LOW, HCI_LE_CONN_TIMEOUT_MS, 0);
    const bool ran = !IS_ERR(c);
    if (ran) hci_conn_drop(c);
    mutex_unlock(&hdev->lock);
    clear_all(hdev);
    KT_EXPECT(t, ran);
    scripted_controller_down(hdev);
}

// While the box is peripheral on an LE link, a device waited for is not
// connected to when it advertises; once that link is gone, it is.
KTEST_SUITE(le_autoconnect_not_while_peripheral) {
    hci_dev* hdev = le_controller();
    KT_ASSERT(t, hdev);
    hci_conn_params* p = wait_for(hdev, gone);
    KT_ASSERT(t, p);
    KT_ASSERT(t, ctl_link_up(hdev, LE_LINK, other, 0x0045, 1));
    advertises(hdev, gone);
    KT_EXPECT_EQ(t, sent(HCI_OP_LE_CREATE_CONN, 0), 0u);
    KT_EXPECT(t, !p->conn);
    const u8 gone_link[4] = {0x00, 0x45, 0x00, 0x13};
    ctl_event(hdev, 0x05, gone_link, sizeof gone_link);
    advertises(hdev, gone);
    KT_EXPECT_EQ(t, sent(HCI_OP_LE_CREATE_CONN, 0), 1u);
    clear_all(hdev);
    scripted_controller_down(hdev);
}

// As peripheral the box advertises straight at the peer (connectable
// directed, its address and type), not while it scans actively; with no
// answer in time the advertising stops and the attempt fails with the
// advertising time-out.
KTEST_SUITE(le_connect_peripheral_directed) {
    hci_dev* hdev = le_controller();
    KT_ASSERT(t, hdev);
    mutex_lock(&hdev->lock);
    set_bit(HCI_LE_SCAN, &hdev->dev_flags);
    hdev->le_scan_type = 0x01;
    hci_conn* busy = hci_connect_le(hdev, &other, 1, SECURITY_LOW, 300, 1);
    mutex_unlock(&hdev->lock);
    KT_EXPECT(t, IS_ERR(busy) && PTR_ERR(busy) == -EBUSY);
    KT_EXPECT_EQ(t, hci_conn_num(hdev, LE_LINK), 0u);
    clear_bit(HCI_LE_SCAN, &hdev->dev_flags);

    mutex_lock(&hdev->lock);
    hci_conn* c = hci_connect_le(hdev, &other, 1, SECURITY_LOW, 300, 1);
    mutex_unlock(&hdev->lock);
    KT_ASSERT(t, !IS_ERR(c));
    c->on_connect = on_connect;
    settle(hdev);
    const sent_cmd* params = nullptr;
    KT_ASSERT(t, sent(HCI_OP_LE_SET_ADV_PARAM, 0, &params) == 1);
    KT_EXPECT_EQ(t, params->params[4], 0x01);  // connectable directed
    KT_EXPECT_EQ(t, params->params[5], 0x00);  // our public address
    KT_EXPECT_EQ(t, params->params[6], 0x01);  // at a random address
    KT_EXPECT(t, !memcmp(params->params + 7, &other, 6));
    KT_EXPECT_EQ(t, params->params[13], 0x07);
    const sent_cmd* enable = nullptr;
    KT_EXPECT(t, sent(HCI_OP_LE_SET_ADV_ENABLE, 0, &enable) == 1 && enable->params[0] == 0x01);
    KT_EXPECT(t, test_bit(HCI_LE_ADV, &hdev->dev_flags));
    KT_EXPECT_EQ(t, c->role, 1);
    KT_EXPECT_EQ(t, c->state, BT_CONN_CONNECTING);
    const unsigned mark = ctl.ncmds;
    msleep(400);
    settle(hdev);
    KT_EXPECT(t, sent(HCI_OP_LE_SET_ADV_ENABLE, mark, &enable) == 1 && enable->params[0] == 0x00);
    KT_EXPECT_EQ(t, connect_status, HCI_ERROR_ADVERTISING_TIMEOUT);
    KT_EXPECT_EQ(t, hci_conn_num(hdev, LE_LINK), 0u);
    scripted_controller_down(hdev);
}

// The host's copy of the controller's white list holds only what the
// controller took: an add it refuses (its list full) leaves the device
// out, so the next background scan offers it again instead of filtering
// on a list that lacks it.
KTEST_SUITE(le_white_list_follows_controller) {
    hci_dev* hdev = le_controller();
    KT_ASSERT(t, hdev);
    hdev->le_white_list_size = 4;
    KT_ASSERT(t, wait_for(hdev, gone));
    auto scan = [&](u8 status) {
        ctl.status = status;
        const unsigned from = ctl.ncmds;
        mutex_lock(&hdev->lock);
        hci_update_background_scan(hdev);
        mutex_unlock(&hdev->lock);
        settle(hdev);
        return sent(HCI_OP_LE_ADD_TO_WHITE_LIST, from);
    };
    auto listed = [&] {
        mutex_lock(&hdev->lock);
        const bool in = hci_bdaddr_list_lookup(&hdev->le_white_list, &gone, 0) != nullptr;
        mutex_unlock(&hdev->lock);
        return in;
    };
    KT_EXPECT_EQ(t, scan(0x07), 1u);  // Memory Capacity Exceeded
    KT_EXPECT(t, !listed());
    KT_EXPECT_EQ(t, scan(0x00), 1u);
    KT_EXPECT(t, listed());
    ctl.status = 0;
    clear_all(hdev);
    scripted_controller_down(hdev);
}

// A controller closed while an attempt for a device waited for runs
// keeps the device's entry but forgets the attempt and the waiting: the
// link is gone, and nothing is left on the action lists of a controller
// that is down.
KTEST_SUITE(le_close_clears_pending_actions) {
    hci_dev* hdev = le_controller();
    KT_ASSERT(t, hdev);
    hci_conn_params* p = attempting(hdev, gone);
    KT_ASSERT(t, p);
    hdev->amp_status = 1;
    hci_dev_hold(hdev);  // the open's reference, which the close drops
    KT_EXPECT_EQ(t, hci_dev_do_close(hdev), 0);
    KT_EXPECT(t, !test_bit(HCI_UP, &hdev->flags));
    KT_EXPECT(t, !p->conn);
    KT_EXPECT(t, list_empty(&p->action));
    KT_EXPECT(t, list_empty(&hdev->pend_le_conns));
    KT_EXPECT(t, hci_conn_params_lookup(hdev, &gone, 0) == p);
    KT_EXPECT_EQ(t, hci_conn_num(hdev, LE_LINK), 0u);
    KT_EXPECT_EQ(t, hdev->amp_status, 0);
    clear_all(hdev);
    scripted_controller_down(hdev);
}
