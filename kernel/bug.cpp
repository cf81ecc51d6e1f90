// Warning reports and fatal assertions.
#include <stdarg.h>

#include <asm/break.h>
#include <asm/traps.h>

#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/panic.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

extern "C" [[gnu::weak]] void print_modules();

namespace {

void warn_slowpath_common(const char* file, int line, void* caller, unsigned taint, const char* fmt,
                          va_list* args) {
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    printk(KERN_WARNING "WARNING: CPU: %u PID: %d at %s:%d %pS()\n", smp_processor_id(), current ? current->pid : 0,
           file, line, caller);
    if (fmt) vprintk(fmt, *args);
    if (panic_on_warn) {
        // The panic's own warnings must not panic again.
        panic_on_warn = 0;
        panic("panic_on_warn set ...\n");
    }
    if (print_modules) print_modules();
    dump_stack();
    print_oops_end_marker();
    add_taint(taint, LOCKDEP_STILL_OK);
}

}  // namespace

void warn_slowpath_null(const char* file, int line) {
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, fmt, &args);
    va_end(args);
}

void warn_slowpath_fmt_taint(const char* file, int line, unsigned taint, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), taint, fmt, &args);
    va_end(args);
}

namespace {
// Set while the trap of a failed assertion prints its report.
constinit int bug_reporting;
}  // namespace

void bug_slowpath(const char* file, int line) {
    printk(KERN_EMERG "Kernel bug detected at %s:%d!\n", file, line);
    // The assertion trap reports the registers at this very point, the
    // task, the modules, the stack and the calls that led here. Before
    // the trap vectors exist it would only stop the processor.
    if (ebase && !__atomic_exchange_n(&bug_reporting, 1, __ATOMIC_SEQ_CST)) bug_trap();
    panic("Kernel bug detected");
}

void bug_report_done() {
    // State the assertion found broken may be shared by every task: the
    // system stops rather than ending only the task that tripped on it.
    if (__atomic_load_n(&bug_reporting, __ATOMIC_SEQ_CST)) panic("Kernel bug detected");
}
