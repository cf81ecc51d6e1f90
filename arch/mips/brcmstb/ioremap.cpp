// I/O remapping through the fixed window at 0x80000000.
//
// With XKS01 the window reaches the first GiB of physical memory; the chip
// never caches its register space, so registers may be reached cached or
// uncached through it. RAM reached uncached, and anything beyond 1 GiB,
// needs page tables.
#include <asm/addrspace.h>
#include <asm/cpu-info.h>
#include <asm/ioremap.h>
#include <ulvek/export.h>

namespace {

constexpr u64 kRegsStart = 0x10000000, kRegsEnd = 0x20000000;
constexpr u64 kWindowEnd = 0x40000000;

// With read/execute-inhibit bits on a 32-bit processor the cache attribute
// sits one bit higher in a page-table entry.
bool rixi_layout() {
    return cpu_has_opt(CPU_OPT_RIXI) && !(boot_cpu_data().isa_levels & MIPS_CPU_ISA_64BIT);
}

}  // namespace

unsigned long pgprot_uncached_attr() { return rixi_layout() ? 0x400 : 0x200; }
unsigned long pgprot_cacheable_attr() { return rixi_layout() ? 0x600 : 0x300; }

void* plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long flags) {
    u64 start = phys, end = start + size;
    if (!size || end > (1ULL << 32) || start > kWindowEnd) return nullptr;
    bool uncached = flags == pgprot_uncached_attr(), cacheable = flags == pgprot_cacheable_attr();
    void* window = phys_to_virt(phys);
    if (start >= kRegsStart && end <= kRegsEnd) return (uncached || cacheable) ? window : nullptr;
    if (end <= kWindowEnd && cacheable) return window;
    return nullptr;
}
EXPORT_SYMBOL(plat_ioremap);

int plat_iounmap(const volatile void* addr) {
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return a >= 0x80000000UL && a <= 0xbfffffffUL;
}
EXPORT_SYMBOL(plat_iounmap);
