// The registry of clock sources: conversion factors from each counter's
// frequency, a list ordered by rating, and the choice timekeeping uses.
// No choice is made before the file-system initcall level: until then
// timekeeping runs on jiffies.
#include <ulvek/bug.h>
#include <ulvek/clocksource.h>
#include <ulvek/device.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>

namespace {

// Clock sources enter one list ordered by rating, either with factors computed from their
// frequency or with factors they bring themselves. Registration, a rating change and a write of
// the override each rerun the selection under the mutex. The selection picks a candidate and
// offers it to timekeeping, and records it as current only when timekeeping accepts. Removing the
// current source works the same way: a replacement has to take over first. The sysfs files at the
// end are thin wrappers over the show and store functions.
enum : u32 { CS_NAME_LEN = 32 };
constexpr ssize_t PAGE_TEXT = 4096;

LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);  // guards the list, the choice and the override
constinit clocksource* curr_clocksource;
// May name a source that is not registered yet: the name is kept, and later selections compare it
// again.
constinit char override_name[CS_NAME_LEN];
constinit int finished_booting;

// One-based position of the highest set bit: 1 gives 1, 0x80000000 gives 32. Zero is handled apart
// because __builtin_clzll is undefined for it.
unsigned int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

void clocksource_enqueue(clocksource* cs) {
    list_link* entry = &clocksource_list;
    clocksource* tmp;
    list_for_each_entry(tmp, &clocksource_list, list) {
        // Ends on the last entry rated at least as high, so equals keep their order of arrival:
        // 250 added to 300, 200 goes between them, and a second 200 goes last.
        if (tmp->rating >= cs->rating) entry = &tmp->list;
    }
    list_add(&cs->list, entry);
}

// The caller holds the mutex. With skipcur the current source is no candidate, which is how an
// unbind looks for a replacement.
void clocksource_select_locked(bool skipcur) {
    bool oneshot = tick_oneshot_mode_active();
    if (!finished_booting || list_empty(&clocksource_list)) return;
    clocksource *best = nullptr, *cs;
    // The list runs from the highest rating down, so the first usable entry is the best one.
    list_for_each_entry(cs, &clocksource_list, list) {
        if (skipcur && cs == curr_clocksource) continue;
        if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) continue;
        best = cs;
        break;
    }
    if (!best) return;
    list_for_each_entry(cs, &clocksource_list, list) {
        if (skipcur && cs == curr_clocksource) continue;
        if (strcmp(cs->name, override_name) != 0) continue;
        if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
            pr_warn("Override clocksource %s is not HRT compatible. Cannot switch while in HRT/NOHZ mode\n",
                    cs->name);
            // Dropping the request keeps later selections from trying this source and warning
            // again.
            override_name[0] = '\0';
        } else {
            best = cs;
        }
        break;
    }
    // A nonzero answer leaves curr_clocksource as it was; clocksource_unbind_locked relies on that
    // to notice a failed switch.
    if (curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

void clocksource_enqueue_and_select(clocksource* cs) {
    mutex_guard g(&clocksource_mutex);
    clocksource_enqueue(cs);
    // Must precede the selection, which in oneshot mode passes over sources without this flag.
    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
    clocksource_select_locked(false);
}

void clocksource_update_max_deferment(clocksource* cs) {
    u64 m = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask);
    // Keeps an eighth in reserve: a limit of 800 ns becomes 700.
    cs->max_idle_ns = m - (m >> 3);
}

int clocksource_unbind_locked(clocksource* cs) {
    if (cs == curr_clocksource) {
        clocksource_select_locked(true);
        // Still current means that no other source qualified or timekeeping refused it, so the
        // entry has to stay listed.
        if (curr_clocksource == cs) return -EBUSY;
    }
    // Leaves the entry linked to itself, so a later clocksource_unregister sees it as empty and
    // returns 0.
    list_del_init(&cs->list);
    return 0;
}

// Cut to 32 bits to agree with the mask of clocksource_jiffies.
u64 jiffies_read(clocksource*) { return static_cast<u32>(jiffies); }

int __init boot_override_clocksource(char* str) {
    mutex_guard g(&clocksource_mutex);
    if (str) strlcpy(override_name, str, sizeof(override_name));
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

int __init boot_override_clock(char* str) {
    if (!strcmp(str, "pmtmr")) {
        printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
        return boot_override_clocksource(const_cast<char*>("acpi_pm"));
    }
    printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

int __init clocksource_done_booting() {
    mutex_guard g(&clocksource_mutex);
    // Set directly, so that the selection has a current source to compare with and does not notify
    // timekeeping if jiffies wins. finished_booting must be set before the call, or the selection
    // returns at once.
    curr_clocksource = clocksource_default_clock();
    finished_booting = 1;
    clocksource_select_locked(false);
    return 0;
}
fs_initcall(clocksource_done_booting);

int __init init_jiffies_clocksource();

}  // namespace

// 1000000 ns per jiffy at HZ 1000, shifted left by 8.
constinit clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = 0xffffffff,
    .mult = 256000000,
    .shift = 8,
    .name = "jiffies",
    .list = {nullptr, nullptr},
    .rating = 1,
};
namespace {
constinit clocksource refined_jiffies;
// Uses the variant without a frequency, because mult and shift are already given in the
// initializer.
int __init init_jiffies_clocksource() { return clocksource_register(&clocksource_jiffies); }
core_initcall(init_jiffies_clocksource);
}  // namespace

clocksource* clocksource_default_clock() { return &clocksource_jiffies; }

// Finds the largest shift whose mult still lets maxsec seconds of cycles be multiplied within 64
// bits. For 24000000 Hz to nanoseconds over 600 s, the cycle count exceeds 32 bits by 2, so mult
// may have 30 bits; the search stops at shift 24 with mult 699050667.
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec) {
    u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = static_cast<u64>(to) << sft;
        // Half the divisor makes the division round to nearest.
        tmp += from / 2;
        tmp /= from;
        if ((tmp >> sftacc) == 0) break;
    }
    *mult = static_cast<u32>(tmp);
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask) {
    u32 sum = mult + maxadj;
    // The sum is below 2^fls64(sum), so this power of two keeps the product under 2^63. For
    // jiffies the sum is 284160000, 29 bits, giving 2^34 cycles, which the mask then cuts to
    // 0xffffffff.
    u64 max_cycles = sum ? 1ULL << (63 - fls64(sum)) : 1ULL << 63;
    if (max_cycles > mask) max_cycles = mask;
    // The smallest adjusted factor gives the fewest nanoseconds, so the limit holds for any
    // adjustment within maxadj.
    return (max_cycles * (mult - maxadj)) >> shift;
}

void __clocksource_updatefreq_scale(clocksource* cs, u32 scale, u32 freq) {
    // Seconds the counter covers in seven eighths of its range: a 32-bit mask at 24000000 Hz gives
    // 156. A longer span costs bits of mult and so precision, hence the cap of 600 for wider
    // counters.
    u64 sec = (cs->mask - (cs->mask >> 3)) / freq / scale;
    if (!sec)
        sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffULL)
        sec = 600;
    // The real frequency is freq * scale. Dividing the target and multiplying the seconds by scale
    // keeps both the ratio and the cycle count, while freq fits 32 bits.
    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, static_cast<u32>(sec * scale));
    cs->maxadj = static_cast<u32>((static_cast<u64>(cs->mult) * 11) / 100);
    // clocks_calc_max_nsecs adds the two in 32 bits. Halving mult while lowering shift keeps the
    // ratio: 4000000000 plus 440000000 is too large, 2000000000 plus 220000000 fits.
    while (static_cast<u64>(cs->mult) + cs->maxadj > 0xffffffffULL || cs->maxadj > cs->mult) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = static_cast<u32>((static_cast<u64>(cs->mult) * 11) / 100);
    }
    clocksource_update_max_deferment(cs);
}
EXPORT_SYMBOL_GPL(__clocksource_updatefreq_scale);

int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq) {
    // The factors must be ready before the source is listed, as the selection may switch to it at
    // once.
    __clocksource_updatefreq_scale(cs, scale, freq);
    clocksource_enqueue_and_select(cs);
    return 0;
}
EXPORT_SYMBOL_GPL(__clocksource_register_scale);

int clocksource_register(clocksource* cs) {
    cs->maxadj = static_cast<u32>((static_cast<u64>(cs->mult) * 11) / 100);
    // The caller's mult and shift are used as given; a sum beyond 32 bits is reported, not scaled
    // down.
    WARN_ONCE(static_cast<u64>(cs->mult) + cs->maxadj > 0xffffffffULL,
              "Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    clocksource_update_max_deferment(cs);
    clocksource_enqueue_and_select(cs);
    return 0;
}
EXPORT_SYMBOL(clocksource_register);

void clocksource_change_rating(clocksource* cs, int rating) {
    mutex_guard g(&clocksource_mutex);
    // The position depends on the rating, so the entry is taken out and inserted anew; changing
    // the rating in place would break the order the selection relies on.
    list_del(&cs->list);
    cs->rating = rating;
    clocksource_enqueue(cs);
    clocksource_select_locked(false);
}
EXPORT_SYMBOL(clocksource_change_rating);

int clocksource_unregister(clocksource* cs) {
    mutex_guard g(&clocksource_mutex);
    // Null links mean never registered, self-links already removed; both count as success.
    if (cs->list.next == nullptr || list_empty(&cs->list)) return 0;
    return clocksource_unbind_locked(cs);
}
EXPORT_SYMBOL(clocksource_unregister);

void clocksource_suspend() {
    clocksource* cs;
    // Walks from the lowest rating up, the reverse of clocksource_resume.
    for (list_link* l = clocksource_list.prev; l != &clocksource_list; l = l->prev) {
        cs = list_entry(l, clocksource, list);
        if (cs->suspend) cs->suspend(cs);
    }
}

void clocksource_resume() {
    clocksource* cs;
    list_for_each_entry(cs, &clocksource_list, list) if (cs->resume) cs->resume(cs);
}

void clocksource_mark_unstable(clocksource*) {}
void clocksource_touch_watchdog() {}

int register_refined_jiffies(long cycles_per_second) {
    // Brings along the read function, mask and shift of 8; registration then sets the links,
    // maxadj and max_idle_ns afresh.
    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    refined_jiffies.rating++;
    // Finds the true tick rate from whole cycles per tick, in Hz shifted left by 8. With 1193182
    // cycles per second and HZ 1000, a tick is 1193 cycles, the rate 256039 (about 1000.15 Hz), a
    // tick 999848 ns and mult 255961088.
    u64 cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
    u64 shift_hz = (static_cast<u64>(cycles_per_second) << 8);
    shift_hz += cycles_per_tick / 2;
    shift_hz /= cycles_per_tick;
    u64 nsec_per_tick = static_cast<u64>(NSEC_PER_SEC) << 8;
    nsec_per_tick += static_cast<u32>(shift_hz) / 2;
    nsec_per_tick /= static_cast<u32>(shift_hz);
    refined_jiffies.mult = static_cast<u32>(nsec_per_tick) << 8;
    clocksource_register(&refined_jiffies);
    return 0;
}

// dst needs room for CS_NAME_LEN bytes. Writing "tsc" with a newline stores three characters but
// returns 4, so the whole write counts as consumed. A rejected length leaves dst untouched.
ssize_t sysfs_get_uname(const char* buf, char* dst, size_t cnt) {
    size_t ret = cnt;
    if (!cnt || cnt >= CS_NAME_LEN) return -EINVAL;
    if (buf[cnt - 1] == '\n') cnt--;
    if (cnt > 0) memcpy(dst, buf, cnt);
    dst[cnt] = '\0';
    return static_cast<ssize_t>(ret);
}

ssize_t current_clocksource_show(char* buf) {
    mutex_guard g(&clocksource_mutex);
    return snprintf(buf, PAGE_TEXT, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t current_clocksource_store(const char* buf, size_t count) {
    mutex_guard g(&clocksource_mutex);
    ssize_t ret = sysfs_get_uname(buf, override_name, count);
    // An unknown name is no error: it stays stored, and the best rated source is chosen meanwhile.
    if (ret >= 0) clocksource_select_locked(false);
    return ret;
}

ssize_t unbind_clocksource_store(const char* buf, size_t count) {
    char name[CS_NAME_LEN];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0) return ret;
    mutex_guard g(&clocksource_mutex);
    // Stays the answer when no listed name matches.
    ret = -ENODEV;
    clocksource* cs;
    list_for_each_entry(cs, &clocksource_list, list) {
        if (strcmp(cs->name, name)) continue;
        ret = clocksource_unbind_locked(cs);
        break;
    }
    return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t available_clocksource_show(char* buf) {
    ssize_t count = 0;
    mutex_guard g(&clocksource_mutex);
    clocksource* cs;
    list_for_each_entry(cs, &clocksource_list, list) {
        // Hides the sources that the selection would refuse in this mode.
        if (tick_oneshot_mode_active() && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) continue;
        // snprintf returns the length it wanted, so count can pass the page size; the size then
        // becomes 0, and the return caps the result at 4095.
        count += snprintf(buf + count, count < PAGE_TEXT ? PAGE_TEXT - count : 0, "%s ", cs->name);
        if (count >= PAGE_TEXT) break;
    }
    count += snprintf(buf + count, count < PAGE_TEXT ? PAGE_TEXT - count : 0, "\n");
    return count < PAGE_TEXT ? count : PAGE_TEXT - 1;
}

// /sys/devices/system/clocksource/clocksource0: the current clock source
// (and the administrator's choice of it), the list of those available, and
// removing one.
namespace {

long current_show(device*, device_attr*, char* buf) { return current_clocksource_show(buf); }
long current_store(device*, device_attr*, const char* buf, size_t count) {
    return current_clocksource_store(buf, count);
}
long unbind_store(device*, device_attr*, const char* buf, size_t count) {
    return unbind_clocksource_store(buf, count);
}
long available_show(device*, device_attr*, char* buf) { return available_clocksource_show(buf); }

device_attr clocksource_attrs[] = {
    {{"current_clocksource", 0644}, current_show, current_store},
    {{"unbind_clocksource", 0200}, nullptr, unbind_store},
    {{"available_clocksource", 0444}, available_show, nullptr},
};

bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
device device_clocksource;

int __init init_clocksource_sysfs() {
    int err = subsys_system_register(&clocksource_subsys, nullptr);
    if (err) return err;
    device_clocksource.id = 0;
    device_clocksource.bus = &clocksource_subsys;
    err = device_register(&device_clocksource);
    for (const device_attr& a : clocksource_attrs) {
        // Tested before each file, so a failed device_register creates none and the first error is
        // returned.
        if (err) break;
        err = device_create_file(&device_clocksource, &a);
    }
    return err;
}

}  // namespace

// Runs after the fs_initcall level, so the first choice has been made before the files appear.
device_initcall(init_clocksource_sysfs);
