// epoll. Each watched descriptor is an item hooked into every wait queue its
// file's poll offers; a wake-up moves the item to the instance's ready list,
// so a wait costs what the ready items cost. Instances may watch instances:
// additions that could close a loop or build too many wake-up paths take the
// global epmutex and check the whole graph first.
#include <asm/uaccess.h>
#include <ulvek/pm.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/eventpoll.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/hrtimer.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/rbtree.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/timekeeping.h>

// Watches one user may hold; tunable under /proc/sys/fs/epoll.
long max_user_watches;

namespace {

constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET;
constexpr int EP_MAX_NESTS = 4;
constexpr int EP_MAX_EVENTS = 0x7fffffff / sizeof(epoll_user_event);
constexpr int CAP_BLOCK_SUSPEND = 36;
constexpr int PATH_ARR_SIZE = 5;
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};

struct eventpoll;

struct epitem;
epitem* const EP_UNACTIVE_PTR = reinterpret_cast<epitem*>(~0UL);

struct epoll_filefd {
    file* f;
    int fd;
};

struct epitem {
    rbtree_node rbn;        // in the instance's tree
    list_link rdllink;      // on the ready list
    epitem* next;           // overflow chain; EP_UNACTIVE_PTR when not chained
    epoll_filefd ffd;       // the key
    int nwait;              // wait links; -1 after an allocation failure
    list_link pwqlist;      // the wait links
    eventpoll* ep;
    list_link fllink;       // in the watched file's f_ep_links
    // With EPOLLWAKEUP: held while the item is ready (changed under ep->mtx
    // and ep->lock, read under either).
    wakeup_source* ws;
    epoll_user_event event;
    rcu_callback rcu;
};

struct eventpoll {
    spinlock lock;          // guards: rdllist, ovflist, wq
    mutex mtx;              // serialises control, transfers and removal
    task_struct* mtx_owner; // who holds mtx (a poll of this instance under it must not take it again)
    waitqueue_head wq;      // epoll_wait sleepers (exclusive)
    waitqueue_head poll_wait;
    list_link rdllist;
    rbtree_root rbr;
    epitem* ovflist;
    user_struct* user;
    ::file* file;
    wakeup_source* ws;      // held while ready items are being handed over
    int visited;
    list_link visited_list_link;
};

struct eppoll_entry {
    list_link llink;
    epitem* base;
    waitqueue_entry wait;
    waitqueue_head* whead;  // null once the head announced POLLFREE
};

struct ep_pqueue {
    poll_wait_table pt;
    epitem* epi;
};

struct nested_call_node {
    list_link llink;
    void* cookie;
    void* ctx;
};

struct nested_calls {
    list_link tasks_call_list;
    spinlock lock;  // guards: tasks_call_list
};

DEFINE_MUTEX(epmutex);
LIST_HEAD(tfile_check_list);  // guards: epmutex
LIST_HEAD(visited_list);      // guards: epmutex
int path_count[PATH_ARR_SIZE];

nested_calls poll_safewake_ncalls = {LIST_HEAD_INIT(poll_safewake_ncalls.tasks_call_list), SPINLOCK_UNLOCKED};
nested_calls poll_readywalk_ncalls = {LIST_HEAD_INIT(poll_readywalk_ncalls.tasks_call_list), SPINLOCK_UNLOCKED};
nested_calls poll_loop_ncalls = {LIST_HEAD_INIT(poll_loop_ncalls.tasks_call_list), SPINLOCK_UNLOCKED};

kmem_cache* epi_cache;
kmem_cache* pwq_cache;

extern const file_operations eventpoll_fops;

bool is_file_epoll(file* f) { return f->f_op == &eventpoll_fops; }
bool ep_is_linked(list_link* p) { return !list_empty(p); }
bool ep_events_available(eventpoll* ep) { return !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE_PTR; }
void* key_of(unsigned bits) { return reinterpret_cast<void*>(static_cast<unsigned long>(bits)); }

void ep_lock(eventpoll* ep) {
    mutex_lock(&ep->mtx);
    ep->mtx_owner = current;
}
void ep_unlock(eventpoll* ep) {
    ep->mtx_owner = nullptr;
    mutex_unlock(&ep->mtx);
}

int ep_cmp_ffd(const epoll_filefd* a, const epoll_filefd* b) {
    if (a->f != b->f) return a->f > b->f ? 1 : -1;
    return a->fd - b->fd;
}

// Runs proc unless the same cookie is already in progress for this context
// (a loop) or the context is already nested max_nests deep: then -1.
int ep_call_nested(nested_calls* ncalls, int max_nests, int (*nproc)(void*, void*, int), void* priv, void* cookie,
                   void* ctx) {
    int call_nests = 0;
    unsigned long flags;
    spin_lock_irqsave(&ncalls->lock, flags);
    nested_call_node* cur;
    list_for_each_entry(cur, &ncalls->tasks_call_list, llink) {
        if (cur->ctx == ctx && (cur->cookie == cookie || ++call_nests > max_nests)) {
            spin_unlock_irqrestore(&ncalls->lock, flags);
            return -1;
        }
    }
    nested_call_node node;
    node.ctx = ctx;
    node.cookie = cookie;
    list_add(&node.llink, &ncalls->tasks_call_list);
    spin_unlock_irqrestore(&ncalls->lock, flags);
    int error = nproc(priv, cookie, call_nests);
    spin_lock_irqsave(&ncalls->lock, flags);
    list_del(&node.llink);
    spin_unlock_irqrestore(&ncalls->lock, flags);
    return error;
}

int ep_poll_wakeup_proc(void*, void* cookie, int) {
    __wake_up(static_cast<waitqueue_head*>(cookie), TASK_NORMAL, 1, key_of(POLLIN));
    return 0;
}

// Wakes pollers of an instance; instances watching instances would recurse
// through each other's wake-ups, so the depth is bounded per processor.
void ep_poll_safewake(waitqueue_head* wq) {
    void* cpu = reinterpret_cast<void*>(static_cast<unsigned long>(get_cpu()));
    ignore_result(ep_call_nested(&poll_safewake_ncalls, EP_MAX_NESTS, ep_poll_wakeup_proc, nullptr, wq, cpu));
    put_cpu();
}

// A head that announced POLLFREE (a signalfd's, in the dying process's
// signal handlers) is freed after a grace period: the read of the pointer
// and the unhooking stay inside one read-side section, or the head could be
// freed between them.
void ep_remove_wait_queue(eppoll_entry* pwq) {
    rcu_read_guard rcu;
    waitqueue_head* whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
    if (whead) remove_wait_queue(whead, &pwq->wait);
}

void ep_unregister_pollwait(epitem* epi) {
    while (!list_empty(&epi->pwqlist)) {
        auto* pwq = list_first_entry(&epi->pwqlist, eppoll_entry, llink);
        list_del(&pwq->llink);
        ep_remove_wait_queue(pwq);
        kmem_cache_free(pwq_cache, pwq);
    }
}

unsigned ep_eventpoll_poll(file* f, poll_wait_table* wait);

unsigned ep_item_poll(epitem* epi, poll_wait_table* pt) {
    pt->key = epi->event.events;
    return epi->ffd.f->f_op->poll(epi->ffd.f, pt) & epi->event.events;
}

unsigned ep_item_poll_now(epitem* epi) {
    poll_wait_table pt = {nullptr, 0};
    return ep_item_poll(epi, &pt);
}

// Items watched with EPOLLWAKEUP keep the system from suspending from the
// moment they are ready until a wait has handed them to user space.
void ep_pm_stay_awake(epitem* epi) {
    if (epi->ws) __pm_stay_awake(epi->ws);
}

int ep_create_wakeup_source(epitem* epi) {
    eventpoll* ep = epi->ep;
    if (!ep->ws) {
        ep->ws = wakeup_source_register("eventpoll");
        if (!ep->ws) return -ENOMEM;
    }
    wakeup_source* ws = wakeup_source_register(reinterpret_cast<const char*>(epi->ffd.f->f_path.dentry->d_name.name));
    if (!ws) return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    epi->ws = ws;
    spin_unlock_irqrestore(&ep->lock, flags);
    return 0;
}

void ep_destroy_wakeup_source(epitem* epi) {
    unsigned long flags;
    spin_lock_irqsave(&epi->ep->lock, flags);
    wakeup_source* ws = epi->ws;
    epi->ws = nullptr;
    spin_unlock_irqrestore(&epi->ep->lock, flags);
    wakeup_source_unregister(ws);
}

// The wake-up callback hooked into the watched file's queues: runs with that
// queue's lock held, from any context.
int ep_poll_callback(waitqueue_entry* wait, unsigned, int, void* key) {
    auto* pwq = container_of(wait, eppoll_entry, wait);
    epitem* epi = pwq->base;
    eventpoll* ep = epi->ep;
    unsigned long events = reinterpret_cast<unsigned long>(key);
    if (events & POLLFREE) {
        // The queue goes away with this wake-up: unhook now, before the
        // head is cleared, so a reader that sees no head sees no entry.
        list_del_init(&wait->link);
        __atomic_store_n(&pwq->whead, static_cast<waitqueue_head*>(nullptr), __ATOMIC_RELEASE);
    }
    int pwake = 0;
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    // A one-shot item already reported waits for a modify.
    if (!(epi->event.events & ~EP_PRIVATE_BITS)) goto out;
    if (key && !(events & epi->event.events)) goto out;
    // A transfer is walking the ready list: chain the item for later.
    if (ep->ovflist != EP_UNACTIVE_PTR) {
        if (epi->next == EP_UNACTIVE_PTR) {
            epi->next = ep->ovflist;
            ep->ovflist = epi;
            // The item's own hold moves with the transfer; keep the instance's.
            if (epi->ws) __pm_stay_awake(ep->ws);
        }
        goto out;
    }
    if (!ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        ep_pm_stay_awake(epi);
    }
    if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    if (waitqueue_active(&ep->poll_wait)) pwake++;
out:
    spin_unlock_irqrestore(&ep->lock, flags);
    if (pwake) ep_poll_safewake(&ep->poll_wait);
    return 1;
}

void ep_ptable_queue_proc(file*, waitqueue_head* whead, poll_wait_table* pt) {
    epitem* epi = container_of(pt, ep_pqueue, pt)->epi;
    if (epi->nwait < 0) return;
    auto* pwq = static_cast<eppoll_entry*>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        epi->nwait = -1;
        return;
    }
    pwq->wait.flags = 0;
    pwq->wait.task = nullptr;
    pwq->wait.wake_fn = ep_poll_callback;
    INIT_LIST_HEAD(&pwq->wait.link);
    pwq->whead = whead;
    pwq->base = epi;
    add_wait_queue(whead, &pwq->wait);
    list_add_tail(&pwq->llink, &epi->pwqlist);
    epi->nwait++;
}

void ep_rbtree_insert(eventpoll* ep, epitem* epi) {
    rbtree_node** p = &ep->rbr.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        epitem* cur = container_of(parent, epitem, rbn);
        p = ep_cmp_ffd(&epi->ffd, &cur->ffd) > 0 ? &parent->right : &parent->left;
    }
    rb_link_node(&epi->rbn, parent, p);
    rb_insert_color(&epi->rbn, &ep->rbr);
}

epitem* ep_find(eventpoll* ep, file* f, int fd) {
    epoll_filefd key = {f, fd};
    rbtree_node* n = ep->rbr.top_node;
    while (n) {
        epitem* epi = container_of(n, epitem, rbn);
        int c = ep_cmp_ffd(&key, &epi->ffd);
        if (c > 0)
            n = n->right;
        else if (c < 0)
            n = n->left;
        else
            return epi;
    }
    return nullptr;
}

void epi_rcu_free(rcu_callback* head) { kmem_cache_free(epi_cache, container_of(head, epitem, rcu)); }

// Takes the item out everywhere; the caller holds ep->mtx.
void ep_remove(eventpoll* ep, epitem* epi) {
    ep_unregister_pollwait(epi);
    file* f = epi->ffd.f;
    spin_lock(&f->f_lock);
    list_del_init(&epi->fllink);
    spin_unlock(&f->f_lock);
    rb_erase(&epi->rbn, &ep->rbr);
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
    spin_unlock_irqrestore(&ep->lock, flags);
    ep_destroy_wakeup_source(epi);
    // Callbacks may still be reading it on another processor.
    call_rcu(&epi->rcu, epi_rcu_free);
    atomic_dec(&ep->user->epoll_watches);
}

// Hands the ready list to proc without the spinlock held; wake-ups that
// arrive meanwhile go to the overflow chain and join the list afterwards.
int ep_scan_ready_list(eventpoll* ep, int (*sproc)(eventpoll*, list_link*, void*), void* priv) {
    bool locked_here = ep->mtx_owner != current;
    if (locked_here) ep_lock(ep);
    LIST_HEAD(txlist);
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    list_splice_init(&ep->rdllist, &txlist);
    ep->ovflist = nullptr;
    spin_unlock_irqrestore(&ep->lock, flags);

    int error = sproc(ep, &txlist, priv);

    int pwake = 0;
    spin_lock_irqsave(&ep->lock, flags);
    for (epitem *nepi = ep->ovflist, *epi; (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
        if (!ep_is_linked(&epi->rdllink)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
        }
    }
    ep->ovflist = EP_UNACTIVE_PTR;
    list_splice(&txlist, &ep->rdllist);
    __pm_relax(ep->ws);
    if (!list_empty(&ep->rdllist)) {
        if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
        if (waitqueue_active(&ep->poll_wait)) pwake++;
    }
    spin_unlock_irqrestore(&ep->lock, flags);
    if (locked_here) ep_unlock(ep);
    if (pwake) ep_poll_safewake(&ep->poll_wait);
    return error;
}

int ep_read_events_proc(eventpoll*, list_link* head, void*) {
    epitem *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, head, rdllink) {
        if (ep_item_poll_now(epi)) return POLLIN | POLLRDNORM;
        // Idle: nothing to keep it ready for.
        __pm_relax(epi->ws);
        list_del_init(&epi->rdllink);
    }
    return 0;
}

int ep_poll_readyevents_proc(void* priv, void*, int) {
    return ep_scan_ready_list(static_cast<eventpoll*>(priv), ep_read_events_proc, nullptr);
}

unsigned ep_eventpoll_poll(file* f, poll_wait_table* wait) {
    auto* ep = static_cast<eventpoll*>(f->private_data);
    poll_wait(f, &ep->poll_wait, wait);
    int pollflags = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc, ep, ep, current);
    return pollflags != -1 ? static_cast<unsigned>(pollflags) : 0;
}

void ep_free(eventpoll* ep) {
    if (waitqueue_active(&ep->poll_wait)) ep_poll_safewake(&ep->poll_wait);
    // First unhook every callback, so none runs against items going away.
    mutex_lock(&epmutex);
    for (rbtree_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        ep_unregister_pollwait(container_of(rbp, epitem, rbn));
        cond_resched();
    }
    ep_lock(ep);
    rbtree_node* rbp;
    while ((rbp = rb_first(&ep->rbr)) != nullptr) {
        ep_remove(ep, container_of(rbp, epitem, rbn));
        cond_resched();
    }
    ep_unlock(ep);
    mutex_unlock(&epmutex);
    wakeup_source_unregister(ep->ws);
    free_uid(ep->user);
    kfree(ep);
}

int ep_eventpoll_release(inode*, file* f) {
    auto* ep = static_cast<eventpoll*>(f->private_data);
    if (ep) ep_free(ep);
    return 0;
}

void ep_show_fdinfo(seq_file* m, file* f) {
    auto* ep = static_cast<eventpoll*>(f->private_data);
    ep_lock(ep);
    for (rbtree_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epitem* epi = container_of(rbp, epitem, rbn);
        seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, epi->event.events,
                   static_cast<unsigned long long>(epi->event.data));
        if (seq_has_overflowed(m)) break;
    }
    ep_unlock(ep);
}

const file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

int ep_alloc(eventpoll** pep) {
    user_struct* user = get_uid(current_user());
    auto* ep = static_cast<eventpoll*>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
    if (!ep) {
        free_uid(user);
        return -ENOMEM;
    }
    spin_lock_init(&ep->lock);
    mutex_init(&ep->mtx);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->rdllist);
    INIT_LIST_HEAD(&ep->visited_list_link);
    ep->rbr.top_node = nullptr;
    ep->ovflist = EP_UNACTIVE_PTR;
    ep->user = user;
    *pep = ep;
    return 0;
}

// ---- loop and path checks (under epmutex) ----

int path_count_inc(int nests) {
    // Direct watchers of a file are not limited.
    if (nests == 0) return 0;
    if (++path_count[nests] > path_limits[nests]) return -1;
    return 0;
}

void path_count_init() {
    for (int& c : path_count) c = 0;
}

int reverse_path_check_proc(void* priv, void*, int call_nests) {
    auto* f = static_cast<file*>(priv);
    int error = 0;
    epitem* epi;
    spin_lock(&f->f_lock);
    list_for_each_entry(epi, &f->f_ep_links, fllink) {
        file* child = epi->ep->file;
        if (is_file_epoll(child)) {
            if (list_empty(&child->f_ep_links)) {
                if (path_count_inc(call_nests)) error = -1;
            } else {
                error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, child, child, current);
            }
            if (error) break;
        } else {
            printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
        }
    }
    spin_unlock(&f->f_lock);
    return error;
}

// Counts the wake-up paths from each file an addition touches; too many at
// some depth fails the addition.
int reverse_path_check() {
    file* f;
    list_for_each_entry(f, &tfile_check_list, f_tfile_llink) {
        path_count_init();
        if (ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, f, f, current)) return -1;
    }
    return 0;
}

void clear_tfile_check_list() {
    while (!list_empty(&tfile_check_list)) {
        file* f = list_first_entry(&tfile_check_list, file, f_tfile_llink);
        list_del_init(&f->f_tfile_llink);
    }
}

int ep_loop_check_proc(void* priv, void*, int) {
    auto* f = static_cast<file*>(priv);
    auto* ep = static_cast<eventpoll*>(f->private_data);
    int error = 0;
    ep_lock(ep);
    ep->visited = 1;
    list_add(&ep->visited_list_link, &visited_list);
    for (rbtree_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epitem* epi = container_of(rbp, epitem, rbn);
        file* tf = epi->ffd.f;
        if (is_file_epoll(tf)) {
            auto* ep_tovisit = static_cast<eventpoll*>(tf->private_data);
            if (ep_tovisit->visited) continue;
            error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, tf, ep_tovisit, current);
            if (error != 0) break;
        } else if (list_empty(&tf->f_tfile_llink)) {
            // Files below a new epoll watch get their paths checked too.
            list_add(&tf->f_tfile_llink, &tfile_check_list);
        }
    }
    ep_unlock(ep);
    return error;
}

// Whether watching `f` (an epoll file) from `ep` closes a loop or nests too
// deep.
int ep_loop_check(eventpoll* ep, file* f) {
    int ret = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, f, ep, current);
    while (!list_empty(&visited_list)) {
        eventpoll* v = list_first_entry(&visited_list, eventpoll, visited_list_link);
        v->visited = 0;
        list_del_init(&v->visited_list_link);
    }
    return ret;
}

// ---- control ----

int ep_insert(eventpoll* ep, const epoll_user_event* event, file* tfile, int fd, bool full_check) {
    if (atomic_read(&ep->user->epoll_watches) >= max_user_watches) return -ENOSPC;
    auto* epi = static_cast<epitem*>(kmem_cache_zalloc(epi_cache, GFP_KERNEL));
    if (!epi) return -ENOMEM;
    INIT_LIST_HEAD(&epi->rdllink);
    INIT_LIST_HEAD(&epi->fllink);
    INIT_LIST_HEAD(&epi->pwqlist);
    epi->ep = ep;
    epi->ffd = {tfile, fd};
    epi->nwait = 0;
    epi->next = EP_UNACTIVE_PTR;
    epi->event = *event;
    if ((event->events & EPOLLWAKEUP) && ep_create_wakeup_source(epi)) {
        wakeup_source_unregister(epi->ws);
        kmem_cache_free(epi_cache, epi);
        return -ENOMEM;
    }

    ep_pqueue epq;
    epq.epi = epi;
    epq.pt.qproc = ep_ptable_queue_proc;
    unsigned revents = ep_item_poll(epi, &epq.pt);
    int error = -ENOMEM;
    if (epi->nwait < 0) goto error_unregister;

    spin_lock(&tfile->f_lock);
    list_add_tail(&epi->fllink, &tfile->f_ep_links);
    spin_unlock(&tfile->f_lock);
    ep_rbtree_insert(ep, epi);

    error = -EINVAL;
    if (full_check && reverse_path_check()) goto error_remove_epi;

    {
        int pwake = 0;
        unsigned long flags;
        spin_lock_irqsave(&ep->lock, flags);
        if (revents && !ep_is_linked(&epi->rdllink)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
            if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
            if (waitqueue_active(&ep->poll_wait)) pwake++;
        }
        spin_unlock_irqrestore(&ep->lock, flags);
        atomic_inc(&ep->user->epoll_watches);
        if (pwake) ep_poll_safewake(&ep->poll_wait);
    }
    return 0;

error_remove_epi:
    spin_lock(&tfile->f_lock);
    list_del_init(&epi->fllink);
    spin_unlock(&tfile->f_lock);
    rb_erase(&epi->rbn, &ep->rbr);
error_unregister:
    ep_unregister_pollwait(epi);
    {
        unsigned long flags;
        spin_lock_irqsave(&ep->lock, flags);
        if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
        spin_unlock_irqrestore(&ep->lock, flags);
    }
    ep_destroy_wakeup_source(epi);
    kmem_cache_free(epi_cache, epi);
    return error;
}

int ep_modify(eventpoll* ep, epitem* epi, const epoll_user_event* event) {
    epi->event.events = event->events;
    epi->event.data = event->data;
    if (epi->event.events & EPOLLWAKEUP) {
        if (!epi->ws) ignore_result(ep_create_wakeup_source(epi));
    } else if (epi->ws) {
        ep_destroy_wakeup_source(epi);
    }
    smp_mb();
    if (ep_item_poll_now(epi)) {
        int pwake = 0;
        unsigned long flags;
        spin_lock_irqsave(&ep->lock, flags);
        if (!ep_is_linked(&epi->rdllink)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
            if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
            if (waitqueue_active(&ep->poll_wait)) pwake++;
        }
        spin_unlock_irqrestore(&ep->lock, flags);
        if (pwake) ep_poll_safewake(&ep->poll_wait);
    }
    return 0;
}

struct ep_send_events_data {
    int maxevents;
    epoll_user_event* events;
};

int ep_send_events_proc(eventpoll* ep, list_link* head, void* priv) {
    auto* esed = static_cast<ep_send_events_data*>(priv);
    epoll_user_event* uevent = esed->events;
    int res = 0;
    while (!list_empty(head) && res < esed->maxevents) {
        epitem* epi = list_first_entry(head, epitem, rdllink);
        // The instance holds on while the item is looked at; the item lets go.
        if (epi->ws) {
            if (epi->ws->active) __pm_stay_awake(ep->ws);
            __pm_relax(epi->ws);
        }
        list_del_init(&epi->rdllink);
        unsigned revents = ep_item_poll_now(epi);
        if (!revents) continue;  // idle now: dropped from the ready list
        u32 ev = revents;
        if (copy_to_user(&uevent->events, &ev, sizeof(ev)) || copy_to_user(&uevent->data, &epi->event.data, sizeof(u64))) {
            list_add(&epi->rdllink, head);
            return res ? res : -EFAULT;
        }
        res++;
        uevent++;
        if (epi->event.events & EPOLLONESHOT) {
            epi->event.events &= EP_PRIVATE_BITS;
        } else if (!(epi->event.events & EPOLLET)) {
            // Level-triggered: polled again at the next wait. Callbacks go to
            // the overflow chain meanwhile, and we hold the mutex.
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
        }
    }
    return res;
}

// The slack a timed wait may take: what select and poll allow.
u64 ep_slack(ktime_t timeout_ns) {
    if (current->policy == 1 || current->policy == 2) return 0;  // FIFO and RR wait exactly
    u64 slack = static_cast<u64>(timeout_ns) / 1000;
    if (slack > 100 * NSEC_PER_MSEC) slack = 100 * NSEC_PER_MSEC;
    if (slack < current->timer_slack_ns) slack = current->timer_slack_ns;
    return slack;
}

// Sleeps until woken or the absolute monotonic expiry; false when it passed.
bool ep_sleep_until(ktime_t expires, u64 slack) {
    if (expires == KTIME_MAX) {
        schedule();
        return true;
    }
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    hrtimer_init_sleeper(&t, current);
    ignore_result(hrtimer_start_range_ns(&t.timer, expires, slack, MODE_ABSOLUTE));
    if (t.task) schedule();
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return t.task != nullptr;
}

int ep_poll(eventpoll* ep, epoll_user_event* events, int maxevents, long timeout) {
    int res = 0;
    bool timed_out = false;
    ktime_t expires = KTIME_MAX;
    u64 slack = 0;
    if (timeout > 0) {
        ktime_t ns = static_cast<ktime_t>(timeout) * NSEC_PER_MSEC;
        expires = ktime_get() + ns;
        slack = ep_slack(ns);
    } else if (timeout == 0) {
        timed_out = true;
    }
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&ep->lock, flags);
        if (!timed_out && !ep_events_available(ep)) {
            waitqueue_entry wait;
            init_waitqueue_entry(&wait, current);
            wait.flags |= WQ_FLAG_EXCLUSIVE;
            __add_wait_queue_tail(&ep->wq, &wait);
            for (;;) {
                set_current_state(TASK_INTERRUPTIBLE);
                if (ep_events_available(ep) || timed_out) break;
                if (signal_pending(current)) {
                    res = -EINTR;
                    break;
                }
                spin_unlock_irqrestore(&ep->lock, flags);
                if (!ep_sleep_until(expires, slack)) timed_out = true;
                spin_lock_irqsave(&ep->lock, flags);
            }
            __remove_wait_queue(&ep->wq, &wait);
            __set_current_state(TASK_RUNNING);
        }
        bool eavail = ep_events_available(ep);
        spin_unlock_irqrestore(&ep->lock, flags);
        if (res || !eavail) return res;
        ep_send_events_data esed = {maxevents, events};
        res = ep_scan_ready_list(ep, ep_send_events_proc, &esed);
        // Everything ready went idle before we looked: wait again.
        if (res || timed_out) return res;
    }
}

int eventpoll_init() {
    // A watch may use 4% of low memory, in bytes, divided by what one costs.
    max_user_watches = static_cast<long>(((totalram_pages / 25) << PAGE_SHIFT) / (sizeof(epitem) + sizeof(eppoll_entry)));
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epitem), alignof(epitem), SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eppoll_entry), alignof(eppoll_entry), SLAB_PANIC, nullptr);
    return 0;
}

}  // namespace

fs_initcall(eventpoll_init);

void eventpoll_release_file(file* f) {
    mutex_lock(&epmutex);
    while (!list_empty(&f->f_ep_links)) {
        epitem* epi = list_first_entry(&f->f_ep_links, epitem, fllink);
        eventpoll* ep = epi->ep;
        ep_lock(ep);
        ep_remove(ep, epi);
        ep_unlock(ep);
    }
    mutex_unlock(&epmutex);
}

extern "C" long sys_epoll_create1(int flags) {
    if (flags & ~EPOLL_CLOEXEC) return -EINVAL;
    eventpoll* ep;
    if (int error = ep_alloc(&ep)) return error;
    int fdn = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
    if (fdn < 0) {
        ep_free(ep);
        return fdn;
    }
    file* f = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR(f)) {
        put_unused_fd(fdn);
        ep_free(ep);
        return PTR_ERR(f);
    }
    ep->file = f;
    fd_install(fdn, f);
    return fdn;
}

extern "C" long sys_epoll_create(int size) {
    if (size <= 0) return -EINVAL;
    return sys_epoll_create1(0);
}

extern "C" long sys_epoll_ctl(int epfd, int op, int fdn, const epoll_user_event* event) {
    epoll_user_event epds = {};
    if ((op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) && copy_from_user(&epds, event, sizeof(epds))) return -EFAULT;
    fd f = fdget(epfd);
    if (!f.f) return -EBADF;
    fd tf = fdget(fdn);
    int error = -EBADF;
    bool full_check = false;
    eventpoll* ep = nullptr;
    eventpoll* tep = nullptr;
    epitem* epi;
    if (!tf.f) goto error_fput;
    error = -EPERM;
    if (!tf.f->f_op->poll) goto error_tgt_fput;
    if ((op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) && (epds.events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
        epds.events &= ~EPOLLWAKEUP;
    error = -EINVAL;
    if (f.f == tf.f || !is_file_epoll(f.f)) goto error_tgt_fput;
    ep = static_cast<eventpoll*>(f.f->private_data);

    ep_lock(ep);
    if (op == EPOLL_CTL_ADD && (!list_empty(&f.f->f_ep_links) || is_file_epoll(tf.f))) {
        // The graph could change shape: check all of it under epmutex.
        full_check = true;
        ep_unlock(ep);
        mutex_lock(&epmutex);
        if (is_file_epoll(tf.f)) {
            error = -ELOOP;
            if (ep_loop_check(ep, tf.f) != 0) {
                clear_tfile_check_list();
                goto error_unlock_epmutex;
            }
        } else {
            list_add(&tf.f->f_tfile_llink, &tfile_check_list);
        }
        ep_lock(ep);
        if (is_file_epoll(tf.f)) {
            tep = static_cast<eventpoll*>(tf.f->private_data);
            ep_lock(tep);
        }
    }

    epi = ep_find(ep, tf.f, fdn);
    error = -EINVAL;
    switch (op) {
    case EPOLL_CTL_ADD:
        if (!epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_insert(ep, &epds, tf.f, fdn, full_check);
        } else {
            error = -EEXIST;
        }
        if (full_check) clear_tfile_check_list();
        break;
    case EPOLL_CTL_DEL:
        if (epi) {
            ep_remove(ep, epi);
            error = 0;
        } else {
            error = -ENOENT;
        }
        break;
    case EPOLL_CTL_MOD:
        if (epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_modify(ep, epi, &epds);
        } else {
            error = -ENOENT;
        }
        break;
    }
    if (tep) ep_unlock(tep);
    ep_unlock(ep);
error_unlock_epmutex:
    if (full_check) mutex_unlock(&epmutex);
error_tgt_fput:
    if (tf.f) fdput(tf);
error_fput:
    fdput(f);
    return error;
}

extern "C" long sys_epoll_wait(int epfd, epoll_user_event* events, int maxevents, int timeout) {
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS) return -EINVAL;
    if (!access_ok(events, static_cast<size_t>(maxevents) * sizeof(epoll_user_event))) return -EFAULT;
    fd f = fdget(epfd);
    if (!f.f) return -EBADF;
    long error = -EINVAL;
    if (is_file_epoll(f.f)) error = ep_poll(static_cast<eventpoll*>(f.f->private_data), events, maxevents, timeout);
    fdput(f);
    return error;
}

extern "C" long sys_epoll_pwait(int epfd, epoll_user_event* events, int maxevents, int timeout, const sigset_t* sigmask,
                                size_t sigsetsize) {
    sigset_t ksigmask;
    if (sigmask) {
        if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
        if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask))) return -EFAULT;
        sigdelset(&ksigmask, SIGKILL);
        sigdelset(&ksigmask, SIGSTOP);
        current->saved_sigmask = current->blocked;
        set_current_blocked(&ksigmask);
    }
    long error = sys_epoll_wait(epfd, events, maxevents, timeout);
    if (sigmask) {
        // Interrupted: the wait's mask stays until the handler ran.
        if (error == -EINTR) {
            WARN_ON(!signal_pending(current));
            set_thread_flag(TF_RESTORE_SIGMASK);
        } else {
            set_current_blocked(&current->saved_sigmask);
        }
    }
    return error;
}
