/* The entropy pool's record for RNDADDENTROPY. */
#ifndef ULVEK_RANDOM_H
#define ULVEK_RANDOM_H
#include <stdint.h>
#include "ioctl.h"
struct rand_pool_info {
	int entropy_count;
	int buf_size;
	uint32_t buf[];
};
#endif
