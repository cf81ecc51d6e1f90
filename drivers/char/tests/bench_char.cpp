// Figures: /dev/urandom throughput and the memory a registered device with a
// /dev node costs. Nothing here fails on speed or size.
#include <asm/timex.h>
#include <ulvek/device.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/vmstat.h>
#include <asm/uaccess.h>

namespace {
// Two benchmarks print their figures with printk: one times a single read through urandom_fops,
// the other divides the drop in free pages by the number of devices created. The expectations
// check only that the full byte count and device count were reached.
constexpr unsigned kBytes = 64 * 1024;
constexpr unsigned kDevices = 200;
}  // namespace

KTEST_SUITE(bench_urandom_read) {
    char* buf = static_cast<char*>(kmalloc(kBytes, GFP_KERNEL));
    KT_ASSERT(t, buf);
    mm_segment_t old = get_fs();
    // The read handler gets a kernel buffer where it expects a user pointer, so the address limit
    // is raised for the call and put back afterwards.
    set_fs(KERNEL_DS);
    u32 start = static_cast<u32>(get_cycles());
    long n = urandom_fops.read(nullptr, buf, kBytes, nullptr);
    // Unsigned 32-bit subtraction stays right if the counter wraps once between the samples.
    u32 delta = static_cast<u32>(get_cycles()) - start;
    set_fs(old);
    KT_EXPECT_EQ(t, n, static_cast<long>(kBytes));
    // Count runs at half the instruction rate.
    printk(KERN_INFO "bench: /dev/urandom read %u bytes: %u instructions/byte\n", kBytes, delta * 2 / kBytes);
    kfree(buf);
}

KTEST_SUITE(bench_memory_per_device) {
    class_* cls = class_create(nullptr, "kt-bench");
    KT_ASSERT(t, !IS_ERR(cls));
    // Static keeps 200 pointers off the kernel stack.
    static device* devs[kDevices];
    long before = global_page_state(NR_FREE_PAGES);
    unsigned made = 0;
    for (; made < kDevices; made++) {
        devs[made] = device_create(cls, nullptr, MKDEV(242, made), nullptr, "kt-bench%u", made);
        // The failed slot holds an error pointer and is not counted in made, so the unregister
        // loop never touches it.
        if (IS_ERR(devs[made])) break;
    }
    // The count is system-wide and in whole pages: with 4096-byte pages, 50 fewer over 200 devices
    // gives 1024 bytes each.
    long after = global_page_state(NR_FREE_PAGES);
    KT_EXPECT_EQ(t, made, kDevices);
    printk(KERN_INFO "bench: memory per registered class device with a /dev node: %ld bytes (%u devices)\n",
           (before - after) * static_cast<long>(PAGE_SIZE) / static_cast<long>(made ? made : 1), made);
    for (unsigned i = 0; i < made; i++) device_unregister(devs[i]);
    class_destroy(cls);
}
