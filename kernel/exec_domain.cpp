// Execution domains and the personality word: the registry of domains
// (the kernel's own serves personality 0), the personality call and
// /proc/execdomains.
#include <asm/thread_info.h>
#include <ulvek/errno.h>
#include <ulvek/exec_domain.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal.h>

namespace {

// Signal numbers as they are (entries 0 to 31).
constexpr auto make_ident_map() {
    struct {
        unsigned long v[32];
    } m{};
    for (unsigned long i = 0; i < 32; i++) m.v[i] = i;
    return m;
}
constexpr auto ident_map = make_ident_map();

}  // namespace

constinit exec_domain default_exec_domain = {
    .name = "Ulvek",
    .handler = default_handler,
    .pers_low = 0,
    .pers_high = 0,
    .signal_map = ident_map.v,
    .signal_invmap = ident_map.v,
    .err_map = nullptr,
    .socktype_map = nullptr,
    .sockopt_map = nullptr,
    .af_map = nullptr,
    .owner = nullptr,
    .next = nullptr,
};

namespace {

constinit exec_domain* exec_domains = &default_exec_domain;
constinit rwlock exec_domains_lock = RWLOCK_UNLOCKED;  // guards: exec_domains and every next link

bool registered(const exec_domain* ep) {
    for (const exec_domain* e = exec_domains; e; e = e->next)
        if (e == ep) return true;
    return false;
}

// The newest domain serving n whose module can be held, or null.
exec_domain* lookup_exec_domain(unsigned n) {
    read_lock(&exec_domains_lock);
    exec_domain* found = nullptr;
    for (exec_domain* e = exec_domains; e && !found; e = e->next)
        if (n >= e->pers_low && n <= e->pers_high && try_module_get(e->owner)) found = e;
    read_unlock(&exec_domains_lock);
    return found;
}

int execdomains_proc_show(seq_file* m, void*) {
    read_lock(&exec_domains_lock);
    for (const exec_domain* e = exec_domains; e; e = e->next)
        seq_printf(m, "%d-%d\t%-16s\t[%s]\n", e->pers_low, e->pers_high, e->name,
                   e->owner ? e->owner->name : "kernel");
    read_unlock(&exec_domains_lock);
    return 0;
}

constexpr file_operations execdomains_proc_fops = single_show_fops<execdomains_proc_show>;

int __init proc_execdomains_init() {
    proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
    return 0;
}

}  // namespace

device_initcall(proc_execdomains_init);

int register_exec_domain(exec_domain* ep) {
    if (!ep) return -EINVAL;
    if (ep->next) return -EBUSY;
    write_lock(&exec_domains_lock);
    int ret = -EBUSY;
    if (!registered(ep)) {
        ep->next = exec_domains;
        exec_domains = ep;
        ret = 0;
    }
    write_unlock(&exec_domains_lock);
    return ret;
}
EXPORT_SYMBOL(register_exec_domain);

int unregister_exec_domain(exec_domain* ep) {
    write_lock(&exec_domains_lock);
    int ret = -EINVAL;
    for (exec_domain** link = &exec_domains; *link; link = &(*link)->next) {
        if (*link == ep) {
            *link = ep->next;
            ep->next = nullptr;
            ret = 0;
            break;
        }
    }
    write_unlock(&exec_domains_lock);
    return ret;
}
EXPORT_SYMBOL(unregister_exec_domain);

// The whole word is kept for the flags' users; its low byte picks the
// domain. The lock is not held across the module request: the module's
// load registers the domain.
int __set_personality(unsigned int personality) {
    thread_info* ti = current_thread_info();
    exec_domain* old = ti->exec_domain;
    unsigned n = personality & 0xff;
    exec_domain* ep = lookup_exec_domain(n);
    if (!ep) {
        ignore_result(request_module("personality-%d", n));
        ep = lookup_exec_domain(n);
    }
    if (!ep) ep = &default_exec_domain;
    ti->exec_domain = ep;
    current->personality = personality;
    module_put(old->owner);
    return 0;
}

long sys_personality(unsigned int personality) {
    unsigned int old = current->personality;
    if (personality != 0xffffffff && personality != old) ignore_result(__set_personality(personality));
    return static_cast<long>(old);
}

// A gate of a foreign domain: back to personality 0, then that domain's
// own handler if it has another, else the caller dies of SIGSEGV.
void default_handler(int segment, entry_regs* regs) {
    if (current->personality) ignore_result(__set_personality(0));
    exec_handler_fn h = current_thread_info()->exec_domain->handler;
    if (h != default_handler) {
        h(segment, regs);
        return;
    }
    ignore_result(send_sig(SIGSEGV, current, 1));
}
