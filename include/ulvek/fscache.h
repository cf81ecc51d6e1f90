// The local cache for network file systems, as a network file system sees
// it: cookies (its handles on what caches hold for its objects), its
// registration, and the page calls. A cookie works whether or not a cache
// backs it: without one the page calls answer ENOBUFS (read the server).
//
// Callers wrap these calls: a null cookie means no caching, and the
// acquire, read, allocate and write wrappers also require the parent or
// cookie to be enabled (fscache_cookie_enabled).
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/mmzone.h>
#include <ulvek/radix-tree.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct page;
struct address_space;
struct inode;
struct pagevec;
struct fscache_cache_tag;
struct fscache_object;

enum : u8 { COOKIE_KIND_INDEX = 0, COOKIE_KIND_DATA = 1 };

// A check_aux verdict on auxiliary data stored with a cached object.
enum fscache_checkaux : int { AUX_MATCH = 0, AUX_REFRESH = 1, AUX_DISCARD = 2 };

// One kind of cookie, supplied by the network file system (constant).
struct fscache_cookie_def {
    char name[16];
    u8 type;
    fscache_cache_tag* (*select_cache)(const void* parent_netfs_data, const void* cookie_netfs_data);
    u16 (*get_key)(const void* netfs_data, void* buffer, u16 bufmax);
    void (*get_attr)(const void* netfs_data, u64* size);
    u16 (*get_aux)(const void* netfs_data, void* buffer, u16 bufmax);
    fscache_checkaux (*check_aux)(void* netfs_data, const void* data, u16 datalen);
    void (*get_context)(void* netfs_data, void* context);
    void (*put_context)(void* netfs_data, void* context);
    void (*mark_page_cached)(void* netfs_data, address_space* mapping, page* p);
    void (*now_uncached)(void* netfs_data);
};

// Cookie state bits (cookie_flags).
enum : unsigned {
    COOKIE_LOOKUP_PENDING = 0,
    COOKIE_NO_DATA = 1,
    COOKIE_NO_BACKING = 2,
    COOKIE_INVALIDATING = 3,
    COOKIE_GIVEN_UP = 4,
    COOKIE_ON = 5,
    COOKIE_SWITCH_LOCK = 6,
};
// store_tree tags.
enum : unsigned { STORE_PENDING_TAG = 0, STORE_RUNNING_TAG = 1 };

struct fscache_cookie {
    atomic_t ref_count;      // the netfs's own, one per child, one per attached object
    atomic_t child_count;    // children not yet relinquished
    atomic_t active_users;   // 1 while usable, plus one per operation or lookup in flight
    spinlock cookie_lock;    // guards: backers, the enable state the page calls see, submissions
    spinlock store_tree_lock;  // guards: store_tree
    hash_list_head backers;  // cache objects; the first one does the I/O
    const fscache_cookie_def* cookie_def;
    fscache_cookie* parent;
    void* netfs_object;
    radix_tree store_tree;   // pages waiting to be (or being) stored, by index
    unsigned long cookie_flags;
};

// A network file system's registration; version is its primary index's
// auxiliary data and name its key.
struct fscache_netfs {
    u32 version;
    const char* name;
    fscache_cookie* root_cookie;
    list_link netfs_link;
};

// Completion of a page read from the cache (context as given to the read).
using fscache_rw_complete_t = void (*)(page* p, void* context, int error);

static inline bool fscache_cookie_enabled(const fscache_cookie* c) {
    return c && ((c->cookie_flags >> COOKIE_ON) & 1);
}
// Pages the cache holds or is fetching carry this mark.
static inline bool PageFsCache(const page* p) { return PageFlag(p, PG_private_2); }

extern "C" {
extern fscache_cookie fscache_fsdef_index;

int __fscache_register_netfs(fscache_netfs* netfs);
void __fscache_unregister_netfs(fscache_netfs* netfs);
fscache_cache_tag* __fscache_lookup_cache_tag(const char* name);
void __fscache_release_cache_tag(fscache_cache_tag* tag);

fscache_cookie* __fscache_acquire_cookie(fscache_cookie* parent, const fscache_cookie_def* def,
                                         void* netfs_data, bool enable);
void __fscache_relinquish_cookie(fscache_cookie* cookie, bool retire);
void __fscache_enable_cookie(fscache_cookie* cookie, bool (*can_enable)(void* data), void* data);
void __fscache_disable_cookie(fscache_cookie* cookie, bool invalidate);
void __fscache_update_cookie(fscache_cookie* cookie);
void __fscache_invalidate(fscache_cookie* cookie);
void __fscache_wait_on_invalidate(fscache_cookie* cookie);
int __fscache_check_consistency(fscache_cookie* cookie);
int __fscache_attr_changed(fscache_cookie* cookie);

int __fscache_read_or_alloc_page(fscache_cookie* cookie, page* p, fscache_rw_complete_t end_io,
                                 void* context, gfp_t gfp);
int __fscache_read_or_alloc_pages(fscache_cookie* cookie, address_space* mapping, list_link* pages,
                                  unsigned* nr_pages, fscache_rw_complete_t end_io, void* context,
                                  gfp_t gfp);
int __fscache_alloc_page(fscache_cookie* cookie, page* p, gfp_t gfp);
void __fscache_readpages_cancel(fscache_cookie* cookie, list_link* pages);
int __fscache_write_page(fscache_cookie* cookie, page* p, gfp_t gfp);
void __fscache_uncache_page(fscache_cookie* cookie, page* p);
bool __fscache_check_page_write(fscache_cookie* cookie, page* p);
void __fscache_wait_on_page_write(fscache_cookie* cookie, page* p);
bool __fscache_maybe_release_page(fscache_cookie* cookie, page* p, gfp_t gfp);
void __fscache_uncache_all_inode_pages(fscache_cookie* cookie, inode* i);
// For a now_uncached callback: clears the cache mark of every page of the
// mapping (the cache that held them is gone).
void fscache_clear_page_marks(address_space* mapping);
}
