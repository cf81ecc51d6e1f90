// Test network file system: a flat directory of read-only files whose data
// a user-space server (usr/tests/tnetfs.c) serves through
// /dev/tnetfs, one request at a time. With the mount option "fsc" the
// files are cached through the local cache: a page read asks the cache
// first and stores what the server sent; the file's version (its
// coherency data) rides with the cached object, so a file changed on the
// server loses its cached copy.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/completion.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/dcache.h>
#include <ulvek/fs.h>
#include <ulvek/fscache.h>
#include <ulvek/miscdevice.h>
#include <ulvek/module.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "tnetfs.h"

namespace {

// Serves a read-only file system by turning lookups, opens and page reads into requests that a
// user-space process answers through a misc device. A caller queues a tn_call in tn_call_server
// and sleeps; dev_read hands the request out, and dev_write matches the reply by id, fills the
// buffer and wakes the caller. tn_lock guards the two lists a call passes through. On top of this,
// tn_readpage tries the local cache before the server, and tn_open compares versions to drop stale
// data. The cookies that tie inodes to the cache stay null on a mount without caching.
constexpr unsigned long TNETFS_MAGIC = 0x746e6673;

// ---- calls to the server ----

struct tn_call {
    // On pending until the server reads the request, then on sent until it is answered. Calls live
    // on their callers' stacks, so they must be off both lists before done is completed.
    list_link link;
    tnetfs_request req;
    tnetfs_reply rep;
    void* buf;  // where a read's data goes
    // Upper limit for the data in a reply; 0 for calls that expect none, which makes a reply with
    // data an error.
    unsigned buflen;
    completion done;
};

DEFINE_SPINLOCK(tn_lock);  // guards: pending, sent, connected, next_id
LIST_HEAD(pending);
LIST_HEAD(sent);
DECLARE_WAIT_QUEUE_HEAD(server_wq);
bool connected;
unsigned next_id;

// Sleeps until the server answers or closes the device, and returns 0 or a negative error. The
// wait takes no signals: c is on the caller's stack and must stay there while the device side can
// reach it.
int tn_call_server(tn_call* c) {
    init_completion(&c->done);
    spin_lock(&tn_lock);
    // Checked under the lock that dev_release takes, so a call is either refused here or sits on a
    // list that the release will empty.
    if (!connected) {
        spin_unlock(&tn_lock);
        return -ENOTCONN;
    }
    c->req.id = ++next_id;
    list_add_tail(&c->link, &pending);
    spin_unlock(&tn_lock);
    wake_up(&server_wq);
    wait_for_completion(&c->done);
    return c->rep.error;
}

// One server at a time. A refused open leaves connected as it was, and since a failed open gets no
// release, it does not cut off the first server.
int dev_open(inode*, file*) {
    spin_lock(&tn_lock);
    bool busy = connected;
    connected = true;
    spin_unlock(&tn_lock);
    return busy ? -EBUSY : 0;
}

// Takes tn_lock itself, so it must be called without it. The answer may be out of date on return,
// which is why dev_read looks again.
bool have_pending() {
    spin_lock(&tn_lock);
    bool r = !list_empty(&pending);
    spin_unlock(&tn_lock);
    return r;
}

ssize_t dev_read(file*, char* ubuf, size_t len, loff_t*) {
    if (len < sizeof(tnetfs_request)) return -EINVAL;
    // Another reader may take the call between the wake-up and the lock; then the loop waits
    // again. The break leaves with tn_lock held.
    for (;;) {
        if (wait_event_interruptible(server_wq, have_pending())) return -ERESTARTSYS;
        spin_lock(&tn_lock);
        if (!list_empty(&pending)) break;
        spin_unlock(&tn_lock);
    }
    auto* c = list_first_entry(&pending, tn_call, link);
    list_move_tail(&c->link, &sent);
    // Copied while locked: after the unlock the call may be completed and its stack frame gone.
    // The copy to user space may sleep, so it cannot be done under the spinlock.
    tnetfs_request req = c->req;
    spin_unlock(&tn_lock);
    if (copy_to_user(ubuf, &req, sizeof(req))) return -EFAULT;  // the call waits for the server's end
    return sizeof(req);
}

ssize_t dev_write(file*, const char* ubuf, size_t len, loff_t*) {
    tnetfs_reply rep;
    if (len < sizeof(rep) || copy_from_user(&rep, ubuf, sizeof(rep))) return -EINVAL;
    spin_lock(&tn_lock);
    tn_call* c = nullptr;
    tn_call* p;
    list_for_each_entry(p, &sent, link) {
        if (p->req.id == rep.id) {
            c = p;
            break;
        }
    }
    // Off the list, the call belongs to this writer alone: dev_release can no longer complete it,
    // and its caller keeps waiting. That lets the data be copied into its buffer without the lock.
    if (c) list_del(&c->link);
    spin_unlock(&tn_lock);
    if (!c) return -ENOENT;
    // The error must be 0 or within -4095 to -1, and the length must match what was written: 100
    // bytes of data need a write of sizeof(rep) + 100. These checks come before the copy, so the
    // data fits the buffer. A malformed reply fails the call, not the write.
    if (rep.error > 0 || rep.error < -4095 || rep.len != len - sizeof(rep) || rep.len > c->buflen)
        rep.error = -EIO;
    else if (rep.len && copy_from_user(c->buf, ubuf + sizeof(rep), rep.len))
        rep.error = -EIO;
    c->rep = rep;
    complete(&c->done);
    return static_cast<ssize_t>(len);
}

// The server went away: every call in flight fails.
int dev_release(inode*, file*) {
    LIST_HEAD(dead);
    spin_lock(&tn_lock);
    connected = false;
    list_splice_init(&pending, &dead);
    list_splice_init(&sent, &dead);
    spin_unlock(&tn_lock);
    tn_call *c, *n;
    // The next entry is fetched ahead, because once a call is completed its caller may return and
    // the entry is gone. The calls were moved to a private list so that this runs without the
    // lock.
    list_for_each_entry_safe(c, n, &dead, link) {
        list_del(&c->link);
        c->rep.error = -EIO;
        complete(&c->done);
    }
    return 0;
}

const file_operations dev_fops = {.owner = THIS_MODULE, .read = dev_read, .write = dev_write,
                                  .open = dev_open, .release = dev_release};
miscdevice tn_dev = {.minor = MISC_DYNAMIC_MINOR, .name = "tnetfs", .fops = &dev_fops};

// ---- cookies ----

struct tn_inode {
    // Null when the file is not cached.
    fscache_cookie* cookie;
    // The server's version as last seen by this inode, and the coherency data of the cached
    // object.
    u64 version;
};
struct tn_sb {
    fscache_cookie* index;
};

tn_inode* tni(const inode* i) { return static_cast<tn_inode*>(i->i_private); }

fscache_netfs tn_netfs = {.version = 1, .name = "tnetfs"};

// The key is the same for all mounts, so below the index files are told apart by inode number
// alone. Returning 0 means that the key does not fit.
u16 index_get_key(const void*, void* buf, u16 max) {
    if (max < 3) return 0;
    memcpy(buf, "box", 3);
    return 3;
}
u16 file_get_key(const void* data, void* buf, u16 max) {
    u32 ino = static_cast<u32>(static_cast<const inode*>(data)->i_ino);
    if (max < sizeof(ino)) return 0;
    memcpy(buf, &ino, sizeof(ino));
    return sizeof(ino);
}
void file_get_attr(const void* data, u64* size) { *size = static_cast<u64>(i_size_read(static_cast<const inode*>(data))); }
u16 file_get_aux(const void* data, void* buf, u16 max) {
    u64 v = tni(static_cast<const inode*>(data))->version;
    if (max < sizeof(v)) return 0;
    memcpy(buf, &v, sizeof(v));
    return sizeof(v);
}
// Compares the version stored with the cached object with the inode's own. A different length or
// value discards the object.
fscache_checkaux file_check_aux(void* data, const void* stored, u16 len) {
    u64 v;
    if (len != sizeof(v)) return AUX_DISCARD;
    memcpy(&v, stored, sizeof(v));
    return v == tni(static_cast<const inode*>(data))->version ? AUX_MATCH : AUX_DISCARD;
}
constexpr fscache_cookie_def index_def = {.name = "tnetfs.server", .type = COOKIE_KIND_INDEX, .get_key = index_get_key};
constexpr fscache_cookie_def file_def = {.name = "tnetfs.file", .type = COOKIE_KIND_DATA, .get_key = file_get_key,
                                         .get_attr = file_get_attr, .get_aux = file_get_aux,
                                         .check_aux = file_check_aux};

// ---- pages ----

int read_from_server(inode* i, page* p) {
    tn_call c = {};
    c.req.op = TNETFS_READ;
    c.req.ino = static_cast<u32>(i->i_ino);
    c.req.offset = static_cast<u64>(p->index) << PAGE_SHIFT;
    c.req.len = PAGE_SIZE;
    c.buf = page_address(p);
    c.buflen = PAGE_SIZE;
    int err = tn_call_server(&c);
    if (err) return err;
    // Clears what the server did not fill, such as the last 3996 bytes of a 4096-byte page after a
    // reply of 100. dev_write has made sure that rep.len is at most PAGE_SIZE, so the subtraction
    // cannot wrap.
    memset(static_cast<char*>(c.buf) + c.rep.len, 0, PAGE_SIZE - c.rep.len);
    flush_dcache_page(p);
    return 0;
}

// Ends a read that the cache took on. The page is unlocked on failure too, or its waiters would
// sleep on.
void cache_read_done(page* p, void*, int error) {
    if (error)
        SetPageFlag(p, PG_error);
    else
        SetPageFlag(p, PG_uptodate);
    unlock_page(p);
}

int tn_readpage(file*, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    fscache_cookie* cookie = tni(i)->cookie;
    // The page cache asks for the page at the end of the file too: nothing
    // to fetch there.
    if (p->index >= (static_cast<u64>(i_size_read(i)) + PAGE_SIZE - 1) >> PAGE_SHIFT) {
        // With 4096-byte pages a file of 5000 bytes has pages 0 and 1, as (5000 + 4095) >> 12 is
        // 2; page 2 ends up here.
        memset(page_address(p), 0, PAGE_SIZE);
        flush_dcache_page(p);
        SetPageFlag(p, PG_uptodate);
        unlock_page(p);
        return 0;
    }
    // Starts as "no room", so that without a cookie the page comes from the server and is not
    // stored. From the cache, 0 means that it supplies the page, and -ENODATA that it has no data
    // but reserved room for it.
    int ret = -ENOBUFS;
    if (fscache_cookie_enabled(cookie))
        ret = __fscache_read_or_alloc_page(cookie, p, cache_read_done, nullptr, GFP_KERNEL);
    if (ret == 0) return 0;  // the cache completes the page
    int err = read_from_server(i, p);
    if (err) {
        // The cache may have marked the page when it reserved room; the mark must go before the
        // page is given up.
        if (PageFsCache(p)) __fscache_uncache_page(cookie, p);
        SetPageFlag(p, PG_error);
        unlock_page(p);
        return err;
    }
    SetPageFlag(p, PG_uptodate);
    // Room was reserved: keep a copy.
    if (ret == -ENODATA && PageFsCache(p) && __fscache_write_page(cookie, p, GFP_KERNEL) != 0)
        __fscache_uncache_page(cookie, p);
    unlock_page(p);
    return 0;
}

// Returns 1 when the page may be freed, and 0 when the cache still needs it.
int tn_releasepage(page* p, gfp_t gfp) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    fscache_cookie* cookie = tni(i)->cookie;
    if (PageFsCache(p) && cookie) return __fscache_maybe_release_page(cookie, p, gfp) ? 1 : 0;
    return 1;
}

void tn_invalidatepage(page* p, unsigned offset, unsigned length) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    fscache_cookie* cookie = tni(i)->cookie;
    if (PageFsCache(p) && cookie && offset == 0 && length == PAGE_SIZE) {
        // The cache may still be copying from the page, so that write has to finish before the
        // page is detached. Partial invalidations leave the page with the cache.
        __fscache_wait_on_page_write(cookie, p);
        __fscache_uncache_page(cookie, p);
    }
}

const address_space_ops tn_aops = {
    .readpage = tn_readpage, .invalidatepage = tn_invalidatepage, .releasepage = tn_releasepage};

// ---- files and the directory ----

int getattr_from_server(u32 ino, const char* name, tnetfs_reply* rep) {
    // With a name this is a lookup, otherwise a query by inode number. No buffer is given, so the
    // reply must be the bare header. The reply is copied out even on error, but is meaningful only
    // when 0 is returned.
    tn_call c = {};
    c.req.op = name ? TNETFS_LOOKUP : TNETFS_GETATTR;
    c.req.ino = ino;
    if (name) strlcpy(c.req.name, name, sizeof(c.req.name));
    int err = tn_call_server(&c);
    *rep = c.rep;
    return err;
}

// A changed version on the server: what the page cache and the cache hold
// is stale.
int tn_open(inode* i, file*) {
    tnetfs_reply rep;
    int err = getattr_from_server(static_cast<u32>(i->i_ino), nullptr, &rep);
    if (err) return err;
    tn_inode* t = tni(i);
    if (rep.version != t->version) {
        // The new version and size are set before the cache is invalidated, because its callbacks
        // read both from the inode.
        t->version = rep.version;
        i_size_write(i, static_cast<loff_t>(rep.size));
        invalidate_mapping_pages(i->i_mapping, 0, ~0UL);
        if (fscache_cookie_enabled(t->cookie)) {
            __fscache_invalidate(t->cookie);
            (void)__fscache_attr_changed(t->cookie);
            // Reads queue behind the invalidation instead of bypassing it.
            __fscache_wait_on_invalidate(t->cookie);
        }
    }
    return 0;
}

const file_operations tn_fops = {
    .llseek = generic_file_llseek, .read = new_sync_read, .read_iter = generic_file_read_iter, .open = tn_open};

extern const inode_operations tn_dir_iops;
const inode_operations tn_file_iops = {};

inode* tn_iget(super_block* sb, const tnetfs_reply& rep) {
    inode* i = iget_locked(sb, rep.ino);
    // An inode already in memory is returned as it is, even if rep carries a newer version;
    // tn_open does the refresh.
    if (!i || !(i->i_state & I_NEW)) return i;
    auto* t = static_cast<tn_inode*>(kzalloc(sizeof(tn_inode), GFP_KERNEL));
    i->i_private = t;
    i->i_mode = S_IFREG | 0444;
    i->i_op = &tn_file_iops;
    i->i_fop = &tn_fops;
    i->i_mapping->a_ops = &tn_aops;
    i->i_size = static_cast<loff_t>(rep.size);
    i->i_nlink = 1;
    if (t) {
        // Version and size must be in place before the cookie is acquired: the cache may at once
        // ask for them to judge a stored object.
        t->version = rep.version;
        auto* sbi = static_cast<tn_sb*>(sb->s_fs_info);
        if (fscache_cookie_enabled(sbi->index)) t->cookie = __fscache_acquire_cookie(sbi->index, &file_def, i, true);
    }
    unlock_new_inode(i);
    // The inode is unlocked first, as others may be waiting for it, and then dropped;
    // tn_evict_inode copes with the missing tn_inode.
    if (!t) {
        iput(i);
        return nullptr;
    }
    return i;
}

dentry* tn_lookup(inode* dir, dentry* d, unsigned) {
    // A name as long as the field is refused too, since it would leave no room for the terminating
    // zero and strlcpy would cut it short.
    if (d->d_name.len >= sizeof(tnetfs_request::name)) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
    tnetfs_reply rep;
    int err = getattr_from_server(0, reinterpret_cast<const char*>(d->d_name.name), &rep);
    if (err == -ENOENT) {
        // Records the name as absent with a negative dentry, so this is not reported as an error.
        d_add(d, nullptr);
        return nullptr;
    }
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    inode* i = tn_iget(dir->i_sb, rep);
    if (!i) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    return d_splice_alias(i, d);
}

const inode_operations tn_dir_iops = {.lookup = tn_lookup};
// The server lists nothing: names are looked up one by one.
const file_operations tn_dir_fops = {};

void tn_evict_inode(inode* i) {
    // Pages go first: tn_invalidatepage still needs the cookie to detach them, and the cookie is
    // in the tn_inode freed below.
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
    tn_inode* t = tni(i);
    if (t) {
        // The false keeps the cached object, so a later mount can use it again if the version
        // matches.
        __fscache_relinquish_cookie(t->cookie, false);
        kfree(t);
        i->i_private = nullptr;
    }
}

void tn_put_super(super_block* sb) {
    auto* sbi = static_cast<tn_sb*>(sb->s_fs_info);
    // File cookies are children of the index. Inodes are evicted before put_super runs, so the
    // children are gone by now.
    __fscache_relinquish_cookie(sbi->index, false);
    kfree(sbi);
}

const super_operations tn_sops = {.drop_inode = generic_delete_inode, .evict_inode = tn_evict_inode,
                                  .put_super = tn_put_super};

int tn_fill_super(super_block* sb, void* data, int) {
    auto* sbi = static_cast<tn_sb*>(kzalloc(sizeof(tn_sb), GFP_KERNEL));
    if (!sbi) return -ENOMEM;
    sb->s_fs_info = sbi;
    sb->s_op = &tn_sops;
    sb->s_magic = TNETFS_MAGIC;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    const char* opts = static_cast<const char*>(data);
    // The whole option string must be "fsc". With any other the index stays null, and tn_iget then
    // acquires no cookies.
    if (opts && strcmp(opts, "fsc") == 0)
        sbi->index = __fscache_acquire_cookie(tn_netfs.root_cookie, &index_def, sbi, true);
    // Number 1 belongs to the root. The server must not use it for a file, as tn_iget would find
    // the root under it.
    inode* root = iget_locked(sb, 1);
    if (!root) return -ENOMEM;
    root->i_mode = S_IFDIR | 0555;
    root->i_op = &tn_dir_iops;
    root->i_fop = &tn_dir_fops;
    root->i_nlink = 2;
    unlock_new_inode(root);
    // d_make_root takes over the inode's reference, and drops it on failure, so no iput is needed
    // here.
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

dentry* tn_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags, data, tn_fill_super);
}

fs_type tn_fs_type = {.name = "tnetfs", .mount = tn_mount, .kill_sb = kill_anon_super, .owner = THIS_MODULE};

int __init tnetfs_init() {
    // The cache registration comes first because mounting uses its root cookie, and the file
    // system comes last because mounts can begin at once. A failure undoes the earlier steps in
    // reverse.
    int err = __fscache_register_netfs(&tn_netfs);
    if (err) return err;
    err = misc_register(&tn_dev);
    if (err) goto fail_dev;
    err = register_filesystem(&tn_fs_type);
    if (err) goto fail_fs;
    return 0;
fail_fs:
    ignore_result(misc_deregister(&tn_dev));
fail_dev:
    __fscache_unregister_netfs(&tn_netfs);
    return err;
}

void tnetfs_exit() {
    ignore_result(unregister_filesystem(&tn_fs_type));
    ignore_result(misc_deregister(&tn_dev));
    __fscache_unregister_netfs(&tn_netfs);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(tnetfs_init);
module_exit(tnetfs_exit);
