// Resizable hash table of intrusive chains.
//
// Lookups run lock-free under RCU; insertions and removals take one bucket
// lock (shared by a group of buckets); the bucket array doubles or halves
// in a work item on the system workqueue while everything else goes on. A
// chain ends at an odd value, the end marker of its bucket.
#pragma once

#include <ulvek/compiler.h>

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>

#define RHT_HASH_RESERVED_SPACE 5
#define RHT_BASE_SHIFT 27
#define RHT_DEFAULT_BUCKETS 64
#define RHT_MIN_BUCKETS 4
#define RHT_BUCKET_LOCKS_PER_CPU 128
#define RHT_MAX_LOCK_CPUS 32

struct rht_link {
    rht_link* next;
};
using rhash_head = rht_link;

struct rhashtable_config {
    size_t expected_count;
    size_t key_length;
    size_t key_position;
    size_t link_position;
    u32 seed;
    size_t largest_shift;
    size_t smallest_shift;
    u32 end_marker_base;
    size_t locks_per_cpu;
    u32 (*key_hash)(const void* key, u32 length, u32 seed);
    u32 (*object_hash)(const void* object, u32 seed);
};

struct rht_bucket_table {
    size_t bucket_count;
    u32 lock_mask;
    spinlock* locks;  // guards: bucket i under locks[i & lock_mask]
    alignas(64) rht_link* buckets[];
};
static_assert(__builtin_offsetof(rht_bucket_table, buckets) == 64);

struct rhashtable {
    rht_bucket_table* table;
    rht_bucket_table* future_table;
    atomic_t element_count;
    atomic_t size_shift;
    rhashtable_config config;
    work_item resize_work;
    mutex lock;  // guards: resizes, walkers, dying
    list_link walkers;
    bool dying;
};

struct rht_walker {
    list_link link;
    bool resized;
};

struct rht_iter {
    rhashtable* table;
    rht_link* at;
    rht_walker* walker;
    unsigned int slot;
    unsigned int skip;
};

extern "C" {
__must_check int rhashtable_init(rhashtable* ht, const rhashtable_config* config);
void rhashtable_destroy(rhashtable* ht);
void rhashtable_insert(rhashtable* ht, rht_link* obj);
bool rhashtable_remove(rhashtable* ht, rht_link* obj);
void* rhashtable_lookup(rhashtable* ht, const void* key);
void* rhashtable_lookup_compare(rhashtable* ht, const void* key, bool (*compare)(void* object, void* arg),
                                void* arg);
bool rhashtable_lookup_insert(rhashtable* ht, rht_link* obj);
bool rhashtable_lookup_compare_insert(rhashtable* ht, rht_link* obj,
                                      bool (*compare)(void* object, void* arg), void* arg);
__must_check int rhashtable_expand(rhashtable* ht);
__must_check int rhashtable_shrink(rhashtable* ht);
__must_check int rhashtable_walk_init(rhashtable* ht, rht_iter* iter);
void rhashtable_walk_exit(rht_iter* iter);
int rhashtable_walk_start(rht_iter* iter);
void* rhashtable_walk_next(rht_iter* iter);
void rhashtable_walk_stop(rht_iter* iter);
}

static inline bool rht_is_a_nulls(const rht_link* p) { return reinterpret_cast<unsigned long>(p) & 1; }
