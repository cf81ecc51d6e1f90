// The cache core against a scripted backend: cookie and object state walks
// as a table of cases (lookups that create, find, fail, time out; updates
// and invalidations; kills before the parent is ready; disabling), the
// operation queue's order rules, cache registration and withdrawal, and a
// cookie with no cache at all.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>

#include "../internal.h"

namespace {

using namespace fscache;

enum class lookup_mode { create, find, fail, time_out_once, hold };

// The network object of a test cookie: how its lookup goes and what the
// backend saw (one letter per call: L look-up, D lookup done, U update,
// I invalidate, X drop, F freed).
struct kt_file {
    const char* key;
    lookup_mode mode;
    int timeouts;
    char trace[24];
    int ntrace;
    fscache_object* object;
};

struct kt_object {
    fscache_object fo;
    atomic_t refs;
    kt_file* file;
};

spinlock trace_lock = SPINLOCK_UNLOCKED;
volatile bool hold_index;
bool fail_alloc;  // the backend has no memory for objects

void note(kt_file* f, char c) {
    if (!f) return;
    spin_lock(&trace_lock);
    if (f->ntrace < static_cast<int>(sizeof(f->trace)) - 1) f->trace[f->ntrace++] = c;
    spin_unlock(&trace_lock);
}

kt_object* kto(fscache_object* o) { return container_of(o, kt_object, fo); }

u16 kt_get_key(const void* data, void* buf, u16 max) {
    auto* f = static_cast<const kt_file*>(data);
    u16 n = static_cast<u16>(strlen(f->key));
    if (n > max) return 0;
    memcpy(buf, f->key, n);
    return n;
}
// Test files are two pages long: the cache stores nothing beyond.
void kt_get_attr(const void*, u64* size) { *size = 2 * PAGE_SIZE; }
u16 kt_get_aux(const void*, void* buf, u16 max) {
    if (max < 1) return 0;
    *static_cast<u8*>(buf) = 1;
    return 1;
}
constexpr fscache_cookie_def kt_index_def = {.name = "kt.index", .type = COOKIE_KIND_INDEX, .get_key = kt_get_key};
constexpr fscache_cookie_def kt_data_def = {
    .name = "kt.data", .type = COOKIE_KIND_DATA, .get_key = kt_get_key, .get_attr = kt_get_attr,
    .get_aux = kt_get_aux};

kt_file* file_of(fscache_cookie* c) {
    return c && c->cookie_def == &kt_data_def ? static_cast<kt_file*>(c->netfs_object) : nullptr;
}

fscache_object* kt_alloc_object(fscache_cache* cache, fscache_cookie* cookie) {
    if (fail_alloc) return static_cast<fscache_object*>(ERR_PTR(-ENOMEM));
    auto* o = static_cast<kt_object*>(kzalloc(sizeof(kt_object), GFP_KERNEL));
    if (!o) return static_cast<fscache_object*>(ERR_PTR(-ENOMEM));
    fscache_object_init(&o->fo, cookie, cache);
    atomic_set(&o->refs, 1);
    o->file = file_of(cookie);
    if (o->file) o->file->object = &o->fo;
    return &o->fo;
}

int kt_look_up(fscache_object* o) {
    kt_file* f = kto(o)->file;
    note(f, 'L');
    if (!f) {
        if (hold_index) return -ETIMEDOUT;
        fscache_object_lookup_negative(o);
        fscache_obtained_object(o);
        return 0;
    }
    switch (f->mode) {
    case lookup_mode::fail:
        return -EIO;
    case lookup_mode::time_out_once:
        if (f->timeouts++ == 0) return -ETIMEDOUT;
        [[fallthrough]];
    case lookup_mode::create:
    case lookup_mode::hold:
        fscache_object_lookup_negative(o);
        break;
    case lookup_mode::find:
        break;
    }
    fscache_obtained_object(o);
    return 0;
}

void kt_lookup_done(fscache_object* o) { note(kto(o)->file, 'D'); }
fscache_object* kt_get_ref(fscache_object* o) { return atomic_inc_not_zero(&kto(o)->refs) ? o : nullptr; }
void kt_put_ref(fscache_object* o) {
    kt_object* k = kto(o);
    if (!atomic_dec_and_test(&k->refs)) return;
    note(k->file, 'F');
    if (k->file) k->file->object = nullptr;
    fscache_cache* cache = o->cache;
    fscache_object_destroy(o);
    kfree(k);
    if (atomic_dec_and_test(&cache->live_objects)) wake_up_all(&fscache_cache_cleared_wq);
}
void kt_update(fscache_object* o) { note(kto(o)->file, 'U'); }
void kt_invalidate(fscache_operation* op) {
    note(kto(op->object)->file, 'I');
    fscache_op_complete(op, false);
}
void kt_drop(fscache_object* o) { note(kto(o)->file, 'X'); }
int kt_alloc_page(fscache_retrieval* op, page* p, gfp_t) {
    fscache_mark_page_cached(op, p);
    fscache_retrieval_complete(op, 1);
    return 0;
}
// Page writes wait at this gate while it is shut.
bool gate_shut;
DECLARE_COMPLETION(write_gate);
int kt_write_page(fscache_write_request* op, page*) {
    if (gate_shut) wait_for_completion(&write_gate);
    note(kto(op->op.object)->file, 'W');
    return 0;
}
void kt_nothing(fscache_cache*) {}
int kt_check(fscache_operation*) { return -ESTALE; }

constexpr fscache_cache_ops kt_ops = {
    .provider_name = "ktcache",
    .alloc_object = kt_alloc_object,
    .look_up_object = kt_look_up,
    .lookup_done = kt_lookup_done,
    .get_object_ref = kt_get_ref,
    .check_consistency = kt_check,
    .update_object = kt_update,
    .invalidate_object = kt_invalidate,
    .drop_object = kt_drop,
    .put_object_ref = kt_put_ref,
    .flush_cache = kt_nothing,
    .alloc_page = kt_alloc_page,
    .write_page = kt_write_page,
    .detach_all_pages = kt_nothing,
};

// Lets every queued state run and operation finish.
void settle() {
    for (int i = 0; i < 4; i++) {
        flush_workqueue(fscache_object_wq);
        flush_workqueue(fscache_op_wq);
        msleep(1);
    }
}

bool add_kt_cache(fscache_cache* cache, const char* tag) {
    fscache_init_cache(cache, &kt_ops, "kt-%s", tag);
    fscache_object* root = kt_alloc_object(cache, &fscache_fsdef_index);
    if (IS_ERR(root)) return false;
    int err = fscache_add_cache(cache, root, tag);
    if (err) kt_put_ref(root);
    return err == 0;
}

fscache_netfs kt_netfs = {.version = 3, .name = "ktnetfs"};

bool flag(const fscache_cookie* c, unsigned bit) { return (c->cookie_flags >> bit) & 1; }

const char* state_of(kt_file* f) { return f->object ? f->object->state->short_name : "gone"; }

// What one case does to its data cookie once it is looked up.
enum class then { nothing, update, invalidate_and_update, disable };

struct walk_case {
    const char* name;
    lookup_mode mode;
    then action;
    const char* trace;   // the backend calls seen once the case settles
    const char* state;   // the object's state then ("gone": dropped and freed)
    bool no_data, no_backing;
};

constexpr walk_case walk_cases[] = {
    {"new object", lookup_mode::create, then::nothing, "LD", "?CMD", true, false},
    {"existing object", lookup_mode::find, then::nothing, "LD", "?CMD", false, false},
    {"failed lookup", lookup_mode::fail, then::nothing, "LDXF", "gone", true, true},
    {"lookup retried after a time-out", lookup_mode::time_out_once, then::nothing, "LLD", "?CMD", true, false},
    {"update", lookup_mode::find, then::update, "LDU", "?CMD", false, false},
    // Both pending: invalidation first, its update, then the pending update.
    {"invalidate with an update pending", lookup_mode::find, then::invalidate_and_update, "LDIUU", "?CMD", true, false},
    {"disabled", lookup_mode::find, then::disable, "LDXF", "gone", true, false},
};

void sort_trace(char* s, int from) {
    // The invalidation runs on the operation queue beside the update:
    // compare the letters after the lookup as a set.
    int n = static_cast<int>(strlen(s));
    for (int i = from; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (s[j] < s[i]) {
                char c = s[i];
                s[i] = s[j];
                s[j] = c;
            }
}

KTEST_SUITE(object_state_walks) {
    fscache_cache cache;
    // The image's own network file systems hold the index too.
    const int index_refs = atomic_read(&fscache_fsdef_index.ref_count);
    page* spare = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, spare);
    KT_ASSERT(t, add_kt_cache(&cache, "ktwalk"));
    KT_ASSERT(t, __fscache_register_netfs(&kt_netfs) == 0);
    static kt_file index_file = {.key = "server"};
    fscache_cookie* index = __fscache_acquire_cookie(kt_netfs.root_cookie, &kt_index_def, &index_file, true);
    KT_ASSERT(t, index);
    for (const walk_case& c : walk_cases) {
        kt_file f = {.key = c.name, .mode = c.mode};
        fscache_cookie* data = __fscache_acquire_cookie(index, &kt_data_def, &f, true);
        if (!KT_EXPECT(t, data)) continue;
        settle();
        switch (c.action) {
        case then::nothing:
            break;
        case then::update:
            __fscache_update_cookie(data);
            break;
        case then::invalidate_and_update:
            spin_lock(&data->cookie_lock);
            set_bit(EV_UPDATE, &f.object->pending_events);
            spin_unlock(&data->cookie_lock);
            __fscache_invalidate(data);
            __fscache_wait_on_invalidate(data);
            break;
        case then::disable:
            __fscache_disable_cookie(data, false);
            break;
        }
        settle();
        char seen[24];
        spin_lock(&trace_lock);
        memcpy(seen, f.trace, sizeof(seen));
        spin_unlock(&trace_lock);
        char want[24];
        strlcpy(want, c.trace, sizeof(want));
        sort_trace(seen, 2);
        sort_trace(want, 2);
        if (!KT_EXPECT_STREQ(t, seen, want)) pr_info("  case: %s\n", c.name);
        if (!KT_EXPECT_STREQ(t, state_of(&f), c.state)) pr_info("  case: %s\n", c.name);
        KT_EXPECT_EQ(t, flag(data, COOKIE_NO_DATA), c.no_data);
        KT_EXPECT_EQ(t, flag(data, COOKIE_NO_BACKING), c.no_backing);
        KT_EXPECT(t, !flag(data, COOKIE_LOOKUP_PENDING) && !flag(data, COOKIE_INVALIDATING));
        // A cookie that lost its object still answers: read the server.
        if (!f.object) {
            KT_EXPECT_EQ(t, __fscache_alloc_page(data, spare, GFP_KERNEL), -ENOBUFS);
            KT_EXPECT_EQ(t, __fscache_check_consistency(data), 0);
        } else {
            // The backend's verdict comes back through an operation.
            KT_EXPECT_EQ(t, __fscache_check_consistency(data), -ESTALE);
        }
        __fscache_relinquish_cookie(data, true);
        settle();
        KT_EXPECT_STREQ(t, state_of(&f), "gone");
    }

    // With lookups not deferred the acquisition returns only once the
    // lookup (retried after a time-out) has ended.
    fscache_defer_lookup = 0;
    kt_file w = {.key = "waited", .mode = lookup_mode::time_out_once};
    fscache_cookie* waited = __fscache_acquire_cookie(index, &kt_data_def, &w, true);
    fscache_defer_lookup = 1;
    KT_ASSERT(t, waited);
    KT_EXPECT(t, !flag(waited, COOKIE_LOOKUP_PENDING) && !flag(waited, COOKIE_NO_BACKING));
    KT_EXPECT(t, strncmp(w.trace, "LL", 2) == 0);
    __fscache_relinquish_cookie(waited, true);
    settle();

    // Enabled while the backend cannot allocate: the cookie stays disabled
    // and unbacked, and nothing is left waiting for a lookup that never
    // started (a consistency check would wait for it for ever).
    kt_file nomem = {.key = "nomem", .mode = lookup_mode::create};
    fscache_cookie* later = __fscache_acquire_cookie(index, &kt_data_def, &nomem, false);
    KT_ASSERT(t, later && !flag(later, COOKIE_ON));
    fail_alloc = true;
    __fscache_enable_cookie(later, nullptr, nullptr);
    fail_alloc = false;
    KT_EXPECT(t, !flag(later, COOKIE_ON) && hlist_empty(&later->backers));
    KT_EXPECT(t, !flag(later, COOKIE_LOOKUP_PENDING));
    if (!flag(later, COOKIE_LOOKUP_PENDING)) KT_EXPECT_EQ(t, __fscache_check_consistency(later), 0);
    __fscache_relinquish_cookie(later, false);

    // Killed while waiting for its parent: the parent index's lookup is
    // held back, the child waits; disabling it goes through ABORT_INIT
    // straight to the drop, without a lookup.
    hold_index = true;
    static kt_file index2_file = {.key = "held"};
    fscache_cookie* index2 = __fscache_acquire_cookie(kt_netfs.root_cookie, &kt_index_def, &index2_file, true);
    kt_file f = {.key = "child", .mode = lookup_mode::create};
    fscache_cookie* data = __fscache_acquire_cookie(index2, &kt_data_def, &f, true);
    KT_ASSERT(t, index2 && data);
    for (int i = 0; i < 200 && strcmp(state_of(&f), "?PRN"); i++) msleep(1);
    KT_EXPECT_STREQ(t, state_of(&f), "?PRN");
    KT_EXPECT(t, flag(data, COOKIE_LOOKUP_PENDING));
    // A read waits for the pending lookup; a signal ends the wait.
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, reinterpret_cast<siginfo*>(1), current), 0);
    if (KT_EXPECT(t, signal_pending(current)))
        KT_EXPECT_EQ(t, __fscache_read_or_alloc_page(data, spare, nullptr, nullptr, GFP_KERNEL), -ERESTARTSYS);
    flush_signals(current);
    __fscache_relinquish_cookie(data, false);
    hold_index = false;
    settle();
    KT_EXPECT_STREQ(t, f.trace, "XF");
    __fscache_relinquish_cookie(index2, false);
    __fscache_relinquish_cookie(index, false);
    settle();
    __fscache_unregister_netfs(&kt_netfs);
    fscache_withdraw_cache(&cache);
    KT_EXPECT_EQ(t, atomic_read(&cache.live_objects), 0);
    KT_EXPECT_EQ(t, atomic_read(&fscache_fsdef_index.ref_count), index_refs);
    __free_page(spare);
}

// Without a cache every kind of cookie is acquired; data cookies are
// enabled and unbacked and their page calls answer ENOBUFS.
KTEST_SUITE(no_cache) {
    KT_ASSERT(t, __fscache_register_netfs(&kt_netfs) == 0);
    int refs = atomic_read(&fscache_fsdef_index.ref_count);
    int children = atomic_read(&fscache_fsdef_index.child_count);
    fscache_netfs twin = {.version = 1, .name = "ktnetfs"};
    KT_EXPECT_EQ(t, __fscache_register_netfs(&twin), -EEXIST);
    KT_EXPECT_EQ(t, atomic_read(&fscache_fsdef_index.ref_count), refs);
    KT_EXPECT_EQ(t, atomic_read(&fscache_fsdef_index.child_count), children);
    KT_EXPECT(t, !twin.root_cookie);

    KT_EXPECT(t, !__fscache_acquire_cookie(nullptr, &kt_data_def, nullptr, true));
    kt_file f = {.key = "lonely", .mode = lookup_mode::create};
    fscache_cookie* data = __fscache_acquire_cookie(kt_netfs.root_cookie, &kt_data_def, &f, true);
    KT_ASSERT(t, data);
    KT_EXPECT(t, flag(data, COOKIE_ON) && flag(data, COOKIE_NO_BACKING) && hlist_empty(&data->backers));
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, p);
    KT_EXPECT_EQ(t, __fscache_read_or_alloc_page(data, p, nullptr, nullptr, GFP_KERNEL), -ENOBUFS);
    KT_EXPECT_EQ(t, __fscache_alloc_page(data, p, GFP_KERNEL), -ENOBUFS);
    KT_EXPECT_EQ(t, __fscache_attr_changed(data), -ENOBUFS);
    KT_EXPECT_EQ(t, __fscache_check_consistency(data), 0);
    KT_EXPECT(t, !__fscache_check_page_write(data, p));
    KT_EXPECT(t, __fscache_maybe_release_page(data, p, 0));
    __free_page(p);
    // Disabling a cookie with no objects clears the invalidation mark at once.
    __fscache_disable_cookie(data, false);
    KT_EXPECT(t, !flag(data, COOKIE_ON) && !flag(data, COOKIE_INVALIDATING));
    __fscache_disable_cookie(data, false);
    __fscache_relinquish_cookie(data, false);
    __fscache_relinquish_cookie(nullptr, false);

    // The primary index's key is the name, its auxiliary data the version.
    const fscache_cookie_def* def = kt_netfs.root_cookie->cookie_def;
    char buf[8];
    KT_EXPECT_EQ(t, def->get_key(&kt_netfs, buf, sizeof(buf)), 7);
    KT_EXPECT_EQ(t, def->get_key(&kt_netfs, buf, 6), 0);
    KT_EXPECT_EQ(t, def->get_aux(&kt_netfs, buf, sizeof(buf)), 4);
    u8 stored[5] = {3, 0, 0, 0, 0};
    KT_EXPECT_EQ(t, def->check_aux(&kt_netfs, stored, 4), AUX_MATCH);
    KT_EXPECT_EQ(t, def->check_aux(&kt_netfs, stored, 3), AUX_DISCARD);
    KT_EXPECT_EQ(t, def->check_aux(&kt_netfs, stored, 5), AUX_DISCARD);
    stored[0] = 4;
    KT_EXPECT_EQ(t, def->check_aux(&kt_netfs, stored, 4), AUX_DISCARD);
    __fscache_unregister_netfs(&kt_netfs);
    KT_EXPECT_EQ(t, atomic_read(&fscache_fsdef_index.child_count), children - 1);
}

// Tags: one cache per tag; the newest cache serves a cookie without a
// preference; withdrawing a cache with only its root object returns.
KTEST_SUITE(cache_registration) {
    fscache_cache a, b, twin;
    KT_ASSERT(t, add_kt_cache(&a, "kta"));
    int index_refs = atomic_read(&fscache_fsdef_index.ref_count);
    // Refused: the first cache keeps its tag, and the refused cache's root
    // object, never attached, takes nothing from the top-level index.
    KT_EXPECT(t, !add_kt_cache(&twin, "kta"));
    KT_EXPECT(t, a.cache_tag->tag_cache == &a);
    KT_EXPECT_EQ(t, atomic_read(&fscache_fsdef_index.ref_count), index_refs);
    KT_ASSERT(t, add_kt_cache(&b, "ktb"));
    KT_ASSERT(t, __fscache_register_netfs(&kt_netfs) == 0);
    down_read(&fscache_addremove_sem);
    KT_EXPECT(t, fscache_select_cache_for_object(kt_netfs.root_cookie) == &b);
    up_read(&fscache_addremove_sem);
    fscache_io_error(&b);
    fscache_io_error(&b);
    KT_EXPECT(t, fscache_cache_is_broken(&b));
    __fscache_unregister_netfs(&kt_netfs);
    fscache_withdraw_cache(&b);
    fscache_withdraw_cache(&a);
    KT_EXPECT_EQ(t, atomic_read(&a.live_objects) + atomic_read(&b.live_objects), 0);
    KT_EXPECT(t, hlist_empty(&fscache_fsdef_index.backers));
    // The tag went with its last holder: a new cache may take it.
    KT_EXPECT(t, add_kt_cache(&twin, "kta"));
    fscache_withdraw_cache(&twin);
}

// Page writes: a page is queued once however often it is written, stored
// by the object's writer, and leaves the store tree; a page beyond the
// object's storage limit is not stored and does not stay queued (an
// eviction waiting for its write would wait for ever). Releasing without
// leave to sleep: refused for the page being written, granted for a page
// merely waiting (its store is cancelled).
KTEST_SUITE(page_writes) {
    fscache_cache cache;
    KT_ASSERT(t, add_kt_cache(&cache, "ktpages"));
    KT_ASSERT(t, __fscache_register_netfs(&kt_netfs) == 0);
    kt_file f = {.key = "pages", .mode = lookup_mode::create};
    fscache_cookie* data = __fscache_acquire_cookie(kt_netfs.root_cookie, &kt_data_def, &f, true);
    KT_ASSERT(t, data);
    settle();
    page* pages[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    KT_ASSERT(t, pages[0] && pages[1] && pages[2]);
    page *written = pages[0], *waiting = pages[1], *beyond = pages[2];
    written->index = 0;
    waiting->index = 1;
    beyond->index = 5;
    // Nothing stored yet: room is reserved and the page marked.
    KT_EXPECT_EQ(t, __fscache_read_or_alloc_page(data, written, nullptr, nullptr, GFP_KERNEL), -ENODATA);
    KT_EXPECT(t, PageFsCache(written));
    KT_EXPECT_EQ(t, __fscache_alloc_page(data, waiting, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, __fscache_alloc_page(data, beyond, GFP_KERNEL), 0);
    gate_shut = true;
    KT_EXPECT_EQ(t, __fscache_write_page(data, written, GFP_KERNEL), 0);
    for (int i = 0; i < 200 && !radix_tree_tag_get(&data->store_tree, 0, STORE_RUNNING_TAG); i++) msleep(1);
    KT_EXPECT_EQ(t, __fscache_write_page(data, written, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, __fscache_write_page(data, beyond, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, __fscache_write_page(data, waiting, GFP_KERNEL), 0);
    KT_EXPECT(t, __fscache_check_page_write(data, written) && __fscache_check_page_write(data, waiting));
    KT_EXPECT(t, !__fscache_maybe_release_page(data, written, 0));
    KT_EXPECT(t, __fscache_maybe_release_page(data, waiting, 0));
    KT_EXPECT(t, !PageFsCache(waiting) && !__fscache_check_page_write(data, waiting));
    gate_shut = false;
    complete_all(&write_gate);
    settle();
    KT_EXPECT_STREQ(t, f.trace, "LDW");
    for (page* p : pages) {
        KT_EXPECT(t, !__fscache_check_page_write(data, p));
        KT_EXPECT_EQ(t, page_count(p), 1);
        __fscache_uncache_page(data, p);
        KT_EXPECT(t, !PageFsCache(p));
        __free_page(p);
    }
    __fscache_relinquish_cookie(data, true);
    settle();
    __fscache_unregister_netfs(&kt_netfs);
    fscache_withdraw_cache(&cache);
}

// Operations on one live object: shared ones start at once; an exclusive
// one waits for them and holds back shared ones behind it; a started one
// cannot be cancelled; a release under the object's lock goes to the reaper.
KTEST_SUITE(operation_order) {
    fscache_cache cache;
    KT_ASSERT(t, add_kt_cache(&cache, "ktops"));
    fscache_object* object = cache.root_object;
    auto make = [](unsigned long flags) {
        auto* op = static_cast<fscache_operation*>(kzalloc(sizeof(fscache_operation), GFP_KERNEL));
        fscache_operation_init(op, nullptr, nullptr);
        op->op_flags = flags;
        return op;
    };
    fscache_operation* shared = make(OP_CALLER | (1UL << OP_WAIT));
    KT_ASSERT(t, fscache_submit_op(object, shared) == 0);
    KT_EXPECT_EQ(t, shared->op_state, OPS_RUNNING);
    KT_EXPECT(t, !test_bit(OP_WAIT, &shared->op_flags));
    KT_EXPECT_EQ(t, fscache_cancel_op(shared, nullptr), -EBUSY);

    fscache_operation* excl = make(OP_CALLER | (1UL << OP_WAIT) | (1UL << OP_EXCL));
    fscache_operation* later = make(OP_CALLER | (1UL << OP_WAIT));
    KT_ASSERT(t, fscache_submit_exclusive_op(object, excl) == 0);
    KT_ASSERT(t, fscache_submit_op(object, later) == 0);
    KT_EXPECT_EQ(t, excl->op_state, OPS_QUEUED);
    KT_EXPECT_EQ(t, later->op_state, OPS_QUEUED);
    fscache_op_complete(shared, false);
    KT_EXPECT_EQ(t, excl->op_state, OPS_RUNNING);
    KT_EXPECT_EQ(t, later->op_state, OPS_QUEUED);
    fscache_op_complete(excl, false);
    KT_EXPECT_EQ(t, later->op_state, OPS_RUNNING);
    fscache_op_complete(later, false);

    // Released while the caller holds the object's lock: the reaper lowers
    // the count afterwards.
    int ops_before = object->op_count;
    spin_lock(&object->object_lock);
    fscache_put_operation(later);
    KT_EXPECT_EQ(t, object->op_count, ops_before);
    spin_unlock(&object->object_lock);
    flush_work(&cache.op_reaper);
    KT_EXPECT_EQ(t, object->op_count, ops_before - 1);
    fscache_put_operation(excl);
    fscache_put_operation(shared);
    KT_EXPECT_EQ(t, object->op_count, 0);

    // A queued one can be taken back; the waiter's bit is cleared.
    fscache_operation* a = make(OP_CALLER | (1UL << OP_WAIT) | (1UL << OP_EXCL));
    fscache_operation* b = make(OP_CALLER | (1UL << OP_WAIT));
    KT_ASSERT(t, fscache_submit_exclusive_op(object, a) == 0);
    KT_ASSERT(t, fscache_submit_op(object, b) == 0);
    KT_EXPECT_EQ(t, fscache_cancel_op(b, nullptr), 0);
    KT_EXPECT_EQ(t, b->op_state, OPS_CANCELLED);
    KT_EXPECT(t, !test_bit(OP_WAIT, &b->op_flags));
    fscache_op_complete(a, false);
    fscache_put_operation(a);
    fscache_put_operation(b);
    KT_EXPECT_EQ(t, object->op_count, 0);
    fscache_withdraw_cache(&cache);
}

}  // namespace
