// SCSI logical units and targets, their states and events, the internal
// command helpers, and the upper-level driver record.
#pragma once

#include <asm/atomic.h>
#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>

#include <scsi/scsi.h>

struct scsi_host;
struct scsi_command;
struct scsi_target;
struct blkdev_queue;
struct request;
struct gendisk;
struct bdev;

// Logical-unit states, with the names sysfs shows.
enum scsi_device_state : int {
    SDEV_CREATED = 1,
    SDEV_RUNNING,
    SDEV_CANCEL,
    SDEV_DEL,
    SDEV_QUIESCE,
    SDEV_OFFLINE,
    SDEV_TRANSPORT_OFFLINE,
    SDEV_BLOCK,
    SDEV_CREATED_BLOCK,
};

// Unit events reported to user space as "change" uevents.
enum scsi_device_event : int {
    SDEV_EVT_MEDIA_CHANGE = 1,
    SDEV_EVT_INQUIRY_CHANGE_REPORTED = 2,
    SDEV_EVT_CAPACITY_CHANGE_REPORTED = 3,
    SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED = 4,
    SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED = 5,
    SDEV_EVT_LUN_CHANGE_REPORTED = 6,
};
constexpr int SDEV_EVT_FIRST = 1, SDEV_EVT_LAST = 6;

struct scsi_event {
    int evt_type;
    list_link node;
};

// The header of a MODE SENSE answer (also what MODE SELECT sends).
struct scsi_mode_data {
    u32 length;
    u16 block_descriptor_length;
    u8 medium_type;
    u8 device_specific;
    u8 header_length;
    u8 longlba : 1;
};

// The normalised sense header.
struct scsi_sense_hdr {
    u8 response_code;
    u8 sense_key;
    u8 asc;
    u8 ascq;
    u8 byte4, byte5, byte6;
    u8 additional_length;
};
static inline bool scsi_sense_valid(const scsi_sense_hdr* s) { return s && (s->response_code & 0x70) == 0x70; }
static inline bool scsi_sense_is_deferred(const scsi_sense_hdr* s) {
    return scsi_sense_valid(s) && (s->response_code & 1) && s->response_code >= 0x70;
}

struct scsi_device {
    scsi_host* host;
    blkdev_queue* request_queue;
    list_link siblings;              // in the host's devices; guards: host_lock
    list_link same_target_siblings;  // in the target's devices; guards: host_lock
    atomic_t device_busy;
    atomic_t device_blocked;
    spinlock list_lock;              // guards: cmd_list, event_list
    list_link cmd_list;
    list_link starved_entry;         // in the host's starved_list; guards: host_lock
    u16 queue_depth;
    u16 max_queue_depth;
    u16 last_queue_full_depth;
    u16 last_queue_full_count;
    unsigned long last_queue_full_time;
    unsigned long queue_ramp_up_period;
    unsigned long last_queue_ramp_up;
    u32 id, channel;
    u64 lun;
    u32 manufacturer;
    u32 sector_size;
    void* hostdata;
    u8 type;
    s8 scsi_level;
    u8 inq_periph_qual;
    u8 inquiry_len;
    u8* inquiry;
    const char* vendor;
    const char* model;
    const char* rev;
    int vpd_pg83_len;
    u8* vpd_pg83;
    int vpd_pg80_len;
    u8* vpd_pg80;
    scsi_target* sdev_target;
    u32 sdev_bflags;                 // quirk flags
    u32 own_quirks;                  // a host driver's word for a unit no entry matches
    unsigned long eh_timeout;        // ticks
    unsigned removable : 1;
    unsigned changed : 1;
    unsigned busy : 1;
    unsigned lockable : 1;
    unsigned locked : 1;
    unsigned borken : 1;
    unsigned disconnect : 1;
    unsigned soft_reset : 1;
    unsigned sdtr : 1;
    unsigned wdtr : 1;
    unsigned ppr : 1;
    unsigned tagged_supported : 1;
    unsigned simple_tags : 1;
    unsigned reset_seen : 1;
    unsigned expecting_cc_ua : 1;
    unsigned use_10_for_rw : 1;
    unsigned use_10_for_ms : 1;
    unsigned no_report_opcodes : 1;
    unsigned no_write_same : 1;
    unsigned use_16_for_rw : 1;
    unsigned skip_mode_page_8 : 1;
    unsigned skip_mode_page_3f : 1;
    unsigned skip_vpd_pages : 1;
    unsigned try_vpd_pages : 1;
    unsigned mode_page_3f_192 : 1;
    unsigned no_start_on_add : 1;
    unsigned allow_restart : 1;
    unsigned manage_start_stop : 1;
    unsigned start_stop_power_condition : 1;
    unsigned no_uld_attach : 1;
    unsigned select_no_atn : 1;
    unsigned fix_capacity : 1;
    unsigned guess_capacity : 1;
    unsigned retry_hw_error : 1;
    unsigned last_sector_quirk : 1;
    unsigned no_read_disc_info : 1;
    unsigned no_rc16 : 1;
    unsigned try_rc10_first : 1;
    unsigned is_visible : 1;
    unsigned write_cache_default_on : 1;
    unsigned no_protection : 1;
    unsigned broken_fua : 1;
    unsigned lun_in_cdb : 1;
    unsigned ua_expected : 1;
    atomic_t disk_events_disable_depth;
    unsigned long supported_events;
    unsigned long pending_events;
    list_link event_list;
    work_item event_work;
    u32 max_device_blocked;
    atomic_t iorequest_cnt;
    atomic_t iodone_cnt;
    atomic_t ioerr_cnt;
    device sdev_gendev;
    device sdev_dev;
    work_item ew;                    // release from interrupt context
    work_item requeue_work;
    scsi_device_state sdev_state;
    unsigned long sdev_data[] __attribute__((aligned(8)));  // the transport's per-unit area
};

static inline scsi_device* to_scsi_device(device* dev) { return container_of(dev, scsi_device, sdev_gendev); }
static inline scsi_device* class_to_sdev(device* dev) { return container_of(dev, scsi_device, sdev_dev); }

struct scsi_target {
    scsi_device* starget_sdev_user;  // the unit owning a single-LUN target; guards: host_lock
    list_link siblings;              // in the host's targets
    list_link devices;               // its units
    device dev;
    unsigned reap_ref;               // guards: host_lock
    u32 channel;
    u32 id;
    unsigned create : 1;
    unsigned single_lun : 1;
    unsigned pdt_1f_for_no_lun : 1;
    unsigned no_report_luns : 1;
    unsigned lun_change_expected : 1;
    atomic_t target_busy;
    atomic_t target_blocked;
    u32 can_queue;
    u32 max_target_blocked;
    s8 scsi_level;
    int state;                       // STARGET_*
    void* hostdata;
    unsigned long starget_data[] __attribute__((aligned(8)));
};
enum : int { STARGET_CREATED = 1, STARGET_RUNNING, STARGET_DEL };

static inline scsi_target* to_scsi_target(device* dev) { return container_of(dev, scsi_target, dev); }
static inline scsi_target* starget_of(scsi_device* sdev) { return to_scsi_target(sdev->sdev_gendev.parent); }

static inline bool scsi_device_online(const scsi_device* s) {
    return s->sdev_state != SDEV_OFFLINE && s->sdev_state != SDEV_TRANSPORT_OFFLINE && s->sdev_state != SDEV_DEL;
}
static inline bool scsi_device_blocked(const scsi_device* s) {
    return s->sdev_state == SDEV_BLOCK || s->sdev_state == SDEV_CREATED_BLOCK;
}

// An upper-level driver (disk, CD-ROM) bound to units on the scsi bus.
struct scsi_driver {
    device_driver gendrv;
    void (*rescan)(device*);
    int (*init_command)(scsi_command*);
    void (*uninit_command)(scsi_command*);
    int (*done)(scsi_command*);
    int (*eh_action)(scsi_command*, int);
};
static inline scsi_driver* to_scsi_driver(device_driver* d) { return container_of(d, scsi_driver, gendrv); }

// Messages about a unit: its device prefix, then an optional "[name] ".
extern "C" __printf(4, 5) void sdev_prefix_printk(const char* level, const scsi_device* sdev, const char* name,
                                                  const char* fmt, ...);
#define sdev_printk(level, sdev, fmt, ...) sdev_prefix_printk(level, sdev, nullptr, fmt, ##__VA_ARGS__)

// Internal-command flags.
constexpr u64 SCSI_EXEC_QUIET = 1ull << 24;  // RQ_QUIET

extern "C" {
const char* scsi_device_type(unsigned type);
const char* scsi_device_state_name(scsi_device_state state);
int scsi_device_get(scsi_device* s);
void scsi_device_put(scsi_device* s);
scsi_device* __scsi_device_lookup(scsi_host* h, u32 channel, u32 id, u64 lun);
scsi_device* scsi_device_lookup(scsi_host* h, u32 channel, u32 id, u64 lun);
scsi_device* __scsi_device_lookup_by_target(scsi_target* t, u64 lun);
scsi_device* scsi_device_lookup_by_target(scsi_target* t, u64 lun);
scsi_device* __scsi_iterate_devices(scsi_host* h, scsi_device* prev);
void starget_for_each_device(scsi_target* t, void* data, void (*fn)(scsi_device*, void*));
void __starget_for_each_device(scsi_target* t, void* data, void (*fn)(scsi_device*, void*));
int scsi_change_queue_depth(scsi_device* s, int depth);
int scsi_track_queue_full(scsi_device* s, int depth);
int scsi_get_vpd_page(scsi_device* s, u8 page, u8* buf, int len);
void scsi_attach_vpd(scsi_device* s);
int scsi_report_opcode(scsi_device* s, u8* buf, unsigned len, u8 opcode);

int scsi_execute(scsi_device* s, const u8* cmd, int dir, void* buf, unsigned len, u8* sense, int timeout,
                 int retries, u64 flags, int* resid);
int scsi_execute_req_flags(scsi_device* s, const u8* cmd, int dir, void* buf, unsigned len, scsi_sense_hdr* sshdr,
                           int timeout, int retries, int* resid, u64 flags);
int scsi_test_unit_ready(scsi_device* s, int timeout, int retries, scsi_sense_hdr* sshdr);
int scsi_mode_sense(scsi_device* s, int dbd, int modepage, u8* buf, int len, int timeout, int retries,
                    scsi_mode_data* data, scsi_sense_hdr* sshdr);
int scsi_mode_select(scsi_device* s, int pf, int sp, int modepage, const u8* buf, int len, int timeout,
                     int retries, scsi_mode_data* data, scsi_sense_hdr* sshdr);
int scsi_device_set_state(scsi_device* s, scsi_device_state state);
int scsi_device_quiesce(scsi_device* s);
void scsi_device_resume(scsi_device* s);
int scsi_internal_device_block(scsi_device* s);
int scsi_internal_device_unblock(scsi_device* s, scsi_device_state new_state);
// Every unit of a target; block and unblock take the target's device, or
// a device (a host or a transport's port) whose children are targets.
void scsi_target_quiesce(scsi_target* t);
void scsi_target_resume(scsi_target* t);
void scsi_target_block(device* dev);
void scsi_target_unblock(device* dev, scsi_device_state new_state);
scsi_event* sdev_evt_alloc(int type, gfp_t gfp);
void sdev_evt_send(scsi_device* s, scsi_event* e);
void sdev_evt_send_simple(scsi_device* s, int type, gfp_t gfp);
void sdev_disable_disk_events(scsi_device* s);
void sdev_enable_disk_events(scsi_device* s);

void scsi_remove_device(scsi_device* s);
void scsi_remove_target(device* dev);
void scsi_scan_target(device* parent, u32 channel, u32 id, u64 lun, int rescan);
void __scsi_remove_device(scsi_device* s);
void scsi_rescan_device(device* dev);
int scsi_register_driver(device_driver* drv);
// Hears of every unit through the "scsi_device" class.
int scsi_register_interface(class_interface* intf);
// Runtime-power references that keep a unit, target or host awake.
int scsi_autopm_get_device(scsi_device* s);
void scsi_autopm_put_device(scsi_device* s);
void scsi_autopm_get_target(scsi_target* t);
void scsi_autopm_put_target(scsi_target* t);
int scsi_autopm_get_host(scsi_host* h);
void scsi_autopm_put_host(scsi_host* h);
// The legacy SCSI ioctls of a unit and the medium lock (state 1 prevents removal).
int scsi_ioctl(scsi_device* s, int cmd, void* arg);
int scsi_set_medium_removal(scsi_device* s, char state);
int scsi_ioctl_block_when_processing_errors(scsi_device* s, int cmd, bool ndelay);
int scsi_ioctl_reset(scsi_device* s, int* arg);
// A BIOS geometry (heads, sectors, cylinders) for a disk of that many sectors.
int scsicam_bios_param(bdev* b, u64 capacity, int* geom);
int scsi_partsize(const u8* ptable, unsigned long capacity, unsigned* cyls, unsigned* heads, unsigned* secs);
u8* scsi_bios_ptable(bdev* b);
bool scsi_is_sdev_device(const device* dev);
bool scsi_is_target_device(const device* dev);
}

#define scsi_execute_req(sdev, cmd, dir, buf, len, sshdr, timeout, retries, resid) \
    scsi_execute_req_flags(sdev, cmd, dir, buf, len, sshdr, timeout, retries, resid, 0)

// Iterates a host's live units, holding a reference on the current one.
#define shost_for_each_device(sdev, shost) \
    for ((sdev) = __scsi_iterate_devices((shost), nullptr); (sdev); (sdev) = __scsi_iterate_devices((shost), (sdev)))
