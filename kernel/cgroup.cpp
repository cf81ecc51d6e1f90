// Control groups: one hierarchy carrying the memory controller, mounted as
// the "cgroup" file system ("-o memory"). Groups are kernfs directories
// made by mkdir and removed by rmdir when empty; "tasks" and
// "cgroup.procs" list and move tasks; the controller's legacy table gives
// the other files, named with its prefix.
#include <ulvek/cgroup.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/kernfs.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mutex.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>

// Keeps a tree of control groups for the memory controller and shows it as directories in a
// mountable file system. cgroup_init_early prepares the root's child list, then cgroup_init
// creates the root state and files and registers the file system. Directory calls create and
// remove groups, and writes to their files move tasks or reach the controller's handlers. Each
// group has one reference-counted state that also pins its parent's, so a removed group lives on
// until its last reference goes and a worker frees it. cgroup_mutex orders creation, removal and
// task moves.
constinit cgroup cgrp_dfl_root_cgrp = {};

namespace {

constexpr unsigned long CGROUP_SUPER_MAGIC = 0x27e0eb;
// An exclusive upper bound: ids run up to 65535.
constexpr int CSS_ID_MAX = 65536;

// guards: the hierarchy (children/sibling links), task moves, group creation
// and removal
constinit mutex cgroup_mutex = MUTEX_INIT(cgroup_mutex);
constinit ida css_ida = {};
// Null until cgroup_init succeeds in creating it; mounting and the lookup by directory both test
// for that.
constinit kernfs_root* cgroup_root;
// Makes the controller's bind callback run once, at the first mount. Guarded by cgroup_mutex.
constinit bool controller_bound;

// Valid for directory nodes only. A file's priv holds its cftype, so file handlers pass the node's
// parent.
cgroup* kn_cgroup(kernfs_node* dir) { return static_cast<cgroup*>(dir->priv); }

// A removed group stays in its parent's children until its last reference
// goes: the pages still charged to it must stay in reach of reclaim's walk.
// Walkers hold RCU, so the links are left intact for them and the state's
// free callback waits for them to pass.
void css_release_work(work_item* w) {
    auto* css = container_of(w, cgroup_subsys_state, destroy_work);
    cgroup* cgrp = css->cgrp;
    // The id and the parent are read now because css_free below ends the life of the state.
    int id = css->id;
    cgroup_subsys_state* parent = css->parent;
    {
        mutex_guard g(&cgroup_mutex);
        // Empty only for a group whose mkdir failed late and has already unlinked it.
        if (!list_empty(&cgrp->sibling)) __list_del_entry(&cgrp->sibling);
    }
    css->ss->css_free(css);
    ida_simple_remove(&css_ida, static_cast<unsigned>(id));
    kfree(cgrp);
    // Undoes the reference init_css took. It comes last and may start the same release for the
    // parent, so a chain of removed groups is freed from the bottom up.
    if (parent) css_put(parent);
}

// ---- control files ----

int cft_seq_show(seq_file* sf, void* v) {
    auto* of = static_cast<kernfs_open_file*>(sf->private_data);
    const cftype* cft = of_cft(of);
    // A handler of the file's own takes precedence; otherwise the u64 reader's number is printed
    // as one decimal line.
    if (cft->seq_show) return cft->seq_show(sf, v);
    if (!cft->read_u64) return -EINVAL;
    seq_printf(sf, "%llu\n", static_cast<unsigned long long>(cft->read_u64(of_css(of), cft)));
    return 0;
}

ssize_t cft_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t off) {
    const cftype* cft = of_cft(of);
    if (cft->write) return cft->write(of, buf, nbytes, off);
    if (!cft->write_u64) return -EINVAL;
    unsigned long long v;
    // Base 0 lets the prefix choose the base, so "0x10" is read as 16. Surrounding white space is
    // trimmed first.
    int err = kstrtoull(strim(buf), 0, &v);
    if (!err) err = cft->write_u64(of_css(of), cft, v);
    // Success reports the whole buffer as consumed, so the writer does not send a remainder.
    return err ? err : static_cast<ssize_t>(nbytes);
}

constexpr kernfs_file_ops cft_file_ops = {
    .seq_show = cft_seq_show,
    .write = cft_write,
};

// For files with no reader, so that they offer no show operation at all.
constexpr kernfs_file_ops cft_write_only_ops = {
    .write = cft_write,
};

// "tasks" and "cgroup.procs": the ids of the group's threads or processes.
int pids_show(seq_file* sf, bool procs) {
    auto* of = static_cast<kernfs_open_file*>(sf->private_data);
    cgroup* cgrp = kn_cgroup(of->kn->parent);
    read_lock(&tasklist_lock);
    task_struct *p, *t;
    for_each_process(p) {
        for_each_thread(p, t) {
            // A process is listed where its leader is. With threads 100 and 101 of process 100 in
            // this group, "tasks" prints both ids and "cgroup.procs" only 100.
            if (task_css(t)->cgrp != cgrp || (procs && t != p)) continue;
            seq_printf(sf, "%d\n", procs ? task_tgid_vnr(t) : task_pid_vnr(t));
        }
    }
    read_unlock(&tasklist_lock);
    return 0;
}

int tasks_show(seq_file* sf, void*) { return pids_show(sf, false); }
int procs_show(seq_file* sf, void*) { return pids_show(sf, true); }

// The caller holds cgroup_mutex. The controller may refuse before anything changes; its attach
// callback runs once the task already names the new group, with the old state passed in the set.
int attach_task(cgroup* dst, task_struct* task) {
    cgroup_subsys_state* from = task_css(task);
    if (from->cgrp == dst) return 0;
    cgroup_taskset tset = {task, from};
    cgroup_subsys* ss = &memory_cgrp_subsys;
    int err = ss->can_attach ? ss->can_attach(dst->css, &tset) : 0;
    if (err) return err;
    // Membership takes no reference: rmdir refuses a group any task of
    // the task list still names, exiting ones included.
    task->cgroups = dst == &cgrp_dfl_root_cgrp ? nullptr : dst;
    if (ss->attach) ss->attach(dst->css, &tset);
    return 0;
}

// Moving a task needs the rights to signal it: the same owner or
// CAP_SYS_ADMIN.
bool may_move(task_struct* task) {
    const cred* me = current_cred();
    rcu_read_guard rcu;
    // The task may replace its credentials at any moment; the RCU guard keeps the ones read here
    // from being freed during the comparison.
    const cred* them = task->cred;
    return me->euid == them->uid || me->euid == them->suid || capable(CAP_SYS_ADMIN);
}

ssize_t move_write(kernfs_open_file* of, char* buf, size_t nbytes, bool threadgroup) {
    unsigned long long pid;
    // The upper limit makes the later conversion to int exact. Zero is accepted and stands for the
    // writer itself.
    if (kstrtoull(strim(buf), 0, &pid) || pid > 0x7fffffff) return -EINVAL;
    cgroup* dst = kn_cgroup(of->kn->parent);
    mutex_guard g(&cgroup_mutex);
    // cgroup_rmdir clears this flag under the same mutex, so no task can enter a group after its
    // emptiness was checked.
    if (!(dst->css->flags & CSS_ONLINE)) return -ENODEV;
    task_struct* task;
    {
        rcu_read_guard rcu;
        task = pid ? find_task_by_vpid(static_cast<int>(pid)) : current;
        if (!task) return -ESRCH;
        if (threadgroup) task = task->group_leader;
        // The reference keeps the task's memory valid once the RCU section ends; it is dropped at
        // the end on success and failure alike.
        get_task_struct(task);
    }
    int err = 0;
    if (!may_move(task)) err = -EACCES;
    else if (task->flags & PF_KTHREAD) err = -EINVAL;  // kernel threads stay at the root
    if (!err) {
        if (!threadgroup) {
            err = attach_task(dst, task);
        } else {
            // Every thread follows the leader; the first refusal stops.
            read_lock(&tasklist_lock);
            task_struct* t;
            for_each_thread(task, t) {
                // Covers the stretch in which the list lock is released for attach_task, so the
                // controller's callbacks run without that lock. Threads moved before a refusal
                // stay in the new group.
                get_task_struct(t);
                read_unlock(&tasklist_lock);
                err = attach_task(dst, t);
                read_lock(&tasklist_lock);
                put_task_struct(t);
                if (err) break;
            }
            read_unlock(&tasklist_lock);
        }
    }
    put_task_struct(task);
    return err ? err : static_cast<ssize_t>(nbytes);
}

ssize_t tasks_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) { return move_write(of, buf, nbytes, false); }
ssize_t procs_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) { return move_write(of, buf, nbytes, true); }

// The empty last entry ends the table: add_files stops at the first null name.
constexpr cftype core_files[] = {
    {.name = "tasks", .seq_show = tasks_show, .write = tasks_write},
    {.name = "cgroup.procs", .seq_show = procs_show, .write = procs_write},
    {},
};

const cftype* cft_of_kn(kernfs_node* kn) { return static_cast<const cftype*>(kn->priv); }

// Creates one file for each table entry that applies to this group. Each node keeps a pointer to
// its entry, so the table must outlive the files. On an error the files already made remain, and
// cgroup_mkdir removes them with the directory.
int add_files(cgroup* cgrp, const cftype* table, const char* prefix) {
    bool root = cgrp == &cgrp_dfl_root_cgrp;
    for (const cftype* cft = table; cft->name; cft++) {
        if ((cft->flags & CFTYPE_NOT_ON_ROOT) && root) continue;
        if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && !root) continue;
        char name[64];
        if (prefix && !(cft->flags & CFTYPE_NO_PREFIX)) snprintf(name, sizeof(name), "%s.%s", prefix, cft->name);
        else strlcpy(name, cft->name, sizeof(name));
        bool readable = cft->seq_show || cft->read_u64;
        bool writable = cft->write || cft->write_u64;
        // Without an explicit mode the handlers decide: reader and writer give 0644, a reader
        // alone 0444, a writer alone 0200.
        u16 mode = cft->mode ? cft->mode : static_cast<u16>((readable ? 0444 : 0) | (writable ? 0200 : 0));
        kernfs_node* kn = __kernfs_create_file(cgrp->kn, name, S_IFREG | mode, 0,
                                               readable ? &cft_file_ops : &cft_write_only_ops,
                                               const_cast<cftype*>(cft), nullptr);
        if (IS_ERR(kn)) return PTR_ERR(kn);
    }
    return 0;
}

int populate_dir(cgroup* cgrp) {
    int err = add_files(cgrp, core_files, nullptr);
    if (!err) err = add_files(cgrp, memory_cgrp_subsys.legacy_cftypes, memory_cgrp_subsys.name);
    return err;
}

// ---- groups ----

int init_css(cgroup* cgrp, cgroup_subsys_state* parent) {
    cgroup_subsys* ss = &memory_cgrp_subsys;
    cgroup_subsys_state* css = ss->css_alloc(parent);
    if (IS_ERR(css)) return PTR_ERR(css);
    // Id 0 is kept for the root; other groups get the lowest free id from 1.
    int id = ida_simple_get(&css_ida, parent ? 1 : 0, CSS_ID_MAX, GFP_KERNEL);
    if (id < 0) {
        ss->css_free(css);
        return id;
    }
    css->cgrp = cgrp;
    css->ss = ss;
    // This first reference stands for the group's existence; cgroup_rmdir or a failed cgroup_mkdir
    // drops it. The root's state is flagged to ignore counting altogether.
    atomic_set(&css->refcnt, 1);
    css->flags = parent ? 0 : CSS_NO_REF;
    css->parent = parent;
    css->id = id;
    INIT_WORK(&css->destroy_work, css_release_work);
    cgrp->css = css;
    // A child pins its parent's state, so the parent pointers walked upwards stay valid for as
    // long as the child exists.
    if (parent) css_get(parent);
    int err = ss->css_online ? ss->css_online(css) : 0;
    if (err) {
        // Undone by hand rather than with css_put: the release worker would also free the group,
        // which the caller does itself on this path.
        cgrp->css = nullptr;
        ida_simple_remove(&css_ida, static_cast<unsigned>(id));
        if (parent) css_put(parent);
        ss->css_free(css);
        return err;
    }
    // Set last, so css_tryget_online refuses the state until the controller has accepted it.
    css->flags |= CSS_ONLINE;
    return 0;
}

int cgroup_mkdir(kernfs_node* parent_kn, const char* name, u16 mode) {
    cgroup* parent = kn_cgroup(parent_kn);
    auto* cgrp = static_cast<cgroup*>(kzalloc(sizeof(cgroup), GFP_KERNEL));
    if (!cgrp) return -ENOMEM;
    mutex_guard g(&cgroup_mutex);
    cgrp->parent = parent;
    INIT_LIST_HEAD(&cgrp->children);
    kernfs_node* kn = kernfs_create_dir(parent_kn, name, mode, cgrp);
    if (IS_ERR(kn)) {
        kfree(cgrp);
        return PTR_ERR(kn);
    }
    cgrp->kn = kn;
    // Needs no check for a null parent state here: a null argument would make init_css treat the
    // new group as the root.
    int err = init_css(cgrp, parent->css);
    if (err) {
        kernfs_remove(kn);
        kfree(cgrp);
        return err;
    }
    err = populate_dir(cgrp);
    // Linked even if populating failed. The failure path can then use list_del_init, which leaves
    // the links in the empty form css_release_work tests for; the zeroed links from kzalloc would
    // not count as empty.
    list_add_tail(&cgrp->sibling, &parent->children);
    if (err) {
        kernfs_remove(kn);
        list_del_init(&cgrp->sibling);
        cgrp->css->flags &= ~CSS_ONLINE;
        if (memory_cgrp_subsys.css_offline) memory_cgrp_subsys.css_offline(cgrp->css);
        // From here on the worker frees the state and the group, so there is no kfree as on the
        // earlier failures.
        css_put(cgrp->css);
        return err;
    }
    kernfs_activate(kn);
    return 0;
}

// Looks at every thread, since threads of one process can be in different groups. It compares the
// raw pointer, which is null for tasks in the root.
int group_has_tasks(cgroup* cgrp) {
    read_lock(&tasklist_lock);
    task_struct *p, *t;
    bool found = false;
    for_each_process(p) {
        for_each_thread(p, t) found |= t->cgroups == cgrp;
    }
    read_unlock(&tasklist_lock);
    return found;
}

int cgroup_rmdir(kernfs_node* kn) {
    cgroup* cgrp = kn_cgroup(kn);
    {
        // The mutex is released before the directory is removed: that removal waits for running
        // file operations, and a write to "tasks" may itself be waiting for this mutex.
        mutex_guard g(&cgroup_mutex);
        // Only online children count. Children already removed but still referenced do not keep
        // the parent from going.
        if (css_has_online_children(cgrp->css) || group_has_tasks(cgrp)) return -EBUSY;
        cgroup_subsys_state* css = cgrp->css;
        css->flags &= ~CSS_ONLINE;
        if (memory_cgrp_subsys.css_offline) memory_cgrp_subsys.css_offline(css);
    }
    // The directory goes with our own call still inside it.
    kernfs_get(kn);
    // Removal waits until no call is active in the node, and this rmdir is one. Without stepping
    // out first it would wait for itself; the extra reference keeps the node valid until the step
    // back in.
    kernfs_break_active_protection(kn);
    kernfs_remove(kn);
    kernfs_unbreak_active_protection(kn);
    kernfs_put(kn);
    // Drops the first reference from init_css. Until this line it keeps cgrp valid; afterwards the
    // group may be freed at any time.
    css_put(cgrp->css);
    return 0;
}

constexpr kernfs_dir_ops cgroup_kf_syscall_ops = {
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
};

// ---- the file system ----

dentry* cgroup_mount(fs_type* type, int flags, const char*, void* data) {
    if (!cgroup_root) return ERR_PTR<dentry>(-ENODEV);
    // Mounts made by the kernel itself skip the privilege test.
    if (!(flags & MS_KERNMOUNT) && !capable(CAP_SYS_ADMIN)) return ERR_PTR<dentry>(-EPERM);
    // Options: the controllers to bind; only "memory" exists.
    char opts[64] = "";
    if (data) strlcpy(opts, static_cast<const char*>(data), sizeof(opts));
    char* rest = opts;
    for (char* tok; (tok = strsep(&rest, ","));) {
        // Empty tokens are skipped, so "memory," is accepted while "memory,cpu" fails with
        // -ENOENT.
        if (!*tok || !strcmp(tok, "memory")) continue;
        return ERR_PTR<dentry>(-ENOENT);
    }
    {
        mutex_guard g(&cgroup_mutex);
        if (!controller_bound) {
            controller_bound = true;
            if (memory_cgrp_subsys.bind) memory_cgrp_subsys.bind(cgrp_dfl_root_cgrp.css);
        }
    }
    bool new_sb = false;
    // Every mount uses the same root, so all of them show one hierarchy.
    return kernfs_mount_ns(type, flags, cgroup_root, CGROUP_SUPER_MAGIC, &new_sb, nullptr);
}

constinit fs_type cgroup_fs_type = {
    .name = "cgroup",
    .mount = cgroup_mount,
    .kill_sb = kernfs_kill_sb,
};

}  // namespace

// ---- references ----

void css_get(cgroup_subsys_state* css) { css_get_many(css, 1); }
// The caller must already hold a reference or otherwise know that the state is alive; css_tryget
// is for the case where the count may have reached zero.
void css_get_many(cgroup_subsys_state* css, unsigned n) {
    if (!(css->flags & CSS_NO_REF)) atomic_add(static_cast<int>(n), &css->refcnt);
}

bool css_tryget(cgroup_subsys_state* css) {
    if (css->flags & CSS_NO_REF) return true;
    return atomic_inc_not_zero(&css->refcnt);
}

bool css_tryget_online(cgroup_subsys_state* css) {
    if (!(css->flags & CSS_ONLINE) || !css_tryget(css)) return false;
    // Tested again because a removal may have cleared the flag between the first test and the
    // taking of the reference.
    if (css->flags & CSS_ONLINE) return true;
    css_put(css);
    return false;
}

void css_put(cgroup_subsys_state* css) { css_put_many(css, 1); }
// The last reference may go from any context (a page freed in an
// interrupt): the state is freed from a worker.
void css_put_many(cgroup_subsys_state* css, unsigned n) {
    if (css->flags & CSS_NO_REF) return;
    if (atomic_sub_return(static_cast<int>(n), &css->refcnt) == 0) schedule_work(&css->destroy_work);
}

// ---- walks and lookups ----

bool cgroup_is_descendant(cgroup* cgrp, cgroup* ancestor) {
    // The walk starts at the group itself, so a group counts as its own descendant.
    for (; cgrp; cgrp = cgrp->parent)
        if (cgrp == ancestor) return true;
    return false;
}

// A null pos asks for the first child. Removed groups still linked are returned too, so callers
// that care must test CSS_ONLINE.
cgroup_subsys_state* css_next_child(cgroup_subsys_state* pos, cgroup_subsys_state* parent) {
    cgroup* p = parent->cgrp;
    list_link* next = pos ? pos->cgrp->sibling.next : p->children.next;
    return next == &p->children ? nullptr : container_of(next, cgroup, sibling)->css;
}

bool css_has_online_children(cgroup_subsys_state* css) {
    for (cgroup_subsys_state* c = css_next_child(nullptr, css); c; c = css_next_child(c, css))
        if (c->flags & CSS_ONLINE) return true;
    return false;
}

// Visits a parent before its children. For a root R with children A and B, and A1 under A, the
// calls yield R, A, A1, B and then null.
cgroup_subsys_state* css_next_descendant_pre(cgroup_subsys_state* pos, cgroup_subsys_state* root) {
    if (!pos) return root;
    if (cgroup_subsys_state* child = css_next_child(nullptr, pos)) return child;
    // With no child left, climbs until some ancestor has a next sibling. Stopping at root keeps
    // the walk from leaving the subtree.
    for (; pos != root; pos = pos->parent)
        if (cgroup_subsys_state* next = css_next_child(pos, pos->parent)) return next;
    return nullptr;
}

// On success the caller owns a reference and must drop it with css_put. A dentry that is no
// directory of this hierarchy gives -EBADF, a group no longer online -ENOENT.
cgroup_subsys_state* css_tryget_online_from_dir(dentry* d, cgroup_subsys*) {
    kernfs_node* kn = kernfs_node_from_dentry(d);
    if (!kn || kernfs_type(kn) != KERNFS_DIR || !cgroup_root || kernfs_root_of(kn) != cgroup_root)
        return ERR_PTR<cgroup_subsys_state>(-EBADF);
    cgroup_subsys_state* css = kn_cgroup(kn)->css;
    rcu_read_guard rcu;
    return css && css_tryget_online(css) ? css : ERR_PTR<cgroup_subsys_state>(-ENOENT);
}

cgroup_subsys_state* of_css(kernfs_open_file* of) { return kn_cgroup(of->kn->parent)->css; }
const cftype* of_cft(kernfs_open_file* of) { return cft_of_kn(of->kn); }

// A null group pointer means the root, matching what attach_task stores, so tasks never moved need
// no set-up.
cgroup_subsys_state* task_css(task_struct* task) {
    cgroup* c = task->cgroups;
    return c ? c->css : cgrp_dfl_root_cgrp.css;
}

void cgroup_path(cgroup* cgrp, char* buf, size_t len) {
    if (!cgrp->kn || cgrp == &cgrp_dfl_root_cgrp) {
        strlcpy(buf, "/", len);
        return;
    }
    char* p = kernfs_path(cgrp->kn, buf, len);
    // The path may start further inside the buffer; it is moved to the front with its terminator,
    // and the two ranges can overlap.
    if (p && p != buf) memmove(buf, p, strlen(p) + 1);
}

// ---- start-up ----

void cgroup_init_early() { INIT_LIST_HEAD(&cgrp_dfl_root_cgrp.children); }

void cgroup_init() {
    if (memory_cgrp_subsys.disabled) return;
    cgroup_root = kernfs_create_root(&cgroup_kf_syscall_ops, 0, &cgrp_dfl_root_cgrp);
    if (IS_ERR(cgroup_root)) {
        // Other code tests only for null, so the error pointer must not stay behind.
        cgroup_root = nullptr;
        return;
    }
    // Must precede populate_dir, which creates the files under this node.
    cgrp_dfl_root_cgrp.kn = cgroup_root->kn;
    // The order matters: the files need the root's state, and registration comes last so that
    // nobody can mount before both exist.
    if (init_css(&cgrp_dfl_root_cgrp, nullptr) || populate_dir(&cgrp_dfl_root_cgrp) ||
        register_filesystem(&cgroup_fs_type)) {
        pr_err("cgroup: the memory hierarchy is not available\n");
        return;
    }
    kernfs_activate(cgroup_root->kn);
}
