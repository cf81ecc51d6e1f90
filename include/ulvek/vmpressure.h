// Memory pressure levels: reclaim's progress (pages scanned against pages
// reclaimed) turned into "low", "medium" and "critical" events for the
// eventfds registered on a memory control group.
#pragma once

#include <ulvek/gfp.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct eventfd_ctx;
struct mem_cgroup;

struct vmpressure {
    u32 scanned_pages;
    u32 reclaimed_pages;
    spinlock count_lock;  // guards: scanned_pages, reclaimed_pages
    list_link listeners;
    mutex events_lock;    // guards: listeners
    work_item eval_work;
};

extern "C" {
void vmpressure(gfp_t gfp, mem_cgroup* memcg, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, mem_cgroup* memcg, int prio);
__must_check int vmpressure_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args);
void vmpressure_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd);
void vmpressure_init(struct vmpressure* vmpr);
void vmpressure_cleanup(struct vmpressure* vmpr);
}
