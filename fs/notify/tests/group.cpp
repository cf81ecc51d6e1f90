// Group lifetime against routing: destroying a group waits for the events
// being handed to it on the other CPU, so its queue and overflow record
// are not freed under a handler. Marks: order on an object, and the
// children's flags a directory mark leaves behind.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/fsnotify.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/slab.h>

#include "../../tests/fixture.h"
#include "tests/kernel/cpu-pin.h"

namespace {

struct routing_race {
    inode* ino;
    notify_group* group;
    completion entered, go, routed, destroyed_done;
    int destroyed;              // the destroyer's call returned
    int destroyed_in_handler;   // seen by the handler on its way out
    int handled;
};

routing_race* race;

int slow_handle_event(notify_group*, inode*, fsnotify_mark*, fsnotify_mark*, u32, void*, int,
                      const unsigned char*, u32) {
    race->handled++;
    complete(&race->entered);
    wait_for_completion_timeout(&race->go, 5 * HZ);
    race->destroyed_in_handler = read_once(race->destroyed);
    return 0;
}

void free_test_event(notify_event* e) { kfree(e); }
void free_test_mark(fsnotify_mark* m) { kfree(m); }

constexpr fsnotify_ops slow_ops = {slow_handle_event, nullptr, nullptr, free_test_event};

// A file "f" on the scratch file system, looked up.
bool make_file(scratch_fs& fs, path* fp) {
    char p[64];
    fs.at("f", p, sizeof(p));
    return sys_close(sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644)) == 0 && kern_path(p, 0, fp) == 0;
}

// A plain mark of the group on the inode, with the creator's reference; null if it failed.
fsnotify_mark* add_test_mark(notify_group* g, inode* i, u32 mask) {
    auto* m = static_cast<fsnotify_mark*>(kzalloc(sizeof(fsnotify_mark), GFP_KERNEL));
    if (!m) return nullptr;
    fsnotify_init_mark(m, free_test_mark);
    m->mask = mask;
    mutex_lock(&g->mark_mutex);
    int err = fsnotify_add_mark_locked(m, g, i, nullptr, 0);
    mutex_unlock(&g->mark_mutex);
    if (!err) return m;
    fsnotify_put_mark(m);
    return nullptr;
}

int router(void*) {
    ignore_result(fsnotify(race->ino, FS_ACCESS, race->ino, FSNOTIFY_EVENT_INODE, nullptr, 0));
    complete(&race->routed);
    return 0;
}

int destroyer(void*) {
    fsnotify_destroy_group(race->group);
    write_once(race->destroyed, 1);
    complete(&race->destroyed_done);
    return 0;
}

}  // namespace

namespace {

int child_calls;
int count_handle_event(notify_group*, inode*, fsnotify_mark*, fsnotify_mark*, u32, void*, int, const unsigned char*,
                       u32) {
    child_calls++;
    return 0;
}
constexpr fsnotify_ops counting_ops = {count_handle_event, nullptr, nullptr, free_test_event};

}  // namespace

// A directory mark for child events flags its children; removing it sets
// the directory's mask to 0 but leaves the flags to the next child event,
// which clears them and reaches nobody.
KTEST_SUITE(fsnotify_child_flags_after_removal) {
    kernel_ds_scope ds;
    scratch_fs fs("fsn-flags");
    KT_ASSERT(t, fs.ok());
    path fp;
    KT_ASSERT(t, make_file(fs, &fp));
    dentry* child = fp.dentry;
    inode* dir = child->d_parent->d_inode;
    notify_group* g = fsnotify_alloc_group(&counting_ops);
    KT_ASSERT(t, !IS_ERR(g));
    fsnotify_mark* m = add_test_mark(g, dir, FS_ACCESS | FS_EVENT_ON_CHILD);
    KT_ASSERT(t, m);
    KT_EXPECT(t, child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    child_calls = 0;
    ignore_result(fsnotify_parent(&fp, nullptr, FS_ACCESS));
    KT_EXPECT_EQ(t, child_calls, 1);
    fsnotify_destroy_mark(m, g);
    fsnotify_put_mark(m);
    KT_EXPECT_EQ(t, dir->i_fsnotify_mask, 0u);
    KT_EXPECT(t, child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    ignore_result(fsnotify_parent(&fp, nullptr, FS_ACCESS));
    KT_EXPECT_EQ(t, child_calls, 1);
    KT_EXPECT(t, !(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));
    fsnotify_destroy_group(g);
    path_put(&fp);
}

KTEST_SUITE(fsnotify_destroy_waits_for_routing) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    scratch_fs fs("fsn-race");
    KT_ASSERT(t, fs.ok());
    path fp;
    KT_ASSERT(t, make_file(fs, &fp));

    routing_race r = {};
    race = &r;
    r.ino = fp.dentry->d_inode;
    init_completion(&r.entered);
    init_completion(&r.go);
    init_completion(&r.routed);
    init_completion(&r.destroyed_done);
    r.group = fsnotify_alloc_group(&slow_ops);
    KT_ASSERT(t, !IS_ERR(r.group));
    r.group->overflow_event = static_cast<notify_event*>(kzalloc(sizeof(notify_event), GFP_KERNEL));
    KT_ASSERT(t, r.group->overflow_event);
    fsnotify_init_event(r.group->overflow_event, nullptr, FS_Q_OVERFLOW);
    fsnotify_mark* m = add_test_mark(r.group, r.ino, FS_ACCESS);
    KT_ASSERT(t, m);
    fsnotify_put_mark(m);

    cpu_pin pin(0);
    task_struct* rk = kthread_create(router, nullptr, "fsn-router");
    KT_ASSERT(t, !IS_ERR(rk));
    kthread_bind(rk, 1);
    wake_up_process(rk);
    KT_ASSERT(t, wait_for_completion_timeout(&r.entered, 5 * HZ) != 0);

    // The handler is inside on CPU 1 when the group's file goes.
    task_struct* dk = kthread_run(destroyer, nullptr, "fsn-destroy");
    KT_ASSERT(t, !IS_ERR(dk));
    msleep(50);
    KT_EXPECT_EQ(t, read_once(r.destroyed), 0);
    complete(&r.go);
    KT_EXPECT(t, wait_for_completion_timeout(&r.routed, 5 * HZ) != 0);
    KT_EXPECT(t, wait_for_completion_timeout(&r.destroyed_done, 5 * HZ) != 0);
    KT_EXPECT_EQ(t, r.destroyed_in_handler, 0);
    KT_EXPECT_EQ(t, r.handled, 1);
    // Routing after destruction finds no mark.
    ignore_result(fsnotify(r.ino, FS_ACCESS, r.ino, FSNOTIFY_EVENT_INODE, nullptr, 0));
    KT_EXPECT_EQ(t, r.handled, 1);
    pin.unpin();
    path_put(&fp);
    race = nullptr;
}
