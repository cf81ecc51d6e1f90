// The processor's register sets as debuggers and core files see them: the
// o32 general-register image (45 words) and the floating-point image (33
// double words), read through one view shared by every task.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct task_struct;

// Words of the general-register image.
constexpr unsigned ELF_NGREG = 45;
constexpr unsigned EF_R0 = 6;
constexpr unsigned EF_LO = 38;
constexpr unsigned EF_HI = 39;
constexpr unsigned EF_CP0_EPC = 40;
constexpr unsigned EF_CP0_BADVADDR = 41;
constexpr unsigned EF_CP0_STATUS = 42;
constexpr unsigned EF_CP0_CAUSE = 43;
// Double words of the floating-point image: 32 registers, then FCSR (low
// word) with the MSA control word (high word).
constexpr unsigned ELF_NFPREG = 33;

// Core-note types of the two sets.
constexpr u32 NT_PRSTATUS = 1;
constexpr u32 NT_PRFPREG = 2;

struct user_regset {
    // Copies [pos, pos + count) of the set into a kernel buffer, clipped to
    // the set's size.
    int (*get)(task_struct* target, unsigned pos, unsigned count, void* kbuf);
    // Writes [pos, pos + count) of the set from a kernel buffer, clipped
    // likewise; words the task may not change are left as they are.
    int (*set)(task_struct* target, unsigned pos, unsigned count, const void* kbuf);
    unsigned n;        // elements
    unsigned size;     // bytes per element
    unsigned align;
    u32 core_note_type;
};

struct user_regset_view {
    const char* name;
    const user_regset* regsets;
    unsigned n;
    u16 e_machine;
    u32 e_flags;
};

enum mips_regset : unsigned { REGSET_GPR = 0, REGSET_FPR = 1 };

extern "C" {
const user_regset_view* task_user_regset_view(task_struct* task);
}
