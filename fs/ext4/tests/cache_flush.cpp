// What a disk with a volatile write cache is asked to keep: after fsync of
// a file or a directory, sync, umount, a remount read-only and a freeze,
// every write that reached the disk was flushed from its cache (or forced
// through it), with and without a journal.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

constexpr unsigned FREEZE = 0xc0045877, THAW = 0xc0045878;

// A file of n bytes written at path; the descriptor, still open, or < 0.
long put(const char* path, u32 n) {
    static char buf[4096];
    memset(buf, 'd', sizeof(buf));
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (u32 done = 0; fd >= 0 && done < n; done += sizeof(buf))
        if (sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)) != static_cast<long>(sizeof(buf))) return -EIO;
    return fd;
}

// Whether the superblock on the disk says the journal needs recovery.
bool recovery_flag_on_disk(ext4_image_fixture& m) {
    auto* es = reinterpret_cast<const ext4_disk_super*>(m.ram()->data + 1024);
    return es->s_feature_incompat & INCOMPAT_RECOVERY_PENDING;
}

// Writes that reached the disk since its last flush, after each step.
void volume(ktest* t, const char* image, const char* opts) {
    kernel_ds_scope ds;
    ext4_image_fixture m(image, "cf", false);
    KT_ASSERT(t, m.made());
    ram_disk_set_caps(m.ram(), RAM_DISK_CACHE);
    ram_disk* rd = m.ram();
    KT_ASSERT(t, m.mount(0, opts) == 0);
    char p[80], d[80];
    // A file and the directory that holds its name.
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/dir", d, sizeof(d)), 0755), 0L);
    long fd = put(m.at("/dir/a", p, sizeof(p)), 20000);
    KT_ASSERT(t, fd >= 0);
    unsigned long flushes = rd->flushes;
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, rd->unflushed_writes, 0UL);
    KT_EXPECT(t, rd->flushes > flushes);
    long dfd = sys_openat(AT_FDCWD, d, O_RDONLY, 0);
    KT_ASSERT(t, dfd >= 0);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(dfd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(dfd)));
    KT_EXPECT_EQ(t, rd->unflushed_writes, 0UL);
    // sync: with a journal, the log is what must be on the disk (its
    // blocks then go home as they will); without, everything.
    fd = put(m.at("/b", p, sizeof(p)), 9000);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    flushes = rd->flushes;
    ignore_result(sys_sync());
    KT_EXPECT(t, rd->flushes > flushes);
    if (!m.info()->s_journal) KT_EXPECT_EQ(t, rd->unflushed_writes, 0UL);
    // A freeze leaves the volume clean on the disk; the thaw marks it in
    // use again.
    fd = put(m.at("/c", p, sizeof(p)), 5000);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FREEZE, 0), 0L);
    KT_EXPECT_EQ(t, rd->unflushed_writes, 0UL);
    KT_EXPECT(t, !recovery_flag_on_disk(m));
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), THAW, 0), 0L);
    KT_EXPECT_EQ(t, recovery_flag_on_disk(m), m.info()->s_journal != nullptr);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // Remount read-only, and umount.
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT | MS_RDONLY, nullptr), 0L);
    KT_EXPECT_EQ(t, rd->unflushed_writes, 0UL);
    KT_EXPECT(t, !recovery_flag_on_disk(m));
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, nullptr), 0L);
    fd = put(m.at("/e", p, sizeof(p)), 5000);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_EXPECT_EQ(t, rd->unflushed_writes, 0UL);
    KT_EXPECT(t, !recovery_flag_on_disk(m));
}

}  // namespace

KTEST_SUITE(cache_flushes) {
    static constexpr ext4_test_volume volumes[] = {
        {"ext4", nullptr}, {"ext4_journal", nullptr}, {"journal_1k", "data=journal"}};
    ext4_on_volumes(t, volumes, volume);
}

namespace {

struct last_put {
    inode* i;
    bool done;
};

int put_last_reference(void* arg) {
    auto* lp = static_cast<last_put*>(arg);
    iput(lp->i);
    write_once(lp->done, true);
    return 0;
}

}  // namespace

// The last reference to an unlinked file going while the volume is frozen:
// the freeing waits for the thaw, and the disk keeps what the freeze left.
KTEST_SUITE(freeze_holds_off_freeing) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("ext4", "ext4_journal")) {
        ext4_image_fixture m(image, "fz", false);
        KT_ASSERT(t, m.mount(0) == 0);
        char p[64];
        long fd = put(m.at("/gone", p, sizeof(p)), 20000);
        KT_ASSERT(t, fd >= 0);
        inode* i = igrab(ext4_inode_of(p));
        KT_ASSERT(t, i);
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        long dfd = sys_openat(AT_FDCWD, m.dir(), O_RDONLY | O_DIRECTORY, 0);
        KT_ASSERT(t, dfd >= 0);
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dfd), FREEZE, 0), 0L);
        const u8* disk = reinterpret_cast<const u8*>(m.ram()->data);
        const u32 frozen = crc32_le(0, disk, m.disk_bytes());
        static last_put lp;
        lp = {i, false};
        task_struct* th = kthread_run(put_last_reference, &lp, "ext4-fz");
        KT_ASSERT(t, !IS_ERR(th));
        // Long enough for the freeing to be done were it not held off.
        for (int k = 0; k < 30 && !read_once(lp.done); k++) schedule_timeout_uninterruptible(1);
        KT_EXPECT(t, !read_once(lp.done));
        KT_EXPECT_EQ(t, crc32_le(0, disk, m.disk_bytes()), frozen);
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dfd), THAW, 0), 0L);
        while (!read_once(lp.done)) schedule_timeout_uninterruptible(1);
        ignore_result(sys_close(static_cast<unsigned>(dfd)));
        m.umount();
        if (t->failures) printk("  image %s\n", image);
    }
}

// A remount read-only writes what the page cache holds first: a file
// written just before it is whole on the disk after a power cut, with the
// data written late (delayed allocation), through the journal, or neither.
KTEST_SUITE(remount_read_only_writes_data) {
    kernel_ds_scope ds;
    static constexpr ext4_test_volume volumes[] = {
        {"ext4", nullptr}, {"ext4_journal", nullptr}, {"ext4_journal", "nodelalloc"}, {"journal_1k", "data=journal"}};
    ext4_on_volumes(t, volumes, [](ktest* t, const char* image, const char* opts) {
        ext4_image_fixture m(image, "rro", false);
        KT_ASSERT(t, m.made() && m.mount(0, opts) == 0);
        char p[64];
        long fd = put(m.at("/late", p, sizeof(p)), 12288);
        KT_ASSERT(t, fd >= 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT | MS_RDONLY, nullptr), 0L);
        m.cut_power();
        m.umount();
        KT_ASSERT(t, m.replug());
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        static char buf[12288 + 1];
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        long n = sys_read(static_cast<unsigned>(fd), buf, sizeof(buf));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, n, 12288L);
        u32 wrong = 0;
        for (long k = 0; k < n; k++) wrong += buf[k] != 'd';
        KT_EXPECT_EQ(t, wrong, 0u);
        m.umount();
    });
}
