// Dynamic queue limits.
#include <ulvek/bug.h>
#include <ulvek/dynamic_queue_limits.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>

namespace {
// Positive part of a - b, on wrapping 32-bit differences.
inline unsigned posdiff(unsigned a, unsigned b) {
    int d = static_cast<int>(a - b);
    return d > 0 ? d : 0;
}
inline bool after_eq(unsigned a, unsigned b) { return static_cast<int>(a - b) >= 0; }
}  // namespace

void dql_completed(dql* d, unsigned int count) {
    unsigned int num_queued = read_once(d->queued_total);
    BUG_ON(count > num_queued - d->completed_total);
    unsigned int completed = d->completed_total + count;
    unsigned int limit = d->limit;
    unsigned int ovlimit = posdiff(num_queued - d->completed_total, limit);
    unsigned int inprogress = num_queued - completed;
    unsigned int prev_inprogress = d->previous_queued_total - d->completed_total;
    bool all_prev_completed = after_eq(completed, d->previous_queued_total);

    if ((ovlimit && !inprogress) || (d->previous_overlimit && all_prev_completed)) {
        // The queue ran dry while work was held back: raise the limit.
        limit += posdiff(completed, d->previous_queued_total) + d->previous_overlimit;
        d->hold_period_start = jiffies;
        d->smallest_slack = ~0U;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Busy for the whole interval: track the slack.
        unsigned int slack = posdiff(limit + d->previous_overlimit, 2 * (completed - d->completed_total));
        unsigned int slack_last_objs =
            d->previous_overlimit ? posdiff(d->previous_last_queued_size, d->previous_overlimit) : 0;
        slack = max(slack, slack_last_objs);
        if (slack < d->smallest_slack) d->smallest_slack = slack;
        if (time_after(jiffies, d->hold_period_start + d->hold_period_length)) {
            limit = posdiff(limit, d->smallest_slack);
            d->smallest_slack = ~0U;
            d->hold_period_start = jiffies;
        }
    }
    limit = max(limit, d->limit_floor);
    limit = min(limit, d->limit_ceiling);
    if (limit != d->limit) {
        d->limit = limit;
        ovlimit = 0;
    }
    d->adjusted_limit = limit + completed;
    d->previous_overlimit = ovlimit;
    d->previous_last_queued_size = d->last_queued_size;
    d->previous_queued_total = num_queued;
    d->completed_total = completed;
}
EXPORT_SYMBOL(dql_completed);

void dql_reset(dql* d) {
    d->limit = 0;
    d->queued_total = 0;
    d->completed_total = 0;
    d->last_queued_size = 0;
    d->previous_queued_total = 0;
    d->previous_last_queued_size = 0;
    d->previous_overlimit = 0;
    d->smallest_slack = ~0U;
    d->hold_period_start = jiffies;
}
EXPORT_SYMBOL(dql_reset);

int dql_init(dql* d, unsigned int hold_time) {
    d->limit_ceiling = DQL_MAX_LIMIT;
    d->limit_floor = 0;
    d->hold_period_length = hold_time;
    dql_reset(d);
    return 0;
}
EXPORT_SYMBOL(dql_init);
