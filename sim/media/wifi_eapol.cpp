/*
 * Builds and checks the bytes of two key handshakes, keeping no state between calls. For the 4-way
 * one, a passphrase becomes a PMK and derive_ptk expands that to 48 bytes, of which the first 16
 * key the MIC in key_frame and check_mic and the next 16 key wrap and unwrap. Key data to be
 * encrypted has to be wrapped before key_frame gets it, since the MIC covers the finished frame.
 * The direct-link pair stands apart: the first 16 bytes of derive_tpk's result key tpk_mic.
 */
#include "media/wifi_eapol.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace sim::eapol {

namespace {

void prf(const uint8_t* key, size_t klen, const char* label, const uint8_t* data, size_t dlen, uint8_t* out,
         size_t olen) {
    // Label, its NUL, the data, the counter byte (sized once: growing the
    // vector trips a false bounds warning of the compiler).
    size_t ll = std::strlen(label) + 1;
    Bytes in(ll + dlen + 1, 0);
    std::memcpy(in.data(), label, ll);
    std::memcpy(in.data() + ll, data, dlen);
    // One HMAC-SHA-1 gives 20 bytes, so 48 bytes take counters 0, 1 and 2, and the last round
    // copies just 8.
    for (size_t done = 0, i = 0; done < olen; ++i) {
        in.back() = uint8_t(i);
        uint8_t h[20];
        unsigned hl = 0;
        HMAC(EVP_sha1(), key, int(klen), in.data(), in.size(), h, &hl);
        size_t n = std::min<size_t>(20, olen - done);
        std::memcpy(out + done, h, n);
        done += n;
    }
}

void set_mic(const uint8_t kck[16], Bytes& f) {
    // The MIC is computed with its own field zero, then the first 16 of the hash's 20 bytes go in.
    // The frame must hold at least kMicAt + 16 = 97 bytes.
    std::memset(f.data() + kMicAt, 0, 16);
    uint8_t h[20];
    unsigned hl = 0;
    HMAC(EVP_sha1(), kck, 16, f.data(), f.size(), h, &hl);
    std::memcpy(f.data() + kMicAt, h, 16);
}

bool aes_wrap(bool encrypt, const uint8_t kek[16], const uint8_t* in, size_t len, Bytes& out) {
    // Wrapping adds 8 bytes and unwrapping takes 8 off, so len + 8 holds either result; the resize
    // below trims it to the bytes written, or to none on failure.
    out.assign(len + 8, 0);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int n = 0, m = 0;
    bool ok = encrypt ? EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, kek, nullptr) &&
                            EVP_EncryptUpdate(c, out.data(), &n, in, int(len)) &&
                            EVP_EncryptFinal_ex(c, out.data() + n, &m)
                      : EVP_DecryptInit_ex(c, EVP_aes_128_wrap(), nullptr, kek, nullptr) &&
                            EVP_DecryptUpdate(c, out.data(), &n, in, int(len)) > 0 &&
                            EVP_DecryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? size_t(n + m) : 0);
    return ok;
}

}  // namespace

void pmk_from_passphrase(const std::string& pass, const std::string& ssid, uint8_t pmk[32]) {
    PKCS5_PBKDF2_HMAC_SHA1(pass.data(), int(pass.size()), reinterpret_cast<const unsigned char*>(ssid.data()),
                           int(ssid.size()), 4096, 32, pmk);
}

void derive_ptk(const uint8_t pmk[32], const uint8_t aa[6], const uint8_t spa[6], const uint8_t anonce[32],
                const uint8_t snonce[32], uint8_t ptk[48]) {
    uint8_t data[76];
    // Both sides must feed the same bytes to the PRF, so the lower address and the lower nonce go
    // first, whichever side they belong to.
    bool a_first = std::memcmp(aa, spa, 6) < 0;
    std::memcpy(data, a_first ? aa : spa, 6);
    std::memcpy(data + 6, a_first ? spa : aa, 6);
    bool an_first = std::memcmp(anonce, snonce, 32) < 0;
    std::memcpy(data + 12, an_first ? anonce : snonce, 32);
    std::memcpy(data + 44, an_first ? snonce : anonce, 32);
    prf(pmk, 32, "Pairwise key expansion", data, sizeof data, ptk, 48);
}

Bytes key_frame(uint16_t info, uint64_t replay, const uint8_t nonce[32], const Bytes& data, const uint8_t* kck) {
    Bytes f(kData + data.size(), 0);
    f[0] = 2;
    f[1] = 3;
    // The length field leaves out the 4-byte header: 22 bytes of key data make a 121-byte frame
    // with a body of 117, stored as 00 75.
    uint16_t body = uint16_t(95 + data.size());
    f[2] = uint8_t(body >> 8);
    f[3] = uint8_t(body);
    f[4] = 2;
    f[kInfo] = uint8_t(info >> 8);
    f[kInfo + 1] = uint8_t(info);
    f[8] = 16;
    // Most significant byte first: a replay counter of 0x0102 puts 01 in f[15] and 02 in f[16].
    for (int k = 0; k < 8; ++k) f[kReplay + k] = uint8_t(replay >> (56 - 8 * k));
    std::memcpy(f.data() + kNonce, nonce, 32);
    f[kDataLen] = uint8_t(data.size() >> 8);
    f[kDataLen + 1] = uint8_t(data.size());
    std::memcpy(f.data() + kData, data.data(), data.size());
    // This comes last because the MIC covers the bytes set above; a null kck leaves the field
    // zero.
    if (kck) set_mic(kck, f);
    return f;
}

bool check_mic(const uint8_t kck[16], const uint8_t* f, size_t len) {
    if (len < kData) return false;
    // set_mic overwrites the MIC field, so it works on a copy and the received MIC stays for the
    // comparison. The hash runs over all len bytes, so len must be the frame's exact length.
    Bytes copy(f, f + len);
    set_mic(kck, copy);
    return std::memcmp(copy.data() + kMicAt, f + kMicAt, 16) == 0;
}

Bytes wrap(const uint8_t kek[16], Bytes plain) {
    // 22 bytes become 24 with DD 00, and 32 once wrapped; 16 bytes get no padding. unwrap leaves
    // any padding in its output.
    if (plain.size() % 8) {
        plain.push_back(0xDD);
        while (plain.size() % 8) plain.push_back(0);
    }
    Bytes out;
    aes_wrap(true, kek, plain.data(), plain.size(), out);
    return out;
}

bool unwrap(const uint8_t kek[16], const uint8_t* in, size_t len, Bytes& out) {
    // The shortest input taken is two 8-byte blocks plus the 8 bytes of the wrap. A refused length
    // leaves out untouched, while a failed unwrap empties it.
    return len >= 24 && len % 8 == 0 && aes_wrap(false, kek, in, len, out);
}

void derive_tpk(const uint8_t snonce[32], const uint8_t anonce[32], const uint8_t a[6], const uint8_t b[6],
                const uint8_t bssid[6], uint8_t tpk[32]) {
    uint8_t nonces[64], input[32];
    bool s_first = std::memcmp(snonce, anonce, 32) < 0;
    std::memcpy(nonces, s_first ? snonce : anonce, 32);
    std::memcpy(nonces + 32, s_first ? anonce : snonce, 32);
    SHA256(nonces, sizeof nonces, input);
    // One round of the counter-mode derivation gives the 256 bits:
    // counter 1, label, the addresses in order and the BSSID, the length
    // in bits (16-bit little-endian both).
    static const char kLabel[] = "TDLS PMK";
    uint8_t in[2 + 8 + 18 + 2];
    in[0] = 1;
    in[1] = 0;
    std::memcpy(in + 2, kLabel, 8);
    bool a_first = std::memcmp(a, b, 6) < 0;
    std::memcpy(in + 10, a_first ? a : b, 6);
    std::memcpy(in + 16, a_first ? b : a, 6);
    std::memcpy(in + 22, bssid, 6);
    // 00 01 read little-endian is 0x0100 = 256, the bits that one HMAC-SHA-256 writes to tpk.
    in[28] = 0x00;
    in[29] = 0x01;
    unsigned hl = 0;
    HMAC(EVP_sha256(), input, 32, in, sizeof in, tpk, &hl);
}

void tpk_mic(const uint8_t kck[16], const uint8_t init[6], const uint8_t resp[6], uint8_t seq, const Bytes& link_id,
             const Bytes& rsn, const Bytes& timeout, const Bytes& ft, uint8_t mic[16]) {
    Bytes in(init, init + 6);
    in.insert(in.end(), resp, resp + 6);
    in.push_back(seq);
    for (const Bytes* e : {&link_id, &rsn, &timeout}) in.insert(in.end(), e->begin(), e->end());
    size_t at = in.size();
    in.insert(in.end(), ft.begin(), ft.end());
    // The MIC follows the element's id, length and 2-byte control field. It is cleared in the
    // joined copy, hence the offset at; an element under 20 bytes goes in unchanged.
    if (ft.size() >= 20) std::memset(in.data() + at + 4, 0, 16);
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(m);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
    size_t n = 0;
    std::memset(mic, 0, 16);
    // A failed step leaves the MIC all zero, whatever the calls had written by then.
    if (!(EVP_MAC_init(c, kck, 16, params) && EVP_MAC_update(c, in.data(), in.size()) && EVP_MAC_final(c, mic, &n, 16)))
        std::memset(mic, 0, 16);
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(m);
}

}  // namespace sim::eapol
