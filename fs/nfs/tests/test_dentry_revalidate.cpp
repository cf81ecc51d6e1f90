// When a cached name is trusted, checked against the server's attributes,
// or looked up again, and what a name found wrong does to its directory:
// one table over a parent, a child and a server whose answers each row picks.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "fs/nfs/internal.h"

using namespace nfs;

namespace {

// One static instance serves both suites. A row stores its answers here before calling the
// operation and reads the counters afterwards, so whatever a row doesn't overwrite carries over
// into the next. child_fh is borrowed from the fixture and must be set before a lookup, because
// fake_lookup copies through it without a check.
struct fake_server {
    int getattr_status;
    bool lookup_same;  // LOOKUP answers the child's own handle
    bool delegated;
    int getattrs, lookups;
    const nfs_fh* child_fh;
} fake;

int fake_getattr(nfs_server*, nfs_fh*, nfs_fattr* f) {
    fake.getattrs++;
    // No attribute is marked as filled in, so even a successful reply carries a status and nothing
    // to merge.
    f->present = 0;
    return fake.getattr_status;
}

int fake_lookup(inode*, const qstr*, nfs_fh* fh, nfs_fattr* f) {
    fake.lookups++;
    *fh = *fake.child_fh;
    // Flipping all bits of the first byte always gives a different handle of the same length: 'h',
    // 0x68, becomes 0x97.
    if (!fake.lookup_same) fh->bytes[0] ^= 0xff;
    f->present = 0;
    return 0;
}

// The answer ignores which inode and which access mode is asked about, so a delegated row covers
// parent and child alike.
bool fake_have_delegation(inode*, u32) { return fake.delegated; }

nfs_rpc_ops fake_ops = {};

// Everything sits in one allocation, so a single kfree releases it and the pointers between
// members stay good until then. The rows of a suite share one fixture, so each row must set again
// what an earlier one may have changed.
struct fixture {
    nfs_server server;
    nfs_client client;
    nfs_iostats stats;
    super_block sb;
    nfs_inode dir, child;
    dentry parent, d;
};

// Puts an inode back to fresh: no stale marks, no state bits, one link, and attributes read just
// now that last an hour. It has to run before a row's own changes, since it would wipe them out.
void reset_inode(nfs_inode* ni, super_block* sb, u16 mode) {
    inode* i = &ni->base_inode;
    i->i_sb = sb;
    i->i_mode = mode;
    i->i_nlink = 1;
    i->i_mapping = &i->i_data;
    ni->validity = 0;
    ni->state_bits = 0;
    ni->attr_read_time = jiffies;
    ni->attr_timeout = 3600 * HZ;
    ni->attr_timeout_start = jiffies;
}

// A mount of the fake server, its super block active.
fixture* new_fixture() {
    // The zeroed memory leaves each field not set below at zero or null. The caller owns the
    // result and frees it with kfree; null means the allocation failed.
    auto* fx = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    if (!fx) return nullptr;
    // This stays 3 for the v4 rows too; they differ in the table of dentry operations they are
    // called through.
    fake_ops.version = 3;
    fake_ops.getattr = fake_getattr;
    fake_ops.lookup = fake_lookup;
    fake_ops.have_delegation = fake_have_delegation;
    fx->client.rpc_ops = &fake_ops;
    fx->server.owner_client = &fx->client;
    fx->server.io_stats = &fx->stats;
    fx->sb.s_fs_info = &fx->server;
    fx->sb.s_flags = MS_ACTIVE;
    return fx;
}

}  // namespace

KTEST_SUITE(nfs_lookup_revalidate_steps) {
    // A create also carries the open flag, so that row must be recognised as a create before the
    // rules for a plain open apply.
    constexpr unsigned OPEN = WALK_OPEN, CREATE = WALK_CREATE | WALK_OPEN, REVAL = WALK_REVAL;
    static const struct {
        const char* what;
        bool positive, stamp_current, nocto, delegated, no_links, lookup_same, root;
        unsigned flags;
        int getattr_status;
        // A want of 1 keeps the name, 0 rejects it. The counts matter as much: a right answer
        // reached with an extra call to the server still fails the row.
        int want, want_getattrs, want_lookups;
        bool want_parent_stale;
        // Placed last so that rows which leave it out get false and run through
        // nfs_dentry_operations.
        bool v4;
    } cases[] = {
        {"negative name under create", false, false, false, false, false, false, false, CREATE, 0, 1, 0, 0, false},
        {"negative name, directory changed", false, false, false, false, false, false, false, 0, 0, 0, 0, 0, false},
        {"read delegation trusts the name", true, false, false, true, false, false, false, 0, 0, 1, 0, 0, false},
        {"open fetches attributes", true, true, false, false, false, false, false, OPEN, 0, 1, 1, 0, false},
        {"open under nocto trusts the cache", true, true, true, false, false, false, false, OPEN, 0, 1, 0, 0, false},
        {"open of a file with no links", true, true, false, false, true, false, false, OPEN, 0, 0, 1, 0, true},
        {"revalidate flag, file gone", true, true, false, false, false, false, false, REVAL, -ESTALE, 0, 1, 0, true},
        {"plain walk trusts the cache", true, true, false, false, false, false, false, 0, 0, 1, 0, 0, false},
        {"directory changed, same handle", true, false, false, false, false, true, false, 0, 0, 1, 0, 1, false},
        {"directory changed, other file", true, false, false, false, false, false, false, 0, 0, 0, 0, 1, true},
        {"tree root stays valid", true, true, false, false, false, false, true, REVAL, -ESTALE, 1, 1, 0, true},
        // Version 4 leaves an open's check to OPEN, but not a retried walk.
        {"v4 open trusts a cached file", true, false, false, false, false, false, false, OPEN, 0, 1, 0, 0, false, true},
        {"v4 open retried after a stale handle", true, true, false, false, false, false, false, OPEN | REVAL, -ESTALE, 0, 1, 0, true, true},
        {"v4 open of a negative name, directory changed", false, false, false, false, false, false, false, OPEN, 0, 0, 0, 0, false, true},
    };
    fixture* fx = new_fixture();
    KT_EXPECT(t, fx != nullptr);
    if (!fx) return;
    fx->child.handle.length = 8;
    memcpy(fx->child.handle.bytes, "handle01", 8);
    fake.child_fh = &fx->child.handle;
    for (const auto& c : cases) {
        fx->server.mount_flags = c.nocto ? MF_NOCTO : 0;
        reset_inode(&fx->dir, &fx->sb, S_IFDIR | 0755);
        reset_inode(&fx->child, &fx->sb, S_IFREG | 0644);
        if (c.no_links) fx->child.base_inode.i_nlink = 0;
        fx->dir.dir_change_counter = 7;
        // References held by the test: the walk's dput never frees them.
        fx->parent.d_lockref.count = 100;
        fx->parent.d_parent = &fx->parent;
        fx->parent.d_inode = &fx->dir.base_inode;
        fx->parent.d_sb = &fx->sb;
        fx->d.d_lockref.count = 100;
        // A root is its own parent and holds the directory's inode, whatever the row says in
        // positive. The directory checked for stale marks below is then the root itself, which is
        // how that row can want 1 and stale marks together.
        fx->d.d_parent = c.root ? &fx->d : &fx->parent;
        fx->d.d_inode = c.root ? &fx->dir.base_inode : c.positive ? &fx->child.base_inode : nullptr;
        fx->d.d_sb = &fx->sb;
        fx->d.d_name.name = reinterpret_cast<const unsigned char*>("f");
        fx->d.d_name.len = 1;
        // Stamp 7 matches the directory's counter set above, while 6 is one behind and stands for
        // a directory changed since the lookup. In "directory changed, same handle" the stamp
        // starts at 6, one lookup returns the child's handle, and the last check of the loop wants
        // 7.
        fx->d.d_time = c.stamp_current ? 7 : 6;
        fake.getattr_status = c.getattr_status;
        fake.lookup_same = c.lookup_same;
        fake.delegated = c.delegated;
        fake.getattrs = fake.lookups = 0;
        const dentry_operations& ops = c.v4 ? nfs4_dentry_operations : nfs_dentry_operations;
        const int got = ops.d_revalidate(&fx->d, c.flags);
        // Passing the row's text names the failing row, as the line number is the same for all of
        // them.
        ktest_check(t, got == c.want, c.what, __FILE__, __LINE__);
        ktest_check(t, fake.getattrs == c.want_getattrs, c.what, __FILE__, __LINE__);
        ktest_check(t, fake.lookups == c.want_lookups, c.what, __FILE__, __LINE__);
        const u32 marks = STALE_ATTRS | STALE_ACCESS;
        // Both marks must be set to count as stale; a directory with just one of them compares as
        // not stale.
        ktest_check(t, ((fx->dir.validity & marks) == marks) == c.want_parent_stale, c.what, __FILE__, __LINE__);
        // A name confirmed by the server carries the directory's stamp again.
        if (c.want_lookups && c.want == 1) ktest_check(t, fx->d.d_time == 7, c.what, __FILE__, __LINE__);
    }
    kfree(fx);
}

// A result the walk jumped to (a mount's root, "."): only an open or a
// retried walk asks the server once the attributes have expired, so that
// naming a dead server's mount point to unmount it never waits for it.
KTEST_SUITE(nfs_weak_revalidate_steps) {
    static const struct {
        const char* what;
        bool positive, expired, stale_handle, bad;
        unsigned flags;
        // Some rows pair -EIO with no expected call: the error must not show in the result,
        // because the cache alone decides.
        int getattr_status;
        int want, want_getattrs;
    } cases[] = {
        {"negative result", false, true, false, false, WALK_OPEN, 0, 1, 0},
        {"expired, plain walk: the cache's answer", true, true, false, false, WALK_FOLLOW, -EIO, 1, 0},
        {"stale handle, plain walk", true, false, true, false, 0, 0, 0, 0},
        {"fresh, open: no call", true, false, false, false, WALK_OPEN, -EIO, 1, 0},
        {"expired, open: still there", true, true, false, false, WALK_OPEN, 0, 1, 1},
        {"expired, open: gone on the server", true, true, false, false, WALK_OPEN, -ESTALE, 0, 1},
        {"expired, retried walk: gone on the server", true, true, false, false, WALK_REVAL, -ESTALE, 0, 1},
        {"bad inode", true, false, false, true, WALK_OPEN, 0, 0, 0},
    };
    fixture* fx = new_fixture();
    KT_EXPECT(t, fx != nullptr);
    if (!fx) return;
    // The static outlives a suite, so the value is cleared here rather than taken from whichever
    // row ran last.
    fake.delegated = false;
    for (const auto& c : cases) {
        reset_inode(&fx->dir, &fx->sb, S_IFDIR | 0755);
        // Replaces the hour given by reset_inode, so the attributes count as expired at once
        // without waiting for jiffies to advance.
        if (c.expired) fx->dir.attr_timeout = 0;
        if (c.stale_handle) set_bit(NI_STALE, &fx->dir.state_bits);
        // The bad row is the last in the table, so anything make_bad_inode changes beyond the
        // fields reset_inode rewrites reaches no later row.
        if (c.bad) make_bad_inode(&fx->dir.base_inode);
        fx->d.d_lockref.count = 100;
        fx->d.d_parent = &fx->d;
        fx->d.d_inode = c.positive ? &fx->dir.base_inode : nullptr;
        fx->d.d_sb = &fx->sb;
        fake.getattr_status = c.getattr_status;
        fake.getattrs = 0;
        const int got = nfs_dentry_operations.d_weak_revalidate(&fx->d, c.flags);
        ktest_check(t, got == c.want, c.what, __FILE__, __LINE__);
        // Tells an answer from the cache apart from the same answer fetched: "fresh, open" and
        // "expired, open: still there" both want 1, but with 0 and 1 calls.
        ktest_check(t, fake.getattrs == c.want_getattrs, c.what, __FILE__, __LINE__);
    }
    kfree(fx);
}
