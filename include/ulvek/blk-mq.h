// Multi-queue block devices: a driver describes its hardware queues and
// their depth in a tag set; each CPU queues requests in its own software
// queue, and running a hardware queue hands the requests of its software
// queues to the driver one by one. Requests are preallocated per hardware
// queue and named by their tag.
#pragma once

#include <asm/atomic.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cpumask.h>
#include <ulvek/kobject.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct blk_mq_hw_queue;
struct blk_mq_tag_map;

constexpr unsigned BLK_MQ_MAX_DEPTH = 10240;
constexpr unsigned BLK_MQ_TAG_FAIL = 0xffffffffu;
constexpr unsigned BLK_MQ_DEFAULT_TIMEOUT = 30000;  // ticks

// Tag set flags.
constexpr unsigned BLK_MQ_F_SHOULD_MERGE = 1u << 0;
constexpr unsigned BLK_MQ_F_TAG_SHARED = 1u << 1;
constexpr unsigned BLK_MQ_F_SG_MERGE = 1u << 2;
constexpr unsigned BLK_MQ_F_SYSFS_UP = 1u << 3;
constexpr unsigned BLK_MQ_F_DEFER_ISSUE = 1u << 4;
constexpr unsigned BLK_MQ_F_ALLOC_RR = 1u << 8;  // round-robin tag allocation

// Hardware queue state bits.
enum : unsigned { BLK_MQ_S_STOPPED = 0, BLK_MQ_S_TAG_ACTIVE = 1 };

// What queue_rq answers.
enum { BLK_MQ_RQ_QUEUE_OK = 0, BLK_MQ_RQ_QUEUE_BUSY = 1, BLK_MQ_RQ_QUEUE_ERROR = 2 };

// The request bits in request::atomic_bits.
enum : unsigned { REQ_ATOM_COMPLETE = 0, REQ_ATOM_STARTED = 1 };

struct blk_mq_dispatch_data {
    request* rq;
    list_link* list;  // null for direct issue and until a request of a run fails
    bool last;        // no further request follows in this run
};

struct blk_mq_ops {
    int (*queue_rq)(blk_mq_hw_queue* hctx, const blk_mq_dispatch_data* bd);
    blk_mq_hw_queue* (*map_queue)(blkdev_queue* q, int cpu);
    int (*timeout)(request* rq, bool reserved);
    void (*complete)(request* rq);
    int (*init_hw_queue)(blk_mq_hw_queue* hctx, void* driver_data, unsigned index);
    void (*exit_hw_queue)(blk_mq_hw_queue* hctx, unsigned index);
    int (*init_request)(void* driver_data, request* rq, unsigned hctx_index, unsigned rq_index, unsigned node);
    void (*exit_request)(void* driver_data, request* rq, unsigned hctx_index, unsigned rq_index);
};

struct blk_mq_tag_set {
    const blk_mq_ops* ops;
    unsigned nr_hw_queues;
    unsigned queue_depth;
    unsigned reserved_tags;
    unsigned cmd_size;  // driver bytes after each request
    int numa_node;
    unsigned timeout;
    unsigned flags;
    void* driver_data;
    blk_mq_tag_map** tags;
    mutex tag_list_lock;  // guards: tag_list and the shared-tag flag of its queues
    list_link tag_list;   // blkdev_queue::tag_set_link
};

// One 64-byte line per word so that CPUs searching different words do not
// share lines.
struct alignas(64) blk_mq_tag_word {
    unsigned long word;  // bit set: tag in use
    unsigned depth;      // how many bits of the word are tags
};

struct alignas(64) blk_mq_tag_wait_slot {
    atomic_t wait_cnt;
    waitqueue_head wait;
};

constexpr unsigned BT_WAIT_QUEUES = 8;

struct blk_mq_tag_bitmap {
    unsigned depth;
    unsigned wake_cnt;
    unsigned bits_per_word;  // shift
    unsigned map_nr;
    blk_mq_tag_word* map;
    atomic_t wake_index;
    blk_mq_tag_wait_slot* bs;
};

struct blk_mq_tag_map {
    unsigned nr_tags;
    unsigned nr_reserved_tags;
    atomic_t active_queues;
    blk_mq_tag_bitmap bitmap_tags;
    blk_mq_tag_bitmap breserved_tags;
    request** rqs;
    list_link page_list;  // page::lru of the blocks holding the requests
    int alloc_policy;
};

// The private chain of CPU callbacks of the hardware queues.
struct blk_mq_cpu_callback {
    list_link list;
    void* data;
    int (*notify)(void* data, unsigned long action, unsigned cpu);
};

struct blk_mq_hw_queue {
    struct alignas(64) {
        spinlock lock;  // guards: dispatch
        list_link dispatch;
    };
    unsigned long state;
    delayed_work run_work;
    delayed_work delay_work;
    cpumask cpus;  // guards: changed only with all_q_mutex held and the queue frozen
    int next_cpu;
    int next_cpu_batch;
    unsigned long flags;
    blkdev_queue* queue;
    flush_machine* fq;
    void* driver_data;
    unsigned ctx_map_words;
    blk_mq_tag_word* ctx_map;  // bit i: software queue i has requests
    unsigned nr_ctx;
    struct blk_mq_sw_queue** ctxs;
    atomic_t wait_index;
    blk_mq_tag_map* tags;
    unsigned long queued;
    unsigned long run;
    unsigned long dispatched[10];
    unsigned numa_node;
    unsigned queue_num;
    atomic_t nr_active;
    blk_mq_cpu_callback cpu_notifier;
    kobject kobj;
};

struct alignas(64) blk_mq_sw_queue {
    struct alignas(64) {
        spinlock lock;  // guards: rq_list
        list_link rq_list;
    };
    unsigned cpu;
    unsigned index_hw;
    alignas(64) unsigned last_tag;
    unsigned long rq_dispatched[2];
    unsigned long rq_merged;
    alignas(64) unsigned long rq_completed[2];
    blkdev_queue* queue;
    kobject kobj;
};

static inline blk_mq_hw_queue* blk_mq_ops_map(blkdev_queue* q, int cpu) {
    return static_cast<const blk_mq_ops*>(q->mq_driver_ops)->map_queue(q, cpu);
}
static inline void* blk_mq_rq_to_pdu(request* rq) { return rq + 1; }
static inline request* blk_mq_rq_from_pdu(void* pdu) { return static_cast<request*>(pdu) - 1; }
#define queue_for_each_hw_ctx(q, hctx, i) \
    for ((i) = 0; (i) < (q)->hw_queue_count && ((hctx) = (q)->hw_queues[i], true); (i)++)
#define hctx_for_each_ctx(hctx, ctx, i) \
    for ((i) = 0; (i) < (hctx)->nr_ctx && ((ctx) = (hctx)->ctxs[i], true); (i)++)

extern "C" {
// Tag sets and queues.
__must_check int blk_mq_alloc_tag_set(blk_mq_tag_set* set);
void blk_mq_free_tag_set(blk_mq_tag_set* set);
blkdev_queue* blk_mq_init_queue(blk_mq_tag_set* set);
blk_mq_hw_queue* blk_mq_map_queue(blkdev_queue* q, int cpu);
void blk_mq_free_queue(blkdev_queue* q);
void blk_mq_release(blkdev_queue* q);
__must_check int blk_mq_queue_enter(blkdev_queue* q, gfp_t gfp);
void blk_mq_queue_exit(blkdev_queue* q);
void blk_mq_freeze_queue_start(blkdev_queue* q);
void blk_mq_freeze_queue_wait(blkdev_queue* q);
void blk_mq_freeze_queue(blkdev_queue* q);
void blk_mq_unfreeze_queue(blkdev_queue* q);
void blk_mq_wake_waiters(blkdev_queue* q);
__must_check int blk_mq_update_nr_requests(blkdev_queue* q, unsigned nr);
void blk_mq_disable_hotplug();
void blk_mq_enable_hotplug();

// Requests.
request* blk_mq_alloc_request(blkdev_queue* q, int rw, gfp_t gfp, bool reserved);
void blk_mq_free_request(request* rq);
void blk_mq_free_hctx_request(blk_mq_hw_queue* hctx, request* rq);
bool blk_mq_can_queue(blk_mq_hw_queue* hctx);
request* blk_mq_tag_to_rq(blk_mq_tag_map* tags, unsigned tag);
void blk_mq_insert_request(request* rq, bool at_head, bool run, bool async);
void blk_mq_flush_plug_list(blk_plug* plug, bool from_schedule);
void blk_mq_start_request(request* rq);
bool blk_mq_request_started(request* rq);
void blk_mq_requeue_request(request* rq);
void blk_mq_add_to_requeue_list(request* rq, bool at_head);
void blk_mq_kick_requeue_list(blkdev_queue* q);
void blk_mq_cancel_requeue_work(blkdev_queue* q);
void blk_mq_abort_requeue_list(blkdev_queue* q);
void blk_mq_end_request(request* rq, int err);
void blk_mq_complete_request(request* rq);
unsigned blk_mq_unique_tag(request* rq);

// Running hardware queues.
void blk_mq_run_hw_queue(blk_mq_hw_queue* hctx, bool async);
void blk_mq_run_hw_queues(blkdev_queue* q, bool async);
void blk_mq_delay_queue(blk_mq_hw_queue* hctx, unsigned long msecs);
void blk_mq_stop_hw_queue(blk_mq_hw_queue* hctx);
void blk_mq_stop_hw_queues(blkdev_queue* q);
void blk_mq_start_hw_queue(blk_mq_hw_queue* hctx);
void blk_mq_start_hw_queues(blkdev_queue* q);
void blk_mq_start_stopped_hw_queues(blkdev_queue* q, bool async);

// Tags.
blk_mq_tag_map* blk_mq_init_tags(unsigned total, unsigned reserved, int node, int policy);
void blk_mq_free_tags(blk_mq_tag_map* tags);
bool blk_mq_has_free_tags(blk_mq_tag_map* tags);
__must_check int blk_mq_tag_update_depth(blk_mq_tag_map* tags, unsigned depth);
void blk_mq_tag_busy_iter(blk_mq_hw_queue* hctx, void (*fn)(blk_mq_hw_queue*, request*, void*, bool),
                          void* data);
long blk_mq_tag_sysfs_show(blk_mq_tag_map* tags, char* page);

// CPU mapping and the sysfs directories.
unsigned* blk_mq_make_queue_map(blk_mq_tag_set* set);
int blk_mq_update_queue_map(unsigned* map, unsigned nr_queues, const cpumask* online);
int blk_mq_hw_queue_to_node(const unsigned* map, unsigned index);
void blk_mq_init_cpu_notifier(blk_mq_cpu_callback* n, int (*fn)(void*, unsigned long, unsigned), void* data);
void blk_mq_register_cpu_notifier(blk_mq_cpu_callback* n);
void blk_mq_unregister_cpu_notifier(blk_mq_cpu_callback* n);
int blk_mq_register_disk(gendisk* disk);
void blk_mq_unregister_disk(gendisk* disk);
void blk_mq_sysfs_unregister(blkdev_queue* q);
int blk_mq_sysfs_register(blkdev_queue* q);
void blk_mq_finish_init(blkdev_queue* q);
}
