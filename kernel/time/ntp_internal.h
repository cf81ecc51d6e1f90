// Between timekeeping and NTP.
#pragma once

#include <ulvek/ktime.h>

struct timex;

extern "C" {
void ntp_init();
void ntp_clear();
u64 ntp_tick_length();
int second_overflow(unsigned long secs);
int __do_adjtimex(timex* txc, timespec64* ts, s32* time_tai);
}

// Timekeeping's lock and sequence, taken by adjtimex around the NTP state.
unsigned long timekeeping_lock_for_ntp();
void timekeeping_unlock_for_ntp(unsigned long flags, bool tai_changed, s32 tai);
