// /proc/cpuinfo: one record per online CPU from the processor descriptions,
// extended by whoever registers on the cpuinfo notifier chain.
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <ulvek/bitmap.h>
#include <ulvek/cpumask.h>
#include <ulvek/notifier.h>
#include <ulvek/seq_file.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

extern "C" {
// Counted by the virtual-coherency exception handlers.
[[gnu::weak]] extern unsigned long vced_count, vcei_count;
}

// The machine's name for /proc/cpuinfo; boards that know it set it.
extern "C" {
// Holds "Unknown" until a name is set; show_cpuinfo leaves out the machine line only if this is
// null.
constinit const char* mips_machine_name = "Unknown";
const char* mips_get_machine_name() { return mips_machine_name; }
}

namespace {
// Holds a copy, so the caller's string need not outlive the call; names over 63 characters are cut
// to leave room for the terminator.
constinit char machine_name_buf[64];
}

// A null name leaves the current one in place.
void mips_set_machine_name(const char* name) {
    if (!name) return;
    strlcpy(machine_name_buf, name, sizeof machine_name_buf);
    mips_machine_name = machine_name_buf;
    pr_info("MIPS: machine is %s\n", mips_machine_name);
}

namespace {

constinit raw_notifier_chain proc_cpuinfo_chain = RAW_NOTIFIER_INIT;

// Bounds the positions c_start accepts, so slots 0 and 1 are visited whether or not their CPUs are
// online.
constexpr unsigned NR_CPU_SLOTS = 2;

struct isa_name {
    u32 bit;
    const char* name;
};

// Kept apart from the later levels because show_cpuinfo prints " mips32r1", which depends on no
// bit, between the two tables.
constexpr isa_name isa_names_before[] = {{0x1, " mips2"}, {0x2, " mips3"}, {0x4, " mips4"}, {0x8, " mips5"}};
constexpr isa_name isa_names_after[] = {{0x100, " mips32r6"}, {0x200, " mips64r6"}};
// Table order is print order, not bit order: dsp2 (0x40) comes before mt (0x20).
constexpr isa_name ase_names[] = {{0x1, " mips16"}, {0x2, " mdmx"}, {0x4, " mips3d"}, {0x8, " smartmips"},
                                  {0x10, " dsp"},   {0x40, " dsp2"}, {0x20, " mt"},    {0x80, " vz"}};

// Bits without a table entry print nothing. With isa_names_before, bits 0x5 give " mips2 mips4";
// the names carry their own leading space.
void print_named(seq_file* m, u32 bits, const isa_name* names, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (bits & names[i].bit) seq_puts(m, names[i].name);
}

int show_cpuinfo(seq_file* m, void* v) {
    unsigned long n = reinterpret_cast<unsigned long>(v) - 1;
    // An offline CPU yields no record, and returning 0 lets the walk go on to the next slot.
    if (!cpu_online(n)) return 0;
    const mips_cpu_info& own = cpu_data[n];
    // Feature flags, ISA levels and ASEs below come from CPU 0 for every record, apart from the
    // FPU test; counts and revisions are the CPU's own.
    const mips_cpu_info& boot = cpu_data[0];
    if (n == 0) {
        seq_printf(m, "system type\t\t: %s\n", get_system_type());
        if (const char* machine = mips_get_machine_name()) seq_printf(m, "machine\t\t\t: %s\n", machine);
    }
    seq_printf(m, "processor\t\t: %ld\n", static_cast<long>(n));
    if (own.options & CPU_OPT_FPU)
        seq_printf(m, "cpu model\t\t: %s V%d.%d  FPU V%d.%d\n", __cpu_name[n], (own.prid >> 4) & 0xf, own.prid & 0xf,
                   (own.fpu_impl_rev >> 4) & 0xf, own.fpu_impl_rev & 0xf);
    else
        seq_printf(m, "cpu model\t\t: %s V%d.%d\n", __cpu_name[n], (own.prid >> 4) & 0xf, own.prid & 0xf);
    // Two decimals by integer arithmetic: 326656 loops give 653 and 65331 % 100 = 31, printed as
    // 653.31.
    seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", own.delay_loops / 500, (own.delay_loops / 5) % 100);
    seq_printf(m, "cpu MHz\t\t\t: %lu.%03lu\n", brcm_adj_cpu_khz / 1000, brcm_adj_cpu_khz % 1000);
    seq_printf(m, "wait instruction\t: %s\n", cpu_wait ? "yes" : "no");
    seq_printf(m, "microsecond timers\t: %s\n", (boot.options & CPU_OPT_COUNTER) ? "yes" : "no");
    seq_printf(m, "tlb_entries\t\t: %d\n", own.tlb_entries);
    seq_printf(m, "extra interrupt vector\t: %s\n", (boot.options & CPU_OPT_DIVEC) ? "yes" : "no");
    // "yes, " leaves the line open for the count and masks below, while "no" ends it here.
    seq_printf(m, "hardware watchpoint\t: %s", (boot.options & CPU_OPT_WATCH) ? "yes, " : "no\n");
    if (boot.options & CPU_OPT_WATCH) {
        seq_printf(m, "count: %d, address/irw mask: [", own.watch_count);
        for (u32 i = 0; i < own.watch_count; ++i) seq_printf(m, "%s0x%04x", i ? ", " : "", own.watch_masks[i]);
        seq_puts(m, "]\n");
    }
    seq_puts(m, "isa\t\t\t: mips1");
    print_named(m, boot.isa_levels, isa_names_before, ARRAY_SIZE(isa_names_before));
    seq_puts(m, " mips32r1");
    print_named(m, boot.isa_levels, isa_names_after, ARRAY_SIZE(isa_names_after));
    seq_puts(m, "\n");
    seq_puts(m, "ASEs implemented\t:");
    print_named(m, boot.ase_flags, ase_names, ARRAY_SIZE(ase_names));
    if (boot.options & CPU_OPT_EVA) seq_puts(m, " eva");
    if (boot.options & CPU_OPT_HTW) seq_puts(m, " htw");
    seq_puts(m, "\n");
    seq_printf(m, "shadow register sets\t: %d\n", own.shadow_sets);
    // Counts the set bits: a mask of 0xfc prints 6.
    seq_printf(m, "kscratch registers\t: %d\n", hweight32(own.kscratch_free_mask));
    seq_printf(m, "package\t\t\t: %d\n", own.package);
    seq_printf(m, "core\t\t\t: %d\n", own.core);
    // The counters are weak, so their addresses are null when nothing defines them; the address is
    // tested before the value is read.
    unsigned long vced = &vced_count ? vced_count : 0, vcei = &vcei_count ? vcei_count : 0;
    if (boot.options & CPU_OPT_VCE) {
        seq_printf(m, "VCE%c exceptions\t\t: %lu\n", 'D', vced);
        seq_printf(m, "VCE%c exceptions\t\t: %lu\n", 'I', vcei);
    } else {
        seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'D', "not available");
        seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'I', "not available");
    }
    // Callbacks get a pointer to this local pair, valid only during the call, and depend on its
    // layout.
    struct {
        seq_file* m;
        unsigned long n;
    } proc_cpuinfo_notifier_args = {m, n};
    // Runs before the blank line that closes the record, so callbacks' output stays inside it.
    raw_notifier_call_chain(&proc_cpuinfo_chain, 0, &proc_cpuinfo_notifier_args);
    seq_puts(m, "\n");
    return 0;
}

// Hands out the index plus one, since null ends the walk and CPU 0 would otherwise look like the
// end: 0 gives 1, 1 gives 2, 2 gives null.
void* c_start(seq_file*, loff_t* pos) {
    unsigned long i = static_cast<unsigned long>(*pos);
    return i < NR_CPU_SLOTS ? reinterpret_cast<void*>(i + 1) : nullptr;
}

void* c_next(seq_file* m, void*, loff_t* pos) {
    ++*pos;
    return c_start(m, pos);
}

void c_stop(seq_file*, void*) {}

}  // namespace

extern "C" {

// A const object has internal linkage in C++ unless first declared extern, so this line makes the
// table visible to other files.
extern const seq_operations cpuinfo_op;
const seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};

int register_proc_cpuinfo_notifier(notifier* nb) { return raw_notifier_chain_register(&proc_cpuinfo_chain, nb); }

int proc_cpuinfo_notifier_call_chain(unsigned long val, void* v) {
    return raw_notifier_call_chain(&proc_cpuinfo_chain, val, v);
}

}  // extern "C"
