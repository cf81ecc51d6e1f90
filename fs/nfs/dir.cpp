// Directories: lookup and dentry revalidation, creating, linking, renaming
// and removing names, readdir from the server in batches that continue by
// cookie, and permission checks answered from the per-inode access cache.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/swap.h>
#include <ulvek/mm.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "../libfs.h"
#include "internal.h"

namespace nfs {

// One remembered ACCESS answer for one user.
struct nfs_access_cache {
    list_link link;
    unsigned long jiffies_at;
    u32 uid, gid;
    int mask;
};

namespace {

// ---- dentry verifiers: the parent's change counter when last checked ----

void set_verifier(dentry* d, inode* dir) { d->d_time = NFS_I(dir)->dir_change_counter; }
bool verifier_ok(dentry* d, inode* dir) { return d->d_time == NFS_I(dir)->dir_change_counter; }

bool neg_cache_allowed(inode* dir) {
    return !(NFS_SERVER(dir)->mount_flags & MF_LOOKUP_CACHE_NONEG);
}

int nfs_lookup_revalidate(dentry* d, unsigned flags) {
    if (flags & WALK_RCU) return -ECHILD;
    dentry* parent = dget_parent(d);
    inode* dir = parent->d_inode;
    inode* i = d->d_inode;
    nfs_server* server = NFS_SERVER(dir);
    int ret = 0;
    nfs_inc_stats(server, EV_DENTRY_REVAL);
    if (!i) {
        // A negative entry stays while the directory has not changed.
        if (neg_cache_allowed(dir) && !(server->mount_flags & MF_LOOKUP_CACHE_NONE) &&
            nfs_revalidate_inode(server, dir) == 0 && verifier_ok(d, dir) &&
            !(NFS_I(dir)->validity & STALE_DATA))
            ret = 1;
        dput(parent);
        return ret;
    }
    if (is_bad_inode(i) || NFS_STALE(i)) {
        dput(parent);
        return 0;
    }
    if (!(server->mount_flags & MF_LOOKUP_CACHE_NONE) && verifier_ok(d, dir) &&
        nfs_revalidate_inode(server, dir) == 0 && verifier_ok(d, dir) && !(flags & WALK_REVAL)) {
        ret = nfs_revalidate_inode(server, i) == 0;
        dput(parent);
        return ret;
    }
    nfs_fh* fh = nfs_alloc_fhandle();
    nfs_fattr* f = nfs_alloc_fattr();
    ret = -ENOMEM;
    if (fh && f) {
        const int err = NFS_PROTO(dir)->lookup(dir, &d->d_name, fh, f);
        if (err == 0 && fh_equal(fh, NFS_FH(i)) && nfs_refresh_inode(i, f) == 0) {
            set_verifier(d, dir);
            ret = 1;
        } else {
            ret = (err == -ENOMEM) ? err : 0;
        }
    }
    kfree(fh);
    nfs_free_fattr(f);
    dput(parent);
    return ret;
}

int nfs_dentry_delete(const dentry* d) {
    if (d->d_flags & DCACHE_NFSFS_RENAMED) return 1;
    return 0;
}

// ---- readdir ----

// Where an open directory's listing continues: position and cookie.
struct nfs_dir_ctx {
    loff_t pos;
    u64 cookie;
    bool eof;
};

constexpr unsigned READDIR_PAGES = 8;

int nfs_opendir(inode* i, file* f) {
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_OPEN);
    auto* c = static_cast<nfs_dir_ctx*>(kzalloc(sizeof(nfs_dir_ctx), GFP_KERNEL));
    if (!c) return -ENOMEM;
    c->pos = 2;
    f->private_data = c;
    return 0;
}

int nfs_closedir(inode*, file* f) {
    kfree(f->private_data);
    return 0;
}

// Puts a READDIRPLUS entry's handle and attributes into the caches.
void prime_dcache(dentry* parent, nfs_dir_entry* e) {
    if (!(e->fattr->present & ATTR_HAS_FILEID) || e->fh->length == 0) return;
    if (e->name_len == 1 && e->name[0] == '.') return;
    if (e->name_len == 2 && e->name[0] == '.' && e->name[1] == '.') return;
    qstr q = QSTR_INIT(e->name, e->name_len);
    q.hash = full_name_hash(reinterpret_cast<const unsigned char*>(e->name), e->name_len);
    dentry* d = d_lookup(parent, &q);
    if (d) {
        inode* i = d->d_inode;
        if (i && fh_equal(e->fh, NFS_FH(i)) && NFS_I(i)->file_id == e->fattr->file_id) {
            ignore_result(nfs_refresh_inode(i, e->fattr));
            set_verifier(d, parent->d_inode);
        }
        dput(d);
        return;
    }
    d = d_alloc(parent, &q);
    if (!d) return;
    inode* i = nfs_fhget(parent->d_sb, e->fh, e->fattr);
    if (IS_ERR(i)) {
        dput(d);
        return;
    }
    dentry* alias = d_splice_alias(i, d);
    if (IS_ERR(alias)) {
        dput(d);
        return;
    }
    set_verifier(alias ? alias : d, parent->d_inode);
    if (alias) dput(alias);
    dput(d);
}

int nfs_readdir(file* f, readdir_ctx* ctx) {
    dentry* dd = f->f_path.dentry;
    inode* dir = dd->d_inode;
    nfs_server* server = NFS_SERVER(dir);
    auto* c = static_cast<nfs_dir_ctx*>(f->private_data);
    nfs_inc_stats(server, EV_VFS_GETDENTS);
    if (!dir_emit_dots(f, ctx)) return 0;
    int err = nfs_revalidate_mapping(dir, dir->i_mapping);
    if (err < 0) return err;
    // A seek elsewhere than where the last batch ended lists from the
    // start and skips to the position.
    if (ctx->pos != c->pos) {
        c->pos = 2;
        c->cookie = 0;
        c->eof = false;
    }
    page* pages[READDIR_PAGES] = {};
    nfs_fh* fh = nfs_alloc_fhandle();
    nfs_fattr* fattr = nfs_alloc_fattr();
    err = -ENOMEM;
    if (!fh || !fattr) goto out;
    for (auto& p : pages) {
        p = alloc_page(GFP_KERNEL);
        if (!p) goto out;
    }
    err = 0;
    while (!c->eof) {
        const bool plus = (server->caps & CAP_READDIRPLUS) != 0;
        const u32 count = min(server->dtsize, static_cast<u32>(READDIR_PAGES * PAGE_SIZE));
        const int n = NFS_PROTO(dir)->readdir(dd, c->cookie, pages, count, plus);
        if (n < 0) {
            if (n == -ENOTSUPP && plus) {
                server->caps &= ~CAP_READDIRPLUS;
                continue;
            }
            err = n;
            break;
        }
        xdr_buf buf;
        xdr_stream xdr;
        xdr_init_decode_pages(&xdr, &buf, pages, static_cast<u32>(n));
        u8 scratch[512];
        xdr_set_scratch_buffer(&xdr, scratch, sizeof(scratch));
        nfs_dir_entry e = {};
        e.cookie = c->cookie;
        e.fh = fh;
        e.fattr = fattr;
        e.server = server;
        bool progressed = false;
        const u64 asked = c->cookie;
        for (;;) {
            const int st = NFS_PROTO(dir)->decode_dirent(&xdr, &e, plus);
            if (st == -EBADCOOKIE) {
                c->eof = true;
                break;
            }
            if (st == -EAGAIN) break;
            if (st < 0) {
                // A malformed entry ends the listing: asking again from the
                // same cookie would only bring it back.
                c->eof = true;
                err = st;
                goto out;
            }
            // An entry at the cookie we asked to list after: the server
            // goes round in circles, and asking again would never end.
            if (asked && e.cookie == asked) {
                pr_warn("NFS: directory %lu: the server repeats cookie %llu\n", dir->i_ino,
                             static_cast<unsigned long long>(asked));
                c->eof = true;
                err = -ELOOP;
                goto out;
            }
            progressed = true;
            if (plus) prime_dcache(dd, &e);
            const bool dot = (e.name_len == 1 && e.name[0] == '.') ||
                             (e.name_len == 2 && e.name[0] == '.' && e.name[1] == '.');
            if (!dot) {
                if (c->pos >= ctx->pos) {
                    if (!dir_emit(ctx, e.name, static_cast<int>(e.name_len), nfs_compat_user_ino64(e.file_id),
                                  e.d_type)) {
                        // The reader's buffer is full: this entry comes first next time.
                        c->cookie = e.prev_cookie;
                        goto out;
                    }
                    ctx->pos++;
                }
                c->pos++;
            }
            c->cookie = e.cookie;
        }
        // A batch that held no entry and no end marker would loop for ever.
        if (!progressed && !c->eof) break;
    }
out:
    c->pos = ctx->pos;
    for (auto* p : pages)
        if (p) __free_page(p);
    kfree(fh);
    nfs_free_fattr(fattr);
    return err;
}

loff_t nfs_llseek_dir(file* f, loff_t offset, int whence) { return generic_file_llseek(f, offset, whence); }

int nfs_fsync_dir(file*, loff_t, loff_t, int) { return 0; }

// ---- symbolic links ----

const char* nfs_follow_link(dentry* d, void** cookie) {
    inode* i = d->d_inode;
    int err = nfs_revalidate_mapping(i, i->i_mapping);
    if (err) return static_cast<const char*>(ERR_PTR(err));
    page* p = alloc_page(GFP_KERNEL);
    if (!p) return static_cast<const char*>(ERR_PTR(-ENOMEM));
    err = NFS_PROTO(i)->readlink(i, p, 0, PAGE_SIZE);
    if (err < 0) {
        __free_page(p);
        return static_cast<const char*>(ERR_PTR(err));
    }
    *cookie = p;
    return static_cast<const char*>(page_address(p));
}

void nfs_put_link(inode*, void* cookie) { __free_page(static_cast<page*>(cookie)); }

// Every cached answer counts against one limit; inodes holding answers are
// listed oldest-shrunk first, so that the limit and the shrinker take the
// least recently used answer of one inode after another.
LIST_HEAD(access_lru_list);
DEFINE_SPINLOCK(access_lru_lock);  // guards: access_lru_list and the inodes' access_inode_link
atomic_t access_nr_entries;

void free_access_entries(list_link* head) {
    nfs_access_cache *e, *n;
    list_for_each_entry_safe(e, n, head, link) {
        list_del(&e->link);
        kfree(e);
        atomic_dec(&access_nr_entries);
    }
}

// Frees up to `count` entries, one from each inode in list order.
unsigned long access_cache_scan(unsigned long count) {
    LIST_HEAD(freed);
    unsigned long n = 0;
    spin_lock(&access_lru_lock);
    while (n < count && !list_empty(&access_lru_list)) {
        nfs_inode* ni = list_first_entry(&access_lru_list, nfs_inode, access_inode_link);
        inode* i = &ni->base_inode;
        spin_lock(&i->i_lock);
        if (!list_empty(&ni->access_entries)) {
            list_move(ni->access_entries.next, &freed);
            n++;
        }
        if (list_empty(&ni->access_entries)) {
            list_del_init(&ni->access_inode_link);
            clear_bit(NI_ACCESS_LRU_LISTED, &ni->state_bits);
        } else {
            list_move_tail(&ni->access_inode_link, &access_lru_list);
        }
        spin_unlock(&i->i_lock);
    }
    spin_unlock(&access_lru_lock);
    free_access_entries(&freed);
    return n;
}

unsigned long access_cache_count(shrinker*, shrink_request*) {
    const unsigned long n = static_cast<unsigned long>(atomic_read(&access_nr_entries));
    const unsigned long pressure = static_cast<unsigned long>(sysctl_vfs_cache_pressure);
    return (n / 100) * pressure + ((n % 100) * pressure) / 100;
}

unsigned long access_cache_shrink(shrinker*, shrink_request* sc) {
    if ((sc->gfp_mask & GFP_KERNEL) != GFP_KERNEL) return SHRINK_STOP;
    return access_cache_scan(sc->scan_target);
}

// A fresh answer for the user, most recently used last.
bool access_get_cached(inode* i, const cred* c, int* mask) {
    nfs_inode* ni = NFS_I(i);
    if (ni->validity & STALE_ACCESS) nfs_access_zap_cache(i);  // permissions changed on the server
    bool found = false;
    nfs_access_cache* stale = nullptr;
    spin_lock(&i->i_lock);
    nfs_access_cache* e;
    list_for_each_entry(e, &ni->access_entries, link) {
        if (e->uid != c->fsuid || e->gid != c->fsgid) continue;
        if (!nfs_attribute_timeout(i) || jiffies_within(jiffies, e->jiffies_at, ni->attr_timeout)) {
            *mask = e->mask;
            found = true;
            list_move_tail(&e->link, &ni->access_entries);
        } else {
            list_del(&e->link);
            stale = e;
        }
        break;
    }
    spin_unlock(&i->i_lock);
    if (stale) {
        kfree(stale);
        atomic_dec(&access_nr_entries);
    }
    return found;
}

void access_add_cache(inode* i, const cred* c, int mask) {
    auto* ne = static_cast<nfs_access_cache*>(kmalloc(sizeof(nfs_access_cache), GFP_KERNEL));
    if (!ne) return;  // answered, just not remembered
    ne->jiffies_at = jiffies;
    ne->uid = c->fsuid;
    ne->gid = c->fsgid;
    ne->mask = mask;
    nfs_inode* ni = NFS_I(i);
    nfs_access_cache* drop = nullptr;
    spin_lock(&i->i_lock);
    nfs_access_cache* e;
    list_for_each_entry(e, &ni->access_entries, link) {
        if (e->uid == ne->uid && e->gid == ne->gid) {
            list_del(&e->link);
            drop = e;
            break;
        }
    }
    list_add_tail(&ne->link, &ni->access_entries);
    spin_unlock(&i->i_lock);
    if (drop)
        kfree(drop);
    else
        atomic_inc(&access_nr_entries);
    if (!test_bit(NI_ACCESS_LRU_LISTED, &ni->state_bits)) {
        spin_lock(&access_lru_lock);
        if (!test_and_set_bit(NI_ACCESS_LRU_LISTED, &ni->state_bits))
            list_add_tail(&ni->access_inode_link, &access_lru_list);
        spin_unlock(&access_lru_lock);
    }
    const long n = atomic_read(&access_nr_entries);
    if (n >= 0 && static_cast<unsigned long>(n) > nfs_access_max_cachesize)
        access_cache_scan(min(static_cast<unsigned long>(n) - nfs_access_max_cachesize, 100UL));
}

int nfs_do_access(inode* i, const cred* c, int mask) {
    const int want = mask & (PERM_READ | PERM_WRITE | PERM_EXEC);
    int granted;
    if (!access_get_cached(i, c, &granted)) {
        if (mask & PERM_NOT_BLOCK) return -ECHILD;
        nfs_inc_stats(NFS_SERVER(i), EV_VFS_ACCESS);
        granted = PERM_READ | PERM_WRITE | PERM_EXEC;
        const int err = NFS_PROTO(i)->access(i, c, &granted);
        if (err) {
            if (err == -ESTALE) {
                nfs_zap_caches(i);
                if (!S_ISDIR(i->i_mode)) set_bit(NI_STALE, &NFS_I(i)->state_bits);
            }
            return err;
        }
        access_add_cache(i, c, granted);
    }
    return (want & ~granted) ? -EACCES : 0;
}

}  // namespace

void nfs_access_zap_cache(inode* i) {
    nfs_inode* ni = NFS_I(i);
    if (!test_bit(NI_ACCESS_LRU_LISTED, &ni->state_bits)) {
        spin_lock(&i->i_lock);
        ni->validity &= ~STALE_ACCESS;
        spin_unlock(&i->i_lock);
        return;
    }
    LIST_HEAD(freed);
    spin_lock(&access_lru_lock);
    if (test_and_clear_bit(NI_ACCESS_LRU_LISTED, &ni->state_bits)) list_del_init(&ni->access_inode_link);
    spin_lock(&i->i_lock);
    list_splice_init(&ni->access_entries, &freed);
    ni->validity &= ~STALE_ACCESS;
    spin_unlock(&i->i_lock);
    spin_unlock(&access_lru_lock);
    free_access_entries(&freed);
}

unsigned long nfs_access_max_cachesize = 0xFFFFFFFF;
module_param_prefixed(nfs, nfs_access_max_cachesize, nfs_access_max_cachesize, ulong, 0644);

shrinker nfs_access_shrinker = {
    .count_items = access_cache_count,
    .scan_items = access_cache_shrink,
    .seek_cost = DEFAULT_SEEKS,
    .batch = 0,
    .flags = 0,
    .list = {},
    .deferred_count = nullptr,
};

int nfs_permission(inode* i, int mask) {
    const cred* c = current_cred();
    if ((mask & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0) return 0;
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_ACCESS);
    if ((mask & (PERM_WRITE)) && IS_RDONLY(i) && (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)))
        return -EROFS;
    // Only opens, exec, access() and directory searches ask the server.
    switch (i->i_mode & S_IFMT) {
    case S_IFLNK: return 0;
    case S_IFREG:
        if ((mask & PERM_OPEN) || (mask & PERM_EXEC) || (mask & PERM_ACCESS)) break;
        return 0;
    case S_IFDIR:
        break;
    default:
        return generic_permission(i, mask);
    }
    if (!NFS_PROTO(i)->access) return generic_permission(i, mask);
    int res = nfs_do_access(i, c, mask);
    if (res == -ECHILD) return res;
    if (res == 0 && (mask & PERM_EXEC) && S_ISREG(i->i_mode) && !(i->i_mode & 0111)) res = -EACCES;
    return res;
}

int nfs_instantiate(dentry* d, nfs_fh* fh, nfs_fattr* f) {
    dentry* parent = dget_parent(d);
    inode* dir = parent->d_inode;
    int err = 0;
    if (d->d_inode) goto out;
    if (fh->length == 0) {
        err = NFS_PROTO(dir)->lookup(dir, &d->d_name, fh, f);
        if (err) goto out_err;
    }
    if (!(f->present & ATTR_BASIC_SET)) {
        err = NFS_PROTO(dir)->getattr(NFS_SERVER(dir), fh, f);
        if (err < 0) goto out_err;
    }
    {
        inode* i = nfs_fhget(d->d_sb, fh, f);
        if (IS_ERR(i)) {
            err = static_cast<int>(PTR_ERR(i));
            goto out_err;
        }
        d_add(d, i);
        set_verifier(d, dir);
    }
    dput(parent);
    return 0;
out_err:
    nfs_zap_caches(dir);
    d_drop(d);
out:
    dput(parent);
    return err;
}

dentry* nfs_lookup(inode* dir, dentry* d, unsigned) {
    nfs_server* server = NFS_SERVER(dir);
    nfs_inc_stats(server, EV_VFS_LOOKUP);
    if (d->d_name.len > server->namlen) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
    nfs_fh* fh = nfs_alloc_fhandle();
    nfs_fattr* f = nfs_alloc_fattr();
    dentry* res = static_cast<dentry*>(ERR_PTR(-ENOMEM));
    if (fh && f) {
        const int err = NFS_PROTO(dir)->lookup(dir, &d->d_name, fh, f);
        if (err == -ENOENT) {
            res = nullptr;
            d_add(d, nullptr);
            set_verifier(d, dir);
        } else if (err) {
            res = static_cast<dentry*>(ERR_PTR(err));
        } else {
            inode* i = nfs_fhget(d->d_sb, fh, f);
            if (IS_ERR(i)) {
                res = static_cast<dentry*>(static_cast<void*>(i));
            } else {
                res = d_splice_alias(i, d);
                if (!IS_ERR(res)) set_verifier(res ? res : d, dir);
            }
        }
    }
    kfree(fh);
    nfs_free_fattr(f);
    return res;
}

int nfs_create(inode* dir, dentry* d, u16 mode, bool excl) {
    iattr a = {};
    a.ia_mode = mode;
    a.ia_valid = ATTR_MODE;
    const int err = NFS_PROTO(dir)->create(dir, d, &a, excl ? O_EXCL : 0);
    if (err) d_drop(d);
    return err;
}

int nfs_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev) {
    iattr a = {};
    a.ia_mode = mode;
    a.ia_valid = ATTR_MODE;
    const int err = NFS_PROTO(dir)->mknod(dir, d, &a, rdev);
    if (err) d_drop(d);
    return err;
}

int nfs_mkdir(inode* dir, dentry* d, u16 mode) {
    iattr a = {};
    a.ia_mode = static_cast<u16>(mode | S_IFDIR);
    a.ia_valid = ATTR_MODE;
    const int err = NFS_PROTO(dir)->mkdir(dir, d, &a);
    if (err) d_drop(d);
    return err;
}

int nfs_rmdir(inode* dir, dentry* d) {
    const int err = NFS_PROTO(dir)->rmdir(dir, &d->d_name);
    if (d->d_inode) {
        if (err == 0) clear_nlink(d->d_inode);
        else if (err == -ENOENT) nfs_zap_caches(d->d_inode);
    }
    return err;
}

int nfs_safe_remove(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    const int err = NFS_PROTO(dir)->remove(dir, &d->d_name);
    if (i && err == 0) {
        spin_lock(&i->i_lock);
        if (i->i_nlink > 0) drop_nlink(i);
        nfs_set_cache_invalid(i, STALE_ATTRS);
        spin_unlock(&i->i_lock);
    } else if (i && err == -ENOENT) {
        nfs_zap_caches(i);
    }
    return err;
}

int nfs_unlink(inode* dir, dentry* d) {
    // A file still open somewhere is renamed instead and removed at its
    // last close, so that it stays readable meanwhile.
    spin_lock(&d->d_lock);
    const bool busy = d_count(d) > 1;
    spin_unlock(&d->d_lock);
    if (busy && d->d_inode && S_ISREG(d->d_inode->i_mode)) {
        if (nfs_sillyrename(dir, d) == 0) return 0;
    }
    const int err = nfs_safe_remove(dir, d);
    if (err == 0) set_verifier(d, dir);
    return err;
}

int nfs_symlink(inode* dir, dentry* d, const char* target) {
    const size_t len = strlen(target);
    if (len > PAGE_SIZE) return -ENAMETOOLONG;
    page* p = alloc_page(GFP_KERNEL);
    if (!p) return -ENOMEM;
    memcpy(page_address(p), target, len);
    if (len < PAGE_SIZE) memset(static_cast<u8*>(page_address(p)) + len, 0, PAGE_SIZE - len);
    iattr a = {};
    a.ia_mode = S_IFLNK | 0777;
    a.ia_valid = ATTR_MODE;
    const int err = NFS_PROTO(dir)->symlink(dir, d, p, static_cast<u32>(len), &a);
    __free_page(p);
    if (err) d_drop(d);
    return err;
}

int nfs_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    d_drop(d);
    const int err = NFS_PROTO(dir)->link(i, dir, &d->d_name);
    if (err == 0) {
        ihold(i);
        d_add(d, i);
    }
    return err;
}

int nfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags) {
    if (flags) return -EINVAL;
    inode* target = new_d->d_inode;
    if (target && !S_ISDIR(target->i_mode)) {
        spin_lock(&new_d->d_lock);
        const bool busy = d_count(new_d) > 2;
        spin_unlock(&new_d->d_lock);
        // An open target survives under a temporary name.
        if (busy) {
            const int err = nfs_sillyrename(new_dir, new_d);
            if (err) return err;
            target = nullptr;
        }
    }
    if (S_ISREG(old_d->d_inode->i_mode)) ignore_result(nfs_wb_all(old_d->d_inode));
    const int err = NFS_PROTO(old_dir)->rename(old_dir, &old_d->d_name, new_dir, &new_d->d_name);
    if (err == 0) {
        if (target) {
            spin_lock(&target->i_lock);
            if (target->i_nlink) drop_nlink(target);
            nfs_set_cache_invalid(target, STALE_ATTRS);
            spin_unlock(&target->i_lock);
        }
        nfs_set_cache_invalid(old_d->d_inode, STALE_ATTRS);
        set_verifier(new_d, new_dir);
    } else if (err == -ENOENT) {
        nfs_zap_caches(old_dir);
    }
    return err;
}

// A mount's root keeps the device name its server paths start with.
void nfs_d_release(dentry* d) { kfree(d->d_fsdata); }

const dentry_operations nfs_dentry_operations = {
    .d_revalidate = nfs_lookup_revalidate,
    .d_delete = nfs_dentry_delete,
    .d_release = nfs_d_release,
    .d_iput = nfs_dentry_iput,
    .d_automount = nfs_d_automount,
};

const file_operations nfs_dir_operations = {
    .llseek = nfs_llseek_dir,
    .read = generic_read_dir,
    .iterate = nfs_readdir,
    .open = nfs_opendir,
    .release = nfs_closedir,
    .fsync = nfs_fsync_dir,
};

const address_space_ops nfs_dir_aops = {};

const inode_operations nfs_symlink_inode_operations = {
    .follow_link = nfs_follow_link,
    .readlink = generic_readlink,
    .put_link = nfs_put_link,
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
};

}  // namespace nfs
