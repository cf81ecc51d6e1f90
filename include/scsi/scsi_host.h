// SCSI hosts: one adapter instance of a low-level driver, described by the
// driver's constant template; the mid-layer scans its bus, dispatches
// commands to it and runs its recovery thread.
#pragma once

#include <asm/atomic.h>
#include <ulvek/completion.h>
#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

#include <scsi/scsi.h>

struct scsi_host;
struct scsi_device;
struct scsi_target;
struct scsi_command;
struct seq_file;
struct proc_dir_entry;
struct module;
struct bdev;
struct task_struct;

// Host states, with the names sysfs shows.
enum scsi_host_state : int {
    SHOST_CREATED = 1,
    SHOST_RUNNING,
    SHOST_CANCEL,
    SHOST_DEL,
    SHOST_RECOVERY,
    SHOST_CANCEL_RECOVERY,
    SHOST_DEL_RECOVERY,
};

// Kinds of the sysfs "host_reset" request.
enum : int { SCSI_ADAPTER_RESET = 1, SCSI_FIRMWARE_RESET = 2 };

// Supported and active modes of a host.
enum : u8 { MODE_UNKNOWN = 0, MODE_INITIATOR = 1, MODE_TARGET = 2 };

// The constant description of a low-level driver.
struct scsi_driver_template {
    module* owner;
    const char* name;
    const char* (*info)(scsi_host*);
    int (*ioctl)(scsi_device*, int cmd, void* arg);
    int (*queuecommand)(scsi_host*, scsi_command*);
    int (*eh_abort)(scsi_command*);
    int (*eh_device_reset)(scsi_command*);
    int (*eh_target_reset)(scsi_command*);
    int (*eh_bus_reset)(scsi_command*);
    int (*eh_host_reset)(scsi_command*);
    int (*slave_alloc)(scsi_device*);
    int (*slave_configure)(scsi_device*);
    void (*slave_destroy)(scsi_device*);
    int (*target_alloc)(scsi_target*);
    void (*target_destroy)(scsi_target*);
    int (*scan_finished)(scsi_host*, unsigned long elapsed);
    void (*scan_start)(scsi_host*);
    int (*change_queue_depth)(scsi_device*, int depth);
    int (*bios_param)(scsi_device*, bdev*, u64 capacity, int geom[3]);
    void (*unlock_native_capacity)(scsi_device*);
    int (*show_info)(seq_file*, scsi_host*);
    int (*write_info)(scsi_host*, char* buf, int length);
    int (*eh_timed_out)(scsi_command*);  // a blk_eh_timer_return
    int (*host_reset)(scsi_host*, int kind);
    const char* proc_name;
    proc_dir_entry* proc_dir;
    int can_queue;
    int this_id;
    u16 sg_tablesize;
    u16 sg_prot_tablesize;
    u32 max_sectors;
    u32 dma_boundary;
    s16 cmd_per_lun;
    u8 present;
    int tag_alloc_policy;
    unsigned use_blk_tags : 1;
    unsigned track_queue_depth : 1;
    unsigned supported_mode : 2;
    unsigned unchecked_isa_dma : 1;
    unsigned use_clustering : 1;
    unsigned emulated : 1;
    unsigned skip_settle_delay : 1;
    unsigned no_write_same : 1;
    unsigned no_async_abort : 1;
    u32 max_host_blocked;
    const device_attr* const* shost_attrs;
    const device_attr* const* sdev_attrs;
    u32 cmd_size;
    bool disable_blk_mq;
    void* cmd_pool;  // its own command pool while it has users (with cmd_size only)
};

// What a transport class adds to a host; every host starts with the blank one.
struct transport_template {
    int (*user_scan)(scsi_host*, u32 channel, u32 id, u64 lun);
    u32 device_size;
    u32 target_size;
    u32 host_size;
    bool create_work_queue;
    void (*eh_strategy_handler)(scsi_host*);
    int (*eh_timed_out)(scsi_command*);
};
extern transport_template blank_transport_template;

struct scsi_host {
    list_link devices;   // scsi_device::siblings; guards: host_lock
    list_link targets;   // scsi_target::siblings; guards: host_lock
    void* cmd_pool;      // the command pool while the host holds a user of it
    spinlock free_list_lock;  // guards: free_list
    list_link free_list;      // the reserve command
    list_link starved_list;   // units the host or their target refused; guards: host_lock
    spinlock default_lock;
    spinlock* host_lock;      // guards: state, lists, the starved list
    mutex scan_mutex;         // serialises scans, removals and /proc adds
    list_link eh_cmd_q;       // commands waiting for recovery; guards: host_lock
    task_struct* eh_thread;    // "scsi_eh_%d"
    completion* eh_action;
    waitqueue_head host_wait; // tasks waiting for recovery to end
    const scsi_driver_template* hostt;
    transport_template* transportt;
    atomic_t host_busy;
    atomic_t host_blocked;
    u32 host_failed;          // guards: host_lock
    u32 host_eh_scheduled;    // guards: host_lock
    u32 host_no;
    int eh_deadline;          // ticks, -1 off
    unsigned long last_reset;
    u32 max_channel;
    u32 max_id;
    u64 max_lun;
    u32 unique_id;
    u16 max_cmd_len;
    int this_id;
    int can_queue;
    s16 cmd_per_lun;
    u16 sg_tablesize;
    u16 sg_prot_tablesize;
    u32 max_sectors;
    u32 dma_boundary;
    u32 nr_hw_queues;
    u32 cmd_serial_number;
    unsigned active_mode : 2;
    unsigned unchecked_isa_dma : 1;
    unsigned use_clustering : 1;
    unsigned host_self_blocked : 1;
    unsigned reverse_ordering : 1;
    unsigned tmf_in_progress : 1;
    unsigned async_scan : 1;
    unsigned eh_noresume : 1;
    unsigned no_write_same : 1;
    unsigned use_blk_mq : 1;
    unsigned use_cmd_list : 1;
    unsigned no_scsi2_lun_in_cdb : 1;
    char work_q_name[20];
    workqueue* work_q;
    workqueue* tmf_work_q;
    u32 max_host_blocked;
    u32 prot_capabilities;
    u8 prot_guard_type;
    u32 dma_channel;
    scsi_host_state shost_state;
    device shost_gendev;      // on the scsi bus, "host%d"
    device shost_dev;         // class "scsi_host", "host%d"
    void* shost_data;         // the transport's per-host area
    device* dma_dev;
    unsigned long hostdata[] __attribute__((aligned(8)));  // the driver's private area
};

static inline scsi_host* dev_to_shost(device* dev) { return container_of(dev, scsi_host, shost_gendev); }
static inline void* shost_priv(scsi_host* h) { return h->hostdata; }

static inline bool scsi_host_in_recovery(const scsi_host* h) {
    return h->shost_state == SHOST_RECOVERY || h->shost_state == SHOST_CANCEL_RECOVERY ||
           h->shost_state == SHOST_DEL_RECOVERY || h->tmf_in_progress;
}
static inline bool scsi_host_scan_allowed(const scsi_host* h) {
    return h->shost_state == SHOST_RUNNING || h->shost_state == SHOST_RECOVERY;
}

#define shost_printk(level, shost, fmt, ...) dev_printk(level, &(shost)->shost_gendev, fmt, ##__VA_ARGS__)

extern bus_type scsi_bus_type;
extern class_ shost_class;

extern "C" {
scsi_host* scsi_host_alloc(const scsi_driver_template* t, int privsize);
__must_check int scsi_add_host_with_dma(scsi_host* h, device* parent, device* dma_dev);
static inline __must_check int scsi_add_host(scsi_host* h, device* parent) { return scsi_add_host_with_dma(h, parent, parent); }
void scsi_remove_host(scsi_host* h);
scsi_host* scsi_host_get(scsi_host* h);
void scsi_host_put(scsi_host* h);
scsi_host* scsi_host_lookup(u16 hostnum);
bool scsi_is_host_device(const device* dev);
int scsi_host_set_state(scsi_host* h, scsi_host_state state);
const char* scsi_host_state_name(scsi_host_state state);
int scsi_queue_work(scsi_host* h, work_item* w);
void scsi_flush_work(scsi_host* h);
void scsi_scan_host(scsi_host* h);
int scsi_scan_host_selected(scsi_host* h, u32 channel, u32 id, u64 lun, int rescan);
void scsi_block_requests(scsi_host* h);
void scsi_unblock_requests(scsi_host* h);
void scsi_run_host_queues(scsi_host* h);
int scsi_add_device(scsi_host* h, u32 channel, u32 id, u64 lun);
scsi_device* __scsi_add_device(scsi_host* h, u32 channel, u32 id, u64 lun, void* hostdata);
int scsi_complete_async_scans();
}
