// The SMB client on the local cache for network files: the registration,
// the index keys of servers, shares and files, the coherency data that
// tells a cached file is still current, the per-open switch (only files
// open read-only on "fsc" mounts are cached; an open for writing throws
// the cached copy away) and the page calls of reading. Without a cache
// backend the cookies still exist and every page read goes to the server.
#include <ulvek/errno.h>
#include <ulvek/fscache.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>
#include <uapi/ulvek/in6.h>

#include "cifsglob.h"

namespace cifs {

namespace {

fscache_netfs cifs_fscache_netfs = {.version = 0, .name = "cifs"};

// ---- keys ----

// Family, port (as stored, network order) and address of the server.
u16 cifs_server_get_key(const void* data, void* buffer, u16) {
    const auto* server = static_cast<const cifs_tcp_session*>(data);
    auto* key = static_cast<u8*>(buffer);
    const u16 family = server->dest_addr.sa.sa_family;
    memset(key, 0, 4);
    memcpy(key, &family, 2);
    if (family == AF_INET) {
        memcpy(key + 2, &server->dest_addr.sin.sin_port, 2);
        memcpy(key + 4, &server->dest_addr.sin.sin_addr, 4);
        return 8;
    }
    if (family == AF_INET6) {
        const auto* s6 = &server->dest_addr.sin6;
        memcpy(key + 2, &s6->sin6_port, 2);
        memcpy(key + 4, &s6->sin6_addr, 16);
        return 20;
    }
    return 0;
}

// The share's name: the tree name after the server's ("\\server\share").
u16 cifs_super_get_key(const void* data, void* buffer, u16 bufmax) {
    const auto* tcon = static_cast<const cifs_tcon*>(data);
    const size_t tlen = strnlen(tcon->tree_name, sizeof(tcon->tree_name));
    const char* sep = tlen > 2 ? static_cast<const char*>(memchr(tcon->tree_name + 2, '\\', tlen - 2)) : nullptr;
    if (!sep) return 0;
    const size_t len = tlen - static_cast<size_t>(sep + 1 - tcon->tree_name);
    if (len > bufmax) return 0;
    memcpy(buffer, sep + 1, len);
    return static_cast<u16>(len);
}

u16 cifs_fscache_super_get_aux(const void* data, void* buffer, u16 bufmax) {
    const u64 root = static_cast<const cifs_tcon*>(data)->root_ino;
    const u16 n = bufmax < sizeof(root) ? bufmax : static_cast<u16>(sizeof(root));
    memcpy(buffer, &root, n);
    return n;
}

fscache_checkaux cifs_fscache_super_check_aux(void* data, const void* stored, u16 len) {
    const u64 root = static_cast<const cifs_tcon*>(data)->root_ino;
    if (len != sizeof(root) || memcmp(stored, &root, sizeof(root))) return AUX_DISCARD;
    return AUX_MATCH;
}

u16 cifs_fscache_inode_get_key(const void* data, void* buffer, u16 bufmax) {
    const u64 ino = static_cast<const cifsInodeInfo*>(data)->uniqueid;
    if (bufmax < sizeof(ino)) return 0;
    memcpy(buffer, &ino, sizeof(ino));
    return sizeof(ino);
}

void cifs_fscache_inode_get_attr(const void* data, u64* size) {
    *size = static_cast<u64>(static_cast<const cifsInodeInfo*>(data)->vfs_inode.i_size);
}

// ---- coherency data: a cached copy is stale once the server reports
// another modification time, change time or size ----

struct inode_aux {
    u32 mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    u64 eof;
};
static_assert(sizeof(inode_aux) == 24);

void make_aux(const cifsInodeInfo* ci, inode_aux* aux) {
    const inode* i = &ci->vfs_inode;
    memset(aux, 0, sizeof(*aux));
    aux->mtime_sec = static_cast<u32>(i->i_mtime.tv_sec);
    aux->mtime_nsec = static_cast<u32>(i->i_mtime.tv_nsec);
    aux->ctime_sec = static_cast<u32>(i->i_ctime.tv_sec);
    aux->ctime_nsec = static_cast<u32>(i->i_ctime.tv_nsec);
    aux->eof = ci->server_eof;
}

u16 cifs_fscache_inode_get_aux(const void* data, void* buffer, u16 bufmax) {
    inode_aux aux;
    make_aux(static_cast<const cifsInodeInfo*>(data), &aux);
    const u16 n = bufmax < sizeof(aux) ? bufmax : static_cast<u16>(sizeof(aux));
    memcpy(buffer, &aux, n);
    return n;
}

fscache_checkaux cifs_fscache_inode_check_aux(void* data, const void* stored, u16 len) {
    if (len != sizeof(inode_aux)) return AUX_DISCARD;
    inode_aux aux;
    make_aux(static_cast<const cifsInodeInfo*>(data), &aux);
    return memcmp(&aux, stored, sizeof(aux)) ? AUX_DISCARD : AUX_MATCH;
}

// The cache dropped the file: no page of it is marked any more.
void cifs_fscache_inode_now_uncached(void* data) {
    fscache_clear_page_marks(static_cast<cifsInodeInfo*>(data)->vfs_inode.i_mapping);
}

constexpr fscache_cookie_def cifs_fscache_server_index_def = {
    .name = "CIFS.server", .type = COOKIE_KIND_INDEX, .get_key = cifs_server_get_key};
constexpr fscache_cookie_def cifs_fscache_super_index_def = {
    .name = "CIFS.super",
    .type = COOKIE_KIND_INDEX,
    .get_key = cifs_super_get_key,
    .get_aux = cifs_fscache_super_get_aux,
    .check_aux = cifs_fscache_super_check_aux,
};
constexpr fscache_cookie_def cifs_fscache_inode_object_def = {
    .name = "CIFS.uniqueid",
    .type = COOKIE_KIND_DATA,
    .get_key = cifs_fscache_inode_get_key,
    .get_attr = cifs_fscache_inode_get_attr,
    .get_aux = cifs_fscache_inode_get_aux,
    .check_aux = cifs_fscache_inode_check_aux,
    .now_uncached = cifs_fscache_inode_now_uncached,
};

// A cookie under an enabled parent, else none.
fscache_cookie* acquire(fscache_cookie* parent, const fscache_cookie_def* def, void* object) {
    return fscache_cookie_enabled(parent) ? __fscache_acquire_cookie(parent, def, object, true) : nullptr;
}

fscache_cookie* master_cookie(inode* i) {
    cifs_tcon* tcon = cifs_sb_master_tcon(CIFS_SB(i->i_sb));
    return tcon ? tcon->cache_cookie : nullptr;
}

void cifs_readpage_from_fscache_complete(page* p, void*, int error) {
    if (!error) SetPageFlag(p, PG_uptodate);
    unlock_page(p);
}

}  // namespace

int cifs_fscache_register() { return __fscache_register_netfs(&cifs_fscache_netfs); }
void cifs_fscache_unregister() { __fscache_unregister_netfs(&cifs_fscache_netfs); }

void cifs_fscache_get_client_cookie(cifs_tcp_session* server) {
    server->cache_cookie = acquire(cifs_fscache_netfs.root_cookie, &cifs_fscache_server_index_def, server);
}

void cifs_fscache_release_client_cookie(cifs_tcp_session* server) {
    if (server->cache_cookie) __fscache_relinquish_cookie(server->cache_cookie, false);
    server->cache_cookie = nullptr;
}

void cifs_fscache_get_super_cookie(cifs_tcon* tcon) {
    tcon->cache_cookie = acquire(tcon->owner_ses->conn->cache_cookie, &cifs_fscache_super_index_def, tcon);
}

void cifs_fscache_release_super_cookie(cifs_tcon* tcon) {
    if (tcon->cache_cookie) __fscache_relinquish_cookie(tcon->cache_cookie, false);
    tcon->cache_cookie = nullptr;
}

namespace {

// Opens of one inode may run side by side: a cookie is taken from the
// inode, or given to it, under its lock; the cache calls run outside it.
fscache_cookie* take_inode_cookie(cifsInodeInfo* ci) {
    spin_lock(&ci->vfs_inode.i_lock);
    fscache_cookie* c = ci->cache_cookie;
    ci->cache_cookie = nullptr;
    spin_unlock(&ci->vfs_inode.i_lock);
    return c;
}

// Gives the inode a new cookie unless another open did meanwhile.
void give_inode_cookie(cifsInodeInfo* ci, fscache_cookie* c) {
    if (!c) return;
    spin_lock(&ci->vfs_inode.i_lock);
    const bool mine = !ci->cache_cookie;
    if (mine) ci->cache_cookie = c;
    spin_unlock(&ci->vfs_inode.i_lock);
    if (!mine) __fscache_relinquish_cookie(c, false);
}

}  // namespace

void cifs_fscache_set_inode_cookie(inode* i, file* f) {
    cifsInodeInfo* ci = CIFS_I(i);
    if ((f->f_flags & O_ACCMODE) != O_RDONLY) {
        // A writer: what the cache holds would go stale under it.
        fscache_cookie* c = take_inode_cookie(ci);
        if (!c) return;
        __fscache_uncache_all_inode_pages(c, i);
        __fscache_relinquish_cookie(c, true);
        return;
    }
    if (!read_once(ci->cache_cookie) && (CIFS_SB(i->i_sb)->mount_flags & MF_FSCACHE))
        give_inode_cookie(ci, acquire(master_cookie(i), &cifs_fscache_inode_object_def, ci));
}

void cifs_fscache_release_inode_cookie(inode* i) {
    if (fscache_cookie* c = take_inode_cookie(CIFS_I(i))) __fscache_relinquish_cookie(c, false);
}

void cifs_fscache_reset_inode_cookie(inode* i) {
    cifsInodeInfo* ci = CIFS_I(i);
    fscache_cookie* c = take_inode_cookie(ci);
    if (!c) return;
    __fscache_relinquish_cookie(c, true);
    give_inode_cookie(ci, acquire(master_cookie(i), &cifs_fscache_inode_object_def, ci));
}

int __cifs_readpage_from_fscache(inode* i, page* p) {
    fscache_cookie* c = CIFS_I(i)->cache_cookie;
    if (!fscache_cookie_enabled(c)) return 1;
    const int ret = __fscache_read_or_alloc_page(c, p, cifs_readpage_from_fscache_complete, nullptr, GFP_KERNEL);
    if (ret == 0) return 0;
    return ret == -ENOBUFS || ret == -ENODATA ? 1 : ret;
}

int __cifs_readpages_from_fscache(inode* i, address_space* mapping, list_link* pages, unsigned* nr) {
    fscache_cookie* c = CIFS_I(i)->cache_cookie;
    if (!fscache_cookie_enabled(c)) return 1;
    const int ret = __fscache_read_or_alloc_pages(c, mapping, pages, nr, cifs_readpage_from_fscache_complete,
                                                  nullptr, mapping_gfp_mask(mapping));
    if (ret == 0) return 0;
    return ret == -ENOBUFS || ret == -ENODATA ? 1 : ret;
}

void __cifs_readpage_to_fscache(inode* i, page* p) {
    fscache_cookie* c = CIFS_I(i)->cache_cookie;
    if (!c) return;
    if (fscache_cookie_enabled(c) && __fscache_write_page(c, p, GFP_KERNEL) == 0) return;
    __fscache_uncache_page(c, p);
}

void __cifs_fscache_readpages_cancel(inode* i, list_link* pages) {
    if (CIFS_I(i)->cache_cookie) __fscache_readpages_cancel(CIFS_I(i)->cache_cookie, pages);
}

void __cifs_fscache_invalidate_page(page* p, inode* i) {
    fscache_cookie* c = CIFS_I(i)->cache_cookie;
    if (!c) return;
    __fscache_wait_on_page_write(c, p);
    __fscache_uncache_page(c, p);
}

int cifs_fscache_release_page(page* p, gfp_t gfp) {
    if (!PageFsCache(p)) return 1;
    fscache_cookie* c = CIFS_I(static_cast<address_space*>(p->mapping)->host)->cache_cookie;
    if (!c) return 0;
    return __fscache_maybe_release_page(c, p, gfp) ? 1 : 0;
}

}  // namespace cifs
