// Panic: the kernel cannot go on.
#include <asm/irqflags.h>
#include <ulvek/kernel.h>
#include <ulvek/params.h>
#include <ulvek/reboot.h>

extern "C" {
int panic_timeout;
int oops_in_progress;
}

core_param(panic, panic_timeout, int, 0644);

void panic(const char* fmt, ...) {
    static char buf[1024];
    local_irq_disable();

    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    pr_emerg("Kernel panic - not syncing: %s\n", buf);

    if (panic_timeout != 0) {
        // A negative time restarts at once.
        if (panic_timeout > 0) {
            pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
            for (int i = 0; i < panic_timeout * 1000; i += 100) mdelay(100);
        }
        emergency_restart();
    }
    pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
    for (;;) {
    }
}
