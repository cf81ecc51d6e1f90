// The local cache for network file systems, as a cache backend sees it:
// the cache record and its operation table, cache objects with their state
// machine, and operations queued on objects.
#pragma once

#include <ulvek/fscache.h>
#include <ulvek/kobject.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct fscache_cache;
struct fscache_operation;
struct fscache_retrieval;
struct fscache_write_request;

// A name by which a network file system can prefer a cache.
enum : unsigned { TAG_IN_USE = 0 };
struct fscache_cache_tag {
    list_link tag_link;
    fscache_cache* tag_cache;
    unsigned long tag_flags;
    atomic_t tag_refs;
    char tag_name[];
};
using cache_tag_record = fscache_cache_tag;

// ---- operations ----

enum : unsigned long {
    OP_TYPE = 0x0f,
    OP_POOL = 0x01,    // run on the operation workqueue
    OP_CALLER = 0x02,  // run by the submitting thread
    OP_WAIT = 4,       // bit: the submitter waits for the start
    OP_EXCL = 5,       // bit: runs alone
    OP_COUNTS_READ = 6,
    OP_HOLDS_USE = 7,
};
enum fscache_operation_state : u32 {
    OPS_BLANK, OPS_READY, OPS_QUEUED, OPS_RUNNING, OPS_DONE, OPS_CANCELLED, OPS_DEAD
};

using fscache_operation_processor_t = void (*)(fscache_operation* op);
struct fscache_operation {
    work_item op_work;
    list_link queue_entry;  // in the object's queued_ops, later the cache's reap_list
    fscache_object* object;
    unsigned long op_flags;
    fscache_operation_state op_state;
    atomic_t op_refs;
    unsigned op_id;
    fscache_operation_processor_t run_fn;
    fscache_operation_processor_t release_fn;
};

// One read or allocation call's operation, handed to the backend.
struct fscache_retrieval {
    fscache_operation op;
    address_space* mapping;
    fscache_rw_complete_t end_io;
    void* read_context;
    list_link backend_list;
    unsigned long start_time;
    atomic_t pages_left;
};

struct fscache_write_request {
    fscache_operation op;
    unsigned store_limit_pages;
};

// ---- objects ----

enum : unsigned {
    EV_CHILD_WAITING, EV_PARENT_READY, EV_UPDATE, EV_INVALIDATE, EV_ALL_CLEAR, EV_FAULT, EV_KILL,
    NR_FSCACHE_OBJECT_EVENTS
};
constexpr unsigned FSCACHE_OBJECT_EVENTS_MASK = (1u << NR_FSCACHE_OBJECT_EVENTS) - 1;

enum : unsigned {
    OBJ_WRITE_QUEUED = 1, OBJ_LIVE = 3, OBJ_LOOKED_UP = 4, OBJ_AVAILABLE = 5, OBJ_RETIRE = 6
};

struct fscache_state;
struct fscache_transition {
    unsigned long events;
    const fscache_state* transit_to;
};
// A work state runs `work`; a wait state (work null) waits for the events of
// its table (ended by a zero mask).
struct fscache_state {
    char name[24];
    char short_name[8];
    const fscache_state* (*work)(fscache_object* object, int event);
    const fscache_transition* transitions;
};

struct fscache_object {
    const fscache_state* state;
    const fscache_transition* urgent_table;
    int object_id;
    int child_objects;   // guarded by object_lock, as are the counts below
    int op_count;        // operations not yet released, plus children's lookups
    int child_lookup_ops;
    int ops_running;
    int exclusive_ops;
    atomic_t reads_running;
    spinlock object_lock;  // guards: the counts, queued_ops, waiting_children, submission
    unsigned long lookup_start;
    unsigned urgent_mask;
    unsigned listen_mask;
    unsigned long pending_events;
    unsigned long object_flags;
    list_link cache_entry;
    hash_list_link cookie_entry;
    fscache_cache* cache;
    fscache_cookie* cookie;
    fscache_object* parent_object;
    work_item object_work;
    list_link waiting_children;
    list_link waiting_entry;
    list_link queued_ops;
    unsigned store_limit_pages;
    s64 store_limit_bytes;
};

// ---- caches ----

struct fscache_cache_ops {
    const char* provider_name;
    fscache_object* (*alloc_object)(fscache_cache* cache, fscache_cookie* cookie);
    int (*look_up_object)(fscache_object* object);
    void (*lookup_done)(fscache_object* object);
    fscache_object* (*get_object_ref)(fscache_object* object);
    void (*reserved_a)();
    void (*reserved_b)();
    int (*check_consistency)(fscache_operation* op);
    void (*update_object)(fscache_object* object);
    void (*invalidate_object)(fscache_operation* op);
    void (*drop_object)(fscache_object* object);
    void (*put_object_ref)(fscache_object* object);
    void (*flush_cache)(fscache_cache* cache);
    int (*attr_changed)(fscache_object* object);
    void (*reserved_c)();
    int (*read_or_alloc_page)(fscache_retrieval* op, page* p, gfp_t gfp);
    int (*read_or_alloc_pages)(fscache_retrieval* op, list_link* pages, unsigned* nr_pages, gfp_t gfp);
    int (*alloc_page)(fscache_retrieval* op, page* p, gfp_t gfp);
    int (*alloc_pages)(fscache_retrieval* op, list_link* pages, unsigned* nr_pages, gfp_t gfp);
    int (*write_page)(fscache_write_request* op, page* p);
    void (*uncache_page)(fscache_object* object, page* p);  // releases the cookie's cookie_lock
    void (*detach_all_pages)(fscache_cache* cache);
};

enum : unsigned { CACHE_IO_ERROR = 0, CACHE_WITHDRAWN = 1 };

struct fscache_cache {
    const fscache_cache_ops* cache_ops;
    fscache_cache_tag* cache_tag;
    kobject sysfs_node;
    list_link cache_list_link;
    unsigned max_index_bytes;
    char ident[36];
    work_item op_reaper;
    list_link all_objects;
    list_link reap_list;
    spinlock all_objects_lock;  // guards: all_objects
    spinlock reap_list_lock;    // guards: reap_list
    atomic_t live_objects;
    fscache_object* root_object;
    unsigned long cache_flags;
};

extern "C" {
extern waitqueue_head fscache_cache_cleared_wq;
extern atomic_t fscache_op_debug_id;

__printf(3, 4) void fscache_init_cache(fscache_cache* cache, const fscache_cache_ops* ops,
                                       const char* idfmt, ...);
int fscache_add_cache(fscache_cache* cache, fscache_object* root, const char* tag_name);
void fscache_withdraw_cache(fscache_cache* cache);
void fscache_io_error(fscache_cache* cache);

void fscache_object_init(fscache_object* object, fscache_cookie* cookie, fscache_cache* cache);
void fscache_object_lookup_negative(fscache_object* object);
void fscache_obtained_object(fscache_object* object);
void fscache_object_destroy(fscache_object* object);
void fscache_enqueue_object(fscache_object* object);
void fscache_abort_object(fscache_object* object);
bool fscache_object_sleep_till_congested(long* timeoutp);
fscache_checkaux fscache_check_aux(fscache_object* object, const void* data, u16 datalen);

void fscache_enqueue_operation(fscache_operation* op);
void fscache_op_complete(fscache_operation* op, bool cancelled);
void fscache_put_operation(fscache_operation* op);

void fscache_mark_page_cached(fscache_retrieval* op, page* p);
void fscache_mark_pages_cached(fscache_retrieval* op, pagevec* pv);
}

static inline bool fscache_object_is_live(const fscache_object* o) {
    return (o->object_flags >> OBJ_LIVE) & 1;
}
static inline bool fscache_cache_is_broken(const fscache_cache* c) {
    return (c->cache_flags >> CACHE_IO_ERROR) & 1;
}
static inline bool fscache_object_is_dead(const fscache_object* o) {
    return !fscache_object_is_live(o) && fscache_cache_is_broken(o->cache);
}
// Available, live and in a working cache: operations may run on it.
static inline bool fscache_object_is_active(const fscache_object* o) {
    return ((o->object_flags >> OBJ_AVAILABLE) & 1) && fscache_object_is_live(o) &&
           !fscache_cache_is_broken(o->cache);
}
// The backend has dealt with n pages of a retrieval; the last one
// completes its operation.
static inline void fscache_retrieval_complete(fscache_retrieval* op, int n) {
    if (atomic_sub_return(n, &op->pages_left) <= 0) fscache_op_complete(&op->op, false);
}
