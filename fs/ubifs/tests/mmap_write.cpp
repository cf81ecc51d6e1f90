// Writes through a shared mapping of a UBIFS file: each page first written
// is budgeted and dirtied, write-back makes the mapping read-only again so
// a later write dirties the page anew, and what was written (and nothing
// written past the end of file) is on flash after a remount.
#include <ulvek/errno.h>
#include <ulvek/file.h>
#include <ulvek/ktest.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "../../../mm/tests/vm_fixture.h"
#include "ubifs_mount_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

using namespace vm_test;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr long SIZE = 2 * P + 1808;

struct patch {
    unsigned long off;
    u32 value;
};

// The words written through the mapping, the last one past the end of file.
constexpr patch first_writes[] = {{0, 0x11111111}, {P + 100, 0x22222222}, {2 * P + 1000, 0x33333333}};
constexpr patch beyond_eof = {2 * P + 1900, 0x44444444};
constexpr patch after_writeback = {8, 0x55555555};

bool read_all(const char* path, u8* buf, long len) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return false;
    long r = sys_read(fd, reinterpret_cast<char*>(buf), len);
    char extra;
    long more = sys_read(fd, &extra, 1);
    ignore_result(sys_close(fd));
    return r == len && more == 0;
}

}  // namespace

KTEST_SUITE(write_shared_mapping) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    ubifs_mount_fixture m("lzo", "mw", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    char path[160];
    m.at("/mapped", path, sizeof(path));
    KT_ASSERT(t, write_file(path, 7, SIZE) == SIZE);
    static u8 want[SIZE], got[SIZE];
    fill(want, SIZE, 7);

    long fd = sys_openat(AT_FDCWD, path, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    // Clean pages, so the mapping's writes are what dirties them.
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT_EQ(t, atomic_read(&c->dirty_pg_cnt), 0);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_mmap(f, 0, 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        u32 v = 0;
        KT_EXPECT(t, get_u32(a + P, &v));
        KT_EXPECT_EQ(t, v, *reinterpret_cast<u32*>(want + P));
        for (const patch& w : first_writes) {
            KT_EXPECT(t, put_u32(a + w.off, w.value));
            memcpy(want + w.off, &w.value, 4);
        }
        KT_EXPECT(t, put_u32(a + beyond_eof.off, beyond_eof.value));
        // Each page written counts as dirty, with its budget.
        KT_EXPECT_EQ(t, atomic_read(&c->dirty_pg_cnt), 3);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, atomic_read(&c->dirty_pg_cnt), 0);
        // Write-back write-protected the page: this write dirties it again.
        KT_EXPECT(t, put_u32(a + after_writeback.off, after_writeback.value));
        memcpy(want + after_writeback.off, &after_writeback.value, 4);
        KT_EXPECT_EQ(t, atomic_read(&c->dirty_pg_cnt), 1);
        KT_EXPECT_EQ(t, vm_munmap(a, 3 * P), 0);
    }
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();

    KT_ASSERT(t, m.mount() == 0);
    KT_EXPECT(t, read_all(path, got, SIZE));
    KT_EXPECT(t, !memcmp(got, want, SIZE));
    // The word past the end of file was written to flash as zeros: it
    // reads back so once the file is grown over it.
    m.umount();
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    KT_EXPECT_EQ(t, sys_truncate(path, 3 * P), 0);
    u32 tail = 1;
    fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_pread64(fd, reinterpret_cast<char*>(&tail), 4, 0, beyond_eof.off, 0), 4L);
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, tail, 0u);
    m.umount();
}
