// Panic, the oops bracket, warnings and the taint mask.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/debug_locks.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmsg_dump.h>
#include <ulvek/panic.h>
#include <ulvek/params.h>
#include <ulvek/random.h>
#include <ulvek/reboot.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

extern "C" {
// Above 0: seconds to wait before the restart. Below 0: restart at once. 0: stay halted.
int panic_timeout;
int panic_on_oops;
int panic_on_warn;
// Length in seconds of the pause made in do_oops_enter_exit; 0 turns it off.
int pause_on_oops;
int oops_in_progress;
EXPORT_SYMBOL(oops_in_progress);
constinit atomic_notifier_chain panic_notifier_list = ATOMIC_NOTIFIER_INIT;
EXPORT_SYMBOL(panic_notifier_list);
// Called with a state that alternates 1, 0, 1; returns the milliseconds it used up, which
// panic_wait adds to its count.
long (*panic_blink)(int state);
EXPORT_SYMBOL(panic_blink);
unsigned long tainted_mask;
// Weak, so its address is null when nothing defines it; panic tests for that before the call.
[[gnu::weak]] void smp_send_stop();
}

core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);

namespace {

struct taint_letter {
    u8 bit;
    char set;
};

// One row per bit 1 to 15, in bit order; a clear bit prints a blank.
constexpr taint_letter tnts[] = {
    {TAINT_FORCED_MODULE, 'F'},       {TAINT_CPU_OUT_OF_SPEC, 'S'},  {TAINT_FORCED_RMMOD, 'R'},
    {TAINT_MACHINE_CHECK, 'M'},       {TAINT_BAD_PAGE, 'B'},         {TAINT_USER, 'U'},
    {TAINT_DIE, 'D'},                 {TAINT_OVERRIDDEN_ACPI_TABLE, 'A'}, {TAINT_WARN, 'W'},
    {TAINT_CRAP, 'C'},                {TAINT_FIRMWARE_WORKAROUND, 'I'},   {TAINT_OOT_MODULE, 'O'},
    {TAINT_UNSIGNED_MODULE, 'E'},     {TAINT_SOFTLOCKUP, 'L'},       {TAINT_LIVEPATCH, 'K'},
};

DEFINE_SPINLOCK(panic_lock);         // guards: the panic sequence, one CPU
DEFINE_SPINLOCK(pause_on_oops_lock);  // guards: pause_on_oops_flag, spin_counter
constinit int pause_on_oops_flag;
constinit int spin_counter;
constinit u64 oops_id;

long no_blink(int) { return 0; }

// The wait of a panic: 100 ms steps, blinking every 200 ms of the count.
void panic_wait(long total_ms) {
    // With no_blink and a total of 1000 this makes ten delays and calls the blinker at 0, 200,
    // 400, 600 and 800. A blinker that takes 40 ms moves the count to 40 and its next turn to 240.
    // A negative total never ends.
    long i_next = 0;
    int state = 0;
    for (long i = 0; total_ms < 0 || i < total_ms; i += 100) {
        if (i >= i_next) {
            i += panic_blink(state ^= 1);
            i_next = i + 200;
        }
        mdelay(100);
    }
}

void do_oops_enter_exit() {
    if (!pause_on_oops) return;
    unsigned long flags;
    spin_lock_irqsave(&pause_on_oops_lock, flags);
    // The first caller only raises the flag and goes on. The next one, be it the same CPU leaving
    // its oops or another entering, does the counting: with pause_on_oops at 5 it delays five
    // times one second, then lowers the flag. Callers that arrive meanwhile wait in the last
    // branch.
    if (!pause_on_oops_flag) {
        pause_on_oops_flag = 1;
    } else if (!spin_counter) {
        spin_counter = pause_on_oops;
        do {
            // Only the lock is let go during the delay, so the waiting CPUs can read spin_counter;
            // interrupts stay off on this one throughout.
            spin_unlock(&pause_on_oops_lock);
            mdelay(1000);
            spin_lock(&pause_on_oops_lock);
        } while (--spin_counter);
        pause_on_oops_flag = 0;
    } else {
        while (spin_counter) {
            spin_unlock(&pause_on_oops_lock);
            mdelay(1);
            spin_lock(&pause_on_oops_lock);
        }
    }
    spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

int __init oops_setup(char* s) {
    if (!s) return -EINVAL;
    // Any other value is accepted and changes nothing.
    if (strcmp(s, "panic") == 0) panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_setup);

int __init crash_kexec_post_notifiers_setup(char*) { return 0; }
early_param("crash_kexec_post_notifiers", crash_kexec_post_notifiers_setup);

int init_oops_id() {
    // Seeds on first use, so an oops that comes before the late initcall still gets a random id.
    // Every call then steps it, which gives successive end markers different ids.
    if (!oops_id) oops_id = (static_cast<u64>(prandom_u32()) << 32) | prandom_u32();
    oops_id++;
    return 0;
}
late_initcall(init_oops_id);

}  // namespace

void panic_smp_self_stop() {
    for (;;) {
    }
}

void panic(const char* fmt, ...) {
    static char buf[1024];
    // Comes before the trylock: an interrupt handler that panicked on this CPU with the lock taken
    // would spin for ever and the first panic would never finish.
    local_irq_disable();
    // The lock is never released, so buf has one writer and stays valid for the notifiers. Any
    // later panic stops here.
    if (!spin_trylock(&panic_lock)) panic_smp_self_stop();

    if (console_level) console_level = 15;
    bust_spinlocks(1);
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    pr_emerg("Kernel panic - not syncing: %s\n", buf);

    if (smp_send_stop) smp_send_stop();
    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
    kmsg_dump(KMSG_DUMP_PANIC);
    bust_spinlocks(0);

    if (!panic_blink) panic_blink = no_blink;
    if (panic_timeout > 0) {
        pr_emerg("Rebooting in %d seconds..", panic_timeout);
        panic_wait(static_cast<long>(panic_timeout) * 1000);
    }
    // Reached after the wait for a positive timeout, directly for a negative one.
    if (panic_timeout != 0) emergency_restart();

    pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
    local_irq_enable();
    // With nothing to blink the wait is idle: the processor sleeps until
    // an interrupt instead of counting out delays for ever.
    if (panic_blink == no_blink) {
        for (;;) __asm__ __volatile__("wait" ::: "memory");
    }
    panic_wait(-1);
    for (;;) {
    }
}

void add_taint(unsigned flag, lockdep_ok lockdep) {
    if (lockdep == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        pr_warn("Disabling lock debugging due to kernel taint\n");
    // flag is a bit number, not a mask. The atomic or keeps bits that two CPUs set at once, and no
    // code here clears one.
    __atomic_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_SEQ_CST);
}

int test_taint(unsigned flag) { return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1; }

unsigned long get_taint() { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

const char* print_tainted() {
    // Shared by all callers and overwritten by the next call. The longest text is 9 characters of
    // prefix, 15 letters and the terminator, 25 bytes in all.
    static char buf[26];
    unsigned long mask = get_taint();
    if (!mask) return "Not tainted";
    char* s = buf + scnprintf(buf, sizeof(buf), "Tainted: ");
    for (const taint_letter& t : tnts) *s++ = (mask >> t.bit) & 1 ? t.set : ' ';
    *s = '\0';
    return buf;
}

// Read without the lock, so the answer may be out of date by the time it is used.
int oops_may_print() { return pause_on_oops_flag == 0; }

void oops_enter() {
    debug_locks_off();
    do_oops_enter_exit();
}

void print_oops_end_marker() {
    init_oops_id();
    pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

void oops_exit() {
    do_oops_enter_exit();
    print_oops_end_marker();
    // Dumped after the marker is printed, so the marker can be part of the dumped log.
    kmsg_dump(KMSG_DUMP_OOPS);
    bug_report_done();
}
