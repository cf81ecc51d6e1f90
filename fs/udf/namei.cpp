// UDF name operations: finding a name among a directory's File Identifier
// Descriptors, and lookup.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/kdev_t.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "udf.h"

namespace {

// An 8-bit CS0 name of printable ASCII other than "." and "..": what it
// lists as under either name conversion (no mangling applies).
bool plain_ascii(const u8* raw, unsigned len) {
    // Byte 0 is the compression id and counts in len, so a name of one character has length 2 and
    // anything shorter is empty.
    if (len < 2 || raw[0] != 8) return false;
    if ((len == 2 && raw[1] == '.') || (len == 3 && raw[1] == '.' && raw[2] == '.')) return false;
    for (unsigned k = 1; k < len; k++)
        if (raw[k] < 0x20 || raw[k] >= 0x7F || raw[k] == '/') return false;
    return true;
}

}  // namespace

// The FID naming `name` in dir: 1 with *fid filled, 0 when absent, or an
// error (-EIO for a damaged stream, -ENOMEM).
int udf_find_entry(inode* dir, const qstr* name, udf_fid* fid) {
    super_block* sb = dir->i_sb;
    bool dotdot = name->len == 2 && name->name[0] == '.' && name->name[1] == '.';
    auto* buf = static_cast<u8*>(kmalloc(4 * UDF_NAME_BUF, GFP_NOFS));
    if (!buf) return -ENOMEM;
    // One allocation serves three uses: the raw name, the converted name and, from the third part
    // on, the converter's work space.
    u8* raw = buf;
    u8* fname = buf + UDF_NAME_BUF;
    auto* work = reinterpret_cast<udf_name_buf*>(buf + 2 * UDF_NAME_BUF);
    udf_dir_reader rd{dir};
    int ret;
    for (loff_t p = 0;; p += fid->size) {
        ret = rd.next(p, fid);
        if (ret <= 0) break;
        u8 chars = fid_chars(fid);
        if ((chars & FID_DELETED) && !udf_flag(sb, uflag_undelete)) continue;
        if ((chars & FID_HIDDEN) && !udf_flag(sb, uflag_unhide)) continue;
        // Leaving the loop here keeps the positive result of rd.next, which is what reports \"..\"
        // as found. For other names the parent entry is passed over.
        if (chars & FID_PARENT) {
            if (dotdot) break;
            continue;
        }
        if (!fid_name_len(fid)) continue;
        ret = rd.name(fid, raw);
        if (ret) break;
        // A plain 8-bit ASCII name converts to itself: compare it as it
        // stands rather than converting every name of a large directory.
        if (plain_ascii(raw, fid_name_len(fid))) {
            if (fid_name_len(fid) - 1u == name->len && !memcmp(raw + 1, name->name, name->len)) {
                ret = 1;
                break;
            }
            // A plain name that differs as it stands would differ after conversion too, so the
            // slow path is skipped.
            continue;
        }
        int n = udf_get_filename_with(sb, raw, fid_name_len(fid), fname, UDF_NAME_BUF, work);
        if (n && static_cast<unsigned>(n) == name->len && !memcmp(fname, name->name, n)) {
            ret = 1;
            break;
        }
    }
    rd.release();
    kfree(buf);
    return ret;
}

namespace {

// ---- writing the stream ----

// The partition block holding stream block lb, created when asked; its
// buffer (new ones zeroed), or null with *err.
buffer_head* dir_block(inode* dir, sector_t lb, bool create, udf_lb_addr* where, int* err) {
    super_block* sb = dir->i_sb;
    udf_inode* ui = UDF_I(dir);
    *err = 0;
    ad_position pos;
    udf_lb_addr loc;
    u32 len, off;
    down_read(&ui->i_data_sem);
    int kind = inode_bmap(dir, lb, &pos, &loc, &len, &off);
    udf_release_pos(&pos);
    up_read(&ui->i_data_sem);
    // A recorded block is read from the device. where receives its address within the partition,
    // which a FID's tag needs, while pb is the physical block.
    if (kind == static_cast<int>(EXT_RECORDED)) {
        *where = {loc.block + off, loc.part};
        u32 pb = udf_get_pblock(sb, loc.block, loc.part, off);
        buffer_head* bh = pb == UDF_INVALID_BLOCK ? nullptr : udf_tread(sb, pb);
        if (!bh) *err = -EIO;
        return bh;
    }
    if (!create) {
        *err = -EIO;
        return nullptr;
    }
    bool created;
    down_write(&ui->i_data_sem);
    u32 pb = udf_getblk_create(dir, lb, err, &created);
    up_write(&ui->i_data_sem);
    if (!pb) return nullptr;
    *where = {ui->last_alloc_goal, ui->icb_loc.part};
    buffer_head* bh = udf_tgetblk(sb, pb);
    if (!bh) {
        *err = -EIO;
        return nullptr;
    }
    lock_buffer(bh);
    // A new block is cleared so that old contents of the medium do not turn up as directory data
    // behind the FID being written.
    if (created) memset(bh_data(bh), 0, sb->s_blocksize);
    set_buffer_flag(bh, BUF_UPTODATE);
    unlock_buffer(bh);
    return bh;
}

// Writes a whole FID (its tag completed here) at stream position pos,
// creating the blocks it needs; the tag names the block where it starts.
int write_fid(inode* dir, loff_t pos, u8* fid, unsigned size) {
    super_block* sb = dir->i_sb;
    udf_inode* ui = UDF_I(dir);
    if (ui->alloc_kind == AD_IN_ICB) {
        unsigned start = udf_data_start(ui);
        // The FID must fit the rest of the entry's block; add_entry moves the stream out to blocks
        // beforehand when it would not. The tag then names the directory's own entry block.
        if (start + pos + size > sb->s_blocksize) return -EIO;
        put32(fid + TAG_LOCATION, ui->icb_loc.block);
        udf_update_tag(fid, size);
        memcpy(ui->ext_area + ui->ea_len + pos, fid, size);
        udf_dirty(dir);
        return 0;
    }
    unsigned bits = sb->s_blocksize_bits;
    int err;
    // A FID may cross a block boundary: with 2048-byte blocks, 40 bytes at position 2020 go out as
    // 28 and then 12. The tag is completed in the first round, once the starting block is known
    // and before a byte is copied, because its CRC covers the whole FID.
    for (unsigned done = 0; done < size;) {
        loff_t at = pos + done;
        udf_lb_addr where;
        buffer_head* bh = dir_block(dir, static_cast<sector_t>(at) >> bits, true, &where, &err);
        if (!bh) return err;
        if (!done) {
            put32(fid + TAG_LOCATION, where.block);
            udf_update_tag(fid, size);
        }
        unsigned off = static_cast<unsigned>(at & (sb->s_blocksize - 1));
        unsigned n = min<unsigned>(size - done, static_cast<unsigned>(sb->s_blocksize) - off);
        lock_buffer(bh);
        memcpy(bh_data(bh) + off, fid + done, n);
        unlock_buffer(bh);
        // Ties the buffer to the directory, so that syncing the directory's buffers writes it too.
        mark_buffer_dirty_inode(bh, dir);
        brelse(bh);
        done += n;
    }
    return 0;
}

// A FID's bytes: header, no implementation use, the CS0 name, padding.
// icb, when given, is the 16-byte ICB field to use as it stands (with
// version as the file version): a rename carries the old entry's over.
unsigned build_fid(u8* out, super_block* sb, u8 chars, const u8* name, unsigned name_len, inode* target,
                   const u8* icb = nullptr, u16 version = 1) {
    // Rounded up to a multiple of 4, so a sum of 45 takes 48 bytes. The result still lacks
    // location, CRC and checksum, which write_fid fills in once it knows the block.
    unsigned size = (FID_FIXED + name_len + 3) & ~3u;
    memset(out, 0, size);
    put16(out + TAG_IDENT, TAG_FID);
    put16(out + TAG_VERSION, udf_tag_version(sb));
    put16(out + TAG_SERIAL, 1);
    put16(out + 16, version);
    out[18] = chars;
    out[19] = static_cast<u8>(name_len);
    // A given ICB field wins over target, whose own address and unique id are used otherwise. With
    // neither, the field stays zero.
    if (icb) {
        memcpy(out + 20, icb, 16);
    } else if (target) {
        udf_inode* ti = UDF_I(target);
        put32(out + 20, static_cast<u32>(sb->s_blocksize));
        put32(out + 24, ti->icb_loc.block);
        put16(out + 28, ti->icb_loc.part);
        put32(out + 32, static_cast<u32>(ti->unique_id));
    }
    memcpy(out + FID_FIXED, name, name_len);
    return size;
}

// Adds a FID for `target` (a name, or the parent entry when name is
// null): a deleted one of the same size is reused, else the stream grows
// (an in-entry directory moving out to a block when it no longer fits).
int add_entry(inode* dir, const qstr* name, u8 chars, inode* target, const u8* icb = nullptr, u16 version = 1) {
    super_block* sb = dir->i_sb;
    udf_inode* ui = UDF_I(dir);
    auto* buf = static_cast<u8*>(kmalloc(2 * UDF_NAME_BUF + 512, GFP_NOFS));
    if (!buf) return -ENOMEM;
    u8* cs0 = buf;
    u8* fidbuf = buf + UDF_NAME_BUF;
    unsigned name_len = 0;
    int err = 0;
    if (name) {
        if (!name->len) err = -EINVAL;
        else if (!(name_len = static_cast<unsigned>(udf_put_filename(sb, name->name, name->len, cs0))))
            err = -ENAMETOOLONG;
    }
    if (err) {
        kfree(buf);
        return err;
    }
    unsigned size = build_fid(fidbuf, sb, chars, cs0, name_len, target, icb, version);
    loff_t pos = -1;
    {
        udf_dir_reader rd{dir};
        udf_fid f;
        int r;
        loff_t p = 0;
        // A deleted entry is reused only at exactly the same size: readers step from one FID to
        // the next by size, so a shorter one would leave bytes that belong to no entry.
        for (; (r = rd.next(p, &f)) > 0; p += f.size)
            if ((fid_chars(&f) & FID_DELETED) && f.size == size) {
                pos = p;
                break;
            }
        rd.release();
        // A damaged stream takes no new names after the damage.
        if (r < 0) err = -EIO;
    }
    bool grows = pos < 0;
    if (!err && grows) {
        pos = i_size_read(dir);
        // The expansion needs the write side of i_data_sem and changes how the directory is
        // stored. That is why write_fid and the code below look at alloc_kind again instead of
        // keeping an earlier answer.
        if (ui->alloc_kind == AD_IN_ICB && udf_data_start(ui) + pos + size > sb->s_blocksize) {
            down_write(&ui->i_data_sem);
            err = udf_expand_in_entry(dir);
            up_write(&ui->i_data_sem);
        }
    }
    if (!err) err = write_fid(dir, pos, fidbuf, size);
    if (!err && grows) {
        // The size grows after the FID has been written, so a reader bounded by it does not meet a
        // half-written entry. When an old slot was reused, the size stays as it is.
        i_size_write(dir, pos + size);
        if (ui->alloc_kind == AD_IN_ICB) {
            ui->ad_len = static_cast<u32>(pos + size);
        } else {
            // The last extent ends where the stream does.
            down_write(&ui->i_data_sem);
            err = udf_extents_to_size(dir, static_cast<u64>(pos + size));
            up_write(&ui->i_data_sem);
        }
    }
    if (!err) udf_dirty(dir);
    kfree(buf);
    return err;
}

// Marks the FID at fid->pos deleted (strict mode also clears its ICB).
int delete_entry(inode* dir, const udf_fid* fid) {
    // The whole FID is read back although one byte changes, because write_fid computes the tag's
    // CRC over all of it. The slot keeps its size, and add_entry may use it again.
    auto* buf = static_cast<u8*>(kmalloc(fid->size, GFP_NOFS));
    if (!buf) return -ENOMEM;
    udf_dir_reader rd{dir};
    int err = rd.read(fid->pos, buf, fid->size);
    rd.release();
    if (!err) {
        buf[18] |= FID_DELETED;
        if (udf_flag(dir->i_sb, uflag_strict)) memset(buf + 20, 0, 16);
        err = write_fid(dir, fid->pos, buf, fid->size);
    }
    kfree(buf);
    return err;
}

// Points the FID at fid->pos at another entry (a rename target, or a moved
// directory's parent entry).
int repoint_entry(inode* dir, const udf_fid* fid, const u8* icb, u8 chars, u16 version) {
    // The name is left alone, so the size stays the same and the entry can be rewritten in place
    // without allocating a block.
    auto* buf = static_cast<u8*>(kmalloc(fid->size, GFP_NOFS));
    if (!buf) return -ENOMEM;
    udf_dir_reader rd{dir};
    int err = rd.read(fid->pos, buf, fid->size);
    rd.release();
    if (!err) {
        memcpy(buf + 20, icb, 16);
        buf[18] = chars;
        put16(buf + 16, version);
        err = write_fid(dir, fid->pos, buf, fid->size);
    }
    kfree(buf);
    return err;
}

// The parent entry has no name and so does not count, nor do deleted ones. A damaged stream ends
// with r below 0 and is reported as not empty, which stops a removal that might lose entries.
bool empty_dir(inode* dir) {
    udf_dir_reader rd{dir};
    udf_fid f;
    int r;
    bool empty = true;
    for (loff_t p = 0; (r = rd.next(p, &f)) > 0; p += f.size)
        if (fid_name_len(&f) && !(fid_chars(&f) & FID_DELETED)) {
            empty = false;
            break;
        }
    rd.release();
    return empty && r == 0;
}

// The inode number is the physical block of the file's entry, so translating the FID's address
// must give the same number. Callers use this to refuse work when directory and cached inode
// disagree.
bool fid_names(super_block* sb, const udf_fid* f, const inode* i) {
    udf_lb_addr loc = fid_icb(f);
    return udf_get_pblock(sb, loc.block, loc.part, 0) == i->i_ino;
}

// ---- name operations ----

dentry* udf_lookup(inode* dir, dentry* d, unsigned) {
    if (d->d_name.len > UDF_NAME_LEN) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
    udf_fid fid;
    inode* i = nullptr;
    int r = udf_find_entry(dir, &d->d_name, &fid);
    if (r < 0) return static_cast<dentry*>(ERR_PTR(r));
    if (r > 0) {
        i = udf_iget(dir->i_sb, fid_icb(&fid));
        if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    }
    // A name that is absent arrives here with i null, which makes a negative dentry; that is not
    // an error.
    return d_splice_alias(i, d);
}

// Undoes udf_new_inode for an inode that is still locked as new. With the link count at 0, the
// final iput leads udf_evict_inode to free its data and its entry block.
void drop_new(inode* i) {
    clear_nlink(i);
    udf_dirty(i);
    unlock_new_inode(i);
    iput(i);
}

// Takes over the new inode: on failure it has been dropped and the caller must not touch it again.
// The entry is written first, and the inode is unlocked and attached to the dentry once it has
// succeeded.
int add_nondir(inode* dir, dentry* d, inode* i) {
    int err = add_entry(dir, &d->d_name, 0, i);
    if (err) {
        drop_new(i);
        return err;
    }
    dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
    udf_dirty(dir);
    unlock_new_inode(i);
    d_instantiate(d, i);
    return 0;
}

void set_file_ops(inode* i) {
    i->i_op = &udf_file_inode_operations;
    i->i_fop = &udf_file_operations;
    i->i_data.a_ops = UDF_I(i)->alloc_kind == AD_IN_ICB ? &udf_adinicb_aops : &udf_aops;
}

int udf_create(inode* dir, dentry* d, u16 mode, bool) {
    inode* i = udf_new_inode(dir, mode);
    if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
    set_file_ops(i);
    return add_nondir(dir, d, i);
}

// No directory entry is written. d_tmpfile takes the link count to 0, so the file is freed with
// its last user unless it is linked before that.
int udf_tmpfile(inode* dir, dentry* d, u16 mode) {
    inode* i = udf_new_inode(dir, mode);
    if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
    set_file_ops(i);
    d_tmpfile(d, i);
    unlock_new_inode(i);
    return 0;
}

int udf_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev) {
    if (MAJOR(rdev) > 255 || MINOR(rdev) > 255) return -EINVAL;
    inode* i = udf_new_inode(dir, mode);
    if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
    init_special_inode(i, mode, rdev);
    return add_nondir(dir, d, i);
}

// The parent entry goes in first, while the new stream is still empty, so it lands at position 0,
// where parent_fid looks for it. The new directory is thus complete before its name appears in
// dir; a failure at either step drops it whole.
int udf_mkdir(inode* dir, dentry* d, u16 mode) {
    inode* i = udf_new_inode(dir, S_IFDIR | mode);
    if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
    i->i_op = &udf_dir_inode_operations;
    i->i_fop = &udf_dir_operations;
    int err = add_entry(i, nullptr, FID_DIRECTORY | FID_PARENT, dir);
    if (err) {
        drop_new(i);
        return err;
    }
    // One link for the name and one for \".\"; the child's \"..\" is counted on dir further down.
    // udf_update_inode writes this 2 as 1.
    set_nlink(i, 2);
    err = add_entry(dir, &d->d_name, FID_DIRECTORY, i);
    if (err) {
        drop_new(i);
        return err;
    }
    inc_nlink(dir);
    dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
    udf_dirty(dir);
    unlock_new_inode(i);
    d_instantiate(d, i);
    return 0;
}

int udf_unlink(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    udf_fid fid;
    int r = udf_find_entry(dir, &d->d_name, &fid);
    if (r <= 0) return r ? r : -ENOENT;
    if (!fid_names(dir->i_sb, &fid, i)) return -EIO;
    // A count of 0 would go below zero in drop_nlink, so it is raised to 1 and ends at 0.
    if (!i->i_nlink) set_nlink(i, 1);
    int err = delete_entry(dir, &fid);
    if (err) return err;
    dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
    udf_dirty(dir);
    drop_nlink(i);
    i->i_ctime = dir->i_ctime;
    udf_dirty(i);
    return 0;
}

int udf_rmdir(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    udf_fid fid;
    int r = udf_find_entry(dir, &d->d_name, &fid);
    if (r <= 0) return r ? r : -ENOENT;
    if (!fid_names(dir->i_sb, &fid, i)) return -EIO;
    if (!empty_dir(i)) return -ENOTEMPTY;
    int err = delete_entry(dir, &fid);
    if (err) return err;
    if (i->i_nlink != 2) udf_warn(i->i_sb, "empty directory has nlink != 2 (%u)\n", i->i_nlink);
    // The name and the \".\" link go together, so the count is cleared outright; dir loses the
    // link that the child's \"..\" held.
    clear_nlink(i);
    i_size_write(i, 0);
    drop_nlink(dir);
    i->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
    udf_dirty(i);
    udf_dirty(dir);
    return 0;
}

int udf_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode;
    super_block* sb = dir->i_sb;
    // Each name of a file carries a unique identifier of its own (none
    // without an integrity descriptor to take it from).
    udf_inode* ui = UDF_I(i);
    // The 16 bytes follow the layout build_fid uses at offset 20: length, block, partition, unique
    // id. Passing them ready made keeps build_fid from using the id of the file's first name.
    u8 icb[16] = {};
    put32(icb, static_cast<u32>(sb->s_blocksize));
    put32(icb + 4, ui->icb_loc.block);
    put16(icb + 8, ui->icb_loc.part);
    put32(icb + 12, static_cast<u32>(lvid_get_unique_id(sb)));
    int err = add_entry(dir, &d->d_name, 0, i, icb);
    if (err) return err;
    dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
    udf_dirty(dir);
    inc_nlink(i);
    i->i_ctime = current_fs_time(i->i_sb);
    udf_dirty(i);
    // d_instantiate hands a reference to the new dentry, so one is taken for it here.
    ihold(i);
    d_instantiate(d, i);
    return 0;
}

// A moved directory's parent entry: the first FID of its stream.
int parent_fid(inode* i, udf_fid* f) {
    udf_dir_reader rd{i};
    int r = rd.next(0, f);
    rd.release();
    if (r <= 0 || !(fid_chars(f) & FID_PARENT)) return -EIO;
    return 0;
}

// The new name is written before the old one is deleted, so a failure in between leaves the file
// with two names and not with none. The checks that can refuse the move, on emptiness and on the
// parent entry, run before the first write.
int udf_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags) {
    if (flags) return -EINVAL;
    super_block* sb = old_dir->i_sb;
    inode* old_i = old_d->d_inode;
    inode* new_i = new_d->d_inode;
    udf_fid ofid, nfid, pfid;
    int r = udf_find_entry(old_dir, &old_d->d_name, &ofid);
    if (r < 0) return r;
    if (!r || !fid_names(sb, &ofid, old_i)) return -ENOENT;
    bool is_dir = S_ISDIR(old_i->i_mode);
    if (is_dir) {
        if (new_i && !empty_dir(new_i)) return -ENOTEMPTY;
        if (parent_fid(old_i, &pfid) || !fid_names(sb, &pfid, old_dir)) return -EIO;
    }
    // Copied out now because the second search for the old name fills ofid again.
    u8 icb[16];
    memcpy(icb, ofid.hdr + 20, 16);
    u8 chars = fid_chars(&ofid);
    u16 version = le16(ofid.hdr + 16);
    int err;
    r = udf_find_entry(new_dir, &new_d->d_name, &nfid);
    if (r < 0) return r;
    // An existing name is pointed at the moved file in place, which needs no room. Otherwise a new
    // entry is added that carries the old ICB field, flags and version.
    if (r > 0 && new_i) {
        err = repoint_entry(new_dir, &nfid, icb, chars, version);
    } else {
        err = add_entry(new_dir, &new_d->d_name, chars, old_i, icb, version);
    }
    if (err) return err;
    old_i->i_ctime = current_fs_time(sb);
    udf_dirty(old_i);
    // The old entry may have moved when the directory grew.
    r = udf_find_entry(old_dir, &old_d->d_name, &ofid);
    // Deleting is done only if the name still leads to the moved inode; after a repoint, for
    // example, the search must not hit something else.
    if (r > 0 && fid_names(sb, &ofid, old_i)) ignore_result(delete_entry(old_dir, &ofid));
    if (new_i) {
        new_i->i_ctime = current_fs_time(sb);
        drop_nlink(new_i);
        udf_dirty(new_i);
    }
    old_dir->i_ctime = old_dir->i_mtime = current_fs_time(sb);
    udf_dirty(old_dir);
    if (is_dir) {
        u8 picb[16] = {};
        udf_inode* np = UDF_I(new_dir);
        put32(picb, static_cast<u32>(sb->s_blocksize));
        put32(picb + 4, np->icb_loc.block);
        put16(picb + 8, np->icb_loc.part);
        put32(picb + 12, static_cast<u32>(np->unique_id));
        ignore_result(repoint_entry(old_i, &pfid, picb, fid_chars(&pfid), le16(pfid.hdr + 16)));
        // The moved directory's \"..\" leaves old_dir and joins new_dir. If it replaced an empty
        // directory, new_dir loses one \"..\" and gains one, so its count stays, while new_i drops
        // a second link and goes from 2 to 0. Within one directory the drop and the increase
        // cancel out.
        drop_nlink(old_dir);
        if (new_i) {
            drop_nlink(new_i);
        } else {
            inc_nlink(new_dir);
            udf_dirty(new_dir);
        }
    }
    return 0;
}

// ---- symbolic links ----

int udf_symlink(inode* dir, dentry* d, const char* target) {
    // Turns the target into path components, each a 4-byte head with type and name length,
    // followed by the name if it has one. \"/a/../b\" becomes root (4), a (4 + 2), parent (4) and
    // b (4 + 2), 20 bytes in all, as a one-letter name takes 2 bytes with its compression id.
    super_block* sb = dir->i_sb;
    inode* i = udf_new_inode(dir, S_IFLNK | 0777);
    if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
    udf_inode* ui = UDF_I(i);
    i->i_data.a_ops = &udf_symlink_aops;
    i->i_op = &udf_symlink_inode_operations;
    // The whole target must fit into the rest of the entry or into a single block; a longer one
    // fails with -ENAMETOOLONG.
    unsigned room = ui->alloc_kind == AD_IN_ICB ? static_cast<unsigned>(sb->s_blocksize) - udf_data_start(ui)
                                                : static_cast<unsigned>(sb->s_blocksize);
    auto* out = static_cast<u8*>(kzalloc(sb->s_blocksize + UDF_NAME_BUF, GFP_NOFS));
    if (!out) {
        drop_new(i);
        return -ENOMEM;
    }
    u8* cs0 = out + sb->s_blocksize;
    unsigned used = 0;
    int err = 0;
    const char* p = target;
    if (*p == '/') {
        while (*p == '/') p++;
        out[used] = 1;
        used += 4;
    }
    while (*p && !err) {
        const char* e = p;
        while (*e && *e != '/') e++;
        unsigned n = static_cast<unsigned>(e - p);
        if (used + 4 > room) {
            err = -ENAMETOOLONG;
            break;
        }
        if (n == 1 && p[0] == '.') {
            out[used] = 4;
            used += 4;
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            out[used] = 3;
            used += 4;
        } else {
            int c = udf_put_filename(sb, reinterpret_cast<const u8*>(p), static_cast<int>(n), cs0);
            if (!c || used + 4 + c > room) {
                err = -ENAMETOOLONG;
                break;
            }
            out[used] = 5;
            out[used + 1] = static_cast<u8>(c);
            memcpy(out + used + 4, cs0, c);
            used += 4 + c;
        }
        // Runs of slashes count as one separator, and a slash at the end leaves no component
        // behind.
        p = e;
        while (*p == '/') p++;
    }
    if (!err) {
        down_write(&ui->i_data_sem);
        if (ui->alloc_kind == AD_IN_ICB) {
            memcpy(ui->ext_area + ui->ea_len, out, used);
            ui->ad_len = used;
        } else {
            bool created;
            u32 pb = udf_getblk_create(i, 0, &err, &created);
            buffer_head* bh = pb ? udf_tgetblk(sb, pb) : nullptr;
            if (pb && !bh) err = -EIO;
            if (bh) {
                lock_buffer(bh);
                memset(bh_data(bh), 0, sb->s_blocksize);
                memcpy(bh_data(bh), out, used);
                set_buffer_flag(bh, BUF_UPTODATE);
                unlock_buffer(bh);
                mark_buffer_dirty_inode(bh, i);
                brelse(bh);
            }
            // One block was allocated, but the extent has to end where the components do, so it is
            // cut to the used length.
            if (!err) err = udf_extents_to_size(i, used);
        }
        up_write(&ui->i_data_sem);
        i_size_write(i, used);
    }
    kfree(out);
    if (err) {
        drop_new(i);
        return err;
    }
    udf_dirty(i);
    return add_nondir(dir, d, i);
}

}  // namespace

// udf_rename refuses any flags passed through rename2.
const inode_operations udf_dir_inode_operations = {
    .lookup = udf_lookup,
    .create = udf_create,
    .link = udf_link,
    .unlink = udf_unlink,
    .symlink = udf_symlink,
    .mkdir = udf_mkdir,
    .rmdir = udf_rmdir,
    .mknod = udf_mknod,
    .rename2 = udf_rename,
    .setattr = nullptr,
    .tmpfile = udf_tmpfile,
};
