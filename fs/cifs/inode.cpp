// Inodes from the server's attributes: the inode of a path, the choice of
// operation tables, attribute revalidation within actimeo, and changes of
// size, times and the read-only attribute.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/namei.h>
#include <ulvek/writeback.h>

#include "cifsglob.h"

namespace cifs {

namespace {

constexpr u64 NTFS_TIME_OFFSET = 116444736000000000ULL;

struct iget_key {
    cifs_fattr* fattr;
};

// Whether a name in the dentry cache still leads to the inode.
bool has_hashed_name(inode* i) {
    spin_guard g(&i->i_lock);
    for (hash_list_link* l = i->i_dentry.first; l; l = l->next)
        if (!d_unhashed(container_of(l, dentry, d_u.d_alias))) return true;
    return false;
}

int cifs_find_inode(inode* i, void* opaque) {
    auto* f = static_cast<iget_key*>(opaque)->fattr;
    if (CIFS_I(i)->uniqueid != f->cf_uniqueid) return 0;
    if ((i->i_mode & S_IFMT) != (f->cf_mode & S_IFMT)) return 0;
    // A directory has one dentry: a second one means another directory.
    // While the first is still reached by its name, the server numbered
    // two directories alike (the caller stops using its numbers); a name
    // being dropped is only the same directory looked up again.
    if (S_ISDIR(i->i_mode) && !hlist_empty(&i->i_dentry)) {
        if (has_hashed_name(i)) f->cf_flags |= CIFS_FATTR_INO_CLASH;
        return 0;
    }
    return 1;
}

int cifs_init_inode(inode* i, void* opaque) {
    CIFS_I(i)->uniqueid = static_cast<iget_key*>(opaque)->fattr->cf_uniqueid;
    return 0;
}

}  // namespace

timespec cifs_NTtimeToUnix(u64 nt) {
    const s64 t = static_cast<s64>(nt - NTFS_TIME_OFFSET);
    timespec ts;
    if (t >= 0) {
        ts.tv_sec = static_cast<s32>(t / 10000000);
        ts.tv_nsec = static_cast<s32>((t % 10000000) * 100);
    } else {
        const s64 m = -t;
        ts.tv_sec = -static_cast<s32>(m / 10000000);
        ts.tv_nsec = -static_cast<s32>((m % 10000000) * 100);
    }
    return ts;
}

// Days of the year before each month (not a leap year).
constexpr u16 days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

timespec cnvrtDosUnixTm(u16 date, u16 time, int offset) {
    const u32 secs = 2 * (time & 0x1F) + 60 * ((time >> 5) & 0x3F) + 3600 * (time >> 11);
    u32 month = (date >> 5) & 0xF;
    // A month out of range is taken as the nearest one.
    if (month > 12) month = 12;
    if (month == 0) month = 1;
    const u32 years = date >> 9;  // since 1980
    u32 days = (date & 0x1F) + days_before_month[month - 1] + 3652 + 365 * years + years / 4;
    // 2100 is no leap year; the year's own leap day lies after February.
    if (years >= 120) days--;
    if (years != 120 && years % 4 == 0 && month <= 2) days--;
    timespec ts;
    ts.tv_sec = static_cast<s32>(secs + 86400 * days + static_cast<u32>(offset));
    ts.tv_nsec = 0;
    return ts;
}

// The golden-ratio hash of the id, to 31 bits, plus 1 (0 is no inode).
unsigned long cifs_uniqueid_to_ino_t(u64 id) {
    return static_cast<unsigned long>((id * 0x9E37FFFFFFFC0001ULL) >> 33) + 1;
}

char* build_path_from_dentry(dentry* d) {
    auto* buf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!buf) return nullptr;
    char* p = dentry_path_raw(d, buf, PATH_MAX);
    char* full = IS_ERR(p) ? nullptr : cifs_build_path(CIFS_SB(d->d_sb), p);
    kfree(buf);
    return full;
}

char* cifs_build_path(cifs_sb_info* cifs_sb, const char* p) {
    const char* prefix = cifs_sb->prefix_path;
    // "/" is the share's root (or the prefix): an empty SMB2 path.
    const size_t plen = prefix ? strlen(prefix) : 0;
    const size_t rest = strcmp(p, "/") ? strlen(p) : 0;
    auto* full = static_cast<char*>(kmalloc(plen + rest + 2, GFP_KERNEL));
    if (full) {
        size_t at = 0;
        if (plen) {
            memcpy(full, prefix, plen);
            at = plen;
        }
        const char* q = rest ? p : "";
        if (!plen && *q == '/') q++;
        memcpy(full + at, q, strlen(q) + 1);
        // The prefix was typed with either separator; the names below it
        // are the dentries' own (a backslash is a name's own character
        // under POSIX paths).
        if (!(cifs_sb->mount_flags & MF_POSIX_PATHS)) {
            for (char* c = full; *c; c++)
                if (*c == '/') *c = '\\';
        } else {
            for (size_t k = 0; k < plen; k++)
                if (full[k] == '\\') full[k] = '/';
        }
    }
    // A share in DFS takes paths that start with its tree name.
    if (full && cifs_sb->tcon && (cifs_sb->tcon->share_flags & SMB_SHARE_IS_IN_DFS)) {
        const char sep = (cifs_sb->mount_flags & MF_POSIX_PATHS) ? '/' : '\\';
        const size_t tlen = strnlen(cifs_sb->tcon->tree_name, sizeof(cifs_sb->tcon->tree_name) - 1);
        const size_t flen = strlen(full);
        auto* dfs = static_cast<char*>(kmalloc(tlen + 1 + flen + 1, GFP_KERNEL));
        if (dfs) {
            memcpy(dfs, cifs_sb->tcon->tree_name, tlen);
            for (size_t k = 0; k < tlen; k++)
                if (dfs[k] == '\\' || dfs[k] == '/') dfs[k] = sep;
            size_t at = tlen;
            if (flen && full[0] != sep) dfs[at++] = sep;
            memcpy(dfs + at, full, flen + 1);
        }
        kfree(full);
        full = dfs;
    }
    return full;
}

// Opens a path, optionally reads its attributes, and closes it again
// unless the caller keeps the handle.
// A connection made again meanwhile (EAGAIN: the handle went with the old
// one) has the operation done again on the new one; a server that stays
// away fails it in the reconnect's own wait (EHOSTDOWN on a soft mount).
int smb2_path_op(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, u32 access, u32 disposition,
                 u32 options, u32 attrs, smb2_file_all_info* info, cifs_fid* keep_open) {
    u16* upath = cifs_convert_path_to_utf16(path, cifs_sb);
    if (!upath) return -ENOMEM;
    int rc;
    for (int tries = 0;; tries++) {
        cifs_fid fid;
        u8 oplock = SMB2_OPLOCK_LEVEL_NONE;
        cifs_open_parms op = {tcon, cifs_sb, disposition, access, options, attrs, &fid};
        rc = OPS(tcon)->open(xid, &op, upath, &oplock, info);
        if (!rc) {
            // A server without the handle query leaves what its open told.
            if (info) rc = OPS(tcon)->query_info(xid, tcon, fid.persistent_fid, fid.volatile_fid, info);
            if (rc == -EOPNOTSUPP) rc = 0;
            if (keep_open && !rc) {
                *keep_open = fid;
                break;
            }
            const int rc2 = OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid);
            if (!rc) rc = rc2 == -EAGAIN ? 0 : rc2;
        }
        if (rc != -EAGAIN || tries >= 3) break;
    }
    kfree(upath);
    return rc;
}

void cifs_all_info_to_fattr(cifs_fattr* fattr, const smb2_file_all_info* info, cifs_sb_info* cifs_sb) {
    memset(fattr, 0, sizeof(*fattr));
    fattr->cf_cifsattrs = info->Attributes;
    if (info->DeletePending) fattr->cf_flags |= CIFS_FATTR_DELETE_PENDING;
    // A server that keeps no access time reports 0: now, not 1970.
    fattr->cf_atime = info->LastAccessTime ? cifs_NTtimeToUnix(info->LastAccessTime) : current_kernel_time();
    fattr->cf_mtime = cifs_NTtimeToUnix(info->LastWriteTime);
    fattr->cf_ctime = cifs_NTtimeToUnix(info->ChangeTime);
    fattr->cf_createtime = info->CreationTime;
    fattr->cf_nlink = info->NumberOfLinks;
    fattr->cf_uniqueid = info->IndexNumber;
    if (info->Attributes & ATTR_DIRECTORY) {
        fattr->cf_mode = S_IFDIR | cifs_sb->dir_mode;
        fattr->cf_nlink = 2;
    } else {
        fattr->cf_mode = S_IFREG | cifs_sb->file_mode;
        // A read-only file loses its write bits.
        if (info->Attributes & ATTR_READONLY) fattr->cf_mode &= ~0222;
        if (!fattr->cf_nlink) fattr->cf_nlink = 1;
    }
    fattr->cf_eof = info->EndOfFile;
    fattr->cf_bytes = info->AllocationSize;
    fattr->cf_uid = cifs_sb->uid;
    fattr->cf_gid = cifs_sb->gid;
}

// The Unix basic record: the server's own type, mode, owners and links.
void cifs_unix_basic_to_fattr(cifs_fattr* fattr, const u8* rec, cifs_sb_info* cifs_sb) {
    memset(fattr, 0, sizeof(*fattr));
    fattr->cf_eof = get64(rec);
    fattr->cf_bytes = get64(rec + 8);
    fattr->cf_ctime = cifs_NTtimeToUnix(get64(rec + 16));
    fattr->cf_atime = cifs_NTtimeToUnix(get64(rec + 24));
    fattr->cf_mtime = cifs_NTtimeToUnix(get64(rec + 32));
    static const u16 types[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
    const u32 type = get32(rec + 56);
    fattr->cf_mode = static_cast<u16>((type < 7 ? types[type] : S_IFREG) | (get64(rec + 84) & 07777));
    // An owner the server cannot name (all ones, or beyond 32 bits) is
    // the mount's own.
    const u64 uid = get64(rec + 40), gid = get64(rec + 48);
    fattr->cf_uid = uid < 0xFFFFFFFF ? static_cast<u32>(uid) : cifs_sb->uid;
    fattr->cf_gid = gid < 0xFFFFFFFF ? static_cast<u32>(gid) : cifs_sb->gid;
    fattr->cf_uniqueid = get64(rec + 76);
    fattr->cf_nlink = static_cast<u32>(get64(rec + 92));
    if (type == 1) fattr->cf_cifsattrs = ATTR_DIRECTORY;
    if (type == 3 || type == 4) {
        const u64 major = get64(rec + 60), minor = get64(rec + 68);
        // Numbers the box cannot name stand for no device.
        if (major < (1U << (32 - MINORBITS)) && minor <= MINORMASK)
            fattr->cf_rdev = MKDEV(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    }
    (void)cifs_sb;
}

void cifs_set_inode_ops(inode* i) {
    cifs_sb_info* cifs_sb = CIFS_SB(i->i_sb);
    switch (i->i_mode & S_IFMT) {
    case S_IFREG: {
        i->i_op = &cifs_file_inode_ops;
        const bool nobrl = cifs_sb->mount_flags & MF_NO_BRL;
        if (cifs_sb->mount_flags & MF_DIRECT_IO) i->i_fop = nobrl ? &cifs_file_direct_nobrl_ops : &cifs_file_direct_ops;
        else if (cifs_sb->mount_flags & MF_STRICT_IO) i->i_fop = nobrl ? &cifs_file_strict_nobrl_ops : &cifs_file_strict_ops;
        else i->i_fop = nobrl ? &cifs_file_nobrl_ops : &cifs_file_ops;
        i->i_data.a_ops = cifs_sb->tcon->owner_ses->conn->max_buf > CIFS_SMALL_BUF_LIMIT ? &cifs_addr_ops
                                                                                       : &cifs_addr_ops_smallbuf;
        break;
    }
    case S_IFDIR:
        // A DFS link: everything on it goes through the automount.
        if (i->i_flags & S_AUTOMOUNT) {
            i->i_op = &cifs_dfs_referral_inode_operations;
            break;
        }
        i->i_op = &cifs_dir_inode_ops;
        i->i_fop = &cifs_dir_ops;
        break;
    case S_IFLNK:
        i->i_op = &cifs_symlink_inode_ops;
        break;
    default:
        init_special_inode(i, i->i_mode, i->i_rdev);
        break;
    }
}

void cifs_fattr_to_inode(inode* i, cifs_fattr* fattr) {
    cifsInodeInfo* ci = CIFS_I(i);
    cifs_sb_info* cifs_sb = CIFS_SB(i->i_sb);
    // Data cached under other times or sizes is stale.
    if (ci->attr_time && !S_ISDIR(i->i_mode) &&
        (i->i_mtime.tv_sec != fattr->cf_mtime.tv_sec || i->i_mtime.tv_nsec != fattr->cf_mtime.tv_nsec ||
         ci->server_eof != fattr->cf_eof))
        ci->invalid_mapping = true;
    i->i_atime = fattr->cf_atime;
    i->i_mtime = fattr->cf_mtime;
    i->i_ctime = fattr->cf_ctime;
    // Directory entries carry no link count: keep the one known.
    if (!(fattr->cf_flags & CIFS_FATTR_UNKNOWN_NLINK) || !i->i_nlink) set_nlink(i, fattr->cf_nlink);
    ci->cifsAttrs = fattr->cf_cifsattrs;
    ci->createtime = fattr->cf_createtime;
    // With "dynperm" a mode set on the box is the box's alone: the
    // server's answers give only a new inode its mode.
    if ((i->i_state & I_NEW) || !(cifs_sb->mount_flags & MF_DYNPERM)) i->i_mode = fattr->cf_mode;
    const bool server_ids = cifs_sb->tcon && cifs_sb->tcon->unix_enabled;
    i->i_uid = (cifs_sb->mount_flags & MF_OVERR_UID) || !server_ids ? cifs_sb->uid : fattr->cf_uid;
    i->i_gid = (cifs_sb->mount_flags & MF_OVERR_GID) || !server_ids ? cifs_sb->gid : fattr->cf_gid;
    // Local writes not yet sent must not be undone by an older size.
    const bool take_size = is_size_safe_to_change(ci, fattr->cf_eof);
    spin_lock(&i->i_lock);
    ci->server_eof = fattr->cf_eof;
    if (take_size) {
        i_size_write(i, static_cast<loff_t>(fattr->cf_eof));
        i->i_blocks = (fattr->cf_bytes + 511) >> 9;
    }
    spin_unlock(&i->i_lock);
    ci->attr_time = jiffies;
    if (ci->attr_time == 0) ci->attr_time = 1;
    if (fattr->cf_flags & CIFS_FATTR_NEED_REVAL) ci->attr_time = 0;
    if (fattr->cf_flags & CIFS_FATTR_DFS_REFERRAL) i->i_flags |= S_AUTOMOUNT;
}

namespace {

// A DFS link stands for a directory of the mount's owner until crossed.
void cifs_create_dfs_fattr(cifs_fattr* fattr, cifs_sb_info* cifs_sb) {
    memset(fattr, 0, sizeof(*fattr));
    fattr->cf_mode = S_IFDIR | 0711;
    fattr->cf_uid = cifs_sb->uid;
    fattr->cf_gid = cifs_sb->gid;
    fattr->cf_atime = fattr->cf_mtime = fattr->cf_ctime = current_kernel_time();
    fattr->cf_nlink = 2;
    fattr->cf_cifsattrs = ATTR_DIRECTORY;
    fattr->cf_flags = CIFS_FATTR_DFS_REFERRAL;
}

}  // namespace

inode* cifs_iget(super_block* sb, cifs_fattr* fattr) {
    cifs_sb_info* cifs_sb = CIFS_SB(sb);
    inode* i;
    unsigned long hash;
    for (;;) {
        if (!(cifs_sb->mount_flags & MF_SERVER_INUM) || !fattr->cf_uniqueid) fattr->cf_uniqueid = iunique(sb, 2);
        iget_key key = {fattr};
        hash = cifs_uniqueid_to_ino_t(fattr->cf_uniqueid);
        i = iget5_locked(sb, hash, cifs_find_inode, cifs_init_inode, &key);
        if (!i) return nullptr;
        if (!(fattr->cf_flags & CIFS_FATTR_INO_CLASH)) break;
        // Two directories of one number: numbers of the box's own from now
        // on, this one's first.
        fattr->cf_flags &= ~CIFS_FATTR_INO_CLASH;
        if (i->i_state & I_NEW) iget_failed(i);
        else iput(i);
        cifs_autodisable_serverino(cifs_sb);
    }
    if (i->i_state & I_NEW) {
        i->i_ino = hash;
        i->i_mode = fattr->cf_mode;
        i->i_rdev = fattr->cf_rdev;
        cifs_fattr_to_inode(i, fattr);
        CIFS_I(i)->invalid_mapping = false;
        cifs_set_inode_ops(i);
        unlock_new_inode(i);
    } else {
        cifs_fattr_to_inode(i, fattr);
    }
    return i;
}

// Fetches the attributes of a path; *pinode is refreshed, or made.
namespace {

// On "sfu" mounts a system file may stand for a special file: empty, a
// fifo; a device record ("IntxCHR"/"IntxBLK", then the major and minor
// numbers), a device; "IntxLNK", a link. Anything else stays a file; a
// file that cannot be opened keeps no type.
void cifs_sfu_type(cifs_fattr* fattr, const char* path, cifs_sb_info* cifs_sb, unsigned xid, cifs_tcon* tcon) {
    const u16 perm = fattr->cf_mode & ~S_IFMT;
    if (fattr->cf_eof == 0) {
        fattr->cf_mode = S_IFIFO | perm;
        return;
    }
    fattr->cf_mode = S_IFREG | perm;
    if (fattr->cf_eof < 8) return;
    cifs_fid fid;
    if (smb2_path_op(xid, tcon, path, cifs_sb, GENERIC_READ, FILE_OPEN, CREATE_NOT_DIR, 0, nullptr, &fid)) {
        fattr->cf_mode = perm;
        return;
    }
    u8 rec[24];
    u32 n = 0;
    if (!OPS(tcon)->read(xid, tcon, &fid, current->tgid, 0, sizeof(rec), rec, &n) && n >= 8) {
        const bool blk = !memcmp(rec, "IntxBLK", 8), chr = !memcmp(rec, "IntxCHR", 8);
        if (blk || chr) {
            fattr->cf_mode = (blk ? S_IFBLK : S_IFCHR) | perm;
            if (n == sizeof(rec)) fattr->cf_rdev = MKDEV(static_cast<u32>(get64(rec + 8)), static_cast<u32>(get64(rec + 16)));
        } else if (!memcmp(rec, "IntxLNK", 7)) {
            fattr->cf_mode = S_IFLNK | perm;
        }
    }
    ignore_result(OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid));
}

}  // namespace

int cifs_get_inode_info(inode** pinode, const char* full_path, super_block* sb, unsigned xid) {
    cifs_sb_info* cifs_sb = CIFS_SB(sb);
    cifs_fattr fattr;
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    if (tcon->unix_enabled && OPS(tcon)->query_path_unix) {
        u8 rec[100];
        const int rc = OPS(tcon)->query_path_unix(xid, tcon, full_path, cifs_sb, rec);
        if (rc == -EREMOTE) cifs_create_dfs_fattr(&fattr, cifs_sb);
        else if (rc) return rc;
        else cifs_unix_basic_to_fattr(&fattr, rec, cifs_sb);
    } else {
        smb2_file_all_info info;
        bool symlink = false;
        const int rc = OPS(tcon)->query_path_info
                           ? OPS(tcon)->query_path_info(xid, tcon, full_path, cifs_sb, &info, &symlink)
                           : smb2_path_op(xid, tcon, full_path, cifs_sb, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, &info,
                                          nullptr);
        if (rc == -EREMOTE) cifs_create_dfs_fattr(&fattr, cifs_sb);
        else if (rc) return rc;
        else cifs_all_info_to_fattr(&fattr, &info, cifs_sb);
        if (!rc && symlink) fattr.cf_mode = S_IFLNK;
        if (!rc && !symlink && (cifs_sb->mount_flags & MF_UNX_EMUL) && (fattr.cf_cifsattrs & ATTR_SYSTEM) &&
            !(fattr.cf_cifsattrs & ATTR_DIRECTORY))
            cifs_sfu_type(&fattr, full_path, cifs_sb, xid, tcon);
        // "sfu" keeps the set-id and sticky bits in an extended attribute.
        if (!rc && (cifs_sb->mount_flags & MF_UNX_EMUL) && OPS(tcon)->QAllEAs) {
            u8 bits[4];
            if (OPS(tcon)->QAllEAs(xid, tcon, full_path, "SETFILEBITS", reinterpret_cast<char*>(bits), sizeof(bits),
                                   cifs_sb) >= static_cast<ssize_t>(sizeof(bits)))
                fattr.cf_mode = static_cast<u16>((fattr.cf_mode & ~07000) | (get32(bits) & 07000));
        }
    }
    if (cifs_sb->mount_flags & MF_MF_SYMLINKS) {
        const int rc = check_mf_symlink(xid, tcon, cifs_sb, &fattr, full_path);
        if (rc) return rc;
    }
    if (*pinode) {
        if ((fattr.cf_mode & S_IFMT) != ((*pinode)->i_mode & S_IFMT)) return -ESTALE;
        // (A server that tells no number for the file leaves the inode its own.)
        if ((cifs_sb->mount_flags & MF_SERVER_INUM) && fattr.cf_uniqueid &&
            fattr.cf_uniqueid != CIFS_I(*pinode)->uniqueid)
            return -ESTALE;
        cifs_fattr_to_inode(*pinode, &fattr);
        return 0;
    }
    // A file the server gives no number: made-up numbers beside the
    // server's could repeat one of them, so the mount takes none from now.
    if (!fattr.cf_uniqueid && !(fattr.cf_flags & CIFS_FATTR_DFS_REFERRAL)) cifs_autodisable_serverino(cifs_sb);
    inode* i = cifs_iget(sb, &fattr);
    if (!i) return -ENOMEM;
    *pinode = i;
    return 0;
}

inode* cifs_root_iget(super_block* sb) {
    const unsigned xid = _get_xid();
    inode* i = nullptr;
    char* path = cifs_build_path(CIFS_SB(sb), "/");
    int rc = path ? cifs_get_inode_info(&i, path, sb, xid) : -ENOMEM;
    kfree(path);
    _free_xid(xid);
    if (rc) return static_cast<inode*>(ERR_PTR(rc));
    // The share's entry in the local cache is checked against its root.
    if (cifs_tcon* tcon = cifs_sb_master_tcon(CIFS_SB(sb))) tcon->root_ino = CIFS_I(i)->uniqueid;
    return i;
}

namespace {

bool attr_fresh(inode* i) {
    cifsInodeInfo* ci = CIFS_I(i);
    if (!ci->attr_time || !lookupCacheEnabled) return false;
    const cifs_sb_info* cifs_sb = CIFS_SB(i->i_sb);
    // Made-up numbers cannot tell the names of one file apart: a change
    // through another of its links shows only on the server.
    if (S_ISREG(i->i_mode) && !(cifs_sb->mount_flags & MF_SERVER_INUM) && i->i_nlink != 1) return false;
    const u32 actimeo = cifs_sb->actimeo;
    return actimeo && jiffies - ci->attr_time < actimeo;
}

}  // namespace

int cifs_revalidate_dentry_attr(dentry* d) {
    inode* i = d->d_inode;
    if (!i) return -ENOENT;
    if (attr_fresh(i)) return 0;
    // While the server lets this client cache the file, nobody else
    // changes it: the local attributes stand.
    if (S_ISREG(i->i_mode) && cifs_can_cache_read(i)) return 0;
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    const unsigned xid = _get_xid();
    const int rc = cifs_get_inode_info(&i, path, d->d_sb, xid);
    _free_xid(xid);
    kfree(path);
    return rc;
}

// Drops cached pages whose file changed on the server.
int cifs_revalidate_mapping(inode* i) {
    cifsInodeInfo* ci = CIFS_I(i);
    if (!ci->invalid_mapping) return 0;
    ci->invalid_mapping = false;
    // Dirty pages reach the server first, in runs rather than one at a
    // time as the drop would launder them. Their failure stays recorded on
    // the mapping, for their writers to hear of at fsync or close: the
    // reader or opener that drops the pages is not told, and goes on.
    ignore_result(filemap_fdatawrite(i->i_mapping));
    filemap_fdatawait_keep_errors(i->i_mapping);
    const int rc = invalidate_inode_pages2(i->i_mapping);
    // Pages that could not go are still stale: the next look tries again.
    if (rc) ci->invalid_mapping = true;
    // The local cache's copy is of the old contents too.
    cifs_fscache_reset_inode_cookie(i);
    return rc;
}

void cifs_invalidate_attrs(inode* i) { CIFS_I(i)->attr_time = 0; }

int cifs_getattr(vfsmount*, dentry* d, stat_info* st) {
    inode* i = d->d_inode;
    int rc = 0;
    // Cached writes the server may not yet see are in the local size.
    if (S_ISREG(i->i_mode) && i->i_mapping->nrpages && !(read_once(CIFS_I(i)->cache_level) & CIFS_CACHE_WRITE))
        rc = filemap_write_and_wait(i->i_mapping);
    if (!rc) rc = cifs_revalidate_dentry_attr(d);
    if (rc) return rc;
    generic_fillattr(i, st);
    st->blksize = 1u << 14;
    st->ino = CIFS_I(i)->uniqueid;
    // Each user of a multiuser mount reaches the share as itself: without
    // owners from the server, what it sees is its own.
    const cifs_sb_info* cifs_sb = CIFS_SB(i->i_sb);
    const u32 mf = cifs_sb->mount_flags;
    if ((mf & MF_MULTIUSER) && !(mf & MF_CIFS_ACL) && !(cifs_sb->tcon && cifs_sb->tcon->unix_enabled)) {
        if (!(mf & MF_OVERR_UID)) st->uid = current_cred()->fsuid;
        if (!(mf & MF_OVERR_GID)) st->gid = current_cred()->fsgid;
    }
    return 0;
}

int cifs_permission(inode* i, int mask) {
    if (CIFS_SB(i->i_sb)->mount_flags & MF_NO_PERM) {
        if ((mask & PERM_EXEC) && !S_ISDIR(i->i_mode) && !(i->i_mode & 0111)) return -EACCES;
        return 0;
    }
    return generic_permission(i, mask);
}

namespace {

u64 unix_to_nt(const timespec& t) {
    return static_cast<u64>(static_cast<s64>(t.tv_sec) * 10000000LL + t.tv_nsec / 100) + NTFS_TIME_OFFSET;
}

// Sets the size through an open handle of the file, or a handle of its own.
int cifs_set_file_size(inode* i, dentry* d, loff_t size) {
    cifs_sb_info* cifs_sb = CIFS_SB(i->i_sb);
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    u8 eof[8];
    put64(eof, static_cast<u64>(size));
    const unsigned xid = _get_xid();
    int rc;
    // A handle of this user's (a multiuser mount's other users' are on
    // sessions of their own), on the tree connection it was opened on.
    cifsFileInfo* open = find_writable_file(CIFS_I(i), handle_owner::caller);
    if (open) {
        // Growth by more than a little asks the server for a sparse file
        // first, so that it need not allocate the gap (where it cannot,
        // the file grows all the same).
        if (!OPS(open->tcon)->smb1 && size > i_size_read(i) + 8192)
            smb2_set_sparse(xid, open->tcon, open, i, true);
        rc = OPS(open->tcon)->set_info(xid, open->tcon, open->fid.persistent_fid, open->fid.volatile_fid, 20, eof, 8,
                                       nullptr, 0);
        cifsFileInfo_put(open);
    } else {
        char* path = build_path_from_dentry(d);
        cifs_fid fid;
        rc = path ? smb2_path_op(xid, tcon, path, cifs_sb, GENERIC_WRITE, FILE_OPEN, 0, 0, nullptr, &fid) : -ENOMEM;
        kfree(path);
        if (!rc) {
            rc = OPS(tcon)->set_info(xid, tcon, fid.persistent_fid, fid.volatile_fid, 20, eof, 8, nullptr, 0);
            ignore_result(OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid));
        }
    }
    _free_xid(xid);
    if (!rc) {
        CIFS_I(i)->server_eof = static_cast<u64>(size);
        truncate_setsize(i, size);
    }
    return rc;
}

// The basic-information record (times, then DOS attributes; 0 leaves a
// field as it is) set on a path through a handle of its own.
int send_basic_info(cifs_sb_info* cifs_sb, dentry* d, const u8* basic) {
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    const unsigned xid = _get_xid();
    char* path = build_path_from_dentry(d);
    cifs_fid fid;
    int rc = path ? smb2_path_op(xid, tcon, path, cifs_sb, FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, 0, nullptr, &fid)
                  : -ENOMEM;
    kfree(path);
    if (!rc) {
        rc = OPS(tcon)->set_info(xid, tcon, fid.persistent_fid, fid.volatile_fid, 4, basic, 40, nullptr, 0);
        ignore_result(OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid));
    }
    _free_xid(xid);
    return rc;
}

// The access and write times asked for (the change time only beside one
// of them: alone it is what any change makes it) and DOS attributes (0:
// as they are).
int cifs_set_file_info(inode* i, dentry* d, const iattr* attrs, u32 dosattr) {
    u8 basic[40] = {};
    const u32 v = attrs->ia_valid;
    if (v & ATTR_ATIME) put64(basic + 8, unix_to_nt(attrs->ia_atime));
    if (v & ATTR_MTIME) put64(basic + 16, unix_to_nt(attrs->ia_mtime));
    if ((v & (ATTR_ATIME | ATTR_MTIME)) && (v & ATTR_CTIME)) put64(basic + 24, unix_to_nt(attrs->ia_ctime));
    put32(basic + 32, dosattr);
    const int rc = send_basic_info(CIFS_SB(i->i_sb), d, basic);
    if (!rc && dosattr) CIFS_I(i)->cifsAttrs = dosattr;
    return rc;
}

// The DOS attributes a new mode asks of a server without Unix modes: the
// read-only attribute set or cleared as the write bits go or come; 0 when
// it stays as it is (nothing to send).
u32 dos_attrs_for_mode(const cifsInodeInfo* ci, u16 mode) {
    const u32 cur = ci->cifsAttrs;
    const bool ro = cur & ATTR_READONLY;
    if (!(mode & 0222) && !ro) return cur | ATTR_READONLY;
    if ((mode & 0222) && ro) {
        const u32 a = cur & ~ATTR_READONLY;
        return a ? a : ATTR_NORMAL;
    }
    return 0;
}

}  // namespace

int cifs_set_dos_attrs(inode* i, dentry* d, u32 attrs) {
    const iattr none = {};
    return cifs_set_file_info(i, d, &none, attrs);
}

// A directory made without write permission on a share without Unix
// modes: read-only on the server, as a chmod would make it.
int cifs_mkdir_setinfo(inode* i, dentry* d) {
    const u32 dos = dos_attrs_for_mode(CIFS_I(i), static_cast<u16>(i->i_mode & ~0222));
    const int rc = dos ? cifs_set_dos_attrs(i, d, dos) : 0;
    cifs_invalidate_attrs(i);
    return rc;
}

int cifs_setattr(dentry* d, iattr* attrs) {
    inode* i = d->d_inode;
    cifs_sb_info* cifs_sb = CIFS_SB(i->i_sb);
    if (cifs_sb->mount_flags & MF_NO_PERM) attrs->ia_valid |= ATTR_FORCE;
    int rc = inode_change_ok(i, attrs);
    if (rc) return rc;
    if (S_ISREG(i->i_mode)) {
        // A write-back that fails is for the writer to hear of, at its
        // fsync or close; the change goes ahead.
        rc = filemap_write_and_wait(i->i_mapping);
        if (rc) mapping_set_error(i->i_mapping, rc);
    }
    if (attrs->ia_valid & ATTR_SIZE) {
        rc = cifs_set_file_size(i, d, attrs->ia_size);
        if (rc) return rc;
    }
    user_tcon user(cifs_sb);
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) return static_cast<int>(PTR_ERR(tcon));
    const bool unix_mode = tcon->unix_enabled && OPS(tcon)->unix_set_path_info;
    // A server with the Unix extensions keeps modes and owners; elsewhere
    // the owners are the mount's, kept on the box only with "setuids",
    // and only times and the read-only bit reach the server (dynperm
    // keeps modes locally).
    if (!unix_mode && !(cifs_sb->mount_flags & MF_SET_UID)) attrs->ia_valid &= ~(ATTR_UID | ATTR_GID);
    if (unix_mode && (attrs->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))) {
        const unsigned v = attrs->ia_valid;
        const cifs_unix_set_info_args args = {static_cast<u16>(v & ATTR_MODE ? attrs->ia_mode & 07777 : 0),
                                              v & ATTR_UID ? attrs->ia_uid : NO_CHANGE_64,
                                              v & ATTR_GID ? attrs->ia_gid : NO_CHANGE_64, 0, !(v & ATTR_MODE)};
        char* path = build_path_from_dentry(d);
        const unsigned xid = _get_xid();
        rc = path ? OPS(tcon)->unix_set_path_info(xid, tcon, path, cifs_sb, &args) : -ENOMEM;
        _free_xid(xid);
        kfree(path);
        if (rc) return rc;
    }
    const u32 dos = !unix_mode && (attrs->ia_valid & ATTR_MODE) ? dos_attrs_for_mode(CIFS_I(i), attrs->ia_mode) : 0;
    if (dos || (attrs->ia_valid & (ATTR_ATIME | ATTR_MTIME))) {
        rc = cifs_set_file_info(i, d, attrs, dos);
        // Times a server will not set leave the rest of the change done;
        // a refused read-only attribute is the mode change failing.
        if (rc && !unix_mode && !dos && (attrs->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_SIZE))) rc = 0;
        if (rc) return rc;
    }
    if ((attrs->ia_valid & ATTR_MODE) && !unix_mode && !(cifs_sb->mount_flags & MF_DYNPERM))
        attrs->ia_valid &= ~ATTR_MODE;
    attrs->ia_valid &= ~ATTR_SIZE;
    setattr_copy(i, attrs);
    cifs_invalidate_attrs(i);
    return 0;
}

}  // namespace cifs
