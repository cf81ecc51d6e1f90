// Space budgeting on a mounted image's space statistics: the growth each
// kind of request reserves and gives back, the index LEBs a given index
// size needs, the free space user space is shown, and the reserved pool,
// which a task without the resource capability cannot dip into while a
// capable one can; the budget of an attribute change.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include <uapi/ulvek/inode-flags.h>

#include "ubifs_mount_fixture.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

struct growth {
    long long idx, data, dd;
};

growth totals(ubifs_info* c) { return {c->idx_growth, c->data_growth, c->dd_growth}; }

// Budgets as an unprivileged user: another uid, no capabilities.
int budget_as_user(ubifs_info* c, ubifs_budget_req* req) {
    cred* nc = prepare_creds();
    if (!nc) return -ENOMEM;
    nc->fsuid = 1000;
    nc->fsgid = 1000;
    nc->cap_effective = {};
    const cred* old = override_creds(nc);
    int err = ubifs_budget_space(c, req);
    revert_creds(old);
    put_cred(nc);
    return err;
}

}  // namespace

KTEST_SUITE(budgeting) {
    ubifs_mount_fixture m("lzo", "budg");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    growth before = totals(c);

    // What each kind of request reserves.
    static const struct {
        ubifs_budget_req req;
        int idx, data, dd;
    } cases[] = {
        {{.mod_dent = 1}, 0, 0, 312},
        {{.dirtied_ino = 3}, 0, 0, 4 * 160},
        {{.dirtied_page = 1, .dirtied_ino = 1}, 0, 0, 4144 + 160},
        {{.new_page = 1}, 1, 4144, 0},
        {{.new_dent = 1, .new_ino = 1, .new_ino_d = 16, .dirtied_ino = 1}, 2, 160 + 312 + 16, 160},
    };
    for (const auto& e : cases) {
        ubifs_budget_req req = e.req;
        KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), 0);
        KT_EXPECT_EQ(t, req.idx_growth, e.idx * c->max_idx_node_sz);
        KT_EXPECT_EQ(t, req.data_growth, e.data);
        KT_EXPECT_EQ(t, req.dd_growth, e.dd);
        KT_EXPECT_EQ(t, c->dd_growth - before.dd, static_cast<long long>(e.dd));
        ubifs_release_budget(c, &req);
        KT_EXPECT_EQ(t, c->data_growth, before.data);
        KT_EXPECT_EQ(t, c->dd_growth, before.dd);
        // Released index growth waits for the commit as uncommitted.
        KT_EXPECT_EQ(t, c->idx_growth, before.idx);
    }
    KT_EXPECT_EQ(t, c->uncommitted_idx, 3LL * c->max_idx_node_sz);

    // Index LEBs for an index size, with 192-byte index nodes in
    // 126976-byte LEBs; never fewer than 2.
    KT_ASSERT(t, c->max_idx_node_sz == 192 && c->leb_size == 126976);
    long long old_sz = c->old_idx_sz, unc = c->uncommitted_idx;
    c->uncommitted_idx = 0;
    static const struct {
        long long size;
        int lebs;
    } idx_cases[] = {{0, 2}, {100000, 4}, {1000000, 25}};
    for (const auto& e : idx_cases) {
        c->old_idx_sz = e.size;
        KT_EXPECT_EQ(t, ubifs_calc_min_idx_lebs(c), e.lebs);
    }
    c->old_idx_sz = old_sz;
    c->uncommitted_idx = unc;
    spin_lock(&c->space_lock);
    c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    spin_unlock(&c->space_lock);

    // Free space as user space sees it: 4096 of every 4144 + 3 x 192 / 3.
    KT_EXPECT_EQ(t, ubifs_reported_space(c, 1048576), 1048576LL * 4096 / 4336);
    long long shown = ubifs_get_free_space(c);
    KT_EXPECT(t, shown > 0);
    // Outstanding budgets beyond what is available: nothing is shown.
    c->dd_growth += 1LL << 40;
    KT_EXPECT_EQ(t, ubifs_get_free_space(c), 0LL);
    c->dd_growth -= 1LL << 40;

    // The reserved pool covers everything: an ordinary user is refused and
    // leaves nothing reserved; a capable task gets its budget.
    long long rp = c->rp_size;
    c->rp_size = 1LL << 40;
    ubifs_budget_req req = {};
    req.new_page = 1;
    req.no_retry = 1;
    KT_EXPECT_EQ(t, budget_as_user(c, &req), -ENOSPC);
    KT_EXPECT_EQ(t, c->data_growth, before.data);
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), 0);
    ubifs_release_budget(c, &req);
    // Without no_retry the user's request fails for good, and the next one
    // fails at once; a release clears that.
    req.no_retry = 0;
    KT_EXPECT_EQ(t, budget_as_user(c, &req), -ENOSPC);
    KT_EXPECT(t, c->nospace && !c->nospace_rp);
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), 0);
    ubifs_release_budget(c, &req);
    KT_EXPECT(t, !c->nospace);
    c->rp_size = rp;
    KT_EXPECT_EQ(t, ubifs_get_free_space(c), shown);
}

// Setting attribute flags dirties the inode with its budget once: a second
// change of the inode still dirty takes none, writing the inode gives the
// budget back. A refused change (an unreadable argument) reserves nothing
// and changes nothing.
KTEST_SUITE(attribute_flags_budget) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "flagbudg", false);
    if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) return;
    ubifs_info* c = m.info();
    char p[160];
    long fd = sys_openat(AT_FDCWD, m.at("/files/text_100", p, sizeof(p)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    long long clean = c->dd_growth;
    int flags = FSFLAGS_COMPRESS | FSFLAGS_SYNC | FSFLAGS_DIRSYNC;
    // Synchronous: written at once, nothing left reserved.
    KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&flags)), 0);
    KT_EXPECT_EQ(t, c->dd_growth, clean);
    flags = FSFLAGS_COMPRESS;
    KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&flags)), 0);
    long long dirty = c->dd_growth;
    KT_EXPECT(t, dirty > clean);
    KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&flags)), 0);
    KT_EXPECT_EQ(t, c->dd_growth, dirty);
    KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_SET, 16), -EFAULT);
    KT_EXPECT_EQ(t, c->dd_growth, dirty);
    int got = -1;
    KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_GET, reinterpret_cast<unsigned long>(&got)), 0);
    // The directory-synchronous bit of the first call never reached a file.
    KT_EXPECT_EQ(t, got, static_cast<int>(FSFLAGS_COMPRESS));

    // The owner without capabilities may change the compress bit but not
    // make the file immutable or append-only; a refusal leaves the flags.
    cred* nc = prepare_creds();
    KT_ASSERT(t, nc);
    nc->cap_effective = {};
    const cred* old = override_creds(nc);
    flags = 0;
    long plain = sys_ioctl(fd, FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&flags));
    flags = FSFLAGS_IMMUTABLE;
    long immutable = sys_ioctl(fd, FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&flags));
    flags = FSFLAGS_APPEND;
    long append = sys_ioctl(fd, FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&flags));
    revert_creds(old);
    put_cred(nc);
    KT_EXPECT_EQ(t, plain, 0L);
    KT_EXPECT_EQ(t, immutable, static_cast<long>(-EPERM));
    KT_EXPECT_EQ(t, append, static_cast<long>(-EPERM));
    got = -1;
    KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_GET, reinterpret_cast<unsigned long>(&got)), 0);
    KT_EXPECT_EQ(t, got, 0);
    KT_EXPECT_EQ(t, c->dd_growth, dirty);
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    KT_EXPECT_EQ(t, c->dd_growth, clean);
    ignore_result(sys_close(fd));
    m.umount();
}
