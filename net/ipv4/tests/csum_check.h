// Checksums as a receiver checks them, summed byte by byte here (not by the
// kernel's summing routines under test): an IPv4 header, and a TCP or UDP
// segment with its pseudo-header.
#pragma once

#include <ulvek/types.h>

namespace csum_check {

// The ones'-complement sum of big-endian 16-bit words from an even offset.
inline u32 add(u32 acc, const void* data, u32 len) {
    const u8* p = static_cast<const u8*>(data);
    for (u32 i = 0; i + 1 < len; i += 2) acc += static_cast<u32>(p[i]) << 8 | p[i + 1];
    if (len & 1) acc += static_cast<u32>(p[len - 1]) << 8;
    return acc;
}
inline u16 fold(u32 acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<u16>(acc);
}

// A header whose checksum holds sums to all ones.
inline bool ip_ok(const void* iph) { return fold(add(0, iph, 20)) == 0xffff; }

// The pseudo-header of `len` transport bytes (addresses as on the wire).
inline u32 pseudo(u32 saddr, u32 daddr, u8 proto, u32 len) {
    u32 acc = add(0, &saddr, 4);
    acc = add(acc, &daddr, 4);
    return acc + proto + len;
}

// `len` transport bytes whose checksum field holds.
inline bool l4_ok(u32 saddr, u32 daddr, u8 proto, const void* seg, u32 len) {
    return fold(add(pseudo(saddr, daddr, proto, len), seg, len)) == 0xffff;
}

// What a device asked to sum from `start` writes at start + offset, over
// the pseudo-header sum the field holds.
inline void device_sum(u8* start, u32 len, u32 offset) {
    u16 c = static_cast<u16>(~fold(add(0, start, len)));
    start[offset] = static_cast<u8>(c >> 8);
    start[offset + 1] = static_cast<u8>(c);
}

inline u16 be16_at(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return static_cast<u16>(b[0] << 8 | b[1]);
}

}  // namespace csum_check
