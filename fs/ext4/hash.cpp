// The directory hash: the legacy, half-MD4 and TEA hashes of a name, each
// with name bytes taken as signed or unsigned characters.
#include <ulvek/cryptohash.h>
#include <ulvek/string.h>

#include "ext4.h"

namespace {

// Turns a file name into the major and minor hash that ext4fs_dirhash leaves in the caller's
// request. For half-MD4 and TEA the name is cut into blocks of 32 or 16 bytes, str2hashbuf packs
// each block into words, and a transform mixes them into buf, which carries the state from one
// block to the next. The legacy hashes read the name byte by byte instead, take no seed and leave
// the minor hash 0.
void tea_transform(u32 buf[4], const u32 in[]) {
    u32 sum = 0, b0 = buf[0], b1 = buf[1];
    u32 a = in[0], b = in[1], c = in[2], d = in[3];
    for (int n = 16; n; n--) {
        sum += 0x9E3779B9;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    buf[0] += b0;
    buf[1] += b1;
}

template <typename Char>
u32 dx_hack_hash(const char* name, int len) {
    u32 hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
    const auto* ucp = reinterpret_cast<const Char*>(name);
    while (len--) {
        u32 hash = hash1 + (hash0 ^ static_cast<u32>(static_cast<int>(*ucp++) * 7152373));
        if (hash & 0x80000000) hash -= 0x7FFFFFFF;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

template <typename Char>
void str2hashbuf(const char* msg, int len, u32* buf, int num) {
    // The pad repeats the length left in the name and is taken before len is cut to the buffer.
    // With "abc" it is 0x03030303, the first word becomes 0x03616263 and the words after it are
    // plain pad.
    u32 pad = static_cast<u32>(len) | (static_cast<u32>(len) << 8);
    pad |= pad << 16;
    u32 val = pad;
    if (len > num * 4) len = num * 4;
    const auto* scp = reinterpret_cast<const Char*>(msg);
    for (int i = 0; i < len; i++) {
        val = static_cast<u32>(static_cast<int>(scp[i])) + (val << 8);
        if ((i % 4) == 3) {
            *buf++ = val;
            val = pad;
            num--;
        }
    }
    if (--num >= 0) *buf++ = val;
    while (--num >= 0) *buf++ = pad;
}

}  // namespace

void str2hashbuf_signed(const char* msg, int len, u32* buf, int num) { str2hashbuf<signed char>(msg, len, buf, num); }
void str2hashbuf_unsigned(const char* msg, int len, u32* buf, int num) {
    str2hashbuf<unsigned char>(msg, len, buf, num);
}

int ext4fs_dirhash(const char* name, int len, ext4_hash_request* hinfo) {
    u32 hash, minor_hash = 0;
    u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    u32 in[8];
    if (hinfo->seed) {
        for (int i = 0; i < 4; i++) {
            // One nonzero word is enough to take the whole seed; otherwise the built-in start
            // values stay.
            if (hinfo->seed[i]) {
                memcpy(buf, hinfo->seed, sizeof(buf));
                break;
            }
        }
    }
    const char* p;
    int n;
    switch (hinfo->hash_version) {
    case HASH_LEGACY_UNSIGNED: hash = dx_hack_hash<unsigned char>(name, len); break;
    case HASH_LEGACY: hash = dx_hack_hash<signed char>(name, len); break;
    case HASH_HALF_MD4_UNSIGNED:
    case HASH_HALF_MD4:
        for (p = name, n = len; n > 0; n -= 32, p += 32) {
            if (hinfo->hash_version == HASH_HALF_MD4) str2hashbuf_signed(p, n, in, 8);
            else str2hashbuf_unsigned(p, n, in, 8);
            half_md4_transform(buf, in);
        }
        minor_hash = buf[2];
        hash = buf[1];
        break;
    case HASH_TEA_UNSIGNED:
    case HASH_TEA:
        for (p = name, n = len; n > 0; n -= 16, p += 16) {
            if (hinfo->hash_version == HASH_TEA) str2hashbuf_signed(p, n, in, 4);
            else str2hashbuf_unsigned(p, n, in, 4);
            tea_transform(buf, in);
        }
        hash = buf[0];
        minor_hash = buf[1];
        break;
    default:
        hinfo->hash = 0;
        return -1;
    }
    // Bit 0 is kept out of the hash. The end-of-directory value must not belong to a name, so a
    // hash that lands on it moves down by 2.
    hash &= ~1u;
    if (hash == (EXT4_HTREE_EOF_32BIT << 1)) hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
    hinfo->hash = hash;
    hinfo->minor_hash = minor_hash;
    return 0;
}
