// The system-wide PM QoS classes: drivers and user programs place requests
// (a bound on CPU/DMA or network latency, a throughput or bandwidth need);
// subscribers read the aggregate. User programs hold a request for as long
// as they keep their /dev/<class> file open.
#include <ulvek/bug.h>
#include <ulvek/debugfs.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kstrtox.h>
#include <ulvek/miscdevice.h>
#include <ulvek/pm_qos.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/uaccess.h>

namespace {

struct pm_qos_object {
    pm_qos_constraints* constraints;
    miscdevice pm_qos_power_miscdev;
    const char* name;
};

#define PM_QOS_CLASS(var, cname, agg, def)                                                        \
    constinit blocking_notifier_chain var##_notifier = BLOCKING_NOTIFIER_INIT(var##_notifier);    \
    constinit pm_qos_constraints var##_constraints = {                                            \
        {LIST_HEAD_INIT(var##_constraints.list.nodes)}, def, def, def, agg, &var##_notifier};            \
    constinit pm_qos_object var##_pm_qos = {&var##_constraints, {}, cname};

PM_QOS_CLASS(cpu_dma, "cpu_dma_latency", PM_QOS_MIN, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE)
PM_QOS_CLASS(network_lat, "network_latency", PM_QOS_MIN, PM_QOS_NETWORK_LAT_DEFAULT_VALUE)
PM_QOS_CLASS(network_tput, "network_throughput", PM_QOS_MAX, PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE)
PM_QOS_CLASS(memory_bw, "memory_bandwidth", PM_QOS_SUM, PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE)
#undef PM_QOS_CLASS

constinit pm_qos_object null_pm_qos = {nullptr, {}, ""};

constinit pm_qos_object* pm_qos_array[PM_QOS_NUM_CLASSES] = {&null_pm_qos, &cpu_dma_pm_qos, &network_lat_pm_qos,
                                                            &network_tput_pm_qos, &memory_bw_pm_qos};

bool valid_class(int c) { return c > PM_QOS_RESERVED && c < PM_QOS_NUM_CLASSES; }

void update_request(struct pm_qos_request* req, s32 new_value) {
    if (new_value != req->node.prio)
        pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ, new_value);
}

void pm_qos_work_fn(work_item* work) {
    struct pm_qos_request* req = container_of(to_delayed_work(work), struct pm_qos_request, work);
    update_request(req, PM_QOS_DEFAULT_VALUE);
}

// ---- the user's files ----

int find_pm_qos_object_by_minor(int minor) {
    for (int c = PM_QOS_CPU_DMA_LATENCY; c < PM_QOS_NUM_CLASSES; c++)
        if (minor == pm_qos_array[c]->pm_qos_power_miscdev.minor) return c;
    return -1;
}

int pm_qos_power_open(inode* ino, file* filp) {
    int c = find_pm_qos_object_by_minor(static_cast<int>(iminor(ino)));
    if (c < 0) return -EPERM;
    auto* req = static_cast<struct pm_qos_request*>(kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL));
    if (!req) return -ENOMEM;
    pm_qos_add_request(req, c, PM_QOS_DEFAULT_VALUE);
    filp->private_data = req;
    return 0;
}

int pm_qos_power_release(inode*, file* filp) {
    auto* req = static_cast<struct pm_qos_request*>(filp->private_data);
    pm_qos_remove_request(req);
    kfree(req);
    return 0;
}

ssize_t pm_qos_power_read(file* filp, char* buf, size_t count, loff_t* f_pos) {
    auto* req = static_cast<struct pm_qos_request*>(filp->private_data);
    if (!req || !pm_qos_request_active(req)) return -EINVAL;
    s32 value = pm_qos_read_value(pm_qos_array[req->pm_qos_class]->constraints);
    return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(value));
}

ssize_t pm_qos_power_write(file* filp, const char* buf, size_t count, loff_t*) {
    s32 value;
    if (count == sizeof(s32)) {
        if (copy_from_user(&value, buf, sizeof(s32))) return -EFAULT;
    } else {
        int ret = kstrtoint_from_user(buf, count, 16, &value);
        if (ret) return ret;
    }
    pm_qos_update_request(static_cast<struct pm_qos_request*>(filp->private_data), value);
    return static_cast<ssize_t>(count);
}

const file_operations pm_qos_power_fops = {
    .llseek = default_llseek,
    .read = pm_qos_power_read,
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};

// ---- debug files ----

int pm_qos_dbg_show_requests(seq_file* s, void*) {
    auto* qos = static_cast<pm_qos_object*>(s->private_data);
    if (IS_ERR_OR_NULL(qos)) {
        printk(KERN_ERR "%s: bad qos param!\n", __func__);
        return -EINVAL;
    }
    pm_qos_constraints* c = qos->constraints;
    if (IS_ERR_OR_NULL(c)) {
        printk(KERN_ERR "%s: Bad constraints on qos?\n", __func__);
        return -EINVAL;
    }
    if (plist_head_empty(&c->list)) {
        seq_printf(s, "Empty!\n");
        return 0;
    }
    struct walk {
        seq_file* s;
        s32 dflt;
        int total, active;
    } w = {s, c->default_value, 0, 0};
    pm_qos_for_each_value(c, &w, [](s32 value, void* arg) {
        auto* w = static_cast<walk*>(arg);
        const bool is_default = value == w->dflt;
        if (!is_default) w->active++;
        seq_printf(w->s, "%d: %d: %s\n", ++w->total, value, is_default ? "Default" : "Active");
    });
    const int tot_reqs = w.total, active_reqs = w.active;
    const char* type = c->type == PM_QOS_MAX ? "Maximum" : c->type == PM_QOS_MIN ? "Minimum"
                     : c->type == PM_QOS_SUM ? "Sum" : "Unknown";
    seq_printf(s, "Type=%s, Value=%d, Requests: active=%d / total=%d\n", type, pm_qos_read_value(c), active_reqs,
               tot_reqs);
    return 0;
}

int pm_qos_dbg_open(inode* ino, file* f) { return single_open(f, pm_qos_dbg_show_requests, ino->i_private); }

const file_operations pm_qos_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pm_qos_dbg_open,
    .release = single_release,
};

int __init pm_qos_power_init() {
    dentry* d = debugfs_create_dir("pm_qos", nullptr);
    if (IS_ERR(d)) d = nullptr;
    for (int c = PM_QOS_CPU_DMA_LATENCY; c < PM_QOS_NUM_CLASSES; c++) {
        pm_qos_object* qos = pm_qos_array[c];
        qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
        qos->pm_qos_power_miscdev.name = qos->name;
        qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
        if (d) debugfs_create_file(qos->name, 0444, d, qos, &pm_qos_debug_fops);
        int ret = misc_register(&qos->pm_qos_power_miscdev);
        if (ret < 0) {
            printk(KERN_ERR "pm_qos_param: %s setup failed\n", qos->name);
            return ret;
        }
    }
    return 0;
}
late_initcall(pm_qos_power_init);

}  // namespace

s32 pm_qos_request(int pm_qos_class) {
    if (!valid_class(pm_qos_class)) return PM_QOS_DEFAULT_VALUE;
    return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints);
}
EXPORT_SYMBOL(pm_qos_request);

int pm_qos_request_active(struct pm_qos_request* req) { return req->pm_qos_class != 0; }
EXPORT_SYMBOL(pm_qos_request_active);

int pm_qos_add_notifier(int pm_qos_class, notifier* notifier) {
    if (!valid_class(pm_qos_class)) return -EINVAL;
    return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL(pm_qos_add_notifier);

int pm_qos_remove_notifier(int pm_qos_class, notifier* notifier) {
    if (!valid_class(pm_qos_class)) return -EINVAL;
    return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL(pm_qos_remove_notifier);

void pm_qos_add_request(struct pm_qos_request* req, int pm_qos_class, s32 value) {
    if (!req) return;
    if (pm_qos_request_active(req)) {
        WARN(1, "pm_qos_add_request() called for already added request\n");
        return;
    }
    // A class outside the table would index past it.
    if (WARN_ON(!valid_class(pm_qos_class))) return;
    req->pm_qos_class = pm_qos_class;
    INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
    pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}
EXPORT_SYMBOL(pm_qos_add_request);

void pm_qos_update_request(struct pm_qos_request* req, s32 new_value) {
    if (!req) return;
    if (!pm_qos_request_active(req)) {
        WARN(1, "pm_qos_update_request() called for unknown object\n");
        return;
    }
    cancel_delayed_work_sync(&req->work);
    update_request(req, new_value);
}
EXPORT_SYMBOL(pm_qos_update_request);

void pm_qos_update_request_timeout(struct pm_qos_request* req, s32 new_value, unsigned long timeout_us) {
    if (!req) return;
    if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__)) return;
    cancel_delayed_work_sync(&req->work);
    update_request(req, new_value);
    schedule_delayed_work(&req->work, usecs_to_jiffies(static_cast<unsigned int>(timeout_us)));
}

void pm_qos_remove_request(struct pm_qos_request* req) {
    if (!req) return;
    if (!pm_qos_request_active(req)) {
        WARN(1, "pm_qos_remove_request() called for unknown object\n");
        return;
    }
    cancel_delayed_work_sync(&req->work);
    pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
                         PM_QOS_DEFAULT_VALUE);
    memset(req, 0, sizeof(*req));
}
EXPORT_SYMBOL(pm_qos_remove_request);
