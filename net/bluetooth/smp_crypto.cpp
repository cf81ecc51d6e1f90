// The Security Manager's cryptographic functions on the pairing
// protocol's little-endian values: AES-128 (e), the legacy confirm and key
// functions (c1, s1) and the Secure Connections ones over AES-CMAC (f4, f5,
// f6). The cipher works most significant byte first: every value is turned
// around on the way in and out.
#include <net/bluetooth/hci_core.h>
#include <ulvek/crypto.h>
#include <ulvek/errno.h>
#include <ulvek/mutex.h>
#include <ulvek/random.h>

#include "smp.h"

namespace {

DEFINE_MUTEX(smp_crypto_lock);
crypto_cipher* smp_aes;
crypto_shash* smp_cmac;

// The ciphers, taken at the first pairing (the algorithms register after
// the Bluetooth core starts); with smp_crypto_lock held.
bool smp_crypto_ready() {
    if (!smp_aes) {
        crypto_cipher* c = crypto_alloc_cipher("aes", 0, 0);
        if (!IS_ERR(c)) smp_aes = c;
    }
    if (!smp_cmac) {
        crypto_shash* h = crypto_alloc_shash("cmac(aes)", 0, 0);
        if (!IS_ERR(h)) smp_cmac = h;
    }
    if (!smp_aes || !smp_cmac) bt_err("SMP: no AES or AES-CMAC\n");
    return smp_aes && smp_cmac;
}

void swap_buf(const u8* src, u8* dst, unsigned n) {
    for (unsigned i = 0; i < n; ++i) dst[n - 1 - i] = src[i];
}

// AES-CMAC of a message given least significant byte first.
int aes_cmac(const u8 k[16], const u8* m, unsigned len, u8 out[16]) {
    u8 key[16], msg[80], mac[16];
    if (len > sizeof msg) return -EINVAL;
    swap_buf(k, key, 16);
    swap_buf(m, msg, len);
    mutex_lock(&smp_crypto_lock);
    int err = smp_crypto_ready() ? crypto_shash_setkey(smp_cmac, key, 16) : -EOPNOTSUPP;
    if (!err) {
        SHASH_DESC_ON_STACK(desc, smp_cmac);
        desc->flags = 0;
        err = crypto_shash_digest(desc, msg, len, mac);
    }
    mutex_unlock(&smp_crypto_lock);
    if (!err) swap_buf(mac, out, 16);
    return err;
}

}  // namespace

// e(k, r): AES-128 of little-endian values.
int smp_e(const u8 k[16], u8 r[16]) {
    u8 key[16], data[16];
    swap_buf(k, key, 16);
    swap_buf(r, data, 16);
    mutex_lock(&smp_crypto_lock);
    int err = smp_crypto_ready() ? crypto_cipher_setkey(smp_aes, key, 16) : -EOPNOTSUPP;
    if (!err) crypto_cipher_encrypt_one(smp_aes, data, data);
    mutex_unlock(&smp_crypto_lock);
    if (!err) swap_buf(data, r, 16);
    return err;
}

// c1: the legacy confirm value of random r.
int smp_c1(const u8 k[16], const u8 r[16], const u8 preq[7], const u8 pres[7], u8 iat, const bdaddr_t* ia, u8 rat,
           const bdaddr_t* ra, u8 res[16]) {
    u8 p1[16], p2[16] = {};
    p1[0] = iat;
    p1[1] = rat;
    memcpy(p1 + 2, preq, 7);
    memcpy(p1 + 9, pres, 7);
    memcpy(p2, ra, 6);
    memcpy(p2 + 6, ia, 6);
    for (int i = 0; i < 16; ++i) res[i] = r[i] ^ p1[i];
    if (int err = smp_e(k, res)) return err;
    for (int i = 0; i < 16; ++i) res[i] ^= p2[i];
    return smp_e(k, res);
}

// s1: the short-term key of the two random values.
int smp_s1(const u8 k[16], const u8 r1[16], const u8 r2[16], u8 out[16]) {
    memcpy(out, r2, 8);
    memcpy(out + 8, r1, 8);
    return smp_e(k, out);
}

// f4: the Secure Connections confirm value.
int smp_f4(const u8 u[32], const u8 v[32], const u8 x[16], u8 z, u8 res[16]) {
    u8 m[65];
    m[0] = z;
    memcpy(m + 1, v, 32);
    memcpy(m + 33, u, 32);
    return aes_cmac(x, m, sizeof m, res);
}

// f5: the MAC key and the long-term key of the Diffie-Hellman key.
int smp_f5(const u8 w[32], const u8 n1[16], const u8 n2[16], const u8 a1[7], const u8 a2[7], u8 mackey[16],
           u8 ltk[16]) {
    static constexpr u8 salt[16] = {0xbe, 0x83, 0x60, 0x5a, 0xdb, 0x0b, 0x37, 0x60,
                                    0x38, 0xa5, 0xf5, 0xaa, 0x91, 0x83, 0x88, 0x6c};
    static constexpr u8 key_id[4] = {0x65, 0x6c, 0x74, 0x62};  // "btle"
    u8 t[16];
    if (int err = aes_cmac(salt, w, 32, t)) return err;
    u8 m[53];
    m[0] = 0x00;  // length 256, least significant byte first
    m[1] = 0x01;
    memcpy(m + 2, a2, 7);
    memcpy(m + 9, a1, 7);
    memcpy(m + 16, n2, 16);
    memcpy(m + 32, n1, 16);
    memcpy(m + 48, key_id, 4);
    m[52] = 0;  // counter
    if (int err = aes_cmac(t, m, sizeof m, mackey)) return err;
    m[52] = 1;
    return aes_cmac(t, m, sizeof m, ltk);
}

// f6: the Diffie-Hellman key check value.
int smp_f6(const u8 w[16], const u8 n1[16], const u8 n2[16], const u8 r[16], const u8 io_cap[3], const u8 a1[7],
           const u8 a2[7], u8 res[16]) {
    u8 m[65];
    memcpy(m, a2, 7);
    memcpy(m + 7, a1, 7);
    memcpy(m + 14, io_cap, 3);
    memcpy(m + 17, r, 16);
    memcpy(m + 33, n2, 16);
    memcpy(m + 49, n1, 16);
    return aes_cmac(w, m, sizeof m, res);
}

// g2: the six-digit value both users compare.
int smp_g2(const u8 u[32], const u8 v[32], const u8 x[16], const u8 y[16], u32* val) {
    u8 m[80], res[16];
    memcpy(m, y, 16);
    memcpy(m + 16, v, 32);
    memcpy(m + 48, u, 32);
    if (int err = aes_cmac(x, m, sizeof m, res)) return err;
    *val = get_le32(res) % 1000000;
    return 0;
}

// h6: a key moved from one transport to the other, under a 4-byte key ID.
int smp_h6(const u8 w[16], const u8 key_id[4], u8 res[16]) { return aes_cmac(w, key_id, 4, res); }

// ah: e(k, r padded with zeros), its lowest 24 bits.
int smp_ah(const u8 irk[16], const u8 r[3], u8 res[3]) {
    u8 v[16] = {};
    memcpy(v, r, 3);
    if (int err = smp_e(irk, v)) return err;
    memcpy(res, v, 3);
    return 0;
}

bool smp_irk_matches(const u8 irk[16], const bdaddr_t* rpa) {
    u8 hash[3];
    return !smp_ah(irk, rpa->b + 3, hash) && !memcmp(hash, rpa->b, 3);
}

int smp_generate_rpa(const u8 irk[16], bdaddr_t* rpa) {
    get_random_bytes(rpa->b + 3, 3);
    rpa->b[5] = static_cast<u8>((rpa->b[5] & 0x3f) | 0x40);
    return smp_ah(irk, rpa->b + 3, rpa->b);
}

// Published as big-endian integers; kept here least significant byte first.
const u8 smp_debug_sk[32] = {
    0xbd, 0x1a, 0x3c, 0xcd, 0xa6, 0xb8, 0x99, 0x58, 0x99, 0xb7, 0x40, 0xeb, 0x7b, 0x60, 0xff, 0x4a,
    0x50, 0x3f, 0x10, 0xd2, 0xe3, 0xb3, 0xc9, 0x74, 0x38, 0x5f, 0xc5, 0xa3, 0xd4, 0xf6, 0x49, 0x3f,
};
const u8 smp_debug_pk[64] = {
    0xe6, 0x9d, 0x35, 0x0e, 0x48, 0x01, 0x03, 0xcc, 0xdb, 0xfd, 0xf4, 0xac, 0x11, 0x91, 0xf4, 0xef,
    0xb9, 0xa5, 0xf9, 0xe9, 0xa7, 0x83, 0x2c, 0x5e, 0x2c, 0xbe, 0x97, 0xf2, 0xd2, 0x03, 0xb0, 0x20,
    0x8b, 0xd2, 0x89, 0x15, 0xd0, 0x8e, 0x1c, 0x74, 0x24, 0x30, 0xed, 0x8f, 0xc2, 0x45, 0x63, 0x76,
    0x5c, 0x15, 0x52, 0x5a, 0xbf, 0x9a, 0x32, 0x63, 0x6d, 0xeb, 0x2a, 0x65, 0x49, 0x9c, 0x80, 0xdc,
};
