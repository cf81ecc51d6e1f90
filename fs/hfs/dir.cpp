// HFS folders: lookup, listing in catalog order (resuming at a stopped
// listing's saved entry), create, mkdir, unlink, rmdir and rename; and the
// attribute changes HFS can keep (the write bits and the size).
#include <asm/bitops.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/namei.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "hfs.h"

namespace {

// A missing name is not an error: d_add with a null inode caches the miss as a negative dentry.
// Other failures come back as an error pointer.
dentry* hfs_lookup(inode* dir, dentry* d, unsigned) {
    super_block* sb = dir->i_sb;
    hfsplus_find_cursor fd;
    int res = hfsplus_find_init(HFS_SB(sb)->catalog_tree, &fd);
    if (res) return static_cast<dentry*>(ERR_PTR(res));
    hfs_cat_build_key(sb, fd.search_key, static_cast<u32>(dir->i_ino), &d->d_name);
    u8 rec[HFS_MAX_CAT_REC];
    inode* i = nullptr;
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (!res) {
        // The record must be long enough for its type before hfs_iget reads its fields, and no
        // longer than rec.
        int need = hfsplus_bnode_read_u8(fd.bnode, fd.entryoffset) == HFS_CDR_DIR ? HFS_DIR_REC : HFS_FILE_REC;
        if (fd.entrylength < need || fd.entrylength > static_cast<int>(sizeof(rec))) {
            res = -EIO;
        } else {
            hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, fd.entrylength);
            // The key belongs to the cursor, so this call has to come before hfsplus_find_exit.
            i = hfs_iget(sb, reinterpret_cast<const hfs_cat_key*>(fd.search_key), rec);
            if (!i) res = -EACCES;
        }
    }
    hfsplus_find_exit(&fd);
    if (res && res != -ENOENT) return static_cast<dentry*>(ERR_PTR(res));
    d_add(d, i);
    return nullptr;
}

int hfs_dir_release(inode* dir, file* f) { return dir_reader_release<hfs_dir_reader>(dir, f); }

// Position 0 is ".", 1 is ".." and the catalog entries follow from 2, up to i_size. The position
// moves on only after an entry is accepted, so a full buffer loses nothing. A full buffer also
// returns 0.
int hfs_readdir(file* f, readdir_ctx* ctx) {
    inode* i = file_inode(f);
    super_block* sb = i->i_sb;
    if (ctx->pos >= i->i_size) return 0;
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFS_SB(sb)->catalog_tree, &fd);
    if (err) return err;
    // Matches the 128 bytes hfs_mac2asc may fill; the name has no terminator, so its length goes
    // along with it.
    char name[128];
    u8 entry[HFS_MAX_CAT_REC];
    int resumed = 0;
    hfs_cat_build_key(sb, fd.search_key, static_cast<u32>(i->i_ino), nullptr);
    // The folder's thread serves twice: it holds the parent id for "..", and it is the point from
    // which entries are counted.
    err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (err) goto out;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, i->i_ino, DT_DIR)) goto out;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (fd.entrylength > static_cast<int>(sizeof(entry)) || fd.entrylength < static_cast<int>(THD_PARENT + 4)) {
            err = -EIO;
            goto out;
        }
        hfsplus_bnode_read(fd.bnode, entry, fd.entryoffset, fd.entrylength);
        if (entry[0] != HFS_CDR_THD) {
            printk(KERN_ERR "hfs: bad catalog folder thread\n");
            err = -EIO;
            goto out;
        }
        if (!dir_emit(ctx, "..", 2, be32_at(entry + THD_PARENT), DT_DIR)) goto out;
        ctx->pos = 2;
    }
    if (ctx->pos >= i->i_size) goto out;
    // A positive result means the cursor already stands on the saved entry, 0 means there is none
    // to use and the entry is found by counting. -ENOENT ends the listing without an error.
    resumed = dir_reader_resume<hfs_dir_reader>(f, &fd, ctx->pos);
    if (resumed == -ENOENT) goto ended;
    if (resumed < 0) {
        err = resumed;
        goto out;
    }
    if (!resumed) {
        // The cursor is on the thread, so position 2, the first entry, is one record further and
        // position 5 is four.
        err = hfsplus_brec_goto(&fd, static_cast<int>(ctx->pos - 1));
        if (err) goto out;
    }
    for (;;) {
        const auto* key = reinterpret_cast<const hfs_cat_key*>(fd.key->raw);
        // Keys sort by parent, so another parent means the folder's records have run out. Without
        // a saved reader i_size promised more entries, which makes this an error.
        if (be32_at(key->parent) != i->i_ino) {
            // Entries added before a saved reader leave the count behind
            // the walk: the next folder's records end the listing then.
            if (resumed) goto ended;
            printk(KERN_ERR "hfs: walked past end of dir\n");
            err = -EIO;
            goto out;
        }
        if (fd.entrylength > static_cast<int>(sizeof(entry)) || fd.entrylength < 1) {
            err = -EIO;
            goto out;
        }
        hfsplus_bnode_read(fd.bnode, entry, fd.entryoffset, fd.entrylength);
        // The name may not reach past its key.
        u8 mac[1 + HFS_NAMELEN];
        // Takes the smaller of the stated length and the room in the key: key_len 9 with name_len
        // 20 gives 3. The copy after it takes the whole field, but only mac[0] bytes are used.
        mac[0] = static_cast<u8>(min<unsigned>(key->name_len, key->key_len >= 6 ? key->key_len - 6u : 0));
        memcpy(mac + 1, key->name, HFS_NAMELEN);
        int len = hfs_mac2asc(sb, name, mac);
        bool more;
        if (entry[0] == HFS_CDR_DIR) {
            if (fd.entrylength < static_cast<int>(HFS_DIR_REC)) {
                printk(KERN_ERR "hfs: small dir entry\n");
                err = -EIO;
                goto out;
            }
            more = dir_emit(ctx, name, len, be32_at(entry + DIR_ID), DT_DIR);
        } else if (entry[0] == HFS_CDR_FIL) {
            if (fd.entrylength < static_cast<int>(HFS_FILE_REC)) {
                printk(KERN_ERR "hfs: small file entry\n");
                err = -EIO;
                goto out;
            }
            more = dir_emit(ctx, name, len, be32_at(entry + FIL_ID), DT_REG);
        } else {
            printk(KERN_ERR "hfs: bad catalog entry type %d\n", entry[0]);
            err = -EIO;
            goto out;
        }
        if (!more) {
            // Saves the key of the entry that was refused, so the next call begins with it. While
            // it is on the readers list, fix_readers corrects its position when an earlier entry
            // is removed.
            dir_reader_save<hfs_dir_reader>(f, &HFS_I(i)->readers, fd.key->raw, ctx->pos);
            goto out;
        }
        ctx->pos++;
        // Checked before stepping: after the last entry there may be no further record in the
        // tree.
        if (ctx->pos >= i->i_size) goto out;
        err = hfsplus_brec_goto(&fd, 1);
        if (err == -ENOENT && resumed) goto ended;
        if (err) goto out;
    }
ended:
    err = 0;
    // Moves the position to the end so that the next call returns at once.
    ctx->pos = i->i_size;
out:
    hfsplus_find_exit(&fd);
    return err;
}

// The inode comes first because its number becomes the catalog id. If the catalog refuses the
// item, the inode is unlinked, deleted and released; on success d_instantiate takes over the
// reference.
int make_item(inode* dir, dentry* d, u16 mode) {
    inode* i = hfs_new_inode(dir, &d->d_name, mode);
    if (!i) return -ENOSPC;
    int res = hfs_cat_create(static_cast<u32>(i->i_ino), dir, &d->d_name, i);
    if (res) {
        clear_nlink(i);
        hfs_delete_inode(i);
        iput(i);
        return res;
    }
    d_instantiate(d, i);
    __mark_inode_dirty(i, I_DIRTY);
    return 0;
}

int hfs_create(inode* dir, dentry* d, u16 mode, bool) { return make_item(dir, d, mode); }

// The type bit is added here because hfs_cat_create chooses the record type from the inode's mode.
int hfs_mkdir(inode* dir, dentry* d, u16 mode) { return make_item(dir, d, static_cast<u16>(S_IFDIR | mode)); }

int hfs_remove(inode* dir, dentry* d) {
    inode* i = d->d_inode;
    // Size 2 is just "." and "..", so a folder of size 3 still holds an item.
    if (S_ISDIR(i->i_mode) && i->i_size != 2) return -ENOTEMPTY;
    // The catalog goes first: if it fails, the inode keeps its link count and its data.
    int res = hfs_cat_delete(static_cast<u32>(i->i_ino), dir, &d->d_name);
    if (res) return res;
    clear_nlink(i);
    i->i_ctime.tv_sec = static_cast<long>(get_seconds());
    i->i_ctime.tv_nsec = 0;
    hfs_delete_inode(i);
    __mark_inode_dirty(i, I_DIRTY);
    return 0;
}

int hfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags) {
    if (flags) return -EINVAL;
    if (new_dentry->d_inode) {
        // hfs_cat_move answers -EEXIST for a taken name, so the target is removed beforehand. A
        // folder that is not empty stops the rename here, before the source is touched.
        int res = hfs_remove(new_dir, new_dentry);
        if (res) return res;
    }
    inode* i = old_dentry->d_inode;
    int res = hfs_cat_move(static_cast<u32>(i->i_ino), old_dir, &old_dentry->d_name, new_dir, &new_dentry->d_name);
    if (res) return res;
    // The inode keeps its own copy of its catalog key, which must follow the record to the new
    // folder and name.
    hfs_cat_build_key(i->i_sb, reinterpret_cast<hfsplus_btree_key*>(&HFS_I(i)->catalog_key),
                      static_cast<u32>(new_dir->i_ino), &new_dentry->d_name);
    // The root's own counts follow an item moved into or out of it.
    int delta = (new_dir->i_ino == HFS_ROOT_CNID) - (old_dir->i_ino == HFS_ROOT_CNID);
    // From the root into a subfolder delta is 0 - 1 = -1, the other way +1. A move inside the
    // root, or one that does not involve it, gives 0 and leaves the counts alone.
    if (delta) {
        hfs_volume_info* hsb = HFS_SB(i->i_sb);
        spin_lock(&hsb->counts_lock);
        if (S_ISDIR(i->i_mode)) hsb->root_folder_count = static_cast<u16>(hsb->root_folder_count + delta);
        else hsb->root_file_count = static_cast<u16>(hsb->root_file_count + delta);
        spin_unlock(&hsb->counts_lock);
        set_bit(HFS_FLG_MDB_DIRTY, &hsb->volume_dirty);
        hfs_mark_mdb_dirty(i->i_sb);
    }
    return 0;
}

}  // namespace

int hfs_inode_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    hfs_volume_info* hsb = HFS_SB(i->i_sb);
    int error = inode_change_ok(i, attr);
    if (error) return error;
    // What HFS cannot keep is quietly left as it is.
    if (((attr->ia_valid & ATTR_UID) && attr->ia_uid != hsb->uid) ||
        ((attr->ia_valid & ATTR_GID) && attr->ia_gid != hsb->gid) ||
        ((attr->ia_valid & ATTR_MODE) &&
         ((S_ISDIR(i->i_mode) && attr->ia_mode != i->i_mode) || (attr->ia_mode & ~(S_IFREG | S_IFDIR | S_IRWXUGO)))))
        return 0;
    // Only the owner's write bit counts, and it sets or clears write for everyone before the umask
    // applies. Asking for 0400 on a 0644 file with umask 022 gives 0444: the read bits stay as
    // they were.
    if (attr->ia_valid & ATTR_MODE) {
        u16 mode = i->i_mode;
        if (attr->ia_mode & S_IWUSR) mode |= S_IWUGO;
        else mode &= static_cast<u16>(~S_IWUGO);
        mode &= static_cast<u16>(~(S_ISDIR(i->i_mode) ? hsb->dir_umask : hsb->file_umask));
        attr->ia_mode = mode;
    }
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(i)) {
        // Direct I/O in flight must finish before blocks are freed. truncate_setsize then sets
        // i_size and drops cached pages, and hfs_file_truncate works from that new i_size.
        inode_dio_wait(i);
        error = inode_newsize_ok(i, attr->ia_size);
        if (error) return error;
        truncate_setsize(i, attr->ia_size);
        hfs_file_truncate(i);
    }
    setattr_copy(i, attr);
    __mark_inode_dirty(i, I_DIRTY);
    return 0;
}

const inode_operations hfs_dir_inode_operations = {
    .lookup = hfs_lookup,
    .create = hfs_create,
    .unlink = hfs_remove,
    .mkdir = hfs_mkdir,
    .rmdir = hfs_remove,
    .rename2 = hfs_rename,
    .setattr = hfs_inode_setattr,
};

const file_operations hfs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = hfs_readdir,
    .release = hfs_dir_release,
};
