// I/O priorities: class in bits 13..15, level in bits 0..12.
#pragma once

#include <ulvek/types.h>

constexpr unsigned IOPRIO_CLASS_SHIFT = 13;
constexpr u16 IOPRIO_PRIO_MASK = (1u << IOPRIO_CLASS_SHIFT) - 1;
enum { IOPRIO_CLASS_NONE = 0, IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3 };
enum { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3 };
constexpr unsigned IOPRIO_BE_NR = 8;
constexpr u16 IOPRIO_NORM = 4;

constexpr u16 IOPRIO_PRIO_VALUE(unsigned cls, unsigned data) {
    return static_cast<u16>((cls << IOPRIO_CLASS_SHIFT) | data);
}
constexpr unsigned IOPRIO_PRIO_CLASS(u16 p) { return p >> IOPRIO_CLASS_SHIFT; }
constexpr unsigned IOPRIO_PRIO_DATA(u16 p) { return p & IOPRIO_PRIO_MASK; }

// The more urgent of two priorities; "none" counts as best-effort level 4.
constexpr u16 ioprio_best(u16 a, u16 b) {
    if (IOPRIO_PRIO_CLASS(a) == IOPRIO_CLASS_NONE) a = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
    if (IOPRIO_PRIO_CLASS(b) == IOPRIO_CLASS_NONE) b = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
    if (IOPRIO_PRIO_CLASS(a) == IOPRIO_PRIO_CLASS(b)) return a < b ? a : b;
    return IOPRIO_PRIO_CLASS(a) < IOPRIO_PRIO_CLASS(b) ? a : b;
}
static_assert(ioprio_best(0x4002, 0x2007) == 0x2007 && ioprio_best(4, 0x4005) == 0x4004);

struct task_struct;
extern "C" {
__must_check int set_task_ioprio(task_struct* task, int ioprio);
}
