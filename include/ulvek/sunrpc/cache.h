// Upcall caches: hash tables of answers that only user space can give,
// filled by a daemon through each cache's "channel" file, and the
// machinery that parks a request while its answer is being asked for.
#pragma once

#include <asm/atomic.h>
#include <asm/bitops.h>
#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/rwlock.h>
#include <ulvek/types.h>

struct module;
struct net;
struct dentry;
struct proc_dir_entry;
struct seq_file;
struct file_operations;

// Entry state bits (entry_flags).
enum : unsigned {
    CE_VALID = 0,     // the entry has an answer
    CE_NEGATIVE = 1,  // the answer is that no such thing exists
    CE_PENDING = 2,   // an upcall is outstanding
    CE_CLEANED = 3,   // removed from the table
};

// The common head of every cache entry (its first member).
struct cache_entry_head {
    cache_entry_head* chain_next;
    s32 expiry;        // boot-relative second after which the entry is unused
    s32 refreshed_at;  // when last answered (or created, until answered)
    kref ref_count;    // the table holds one while chained
    unsigned long entry_flags;
};

struct cache_detail {
    module* owner;
    s32 bucket_count;
    cache_entry_head** buckets;
    rwlock table_lock;  // guards: buckets, the chains and entry contents
    atomic_t in_use;
    const char* cache_name;

    void (*put)(kref* ref);
    int (*upcall)(cache_detail* cd, cache_entry_head* h);
    void (*request)(cache_detail* cd, cache_entry_head* h, char** cursor, int* space);
    int (*parse)(cache_detail* cd, char* text, int len);
    int (*show)(seq_file* m, cache_detail* cd, cache_entry_head* h);
    void (*no_listener)(cache_detail* cd, int had_reader);
    cache_entry_head* (*alloc)();
    int (*match)(cache_entry_head* a, cache_entry_head* b);
    void (*init)(cache_entry_head* n, cache_entry_head* key);
    void (*update)(cache_entry_head* n, cache_entry_head* content);

    s32 flushed_before;
    list_link cache_link;  // in cache_list; guards: cache_list_lock
    s32 next_check;
    s32 entry_count;
    list_link channel_queue;  // readers and upcall requests; guards: queue_lock
    atomic_t reader_count;
    s32 last_reader_close;
    s32 last_no_listener;
    union {
        struct {
            proc_dir_entry* dir;
            proc_dir_entry* flush;
            proc_dir_entry* channel;
            proc_dir_entry* content;
        } procfs;
        struct {
            dentry* dir;
        } pipefs;
    } file_refs;
    net* net_ns;
};

struct deferred_wait;

// What a caller of cache_check that may wait supplies.
struct cache_waiter {
    deferred_wait* (*defer)(cache_waiter* w);
    s32 thread_wait;  // jiffies the calling thread may block itself; 0: never
};

// A request parked on an entry.
struct deferred_wait {
    hash_list_link hash_link;
    list_link recent_link;  // in cache_defer_list, or empty when not counted
    cache_entry_head* entry;
    void* owner;
    void (*revisit)(deferred_wait* d, int too_many);
};

extern "C" void cache_warn_dead_ref();

// Boot-relative seconds: the cache's time base.
s32 seconds_since_boot();
// The wall-clock second of boot, added back in texts shown to user space.
s32 cache_boot_time();

static inline cache_entry_head* cache_get(cache_entry_head* h) {
    if (atomic_read(&h->ref_count.refcount) <= 0) cache_warn_dead_ref();
    kref_get(&h->ref_count);
    return h;
}

static inline void cache_put(cache_entry_head* h, cache_detail* cd) {
    if (atomic_read(&h->ref_count.refcount) <= 2 && h->expiry < cd->next_check) cd->next_check = h->expiry;
    kref_put(&h->ref_count, cd->put);
}

// Expired by time or by a flush written after its last answer.
static inline bool cache_is_expired(const cache_detail* cd, const cache_entry_head* h) {
    return h->expiry < seconds_since_boot() || cd->flushed_before > h->refreshed_at;
}

extern "C" {
cache_detail* cache_create_net(const cache_detail* tmpl, net* ns);
void cache_destroy_net(cache_detail* cd, net* ns);
void sunrpc_init_cache_detail(cache_detail* cd);
void sunrpc_destroy_cache_detail(cache_detail* cd);

cache_entry_head* sunrpc_cache_lookup(cache_detail* cd, cache_entry_head* key, int hash);
cache_entry_head* sunrpc_cache_update(cache_detail* cd, cache_entry_head* n, cache_entry_head* old, int hash);
int cache_check(cache_detail* cd, cache_entry_head* h, cache_waiter* w);

void cache_flush();
void cache_purge(cache_detail* cd);
void cache_clean_deferred(void* owner);

// Text of the channel: words separated by single spaces.
void qword_add(char** cursor, int* space, const char* str);
void qword_addhex(char** cursor, int* space, const char* buf, int count);
int qword_get(char** cursor, char* dest, int size);
int read_int_word(char** cursor, int* value);
s32 read_expiry_word(char** cursor);

// A seq_file walk over every entry of the cache in m->private_data, with
// SEQ_HEAD_TOKEN first, holding the cache's read lock from start to stop.
void* cache_seq_start(seq_file* m, loff_t* pos);
void* cache_seq_next(seq_file* m, void* v, loff_t* pos);
void cache_seq_stop(seq_file* m, void* v);

int sunrpc_cache_pipe_upcall(cache_detail* cd, cache_entry_head* h);

int cache_register_net(cache_detail* cd, net* ns);
void cache_unregister_net(cache_detail* cd, net* ns);
int sunrpc_cache_register_pipefs(dentry* parent, const char* name, u16 mode, cache_detail* cd);
void sunrpc_cache_unregister_pipefs(cache_detail* cd);

extern const file_operations cache_file_operations_pipefs;
extern const file_operations content_file_operations_pipefs;
extern const file_operations cache_flush_operations_pipefs;
}

// Shared between the cache core and its channel (not for cache users).
void cache_dequeue(cache_detail* cd, cache_entry_head* h);
