// Register sets of a task in the o32 user layouts (general and floating
// point), for the core-file writer.
#include <asm/entry_regs.h>
#include <asm/processor.h>
#include <asm/regset.h>
#include <ulvek/elf.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

namespace {

// Copies the window of an image of `total` bytes that [pos, pos + count) asks for.
int copy_window(const void* image, unsigned total, unsigned pos, unsigned count, void* kbuf) {
    if (pos >= total) return 0;
    if (count > total - pos) count = total - pos;
    memcpy(kbuf, static_cast<const u8*>(image) + pos, count);
    return 0;
}

int gpr32_get(task_struct* target, unsigned pos, unsigned count, void* kbuf) {
    const entry_regs* regs = task_entry_regs(target);
    u32 image[ELF_NGREG] = {};
    // Register 0 reads as 0, and k0/k1 belong to the kernel.
    for (unsigned n = 1; n < 32; n++)
        if (n != 26 && n != 27) image[EF_R0 + n] = regs->gpr[n];
    image[EF_LO] = regs->lo;
    image[EF_HI] = regs->hi;
    image[EF_CP0_EPC] = regs->epc;
    image[EF_CP0_BADVADDR] = regs->badvaddr;
    image[EF_CP0_STATUS] = regs->status;
    image[EF_CP0_CAUSE] = regs->cause;
    return copy_window(image, sizeof image, pos, count, kbuf);
}

int fpr_get(task_struct* target, unsigned pos, unsigned count, void* kbuf) {
    const mips_fpu_struct& fpu = target->thread.fpu;
    u64 image[ELF_NFPREG];
    static_assert(sizeof fpu.fpr == 32 * sizeof(u64));
    memcpy(image, fpu.fpr, sizeof fpu.fpr);
    image[32] = fpu.fcsr | static_cast<u64>(fpu.msa_csr) << 32;
    return copy_window(image, sizeof image, pos, count, kbuf);
}

constexpr user_regset mips_regsets[] = {
    [REGSET_GPR] = {.get = gpr32_get, .n = ELF_NGREG, .size = 4, .align = 4, .core_note_type = NT_PRSTATUS},
    [REGSET_FPR] = {.get = fpr_get, .n = ELF_NFPREG, .size = 8, .align = 8, .core_note_type = NT_PRFPREG},
};

constexpr user_regset_view user_mips_view = {
    .name = "mips",
    .regsets = mips_regsets,
    .n = sizeof mips_regsets / sizeof mips_regsets[0],
    .e_machine = EM_MIPS,
    .e_flags = 0,
};

}  // namespace

const user_regset_view* task_user_regset_view(task_struct*) { return &user_mips_view; }
