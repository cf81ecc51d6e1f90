// I/O schedulers: the registry of scheduler types, the per-queue instance
// with its back-merge hash, insertion positions and the dispatch-list
// operations the schedulers call.
#pragma once

#include <ulvek/blkqueue.h>
#include <ulvek/kobject.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/sysfs.h>

struct iosched_type;

enum elv_merge_kind { ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2 };
enum elv_insert_pos {
    ELEVATOR_INSERT_FRONT = 1,
    ELEVATOR_INSERT_BACK = 2,
    ELEVATOR_INSERT_SORT = 3,
    ELEVATOR_INSERT_REQUEUE = 4,
    ELEVATOR_INSERT_FLUSH = 5,
    ELEVATOR_INSERT_SORT_MERGE = 6,
};
enum { ELV_MQUEUE_MAY = 0, ELV_MQUEUE_NO = 1, ELV_MQUEUE_MUST = 2 };

constexpr unsigned ELV_HASH_BUCKETS = 64;

struct elevator {
    iosched_type* type;
    void* sched_data;
    kobject kobj;
    mutex sysfs_lock;
    bool registered;
    hash_list_head hash[ELV_HASH_BUCKETS];
};

struct iosched_ops {
    int (*merge)(blkdev_queue*, request**, bio*);
    void (*merged)(blkdev_queue*, request*, int);
    void (*merge_requests)(blkdev_queue*, request*, request*);
    int (*allow_merge)(blkdev_queue*, request*, bio*);
    void (*bio_merged)(blkdev_queue*, request*, bio*);
    int (*dispatch)(blkdev_queue*, int force);
    void (*add_request)(blkdev_queue*, request*);
    void (*activate_request)(blkdev_queue*, request*);
    void (*deactivate_request)(blkdev_queue*, request*);
    void (*completed_request)(blkdev_queue*, request*);
    request* (*former_request)(blkdev_queue*, request*);
    request* (*latter_request)(blkdev_queue*, request*);
    void (*init_icq)(io_cq*);
    void (*exit_icq)(io_cq*);
    int (*set_request)(blkdev_queue*, request*, bio*, gfp_t);
    void (*put_request)(request*);
    int (*may_queue)(blkdev_queue*, int rw);
    int (*init_queue)(blkdev_queue*, iosched_type*);
    void (*exit_queue)(elevator*);
};

struct iosched_attr {
    attribute attr;
    ssize_t (*show)(elevator*, char*);
    ssize_t (*store)(elevator*, const char*, size_t);
};

struct iosched_type {
    kmem_cache* icq_cache;
    iosched_ops ops;
    size_t icq_size;
    size_t icq_align;
    const iosched_attr* attrs;
    char name[16];
    void* owner;
    char icq_cache_name[21];
    list_link list;
};

extern "C" {
__must_check int elv_register(iosched_type* e);
void elv_unregister(iosched_type* e);
elevator* elevator_alloc(blkdev_queue* q, iosched_type* e);
int elevator_init(blkdev_queue* q, const char* name);
void elevator_exit(elevator* e);
int elv_register_queue(blkdev_queue* q);
void elv_unregister_queue(blkdev_queue* q);
int elevator_change(blkdev_queue* q, const char* name);
ssize_t elv_iosched_show(blkdev_queue* q, char* page);
ssize_t elv_iosched_store(blkdev_queue* q, const char* page, size_t count);

bool elv_rq_merge_ok(request* rq, bio* b);
int elv_merge(blkdev_queue* q, request** req, bio* b);
void elv_merged_request(blkdev_queue* q, request* rq, int type);
void elv_merge_requests(blkdev_queue* q, request* rq, request* next);
void elv_bio_merged(blkdev_queue* q, request* rq, bio* b);
request* elv_former_request(blkdev_queue* q, request* rq);
request* elv_latter_request(blkdev_queue* q, request* rq);
int elv_set_request(blkdev_queue* q, request* rq, bio* b, gfp_t gfp);
void elv_put_request(blkdev_queue* q, request* rq);
int elv_may_queue(blkdev_queue* q, int rw);
void __elv_add_request(blkdev_queue* q, request* rq, int where);
void elv_add_request(blkdev_queue* q, request* rq, int where);
void elv_requeue_request(blkdev_queue* q, request* rq);
void elv_completed_request(blkdev_queue* q, request* rq);
void elv_drain_elevator(blkdev_queue* q);
void elv_dispatch_add_tail(blkdev_queue* q, request* rq);
void elv_dispatch_sort(blkdev_queue* q, request* rq);
void elv_rqhash_del(blkdev_queue* q, request* rq);
void elv_rb_add(rb_root* root, request* rq);
void elv_rb_del(rb_root* root, request* rq);
request* elv_rb_find(rb_root* root, sector_t sector);
request* elv_rb_former_request(blkdev_queue* q, request* rq);
request* elv_rb_latter_request(blkdev_queue* q, request* rq);

// Loads the default scheduler when it is not built in.
void load_default_modules();
}

static inline u64 rq_end_sector(const request* rq) { return rq->sector + blk_rq_sectors(rq); }
