// ext4 inline directories: a small directory's entries kept in its inode
// (the storage is inline.cpp's). The content: the parent's number (4
// bytes), then entries covering bytes 4 to 59 of the block-map area, then
// (when the value is not empty) entries covering the whole value. Lookup,
// listing, adding and removing names, the emptiness test, and the move to
// a block directory when the inode is full.
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "inline.h"
#include "namei_dx.h"
#include "xattr.h"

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
    int ret = search_dir(iloc.bh, region, EXT4_INLINE_AREA - 4, dir, name, 0, res_dir);
    if (ret == 0 && ei->i_inline_size > EXT4_INLINE_AREA) {
        auto* e = reinterpret_cast<attr_entry*>(raw + ei->i_inline_off);
        region = reinterpret_cast<char*>(raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 + e->e_value_offs);
        ret = search_dir(iloc.bh, region, ei->i_inline_size - EXT4_INLINE_AREA, dir, name, 0, res_dir);
    }
    up_read(&ei->xattr_sem);
    if (ret == 1) return iloc.bh;
    brelse(iloc.bh);
    return nullptr;
}

namespace {

// Reads the inode's location and copies the whole inline content into a
// new buffer (size bytes, the caller frees it and releases iloc->bh);
// *buf is null (nothing held) when the directory has no inline data.
int read_inline_content(inode* dir, ext4_iloc* iloc, u8** buf, unsigned* size) {
    ext4_incore_inode* ei = EXT4_I(dir);
    *buf = nullptr;
    int err = __ext4_get_inode_loc(dir, iloc, 0);
    if (err) return err;
    down_read(&ei->xattr_sem);
    if (ext4_has_inline_data(dir)) {
        *size = ei->i_inline_size;
        *buf = static_cast<u8*>(kmalloc(*size, GFP_NOFS));
        if (*buf) ext4_read_inline_data(dir, *buf, *size, iloc);
        else err = -ENOMEM;
    }
    up_read(&ei->xattr_sem);
    if (!*buf) brelse(iloc->bh);
    return err;
}

}  // namespace

int ext4_read_inline_dir(file* f, readdir_ctx* ctx, int* has_inline) {
    inode* i = file_inode(f);
    ext4_iloc iloc;
    u8* buf;
    unsigned size;
    if (int err = read_inline_content(i, &iloc, &buf, &size); err || !buf) {
        if (!err) *has_inline = 0;
        return err;
    }
    // Positions as a block directory's: "." 0, ".." 12, content offset k
    // at k + 20.
    constexpr loff_t DOTDOT_POS = 12, FIRST_POS = 24, SHIFT = 20;
    const loff_t end = size + SHIFT;
    super_block* sb = i->i_sb;
    // Names came or went since the last call: the old position may lie
    // inside an entry now. Resume at the first boundary at or after it.
    if (f->f_version != i->i_version) {
        loff_t k = 0;
        while (k < end && k < ctx->pos) {
            if (k < DOTDOT_POS) {
                k = DOTDOT_POS;
            } else if (k < FIRST_POS) {
                k = FIRST_POS;
            } else {
                if (k - SHIFT + 8 > size) break;
                u16 rec_len;
                memcpy(&rec_len, buf + (k - SHIFT) + 4, 2);
                if (rec_len < ext4_dir_rec_len(1)) break;
                k += rec_len;
            }
        }
        ctx->pos = k;
        f->f_version = i->i_version;
    }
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

int htree_inlinedir_to_tree(file* dir_file, inode* dir, ext4_hash_request* hinfo, u32 start_hash,
                            u32 start_minor_hash, int* has_inline) {
    ext4_iloc iloc;
    u8* buf;
    unsigned size;
    int err = read_inline_content(dir, &iloc, &buf, &size);
    if (err || !buf) {
        if (!err) *has_inline = 0;
        return err;
    }
    // "." and ".." have no entries of their own: made up at walk
    // positions 0 and 2, the real entries from content offset 4 on.
    ext4_dirent fake = {};
    fake.file_type = ext4_type_by_mode(dir->i_sb, S_IFDIR);
    int count = 0;
    for (unsigned pos = 0; pos < size;) {
        ext4_dirent* de;
        if (pos == 0) {
            fake.inode = static_cast<u32>(dir->i_ino);
            fake.name_len = 1;
            fake.rec_len = static_cast<u16>(ext4_dir_rec_len(1));
            memcpy(fake.name, "..", 2);
            de = &fake;
            pos = 2;
        } else if (pos == 2) {
            memcpy(&fake.inode, buf, 4);
            fake.name_len = 2;
            fake.rec_len = static_cast<u16>(ext4_dir_rec_len(2));
            de = &fake;
            pos = 4;
        } else {
            de = reinterpret_cast<ext4_dirent*>(buf + pos);
            if (pos + 8 > size || ext4_check_dir_entry(dir, dir_file, de, iloc.bh, reinterpret_cast<char*>(buf),
                                                       static_cast<int>(size), pos))
                break;
            pos += de->rec_len;
        }
        ext4fs_dirhash(de->name, de->name_len, hinfo);
        if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash)) continue;
        if (!de->inode) continue;
        err = ext4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de);
        if (err) {
            count = err;
            break;
        }
        count++;
    }
    kfree(buf);
    brelse(iloc.bh);
    return count;
}

// ---- changing inline directories ----

namespace {

constexpr unsigned PARENT_SIZE = 4;

// The second region: the "data" value in the record (not empty).
char* value_region(inode* dir, const ext4_iloc* iloc) {
    ext4_incore_inode* ei = EXT4_I(dir);
    u8* raw = reinterpret_cast<u8*>(ext4_raw_inode(iloc));
    auto* e = reinterpret_cast<attr_entry*>(raw + ei->i_inline_off);
    return reinterpret_cast<char*>(raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 + e->e_value_offs);
}

char* first_region(inode* dir) { return reinterpret_cast<char*>(EXT4_I(dir)->i_data) + PARENT_SIZE; }

// edit() on a region's entries: the first region's are the copy in
// memory that the record update writes; the value's lie in the record and
// change under its ext4_record_change.
template <typename Edit>
auto edit_region(inode* dir, const ext4_iloc* iloc, const char* region, Edit edit) {
    if (region == first_region(dir)) return edit();
    ext4_record_change change(dir, iloc);
    return edit();
}

// 1 when the name went into the region, else the search's error (ENOSPC
// when there is no room). Write access to the record taken.
int add_to_region(inode* dir, inode* i, const qstr* name, const ext4_iloc* iloc, char* buf, unsigned size) {
    ext4_dirent* de;
    int err = ext4_find_dest_de(dir, iloc->bh, buf, static_cast<int>(size), name, &de);
    if (err) return err;
    edit_region(dir, iloc, buf, [&] { ext4_insert_dentry(i, de, static_cast<int>(size), name); });
    dir->i_mtime = dir->i_ctime = ext4_current_time(dir);
    if (!ext4_has_compat(dir->i_sb, COMPAT_HASHED_DIRS)) ext4_clear_inode_flag(dir, IFL_HASH_INDEXED);
    dir->i_version++;
    return 1;
}

// Moves the entries to a new block 0 behind "." and "..", the last one
// stretched to the block's end (xattr_sem held exclusive).
int convert_inline_dir(handle_t* handle, inode* dir, ext4_iloc* iloc) {
    ext4_incore_inode* ei = EXT4_I(dir);
    unsigned size = ei->i_inline_size;
    auto* buf = static_cast<u8*>(kmalloc(size, GFP_NOFS));
    if (!buf) return -ENOMEM;
    ext4_read_inline_data(dir, buf, size, iloc);
    memcpy(buf, ei->i_data, EXT4_INLINE_AREA);
    char* c = reinterpret_cast<char*>(buf);
    if (ext4_check_all_de(dir, iloc->bh, c + PARENT_SIZE, EXT4_INLINE_AREA - PARENT_SIZE) ||
        ext4_check_all_de(dir, iloc->bh, c + EXT4_INLINE_AREA, size - EXT4_INLINE_AREA)) {
        kfree(buf);
        return -EFSCORRUPTED;
    }
    int err = ext4_destroy_inline_data_nolock(handle, dir);
    if (err) {
        kfree(buf);
        return err;
    }
    super_block* sb = dir->i_sb;
    unsigned bs = static_cast<unsigned>(sb->s_blocksize);
    buffer_head* bh = ext4_getblk(handle, dir, 0, GET_BLOCKS_CREATE);
    if (IS_ERR_OR_NULL(bh)) {
        err = bh ? static_cast<int>(PTR_ERR(bh)) : -EIO;
        bh = nullptr;
    } else {
        lock_buffer(bh);
        err = ext4_journal_get_create_access(handle, bh);
    }
    if (!err) {
        memset(bh->b_addr, 0, bs);
        unsigned csum_size = ext4_leaf_tail_size(dir);
        u32 parent;
        memcpy(&parent, buf, PARENT_SIZE);
        ext4_dirent* first = ext4_init_dot_dotdot(dir, reinterpret_cast<ext4_dirent*>(bh->b_addr), bs, csum_size,
                                                  parent, false);
        memcpy(first, buf + PARENT_SIZE, size - PARENT_SIZE);
        // The chain ended at the content's end; now at the block's.
        char* start = reinterpret_cast<char*>(bh->b_addr);
        char* end = reinterpret_cast<char*>(first) + (size - PARENT_SIZE);
        auto* de = first;
        while (reinterpret_cast<char*>(de) + de->rec_len < end) de = ext4_next_entry(de, bs);
        de->rec_len = static_cast<u16>(start + bs - csum_size - reinterpret_cast<char*>(de));
        if (csum_size) ext4_initialize_dirent_tail(bh, bs);
        ext4_dirent_node_changed(dir, bh);
        set_buffer_flag(bh, BUF_UPTODATE);
        unlock_buffer(bh);
        i_size_write(dir, bs);
        ei->i_disksize = bs;
        err = ext4_handle_dirty_metadata(handle, dir, bh);
        if (!err) err = ext4_mark_inode_dirty(handle, dir);
    } else if (bh) {
        unlock_buffer(bh);
    }
    brelse(bh);
    if (err) {
        i_size_write(dir, size);
        ei->i_disksize = size;
        ext4_restore_inline_data(handle, dir, buf, size);
    }
    kfree(buf);
    return err;
}

}  // namespace

int ext4_convert_inline_dir(inode* dir) {
    ext4_incore_inode* ei = EXT4_I(dir);
    // The inode, the new block and what allocating it changes.
    handle_t* handle = ext4_journal_start(dir, EXT4_HT_WRITE_PAGE, 16);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(handle, dir, &iloc);
    if (!err) {
        down_write(&ei->xattr_sem);
        if (ext4_has_inline_data(dir)) err = convert_inline_dir(handle, dir, &iloc);
        int dirty = ext4_mark_iloc_dirty(handle, dir, &iloc);
        up_write(&ei->xattr_sem);
        if (!err) err = dirty;
    }
    int stop = ext4_journal_stop(handle);
    return err ? err : stop;
}

int ext4_try_create_inline_dir(handle_t* handle, inode* parent, inode* i) {
    int err = ext4_prepare_inline_data(handle, i, EXT4_INLINE_AREA);
    if (err) return err;
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_iloc iloc;
    err = ext4_reserve_inode_write(handle, i, &iloc);
    if (err) return err;
    down_write(&ei->xattr_sem);
    u32 pino = static_cast<u32>(parent->i_ino);
    memcpy(ei->i_data, &pino, PARENT_SIZE);
    auto* de = reinterpret_cast<ext4_dirent*>(first_region(i));
    de->inode = 0;
    de->rec_len = static_cast<u16>(EXT4_INLINE_AREA - PARENT_SIZE);
    de->name_len = 0;
    de->file_type = 0;
    set_nlink(i, 2);
    i_size_write(i, EXT4_INLINE_AREA);
    ei->i_disksize = EXT4_INLINE_AREA;
    err = ext4_mark_iloc_dirty(handle, i, &iloc);
    up_write(&ei->xattr_sem);
    return err;
}

int ext4_try_add_inline_entry(handle_t* handle, dentry* d, inode* i) {
    inode* dir = d->d_parent->d_inode;
    ext4_incore_inode* ei = EXT4_I(dir);
    const qstr* name = &d->d_name;
    ext4_iloc iloc;
    int ret = ext4_reserve_inode_write(handle, dir, &iloc);
    if (ret) return ret;
    down_write(&ei->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        // Moved to a block meanwhile: the caller's block path adds it.
        ret = 0;
        goto out;
    }
    ret = add_to_region(dir, i, name, &iloc, first_region(dir), EXT4_INLINE_AREA - PARENT_SIZE);
    if (ret == -ENOSPC && ei->i_inline_size == EXT4_INLINE_AREA) {
        // Open the second region with all the room the record has.
        unsigned room = ext4_inline_value_room(dir, &iloc);
        if (room > ext4_dir_rec_len(1)) {
            int err = ext4_set_inline_value_size(handle, dir, &iloc, room);
            if (!err) {
                auto* de = reinterpret_cast<ext4_dirent*>(value_region(dir, &iloc));
                ext4_record_change change(dir, &iloc);
                de->inode = 0;
                de->rec_len = static_cast<u16>(room);
                de->name_len = 0;
                de->file_type = 0;
                i_size_write(dir, ei->i_inline_size);
                ei->i_disksize = ei->i_inline_size;
            } else if (err != -ENOSPC) {
                ret = err;
            }
        }
    }
    if (ret == -ENOSPC && ei->i_inline_size > EXT4_INLINE_AREA)
        ret = add_to_region(dir, i, name, &iloc, value_region(dir, &iloc), ei->i_inline_size - EXT4_INLINE_AREA);
    if (ret == -ENOSPC) ret = convert_inline_dir(handle, dir, &iloc);
out:
    int err = ext4_mark_iloc_dirty(handle, dir, &iloc);
    up_write(&ei->xattr_sem);
    return ret < 0 ? ret : err ? err : ret;
}

namespace {

// The entry de of the record a lookup read (in bh), where it is changed:
// in the block-map area's copy in memory, or in the value; with its
// region. Null when de lies in neither (write access to iloc's record
// taken, xattr_sem held).
ext4_dirent* editable_entry(inode* dir, ext4_dirent* de, buffer_head* bh, ext4_iloc* iloc, char** region,
                            unsigned* size) {
    ext4_incore_inode* ei = EXT4_I(dir);
    char* at = reinterpret_cast<char*>(de);
    char* area = reinterpret_cast<char*>(bh->b_addr) + iloc->offset + __builtin_offsetof(ext4_disk_inode, i_block);
    if (at >= area + PARENT_SIZE && at < area + EXT4_INLINE_AREA) {
        *region = first_region(dir);
        *size = EXT4_INLINE_AREA - PARENT_SIZE;
        return reinterpret_cast<ext4_dirent*>(*region + (at - area - PARENT_SIZE));
    }
    unsigned vsize = ei->i_inline_size - EXT4_INLINE_AREA;
    if (!vsize) return nullptr;
    char* v = value_region(dir, iloc);
    char* value = reinterpret_cast<char*>(bh->b_addr) + (v - reinterpret_cast<char*>(iloc->bh->b_addr));
    if (at < value || at >= value + vsize) return nullptr;
    *region = v;
    *size = vsize;
    return reinterpret_cast<ext4_dirent*>(v + (at - value));
}

// Runs change(entry, region, size) on the entry a lookup found, then
// writes the record back; -ENOENT when the entry is not the directory's.
template <typename Change>
int change_inline_entry(handle_t* handle, inode* dir, ext4_dirent* de, buffer_head* bh, int* has_inline,
                        Change change) {
    ext4_incore_inode* ei = EXT4_I(dir);
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(handle, dir, &iloc);
    if (err) return err;
    down_write(&ei->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline = 0;
        up_write(&ei->xattr_sem);
        brelse(iloc.bh);
        return 0;
    }
    char* region;
    unsigned size;
    ext4_dirent* e = editable_entry(dir, de, bh, &iloc, &region, &size);
    err = e ? edit_region(dir, &iloc, region, [&] { return change(e, region, size, iloc.bh); }) : -ENOENT;
    if (!err) err = ext4_mark_iloc_dirty(handle, dir, &iloc);
    else brelse(iloc.bh);
    up_write(&ei->xattr_sem);
    if (err && err != -ENOENT) ext4_std_error(dir->i_sb, err);
    return err;
}

}  // namespace

int ext4_delete_inline_entry(handle_t* handle, inode* dir, ext4_dirent* de, buffer_head* bh, int* has_inline) {
    return change_inline_entry(handle, dir, de, bh, has_inline,
                               [dir](ext4_dirent* e, char* region, unsigned size, buffer_head* ibh) {
                                   return ext4_generic_delete_entry(dir, e, ibh, region, static_cast<int>(size));
                               });
}

int ext4_set_inline_entry_inode(handle_t* handle, inode* dir, ext4_dirent* de, buffer_head* bh, inode* i,
                                int* has_inline) {
    return change_inline_entry(handle, dir, de, bh, has_inline, [dir, i](ext4_dirent* e, char*, unsigned, buffer_head*) {
        e->inode = static_cast<u32>(i->i_ino);
        if (ext4_has_incompat(dir->i_sb, INCOMPAT_FILETYPE)) e->file_type = ext4_type_by_mode(dir->i_sb, i->i_mode);
        return 0;
    });
}

bool empty_inline_dir(inode* dir, int* has_inline) {
    ext4_incore_inode* ei = EXT4_I(dir);
    ext4_iloc iloc;
    int err = __ext4_get_inode_loc(dir, &iloc, 0);
    if (err) {
        EXT4_ERROR_INODE(dir, "error %d getting inode %lu block", err, dir->i_ino);
        return true;
    }
    down_read(&ei->xattr_sem);
    bool empty = true;
    if (!ext4_has_inline_data(dir)) {
        *has_inline = 0;
    } else if (!ei->i_data[0]) {
        ext4_warning(dir->i_sb, "bad inline directory (dir #%lu) - no `..'", dir->i_ino);
    } else {
        struct {
            char* buf;
            unsigned size;
        } regions[] = {{first_region(dir), EXT4_INLINE_AREA - PARENT_SIZE},
                       {ei->i_inline_size > EXT4_INLINE_AREA ? value_region(dir, &iloc) : nullptr,
                        ei->i_inline_size - EXT4_INLINE_AREA}};
        for (auto& r : regions) {
            for (unsigned off = 0; r.buf && off < r.size && empty;) {
                auto* de = reinterpret_cast<ext4_dirent*>(r.buf + off);
                // A damaged directory counts as empty: it may go.
                if (off + 8 > r.size) break;
                if (ext4_check_dir_entry(dir, nullptr, de, iloc.bh, r.buf, static_cast<int>(r.size), off)) {
                    ext4_warning(dir->i_sb,
                                 "bad inline directory (dir #%lu) - inode %u, rec_len %u, name_len %dinline size %d\n",
                                 dir->i_ino, de->inode, de->rec_len, de->name_len, static_cast<int>(r.size));
                    break;
                }
                if (de->inode) empty = false;
                off += de->rec_len;
            }
        }
    }
    up_read(&ei->xattr_sem);
    brelse(iloc.bh);
    return empty;
}

int ext4_inline_dir_parent(inode* dir, u32* parent) {
    ext4_incore_inode* ei = EXT4_I(dir);
    down_read(&ei->xattr_sem);
    int err = ext4_has_inline_data(dir) ? 0 : -EFSCORRUPTED;
    *parent = ei->i_data[0];
    up_read(&ei->xattr_sem);
    return err;
}

int ext4_set_inline_dir_parent(handle_t* handle, inode* dir, u32 parent) {
    ext4_incore_inode* ei = EXT4_I(dir);
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(handle, dir, &iloc);
    if (err) return err;
    down_write(&ei->xattr_sem);
    ei->i_data[0] = parent;
    err = ext4_mark_iloc_dirty(handle, dir, &iloc);
    up_write(&ei->xattr_sem);
    return err;
}
