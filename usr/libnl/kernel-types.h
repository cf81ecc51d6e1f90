/* Kernel interface types that the netlink library's copies of the kernel
 * headers use but the box's type header does not define (the box's
 * 32-bit user and group ids). Included before every file. */
#ifndef ULVEK_LIBNL_KERNEL_TYPES_H
#define ULVEK_LIBNL_KERNEL_TYPES_H
typedef unsigned int __kernel_uid32_t;
typedef unsigned int __kernel_gid32_t;
#endif
