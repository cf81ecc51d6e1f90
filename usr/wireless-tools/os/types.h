/* Stand-in for the kernel's integer type names the wireless-extensions
 * header uses, on the box's C library. */
#ifndef ULVEK_WT_OS_TYPES_H
#define ULVEK_WT_OS_TYPES_H
#include <stdint.h>
#include <sys/types.h>
typedef uint8_t __u8;
typedef int8_t __s8;
typedef uint16_t __u16;
typedef int16_t __s16;
typedef uint32_t __u32;
typedef int32_t __s32;
typedef uint64_t __u64;
typedef int64_t __s64;
/* The netlink headers iwevent reads name these too. */
typedef unsigned short __kernel_sa_family_t;
typedef uint16_t __be16;
typedef uint32_t __be32;
typedef uint64_t __aligned_u64 __attribute__((aligned(8)));
#endif
