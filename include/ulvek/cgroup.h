// Control groups: the least core the memory controller needs. There is one
// hierarchy, mounted as the "cgroup" file system, and one controller on
// it; a group is a kernfs directory whose files come from the controller's
// tables, and every task belongs to one group (none recorded: the root).
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct cgroup;
struct cgroup_subsys;
struct dentry;
struct kernfs_node;
struct kernfs_open_file;
struct seq_file;
struct task_struct;

// css flags.
constexpr unsigned CSS_NO_REF = 0x1;  // the root: references are not counted
constexpr unsigned CSS_ONLINE = 0x2;
constexpr unsigned CSS_RELEASED = 0x4;

// A controller's state in one group.
struct cgroup_subsys_state {
    cgroup* cgrp;
    cgroup_subsys* ss;
    atomic_t refcnt;  // the group's own reference, one per charge, one per user
    unsigned flags;   // CSS_*
    cgroup_subsys_state* parent;
    int id;
    work_item destroy_work;  // frees the state once the last reference is gone
};

// cftype flags.
constexpr unsigned CFTYPE_ONLY_ON_ROOT = 0x1;
constexpr unsigned CFTYPE_NOT_ON_ROOT = 0x2;
constexpr unsigned CFTYPE_NO_PREFIX = 0x8;

// One control file of a controller's table; a table ends at a row without
// a name.
struct cftype {
    const char* name;
    unsigned long priv;
    u16 mode;  // 0: 0644 (0444 without a writer)
    unsigned flags;
    u64 (*read_u64)(cgroup_subsys_state* css, const cftype* cft);
    int (*seq_show)(seq_file* sf, void* v);
    int (*write_u64)(cgroup_subsys_state* css, const cftype* cft, u64 val);
    ssize_t (*write)(kernfs_open_file* of, char* buf, size_t nbytes, loff_t off);
};

// The tasks of one migration (one task here).
struct cgroup_taskset {
    task_struct* task;
    cgroup_subsys_state* src_css;
};

struct cgroup_subsys {
    cgroup_subsys_state* (*css_alloc)(cgroup_subsys_state* parent_css);
    int (*css_online)(cgroup_subsys_state* css);
    void (*css_offline)(cgroup_subsys_state* css);
    void (*css_free)(cgroup_subsys_state* css);
    void (*css_reset)(cgroup_subsys_state* css);
    int (*can_attach)(cgroup_subsys_state* css, cgroup_taskset* tset);
    void (*cancel_attach)(cgroup_subsys_state* css, cgroup_taskset* tset);
    void (*attach)(cgroup_subsys_state* css, cgroup_taskset* tset);
    void (*bind)(cgroup_subsys_state* root_css);
    int disabled;
    bool broken_hierarchy;
    const char* name;
    const cftype* dfl_cftypes;
    const cftype* legacy_cftypes;
};

struct cgroup {
    cgroup* parent;
    kernfs_node* kn;
    cgroup_subsys_state* css;  // the memory controller's state
    list_link sibling;         // guards: cgroup_mutex
    list_link children;        // guards: cgroup_mutex
};

extern "C" {
extern cgroup_subsys memory_cgrp_subsys;
extern cgroup cgrp_dfl_root_cgrp;  // the root group

void cgroup_init_early();
void cgroup_init();

bool cgroup_is_descendant(cgroup* cgrp, cgroup* ancestor);
cgroup_subsys_state* css_next_child(cgroup_subsys_state* pos, cgroup_subsys_state* parent);
// Removed groups stay among their parent's children until released.
bool css_has_online_children(cgroup_subsys_state* css);
// Pre-order walk of root's subtree, root first; the caller holds
// cgroup_mutex or RCU.
cgroup_subsys_state* css_next_descendant_pre(cgroup_subsys_state* pos, cgroup_subsys_state* root);
// The online state of the group whose directory holds `d`, referenced.
cgroup_subsys_state* css_tryget_online_from_dir(dentry* d, cgroup_subsys* ss);
cgroup_subsys_state* of_css(kernfs_open_file* of);
const cftype* of_cft(kernfs_open_file* of);
// The task's group's state (the root's when it has none recorded).
cgroup_subsys_state* task_css(task_struct* task);
// Path of the group below the hierarchy's root ("/" for the root).
void cgroup_path(cgroup* cgrp, char* buf, size_t len);

void css_get(cgroup_subsys_state* css);
void css_get_many(cgroup_subsys_state* css, unsigned n);
bool css_tryget(cgroup_subsys_state* css);
bool css_tryget_online(cgroup_subsys_state* css);
void css_put(cgroup_subsys_state* css);
void css_put_many(cgroup_subsys_state* css, unsigned n);
}
