// timerfd: one-shot and periodic timers behind descriptors.
#pragma once

constexpr int TFD_TIMER_ABSTIME = 0x1;
constexpr int TFD_TIMER_CANCEL_ON_SET = 0x2;
constexpr int TFD_CLOEXEC = 0x80000;
constexpr int TFD_NONBLOCK = 0x80;

extern "C" {
// The real-time clock was set: cancel-on-set timers learn of it.
void timerfd_clock_was_set();
}
