// The mid-layer's private declarations: what its files share and no
// driver calls.
#pragma once

#include <ulvek/async.h>
#include <ulvek/blkqueue.h>
#include <ulvek/printk.h>

#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>

struct proc_dir_entry;

constexpr int SCSI_DEVICE_BLOCK_MAX_TIMEOUT = 600;
constexpr unsigned long SCSI_QUEUE_DELAY = 3;  // ms before a refused queue runs again
constexpr int SCSI_MAX_SG_SEGMENTS = 128;

extern int scsi_logging_level;
// Null until scsi_init_procfs has made /proc/scsi. Driver directories are created under it, and a
// null parent would put them in the root of /proc, so that call must come first.
extern proc_dir_entry* proc_scsi;
extern class_ sdev_class;
extern const device_type scsi_dev_type;
// The address serves as a type tag: scsi_is_target_device compares a device's type pointer with
// it.
extern const device_type scsi_target_type;
extern const device_type scsi_host_type;
// scsi_bus_prepare waits for this domain before a unit goes to sleep.
extern async_group scsi_sd_probe_domain;
// Holds the queued system wakes of units; the next sleep drains it before quiescing.
extern async_group scsi_sd_pm_domain;

// Scan result of one LUN probe.
enum { SCSI_SCAN_NO_RESPONSE = 0, SCSI_SCAN_TARGET_PRESENT = 1, SCSI_SCAN_LUN_PRESENT = 2 };

// hosts.cpp
int scsi_init_hosts();
void scsi_exit_hosts();

// scsi.cpp (commands)
int scsi_setup_command_freelist(scsi_host* h);
void scsi_destroy_command_freelist(scsi_host* h);
void scsi_init_cmd_errh(scsi_command* c);

// scsi_lib.cpp
int scsi_init_queue();
void scsi_exit_queue();
// Returns null on failure, which scsi_alloc_sdev turns into a failed allocation of the unit.
blkdev_queue* scsi_alloc_queue(scsi_device* s);
void scsi_requeue_run_queue(work_item* w);
void scsi_device_unbusy(scsi_device* s);
void __scsi_queue_insert(scsi_command* c, int reason, int unbusy);
void scsi_queue_insert(scsi_command* c, int reason);
void scsi_run_queue(blkdev_queue* q);
void scsi_release_buffers(scsi_command* c);
void scsi_softirq_done(request* rq);
void scsi_evt_thread(work_item* w);
void scsi_start_queue(scsi_device* s);

// scsi_error.cpp
void scsi_eh_wakeup(scsi_host* h);

// scsi_scan.cpp
void scsi_forget_host(scsi_host* h);
// Drops one reap reference and may destroy the target. It takes the host lock, so it must not be
// called with that lock held.
void scsi_target_reap(scsi_target* t);
int scsi_scan_type_none();
// Also decides whether a system wake waits for each unit before going on to the next.
bool scsi_scan_is_async();

// scsi_pm.cpp
extern const dev_pm_ops scsi_bus_pm_ops;

// scsi_sysfs.cpp
int scsi_sysfs_register();
void scsi_sysfs_unregister();
void scsi_sysfs_device_initialize(scsi_device* s);
int scsi_sysfs_add_sdev(scsi_device* s);
int scsi_sysfs_add_host(scsi_host* h);
void scsi_device_dev_release(device* dev);
extern const attribute_group* scsi_shost_groups[];

// scsi_proc.cpp
int scsi_init_procfs();
void scsi_exit_procfs();
// Must come before scsi_proc_host_add, which makes no file while the template has no directory.
void scsi_proc_hostdir_add(const scsi_driver_template* t);
void scsi_proc_hostdir_rm(const scsi_driver_template* t);
void scsi_proc_host_add(scsi_host* h);
void scsi_proc_host_rm(scsi_host* h);

// scsi_devinfo.cpp
int scsi_init_devinfo();
void scsi_exit_devinfo();
// vendor and model may point straight into INQUIRY data, where the fields are space-padded and
// have no terminating zero.
u32 scsi_get_device_flags(scsi_device* s, const char* vendor, const char* model);

// scsi_sysctl.cpp
int scsi_init_sysctl();
void scsi_exit_sysctl();

// scsi_logging.cpp
void scsi_print_result(const scsi_command* c, const char* msg, int disposition);
void scsi_print_command(const scsi_command* c);
void scsi_print_sense(const scsi_command* c);
void __scsi_print_sense(const scsi_device* s, const char* name, const u8* sense, int len);
void scsi_print_sense_hdr(const scsi_device* s, const char* name, const scsi_sense_hdr* sshdr);

// The disk name of a command's request, or null.
const char* scsi_cmd_disk_name(const scsi_command* c);
