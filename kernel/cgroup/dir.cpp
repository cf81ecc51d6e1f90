// Control groups as directories: mkdir, rmdir and rename, the base control
// files and the dispatch of controller files, the life of controller states
// (created online, killed, offlined, released and freed on
// "cgroup_destroy"), enabling controllers on the default hierarchy and the
// release agent.
#include <ulvek/bug.h>
#include <ulvek/cgroup.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kmod.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

// Maps directory operations and control files onto groups and controller states. File reads and
// writes go through one dispatcher that picks the cftype's handler; mkdir builds a group with the
// states its parent hands out, and writing cgroup.subtree_control creates, shows, hides or kills
// states in the children. A state is torn down in stages on cgroup_destroy_wq: kill_css, offline
// once the kill is confirmed, release when the last reference goes, and freeing after an RCU grace
// period. cgroup_mutex serializes changes to the tree, and file handlers take it through
// cgroup_kn_lock_live. The counter here numbers states and groups in creation order, which
// css_next_child uses to resume a walk.
constinit u64 css_serial_nr_next = 1;  // guards: cgroup_mutex

// ---- control-file dispatch ----

int cgroup_seqfile_show(seq_file* sf, void* v) {
    auto* of = static_cast<kernfs_open_file*>(sf->private_data);
    const cftype* cft = of_cft(of);
    if (cft->seq_show) return cft->seq_show(sf, v);
    if (cft->read_u64) {
        seq_printf(sf, "%llu\n", static_cast<unsigned long long>(cft->read_u64(of_css(of), cft)));
        return 0;
    }
    if (cft->read_s64) {
        seq_printf(sf, "%lld\n", static_cast<long long>(cft->read_s64(of_css(of), cft)));
        return 0;
    }
    return -EINVAL;
}

// The three seq wrappers are installed just for cftypes with a seq_start (see cgroup_add_file), so
// the handler is called without a null test.
void* cgroup_seqfile_start(seq_file* sf, loff_t* ppos) {
    return of_cft(static_cast<kernfs_open_file*>(sf->private_data))->seq_start(sf, ppos);
}
void* cgroup_seqfile_next(seq_file* sf, void* v, loff_t* ppos) {
    return of_cft(static_cast<kernfs_open_file*>(sf->private_data))->seq_next(sf, v, ppos);
}
void cgroup_seqfile_stop(seq_file* sf, void* v) {
    of_cft(static_cast<kernfs_open_file*>(sf->private_data))->seq_stop(sf, v);
}

// A cftype's own write gets the raw buffer and returns its own result. The integer forms trim
// blanks first and parse with base 0, so "0x10" is 16 and "010" is 8. On success the whole length
// is reported as written.
ssize_t cgroup_file_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t off) {
    const cftype* cft = of_cft(of);
    if (cft->max_write_len && nbytes > cft->max_write_len) return -E2BIG;
    if (cft->write) return cft->write(of, buf, nbytes, off);
    cgroup_subsys_state* css = of_css(of);
    int ret;
    if (cft->write_u64) {
        unsigned long long v;
        ret = kstrtoull(strim(buf), 0, &v);
        if (!ret) ret = cft->write_u64(css, cft, v);
    } else if (cft->write_s64) {
        long long v;
        ret = kstrtoll(strim(buf), 0, &v);
        if (!ret) ret = cft->write_s64(css, cft, v);
    } else {
        ret = -EINVAL;
    }
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

// Writes of up to 4096 bytes reach the handler in one piece, so a handler can parse its buffer as
// a complete command.
constexpr kernfs_file_ops cgroup_kf_single_ops = {
    .seq_show = cgroup_seqfile_show,
    .atomic_write_len = 4096,
    .write = cgroup_file_write,
};

constexpr kernfs_file_ops cgroup_kf_ops = {
    .seq_show = cgroup_seqfile_show,
    .seq_start = cgroup_seqfile_start,
    .seq_next = cgroup_seqfile_next,
    .seq_stop = cgroup_seqfile_stop,
    .atomic_write_len = 4096,
    .write = cgroup_file_write,
};

// Gives "memory.limit" for a file "limit" of a controller "memory", or plain "limit" if the file
// or the mount asks for no prefix. Adding and removing files both build the name here, so the two
// must keep agreeing; buf has to hold 64 bytes.
void cgroup_file_name(cgroup* cgrp, const cftype* cft, char* buf) {
    if (cft->ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX))
        snprintf(buf, 64, "%s.%s", cft->ss->name, cft->name);
    else strlcpy(buf, cft->name, 64);
}

// An explicit mode wins. Otherwise the handlers decide: a reader gives 0444 and a writer 0200, so
// a file with both gets 0644.
u16 cgroup_file_mode(const cftype* cft) {
    if (cft->mode) return cft->mode;
    u16 mode = 0;
    if (cft->read_u64 || cft->read_s64 || cft->seq_show) mode |= 0444;
    if (cft->write_u64 || cft->write_s64 || cft->write) mode |= 0200;
    return mode;
}

int cgroup_populated_show(seq_file* seq, void*);

int cgroup_add_file(cgroup* cgrp, const cftype* cft) {
    char name[64];
    cgroup_file_name(cgrp, cft, name);
    // The cftype itself becomes the node's priv, from which of_cft gets it back. A directory's
    // priv is its group instead, so the two kinds of node must not be mixed up.
    const kernfs_file_ops* ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
    kernfs_node* kn =
        __kernfs_create_file(cgrp->kn, name, S_IFREG | cgroup_file_mode(cft), 0, ops, const_cast<cftype*>(cft), nullptr);
    if (IS_ERR(kn)) return PTR_ERR(kn);
    // Remembered so that cgroup_update_populated can notify pollers of this file when the count
    // turns.
    if (cft->seq_show == cgroup_populated_show) cgrp->populated_kn = kn;
    return 0;
}

// The owner of a new directory or file: the creating task's file-system
// ids when they are not root's.
int cgroup_kn_set_ugid(kernfs_node* kn) {
    const cred* c = current_cred();
    // Skipped only if both ids are zero; with user 0 and group 100, both are written.
    if (c->fsuid == 0 && c->fsgid == 0) return 0;
    iattr ia = {};
    ia.ia_valid = ATTR_UID | ATTR_GID;
    ia.ia_uid = c->fsuid;
    ia.ia_gid = c->fsgid;
    return kernfs_setattr(kn, &ia);
}

// ---- base files ----

int cgroup_populated_show(seq_file* seq, void*) {
    cgroup* cgrp = kn_to_cgroup(static_cast<kernfs_open_file*>(seq->private_data)->kn);
    seq_printf(seq, "%d\n", cgrp->populated_cnt != 0);
    return 0;
}

u64 cgroup_read_notify_on_release(cgroup_subsys_state* css, const cftype*) { return notify_on_release(css->cgrp); }
// Changes this group alone. cgroup_mkdir copies the flag to groups made later, so existing
// children keep their setting.
int cgroup_write_notify_on_release(cgroup_subsys_state* css, const cftype*, u64 val) {
    if (val) set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgrp->flags);
    else clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgrp->flags);
    return 0;
}

u64 cgroup_clone_children_read(cgroup_subsys_state* css, const cftype*) {
    return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgrp->flags);
}
int cgroup_clone_children_write(cgroup_subsys_state* css, const cftype*, u64 val) {
    if (val) set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgrp->flags);
    else clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgrp->flags);
    return 0;
}

int cgroup_sane_behavior_show(seq_file* seq, void*) {
    seq_puts(seq, "0\n");
    return 0;
}

// The path is kept per hierarchy and blanks around it are trimmed, so writing an empty line clears
// it and cgroup_release_agent then starts nothing. The spinlock nests inside cgroup_mutex, as it
// does there.
ssize_t cgroup_release_agent_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) {
    static_assert(sizeof(cgrp_dfl_root.release_agent_path) == PATH_MAX_CG);
    cgroup* cgrp = cgroup_kn_lock_live(of->kn);
    if (!cgrp) return -ENODEV;
    spin_lock(&release_agent_path_lock);
    strlcpy(cgrp->root->release_agent_path, strim(buf), sizeof(cgrp->root->release_agent_path));
    spin_unlock(&release_agent_path_lock);
    cgroup_kn_unlock(of->kn);
    return static_cast<ssize_t>(nbytes);
}

int cgroup_release_agent_show(seq_file* seq, void*) {
    cgroup* cgrp = kn_to_cgroup(static_cast<kernfs_open_file*>(seq->private_data)->kn);
    spin_lock(&release_agent_path_lock);
    seq_puts(seq, cgrp->root->release_agent_path);
    spin_unlock(&release_agent_path_lock);
    seq_putc(seq, '\n');
    return 0;
}

int cgroup_root_controllers_show(seq_file* seq, void*) {
    cgroup* cgrp = kn_to_cgroup(static_cast<kernfs_open_file*>(seq->private_data)->kn);
    return cgroup_mask_show(seq, cgrp->root->subsys_mask & ~cgrp_dfl_root_inhibit_ss_mask);
}

int cgroup_controllers_show(seq_file* seq, void*) {
    cgroup* cgrp = kn_to_cgroup(static_cast<kernfs_open_file*>(seq->private_data)->kn);
    cgroup* parent = cgroup_parent(cgrp);
    // The top group has nobody to hand it controllers, so it lists what is bound to the hierarchy;
    // the others list what the parent's subtree_control grants.
    if (!parent) return cgroup_root_controllers_show(seq, nullptr);
    return cgroup_mask_show(seq, parent->subtree_control);
}

int cgroup_subtree_control_show(seq_file* seq, void*) {
    cgroup* cgrp = kn_to_cgroup(static_cast<kernfs_open_file*>(seq->private_data)->kn);
    return cgroup_mask_show(seq, cgrp->subtree_control);
}

ssize_t cgroup_subtree_control_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t off);

}  // namespace

// cgroup.procs and tasks share their readers: the pidlist's seq functions.
const cftype cgroup_dfl_base_files[] = {
    {.name = "cgroup.procs", .priv = 0, .mode = 0644, .seq_show = cgroup_pidlist_show,
     .seq_start = cgroup_pidlist_start, .seq_next = cgroup_pidlist_next, .seq_stop = cgroup_pidlist_stop,
     .write = cgroup_procs_write},
    {.name = "cgroup.controllers", .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = cgroup_root_controllers_show},
    {.name = "cgroup.controllers", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_controllers_show},
    {.name = "cgroup.subtree_control", .seq_show = cgroup_subtree_control_show, .write = cgroup_subtree_control_write},
    {.name = "cgroup.populated", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_populated_show},
    {},
};

// cgroup.procs and tasks differ for the reader in priv alone, 0 against 1. The length limit on
// release_agent leaves room for the terminating zero in the stored path.
const cftype cgroup_legacy_base_files[] = {
    {.name = "cgroup.procs", .priv = 0, .mode = 0644, .seq_show = cgroup_pidlist_show,
     .seq_start = cgroup_pidlist_start, .seq_next = cgroup_pidlist_next, .seq_stop = cgroup_pidlist_stop,
     .write = cgroup_procs_write},
    {.name = "cgroup.clone_children", .read_u64 = cgroup_clone_children_read,
     .write_u64 = cgroup_clone_children_write},
    {.name = "cgroup.sane_behavior", .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = cgroup_sane_behavior_show},
    {.name = "tasks", .priv = 1, .mode = 0644, .seq_show = cgroup_pidlist_show, .seq_start = cgroup_pidlist_start,
     .seq_next = cgroup_pidlist_next, .seq_stop = cgroup_pidlist_stop, .write = cgroup_tasks_write},
    {.name = "notify_on_release", .read_u64 = cgroup_read_notify_on_release,
     .write_u64 = cgroup_write_notify_on_release},
    {.name = "release_agent", .max_write_len = PATH_MAX_CG - 1, .flags = CFTYPE_ONLY_ON_ROOT,
     .seq_show = cgroup_release_agent_show, .write = cgroup_release_agent_write},
    {},
};

// Writes the names with single blanks between them and one newline at the end. An empty mask
// writes nothing, not even the newline.
int cgroup_mask_show(seq_file* seq, unsigned mask) {
    cgroup_subsys* ss;
    int ssid;
    bool printed = false;
    for_each_subsys(ss, ssid) {
        if (!(mask & (1u << ssid))) continue;
        if (printed) seq_putc(seq, ' ');
        seq_puts(seq, ss->name);
        printed = true;
    }
    if (printed) seq_putc(seq, '\n');
    return 0;
}

// Handles one array, ended by an entry without a name. Entries that do not fit the group, by
// hierarchy type or by being the top group, are skipped, which lets two entries share a name such
// as cgroup.controllers.
int cgroup_addrm_files(cgroup* cgrp, const cftype cfts[], bool is_add) {
    for (const cftype* cft = cfts; cft->name; cft++) {
        if ((cft->flags & __CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp)) continue;
        if ((cft->flags & __CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cgrp)) continue;
        if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp)) continue;
        if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp)) continue;
        if (is_add) {
            int ret = cgroup_add_file(cgrp, cft);
            if (ret) {
                pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
                // Undo what this pass added.
                for (const cftype* c = cfts; c != cft; c++) {
                    char name[64];
                    cgroup_file_name(cgrp, c, name);
                    ignore_result(kernfs_remove_by_name(cgrp->kn, name));
                }
                return ret;
            }
        } else {
            char name[64];
            cgroup_file_name(cgrp, cft, name);
            ignore_result(kernfs_remove_by_name(cgrp->kn, name));
        }
    }
    return 0;
}

// The files of a state: its controller's arrays for the group's hierarchy
// (the base files for a group's self state).
int css_populate_dir(cgroup_subsys_state* css, cgroup* cgrp_override) {
    cgroup* cgrp = cgrp_override ? cgrp_override : css->cgrp;
    if (!css->ss) {
        return cgroup_addrm_files(cgrp, cgroup_on_dfl(cgrp) ? cgroup_dfl_base_files : cgroup_legacy_base_files, true);
    }
    cftype* cfts;
    // Arrays go in one after another. If the third fails, cgroup_addrm_files has already undone
    // its own part, and the loop below removes the first two.
    list_for_each_entry(cfts, &css->ss->cfts, node) {
        int ret = cgroup_addrm_files(cgrp, cfts, true);
        if (ret) {
            cftype* done;
            list_for_each_entry(done, &css->ss->cfts, node) {
                if (done == cfts) break;
                ignore_result(cgroup_addrm_files(cgrp, done, false));
            }
            return ret;
        }
    }
    return 0;
}

void css_clear_dir(cgroup_subsys_state* css, cgroup* cgrp_override) {
    cgroup* cgrp = cgrp_override ? cgrp_override : css->cgrp;
    if (!css->ss) {
        ignore_result(cgroup_addrm_files(cgrp, cgroup_on_dfl(cgrp) ? cgroup_dfl_base_files : cgroup_legacy_base_files,
                                         false));
        return;
    }
    cftype* cfts;
    list_for_each_entry(cfts, &css->ss->cfts, node) ignore_result(cgroup_addrm_files(cgrp, cfts, false));
}

// ---- file arrays of controllers ----

namespace {

int cgroup_add_cftypes(cgroup_subsys* ss, cftype* cfts) {
    // A disabled controller or an empty array counts as success. Nothing is registered then and
    // cft->ss stays as it was.
    if (ss->disabled || !cfts || !cfts[0].name) return 0;
    for (cftype* cft = cfts; cft->name; cft++) cft->ss = ss;
    mutex_guard g(&cgroup_mutex);
    // Listed under cgroup_mutex before the walk: a group made afterwards gets the files through
    // css_populate_dir, and no mkdir can slip in between.
    list_add_tail(&cfts->node, &ss->cfts);
    // Groups that exist already get the files too.
    cgroup_subsys_state* root = cgroup_css(&ss->root->cgrp, ss);
    for (cgroup_subsys_state* css = css_next_descendant_pre(nullptr, root); css;
         css = css_next_descendant_pre(css, root)) {
        if (cgroup_is_dead(css->cgrp) || !css->cgrp->kn) continue;
        int ret = cgroup_addrm_files(css->cgrp, cfts, true);
        if (ret) {
            list_del(&cfts->node);
            return ret;
        }
        // New nodes may be created hidden; activating the directory makes the added files visible.
        kernfs_activate(css->cgrp->kn);
    }
    return 0;
}

}  // namespace

// The flag has to be on the entries before they are registered, because cgroup_addrm_files tests
// it for each group during the walk.
int cgroup_add_dfl_cftypes(cgroup_subsys* ss, cftype* cfts) {
    for (cftype* cft = cfts; cft && cft->name; cft++) cft->flags |= __CFTYPE_ONLY_ON_DFL;
    return cgroup_add_cftypes(ss, cfts);
}

int cgroup_add_legacy_cftypes(cgroup_subsys* ss, cftype* cfts) {
    // Unless the default hierarchy uses these same files.
    if (!cgroup_legacy_files_on_dfl || ss->dfl_cftypes != ss->legacy_cftypes)
        for (cftype* cft = cfts; cft && cft->name; cft++) cft->flags |= __CFTYPE_NOT_ON_DFL;
    return cgroup_add_cftypes(ss, cfts);
}

int cgroup_rm_cftypes(cftype* cfts) {
    // Registration set ss, so a null one means the array was never registered or is already gone.
    // It is reset below, and a second removal gives -ENOENT.
    if (!cfts || !cfts[0].ss) return -ENOENT;
    mutex_guard g(&cgroup_mutex);
    cgroup_subsys* ss = cfts[0].ss;
    cgroup_subsys_state* root = cgroup_css(&ss->root->cgrp, ss);
    for (cgroup_subsys_state* css = css_next_descendant_pre(nullptr, root); css;
         css = css_next_descendant_pre(css, root))
        if (!cgroup_is_dead(css->cgrp)) ignore_result(cgroup_addrm_files(css->cgrp, cfts, false));
    list_del(&cfts->node);
    for (cftype* cft = cfts; cft->name; cft++) cft->ss = nullptr;
    return 0;
}

// ---- lookups and walks ----

cgroup_subsys_state* cgroup_get_e_css_locked(cgroup* cgrp, cgroup_subsys* ss) {
    // On a legacy hierarchy the group's own state is the answer. On the default one the walk
    // climbs until the parent hands the controller out: if the root grants it to A but A does not
    // grant it to B, B uses A's state. The masks are consulted rather than the state pointers, as
    // cgroup_subtree_control_write changes them before it creates or kills states. Callers first
    // check that ss is bound to this hierarchy.
    if (!cgroup_on_dfl(cgrp)) return cgroup_css(cgrp, ss);
    while (cgroup_parent(cgrp) && !(cgroup_parent(cgrp)->child_subsys_mask & (1u << ss->id)))
        cgrp = cgroup_parent(cgrp);
    return cgroup_css(cgrp, ss);
}

cgroup_subsys_state* cgroup_get_e_css(cgroup* cgrp, cgroup_subsys* ss) {
    rcu_read_guard rcu;
    // Works on the live pointers under RCU instead of the masks, so it needs no cgroup_mutex. A
    // state that is going offline is passed over for an ancestor's, and the last resort is the
    // initial set's. The result is referenced and the caller must put it.
    do {
        cgroup_subsys_state* css = cgroup_css(cgrp, ss);
        if (css && css_tryget_online(css)) return css;
        cgrp = cgroup_parent(cgrp);
    } while (cgrp);
    cgroup_subsys_state* css = init_css_set.subsys[ss->id];
    css_get(css);
    return css;
}

cgroup_subsys_state* of_css(kernfs_open_file* of) {
    cgroup* cgrp = static_cast<cgroup*>(of->kn->parent->priv);
    const cftype* cft = of_cft(of);
    // The state stays while the file is open: files go before the state dies.
    if (cft->ss) return rcu_dereference_raw(cgrp->subsys[cft->ss->id]);
    return &cgrp->self;
}

const cftype* of_cft(kernfs_open_file* of) { return static_cast<const cftype*>(of->kn->priv); }

// Iterates over children with a null pos for the first and a null result at the end. Children are
// appended as they are created, so the list is in serial order.
cgroup_subsys_state* css_next_child(cgroup_subsys_state* pos, cgroup_subsys_state* parent) {
    cgroup_subsys_state* next;
    // A state that died since: go on at the first sibling created after it.
    if (!pos) {
        next = list_entry(read_once(parent->children.next), cgroup_subsys_state, sibling);
    } else if (likely(!(pos->flags & CSS_RELEASED))) {
        // A state still linked has a valid next pointer. Once released it has left the list and
        // its next pointer may lead to a sibling that is gone as well, hence the search by number:
        // for a pos of 5 and siblings 3, 7 and 9, the walk goes on at 7.
        next = list_entry(read_once(pos->sibling.next), cgroup_subsys_state, sibling);
    } else {
        list_for_each_entry_rcu(next, &parent->children, sibling) if (next->serial_nr > pos->serial_nr) break;
    }
    if (&next->sibling != &parent->children) return next;
    return nullptr;
}

// Parents come before children, with no stack: go down if there is a child, else climb until some
// ancestor below root has a next sibling. For R with children A and B, and C below A, the order is
// R, A, C, B.
cgroup_subsys_state* css_next_descendant_pre(cgroup_subsys_state* pos, cgroup_subsys_state* root) {
    if (!pos) return root;
    if (cgroup_subsys_state* next = css_next_child(nullptr, pos)) return next;
    while (pos != root) {
        if (cgroup_subsys_state* next = css_next_child(pos, pos->parent)) return next;
        pos = pos->parent;
    }
    return nullptr;
}

// Follows the last child down to the bottom. Passing the result to css_next_descendant_pre makes a
// pre-order walk skip the rest of pos's subtree.
cgroup_subsys_state* css_rightmost_descendant(cgroup_subsys_state* pos) {
    cgroup_subsys_state *last, *tmp;
    do {
        last = pos;
        pos = nullptr;
        for (tmp = css_next_child(nullptr, last); tmp; tmp = css_next_child(tmp, last)) pos = tmp;
    } while (pos);
    return last;
}

namespace {
cgroup_subsys_state* css_leftmost_descendant(cgroup_subsys_state* pos) {
    cgroup_subsys_state* last;
    do {
        last = pos;
        pos = css_next_child(nullptr, pos);
    } while (pos);
    return last;
}
}  // namespace

// Children come before parents: for R with A and B, and C below A, the order is C, A, B, R.
// Reaching root ends the walk, even if root has siblings.
cgroup_subsys_state* css_next_descendant_post(cgroup_subsys_state* pos, cgroup_subsys_state* root) {
    if (!pos) return css_leftmost_descendant(root);
    if (pos == root) return nullptr;
    if (cgroup_subsys_state* next = css_next_child(pos, pos->parent)) return css_leftmost_descendant(next);
    return pos->parent;
}

bool css_has_online_children(cgroup_subsys_state* css) {
    rcu_read_guard rcu;
    // Removed children stay linked until their last reference goes, so an empty list would be too
    // strict a test; the online flag tells the live ones.
    for (cgroup_subsys_state* child = css_next_child(nullptr, css); child; child = css_next_child(child, css))
        if (child->flags & CSS_ONLINE) return true;
    return false;
}

// Null also for an id that is reserved but not in use: create_css fills the slot late and
// css_release_work_fn empties it early.
cgroup_subsys_state* css_from_id(int id, cgroup_subsys* ss) {
    return static_cast<cgroup_subsys_state*>(idr_find(&ss->css_idr, id));
}

cgroup_subsys_state* css_tryget_online_from_dir(dentry* d, cgroup_subsys* ss) {
    kernfs_node* kn = kernfs_node_from_dentry(d);
    // A directory from another file system gives -EBADF; a group without an online state for ss
    // gives -ENOENT. On success the caller owns a reference.
    if (!kn || kernfs_type(kn) != KERNFS_DIR || kn->dir.root->syscall_ops != &cgroup_kf_syscall_ops)
        return ERR_PTR<cgroup_subsys_state>(-EBADF);
    rcu_read_guard rcu;
    auto* cgrp = static_cast<cgroup*>(rcu_dereference(kn->priv));
    cgroup_subsys_state* css = cgrp ? cgroup_css(cgrp, ss) : nullptr;
    if (!css || !css_tryget_online(css)) return ERR_PTR<cgroup_subsys_state>(-ENOENT);
    return css;
}

// ---- group operations from files and directories ----

// Takes cgroup_mutex with the node's active protection broken; null when
// the group is no longer live.
cgroup* cgroup_kn_lock_live(kernfs_node* kn) {
    cgroup* cgrp = kn_to_cgroup(kn);
    // The group is pinned first, since the node may be removed once its protection is broken.
    // Protection is broken before the mutex is taken because cgroup_destroy_locked removes the
    // directory with cgroup_mutex held and waits for active users: a handler waiting for that
    // mutex would deadlock with it.
    if (!cgroup_tryget(cgrp)) return nullptr;
    kernfs_break_active_protection(kn);
    mutex_lock(&cgroup_mutex);
    if (!cgroup_is_dead(cgrp)) return cgrp;
    cgroup_kn_unlock(kn);
    return nullptr;
}

void cgroup_kn_unlock(kernfs_node* kn) {
    // Still valid after a removal: the reference from cgroup_kn_lock_live keeps
    // css_release_work_fn from clearing the node's priv. That reference is dropped last, as it may
    // be the final one.
    cgroup* cgrp = kn_to_cgroup(kn);
    mutex_unlock(&cgroup_mutex);
    kernfs_unbreak_active_protection(kn);
    cgroup_put(cgrp);
}

// ---- controller states ----

namespace {

void css_free_work_fn(work_item* work) {
    auto* css = container_of(work, cgroup_subsys_state, destroy_work);
    cgroup_subsys* ss = css->ss;
    cgroup* cgrp = css->cgrp;
    percpu_ref_exit(&css->refcnt);
    if (ss) {
        // Saved first, because css_free releases the memory that holds them. The parent's
        // reference goes after the child is freed, so a controller can still use the parent state
        // in css_free.
        cgroup_subsys_state* parent = css->parent;
        int id = css->id;
        ss->css_free(css);
        idr_remove(&ss->css_idr, id);
        cgroup_put(cgrp);
        if (parent) css_put(parent);
        return;
    }
    // The group's own state: the group goes with it.
    cgroup_pidlist_destroy_all(cgrp);
    // The work item lives inside the group, so it must have finished before the group is freed.
    cancel_work_sync(&cgrp->release_agent_work);
    if (cgroup_parent(cgrp)) {
        atomic_dec(&cgrp->root->nr_cgrps);
        // Pairs with the reference taken in cgroup_mkdir, which keeps a parent allocated for as
        // long as any child is.
        cgroup_put(cgroup_parent(cgrp));
        kernfs_put(cgrp->kn);
        kfree(cgrp);
    } else {
        // The top group: the whole hierarchy goes.
        cgroup_destroy_root(cgrp->root);
    }
}

void css_free_rcu_fn(rcu_callback* head) {
    auto* css = container_of(head, cgroup_subsys_state, rcu_head);
    // Freeing may sleep and an RCU callback may not, hence the work item. destroy_work is reused
    // by the offline, release and free stages, each of which is queued only after the one before
    // it is through with it.
    INIT_WORK(&css->destroy_work, css_free_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void css_release_work_fn(work_item* work) {
    auto* css = container_of(work, cgroup_subsys_state, destroy_work);
    cgroup_subsys* ss = css->ss;
    cgroup* cgrp = css->cgrp;
    mutex_lock(&cgroup_mutex);
    // Set before the unlink, so a walk standing on this state knows not to trust its sibling
    // pointer.
    css->flags |= CSS_RELEASED;
    list_del_rcu(&css->sibling);
    if (ss) {
        // Lookups find null from now on, but the id stays taken until css_free_work_fn, so it
        // cannot be given to a new state in the meantime.
        idr_replace(&ss->css_idr, nullptr, css->id);
        if (ss->css_released) ss->css_released(css);
    } else {
        idr_remove(&cgrp->root->cgroup_idr, cgrp->id);
        cgrp->id = -1;
        // The directory no longer leads to the group.
        if (cgrp->kn) RCU_INIT_POINTER(cgrp->kn->priv, nullptr);
    }
    mutex_unlock(&cgroup_mutex);
    // Walkers under rcu_read_lock may still stand on this state, so the memory has to outlast
    // them.
    call_rcu(&css->rcu_head, css_free_rcu_fn);
}

int online_css(cgroup_subsys_state* css) {
    cgroup_subsys* ss = css->ss;
    int ret = ss->css_online ? ss->css_online(css) : 0;
    if (!ret) {
        css->flags |= CSS_ONLINE;
        // Published only after the controller's css_online has succeeded, so cgroup_css does not
        // return a state that its controller has not finished setting up.
        rcu_assign_pointer(css->cgrp->subsys[ss->id], css);
    }
    return ret;
}

void offline_css(cgroup_subsys_state* css) {
    cgroup_subsys* ss = css->ss;
    // A state whose css_online failed never got the flag, and its controller is not asked to undo
    // what did not happen.
    if (!(css->flags & CSS_ONLINE)) return;
    if (ss->css_offline) ss->css_offline(css);
    css->flags &= ~CSS_ONLINE;
    RCU_INIT_POINTER(css->cgrp->subsys[ss->id], nullptr);
    wake_up_all(&css->cgrp->offline_waitq);
}

void css_killed_work_fn(work_item* work) {
    auto* css = container_of(work, cgroup_subsys_state, destroy_work);
    mutex_lock(&cgroup_mutex);
    offline_css(css);
    mutex_unlock(&cgroup_mutex);
    // Drops the reference kill_css took; if it is the last one, css_release starts the next stage.
    css_put(css);
}

void css_killed_ref_fn(percpu_ref* ref) {
    auto* css = container_of(ref, cgroup_subsys_state, refcnt);
    INIT_WORK(&css->destroy_work, css_killed_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

}  // namespace

// Runs where the last reference is dropped, possibly in a context that cannot sleep. The real work
// takes cgroup_mutex and so goes to the queue.
void css_release(percpu_ref* ref) {
    auto* css = container_of(ref, cgroup_subsys_state, refcnt);
    INIT_WORK(&css->destroy_work, css_release_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

// Clears the whole embedded state, so css_alloc must not rely on values it stored there. The state
// keeps its parent pinned until it is freed.
void init_and_link_css(cgroup_subsys_state* css, cgroup_subsys* ss, cgroup* cgrp) {
    memset(css, 0, sizeof(*css));
    css->cgrp = cgrp;
    css->ss = ss;
    INIT_LIST_HEAD(&css->sibling);
    INIT_LIST_HEAD(&css->children);
    css->serial_nr = css_serial_nr_next++;
    if (cgroup_parent(cgrp)) {
        css->parent = cgroup_css(cgroup_parent(cgrp), ss);
        css_get(css->parent);
    }
}

int create_css(cgroup* cgrp, cgroup_subsys* ss, bool visible) {
    cgroup* parent = cgroup_parent(cgrp);
    cgroup_subsys_state* parent_css = cgroup_css(parent, ss);
    // The controller allocates its own structure and returns the state inside it, or an error
    // pointer.
    cgroup_subsys_state* css = ss->css_alloc(parent_css);
    if (IS_ERR(css)) return PTR_ERR(css);
    init_and_link_css(css, ss, cgrp);
    cgroup_get(cgrp);
    int err = percpu_ref_init(&css->refcnt, css_release, 0, GFP_KERNEL);
    if (err) goto err_free_css;
    // Reserves an id from 2 upward with a null entry, so css_from_id cannot return the state
    // before it is set up; the entry is filled in below.
    err = idr_alloc(&ss->css_idr, nullptr, 2, 0, GFP_KERNEL);
    if (err < 0) goto err_free_percpu_ref;
    css->id = err;
    // A state made just because another controller depends on it gets no files, so users do not
    // see it.
    if (visible) {
        err = css_populate_dir(css, nullptr);
        if (err) goto err_free_id;
    }
    idr_replace(&ss->css_idr, css, css->id);
    list_add_tail_rcu(&css->sibling, &parent_css->children);
    err = online_css(css);
    if (err) goto err_list_del;
    if (ss->broken_hierarchy && !ss->warned_broken_hierarchy && cgroup_parent(parent)) {
        pr_warn("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has incomplete hierarchy support. "
                "Nested cgroups may change behavior in the future.\n",
                current->comm, current->pid, ss->name);
        if (!strcmp(ss->name, "memory")) pr_warn("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n");
        ss->warned_broken_hierarchy = true;
    }
    return 0;

err_list_del:
    list_del_rcu(&css->sibling);
    css_clear_dir(css, nullptr);
err_free_id:
    idr_remove(&ss->css_idr, css->id);
err_free_percpu_ref:
    percpu_ref_exit(&css->refcnt);
err_free_css:
    // Released through the normal path would need the reference; free here.
    if (css->parent) css_put(css->parent);
    cgroup_put(cgrp);
    ss->css_free(css);
    return err;
}

// Starts the removal and returns at once; the remaining stages run from the work queue. The files
// go first, so no new file operation can reach the state.
void kill_css(cgroup_subsys_state* css) {
    // Already on its way out (disabled for the children, then rmdir).
    if (read_once(css->refcnt.percpu_word) & __PERCPU_REF_DEAD) return;
    css_clear_dir(css, nullptr);
    // Kept until css_killed_work_fn has run.
    css_get(css);
    // The confirmation comes when all processors see the reference as killed. From then on
    // css_tryget_online fails everywhere, and the controller can be told to go offline without new
    // users turning up.
    percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);
}

// ---- mkdir, rmdir, rename ----

void init_cgroup_housekeeping(cgroup* cgrp) {
    INIT_LIST_HEAD(&cgrp->self.sibling);
    INIT_LIST_HEAD(&cgrp->self.children);
    INIT_LIST_HEAD(&cgrp->cset_links);
    INIT_LIST_HEAD(&cgrp->pidlists);
    mutex_init(&cgrp->pidlist_mutex);
    cgrp->self.cgrp = cgrp;
    // A group's self state has no controller and does not pass through online_css, so the flag is
    // set by hand. cgroup_destroy_locked clears it, which is what makes the group count as dead.
    cgrp->self.flags |= CSS_ONLINE;
    for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) INIT_LIST_HEAD(&cgrp->e_csets[ssid]);
    init_waitqueue_head(&cgrp->offline_waitq);
    INIT_WORK(&cgrp->release_agent_work, cgroup_release_agent);
}

// Repeats until nothing changes, since a dependency may bring in others. If controller 3 is asked
// for and depends on 1, the mask grows from {3} to {1, 3} and the next round confirms it. If the
// parent does not give 1, it is masked out again and the result stays {3}.
unsigned cgroup_calc_child_subsys_mask(cgroup* cgrp, unsigned subtree_control) {
    cgroup* parent = cgroup_parent(cgrp);
    unsigned cur = subtree_control;
    while (true) {
        unsigned new_ss_mask = cur;
        cgroup_subsys* ss;
        int ssid;
        for_each_subsys(ss, ssid) if (cur & (1u << ssid)) new_ss_mask |= ss->depends_on;
        // Limited to what the parent gives, or at the top to what is bound.
        if (parent) new_ss_mask &= parent->child_subsys_mask;
        else new_ss_mask &= cgrp->root->subsys_mask;
        if (new_ss_mask == cur) break;
        cur = new_ss_mask;
    }
    return cur;
}

void cgroup_refresh_child_subsys_mask(cgroup* cgrp) {
    cgrp->child_subsys_mask = cgroup_calc_child_subsys_mask(cgrp, cgrp->subtree_control);
}

namespace {

int cgroup_mkdir(kernfs_node* parent_kn, const char* name, u16 mode) {
    // A newline in a name would split the group's path in listings that print one path per line.
    if (strchr(name, '\n')) return -EINVAL;
    cgroup* parent = cgroup_kn_lock_live(parent_kn);
    if (!parent) return -ENODEV;
    cgroup_root* root = parent->root;
    int ret;
    kernfs_node* kn;
    cgroup_subsys* ss;
    int ssid;
    auto* cgrp = static_cast<cgroup*>(kzalloc(sizeof(cgroup), GFP_KERNEL));
    if (!cgrp) {
        ret = -ENOMEM;
        goto out_unlock;
    }
    ret = percpu_ref_init(&cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
    if (ret) goto out_free_cgrp;
    // Reserved with a null entry until the group is linked below, so a lookup by id does not meet
    // a half-built group.
    cgrp->id = idr_alloc(&root->cgroup_idr, nullptr, 2, 0, GFP_KERNEL);
    if (cgrp->id < 0) {
        ret = -ENOMEM;
        goto out_cancel_ref;
    }
    init_cgroup_housekeeping(cgrp);
    cgrp->self.parent = &parent->self;
    cgrp->root = root;
    // Settings are inherited once, at creation; later changes in the parent do not reach this
    // group.
    if (notify_on_release(parent)) set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags)) set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);

    kn = kernfs_create_dir(parent->kn, name, mode, cgrp);
    if (IS_ERR(kn)) {
        ret = PTR_ERR(kn);
        goto out_free_id;
    }
    cgrp->kn = kn;
    // The group holds its node until it is freed.
    kernfs_get(kn);
    cgrp->self.serial_nr = css_serial_nr_next++;
    list_add_tail_rcu(&cgrp->self.sibling, &cgroup_parent(cgrp)->self.children);
    atomic_inc(&root->nr_cgrps);
    cgroup_get(parent);
    idr_replace(&root->cgroup_idr, cgrp, cgrp->id);

    // The group is linked and counted by now, so failures from here on go through
    // cgroup_destroy_locked. The earlier labels only free what nobody else can see yet.
    ret = cgroup_kn_set_ugid(kn);
    if (ret) goto out_destroy;
    ret = css_populate_dir(&cgrp->self, nullptr);
    if (ret) goto out_destroy;
    for_each_subsys(ss, ssid) {
        if (!(parent->child_subsys_mask & (1u << ssid))) continue;
        // child_subsys_mask decides which states exist, subtree_control which of them show their
        // files. A controller in the first alone is there as a dependency.
        ret = create_css(cgrp, ss, parent->subtree_control & (1u << ssid));
        if (ret) goto out_destroy;
    }
    // A legacy group enables for its children what its parent does.
    if (!cgroup_on_dfl(cgrp)) {
        cgrp->subtree_control = parent->subtree_control;
        cgroup_refresh_child_subsys_mask(cgrp);
    }
    // Comes last, once ownership, files and states are complete, so the directory is shown as a
    // whole.
    kernfs_activate(kn);
    ret = 0;
    goto out_unlock;

out_free_id:
    idr_remove(&root->cgroup_idr, cgrp->id);
out_cancel_ref:
    percpu_ref_exit(&cgrp->self.refcnt);
out_free_cgrp:
    kfree(cgrp);
out_unlock:
    cgroup_kn_unlock(parent_kn);
    return ret;

out_destroy:
    ignore_result(cgroup_destroy_locked(cgrp));
    goto out_unlock;
}

int cgroup_rmdir(kernfs_node* kn) {
    cgroup* cgrp = cgroup_kn_lock_live(kn);
    // Already on its way out.
    if (!cgrp) return 0;
    // An extra reference for the way out: destroying the group kills its base reference, while
    // cgroup_kn_unlock still has to reach the group through the node.
    cgroup_get(cgrp);
    int ret = cgroup_destroy_locked(cgrp);
    cgroup_kn_unlock(kn);
    cgroup_put(cgrp);
    return ret;
}

int cgroup_rename(kernfs_node* kn, kernfs_node* new_parent, const char* new_name_str) {
    cgroup* cgrp = kn_to_cgroup(kn);
    if (kernfs_type(kn) != KERNFS_DIR) return -ENOTDIR;
    // A group may change its name but not its place: another parent gives -EIO, and the default
    // hierarchy allows no renaming at all.
    if (kn->parent != new_parent) return -EIO;
    if (cgroup_on_dfl(cgrp)) return -EPERM;
    // Both nodes' protection is broken before cgroup_mutex is taken, in the same order of locking
    // as cgroup_kn_lock_live, and restored in reverse.
    kernfs_break_active_protection(new_parent);
    kernfs_break_active_protection(kn);
    mutex_lock(&cgroup_mutex);
    int ret = kernfs_rename_ns(kn, new_parent, new_name_str, nullptr);
    mutex_unlock(&cgroup_mutex);
    kernfs_unbreak_active_protection(kn);
    kernfs_unbreak_active_protection(new_parent);
    return ret;
}

}  // namespace

// Its address also serves as a mark: cgroupstats_build and css_tryget_online_from_dir compare
// against it to recognize a cgroup directory.
constexpr kernfs_dir_ops cgroup_kf_syscall_ops = {
    .remount_fs = cgroup_remount,
    .show_options = cgroup_show_options,
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
    .rename = cgroup_rename,
};

// cgroup_mutex held.
int cgroup_destroy_locked(cgroup* cgrp) {
    // A group with tasks, or with live children, stays.
    down_read(&css_set_rwsem);
    // Empty means no set is linked to the group. A set lives as long as anything references it, so
    // -EBUSY can outlast the last task for a moment.
    bool empty = list_empty(&cgrp->cset_links);
    up_read(&css_set_rwsem);
    if (!empty) return -EBUSY;
    if (css_has_online_children(&cgrp->self)) return -EBUSY;
    // No task may join and no child be made from here on.
    cgrp->self.flags &= ~CSS_ONLINE;
    for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
        cgroup_subsys_state* css = cgroup_css(cgrp, cgroup_subsys_table[ssid]);
        if (css) kill_css(css);
    }
    // The group holds its own reference on the node, so cgrp->kn remains valid until
    // css_free_work_fn drops it.
    kernfs_remove(cgrp->kn);
    // Comes after this group lost its online flag, or the parent would still seem to have a live
    // child and its agent would not be started.
    check_for_release(cgroup_parent(cgrp));
    // Drops the base reference. css_release follows once the remaining holders, such as child
    // groups and controller states, have let go.
    percpu_ref_kill(&cgrp->self.refcnt);
    return 0;
}

// ---- enabling controllers on the default hierarchy ----

namespace {

// Takes words such as "+memory -cpu". Parsing needs no lock and comes first, so a malformed
// request fails before anything is touched.
ssize_t cgroup_subtree_control_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) {
    unsigned enable = 0, disable = 0;
    char* tok;
    buf = strim(buf);
    while ((tok = strsep(&buf, " ")) != nullptr) {
        if (!*tok) continue;
        cgroup_subsys* ss;
        int ssid;
        bool found = false;
        for_each_subsys(ss, ssid) {
            // The sign is skipped for the comparison, so a lone "+" matches no name and ends in
            // -EINVAL, like an unknown, disabled or inhibited controller.
            if (ss->disabled || strcmp(tok + 1, ss->name) || (cgrp_dfl_root_inhibit_ss_mask & (1u << ssid)))
                continue;
            if (*tok == '+') {
                enable |= 1u << ssid;
                // The last mention wins: "+memory -memory" is a request to disable.
                disable &= ~(1u << ssid);
            } else if (*tok == '-') {
                disable |= 1u << ssid;
                enable &= ~(1u << ssid);
            } else {
                return -EINVAL;
            }
            found = true;
            break;
        }
        if (!found) return -EINVAL;
    }
    cgroup* cgrp = cgroup_kn_lock_live(of->kn);
    if (!cgrp) return -ENODEV;
    int ret = 0;
    cgroup_subsys* ss;
    int ssid;
    cgroup_subsys_state* child;
    unsigned old_sc, new_sc, old_ss, new_ss, css_enable, css_disable;
    for_each_subsys(ss, ssid) {
        if (enable & (1u << ssid)) {
            // Already enabled, so the bit is dropped. A request made up of such bits succeeds
            // without changing anything.
            if (cgrp->subtree_control & (1u << ssid)) {
                enable &= ~(1u << ssid);
                continue;
            }
            // A group can hand on only what it has: the controller must be bound to the default
            // hierarchy and, below the top, be enabled in the parent.
            if (!(cgrp_dfl_root.subsys_mask & (1u << ssid)) ||
                (cgroup_parent(cgrp) && !(cgroup_parent(cgrp)->subtree_control & (1u << ssid)))) {
                ret = -ENOENT;
                goto out_unlock;
            }
        } else if (disable & (1u << ssid)) {
            if (!(cgrp->subtree_control & (1u << ssid))) {
                disable &= ~(1u << ssid);
                continue;
            }
            // Disabling works from the bottom up: a live child that still hands the controller to
            // its own children blocks it with -EBUSY.
            for (child = css_next_child(nullptr, &cgrp->self); child; child = css_next_child(child, &cgrp->self)) {
                if ((child->flags & CSS_ONLINE) && (child->cgrp->subtree_control & (1u << ssid))) {
                    ret = -EBUSY;
                    goto out_unlock;
                }
            }
        }
    }
    if (!enable && !disable) goto out_unlock;
    // A group with tasks has no children's controllers to hand out.
    if (enable && cgroup_parent(cgrp) && !list_empty(&cgrp->cset_links)) {
        ret = -EBUSY;
        goto out_unlock;
    }
    old_sc = cgrp->subtree_control;
    old_ss = cgrp->child_subsys_mask;
    new_sc = (old_sc | enable) & ~disable;
    new_ss = cgroup_calc_child_subsys_mask(cgrp, new_sc);
    // States to create, dependencies included. Enabling 3, which needs 1, from an empty mask gives
    // {1, 3}; enabling 1 later creates nothing, because its state exists and only its files are
    // missing. Adding the set to enable lets the loops below, and the undo path, cover the
    // dependencies too.
    css_enable = ~old_ss & new_ss;
    css_disable = old_ss & ~new_ss;
    enable |= css_enable;
    // A child still dying with a state we are about to create: wait for it.
    for_each_subsys(ss, ssid) {
        if (!(css_enable & (1u << ssid))) continue;
        for (child = css_next_child(nullptr, &cgrp->self); child; child = css_next_child(child, &cgrp->self)) {
            cgroup_subsys_state* dying = rcu_dereference_raw(child->cgrp->subsys[ssid]);
            if (!(child->flags & CSS_ONLINE) || !dying) continue;
            if (dying->flags & CSS_ONLINE) continue;
            cgroup* c = child->cgrp;
            DEFINE_WAIT(wait);
            prepare_to_wait(&c->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
            cgroup_get(c);
            cgroup_kn_unlock(of->kn);
            schedule();
            finish_wait(&c->offline_waitq, &wait);
            cgroup_put(c);
            return cgroup_restart_syscall();
        }
    }
    // Set before the states are made: create_css is told by subtree_control whether to show files,
    // and cgroup_get_e_css_locked finds effective states through child_subsys_mask.
    cgrp->subtree_control = new_sc;
    cgrp->child_subsys_mask = new_ss;
    // New states in every live child, or only the files of kept ones.
    for_each_subsys(ss, ssid) {
        if (!(enable & (1u << ssid))) continue;
        for (child = css_next_child(nullptr, &cgrp->self); child; child = css_next_child(child, &cgrp->self)) {
            if (!(child->flags & CSS_ONLINE)) continue;
            if (css_enable & (1u << ssid)) ret = create_css(child->cgrp, ss, cgrp->subtree_control & (1u << ssid));
            else ret = css_populate_dir(cgroup_css(child->cgrp, ss), nullptr);
            if (ret) goto err_undo_css;
        }
    }
    // Tasks move to sets with the new states before any state is killed below, so the controllers
    // being switched off no longer have them.
    ret = cgroup_update_dfl_csses(cgrp);
    if (ret) goto err_undo_css;
    for_each_subsys(ss, ssid) {
        if (!(disable & (1u << ssid))) continue;
        for (child = css_next_child(nullptr, &cgrp->self); child; child = css_next_child(child, &cgrp->self)) {
            if (!(child->flags & CSS_ONLINE)) continue;
            cgroup_subsys_state* css = cgroup_css(child->cgrp, ss);
            if (!css) continue;
            if (css_disable & (1u << ssid)) {
                kill_css(css);
            } else {
                // Still needed as a dependency, so the state stays and loses its files. Users can
                // no longer adjust it, and css_reset lets the controller drop what they had
                // configured.
                css_clear_dir(css, nullptr);
                if (ss->css_reset) ss->css_reset(css);
            }
        }
    }
    kernfs_activate(cgrp->kn);
    ret = 0;
out_unlock:
    cgroup_kn_unlock(of->kn);
    return ret ? ret : static_cast<ssize_t>(nbytes);

err_undo_css:
    // The masks go back first, then the states made here are killed and files that were merely
    // added are removed. Children the loop had not reached have no state and are skipped.
    cgrp->subtree_control = old_sc;
    cgrp->child_subsys_mask = old_ss;
    for_each_subsys(ss, ssid) {
        if (!(enable & (1u << ssid))) continue;
        for (child = css_next_child(nullptr, &cgrp->self); child; child = css_next_child(child, &cgrp->self)) {
            cgroup_subsys_state* css = cgroup_css(child->cgrp, ss);
            if (!css) continue;
            if (css_enable & (1u << ssid)) kill_css(css);
            else css_clear_dir(css, nullptr);
        }
    }
    goto out_unlock;
}

}  // namespace

// Moves every task of cgrp's subtree to the sets its groups' controllers
// now call for.
int cgroup_update_dfl_csses(cgroup* cgrp) {
    LIST_HEAD(preloaded_csets);
    int ret;
    down_read(&css_set_rwsem);
    for (cgroup_subsys_state* css = css_next_descendant_pre(nullptr, &cgrp->self); css;
         css = css_next_descendant_pre(css, &cgrp->self)) {
        // The masks of cgrp decide what its children get, not its own states, so its own sets are
        // left alone.
        if (css == &cgrp->self) continue;
        cset_cgroup_link* link;
        list_for_each_entry(link, &css->cgrp->cset_links, cset_link)
            cgroup_migrate_add_src(link->cset, css->cgrp, &preloaded_csets);
    }
    up_read(&css_set_rwsem);
    // The null destination sends each set to its own default group: tasks keep their place in the
    // tree and just the states in their sets change.
    ret = cgroup_migrate_prepare_dst(nullptr, &preloaded_csets);
    if (ret) goto out_finish;
    while (true) {
        task_struct* task = nullptr;
        down_read(&css_set_rwsem);
        css_set* src_cset;
        list_for_each_entry(src_cset, &preloaded_csets, mg_preload_node) {
            // The preload list holds destinations too, appended behind the sources. They carry no
            // mg_src_cgrp and are skipped, as are sources already emptied.
            if (!src_cset->mg_src_cgrp || list_empty(&src_cset->tasks)) continue;
            task = list_first_entry(&src_cset->tasks, task_struct, cg_list)->group_leader;
            // Keeps the task alive after the semaphore is released, which cgroup_migrate needs for
            // writing.
            get_task_struct(task);
            break;
        }
        up_read(&css_set_rwsem);
        if (!task) break;
        css_set* before = task->cgroups;
        ret = cgroup_migrate(before->mg_src_cgrp ? before->mg_src_cgrp : cgrp, task, true);
        bool stuck = task->cgroups == before;
        put_task_struct(task);
        if (ret) {
            pr_warn("cgroup: failed to update controllers for the default hierarchy (%d), further operations may "
                    "crash or hang\n", ret);
            break;
        }
        if (stuck) {
            pr_warn("cgroup: update_dfl_csses failed to make progress, aborting in inconsistent state\n");
            break;
        }
    }
out_finish:
    cgroup_migrate_finish(&preloaded_csets);
    return ret;
}

// ---- release notification ----

// css_set_rwsem or cgroup_mutex held.
void check_for_release(cgroup* cgrp) {
    // Queues the agent only if the group asks for it, is not being removed, and neither it nor its
    // subtree has anything left. The null test covers a caller passing the parent of a top group.
    // The work is queued because callers hold locks that the agent's start must not run under.
    if (cgrp && notify_on_release(cgrp) && !cgroup_is_dead(cgrp) && !cgrp->populated_cnt &&
        !css_has_online_children(&cgrp->self))
        schedule_work(&cgrp->release_agent_work);
}

void cgroup_release_agent(work_item* work) {
    cgroup* cgrp = container_of(work, cgroup, release_agent_work);
    char* pathbuf = static_cast<char*>(kzalloc(PATH_MAX_CG, GFP_KERNEL));
    char* agentbuf = static_cast<char*>(kzalloc(PATH_MAX_CG, GFP_KERNEL));
    if (!pathbuf || !agentbuf) goto out;
    {
        // Held while the group's path and the agent's are copied out, and released at the end of
        // the block, so the helper is not started with cgroup_mutex held.
        mutex_guard g(&cgroup_mutex);
        spin_lock(&release_agent_path_lock);
        strlcpy(agentbuf, cgrp->root->release_agent_path, PATH_MAX_CG);
        spin_unlock(&release_agent_path_lock);
        if (!agentbuf[0]) goto out;
        char* path = cgroup_path(cgrp, pathbuf, PATH_MAX_CG);
        if (!path) goto out;
        // cgroup_path may return a pointer into the middle of the buffer. The text is shifted to
        // the front with its terminating zero; source and target can overlap, hence memmove.
        if (path != pathbuf) memmove(pathbuf, path, strlen(path) + 1);
    }
    {
        char* argv[] = {agentbuf, pathbuf, nullptr};
        char home[] = "HOME=/";
        char pathenv[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
        char* envp[] = {home, pathenv, nullptr};
        // Waits until the program has been started, not until it ends. The argument buffers are no
        // longer needed by then and can be freed below.
        ignore_result(call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC));
    }
out:
    // Reached from the failed allocations as well; kfree accepts null, so one missing buffer needs
    // no case of its own.
    kfree(agentbuf);
    kfree(pathbuf);
}
