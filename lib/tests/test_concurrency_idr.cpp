// idr under concurrent change: lookups (through the last-leaf hint and the
// slow path) and walks under RCU on one CPU while the other allocates
// (from its preloaded layers, under a spinlock), replaces and removes
// identifiers, growing the tree to four layers and shrinking it back to
// one; in both directions.
#include <ulvek/idr.h>
#include <ulvek/spinlock.h>

#include "test_concurrency.h"

namespace {

struct item {
    race::object obj;
};

// Identifiers for every number of layers. Id 0 stays allocated throughout;
// 1 to kDense are handed out lowest-first as well as by number.
constexpr int kDense = 8;
constexpr int kSparse[] = {255,   256,      1000,     65535,      65536,
                           70000, 16777215, 16777216, 0x7ffffffe, 0x7fffffff};
constexpr unsigned kCount = 1 + kDense + ARRAY_SIZE(kSparse);

constexpr int id_of(unsigned i) {
    return i <= kDense ? static_cast<int>(i) : kSparse[i - kDense - 1];
}

constexpr unsigned kPool = 96;
constinit race::pool<item, kPool> items;

class idr_fixture : public race::keyed_writer<idr_fixture, item, kPool, kCount> {
public:
    static constexpr bool kContainerFrees = false;

    idr_fixture(u32 seed, u32 ops) : keyed_writer(items, seed, ops) {
        idr_init(&idr_);
        spin_lock_init(&lock_);
    }

    u32 key_of(unsigned i) const { return id_of(i); }

    // The lowest free dense id is also taken as "anything from 1 on",
    // which must give exactly that id.
    bool insert(unsigned i, item* x) {
        int id = id_of(i), start = id, end = id == 0x7fffffff ? 0 : id + 1;
        if (i && i <= kDense && i == lowest_free()) {
            start = 1;
            end = 0;
        }
        idr_preload(GFP_KERNEL);
        int got;
        {
            spin_guard guard(&lock_);
            got = idr_alloc(&idr_, x, start, end, GFP_ATOMIC);
        }
        idr_preload_done();
        if (got == id) return true;
        if (got >= 0) {
            spin_guard guard(&lock_);
            idr_remove(&idr_, got);
        }
        return false;
    }

    bool replace(unsigned i, item* old, item* x) {
        spin_guard guard(&lock_);
        return idr_replace(&idr_, x, id_of(i)) == old;
    }

    bool erase(unsigned i, item* old) {
        spin_guard guard(&lock_);
        if (idr_find(&idr_, id_of(i)) != old) return false;
        idr_remove(&idr_, id_of(i));
        return true;
    }

    void* find(unsigned i) { return idr_find(&idr_, id_of(i)); }

    void after_write() {
        int depth = idr_.depth;
        min_depth_ = min(min_depth_, depth);
        max_depth_ = max(max_depth_, depth);
    }

    void read(race::run_state&, race::reader_stats& s) {
        // Runs of lookups with id 0 (the one always there) between any two
        // others, then a walk that stops at the first entry, id 0's (as
        // idr_is_empty does): the start of a walk races with the tree
        // growing and shrinking at the top.
        for (unsigned i = 0; i < kCount; i += 2) {
            look_up_run(s, i, 2);
            walk w = {&s, nullptr, -1, false};
            rcu_read_guard rcu;
            idr_for_each(&idr_, walk::first, &w);
            if (!w.zero) s.missing++;
        }
        // Walks go up in id order and always start at id 0.
        race::held_objects<decltype(items)> held(items, s);
        walk w = {&s, &held, -1, false};
        if (s.passes % 2) {
            rcu_read_guard rcu;
            idr_for_each(&idr_, walk::visit, &w);
            held.recheck();
        } else {
            for (int id = 0;; id++) {
                rcu_read_guard rcu;
                void* p = idr_get_next(&idr_, &id);
                if (!p) break;
                walk::visit(id, p, &w);
                if (id == 0x7fffffff) break;
            }
        }
        if (!w.zero) s.missing++;
    }

    void finish(ktest* t) {
        int n = 0;
        idr_for_each(
            &idr_, [](int, void*, void* data) { return ++*static_cast<int*>(data), 0; }, &n);
        KT_EXPECT_EQ(t, n, static_cast<int>(present()));
        // Four layers at the most, one at the least.
        KT_EXPECT(t, min_depth_ == 1 && max_depth_ == 4);
        keyed_writer::finish(t);
        idr_destroy(&idr_);
        rcu_barrier();
        KT_EXPECT(t, !idr_.top_layer && idr_.depth == 0);
    }

private:
    struct walk {
        race::reader_stats* s;
        race::held_objects<decltype(items)>* held;  // for one long section
        int last;
        bool zero;
        static int visit(int id, void* p, void* data) {
            auto* w = static_cast<walk*>(data);
            if (id <= w->last) w->s->disorder++;
            w->last = id;
            race::check_object(*w->s, items, p, id);
            if (w->held) w->held->hold(p);
            w->zero |= id == 0;
            return 0;
        }
        static int first(int id, void* p, void* data) { return visit(id, p, data), 1; }
    };

    unsigned lowest_free() const {
        unsigned i = 1;
        while (i <= kDense && model_[i]) i++;
        return i;
    }

    idr idr_;
    spinlock lock_;
    int min_depth_ = 4, max_depth_ = 0;
};

}  // namespace

KTEST_SUITE(idr_concurrent) { race::run_both_ways<idr_fixture>(t, 0x1d7c0de, 3000); }
