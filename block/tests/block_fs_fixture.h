// A small file system over buffer heads on a RAM disk, for the suites of
// the block-based page operations: files whose data blocks its mapping
// function allocates on the disk (in order, from block 1), with the file
// metadata kept in memory only. Mounted through mount_bdev by the disk's
// device node; the option "cont" makes it a file system without holes
// (writes past the initialised end zero-fill the gap first).
#pragma once

#include <ulvek/buffer_head.h>
#include <ulvek/dcache.h>
#include <ulvek/direct-io.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>

#include "../../fs/libfs.h"
#include "ram_disk_fixture.h"

namespace blkt {

constexpr unsigned MAX_FILE_BLOCKS = 256;
constexpr unsigned long MAGIC = 0x626c6b74;

struct sb_info {
    spinlock lock;            // guards: next_free, allocated
    sector_t next_free;       // next device block handed out
    sector_t nr_blocks;       // device blocks
    unsigned long allocated;  // blocks handed out so far
    bool cont;                // no holes: cont_write_begin
    int dio_flags;            // flags of the direct-I/O requests
    bool alloc_runs;          // allocate every block a mapping asks for at once
    // New blocks are "unwritten" until a direct write's end_io: their
    // mappings ask for completion in process context and carry this.
    void* defer_new;
    dio_iodone_t dio_end_io;
    dio_submit_t* dio_submit;  // the file system submits direct bios itself
};

struct inode_info {
    sector_t map[MAX_FILE_BLOCKS];  // device block of each file block; 0: a hole
    loff_t initialized;             // cont: bytes written or zero-filled so far
};

// The inode behind an open descriptor.
inline inode* inode_of(long fd) {
    file* f = fget(static_cast<unsigned>(fd));
    inode* i = f ? file_inode(f) : nullptr;
    if (f) fput(f);
    return i;
}

inline bool all_bytes(const char* p, size_t n, char v) {
    for (size_t k = 0; k < n; k++)
        if (p[k] != v) return false;
    return true;
}

inline sb_info* SBI(super_block* sb) { return static_cast<sb_info*>(sb->s_fs_info); }
inline inode_info* II(inode* i) { return static_cast<inode_info*>(i->i_private); }

// Maps file blocks from iblock on, as many contiguous ones as b_size asks;
// allocates one block for a hole when create is set.
inline int get_block(inode* i, sector_t iblock, buffer_head* bh, int create) {
    if (iblock >= MAX_FILE_BLOCKS) return create ? -EFBIG : 0;
    sb_info* s = SBI(i->i_sb);
    inode_info* ii = II(i);
    unsigned bits = i->i_blkbits;
    if (!ii->map[iblock]) {
        if (!create) return 0;
        spin_guard g(&s->lock);
        if (s->next_free >= s->nr_blocks) return -ENOSPC;
        unsigned want = s->alloc_runs ? bh->b_size >> bits : 1, n = 0;
        while (n < want && iblock + n < MAX_FILE_BLOCKS && !ii->map[iblock + n] && s->next_free < s->nr_blocks) {
            ii->map[iblock + n++] = s->next_free++;
            s->allocated++;
        }
        set_buffer_flag(bh, BUF_NEW);
        bh->b_size = n << bits;
        if (s->defer_new) {
            set_buffer_flag(bh, BUF_DEFER_COMPLETION);
            bh->b_fs_data = s->defer_new;
        }
    } else {
        unsigned want = bh->b_size >> bits, n = 1;
        while (n < want && iblock + n < MAX_FILE_BLOCKS && ii->map[iblock + n] == ii->map[iblock] + n) n++;
        bh->b_size = n << bits;
    }
    bh->b_dev = i->i_sb->s_bdev;
    bh->b_blocknr = ii->map[iblock];
    set_buffer_flag(bh, BUF_MAPPED);
    return 0;
}

inline int readpage(file*, page* p) { return block_read_full_page(p, get_block); }
inline int writepage(page* p, wb_control* wbc) { return block_write_full_page(p, get_block, wbc); }

inline int write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                       void** fsdata) {
    inode* i = mapping->host;
    if (SBI(i->i_sb)->cont)
        return cont_write_begin(f, mapping, pos, len, flags, pagep, fsdata, get_block, &II(i)->initialized);
    return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

inline int write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                     void* fsdata) {
    int n = generic_write_end(f, mapping, pos, len, copied, p, fsdata);
    inode_info* ii = II(mapping->host);
    if (n > 0 && pos + n > ii->initialized) ii->initialized = pos + n;
    return n;
}

inline ssize_t direct_io(int rw, kiocb* iocb, iov_iter* iter, loff_t offset) {
    inode* i = iocb->ki_filp->f_mapping->host;
    sb_info* s = SBI(i->i_sb);
    return __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iter, offset, get_block, s->dio_end_io, s->dio_submit,
                                s->dio_flags);
}

inline sector_t bmap(address_space* mapping, sector_t block) { return generic_block_bmap(mapping, block, get_block); }

constexpr address_space_ops aops = {
    .writepage = writepage,
    .readpage = readpage,
    .write_begin = write_begin,
    .write_end = write_end,
    .bmap = bmap,
    .direct_IO = direct_io,
};

inline int page_mkwrite(vm_area_struct* area, fault_request* req) { return block_page_mkwrite(area, req, get_block); }

inline int mmap(file* f, void* vma) {
    int err = generic_file_mmap(f, vma);
    if (err) return err;
    // The generic fault handlers with a block-based first write.
    auto* area = static_cast<vm_area_struct*>(vma);
    static vm_operations_struct ops;
    ops = *area->vm_ops;
    ops.page_mkwrite = page_mkwrite;
    area->vm_ops = &ops;
    return 0;
}

inline int fsync(file* f, loff_t start, loff_t end, int) { return file_write_and_wait_range(f, start, end); }

constexpr file_operations file_ops = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = mmap,
    .fsync = fsync,
};

// Size changes: the tail of the new last block is zeroed and the blocks
// past it are given up, so that growing the file again reads zeros.
inline int setattr(dentry* d, iattr* a) {
    inode* i = d->d_inode;
    // Direct I/O in flight may be using the blocks given up below.
    if (a->ia_valid & ATTR_SIZE) inode_dio_wait(i);
    if ((a->ia_valid & ATTR_SIZE) && a->ia_size < i_size_read(i)) {
        int err = block_truncate_page(i->i_mapping, a->ia_size, get_block);
        if (err) return err;
        truncate_setsize(i, a->ia_size);
        inode_info* ii = II(i);
        sector_t keep = (a->ia_size + (1u << i->i_blkbits) - 1) >> i->i_blkbits;
        for (sector_t b = keep; b < MAX_FILE_BLOCKS; b++) ii->map[b] = 0;
        if (ii->initialized > a->ia_size) ii->initialized = a->ia_size;
    }
    return simple_setattr(d, a);
}

constexpr inode_operations file_iops = {
    .setattr = setattr,
};

inline int create(inode* dir, dentry* d, u16 mode, bool) {
    inode* i = new_inode(dir->i_sb);
    if (!i) return -ENOMEM;
    i->i_private = kzalloc(sizeof(inode_info), GFP_KERNEL);
    if (!i->i_private) {
        iput(i);
        return -ENOMEM;
    }
    i->i_ino = get_next_ino();
    inode_init_owner(i, dir, mode | S_IFREG);
    i->i_fop = &file_ops;
    i->i_op = &file_iops;
    i->i_mapping->a_ops = &aops;
    __insert_inode_hash(i, i->i_ino);
    d_instantiate(d, i);
    dget(d);  // the file lives as long as its name
    return 0;
}

constexpr inode_operations dir_iops = {
    .lookup = simple_lookup,
    .create = create,
    .unlink = simple_unlink,
};

inline void evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
    kfree(i->i_private);
}

// Inodes stay cached after their last use (hashed, with a link): at
// unmount the instance's sync writes them before eviction.
constexpr super_operations sops = {
    .evict_inode = evict_inode,
    .statfs = simple_statfs,
};

inline int fill_super(super_block* sb, void* data, int) {
    auto* s = static_cast<sb_info*>(kzalloc(sizeof(sb_info), GFP_KERNEL));
    if (!s) return -ENOMEM;
    sb->s_fs_info = s;
    spin_lock_init(&s->lock);
    s->next_free = 1;
    s->nr_blocks = i_size_read(sb->s_bdev->bd_inode) >> sb->s_blocksize_bits;
    const char* opts = static_cast<const char*>(data);
    s->cont = opts && strstr(opts, "cont");
    if (opts && strstr(opts, "bs=512")) sb_set_blocksize(sb, 512);
    if (opts && strstr(opts, "bs=1024")) sb_set_blocksize(sb, 1024);
    s->nr_blocks = i_size_read(sb->s_bdev->bd_inode) >> sb->s_blocksize_bits;
    sb->s_magic = MAGIC;
    sb->s_op = &sops;
    sb->s_maxbytes = static_cast<loff_t>(MAX_FILE_BLOCKS) << sb->s_blocksize_bits;
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_ino = get_next_ino();
    inode_init_owner(root, nullptr, S_IFDIR | 0755);
    root->i_op = &dir_iops;
    root->i_fop = &simple_dir_operations;
    inc_nlink(root);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

inline dentry* mount(fs_type* type, int flags, const char* dev, void* data) {
    return mount_bdev(type, flags, dev, data, fill_super);
}

inline void kill_sb(super_block* sb) {
    if (sb->s_root) d_genocide(sb->s_root);
    void* s = sb->s_fs_info;
    kill_block_super(sb);
    kfree(s);
}

inline fs_type type = {
    .name = "blkt",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = mount,
    .kill_sb = kill_sb,
};

// The file system mounted at /<name> on a fresh RAM disk of `sectors`
// sectors for one suite.
class mounted {
  public:
    mounted(const char* name, int minor, sector_t sectors, const char* opts = nullptr)
        : disk_(name, minor, sectors) {
        snprintf(dir_, sizeof(dir_), "/%s.m", name);
        registered_ = register_filesystem(&type) == 0;
        if (!registered_ || !disk_.ok() || sys_mkdir(dir_, 0755)) return;
        ok_ = sys_mount(disk_.path(), dir_, "blkt", 0, opts) == 0;
    }
    ~mounted() {
        ignore_result(unmount());
        ignore_result(sys_rmdir(dir_));
        if (registered_) ignore_result(unregister_filesystem(&type));
    }
    bool ok() const { return ok_; }
    // 0, or the error of umount; files closed by the suite are released
    // first (the last fput of a kernel thread is deferred).
    long unmount() {
        if (!ok_) return 0;
        flush_delayed_fput();
        ok_ = false;
        return sys_umount(dir_, 0);
    }
    ram_disk_node& disk() { return disk_; }
    const char* at(const char* rel, char* buf, size_t n) const {
        snprintf(buf, n, "%s/%s", dir_, rel);
        return buf;
    }
    long open(const char* rel, int flags = O_RDWR | O_CREAT) {
        char path[64];
        return sys_openat(AT_FDCWD, at(rel, path, sizeof(path)), flags, 0644);
    }
    super_block* sb() {
        vfsmount* m = vfsmount_at(dir_);
        return m ? m->mnt_sb : nullptr;
    }

  private:
    ram_disk_node disk_;
    char dir_[32];
    bool registered_ = false;
    bool ok_ = false;
};

}  // namespace blkt
