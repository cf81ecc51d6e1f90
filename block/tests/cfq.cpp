// The fair-queueing scheduler and I/O priorities on the RAM disk: the
// tunables in "iosched", switching schedulers while processes do I/O and
// change their priorities,
// readers served by priority class, and the ioprio calls with their
// permission rules as an unprivileged user would try them.
#include <ulvek/bio.h>
#include <ulvek/blkqueue.h>
#include <ulvek/completion.h>
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/elevator.h>
#include <ulvek/err.h>
#include <ulvek/ioprio.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/sched.h>

#include "../../kernel/sched/tests/kthread_fixture.h"
#include "../../tests/kernel/bio-batch.h"
#include "queue_files.h"
#include "../cfq.h"
#include "ram_disk_fixture.h"

extern "C" {
long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
}

namespace {

constexpr int MINOR_BASE = 140;
constexpr u16 RT(unsigned l) { return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, l); }
constexpr u16 BE(unsigned l) { return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, l); }
constexpr u16 IDLE(unsigned l) { return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, l); }

bdev* open_disk(ram_disk_node& d) {
    return blkdev_get_by_dev(disk_devt(d.rd()->disk), FMODE_READ | FMODE_WRITE, nullptr);
}

int page_io(bdev* b, int rw, sector_t sector, page* p) {
    bio* nb = bio_alloc(GFP_KERNEL, 1);
    nb->target_bdev = b;
    nb->cursor.sector = sector;
    ignore_result(bio_add_page(nb, p, PAGE_SIZE, 0));
    int err = submit_bio_wait(rw, nb);
    bio_put(nb);
    return err;
}

// ---- Readers of three priority classes ----

struct class_reader {
    bdev* b;
    u16 prio;
    sector_t first;  // its reads: 4 pages from here
    int id;
    completion* submitted;
};

constexpr unsigned READS_EACH = 4;
atomic_t served_count;
int served[3 * READS_EACH];

struct reader_wait {
    completion done;
    atomic_t left;
    int id;
};

void reader_end(bio* b, int err) {
    auto* w = static_cast<reader_wait*>(b->owner_data);
    int at = atomic_inc_return(&served_count) - 1;
    if (at < static_cast<int>(ARRAY_SIZE(served))) served[at] = err ? -1 : w->id;
    bio_put(b);
    if (atomic_dec_and_test(&w->left)) complete(&w->done);
}

int class_reader_fn(void* arg) {
    auto* r = static_cast<class_reader*>(arg);
    if (sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, r->prio)) return -1;
    if (sys_ioprio_get(IOPRIO_WHO_PROCESS, 0) != r->prio) return -2;
    page* p = alloc_page(GFP_KERNEL);
    reader_wait w;
    init_completion(&w.done);
    atomic_set(&w.left, READS_EACH);
    w.id = r->id;
    // Scattered reads, so that a merge cannot hide the order.
    for (unsigned k = 0; k < READS_EACH; k++) {
        bio* nb = bio_alloc(GFP_KERNEL, 1);
        nb->target_bdev = r->b;
        nb->cursor.sector = r->first + k * 64;
        ignore_result(bio_add_page(nb, p, PAGE_SIZE, 0));
        nb->on_complete = reader_end;
        nb->owner_data = &w;
        submit_bio(0, nb);
    }
    complete(r->submitted);
    wait_for_completion(&w.done);
    __free_page(p);
    return 0;
}

// Submits reads into a batch the caller owns and leaves without waiting:
// its I/O context goes away while its requests still sit in the scheduler.
struct leaver {
    bdev* b;
    page* p;
    bio_batch* bt;
};

int leave_with_reads_queued(void* arg) {
    auto* l = static_cast<leaver*>(arg);
    if (sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, BE(2))) return -1;
    for (unsigned k = 0; k < 4; k++) {
        bio* nb = bio_alloc(GFP_KERNEL, 1);
        nb->target_bdev = l->b;
        nb->cursor.sector = 1536 + k * 64;
        ignore_result(bio_add_page(nb, l->p, PAGE_SIZE, 0));
        nb->on_complete = bio_batch_end_io;
        nb->owner_data = l->bt;
        submit_bio(0, nb);
    }
    return 0;
}

// ---- Switching under load ----

struct load_worker {
    bdev* b;
    sector_t first;
    unsigned rounds;
    volatile bool* stop;
    bool vary_prio;  // changes its I/O priority every round, between its own writes
};

// Asynchronous writes of 4 pages of a pattern of its own, then reads them
// back, round after round; the rounds that failed.
int load_fn(void* arg) {
    auto* w = static_cast<load_worker*>(arg);
    static constexpr u16 prios[] = {0, BE(7), IDLE(0), BE(0)};
    page* out = alloc_page(GFP_KERNEL);
    page* in = alloc_page(GFP_KERNEL);
    int bad = 0;
    for (unsigned r = 0; (r < w->rounds || !*w->stop) && r < 10000; r++) {
        if (w->vary_prio && sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, prios[r % ARRAY_SIZE(prios)])) bad++;
        sector_t at = w->first + (r % 8) * 32;
        memset(page_address(out), static_cast<int>(0x30 + r % 64), PAGE_SIZE);
        bio_batch bt;
        atomic_set(&bt.left, 4);
        atomic_set(&bt.errors, 0);
        init_completion(&bt.done);
        for (unsigned k = 0; k < 4; k++) {
            bio* nb = bio_alloc(GFP_KERNEL, 1);
            nb->target_bdev = w->b;
            nb->cursor.sector = at + k * 8;
            ignore_result(bio_add_page(nb, out, PAGE_SIZE, 0));
            nb->on_complete = bio_batch_end_io;
            nb->owner_data = &bt;
            submit_bio(OP_WRITE, nb);
        }
        wait_for_completion(&bt.done);
        if (atomic_read(&bt.errors)) bad++;
        for (unsigned k = 0; k < 4; k++)
            if (page_io(w->b, 0, at + k * 8, in) || memcmp(page_address(in), page_address(out), PAGE_SIZE)) bad++;
    }
    __free_page(out);
    __free_page(in);
    return bad;
}

// ---- An unprivileged user ----

int as_user_1000(void*) {
    cred* c = prepare_creds();
    if (!c) return -100;
    c->uid = c->euid = c->suid = c->fsuid = 1000;
    c->cap_effective = c->cap_permitted = kernel_cap_t{};
    user_struct* u = alloc_uid(1000);
    if (!u) {
        abort_creds(c);
        return -101;
    }
    free_uid(c->user);
    c->user = u;
    commit_creds(c);
    struct {
        int which, who, prio;
        long want;
    } const cases[] = {
        {IOPRIO_WHO_PROCESS, 0, RT(0), -EPERM},  // real-time needs the capability
        {IOPRIO_WHO_PROCESS, 0, RT(9), -EPERM},  // refused before the value is looked at
        {IOPRIO_WHO_PROCESS, 1, BE(0), -EPERM},  // another user's task
        {IOPRIO_WHO_USER, 0, RT(4), -EPERM},
        {IOPRIO_WHO_PROCESS, 0, BE(8), -EINVAL},
        {IOPRIO_WHO_PROCESS, 0, 0x8000, -EINVAL},  // class 4
        {IOPRIO_WHO_PROCESS, 0, -1, -EINVAL},
        {IOPRIO_WHO_PROCESS, 0, 0x0001, -EINVAL},  // class none with data
        {0, 0, BE(1), -EINVAL},
        {4, 0, BE(1), -EINVAL},
        {IOPRIO_WHO_PROCESS, 29999, BE(1), -ESRCH},
        {IOPRIO_WHO_PGRP, 29999, BE(1), -ESRCH},
        {IOPRIO_WHO_USER, 4242, BE(1), -ESRCH},  // no such user
        {IOPRIO_WHO_PROCESS, 0, IDLE(5), 0},     // idle accepts any data
        {IOPRIO_WHO_PROCESS, 0, 0, 0},
        // Setting, ID 0 names user 0's tasks, not this user's; by its ID,
        // its own: only this thread runs as 1000.
        {IOPRIO_WHO_USER, 0, BE(6), -EPERM},
        {IOPRIO_WHO_USER, 1000, BE(5), 0},
    };
    int bad = 0;
    for (const auto& c2 : cases) {
        long got = sys_ioprio_set(c2.which, c2.who, c2.prio);
        if (got != c2.want) {
            printk(KERN_ERR "ioprio_set(%d, %d, %#x) = %ld, want %ld\n", c2.which, c2.who, c2.prio, got, c2.want);
            bad++;
        }
    }
    if (sys_ioprio_get(IOPRIO_WHO_PROCESS, 0) != BE(5)) bad++;
    if (sys_ioprio_get(IOPRIO_WHO_USER, 0) != BE(5)) bad++;
    if (sys_ioprio_get(IOPRIO_WHO_PROCESS, 1) < 0) bad++;  // reading others is allowed
    if (sys_ioprio_get(3, 4242) != -ESRCH) bad++;
    if (sys_ioprio_get(0, 0) != -EINVAL) bad++;
    long pg = sys_ioprio_get(IOPRIO_WHO_PGRP, 0);
    if (pg < 0 && pg != -ESRCH) bad++;
    return bad;
}

int no_context_prio(void*) { return static_cast<int>(sys_ioprio_get(IOPRIO_WHO_PROCESS, 0)); }

}  // namespace

KTEST_SUITE(cfq_tunables_and_switching) {
    kernel_ds_scope ds;
    ram_disk_node d("cfqsys", MINOR_BASE, 64);
    KT_ASSERT(t, d.ok());
    queue_files qf("/cfqsysfs", "cfqsys");
    KT_ASSERT(t, qf.mounted());
    auto rd = [&](const char* f) { return qf.rd(f); };
    auto wr = [&](const char* f, const char* v) { return qf.wr(f, v); };
    KT_EXPECT_STREQ(t, rd("scheduler"), "noop [cfq] \n");
    struct {
        const char* file;
        const char* reads;
    } const defaults[] = {
        {"quantum", "8\n"},          {"fifo_expire_sync", "125\n"}, {"fifo_expire_async", "250\n"},
        {"back_seek_max", "16384\n"}, {"back_seek_penalty", "2\n"},  {"slice_sync", "100\n"},
        {"slice_async", "40\n"},     {"slice_async_rq", "2\n"},     {"slice_idle", "1\n"},
        {"group_idle", "0\n"},       {"low_latency", "1\n"},        {"target_latency", "300\n"},
    };
    char path[48];
    for (const auto& c : defaults) {
        snprintf(path, sizeof(path), "iosched/%s", c.file);
        KT_EXPECT_STREQ(t, rd(path), c.reads);
    }
    struct {
        const char* file;
        const char* write;
        long result;
        const char* reads;
    } const cases[] = {
        {"iosched/quantum", "0", 1, "1\n"},  // raised to the minimum
        {"iosched/quantum", "16\n", 3, "16\n"},
        {"iosched/low_latency", "5", 1, "1\n"},
        {"iosched/low_latency", "0", 1, "0\n"},
        {"iosched/slice_idle", "abc", 3, "0\n"},  // not a number: taken as 0
        {"iosched/slice_idle", "3x", 2, "3\n"},   // its leading digits
        {"iosched/fifo_expire_sync", "-1", 2, "1\n"},  // no digits: 0, raised to the minimum
        {"iosched/slice_idle", "0\n", 2, "0\n"},
        {"iosched/back_seek_max", "65536", 5, "65536\n"},
        {"iosched/target_latency", "0", 1, "1\n"},
    };
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, wr(c.file, c.write), c.result);
        KT_EXPECT_STREQ(t, rd(c.file), c.reads);
    }
    // Switching: the scheduler's files go with it; unknown names change nothing.
    KT_EXPECT_EQ(t, wr("scheduler", " noop \n"), 7);
    KT_EXPECT_STREQ(t, rd("scheduler"), "[noop] cfq \n");
    KT_EXPECT_EQ(t, qf.rd_result("iosched/quantum"), -ENOENT);
    KT_EXPECT_EQ(t, wr("scheduler", "deadline"), -EINVAL);
    KT_EXPECT_STREQ(t, rd("scheduler"), "[noop] cfq \n");
    KT_EXPECT_EQ(t, wr("scheduler", "cfq"), 3);
    KT_EXPECT_STREQ(t, rd("scheduler"), "noop [cfq] \n");
    KT_EXPECT_STREQ(t, rd("iosched/quantum"), "8\n");  // a new instance: the defaults again
}

KTEST_SUITE(schedulers_switch_under_load) {
    ram_disk_node d("cfqload", MINOR_BASE + 1, 1024);
    KT_ASSERT(t, d.ok());
    d.rd()->complete_delay = 1;  // requests stay in flight across a switch
    bdev* b = open_disk(d);
    KT_ASSERT(t, !IS_ERR(b));
    volatile bool stop = false;
    load_worker w[3] = {{b, 0, 8, &stop, false}, {b, 256, 8, &stop, true}, {b, 512, 8, &stop, true}};
    task_struct* k[3];
    for (unsigned i = 0; i < 3; i++) k[i] = ktest_threads::start(load_fn, &w[i], "cfq-load", static_cast<int>(i % 2));
    // Through the file an administrator writes.
    kernel_ds_scope ds;
    queue_files qf("/cfqloadfs", "cfqload");
    KT_ASSERT(t, qf.mounted());
    static const char* const names[] = {"noop", "cfq", "noop\n", "cfq\n"};
    for (unsigned n = 0; n < 12; n++) {
        const char* name = names[n % 4];
        KT_EXPECT_EQ(t, qf.wr("scheduler", name), static_cast<long>(strlen(name)));
        msleep(3);
    }
    KT_EXPECT_STREQ(t, qf.rd("scheduler"), "noop [cfq] \n");
    stop = true;
    for (auto* x : k) {
        KT_ASSERT(t, x);
        KT_EXPECT_EQ(t, ktest_threads::finish(x), 0);
    }
    KT_EXPECT_EQ(t, d.rd()->queue->nr_sorted, 0u);
    KT_EXPECT(t, d.rd()->requests > 24);
    d.rd()->complete_delay = 0;
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

KTEST_SUITE(ioprio_classes_order_readers) {
    ram_disk_node d("cfqprio", MINOR_BASE + 2, 2048);
    KT_ASSERT(t, d.ok());
    bdev* b = open_disk(d);
    KT_ASSERT(t, !IS_ERR(b));
    blkdev_queue* q = d.rd()->queue;
    atomic_set(&served_count, 0);
    // The idle reader comes first and reads lowest, the real-time one last
    // and highest: neither arrival nor position gives the order below.
    completion submitted[3];
    class_reader r[3] = {
        {b, IDLE(0), 0, 2, &submitted[0]},
        {b, BE(0), 512, 1, &submitted[1]},
        {b, RT(4), 1024, 0, &submitted[2]},
    };
    spin_lock_irq(q->qlock);
    blk_stop_queue(q);
    spin_unlock_irq(q->qlock);
    task_struct* k[3];
    for (unsigned i = 0; i < 3; i++) {
        init_completion(&submitted[i]);
        k[i] = ktest_threads::start(class_reader_fn, &r[i], "cfq-reader");
        KT_ASSERT(t, k[i]);
        wait_for_completion(&submitted[i]);
    }
    KT_EXPECT_EQ(t, atomic_read(&served_count), 0);
    spin_lock_irq(q->qlock);
    blk_start_queue(q);
    spin_unlock_irq(q->qlock);
    for (auto* x : k) KT_EXPECT_EQ(t, ktest_threads::finish(x), 0);
    KT_ASSERT(t, atomic_read(&served_count) == static_cast<int>(ARRAY_SIZE(served)));
    for (unsigned i = 0; i < ARRAY_SIZE(served); i++) KT_EXPECT_EQ(t, served[i], static_cast<int>(i / READS_EACH));
    // A reader that exits with its reads still queued: they are served
    // after it is gone, without error.
    static bio_batch bt;
    atomic_set(&bt.left, 4);
    atomic_set(&bt.errors, 0);
    init_completion(&bt.done);
    page* p = alloc_page(GFP_KERNEL);
    leaver l = {b, p, &bt};
    spin_lock_irq(q->qlock);
    blk_stop_queue(q);
    spin_unlock_irq(q->qlock);
    task_struct* gone = ktest_threads::start(leave_with_reads_queued, &l, "cfq-leaver");
    KT_ASSERT(t, gone);
    KT_EXPECT_EQ(t, ktest_threads::finish(gone), 0);
    spin_lock_irq(q->qlock);
    blk_start_queue(q);
    spin_unlock_irq(q->qlock);
    wait_for_completion(&bt.done);
    KT_EXPECT_EQ(t, atomic_read(&bt.errors), 0);
    __free_page(p);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

KTEST_SUITE(ioprio_calls_and_permissions) {
    // A thread that never did I/O reports class none, level 4.
    task_struct* k = ktest_threads::start(no_context_prio, nullptr, "ioprio-none");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 4);
    // The runner (uid 0, all capabilities) may set every class.
    long saved = sys_ioprio_get(IOPRIO_WHO_PROCESS, 0);
    KT_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, RT(0)), 0);
    KT_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, current->pid), RT(0));
    KT_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, RT(8)), -EINVAL);
    KT_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, BE(3)), 0);
    // Then, as user 1000 without capabilities: the refusals, and ID 0 of the
    // user selector meaning its own user when setting as when reading.
    k = ktest_threads::start(as_user_1000, nullptr, "ioprio-user");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    // uid 0's tasks were not touched by user 1000's "user 0" call.
    KT_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, 0), BE(3));
    KT_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, static_cast<int>(saved == 4 ? 0 : saved)), 0);
}

KTEST_SUITE(cfq_request_choice_and_slices) {
    static cfq_device_data cfqd;
    cfqd.back_max = 16 * 1024;  // KiB: 32768 sectors back
    cfqd.back_penalty = 2;
    cfqd.slice[BLK_RW_SYNC] = 100;
    cfqd.slice[BLK_RW_ASYNC] = 40;
    static request r1, r2;
    constexpr u64 HEAD = 100000;
    struct {
        u64 s1, s2;
        u32 f1, f2;
        int want;  // 1 or 2
    } const cases[] = {
        {HEAD + 500, HEAD - 500, 0, 0, 1},                // equal distance: the higher start
        {HEAD - 500, HEAD + 500, 0, 0, 2},
        {HEAD - 1000, HEAD + 1500, 0, 0, 2},              // 1000 back costs 2000
        {HEAD - 700, HEAD + 1500, 0, 0, 1},               // 700 back costs 1400
        {HEAD - 40000, HEAD + 90000, 0, 0, 2},            // past the backward limit: wraps
        {HEAD - 40000, HEAD - 50000, 0, 0, 2},            // both wrap: the lower start
        {HEAD + 10, HEAD + 5000, OP_WRITE, 0, 2},         // a read before a nearer write
        {HEAD + 10, HEAD + 5000, OP_WRITE, OP_WRITE | OP_SYNC, 2},
        {HEAD + 5000, HEAD + 10, OP_PRIO, 0, 1},          // the priority flag before distance
    };
    for (const auto& c : cases) {
        r1.sector = c.s1;
        r1.flags = c.f1;
        r2.sector = c.s2;
        r2.flags = c.f2;
        request* got = cfq_choose_req(&cfqd, &r1, &r2, HEAD);
        KT_EXPECT_EQ(t, got == &r1 ? 1 : 2, c.want);
    }
    KT_EXPECT(t, cfq_choose_req(&cfqd, nullptr, &r2, HEAD) == &r2);
    KT_EXPECT(t, cfq_choose_req(&cfqd, &r1, nullptr, HEAD) == &r1);
    // Base slices by level: 180, 100 and 40 ticks for synchronous queues at 0, 4 and 7.
    KT_EXPECT_EQ(t, cfq_prio_slice(&cfqd, true, 0), 180);
    KT_EXPECT_EQ(t, cfq_prio_slice(&cfqd, true, 4), 100);
    KT_EXPECT_EQ(t, cfq_prio_slice(&cfqd, true, 7), 40);
    KT_EXPECT_EQ(t, cfq_prio_slice(&cfqd, false, 4), 40);
}

// A scheduler that a module provides stays loaded while a queue uses it:
// each elevator holds a reference on the type's module.
KTEST_SUITE(scheduler_module_is_held_while_a_queue_uses_it) {
    ram_disk_node d("qmod", MINOR_BASE + 20, 64);
    KT_ASSERT(t, d.ok());
    blkdev_queue* q = d.rd()->queue;
    KT_ASSERT(t, elevator_change(q, "noop") == 0);
    static module mod;
    mod.load_state = MODULE_STATE_LIVE;
    atomic_set(&mod.ref_count, 1);
    static iosched_type held;
    held = *q->scheduler->type;  // noop's operations, under a name of its own
    INIT_LIST_HEAD(&held.list);
    strlcpy(held.name, "noop-held", sizeof(held.name));
    held.owner = &mod;
    KT_ASSERT(t, elv_register(&held) == 0);
    KT_EXPECT_EQ(t, elevator_change(q, "noop-held"), 0);
    KT_EXPECT_EQ(t, module_refcount(&mod), 1ul);
    KT_EXPECT_EQ(t, elevator_change(q, "noop-held"), 0);  // already in use: no change
    KT_EXPECT_EQ(t, module_refcount(&mod), 1ul);
    KT_EXPECT_EQ(t, elevator_change(q, "noop"), 0);
    KT_EXPECT_EQ(t, module_refcount(&mod), 0ul);
    // A module being unloaded is not taken.
    mod.load_state = MODULE_STATE_GOING;
    KT_EXPECT_EQ(t, elevator_change(q, "noop-held"), -EINVAL);
    KT_EXPECT(t, !strcmp(q->scheduler->type->name, "noop"));
    elv_unregister(&held);
    KT_EXPECT_EQ(t, elevator_change(q, "cfq"), 0);
}
