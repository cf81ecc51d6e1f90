/* Little-endian conversions of the kernel interface, constant forms too
 * (plain fixed-size types: the big- and little-endian names are the same). */
#ifndef ULVEK_ASM_BYTEORDER_H
#define ULVEK_ASM_BYTEORDER_H
#include <asm/types.h>
#ifndef __LITTLE_ENDIAN
/* Defined only when absent, since the C library's endian header may already have set it. */
#define __LITTLE_ENDIAN 1234
#endif
#define __LITTLE_ENDIAN_BITFIELD
/* On a little-endian processor, to and from big-endian are the same byte swap, so each pair shares
   one body: 0x0800 gives 0x0008, and swapping again restores it. */
#define __cpu_to_be16(x) ((__u16)__builtin_bswap16(x))
#define __be16_to_cpu(x) ((__u16)__builtin_bswap16(x))
#define __cpu_to_be32(x) ((__u32)__builtin_bswap32(x))
#define __be32_to_cpu(x) ((__u32)__builtin_bswap32(x))
#define __cpu_to_be64(x) ((__u64)__builtin_bswap64(x))
#define __be64_to_cpu(x) ((__u64)__builtin_bswap64(x))
/* The builtin folds constant arguments, so these also work in case labels and static initialisers. */
#define __constant_htonl(x) ((__u32)__builtin_bswap32(x))
#define __constant_ntohl(x) ((__u32)__builtin_bswap32(x))
#define __constant_htons(x) ((__u16)__builtin_bswap16(x))
#define __constant_ntohs(x) ((__u16)__builtin_bswap16(x))
#define __constant_cpu_to_be32(x) ((__u32)__builtin_bswap32(x))
#define __constant_be32_to_cpu(x) ((__u32)__builtin_bswap32(x))
#define __constant_cpu_to_be16(x) ((__u16)__builtin_bswap16(x))
#define __constant_be16_to_cpu(x) ((__u16)__builtin_bswap16(x))
/* Memory order already matches, so only the cast acts, cutting wider values to the named width. */
#define __cpu_to_le16(x) ((__u16)(x))
#define __le16_to_cpu(x) ((__u16)(x))
#define __cpu_to_le32(x) ((__u32)(x))
#define __le32_to_cpu(x) ((__u32)(x))
#define __cpu_to_le64(x) ((__u64)(x))
#define __le64_to_cpu(x) ((__u64)(x))
#endif
