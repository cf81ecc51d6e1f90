// Two links never share a connection handle: a link reported up on a
// handle a live link holds (its end lost, or the event wrong) is refused,
// whatever kind of link; a second completion of a link already up changes
// nothing. Found by the HCI fuzz: a cut Disconnection Complete left a
// link that a later LE link's handle met (a duplicate device name).
#include <net/bluetooth/hci_core.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr bdaddr_t first = {{0x01, 0x00, 0x5a, 0x5a, 0x5a, 0x5a}};
constexpr bdaddr_t second = {{0x02, 0x00, 0x5a, 0x5a, 0x5a, 0x5a}};

// Connection Complete: status, handle, address, ACL, no encryption.
void acl_up(hci_dev* hdev, const bdaddr_t& ba, u16 handle) {
    u8 ev[11] = {0};
    put_le16(handle, ev + 1);
    memcpy(ev + 3, &ba, 6);
    ev[9] = ACL_LINK;
    ctl_event(hdev, 0x03, ev, sizeof ev);
}

// LE Connection Complete of a link the peer made to our advertising.
void le_up(hci_dev* hdev, const bdaddr_t& ba, u16 handle) {
    u8 ev[19] = {0x01, 0x00};
    put_le16(handle, ev + 2);
    ev[4] = 0x01;  // peripheral
    memcpy(ev + 6, &ba, 6);
    put_le16(0x0018, ev + 12);
    put_le16(0x0048, ev + 16);
    ctl_event(hdev, 0x3e, ev, sizeof ev);
}

hci_conn* outgoing(hci_dev* hdev, const bdaddr_t& ba) {
    mutex_lock(&hdev->lock);
    hci_conn* c = hci_conn_add(hdev, ACL_LINK, &ba);
    if (c) {
        c->state = BT_CONN_CONNECTING;
        c->out = true;
    }
    mutex_unlock(&hdev->lock);
    return c;
}

unsigned links(hci_dev* hdev) {
    unsigned n = 0;
    for (hci_conn* c : list_entries<&hci_conn::list>(&hdev->conn_hash.list)) n += c != nullptr;
    return n;
}

}  // namespace

KTEST_SUITE(conn_handles_unique) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* a = outgoing(hdev, first);
    KT_ASSERT(t, a);
    acl_up(hdev, first, 0x002a);
    KT_EXPECT_EQ(t, a->state, BT_CONN_CONFIG);
    KT_EXPECT_EQ(t, a->handle, 0x002a);

    // An LE link on that handle, and an ACL attempt completed on it.
    le_up(hdev, second, 0x002a);
    KT_EXPECT(t, !hci_conn_hash_lookup_ba(hdev, LE_LINK, &second));
    hci_conn* b = outgoing(hdev, second);
    KT_ASSERT(t, b);
    acl_up(hdev, second, 0x002a);
    KT_EXPECT(t, !hci_conn_hash_lookup_ba(hdev, ACL_LINK, &second));
    KT_EXPECT_EQ(t, links(hdev), 1u);
    KT_EXPECT(t, hci_conn_hash_lookup_handle(hdev, 0x002a) == a);

    // The first link's completion again, on another handle.
    acl_up(hdev, first, 0x002b);
    KT_EXPECT_EQ(t, a->handle, 0x002a);

    // Another handle is taken as usual.
    le_up(hdev, second, 0x002c);
    hci_conn* le = hci_conn_hash_lookup_ba(hdev, LE_LINK, &second);
    KT_EXPECT(t, le && le->handle == 0x002c && le->state == BT_CONN_CONNECTED);

    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// What a completed link is set up with: an incoming link that may pair
// the legacy way (no key stored) is kept 60 s once idle, not 2 s, so the
// user can give a PIN; a controller before 2.0 is told the packet types
// of a link the peer made.
KTEST_SUITE(acl_complete_setup) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    constexpr u8 key[16] = {1};
    struct row {
        bool out, key_stored;
        u8 hci_ver;
        u16 delay;
        bool ptype_sent;
    } static constexpr rows[] = {
        {false, false, 6, 60000, false},
        {false, true, 6, 2000, false},
        {true, false, 6, 2000, false},
        {false, true, 2, 2000, true},
        {true, true, 2, 2000, false},
    };
    for (const row& r : rows) {
        hdev->hci_ver = r.hci_ver;
        mutex_lock(&hdev->lock);
        hci_link_keys_clear(hdev);
        if (r.key_stored) hci_add_link_key(hdev, nullptr, &first, key, HCI_LK_COMBINATION, 4, nullptr);
        mutex_unlock(&hdev->lock);
        hci_conn* c = outgoing(hdev, first);
        KT_ASSERT(t, c);
        c->out = r.out;
        ctl.ncmds = 0;
        acl_up(hdev, first, 0x0030);
        KT_EXPECT_EQ(t, c->state, BT_CONN_CONFIG);
        KT_EXPECT_EQ(t, c->disconnect_delay, r.delay);
        bool ptype = false;
        for (unsigned i = 0; i < ctl.ncmds; ++i) ptype |= ctl.cmds[i].opcode == HCI_OP_CHANGE_CONN_PTYPE;
        KT_EXPECT_EQ(t, ptype, r.ptype_sent);
        mutex_lock(&hdev->lock);
        hci_conn_hash_flush(hdev);
        mutex_unlock(&hdev->lock);
    }
    mutex_lock(&hdev->lock);
    hci_link_keys_clear(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// A new link leaves sniff that we put it in when data is to go (until the
// peer picks a mode itself); an LE link of a device unpaired while it was
// up takes the device's connection parameters with it when it goes.
KTEST_SUITE(link_lifetime_flags) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    hci_conn* c = outgoing(hdev, first);
    KT_ASSERT(t, c);
    acl_up(hdev, first, 0x0033);
    c->mode = HCI_CM_SNIFF;
    ctl.ncmds = 0;
    hci_conn_enter_active_mode(c, 0);
    settle(hdev);
    bool exit_sniff = false;
    for (unsigned i = 0; i < ctl.ncmds; ++i) exit_sniff |= ctl.cmds[i].opcode == HCI_OP_EXIT_SNIFF_MODE;
    KT_EXPECT(t, exit_sniff);

    mutex_lock(&hdev->lock);
    hci_conn* le = hci_conn_add(hdev, LE_LINK, &second);
    KT_ASSERT(t, le);
    le->dst_type = 0;
    KT_EXPECT(t, hci_conn_params_add(hdev, &second, 0));
    set_bit(LF_PARAM_REMOVAL_PENDING, &le->link_flags);
    hci_conn_del(le);
    KT_EXPECT(t, !hci_conn_params_lookup(hdev, &second, 0));
    hci_conn_hash_flush(hdev);
    hci_conn_params_clear_all(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// Disconnecting a link we are master of first asks the peer's clock
// offset (kept for the next page); the ioctls show every link-mode bit.
KTEST_SUITE(disconnect_and_link_mode) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    struct row {
        u8 type, role;
        bool clock_asked;
    } static constexpr rows[] = {{ACL_LINK, 0, true}, {ACL_LINK, 1, false}, {LE_LINK, 0, false}};
    for (const row& r : rows) {
        mutex_lock(&hdev->lock);
        hci_conn* c = hci_conn_add(hdev, r.type, &first);
        mutex_unlock(&hdev->lock);
        KT_ASSERT(t, c);
        c->handle = 0x0040;
        c->role = r.role;
        c->state = BT_CONN_CONNECTED;
        ctl.ncmds = 0;
        hci_disconnect(c, 0x13);
        settle(hdev);
        int clock = -1, disc = -1;
        for (unsigned i = 0; i < ctl.ncmds; ++i) {
            if (ctl.cmds[i].opcode == HCI_OP_READ_CLOCK_OFFSET && clock < 0) clock = static_cast<int>(i);
            if (ctl.cmds[i].opcode == HCI_OP_DISCONNECT && disc < 0) disc = static_cast<int>(i);
        }
        KT_EXPECT_EQ(t, clock >= 0, r.clock_asked);
        KT_EXPECT(t, disc >= 0 && disc > clock);
        mutex_lock(&hdev->lock);
        hci_conn_hash_flush(hdev);
        mutex_unlock(&hdev->lock);
    }
    mutex_lock(&hdev->lock);
    hci_conn* c = hci_conn_add(hdev, ACL_LINK, &first);
    mutex_unlock(&hdev->lock);
    KT_ASSERT(t, c);
    c->role = 1;
    struct bit {
        int flag;
        u32 mode;
    } static constexpr bits[] = {{LF_AUTH, 0x0002}, {LF_ENCRYPT, 0x0004}, {LF_SECURE, 0x0020}, {LF_FIPS, 0x0040}};
    for (const bit& b : bits) {
        c->link_flags = 0;
        set_bit(b.flag, &c->link_flags);
        KT_EXPECT_EQ(t, get_link_mode(c), b.mode);
    }
    c->role = 0;
    c->link_flags = 0;
    KT_EXPECT_EQ(t, get_link_mode(c), 0x0001u);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

// The last hold of a link gone: one still being made is given up (an
// outgoing ACL only where the controller can cancel a page), one up is
// disconnected, one in any other state is closed.
KTEST_SUITE(idle_teardown_by_state) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    struct row {
        u8 type;
        bool out;
        u16 state;
        u8 hci_ver;
        u16 opcode;  // 0: none of these sent
        u16 state_after;
    } static constexpr rows[] = {
        {ACL_LINK, true, BT_CONN_CONNECTING, 2, HCI_OP_CREATE_CONN_CANCEL, BT_CONN_CONNECTING},
        {ACL_LINK, true, BT_CONN_CONNECT_WAIT, 1, 0, BT_CONN_CONNECT_WAIT},
        {LE_LINK, true, BT_CONN_CONNECTING, 6, HCI_OP_LE_CREATE_CONN_CANCEL, BT_CONN_CONNECTING},
        {SCO_LINK, false, BT_CONN_CONNECT_WAIT, 6, HCI_OP_REJECT_SYNC_CONN_REQ, BT_CONN_CONNECT_WAIT},
        {ACL_LINK, true, BT_OPEN, 6, 0, BT_CONN_CLOSED},
        {ACL_LINK, true, BT_CONN_CONNECTED, 6, HCI_OP_DISCONNECT, BT_CONN_DISCONN},
    };
    static constexpr u16 watched[] = {HCI_OP_CREATE_CONN_CANCEL, HCI_OP_LE_CREATE_CONN_CANCEL,
                                      HCI_OP_REJECT_SYNC_CONN_REQ, HCI_OP_DISCONNECT};
    const u8 ver = hdev->hci_ver;
    for (const row& r : rows) {
        hdev->hci_ver = r.hci_ver;
        mutex_lock(&hdev->lock);
        hci_conn* c = hci_conn_add(hdev, r.type, &first);
        mutex_unlock(&hdev->lock);
        KT_ASSERT(t, c);
        c->out = r.out;
        c->state = r.state;
        c->handle = 0x0041;
        ctl.ncmds = 0;
        hci_conn_hold(c);
        hci_conn_drop(c);
        flush_delayed_work(&c->disconnect_work);
        settle(hdev);
        u16 sent = 0;
        for (unsigned i = 0; i < ctl.ncmds && !sent; ++i)
            for (u16 op : watched) sent = ctl.cmds[i].opcode == op ? op : sent;
        if (!KT_EXPECT_EQ(t, sent, r.opcode) | !KT_EXPECT_EQ(t, c->state, r.state_after))
            printk("link type %u state %u\n", r.type, r.state);
        mutex_lock(&hdev->lock);
        hci_conn_hash_flush(hdev);
        mutex_unlock(&hdev->lock);
    }
    hdev->hci_ver = ver;
    // A link of a kind no protocol takes is named in the log.
    mutex_lock(&hdev->lock);
    hci_conn* odd = hci_conn_add(hdev, 0x7f, &second);
    mutex_unlock(&hdev->lock);
    KT_ASSERT(t, odd);
    printk("ktest-mark: odd link\n");
    hci_connect_cfm(odd, 0);
    KT_EXPECT_EQ(t, log_count("unknown link type 127", "ktest-mark: odd link"), 1);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    KT_EXPECT_EQ(t, log_count("unknown link type 127", "ktest-mark: odd link"), 2);
    scripted_controller_down(hdev);
}
