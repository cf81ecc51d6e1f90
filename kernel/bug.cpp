// Warning reports and fatal assertions.
#include <stdarg.h>

#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

namespace {
__always_inline void warn_header(const char* file, int line, void* site) {
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    printk(KERN_WARNING "WARNING: CPU: %u PID: %d at %s:%d %pS()\n", smp_processor_id(),
           current ? current->pid : 0, file, line, site);
}
void warn_footer() { printk(KERN_WARNING "---[ end trace ]---\n"); }
}  // namespace

void warn_slowpath_null(const char* file, int line) {
    warn_header(file, line, __builtin_return_address(0));
    warn_footer();
}

void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...) {
    warn_header(file, line, __builtin_return_address(0));
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
    warn_footer();
}

void bug_slowpath(const char* file, int line) {
    printk(KERN_EMERG "Kernel bug detected at %s:%d!\n", file, line);
    panic("Kernel bug detected");
}
