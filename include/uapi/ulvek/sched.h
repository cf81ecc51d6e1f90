// The scheduling attribute record of sched_setattr/sched_getattr.
#pragma once

#include <ulvek/types.h>

// Or-ed into a policy number: children of the task start with the default
// policy.
#define SCHED_RESET_ON_FORK 0x40000000
#define SCHED_FLAG_RESET_ON_FORK 0x01

constexpr u32 SCHED_ATTR_SIZE_VER0 = 48;

struct sched_attr {
    u32 size;  // the record's size as the caller knows it; 0 means 48
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;  // deadline policy, nanoseconds
    u64 sched_deadline;
    u64 sched_period;  // 0: equal to the deadline
};
static_assert(sizeof(sched_attr) == SCHED_ATTR_SIZE_VER0);
static_assert(__builtin_offsetof(sched_attr, sched_nice) == 16);
static_assert(__builtin_offsetof(sched_attr, sched_runtime) == 24);
static_assert(__builtin_offsetof(sched_attr, sched_period) == 40);

struct sched_param {
    int sched_priority;
};
