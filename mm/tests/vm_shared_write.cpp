// Writes through a shared file mapping whose file has no page_mkwrite:
// the mapping still starts read-only when the pages' dirtying is
// accounted, and each write dirties the page through its mapping, so
// that fsync and the last close write it (a page merely flagged dirty is
// never found by writeback).
#include <asm/cacheflush.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "../../block/tests/ram_disk_fixture.h"
#include "tests/kernel/log-count.h"
#include "vm_fixture.h"

using namespace vm_test;

namespace {

constexpr unsigned long P = PAGE_SIZE;

constinit vm_operations_struct no_mkwrite_ops = {};
constinit file_operations no_mkwrite_fops = {};

// The device file's own mapping, with page_mkwrite taken away.
int mmap_without_mkwrite(file* f, void* vma) {
    int err = generic_file_mmap(f, vma);
    if (err) return err;
    auto* area = static_cast<vm_area_struct*>(vma);
    no_mkwrite_ops = *area->vm_ops;
    no_mkwrite_ops.page_mkwrite = nullptr;
    area->vm_ops = &no_mkwrite_ops;
    return 0;
}

u32 disk_word(ram_disk_node& d, unsigned long off) {
    u32 v;
    memcpy(&v, d.data() + off, 4);
    return v;
}

}  // namespace

KTEST_SUITE(vm_shared_write_without_mkwrite) {
    kernel_ds_scope ds;
    ram_disk_node disk("wpdisk", 76, 4 * (P >> 9));
    KT_ASSERT(t, disk.ok());
    long fd = disk.open(O_RDWR);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    const file_operations* saved = f->f_op;
    no_mkwrite_fops = *saved;
    no_mkwrite_fops.mmap = mmap_without_mkwrite;
    f->f_op = &no_mkwrite_fops;
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_mmap(f, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        // A fault report names the file and the area around an address.
        char want[64];
        const char* base = strrchr(disk.path(), '/');
        snprintf(want, sizeof(want), " %s[%lx+%lx]\n", base ? base + 1 : disk.path(), a, 2 * P);
        print_vma_addr(" ", a + P + 8);
        printk(KERN_CONT "\n");
        KT_EXPECT_EQ(t, log_count(want), 1);
        // Dirtying is accounted on a disk: writes must fault first.
        u32 v = 0;
        KT_EXPECT(t, get_u32(a + P, &v));
        KT_EXPECT(t, !pte_write(pte_of(us.mm, a + P)));
        // First write (a fault on an empty entry), then fsync.
        KT_EXPECT(t, put_u32(a, 0x11111111));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, disk_word(disk, 0), 0x11111111u);
        // Writeback made the entry read-only again: the next write is a
        // write-protect fault on the present entry.
        KT_EXPECT(t, !pte_write(pte_of(us.mm, a)));
        KT_EXPECT(t, put_u32(a, 0x22222222));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, disk_word(disk, 0), 0x22222222u);
        // The same on the page only read so far; it reaches the disk when
        // the mapping and the last opener go.
        KT_EXPECT(t, put_u32(a + P + 4, 0x33333333));
        KT_EXPECT_EQ(t, vm_munmap(a, 2 * P), 0);
    }
    f->f_op = saved;
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, disk_word(disk, P + 4), 0x33333333u);
}

// Program text is flushed for the instruction cache when it is first mapped
// executable, not again for every process that maps it, and again after
// the kernel writes the page.
KTEST_SUITE(vm_exec_text_flushed_once_per_write) {
    kernel_ds_scope ds;
    ram_disk_node disk("xdisk", 77, P >> 9);
    KT_ASSERT(t, disk.ok());
    long fd = disk.open(O_RDWR);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    // Instruction lines flushed by one process's first fetch of the page.
    auto lines_to_map = [&] {
        user_space us;
        unsigned long a = vm_mmap(f, 0, P, PROT_READ | PROT_EXEC, MAP_SHARED, 0);
        if (!us.mm || IS_ERR_VALUE(a)) return ~0u;
        u32 before = cache_ops.icache_lines, v;
        if (!get_u32(a + 8, &v)) return ~0u;
        return cache_ops.icache_lines - before;
    };
    u32 first = lines_to_map();
    KT_EXPECT(t, first > 0 && first != ~0u);
    KT_EXPECT_EQ(t, lines_to_map(), 0u);
    KT_EXPECT_EQ(t, lines_to_map(), 0u);
    const char word[4] = {1, 2, 3, 4};
    KT_EXPECT_EQ(t, kernel_write(f, word, 4, 8), 4L);
    KT_EXPECT_EQ(t, lines_to_map(), first);
    KT_EXPECT_EQ(t, lines_to_map(), 0u);
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}
