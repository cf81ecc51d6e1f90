// References on modules, the records of which module uses which, unloading
// (delete_module and the freeing of a module), /proc/modules and the module
// list of crash reports.
#include <asm/uaccess.h>
#include <ulvek/async.h>
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "module_internal.h"

constinit char last_unloaded_module[MODULE_NAME_LEN + 1];

void __module_get(module* mod) {
    if (mod) atomic_inc(&mod->ref_count);
}

bool try_module_get(module* mod) {
    if (!mod) return true;
    if (read_once(mod->load_state) == MODULE_STATE_GOING) return false;
    return atomic_inc_not_zero(&mod->ref_count);
}

void module_put(module* mod) {
    if (!mod) return;
    int ret = atomic_dec_if_positive(&mod->ref_count);
    WARN_ON(ret < 0);  // a put on a module nobody held
}

unsigned long module_refcount(module* mod) { return static_cast<unsigned long>(atomic_read(&mod->ref_count) - 1); }

void __module_put_and_exit(module* mod, long code) {
    module_put(mod);
    do_exit(code);
}

const file_operations* fops_get(const file_operations* fops) {
    if (!fops || !try_module_get(static_cast<module*>(fops->owner))) return nullptr;
    return fops;
}

void fops_put(const file_operations* fops) {
    if (fops) module_put(static_cast<module*>(fops->owner));
}

void replace_fops(file* f, const file_operations* fops) {
    fops_put(f->f_op);
    f->f_op = fops;
}

EXPORT_SYMBOL(__module_get);
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
EXPORT_SYMBOL(module_refcount);
EXPORT_SYMBOL(__module_put_and_exit);

namespace {

bool already_uses(module* user, module* used) {
    for (module_usage* u : list_entries<&module_usage::users_link>(&used->users))
        if (u->user == user) return true;
    return false;
}

}  // namespace

int ref_module(module* user, module* used) {
    if (!used || already_uses(user, used)) return 0;
    if (used->load_state == MODULE_STATE_COMING) return -EBUSY;
    if (!try_module_get(used)) return -ENOENT;
    auto* u = static_cast<module_usage*>(kmalloc(sizeof(module_usage), gfp_atomic));
    if (!u) {
        pr_warn("%s: out of memory loading\n", user->name);
        module_put(used);
        return -ENOMEM;
    }
    u->user = user;
    u->used = used;
    list_add(&u->users_link, &used->users);
    list_add(&u->uses_link, &user->uses);
    return 0;
}

void module_unload_free(module* mod) {
    mutex_guard guard(&module_mutex);
    for (module_usage* u : list_entries_safe<&module_usage::uses_link>(&mod->uses)) {
        module_put(u->used);
        list_del(&u->users_link);
        list_del(&u->uses_link);
        kfree(u);
    }
}

// --- symbol references ---

void* __symbol_get(const char* name) {
    module* owner;
    void* value = nullptr;
    preempt_disable();
    const exported_symbol* sym = find_symbol(name, &owner, nullptr, true);
    if (sym && (!owner || (owner->load_state != MODULE_STATE_COMING && try_module_get(owner))))
        value = reinterpret_cast<void*>(sym->value);
    preempt_enable();
    return value;
}

void __symbol_put(const char* name) {
    module* owner = nullptr;
    preempt_disable();
    const exported_symbol* sym = find_symbol(name, &owner, nullptr, true);
    BUG_ON(!sym);
    module_put(owner);
    preempt_enable();
}

void symbol_put_addr(void* addr) {
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (core_kernel_text(a)) return;
    preempt_disable();
    module* mod = __module_text_address(a);
    BUG_ON(!mod);
    module_put(mod);
    preempt_enable();
}

EXPORT_SYMBOL(__symbol_get);
EXPORT_SYMBOL(__symbol_put);
EXPORT_SYMBOL(symbol_put_addr);

// --- unloading ---

void free_module(module* mod) {
    mod_sysfs_teardown(mod);
    mutex_lock(&module_mutex);
    mod->load_state = MODULE_STATE_UNFORMED;
    mutex_unlock(&module_mutex);
    module_arch_cleanup(mod);
    module_unload_free(mod);
    destroy_params(mod->params, mod->param_count);

    mutex_lock(&module_mutex);
    list_del_rcu(&mod->list);  // lock-free walkers on it go on past it
    mutex_unlock(&module_mutex);
    synchronize_sched();

    if (mod->init_region) module_memfree(mod->init_region);
    kfree(mod->arg_string);
    if (mod->percpu_area) free_percpu(mod->percpu_area);
    // Last: the record itself lives in the core region.
    module_memfree(mod->core_region);
}

namespace {

// Steps 5 to 8: the module can go only with no user module and only the
// base reference; nothing changes on failure.
int try_stop_module(module* mod) {
    if (!list_empty(&mod->users)) return -EWOULDBLOCK;
    if (mod->load_state != MODULE_STATE_LIVE) return -EBUSY;
    if (mod->init_fn && !mod->exit_fn) return -EBUSY;
    if (atomic_sub_return(1, &mod->ref_count) != 0) {
        // Held: give the base reference back unless the last holder let go meanwhile.
        if (atomic_add_unless(&mod->ref_count, 1, 0)) return -EWOULDBLOCK;
    }
    return 0;
}

}  // namespace

extern "C" long sys_delete_module(const char* name_user, unsigned int) {
    if (!capable(CAP_SYS_MODULE) || modules_disabled) return -EPERM;
    char name[MODULE_NAME_LEN];
    if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0) return -EFAULT;
    name[MODULE_NAME_LEN - 1] = '\0';
    if (mutex_lock_interruptible(&module_mutex) != 0) return -EINTR;
    module* mod = find_module(name);
    if (!mod) {
        mutex_unlock(&module_mutex);
        return -ENOENT;
    }
    int err = try_stop_module(mod);
    if (err) {
        mutex_unlock(&module_mutex);
        return err;
    }
    mod->load_state = MODULE_STATE_GOING;
    mutex_unlock(&module_mutex);

    if (mod->exit_fn) mod->exit_fn();
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    async_synchronize_full();
    strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
    free_module(mod);
    wake_up_all(&module_wq);
    return 0;
}

// --- /proc/modules and crash reports ---

namespace {

// "(", taint letters, "-" going, "+" coming, ")"; empty when none apply.
char* module_flags(const module* mod, char* buf) {
    size_t bx = 0;
    if (mod->taint_bits || mod->load_state == MODULE_STATE_GOING || mod->load_state == MODULE_STATE_COMING) {
        buf[bx++] = '(';
        bx += module_taint_letters(mod, buf + bx);
        if (mod->load_state == MODULE_STATE_GOING) buf[bx++] = '-';
        if (mod->load_state == MODULE_STATE_COMING) buf[bx++] = '+';
        buf[bx++] = ')';
    }
    buf[bx] = '\0';
    return buf;
}

void* m_start(seq_file*, loff_t* pos) {
    mutex_lock(&module_mutex);
    return seq_list_start(&modules, *pos);
}

void* m_next(seq_file*, void* p, loff_t* pos) { return seq_list_next(p, &modules, pos); }

void m_stop(seq_file*, void*) { mutex_unlock(&module_mutex); }

int m_show(seq_file* m, void* p) {
    module* mod = list_entry(static_cast<list_link*>(p), module, list);
    if (mod->load_state == MODULE_STATE_UNFORMED) return 0;
    seq_printf(m, "%s %u", mod->name, mod->init_bytes + mod->core_bytes);
    seq_printf(m, " %i ", static_cast<int>(module_refcount(mod)));
    bool printed = false;
    for (module_usage* u : list_entries<&module_usage::users_link>(&mod->users)) {
        seq_printf(m, "%s,", u->user->name);
        printed = true;
    }
    if (mod->init_fn && !mod->exit_fn) {
        seq_printf(m, "[permanent],");
        printed = true;
    }
    if (!printed) seq_printf(m, "-");
    seq_printf(m, " %s",
               mod->load_state == MODULE_STATE_GOING   ? "Unloading"
               : mod->load_state == MODULE_STATE_COMING ? "Loading"
                                                        : "Live");
    seq_printf(m, " 0x%pK", mod->core_region);
    if (mod->taint_bits) {
        char buf[8];
        seq_printf(m, " %s", module_flags(mod, buf));
    }
    seq_printf(m, "\n");
    return 0;
}

constexpr seq_operations modules_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = m_show};

int modules_open(inode*, file* f) { return seq_open(f, &modules_op); }

constexpr file_operations proc_modules_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = modules_open,
    .release = seq_release,
};

int __init proc_modules_init() {
    proc_create("modules", 0444, nullptr, &proc_modules_operations);
    return 0;
}
device_initcall(proc_modules_init);

}  // namespace

void print_modules() {
    char buf[8];
    printk(KERN_DEFAULT "Modules linked in:");
    preempt_disable();
    for (module* mod : list_entries_rcu<&module::list>(&modules)) {
        if (mod->load_state == MODULE_STATE_UNFORMED) continue;
        pr_cont(" %s%s", mod->name, module_flags(mod, buf));
    }
    preempt_enable();
    if (last_unloaded_module[0]) pr_cont(" [last unloaded: %s]", last_unloaded_module);
    pr_cont("\n");
}
