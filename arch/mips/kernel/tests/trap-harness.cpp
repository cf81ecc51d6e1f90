// Guarded kernel calls for the trap tests: die() comes back here.
#include "trap-harness.h"

#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <ulvek/kernel.h>
#include <ulvek/preempt.h>
#include <ulvek/string.h>

extern "C" {
extern void (*die_exit_hook)(int sig);
extern int console_printk[4];
}

namespace trap_harness {

namespace {

constinit trap_jmp_buf jmp;
constinit bool irqs_off_at_exit;
constinit char* log_buf;
constinit unsigned log_len, log_cap;

// One byte is held back for the NUL, so a 16384-byte log keeps at most 16383 characters; further
// text is dropped and the log stays a terminated string after each call.
void capture(const char* s, unsigned n) {
    for (unsigned i = 0; i < n && log_len + 1 < log_cap; i++) log_buf[log_len++] = s[i];
    log_buf[log_len] = '\0';
}

void back_to_test(int sig) {
    irqs_off_at_exit = irqs_disabled();
    // Bit 8 keeps the value nonzero even for signal 0, so run_kernel can tell it from the first
    // return: signal 11 comes back as 0x10b and is masked to 11.
    trap_jmp_resume(&jmp, 0x100 | sig);
}

}  // namespace

console_capture::console_capture(char* log, unsigned log_size)
    : old_console_(early_console_write), old_loglevel_(console_level) {
    log_buf = log;
    log_cap = log_size;
    log_len = 0;
    log[0] = '\0';
    // Installed last, since capture writes through log_buf as soon as a message arrives.
    early_console_write = capture;
}

console_capture::~console_capture() {
    early_console_write = old_console_;
    console_level = old_loglevel_;
}

outcome run_kernel(u32 (*fn)(u32, u32), u32 a, u32 b, char* log, unsigned log_size) {
    unsigned long flags = arch_local_irq_save();
    mm_segment_t fs = get_fs();
    u32 preempt = current_thread_info()->preempt_count;
    console_capture keep(log, log_size);
    die_exit_hook = back_to_test;

    outcome o = {false, 0, 0, false};
    int r = trap_jmp_save(&jmp);
    if (r == 0) {
        o.value = fn(a, b);
    } else {
        o.died = true;
        o.exit_sig = r & 0xff;
        o.irqs_off_at_exit = irqs_off_at_exit;
    }

    // A death abandons fn's frames before they can undo anything, so the preempt count, address
    // limit and interrupt state are put back here. The hook goes first: jmp is valid only while
    // this frame is live.
    die_exit_hook = nullptr;
    current_thread_info()->preempt_count = preempt;
    set_fs(fs);
    arch_local_irq_restore(flags);
    return o;
}

bool find_line(const char* log, const char* prefix, char* out, unsigned out_size) {
    size_t n = strlen(prefix);
    for (const char* p = log; *p;) {
        const char* end = strchr(p, '\n');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len >= n && strncmp(p, prefix, n) == 0) {
            // A longer line is cut to leave room for the NUL; out_size must be at least 1.
            size_t c = len < out_size - 1 ? len : out_size - 1;
            memcpy(out, p, c);
            out[c] = '\0';
            return true;
        }
        p += len + (end ? 1 : 0);
    }
    return false;
}

}  // namespace trap_harness
