// The fair-queueing scheduler's records, shared by its two halves: the
// per-process queues, priorities and tunables (cfq-iosched.cpp) and the
// time-slice engine that picks what reaches the driver (cfq-dispatch.cpp).
#pragma once

#include <ulvek/blkqueue.h>
#include <ulvek/elevator.h>
#include <ulvek/ioprio.h>
#include <ulvek/rbtree.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>

constexpr unsigned CFQ_PRIO_LISTS = IOPRIO_BE_NR;
constexpr unsigned CFQ_SERVICE_SHIFT = 12;
constexpr unsigned CFQ_WEIGHT_ROOT = 1000;
constexpr unsigned long CFQ_IDLE_DELAY = 200;
constexpr unsigned long CFQ_FRONT_OFFSET = 1000;
constexpr unsigned long CFQ_MIN_WL_SLICE = 2;
constexpr int CFQ_HW_QUEUE_MIN = 5;
constexpr unsigned CFQ_HW_TAG_SAMPLES = 50;
constexpr unsigned long CFQ_TTIME_VALID_SAMPLES = 80;
constexpr u64 CFQ_SEEK_THR = 800;
constexpr u32 CFQ_SSD_SEEK_THR = 64;
constexpr u64 CFQ_CLOSE_THR = 8192;
constexpr unsigned CFQ_SEEKY_BITS = 4;

// Workload classes and types (array indices).
enum : int { BE_WORKLOAD = 0, RT_WORKLOAD = 1, IDLE_WORKLOAD = 2 };
enum : int { ASYNC_WORKLOAD = 0, SYNC_NOIDLE_WORKLOAD = 1, SYNC_WORKLOAD = 2 };

// Queue flags (cfq_queue::flags).
enum cfqq_bit : unsigned {
    CFQQ_ON_RR = 0,
    CFQQ_WAIT_REQUEST,
    CFQQ_MUST_DISPATCH,
    CFQQ_MUST_ALLOC_SLICE,
    CFQQ_FIFO_EXPIRE,
    CFQQ_IDLE_WINDOW,
    CFQQ_PRIO_CHANGED,
    CFQQ_SLICE_NEW,
    CFQQ_SYNC,
    CFQQ_COOP,
    CFQQ_SPLIT_COOP,
    CFQQ_DEEP,
    CFQQ_WAIT_BUSY,
};

struct cfq_think_time {
    unsigned long last_end_request;
    unsigned long ttime_total;
    unsigned long ttime_samples;
    unsigned long ttime_mean;
};

// Queues (or groups) ordered by key, with the leftmost one cached.
struct cfq_service_tree {
    rb_root rb;
    rb_node* left;
    unsigned count;
    u64 min_vdisktime;
    cfq_think_time ttime;
};

struct cfq_device_data;

struct cfq_service_group {
    rb_node st_node;
    u64 vdisktime;
    int nr_active;
    unsigned children_weight;
    unsigned vfraction;
    unsigned weight;
    unsigned leaf_weight;
    int nr_cfqq;
    unsigned busy_queues_avg[2];
    cfq_service_tree service_trees[2][3];
    cfq_service_tree service_tree_idle;
    unsigned long saved_wl_slice;
    int saved_wl_type;
    int saved_wl_class;
    int dispatched;
    cfq_think_time ttime;
};

struct cfq_queue {
    int ref;
    unsigned flags;
    cfq_device_data* cfqd;
    rb_node st_node;
    unsigned long rb_key;
    rb_node p_node;
    rb_root* p_root;
    rb_root sort_list;
    request* next_rq;
    int queued[2];
    int allocated[2];
    list_link fifo;
    unsigned long dispatch_start;
    unsigned long allocated_slice;
    unsigned long slice_dispatch;
    unsigned long slice_start;
    unsigned long slice_end;
    long slice_resid;
    int prio_pending;
    int dispatched;
    u16 ioprio;
    u16 org_ioprio;
    u16 ioprio_class;
    int pid;
    u32 seek_history;
    u64 last_request_pos;
    cfq_service_tree* service_tree;
    cfq_queue* new_cfqq;
    cfq_service_group* cfqg;
    unsigned long nr_sectors;
};

// The scheduler's per-process link to a device (first member: the generic link).
struct cfq_icq {
    io_cq icq;
    cfq_queue* cfqq[2];  // [async, sync]
    cfq_think_time ttime;
    int ioprio;
};

// One per device using the scheduler. guards: the device's queue lock, for
// every field and for the queues, groups and trees reached from here (the
// tunables are single words, stored without it).
struct cfq_device_data {
    blkdev_queue* queue;
    cfq_service_tree grp_service_tree;
    cfq_service_group* root_group;
    int serving_wl_class;
    int serving_wl_type;
    unsigned long workload_expires;
    cfq_service_group* serving_group;
    rb_root prio_trees[CFQ_PRIO_LISTS];
    unsigned busy_queues;
    unsigned busy_sync_queues;
    int rq_in_driver;
    int rq_in_flight[2];
    int rq_queued;
    int hw_tag;
    int hw_tag_est_depth;
    unsigned hw_tag_samples;
    timer_list idle_slice_timer;
    work_item unplug_work;
    cfq_queue* active_queue;
    cfq_icq* active_cic;
    cfq_queue* async_cfqq[2][CFQ_PRIO_LISTS];  // [real-time, best-effort][level]
    cfq_queue* async_idle_cfqq;
    u64 last_position;
    // Tunables (times in ticks).
    unsigned quantum;
    unsigned fifo_expire[2];  // [async, sync]
    unsigned back_penalty;
    unsigned back_max;        // KiB
    unsigned slice[2];        // [async, sync]
    unsigned slice_async_rq;
    unsigned slice_idle;
    unsigned group_idle;
    unsigned latency;
    unsigned target_latency;
    cfq_queue oom_cfqq;
    unsigned long last_delayed_sync;
};

static inline bool cfqq_flag(const cfq_queue* q, cfqq_bit f) { return q->flags & (1u << f); }
static inline void cfqq_set(cfq_queue* q, cfqq_bit f) { q->flags |= 1u << f; }
static inline void cfqq_clear(cfq_queue* q, cfqq_bit f) { q->flags &= ~(1u << f); }

static inline cfq_icq* icq_to_cic(io_cq* icq) { return reinterpret_cast<cfq_icq*>(icq); }
static inline cfq_icq* RQ_CIC(const request* rq) { return icq_to_cic(rq->ctx_link); }
static inline cfq_queue* RQ_CFQQ(const request* rq) { return static_cast<cfq_queue*>(rq->sched_data[0]); }
static inline cfq_service_group* RQ_CFQG(const request* rq) { return static_cast<cfq_service_group*>(rq->sched_data[1]); }

static inline bool cfq_class_idle(const cfq_queue* q) { return q->ioprio_class == IOPRIO_CLASS_IDLE; }
static inline bool cfq_class_rt(const cfq_queue* q) { return q->ioprio_class == IOPRIO_CLASS_RT; }
static inline int cfqq_class(const cfq_queue* q) {
    return cfq_class_idle(q) ? IDLE_WORKLOAD : cfq_class_rt(q) ? RT_WORKLOAD : BE_WORKLOAD;
}
static inline bool cfqq_seeky(const cfq_queue* q) {
    return static_cast<unsigned>(__builtin_popcount(q->seek_history)) > CFQ_SEEKY_BITS;
}
static inline bool cfq_slice_used(const cfq_queue* q) {
    return !cfqq_flag(q, CFQQ_SLICE_NEW) && !time_before(jiffies, q->slice_end);
}

// The base slice of a queue of a synchronicity and level (ticks).
long cfq_prio_slice(cfq_device_data* cfqd, bool sync, unsigned short prio);
// Of two requests, the one to serve next with the head at sector last.
request* cfq_choose_req(cfq_device_data* cfqd, request* r1, request* r2, u64 last);

// The scheduler type's hooks kept by the time-slice engine.
void cfq_insert_request(blkdev_queue* q, request* rq);
int cfq_dispatch_requests(blkdev_queue* q, int force);
void cfq_completed_request(blkdev_queue* q, request* rq);
void cfq_idle_slice_timer(unsigned long data);
void cfq_schedule_dispatch(cfq_device_data* cfqd);
void cfq_slice_expired(cfq_device_data* cfqd, bool timed_out);
void __cfq_slice_expired(cfq_device_data* cfqd, cfq_queue* cfqq, bool timed_out);
void cfq_add_rq_rb(request* rq);
void cfq_remove_request(request* rq);
void cfq_del_rq_rb(request* rq);
void cfq_del_cfqq_rr(cfq_device_data* cfqd, cfq_queue* cfqq);
void cfq_init_prio_data(cfq_queue* cfqq, cfq_icq* cic);
void cfq_put_queue(cfq_queue* cfqq);
