// Nanosecond time values.
#pragma once

#include <ulvek/types.h>

using ktime_t = s64;

#define KTIME_MAX ((s64) ~((u64)1 << 63))
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
#define NSEC_PER_SEC 1000000000L
