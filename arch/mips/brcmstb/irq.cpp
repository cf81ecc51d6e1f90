// The BCM7362 level-1 interrupt controller: 96 on-chip lines seen through
// one register block per thread processor. TP0's block drives CPU line 2,
// TP1's block CPU line 3. A line is unmasked on one thread processor at a
// time; one whose affinity holds both CPUs alternates between them.
#include <asm/brcmstb.h>
#include <asm/entry_regs.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <ulvek/interrupt.h>
#include <ulvek/smp.h>

namespace {

enum : u32 {
    L1_TP0_BASE = 0x411400,
    L1_TP1_BASE = 0x411600,
    L1_STATUS = 0x00,
    L1_MASK_STATUS = 0x0c,
    L1_MASK_SET = 0x18,
    L1_MASK_CLEAR = 0x24,
    L1_WORDS = 3,
    L1_LINES = 96,
    L1_CHIP_LINES = 128,  // 97..128 belong to the chip but have no register bit
    TP0_CPU_LINE = 2,
    TP1_CPU_LINE = 3,
    STATUS_IM_SHIFT = 8,
};

constinit u32 next_cpu[NR_IRQS + 1];

struct brcm_irq_state_t {
    u32 mask_status[L1_WORDS];
    u32 extra;
};
constinit brcm_irq_state_t brcm_irq_state;

inline u32 block_base(unsigned int tp) { return tp ? L1_TP1_BASE : L1_TP0_BASE; }
inline u32 reg(unsigned int tp, u32 group, unsigned int word) { return block_base(tp) + group + 4 * word; }
inline unsigned int word_of(unsigned int irq) { return (irq - 1) / 32; }
inline u32 bit_of(unsigned int irq) { return 1u << ((irq - 1) % 32); }

// Every mask write is read back so it has reached the controller.
inline void mask_set(unsigned int tp, unsigned int irq) {
    BDEV_WR_RB(reg(tp, L1_MASK_SET, word_of(irq)), bit_of(irq));
}
inline void mask_clear(unsigned int tp, unsigned int irq) {
    BDEV_WR_RB(reg(tp, L1_MASK_CLEAR, word_of(irq)), bit_of(irq));
}
inline bool cpu1_online() { return cpumask_test_cpu(1, cpu_online_mask); }

void brcm_intc_enable(irq_data* d) {
    unsigned int irq = d->number;
    if (irq >= 1 && irq <= L1_LINES) mask_clear(next_cpu[irq] ? 1 : 0, irq);
}

void brcm_intc_disable(irq_data* d) {
    unsigned int irq = d->number;
    if (irq < 1 || irq > L1_LINES) return;
    mask_set(0, irq);
    if (cpu1_online()) mask_set(1, irq);
}

int brcm_intc_set_affinity(irq_data* d, const cpumask* dest, bool) {
    unsigned int irq = d->number;
    unsigned int to = cpumask_test_cpu(0, dest) ? 0 : 1;
    unsigned long flags = arch_local_irq_save();
    if (irq >= 1 && irq <= L1_LINES) {
        mask_set(to ^ 1, irq);
        mask_clear(to, irq);
    }
    next_cpu[irq] = to;
    arch_local_irq_restore(flags);
    return 0;
}

// After a line was served here, hand it to the other thread processor if
// its affinity allows. A line its flow left masked (a one-shot line whose
// thread has not answered the device, a disabled one) stays masked: its
// unmask comes later and then opens it on the new side.
void flip_tp(unsigned int irq) {
    unsigned int tp = smp_processor_id();
    unsigned int other = tp ^ 1;
    irq_desc* desc = irq_to_desc(irq);
    if (!cpumask_test_cpu(other, &desc->irq_data.affinity_mask)) return;
    raw_spin_lock(&desc->lock);
    next_cpu[irq] = other;
    if (irq <= L1_LINES && !irqd_irq_masked(&desc->irq_data)) {
        mask_set(tp, irq);
        mask_clear(other, irq);
    }
    raw_spin_unlock(&desc->lock);
}

// Out of line: the tick comes on the CPU's own timer line, and
// plat_irq_dispatch keeps no registers for this walk.
[[gnu::noinline]] void brcm_intc_dispatch(unsigned int tp) {
    for (unsigned int w = 0; w < L1_WORDS; w++) {
        u32 pending = BDEV_RD(reg(tp, L1_STATUS, w)) & ~BDEV_RD(reg(tp, L1_MASK_STATUS, w));
        while (pending) {
            unsigned int b = __builtin_ctz(pending);
            pending &= pending - 1;
            unsigned int irq = 32 * w + b + 1;
            do_IRQ(irq);
            flip_tp(irq);
        }
    }
}

}  // namespace

constinit const irq_chip brcm_intc_type = {
    .name = "BRCM L1",
    .irq_ack = brcm_intc_disable,
    .irq_mask = brcm_intc_disable,
    .irq_mask_ack = brcm_intc_disable,
    .irq_unmask = brcm_intc_enable,
    .irq_set_affinity = brcm_intc_set_affinity,
};

void arch_init_irq() {
    mips_cpu_irq_init();
    // Both blocks start masked whatever their reset state: TP1 must not
    // take lines before CPU 1 runs.
    for (unsigned int w = 0; w < L1_WORDS; w++) {
        BDEV_WR_RB(reg(0, L1_MASK_SET, w), 0xffffffff);
        BDEV_WR_RB(reg(1, L1_MASK_SET, w), 0xffffffff);
    }
    write_c0_status(read_c0_status() & 0xffff00fe);
    for (unsigned int irq = 1; irq <= L1_CHIP_LINES; irq++)
        irq_set_chip_and_handler_name(irq, &brcm_intc_type, handle_level_irq, nullptr);
    cpumask_clear(&irq_default_affinity);
    cpumask_set_cpu(0, &irq_default_affinity);
    mips_set_im(1u << (STATUS_IM_SHIFT + TP0_CPU_LINE));
    BDEV_WR(0x406600, 0x00070000);
    BDEV_WR_RB(0x411010, 0xffffffff);
    BDEV_WR_RB(0x411008, 0xffffffff);
}

namespace {

// The L1 controller's lines come masked at the CPU while they are walked.
[[gnu::noinline]] void dispatch_l1_line(unsigned int i) {
    u32 im = 1u << (STATUS_IM_SHIFT + i);
    write_c0_status(read_c0_status() & ~im);
    brcm_intc_dispatch(i - TP0_CPU_LINE);
    write_c0_status(read_c0_status() | im);
}

inline void dispatch_cpu_line(unsigned int i) {
    if (i == TP0_CPU_LINE || i == TP1_CPU_LINE)
        dispatch_l1_line(i);
    else
        do_IRQ_cpu_line(i);
}

// Several lines pending: lowest first.
[[gnu::noinline]] void dispatch_cpu_lines(u32 pending) {
    while (pending) {
        unsigned int i = __builtin_ctz(pending);
        pending &= pending - 1;
        dispatch_cpu_line(i);
    }
}

}  // namespace

// The entry has recorded the interrupted registers in irq_regs. A single
// pending line (the usual case: the tick) goes on by a tail call, without
// a frame here.
__tick_hot void plat_irq_dispatch(entry_regs*) {
    u32 pending = ((read_c0_cause() & read_c0_status()) >> STATUS_IM_SHIFT) & 0xff;
    if (pending & (pending - 1)) return dispatch_cpu_lines(pending);
    if (pending) dispatch_cpu_line(__builtin_ctz(pending));
}

void brcm_irq_standby_enter(unsigned int line) {
    for (unsigned int w = 0; w < L1_WORDS; w++) {
        brcm_irq_state.mask_status[w] = BDEV_RD(reg(0, L1_MASK_STATUS, w));
        BDEV_WR_RB(reg(0, L1_MASK_SET, w), 0xffffffff);
    }
    brcm_irq_state.extra = 0;
    if (line >= 1 && line <= L1_LINES) mask_clear(0, line);
}

void brcm_irq_standby_exit() {
    for (unsigned int w = 0; w < L1_WORDS; w++) {
        BDEV_WR_RB(reg(0, L1_MASK_SET, w), 0xffffffff);
        BDEV_WR_RB(reg(0, L1_MASK_CLEAR, w), ~brcm_irq_state.mask_status[w]);
    }
}
