// Dynamic queue limits: an adaptive limit on the bytes a transmit queue
// keeps in flight, raised when the hardware ran dry and lowered when there
// was slack for a whole hold time.
#pragma once

#include <ulvek/types.h>

#define DQL_MAX_OBJECT (0xffffffffU / 16)
#define DQL_MAX_LIMIT ((0xffffffffU / 2) - DQL_MAX_OBJECT)

struct dql {
    // Written by the queuing path.
    unsigned int queued_total;
    unsigned int adjusted_limit;
    unsigned int last_queued_size;
    // Written by the completion path, on its own cache line.
    alignas(64) unsigned int limit;
    unsigned int completed_total;
    unsigned int previous_overlimit;
    unsigned int previous_queued_total;
    unsigned int previous_last_queued_size;
    unsigned int smallest_slack;
    unsigned long hold_period_start;
    unsigned int limit_ceiling;
    unsigned int limit_floor;
    unsigned int hold_period_length;
};
static_assert(__builtin_offsetof(dql, limit) == 64);

extern "C" {
int dql_init(dql* d, unsigned int hold_time);
void dql_reset(dql* d);
void dql_completed(dql* d, unsigned int count);
}

static inline void dql_queued(dql* d, unsigned int count) {
    d->last_queued_size = count;
    d->queued_total += count;
}
static inline int dql_avail(const dql* d) { return static_cast<int>(d->adjusted_limit - d->queued_total); }
