// Control groups: hierarchies of groups, the controllers bound to them and
// the sets of controller states that tasks point to. Every controller sits
// on exactly one hierarchy, the default one unless a legacy mount of the
// "cgroup" file system named it.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/idr.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu-refcount.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwsem.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct cgroup;
struct cgroup_root;
struct cgroup_subsys;
struct css_set;
struct dentry;
struct kernfs_node;
struct kernfs_open_file;
struct kernfs_root;
struct seq_file;
struct task_struct;

// Controller ids: the bit of each in a controller mask.
enum cgroup_subsys_id : int {
    cpuset_cgrp_id = 0,
    memory_cgrp_id = 1,
    CGROUP_SUBSYS_COUNT = 2,
};

// css flags.
constexpr unsigned CSS_NO_REF = 0x1;  // references are not counted (top states)
constexpr unsigned CSS_ONLINE = 0x2;
constexpr unsigned CSS_RELEASED = 0x4;

// One controller's state in one group; a group's own "self" state has no
// controller.
struct cgroup_subsys_state {
    cgroup* cgrp;
    cgroup_subsys* ss;
    percpu_ref refcnt;
    cgroup_subsys_state* parent;
    list_link sibling;   // guards: cgroup_mutex (readers: RCU)
    list_link children;  // guards: cgroup_mutex (readers: RCU)
    int id;
    unsigned flags;  // CSS_*
    u64 serial_nr;   // creation order of siblings
    rcu_callback rcu_head;
    work_item destroy_work;
};

// cgroup flags (bits).
constexpr unsigned CGRP_NOTIFY_ON_RELEASE = 0;
constexpr unsigned CGRP_CPUSET_CLONE_CHILDREN = 1;

struct cgroup {
    cgroup_subsys_state self;
    unsigned long flags;
    int id;             // 1 for the top group; -1 once released
    int populated_cnt;  // guards: css_set_rwsem
    kernfs_node* kn;
    kernfs_node* populated_kn;
    unsigned subtree_control;    // guards: cgroup_mutex
    unsigned child_subsys_mask;  // subtree_control and what it depends on
    cgroup_subsys_state* subsys[CGROUP_SUBSYS_COUNT];  // RCU
    cgroup_root* root;
    list_link cset_links;                         // guards: css_set_rwsem
    list_link e_csets[CGROUP_SUBSYS_COUNT];       // guards: css_set_rwsem
    list_link pidlists;                           // guards: pidlist_mutex
    mutex pidlist_mutex;
    waitqueue_head offline_waitq;
    work_item release_agent_work;
};

// cgroup_root flags.
constexpr unsigned CGRP_ROOT_SANE_BEHAVIOR = 0x1;
constexpr unsigned CGRP_ROOT_NOPREFIX = 0x2;
constexpr unsigned CGRP_ROOT_XATTR = 0x4;
constexpr size_t PATH_MAX_CG = 4096;
constexpr size_t MAX_CGROUP_ROOT_NAMELEN = 64;

struct cgroup_root {
    kernfs_root* kf_root;
    unsigned subsys_mask;
    int hierarchy_id;
    cgroup cgrp;
    atomic_t nr_cgrps;
    list_link root_list;  // guards: cgroup_mutex
    unsigned flags;
    idr cgroup_idr;
    char release_agent_path[PATH_MAX_CG];  // guards: release_agent_path_lock
    char name[MAX_CGROUP_ROOT_NAMELEN];
};

// The states a task is governed by, shared by every task that is in the
// same group of every hierarchy.
struct css_set {
    atomic_t refcount;
    hash_list_link hlist;  // guards: css_set_rwsem
    list_link tasks;
    list_link mg_tasks;
    list_link cgrp_links;  // in hierarchy creation order
    cgroup* dfl_cgrp;
    cgroup_subsys_state* subsys[CGROUP_SUBSYS_COUNT];
    list_link mg_preload_node;
    list_link mg_node;
    cgroup* mg_src_cgrp;
    css_set* mg_dst_cset;
    list_link e_cset_node[CGROUP_SUBSYS_COUNT];
    rcu_callback rcu_head;
};

// cftype flags.
constexpr unsigned CFTYPE_ONLY_ON_ROOT = 0x1;
constexpr unsigned CFTYPE_NOT_ON_ROOT = 0x2;
constexpr unsigned CFTYPE_NO_PREFIX = 0x8;
constexpr unsigned __CFTYPE_ONLY_ON_DFL = 0x10000;
constexpr unsigned __CFTYPE_NOT_ON_DFL = 0x20000;

// One control file; an array ends at a row without a name.
struct cftype {
    const char* name;
    unsigned long priv;
    u16 mode;  // 0: 0444 with a reader, plus 0200 with a writer
    size_t max_write_len;
    // Registration fills these in (the arrays are otherwise constant):
    // the default/legacy-only flags, the controller and the link of the
    // array's first row in the controller's list.
    mutable unsigned flags;
    mutable cgroup_subsys* ss;
    mutable list_link node;
    u64 (*read_u64)(cgroup_subsys_state* css, const cftype* cft);
    s64 (*read_s64)(cgroup_subsys_state* css, const cftype* cft);
    int (*seq_show)(seq_file* sf, void* v);
    void* (*seq_start)(seq_file* sf, loff_t* ppos);
    void* (*seq_next)(seq_file* sf, void* v, loff_t* ppos);
    void (*seq_stop)(seq_file* sf, void* v);
    int (*write_u64)(cgroup_subsys_state* css, const cftype* cft, u64 val);
    int (*write_s64)(cgroup_subsys_state* css, const cftype* cft, s64 val);
    ssize_t (*write)(kernfs_open_file* of, char* buf, size_t nbytes, loff_t off);
};

// The tasks of one migration, given to can_attach, cancel_attach and attach.
struct cgroup_taskset {
    list_link src_csets;
    list_link dst_csets;
    list_link* csets;  // the current one of the two
    css_set* cur_cset;
    task_struct* cur_task;
};

struct cgroup_subsys {
    cgroup_subsys_state* (*css_alloc)(cgroup_subsys_state* parent_css);
    int (*css_online)(cgroup_subsys_state* css);
    void (*css_offline)(cgroup_subsys_state* css);
    void (*css_released)(cgroup_subsys_state* css);
    void (*css_free)(cgroup_subsys_state* css);
    void (*css_reset)(cgroup_subsys_state* css);
    void (*css_e_css_changed)(cgroup_subsys_state* css);
    int (*can_attach)(cgroup_subsys_state* css, cgroup_taskset* tset);
    void (*cancel_attach)(cgroup_subsys_state* css, cgroup_taskset* tset);
    void (*attach)(cgroup_subsys_state* css, cgroup_taskset* tset);
    void (*fork)(task_struct* task);
    void (*exit)(cgroup_subsys_state* css, cgroup_subsys_state* old_css, task_struct* task);
    void (*bind)(cgroup_subsys_state* root_css);
    int disabled;
    bool early_init;
    bool broken_hierarchy;
    bool warned_broken_hierarchy;
    int id;
    const char* name;
    cgroup_root* root;
    idr css_idr;
    list_link cfts;
    const cftype* dfl_cftypes;
    const cftype* legacy_cftypes;
    unsigned depends_on;
};

// A running task iteration over the tasks of a group (self state) or of the
// sets that point to a controller state (default hierarchy).
struct css_task_iter {
    cgroup_subsys* ss;
    list_link* cset_pos;
    list_link* cset_head;
    list_link* task_pos;
    list_link* tasks_head;
    list_link* mg_tasks_head;
};

// Task counts of a group by state.
struct cgroupstats {
    u64 nr_sleeping;
    u64 nr_running;
    u64 nr_stopped;
    u64 nr_uninterruptible;
    u64 nr_io_wait;
};

extern "C" {
extern cgroup_subsys cpuset_cgrp_subsys;
extern cgroup_subsys memory_cgrp_subsys;
extern cgroup_root cgrp_dfl_root;
extern css_set init_css_set;
extern mutex cgroup_mutex;
extern rw_semaphore css_set_rwsem;

void cgroup_init_early();
void cgroup_init();

// Fork and exit hooks.
void cgroup_fork(task_struct* child);
void cgroup_post_fork(task_struct* child);
void cgroup_exit(task_struct* task);

__must_check int cgroup_attach_task(cgroup* dst, task_struct* leader, bool threadgroup);
__must_check int cgroup_attach_task_all(task_struct* from, task_struct* task);
__must_check int cgroup_transfer_tasks(cgroup* to, cgroup* from);

bool cgroup_is_descendant(cgroup* cgrp, cgroup* ancestor);
cgroup_subsys_state* css_next_child(cgroup_subsys_state* pos, cgroup_subsys_state* parent);
bool css_has_online_children(cgroup_subsys_state* css);
// Pre-order and post-order walks of root's subtree in creation order; the
// caller holds cgroup_mutex or RCU.
cgroup_subsys_state* css_next_descendant_pre(cgroup_subsys_state* pos, cgroup_subsys_state* root);
cgroup_subsys_state* css_rightmost_descendant(cgroup_subsys_state* pos);
cgroup_subsys_state* css_next_descendant_post(cgroup_subsys_state* pos, cgroup_subsys_state* root);
// The live state of ss in the group whose directory holds `d`, referenced.
cgroup_subsys_state* css_tryget_online_from_dir(dentry* d, cgroup_subsys* ss);
cgroup_subsys_state* css_from_id(int id, cgroup_subsys* ss);
cgroup_subsys_state* of_css(kernfs_open_file* of);
const cftype* of_cft(kernfs_open_file* of);
// The state of ss in the task's set (RCU, or the task cannot move).
cgroup_subsys_state* task_css(task_struct* task, int subsys_id);
cgroup_subsys_state* cgroup_get_e_css(cgroup* cgrp, cgroup_subsys* ss);
// Path of the group below its hierarchy's top ("/" for the top); null
// when it does not fit.
char* cgroup_path(cgroup* cgrp, char* buf, size_t len);
char* task_cgroup_path(task_struct* task, char* buf, size_t len);

__must_check int cgroup_add_dfl_cftypes(cgroup_subsys* ss, cftype* cfts);
__must_check int cgroup_add_legacy_cftypes(cgroup_subsys* ss, cftype* cfts);
__must_check int cgroup_rm_cftypes(cftype* cfts);

void css_task_iter_start(cgroup_subsys_state* css, css_task_iter* it);
task_struct* css_task_iter_next(css_task_iter* it);
void css_task_iter_end(css_task_iter* it);
task_struct* cgroup_taskset_first(cgroup_taskset* tset);
task_struct* cgroup_taskset_next(cgroup_taskset* tset);

__must_check int cgroupstats_build(cgroupstats* stats, dentry* dentry);
int proc_cgroup_show(seq_file* m, void* ns, void* pid, task_struct* tsk);
}

static inline cgroup* cgroup_parent(cgroup* cgrp) {
    cgroup_subsys_state* p = cgrp->self.parent;
    return p ? container_of(p, cgroup, self) : nullptr;
}

static inline bool cgroup_on_dfl(const cgroup* cgrp) { return cgrp->root == &cgrp_dfl_root; }

static inline void css_get(cgroup_subsys_state* css) {
    if (!(css->flags & CSS_NO_REF)) percpu_ref_get(&css->refcnt);
}
static inline void css_get_many(cgroup_subsys_state* css, unsigned n) {
    if (!(css->flags & CSS_NO_REF))
        while (n--) percpu_ref_get(&css->refcnt);
}
bool css_tryget(cgroup_subsys_state* css);
static inline bool css_tryget_online(cgroup_subsys_state* css) {
    if (css->flags & CSS_NO_REF) return true;
    return percpu_ref_tryget_live(&css->refcnt);
}
static inline void css_put(cgroup_subsys_state* css) {
    if (!(css->flags & CSS_NO_REF)) percpu_ref_put(&css->refcnt);
}
static inline void css_put_many(cgroup_subsys_state* css, unsigned n) {
    if (!(css->flags & CSS_NO_REF))
        while (n--) percpu_ref_put(&css->refcnt);
}

#define cgroup_taskset_for_each(task, tset) \
    for ((task) = cgroup_taskset_first(tset); (task); (task) = cgroup_taskset_next(tset))
