// A test-only road into user mode: a small program copied to a user page
// (mapped by one TLB entry) runs with the registers given, on a kernel
// stack of its own, until a fatal signal (at the latest its closing break)
// brings the caller back with the signal and the registers.
#pragma once

#include <asm/entry_regs.h>
#include <ulvek/signal.h>
#include <ulvek/types.h>

namespace user_run {

constexpr u32 kCodeVa = 0x00400000;   // the program's first word
constexpr u32 kStackVa = 0x00400f00;  // its initial sp, in the same page
constexpr u32 kDataOffset = 0x800;    // a scratch area in the page
constexpr u32 kBreakEnd = 0x3ff;      // the code of every program's last break

struct result {
    siginfo info;
    entry_regs regs;  // as the program left them
    u32 counts;       // CP0 Count ticks from entry to the signal
    u32 tls;          // the thread pointer as the run left it
};

struct program {
    const u32* start;
    const u32* end;
};

// regs.gpr and regs.epc (an offset into the program) are taken from in;
// status and the stack pointer default when zero.
result run(program p, const entry_regs& in);

// The page the program runs in, for data checks (kseg0 view).
u8* page();

}  // namespace user_run

extern "C" {
#define USER_PROGRAM_DECL(n) extern const u32 up_##n[], up_##n##_end[];
USER_PROGRAM_DECL(syscall)
USER_PROGRAM_DECL(syscall_loop)
USER_PROGRAM_DECL(empty_loop)
USER_PROGRAM_DECL(fp_move_s_loop)
USER_PROGRAM_DECL(fp_move_t_loop)
USER_PROGRAM_DECL(jump)
USER_PROGRAM_DECL(load_a0)
USER_PROGRAM_DECL(reserved)
USER_PROGRAM_DECL(cp0)
USER_PROGRAM_DECL(cop2)
USER_PROGRAM_DECL(fpu)
USER_PROGRAM_DECL(fp_mixed)
USER_PROGRAM_DECL(fp_overflow)
USER_PROGRAM_DECL(trap)
USER_PROGRAM_DECL(divzero)
USER_PROGRAM_DECL(rdhwr_fast)
USER_PROGRAM_DECL(rdhwr_slot)
USER_PROGRAM_DECL(rdhwr_other)
USER_PROGRAM_DECL(fixade_load)
#undef USER_PROGRAM_DECL
}

#define USER_PROGRAM(name) (user_run::program{up_##name, up_##name##_end})
