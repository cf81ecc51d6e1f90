// UDF file handles: a file is named by its entry's logical block and
// partition with its generation, optionally with its parent's; a
// directory's parent comes from its parent entry.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/string.h>

#include "udf.h"

namespace {

// Packs a file's location into a handle of three or five 32-bit words and turns such words back
// into dentries. The encoder and both decoders share one struct layout, and copy only as many
// words as the handle has; the decoders then meet in export_iget, which checks the generation.
// Finding a directory's parent needs no handle and looks up its dot-dot entry instead.
constexpr int FH_UDF = 0x51, FH_UDF_PARENT = 0x52;
constexpr int FH_WORDS = 3, FH_PARENT_WORDS = 5;
constexpr int FH_TYPE_INVALID = 255;

// The first 12 bytes are the short handle, so the fields it needs must stay in front; parent_part
// lies among them and is 0 when no parent is given.
struct udf_fh {
    u32 block;
    u16 part;
    u16 parent_part;
    u32 generation;
    u32 parent_block;
    u32 parent_generation;
};
static_assert(sizeof(udf_fh) == FH_PARENT_WORDS * 4);

dentry* export_iget(super_block* sb, u32 block, u16 part, u32 generation) {
    if (!block) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    inode* i = udf_iget(sb, {block, part});
    if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    // A generation of 0 in the handle matches any inode; a mismatch is stale, and the reference
    // from udf_iget is dropped.
    if (generation && generation != i->i_generation) {
        iput(i);
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    }
    return d_obtain_alias(i);
}

int udf_encode_fh(inode* i, u32* fh, int* len, inode* parent) {
    int need = parent ? FH_PARENT_WORDS : FH_WORDS;
    if (*len < need) {
        *len = need;
        return FH_TYPE_INVALID;
    }
    udf_fh f = {};
    f.block = UDF_I(i)->icb_loc.block;
    f.part = UDF_I(i)->icb_loc.part;
    f.generation = i->i_generation;
    if (parent) {
        f.parent_block = UDF_I(parent)->icb_loc.block;
        f.parent_part = UDF_I(parent)->icb_loc.part;
        f.parent_generation = parent->i_generation;
    }
    memcpy(fh, &f, need * 4);
    *len = need;
    return parent ? FH_UDF_PARENT : FH_UDF;
}

dentry* udf_fh_to_dentry(super_block* sb, u32* fh, int len, int type) {
    // Lengths count 32-bit words, and checking them first keeps the copy below within the 20 bytes
    // of f.
    if ((len != FH_WORDS && len != FH_PARENT_WORDS) || (type != FH_UDF && type != FH_UDF_PARENT)) return nullptr;
    udf_fh f = {};
    memcpy(&f, fh, len * 4);
    return export_iget(sb, f.block, f.part, f.generation);
}

dentry* udf_fh_to_parent(super_block* sb, u32* fh, int len, int type) {
    if (len != FH_PARENT_WORDS || type != FH_UDF_PARENT) return nullptr;
    udf_fh f;
    memcpy(&f, fh, sizeof(f));
    return export_iget(sb, f.parent_block, f.parent_part, f.parent_generation);
}

dentry* udf_get_parent(dentry* child) {
    static const qstr dotdot = {.name = reinterpret_cast<const unsigned char*>(".."), .len = 2};
    udf_fid fid;
    inode* dir = child->d_inode;
    // Zero and negative results alike become -EACCES, so the caller does not see the search's own
    // error.
    if (udf_find_entry(dir, &dotdot, &fid) <= 0) return static_cast<dentry*>(ERR_PTR(-EACCES));
    inode* i = udf_iget(dir->i_sb, fid_icb(&fid));
    if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    return d_obtain_alias(i);
}

}  // namespace

const export_operations udf_export_ops = {
    .encode_fh = udf_encode_fh,
    .fh_to_dentry = udf_fh_to_dentry,
    .fh_to_parent = udf_fh_to_parent,
    .get_parent = udf_get_parent,
};
