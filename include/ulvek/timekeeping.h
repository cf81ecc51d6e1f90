// Wall-clock, monotonic, raw, boot and TAI time.
#pragma once

#include <ulvek/ktime.h>
#include <ulvek/seqlock.h>
#include <ulvek/time64.h>

struct clocksource;
struct notifier;

enum tk_offsets : int { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2 };

extern "C" {
extern seqlock jiffies_lock;
extern int persistent_clock_is_local;

ktime_t ktime_get();
ktime_t ktime_get_with_offset(int offs);
// The clocks of the real-time, boot-time and TAI timer bases (their names
// are what /proc/timer_list shows).
ktime_t ktime_get_real();
ktime_t ktime_get_boottime();
ktime_t ktime_get_clocktai();
ktime_t ktime_mono_to_any(ktime_t tmono, int offs);
ktime_t ktime_get_raw();
// Told after every timekeeper update (event 1 when the clock was set),
// with the timekeeper record; registration calls it at once.
int pvclock_gtod_register_notifier(notifier* nb);
int pvclock_gtod_unregister_notifier(notifier* nb);
void ktime_get_ts64(timespec64* ts);
time64_t ktime_get_seconds();
time64_t ktime_get_real_seconds();
unsigned long get_seconds();
int __getnstimeofday64(timespec64* ts);
void getnstimeofday64(timespec64* ts);
void do_gettimeofday(timeval* tv);
void getrawmonotonic64(timespec64* ts);
timespec current_kernel_time();
timespec64 __current_kernel_time64();
timespec64 current_kernel_time64();
timespec64 get_monotonic_coarse64();
void getboottime64(timespec64* ts);
u64 ktime_get_mono_fast_ns();
s32 timekeeping_get_tai_offset();
int timekeeping_valid_for_hres();
u64 timekeeping_max_deferment();

int do_settimeofday64(const timespec64* ts);
int timekeeping_inject_offset(timespec* ts);
void timekeeping_set_tai_offset(s32 tai_offset);
void timekeeping_inject_sleeptime64(timespec64* delta);
int timekeeping_notify(clocksource* clock);
void do_timer(unsigned long ticks);
void xtime_update(unsigned long ticks);
void update_wall_time();
// The same from the high-resolution tick, after its interrupt read the clock.
void update_wall_time_tick();
ktime_t ktime_get_update_offsets_tick(ktime_t* offs_real, ktime_t* offs_boot, ktime_t* offs_tai);
// Monotonic time now; the offsets are copied only when they may have moved
// since *offs_seq was taken (0: never taken), and *offs_seq then moves on.
ktime_t ktime_get_update_offsets_now(u32* offs_seq, ktime_t* offs_real, ktime_t* offs_boot, ktime_t* offs_tai);
// The same when the offsets' count is still `offs_seq` (the usual case:
// nothing to copy); -1 when it moved on, for the call above.
ktime_t ktime_get_if_offsets_unchanged(u32 offs_seq);
void timekeeping_suspend();
void timekeeping_resume();

// Platform: the persistent clock.
void read_persistent_clock(timespec* ts);
void read_boot_clock(timespec* ts);
int update_persistent_clock(timespec now);

// Statistics of injected sleep times.
void tk_debug_account_sleep_time(timespec64* t);
int tk_debug_show_sleep_time(struct seq_file* s, void* data);
}

