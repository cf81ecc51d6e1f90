// Version 3 procedures: what the protocol leaves to the server, on top of
// the file-system operations.
#include <ulvek/kdev_t.h>
#include <ulvek/string.h>

#include "xdr3.h"

namespace nfsd {

// Carries out the version 3 calls: a procedure takes the argument record its decoder filled, calls
// the nfsd_ or fh_ operation behind it and leaves a result record for its encoder. Where the
// encoder wants attributes, the handle is copied from the arguments into the result, because the
// encoder and the release function work on the result's copy. The table nfsd_procedures3 ties
// procedure, decoder, encoder, release function, record sizes and reply length together, and
// nfsd_version3 publishes it. Directory listings also share their result record with the entry
// encoder that nfsd_readdir is given, and nfs3_finish_cookie has to run after that walk.
void nfs3_finish_cookie(v3_readdir_res* r, u64 offset);

namespace {

// Indexed by the ftype number of a MKNOD call and gives the S_IF bits, so 3 yields S_IFBLK and 4
// yields S_IFCHR. Slot 0 stands for no type, and the caller must refuse 8 and above before
// indexing.
constexpr u32 nfs3_ftypes_mode[8] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK, S_IFSOCK, S_IFIFO};

// Stores the status and hands the same value back, because both are used: the encoders test the
// record's status to choose the reply body, and the procedure returns the value to its own caller.
template <typename R>
u32 ret(R* r, u32 status) {
    r->status = status;
    return status;
}

// Touches neither record, which is why its table entry has no decoder and no release function.
u32 nfsd3_proc_null(svc_rqst*, void*, void*) { return nfs_ok; }

u32 nfsd3_proc_getattr(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_fhandle_args*>(argp);
    auto* r = static_cast<v3_attrstat_res*>(resp);
    r->fh = a->fh;
    // The handle has to be verified before fh_path can use it. Type 0 puts no demand on the kind
    // of file. Of the procedures here, this one and fsinfo pass the GSS bypass flag; pathconf does
    // not.
    u32 st = fh_verify(rqstp, &r->fh, 0, NFSD_ACC_NOP | NFSD_ACC_BYPASS_GSS_ON_ROOT);
    if (st) return ret(r, st);
    path p = fh_path(&r->fh);
    return ret(r, nfserrno(vfs_getattr(&p, &r->stat)));
}

u32 nfsd3_proc_setattr(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_sattr_args*>(argp);
    auto* r = static_cast<v3_attrstat_res*>(resp);
    r->fh = a->fh;
    // The guard travels along with the attributes; guardtime is filled by the decoder when
    // check_guard is nonzero, so it has no meaning otherwise.
    return ret(r, nfsd_setattr(rqstp, &r->fh, &a->attrs, a->check_guard, a->guardtime));
}

u32 nfsd3_proc_lookup(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_dirop_args*>(argp);
    auto* r = static_cast<v3_dirop_res*>(resp);
    r->dirfh = a->fh;
    // The child handle starts out as an empty record with room for a version 3 handle. The release
    // function puts both handles even when the lookup fails, so this one must be initialised
    // before the call.
    fh_init_record(&r->fh, NFS3_FHSIZE);
    return ret(r, nfsd_lookup(rqstp, &r->dirfh, a->name, a->len, &r->fh));
}

u32 nfsd3_proc_access(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_access_args*>(argp);
    auto* r = static_cast<v3_access_res*>(resp);
    r->fh = a->fh;
    // Goes in as the set of rights the client asks about and comes out, through the pointer, as
    // the answer the encoder sends.
    r->access = a->access;
    return ret(r, nfsd_access(rqstp, &r->fh, &r->access, nullptr));
}

u32 nfsd3_proc_readlink(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_readlink_args*>(argp);
    auto* r = static_cast<v3_readlink_res*>(resp);
    r->fh = a->fh;
    // In and out: the room in the buffer on the way in, the length of the target on the way out.
    // The buffer is the reply page that the decoder took, so the text needs no further copy.
    int len = 4096;
    u32 st = nfsd_readlink(rqstp, &r->fh, a->buffer, &len);
    r->len = static_cast<u32>(len);
    return ret(r, st);
}

u32 nfsd3_proc_read(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_read_args*>(argp);
    auto* r = static_cast<v3_read_res*>(resp);
    u32 max = svc_max_payload(rqstp);
    // The same clamp as in nfs3svc_decode_readargs, which sized the vectors by it. The two must
    // agree, or the count would no longer match the memory that rqstp->vec describes.
    u32 count = a->count < max ? a->count : max;
    svc_reserve(rqstp, static_cast<int>(count + 108) + rqstp->auth_slack);
    r->count = count;
    r->fh = a->fh;
    u32 st = nfsd_read(rqstp, &r->fh, static_cast<loff_t>(a->offset), rqstp->vec, a->vlen, &r->count);
    // The end of file is judged from the bytes really read: offset 8000 with 192 bytes read gives
    // 8192, which sets eof for a file of 8192 bytes and leaves it clear for one of 8193. The
    // dentry is used on success alone, after nfsd_read has accepted the handle.
    if (!st) r->eof = a->offset + r->count >= static_cast<u64>(r->fh.fh_dentry->d_inode->i_size);
    return ret(r, st);
}

u32 nfsd3_proc_write(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_write_args*>(argp);
    auto* r = static_cast<v3_write_res*>(resp);
    r->fh = a->fh;
    // Passed by pointer, so the stability the client asked for can be replaced by the one
    // achieved; the encoder reports what is left here.
    r->committed = a->stable;
    // A local of the pointer type nfsd_write takes; it holds the requested length before the call
    // and the count to report after it.
    unsigned long cnt = a->len;
    u32 st = nfsd_write(rqstp, &r->fh, nullptr, static_cast<loff_t>(a->offset), rqstp->vec, a->vlen, &cnt,
                        &r->committed);
    r->count = cnt;
    return ret(r, st);
}

u32 nfsd3_proc_create(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_create_args*>(argp);
    auto* r = static_cast<v3_dirop_res*>(resp);
    r->dirfh = a->fh;
    fh_init_record(&r->fh, NFS3_FHSIZE);
    iattr* attr = &a->attrs;
    // Type bits sent by the client are dropped, since this call makes regular files. A mode of
    // 0644 becomes S_IFREG | 0644, and a call without a mode gets S_IFREG with no permission bits,
    // with ATTR_MODE set so that the value counts.
    attr->ia_mode &= ~S_IFMT;
    if (!(attr->ia_valid & ATTR_MODE)) {
        attr->ia_valid |= ATTR_MODE;
        attr->ia_mode = S_IFREG;
    } else {
        attr->ia_mode = static_cast<u16>((attr->ia_mode & 07777) | S_IFREG);
    }
    return ret(r, do_nfsd_create(rqstp, &r->dirfh, a->name, static_cast<int>(a->len), attr, &r->fh, a->createmode,
                                 a->verf, nullptr, nullptr));
}

u32 nfsd3_proc_mkdir(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_create_args*>(argp);
    auto* r = static_cast<v3_dirop_res*>(resp);
    // A directory takes no size from the client, so the attribute is masked out before nfsd_create
    // sees it.
    a->attrs.ia_valid &= ~ATTR_SIZE;
    r->dirfh = a->fh;
    fh_init_record(&r->fh, NFS3_FHSIZE);
    u32 st = nfsd_create(rqstp, &r->dirfh, a->name, static_cast<int>(a->len), &a->attrs, S_IFDIR, 0, &r->fh);
    // Done on success and failure alike, before the encoder runs; the status is kept in a local so
    // that it survives the unlock.
    fh_unlock_object(&r->dirfh);
    return ret(r, st);
}

u32 nfsd3_proc_symlink(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_symlink_args*>(argp);
    auto* r = static_cast<v3_dirop_res*>(resp);
    // The record names the directory ffh here, while the result keeps it as dirfh like the other
    // creating calls, so they can share one encoder and one release function.
    r->dirfh = a->ffh;
    fh_init_record(&r->fh, NFS3_FHSIZE);
    return ret(r, nfsd_symlink(rqstp, &r->dirfh, a->fname, static_cast<int>(a->flen), a->tname, &r->fh));
}

u32 nfsd3_proc_mknod(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_mknod_args*>(argp);
    auto* r = static_cast<v3_dirop_res*>(resp);
    r->dirfh = a->fh;
    // Set up before the checks below, because their early returns still lead to the release
    // function, which puts this handle too.
    fh_init_record(&r->fh, NFS3_FHSIZE);
    // Keeps the index into nfs3_ftypes_mode inside its eight slots.
    if (a->ftype == 0 || a->ftype >= 8) return ret(r, nfs_status(NFSERR_INVAL));
    dev_t rdev = 0;
    if (a->ftype == 3 || a->ftype == 4) {
        // The major number must fit in 12 bits and the minor in 20: major 4095 passes and 4096 is
        // refused, so MKDEV never gets a number that would spill over into the other part.
        if (a->major >= (1u << 12) || a->minor >= (1u << 20)) return ret(r, nfs_status(NFSERR_INVAL));
        rdev = MKDEV(a->major, a->minor);
    } else if (a->ftype != 6 && a->ftype != 7) {
        return ret(r, nfs_status(NFSERR_INVAL));
    }
    u32 st = nfsd_create(rqstp, &r->dirfh, a->name, static_cast<int>(a->len), &a->attrs,
                         static_cast<int>(nfs3_ftypes_mode[a->ftype]), rdev, &r->fh);
    fh_unlock_object(&r->dirfh);
    return ret(r, st);
}

u32 nfsd3_proc_remove(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_dirop_args*>(argp);
    auto* r = static_cast<v3_attrstat_res*>(resp);
    r->fh = a->fh;
    // The negated S_IFDIR asks for something that is not a directory; nfsd3_proc_rmdir passes the
    // plain value to the same function to demand one.
    u32 st = nfsd_unlink(rqstp, &r->fh, -S_IFDIR, a->name, static_cast<int>(a->len));
    fh_unlock_object(&r->fh);
    return ret(r, st);
}

u32 nfsd3_proc_rmdir(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_dirop_args*>(argp);
    auto* r = static_cast<v3_attrstat_res*>(resp);
    r->fh = a->fh;
    // The positive type demands a directory, the opposite of the call in nfsd3_proc_remove.
    u32 st = nfsd_unlink(rqstp, &r->fh, S_IFDIR, a->name, static_cast<int>(a->len));
    fh_unlock_object(&r->fh);
    return ret(r, st);
}

u32 nfsd3_proc_rename(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_rename_args*>(argp);
    auto* r = static_cast<v3_rename_res*>(resp);
    // Both directory handles move to the result, since the reply carries before and after
    // attributes for each of them, whether or not the rename succeeds.
    r->ffh = a->ffh;
    r->tfh = a->tfh;
    return ret(r, nfsd_rename(rqstp, &r->ffh, a->fname, static_cast<int>(a->flen), &r->tfh, a->tname,
                              static_cast<int>(a->tlen)));
}

u32 nfsd3_proc_link(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_link_args*>(argp);
    auto* r = static_cast<v3_link_res*>(resp);
    // The existing file goes to fh and the directory that gets the new name to tfh; the encoder
    // writes plain attributes for the first and change data for the second.
    r->fh = a->ffh;
    r->tfh = a->tfh;
    return ret(r, nfsd_link(rqstp, &r->tfh, a->tname, static_cast<int>(a->tlen), &r->fh));
}

// Prepares the result record that the entry encoder fills through r->common while nfsd_readdir
// walks the directory. The entries go straight into the reply pages, and the encoder for the reply
// later adds just the parts around them.
u32 readdir_common(svc_rqst* rqstp, v3_readdir_args* a, v3_readdir_res* r, bool plus) {
    r->fh = a->fh;
    // Counted in words, less two for the end-of-list word and the eof word that follow the
    // entries. A count of 4096 leaves 1022 words; a count below 8 would go negative and is raised
    // to 0, so that no entry fits.
    r->buflen = static_cast<int>(a->count / 4) - 2;
    if (r->buflen < 0) r->buflen = 0;
    r->pages = a->pages;
    r->npages = a->npages;
    r->bytes = 0;
    // Minus one means that no entry is waiting for its cookie.
    r->cookie_at = -1;
    r->common.err = nfs_ok;
    r->rqstp = rqstp;
    if (plus) {
        // Verified ahead of nfsd_readdir because the export's flags are needed now, and the entry
        // encoder takes the parent dentry and the export from this handle.
        u32 st = fh_verify(rqstp, &r->fh, S_IFDIR, NFSD_ACC_NOP);
        if (st) return ret(r, st);
        if (r->fh.fh_export->flags & EXPF_NOREADDIRPLUS) return ret(r, nfs_status(NFSERR_NOTSUPP));
    }
    loff_t offset = static_cast<loff_t>(a->cookie);
    // The offset starts at the client's cookie and is read again afterwards as the position where
    // the walk stopped.
    u32 st = nfsd_readdir(rqstp, &r->fh, &offset, &r->common, plus ? nfs3svc_encode_entry_plus : nfs3svc_encode_entry);
    memcpy(r->verf, a->verf, 8);
    // The last entry written has no successor to supply its cookie, so it gets the final offset.
    // This must follow the walk.
    nfs3_finish_cookie(r, static_cast<u64>(offset));
    return ret(r, st);
}

u32 nfsd3_proc_readdir(svc_rqst* rqstp, void* argp, void* resp) {
    return readdir_common(rqstp, static_cast<v3_readdir_args*>(argp), static_cast<v3_readdir_res*>(resp), false);
}

u32 nfsd3_proc_readdirplus(svc_rqst* rqstp, void* argp, void* resp) {
    return readdir_common(rqstp, static_cast<v3_readdir_args*>(argp), static_cast<v3_readdir_res*>(resp), true);
}

u32 nfsd3_proc_fsstat(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_fhandle_args*>(argp);
    auto* r = static_cast<v3_fsstat_res*>(resp);
    u32 st = nfsd_statfs(rqstp, &a->fh, &r->stats, 0);
    // Put here because the table gives this call no release function, and its reply carries no
    // attributes that would need the handle. The same holds for fsinfo and pathconf.
    fh_put(&a->fh);
    return ret(r, st);
}

u32 nfsd3_proc_fsinfo(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_fhandle_args*>(argp);
    auto* r = static_cast<v3_fsinfo_res*>(resp);
    u32 m = svc_max_payload(rqstp);
    // One payload limit serves as both the maximum and the preferred size for reads and writes.
    r->f_rtmax = r->f_rtpref = r->f_wtmax = r->f_wtpref = m;
    r->f_rtmult = r->f_wtmult = r->f_dtpref = PAGE_SIZE;
    r->f_maxfilesize = 0xffffffffull;
    r->f_properties = 0x1b;
    u32 st = fh_verify(rqstp, &a->fh, 0, NFSD_ACC_NOP | NFSD_ACC_BYPASS_GSS_ON_ROOT);
    if (!st) {
        super_block* sb = a->fh.fh_dentry->d_sb;
        // One file system type loses the two low property bits: 0x1b without them is 0x18.
        if (sb->s_magic == 0x4d44) r->f_properties = 0x18;
        // Replaces the default above with the limit of the file system that the handle lies on.
        r->f_maxfilesize = static_cast<u64>(sb->s_maxbytes);
    }
    fh_put(&a->fh);
    return ret(r, st);
}

u32 nfsd3_proc_pathconf(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_fhandle_args*>(argp);
    auto* r = static_cast<v3_pathconf_res*>(resp);
    // Defaults for a file system that the tests below do not single out; the encoder sends them on
    // success alone.
    r->p_link_max = 255;
    r->p_name_max = 255;
    r->p_no_trunc = 0;
    r->p_chown_restricted = 1;
    r->p_case_insensitive = 0;
    r->p_case_preserving = 1;
    u32 st = fh_verify(rqstp, &a->fh, 0, NFSD_ACC_NOP);
    if (!st) {
        super_block* sb = a->fh.fh_dentry->d_sb;
        if (sb->s_magic == 0xef53) {
            r->p_link_max = 32000;
            r->p_name_max = 255;
        } else if (sb->s_magic == 0x4d44) {
            r->p_case_insensitive = 1;
            r->p_case_preserving = 0;
        }
    }
    fh_put(&a->fh);
    return ret(r, st);
}

u32 nfsd3_proc_commit(svc_rqst* rqstp, void* argp, void* resp) {
    auto* a = static_cast<v3_commit_args*>(argp);
    auto* r = static_cast<v3_commit_res*>(resp);
    if (a->offset > 0x7fffffffffffffffull) return ret(r, nfs_status(NFSERR_INVAL));
    r->fh = a->fh;
    // Success makes the encoder add the same verifier that a write reply carries, so a client can
    // compare the two.
    return ret(r, nfsd_commit(rqstp, &r->fh, static_cast<loff_t>(a->offset), a->count));
}

// Reply words: status, fattr3 (21), post-op attributes (its flag and a
// fattr3), pre-op attributes, a 64-byte handle with its length.
constexpr u32 ST = 1, AT = 21, PO = 1 + AT, PF = 7, FH = 17;

// Builds one table row. The name is pasted onto nfsd3_proc_, and the record sizes come from the
// types, so these must be the types the procedure and its coders cast to; the compiler cannot
// check that through void pointers.
#define PROC(name, argt, rest, dec, enc, rel, cache, words)                                                         \
    {nfsd3_proc_##name, dec, enc, rel, sizeof(argt), sizeof(rest), 0, cache, words}

// The rows follow the protocol's procedure numbers from 0 to 21, so their order must not change.
// Calls that alter the file system use RC_REPLBUFF, so that a repeated request can be answered
// from the saved reply. The last number is the reply's length in words: GETATTR has 1 + 21 = 22,
// and SETATTR has 1 + 7 + 22 = 30.
constinit svc_proc_entry nfsd_procedures3[22] = {
    PROC(null, v3_fhandle_args, v3_attrstat_res, nullptr, nfs3svc_encode_voidres, nullptr, RC_NOCACHE, ST),
    PROC(getattr, v3_fhandle_args, v3_attrstat_res, nfs3svc_decode_fhandle, nfs3svc_encode_attrstat,
         nfs3svc_release_fhandle, RC_NOCACHE, ST + AT),
    PROC(setattr, v3_sattr_args, v3_attrstat_res, nfs3svc_decode_sattrargs, nfs3svc_encode_wccstat,
         nfs3svc_release_fhandle, RC_REPLBUFF, ST + PF + PO),
    PROC(lookup, v3_dirop_args, v3_dirop_res, nfs3svc_decode_diropargs, nfs3svc_encode_diropres,
         nfs3svc_release_fhandle2, RC_NOCACHE, ST + FH + PO + PO),
    PROC(access, v3_access_args, v3_access_res, nfs3svc_decode_accessargs, nfs3svc_encode_accessres,
         nfs3svc_release_fhandle, RC_NOCACHE, ST + PO + 1),
    PROC(readlink, v3_readlink_args, v3_readlink_res, nfs3svc_decode_readlinkargs, nfs3svc_encode_readlinkres,
         nfs3svc_release_fhandle, RC_NOCACHE, ST + PO + 1 + 4096 / 4),
    PROC(read, v3_read_args, v3_read_res, nfs3svc_decode_readargs, nfs3svc_encode_readres,
         nfs3svc_release_fhandle, RC_NOCACHE, ST + PO + 4 + RPCSVC_MAXPAYLOAD / 4),
    PROC(write, v3_write_args, v3_write_res, nfs3svc_decode_writeargs, nfs3svc_encode_writeres,
         nfs3svc_release_fhandle, RC_REPLBUFF, ST + PF + PO + 4),
    PROC(create, v3_create_args, v3_dirop_res, nfs3svc_decode_createargs, nfs3svc_encode_createres,
         nfs3svc_release_fhandle2, RC_REPLBUFF, ST + (1 + FH + PO) + PF + PO),
    PROC(mkdir, v3_create_args, v3_dirop_res, nfs3svc_decode_mkdirargs, nfs3svc_encode_createres,
         nfs3svc_release_fhandle2, RC_REPLBUFF, ST + (1 + FH + PO) + PF + PO),
    PROC(symlink, v3_symlink_args, v3_dirop_res, nfs3svc_decode_symlinkargs, nfs3svc_encode_createres,
         nfs3svc_release_fhandle2, RC_REPLBUFF, ST + (1 + FH + PO) + PF + PO),
    PROC(mknod, v3_mknod_args, v3_dirop_res, nfs3svc_decode_mknodargs, nfs3svc_encode_createres,
         nfs3svc_release_fhandle2, RC_REPLBUFF, ST + (1 + FH + PO) + PF + PO),
    PROC(remove, v3_dirop_args, v3_attrstat_res, nfs3svc_decode_diropargs, nfs3svc_encode_wccstat,
         nfs3svc_release_fhandle, RC_REPLBUFF, ST + PF + PO),
    PROC(rmdir, v3_dirop_args, v3_attrstat_res, nfs3svc_decode_diropargs, nfs3svc_encode_wccstat,
         nfs3svc_release_fhandle, RC_REPLBUFF, ST + PF + PO),
    PROC(rename, v3_rename_args, v3_rename_res, nfs3svc_decode_renameargs, nfs3svc_encode_renameres,
         nfs3svc_release_fhandle2, RC_REPLBUFF, ST + PF + PO + PF + PO),
    PROC(link, v3_link_args, v3_link_res, nfs3svc_decode_linkargs, nfs3svc_encode_linkres,
         nfs3svc_release_fhandle2, RC_REPLBUFF, ST + PO + PF + PO),
    PROC(readdir, v3_readdir_args, v3_readdir_res, nfs3svc_decode_readdirargs, nfs3svc_encode_readdirres,
         nfs3svc_release_fhandle, RC_NOCACHE, 0),
    PROC(readdirplus, v3_readdir_args, v3_readdir_res, nfs3svc_decode_readdirplusargs, nfs3svc_encode_readdirres,
         nfs3svc_release_fhandle, RC_NOCACHE, 0),
    PROC(fsstat, v3_fhandle_args, v3_fsstat_res, nfs3svc_decode_fhandle, nfs3svc_encode_fsstatres, nullptr,
         RC_NOCACHE, ST + 2 * 6 + 1 + PO),
    PROC(fsinfo, v3_fhandle_args, v3_fsinfo_res, nfs3svc_decode_fhandle, nfs3svc_encode_fsinfores, nullptr,
         RC_NOCACHE, ST + 12 + PO),
    PROC(pathconf, v3_fhandle_args, v3_pathconf_res, nfs3svc_decode_fhandle, nfs3svc_encode_pathconfres, nullptr,
         RC_NOCACHE, ST + 6 + PO),
    PROC(commit, v3_commit_args, v3_commit_res, nfs3svc_decode_commitargs, nfs3svc_encode_commitres,
         nfs3svc_release_fhandle, RC_NOCACHE, ST + PF + PO + 2),
};
#undef PROC

constexpr size_t max3(size_t a, size_t b) { return a > b ? a : b; }
// The largest of these four records, worked out at compile time and carried in nfsd_version3.
constexpr size_t NFS3_SVC_XDRSIZE =
    max3(max3(sizeof(v3_readdir_res), sizeof(v3_rename_args)), max3(sizeof(v3_link_args), sizeof(v3_rename_res)));

}  // namespace

// The 22 must stay equal to the number of rows in the table.
constinit const svc_version nfsd_version3 = {3, 22, nfsd_procedures3, static_cast<u32>(NFS3_SVC_XDRSIZE), 0,
                                             nfsd_dispatch};

}  // namespace nfsd
