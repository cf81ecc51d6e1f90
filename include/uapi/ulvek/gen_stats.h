// Statistics records of queueing objects as netlink carries them: the
// attributes nested in a statistics attribute, the older flat summary, and
// the options that ask for a rate estimator.
#pragma once

#include <stdint.h>

enum : int {
    TCA_STATS_UNSPEC,
    TCA_STATS_BASIC,
    TCA_STATS_RATE_EST,
    TCA_STATS_QUEUE,
    TCA_STATS_APP,
    TCA_STATS_RATE_EST64,
};

struct gnet_stats_basic {
    uint64_t bytes;
    uint32_t packets;
};
static_assert(sizeof(gnet_stats_basic) == 16);

struct gnet_stats_rate_est {
    uint32_t bps;  // saturated at 0xffffffff; the 64-bit record then follows
    uint32_t pps;
};
static_assert(sizeof(gnet_stats_rate_est) == 8);

struct gnet_stats_rate_est64 {
    uint64_t bps;
    uint64_t pps;
};
static_assert(sizeof(gnet_stats_rate_est64) == 16);

struct gnet_stats_queue {
    uint32_t qlen;
    uint32_t backlog;
    uint32_t drops;
    uint32_t requeues;
    uint32_t overlimits;
};
static_assert(sizeof(gnet_stats_queue) == 20);

// The flat summary older readers expect beside the nested attributes.
struct tc_stats {
    uint64_t bytes;
    uint32_t packets;
    uint32_t drops;
    uint32_t overlimits;
    uint32_t bps;
    uint32_t pps;
    uint32_t qlen;
    uint32_t backlog;
};
static_assert(sizeof(tc_stats) == 40);

// A rate as traffic-control options give it.
struct tc_ratespec {
    uint8_t cell_log;
    uint8_t linklayer;  // low 4 bits: the link-layer type
    uint16_t overhead;
    int16_t cell_align;
    uint16_t mpu;
    uint32_t rate;  // bytes per second
};
static_assert(sizeof(tc_ratespec) == 12);

// An estimator's options: the period is 2^(interval + 2) quarter seconds,
// and each sample weighs 2^-ewma_log in the moving average.
struct gnet_estimator {
    int8_t interval;
    uint8_t ewma_log;
};
static_assert(sizeof(gnet_estimator) == 2);
