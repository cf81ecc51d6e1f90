// Credentials made for kernel services, another task's credentials, and
// the group-membership tests on the acting credentials.
#include <ulvek/cred.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/errno.h>

#include "fs/tests/fixture.h"

extern "C" long sys_getgroups(int gidsetsize, kgid_t* grouplist);

// A kernel service's credentials copy init's but carry no keyrings, and
// their references come back when they are dropped.
KTEST_SUITE(creds_for_kernel_services) {
    int users = atomic_read(&root_user.__count), groups = atomic_read(&init_groups.usage);
    cred* nw = prepare_kernel_cred(nullptr);
    KT_ASSERT(t, nw);
    KT_EXPECT_EQ(t, atomic_read(&nw->usage), 1);
    KT_EXPECT(t, nw->uid == 0 && nw->euid == 0 && nw->fsgid == 0 && nw->user == &root_user);
    KT_EXPECT(t, nw->cap_effective.cap[0] == 0xFFFFFFFF && nw->cap_effective.cap[1] == 0x3F);
    KT_EXPECT(t, !nw->session_keyring && !nw->process_keyring && !nw->thread_keyring && !nw->request_key_auth);
    KT_EXPECT_EQ(t, nw->jit_keyring, 1);
    KT_EXPECT_EQ(t, atomic_read(&root_user.__count), users + 1);
    KT_EXPECT_EQ(t, atomic_read(&init_groups.usage), groups + 1);
    abort_creds(nw);
    rcu_barrier();
    KT_EXPECT_EQ(t, atomic_read(&root_user.__count), users);
    KT_EXPECT_EQ(t, atomic_read(&init_groups.usage), groups);

    // From a task: its objective record, referenced while copied.
    const cred* mine = current->real_cred;
    int refs = atomic_read(&mine->usage);
    const cred* got = get_task_cred(current);
    KT_EXPECT(t, got == mine);
    KT_EXPECT_EQ(t, atomic_read(&mine->usage), refs + 1);
    put_cred(got);
    nw = prepare_kernel_cred(current);
    KT_ASSERT(t, nw);
    KT_EXPECT_EQ(t, atomic_read(&mine->usage), refs);
    KT_EXPECT(t, nw->uid == mine->uid && nw->group_info == mine->group_info && !nw->session_keyring);

    // Files made with these credentials belong to the inode's owner.
    auto* in = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
    KT_ASSERT(t, in);
    in->i_uid = 42;
    in->i_gid = 43;
    KT_EXPECT_EQ(t, set_create_files_as(nw, in), 0);
    KT_EXPECT(t, nw->fsuid == 42 && nw->fsgid == 43 && nw->euid == mine->euid);
    kfree(in);
    abort_creds(nw);
}

// in_group_p asks for the fs gid, in_egroup_p for the effective gid; both
// search the supplementary groups.
KTEST_SUITE(creds_group_membership) {
    cred* nw = prepare_creds();
    KT_ASSERT(t, nw);
    group_info* gi = groups_alloc(2);
    KT_ASSERT(t, gi);
    gi->gid[0] = 30;
    gi->gid[1] = 20;
    set_groups(nw, gi);
    put_group_info(gi);
    nw->fsgid = 7;
    nw->egid = 8;
    const cred* old = override_creds(nw);
    struct {
        kgid_t gid;
        bool fs, effective;
    } const cases[] = {{7, true, false}, {8, false, true}, {20, true, true}, {30, true, true}, {9, false, false}};
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, in_group_p(c.gid), c.fs);
        KT_EXPECT_EQ(t, in_egroup_p(c.gid), c.effective);
    }
    revert_creds(old);
    put_cred(nw);
}

// getgroups shows an id without a mapping as the overflow gid; a size
// below the count is refused and size 0 only counts.
KTEST_SUITE(creds_getgroups_overflow) {
    kernel_ds_scope ds;
    cred* nw = prepare_creds();
    KT_ASSERT(t, nw);
    group_info* gi = groups_alloc(2);
    KT_ASSERT(t, gi);
    gi->gid[0] = INVALID_UID;
    gi->gid[1] = 5;
    set_groups(nw, gi);
    put_group_info(gi);
    const cred* old = override_creds(nw);
    kgid_t got[2] = {};
    KT_EXPECT_EQ(t, sys_getgroups(0, nullptr), 2L);
    KT_EXPECT_EQ(t, sys_getgroups(1, got), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_getgroups(2, got), 2L);
    KT_EXPECT_EQ(t, got[0], 5u);
    KT_EXPECT_EQ(t, got[1], static_cast<kgid_t>(overflowgid));
    revert_creds(old);
    put_cred(nw);
}
