// Cache set-up at start-up.
#include <asm/cpu-info.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/fs.h>

extern "C" void r4k_cache_init();

// The other cache families (R3000, TX39) are not part of this system.
void cpu_cache_init() {
    if (cpu_has_opt(CPU_OPT_4K_CACHE)) r4k_cache_init();
}

bool __uncached_access(file* f, unsigned long addr) {
    constexpr unsigned long registers_start = 0x10000000, registers_end = 0x1fffffff;
    constexpr unsigned long above_memory = 0xa0000000;
    if (f->f_flags & O_DSYNC) return true;  // O_SYNC includes it
    return (addr >= registers_start && addr <= registers_end) || addr >= above_memory;
}
