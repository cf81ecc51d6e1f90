// The open road's atomic step: a ramfs directory whose operations gain an
// atomic_open that behaves as the case asks (opens, only looks up, makes
// the file behind the caller's back, or forgets to say which dentry), and
// what the open road makes of each.
#include <ulvek/dcache.h>

#include "fixture.h"

namespace {


enum class step { create_open, lookup_only, race_create, unset };

struct fake_state {
    step how;
    int calls;
    unsigned last_flags;
    u16 last_mode;
};
constinit fake_state fake = {};
constinit inode_operations dir_ops = {};
const inode_operations* ramfs_ops;

// ramfs's create on a dentry the road allocated: the name is then hashed,
// as a real file system's create makes it.
int make(inode* dir, dentry* d, u16 mode, bool excl) {
    int err = ramfs_ops->create(dir, d, mode, excl);
    if (!err && d_unhashed(d)) d_rehash(d);
    return err;
}

int fake_atomic_open(inode* dir, dentry* d, file* f, unsigned open_flag, u16 mode, int* opened) {
    fake.calls++;
    fake.last_flags = open_flag;
    fake.last_mode = mode;
    const bool create = open_flag & O_CREAT;
    switch (fake.how) {
    case step::unset:
        return 1;
    case step::race_create:
        // Another creator got there first: the name exists, not made by us.
        if (create) {
            int err = make(dir, d, S_IFREG | 0644, false);
            if (err) return err;
        }
        return finish_no_open(f, nullptr);
    case step::lookup_only:
        return finish_no_open(f, nullptr);
    case step::create_open:
        if (!create) return finish_no_open(f, nullptr);
        {
            int err = make(dir, d, mode, open_flag & O_EXCL);
            if (err) return err;
        }
        *opened |= FILE_CREATED;
        return finish_open(f, d, nullptr, opened);
    }
    return -EINVAL;
}

// The scratch directory's inode with the fake operations for this scope.
class fake_dir_scope {
  public:
    explicit fake_dir_scope(const char* dir) {
        path p;
        if (kern_path(dir, WALK_FOLLOW, &p)) return;
        inode_ = p.dentry->d_inode;
        path_put(&p);
        ramfs_ops = inode_->i_op;
        dir_ops = *ramfs_ops;
        dir_ops.atomic_open = fake_atomic_open;
        inode_->i_op = &dir_ops;
    }
    ~fake_dir_scope() {
        if (inode_) inode_->i_op = ramfs_ops;
    }
    bool ok() const { return inode_; }

  private:
    inode* inode_ = nullptr;
};

long open_close(const char* p, int flags, u16 mode = 0644) {
    long fd = sys_openat(AT_FDCWD, p, flags, mode);
    if (fd >= 0) ignore_result(sys_close(fd));
    return fd < 0 ? fd : 0;
}

}  // namespace

KTEST_SUITE(atomic_open_road) {
    kernel_ds_scope ds;
    scratch_fs w("ao");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/ao/there", "x") == 1);
    KT_ASSERT(t, sys_mkdir("/ao/sub", 0755) == 0);
    fake_dir_scope scope("/ao");
    KT_ASSERT(t, scope.ok());
    const int old_umask = static_cast<int>(sys_umask(022));
    user_stat64 st, st_unused;
    // What atomic_open is handed, of the bits the road may change.
    constexpr unsigned seen_mask = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_DIRECTORY;
    struct {
        step how;
        const char* name;
        int flags;
        u16 mode;
        long err;
        int calls;      // atomic_open calls the open makes
        unsigned seen;  // the flags of seen_mask it is handed
    } cases[] = {
        // The file system opens it: a file made for writing with no write
        // bit still opens, umask applied to the mode it is handed.
        {step::create_open, "ro-new", O_WRONLY | O_CREAT | O_EXCL, 0444, 0, 1, O_WRONLY | O_CREAT | O_EXCL},
        // An exclusive create has nothing to truncate.
        {step::create_open, "new", O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0666, 0, 1, O_RDWR | O_CREAT | O_EXCL},
        // Names the cache holds positive never reach it.
        {step::lookup_only, "there", O_RDWR | O_CREAT, 0644, 0, 0, 0},
        // Access mode 3 reaches it as read and write.
        {step::lookup_only, "missing", 3, 0, -ENOENT, 1, O_RDWR},
        {step::lookup_only, "missing", O_RDONLY | O_DIRECTORY, 0, -ENOENT, 1, O_DIRECTORY},
        // A trailing slash asks for a directory.
        {step::lookup_only, "missing/", O_RDONLY, 0, -ENOENT, 1, O_DIRECTORY},
        // It only looked and the name is missing: the create it was asked
        // for and did not do leaves the name negative.
        {step::lookup_only, "lazy", O_WRONLY | O_CREAT | O_TRUNC, 0644, -ENOENT, 1, O_WRONLY | O_CREAT | O_TRUNC},
        // Someone else made the name meanwhile: an exclusive open fails,
        // a plain O_CREAT opens what is there.
        {step::race_create, "raced-x", O_WRONLY | O_CREAT | O_EXCL, 0644, -EEXIST, 1, O_WRONLY | O_CREAT | O_EXCL},
        {step::race_create, "raced", O_WRONLY | O_CREAT, 0644, 0, 1, O_WRONLY | O_CREAT},
        // A file system that says "found" but names no dentry.
        {step::unset, "forgot", O_RDONLY, 0, -EIO, 1, O_RDONLY},
        {step::unset, "forgot", O_WRONLY | O_CREAT, 0644, -EIO, 1, O_WRONLY | O_CREAT},
    };
    for (auto& c : cases) {
        char p[64];
        fake = {c.how, 0, 0, 0};
        const long got = open_close(w.at(c.name, p, sizeof p), c.flags, c.mode);
        if (!KT_EXPECT_EQ(t, got, c.err) || !KT_EXPECT_EQ(t, fake.calls, c.calls) ||
            (c.calls && !KT_EXPECT_EQ(t, fake.last_flags & seen_mask, c.seen)))
            printk("  case %s flags %#x\n", c.name, c.flags);
    }
    KT_EXPECT_EQ(t, sys_stat64("/ao/forgot", &st_unused), -ENOENT);
    // The first two made their files, with the mode less the umask.
    KT_EXPECT_EQ(t, sys_stat64("/ao/ro-new", &st), 0);
    KT_EXPECT_EQ(t, st.st_mode & 0777, 0444u);
    KT_EXPECT_EQ(t, sys_stat64("/ao/new", &st), 0);
    KT_EXPECT_EQ(t, st.st_mode & 0777, 0644u);
    // Read-only: a create is not asked for. With O_CREAT alone the file
    // system just looks (and a missing name is EROFS); with O_EXCL the
    // road does not call it at all.
    KT_ASSERT(t, sys_mount("none", "/ao", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    fake = {step::create_open, 0, 0, 0};
    KT_EXPECT_EQ(t, open_close("/ao/ro-mount", O_WRONLY | O_CREAT), -EROFS);
    KT_EXPECT_EQ(t, fake.calls, 1);
    KT_EXPECT_EQ(t, fake.last_flags & O_CREAT, 0u);
    fake = {step::create_open, 0, 0, 0};
    KT_EXPECT_EQ(t, open_close("/ao/ro-mount", O_WRONLY | O_CREAT | O_EXCL), -EROFS);
    KT_EXPECT_EQ(t, fake.calls, 0);
    // An existing name on it opens for reading as before.
    KT_EXPECT_EQ(t, open_close("/ao/there", O_RDONLY | O_CREAT), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/ao", nullptr, MS_REMOUNT, nullptr), 0);
    sys_umask(old_umask);
}
