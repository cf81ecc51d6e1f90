// Consoles: the registry, the "console=" choice, the console lock, and the
// writer that prints the log buffer's records on every enabled console.
// Whoever holds the console lock prints for everyone: a CPU that finds it
// taken only stores its record, and the holder picks it up before letting
// go, so lines from the two CPUs never interleave.
#include "internal.h"

#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/console.h>
#include <ulvek/cpu.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/moduleparam.h>
#include <ulvek/percpu.h>
#include <ulvek/sched.h>
#include <ulvek/kernel.h>
#include <ulvek/semaphore.h>
#include <ulvek/smp.h>
#include <asm/processor.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

extern "C" {
console* console_drivers;
EXPORT_SYMBOL(console_drivers);
int console_set_on_cmdline;
EXPORT_SYMBOL(console_set_on_cmdline);
bool console_suspend_enabled = true;
EXPORT_SYMBOL(console_suspend_enabled);
void (*early_console_write)(const char* s, unsigned int n);
}

constinit DECLARE_WAIT_QUEUE_HEAD(log_wait);

module_param_prefixed(printk, console_suspend, console_suspend_enabled, bool, 0644);

namespace {
constexpr int MAX_CMDLINECONSOLES = 8;
struct console_cmdline {
    char name[16];
    int index;
    char* options;
};
constinit console_cmdline console_cmdline_[MAX_CMDLINECONSOLES];
constinit int selected_console = -1;
constinit int preferred_console = -1;

constinit DEFINE_SEMAPHORE(console_sem);  // guards: console_drivers, the console position's output
constinit bool console_locked;
// The CPU that holds console_sem, or NO_OWNER: an oops must know whether it
// interrupted its own CPU's console output.
constexpr u32 NO_OWNER = ~0u;
constinit volatile u32 console_owner = NO_OWNER;
// During an oops, spins to wait for the other CPU before printing anyway:
// far longer than one record takes to write, short enough that a CPU
// stopped while holding the lock cannot silence a panic.
constexpr u32 OOPS_WAIT_SPINS = 1u << 22;
constinit bool console_suspended;
constinit bool console_may_schedule;
constinit console* exclusive_console;
constinit bool keep_bootcon;
constinit u64 seen_seq;
constinit char text[CONSOLE_TEXT_SIZE];

// The platform's early output as a boot console.
void early_con_write(console*, const char* s, unsigned n) {
    if (auto w = read_once(early_console_write)) w(s, n);
}
constinit console early_con = {
    .name = "early",
    .write = early_con_write,
    .flags = CONSOLE_F_BOOT | CONSOLE_F_REPLAY | CONSOLE_F_OFFLINE_OK,
    .index = 0,
};

void call_console_drivers(int level, const char* s, size_t len) {
    if (level >= console_level && !ignore_loglevel) return;
    // A test that borrows the early hook after boot captures all output.
    if (early_console_write && !(early_con.flags & CONSOLE_F_ENABLED)) {
        early_console_write(s, static_cast<unsigned>(len));
        return;
    }
    bool online = cpu_online(smp_processor_id());
    for (console* c = console_drivers; c; c = c->next) {
        if (exclusive_console && c != exclusive_console) continue;
        if (!(c->flags & CONSOLE_F_ENABLED) || !c->write) continue;
        if (!online && !(c->flags & CONSOLE_F_OFFLINE_OK)) continue;
        c->write(c, s, static_cast<unsigned>(len));
    }
}

void console_cont_flush() {
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    int level = 0;
    size_t len = cont_print_text(text, sizeof(text), &level);
    spin_unlock(&logbuf_lock);
    if (len) call_console_drivers(level, text, len);
    local_irq_restore(flags);
}

bool console_trylock_inline() {
    if (down_trylock(&console_sem)) return false;
    if (console_suspended) {
        up(&console_sem);
        return false;
    }
    console_owner = smp_processor_id();
    console_locked = true;
    console_may_schedule = false;
    return true;
}

// "ttyS0,115200n8", "ttyS1", or a bare number for a serial line.
int __init console_setup(char* str) {
    char buf[20];
    if (isdigit(*str)) {
        strcpy(buf, "ttyS");
        strlcpy(buf + 4, str, 16);
    } else {
        strlcpy(buf, str, sizeof(buf));
    }
    char* options = strchr(str, ',');
    if (options) *options++ = 0;
    if (char* comma = strchr(buf, ',')) *comma = 0;
    char* s = buf;
    while (*s && !isdigit(*s)) s++;
    int idx = *s ? static_cast<int>(simple_strtoul(s, nullptr, 10)) : 0;
    *s = 0;
    ignore_result(add_preferred_console(buf, idx, options));
    console_set_on_cmdline = 1;
    return 1;
}
__setup("console=", console_setup);

int __init keep_bootcon_setup(char*) {
    keep_bootcon = true;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

int __init console_suspend_disable(char*) {
    console_suspend_enabled = false;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);

int console_cpu_notify(notifier*, unsigned long action, void*) {
    switch (action) {
    case CPU_ONLINE:
    case CPU_DEAD:
    case CPU_DOWN_FAILED:
    case CPU_UP_CANCELED:
        console_lock();
        console_unlock();
    }
    return NOTIFY_OK;
}
constinit notifier console_cpu_nb = {console_cpu_notify, nullptr, 0};

int __init printk_late_init() {
    for (console* c = console_drivers; c;) {
        console* next = c->next;
        if ((c->flags & CONSOLE_F_BOOT) && !keep_bootcon) ignore_result(unregister_console(c));
        c = next;
    }
    register_cpu_notifier(&console_cpu_nb);
    return 0;
}
late_initcall(printk_late_init);
}  // namespace

void console_sem_reinit() { sema_init(&console_sem, 1); }

void console_lock() {
    down(&console_sem);
    if (console_suspended) return;
    console_owner = smp_processor_id();
    console_locked = true;
    console_may_schedule = true;
}

int console_trylock() { return console_trylock_inline(); }

// Screens that blank (a framebuffer console) are shown again, e.g. at
// the end of an oops report; during one, only if the lock is free.
void console_unblank() {
    if (oops_in_progress) {
        if (down_trylock(&console_sem) != 0) return;
    } else {
        down(&console_sem);
    }
    console_locked = true;
    console_may_schedule = false;
    for (console* c = console_drivers; c; c = c->next)
        if ((c->flags & CONSOLE_F_ENABLED) && c->unblank) c->unblank();
    console_unlock();
}
int is_console_locked() { return console_locked; }

void console_unlock() {
    if (console_suspended) {
        up(&console_sem);
        return;
    }
    console_may_schedule = false;
    console_cont_flush();
    bool wake_klogd = false;
    unsigned long flags;
    for (;;) {
        for (;;) {
            spin_lock_irqsave(&logbuf_lock, flags);
            if (seen_seq != log_next_seq) {
                wake_klogd = true;
                seen_seq = log_next_seq;
            }
            size_t len = 0;
            if (console_seq < log_first_seq) {
                len = static_cast<size_t>(snprintf(text, sizeof(text), "** %u printk messages dropped ** ",
                                                   static_cast<unsigned>(log_first_seq - console_seq)));
                console_seq = log_first_seq;
                console_idx = log_first_idx;
                console_prev = 0;
            }
            if (console_seq == log_next_seq) break;
            log_record* r = log_from_idx(console_idx);
            if (log_flags_of(r) & LOG_FLAG_NO_CONSOLE) {
                // Printed from the continuation buffer; a replay prints it.
                r->flags_level = static_cast<u8>(r->flags_level & ~LOG_FLAG_NO_CONSOLE);
                console_idx = log_next(console_idx);
                console_seq++;
                console_prev = log_flags_of(r);
                spin_unlock_irqrestore(&logbuf_lock, flags);
                continue;
            }
            int level = static_cast<int>(log_level_of(r));
            len += msg_print_text(r, console_prev, false, text + len, sizeof(text) - len);
            console_idx = log_next(console_idx);
            console_seq++;
            console_prev = log_flags_of(r);
            spin_unlock(&logbuf_lock);
            call_console_drivers(level, text, len);
            local_irq_restore(flags);
        }
        console_locked = false;
        console_owner = NO_OWNER;
        exclusive_console = nullptr;
        spin_unlock(&logbuf_lock);
        up(&console_sem);
        // A record stored while the lock was held: print it too.
        spin_lock(&logbuf_lock);
        bool retry = console_seq != log_next_seq;
        spin_unlock_irqrestore(&logbuf_lock, flags);
        if (!retry || !console_trylock_inline()) break;
    }
    if (wake_klogd) wake_up_klogd();
}

// Holder gone or stuck during an oops: take the lock by force.
bool console_trylock_oops() {
    if (!oops_in_progress) return false;
    for (u32 spins = 0; console_owner != smp_processor_id() && spins < OOPS_WAIT_SPINS; spins++) {
        if (console_trylock_inline()) return true;
        cpu_relax();
    }
    console_sem_reinit();
    return console_trylock_inline();
}

void console_emit_pending() {
    if (!console_trylock_inline() && !console_trylock_oops()) return;
    bool any_anytime = false;
    for (console* c = console_drivers; c; c = c->next) any_anytime |= (c->flags & CONSOLE_F_OFFLINE_OK) != 0;
    if (cpu_online(smp_processor_id()) || any_anytime || early_console_write) {
        console_unlock();
    } else {
        console_locked = false;
        console_owner = NO_OWNER;
        up(&console_sem);
    }
}

void console_conditional_schedule() {
    if (console_may_schedule) cond_resched();
}

void console_stop(console* co) {
    console_lock();
    co->flags &= ~CONSOLE_F_ENABLED;
    console_unlock();
}

void console_start(console* co) {
    console_lock();
    co->flags |= CONSOLE_F_ENABLED;
    console_unlock();
}

void console_list_walk(void (*fn)(console* co, void* arg), void* arg) {
    console_lock();
    for (console* c = console_drivers; c; c = c->next) fn(c, arg);
    console_unlock();
}

tty_driver* console_device(int* index) {
    tty_driver* driver = nullptr;
    console_lock();
    for (console* c = console_drivers; c; c = c->next) {
        if (!c->device) continue;
        driver = c->device(c, index);
        if (driver) break;
    }
    console_unlock();
    return driver;
}

void suspend_console() {
    if (!console_suspend_enabled) return;
    printk("Suspending console(s) (use no_console_suspend to debug)\n");
    console_lock();
    console_suspended = true;
    up(&console_sem);
}

void resume_console() {
    if (!console_suspend_enabled) return;
    down(&console_sem);
    console_suspended = false;
    console_unlock();
}

void register_early_console(void (*write)(const char* s, unsigned int n)) {
    early_console_write = write;
    if (!(early_con.flags & CONSOLE_F_ENABLED)) register_console(&early_con);
}

int add_preferred_console(const char* name, int idx, char* options) {
    // The last choice is the one that counts: it always takes the first slot.
    console_cmdline* c = &console_cmdline_[0];
    strlcpy(c->name, name, sizeof(c->name));
    c->index = idx;
    c->options = options;
    selected_console = 0;
    return 0;
}

int update_console_cmdline(const char* name, int idx, const char* name_new, int idx_new, char* options) {
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_[i].name[0]; i++) {
        console_cmdline* c = &console_cmdline_[i];
        if (strcmp(c->name, name) == 0 && c->index == idx) {
            strlcpy(c->name, name_new, sizeof(c->name));
            c->index = idx_new;
            c->options = options;
            return i;
        }
    }
    return -1;
}

void register_console(console* newcon) {
    for (console* c = console_drivers; c; c = c->next) {
        if (c == newcon) {
            WARN(1, "console '%s%d' already registered\n", c->name, c->index);
            return;
        }
    }
    if (newcon->flags & CONSOLE_F_BOOT) {
        for (console* c = console_drivers; c; c = c->next) {
            if (!(c->flags & CONSOLE_F_BOOT)) {
                pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
                return;
            }
        }
    }
    console* bcon = (console_drivers && (console_drivers->flags & CONSOLE_F_BOOT)) ? console_drivers : nullptr;
    if (!console_drivers || bcon || preferred_console < 0) preferred_console = selected_console;
    if (newcon->early_setup) newcon->early_setup();

    if (preferred_console < 0) {
        if (newcon->index < 0) newcon->index = 0;
        if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
            newcon->flags |= CONSOLE_F_ENABLED;
            if (newcon->device) {
                newcon->flags |= CONSOLE_F_PREFERRED;
                preferred_console = 0;
            }
        }
    }
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_[i].name[0]; i++) {
        console_cmdline* c = &console_cmdline_[i];
        if (strcmp(c->name, newcon->name) != 0) continue;
        if (newcon->index >= 0 && newcon->index != c->index) continue;
        // The slot's index is given before setup, and setup has the last
        // word: a driver that maps an index it has no port for onto one it
        // has (console=ttyS5 on a four-port UART) must not get it back,
        // or its writes reach a port that does not exist.
        if (newcon->index < 0) newcon->index = static_cast<short>(c->index);
        if (newcon->setup && newcon->setup(newcon, c->options) != 0) break;
        newcon->flags |= CONSOLE_F_ENABLED;
        if (i == selected_console) {
            newcon->flags |= CONSOLE_F_PREFERRED;
            preferred_console = selected_console;
        }
        break;
    }
    if (!(newcon->flags & CONSOLE_F_ENABLED)) return;

    // The boot console showed the old records already.
    if (bcon && (newcon->flags & (CONSOLE_F_PREFERRED | CONSOLE_F_BOOT)) == CONSOLE_F_PREFERRED)
        newcon->flags &= ~CONSOLE_F_REPLAY;

    console_lock();
    if ((newcon->flags & CONSOLE_F_PREFERRED) || !console_drivers) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next) newcon->next->flags &= ~CONSOLE_F_PREFERRED;
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    if (newcon->flags & CONSOLE_F_REPLAY) {
        unsigned long flags;
        spin_lock_irqsave(&logbuf_lock, flags);
        console_seq = syslog_seq;
        console_idx = syslog_idx;
        console_prev = syslog_prev;
        spin_unlock_irqrestore(&logbuf_lock, flags);
        exclusive_console = newcon;
    }
    console_unlock();
    console_sysfs_notify();
    // Boot consoles go first: they often drive the same port, and the
    // line below would come out twice.
    if (bcon && (newcon->flags & (CONSOLE_F_PREFERRED | CONSOLE_F_BOOT)) == CONSOLE_F_PREFERRED && !keep_bootcon) {
        for (console* c = console_drivers; c;) {
            console* next = c->next;
            if (c->flags & CONSOLE_F_BOOT) ignore_result(unregister_console(c));
            c = next;
        }
    }
    pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CONSOLE_F_BOOT) ? "boot" : "", newcon->name,
            newcon->index);
}

int unregister_console(console* co) {
    int res = 1;
    console_lock();
    for (console** p = &console_drivers; *p; p = &(*p)->next) {
        if (*p == co) {
            *p = co->next;
            res = 0;
            break;
        }
    }
    if (!res && (co->flags & CONSOLE_F_PREFERRED) && console_drivers) console_drivers->flags |= CONSOLE_F_PREFERRED;
    co->flags &= ~CONSOLE_F_ENABLED;
    if (co == &early_con) early_console_write = nullptr;
    console_unlock();
    console_sysfs_notify();
    // Said once the console is off the list, so it is not printed on it.
    if (!res)
        pr_info("%sconsole [%s%d] disabled\n", (co->flags & CONSOLE_F_BOOT) ? "boot" : "", co->name, co->index);
    return res;
}

namespace {
// Bit 0: wake the log readers; bit 1: flush the log to the consoles.
enum : unsigned long { PRINTK_PENDING_WAKEUP = 1, PRINTK_PENDING_OUTPUT = 2 };
constinit per_cpu_var<unsigned long> printk_pending = {};

void wake_up_klogd_work_func(irq_work*) {
    unsigned long pending = xchg(&this_cpu(printk_pending), 0UL);
    if ((pending & PRINTK_PENDING_OUTPUT) && console_trylock_inline()) console_unlock();
    if (pending & PRINTK_PENDING_WAKEUP) wake_up_interruptible(&log_wait);
}

constinit per_cpu_var<irq_work> wake_up_klogd_work = {};

irq_work* klogd_work() {
    irq_work* w = &this_cpu(wake_up_klogd_work);
    if (!w->func) {
        init_irq_work(w, wake_up_klogd_work_func);
        w->flags = IRQ_WORK_LAZY;
    }
    return w;
}
}  // namespace

void wake_up_klogd() {
    unsigned long flags;
    local_irq_save(flags);
    if (waitqueue_active(&log_wait)) {
        this_cpu(printk_pending) |= PRINTK_PENDING_WAKEUP;
        irq_work_queue(klogd_work());
    }
    local_irq_restore(flags);
}

int printk_deferred(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    unsigned long flags;
    local_irq_save(flags);
    int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
    this_cpu(printk_pending) |= PRINTK_PENDING_OUTPUT;
    irq_work_queue(klogd_work());
    local_irq_restore(flags);
    va_end(args);
    return r;
}

// Screen drivers in modules bind consoles under the lock.
EXPORT_SYMBOL(console_lock);
EXPORT_SYMBOL(console_unlock);
