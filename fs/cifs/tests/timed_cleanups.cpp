// The client's timed clean-ups over 1000 s of virtual time. A multiuser
// mount's per-user tree links: the pruning that runs every 600 s takes
// links nobody used for that long (and failed attempts), letting their
// tree connections go, but never a link an operation holds, nor one used
// since; a link let go stays listed until pruned, and unmount takes every
// one. DFS submounts: the expiry passes every 500 s unmount one that
// stayed unused between two passes, and keep one used in between.
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "../../tests/fixture.h"
#include "../cifsglob.h"

namespace {

using namespace cifs;

void add_link(cifs_sb_info* sb, u32 uid, cifs_tcon* tcon) {
    auto* l = static_cast<cifs_tlink*>(kzalloc(sizeof(cifs_tlink), GFP_KERNEL));
    l->link_uid = uid;
    l->owner = sb;
    l->link_tcon = tcon;
    l->last_used = jiffies;
    l->in_tree = true;
    mutex_lock(&sb->tlinks_mutex);
    list_add(&l->link, &sb->tlinks);
    mutex_unlock(&sb->tlinks_mutex);
}

bool listed(cifs_sb_info* sb, u32 uid) {
    bool found = false;
    mutex_lock(&sb->tlinks_mutex);
    cifs_tlink* l;
    list_for_each_entry(l, &sb->tlinks, link) found |= l->link_uid == uid;
    mutex_unlock(&sb->tlinks_mutex);
    return found;
}

}  // namespace

KTEST_SUITE(timed_cleanups) {
    // Two submounts (ramfs stands in for the referred share).
    scratch_fs top("cifs-timed");
    KT_ASSERT(t, top.ok());
    KT_ASSERT(t, sys_mkdir("/cifs-timed/idle", 0755) == 0 && sys_mkdir("/cifs-timed/used", 0755) == 0);
    KT_ASSERT(t, sys_mount("none", "/cifs-timed/idle", "ramfs", 0, nullptr) == 0);
    KT_ASSERT(t, sys_mount("none", "/cifs-timed/used", "ramfs", 0, nullptr) == 0);
    vfsmount* const top_mnt = vfsmount_at("/cifs-timed");
    cifs_dfs_track_submount(vfsmount_at("/cifs-timed/idle"));
    cifs_dfs_track_submount(vfsmount_at("/cifs-timed/used"));

    // The records are large for a stack: one allocation holds them.
    struct records {
        cifs_ses ses;
        cifs_tcon master, mine, idle, later;
        cifs_sb_info sb;
    };
    auto* r = static_cast<records*>(kzalloc(sizeof(records), GFP_KERNEL));
    KT_ASSERT(t, r);
    r->ses.local_uid = 1000;  // the mount's owner; this thread is another user
    const u32 me = current->cred->fsuid;
    KT_ASSERT(t, me != r->ses.local_uid);
    // Every tree connection holds one reference besides its link's, so a
    // put only counts down: no server to disconnect from here.
    cifs_tcon* const tcons[] = {&r->master, &r->mine, &r->idle, &r->later};
    for (cifs_tcon* c : tcons) {
        c->owner_ses = &r->ses;
        c->tc_refs = 2;
    }
    cifs_sb_info* sb = &r->sb;
    sb->tcon = &r->master;
    sb->mount_flags = MF_MULTIUSER;
    cifs_init_tlinks(sb);
    add_link(sb, me, &r->mine);
    add_link(sb, me + 1, &r->idle);
    add_link(sb, me + 2, static_cast<cifs_tcon*>(ERR_PTR(-EACCES)));
    {
        user_tcon user(sb);
        KT_EXPECT(t, user.tcon == &r->mine);
        msleep(300 * 1000);
        add_link(sb, me + 3, &r->later);
        // Long timers fire up to a few seconds late (the timer wheel's
        // coarser levels): the checks leave room for that.
        msleep(305 * 1000);
        // The first pruning has run, at 600 s.
        KT_EXPECT(t, listed(sb, me) && r->mine.tc_refs == 2);
        KT_EXPECT(t, !listed(sb, me + 1) && r->idle.tc_refs == 1);
        KT_EXPECT(t, !listed(sb, me + 2));
        KT_EXPECT(t, listed(sb, me + 3) && r->later.tc_refs == 2);
    }
    KT_EXPECT(t, listed(sb, me) && r->mine.tc_refs == 2);
    // Between the expiry passes of 500 s and 1000 s one submount is used.
    KT_EXPECT_EQ(t, write_file("/cifs-timed/used/f", "x"), 1);
    msleep(405 * 1000);
    KT_EXPECT(t, vfsmount_at("/cifs-timed/idle") == top_mnt);
    KT_EXPECT(t, vfsmount_at("/cifs-timed/used") != top_mnt);
    KT_EXPECT_EQ(t, sys_umount("/cifs-timed/used", 0), 0);
    cifs_umount(sb);
    KT_EXPECT(t, !listed(sb, me) && !listed(sb, me + 3));
    KT_EXPECT_EQ(t, r->mine.tc_refs, 1);
    KT_EXPECT_EQ(t, r->later.tc_refs, 1);
    KT_EXPECT_EQ(t, r->master.tc_refs, 1);
    kfree(r);
}
