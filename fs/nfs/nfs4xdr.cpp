// The version-4 wire format: a COMPOUND is encoded from its list of
// operations and its reply decoded result by result, each checked against
// the operation it answers; attribute values are read from their counted
// list with every length held to it, so that a reply cut short or padded
// with lies fails the call and nothing else.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/xprt.h>
#include <ulvek/utsname.h>
#include <net/net_namespace.h>

#include "nfs4_fs.h"
#include "pnfs.h"

namespace nfs {

const u32 nfs41_maxwrite_overhead = 1044;
EXPORT_SYMBOL(nfs41_maxwrite_overhead);
const u32 nfs41_maxread_overhead = 904;
EXPORT_SYMBOL(nfs41_maxread_overhead);
const u32 nfs41_maxgetdevinfo_overhead = 480;
EXPORT_SYMBOL(nfs41_maxgetdevinfo_overhead);

constexpr char NFS4_IMPL_DOMAIN[] = "ulvek.org";
// The most of a device's address body we take.
constexpr u32 NFS4_GETDEVICEINFO_MAXCOUNT = 4096;

// decode_fattr has its own case for every bit in this and the next five masks. A bit added to a
// mask needs one too: with neither a case nor a size in attr_size it ends the walk, and the
// attributes after it in the list are lost.
const nfs4_bitmap nfs4_fattr_bitmap =
    bitmap_of(FA_TYPE, FA_CHANGE, FA_SIZE, FA_FSID, FA_FILEID, FA_MODE, FA_NUMLINKS, FA_OWNER, FA_OWNER_GROUP,
              FA_RAWDEV, FA_SPACE_USED, FA_TIME_ACCESS, FA_TIME_METADATA, FA_TIME_MODIFY, FA_MOUNTED_ON_FILEID);
const nfs4_bitmap nfs4_fsinfo_bitmap = bitmap_of(FA_LEASE_TIME, FA_MAXFILESIZE, FA_MAXREAD, FA_MAXWRITE, FA_TIME_DELTA);
const nfs4_bitmap nfs4_statfs_bitmap = bitmap_of(FA_FILES_AVAIL, FA_FILES_FREE, FA_FILES_TOTAL, FA_SPACE_AVAIL,
                                                 FA_SPACE_FREE, FA_SPACE_TOTAL);
const nfs4_bitmap nfs4_pathconf_bitmap = bitmap_of(FA_MAXLINK, FA_MAXNAME);
// The small set nfs4_add_open_noattr asks for when an open is being reclaimed or claimed by handle
// from a delegation. It says which file this is and whether it changed, and leaves out owners,
// times and sizes.
const nfs4_bitmap nfs4_open_noattr_bitmap = bitmap_of(FA_TYPE, FA_CHANGE, FA_FILEID);
const nfs4_bitmap nfs4_caps_bitmap =
    bitmap_of(FA_SUPPORTED_ATTRS, FA_FH_EXPIRE_TYPE, FA_LINK_SUPPORT, FA_SYMLINK_SUPPORT, FA_ACLSUPPORT,
              FA_FS_LAYOUT_TYPES);

namespace {

// Fixed sizes of attribute values in bytes; 0: counted or structured,
// read by the decoder itself.
constexpr u8 attr_size(u32 bit) {
    // Used by decode_fattr's default branch to step over a value that has no case of its own. The
    // sizes are wire sizes, so they are multiples of four; a wrong one would shift every later
    // attribute in the list.
    switch (bit) {
    case FA_TYPE: case FA_FH_EXPIRE_TYPE: case FA_LINK_SUPPORT: case FA_SYMLINK_SUPPORT: case 7: case 9:
    case FA_LEASE_TIME: case FA_RDATTR_ERROR: case FA_ACLSUPPORT: case 14: case 15: case 16: case 17: case 18:
    case 25: case 26: case FA_MAXLINK: case FA_MAXNAME: case FA_MODE: case 34: case FA_NUMLINKS: case 46:
        return 4;
    case FA_CHANGE: case FA_SIZE: case FA_FILEID: case FA_FILES_AVAIL: case FA_FILES_FREE: case FA_FILES_TOTAL:
    case FA_MAXFILESIZE: case FA_MAXREAD: case FA_MAXWRITE: case 38: case 39: case 40: case FA_RAWDEV:
    case FA_SPACE_AVAIL: case FA_SPACE_FREE: case FA_SPACE_TOTAL: case FA_SPACE_USED: case FA_MOUNTED_ON_FILEID:
        return 8;
    case FA_TIME_ACCESS: case 49: case 50: case FA_TIME_DELTA: case FA_TIME_METADATA: case FA_TIME_MODIFY:
        return 12;
    case FA_FSID: return 16;
    default: return 0;
    }
}

// ---- encoding ----

void put32(xdr_stream* xdr, u32 v) { ignore_result(xdr_stream_put_u32(xdr, v)); }
// The put helpers report nothing when the buffer has no room left and simply leave the item out.
// The argument size given to PROC must therefore cover the longest call the procedure can build.
void put64(xdr_stream* xdr, u64 v) {
    xdr_word* p = xdr_reserve_space(xdr, 8);
    if (p) xdr_encode_hyper(p, v);
}
// A length word, then the bytes padded to a whole word: 5 bytes reserve 4 + 8 = 12. The length
// word carries the true 5, not the padded 8.
void put_opaque(xdr_stream* xdr, const void* data, u32 len) {
    xdr_word* p = xdr_reserve_space(xdr, 4 + XDR_QUADLEN(len) * 4);
    if (p) xdr_encode_opaque(p, data, len);
}
// No length word goes out, because both ends know the size from the protocol. Using this where
// put_opaque belongs, or the reverse, shifts everything after it by a word.
void put_fixed(xdr_stream* xdr, const void* data, u32 len) {
    xdr_word* p = xdr_reserve_space(xdr, XDR_QUADLEN(len) * 4);
    if (p) xdr_encode_opaque_fixed(p, data, len);
}
void put_name(xdr_stream* xdr, const qstr* q) { put_opaque(xdr, q->name, q->len); }
void put_stateid(xdr_stream* xdr, const nfs4_stateid* s) {
    put32(xdr, s->seqid);
    put_fixed(xdr, s->other, NFS4_OTHER_SIZE);
}
// All three words are sent even when the last ones are zero, unlike put_bitmap, which trims them.
void put_op_map(xdr_stream* xdr, const nfs4_op_map& m) {
    put32(xdr, 3);
    for (u32 w : m.w) put32(xdr, w);
}
void put_bitmap(xdr_stream* xdr, const nfs4_bitmap& b) {
    // Trailing zero words are not sent: words {0, 2, 0} go out as count 2, then 0 and 2. An empty
    // mask is the single word 0. Zero words in the middle must stay, since a word's place gives
    // its bit numbers.
    u32 n = NFS4_BITMAP_WORDS;
    while (n && !b.w[n - 1]) n--;
    put32(xdr, n);
    for (u32 k = 0; k < n; k++) put32(xdr, b.w[k]);
}

// The settable attributes of an iattr as fattr4: size, mode, owner,
// group and the two times, in bit order. Owner and group go as NAMES
// made them, else as numbers.
void put_sattr(xdr_stream* xdr, const iattr* a, const nfs4_owner_names* names = nullptr) {
    // fattr4 puts the byte length before the values, so the work is done in two passes: the first
    // sets bits and adds up len, the second writes the values. Both must test the same conditions
    // and go in ascending bit order. Size and mode together, for example, give len 8 + 4 = 12.
    char obuf[24], gbuf[24];
    const char* owner = obuf;
    const char* group = gbuf;
    u32 olen = 0, glen = 0;
    nfs4_bitmap b = {};
    u32 len = 0;
    const u32 v = a ? a->ia_valid : 0;
    if (v & ATTR_SIZE) b.w[0] |= 1u << FA_SIZE, len += 8;
    if (v & ATTR_MODE) b.w[1] |= 1u << (FA_MODE - 32), len += 4;
    // Without names the id goes out as decimal text: uid 1000 becomes "1000", which adds 4 for the
    // length word and 4 for the text. The text is made in this pass because its length is part of
    // len.
    if (v & ATTR_UID) {
        if (names)
            owner = names->owner, olen = names->owner_len;
        else
            olen = static_cast<u32>(snprintf(obuf, sizeof(obuf), "%u", a->ia_uid));
        b.w[1] |= 1u << (FA_OWNER - 32), len += 4 + XDR_QUADLEN(olen) * 4;
    }
    if (v & ATTR_GID) {
        if (names)
            group = names->group, glen = names->group_len;
        else
            glen = static_cast<u32>(snprintf(gbuf, sizeof(gbuf), "%u", a->ia_gid));
        b.w[1] |= 1u << (FA_OWNER_GROUP - 32), len += 4 + XDR_QUADLEN(glen) * 4;
    }
    // A time is one word saying whose clock to use; the client's own time adds 8 bytes of seconds
    // and 4 of nanoseconds. That makes 4 bytes for the server's clock and 16 for ours, the same
    // amounts settime writes below.
    if (v & ATTR_ATIME) b.w[1] |= 1u << (FA_TIME_ACCESS_SET - 32), len += (v & ATTR_ATIME_SET) ? 16 : 4;
    if (v & ATTR_MTIME) b.w[1] |= 1u << (FA_TIME_MODIFY_SET - 32), len += (v & ATTR_MTIME_SET) ? 16 : 4;
    put_bitmap(xdr, b);
    put32(xdr, len);
    if (v & ATTR_SIZE) put64(xdr, static_cast<u64>(a->ia_size));
    // Only the permission, set-id and sticky bits are sent. The file type is a separate attribute
    // in this protocol and has no place in the mode word.
    if (v & ATTR_MODE) put32(xdr, a->ia_mode & 07777);
    if (v & ATTR_UID) put_opaque(xdr, owner, olen);
    if (v & ATTR_GID) put_opaque(xdr, group, glen);
    auto settime = [&](u32 any, u32 set, const timespec& t) {
        if (!(v & any)) return;
        if (v & set) {
            put32(xdr, 1);  // the client's time
            put64(xdr, static_cast<u64>(static_cast<s64>(t.tv_sec)));
            put32(xdr, static_cast<u32>(t.tv_nsec));
        } else {
            put32(xdr, 0);  // the server's
        }
    };
    // Access time goes before modify time because its attribute number is lower. The receiver
    // matches values to bits by order alone.
    settime(ATTR_ATIME, ATTR_ATIME_SET, a->ia_atime);
    settime(ATTR_MTIME, ATTR_MTIME_SET, a->ia_mtime);
}

// The owner is the client id plus a short text such as "open id: 7". The kind keeps open owners
// and lock owners with equal numbers apart. LOCK, LOCKT and RELEASE_LOCKOWNER must pass the same
// kind, or the server would take them for different owners. The longest text, with a ten-digit id,
// is 19 characters and fits buf.
void put_owner(xdr_stream* xdr, u64 clientid, u32 id, const char* kind) {
    put64(xdr, clientid);
    char buf[24];
    const int n = snprintf(buf, sizeof(buf), "%s %u", kind, id);
    put_opaque(xdr, buf, static_cast<u32>(n));
}

void encode_op(rpc_rqst* req, xdr_stream* xdr, const nfs4_compound* c, const nfs4_op* op, u32 hdr_words);

// Lets bulk reply data land in the caller's pages: hdr_words is how much
// of the reply comes before it, counted generously.
void prepare_reply_pages(rpc_rqst* req, page** pages, u32 base, u32 len, u32 hdr_words) {
    // The room an authentication flavour needs in the reply depends on the credential the request
    // is bound to, so it is read from there. The sum is in words, and the shift by two turns it
    // into bytes for xdr_inline_pages.
    const u32 slack = req->bound_cred ? req->bound_cred->auth->reply_slack : 0;
    xdr_inline_pages(&req->recv_buf, (4 + slack + hdr_words) << 2, pages, base, len);
}

// Writes the tag, the minor version and the operation count, then SEQUENCE when the call has a
// session, then the caller's operations in the order they were added. Meanwhile hdr keeps the
// number of reply words expected before the next result, which encode_op needs to place reply
// pages.
void enc_compound(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* c = static_cast<const nfs4_compound*>(obj);
    put_opaque(xdr, c->tag, c->tag ? static_cast<u32>(strlen(c->tag)) : 0);
    put32(xdr, c->minorversion);
    const bool seq = c->seq.session != nullptr;
    // SEQUENCE is not in c->ops, so it is counted on top: three operations on a session go out as
    // four. dec_compound makes the same correction when it checks the result count.
    put32(xdr, c->nops + (seq ? 1 : 0));
    // Reply words before each result: status, tag, count; SEQUENCE's.
    u32 hdr = 3 + (c->tag ? XDR_QUADLEN(static_cast<u32>(strlen(c->tag))) : 0);
    if (seq) {
        // SEQUENCE has to be the first operation of a COMPOUND sent on a session, hence its place
        // before the loop. The session, slot and sequence number sent here are compared with the
        // reply's in dec_compound.
        put32(xdr, OP_SEQUENCE);
        put_fixed(xdr, c->seq.session->sessionid, NFS4_SESSIONID_SIZE);
        put32(xdr, c->seq.seqid);
        put32(xdr, c->seq.slot->slot_nr);
        // The highest slot in use (no lock: a hint the server only keeps).
        const u32 in_use = read_once(c->seq.slot->table->highest_used_slotid);
        put32(xdr, in_use == NFS4_NO_SLOT ? c->seq.slot->slot_nr : in_use);
        put32(xdr, c->seq.cache_this ? 1 : 0);
        // Eleven words for SEQUENCE's result: operation and status, four of session id, and five
        // single words (sequence number, slot, the two highest-slot values, flags). SEQUENCE_RES
        // counts the same.
        hdr += 11;
    }
    // With a session and no tag, hdr is 3 + 11 = 14 at the first operation and 16 at a READ after
    // one PUTFH; READ adds its own four and asks for 20. An operation with a longer result put
    // before a page payload would make this count too small.
    for (u32 k = 0; k < c->nops; k++) {
        encode_op(req, xdr, c, &c->ops[k], hdr);
        hdr += 2;  // only PUTFH-like results precede a page payload
    }
}

// Writes the operation number and then its arguments. The order of the put calls in each case is
// the wire order, so lines cannot be swapped even where they look independent. Operations whose
// reply goes into pages also set up the receive buffer here, since this is where hdr is known.
void encode_op(rpc_rqst* req, xdr_stream* xdr, const nfs4_compound* c, const nfs4_op* op, u32 hdr) {
    put32(xdr, op->opnum);
    switch (op->opnum) {
    case OP_PUTFH: put_opaque(xdr, op->fh->bytes, op->fh->length); break;
    case OP_PUTROOTFH: case OP_GETFH: case OP_SAVEFH: case OP_RESTOREFH: break;
    case OP_LOOKUP: put_name(xdr, op->name); break;
    case OP_GETATTR:
        put_bitmap(xdr, op->getattr.mask);
        // Before the value: the result's status, its bitmap and length.
        if (op->getattr.acl.pages)
            prepare_reply_pages(req, op->getattr.acl.pages, 0, op->getattr.acl.pages_len, hdr + 5);
        // Locations are as long as the server likes: from the result's
        // bitmap on, into one page.
        else if (op->getattr.locations)
            prepare_reply_pages(req, op->getattr.locations_page, 0, PAGE_SIZE, hdr + 2);
        break;
    case OP_ACCESS: put32(xdr, op->access.want); break;
    case OP_READLINK:
        prepare_reply_pages(req, op->readlink.pages, op->readlink.pgbase, op->readlink.pglen, hdr + 3);
        break;
    case OP_REMOVE: put_name(xdr, op->remove.name); break;
    case OP_RENAME:
        put_name(xdr, op->rename.old_name);
        put_name(xdr, op->rename.new_name);
        break;
    case OP_LINK: put_name(xdr, op->link.name); break;
    case OP_CREATE:
        put32(xdr, op->create.type);
        // Types 3 and 4 are block and character devices and carry two device numbers; type 5 is a
        // symbolic link and carries its text. Other types go straight to the name.
        if (op->create.type == 5) {
            // The link text goes inline: the procedure's buffer has room.
            put32(xdr, op->create.link_len);
            // The text is copied from the first page only, so a link must fit one page. SYMLINK's
            // larger argument size in the procedure table makes room for it. The padding is zeroed
            // by hand: a 5-byte text takes 8 bytes, with 3 zeros.
            xdr_word* p = xdr_reserve_space(xdr, XDR_QUADLEN(op->create.link_len) * 4);
            if (p) {
                memcpy(p, page_address(op->create.link_pages[0]), op->create.link_len);
                memset(reinterpret_cast<u8*>(p) + op->create.link_len, 0,
                       XDR_QUADLEN(op->create.link_len) * 4 - op->create.link_len);
            }
        } else if (op->create.type == 3 || op->create.type == 4) {
            put32(xdr, op->create.major);
            put32(xdr, op->create.minor);
        }
        put_name(xdr, op->create.name);
        put_sattr(xdr, op->create.attrs);
        break;
    case OP_SETATTR:
        put_stateid(xdr, op->setattr.stateid);
        // An ACL arrives already encoded in pages and is attached without copying, so only its
        // bitmap and length are written here. Everything else takes the put_sattr way.
        if (op->setattr.acl_pages) {
            put_bitmap(xdr, bitmap_of(FA_ACL));
            put32(xdr, op->setattr.acl_len);
            xdr_write_pages(xdr, op->setattr.acl_pages, 0, op->setattr.acl_len);
            xdr->buf->buf_flags |= BUF_WRITE_PAGES;
        } else {
            put_sattr(xdr, op->setattr.attrs, op->setattr.names);
        }
        break;
    case OP_READ: {
        put_stateid(xdr, op->rw.stateid);
        put64(xdr, op->rw.args->offset);
        put32(xdr, op->rw.args->count);
        // Four words stand between the previous results and the data: operation, status,
        // end-of-file flag and byte count. The page list gets exactly count bytes, and
        // decode_result refuses a reply that claims more.
        prepare_reply_pages(req, op->rw.args->pages, op->rw.args->pgbase, op->rw.args->count, hdr + 4);
        req->recv_buf.buf_flags |= BUF_READ_PAGES;
        break;
    }
    case OP_WRITE:
        put_stateid(xdr, op->rw.stateid);
        put64(xdr, op->rw.args->offset);
        put32(xdr, op->rw.args->stable);
        put32(xdr, op->rw.args->count);
        // The data pages are attached to the send buffer rather than copied, so they must stay in
        // place and unchanged for as long as the request may still be sent.
        xdr_write_pages(xdr, op->rw.args->pages, op->rw.args->pgbase, op->rw.args->count);
        xdr->buf->buf_flags |= BUF_WRITE_PAGES;
        break;
    case OP_COMMIT:
        put64(xdr, op->commit.args->offset);
        put32(xdr, op->commit.args->count);
        break;
    case OP_READDIR: {
        const nfs4_readdir_arg* a = op->readdir.args;
        put64(xdr, a->cookie);
        put_fixed(xdr, a->verifier, 8);
        put32(xdr, a->count >> 1);  // directory bytes: names only
        put32(xdr, a->count);
        nfs4_bitmap want = a->plus ? nfs4_fattr_bitmap : bitmap_of(FA_TYPE, FA_FILEID, FA_MOUNTED_ON_FILEID);
        // Asking for this attribute lets the server report one entry's failure inside that entry
        // rather than fail the whole READDIR. nfs4_decode_dirent then drops only that entry's
        // attributes.
        want.w[0] |= 1u << FA_RDATTR_ERROR;
        if (a->plus) want.w[0] |= 1u << FA_FILEHANDLE;
        put_bitmap(xdr, want);
        // The count covers operation, status and the 8-byte verifier. The entries themselves land
        // in the pages and are read later, one at a time, by nfs4_decode_dirent.
        prepare_reply_pages(req, a->pages, 0, a->count, hdr + 4);
        break;
    }
    case OP_OPEN: {
        const nfs4_open_args* a = op->open.args;
        // The fixed part comes first: sequence number, access, deny mode and owner. Then come two
        // choices, how to create and what is being claimed, and each decides which arguments
        // follow it.
        put32(xdr, a->seqid);
        put32(xdr, a->share_access);
        put32(xdr, 0);  // deny none
        put_owner(xdr, a->clientid, a->owner_id, "open id:");
        put32(xdr, a->create ? 1 : 0);
        if (a->create) {
            put32(xdr, a->createmode);
            // The old exclusive create carries the verifier alone, with no place for attributes.
            // The 4.1 form has such a place, so an empty bitmap and a zero length must fill it.
            // Other modes send the attributes themselves.
            if (a->createmode == EXCLUSIVE4) {
                put_fixed(xdr, a->verifier, NFS4_VERIFIER_SIZE);
            } else if (a->createmode == EXCLUSIVE4_1) {
                put_fixed(xdr, a->verifier, NFS4_VERIFIER_SIZE);
                put32(xdr, 1);  // no attributes: they follow in SETATTR
                put32(xdr, 0);
                put32(xdr, 0);
            } else
                put_sattr(xdr, a->attrs);
        }
        put32(xdr, a->claim);
        // CLAIM_NULL and CLAIM_DELEGATE_CUR name a file in the current directory. The two other
        // claims listed, and any that falls through with no arguments, work on the current
        // filehandle, so PUTFH must have set the right object for each kind.
        if (a->claim == CLAIM_NULL) {
            put_name(xdr, a->name);
        } else if (a->claim == CLAIM_PREVIOUS) {
            put32(xdr, a->delegation_type);
        } else if (a->claim == CLAIM_DELEGATE_CUR) {
            put_stateid(xdr, &a->delegation);
            put_name(xdr, a->name);
        } else if (a->claim == CLAIM_DELEG_CUR_FH) {
            put_stateid(xdr, &a->delegation);
        }
        break;
    }
    case OP_OPEN_CONFIRM:
        put_stateid(xdr, op->st.stateid);
        put32(xdr, op->st.seqid);
        break;
    case OP_CLOSE:
        put32(xdr, op->st.seqid);
        put_stateid(xdr, op->st.stateid);
        break;
    case OP_OPEN_DOWNGRADE:
        put_stateid(xdr, op->st.stateid);
        put32(xdr, op->st.seqid);
        put32(xdr, op->st.share_access);
        put32(xdr, 0);
        break;
    case OP_DELEGRETURN: case OP_FREE_STATEID: put_stateid(xdr, op->st.stateid); break;
    case OP_SECINFO: put_name(xdr, op->secinfo.name); break;
    case OP_SECINFO_NO_NAME: put32(xdr, op->secinfo.style); break;
    case OP_TEST_STATEID:
        // One stateid for each call. decode_result depends on this and refuses a reply that lists
        // any other number of statuses.
        put32(xdr, 1);
        put_stateid(xdr, op->st.stateid);
        break;
    case OP_LOCK: {
        const nfs4_lock_args* a = op->lock.args;
        put32(xdr, a->type);
        put32(xdr, a->reclaim ? 1 : 0);
        put64(xdr, a->offset);
        put64(xdr, a->length);
        put32(xdr, a->new_owner ? 1 : 0);
        // The first lock of an owner is tied to an open: it sends the open's sequence number and
        // stateid and introduces the owner. Later locks send the lock stateid alone. The same
        // field, a->stateid, holds the open's stateid in the first case and the lock's in the
        // second.
        if (a->new_owner) {
            put32(xdr, a->open_seqid);
            put_stateid(xdr, &a->stateid);
            put32(xdr, a->lock_seqid);
            put_owner(xdr, a->clientid, a->owner_id, "lock id:");
        } else {
            put_stateid(xdr, &a->stateid);
            put32(xdr, a->lock_seqid);
        }
        break;
    }
    case OP_LOCKT: {
        const nfs4_lock_args* a = op->lock.args;
        put32(xdr, a->type);
        put64(xdr, a->offset);
        put64(xdr, a->length);
        put_owner(xdr, a->clientid, a->owner_id, "lock id:");
        break;
    }
    case OP_LOCKU: {
        const nfs4_lock_args* a = op->lock.args;
        put32(xdr, a->type);
        // Here the sequence number comes before the stateid, while LOCK with a known owner sends
        // them the other way round. The protocol defines it so.
        put32(xdr, a->lock_seqid);
        put_stateid(xdr, &a->stateid);
        put64(xdr, a->offset);
        put64(xdr, a->length);
        break;
    }
    case OP_RELEASE_LOCKOWNER: put_owner(xdr, op->lock.args->clientid, op->lock.args->owner_id, "lock id:"); break;
    case OP_RENEW: case OP_DESTROY_CLIENTID: put64(xdr, op->clientid); break;
    case OP_SETCLIENTID: {
        const nfs4_setclientid_args* a = op->setclientid.args;
        put_fixed(xdr, a->verifier, NFS4_VERIFIER_SIZE);
        put_opaque(xdr, a->id, a->id_len);
        put32(xdr, a->cb_program);
        // The network id and callback address are measured with strlen, so both must be
        // NUL-terminated strings. The NUL itself is not sent.
        put_opaque(xdr, a->cb_netid, static_cast<u32>(strlen(a->cb_netid)));
        put_opaque(xdr, a->cb_addr, static_cast<u32>(strlen(a->cb_addr)));
        put32(xdr, a->cb_ident);
        break;
    }
    case OP_SETCLIENTID_CONFIRM:
        put64(xdr, op->setclientid_confirm.clientid);
        put_fixed(xdr, op->setclientid_confirm.confirm, NFS4_VERIFIER_SIZE);
        break;
    case OP_EXCHANGE_ID: {
        const nfs4_setclientid_args* a = op->exchange_id.args;
        put_fixed(xdr, a->verifier, NFS4_VERIFIER_SIZE);
        put_opaque(xdr, a->id, a->id_len);
        // Flags: referrals understood (migration not offered), stateids
        // bound to the principal that made them; no pNFS role asked.
        put32(xdr, 0x101);
        // The two operation maps follow only when machine-credential protection is asked for. Any
        // other kind than none would need arguments this case does not write, hence the warning.
        put32(xdr, a->spa_how);
        if (a->spa_how == SP4_MACH_CRED) {
            put_op_map(xdr, nfs4_sp4_enforce);
            put_op_map(xdr, nfs4_sp4_allow);
        } else {
            WARN_ON_ONCE(a->spa_how != SP4_NONE);
        }
        if (send_implementation_id) {
            // Who we are, for the server's logs: domain, uname's fields, no date.
            uts_fields u;
            uts_read_fields(&u);
            char name[268];
            // The buffer may cut a long version text short. The length sent is therefore strlen of
            // what is in the buffer, not the result of snprintf, which would count the lost part
            // as well.
            snprintf(name, sizeof(name), "%s %s %s %s", u.sysname, u.release, u.version, init_uts_ns.machine);
            put32(xdr, 1);
            put_opaque(xdr, NFS4_IMPL_DOMAIN, sizeof(NFS4_IMPL_DOMAIN) - 1);
            put_opaque(xdr, name, static_cast<u32>(strlen(name)));
            put64(xdr, 0);
            put32(xdr, 0);
        } else {
            put32(xdr, 0);
        }
        break;
    }
    case OP_CREATE_SESSION: {
        put64(xdr, op->create_session.clientid);
        put32(xdr, op->create_session.seqid);
        // Flags: no persistence; the back channel on this connection when
        // the callback service takes calls from it.
        put32(xdr, op->create_session.back_channel ? 0x2 : 0);
        // Fore channel: header pad, request and reply sizes, cached reply,
        // operations, requests, no RDMA.
        put32(xdr, 0);
        // Each channel is seven words, the same seven the decoder reads into ch. The server may
        // answer with other values than these, and the caller gets the answered ones through
        // nfs4_create_session_res.
        put32(xdr, NFS4_FORE_CHANNEL_SIZE);
        put32(xdr, NFS4_FORE_CHANNEL_SIZE);
        put32(xdr, 4096);
        put32(xdr, NFS4_FORE_CHANNEL_OPS);
        put32(xdr, op->create_session.fore_slots);
        put32(xdr, 0);
        // Back channel: one slot, small.
        put32(xdr, 0);
        put32(xdr, NFS4_BACK_CHANNEL_SIZE);
        put32(xdr, NFS4_BACK_CHANNEL_SIZE);
        put32(xdr, 0);
        put32(xdr, NFS4_BACK_CHANNEL_OPS);
        put32(xdr, 1);
        put32(xdr, 0);
        put32(xdr, 0x40000000);  // callback program
        put32(xdr, 1);           // one security parameter: AUTH_NONE
        put32(xdr, 0);
        break;
    }
    case OP_DESTROY_SESSION: put_fixed(xdr, op->sessionid, NFS4_SESSIONID_SIZE); break;
    case OP_BIND_CONN_TO_SESSION:
        put_fixed(xdr, op->bind_conn.sessionid, NFS4_SESSIONID_SIZE);
        // The direction asked for. The decoder overwrites this field with the direction the server
        // granted, so a restarted call has to set it again.
        put32(xdr, op->bind_conn.dir);
        put32(xdr, 0);  // not RDMA
        break;
    case OP_RECLAIM_COMPLETE: put32(xdr, 0); break;
    case OP_LAYOUTGET:
        put32(xdr, 0);  // no signal when layouts come back
        put32(xdr, op->layout.type);
        put32(xdr, op->layout.iomode);
        put64(xdr, op->layout.offset);
        put64(xdr, op->layout.length);
        put64(xdr, op->layout.minlength);
        put_stateid(xdr, op->layout.stateid);
        put32(xdr, PNFS_LAYOUT_MAXCOUNT);  // the most of a layout we take
        break;
    case OP_GETDEVICEINFO:
        put_fixed(xdr, op->device.deviceid, NFS4_DEVICEID_SIZE);
        put32(xdr, LAYOUT4_NFSV4_1_FILES);
        put32(xdr, NFS4_GETDEVICEINFO_MAXCOUNT);
        // Tell us when the device changes or goes (CB_NOTIFY_DEVICEID).
        put32(xdr, 1);
        put32(xdr, 0x6);
        break;
    case OP_LAYOUTCOMMIT:
        put64(xdr, op->layout.offset);
        put64(xdr, op->layout.length);
        put32(xdr, 0);  // not a reclaim
        put_stateid(xdr, op->layout.stateid);
        put32(xdr, 1);  // the last byte written
        put64(xdr, op->layout.last_write);
        put32(xdr, 0);  // no modify time
        put32(xdr, LAYOUT4_NFSV4_1_FILES);
        put32(xdr, 0);  // file layouts update nothing
        break;
    case OP_LAYOUTRETURN:
        put32(xdr, 0);  // not a reclaim
        put32(xdr, op->layout.type);
        put32(xdr, op->layout.iomode);
        put32(xdr, 1);  // of one file
        put64(xdr, op->layout.offset);
        put64(xdr, op->layout.length);
        put_stateid(xdr, op->layout.stateid);
        put32(xdr, 0);
        break;
    case OP_SEEK:
        put_stateid(xdr, op->range.stateid);
        put64(xdr, op->range.offset);
        put32(xdr, op->range.what);
        break;
    case OP_ALLOCATE: case OP_DEALLOCATE:
        put_stateid(xdr, op->range.stateid);
        put64(xdr, op->range.offset);
        put64(xdr, op->range.length);
        break;
    // By now the operation number is already in the stream with no arguments after it. A new
    // operation therefore needs a case here even when it has none, as PUTROOTFH does, and another
    // in decode_result.
    default: WARN_ON_ONCE(1); break;
    }
    (void)c;
}

// ---- decoding ----

bool get32(xdr_stream* xdr, u32* v) { return xdr_stream_get_u32(xdr, v); }
// An operation map of at most three words (more would name operations
// that do not exist).
bool get_op_map(xdr_stream* xdr, nfs4_op_map* m) {
    // A shorter map is fine, because the words not sent are left zero, meaning no operation. A
    // count above three fails before anything is stored in m.
    u32 n;
    if (!get32(xdr, &n) || n > 3) return false;
    *m = {};
    for (u32 k = 0; k < n; k++)
        if (!get32(xdr, &m->w[k])) return false;
    return true;
}
bool get64(xdr_stream* xdr, u64* v) {
    xdr_word* p = xdr_inline_decode(xdr, 8);
    if (!p) return false;
    xdr_decode_hyper(p, v);
    return true;
}
// OUT must have room for LEN bytes; nothing here checks it. Callers pass either a constant size or
// a length they have already held to a limit.
bool get_fixed(xdr_stream* xdr, void* out, u32 len) {
    xdr_word* p = xdr_inline_decode(xdr, len);
    if (!p) return false;
    memcpy(out, p, len);
    return true;
}
bool get_stateid(xdr_stream* xdr, nfs4_stateid* s) {
    return get32(xdr, &s->seqid) && get_fixed(xdr, s->other, NFS4_OTHER_SIZE);
}
// A string of at most MAX bytes into OUT (MAX + 1 bytes), NUL-terminated.
bool get_string(xdr_stream* xdr, char* out, u32 max) {
    // The limit is tested before the copy, which keeps the NUL inside OUT: with len equal to max
    // it lands in the last of the max + 1 bytes. An empty string skips the copy and yields "".
    u32 len;
    if (!get32(xdr, &len) || len > max || (len && !get_fixed(xdr, out, len))) return false;
    out[len] = '\0';
    return true;
}
// An opaque we do not keep: its length must fit what is left.
bool skip_opaque(xdr_stream* xdr, u32 max) {
    // Used for fields whose content does not matter but which must be stepped over for the next
    // read to start in the right place, such as the tag echoed by the server or a lock holder's
    // name.
    u32 len;
    if (!get32(xdr, &len) || len > max) return false;
    return len == 0 || xdr_inline_decode(xdr, len) != nullptr;
}
bool get_bitmap(xdr_stream* xdr, nfs4_bitmap* b) {
    u32 n;
    if (!get32(xdr, &n)) return false;
    *b = {};
    // Words past ours carry nothing we asked for; a count past reason is a lie.
    if (n > 8) return false;
    // Every word is read even past the ones kept, so that the stream ends up after the bitmap. An
    // extra word must be zero: a set bit there would be an attribute whose value nobody could find
    // in the list.
    for (u32 k = 0; k < n; k++) {
        u32 w;
        if (!get32(xdr, &w)) return false;
        if (k < NFS4_BITMAP_WORDS) b->w[k] = w;
        else if (w) return false;
    }
    return true;
}
bool get_cinfo(xdr_stream* xdr, nfs4_change_info* ci) {
    // Both change values and the flag are read even when the caller passes no record, since the
    // results behind them start only after these five words.
    u32 atomic;
    nfs4_change_info dummy;
    if (!ci) ci = &dummy;
    if (!get32(xdr, &atomic) || !get64(xdr, &ci->before) || !get64(xdr, &ci->after)) return false;
    ci->atomic = atomic != 0;
    return true;
}

// A flat, bounded reader over one attribute list.
struct attr_cursor {
    // The reader's next byte, the first byte past the list, and a flag that drops to false at the
    // first read that does not fit. Nothing sets the flag back, so a caller may do several reads
    // in a row and test ok once at the end.
    const u8* p;
    const u8* end;
    bool ok;
    u32 w() {
        // A failed read gives 0 and leaves p where it was. The zero is not a value from the
        // server, so it must not be acted on before ok has been checked.
        if (end - p < 4) return ok = false, 0;
        u32 v = be32_to_cpu(*reinterpret_cast<const u32*>(p));
        p += 4;
        return v;
    }
    u64 d() {
        // The high word has to be read first, in a statement of its own. With both reads in one
        // expression the order of the two calls would be up to the compiler.
        const u64 hi = w();
        return (hi << 32) | w();
    }
    const u8* bytes(u32 n) {
        // The bytes are returned in place, not copied, and p moves on by the padded size: a 6-byte
        // name advances 8. The limit on n is tested first, so a huge n whose rounding wrapped to a
        // small number is still refused.
        const u32 padded = XDR_QUADLEN(n) * 4;
        if (n > 0x10000 || static_cast<u32>(end - p) < padded) return ok = false, nullptr;
        const u8* at = p;
        p += padded;
        return at;
    }
    nfs_time time() {
        const u64 s = d();
        const u32 ns = w();
        return {static_cast<u32>(s), ns};
    }
};

// A counted string of FS_LOCATIONS: where it stands in the reply.
bool get_location_string(attr_cursor* a, nfs4_string* out) {
    // On success OUT points into the reply itself and the text has no NUL. It is usable only with
    // its length and only as long as the reply's page is.
    const u32 n = a->w();
    if (n > NFS4_OPAQUE_LIMIT) return a->ok = false;
    const u8* b = a->bytes(n);
    if (!b) return false;
    if (out) out->data = reinterpret_cast<const char*>(b), out->len = n;
    return true;
}

// A path of no components is the root: one empty component.
constexpr u8 root_component[4] = {};

bool get_pathname(attr_cursor* a, nfs4_pathname* out) {
    const u32 n = a->w();
    if (!a->ok || n > NFS4_PATHNAME_MAX) return a->ok = false;
    // The record gets the count and the place of the first component; the components stay in wire
    // form. The loop below then walks them all, so whoever reads the path later knows that each
    // one lies inside the reply.
    if (out) *out = n ? nfs4_pathname{n, a->p} : nfs4_pathname{1, root_component};
    for (u32 k = 0; k < n && a->ok; k++)
        if (!get_location_string(a, nullptr)) return false;
    return a->ok;
}

// Locations and server names past the ten we keep are read and dropped;
// their number is bounded by the page the value came in.
bool get_fs_locations(attr_cursor* a, nfs4_fs_locations* loc) {
    *loc = {};
    loc->present = true;
    if (!get_pathname(a, &loc->fs_path)) return false;
    const u32 n = a->w();
    // A file system that is elsewhere is somewhere.
    if (n < 1) return a->ok = false;
    // The server's count n is not limited here, but each round takes at least two words from the
    // cursor. A false count therefore runs into the end of the list, drops ok and ends the loop.
    for (u32 k = 0; k < n && a->ok; k++) {
        nfs4_fs_location* l = k < NFS4_FS_LOCATIONS_MAX ? &loc->locations[k] : nullptr;
        const u32 ns = a->w();
        // The stored number of servers is cut to what the array holds, while the loop below still
        // reads all ns of them. Stopping early would make the root path be read from the middle of
        // the server list.
        if (l) l->nservers = ns < NFS4_FS_LOCATION_SERVERS_MAX ? ns : NFS4_FS_LOCATION_SERVERS_MAX;
        for (u32 j = 0; j < ns && a->ok; j++)
            if (!get_location_string(a, l && j < NFS4_FS_LOCATION_SERVERS_MAX ? &l->servers[j] : nullptr))
                return false;
        if (!get_pathname(a, l ? &l->rootpath : nullptr)) return false;
        // Counted after the whole location has been read, so nlocations covers complete entries
        // only and stops growing at NFS4_FS_LOCATIONS_MAX.
        if (l) loc->nlocations = k + 1;
    }
    return a->ok;
}

// Indexed by the protocol's file type, which decode_fattr has held to 1 to 9. Types 8 and 9, the
// named-attribute kinds, have no mode bits of their own and give 0.
constexpr u16 nfs4_type_mode[10] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK, S_IFSOCK, S_IFIFO, 0, 0};

// Reads one attribute list into the records the caller gave. Values come
// in bit order; an attribute we cannot size ends the walk (nothing after
// it was asked for).
// The pNFS I/O threshold: the first layout type's hints alone (we use one
// driver per file system); the hint block must be as long as it says.
int get_mdsthreshold(attr_cursor* a, mds_threshold* t) {
    const u32 n = a->w();
    if (!a->ok) return -EIO;
    // An empty list is a valid answer. The threshold record is left as the caller set it, so it
    // must be initialised before the call.
    if (n == 0) return 0;
    if (n > 1) pr_info("%s: Warning: Multiple pNFS layout drivers per filesystem not supported\n", "decode_attr_mdsthreshold");
    const u32 type = a->w(), words = a->w();
    if (!a->ok || words > NFS4_BITMAP_WORDS) return -EIO;
    u32 bm = 0;
    for (u32 k = 0; k < words; k++) {
        const u32 w = a->w();
        if (k == 0) bm = w;
    }
    const u32 len = a->w();
    u64 v[4] = {};
    u32 got = 0;
    // Only hints whose bit is set are on the wire, lowest bit first, 8 bytes each. A map of 0x5
    // carries the read size and the read I/O size, so got is 16 and the length word must say 16 as
    // well. Hints that are missing stay 0, and bm tells them from a real 0.
    for (u32 k = 0; k < 4; k++) {
        if (!(bm & (1u << k))) continue;
        v[k] = a->d();
        got += 8;
    }
    if (!a->ok || got != len) return -EIO;
    t->layout_type = type;
    t->bm = bm;
    t->rd_sz = v[0], t->wr_sz = v[1], t->rd_io_sz = v[2], t->wr_io_sz = v[3];
    return 0;
}

// Reads the bitmap and the length, takes the whole list from the stream at once and walks it with
// an attr_cursor. Each output record may be null, and the value is then read and dropped. Values
// are stored before the final check, so the records mean something only when 0 is returned.
int decode_fattr(xdr_stream* xdr, nfs_fattr* f, nfs4_fsinfo_attrs* fs, nfs_fh* fh, u32* rdattr_error,
                 nfs4_fs_locations* locations = nullptr, nfs4_client* idmap_client = nullptr,
                 mds_threshold* threshold = nullptr) {
    nfs4_bitmap bm;
    u32 len;
    if (!get_bitmap(xdr, &bm) || !get32(xdr, &len)) return -EIO;
    if (len > 65536) return -EIO;
    // Taking the whole list in one step puts the stream after it whatever the walk does. That is
    // why the walk may stop early below without harm to the next result.
    const u8* base = reinterpret_cast<const u8*>(len ? xdr_inline_decode(xdr, len) : nullptr);
    if (len && !base) return -EIO;
    attr_cursor a = {base, base + len, true};
    u32 type = 0, mode = 0;
    bool have_type = false, have_mode = false;
    // The values carry no labels: the bit number alone says what comes next. Each case must
    // therefore use up exactly its own value, even when there is nowhere to store it.
    for (u32 bit = 0; bit < NFS4_BITMAP_WORDS * 32 && a.ok; bit++) {
        if (!bitmap_test(bm, bit)) continue;
        switch (bit) {
        case FA_SUPPORTED_ATTRS: {
            const u32 n = a.w();
            nfs4_bitmap s = {};
            // Bounded by a.ok rather than by a limit on n: once the list is used up the next read
            // drops the flag and the loop ends. Words beyond our bitmap are read but not kept.
            for (u32 k = 0; k < n && a.ok; k++) {
                const u32 w = a.w();
                if (k < NFS4_BITMAP_WORDS) s.w[k] = w;
            }
            if (fs) fs->supported = s;
            break;
        }
        case FA_TYPE:
            type = a.w();
            // Regular file to named attribute: nothing else is a file.
            if (a.ok && (type < 1 || type > 9)) return -EIO;
            have_type = true;
            break;
        case FA_FH_EXPIRE_TYPE: { const u32 v = a.w(); if (fs) fs->fh_expire_type = v; break; }
        case FA_CHANGE:
            // Both branches read the value, since skipping the read would leave the cursor on it
            // for the next attribute. The presence bit tells the caller that the field is new.
            if (f) f->change_attribute = a.d(), f->present |= ATTR_HAS_CHANGE;
            else a.d();
            break;
        case FA_SIZE:
            if (f) f->byte_size = a.d(), f->present |= ATTR_HAS_SIZE;
            else a.d();
            break;
        case FA_LINK_SUPPORT: { const u32 v = a.w(); if (fs) fs->link_support = v; break; }
        case FA_SYMLINK_SUPPORT: { const u32 v = a.w(); if (fs) fs->symlink_support = v; break; }
        case FA_FSID: {
            const u64 ma = a.d(), mi = a.d();
            if (f) f->fs_id.major_id = ma, f->fs_id.minor_id = mi, f->present |= ATTR_HAS_FSID;
            break;
        }
        case FA_LEASE_TIME: { const u32 v = a.w(); if (fs) fs->lease_time = v; break; }
        case FA_RDATTR_ERROR: { const u32 v = a.w(); if (rdattr_error) *rdattr_error = v; break; }
        case FA_ACLSUPPORT: { const u32 v = a.w(); if (fs) fs->aclsupport = v; break; }
        case FA_FS_LAYOUT_TYPES: {
            const u32 n = a.w();
            if (n > 64) return -EIO;
            for (u32 k = 0; k < n && a.ok; k++) {
                const u32 t = a.w();
                // Each layout type becomes one bit, so type 1 sets 0x2; types from 32 up do not
                // fit the mask and are passed over. Bits are only added here, so the caller starts
                // from a cleared mask.
                if (fs && t < 32) fs->layout_types |= 1u << t;
            }
            break;
        }
        case FA_FS_LOCATIONS:
            // Only asked for with a record to fill.
            if (!locations || !get_fs_locations(&a, locations)) return -EIO;
            break;
        case FA_FILEHANDLE: {
            const u32 n = a.w();
            if (n > NFS_MAXFHSIZE) return -EIO;
            const u8* b = a.bytes(n);
            if (b && fh) fh->length = static_cast<u16>(n), memcpy(fh->bytes, b, n);
            break;
        }
        case FA_FILEID:
            if (f) f->file_id = a.d(), f->present |= ATTR_HAS_FILEID;
            else a.d();
            break;
        case FA_FILES_AVAIL: { const u64 v = a.d(); if (fs) fs->files_avail = v; break; }
        case FA_FILES_FREE: { const u64 v = a.d(); if (fs) fs->files_free = v; break; }
        case FA_FILES_TOTAL: { const u64 v = a.d(); if (fs) fs->files_total = v; break; }
        case FA_MAXFILESIZE: { const u64 v = a.d(); if (fs) fs->maxfilesize = v; break; }
        case FA_MAXLINK: { const u32 v = a.w(); if (fs) fs->maxlink = v; break; }
        case FA_MAXNAME: { const u32 v = a.w(); if (fs) fs->maxname = v; break; }
        case FA_MAXREAD: { const u64 v = a.d(); if (fs) fs->maxread = v; break; }
        case FA_MAXWRITE: { const u64 v = a.d(); if (fs) fs->maxwrite = v; break; }
        case FA_MODE: mode = a.w(); have_mode = true; break;
        case FA_NUMLINKS:
            if (f) f->link_count = a.w(), f->present |= ATTR_HAS_LINKS;
            else a.w();
            break;
        case FA_OWNER: case FA_OWNER_GROUP: {
            const u32 n = a.w();
            if (n > 1024) return -EIO;
            const u8* b = a.bytes(n);
            // No bytes means the cursor has failed, which the check after the loop turns into an
            // error. With no record to fill, the name has been stepped over and the mapping lookup
            // is spared.
            if (!b || !f) break;
            // A name nobody maps is the unmapped id, not the owner the
            // inode had before.
            u32 id;
            const char* s = reinterpret_cast<const char*>(b);
            if (bit == FA_OWNER) {
                if (nfs_map_name_to_uid(idmap_client, s, n, &id)) id = NFS_UNMAPPED_ID;
                f->owner_id = id, f->present |= ATTR_HAS_OWNER;
            } else {
                if (nfs_map_group_to_gid(idmap_client, s, n, &id)) id = NFS_UNMAPPED_ID;
                f->group_id = id, f->present |= ATTR_HAS_GROUP;
            }
            break;
        }
        case FA_RAWDEV: {
            const u32 ma = a.w(), mi = a.w();
            if (f) {
                // A device number is packed as 12 bits of major and 20 of minor: major 8, minor 1
                // gives 0x800001. A pair that does not fit becomes 0 rather than a different
                // device, and the presence bit is still set.
                f->raw_device = (ma < (1u << 12) && mi < (1u << 20)) ? ((ma << 20) | mi) : 0;
                f->present |= ATTR_HAS_DEVICE;
            }
            break;
        }
        case FA_SPACE_AVAIL: { const u64 v = a.d(); if (fs) fs->space_avail = v; break; }
        case FA_SPACE_FREE: { const u64 v = a.d(); if (fs) fs->space_free = v; break; }
        case FA_SPACE_TOTAL: { const u64 v = a.d(); if (fs) fs->space_total = v; break; }
        case FA_SPACE_USED:
            if (f) f->v3_bytes_used = a.d(), f->present |= ATTR_HAS_V3_USED;
            else a.d();
            break;
        case FA_TIME_ACCESS:
            if (f) f->access_time = a.time(), f->present |= ATTR_HAS_ATIME;
            else a.time();
            break;
        case FA_TIME_DELTA: { const nfs_time t = a.time(); if (fs) fs->time_delta = t; break; }
        case FA_TIME_METADATA:
            if (f) f->change_time = a.time(), f->present |= ATTR_HAS_CTIME;
            else a.time();
            break;
        case FA_TIME_MODIFY:
            if (f) f->modify_time = a.time(), f->present |= ATTR_HAS_MTIME;
            else a.time();
            break;
        case FA_MOUNTED_ON_FILEID:
            if (f) f->mounted_on_file_id = a.d(), f->present |= ATTR_HAS_MOUNTED_ON_FILEID;
            else a.d();
            break;
        case FA_MDSTHRESHOLD: {
            // Asked for by OPEN alone: anywhere else the server made it up.
            if (!threshold) return -EREMOTEIO;
            const int err = get_mdsthreshold(&a, threshold);
            if (err) return err;
            goto done;  // nothing after it is kept
        }
        default: {
            // An attribute the server sent without a case above. With a known size it is stepped
            // over; otherwise the start of the next value cannot be found and the walk ends with
            // what it has.
            const u32 n = attr_size(bit);
            if (!n) goto done;  // unsized and unasked: nothing after it matters
            a.bytes(n);
        }
        }
    }
done:
    // The one place where a read past the end of the list becomes an error, for the normal end of
    // the loop and for the early exits alike.
    if (!a.ok) return -EIO;
    if (f) {
        // Type and mode are separate attributes but share file_mode, so they are merged only now.
        // Each replaces its own bits and keeps the other's: a reply with the mode alone leaves the
        // type already in the record untouched.
        if (have_type) {
            f->file_mode = static_cast<u16>((f->file_mode & 07777) | nfs4_type_mode[type]);
            f->present |= ATTR_HAS_TYPE;
        }
        if (have_mode) {
            f->file_mode = static_cast<u16>((f->file_mode & S_IFMT) | (mode & 07777));
            f->present |= ATTR_HAS_MODE;
        }
    }
    return 0;
}

int stat_error(u32 status) { return nfs4_status_errno(status); }

// Types 1 and 2 are read and write delegations. delegation_type is cleared first and set only
// after the whole body has been read, so a reply cut in the middle does not look like a grant.
int decode_delegation(xdr_stream* xdr, nfs4_open_res* r) {
    u32 type;
    if (!get32(xdr, &type)) return -EIO;
    r->delegation_type = 0;
    switch (type) {
    case 0: return 0;
    case 3: {  // none, with a reason
        u32 why, extra;
        if (!get32(xdr, &why)) return -EIO;
        // Reasons 1 and 2 are followed by one more word. It has to be read for the next result to
        // start in the right place, though its value is not used.
        if (why == 1 || why == 2) return get32(xdr, &extra) ? 0 : -EIO;
        return 0;
    }
    case 1: case 2: {
        u32 recall;
        if (!get_stateid(xdr, &r->delegation) || !get32(xdr, &recall)) return -EIO;
        // A read delegation has no space limit, so the largest value stands for none. A write
        // delegation replaces it below.
        r->delegation_maxsize = ~0ULL;
        if (type == 2) {
            u32 limitby;
            if (!get32(xdr, &limitby)) return -EIO;
            if (limitby == 1) {
                if (!get64(xdr, &r->delegation_maxsize)) return -EIO;
            } else if (limitby == 2) {
                u32 blocks, per_block;
                if (!get32(xdr, &blocks) || !get32(xdr, &per_block)) return -EIO;
                // The limit may come as blocks: 10 blocks of 4096 give 40960 bytes. One factor is
                // widened first, so the product is computed in 64 bits.
                r->delegation_maxsize = static_cast<u64>(blocks) * per_block;
            } else {
                return -EIO;
            }
        }
        // The permissions ACE: type, flags, mask, who.
        if (!xdr_inline_decode(xdr, 12) || !skip_opaque(xdr, NFS4_OPAQUE_LIMIT)) return -EIO;
        r->delegation_type = type;
        return 0;
    }
    default: return -EIO;
    }
}

// A LAYOUTGET reply: one segment, its layout-type body kept raw for the
// driver. Anything past our bounds is refused rather than cut.
int decode_layoutget(xdr_stream* xdr, pnfs_layoutget_res* res) {
    // The word return_on_close comes first, then the stateid that covers the file's layouts, then
    // the number of segments.
    u32 roc, n;
    if (!get32(xdr, &roc) || !get_stateid(xdr, &res->stateid) || !get32(xdr, &n)) return -EIO;
    res->return_on_close = roc != 0;
    // The first layout is the one we use; any after it are not read.
    if (n == 0) return -EINVAL;
    layout_range& r = res->range;
    if (!get64(xdr, &r.offset) || !get64(xdr, &r.length) || !get32(xdr, &r.iomode) || !get32(xdr, &res->type) ||
        !get32(xdr, &res->body_len))
        return -EIO;
    // The body length is held to the size we asked for in encode_op before anything is copied into
    // res->body. A segment that is neither for reading nor for reading and writing is refused too.
    if (res->body_len > PNFS_LAYOUT_MAXCOUNT || (r.iomode != IOMODE_READ && r.iomode != IOMODE_RW)) return -EIO;
    if (!get_fixed(xdr, res->body, XDR_QUADLEN(res->body_len) * 4)) return -EINVAL;
    return 0;
}

// One universal address ("h1.h2.h3.h4.p1.p2", or an IPv6 text with its
// optional scope, then ".p1.p2") under its network id: "tcp" for IPv4,
// "tcp6" for IPv6. Anything else, or an address that does not parse, is
// not usable.
bool decode_port(const char* s, u16* port) {
    // Expects the port as "p1-p2", the form pnfs_decode_ds_addr makes of it. "8-1" gives 8 * 256 +
    // 1 = 2049.
    u32 part[2] = {}, k = 0;
    bool digit = false;
    for (; *s; s++) {
        // The dash is accepted once and only after a digit. Clearing digit makes the second part
        // need one of its own, so "-1", "8-" and "8-1-2" all fail.
        if (*s == '-' && digit && k == 0) {
            k = 1;
            digit = false;
        } else if (*s >= '0' && *s <= '9' && part[k] < 100000) {
            part[k] = part[k] * 10 + static_cast<u32>(*s - '0');
            digit = true;
        } else {
            return false;
        }
    }
    if (k != 1 || !digit) return false;
    *port = static_cast<u16>(part[0] * 256 + part[1]);
    return true;
}

}  // namespace

// Turns one network id and address pair into a socket address with its port. The caller's strings
// need no NUL, so the address is copied into a local buffer first. OUT may be partly filled when
// false is returned and must then be ignored.
bool pnfs_decode_ds_addr(const char* netid, u32 netid_len, const char* uaddr, u32 uaddr_len, pnfs_ds_addr* out) {
    constexpr u32 UADDR_MAX = 68;
    if (uaddr_len > UADDR_MAX) return false;
    char buf[UADDR_MAX + 1];
    memcpy(buf, uaddr, uaddr_len);
    buf[uaddr_len] = '\0';
    // The last two dots part the port's two bytes from the host.
    char* dot = strrchr(buf, '.');
    // The last dot becomes a dash so that the next search from the right finds the dot before the
    // port. For "h1.h2.h3.h4.8.1" that leaves the host "h1.h2.h3.h4" and the port text "8-1". It
    // works for IPv6 text too, where the host part itself has no dots to count on.
    if (!dot) return false;
    *dot = '-';
    dot = strrchr(buf, '.');
    if (!dot) return false;
    *dot = '\0';
    u16 port;
    if (!decode_port(dot + 1, &port)) return false;
    *out = {};
    // The address family comes from the text, not from the network id. It sets where the port is
    // stored and which network id the caller must have sent.
    if (!rpc_pton(&init_net, buf, strlen(buf), &out->sa, sizeof(out->sin6))) return false;
    const char* want;
    if (out->sa.sa_family == AF_INET) {
        out->sin.sin_port = htons(port);
        out->len = sizeof(out->sin);
        want = "tcp";
    } else if (out->sa.sa_family == AF_INET6) {
        out->sin6.sin6_port = htons(port);
        out->len = sizeof(out->sin6);
        want = "tcp6";
    } else {
        return false;
    }
    // The id is compared with its length because it has no NUL. A name that does not match the
    // family, such as "tcp" with an IPv6 address, makes the address unusable.
    return netid_len == strlen(want) && !memcmp(netid, want, netid_len);
}

namespace {

// A file-layout device is a list of stripe indices followed by a list of data servers, each with
// its addresses, and last the bitmap of notifications. The counts are held to the arrays of
// pnfs_file_device before anything is stored.
int decode_file_device(xdr_stream* xdr, pnfs_file_device* d) {
    u32 type, body, n;
    if (!get32(xdr, &type) || !get32(xdr, &body) || type != LAYOUT4_NFSV4_1_FILES || body > NFS4_GETDEVICEINFO_MAXCOUNT)
        return -EIO;
    constexpr const char* fn = "nfs4_fl_alloc_deviceid_node";
    if (!get32(xdr, &n) || n == 0) return -EIO;
    if (n > PNFS_MAX_STRIPES) {
        pr_warn("NFS: %s: stripe count %d greater than supported maximum %d\n", fn, static_cast<int>(n),
                static_cast<int>(PNFS_MAX_STRIPES));
        return -EIO;
    }
    d->nstripes = n;
    u32 highest = 0;
    for (u32 k = 0; k < n; k++) {
        u32 v;
        if (!get32(xdr, &v)) return -EIO;
        d->stripe_index[k] = static_cast<u8>(v);
        highest = max(highest, static_cast<u32>(d->stripe_index[k]));
    }
    if (!get32(xdr, &n) || n == 0) return -EIO;
    if (n > PNFS_MAX_DS) {
        pr_warn("NFS: %s: multipath count %d greater than supported maximum %d\n", fn, static_cast<int>(n),
                static_cast<int>(PNFS_MAX_DS));
        return -EIO;
    }
    // The indices come before the number of data servers, so the highest one stored is remembered
    // and checked only now. With four servers the highest index allowed is 3.
    if (highest >= n) {
        pr_warn("NFS: %s: stripe index %u >= num ds %u\n", fn, highest, n);
        return -EIO;
    }
    d->nds = n;
    for (u32 k = 0; k < n; k++) {
        // Every address of a data server is read; those we cannot use
        // are skipped, and one without any refuses the device.
        u32 naddr;
        if (!get32(xdr, &naddr)) return -EIO;
        pnfs_ds_addrs* ds = &d->ds[k];
        ds->n = 0;
        for (u32 a = 0; a < naddr; a++) {
            u32 l1, l2;
            const xdr_word* netid;
            const xdr_word* uaddr;
            if (!get32(xdr, &l1) || !(netid = xdr_inline_decode(xdr, l1))) return -EIO;
            const char* id = reinterpret_cast<const char*>(netid);
            char idcopy[8];
            // An id longer than the buffer is copied only in part, and the length test below then
            // rules the address out. "tcp" and "tcp6" both fit with room to spare.
            const u32 idlen = min(l1, static_cast<u32>(sizeof(idcopy)));
            memcpy(idcopy, id, idlen);  // the next decode may reuse the scratch buffer
            if (!get32(xdr, &l2) || !(uaddr = xdr_inline_decode(xdr, l2))) return -EIO;
            // An address that cannot be used leaves ds->n alone, so the next one is decoded into
            // the same place. Addresses beyond PNFS_DS_MAX_ADDRS are still read, to reach the next
            // server.
            if (ds->n < PNFS_DS_MAX_ADDRS && l1 <= sizeof(idcopy) &&
                pnfs_decode_ds_addr(idcopy, l1, reinterpret_cast<const char*>(uaddr), l2, &ds->a[ds->n]))
                ds->n++;
        }
        if (ds->n == 0) return -EIO;
    }
    u32 words;  // the notifications granted
    // The words granted are read and dropped, but their number is held to eight, the amount
    // GETDEVICEINFO_RES leaves room for.
    if (!get32(xdr, &words) || words > 8) return -EIO;
    for (u32 k = 0; k < words; k++)
        if (!get32(xdr, &n)) return -EIO;
    return 0;
}

// The flavour list: GSS entries carry their mechanism, protection and
// service; a mechanism name longer than any we know refuses the reply.
int decode_secinfo(xdr_stream* xdr, nfs4_secinfo_flavors* out) {
    u32 n;
    if (!get32(xdr, &n)) return -EIO;
    out->n = 0;
    for (u32 k = 0; k < n; k++) {
        nfs4_secinfo_flavor f = {};
        if (!get32(xdr, &f.flavor)) return -EIO;
        if (f.flavor == RPC_AUTH_GSS) {
            u32 len;
            if (!get32(xdr, &len)) return -EIO;
            // A mechanism longer than any identifier is a bad argument, not a cut reply.
            if (len > GSS_OID_MAX_LEN) return -EINVAL;
            xdr_word* p = xdr_inline_decode(xdr, XDR_QUADLEN(len) * 4);
            if (!p) return -EIO;
            f.gss.oid.len = len;
            memcpy(f.gss.oid.data, p, len);
            if (!get32(xdr, &f.gss.qop) || !get32(xdr, &f.gss.service)) return -EIO;
        }
        // Flavours past the array's end are parsed like the rest and then dropped. The server
        // lists them in its order of preference, so the ones kept are those it prefers.
        if (out->n < NFS4_SECINFO_MAX) out->f[out->n++] = f;
    }
    return 0;
}

int decode_lock_denied(xdr_stream* xdr, nfs4_lock_denied* d) {
    // The caller may not want the details, but the body is read all the same, and an incomplete
    // one is still an error.
    nfs4_lock_denied dummy;
    if (!d) d = &dummy;
    u64 clientid;
    if (!get64(xdr, &d->offset) || !get64(xdr, &d->length) || !get32(xdr, &d->type) || !get64(xdr, &clientid) ||
        !skip_opaque(xdr, NFS4_OPAQUE_LIMIT))
        return -EIO;
    return 0;
}

// The body of one successful result.
int decode_result(rpc_rqst* req, xdr_stream* xdr, nfs4_op* op, nfs4_client* c4) {
    // Called by dec_compound only after the status was 0. Returns 0, a negative error, or for
    // READDIR the number of bytes in the pages. The operations in this first group have nothing
    // after their status; a new one without a body must be added here, since the default refuses
    // it.
    switch (op->opnum) {
    case OP_PUTFH: case OP_PUTROOTFH: case OP_LOOKUP: case OP_SAVEFH: case OP_RESTOREFH: case OP_RENEW:
    case OP_SETCLIENTID_CONFIRM: case OP_DESTROY_SESSION: case OP_DESTROY_CLIENTID: case OP_RECLAIM_COMPLETE:
    case OP_RELEASE_LOCKOWNER:
    case OP_DEALLOCATE: case OP_ALLOCATE: case OP_FREE_STATEID:
        return 0;
    case OP_GETATTR: {
        if (op->getattr.acl.pages) {
            // The ACL's value, as it stands on the wire, into the pages; a
            // length past what we ever take is refused, not believed.
            nfs4_bitmap bm;
            u32 len;
            if (!get_bitmap(xdr, &bm) || !get32(xdr, &len)) return -EIO;
            if (!bitmap_test(bm, FA_ACL)) return -EOPNOTSUPP;
            if (len > NFS4ACL_MAXPAGES * PAGE_SIZE) return -ERANGE;
            if (xdr_stream_pos(xdr) > xdr->buf->head_seg.iov_len) return -EIO;
            // The full length is reported even when fewer bytes arrived, and truncated says so. A
            // caller can thus learn how much room the ACL needs.
            const u32 got = len ? xdr_read_pages(xdr, len) : 0;
            *op->getattr.acl.len = len;
            *op->getattr.acl.truncated = got < len;
            return 0;
        }
        // decode_fattr only adds presence bits, so the basic ones are cleared first. Otherwise
        // bits from an earlier reply into the same record would vouch for values this one did not
        // bring.
        if (op->getattr.fattr) op->getattr.fattr->present &= ~ATTR_BASIC_SET;
        if (op->getattr.locations) {
            // The names stay where they are, in the page; what passes it
            // is refused.
            if (xdr_stream_pos(xdr) > xdr->buf->head_seg.iov_len) return -EIO;
            // From here on the stream reads out of the page that encode_op set up for the
            // locations, and the strings recorded point into that page.
            xdr_enter_page(xdr, PAGE_SIZE);
        }
        return decode_fattr(xdr, op->getattr.fattr, op->getattr.fsinfo, nullptr, nullptr, op->getattr.locations, c4,
                            op->getattr.threshold);
    }
    case OP_GETFH: {
        u32 len;
        if (!get32(xdr, &len)) return -EIO;
        // The length is checked before the copy, and op->getfh->length is set only after it. An
        // empty handle names no file and counts as the server's fault.
        if (len > NFS_MAXFHSIZE || len == 0) return -EREMOTEIO;
        if (!get_fixed(xdr, op->getfh->bytes, len)) return -EIO;
        op->getfh->length = static_cast<u16>(len);
        return 0;
    }
    case OP_ACCESS: {
        u32 sup, acc;
        if (!get32(xdr, &sup) || !get32(xdr, &acc)) return -EIO;
        if (op->access.supported) *op->access.supported = sup;
        // A right is granted only if the server also said it checks it. With 0x1f allowed and 0x0d
        // supported, the caller gets 0x0d.
        if (op->access.granted) *op->access.granted = acc & sup;
        return 0;
    }
    case OP_READLINK: {
        u32 len;
        if (!get32(xdr, &len)) return -EIO;
        // A link names at least one byte: an empty text is no path.
        if (len == 0 || len >= op->readlink.pglen || len > 4096) return -ENAMETOOLONG;
        if (xdr_stream_pos(xdr) > xdr->buf->head_seg.iov_len) return -EIO;
        // A text cut short fails as a whole: part of a path would lead somewhere else. The test
        // above refuses len equal to pglen, which leaves a byte for the NUL that
        // xdr_terminate_string adds.
        if (xdr_read_pages(xdr, len) < len) return -EIO;
        xdr_terminate_string(xdr->buf, len);
        return 0;
    }
    case OP_REMOVE: return get_cinfo(xdr, op->remove.cinfo) ? 0 : -EIO;
    case OP_LINK: return get_cinfo(xdr, op->link.cinfo) ? 0 : -EIO;
    case OP_RENAME:
        return get_cinfo(xdr, op->rename.old_cinfo) && get_cinfo(xdr, op->rename.new_cinfo) ? 0 : -EIO;
    case OP_CREATE: {
        nfs4_bitmap set;
        return get_cinfo(xdr, op->create.cinfo) && get_bitmap(xdr, &set) ? 0 : -EIO;
    }
    case OP_SETATTR: return 0;  // its bitmap was read with the status
    case OP_READ: {
        u32 eof, len;
        if (!get32(xdr, &eof) || !get32(xdr, &len)) return -EIO;
        if (len > op->rw.args->count) return -EIO;
        if (xdr_stream_pos(xdr) > xdr->buf->head_seg.iov_len) return -EIO;
        const u32 got = len ? xdr_read_pages(xdr, len) : 0;
        // The server named more bytes than arrived. The count is cut to what is in the pages and
        // the end-of-file flag is dropped: of 4096 bytes with only 1000 here, the caller gets 1000
        // and no end of file, and has to ask for the rest.
        if (got < len) {
            len = got;
            eof = 0;
        }
        op->rw.res->count = len;
        op->rw.res->eof = eof != 0;
        return 0;
    }
    case OP_WRITE: {
        u32 count, committed;
        if (!get32(xdr, &count) || !get32(xdr, &committed) || !get_fixed(xdr, op->rw.res->verf.data, 8))
            return -EIO;
        // The commit level is 0, 1 or 2: unstable, data on disk, or data and attributes on disk. A
        // server cannot have written more than it was sent, so a larger count is refused too.
        if (committed > 2 || count > op->rw.args->count) return -EIO;
        op->rw.res->count = count;
        op->rw.res->committed = committed;
        return 0;
    }
    case OP_COMMIT: return get_fixed(xdr, op->commit.res->verf.data, 8) ? 0 : -EIO;
    case OP_READDIR: {
        if (!get_fixed(xdr, op->readdir.verifier_out, 8)) return -EIO;
        if (xdr_stream_pos(xdr) > xdr->buf->head_seg.iov_len) return -EIO;
        // The number of bytes that landed in the pages. It is positive, and dec_compound hands it
        // on as the call's own return value.
        return static_cast<int>(xdr_read_pages(xdr, xdr->buf->page_bytes));
    }
    case OP_OPEN: {
        nfs4_open_res* r = op->open.res;
        nfs4_bitmap set;
        if (!get_stateid(xdr, &r->stateid) || !get_cinfo(xdr, &r->cinfo) || !get32(xdr, &r->rflags) ||
            !get_bitmap(xdr, &set))
            return -EIO;
        return decode_delegation(xdr, r);
    }
    case OP_OPEN_CONFIRM: case OP_CLOSE: case OP_OPEN_DOWNGRADE:
        // The new stateid is written over the one encode_op sent, through the same pointer. The
        // caller's copy is therefore up to date once the reply is decoded.
        return get_stateid(xdr, op->st.stateid) ? 0 : -EIO;
    case OP_DELEGRETURN: return 0;
    case OP_TEST_STATEID: {
        u32 n, st;
        if (!get32(xdr, &n) || n != 1 || !get32(xdr, &st)) return -EIO;
        return st ? stat_error(st) : 0;
    }
    case OP_SECINFO: case OP_SECINFO_NO_NAME: return decode_secinfo(xdr, op->secinfo.flavors);
    case OP_LOCK: return get_stateid(xdr, op->lock.stateid_out) ? 0 : -EIO;
    case OP_LOCKT: return 0;
    case OP_LOCKU: return get_stateid(xdr, op->lock.stateid_out) ? 0 : -EIO;
    case OP_SETCLIENTID:
        return get64(xdr, op->setclientid.clientid) && get_fixed(xdr, op->setclientid.confirm, 8) ? 0 : -EIO;
    case OP_EXCHANGE_ID: {
        nfs4_exchange_id_res* r = op->exchange_id.res;
        u32 prot, n;
        if (!get64(xdr, &r->clientid) || !get32(xdr, &r->seqid) || !get32(xdr, &r->flags) || !get32(xdr, &prot))
            return -EIO;
        r->spa_how = prot;
        // The server answers with the kind of protection in force. The two maps say which
        // operations must and which may use the machine credential, and they are on the wire for
        // this kind only.
        if (prot == SP4_MACH_CRED) {
            if (!get_op_map(xdr, &r->enforce) || !get_op_map(xdr, &r->allow)) return -EIO;
        } else if (prot != SP4_NONE) {
            return -EIO;  // a kind we never ask for
        }
        // Server owner (minor id, major id), scope, implementation ids.
        u64 minor;
        if (!get64(xdr, &minor) || !get32(xdr, &r->owner_major_len) || r->owner_major_len > NFS4_OPAQUE_LIMIT ||
            !get_fixed(xdr, r->owner_major, r->owner_major_len) || !skip_opaque(xdr, NFS4_OPAQUE_LIMIT) ||
            !get32(xdr, &n))
            return -EIO;
        if (n == 0) return 0;
        // The first entry is kept; later ones are not read.
        nfs41_impl_id* id = r->impl_id;
        // An entry is only accepted with a record to put it in, so the caller has to supply
        // impl_id. has_impl_id is set once the whole entry has been read, so a partly filled
        // record is not taken for an answer.
        if (!id || !get_string(xdr, id->domain, NFS4_OPAQUE_LIMIT) || !get_string(xdr, id->name, NFS4_OPAQUE_LIMIT) ||
            !get64(xdr, &id->date_seconds) || !get32(xdr, &id->date_nseconds))
            return -EIO;
        r->has_impl_id = true;
        return 0;
    }
    case OP_CREATE_SESSION: {
        nfs4_create_session_res* r = op->create_session.res;
        if (!get_fixed(xdr, r->sessionid, NFS4_SESSIONID_SIZE) || !get32(xdr, &r->seqid) || !get32(xdr, &r->flags))
            return -EIO;
        // One channel's seven words in wire order: header pad, request size, reply size, cached
        // reply size, operations, requests and the count of RDMA values. The first round is the
        // fore channel and the second the back channel, as encode_op sent them.
        u32 ch[7];
        for (u32 k = 0; k < 2; k++) {
            for (u32& v : ch)
                if (!get32(xdr, &v)) return -EIO;
            if (ch[0] != 0) return -EINVAL;  // header padding is never asked for
            if (ch[6] > 1) {
                pr_warn("NFS: %s: Invalid rdma channel attrs count %u\n", "decode_chan_attrs", ch[6]);
                return -EINVAL;
            }
            if (ch[6] && !xdr_inline_decode(xdr, 4)) return -EIO;
            if (k == 0) {
                r->fore_max_request = ch[1];
                r->fore_max_response = ch[2];
                r->fore_max_ops = ch[4];
                r->fore_slots = ch[5];
            } else {
                r->back_max_request = ch[1];
                r->back_max_response = ch[2];
                r->back_max_cached = ch[3];
                r->back_max_ops = ch[4];
                r->back_slots = ch[5];
            }
        }
        return 0;
    }
    case OP_LAYOUTGET: return decode_layoutget(xdr, op->layout.res);
    case OP_GETDEVICEINFO: return decode_file_device(xdr, op->device.dev);
    case OP_LAYOUTCOMMIT: {
        u32 changed;
        if (!get32(xdr, &changed)) return -EIO;
        *op->layout.new_size = changed != 0;
        // The size is on the wire only when the server says it changed. Otherwise op->layout.size
        // keeps its old content, and new_size must be looked at first.
        return !changed || get64(xdr, op->layout.size) ? 0 : -EIO;
    }
    case OP_LAYOUTRETURN: {
        u32 present;
        nfs4_stateid sid;
        if (!get32(xdr, &present)) return -EIO;
        if (present && !get_stateid(xdr, &sid)) return -EIO;
        // Both outputs are optional. The stateid is read into a local first, so the caller's copy
        // changes only when the server really sent one.
        if (op->layout.return_sid_present) *op->layout.return_sid_present = present != 0;
        if (present && op->layout.return_sid) *op->layout.return_sid = sid;
        return 0;
    }
    case OP_BIND_CONN_TO_SESSION: {
        u8 sid[NFS4_SESSIONID_SIZE];
        u32 rdma;
        if (!get_fixed(xdr, sid, NFS4_SESSIONID_SIZE) || !get32(xdr, &op->bind_conn.dir) || !get32(xdr, &rdma))
            return -EIO;
        // Another session than asked, channels we never asked for, or
        // RDMA, which we did not ask for either.
        if (memcmp(sid, op->bind_conn.sessionid, NFS4_SESSIONID_SIZE) || op->bind_conn.dir < 1 ||
            op->bind_conn.dir > CDFS4_BOTH || rdma)
            return -EIO;
        return 0;
    }
    case OP_SEEK: {
        u32 eof;
        if (!get32(xdr, &eof) || !get64(xdr, &op->range.res->offset)) return -EIO;
        op->range.res->eof = eof != 0;
        return 0;
    }
    default: return -EIO;
    }
    (void)req;
}

// Decodes the COMPOUND's header, SEQUENCE if the call had one, then one result for each operation
// in c->ops. A server stops at the first operation that fails, so fewer results than operations
// are normal when the status is not 0. nres, op_status and seq tell the caller how far it got,
// even after an error.
int dec_compound(rpc_rqst* req, xdr_stream* xdr, void* obj) {
    auto* c = static_cast<nfs4_compound*>(obj);
    u32 status, nres;
    c->nres = 0;
    c->op_status = 0;
    if (!get32(xdr, &status) || !skip_opaque(xdr, NFS4_OPAQUE_LIMIT) || !get32(xdr, &nres)) return -EIO;
    c->status = status;
    const bool seq = c->seq.session != nullptr;
    // More results than operations would run past c->ops. With three operations on a session at
    // most four results may come, and a status of 0 requires all four.
    if (nres > c->nops + (seq ? 1 : 0)) return -EIO;
    if (status == 0 && nres != c->nops + (seq ? 1 : 0)) return -EIO;
    if (nres == 0) return status ? stat_error(status) : -EIO;
    if (seq) {
        u32 op, st;
        if (!get32(xdr, &op) || !get32(xdr, &st)) return -EIO;
        if (op != OP_SEQUENCE) return op == OP_ILLEGAL ? -EREMOTEIO : -EIO;
        c->seq.status = st;
        // A failed SEQUENCE means none of the other operations ran. seq.done stays as it was, so
        // the caller can tell that the slot was not acknowledged by a valid reply.
        if (st) return stat_error(st);
        u8 sid[NFS4_SESSIONID_SIZE];
        u32 seqid, slot, hi, target, flags;
        if (!get_fixed(xdr, sid, NFS4_SESSIONID_SIZE) || !get32(xdr, &seqid) || !get32(xdr, &slot) ||
            !get32(xdr, &hi) || !get32(xdr, &target) || !get32(xdr, &flags))
            return -EIO;
        // The reply must be for the session, slot and sequence number this call used. The slot
        // values are stored only after this check, so another call's reply cannot change them.
        if (memcmp(sid, c->seq.session->sessionid, NFS4_SESSIONID_SIZE) || seqid != c->seq.seqid ||
            slot != c->seq.slot->slot_nr)
            return -EREMOTEIO;
        c->seq.done = true;
        c->seq.highest_slot = hi;
        c->seq.target_highest_slot = target;
        c->seq.status_flags = flags;
        // SEQUENCE has been dealt with, so from here k counts the caller's own operations and
        // lines up with c->ops.
        nres--;
    }
    int ret = 0;
    for (u32 k = 0; k < nres; k++) {
        nfs4_op* o = &c->ops[k];
        u32 op, st;
        if (!get32(xdr, &op) || !get32(xdr, &st)) return -EIO;
        // A result for another operation than we sent is the server's fault.
        if (op != o->opnum) return -EREMOTEIO;
        // Stored before the status is judged, so the caller can read the raw status of the last
        // result even where the return value maps several statuses to one error.
        c->op_status = st;
        // An optional operation may fail without failing the call. As nothing after it was run,
        // decoding ends here, and nres stays at the number of operations that succeeded before it.
        if (st && o->optional) return ret;
        if (st) {
            // Errors that still carry a body the caller wants.
            if (st == NFS4ERR_DENIED && (op == OP_LOCK || op == OP_LOCKT)) {
                const int e = decode_lock_denied(xdr, o->lock.denied);
                if (e) return e;
            }
            return stat_error(st);
        }
        // SETATTR's bitmap of attributes set is read and dropped here, which is why its case in
        // decode_result has nothing left to do.
        if (op == OP_SETATTR) {
            nfs4_bitmap set;
            if (!get_bitmap(xdr, &set)) return -EIO;
        }
        const int r = decode_result(req, xdr, o, c->client);
        if (r < 0) return r;
        // READDIR's byte count is the only positive result kept. It survives the operations after
        // it and becomes the return value.
        if (op == OP_READDIR) ret = r;
        c->nres = k + 1;
    }
    // A COMPOUND status that the results did not carry is a lie.
    if (status) return -EIO;
    return ret;
}

// Reply budgets, in XDR words. Most compounds' results fit the common
// one; those whose results may carry opaque fields or bodies as long as
// the protocol (or what we ask for) allows get their largest.
constexpr u32 REPLY_COMMON = 640;
// A length word and the longest opaque the protocol allows: with a limit of 1024 bytes, 1 + 256 =
// 257 words.
constexpr u32 OPAQUE_MAX = 1 + XDR_QUADLEN(NFS4_OPAQUE_LIMIT);
constexpr u32 BITMAP_MAX = 1 + NFS4_BITMAP_WORDS;
constexpr u32 COMPOUND_HDR = 3;  // status, the tag (we send none back), result count
constexpr u32 OP_HDR = 2;        // operation, status
// 2 + 4 + 5 = 11 words, the same number enc_compound adds to hdr for SEQUENCE.
constexpr u32 SEQUENCE_RES = OP_HDR + XDR_QUADLEN(NFS4_SESSIONID_SIZE) + 5;
constexpr u32 PUTFH_RES = OP_HDR;
constexpr u32 GETFH_RES = OP_HDR + 1 + XDR_QUADLEN(NFS_MAXFHSIZE);
constexpr u32 ACCESS_RES = OP_HDR + 2;
// Owner and group names at their longest, the other attributes asked
// with an OPEN (the standard set, the pNFS threshold) at their sizes.
constexpr u32 GETATTR_RES = OP_HDR + BITMAP_MAX + 1 + 2 * OPAQUE_MAX + 28 + 15;
// Stateid, change info, flags, attributes set, a write delegation with
// its space limit and an ACE whose name is at its longest.
constexpr u32 OPEN_RES = OP_HDR + 4 + 5 + 1 + BITMAP_MAX + 1 + 4 + 1 + 3 + 3 + OPAQUE_MAX;
// Client id, sequence, flags; state protection with its two operation
// maps; the server owner and scope; one implementation id.
constexpr u32 EXCHANGE_ID_RES =
    OP_HDR + 2 + 1 + 1 + (1 + 2 * (1 + 3)) + (2 + OPAQUE_MAX) + OPAQUE_MAX + (1 + 2 * OPAQUE_MAX + 3);
// One segment whose layout body is as long as we let the server make it.
constexpr u32 LAYOUTGET_RES = OP_HDR + 1 + 4 + 1 + 2 + 2 + 1 + 1 + 1 + XDR_QUADLEN(PNFS_LAYOUT_MAXCOUNT);
// Layout type and body length, the body at its largest (4096 bytes, 1024 words), then the
// notification bitmap with up to eight words: 2 + 2 + 1024 + 9 = 1037. decode_file_device accepts
// no more than this.
constexpr u32 GETDEVICEINFO_RES = OP_HDR + 1 + 1 + XDR_QUADLEN(NFS4_GETDEVICEINFO_MAXCOUNT) + 1 + 8;
// Raises small budgets to the common one and leaves large ones alone: 500 words become 640, while
// EXCHANGE_ID's 1052 stay.
constexpr u32 reply_budget(u32 words) { return words > REPLY_COMMON ? words : REPLY_COMMON; }
// Stops the build when a constant behind the sum changes unnoticed. Four opaques of 257 words make
// 1028; the other 24 are the headers, client id, sequence, flags, the protection maps, minor id,
// entry count and date.
static_assert(COMPOUND_HDR + EXCHANGE_ID_RES == 1052);

// Every entry goes out as procedure 1, COMPOUND, with the same encoder and decoder; what a call
// does is decided by the operations added to its nfs4_compound. Sizes are in words. PROC_REPLY is
// for calls whose reply can outgrow REPLY_COMMON.
#define PROC(idx, name, argw) {1, enc_compound, dec_compound, argw, REPLY_COMMON, 0, 0, idx, name}
#define PROC_REPLY(idx, name, argw, replyw) {1, enc_compound, dec_compound, argw, reply_budget(replyw), 0, 0, idx, name}

}  // namespace

// Clearing the whole structure matters: a null session means no SEQUENCE is sent, and nfs4_add_op
// counts up from nops 0. The tag is kept as a pointer, so its text must last as long as the call.
void nfs4_compound_init(nfs4_compound* c, const char* tag, u32 minorversion) {
    memset(c, 0, sizeof(*c));
    c->tag = tag;
    c->minorversion = minorversion;
}

// Empties a COMPOUND so it can be built and sent again. The operations and the tag are gone
// afterwards, and the caller has to add the operations anew; the sequence data and the client are
// all that carries over.
void nfs4_compound_restart(nfs4_compound* c, nfs4_client* c4) {
    const nfs4_sequence seq = c->seq;  // a slot handed to the task while it slept is its own
    nfs4_compound_init(c, nullptr, c4->clp->minor_version);
    c->seq = seq;
    c->client = c4;
}

// Appends one cleared operation and returns it for the caller to fill in. Cleared fields count as
// choices later on: null acl.pages means an ordinary GETATTR, and optional is off. Going past
// NFS4_MAX_OPS is a programming error and stops the kernel.
nfs4_op* nfs4_add_op(nfs4_compound* c, u32 opnum) {
    BUG_ON(c->nops >= NFS4_MAX_OPS);
    nfs4_op* op = &c->ops[c->nops++];
    memset(op, 0, sizeof(*op));
    op->opnum = opnum;
    return op;
}

// A reply's status as the calls see it: an error number for what has
// one; the protocol's own conditions stay negated statuses, for the
// retry and recovery code to tell apart; anything else is the server's
// fault.
int nfs4_status_errno(u32 status) {
    static constexpr struct {
        u32 status;
        int err;
    } table[] = {
        {0, 0},          {1, -EPERM},         {2, -ENOENT},       {5, -EIO},           {6, -ENXIO},
        {13, -EACCES},   {17, -EEXIST},       {18, -EXDEV},       {20, -ENOTDIR},      {21, -EISDIR},
        {22, -EINVAL},   {27, -EFBIG},        {28, -ENOSPC},      {30, -EROFS},        {31, -EMLINK},
        {63, -ENAMETOOLONG}, {66, -ENOTEMPTY}, {69, -EDQUOT},     {70, -ESTALE},
        {NFS4ERR_BADHANDLE, -EBADHANDLE},     {NFS4ERR_BAD_COOKIE, -EBADCOOKIE},
        {NFS4ERR_NOTSUPP, -ENOTSUPP},         {NFS4ERR_TOOSMALL, -ETOOSMALL},
        {NFS4ERR_SERVERFAULT, -EREMOTEIO},    {NFS4ERR_BADTYPE, -EBADTYPE},
        {NFS4ERR_LOCKED, -EAGAIN},            {NFS4ERR_SYMLINK, -ELOOP},
        {NFS4ERR_OP_ILLEGAL, -EOPNOTSUPP},    {NFS4ERR_DEADLOCK, -EDEADLK},
    };
    // The table is searched before the range test below, so a status above 10000 that has an errno
    // of its own gets it. NFS4ERR_LOCKED becomes -EAGAIN and does not reach callers as a negated
    // status.
    for (const auto& e : table)
        if (e.status == status) return e.err;
    // These come back as the negated number, for example 10008 as -10008, which is what
    // comparisons such as st == -NFS4ERR_DELAY expect. nfs4_stat_to_errno turns them into ordinary
    // errors before they leave the file system.
    if (status >= 10001 && status <= 10100) return -static_cast<int>(status);
    return -EREMOTEIO;
}

// What a call that gives up on a status returns.
int nfs4_stat_to_errno(int err) {
    // Ordinary error numbers, 0 and positive results pass through unchanged. Only the negated
    // protocol statuses from nfs4_status_errno, which lie below -10000, go on to the switch.
    if (err >= -1000) return err;
    switch (static_cast<u32>(-err)) {
    case NFS4ERR_WRONG_CRED: case NFS4ERR_WRONGSEC: return -EPERM;
    case NFS4ERR_RECALLCONFLICT: case NFS4ERR_LAYOUTTRYLATER: case NFS4ERR_RESOURCE: return -EREMOTEIO;
    case NFS4ERR_FILE_OPEN: return -EBUSY;
    case NFS4ERR_BADNAME: case NFS4ERR_BADOWNER: return -EINVAL;
    case NFS4ERR_MINOR_VERS_MISMATCH: return -EPROTONOSUPPORT;
    case NFS4ERR_SHARE_DENIED: return -EACCES;
    default: return -EIO;
    }
}

// Directory entries: cookie, name, attributes.
int nfs4_decode_dirent(xdr_stream* xdr, nfs_dir_entry* e, bool plus) {
    u32 follows;
    // Data that runs out in the middle of an entry is reported as -EAGAIN, here and for the fields
    // below. A real end of the directory is different: it sets e->eof and returns -EBADCOOKIE.
    if (!get32(xdr, &follows)) return -EAGAIN;
    if (!follows) {
        u32 eof;
        if (get32(xdr, &eof) && eof) {
            e->eof = true;
            return -EBADCOOKIE;
        }
        return -EAGAIN;
    }
    u64 cookie;
    u32 len;
    if (!get64(xdr, &cookie) || !get32(xdr, &len)) return -EAGAIN;
    if (len > NFS_MAXNAMLEN) return -ENAMETOOLONG;
    xdr_word* p = xdr_inline_decode(xdr, len);
    if (!p) return -EAGAIN;
    e->name = reinterpret_cast<const char*>(p);
    e->name_len = len;
    // A name with a slash or a NUL in it could not be one path component, so the entry is refused.
    // This is tested before the cookies move.
    if (memchr(e->name, '/', len) || memchr(e->name, 0, len)) return -EIO;
    e->prev_cookie = e->cookie;
    e->cookie = cookie;
    // The record is reused from entry to entry. Starting afresh, and with a zero handle length,
    // keeps an entry without attributes or handle from showing those of the one before.
    nfs_fattr_init(e->fattr);
    if (e->fh) e->fh->length = 0;
    u32 rderr = 0;
    const int err = decode_fattr(xdr, e->fattr, nullptr, plus ? e->fh : nullptr, &rderr, nullptr,
                                 e->server ? NFS4_CLIENT(e->server) : nullptr);
    if (err) return -EAGAIN;
    if (rderr) e->fattr->present = 0;
    // The entry's own number is the one under the mount point.
    if (e->fattr->present & ATTR_HAS_MOUNTED_ON_FILEID)
        e->file_id = e->fattr->mounted_on_file_id;
    else
        e->file_id = e->fattr->file_id;
    // The upper four bits of the mode are the directory entry type: a directory's 0040000 shifted
    // by 12 gives 4, a regular file's 0100000 gives 8. Zero means unknown.
    e->d_type = (e->fattr->present & ATTR_HAS_TYPE) ? static_cast<u8>(e->fattr->file_mode >> 12) : 0;
    // Done last, because file_id and d_type above are taken from these attributes. After this a
    // plain READDIR's few attributes, or a set without a file number, can no longer be mistaken
    // for a full set.
    if (!plus || !(e->fattr->present & ATTR_HAS_FILEID)) e->fattr->present = 0;
    return 0;
}

// An entry's place comes from its order here, and PROC stores the P4_ number in it as well, so the
// two must agree. The empty entries hold their places and keep the later ones from shifting.
// SYMLINK has 1030 words more for its arguments because its text goes inline.
rpc_proc_entry nfs4_procedures[P4_COUNT] = {
    {0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr},  // nothing calls procedure 0
    PROC(P4_READ, "READ", 384),
    PROC(P4_WRITE, "WRITE", 384),
    PROC(P4_COMMIT, "COMMIT", 384),
    PROC_REPLY(P4_OPEN, "OPEN", 384,
               COMPOUND_HDR + SEQUENCE_RES + PUTFH_RES + OPEN_RES + GETFH_RES + GETATTR_RES),
    PROC(P4_OPEN_CONFIRM, "OPEN_CONFIRM", 384),
    PROC_REPLY(P4_OPEN_NOATTR, "OPEN_NOATTR", 384,
               COMPOUND_HDR + SEQUENCE_RES + PUTFH_RES + OPEN_RES + ACCESS_RES + GETATTR_RES),
    PROC(P4_DOWNGRADE, "OPEN_DOWNGRADE", 384),
    PROC(P4_CLOSE, "CLOSE", 384),
    PROC(P4_SETATTR, "SETATTR", 384),
    PROC(P4_FSINFO, "FSINFO", 384),
    PROC(P4_RENEW, "RENEW", 384),
    PROC(P4_SETCLIENTID, "SETCLIENTID", 384),
    PROC(P4_SETCLIENTID_CONFIRM, "SETCLIENTID_CONFIRM", 384),
    PROC(P4_LOCK, "LOCK", 384),
    PROC(P4_LOCKT, "LOCKT", 384),
    PROC(P4_LOCKU, "LOCKU", 384),
    PROC(P4_ACCESS, "ACCESS", 384),
    PROC(P4_GETATTR, "GETATTR", 384),
    PROC(P4_LOOKUP, "LOOKUP", 384),
    PROC(P4_LOOKUP_ROOT, "LOOKUP_ROOT", 640),
    PROC(P4_REMOVE, "REMOVE", 384),
    PROC(P4_RENAME, "RENAME", 384),
    PROC(P4_LINK, "LINK", 384),
    PROC(P4_SYMLINK, "SYMLINK", 384 + 1030),
    PROC(P4_CREATE, "CREATE", 384),
    PROC(P4_PATHCONF, "PATHCONF", 384),
    PROC(P4_STATFS, "STATFS", 384),
    PROC(P4_READLINK, "READLINK", 384),
    PROC(P4_READDIR, "READDIR", 384),
    PROC(P4_SERVER_CAPS, "SERVER_CAPS", 384),
    PROC(P4_DELEGRETURN, "DELEGRETURN", 384),
    PROC(P4_GETACL, "GETACL", 384),
    PROC(P4_SETACL, "SETACL", 384),
    PROC(P4_FS_LOCATIONS, "FS_LOCATIONS", 384),
    PROC(P4_RELEASE_LOCKOWNER, "RELEASE_LOCKOWNER", 384),
    PROC(P4_SECINFO, "SECINFO", 384),
    PROC(P4_FSID_PRESENT, "FSID_PRESENT", 384),
    PROC_REPLY(P4_EXCHANGE_ID, "EXCHANGE_ID", 384, COMPOUND_HDR + EXCHANGE_ID_RES),
    PROC(P4_CREATE_SESSION, "CREATE_SESSION", 384),
    PROC(P4_DESTROY_SESSION, "DESTROY_SESSION", 384),
    PROC(P4_SEQUENCE, "SEQUENCE", 384),
    PROC(P4_GET_LEASE_TIME, "GET_LEASE_TIME", 384),
    PROC(P4_RECLAIM_COMPLETE, "RECLAIM_COMPLETE", 384),
    PROC_REPLY(P4_LAYOUTGET, "LAYOUTGET", 384, COMPOUND_HDR + SEQUENCE_RES + PUTFH_RES + LAYOUTGET_RES),
    PROC_REPLY(P4_GETDEVICEINFO, "GETDEVICEINFO", 384, COMPOUND_HDR + SEQUENCE_RES + GETDEVICEINFO_RES),
    PROC(P4_LAYOUTCOMMIT, "LAYOUTCOMMIT", 384),
    PROC(P4_LAYOUTRETURN, "LAYOUTRETURN", 384),
    PROC(P4_SECINFO_NO_NAME, "SECINFO_NO_NAME", 384),
    PROC(P4_TEST_STATEID, "TEST_STATEID", 384),
    PROC(P4_FREE_STATEID, "FREE_STATEID", 384),
    {0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr},  // unused
    PROC(P4_BIND_CONN_TO_SESSION, "BIND_CONN_TO_SESSION", 384),
    PROC(P4_DESTROY_CLIENTID, "DESTROY_CLIENTID", 384),
    PROC(P4_SEEK, "SEEK", 384),
    PROC(P4_ALLOCATE, "ALLOCATE", 384),
    PROC(P4_DEALLOCATE, "DEALLOCATE", 384),
};

// Builds PUTFH, OPEN, ACCESS if wanted, and GETATTR, the sequence P4_OPEN_NOATTR's reply budget is
// counted for. The structures passed in are kept as pointers and used again when the reply is
// decoded, so they must live until the call is over.
void nfs4_add_open_noattr(nfs4_compound* c, const nfs_fh* fh, nfs4_open_args* a, nfs4_open_res* r,
                          u32 access_want, u32* access_granted, const nfs4_bitmap& mask, nfs_fattr* f) {
    nfs4_add_op(c, OP_PUTFH)->fh = fh;
    nfs4_op* op = nfs4_add_op(c, OP_OPEN);
    op->open.args = a;
    op->open.res = r;
    if (access_want) {
        // ACCESS works on the current filehandle, which after OPEN is the opened file. The
        // supported mask is not wanted here, and the decoder takes null for that; what it grants
        // is already cut to the supported rights.
        op = nfs4_add_op(c, OP_ACCESS);
        op->access.want = access_want;
        op->access.supported = nullptr;
        op->access.granted = access_granted;
    }
    // A reclaim or a delegation's claim asks only what tells the file
    // again; a fresh open by handle the whole standard set.
    const bool small = a->claim == CLAIM_PREVIOUS || a->claim == CLAIM_DELEG_CUR_FH;
    const nfs4_bitmap& open_bitmap = small ? nfs4_open_noattr_bitmap : nfs4_fattr_bitmap;
    op = nfs4_add_op(c, OP_GETATTR);
    // Asks for no more than the server supports and no more than this kind of open needs: only
    // bits set in both masks go out.
    for (u32 k = 0; k < NFS4_BITMAP_WORDS; k++) op->getattr.mask.w[k] = mask.w[k] & open_bitmap.w[k];
    op->getattr.fattr = f;
    // Cleared now, before the call is sent, so that the presence bits are empty if no attributes
    // come back.
    nfs_fattr_init(f);
}

namespace {
// One counter for each entry of nfs4_procedures; the two arrays share P4_COUNT and must stay the
// same length.
u32 nfs4_counts[P4_COUNT];
}
const rpc_version nfs_version4 = {4, P4_COUNT, nfs4_procedures, nfs4_counts};

}  // namespace nfs
