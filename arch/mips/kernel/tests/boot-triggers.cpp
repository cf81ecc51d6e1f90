// Faults on request for the boot tests: "ktest_fault=panic" panics,
// "ktest_fault=bug" fails an assertion,
// "ktest_fault=warn" warns twice (the second report shows the taint of the
// first), "ktest_fault=kthread-oops" makes a kernel thread fault (it dies,
// the boot goes on), "ktest_fault=cache-error" has the simulator's test
// device (--test-irq-device) report a cache error on this CPU, and
// "ktest_fault=nmi" has it raise an NMI on a kernel thread's CPU (the
// platform's handler runs, the report ends the thread, the boot goes on),
// during start-up of the test image.
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <ulvek/bug.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "boot-triggers.h"

namespace {

constinit const char* fault_request;

int __init fault_setup(char* str) {
    fault_request = str;
    return 1;
}
__setup("ktest_fault=", fault_setup);

// A range of the mapped kernel segment reserved with no pages behind it
// (any fixed address there may since have been mapped by the kernel's own
// allocations): reading it is a paging-request oops.
int faulting_thread(void* unmapped) {
    return static_cast<int>(*static_cast<volatile u32*>(unmapped));
}

}  // namespace

// Runs fn in a kernel thread on CPU 0 and waits for it to end.
void run_to_its_end(int (*fn)(void*), void* arg, const char* name) {
    task_struct* k = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(k)) return;
    kthread_bind(k, 0);
    get_task_struct(k);
    wake_up_process(k);
    while (!k->exit_state) schedule_timeout_uninterruptible(1);
    pr_info("ktest_fault: thread %d ended with exit code %d, start-up goes on\n", k->pid, k->exit_code);
    put_task_struct(k);
}

namespace {

void oops_in_kernel_thread() {
    vmalloc_area* hole = get_vm_area(PAGE_SIZE, KVA_IOREMAP);
    if (!hole) return;
    run_to_its_end(faulting_thread, hole->addr, "ktest-oops");
    free_vm_area(hole);
}

// The test device's cache-error register in the chip's register window,
// and a CacheErr value: a primary data-cache fault (bit 31), data error
// (ED, bit 29), at index 0x123.
constexpr unsigned long kTestDeviceCacheErr = 0x90ff0020;
constexpr u32 kCacheErrValue = 0xa0000123;

void report_cache_error() {
    *reinterpret_cast<volatile u32*>(kTestDeviceCacheErr) = kCacheErrValue;
    pr_err("ktest_fault: no cache error came\n");
}

int __init fault_trigger() {
    if (!fault_request) return 0;
    if (strcmp(fault_request, "panic") == 0) panic("forced by ktest_fault");
    if (strcmp(fault_request, "bug") == 0) BUG();
    if (strcmp(fault_request, "warn") == 0) {
        for (int i = 0; i < 2; i++) WARN(1, "forced warning %d\n", i);
    }
    if (strcmp(fault_request, "kthread-oops") == 0) oops_in_kernel_thread();
    if (strcmp(fault_request, "cache-error") == 0) report_cache_error();
    return 0;
}
device_initcall(fault_trigger);

}  // namespace
