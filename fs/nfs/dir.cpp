// Directories: lookup and dentry revalidation, creating, linking, renaming
// and removing names, listings kept in the directory's page cache, and
// permission checks answered from the per-inode access cache.
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/swap.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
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

// One remembered ACCESS answer for one RPC credential: the server decides
// by the whole identity, supplementary groups included.
struct nfs_access_cache {
    list_link link;
    unsigned long fetched_at;  // when the ACCESS call that gave it started
    rpc_cred* holder_cred;     // a reference
    int mask;
};

namespace {

// ---- dentry verifiers: the parent's change counter when last checked ----

void set_verifier(dentry* d, inode* dir) { d->d_time = NFS_I(dir)->dir_change_counter; }
bool verifier_ok(dentry* d, inode* dir) { return d->d_time == NFS_I(dir)->dir_change_counter; }

bool neg_cache_allowed(inode* dir) {
    return !(NFS_SERVER(dir)->mount_flags & MF_LOOKUP_CACHE_NONEG);
}

// The stamp still names the directory as it is: the directory's own
// attributes are checked, which may bump its counter.
bool nfs_check_verifier(dentry* d, inode* dir) {
    if (IS_ROOT(d)) return true;
    nfs_server* server = NFS_SERVER(dir);
    if (server->mount_flags & MF_LOOKUP_CACHE_NONE) return false;
    if (!verifier_ok(d, dir)) return false;
    if (nfs_revalidate_inode(server, dir) != 0) return false;
    return verifier_ok(d, dir);
}

// A name found wrong: the directory's attributes and listing are looked at
// again.
void nfs_mark_dir_for_revalidate(inode* dir) {
    nfs_set_cache_invalid(dir, STALE_ATTRS | STALE_ACCESS | STALE_DATA | RECHECK_PAGECACHE);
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
        // An open that creates looks the name up itself.
        if (flags & WALK_CREATE) ret = 1;
        else if (neg_cache_allowed(dir) && nfs_check_verifier(d, dir) && !(NFS_I(dir)->validity & STALE_DATA))
            ret = 1;
        dput(parent);
        return ret;
    }
    if (is_bad_inode(i)) goto out_bad;
    // Under a read delegation no other client changes the file.
    if (NFS_PROTO(i)->have_delegation && NFS_PROTO(i)->have_delegation(i, FMODE_READ)) {
        set_verifier(d, dir);
        goto out_valid;
    }
    if (!((flags & WALK_EXCL) && NFS_PROTO(dir)->version >= 3) && nfs_check_verifier(d, dir)) {
        if (i->i_flags & S_AUTOMOUNT) goto out_valid;
        // Close-to-open: an open sees what another client's last close
        // left; a file gone or unlinked there sends the name to LOOKUP.
        // (A directory's listing keeps to its attribute time-out.)
        const bool cto = (flags & WALK_OPEN) && !(server->mount_flags & MF_NOCTO) && S_ISREG(i->i_mode);
        // Otherwise the attributes are brought up to date only once they
        // expired, so that a stat after the walk finds them fresh.
        const int err = (flags & WALK_REVAL || cto) ? __nfs_revalidate_inode(server, i)
                                                    : nfs_revalidate_inode(server, i);
        if (err != 0 || i->i_nlink == 0) {
            nfs_zap_caches(dir);
            goto out_bad;
        }
        goto out_valid;
    }
    if (NFS_STALE(i)) goto out_bad;
    {
        nfs_fh* fh = nfs_alloc_fhandle();
        nfs_fattr* f = nfs_alloc_fattr();
        int err = -ENOMEM;
        if (fh && f) err = NFS_PROTO(dir)->lookup(dir, &d->d_name, fh, f);
        const bool same = err == 0 && fh_equal(fh, NFS_FH(i)) && nfs_refresh_inode(i, f) == 0;
        kfree(fh);
        nfs_free_fattr(f);
        if (err == -ENOMEM) {
            // Nothing learned: the name stays as it was.
            dput(parent);
            return err;
        }
        if (!same) goto out_bad;
        set_verifier(d, dir);
    }
out_valid:
    // Names of the directory are being looked at one by one (ls -l):
    // the rest of its listing brings their attributes along.
    set_bit(NI_USE_READDIRPLUS, &NFS_I(dir)->state_bits);
    dput(parent);
    return 1;
out_bad:
    nfs_mark_dir_for_revalidate(dir);
    if (S_ISDIR(i->i_mode)) {
        nfs_zap_caches(i);
        // A tree's root cannot be looked up again under another name.
        if (IS_ROOT(d)) goto out_valid;
    }
    dput(parent);
    return 0;
}

// Version 4's OPEN brings the file's attributes itself: an open's walk
// trusts the cached name and leaves the checking to it. A walk retried
// after a stale handle asks the server again.
int nfs4_lookup_revalidate(dentry* d, unsigned flags) {
    if (!(flags & WALK_OPEN) || (flags & (WALK_DIRECTORY | WALK_REVAL)) || d_mountpoint(d))
        return nfs_lookup_revalidate(d, flags);
    inode* i = d->d_inode;
    if (i) {
        if (S_ISREG(i->i_mode) && !(flags & WALK_EXCL)) return 1;
        return nfs_lookup_revalidate(d, flags);
    }
    if (flags & WALK_CREATE) return 1;
    if (flags & WALK_RCU) return -ECHILD;
    dentry* parent = dget_parent(d);
    inode* dir = parent->d_inode;
    const int ret = neg_cache_allowed(dir) && nfs_check_verifier(d, dir);
    dput(parent);
    return ret;
}

// Dropped at its last reference: a name about to go (silly-renamed), one
// whose file the server no longer knows, and every name of a mount going away.
int nfs_dentry_delete(const dentry* d) {
    if (d->d_flags & DCACHE_NFSFS_RENAMED) return 1;
    if (d->d_inode && NFS_STALE(d->d_inode)) return 1;
    if (!(d->d_sb->s_flags & MS_ACTIVE)) return 1;
    return 0;
}

// ---- readdir ----

// What one open of a directory remembers between getdents calls: the
// cookie of the next entry (0: find it by position) and what the loop
// detection has seen.
struct nfs_dir_cursor {
    list_link inode_link;  // on the directory's open_contexts: it is open
    rpc_cred* opener_cred;  // listings run as the opener
    u32 attr_generation;
    u64 next_cookie;
    s8 repeat_state;  // 0 none, -1 a cookie came back once, 1 entries returned since
};

// The directory's page cache holds its listing as arrays of fixed slots,
// names kept apart, so that a position maps to a page and slot by
// counting. Positions 0 and 1 are "." and ".."; array entry n is at
// position n + 2 (the server's own "." and ".." are not kept).
struct dir_cache_slot {
    u64 resume_cookie;  // the cookie that precedes the entry
    u64 file_id;
    u32 name_hash, name_length;
    char* name_copy;
    u8 entry_type;
};
struct dir_cache_page {
    s32 entry_count;
    s32 end_entry;  // -1 while the directory's end is not in this page
    u64 tail_cookie;
    dir_cache_slot slots[];
};
constexpr s32 DIR_CACHE_SLOTS = 102;
static_assert(sizeof(dir_cache_page) + DIR_CACHE_SLOTS * sizeof(dir_cache_slot) <= PAGE_SIZE);
constexpr loff_t DOTS = 2;

dir_cache_page* dir_array(page* p) { return static_cast<dir_cache_page*>(page_address(p)); }

void clear_array(page* p) {
    dir_cache_page* a = dir_array(p);
    for (s32 i = 0; i < a->entry_count; i++) kfree(a->slots[i].name_copy);
    a->entry_count = 0;
}

// freepage: the names leave with the page.
void nfs_readdir_clear_array(page* p) { clear_array(p); }

// One getdents call's walk through the cached pages.
struct readdir_walk {
    file* f;
    page* pg;
    readdir_ctx* ctx;
    unsigned long index;
    nfs_dir_cursor* cur;
    u64 page_start_cookie;
    s64 page_first_entry;
    unsigned long timestamp;
    u32 gencount;
    s32 start_slot;
    bool use_plus, at_end;
};

constexpr unsigned READDIR_PAGES = 8;

int nfs_opendir(inode* i, file* f) {
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_OPEN);
    rpc_cred* cred = rpc_lookup_cred();
    if (IS_ERR(cred)) return static_cast<int>(PTR_ERR(cred));
    auto* c = static_cast<nfs_dir_cursor*>(kzalloc(sizeof(nfs_dir_cursor), GFP_KERNEL));
    if (!c) {
        put_rpccred(cred);
        return -ENOMEM;
    }
    c->opener_cred = cred;
    c->attr_generation = NFS_I(i)->attr_generation;
    spin_lock(&i->i_lock);
    list_add(&c->inode_link, &NFS_I(i)->open_contexts);
    spin_unlock(&i->i_lock);
    f->private_data = c;
    // The root of a mount is looked at once: nothing revalidated it on the way.
    if (f->f_path.dentry == f->f_path.mnt->mnt_root) ignore_result(__nfs_revalidate_inode(NFS_SERVER(i), i));
    return 0;
}

int nfs_closedir(inode* i, file* f) {
    auto* c = static_cast<nfs_dir_cursor*>(f->private_data);
    spin_lock(&i->i_lock);
    list_del(&c->inode_link);
    spin_unlock(&i->i_lock);
    put_rpccred(c->opener_cred);
    kfree(c);
    return 0;
}

}  // namespace

// A stat that had to ask the server for a file of a directory being
// listed: the next listing fetches the attributes along (READDIRPLUS).
void nfs_force_use_readdirplus(inode* dir) {
    spin_lock(&dir->i_lock);
    const bool open = !list_empty(&NFS_I(dir)->open_contexts);
    spin_unlock(&dir->i_lock);
    if (!open) return;
    set_bit(NI_USE_READDIRPLUS, &NFS_I(dir)->state_bits);
    nfs_zap_mapping(dir, dir->i_mapping);
}

namespace {

bool is_dot_name(const char* n, u32 len) { return (len == 1 && n[0] == '.') || (len == 2 && n[0] == '.' && n[1] == '.'); }

// Puts a READDIRPLUS entry's handle and attributes into the caches.
void prime_dcache(dentry* parent, nfs_dir_entry* e) {
    nfs_fattr* fa = e->fattr;
    if ((fa->present & (ATTR_HAS_FSID | ATTR_HAS_FILEID)) != (ATTR_HAS_FSID | ATTR_HAS_FILEID)) return;
    if (e->fh->length == 0 || is_dot_name(e->name, e->name_len)) return;
    inode* dir = parent->d_inode;
    qstr q = QSTR_INIT(e->name, e->name_len);
    q.hash = full_name_hash(reinterpret_cast<const unsigned char*>(e->name), e->name_len);
    dentry* d = d_lookup(parent, &q);
    if (d) {
        const nfs_server* s = NFS_SB(d->d_sb);
        // Another file system of the server is mounted there: not ours to touch.
        if (fa->fs_id.major_id != s->fsid.major || fa->fs_id.minor_id != s->fsid.minor) {
            dput(d);
            return;
        }
        inode* i = d->d_inode;
        if (i && (NFS_I(i)->file_id == fa->file_id || fh_equal(e->fh, NFS_FH(i)))) {
            set_verifier(d, dir);
            ignore_result(nfs_refresh_inode(i, fa));
            dput(d);
            return;
        }
        d_invalidate(d);
        dput(d);
    }
    d = d_alloc(parent, &q);
    if (!d) return;
    inode* i = nfs_fhget(parent->d_sb, e->fh, fa);
    if (IS_ERR(i)) {
        dput(d);
        return;
    }
    dentry* alias = d_splice_alias(i, d);
    if (IS_ERR(alias)) {
        dput(d);
        return;
    }
    set_verifier(alias ? alias : d, dir);
    if (alias) dput(alias);
    dput(d);
}

void report_loop(file* f, const char* name, u32 len, u64 cookie) {
    if (__printk_ratelimit(__func__))
        pr_notice("NFS: directory %pD2 contains a readdir loop.Please contact your server vendor.  "
                  "The file: %.*s has duplicate cookie %llu\n",
                  f, static_cast<int>(len), name, static_cast<unsigned long long>(cookie));
}

int array_append(dir_cache_page* a, const nfs_dir_entry* e) {
    if (a->entry_count >= DIR_CACHE_SLOTS) return -ENOSPC;
    char* name = static_cast<char*>(kmalloc(e->name_len + 1, GFP_KERNEL));
    if (!name) return -ENOMEM;
    memcpy(name, e->name, e->name_len);
    name[e->name_len] = 0;
    dir_cache_slot* s = &a->slots[a->entry_count];
    s->resume_cookie = e->prev_cookie;
    s->file_id = e->file_id;
    s->name_hash = full_name_hash(reinterpret_cast<const unsigned char*>(name), e->name_len);
    s->name_length = e->name_len;
    s->name_copy = name;
    s->entry_type = e->d_type;
    a->tail_cookie = e->cookie;
    a->entry_count++;
    return 0;
}

// Decodes one reply into the array.
int page_filler(readdir_walk* w, nfs_dir_entry* e, page** pages, u32 len, u64 asked, dir_cache_page* a) {
    page* scratch = alloc_page(GFP_KERNEL);
    if (!scratch) return -ENOMEM;
    inode* dir = w->f->f_path.dentry->d_inode;
    xdr_buf buf;
    xdr_stream xdr;
    xdr_init_decode_pages(&xdr, &buf, pages, len);
    xdr_set_scratch_buffer(&xdr, page_address(scratch), PAGE_SIZE);
    unsigned taken = 0;
    bool bad_name = false;
    int st;
    for (;;) {
        st = NFS_PROTO(dir)->decode_dirent(&xdr, e, w->use_plus);
        if (st) break;
        taken++;
        // A name that is empty or holds '/' or NUL would name another
        // place than an entry of this directory: the listing fails.
        if (!e->name_len || memchr(e->name, '/', e->name_len) || memchr(e->name, 0, e->name_len)) {
            if (__printk_ratelimit(__func__))
                pr_warn("NFS: directory %pD2: the server sent an entry name that is empty or holds '/' or NUL\n",
                        w->f);
            bad_name = true;
            st = -EIO;
            break;
        }
        // An entry at the very cookie asked for, or at the one before it
        // (cookie 0 among them, which only names the start): the next
        // request would be the same one, and the listing would never end.
        if (e->cookie == e->prev_cookie || !e->cookie || (asked && e->cookie == asked)) {
            report_loop(w->f, e->name, e->name_len, e->cookie);
            st = -EBADCOOKIE;
            e->eof = true;
            break;
        }
        e->fattr->fetch_start = w->timestamp;
        e->fattr->generation = w->gencount;
        if (w->use_plus) prime_dcache(w->f->f_path.dentry, e);
        if (is_dot_name(e->name, e->name_len)) continue;
        st = array_append(a, e);
        if (st) break;
    }
    if (st == -EAGAIN) st = 0;
    // A reply with no entry, or the end: the directory ends here. So does
    // a reply malformed after good entries, which are kept.
    if (taken == 0 && st == 0) a->end_entry = a->entry_count;
    if (st == -EBADCOOKIE && e->eof) {
        a->end_entry = a->entry_count;
        st = 0;
    } else if (st < 0 && st != -ENOSPC && st != -ENOMEM && !bad_name && taken > 0) {
        a->end_entry = a->entry_count;
        st = 0;
    }
    __free_page(scratch);
    return st;
}

// Fills one array from as many replies as it takes, starting at the
// walk's page_start_cookie.
int xdr_to_array(readdir_walk* w, page* p) {
    dentry* dd = w->f->f_path.dentry;
    inode* dir = dd->d_inode;
    nfs_server* server = NFS_SERVER(dir);
    dir_cache_page* a = dir_array(p);
    a->entry_count = 0;
    a->end_entry = -1;
    a->tail_cookie = w->page_start_cookie;
    nfs_dir_entry e = {};
    e.cookie = w->page_start_cookie;
    e.server = server;
    e.fh = nfs_alloc_fhandle();
    e.fattr = nfs_alloc_fattr();
    page* pages[READDIR_PAGES] = {};
    int st = -ENOMEM;
    if (!e.fh || !e.fattr) goto out;
    for (auto& rp : pages) {
        rp = alloc_page(GFP_KERNEL);
        if (!rp) goto out;
    }
    st = 0;
    while (a->end_entry == -1) {
        w->timestamp = jiffies;
        w->gencount = nfs_inc_attr_generation_counter();
        const u64 asked = e.cookie;
        const u32 count = min(server->dtsize, static_cast<u32>(READDIR_PAGES * PAGE_SIZE));
        const int n = NFS_PROTO(dir)->readdir(dd, w->cur->opener_cred, asked, pages, count, w->use_plus);
        if (n < 0) {
            if (n == -ENOTSUPP && w->use_plus) {
                server->caps &= ~CAP_READDIRPLUS;
                clear_bit(NI_USE_READDIRPLUS, &NFS_I(dir)->state_bits);
                w->use_plus = false;
                continue;
            }
            st = n;
            break;
        }
        st = page_filler(w, &e, pages, static_cast<u32>(n), asked, a);
        if (st == -ENOSPC) {
            st = 0;
            break;
        }
        if (st) break;
    }
out:
    for (auto* rp : pages)
        if (rp) __free_page(rp);
    kfree(e.fh);
    nfs_free_fattr(e.fattr);
    if (st) clear_array(p);
    return st;
}

// read_cache_page's filler, the page locked.
int nfs_readdir_filler(void* data, page* p) {
    auto* w = static_cast<readdir_walk*>(data);
    const int st = xdr_to_array(w, p);
    if (st) {
        unlock_page(p);
        return st;
    }
    SetPageFlag(p, PG_uptodate);
    // Pages after a fresh one came from older fills: they go.
    inode* dir = w->f->f_path.dentry->d_inode;
    if (invalidate_inode_pages2_range(dir->i_mapping, p->index + 1, ~0UL) < 0)
        nfs_zap_mapping(dir, dir->i_mapping);
    unlock_page(p);
    return 0;
}

// Looks for the cursor's place (its cookie, or by position) in one array:
// 0 found, -EAGAIN on to the next page, -EBADCOOKIE not in the cache
// (at_end set when the directory ends there), -ELOOP.
int search_array(readdir_walk* w, dir_cache_page* a) {
    nfs_dir_cursor* c = w->cur;
    if (c->next_cookie == 0) {
        const s64 d = (w->ctx->pos - DOTS) - w->page_first_entry;
        if (d < 0) {
            w->at_end = true;
            return -EBADCOOKIE;
        }
        if (d < a->entry_count) {
            c->next_cookie = a->slots[d].resume_cookie;
            w->start_slot = static_cast<s32>(d);
            return 0;
        }
        if (a->end_entry >= 0) {
            w->at_end = true;
            return -EBADCOOKIE;
        }
        return -EAGAIN;
    }
    inode* dir = w->f->f_path.dentry->d_inode;
    nfs_inode* ni = NFS_I(dir);
    for (s32 i = 0; i < a->entry_count; i++) {
        if (a->slots[i].resume_cookie != c->next_cookie) continue;
        const loff_t pos = w->page_first_entry + i + DOTS;
        if (c->attr_generation != ni->attr_generation || (ni->validity & (STALE_ATTRS | STALE_DATA)) ||
            test_bit(NI_INVALIDATING, &ni->state_bits)) {
            // The directory changed: a cookie seen again may be honest.
            c->repeat_state = 0;
            c->attr_generation = ni->attr_generation;
        } else if (pos < w->ctx->pos) {
            // A second step back after entries were returned since the
            // first is a loop, whatever the cookie: a loop of several
            // entries read into a buffer of another size comes back at a
            // different cookie each time.
            if (c->repeat_state > 0) {
                report_loop(w->f, a->slots[i].name_copy, a->slots[i].name_length, c->next_cookie);
                return -ELOOP;
            }
            c->repeat_state = -1;
        }
        w->ctx->pos = pos;
        w->start_slot = i;
        return 0;
    }
    if (a->end_entry >= 0) {
        if (c->next_cookie == a->tail_cookie) w->at_end = true;
        return -EBADCOOKIE;
    }
    return -EAGAIN;
}

int search_cache(readdir_walk* w) {
    address_space* mapping = w->f->f_path.dentry->d_inode->i_mapping;
    for (;;) {
        if (w->index == 0) {
            w->page_first_entry = 0;
            w->page_start_cookie = 0;
        }
        page* p = read_cache_page(mapping, w->index, nfs_readdir_filler, w);
        if (IS_ERR(p)) return static_cast<int>(PTR_ERR(p));
        dir_cache_page* a = dir_array(p);
        const int st = search_array(w, a);
        if (st == 0) {
            w->pg = p;
            return 0;
        }
        if (st != -EAGAIN) {
            put_page(p);
            return st;
        }
        w->page_start_cookie = a->tail_cookie;
        w->page_first_entry += a->entry_count;
        w->index++;
        put_page(p);
    }
}

// Hands the array's entries from start_slot on to the reader.
void do_filldir(readdir_walk* w, dir_cache_page* a) {
    nfs_dir_cursor* c = w->cur;
    for (s32 i = w->start_slot; i < a->entry_count; i++) {
        const dir_cache_slot* s = &a->slots[i];
        if (!dir_emit(w->ctx, s->name_copy, static_cast<int>(s->name_length), nfs_compat_user_ino64(s->file_id),
                      s->entry_type)) {
            w->at_end = true;
            return;
        }
        w->ctx->pos++;
        c->next_cookie = i + 1 < a->entry_count ? a->slots[i + 1].resume_cookie : a->tail_cookie;
        if (c->repeat_state) c->repeat_state = 1;
    }
    if (a->end_entry >= 0) w->at_end = true;
}

// A cookie no cached page holds: one fill from it into a page of our own.
int uncached_readdir(readdir_walk* w) {
    page* p = alloc_page(GFP_KERNEL);
    if (!p) return -ENOMEM;
    w->index = 0;
    w->page_start_cookie = w->cur->next_cookie;
    w->cur->repeat_state = 0;
    w->start_slot = 0;
    const int st = xdr_to_array(w, p);
    if (st == 0) {
        do_filldir(w, dir_array(p));
        clear_array(p);
    }
    __free_page(p);
    return st;
}

int readdir_ungated(file* f, readdir_ctx* ctx) {
    dentry* dd = f->f_path.dentry;
    inode* dir = dd->d_inode;
    nfs_inode* ni = NFS_I(dir);
    nfs_server* server = NFS_SERVER(dir);
    nfs_inc_stats(server, EV_VFS_GETDENTS);
    readdir_walk w = {};
    w.f = f;
    w.ctx = ctx;
    w.cur = static_cast<nfs_dir_cursor*>(f->private_data);
    w.use_plus = (server->caps & CAP_READDIRPLUS) &&
                 (test_and_clear_bit(NI_USE_READDIRPLUS, &ni->state_bits) || ctx->pos == 0);
    if (ctx->pos == 0 || nfs_attribute_cache_expired(dir) || (ni->validity & STALE_DATA)) {
        const int err = nfs_revalidate_mapping(dir, dir->i_mapping);
        if (err < 0) return err;
    }
    if (!dir_emit_dots(f, ctx)) return 0;
    int err = 0;
    while (!w.at_end) {
        err = search_cache(&w);
        if (err == -EBADCOOKIE) {
            err = 0;
            if (w.cur->next_cookie != 0 && !w.at_end) {
                err = uncached_readdir(&w);
                if (err == 0) continue;
            }
            break;
        }
        if (err == -ETOOSMALL && w.use_plus) {
            clear_bit(NI_USE_READDIRPLUS, &ni->state_bits);
            nfs_zap_caches(dir);
            w.index = 0;
            w.use_plus = false;
            w.at_end = false;
            continue;
        }
        if (err) break;
        do_filldir(&w, dir_array(w.pg));
        put_page(w.pg);
        w.pg = nullptr;
    }
    return err;
}

// Listings and lookups hold off removals of hidden names in the directory.
int nfs_readdir(file* f, readdir_ctx* ctx) {
    inode* dir = file_inode(f);
    nfs_block_sillyrename(dir);
    const int st = readdir_ungated(f, ctx);
    nfs_unblock_sillyrename(dir);
    return st;
}

// A new position is an entry number: its entry is found by counting.
loff_t nfs_llseek_dir(file* f, loff_t offset, int whence) {
    inode* dir = f->f_path.dentry->d_inode;
    mutex_lock(&dir->i_mutex);
    loff_t pos;
    switch (whence) {
    case SEEK_SET: pos = offset; break;
    case SEEK_CUR: pos = f->f_pos + offset; break;
    default: pos = -1;
    }
    if (pos < 0) {
        mutex_unlock(&dir->i_mutex);
        return -EINVAL;
    }
    if (pos != f->f_pos) {
        f->f_pos = pos;
        auto* c = static_cast<nfs_dir_cursor*>(f->private_data);
        c->next_cookie = 0;
        c->repeat_state = 0;
    }
    mutex_unlock(&dir->i_mutex);
    return pos;
}

int nfs_fsync_dir(file* f, loff_t, loff_t, int) {
    inode* dir = f->f_path.dentry->d_inode;
    mutex_lock(&dir->i_mutex);
    nfs_inc_stats(NFS_SERVER(dir), EV_VFS_FSYNC);
    mutex_unlock(&dir->i_mutex);
    return 0;
}

// ---- symbolic links ----

// The link's text is read once into page 0 of its mapping and served
// from there while the link's attributes say it has not changed.
int nfs_symlink_filler(void* data, page* p) {
    inode* i = static_cast<inode*>(data);
    // The reply's own error (a bad or overlong text) reaches the reader.
    const int err = NFS_PROTO(i)->readlink(i, p, 0, PAGE_SIZE);
    if (err < 0) {
        SetPageFlag(p, PG_error);
        unlock_page(p);
        return err;
    }
    SetPageFlag(p, PG_uptodate);
    unlock_page(p);
    return 0;
}

const char* nfs_follow_link(dentry* d, void** cookie) {
    inode* i = d->d_inode;
    int err = nfs_revalidate_mapping(i, i->i_mapping);
    if (err) return static_cast<const char*>(ERR_PTR(err));
    page* p = read_cache_page(&i->i_data, 0, nfs_symlink_filler, i);
    if (IS_ERR(p)) return static_cast<const char*>(ERR_PTR(PTR_ERR(p)));
    *cookie = p;
    return static_cast<const char*>(page_address(p));
}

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
        put_rpccred(e->holder_cred);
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
    return vfs_pressure_ratio(n);
}

unsigned long access_cache_shrink(shrinker*, shrink_request* sc) {
    if ((sc->gfp_mask & GFP_KERNEL) != GFP_KERNEL) return SHRINK_STOP;
    return access_cache_scan(sc->scan_target);
}

// An answer holds while a read delegation vouches for the file, or for the
// inode's current attribute lifetime from when it was asked.
bool access_entry_fresh(inode* i, const nfs_access_cache* e) {
    nfs_inode* ni = NFS_I(i);
    if (NFS_PROTO(i)->have_delegation && NFS_PROTO(i)->have_delegation(i, FMODE_READ) &&
        !(ni->validity & RECHECK_FORCED))
        return true;
    return jiffies_within(jiffies, e->fetched_at, ni->attr_timeout);
}

void free_access_entry(nfs_access_cache* e) {
    put_rpccred(e->holder_cred);
    kfree(e);
    atomic_dec(&access_nr_entries);
}

// A fresh answer for the credential, most recently used last.
bool access_get_cached(inode* i, rpc_cred* c, int* mask) {
    nfs_inode* ni = NFS_I(i);
    if (ni->validity & STALE_ACCESS) nfs_access_zap_cache(i);  // permissions changed on the server
    bool found = false;
    nfs_access_cache* stale = nullptr;
    spin_lock(&i->i_lock);
    nfs_access_cache* e;
    list_for_each_entry(e, &ni->access_entries, link) {
        if (e->holder_cred != c) continue;
        if (access_entry_fresh(i, e)) {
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
    if (stale) free_access_entry(stale);
    return found;
}

void access_add_cache(inode* i, rpc_cred* c, int mask, unsigned long fetched_at) {
    auto* ne = static_cast<nfs_access_cache*>(kmalloc(sizeof(nfs_access_cache), GFP_KERNEL));
    if (!ne) return;  // answered, just not remembered
    ne->fetched_at = fetched_at;
    ne->holder_cred = get_rpccred(c);
    ne->mask = mask;
    nfs_inode* ni = NFS_I(i);
    nfs_access_cache* drop = nullptr;
    spin_lock(&i->i_lock);
    nfs_access_cache* e;
    list_for_each_entry(e, &ni->access_entries, link) {
        if (e->holder_cred == c) {
            list_del(&e->link);
            drop = e;
            break;
        }
    }
    list_add_tail(&ne->link, &ni->access_entries);
    spin_unlock(&i->i_lock);
    atomic_inc(&access_nr_entries);
    if (drop) free_access_entry(drop);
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

int nfs_do_access(inode* i, rpc_cred* c, int mask) {
    const int want = mask & (PERM_READ | PERM_WRITE | PERM_EXEC);
    int granted;
    if (!access_get_cached(i, c, &granted)) {
        if (mask & PERM_NOT_BLOCK) return -ECHILD;
        const unsigned long started = jiffies;
        granted = PERM_READ | PERM_WRITE | PERM_EXEC;
        const int err = NFS_PROTO(i)->access(i, current_cred(), &granted);
        if (err) {
            if (err == -ESTALE) {
                nfs_zap_caches(i);
                if (!S_ISDIR(i->i_mode)) set_bit(NI_STALE, &NFS_I(i)->state_bits);
            }
            return err;
        }
        access_add_cache(i, c, granted, started);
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
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_ACCESS);
    if ((mask & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0) return 0;
    if ((mask & (PERM_WRITE)) && IS_RDONLY(i) && (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)))
        return -EROFS;
    if (!(mask & (PERM_ACCESS | PERM_CHDIR))) {
        // Links are never checked; what may change a directory the server
        // decides when asked to.
        if (S_ISLNK(i->i_mode)) return 0;
        if (S_ISDIR(i->i_mode) && (mask & (PERM_READ | PERM_WRITE)) == PERM_WRITE) return 0;
    }
    if (!NFS_PROTO(i)->access) {
        if (mask & PERM_NOT_BLOCK) return -ECHILD;
        const int err = nfs_revalidate_inode(NFS_SERVER(i), i);
        return err ? err : generic_permission(i, mask);
    }
    int res;
    rpc_cred* c = rpc_lookup_cred_nonblock();
    if (IS_ERR(c)) {
        res = static_cast<int>(PTR_ERR(c));
    } else {
        res = nfs_do_access(i, c, mask | PERM_NOT_BLOCK);
        put_rpccred(c);
    }
    if (res == -ECHILD && !(mask & PERM_NOT_BLOCK)) {
        c = rpc_lookup_cred();
        if (IS_ERR(c)) return static_cast<int>(PTR_ERR(c));
        res = nfs_do_access(i, c, mask);
        put_rpccred(c);
    }
    if (res == 0 && (mask & PERM_EXEC) && !S_ISDIR(i->i_mode) && !(i->i_mode & 0111)) res = -EACCES;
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
        // A server that answers with a directory the tree already holds
        // must not give it a second name.
        err = d_instantiate_no_diralias(d, i);
        if (err) goto out_err;
        d_rehash(d);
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

namespace {
dentry* lookup_ungated(inode* dir, dentry* d) {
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
                if (!IS_ERR(res)) {
                    set_verifier(res ? res : d, dir);
                    // Names are being looked up one by one here: the next
                    // listing brings their attributes along.
                    set_bit(NI_USE_READDIRPLUS, &NFS_I(dir)->state_bits);
                }
            }
        }
    }
    kfree(fh);
    nfs_free_fattr(f);
    return res;
}
}  // namespace

dentry* nfs_lookup(inode* dir, dentry* d, unsigned) {
    nfs_block_sillyrename(dir);
    dentry* res = lookup_ungated(dir, d);
    nfs_unblock_sillyrename(dir);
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
    if (d->d_inode) nfs_wait_on_sillyrename(d->d_inode);
    const int err = NFS_PROTO(dir)->rmdir(dir, &d->d_name);
    if (d->d_inode) {
        if (err == 0) {
            clear_nlink(d->d_inode);
        } else if (err == -ENOENT) {
            // Gone already: the name leaves the cache, as for a removal.
            nfs_zap_caches(d->d_inode);
            if (!d_unhashed(d)) d_delete(d);
        }
    }
    return err;
}

int nfs_safe_remove(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    if (i) ignore_result(NFS_PROTO(i)->return_delegation(i));
    const int err = NFS_PROTO(dir)->remove(dir, &d->d_name);
    if (i && err == 0) nfs_drop_nlink(i);
    else if (i && err == -ENOENT) nfs_zap_caches(i);
    return err;
}

int nfs_unlink(inode* dir, dentry* d) {
    // A file still open somewhere is renamed instead and removed at its
    // last close, so that it stays readable meanwhile. When that cannot be
    // done the file stays: removing it would take it from its users.
    spin_lock(&d->d_lock);
    const bool busy = d_count(d) > 1;
    spin_unlock(&d->d_lock);
    if (busy && d->d_inode && S_ISREG(d->d_inode->i_mode)) return nfs_sillyrename(dir, d);
    const int err = nfs_safe_remove(dir, d);
    // Gone already (a retried call whose first answer was lost): the name
    // leaves the cache all the same.
    if (err == -ENOENT && d->d_inode && !d_unhashed(d)) d_delete(d);
    if (err == 0 || err == -ENOENT) set_verifier(d, dir);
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
    if (err) {
        __free_page(p);
        d_drop(d);
        return err;
    }
    // The text just sent is the link's: it is read from here, not asked for.
    inode* i = d->d_inode;
    if (i && !add_to_page_cache_lru(p, i->i_mapping, 0, GFP_KERNEL)) {
        SetPageFlag(p, PG_uptodate);
        unlock_page(p);
        put_page(p);
    } else {
        __free_page(p);
    }
    return 0;
}

int nfs_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    ignore_result(NFS_PROTO(i)->return_delegation(i));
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
    // The server decides the rename with both files' data and delegations
    // back in its hands.
    ignore_result(NFS_PROTO(old_dir)->return_delegation(old_d->d_inode));
    if (target) ignore_result(NFS_PROTO(new_dir)->return_delegation(target));
    const int err = NFS_PROTO(old_dir)->rename(old_dir, &old_d->d_name, new_dir, &new_d->d_name);
    if (err == 0) {
        if (target) nfs_drop_nlink(target);
        nfs_set_cache_invalid(old_d->d_inode, STALE_ATTRS);
        set_verifier(new_d, new_dir);
    } else if (err == -ENOENT) {
        nfs_zap_caches(old_dir);
        if (old_d->d_inode && !d_unhashed(old_d)) d_delete(old_d);
    }
    return err;
}

// A result the walk reached without looking it up by name (a mount's
// root, ".", "..", an absolute link) can only be asked whether its file
// is still there. Only an open, or a walk retried after a stale handle,
// asks the server when the attributes have expired; any other walk
// (readlink, chdir, an O_PATH open: what an unmount tool does to name the
// mount point) takes what the cache knows, so that a hard mount whose
// server is gone can still be named, and so unmounted. What such a walk
// then does with the file asks the server itself.
int nfs_weak_revalidate(dentry* d, unsigned flags) {
    inode* i = d->d_inode;
    if (!i) return 1;
    if (is_bad_inode(i)) return 0;
    if (!(flags & (WALK_OPEN | WALK_REVAL))) return !test_bit(NI_STALE, &NFS_I(i)->state_bits);
    return nfs_revalidate_inode(NFS_SERVER(i), i) == 0;
}

// A mount's root keeps the device name its server paths start with.
// A hidden name's pending removal is taken by the last iput; one still
// here never went out.
void nfs_d_release(dentry* d) {
    if (d->d_flags & DCACHE_NFSFS_RENAMED) {
        if (d->d_fsdata) {
            WARN_ON_ONCE(1);
            nfs_free_unlink_job(static_cast<nfs_unlink_job*>(d->d_fsdata));
        }
        return;
    }
    kfree(d->d_fsdata);
}

const dentry_operations nfs_dentry_operations = {
    .d_revalidate = nfs_lookup_revalidate,
    .d_weak_revalidate = nfs_weak_revalidate,
    .d_delete = nfs_dentry_delete,
    .d_release = nfs_d_release,
    .d_iput = nfs_dentry_iput,
    .d_automount = nfs_d_automount,
};

const dentry_operations nfs4_dentry_operations = {
    .d_revalidate = nfs4_lookup_revalidate,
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

const address_space_ops nfs_dir_aops = {
    .freepage = nfs_readdir_clear_array,
};

const inode_operations nfs_symlink_inode_operations = {
    .follow_link = nfs_follow_link,
    .readlink = generic_readlink,
    .put_link = page_put_link,
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
};

}  // namespace nfs
