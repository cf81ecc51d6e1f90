// The protocol registry: a protocol's object cache, its place in the
// protocol list and its per-CPU count of sockets in use.
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/sock.h>
#include <ulvek/errno.h>
#include <asm/irqflags.h>
#include <ulvek/cpumask.h>
#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

namespace {

constexpr int PROTO_INUSE_NR = 64;

constinit DEFINE_MUTEX(proto_list_mutex);  // guards: proto_list, proto_inuse_used
constinit LIST_HEAD(proto_list);
unsigned long long proto_inuse_used;  // one bit per in-use slot
int prot_inuse[NR_CPUS][PROTO_INUSE_NR];

}  // namespace

namespace {

// The caches of the protocol's socks, pending connections and time-wait
// socks; all or none.
int proto_alloc_slabs(proto* prot) {
    prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr);
    if (!prot->slab) {
        pr_crit("%s: Can't create sock SLAB cache!\n", prot->name);
        return -ENOBUFS;
    }
    if (request_sock_ops* rsk = prot->rsk_prot) {
        snprintf(rsk->slab_name, sizeof(rsk->slab_name), "request_sock_%s", prot->name);
        rsk->slab = kmem_cache_create(rsk->slab_name, rsk->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!rsk->slab) {
            pr_crit("%s: Can't create request sock SLAB cache!\n", prot->name);
            goto out_free_sock_slab;
        }
    }
    if (timewait_sock_ops* tw = prot->twsk_prot) {
        snprintf(tw->twsk_slab_name, sizeof(tw->twsk_slab_name), "tw_sock_%s", prot->name);
        tw->twsk_slab =
            kmem_cache_create(tw->twsk_slab_name, tw->twsk_obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr);
        if (!tw->twsk_slab) {
            pr_crit("%s: Can't create timewait sock SLAB cache!\n", prot->name);
            goto out_free_request_sock_slab;
        }
    }
    return 0;

out_free_request_sock_slab:
    if (prot->rsk_prot) {
        kmem_cache_destroy(prot->rsk_prot->slab);
        prot->rsk_prot->slab = nullptr;
    }
out_free_sock_slab:
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
    return -ENOBUFS;
}

}  // namespace

int proto_register(proto* prot, int alloc_slab) {
    if (alloc_slab) {
        if (int err = proto_alloc_slabs(prot)) return err;
    }
    mutex_lock(&proto_list_mutex);
    list_add(&prot->node, &proto_list);
    int idx = 0;
    while (idx < PROTO_INUSE_NR - 1 && (proto_inuse_used >> idx) & 1) idx++;
    if (idx == PROTO_INUSE_NR - 1) pr_err("PROTO_INUSE_NR exhausted\n");
    proto_inuse_used |= 1ull << idx;
    prot->inuse_idx = idx;
    mutex_unlock(&proto_list_mutex);
    return 0;
}

void proto_unregister(proto* prot) {
    mutex_lock(&proto_list_mutex);
    if (prot->inuse_idx != PROTO_INUSE_NR - 1) proto_inuse_used &= ~(1ull << prot->inuse_idx);
    list_del(&prot->node);
    mutex_unlock(&proto_list_mutex);
    if (prot->slab) {
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
    if (prot->rsk_prot && prot->rsk_prot->slab) {
        kmem_cache_destroy(prot->rsk_prot->slab);
        prot->rsk_prot->slab = nullptr;
    }
    if (prot->twsk_prot && prot->twsk_prot->twsk_slab) {
        kmem_cache_destroy(prot->twsk_prot->twsk_slab);
        prot->twsk_prot->twsk_slab = nullptr;
    }
}

void sock_prot_inuse_add(proto* prot, int val) {
    unsigned long flags;
    local_irq_save(flags);
    prot_inuse[smp_processor_id()][prot->inuse_idx] += val;
    local_irq_restore(flags);
}

int sock_prot_inuse_get(proto* prot) {
    int res = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) res += prot_inuse[cpu][prot->inuse_idx];
    return res >= 0 ? res : 0;
}
