// The noop scheduler: sorted requests wait in arrival order and go to the
// dispatch list oldest first, where the one-way elevator insertion places
// them against the dispatch boundary.
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/slab.h>

#include "blk.h"

namespace {

// Keeps the waiting requests of a queue on one linked list, whose head hangs off the elevator's
// sched_data. Requests join at the tail and each dispatch call takes one from the head, so they
// wait in arrival order until elv_dispatch_sort places them. The merge hook and the neighbour
// lookups work on the same list through queue_link. Apart from noop_init_queue, the hooks take no
// lock themselves.
list_link* pending_of(blkdev_queue* q) { return static_cast<list_link*>(q->scheduler->sched_data); }

void noop_merged_requests(blkdev_queue*, request*, request* next) { list_del_init(&next->queue_link); }

// Moves one request per call, so emptying the list takes repeated calls until it returns 0.
int noop_dispatch(blkdev_queue* q, int) {
    list_link* pending = pending_of(q);
    if (list_empty(pending)) return 0;
    request* rq = list_first_entry(pending, request, queue_link);
    list_del_init(&rq->queue_link);
    elv_dispatch_sort(q, rq);
    return 1;
}

void noop_add_request(blkdev_queue* q, request* rq) { list_add_tail(&rq->queue_link, pending_of(q)); }

// The list is circular: a neighbour that is the head itself is no request, so the oldest one gets
// null.
request* noop_former_request(blkdev_queue* q, request* rq) {
    if (rq->queue_link.prev == pending_of(q)) return nullptr;
    return list_entry(rq->queue_link.prev, request, queue_link);
}

request* noop_latter_request(blkdev_queue* q, request* rq) {
    if (rq->queue_link.next == pending_of(q)) return nullptr;
    return list_entry(rq->queue_link.next, request, queue_link);
}

int noop_init_queue(blkdev_queue* q, iosched_type* t) {
    elevator* e = elevator_alloc(q, t);
    if (!e) return -ENOMEM;
    auto* pending = static_cast<list_link*>(kmalloc(sizeof(list_link), GFP_KERNEL));
    if (!pending) {
        kobject_put(&e->kobj);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(pending);
    e->sched_data = pending;
    // The elevator is published only once its list is ready, since pending_of follows sched_data
    // without a null check.
    spin_irq_guard g(q->qlock);
    q->scheduler = e;
    return 0;
}

void noop_exit_queue(elevator* e) {
    auto* pending = static_cast<list_link*>(e->sched_data);
    // Requests still waiting would stay linked to a freed head.
    BUG_ON(!list_empty(pending));
    kfree(pending);
}

constinit iosched_type elevator_noop = {
    .ops =
        {
            .merge_requests = noop_merged_requests,
            .dispatch = noop_dispatch,
            .add_request = noop_add_request,
            .former_request = noop_former_request,
            .latter_request = noop_latter_request,
            .init_queue = noop_init_queue,
            .exit_queue = noop_exit_queue,
        },
    .name = "noop",
};

int noop_init() { return elv_register(&elevator_noop); }
subsys_initcall(noop_init);

}  // namespace
