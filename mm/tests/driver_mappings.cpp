// Driver mappings: a driver's mmap maps a kernel buffer's frames into a
// user area (shared both ways, not counted as pages, found again by
// follow_pfn, left alone by munmap), a private writable area must be mapped
// whole, single pages go in once, and a callback walk sees every entry.
#include <ulvek/anon_inodes.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../memory_internal.h"
#include "tests/kernel/log-count.h"
#include "vm_fixture.h"

using namespace vm_test;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned ORDER = 2;  // a four-page buffer

constinit page* buffer = nullptr;
constinit int mmap_result = 0;

// Maps the buffer from the area's file offset on, as a device would its memory.
int buffer_mmap(file*, void* v) {
    auto* area = static_cast<vm_area_struct*>(v);
    mmap_result = remap_pfn_range(area, area->area_start, page_to_pfn(buffer) + area->file_page,
                                  min(area->area_end - area->area_start, 2 * P), area->page_prot);
    return mmap_result;
}

constexpr file_operations buffer_fops = {.mmap = buffer_mmap};

// A driver that fills its areas page by page later.
int fill_later_mmap(file*, void*) { return 0; }
constexpr file_operations fill_later_fops = {.mmap = fill_later_mmap};

// A driver that keeps only the upper page of the two asked for.
int moving_mmap(file*, void* v) {
    static_cast<vm_area_struct*>(v)->area_start += PAGE_SIZE;
    return 0;
}
constexpr file_operations moving_fops = {.mmap = moving_mmap};

// A file that cannot be mapped at all.
constexpr file_operations no_mmap_fops = {};

int count_present(pte_t* ptep, page*, unsigned long, void* data) {
    *static_cast<unsigned*>(data) += pte_present(*ptep);
    return 0;
}

}  // namespace

KTEST_SUITE(driver_remap_pfn_range) {
    buffer = alloc_pages(gfp_kernel, ORDER);
    KT_ASSERT(t, buffer);
    auto* kbuf = static_cast<u32*>(page_address(buffer));
    for (unsigned k = 0; k < 4; k++) kbuf[k * P / 4] = 0xd0000000 | k;
    int count_before = page_count(buffer + 1);
    file* f = anon_inode_getfile("ktbuffer", &buffer_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        // Shared, two pages from page 1 of the buffer on.
        unsigned long a = vm_mmap(f, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, P);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        u32 v = 0;
        KT_EXPECT(t, get_u32(a, &v) && v == 0xd0000001);
        KT_EXPECT(t, get_u32(a + P, &v) && v == 0xd0000002);
        KT_EXPECT(t, put_u32(a + P + 8, 0x12345678));
        KT_EXPECT_EQ(t, kbuf[(2 * P + 8) / 4], 0x12345678u);
        vm_area_struct* area = find_vma(us.mm, a);
        KT_ASSERT(t, area);
        KT_EXPECT_EQ(t, area->vm_flags & (AREA_IO | AREA_RAW_FRAMES | AREA_NO_EXPAND | AREA_NO_DUMP),
                     AREA_IO | AREA_RAW_FRAMES | AREA_NO_EXPAND | AREA_NO_DUMP);
        unsigned long pfn = 0;
        KT_EXPECT_EQ(t, follow_pfn(area, a + P, &pfn), 0);
        KT_EXPECT_EQ(t, pfn, page_to_pfn(buffer) + 2);
        // Raw frames are neither counted nor resident pages.
        KT_EXPECT_EQ(t, page_count(buffer + 1), count_before);
        KT_EXPECT_EQ(t, rss(us.mm, RSS_FILE), 0L);
        unsigned present = 0;
        KT_EXPECT_EQ(t, apply_to_page_range(us.mm, a, 2 * P, count_present, &present), 0);
        KT_EXPECT_EQ(t, present, 2u);
        // A driver takes its frames back out of the area; ordinary areas
        // and ranges outside it are refused.
        KT_EXPECT_EQ(t, zap_vma_ptes(area, a, 3 * P), -1);
        KT_EXPECT_EQ(t, zap_vma_ptes(area, a + P, P), 0);
        KT_EXPECT(t, pte_present(pte_of(us.mm, a)) && !pte_present(pte_of(us.mm, a + P)));
        unsigned long plain = map_anon(P);
        KT_EXPECT_EQ(t, zap_vma_ptes(find_vma(us.mm, plain), plain, P), -1);
        KT_EXPECT_EQ(t, vm_munmap(a, 2 * P), 0);
        KT_EXPECT_EQ(t, page_count(buffer + 1), count_before);

        // A private writable area covering more than the driver maps is refused.
        a = vm_mmap(f, 0, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
        KT_EXPECT(t, IS_ERR_VALUE(a));
        KT_EXPECT_EQ(t, mmap_result, -EINVAL);
    }
    ignore_result(filp_close(f, nullptr));
    __free_pages(buffer, ORDER);
}

KTEST_SUITE(driver_insert_page) {
    page* p = alloc_page(gfp_kernel | gfp_zero);
    KT_ASSERT(t, p);
    *static_cast<u32*>(page_address(p)) = 0xfeed;
    file* f = anon_inode_getfile("ktpages", &fill_later_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = vm_mmap(f, 0, 2 * P, PROT_READ, MAP_SHARED, 0);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    vm_area_struct* area = find_vma(us.mm, a);
    KT_ASSERT(t, area);
    down_write(&us.mm->mmap_sem);
    KT_EXPECT_EQ(t, vm_insert_page(area, a, p), 0);
    KT_EXPECT_EQ(t, vm_insert_page(area, a, p), -EBUSY);
    KT_EXPECT_EQ(t, vm_insert_page(area, a + 2 * P, p), -EFAULT);
    up_write(&us.mm->mmap_sem);
    KT_EXPECT(t, area->vm_flags & AREA_MIXED_FRAMES);
    KT_EXPECT_EQ(t, rss(us.mm, RSS_FILE), 1L);
    KT_EXPECT_EQ(t, page_count(p), 2);
    u32 v = 0;
    KT_EXPECT(t, get_u32(a, &v) && v == 0xfeed);
    KT_EXPECT_EQ(t, vm_munmap(a, 2 * P), 0);
    KT_EXPECT_EQ(t, page_count(p), 1);
    __free_page(p);
    ignore_result(filp_close(f, nullptr));
}

// A driver that moves its area's start is reported once, and the caller
// gets the area where it now is.
KTEST_SUITE(driver_moves_area_start) {
    file* f = anon_inode_getfile("ktmoving", &moving_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        printk(KERN_INFO "vm: moving mark\n");
        unsigned long a = vm_mmap(f, 0, 2 * P, PROT_READ, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        vm_area_struct* area = find_vma(us.mm, a);
        KT_EXPECT(t, area && area->area_start == a && area->area_end == a + P);
        unsigned long b = vm_mmap(f, 0, 2 * P, PROT_READ, MAP_SHARED, 0);
        KT_EXPECT(t, !IS_ERR_VALUE(b));
        KT_EXPECT_EQ(t, log_count(" at mm/mmap:1626 ", "vm: moving mark"), 1);
        KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
        if (!IS_ERR_VALUE(b)) KT_EXPECT_EQ(t, vm_munmap(b, P), 0);
    }
    ignore_result(filp_close(f, nullptr));
}

// A file that cannot be mapped is refused before a fixed mapping takes
// away what it would have replaced.
KTEST_SUITE(driver_without_mmap) {
    file* f = anon_inode_getfile("ktnommap", &no_mmap_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = map_anon(2 * P);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        KT_EXPECT(t, put_u32(a, 0x5eed));
        const unsigned long types[] = {MAP_SHARED, MAP_PRIVATE};
        for (unsigned long type : types) {
            unsigned long r = vm_mmap(f, a, 2 * P, PROT_READ, type | MAP_FIXED, 0);
            KT_EXPECT_EQ(t, static_cast<long>(r), static_cast<long>(-ENODEV));
        }
        vm_area_struct* area = find_vma(us.mm, a);
        u32 v = 0;
        KT_EXPECT(t, area && area->area_start == a && area->area_end == a + 2 * P && !area->vm_file);
        KT_EXPECT(t, get_u32(a, &v) && v == 0x5eed);
    }
    ignore_result(filp_close(f, nullptr));
}

// A file opened read-only maps shared only for reading, and then is no
// shared writer (no later mprotect can make it writable); a private
// writable mapping of it is a copy, charged to the commit counter.
KTEST_SUITE(driver_read_only_file_modes) {
    file* f = anon_inode_getfile("ktreadonly", &fill_later_fops, nullptr, O_RDONLY);
    KT_ASSERT(t, !IS_ERR(f));
    {
        user_space us;
        KT_EXPECT_EQ(t, static_cast<long>(vm_mmap(f, 0, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0)),
                     static_cast<long>(-EACCES));
        unsigned long a = vm_mmap(f, 0, P, PROT_READ, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        unsigned long flags = find_vma(us.mm, a)->vm_flags;
        KT_EXPECT(t, (flags & AREA_MAY_SHARE) && !(flags & (AREA_SHARED | AREA_MAY_WRITE | AREA_ACCOUNTED)));
        KT_EXPECT_EQ(t, sys_mprotect(a, P, PROT_READ | PROT_WRITE), static_cast<long>(-EACCES));
        long before = atomic_read(&vm_committed_as);
        unsigned long b = vm_mmap(f, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(b));
        KT_EXPECT(t, find_vma(us.mm, b)->vm_flags & AREA_ACCOUNTED);
        KT_EXPECT_EQ(t, atomic_read(&vm_committed_as) - before, 2L);
        KT_EXPECT_EQ(t, vm_munmap(b, 2 * P), 0);
        KT_EXPECT_EQ(t, atomic_read(&vm_committed_as), before);
        KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
    }
    ignore_result(filp_close(f, nullptr));
}

// The physical range a driver maps must cover the area from its offset
// on; frames without a descriptor go in raw, those with one as counted
// pages; a kernel thread has no memory to read.
KTEST_SUITE(driver_iomap_and_mixed_frames) {
    page* pages = alloc_pages(gfp_kernel | gfp_zero, 1);
    KT_ASSERT(t, pages);
    file* f = anon_inode_getfile("ktiomap", &fill_later_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        const phys_addr_t phys = static_cast<phys_addr_t>(page_to_pfn(pages)) << PAGE_SHIFT;
        const struct {
            unsigned long area_pages, file_page, len;
            int want;
        } cases[] = {
            {2, 0, 2 * P, 0},
            {2, 0, P + 1, 0},  // the partial page counts
            {2, 0, P, -EINVAL},
            {1, 1, 2 * P, 0},
            {1, 2, 2 * P, -EINVAL},
            {1, 3, 2 * P, -EINVAL},
        };
        for (const auto& c : cases) {
            unsigned long a = vm_mmap(f, 0, c.area_pages * P, PROT_READ, MAP_SHARED, c.file_page * P);
            KT_ASSERT(t, !IS_ERR_VALUE(a));
            vm_area_struct* area = find_vma(us.mm, a);
            bool ok = KT_EXPECT_EQ(t, vm_iomap_memory(area, phys, c.len), c.want);
            unsigned long pfn = 0;
            if (!c.want) ok &= KT_EXPECT(t, !follow_pfn(area, a, &pfn) && pfn == page_to_pfn(pages) + c.file_page);
            if (!ok) pr_err("ktest: iomap %lu pages at %lu of %lu bytes\n", c.area_pages, c.file_page, c.len);
            KT_EXPECT_EQ(t, vm_munmap(a, c.area_pages * P), 0);
        }

        // A mixed area: a page is counted, a device frame is not.
        unsigned long a = vm_mmap(f, 0, 2 * P, PROT_READ, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        vm_area_struct* area = find_vma(us.mm, a);
        down_write(&us.mm->mmap_sem);
        KT_EXPECT_EQ(t, vm_insert_page(area, a, pages), 0);
        KT_EXPECT(t, area->vm_flags & AREA_MIXED_FRAMES);
        const unsigned long device_pfn = 0x10000;  // register space: no descriptor
        KT_EXPECT(t, !pfn_valid(device_pfn));
        KT_EXPECT_EQ(t, vm_insert_mixed(area, a + P, device_pfn), 0);
        KT_EXPECT_EQ(t, vm_insert_mixed(area, a + P, device_pfn), -EBUSY);
        KT_EXPECT_EQ(t, vm_insert_mixed(area, a + 2 * P, device_pfn), -EFAULT);
        up_write(&us.mm->mmap_sem);
        KT_EXPECT_EQ(t, rss(us.mm, RSS_FILE), 1L);
        KT_EXPECT_EQ(t, pte_pfn(pte_of(us.mm, a + P)), device_pfn);
        KT_EXPECT_EQ(t, page_mapcount(pages), 1);
        KT_EXPECT_EQ(t, vm_munmap(a, 2 * P), 0);
        KT_EXPECT_EQ(t, page_mapcount(pages), 0);
        KT_EXPECT_EQ(t, page_count(pages), 1);
    }
    u32 v;
    KT_EXPECT_EQ(t, access_process_vm(&init_task, 0x400000, &v, 4, 0), 0);
    ignore_result(filp_close(f, nullptr));
    __free_pages(pages, 1);
}
