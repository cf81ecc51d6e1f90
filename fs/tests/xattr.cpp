// Extended attributes through the calls (tmpfs keeps "security." and
// "trusted." names, ramfs none) and POSIX ACLs: the rules on their own,
// then through tmpfs's attribute form, the permission check and inheritance.
#include <ulvek/cred.h>
#include <ulvek/printk.h>
#include <ulvek/posix_acl.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>
#include <ulvek/xattr.h>

#include "fixture.h"

extern "C" {
long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
long sys_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
long sys_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
long sys_getxattr(const char* path, const char* name, void* value, size_t size);
long sys_lgetxattr(const char* path, const char* name, void* value, size_t size);
long sys_fgetxattr(int fd, const char* name, void* value, size_t size);
long sys_listxattr(const char* path, char* list, size_t size);
long sys_removexattr(const char* path, const char* name);
}

namespace {

// Acting as another user (no capabilities unless kept) in the given groups.
struct acting_as {
    const cred* saved;
    acting_as(u32 uid, u32 gid, const u32* groups, int ngroups, bool keep_caps = false) {
        cred* c = prepare_creds();
        c->uid = c->euid = c->suid = c->fsuid = uid;
        c->gid = c->egid = c->sgid = c->fsgid = gid;
        if (!keep_caps) c->cap_effective = c->cap_permitted = {};
        auto* gi = static_cast<group_info*>(kmalloc(sizeof(group_info) + ngroups * sizeof(kgid_t), GFP_KERNEL));
        atomic_set(&gi->usage, 1);
        gi->ngroups = ngroups;
        for (int n = 0; n < ngroups; n++) gi->gid[n] = groups[n];  // callers pass them sorted
        put_group_info(c->group_info);
        c->group_info = gi;
        saved = override_creds(c);
        put_cred(c);
    }
    ~acting_as() { revert_creds(saved); }
};

struct acl_value {
    posix_acl_xattr_header h;
    posix_acl_xattr_entry e[6];
};

// The attribute form of a list of entries; returns its size.
size_t acl_bytes(acl_value* v, const posix_acl_xattr_entry* e, u32 n) {
    v->h.a_version = POSIX_ACL_XATTR_VERSION;
    for (u32 k = 0; k < n; k++) {
        v->e[k] = e[k];
        // As the kernel writes them back: ids only on named entries.
        if (e[k].e_tag != ACL_USER && e[k].e_tag != ACL_GROUP) v->e[k].e_id = ACL_UNDEFINED_ID;
    }
    return posix_acl_xattr_size(n);
}

posix_acl* make_acl(const posix_acl_entry* e, u32 n) {
    posix_acl* acl = posix_acl_alloc(n, GFP_KERNEL);
    for (u32 k = 0; k < n; k++) acl->a_entries[k] = e[k];
    return acl;
}

constexpr u32 NO_ID = ACL_UNDEFINED_ID;

u16 mode_of(const char* p) {
    user_stat64 st;
    return sys_stat64(p, &st) ? 0 : static_cast<u16>(st.st_mode);
}

}  // namespace

KTEST_SUITE(xattr_calls) {
    kernel_ds_scope ds;
    scratch_fs fs("xa", "tmpfs");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, write_file("/xa/f", "data") == 4);
    KT_ASSERT(t, sys_mknod("/xa/fifo", S_IFIFO | 0644, 0) == 0);
    KT_ASSERT(t, sys_symlink("f", "/xa/l") == 0);
    char buf[64];

    // A value round trip, the size query and a too-small buffer.
    KT_EXPECT_EQ(t, sys_setxattr("/xa/f", "trusted.colour", "blue", 4, 0), 0);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/f", "trusted.colour", nullptr, 0), 4);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/f", "trusted.colour", buf, 2), -ERANGE);
    // A buffer larger than any value is used as the largest one.
    char* big = static_cast<char*>(vmalloc(1 << 20));
    KT_EXPECT_EQ(t, sys_getxattr("/xa/f", "trusted.colour", big, 1 << 20), 4);
    KT_EXPECT(t, !memcmp(big, "blue", 4));
    vfree(big);

    // A zero-length value is a value, not a removal.
    KT_EXPECT_EQ(t, sys_setxattr("/xa/f", "trusted.empty", "", 0, 0), 0);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/f", "trusted.empty", buf, sizeof buf), 0);
    KT_EXPECT_EQ(t, sys_removexattr("/xa/f", "trusted.empty"), 0);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/f", "trusted.empty", buf, sizeof buf), -ENODATA);
    KT_EXPECT_EQ(t, sys_removexattr("/xa/f", "trusted.empty"), -ENODATA);

    // Create and replace rules, bad flags, value and name limits.
    char longest[XATTR_NAME_MAX + 2];
    memcpy(longest, "trusted.", 8);
    memset(longest + 8, 'n', sizeof longest - 9);
    longest[XATTR_NAME_MAX] = 0;  // 255 bytes
    char too_long[XATTR_NAME_MAX + 2];
    memcpy(too_long, longest, sizeof too_long);
    too_long[XATTR_NAME_MAX] = 'n';
    too_long[XATTR_NAME_MAX + 1] = 0;  // 256 bytes
    struct {
        const char* name;
        size_t size;
        int flags;
        long want;
    } const sets[] = {
        {"trusted.colour", 3, XATTR_CREATE, -EEXIST},
        {"trusted.absent", 3, XATTR_REPLACE, -ENODATA},
        {"trusted.colour", 3, XATTR_REPLACE, 0},
        {"trusted.colour", 3, 4, -EINVAL},
        {"trusted.big", XATTR_SIZE_MAX + 1, 0, -E2BIG},
        {longest, 3, 0, 0},
        {too_long, 3, 0, -ERANGE},
        {"", 3, 0, -ERANGE},
        // tmpfs: a bare prefix, an unknown namespace and "user." names.
        {"security.", 3, 0, -EINVAL},
        {"other.x", 3, 0, -EOPNOTSUPP},
        {"user.x", 3, 0, -EOPNOTSUPP},
    };
    for (const auto& s : sets) {
        long got = sys_setxattr("/xa/f", s.name, "red", s.size, s.flags);
        if (got != s.want) pr_err("set %.20s size %u flags %d\n", s.name, static_cast<unsigned>(s.size), s.flags);
        KT_EXPECT_EQ(t, got, s.want);
    }
    KT_EXPECT_EQ(t, sys_getxattr("/xa/f", "trusted.colour", buf, sizeof buf), 3);
    KT_EXPECT(t, !memcmp(buf, "red", 3));
    KT_EXPECT_EQ(t, sys_removexattr("/xa/f", longest), 0);

    // "user." names belong only to plain files and directories.
    KT_EXPECT_EQ(t, sys_setxattr("/xa/fifo", "user.x", "1", 1, 0), -EPERM);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/fifo", "user.x", buf, sizeof buf), -ENODATA);

    // Names list newest first, each with its NUL.
    KT_EXPECT_EQ(t, sys_setxattr("/xa/f", "security.label", "x", 1, 0), 0);
    static const char want_list[] = "security.label\0trusted.colour";
    KT_EXPECT_EQ(t, sys_listxattr("/xa/f", nullptr, 0), static_cast<long>(sizeof want_list));
    KT_EXPECT_EQ(t, sys_listxattr("/xa/f", buf, sizeof buf), static_cast<long>(sizeof want_list));
    KT_EXPECT(t, !memcmp(buf, want_list, sizeof want_list));
    KT_EXPECT_EQ(t, sys_listxattr("/xa/f", buf, 5), -ERANGE);

    // The l calls act on the link itself, the others on its target.
    KT_EXPECT_EQ(t, sys_lsetxattr("/xa/l", "trusted.on_link", "1", 1, 0), 0);
    KT_EXPECT_EQ(t, sys_lgetxattr("/xa/l", "trusted.on_link", buf, sizeof buf), 1);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/l", "trusted.on_link", buf, sizeof buf), -ENODATA);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/l", "trusted.colour", buf, sizeof buf), 3);

    // Descriptors, bad descriptors and bad pointers.
    long fd = sys_openat(AT_FDCWD, "/xa/f", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_fsetxattr(fd, "trusted.by_fd", "12", 2, 0), 0);
    KT_EXPECT_EQ(t, sys_fgetxattr(fd, "trusted.by_fd", buf, sizeof buf), 2);
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, sys_fgetxattr(fd, "trusted.by_fd", buf, sizeof buf), -EBADF);
    auto* bad = reinterpret_cast<char*>(0x7ffff000);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/f", bad, buf, sizeof buf), -EFAULT);
    KT_EXPECT_EQ(t, sys_setxattr("/xa/f", "trusted.x", bad, 8, 0), -EFAULT);
    KT_EXPECT_EQ(t, sys_getxattr("/xa/f", "trusted.colour", bad, sizeof buf), -EFAULT);

    // ramfs keeps no attributes.
    scratch_fs rfs("xr");
    KT_ASSERT(t, rfs.ok());
    KT_ASSERT(t, write_file("/xr/f", "x") == 1);
    KT_EXPECT_EQ(t, sys_setxattr("/xr/f", "trusted.x", "1", 1, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, sys_listxattr("/xr/f", buf, sizeof buf), 0);
}

KTEST_SUITE(xattr_unprivileged) {
    kernel_ds_scope ds;
    scratch_fs fs("xu", "tmpfs");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, write_file("/xu/f", "data") == 4);
    KT_ASSERT(t, sys_fchmodat(AT_FDCWD, "/xu/f", 0666) == 0);
    KT_ASSERT(t, sys_setxattr("/xu/f", "trusted.t", "1", 1, 0) == 0);
    KT_ASSERT(t, sys_setxattr("/xu/f", "security.s", "2", 1, 0) == 0);
    char buf[64];
    acting_as user(1000, 1000, nullptr, 0);
    // Trusted names: hidden, unreadable and unwritable without CAP_SYS_ADMIN.
    KT_EXPECT_EQ(t, sys_getxattr("/xu/f", "trusted.t", buf, sizeof buf), -ENODATA);
    KT_EXPECT_EQ(t, sys_setxattr("/xu/f", "trusted.t", "3", 1, 0), -EPERM);
    KT_EXPECT_EQ(t, sys_listxattr("/xu/f", buf, sizeof buf), 11);
    KT_EXPECT_STREQ(t, buf, "security.s");
    // Security names are readable, but only the capability hooks let them be set.
    KT_EXPECT_EQ(t, sys_getxattr("/xu/f", "security.s", buf, sizeof buf), 1);
    KT_EXPECT_EQ(t, sys_setxattr("/xu/f", "security.s", "3", 1, 0), -EPERM);
    KT_EXPECT_EQ(t, sys_removexattr("/xu/f", "security.s"), -EPERM);
}

KTEST_SUITE(posix_acl_rules) {
    // Validity: entry order, named entries needing a mask, ids, permission bits.
    const posix_acl_entry base[] = {{ACL_USER_OBJ, 7, NO_ID}, {ACL_GROUP_OBJ, 5, NO_ID}, {ACL_OTHER, 0, NO_ID}};
    const posix_acl_entry named_no_mask[] = {
        {ACL_USER_OBJ, 7, NO_ID}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 5, NO_ID}, {ACL_OTHER, 0, NO_ID}};
    const posix_acl_entry named_mask[] = {{ACL_USER_OBJ, 7, NO_ID}, {ACL_USER, 6, 1000},  {ACL_GROUP_OBJ, 5, NO_ID},
                                          {ACL_MASK, 4, NO_ID},     {ACL_OTHER, 0, NO_ID}};
    const posix_acl_entry undefined_user[] = {{ACL_USER_OBJ, 7, NO_ID}, {ACL_USER, 6, NO_ID}, {ACL_GROUP_OBJ, 5, NO_ID},
                                              {ACL_MASK, 4, NO_ID},     {ACL_OTHER, 0, NO_ID}};
    const posix_acl_entry out_of_order[] = {{ACL_GROUP_OBJ, 5, NO_ID}, {ACL_USER_OBJ, 7, NO_ID}, {ACL_OTHER, 0, NO_ID}};
    const posix_acl_entry bad_perm[] = {{ACL_USER_OBJ, 8, NO_ID}, {ACL_GROUP_OBJ, 5, NO_ID}, {ACL_OTHER, 0, NO_ID}};
    struct {
        const posix_acl_entry* e;
        u32 n;
        int valid;
        int equiv;  // posix_acl_equiv_mode
        u16 mode;   // the mode it says
    } const cases[] = {
        {base, 3, 0, 0, 0750},
        {named_no_mask, 4, -EINVAL, 1, 0750},
        {named_mask, 5, 0, 1, 0740},
        {undefined_user, 5, -EINVAL, 1, 0740},
        {out_of_order, 3, -EINVAL, 0, 0750},
        {bad_perm, 3, -EINVAL, 0, 0050},
        {base, 0, -EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        posix_acl* acl = make_acl(c.e, c.n);
        u16 mode = S_IFREG | 0777;
        KT_EXPECT_EQ(t, posix_acl_valid(acl), c.valid);
        KT_EXPECT_EQ(t, posix_acl_equiv_mode(acl, &mode), c.equiv);
        KT_EXPECT_EQ(t, mode, static_cast<u16>(S_IFREG | c.mode));
        posix_acl_release(acl);
    }

    // The permission walk: owner unmasked, named user masked, groups.
    const posix_acl_entry walk[] = {{ACL_USER_OBJ, 6, NO_ID}, {ACL_USER, 6, 1000},   {ACL_GROUP_OBJ, 4, NO_ID},
                                    {ACL_GROUP, 7, 2000},     {ACL_MASK, 5, NO_ID},  {ACL_OTHER, 1, NO_ID}};
    posix_acl* acl = make_acl(walk, 6);
    inode fake = {};
    fake.i_uid = 500;
    fake.i_gid = 100;
    const u32 both[] = {100, 2000}, owning_group[] = {100};
    struct {
        u32 uid;
        const u32* groups;
        int ngroups;
        int want;
        int result;
    } const checks[] = {
        {500, nullptr, 0, PERM_WRITE, 0},         // owner: rw-, no mask
        {1000, nullptr, 0, PERM_READ, 0},         // named user rw- & mask r-x
        {1000, nullptr, 0, PERM_WRITE, -EACCES},  // the mask takes write away
        {3000, both, 2, PERM_EXEC, 0},            // the owning group denies, group 2000 grants
        {3000, owning_group, 1, PERM_EXEC, -EACCES},  // a matched group denies: other's x is not asked
        {3000, nullptr, 0, PERM_EXEC, 0},         // no group: other --x
    };
    for (const auto& c : checks) {
        acting_as who(c.uid, 9999, c.groups, c.ngroups);
        int got = posix_acl_permission(&fake, acl, c.want);
        if (got != c.result) pr_err("acl walk: uid %u want %d\n", c.uid, c.want);
        KT_EXPECT_EQ(t, got, c.result);
    }

    // Creation masks the inherited entries by the creation mode.
    u16 mode = S_IFREG | 0640;
    KT_EXPECT_EQ(t, posix_acl_create_masq(acl, &mode), 1);
    KT_EXPECT_EQ(t, mode, static_cast<u16>(S_IFREG | 0640));
    KT_EXPECT(t, acl->a_entries[0].e_perm == 6 && acl->a_entries[4].e_perm == 4 && acl->a_entries[5].e_perm == 0);
    posix_acl_release(acl);

    // The attribute form: header only removes, a stray 4 bytes is invalid,
    // another version is unsupported; a round trip keeps the entries.
    acl_value v;
    const posix_acl_xattr_entry xe[] = {{ACL_USER_OBJ, 7, 0}, {ACL_GROUP, 5, 42}, {ACL_GROUP_OBJ, 5, 0},
                                        {ACL_MASK, 5, 0},     {ACL_OTHER, 0, 0}};
    KT_EXPECT(t, posix_acl_from_xattr(nullptr, &v, acl_bytes(&v, xe, 0)) == nullptr);
    KT_EXPECT(t, PTR_ERR(posix_acl_from_xattr(nullptr, &v, 8)) == -EINVAL);
    v.h.a_version = 3;
    KT_EXPECT(t, PTR_ERR(posix_acl_from_xattr(nullptr, &v, 4)) == -EOPNOTSUPP);
    size_t size = acl_bytes(&v, xe, 5);
    acl = posix_acl_from_xattr(nullptr, &v, size);
    KT_ASSERT(t, !IS_ERR_OR_NULL(acl));
    KT_EXPECT_EQ(t, acl->a_count, 5u);
    acl_value back;
    KT_EXPECT_EQ(t, posix_acl_to_xattr(nullptr, acl, &back, sizeof back), static_cast<int>(size));
    KT_EXPECT(t, back.e[1].e_id == 42 && back.e[0].e_id == NO_ID && back.e[4].e_perm == 0);
    KT_EXPECT_EQ(t, posix_acl_to_xattr(nullptr, acl, &back, size - 1), -ERANGE);
    posix_acl_release(acl);
}

KTEST_SUITE(posix_acl_tmpfs) {
    kernel_ds_scope ds;
    scratch_fs fs("xp", "tmpfs");
    KT_ASSERT(t, fs.ok());
    long old_umask = sys_umask(022);
    KT_ASSERT(t, write_file("/xp/f", "data") == 4);
    KT_EXPECT_EQ(t, mode_of("/xp/f"), static_cast<u16>(S_IFREG | 0644));  // no default ACL: the umask
    char buf[64];
    acl_value v;

    // An ACL the mode can say changes only the mode.
    const posix_acl_xattr_entry plain[] = {{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 0, 0}};
    KT_EXPECT_EQ(t, sys_setxattr("/xp/f", POSIX_ACL_XATTR_ACCESS, &v, acl_bytes(&v, plain, 3), 0), 0);
    KT_EXPECT_EQ(t, mode_of("/xp/f"), static_cast<u16>(S_IFREG | 0750));
    KT_EXPECT_EQ(t, sys_getxattr("/xp/f", POSIX_ACL_XATTR_ACCESS, buf, sizeof buf), -ENODATA);

    // A named user: its rights are limited by the mask, which the group bits show.
    const posix_acl_xattr_entry named[] = {
        {ACL_USER_OBJ, 6, 0}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 4, 0}, {ACL_MASK, 4, 0}, {ACL_OTHER, 0, 0}};
    size_t size = acl_bytes(&v, named, 5);
    KT_EXPECT_EQ(t, sys_setxattr("/xp/f", POSIX_ACL_XATTR_ACCESS, &v, size, 0), 0);
    KT_EXPECT_EQ(t, mode_of("/xp/f"), static_cast<u16>(S_IFREG | 0640));
    KT_EXPECT_EQ(t, sys_getxattr("/xp/f", POSIX_ACL_XATTR_ACCESS, buf, sizeof buf), static_cast<long>(size));
    KT_EXPECT(t, !memcmp(buf, &v, size));
    KT_EXPECT_EQ(t, sys_setxattr("/xp/f", POSIX_ACL_XATTR_ACCESS, &v, 8, 0), -EINVAL);
    {
        acting_as user(1000, 1000, nullptr, 0);
        long fd = sys_openat(AT_FDCWD, "/xp/f", O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        if (fd >= 0) ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/xp/f", O_WRONLY, 0), -EACCES);
        // Only the owner (or CAP_FOWNER) may change the ACL.
        KT_EXPECT_EQ(t, sys_setxattr("/xp/f", POSIX_ACL_XATTR_ACCESS, &v, size, 0), -EPERM);
    }
    // chmod rewrites the mask: now the named user may write.
    KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, "/xp/f", 0660), 0);
    {
        acting_as user(1000, 1000, nullptr, 0);
        long fd = sys_openat(AT_FDCWD, "/xp/f", O_WRONLY, 0);
        KT_EXPECT(t, fd >= 0);
        if (fd >= 0) ignore_result(sys_close(fd));
        acting_as stranger(1001, 1001, nullptr, 0);
        KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/xp/f", O_RDONLY, 0), -EACCES);
    }
    // A header alone removes the ACL.
    KT_EXPECT_EQ(t, sys_setxattr("/xp/f", POSIX_ACL_XATTR_ACCESS, &v, 4, 0), 0);
    KT_EXPECT_EQ(t, sys_getxattr("/xp/f", POSIX_ACL_XATTR_ACCESS, buf, sizeof buf), -ENODATA);

    // Default ACLs: refused on files (removal is fine), inherited in directories.
    const posix_acl_xattr_entry inherit[] = {
        {ACL_USER_OBJ, 7, 0}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 5, 0}, {ACL_MASK, 7, 0}, {ACL_OTHER, 5, 0}};
    size = acl_bytes(&v, inherit, 5);
    KT_EXPECT_EQ(t, sys_setxattr("/xp/f", POSIX_ACL_XATTR_DEFAULT, &v, size, 0), -EACCES);
    KT_EXPECT_EQ(t, sys_removexattr("/xp/f", POSIX_ACL_XATTR_DEFAULT), 0);
    KT_ASSERT(t, sys_mkdir("/xp/d", 0755) == 0);
    KT_EXPECT_EQ(t, sys_setxattr("/xp/d", POSIX_ACL_XATTR_DEFAULT, &v, size, 0), 0);
    ignore_result(sys_umask(077));
    // The creation mode limits owner, mask and other; the umask does not apply.
    KT_ASSERT(t, write_file("/xp/d/g", "x") == 1);
    KT_EXPECT_EQ(t, mode_of("/xp/d/g"), static_cast<u16>(S_IFREG | 0644));
    acl_value got;
    KT_EXPECT_EQ(t, sys_getxattr("/xp/d/g", POSIX_ACL_XATTR_ACCESS, &got, sizeof got), static_cast<long>(size));
    KT_EXPECT(t, got.e[0].e_perm == 6 && got.e[1].e_perm == 7 && got.e[3].e_perm == 4 && got.e[4].e_perm == 4);
    KT_EXPECT_EQ(t, sys_getxattr("/xp/d/g", POSIX_ACL_XATTR_DEFAULT, buf, sizeof buf), -ENODATA);
    // A subdirectory inherits the default ACL itself.
    KT_ASSERT(t, sys_mkdir("/xp/d/sub", 0777) == 0);
    KT_EXPECT_EQ(t, sys_getxattr("/xp/d/sub", POSIX_ACL_XATTR_DEFAULT, &got, sizeof got), static_cast<long>(size));
    KT_EXPECT(t, !memcmp(&got, &v, size));
    // tmpfs lists only its own attribute list, not the ACL names.
    KT_EXPECT_EQ(t, sys_listxattr("/xp/d", buf, sizeof buf), 0);
    ignore_result(sys_umask(static_cast<int>(old_umask)));
}
