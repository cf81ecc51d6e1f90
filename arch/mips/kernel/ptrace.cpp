// Register sets of a task in the o32 user layouts (general and floating
// point), for the core-file writer and the tracer's register-set requests.
#include <asm/entry_regs.h>
#include <asm/fpu.h>
#include <asm/processor.h>
#include <asm/regset.h>
#include <ulvek/elf.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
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

// Overlays the window [pos, pos + count) of `kbuf` on an image of `total` bytes.
void overlay_window(void* image, unsigned total, unsigned pos, unsigned count, const void* kbuf) {
    if (pos >= total) return;
    if (count > total - pos) count = total - pos;
    memcpy(static_cast<u8*>(image) + pos, kbuf, count);
}

// The registers a tracer may write, as the register-block request does:
// the general registers but k0/k1 (which belong to the kernel), lo, hi
// and epc; status, cause and badvaddr stay the kernel's.
int gpr32_set(task_struct* target, unsigned pos, unsigned count, const void* kbuf) {
    if (pos / 4 + count / 4 > ELF_NGREG) return -EIO;
    u32 image[ELF_NGREG];
    gpr32_get(target, 0, sizeof image, image);
    overlay_window(image, sizeof image, pos, count, kbuf);
    entry_regs* regs = task_entry_regs(target);
    for (unsigned n = 1; n < 32; n++)
        if (n != 26 && n != 27) regs->gpr[n] = image[EF_R0 + n];
    regs->lo = image[EF_LO];
    regs->hi = image[EF_HI];
    regs->epc = image[EF_CP0_EPC];
    return 0;
}

int fpr_get(task_struct* target, unsigned pos, unsigned count, void* kbuf) {
    const mips_fpu_struct& fpu = target->thread.fpu;
    u64 image[ELF_NFPREG];
    static_assert(sizeof fpu.fpr == 32 * sizeof(u64));
    memcpy(image, fpu.fpr, sizeof fpu.fpr);
    image[32] = fpu.fcsr | static_cast<u64>(fpu.msa_csr) << 32;
    return copy_window(image, sizeof image, pos, count, kbuf);
}

// The FP registers and FCSR, whose exception-cause field a write clears
// (as the FP-block request does); the MSA control word is not written.
int fpr_set(task_struct* target, unsigned pos, unsigned count, const void* kbuf) {
    mips_fpu_struct& fpu = target->thread.fpu;
    u64 image[ELF_NFPREG];
    fpr_get(target, 0, sizeof image, image);
    overlay_window(image, sizeof image, pos, count, kbuf);
    memcpy(fpu.fpr, image, sizeof fpu.fpr);
    fpu.fcsr = static_cast<u32>(image[32]) & ~FPU_CSR_CAUSES;
    return 0;
}

constexpr user_regset mips_regsets[] = {
    [REGSET_GPR] = {.get = gpr32_get, .set = gpr32_set, .n = ELF_NGREG, .size = 4, .align = 4,
                    .core_note_type = NT_PRSTATUS},
    [REGSET_FPR] = {.get = fpr_get, .set = fpr_set, .n = ELF_NFPREG, .size = 8, .align = 8,
                    .core_note_type = NT_PRFPREG},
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
EXPORT_SYMBOL(task_user_regset_view);
