// Which frames count as RAM.
#include <asm/bootinfo.h>
#include <asm/page.h>
#include <ulvek/ktest.h>

KTEST_SUITE(page_is_ram) {
    unsigned checked = 0;
    for (unsigned i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM) continue;
        unsigned long first = e.addr >> PAGE_SHIFT, end = (e.addr + e.size) >> PAGE_SHIFT;
        KT_EXPECT_EQ(t, page_is_ram(first), 1);
        KT_EXPECT_EQ(t, page_is_ram(end - 1), 1);
        checked++;
    }
    KT_EXPECT(t, checked > 0);
    // The register space between the two DRAM ranges is not RAM.
    KT_EXPECT_EQ(t, page_is_ram(0x10000000 >> PAGE_SHIFT), 0);
    KT_EXPECT_EQ(t, page_is_ram(0x1fffffff >> PAGE_SHIFT), 0);
    KT_EXPECT(t, __virt_addr_valid(reinterpret_cast<void*>(0x80001000)));
    KT_EXPECT(t, !__virt_addr_valid(reinterpret_cast<void*>(0x7fff0000)));
}
