/* The raw ICMP socket's type filter. */
#ifndef ULVEK_ICMP_H
#define ULVEK_ICMP_H
#include <stdint.h>
#define ICMP_FILTER 1
struct icmp_filter {
	uint32_t data;
};
#endif
