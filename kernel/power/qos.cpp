// The aggregation engine of power-management QoS: a priority list of
// requests per constraint, whose minimum, maximum or sum is the target, and
// a flags list whose OR is the effective flags.
#include <ulvek/bug.h>
#include <ulvek/pm_qos.h>
#include <ulvek/spinlock.h>

namespace {

constinit DEFINE_SPINLOCK(pm_qos_lock);  // guards: every list and target of the engine

// Caller holds pm_qos_lock.
s32 aggregate(pm_qos_constraints* c) {
    if (plist_head_empty(&c->list)) return c->no_constraint_value;
    switch (c->type) {
    case PM_QOS_MIN:
        return plist_first(&c->list)->prio;
    case PM_QOS_MAX:
        return plist_last(&c->list)->prio;
    case PM_QOS_SUM: {
        s32 total = 0;
        plist_node* n;
        list_for_each_entry(n, &c->list.nodes, node_link) total += n->prio;
        return total;
    }
    default:
        WARN(1, "Unknown PM QoS type in %s\n", __func__);
        return PM_QOS_DEFAULT_VALUE;
    }
}

}  // namespace

s32 pm_qos_read_value(pm_qos_constraints* c) { return __atomic_load_n(&c->target_value, __ATOMIC_RELAXED); }

int pm_qos_update_target(pm_qos_constraints* c, plist_node* node, pm_qos_req_action action, int value) {
    int new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
    s32 prev, curr;
    {
        spin_irqsave_guard guard(&pm_qos_lock);
        prev = aggregate(c);
        switch (action) {
        case PM_QOS_REMOVE_REQ:
            plist_del(node, &c->list);
            break;
        case PM_QOS_UPDATE_REQ:
            // The node moves to the place of its new value.
            plist_del(node, &c->list);
            [[fallthrough]];
        case PM_QOS_ADD_REQ:
            plist_node_init(node, new_value);
            plist_add(node, &c->list);
            break;
        }
        curr = aggregate(c);
        __atomic_store_n(&c->target_value, curr, __ATOMIC_RELAXED);
    }
    if (prev == curr) return 0;
    if (c->notifiers) blocking_notifier_call_chain(c->notifiers, static_cast<unsigned long>(curr), nullptr);
    return 1;
}

void pm_qos_for_each_value(pm_qos_constraints* c, void* arg, void (*fn)(s32 value, void* arg)) {
    spin_irqsave_guard guard(&pm_qos_lock);
    plist_node* n;
    list_for_each_entry(n, &c->list.nodes, node_link) fn(n->prio, arg);
}

bool pm_qos_update_flags(qos_flags_list* pqf, pm_qos_flags_request* req, pm_qos_req_action action, s32 val) {
    spin_irqsave_guard guard(&pm_qos_lock);
    s32 prev = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    switch (action) {
    case PM_QOS_REMOVE_REQ:
        list_del(&req->node);
        break;
    case PM_QOS_UPDATE_REQ:
        list_del(&req->node);
        [[fallthrough]];
    case PM_QOS_ADD_REQ:
        req->flags = val;
        INIT_LIST_HEAD(&req->node);
        list_add_tail(&req->node, &pqf->list);
        break;
    }
    s32 curr = 0;
    pm_qos_flags_request* r;
    list_for_each_entry(r, &pqf->list, node) curr |= r->flags;
    pqf->effective_flags = curr;
    return prev != curr;
}
