// Cache set-up at start-up.
#include <asm/cpu-info.h>
#include <asm/setup.h>

extern "C" void r4k_cache_init();

// The other cache families (R3000, TX39) are not part of this system.
void cpu_cache_init() {
    if (cpu_has_opt(CPU_OPT_4K_CACHE)) r4k_cache_init();
}
