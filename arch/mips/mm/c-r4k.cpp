// R4000-style primary caches: the geometry probe, the line and whole-cache
// primitives, and the maintenance hooks built on them.
//
// The geometry goes into the boot CPU's description; the second thread
// shares the core's caches, so every operation here acts for both CPUs.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/highmem.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/traps.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm_types.h>
#include <ulvek/preempt.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>

extern "C" void build_clear_page();
extern "C" void build_copy_page();

namespace {

// One primary cache from its Config1 fields: line size, sets and ways.
void probe_one(cache_geometry& c, u32 l, u32 s, u32 a, const char* invalid) {
    if (l == 7) panic("%s", invalid);
    if (l == 0) {
        c = {};
        c.flags = MIPS_CACHE_NOT_PRESENT;
        return;
    }
    c.flags = 0;
    c.linesz = static_cast<u8>(2u << l);
    c.sets = static_cast<u16>(32u << ((s + 1) & 7));
    c.ways = static_cast<u8>(a + 1);
    u32 size = static_cast<u32>(c.sets) * c.ways * c.linesz;
    c.waysize = size / c.ways;
    c.waybit = static_cast<u8>(__builtin_ctz(c.waysize));
}

u32 cache_size(const cache_geometry& c) { return c.waysize * c.ways; }

// CACHE operations.
constexpr u32 Index_Invalidate_I = 0x00;
constexpr u32 Index_Writeback_Inv_D = 0x01;
constexpr u32 Hit_Invalidate_I = 0x10;
constexpr u32 Hit_Invalidate_D = 0x11;
constexpr u32 Hit_Writeback_Inv_D = 0x15;

template <u32 op>
inline void cache_op(unsigned long addr) {
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache %0, 0(%1)\n\t.set pop" ::"i"(op), "r"(addr)
                         : "memory");
}

// Index operations over a whole cache: every way, strides of 32 lines.
template <u32 op>
void blast_indexed(const cache_geometry& g) {
    constexpr unsigned long UNROLL = 32;
    for (unsigned long ws = 0; ws < static_cast<unsigned long>(g.ways) << g.waybit; ws += 1ul << g.waybit)
        for (unsigned long a = KSEG0; a < KSEG0 + g.waysize; a += UNROLL * CACHE_LINE)
            for (unsigned long i = 0; i < UNROLL; i++) cache_op<op>((a | ws) + i * CACHE_LINE);
}

// Hit operations on the lines of [start, end), end > start.
template <u32 op>
u32 blast_lines(unsigned long start, unsigned long end) {
    u32 n = 0;
    const unsigned long last = (end - 1) & ~(CACHE_LINE - 1);
    for (unsigned long a = start & ~(CACHE_LINE - 1);; a += CACHE_LINE) {
        cache_op<op>(a);
        n++;
        if (a == last) break;
    }
    return n;
}

inline void sync() { __asm__ __volatile__("sync" ::: "memory"); }

void cache_noop() {}

void blast_dcache64() {
    blast_indexed<Index_Writeback_Inv_D>(boot_cpu_data().dcache);
    cache_ops.dcache_all++;
}

void blast_icache64() {
    blast_indexed<Index_Invalidate_I>(boot_cpu_data().icache);
    cache_ops.icache_all++;
}

void blast_dcache64_page(unsigned long addr) {
    cache_ops.dcache_lines += blast_lines<Hit_Writeback_Inv_D>(addr, addr + PAGE_SIZE);
}

void blast_icache64_page(unsigned long addr) {
    cache_ops.icache_lines += blast_lines<Hit_Invalidate_I>(addr, addr + PAGE_SIZE);
}

void dcache_wback_inv_range(unsigned long start, unsigned long end) {
    cache_ops.dcache_lines += blast_lines<Hit_Writeback_Inv_D>(start, end);
}

void local_r4k_flush_icache_range(unsigned long start, unsigned long end) {
    if (end <= start) return;
    if (end - start < dcache_size) dcache_wback_inv_range(start, end);
    else r4k_blast_dcache();
    if (end - start > icache_size) r4k_blast_icache();
    else cache_ops.icache_lines += blast_lines<Hit_Invalidate_I>(start, end);
}

void r4k___flush_cache_all() {
    r4k_blast_dcache();
    r4k_blast_icache();
}

// Whether the space can have lines in the cache. Not its ASIDs: a TLB
// shoot-down drops those where the space is not running, and its lines
// stay under its colours all the same.
bool has_context(mm_struct* mm) { return mm->context.ran; }

void r4k_flush_cache_mm(mm_struct* mm) {
    if (has_context(mm)) r4k_blast_dcache();
}

void r4k_flush_cache_range(vm_area_struct* vma, unsigned long, unsigned long) {
    if (!has_context(vma->owner_space)) return;
    r4k_blast_dcache();
    if (vma->vm_flags & AREA_EXEC) r4k_blast_icache();
}

// A user page: flushed at its user address when that is reachable here,
// else through a temporary mapping of the user address's colour (its
// direct-mapped address may index other lines of the cache). The entry may
// be gone already: callers that take a page away from a space another CPU
// may be running flush after the TLB shoot-down, when no store can reach
// the page under its user colour any more.
void r4k_flush_cache_page(vm_area_struct* vma, unsigned long addr, unsigned long pfn) {
    mm_struct* mm = vma->owner_space;
    if (!has_context(mm)) return;
    addr &= PAGE_MASK;
    pgd_t* dir = pgd_offset(mm->page_dir, addr);
    const pte_t* ptep = pgd_none(*dir) ? nullptr : pte_offset(dir, addr);
    bool exec = vma->vm_flags & AREA_EXEC;
    bool reachable = mm == current_active_mm() && ptep && pte_present(*ptep) && (*ptep & _PAGE_VALID) &&
                     pte_pfn(*ptep) == pfn;
    unsigned long at = reachable ? addr : reinterpret_cast<unsigned long>(kmap_coherent_pfn(pfn, addr));
    r4k_blast_dcache_page(at);
    if (exec) r4k_blast_icache_page(at);
    if (!reachable) kunmap_coherent();
}

void r4k_flush_cache_vmap() { r4k_blast_dcache(); }

void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size) {
    if (size <= 0) return;
    if (static_cast<unsigned long>(size) >= dcache_size) r4k_blast_dcache();
    else dcache_wback_inv_range(vaddr, vaddr + size);
}

void r4k_flush_cache_sigtramp(unsigned long addr) {
    cache_op<Hit_Writeback_Inv_D>(addr & ~(CACHE_LINE - 1));
    cache_op<Hit_Invalidate_I>(addr & ~(CACHE_LINE - 1));
    cache_ops.dcache_lines++;
    cache_ops.icache_lines++;
}

void local_r4k_flush_data_cache_page(void* addr) { r4k_blast_dcache_page(reinterpret_cast<unsigned long>(addr)); }

// DMA: a zero size is a caller error with nothing to do.
void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size) {
    if (!size) return;
    if (size >= dcache_size) r4k_blast_dcache();
    else dcache_wback_inv_range(addr, addr + size);
    sync();
}

void r4k_dma_cache_inv(unsigned long addr, unsigned long size) {
    if (!size) return;
    if (size >= dcache_size) r4k_blast_dcache();
    else cache_ops.dcache_inv_lines += blast_lines<Hit_Invalidate_D>(addr, addr + size);
    sync();
}

void install_hooks() {
    flush_cache_all = cache_noop;
    __flush_cache_all = r4k___flush_cache_all;
    flush_cache_mm = r4k_flush_cache_mm;
    flush_cache_range = r4k_flush_cache_range;
    flush_cache_page = r4k_flush_cache_page;
    flush_icache_range = local_r4k_flush_icache_range;
    __flush_cache_vmap = r4k_flush_cache_vmap;
    __flush_cache_vunmap = r4k_flush_cache_vmap;
    __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
    flush_cache_sigtramp = r4k_flush_cache_sigtramp;
    flush_icache_all = cache_noop;
    local_flush_data_cache_page = local_r4k_flush_data_cache_page;
    _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
    _dma_cache_wback = r4k_dma_cache_wback_inv;
    _dma_cache_inv = r4k_dma_cache_inv;
}

constinit u32 cca = ~0u;

const char* ways_text(unsigned ways) {
    static constexpr const char* text[] = {"direct mapped", "2-way", "3-way", "4-way",
                                           "5-way",         "6-way", "7-way", "8-way"};
    return ways >= 1 && ways <= 8 ? text[ways - 1] : "fully associative";
}

}  // namespace

constinit cache_op_counts cache_ops = {};
constinit unsigned long icache_size = 0, dcache_size = 0, scache_size = 0;
constinit unsigned long shm_align_mask = 0xfff;

// Until the probe installs the real routines, the hooks that start-up code
// may reach do the whole-cache work by index, which needs no geometry
// beyond the probe's defaults.
constinit decltype(flush_cache_all) flush_cache_all = cache_noop;
constinit decltype(__flush_cache_all) __flush_cache_all = cache_noop;
constinit decltype(flush_cache_mm) flush_cache_mm = nullptr;
constinit decltype(flush_cache_range) flush_cache_range = nullptr;
constinit decltype(flush_cache_page) flush_cache_page = nullptr;
constinit decltype(flush_icache_range) flush_icache_range = local_r4k_flush_icache_range;
constinit decltype(__flush_cache_vmap) __flush_cache_vmap = cache_noop;
constinit decltype(__flush_cache_vunmap) __flush_cache_vunmap = cache_noop;
constinit decltype(__flush_kernel_vmap_range) __flush_kernel_vmap_range = nullptr;
constinit decltype(flush_cache_sigtramp) flush_cache_sigtramp = nullptr;
constinit decltype(flush_icache_all) flush_icache_all = cache_noop;
constinit decltype(local_flush_data_cache_page) local_flush_data_cache_page = nullptr;
constinit decltype(flush_data_cache_page) flush_data_cache_page = blast_dcache64_page;
constinit decltype(_dma_cache_wback_inv) _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
constinit decltype(_dma_cache_wback) _dma_cache_wback = r4k_dma_cache_wback_inv;
constinit decltype(_dma_cache_inv) _dma_cache_inv = r4k_dma_cache_inv;
constinit decltype(r4k_blast_dcache) r4k_blast_dcache = blast_dcache64;
constinit decltype(r4k_blast_dcache_page) r4k_blast_dcache_page = blast_dcache64_page;
constinit decltype(r4k_blast_icache) r4k_blast_icache = blast_icache64;
constinit decltype(r4k_blast_icache_page) r4k_blast_icache_page = blast_icache64_page;

// The cache-error vector: 128 bytes at 0x100 above the exception base,
// fetched around the caches.
extern "C" char except_vec2_generic[];
namespace {
void r4k_cache_error_setup() { set_uncached_handler(0x100, except_vec2_generic, 0x80); }
}  // namespace

// Not start-up code: every processor brought up later (CPU 1 back online
// from the shell) probes its caches here again.
extern "C" void r4k_cache_init() {
    u32 config = read_c0_config();
    if (!(config & (1u << 31))) panic("Don't know how to probe P-caches on this cpu.");
    u32 config1 = read_c0_config1();
    mips_cpu_info& c = boot_cpu_data();

    probe_one(c.icache, (config1 >> 19) & 7, (config1 >> 22) & 7, (config1 >> 16) & 7,
              "Invalid icache line size");
    if (config & (1u << 3)) c.icache.flags |= MIPS_CACHE_VTAG;
    probe_one(c.dcache, (config1 >> 10) & 7, (config1 >> 13) & 7, (config1 >> 7) & 7,
              "Invalid dcache line size");
    c.options |= CPU_OPT_PREFETCH;
    if (c.dcache.waysize > 4096) c.dcache.flags |= MIPS_CACHE_ALIASES;

    printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n",
           static_cast<long>(cache_size(c.icache) / 1024),
           (c.icache.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT", ways_text(c.icache.ways),
           c.icache.linesz);
    printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n",
           static_cast<long>(cache_size(c.dcache) / 1024), ways_text(c.dcache.ways),
           (c.dcache.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT",
           (c.dcache.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases", c.dcache.linesz);

    if ((c.isa_levels & 0x3f0) && !(c.scache.flags & MIPS_CACHE_NOT_PRESENT))
        panic("Dunno how to handle MIPS32 / MIPS64 second level cache");

    icache_size = cache_size(c.icache);
    dcache_size = cache_size(c.dcache);
    scache_size = 0;
    r4k_blast_dcache_page = blast_dcache64_page;
    r4k_blast_dcache = blast_dcache64;
    r4k_blast_icache_page = blast_icache64_page;
    r4k_blast_icache = blast_icache64;

    u32 way_mask = static_cast<u32>(c.dcache.sets) * c.dcache.linesz - 1;
    shm_align_mask = dcache_size ? (way_mask > 0xfff ? way_mask : 0xfff) : 0xfff;

    install_hooks();
    build_clear_page();
    build_copy_page();
    r4k_blast_dcache();
    r4k_blast_icache();

    if (cca > 7) cca = read_c0_config() & 7;
    _page_cachable_default = cca << _CACHE_SHIFT;
    write_c0_config((read_c0_config() & ~7u) | cca);
    board_cache_error_setup = r4k_cache_error_setup;
    flush_data_cache_page = r4k_blast_dcache_page;
}

int r4k_cache_init_pm() { return 0; }

// The core's read-ahead buffer is emptied by a bit in its control word; the
// read back makes sure the write landed before anyone relies on it.
void brcm_inv_prefetch(unsigned long, unsigned long) {
    auto* reg = reinterpret_cast<volatile u32*>((read_c0_brcm_cbr() & 0xfffc0000u) | KSEG0);
    *reg = *reg | 0x100;
    (void)*reg;
    cache_ops.prefetch_inv++;
}
EXPORT_SYMBOL(brcm_inv_prefetch);

void brcm_get_cache_info(brcm_cache_info* info) { *info = {64, 256, 1}; }
EXPORT_SYMBOL(brcm_get_cache_info);

namespace {
constexpr u32 CACHEFLUSH_ICACHE = 0x1;
constexpr u32 CACHEFLUSH_DCACHE = 0x2;
constexpr u32 CACHEFLUSH_PREFETCH = 0x80000000u;

// Hit operations on the lines of [start, end) that may name addresses
// without a usable mapping (the cacheflush call's user ranges): each
// instruction has an exception-table row, so a fault that the fault handler
// cannot resolve stops the loop with -EFAULT instead of an oops.
template <u32 op>
int user_lines(unsigned long start, unsigned long end, u32* lines) {
    unsigned long a = start & ~(CACHE_LINE - 1);
    const unsigned long stop = ((end - 1) & ~(CACHE_LINE - 1)) + CACHE_LINE;
    int err = 0;
    __asm__ __volatile__("	.set	push\n"
                         "	.set	noreorder\n"
                         "1:	cache	%[op], 0(%[a])\n"
                         "	addiu	%[a], %[a], %[line]\n"
                         "	bne	%[a], %[stop], 1b\n"
                         "	nop\n"
                         "2:\n"
                         "	.set	pop\n"
                         "	.section .fixup, \"ax\"\n"
                         "3:	li	%[err], %[efault]\n"
                         "	j	2b\n"
                         "	.previous\n"
                         "	.section __ex_table, \"a\"\n"
                         "	.word	1b, 3b\n"
                         "	.previous\n"
                         : [err] "+r"(err), [a] "+r"(a)
                         : [op] "i"(op), [stop] "r"(stop), [line] "i"(CACHE_LINE), [efault] "i"(-EFAULT)
                         : "memory");
    *lines += (a - (start & ~(CACHE_LINE - 1))) / CACHE_LINE;
    return err;
}

// Makes [addr, addr + bytes) of the caller's space safe to execute: its
// data lines written back, its instruction lines dropped. A range that
// reaches an unmapped or inaccessible page ends with -EFAULT.
int user_icache_range(unsigned long start, unsigned long end) {
    if (end - start < dcache_size) {
        if (int err = user_lines<Hit_Writeback_Inv_D>(start, end, &cache_ops.dcache_lines)) return err;
    } else {
        r4k_blast_dcache();
    }
    if (end - start > icache_size) r4k_blast_icache();
    else if (int err = user_lines<Hit_Invalidate_I>(start, end, &cache_ops.icache_lines)) return err;
    return 0;
}

// The data lines of each page of the range whose PTE is present, under the
// map lock; page faults stay off meanwhile (the fault handler would take
// the lock again), so a page that would need one, such as a PROT_NONE
// page, ends the walk with -EFAULT.
int user_dcache_range(unsigned long addr, unsigned long bytes) {
    mm_struct* mm = current->mm;
    if (!mm) mm = current_active_mm();
    if (!mm) return -EFAULT;
    rwsem_read_guard lock(&mm->mmap_sem);
    for (unsigned long a = addr & PAGE_MASK; a < addr + bytes; a += PAGE_SIZE) {
        const pte_t* ptep = pte_offset(pgd_offset(mm->page_dir, a), a);
        if (!pte_present(*ptep)) return -EFAULT;
        preempt_count_add(1);
        int err = user_lines<Hit_Writeback_Inv_D>(a, a + PAGE_SIZE, &cache_ops.dcache_lines);
        preempt_count_sub(1);
        if (err) return err;
    }
    return 0;
}

}  // namespace

int brcm_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache) {
    if (cache == CACHEFLUSH_PREFETCH) {
        brcm_inv_prefetch(addr, bytes);
        return 0;
    }
    // Kernel addresses (a module's own code or buffers) are always mapped.
    const bool kernel = addr >= KSEG0;
    if (cache & CACHEFLUSH_ICACHE) {
        if (kernel) {
            flush_icache_range(addr, addr + bytes);
            return 0;
        }
        return bytes ? user_icache_range(addr, addr + bytes) : 0;
    }
    if (cache & CACHEFLUSH_DCACHE) {
        if (bytes == 0 || bytes >= dcache_size) {
            r4k_blast_dcache();
        } else if (kernel) {
            dcache_wback_inv_range(addr, addr + bytes);
        } else if (int err = user_dcache_range(addr, bytes)) {
            return err;
        }
    }
    if (cache & CACHEFLUSH_PREFETCH) brcm_inv_prefetch(addr, bytes);
    sync();
    return 0;
}
EXPORT_SYMBOL(brcm_cacheflush);

long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache) {
    if (bytes == 0) return 0;
    unsigned long limit = current_thread_info()->user_limit;
    if ((addr | bytes | (addr + bytes)) & limit) return -EFAULT;
    return brcm_cacheflush(addr, bytes, cache);
}

static int cca_setup(char* str) {
    int v;
    if (get_option(&str, &v)) cca = static_cast<u32>(v);
    return 0;
}
early_param("cca", cca_setup);

void local_flush_icache_range(unsigned long start, unsigned long end) { local_r4k_flush_icache_range(start, end); }
