// The page-fault entry's accounting: a fault counts once, as major when
// its first attempt had to read the page in, however often it was redone.
#include <asm/cacheflush.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>

#include "mm/tests/vm_fixture.h"

using namespace vm_test;

namespace {

// A page being read in on the first attempt: the fault drops the map lock,
// as one that waits for I/O does, and asks to be redone; the second
// attempt finds the page.
struct slow_file {
    page* pg;
    unsigned calls;
};
constinit slow_file slow = {};

int slow_fault(vm_area_struct* area, fault_request* req) {
    slow.calls++;
    if (req->request_flags & FR_MAY_RETRY) {
        up_read(&area->owner_space->mmap_sem);
        return FAULT_RES_MAJOR | FAULT_RES_RETRY;
    }
    get_page(slow.pg);
    req->result_page = slow.pg;
    return 0;
}

constexpr vm_operations_struct slow_ops = {.fault = slow_fault};

}  // namespace

KTEST_SUITE(fault_retried_counts_major) {
    user_space us;
    KT_ASSERT(t, us.mm);
    slow = {alloc_page(gfp_kernel | gfp_zero), 0};
    KT_ASSERT(t, slow.pg);
    *static_cast<u32*>(page_address(slow.pg)) = 0x5eed;
    flush_dcache_page(slow.pg);
    const unsigned long a = 0x40000000;
    KT_ASSERT(t, map(a, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED) == a);
    vm_area_struct* area = find_vma(us.mm, a);
    area->vm_ops = &slow_ops;
    area->file_page = 0;

    const unsigned long maj = current->maj_flt, min = current->min_flt;
    u32 v = 0;
    KT_EXPECT(t, get_u32(a, &v) && v == 0x5eed);
    KT_EXPECT_EQ(t, slow.calls, 2u);
    KT_EXPECT_EQ(t, current->maj_flt - maj, 1ul);
    KT_EXPECT_EQ(t, current->min_flt - min, 0ul);

    KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
    put_page(slow.pg);
}
