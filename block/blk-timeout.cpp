// Request time-outs: one timer per queue watches the requests handed to
// the driver; when a deadline passes the driver decides whether the request
// is finished, gets more time or is left to its error handling.
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/timer.h>

#include "blk.h"

namespace {
constexpr unsigned long BLK_MAX_TIMEOUT = 5 * HZ;
}  // namespace

// Caps a deadline at about five seconds ahead. A request due in 30 seconds makes the timer fire
// early; blk_rq_timed_out_timer then finds nothing expired and sets it again for the real
// deadline.
unsigned long blk_rq_timeout(unsigned long timeout) {
    unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);
    return time_after(timeout, maxt) ? maxt : timeout;
}

void blk_add_timer(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    if ((rq->flags & RQ_NO_TIMEOUT) || !q->timeout_fn) return;
    // A request is on timed_list at most once. Removal uses list_del_init, so the link is empty
    // again when a verdict asks for a re-arm.
    BUG_ON(!list_empty(&rq->timed_link));
    if (!rq->time_limit) rq->time_limit = q->default_timeout;
    rq->expires = jiffies + rq->time_limit;
    list_add_tail(&rq->timed_link, &q->timed_list);
    blk_arm_queue_timer(q, rq->expires);
}

void blk_arm_queue_timer(blkdev_queue* q, unsigned long expires) {
    unsigned long expiry = blk_rq_timeout(round_jiffies_up(expires));
    // One timer per queue: moved only when it would fire half a second
    // sooner or more.
    if (!timer_pending(&q->timeout_timer) || time_before_eq(expiry + HZ / 2, q->timeout_timer.expiry))
        mod_timer(&q->timeout_timer, expiry);
}

// Takes no lock itself, while the timer handler walks the same list under qlock. The link is left
// empty, so a second call changes nothing.
void blk_delete_timer(request* rq) { list_del_init(&rq->timed_link); }

void blk_rq_timed_out(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    int ret = q->timeout_fn ? q->timeout_fn(rq) : BLK_EH_RESET_TIMER;
    blk_rq_apply_timeout_verdict(rq, ret, __blk_complete_request, blk_add_timer);
}

void blk_rq_apply_timeout_verdict(request* rq, int ret, void (*complete)(request*), void (*rearm)(request*)) {
    switch (ret) {
    case BLK_EH_HANDLED:
        complete(rq);
        break;
    case BLK_EH_RESET_TIMER:
        rearm(rq);
        clear_bit(0, &rq->atomic_bits);
        break;
    // Bit 0 stays set, so neither the timer nor blk_abort_request can hand the request to the
    // driver again.
    case BLK_EH_NOT_HANDLED:
        break;
    default:
        pr_err("block: bad eh return: %d\n", ret);
        break;
    }
}

void blk_rq_timed_out_timer(unsigned long data) {
    auto* q = reinterpret_cast<blkdev_queue*>(data);
    unsigned long next = 0;
    // Needs its own flag because 0 is a valid jiffies value.
    bool next_set = false;
    spin_irqsave_guard g(q->qlock);
    request *rq, *tmp;
    list_for_each_entry_safe(rq, tmp, &q->timed_list, timed_link) {
        if (time_after_eq(jiffies, rq->expires)) {
            list_del_init(&rq->timed_link);
            // Bit 0 is the claim: whoever sets it first handles the request, and one already
            // claimed just leaves the list.
            if (!test_and_set_bit(0, &rq->atomic_bits)) blk_rq_timed_out(rq);
        } else if (!next_set || time_after(next, rq->expires)) {
            next = rq->expires;
            next_set = true;
        }
    }
    if (next_set) mod_timer(&q->timeout_timer, round_jiffies_up(next));
}

void blk_abort_request(request* rq) {
    if (test_and_set_bit(0, &rq->atomic_bits)) return;
    if (rq->owner_queue->mq_driver_ops) {
        blk_mq_rq_timed_out(rq, false);
        return;
    }
    blk_delete_timer(rq);
    blk_rq_timed_out(rq);
}
