// The generic handle layer: the inode-number encoding and the room it
// asks for, the parent a file's handle records, directories that never
// record one, decoding where no export operations exist, and the caller's
// acceptance test choosing among a file's names.
#include <ulvek/dcache.h>
#include <ulvek/exportfs.h>
#include <ulvek/string.h>

#include "../../tests/fixture.h"

namespace {

dentry* dentry_at(const char* p, vfsmount** mnt = nullptr) {
    path pt;
    if (kern_path(p, 0, &pt)) return nullptr;
    dentry* d = dget(pt.dentry);
    if (mnt) *mnt = pt.mnt;
    path_put(&pt);
    return d;
}

int only_named_b(void*, dentry* d) { return d->d_name.len == 1 && d->d_name.name[0] == 'b'; }
int refuse_all(void*, dentry*) { return 0; }
int refuse_a(void*, dentry* d) { return !(d->d_name.len == 1 && d->d_name.name[0] == 'a'); }

// Operations that find a file's parent at the root and report the name
// "b" for it: the name of another file, as after a rename between the
// name search and the lookup.
dentry* parent_is_root(super_block* sb, u32*, int, int) { return dget(sb->s_root); }
int name_of_other(dentry*, char* name, dentry*) {
    strcpy(name, "b");
    return 0;
}

}  // namespace

KTEST_SUITE(generic_encoding) {
    kernel_ds_scope ds;
    scratch_fs fs("expenc");  // ramfs: no export operations of its own
    KT_ASSERT(t, fs.ok() && sys_mkdir("/expenc/d", 0755) == 0 && write_file("/expenc/d/f", "x") == 1);
    dentry* f = dentry_at("/expenc/d/f");
    dentry* d = dentry_at("/expenc/d");
    KT_ASSERT(t, f && d);
    u32 fid[8];
    struct row {
        dentry* which;
        int connectable;
        int room;
        int type;
        int len;
    };
    const row rows[] = {
        {f, 0, 1, FILEID_INVALID, 2},          {f, 0, 2, FILEID_INO32_GEN, 2},
        {f, 1, 3, FILEID_INVALID, 4},          {f, 1, 4, FILEID_INO32_GEN_PARENT, 4},
        {d, 1, 8, FILEID_INO32_GEN, 2},  // a directory never records its parent
    };
    for (const auto& r : rows) {
        int len = r.room;
        memset(fid, 0, sizeof(fid));
        KT_EXPECT_EQ(t, exportfs_encode_fh(r.which, fid, &len, r.connectable), r.type);
        KT_EXPECT_EQ(t, len, r.len);
        if (r.type == FILEID_INO32_GEN_PARENT) KT_EXPECT_EQ(t, fid[2], static_cast<u32>(d->d_inode->i_ino));
        if (r.type != FILEID_INVALID) KT_EXPECT_EQ(t, fid[0], static_cast<u32>(r.which->d_inode->i_ino));
    }
    // Nothing decodes where the file system offers no operations.
    vfsmount* mnt = vfsmount_at("/expenc");
    dentry* res = exportfs_decode_fh(mnt, fid, 2, FILEID_INO32_GEN, refuse_all, nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(res), static_cast<long>(-ESTALE));
    dput(f);
    dput(d);
}

// A file with two names where the caller accepts only the second.
KTEST_SUITE(acceptable_alias) {
    kernel_ds_scope ds;
    scratch_fs fs("expacc", "tmpfs");
    KT_ASSERT(t, fs.ok() && write_file("/expacc/a", "x") == 1 && sys_link("/expacc/a", "/expacc/b") == 0);
    dentry* a = dentry_at("/expacc/a");
    dentry* b = dentry_at("/expacc/b");
    KT_ASSERT(t, a && b);
    u32 fid[8];
    int len = 8;
    int type = exportfs_encode_fh(a, fid, &len, 0);
    vfsmount* mnt = vfsmount_at("/expacc");
    dentry* res = exportfs_decode_fh(mnt, fid, len, type, only_named_b, nullptr);
    if (KT_EXPECT(t, !IS_ERR_OR_NULL(res))) {
        KT_EXPECT(t, res == b);
        dput(res);
    }
    // A directory refused by the test.
    len = 8;
    dentry* root = dentry_at("/expacc");
    type = exportfs_encode_fh(root, fid, &len, 0);
    res = exportfs_decode_fh(mnt, fid, len, type, refuse_all, nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(res), static_cast<long>(-EACCES));
    dput(root);
    dput(a);
    dput(b);
}

// A file found through its parent by a name that now belongs to another
// file: the other file is never handed out for this handle.
KTEST_SUITE(parent_lookup_checks_inode) {
    kernel_ds_scope ds;
    scratch_fs fs("exppar", "tmpfs");
    KT_ASSERT(t, fs.ok() && write_file("/exppar/a", "x") == 1 && write_file("/exppar/b", "y") == 1);
    dentry* a = dentry_at("/exppar/a");
    KT_ASSERT(t, a != nullptr);
    u32 fid[8];
    int len = 8;
    int type = exportfs_encode_fh(a, fid, &len, 0);
    super_block* sb = a->d_sb;
    const export_operations* saved = sb->s_export_op;
    export_operations ops = *saved;
    ops.fh_to_parent = parent_is_root;
    ops.get_name = name_of_other;
    sb->s_export_op = &ops;
    dentry* res = exportfs_decode_fh(vfsmount_at("/exppar"), fid, len, type, refuse_a, nullptr);
    sb->s_export_op = saved;
    KT_EXPECT_EQ(t, PTR_ERR(res), static_cast<long>(-EACCES));
    if (!IS_ERR_OR_NULL(res)) dput(res);
    dput(a);
}
