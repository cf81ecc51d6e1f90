// ISO 9660 file handles: an inode is named by the position of its
// directory record (a directory by its own "." record), so a handle stays
// valid for as long as the disc does; a directory's parent comes from its
// ".." record (or, for a relocated directory, from Rock Ridge's PL entry
// there).
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "isofs.h"

namespace {

// The body: word 0 the record's block, then the record's offset and the
// parent's in 16 bits each, the generation; with the parent, its block
// and generation.
constexpr int ISOFS_FH_WORDS = 3;
constexpr int ISOFS_FH_PARENT_WORDS = 5;

struct isofs_fid {
    u32 block;
    u16 offset;
    u16 parent_offset;
    u32 generation;
    u32 parent_block;
    u32 parent_generation;
};
static_assert(sizeof(isofs_fid) == ISOFS_FH_PARENT_WORDS * 4);

dentry* isofs_export_iget(super_block* sb, unsigned long block, unsigned long offset, u32 generation) {
    if (!block) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    inode* i = isofs_iget(sb, block, offset);
    if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    if (generation && generation != i->i_generation) {
        iput(i);
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    }
    return d_obtain_alias(i);
}

// The ".." record of the directory whose extent starts at ext: the parent
// it names on the disc, and the one its PL entry names when Rock Ridge
// relocated the directory (0 otherwise).
int read_dotdot(inode* any, unsigned long ext, unsigned long* disc_parent, unsigned long* pl) {
    super_block* sb = any->i_sb;
    buffer_head* bh = __bread(sb->s_bdev, ext, static_cast<unsigned>(sb->s_blocksize));
    if (!bh) return -EACCES;
    // ".." follows "." in the same block (both are short).
    const u8* p = bh_data(bh);
    unsigned dot_len = p[0];
    const auto* de = reinterpret_cast<const iso_directory_record*>(p + dot_len);
    if (!dot_len || dot_len + sizeof(iso_directory_record) + 1 > sb->s_blocksize || de->length < ISO_DIR_RECORD_MIN ||
        dot_len + de->length > sb->s_blocksize || de->name_len != 1 || de->name[0] != 1) {
        brelse(bh);
        printk(KERN_ERR "isofs: Unable to find the \"..\" directory for NFS.\n");
        return -EACCES;
    }
    *disc_parent = isofs_dir_block(de);
    *pl = get_rock_ridge_relocation(de, any, rr_relocation::parent);
    brelse(bh);
    return 0;
}

// The placeholder record in the directory at dir_ext that names the
// relocated directory at ext, read as an inode; null when there is none.
inode* placeholder_of(super_block* sb, unsigned long dir_ext, unsigned long ext) {
    inode* dir = isofs_iget(sb, dir_ext, 0);
    if (IS_ERR(dir)) return nullptr;
    auto* tmp = static_cast<u8*>(kmalloc(256, GFP_KERNEL));
    inode* found = nullptr;
    iso_dir_cursor cur;
    for (unsigned long pos = 0; tmp && S_ISDIR(dir->i_mode) && pos < static_cast<unsigned long>(dir->i_size);) {
        unsigned long block, offset;
        iso_directory_record* de = isofs_dir_record(dir, pos, &cur, tmp, &block, &offset);
        if (!de) {
            pos = (pos + ISOFS_BLOCK_SIZE) & ~static_cast<unsigned long>(ISOFS_BLOCK_SIZE - 1);
            continue;
        }
        if (IS_ERR(de)) break;
        pos += de->length;
        if (get_rock_ridge_relocation(de, dir, rr_relocation::child) == ext) {
            found = isofs_iget(sb, block, offset);
            if (IS_ERR(found)) found = nullptr;
            break;
        }
    }
    kfree(tmp);
    iput(dir);
    return found;
}

dentry* isofs_export_get_parent(dentry* child) {
    inode* ci = child->d_inode;
    if (!S_ISDIR(ci->i_mode)) {
        printk(KERN_ERR "isofs: isofs_export_get_parent(): child is not a directory!\n");
        return static_cast<dentry*>(ERR_PTR(-EACCES));
    }
    isofs_inode_data* e = ISOFS_I(ci);
    if (e->i_iget5_offset != 0 && !e->i_relocated) {
        printk(KERN_ERR "isofs: isofs_export_get_parent(): child directory not normalized!\n");
        return static_cast<dentry*>(ERR_PTR(-EACCES));
    }
    // A directory's "." and ".." records open its extent (a relocated one is
    // known by its placeholder in its parent, but its extent is its own).
    unsigned long up, pl;
    int err = read_dotdot(ci, e->i_first_extent, &up, &pl);
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    // A relocated directory's ".." on the disc is the relocation directory,
    // where it is not listed; Rock Ridge names its place in the tree.
    if (pl) up = pl;
    // Lookups know a relocated parent by its placeholder in its own parent,
    // so it is named the same way here, or the tree would not join up.
    super_block* sb = ci->i_sb;
    inode* parent = nullptr;
    unsigned long grand, grand_pl;
    if (!read_dotdot(ci, up, &grand, &grand_pl) && grand_pl) parent = placeholder_of(sb, grand_pl, up);
    if (!parent) parent = isofs_iget(sb, up, 0);
    if (!IS_ERR(parent) && !S_ISDIR(parent->i_mode)) {
        iput(parent);
        return static_cast<dentry*>(ERR_PTR(-EACCES));
    }
    return d_obtain_alias(parent);
}

int isofs_export_encode_fh(inode* i, u32* fh32, int* max_len, inode* parent) {
    int len = *max_len;
    int need = parent ? ISOFS_FH_PARENT_WORDS : ISOFS_FH_WORDS;
    if (len < need) {
        *max_len = need;
        return FILEID_INVALID;
    }
    isofs_fid f = {};
    isofs_inode_data* e = ISOFS_I(i);
    f.block = static_cast<u32>(e->i_iget5_block);
    f.offset = static_cast<u16>(e->i_iget5_offset);
    f.generation = i->i_generation;
    if (parent) {
        isofs_inode_data* ep = ISOFS_I(parent);
        f.parent_offset = static_cast<u16>(ep->i_iget5_offset);
        f.parent_block = static_cast<u32>(ep->i_iget5_block);
        f.parent_generation = parent->i_generation;
    }
    memcpy(fh32, &f, need * 4);
    *max_len = need;
    return parent ? 2 : 1;
}

isofs_fid read_fid(const u32* fh, int fh_len) {
    isofs_fid f = {};
    memcpy(&f, fh, min(fh_len, ISOFS_FH_PARENT_WORDS) * 4);
    return f;
}

dentry* isofs_fh_to_dentry(super_block* sb, u32* fh, int fh_len, int fh_type) {
    if (fh_len < ISOFS_FH_WORDS || fh_type > 2) return nullptr;
    isofs_fid f = read_fid(fh, fh_len);
    return isofs_export_iget(sb, f.block, f.offset, f.generation);
}

dentry* isofs_fh_to_parent(super_block* sb, u32* fh, int fh_len, int fh_type) {
    if (fh_len < 2 || fh_type != 2) return nullptr;
    if (fh_len == 2) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    isofs_fid f = read_fid(fh, fh_len);
    // A handle cut short keeps the parent's position but not its generation.
    return isofs_export_iget(sb, f.parent_block, f.parent_offset, fh_len >= ISOFS_FH_PARENT_WORDS ? f.parent_generation : 0);
}

}  // namespace

const export_operations isofs_export_ops = {
    .encode_fh = isofs_export_encode_fh,
    .fh_to_dentry = isofs_fh_to_dentry,
    .fh_to_parent = isofs_fh_to_parent,
    .get_parent = isofs_export_get_parent,
};
