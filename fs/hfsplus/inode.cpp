// HFS+ inodes: the inode cache, loading inodes from catalog records and
// from the volume header's special forks, the page-cache operations and
// the file operations.
#include <asm/bitops.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cred.h>
#include <ulvek/direct-io.h>
#include <ulvek/err.h>
#include <ulvek/timekeeping.h>
#include <ulvek/writeback.h>
#include <ulvek/mm.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/posix_acl.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include <ulvek/xattr.h>

#include "hfsplus.h"

namespace {

// Turns catalog records and volume header forks into in-memory inodes, serves their buffered and
// direct I/O, and writes changes back. hfsplus_iget fills an inode from the catalog tree or, for
// the reserved ids, from a fork in the header; hfsplus_write_inode goes the same two ways in
// reverse. Data I/O maps blocks through hfsplus_get_block, with phys_size marking how far a file
// is backed. Opens are counted so that the last release can trim or delete, and dirty bits set
// during write-back tell hfsplus_file_fsync whether the trees must go out too.
constinit kmem_cache* hfsplus_inode_cachep;

// The slab constructor runs when an object's memory is first set up, not at every allocation, so a
// reused object keeps its old HFS+ fields. That is why hfsplus_iget and hfsplus_new_inode reset
// those themselves.
void hfsplus_init_once(void* obj) { inode_init_once(&static_cast<hfsplus_inode_state*>(obj)->vfs_inode); }

void hfsplus_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(hfsplus_inode_cachep, HFSPLUS_I(i));
}

int hfsplus_readpage(file*, page* p) { return block_read_full_page(p, hfsplus_get_block); }

int hfsplus_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, hfsplus_get_block);
}

sector_t hfsplus_bmap(address_space* mapping, sector_t block) {
    return generic_block_bmap(mapping, block, hfsplus_get_block);
}

int hfsplus_writepage(page* p, wb_control* wbc) { return block_write_full_page(p, hfsplus_get_block, wbc); }

int hfsplus_writepages(address_space* mapping, wb_control* wbc) {
    return mpage_writepages(mapping, wbc, hfsplus_get_block);
}

// Undoes a write that failed past the end of file, where pages and blocks may already have been
// added. With i_size 4096 and 8192 bytes written at 4096, to is 12288, so the cached pages past
// 4096 are dropped and the fork is then cut back.
void hfsplus_write_failed(address_space* mapping, loff_t to) {
    inode* i = mapping->host;
    if (to > i->i_size) {
        truncate_pagecache(i, i->i_size);
        hfsplus_file_truncate(i);
    }
}

int hfsplus_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                        void** fsdata) {
    *pagep = nullptr;
    // HFS+ forks have no holes, so cont_write_begin zero-fills from phys_size up to the write
    // position first. With phys_size 4096 and a write at 12288, bytes 4096 to 12287 are zeroed,
    // and phys_size moves along through the pointer.
    int ret = cont_write_begin(nullptr, mapping, pos, len, flags, pagep, fsdata, hfsplus_get_block,
                               &HFSPLUS_I(mapping->host)->phys_size);
    if (ret < 0) hfsplus_write_failed(mapping, pos + len);
    return ret;
}

ssize_t hfsplus_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset) {
    inode* i = iocb->ki_filp->f_mapping->host;
    return hfs_fork_direct_IO(rw, iocb, iter, offset, HFSPLUS_I(i)->phys_size, hfsplus_get_block,
                              hfsplus_write_failed);
}

int hfsplus_file_open(inode* i, file* f) {
    // The refusal comes before the open is counted, because a failed open gets no release to count
    // it down again.
    if (!(f->f_flags & O_LARGEFILE) && i_size_read(i) > MAX_NON_LFS) return -EOVERFLOW;
    atomic_inc(&HFSPLUS_I(i)->opencnt);
    return 0;
}

// The last close trims the clump allocated ahead, and frees a file whose
// last name went while it was open.
int hfsplus_file_release(inode* i, file*) {
    super_block* sb = i->i_sb;
    if (atomic_dec_and_test(&HFSPLUS_I(i)->opencnt)) {
        mutex_lock(&i->i_mutex);
        hfsplus_file_truncate(i);
        if (i->i_flags & S_DEAD) {
            // No name is passed, so the entry under hidden_dir is identified by the inode number
            // alone. hfsplus_delete_inode then lowers the file count and, with no links left,
            // frees the blocks.
            ignore_result(hfsplus_delete_cat(static_cast<u32>(i->i_ino), HFSPLUS_SB(sb)->hidden_dir, nullptr));
            hfsplus_delete_inode(i);
        }
        mutex_unlock(&i->i_mutex);
    }
    return 0;
}

int hfsplus_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    int error = inode_change_ok(i, attr);
    if (error) return error;
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(i)) {
        // Direct I/O in flight could still reach blocks that the truncation is about to free, so
        // it is drained first.
        inode_dio_wait(i);
        if (attr->ia_size > i->i_size) {
            // Growing has to put zeroed blocks behind the new range, by way of
            // hfsplus_write_begin, before the new size is set.
            error = generic_cont_expand_simple(i, attr->ia_size);
            if (error) return error;
        }
        truncate_setsize(i, attr->ia_size);
        hfsplus_file_truncate(i);
    }
    setattr_copy(i, attr);
    mark_inode_dirty(i);
    // The ACL is adjusted from i_mode, so this must follow setattr_copy, which stores the new
    // mode.
    if (attr->ia_valid & ATTR_MODE) return posix_acl_chmod(i, i->i_mode);
    return 0;
}

// Owner, group and mode from a record's BSD information.
void hfsplus_get_perms(inode* i, const u8* perms, bool dir) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(i->i_sb);
    u16 mode = be16_at(perms + BSD_MODE);
    u32 owner = be32_at(perms + BSD_OWNER), group = be32_at(perms + BSD_GROUP);
    // An id of 0 counts as unset only when the mode is 0 as well. Owner 0 with mode 0100644 stays
    // root, while owner 0 with mode 0 takes the uid option.
    i->i_uid = owner || mode ? owner : sbi->uid;
    i->i_gid = group || mode ? group : sbi->gid;
    if (dir) {
        // A zero mode means the record carries no permissions, so they come from the umask option:
        // with 022 a folder gets 0755 and a file 0644. A folder's type bits are forced, whatever
        // the record holds.
        mode = mode ? (mode & S_IALLUGO) : static_cast<u16>(S_IRWXUGO & ~sbi->umask);
        mode |= S_IFDIR;
    } else if (!mode) {
        mode = static_cast<u16>(S_IFREG | ((S_IRUGO | S_IWUGO) & ~sbi->umask));
    }
    i->i_mode = mode;
    HFSPLUS_I(i)->userflags = perms[BSD_OWNER_FLAGS];
    u8 admin = perms[BSD_ADMIN_FLAGS];
    if (admin & HFSPLUS_FLG_IMMUTABLE) i->i_flags |= S_IMMUTABLE;
    else i->i_flags &= ~S_IMMUTABLE;
    if (admin & HFSPLUS_FLG_APPEND) i->i_flags |= S_APPEND;
    else i->i_flags &= ~S_APPEND;
}

// Catalog dates are whole seconds in 32 bits, so the nanoseconds are zeroed. The creation date is
// kept as its four raw big-endian bytes, unconverted.
void set_times(inode* i, const u8* rec) {
    i->i_atime.tv_sec = hfsp_mt2ut(be32_at(rec + CR_ACCESS));
    i->i_mtime.tv_sec = hfsp_mt2ut(be32_at(rec + CR_CONTENT_MOD));
    i->i_ctime.tv_sec = hfsp_mt2ut(be32_at(rec + CR_ATTR_MOD));
    i->i_atime.tv_nsec = i->i_mtime.tv_nsec = i->i_ctime.tv_nsec = 0;
    memcpy(HFSPLUS_I(i)->create_date, rec + CR_CREATE, 4);
}

const address_space_ops* data_aops() { return &hfsplus_aops; }

}  // namespace

inode* hfsplus_alloc_inode(super_block*) {
    auto* hip = static_cast<hfsplus_inode_state*>(kmem_cache_alloc(hfsplus_inode_cachep, GFP_KERNEL));
    return hip ? &hip->vfs_inode : nullptr;
}

// Path lookups under RCU may still be reading the inode, so its memory goes back to the cache
// after a grace period.
void hfsplus_destroy_inode(inode* i) { call_rcu_sched(&i->i_rcu, hfsplus_i_callback); }

int hfsplus_init_inode_cache() {
    return kmem_cache_create_once(&hfsplus_inode_cachep, "hfsplus_icache", sizeof(hfsplus_inode_state),
                                  alignof(hfsplus_inode_state), SLAB_HWCACHE_ALIGN, hfsplus_init_once);
}

// Fills an inode from the catalog record the cursor stands on, which must have been found already.
// The record length is checked against its type before the copy, so a short record gives -EIO
// instead of picking up bytes that follow it in the node.
int hfsplus_cat_read_inode(inode* i, hfsplus_find_cursor* fd) {
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    u8 rec[HFSPLUS_FILE_REC_SIZE];
    u16 type = hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset);
    hip->linkid = 0;
    if (type == HFSPLUS_FOLDER) {
        if (fd->entrylength < static_cast<int>(HFSPLUS_FOLDER_REC_SIZE)) return -EIO;
        hfsplus_bnode_read(fd->bnode, rec, fd->entryoffset, HFSPLUS_FOLDER_REC_SIZE);
        hfsplus_get_perms(i, rec + CR_PERMS, true);
        set_nlink(i, 1);
        // A folder's size is its entry count plus 2, so a valence of 3 gives 5.
        // hfsplus_cat_write_inode subtracts the 2 again, and both places must change together.
        i->i_size = 2 + static_cast<loff_t>(be32_at(rec + CR_VALENCE));
        set_times(i, rec);
        hfsplus_set_bytes(i, 0);
        hip->fs_blocks = 0;
        if (be16_at(rec + CR_FLAGS) & HFSPLUS_HAS_FOLDER_COUNT) hip->subfolders = be32_at(rec + CR_SUBFOLDERS);
        i->i_op = &hfsplus_dir_inode_operations;
        i->i_fop = &hfsplus_dir_operations;
    } else if (type == HFSPLUS_FILE) {
        if (fd->entrylength < static_cast<int>(HFSPLUS_FILE_REC_SIZE)) return -EIO;
        hfsplus_bnode_read(fd->bnode, rec, fd->entryoffset, HFSPLUS_FILE_REC_SIZE);
        hfsplus_inode_read_fork(i, reinterpret_cast<const hfsplus_fork_raw*>(rec + CR_DATA_FORK));
        hfsplus_get_perms(i, rec + CR_PERMS, false);
        // One field with two uses: the link count of a regular file, or the device number of a
        // special file. For a regular file 0 leaves one link, and 70000 is capped at 65535.
        u32 special = be32_at(rec + CR_PERMS + BSD_SPECIAL);
        set_nlink(i, 1);
        if (S_ISREG(i->i_mode)) {
            if (special) set_nlink(i, min<u32>(special, 0xFFFF));
            i->i_op = &hfsplus_file_inode_operations;
            i->i_fop = &hfsplus_file_operations;
            i->i_mapping->a_ops = data_aops();
        } else if (S_ISLNK(i->i_mode)) {
            i->i_op = &page_symlink_inode_operations;
            i->i_mapping->a_ops = data_aops();
        } else {
            init_special_inode(i, i->i_mode, special);
        }
        set_times(i, rec);
    } else {
        printk(KERN_ERR "hfsplus: bad catalog entry used to create inode\n");
        return -EIO;
    }
    return 0;
}

// Returns a referenced inode or an error pointer, not null. A cached inode is returned as it is; a
// new one comes back locked with I_NEW set, so other lookups of the same number wait until it is
// filled or has failed.
inode* hfsplus_iget(super_block* sb, unsigned long ino) {
    inode* i = iget_locked(sb, ino);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    if (!(i->i_state & I_NEW)) return i;
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    INIT_LIST_HEAD(&hip->open_dir_list);
    mutex_init(&hip->extents_lock);
    hip->extent_state = 0;
    hip->flags = 0;
    hip->userflags = 0;
    hip->subfolders = 0;
    hip->linkid = 0;
    atomic_set(&hip->opencnt, 0);
    hip->cached_start = hip->cached_blocks = 0;
    int err;
    // Ordinary files, folders and the root have catalog records. The other reserved ids are
    // described by the volume header, which has to work before the catalog can be searched, since
    // the catalog file is one of them.
    if (ino >= HFSPLUS_FIRSTUSER_CNID || ino == HFSPLUS_ROOT_CNID) {
        hfsplus_find_cursor fd;
        err = hfsplus_find_init(HFSPLUS_SB(sb)->cat_tree, &fd);
        if (!err) {
            err = hfsplus_find_cat(sb, static_cast<u32>(ino), &fd);
            if (!err) err = hfsplus_cat_read_inode(i, &fd);
            hfsplus_find_exit(&fd);
        }
    } else {
        hfsplus_vh* vhdr = HFSPLUS_SB(sb)->s_vhdr;
        err = 0;
        set_nlink(i, 1);
        switch (ino) {
        case HFSPLUS_EXT_CNID:
            hfsplus_inode_read_fork(i, &vhdr->ext_file);
            i->i_mapping->a_ops = &hfsplus_btree_aops;
            break;
        case HFSPLUS_CAT_CNID:
            hfsplus_inode_read_fork(i, &vhdr->cat_file);
            i->i_mapping->a_ops = &hfsplus_btree_aops;
            break;
        case HFSPLUS_ALLOC_CNID:
            hfsplus_inode_read_fork(i, &vhdr->alloc_file);
            i->i_mapping->a_ops = &hfsplus_aops;
            break;
        case HFSPLUS_START_CNID:
            hfsplus_inode_read_fork(i, &vhdr->start_file);
            break;
        case HFSPLUS_ATTR_CNID:
            hfsplus_inode_read_fork(i, &vhdr->attr_file);
            i->i_mapping->a_ops = &hfsplus_btree_aops;
            break;
        default:
            err = -EIO;
        }
    }
    if (err) {
        // Marks the inode bad, wakes the waiters and drops the reference, so a later lookup can
        // try afresh.
        iget_failed(i);
        return static_cast<inode*>(ERR_PTR(err));
    }
    unlock_new_inode(i);
    return i;
}

// Creates an inode but no catalog record; the caller adds that, as the mount code does with
// hfsplus_create_cat. The next id and the counts are changed without a lock taken here. The mount
// code calls this with vh_mutex held, under which hfsplus_sync_fs copies these numbers into the
// header.
inode* hfsplus_new_inode(super_block* sb, u16 mode) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_ino = sbi->next_cnid++;
    i->i_mode = mode;
    i->i_uid = current_cred()->fsuid;
    i->i_gid = current_cred()->fsgid;
    set_nlink(i, 1);
    i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = static_cast<long>(get_seconds());
    i->i_mtime.tv_nsec = i->i_atime.tv_nsec = i->i_ctime.tv_nsec = 0;
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    INIT_LIST_HEAD(&hip->open_dir_list);
    mutex_init(&hip->extents_lock);
    atomic_set(&hip->opencnt, 0);
    hip->extent_state = 0;
    hip->flags = 0;
    hip->userflags = 0;
    hip->subfolders = 0;
    memset(hip->first_extents, 0, sizeof(hfsplus_extent_rec));
    memset(hip->cached_extents, 0, sizeof(hfsplus_extent_rec));
    hip->alloc_blocks = hip->first_blocks = 0;
    hip->cached_start = hip->cached_blocks = 0;
    hip->phys_size = 0;
    hip->fs_blocks = 0;
    hip->linkid = 0;
    memset(hip->create_date, 0, 4);
    if (S_ISDIR(i->i_mode)) {
        i->i_size = 2;
        sbi->folder_count++;
        i->i_op = &hfsplus_dir_inode_operations;
        i->i_fop = &hfsplus_dir_operations;
    } else if (S_ISREG(i->i_mode)) {
        sbi->file_count++;
        i->i_op = &hfsplus_file_inode_operations;
        i->i_fop = &hfsplus_file_operations;
        i->i_mapping->a_ops = &hfsplus_aops;
        hip->clump_blocks = sbi->data_clump_blocks;
    } else if (S_ISLNK(i->i_mode)) {
        sbi->file_count++;
        i->i_op = &page_symlink_inode_operations;
        i->i_mapping->a_ops = &hfsplus_aops;
        hip->clump_blocks = 1;
    } else {
        sbi->file_count++;
    }
    // Hashing lets hfsplus_iget find this inode by number rather than build a second one for the
    // same id.
    __insert_inode_hash(i, i->i_ino);
    mark_inode_dirty(i);
    hfsplus_mark_mdb_dirty(sb);
    return i;
}

// Takes an inode out of the volume's counts and frees its blocks by setting i_size to 0 and
// truncating. A regular file with links left keeps its blocks, since another name still reaches
// them. The catalog record is not touched here.
void hfsplus_delete_inode(inode* i) {
    super_block* sb = i->i_sb;
    if (S_ISDIR(i->i_mode)) {
        HFSPLUS_SB(sb)->folder_count--;
        hfsplus_mark_mdb_dirty(sb);
        return;
    }
    HFSPLUS_SB(sb)->file_count--;
    if (S_ISREG(i->i_mode)) {
        if (!i->i_nlink) {
            i->i_size = 0;
            hfsplus_file_truncate(i);
        }
    } else if (S_ISLNK(i->i_mode)) {
        i->i_size = 0;
        hfsplus_file_truncate(i);
    }
    hfsplus_mark_mdb_dirty(sb);
}

// Reads the record, changes the fields the inode owns and writes it back, so that the rest of the
// record keeps its values.
int hfsplus_cat_write_inode(inode* i) {
    if (!i->i_nlink) return 0;
    hfsplus_find_cursor fd;
    if (hfsplus_find_init(HFSPLUS_SB(i->i_sb)->cat_tree, &fd)) return -EIO;
    u8 rec[HFSPLUS_FILE_REC_SIZE];
    if (hfsplus_find_cat(i->i_sb, static_cast<u32>(i->i_ino), &fd)) goto out;
    if (S_ISDIR(i->i_mode)) {
        if (fd.entrylength < static_cast<int>(HFSPLUS_FOLDER_REC_SIZE)) goto out;
        hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, HFSPLUS_FOLDER_REC_SIZE);
        hfsplus_cat_set_perms(i, rec + CR_PERMS);
        put_be32(rec + CR_ACCESS, hfsp_ut2mt(i->i_atime.tv_sec));
        put_be32(rec + CR_CONTENT_MOD, hfsp_ut2mt(i->i_mtime.tv_sec));
        put_be32(rec + CR_ATTR_MOD, hfsp_ut2mt(i->i_ctime.tv_sec));
        put_be32(rec + CR_VALENCE, static_cast<u32>(i->i_size - 2));
        if (be16_at(rec + CR_FLAGS) & HFSPLUS_HAS_FOLDER_COUNT) put_be32(rec + CR_SUBFOLDERS, HFSPLUS_I(i)->subfolders);
        hfsplus_bnode_write(fd.bnode, rec, fd.entryoffset, HFSPLUS_FOLDER_REC_SIZE);
    } else {
        if (fd.entrylength < static_cast<int>(HFSPLUS_FILE_REC_SIZE)) goto out;
        hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, HFSPLUS_FILE_REC_SIZE);
        hfsplus_inode_write_fork(i, reinterpret_cast<hfsplus_fork_raw*>(rec + CR_DATA_FORK));
        hfsplus_cat_set_perms(i, rec + CR_PERMS);
        u16 flags = be16_at(rec + CR_FLAGS);
        // The locked flag follows the immutable bits in the permissions, so this has to come after
        // hfsplus_cat_set_perms. Either the admin or the owner bit is enough to set it.
        if ((rec[CR_PERMS + BSD_ADMIN_FLAGS] | rec[CR_PERMS + BSD_OWNER_FLAGS]) & HFSPLUS_FLG_IMMUTABLE)
            flags |= HFSPLUS_FILE_LOCKED;
        else
            flags &= static_cast<u16>(~HFSPLUS_FILE_LOCKED);
        put_be16(rec + CR_FLAGS, flags);
        put_be32(rec + CR_ACCESS, hfsp_ut2mt(i->i_atime.tv_sec));
        put_be32(rec + CR_CONTENT_MOD, hfsp_ut2mt(i->i_mtime.tv_sec));
        put_be32(rec + CR_ATTR_MOD, hfsp_ut2mt(i->i_ctime.tv_sec));
        hfsplus_bnode_write(fd.bnode, rec, fd.entryoffset, HFSPLUS_FILE_REC_SIZE);
    }
    // Set once the record is in its node, this tells hfsplus_file_fsync that the catalog needs
    // writing.
    set_bit(HFSPLUS_I_CAT_DIRTY, &HFSPLUS_I(i)->flags);
out:
    hfsplus_find_exit(&fd);
    return 0;
}

// Writes an inode's metadata to where hfsplus_iget read it from. The cached extent goes first, and
// a failure there stops the rest. For reserved files the fork is stored in the in-memory header,
// which hfsplus_sync_fs later puts on disk.
int hfsplus_write_inode(inode* i, void*) {
    int err = hfsplus_ext_write_extent(i);
    if (err) return err;
    if (i->i_ino >= HFSPLUS_FIRSTUSER_CNID || i->i_ino == HFSPLUS_ROOT_CNID) return hfsplus_cat_write_inode(i);
    hfsplus_mount_info* sbi = HFSPLUS_SB(i->i_sb);
    hfsplus_vh* vhdr = sbi->s_vhdr;
    hfsplus_fork_raw* fork;
    hfsplus_btree* tree = nullptr;
    switch (i->i_ino) {
    case HFSPLUS_EXT_CNID: fork = &vhdr->ext_file; tree = sbi->ext_tree; break;
    case HFSPLUS_CAT_CNID: fork = &vhdr->cat_file; tree = sbi->cat_tree; break;
    case HFSPLUS_ALLOC_CNID: fork = &vhdr->alloc_file; break;
    case HFSPLUS_START_CNID: fork = &vhdr->start_file; break;
    case HFSPLUS_ATTR_CNID: fork = &vhdr->attr_file; tree = sbi->attr_tree; break;
    default: return -EIO;
    }
    // Compared before hfsplus_inode_write_fork replaces the old size. When a special file has
    // changed length, say from 4 MiB to 8 MiB, the backup header is out of date too, so the next
    // sync is told to write it.
    if (be64_at(fork->total_size) != static_cast<u64>(i->i_size)) {
        set_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
        hfsplus_mark_mdb_dirty(i->i_sb);
    }
    hfsplus_inode_write_fork(i, fork);
    if (tree) {
        int res = hfsplus_btree_write(tree);
        if (res) {
            printk(KERN_ERR "hfsplus: b-tree write err: %d, ino %lu\n", res, i->i_ino);
            return res;
        }
    }
    return 0;
}

int hfsplus_file_fsync(file* f, loff_t start, loff_t end, int datasync) {
    inode* i = f->f_mapping->host;
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    hfsplus_mount_info* sbi = HFSPLUS_SB(i->i_sb);
    (void)datasync;
    int error = filemap_write_and_wait_range(i->i_mapping, start, end);
    if (error) return error;
    mutex_lock(&i->i_mutex);
    error = sync_inode_metadata(i, 1);
    // sync_inode_metadata can itself set the catalog bit through hfsplus_cat_write_inode, so the
    // bits are read after it. The |= form runs each test, where a short-circuit || would leave
    // later bits set.
    bool trees = test_and_clear_bit(HFSPLUS_I_CAT_DIRTY, &hip->flags);
    trees |= test_and_clear_bit(HFSPLUS_I_EXT_DIRTY, &hip->flags);
    trees |= test_and_clear_bit(HFSPLUS_I_ALLOC_DIRTY, &hip->flags);
    if (test_and_clear_bit(HFSPLUS_I_ATTR_DIRTY, &hip->flags)) {
        if (sbi->attr_tree) trees = true;
        else printk(KERN_ERR "hfsplus: sync non-existent attributes tree\n");
    }
    int e;
    if (trees) {
        // The trees and the bitmap, then the volume header, which holds
        // their sizes and first extents: a record in a node the catalog
        // grew into is out of reach after a cut until the header says the
        // catalog is that long. Then the drive's cache.
        e = hfsplus_sync_fs(i->i_sb, 1);
    } else {
        // With no tree changes, what remains is to empty the drive's write cache, unless nobarrier
        // was given. A device without such a flush answers -EOPNOTSUPP, which counts as success.
        e = test_bit(HFSPLUS_SB_NOBARRIER, &sbi->flags) ? 0 : blkdev_issue_flush(i->i_sb->s_bdev, GFP_KERNEL, nullptr);
        if (e == -EOPNOTSUPP) e = 0;
    }
    if (!error) error = e;
    mutex_unlock(&i->i_mutex);
    return error;
}

// clear_inode expects an empty page cache, so the pages have to go first.
void hfsplus_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
}

const address_space_ops hfsplus_aops = {
    .writepage = hfsplus_writepage,
    .readpage = hfsplus_readpage,
    .writepages = hfsplus_writepages,
    .readpages = hfsplus_readpages,
    .write_begin = hfsplus_write_begin,
    .write_end = generic_write_end,
    .bmap = hfsplus_bmap,
    .direct_IO = hfsplus_direct_IO,
};

namespace {

// Cached nodes nobody holds give their pages back to the page cache.
int hfsplus_releasepage(page* p, gfp_t) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    hfsplus_mount_info* sbi = HFSPLUS_SB(i->i_sb);
    // While hfsplus_btree_open runs at mount, the tree's pointer here is still null, since it is
    // stored from that call's result. The answer is then 0, which keeps the page.
    hfsplus_btree* tree = i->i_ino == HFSPLUS_EXT_CNID   ? sbi->ext_tree
                          : i->i_ino == HFSPLUS_CAT_CNID ? sbi->cat_tree
                          : i->i_ino == HFSPLUS_ATTR_CNID ? sbi->attr_tree
                                                          : nullptr;
    return tree ? hfsplus_bnode_release_page(tree, p) : 0;
}

}  // namespace

// Unlike hfsplus_aops this has a releasepage hook, because cached B-tree nodes may be using the
// pages.
const address_space_ops hfsplus_btree_aops = {
    .writepage = hfsplus_writepage,
    .readpage = hfsplus_readpage,
    .write_begin = hfsplus_write_begin,
    .write_end = generic_write_end,
    .bmap = hfsplus_bmap,
    .releasepage = hfsplus_releasepage,
};

const inode_operations hfsplus_file_inode_operations = {
    .setattr = hfsplus_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = hfsplus_listxattr,
    .removexattr = generic_removexattr,
};

const file_operations hfsplus_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .unlocked_ioctl = hfsplus_ioctl,
    .mmap = generic_file_mmap,
    .open = hfsplus_file_open,
    .release = hfsplus_file_release,
    .fsync = hfsplus_file_fsync,
    .splice_read = generic_file_splice_read,
};

// Direct I/O on a fork backed up to a given offset. A write starting beyond it would leave
// unzeroed blocks between, so it returns 0 and the generic write path falls back to buffered
// writing, which zero-fills. With backed at 4096, a write at 8192 is turned away and one at 4096
// goes ahead.
ssize_t hfs_fork_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset, loff_t backed, get_block_t get_block,
                           void (*write_failed)(address_space* mapping, loff_t to)) {
    address_space* mapping = iocb->ki_filp->f_mapping;
    inode* i = mapping->host;
    // Worked out up front because the transfer advances iter and so shrinks its count.
    loff_t end = offset + static_cast<loff_t>(iov_iter_count(iter));
    if (rw == WRITE && offset > backed) return 0;
    ssize_t ret = __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iter, offset, get_block, nullptr, nullptr,
                                       DIOF_LOCKING | DIOF_SKIP_HOLES);
    if (ret < 0 && rw == WRITE && end > i_size_read(i)) write_failed(mapping, end);
    return ret;
}
