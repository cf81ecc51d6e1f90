// EAPOL-Key frames of the WPA2-PSK 4-way handshake as both sides of the
// simulated air run it (the adapter's access point, the station of its
// micro-AP): the pairwise key derivation, HMAC-SHA-1 MICs and the AES key
// wrap of the key data, on the host's crypto library; and the key and
// MICs of the direct-link peer's handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::eapol {

using Bytes = std::vector<uint8_t>;

// Key information bits.
constexpr uint16_t kPairwise = 0x0008, kInstall = 0x0040, kAck = 0x0080, kMic = 0x0100, kSecure = 0x0200,
                   kEncrypted = 0x1000, kVersion2 = 0x0002;
// Offsets in an EAPOL-Key frame (from its EAPOL header).
constexpr size_t kInfo = 5, kReplay = 9, kNonce = 17, kMicAt = 81, kDataLen = 97, kData = 99;

// The PMK of a passphrase for an SSID.
void pmk_from_passphrase(const std::string& pass, const std::string& ssid, uint8_t pmk[32]);
// KCK (16), KEK (16), TK (16) from the PMK, both addresses and nonces.
void derive_ptk(const uint8_t pmk[32], const uint8_t aa[6], const uint8_t spa[6], const uint8_t anonce[32],
                const uint8_t snonce[32], uint8_t ptk[48]);
// A frame with the key information, replay counter, nonce and key data;
// with a KCK its MIC is set.
Bytes key_frame(uint16_t info, uint64_t replay, const uint8_t nonce[32], const Bytes& data, const uint8_t* kck);
bool check_mic(const uint8_t kck[16], const uint8_t* f, size_t len);
// AES key wrap of key data padded to 8 bytes; unwrap fails on a wrong KEK.
Bytes wrap(const uint8_t kek[16], Bytes plain);
bool unwrap(const uint8_t kek[16], const uint8_t* in, size_t len, Bytes& out);

// The direct-link (TPK) handshake between two stations of one BSS: the
// key, KCK (16) then TK (16), from both nonces, both addresses and the
// BSSID (SHA-256 key derivation).
void derive_tpk(const uint8_t snonce[32], const uint8_t anonce[32], const uint8_t a[6], const uint8_t b[6],
                const uint8_t bssid[6], uint8_t tpk[32]);
// The MIC of a set-up response (transaction 2) or confirm (3): AES-CMAC
// over initiator, responder, transaction, then the Link Identifier, RSN,
// Timeout Interval and FT elements (whole, the FT element's MIC taken as
// zero).
void tpk_mic(const uint8_t kck[16], const uint8_t init[6], const uint8_t resp[6], uint8_t seq, const Bytes& link_id,
             const Bytes& rsn, const Bytes& timeout, const Bytes& ft, uint8_t mic[16]);

}  // namespace sim::eapol
