// NFS on the local cache for network files: the registration, the index
// keys of clients, mounts and files, the coherency data that tells a
// cached file is still current, the per-open switch (a file open for
// writing is never cached), and the page calls of reading. Without a cache
// backend every cookie still exists and the page calls count a miss.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fscache.h>
#include <ulvek/mm.h>
#include <ulvek/netfs_pages.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/rbtree.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/in6.h>

#include "fscache.h"
#include "internal.h"

namespace nfs {

// One mount's place in the cache index, unique per client.
struct nfs_fscache_skey {
    // Links the record into nfs_fscache_keys, sorted by compare_skey. The links may only be
    // followed or changed under nfs_fscache_keys_lock.
    rbtree_node node;
    nfs_client* client;
    struct {
        u32 s_flags;
        // Explicit filler that puts the 64-bit fsid at offset 8. The whole block is compared with
        // memcmp and copied out as the index key, so no byte of it may be left to undefined
        // padding.
        u32 zero0;
        u64 fsid_major, fsid_minor;
        u32 mount_flags;
        u32 rsize, wsize;
        u32 acregmin, acregmax, acdirmin, acdirmax;
        u32 zero1;
        u32 auth_flavor;
        // One byte, so a uniquifier has at most 255 bytes. It lies inside the compared block: two
        // equal blocks have uniquifiers of equal length.
        u8 uniq_len;
        // Fills bytes 61 to 63, which brings the block to 64, with the first bytes of the
        // uniquifier.
        u8 uniq_head[3];
    } key;
    // Allocated together with the record. It holds uniq_len bytes and no terminator is added, so
    // read it by length and not as a C string.
    char uniquifier[];
};
static_assert(sizeof(nfs_fscache_skey::key) == 64);

namespace {

fscache_netfs nfs_fscache_netfs = {.version = 0, .name = "nfs"};

rbtree_root nfs_fscache_keys;
DEFINE_SPINLOCK(nfs_fscache_keys_lock);

void count(inode* i, nfs_fsc_counter which, u64 n) { NFS_SERVER(i)->io_stats->fscache[which] += n; }

// ---- keys ----

u16 nfs_server_get_key(const void* data, void* buffer, u16 bufmax) {
    // The key is the 8-byte head followed by the raw address: 12 bytes for IPv4, 24 for IPv6. The
    // port is copied as it stands in the socket address, without byte swapping. A result of 0, for
    // an unknown family or a buffer too small, means that nothing was written.
    auto* clp = static_cast<const nfs_client*>(data);
    struct {
        u16 version, family, port, zero;
    } head = {static_cast<u16>(clp->rpc_ops->version), clp->server_addr.sa.sa_family, 0, 0};
    const void* addr;
    u16 alen;
    if (head.family == AF_INET) {
        head.port = clp->server_addr.sin.sin_port;
        addr = &clp->server_addr.sin.sin_addr;
        alen = 4;
    } else if (head.family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(&clp->server_addr);
        head.port = s6->sin6_port;
        addr = &s6->sin6_addr;
        alen = 16;
    } else {
        pr_warn("NFS: Unknown network family '%d'\n", head.family);
        return 0;
    }
    if (bufmax < sizeof(head) + alen) return 0;
    memcpy(buffer, &head, sizeof(head));
    memcpy(static_cast<u8*>(buffer) + sizeof(head), addr, alen);
    return static_cast<u16>(sizeof(head) + alen);
}

// Needs server->fscache_key to be set already. The length depends on the mount: a uniquifier of 5
// bytes gives a key of 64 + 5 = 69 bytes.
u16 nfs_super_get_key(const void* data, void* buffer, u16 bufmax) {
    auto* key = static_cast<const nfs_server*>(data)->fscache_key;
    const u16 len = static_cast<u16>(sizeof(key->key) + key->key.uniq_len);
    if (bufmax < len) return 0;
    memcpy(buffer, &key->key, sizeof(key->key));
    memcpy(static_cast<u8*>(buffer) + sizeof(key->key), key->uniquifier, key->key.uniq_len);
    return len;
}

// The server's file handle is the key, so a file is found again only under the handle it was
// stored with.
u16 nfs_fscache_inode_get_key(const void* data, void* buffer, u16 bufmax) {
    auto* ni = static_cast<const nfs_inode*>(data);
    const u16 len = ni->handle.length;
    if (bufmax < len) return 0;
    memcpy(buffer, ni->handle.bytes, len);
    return len;
}

// ---- coherency data ----

struct inode_aux {
    // Four 32-bit and two 64-bit members make 32 bytes without padding, which lets the record be
    // compared with memcmp.
    u32 mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    u64 size;
    u64 change_attr;
};
static_assert(sizeof(inode_aux) == 32);

void make_aux(const nfs_inode* ni, inode_aux* aux) {
    const inode* i = &ni->base_inode;
    // Clearing first leaves change_attr at zero for protocol versions other than 4, so it compares
    // equal there and the times and the size decide.
    memset(aux, 0, sizeof(*aux));
    aux->mtime_sec = static_cast<u32>(i->i_mtime.tv_sec);
    aux->mtime_nsec = static_cast<u32>(i->i_mtime.tv_nsec);
    aux->ctime_sec = static_cast<u32>(i->i_ctime.tv_sec);
    aux->ctime_nsec = static_cast<u32>(i->i_ctime.tv_nsec);
    aux->size = static_cast<u64>(i->i_size);
    if (NFS_SERVER(i)->owner_client->rpc_ops->version == 4) aux->change_attr = i->i_version;
}

void nfs_fscache_inode_get_attr(const void* data, u64* size) {
    *size = static_cast<u64>(static_cast<const nfs_inode*>(data)->base_inode.i_size);
}

u16 nfs_fscache_inode_get_aux(const void* data, void* buffer, u16 bufmax) {
    inode_aux aux;
    make_aux(static_cast<const nfs_inode*>(data), &aux);
    // A short buffer gets a cut-off record. That does no harm to correctness, as the check below
    // refuses a length other than 32.
    const u16 n = bufmax < sizeof(aux) ? bufmax : static_cast<u16>(sizeof(aux));
    memcpy(buffer, &aux, n);
    return n;
}

fscache_checkaux nfs_fscache_inode_check_aux(void* data, const void* stored, u16 len) {
    if (len != sizeof(inode_aux)) return AUX_DISCARD;
    inode_aux aux;
    // Builds the record again from the inode as it is now. One differing byte in the times, the
    // size or the change attribute throws the stored file away.
    make_aux(static_cast<const nfs_inode*>(data), &aux);
    return memcmp(&aux, stored, sizeof(aux)) ? AUX_DISCARD : AUX_MATCH;
}

// A read from the cache keeps its opener's file alive until it completes.
void nfs_fh_get_context(void*, void* context) {
    if (context) get_file(static_cast<file*>(context));
}
void nfs_fh_put_context(void*, void* context) {
    if (context) fput(static_cast<file*>(context));
}

// The cache dropped the file: no page of it is marked any more.
void nfs_fscache_inode_now_uncached(void* data) {
    fscache_clear_page_marks(static_cast<nfs_inode*>(data)->base_inode.i_mapping);
}

// The three definitions form a tree: a client's index hangs below the root cookie, a mount's below
// its client, and a file's data below its mount.
constexpr fscache_cookie_def nfs_fscache_server_index_def = {
    .name = "NFS.server", .type = COOKIE_KIND_INDEX, .get_key = nfs_server_get_key};
constexpr fscache_cookie_def nfs_fscache_super_index_def = {
    .name = "NFS.super", .type = COOKIE_KIND_INDEX, .get_key = nfs_super_get_key};
constexpr fscache_cookie_def nfs_fscache_inode_object_def = {
    .name = "NFS.fh",
    .type = COOKIE_KIND_DATA,
    .get_key = nfs_fscache_inode_get_key,
    .get_attr = nfs_fscache_inode_get_attr,
    .get_aux = nfs_fscache_inode_get_aux,
    .check_aux = nfs_fscache_inode_check_aux,
    .get_context = nfs_fh_get_context,
    .put_context = nfs_fh_put_context,
    .now_uncached = nfs_fscache_inode_now_uncached,
};

// Order of mount keys: client, then the key block, then the uniquifier.
int compare_skey(const nfs_fscache_skey* a, const nfs_fscache_skey* b) {
    // The order of the pointers has no meaning; it only has to stay the same while the records are
    // in the tree.
    if (a->client != b->client) return a->client < b->client ? -1 : 1;
    int d = memcmp(&a->key, &b->key, sizeof(a->key));
    // Equal blocks imply equal uniq_len, so the length taken from one side is right for both in
    // the comparison that follows.
    if (d || a->key.uniq_len == 0) return d;
    return memcmp(a->uniquifier, b->uniquifier, a->key.uniq_len);
}

bool nfs_fscache_can_enable(void* data) {
    // A positive i_writecount is the number of writers. Zero means none and a negative value means
    // that writing is denied, so both allow caching.
    return atomic_read(&static_cast<nfs_inode*>(data)->base_inode.i_writecount) <= 0;
}

void nfs_readpage_from_fscache_complete(page* p, void* context, int error) {
    if (!error) {
        // The flag must be set before the unlock: whoever waits for the page lock looks at it next
        // and would otherwise take the read for a failure.
        SetPageFlag(p, PG_uptodate);
        unlock_page(p);
        return;
    }
    // The cache lost the page after taking it: the server has it.
    nfs_readpage_from_server(static_cast<file*>(context), p);
}

}  // namespace

int nfs_fscache_register() { return __fscache_register_netfs(&nfs_fscache_netfs); }
void nfs_fscache_unregister() { __fscache_unregister_netfs(&nfs_fscache_netfs); }

void nfs_fscache_get_client_cookie(nfs_client* clp) {
    fscache_cookie* root = nfs_fscache_netfs.root_cookie;
    // A client left without a cookie is normal. Its mounts and files then get none either, because
    // each level first asks whether its parent's cookie is enabled.
    clp->fscache = fscache_cookie_enabled(root)
                       ? __fscache_acquire_cookie(root, &nfs_fscache_server_index_def, clp, true)
                       : nullptr;
}

void nfs_fscache_release_client_cookie(nfs_client* clp) {
    if (clp->fscache) __fscache_relinquish_cookie(clp->fscache, false);
    // Clearing the pointer makes a second release do nothing.
    clp->fscache = nullptr;
}

void nfs_fscache_get_super_cookie(super_block* sb, const char* uniq, int ulen) {
    nfs_server* server = NFS_SB(sb);
    if (!uniq) {
        uniq = "";
        ulen = 1;
    }
    // uniq_len is a u8: without the limit a length of 300 would be stored as 44, while 300 bytes
    // were copied.
    if (ulen > 255) ulen = 255;
    // Allocated before the spinlock is taken, since GFP_KERNEL may sleep. The zeroing matters too:
    // filler and unused bytes of uniq_head take part in the memcmp.
    auto* key = static_cast<nfs_fscache_skey*>(kzalloc(sizeof(nfs_fscache_skey) + ulen, GFP_KERNEL));
    if (!key) return;
    key->client = server->owner_client;
    // Only the low five flag bits enter the key, so mounts that differ in other flags alone still
    // collide.
    key->key.s_flags = sb->s_flags & 0x1f;
    key->key.fsid_major = server->fsid.major;
    key->key.fsid_minor = server->fsid.minor;
    key->key.mount_flags = server->mount_flags;
    key->key.rsize = server->rsize;
    key->key.wsize = server->wsize;
    key->key.acregmin = server->acregmin;
    key->key.acregmax = server->acregmax;
    key->key.acdirmin = server->acdirmin;
    key->key.acdirmax = server->acdirmax;
    key->key.auth_flavor = server->rpc->auth->ops->flavor;
    key->key.uniq_len = static_cast<u8>(ulen);
    memcpy(key->key.uniq_head, uniq, ulen < 3 ? ulen : 3);
    memcpy(key->uniquifier, uniq, ulen);

    spin_lock(&nfs_fscache_keys_lock);
    rbtree_node** link = &nfs_fscache_keys.top_node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        auto* x = rb_entry(parent, nfs_fscache_skey, node);
        const int d = compare_skey(key, x);
        // Two mounts with the same key would share one place in the index. The later one goes on
        // without a key and a cookie, which means uncached; the first is not touched.
        if (d == 0) {
            spin_unlock(&nfs_fscache_keys_lock);
            kfree(key);
            server->fscache_key = nullptr;
            server->fscache = nullptr;
            pr_warn("NFS: Cache request denied due to non-unique superblock keys\n");
            return;
        }
        link = d < 0 ? &parent->left : &parent->right;
    }
    rb_link_node(&key->node, parent, link);
    rb_insert_color(&key->node, &nfs_fscache_keys);
    spin_unlock(&nfs_fscache_keys_lock);
    // Must come before the cookie is acquired, because nfs_super_get_key reads the key through the
    // server. The record stays in the tree even when no cookie is made, so uniqueness is enforced
    // with or without a backend.
    server->fscache_key = key;
    fscache_cookie* parent_cookie = server->owner_client->fscache;
    server->fscache = fscache_cookie_enabled(parent_cookie)
                          ? __fscache_acquire_cookie(parent_cookie, &nfs_fscache_super_index_def, server, true)
                          : nullptr;
}

// The result points into the mount's key and lives only until nfs_fscache_release_super_cookie.
// The length is written only when the result is not null.
const char* nfs_fscache_super_uniq(const nfs_server* server, int* len) {
    const nfs_fscache_skey* key = server->fscache_key;
    if (!key) return nullptr;
    *len = key->key.uniq_len;
    return key->uniquifier;
}

void nfs_fscache_release_super_cookie(super_block* sb) {
    nfs_server* server = NFS_SB(sb);
    // The cookie goes before the key, as its get_key reads the record that is freed below.
    if (server->fscache) __fscache_relinquish_cookie(server->fscache, false);
    server->fscache = nullptr;
    if (server->fscache_key) {
        spin_lock(&nfs_fscache_keys_lock);
        rb_erase(&server->fscache_key->node, &nfs_fscache_keys);
        spin_unlock(&nfs_fscache_keys_lock);
        kfree(server->fscache_key);
        server->fscache_key = nullptr;
    }
}

void nfs_fscache_init_inode(inode* i) {
    nfs_inode* ni = NFS_I(i);
    ni->cache_cookie = nullptr;
    fscache_cookie* sc = NFS_SERVER(i)->fscache;
    if (!S_ISREG(i->i_mode) || !fscache_cookie_enabled(sc)) return;
    // Passes false where the index cookies pass true: a file's cookie starts disabled, and
    // nfs_fscache_open_file enables it once an open finds no writer.
    ni->cache_cookie = __fscache_acquire_cookie(sc, &nfs_fscache_inode_object_def, ni, false);
}

void nfs_fscache_clear_inode(inode* i) {
    nfs_inode* ni = NFS_I(i);
    if (ni->cache_cookie) __fscache_relinquish_cookie(ni->cache_cookie, false);
    ni->cache_cookie = nullptr;
}

void nfs_fscache_open_file(inode* i, file*) {
    nfs_inode* ni = NFS_I(i);
    // Only regular files of a cached mount have a cookie; for others an open changes nothing here.
    fscache_cookie* c = ni->cache_cookie;
    if (!c) return;
    if (!nfs_fscache_can_enable(ni)) {
        // A writer: what the cache holds may go stale under it.
        clear_bit(NI_FSCACHE, &ni->state_bits);
        if (fscache_cookie_enabled(c)) __fscache_disable_cookie(c, true);
        // Removes the cache marks from the pages in memory, so that later page calls do not count
        // on copies just given up.
        __fscache_uncache_all_inode_pages(c, i);
        return;
    }
    // The test is handed on as a callback as well, since a writer may arrive after the check
    // above. Enabling can therefore be refused, which is why the cookie is asked again before the
    // bit is set.
    if (!fscache_cookie_enabled(c)) __fscache_enable_cookie(c, nfs_fscache_can_enable, ni);
    if (fscache_cookie_enabled(c)) set_bit(NI_FSCACHE, &ni->state_bits);
}

// Returns 1 when the page may be freed and 0 when the cache still needs it. A page with the cache
// mark implies a cookie, hence the BUG_ON.
int nfs_fscache_release_page(page* p, gfp_t gfp) {
    if (!PageFsCache(p)) return 1;
    inode* i = static_cast<address_space*>(p->mapping)->host;
    fscache_cookie* c = NFS_I(i)->cache_cookie;
    BUG_ON(!c);
    if (!__fscache_maybe_release_page(c, p, gfp)) return 0;
    count(i, FSC_PAGES_UNCACHED, 1);
    return 1;
}

void nfs_fscache_wait_on_page_write(inode* i, page* p) {
    fscache_cookie* c = NFS_I(i)->cache_cookie;
    if (c && PageFsCache(p)) __fscache_wait_on_page_write(c, p);
}

void __nfs_fscache_invalidate_page(page* p, inode* i) {
    fscache_cookie* c = NFS_I(i)->cache_cookie;
    BUG_ON(!c);
    // The order counts: a store still in progress reads from this page, so its mark may go only
    // after that store has ended.
    __fscache_wait_on_page_write(c, p);
    __fscache_uncache_page(c, p);
    count(i, FSC_PAGES_UNCACHED, 1);
}

int __nfs_readpage_from_fscache(file* ctx, inode* i, page* p) {
    fscache_cookie* c = NFS_I(i)->cache_cookie;
    if (!fscache_cookie_enabled(c)) {
        count(i, FSC_READ_FAIL, 1);
        return 1;
    }
    // On 0 the cache owns the completion, and the callback unlocks the page or falls back to the
    // server. The caller must not touch the page's lock after that.
    const int ret = __fscache_read_or_alloc_page(c, p, nfs_readpage_from_fscache_complete, ctx, GFP_KERNEL);
    if (ret == 0) {
        count(i, FSC_READ_OK, 1);
        return 0;
    }
    count(i, FSC_READ_FAIL, 1);
    // No space and no data are ordinary misses and become 1, read from the server. Other errors
    // are passed on unchanged.
    return ret == -ENOBUFS || ret == -ENODATA ? 1 : ret;
}

int __nfs_readpages_from_fscache(file* ctx, inode* i, address_space* mapping, list_link* pages, unsigned* nr) {
    fscache_cookie* c = NFS_I(i)->cache_cookie;
    if (!fscache_cookie_enabled(c)) {
        count(i, FSC_READ_FAIL, *nr);
        return 1;
    }
    // The cache takes pages off the list and lowers *nr as it accepts them. With 8 pages asked for
    // and 3 left over, 5 count as hits and 3 as misses, and those 3 stay in the list for the
    // caller.
    const unsigned n = *nr;
    const int ret = __fscache_read_or_alloc_pages(c, mapping, pages, nr, nfs_readpage_from_fscache_complete, ctx,
                                                  mapping_gfp_mask(mapping));
    if (*nr < n) count(i, FSC_READ_OK, n - *nr);
    if (*nr > 0) count(i, FSC_READ_FAIL, *nr);
    if (ret == 0) return 0;
    return ret == -ENOBUFS || ret == -ENODATA ? 1 : ret;
}

void __nfs_readpage_to_fscache(inode* i, page* p, int) {
    fscache_cookie* c = NFS_I(i)->cache_cookie;
    if (fscache_cookie_enabled(c) && __fscache_write_page(c, p, GFP_KERNEL) == 0) {
        count(i, FSC_WRITE_OK, 1);
        return;
    }
    // A page that was not stored must not keep its mark, or a later release would wait on a cache
    // that does not have it.
    if (c) __fscache_uncache_page(c, p);
    count(i, FSC_WRITE_FAIL, 1);
    count(i, FSC_PAGES_UNCACHED, 1);
}

}  // namespace nfs
