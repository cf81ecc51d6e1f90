// The Security Manager: pairing over an LE link's fixed channel 0x0006,
// legacy pairing (a temporary key, confirm and random values, a short-term
// key) and Secure Connections (P-256 public keys, a Diffie-Hellman key and
// its checks), with the user asked as both sides' input and output allow
// (a confirmation, a passkey shown on one side and typed on the other, or
// two numbers compared); then encryption and the long-term key kept by
// both sides. A pairing that stalls for 30 s ends its link. Every value on the wire is least
// significant byte first; the cipher works most significant byte first.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/workqueue.h>

#include "ecc.h"
#include "hci_internal.h"
#include "smp.h"

namespace {

enum : u8 {
    SMP_CMD_PAIRING_REQ = 0x01,
    SMP_CMD_PAIRING_RSP = 0x02,
    SMP_CMD_PAIRING_CONFIRM = 0x03,
    SMP_CMD_PAIRING_RANDOM = 0x04,
    SMP_CMD_PAIRING_FAIL = 0x05,
    SMP_CMD_ENCRYPT_INFO = 0x06,
    SMP_CMD_MASTER_IDENT = 0x07,
    SMP_CMD_IDENT_INFO = 0x08,
    SMP_CMD_IDENT_ADDR_INFO = 0x09,
    SMP_CMD_SIGN_INFO = 0x0a,
    SMP_CMD_SECURITY_REQ = 0x0b,
    SMP_CMD_PUBLIC_KEY = 0x0c,
    SMP_CMD_DHKEY_CHECK = 0x0d,
};
enum : u8 {
    SMP_PASSKEY_ENTRY_FAILED = 0x01,
    SMP_AUTH_REQUIREMENTS = 0x03,
    SMP_CONFIRM_FAILED = 0x04,
    SMP_PAIRING_NOTSUPP = 0x05,
    SMP_ENC_KEY_SIZE = 0x06,
    SMP_CMD_NOTSUPP = 0x07,
    SMP_UNSPECIFIED = 0x08,
    SMP_INVALID_PARAMS = 0x0a,
    SMP_DHKEY_CHECK_FAILED = 0x0b,
    SMP_NUMERIC_COMP_FAILED = 0x0c,
    SMP_CROSS_TRANSP_NOT_ALLOWED = 0x0e,
};
constexpr u8 SMP_AUTH_MITM = 0x04;
constexpr u8 IO_NO_INPUT_OUTPUT = 0x03;
constexpr unsigned kPairingTimeoutMs = 30000;
constexpr u8 kPasskeyRounds = 20;

// How the user takes part, by the two sides' input and output.
enum method_kind : u8 {
    JUST_WORKS = 0x00,
    JUST_CFM = 0x01,
    REQ_PASSKEY = 0x02,  // the user types the passkey here
    CFM_PASSKEY = 0x03,  // legacy: shown here; Secure Connections: numbers compared
    DSP_PASSKEY = 0x05,  // Secure Connections: shown here, typed on the peer
    OVERLAP = 0xff,
};
// [remote][local] IO capability.
constexpr u8 gen_method[5][5] = {
    {JUST_WORKS, JUST_CFM, REQ_PASSKEY, JUST_WORKS, REQ_PASSKEY},
    {JUST_WORKS, JUST_CFM, REQ_PASSKEY, JUST_WORKS, REQ_PASSKEY},
    {CFM_PASSKEY, CFM_PASSKEY, REQ_PASSKEY, JUST_WORKS, CFM_PASSKEY},
    {JUST_WORKS, JUST_CFM, JUST_WORKS, JUST_WORKS, JUST_CFM},
    {CFM_PASSKEY, CFM_PASSKEY, REQ_PASSKEY, JUST_WORKS, OVERLAP},
};
constexpr u8 sc_method[5][5] = {
    {JUST_WORKS, JUST_CFM, REQ_PASSKEY, JUST_WORKS, REQ_PASSKEY},
    {JUST_WORKS, CFM_PASSKEY, REQ_PASSKEY, JUST_WORKS, CFM_PASSKEY},
    {DSP_PASSKEY, DSP_PASSKEY, REQ_PASSKEY, JUST_WORKS, DSP_PASSKEY},
    {JUST_WORKS, JUST_CFM, JUST_WORKS, JUST_WORKS, JUST_CFM},
    {DSP_PASSKEY, CFM_PASSKEY, REQ_PASSKEY, JUST_WORKS, CFM_PASSKEY},
};
u8 method_of(const u8 (&table)[5][5], u8 remote_io, u8 local_io) {
    return remote_io > 4 || local_io > 4 ? u8{JUST_CFM} : table[remote_io][local_io];
}

constexpr u8 SMP_AUTH_BONDING = 0x01;
constexpr u8 SMP_AUTH_SC = 0x08;
constexpr u8 SMP_DIST_ENC_KEY = 0x01;
constexpr u8 SMP_DIST_ID_KEY = 0x02;
constexpr u8 SMP_DIST_SIGN = 0x04;
constexpr u8 SMP_DIST_LINK_KEY = 0x08;
constexpr u8 SMP_DIST_ALL = SMP_DIST_ENC_KEY | SMP_DIST_ID_KEY | SMP_DIST_SIGN;
constexpr u8 SMP_MIN_ENC_KEY_SIZE = 7;

// The parameter length of each command (0: not one we take).
constexpr u8 cmd_len(u8 code) {
    switch (code) {
    case SMP_CMD_PAIRING_REQ:
    case SMP_CMD_PAIRING_RSP: return 6;
    case SMP_CMD_PAIRING_CONFIRM:
    case SMP_CMD_PAIRING_RANDOM:
    case SMP_CMD_ENCRYPT_INFO:
    case SMP_CMD_IDENT_INFO:
    case SMP_CMD_SIGN_INFO:
    case SMP_CMD_DHKEY_CHECK: return 16;
    case SMP_CMD_IDENT_ADDR_INFO: return 7;
    case SMP_CMD_PAIRING_FAIL:
    case SMP_CMD_SECURITY_REQ: return 1;
    case SMP_CMD_MASTER_IDENT: return 10;
    case SMP_CMD_PUBLIC_KEY: return 64;
    default: return 0;
    }
}

// One pairing in progress on a link.
struct smp_chan {
    hci_conn* conn;
    bool initiator;
    bool sc;
    u8 preq[7], prsp[7];  // the commands as sent, code included
    u8 tk[16];
    u8 prnd[16], rrnd[16];  // ours and the peer's random values
    u8 pcnf[16];            // the peer's confirm value
    u8 enc_key_size;
    u8 local_pk[64], local_sk[32], remote_pk[64], dhkey[32];
    u8 mackey[16];
    u8 ltk[16];  // the key the link is encrypted with
    u8 link_key[16];  // the BR/EDR key an LE pairing derived, if link_key_made
    bool link_key_made;
    u8 remote_keys;  // keys still owed by the peer
    bool keys_sent;
    bool ltk_ready;  // the short-term or long-term key of this pairing is known
    u8 irk[16];      // the peer's, until its identity address comes
    // The peer's identity, once its address came with its key: the keys
    // of this pairing move to it and are reported at the end, not before.
    bool id_known;
    bdaddr_t id_addr;
    u8 id_type;
    u8 new_keys;     // KEY_* of the keys this pairing stored
    bool complete;
    bool remote_pk_seen;
    bool debug_key;        // one side used the published debug key pair
    u8 method;
    bool mitm;             // the user took part
    bool tk_valid;         // legacy: the temporary key is known
    bool confirm_pending;  // our confirm waits for the user's answer
    bool wait_user;        // a question to the user is open
    bool dhkey_pending;    // responder: the peer's check arrived while the user was asked
    u32 passkey;
    u8 round;              // passkey entry: rounds done
    delayed_work timer;    // ends a stalled pairing
    // The commands that may come next, a bit per code: each is taken once
    // and each handler allows what may follow it, so the mask is the
    // protocol's state.
    unsigned long allow_cmd;
};

void smp_allow(smp_chan* smp, u8 code) { set_bit(code, &smp->allow_cmd); }

smp_chan* chan_of(hci_conn* conn) { return static_cast<smp_chan*>(conn->smp_data); }

// Keys a pairing stored, reported when it completes.
enum : u8 { KEY_LTK = 0x01, KEY_SLAVE_LTK = 0x02, KEY_CSRK = 0x04, KEY_SLAVE_CSRK = 0x08 };

// ---- Sending and ending ----

void smp_send_cmd(hci_conn* conn, u8 code, const void* data, u8 len) {
    u8 frame[4 + 1 + 64];
    put_le16(static_cast<u16>(1 + len), frame);
    put_le16(conn->type == LE_LINK ? L2CAP_CID_SMP : L2CAP_CID_SMP_BREDR, frame + 2);
    frame[4] = code;
    memcpy(frame + 5, data, len);
    l2cap_send_frame(conn, frame, 5u + len);
    // Each command sent gives the peer the whole time again.
    if (smp_chan* smp = chan_of(conn)) mod_delayed_work(system_wq, &smp->timer, msecs_to_jiffies(kPairingTimeoutMs));
}

// The peer (or the user) let the pairing stall: the link goes.
void smp_timeout(work_item* w) {
    smp_chan* smp = container_of(to_delayed_work(w), smp_chan, timer);
    bt_err("SMP: pairing timed out\n");
    hci_disconnect(smp->conn, 0x13);
}

void smp_chan_destroy(hci_conn* conn) {
    smp_chan* smp = chan_of(conn);
    if (!smp) return;
    cancel_delayed_work_sync(&smp->timer);
    // A pairing command of the user's waits for the end, whichever it is.
    mgmt_smp_complete(conn, smp->complete);
    // A key anyone can derive (the debug pair's) is kept only when asked.
    if (smp->debug_key && !test_bit(HCI_KEEP_DEBUG_KEYS, &conn->hdev->dev_flags))
        hci_remove_ltk(conn->hdev, &conn->dst, conn->dst_type);
    // Keys of a pairing that never finished were never reported: they go.
    if (!smp->complete) {
        if (smp->new_keys & (KEY_LTK | KEY_SLAVE_LTK)) hci_remove_ltk(conn->hdev, &conn->dst, conn->dst_type);
        if (smp->id_known) hci_remove_le_identity(conn->hdev, &smp->id_addr, smp->id_type);
    }
    memzero_explicit(smp, sizeof *smp);
    kfree(smp);
    conn->smp_data = nullptr;
}

void smp_failure(hci_conn* conn, u8 reason) {
    if (reason) smp_send_cmd(conn, SMP_CMD_PAIRING_FAIL, &reason, 1);
    clear_bit(LF_ENCRYPT_PENDING, &conn->link_flags);
    if (chan_of(conn)) {
        mgmt_auth_failed(conn, 0x05);
        smp_chan_destroy(conn);
    }
}

smp_chan* smp_chan_create(hci_conn* conn, bool initiator) {
    smp_chan* smp = static_cast<smp_chan*>(kzalloc(sizeof(smp_chan), GFP_KERNEL));
    if (!smp) return nullptr;
    smp->conn = conn;
    smp->initiator = initiator;
    smp_allow(smp, SMP_CMD_PAIRING_FAIL);
    INIT_DELAYED_WORK(&smp->timer, smp_timeout);
    conn->smp_data = smp;
    return smp;
}

// An address of the link, as the peer or we showed it on the air, with its
// type in the seventh byte.
void addr_of(const hci_conn* conn, bool local, u8 out[7]) {
    if (local) {
        memcpy(out, &conn->src, 6);
        out[6] = conn->src_type;
    } else {
        memcpy(out, &conn->air_dst, 6);
        out[6] = conn->air_dst_type;
    }
}

// The initiator's and the responder's addresses, in that order.
void pairing_addrs(const smp_chan* smp, u8 a_init[7], u8 a_resp[7]) {
    addr_of(smp->conn, smp->initiator, a_init);
    addr_of(smp->conn, !smp->initiator, a_resp);
}

int legacy_confirm(smp_chan* smp, const u8 rnd[16], u8 out[16]) {
    u8 ia[7], ra[7];
    pairing_addrs(smp, ia, ra);
    return smp_c1(smp->tk, rnd, smp->preq, smp->prsp, ia[6], reinterpret_cast<const bdaddr_t*>(ia), ra[6],
                  reinterpret_cast<const bdaddr_t*>(ra), out);
}

// Tells management and the key store what the pairing gave.
// Keys are kept across power cycles when both sides asked for bonding.
// Over BR/EDR the link key decides: a debug key, or one the user asked
// to drop with the link, is not kept.
bool bonded(const smp_chan* smp) {
    const hci_conn* conn = smp->conn;
    if (conn->type != LE_LINK)
        return conn->key_type != HCI_LK_DEBUG_COMBINATION && !test_bit(LF_FLUSH_KEY, &conn->link_flags);
    return (smp->preq[3] & SMP_AUTH_BONDING) && (smp->prsp[3] & SMP_AUTH_BONDING);
}

void smp_keys_done(hci_conn* conn, const u8 ltk[16], u8 type, u16 ediv, u64 rand) {
    smp_chan* smp = chan_of(conn);
    if (hci_add_ltk(conn->hdev, &conn->dst, conn->dst_type, type, smp->mitm, ltk, smp->enc_key_size, ediv, rand))
        smp->new_keys |= type == SMP_LTK ? KEY_LTK : KEY_SLAVE_LTK;
}

// The Secure Connections long-term key, which both sides derived.
void sc_add_ltk(smp_chan* smp) {
    smp_keys_done(smp->conn, smp->ltk, smp->debug_key ? SMP_LTK_P256_DEBUG : SMP_LTK_P256, 0, 0);
}

// The pairing's keys, under the peer's identity when it gave one: the
// private address it paired from will not last.
void report_keys(smp_chan* smp) {
    hci_conn* conn = smp->conn;
    hci_dev* hdev = conn->hdev;
    const bool bonding = bonded(smp);
    if (smp->id_known) {
        if (smp_irk* irk = hci_find_irk_by_addr(hdev, &smp->id_addr, smp->id_type)) {
            mgmt_new_irk(hdev, irk, bonding);
            // A peer on its identity address needs no key to resolve it.
            if (bdaddr_is_any(&irk->rpa)) {
                list_del_rcu(&irk->list);
                kfree_rcu(irk, rcu);
            }
        }
        if (conn->type == LE_LINK && (conn->dst_type != smp->id_type || !bacmp_eq(&conn->dst, &smp->id_addr))) {
            hci_move_le_keys(hdev, &conn->dst, conn->dst_type, &smp->id_addr, smp->id_type);
            bacpy(&conn->dst, &smp->id_addr);
            conn->dst_type = smp->id_type;
            l2cap_conn_update_id_addr(conn);
        }
    }
    for (smp_csrk* k : list_entries<&smp_csrk::list>(&hdev->signing_keys)) {
        if (k->addr_type != conn->dst_type || !bacmp_eq(&k->bdaddr, &conn->dst)) continue;
        if (smp->new_keys & (k->master ? KEY_CSRK : KEY_SLAVE_CSRK)) mgmt_new_csrk(hdev, k, bonding);
    }
    for (smp_ltk* k : list_entries<&smp_ltk::list>(&hdev->long_term_keys)) {
        if (k->addr_type != conn->dst_type || !bacmp_eq(&k->bdaddr, &conn->dst)) continue;
        if (smp->new_keys & (k->type == SMP_LTK ? KEY_LTK : KEY_SLAVE_LTK)) mgmt_new_ltk(hdev, k, bonding);
    }
    if (smp->link_key_made) {
        const u8 type = smp->debug_key                            ? HCI_LK_DEBUG_COMBINATION
                        : conn->security_level >= SECURITY_FIPS ? HCI_LK_AUTH_COMBINATION_P256
                                                                : HCI_LK_UNAUTH_COMBINATION_P256;
        if (link_key* k = hci_add_link_key(hdev, nullptr, &conn->dst, smp->link_key, type, 0, nullptr)) {
            mgmt_new_link_key(hdev, k, bonding);
            // Anyone can derive a key of the debug pair's.
            if (type == HCI_LK_DEBUG_COMBINATION && !test_bit(HCI_KEEP_DEBUG_KEYS, &hdev->dev_flags))
                hci_remove_link_key(hdev, &conn->dst);
        }
    }
}

void smp_complete(hci_conn* conn) {
    smp_chan* smp = chan_of(conn);
    smp->complete = true;
    report_keys(smp);
    smp_chan_destroy(conn);
}

// Both sides of a BR/EDR link secured with Secure Connections derive the
// same LE long-term key from its link key (key IDs "tmp2" and "brle",
// least significant byte first).
void ltk_from_link_key(smp_chan* smp) {
    static constexpr u8 tmp2[4] = {'2', 'p', 'm', 't'}, brle[4] = {'e', 'l', 'r', 'b'};
    hci_conn* conn = smp->conn;
    hci_dev* hdev = conn->hdev;
    u8 key[16], type;
    {
        rcu_read_guard g;
        const link_key* k = hci_find_link_key(hdev, &conn->dst);
        if (!k) {
            bt_err("%s No Link Key found to generate LTK\n", hdev->name);
            return;
        }
        memcpy(key, k->val, 16);
        type = k->type;
    }
    if (type == HCI_LK_DEBUG_COMBINATION) smp->debug_key = true;
    u8 t[16];
    const bool ok = !smp_h6(key, tmp2, t) && !smp_h6(t, brle, smp->ltk);
    memzero_explicit(key, sizeof key);
    if (!ok) return;
    smp->mitm = conn->pending_security_level >= SECURITY_FIPS;
    sc_add_ltk(smp);
}

// Our keys, on the encrypted link: the responder's go first, the
// initiator's once it has all of the responder's.
void smp_distribute_keys(hci_conn* conn) {
    smp_chan* smp = chan_of(conn);
    hci_dev* hdev = conn->hdev;
    smp->keys_sent = true;
    // What both PDUs agreed this side gives; a Secure Connections
    // long-term key was derived by both, not handed over.
    u8 own = smp->initiator ? smp->prsp[5] & smp->preq[5] : smp->prsp[6] & smp->preq[6];
    // Over BR/EDR the long-term key comes from the link key instead.
    if (smp->sc && conn->type != LE_LINK && (own & SMP_DIST_ENC_KEY)) ltk_from_link_key(smp);
    // And an LE pairing gives the BR/EDR link key (key IDs "tmp1" and
    // "lebr"); a failure leaves none.
    if (smp->sc && conn->type == LE_LINK && (own & SMP_DIST_LINK_KEY)) {
        static constexpr u8 tmp1[4] = {'1', 'p', 'm', 't'}, lebr[4] = {'r', 'b', 'e', 'l'};
        u8 t[16];
        smp->link_key_made = !smp_h6(smp->ltk, tmp1, t) && !smp_h6(t, lebr, smp->link_key);
    }
    if (smp->sc) own &= static_cast<u8>(~(SMP_DIST_ENC_KEY | SMP_DIST_LINK_KEY));
    if (own & SMP_DIST_ENC_KEY) {
        u8 ltk[16], ident[10];
        get_random_bytes(ltk, 16);
        get_random_bytes(ident, 10);
        smp_send_cmd(conn, SMP_CMD_ENCRYPT_INFO, ltk, 16);
        smp_send_cmd(conn, SMP_CMD_MASTER_IDENT, ident, 10);
        u64 rand = 0;
        for (int i = 0; i < 8; ++i) rand |= static_cast<u64>(ident[2 + i]) << (8 * i);
        smp_keys_done(conn, ltk, SMP_LTK_SLAVE, get_le16(ident), rand);
    }
    if (own & SMP_DIST_ID_KEY) {
        static constexpr u8 none[16] = {};
        if (!memcmp(hdev->irk, none, 16)) get_random_bytes(hdev->irk, 16);  // one per controller, kept
        smp_send_cmd(conn, SMP_CMD_IDENT_INFO, hdev->irk, 16);
        u8 addr[7];
        bdaddr_t id;
        hci_copy_identity_address(hdev, &id, &addr[0]);
        memcpy(addr + 1, &id, 6);
        smp_send_cmd(conn, SMP_CMD_IDENT_ADDR_INFO, addr, 7);
    }
    if (own & SMP_DIST_SIGN) {
        u8 csrk[16];
        get_random_bytes(csrk, 16);
        smp_send_cmd(conn, SMP_CMD_SIGN_INFO, csrk, 16);
        if (hci_add_csrk(hdev, &conn->dst, conn->dst_type, 0, csrk)) smp->new_keys |= KEY_SLAVE_CSRK;
    }
}

// A key arrived: with none left to come, our own go out (initiator) and
// the pairing ends.
u8 keys_progress(hci_conn* conn) {
    smp_chan* smp = chan_of(conn);
    // The peer's keys come in the order encryption, identity, signing.
    if (smp->remote_keys & SMP_DIST_ENC_KEY) {
        smp_allow(smp, SMP_CMD_ENCRYPT_INFO);
        return 0;
    }
    if (smp->remote_keys & SMP_DIST_ID_KEY) {
        smp_allow(smp, SMP_CMD_IDENT_INFO);
        return 0;
    }
    if (smp->remote_keys & SMP_DIST_SIGN) {
        smp_allow(smp, SMP_CMD_SIGN_INFO);
        return 0;
    }
    if (!smp->keys_sent) smp_distribute_keys(conn);
    smp_complete(conn);
    return 0;
}

// Pairing request and response agree on these.
bool agree(smp_chan* smp, const u8* req, const u8* rsp) {
    // Parameters: IO capability, OOB flag, AuthReq, key size, key sets.
    const u8 size = req[3] < rsp[3] ? req[3] : rsp[3];
    if (size < SMP_MIN_ENC_KEY_SIZE || size > 16) return false;
    smp->enc_key_size = size;
    smp->sc = (req[2] & SMP_AUTH_SC) && (rsp[2] & SMP_AUTH_SC);
    return true;
}

// Legacy pairing: our confirm value, on a fresh random value.
u8 smp_confirm(smp_chan* smp) {
    get_random_bytes(smp->prnd, 16);
    u8 cfm[16];
    if (legacy_confirm(smp, smp->prnd, cfm)) return SMP_UNSPECIFIED;
    smp->confirm_pending = false;
    smp_send_cmd(smp->conn, SMP_CMD_PAIRING_CONFIRM, cfm, 16);
    // The central's confirm goes first, so it waits for the peripheral's
    // confirm; the peripheral for the central's random value.
    smp_allow(smp, smp->initiator ? SMP_CMD_PAIRING_CONFIRM : SMP_CMD_PAIRING_RANDOM);
    return 0;
}

u32 random_passkey() {
    u32 v;
    get_random_bytes(&v, sizeof v);
    return v % 1000000;
}

// The AuthReq bits this controller takes part in: the Secure Connections
// and keypress bits only while it has Secure Connections on.
u8 masked_auth(const hci_dev* hdev, u8 auth) {
    return auth & (test_bit(HCI_SC_ENABLED, &hdev->dev_flags) ? 0x1f : 0x07);
}

void raise_pending(hci_conn* conn, u8 level) {
    if (level > conn->pending_security_level) conn->pending_security_level = level;
}

// Protection against a man in the middle needs a method the user takes
// part in; with these capabilities there is none.
bool mitm_impossible(const smp_chan* smp, u8 remote_io, u8 local_io) {
    if (remote_io > 4 || local_io > 4) return true;
    const u8 m = method_of(smp->sc ? sc_method : gen_method, remote_io, local_io);
    return m == JUST_WORKS || m == JUST_CFM;
}

// Legacy pairing: how the temporary key comes (from the pairing request
// and response, IO capability first, AuthReq third).
u8 tk_request(smp_chan* smp) {
    hci_conn* conn = smp->conn;
    const u8* own = smp->initiator ? smp->preq + 1 : smp->prsp + 1;
    const u8* peer = smp->initiator ? smp->prsp + 1 : smp->preq + 1;
    memset(smp->tk, 0, 16);
    smp->tk_valid = false;
    u8 method = (own[2] | peer[2]) & SMP_AUTH_MITM ? method_of(gen_method, peer[0], own[0]) : u8{JUST_CFM};
    if (method == JUST_CFM && (smp->initiator || conn->io_cap == IO_NO_INPUT_OUTPUT)) method = JUST_WORKS;
    if (method == OVERLAP) method = conn->role == 0 ? CFM_PASSKEY : REQ_PASSKEY;
    smp->method = method;
    if (method == JUST_WORKS) {
        smp->tk_valid = true;
        return 0;
    }
    // The user takes part: the key will be authenticated.
    if (method != JUST_CFM) {
        smp->mitm = true;
        raise_pending(conn, SECURITY_HIGH);
    }
    smp->wait_user = method != CFM_PASSKEY;
    if (method == CFM_PASSKEY) {
        smp->passkey = random_passkey();
        put_le32(smp->passkey, smp->tk);
        smp->tk_valid = true;
        mgmt_user_passkey_notify(conn->hdev, &conn->dst, LE_LINK, conn->dst_type, smp->passkey, 0);
    } else if (method == REQ_PASSKEY) {
        mgmt_user_passkey_request(conn->hdev, &conn->dst, LE_LINK, conn->dst_type);
    } else {
        mgmt_user_confirm_request(conn->hdev, &conn->dst, LE_LINK, conn->dst_type, 0, 1);
    }
    return 0;
}

bool sc_send_public_key(smp_chan* smp) {
    if (test_bit(HCI_USE_DEBUG_KEYS, &smp->conn->hdev->dev_flags)) {
        memcpy(smp->local_pk, smp_debug_pk, 64);
        memcpy(smp->local_sk, smp_debug_sk, 32);
        smp->debug_key = true;
    } else {
        // A fresh pair, never by chance the published one.
        do {
            if (!ecc_make_key(smp->local_pk, smp->local_sk)) return false;
        } while (!memcmp(smp->local_sk, smp_debug_sk, 32));
    }
    smp_send_cmd(smp->conn, SMP_CMD_PUBLIC_KEY, smp->local_pk, 64);
    return true;
}

// A pairing request (`req` null) or the response to `req`: what each side
// hands out follows this controller's settings. Bonding keeps the
// long-term and signing keys; our identity goes out only when we use
// private addresses, and the peer's is asked for only when we resolve
// them.
void build_pairing_cmd(smp_chan* smp, const u8* req, u8 cmd[6], u8 auth) {
    hci_dev* hdev = smp->conn->hdev;
    u8 local = 0, remote = 0;
    if (test_bit(HCI_BONDABLE, &hdev->dev_flags)) {
        local = remote = SMP_DIST_ENC_KEY | SMP_DIST_SIGN;
        auth |= SMP_AUTH_BONDING;
    } else {
        auth &= static_cast<u8>(~SMP_AUTH_BONDING);
    }
    if (test_bit(HCI_RPA_RESOLVING, &hdev->dev_flags)) remote |= SMP_DIST_ID_KEY;
    if (test_bit(HCI_PRIVACY, &hdev->dev_flags)) local |= SMP_DIST_ID_KEY;
    // Over BR/EDR the link is paired already: only the keys are asked.
    const bool le = smp->conn->type == LE_LINK;
    if (!test_bit(HCI_SC_ENABLED, &hdev->dev_flags))
        auth &= static_cast<u8>(~SMP_AUTH_SC);
    else if (le && (auth & SMP_AUTH_SC) && test_bit(HCI_SSP_ENABLED, &hdev->dev_flags))
        local |= SMP_DIST_LINK_KEY, remote |= SMP_DIST_LINK_KEY;  // a BR/EDR key from the LE one
    cmd[0] = le ? smp->conn->io_cap : 0;
    cmd[1] = 0x00;  // no out-of-band data
    cmd[2] = le ? masked_auth(hdev, auth) : 0;
    cmd[3] = 16;
    if (!req) {
        cmd[4] = local;
        cmd[5] = remote;
        smp->remote_keys = remote;
    } else {
        cmd[4] = req[4] & remote;
        cmd[5] = req[5] & local;
        smp->remote_keys = cmd[4];
    }
}

// ---- Commands ----

// A pairing request over BR/EDR, its response built: only on a link
// whose encryption is of the Secure Connections kind, unless forced for
// testing; then our keys go at once.
u8 bredr_pairing_req(smp_chan* smp) {
    hci_conn* conn = smp->conn;
    if (!test_bit(LF_AES_CCM, &conn->link_flags) && !test_bit(DF_FORCE_BREDR_SMP, &conn->hdev->debug_flags))
        return SMP_CROSS_TRANSP_NOT_ALLOWED;
    if (!agree(smp, smp->preq + 1, smp->prsp + 1)) return SMP_ENC_KEY_SIZE;
    smp->sc = true;
    smp->remote_keys &= static_cast<u8>(~(SMP_DIST_ENC_KEY | SMP_DIST_LINK_KEY));
    smp->initiator = false;
    smp_send_cmd(conn, SMP_CMD_PAIRING_RSP, smp->prsp + 1, 6);
    smp_distribute_keys(conn);
    return keys_progress(conn);
}

u8 pairing_req(hci_conn* conn, const u8* p) {
    if (conn->role != 1) return SMP_CMD_NOTSUPP;
    // The context is there already when our security request asked for
    // this pairing.
    smp_chan* smp = chan_of(conn);
    if (!smp && !(smp = smp_chan_create(conn, false))) return SMP_UNSPECIFIED;
    const u8 auth = masked_auth(conn->hdev, p[2]);
    if (!test_bit(HCI_BONDABLE, &conn->hdev->dev_flags) && (auth & SMP_AUTH_BONDING)) return SMP_PAIRING_NOTSUPP;
    if (test_bit(HCI_SC_ONLY, &conn->hdev->dev_flags) && !(auth & SMP_AUTH_SC)) return SMP_AUTH_REQUIREMENTS;
    smp->preq[0] = SMP_CMD_PAIRING_REQ;
    memcpy(smp->preq + 1, p, 6);
    u8* rsp = smp->prsp + 1;
    smp->prsp[0] = SMP_CMD_PAIRING_RSP;
    // The initiator's requirements answered in kind.
    build_pairing_cmd(smp, p, rsp, auth);
    if (conn->type != LE_LINK) return bredr_pairing_req(smp);
    smp->sc = rsp[2] & SMP_AUTH_SC;
    // Secure Connections derive the long-term key (and link key) on both sides.
    if (smp->sc) smp->remote_keys &= static_cast<u8>(~(SMP_DIST_ENC_KEY | SMP_DIST_LINK_KEY));
    // What the initiator asked for is what the link must reach.
    if (conn->io_cap != IO_NO_INPUT_OUTPUT && (auth & SMP_AUTH_MITM))
        raise_pending(conn, auth & SMP_AUTH_SC ? SECURITY_FIPS : SECURITY_HIGH);
    else
        raise_pending(conn, SECURITY_MEDIUM);
    if (conn->pending_security_level >= SECURITY_HIGH && mitm_impossible(smp, p[0], conn->io_cap))
        return SMP_AUTH_REQUIREMENTS;
    if (!agree(smp, smp->preq + 1, rsp)) return SMP_ENC_KEY_SIZE;
    smp->initiator = false;
    smp_send_cmd(conn, SMP_CMD_PAIRING_RSP, rsp, 6);
    if (smp->sc) {
        smp_allow(smp, SMP_CMD_PUBLIC_KEY);
        return 0;
    }
    smp_allow(smp, SMP_CMD_PAIRING_CONFIRM);
    return tk_request(smp) ? SMP_UNSPECIFIED : 0;
}

u8 pairing_rsp(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    if (conn->role != 0) return SMP_CMD_NOTSUPP;
    smp->prsp[0] = SMP_CMD_PAIRING_RSP;
    memcpy(smp->prsp + 1, p, 6);
    if (!agree(smp, smp->preq + 1, p)) return SMP_ENC_KEY_SIZE;
    if (test_bit(HCI_SC_ONLY, &conn->hdev->dev_flags) && !(masked_auth(conn->hdev, p[2]) & SMP_AUTH_SC))
        return SMP_AUTH_REQUIREMENTS;
    if (conn->type != LE_LINK) {
        smp->sc = true;
        smp->remote_keys &= p[5] & static_cast<u8>(~(SMP_DIST_ENC_KEY | SMP_DIST_LINK_KEY));
        return keys_progress(conn);  // the responder's keys first
    }
    // Without Secure Connections the best a key can be is authenticated.
    if (!smp->sc && conn->pending_security_level > SECURITY_HIGH) conn->pending_security_level = SECURITY_HIGH;
    if (conn->pending_security_level >= SECURITY_HIGH && mitm_impossible(smp, p[0], smp->preq[1]))
        return SMP_AUTH_REQUIREMENTS;
    smp->remote_keys &= p[5];
    if (smp->sc) {
        smp->remote_keys &= static_cast<u8>(~(SMP_DIST_ENC_KEY | SMP_DIST_LINK_KEY));
        smp_allow(smp, SMP_CMD_PUBLIC_KEY);
        return sc_send_public_key(smp) ? 0 : SMP_UNSPECIFIED;
    }
    if (tk_request(smp)) return SMP_UNSPECIFIED;
    smp->confirm_pending = true;
    return smp->tk_valid ? smp_confirm(smp) : 0;
}

u8 sc_check_value(smp_chan* smp, bool local, u8 out[16]);
u8 sc_derive(smp_chan* smp);

// ---- Secure Connections: the user's part ----

bool sc_passkey_method(const smp_chan* smp) { return smp->method == REQ_PASSKEY || smp->method == DSP_PASSKEY; }

// One bit of the passkey per round, committed to with a fresh random value.
u8 sc_round_bit(const smp_chan* smp) { return static_cast<u8>(((smp->passkey >> smp->round) & 1) | 0x80); }

u8 sc_send_confirm(smp_chan* smp, u8 z) {
    get_random_bytes(smp->prnd, 16);
    u8 cfm[16];
    if (smp_f4(smp->local_pk, smp->remote_pk, smp->prnd, z, cfm)) return SMP_UNSPECIFIED;
    smp->confirm_pending = false;
    smp_send_cmd(smp->conn, SMP_CMD_PAIRING_CONFIRM, cfm, 16);
    // The initiator's confirm is answered by the responder's; the
    // responder's by the initiator's random value.
    smp_allow(smp, smp->initiator ? SMP_CMD_PAIRING_CONFIRM : SMP_CMD_PAIRING_RANDOM);
    return 0;
}

u8 sc_send_check(smp_chan* smp) {
    u8 e[16];
    if (u8 r = sc_check_value(smp, true, e)) return r;
    smp_send_cmd(smp->conn, SMP_CMD_DHKEY_CHECK, e, 16);
    // The initiator checks first; the responder's check answers it.
    if (smp->initiator) smp_allow(smp, SMP_CMD_DHKEY_CHECK);
    return 0;
}

// Both public keys known: the method, and the first step it takes.
u8 sc_start(smp_chan* smp) {
    hci_conn* conn = smp->conn;
    const u8* own = smp->initiator ? smp->preq + 1 : smp->prsp + 1;
    const u8* peer = smp->initiator ? smp->prsp + 1 : smp->preq + 1;
    u8 method = (own[2] | peer[2]) & SMP_AUTH_MITM ? method_of(sc_method, peer[0], own[0]) : u8{JUST_WORKS};
    if (method == JUST_CFM && smp->initiator) method = JUST_WORKS;
    smp->method = method;
    smp->mitm = method != JUST_WORKS && method != JUST_CFM;
    // Only a responder comparing numbers (or with nothing to compare)
    // speaks first: everyone else waits for a confirm value.
    if (smp->initiator || sc_passkey_method(smp)) smp_allow(smp, SMP_CMD_PAIRING_CONFIRM);
    switch (method) {
    case DSP_PASSKEY:
        smp->passkey = random_passkey();
        smp->round = 0;
        mgmt_user_passkey_notify(conn->hdev, &conn->dst, LE_LINK, conn->dst_type, smp->passkey, 0);
        return smp->initiator ? sc_send_confirm(smp, sc_round_bit(smp)) : 0;
    case REQ_PASSKEY:
        smp->wait_user = true;
        mgmt_user_passkey_request(conn->hdev, &conn->dst, LE_LINK, conn->dst_type);
        return 0;
    default:
        // The responder commits to its random value first.
        return smp->initiator ? 0 : sc_send_confirm(smp, 0);
    }
}

// The random values are out: the numbers to compare, or the check.
u8 sc_compare(smp_chan* smp) {
    if (smp->method == JUST_WORKS) return smp->initiator ? sc_send_check(smp) : 0;
    const u8* ia_x = smp->initiator ? smp->local_pk : smp->remote_pk;
    const u8* ra_x = smp->initiator ? smp->remote_pk : smp->local_pk;
    const u8* na = smp->initiator ? smp->prnd : smp->rrnd;
    const u8* nb = smp->initiator ? smp->rrnd : smp->prnd;
    u32 value;
    if (smp_g2(ia_x, ra_x, na, nb, &value)) return SMP_UNSPECIFIED;
    smp->wait_user = true;
    mgmt_user_confirm_request(smp->conn->hdev, &smp->conn->dst, LE_LINK, smp->conn->dst_type, value, 0);
    return 0;
}

// Passkey entry, one round: the peer's confirm, then its random value.
u8 sc_round_confirm(smp_chan* smp) {
    if (smp->wait_user) {
        smp->confirm_pending = true;
        return 0;
    }
    smp_allow(smp, SMP_CMD_PAIRING_RANDOM);
    if (smp->initiator) {
        smp_send_cmd(smp->conn, SMP_CMD_PAIRING_RANDOM, smp->prnd, 16);
        return 0;
    }
    return sc_send_confirm(smp, sc_round_bit(smp));
}

u8 sc_round_random(smp_chan* smp) {
    u8 cfm[16];
    if (smp_f4(smp->remote_pk, smp->local_pk, smp->rrnd, sc_round_bit(smp), cfm)) return SMP_UNSPECIFIED;
    if (memcmp(cfm, smp->pcnf, 16)) return SMP_CONFIRM_FAILED;
    if (!smp->initiator) smp_send_cmd(smp->conn, SMP_CMD_PAIRING_RANDOM, smp->prnd, 16);
    if (++smp->round < kPasskeyRounds) {
        if (smp->initiator) return sc_send_confirm(smp, sc_round_bit(smp));
        smp_allow(smp, SMP_CMD_PAIRING_CONFIRM);
        return 0;
    }
    if (u8 r = sc_derive(smp)) return r;
    if (smp->initiator) return sc_send_check(smp);
    smp_allow(smp, SMP_CMD_DHKEY_CHECK);
    return 0;
}

u8 public_key(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    if (!smp || !smp->sc || smp->remote_pk_seen) return SMP_CMD_NOTSUPP;
    // A key that is no point of the curve ends the pairing here.
    if (!ecc_valid_public_key(p)) return SMP_INVALID_PARAMS;
    memcpy(smp->remote_pk, p, 64);
    smp->remote_pk_seen = true;
    if (!memcmp(smp->remote_pk, smp_debug_pk, 64)) smp->debug_key = true;
    if (!smp->initiator && !sc_send_public_key(smp)) return SMP_UNSPECIFIED;
    if (!ecdh_shared_secret(smp->remote_pk, smp->local_sk, smp->dhkey)) return SMP_UNSPECIFIED;
    return sc_start(smp);
}

u8 pairing_confirm(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    if (smp->sc && !smp->remote_pk_seen) return SMP_UNSPECIFIED;
    if (smp->sc && sc_passkey_method(smp)) {
        if (smp->round >= kPasskeyRounds) return 0;  // past the last round: ignored
        memcpy(smp->pcnf, p, 16);
        return sc_round_confirm(smp);
    }
    memcpy(smp->pcnf, p, 16);
    if (smp->initiator) {
        if (smp->sc) get_random_bytes(smp->prnd, 16);
        smp_send_cmd(conn, SMP_CMD_PAIRING_RANDOM, smp->prnd, 16);
        smp_allow(smp, SMP_CMD_PAIRING_RANDOM);
        return 0;
    }
    // Without the user's answer yet, it sends our confirm.
    if (!smp->tk_valid) {
        smp->confirm_pending = true;
        return 0;
    }
    return smp_confirm(smp);
}

// Secure Connections: both sides' checks of the Diffie-Hellman key.
u8 sc_check_value(smp_chan* smp, bool local, u8 out[16]) {
    u8 a[7], b[7], io[3], r[16] = {};
    if (sc_passkey_method(smp)) put_le32(smp->passkey, r);
    addr_of(smp->conn, local, a);
    addr_of(smp->conn, !local, b);
    const u8* cmd = (local == smp->initiator) ? smp->preq : smp->prsp;
    io[0] = cmd[1];  // IO capability, OOB flag, AuthReq, least significant first
    io[1] = cmd[2];
    io[2] = cmd[3];
    const u8* n1 = local ? smp->prnd : smp->rrnd;
    const u8* n2 = local ? smp->rrnd : smp->prnd;
    return smp_f6(smp->mackey, n1, n2, r, io, a, b, out) ? SMP_UNSPECIFIED : 0;
}

u8 sc_derive(smp_chan* smp) {
    u8 a_init[7], a_resp[7];
    pairing_addrs(smp, a_init, a_resp);
    const u8* na = smp->initiator ? smp->prnd : smp->rrnd;
    const u8* nb = smp->initiator ? smp->rrnd : smp->prnd;
    if (smp_f5(smp->dhkey, na, nb, a_init, a_resp, smp->mackey, smp->ltk)) return SMP_UNSPECIFIED;
    smp->ltk_ready = true;
    return 0;
}

u8 pairing_random(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    if (smp->sc && sc_passkey_method(smp)) {
        if (smp->round >= kPasskeyRounds || smp->wait_user) return 0;  // past the last round, or out of turn
        memcpy(smp->rrnd, p, 16);
        return sc_round_random(smp);
    }
    memcpy(smp->rrnd, p, 16);
    if (smp->sc) {
        if (smp->initiator) {
            // The responder's commitment, now opened.
            u8 cfm[16];
            if (smp_f4(smp->remote_pk, smp->local_pk, smp->rrnd, 0, cfm)) return SMP_UNSPECIFIED;
            if (memcmp(cfm, smp->pcnf, 16)) return SMP_CONFIRM_FAILED;
        } else {
            smp_send_cmd(conn, SMP_CMD_PAIRING_RANDOM, smp->prnd, 16);
            smp_allow(smp, SMP_CMD_DHKEY_CHECK);
        }
        if (u8 r = sc_derive(smp)) return r;
        return sc_compare(smp);
    }
    u8 cfm[16];
    if (legacy_confirm(smp, smp->rrnd, cfm)) return SMP_UNSPECIFIED;
    if (memcmp(cfm, smp->pcnf, 16)) {
        bt_err("Pairing failed (confirmation values mismatch)\n");
        return SMP_CONFIRM_FAILED;
    }
    u8 stk[16];
    // The responder's random value comes first.
    if (smp->initiator) {
        if (smp_s1(smp->tk, smp->rrnd, smp->prnd, stk)) return SMP_UNSPECIFIED;
        memcpy(smp->ltk, stk, 16);
        smp->ltk_ready = true;
        // The link is being encrypted already (with another key).
        if (test_bit(LF_ENCRYPT_PENDING, &conn->link_flags)) return SMP_UNSPECIFIED;
        hci_le_start_enc(conn, 0, 0, stk, smp->enc_key_size);
    } else {
        if (smp_s1(smp->tk, smp->prnd, smp->rrnd, stk)) return SMP_UNSPECIFIED;
        memcpy(smp->ltk, stk, 16);
        smp->ltk_ready = true;
        set_bit(LF_STK_ENCRYPT, &conn->link_flags);
        smp_send_cmd(conn, SMP_CMD_PAIRING_RANDOM, smp->prnd, 16);
    }
    return 0;
}

u8 dhkey_check(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    if (!smp || !smp->sc) return SMP_CMD_NOTSUPP;
    u8 e[16];
    if (u8 r = sc_check_value(smp, false, e)) return r;
    if (memcmp(e, p, 16)) return SMP_DHKEY_CHECK_FAILED;
    if (smp->initiator) {
        hci_le_start_enc(conn, 0, 0, smp->ltk, smp->enc_key_size);
    } else if (smp->wait_user) {
        smp->dhkey_pending = true;  // our check follows the user's answer
    } else {
        return sc_send_check(smp);
    }
    return 0;
}

u8 encrypt_info(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    memcpy(smp->ltk, p, 16);
    smp_allow(smp, SMP_CMD_MASTER_IDENT);
    return 0;
}

u8 master_ident(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    u64 rand = 0;
    for (int i = 0; i < 8; ++i) rand |= static_cast<u64>(p[2 + i]) << (8 * i);
    smp_keys_done(conn, smp->ltk, SMP_LTK, get_le16(p), rand);
    smp->remote_keys &= static_cast<u8>(~SMP_DIST_ENC_KEY);
    return keys_progress(conn);
}

u8 ident_info(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    memcpy(smp->irk, p, 16);
    smp_allow(smp, SMP_CMD_IDENT_ADDR_INFO);
    return 0;
}

// The peer's identity: the key resolves its private addresses to it.
u8 ident_addr_info(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    smp->remote_keys &= static_cast<u8>(~SMP_DIST_ID_KEY);
    bdaddr_t id;
    memcpy(&id, p + 1, 6);
    if (p[0] > 1) return SMP_INVALID_PARAMS;
    if (bdaddr_is_any(&id) || (p[0] == 1 && (id.b[5] & 0xc0) != 0xc0)) {
        bt_err("Ignoring IRK with no identity address\n");
        return keys_progress(conn);
    }
    bdaddr_t rpa = {};
    if (conn->air_dst_type == 1 && (conn->air_dst.b[5] & 0xc0) == 0x40) bacpy(&rpa, &conn->air_dst);
    if (hci_add_irk(conn->hdev, &id, p[0], smp->irk, &rpa)) {
        smp->id_known = true;
        bacpy(&smp->id_addr, &id);
        smp->id_type = p[0];
    }
    return keys_progress(conn);
}

u8 sign_info(hci_conn* conn, const u8* p) {
    smp_chan* smp = chan_of(conn);
    smp->remote_keys &= static_cast<u8>(~SMP_DIST_SIGN);
    if (hci_add_csrk(conn->hdev, &conn->dst, conn->dst_type, 1, p)) smp->new_keys |= KEY_CSRK;
    return keys_progress(conn);
}

// The level a stored key gives the link it encrypts.
u8 ltk_level(const smp_ltk* k) {
    if (!k->authenticated) return SECURITY_MEDIUM;
    return k->type == SMP_LTK_P256 || k->type == SMP_LTK_P256_DEBUG ? SECURITY_FIPS : SECURITY_HIGH;
}

// Encrypts the link with a key from an earlier pairing when one of at
// least `level` is stored. Callers need not hold the controller lock: the
// key is copied out before an unpair may free it.
bool smp_ltk_encrypt(hci_conn* conn, u8 level) {
    smp_ltk stored;
    {
        rcu_read_guard g;
        const smp_ltk* k = hci_find_ltk(conn->hdev, &conn->dst, conn->dst_type, conn->role);
        if (!k || ltk_level(k) < level) return false;
        stored = *k;
    }
    if (test_bit(LF_ENCRYPT_PENDING, &conn->link_flags)) return true;
    hci_le_start_enc(conn, stored.ediv, stored.rand, stored.val, stored.enc_size);
    clear_bit(LF_STK_ENCRYPT, &conn->link_flags);
    return true;
}

// Starts a pairing as central, asking for `auth`.
u8 send_pairing_req(hci_conn* conn, u8 auth) {
    smp_chan* smp = smp_chan_create(conn, true);
    if (!smp) return SMP_UNSPECIFIED;
    smp->preq[0] = SMP_CMD_PAIRING_REQ;
    u8* req = smp->preq + 1;
    build_pairing_cmd(smp, nullptr, req, auth);
    smp_send_cmd(conn, SMP_CMD_PAIRING_REQ, req, 6);
    smp_allow(smp, SMP_CMD_PAIRING_RSP);
    return 0;
}

// The peripheral asks us, the central, for the level its AuthReq names.
u8 security_req(hci_conn* conn, const u8* p) {
    if (conn->role != 0 || conn->type != LE_LINK) return SMP_CMD_NOTSUPP;
    if (chan_of(conn)) return 0;  // a pairing is under way already
    hci_dev* hdev = conn->hdev;
    const u8 auth = masked_auth(hdev, p[0]);
    if (test_bit(HCI_SC_ONLY, &hdev->dev_flags) && !(auth & SMP_AUTH_SC)) return SMP_AUTH_REQUIREMENTS;
    u8 level = SECURITY_MEDIUM;
    if (conn->io_cap != IO_NO_INPUT_OUTPUT && (auth & SMP_AUTH_MITM))
        level = auth & SMP_AUTH_SC ? SECURITY_FIPS : SECURITY_HIGH;
    if (smp_sufficient_security(conn, level, smp_key_pref::use_ltk)) return 0;
    raise_pending(conn, level);
    if (smp_ltk_encrypt(conn, conn->pending_security_level)) return 0;
    if (!test_bit(HCI_BONDABLE, &hdev->dev_flags) && (auth & SMP_AUTH_BONDING)) return SMP_PAIRING_NOTSUPP;
    return send_pairing_req(conn, auth);
}

void smp_recv_cb(hci_conn* conn, skbuff* skb) {
    hci_dev* hdev = conn->hdev;
    mutex_lock(&hdev->lock);
    u8 reason = 0;
    if (skb->len < 1) {
        // A frame with no command in it: the peer is not speaking the
        // protocol, and the link goes.
        if (smp_chan* smp = chan_of(conn)) cancel_delayed_work(&smp->timer);
        hci_disconnect(conn, 0x05);
    } else if (!test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) {
        reason = SMP_PAIRING_NOTSUPP;  // LE switched off since the link came up
    } else {
        const u8 code = skb->data[0];
        const u8* p = skb->data + 1;
        // Pairing failed may come without its reason.
        const u8 want = code == SMP_CMD_PAIRING_FAIL ? 0 : cmd_len(code);
        // Without a pairing only its two openers are heard; during one,
        // only what its last step allowed (a keypress notification never).
        smp_chan* smp = chan_of(conn);
        bool allowed;
        if (code > SMP_CMD_DHKEY_CHECK)
            allowed = false;
        else if (smp)
            allowed = test_and_clear_bit(code, &smp->allow_cmd);
        else
            allowed = code == SMP_CMD_PAIRING_REQ || code == SMP_CMD_SECURITY_REQ;
        if (!allowed) {
            // Dropped, not answered: a command out of turn must neither end
            // nor advance a pairing.
            bt_err("%s unexpected SMP command 0x%02x from %pMR\n", hdev->name, code, &conn->dst);
        } else if (skb->len < 1u + want) {
            reason = SMP_INVALID_PARAMS;  // a command too short is never read
        } else {
            switch (code) {
            case SMP_CMD_PAIRING_REQ: reason = pairing_req(conn, p); break;
            case SMP_CMD_PAIRING_RSP: reason = pairing_rsp(conn, p); break;
            case SMP_CMD_PUBLIC_KEY: reason = public_key(conn, p); break;
            case SMP_CMD_PAIRING_CONFIRM: reason = pairing_confirm(conn, p); break;
            case SMP_CMD_PAIRING_RANDOM: reason = pairing_random(conn, p); break;
            case SMP_CMD_DHKEY_CHECK: reason = dhkey_check(conn, p); break;
            case SMP_CMD_ENCRYPT_INFO: reason = encrypt_info(conn, p); break;
            case SMP_CMD_MASTER_IDENT: reason = master_ident(conn, p); break;
            case SMP_CMD_IDENT_INFO: reason = ident_info(conn, p); break;
            case SMP_CMD_IDENT_ADDR_INFO: reason = ident_addr_info(conn, p); break;
            case SMP_CMD_SIGN_INFO: reason = sign_info(conn, p); break;
            case SMP_CMD_PAIRING_FAIL:
                smp_failure(conn, 0);
                hci_disconnect(conn, 0x05);
                break;
            case SMP_CMD_SECURITY_REQ: reason = security_req(conn, p); break;
            default: reason = SMP_CMD_NOTSUPP; break;
            }
        }
    }
    if (reason) smp_failure(conn, reason);
    mutex_unlock(&hdev->lock);
    kfree_skb(skb);
}

// Each channel belongs to its transport: the LE one to LE links, the
// BR/EDR one to BR/EDR links; on the other kind of link nothing serves it.
template <u8 link_type>
void smp_recv_on(hci_conn* conn, skbuff* skb) {
    if (conn->type != link_type) {
        kfree_skb(skb);
        return;
    }
    smp_recv_cb(conn, skb);
}

}  // namespace

// ---- Calls from the HCI core ----

int smp_conn_security(hci_conn* conn, u8 sec_level) {
    // Nothing SMP can do: no L2CAP on the link, or LE switched off.
    if (!conn->l2cap_data || !test_bit(HCI_LE_ENABLED, &conn->hdev->dev_flags)) return 1;
    if (sec_level <= SECURITY_LOW) return 1;
    if (smp_sufficient_security(conn, sec_level)) return 1;
    raise_pending(conn, sec_level);
    // A key from an earlier pairing encrypts the link without a new one,
    // when it is good enough for what is asked.
    if (conn->role == 0 && smp_ltk_encrypt(conn, conn->pending_security_level)) return 0;
    if (chan_of(conn)) return 0;  // pairing under way
    hci_dev* hdev = conn->hdev;
    u8 auth = conn->pending_security_level >= SECURITY_HIGH ? SMP_AUTH_BONDING | SMP_AUTH_MITM : SMP_AUTH_BONDING;
    if (test_bit(HCI_SC_ENABLED, &hdev->dev_flags)) auth |= SMP_AUTH_SC;
    if (conn->io_cap != IO_NO_INPUT_OUTPUT || conn->pending_security_level > SECURITY_MEDIUM) auth |= SMP_AUTH_MITM;
    if (conn->role != 0) {
        // The peripheral asks the central to secure the link; the
        // central's pairing request, or its encryption with a stored key,
        // answers.
        smp_chan* smp = smp_chan_create(conn, true);
        if (!smp) return 1;
        smp_send_cmd(conn, SMP_CMD_SECURITY_REQ, &auth, 1);
        smp_allow(smp, SMP_CMD_PAIRING_REQ);
        return 0;
    }
    return send_pairing_req(conn, auth) ? 1 : 0;
}

bool smp_sufficient_security(hci_conn* conn, u8 sec_level, smp_key_pref pref) {
    if (sec_level <= SECURITY_LOW) return true;
    if (pref == smp_key_pref::use_ltk && test_bit(LF_STK_ENCRYPT, &conn->link_flags)) {
        rcu_read_lock();
        const bool stored = hci_find_ltk(conn->hdev, &conn->dst, conn->dst_type, conn->role);
        rcu_read_unlock();
        if (stored) return false;
    }
    return conn->security_level >= sec_level;
}

// The key for the controller's request: the pairing's own, or a stored one.
bool smp_ltk_for(hci_conn* conn, u16 ediv, u64 rand, u8 key[16], u8* key_size, u8* level) {
    if (smp_chan* smp = chan_of(conn); smp && smp->ltk_ready && !ediv && !rand) {
        memcpy(key, smp->ltk, 16);
        *key_size = smp->enc_key_size;
        *level = smp->mitm ? (smp->sc ? SECURITY_FIPS : SECURITY_HIGH) : SECURITY_MEDIUM;
        // A legacy pairing's short-term key serves this one encryption.
        if (smp->sc) clear_bit(LF_STK_ENCRYPT, &conn->link_flags);
        return true;
    }
    rcu_read_guard g;
    const smp_ltk* k = hci_find_ltk(conn->hdev, &conn->dst, conn->dst_type, 1);
    if (!k || k->ediv != ediv || k->rand != rand) return false;
    clear_bit(LF_STK_ENCRYPT, &conn->link_flags);
    memcpy(key, k->val, 16);
    *key_size = k->enc_size;
    const bool p256 = k->type == SMP_LTK_P256 || k->type == SMP_LTK_P256_DEBUG;
    *level = k->authenticated ? (p256 ? SECURITY_FIPS : SECURITY_HIGH) : SECURITY_MEDIUM;
    return true;
}

// The link's encryption changed: a pairing goes on to its keys.
void smp_encrypt_cfm(hci_conn* conn, u8 status, u8 encrypt) {
    smp_chan* smp = chan_of(conn);
    if (!smp) {
        if (status || !encrypt) mgmt_smp_complete(conn, false);
        else mgmt_smp_complete(conn, true);
        return;
    }
    if (status || !encrypt) {
        smp_failure(conn, SMP_UNSPECIFIED);
        return;
    }
    if (smp->keys_sent) return;
    // Both derived the Secure Connections key; each keeps it.
    if (smp->sc) sc_add_ltk(smp);
    if (!smp->initiator) smp_distribute_keys(conn);
    keys_progress(conn);
}

void smp_conn_del(hci_conn* conn) { smp_chan_destroy(conn); }

// The user's answer, through management (under the controller's lock).
int smp_user_confirm_reply(hci_conn* conn, u16 mgmt_op, u32 passkey) {
    smp_chan* smp = chan_of(conn);
    if (!smp || !smp->wait_user) return -ENOTCONN;
    smp->wait_user = false;
    u8 reason = 0;
    switch (mgmt_op) {
    case MGMT_OP_USER_PASSKEY_NEG_REPLY: reason = SMP_PASSKEY_ENTRY_FAILED; break;
    case MGMT_OP_USER_CONFIRM_NEG_REPLY: reason = smp->sc ? SMP_NUMERIC_COMP_FAILED : SMP_PASSKEY_ENTRY_FAILED; break;
    case MGMT_OP_USER_PASSKEY_REPLY:
        if (smp->method != REQ_PASSKEY) {
            reason = SMP_PASSKEY_ENTRY_FAILED;
        } else if (!smp->sc) {
            put_le32(passkey, smp->tk);
            smp->tk_valid = true;
        } else {
            smp->passkey = passkey;
            smp->round = 0;
            // The peer's confirm may have come while the user typed.
            u8 r = 0;
            if (smp->confirm_pending) {
                smp->confirm_pending = false;
                r = sc_round_confirm(smp);
            } else if (smp->initiator) {
                r = sc_send_confirm(smp, sc_round_bit(smp));
            }
            // The round could not be made: the pairing ends, and the
            // user's answer fails.
            if (r) {
                smp_failure(conn, r);
                return -EIO;
            }
        }
        break;
    case MGMT_OP_USER_CONFIRM_REPLY:
        if (smp->method == REQ_PASSKEY) {
            reason = SMP_PASSKEY_ENTRY_FAILED;
        } else if (!smp->sc) {
            smp->tk_valid = true;
        } else if (smp->initiator) {
            reason = sc_send_check(smp);
        } else if (smp->dhkey_pending) {
            smp->dhkey_pending = false;
            reason = sc_send_check(smp);
        }
        break;
    default:
        smp_failure(conn, SMP_PASSKEY_ENTRY_FAILED);
        return -EOPNOTSUPP;
    }
    if (!reason && !smp->sc && smp->confirm_pending) reason = smp_confirm(smp);
    if (reason) smp_failure(conn, reason);
    return 0;
}

namespace {

// BR/EDR pairing: on a link a new link key encrypts, a central whose peer
// serves the BR/EDR pairing channel and LE derives the LE keys from it,
// unless a pairing runs. With the controller lock held.
void smp_bredr_start(hci_conn* conn) {
    hci_dev* hdev = conn->hdev;
    const l2cap_conn* l2 = static_cast<const l2cap_conn*>(conn->l2cap_data);
    if (!l2 || chan_of(conn)) return;
    if (!test_bit(LF_NEW_LINK_KEY, &conn->link_flags) || !test_bit(LF_ENCRYPT, &conn->link_flags) || conn->role != 0)
        return;
    if (!test_bit(HCI_SC_ENABLED, &hdev->dev_flags) || !test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) return;
    if (!test_bit(LF_AES_CCM, &conn->link_flags) && !test_bit(DF_FORCE_BREDR_SMP, &hdev->debug_flags)) return;
    if (!(conn->peer_features[1][0] & 0x02) || !(l2->peer_fixed_mask & L2CAP_FC_SMP_BREDR)) return;
    smp_chan* smp = smp_chan_create(conn, true);
    if (!smp) {
        bt_err("%s unable to create SMP context for BR/EDR\n", hdev->name);
        return;
    }
    smp->sc = true;
    smp->preq[0] = SMP_CMD_PAIRING_REQ;
    build_pairing_cmd(smp, nullptr, smp->preq + 1, 0);
    smp_send_cmd(conn, SMP_CMD_PAIRING_REQ, smp->preq + 1, 6);
    smp_allow(smp, SMP_CMD_PAIRING_RSP);
}

}  // namespace

// The link was encrypted after the peer's channels were known...
void smp_bredr_encrypt_cfm(hci_conn* conn, u8 status, u8 encrypt) {
    if (!status && encrypt) smp_bredr_start(conn);
}

// ...or the peer's channels became known on a link encrypted before. The
// link is read under the controller lock: it may be going meanwhile.
void smp_bredr_ready(l2cap_conn* l2) {
    mutex_lock(&l2->hdev->lock);
    if (hci_conn* conn = l2->link; conn && conn->type == ACL_LINK) smp_bredr_start(conn);
    mutex_unlock(&l2->hdev->lock);
}

int smp_chan_init() {
    if (int err = l2cap_register_fixed_chan(L2CAP_CID_SMP, smp_recv_on<LE_LINK>)) return err;
    return l2cap_register_fixed_chan(L2CAP_CID_SMP_BREDR, smp_recv_on<ACL_LINK>);
}
