// Raising a BR/EDR link's security: the key the link was authenticated
// with decides whether it is good enough for the level asked (then only
// encryption may be missing) or the link authenticates again; an
// authentication asked for on a link that is not encrypted is followed by
// its encryption.
#include <net/bluetooth/hci_core.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "scripted_controller.h"

namespace {

enum : u8 { NONE = 0, AUTH = 1, ENC = 2 };
constexpr u16 AUTH_REQUESTED = 0x0411, SET_ENCRYPT = 0x0413;

// The first security command sent since the counters were cleared.
u16 first_security_cmd() {
    for (unsigned i = 0; i < ctl.ncmds; i++)
        if (ctl.cmds[i].opcode == AUTH_REQUESTED || ctl.cmds[i].opcode == SET_ENCRYPT) return ctl.cmds[i].opcode;
    return 0;
}

}  // namespace

KTEST_SUITE(conn_security_key_types) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    ctl.status_ops[0] = AUTH_REQUESTED;
    ctl.status_ops[1] = SET_ENCRYPT;
    hci_conn* hcon = ctl_link_up(hdev, ACL_LINK, {{0x61, 6, 6, 6, 6, 6}}, 0x0080, 0);
    KT_ASSERT(t, hcon);
    // What the link has (authenticated, encrypted), its key and PIN
    // length, the level it is at and the one asked: the result and the
    // command sent (0: none).
    static constexpr struct {
        u8 has, key, pin_len, at, asked;
        int ret;
        u16 cmd;
    } rows[] = {
        {AUTH, HCI_LK_UNAUTH_COMBINATION_P192, 0, SECURITY_LOW, SECURITY_MEDIUM, 0, SET_ENCRYPT},  // key enough
        {AUTH | ENC, HCI_LK_UNAUTH_COMBINATION_P192, 0, SECURITY_MEDIUM, SECURITY_HIGH, 0, AUTH_REQUESTED},
        {AUTH | ENC, HCI_LK_DEBUG_COMBINATION, 0, SECURITY_LOW, SECURITY_MEDIUM, 0, AUTH_REQUESTED},
        {AUTH | ENC, 0x01, 0, SECURITY_LOW, SECURITY_MEDIUM, 0, AUTH_REQUESTED},  // a unit key
        {AUTH | ENC, HCI_LK_COMBINATION, 16, SECURITY_MEDIUM, SECURITY_HIGH, 1, 0},
        {AUTH | ENC, HCI_LK_COMBINATION, 4, SECURITY_MEDIUM, SECURITY_HIGH, 0, AUTH_REQUESTED},
        {AUTH | ENC, HCI_LK_AUTH_COMBINATION_P192, 0, SECURITY_HIGH, SECURITY_HIGH, 1, 0},
        {AUTH | ENC, HCI_LK_AUTH_COMBINATION_P192, 0, SECURITY_HIGH, SECURITY_FIPS, 0, AUTH_REQUESTED},
        {AUTH | ENC, HCI_LK_AUTH_COMBINATION_P256, 0, SECURITY_HIGH, SECURITY_FIPS, 1, 0},
        {AUTH | ENC, HCI_LK_UNAUTH_COMBINATION_P256, 0, SECURITY_MEDIUM, SECURITY_MEDIUM, 1, 0},
        {NONE, 0xff, 0, SECURITY_LOW, SECURITY_MEDIUM, 0, AUTH_REQUESTED},
        {NONE, 0xff, 0, SECURITY_LOW, SECURITY_SDP, 1, 0},
        {NONE, 0xff, 0, SECURITY_LOW, SECURITY_LOW, 1, 0},  // no simple pairing on either side
    };
    for (const auto& r : rows) {
        hcon->link_flags = 0;
        if (r.has & AUTH) set_bit(LF_AUTH, &hcon->link_flags);
        if (r.has & ENC) set_bit(LF_ENCRYPT, &hcon->link_flags);
        hcon->key_type = r.key;
        hcon->pin_len = r.pin_len;
        hcon->security_level = hcon->pending_security_level = r.at;
        ctl.ncmds = 0;
        KT_EXPECT_EQ(t, hci_conn_security(hcon, r.asked, 0x04, true), r.ret);
        settle(hdev);
        KT_EXPECT_EQ(t, first_security_cmd(), r.cmd);
        // Authentication on a link not yet encrypted is followed by encryption.
        if (r.cmd == AUTH_REQUESTED && !(r.has & ENC)) KT_EXPECT(t, test_bit(LF_ENCRYPT_PENDING, &hcon->link_flags));
    }
    // The requirement asked keeps the protection against a man in the
    // middle that the link asked for before.
    hcon->link_flags = 0;
    hcon->security_level = hcon->pending_security_level = SECURITY_LOW;
    hcon->auth_req = 0x03;
    hci_conn_security(hcon, SECURITY_MEDIUM, 0x04, true);
    KT_EXPECT_EQ(t, hcon->auth_req, 0x05);
    settle(hdev);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}
