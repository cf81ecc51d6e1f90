// A loop unit with a table of 60 partitions (loop.max_part=15, so most take
// extended numbers) re-read over and over while another thread opens and
// closes one of them: each last close of the partition also closes the
// unit, whose release freezes its queue (two grace periods) with the whole
// disk's mutex held, while every re-read must take that mutex. A run of its
// own, under random interleaving (tests/kernel.cmake); make
// loop-reread-race runs it at length.
#include <uapi/ulvek/loop.h>
#include <ulvek/blkdev.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>

#include "../../../block/tests/part_opener.h"

extern "C" {
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_pwrite64(unsigned int fd, const char* buf, size_t count, loff_t pos);
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
extern const u8 part_img_gpt_many[];
}

namespace {

constexpr unsigned BLKRRPART = 0x2000125F;
constexpr int kUnit = 6;
unsigned loop_reread_rounds = 30;  // "loop_reread_rounds=" runs more

int loop_reread_rounds_setup(char* s) {
    loop_reread_rounds = static_cast<unsigned>(simple_strtoul(s, nullptr, 0));
    return 1;
}

u32 word(const u8* p, unsigned k) {
    u32 v;
    memcpy(&v, p + 4 * k, 4);
    return v;
}

// The packed image's sectors written into a sparse file.
long write_image(const char* path, const u8* image) {
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fd;
    long err = sys_ftruncate(static_cast<unsigned>(fd), word(image, 0) * 512ul);
    const u8* r = image + 8;
    for (u32 k = 0, recs = word(image, 1); k < recs && !err; k++, r += 516)
        if (sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<const char*>(r + 4), 512, word(r, 0) * 512ll) != 512)
            err = -EIO;
    return err ? err : fd;
}

long reread(const char* path) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return fd;
    long r = sys_ioctl(static_cast<unsigned>(fd), BLKRRPART, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

int partitions(gendisk* d) {
    int n = 0;
    for (int p = 1; p < d->partition_slots->len; p++) n += d->partition_slots->part[p] != nullptr;
    return n;
}

}  // namespace

__setup("loop_reread_rounds=", loop_reread_rounds_setup);

KTEST_LONG_SUITE(loop_rereads_against_opens) {
    kernel_ds_scope ds;
    scratch_fs fs("ktlooprr", "tmpfs");
    char img[48], node[48];
    long img_fd = write_image(fs.at("img", img, sizeof(img)), part_img_gpt_many);
    KT_ASSERT(t, img_fd >= 0);
    gendisk* first = get_gendisk(MKDEV(LOOP_MAJOR, 0));
    KT_ASSERT(t, first != nullptr);
    const int minors = first->minor_count;
    put_disk(first);
    KT_ASSERT(t, minors == 16);
    const dev_t devt = MKDEV(LOOP_MAJOR, kUnit * minors);
    KT_ASSERT(t, sys_mknod(fs.at("loop", node, sizeof(node)), S_IFBLK | 0600, new_encode_dev(devt)) == 0);
    long lfd = sys_openat(AT_FDCWD, node, O_RDWR, 0);
    KT_ASSERT(t, lfd >= 0);
    KT_ASSERT(t, sys_ioctl(static_cast<unsigned>(lfd), LOOP_SET_FD, static_cast<unsigned long>(img_fd)) == 0);
    ignore_result(sys_close(static_cast<unsigned>(img_fd)));
    int partno = -1;
    gendisk* d = get_gendisk_part(devt, &partno);
    KT_ASSERT(t, d != nullptr);
    KT_EXPECT_EQ(t, partitions(d), 60);
    ignore_result(sys_close(static_cast<unsigned>(lfd)));  // the opens below are the only ones
    static part_opener_state s;
    s = {};
    s.read_block = true;
    KT_ASSERT(t, sys_mknod(fs.at("p40", s.path, sizeof(s.path)), S_IFBLK | 0600,
                           new_encode_dev(d->partition_slots->part[40]->dev.devt)) == 0);
    int pid = kernel_thread(part_opener, &s, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    unsigned done = 0, busy = 0, other = 0;
    for (unsigned round = 0; round < loop_reread_rounds; round++) {
        long r = reread(node);
        if (!r) done++;
        else if (r == -EBUSY) busy++;  // the partition was open just then
        else other++;
    }
    write_once(s.stop, 1);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, other, 0u);
    KT_EXPECT(t, done > 0);
    KT_EXPECT(t, s.opens > 0);
    lfd = sys_openat(AT_FDCWD, node, O_RDWR, 0);
    KT_ASSERT(t, lfd >= 0);
    KT_EXPECT_EQ(t, reread(node), 0);
    KT_EXPECT_EQ(t, partitions(d), 60);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(lfd), LOOP_CLR_FD, 0), 0);
    ignore_result(sys_close(static_cast<unsigned>(lfd)));
    put_disk(d);
    printk("loop rereads: %u done, %u busy, %lu opens\n", done, busy, s.opens);
}
