// Helpers for simple in-memory file systems: directories made of the
// dentry tree itself, page-cache files, attribute files, pinned mounts.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"
#include "libfs.h"

// Supplies ready-made operations for file systems whose data lives only in the dentry tree and
// page cache. Directory reading keeps its place with a cursor dentry per open file, moved among
// the children under dcache_lock. Created entries stay because their dentries hold an extra
// reference, which unlink drops. File writes pass through simple_write_begin, the caller's copy
// and simple_write_end, which together keep unwritten parts of a page zero. The rest fills super
// blocks, copies between buffers with a file position, shares internal mounts by count, and turns
// numbers into text and back.
int simple_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    generic_fillattr(i, stat);
    // Cached pages counted in 512-byte blocks: with 4096-byte pages the shift is 3, so 3 pages
    // give 24 blocks.
    stat->blocks = static_cast<u64>(i->i_mapping->nrpages) << (PAGE_CACHE_SHIFT - 9);
    return 0;
}

int simple_statfs(dentry* d, kstatfs* buf) {
    buf->f_type = d->d_sb->s_magic;
    buf->f_bsize = PAGE_CACHE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}

// Returning 1 makes the dcache drop an unused dentry at its last dput instead of keeping it, so
// failed lookups do not pile up.
int always_delete_dentry(const dentry*) { return 1; }

const dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

// Names that reach lookup are absent: a negative dentry is cached.
dentry* simple_lookup(inode*, dentry* d, unsigned int) {
    // This limit also protects dcache_readdir, which copies names into a buffer of NAME_MAX + 1
    // bytes without a check of its own.
    if (d->d_name.len > NAME_MAX) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
    if (!d->d_sb->s_d_op) d_set_d_op(d, &simple_dentry_operations);
    d_add(d, nullptr);
    return nullptr;
}

int dcache_dir_open(inode*, file* f) {
    static const qstr cursor_name = QSTR_INIT(".", 1);
    // The cursor is a child of the directory with no inode and no hash entry, so lookups do not
    // find it and listings skip it. Its place among the siblings is the read position of this open
    // file.
    f->private_data = d_alloc(f->f_path.dentry, &cursor_name);
    return f->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode*, file* f) {
    dput(static_cast<dentry*>(f->private_data));
    return 0;
}

namespace {

// The file type sits in the top four mode bits, and the DT_ values use the same numbers: a
// directory, octal 040000, gives 4, which is DT_DIR.
inline unsigned char dt_type(const inode* i) { return (i->i_mode >> 12) & 15; }

// Moves the cursor to just before the (pos)-th positive child.
void move_cursor(dentry* parent, dentry* cursor, loff_t pos) {
    list_del(&cursor->d_child);
    list_link* p = parent->d_subdirs.next;
    while (p != &parent->d_subdirs && pos) {
        dentry* next = container_of(p, dentry, d_child);
        // Just the children that a listing would show use up a position.
        if (next != cursor && d_is_positive(next) && !d_unhashed(next)) pos--;
        p = p->next;
    }
    // Inserts before p. If the children run out first, p is the list head and the cursor lands at
    // the end, so the next read returns nothing.
    list_add_tail(&cursor->d_child, p);
}

}  // namespace

loff_t dcache_dir_lseek(file* f, loff_t offset, int whence) {
    dentry* d = f->f_path.dentry;
    mutex_lock(&d->d_inode->i_mutex);
    switch (whence) {
    case SEEK_CUR:
        // Makes the offset absolute, then shares the sign check with SEEK_SET. Other modes,
        // SEEK_END included, get EINVAL.
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset >= 0) break;
        [[fallthrough]];
    default:
        mutex_unlock(&d->d_inode->i_mutex);
        return -EINVAL;
    }
    if (offset != f->f_pos) {
        f->f_pos = offset;
        // Positions 0 and 1 are "." and "..", so position 5 puts the cursor after 3 children.
        // Below 2 it can stay where it is, since dcache_readdir rewinds it on reaching position 2.
        if (f->f_pos >= 2) {
            spin_guard g(&dcache_lock);
            move_cursor(d, static_cast<dentry*>(f->private_data), f->f_pos - 2);
        }
    }
    mutex_unlock(&d->d_inode->i_mutex);
    return offset;
}

int dcache_readdir(file* f, readdir_ctx* ctx) {
    dentry* d = f->f_path.dentry;
    dentry* cursor = static_cast<dentry*>(f->private_data);
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d->d_inode->i_ino, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        // The lock keeps d_parent from changing under a rename while its inode number is read.
        spin_lock(&dcache_lock);
        unsigned long pino = d->d_parent->d_inode->i_ino;
        spin_unlock(&dcache_lock);
        if (!dir_emit(ctx, "..", 2, pino, DT_DIR)) return 0;
        ctx->pos = 2;
    }
    spin_lock(&dcache_lock);
    // Position 2 is the first real child, so the cursor goes back to the front whatever an earlier
    // pass left behind.
    if (ctx->pos == 2) list_move(&cursor->d_child, &d->d_subdirs);
    // Each round starts again from the cursor and not from p, because the list may have changed
    // while the lock was dropped.
    for (list_link* p = cursor->d_child.next; p != &d->d_subdirs; p = cursor->d_child.next) {
        dentry* next = container_of(p, dentry, d_child);
        // Skip other cursors, negative and unhashed children.
        while (next == cursor || !d_is_positive(next) || d_unhashed(next)) {
            p = p->next;
            if (p == &d->d_subdirs) goto done;
            next = container_of(p, dentry, d_child);
        }
        // The name and inode are copied out before the lock goes, since
        // the emit callback may fault on user memory.
        char name[NAME_MAX + 1];
        unsigned len = next->d_name.len;
        memcpy(name, next->d_name.name, len);
        unsigned long ino = next->d_inode->i_ino;
        unsigned char type = dt_type(next->d_inode);
        list_move(&cursor->d_child, p);  // cursor now just after next
        spin_unlock(&dcache_lock);
        if (!dir_emit(ctx, name, len, ino, type)) {
            // Refused: step the cursor back before this child.
            spin_lock(&dcache_lock);
            list_move_tail(&cursor->d_child, &next->d_child);
            spin_unlock(&dcache_lock);
            return 0;
        }
        spin_lock(&dcache_lock);
        // Counted once the entry has been accepted, so a refused one is offered again by the next
        // call.
        ctx->pos++;
    }
done:
    spin_unlock(&dcache_lock);
    return 0;
}

ssize_t generic_read_dir(file*, char*, size_t, loff_t*) { return -EISDIR; }

int noop_fsync(file*, loff_t, loff_t, int) { return 0; }

const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};

const super_operations simple_super_operations = {.statfs = simple_statfs};

int simple_positive(const dentry* d) { return d->d_inode && !d_unhashed(d); }

int simple_empty(dentry* d) {
    spin_guard g(&dcache_lock);
    for (list_link* p = d->d_subdirs.next; p != &d->d_subdirs; p = p->next) {
        dentry* child = container_of(p, dentry, d_child);
        // Cursors have no inode and so do not count: a directory that someone holds open for
        // reading can still be empty.
        if (simple_positive(child)) return 0;
    }
    return 1;
}

int simple_link(dentry* old_dentry, inode* dir, dentry* d) {
    inode* i = old_dentry->d_inode;
    i->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(i->i_sb);
    inc_nlink(i);
    // The new dentry needs its own inode reference. The dget after it pins the dentry, as there is
    // no disk copy from which a later lookup could rebuild it.
    ihold(i);
    dget(d);
    d_instantiate(d, i);
    return 0;
}

int simple_unlink(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    i->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(i->i_sb);
    drop_nlink(i);
    dput(d);  // the pin taken at creation
    return 0;
}

int simple_rmdir(inode* dir, dentry* d) {
    if (!simple_empty(d)) return -ENOTEMPTY;
    // An empty directory has 2 links: this drops one and simple_unlink the other. The parent then
    // loses the link of the child's "..", going for example from 3 to 2.
    drop_nlink(d->d_inode);
    int err = simple_unlink(dir, d);
    drop_nlink(dir);
    return err;
}

int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned int flags) {
    if (flags & RENAME_WHITEOUT) return -EINVAL;
    inode* i = old_dentry->d_inode;
    bool they_are_dirs = d_is_dir(old_dentry);
    if (flags & RENAME_EXCHANGE) {
        bool new_is_dir = d_is_dir(new_dentry);
        // Swapping two directories, or two files, leaves both parents' link counts even. They
        // change when a directory trades places with a non-directory across parents: the parent
        // losing the directory loses a link and the other gains one.
        if (old_dir != new_dir && they_are_dirs != new_is_dir) {
            if (they_are_dirs) {
                drop_nlink(old_dir);
                inc_nlink(new_dir);
            } else {
                drop_nlink(new_dir);
                inc_nlink(old_dir);
            }
        }
    } else {
        // A negative or non-directory target has no children and passes this test too.
        if (!simple_empty(new_dentry)) return -ENOTEMPTY;
        if (new_dentry->d_inode) {
            ignore_result(simple_unlink(new_dir, new_dentry));
            if (they_are_dirs) {
                // simple_unlink dropped one of the replaced directory's two links; this drops the
                // second. new_dir loses one subdirectory and gains another, so only old_dir's
                // count falls.
                drop_nlink(new_dentry->d_inode);
                drop_nlink(old_dir);
            }
        } else if (they_are_dirs) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        }
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = i->i_ctime =
        current_fs_time(old_dir->i_sb);
    return 0;
}

int simple_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    int error = inode_change_ok(i, attr);
    if (error) return error;
    // setattr_copy does not handle the size, so truncation is done separately, once the change has
    // been permitted.
    if (attr->ia_valid & ATTR_SIZE) truncate_setsize(i, attr->ia_size);
    setattr_copy(i, attr);
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    return 0;
}

int simple_readpage(file*, page* p) {
    // There is no backing store, so a page missing from the cache reads as zeros.
    memset(page_address(p), 0, PAGE_CACHE_SIZE);
    flush_dcache_page(p);
    SetPageFlag(p, PG_uptodate);
    unlock_page(p);
    return 0;
}

int simple_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                       void**) {
    unsigned long index = pos >> PAGE_CACHE_SHIFT;
    page* p = grab_cache_page_write_begin(mapping, index, flags);
    if (!p) return -ENOMEM;
    *pagep = p;
    // Zeroes what the write will not cover. With 4096-byte pages, pos 5000 and len 100 give page 1
    // and from 904, so bytes 0 to 903 and 1004 to 4095 are cleared. A full-page write skips this,
    // as the copy should fill the page and simple_write_end clears what a short copy leaves.
    if (!PageFlag(p, PG_uptodate) && len != PAGE_CACHE_SIZE) {
        unsigned from = pos & (PAGE_CACHE_SIZE - 1);
        char* kaddr = static_cast<char*>(page_address(p));
        if (from) memset(kaddr, 0, from);
        if (from + len < PAGE_CACHE_SIZE) memset(kaddr + from + len, 0, PAGE_CACHE_SIZE - from - len);
        flush_dcache_page(p);
    }
    return 0;
}

int simple_write_end(file*, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p, void*) {
    inode* i = mapping->host;
    loff_t last_pos = pos + copied;
    // A short copy leaves the tail as write_begin prepared it. Only a page
    // that was not up to date had that tail zeroed; a cached page keeps
    // the file's data there, so it must not be touched.
    if (!PageFlag(p, PG_uptodate)) {
        if (copied < len) {
            unsigned from = pos & (PAGE_CACHE_SIZE - 1);
            BUG_ON(from + len > PAGE_CACHE_SIZE);
            // For pos 5000, len 100 and copied 60, from is 904 and bytes 964 to 1003 are cleared.
            // Without this, old memory would show once the page is marked up to date.
            memset(static_cast<char*>(page_address(p)) + from + copied, 0, len - copied);
            flush_dcache_page(p);
        }
        SetPageFlag(p, PG_uptodate);
    }
    // The size grows by what was really copied, not by len, and does not shrink when the write
    // ends inside the file.
    if (last_pos > i->i_size) i_size_write(i, last_pos);
    ignore_result(__set_page_dirty_no_writeback(p));
    unlock_page(p);
    // Drops the page reference that simple_write_begin obtained, so the page must not be used
    // after this.
    page_cache_release(p);
    return copied;
}

ssize_t simple_read_from_buffer(char* to, size_t count, loff_t* ppos, const void* from, size_t available) {
    loff_t pos = *ppos;
    if (pos < 0) return -EINVAL;
    // Reading at or past the end is end of file, not an error. The negative check has to come
    // first, as the subtraction below relies on 0 <= pos < available.
    if (pos >= static_cast<loff_t>(available) || !count) return 0;
    if (count > available - pos) count = available - pos;
    size_t ret = copy_to_user(to, static_cast<const char*>(from) + pos, count);
    // copy_to_user returns the bytes it could not copy. A total failure leaves the position alone;
    // a partial one is a short read. With 10 available, pos 4 and count 20, count becomes 6; if 2
    // bytes fail, 4 is returned and the position is 8.
    if (ret == count) return -EFAULT;
    count -= ret;
    *ppos = pos + count;
    return count;
}

ssize_t simple_write_to_buffer(void* to, size_t available, loff_t* ppos, const char* from, size_t count) {
    loff_t pos = *ppos;
    if (pos < 0) return -EINVAL;
    // A write that starts at or past the end of the buffer stores nothing and returns 0.
    if (pos >= static_cast<loff_t>(available) || !count) return 0;
    if (count > available - pos) count = available - pos;
    size_t res = copy_from_user(static_cast<char*>(to) + pos, from, count);
    if (res == count) return -EFAULT;
    count -= res;
    *ppos = pos + count;
    return count;
}

ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from, size_t available) {
    loff_t pos = *ppos;
    if (pos < 0) return -EINVAL;
    if (pos >= static_cast<loff_t>(available)) return 0;
    if (count > available - pos) count = available - pos;
    // Both sides are kernel memory, so a plain copy does and there is no partial result to handle.
    memcpy(to, static_cast<const char*>(from) + pos, count);
    *ppos = pos + count;
    return count;
}

int simple_fill_super(super_block* s, unsigned long magic, const simple_file_entry* files) {
    s->s_blocksize = PAGE_CACHE_SIZE;
    s->s_blocksize_bits = PAGE_CACHE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;
    inode* i = new_inode(s);
    if (!i) return -ENOMEM;
    // The root takes inode number 1, while files are numbered by their slot, hence the warning
    // about slot 1 below.
    i->i_ino = 1;
    i->i_mode = S_IFDIR | 0755;
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(s);
    i->i_op = &simple_dir_inode_operations;
    i->i_fop = &simple_dir_operations;
    set_nlink(i, 2);
    dentry* root = d_make_root(i);
    if (!root) return -ENOMEM;
    // Slots without a name are skipped; an empty name ends the table.
    for (int n = 0; files && !(files->name && !*files->name); n++, files++) {
        if (!files->name) continue;
        if (n == 1) pr_warn("%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super", s->s_type->name);
        dentry* d = d_alloc_name(root, files->name);
        if (!d) goto out;
        inode* fi = new_inode(s);
        if (!fi) {
            // This dentry has no inode yet and is released here; the ones finished earlier are
            // undone at out.
            dput(d);
            goto out;
        }
        fi->i_mode = S_IFREG | files->mode;
        fi->i_atime = fi->i_mtime = fi->i_ctime = current_fs_time(s);
        fi->i_fop = files->ops;
        fi->i_ino = n;
        d_add(d, fi);
    }
    s->s_root = root;
    return 0;
out:
    // Drops the references that keep the created children in place, so that the shrink can free
    // them before the root goes. s_root is not set on this path.
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

// Pinned internal mounts of a type: made on first use, kept while counted.
constinit spinlock pin_fs_lock = SPINLOCK_UNLOCKED;  // guards: every pin's mount and count

int simple_pin_fs(fs_type* type, vfsmount** mount, int* count) {
    vfsmount* m = nullptr;
    spin_lock(&pin_fs_lock);
    // Mounting can sleep, so the spinlock is released around it and the pointer tested again
    // afterwards. If another caller mounted first, its mount is used and ours goes away in the
    // final mntput.
    if (unlikely(!*mount)) {
        spin_unlock(&pin_fs_lock);
        m = vfs_kern_mount(type, MS_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(m)) return PTR_ERR(m);
        spin_lock(&pin_fs_lock);
        if (!*mount) *mount = m;
    }
    // Each pin holds one mount reference. For the first pin, the creating reference makes 1, this
    // makes 2, and the mntput below returns it to 1.
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    mntput(m);
    return 0;
}

void simple_release_fs(vfsmount** mount, int* count) {
    spin_lock(&pin_fs_lock);
    vfsmount* m = *mount;
    // The last user clears the pointer so that the next pin mounts afresh. The mntput waits until
    // the spinlock is released, since it may tear the mount down.
    if (!--*count) *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(m);
}

// ---- attribute files: one number read and written as text ----

struct simple_attr {
    // Either callback may be null; the read or write that needs it then fails with EACCES.
    int (*get)(void*, u64*);
    int (*set)(void*, u64);
    // The largest u64 has 20 digits, so a newline and the terminator still fit.
    char get_buf[24];
    char set_buf[24];
    void* data;
    const char* fmt;
    // Held across the callbacks as well as the buffer use, so reads and writes through one open
    // file do not mix.
    mutex lock;
};

int simple_attr_open(inode* i, file* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt) {
    auto* attr = static_cast<simple_attr*>(kmalloc(sizeof(simple_attr), GFP_KERNEL));
    if (!attr) return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = i->i_private;
    attr->fmt = fmt;
    mutex_init(&attr->lock);
    f->private_data = attr;
    return nonseekable_open(i, f);
}

int simple_attr_release(inode*, file* f) {
    kfree(f->private_data);
    return 0;
}

ssize_t simple_attr_read(file* f, char* buf, size_t len, loff_t* ppos) {
    auto* attr = static_cast<simple_attr*>(f->private_data);
    if (!attr->get) return -EACCES;
    int ret = mutex_lock_interruptible(&attr->lock);
    if (ret) return ret;
    size_t size;
    // A later read continues with the text made at position 0, so a value that changes between two
    // short reads does not give mixed digits. The buffer is not cleared at open, so it must have
    // been filled first.
    if (*ppos) {
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret) {
            mutex_unlock(&attr->lock);
            return ret;
        }
        // scnprintf returns the length really stored, so size stays within the buffer even if the
        // text was cut.
        size = scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, static_cast<unsigned long long>(val));
    }
    ssize_t r = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
    mutex_unlock(&attr->lock);
    return r;
}

// The text must be one number (any base, an optional sign, and an optional
// trailing newline): anything else is refused, so a mistyped value never
// silently stores 0.
ssize_t simple_attr_write(file* f, const char* buf, size_t len, loff_t*) {
    auto* attr = static_cast<simple_attr*>(f->private_data);
    if (!attr->set) return -EACCES;
    int ret = mutex_lock_interruptible(&attr->lock);
    if (ret) return ret;
    size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
    ssize_t r = -EFAULT;
    if (!copy_from_user(attr->set_buf, buf, size)) {
        attr->set_buf[size] = 0;
        long long val;
        // Base 0 reads the prefix: "0x10" is 16 and "010" is 8.
        r = kstrtoll(attr->set_buf, 0, &val);
        if (!r) {
            // A negative number wraps, so "-1" reaches the callback as 18446744073709551615.
            r = attr->set(attr->data, static_cast<u64>(val));
            if (!r) r = len;
        }
    }
    mutex_unlock(&attr->lock);
    return r;
}

int pseudo_fill_super(super_block* sb, unsigned long magic, const super_operations* ops,
                      const dentry_operations* dops, const char* root_name, u16 root_mode) {
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_CACHE_SIZE;
    sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
    sb->s_magic = magic;
    sb->s_op = ops ? ops : &simple_super_operations;
    sb->s_time_gran = 1;
    // Set before the root dentry is allocated so that the root gets these operations too, unlike
    // in kernfs_fill_super.
    sb->s_d_op = dops;
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | root_mode;
    root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(sb);
    qstr name = QSTR_INIT(root_name, static_cast<u32>(strlen(root_name)));
    dentry* d = __d_alloc(sb, &name);
    if (!d) {
        // No dentry owns the inode yet, so it has to be released by hand.
        iput(root);
        return -ENOMEM;
    }
    d_instantiate(d, root);
    sb->s_root = d;
    return 0;
}

bool dir_emit_dots(file* f, readdir_ctx* ctx) {
    // ctx->pos records which dots are done. After a false return the caller should stop, and the
    // next call resumes at the refused entry; from position 2 on, nothing is emitted.
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(f)->i_ino, DT_DIR)) return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, f->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR)) return false;
        ctx->pos = 2;
    }
    return true;
}
