// Multi-queue CPU mapping and directories: which hardware queue serves
// each CPU, the chain of hardware queues' CPU hot-plug callbacks, and the
// "mq" directory of a disk with a directory per hardware queue and per
// CPU's software queue showing their counters.
#include <asm/topology.h>
#include <ulvek/blk-mq.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/device.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/notifier.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "blk-mq-priv.h"
#include "blk.h"

namespace {

// The chain of hardware queues' callbacks. A mutex, not a spinlock: the
// online callback allocates request maps, which may sleep, and the CPU
// notifiers run in process context.
constinit DEFINE_MUTEX(blk_mq_cpu_notify_lock);  // guards: blk_mq_cpu_notify_list
constinit LIST_HEAD(blk_mq_cpu_notify_list);      // blk_mq_cpu_callback::list

// Passes one CPU event to the registered callbacks in the order they were registered and stops at
// the first that answers anything but NOTIFY_OK, so later entries do not see that event. The mutex
// is held across the whole walk: a callback that registered or unregistered an entry from here
// would deadlock.
int blk_mq_main_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    mutex_guard g(&blk_mq_cpu_notify_lock);
    blk_mq_cpu_callback* n;
    list_for_each_entry(n, &blk_mq_cpu_notify_list, list) {
        int ret = n->notify(n->data, action, cpu);
        if (ret != NOTIFY_OK) return ret;
    }
    return NOTIFY_OK;
}

constinit notifier blk_mq_main_cpu_notify_nb = {.notifier_call = blk_mq_main_cpu_notify, .next = nullptr,
                                                      .priority = 0};

// The lowest-numbered thread of a core stands for the whole core. If the sibling mask is empty,
// cpumask_first gives a number that is not a CPU, and the CPU stands for itself, which keeps the
// result a valid index into the queue map.
unsigned first_sibling(unsigned cpu) {
    unsigned first = cpumask_first(topology_thread_cpumask(cpu));
    return first < nr_cpu_ids ? first : cpu;
}

// Output that stops at the page's end: a long request list is cut short
// rather than written past the buffer.
struct page_out {
    // After an add, page holds len bytes of whole entries and a terminating zero, so len stays
    // below PAGE_SIZE. Once full is set, further adds do nothing and the output does not resume
    // after a gap.
    char* page;
    long len = 0;
    bool full = false;
    __printf(2, 3) void add(const char* fmt, ...) {
        if (full) return;
        va_list ap;
        va_start(ap, fmt);
        // The room includes the byte for the terminating zero. vsnprintf returns the length the
        // text would have had, so n equal to room already means it was cut: with 10 bytes left, 9
        // characters fit and 10 do not.
        long room = static_cast<long>(PAGE_SIZE) - len;
        int n = vsnprintf(page + len, static_cast<size_t>(room), fmt, ap);
        va_end(ap);
        if (n >= room) {
            // Drop the partial line.
            page[len] = '\0';
            full = true;
            return;
        }
        len += n;
    }
};

// Holds the list's own lock with interrupts off for the whole walk, so code that takes the lock
// cannot unlink an entry under it; nothing in the loop may sleep.
long rq_list_show(char* page, const char* title, spinlock* lock, list_link* head) {
    page_out out{page};
    out.add("%s:\n", title);
    spin_irqsave_guard g(lock);
    request* rq;
    list_for_each_entry(rq, head, queue_link) out.add("\t%p\n", static_cast<void*>(rq));
    return out.len;
}

// The generic attribute is embedded so that mq_attr_show and mq_attr_store can get from the
// pointer sysfs hands back to the whole entry. A null callback means that direction is not
// supported; the tables below fill in show alone, so a write ends in -EIO.
struct blk_mq_sysfs_attr {
    attribute attr;
    long (*show)(void*, char*);
    long (*store)(void*, const char*, size_t);
};

// Software queue files.
blk_mq_sw_queue* as_ctx(void* p) { return static_cast<blk_mq_sw_queue*>(p); }
long ctx_dispatched_show(void* p, char* page) {
    return sprintf(page, "%lu %lu\n", as_ctx(p)->rq_dispatched[1], as_ctx(p)->rq_dispatched[0]);
}
long ctx_merged_show(void* p, char* page) { return sprintf(page, "%lu\n", as_ctx(p)->rq_merged); }
long ctx_completed_show(void* p, char* page) {
    return sprintf(page, "%lu %lu\n", as_ctx(p)->rq_completed[1], as_ctx(p)->rq_completed[0]);
}
long ctx_rq_list_show(void* p, char* page) {
    return rq_list_show(page, "CTX pending", &as_ctx(p)->lock, &as_ctx(p)->rq_list);
}

// Hardware queue files.
blk_mq_hw_queue* as_hctx(void* p) { return static_cast<blk_mq_hw_queue*>(p); }
long hctx_queued_show(void* p, char* page) { return sprintf(page, "%lu\n", as_hctx(p)->queued); }
long hctx_run_show(void* p, char* page) { return sprintf(page, "%lu\n", as_hctx(p)->run); }
// The first line is labelled 0 and line i after it 2^(i-1), so the labels run 0, 1, 2, 4 and so on
// up to 256 for i = 9. A line takes at most 30 bytes, so the ten stay far below a page.
long hctx_dispatched_show(void* p, char* page) {
    blk_mq_hw_queue* hctx = as_hctx(p);
    long n = sprintf(page, "%8u\t%lu\n", 0u, hctx->dispatched[0]);
    for (unsigned i = 1; i < 10; i++) n += sprintf(page + n, "%8lu\t%lu\n", 1ul << (i - 1), hctx->dispatched[i]);
    return n;
}
long hctx_pending_show(void* p, char* page) {
    return rq_list_show(page, "HCTX pending", &as_hctx(p)->lock, &as_hctx(p)->dispatch);
}
long hctx_tags_show(void* p, char* page) { return blk_mq_tag_sysfs_show(as_hctx(p)->tags, page); }
// Reads a copy of the mask without all_q_mutex: CPU hot-plug removes these
// directories holding it, and waits for readers such as this one to leave.
long hctx_cpu_list_show(void* p, char* page) {
    page_out out{page};
    cpumask cpus = as_hctx(p)->cpus;
    unsigned cpu;
    bool first = true;
    for_each_cpu(cpu, &cpus) {
        // The separator goes out in the same add as the number after it, so output cut at the
        // page's end has no dangling comma. CPUs 0, 2 and 5 print as "0, 2, 5".
        out.add(first ? "%u" : ", %u", cpu);
        first = false;
    }
    out.add("\n");
    return out.len;
}
long hctx_active_show(void* p, char* page) {
    return sprintf(page, "%u\n", static_cast<unsigned>(atomic_read(&as_hctx(p)->nr_active)));
}

constinit blk_mq_sysfs_attr ctx_attrs[] = {
    {{"dispatched", 0444}, ctx_dispatched_show},
    {{"merged", 0444}, ctx_merged_show},
    {{"completed", 0444}, ctx_completed_show},
    {{"rq_list", 0444}, ctx_rq_list_show},
};
// sysfs reads this list up to the null entry, which must stay last. A new entry in ctx_attrs gets
// a file only once it is listed here too.
constinit attribute* default_ctx_attrs[] = {&ctx_attrs[0].attr, &ctx_attrs[1].attr, &ctx_attrs[2].attr,
                                            &ctx_attrs[3].attr, nullptr};

constinit blk_mq_sysfs_attr hctx_attrs[] = {
    {{"queued", 0444}, hctx_queued_show},   {{"run", 0444}, hctx_run_show},
    {{"dispatched", 0444}, hctx_dispatched_show}, {{"pending", 0444}, hctx_pending_show},
    {{"tags", 0444}, hctx_tags_show},       {{"cpu_list", 0444}, hctx_cpu_list_show},
    {{"active", 0444}, hctx_active_show},
};
constinit attribute* default_hw_ctx_attrs[] = {&hctx_attrs[0].attr, &hctx_attrs[1].attr, &hctx_attrs[2].attr,
                                               &hctx_attrs[3].attr, &hctx_attrs[4].attr, &hctx_attrs[5].attr,
                                               &hctx_attrs[6].attr, nullptr};

// Common path for reading both kinds of directory; rec is the software or hardware queue its
// wrapper found from the embedded kobject. sysfs_lock covers the dying test and the callback
// together, so code holding that lock cannot come between them.
long mq_attr_show(void* rec, blkdev_queue* q, attribute* attr, char* page) {
    auto* entry = container_of(attr, blk_mq_sysfs_attr, attr);
    if (!entry->show) return -EIO;
    mutex_guard g(&q->sysfs_lock);
    if (blk_queue_dying(q)) return -ENOENT;
    return entry->show(rec, page);
}

long mq_attr_store(void* rec, blkdev_queue* q, attribute* attr, const char* page, size_t count) {
    auto* entry = container_of(attr, blk_mq_sysfs_attr, attr);
    if (!entry->store) return -EIO;
    mutex_guard g(&q->sysfs_lock);
    if (blk_queue_dying(q)) return -ENOENT;
    return entry->store(rec, page, count);
}

long blk_mq_sysfs_show(kobject* kobj, attribute* attr, char* page) {
    blk_mq_sw_queue* ctx = container_of(kobj, blk_mq_sw_queue, kobj);
    return mq_attr_show(ctx, ctx->queue, attr, page);
}
long blk_mq_hw_sysfs_show(kobject* kobj, attribute* attr, char* page) {
    blk_mq_hw_queue* hctx = container_of(kobj, blk_mq_hw_queue, kobj);
    return mq_attr_show(hctx, hctx->queue, attr, page);
}

long blk_mq_sysfs_store(kobject* kobj, attribute* attr, const char* page, size_t count) {
    blk_mq_sw_queue* ctx = container_of(kobj, blk_mq_sw_queue, kobj);
    return mq_attr_store(ctx, ctx->queue, attr, page, count);
}
long blk_mq_hw_sysfs_store(kobject* kobj, attribute* attr, const char* page, size_t count) {
    blk_mq_hw_queue* hctx = container_of(kobj, blk_mq_hw_queue, kobj);
    return mq_attr_store(hctx, hctx->queue, attr, page, count);
}

constexpr sysfs_ops blk_mq_sysfs_ops = {.show = blk_mq_sysfs_show, .store = blk_mq_sysfs_store};
constexpr sysfs_ops blk_mq_hw_sysfs_ops = {.show = blk_mq_hw_sysfs_show, .store = blk_mq_hw_sysfs_store};

// The records embed their objects and are freed with the queue.
void blk_mq_sysfs_release(kobject*) {}

constexpr kobj_type blk_mq_ktype = {.release = blk_mq_sysfs_release};
constexpr kobj_type blk_mq_ctx_ktype = {
    .release = blk_mq_sysfs_release, .sysfs_ops = &blk_mq_sysfs_ops, .default_attrs = default_ctx_attrs};
constexpr kobj_type blk_mq_hw_ktype = {
    .release = blk_mq_sysfs_release, .sysfs_ops = &blk_mq_hw_sysfs_ops, .default_attrs = default_hw_ctx_attrs};

// kobject_del takes an object out of sysfs but leaves its reference, so blk_mq_register_hctx can
// add the same object again after a CPU change. The walk follows the current ctxs list, so this
// must run before blk_mq_map_swqueue rewrites that list.
void blk_mq_unregister_hctx(blk_mq_hw_queue* hctx) {
    if (!hctx->nr_ctx || !(hctx->flags & BLK_MQ_F_SYSFS_UP)) return;
    unsigned i;
    blk_mq_sw_queue* ctx;
    hctx_for_each_ctx(hctx, ctx, i) kobject_del(&ctx->kobj);
    kobject_del(&hctx->kobj);
}

// A hardware queue without CPUs, or whose disk is not registered yet, is skipped and counts as
// success. On an error the directories added so far stay in place for the caller to deal with.
int blk_mq_register_hctx(blk_mq_hw_queue* hctx) {
    if (!hctx->nr_ctx || !(hctx->flags & BLK_MQ_F_SYSFS_UP)) return 0;
    blkdev_queue* q = hctx->queue;
    int ret = kobject_add(&hctx->kobj, &q->mq_sysfs_obj, "%u", hctx->queue_num);
    if (ret) return ret;
    unsigned i;
    blk_mq_sw_queue* ctx;
    hctx_for_each_ctx(hctx, ctx, i) {
        ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
        if (ret) break;
    }
    return ret;
}

}  // namespace

// Spreads the online CPUs evenly over the queues and gives offline ones the valid index 0. With
// enough queues, or no threads sharing a core, CPUs are placed one by one: 4 CPUs on 2 queues get
// 0, 0, 1, 1. Otherwise cores are placed and sibling threads share a queue.
int blk_mq_update_queue_map(unsigned* map, unsigned nr_queues, const cpumask* online) {
    unsigned nr_cpus = 0, nr_uniq = 0, cpu;
    for_each_cpu(cpu, online) {
        nr_cpus++;
        unsigned first = first_sibling(cpu);
        // A CPU counts as a core of its own if it is the first thread, or if the first thread is
        // offline and has no entry to copy. The second pass must use the same test, or k could
        // reach nr_uniq and the index nr_queues.
        if (first == cpu || !cpumask_test_cpu(first, online) || first > cpu) nr_uniq++;
    }
    unsigned k = 0;
    for_each_possible_cpu(cpu) {
        if (!cpumask_test_cpu(cpu, online)) {
            map[cpu] = 0;
            continue;
        }
        if (nr_queues >= nr_cpus || nr_cpus == nr_uniq) {
            map[cpu] = k * nr_queues / nr_cpus;
            k++;
            continue;
        }
        unsigned first = first_sibling(cpu);
        if (first == cpu || !cpumask_test_cpu(first, online) || first > cpu) {
            map[cpu] = k * nr_queues / nr_uniq;
            k++;
        } else {
            // first is online and below cpu here, so this pass has already filled its entry. With
            // cores 0-3, their second threads 4-7 and 2 queues, CPUs 0-3 get 0, 0, 1, 1; then CPU
            // 4 copies 0 from CPU 0 and CPU 6 copies 1 from CPU 2.
            map[cpu] = map[first];
        }
    }
    return 0;
}

// The caller owns the array and releases it with kfree; null means there is no map. It has
// nr_cpu_ids entries because it is indexed by CPU number, online or not.
unsigned* blk_mq_make_queue_map(blk_mq_tag_set* set) {
    auto* map = static_cast<unsigned*>(kzalloc(nr_cpu_ids * sizeof(unsigned), GFP_KERNEL));
    if (!map) return nullptr;
    if (!blk_mq_update_queue_map(map, set->nr_hw_queues, cpu_online_mask)) return map;
    kfree(map);
    return nullptr;
}

// Gives 0 if some possible CPU maps to the index and -1 if none does, in which case
// blk_mq_init_queue uses the set's node. Offline CPUs count as well, through their entry of 0.
int blk_mq_hw_queue_to_node(const unsigned* map, unsigned index) {
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        if (map[cpu] == index) return 0;
    }
    return -1;
}

void blk_mq_init_cpu_notifier(blk_mq_cpu_callback* n, int (*fn)(void*, unsigned long, unsigned), void* data) {
    n->notify = fn;
    n->data = data;
}

void blk_mq_register_cpu_notifier(blk_mq_cpu_callback* n) {
    BUG_ON(!n->notify);
    mutex_guard g(&blk_mq_cpu_notify_lock);
    list_add_tail(&n->list, &blk_mq_cpu_notify_list);
}

// Taking the mutex waits for a walk in progress, so once this returns the chain is no longer
// running the callback and its data may go away.
void blk_mq_unregister_cpu_notifier(blk_mq_cpu_callback* n) {
    mutex_guard g(&blk_mq_cpu_notify_lock);
    list_del_init(&n->list);
}

void blk_mq_cpu_init() { register_cpu_notifier(&blk_mq_main_cpu_notify_nb); }

int blk_mq_register_disk(gendisk* disk) {
    blkdev_queue* q = disk->io_queue;
    kobject_init(&q->mq_sysfs_obj, &blk_mq_ktype);
    unsigned i, j;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) kobject_init(&hctx->kobj, &blk_mq_hw_ktype);
    // Possible CPUs are covered, not just online ones, so that blk_mq_sysfs_register can add the
    // directory of a CPU that comes up later without further set-up.
    for_each_possible_cpu(j) kobject_init(&q->sw_queues[j].kobj, &blk_mq_ctx_ktype);
    kobject* dev_kobj = kobject_get(&disk->dev->kobj);
    int ret = kobject_add(&q->mq_sysfs_obj, dev_kobj, "%s", "mq");
    if (ret < 0) {
        kobject_put(dev_kobj);
        return ret;
    }
    kobject_uevent(&q->mq_sysfs_obj, KOBJ_ADD);
    queue_for_each_hw_ctx(q, hctx, i) {
        // The flag must be set before the call, since blk_mq_register_hctx skips a queue without
        // it. If one fails, the queues after it still lack the flag and blk_mq_unregister_disk
        // passes over them while unwinding.
        hctx->flags |= BLK_MQ_F_SYSFS_UP;
        ret = blk_mq_register_hctx(hctx);
        if (ret) break;
    }
    if (ret) {
        blk_mq_unregister_disk(disk);
        return ret;
    }
    return 0;
}

// The objects go with their directories: their last reference frees
// their names (the records themselves are freed with the queue).
void blk_mq_unregister_disk(gendisk* disk) {
    blkdev_queue* q = disk->io_queue;
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
        bool shown = hctx->nr_ctx && (hctx->flags & BLK_MQ_F_SYSFS_UP);
        blk_mq_unregister_hctx(hctx);
        if (shown) {
            unsigned j;
            blk_mq_sw_queue* ctx;
            hctx_for_each_ctx(hctx, ctx, j) kobject_put(&ctx->kobj);
            kobject_put(&hctx->kobj);
        }
        hctx->flags &= ~BLK_MQ_F_SYSFS_UP;
    }
    kobject_uevent(&q->mq_sysfs_obj, KOBJ_REMOVE);
    kobject_del(&q->mq_sysfs_obj);
    kobject_put(&q->mq_sysfs_obj);
    kobject_put(&disk->dev->kobj);
}

// Takes the directories down for the length of a re-map: BLK_MQ_F_SYSFS_UP and the object
// references stay, which is what lets blk_mq_sysfs_register put them back.
void blk_mq_sysfs_unregister(blkdev_queue* q) {
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_unregister_hctx(hctx);
}

int blk_mq_sysfs_register(blkdev_queue* q) {
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (int ret = blk_mq_register_hctx(hctx)) return ret;
    }
    return 0;
}

// blk_mq_init_queue creates the usage counter in atomic mode; from here on it counts per CPU, so
// entering and leaving the queue no longer contend for one shared counter.
void blk_mq_finish_init(blkdev_queue* q) { percpu_ref_switch_to_percpu(&q->mq_usage); }
