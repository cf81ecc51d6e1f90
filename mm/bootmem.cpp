// The boot-time allocator.
//
// Until the memory map drives it, boot memory is handed out upwards from
// the end of the kernel image.
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/string.h>

namespace {
constinit unsigned long next_free;
constexpr unsigned long kLimit = 0x80000000UL + (16UL << 20);  // 16 MiB of low RAM
}  // namespace

void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long) {
    if (!next_free) next_free = reinterpret_cast<unsigned long>(_end);
    unsigned long start = ALIGN_UP(next_free, align ? align : 1);
    if (start + size > kLimit || start + size < start)
        panic("Out of memory: cannot allocate %lu bytes of boot memory", size);
    next_free = start + size;
    void* p = reinterpret_cast<void*>(start);
    memset(p, 0, size);
    return p;
}
