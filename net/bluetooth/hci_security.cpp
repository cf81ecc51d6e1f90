// BR/EDR pairing and link security as the controller runs them: the
// events that ask the host for a decision (PIN, link key, IO capability,
// confirmation, passkey, out-of-band data) and those that report a
// result (authentication, encryption, keys). What needs the user goes to
// the management interface, which answers later; the rest is answered at
// once. Every handler checks the length it reads.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/jiffies.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>

#include "hci_internal.h"

namespace {

// Takes hdev->lock when built and releases it at the end of the scope, so the early returns in the
// handlers need no unlock of their own. The mutex can sleep and is not recursive: code that runs
// under a guard must not build a second one for the same controller.
struct lock_guard {
    explicit lock_guard(hci_dev* h) : hdev(h) { mutex_lock(&hdev->lock); }
    ~lock_guard() { mutex_unlock(&hdev->lock); }
    hci_dev* hdev;
};

// Simple pairing counts only with both ends behind it: the device flag is this host's setting, the
// link flag is what is known of the peer. With either missing the link is treated as a legacy one.
bool ssp_both(hci_conn* conn) {
    return test_bit(HCI_SSP_ENABLED, &conn->hdev->dev_flags) && test_bit(LF_SSP_ENABLED, &conn->link_flags);
}

// For commands whose whole parameter block is the peer's address, 6 bytes.
void send_addr(hci_dev* hdev, u16 opcode, const bdaddr_t* ba) { hci_send_cmd(hdev, opcode, 6, ba); }

// Asks for encryption to be switched on (0x01). This only starts the change; the outcome arrives
// in encrypt_change_evt, which settles the state and tells the waiting layers.
void set_encrypt(hci_conn* conn) {
    u8 cp[3];
    put_le16(conn->handle, cp);
    cp[2] = 0x01;
    hci_send_cmd(conn->hdev, HCI_OP_SET_CONN_ENCRYPT, sizeof cp, cp);
}

// Finds the ACL link from the address that opens the parameters. Null means either a packet under
// 6 bytes or an unknown peer, so a caller that reads nothing past the address needs no length
// check of its own.
hci_conn* acl_by_addr(hci_dev* hdev, const skbuff* skb) {
    if (skb->len < 6) return nullptr;
    bdaddr_t ba;
    memcpy(&ba, skb->data, 6);
    return hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
}

// The key on the link says which level the link reaches.
void conn_set_key(hci_conn* conn, u8 key_type, u8 pin_len) {
    // This type says that the key was renewed, not what kind it is, so the recorded type, PIN
    // length and level stay.
    if (key_type == HCI_LK_CHANGED_COMBINATION) return;
    conn->pin_len = pin_len;
    conn->key_type = key_type;
    // Only the pending level is set here. It becomes security_level once authentication,
    // encryption or a key refresh succeeds.
    switch (key_type) {
    case HCI_LK_COMBINATION:
        // A legacy key is as strong as its PIN: 16 characters give SECURITY_HIGH, 6 give
        // SECURITY_MEDIUM.
        conn->pending_security_level = pin_len == 16 ? SECURITY_HIGH : SECURITY_MEDIUM;
        break;
    case HCI_LK_UNAUTH_COMBINATION_P192:
    case HCI_LK_UNAUTH_COMBINATION_P256: conn->pending_security_level = SECURITY_MEDIUM; break;
    case HCI_LK_AUTH_COMBINATION_P192: conn->pending_security_level = SECURITY_HIGH; break;
    case HCI_LK_AUTH_COMBINATION_P256: conn->pending_security_level = SECURITY_FIPS; break;
    // Other types, a debug key among them, leave the pending level as it was.
    default: break;
    }
}

// Hold and drop leave the reference count unchanged. The drop comes last so that, if it gives up
// the last reference, the countdown to disconnection starts with the new delay.
void hold_with_delay(hci_conn* conn, u16 ms) {
    hci_conn_hold(conn);
    conn->disconnect_delay = ms;
    hci_conn_drop(conn);
}

void auth_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 3) return;
    const u8 status = skb->data[0];
    lock_guard g(hdev);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1));
    if (!conn) return;
    if (!status) {
        // Repeating authentication on a legacy link raises nothing: LF_AUTH and security_level
        // keep their old values although the status is success.
        if (!ssp_both(conn) && test_bit(LF_REAUTH_PENDING, &conn->link_flags)) {
            bt_info("re-auth of legacy device is not possible.\n");
        } else {
            set_bit(LF_AUTH, &conn->link_flags);
            conn->security_level = conn->pending_security_level;
        }
    } else {
        mgmt_auth_failed(conn, status);
    }
    // The request is over whether it succeeded or not. simple_pair_complete_evt reads
    // LF_AUTH_PENDING to tell whether one of ours is still running.
    clear_bit(LF_AUTH_PENDING, &conn->link_flags);
    clear_bit(LF_REAUTH_PENDING, &conn->link_flags);
    if (conn->state == BT_CONN_CONFIG) {
        // During setup a link with simple pairing is not connected until it is encrypted, so
        // success leaves the last step to encrypt_change_evt. A failure or a legacy link ends
        // setup here, and the drop gives back the reference that setup held.
        if (!status && ssp_both(conn)) {
            set_encrypt(conn);
        } else {
            conn->state = BT_CONN_CONNECTED;
            hci_connect_cfm(conn, status);
            hci_conn_drop(conn);
        }
    } else {
        hci_auth_cfm(conn, status);
        hci_conn_hold(conn);
        conn->disconnect_delay = 2000;
        hci_conn_drop(conn);
    }
    // Encryption was asked for while authentication was still running. It can start now; after a
    // failure it will not, so the flag is cleared and the waiters are told with encrypt 0.
    if (test_bit(LF_ENCRYPT_PENDING, &conn->link_flags)) {
        if (!status) {
            set_encrypt(conn);
        } else {
            clear_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
            hci_encrypt_cfm(conn, status, 0);
        }
    }
}

void encrypt_change_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 4) return;
    const u8 status = skb->data[0];
    const u8 encrypt = skb->data[3];
    lock_guard g(hdev);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1));
    if (!conn) return;
    if (!status) {
        if (encrypt) {
            // Encryption works from a key both ends hold, so a link that has switched it on counts
            // as authenticated too.
            set_bit(LF_AUTH, &conn->link_flags);
            set_bit(LF_ENCRYPT, &conn->link_flags);
            conn->security_level = conn->pending_security_level;
            if (conn->key_type == HCI_LK_AUTH_COMBINATION_P256) set_bit(LF_FIPS, &conn->link_flags);
            // On BR/EDR the value 0x02 means AES-CCM and 0x01 means E0. LE has AES-CCM as its one
            // cipher, so there any nonzero value will do.
            if ((conn->type == ACL_LINK && encrypt == 0x02) || conn->type == LE_LINK)
                set_bit(LF_AES_CCM, &conn->link_flags);
        } else {
            // LF_AUTH and security_level stay, as switching encryption off does not undo the
            // authentication.
            clear_bit(LF_ENCRYPT, &conn->link_flags);
            clear_bit(LF_AES_CCM, &conn->link_flags);
        }
    }
    // After a failed LE encryption the current resolvable private address counts as used up, so a
    // fresh one is due.
    if (status && conn->type == LE_LINK) set_bit(HCI_RPA_EXPIRED, &hdev->dev_flags);
    clear_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
    // An established link that fails to encrypt is closed with 0x05, authentication failure, and
    // hci_encrypt_cfm is not called for it.
    if (status && conn->state == BT_CONN_CONNECTED) {
        hci_disconnect(conn, 0x05);
        hci_conn_drop(conn);
        return;
    }
    if (conn->state == BT_CONN_CONFIG) {
        if (!status) conn->state = BT_CONN_CONNECTED;
        // Secure-connections-only mode accepts nothing less than AES-CCM with an authenticated
        // P-256 key. With status 0, LF_AES_CCM set and an authenticated P-192 key, weak is true
        // and the connection is reported as failed with 0x05.
        const bool weak = test_bit(HCI_SC_ONLY, &hdev->dev_flags) &&
                          (!test_bit(LF_AES_CCM, &conn->link_flags) ||
                           conn->key_type != HCI_LK_AUTH_COMBINATION_P256);
        hci_connect_cfm(conn, weak ? 0x05 : status);
        hci_conn_drop(conn);
        return;
    }
    hci_encrypt_cfm(conn, status, encrypt);
}

void change_link_key_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 3) return;
    lock_guard g(hdev);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1));
    if (!conn) return;
    if (!skb->data[0]) set_bit(LF_SECURE, &conn->link_flags);
    clear_bit(LF_AUTH_PENDING, &conn->link_flags);
    hci_key_change_cfm(conn, skb->data[0]);
}

void key_refresh_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 3) return;
    const u8 status = skb->data[0];
    lock_guard g(hdev);
    hci_conn* conn = hci_conn_hash_lookup_handle(hdev, get_le16(skb->data + 1));
    if (!conn || conn->type != LE_LINK) return;  // BR/EDR refreshes end with Authentication Complete
    // The link stays encrypted through a refresh, so the level changes and LF_ENCRYPT is left
    // alone.
    if (!status) conn->security_level = conn->pending_security_level;
    clear_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
    if (status && conn->state == BT_CONN_CONNECTED) {
        hci_disconnect(conn, 0x05);
        hci_conn_drop(conn);
        return;
    }
    if (conn->state == BT_CONN_CONFIG) {
        if (!status) conn->state = BT_CONN_CONNECTED;
        hci_connect_cfm(conn, status);
        hci_conn_drop(conn);
    } else {
        hci_auth_cfm(conn, status);
        hold_with_delay(conn, 2000);
    }
}

void pin_code_request_evt(hci_dev* hdev, skbuff* skb) {
    lock_guard g(hdev);
    hci_conn* conn = acl_by_addr(hdev, skb);
    if (!conn) return;
    // Somebody may have to type the PIN, so an established link gets 60 seconds before it can be
    // closed as idle.
    if (conn->state == BT_CONN_CONNECTED) hold_with_delay(conn, 60000);
    // A host that is not bondable refuses at once, unless it started the authentication itself.
    // Otherwise management is also told whether SECURITY_HIGH is wanted, since conn_set_key grants
    // that only for a 16-character PIN.
    if (!test_bit(HCI_BONDABLE, &hdev->dev_flags) && !test_bit(LF_AUTH_INITIATOR, &conn->link_flags))
        send_addr(hdev, HCI_OP_PIN_CODE_NEG_REPLY, &conn->dst);
    else if (test_bit(HCI_MGMT, &hdev->dev_flags))
        mgmt_pin_code_request(hdev, &conn->dst, conn->pending_security_level == SECURITY_HIGH);
}

void link_key_request_evt(hci_dev* hdev, skbuff* skb) {
    if (!test_bit(HCI_MGMT, &hdev->dev_flags) || skb->len < 6) return;
    bdaddr_t ba;
    memcpy(&ba, skb->data, 6);
    lock_guard g(hdev);
    link_key* key = hci_find_link_key(hdev, &ba);
    // The negative reply lets the controller go on to a new pairing instead of waiting for a key.
    if (!key) {
        send_addr(hdev, HCI_OP_LINK_KEY_NEG_REPLY, &ba);
        return;
    }
    // With no link found the key is still sent; there are just no requirements to hold it against.
    if (hci_conn* conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba)) {
        // The key about to be used is an old one. link_key_notify_evt sets the flag when a new one
        // is made.
        clear_bit(LF_NEW_LINK_KEY, &conn->link_flags);
        const bool unauth = key->type == HCI_LK_UNAUTH_COMBINATION_P192 || key->type == HCI_LK_UNAUTH_COMBINATION_P256;
        const bool weak_pin = key->type == HCI_LK_COMBINATION && key->pin_len < 16 &&
                              (conn->pending_security_level == SECURITY_HIGH ||
                               conn->pending_security_level == SECURITY_FIPS);
        // A stored key too weak for what is wanted now is held back, so that pairing runs again
        // and can make a better one. An unauthenticated key fails when our requirement has the
        // MITM bit: auth_req 0x05 refuses it, 0x04 accepts it, and 0xff means no requirement is
        // set yet. A legacy key fails when its PIN is under 16 and HIGH or FIPS is pending.
        if ((unauth && conn->auth_req != 0xff && (conn->auth_req & 0x01)) || weak_pin) {
            send_addr(hdev, HCI_OP_LINK_KEY_NEG_REPLY, &ba);
            return;
        }
        conn_set_key(conn, key->type, key->pin_len);
    }
    u8 cp[22];
    memcpy(cp, &ba, 6);
    memcpy(cp + 6, key->val, 16);
    hci_send_cmd(hdev, HCI_OP_LINK_KEY_REPLY, sizeof cp, cp);
}

void link_key_notify_evt(hci_dev* hdev, skbuff* skb) {
    // Address 6, key 16 and type 1 make 23 bytes, which puts the type at offset 22.
    if (skb->len < 23) return;
    const u8* val = skb->data + 6;
    const u8 type = skb->data[22];
    lock_guard g(hdev);
    hci_conn* conn = acl_by_addr(hdev, skb);
    if (!conn) return;
    hold_with_delay(conn, 2000);
    set_bit(LF_NEW_LINK_KEY, &conn->link_flags);
    // The event carries no PIN length, so the one already recorded on the connection is used.
    conn_set_key(conn, type, conn->pin_len);
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    bool persistent;
    link_key* key = hci_add_link_key(hdev, conn, &conn->dst, val, type, conn->pin_len, &persistent);
    if (!key) return;
    // The call above ignored this type. The stored entry knows the kind of key, so the connection
    // takes its type and PIN length from there.
    if (type == HCI_LK_CHANGED_COMBINATION) conn_set_key(conn, key->type, key->pin_len);
    mgmt_new_link_key(hdev, key, persistent);
    // A debug key is reported (with its hint) but not kept.
    if (key->type == HCI_LK_DEBUG_COMBINATION && !test_bit(HCI_KEEP_DEBUG_KEYS, &hdev->dev_flags)) {
        // Readers may still be on the list under RCU, so the entry is unlinked now and freed after
        // a grace period. Reporting it to management has to come before this.
        list_del_rcu(&key->list);
        kfree_rcu(key, rcu);
        return;
    }
    // LF_FLUSH_KEY marks a key that is not to outlive the connection. It is written both ways,
    // because an earlier pairing on the same link may have left it set.
    if (persistent)
        clear_bit(LF_FLUSH_KEY, &conn->link_flags);
    else
        set_bit(LF_FLUSH_KEY, &conn->link_flags);
}

// An all-zero hash or randomizer stands for a value that was not supplied.
bool nonzero(const u8* v) {
    for (int i = 0; i < 16; ++i)
        if (v[i]) return true;
    return false;
}

bool sc_in_use(hci_dev* hdev) { return lmp_sc_capable(hdev) && test_bit(HCI_SC_ENABLED, &hdev->dev_flags); }

// What the IO capability reply says of out-of-band data user space handed
// over for the peer: worth saying when we page, or the peer has some too.
u8 oob_present(hci_dev* hdev, hci_conn* conn) {
    const oob_data* d = hci_find_remote_oob_data(hdev, &conn->dst, BDADDR_BREDR);
    if (!d || (!conn->out && !test_bit(LF_REMOTE_OOB, &conn->link_flags))) return 0x00;
    // Secure-connections-only mode counts just the P-256 pair (0x02); otherwise the stored present
    // byte says what there is. Without secure connections only the P-192 pair is usable, so P-256
    // data alone gives 0x00.
    if (sc_in_use(hdev)) {
        if (test_bit(HCI_SC_ONLY, &hdev->dev_flags))
            return nonzero(d->hash256) && nonzero(d->rand256) ? 0x02 : 0x00;
        return d->present;
    }
    return nonzero(d->hash192) && nonzero(d->rand192) ? 0x01 : 0x00;
}

void io_capa_request_evt(hci_dev* hdev, skbuff* skb) {
    lock_guard g(hdev);
    hci_conn* conn = acl_by_addr(hdev, skb);
    if (!conn) return;
    // Only a controller doing simple pairing asks this: the peer does too.
    set_bit(LF_SSP_ENABLED, &conn->link_flags);
    hci_conn_hold(conn);  // until Simple Pairing Complete
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) return;
    if (!test_bit(HCI_BONDABLE, &hdev->dev_flags) && !test_bit(LF_AUTH_INITIATOR, &conn->link_flags) &&
        conn->peer_auth_req != 0x00 && conn->peer_auth_req != 0x01) {
        // We are not bondable, did not start this, and the peer wants bonding or has not said. A
        // peer asking for no bonding (0x00 or 0x01) goes on to the normal reply.
        u8 cp[7];
        memcpy(cp, &conn->dst, 6);
        cp[6] = 0x18;  // pairing not allowed
        hci_send_cmd(hdev, HCI_OP_IO_CAPABILITY_NEG_REPLY, sizeof cp, cp);
        return;
    }
    u8 cp[9];
    memcpy(cp, &conn->dst, 6);
    cp[6] = conn->io_cap == 0x04 ? 0x01 : conn->io_cap;  // KeyboardDisplay is not a BR/EDR value
    u8 auth = conn->auth_req;
    // 0xff means the peer's IO capability has not arrived, as when we start the pairing. MITM
    // protection is then asked for if we have any input or output and want more than no bonding:
    // 0x04 becomes 0x05.
    if (conn->peer_auth_req == 0xff) {
        if (conn->io_cap != 0x03 && auth != 0x00) auth |= 0x01;
    } else if (conn->peer_auth_req == 0x00 || conn->peer_auth_req == 0x01) {
        // A peer that wants no bonding is followed, with our MITM bit added: peer 0x00 and ours
        // 0x05 give 0x01.
        auth = static_cast<u8>(conn->peer_auth_req | (conn->auth_req & 0x01));
    } else if (conn->peer_io_cap != 0x03 && conn->io_cap != 0x03) {
        // Both ends have some input or output, so MITM protection is possible and gets asked for:
        // peer 0x02 becomes 0x03.
        auth = conn->peer_auth_req | 0x01;
    } else {
        // One end has no input or output, so the peer's MITM bit is dropped and ours kept: peer
        // 0x05 and ours 0x04 give 0x04.
        auth = static_cast<u8>((conn->peer_auth_req & ~0x01) | (conn->auth_req & 0x01));
    }
    // Keeping just the MITM bit turns a bonding value into its no-bonding form: 0x05 becomes 0x01.
    if (!test_bit(HCI_BONDABLE, &hdev->dev_flags)) auth &= 0x01;
    // Stored because user_confirm_request_evt reads our MITM wish from it.
    conn->auth_req = auth;
    cp[7] = oob_present(hdev, conn);
    cp[8] = auth;
    hci_send_cmd(hdev, HCI_OP_IO_CAPABILITY_REPLY, sizeof cp, cp);
}

void io_capa_reply_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 9) return;
    lock_guard g(hdev);
    hci_conn* conn = acl_by_addr(hdev, skb);
    if (!conn) return;
    // Both values shape our own reply when the peer started the pairing, and later the choice
    // between asking the user and accepting.
    conn->peer_io_cap = skb->data[6];
    conn->peer_auth_req = skb->data[8];
    if (skb->data[7]) set_bit(LF_REMOTE_OOB, &conn->link_flags);
}

void user_confirm_request_evt(hci_dev* hdev, skbuff* skb) {
    if (!test_bit(HCI_MGMT, &hdev->dev_flags) || skb->len < 10) return;
    const u32 passkey = get_le32(skb->data + 6);
    lock_guard g(hdev);
    hci_conn* conn = acl_by_addr(hdev, skb);
    if (!conn) return;
    const bool loc_mitm = conn->auth_req & 0x01;
    const bool rem_mitm = conn->peer_auth_req != 0xff && (conn->peer_auth_req & 0x01);
    // The wanted level needs a confirmed number, which a peer without input and output (0x03)
    // cannot give, so this is refused without asking the user.
    if (conn->pending_security_level > SECURITY_MEDIUM && conn->peer_io_cap == 0x03) {
        send_addr(hdev, HCI_OP_USER_CONFIRM_NEG_REPLY, &conn->dst);
        return;
    }
    u8 hint = 0;
    // True when no MITM wish can be met: each side either has none or faces an end without input
    // and output. With loc_mitm set, rem_mitm clear and peer_io_cap 0x03 it holds; with
    // peer_io_cap 0x01 it does not, and the user compares the numbers with hint 0.
    if ((!loc_mitm || conn->peer_io_cap == 0x03) && (!rem_mitm || conn->io_cap == 0x03)) {
        if (!test_bit(LF_AUTH_PENDING, &conn->link_flags) && conn->io_cap != 0x03 && (loc_mitm || rem_mitm)) {
            hint = 1;  // the peer started: the user still says yes
        } else {
            if (hdev->auto_accept_delay)
                queue_delayed_work(hdev->wq, &conn->auto_accept_work, msecs_to_jiffies(hdev->auto_accept_delay));
            else
                send_addr(hdev, HCI_OP_USER_CONFIRM_REPLY, &conn->dst);
            return;
        }
    }
    mgmt_user_confirm_request(hdev, &conn->dst, ACL_LINK, 0, passkey, hint);
}

void user_passkey_request_evt(hci_dev* hdev, skbuff* skb) {
    if (!test_bit(HCI_MGMT, &hdev->dev_flags) || skb->len < 6) return;
    bdaddr_t ba;
    memcpy(&ba, skb->data, 6);
    mgmt_user_passkey_request(hdev, &ba, ACL_LINK, 0);
}

void remote_oob_data_request_evt(hci_dev* hdev, skbuff* skb) {
    if (!test_bit(HCI_MGMT, &hdev->dev_flags) || skb->len < 6) return;
    bdaddr_t ba;
    memcpy(&ba, skb->data, 6);
    lock_guard g(hdev);
    const oob_data* d = hci_find_remote_oob_data(hdev, &ba, BDADDR_BREDR);
    if (!d) {
        send_addr(hdev, HCI_OP_REMOTE_OOB_DATA_NEG_REPLY, &ba);
    } else if (sc_in_use(hdev)) {
        // The address and four 16-byte values make 70 bytes: the P-192 pair at 6 and 22, the P-256
        // pair at 38 and 54.
        u8 cp[70];
        memcpy(cp, &ba, 6);
        if (test_bit(HCI_SC_ONLY, &hdev->dev_flags)) {
            // The P-192 values are held back in this mode, and zeros go in their place.
            memset(cp + 6, 0, 32);
        } else {
            memcpy(cp + 6, d->hash192, 16);
            memcpy(cp + 22, d->rand192, 16);
        }
        memcpy(cp + 38, d->hash256, 16);
        memcpy(cp + 54, d->rand256, 16);
        hci_send_cmd(hdev, HCI_OP_REMOTE_OOB_EXT_DATA_REPLY, sizeof cp, cp);
    } else {
        u8 cp[38];
        memcpy(cp, &ba, 6);
        memcpy(cp + 6, d->hash192, 16);
        memcpy(cp + 22, d->rand192, 16);
        hci_send_cmd(hdev, HCI_OP_REMOTE_OOB_DATA_REPLY, sizeof cp, cp);
    }
}

void simple_pair_complete_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 7) return;
    const u8 status = skb->data[0];
    bdaddr_t ba;
    memcpy(&ba, skb->data + 1, 6);
    lock_guard g(hdev);
    hci_conn* conn = hci_conn_hash_lookup_ba(hdev, ACL_LINK, &ba);
    if (!conn) return;
    // Back to "not known yet", the value io_capa_request_evt tests, so the next pairing does not
    // work from an old requirement.
    conn->peer_auth_req = 0xff;
    // With our own request pending, Authentication Complete reports it.
    if (!test_bit(LF_AUTH_PENDING, &conn->link_flags) && status) mgmt_auth_failed(conn, status);
    // Gives back the hold taken in io_capa_request_evt.
    hci_conn_drop(conn);
}

void user_passkey_notify_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 10) return;
    hci_conn* conn = acl_by_addr(hdev, skb);
    if (!conn) return;
    // Keypress events carry no passkey, so keypress_notify_evt reports this stored number again
    // with each new count.
    conn->passkey_shown = get_le32(skb->data + 6);
    conn->passkey_digits = 0;
    if (test_bit(HCI_MGMT, &hdev->dev_flags))
        mgmt_user_passkey_notify(hdev, &conn->dst, conn->type, 0, conn->passkey_shown, 0);
}

void keypress_notify_evt(hci_dev* hdev, skbuff* skb) {
    if (skb->len < 7) return;
    hci_conn* conn = acl_by_addr(hdev, skb);
    if (!conn) return;
    switch (skb->data[6]) {
    case 0: conn->passkey_digits = 0; return;  // entry started
    case 1: ++conn->passkey_digits; break;
    case 2: --conn->passkey_digits; break;
    case 3: conn->passkey_digits = 0; break;
    case 4: return;  // entry completed
    default: break;
    }
    if (test_bit(HCI_MGMT, &hdev->dev_flags))
        mgmt_user_passkey_notify(hdev, &conn->dst, conn->type, 0, conn->passkey_shown, conn->passkey_digits);
}

}  // namespace

// False means only that the event is not one of these, so the caller can try elsewhere. True does
// not mean success: a short packet or an unknown link gives true as well. The buffer is not freed
// here.
bool hci_security_event(hci_dev* hdev, u8 event, skbuff* skb) {
    switch (event) {
    case HCI_EV_AUTH_COMPLETE: auth_complete_evt(hdev, skb); break;
    case HCI_EV_ENCRYPT_CHANGE: encrypt_change_evt(hdev, skb); break;
    case HCI_EV_CHANGE_LINK_KEY_COMPLETE: change_link_key_complete_evt(hdev, skb); break;
    case HCI_EV_KEY_REFRESH_COMPLETE: key_refresh_complete_evt(hdev, skb); break;
    case HCI_EV_PIN_CODE_REQ: pin_code_request_evt(hdev, skb); break;
    case HCI_EV_LINK_KEY_REQ: link_key_request_evt(hdev, skb); break;
    case HCI_EV_LINK_KEY_NOTIFY: link_key_notify_evt(hdev, skb); break;
    case HCI_EV_IO_CAPA_REQUEST: io_capa_request_evt(hdev, skb); break;
    case HCI_EV_IO_CAPA_REPLY: io_capa_reply_evt(hdev, skb); break;
    case HCI_EV_USER_CONFIRM_REQUEST: user_confirm_request_evt(hdev, skb); break;
    case HCI_EV_USER_PASSKEY_REQUEST: user_passkey_request_evt(hdev, skb); break;
    case HCI_EV_REMOTE_OOB_DATA_REQUEST: remote_oob_data_request_evt(hdev, skb); break;
    case HCI_EV_SIMPLE_PAIR_COMPLETE: simple_pair_complete_evt(hdev, skb); break;
    case HCI_EV_USER_PASSKEY_NOTIFY: user_passkey_notify_evt(hdev, skb); break;
    case HCI_EV_KEYPRESS_NOTIFY: keypress_notify_evt(hdev, skb); break;
    default: return false;
    }
    return true;
}
