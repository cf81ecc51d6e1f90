// SCSI hosts: allocation from a driver's template, registration with the
// device model, the host state table, references and removal; and the
// start-up of the whole mid-layer.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/panic.h>
#include <ulvek/init.h>
#include <ulvek/kthread.h>
#include <ulvek/moduleparam.h>
#include <ulvek/platform_device.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/transport_class.h>

#include <ulvek/pm_runtime.h>

#include "scsi_priv.h"

constinit transport_template blank_transport_template = {};

namespace {

constinit atomic_t scsi_host_next_hn = ATOMIC_INIT(0);
constinit int shost_eh_deadline = -1;
module_param_prefixed(scsi_mod, eh_deadline, shost_eh_deadline, int, 0644);

// Which states a host may enter from which (bit per old state).
constexpr u32 bit(scsi_host_state s) { return 1u << s; }
constexpr u32 host_allowed_from(scsi_host_state s) {
    switch (s) {
    case SHOST_CREATED: return 0;
    case SHOST_RUNNING: return bit(SHOST_CREATED) | bit(SHOST_RECOVERY);
    case SHOST_CANCEL: return bit(SHOST_CREATED) | bit(SHOST_RUNNING) | bit(SHOST_CANCEL_RECOVERY);
    case SHOST_DEL: return bit(SHOST_CANCEL) | bit(SHOST_DEL_RECOVERY);
    case SHOST_RECOVERY: return bit(SHOST_RUNNING);
    case SHOST_CANCEL_RECOVERY: return bit(SHOST_CANCEL) | bit(SHOST_RECOVERY);
    case SHOST_DEL_RECOVERY: return bit(SHOST_CANCEL_RECOVERY);
    }
    return 0;
}

void scsi_host_cls_release(device* dev) { put_device(&container_of(dev, scsi_host, shost_dev)->shost_gendev); }

void scsi_host_dev_release(device* dev) {
    scsi_host* h = dev_to_shost(dev);
    device* parent = dev->parent;
    scsi_proc_hostdir_rm(h->hostt);
    if (h->tmf_work_q) destroy_workqueue(h->tmf_work_q);
    if (h->eh_thread) kthread_stop(h->eh_thread);
    if (h->work_q) destroy_workqueue(h->work_q);
    scsi_destroy_command_freelist(h);
    kfree(h->shost_data);
    if (parent) put_device(parent);
    kfree(h);
}

}  // namespace

constinit const device_type scsi_host_type = {.name = "scsi_host", .release = scsi_host_dev_release};

constinit class_ shost_class = {.name = "scsi_host", .dev_release = scsi_host_cls_release};

bool scsi_is_host_device(const device* dev) { return dev->type == &scsi_host_type; }

int scsi_host_set_state(scsi_host* h, scsi_host_state state) {
    scsi_host_state old = h->shost_state;
    if (old == state) return 0;
    if (state >= SHOST_CREATED && state <= SHOST_DEL_RECOVERY &&
        (old < SHOST_CREATED || old > SHOST_DEL_RECOVERY || !(host_allowed_from(state) & bit(old))))
        return -EINVAL;
    h->shost_state = state;
    return 0;
}

scsi_host* scsi_host_alloc(const scsi_driver_template* t, int privsize) {
    gfp_t gfp = GFP_KERNEL;
    if (t->unchecked_isa_dma && privsize) gfp |= gfp_zone_dma;
    auto* h = static_cast<scsi_host*>(kzalloc(sizeof(scsi_host) + privsize, gfp));
    if (!h) return nullptr;
    spin_lock_init(&h->default_lock);
    h->host_lock = &h->default_lock;
    spin_lock_init(&h->free_list_lock);
    h->shost_state = SHOST_CREATED;
    INIT_LIST_HEAD(&h->devices);
    INIT_LIST_HEAD(&h->targets);
    INIT_LIST_HEAD(&h->eh_cmd_q);
    INIT_LIST_HEAD(&h->starved_list);
    INIT_LIST_HEAD(&h->free_list);
    init_waitqueue_head(&h->host_wait);
    mutex_init(&h->scan_mutex);
    h->host_no = static_cast<u32>(atomic_inc_return(&scsi_host_next_hn) - 1);
    h->dma_channel = 0xff;
    h->max_channel = 0;
    h->max_id = 8;
    h->max_lun = 8;
    h->transportt = &blank_transport_template;
    h->max_cmd_len = 12;
    h->hostt = t;
    h->this_id = t->this_id;
    h->can_queue = t->can_queue;
    h->sg_tablesize = t->sg_tablesize;
    h->sg_prot_tablesize = t->sg_prot_tablesize;
    h->cmd_per_lun = t->cmd_per_lun;
    h->unchecked_isa_dma = t->unchecked_isa_dma;
    h->use_clustering = t->use_clustering;
    h->no_write_same = t->no_write_same;
    if (shost_eh_deadline == -1 || !t->eh_host_reset) {
        h->eh_deadline = -1;
    } else if (static_cast<unsigned long long>(static_cast<unsigned>(shost_eh_deadline)) * static_cast<unsigned>(HZ) > 2147483647ull) {
        dev_warn(&h->shost_gendev, "eh_deadline %u too large, setting to %u\n", shost_eh_deadline, 2147483u);
        h->eh_deadline = 2147483647;
    } else {
        h->eh_deadline = shost_eh_deadline * HZ;
    }
    h->active_mode = t->supported_mode ? t->supported_mode : static_cast<unsigned>(MODE_INITIATOR);
    h->max_host_blocked = t->max_host_blocked ? t->max_host_blocked : 7;
    h->max_sectors = t->max_sectors ? t->max_sectors : 1024;
    h->dma_boundary = t->dma_boundary ? t->dma_boundary : 0xffffffff;
    h->use_blk_mq = 0;  // only the single-queue path is built

    device_initialize(&h->shost_gendev);
    ignore_result(dev_set_name(&h->shost_gendev, "host%u", h->host_no));
    h->shost_gendev.bus = &scsi_bus_type;
    h->shost_gendev.type = &scsi_host_type;
    device_initialize(&h->shost_dev);
    h->shost_dev.parent = &h->shost_gendev;
    h->shost_dev.class_ = &shost_class;
    ignore_result(dev_set_name(&h->shost_dev, "host%u", h->host_no));
    h->shost_dev.groups = scsi_shost_groups;
    scsi_proc_hostdir_add(t);

    h->eh_thread = kthread_run(scsi_error_handler, h, "scsi_eh_%u", h->host_no);
    if (IS_ERR(h->eh_thread)) {
        dev_warn(&h->shost_gendev, "error handler thread failed to spawn, error = %ld\n", PTR_ERR(h->eh_thread));
        h->eh_thread = nullptr;
        goto fail;
    }
    h->tmf_work_q = alloc_workqueue("scsi_tmf_%u", WQ_UNBOUND | WQ_MEM_RECLAIM, 1, h->host_no);
    if (!h->tmf_work_q) {
        dev_warn(&h->shost_gendev, "failed to create tmf workq\n");
        goto fail;
    }
    return h;
fail:
    // The class device's release drops the bus device, whose release undoes
    // the rest (the thread, the /proc directory count) and frees the record.
    put_device(&h->shost_dev);
    return nullptr;
}

int scsi_add_host_with_dma(scsi_host* h, device* parent, device* dma_dev) {
    const scsi_driver_template* t = h->hostt;
    dev_info(&h->shost_gendev, "%s\n", t->info ? t->info(h) : t->name);
    if (!h->can_queue) {
        dev_err(&h->shost_gendev, "can_queue = 0 no longer supported\n");
        return -EINVAL;
    }
    int err = scsi_setup_command_freelist(h);
    if (err) return err;
    if (!h->shost_gendev.parent) h->shost_gendev.parent = parent ? parent : &platform_bus;
    h->dma_dev = dma_dev ? dma_dev : h->shost_gendev.parent;
    err = device_add(&h->shost_gendev);
    if (err) goto out_freelist;
    ignore_result(pm_runtime_set_active(&h->shost_gendev));
    pm_runtime_enable(&h->shost_gendev);
    h->shost_gendev.power.async_suspend = 1;
    {
        spin_irqsave_guard g(h->host_lock);
        ignore_result(scsi_host_set_state(h, SHOST_RUNNING));
    }
    get_device(h->shost_gendev.parent);
    h->shost_dev.power.async_suspend = 1;
    err = device_add(&h->shost_dev);
    if (err) goto out_del_gendev;
    get_device(&h->shost_gendev);
    if (h->transportt->host_size) {
        h->shost_data = kzalloc(h->transportt->host_size, GFP_KERNEL);
        if (!h->shost_data) {
            err = -ENOMEM;
            goto out_del_dev;
        }
    }
    if (h->transportt->create_work_queue) {
        snprintf(h->work_q_name, sizeof(h->work_q_name), "scsi_wq_%u", h->host_no);
        h->work_q = alloc_workqueue("%s", WQ_UNBOUND | WQ_MEM_RECLAIM | __WQ_ORDERED, 1, h->work_q_name);
        if (!h->work_q) {
            err = -EINVAL;
            goto out_free_shost_data;
        }
    }
    err = scsi_sysfs_add_host(h);
    if (err) goto out_destroy_host;
    scsi_proc_host_add(h);
    return 0;
out_destroy_host:
    if (h->work_q) destroy_workqueue(h->work_q);
    h->work_q = nullptr;
out_free_shost_data:
    kfree(h->shost_data);
    h->shost_data = nullptr;
out_del_dev:
    // The class device holds the bus device: it goes now, so that the
    // caller's put frees the host.
    device_del(&h->shost_dev);
    put_device(&h->shost_dev);
out_del_gendev:
    device_del(&h->shost_gendev);
out_freelist:
    scsi_destroy_command_freelist(h);
    return err;
}

void scsi_remove_host(scsi_host* h) {
    mutex_lock(&h->scan_mutex);
    bool removing;
    {
        spin_irqsave_guard g(h->host_lock);
        // Already deleted: a second removal does nothing.
        removing = !scsi_host_set_state(h, SHOST_CANCEL) || !scsi_host_set_state(h, SHOST_CANCEL_RECOVERY);
    }
    if (!removing) {
        mutex_unlock(&h->scan_mutex);
        return;
    }
    // Wakes the host for the removal; the reference goes with the host.
    ignore_result(scsi_autopm_get_host(h));
    flush_workqueue(h->tmf_work_q);
    scsi_forget_host(h);
    mutex_unlock(&h->scan_mutex);
    scsi_proc_host_rm(h);
    {
        spin_irqsave_guard g(h->host_lock);
        if (scsi_host_set_state(h, SHOST_DEL)) BUG_ON(scsi_host_set_state(h, SHOST_DEL_RECOVERY));
    }
    transport_unregister_device(&h->shost_gendev);
    device_unregister(&h->shost_dev);
    device_del(&h->shost_gendev);
}

scsi_host* scsi_host_get(scsi_host* h) {
    if (h->shost_state == SHOST_DEL || !get_device(&h->shost_gendev)) return nullptr;
    return h;
}

void scsi_host_put(scsi_host* h) { put_device(&h->shost_gendev); }

namespace {
int host_no_match(device* dev, const void* data) {
    return container_of(dev, scsi_host, shost_dev)->host_no == *static_cast<const u16*>(data);
}
}  // namespace

scsi_host* scsi_host_lookup(u16 hostnum) {
    device* cdev = class_find_device(&shost_class, nullptr, &hostnum, host_no_match);
    if (!cdev) return nullptr;
    scsi_host* h = scsi_host_get(container_of(cdev, scsi_host, shost_dev));
    put_device(cdev);
    return h;
}

int scsi_queue_work(scsi_host* h, work_item* w) {
    if (!h->work_q) {
        pr_err("ERROR: Scsi host '%s' attempted to queue scsi-work, when no workqueue created.\n", h->hostt->name);
        dump_stack();
        return -EINVAL;
    }
    return queue_work(h->work_q, w);
}

void scsi_flush_work(scsi_host* h) {
    if (!h->work_q) {
        pr_err("ERROR: Scsi host '%s' attempted to flush scsi-work, when no workqueue created.\n", h->hostt->name);
        dump_stack();
        return;
    }
    flush_workqueue(h->work_q);
}

int scsi_init_hosts() { return class_register(&shost_class); }
void scsi_exit_hosts() { class_unregister(&shost_class); }

namespace {

int __init init_scsi() {
    int err = scsi_init_queue();
    if (err) return err;
    err = scsi_init_procfs();
    if (err) goto cleanup_queue;
    err = scsi_init_devinfo();
    if (err) goto cleanup_procfs;
    err = scsi_init_hosts();
    if (err) goto cleanup_devlist;
    err = scsi_init_sysctl();
    if (err) goto cleanup_hosts;
    err = scsi_sysfs_register();
    if (err) goto cleanup_sysctl;
    pr_notice("SCSI subsystem initialized\n");
    return 0;
cleanup_sysctl:
    scsi_exit_sysctl();
cleanup_hosts:
    scsi_exit_hosts();
cleanup_devlist:
    scsi_exit_devinfo();
cleanup_procfs:
    scsi_exit_procfs();
cleanup_queue:
    scsi_exit_queue();
    pr_err("SCSI subsystem failed to initialize, error = %d\n", -err);
    return err;
}
subsys_initcall(init_scsi);

}  // namespace

ASYNC_DOMAIN(scsi_sd_probe_domain);
ASYNC_DOMAIN_EXCLUSIVE(scsi_sd_pm_domain);
