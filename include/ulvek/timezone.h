// The system timezone, as settimeofday stores it.
#pragma once

#include <ulvek/types.h>

struct timezone {
    s32 tz_minuteswest;
    s32 tz_dsttime;
};
static_assert(sizeof(timezone) == 8);

extern timezone sys_tz;
