// Start-up of the cache core: its workqueues, /proc and /proc/sys entries,
// the cookie slab and the sysfs directory caches appear under; the
// parameters and the two concurrency tunables.
#include <ulvek/cpumask.h>
#include <ulvek/init.h>
#include <ulvek/ksysfs.h>
#include <ulvek/moduleparam.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sysctl.h>

#include "internal.h"

// Brings the cache core up once at boot and gives the administrator its run-time settings.
// fscache_init sizes and creates the two work queues, then adds the proc directory, the sysctl
// table, the cookie slab and the sysfs directory, undoing the finished steps in reverse if one
// fails. Later writes to the sysctl entries go through fscache_max_active_sysctl, which passes the
// new number on to the matching queue.
unsigned fscache_defer_lookup = 1;
unsigned fscache_defer_create = 1;
unsigned fscache_debug;
// Mode 0644 lets root change these while the system runs, so a reader must not expect the same
// value twice.
module_param_prefixed(fscache, defer_lookup, fscache_defer_lookup, uint, 0644);
module_param_prefixed(fscache, defer_create, fscache_defer_create, uint, 0644);
module_param_prefixed(fscache, debug, fscache_debug, uint, 0644);

namespace fscache {

kmem_cache* fscache_cookie_jar;
kobject* fscache_root;
workqueue* fscache_object_wq;
workqueue* fscache_op_wq;
void init_object_cong_wait();

namespace {

unsigned fscache_object_max_active = 4;
unsigned fscache_op_max_active = 2;
sysctl_header* fscache_sysctl_header;

int fscache_max_active_sysctl(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // extra1 holds the address of the queue variable, not the queue, because the table is filled
    // in before either queue exists.
    workqueue** wqp = static_cast<workqueue**>(table->extra1);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // The queue is adjusted only after the number was parsed and stored. Reads come this way too
    // and just apply the stored value again.
    if (ret == 0) workqueue_set_max_active(*wqp, static_cast<int>(*static_cast<unsigned*>(table->data)));
    return ret;
}

constinit ctl_table sysctls[] = {
    {.procname = "object_max_active", .data = &fscache_object_max_active, .maxlen = sizeof(unsigned),
     .mode = 0644, .proc_handler = fscache_max_active_sysctl, .extra1 = &fscache_object_wq},
    {.procname = "operation_max_active", .data = &fscache_op_max_active, .maxlen = sizeof(unsigned),
     .mode = 0644, .proc_handler = fscache_max_active_sysctl, .extra1 = &fscache_op_wq},
    {},
};

// With n = 2, floor = 4 and limit = 512 the result is 4; with n = 16 it is 16.
unsigned clamp_active(unsigned n, unsigned floor, unsigned limit) {
    if (n < floor) n = floor;
    return n > limit ? limit : n;
}

}  // namespace
}  // namespace fscache

using namespace fscache;

static int __init fscache_init() {
    unsigned nr_cpus = num_possible_cpus();
    // The ceiling is 512 up to 128 CPUs and four per CPU beyond that, so 200 CPUs give 800.
    unsigned limit = 4 * nr_cpus > 512 ? 4 * nr_cpus : 512;
    fscache_object_max_active = clamp_active(nr_cpus, fscache_object_max_active, limit);
    fscache_object_wq = alloc_workqueue("fscache_object", WQ_UNBOUND, static_cast<int>(fscache_object_max_active));
    if (!fscache_object_wq) return -ENOMEM;
    // Half the object figure, but at least 2: 16 CPUs give 16 object workers and 8 operation
    // workers.
    fscache_op_max_active = clamp_active(fscache_object_max_active / 2, fscache_op_max_active, limit);
    fscache_op_wq = alloc_workqueue("fscache_operation", WQ_UNBOUND, static_cast<int>(fscache_op_max_active));
    if (!fscache_op_wq) goto error_op_wq;
    init_object_cong_wait();
    if (!proc_mkdir("fs/fscache", nullptr)) goto error_proc;
    // Both queues must exist by now, since a write to these entries dereferences their pointers at
    // once.
    fscache_sysctl_header = register_sysctl("fscache", sysctls);
    if (!fscache_sysctl_header) goto error_sysctl;
    // A slab constructor runs when the slab is populated, not on each allocation, so a cookie must
    // go back to the slab in its constructed state.
    fscache_cookie_jar = kmem_cache_create("fscache_cookie_jar", sizeof(fscache_cookie), 0, 0, fscache_cookie_init_once);
    if (!fscache_cookie_jar) {
        pr_notice("FS-Cache: Failed to allocate a cookie jar\n");
        goto error_cookie_jar;
    }
    fscache_root = kobject_create_and_add("fscache", kernel_kobj);
    if (!fscache_root) goto error_kobj;
    pr_notice("FS-Cache: Loaded\n");
    return 0;
// Each label undoes the step before the one that failed and falls through to the earlier ones.
error_kobj:
    kmem_cache_destroy(fscache_cookie_jar);
error_cookie_jar:
    unregister_sysctl_table(fscache_sysctl_header);
error_sysctl:
    remove_proc_entry("fs/fscache", nullptr);
error_proc:
    destroy_workqueue(fscache_op_wq);
error_op_wq:
    destroy_workqueue(fscache_object_wq);
    return -ENOMEM;
}
fs_initcall(fscache_init);
