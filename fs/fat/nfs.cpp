// FAT file handles. By default (and with "nfs=stale_rw") a handle holds
// the inode number and generation and works while the inode is cached;
// with "nfs=nostale_ro" it holds the position of the file's directory
// entry, from which the inode is built again after it was evicted. A
// directory's parent is found from its ".." entry.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "fat.h"

namespace {

constexpr int FAT_FH_WORDS = 3;
constexpr int FAT_FH_PARENT_WORDS = 5;
constexpr int FILEID_FAT_WITHOUT_PARENT = 0x71;
constexpr int FILEID_FAT_WITH_PARENT = 0x72;

struct [[gnu::packed]] fat_nfs_fid {
    u32 i_gen;
    u32 i_pos_low;
    u16 i_pos_hi;
    u16 parent_i_pos_hi;
    u32 parent_i_pos_low;
    u32 parent_i_gen;
};
static_assert(sizeof(fat_nfs_fid) == FAT_FH_PARENT_WORDS * 4);

inode* fat_root_inode(super_block* sb) { return igrab(sb->s_root->d_inode); }

// The cached inode a handle names, or in nostale mode the one built again
// from its entry; null when there is none (the file was deleted).
inode* __fat_nfs_get_inode(super_block* sb, u64 ino, u32 generation, loff_t i_pos) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    bool nostale = sbi->options.nfs == 2;
    inode* i = nullptr;
    if (nostale) {
        // The root has no entry; its position is MSDOS_ROOT_INO.
        if (i_pos == static_cast<loff_t>(MSDOS_ROOT_INO)) return fat_root_inode(sb);
        i = fat_iget(sb, i_pos);
    } else if (ino && ino != MSDOS_FSINFO_INO) {
        i = ilookup(sb, static_cast<unsigned long>(ino));
    }
    if (i && generation && i->i_generation != generation) {
        iput(i);
        i = nullptr;
    }
    if (i || !nostale) return i;
    // Entries lie only in the root directory and the data area: a position
    // in the boot sector or the FATs names nothing.
    sector_t blocknr = static_cast<sector_t>(i_pos >> sbi->dir_per_block_bits);
    if (i_pos < 0 || blocknr < sbi->dir_start) return nullptr;
    buffer_head* bh = __bread(sb->s_bdev, blocknr, static_cast<unsigned>(sb->s_blocksize));
    if (!bh) {
        fat_msg(sb, KERN_ERR, "unable to read block(%llu) for building NFS inode", static_cast<unsigned long long>(blocknr));
        return nullptr;
    }
    auto* de = reinterpret_cast<fat_dir_record*>(bh_data(bh)) + (i_pos & (sbi->dir_per_block - 1));
    if (de->name[0] != IS_FREE_0 && de->name[0] != DELETED_FLAG && de->attr != ATTR_EXT && !(de->attr & ATTR_VOLUME)) {
        inode* built = fat_build_inode(sb, de, i_pos);
        if (!IS_ERR(built)) i = built;
    }
    brelse(bh);
    return i;
}

inode* fat_nfs_get_inode(super_block* sb, u64 ino, u32 generation) { return __fat_nfs_get_inode(sb, ino, generation, 0); }

dentry* fat_fh_to_dentry(super_block* sb, u32* fid, int fh_len, int fh_type) {
    return generic_fh_to_dentry(sb, fid, fh_len, fh_type, fat_nfs_get_inode);
}

dentry* fat_fh_to_parent(super_block* sb, u32* fid, int fh_len, int fh_type) {
    return generic_fh_to_parent(sb, fid, fh_len, fh_type, fat_nfs_get_inode);
}

loff_t fat_i_pos_read(fat_fs_info* sbi, inode* i) {
    spin_guard g(&sbi->inode_hash_lock);
    return MSDOS_I(i)->i_pos;
}

int fat_encode_fh_nostale(inode* i, u32* fh, int* lenp, inode* parent) {
    int need = parent ? FAT_FH_PARENT_WORDS : FAT_FH_WORDS;
    if (*lenp < need) {
        *lenp = need;
        return FILEID_INVALID;
    }
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    fat_nfs_fid fid = {};
    loff_t i_pos = fat_i_pos_read(sbi, i);
    fid.i_gen = i->i_generation;
    fid.i_pos_low = static_cast<u32>(i_pos);
    fid.i_pos_hi = static_cast<u16>(i_pos >> 32);
    if (parent) {
        loff_t p_pos = fat_i_pos_read(sbi, parent);
        fid.parent_i_pos_hi = static_cast<u16>(p_pos >> 32);
        fid.parent_i_pos_low = static_cast<u32>(p_pos);
        fid.parent_i_gen = parent->i_generation;
    }
    memcpy(fh, &fid, need * 4);
    *lenp = need;
    return parent ? FILEID_FAT_WITH_PARENT : FILEID_FAT_WITHOUT_PARENT;
}

fat_nfs_fid read_fid(const u32* fh, int fh_len) {
    fat_nfs_fid fid = {};
    memcpy(&fid, fh, min(fh_len, FAT_FH_PARENT_WORDS) * 4);
    return fid;
}

dentry* fat_fh_to_dentry_nostale(super_block* sb, u32* fh, int fh_len, int fh_type) {
    if ((fh_type == FILEID_FAT_WITHOUT_PARENT && fh_len >= FAT_FH_WORDS) ||
        (fh_type == FILEID_FAT_WITH_PARENT && fh_len >= FAT_FH_PARENT_WORDS)) {
        fat_nfs_fid fid = read_fid(fh, fh_len);
        loff_t i_pos = (static_cast<loff_t>(fid.i_pos_hi) << 32) | fid.i_pos_low;
        return d_obtain_alias(__fat_nfs_get_inode(sb, 0, fid.i_gen, i_pos));
    }
    return nullptr;
}

dentry* fat_fh_to_parent_nostale(super_block* sb, u32* fh, int fh_len, int fh_type) {
    if (fh_type != FILEID_FAT_WITH_PARENT || fh_len < FAT_FH_PARENT_WORDS) return nullptr;
    fat_nfs_fid fid = read_fid(fh, fh_len);
    loff_t i_pos = (static_cast<loff_t>(fid.parent_i_pos_hi) << 32) | fid.parent_i_pos_low;
    return d_obtain_alias(__fat_nfs_get_inode(sb, 0, fid.parent_i_gen, i_pos));
}

// A directory not in the cache, found from its own first cluster: its "."
// and ".." entries lead to its parent, which is scanned for the entry that
// starts at that cluster.
inode* fat_rebuild_parent(super_block* sb, int parent_logstart) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    if (!fat_valid_cluster(sbi, static_cast<u32>(parent_logstart))) return nullptr;
    sector_t blknr = fat_clus_to_blknr(sbi, parent_logstart);
    buffer_head* parent_bh = __bread(sb->s_bdev, blknr, static_cast<unsigned>(sb->s_blocksize));
    if (!parent_bh) {
        fat_msg(sb, KERN_ERR, "unable to read cluster of parent directory");
        return nullptr;
    }
    auto* de = reinterpret_cast<fat_dir_record*>(bh_data(parent_bh));
    int clus_to_match = fat_get_start(sbi, &de[0]);
    int search_clus = fat_get_start(sbi, &de[1]);
    inode* parent = nullptr;
    inode* grand = search_clus == 0 || (is_fat32(sbi) && static_cast<u32>(search_clus) == sbi->root_cluster)
                       ? fat_root_inode(sb)
                       : fat_dget(sb, search_clus);
    if (!grand && fat_valid_cluster(sbi, static_cast<u32>(search_clus))) grand = fat_dir_inode_from_entry(sb, &de[1]);
    if (grand) {
        fat_slot_ref sinfo;
        if (fat_scan_logstart(grand, clus_to_match, &sinfo) == 0) {
            inode* built = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
            if (!IS_ERR(built)) parent = built;
            brelse(sinfo.bh);
        }
        iput(grand);
    }
    brelse(parent_bh);
    return parent;
}

dentry* fat_get_parent(dentry* child) {
    super_block* sb = child->d_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_record* de;
    inode* parent = nullptr;
    if (!fat_get_dotdot_entry(child->d_inode, &bh, &de)) {
        int logstart = fat_get_start(sbi, de);
        if (logstart == 0 || (is_fat32(sbi) && static_cast<u32>(logstart) == sbi->root_cluster))
            parent = fat_root_inode(sb);  // ".." of a top directory names the root by 0
        else
            parent = fat_dget(sb, logstart);
        if (!parent && sbi->options.nfs == 2) parent = fat_rebuild_parent(sb, logstart);
    }
    brelse(bh);
    return d_obtain_alias(parent);
}

}  // namespace

const export_operations fat_export_ops = {
    .fh_to_dentry = fat_fh_to_dentry,
    .fh_to_parent = fat_fh_to_parent,
    .get_parent = fat_get_parent,
};

const export_operations fat_export_ops_nostale = {
    .encode_fh = fat_encode_fh_nostale,
    .fh_to_dentry = fat_fh_to_dentry_nostale,
    .fh_to_parent = fat_fh_to_parent_nostale,
    .get_parent = fat_get_parent,
};
