// The multiqueue root: a device with several transmit queues gets one
// default qdisc per queue, made here and grafted onto the queues at attach;
// the root itself queues nothing and only sums its children's counters.
// Its classes are the transmit queues: class n is queue n - 1.
#include <net/gen_stats.h>
#include <net/sch_generic.h>
#include <uapi/ulvek/rtnetlink.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/slab.h>

namespace {

struct mq_sched {
    // Allocated by mq_init with one slot per transmit queue; null once mq_attach or mq_destroy has
    // run.
    qdisc** qdiscs;  // until attach hands them to the queues
};

mq_sched* mq_priv(qdisc* q) { return static_cast<mq_sched*>(qdisc_priv(q)); }

// Has children to destroy only while the array still owns them. After attach the pointer is null
// and this returns at once, since the queues hold the children by then.
void mq_destroy(qdisc* sch) {
    mq_sched* priv = mq_priv(sch);
    if (!priv->qdiscs) return;
    net_device* dev = qdisc_dev(sch);
    // mq_init fills slots in order from a zeroed array, so the first null slot ends a partly built
    // set.
    for (unsigned i = 0; i < dev->num_tx_queues && priv->qdiscs[i]; i++) qdisc_destroy(priv->qdiscs[i]);
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

int mq_init(qdisc* sch, const void*) {
    net_device* dev = qdisc_dev(sch);
    if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1) return -EOPNOTSUPP;
    mq_sched* priv = mq_priv(sch);
    priv->qdiscs = static_cast<qdisc**>(kcalloc(dev->num_tx_queues, sizeof(qdisc*), GFP_KERNEL));
    if (!priv->qdiscs) return -ENOMEM;
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        // Child i takes the root's major number and minor i + 1: under handle 0x80010000, queue
        // 2's child gets parent 0x80010003.
        u32 parent = (sch->handle & TC_H_MAJ_MASK) | (i + 1);
        qdisc* q = qdisc_create_dflt(netdev_get_tx_queue(dev, i), default_qdisc_ops, parent);
        if (!q) {
            mq_destroy(sch);
            return -ENOMEM;
        }
        // Marks a child that feeds a single queue, which lets its dequeue hand the driver a chain
        // of frames.
        q->flags |= TCQ_F_ONETXQUEUE;
        priv->qdiscs[i] = q;
    }
    sch->flags |= TCQ_F_MQROOT;
    return 0;
}

void mq_attach(qdisc* sch) {
    net_device* dev = qdisc_dev(sch);
    mq_sched* priv = mq_priv(sch);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        // From here the queue owns the child, and what it held before is destroyed. Only the array
        // itself is left to free.
        qdisc* old = dev_graft_qdisc(netdev_get_tx_queue(dev, i), priv->qdiscs[i]);
        if (old) qdisc_destroy(old);
    }
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

// The root's counters are its children's sums.
int mq_dump(qdisc* sch, skbuff*) {
    net_device* dev = qdisc_dev(sch);
    // Totals are rebuilt on each dump; without the reset, earlier sums would be counted again.
    sch->q.qlen = 0;
    sch->bstats = {};
    sch->qstats = {};
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        // qdisc_sleeping still names the child while the device is down and the active pointer is
        // on noop.
        qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        // Each child's counters are read under its own lock, so the total is not a snapshot of one
        // instant across queues.
        spin_lock_bh(qdisc_lock(q));
        sch->q.qlen += q->q.qlen;
        sch->bstats.bytes += q->bstats.bytes;
        sch->bstats.packets += q->bstats.packets;
        sch->qstats.backlog += q->qstats.backlog;
        sch->qstats.drops += q->qstats.drops;
        sch->qstats.requeues += q->qstats.requeues;
        sch->qstats.overlimits += q->qstats.overlimits;
        spin_unlock_bh(qdisc_lock(q));
    }
    return 0;
}

netdev_queue* mq_queue_get(qdisc* sch, unsigned long cl) {
    net_device* dev = qdisc_dev(sch);
    unsigned long ntx = cl - 1;  // class 0 wraps round and is no queue
    if (ntx >= dev->num_tx_queues) return nullptr;
    return netdev_get_tx_queue(dev, static_cast<unsigned>(ntx));
}

// A parent that names no queue falls back to queue 0: with four queues, minor 3 picks queue 2 and
// minor 9 picks queue 0.
netdev_queue* mq_select_queue(qdisc* sch, tcmsg* tcm) {
    netdev_queue* dev_queue = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
    return dev_queue ? dev_queue : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

// Swaps the leaf with the device deactivated, then reactivates it so the new one takes effect. A
// null new_q leaves the queue on noop. The displaced qdisc goes to the caller through old and is
// not destroyed here.
int mq_graft(qdisc* sch, unsigned long cl, qdisc* new_q, qdisc** old) {
    netdev_queue* dev_queue = mq_queue_get(sch, cl);
    net_device* dev = qdisc_dev(sch);
    bool up = dev->flags & IFF_UP;
    if (up) dev_deactivate(dev);
    *old = dev_graft_qdisc(dev_queue, new_q);
    if (new_q) new_q->flags |= TCQ_F_ONETXQUEUE;
    if (up) dev_activate(dev);
    return 0;
}

// Needs a cl from 1 to num_tx_queues, as mq_get and mq_walk give out.
qdisc* mq_leaf(qdisc* sch, unsigned long cl) { return mq_queue_get(sch, cl)->qdisc_sleeping; }

// Returns 0 for "no such class", which is free because classes start at 1. No reference is taken,
// so mq_put has nothing to drop.
unsigned long mq_get(qdisc* sch, u32 classid) {
    unsigned long ntx = TC_H_MIN(classid);
    return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_put(qdisc*, unsigned long) {}

int mq_dump_class(qdisc* sch, unsigned long cl, skbuff*, tcmsg* tcm) {
    tcm->tcm_parent = TC_H_ROOT;
    // The caller supplies the major number; 0x80010000 becomes 0x80010003 for class 3.
    tcm->tcm_handle |= TC_H_MIN(static_cast<u32>(cl));
    tcm->tcm_info = mq_leaf(sch, cl)->handle;
    return 0;
}

int mq_dump_class_stats(qdisc* sch, unsigned long cl, gnet_dump* d) {
    qdisc* leaf = mq_leaf(sch, cl);
    if (gnet_stats_copy_basic(d, nullptr, &leaf->bstats) < 0 ||
        gnet_stats_copy_queue(d, nullptr, &leaf->qstats, leaf->q.qlen) < 0)
        return -1;
    return 0;
}

// With four queues and skip 1, fn sees classes 2, 3 and 4 and count ends at 4. A negative answer
// sets stop, and that call is not counted.
void mq_walk(qdisc* sch, qdisc_walker* arg) {
    if (arg->stop) return;
    net_device* dev = qdisc_dev(sch);
    arg->count = arg->skip;
    for (unsigned ntx = static_cast<unsigned>(arg->skip); ntx < dev->num_tx_queues; ntx++) {
        if (arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

}  // namespace

constinit const qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .get = mq_get,
    .put = mq_put,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

constinit const qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
};
