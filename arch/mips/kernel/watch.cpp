// Watch registers: probing how many there are and which bits they keep,
// and moving a thread's watch state in and out of them.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/watch.h>
#include <asm/break.h>

namespace {

// WatchLo/WatchHi n are CP0 registers 18/19 select n; selects are
// immediates, hence the switch.
u32 read_lo(u32 n) {
    switch (n) {
    case 0: return __read_c0(18, 0);
    case 1: return __read_c0(18, 1);
    case 2: return __read_c0(18, 2);
    case 3: return __read_c0(18, 3);
    case 4: return __read_c0(18, 4);
    case 5: return __read_c0(18, 5);
    case 6: return __read_c0(18, 6);
    default: return __read_c0(18, 7);
    }
}
void write_lo(u32 n, u32 v) {
    switch (n) {
    case 0: __write_c0(18, 0, v); break;
    case 1: __write_c0(18, 1, v); break;
    case 2: __write_c0(18, 2, v); break;
    case 3: __write_c0(18, 3, v); break;
    case 4: __write_c0(18, 4, v); break;
    case 5: __write_c0(18, 5, v); break;
    case 6: __write_c0(18, 6, v); break;
    default: __write_c0(18, 7, v); break;
    }
}
u32 read_hi(u32 n) {
    switch (n) {
    case 0: return __read_c0(19, 0);
    case 1: return __read_c0(19, 1);
    case 2: return __read_c0(19, 2);
    case 3: return __read_c0(19, 3);
    case 4: return __read_c0(19, 4);
    case 5: return __read_c0(19, 5);
    case 6: return __read_c0(19, 6);
    default: return __read_c0(19, 7);
    }
}
void write_hi(u32 n, u32 v) {
    switch (n) {
    case 0: __write_c0(19, 0, v); break;
    case 1: __write_c0(19, 1, v); break;
    case 2: __write_c0(19, 2, v); break;
    default: __write_c0(19, 3, v); break;
    }
}

constexpr u32 kWatchHiMore = 1u << 31;  // another pair follows
constexpr u32 kWatchHiMask = 0xff8;      // address-mask bits
constexpr u32 kIrw = 0x7;                // instruction, read, write
constexpr u32 kWatchHiG = 0x40000000;    // global: any ASID
constexpr u32 kMaxUsable = 4;
constexpr u32 kMaxCount = 8;

}  // namespace

void mips_probe_watch_registers(mips_cpu_info* c) {
    if (!(c->options & CPU_OPT_WATCH)) return;
    for (u32 n = 0; n < kMaxUsable; n++) {
        write_lo(n, kIrw);
        c->watch_masks[n] = static_cast<u16>(read_lo(n) & kIrw);
        write_lo(n, 0);
        c->watch_count = c->watch_usable = n + 1;
        write_hi(n, kWatchHiMask);
        u32 hi = read_hi(n);
        c->watch_masks[n] = static_cast<u16>(c->watch_masks[n] | (hi & kWatchHiMask));
        if (!(hi & kWatchHiMore)) return;
    }
    // The fourth announced more: pairs past it are counted, not used.
    c->watch_count = kMaxUsable + 1;
    for (u32 n = kMaxUsable; n < kMaxCount - 1 && (read_hi(n) & kWatchHiMore); n++) c->watch_count = n + 2;
}

void mips_install_watch_registers(const watch_state* w) {
    u32 usable = current_cpu_data().watch_usable;
    if (usable < 1 || usable > kMaxUsable) bug_trap();
    for (u32 n = usable; n-- > 0;) {
        write_lo(n, w->watchlo[n]);
        write_hi(n, w->watchhi[n] | kWatchHiG | kIrw);
    }
}

void mips_read_watch_registers(watch_state* w) {
    u32 usable = current_cpu_data().watch_usable;
    if (usable < 1 || usable > kMaxUsable) bug_trap();
    for (u32 n = usable; n-- > 0;) w->watchhi[n] = static_cast<u16>(read_hi(n) & 0xfff);
    // A single register that kept no I/R/W status: take what was asked.
    if (usable == 1 && !(w->watchhi[0] & kIrw)) w->watchhi[0] = static_cast<u16>(w->watchhi[0] | (w->watchlo[0] & kIrw));
}

void mips_clear_watch_registers() {
    u32 count = current_cpu_data().watch_count;
    if (count > kMaxCount) bug_trap();
    for (u32 n = count; n-- > 0;) write_lo(n, 0);
}
