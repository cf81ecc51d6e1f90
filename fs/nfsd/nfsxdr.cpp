// Version 2 messages: fixed 32-byte handles, 32-bit sizes and offsets,
// microsecond times.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "xdr2.h"

namespace nfsd {

namespace {

// Turns the big-endian words of a request into argument structs, and result structs back into
// words. The argument decoders pass a cursor from one field helper to the next; a helper that runs
// out of room returns null, later helpers pass the null on, and done_args turns it into a 0
// result, so a chain needs one test at its end. Reply encoders write into the reply head and
// finish it with xdr_ressize_check, while bulk data stays in pages and set_page_data records its
// length and padding. Directory entries are written earlier, one per call, by nfssvc_encode_entry.
constexpr u32 nfs_ftypes[16] = {0, 4, 4, 7, 2, 7, 3, 7, 1, 7, 5, 7, 6, 7, 5, 7};
// Bounds reads and writes and is also the transfer size reported by statfs. A longer read is
// shortened to it, but a longer write is refused.
constexpr u32 NFSSVC_MAXBLKSIZE_V2 = 8192;

xdr_word* head_end(svc_rqst* rqstp) {
    return reinterpret_cast<xdr_word*>(static_cast<u8*>(rqstp->arg.head_seg.iov_base) + rqstp->arg.head_seg.iov_len);
}

// A null cursor counts as no room, so the result of an earlier helper and the space left are
// tested together.
bool room(svc_rqst* rqstp, xdr_word* p, u32 words) { return p && arg_words_left(rqstp, p) >= words; }

xdr_word* decode_fh(svc_rqst* rqstp, xdr_word* p, svc_fh* fhp) {
    // Set up before the room test, so the record is initialised even when the request is too short
    // to hold a handle.
    fh_init_record(fhp, NFS_FHSIZE);
    if (!room(rqstp, p, NFS_FHSIZE / 4)) return nullptr;
    memcpy(fhp->fh.bytes, p, NFS_FHSIZE);
    fhp->fh_size = NFS_FHSIZE;
    return p + NFS_FHSIZE / 4;
}

xdr_word* decode_name(svc_rqst* rqstp, xdr_word* p, const char** name, u32* len) {
    return p ? decode_filename(p, head_end(rqstp), name, len) : nullptr;
}

xdr_word* decode_sattr(svc_rqst* rqstp, xdr_word* p, iattr* iap) {
    // One test covers all eight words: mode, uid, gid, size, and a seconds and microseconds pair
    // for each of two times.
    if (!room(rqstp, p, 8)) return nullptr;
    iap->ia_valid = 0;
    u32 tmp = be32_to_cpu(*p++);
    // All ones means that the client leaves the attribute alone. For the mode, a 16-bit all-ones
    // value means the same.
    if (tmp != 0xffffffff && tmp != 0xffff) {
        iap->ia_valid |= ATTR_MODE;
        iap->ia_mode = static_cast<u16>(tmp);
    }
    if ((tmp = be32_to_cpu(*p++)) != 0xffffffff) {
        iap->ia_valid |= ATTR_UID;
        iap->ia_uid = tmp;
    }
    if ((tmp = be32_to_cpu(*p++)) != 0xffffffff) {
        iap->ia_valid |= ATTR_GID;
        iap->ia_gid = tmp;
    }
    if ((tmp = be32_to_cpu(*p++)) != 0xffffffff) {
        iap->ia_valid |= ATTR_SIZE;
        iap->ia_size = tmp;
    }
    // Both words are consumed before the test, so the cursor stays in step even when the time is
    // left alone. The initialisers run left to right, which puts the seconds first.
    u32 s = be32_to_cpu(*p++), us = be32_to_cpu(*p++);
    if (s != 0xffffffff && us != 0xffffffff) {
        iap->ia_valid |= ATTR_ATIME | ATTR_ATIME_SET;
        iap->ia_atime.tv_sec = s;
        iap->ia_atime.tv_nsec = us * 1000;
    }
    s = be32_to_cpu(*p++);
    us = be32_to_cpu(*p++);
    if (s != 0xffffffff && us != 0xffffffff) {
        iap->ia_valid |= ATTR_MTIME | ATTR_MTIME_SET;
        iap->ia_mtime.tv_sec = s;
        iap->ia_mtime.tv_nsec = us * 1000;
        // A microsecond count of one million means "the server's time".
        if (us == 1000000) iap->ia_valid &= ~(ATTR_ATIME_SET | ATTR_MTIME_SET);
    }
    return p;
}

bool done_args(svc_rqst* rqstp, xdr_word* p) { return p && xdr_argsize_check(rqstp, p); }

xdr_word* encode_fattr(xdr_word* p, const svc_fh* fhp, const stat_info* stat) {
    // The file type is in the top four bits of the 16-bit mode: a directory, 0040000, gives index
    // 4, and entry 4 holds 2, the wire's number for a directory.
    u32 type = nfs_ftypes[(stat->mode & S_IFMT) >> 12];
    *p++ = cpu_to_be32(type);
    *p++ = cpu_to_be32(stat->mode);
    *p++ = cpu_to_be32(stat->nlink);
    *p++ = cpu_to_be32(stat->uid);
    *p++ = cpu_to_be32(stat->gid);
    u32 size = static_cast<u32>(stat->size);
    // Caps a link's reported size at the longest target that nfssvc_decode_symlinkargs accepts.
    if (S_ISLNK(stat->mode) && stat->size > 1024) size = 1024;
    *p++ = cpu_to_be32(size);
    *p++ = cpu_to_be32(stat->blksize);
    *p++ = (S_ISCHR(stat->mode) || S_ISBLK(stat->mode)) ? cpu_to_be32(new_encode_dev(stat->rdev)) : 0xffffffff;
    *p++ = cpu_to_be32(static_cast<u32>(stat->blocks));
    // The file system id follows the source chosen for this handle: the export's own number, its
    // 16-byte uuid folded into one word by XOR, or the device number.
    switch (fsid_source(fhp)) {
    case FSIDSOURCE_FSID: *p++ = cpu_to_be32(static_cast<u32>(fhp->fh_export->fsid)); break;
    case FSIDSOURCE_UUID: {
        u32 u[4];
        memcpy(u, fhp->fh_export->uuid, 16);
        *p++ = cpu_to_be32(u[0] ^ u[1] ^ u[2] ^ u[3]);
        break;
    }
    default: *p++ = cpu_to_be32(new_encode_dev(stat->dev)); break;
    }
    *p++ = cpu_to_be32(static_cast<u32>(stat->ino));
    p = encode_fattr_time(p, stat->atime, true);
    p = encode_fattr_time(p, reply_mtime(fhp, stat), true);
    p = encode_fattr_time(p, stat->ctime, true);
    return p;
}

// p is the word just past the reply head. XDR pads data to a multiple of four bytes, and since the
// data is in pages the padding goes into the tail: for len 5, pad is 3 and the tail is the last 3
// bytes of the zeroed word, starting at p + 1.
void set_page_data(svc_rqst* rqstp, xdr_word* p, u32 len) {
    rqstp->res.page_bytes = len;
    rqstp->res.tail_seg.iov_base = p;
    rqstp->res.tail_seg.iov_len = 0;
    if (len & 3) {
        *p = 0;
        u32 pad = 4 - (len & 3);
        rqstp->res.tail_seg.iov_base = reinterpret_cast<u8*>(p) + 4 - pad;
        rqstp->res.tail_seg.iov_len = pad;
    }
}

}  // namespace

int nfssvc_decode_void(svc_rqst* rqstp, xdr_word* p, void*) { return xdr_argsize_check(rqstp, p); }

int nfssvc_decode_fhandle(svc_rqst* rqstp, xdr_word* p, void* argp) {
    return done_args(rqstp, decode_fh(rqstp, p, &static_cast<v2_fhandle_args*>(argp)->fh));
}

int nfssvc_decode_sattrargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_sattr_args*>(argp);
    return done_args(rqstp, decode_sattr(rqstp, decode_fh(rqstp, p, &a->fh), &a->attrs));
}

int nfssvc_decode_diropargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_dirop_args*>(argp);
    return done_args(rqstp, decode_name(rqstp, decode_fh(rqstp, p, &a->fh), &a->name, &a->len));
}

int nfssvc_decode_readargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_read_args*>(argp);
    p = decode_fh(rqstp, p, &a->fh);
    if (!room(rqstp, p, 3)) return 0;
    a->offset = be32_to_cpu(*p++);
    a->count = be32_to_cpu(*p++);
    p++;
    // The vector is limited to 8192 bytes here, while a->count keeps the number the client asked
    // for.
    a->vlen = read_vectors(rqstp, a->count < NFSSVC_MAXBLKSIZE_V2 ? a->count : NFSSVC_MAXBLKSIZE_V2);
    return done_args(rqstp, p);
}

int nfssvc_decode_writeargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_write_args*>(argp);
    p = decode_fh(rqstp, p, &a->fh);
    if (!room(rqstp, p, 4)) return 0;
    p++;
    a->offset = be32_to_cpu(*p++);
    p++;
    a->len = be32_to_cpu(*p++);
    // The limit comes before the rounding below, so XDR_QUADLEN works on a small number. A write
    // of 5 bytes occupies 2 words, so 8 bytes must be present.
    if (a->len > NFSSVC_MAXBLKSIZE_V2) return 0;
    if (XDR_QUADLEN(a->len) * 4 > write_data_available(rqstp, p)) return 0;
    a->vlen = write_vectors(rqstp, p, a->len);
    return 1;
}

int nfssvc_decode_createargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_create_args*>(argp);
    p = decode_name(rqstp, decode_fh(rqstp, p, &a->fh), &a->name, &a->len);
    return done_args(rqstp, decode_sattr(rqstp, p, &a->attrs));
}

int nfssvc_decode_renameargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_rename_args*>(argp);
    p = decode_name(rqstp, decode_fh(rqstp, p, &a->ffh), &a->fname, &a->flen);
    return done_args(rqstp, decode_name(rqstp, decode_fh(rqstp, p, &a->tfh), &a->tname, &a->tlen));
}

int nfssvc_decode_readlinkargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_readlink_args*>(argp);
    p = decode_fh(rqstp, p, &a->fh);
    // The link text goes into a reply page of its own, which is why nfssvc_encode_readlinkres
    // writes just the length into the head.
    page* pg = next_reply_page(rqstp);
    if (!p || !pg) return 0;
    a->buffer = static_cast<char*>(page_address(pg));
    return done_args(rqstp, p);
}

int nfssvc_decode_linkargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_link_args*>(argp);
    p = decode_fh(rqstp, p, &a->ffh);
    return done_args(rqstp, decode_name(rqstp, decode_fh(rqstp, p, &a->tfh), &a->tname, &a->tlen));
}

int nfssvc_decode_symlinkargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_symlink_args*>(argp);
    p = decode_name(rqstp, decode_fh(rqstp, p, &a->ffh), &a->fname, &a->flen);
    if (!room(rqstp, p, 1)) return 0;
    u32 len = be32_to_cpu(*p++);
    // The length is bounded before it is rounded to words, and the whole target must be present
    // before the loop below reads it.
    if (len > 1024 || !room(rqstp, p, XDR_QUADLEN(len))) return 0;
    auto* s = reinterpret_cast<char*>(p);
    // nfsd_symlink takes the target as a C string without a length, so a zero byte inside it would
    // silently shorten the link.
    for (u32 i = 0; i < len; i++)
        if (!s[i]) return 0;
    a->tname = s;
    a->tlen = len;
    p += XDR_QUADLEN(len);
    return done_args(rqstp, decode_sattr(rqstp, p, &a->attrs));
}

int nfssvc_decode_readdirargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v2_readdir_args*>(argp);
    p = decode_fh(rqstp, p, &a->fh);
    if (!room(rqstp, p, 2)) return 0;
    a->cookie = be32_to_cpu(*p++);
    a->count = be32_to_cpu(*p++);
    // The listing is built in a single reply page, so a larger request is cut to what that page
    // can hold.
    if (a->count > PAGE_SIZE) a->count = PAGE_SIZE;
    page* pg = next_reply_page(rqstp);
    if (!pg) return 0;
    a->buffer = static_cast<xdr_word*>(page_address(pg));
    return done_args(rqstp, p);
}

int nfssvc_encode_void(svc_rqst* rqstp, xdr_word* p, void*) { return xdr_ressize_check(rqstp, p); }

int nfssvc_encode_attrstat(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v2_attrstat_res*>(resp);
    return xdr_ressize_check(rqstp, encode_fattr(p, &r->fh, &r->stat));
}

int nfssvc_encode_diropres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v2_dirop_res*>(resp);
    memcpy(p, r->fh.fh.bytes, NFS_FHSIZE);
    p += NFS_FHSIZE / 4;
    return xdr_ressize_check(rqstp, encode_fattr(p, &r->fh, &r->stat));
}

int nfssvc_encode_readlinkres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v2_readlink_res*>(resp);
    *p++ = cpu_to_be32(r->len);
    xdr_ressize_check(rqstp, p);
    set_page_data(rqstp, p, r->len);
    return 1;
}

int nfssvc_encode_readres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v2_read_res*>(resp);
    p = encode_fattr(p, &r->fh, &r->stat);
    *p++ = cpu_to_be32(static_cast<u32>(r->count));
    xdr_ressize_check(rqstp, p);
    set_page_data(rqstp, p, static_cast<u32>(r->count));
    return 1;
}

int nfssvc_encode_readdirres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v2_readdir_res*>(resp);
    xdr_ressize_check(rqstp, p);
    xdr_word* q = r->buffer;
    *q++ = xdr_zero;
    *q++ = r->common.err == nfs_status(NFSERR_EOF) ? xdr_one : xdr_zero;
    // Subtracting 1 before the mask and adding it back keeps a full page from counting as empty:
    // when q is 4096 bytes past the page start, the result is 4095 + 1 = 4096, not 0.
    rqstp->res.page_bytes = static_cast<u32>((reinterpret_cast<unsigned long>(q) - 1) & ~PAGE_MASK) + 1;
    return 1;
}

int nfssvc_encode_statfsres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v2_statfs_res*>(resp);
    *p++ = cpu_to_be32(NFSSVC_MAXBLKSIZE_V2);
    *p++ = cpu_to_be32(static_cast<u32>(r->stats.f_bsize));
    *p++ = cpu_to_be32(static_cast<u32>(r->stats.f_blocks));
    *p++ = cpu_to_be32(static_cast<u32>(r->stats.f_bfree));
    *p++ = cpu_to_be32(static_cast<u32>(r->stats.f_bavail));
    return xdr_ressize_check(rqstp, p);
}

void nfssvc_release_fhandle(svc_rqst*, xdr_word*, void* resp) { fh_put(&static_cast<v2_attrstat_res*>(resp)->fh); }

int nfssvc_encode_entry(void* ccdv, const char* name, int namlen, loff_t offset, u64 ino, unsigned) {
    // nfsd_readdir knows just the common part of the result, so the enclosing struct is recovered
    // from its address.
    auto* cd = container_of(static_cast<readdir_status*>(ccdv), v2_readdir_res, common);
    if (offset > 0xffffffffll) {
        cd->common.err = nfs_status(NFSERR_FBIG);
        return -EINVAL;
    }
    // An entry's cookie is the position of the entry after it, known only when that one arrives.
    // cd->offset points at the slot the previous call left, and is null if there is none.
    if (cd->offset) *cd->offset = cpu_to_be32(static_cast<u32>(offset));
    if (namlen > static_cast<int>(NAME_MAX)) namlen = NAME_MAX;
    int slen = static_cast<int>(XDR_QUADLEN(static_cast<u32>(namlen)));
    // Besides the name, an entry takes four words: the marker that an entry follows, the inode
    // number, the name length and the cookie. A 5-byte name needs 2 + 4 = 6 words.
    if (cd->buflen - (slen + 4) < 0) {
        cd->common.err = nfs_status(NFSERR_TOOSMALL);
        return -EINVAL;
    }
    if (ino > 0xffffffffull) {
        cd->common.err = nfs_status(NFSERR_FBIG);
        return -EINVAL;
    }
    xdr_word* p = cd->buffer;
    *p++ = xdr_one;
    *p++ = cpu_to_be32(static_cast<u32>(ino));
    p = xdr_encode_opaque(p, name, static_cast<u32>(namlen));
    // Remembers the cookie slot, filled with all ones for now, so that the next call can write the
    // real position into it.
    cd->offset = p;
    *p++ = 0xffffffff;
    cd->buflen -= slen + 4;
    cd->count += slen + 4;
    cd->buffer = p;
    cd->common.err = nfs_ok;
    return 0;
}

}  // namespace nfsd
