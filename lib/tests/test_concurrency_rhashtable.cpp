// Resizable hash table under concurrent change: one CPU inserts, removes
// and re-inserts under the bucket locks, looking keys up between its
// changes; the other runs every resize the changes queue (the table grows
// from 64 to 512 buckets and shrinks to 4, over and over), and between
// resizes looks keys up and walks the table. So changes and lookups on one
// CPU meet resizes in progress on the other; in both directions.
#include <ulvek/err.h>
#include <ulvek/rhashtable.h>
#include <ulvek/sched.h>
#include <ulvek/workqueue.h>

#include "test_concurrency.h"

namespace {

struct entry {
    race::object obj;
    rht_link link;
};

// 200 keys: everything in gives 512 buckets; the 8 that always stay, alone,
// shrink it to 16.
constexpr unsigned kCount = 200;
constexpr unsigned kStable = 8;
constexpr unsigned kPool = 256;

constinit race::pool<entry, kPool> entries;

u32 hash_key(const void* key, u32 len, u32 seed) {
    u32 h = seed ^ len;
    const u8* p = static_cast<const u8*>(key);
    for (u32 i = 0; i < len; i++) h = (h ^ p[i]) * 0x01000193u;
    return h ^ (h >> 15);
}

class rhashtable_fixture
    : public race::keyed_writer<rhashtable_fixture, entry, kPool, kCount, kStable> {
public:
    static constexpr bool kContainerFrees = false;

    rhashtable_fixture(u32 seed, u32 ops)
        : keyed_writer(entries, seed, ops), writer_rng_(~seed), reader_rng_(seed * 3) {}

    bool start(ktest* t) {
        rhashtable_config c = {};
        c.key_length = sizeof(u32);
        c.key_position = __builtin_offsetof(entry, obj) + __builtin_offsetof(race::object, key);
        c.link_position = __builtin_offsetof(entry, link);
        c.seed = 0x3c6ef372;
        c.smallest_shift = 2;
        c.key_hash = hash_key;
        if (!KT_EXPECT_EQ(t, rhashtable_init(&ht_, &c), 0)) return false;
        if (!KT_EXPECT_EQ(t, rhashtable_walk_init(&ht_, &iter_), 0)) return false;
        last_shift_ = atomic_read(&ht_.size_shift);
        // Every run of the resize item is counted, whoever runs it.
        active = this;
        resize_fn_ = ht_.resize_work.func;
        ht_.resize_work.func = counted_resize;
        return keyed_writer::start(t);
    }

    u32 key_of(unsigned i) const { return i * 0x9e3779b9u; }

    bool insert(unsigned, entry* x) {
        if (writer_rng_.below(2)) return rhashtable_lookup_insert(&ht_, &x->link);
        rhashtable_insert(&ht_, &x->link);
        return true;
    }

    // The key is gone for a moment: readers may miss it, never see two.
    bool replace(unsigned i, entry* old, entry* x) { return erase(i, old) && insert(i, x); }

    bool erase(unsigned, entry* old) { return rhashtable_remove(&ht_, &old->link); }

    void* find(unsigned i) {
        u32 key = key_of(i);
        return rhashtable_lookup(&ht_, &key);
    }

    // Between its changes the writer reads too, mostly while the other
    // CPU is in the middle of a resize; as a task it runs the resizes.
    void after_write() {
        if (ht_.table != ht_.future_table) during_resize_++;
        look_up_run(own_, writer_rng_.below(kCount), 2);
        run_pending_resize();
        let_worker_run();
    }

    void read(race::run_state&, race::reader_stats& s) {
        note_size();
        let_worker_run();
        if (run_pending_resize()) return;
        if (!current_thread_info()->task && read_once(ht_.table) != read_once(ht_.future_table))
            during_resize_++;
        for (int k = 0; k < 2; k++) look_up_run(s, reader_rng_.below(kCount), 8);
        if (s.passes % 4 == 0) walk(s);
    }

    void finish(ktest* t) {
        race::expect_clean(t, own_);
        // Both ways, and changes while the other CPU was resizing.
        KT_EXPECT(t, grew_ > 0 && shrank_ > 0);
        KT_EXPECT(t, during_resize_ > 0);
        flush_work(&ht_.resize_work);
        KT_EXPECT(t, ht_.table == ht_.future_table);
        KT_EXPECT_EQ(t, ht_.table->bucket_count, 1u << atomic_read(&ht_.size_shift));
        KT_EXPECT_EQ(t, static_cast<unsigned>(atomic_read(&ht_.element_count)), present());
        keyed_writer::finish(t);
        KT_EXPECT_EQ(t, atomic_read(&ht_.element_count), 0);
        rhashtable_walk_exit(&iter_);
        rhashtable_destroy(&ht_);
    }

private:
    // A walk that no run of the resize item overlapped is complete: after
    // one -EAGAIN for the last resize, never another. One that a resize
    // overlapped may restart or miss keys; what it finds must still be whole.
    void walk(race::reader_stats& s) {
        u32 started = resizes_started_;
        smp_mb();
        bool quiet = started == resizes_done_;
        iter_.slot = iter_.skip = 0;
        rhashtable_walk_start(&iter_);
        u32 stable = 0;
        bool restarted = false;
        race::held_objects<decltype(entries)> held(entries, s);
        while (void* p = rhashtable_walk_next(&iter_)) {
            if (IS_ERR(p)) {
                restarted = true;
                break;
            }
            if (const race::object* o = race::check_walked(s, entries, p))
                stable |= stable_bit(o->key);
            held.hold(p);
        }
        held.recheck();
        rhashtable_walk_stop(&iter_);
        smp_mb();
        quiet = quiet && resizes_started_ == started;
        if (!quiet) return;
        if (restarted) s.disorder++;
        if (stable != kAllStable) s.missing++;
    }

    // The role that runs as a task runs a pending resize itself unless a
    // worker is at it (the queued item then finds nothing left to do), so
    // resizes run on one CPU while the other changes or reads the table.
    // The bare CPU may neither sleep nor wait for a worker.
    bool run_pending_resize() {
        if (!current_thread_info()->task || !work_pending(&ht_.resize_work) ||
            (work_busy(&ht_.resize_work) & WORK_BUSY_RUNNING) || !mutex_trylock(&ht_.lock))
            return false;
        mutex_unlock(&ht_.lock);
        ht_.resize_work.func(&ht_.resize_work);
        note_size();
        return true;
    }

    // A resize gives up the CPU between buckets, and the worker may then
    // take the queued item; the task role must give the CPU back now and
    // then, or that worker waits for its grace period until the run ends.
    static void let_worker_run() {
        if (current_thread_info()->task) cond_resched();
    }

    static void counted_resize(work_item* w) {
        rhashtable_fixture* f = active;
        f->resizes_started_ = f->resizes_started_ + 1;
        smp_mb();
        f->resize_fn_(w);
        smp_mb();
        f->resizes_done_ = f->resizes_done_ + 1;
    }

    // Growth and shrinking as the reader sees them, whoever resized.
    void note_size() {
        int shift = atomic_read(&ht_.size_shift);
        grew_ += shift > last_shift_;
        shrank_ += shift < last_shift_;
        last_shift_ = shift;
    }

    rhashtable ht_;
    rht_iter iter_;
    test_rng writer_rng_, reader_rng_;
    race::reader_stats own_ = {};  // the writer's own lookups
    unsigned grew_ = 0, shrank_ = 0, during_resize_ = 0;
    int last_shift_ = 0;
    work_func_t resize_fn_ = nullptr;
    volatile u32 resizes_started_ = 0, resizes_done_ = 0;
    static inline rhashtable_fixture* active = nullptr;
};

}  // namespace

KTEST_SUITE(rhashtable_concurrent) { race::run_both_ways<rhashtable_fixture>(t, 0x4a5c0de, 3000); }
