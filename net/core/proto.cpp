// The protocol registry: a protocol's object cache, its place in the
// protocol list and its per-CPU count of sockets in use.
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/module.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <asm/irqflags.h>
#include <ulvek/cpumask.h>
#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

namespace {

// Registers protocols: registration creates the slab caches a protocol needs, links it into a
// global list and gives it a slot in a per-CPU table of socket counts. One mutex covers the list
// and the bitmap of taken slots, while the counts themselves are changed without it, each CPU
// writing its own row. The same list feeds /proc/net/protocols, which walks it under the mutex and
// sums a protocol's slot over the CPUs. A protocol has to be registered before its count is used,
// because registration chooses the slot.
constexpr int PROTO_INUSE_NR = 64;

constinit DEFINE_MUTEX(proto_list_mutex);  // guards: proto_list, proto_inuse_idx
constinit LIST_HEAD(proto_list);
unsigned long long proto_inuse_idx;  // one bit per in-use slot
int prot_inuse[NR_CPUS][PROTO_INUSE_NR];

}  // namespace

namespace {

// The caches of the protocol's socks, pending connections and time-wait
// socks; all or none.
int proto_alloc_slabs(proto* prot) {
    prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr);
    if (!prot->slab) {
        pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
        return -ENOBUFS;
    }
    // The two extra caches are optional: a protocol without request or time-wait operations skips
    // that step. Their names come from the protocol's, so one called "X" gets "request_sock_X" and
    // "tw_sock_X".
    if (request_sock_ops* rsk = prot->rsk_prot) {
        snprintf(rsk->slab_name, sizeof(rsk->slab_name), "request_sock_%s", prot->name);
        rsk->slab = kmem_cache_create(rsk->slab_name, rsk->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!rsk->slab) {
            pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
            goto out_free_sock_slab;
        }
    }
    if (timewait_sock_ops* tw = prot->twsk_prot) {
        snprintf(tw->twsk_slab_name, sizeof(tw->twsk_slab_name), "tw_sock_%s", prot->name);
        tw->twsk_slab =
            kmem_cache_create(tw->twsk_slab_name, tw->twsk_obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr);
        if (!tw->twsk_slab) {
            pr_crit("sock: %s: Can't create timewait sock SLAB cache!\n", prot->name);
            goto out_free_request_sock_slab;
        }
    }
    return 0;

// The labels undo in reverse order and fall through: a time-wait failure frees the request cache
// and then the sock cache, a request failure only the latter. The pointers are cleared as well,
// because proto_unregister destroys whatever cache is still non-null.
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

// Creates the caches before taking the mutex, so a failed allocation returns with the list and the
// slot bitmap untouched. With alloc_slab zero no cache is created here. Running out of slots is
// logged but isn't an error.
int proto_register(proto* prot, int alloc_slab) {
    if (alloc_slab) {
        if (int err = proto_alloc_slabs(prot)) return err;
    }
    mutex_lock(&proto_list_mutex);
    list_add(&prot->node, &proto_list);
    // Finds the lowest clear bit among slots 0 to 62. With bits 0, 1 and 3 set, the scan stops at
    // 2 and bit 2 is then marked taken. If all 63 are taken it stops at 63, whose bit is never
    // set.
    int idx = 0;
    while (idx < PROTO_INUSE_NR - 1 && (proto_inuse_idx >> idx) & 1) idx++;
    // The last slot is shared by every protocol that found no free one.
    if (idx == PROTO_INUSE_NR - 1)
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
    else
        proto_inuse_idx |= 1ull << idx;
    prot->inuse_idx = idx;
    mutex_unlock(&proto_list_mutex);
    return 0;
}

// Unlinks the protocol before destroying its caches, so the /proc walk, which holds the same
// mutex, can't reach an entry that is being torn down. Slot 63 has no bit to give back, since
// several protocols may be using it.
void proto_unregister(proto* prot) {
    mutex_lock(&proto_list_mutex);
    if (prot->inuse_idx != PROTO_INUSE_NR - 1) proto_inuse_idx &= ~(1ull << prot->inuse_idx);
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

// Adds val, which may be negative, to this CPU's count. Interrupts stay off so the task can't
// change CPU between picking the row and writing it, and so an interrupt handler on this CPU can't
// update the same count halfway through the addition.
void sock_prot_inuse_add(proto* prot, int val) {
    unsigned long flags;
    local_irq_save(flags);
    prot_inuse[smp_processor_id()][prot->inuse_idx] += val;
    local_irq_restore(flags);
}

// Sums without a lock, so the result is a snapshot. A socket counted on CPU 0 and dropped on CPU 1
// leaves +1 and -1; a reader that passes CPU 0 before the first and reaches CPU 1 after the second
// gets -1, which is reported as 0.
int sock_prot_inuse_get(proto* prot) {
    int res = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) res += prot_inuse[cpu][prot->inuse_idx];
    return res >= 0 ? res : 0;
}

// ---- /proc/net/protocols ----

namespace {

char proto_method_implemented(const void* method) { return method ? 'y' : 'n'; }

// Prints one row. A protocol without memory accounting shows -1 for memory, and one without a
// pressure flag shows "NI" instead of yes or no.
void proto_seq_printf(seq_file* seq, proto* p) {
    const char* pressure = p->memory_pressure ? (*p->memory_pressure ? "yes" : "no") : "NI";
    long memory = p->memory_allocated ? static_cast<long>(atomic_read(p->memory_allocated)) : -1;
    const char* owner = p->owner ? static_cast<module*>(p->owner)->name : "kernel";
    seq_printf(seq,
               "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c "
               "%2c %2c %2c\n",
               p->name, p->obj_size, sock_prot_inuse_get(p), memory, pressure, static_cast<unsigned>(p->max_header),
               p->slab ? "yes" : "no", owner, proto_method_implemented(reinterpret_cast<void*>(p->close)),
               proto_method_implemented(reinterpret_cast<void*>(p->connect)),
               proto_method_implemented(reinterpret_cast<void*>(p->disconnect)),
               proto_method_implemented(reinterpret_cast<void*>(p->accept)),
               proto_method_implemented(reinterpret_cast<void*>(p->ioctl)),
               proto_method_implemented(reinterpret_cast<void*>(p->init)),
               proto_method_implemented(reinterpret_cast<void*>(p->destroy)),
               proto_method_implemented(reinterpret_cast<void*>(p->shutdown)),
               proto_method_implemented(reinterpret_cast<void*>(p->setsockopt)),
               proto_method_implemented(reinterpret_cast<void*>(p->getsockopt)),
               proto_method_implemented(reinterpret_cast<void*>(p->sendmsg)),
               proto_method_implemented(reinterpret_cast<void*>(p->recvmsg)),
               proto_method_implemented(reinterpret_cast<void*>(p->sendpage)),
               proto_method_implemented(reinterpret_cast<void*>(p->bind)),
               proto_method_implemented(reinterpret_cast<void*>(p->backlog_rcv)),
               proto_method_implemented(reinterpret_cast<void*>(p->hash)),
               proto_method_implemented(reinterpret_cast<void*>(p->unhash)),
               proto_method_implemented(reinterpret_cast<void*>(p->get_port)),
               proto_method_implemented(reinterpret_cast<void*>(p->enter_memory_pressure)));
}

// Newest registration first, under the list mutex for the whole walk.
int proto_seq_show(seq_file* seq, void*) {
    // The two-letter headings stand in the same order as the 19 y/n columns of proto_seq_printf,
    // from close to enter_memory_pressure. A column added or moved there has to change here too.
    seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory", "press",
               "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
    mutex_lock(&proto_list_mutex);
    for (list_link* l = proto_list.next; l != &proto_list; l = l->next) proto_seq_printf(seq, container_of(l, proto, node));
    mutex_unlock(&proto_list_mutex);
    return 0;
}

int proto_init_net(net*) {
    if (!proc_create("net/protocols", 0444, nullptr, &single_show_fops<proto_seq_show>)) return -ENOMEM;
    return 0;
}

void proto_exit_net(net*) { remove_proc_entry("net/protocols", nullptr); }

pernet_operations proto_net_ops = {
    .list = LIST_HEAD_INIT(proto_net_ops.list),
    .init = proto_init_net,
    .exit = proto_exit_net,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int proto_init() { return register_pernet_subsys(&proto_net_ops); }

}  // namespace

subsys_initcall(proto_init);
