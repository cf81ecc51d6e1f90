/* The old sysctl call's argument record. */
#ifndef ULVEK_SYSCTL_H
#define ULVEK_SYSCTL_H
#include <stddef.h>
struct __sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	size_t *oldlenp;
	void *newval;
	size_t newlen;
	unsigned long __unused[4];
};
#endif
