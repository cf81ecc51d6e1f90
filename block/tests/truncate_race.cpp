// Truncation racing with reads through a shared mapping: a reader of every
// mapped page sees only the file's bytes or zeros (or a fault beyond the
// end), and nothing of the cut pages stays mapped once the file grows again.
#include <asm/mman.h>
#include <ulvek/delay.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>

#include "../../mm/tests/vm_fixture.h"
#include "../../tests/kernel/cpu-pin.h"
#include "block_fs_fixture.h"

extern "C" {
long sys_ftruncate(unsigned int fd, unsigned long length);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
}

namespace {

constexpr int DISK_MINOR = 60;

}  // namespace

namespace {

struct race_state {
    unsigned long addr;  // the mapping, kPages pages
    int stop;
    unsigned long reads, faults, bad;
};

constexpr unsigned kRacePages = 8;
constexpr u32 kPattern = 0x5a5a5a5a;

// Reads every mapped page over and over while the file is cut and grown.
int mapped_reader(void* arg) {
    auto* s = static_cast<race_state*>(arg);
    while (!read_once(s->stop)) {
        for (unsigned k = 0; k < kRacePages; k++) {
            u32 v;
            if (!vm_test::get_u32(s->addr + k * 4096 + 64, &v))
                s->faults++;  // beyond the end just then
            else if (v != 0 && v != kPattern)
                s->bad++;
            s->reads++;
        }
        cond_resched();
    }
    do_exit(0);
}

}  // namespace

KTEST_SUITE(truncate_races_with_mapped_reads) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    blkt::mounted m("pctrm", DISK_MINOR, 4096);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    static u32 fill[1024];
    for (u32& w : fill) w = kPattern;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    KT_ASSERT(t, sys_ftruncate(fd, kRacePages * 4096) == 0);
    file* f = fget(static_cast<unsigned>(fd));
    race_state s = {};
    s.addr = vm_mmap(f, 0, kRacePages * 4096, PROT_READ, MAP_SHARED, 0);
    fput(f);
    KT_ASSERT(t, !IS_ERR_VALUE(s.addr));
    int pid = kernel_thread(mapped_reader, &s, CLONE_VM | SIGCHLD);
    KT_ASSERT(t, pid > 0);
    for (int round = 0; round < 30; round++) {
        for (unsigned k = 0; k < kRacePages; k++)
            KT_EXPECT_EQ(t, pwrite_at(fd, reinterpret_cast<char*>(fill), 4096, k * 4096), 4096);
        KT_EXPECT_EQ(t, sys_ftruncate(fd, round & 1 ? 4096 + 100 : 0), 0);
        KT_EXPECT_EQ(t, sys_ftruncate(fd, kRacePages * 4096), 0);
        msleep(1);  // the reader gets the processor when it shares ours
    }
    write_once(s.stop, 1);
    int status;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT(t, s.reads > 0);
    KT_EXPECT_EQ(t, s.bad, 0ul);
    // Cut to one page and grown again: what was beyond reads as zeros
    // through the mapping, nothing of the old pages stays mapped.
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 100), 0);
    KT_EXPECT_EQ(t, sys_ftruncate(fd, kRacePages * 4096), 0);
    for (unsigned k = 0; k < kRacePages; k++) {
        u32 v = 1;
        KT_EXPECT(t, vm_test::get_u32(s.addr + k * 4096 + 64, &v));
        KT_EXPECT_EQ(t, v, k ? 0u : kPattern);
    }
    KT_EXPECT_EQ(t, vm_munmap(s.addr, kRacePages * 4096), 0);
    ignore_result(sys_close(fd));
}
