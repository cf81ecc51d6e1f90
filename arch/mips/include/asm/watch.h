// Watch registers (data and instruction breakpoints in hardware).
#pragma once

#include <ulvek/types.h>

struct mips_cpu_info;

// A thread's saved watch registers.
struct watch_state {
    u32 watchlo[4];
    u16 watchhi[4];
};

extern "C" {
void mips_probe_watch_registers(mips_cpu_info* c);
void mips_install_watch_registers(const watch_state* w);
void mips_read_watch_registers(watch_state* w);
void mips_clear_watch_registers();
}
