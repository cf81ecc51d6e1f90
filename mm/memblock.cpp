// memblock: the memory ranges of the node and the ranges reserved before
// the boot allocator exists, kept as plain tables.
#include <ulvek/bootmem.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>

namespace {

constexpr unsigned kMaxRegions = 32;

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
};

struct memblock_type {
    unsigned cnt;
    memblock_region regions[kMaxRegions];
};

constinit memblock_type memory;
constinit memblock_type reserved;

int add_region(memblock_type& t, phys_addr_t base, phys_addr_t size) {
    if (!size) return 0;
    if (t.cnt == kMaxRegions) return -ENOMEM;
    t.regions[t.cnt++] = {base, size};
    return 0;
}

}  // namespace

void memblock_add_node(phys_addr_t base, phys_addr_t size, int) {
    if (add_region(memory, base, size)) pr_err("memblock: too many memory ranges\n");
}

int memblock_reserve(phys_addr_t base, phys_addr_t size) { return add_region(reserved, base, size); }

unsigned memblock_reserved_count() { return reserved.cnt; }

bool memblock_reserved_region(unsigned idx, phys_addr_t* base, phys_addr_t* size) {
    if (idx >= reserved.cnt) return false;
    *base = reserved.regions[idx].base;
    *size = reserved.regions[idx].size;
    return true;
}
