// The generic DES ciphers' helpers, shared with other implementations.
#pragma once

#include <ulvek/types.h>

constexpr unsigned DES_KEY_SIZE = 8;
constexpr unsigned DES_EXPKEY_WORDS = 32;
constexpr unsigned DES_BLOCK_SIZE = 8;
constexpr unsigned DES3_EDE_KEY_SIZE = 3 * DES_KEY_SIZE;
constexpr unsigned DES3_EDE_EXPKEY_WORDS = 3 * DES_EXPKEY_WORDS;

// The encryption schedule of key; 0 when key is one of the weak or
// semi-weak keys (parity bits ignored).
extern "C" unsigned long des_ekey(u32* schedule, const u8* key);
// Three schedules from a 24-byte key; EINVAL for K1 = K2 or K2 = K3 when
// *flags asks for weak keys to be refused (then the result bit is set).
extern "C" int __des3_ede_setkey(u32* schedules, u32* flags, const u8* key, unsigned keylen);
