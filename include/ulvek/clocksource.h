// Clock sources: free-running counters that timekeeping reads.
#pragma once

#include <ulvek/list.h>
#include <ulvek/types.h>

struct module;
struct clocksource {
    u64 (*read)(clocksource* cs);
    u64 mask;
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj;
    const char* name;
    list_link list;
    int rating;
    int (*enable)(clocksource* cs);
    void (*disable)(clocksource* cs);
    unsigned long flags;
    void (*suspend)(clocksource* cs);
    void (*resume)(clocksource* cs);
    module* owner;  // held while timekeeping uses the clock (null: built in)
};

enum : unsigned long {
    CLOCK_SOURCE_IS_CONTINUOUS = 0x01,
    CLOCK_SOURCE_VALID_FOR_HRES = 0x20,
    CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80,
};

#define CLOCKSOURCE_MASK(bits) ((bits) < 64 ? (1ULL << (bits)) - 1 : ~0ULL)

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) {
    return static_cast<s64>((cycles * mult) >> shift);
}

extern "C" {
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask);
void __clocksource_updatefreq_scale(clocksource* cs, u32 scale, u32 freq);
int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq);
int clocksource_register(clocksource* cs);
void clocksource_change_rating(clocksource* cs, int rating);
int clocksource_unregister(clocksource* cs);
void clocksource_suspend();
void clocksource_resume();
clocksource* clocksource_default_clock();
int register_refined_jiffies(long cycles_per_second);
void clocksource_mark_unstable(clocksource* cs);
void clocksource_touch_watchdog();
// The sysfs files' texts and actions (the device model comes later).
ssize_t sysfs_get_uname(const char* buf, char* dst, size_t cnt);
ssize_t current_clocksource_show(char* buf);
ssize_t current_clocksource_store(const char* buf, size_t count);
ssize_t available_clocksource_show(char* buf);
ssize_t unbind_clocksource_store(const char* buf, size_t count);
}

static inline int clocksource_register_hz(clocksource* cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
