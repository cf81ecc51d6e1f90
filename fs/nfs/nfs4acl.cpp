// The version-4 ACL of a file as the extended attribute
// "system.nfs4_acl": read with GETATTR of the ACL alone and written with
// SETATTR, in the protocol's own encoding (user space reads and writes
// the attribute value as it stands on the wire). A small per-inode cache
// keeps the last ACL read while it fits a page, or only its length.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "nfs4_fs.h"

namespace nfs {

// The cached ACL: its length, and its bytes when they fit a page with
// this header.
struct nfs4_cached_acl {
    bool cached;
    u32 len;
    u8 data[];
};

namespace {

constexpr char ACL_NAME[] = "system.nfs4_acl";
constexpr u32 ACL_HEADER = 8;
static_assert(sizeof(nfs4_cached_acl) <= ACL_HEADER);

bool acl_supported(const nfs_server* s) { return s->caps & CAP_ACLS; }

void set_cached_acl(inode* i, nfs4_cached_acl* acl) {
    spin_lock(&i->i_lock);
    nfs4_cached_acl* old = NFS_I(i)->acl_cache;
    NFS_I(i)->acl_cache = acl;
    spin_unlock(&i->i_lock);
    kfree(old);
}

void cache_acl(inode* i, page** pages, u32 len) {
    const bool fits = len + ACL_HEADER <= PAGE_SIZE;
    auto* acl = static_cast<nfs4_cached_acl*>(kmalloc(sizeof(nfs4_cached_acl) + (fits ? len : 0), GFP_KERNEL));
    if (!acl) return;  // no cache then: the next read asks again
    acl->cached = fits;
    acl->len = len;
    if (fits && len) memcpy(acl->data, page_address(pages[0]), len);
    set_cached_acl(i, acl);
}

// Served from the cache: the length (no buffer), or the bytes when they
// are held; -ENOENT when the server must be asked.
ssize_t get_cached_acl(inode* i, void* buf, size_t buflen) {
    spin_lock(&i->i_lock);
    const nfs4_cached_acl* acl = NFS_I(i)->acl_cache;
    ssize_t ret = -ENOENT;
    if (acl && !buf) {
        ret = acl->len;
    } else if (acl && acl->cached) {
        ret = acl->len > buflen ? -ERANGE : static_cast<ssize_t>(acl->len);
        if (ret > 0) memcpy(buf, acl->data, acl->len);
    }
    spin_unlock(&i->i_lock);
    return ret;
}

void free_pages(page** pages, u32 n) {
    for (u32 k = 0; k < n; k++)
        if (pages[k]) __free_page(pages[k]);
}

// One GETATTR of the ACL into pages enough for BUFLEN (one at least).
ssize_t get_acl_uncached(inode* i, void* buf, size_t buflen) {
    page* pages[NFS4ACL_MAXPAGES + 1] = {};
    u32 npages = static_cast<u32>((buflen + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (npages == 0) npages = 1;
    if (npages > NFS4ACL_MAXPAGES) return -ERANGE;
    // One more as room for a value that does not start at a page edge.
    for (u32 k = 0; k < npages + 1; k++) {
        pages[k] = alloc_page(GFP_KERNEL);
        if (!pages[k]) {
            free_pages(pages, npages + 1);
            return -ENOMEM;
        }
    }
    nfs_server* s = NFS_SERVER(i);
    u32 len = 0;
    bool truncated = false;
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(i);
    nfs4_op* op = nfs4_add_op(&c, OP_GETATTR);
    op->getattr.mask = bitmap_of(FA_ACL);
    op->getattr.acl.pages = pages;
    op->getattr.acl.pages_len = npages * PAGE_SIZE;
    op->getattr.acl.len = &len;
    op->getattr.acl.truncated = &truncated;
    ssize_t ret = nfs4_call_sync(s, nullptr, &c, P4_GETACL, nullptr);
    if (ret == 0) {
        if (truncated) {
            ret = buf ? -ERANGE : static_cast<ssize_t>(len);
        } else {
            cache_acl(i, pages, len);
            ret = len;
            if (buf) {
                if (len > buflen) {
                    ret = -ERANGE;
                } else {
                    // The value runs on across the pages in order.
                    for (u32 done = 0, k = 0; done < len; k++) {
                        const u32 n = len - done < PAGE_SIZE ? len - done : static_cast<u32>(PAGE_SIZE);
                        memcpy(static_cast<u8*>(buf) + done, page_address(pages[k]), n);
                        done += n;
                    }
                }
            }
        }
    }
    free_pages(pages, npages + 1);
    return ret;
}

// One ACL call again while the error handler asks for it.
template <typename Call>
ssize_t with_retry(nfs_server* s, Call call) {
    nfs4_exception e = {};
    ssize_t ret;
    do {
        ret = call();
        if (ret >= 0) break;
        ret = nfs4_handle_exception(s, static_cast<int>(ret), &e);
    } while (e.retry);
    return ret;
}

ssize_t nfs4_proc_get_acl(inode* i, void* buf, size_t buflen) {
    nfs_server* s = NFS_SERVER(i);
    if (!acl_supported(s)) return -EOPNOTSUPP;
    int err = nfs_revalidate_inode(s, i);
    if (err < 0) return err;
    if (read_once(NFS_I(i)->validity) & STALE_ACL) nfs_zap_acl_cache(i);
    const ssize_t cached = get_cached_acl(i, buf, buflen);
    if (cached != -ENOENT) return cached;
    return with_retry(s, [&] { return get_acl_uncached(i, buf, buflen); });
}

int set_acl_once(inode* i, const void* buf, size_t buflen) {
    nfs_server* s = NFS_SERVER(i);
    if (!acl_supported(s)) return -EOPNOTSUPP;
    if (buflen > NFS4ACL_MAXPAGES * PAGE_SIZE) return -ERANGE;
    page* pages[NFS4ACL_MAXPAGES] = {};
    const u32 npages = static_cast<u32>((buflen + PAGE_SIZE - 1) >> PAGE_SHIFT);
    for (u32 k = 0, done = 0; k < npages; k++) {
        pages[k] = alloc_page(GFP_KERNEL);
        if (!pages[k]) {
            free_pages(pages, k);
            return -ENOMEM;
        }
        const u32 n = buflen - done < PAGE_SIZE ? static_cast<u32>(buflen - done) : static_cast<u32>(PAGE_SIZE);
        memcpy(page_address(pages[k]), static_cast<const u8*>(buf) + done, n);
        done += n;
    }
    // Our delegation would let cached attributes stand that the new ACL
    // changes; the server recalls it from others.
    int err = nfs4_inode_return_delegation(i);
    if (!err) {
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        c.seq.cache_this = true;
        nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(i);
        nfs4_op* op = nfs4_add_op(&c, OP_SETATTR);
        op->setattr.stateid = &zero_stateid;
        op->setattr.acl_pages = pages;
        op->setattr.acl_len = static_cast<u32>(buflen);
        err = nfs4_call_sync(s, nullptr, &c, P4_SETACL, nullptr);
    }
    free_pages(pages, npages);
    // What the ACL decides (mode bits, access) may have changed with it.
    spin_lock(&i->i_lock);
    NFS_I(i)->validity |= STALE_ATTRS;
    spin_unlock(&i->i_lock);
    nfs_access_zap_cache(i);
    nfs4_zap_acl_attr(i);
    return err;
}

int nfs4_proc_set_acl(inode* i, const void* buf, size_t buflen) {
    return static_cast<int>(with_retry(NFS_SERVER(i), [&] { return static_cast<ssize_t>(set_acl_once(i, buf, buflen)); }));
}

// The handler sees the name past its prefix: only the prefix itself is ours.
int nfs4_xattr_get_nfs4_acl(dentry* d, const char* name, void* buf, size_t buflen, int) {
    if (*name) return -EINVAL;
    return static_cast<int>(nfs4_proc_get_acl(d->d_inode, buf, buflen));
}

int nfs4_xattr_set_nfs4_acl(dentry* d, const char* name, const void* buf, size_t buflen, int, int) {
    if (*name) return -EINVAL;
    // An ACL is replaced, never removed: a file always has one.
    if (!buf) return -EOPNOTSUPP;
    return nfs4_proc_set_acl(d->d_inode, buf, buflen);
}

size_t nfs4_xattr_list_nfs4_acl(dentry* d, char* list, size_t list_len, const char*, size_t, int) {
    if (!acl_supported(NFS_SERVER(d->d_inode))) return 0;
    if (list && sizeof(ACL_NAME) <= list_len) memcpy(list, ACL_NAME, sizeof(ACL_NAME));
    return sizeof(ACL_NAME);
}

constexpr xattr_handler nfs4_xattr_nfs4_acl_handler = {
    .prefix = ACL_NAME,
    .flags = 0,
    .list = nfs4_xattr_list_nfs4_acl,
    .get = nfs4_xattr_get_nfs4_acl,
    .set = nfs4_xattr_set_nfs4_acl,
};

}  // namespace

constinit const xattr_handler* const nfs4_xattr_handlers[] = {&nfs4_xattr_nfs4_acl_handler, nullptr};

void nfs4_zap_acl_attr(inode* i) { set_cached_acl(i, nullptr); }

}  // namespace nfs
