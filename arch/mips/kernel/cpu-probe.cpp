// Processor identification.
//
// Every CPU identifies itself from PRId and the Config registers as the
// first step of its start-up and fills its entry of cpu_data. The image is
// built for the BMIPS4380 only: the probe decodes what any MIPS32 core
// announces, but start-up stops at an assertion trap on anything else, since
// the feature tests that the build fixes as constants rely on it.
#include <asm/break.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <asm/watch.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>

extern "C" {
mips_cpu_info cpu_data[NR_CPUS];
const char* __cpu_name[NR_CPUS];
const char* __elf_platform;
void (*cpu_wait)();
int mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled;
int mips_has_ftlb_configured;
}

namespace {

// Coprocessor-0 registers beyond Config1 that only the probe reads.
inline u32 read_c0_config4() { return __read_c0(16, 4); }
inline void write_c0_config4(u32 v) { __write_c0(16, 4, v); }
inline u32 read_c0_config5() { return __read_c0(16, 5); }
inline void write_c0_config5(u32 v) { __write_c0(16, 5, v); }
inline u32 read_c0_config6() { return __read_c0(16, 6); }
inline void write_c0_config6(u32 v) { __write_c0(16, 6, v); }
inline u32 read_c0_pwctl() { return __read_c0(5, 6); }
inline void write_c0_pwctl(u32 v) { __write_c0(5, 6, v); }
inline u32 read_c0_pagegrain() { return __read_c0(5, 1); }
inline void write_c0_pagegrain(u32 v) { __write_c0(5, 1, v); }
inline u32 read_c0_srsctl() { return __read_c0(12, 2); }
inline u32 read_c0_ebase() { return __read_c0(15, 1); }

constexpr u32 MIPS_CONF_M = 1u << 31;
constexpr u32 MIPS_PWCTL_PWEN = 1u << 31;
constexpr u32 MIPS_PGRAIN_IEC = 1u << 27;
constexpr u32 MIPS_CONF6_FTLBEN = 1u << 15;
constexpr u32 MIPS_CONF6_FTLBP = 3u << 16;

// The FPU is switched on for a moment only on processors that have one;
// this core has none and the image carries no floating-point instructions,
// so the implementation register is never read (it stays 0).

// Types with a fixed-page-size TLB that can be switched; none of them is
// recognised by this build, so the routine never acts here.
constexpr u32 CPU_FTLB_A = 65, CPU_FTLB_B = 66;

void set_ftlb_enable(mips_cpu_info& c, bool enable) {
    if (c.cpu_model != CPU_FTLB_A && c.cpu_model != CPU_FTLB_B) return;
    u32 cfg6 = read_c0_config6() & ~(MIPS_CONF6_FTLBEN | MIPS_CONF6_FTLBP);
    if (enable) {
        int ratio = c.vtlb_entries ? c.tlb_entries / c.vtlb_entries : 0;
        u32 prob = ratio < 6 ? 3 : ratio < 12 ? 2 : 1;
        cfg6 |= MIPS_CONF6_FTLBEN | (prob << 16);
    }
    write_c0_config6(cfg6);
}

u32 decode_config0(mips_cpu_info& c) {
    u32 config0 = read_c0_config();
    u32 mt = (config0 >> 7) & 7;
    if (mt == 1 || mt == 4) c.options |= CPU_OPT_TLB;
    u32 isa = (config0 >> 13) & 3;
    u32 ar = (config0 >> 10) & 7;
    static constexpr u32 isa_by_at_ar[4][3] = {
        {0x11, 0x31, 0x100},  // MIPS32 release 1, 2, 6
        {0, 0, 0},
        {0x5f, 0xff, 0x300},  // MIPS64 release 1, 2, 6
        {0, 0, 0},
    };
    u32 levels = ar < 3 ? isa_by_at_ar[isa][ar] : 0;
    if (!levels) panic(KERN_ERR "Unsupported ISA type, c0.config0: %d.", isa);
    c.isa_levels |= levels;
    return config0;
}

u32 decode_config1(mips_cpu_info& c) {
    u32 config1 = read_c0_config1();
    if (config1 & (1u << 5)) c.ase_flags |= MIPS_ASE_MDMX;
    if (config1 & (1u << 3)) c.options |= CPU_OPT_WATCH;
    if (config1 & (1u << 2)) c.ase_flags |= MIPS_ASE_MIPS16;
    if (config1 & (1u << 1)) c.options |= CPU_OPT_EJTAG;
    if (config1 & 1u) c.options |= CPU_OPT_FPU | CPU_OPT_32FPR;
    if (c.options & CPU_OPT_TLB) {
        c.tlb_entries = c.vtlb_entries = static_cast<s32>((config1 >> 25) & 0x3f) + 1;
        c.ftlb_sets = 0;
    }
    return config1;
}

u32 decode_config2(mips_cpu_info& c) {
    u32 config2 = read_c0_config2();
    if ((config2 >> 4) & 0xf) c.scache.flags &= ~MIPS_CACHE_NOT_PRESENT;
    return config2;
}

u32 decode_config3(mips_cpu_info& c) {
    u32 config3 = read_c0_config3();
    if (config3 & (1u << 1)) {
        c.ase_flags |= MIPS_ASE_SMARTMIPS;
        c.options |= CPU_OPT_RIXI;
    }
    if (config3 & (1u << 12)) c.options |= CPU_OPT_RIXI;
    if (config3 & (1u << 10)) c.ase_flags |= MIPS_ASE_DSP;
    if (config3 & (1u << 11)) c.ase_flags |= MIPS_ASE_DSP2P;
    if (config3 & (1u << 5)) c.options |= CPU_OPT_VINT;
    if (config3 & (1u << 6)) c.options |= CPU_OPT_VEIC;
    if (config3 & (1u << 2)) c.ase_flags |= MIPS_ASE_MIPSMT;
    if (config3 & (1u << 13)) c.options |= CPU_OPT_ULRI;
    if ((config3 >> 14) & 3) c.options |= CPU_OPT_MICROMIPS;
    if (config3 & (1u << 23)) c.ase_flags |= MIPS_ASE_VZ;
    if (config3 & (1u << 25)) c.options |= CPU_OPT_SEGMENTS;
    if (config3 & (1u << 28)) c.ase_flags |= MIPS_ASE_MSA;
    if (config3 & (1u << 24)) {
        c.walker_pause_depth = 0;
        c.options |= CPU_OPT_HTW;
    }
    return config3;
}

// Asks for 4 KiB pages in the fixed-page-size TLB and adopts its geometry
// if the core accepts them.
void program_ftlb(mips_cpu_info& c, u32 config4) {
    u32 want = (config4 & ~(0x1fu << 8)) | (1u << 8);
    write_c0_config4(want);
    u32 got = read_c0_config4();
    if (got == want) {
        c.ftlb_ways = static_cast<s32>((got >> 4) & 0xf) + 2;
        c.ftlb_sets = 1 << (got & 0xf);
        c.tlb_entries += c.ftlb_ways * c.ftlb_sets;
        mips_has_ftlb_configured = 1;
    } else {
        pr_err("PAGE_SIZE 0x%lx is not supported by FTLB (config4=0x%x)\n", 0x1000UL, got);
        set_ftlb_enable(c, false);
    }
}

u32 decode_config4(mips_cpu_info& c) {
    u32 config4 = read_c0_config4();
    if (c.options & CPU_OPT_TLB) {
        if (((config4 >> 29) & 3) == 2) c.options |= CPU_OPT_TLBINV;
        switch ((config4 >> 14) & 3) {
        case 1: {
            s32 extra = static_cast<s32>(config4 & 0xff) * 64;
            c.tlb_entries += extra;
            c.vtlb_entries += extra;
            break;
        }
        case 3: {
            s32 extra = static_cast<s32>((config4 >> 24) & 0xf) * 64;
            c.tlb_entries += extra;
            c.vtlb_entries += extra;
            if (!mips_ftlb_disabled) program_ftlb(c, config4);
            break;
        }
        case 2:
            if (!mips_ftlb_disabled) program_ftlb(c, config4);
            break;
        default:
            break;
        }
    }
    c.kscratch_free_mask = (config4 >> 16) & 0xff;
    return config4;
}

u32 decode_config5(mips_cpu_info& c) {
    u32 config5 = read_c0_config5();
    config5 &= ~((1u << 2) | (1u << 9));  // user FR switch and FRE stay off
    write_c0_config5(config5);
    if (config5 & (1u << 28)) c.options |= CPU_OPT_EVA;
    if (config5 & (1u << 3)) c.options |= CPU_OPT_MAAR;
    if (config5 & (1u << 4)) c.options |= CPU_OPT_RW_LLB;
    return config5;
}

void decode_configs(mips_cpu_info& c) {
    c.options = CPU_OPT_4KEX | CPU_OPT_4K_CACHE | CPU_OPT_COUNTER | CPU_OPT_DIVEC |
                CPU_OPT_MCHECK | CPU_OPT_LLSC;
    c.scache.flags = MIPS_CACHE_NOT_PRESENT;
    if (!mips_ftlb_disabled) set_ftlb_enable(c, true);

    u32 ok = decode_config0(c);
    if (!(ok & MIPS_CONF_M)) bug_trap();  // no Config1: not a MIPS32 core we can run on
    ok = decode_config1(c);
    if (ok & MIPS_CONF_M) ok = decode_config2(c);
    if (ok & MIPS_CONF_M) ok = decode_config3(c);
    if (ok & MIPS_CONF_M) ok = decode_config4(c);
    if (ok & MIPS_CONF_M) decode_config5(c);

    mips_probe_watch_registers(&c);

    if ((c.options & CPU_OPT_RIXI) && !(c.isa_levels & MIPS_CPU_ISA_64BIT)) {
        write_c0_pagegrain(read_c0_pagegrain() | MIPS_PGRAIN_IEC);
        if (read_c0_pagegrain() & MIPS_PGRAIN_IEC) c.options |= CPU_OPT_RIXIEX;
    }
    if (boot_cpu_data().isa_levels & MIPS_CPU_ISA_R6) {
        u32 core = read_c0_ebase() & 0x3ff;
        c.core = static_cast<s32>(core);
    }
}

struct cpu_row {
    u32 model;
    const char* name;
    const char* platform;
};

// The Broadcom rows; every other company or implementation stays unknown.
cpu_row probe_broadcom(mips_cpu_info& c, unsigned cpu) {
    decode_configs(c);
    cpu_row row{CPU_UNKNOWN, nullptr, nullptr};
    u32 rev = c.prid & PRID_REV_MASK;
    switch (c.prid & PRID_IMP_MASK) {
    case PRID_IMP_BMIPS32_REV4:
    case PRID_IMP_BMIPS32_REV8:
        row = {CPU_BMIPS32, "Broadcom BMIPS32", "bmips32"};
        break;
    case PRID_IMP_BMIPS3300:
    case PRID_IMP_BMIPS3300_ALT:
    case PRID_IMP_BMIPS3300_BUG:
        row = {CPU_BMIPS3300, "Broadcom BMIPS3300", "bmips3300"};
        break;
    case PRID_IMP_BMIPS43XX:
        if (rev >= PRID_REV_BMIPS4380_LO && rev <= PRID_REV_BMIPS4380_HI)
            row = {CPU_BMIPS4380, "Broadcom BMIPS4380", "bmips4380"};
        else
            row = {CPU_BMIPS4350, "Broadcom BMIPS4350", "bmips4350"};
        break;
    case PRID_IMP_BMIPS5000:
    case PRID_IMP_BMIPS5200:
        row = {CPU_BMIPS5000, "Broadcom BMIPS5000", "bmips5000"};
        c.options |= CPU_OPT_ULRI;
        break;
    default:
        break;
    }
    if (row.platform && cpu == 0) __elf_platform = row.platform;
    return row;
}

}  // namespace

void cpu_probe() {
    unsigned cpu = current_thread_info()->cpu;
    mips_cpu_info& c = cpu_data[cpu];

    c.fpu_impl_rev = 0;
    c.cpu_model = CPU_UNKNOWN;
    c.writecombine_attr = ((boot_cpu_data().options & CPU_OPT_RIXI) &&
                           !(boot_cpu_data().isa_levels & MIPS_CPU_ISA_64BIT))
                              ? 0x400
                              : 0x200;
    c.prid = read_c0_prid();

    cpu_row row{CPU_UNKNOWN, nullptr, nullptr};
    if ((c.prid & PRID_COMP_MASK) == PRID_COMP_BROADCOM) {
        row = probe_broadcom(c, cpu);
    } else if ((c.prid & PRID_COMP_MASK) != PRID_COMP_LEGACY) {
        // Other companies announce their features through Config as well;
        // decoding them keeps the record truthful up to the refusal below.
        decode_configs(c);
    }
    c.cpu_model = row.model;
    __cpu_name[cpu] = row.name;

    // The build serves the BMIPS4380 only (an unknown core has no model).
    if (c.cpu_model != CPU_BMIPS4380) bug_trap();

    if (mips_fpu_disabled) c.options &= ~CPU_OPT_FPU;
    if (mips_dsp_disabled) c.ase_flags &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
    if (mips_htw_disabled) {
        c.options &= ~CPU_OPT_HTW;
        write_c0_pwctl(read_c0_pwctl() & ~MIPS_PWCTL_PWEN);
    }
    if ((c.options & CPU_OPT_FPU) &&
        (c.isa_levels & (MIPS_CPU_ISA_II | MIPS_CPU_ISA_R6))) {
        // FIR (left 0, see above) decides the 3D extension and FR emulation.
        if (c.fpu_impl_rev & (1u << 19)) c.ase_flags |= MIPS_ASE_MIPS3D;
        if (c.fpu_impl_rev & (1u << 29)) c.options |= CPU_OPT_FRE;
    }
    if (boot_cpu_data().isa_levels & MIPS_CPU_ISA_R6) {
        c.shadow_sets = static_cast<s32>((read_c0_srsctl() >> 26) & 0xf) + 1;
        c.options |= CPU_OPT_PCI;
    } else {
        c.shadow_sets = 1;
    }
}

void cpu_report() {
    unsigned cpu = current_thread_info()->cpu;
    const mips_cpu_info& c = cpu_data[cpu];
    pr_info("CPU%d revision is: %08x (%s)\n", cpu, c.prid, __cpu_name[cpu]);
    if (c.options & CPU_OPT_FPU) pr_info("FPU revision is: %08x\n", c.fpu_impl_rev);
}

void check_bugs32() {}

namespace {
__initdata bool nowait;

int __init wait_disable(char*) {
    nowait = true;
    return 1;
}
__setup("nowait", wait_disable);
}  // namespace

extern "C" void r4k_wait();

// The BMIPS4380 waits with the rolled-back wait routine of the exception
// code, unless "nowait" keeps the idle loop from waiting at all.
void __init check_wait() {
    if (nowait) {
        printk("Wait instruction disabled.\n");
        return;
    }
    cpu_wait = r4k_wait;
}

void set_cpu_delay_loops(unsigned long lpj) { current_cpu_data().delay_loops = lpj; }

namespace {

int __init fpu_disable(char*) {
    boot_cpu_data().options &= ~CPU_OPT_FPU;
    mips_fpu_disabled = 1;
    return 1;
}
__setup("nofpu", fpu_disable);

int __init dsp_disable(char*) {
    boot_cpu_data().ase_flags &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
    mips_dsp_disabled = 1;
    return 1;
}
__setup("nodsp", dsp_disable);

int __init htw_disable(char*) {
    mips_htw_disabled = 1;
    boot_cpu_data().options &= ~CPU_OPT_HTW;
    write_c0_pwctl(read_c0_pwctl() & ~MIPS_PWCTL_PWEN);
    return 1;
}
__setup("nohtw", htw_disable);

int __init ftlb_disable(char*) {
    mips_cpu_info& c = boot_cpu_data();
    if (!mips_has_ftlb_configured) return 1;
    set_ftlb_enable(c, false);
    if (((read_c0_config4() >> 14) & 3) == 2) {
        pr_warn("FTLB could not be disabled!\n");
        return 1;
    }
    mips_ftlb_disabled = 1;
    mips_has_ftlb_configured = 0;
    pr_info("FTLB has been disabled\n");
    c.tlb_entries -= c.ftlb_sets * c.ftlb_ways;
    c.ftlb_sets = 0;
    c.ftlb_ways = 0;
    return 1;
}
__setup("noftlb", ftlb_disable);

}  // namespace
