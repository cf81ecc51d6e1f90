// Copies between address spaces (process_vm_readv/writev, here with the
// test task as both sides) and remap_file_pages' re-mapping.
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "vm_fixture.h"

using namespace vm_test;

extern "C" {
long sys_process_vm_readv(int pid, const iovec* lvec, unsigned long liovcnt, const iovec* rvec,
                          unsigned long riovcnt, unsigned long flags);
long sys_process_vm_writev(int pid, const iovec* lvec, unsigned long liovcnt, const iovec* rvec,
                           unsigned long riovcnt, unsigned long flags);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long file_page,
                          unsigned long flags);
}

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

// The iovec lists live in user memory, as the calls read them from there.
struct vectors {
    unsigned long at;
    bool set(unsigned slot, unsigned long base, u32 len) {
        iovec v = {reinterpret_cast<void*>(base), len};
        return !copy_to_user(reinterpret_cast<void*>(at + slot * sizeof(iovec)), &v, sizeof(v));
    }
    const iovec* list(unsigned slot) const { return reinterpret_cast<const iovec*>(at + slot * sizeof(iovec)); }
};

bool fill(unsigned long addr, u8 byte, unsigned long len) {
    static u8 chunk[256];
    memset(chunk, byte, sizeof(chunk));
    for (unsigned long done = 0; done < len; done += sizeof(chunk))
        if (copy_to_user(reinterpret_cast<void*>(addr + done), chunk, min<unsigned long>(len - done, sizeof(chunk)))) return false;
    return true;
}

}  // namespace

KTEST_SUITE(vm_process_vm_copies) {
    user_space us;
    KT_ASSERT(t, us.mm);
    as_user_process user;
    const unsigned long local = 0x20000000, remote = 0x21000000, ctl = 0x22000000;
    KT_ASSERT(t, map(local, 2 * P, RW, MAP_PRIVATE | MAP_FIXED) == local);
    KT_ASSERT(t, map(remote, P, RW, MAP_PRIVATE | MAP_FIXED) == remote);  // the page after it stays a hole
    KT_ASSERT(t, map(ctl, P, RW, MAP_PRIVATE | MAP_FIXED) == ctl);
    KT_ASSERT(t, fill(remote, 'r', P) && fill(local, 'l', 2 * P));
    vectors v{ctl};
    const int self = current->pid;

    // A local buffer of 10 bytes against a remote range of 100: 10 move.
    KT_ASSERT(t, v.set(0, local, 10) && v.set(1, remote + 50, 100));
    KT_EXPECT_EQ(t, sys_process_vm_readv(self, v.list(0), 1, v.list(1), 1, 0), 10L);
    u32 word = 0;
    KT_EXPECT(t, get_u32(local + 8, &word) && word == 0x6c6c7272);  // "rrll": only 10 bytes came

    // A remote range running into the hole gives the first page's bytes.
    KT_ASSERT(t, v.set(0, local, 2 * P) && v.set(1, remote + P - 96, 200));
    KT_EXPECT_EQ(t, sys_process_vm_readv(self, v.list(0), 1, v.list(1), 1, 0), 96L);
    // Nothing copied at all: the error.
    KT_ASSERT(t, v.set(1, remote + P, 16));
    KT_EXPECT_EQ(t, sys_process_vm_readv(self, v.list(0), 1, v.list(1), 1, 0), static_cast<long>(-EFAULT));

    // A write scattered from two local pieces into two remote ranges.
    KT_ASSERT(t, fill(local, 'A', 4) && fill(local + P, 'B', 4));
    KT_ASSERT(t, v.set(0, local, 4) && v.set(1, local + P, 4) && v.set(2, remote, 6) && v.set(3, remote + 100, 2));
    KT_EXPECT_EQ(t, sys_process_vm_writev(self, v.list(0), 2, v.list(2), 2, 0), 8L);
    KT_EXPECT(t, get_u32(remote, &word) && word == 0x41414141);
    KT_EXPECT(t, get_u32(remote + 4, &word) && word == 0x72724242);  // "BBrr"
    KT_EXPECT(t, get_u32(remote + 100, &word) && word == 0x72724242);

    // Argument errors, in the order they are checked.
    struct {
        const char* name;
        int pid;
        u32 remote_len;
        unsigned long flags;
        long want;
    } const cases[] = {
        {"flags", self, 4, 1, -EINVAL},
        {"empty remote list", -1, 0, 0, 0},  // the process is never looked up
        {"no such process", 0x7ffffff0, 4, 0, -ESRCH},
    };
    KT_ASSERT(t, v.set(0, local, 4));
    for (auto& c : cases) {
        KT_ASSERT(t, v.set(1, remote, c.remote_len));
        if (!KT_EXPECT_EQ(t, sys_process_vm_readv(c.pid, v.list(0), 1, v.list(1), 1, c.flags), c.want))
            pr_err("ktest: process_vm_readv %s\n", c.name);
    }
    // A remote address is not checked against the caller's limit: it fails
    // only where the target has nothing mapped.
    KT_ASSERT(t, v.set(1, 0xfffff000, 4));
    KT_EXPECT_EQ(t, sys_process_vm_readv(self, v.list(0), 1, v.list(1), 1, 0), static_cast<long>(-EFAULT));
}

KTEST_SUITE(vm_remap_file_pages) {
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = map(0, 4 * P, RW, MAP_SHARED);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    for (u32 i = 0; i < 4; i++) KT_ASSERT(t, put_u32(a + i * P, 100 + i));
    // Page 0 of the range now shows page 2 of the object, the rest stays.
    KT_EXPECT_EQ(t, sys_remap_file_pages(a, P, 0, 2, 0), 0L);
    u32 v = 0;
    KT_EXPECT(t, get_u32(a, &v) && v == 102);
    KT_EXPECT(t, get_u32(a + P, &v) && v == 101);
    KT_EXPECT(t, get_u32(a + 3 * P, &v) && v == 103);
    // Writes through the new view reach the object's page 2.
    KT_EXPECT(t, put_u32(a, 7) && get_u32(a + 2 * P, &v) && v == 7);

    unsigned long priv = map_anon(P);
    struct {
        const char* name;
        unsigned long start, size, prot, file_page;
        long want;
    } const cases[] = {
        {"identity offset", a + P, P, 0, 1, 0},
        {"protection given", a, P, PROT_READ, 1, -EINVAL},
        {"past the area", a + 3 * P, 2 * P, 0, 0, -EINVAL},
        {"private area", priv, P, 0, 3, -EINVAL},
        {"offset wraps", a, 2 * P, 0, ~0UL, -EINVAL},
    };
    for (auto& c : cases) {
        if (!KT_EXPECT_EQ(t, sys_remap_file_pages(c.start, c.size, c.prot, c.file_page, 0), c.want))
            pr_err("ktest: remap_file_pages %s\n", c.name);
    }
    KT_EXPECT(t, check_areas(us.mm) == nullptr);
}

namespace {

struct borrow_job {
    mm_struct* mm;
    unsigned long addr;
    u32 seen;
    bool wrote;
    bool had_mm_after;
    completion done;
};

// Reads and writes a word of another space through the user-copy routines.
int borrow_space(void* arg) {
    auto* job = static_cast<borrow_job*>(arg);
    use_mm(job->mm);
    job->wrote = get_u32(job->addr, &job->seen) && put_u32(job->addr + 4, job->seen + 1);
    unuse_mm(job->mm);
    job->had_mm_after = current->mm != nullptr;
    complete(&job->done);
    while (!kthread_should_stop()) schedule_timeout_interruptible(1);
    return 0;
}

}  // namespace

// A kernel thread borrows the test's space: it sees its memory and writes
// to it, and has no space of its own once it gives it back.
KTEST_SUITE(kernel_thread_borrows_space) {
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = map_anon(P);
    KT_ASSERT(t, put_u32(a, 0x5eed));
    mmget(us.mm);
    borrow_job job = {us.mm, a, 0, false, true, {}};
    init_completion(&job.done);
    task_struct* k = kthread_run(borrow_space, &job, "borrow-mm");
    KT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    wait_for_completion(&job.done);
    KT_EXPECT_EQ(t, kthread_stop(k), 0);
    put_task_struct(k);
    mmput(us.mm);
    KT_EXPECT_EQ(t, job.seen, 0x5eedu);
    KT_EXPECT(t, job.wrote && !job.had_mm_after);
    u32 v = 0;
    KT_EXPECT(t, get_u32(a + 4, &v) && v == 0x5eeeu);
    KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
}
