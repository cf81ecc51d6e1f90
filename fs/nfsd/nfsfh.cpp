// File handles: the bytes this server gives out, their verification into
// an object and its export (with the client's port, the user mapping, the
// object's type and the permission to act), and handles for new objects.
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "nfsd.h"

namespace nfsd {

// Turns handle bytes into a dentry and an export, and back again. fh_verify resolves a handle once
// through nfsd_set_fh_dentry, then repeats the port, user, type and permission checks on each
// call. fh_compose builds the bytes for an object, following a reference handle's form where that
// still suits the export, and fh_update completes a handle composed before its object existed.
// fh_lock and fh_unlock_object bracket a change and save the attributes before and after it.
// fh_put ends a handle's use and releases what it holds.
cred* nfsd_prepare_creds();
void nfsd_raise_fs_caps(cred* nw, bool on);
void nfsd_install_creds(cred* nw);

namespace {

// The lowest byte is 0xca, so on a little-endian machine an old handle begins with OLD_FIRST_BYTE,
// while a new one begins with 1.
constexpr u32 OLD_COOKIE = 0xfeebbaca;
constexpr u8 OLD_FIRST_BYTE = 0xca;

// The old (version 0) layout: seven host-order words.
struct old_fh {
    u32 cookie;
    u32 ino;
    u32 dirino;
    u32 dev;
    // xdev and xino name the export's root and select the export; ino, gen and dirino identify the
    // object. dev is written equal to xdev and is not used in decoding.
    u32 xdev;
    u32 xino;
    u32 gen;
    u32 pad;
};
// Old handles are copied in and out as 32 bytes, so pad is needed: seven words make only 28.
static_assert(sizeof(old_fh) == 32);

bool is_root_export(const svc_export* exp) { return exp->ex_path.dentry == exp->ex_path.dentry->d_sb->s_root; }

bool device_backed(const super_block* sb) { return sb->s_bdev || (sb->s_type->fs_flags & FS_REQUIRES_DEV); }

// Device 8:17 becomes 0x0811. Decoding keeps 8 bits of each number, which is why fsid_type_ok
// refuses FSID_DEV from 256 upwards.
u32 old_encode_dev16(dev_t dev) { return (MAJOR(dev) << 8) | (MINOR(dev) & 0xff); }

// Tells whether a form taken from a reference handle can still describe this export.
bool fsid_type_ok(int type, const svc_export* exp) {
    dev_t dev = exp->ex_path.dentry->d_sb->s_dev;
    bool backed = device_backed(exp->ex_path.dentry->d_sb);
    switch (type) {
    case FSID_DEV: return MAJOR(dev) < 256 && MINOR(dev) < 256 && backed;
    case FSID_MAJOR_MINOR:
    case FSID_ENCODE_DEV: return backed;
    case FSID_NUM: return exp->flags & EXPF_FSID;
    case FSID_UUID8:
    // These forms carry no inode number, so they can name only an export that is the root of its
    // file system.
    case FSID_UUID16: return is_root_export(exp) && exp->uuid;
    case FSID_UUID4_INUM:
    case FSID_UUID16_INUM: return exp->uuid != nullptr;
    default: return true;
    }
}

// Writes one to six words, so fsidv must have room for the type. Under FSID_DEV, device 8:1 gives
// 0x00080001 in big-endian order, followed by the inode number in host order.
void mk_fsid(int type, u32* fsidv, dev_t dev, u32 ino, int fsid, const u8* uuid) {
    u32 u[4] = {};
    if (uuid) memcpy(u, uuid, 16);
    switch (type) {
    case FSID_DEV:
        fsidv[0] = cpu_to_be32((MAJOR(dev) << 16) | MINOR(dev));
        fsidv[1] = ino;
        break;
    case FSID_NUM: fsidv[0] = static_cast<u32>(fsid); break;
    case FSID_MAJOR_MINOR:
        fsidv[0] = cpu_to_be32(MAJOR(dev));
        fsidv[1] = cpu_to_be32(MINOR(dev));
        fsidv[2] = ino;
        break;
    case FSID_ENCODE_DEV:
        fsidv[0] = new_encode_dev(dev);
        fsidv[1] = ino;
        break;
    case FSID_UUID4_INUM:
        fsidv[0] = ino;
        // Folding the UUID into one word keeps this fsid at 8 bytes, which leaves 32 - 4 - 8 = 20
        // bytes for the file id in the smallest handle.
        fsidv[1] = u[0] ^ u[1] ^ u[2] ^ u[3];
        break;
    case FSID_UUID8:
        fsidv[0] = u[0] ^ u[2];
        fsidv[1] = u[1] ^ u[3];
        break;
    case FSID_UUID16: memcpy(fsidv, u, 16); break;
    case FSID_UUID16_INUM:
        fsidv[0] = ino;
        fsidv[1] = 0;
        memcpy(fsidv + 2, u, 16);
        break;
    }
}

// Every dentry between the object and the export's root must be searchable.
int nfsd_acceptable(void* expv, dentry* d) {
    auto* exp = static_cast<svc_export*>(expv);
    if (exp->flags & EXPF_NOSUBTREECHECK) return 1;
    dentry* tdentry = dget(d);
    // Climbs one parent at a time, holding a reference to the current dentry. The walk ends at the
    // export's root, at another root, or below a directory the current user may not search; only
    // the first is a success.
    while (tdentry != exp->ex_path.dentry && !IS_ROOT(tdentry)) {
        dentry* parent = dget_parent(tdentry);
        int err = inode_permission(parent->d_inode, PERM_EXEC);
        if (err < 0) {
            dput(parent);
            break;
        }
        dput(tdentry);
        tdentry = parent;
    }
    int ok = tdentry == exp->ex_path.dentry;
    dput(tdentry);
    return ok;
}

void count_stale(u32 status) {
    if (status == nfs_status(NFSERR_STALE)) nfsdstats.fh_stale++;
}

// The port check and the user mapping.
u32 check_port_and_map(svc_rqst* rqstp, svc_export* exp) {
    int flags = nfsexp_flags(rqstp, exp);
    // The port is checked before any credentials change, so a refused request leaves them as they
    // were.
    if (!test_bit(REQ_PRIVILEGED_PORT, &rqstp->req_flags) && !(flags & EXPF_INSECURE_PORT))
        return nfs_status(NFSERR_PERM);
    int err = nfsd_setuser(rqstp, exp);
    return err ? nfserrno(err) : 0;
}

// Sets fh_dentry and fh_export only on success, handing over the references gained here. Every
// failure after the export is found has to drop it with exp_put.
u32 nfsd_set_fh_dentry(svc_rqst* rqstp, svc_fh* fhp) {
    // The answer for bytes that cannot be a handle; NFS version 2 has no bad-handle status, so it
    // gets stale.
    u32 error = nfs_status(fh_version(rqstp) <= 2 ? NFSERR_STALE : NFSERR_BADHANDLE);
    if (rqstp->version_number == 4 && rqstp->program_number == NFS_PROGRAM && fhp->fh_size == 0)
        return nfs_status(NFSERR_NOFILEHANDLE);
    u8* b = fhp->fh.bytes;
    int fileid_type;
    u32 fid_words[NFSD_FH_MAX / 4];
    int data_left;
    svc_export* exp;
    // New layout: byte 2 is the fsid type and byte 3 the file id type, then come the fsid words
    // and the file id. A 32-byte handle of type FSID_DEV has 7 words after the first, 2 of fsid
    // and 5 of file id.
    if (fhp->fh_size >= 4 && b[0] == 1) {
        data_left = static_cast<int>(fhp->fh_size / 4) - 1;
        if (data_left < 0) return error;
        if (b[1] != 0) return error;
        int fsid_type = b[2];
        if (fsid_type > 7) return error;
        int len = key_len(fsid_type) / 4;
        if (data_left < len) return error;
        u32* fsidv = fhp->fh.words + 1;
        u32 fsid[6];
        memcpy(fsid, fsidv, static_cast<size_t>(len) * 4);
        if (fsid_type == FSID_MAJOR_MINOR) {
            // The older device form names the same file system.
            dev_t dev = MKDEV(be32_to_cpu(fsid[0]), be32_to_cpu(fsid[1]));
            fsid[0] = new_encode_dev(dev);
            fsid[1] = fsid[2];
            fsid_type = FSID_ENCODE_DEV;
        }
        data_left -= len;
        exp = rqst_exp_find(rqstp, fsid_type, fsid);
        fileid_type = b[3];
        memcpy(fid_words, fsidv + len, static_cast<size_t>(data_left) * 4);
    } else {
        if (fhp->fh_size != 32) return error;
        old_fh ofh;
        memcpy(&ofh, b, 32);
        u32 fsid[2];
        // An xdev of 0x0801 yields device 8:1. The FSID_DEV words are then rebuilt, so old handles
        // find their export by the same kind of key as new ones.
        dev_t dev = MKDEV((ofh.xdev >> 8) & 0xff, ofh.xdev & 0xff);
        mk_fsid(FSID_DEV, fsid, dev, ofh.xino, 0, nullptr);
        exp = rqst_exp_find(rqstp, FSID_DEV, fsid);
        fid_words[0] = ofh.ino;
        fid_words[1] = ofh.gen;
        fid_words[2] = ofh.dirino;
        data_left = 3;
        fileid_type = ofh.dirino ? FILEID_INO32_GEN_PARENT : FILEID_INO32_GEN;
    }
    if (IS_ERR(exp)) {
        // A missing export means the handle has outlived it, so the client is told stale and not
        // that a name was not found.
        if (PTR_ERR(exp) == -ENOENT) return nfs_status(NFSERR_STALE);
        return nfserrno(static_cast<int>(PTR_ERR(exp)));
    }
    // Without subtree checks, directories above the object must not hinder decoding, so
    // capabilities are raised and the port and user wait for fh_verify. Otherwise the user is
    // mapped first, because nfsd_acceptable tests search permission with the credentials in force.
    if (exp->flags & EXPF_NOSUBTREECHECK) {
        cred* nw = nfsd_prepare_creds();
        if (!nw) {
            exp_put(exp);
            return nfserrno(-ENOMEM);
        }
        nfsd_raise_fs_caps(nw, true);
        nfsd_install_creds(nw);
    } else {
        u32 st = check_port_and_map(rqstp, exp);
        if (st) {
            exp_put(exp);
            return st;
        }
    }
    dentry* d;
    if (fileid_type == FILEID_ROOT) {
        d = dget(exp->ex_path.dentry);
    } else {
        d = exportfs_decode_fh(exp->ex_path.mnt, fid_words, data_left, fileid_type, nfsd_acceptable, exp);
    }
    // Null and -EINVAL count as unusable file id bytes and get the bad-handle answer; other errors
    // are converted as they are.
    if (!d || (IS_ERR(d) && PTR_ERR(d) == -EINVAL)) {
        exp_put(exp);
        return error;
    }
    if (IS_ERR(d)) {
        exp_put(exp);
        return nfserrno(static_cast<int>(PTR_ERR(d)));
    }
    if (S_ISDIR(d->d_inode->i_mode) && (d->d_flags & DCACHE_DISCONNECTED))
        printk("nfsd: find_fh_dentry returned a DISCONNECTED directory: %pd2\n", d);
    fhp->fh_dentry = d;
    fhp->fh_export = exp;
    return 0;
}

// A requested type of 0 accepts anything. In versions 2 and 3 a symbolic link found where a
// regular file was wanted gives NFSERR_INVAL, since neither side is a directory.
u32 check_type(svc_rqst* rqstp, u16 mode, u16 requested) {
    if (!requested || (mode & S_IFMT) == requested) return 0;
    if (rqstp->version_number == 4 && S_ISLNK(mode)) return nfs_status(NFSERR_SYMLINK);
    if (requested == S_IFDIR) return nfs_status(NFSERR_NOTDIR);
    if (S_ISDIR(mode)) return nfs_status(NFSERR_ISDIR);
    return nfs_status(NFSERR_INVAL);
}

}  // namespace

u32 fh_version(const svc_rqst* rqstp) { return rqstp->version_number; }

// May be called again on a resolved handle with another type or access. A failure after the lookup
// leaves the references in the handle, so the caller owes fh_put either way.
u32 fh_verify(svc_rqst* rqstp, svc_fh* fhp, u16 type, int access) {
    u32 error = 0;
    if (!fhp->fh_dentry) {
        error = nfsd_set_fh_dentry(rqstp, fhp);
        if (error) goto out;
    }
    {
        dentry* d = fhp->fh_dentry;
        svc_export* exp = fhp->fh_export;
        if (exp->flags & EXPF_V4ROOT) {
            if (rqstp->program_number != NFS_PROGRAM || rqstp->version_number != 4 ||
                !(S_ISDIR(d->d_inode->i_mode) || S_ISLNK(d->d_inode->i_mode)) || d != exp->ex_path.dentry) {
                error = nfs_status(NFSERR_STALE);
                goto out;
            }
        }
        // Needed even after a fresh lookup: without subtree checks that lookup raised capabilities
        // and checked no port, and for an already resolved handle it did not run.
        error = check_port_and_map(rqstp, exp);
        if (error) goto out;
        error = check_type(rqstp, d->d_inode->i_mode, type);
        if (error) goto out;
        if (!(access & (NFSD_ACC_LOCK | NFSD_ACC_BYPASS_GSS)) &&
            !((access & NFSD_ACC_BYPASS_GSS_ON_ROOT) && d == exp->ex_path.dentry)) {
            error = check_nfsd_access(exp, rqstp);
            if (error) goto out;
        }
        error = nfsd_permission(rqstp, exp, d, access);
    }
out:
    count_stale(error);
    return error;
}

void fh_file_id_fill(svc_fh* fhp, dentry* d) {
    svc_export* exp = fhp->fh_export;
    if (d == exp->ex_path.dentry) {
        fhp->fh.bytes[3] = FILEID_ROOT;
        return;
    }
    // Room is counted in words: with a limit of 32 bytes and 12 used, 5 are offered.
    // exportfs_encode_fh replaces maxsize with the number it used, which then extends fh_size.
    int maxsize = static_cast<int>(fhp->fh_maxsize - fhp->fh_size) / 4;
    u32* fid = fhp->fh.words + fhp->fh_size / 4;
    int type = exportfs_encode_fh(d, fid, &maxsize, !(exp->flags & EXPF_NOSUBTREECHECK));
    fhp->fh.bytes[3] = static_cast<u8>(type);
    if (type != FILEID_INVALID) fhp->fh_size += static_cast<u32>(maxsize) * 4;
}

// Takes its own references to d and exp. When ref is fhp, the holds it had are dropped on the way,
// so the caller must own separate ones. A negative d is allowed and leaves the file id to
// fh_update.
u32 fh_compose(svc_fh* fhp, svc_export* exp, dentry* d, svc_fh* ref) {
    inode* ino = d->d_inode;
    dev_t ex_dev = exp->ex_path.dentry->d_sb->s_dev;
    u32 root_ino = static_cast<u32>(exp->ex_path.dentry->d_inode->i_ino);
    u8 version = 1;
    int fsid_type = -1;
    if (ref && ref->fh_export == exp) {
        version = ref->fh.bytes[0];
        fsid_type = version == OLD_FIRST_BYTE ? static_cast<int>(FSID_DEV) : ref->fh.bytes[2];
        // The older device form is accepted, never given out: its
        // handles beget the encoded-device form.
        if (version == 1 && fsid_type == FSID_MAJOR_MINOR) fsid_type = FSID_ENCODE_DEV;
        if ((version != 1 && version != OLD_FIRST_BYTE) || !fsid_type_ok(fsid_type, exp)) {
            version = 1;
            fsid_type = -1;
        }
    }
    if (fsid_type < 0) {
        version = 1;
        // An fsid number comes first, then a UUID, then the device. With 64 bytes allowed the
        // whole UUID fits (20 bytes so far, or 28 with an inode number); a smaller limit gets a
        // folded one (12 bytes).
        if (exp->flags & EXPF_FSID)
            fsid_type = FSID_NUM;
        else if (exp->uuid)
            fsid_type = fhp->fh_maxsize >= 64 ? (is_root_export(exp) ? FSID_UUID16 : FSID_UUID16_INUM)
                                              : (is_root_export(exp) ? FSID_UUID8 : FSID_UUID4_INUM);
        else if (MAJOR(ex_dev) >= 256 || MINOR(ex_dev) >= 256)
            fsid_type = FSID_ENCODE_DEV;
        else
            fsid_type = FSID_DEV;
    }
    // Must come after ref's bytes and export have been read and before the new pointers overwrite
    // the old.
    if (ref == fhp) fh_put(ref);
    if (fhp->fh_locked || fhp->fh_dentry) pr_err("fh_compose: fh %pd2 not initialized!\n", d);
    if (fhp->fh_maxsize < NFS_FHSIZE) pr_err("fh_compose: called with maxsize %d! %pd2\n", fhp->fh_maxsize, d);
    fhp->fh_dentry = dget(d);
    fhp->fh_export = exp_get(exp);
    if (version == OLD_FIRST_BYTE) {
        old_fh ofh = {};
        ofh.cookie = OLD_COOKIE;
        ofh.dev = ofh.xdev = old_encode_dev16(ex_dev);
        ofh.xino = root_ino;
        ofh.dirino = static_cast<u32>(d->d_parent->d_inode->i_ino);
        if (ino) {
            ofh.ino = static_cast<u32>(ino->i_ino);
            ofh.gen = ino->i_generation;
            // A zero dirino makes decoding choose the file id type without a parent.
            if (S_ISDIR(ino->i_mode) || (exp->flags & EXPF_NOSUBTREECHECK)) ofh.dirino = 0;
        }
        memcpy(fhp->fh.bytes, &ofh, 32);
        fhp->fh_size = 32;
        return 0;
    }
    fhp->fh.bytes[0] = 1;
    fhp->fh.bytes[1] = 0;
    fhp->fh.bytes[2] = static_cast<u8>(fsid_type);
    // Zero is FILEID_ROOT; on a negative dentry it also marks the file id as still to be filled
    // in.
    fhp->fh.bytes[3] = 0;
    mk_fsid(fsid_type, fhp->fh.words + 1, ex_dev, root_ino, exp->fsid, exp->uuid);
    fhp->fh_size = 4 + static_cast<u32>(key_len(fsid_type));
    if (ino) fh_file_id_fill(fhp, d);
    if (fhp->fh.bytes[3] == FILEID_INVALID) {
        fh_put(fhp);
        return nfs_status(NFSERR_OPNOTSUPP);
    }
    return 0;
}

u32 fh_update(svc_fh* fhp) {
    dentry* d = fhp->fh_dentry;
    if (!d) {
        pr_err("fh_update: fh not verified!\n");
        return nfs_status(NFSERR_SERVERFAULT);
    }
    if (!d->d_inode) {
        pr_err("fh_update: %pd2 still negative!\n", d);
        return nfs_status(NFSERR_SERVERFAULT);
    }
    if (fhp->fh.bytes[0] != 1) {
        old_fh ofh;
        memcpy(&ofh, fhp->fh.bytes, 32);
        ofh.ino = static_cast<u32>(d->d_inode->i_ino);
        ofh.gen = d->d_inode->i_generation;
        if (S_ISDIR(d->d_inode->i_mode) || (fhp->fh_export->flags & EXPF_NOSUBTREECHECK)) ofh.dirino = 0;
        memcpy(fhp->fh.bytes, &ofh, 32);
        return 0;
    }
    // Any other type means the file id is already there, and filling it again would append a
    // second one after it.
    if (fhp->fh.bytes[3] != FILEID_ROOT) return 0;
    fh_file_id_fill(fhp, d);
    if (fhp->fh.bytes[3] == FILEID_INVALID) return nfs_status(NFSERR_OPNOTSUPP);
    return 0;
}

void fh_lock(svc_fh* fhp) {
    if (fhp->fh_locked) {
        pr_warn("fh_lock: %pd2 already locked!\n", fhp->fh_dentry);
        return;
    }
    inode* i = fhp->fh_dentry->d_inode;
    mutex_lock(&i->i_mutex);
    // Only the first lock saves the attributes, so locking again within one operation keeps the
    // oldest values; fh_put clears the flag.
    if (!fhp->fh_pre_saved) {
        fhp->pre.mtime = i->i_mtime;
        fhp->pre.ctime = i->i_ctime;
        fhp->pre.size = i->i_size;
        fhp->fh_pre_saved = true;
    }
    fhp->fh_locked = true;
}

// fh_unlock_object calls this before releasing the mutex, so that no other holder's change slips
// in first. If the attributes cannot be read, fh_post_saved stays false and only ctime is filled,
// from the inode.
void fill_post_wcc(svc_fh* fhp) {
    if (fhp->fh_post_saved) printk("nfsd: inode locked twice during operation.\n");
    path p = fh_path(fhp);
    inode* i = fhp->fh_dentry->d_inode;
    if (!i) return;
    if (vfs_getattr(&p, &fhp->post_attr)) {
        fhp->fh_post_saved = false;
        fhp->post_attr.ctime = i->i_ctime;
    } else {
        fhp->fh_post_saved = true;
    }
}

void fh_unlock_object(svc_fh* fhp) {
    if (!fhp->fh_locked) return;
    fill_post_wcc(fhp);
    mutex_unlock(&fhp->fh_dentry->d_inode->i_mutex);
    fhp->fh_locked = false;
}

// Takes one write hold per handle however often it is called, so a single fh_put_write or fh_put
// returns it.
int fh_get_write(svc_fh* fhp) {
    if (fhp->fh_want_write) return 0;
    int err = mnt_want_write(fhp->fh_export->ex_path.mnt);
    if (!err) fhp->fh_want_write = true;
    return err;
}

void fh_put_write(svc_fh* fhp) {
    if (!fhp->fh_want_write) return;
    fhp->fh_want_write = false;
    mnt_drop_write(fhp->fh_export->ex_path.mnt);
}

// The order matters: unlocking reaches the inode through fh_dentry, and dropping the write hold
// reaches the mount through fh_export, so each pointer is given up only afterwards.
void fh_put(svc_fh* fhp) {
    if (dentry* d = fhp->fh_dentry) {
        fh_unlock_object(fhp);
        fhp->fh_dentry = nullptr;
        dput(d);
        fhp->fh_pre_saved = false;
        fhp->fh_post_saved = false;
    }
    fh_put_write(fhp);
    if (svc_export* exp = fhp->fh_export) {
        fhp->fh_export = nullptr;
        exp_put(exp);
    }
}

// The handle's own form decides if the export still bears it out; otherwise the export's number,
// UUID and device are tried in turn. An FSID_DEV handle without a backing device but with a UUID
// and no EXPF_FSID gives FSIDSOURCE_UUID.
int fsid_source(const svc_fh* fhp) {
    if (fhp->fh.bytes[0] != 1) return FSIDSOURCE_DEV;
    switch (fhp->fh.bytes[2]) {
    case FSID_DEV:
    case FSID_ENCODE_DEV:
    case FSID_MAJOR_MINOR:
        if (device_backed(fhp->fh_export->ex_path.dentry->d_sb)) return FSIDSOURCE_DEV;
        break;
    case FSID_NUM:
        if (fhp->fh_export->flags & EXPF_FSID) return FSIDSOURCE_FSID;
        break;
    default:
        break;
    }
    if (fhp->fh_export->flags & EXPF_FSID) return FSIDSOURCE_FSID;
    if (fhp->fh_export->uuid) return FSIDSOURCE_UUID;
    return FSIDSOURCE_DEV;
}

}  // namespace nfsd
