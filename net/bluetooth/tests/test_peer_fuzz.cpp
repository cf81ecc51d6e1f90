// A seeded remote device on three links of a scripted controller: a
// BR/EDR link, an LE link we are central of and one we are peripheral of.
// Round after round it opens and configures channels (every option), asks
// echo and information, opens LE credit-based channels, grants credits,
// asks for new connection parameters, and pairs (legacy and Secure
// Connections, as initiator and as responder, keys distributed), answering
// what the host sends as a well-behaved device would; one message in
// "bt_peer_rate=" is then mutated (codes, identifiers, lengths, CIDs and
// PSMs, option types and lengths, MTU, MPS, credits, key sizes, public keys
// off the curve, commands out of order). Afterwards the host must not have
// warned, its memory must not have grown, and an unmutated channel of each
// kind and pairings of each kind must still work. make check runs a sample;
// "bt_peer_rounds=" and "bt_peer_seed=" set the run (make fuzz-bt-peer).
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/delay.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "../ecc.h"
#include "../hci_internal.h"
#include "../smp.h"
#include "scripted_controller.h"

namespace {

unsigned long peer_rounds = 160;
u32 peer_seed = 1;
unsigned long peer_rate = 3;

int __init peer_rounds_setup(char* s) {
    peer_rounds = simple_strtoul(s, nullptr, 0);
    return 1;
}
int __init peer_seed_setup(char* s) {
    peer_seed = static_cast<u32>(simple_strtoul(s, nullptr, 0));
    return 1;
}
int __init peer_rate_setup(char* s) {
    const unsigned long rate = simple_strtoul(s, nullptr, 0);
    if (rate) peer_rate = rate;
    return 1;
}

// The peer's choices, replayed from the seed.
struct rng {
    prandom_state st;
    u32 next() { return prandom_u32_state(&st); }
    u32 below(u32 n) { return next() % n; }
    bool one_in(u32 n) { return below(n) == 0; }
    void fill(u8* p, unsigned n) { prandom_bytes_state(&st, p, n); }
};

// Values a parser treats specially: no CID, the fixed and first dynamic
// ones, the LE end, MTUs around the minimums, the extremes.
constexpr u16 interesting[] = {0x0000, 0x0001, 0x0002, 0x0005, 0x0006, 0x0017, 0x0018, 0x0030, 0x0040,
                               0x0041, 0x007e, 0x007f, 0x0080, 0x00ff, 0x02a0, 0x7fff, 0x8000, 0xfffe, 0xffff};

u16 pick16(rng& r, u16 v) {
    switch (r.below(3)) {
    case 0: return interesting[r.below(sizeof interesting / sizeof interesting[0])];
    case 1: return static_cast<u16>(v + r.below(9) - 4);
    default: return static_cast<u16>(r.next());
    }
}

constexpr u16 psm = 0x1003, le_psm = 0x0083;
constexpr int backlog = 4;

// SMP as the peer plays it.
enum : u8 {
    PAIRING_REQ = 0x01,
    PAIRING_RSP,
    PAIRING_CONFIRM,
    PAIRING_RANDOM,
    PAIRING_FAIL,
    ENCRYPT_INFO,
    MASTER_IDENT,
    IDENT_INFO,
    IDENT_ADDR_INFO,
    SIGN_INFO,
    SECURITY_REQ,
    PUBLIC_KEY,
    DHKEY_CHECK,
};
constexpr u8 smp_len[] = {0, 6, 6, 16, 16, 1, 16, 10, 16, 7, 16, 1, 64, 16};
constexpr u8 AUTH_BONDING = 0x01, AUTH_SC = 0x08, NO_INPUT_OUTPUT = 0x03;
constexpr u8 DIST_ENC = 0x01, DIST_ID = 0x02, DIST_SIGN = 0x04;

struct pairing {
    bool sc;
    u8 preq[7], prsp[7];
    u8 rnd[16];                        // the peer's random value
    u8 host_cfm[16], host_rnd[16], host_pk[64];
    u8 mackey[16], ltk[16];
    bool host_pk_seen, host_cfm_seen;
    // What the host showed: a confirm that opened, a check that held.
    bool cfm_ok, check_ok, encrypted;
};

struct link {
    u16 handle;
    u8 type, role;  // our role: 0 central, 1 peripheral
    bdaddr_t addr;
    hci_conn* hcon;
    u16 scid, dcid;  // the round's channel: the peer's end and ours
    pairing smp;
};

struct peer {
    hci_dev* hdev;
    rng r;
    u32 rate;
    bool mutating;
    unsigned sent, mutated, relinks;
    unsigned opened, encryptions;  // how far the exchanges went
    u8 ident;
    u16 next_cid;
    link links[3];
    u8 pk[64], sk[32];  // the peer's key pair, one for the run
    // What the host answered last: results by command, and data.
    u16 conn_rsp_result, conf_rsp_result;
    unsigned echo_rsps, param_rsps, rejects;
    u16 data_cid, data_len;
    u8 data[80];
};

// Room for the host's frames while the peer answers them (the
// controller's own list fills again meanwhile).
constinit sent_frame pending[32];
constinit sent_cmd pending_cmds[sizeof controller::cmds / sizeof(sent_cmd)];

link& bredr(peer& p) { return p.links[0]; }
link& le_central(peer& p) { return p.links[1]; }
link& le_peripheral(peer& p) { return p.links[2]; }

link* link_of(peer& p, u16 handle) {
    for (link& l : p.links)
        if (l.hcon && l.handle == handle) return &l;
    return nullptr;
}

u8 next_ident(peer& p) {
    p.ident = static_cast<u8>(p.ident % 255 + 1);
    return p.ident;
}

// One message in `rate` (times `scale` for a rarer kind) is mutated.
bool mutate_now(peer& p, u32 scale = 1) {
    if (!p.mutating || !p.r.one_in(p.rate * scale)) return false;
    ++p.mutated;
    return true;
}

// One L2CAP frame to the host; now and then its header lies about the
// length or names another channel.
void send_frame(peer& p, link& l, u16 cid, const u8* payload, u16 len) {
    u16 l2len = len;
    if (mutate_now(p, 3)) {
        if (p.r.one_in(2)) l2len = pick16(p.r, len);
        else cid = pick16(p.r, cid);
    }
    ++p.sent;
    skbuff* skb = bt_skb_alloc(8u + len, GFP_KERNEL);
    if (!skb) return;
    u8* h = static_cast<u8*>(skb_put(skb, 8u + len));
    put_le16(static_cast<u16>(l.handle | 0x2000), h);
    put_le16(static_cast<u16>(4 + len), h + 2);
    put_le16(l2len, h + 4);
    put_le16(cid, h + 6);
    memcpy(h + 8, payload, len);
    bt_cb(skb)->pkt_type = HCI_ACLDATA_PKT;
    if (hci_recv_frame(p.hdev, skb) == 0) settle(p.hdev);
}

// A message of `hdr` header bytes changed in one way.
void mutate(peer& p, u8* m, u16& len, u16 cap, unsigned hdr) {
    rng& r = p.r;
    switch (r.below(8)) {
    case 0: m[0] = static_cast<u8>(r.below(hdr > 1 ? 0x20 : 0x10)); break;  // the code
    case 1:
        if (hdr > 1) m[1] = r.one_in(2) ? 0 : static_cast<u8>(r.next());  // the identifier
        else len = static_cast<u16>(r.below(len + 1));
        break;
    case 2:
        if (hdr > 1) put_le16(pick16(r, get_le16(m + 2)), m + 2);  // the length field
        else len = static_cast<u16>(len + r.below(4));
        break;
    case 3:  // cut short, the length field following or not
        len = static_cast<u16>(r.below(len + 1));
        if (hdr > 1 && len >= 4 && r.one_in(2)) put_le16(static_cast<u16>(len - 4), m + 2);
        break;
    case 4: {  // grown by random bytes
        const u16 add = min<u16>(static_cast<u16>(1 + r.below(16)), static_cast<u16>(cap - len));
        r.fill(m + len, add);
        len = static_cast<u16>(len + add);
        if (hdr > 1 && r.one_in(2)) put_le16(static_cast<u16>(len - 4), m + 2);
        break;
    }
    case 5:  // a 16-bit field: CIDs, PSMs, MTU, MPS, credits, results, flags
        if (len >= hdr + 2) {
            const unsigned off = hdr + 2 * r.below((len - hdr) / 2);
            put_le16(pick16(r, get_le16(m + off)), m + off);
        }
        break;
    case 6:  // a byte: option types and lengths, key sizes, key material
        if (len > hdr) {
            u8& b = m[hdr + r.below(len - hdr)];
            b = r.one_in(2) ? static_cast<u8>(b ^ (1u << r.below(8))) : static_cast<u8>(r.next());
        }
        break;
    default:
        if (hdr > 1 && len + 8u <= cap) {  // a second command behind the first
            u8* c = m + len;
            c[0] = static_cast<u8>(r.below(0x20)), c[1] = static_cast<u8>(r.next());
            const u16 n = static_cast<u16>(r.below(5));
            put_le16(r.one_in(4) ? static_cast<u16>(r.next()) : n, c + 2);
            r.fill(c + 4, n);
            len = static_cast<u16>(len + 4 + n);
        } else if (hdr == 1 && m[0] == PUBLIC_KEY && len == 65) {  // a point that is none
            memset(m + 1 + r.below(2) * 32, r.one_in(2) ? 0xff : 0x00, 32);
        } else if (hdr == 1 && (m[0] == PAIRING_REQ || m[0] == PAIRING_RSP) && len == 7) {
            m[4] = static_cast<u8>(r.below(2) ? r.below(24) : r.next());  // the key size
        }
        break;
    }
}

void sig(peer& p, link& l, u8 code, u8 ident, const u8* data, u16 len) {
    u8 m[160];
    m[0] = code, m[1] = ident;
    put_le16(len, m + 2);
    memcpy(m + 4, data, len);
    u16 n = static_cast<u16>(4 + len);
    if (mutate_now(p)) mutate(p, m, n, sizeof m, 4);
    send_frame(p, l, l.type == ACL_LINK ? L2CAP_CID_SIGNALING : L2CAP_CID_LE_SIGNALING, m, n);
}

void smp_send(peer& p, link& l, u8 code, const u8* data) {
    u8 m[80];
    m[0] = code;
    memcpy(m + 1, data, smp_len[code]);
    u16 n = static_cast<u16>(1 + smp_len[code]);
    if (mutate_now(p)) {
        // Out of order: another command, well formed, in its place.
        if (p.r.one_in(3)) {
            m[0] = static_cast<u8>(1 + p.r.below(DHKEY_CHECK));
            n = static_cast<u16>(1 + smp_len[m[0]]);
            p.r.fill(m + 1, n - 1u);
        } else {
            mutate(p, m, n, sizeof m, 1);
        }
    }
    send_frame(p, l, L2CAP_CID_SMP, m, n);
}

// ---- Pairing, as a device doing it right would ----

// The 7-byte addresses (type last) the pairing functions take.
void addr7(const bdaddr_t& a, u8 type, u8 out[7]) {
    memcpy(out, &a, 6);
    out[6] = type;
}
void peer_addr(const link& l, u8 out[7]) { addr7(l.hcon->air_dst, l.hcon->air_dst_type, out); }
void host_addr(const link& l, u8 out[7]) { addr7(l.hcon->src, l.hcon->src_type, out); }

// Legacy confirm on a zero temporary key (just works), the peer's value
// when `own`.
void legacy_cfm(const link& l, const u8 rnd[16], u8 out[16]) {
    static constexpr u8 tk[16] = {};
    u8 pa[7], ha[7];
    peer_addr(l, pa);
    host_addr(l, ha);
    const bool peer_init = l.role == 1;
    const u8* ia = peer_init ? pa : ha;
    const u8* ra = peer_init ? ha : pa;
    smp_c1(tk, rnd, l.smp.preq, l.smp.prsp, ia[6], reinterpret_cast<const bdaddr_t*>(ia), ra[6],
           reinterpret_cast<const bdaddr_t*>(ra), out);
}

// Secure Connections: the keys from the shared secret, and a side's check.
bool sc_keys(peer& p, link& l) {
    u8 dhkey[32], pa[7], ha[7];
    if (!ecdh_shared_secret(l.smp.host_pk, p.sk, dhkey)) return false;
    peer_addr(l, pa);
    host_addr(l, ha);
    const bool peer_init = l.role == 1;
    return !smp_f5(dhkey, peer_init ? l.smp.rnd : l.smp.host_rnd, peer_init ? l.smp.host_rnd : l.smp.rnd,
                   peer_init ? pa : ha, peer_init ? ha : pa, l.smp.mackey, l.smp.ltk);
}
void sc_check(const link& l, bool of_peer, u8 out[16]) {
    u8 pa[7], ha[7], io[3];
    peer_addr(l, pa);
    host_addr(l, ha);
    const bool init = of_peer == (l.role == 1);
    memcpy(io, (init ? l.smp.preq : l.smp.prsp) + 1, 3);
    static constexpr u8 r[16] = {};
    smp_f6(l.smp.mackey, of_peer ? l.smp.rnd : l.smp.host_rnd, of_peer ? l.smp.host_rnd : l.smp.rnd, r, io,
           of_peer ? pa : ha, of_peer ? ha : pa, out);
}

void encryption_change(peer& p, link& l) {
    u8 ev[4] = {0};
    put_le16(l.handle, ev + 1);
    ev[3] = 1;
    ctl_event(p.hdev, HCI_EV_ENCRYPT_CHANGE, ev, sizeof ev);
    l.smp.encrypted = true;
    ++p.encryptions;
}

// The peer's keys, those the pairing agreed it gives.
void give_keys(peer& p, link& l) {
    const u8 mine = l.role == 1 ? l.smp.prsp[5] : l.smp.prsp[6];
    u8 k[16];
    if ((mine & DIST_ENC) && !l.smp.sc) {
        p.r.fill(k, 16);
        smp_send(p, l, ENCRYPT_INFO, k);
        p.r.fill(k, 10);
        smp_send(p, l, MASTER_IDENT, k);
    }
    if (mine & DIST_ID) {
        p.r.fill(k, 16);
        smp_send(p, l, IDENT_INFO, k);
        u8 a[7];
        a[0] = 0;  // its public address is its identity
        memcpy(a + 1, &l.addr, 6);
        smp_send(p, l, IDENT_ADDR_INFO, a);
    }
    if (mine & DIST_SIGN) {
        p.r.fill(k, 16);
        smp_send(p, l, SIGN_INFO, k);
    }
}

// The command that ends the keys the host gives (none: 0).
u8 last_host_key(const link& l) {
    const u8 keys = l.role == 1 ? l.smp.prsp[6] : l.smp.prsp[5];
    if (keys & DIST_SIGN) return SIGN_INFO;
    if (keys & DIST_ID) return IDENT_ADDR_INFO;
    return (keys & DIST_ENC) && !l.smp.sc ? MASTER_IDENT : 0;
}

void start_pairing(peer& p, link& l, bool sc) {
    pairing& s = l.smp;
    s = {};
    s.sc = sc;
    if (l.role == 1) {
        const u8 req[6] = {NO_INPUT_OUTPUT, 0, static_cast<u8>(AUTH_BONDING | (sc ? AUTH_SC : 0)), 16,
                           DIST_ENC | DIST_ID | DIST_SIGN, DIST_ENC | DIST_ID | DIST_SIGN};
        s.preq[0] = PAIRING_REQ;
        memcpy(s.preq + 1, req, 6);
        smp_send(p, l, PAIRING_REQ, req);
    } else {
        const u8 auth = static_cast<u8>(AUTH_BONDING | (sc ? AUTH_SC : 0));
        smp_send(p, l, SECURITY_REQ, &auth);
    }
}

void on_smp(peer& p, link& l, const u8* d, u16 len) {
    pairing& s = l.smp;
    if (!len || d[0] > DHKEY_CHECK || len != 1u + smp_len[d[0]]) return;
    const u8* v = d + 1;
    u8 out[16];
    switch (d[0]) {
    case PAIRING_REQ: {  // we are the responder
        memcpy(s.preq, d, 7);
        s.sc = s.sc && (v[2] & AUTH_SC);
        const u8 rsp[6] = {NO_INPUT_OUTPUT, 0, static_cast<u8>(AUTH_BONDING | (s.sc ? AUTH_SC : 0)), 16,
                           static_cast<u8>(v[4] & (DIST_ID | DIST_SIGN | (s.sc ? 0 : DIST_ENC))),
                           static_cast<u8>(v[5] & (DIST_ID | DIST_SIGN | (s.sc ? 0 : DIST_ENC)))};
        s.prsp[0] = PAIRING_RSP;
        memcpy(s.prsp + 1, rsp, 6);
        smp_send(p, l, PAIRING_RSP, rsp);
        break;
    }
    case PAIRING_RSP:
        memcpy(s.prsp, d, 7);
        s.sc = s.sc && (v[2] & AUTH_SC);
        get_random_bytes(s.rnd, 16);
        if (s.sc) {
            smp_send(p, l, PUBLIC_KEY, p.pk);
        } else {
            legacy_cfm(l, s.rnd, out);
            smp_send(p, l, PAIRING_CONFIRM, out);
        }
        break;
    case PUBLIC_KEY:
        memcpy(s.host_pk, v, 64);
        s.host_pk_seen = true;
        if (l.role == 0) {  // the responder answers with its key and commits
            smp_send(p, l, PUBLIC_KEY, p.pk);
            get_random_bytes(s.rnd, 16);
            smp_f4(p.pk, s.host_pk, s.rnd, 0, out);
            smp_send(p, l, PAIRING_CONFIRM, out);
        }
        break;
    case PAIRING_CONFIRM:
        memcpy(s.host_cfm, v, 16);
        s.host_cfm_seen = true;
        if (l.role == 1) {
            smp_send(p, l, PAIRING_RANDOM, s.rnd);
        } else if (!s.sc) {
            get_random_bytes(s.rnd, 16);
            legacy_cfm(l, s.rnd, out);
            smp_send(p, l, PAIRING_CONFIRM, out);
        }
        break;
    case PAIRING_RANDOM:
        memcpy(s.host_rnd, v, 16);
        if (s.sc && l.role == 1)
            smp_f4(s.host_pk, p.pk, s.host_rnd, 0, out);
        else if (!s.sc)
            legacy_cfm(l, s.host_rnd, out);
        s.cfm_ok = (l.role == 0 && s.sc) || (s.host_cfm_seen && !memcmp(out, s.host_cfm, 16));
        if (l.role == 0) {
            smp_send(p, l, PAIRING_RANDOM, s.rnd);
        } else if (!s.sc) {
            // The peer, central, starts encryption: the controller asks the host.
            u8 ev[13] = {HCI_EV_LE_LTK_REQ};
            put_le16(l.handle, ev + 1);
            ctl_event(p.hdev, HCI_EV_LE_META, ev, sizeof ev);
        } else if (s.host_pk_seen && sc_keys(p, l)) {
            sc_check(l, true, out);
            smp_send(p, l, DHKEY_CHECK, out);
        }
        break;
    case DHKEY_CHECK:
        if (!s.sc || !s.host_pk_seen) break;
        if (l.role == 0 && !sc_keys(p, l)) break;
        sc_check(l, false, out);
        s.check_ok = !memcmp(out, v, 16);
        if (l.role == 0) {
            sc_check(l, true, out);
            smp_send(p, l, DHKEY_CHECK, out);
        } else {
            u8 ev[13] = {HCI_EV_LE_LTK_REQ};
            put_le16(l.handle, ev + 1);
            ctl_event(p.hdev, HCI_EV_LE_META, ev, sizeof ev);
        }
        break;
    case MASTER_IDENT:
    case IDENT_ADDR_INFO:
    case SIGN_INFO:
        // The host's last key: as responder its keys came first, ours follow.
        if (l.role == 1 && s.encrypted && d[0] == last_host_key(l)) give_keys(p, l);
        break;
    default: break;
    }
}

// ---- Signalling, answered as a device doing it right would ----

void on_command(peer& p, link& l, u8 code, u8 ident, const u8* d, u16 n) {
    u8 rsp[16] = {};
    switch (code) {
    case L2CAP_CONN_RSP:
        if (n < 8 || get_le16(d + 2) != l.scid) break;
        p.conn_rsp_result = get_le16(d + 4);
        if (p.conn_rsp_result == L2CAP_CR_SUCCESS) l.dcid = get_le16(d), ++p.opened;
        break;
    case L2CAP_LE_CONN_RSP:
        if (n < 10) break;
        p.conn_rsp_result = get_le16(d + 8);
        if (p.conn_rsp_result == L2CAP_CR_SUCCESS) l.dcid = get_le16(d), ++p.opened;
        break;
    case L2CAP_CONF_REQ:
        if (n < 4) break;
        put_le16(get_le16(d) == l.scid ? l.dcid : get_le16(d), rsp);
        sig(p, l, L2CAP_CONF_RSP, ident, rsp, 6);  // whatever it asks suits
        break;
    case L2CAP_CONF_RSP:
        if (n >= 6) p.conf_rsp_result = get_le16(d + 4);
        break;
    case L2CAP_INFO_REQ:
        if (n < 2) break;
        memcpy(rsp, d, 2);
        if (get_le16(d) == L2CAP_IT_FEAT_MASK) {
            put_le32(L2CAP_FEAT_ERTM | L2CAP_FEAT_STREAMING | L2CAP_FEAT_FCS | L2CAP_FEAT_EXT_FLOW |
                         L2CAP_FEAT_EXT_WINDOW | L2CAP_FEAT_FIXED_CHAN,
                     rsp + 4);
            sig(p, l, L2CAP_INFO_RSP, ident, rsp, 8);
        } else if (get_le16(d) == L2CAP_IT_FIXED_CHAN) {
            rsp[4] = L2CAP_FC_SIG_BREDR | L2CAP_FC_CONNLESS;
            sig(p, l, L2CAP_INFO_RSP, ident, rsp, 12);
        } else {
            put_le16(1, rsp + 2);
            sig(p, l, L2CAP_INFO_RSP, ident, rsp, 4);
        }
        break;
    case L2CAP_ECHO_REQ: sig(p, l, L2CAP_ECHO_RSP, ident, d, min<u16>(n, 64)); break;
    case L2CAP_ECHO_RSP: ++p.echo_rsps; break;
    case L2CAP_DISCONN_REQ:
        if (n == 4) sig(p, l, L2CAP_DISCONN_RSP, ident, d, 4);
        break;
    case L2CAP_CONN_PARAM_UPDATE_RSP: ++p.param_rsps; break;
    case L2CAP_COMMAND_REJ: ++p.rejects; break;
    default: break;
    }
}

void on_frame(peer& p, const sent_frame& f) {
    link* l = link_of(p, f.handle);
    if (!l) return;
    const u16 len = min<u16>(f.len, sizeof f.data);
    if (f.cid == L2CAP_CID_SIGNALING || f.cid == L2CAP_CID_LE_SIGNALING) {
        const u8* d = f.data;
        for (u16 left = len; left >= 4;) {
            const u16 n = get_le16(d + 2);
            if (n > left - 4u) break;
            on_command(p, *l, d[0], d[1], d + 4, n);
            d += 4 + n;
            left = static_cast<u16>(left - 4 - n);
        }
    } else if (f.cid == L2CAP_CID_SMP) {
        on_smp(p, *l, f.data, len);
    } else if (f.cid >= L2CAP_CID_DYN_START) {
        p.data_cid = f.cid;
        p.data_len = len;
        memcpy(p.data, f.data, len);
    }
}

// The controller reports the link gone (the host asked, or the peer left).
void link_gone(peer& p, link& l, u8 reason) {
    u8 ev[4] = {0};
    put_le16(l.handle, ev + 1);
    ev[3] = reason;
    l.hcon = nullptr;
    ctl_event(p.hdev, HCI_EV_DISCONN_COMPLETE, ev, sizeof ev);
}

void on_hci_command(peer& p, const sent_cmd& c) {
    if (c.len < 2) return;
    link* l = link_of(p, get_le16(c.params));
    if (!l) return;
    if (c.opcode == HCI_OP_LE_LTK_REPLY || c.opcode == HCI_OP_LE_START_ENC) {
        encryption_change(p, *l);
        // As responder the peer's keys go first; as initiator they follow
        // the host's, which it sent on the encryption.
        if (l->role == 0 || !last_host_key(*l)) give_keys(p, *l);
    } else if (c.opcode == HCI_OP_DISCONNECT) {
        link_gone(p, *l, c.len > 2 ? c.params[2] : 0x13);
    }
}

// Answers what the host sent until it sends nothing more (bounded: a
// mutated exchange may go back and forth).
void answer(peer& p) {
    for (int pass = 0; pass < 16 && (ctl.nout || ctl.ncmds); pass++) {
        const unsigned nf = ctl.nout, nc = ctl.ncmds;
        memcpy(pending, ctl.out, nf * sizeof pending[0]);
        memcpy(pending_cmds, ctl.cmds, nc * sizeof pending_cmds[0]);
        ctl.nout = ctl.ncmds = 0;
        for (unsigned i = 0; i < nc; i++) on_hci_command(p, pending_cmds[i]);
        for (unsigned i = 0; i < nf; i++) on_frame(p, pending[i]);
    }
    ctl.nout = ctl.ncmds = 0;
}

void link_up(peer& p, link& l) {
    l.hcon = ctl_link_up(p.hdev, l.type, l.addr, l.handle, l.role);
    if (!l.hcon) return;
    l.hcon->air_dst = l.addr;
    l.hcon->air_dst_type = 0;
    l.hcon->src_type = 0;
    l.hcon->io_cap = NO_INPUT_OUTPUT;
    ++p.relinks;
    answer(p);
}

// ---- The peer's steps ----

u16 new_cid(peer& p, bool le) {
    p.next_cid = static_cast<u16>(p.next_cid + 1);
    if (p.next_cid < L2CAP_CID_DYN_START || p.next_cid > (le ? L2CAP_CID_LE_DYN_END : 0x00ff))
        p.next_cid = L2CAP_CID_DYN_START;
    return p.next_cid;
}

// Configuration options, each kind with its own length; a request holds
// a few.
u16 conf_options(peer& p, u8* o) {
    u16 n = 0;
    const unsigned count = 1 + p.r.below(4);
    for (unsigned i = 0; i < count; i++) {
        u8* q = o + n;
        switch (p.r.below(9)) {
        case 0: q[0] = L2CAP_CONF_MTU, q[1] = 2, put_le16(static_cast<u16>(48 + p.r.below(1000)), q + 2); break;
        case 1: q[0] = L2CAP_CONF_FLUSH_TO, q[1] = 2, put_le16(0xffff, q + 2); break;
        case 2: q[0] = L2CAP_CONF_QOS, q[1] = 22, memset(q + 2, 0, 22), q[3] = 1; break;
        case 3:  // retransmission and flow control: basic, ERTM or streaming
            q[0] = L2CAP_CONF_RFC, q[1] = 9;
            q[2] = static_cast<u8>(p.r.below(2) ? 0 : 3 + p.r.below(2));
            q[3] = 10, q[4] = 3;
            put_le16(2000, q + 5);
            put_le16(12000, q + 7);
            put_le16(1000, q + 9);
            break;
        case 4: q[0] = L2CAP_CONF_FCS, q[1] = 1, q[2] = static_cast<u8>(p.r.below(2)); break;
        case 5:  // extended flow specification
            q[0] = L2CAP_CONF_EFS, q[1] = 16, q[2] = 1, q[3] = 1;
            put_le16(1000, q + 4);
            put_le32(0xffffffff, q + 6);
            put_le32(0xffffffff, q + 10);
            put_le32(0xffffffff, q + 14);
            break;
        case 6: q[0] = L2CAP_CONF_EWS, q[1] = 2, put_le16(static_cast<u16>(p.r.below(0x4000)), q + 2); break;
        case 7: q[0] = static_cast<u8>(L2CAP_CONF_HINT | p.r.below(0x80)), q[1] = 2, q[2] = q[3] = 0; break;
        default: q[0] = static_cast<u8>(0x08 + p.r.below(0x70)), q[1] = 2, q[2] = q[3] = 0; break;  // unknown
        }
        n = static_cast<u16>(n + 2 + q[1]);
    }
    return n;
}

// The round's channel: data on it (an LE frame leads with the SDU's
// length), and its end.
void data_frame(peer& p, link& l) {
    u8 d[48];
    const bool le = l.type == LE_LINK;
    const u16 n = static_cast<u16>(p.r.below(le ? 20 : 40));
    if (le) put_le16(n, d);
    p.r.fill(d + (le ? 2 : 0), n);
    send_frame(p, l, l.dcid, d, static_cast<u16>(n + (le ? 2 : 0)));
}
void disconnect(peer& p, link& l) {
    u8 d[4];
    put_le16(l.dcid, d);
    put_le16(l.scid, d + 2);
    sig(p, l, L2CAP_DISCONN_REQ, next_ident(p), d, 4);
}

void bredr_step(peer& p, link& l, unsigned step) {
    u8 d[128];
    switch (step) {
    case 0:
        l.scid = new_cid(p, false);
        l.dcid = 0;
        put_le16(mutate_now(p, 2) ? static_cast<u16>(p.r.next() | 1) : psm, d);  // one nobody listens on
        put_le16(l.scid, d + 2);
        sig(p, l, L2CAP_CONN_REQ, next_ident(p), d, 4);
        break;
    case 1: {  // now and then in two pieces
        const u16 n = conf_options(p, d + 4);
        put_le16(l.dcid, d);
        if (n > 4 && p.r.one_in(3)) {
            put_le16(L2CAP_CONF_FLAG_CONTINUATION, d + 2);
            sig(p, l, L2CAP_CONF_REQ, next_ident(p), d, 4 + 4);
            memmove(d + 4, d + 8, n - 4u);
            put_le16(0, d + 2);
            sig(p, l, L2CAP_CONF_REQ, next_ident(p), d, static_cast<u16>(4 + n - 4));
        } else {
            put_le16(0, d + 2);
            sig(p, l, L2CAP_CONF_REQ, next_ident(p), d, static_cast<u16>(4 + n));
        }
        break;
    }
    case 2: {
        const u16 n = static_cast<u16>(p.r.below(40));
        p.r.fill(d, n);
        sig(p, l, L2CAP_ECHO_REQ, next_ident(p), d, n);
        break;
    }
    case 3:
        put_le16(static_cast<u16>(1 + p.r.below(4)), d);  // connectionless MTU, features, fixed channels, none
        sig(p, l, L2CAP_INFO_REQ, next_ident(p), d, 2);
        break;
    case 4: data_frame(p, l); break;
    default: disconnect(p, l); break;
    }
}

void le_step(peer& p, link& l, unsigned step) {
    u8 d[64];
    switch (step) {
    case 0:
        l.scid = new_cid(p, true);
        l.dcid = 0;
        put_le16(mutate_now(p, 2) ? static_cast<u16>(p.r.below(0x100)) : le_psm, d);
        put_le16(l.scid, d + 2);
        put_le16(static_cast<u16>(23 + p.r.below(1000)), d + 4);  // MTU
        put_le16(static_cast<u16>(23 + p.r.below(300)), d + 6);   // MPS
        put_le16(static_cast<u16>(1 + p.r.below(19)), d + 8);      // credits
        sig(p, l, L2CAP_LE_CONN_REQ, next_ident(p), d, 10);
        break;
    case 1:
        put_le16(l.scid, d);
        put_le16(static_cast<u16>(1 + p.r.below(10)), d + 2);
        sig(p, l, L2CAP_LE_CREDITS, next_ident(p), d, 4);
        break;
    case 2: data_frame(p, l); break;
    case 3:  // connection parameters (units of 1.25 ms, 10 ms)
        put_le16(static_cast<u16>(6 + p.r.below(40)), d);
        put_le16(static_cast<u16>(get_le16(d) + p.r.below(40)), d + 2);
        put_le16(static_cast<u16>(p.r.below(4)), d + 4);
        put_le16(static_cast<u16>(100 + p.r.below(3000)), d + 6);
        sig(p, l, L2CAP_CONN_PARAM_UPDATE_REQ, next_ident(p), d, 8);
        break;
    default: disconnect(p, l); break;
    }
}

// A scenario's steps in order; a mutating peer now and then takes another
// step in place of the next (one again, one skipped, one early).
template <typename Step>
void steps(peer& p, link& l, unsigned n, Step step) {
    for (unsigned s = 0; s < n && l.hcon; s++) {
        unsigned k = s;
        if (mutate_now(p, 2)) k = p.r.below(n);
        step(p, l, k);
        answer(p);
    }
}

void pair(peer& p, link& l, bool sc) {
    // Forgotten keys make the host pair again rather than encrypt with them.
    mutex_lock(&p.hdev->lock);
    (void)hci_remove_ltk(p.hdev, &l.hcon->dst, l.hcon->dst_type);
    mutex_unlock(&p.hdev->lock);
    // Now and then the host has another IO capability, and so asks its
    // user, who answers in any of the four ways.
    l.hcon->io_cap = mutate_now(p, 4) ? static_cast<u8>(p.r.below(5)) : NO_INPUT_OUTPUT;
    start_pairing(p, l, sc);
    answer(p);
    if (l.hcon && l.hcon->smp_data && mutate_now(p, 2)) {
        static constexpr u16 answers[] = {MGMT_OP_USER_CONFIRM_REPLY, MGMT_OP_USER_CONFIRM_NEG_REPLY,
                                          MGMT_OP_USER_PASSKEY_REPLY, MGMT_OP_USER_PASSKEY_NEG_REPLY};
        mutex_lock(&p.hdev->lock);
        (void)smp_user_confirm_reply(l.hcon, answers[p.r.below(4)], p.r.below(1000000));
        mutex_unlock(&p.hdev->lock);
        answer(p);
    }
    // What a mutated pairing leaves pending ends as a peer would end it.
    if (p.mutating && l.hcon && l.hcon->smp_data && p.r.one_in(2)) {
        const u8 reason = static_cast<u8>(1 + p.r.below(14));
        smp_send(p, l, PAIRING_FAIL, &reason);
        answer(p);
    }
}

void round(peer& p) {
    link& l = p.links[p.r.below(3)];
    if (!l.hcon) link_up(p, l);
    if (!l.hcon) return;
    // Now and then the peer leaves, whatever is under way.
    if (p.r.one_in(12)) {
        link_gone(p, l, 0x13);
        answer(p);
        return;
    }
    if (l.type == ACL_LINK) {
        steps(p, l, 6, bredr_step);
    } else if (l.role == 0 && p.r.one_in(2)) {
        steps(p, l, 5, le_step);
    } else {
        pair(p, l, p.r.one_in(2));
    }
}

// Channels the peer left half set up hold the listener's backlog until
// their time-out, a pairing it left until its own: both pass, and the
// host's requests that follow are answered. What is freed after a grace
// period goes too. Memory is compared between two such quiet points.
void quiesce(peer& p) {
    msleep(41000);
    settle(p.hdev);
    answer(p);
    rcu_barrier();
}

// The listener's queue emptied as its server would accept and close.
void accept_all(socket* sock) {
    socket* child = nullptr;
    while (kernel_accept(sock, &child, O_NONBLOCK) == 0) sock_release(child);
}

// An unmutated channel on `l`: opened, accepted, data both ways.
bool channel_works(ktest* t, peer& p, link& l, socket* server) {
    const bool le = l.type == LE_LINK;
    p.conn_rsp_result = 0xffff;
    if (le) {
        le_step(p, l, 0);
    } else {
        bredr_step(p, l, 0);
        answer(p);
        u8 d[8];
        put_le16(l.dcid, d);
        put_le16(0, d + 2);
        d[4] = L2CAP_CONF_MTU, d[5] = 2;
        put_le16(L2CAP_DEFAULT_MTU, d + 6);
        p.conf_rsp_result = 0xffff;
        sig(p, l, L2CAP_CONF_REQ, next_ident(p), d, sizeof d);
    }
    answer(p);
    if (!KT_EXPECT_EQ(t, p.conn_rsp_result, L2CAP_CR_SUCCESS)) {
        // Refused: what the link still holds, for the report.
        l2cap_conn* conn = static_cast<l2cap_conn*>(l.hcon->l2cap_data);
        mutex_lock(&conn->chan_lock);
        for (l2cap_chan* c : list_entries<&l2cap_chan::conn_node>(&conn->channels))
            pr_info("bt peer fuzz: kept channel %#x (peer %#x) state %d, timer %s\n", c->local_cid, c->peer_cid,
                    c->state, delayed_work_pending(&c->chan_timer) ? "set" : "not set");
        mutex_unlock(&conn->chan_lock);
    }
    if (!KT_EXPECT(t, l.dcid >= L2CAP_CID_DYN_START)) return false;
    if (!le) KT_EXPECT_EQ(t, p.conf_rsp_result, L2CAP_CONF_SUCCESS);
    socket* child = nullptr;
    if (!KT_EXPECT_EQ(t, kernel_accept(server, &child, O_NONBLOCK), 0)) return false;
    char hello[] = "hello";
    kvec v = {hello, 5};
    msghdr m = {};
    m.msg_flags = MSG_DONTWAIT;
    p.data_len = 0;
    bool ok = KT_EXPECT_EQ(t, kernel_sendmsg(child, &m, &v, 1, 5), 5);
    settle(p.hdev);
    answer(p);
    // An LE frame leads with the SDU's length.
    const unsigned at = le ? 2 : 0;
    ok &= KT_EXPECT_EQ(t, p.data_cid, l.scid);
    ok &= KT_EXPECT(t, p.data_len == at + 5 && !memcmp(p.data + at, hello, 5));
    u8 d[8];
    put_le16(3, d);
    memcpy(d + at, "abc", 3);
    send_frame(p, l, l.dcid, d, static_cast<u16>(at + 3));
    char got[8] = {};
    kvec rv = {got, sizeof got};
    msghdr rm = {};
    ok &= KT_EXPECT_EQ(t, kernel_recvmsg(child, &rm, &rv, 1, sizeof got, MSG_DONTWAIT), 3);
    ok &= KT_EXPECT(t, !memcmp(got, "abc", 3));
    sock_release(child);
    answer(p);
    return ok;
}

// An unmutated pairing on `l` runs to its end: the host's values check out,
// the link is encrypted and the host keeps nothing of the pairing.
bool pairing_works(ktest* t, peer& p, link& l, bool sc) {
    // A central already encrypted pairs no more on that link.
    if (l.hcon && l.role == 0 && test_bit(LF_ENCRYPT, &l.hcon->link_flags)) link_gone(p, l, 0x13);
    if (!l.hcon) link_up(p, l);
    if (!KT_EXPECT(t, l.hcon)) return false;
    pair(p, l, sc);
    bool ok = KT_EXPECT(t, l.hcon && l.smp.encrypted);
    if (!l.hcon) return false;
    ok &= KT_EXPECT(t, l.smp.sc == sc);
    ok &= KT_EXPECT(t, l.smp.cfm_ok);
    if (sc) ok &= KT_EXPECT(t, l.smp.check_ok);
    ok &= KT_EXPECT(t, test_bit(LF_ENCRYPT, &l.hcon->link_flags));
    ok &= KT_EXPECT(t, !l.hcon->smp_data);
    ok &= KT_EXPECT(t, hci_find_ltk(p.hdev, &l.hcon->dst, l.hcon->dst_type, l.role) != nullptr);
    return ok;
}

}  // namespace

KTEST_SUITE(peer_signalling_and_pairing_fuzz) {
    hci_dev* hdev = scripted_controller_up();
    KT_ASSERT(t, hdev);
    set_bit(HCI_BONDABLE, &hdev->dev_flags);
    set_bit(HCI_SC_ENABLED, &hdev->dev_flags);
    socket* server = listener(psm, BDADDR_BREDR, backlog);
    socket* le_server = listener(le_psm, BDADDR_LE_PUBLIC, backlog);
    KT_ASSERT(t, server && le_server);
    static constinit peer p = {};
    p = {};
    p.hdev = hdev;
    prandom_seed_state(&p.r.st, peer_seed, ~peer_seed, peer_seed * 0x9e3779b9u, 0x5eed);
    p.rate = static_cast<u32>(peer_rate);
    p.links[0] = {0x0051, ACL_LINK, 0, {{1, 2, 3, 4, 5, 0x51}}, nullptr, 0, 0, {}};
    p.links[1] = {0x0052, LE_LINK, 0, {{1, 2, 3, 4, 5, 0x52}}, nullptr, 0, 0, {}};
    p.links[2] = {0x0053, LE_LINK, 1, {{1, 2, 3, 4, 5, 0x53}}, nullptr, 0, 0, {}};
    KT_ASSERT(t, ecc_make_key(p.pk, p.sk));
    for (link& l : p.links) link_up(p, l);

    // The unmutated peer first: every kind of exchange works.
    KT_EXPECT(t, channel_works(t, p, bredr(p), server));
    KT_EXPECT(t, channel_works(t, p, le_central(p), le_server));
    KT_EXPECT(t, pairing_works(t, p, le_peripheral(p), false));
    KT_EXPECT(t, pairing_works(t, p, le_central(p), true));

    const unsigned long taint = get_taint();
    const unsigned warm = static_cast<unsigned>(min<unsigned long>(peer_rounds / 4, 40));
    static constinit slab_use before = {}, after = {};
    before.take();
    ktime_t start = ktime_get();
    p.opened = p.encryptions = p.relinks = 0;
    p.mutating = true;
    for (unsigned long i = 0; i < peer_rounds; i++) {
        if (i == warm) {
            const ktime_t paused = ktime_get();
            quiesce(p);
            before.take();
            start += ktime_get() - paused;
        }
        round(p);
        accept_all(server);
        accept_all(le_server);
    }
    p.mutating = false;
    const long ms = (ktime_get() - start) / 1000000;
    quiesce(p);
    after.take();
    const long grown = after.bytes - before.bytes;
    pr_info("bt peer fuzz: seed %u, %lu rounds, %u messages (%u mutated) in %ld ms: %u channels opened, %u "
            "encryptions, %u links again; slab %ld bytes more\n",
            peer_seed, peer_rounds, p.sent, p.mutated, ms, p.opened, p.encryptions, p.relinks, grown);
    KT_EXPECT(t, p.mutated > 0);
    // No warning and no oops on the way.
    constexpr unsigned long bad = (1ul << TAINT_WARN) | (1ul << TAINT_DIE);
    KT_EXPECT_EQ(t, get_taint() & bad, taint & bad);
    // Nothing kept per round or per link (a boot still probing allocates
    // meanwhile too, a large object or a few).
    KT_EXPECT_EQ(t, after.caches_grown(before, 16, 16384), 0u);

    // Afterwards, on the same links (or new ones where the host ended them).
    for (link& l : p.links)
        if (!l.hcon) link_up(p, l);
    KT_EXPECT(t, channel_works(t, p, bredr(p), server));
    KT_EXPECT(t, channel_works(t, p, le_central(p), le_server));
    KT_EXPECT(t, pairing_works(t, p, le_peripheral(p), true));
    KT_EXPECT(t, pairing_works(t, p, le_central(p), false));
    // Every packet the host sent was reported done.
    KT_EXPECT_EQ(t, hdev->acl_cnt, hdev->acl_pkts);

    sock_release(server);
    sock_release(le_server);
    mutex_lock(&hdev->lock);
    hci_conn_hash_flush(hdev);
    mutex_unlock(&hdev->lock);
    scripted_controller_down(hdev);
}

__setup("bt_peer_rounds=", peer_rounds_setup);
__setup("bt_peer_seed=", peer_seed_setup);
__setup("bt_peer_rate=", peer_rate_setup);
