// The wake-up timer read as a stopwatch: a seconds counter and a prescaler
// that counts the 27 MHz ticks of the current second down.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>

// The two registers are read in sequence; a prescaler value of a full
// second or more is a reading taken while it reloads, so read again.
void wktmr_read(wktmr_time* t) {
    u32 sec, pre;
    do {
        sec = BDEV_RD(BCHP_WKTMR_COUNTER);
        pre = BDEV_RD(BCHP_WKTMR_PRESCALER_VAL);
    } while (pre >= WKTMR_FREQ);
    t->sec = sec;
    t->pre = WKTMR_FREQ - pre;
}

// Ticks since `start`, modulo 2^32 (wraps after about 159 seconds).
u32 wktmr_elapsed(const wktmr_time* start) {
    wktmr_time now;
    wktmr_read(&now);
    return (now.sec - start->sec) * WKTMR_FREQ + now.pre - start->pre;
}

// The wake-up timer as the platform clock source and persistent clock, and
// the measurement of the CPU clock against it at boot.
#include <asm/mipsregs.h>
#include <ulvek/clocksource.h>
#include <ulvek/printk.h>
#include <ulvek/spinlock.h>
#include <ulvek/timekeeping.h>

#include "../../../kernel/locking/ticket.h"

unsigned int mips_hpt_frequency;
unsigned long brcm_cpu_khz;

namespace {

enum : u32 {
    WKTMR_NS_PER_TICK = 37,  // 1e9 / 27e6, rounded down: never reaches a second
    CALIBRATE_TICKS = WKTMR_FREQ / 50,  // 20 ms
    CLOCKSOURCE_WKTMR_RATING = 250,
};

DEFINE_SPINLOCK(wktmr_lock);  // the two registers are read in sequence

// Holds the lock: reads, releases, unmasks.
inline u64 read_and_unlock(unsigned long flags) {
    wktmr_time t;
    wktmr_read(&t);
    ticket_unlock(&wktmr_lock);
    arch_local_irq_restore_if_on(flags);
    return static_cast<u64>(t.sec) * WKTMR_FREQ + t.pre;
}

[[gnu::noinline]] u64 read_after_wait(unsigned long flags, u16 ticket, u16 serving) {
    ticket_wait_turn(&wktmr_lock, ticket, serving);
    smp_mb();
    return read_and_unlock(flags);
}

// Every clock reading comes here, several times a tick on each CPU: the
// lock is taken inline (it is never held for more than the two reads), and
// only a wait for it makes a call, out of line, so the usual reading keeps
// no frame.
__tick_hot u64 wktmr_cs_read(clocksource*) {
    unsigned long flags = arch_local_irq_save_if_on();
    u32 old = ticket_take(&wktmr_lock);
    u16 ticket = static_cast<u16>(old >> 16);
    u16 serving = static_cast<u16>(old);
    if (__builtin_expect(ticket != serving, 0)) return read_after_wait(flags, ticket, serving);
    smp_mb();
    return read_and_unlock(flags);
}

}  // namespace

constinit clocksource clocksource_wktmr = {
    .read = wktmr_cs_read,
    .mask = ~0ULL,
    .name = "wktmr",
    .list = {nullptr, nullptr},
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

void read_persistent_clock(timespec* ts) {
    wktmr_time t;
    wktmr_read(&t);
    ts->tv_sec = static_cast<s32>(t.sec);
    ts->tv_nsec = static_cast<s32>(t.pre * WKTMR_NS_PER_TICK);
}

// This platform keeps no battery-backed clock.
int update_persistent_clock(timespec) { return 0; }

void plat_time_init() {
    pr_info("Measuring MIPS counter frequency...\n");
    wktmr_time start;
    wktmr_read(&start);
    write_c0_count(0);
    while (wktmr_elapsed(&start) < CALIBRATE_TICKS) {
    }
    u32 count = read_c0_count();
    mips_hpt_frequency = count * 50;
    unsigned long cpu_hz = static_cast<unsigned long>(count) * 100;
    brcm_cpu_khz = cpu_hz / 1000;
    unsigned int counter_khz = mips_hpt_frequency / 1000;
    pr_info("Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n", cpu_hz / 1000000, counter_khz / 1000,
            counter_khz % 1000);
    clocksource_wktmr.rating = CLOCKSOURCE_WKTMR_RATING;
    __clocksource_register_scale(&clocksource_wktmr, 1, WKTMR_FREQ);
}
