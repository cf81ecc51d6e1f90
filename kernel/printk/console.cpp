// The console registry: drivers offer consoles, "console=" chooses which
// carry the log; the first chosen one becomes /dev/console.
#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <ulvek/console.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

console* console_drivers;

namespace {

constexpr int MAX_CMDLINECONSOLES = 8;
struct console_cmdline {
    char name[16];
    int index;
    char* options;
};
constinit console_cmdline console_cmdline_[MAX_CMDLINECONSOLES];
constinit int preferred_console = -1;
constinit spinlock console_list_lock = SPINLOCK_UNLOCKED;  // guards: console_drivers links

// The CPU writing a message, or NO_OWNER. An owner word rather than a ticket
// lock: a CPU must see that it already holds it (re-entry from an oops) and
// must be able to give up waiting (panic).
constexpr u32 NO_OWNER = ~0u;
constinit volatile u32 console_owner = NO_OWNER;  // guards: printk's text buffer and line state, console writes
// During an oops, spins to wait for the other CPU before writing anyway:
// far longer than one message takes to write, short enough that a CPU
// stopped while holding the lock cannot silence a panic.
constexpr u32 OOPS_WAIT_SPINS = 1u << 22;

// "ttyS0,115200n8" or "ttyS1": the name ends where the index digits start.
int __init console_setup(char* str) {
    char buf[sizeof(console_cmdline_[0].name) + 4];
    char* options = strchr(str, ',');
    if (options) *options++ = 0;
    strlcpy(buf, str, sizeof(buf));
    char* s = buf;
    while (*s && !isdigit(*s)) s++;
    int idx = *s ? static_cast<int>(simple_strtoul(s, nullptr, 10)) : 0;
    *s = 0;
    ignore_result(add_preferred_console(buf, idx, options));
    return 1;
}
__setup("console=", console_setup);

}  // namespace

console_write_guard::console_write_guard() : owned_(false) {
    local_irq_save(flags_);
    u32 cpu = smp_processor_id();
    if (console_owner == cpu) return;  // re-entered from an oops in a write
    for (u32 spins = 0;; spins++) {
        if (console_owner == NO_OWNER && cmpxchg(&console_owner, NO_OWNER, cpu) == NO_OWNER) {
            smp_mb();
            owned_ = true;
            return;
        }
        if (oops_in_progress && spins >= OOPS_WAIT_SPINS) return;
        cpu_relax();
    }
}

console_write_guard::~console_write_guard() {
    if (owned_) {
        smp_mb();
        console_owner = NO_OWNER;
    }
    local_irq_restore(flags_);
}

int add_preferred_console(const char* name, int idx, char* options) {
    int i;
    for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_[i].name[0]; i++) {
        if (strcmp(console_cmdline_[i].name, name) == 0 && console_cmdline_[i].index == idx) {
            preferred_console = i;
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES) return -E2BIG;
    preferred_console = i;
    strlcpy(console_cmdline_[i].name, name, sizeof(console_cmdline_[i].name));
    console_cmdline_[i].options = options;
    console_cmdline_[i].index = idx;
    return 0;
}

void register_console(console* co) {
    bool enabled = false;
    if (preferred_console < 0) {
        // Nothing chosen: the first console that can start takes the log.
        if (co->index < 0) co->index = 0;
        if (!console_drivers && (!co->setup || co->setup(co, nullptr) == 0)) {
            co->flags |= CON_ENABLED | CON_CONSDEV;
            enabled = true;
        }
    }
    // The preferred (last given) choice is tried first: a console carries one line.
    for (int n = -1; !enabled && n < MAX_CMDLINECONSOLES; n++) {
        int i = n < 0 ? preferred_console : n;
        if (i < 0 || (n >= 0 && i == preferred_console) || !console_cmdline_[i].name[0]) continue;
        console_cmdline* c = &console_cmdline_[i];
        if (strcmp(c->name, co->name) != 0) continue;
        if (co->index >= 0 && co->index != c->index) continue;
        if (co->index < 0) co->index = static_cast<short>(c->index);
        if (co->setup && co->setup(co, c->options) != 0) break;
        co->flags |= CON_ENABLED;
        if (i == preferred_console) co->flags |= CON_CONSDEV;
        enabled = true;
    }
    if (!enabled) return;
    {
        spin_irqsave_guard guard(&console_list_lock);
        if ((co->flags & CON_CONSDEV) || !console_drivers) {
            co->next = console_drivers;
            console_drivers = co;
        } else {
            co->next = console_drivers->next;
            console_drivers->next = co;
        }
    }
    // The early console printed everything so far: the new one carries on
    // from here, so no line is lost or written twice.
    if (!(co->flags & CON_BOOT)) early_console_write = nullptr;
    printk(KERN_INFO "console [%s%d] enabled\n", co->name, co->index);
}

int unregister_console(console* co) {
    spin_irqsave_guard guard(&console_list_lock);
    for (console** p = &console_drivers; *p; p = &(*p)->next) {
        if (*p == co) {
            *p = co->next;
            co->flags &= ~CON_ENABLED;
            if (console_drivers && (co->flags & CON_CONSDEV)) console_drivers->flags |= CON_CONSDEV;
            return 0;
        }
    }
    return -ENODEV;
}

void console_list_walk(void (*fn)(console* co, void* arg), void* arg) {
    spin_irqsave_guard guard(&console_list_lock);
    for (console* c = console_drivers; c; c = c->next) fn(c, arg);
}

bool console_write_all(const char* s, unsigned n) {
    if (!console_drivers) return false;
    for (console* c = console_drivers; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->write) c->write(c, s, n);
    return true;
}
