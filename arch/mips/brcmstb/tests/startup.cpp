// What the firmware hand-off and the memory set-up leave behind.
#include <asm/addrspace.h>
#include <asm/bmem.h>
#include <asm/bootinfo.h>
#include <asm/brcmstb.h>
#include <asm/fw/cfe.h>
#include <asm/ioremap.h>
#include <asm/mipsregs.h>
#include <asm/tlbmisc.h>
#include <ulvek/bootmem.h>
#include <ulvek/brcmstb.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/ioport.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/pfn.h>
#include <ulvek/root_dev.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr u32 MB = 1u << 20;

bool cmdline_has(const char* word) { return strstr(boot_command_line, word) != nullptr; }


}  // namespace

// The hand-off presets the root: first SCSI partition, read-write, still
// silent while the types are probed.
KTEST_SUITE(root_device_preset) {
    KT_EXPECT_EQ(t, ROOT_DEV, MKDEV(8, 1));
    KT_EXPECT_EQ(t, root_mountflags, MS_SILENT);
}

// The firmware's DRAM0 becomes the low region at 0 and the rest at
// 0x20000000 (a "mem=" option replaces the map, so it is left out here).
KTEST_SUITE(dram0_regions) {
    KT_ASSERT(t, !usermem);
    u32 dram0 = brcm_dram0_size_mb;
    KT_ASSERT(t, dram0 >= 16);
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, dram0 > 256 ? 2u : 1u);
    KT_EXPECT_EQ(t, boot_mem_map.map[0].addr, 0u);
    KT_EXPECT_EQ(t, boot_mem_map.map[0].size, min(dram0, 256u) * MB);
    KT_EXPECT_EQ(t, boot_mem_map.map[0].type, static_cast<u32>(BOOT_MEM_RAM));
    if (dram0 > 256) {
        KT_EXPECT_EQ(t, boot_mem_map.map[1].addr, 0x20000000u);
        KT_EXPECT_EQ(t, boot_mem_map.map[1].size, min(dram0 - 256, 768u) * MB);
    }
    KT_EXPECT_EQ(t, max_low_pfn, dram0 > 256 ? (0x20000000u + min(dram0 - 256, 768u) * MB) >> PAGE_SHIFT
                                             : dram0 * MB >> PAGE_SHIFT);
}

// Above 768 MB of upper memory the last 256 MB are reached through the wired
// entry at 0xc0000000: it is in the TLB and the memory behind it holds data.
KTEST_SUITE(uppermem_wired_entry) {
    if (brcm_dram0_size_mb <= 256) return;
    KT_ASSERT(t, read_c0_wired() >= 1);
    u32 entryhi = read_c0_entryhi();
    __write_c0(0, 0, 0);
    __asm__ __volatile__("tlbr\n\tehb" ::: "memory");
    u32 hi = read_c0_entryhi(), lo0 = __read_c0(2, 0), lo1 = __read_c0(3, 0), mask = __read_c0(5, 0);
    __write_c0(5, 0, 0);
    __write_c0(10, 0, entryhi);
    KT_EXPECT_EQ(t, hi & 0xffffe000u, 0xc0000000u);
    KT_EXPECT_EQ(t, lo0, 0x0100001fu);
    KT_EXPECT_EQ(t, lo1, 0x00000001u);
    KT_EXPECT_EQ(t, mask, 0x1fffe000u);
    if (brcm_dram0_size_mb < 1024) return;
    volatile u32* top = reinterpret_cast<volatile u32*>(0xcffffff0);
    volatile u32* bottom = reinterpret_cast<volatile u32*>(0xc0000000);
    u32 saved_top = *top, saved_bottom = *bottom;
    *top = 0x13572468;
    *bottom = 0x24681357;
    KT_EXPECT_EQ(t, *top, 0x13572468u);
    KT_EXPECT_EQ(t, *bottom, 0x24681357u);
    *top = saved_top;
    *bottom = saved_bottom;
}

// Merging, the 32-entry limit and ranges that wrap, on a scratch copy of
// the map (restored afterwards).
KTEST_SUITE(memory_map_helpers) {
    boot_mem_map_t saved = boot_mem_map;
    boot_mem_map.nr_map = 0;

    add_memory_region(0x1000, 0x1000, BOOT_MEM_RAM);
    add_memory_region(0x2000, 0x1000, BOOT_MEM_RAM);      // touches: merged
    add_memory_region(0x1800, 0x4000, BOOT_MEM_RAM);      // overlaps: merged
    add_memory_region(0x5800, 0x800, BOOT_MEM_RESERVED);  // other type: its own entry
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, 2u);
    KT_EXPECT_EQ(t, boot_mem_map.map[0].addr, 0x1000u);
    KT_EXPECT_EQ(t, boot_mem_map.map[0].size, 0x4800u);

    add_memory_region(0xfffff000, 0x2000, BOOT_MEM_RAM);  // wraps: skipped
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, 2u);

    arch_mem_addpart(0x3000, 0x9000, BOOT_MEM_INIT_RAM);  // starts inside an entry: skipped
    arch_mem_addpart(0x7000, 0x7000, BOOT_MEM_RAM);       // empty: skipped
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, 2u);

    for (u32 i = 0; i < 40; ++i) add_memory_region(0x100000 * (i + 1), 0x1000, BOOT_MEM_RAM);
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, BOOT_MEM_MAP_MAX);
    KT_EXPECT_EQ(t, boot_mem_map.map[31].addr, 0x100000u * 30);

    boot_mem_map = saved;
}

// After the hand-over to the page allocator: the kernel image and every
// valid bmem region stay reserved and the rest of low memory was handed
// over. The allocator's own rules are tested on a private node (mm group).
KTEST_SUITE(boot_allocator) {
    bool image_reserved = true;
    for (unsigned long pfn = 0; pfn < PFN_UP(virt_to_phys(_end)); ++pfn) image_reserved &= bootmem_page_reserved(pfn);
    KT_EXPECT(t, image_reserved);
    KT_EXPECT(t, bootmem_free_pages() > 0);
    unsigned long frame = __get_free_page(gfp_kernel);
    KT_ASSERT(t, frame);
    KT_EXPECT(t, !bootmem_page_reserved(virt_to_phys(reinterpret_cast<void*>(frame)) >> PAGE_SHIFT));
    free_page(frame);
}

// A boot allocation made after start-up is a caller's mistake: it warns
// (once) and each call still comes back zeroed, from kmalloc.
KTEST_LONG_SUITE(boot_allocator_after_start_up) {
    for (int round = 0; round < 2; ++round) {
        char* a = static_cast<char*>(__alloc_bootmem(100, 64, 16 * MB));
        KT_ASSERT(t, a != nullptr);
        bool zero = true;
        for (int i = 0; i < 100; ++i) zero &= a[i] == 0;
        KT_EXPECT(t, zero);
        memset(a, 0xa5, 100);
        kfree(a);
    }
}

// Valid regions are withheld page for page and numbered among themselves.
namespace {
// The resource of the I/O-memory tree (at any depth) that starts at start.
const resource* find_iomem(const resource* r, resource_size_t start) {
    for (const resource* c = r->child; c; c = c->sibling) {
        if (c->start == start && c->name && !strncmp(c->name, "bmem.", 5)) return c;
        if (const resource* d = find_iomem(c, start)) return d;
    }
    return nullptr;
}
}  // namespace

KTEST_SUITE(bmem_regions_withheld) {
    int valid = 0;
    for (unsigned i = 0; i < n_bmem_regions; ++i) {
        const bmem_region& r = bmem_regions[i];
        if (!r.valid) continue;
        bool all_reserved = true;
        for (u32 a = r.addr; a < r.addr + r.size && (a >> PAGE_SHIFT) < max_low_pfn; a += PAGE_SIZE)
            all_reserved &= bootmem_page_reserved(a >> PAGE_SHIFT);
        KT_EXPECT(t, all_reserved);
        KT_EXPECT_EQ(t, bmem_find_region(r.addr, r.size), valid);
        KT_EXPECT_EQ(t, bmem_find_region(r.addr + r.size - 1, 1), valid);
        KT_EXPECT_EQ(t, bmem_find_region(r.addr + r.size - 4096, 8192), -ENOENT);  // straddles the end
        unsigned long start = 0, size = 0;
        KT_EXPECT_EQ(t, bmem_region_info(valid, &start, &size), 0);
        KT_EXPECT_EQ(t, start, static_cast<unsigned long>(r.addr));
        KT_EXPECT_EQ(t, size, static_cast<unsigned long>(r.size));
        // Shown in /proc/iomem under its number among the withheld ones.
        const resource* res = find_iomem(&iomem_resource, r.addr);
        char want[16];
        snprintf(want, sizeof want, "bmem.%d", valid);
        KT_EXPECT(t, res && !strcmp(res->name, want) && res->end == r.addr + r.size - 1);
        ++valid;
    }
    unsigned long start, size;
    KT_EXPECT_EQ(t, bmem_region_info(valid, &start, &size), -ENOENT);
    KT_EXPECT_EQ(t, bmem_region_info(-1, &start, &size), -ENOENT);
}

// The box's default: "bmem=192M@64M" withholds 64-256 MB; the kernel keeps
// the memory below it (and any upper memory).
KTEST_SUITE(bmem_default_layout) {
    const char* first = strstr(boot_command_line, "bmem=");
    if (!first || cmdline_has("bmem=0") || strstr(first + 1, "bmem=")) return;  // another layout
    KT_ASSERT(t, brcm_dram0_size_mb >= 256);
    KT_EXPECT_EQ(t, n_bmem_regions, 1u);
    KT_EXPECT_EQ(t, bmem_regions[0].addr, 64 * MB);
    KT_EXPECT_EQ(t, bmem_regions[0].size, 192 * MB);
    KT_EXPECT_EQ(t, bmem_regions[0].valid, 1);
    KT_EXPECT_EQ(t, bmem_find_region(64 * MB, 4096), 0);
    KT_EXPECT_EQ(t, bmem_find_region(64 * MB - 4096, 4096), -ENOENT);
    KT_EXPECT_EQ(t, bmem_find_region(256 * MB, 4096), -ENOENT);
    KT_EXPECT(t, !bootmem_page_reserved((64 * MB >> PAGE_SHIFT) - 1));
    KT_EXPECT(t, bootmem_page_reserved(64 * MB >> PAGE_SHIFT));
    // Upper memory stays the kernel's: no region withholds any of it. (Its
    // first pages may hold boot-time tables once a large test image fills
    // the memory below the region, so their reservation proves nothing.)
    if (brcm_dram0_size_mb > 256) {
        KT_EXPECT_EQ(t, bmem_find_region(0x20000000, 4096), -ENOENT);
        KT_EXPECT(t, pfn_valid(0x20000000 >> PAGE_SHIFT));
    }
}

// Several options: at most four regions, in the order given (the default
// line's region first), each withheld only when it lies wholly in RAM.
KTEST_SUITE(bmem_several_options) {
    if (!cmdline_has("bmem=2M@56M bmem=2M@58M bmem=1M@60M bmem=1M@62M")) return;
    KT_EXPECT_EQ(t, n_bmem_regions, MAX_BMEM_REGIONS);
    static constexpr u32 want[][2] = {{64, 192}, {56, 2}, {58, 2}, {60, 1}};
    for (unsigned i = 0; i < MAX_BMEM_REGIONS; ++i) {
        KT_EXPECT_EQ(t, bmem_regions[i].addr, want[i][0] * MB);
        KT_EXPECT_EQ(t, bmem_regions[i].size, want[i][1] * MB);
        KT_EXPECT_EQ(t, bmem_regions[i].valid, 1);
    }
    // Numbered by address order of validity in the table: 64 MB first.
    KT_EXPECT_EQ(t, bmem_find_region(64 * MB, 4096), 0);
    KT_EXPECT_EQ(t, bmem_find_region(56 * MB, 2 * MB), 1);
    KT_EXPECT_EQ(t, bmem_find_region(62 * MB, 4096), -ENOENT);  // the fifth was refused
    KT_EXPECT(t, bootmem_page_reserved((57 * MB) >> PAGE_SHIFT));
}

// The primary MAC address from ETH0_HWADDR when all six bytes parse, the
// built-in one otherwise; each allocation advances byte 4, carrying into
// byte 3, and refuses once every address of bytes 3-4 was handed out.
KTEST_SUITE(mac_addresses) {
    static constexpr u8 builtin[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
    static constexpr u8 from_env[6] = {0x00, 0x10, 0x18, 0xab, 0xcd, 0xef};
    char env[64];
    bool given = cfe_getenv("ETH0_HWADDR", env, sizeof(env)) == 0;
    const u8* want = given && strcmp(env, "00:10:18:ab:cd:ef") == 0 ? from_env : builtin;
    // The Ethernet port's device took the firmware's address at start-up;
    // the next one is the firmware's with byte 4 one up.
    KT_EXPECT_EQ(t, memcmp(genet_pdata[0].macaddr, want, 6), 0);
    KT_EXPECT_EQ(t, memcmp(brcm_primary_macaddr, want, 4), 0);
    KT_EXPECT_EQ(t, brcm_primary_macaddr[4], static_cast<u8>(want[4] + 1));

    u8 mac[6];
    u8 first[6];
    memcpy(first, brcm_primary_macaddr, 6);
    KT_ASSERT(t, brcm_alloc_macaddr(mac) == 0);
    KT_EXPECT_EQ(t, memcmp(mac, first, 6), 0);
    KT_ASSERT(t, brcm_alloc_macaddr(mac) == 0);
    KT_EXPECT_EQ(t, mac[4], static_cast<u8>(first[4] + 1));
    KT_EXPECT_EQ(t, mac[5], first[5]);
    KT_EXPECT_EQ(t, memcmp(mac, first, 3), 0);

    // Run byte 4 over its end: byte 3 takes the carry.
    int ok = 0;
    u8 prev[6];
    memcpy(prev, mac, 6);
    bool carried = false;
    for (int i = 0; i < 300; ++i) {
        if (brcm_alloc_macaddr(mac) != 0) break;
        ++ok;
        if (mac[4] == 0 && prev[4] == 0xff) carried = mac[3] == static_cast<u8>(prev[3] + 1);
        memcpy(prev, mac, 6);
    }
    KT_EXPECT_EQ(t, ok, 300);
    KT_EXPECT(t, carried);

    // 65536 addresses in all; then no more.
    int more = 0;
    while (brcm_alloc_macaddr(mac) == 0) ++more;
    KT_EXPECT_EQ(t, 1 + 2 + ok + more, 65536);
    KT_EXPECT_EQ(t, brcm_alloc_macaddr(mac), -ENOSPC);
}

KTEST_SUITE(system_type) {
    KT_EXPECT_STREQ(t, get_system_type(), "BCM7362A0 STB platform");
    KT_EXPECT_EQ(t, hex('0'), 0);
    KT_EXPECT_EQ(t, hex('f'), 15);
    KT_EXPECT_EQ(t, hex('F'), 15);
    KT_EXPECT_EQ(t, hex('g'), -1);
    KT_EXPECT_EQ(t, hex(':'), -1);
}

// Registers through the window with either attribute; cached RAM through it;
// uncached RAM, wrapping ranges and anything beyond 1 GiB need page tables.
KTEST_SUITE(ioremap_window) {
    const unsigned long U = pgprot_uncached_attr(), C = pgprot_cacheable_attr();
    KT_EXPECT_EQ(t, U, 0x200ul);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(plat_ioremap(0x10406800, 0x40, U)), 0x90406800ul);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(plat_ioremap(0x10406800, 0x40, C)), 0x90406800ul);
    KT_EXPECT(t, plat_ioremap(0x10406800, 0x40, 0x100) == nullptr);
    KT_EXPECT(t, plat_ioremap(0x04000000, 0x1000, U) == nullptr);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(plat_ioremap(0x04000000, 0x1000, C)), 0x84000000ul);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(plat_ioremap(0x3ffff000, 0x1000, C)), 0xbffff000ul);
    KT_EXPECT(t, plat_ioremap(0x3ffff000, 0x2000, C) == nullptr);  // runs past 1 GiB
    KT_EXPECT(t, plat_ioremap(0x1ffff000, 0x2000, U) == nullptr);  // leaves the registers
    KT_EXPECT(t, plat_ioremap(0x10000000, 0, U) == nullptr);
    KT_EXPECT(t, plat_ioremap(0xfffff000, 0x2000, C) == nullptr);
    KT_EXPECT(t, plat_iounmap(reinterpret_cast<void*>(0x90406800)));
    KT_EXPECT(t, plat_iounmap(reinterpret_cast<void*>(0xbfffffff)));
    KT_EXPECT(t, !plat_iounmap(reinterpret_cast<void*>(0xc0000000)));
    KT_EXPECT(t, !plat_iounmap(reinterpret_cast<void*>(0x7fffffff)));
}

// The firmware's variables as taken over at the hand-off (the values of the
// run that passes them; without them everything keeps its default).
KTEST_SUITE(firmware_variables) {
    char v[128];
    auto env = [&](const char* name) { return cfe_getenv(name, v, sizeof(v)) == 0 ? v : nullptr; };
    const char* mdio = env("ETH0_MDIO_MODE");
    KT_EXPECT_EQ(t, brcm_eth0_no_mdio, mdio && (strcmp(mdio, "boot") == 0 || strcmp(mdio, "0") == 0) ? 1u : 0u);
    const char* speed = env("ETH0_SPEED");
    KT_EXPECT_EQ(t, brcm_eth0_speed, speed && strcmp(speed, "0x64") == 0 ? 100u : 0u);
    const char* board = env("CFE_BOARDNAME");
    KT_EXPECT_STREQ(t, brcm_cfe_boardname, board ? board : "");
    const char* ocap = env("OCAP_PART_STARTAD");
    KT_EXPECT_EQ(t, brcm_mtd_ocap_start, ocap && strcmp(ocap, "1f00000") == 0 ? 0x1f00000u : 0u);
    KT_EXPECT_EQ(t, brcm_mtd_ocap_len, 0u);  // "12zz" in that run: not a whole number
    brcm_ocap_info oi = {1, 1, 1};
    brcm_get_ocap_info(&oi);
    KT_EXPECT(t, oi.ocap_part_start == brcm_mtd_ocap_start && oi.ocap_part_len == 0 && oi.docsis_platform == 0);
    const char* phy = env("ETH0_PHY");
    KT_EXPECT_STREQ(t, brcm_eth0_phy, phy ? phy : "");
}
