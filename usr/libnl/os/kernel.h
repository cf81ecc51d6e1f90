/* Stand-in for the kernel's general interface header, of which the
 * netlink library's copy of the netlink header needs only the alignment
 * helper. */
#ifndef ULVEK_LIBNL_KERNEL_H
#define ULVEK_LIBNL_KERNEL_H
#define __ALIGN_KERNEL(x, a) (((x) + (a) - 1) & ~((__typeof__(x))(a) - 1))
#endif
