/* The constant helpers ethtool's interface header uses. */
#ifndef ULVEK_ETHTOOL_CONST_H
#define ULVEK_ETHTOOL_CONST_H
#define _BITUL(x) (1UL << (x))
#define _BITULL(x) (1ULL << (x))
#define __KERNEL_DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#endif
