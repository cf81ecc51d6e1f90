// Names in directories: lookup and revalidation of dentries, creating
// files and directories, removing, renaming and hard links, each an open
// of the path with the right access and options, an information change
// where needed, and a close.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/cred.h>
#include <ulvek/fs_struct.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

namespace {

void cifs_invalidate_attrs(inode* i) { CIFS_I(i)->attr_time = 0; }

// A name found missing is believed for a second, whatever the attribute
// time: another client may make it at any moment.
bool negative_fresh(dentry* d) { return lookupCacheEnabled && jiffies - d->d_time < HZ; }

int cifs_d_revalidate(dentry* d, unsigned flags) {
    if (flags & WALK_RCU) return -ECHILD;
    if (d->d_inode) {
        inode* i = d->d_inode;
        if (is_bad_inode(i) || cifs_revalidate_dentry_attr(d)) return 0;
        // A directory the server has made a DFS link since it was looked
        // up: the next walk across it mounts what it refers to.
        if ((i->i_flags & S_AUTOMOUNT) && !(read_once(d->d_flags) & DCACHE_NEED_AUTOMOUNT)) {
            spin_lock(&d->d_lock);
            d->d_flags |= DCACHE_NEED_AUTOMOUNT;
            spin_unlock(&d->d_lock);
        }
        return 1;
    }
    // A walk of unknown intent, or one about to make or rename onto the
    // name, asks the server again.
    if (!flags || (flags & (WALK_CREATE | WALK_RENAME_TARGET))) return 0;
    return negative_fresh(d) ? 1 : 0;
}

// What the box keeps of a file or directory it made on a server that
// keeps no Unix modes or owners: with "dynperm" the mode asked for, with
// "setuids" the maker as owner and, where set-group-id says so (the
// parent's for a file, the new directory's own), the parent's group.
void keep_local_attrs(inode* dir, inode* i, u16 mode) {
    const u32 mf = CIFS_SB(i->i_sb)->mount_flags;
    if (mf & MF_DYNPERM) i->i_mode = (i->i_mode & S_IFMT) | (mode & ~S_IFMT);
    if (mf & MF_SET_UID) {
        const bool sgid = (S_ISDIR(i->i_mode) ? i->i_mode : dir->i_mode) & S_ISGID;
        i->i_uid = current_cred()->fsuid;
        i->i_gid = sgid ? dir->i_gid : current_cred()->fsgid;
    }
}

// The Unix set-information of a file or directory just made in `dir`:
// its mode and, on "setuids" mounts, its maker as owner, with the group
// that a set-group-id `dir` passes on.
cifs_unix_set_info_args new_object_args(inode* dir, u16 mode) {
    const u16 m = static_cast<u16>(mode & 07777);
    if (!(CIFS_SB(dir->i_sb)->mount_flags & MF_SET_UID)) return {m, NO_CHANGE_64, NO_CHANGE_64, 0};
    const cred* c = current_cred();
    return {m, c->fsuid, (dir->i_mode & S_ISGID) ? dir->i_gid : c->fsgid, 0};
}

// Instantiates d from the attributes of the handle just made.
int instantiate_from_info(dentry* d, const smb2_file_all_info* info) {
    cifs_fattr fattr;
    cifs_all_info_to_fattr(&fattr, info, CIFS_SB(d->d_sb));
    inode* i = cifs_iget(d->d_sb, &fattr);
    if (!i) return -ENOMEM;
    d_instantiate(d, i);
    return 0;
}

int create_object(inode* dir, dentry* d, u32 access, u32 disposition, u32 options, u32 attrs) {
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    smb2_file_all_info info;
    const unsigned xid = _get_xid();
    int rc = smb2_path_op(xid, tcon, path, cifs_sb, access, disposition, options, attrs, &info, nullptr);
    _free_xid(xid);
    kfree(path);
    cifs_invalidate_attrs(dir);
    if (rc) {
        d_drop(d);
        return rc;
    }
    return instantiate_from_info(d, &info);
}

// Opens a path for deletion on close and closes it.
int delete_object(inode* dir, dentry* d, u32 options) {
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    const unsigned xid = _get_xid();
    // The name itself goes: a symbolic link, not what it points to.
    const int rc = smb2_path_op(xid, tcon, path, cifs_sb, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                options | CREATE_DELETE_ON_CLOSE | CREATE_OPEN_REPARSE_POINT, 0, nullptr, nullptr);
    _free_xid(xid);
    kfree(path);
    cifs_invalidate_attrs(dir);
    return rc;
}

// op(xid, tree, source's path, target's path, mount) on the user's tree:
// a rename or a link of `source` to `target`.
template <typename Op>
int two_path_command(dentry* source, dentry* target, Op op) {
    cifs_sb_info* cifs_sb = CIFS_SB(source->d_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    char* from = build_path_from_dentry(source);
    char* to = build_path_from_dentry(target);
    int rc = -ENOMEM;
    if (from && to) {
        const unsigned xid = _get_xid();
        rc = op(xid, tcon, from, to, cifs_sb);
        _free_xid(xid);
    }
    kfree(from);
    kfree(to);
    return rc;
}

// A rename of `source` to `target`.
int set_name_info(dentry* source, dentry* target) {
    return two_path_command(
        source, target, [](unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
            return OPS(tcon)->rename_path(xid, tcon, from, to, cifs_sb);
        });
}

// A rename that leaves an existing target alone (EEXIST).
int set_name_keep_target(dentry* source, dentry* target) {
    return two_path_command(
        source, target, [](unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
            if (!OPS(tcon)->rename_noreplace) return -ENOSYS;
            return OPS(tcon)->rename_noreplace(xid, tcon, from, to, cifs_sb);
        });
}

// Without POSIX paths a backslash is the server's separator: a name
// holding one would reach into another directory.
bool name_unsendable(const dentry* d) {
    return !(CIFS_SB(d->d_sb)->mount_flags & MF_POSIX_PATHS) && memchr(d->d_name.name, '\\', d->d_name.len);
}

}  // namespace

dentry* cifs_lookup(inode* dir, dentry* d, unsigned) {
    if (d->d_name.len > NAME_MAX) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
    if (name_unsendable(d)) return static_cast<dentry*>(ERR_PTR(-EINVAL));
    char* path = build_path_from_dentry(d);
    if (!path) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    inode* i = nullptr;
    const unsigned xid = _get_xid();
    const int rc = cifs_get_inode_info(&i, path, dir->i_sb, xid);
    _free_xid(xid);
    kfree(path);
    if (rc == -ENOENT) {
        d->d_time = jiffies;
        d_add(d, nullptr);
        return nullptr;
    }
    if (rc) return static_cast<dentry*>(ERR_PTR(rc));
    return d_splice_alias(i, d);
}

namespace {

// A create through the Unix extensions' POSIX open with the open flags
// (O_TRUNC aside: the open road truncates a file the create did not make,
// as for any open) and the caller's mode: d instantiated from the Unix
// attributes the open's answer carries, the handle left open in *fid.
// *oplock in: non-zero to ask for caching; out: what was granted, with
// CIFS_CREATE_ACTION when the open made the file. EOPNOTSUPP when the
// share offers none or refuses this one: the ordinary create follows.
int posix_create(unsigned xid, cifs_tcon* tcon, inode* dir, dentry* d, unsigned open_flags, u16 mode, cifs_fid* fid,
                 u32* oplock) {
    if (!posix_open_offered(tcon)) return -EOPNOTSUPP;
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    u8 rec[100];
    int rc = OPS(tcon)->posix_create(xid, tcon, posix_open_flags(open_flags & ~O_TRUNC),
                                     mode & ~current_umask() & 07777, fid, rec, oplock, path, cifs_sb);
    rc = posix_open_result(tcon, rc, posix_call::create);
    if (!rc) {
        inode* i = nullptr;
        if (get32(rec + 56) != 0xFFFFFFFF) {
            cifs_fattr fattr;
            cifs_unix_basic_to_fattr(&fattr, rec, cifs_sb);
            i = cifs_iget(dir->i_sb, &fattr);
            if (!i) rc = -ENOMEM;
        } else {
            rc = cifs_get_inode_info(&i, path, dir->i_sb, xid);
        }
        if (rc) ignore_result(OPS(tcon)->close(xid, tcon, fid->persistent_fid, fid->volatile_fid));
        else d_instantiate(d, i);
    }
    kfree(path);
    cifs_invalidate_attrs(dir);
    return rc;
}

}  // namespace

int cifs_create(inode* dir, dentry* d, u16 mode, bool excl) {
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    {
        user_tcon user(cifs_sb);
        cifs_tcon* tcon = user.tcon;
        if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
        // Nothing opens the file: its handle goes at once.
        cifs_fid fid;
        u32 oplock = 0;
        const unsigned xid = _get_xid();
        int rc = posix_create(xid, tcon, dir, d, O_RDWR | O_CREAT | (excl ? O_EXCL : 0), mode, &fid, &oplock);
        if (!rc) ignore_result(OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid));
        _free_xid(xid);
        if (rc != -EOPNOTSUPP) return rc;
    }
    u32 attrs = ATTR_NORMAL;
    if (!(mode & 0222)) attrs = ATTR_READONLY;
    const int rc = create_object(dir, d, GENERIC_READ | GENERIC_WRITE, excl ? FILE_CREATE : FILE_OPEN_IF,
                                 CREATE_NOT_DIR | backup_intent(CIFS_SB(dir->i_sb)), attrs);
    if (!rc) keep_local_attrs(dir, d->d_inode, mode);
    return rc;
}

namespace {

// An exclusive create must find no file; any other makes or opens one.
// O_TRUNC is left to the open road, which truncates a file this open did
// not make, as for any open: an overwrite by the CREATE would repeat it
// (and moves the file's times once more under readers elsewhere).
u32 create_disposition(unsigned open_flags) {
    return (open_flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) ? FILE_CREATE : FILE_OPEN_IF;
}

// The file the create's handle names (its inode `i` when already had,
// else from the create's answer), attached to d and hashed.
int instantiate_created(dentry* d, const smb2_file_all_info* info, const u8* lease_key, inode* i) {
    if (!i) {
        cifs_fattr fattr;
        cifs_all_info_to_fattr(&fattr, info, CIFS_SB(d->d_sb));
        i = cifs_iget(d->d_sb, &fattr);
        if (!i) return -ENOMEM;
    }
    // The handle's lease is asked for under a key of its own; a new inode
    // takes it, so that breaks for it find the inode's handles.
    cifsInodeInfo* ci = CIFS_I(i);
    spin_lock(&cifs_file_list_lock);
    if (list_empty(&ci->openFileList)) memcpy(ci->lease_key, lease_key, sizeof(ci->lease_key));
    spin_unlock(&cifs_file_list_lock);
    d_drop(d);
    d_add(d, i);
    return 0;
}

// A name that is no file to create, or an open that needs no create:
// the open goes on from what the name is.
int lookup_no_open(inode* dir, dentry* d, file* f) {
    dentry* res = cifs_lookup(dir, d, 0);
    if (IS_ERR(res)) return static_cast<int>(PTR_ERR(res));
    return finish_no_open(f, res);
}

}  // namespace

// Opens without O_CREAT look the name up and leave the open to the file's
// own; a create opens the handle the file keeps, instead of a create, a
// close and the open again.
int cifs_atomic_open(inode* dir, dentry* d, file* f, unsigned open_flags, u16 mode, int* opened) {
    if (!(open_flags & O_CREAT)) {
        // A negative entry the cache vouches for is missing.
        if (!d_unhashed(d)) return -ENOENT;
        return lookup_no_open(dir, d, f);
    }
    if (name_unsendable(d)) return -EINVAL;
    const bool excl = open_flags & O_EXCL;
    auto* cfile = static_cast<cifsFileInfo*>(kzalloc(sizeof(cifsFileInfo), GFP_KERNEL));
    if (!cfile) return -ENOMEM;
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) {
        kfree(cfile);
        return static_cast<int>(PTR_ERR(tcon));
    }
    const unsigned xid = _get_xid();
    const auto close_handle = [&] {
        ignore_result(OPS(tcon)->close(xid, tcon, cfile->fid.persistent_fid, cfile->fid.volatile_fid));
    };
    // The no-open outcomes: the handle made, if any, is closed first.
    const auto give_up = [&](int rc, bool opened_one) {
        if (opened_one) close_handle();
        _free_xid(xid);
        kfree(cfile);
        return rc;
    };
    // The lease is asked for under a key of its own (instantiate_created),
    // and the open is listed before its request goes out: a break may
    // come before its answer.
    u8 lease_key[16];
    get_random_bytes(lease_key, sizeof(lease_key));
    pending_open_scope pending(lease_key, tcon);
    u32 posix_oplock = read_once(tcon->owner_ses->conn->oplocks_enabled);
    int rc = posix_create(xid, tcon, dir, d, open_flags, mode, &cfile->fid, &posix_oplock);
    if (!rc) cifs_pending_open_answered(&pending.rec, &cfile->fid);
    if (rc != -EOPNOTSUPP) {
        if (rc == -EISDIR || rc == -ENOTDIR) return give_up(lookup_no_open(dir, d, f), false);
        if (rc) return give_up(rc, false);
        if (d_unhashed(d)) d_rehash(d);
        // A directory or device already there is opened as what it is, by
        // the open road.
        if (!S_ISREG(d->d_inode->i_mode)) return give_up(finish_no_open(f, nullptr), true);
        // Made by this open: no truncation nor write check follows.
        if (excl || (posix_oplock & CIFS_CREATE_ACTION)) *opened |= FILE_CREATED;
        rc = finish_open(f, d, generic_file_open, opened);
        if (rc) return give_up(rc, true);
        _free_xid(xid);
        cifs_install_fileinfo(d->d_inode, f, cfile, &user, nullptr, static_cast<u8>(posix_oplock), &pending.rec);
        return 0;
    }
    char* path = build_path_from_dentry(d);
    u16* upath = path ? cifs_convert_path_to_utf16(path, cifs_sb) : nullptr;
    if (!upath) {
        kfree(path);
        return give_up(-ENOMEM, false);
    }
    const u32 attrs = !tcon->unix_enabled && !(mode & 0222) ? ATTR_READONLY : ATTR_NORMAL;
    cifs_open_parms op = {tcon,           cifs_sb, create_disposition(open_flags),
                          access_of(open_flags) | FILE_READ_ATTRIBUTES, CREATE_NOT_DIR | backup_intent(cifs_sb), attrs, &cfile->fid, lease_key};
    smb2_file_all_info info;
    u8 oplock = 0;
    rc = OPS(tcon)->open(xid, &op, upath, &oplock, &info);
    kfree(upath);
    cifs_invalidate_attrs(dir);
    if (rc) kfree(path);
    if (rc == -EISDIR || rc == -ENOTDIR) return give_up(lookup_no_open(dir, d, f), false);
    if (rc) return give_up(rc, false);
    cifs_pending_open_answered(&pending.rec, &cfile->fid);
    // A file was asked for: a server that answers with a directory's
    // handle is not believed, nor is the handle given a file's record.
    if (info.Attributes & ATTR_DIRECTORY) {
        kfree(path);
        return give_up(-EIO, true);
    }
    // The create's answer carries no inode number: where the mount takes
    // the server's, the new handle is asked for it, so that the inode is
    // the one a lookup of the name finds (whose refresh by path would
    // otherwise find it stale).
    if ((cifs_sb->mount_flags & MF_SERVER_INUM) && !info.IndexNumber && OPS(tcon)->query_info) {
        smb2_file_all_info full;
        if (!OPS(tcon)->query_info(xid, tcon, cfile->fid.persistent_fid, cfile->fid.volatile_fid, &full))
            info.IndexNumber = full.IndexNumber;
    }
    // Over the Unix extensions without their POSIX create, the file made
    // gets its mode (and with "setuids" its maker) apart, and its inode
    // the server's Unix attributes.
    inode* made = nullptr;
    if (tcon->unix_enabled && (excl || op.created)) {
        if (OPS(tcon)->unix_set_path_info) {
            const cifs_unix_set_info_args args = new_object_args(dir, static_cast<u16>(mode & ~current_umask()));
            ignore_result(OPS(tcon)->unix_set_path_info(xid, tcon, path, cifs_sb, &args));
        }
        if (cifs_get_inode_info(&made, path, dir->i_sb, xid)) made = nullptr;
    }
    kfree(path);
    rc = instantiate_created(d, &info, lease_key, made);
    if (!rc) {
        // Made by this open: no truncation nor write check follows.
        if (excl || op.created) *opened |= FILE_CREATED;
        rc = finish_open(f, d, generic_file_open, opened);
    }
    if (rc) return give_up(rc, true);
    _free_xid(xid);
    cifs_install_fileinfo(d->d_inode, f, cfile, &user, &info, oplock, &pending.rec);
    if (excl || op.created) keep_local_attrs(dir, d->d_inode, mode);
    return 0;
}

namespace {

// A device as a file of servers without special files: its kind, then
// its major and minor numbers.
int write_sfu_device(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, const char* path, u16 mode, dev_t dev) {
    cifs_fid fid;
    int rc = smb2_path_op(xid, tcon, path, cifs_sb, GENERIC_WRITE, FILE_CREATE,
                          CREATE_NOT_DIR | backup_intent(cifs_sb), ATTR_SYSTEM, nullptr,
                          &fid);
    if (rc) return rc;
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        u8 rec[24] = {};
        memcpy(rec, S_ISCHR(mode) ? "IntxCHR" : "IntxBLK", 8);
        put64(rec + 8, MAJOR(dev));
        put64(rec + 16, MINOR(dev));
        u32 written = 0;
        rc = OPS(tcon)->write(xid, tcon, &fid, current->tgid, 0, sizeof(rec), rec, &written);
        if (!rc && written != sizeof(rec)) rc = -EIO;
    }
    const int rc2 = OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid);
    return rc ? rc : (rc2 == -EAGAIN ? 0 : rc2);
}

}  // namespace

// Special files: the server's own with the Unix extensions; otherwise, on
// "sfu" mounts, system files that stand for them.
int cifs_mknod(inode* dir, dentry* d, u16 mode, dev_t dev) {
    if (MAJOR(dev) > 0xFF || MINOR(dev) > 0xFF) return -EINVAL;
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    const bool unix_ext = tcon->unix_enabled && OPS(tcon)->unix_set_path_info;
    if (!unix_ext && !(cifs_sb->mount_flags & MF_UNX_EMUL)) return -EPERM;
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    const unsigned xid = _get_xid();
    int rc;
    if (unix_ext) {
        const bool set_ids = cifs_sb->mount_flags & MF_SET_UID;
        const cifs_unix_set_info_args args = {static_cast<u16>(mode & ~current_umask()),
                                              set_ids ? current_cred()->fsuid : NO_CHANGE_64,
                                              set_ids ? current_cred()->fsgid : NO_CHANGE_64, dev};
        rc = OPS(tcon)->unix_set_path_info(xid, tcon, path, cifs_sb, &args);
        inode* i = nullptr;
        if (!rc) rc = cifs_get_inode_info(&i, path, dir->i_sb, xid);
        if (!rc) d_instantiate(d, i);
    } else {
        rc = write_sfu_device(xid, tcon, cifs_sb, path, mode, dev);
        // The next lookup reads the file made.
        if (!rc) d_drop(d);
    }
    _free_xid(xid);
    kfree(path);
    cifs_invalidate_attrs(dir);
    return rc;
}

namespace {

enum class name_command { delete_file, mkdir, rmdir };

// The dialect's own command for a name (SMB1's DELETE, CREATE_DIRECTORY
// and DELETE_DIRECTORY); 1 when it has none. A directory made is given
// the mode asked for over the Unix extensions and attached to d.
int dialect_name_command(inode* dir, dentry* d, name_command what, u16 mode) {
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    const smb_version_operations* ops = OPS(tcon);
    auto* op = what == name_command::delete_file ? ops->delete_file : what == name_command::mkdir ? ops->mkdir
                                                                                                  : ops->rmdir;
    if (!op) return 1;
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    const unsigned xid = _get_xid();
    int rc = op(xid, tcon, path, cifs_sb);
    if (!rc && what == name_command::mkdir) {
        // As on a local disk, a directory made in a set-group-id one is
        // set-group-id too (the mode sent would clear what the server's
        // own creation inherited) and takes that directory's group; with
        // "setuids" the maker owns it.
        if (tcon->unix_enabled && ops->unix_set_path_info) {
            const cifs_unix_set_info_args args =
                new_object_args(dir, static_cast<u16>((mode & ~current_umask()) | (dir->i_mode & S_ISGID)));
            ignore_result(ops->unix_set_path_info(xid, tcon, path, cifs_sb, &args));
        }
        inode* i = nullptr;
        rc = cifs_get_inode_info(&i, path, dir->i_sb, xid);
        if (!rc) d_instantiate(d, i);
        else d_drop(d);
    }
    _free_xid(xid);
    kfree(path);
    cifs_invalidate_attrs(dir);
    return rc;
}

}  // namespace

int cifs_mkdir(inode* dir, dentry* d, u16 mode) {
    int rc = dialect_name_command(dir, d, name_command::mkdir, mode);
    if (rc == 1) rc = create_object(dir, d, FILE_READ_ATTRIBUTES, FILE_CREATE, CREATE_NOT_FILE, 0);
    if (!rc) inc_nlink(dir);
    const cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    if (!rc && d->d_inode && !(mode & ~current_umask() & 0222) && !(cifs_sb->mount_flags & MF_CIFS_ACL) &&
        !cifs_sb->tcon->unix_enabled)
        ignore_result(cifs_mkdir_setinfo(d->d_inode, d));
    if (!rc && d->d_inode && !cifs_sb->tcon->unix_enabled)
        keep_local_attrs(dir, d->d_inode, (mode & ~current_umask()) | (dir->i_mode & S_ISGID));
    return rc;
}

int cifs_rmdir_by_handle(inode* dir, dentry* d);

int cifs_rmdir(inode* dir, dentry* d) {
    const int rc = dialect_name_command(dir, d, name_command::rmdir, 0);
    if (rc != 1) {
        if (!rc && d->d_inode) {
            clear_nlink(d->d_inode);
            drop_nlink(dir);
        }
        return rc;
    }
    return cifs_rmdir_by_handle(dir, d);
}

// Without its own command a directory is removed by marking its handle
// for deletion: unlike a delete-on-close open, the mark is refused while
// the directory holds anything, so the caller learns of it.
int cifs_rmdir_by_handle(inode* dir, dentry* d) {
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    const unsigned xid = _get_xid();
    cifs_fid fid;
    int rc = smb2_path_op(xid, tcon, path, cifs_sb, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                          CREATE_NOT_FILE, 0, nullptr, &fid);
    kfree(path);
    if (!rc) {
        static const u8 delete_pending = 1;
        rc = OPS(tcon)->set_info(xid, tcon, fid.persistent_fid, fid.volatile_fid, 13, &delete_pending, 1, nullptr, 0);
        const int rc2 = OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid);
        if (!rc) rc = rc2;
    }
    _free_xid(xid);
    cifs_invalidate_attrs(dir);
    if (!rc && d->d_inode) {
        clear_nlink(d->d_inode);
        drop_nlink(dir);
    }
    return rc;
}

int cifs_unlink(inode* dir, dentry* d) {
    auto remove = [&] {
        const int rc = dialect_name_command(dir, d, name_command::delete_file, 0);
        return rc == 1 ? delete_object(dir, d, CREATE_NOT_DIR) : rc;
    };
    int rc = remove();
    if (rc == -EACCES && d->d_inode) {
        // A read-only file is refused: without the attribute (and hidden
        // meanwhile) it goes, and stays as it was if it still cannot.
        inode* i = d->d_inode;
        const u32 saved = CIFS_I(i)->cifsAttrs ? CIFS_I(i)->cifsAttrs : ATTR_NORMAL;
        const u32 want = (saved & ~(ATTR_READONLY | ATTR_NORMAL)) | ATTR_HIDDEN;
        if (!cifs_set_dos_attrs(i, d, want)) {
            rc = remove();
            if (rc) ignore_result(cifs_set_dos_attrs(i, d, saved));
        }
    }
    if (!rc && d->d_inode) {
        drop_nlink(d->d_inode);
        cifs_invalidate_attrs(d->d_inode);
    }
    // Gone already (removed elsewhere): the cached name goes too.
    if (rc == -ENOENT) d_drop(d);
    return rc;
}

namespace {

// Whether two names are links of one file, by the server's Unix ids.
bool same_unix_file(dentry* a, dentry* b) {
    cifs_sb_info* cifs_sb = CIFS_SB(a->d_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon) || !tcon->unix_enabled || !OPS(tcon)->query_path_unix) return false;
    auto* rec = static_cast<u8*>(kmalloc(2 * 100, GFP_KERNEL));
    char* pa = build_path_from_dentry(a);
    char* pb = build_path_from_dentry(b);
    bool same = false;
    if (rec && pa && pb) {
        const unsigned xid = _get_xid();
        same = !OPS(tcon)->query_path_unix(xid, tcon, pa, cifs_sb, rec) &&
               !OPS(tcon)->query_path_unix(xid, tcon, pb, cifs_sb, rec + 100) && get64(rec + 76) == get64(rec + 176);
        _free_xid(xid);
    }
    kfree(pa);
    kfree(pb);
    kfree(rec);
    return same;
}

}  // namespace

int cifs_rename2(inode* od, dentry* o, inode* nd, dentry* n, unsigned flags) {
    if (flags & ~RENAME_NOREPLACE) return -EINVAL;
    const bool keep = flags & RENAME_NOREPLACE;
    if (o->d_inode && S_ISREG(o->d_inode->i_mode)) ignore_result(filemap_write_and_wait(o->d_inode->i_mapping));
    int rc = keep ? set_name_keep_target(o, n) : set_name_info(o, n);
    // Two names of one file (the server tells by their Unix ids): nothing
    // to do.
    if (!keep && rc == -EEXIST && same_unix_file(o, n)) return 0;
    // A rename that does not replace (SMB1's) meets an existing target, or
    // one the server will not put aside: the target goes first, as the
    // caller asked (unless it asked not to), then the rename again.
    bool removed = false;
    if (!keep && (rc == -EEXIST || rc == -EACCES) && n->d_inode) {
        const bool dir = S_ISDIR(n->d_inode->i_mode);
        if ((dir ? cifs_rmdir(nd, n) : cifs_unlink(nd, n)) == 0) {
            removed = true;
            rc = set_name_info(o, n);
        }
    }
    cifs_invalidate_attrs(od);
    cifs_invalidate_attrs(nd);
    if (!rc && n->d_inode && !removed) {
        drop_nlink(n->d_inode);
        cifs_invalidate_attrs(n->d_inode);
    }
    return rc;
}

// The new name is not instantiated: the next lookup asks the server,
// whose answer for it (its own inode number, say) is the one to keep.
int cifs_hardlink(dentry* old, inode* dir, dentry* d) {
    const int rc = two_path_command(
        old, d, [](unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
            if (tcon->unix_enabled) return CIFSUnixCreateHardLink(xid, tcon, from, to, cifs_sb);
            if (!OPS(tcon)->create_hardlink) return -ENOSYS;
            const int err = OPS(tcon)->create_hardlink(xid, tcon, from, to, cifs_sb);
            // A server that has no hard links answers so.
            return err == -EIO || err == -EINVAL ? -EOPNOTSUPP : err;
        });
    d_drop(d);
    cifs_invalidate_attrs(dir);
    if (inode* i = old->d_inode) {
        if (!rc) inc_nlink(i);
        cifs_invalidate_attrs(i);
    }
    return rc;
}

int cifs_symlink(inode* dir, dentry* d, const char* target) {
    cifs_sb_info* cifs_sb = CIFS_SB(dir->i_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    const bool mf = cifs_sb->mount_flags & MF_MF_SYMLINKS;
    if (!mf && (!tcon->unix_enabled || !OPS(tcon)->create_symlink)) return -EOPNOTSUPP;
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    const unsigned xid = _get_xid();
    int rc = mf ? mf_symlink_write(xid, tcon, cifs_sb, path, target)
                : OPS(tcon)->create_symlink(xid, tcon, path, target, cifs_sb);
    inode* i = nullptr;
    if (!rc) rc = cifs_get_inode_info(&i, path, dir->i_sb, xid);
    _free_xid(xid);
    kfree(path);
    cifs_invalidate_attrs(dir);
    if (rc) {
        d_drop(d);
        return rc;
    }
    d_instantiate(d, i);
    return 0;
}

const char* cifs_follow_link(dentry* d, void** cookie) {
    cifs_sb_info* cifs_sb = CIFS_SB(d->d_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<const char*>(static_cast<void*>(tcon));
    char* path = build_path_from_dentry(d);
    if (!path) return static_cast<const char*>(ERR_PTR(-ENOMEM));
    char* target = nullptr;
    const unsigned xid = _get_xid();
    int rc = -EACCES;
    if (cifs_sb->mount_flags & MF_MF_SYMLINKS) rc = mf_symlink_read(xid, tcon, cifs_sb, path, &target);
    if (rc && OPS(tcon)->query_symlink) rc = OPS(tcon)->query_symlink(xid, tcon, path, cifs_sb, &target);
    _free_xid(xid);
    kfree(path);
    if (rc) return static_cast<const char*>(ERR_PTR(rc));
    *cookie = target;
    return target;
}

void cifs_put_link(inode*, void* cookie) { kfree(cookie); }

namespace {

// A "nocase" share finds a name in any case: the dcache hashes and
// compares names upper-cased, character by character in the mount's
// character set.
int cifs_ci_hash(const dentry* d, qstr* q) {
    const nls_charset* cs = CIFS_SB(d->d_sb)->charset;
    unsigned long h = 0;
    for (u32 k = 0; k < q->len;) {
        u16 c;
        const int n = cs->char2uni(q->name + k, static_cast<int>(q->len - k), &c);
        if (n <= 0) return n < 0 ? n : -EINVAL;
        const u16 u = cifs_toupper(c);
        h = (h + (u << 4) + (u >> 4)) * 11;
        k += static_cast<u32>(n);
    }
    q->hash = static_cast<u32>(h);
    return 0;
}

int cifs_ci_compare(const dentry* parent, const dentry*, unsigned len, const char* str, const qstr* name) {
    if (name->len != len) return 1;
    const nls_charset* cs = CIFS_SB(parent->d_sb)->charset;
    const auto* a = reinterpret_cast<const unsigned char*>(str);
    const unsigned char* b = name->name;
    for (u32 k = 0; k < len;) {
        u16 ca, cb;
        const int na = cs->char2uni(a + k, static_cast<int>(len - k), &ca);
        const int nb = cs->char2uni(b + k, static_cast<int>(len - k), &cb);
        if (na <= 0 && nb <= 0) {
            // Neither converts: the bytes themselves.
            if (a[k] != b[k]) return 1;
            k++;
            continue;
        }
        if (na != nb || cifs_toupper(ca) != cifs_toupper(cb)) return 1;
        k += static_cast<u32>(na);
    }
    return 0;
}

}  // namespace

const dentry_operations cifs_dentry_ops = {
    .d_revalidate = cifs_d_revalidate,
    .d_automount = cifs_dfs_d_automount,
};
const dentry_operations cifs_ci_dentry_ops = {
    .d_revalidate = cifs_d_revalidate,
    .d_hash = cifs_ci_hash,
    .d_compare = cifs_ci_compare,
    .d_automount = cifs_dfs_d_automount,
};

const inode_operations cifs_dir_inode_ops = {
    .lookup = cifs_lookup,
    .permission = cifs_permission,
    .create = cifs_create,
    .link = cifs_hardlink,
    .unlink = cifs_unlink,
    .symlink = cifs_symlink,
    .mkdir = cifs_mkdir,
    .rmdir = cifs_rmdir,
    .mknod = cifs_mknod,
    .rename2 = cifs_rename2,
    .setattr = cifs_setattr,
    .getattr = cifs_getattr,
    .atomic_open = cifs_atomic_open,
    .setxattr = cifs_setxattr,
    .getxattr = cifs_getxattr,
    .listxattr = cifs_listxattr,
    .removexattr = cifs_removexattr,
};

const inode_operations cifs_file_inode_ops = {
    .permission = cifs_permission,
    .setattr = cifs_setattr,
    .getattr = cifs_getattr,
    .setxattr = cifs_setxattr,
    .getxattr = cifs_getxattr,
    .listxattr = cifs_listxattr,
    .removexattr = cifs_removexattr,
};

const inode_operations cifs_symlink_inode_ops = {
    .follow_link = cifs_follow_link,
    .permission = cifs_permission,
    .readlink = generic_readlink,
    .put_link = cifs_put_link,
    .getattr = cifs_getattr,
    .setxattr = cifs_setxattr,
    .getxattr = cifs_getxattr,
    .listxattr = cifs_listxattr,
    .removexattr = cifs_removexattr,
};

}  // namespace cifs
