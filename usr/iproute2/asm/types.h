/* Fixed-size integer types of the kernel interface (64-bit as long long). */
#ifndef ULVEK_ASM_TYPES_H
#define ULVEK_ASM_TYPES_H
#ifndef __ASSEMBLY__
typedef signed char __s8;
typedef unsigned char __u8;
typedef signed short __s16;
typedef unsigned short __u16;
typedef signed int __s32;
typedef unsigned int __u32;
__extension__ typedef signed long long __s64;
__extension__ typedef unsigned long long __u64;
#endif
#endif
