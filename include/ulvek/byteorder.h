// Byte order: the box is little-endian; wire formats are big-endian.
#pragma once

#include <ulvek/types.h>

// The compiler's byte swaps of values known only at run time call these
// (the release-1 core has no byte-swap instruction); the image exports
// them so that modules may swap too.
extern "C" u32 __bswapsi2(u32 x);
extern "C" u64 __bswapdi2(u64 x);

constexpr u16 cpu_to_be16(u16 x) { return __builtin_bswap16(x); }
constexpr u16 be16_to_cpu(u16 x) { return __builtin_bswap16(x); }
constexpr u32 cpu_to_be32(u32 x) { return __builtin_bswap32(x); }
constexpr u32 be32_to_cpu(u32 x) { return __builtin_bswap32(x); }
constexpr u16 htons(u16 x) { return cpu_to_be16(x); }
constexpr u16 ntohs(u16 x) { return be16_to_cpu(x); }
constexpr u32 htonl(u32 x) { return cpu_to_be32(x); }
constexpr u32 ntohl(u32 x) { return be32_to_cpu(x); }
