// HFS+ directories: lookup (following hard links into the private
// directory) and listing in catalog order.
#include <asm/bitops.h>
#include <ulvek/dcache.h>
#include <ulvek/namei.h>
#include <ulvek/random.h>
#include <ulvek/timekeeping.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include <ulvek/xattr.h>

#include "hfsplus.h"

namespace {

dentry* hfsplus_lookup(inode* dir, dentry* d, unsigned) {
    super_block* sb = dir->i_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    set_dentry_cnid(d, 0);
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(sbi->cat_tree, &fd);
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    u32 cnid = 0, linkid = 0;
    u8 rec[HFSPLUS_FILE_REC_SIZE];
    inode* i;
    err = hfsplus_cat_build_key(sb, fd.search_key, static_cast<u32>(dir->i_ino), &d->d_name);
    if (err) goto fail;
    for (int hops = 0;; hops++) {
        err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
        if (err == -ENOENT) {
            hfsplus_find_exit(&fd);
            d_add(d, nullptr);
            return nullptr;
        }
        if (err) goto fail;
        u16 type = hfsplus_bnode_read_u16(fd.bnode, fd.entryoffset);
        if (type == HFSPLUS_FOLDER) {
            if (fd.entrylength < static_cast<int>(HFSPLUS_FOLDER_REC_SIZE)) {
                err = -EIO;
                goto fail;
            }
            hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, HFSPLUS_FOLDER_REC_SIZE);
            cnid = be32_at(rec + CR_ID);
            set_dentry_cnid(d, cnid);
            break;
        }
        if (type != HFSPLUS_FILE) {
            printk(KERN_ERR "hfsplus: invalid catalog entry type in lookup\n");
            err = -EIO;
            goto fail;
        }
        if (fd.entrylength < static_cast<int>(HFSPLUS_FILE_REC_SIZE)) {
            err = -EIO;
            goto fail;
        }
        hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, HFSPLUS_FILE_REC_SIZE);
        cnid = be32_at(rec + CR_ID);
        u32 create = be32_at(rec + CR_CREATE);
        bool link_record = sbi->hidden_dir && be32_at(rec + CR_FINDER) == HFSP_HARDLINK_TYPE &&
                           be32_at(rec + CR_FINDER + 4) == HFSP_HFSPLUS_CREATOR &&
                           (create == be32_at(HFSPLUS_I(sbi->hidden_dir)->create_date) ||
                            create == be32_at(HFSPLUS_I(sb->s_root->d_inode)->create_date));
        if (link_record && hops == 0) {
            // Follow the link once into the private directory.
            set_dentry_cnid(d, cnid);
            linkid = be32_at(rec + CR_PERMS + BSD_SPECIAL);
            char name[32];
            int n = snprintf(name, sizeof(name), "iNode%d", static_cast<int>(linkid));
            qstr str = QSTR_INIT(name, static_cast<u32>(n));
            err = hfsplus_cat_build_key(sb, fd.search_key, static_cast<u32>(sbi->hidden_dir->i_ino), &str);
            if (err) goto fail;
            continue;
        }
        if (link_record) linkid = 0;
        else if (!dentry_cnid(d)) set_dentry_cnid(d, cnid);
        break;
    }
    hfsplus_find_exit(&fd);
    i = hfsplus_iget(sb, cnid);
    if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    if (S_ISREG(i->i_mode)) HFSPLUS_I(i)->linkid = linkid;
    return d_splice_alias(i, d);
fail:
    hfsplus_find_exit(&fd);
    return static_cast<dentry*>(ERR_PTR(err));
}

unsigned dtype_of(u16 mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return DT_REG;
    case S_IFLNK: return DT_LNK;
    case S_IFIFO: return DT_FIFO;
    case S_IFCHR: return DT_CHR;
    case S_IFBLK: return DT_BLK;
    case S_IFSOCK: return DT_SOCK;
    default: return DT_UNKNOWN;
    }
}

constexpr int NAME_BUF = 6 * HFSPLUS_MAX_STRLEN + 1;

// Remembers where an open listing stands, so that removing an entry
// before it moves its position back (the catalog keeps it current).
int hfsplus_dir_release(inode* dir, file* f) { return dir_reader_release<hfsplus_dir_cursor>(dir, f); }

void touch_ctime(inode* i) {
    i->i_ctime.tv_sec = static_cast<long>(get_seconds());
    i->i_ctime.tv_nsec = 0;
}

// A new item under d: device nodes get rdev, symbolic links their target
// (with its terminating zero) as data before the catalog entries.
int make_node(inode* dir, dentry* d, u16 mode, dev_t rdev, const char* symname) {
    super_block* sb = dir->i_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    mutex_lock(&sbi->vh_mutex);
    int res = -ENOSPC;
    inode* i = hfsplus_new_inode(sb, mode);
    if (!i) goto out;
    if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) init_special_inode(i, mode, rdev);
    res = symname ? page_symlink(i, symname, static_cast<int>(strlen(symname)) + 1) : 0;
    if (!res) res = hfsplus_create_cat(static_cast<u32>(i->i_ino), dir, &d->d_name, i);
    if (!res) {
        // Labels for security modules; none here is no failure.
        res = hfsplus_init_inode_security(i, dir, &d->d_name);
        if (res == -EOPNOTSUPP) res = 0;
        else if (res) ignore_result(hfsplus_delete_cat(static_cast<u32>(i->i_ino), dir, &d->d_name));
    }
    if (res) {
        clear_nlink(i);
        hfsplus_delete_inode(i);
        iput(i);
        goto out;
    }
    set_dentry_cnid(d, static_cast<u32>(i->i_ino));
    d_instantiate(d, i);
    mark_inode_dirty(i);
out:
    mutex_unlock(&sbi->vh_mutex);
    return res;
}

int hfsplus_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev) { return make_node(dir, d, mode, rdev, nullptr); }

int hfsplus_create(inode* dir, dentry* d, u16 mode, bool) { return make_node(dir, d, mode, 0, nullptr); }

int hfsplus_mkdir(inode* dir, dentry* d, u16 mode) { return make_node(dir, d, static_cast<u16>(mode | S_IFDIR), 0, nullptr); }

int hfsplus_symlink(inode* dir, dentry* d, const char* symname) {
    return make_node(dir, d, S_IFLNK | S_IRWXUGO, 0, symname);
}

int hfsplus_link(dentry* src_dentry, inode* dst_dir, dentry* dst_dentry) {
    super_block* sb = dst_dir->i_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    inode* i = src_dentry->d_inode;
    inode* src_dir = src_dentry->d_parent->d_inode;
    if (!S_ISREG(i->i_mode)) return -EPERM;
    if (!sbi->hidden_dir) return -EPERM;
    mutex_lock(&sbi->vh_mutex);
    int res = 0;
    u32 cnid;
    if (i->i_ino == dentry_cnid(src_dentry)) {
        // The file moves into the private directory; its name becomes a link.
        // The link id is the file's own number, as other systems' readers
        // expect it to be; a random one only if that name is taken.
        for (int tries = 0;; tries++) {
            u32 id = static_cast<u32>(i->i_ino);
            if (tries) {
                get_random_bytes(&id, sizeof(id));
                id &= 0x3FFFFFFF;
            }
            char name[32];
            int n = snprintf(name, sizeof(name), "iNode%d", static_cast<int>(id));
            qstr str = QSTR_INIT(name, static_cast<u32>(n));
            res = hfsplus_rename_cat(static_cast<u32>(i->i_ino), src_dir, &src_dentry->d_name, sbi->hidden_dir, &str);
            if (res == -EEXIST && tries < 16) continue;
            if (res) goto out;
            HFSPLUS_I(i)->linkid = id;
            break;
        }
        cnid = sbi->next_cnid++;
        res = hfsplus_create_cat(cnid, src_dir, &src_dentry->d_name, i);
        if (res) goto out;
        set_dentry_cnid(src_dentry, cnid);
        sbi->file_count++;
    }
    cnid = sbi->next_cnid++;
    res = hfsplus_create_cat(cnid, dst_dir, &dst_dentry->d_name, i);
    if (res) goto out;
    inc_nlink(i);
    ihold(i);
    set_dentry_cnid(dst_dentry, cnid);
    d_instantiate(dst_dentry, i);
    touch_ctime(i);
    mark_inode_dirty(i);
    sbi->file_count++;
    hfsplus_mark_mdb_dirty(sb);
out:
    mutex_unlock(&sbi->vh_mutex);
    return res;
}

int hfsplus_unlink(inode* dir, dentry* d) {
    super_block* sb = dir->i_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    inode* i = d->d_inode;
    mutex_lock(&sbi->vh_mutex);
    u32 cnid = dentry_cnid(d);
    int res = 0;
    if (i->i_ino == cnid && atomic_read(&HFSPLUS_I(i)->opencnt) && sbi->hidden_dir) {
        char name[32];
        int n = snprintf(name, sizeof(name), "temp%lu", i->i_ino);
        qstr str = QSTR_INIT(name, static_cast<u32>(n));
        res = hfsplus_rename_cat(static_cast<u32>(i->i_ino), dir, &d->d_name, sbi->hidden_dir, &str);
        if (!res) {
            i->i_flags |= S_DEAD;
            drop_nlink(i);
        }
        goto out;
    }
    res = hfsplus_delete_cat(cnid, dir, &d->d_name);
    if (res) goto out;
    if (i->i_nlink > 0) drop_nlink(i);
    if (i->i_ino == cnid) clear_nlink(i);
    if (!i->i_nlink) {
        if (i->i_ino != cnid) {
            sbi->file_count--;
            if (!atomic_read(&HFSPLUS_I(i)->opencnt)) {
                res = hfsplus_delete_cat(static_cast<u32>(i->i_ino), sbi->hidden_dir, nullptr);
                if (!res) hfsplus_delete_inode(i);
            } else {
                i->i_flags |= S_DEAD;
            }
        } else {
            hfsplus_delete_inode(i);
        }
    } else {
        sbi->file_count--;
    }
    touch_ctime(i);
    mark_inode_dirty(i);
out:
    mutex_unlock(&sbi->vh_mutex);
    return res;
}

int hfsplus_rmdir(inode* dir, dentry* d) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(dir->i_sb);
    inode* i = d->d_inode;
    if (i->i_size != 2) return -ENOTEMPTY;
    mutex_lock(&sbi->vh_mutex);
    int res = hfsplus_delete_cat(static_cast<u32>(i->i_ino), dir, &d->d_name);
    if (!res) {
        clear_nlink(i);
        touch_ctime(i);
        hfsplus_delete_inode(i);
        mark_inode_dirty(i);
    }
    mutex_unlock(&sbi->vh_mutex);
    return res;
}

int hfsplus_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags) {
    if (flags) return -EINVAL;
    if (new_dentry->d_inode) {
        int res = S_ISDIR(new_dentry->d_inode->i_mode) ? hfsplus_rmdir(new_dir, new_dentry)
                                                          : hfsplus_unlink(new_dir, new_dentry);
        if (res) return res;
    }
    int res = hfsplus_rename_cat(dentry_cnid(old_dentry), old_dir, &old_dentry->d_name, new_dir, &new_dentry->d_name);
    if (!res) new_dentry->d_fsdata = old_dentry->d_fsdata;
    return res;
}

int hfsplus_readdir(file* f, readdir_ctx* ctx) {
    inode* i = file_inode(f);
    super_block* sb = i->i_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    if (ctx->pos >= i->i_size) return 0;
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(sbi->cat_tree, &fd);
    if (err) return err;
    auto* strbuf = static_cast<char*>(kmalloc(NAME_BUF, GFP_KERNEL));
    u8 entry[HFSPLUS_MAX_CAT_REC];
    int resumed = 0;
    if (!strbuf) {
        err = -ENOMEM;
        goto out;
    }
    hfsplus_cat_build_key_with_cnid(sb, fd.search_key, static_cast<u32>(i->i_ino));
    err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (err) goto out;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, i->i_ino, DT_DIR)) goto out;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (fd.entrylength > static_cast<int>(sizeof(entry)) || fd.entrylength < 0) {
            err = -EIO;
            goto out;
        }
        hfsplus_bnode_read(fd.bnode, entry, fd.entryoffset, fd.entrylength);
        if (be16_at(entry) != HFSPLUS_FOLDER_THREAD) {
            printk(KERN_ERR "hfsplus: bad catalog folder thread\n");
            err = -EIO;
            goto out;
        }
        if (fd.entrylength < static_cast<int>(THREAD_NAME + 2)) {
            printk(KERN_ERR "hfsplus: truncated catalog thread\n");
            err = -EIO;
            goto out;
        }
        if (!dir_emit(ctx, "..", 2, be32_at(entry + THREAD_PARENT), DT_DIR)) goto out;
        ctx->pos = 2;
    }
    if (ctx->pos >= i->i_size) goto out;
    resumed = dir_reader_resume<hfsplus_dir_cursor>(f, &fd, ctx->pos);
    if (resumed == -ENOENT) goto ended;  // past the last entry of the tree
    if (resumed < 0) {
        err = resumed;
        goto out;
    }
    if (!resumed) {
        err = hfsplus_brec_goto(&fd, static_cast<int>(ctx->pos - 1));
        if (err) goto out;
    }
    for (;;) {
        if (be32_at(fd.key->cat.parent) != i->i_ino) {
            // Entries added before a saved cursor leave the count behind
            // the walk; the next folder's records end the listing then.
            if (resumed) goto ended;
            printk(KERN_ERR "hfsplus: walked past end of dir\n");
            err = -EIO;
            goto out;
        }
        if (fd.entrylength > static_cast<int>(sizeof(entry)) || fd.entrylength < 2) {
            err = -EIO;
            goto out;
        }
        hfsplus_bnode_read(fd.bnode, entry, fd.entryoffset, fd.entrylength);
        u16 type = be16_at(entry);
        // A name length beyond the key is damage: never read past it.
        if (2u * be16_at(fd.key->cat.name.length) + 6 > be16_at(fd.key->cat.key_len)) {
            err = -EIO;
            goto out;
        }
        int len = NAME_BUF - 1;
        err = hfsplus_uni2asc(sb, &fd.key->cat.name, strbuf, &len);
        if (err) goto out;
        if (type == HFSPLUS_FOLDER) {
            if (fd.entrylength < static_cast<int>(HFSPLUS_FOLDER_REC_SIZE)) {
                printk(KERN_ERR "hfsplus: small dir entry\n");
                err = -EIO;
                goto out;
            }
            u32 id = be32_at(entry + CR_ID);
            if (!(sbi->hidden_dir && sbi->hidden_dir->i_ino == id) && !dir_emit(ctx, strbuf, len, id, DT_DIR)) {
                dir_reader_save<hfsplus_dir_cursor>(f, &HFSPLUS_I(i)->open_dir_list, &fd.key->cat, ctx->pos);
                goto out;
            }
        } else if (type == HFSPLUS_FILE) {
            if (fd.entrylength < static_cast<int>(HFSPLUS_FILE_REC_SIZE)) {
                printk(KERN_ERR "hfsplus: small file entry\n");
                err = -EIO;
                goto out;
            }
            if (!dir_emit(ctx, strbuf, len, be32_at(entry + CR_ID), dtype_of(be16_at(entry + CR_PERMS + BSD_MODE)))) {
                dir_reader_save<hfsplus_dir_cursor>(f, &HFSPLUS_I(i)->open_dir_list, &fd.key->cat, ctx->pos);
                goto out;
            }
        } else {
            printk(KERN_ERR "hfsplus: bad catalog entry type\n");
            err = -EIO;
            goto out;
        }
        ctx->pos++;
        if (ctx->pos >= i->i_size) goto out;
        err = hfsplus_brec_goto(&fd, 1);
        if (err == -ENOENT && resumed) goto ended;
        if (err) goto out;
    }
ended:
    // The walk met the directory's end before the count did (entries were
    // added before the saved cursor): later calls find nothing more.
    err = 0;
    ctx->pos = i->i_size;
out:
    kfree(strbuf);
    hfsplus_find_exit(&fd);
    return err;
}

}  // namespace

const inode_operations hfsplus_dir_inode_operations = {
    .lookup = hfsplus_lookup,
    .create = hfsplus_create,
    .link = hfsplus_link,
    .unlink = hfsplus_unlink,
    .symlink = hfsplus_symlink,
    .mkdir = hfsplus_mkdir,
    .rmdir = hfsplus_rmdir,
    .mknod = hfsplus_mknod,
    .rename2 = hfsplus_rename,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = hfsplus_listxattr,
    .removexattr = generic_removexattr,
};

const file_operations hfsplus_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = hfsplus_readdir,
    .unlocked_ioctl = hfsplus_ioctl,
    .release = hfsplus_dir_release,
    .fsync = hfsplus_file_fsync,
};
