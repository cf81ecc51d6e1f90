// The architecture part of every task. Stand-in holding only the FP context
// until the scheduler's full record (switch state, DSP state) replaces it.
#pragma once

#include <asm/fpu.h>

struct mips_thread_state {
    mips_fpu_struct fpu;
};
