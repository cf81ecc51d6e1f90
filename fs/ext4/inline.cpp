// ext4 inline data of files: a small file's (or directory's) content kept
// in the inode, its first 60 bytes in the block-map area and the rest in
// the value of the in-inode attribute "data" of the system index; reading
// it, writing it, cutting it and moving it out to a block when it outgrows
// the inode. The block-map area's bytes are the in-memory copy (i_data),
// which every record update writes back; the value lies only in the
// record. xattr_sem guards both, and a change marks the record dirty
// before the semaphore is released; the value changes under the record's
// ext4_record_change.
#include <asm/cacheflush.h>
#include <ulvek/buffer_head.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fiemap.h>
#include <ulvek/fiemap.h>

#include "inline.h"
#include "namei_dx.h"
#include "xattr.h"

unsigned ext4_read_inline_data(inode* i, u8* buf, unsigned len, const ext4_iloc* iloc) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (len > ei->i_inline_size) len = ei->i_inline_size;
    auto* raw = reinterpret_cast<u8*>(ext4_raw_inode(iloc));
    unsigned n = len < EXT4_INLINE_AREA ? len : EXT4_INLINE_AREA;
    memcpy(buf, raw + __builtin_offsetof(ext4_disk_inode, i_block), n);
    if (len > EXT4_INLINE_AREA) {
        auto* e = reinterpret_cast<attr_entry*>(raw + ei->i_inline_off);
        u8* base = raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4;
        unsigned rest = len - EXT4_INLINE_AREA;
        if (rest > e->e_value_size) rest = e->e_value_size;
        memcpy(buf + EXT4_INLINE_AREA, base + e->e_value_offs, rest);
        n += rest;
    }
    return n;
}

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
        ei->i_inline_size = static_cast<u16>(EXT4_INLINE_AREA + is.s.here->e_value_size);
        ext4_set_inode_state(i, IST_MAY_INLINE);
    }
    brelse(is.iloc.bh);
    return err;
}

namespace {

// Page 0 (locked) from the content, zeros after it; xattr_sem held.
int fill_inline_page(inode* i, page* p) {
    ext4_iloc iloc;
    int err = __ext4_get_inode_loc(i, &iloc, 0);
    if (err) return err;
    loff_t size = i_size_read(i);
    ext4_incore_inode* ei = EXT4_I(i);
    unsigned len = size < ei->i_inline_size ? static_cast<unsigned>(size) : ei->i_inline_size;
    auto* addr = static_cast<u8*>(page_address(p));
    unsigned n = ext4_read_inline_data(i, addr, len, &iloc);
    brelse(iloc.bh);
    memset(addr + n, 0, PAGE_SIZE - n);
    flush_dcache_page(p);
    SetPageFlag(p, PG_uptodate);
    return 0;
}

}  // namespace

int ext4_readpage_inline(inode* i, page* p) {
    ext4_incore_inode* ei = EXT4_I(i);
    down_read(&ei->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        up_read(&ei->xattr_sem);
        return -EAGAIN;
    }
    int err = 0;
    if (p->index == 0) {
        err = fill_inline_page(i, p);
    } else {
        memset(page_address(p), 0, PAGE_SIZE);
        flush_dcache_page(p);
        SetPageFlag(p, PG_uptodate);
    }
    up_read(&ei->xattr_sem);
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


// ---- writing ----

namespace {

attr_request data_request() { return {EXT4_XATTR_INDEX_SYSTEM, "data", nullptr, 0}; }

// The size of the "data" entry of a four-letter name.
constexpr unsigned DATA_ENTRY_SIZE = ext4_xattr_entry_size(4);

attr_entry* next_attr(attr_entry* e) {
    return reinterpret_cast<attr_entry*>(reinterpret_cast<u8*>(e) + ext4_xattr_entry_size(e->e_name_len));
}

bool last_attr(const attr_entry* e) {
    u32 w;
    memcpy(&w, e, 4);
    return !w;
}

}  // namespace

void ext4_inline_data_moved(inode* i, const ext4_iloc* iloc) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->i_inline_off) return;
    attr_ibody_find is = {};
    is.iloc = *iloc;
    attr_request req = data_request();
    if (!ext4_xattr_ibody_find(i, &req, &is) && !is.s.not_found)
        ei->i_inline_off = static_cast<u16>(reinterpret_cast<u8*>(is.s.here) - reinterpret_cast<u8*>(ext4_raw_inode(iloc)));
}

unsigned ext4_inline_value_room(inode* i, ext4_iloc* iloc) {
    ext4_incore_inode* ei = EXT4_I(i);
    unsigned isize = static_cast<unsigned>(EXT4_SB(i->i_sb)->s_inode_size);
    if (!ei->i_extra_isize || EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 > isize) return 0;
    // The area behind the magic word.
    long area = static_cast<long>(isize - EXT4_GOOD_OLD_INODE_SIZE - ei->i_extra_isize - 4);
    if (!ext4_test_inode_state(i, IST_XATTR)) {
        long room = area - DATA_ENTRY_SIZE - 4;
        return room > 0 ? static_cast<unsigned>(room) & ~3u : 0;
    }
    attr_ibody_find is = {};
    is.iloc = *iloc;
    attr_request req = data_request();
    // A damaged table has no room: the content goes to a block.
    if (ext4_xattr_ibody_find(i, &req, &is)) return 0;
    long min_offs = area;
    attr_entry* last = is.s.first;
    for (; !last_attr(last); last = next_attr(last))
        if (last->e_value_size && last->e_value_offs < min_offs) min_offs = last->e_value_offs;
    long free = min_offs - (reinterpret_cast<u8*>(last) - is.s.base) - 4;
    if (!is.s.not_found) free += ext4_xattr_value_pad(is.s.here->e_value_size);
    else free -= DATA_ENTRY_SIZE;
    return free >= 4 ? static_cast<unsigned>(free) & ~3u : 0;
}

unsigned ext4_get_max_inline_size(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->i_extra_isize) return 0;
    ext4_iloc iloc;
    if (__ext4_get_inode_loc(i, &iloc, 0)) {
        EXT4_ERROR_INODE(i, "can't get inode location %lu", i->i_ino);
        return 0;
    }
    down_read(&ei->xattr_sem);
    unsigned room = ext4_inline_value_room(i, &iloc);
    bool has = ext4_has_inline_data(i);
    up_read(&ei->xattr_sem);
    brelse(iloc.bh);
    return room || has ? room + EXT4_INLINE_AREA : 0;
}

int ext4_set_inline_value_size(handle_t* handle, inode* i, ext4_iloc* iloc, unsigned vlen) {
    ext4_incore_inode* ei = EXT4_I(i);
    attr_ibody_find is = {};
    is.iloc = *iloc;
    attr_request req = data_request();
    int err = ext4_xattr_ibody_find(i, &req, &is);
    if (err) return err;
    u8* buf = nullptr;
    if (vlen) {
        buf = static_cast<u8*>(kzalloc(vlen, GFP_NOFS));
        if (!buf) return -ENOMEM;
        if (!is.s.not_found) {
            unsigned n = is.s.here->e_value_size < vlen ? is.s.here->e_value_size : vlen;
            memcpy(buf, is.s.base + is.s.here->e_value_offs, n);
        }
    }
    req.value = buf ? buf : ext4_zero_xattr_value;
    req.value_len = vlen;
    {
        ext4_record_change change(i, iloc);
        err = ext4_xattr_ibody_set(handle, i, &req, &is);
        // The content changes in place from now on: the entry carries no
        // hash of it (0 means none).
        if (!err) is.s.here->e_hash = 0;
    }
    kfree(buf);
    if (err) return err;
    ei->i_inline_off = static_cast<u16>(reinterpret_cast<u8*>(is.s.here) - reinterpret_cast<u8*>(ext4_raw_inode(iloc)));
    ei->i_inline_size = static_cast<u16>(EXT4_INLINE_AREA + vlen);
    return 0;
}

namespace {

// Makes the inode inline with len bytes of content, all zero (write
// access to iloc->bh taken, xattr_sem held exclusive).
int create_inline_data(handle_t* handle, inode* i, ext4_iloc* iloc, unsigned len) {
    unsigned vlen = len > EXT4_INLINE_AREA ? len - EXT4_INLINE_AREA : 0;
    int err = ext4_set_inline_value_size(handle, i, iloc, vlen);
    if (err == -ENOSPC) ext4_clear_inode_state(i, IST_MAY_INLINE);
    if (err) return err;
    memset(EXT4_I(i)->i_data, 0, EXT4_INLINE_AREA);
    ext4_clear_inode_flag(i, IFL_EXTENTS);
    ext4_set_inode_flag(i, IFL_INLINE_DATA);
    ext4_set_inode_state(i, IST_MAY_INLINE);
    return 0;
}

}  // namespace

// Room for len bytes of content: the "data" entry made or grown.
int ext4_prepare_inline_data(handle_t* handle, inode* i, unsigned len) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ext4_has_inline_data(i) && !ext4_test_inode_state(i, IST_MAY_INLINE)) return -ENOSPC;
    if (ext4_get_max_inline_size(i) < len) return -ENOSPC;
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(handle, i, &iloc);
    if (err) return err;
    down_write(&ei->xattr_sem);
    // A write through a mapping may have settled the file on blocks since
    // the check above (ext4_convert_inline_data clears the state under
    // this semaphore): it never becomes inline again.
    if (!ext4_has_inline_data(i) && !ext4_test_inode_state(i, IST_MAY_INLINE)) err = -ENOSPC;
    else if (!ext4_has_inline_data(i)) err = create_inline_data(handle, i, &iloc, len);
    else if (len > ei->i_inline_size) err = ext4_set_inline_value_size(handle, i, &iloc, len - EXT4_INLINE_AREA);
    if (err) brelse(iloc.bh);
    else err = ext4_mark_iloc_dirty(handle, i, &iloc);
    up_write(&ei->xattr_sem);
    return err;
}

int ext4_destroy_inline_data_nolock(handle_t* handle, inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->i_inline_off) return 0;
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(handle, i, &iloc);
    if (err) return err;
    attr_ibody_find is = {};
    is.iloc = iloc;
    attr_request req = data_request();
    err = ext4_xattr_ibody_find(i, &req, &is);
    if (!err && !is.s.not_found) {
        ext4_record_change change(i, &iloc);
        err = ext4_xattr_ibody_set(handle, i, &req, &is);
    }
    if (err) {
        brelse(iloc.bh);
        return err;
    }
    memset(ei->i_data, 0, EXT4_INLINE_AREA);
    ei->i_inline_off = 0;
    ei->i_inline_size = 0;
    ext4_clear_inode_flag(i, IFL_INLINE_DATA);
    ext4_clear_inode_state(i, IST_MAY_INLINE);
    bool extents = ext4_has_incompat(i->i_sb, INCOMPAT_EXTENTS) &&
                   (S_ISDIR(i->i_mode) || S_ISREG(i->i_mode) || S_ISLNK(i->i_mode));
    if (extents) ext4_set_inode_flag(i, IFL_EXTENTS);
    err = ext4_mark_iloc_dirty(handle, i, &iloc);
    if (!err && extents) err = ext4_ext_tree_init(handle, i);
    return err;
}

namespace {

// Content bytes [pos, pos + len) from buf (write access to iloc->bh taken,
// xattr_sem held exclusive, pos + len within inline_size): the first ones
// into the copy in memory, the rest into the record's value.
void write_inline_bytes(inode* i, ext4_iloc* iloc, const u8* buf, unsigned pos, unsigned len) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (pos < EXT4_INLINE_AREA) {
        unsigned n = len < EXT4_INLINE_AREA - pos ? len : EXT4_INLINE_AREA - pos;
        memcpy(reinterpret_cast<u8*>(ei->i_data) + pos, buf, n);
        pos += n;
        buf += n;
        len -= n;
    }
    if (!len) return;
    u8* raw = reinterpret_cast<u8*>(ext4_raw_inode(iloc));
    auto* e = reinterpret_cast<attr_entry*>(raw + ei->i_inline_off);
    u8* value = raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 + e->e_value_offs;
    ext4_record_change change(i, iloc);
    memcpy(value + (pos - EXT4_INLINE_AREA), buf, len);
}

// Frees block 0 of an inode whose inline content was being moved there.
void release_block0(handle_t* handle, inode* i) {
    if (ext4_test_inode_flag(i, IFL_EXTENTS)) {
        ignore_result(ext4_ext_remove_space(i, 0, 0));
        return;
    }
    down_write(&EXT4_I(i)->i_data_sem);
    ignore_result(ext4_ind_remove_space(handle, i, 0, 0));
    up_write(&EXT4_I(i)->i_data_sem);
}

}  // namespace

void ext4_restore_inline_data(handle_t* handle, inode* i, const u8* buf, unsigned size) {
    release_block0(handle, i);
    ext4_iloc iloc;
    if (ext4_reserve_inode_write(handle, i, &iloc)) return;
    if (create_inline_data(handle, i, &iloc, size)) {
        brelse(iloc.bh);
        return;
    }
    write_inline_bytes(i, &iloc, buf, 0, size);
    ignore_result(ext4_mark_iloc_dirty(handle, i, &iloc));
}

namespace {

// Moves a regular file's (or long symbolic link's) content to block 0
// through page 0, which takes the block path from then on; get_block
// gives the block (allocated, or delayed with its cluster reserved).
int convert_inline_file(inode* i, get_block_t get_block) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ext4_has_inline_data(i)) {
        if (!ext4_test_inode_state(i, IST_MAY_INLINE)) return 0;
        // Nothing inline yet: from now on nothing will be. A writer making
        // the content inline checks the state under the semaphore.
        down_write(&ei->xattr_sem);
        bool has = ext4_has_inline_data(i);
        if (!has) ext4_clear_inode_state(i, IST_MAY_INLINE);
        up_write(&ei->xattr_sem);
        if (!has) return 0;
    }
    int retries = 0;
    for (;;) {
        handle_t* handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, 16);
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        page* p = grab_cache_page_write_begin(i->i_mapping, 0, AOP_FLAG_NOFS);
        if (!p) {
            ignore_result(ext4_journal_stop(handle));
            return -ENOMEM;
        }
        down_write(&ei->xattr_sem);
        int err = 0;
        if (ext4_has_inline_data(i)) {
            if (!PageFlag(p, PG_uptodate)) err = fill_inline_page(i, p);
            loff_t size = i_size_read(i);
            unsigned len = size < ei->i_inline_size ? static_cast<unsigned>(size) : ei->i_inline_size;
            if (!err) err = ext4_destroy_inline_data_nolock(handle, i);
            if (!err && len) {
                err = __block_write_begin(p, 0, len, get_block);
                if (!err) {
                    ignore_result(block_commit_write(p, 0, len));
                } else {
                    // The content is still in the page: back into the
                    // inode, with any block the attempt got (or reserved)
                    // given back and the page's buffers forgotten.
                    if (const auto invalidate = i->i_mapping->a_ops->invalidatepage)
                        invalidate(p, 0, PAGE_SIZE);
                    else
                        block_invalidatepage(p, 0, PAGE_SIZE);
                    ext4_restore_inline_data(handle, i, static_cast<const u8*>(page_address(p)), len);
                }
            }
        } else {
            ext4_clear_inode_state(i, IST_MAY_INLINE);
        }
        up_write(&ei->xattr_sem);
        unlock_page(p);
        put_page(p);
        int err2 = ext4_journal_stop(handle);
        if (err == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries)) continue;
        return err ? err : err2;
    }
}

}  // namespace

int ext4_convert_inline_data(inode* i) { return convert_inline_file(i, ext4_get_block); }

int ext4_try_to_evict_inline_data(inode* i, unsigned needed) {
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_iloc iloc;
    int err = __ext4_get_inode_loc(i, &iloc, 0);
    if (err) return err;
    down_read(&ei->xattr_sem);
    unsigned frees = 0;
    if (ext4_has_inline_data(i)) {
        auto* e = reinterpret_cast<attr_entry*>(reinterpret_cast<u8*>(ext4_raw_inode(&iloc)) + ei->i_inline_off);
        frees = DATA_ENTRY_SIZE + ext4_xattr_value_pad(e->e_value_size);
    }
    up_read(&ei->xattr_sem);
    brelse(iloc.bh);
    if (frees < needed) return -ENOSPC;
    // A directory's entries go to a block of their own; the content of a
    // file or a link moves out through its page 0.
    if (S_ISDIR(i->i_mode)) return ext4_convert_inline_dir(i);
    return convert_inline_file(i, ext4_get_block);
}

namespace {

// Write-begin of a file that may keep its content inline: 1 = page 0 is
// ready (locked) for an inline write; 0 = the file is block-mapped now, its
// content moved out through get_block when the write outgrew the inode;
// or an error.
int write_inline_begin(address_space* mapping, inode* i, loff_t pos, unsigned len, unsigned flags, page** pagep,
                       get_block_t get_block) {
    ext4_incore_inode* ei = EXT4_I(i);
    // Only a file with nothing in it yet starts inline.
    if (!ext4_has_inline_data(i) && i->i_size) {
        ext4_clear_inode_state(i, IST_MAY_INLINE);
        return 0;
    }
    if (pos + len > ext4_get_max_inline_size(i)) return convert_inline_file(i, get_block);
    handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    int ret = ext4_prepare_inline_data(handle, i, static_cast<unsigned>(pos + len));
    int err = ext4_journal_stop(handle);
    if (ret == -ENOSPC) return convert_inline_file(i, get_block);
    if (ret || err) return ret ? ret : err;
    page* p = grab_cache_page_write_begin(mapping, 0, flags);
    if (!p) return -ENOMEM;
    down_read(&ei->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        ret = 0;
    } else {
        ret = PageFlag(p, PG_uptodate) ? 0 : fill_inline_page(i, p);
        if (!ret) ret = 1;
    }
    up_read(&ei->xattr_sem);
    if (ret != 1) {
        unlock_page(p);
        put_page(p);
        return ret;
    }
    *pagep = p;
    return 1;
}

}  // namespace

int ext4_try_to_write_inline_data(address_space* mapping, inode* i, loff_t pos, unsigned len, unsigned flags,
                                  page** pagep) {
    return write_inline_begin(mapping, i, pos, len, flags, pagep, ext4_get_block);
}

int ext4_da_write_inline_data_begin(address_space* mapping, inode* i, loff_t pos, unsigned len, unsigned flags,
                                    page** pagep) {
    return write_inline_begin(mapping, i, pos, len, flags, pagep, ext4_da_get_block_prep);
}

int ext4_write_inline_data_end(inode* i, loff_t pos, unsigned len, unsigned copied, page* p) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (copied < len && !PageFlag(p, PG_uptodate)) copied = 0;
    int ret = static_cast<int>(copied);
    if (copied) {
        handle_t* handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, 2);
        ext4_iloc iloc;
        int err = IS_ERR(handle) ? static_cast<int>(PTR_ERR(handle)) : ext4_reserve_inode_write(handle, i, &iloc);
        if (!err) {
            down_write(&ei->xattr_sem);
            if (ext4_has_inline_data(i) && pos + copied <= ei->i_inline_size) {
                write_inline_bytes(i, &iloc, static_cast<const u8*>(page_address(p)) + pos,
                                   static_cast<unsigned>(pos), copied);
                // The bytes are in the inode: writeback has nothing to do.
                SetPageFlag(p, PG_uptodate);
                if (pos + copied > i->i_size) {
                    i_size_write(i, pos + copied);
                    ei->i_disksize = pos + copied;
                }
                err = ext4_mark_iloc_dirty(handle, i, &iloc);
            } else {
                brelse(iloc.bh);
                err = -EIO;
            }
            up_write(&ei->xattr_sem);
        }
        if (!IS_ERR(handle)) {
            int err2 = ext4_journal_stop(handle);
            if (!err) err = err2;
        }
        if (err) {
            ext4_std_error(i->i_sb, err);
            ret = err;
        }
    }
    unlock_page(p);
    put_page(p);
    return ret;
}

int ext4_inline_data_resize(inode* i, loff_t new_size, int* has_inline) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ext4_has_inline_data(i)) {
        *has_inline = 0;
        if (new_size) ext4_clear_inode_state(i, IST_MAY_INLINE);
        return 0;
    }
    if (new_size > ei->i_inline_size && new_size > ext4_get_max_inline_size(i)) {
        int err = convert_inline_file(i, ext4_get_block);
        if (!err) *has_inline = 0;
        return err;
    }
    handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(handle, i, &iloc);
    if (!err) {
        down_write(&ei->xattr_sem);
        if (!ext4_has_inline_data(i)) {
            *has_inline = 0;
            brelse(iloc.bh);
        } else {
            unsigned size = static_cast<unsigned>(new_size);
            unsigned old = ei->i_inline_size;
            // Bytes past the new end read as zeros when the file grows again.
            unsigned vlen = size > EXT4_INLINE_AREA ? size - EXT4_INLINE_AREA : 0;
            if (size != old && (old > EXT4_INLINE_AREA || vlen)) err = ext4_set_inline_value_size(handle, i, &iloc, vlen);
            if (!err && size < EXT4_INLINE_AREA)
                memset(reinterpret_cast<u8*>(ei->i_data) + size, 0, EXT4_INLINE_AREA - size);
            if (err) brelse(iloc.bh);
            else err = ext4_mark_iloc_dirty(handle, i, &iloc);
        }
        up_write(&ei->xattr_sem);
    }
    int err2 = ext4_journal_stop(handle);
    return err ? err : err2;
}
