// Running a delay-slot instruction the emulator cannot do itself: it is
// copied to a small frame on the user stack, followed by a break that brings
// the task back to the kernel, which then continues at the branch's target.
#include <asm/cacheflush.h>
#include <asm/entry_regs.h>
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

#include "cp1emu.h"

namespace {

// Marks a frame as ours; constant while the system runs.
constexpr u32 DSEMUL_FRAME_MARKER = 0x4453454Du;

struct dsemul_frame {
    u32 insn;
    u32 brk;  // BREAK_MATH
    u32 marker;
    u32 contpc;
};
static_assert(sizeof(dsemul_frame) == 16);

}  // namespace

int mips_dsemul(entry_regs* regs, u32 ir, u32 cpc) {
    if (ir == 0) {
        regs->cause &= ~CAUSEF_BD;
        regs->epc = cpc;
        return 0;
    }
    auto* fr = reinterpret_cast<dsemul_frame*>((regs->gpr[29] - sizeof(dsemul_frame)) & ~7u);
    if (!access_ok(fr, sizeof(*fr))) return mips_fp::SIGBUS;
    int err = __put_user(ir, &fr->insn) | __put_user(BREAK_MATH, &fr->brk) |
              __put_user(DSEMUL_FRAME_MARKER, &fr->marker) | __put_user(cpc, &fr->contpc);
    if (err) {
        MIPS_FPU_EMU_INC_STATS(errors);
        return mips_fp::SIGBUS;
    }
    regs->epc = reinterpret_cast<u32>(fr);
    // The core fetches the two words through the instruction cache (both
    // lie in one line: the frame is 8-aligned).
    flush_cache_sigtramp(reinterpret_cast<u32>(fr));
    // SIGILL ends the emulator's run; the moved PC turns it into 0.
    return mips_fp::SIGILL;
}

int do_dsemulret(entry_regs* xcp) {
    auto* fr = reinterpret_cast<dsemul_frame*>(xcp->epc - 4);
    if (!access_ok(fr, sizeof(*fr))) return 0;
    u32 brk, marker, contpc;
    if (__get_user(brk, &fr->brk) || __get_user(marker, &fr->marker) || brk != BREAK_MATH ||
        marker != DSEMUL_FRAME_MARKER) {
        MIPS_FPU_EMU_INC_STATS(errors);
        return 0;
    }
    // Our frame, but its continuation is gone: the task cannot go on where
    // the branch meant it to.
    if (__get_user(contpc, &fr->contpc)) {
        force_sig(SIGBUS, current);
        return 0;
    }
    xcp->epc = contpc;
    return 1;
}
