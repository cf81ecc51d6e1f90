// Version 2 procedures.
#include <ulvek/dcache.h>
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/err.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "xdr2.h"

namespace nfsd {

namespace {

// This is both the clamp on a READ in nfsd_proc_read and the payload part of that procedure's
// reply size in the table: 8192 / 4 = 2048 words.
constexpr u32 MAX_V2_READ = 8192;

// Last step of the procedures that reply with attributes. An earlier error passes through and
// leaves stat unfilled; otherwise the attributes are read through the handle's path, so the handle
// must not have been put yet. That is why callers leave the result handle to the table's release
// hook.
u32 return_attrs(u32 err, svc_fh* fh, stat_info* stat) {
    if (err) return err;
    path p = fh_path(fh);
    return nfserrno(vfs_getattr(&p, stat));
}

u32 nfsd_proc_null(svc_rqst*, void*, void*) { return nfs_ok; }

// The handle is copied into the result first and verified there, because return_attrs and the
// release hook both work on the result's copy, not on the argument.
u32 nfsd_proc_getattr(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_fhandle_args*>(argp);
    auto* r = static_cast<v2_attrstat_res*>(resp);
    r->fh = a->fh;
    u32 st = fh_verify(rqstp, &r->fh, 0, NFSD_ACC_NOP | NFSD_ACC_BYPASS_GSS_ON_ROOT);
    return return_attrs(st, &r->fh, &r->stat);
}

u32 nfsd_proc_setattr(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_sattr_args*>(argp);
    auto* r = static_cast<v2_attrstat_res*>(resp);
    r->fh = a->fh;
    // The inner call finishes before return_attrs starts, so the reply shows the attributes as
    // they are after the change.
    return return_attrs(nfsd_setattr(rqstp, &r->fh, &a->attrs, 0, 0), &r->fh, &r->stat);
}

// Two handles are in play: the directory's, put here on success and failure alike, and the found
// object's, which stays held for return_attrs and the release hook.
u32 nfsd_proc_lookup(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_dirop_args*>(argp);
    auto* r = static_cast<v2_dirop_res*>(resp);
    fh_init_record(&r->fh, NFS_FHSIZE);
    u32 st = nfsd_lookup(rqstp, &a->fh, a->name, a->len, &r->fh);
    fh_put(&a->fh);
    return return_attrs(st, &r->fh, &r->stat);
}

u32 nfsd_proc_readlink(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_readlink_args*>(argp);
    auto* r = static_cast<v2_readlink_res*>(resp);
    // Goes in as the room in the buffer and comes back as the link's length. 1024 bytes are the
    // 256 words that the table adds for this reply.
    int len = 1024;
    u32 st = nfsd_readlink(rqstp, &a->fh, a->buffer, &len);
    r->len = static_cast<u32>(len);
    fh_put(&a->fh);
    return st;
}

u32 nfsd_proc_read(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_read_args*>(argp);
    auto* r = static_cast<v2_read_res*>(resp);
    // An oversized request is served short rather than refused. The clamp comes before the
    // reservation and the read, since both use the count: 10000 becomes 8192, and 80 + 8192 = 8272
    // bytes plus the authentication slack are reserved.
    if (a->count > MAX_V2_READ) {
        char buf[64];
        pr_notice("oversized read request from %s (%d bytes)\n", svc_print_addr(rqstp, buf, sizeof buf),
                  static_cast<int>(a->count));
        a->count = MAX_V2_READ;
    }
    svc_reserve(rqstp, static_cast<int>(80 + a->count) + rqstp->auth_slack);
    // nfsd_read takes this count by pointer, so it holds the wanted length before the call and the
    // result's length after it.
    r->count = a->count;
    r->fh = a->fh;
    u32 st = nfsd_read(rqstp, &r->fh, a->offset, rqstp->vec, a->vlen, &r->count);
    return return_attrs(st, &r->fh, &r->stat);
}

u32 nfsd_proc_write(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_write_args*>(argp);
    auto* r = static_cast<v2_attrstat_res*>(resp);
    // Version 2 has no COMMIT call, so the data has to be on stable storage before the reply goes
    // out.
    int stable = 1;
    unsigned long cnt = a->len;
    r->fh = a->fh;
    u32 st = nfsd_write(rqstp, &r->fh, nullptr, a->offset, rqstp->vec, a->vlen, &cnt, &stable);
    return return_attrs(st, &r->fh, &r->stat);
}

// Version 2 has no call of its own for special files, so CREATE also makes devices and FIFOs: the
// mode may carry a file type, and the size then carries the device number. If the name exists
// already, the call turns into a check of the type and, for a regular file, a possible change of
// size.
u32 nfsd_proc_create(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_create_args*>(argp);
    auto* r = static_cast<v2_dirop_res*>(resp);
    svc_fh* dirfhp = &a->fh;
    svc_fh* newfhp = &r->fh;
    iattr* attr = &a->attrs;
    u32 v = static_cast<u32>(attr->ia_size);
    // The major number is in bits 8 to 19; the minor is in bits 0 to 7 with its upper part from
    // bit 20 on. So 0x00100801 gives major 8 and minor 0x01 | 0x100 = 257.
    dev_t wanted = MKDEV((v >> 8) & 0xfff, (v & 0xff) | ((v >> 12) & 0xfff00));
    dev_t rdev = 0;
    int type = 0, mode = 0;
    inode* ino = nullptr;
    dentry* dchild = nullptr;
    bool locked = false;
    u32 nfserr = fh_verify(rqstp, dirfhp, S_IFDIR, NFSD_ACC_EXEC);
    if (nfserr) goto done;
    // The status is set before each test so that the jump carries it out: an empty name ends as
    // ACCES, "." and ".." as EXIST.
    nfserr = nfs_status(NFSERR_ACCES);
    if (!a->len) goto done;
    nfserr = nfs_status(NFSERR_EXIST);
    if ((a->len == 1 && a->name[0] == '.') || (a->len == 2 && a->name[0] == '.' && a->name[1] == '.')) goto done;
    {
        // Write access to the mount is taken before the directory lock. If it fails there is
        // nothing to give back, so the jump goes to done; later failures must pass through
        // out_unlock, which drops it.
        int hosterr = fh_get_write(dirfhp);
        if (hosterr) {
            nfserr = nfserrno(hosterr);
            goto done;
        }
    }
    // The lock is held from the lookup to the creation, so the answer on whether the name exists
    // still holds when it is acted on.
    fh_lock(dirfhp);
    locked = true;
    dchild = lookup_one_len(a->name, dirfhp->fh_dentry, static_cast<int>(a->len));
    if (IS_ERR(dchild)) {
        nfserr = nfserrno(static_cast<int>(PTR_ERR(dchild)));
        // Cleared so that the clean-up does not call dput on an error pointer.
        dchild = nullptr;
        goto out_unlock;
    }
    fh_init_record(newfhp, NFS_FHSIZE);
    nfserr = fh_compose(newfhp, dirfhp->fh_export, dchild, dirfhp);
    // A dentry without an inode means that the name is free. NOENT is therefore the normal case
    // for a new file and the one error that lets the procedure go on.
    if (!nfserr && !dchild->d_inode) nfserr = nfs_status(NFSERR_NOENT);
    if (nfserr) {
        if (nfserr != nfs_status(NFSERR_NOENT)) goto out_unlock;
        // This status is for the exit just below, taken when the new handle has no dentry; on the
        // way to a creation it is overwritten.
        nfserr = nfs_status(NFSERR_ACCES);
        if (!newfhp->fh_dentry) {
            pr_warn("nfsd_proc_create: file handle not verified\n");
            goto out_unlock;
        }
    }
    // From here on a null ino means "create", and a non-null one means that the name is taken.
    ino = newfhp->fh_dentry->d_inode;
    if (attr->ia_valid & ATTR_MODE) {
        type = attr->ia_mode & S_IFMT;
        mode = attr->ia_mode & ~S_IFMT;
        // A mode without type bits takes the type of the existing object, or regular file for a
        // new one.
        if (!type) {
            if (ino) {
                type = ino->i_mode & S_IFMT;
                switch (type) {
                case S_IFCHR:
                case S_IFBLK:
                    // Marks the size as given, so that the rule below that turns a character
                    // device without a size into a FIFO does not hit an existing device.
                    attr->ia_valid |= ATTR_SIZE;
                    [[fallthrough]];
                case S_IFIFO:
                    nfserr = nfsd_permission(rqstp, newfhp->fh_export, newfhp->fh_dentry,
                                             NFSD_ACC_WRITE | NFSD_ACC_LOCAL_ACCESS);
                    // A read-only file system is no obstacle here, because writing to a device or
                    // FIFO does not write to the file system that holds its node.
                    if (nfserr && nfserr != nfs_status(NFSERR_ROFS)) goto out_unlock;
                }
            } else {
                type = S_IFREG;
            }
        }
    } else if (ino) {
        // With no mode sent, an existing object keeps its own type and permissions; a new one
        // becomes a regular file with mode 0.
        type = ino->i_mode & S_IFMT;
        mode = ino->i_mode & ~S_IFMT;
    } else {
        type = S_IFREG;
        mode = 0;
    }
    attr->ia_valid |= ATTR_MODE;
    // The type bits have been split off and travel separately as the type argument of nfsd_create.
    attr->ia_mode = static_cast<u16>(mode);
    if (type != S_IFREG) {
        if (type != S_IFBLK && type != S_IFCHR) {
            rdev = 0;
        } else if (type == S_IFCHR && !(attr->ia_valid & ATTR_SIZE)) {
            // A character device sent without a size has no device number; it is the version 2 way
            // to ask for a named pipe.
            type = S_IFIFO;
        } else {
            rdev = ino ? ino->i_rdev : wanted;
        }
        // For special files the size was a device number, and it must not be applied as a length.
        attr->ia_valid &= ~ATTR_SIZE;
        nfserr = nfs_status(NFSERR_EXIST);
        // An existing special file is accepted only if its type matches the request. The EXIST set
        // above is cleared again when it does.
        if (ino && type != static_cast<int>(ino->i_mode & S_IFMT)) goto out_unlock;
    }
    nfserr = 0;
    if (!ino) {
        nfserr = nfsd_create(rqstp, dirfhp, a->name, static_cast<int>(a->len), attr, type, rdev, newfhp);
    } else if (type == S_IFREG) {
        // For an existing regular file only the size counts, so the mode forced in above is
        // dropped here. CREATE with size 0 thus truncates the file, and without a size it changes
        // nothing. An existing special file of the right type needs no action and returns success.
        attr->ia_valid &= ATTR_SIZE;
        if (attr->ia_valid) nfserr = nfsd_setattr(rqstp, newfhp, attr, 0, 0);
    }
out_unlock:
    // The lock goes first and the write access last, the reverse of the order in which they were
    // taken.
    if (locked) fh_unlock_object(dirfhp);
    if (dchild && !IS_ERR(dchild)) dput(dchild);
    fh_put_write(dirfhp);
done:
    // Only the directory's handle is put; the new one is still needed for the attributes and is
    // left to the release hook.
    fh_put(dirfhp);
    return return_attrs(nfserr, newfhp, &r->stat);
}

u32 nfsd_proc_remove(svc_rqst* rqstp, void* argp, void*) {
    auto* a = static_cast<v2_dirop_args*>(argp);
    // The negated type asks for anything but a directory. nfsd_proc_rmdir uses the same function
    // with plain S_IFDIR to get the opposite.
    u32 st = nfsd_unlink(rqstp, &a->fh, -S_IFDIR, a->name, static_cast<int>(a->len));
    fh_put(&a->fh);
    return st;
}

u32 nfsd_proc_rename(svc_rqst* rqstp, void* argp, void*) {
    auto* a = static_cast<v2_rename_args*>(argp);
    u32 st = nfsd_rename(rqstp, &a->ffh, a->fname, static_cast<int>(a->flen), &a->tfh, a->tname,
                         static_cast<int>(a->tlen));
    fh_put(&a->ffh);
    fh_put(&a->tfh);
    return st;
}

u32 nfsd_proc_link(svc_rqst* rqstp, void* argp, void*) {
    auto* a = static_cast<v2_link_args*>(argp);
    // The directory and name of the new link come first, the existing file last.
    u32 st = nfsd_link(rqstp, &a->tfh, a->tname, static_cast<int>(a->tlen), &a->ffh);
    fh_put(&a->ffh);
    fh_put(&a->tfh);
    return st;
}

u32 nfsd_proc_symlink(svc_rqst* rqstp, void* argp, void*) {
    auto* a = static_cast<v2_symlink_args*>(argp);
    // The reply is a bare status, so the new handle lives on the stack and has to be put here; no
    // release hook would reach it.
    svc_fh newfh;
    fh_init_record(&newfh, NFS_FHSIZE);
    // The target ends at the padding or at the attributes decoded already.
    a->tname[a->tlen] = '\0';
    u32 st = nfsd_symlink(rqstp, &a->ffh, a->fname, static_cast<int>(a->flen), a->tname, &newfh);
    fh_put(&a->ffh);
    fh_put(&newfh);
    return st;
}

u32 nfsd_proc_mkdir(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_create_args*>(argp);
    auto* r = static_cast<v2_dirop_res*>(resp);
    if (r->fh.fh_dentry) printk("nfsd_proc_mkdir: response already verified??\n");
    // A length means nothing for a directory, so a size sent by the client is dropped before the
    // attributes are applied.
    a->attrs.ia_valid &= ~ATTR_SIZE;
    fh_init_record(&r->fh, NFS_FHSIZE);
    u32 st = nfsd_create(rqstp, &a->fh, a->name, static_cast<int>(a->len), &a->attrs, S_IFDIR, 0, &r->fh);
    fh_put(&a->fh);
    return return_attrs(st, &r->fh, &r->stat);
}

u32 nfsd_proc_rmdir(svc_rqst* rqstp, void* argp, void*) {
    auto* a = static_cast<v2_dirop_args*>(argp);
    u32 st = nfsd_unlink(rqstp, &a->fh, S_IFDIR, a->name, static_cast<int>(a->len));
    fh_put(&a->fh);
    return st;
}

u32 nfsd_proc_readdir(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_readdir_args*>(argp);
    auto* r = static_cast<v2_readdir_res*>(resp);
    // Turns bytes into 4-byte words and keeps four back: 4096 gives 1024 - 4 = 1020. A tiny count
    // such as 12 gives 3 - 4 = -1, which is raised to 0.
    int count = static_cast<int>(a->count >> 2) - 4;
    if (count < 0) count = 0;
    // Stays null unless the entry callback sets it during nfsd_readdir, hence the test before it
    // is written through.
    r->offset = nullptr;
    r->buffer = a->buffer;
    r->buflen = count;
    r->common.err = nfs_ok;
    loff_t offset = a->cookie;
    u32 st = nfsd_readdir(rqstp, &a->fh, &offset, &r->common, nfssvc_encode_entry);
    // buflen is the room left after the callback has run, so the difference is the number of words
    // used.
    r->count = count - r->buflen;
    // The position after the last entry is known only when the listing has ended, so it is filled
    // in afterwards, cut to the 32 bits of a version 2 cookie.
    if (r->offset) *r->offset = cpu_to_be32(static_cast<u32>(offset));
    fh_put(&a->fh);
    return st;
}

u32 nfsd_proc_statfs(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v2_fhandle_args*>(argp);
    auto* r = static_cast<v2_statfs_res*>(resp);
    u32 st = nfsd_statfs(rqstp, &a->fh, &r->stats, NFSD_ACC_BYPASS_GSS_ON_ROOT);
    fh_put(&a->fh);
    return st;
}

// Reply sizes in 4-byte words, summed in the table: a LOOKUP reply takes 1 + 8 + 18 = 27.
constexpr u32 ST = 1, FH = 8, AT = 18;

#define PROC(name, argt, rest, dec, enc, rel, cache, words) \
    {name, dec, enc, rel, sizeof(argt), sizeof(rest), 0, cache, words}

// The position is the procedure number on the wire, so entries must not move; the two with a null
// handler keep numbers 3 and 7 occupied. Calls that change something have their reply cached:
// RC_REPLSTAT where it is a bare status, RC_REPLBUFF where it has a body. The release hook is set
// exactly where a handle stays in the result; the other procedures put their handles themselves.
constinit svc_proc_entry nfsd_procedures2[18] = {
    PROC(nfsd_proc_null, v2_fhandle_args, v2_attrstat_res, nfssvc_decode_void, nfssvc_encode_void, nullptr,
         RC_NOCACHE, ST),
    PROC(nfsd_proc_getattr, v2_fhandle_args, v2_attrstat_res, nfssvc_decode_fhandle, nfssvc_encode_attrstat,
         nfssvc_release_fhandle, RC_NOCACHE, ST + AT),
    PROC(nfsd_proc_setattr, v2_sattr_args, v2_attrstat_res, nfssvc_decode_sattrargs, nfssvc_encode_attrstat,
         nfssvc_release_fhandle, RC_REPLBUFF, ST + AT),
    PROC(nullptr, v2_fhandle_args, v2_attrstat_res, nfssvc_decode_void, nfssvc_encode_void, nullptr, RC_NOCACHE, ST),
    PROC(nfsd_proc_lookup, v2_dirop_args, v2_dirop_res, nfssvc_decode_diropargs, nfssvc_encode_diropres,
         nfssvc_release_fhandle, RC_NOCACHE, ST + FH + AT),
    PROC(nfsd_proc_readlink, v2_readlink_args, v2_readlink_res, nfssvc_decode_readlinkargs,
         nfssvc_encode_readlinkres, nullptr, RC_NOCACHE, ST + 1 + 256),
    PROC(nfsd_proc_read, v2_read_args, v2_read_res, nfssvc_decode_readargs, nfssvc_encode_readres,
         nfssvc_release_fhandle, RC_NOCACHE, ST + AT + 1 + MAX_V2_READ / 4),
    PROC(nullptr, v2_fhandle_args, v2_attrstat_res, nfssvc_decode_void, nfssvc_encode_void, nullptr, RC_NOCACHE, ST),
    PROC(nfsd_proc_write, v2_write_args, v2_attrstat_res, nfssvc_decode_writeargs, nfssvc_encode_attrstat,
         nfssvc_release_fhandle, RC_REPLBUFF, ST + AT),
    PROC(nfsd_proc_create, v2_create_args, v2_dirop_res, nfssvc_decode_createargs, nfssvc_encode_diropres,
         nfssvc_release_fhandle, RC_REPLBUFF, ST + FH + AT),
    PROC(nfsd_proc_remove, v2_dirop_args, v2_attrstat_res, nfssvc_decode_diropargs, nfssvc_encode_void, nullptr,
         RC_REPLSTAT, ST),
    PROC(nfsd_proc_rename, v2_rename_args, v2_attrstat_res, nfssvc_decode_renameargs, nfssvc_encode_void, nullptr,
         RC_REPLSTAT, ST),
    PROC(nfsd_proc_link, v2_link_args, v2_attrstat_res, nfssvc_decode_linkargs, nfssvc_encode_void, nullptr,
         RC_REPLSTAT, ST),
    PROC(nfsd_proc_symlink, v2_symlink_args, v2_attrstat_res, nfssvc_decode_symlinkargs, nfssvc_encode_void,
         nullptr, RC_REPLSTAT, ST),
    PROC(nfsd_proc_mkdir, v2_create_args, v2_dirop_res, nfssvc_decode_createargs, nfssvc_encode_diropres,
         nfssvc_release_fhandle, RC_REPLBUFF, ST + FH + AT),
    PROC(nfsd_proc_rmdir, v2_dirop_args, v2_attrstat_res, nfssvc_decode_diropargs, nfssvc_encode_void, nullptr,
         RC_REPLSTAT, ST),
    PROC(nfsd_proc_readdir, v2_readdir_args, v2_readdir_res, nfssvc_decode_readdirargs, nfssvc_encode_readdirres,
         nullptr, RC_NOCACHE, 0),
    PROC(nfsd_proc_statfs, v2_fhandle_args, v2_statfs_res, nfssvc_decode_fhandle, nfssvc_encode_statfsres, nullptr,
         RC_NOCACHE, ST + 5),
};
#undef PROC

constexpr size_t max2(size_t a, size_t b) { return a > b ? a : b; }
// Only these three are compared, so an argument or result type that outgrows them has to be added
// here.
constexpr size_t NFS2_SVC_XDRSIZE = max2(max2(sizeof(v2_rename_args), sizeof(v2_link_args)), sizeof(v2_read_res));

}  // namespace

// The second value must equal the length of the table. Calls reach the handlers through
// nfsd_dispatch.
constinit const svc_version nfsd_version2 = {2, 18, nfsd_procedures2, static_cast<u32>(NFS2_SVC_XDRSIZE), 0,
                                             nfsd_dispatch};

}  // namespace nfsd
