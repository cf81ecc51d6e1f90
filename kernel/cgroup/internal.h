// Control groups: what the core's files share among themselves.
#pragma once

#include <ulvek/cgroup.h>
#include <ulvek/kernfs.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>

struct kernfs_dir_ops;

// One link between a set and a hierarchy's group.
struct cset_cgroup_link {
    cgroup* cgrp;
    css_set* cset;
    list_link cset_link;  // in cgrp->cset_links
    list_link cgrp_link;  // in cset->cgrp_links
};

// Parsed mount options.
struct cgroup_mount_opts {
    unsigned subsys_mask;
    unsigned flags;
    char* release_agent;
    bool cpuset_clone_children;
    char* name;
    bool none;
};

extern list_link cgroup_roots;  // guards: cgroup_mutex
extern int cgroup_root_count;
extern bool cgrp_dfl_root_visible;
extern unsigned cgrp_dfl_root_inhibit_ss_mask;
extern bool cgroup_legacy_files_on_dfl;
extern bool use_task_css_set_links;
extern spinlock release_agent_path_lock;
extern workqueue* cgroup_destroy_wq;
extern workqueue* cgroup_pidlist_destroy_wq;
extern cgroup_subsys* const cgroup_subsys_table[CGROUP_SUBSYS_COUNT];
extern const kernfs_dir_ops cgroup_kf_syscall_ops;
constexpr unsigned CSS_SET_TABLE_SIZE = 128;
extern hash_list_head css_set_table[CSS_SET_TABLE_SIZE];  // guards: css_set_rwsem
extern int css_set_count;                                 // guards: css_set_rwsem

#define for_each_subsys(ss, ssid) \
    for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT && (((ss) = cgroup_subsys_table[ssid]), true); (ssid)++)

#define for_each_root(root) list_for_each_entry((root), &cgroup_roots, root_list)

static inline bool cgroup_is_dead(const cgroup* cgrp) { return !(cgrp->self.flags & CSS_ONLINE); }
static inline bool notify_on_release(const cgroup* cgrp) {
    return cgrp->flags & (1ul << CGRP_NOTIFY_ON_RELEASE);
}
// The group's state for ss, or its self state for none (cgroup_mutex or
// RCU).
cgroup_subsys_state* cgroup_css(cgroup* cgrp, cgroup_subsys* ss);
// The state of ss the group's tasks use: on the default hierarchy that of
// the nearest ancestor that has one (cgroup_mutex or RCU); no reference.
cgroup_subsys_state* cgroup_get_e_css_locked(cgroup* cgrp, cgroup_subsys* ss);
// The group the set has in the hierarchy (css_set_rwsem or cgroup_mutex).
cgroup* task_cgroup_from_root(task_struct* task, cgroup_root* root);
cgroup* cset_cgroup_from_root(css_set* cset, cgroup_root* root);
void cgroup_get(cgroup* cgrp);
void cgroup_put(cgroup* cgrp);
bool cgroup_tryget(cgroup* cgrp);

// Sets (css_set.cpp).
void put_css_set(css_set* cset);
void get_css_set(css_set* cset);
void css_set_hash_init_css_set();
__must_check int allocate_cgrp_cset_links(int count, list_link* tmp_links);
void free_cgrp_cset_links(list_link* links_to_free);
void link_css_set(list_link* tmp_links, css_set* cset, cgroup* cgrp);
void cgroup_enable_task_cg_lists();
void cgroup_update_populated(cgroup* cgrp, bool populated);
// Migration.
void cgroup_migrate_add_src(css_set* src_cset, cgroup* dst_cgrp, list_link* preloaded_csets);
__must_check int cgroup_migrate_prepare_dst(cgroup* dst_cgrp, list_link* preloaded_csets);
__must_check int cgroup_migrate(cgroup* cgrp, task_struct* leader, bool threadgroup);
void cgroup_migrate_finish(list_link* preloaded_csets);
__must_check int cgroup_update_dfl_csses(cgroup* cgrp);
// "tasks" and "cgroup.procs".
void cgroup_pidlist_destroy_all(cgroup* cgrp);
void* cgroup_pidlist_start(seq_file* s, loff_t* pos);
void* cgroup_pidlist_next(seq_file* s, void* v, loff_t* pos);
void cgroup_pidlist_stop(seq_file* s, void* v);
int cgroup_pidlist_show(seq_file* s, void* v);
ssize_t cgroup_tasks_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t off);
ssize_t cgroup_procs_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t off);

// Groups and files (dir.cpp).
extern const cftype cgroup_dfl_base_files[];
extern const cftype cgroup_legacy_base_files[];
__must_check int cgroup_addrm_files(cgroup* cgrp, const cftype cfts[], bool is_add);
__must_check int css_populate_dir(cgroup_subsys_state* css, cgroup* cgrp_override);
void css_clear_dir(cgroup_subsys_state* css, cgroup* cgrp_override);
void init_cgroup_housekeeping(cgroup* cgrp);
void init_and_link_css(cgroup_subsys_state* css, cgroup_subsys* ss, cgroup* cgrp);
__must_check int create_css(cgroup* cgrp, cgroup_subsys* ss, bool visible);
void kill_css(cgroup_subsys_state* css);
__must_check int cgroup_destroy_locked(cgroup* cgrp);
void css_release(percpu_ref* ref);
void check_for_release(cgroup* cgrp);
void cgroup_release_agent(work_item* work);
unsigned cgroup_calc_child_subsys_mask(cgroup* cgrp, unsigned subtree_control);
void cgroup_refresh_child_subsys_mask(cgroup* cgrp);
cgroup* cgroup_kn_lock_live(kernfs_node* kn);
void cgroup_kn_unlock(kernfs_node* kn);
__must_check int cgroup_setup_root(cgroup_root* root, unsigned ss_mask);
void cgroup_destroy_root(cgroup_root* root);
__must_check int rebind_subsystems(cgroup_root* dst_root, unsigned ss_mask);
void cgroup_put_pidlists_wq();
int cgroup_mask_show(seq_file* seq, unsigned mask);
int cgroup_show_options(seq_file* seq, kernfs_root* kf_root);
int cgroup_remount(kernfs_root* kf_root, int* flags, char* data);

// Restarts the current system call once the caller is back at its entry
// (a hierarchy or state that is going away must be gone first).
static inline int cgroup_restart_syscall() {
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    return -ERESTARTNOINTR;
}

// The set whose e_cset_node[ssid] is l.
static inline css_set* cset_of_e_node(list_link* l, int ssid) {
    return reinterpret_cast<css_set*>(reinterpret_cast<char*>(l) - __builtin_offsetof(css_set, e_cset_node) -
                                      static_cast<size_t>(ssid) * sizeof(list_link));
}

static inline cgroup* kn_to_cgroup(kernfs_node* kn) {
    // The node of a file names its directory's group through the parent.
    if (kernfs_type(kn) != KERNFS_DIR) kn = kn->parent;
    return static_cast<cgroup*>(kn->priv);
}
