// The multiqueue root: a device with several transmit queues gets one
// default qdisc per queue, made here and grafted onto the queues at attach;
// the root itself queues nothing and only sums its children's counters.
#include <net/sch_generic.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/slab.h>

namespace {

struct mq_sched {
    qdisc** qdiscs;  // until attach hands them to the queues
};

mq_sched* mq_priv(qdisc* q) { return static_cast<mq_sched*>(qdisc_priv(q)); }

void mq_destroy(qdisc* sch) {
    mq_sched* priv = mq_priv(sch);
    if (!priv->qdiscs) return;
    net_device* dev = qdisc_dev(sch);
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
        u32 parent = (sch->handle & TC_H_MAJ_MASK) | (i + 1);
        qdisc* q = qdisc_create_dflt(netdev_get_tx_queue(dev, i), default_qdisc_ops, parent);
        if (!q) {
            mq_destroy(sch);
            return -ENOMEM;
        }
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
        qdisc* old = dev_graft_qdisc(netdev_get_tx_queue(dev, i), priv->qdiscs[i]);
        if (old) qdisc_destroy(old);
    }
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

// The root's counters are its children's sums.
int mq_dump(qdisc* sch, skbuff*) {
    net_device* dev = qdisc_dev(sch);
    sch->q.qlen = 0;
    sch->bytes = 0;
    sch->packets = 0;
    sch->qstats = {};
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        spin_lock_bh(qdisc_lock(q));
        sch->q.qlen += q->q.qlen;
        sch->bytes += q->bytes;
        sch->packets += q->packets;
        sch->qstats.backlog += q->qstats.backlog;
        sch->qstats.drops += q->qstats.drops;
        sch->qstats.requeues += q->qstats.requeues;
        sch->qstats.overlimits += q->qstats.overlimits;
        spin_unlock_bh(qdisc_lock(q));
    }
    return 0;
}

}  // namespace

constinit const qdisc_ops mq_qdisc_ops = {
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
};
