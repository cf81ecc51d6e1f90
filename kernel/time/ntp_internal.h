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
void ntp_notify_cmos_timer();
}

struct delayed_work;
struct work_item;
// The persistent-clock write-back, re-queued by itself while synchronised.
extern delayed_work sync_cmos_work;
void sync_cmos_clock(work_item* work);

// Timekeeping's lock and sequence, taken by adjtimex around the NTP state;
// gives the TAI offset as it stands under the lock.
unsigned long timekeeping_lock_for_ntp(s32* tai);
void timekeeping_unlock_for_ntp(unsigned long flags, bool tai_changed, s32 tai);
