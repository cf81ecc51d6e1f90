// Copies between kernel addresses that may not be mapped (a debugger's or
// an oops report's look at memory): a fault ends the copy instead of the
// kernel.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/preempt.h>

namespace {

// With the kernel's address limit and the count raised, a fault is fixed
// up at once, never slept on.
template <typename Copy>
long probe_copy(Copy copy) {
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    preempt_count_add(1);
    unsigned long left = copy();
    preempt_count_sub(1);
    set_fs(old_fs);
    return left ? -EFAULT : 0;
}

}  // namespace

extern "C" {

long __probe_kernel_read(void* dst, const void* src, size_t size) {
    return probe_copy([&] { return __copy_from_user_inatomic(dst, src, size); });
}
EXPORT_SYMBOL_GPL(__probe_kernel_read);

long probe_kernel_write(void* dst, const void* src, size_t size) {
    return probe_copy([&] { return __copy_to_user(dst, src, size); });
}
EXPORT_SYMBOL_GPL(probe_kernel_write);

}  // extern "C"
