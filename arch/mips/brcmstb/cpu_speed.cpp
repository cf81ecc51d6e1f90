// The CPU clock divider: slowing the core keeps busy-wait delays and the
// pending timer event right in wall time, and the "cpu_div" attribute
// drives it on every CPU at once.
#include <asm/barrier.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/math64.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>

u32 fixed_counter_freq;
int cpu_div = 1;

namespace {

// guards: cpu_div, so that a request's old divisor is the one in force
constinit DEFINE_MUTEX(cpu_div_lock);

// Each CPU's delay count at full speed, taken at the first change.
constinit u32 orig_udelay_val[NR_CPUS];

// 22.5: bits 30-29 hold log2 of the divisor, bit 28 latches the field.
constexpr u32 kDivShift = 29;
constexpr u32 kDivField = 7u << 28;
constexpr u32 kDivEnable = 1u << 28;

int log2_div(int div) { return div == 8 ? 3 : div == 4 ? 2 : div == 2 ? 1 : 0; }

// The core's register block through the uncached window: reading a word of
// it and writing it back makes the divider change take effect.
void touch_core_reg() {
    volatile u32* r = reinterpret_cast<volatile u32*>((read_c0_brcm_cbr() & 0xfffc0000) + 0xa0000000 + 4);
    *r = *r;
}

inline void nops(int n) {
    while (n--) __asm__ __volatile__("nop");
}

void write_divider(int div) {
    const u32 keep = read_c0_brcm_mode() & ~kDivField;
    const int l = log2_div(div);
    if (l) {
        mb();
        write_c0_brcm_mode(keep | kDivEnable);
        touch_core_reg();
        mb();
        write_c0_brcm_mode(keep | kDivEnable | (static_cast<u32>(l) << kDivShift));
        nops(16);
    } else {
        write_c0_brcm_mode(keep | kDivEnable);
        nops(8);
        mb();
        write_c0_brcm_mode(keep);
        touch_core_reg();
        mb();
    }
}

u32 ticks_ratio(int new_div) {
    if (brcm_adj_cpu_khz != brcm_cpu_khz) {
        u64 r = div64_u64(static_cast<u64>(brcm_adj_cpu_khz) * 65536, brcm_cpu_khz);
        return static_cast<u32>(fixed_counter_freq ? r : r / static_cast<u32>(new_div));
    }
    if (fixed_counter_freq || new_div == 1) return 0;
    return 65536 / static_cast<u32>(new_div);
}

}  // namespace

void brcm_set_cpu_speed(void* arg) {
    const auto* req = static_cast<const brcm_cpu_speed_request*>(arg);
    const int cpu = smp_processor_id();
    if (!orig_udelay_val[cpu]) orig_udelay_val[cpu] = current_cpu_data().delay_loops;
    const u64 orig = orig_udelay_val[cpu];
    const u64 nd = static_cast<u64>(req->new_div), od = static_cast<u64>(req->old_div);
    const u64 nb = req->new_base_khz, ob = req->old_base_khz;
    if (nb == brcm_cpu_khz)
        set_cpu_delay_loops(static_cast<unsigned long>(div64_u64(orig, nd)));
    else
        set_cpu_delay_loops(static_cast<unsigned long>(div64_u64(orig * nb, nd * ob)));

    // A pending timer event stays at the same wall time.
    const u32 count = read_c0_count(), compare = read_c0_compare();
    if (static_cast<s32>(compare - count) > 0) {
        const u64 left = compare - count;
        const u64 scaled = fixed_counter_freq ? div64_u64(left * nb, ob) : div64_u64(left * nb * od, ob * nd);
        write_c0_compare(read_c0_count() + static_cast<u32>(scaled));
    }

    if (cpu != 0) return;
    fixup_ticks_ratio = ticks_ratio(req->new_div);
    pr_debug("ratio=%lu adj=%lu freq=%lu new_div=%d\n", static_cast<unsigned long>(fixup_ticks_ratio),
             brcm_adj_cpu_khz, brcm_cpu_khz, req->new_div);
    write_divider(req->new_div);
}

int brcm_change_cpu_div(int div) {
    if (div != 1 && div != 2 && div != 4 && div != 8) return -EINVAL;
    mutex_lock(&cpu_div_lock);
    if (!brcm_adj_cpu_khz) brcm_adj_cpu_khz = brcm_cpu_khz;
    brcm_cpu_speed_request req{cpu_div, div, static_cast<u32>(brcm_adj_cpu_khz), static_cast<u32>(brcm_adj_cpu_khz)};
    on_each_cpu(brcm_set_cpu_speed, &req, 1);
    cpu_div = div;
    mutex_unlock(&cpu_div_lock);
    return 0;
}

namespace {

int __init bmips_check_caps() {
    fixed_counter_freq = (read_c0_brcm_config_0() >> 6) & 1;
    pr_info("PM: CP0 COUNT/COMPARE frequency %s on divisor\n", fixed_counter_freq ? "does not depend" : "depends");
    return 0;
}

}  // namespace

late_initcall(bmips_check_caps);
