// Memory pressure levels: each reclaim pass reports pages scanned and
// reclaimed for the group it reclaims for; every 512 scanned pages a worker
// turns the ratio into a level and signals the listeners at or below it,
// going up the hierarchy until some group has one.
#include <ulvek/errno.h>
#include <ulvek/math64.h>
#include <ulvek/eventfd.h>
#include <ulvek/memcontrol.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmpressure.h>

namespace {

constexpr u32 VMPRESSURE_WIN = 512;  // 32 clusters of 16 pages
constexpr u32 VMPRESSURE_LEVEL_MED = 60;
constexpr u32 VMPRESSURE_LEVEL_CRITICAL = 95;
constexpr int VMPRESSURE_LEVEL_CRITICAL_PRIO = 3;

enum vmpressure_level { VMPRESSURE_LOW, VMPRESSURE_MEDIUM, VMPRESSURE_CRITICAL, VMPRESSURE_NUM_LEVELS };
constexpr const char* vmpressure_str_levels[] = {"low", "medium", "critical"};

struct pressure_listener {
    eventfd_ctx* efd;
    vmpressure_level level;
    list_link node;
};

vmpressure_level vmpressure_calc_level(u32 scanned, u32 reclaimed) {
    // Slab frames count as reclaimed without being scanned: getting back at
    // least what was scanned is no pressure (the formula would wrap around).
    if (reclaimed >= scanned) return VMPRESSURE_LOW;
    u32 scale = scanned + reclaimed;
    // The product outgrows 32 bits once the totals reach some 46,000 pages.
    u32 pressure = (scale - static_cast<u32>(div_u64(static_cast<u64>(reclaimed) * scale, scanned))) * 100 / scale;
    if (pressure >= VMPRESSURE_LEVEL_CRITICAL) return VMPRESSURE_CRITICAL;
    if (pressure >= VMPRESSURE_LEVEL_MED) return VMPRESSURE_MEDIUM;
    return VMPRESSURE_LOW;
}

bool vmpressure_event(struct vmpressure* vmpr, vmpressure_level level) {
    bool signalled = false;
    mutex_guard g(&vmpr->events_lock);  // guards: listeners
    pressure_listener* ev;
    list_for_each_entry(ev, &vmpr->listeners, node) {
        if (level >= ev->level) {
            eventfd_signal(ev->efd, 1);
            signalled = true;
        }
    }
    return signalled;
}

struct vmpressure* vmpressure_parent(struct vmpressure* vmpr) {
    mem_cgroup* parent = parent_mem_cgroup(mem_cgroup_from_css(vmpressure_to_css(vmpr)));
    return parent ? memcg_to_vmpressure(parent) : nullptr;
}

void vmpressure_work_fn(work_item* w) {
    struct vmpressure* vmpr = container_of(w, struct vmpressure, eval_work);
    u32 scanned, reclaimed;
    {
        spin_guard g(&vmpr->count_lock);  // guards: the totals
        scanned = vmpr->scanned_pages;
        reclaimed = vmpr->reclaimed_pages;
        vmpr->scanned_pages = vmpr->reclaimed_pages = 0;
    }
    if (!scanned) return;
    vmpressure_level level = vmpressure_calc_level(scanned, reclaimed);
    for (; vmpr; vmpr = vmpressure_parent(vmpr))
        if (vmpressure_event(vmpr, level)) break;
}

}  // namespace

void vmpressure(gfp_t gfp, mem_cgroup* memcg, unsigned long scanned, unsigned long reclaimed) {
    struct vmpressure* vmpr = memcg_to_vmpressure(memcg);
    // Only user and file-backed reclaim says something about pressure.
    if (!vmpr || !(gfp & (gfp_zone_high | gfp_movable | gfp_may_io | gfp_may_fs))) return;
    if (!scanned) return;
    u32 total;
    {
        spin_guard g(&vmpr->count_lock);  // guards: the totals
        vmpr->scanned_pages += static_cast<u32>(scanned);
        vmpr->reclaimed_pages += static_cast<u32>(reclaimed);
        total = vmpr->scanned_pages;
    }
    if (total < VMPRESSURE_WIN) return;
    // Reclaim can run before the work queues exist (a box whose memory is
    // nearly all taken at boot); the totals wait for the next call then.
    if (!system_wq) return;
    schedule_work(&vmpr->eval_work);
}

void vmpressure_prio(gfp_t gfp, mem_cgroup* memcg, int prio) {
    if (prio > VMPRESSURE_LEVEL_CRITICAL_PRIO) return;
    vmpressure(gfp, memcg, VMPRESSURE_WIN, 0);
}

int vmpressure_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args) {
    int level = -1;
    for (int i = 0; i < VMPRESSURE_NUM_LEVELS; i++)
        if (!strcmp(vmpressure_str_levels[i], args)) level = i;
    if (level < 0) return -EINVAL;
    auto* ev = static_cast<pressure_listener*>(kzalloc(sizeof(pressure_listener), GFP_KERNEL));
    if (!ev) return -ENOMEM;
    ev->efd = eventfd;
    ev->level = static_cast<vmpressure_level>(level);
    struct vmpressure* vmpr = memcg_to_vmpressure(memcg);
    mutex_guard g(&vmpr->events_lock);  // guards: listeners
    list_add(&ev->node, &vmpr->listeners);
    return 0;
}

void vmpressure_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd) {
    struct vmpressure* vmpr = memcg_to_vmpressure(memcg);
    mutex_guard g(&vmpr->events_lock);  // guards: listeners
    pressure_listener* ev;
    list_for_each_entry(ev, &vmpr->listeners, node) {
        if (ev->efd != eventfd) continue;
        list_del(&ev->node);
        kfree(ev);
        break;
    }
}

void vmpressure_init(struct vmpressure* vmpr) {
    spin_lock_init(&vmpr->count_lock);
    __mutex_init(&vmpr->events_lock, "&vmpr->events_lock", nullptr);
    INIT_LIST_HEAD(&vmpr->listeners);
    INIT_WORK(&vmpr->eval_work, vmpressure_work_fn);
}

void vmpressure_cleanup(struct vmpressure* vmpr) { flush_work(&vmpr->eval_work); }
