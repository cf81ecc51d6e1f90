// P-256 key pairs and shared secrets for LE Secure Connections pairing.
// Keys are in the pairing protocol's byte order: 32 bytes per integer,
// least significant byte first; a public key is x then y.
#pragma once

#include <ulvek/types.h>

// A fresh key pair; false when no valid private key was drawn.
bool ecc_make_key(u8 public_key[64], u8 private_key[32]);
// The x coordinate of private_key times the peer's point; false for a
// peer key that is not a point of the curve, or a product at infinity.
bool ecdh_shared_secret(const u8 public_key[64], const u8 private_key[32], u8 secret[32]);
// The peer key names a point of the curve (both coordinates below the
// prime, not the point at infinity, y^2 = x^3 - 3x + b).
bool ecc_valid_public_key(const u8 public_key[64]);
// The public key of a given private key (1 <= d < n); false otherwise.
bool ecc_public_key(const u8 private_key[32], u8 public_key[64]);
