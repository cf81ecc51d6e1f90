// Rate limiting: at most burst events per interval (in jiffies).
#pragma once

#include <ulvek/spinlock.h>

struct rate_limit_state {
    spinlock lock;  // guards: printed, missed, begin
    int interval;  // 0 disables limiting
    int burst;
    int printed;
    int missed;
    unsigned long begin;  // 0 when no interval has started
};
using ratelimit_state = rate_limit_state;

#define DEFAULT_RATELIMIT_INTERVAL (5 * 1000)
#define DEFAULT_RATELIMIT_BURST 10
#define RATELIMIT_STATE_INIT(interval, burst) {SPINLOCK_UNLOCKED, (interval), (burst), 0, 0, 0}

extern "C" int ___ratelimit(rate_limit_state* rs, const char* func);

#define __ratelimit(rs) ___ratelimit(rs, __func__)
