// ext4 inline data, the reading half: a small file's or directory's
// content kept in the inode, its first 60 bytes in the block-map area and
// the rest in the value of the in-inode attribute "data" of the system
// index. A volume with inline data mounts read-only here, so the content
// and its place never change while mounted.
#include <asm/cacheflush.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fiemap.h>
#include <ulvek/fiemap.h>

#include "inline.h"
#include "namei_dx.h"
#include "xattr.h"

namespace {

constexpr unsigned INLINE_AREA = EXT4_N_BLOCKS * 4;  // the block-map area: 60 bytes

// Copies up to len bytes of the content; the number copied.
unsigned read_inline(inode* i, u8* buf, unsigned len, const ext4_iloc* iloc) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (len > ei->i_inline_size) len = ei->i_inline_size;
    auto* raw = reinterpret_cast<u8*>(ext4_raw_inode(iloc));
    unsigned n = len < INLINE_AREA ? len : INLINE_AREA;
    memcpy(buf, raw + __builtin_offsetof(ext4_disk_inode, i_block), n);
    if (len > INLINE_AREA) {
        auto* e = reinterpret_cast<attr_entry*>(raw + ei->i_inline_off);
        u8* base = raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4;
        unsigned rest = len - INLINE_AREA;
        if (rest > e->e_value_size) rest = e->e_value_size;
        memcpy(buf + INLINE_AREA, base + e->e_value_offs, rest);
        n += rest;
    }
    return n;
}

}  // namespace

int ext4_find_inline_data_nolock(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    // Only a volume with the feature keeps content in an attribute: on
    // others the attribute area is not searched when the inode is read.
    if (!ei->i_extra_isize || !ext4_has_incompat(i->i_sb, INCOMPAT_INLINE_DATA)) return 0;
    attr_ibody_find is = {};
    attr_request req = {EXT4_XATTR_INDEX_SYSTEM, "data", nullptr, 0};
    int err = __ext4_get_inode_loc(i, &is.iloc, 0);
    if (err) return err;
    err = ext4_xattr_ibody_find(i, &req, &is);
    if (!err && !is.s.not_found) {
        // find checked that the value lies inside the area.
        ei->i_inline_off = static_cast<u16>(reinterpret_cast<u8*>(is.s.here) -
                                            reinterpret_cast<u8*>(ext4_raw_inode(&is.iloc)));
        ei->i_inline_size = static_cast<u16>(INLINE_AREA + is.s.here->e_value_size);
        ext4_set_inode_state(i, IST_MAY_INLINE);
    }
    brelse(is.iloc.bh);
    return err;
}

int ext4_readpage_inline(inode* i, page* p) {
    ext4_incore_inode* ei = EXT4_I(i);
    down_read(&ei->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        up_read(&ei->xattr_sem);
        return -EAGAIN;
    }
    int err = 0;
    auto* addr = static_cast<u8*>(page_address(p));
    unsigned n = 0;
    if (p->index == 0) {
        ext4_iloc iloc;
        err = __ext4_get_inode_loc(i, &iloc, 0);
        if (!err) {
            loff_t size = i_size_read(i);
            unsigned len = size < ei->i_inline_size ? static_cast<unsigned>(size) : ei->i_inline_size;
            n = read_inline(i, addr, len, &iloc);
            brelse(iloc.bh);
        }
    }
    up_read(&ei->xattr_sem);
    if (!err) {
        memset(addr + n, 0, PAGE_SIZE - n);
        flush_dcache_page(p);
        SetPageFlag(p, PG_uptodate);
    }
    unlock_page(p);
    return err;
}

int ext4_inline_data_fiemap(inode* i, fiemap_info* info, int* has_inline, u64 start, u64 len) {
    ext4_incore_inode* ei = EXT4_I(i);
    down_read(&ei->xattr_sem);
    int err = 0;
    if (!ext4_has_inline_data(i)) {
        *has_inline = 0;
    } else {
        u64 size = static_cast<u64>(i_size_read(i));
        u64 inline_len = size < ei->i_inline_size ? size : ei->i_inline_size;
        if (start < inline_len) {
            u64 end = start + len < inline_len ? start + len : inline_len;
            ext4_iloc iloc;
            err = __ext4_get_inode_loc(i, &iloc, 0);
            if (!err) {
                u64 physical = static_cast<u64>(iloc.bh->b_blocknr) * i->i_sb->s_blocksize + iloc.offset +
                               __builtin_offsetof(ext4_disk_inode, i_block);
                brelse(iloc.bh);
                err = fiemap_fill_next_extent(info, start, physical, end - start,
                                              FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED |
                                                  FIEMAP_EXTENT_LAST);
                if (err > 0) err = 0;
            }
        }
    }
    up_read(&ei->xattr_sem);
    return err;
}

// ---- inline directories ----
// The content: the parent's number (4 bytes), then entries covering bytes
// 4 to 59, then (when the value is not empty) entries covering the value.

buffer_head* ext4_find_inline_entry(inode* dir, const qstr* name, ext4_dirent** res_dir, int* has_inline) {
    ext4_iloc iloc;
    if (__ext4_get_inode_loc(dir, &iloc, 0)) return nullptr;
    ext4_incore_inode* ei = EXT4_I(dir);
    down_read(&ei->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline = 0;
        up_read(&ei->xattr_sem);
        brelse(iloc.bh);
        return nullptr;
    }
    auto* raw = reinterpret_cast<u8*>(ext4_raw_inode(&iloc));
    char* region = reinterpret_cast<char*>(raw + __builtin_offsetof(ext4_disk_inode, i_block)) + 4;
    int ret = search_dir(iloc.bh, region, INLINE_AREA - 4, dir, name, 0, res_dir);
    if (ret == 0 && ei->i_inline_size > INLINE_AREA) {
        auto* e = reinterpret_cast<attr_entry*>(raw + ei->i_inline_off);
        region = reinterpret_cast<char*>(raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 + e->e_value_offs);
        ret = search_dir(iloc.bh, region, ei->i_inline_size - INLINE_AREA, dir, name, 0, res_dir);
    }
    up_read(&ei->xattr_sem);
    if (ret == 1) return iloc.bh;
    brelse(iloc.bh);
    return nullptr;
}

int ext4_read_inline_dir(file* f, readdir_ctx* ctx, int* has_inline) {
    inode* i = file_inode(f);
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_iloc iloc;
    int err = __ext4_get_inode_loc(i, &iloc, 0);
    if (err) return err;
    down_read(&ei->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        up_read(&ei->xattr_sem);
        brelse(iloc.bh);
        *has_inline = 0;
        return 0;
    }
    unsigned size = ei->i_inline_size;
    auto* buf = static_cast<u8*>(kmalloc(size, GFP_NOFS));
    if (!buf) {
        up_read(&ei->xattr_sem);
        brelse(iloc.bh);
        return -ENOMEM;
    }
    read_inline(i, buf, size, &iloc);
    up_read(&ei->xattr_sem);
    // Positions as a block directory's: "." 0, ".." 12, content offset k
    // at k + 20.
    constexpr loff_t DOTDOT_POS = 12, FIRST_POS = 24, SHIFT = 20;
    const loff_t end = size + SHIFT;
    super_block* sb = i->i_sb;
    while (ctx->pos < end) {
        if (ctx->pos < DOTDOT_POS) {
            if (!dir_emit(ctx, ".", 1, i->i_ino, DT_DIR)) break;
            ctx->pos = DOTDOT_POS;
            continue;
        }
        if (ctx->pos < FIRST_POS) {
            u32 parent;
            memcpy(&parent, buf, 4);
            if (!dir_emit(ctx, "..", 2, parent, DT_DIR)) break;
            ctx->pos = FIRST_POS;
            continue;
        }
        unsigned off = static_cast<unsigned>(ctx->pos - SHIFT);
        auto* de = reinterpret_cast<ext4_dirent*>(buf + off);
        if (off + 8 > size || ext4_check_dir_entry(i, f, de, iloc.bh, reinterpret_cast<char*>(buf),
                                                   static_cast<int>(size), off))
            break;
        if (de->inode && !dir_emit(ctx, de->name, de->name_len, de->inode, get_dtype(sb, de->file_type))) break;
        ctx->pos += de->rec_len;
    }
    kfree(buf);
    brelse(iloc.bh);
    return 0;
}
