// Control groups: hierarchies, mounting the "cgroup" file system, binding
// controllers to hierarchies, /proc/cgroups and start-up.
#include <ulvek/bug.h>
#include <ulvek/cgroup.h>
#include <ulvek/cred.h>
#include <ulvek/ctype.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernfs.h>
#include <ulvek/kobject.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../../fs/proc/internal.h"
#include "internal.h"

// guards: every structural change (hierarchies, groups, bindings, moves)
constinit mutex cgroup_mutex = MUTEX_INIT(cgroup_mutex);
// guards: the sets' task lists and their links to groups
constinit rw_semaphore css_set_rwsem = __RWSEM_INITIALIZER(css_set_rwsem);
// guards: every hierarchy's release_agent_path
constinit spinlock release_agent_path_lock = SPINLOCK_UNLOCKED;

// The default hierarchy is static and is set up in two steps: cgroup_init_early fills in the
// structure and cgroup_init gives it a number, files and a place on cgroup_roots. A controller
// that is on no legacy hierarchy has ss->root pointing here.
constinit cgroup_root cgrp_dfl_root = {};
constinit list_link cgroup_roots = LIST_HEAD_INIT(cgroup_roots);
constinit int cgroup_root_count;
// Turned on by the first mount with __DEVEL__sane_behavior. Until then /proc/<pid>/cgroup leaves
// the default hierarchy out.
constinit bool cgrp_dfl_root_visible;
// Controllers without files for the default hierarchy, as found by cgroup_init. rebind_subsystems
// makes no files for them there but still moves them.
constinit unsigned cgrp_dfl_root_inhibit_ss_mask;
constinit bool cgroup_legacy_files_on_dfl;
constinit bool use_task_css_set_links;
constinit workqueue* cgroup_destroy_wq;
constinit workqueue* cgroup_pidlist_destroy_wq;

// The index is the controller's number: cgroup_init_early stores it in ss->id, and every mask uses
// 1u << index, so cpuset is 0x1 and memory 0x2. The order must match subsys_names, from which the
// names are assigned.
cgroup_subsys* const cgroup_subsys_table[CGROUP_SUBSYS_COUNT] = {&cpuset_cgrp_subsys, &memory_cgrp_subsys};
constinit kobject* fs_kobj;  // /sys/fs: the mount points of pseudo file systems, file systems' own files

namespace {

constexpr unsigned long CGROUP_SUPER_MAGIC = 0x27e0eb;
constexpr const char* const subsys_names[CGROUP_SUBSYS_COUNT] = {"cpuset", "memory"};

// guards: hierarchy numbers (cgroup_mutex)
constinit idr cgroup_hierarchy_idr = {};
constinit kobject* cgroup_kobj;

// Gives 0x3 with both controllers enabled and 0x1 with memory disabled.
unsigned enabled_mask() {
    unsigned mask = 0;
    cgroup_subsys* ss;
    int ssid;
    for_each_subsys(ss, ssid) if (!ss->disabled) mask |= 1u << ssid;
    return mask;
}

// ---- mount options ----

bool valid_name_char(char c) { return isalnum(c) || c == '-' || c == '.' || c == '_'; }

// Zeroes opts before reading anything, so a caller may pass it to free_opts after any return,
// errors included. The text is cut up in place by strsep, so it must be writable and cannot be
// parsed twice.
int parse_cgroupfs_options(char* data, cgroup_mount_opts* opts) {
    char* token;
    // strsep would hand back one empty token for an empty string, and the loop rejects empty
    // tokens, as in "cpuset,,memory".
    char* o = *data ? data : nullptr;  // no text: no options
    bool all_ss = false, one_ss = false;
    int nr_opts = 0;
    *opts = {};
    while ((token = strsep(&o, ",")) != nullptr) {
        nr_opts++;
        if (!*token) return -EINVAL;
        if (!strcmp(token, "none")) {
            opts->none = true;
            continue;
        }
        if (!strcmp(token, "all")) {
            // "all" and a named controller exclude each other in either order: this check catches
            // "cpuset,all", the one in the controller loop catches "all,cpuset".
            if (one_ss) return -EINVAL;
            all_ss = true;
            continue;
        }
        if (!strcmp(token, "__DEVEL__sane_behavior")) {
            opts->flags |= CGRP_ROOT_SANE_BEHAVIOR;
            continue;
        }
        if (!strcmp(token, "noprefix")) {
            opts->flags |= CGRP_ROOT_NOPREFIX;
            continue;
        }
        if (!strcmp(token, "clone_children")) {
            opts->cpuset_clone_children = true;
            continue;
        }
        if (!strcmp(token, "xattr")) {
            opts->flags |= CGRP_ROOT_XATTR;
            continue;
        }
        if (!strncmp(token, "release_agent=", 14)) {
            if (opts->release_agent) return -EINVAL;
            // 14 is the length of "release_agent=". A longer path is cut to PATH_MAX_CG - 1
            // characters, so that it fits root->release_agent_path with its terminator.
            opts->release_agent = kstrndup(token + 14, PATH_MAX_CG - 1, GFP_KERNEL);
            if (!opts->release_agent) return -ENOMEM;
            continue;
        }
        if (!strncmp(token, "name=", 5)) {
            const char* name = token + 5;
            if (!*name || opts->name) return -EINVAL;
            for (const char* c = name; *c; c++)
                if (!valid_name_char(*c)) return -EINVAL;
            opts->name = kstrndup(name, MAX_CGROUP_ROOT_NAMELEN - 1, GFP_KERNEL);
            if (!opts->name) return -ENOMEM;
            continue;
        }
        cgroup_subsys* ss;
        int i;
        bool found = false;
        for_each_subsys(ss, i) {
            // A disabled controller is treated like an unknown name, and the token ends in
            // -ENOENT.
            if (strcmp(token, ss->name) || ss->disabled) continue;
            if (all_ss) return -EINVAL;
            opts->subsys_mask |= 1u << i;
            one_ss = true;
            found = true;
            break;
        }
        if (!found) return -ENOENT;
    }
    if (opts->flags & CGRP_ROOT_SANE_BEHAVIOR) {
        pr_warn("cgroup: sane_behavior: this is still under development and its behaviors will change, "
                "proceed at your own risk\n");
        // nr_opts counts every token, this one included, so sane_behavior is accepted only when it
        // stands alone.
        if (nr_opts != 1) {
            pr_err("cgroup: sane_behavior: no other mount options allowed\n");
            return -EINVAL;
        }
        return 0;
    }
    // With no controller, "none" or name given, all enabled controllers are meant: an empty text
    // or plain "xattr" selects them all. "name=x" alone leaves the mask at 0, which cgroup_mount
    // takes as a request to join an existing hierarchy.
    if (all_ss || (!one_ss && !opts->none && !opts->name)) opts->subsys_mask = enabled_mask();
    // Refuses a hierarchy with nothing to identify it, such as plain "none", while "none,name=x"
    // passes.
    if (!opts->subsys_mask && !opts->name) return -EINVAL;
    // noprefix is allowed only if no controller other than cpuset is selected. Since the default
    // mask has been filled in above, "noprefix" alone fails too while memory is enabled.
    if ((opts->flags & CGRP_ROOT_NOPREFIX) && (opts->subsys_mask & ~(1u << cpuset_cgrp_id))) return -EINVAL;
    if (opts->subsys_mask && opts->none) return -EINVAL;
    return 0;
}

void free_opts(cgroup_mount_opts* opts) {
    kfree(opts->release_agent);
    kfree(opts->name);
}

}  // namespace

// Each item brings its own leading comma, so the text is meant to follow options already printed,
// for example ",cpuset,memory,xattr".
int cgroup_show_options(seq_file* seq, kernfs_root* kf_root) {
    cgroup_root* root = kn_to_cgroup(kf_root->kn)->root;
    cgroup_subsys* ss;
    int ssid;
    for_each_subsys(ss, ssid) if (root->subsys_mask & (1u << ssid)) seq_printf(seq, ",%s", ss->name);
    if (root->flags & CGRP_ROOT_NOPREFIX) seq_puts(seq, ",noprefix");
    if (root->flags & CGRP_ROOT_XATTR) seq_puts(seq, ",xattr");
    // cgroup_remount can rewrite the path while it is being printed, and this lock keeps a
    // half-written string from being shown.
    spin_lock(&release_agent_path_lock);
    if (root->release_agent_path[0]) seq_printf(seq, ",release_agent=%s", root->release_agent_path);
    spin_unlock(&release_agent_path_lock);
    if (root->cgrp.flags & (1ul << CGRP_CPUSET_CLONE_CHILDREN)) seq_puts(seq, ",clone_children");
    if (root->name[0]) seq_printf(seq, ",name=%s", root->name);
    return 0;
}

int cgroup_remount(kernfs_root* kf_root, int*, char* data) {
    cgroup_root* root = kn_to_cgroup(kf_root->kn)->root;
    if (root == &cgrp_dfl_root) {
        pr_err("cgroup: remount is not allowed\n");
        return -EINVAL;
    }
    mutex_guard g(&cgroup_mutex);
    cgroup_mount_opts opts;
    int ret = parse_cgroupfs_options(data ? data : const_cast<char*>(""), &opts);
    if (ret) {
        free_opts(&opts);
        return ret;
    }
    if (opts.subsys_mask != root->subsys_mask || opts.release_agent)
        pr_warn("cgroup: option changes via remount are deprecated (pid=%d comm=%s)\n", task_tgid_vnr(current),
                current->comm);
    // With cpuset (0x1) bound and "memory" (0x2) requested, added is 0x2 and removed is 0x1. A
    // controller in both masks is left alone.
    unsigned added = opts.subsys_mask & ~root->subsys_mask;
    unsigned removed = root->subsys_mask & ~opts.subsys_mask;
    // Flags and name are fixed for the life of a hierarchy, and a remount has to repeat the same
    // flags. cgroup_mount is more lenient and only warns when the flags differ.
    if (opts.flags != root->flags || (opts.name && strcmp(opts.name, root->name))) {
        pr_err("cgroup: option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"\n", opts.flags,
               opts.name ? opts.name : "", root->flags, root->name);
        ret = -EINVAL;
    } else if (!list_empty(&root->cgrp.self.children)) {
        ret = -EBUSY;
    } else {
        // Controllers are added first because this step can be refused, and a refusal leaves the
        // hierarchy as it was. Removal goes to the default hierarchy, where failing to make files
        // is not treated as an error.
        ret = rebind_subsystems(root, added);
        if (!ret) {
            WARN_ON(rebind_subsystems(&cgrp_dfl_root, removed));
            if (opts.release_agent) {
                spin_lock(&release_agent_path_lock);
                strlcpy(root->release_agent_path, opts.release_agent, sizeof(root->release_agent_path));
                spin_unlock(&release_agent_path_lock);
            }
        }
    }
    free_opts(&opts);
    return ret;
}

namespace {

// Relies on root being zeroed memory: a missing name or release agent is recognised later by its
// first byte being 0. nr_cgrps starts at 1 for the top group itself, the value cgroup_destroy_root
// insists on seeing again.
void init_cgroup_root(cgroup_root* root, cgroup_mount_opts* opts) {
    cgroup* cgrp = &root->cgrp;
    INIT_LIST_HEAD(&root->root_list);
    atomic_set(&root->nr_cgrps, 1);
    cgrp->root = root;
    init_cgroup_housekeeping(cgrp);
    idr_init(&root->cgroup_idr);
    root->flags = opts->flags;
    if (opts->release_agent) strlcpy(root->release_agent_path, opts->release_agent, PATH_MAX_CG);
    if (opts->name) strlcpy(root->name, opts->name, MAX_CGROUP_ROOT_NAMELEN);
    if (opts->cpuset_clone_children) cgrp->flags |= 1ul << CGRP_CPUSET_CLONE_CHILDREN;
}

// Some controller asked for is bound to a legacy hierarchy that is going
// away: come back once it has gone.
bool waiting_for_dying_root(unsigned mask) {
    cgroup_subsys* ss;
    int i;
    for_each_subsys(ss, i) {
        if (!(mask & (1u << i)) || ss->root == &cgrp_dfl_root) continue;
        // Only a probe: the reference is given back at once. It fails once cgroup_kill_sb has
        // killed the count, which means the controller is still bound to a hierarchy that is being
        // torn down.
        if (!percpu_ref_tryget_live(&ss->root->cgrp.self.refcnt)) return true;
        cgroup_put(&ss->root->cgrp);
    }
    return false;
}

dentry* cgroup_mount(fs_type* fs_type, int flags, const char*, void* data) {
    // Mounts made by the kernel itself carry MS_KERNMOUNT and skip the privilege check.
    if (!(flags & MS_KERNMOUNT) && !capable(CAP_SYS_ADMIN)) return ERR_PTR<dentry>(-EPERM);
    if (!use_task_css_set_links) cgroup_enable_task_cg_lists();

    cgroup_mount_opts opts;
    cgroup_root* root = nullptr;
    int ret;
    // The parse cuts the text up: each try works on a copy.
    const char* given = data ? static_cast<const char*>(data) : "";
    // The copy is allocated once, before cgroup_mutex is taken, and refilled from the untouched
    // original on every retry.
    char* text = kstrdup(given, GFP_KERNEL);
    if (!text) return ERR_PTR<dentry>(-ENOMEM);

    // A hierarchy on its way out is waited for here rather than by
    // restarting the call: mounts from inside the kernel cannot restart.
retry:
    strcpy(text, given);
    mutex_lock(&cgroup_mutex);
    ret = parse_cgroupfs_options(text, &opts);
    if (ret) goto out_unlock;

    if (opts.flags & CGRP_ROOT_SANE_BEHAVIOR) {
        cgrp_dfl_root_visible = true;
        root = &cgrp_dfl_root;
        cgroup_get(&root->cgrp);
        ret = 0;
        goto out_unlock;
    }
    // The mutex has to be dropped before sleeping, because cgroup_destroy_root needs it to hand
    // the controllers back. The options are freed as well, since the retry parses them afresh.
    if (waiting_for_dying_root(opts.subsys_mask)) {
        mutex_unlock(&cgroup_mutex);
        msleep(10);
        free_opts(&opts);
        goto retry;
    }
    // Looks for a legacy hierarchy to share. A given name must match; a given controller set, or
    // "none", must match exactly. If "x" holds cpuset, "name=x" joins it, "name=x,cpuset" joins
    // it, and "name=x,memory" gets -EBUSY because the name is taken. Without a name, "cpuset"
    // joins it as well, on its controllers alone.
    for_each_root(root) {
        if (root == &cgrp_dfl_root) continue;
        bool name_match = false;
        if (opts.name) {
            if (strcmp(opts.name, root->name)) continue;
            name_match = true;
        }
        if ((opts.subsys_mask || opts.none) && opts.subsys_mask != root->subsys_mask) {
            if (!name_match) continue;
            ret = -EBUSY;
            goto out_unlock;
        }
        if (root->flags ^ opts.flags) pr_warn("cgroup: new mount options do not match the existing superblock, will be ignored\n");
        // Takes the reference for this mount. waiting_for_dying_root looks only at controllers, so
        // a dying hierarchy that has none and was found by name is first noticed here.
        if (!percpu_ref_tryget_live(&root->cgrp.self.refcnt)) {
            mutex_unlock(&cgroup_mutex);
            msleep(10);
            free_opts(&opts);
            goto retry;
        }
        ret = 0;
        goto out_unlock;
    }
    // A bare "name=x" may join a hierarchy but not create one. To create one without controllers,
    // "none" has to be given too.
    if (!opts.subsys_mask && !opts.none) {
        ret = -EINVAL;
        goto out_unlock;
    }
    root = static_cast<cgroup_root*>(kzalloc(sizeof(cgroup_root), GFP_KERNEL));
    if (!root) {
        ret = -ENOMEM;
        goto out_unlock;
    }
    init_cgroup_root(root, &opts);
    ret = cgroup_setup_root(root, opts.subsys_mask);
    if (ret) {
        // A failed cgroup_setup_root has already undone its own steps, so only the memory is left
        // to free.
        kfree(root);
        root = nullptr;
    }
out_unlock:
    mutex_unlock(&cgroup_mutex);
    free_opts(&opts);
    kfree(text);
    if (ret) return ERR_PTR<dentry>(ret);

    bool new_sb = false;
    dentry* d = kernfs_mount_ns(fs_type, flags, root->kf_root, CGROUP_SUPER_MAGIC, &new_sb, nullptr);
    // One reference belongs to each superblock and is given up in cgroup_kill_sb. If an existing
    // superblock was reused it already has its own, and if the mount failed there is none to own
    // it, so the one taken above is dropped.
    if (IS_ERR(d) || !new_sb) cgroup_put(&root->cgrp);
    return d;
}

void cgroup_kill_sb(super_block* sb) {
    kernfs_root* kf_root = kernfs_root_from_sb(sb);
    // Looked up before kernfs_kill_sb, since the way from sb to the hierarchy goes through the
    // superblock's kernfs data.
    cgroup_root* root = kn_to_cgroup(kf_root->kn)->root;
    // A hierarchy without groups goes with its last mount; one with groups
    // (removed ones too, until they are freed) stays for the next mount to
    // find.
    if (!list_empty(&root->cgrp.self.children) || root == &cgrp_dfl_root) cgroup_put(&root->cgrp);
    else percpu_ref_kill(&root->cgrp.self.refcnt);
    kernfs_kill_sb(sb);
}

constinit fs_type cgroup_fs_type = {
    .name = "cgroup",
    .mount = cgroup_mount,
    .kill_sb = cgroup_kill_sb,
};

// The group count is that of the whole hierarchy, so controllers bound together show the same
// number.
int proc_cgroupstats_show(seq_file* m, void*) {
    seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
    mutex_guard g(&cgroup_mutex);
    cgroup_subsys* ss;
    int i;
    for_each_subsys(ss, i)
        seq_printf(m, "%s\t%d\t%d\t%d\n", ss->name, ss->root->hierarchy_id, atomic_read(&ss->root->nr_cgrps),
                   !ss->disabled);
    return 0;
}

// Builds a controller's state for the top group of the default hierarchy. ss->id must be set
// already, and cgroup_mutex must not be held, since it is taken here. Failures are fatal because
// start-up cannot go on without this state.
void cgroup_init_subsys(cgroup_subsys* ss, bool early) {
    mutex_guard g(&cgroup_mutex);
    idr_init(&ss->css_idr);
    INIT_LIST_HEAD(&ss->cfts);
    ss->root = &cgrp_dfl_root;
    // The top group has no state for this controller yet, so the parent passed is null, which
    // marks this as the topmost one.
    cgroup_subsys_state* css = ss->css_alloc(cgroup_css(&cgrp_dfl_root.cgrp, ss));
    BUG_ON(IS_ERR(css));
    init_and_link_css(css, ss, &cgrp_dfl_root.cgrp);
    // This state is never freed by counting: css_tryget succeeds on it without touching the
    // counter.
    css->flags |= CSS_NO_REF;
    if (early) {
        // The number is only written down here. cgroup_init later reserves it in css_idr, where
        // the range from 1 up to but not including 2 can yield only 1.
        css->id = 1;
    } else {
        css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
        BUG_ON(css->id < 0);
    }
    init_css_set.subsys[ss->id] = css;
    BUG_ON(ss->css_online && ss->css_online(css));
    css->flags |= CSS_ONLINE;
    cgrp_dfl_root.cgrp.subsys[ss->id] = css;
}

// Unknown names are passed over silently. A disabled controller still gets its top-level state in
// cgroup_init, but no files and no bit in the hierarchy's mask, and it cannot be named when
// mounting.
int cgroup_disable(char* str) {
    char* token;
    while ((token = strsep(&str, ",")) != nullptr) {
        if (!*token) continue;
        cgroup_subsys* ss;
        int i;
        for_each_subsys(ss, i) {
            if (strcmp(token, ss->name)) continue;
            ss->disabled = 1;
            pr_info("Disabling %s control group subsystem\n", ss->name);
            break;
        }
    }
    return 1;
}
__setup("cgroup_disable=", cgroup_disable);

int enable_cgroup_legacy_files_on_dfl(char*) {
    pr_info("cgroup: using legacy files on the default hierarchy\n");
    cgroup_legacy_files_on_dfl = true;
    return 0;
}
__setup("cgroup__DEVEL__legacy_files_on_dfl", enable_cgroup_legacy_files_on_dfl);

int cgroup_wq_init() {
    cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
    BUG_ON(!cgroup_destroy_wq);
    cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
    BUG_ON(!cgroup_pidlist_destroy_wq);
    return 0;
}
core_initcall(cgroup_wq_init);

}  // namespace

// ---- hierarchies ----

int cgroup_setup_root(cgroup_root* root, unsigned ss_mask) {
    // Links are allocated up front, one per existing set, so that linking under css_set_rwsem
    // needs no allocation. Runs with cgroup_mutex held by the caller.
    LIST_HEAD(tmp_links);
    cgroup* root_cgrp = &root->cgrp;
    int ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
    if (ret) return ret;
    // Every set gets a link to the new top group.
    down_read(&css_set_rwsem);
    {
        int count = css_set_count;
        up_read(&css_set_rwsem);
        ret = allocate_cgrp_cset_links(count, &tmp_links);
    }
    if (ret) goto cancel_ref;
    // Cyclic, so a freed number is not handed out again right away. The default hierarchy is set
    // up first and gets 0; legacy ones follow from 1.
    ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL);
    if (ret < 0) goto free_links;
    root->hierarchy_id = ret;
    root_cgrp->id = idr_alloc(&root->cgroup_idr, root_cgrp, 1, 2, GFP_KERNEL);
    if (root_cgrp->id < 0) {
        ret = root_cgrp->id;
        goto exit_root_id;
    }
    // Created deactivated: the files stay hidden from user space until kernfs_activate.
    root->kf_root = kernfs_create_root(&cgroup_kf_syscall_ops, KERNFS_ROOT_CREATE_DEACTIVATED, root_cgrp);
    if (IS_ERR(root->kf_root)) {
        ret = PTR_ERR(root->kf_root);
        goto exit_cgrp_id;
    }
    root_cgrp->kn = root->kf_root->kn;
    ret = cgroup_addrm_files(root_cgrp, cgroup_on_dfl(root_cgrp) ? cgroup_dfl_base_files : cgroup_legacy_base_files,
                             true);
    if (ret) goto destroy_root;
    // The last step that can fail. It comes before the hierarchy is put on cgroup_roots, so the
    // error path never has to unlist it or move controllers back.
    ret = rebind_subsystems(root, ss_mask);
    if (ret) goto destroy_root;

    list_add(&root->root_list, &cgroup_roots);
    cgroup_root_count++;
    {
        down_write(&css_set_rwsem);
        // Every set must have a link to every hierarchy; cset_cgroup_from_root stops the kernel if
        // one is missing.
        for (unsigned b = 0; b < CSS_SET_TABLE_SIZE; b++) {
            for (hash_list_link* n = css_set_table[b].first; n; n = n->next) {
                css_set* cset = container_of(n, css_set, hlist);
                link_css_set(&tmp_links, cset, root_cgrp);
            }
        }
        up_write(&css_set_rwsem);
    }
    BUG_ON(!list_empty(&root_cgrp->self.children));
    kernfs_activate(root_cgrp->kn);
    ret = 0;
    goto out;

// Undoes the steps in reverse order, each label falling through to the next. A new step that can
// fail needs its label at the matching place.
destroy_root:
    kernfs_destroy_root(root->kf_root);
    root->kf_root = nullptr;
exit_cgrp_id:
    idr_remove(&root->cgroup_idr, root_cgrp->id);
exit_root_id:
    idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
free_links:
    free_cgrp_cset_links(&tmp_links);
cancel_ref:
    percpu_ref_exit(&root_cgrp->self.refcnt);
    return ret;
out:
    // Frees the preallocated links that no set used; the used ones have left this list.
    free_cgrp_cset_links(&tmp_links);
    return ret;
}

void cgroup_destroy_root(cgroup_root* root) {
    cgroup* cgrp = &root->cgrp;
    mutex_lock(&cgroup_mutex);
    // Only the top group may be left at this point; the counter started at 1 for it.
    BUG_ON(atomic_read(&root->nr_cgrps) != 1);
    BUG_ON(!list_empty(&cgrp->self.children));
    // Its controllers go back to the default hierarchy.
    WARN_ON(rebind_subsystems(&cgrp_dfl_root, root->subsys_mask));
    down_write(&css_set_rwsem);
    cset_cgroup_link *link, *tmp;
    // Each link sits on two lists, the group's and the set's, and has to leave both before it is
    // freed.
    list_for_each_entry_safe(link, tmp, &cgrp->cset_links, cset_link) {
        list_del(&link->cset_link);
        list_del(&link->cgrp_link);
        kfree(link);
    }
    up_write(&css_set_rwsem);
    if (!list_empty(&root->root_list)) {
        list_del(&root->root_list);
        cgroup_root_count--;
    }
    idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
    mutex_unlock(&cgroup_mutex);
    // The hierarchy can no longer be found through cgroup_roots or by its number, so the rest is
    // done without cgroup_mutex.
    kernfs_destroy_root(root->kf_root);
    idr_destroy(&root->cgroup_idr);
    kfree(root);
}

// Works in three passes: check everything, make the files in the destination, then switch. A
// refusal in the first two leaves all bindings as they were, and the third has no way to fail. An
// empty mask passes straight through, as for the default hierarchy at start-up. Needs
// cgroup_mutex.
int rebind_subsystems(cgroup_root* dst_root, unsigned ss_mask) {
    cgroup_subsys* ss;
    int ssid, ret;
    unsigned tmp_ss_mask;
    for_each_subsys(ss, ssid) {
        if (!(ss_mask & (1u << ssid))) continue;
        // A controller with groups of its own stays where it is.
        if (css_next_child(nullptr, cgroup_css(&ss->root->cgrp, ss))) return -EBUSY;
        // Never directly between two legacy hierarchies.
        if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root) return -EBUSY;
    }
    tmp_ss_mask = ss_mask;
    if (dst_root == &cgrp_dfl_root) tmp_ss_mask &= ~cgrp_dfl_root_inhibit_ss_mask;
    for_each_subsys(ss, ssid) {
        if (!(tmp_ss_mask & (1u << ssid))) continue;
        // ss->root still names the old hierarchy here, so the state is fetched from there while
        // its files are made in the new top group.
        ret = css_populate_dir(cgroup_css(&ss->root->cgrp, ss), &dst_root->cgrp);
        if (ret) {
            if (dst_root != &cgrp_dfl_root) {
                // Undo the files made so far.
                for (int j = 0; j < ssid; j++)
                    if (tmp_ss_mask & (1u << j))
                        css_clear_dir(cgroup_css(&cgroup_subsys_table[j]->root->cgrp, cgroup_subsys_table[j]),
                                      &dst_root->cgrp);
                return ret;
            }
            // Going back to the default hierarchy cannot be refused.
            if (cgrp_dfl_root_visible) {
                pr_warn("cgroup: failed to create files (%d) while rebinding 0x%x to default root\n", ret, ss_mask);
                pr_warn("cgroup: you may retry by moving them to a different hierarchy and unbinding\n");
            }
        }
    }
    for_each_subsys(ss, ssid) {
        if (!(ss_mask & (1u << ssid))) continue;
        cgroup_root* src_root = ss->root;
        cgroup* scgrp = &src_root->cgrp;
        cgroup_subsys_state* css = cgroup_css(scgrp, ss);
        // Done while css->cgrp still names the old top group; it is changed a few lines below.
        css_clear_dir(css, nullptr);
        WARN_ON(!css || cgroup_css(&dst_root->cgrp, ss));
        // cgroup_css reads these slots under RCU. Between the two stores a reader finds the
        // controller's state in neither group and has to cope with null.
        rcu_assign_pointer(scgrp->subsys[ssid], nullptr);
        rcu_assign_pointer(dst_root->cgrp.subsys[ssid], css);
        ss->root = dst_root;
        css->cgrp = &dst_root->cgrp;
        down_write(&css_set_rwsem);
        // Every set on the old top group's list now names the new one.
        list_splice_tail_init(&scgrp->e_csets[ssid], &dst_root->cgrp.e_csets[ssid]);
        up_write(&css_set_rwsem);
        // Moving memory (0x2) from a default hierarchy with 0x3 to a new legacy one leaves 0x1 in
        // the source and 0x2 in the destination. The child masks are recomputed on both sides from
        // the new values.
        src_root->subsys_mask &= ~(1u << ssid);
        scgrp->subtree_control &= ~(1u << ssid);
        cgroup_refresh_child_subsys_mask(scgrp);
        dst_root->subsys_mask |= 1u << ssid;
        // On a legacy hierarchy a bound controller is enabled for the children at once. On the
        // default one subtree_control is left as it is.
        if (dst_root != &cgrp_dfl_root) dst_root->cgrp.subtree_control |= 1u << ssid;
        cgroup_refresh_child_subsys_mask(&dst_root->cgrp);
        // Called last, so the controller already sees its new ss->root and masks.
        if (ss->bind) ss->bind(css);
    }
    kernfs_activate(dst_root->cgrp.kn);
    return 0;
}

// ---- references and lookups ----

cgroup_subsys_state* cgroup_css(cgroup* cgrp, cgroup_subsys* ss) {
    // A null ss asks for the group's own state, the one that carries its reference count.
    if (ss) return rcu_dereference(cgrp->subsys[ss->id]);
    return &cgrp->self;
}

void cgroup_get(cgroup* cgrp) {
    WARN_ON_ONCE(cgroup_is_dead(cgrp) && percpu_ref_is_zero(&cgrp->self.refcnt));
    css_get(&cgrp->self);
}
void cgroup_put(cgroup* cgrp) { css_put(&cgrp->self); }
bool cgroup_tryget(cgroup* cgrp) { return css_tryget(&cgrp->self); }

bool css_tryget(cgroup_subsys_state* css) {
    // Fails only when the count has already dropped to zero. A killed counter that still has
    // holders can be taken, unlike with percpu_ref_tryget_live.
    if (css->flags & CSS_NO_REF) return true;
    u32* counters;
    bool ret = true;
    rcu_read_lock_sched();
    if (__ref_is_percpu(&css->refcnt, &counters)) {
        // Interrupts are off so that the read, add and write back stay on one CPU and no interrupt
        // handler's update of the same counter is lost.
        unsigned long flags = arch_local_irq_save();
        (*this_cpu_ptr(counters))++;
        arch_local_irq_restore(flags);
    } else {
        // In shared mode a count of zero means release is under way, so it must not be raised
        // again.
        ret = atomic_inc_not_zero(&css->refcnt.count);
    }
    rcu_read_unlock_sched();
    return ret;
}

cgroup* cset_cgroup_from_root(css_set* cset, cgroup_root* root) {
    // The initial set belongs to the top group of every hierarchy, so no search is needed. Other
    // sets walk their links, which css_set_rwsem guards.
    if (cset == &init_css_set) return &root->cgrp;
    cset_cgroup_link* link;
    list_for_each_entry(link, &cset->cgrp_links, cgrp_link) {
        if (link->cgrp->root == root) return link->cgrp;
    }
    BUG_ON(true);
    return nullptr;
}

cgroup* task_cgroup_from_root(task_struct* task, cgroup_root* root) {
    return cset_cgroup_from_root(task->cgroups, root);
}

cgroup_subsys_state* task_css(task_struct* task, int subsys_id) {
    return rcu_dereference(task->cgroups)->subsys[subsys_id];
}

// A group counts as its own descendant. The walk goes up from cgrp, so its cost is the depth of
// that group.
bool cgroup_is_descendant(cgroup* cgrp, cgroup* ancestor) {
    for (; cgrp; cgrp = cgroup_parent(cgrp))
        if (cgrp == ancestor) return true;
    return false;
}

char* cgroup_path(cgroup* cgrp, char* buf, size_t len) {
    if (!cgroup_parent(cgrp)) {
        // "/" and its terminator need two bytes.
        if (len < 2) return nullptr;
        strlcpy(buf, "/", len);
        return buf;
    }
    char* p = kernfs_path(cgrp->kn, buf, len);
    // The path may come back somewhere inside buf rather than at its start. If "/a/b" sits at buf
    // + 11 of a 16-byte buffer, its 5 bytes, terminator included, move to the front; memmove
    // allows for overlap.
    if (p && p != buf) memmove(buf, p, strlen(p) + 1);
    return p ? buf : nullptr;
}

char* task_cgroup_path(task_struct* task, char* buf, size_t len) {
    // The search begins at 1 to pass over the default hierarchy, which has number 0, and takes the
    // lowest numbered legacy one. With none mounted the path is "/".
    int hierarchy_id = 1;
    char* path = nullptr;
    mutex_guard g(&cgroup_mutex);
    down_read(&css_set_rwsem);
    cgroup_root* root = static_cast<cgroup_root*>(idr_get_next(&cgroup_hierarchy_idr, &hierarchy_id));
    if (root) {
        path = cgroup_path(task_cgroup_from_root(task, root), buf, len);
    } else if (len >= 2) {
        strlcpy(buf, "/", len);
        path = buf;
    }
    up_read(&css_set_rwsem);
    return path;
}

// /proc/<pid>/cgroup: one line per hierarchy; the default one only once it
// has been mounted.
int proc_cgroup_show(seq_file* m, void*, void*, task_struct* tsk) {
    // Allocated before the locks are taken. A line reads like "2:cpuset,memory:/a", or
    // "3:name=x:/" for a named hierarchy without controllers.
    char* buf = static_cast<char*>(kmalloc(PATH_MAX_CG, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int retval = 0;
    mutex_lock(&cgroup_mutex);
    down_read(&css_set_rwsem);
    cgroup_root* root;
    for_each_root(root) {
        if (root == &cgrp_dfl_root && !cgrp_dfl_root_visible) continue;
        seq_printf(m, "%d:", root->hierarchy_id);
        cgroup_subsys* ss;
        int ssid, count = 0;
        for_each_subsys(ss, ssid) if (root->subsys_mask & (1u << ssid)) seq_printf(m, "%s%s", count++ ? "," : "", ss->name);
        if (root->name[0]) seq_printf(m, "%sname=%s", count ? "," : "", root->name);
        seq_putc(m, ':');
        cgroup* cgrp = task_cgroup_from_root(tsk, root);
        char* path = cgroup_path(cgrp, buf, PATH_MAX_CG);
        if (!path) {
            retval = -ENAMETOOLONG;
            // Leaves the loop instead of returning, so that both locks are released and the buffer
            // freed.
            break;
        }
        seq_puts(m, path);
        seq_putc(m, '\n');
    }
    up_read(&css_set_rwsem);
    mutex_unlock(&cgroup_mutex);
    kfree(buf);
    return retval;
}

// ---- start-up ----

void cgroup_init_early() {
    // All options zero: no flags, no name and no release agent for the default hierarchy.
    static cgroup_mount_opts opts = {};
    init_cgroup_root(&cgrp_dfl_root, &opts);
    cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;
    rcu_assign_pointer(init_task.cgroups, &init_css_set);
    INIT_LIST_HEAD(&init_task.cg_list);
    cgroup_subsys* ss;
    int i;
    for_each_subsys(ss, i) {
        // Name and number are assigned just below, so a controller that comes with either already
        // set is reported. The warning does not stop the set-up.
        if (!ss->css_alloc || !ss->css_free || ss->name || ss->id) {
            pr_warn("invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p name:id=%d:%s\n", i, subsys_names[i],
                    reinterpret_cast<void*>(ss->css_alloc), reinterpret_cast<void*>(ss->css_free), ss->id,
                    ss->name ? ss->name : "");
        }
        if (strlen(subsys_names[i]) > 32) pr_warn("cgroup_subsys_name %s too long\n", subsys_names[i]);
        ss->id = i;
        ss->name = subsys_names[i];
        if (ss->early_init) cgroup_init_subsys(ss, true);
    }
}

void cgroup_init() {
    mutex_lock(&cgroup_mutex);
    css_set_hash_init_css_set();
    // Bound with an empty mask: the controllers are attached one by one in the loop below, through
    // cgroup_init_subsys and subsys_mask.
    BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
    // Released before the loop because cgroup_init_subsys takes the mutex itself.
    mutex_unlock(&cgroup_mutex);

    cgroup_subsys* ss;
    int ssid;
    for_each_subsys(ss, ssid) {
        if (ss->early_init) {
            cgroup_subsys_state* css = init_css_set.subsys[ss->id];
            css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
            BUG_ON(css->id < 0);
        } else {
            pr_info("Initializing cgroup subsys %s\n", ss->name);
            cgroup_init_subsys(ss, false);
        }
        // Done for disabled controllers too, before they are skipped, as their state exists and
        // init_css_set refers to it.
        list_add_tail(&init_css_set.e_cset_node[ssid], &cgrp_dfl_root.cgrp.e_csets[ssid]);
        if (ss->disabled) continue;
        cgrp_dfl_root.subsys_mask |= 1u << ss->id;
        // Must come before the inhibit mask is worked out: with the boot flag set, a controller
        // that borrows its legacy files counts as having files for the default hierarchy.
        if (cgroup_legacy_files_on_dfl && !ss->dfl_cftypes) ss->dfl_cftypes = ss->legacy_cftypes;
        if (!ss->dfl_cftypes) cgrp_dfl_root_inhibit_ss_mask |= 1u << ss->id;
        if (ss->dfl_cftypes == ss->legacy_cftypes) {
            // One array for both kinds of hierarchy: added once, as legacy
            // files that the default hierarchy shows too.
            WARN_ON(cgroup_add_legacy_cftypes(ss, const_cast<cftype*>(ss->dfl_cftypes)));
        } else {
            if (ss->dfl_cftypes) WARN_ON(cgroup_add_dfl_cftypes(ss, const_cast<cftype*>(ss->dfl_cftypes)));
            if (ss->legacy_cftypes) WARN_ON(cgroup_add_legacy_cftypes(ss, const_cast<cftype*>(ss->legacy_cftypes)));
        }
        if (ss->bind) ss->bind(init_css_set.subsys[ssid]);
    }
    cgroup_kobj = fs_kobj ? kobject_create_and_add("cgroup", fs_kobj) : nullptr;
    WARN_ON(!cgroup_kobj);
    // Registered after the default hierarchy and the controllers are ready, since user mounts
    // become possible from here on.
    WARN_ON(register_filesystem(&cgroup_fs_type));
    proc_create("cgroups", 0, nullptr, &single_show_file<proc_cgroupstats_show>::fops);
}
