// Copies between kernel addresses that may not be mapped (a debugger's or
// an oops report's look at memory): a fault ends the copy instead of the
// kernel.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/preempt.h>

extern "C" {

long __probe_kernel_read(void* dst, const void* src, size_t size) {
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    // With the count raised a fault is fixed up at once, never slept on.
    preempt_count_add(1);
    unsigned long left = __copy_from_user_inatomic(dst, src, size);
    preempt_count_sub(1);
    set_fs(old_fs);
    return left ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(__probe_kernel_read);

long probe_kernel_write(void* dst, const void* src, size_t size) {
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    preempt_count_add(1);
    unsigned long left = __copy_to_user(dst, src, size);
    preempt_count_sub(1);
    set_fs(old_fs);
    return left ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(probe_kernel_write);

}  // extern "C"
