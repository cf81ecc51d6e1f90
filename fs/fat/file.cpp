// FAT files: block mapping for the page cache, attributes and the FAT
// ioctls.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/stat.h>

#include "fat.h"

namespace {

int fat_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create) {
    super_block* sb = i->i_sb;
    unsigned long max_blocks = bh_result->b_size >> i->i_blkbits;
    sector_t phys;
    unsigned long mapped_blocks;
    int err = fat_bmap(i, iblock, &phys, &mapped_blocks, create);
    if (err) return err;
    if (phys) {
        set_buffer_flag(bh_result, BUF_MAPPED);
        bh_result->b_dev = sb->s_bdev;
        bh_result->b_blocknr = phys;
        bh_result->b_size = static_cast<u32>(min(max_blocks, mapped_blocks) << sb->s_blocksize_bits);
        return 0;
    }
    if (!create) return 0;
    // Writing is not there yet: nothing is allocated.
    return -EROFS;
}

int fat_readpage(file*, page* p) { return mpage_readpage(p, fat_get_block); }

int fat_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, fat_get_block);
}

sector_t _fat_bmap(address_space* mapping, sector_t block) {
    inode* i = mapping->host;
    down_read(&MSDOS_I(i)->truncate_lock);
    sector_t blocknr = generic_block_bmap(mapping, block, fat_get_block);
    up_read(&MSDOS_I(i)->truncate_lock);
    return blocknr;
}

int fat_ioctl_get_attributes(inode* i, u32* user_attr) {
    mutex_lock(&i->i_mutex);
    u32 attr = fat_make_attrs(i);
    mutex_unlock(&i->i_mutex);
    return copy_to_user(user_attr, &attr, sizeof(attr)) ? -EFAULT : 0;
}

}  // namespace

const address_space_ops fat_aops = {
    .readpage = fat_readpage,
    .readpages = fat_readpages,
    .bmap = _fat_bmap,
};

int fat_file_fsync(file* f, loff_t, loff_t, int) {
    inode* i = f->f_mapping->host;
    int err = filemap_write_and_wait(f->f_mapping);
    int err2 = sync_mapping_buffers(MSDOS_SB(i->i_sb)->fat_inode->i_mapping);
    return err ? err : err2;
}

// A directory's size is its chain's length in clusters.
int fat_calc_dir_size(inode* i) {
    msdos_sb_info* sbi = MSDOS_SB(i->i_sb);
    i->i_size = 0;
    if (MSDOS_I(i)->i_start == 0) return 0;
    int fclus, dclus;
    int ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
    if (ret < 0) return ret;
    i->i_size = static_cast<loff_t>(fclus + 1) << sbi->cluster_bits;
    return 0;
}

long fat_generic_ioctl(file* f, unsigned cmd, unsigned long arg) {
    inode* i = file_inode(f);
    u32* user_attr = reinterpret_cast<u32*>(arg);
    switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES: return fat_ioctl_get_attributes(i, user_attr);
    case FAT_IOCTL_GET_VOLUME_ID: {
        u32 id = MSDOS_SB(i->i_sb)->vol_id;
        return copy_to_user(user_attr, &id, sizeof(id)) ? -EFAULT : 0;
    }
    default: return -ENOTTY;
    }
}

int fat_setattr(dentry* d, iattr* attr) {
    // Read-only for now: nothing on the volume changes.
    (void)d;
    (void)attr;
    return -EROFS;
}

int fat_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    generic_fillattr(i, stat);
    stat->blksize = MSDOS_SB(i->i_sb)->cluster_size;
    if (MSDOS_SB(i->i_sb)->options.nfs == 2) {
        // Stable numbers for nostale handles: the entry's position.
        spin_guard g(&MSDOS_SB(i->i_sb)->inode_hash_lock);
        stat->ino = static_cast<u64>(MSDOS_I(i)->i_pos);
    }
    return 0;
}

const file_operations fat_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .read_iter = generic_file_read_iter,
    .unlocked_ioctl = fat_generic_ioctl,
    .mmap = generic_file_mmap,
    .fsync = fat_file_fsync,
};

const inode_operations fat_file_inode_operations = {
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};
