// Control groups: the sets of controller states tasks point to, how tasks
// get a set at fork and drop it at exit, and how they move between groups
// (the migration with its controller callbacks and rollback).
#include <ulvek/bug.h>
#include <ulvek/cgroup.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/task_list.h>

#include "internal.h"

// Tasks share reference-counted sets, one for a given combination of groups and controller states,
// so a task needs one pointer to reach them all. Fork puts the child on the forking task's set,
// exit returns the task to init_css_set, and a move swaps the pointer for a set looked up or built
// for the destination. A move runs under cgroup_mutex: cgroup_migrate_add_src collects source
// sets, cgroup_migrate_prepare_dst pairs them with destinations, cgroup_migrate moves the tasks,
// and cgroup_migrate_finish must follow on success and failure alike. css_set_rwsem guards the
// hash table, the task lists and the links between sets and groups.
constinit css_set init_css_set = {
    .refcount = ATOMIC_INIT(1),
    .hlist = {},
    .tasks = LIST_HEAD_INIT(init_css_set.tasks),
    .mg_tasks = LIST_HEAD_INIT(init_css_set.mg_tasks),
    .cgrp_links = LIST_HEAD_INIT(init_css_set.cgrp_links),
    .dfl_cgrp = &cgrp_dfl_root.cgrp,
    .subsys = {},
    .mg_preload_node = LIST_HEAD_INIT(init_css_set.mg_preload_node),
    .mg_node = LIST_HEAD_INIT(init_css_set.mg_node),
    .mg_src_cgrp = nullptr,
    .mg_dst_cset = nullptr,
    .e_cset_node = {},
    .rcu_head = {},
};

constinit hash_list_head css_set_table[CSS_SET_TABLE_SIZE] = {};
// Starts at one for init_css_set, which css_set_hash_init_css_set puts in the table without
// counting it again.
constinit int css_set_count = 1;

namespace {

// Keeps the top 7 bits of a 32-bit product, so the index runs from 0 to 127 (a product of
// 0x80000000 gives 64). Just the state pointers go in: sets with equal states but different groups
// share a bucket and are told apart by compare_css_sets.
unsigned long css_set_hash(cgroup_subsys_state* const css[]) {
    unsigned long key = 0;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) key += reinterpret_cast<unsigned long>(css[i]);
    key = key ^ (key >> 16);
    return static_cast<u32>(key * 0x9E370001u) >> 25;
}

void free_css_set_rcu(rcu_callback* head) { kfree(container_of(head, css_set, rcu_head)); }

// css_set_rwsem held for writing.
void put_css_set_locked(css_set* cset) {
    if (!atomic_dec_and_test(&cset->refcount)) return;
    // Unhashed in the same write-locked section that took the count to zero, so a lookup under the
    // semaphore cannot hand out a set that is being torn down.
    hlist_del(&cset->hlist);
    css_set_count--;
    for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) list_del(&cset->e_cset_node[ssid]);
    cset_cgroup_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &cset->cgrp_links, cgrp_link) {
        list_del(&link->cset_link);
        list_del(&link->cgrp_link);
        // A group that lost its last set has no tasks left.
        if (list_empty(&link->cgrp->cset_links)) {
            // The count has to drop first: check_for_release does nothing while populated_cnt is
            // nonzero.
            cgroup_update_populated(link->cgrp, false);
            check_for_release(link->cgrp);
        }
        kfree(link);
    }
    // Tasks publish their set pointer through RCU, so a reader may still be looking at this set;
    // the memory goes after a grace period.
    call_rcu(&cset->rcu_head, free_css_set_rcu);
}

// Whether cset is the set a task of old_cset gets by moving into new_cgrp
// with the states template.
bool compare_css_sets(css_set* cset, css_set* old_cset, cgroup* new_cgrp, cgroup_subsys_state* const* tmpl) {
    if (memcmp(tmpl, cset->subsys, sizeof(cset->subsys))) return false;
    // Equal states do not prove equal groups on the default hierarchy: two children without
    // controllers of their own both use their ancestor's states. The group itself is therefore
    // compared too.
    cgroup* new_dfl = cgroup_on_dfl(new_cgrp) ? new_cgrp : old_cset->dfl_cgrp;
    if (new_dfl != cset->dfl_cgrp) return false;
    // Both link lists run in hierarchy creation order.
    list_link* l1 = &cset->cgrp_links;
    list_link* l2 = &old_cset->cgrp_links;
    // Walks both lists in step, one link per hierarchy. With old_cset in A1 and B1 and new_cgrp
    // being B2, a candidate in A1 and B2 passes, while one in A2 and B2 fails at the first pair.
    // Lists of different length do not match.
    while (true) {
        l1 = l1->next;
        l2 = l2->next;
        if (l1 == &cset->cgrp_links) return l2 == &old_cset->cgrp_links;
        if (l2 == &old_cset->cgrp_links) return false;
        cgroup* c1 = container_of(l1, cset_cgroup_link, cgrp_link)->cgrp;
        cgroup* c2 = container_of(l2, cset_cgroup_link, cgrp_link)->cgrp;
        if (c1->root == new_cgrp->root) {
            if (c1 != new_cgrp) return false;
        } else if (c1 != c2) {
            return false;
        }
    }
}

// Fills tmpl even when nothing is found; find_css_set then copies it into the new set. Controllers
// bound to cgrp's hierarchy take their state from cgrp, the others keep the one in old_cset.
css_set* find_existing_css_set(css_set* old_cset, cgroup* cgrp, cgroup_subsys_state** tmpl) {
    cgroup_root* root = cgrp->root;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        cgroup_subsys* ss = cgroup_subsys_table[i];
        if (root->subsys_mask & (1u << i)) tmpl[i] = cgroup_get_e_css_locked(cgrp, ss);
        else tmpl[i] = old_cset->subsys[i];
    }
    unsigned long key = css_set_hash(tmpl);
    for (hash_list_link* n = css_set_table[key].first; n; n = n->next) {
        css_set* cset = container_of(n, css_set, hlist);
        if (compare_css_sets(cset, old_cset, cgrp, tmpl)) return cset;
    }
    return nullptr;
}

// The set a task of old_cset gets in cgrp, referenced; null without memory.
css_set* find_css_set(css_set* old_cset, cgroup* cgrp) {
    cgroup_subsys_state* tmpl[CGROUP_SUBSYS_COUNT] = {};
    down_read(&css_set_rwsem);
    css_set* cset = find_existing_css_set(old_cset, cgrp, tmpl);
    // Referenced before the semaphore is dropped, or the last user could free the set in between.
    if (cset) get_css_set(cset);
    up_read(&css_set_rwsem);
    if (cset) return cset;

    // The allocations may sleep, so they run with the semaphore released. Everything that can fail
    // is done before the write-locked part below, which then links the set without an error path.
    cset = static_cast<css_set*>(kzalloc(sizeof(css_set), GFP_KERNEL));
    if (!cset) return nullptr;
    LIST_HEAD(tmp_links);
    if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links)) {
        kfree(cset);
        return nullptr;
    }
    atomic_set(&cset->refcount, 1);
    INIT_LIST_HEAD(&cset->cgrp_links);
    INIT_LIST_HEAD(&cset->tasks);
    INIT_LIST_HEAD(&cset->mg_tasks);
    INIT_LIST_HEAD(&cset->mg_preload_node);
    INIT_LIST_HEAD(&cset->mg_node);
    INIT_HLIST_NODE(&cset->hlist);
    memcpy(cset->subsys, tmpl, sizeof(cset->subsys));

    down_write(&css_set_rwsem);
    cset_cgroup_link* link;
    // Following the old set's links copies their order into the new set, which compare_css_sets
    // relies on when it walks two sets in step.
    list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link) {
        cgroup* c = link->cgrp;
        if (c->root == cgrp->root) c = cgrp;
        link_css_set(&tmp_links, cset, c);
    }
    // One link was allocated per hierarchy and one used per link of old_cset; a leftover means
    // cgroup_root_count and the links disagree.
    BUG_ON(!list_empty(&tmp_links));
    css_set_count++;
    hlist_add_head(&cset->hlist, &css_set_table[css_set_hash(cset->subsys)]);
    for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
        list_add_tail(&cset->e_cset_node[ssid], &cset->subsys[ssid]->cgrp->e_csets[ssid]);
    up_write(&css_set_rwsem);
    return cset;
}

}  // namespace

// ---- set references and links ----

void get_css_set(css_set* cset) { atomic_inc(&cset->refcount); }

// A count of 3 drops to 2 without the semaphore. At 1 the decrement is refused and repeated under
// the write lock, so a find_css_set that got its reference first leaves the count above zero and
// the set survives.
void put_css_set(css_set* cset) {
    // Above one the count cannot reach zero here: no lock needed.
    if (atomic_add_unless(&cset->refcount, -1, 1)) return;
    down_write(&css_set_rwsem);
    put_css_set_locked(cset);
    up_write(&css_set_rwsem);
}

// The bucket follows from the state pointers held at the time of the call; replacing one
// afterwards would leave the set where a lookup does not search.
void css_set_hash_init_css_set() {
    down_write(&css_set_rwsem);
    for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) INIT_LIST_HEAD(&init_css_set.e_cset_node[ssid]);
    hlist_add_head(&init_css_set.hlist, &css_set_table[css_set_hash(init_css_set.subsys)]);
    up_write(&css_set_rwsem);
}

// Strings the links together through cset_link, the field that later hangs them on a group. On
// failure the links made so far are freed and tmp_links is empty again, so the caller has nothing
// to undo.
int allocate_cgrp_cset_links(int count, list_link* tmp_links) {
    for (int i = 0; i < count; i++) {
        auto* link = static_cast<cset_cgroup_link*>(kzalloc(sizeof(cset_cgroup_link), GFP_KERNEL));
        if (!link) {
            free_cgrp_cset_links(tmp_links);
            return -ENOMEM;
        }
        list_add(&link->cset_link, tmp_links);
    }
    return 0;
}

void free_cgrp_cset_links(list_link* links_to_free) {
    cset_cgroup_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, links_to_free, cset_link) {
        list_del(&link->cset_link);
        kfree(link);
    }
}

// Uses up one preallocated link and so cannot fail; running out is a caller's error and stops at
// the BUG_ON.
void link_css_set(list_link* tmp_links, css_set* cset, cgroup* cgrp) {
    BUG_ON(list_empty(tmp_links));
    if (cgroup_on_dfl(cgrp)) cset->dfl_cgrp = cgrp;
    cset_cgroup_link* link = container_of(tmp_links->next, cset_cgroup_link, cset_link);
    link->cset = cset;
    link->cgrp = cgrp;
    // A group gaining its first set becomes populated: sets live while
    // tasks (or a move in progress) use them.
    if (list_empty(&cgrp->cset_links)) cgroup_update_populated(cgrp, true);
    // Has to come after the emptiness test above, since it fills cset_links. It also takes the
    // link off tmp_links, so the next call finds a fresh one.
    list_move(&link->cset_link, &cgrp->cset_links);
    // Appended: the set's links stay in hierarchy creation order.
    list_add_tail(&link->cgrp_link, &cset->cgrp_links);
}

// The populated count of a group and its ancestors (css_set_rwsem held for
// writing); cgroup.populated tells pollers when it turns.
void cgroup_update_populated(cgroup* cgrp, bool populated) {
    // A group counts its own sets as one and adds one for each populated child. The first
    // populated child takes the parent from 0 to 1 and the walk goes on upward; a second takes it
    // from 1 to 2 and the walk stops there. Going down, it continues only while counts reach 0.
    do {
        bool trigger;
        if (populated) trigger = !cgrp->populated_cnt++;
        else trigger = !--cgrp->populated_cnt;
        if (!trigger) break;
        if (cgrp->populated_kn) kernfs_notify(cgrp->populated_kn);
        cgrp = cgroup_parent(cgrp);
    } while (cgrp);
}

// On the first mount ever: from now on every task sits on its set's list.
void cgroup_enable_task_cg_lists() {
    down_write(&css_set_rwsem);
    if (use_task_css_set_links) goto out;
    use_task_css_set_links = true;
    read_lock(&tasklist_lock);
    {
        task_struct *g, *p;
        for_each_process(g) for_each_thread(g, p) {
            WARN_ON_ONCE(!list_empty(&p->cg_list) || p->cgroups != &init_css_set);
            spin_lock_irq(&p->sighand->siglock);
            // A task that has already passed cgroup_exit would not be unlinked again, so exiting
            // tasks are left off the list.
            if (!(p->flags & PF_EXITING)) {
                css_set* cset = p->cgroups;
                list_add_tail(&p->cg_list, &cset->tasks);
                get_css_set(cset);
            }
            spin_unlock_irq(&p->sighand->siglock);
        }
    }
    read_unlock(&tasklist_lock);
out:
    up_write(&css_set_rwsem);
}

// ---- fork and exit ----

void cgroup_fork(task_struct* child) {
    // No reference is taken here. Being on a set's task list is what marks a task as holding one,
    // so a child with an empty cg_list has nothing to put in cgroup_exit.
    RCU_INIT_POINTER(child->cgroups, &init_css_set);
    INIT_LIST_HEAD(&child->cg_list);
}

void cgroup_post_fork(task_struct* child) {
    if (use_task_css_set_links) {
        down_write(&css_set_rwsem);
        // Read under the lock, as a move may be swapping the forking task's set. Pointer, list
        // entry and reference are then set together.
        css_set* cset = current->cgroups;
        if (list_empty(&child->cg_list) && !(child->flags & PF_EXITING)) {
            rcu_assign_pointer(child->cgroups, cset);
            list_add_tail(&child->cg_list, &cset->tasks);
            get_css_set(cset);
        }
        up_write(&css_set_rwsem);
    }
    cgroup_subsys* ss;
    int i;
    // Runs after the child has joined its set, so a controller's fork callback finds the child's
    // states in place.
    for_each_subsys(ss, i) if (ss->fork) ss->fork(child);
}

void cgroup_exit(task_struct* tsk) {
    bool put_cset = false;
    css_set* cset = nullptr;
    // The set is read under the lock: a move may be changing it.
    if (!list_empty(&tsk->cg_list)) {
        down_write(&css_set_rwsem);
        // Tested again under the lock, because the first look was made without it. A task found on
        // a list also owns a reference, which put_cset remembers for the end.
        if (!list_empty(&tsk->cg_list)) {
            cset = tsk->cgroups;
            list_del_init(&tsk->cg_list);
            put_cset = true;
        }
        up_write(&css_set_rwsem);
    }
    css_set* old = cset ? cset : tsk->cgroups;
    rcu_assign_pointer(tsk->cgroups, &init_css_set);
    cgroup_subsys* ss;
    int i;
    for_each_subsys(ss, i) if (ss->exit) ss->exit(init_css_set.subsys[i], old->subsys[i], tsk);
    // Dropped last: the exit callbacks above still read the old set's states, and this put may be
    // the one that frees it.
    if (put_cset) put_css_set(cset);
}

// ---- migration ----

void cgroup_migrate_add_src(css_set* src_cset, cgroup* dst_cgrp, list_link* preloaded_csets) {
    // Threads of a process often share a set, so the same one is offered repeatedly; a linked
    // preload node means it is already queued and referenced.
    if (!list_empty(&src_cset->mg_preload_node)) return;
    cgroup* src_cgrp = cset_cgroup_from_root(src_cset, dst_cgrp->root);
    WARN_ON(src_cset->mg_src_cgrp);
    WARN_ON(!list_empty(&src_cset->mg_tasks));
    src_cset->mg_src_cgrp = src_cgrp;
    get_css_set(src_cset);
    list_add(&src_cset->mg_preload_node, preloaded_csets);
}

// Finds or builds the destination sets before any task moves, so running out of memory here leaves
// the tasks where they were. On failure the caller still has to finish preloaded_csets.
int cgroup_migrate_prepare_dst(cgroup* dst_cgrp, list_link* preloaded_csets) {
    LIST_HEAD(csets);
    css_set *src_cset, *tmp;
    list_for_each_entry_safe(src_cset, tmp, preloaded_csets, mg_preload_node) {
        // A null dst_cgrp: each set goes to its own default-hierarchy group.
        css_set* dst_cset = find_css_set(src_cset, dst_cgrp ? dst_cgrp : src_cset->dfl_cgrp);
        if (!dst_cset) {
            cgroup_migrate_finish(&csets);
            return -ENOMEM;
        }
        // Nothing to move for this set. Two references go: the one from cgroup_migrate_add_src and
        // the one find_css_set just returned.
        if (src_cset == dst_cset) {
            src_cset->mg_src_cgrp = nullptr;
            list_del_init(&src_cset->mg_preload_node);
            put_css_set(src_cset);
            put_css_set(dst_cset);
            continue;
        }
        src_cset->mg_dst_cset = dst_cset;
        if (list_empty(&dst_cset->mg_preload_node)) list_add(&dst_cset->mg_preload_node, &csets);
        else put_css_set(dst_cset);
    }
    list_splice_tail(&csets, preloaded_csets);
    return 0;
}

void cgroup_migrate_finish(list_link* preloaded_csets) {
    css_set *cset, *tmp;
    list_for_each_entry_safe(cset, tmp, preloaded_csets, mg_preload_node) {
        // The migration fields are reset while the reference is still held, as the put may free
        // the set; otherwise a set that lives on would look like a source to the next move.
        cset->mg_src_cgrp = nullptr;
        cset->mg_dst_cset = nullptr;
        list_del_init(&cset->mg_preload_node);
        put_css_set(cset);
    }
}

int cgroup_migrate(cgroup* cgrp, task_struct* leader, bool threadgroup) {
    cgroup_taskset tset = {};
    INIT_LIST_HEAD(&tset.src_csets);
    INIT_LIST_HEAD(&tset.dst_csets);
    tset.csets = &tset.src_csets;
    cgroup_subsys_state* failed_css = nullptr;
    css_set *cset, *tmp_cset;
    int ret = 0;

    // Gather the tasks: each goes to the end of its set's migration list.
    down_write(&css_set_rwsem);
    rcu_read_lock();
    task_struct* task = leader;
    do {
        if (!list_empty(&task->cg_list) && !(task->flags & PF_EXITING)) {
            cset = task->cgroups;
            // Only sets queued as sources carry mg_src_cgrp. A task whose set is already the right
            // one was dropped from the queue by cgroup_migrate_prepare_dst and is passed over.
            if (cset->mg_src_cgrp) {
                list_move_tail(&task->cg_list, &cset->mg_tasks);
                if (list_empty(&cset->mg_node)) list_add_tail(&cset->mg_node, &tset.src_csets);
                if (list_empty(&cset->mg_dst_cset->mg_node))
                    list_move_tail(&cset->mg_dst_cset->mg_node, &tset.dst_csets);
            }
        }
        if (!threadgroup) break;
        task = next_thread(task);
    } while (task != leader);
    rcu_read_unlock();
    up_write(&css_set_rwsem);

    // Every task was exiting or already in place: success, with no controller called.
    if (list_empty(&tset.src_csets)) return 0;

    cgroup_subsys_state* css;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (!(cgrp->root->subsys_mask & (1u << i))) continue;
        css = cgroup_get_e_css_locked(cgrp, cgroup_subsys_table[i]);
        if (css->ss->can_attach) {
            tset.csets = &tset.src_csets;
            ret = css->ss->can_attach(css, &tset);
            if (ret) {
                failed_css = css;
                goto out_cancel_attach;
            }
        }
    }

    // Commit: nothing fails from here on.
    down_write(&css_set_rwsem);
    list_for_each_entry(cset, &tset.src_csets, mg_node) {
        task_struct *t, *tmp_task;
        list_for_each_entry_safe(t, tmp_task, &cset->mg_tasks, cg_list) {
            css_set* from = t->cgroups;
            css_set* to = from->mg_dst_cset;
            // The new set's reference is taken before the old one is put, and pointer and list
            // change together under the lock. The preload reference keeps the source set alive for
            // the rest of the loop, even when its last task leaves.
            get_css_set(to);
            list_del_init(&t->cg_list);
            rcu_assign_pointer(t->cgroups, to);
            list_add_tail(&t->cg_list, &to->mg_tasks);
            put_css_set_locked(from);
        }
    }
    up_write(&css_set_rwsem);

    // The tasks now hang on the destination sets, so attach callbacks have to walk those.
    tset.csets = &tset.dst_csets;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (!(cgrp->root->subsys_mask & (1u << i))) continue;
        css = cgroup_get_e_css_locked(cgrp, cgroup_subsys_table[i]);
        if (css->ss->attach) css->ss->attach(css, &tset);
    }
    ret = 0;
    goto out_release_tset;

out_cancel_attach:
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (!(cgrp->root->subsys_mask & (1u << i))) continue;
        css = cgroup_get_e_css_locked(cgrp, cgroup_subsys_table[i]);
        // Cancels just the controllers that had agreed. If 1 and 2 accept and 4 refuses, 1 and 2
        // are called and the loop stops at 4.
        if (css == failed_css) break;
        if (css->ss->cancel_attach) css->ss->cancel_attach(css, &tset);
    }
out_release_tset:
    down_write(&css_set_rwsem);
    // Serves both outcomes: after a commit the tasks wait on the destination sets, after a refusal
    // on the source sets. With the lists joined, one loop puts them back on the ordinary task
    // lists.
    list_splice_init(&tset.dst_csets, &tset.src_csets);
    list_for_each_entry_safe(cset, tmp_cset, &tset.src_csets, mg_node) {
        list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
        list_del_init(&cset->mg_node);
    }
    up_write(&css_set_rwsem);
    return ret;
}

// cgroup_mutex held.
int cgroup_attach_task(cgroup* dst_cgrp, task_struct* leader, bool threadgroup) {
    LIST_HEAD(preloaded_csets);
    down_read(&css_set_rwsem);
    rcu_read_lock();
    task_struct* task = leader;
    do {
        cgroup_migrate_add_src(task->cgroups, dst_cgrp, &preloaded_csets);
        if (!threadgroup) break;
        task = next_thread(task);
    } while (task != leader);
    rcu_read_unlock();
    up_read(&css_set_rwsem);
    int ret = cgroup_migrate_prepare_dst(dst_cgrp, &preloaded_csets);
    if (!ret) ret = cgroup_migrate(dst_cgrp, leader, threadgroup);
    cgroup_migrate_finish(&preloaded_csets);
    return ret;
}

// Puts tsk into from's groups, one hierarchy after another. A failure ends the loop, and the moves
// already made stay.
int cgroup_attach_task_all(task_struct* from, task_struct* tsk) {
    cgroup_root* root;
    int retval = 0;
    mutex_lock(&cgroup_mutex);
    for_each_root(root) {
        if (root == &cgrp_dfl_root) continue;
        down_read(&css_set_rwsem);
        cgroup* from_cgrp = task_cgroup_from_root(from, root);
        up_read(&css_set_rwsem);
        retval = cgroup_attach_task(from_cgrp, tsk, false);
        if (retval) break;
    }
    mutex_unlock(&cgroup_mutex);
    return retval;
}

int cgroup_transfer_tasks(cgroup* to, cgroup* from) {
    LIST_HEAD(preloaded_csets);
    int ret = 0;
    mutex_lock(&cgroup_mutex);
    down_read(&css_set_rwsem);
    cset_cgroup_link* link;
    list_for_each_entry(link, &from->cset_links, cset_link) cgroup_migrate_add_src(link->cset, to, &preloaded_csets);
    up_read(&css_set_rwsem);
    ret = cgroup_migrate_prepare_dst(to, &preloaded_csets);
    if (!ret) {
        // One task at a time until none is left or a move fails.
        task_struct* task;
        do {
            css_task_iter it;
            css_task_iter_start(&from->self, &it);
            task = css_task_iter_next(&it);
            // The iterator's semaphore is what keeps a listed task around; the reference takes
            // over before css_task_iter_end releases it, as cgroup_migrate needs the semaphore for
            // writing.
            if (task) get_task_struct(task);
            css_task_iter_end(&it);
            if (task) {
                ret = cgroup_migrate(to, task, false);
                put_task_struct(task);
            }
            // A task already exiting is not moved but stays listed until
            // its exit unlinks it: let it run to get there.
            cond_resched();
        } while (task && !ret);
    }
    cgroup_migrate_finish(&preloaded_csets);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

// ---- task sets given to controllers ----

task_struct* cgroup_taskset_first(cgroup_taskset* tset) {
    tset->cur_cset = list_first_entry(tset->csets, css_set, mg_node);
    tset->cur_task = nullptr;
    return cgroup_taskset_next(tset);
}

// cur_cset and cur_task hold the place between calls. A null task means the start of a set, and a
// set with no tasks to move is stepped over.
task_struct* cgroup_taskset_next(cgroup_taskset* tset) {
    css_set* cset = tset->cur_cset;
    task_struct* task = tset->cur_task;
    while (&cset->mg_node != tset->csets) {
        if (!task) task = list_first_entry(&cset->mg_tasks, task_struct, cg_list);
        else task = list_next_entry(task, cg_list);
        if (&task->cg_list != &cset->mg_tasks) {
            tset->cur_cset = cset;
            tset->cur_task = task;
            return task;
        }
        cset = list_next_entry(cset, mg_node);
        task = nullptr;
    }
    return nullptr;
}

// ---- task iterators ----

namespace {

// Finds the next set that has tasks, on either list; sets kept alive by other references are
// skipped. A null cset_pos marks the end.
void css_advance_task_iter(css_task_iter* it) {
    list_link* l = it->cset_pos;
    do {
        l = l->next;
        if (l == it->cset_head) {
            it->cset_pos = nullptr;
            return;
        }
        css_set* cset;
        if (it->ss) cset = cset_of_e_node(l, it->ss->id);
        else cset = container_of(l, cset_cgroup_link, cset_link)->cset;
        if (!list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks)) {
            it->cset_pos = l;
            if (!list_empty(&cset->tasks)) it->task_pos = cset->tasks.next;
            else it->task_pos = cset->mg_tasks.next;
            it->tasks_head = &cset->tasks;
            it->mg_tasks_head = &cset->mg_tasks;
            return;
        }
    } while (true);
}

}  // namespace

void css_task_iter_start(cgroup_subsys_state* css, css_task_iter* it) {
    down_read(&css_set_rwsem);
    it->ss = css->ss;
    // A controller's state is followed through e_csets, which also lists sets of descendant groups
    // that use this state for lack of their own. A group's self state has no controller and covers
    // the group's own sets.
    if (it->ss) it->cset_pos = &css->cgrp->e_csets[css->ss->id];
    else it->cset_pos = &css->cgrp->cset_links;
    it->cset_head = it->cset_pos;
    css_advance_task_iter(it);
}

// Steps ahead before returning, so task_pos already names the next task. The semaphore stays held
// for reading until css_task_iter_end, so the loop body must not take it for writing.
task_struct* css_task_iter_next(css_task_iter* it) {
    if (!it->cset_pos) return nullptr;
    task_struct* res = container_of(it->task_pos, task_struct, cg_list);
    // Listed tasks first, then those being moved.
    list_link* l = it->task_pos->next;
    if (l == it->tasks_head) l = it->mg_tasks_head->next;
    if (l == it->mg_tasks_head) css_advance_task_iter(it);
    else it->task_pos = l;
    return res;
}

void css_task_iter_end(css_task_iter*) { up_read(&css_set_rwsem); }

// ---- statistics ----

int cgroupstats_build(cgroupstats* stats, dentry* dentry) {
    kernfs_node* kn = kernfs_node_from_dentry(dentry);
    // Comparing the root's operations table shows that the directory belongs to a cgroup mount and
    // that priv may be read as a group.
    if (!kn || kernfs_type(kn) != KERNFS_DIR || kn->dir.root->syscall_ops != &cgroup_kf_syscall_ops) return -EINVAL;
    mutex_lock(&cgroup_mutex);
    rcu_read_lock();
    auto* cgrp = static_cast<cgroup*>(rcu_dereference(kn->priv));
    if (!cgrp || cgroup_is_dead(cgrp) || !cgroup_tryget(cgrp)) {
        rcu_read_unlock();
        mutex_unlock(&cgroup_mutex);
        return -ENOENT;
    }
    rcu_read_unlock();
    css_task_iter it;
    css_task_iter_start(&cgrp->self, &it);
    while (task_struct* tsk = css_task_iter_next(&it)) {
        // By the state's kind: a stopped task and a killable sleeper carry
        // the wake-kill bit beside it.
        long state = read_once(tsk->state);
        if (state == TASK_RUNNING) stats->nr_running++;
        else if (state & __TASK_STOPPED) stats->nr_stopped++;
        else if (state & TASK_UNINTERRUPTIBLE) stats->nr_uninterruptible++;
        else if (state & TASK_INTERRUPTIBLE) stats->nr_sleeping++;
        if (tsk->in_iowait) stats->nr_io_wait++;
    }
    css_task_iter_end(&it);
    cgroup_put(cgrp);
    mutex_unlock(&cgroup_mutex);
    return 0;
}
