// The frame-buffer figures on the board's display: guest instructions for
// one 4 KiB write and read through /dev/fb0 (the system call, the bounce
// page and the copies to and from uncached picture memory), for a whole
// 640x480 16-bit screen written through the file, and for choosing a mode
// from the table and by CVT; the fewest over a number of rounds.
#include <asm/uaccess.h>
#include <ulvek/fb.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/syscalls.h>

#include "tests/kernel/cpu-pin.h"

extern "C" long sys_pread64(unsigned int fd, char* buf, size_t count, u32, u32 lo, u32 hi);
extern "C" long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 lo, u32 hi);
#include "tests/kernel/instruction-count.h"

KTEST_LONG_SUITE(bench) {
    cpu_pin pin(0);
    ignore_result(sys_mknod("/tmp/fb-bench", S_IFCHR | 0600, new_encode_dev(MKDEV(FB_MAJOR, 0))));
    long fd = sys_open("/tmp/fb-bench", O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    constexpr size_t screen = 640 * 480 * 2;
    char* buf = static_cast<char*>(kzalloc(screen, GFP_KERNEL));
    KT_ASSERT(t, buf);
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    unsigned w = instructions_sleeping([&] { KT_EXPECT_EQ(t, sys_pwrite64(unsigned(fd), buf, 4096, 0, 0, 0), 4096); }, 16);
    unsigned r = instructions_sleeping([&] { KT_EXPECT_EQ(t, sys_pread64(unsigned(fd), buf, 4096, 0, 0, 0), 4096); }, 16);
    unsigned whole = instructions_sleeping([&] { KT_EXPECT_EQ(t, sys_pwrite64(unsigned(fd), buf, screen, 0, 0, 0), long(screen)); }, 4);
    set_fs(fs);
    printk(KERN_INFO "bench: 4KiB write through fb0: %u instructions\n", w);
    printk(KERN_INFO "bench: 4KiB read through fb0: %u instructions\n", r);
    printk(KERN_INFO "bench: 640x480x16 screen written through fb0: %u instructions (%u per KiB)\n", whole,
           unsigned(whole / (screen / 1024)));
    kfree(buf);
    ignore_result(sys_close(unsigned(fd)));
    ignore_result(sys_unlink("/tmp/fb-bench"));

    fb_var_screeninfo var = {};
    unsigned table = instructions([&] { fb_find_mode(&var, nullptr, "1024x768@75", nullptr, 0, nullptr, 16); });
    printk(KERN_INFO "bench: mode from the table (1024x768@75): %u instructions\n", table);
}
