/* Fixed-width types of the kernel's user interface (o32, little-endian). */
#ifndef ULVEK_ABI_TYPES_H
#define ULVEK_ABI_TYPES_H

typedef signed char __s8;
typedef unsigned char __u8;
typedef short __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
__extension__ typedef long long __s64;
__extension__ typedef unsigned long long __u64;

/* Byte-order annotations only: the types are the plain ones. */
typedef __u16 __le16;
typedef __u16 __be16;
typedef __u32 __le32;
typedef __u32 __be32;
typedef __u64 __le64;
typedef __u64 __be64;
typedef __u16 __sum16;
typedef __u32 __wsum;

#define __aligned_u64 __u64 __attribute__((aligned(8)))

typedef long long __kernel_loff_t;
typedef unsigned short __kernel_sa_family_t;

#endif
