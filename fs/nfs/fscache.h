// The NFS client's calls into its glue with the local cache (fscache.cpp).
#pragma once

#include <ulvek/fs.h>
#include <ulvek/types.h>

struct page;
struct fscache_cookie;

namespace nfs {

struct nfs_client;
struct nfs_server;
struct nfs_fscache_skey;

// The mount statistics' cache counters, in their published order.
enum nfs_fsc_counter : u32 {
    FSC_READ_OK = 0, FSC_READ_FAIL = 1, FSC_WRITE_OK = 2, FSC_WRITE_FAIL = 3, FSC_PAGES_UNCACHED = 4,
    FSC_COUNT = 5,
};

int nfs_fscache_register();
void nfs_fscache_unregister();
void nfs_fscache_get_client_cookie(nfs_client* clp);
void nfs_fscache_release_client_cookie(nfs_client* clp);
void nfs_fscache_get_super_cookie(super_block* sb, const char* uniq, int ulen);
void nfs_fscache_release_super_cookie(super_block* sb);
// The uniquifier a mount's cache key was made with (null when it has no
// key), so that its submounts are keyed alike.
const char* nfs_fscache_super_uniq(const nfs_server* server, int* len);
void nfs_fscache_init_inode(inode* i);
void nfs_fscache_clear_inode(inode* i);
void nfs_fscache_open_file(inode* i, file* f);
int nfs_fscache_release_page(page* p, gfp_t gfp);
void __nfs_fscache_invalidate_page(page* p, inode* i);
// Waits until the cache has finished storing a page marked as cached.
void nfs_fscache_wait_on_page_write(inode* i, page* p);
// 0: the cache completes the read; 1: read from the server; or an error.
int __nfs_readpage_from_fscache(file* ctx, inode* i, page* p);
int __nfs_readpages_from_fscache(file* ctx, inode* i, address_space* mapping, list_link* pages, unsigned* nr);
void __nfs_readpage_to_fscache(inode* i, page* p, int sync);

// file.cpp: reads one locked page from the server, stores it in the cache
// when it is marked for it, and completes (unlocks) it.
int nfs_readpage_from_server(file* f, page* p);

}  // namespace nfs
