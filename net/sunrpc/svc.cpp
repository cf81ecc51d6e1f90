// The RPC service core: creating and destroying services, the pool map
// that divides a pooled service's threads, starting and stopping threads,
// and registering a service's programs with the local rpcbind.
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <net/inet_common.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kthread.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>

#include <ulvek/sunrpc/clnt.h>

namespace {

struct svc_pool_map {
    u32 users;
    s32 mode;
    u32 pool_count;
    u32* pool_to_id;
    u32* id_to_pool;
};

constinit svc_pool_map pool_map = {0, POOL_MODE_GLOBAL, 0, nullptr, nullptr};
constinit DEFINE_MUTEX(svc_pool_map_mutex);  // guards: pool_map

int param_set_pool_mode(const char* val, const kernel_param*) { return svc_pool_mode_set(val); }
int param_get_pool_mode(char* buf, const kernel_param*) { return svc_pool_mode_get(buf, 20); }

constexpr param_ops pool_mode_ops = {0, param_set_pool_mode, param_get_pool_mode, nullptr};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_sunrpc_pool_mode = {
    "sunrpc.pool_mode", &pool_mode_ops, 0644, -1, 0, &pool_map.mode};

// Per-CPU pools: one per online CPU, in CPU order.
u32 svc_pool_map_init_percpu(svc_pool_map* m) {
    u32 pidx = 0;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(cpu, cpu_online_mask)) continue;
        m->pool_to_id[pidx] = cpu;
        m->id_to_pool[cpu] = pidx;
        pidx++;
    }
    return pidx;
}

// One memory node: one pool for the node that has online CPUs.
u32 svc_pool_map_init_pernode(svc_pool_map* m) {
    m->pool_to_id[0] = 0;
    m->id_to_pool[0] = 0;
    return 1;
}

u32 svc_pool_map_get() {
    svc_pool_map* m = &pool_map;
    mutex_lock(&svc_pool_map_mutex);
    if (m->users++) {
        u32 n = m->pool_count;
        mutex_unlock(&svc_pool_map_mutex);
        return n;
    }
    if (m->mode == POOL_MODE_AUTO) m->mode = num_online_cpus() > 2 ? POOL_MODE_PERCPU : POOL_MODE_GLOBAL;
    u32 npools = 0;
    if (m->mode == POOL_MODE_PERCPU || m->mode == POOL_MODE_PERNODE) {
        u32 entries = m->mode == POOL_MODE_PERCPU ? nr_cpu_ids : 1;
        m->pool_to_id = static_cast<u32*>(kcalloc(entries, sizeof(u32), GFP_KERNEL));
        m->id_to_pool = static_cast<u32*>(kcalloc(entries, sizeof(u32), GFP_KERNEL));
        if (m->pool_to_id && m->id_to_pool)
            npools = m->mode == POOL_MODE_PERCPU ? svc_pool_map_init_percpu(m) : svc_pool_map_init_pernode(m);
        if (!npools) {
            kfree(m->pool_to_id);
            kfree(m->id_to_pool);
            m->pool_to_id = m->id_to_pool = nullptr;
        }
    }
    if (!npools) {
        m->mode = POOL_MODE_GLOBAL;
        npools = 1;
    }
    m->pool_count = npools;
    mutex_unlock(&svc_pool_map_mutex);
    return npools;
}

void svc_pool_map_put() {
    svc_pool_map* m = &pool_map;
    mutex_lock(&svc_pool_map_mutex);
    if (!--m->users) {
        kfree(m->pool_to_id);
        kfree(m->id_to_pool);
        m->pool_to_id = m->id_to_pool = nullptr;
        m->pool_count = 0;
    }
    mutex_unlock(&svc_pool_map_mutex);
}

int svc_pool_map_get_node(u32) {
    const svc_pool_map* m = &pool_map;
    if (m->users && (m->mode == POOL_MODE_PERCPU || m->mode == POOL_MODE_PERNODE)) return 0;
    return -1;  // no preferred node
}

void svc_pool_map_set_cpumask(task_struct* task, u32 pidx) {
    const svc_pool_map* m = &pool_map;
    if (m->users == 0) return;
    cpumask mask;
    cpumask_clear(&mask);
    if (m->mode == POOL_MODE_PERCPU) {
        cpumask_set_cpu(m->pool_to_id[pidx], &mask);
    } else if (m->mode == POOL_MODE_PERNODE) {
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            if (cpumask_test_cpu(cpu, cpu_online_mask)) cpumask_set_cpu(cpu, &mask);
    } else {
        return;
    }
    ignore_result(set_cpus_allowed_ptr(task, &mask));
}

svc_serv* __svc_create(svc_program* prog, unsigned bufsize, u32 npools, void (*shutdown)(svc_serv*, net*)) {
    auto* serv = static_cast<svc_serv*>(kzalloc(sizeof(svc_serv), GFP_KERNEL));
    if (!serv) return nullptr;
    serv->name = prog->name;
    serv->program = prog;
    serv->thread_count = 1;
    serv->stats = prog->stats;
    if (bufsize > RPCSVC_MAXPAYLOAD) bufsize = RPCSVC_MAXPAYLOAD;
    serv->max_payload = bufsize ? bufsize : 4096;
    serv->max_message = (serv->max_payload + 8191) & ~4095u;
    serv->shutdown = shutdown;
    for (svc_program* p = prog; p; p = p->next) {
        p->low_version = p->version_count - 1;
        for (u32 v = 0; v < p->version_count; v++) {
            const svc_version* vs = p->versions[v];
            if (!vs) continue;
            p->high_version = v;
            if (v < p->low_version) p->low_version = v;
            if (vs->xdr_size > serv->xdr_size) serv->xdr_size = vs->xdr_size;
        }
    }
    INIT_LIST_HEAD(&serv->permanent_transports);
    INIT_LIST_HEAD(&serv->temporary_transports);
    init_timer(&serv->aging_timer);
    spin_lock_init(&serv->lock);
    INIT_LIST_HEAD(&serv->callback_requests);
    spin_lock_init(&serv->callback_lock);
    init_waitqueue_head(&serv->callback_wait);

    serv->pool_count = npools;
    if (npools >= (1u << 26)) {
        kfree(serv);
        return nullptr;
    }
    serv->pools = static_cast<svc_pool*>(kcalloc(npools, sizeof(svc_pool), GFP_KERNEL));
    if (!serv->pools) {
        kfree(serv);
        return nullptr;
    }
    for (u32 i = 0; i < npools; i++) {
        svc_pool* pool = &serv->pools[i];
        pool->id = i;
        INIT_LIST_HEAD(&pool->ready_transports);
        INIT_LIST_HEAD(&pool->all_threads);
        spin_lock_init(&pool->lock);
    }
    return serv;
}

void svc_rqst_free_rcu(rcu_callback* head) { kfree(container_of(head, svc_rqst, rcu)); }

// The next pool in rotation that has a thread to stop.
svc_rqst* choose_victim(svc_serv* serv, svc_pool* pool, u32* state) {
    if (!pool) {
        for (u32 i = 0; i < serv->pool_count; i++) {
            *state = (*state - 1 + serv->pool_count) % serv->pool_count;
            svc_pool* p = &serv->pools[*state];
            spin_lock_bh(&p->lock);
            if (!list_empty(&p->all_threads)) {
                pool = p;
                goto found_pool;
            }
            spin_unlock_bh(&p->lock);
        }
        return nullptr;
    }
    spin_lock_bh(&pool->lock);
found_pool:
    if (list_empty(&pool->all_threads)) {
        spin_unlock_bh(&pool->lock);
        return nullptr;
    }
    // The newest thread; off the list so that nobody chooses it twice.
    svc_rqst* rqstp = list_first_entry(&pool->all_threads, svc_rqst, all_link);
    set_bit(REQ_VICTIM, &rqstp->req_flags);
    list_del_rcu(&rqstp->all_link);
    spin_unlock_bh(&pool->lock);
    return rqstp;
}

int __svc_register(net* ns, const char* progname, u32 program, u32 version, int family, unsigned short protocol,
                   unsigned short port) {
    int error;
    if (family == AF_INET) {
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = 0;
        sin.sin_port = htons(port);
        const char* netid;
        if (protocol == IPPROTO_UDP)
            netid = "udp";
        else if (protocol == IPPROTO_TCP)
            netid = "tcp";
        else
            return -ENOPROTOOPT;
        error = rpcb_v4_register(ns, program, version, reinterpret_cast<sockaddr*>(&sin), netid);
        if (error == -EPROTONOSUPPORT) error = rpcb_register(ns, program, version, protocol, port);
    } else if (family == AF_INET6) {
        sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        const char* netid;
        if (protocol == IPPROTO_UDP)
            netid = "udp6";
        else if (protocol == IPPROTO_TCP)
            netid = "tcp6";
        else
            return -ENOPROTOOPT;
        error = rpcb_v4_register(ns, program, version, reinterpret_cast<sockaddr*>(&sin6), netid);
        if (error == -EPROTONOSUPPORT) error = -EAFNOSUPPORT;
    } else {
        error = -EAFNOSUPPORT;
    }
    (void)progname;
    return error;
}

}  // namespace

int svc_pool_mode_set(const char* val) {
    svc_pool_map* m = &pool_map;
    int err = 0;
    mutex_lock(&svc_pool_map_mutex);
    if (m->users) {
        err = -EBUSY;
    } else if (!strncmp(val, "auto", 4)) {
        m->mode = POOL_MODE_AUTO;
    } else if (!strncmp(val, "global", 6)) {
        m->mode = POOL_MODE_GLOBAL;
    } else if (!strncmp(val, "percpu", 6)) {
        m->mode = POOL_MODE_PERCPU;
    } else if (!strncmp(val, "pernode", 7)) {
        m->mode = POOL_MODE_PERNODE;
    } else {
        err = -EINVAL;
    }
    mutex_unlock(&svc_pool_map_mutex);
    return err;
}

int svc_pool_mode_get(char* buf, size_t len) {
    switch (pool_map.mode) {
    case POOL_MODE_AUTO:
        return snprintf(buf, len, "auto");
    case POOL_MODE_GLOBAL:
        return snprintf(buf, len, "global");
    case POOL_MODE_PERCPU:
        return snprintf(buf, len, "percpu");
    case POOL_MODE_PERNODE:
        return snprintf(buf, len, "pernode");
    default:
        return snprintf(buf, len, "%d", pool_map.mode);
    }
}

svc_pool* svc_pool_for_cpu(svc_serv* serv, int cpu) {
    const svc_pool_map* m = &pool_map;
    u32 pidx = 0;
    if (serv->thread_function && m->users) {
        if (m->mode == POOL_MODE_PERCPU)
            pidx = m->id_to_pool[cpu];
        else if (m->mode == POOL_MODE_PERNODE)
            pidx = m->id_to_pool[0];
    }
    return &serv->pools[pidx % serv->pool_count];
}
EXPORT_SYMBOL(svc_pool_for_cpu);

svc_serv* svc_create(svc_program* prog, unsigned bufsize, void (*shutdown)(svc_serv*, net*)) {
    return __svc_create(prog, bufsize, 1, shutdown);
}
EXPORT_SYMBOL(svc_create);

svc_serv* svc_create_pooled(svc_program* prog, unsigned bufsize, void (*shutdown)(svc_serv*, net*),
                            int (*func)(void*), module* mod) {
    u32 npools = svc_pool_map_get();
    svc_serv* serv = __svc_create(prog, bufsize, npools, shutdown);
    if (!serv) {
        svc_pool_map_put();
        return nullptr;
    }
    serv->thread_function = func;
    serv->owner_module = mod;
    return serv;
}
EXPORT_SYMBOL(svc_create_pooled);

void svc_destroy(svc_serv* serv) {
    if (serv->thread_count) {
        if (--serv->thread_count != 0) {
            svc_sock_update_bufs(serv);
            return;
        }
    } else {
        printk("svc_destroy: no threads for serv=%p!\n", serv);
    }
    del_timer_sync(&serv->aging_timer);
    BUG_ON(!list_empty(&serv->permanent_transports));
    BUG_ON(!list_empty(&serv->temporary_transports));
    cache_clean_deferred(serv);
    if (serv->thread_function) svc_pool_map_put();
    kfree(serv->pools);
    kfree(serv);
}
EXPORT_SYMBOL(svc_destroy);

svc_rqst* svc_prepare_thread(svc_serv* serv, svc_pool* pool, int) {
    auto* rqstp = static_cast<svc_rqst*>(kzalloc(sizeof(svc_rqst), GFP_KERNEL));
    if (!rqstp) return ERR_PTR<svc_rqst>(-ENOMEM);
    serv->thread_count++;
    set_bit(REQ_BUSY, &rqstp->req_flags);
    spin_lock_init(&rqstp->req_lock);
    rqstp->server = serv;
    rqstp->pool = pool;
    spin_lock_bh(&pool->lock);
    pool->thread_count++;
    list_add_rcu(&rqstp->all_link, &pool->all_threads);
    spin_unlock_bh(&pool->lock);

    rqstp->argp = kmalloc(serv->xdr_size ? serv->xdr_size : 1, GFP_KERNEL);
    rqstp->resp = kmalloc(serv->xdr_size ? serv->xdr_size : 1, GFP_KERNEL);
    if (!rqstp->argp || !rqstp->resp) goto fail;
    if (!serv->backchannel_transport) {
        u32 pages = serv->max_message / PAGE_SIZE + 1;
        if (pages > RPCSVC_MAXPAGES) {
            WARN_ONCE(1, "svc: warning: pages=%u > RPCSVC_MAXPAGES=%u\n", pages, RPCSVC_MAXPAGES);
            pages = RPCSVC_MAXPAGES;
        }
        for (u32 i = 0; i < pages; i++) {
            rqstp->pages[i] = alloc_page(GFP_KERNEL);
            if (!rqstp->pages[i]) goto fail;
        }
    }
    return rqstp;
fail:
    svc_exit_thread(rqstp);
    return ERR_PTR<svc_rqst>(-ENOMEM);
}
EXPORT_SYMBOL(svc_prepare_thread);

void svc_exit_thread(svc_rqst* rqstp) {
    svc_serv* serv = rqstp->server;
    for (auto& p : rqstp->pages) {
        if (p) put_page(p);
        p = nullptr;
    }
    kfree(rqstp->resp);
    kfree(rqstp->argp);
    kfree(rqstp->auth_data);
    svc_pool* pool = rqstp->pool;
    spin_lock_bh(&pool->lock);
    pool->thread_count--;
    if (!test_and_set_bit(REQ_VICTIM, &rqstp->req_flags)) list_del_rcu(&rqstp->all_link);
    spin_unlock_bh(&pool->lock);
    call_rcu(&rqstp->rcu, svc_rqst_free_rcu);
    if (serv) svc_destroy(serv);
}
EXPORT_SYMBOL(svc_exit_thread);

int svc_set_num_threads(svc_serv* serv, svc_pool* pool, int nrservs) {
    u32 state = serv->thread_count - 1;
    if (pool) {
        spin_lock_bh(&pool->lock);
        nrservs -= static_cast<int>(pool->thread_count);
        spin_unlock_bh(&pool->lock);
    } else {
        nrservs -= static_cast<int>(serv->thread_count - 1);
    }
    while (nrservs > 0) {
        nrservs--;
        svc_pool* chosen = pool;
        if (!chosen) {
            state = (state + 1) % serv->pool_count;
            chosen = &serv->pools[state];
        }
        int node = svc_pool_map_get_node(chosen->id);
        svc_rqst* rqstp = svc_prepare_thread(serv, chosen, node);
        if (IS_ERR(rqstp)) return PTR_ERR(rqstp);
        __module_get(serv->owner_module);
        task_struct* task = kthread_create_on_node(serv->thread_function, rqstp, node, "%s", serv->name);
        if (IS_ERR(task)) {
            module_put(serv->owner_module);
            svc_exit_thread(rqstp);
            return PTR_ERR(task);
        }
        rqstp->task = task;
        if (serv->pool_count > 1) svc_pool_map_set_cpumask(task, chosen->id);
        svc_sock_update_bufs(serv);
        wake_up_process(task);
    }
    while (nrservs < 0) {
        svc_rqst* victim = choose_victim(serv, pool, &state);
        if (!victim) break;
        send_sig(SIGINT, victim->task, 1);
        nrservs++;
    }
    return 0;
}
EXPORT_SYMBOL(svc_set_num_threads);

u32 svc_max_payload(const svc_rqst* rqstp) {
    u32 max = rqstp->transport->xclass->max_payload;
    return rqstp->server->max_payload < max ? rqstp->server->max_payload : max;
}
EXPORT_SYMBOL(svc_max_payload);

int svc_register(const svc_serv* serv, net* ns, int family, unsigned short proto, unsigned short port) {
    if (proto == 0 && port == 0) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    int error = 0;
    for (svc_program* progp = serv->program; progp; progp = progp->next) {
        for (u32 i = 0; i < progp->version_count; i++) {
            const svc_version* vs = progp->versions[i];
            if (!vs || (vs->version_flags & VERS_HIDDEN)) continue;
            error = __svc_register(ns, progp->name, progp->number, i, family, proto, port);
            if (vs->version_flags & VERS_REG_OPTIONAL) {
                error = 0;
                continue;
            }
            if (error < 0) {
                pr_warn("svc: failed to register %sv%u RPC service (errno %d).\n", progp->name, i, -error);
                break;
            }
        }
    }
    return error;
}
EXPORT_SYMBOL(svc_register);

void svc_unregister(const svc_serv* serv, net* ns) {
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    for (svc_program* progp = serv->program; progp; progp = progp->next) {
        for (u32 i = 0; i < progp->version_count; i++) {
            const svc_version* vs = progp->versions[i];
            if (!vs || (vs->version_flags & VERS_HIDDEN)) continue;
            int error = rpcb_v4_register(ns, progp->number, i, nullptr, "");
            if (error == -EPROTONOSUPPORT) ignore_result(rpcb_register(ns, progp->number, i, 0, 0));
        }
    }
    spin_lock_irq(&current->sighand->siglock);
    recalc_sigpending();
    spin_unlock_irq(&current->sighand->siglock);
}

int svc_rpcb_setup(svc_serv* serv, net* ns) {
    int err = rpcb_create_local(ns);
    if (err) return err;
    svc_unregister(serv, ns);
    return 0;
}
EXPORT_SYMBOL(svc_rpcb_setup);

void svc_rpcb_cleanup(svc_serv* serv, net* ns) {
    svc_unregister(serv, ns);
    rpcb_put_local(ns);
}
EXPORT_SYMBOL(svc_rpcb_cleanup);

int svc_bind(svc_serv* serv, net* ns) {
    for (svc_program* progp = serv->program; progp; progp = progp->next)
        for (u32 i = 0; i < progp->version_count; i++)
            if (progp->versions[i] && !(progp->versions[i]->version_flags & VERS_HIDDEN))
                return svc_rpcb_setup(serv, ns);
    return 0;
}
EXPORT_SYMBOL(svc_bind);

void svc_shutdown_net(svc_serv* serv, net* ns) {
    svc_close_net(serv, ns);
    if (serv->shutdown) serv->shutdown(serv, ns);
}
EXPORT_SYMBOL(svc_shutdown_net);
