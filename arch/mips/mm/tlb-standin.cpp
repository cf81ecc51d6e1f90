// Stand-ins until the TLB and cache code is built: the refill vector sends
// every refill to the general exception path (its Cause code is a TLB load
// or store), and the instruction-cache flush of freshly written vector code
// is done line by line.
#include <asm/cpu-info.h>
#include <asm/traps.h>
#include <ulvek/string.h>

extern "C" {
extern const u32 except_vec3_generic[], except_vec3_generic_end[];
[[gnu::weak]] void tlb_init();
[[gnu::weak]] void local_flush_icache_range(unsigned long start, unsigned long end);
}

void tlb_init() {
    unsigned long size = reinterpret_cast<unsigned long>(except_vec3_generic_end) -
                         reinterpret_cast<unsigned long>(except_vec3_generic);
    set_handler(0x000, except_vec3_generic, size);
}

void local_flush_icache_range(unsigned long start, unsigned long end) {
    unsigned long line = current_cpu_data().dcache.linesz;
    if (!line) line = 16;
    for (unsigned long a = start & ~(line - 1); a < end; a += line)
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "	cache	0x15, 0(%0)\n"
            "	cache	0x10, 0(%0)\n"
            "	.set	pop\n" ::"r"(a)
            : "memory");
    __asm__ __volatile__("sync" ::: "memory");
}
