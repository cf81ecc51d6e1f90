// The architecture's part of start-up: the processor, the firmware
// hand-off, the command line, the physical memory map and the boot
// allocator.
#include <asm/addrspace.h>
#include <asm/bmem.h>
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <ulvek/bootmem.h>
#include <ulvek/errno.h>
#include <ulvek/cpumask.h>
#include <ulvek/bug.h>
#include <ulvek/debugfs.h>
#include <ulvek/init.h>
#include <ulvek/ioport.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pfn.h>
#include <ulvek/string.h>

extern "C" {
extern char _edata[];

boot_mem_map_t boot_mem_map;
bool usermem;

// The kernel image in the I/O-memory tree, below the RAM that holds it.
resource code_resource = {0, 0, IORESOURCE_MEM | IORESOURCE_BUSY, "Kernel code"};
resource data_resource = {0, 0, IORESOURCE_MEM | IORESOURCE_BUSY, "Kernel data"};

__initconst const char builtin_cmdline[COMMAND_LINE_SIZE] =
    "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=192M@64M console=ttyS0,115200n8";
}

namespace {

__initdata char command_line[COMMAND_LINE_SIZE];

// Nothing above this frame is given to the kernel (physical 0x50000000).
constexpr unsigned long kLowMemLimitPfn = 0x50000;

// Size of the page descriptor that tracks each frame from the lowest one.
constexpr unsigned long kPageDescSize = sizeof(page);

u64 entry_end(const boot_mem_map_entry& e) { return static_cast<u64>(e.addr) + e.size; }

const char* type_text(u32 type) {
    switch (type) {
    case BOOT_MEM_RAM: return "(usable)\n";
    case BOOT_MEM_ROM_DATA: return "(ROM data)\n";
    case BOOT_MEM_RESERVED: return "(reserved)\n";
    case BOOT_MEM_INIT_RAM: return "(usable after init)\n";
    default: return nullptr;
    }
}

// "mem=size[@start]": the first option replaces the whole map, each one
// adds a RAM range. A value without a size, or with anything left over,
// changes nothing: an empty map would stop start-up.
int __init early_parse_mem(char* p) {
    if (!p) return -EINVAL;
    char* end;
    u64 size = memparse(p, &end);
    u64 start = 0;
    if (end == p || size == 0) return -EINVAL;
    if (*end == '@') {
        char* at = end + 1;
        start = memparse(at, &end);
        if (end == at) return -EINVAL;
    }
    if (*end != '\0') return -EINVAL;

    if (!usermem) {
        boot_mem_map.nr_map = 0;
        usermem = true;
    }
    if ((start + size) >> 32) {
        pr_warn("Trying to add an invalid memory region, skipped\n");
        return 0;
    }
    add_memory_region(static_cast<phys_addr_t>(start), static_cast<phys_addr_t>(size), BOOT_MEM_RAM);
    return 0;
}
early_param("mem", early_parse_mem);

void __init build_command_line(char** cmdline_p) {
    // The built-in default comes first and the firmware's options follow,
    // so an option the firmware gives is seen after the default one.
    char* line = boot_command_line;
    if (builtin_cmdline[0]) {
        strlcpy(line, builtin_cmdline, COMMAND_LINE_SIZE);
        strlcat(line, " ", COMMAND_LINE_SIZE);
        strlcat(line, arcs_cmdline, COMMAND_LINE_SIZE);
    } else {
        strlcpy(line, arcs_cmdline, COMMAND_LINE_SIZE);
    }
    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;
}

void __init bootmem_init() {
    unsigned long reserved_end = PFN_UP(virt_to_phys(_end));
    unsigned long mapstart = ~0UL;
    unsigned long lowest = ~0UL, highest = 0;

    for (unsigned i = 0; i < boot_mem_map.nr_map; ++i) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM) continue;
        unsigned long start = PFN_UP(e.addr), end = PFN_DOWN(entry_end(e));
        if (end <= start) continue;
        lowest = min(lowest, start);
        highest = max(highest, end);
        if (end > reserved_end) mapstart = min(mapstart, max(start, reserved_end));
    }
    if (lowest == ~0UL || lowest >= highest || mapstart == ~0UL)
        panic("Incorrect memory mapping !!!");
    if (lowest > 0)
        pr_info("Wasting %lu bytes for tracking %lu unused pages\n", lowest * kPageDescSize, lowest);

    max_pfn = highest;
    max_low_pfn = min(highest, kLowMemLimitPfn);
    unsigned long bootmap_size = init_bootmem_node(0, mapstart, 0, max_low_pfn);

    for (unsigned i = 0; i < boot_mem_map.nr_map; ++i) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        unsigned long start = PFN_UP(e.addr), end = min(PFN_DOWN(entry_end(e)), max_low_pfn);
        if (start < end) memblock_add_node(PFN_PHYS(start), PFN_PHYS(end - start), 0);
    }

    for (unsigned i = 0; i < boot_mem_map.nr_map; ++i) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        unsigned long start = PFN_UP(e.addr), end = PFN_DOWN(entry_end(e));
        if (e.type == BOOT_MEM_INIT_RAM) {
            memory_present(0, start, end);
            continue;
        }
        if (e.type != BOOT_MEM_RAM) continue;
        start = max(start, reserved_end);
        end = min(end, max_low_pfn);
        if (start < end) brcm_free_bootmem(PFN_PHYS(start), PFN_PHYS(end - start));
    }
    bmem_report();

    reserve_bootmem(PFN_PHYS(mapstart), bootmap_size, BOOTMEM_DEFAULT);
    for (unsigned i = 0; i < boot_mem_map.nr_map; ++i) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type == BOOT_MEM_RAM) memory_present(0, PFN_UP(e.addr), PFN_DOWN(entry_end(e)));
    }
    sparse_init();
    paging_init();

    phys_addr_t base, size;
    for (unsigned i = 0; memblock_reserved_region(i, &base, &size); ++i)
        if (size) reserve_bootmem(base, size, BOOTMEM_DEFAULT);
}

// The memory map as claimed ranges: what lies beyond the kernel's reach
// (physical 0x50000000) is left out.
void __init resource_init() {
    constexpr u64 kReach = 0x50000000;
    code_resource.start = virt_to_phys(_text);
    code_resource.end = virt_to_phys(_etext) - 1;
    data_resource.start = virt_to_phys(_etext);
    data_resource.end = virt_to_phys(_edata) - 1;
    for (unsigned i = 0; i < boot_mem_map.nr_map; ++i) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.addr >= kReach || !e.size) continue;
        u64 end = min(entry_end(e), kReach) - 1;
        auto* res = static_cast<resource*>(__alloc_bootmem(sizeof(resource), sizeof(long), 0));
        *res = resource{};
        res->start = e.addr;
        res->end = static_cast<resource_size_t>(end);
        res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
        bool ram = e.type == BOOT_MEM_RAM || e.type == BOOT_MEM_ROM_DATA || e.type == BOOT_MEM_INIT_RAM;
        res->name = ram ? "System RAM" : "reserved";
        if (request_resource(&iomem_resource, res)) continue;
        // Only the range that really holds the image takes these.
        ignore_result(request_resource(res, &code_resource));
        ignore_result(request_resource(res, &data_resource));
    }
}

// CPUs 0 to n - 1 are possible, where n counts the possible CPUs.
void __init prefill_possible_map() {
    unsigned n = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; ++cpu)
        if (cpumask_test_cpu(cpu, cpu_possible_mask)) ++n;
    n = min(n, nr_cpu_ids);
    for (unsigned cpu = 0; cpu < NR_CPUS; ++cpu) set_cpu_possible(cpu, cpu < n);
    nr_cpu_ids = n;
}

}  // namespace

void add_memory_region(phys_addr_t start, phys_addr_t size, u32 type) {
    u64 end = static_cast<u64>(start) + size;
    if (end >> 32) {
        pr_warn("Trying to add an invalid memory region, skipped\n");
        return;
    }
    for (unsigned i = 0; i < boot_mem_map.nr_map; ++i) {
        boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type != type) continue;
        if (end < e.addr || entry_end(e) < start) continue;
        // Overlapping or touching: widen the entry to the union.
        u64 new_end = max(end, entry_end(e));
        e.addr = min(e.addr, start);
        e.size = static_cast<phys_addr_t>(new_end - e.addr);
        return;
    }
    if (boot_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
        pr_err("Ooops! Too many entries in the memory map!\n");
        return;
    }
    boot_mem_map.map[boot_mem_map.nr_map++] = {start, size, type};
}

// RAM of unknown size at start: the first size (doubling from min) at
// which a word of the image is seen again that far on, as the memory
// wraps there, or max.
void __init detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max) {
    static const u32 magic = 0x7A0B51C3;  // read back through the wrap
    const volatile u32* dm = &magic;
    phys_addr_t size = sz_min;
    for (; size < sz_max; size <<= 1)
        if (*dm == *reinterpret_cast<const volatile u32*>(reinterpret_cast<uintptr_t>(dm) + size)) break;
    pr_debug("Memory: %lluMB of RAM detected at 0x%llx (min: %lluMB, max: %lluMB)\n",
             static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(sz_min >> 20), static_cast<unsigned long long>(sz_max >> 20));
    add_memory_region(start, size, BOOT_MEM_RAM);
}

// The platform starts its clock events itself; nothing calls this hook.
void __init plat_timer_setup() { BUG(); }

void arch_mem_addpart(phys_addr_t start, phys_addr_t end, u32 type) {
    if (end <= start) return;
    for (unsigned i = 0; i < boot_mem_map.nr_map; ++i) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (start >= e.addr && start < entry_end(e)) return;
    }
    add_memory_region(start, end - start, type);
}

void print_memory_map() {
    constexpr int width = 2 * sizeof(phys_addr_t);
    for (unsigned i = 0; i < boot_mem_map.nr_map; ++i) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        pr_info(" memory: %0*Lx @ %0*Lx ", width, static_cast<unsigned long long>(e.size), width,
                static_cast<unsigned long long>(e.addr));
        if (const char* t = type_text(e.type))
            pr_cont("%s", t);
        else
            pr_cont("type %lu\n", static_cast<unsigned long>(e.type));
    }
}

void __init setup_arch(char** cmdline_p) {
    cpu_probe();
    prom_init();
    cpu_report();

    plat_mem_setup();

    arch_mem_addpart(ALIGN_DOWN(virt_to_phys(_text), PAGE_SIZE), ALIGN_UP(virt_to_phys(_edata), PAGE_SIZE),
                     BOOT_MEM_RAM);
    arch_mem_addpart(ALIGN_UP(virt_to_phys(__init_begin), PAGE_SIZE),
                     ALIGN_DOWN(virt_to_phys(__init_end), PAGE_SIZE), BOOT_MEM_INIT_RAM);

    pr_info("Determined physical RAM map:\n");
    print_memory_map();

    build_command_line(cmdline_p);

    parse_early_param();
    if (usermem) {
        pr_info("User-defined physical RAM map:\n");
        print_memory_map();
    }

    bootmem_init();
    resource_init();

    plat_smp_setup();
    prefill_possible_map();

    cpu_cache_init();
}

// The debugfs directory the architecture's debugging files live in
// (unaligned-access counters, FP emulator statistics).
dentry* mips_debugfs_dir;

namespace {
int __init debugfs_mips() {
    mips_debugfs_dir = debugfs_create_dir("mips", nullptr);
    return mips_debugfs_dir ? 0 : -ENOMEM;
}
arch_initcall(debugfs_mips);
}  // namespace
