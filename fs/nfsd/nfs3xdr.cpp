// Version 3 messages: the calls' arguments as records, the records back as
// replies, with the limits this server enforces on each.
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>

#include "xdr3.h"

namespace nfsd {

namespace {

// Indexed by the top four bits of a mode and gives the protocol's file type, the reverse of the
// table MKNOD uses. S_IFREG is 0100000, which shifted right by 12 is 8, and slot 8 holds 1;
// S_IFDIR leads to slot 4, which holds 2.
constexpr u32 nfs3_ftypes[16] = {0, 7, 4, 8, 2, 8, 3, 8, 1, 8, 5, 8, 6, 8, 5, 8};

// The first byte past the call's head segment, used as the limit when a name is decoded.
xdr_word* head_end(svc_rqst* rqstp) {
    return reinterpret_cast<xdr_word*>(static_cast<u8*>(rqstp->arg.head_seg.iov_base) + rqstp->arg.head_seg.iov_len);
}

// Each reader checks the room before it reads.
bool room(svc_rqst* rqstp, xdr_word* p, u32 words) { return p && arg_words_left(rqstp, p) >= words; }

// Reads a length word and then the handle padded to whole words: 28 bytes take 1 + 7 words.
// Returns the position after it, or null. The size is tested against NFS3_FHSIZE first, which
// bounds the copy into the record.
xdr_word* nfs3svc_decode_fh(svc_rqst* rqstp, xdr_word* p, svc_fh* fhp) {
    if (!room(rqstp, p, 1)) return nullptr;
    u32 size = be32_to_cpu(*p++);
    fh_init_record(fhp, NFS3_FHSIZE);
    if (size > NFS3_FHSIZE || !room(rqstp, p, XDR_QUADLEN(size))) return nullptr;
    memcpy(fhp->fh.bytes, p, size);
    fhp->fh_size = size;
    return p + XDR_QUADLEN(size);
}

// Passes a null position on, so it can be wrapped around nfs3svc_decode_fh without a test in
// between.
xdr_word* decode_name(svc_rqst* rqstp, xdr_word* p, const char** name, u32* len) {
    if (!p) return nullptr;
    return decode_filename(p, head_end(rqstp), name, len);
}

// Reads the optional attributes in wire order: mode, owner, group, size, access time, modification
// time. Each begins with a word that says whether a value follows, and ia_valid collects the bits
// of those present. The words must be consumed even for a value that is ignored, or the rest would
// be read out of step.
xdr_word* decode_sattr3(svc_rqst* rqstp, xdr_word* p, iattr* iap) {
    iap->ia_valid = 0;
    if (!room(rqstp, p, 1)) return nullptr;
    // Tested for zero without a byte swap, since zero reads the same in either byte order.
    if (*p++) {
        if (!room(rqstp, p, 1)) return nullptr;
        iap->ia_valid |= ATTR_MODE;
        iap->ia_mode = static_cast<u16>(be32_to_cpu(*p++));
    }
    const u32 id_bits[] = {ATTR_UID, ATTR_GID};
    for (u32 bit : id_bits) {
        if (!room(rqstp, p, 1)) return nullptr;
        if (*p++) {
            if (!room(rqstp, p, 1)) return nullptr;
            u32 id = be32_to_cpu(*p++);
            // An id equal to INVALID_UID is consumed, but its bit stays clear, so the owner or
            // group is left as it is.
            if (id != INVALID_UID) {
                iap->ia_valid |= bit;
                if (bit == ATTR_UID)
                    iap->ia_uid = id;
                else
                    iap->ia_gid = id;
            }
        }
    }
    if (!room(rqstp, p, 1)) return nullptr;
    if (*p++) {
        if (!room(rqstp, p, 2)) return nullptr;
        u64 size;
        p = xdr_decode_hyper(p, &size);
        iap->ia_valid |= ATTR_SIZE;
        // The wire size is unsigned and loff_t is signed, so a larger value is held at the
        // greatest positive one instead of turning negative.
        iap->ia_size = size > 0x7fffffffffffffffull ? 0x7fffffffffffffffll : static_cast<loff_t>(size);
    }
    for (int t = 0; t < 2; t++) {
        if (!room(rqstp, p, 1)) return nullptr;
        u32 how = be32_to_cpu(*p++);
        timespec* ts = t ? &iap->ia_mtime : &iap->ia_atime;
        u32 bit = t ? ATTR_MTIME : ATTR_ATIME;
        u32 set = t ? ATTR_MTIME_SET : ATTR_ATIME_SET;
        // With 1 the time is to be changed but no value follows; with 2 the client's seconds and
        // nanoseconds follow, and the extra _SET bit says to use them. With 0 nothing follows and
        // the time is left alone.
        if (how == 1) {
            iap->ia_valid |= bit;
        } else if (how == 2) {
            if (!room(rqstp, p, 2)) return nullptr;
            iap->ia_valid |= bit | set;
            ts->tv_sec = be32_to_cpu(*p++);
            ts->tv_nsec = be32_to_cpu(*p++);
        }
    }
    return p;
}

// Ends a decoder: a null position from an earlier step becomes 0, and otherwise the final position
// is checked against the call's size.
bool done_args(svc_rqst* rqstp, xdr_word* p) { return p && xdr_argsize_check(rqstp, p); }

// Picks the file system id by the way the export is identified, so that it agrees with the handle.
// A 16-byte uuid is folded into 64 bits by XOR of its halves; without an fsid or a uuid the device
// number is used.
u64 encode_fsid3(const svc_fh* fhp, const stat_info* stat) {
    switch (fsid_source(fhp)) {
    case FSIDSOURCE_FSID: return static_cast<u64>(static_cast<s64>(fhp->fh_export->fsid));
    case FSIDSOURCE_UUID: {
        u64 a, b;
        memcpy(&a, fhp->fh_export->uuid, 8);
        memcpy(&b, fhp->fh_export->uuid + 8, 8);
        return a ^ b;
    }
    default:
        (void)stat;
        return new_encode_dev(fhp->fh_dentry->d_sb->s_dev);
    }
}

// Writes 21 words, the AT of the reply sizes: five single words, two for the device, and seven
// 64-bit or time values of two words each. Adding or dropping a field would break both the
// protocol and those sizes. With lease_mtime false the modification time is sent exactly as
// recorded in stat.
xdr_word* encode_fattr3(xdr_word* p, const svc_fh* fhp, const stat_info* stat, bool lease_mtime = true) {
    *p++ = cpu_to_be32(nfs3_ftypes[(stat->mode & S_IFMT) >> 12]);
    *p++ = cpu_to_be32(stat->mode & 07777);
    *p++ = cpu_to_be32(stat->nlink);
    *p++ = cpu_to_be32(stat->uid);
    *p++ = cpu_to_be32(stat->gid);
    u64 size = static_cast<u64>(stat->size);
    // A symlink's size is held to 4096, the most that READLINK will return.
    if (S_ISLNK(stat->mode) && size > 4096) size = 4096;
    p = xdr_encode_hyper(p, size);
    // Blocks are counted in units of 512 bytes, so the shift gives bytes: 8 blocks are 4096.
    p = xdr_encode_hyper(p, stat->blocks << 9);
    *p++ = cpu_to_be32(MAJOR(stat->rdev));
    *p++ = cpu_to_be32(MINOR(stat->rdev));
    p = xdr_encode_hyper(p, encode_fsid3(fhp, stat));
    p = xdr_encode_hyper(p, stat->ino);
    p = encode_fattr_time(p, stat->atime, false);
    p = encode_fattr_time(p, lease_mtime ? reply_mtime(fhp, stat) : stat->mtime, false);
    p = encode_fattr_time(p, stat->ctime, false);
    return p;
}

// Writes a flag word and, if attributes can be had, the 21 words after it. A handle that was never
// resolved, a dentry without an inode or a failing vfs_getattr gives a zero flag and not an error,
// so this also serves replies that report a failure.
xdr_word* nfs3svc_encode_post_op_attr(xdr_word* p, const svc_fh* fhp) {
    dentry* d = fhp->fh_dentry;
    if (d && d->d_inode) {
        stat_info stat;
        path pth = fh_path(fhp);
        if (!vfs_getattr(&pth, &stat)) {
            *p++ = xdr_one;
            return encode_fattr3(p, fhp, &stat);
        }
    }
    *p++ = xdr_zero;
    return p;
}

// Writes the state before and after a change. The before part is a flag with size, mtime and
// ctime, 7 words in total, and is sent when it was captured along with the after part. If the
// after part was not captured, the before part is marked absent and the current attributes are
// fetched.
xdr_word* encode_wcc_data(xdr_word* p, const svc_fh* fhp) {
    dentry* d = fhp->fh_dentry;
    if (d && d->d_inode && fhp->fh_post_saved) {
        if (fhp->fh_pre_saved) {
            *p++ = xdr_one;
            p = xdr_encode_hyper(p, static_cast<u64>(fhp->pre.size));
            p = encode_fattr_time(p, fhp->pre.mtime, false);
            p = encode_fattr_time(p, fhp->pre.ctime, false);
        } else {
            *p++ = xdr_zero;
        }
        *p++ = xdr_one;
        // The attributes captured with the change, as they were then.
        return encode_fattr3(p, fhp, &fhp->post_attr, false);
    }
    *p++ = xdr_zero;
    return nfs3svc_encode_post_op_attr(p, fhp);
}

xdr_word* encode_fh(xdr_word* p, const svc_fh* fhp) {
    return xdr_encode_opaque(p, fhp->fh.bytes, fhp->fh_size);
}

// The write verifier: the time the namespace's service was created.
xdr_word* encode_verifier(svc_rqst* rqstp, xdr_word* p) {
    nfsd_net* nn = rqst_net(rqstp);
    *p++ = cpu_to_be32(static_cast<u32>(nn->boot_sec));
    *p++ = cpu_to_be32(nn->boot_usec);
    return p;
}

// Reply page data followed by its padding in the tail.
void set_page_data(svc_rqst* rqstp, xdr_word* p, u32 len) {
    // The data already lies in the reply pages, so just its length is set here; p is the first
    // free word behind the head and is borrowed for the padding.
    rqstp->res.page_bytes = len;
    rqstp->res.tail_seg.iov_base = p;
    rqstp->res.tail_seg.iov_len = 0;
    // Data is padded with zeros to a whole word. For a length of 5 the remainder is 1 and the pad
    // is 3, so the tail covers the last three bytes of the zeroed word and 5 + 3 makes 8.
    if (len & 3) {
        u32 pad = 4 - (len & 3);
        *p = 0;
        rqstp->res.tail_seg.iov_base = reinterpret_cast<u8*>(p) + 4 - pad;
        rqstp->res.tail_seg.iov_len = pad;
    }
}

}  // namespace

int nfs3svc_decode_fhandle(svc_rqst* rqstp, xdr_word* p, void* argp) {
    return done_args(rqstp, nfs3svc_decode_fh(rqstp, p, &static_cast<v3_fhandle_args*>(argp)->fh));
}

int nfs3svc_decode_sattrargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_sattr_args*>(argp);
    // Needs no test in between, because a failed handle gives a null position, decode_sattr3
    // passes null on and room refuses it.
    p = decode_sattr3(rqstp, nfs3svc_decode_fh(rqstp, p, &a->fh), &a->attrs);
    if (!room(rqstp, p, 1)) return 0;
    // The guard is a flag followed by a time. The seconds are kept; the nanoseconds are stepped
    // over, which still has to happen for the size check to come out right.
    if ((a->check_guard = static_cast<int>(be32_to_cpu(*p++)))) {
        if (!room(rqstp, p, 2)) return 0;
        a->guardtime = be32_to_cpu(*p++);
        p++;
    }
    return done_args(rqstp, p);
}

int nfs3svc_decode_diropargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_dirop_args*>(argp);
    // Works from the inside out: handle, then name, then the final check. A failure at one stage
    // travels through the rest as null.
    return done_args(rqstp, decode_name(rqstp, nfs3svc_decode_fh(rqstp, p, &a->fh), &a->name, &a->len));
}

int nfs3svc_decode_accessargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_access_args*>(argp);
    p = nfs3svc_decode_fh(rqstp, p, &a->fh);
    if (!room(rqstp, p, 1)) return 0;
    // The rights asked for are stored unfiltered; nfsd_access works on them later.
    a->access = be32_to_cpu(*p++);
    return done_args(rqstp, p);
}

int nfs3svc_decode_readargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_read_args*>(argp);
    p = nfs3svc_decode_fh(rqstp, p, &a->fh);
    if (!room(rqstp, p, 3)) return 0;
    p = xdr_decode_hyper(p, &a->offset);
    a->count = be32_to_cpu(*p++);
    // The vectors cover the clamped length, while a->count keeps what the client sent;
    // nfsd3_proc_read clamps it again in the same way.
    u32 len = a->count < svc_max_payload(rqstp) ? a->count : svc_max_payload(rqstp);
    a->vlen = read_vectors(rqstp, len);
    return done_args(rqstp, p);
}

int nfs3svc_decode_writeargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_write_args*>(argp);
    p = nfs3svc_decode_fh(rqstp, p, &a->fh);
    if (!room(rqstp, p, 5)) return 0;
    p = xdr_decode_hyper(p, &a->offset);
    a->count = be32_to_cpu(*p++);
    a->stable = static_cast<int>(be32_to_cpu(*p++));
    a->len = be32_to_cpu(*p++);
    // The length is sent twice, once as the count and once in front of the data, and a call where
    // they differ is refused.
    if (a->count != a->len) return 0;
    // The data may continue beyond the head, so it is measured by write_data_available and not by
    // room.
    u32 avail = write_data_available(rqstp, p);
    // The padding must have arrived as well: 5 bytes need 8. The plain comparison comes first, so
    // a huge length is refused before rounding and multiplying could wrap around.
    if (a->len > avail || XDR_QUADLEN(a->len) * 4 > avail) return 0;
    u32 max = svc_max_payload(rqstp);
    // Shortened and not refused: the client learns from the reply how much was written.
    if (a->count > max) a->count = a->len = max;
    a->vlen = write_vectors(rqstp, p, a->len);
    // Returns without done_args, since p stands at the start of the data and the length was
    // checked above.
    return 1;
}

int nfs3svc_decode_createargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_create_args*>(argp);
    p = decode_name(rqstp, nfs3svc_decode_fh(rqstp, p, &a->fh), &a->name, &a->len);
    if (!room(rqstp, p, 1)) return 0;
    a->createmode = static_cast<int>(be32_to_cpu(*p++));
    // Modes 0 and 1 carry attributes; mode 2 carries an 8-byte verifier in their place. An unknown
    // mode fails the decoding, since what follows it could not be read.
    switch (a->createmode) {
    case 0:
    case 1: p = decode_sattr3(rqstp, p, &a->attrs); break;
    case 2:
        if (!room(rqstp, p, 2)) return 0;
        // Points into the call itself, with no copy, so it is good for as long as the request's
        // buffer is.
        a->verf = p;
        p += 2;
        break;
    default: return 0;
    }
    return done_args(rqstp, p);
}

int nfs3svc_decode_mkdirargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_create_args*>(argp);
    p = decode_name(rqstp, nfs3svc_decode_fh(rqstp, p, &a->fh), &a->name, &a->len);
    // The same record as for CREATE, but createmode and verf are not filled in, and the directory
    // procedure does not read them.
    return done_args(rqstp, decode_sattr3(rqstp, p, &a->attrs));
}

int nfs3svc_decode_symlinkargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_symlink_args*>(argp);
    p = decode_name(rqstp, nfs3svc_decode_fh(rqstp, p, &a->ffh), &a->fname, &a->flen);
    p = decode_sattr3(rqstp, p, &a->attrs);
    if (!room(rqstp, p, 1)) return 0;
    u32 len = be32_to_cpu(*p++);
    // An empty target is refused, and 4095 bytes leave room for the closing null byte that is
    // stored after the text.
    if (len == 0 || len > 4095) return 0;
    // A page is taken from the reply's supply to hold the target, because the text may lie in two
    // pieces in the call and has to become one string.
    page* pg = next_reply_page(rqstp);
    if (!pg) return 0;
    auto* dst = static_cast<char*>(page_address(pg));
    a->tname = dst;
    // The target may run from the head into the call's first page.
    auto* src = reinterpret_cast<const char*>(p);
    u32 avail = arg_words_left(rqstp, p) * 4;
    u32 copied = 0;
    // Stops at a null byte too. A target with one inside ends up shorter than len and is refused
    // below.
    while (copied < len && copied < avail && src[copied]) {
        dst[copied] = src[copied];
        copied++;
    }
    // Goes on into the page if the head was used up completely, not if a null byte ended the copy.
    // With len 100 and 60 bytes left in the head, the first loop copies 60 and this one takes the
    // other 40.
    if (copied < len && copied == avail && rqstp->arg.page_bytes) {
        auto* pg0 = static_cast<const char*>(page_address(rqstp->arg.page_list[0]));
        u32 more = rqstp->arg.page_bytes < PAGE_SIZE ? rqstp->arg.page_bytes : PAGE_SIZE;
        for (u32 i = 0; copied < len && i < more && pg0[i]; i++) dst[copied++] = pg0[i];
    }
    dst[copied] = 0;
    // Covers both a truncated call and an embedded null byte.
    if (copied != len) return 0;
    a->tlen = len;
    return 1;
}

int nfs3svc_decode_mknodargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_mknod_args*>(argp);
    p = decode_name(rqstp, nfs3svc_decode_fh(rqstp, p, &a->fh), &a->name, &a->len);
    if (!room(rqstp, p, 1)) return 0;
    a->ftype = be32_to_cpu(*p++);
    // Devices carry attributes and two numbers; sockets and fifos carry attributes alone. For
    // other types nothing more is read here, and the procedure is the one to turn them down.
    if (a->ftype == 3 || a->ftype == 4) {
        p = decode_sattr3(rqstp, p, &a->attrs);
        if (!room(rqstp, p, 2)) return 0;
        a->major = be32_to_cpu(*p++);
        a->minor = be32_to_cpu(*p++);
    } else if (a->ftype == 6 || a->ftype == 7) {
        p = decode_sattr3(rqstp, p, &a->attrs);
    }
    return done_args(rqstp, p);
}

int nfs3svc_decode_renameargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_rename_args*>(argp);
    // Source directory and name come first, then the destination pair; a failure in the first pair
    // makes the second fail as well.
    p = decode_name(rqstp, nfs3svc_decode_fh(rqstp, p, &a->ffh), &a->fname, &a->flen);
    p = decode_name(rqstp, nfs3svc_decode_fh(rqstp, p, &a->tfh), &a->tname, &a->tlen);
    return done_args(rqstp, p);
}

int nfs3svc_decode_readlinkargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_readlink_args*>(argp);
    p = nfs3svc_decode_fh(rqstp, p, &a->fh);
    // The page for the link's text is taken now, and its address is what nfsd3_proc_readlink
    // passes on as the buffer.
    page* pg = next_reply_page(rqstp);
    if (!p || !pg) return 0;
    a->buffer = static_cast<char*>(page_address(pg));
    return done_args(rqstp, p);
}

int nfs3svc_decode_linkargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_link_args*>(argp);
    // The handle of the existing file comes first, then the directory and the new name.
    p = nfs3svc_decode_fh(rqstp, p, &a->ffh);
    p = decode_name(rqstp, nfs3svc_decode_fh(rqstp, p, &a->tfh), &a->tname, &a->tlen);
    return done_args(rqstp, p);
}

namespace {

// Shared by both listing calls, which differ by one word: READDIRPLUS has a dircount ahead of the
// count, hence 6 words and not 5. It also sets aside the reply pages for the entries.
int decode_readdir_common(svc_rqst* rqstp, xdr_word* p, v3_readdir_args* a, bool plus) {
    p = nfs3svc_decode_fh(rqstp, p, &a->fh);
    if (!room(rqstp, p, plus ? 6 : 5)) return 0;
    p = xdr_decode_hyper(p, &a->cookie);
    // Kept as a pointer into the call; readdir_common copies the 8 bytes into the result.
    a->verf = p;
    p += 2;
    a->dircount = plus ? be32_to_cpu(*p++) : 0xffffffffu;
    a->count = be32_to_cpu(*p++);
    // A plain listing is held to one page, while the plus form may use the whole payload.
    u32 max = plus ? svc_max_payload(rqstp) : PAGE_SIZE;
    if (a->count > max) a->count = max;
    // Must be noted before the loop takes pages, since it marks the first page of the run.
    a->pages = rqstp->next_page;
    // Rounds up to whole pages: with 4096-byte pages a count of 10000 wants 3. A count of 0 still
    // takes one page. Getting fewer than wanted is accepted, as npages then limits the entries;
    // getting none is a failure.
    u32 want = plus ? (a->count + PAGE_SIZE - 1) / PAGE_SIZE : 1;
    if (want == 0) want = 1;
    a->npages = 0;
    while (a->npages < want && next_reply_page(rqstp)) a->npages++;
    if (!a->npages) return 0;
    return done_args(rqstp, p);
}

}  // namespace

int nfs3svc_decode_readdirargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    return decode_readdir_common(rqstp, p, static_cast<v3_readdir_args*>(argp), false);
}

int nfs3svc_decode_readdirplusargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    return decode_readdir_common(rqstp, p, static_cast<v3_readdir_args*>(argp), true);
}

int nfs3svc_decode_commitargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<v3_commit_args*>(argp);
    p = nfs3svc_decode_fh(rqstp, p, &a->fh);
    if (!room(rqstp, p, 3)) return 0;
    // Offset and count take three words, matching the room check above.
    p = xdr_decode_hyper(p, &a->offset);
    a->count = be32_to_cpu(*p++);
    return done_args(rqstp, p);
}

// ---- replies ----

int nfs3svc_encode_voidres(svc_rqst* rqstp, xdr_word* p, void*) { return xdr_ressize_check(rqstp, p); }

int nfs3svc_encode_attrstat(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_attrstat_res*>(resp);
    // On failure nothing is added. The encoders in this group test the record's status but do not
    // write the status word themselves.
    if (r->status == 0) p = encode_fattr3(p, &r->fh, &r->stat);
    return xdr_ressize_check(rqstp, p);
}

int nfs3svc_encode_wccstat(svc_rqst* rqstp, xdr_word* p, void* resp) {
    // Written for success and failure alike, so a client can refresh its cache even after a
    // refused change. It serves SETATTR, REMOVE and RMDIR, which keep their handle in the same
    // result type.
    return xdr_ressize_check(rqstp, encode_wcc_data(p, &static_cast<v3_attrstat_res*>(resp)->fh));
}

int nfs3svc_encode_diropres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_dirop_res*>(resp);
    // The child's handle and attributes go out on success; the directory's attributes follow in
    // both cases.
    if (r->status == 0) {
        p = encode_fh(p, &r->fh);
        p = nfs3svc_encode_post_op_attr(p, &r->fh);
    }
    return xdr_ressize_check(rqstp, nfs3svc_encode_post_op_attr(p, &r->dirfh));
}

int nfs3svc_encode_accessres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_access_res*>(resp);
    p = nfs3svc_encode_post_op_attr(p, &r->fh);
    // Attributes come first in both outcomes, and the granted rights follow on success.
    if (r->status == 0) *p++ = cpu_to_be32(r->access);
    return xdr_ressize_check(rqstp, p);
}

int nfs3svc_encode_readlinkres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_readlink_res*>(resp);
    p = nfs3svc_encode_post_op_attr(p, &r->fh);
    if (r->status == 0) {
        *p++ = cpu_to_be32(r->len);
        // Closes the head at p before set_page_data describes the pages and the tail. The order
        // matters, because the padding is put at that same p, directly behind the head.
        xdr_ressize_check(rqstp, p);
        set_page_data(rqstp, p, r->len);
        return 1;
    }
    return xdr_ressize_check(rqstp, p);
}

// The count appears twice, as a result field and as the length in front of the data, with the eof
// flag between them. The bytes themselves are already in the reply pages.
int nfs3svc_encode_readres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_read_res*>(resp);
    p = nfs3svc_encode_post_op_attr(p, &r->fh);
    if (r->status == 0) {
        *p++ = cpu_to_be32(static_cast<u32>(r->count));
        *p++ = cpu_to_be32(r->eof);
        *p++ = cpu_to_be32(static_cast<u32>(r->count));
        xdr_ressize_check(rqstp, p);
        set_page_data(rqstp, p, static_cast<u32>(r->count));
        return 1;
    }
    return xdr_ressize_check(rqstp, p);
}

int nfs3svc_encode_writeres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_write_res*>(resp);
    p = encode_wcc_data(p, &r->fh);
    if (r->status == 0) {
        *p++ = cpu_to_be32(static_cast<u32>(r->count));
        *p++ = cpu_to_be32(static_cast<u32>(r->committed));
        // The verifier lets a client notice that the service was restarted and that unstable data
        // has to be sent again.
        p = encode_verifier(rqstp, p);
    }
    return xdr_ressize_check(rqstp, p);
}

// Shared by CREATE, MKDIR, SYMLINK and MKNOD. The one-word flag before the handle says that a
// handle follows; it does on success, and the parent's change data ends both kinds of reply.
int nfs3svc_encode_createres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_dirop_res*>(resp);
    if (r->status == 0) {
        *p++ = xdr_one;
        p = encode_fh(p, &r->fh);
        p = nfs3svc_encode_post_op_attr(p, &r->fh);
    }
    return xdr_ressize_check(rqstp, encode_wcc_data(p, &r->dirfh));
}

int nfs3svc_encode_renameres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_rename_res*>(resp);
    // Source directory first, then destination, and both are sent after a failure too.
    p = encode_wcc_data(p, &r->ffh);
    return xdr_ressize_check(rqstp, encode_wcc_data(p, &r->tfh));
}

int nfs3svc_encode_linkres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_link_res*>(resp);
    // The linked file gets plain attributes and the directory gets change data, because the
    // directory is where the name was added.
    p = nfs3svc_encode_post_op_attr(p, &r->fh);
    return xdr_ressize_check(rqstp, encode_wcc_data(p, &r->tfh));
}

// Puts the finished entry pages between a head with attributes and verifier and an 8-byte tail.
// The entries were written earlier, so they are not touched here.
int nfs3svc_encode_readdirres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_readdir_res*>(resp);
    p = nfs3svc_encode_post_op_attr(p, &r->fh);
    if (r->status == 0) {
        memcpy(p, r->verf, 8);
        p += 2;
        xdr_ressize_check(rqstp, p);
        // The tail's two words are stored right behind the head in the same page, so they must
        // still fit there.
        if (rqstp->res.head_seg.iov_len + 8 > PAGE_SIZE) return 0;
        rqstp->res.page_list = r->pages;
        rqstp->res.page_offset = 0;
        rqstp->res.page_bytes = r->bytes;
        rqstp->res.tail_seg.iov_base = p;
        *p++ = xdr_zero;
        *p++ = r->common.err == nfs_status(NFSERR_EOF) ? xdr_one : xdr_zero;
        rqstp->res.tail_seg.iov_len = 8;
        return 1;
    }
    return xdr_ressize_check(rqstp, p);
}

int nfs3svc_encode_fsstatres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_fsstat_res*>(resp);
    *p++ = xdr_zero;
    if (r->status == 0) {
        u64 bs = static_cast<u64>(r->stats.f_bsize);
        // The counts are in blocks and the protocol wants bytes: 1000 blocks of 4096 are sent as
        // 4096000.
        p = xdr_encode_hyper(p, bs * r->stats.f_blocks);
        p = xdr_encode_hyper(p, bs * r->stats.f_bfree);
        p = xdr_encode_hyper(p, bs * r->stats.f_bavail);
        p = xdr_encode_hyper(p, r->stats.f_files);
        p = xdr_encode_hyper(p, r->stats.f_ffree);
        // The free count goes out a second time as the number of files available to the caller,
        // since no separate figure is kept.
        p = xdr_encode_hyper(p, r->stats.f_ffree);
        *p++ = cpu_to_be32(r->invarsec);
    }
    return xdr_ressize_check(rqstp, p);
}

int nfs3svc_encode_fsinfores(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_fsinfo_res*>(resp);
    *p++ = xdr_zero;
    if (r->status == 0) {
        // The order is that of the protocol, not that of the assignments in the procedure, and
        // must be kept. With the size limit, the two time words and the properties, the body comes
        // to 7 + 2 + 2 + 1 = 12 words.
        const u32 sizes[] = {r->f_rtmax, r->f_rtpref, r->f_rtmult, r->f_wtmax, r->f_wtpref, r->f_wtmult, r->f_dtpref};
        for (u32 v : sizes) *p++ = cpu_to_be32(v);
        p = xdr_encode_hyper(p, r->f_maxfilesize);
        *p++ = xdr_one;
        *p++ = xdr_zero;
        *p++ = cpu_to_be32(r->f_properties);
    }
    return xdr_ressize_check(rqstp, p);
}

int nfs3svc_encode_pathconfres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_pathconf_res*>(resp);
    *p++ = xdr_zero;
    if (r->status == 0) {
        // Six words in protocol order, matching the 6 in the table's reply size.
        const u32 conf[] = {r->p_link_max,         r->p_name_max,         r->p_no_trunc,
                            r->p_chown_restricted, r->p_case_insensitive, r->p_case_preserving};
        for (u32 v : conf) *p++ = cpu_to_be32(v);
    }
    return xdr_ressize_check(rqstp, p);
}

int nfs3svc_encode_commitres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<v3_commit_res*>(resp);
    p = encode_wcc_data(p, &r->fh);
    // The change data is sent in both outcomes; the verifier is added on success.
    if (r->status == 0) p = encode_verifier(rqstp, p);
    return xdr_ressize_check(rqstp, p);
}

// Reads the record as v3_attrstat_res whatever the call's own type is. The table uses it for read,
// write, access, commit and other results as well, so their fh must lie at the same place in the
// record.
void nfs3svc_release_fhandle(svc_rqst*, xdr_word*, void* resp) { fh_put(&static_cast<v3_attrstat_res*>(resp)->fh); }

// Puts two handles through the layout of v3_dirop_res. The rename and link results are released
// this way too, so their two handles have to lie where dirfh and fh do.
void nfs3svc_release_fhandle2(svc_rqst*, xdr_word*, void* resp) {
    auto* r = static_cast<v3_dirop_res*>(resp);
    fh_put(&r->dirfh);
    fh_put(&r->fh);
}

// ---- directory entries ----

namespace {

// A word of the entry pages at a byte offset.
xdr_word* page_word(v3_readdir_res* r, u32 off) {
    return reinterpret_cast<xdr_word*>(static_cast<u8*>(page_address(r->pages[off / PAGE_SIZE])) + off % PAGE_SIZE);
}

// Appends bytes at r->bytes and splits them where a page ends. With 4096-byte pages, 28 bytes at
// position 4088 go as 8 into the first page and 20 into the next. The caller must have checked
// that the pages have room.
void put_entry_bytes(v3_readdir_res* r, const void* src, u32 n) {
    auto* s = static_cast<const u8*>(src);
    while (n) {
        u32 in_page = PAGE_SIZE - r->bytes % PAGE_SIZE;
        u32 k = n < in_page ? n : in_page;
        memcpy(page_word(r, r->bytes), s, k);
        r->bytes += k;
        s += k;
        n -= k;
    }
}

// The attributes and handle of an entry for READDIRPLUS; the words written.
xdr_word* encode_entryplus_baggage(v3_readdir_res* r, xdr_word* p, const char* name, int namlen) {
    dentry* dparent = r->fh.fh_dentry;
    svc_export* exp = r->fh.fh_export;
    dentry* d = nullptr;
    if (namlen == 1 && name[0] == '.') {
        // A reference is taken even for the directory itself, so that the single dput below suits
        // each of the cases.
        d = dget(dparent);
    } else if (namlen == 2 && name[0] == '.' && name[1] == '.') {
        // At a root the parent is not looked up; the entry is still listed, but without attributes
        // or a handle.
        if (!IS_ROOT(dparent)) d = dget_parent(dparent);
    } else {
        d = lookup_one_len(name, dparent, namlen);
        if (IS_ERR(d)) d = nullptr;
    }
    bool ok = false;
    // Mount points and names without an inode are left bare, and so are entries whose handle
    // cannot be composed. The listing goes on, and a client can look such a name up by itself.
    if (d && !d_mountpoint(d) && d->d_inode) {
        fh_init_record(&r->scratch, NFS3_FHSIZE);
        if (!fh_compose(&r->scratch, exp, d, &r->fh)) ok = true;
    }
    if (d) dput(d);
    if (!ok) {
        *p++ = xdr_zero;
        *p++ = xdr_zero;
        fh_put(&r->scratch);
        return p;
    }
    // The attributes and the handle are taken from the scratch record, so it is put after both
    // have been written.
    p = nfs3svc_encode_post_op_attr(p, &r->scratch);
    *p++ = xdr_one;
    p = encode_fh(p, &r->scratch);
    fh_put(&r->scratch);
    return p;
}

// Adds one entry to the pages. An entry's cookie is the position of the one after it, which is
// unknown while the entry is being written, so the place is remembered in cookie_at and filled in
// by the next call or by nfs3_finish_cookie. Returning nonzero tells the walk to stop.
int encode_entry(v3_readdir_res* r, const char* name, int namlen, loff_t offset, u64 ino, bool plus) {
    // Done before the test for room: if this entry does not fit, the previous one still gets a
    // cookie that leads the client back to it.
    if (r->cookie_at >= 0) {
        u64 c = static_cast<u64>(offset);
        *page_word(r, static_cast<u32>(r->cookie_at)) = cpu_to_be32(static_cast<u32>(c >> 32));
        *page_word(r, static_cast<u32>(r->cookie_at) + 4) = cpu_to_be32(static_cast<u32>(c));
        r->cookie_at = -1;
    }
    if (namlen > static_cast<int>(NAME_MAX)) namlen = NAME_MAX;
    // The words needed without the plus part: a flag, two for the inode number, the name's length,
    // the padded name, and two for the cookie. A 5-byte name takes 2 words, so elen is 8.
    int elen = static_cast<int>(XDR_QUADLEN(static_cast<u32>(namlen))) + 6 + (plus ? 39 : 0);
    // Two limits apply: what is left of the client's count, and the pages really obtained.
    if (elen > r->buflen || r->bytes + static_cast<u32>(elen) * 4 > r->npages * PAGE_SIZE) {
        r->common.err = nfs_status(NFSERR_TOOSMALL);
        return -EINVAL;
    }
    // Built on the stack first, because an entry may cross a page boundary. The 64 words hold the
    // longest name, 255 bytes rounded up.
    xdr_word entry[6 + 64 + 40 + 17];
    xdr_word* p = entry;
    *p++ = xdr_one;
    p = xdr_encode_hyper(p, ino);
    p = xdr_encode_opaque(p, name, static_cast<u32>(namlen));
    // For the 5-byte name the cookie follows 1 + 2 + 1 + 2 words, so it starts at byte 24 of the
    // entry.
    u32 cookie_off = static_cast<u32>(p - entry) * 4;
    // A placeholder that keeps the two words in place until the real offset is known.
    p = xdr_encode_hyper(p, 0x7fffffffffffffffull);
    if (plus) p = encode_entryplus_baggage(r, p, name, namlen);
    u32 words = static_cast<u32>(p - entry);
    // Taken before put_entry_bytes moves r->bytes on; it is the cookie's byte position counted
    // from the start of the first page.
    r->cookie_at = static_cast<s32>(r->bytes + cookie_off);
    put_entry_bytes(r, entry, words * 4);
    // Charged with the words really written, which can be fewer than the estimate when a plus
    // entry went out bare.
    r->buflen -= static_cast<int>(words);
    r->count += static_cast<int>(words);
    r->common.err = nfs_ok;
    return 0;
}

}  // namespace

// Receives the address of the record's common member, as readdir_common passed it, and steps back
// to the record around it. The argument must therefore be that member of a v3_readdir_res.
int nfs3svc_encode_entry(void* cd, const char* name, int namlen, loff_t offset, u64 ino, unsigned) {
    return encode_entry(container_of(static_cast<readdir_status*>(cd), v3_readdir_res, common),
                        name, namlen, offset, ino, false);
}

// The same way back to the record, with the attributes and handle switched on.
int nfs3svc_encode_entry_plus(void* cd, const char* name, int namlen, loff_t offset, u64 ino, unsigned) {
    return encode_entry(container_of(static_cast<readdir_status*>(cd), v3_readdir_res, common),
                        name, namlen, offset, ino, true);
}

// Gives the last entry its cookie after the walk. It does nothing if no entry was written or if
// the cookie was already filled in by an entry that then did not fit. The two halves are located
// separately, because with 4096-byte pages a cookie at byte 4092 has its upper word at the end of
// one page and its lower word at the start of the next.
void nfs3_finish_cookie(v3_readdir_res* r, u64 offset) {
    if (r->cookie_at < 0) return;
    *page_word(r, static_cast<u32>(r->cookie_at)) = cpu_to_be32(static_cast<u32>(offset >> 32));
    *page_word(r, static_cast<u32>(r->cookie_at) + 4) = cpu_to_be32(static_cast<u32>(offset));
    r->cookie_at = -1;
}

}  // namespace nfsd
