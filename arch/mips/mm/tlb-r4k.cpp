// The wired TLB entry of the upper memory region.
//
// Physical 0x40000000-0x4fffffff lies beyond the 1 GiB that the XKS01
// window reaches, so one 256 MiB page maps it at virtual 0xc0000000 for
// the system's whole life.
#include <asm/tlbmisc.h>

namespace {

struct wired_mapping {
    u32 entrylo0, entrylo1, entryhi, pagemask;
};

// Cacheable, dirty, valid, global; the odd half of the pair is invalid.
constexpr wired_mapping uppermem_mappings = {0x0100001f, 0x00000001, 0xc0000000, 0x1fffe000};

}  // namespace

void plat_wired_tlb_setup() {
    __write_c0(2, 0, 0);
    __write_c0(3, 0, 0);
    __write_c0(5, 0, 0);
    __write_c0(6, 0, 0);
    u32 entries = tlb_entries_from_config1();
    for (u32 i = 0; i < entries; ++i) tlb_write_indexed(i, unique_entryhi(i), 0, 0, 0);

    u32 wired = read_c0_wired();
    tlb_write_indexed(wired, uppermem_mappings.entryhi, uppermem_mappings.entrylo0,
                      uppermem_mappings.entrylo1, uppermem_mappings.pagemask);
    __write_c0(6, 0, wired + 1);
    __write_c0(5, 0, 0);
}
