// Execution domains and the personality word: the registry of domains
// (the kernel's own serves personality 0), the personality call and
// /proc/execdomains.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>

struct exec_domain {
    const char* name;
    u8 pers_low, pers_high;  // personality numbers served, inclusive
    exec_domain* next;
};

extern "C" {
long sys_personality(unsigned int personality);
int register_exec_domain(exec_domain* ep);
int unregister_exec_domain(exec_domain* ep);
int __set_personality(unsigned int personality);
}

namespace {

constinit exec_domain default_exec_domain = {"Ulvek", 0, 0, nullptr};
constinit exec_domain* exec_domains = &default_exec_domain;
constinit rwlock exec_domains_lock = RWLOCK_UNLOCKED;  // guards: exec_domains and every next link

bool registered(const exec_domain* ep) {
    for (const exec_domain* e = exec_domains; e; e = e->next)
        if (e == ep) return true;
    return false;
}

int execdomains_proc_show(seq_file* m, void*) {
    read_lock(&exec_domains_lock);
    for (const exec_domain* e = exec_domains; e; e = e->next)
        seq_printf(m, "%d-%d\t%-16s\t[%s]\n", e->pers_low, e->pers_high, e->name, "kernel");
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

// Every personality number without a domain of its own runs in the
// kernel's; the whole word is kept for the flags' users.
int __set_personality(unsigned int personality) {
    current->personality = personality;
    return 0;
}

long sys_personality(unsigned int personality) {
    unsigned int old = current->personality;
    if (personality != 0xffffffff && personality != old) ignore_result(__set_personality(personality));
    return static_cast<long>(old);
}
