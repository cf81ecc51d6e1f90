// The "msdos" flavour: 8.3 names only, formatted into the stored 11-byte
// form for lookups and for the name hash and compare.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/string.h>

#include "fat.h"

namespace {

// Characters that are refused unless the check is relaxed, and those a
// strict check refuses besides.
constexpr unsigned char bad_chars[] = "*?<>|\"";
// The space in this set makes a strict check refuse spaces anywhere in a name, not just at the end
// of a part.
constexpr unsigned char bad_if_strict[] = "+=,; ";

// The set ends at its zero byte, so a c of zero is not found here; the callers' c < ' ' test
// refuses it.
bool in_set(const unsigned char* set, unsigned char c) {
    for (; *set; set++)
        if (*set == c) return true;
    return false;
}

// The stored form of a name, or -EINVAL.
int msdos_format_name(const unsigned char* name, int len, unsigned char* res, const fat_options* opts) {
    unsigned char* walk;
    unsigned char c;
    int space;
    // The leading dot is not stored, so "foo" and ".foo" give the same eleven bytes, and callers
    // look at the first byte of the original name to tell them apart. "." and ".." fail further
    // down, because no base character follows the dot.
    if (name[0] == '.') {
        if (!opts->dotsOK) return -EINVAL;
        name++;
        len--;
    }
    space = 1;  // disallow names that _really_ start with a space
    c = 0;
    // Stops after eight base bytes, at a dot, or at the end of the name. The last byte read stays
    // in c, and the code after the loop uses it to learn whether the dot has been consumed.
    for (walk = res; len && walk - res < 8; walk++) {
        c = *name++;
        len--;
        if (opts->name_check != 'r' && in_set(bad_chars, c)) return -EINVAL;
        if (opts->name_check == 's' && in_set(bad_if_strict, c)) return -EINVAL;
        // A strict check wants the name typed in lower case, although it is stored in upper case
        // unless nocase is set.
        if (c >= 'A' && c <= 'Z' && opts->name_check == 's') return -EINVAL;
        if (c < ' ' || c == ':' || c == '\\') return -EINVAL;
        // 0xE5 is the deleted mark on disk: such a name is stored with 0x05.
        if ((res == walk) && (c == 0xE5)) c = 0x05;
        if (c == '.') break;
        space = (c == ' ');
        *walk = (!opts->nocase && c >= 'a' && c <= 'z') ? c - 32 : c;
    }
    // space is still 1 if nothing was stored, so this one test refuses both an empty base and a
    // base ending in a space.
    if (space) return -EINVAL;
    // In a strict check a ninth base byte is an error, so whatever follows eight bytes must be the
    // dot.
    if (opts->name_check == 's' && len && c != '.') {
        c = *name++;
        len--;
        if (c != '.') return -EINVAL;
    }
    while (c != '.' && len--) c = *name++;
    // Without a strict check, the loop above has skipped the base bytes past the eighth. With
    // nocase off, "longfilename.text" becomes LONGFILE plus TEX, the last "t" being dropped as
    // well.
    if (c == '.') {
        while (walk - res < 8) *walk++ = ' ';
        while (len > 0 && walk - res < static_cast<int>(MSDOS_NAME)) {
            c = *name++;
            len--;
            if (opts->name_check != 'r' && in_set(bad_chars, c)) return -EINVAL;
            if (opts->name_check == 's' && in_set(bad_if_strict, c)) return -EINVAL;
            if (c < ' ' || c == ':' || c == '\\') return -EINVAL;
            // A second dot ends the name unless the check is strict: "a.b.c" is stored with base A
            // and extension B.
            if (c == '.') {
                if (opts->name_check == 's') return -EINVAL;
                break;
            }
            if (c >= 'A' && c <= 'Z' && opts->name_check == 's') return -EINVAL;
            space = c == ' ';
            if (!opts->nocase && c >= 'a' && c <= 'z')
                *walk++ = c - 32;
            else
                *walk++ = c;
        }
        // With an empty extension, space keeps the 0 it had after the base, so "foo." passes and
        // is stored like "foo".
        if (space) return -EINVAL;
        // Bytes left over here mean an extension longer than three, which a strict check does not
        // cut silently.
        if (opts->name_check == 's' && len) return -EINVAL;
    }
    while (walk - res < static_cast<int>(MSDOS_NAME)) *walk++ = ' ';
    return 0;
}

// On success the caller owns the buffer in sinfo and must brelse it after its last use of
// sinfo->de. A name that cannot be formatted cannot have been stored, so it is reported as missing
// rather than invalid.
int msdos_find(inode* dir, const unsigned char* name, int len, fat_slot_ref* sinfo) {
    fat_fs_info* sbi = MSDOS_SB(dir->i_sb);
    unsigned char msdos_name[MSDOS_NAME];
    if (msdos_format_name(name, len, msdos_name, &sbi->options)) return -ENOENT;
    int err = fat_scan(dir, msdos_name, sinfo);
    if (!err && sbi->options.dotsOK) {
        // With dots, a leading dot stands for the hidden attribute.
        if (name[0] == '.') {
            // The scan finds the entry FOO for both "foo" and ".foo". The attribute decides which
            // of the two it answers to; for the other it counts as missing and its buffer is
            // released below.
            if (!(sinfo->de->attr & ATTR_HIDDEN)) err = -ENOENT;
        } else {
            if (sinfo->de->attr & ATTR_HIDDEN) err = -ENOENT;
        }
        if (err) brelse(sinfo->bh);
    }
    return err;
}

// Names that msdos_cmp calls equal must get equal hashes, so the hash is taken over the stored
// form. If the name does not format, q->hash stays as the caller set it and no error is returned.
int msdos_hash(const dentry* d, qstr* q) {
    fat_options* options = &MSDOS_SB(d->d_sb)->options;
    unsigned char msdos_name[MSDOS_NAME];
    if (!msdos_format_name(q->name, static_cast<int>(q->len), msdos_name, options))
        q->hash = full_name_hash(msdos_name, MSDOS_NAME);
    return 0;
}

// Returns 0 for equal, 1 for different. Comparing stored forms makes names match that differ in
// case or past the cut-off, as far as the mount options accept such names.
int msdos_cmp(const dentry* parent, const dentry*, unsigned len, const char* str, const qstr* name) {
    fat_options* options = &MSDOS_SB(parent->d_sb)->options;
    unsigned char a_msdos_name[MSDOS_NAME], b_msdos_name[MSDOS_NAME];
    int error = msdos_format_name(name->name, static_cast<int>(name->len), a_msdos_name, options);
    if (error) goto old_compare;
    error = msdos_format_name(reinterpret_cast<const unsigned char*>(str), static_cast<int>(len), b_msdos_name, options);
    if (error) goto old_compare;
    return memcmp(a_msdos_name, b_msdos_name, MSDOS_NAME) ? 1 : 0;
// If either name has no stored form, just the exact bytes and length can make them equal.
old_compare:
    if (name->len == len && !memcmp(name->name, str, len)) return 0;
    return 1;
}

dentry* msdos_lookup(inode* dir, dentry* d, unsigned) {
    super_block* sb = dir->i_sb;
    fat_slot_ref sinfo;
    inode* i;
    // Held across both the search and the building of the inode, so the entry cannot be changed by
    // the other operations here in between.
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    int err = msdos_find(dir, d->d_name.name, static_cast<int>(d->d_name.len), &sinfo);
    switch (err) {
    // A missing name is a normal result: the null inode goes on to d_splice_alias, which leaves a
    // negative dentry.
    case -ENOENT: i = nullptr; break;
    case 0:
        i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        // sinfo.de points into this buffer, so the release has to follow fat_build_inode.
        brelse(sinfo.bh);
        break;
    default: i = static_cast<inode*>(ERR_PTR(err));
    }
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    return d_splice_alias(i, d);
}

// Called once the entry has been added, so a failed sync is ignored: reporting it would make the
// caller treat an existing entry as not created.
void fat_dir_touch(inode* dir, const timespec* ts) {
    dir->i_ctime = dir->i_mtime = *ts;
    if (fat_dir_sync(dir))
        ignore_result(fat_sync_inode(dir));
    else
        __mark_inode_dirty(dir, I_DIRTY_SYNC);
}

int msdos_add_entry(inode* dir, const unsigned char* name, int is_dir, int is_hid, int cluster, timespec* ts,
                    fat_slot_ref* sinfo) {
    // The callers hold s_lock and pass an already formatted name. On success the buffer in sinfo
    // is theirs to release.
    fat_fs_info* sbi = MSDOS_SB(dir->i_sb);
    fat_dir_record de;
    // Fields not set below, such as the size, reach the disk as zero.
    memset(&de, 0, sizeof(de));
    memcpy(de.name, name, MSDOS_NAME);
    de.attr = is_dir ? ATTR_DIR : ATTR_ARCH;
    if (is_hid) de.attr |= ATTR_HIDDEN;
    // No hundredths are asked for, so the stored time moves in two-second steps.
    fat_time_unix2fat(sbi, ts, &de.time, &de.date, nullptr);
    fat_set_start(&de, cluster);
    int err = fat_add_entries(dir, &de, 1, sinfo);
    if (err) return err;
    fat_dir_touch(dir, ts);
    return 0;
}

// The stored form of a new name and whether it stands for a hidden file;
// a name and the same name with a leading dot cannot both exist.
int msdos_new_name(inode* dir, const qstr* q, unsigned char* msdos_name, int* is_hid) {
    int err = msdos_format_name(q->name, static_cast<int>(q->len), msdos_name, &MSDOS_SB(dir->i_sb)->options);
    if (err) return err;
    *is_hid = (q->name[0] == '.') && (msdos_name[0] != '.');
    fat_slot_ref sinfo;
    // Zero means the name was found. The scan ignores the hidden attribute, unlike msdos_find, and
    // so catches "foo" against ".foo" as well.
    if (!fat_scan(dir, msdos_name, &sinfo)) {
        brelse(sinfo.bh);
        return -EINVAL;
    }
    return 0;
}

int msdos_create(inode* dir, dentry* d, u16, bool) {
    super_block* sb = dir->i_sb;
    unsigned char msdos_name[MSDOS_NAME];
    fat_slot_ref sinfo;
    int is_hid, err;
    inode* i;
    {
        mutex_guard g(&MSDOS_SB(sb)->s_lock);
        err = msdos_new_name(dir, &d->d_name, msdos_name, &is_hid);
        if (err) return err;
        // Taken once, so that the directory, the new entry and the inode agree.
        timespec ts = fat_now(sb);
        err = msdos_add_entry(dir, msdos_name, 0, is_hid, 0, &ts, &sinfo);
        if (err) return err;
        i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        // The entry is already in the directory at this point and stays there; the error says that
        // no inode could be built for it.
        if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
        // Replaces the times read back from the entry, which was written with two-second steps.
        i->i_mtime = i->i_atime = i->i_ctime = ts;
        d_instantiate(d, i);
    }
    // Runs after the block above has released s_lock.
    return fat_flush_inodes(sb, dir, i);
}

// Removes the entry of d (a directory only when empty).
int msdos_remove(inode* dir, dentry* d, bool is_dir) {
    super_block* sb = dir->i_sb;
    inode* i = d->d_inode;
    fat_slot_ref sinfo;
    {
        mutex_guard g(&MSDOS_SB(sb)->s_lock);
        // Tested before the search and removal, so a directory that still has entries is refused
        // with nothing changed.
        int err = is_dir ? fat_dir_empty(i) : 0;
        if (err) return err;
        err = msdos_find(dir, d->d_name.name, static_cast<int>(d->d_name.len), &sinfo);
        if (err) return err;
        err = fat_remove_entries(dir, &sinfo);
        brelse(sinfo.bh);
        if (err) return err;
        // The removed directory's ".." counted as a link to its parent.
        if (is_dir) drop_nlink(dir);
        clear_nlink(i);
        i->i_ctime = fat_now(sb);
        // Done after the entry is gone, so a failed removal leaves the inode attached to its
        // entry.
        fat_detach(i);
    }
    return fat_flush_inodes(sb, dir, i);
}

int msdos_rmdir(inode* dir, dentry* d) { return msdos_remove(dir, d, true); }
int msdos_unlink(inode* dir, dentry* d) { return msdos_remove(dir, d, false); }

int msdos_mkdir(inode* dir, dentry* d, u16) {
    super_block* sb = dir->i_sb;
    unsigned char msdos_name[MSDOS_NAME];
    fat_slot_ref sinfo;
    int is_hid, err;
    inode* i;
    {
        mutex_guard g(&MSDOS_SB(sb)->s_lock);
        // The name is checked before a cluster is allocated, so a bad or clashing name has nothing
        // to undo.
        err = msdos_new_name(dir, &d->d_name, msdos_name, &is_hid);
        if (err) return err;
        timespec ts = fat_now(sb);
        int cluster = fat_alloc_new_dir(dir, &ts);
        // A negative value is an error code, not a cluster number.
        if (cluster < 0) return cluster;
        err = msdos_add_entry(dir, msdos_name, 1, is_hid, cluster, &ts, &sinfo);
        if (err) {
            // Without an entry nothing would refer to the new cluster, so it would be lost to the
            // volume.
            ignore_result(fat_free_clusters(dir, cluster));
            return err;
        }
        inc_nlink(dir);
        i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
        // One link is the entry in the parent, the other the directory's own ".".
        set_nlink(i, 2);
        i->i_mtime = i->i_atime = i->i_ctime = ts;
        d_instantiate(d, i);
    }
    return fat_flush_inodes(sb, dir, i);
}

int do_msdos_rename(inode* old_dir, const unsigned char* old_name, dentry* old_dentry, inode* new_dir,
                    const unsigned char* new_name, dentry* new_dentry, int is_hid) {
    super_block* sb = old_dir->i_sb;
    fat_slot_ref old_sinfo, sinfo;
    // Cleared before the first goto, because the code at out releases these whichever step failed.
    old_sinfo.bh = sinfo.bh = nullptr;
    fat_rename r = {old_dir, new_dir, old_dentry->d_inode, new_dentry->d_inode, &old_sinfo, &sinfo, nullptr, nullptr,
                    false, 0, fat_now(sb), true, is_hid != 0, 0, "do_msdos_rename"};
    int err = fat_scan(old_dir, old_name, &old_sinfo);
    if (err) {
        // The dentry says the source exists, so failing to find its entry is an I/O error here and
        // not a missing file.
        err = -EIO;
        goto out;
    }
    // A directory that changes parent needs its ".." rewritten. The entry is fetched now, before
    // anything is modified, so a failure can still back out cleanly.
    r.update_dotdot = S_ISDIR(r.old_inode->i_mode) && old_dir != new_dir;
    if (r.update_dotdot && fat_get_dotdot_entry(r.old_inode, &r.dotdot_bh, &r.dotdot_de)) {
        err = -EIO;
        goto out;
    }
    r.old_attrs = MSDOS_I(r.old_inode)->i_attrs;
    err = fat_scan(new_dir, new_name, &sinfo);
    // Renaming "foo" to ".foo" lands here: both format alike, so the scan finds the source's own
    // entry, while the target dentry is negative because the hidden attribute did not match.
    // Changing that attribute is the whole rename. An entry other than the source's is a conflict.
    if (!err && !r.new_inode) {
        // The same entry under its other (hidden or shown) name.
        if (sinfo.de != old_sinfo.de) {
            err = -EINVAL;
            goto out;
        }
        if (is_hid)
            MSDOS_I(r.old_inode)->i_attrs |= ATTR_HIDDEN;
        else
            MSDOS_I(r.old_inode)->i_attrs &= ~ATTR_HIDDEN;
        if (fat_dir_sync(old_dir)) {
            err = fat_sync_inode(r.old_inode);
            if (err) {
                // Puts the old attributes back so that the inode in memory does not show a rename
                // that failed.
                MSDOS_I(r.old_inode)->i_attrs = r.old_attrs;
                goto out;
            }
        } else {
            __mark_inode_dirty(r.old_inode, I_DIRTY_SYNC);
        }
        old_dir->i_version++;
        old_dir->i_ctime = old_dir->i_mtime = r.ts;
        __mark_inode_dirty(old_dir, I_DIRTY_SYNC);
        goto out;
    }
    // The target's entry is no longer needed. The pointer is cleared because msdos_add_entry may
    // not fill it, and out would then release the same buffer twice.
    brelse(sinfo.bh);
    sinfo.bh = nullptr;
    if (r.new_inode) {
        // err still holds the result of the target scan: an inode without its entry stops the
        // rename. In the other branch a failed scan is the expected case and err is overwritten.
        if (err) goto out;
        if (S_ISDIR(r.old_inode->i_mode)) {
            err = fat_dir_empty(r.new_inode);
            if (err) goto out;
        }
        // The source takes over the target's entry, so the position is read before the target
        // inode is detached from it.
        r.new_i_pos = MSDOS_I(r.new_inode)->i_pos;
        fat_detach(r.new_inode);
    } else {
        // Cluster 0 is passed even if the old file has data; the new entry's position goes to
        // fat_rename_finish through r.
        err = msdos_add_entry(new_dir, new_name, S_ISDIR(r.old_inode->i_mode), is_hid, 0, &r.ts, &sinfo);
        if (err) goto out;
        r.new_i_pos = sinfo.i_pos;
    }
    err = fat_rename_finish(&r);
out:
    brelse(sinfo.bh);
    brelse(r.dotdot_bh);
    brelse(old_sinfo.bh);
    return err;
}

int msdos_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags) {
    // No rename flag is supported, so a request for special behaviour fails instead of being
    // treated as a plain rename.
    if (flags) return -EINVAL;
    super_block* sb = old_dir->i_sb;
    unsigned char old_msdos_name[MSDOS_NAME], new_msdos_name[MSDOS_NAME];
    int is_hid, err;
    {
        mutex_guard g(&MSDOS_SB(sb)->s_lock);
        fat_options* opts = &MSDOS_SB(sb)->options;
        err = msdos_format_name(old_dentry->d_name.name, static_cast<int>(old_dentry->d_name.len), old_msdos_name, opts);
        if (err) return err;
        err = msdos_format_name(new_dentry->d_name.name, static_cast<int>(new_dentry->d_name.len), new_msdos_name, opts);
        if (err) return err;
        // A name can begin with a dot without its stored form doing so; that is what marks it as
        // hidden.
        is_hid = (new_dentry->d_name.name[0] == '.') && (new_msdos_name[0] != '.');
        err = do_msdos_rename(old_dir, old_msdos_name, old_dentry, new_dir, new_msdos_name, new_dentry, is_hid);
    }
    // Reached with s_lock released, and skipped on error so that the first failure is the one
    // returned.
    if (!err) err = fat_flush_inodes(sb, old_dir, new_dir);
    return err;
}

constexpr dentry_operations msdos_dentry_operations = {
    .d_hash = msdos_hash,
    .d_compare = msdos_cmp,
};

constexpr inode_operations msdos_dir_inode_operations = {
    .lookup = msdos_lookup,
    .create = msdos_create,
    .unlink = msdos_unlink,
    .mkdir = msdos_mkdir,
    .rmdir = msdos_rmdir,
    .rename2 = msdos_rename,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};

// Handed to fat_fill_super as a callback; it gives the shared FAT code this flavour's directory
// operations and name comparison.
void setup(super_block* sb) {
    MSDOS_SB(sb)->dir_ops = &msdos_dir_inode_operations;
    sb->s_d_op = &msdos_dentry_operations;
    // Entries made by msdos_add_entry carry no access date, so updates of access times are turned
    // off for the mount.
    sb->s_flags |= MS_NOATIME;
}

int msdos_fill_super(super_block* sb, void* data, int silent) { return fat_fill_super(sb, data, silent, false, setup); }

dentry* msdos_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    return mount_bdev(type, flags, dev_name, data, msdos_fill_super);
}

constinit fs_type msdos_fs_type = {
    .name = "msdos",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = msdos_mount,
    .kill_sb = kill_block_super,
};

int init_msdos_fs() { return register_filesystem(&msdos_fs_type); }

}  // namespace

device_initcall(init_msdos_fs);
