// Control groups: the "tasks" and "cgroup.procs" files. Reading goes
// through a sorted PID list per group, file type and PID namespace, kept a
// second after its last reader for the next one; writing moves a thread or
// a whole thread group into the group.
#include <ulvek/bug.h>
#include <ulvek/cgroup.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/kstrtox.h>
#include <ulvek/kthread.h>
#include <ulvek/pid.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/sort.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "internal.h"

namespace {

enum cgroup_filetype { CGROUP_FILE_PROCS = 0, CGROUP_FILE_TASKS = 1 };

constexpr unsigned long CGROUP_PIDLIST_DESTROY_DELAY = 1000;  // jiffies: one second

struct cgroup_pidlist {
    cgroup_filetype type;
    pid_namespace* ns;
    int* list;
    int length;
    list_link links;  // in cgrp->pidlists
    cgroup* owner;
    delayed_work destroy_dwork;
};

void* pidlist_allocate(int count) {
    size_t size = static_cast<size_t>(count) * sizeof(int);
    if (size > 8192) return vmalloc(size);
    return kmalloc(size, GFP_KERNEL);
}

void pidlist_free(void* p) { kvfree(p); }

void cgroup_pidlist_destroy_work_fn(work_item* work) {
    auto* l = container_of(to_delayed_work(work), cgroup_pidlist, destroy_dwork);
    cgroup_pidlist* tofree = nullptr;
    mutex_lock(&l->owner->pidlist_mutex);
    // Someone reused it meanwhile: the work was queued again.
    if (!delayed_work_pending(&l->destroy_dwork)) {
        list_del(&l->links);
        pidlist_free(l->list);
        tofree = l;
    }
    mutex_unlock(&l->owner->pidlist_mutex);
    kfree(tofree);
}

// Bits 2k and 2k+1 swapped: the default hierarchy's order, so that
// nobody relies on the listing being sorted.
int pid_fry(int pid) {
    unsigned a = static_cast<unsigned>(pid) & 0x55555555u;
    unsigned b = static_cast<unsigned>(pid) & 0xAAAAAAAAu;
    return static_cast<int>((a << 1) | (b >> 1));
}

int cgroup_pid_fry(cgroup* cgrp, int pid) { return cgroup_on_dfl(cgrp) ? pid_fry(pid) : pid; }

int cmppid(const void* a, const void* b) { return *static_cast<const int*>(a) - *static_cast<const int*>(b); }
int fried_cmppid(const void* a, const void* b) {
    return pid_fry(*static_cast<const int*>(a)) - pid_fry(*static_cast<const int*>(b));
}

int pidlist_uniq(int* list, int length) {
    if (length <= 1) return length;
    int dest = 1;
    for (int src = 1; src < length; src++) {
        if (list[src] == list[src - 1]) continue;
        list[dest++] = list[src];
    }
    return dest;
}

cgroup_pidlist* cgroup_pidlist_find(cgroup* cgrp, cgroup_filetype type) {
    pid_namespace* ns = task_active_pid_ns(current);
    cgroup_pidlist* l;
    list_for_each_entry(l, &cgrp->pidlists, links) if (l->type == type && l->ns == ns) return l;
    return nullptr;
}

cgroup_pidlist* cgroup_pidlist_find_create(cgroup* cgrp, cgroup_filetype type) {
    cgroup_pidlist* l = cgroup_pidlist_find(cgrp, type);
    if (l) return l;
    l = static_cast<cgroup_pidlist*>(kzalloc(sizeof(cgroup_pidlist), GFP_KERNEL));
    if (!l) return nullptr;
    INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
    l->type = type;
    l->ns = task_active_pid_ns(current);
    l->owner = cgrp;
    list_add(&l->links, &cgrp->pidlists);
    return l;
}

// pidlist_mutex held.
int pidlist_array_load(cgroup* cgrp, cgroup_filetype type, cgroup_pidlist** lp) {
    // An upper bound: every set's count covers its tasks.
    int length = 0;
    down_read(&css_set_rwsem);
    cset_cgroup_link* link;
    list_for_each_entry(link, &cgrp->cset_links, cset_link) length += atomic_read(&link->cset->refcount);
    up_read(&css_set_rwsem);
    int* array = static_cast<int*>(pidlist_allocate(length ? length : 1));
    if (!array) return -ENOMEM;
    int n = 0;
    css_task_iter it;
    css_task_iter_start(&cgrp->self, &it);
    while (task_struct* tsk = css_task_iter_next(&it)) {
        if (n == length) break;
        int pid = type == CGROUP_FILE_PROCS ? task_tgid_vnr(tsk) : task_pid_vnr(tsk);
        if (pid > 0) array[n++] = pid;
    }
    css_task_iter_end(&it);
    sort(array, static_cast<size_t>(n), sizeof(int), cgroup_on_dfl(cgrp) ? fried_cmppid : cmppid, nullptr);
    if (type == CGROUP_FILE_PROCS) n = pidlist_uniq(array, n);
    cgroup_pidlist* l = cgroup_pidlist_find_create(cgrp, type);
    if (!l) {
        pidlist_free(array);
        return -ENOMEM;
    }
    pidlist_free(l->list);
    l->list = array;
    l->length = n;
    *lp = l;
    return 0;
}

ssize_t attach_write(kernfs_open_file* of, char* buf, size_t nbytes, bool threadgroup) {
    long long pid;
    if (kstrtoll(strim(buf), 0, &pid) || pid < 0 || pid > 0x7fffffff) return -EINVAL;
    cgroup* cgrp = cgroup_kn_lock_live(of->kn);
    if (!cgrp) return -ENODEV;
    task_struct* tsk;
    int ret = 0;
retry_find_task:
    rcu_read_lock();
    if (pid) {
        tsk = find_task_by_vpid(static_cast<int>(pid));
        if (!tsk) {
            rcu_read_unlock();
            ret = -ESRCH;
            goto out_unlock_cgroup;
        }
        // The writer must own the task: root, or its real or saved owner.
        const cred* c = current_cred();
        const cred* tc = rcu_dereference(tsk->real_cred);
        if (c->euid != GLOBAL_ROOT_UID && c->euid != tc->uid && c->euid != tc->suid) {
            rcu_read_unlock();
            ret = -EACCES;
            goto out_unlock_cgroup;
        }
    } else {
        tsk = current;
    }
    if (threadgroup) tsk = tsk->group_leader;
    // Kernel threads that must stay put, and the creator of them all.
    if (tsk == kthreadd_task || (tsk->flags & PF_NO_SETAFFINITY)) {
        rcu_read_unlock();
        ret = -EINVAL;
        goto out_unlock_cgroup;
    }
    get_task_struct(tsk);
    rcu_read_unlock();

    // No exec changes the leader, and no thread is made or starts to exit,
    // while the group moves.
    threadgroup_lock(tsk);
    if (threadgroup && !thread_group_leader(tsk)) {
        // An exec in another thread changed the leader: look again.
        threadgroup_unlock(tsk);
        put_task_struct(tsk);
        goto retry_find_task;
    }
    ret = cgroup_attach_task(cgrp, tsk, threadgroup);
    threadgroup_unlock(tsk);
    put_task_struct(tsk);
out_unlock_cgroup:
    cgroup_kn_unlock(of->kn);
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

}  // namespace

void* cgroup_pidlist_start(seq_file* s, loff_t* pos) {
    auto* of = static_cast<kernfs_open_file*>(s->private_data);
    cgroup* cgrp = kn_to_cgroup(of->kn);
    auto type = static_cast<cgroup_filetype>(of_cft(of)->priv);
    mutex_lock(&cgrp->pidlist_mutex);
    // The list this open file used last, if it is still there.
    cgroup_pidlist* l = of->priv ? cgroup_pidlist_find(cgrp, type) : nullptr;
    if (!l || !*pos) {
        int ret = pidlist_array_load(cgrp, type, &l);
        if (ret) {
            of->priv = nullptr;
            return ERR_PTR<void>(ret);
        }
    }
    of->priv = l;
    int index = 0;
    if (*pos) {
        // The position holds the (fried) PID of the next entry.
        int end = l->length;
        while (index < end) {
            int mid = (index + end) / 2;
            if (cgroup_pid_fry(cgrp, l->list[mid]) < *pos) index = mid + 1;
            else end = mid;
        }
    }
    if (index >= l->length) return nullptr;
    int* iter = l->list + index;
    *pos = cgroup_pid_fry(cgrp, *iter);
    return iter;
}

void cgroup_pidlist_stop(seq_file* s, void*) {
    auto* of = static_cast<kernfs_open_file*>(s->private_data);
    auto* l = static_cast<cgroup_pidlist*>(of->priv);
    if (l) mod_delayed_work_on(WORK_CPU_UNBOUND, cgroup_pidlist_destroy_wq, &l->destroy_dwork, CGROUP_PIDLIST_DESTROY_DELAY);
    mutex_unlock(&kn_to_cgroup(of->kn)->pidlist_mutex);
}

void* cgroup_pidlist_next(seq_file* s, void* v, loff_t* pos) {
    auto* of = static_cast<kernfs_open_file*>(s->private_data);
    auto* l = static_cast<cgroup_pidlist*>(of->priv);
    int* p = static_cast<int*>(v);
    int* end = l->list + l->length;
    p++;
    if (p >= end) {
        (*pos)++;
        return nullptr;
    }
    *pos = cgroup_pid_fry(kn_to_cgroup(of->kn), *p);
    return p;
}

int cgroup_pidlist_show(seq_file* s, void* v) {
    seq_printf(s, "%d\n", *static_cast<int*>(v));
    return 0;
}

ssize_t cgroup_tasks_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) {
    return attach_write(of, buf, nbytes, false);
}

ssize_t cgroup_procs_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) {
    return attach_write(of, buf, nbytes, true);
}

// When the group is freed: no reader is left.
void cgroup_pidlist_destroy_all(cgroup* cgrp) {
    mutex_lock(&cgrp->pidlist_mutex);
    cgroup_pidlist *l, *tmp;
    list_for_each_entry_safe(l, tmp, &cgrp->pidlists, links)
        mod_delayed_work_on(WORK_CPU_UNBOUND, cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
    mutex_unlock(&cgrp->pidlist_mutex);
    flush_workqueue(cgroup_pidlist_destroy_wq);
    BUG_ON(!list_empty(&cgrp->pidlists));
}
