// Reserved memory regions for the media hardware ("bmem").
//
// The video, audio and graphics engines need large physically contiguous
// buffers that the kernel's allocators must never touch. Up to four regions
// are decided from "bmem=" options (or a default), withheld while the boot
// allocator is filled, and found by the media drivers through the exported
// lookups.
#include <asm/bmem.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <ulvek/bootmem.h>
#include <ulvek/brcmstb.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/ioport.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

extern "C" {
bmem_region bmem_regions[MAX_BMEM_REGIONS];
unsigned n_bmem_regions;
}

namespace {

constinit bool bmem_disabled;
constinit bool bmem_defaults_set;
// What the boot allocator was given, for the summary at the end.
constinit u64 bmem_kernel_bytes;

constexpr u64 kSZ_1M = 1ULL << 20;

// DRAM0's part at physical 0.
u64 lower_memory() { return static_cast<u64>(min<u32>(brcm_dram0_size_mb, 256)) * kSZ_1M; }

bool page_aligned(u64 v) { return (v & 0xfff) == 0; }

// "bmem=size[@start]": each occurrence adds one region; without a start
// the region goes to the top of lower memory. Sizes are read as far as
// they go: text after them is not looked at, and a value with no number
// reads as 0, which turns reservation off.
int __init bmem_setup(char* str) {
    if (!str) return -EINVAL;
    char* end;
    u64 size = memparse(str, &end);
    u64 start = 0;
    const bool at = *end == '@';
    if (at) start = memparse(end + 1, &end);

    if (size > (1ULL << 30) || (at && start > (2ULL << 30))) {
        pr_warn("bmem: argument '%s' is out of range, ignoring\n", str);
        return 0;
    }
    if (size == 0) {
        pr_info("bmem: disabling reserved memory\n");
        bmem_disabled = true;
        return 0;
    }
    if (!page_aligned(size) || !page_aligned(start)) {
        pr_warn("bmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
        return 0;
    }
    if (!at) {
        if (size >= lower_memory()) {
            pr_warn("bmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str,
                    static_cast<unsigned long>(brcm_dram0_size_mb));
            return 0;
        }
        start = lower_memory() - size;
    }
    if (n_bmem_regions == MAX_BMEM_REGIONS) {
        pr_warn("bmem: too many regions, ignoring extras\n");
        return 0;
    }
    bmem_regions[n_bmem_regions++] = {static_cast<u32>(start), static_cast<u32>(size), 0};
    return 0;
}
early_param("bmem", bmem_setup);

// The part of the second controller's DRAM that the kernel does not use.
int __init brcm_memc1_bmem() {
    if (brcm_dram1_size_mb > brcm_dram1_ulvek_mb && n_bmem_regions < MAX_BMEM_REGIONS) {
        u64 start64 = brcm_dram1_start + (static_cast<u64>(brcm_dram1_ulvek_mb) << 20);
        u32 mb = brcm_dram1_size_mb - brcm_dram1_ulvek_mb;
        if (start64 + (static_cast<u64>(mb) << 20) > (1ULL << 32)) return 0;  // not addressable
        u32 start = static_cast<u32>(start64);
        bmem_regions[n_bmem_regions++] = {start, mb << 20, 1};
        pr_info("bmem: adding extra %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
                static_cast<unsigned long>(mb), static_cast<unsigned long>(start >> 20),
                static_cast<unsigned long>(mb << 20), static_cast<unsigned long>(start));
    }
    return 0;
}
core_initcall(brcm_memc1_bmem);

void __init set_default_regions() {
    if (bmem_disabled) {
        n_bmem_regions = 0;
    } else if (n_bmem_regions == 0 && brcm_dram0_size_mb > 64) {
        u32 mb = min<u32>(brcm_dram0_size_mb, 256) - 64;
        bmem_regions[n_bmem_regions++] = {64u << 20, mb << 20, 0};
    }
    // A region given that does not lie wholly in RAM (the built-in
    // 192 MB at 64 MB on a box of less than 256 MB) is not withheld: the
    // kernel keeps that memory, and the summary names the region.
    bmem_defaults_set = true;
}

void log_region(const char* level_fmt, u32 start, u32 size) {
    printk(level_fmt, static_cast<unsigned long>(size >> 20), static_cast<unsigned long>(start >> 20),
           static_cast<unsigned long>(size), static_cast<unsigned long>(start));
}

}  // namespace

void __init brcm_free_bootmem(phys_addr_t start, unsigned long size) {
    if (!bmem_defaults_set) set_default_regions();

    while (size > 0) {
        u64 end = static_cast<u64>(start) + size;
        // The lowest region lying wholly inside what is left of the range.
        bmem_region* next = nullptr;
        for (unsigned i = 0; i < n_bmem_regions; ++i) {
            bmem_region& r = bmem_regions[i];
            if (r.addr >= start && static_cast<u64>(r.addr) + r.size <= end &&
                (!next || r.addr < next->addr))
                next = &r;
        }
        unsigned long piece;
        if (next && next->addr == start) {
            log_region(KERN_INFO "bmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
                       next->addr, next->size);
            next->valid = 1;
            piece = next->size;
        } else {
            piece = next ? next->addr - start : size;
            log_region(KERN_DEBUG "bmem: adding %lu MB ULVEK region at %lu MB (0x%08lx@0x%08lx)\n",
                       start, static_cast<u32>(piece));
            free_bootmem(start, piece);
            bmem_kernel_bytes += piece;
        }
        if (!piece) break;  // an empty region inside the range: nothing left to withhold
        start += piece;
        size -= piece;
    }
}

void __init bmem_report() {
    u64 reserved = 0;
    for (unsigned i = 0; i < n_bmem_regions; ++i) {
        const bmem_region& r = bmem_regions[i];
        if (r.valid) reserved += r.size;
        else
            pr_warn("bmem: %lu MB region at %lu MB is not wholly in RAM, not reserved\n",
                    static_cast<unsigned long>(r.size >> 20), static_cast<unsigned long>(r.addr >> 20));
    }
    pr_info("bmem: %lu MB reserved for media, %lu MB of RAM left to the kernel (bmem=0 reserves none)\n",
            static_cast<unsigned long>(reserved >> 20), static_cast<unsigned long>(bmem_kernel_bytes >> 20));
}

// Each withheld region in the I/O-memory tree as "bmem.N" (N counting the
// withheld ones), so that /proc/iomem shows what the kernel left alone.
int __init bmem_region_setup() {
    int idx = 0;
    for (unsigned i = 0; i < n_bmem_regions; ++i) {
        const bmem_region& r = bmem_regions[i];
        if (!r.valid) continue;
        auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
        auto* name = static_cast<char*>(kzalloc(16, GFP_KERNEL));
        if (!res || !name) {
            kfree(res);
            kfree(name);
            break;
        }
        snprintf(name, 16, "bmem.%d", idx++);
        res->name = name;
        res->start = r.addr;
        res->end = r.addr + r.size - 1;
        res->flags = IORESOURCE_MEM;
        if (insert_resource(&iomem_resource, res)) pr_warn("bmem: %s overlaps another resource, not shown\n", name);
    }
    return 0;
}
arch_initcall(bmem_region_setup);

int bmem_find_region(unsigned long addr, unsigned long size) {
    int idx = 0;
    for (unsigned i = 0; i < n_bmem_regions; ++i) {
        const bmem_region& r = bmem_regions[i];
        if (!r.valid) continue;
        if (addr >= r.addr && static_cast<u64>(addr) + size <= static_cast<u64>(r.addr) + r.size)
            return idx;
        ++idx;
    }
    return -ENOENT;
}
EXPORT_SYMBOL(bmem_find_region);

// A page of a bmem region that user space maps directly (through /dev/mem)
// is pinned as ordinary memory would be: such areas have no page
// descriptors in their entries' eyes, but the frames do.
int bmem_get_page(mm_struct* mm, vm_area_struct*, unsigned long addr, page** pagep) {
    addr &= PAGE_MASK;
    const pgd_t* pgde = pgd_offset(mm->page_dir, addr);
    if (pgd_none(*pgde)) return -EFAULT;
    pte_t pte = *pte_offset(pgde, addr);
    if (pte_none(pte) || !pte_present(pte)) return -EFAULT;
    unsigned long pfn = pte_pfn(pte);
    if (!pfn_valid(pfn) || bmem_find_region(pfn << PAGE_SHIFT, PAGE_SIZE) < 0) return -EFAULT;
    if (pagep) {
        *pagep = pfn_to_page(pfn);
        get_page(*pagep);
    }
    return 0;
}

int bmem_region_info(int idx, unsigned long* addr, unsigned long* size) {
    int seen = 0;
    for (unsigned i = 0; i < n_bmem_regions; ++i) {
        const bmem_region& r = bmem_regions[i];
        if (!r.valid) continue;
        if (seen++ == idx) {
            *addr = r.addr;
            *size = r.size;
            return 0;
        }
    }
    return -ENOENT;
}
EXPORT_SYMBOL(bmem_region_info);
