// HFS+ catalog records: keys and their two orders, thread records, the
// BSD permission block, and finding an item by its CNID.
#include <asm/bitops.h>
#include <ulvek/dcache.h>
#include <ulvek/stat.h>
#include <ulvek/timekeeping.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "hfsplus.h"

int hfsplus_cat_case_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2) {
    u32 p1 = be32_at(k1->cat.parent), p2 = be32_at(k2->cat.parent);
    if (p1 != p2) return p1 < p2 ? -1 : 1;
    return hfsplus_strcasecmp(&k1->cat.name, &k2->cat.name);
}

int hfsplus_cat_bin_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2) {
    u32 p1 = be32_at(k1->cat.parent), p2 = be32_at(k2->cat.parent);
    if (p1 != p2) return p1 < p2 ? -1 : 1;
    return hfsplus_strcmp(&k1->cat.name, &k2->cat.name);
}

int hfsplus_cat_build_key(super_block* sb, hfsplus_btree_key* key, u32 parent, const qstr* str) {
    put_be32(key->cat.parent, parent);
    int err = hfsplus_asc2uni(sb, &key->cat.name, HFSPLUS_MAX_STRLEN, reinterpret_cast<const char*>(str->name),
                              static_cast<int>(str->len));
    if (err < 0) return err;
    put_be16(key->cat.key_len, static_cast<u16>(6 + 2 * be16_at(key->cat.name.length)));
    return 0;
}

void hfsplus_cat_build_key_with_cnid(super_block*, hfsplus_btree_key* key, u32 parent) {
    put_be32(key->cat.parent, parent);
    put_be16(key->cat.name.length, 0);
    put_be16(key->cat.key_len, 6);
}

int hfsplus_find_cat(super_block* sb, u32 cnid, hfsplus_find_cursor* fd) {
    u8 tmp[HFSPLUS_MAX_CAT_REC];
    hfsplus_cat_build_key_with_cnid(sb, fd->search_key, cnid);
    int err = hfsplus_brec_read(fd, tmp, sizeof(tmp));
    if (err) return err;
    u16 type = be16_at(tmp);
    if (type != HFSPLUS_FOLDER_THREAD && type != HFSPLUS_FILE_THREAD) {
        printk(KERN_ERR "hfsplus: found bad thread record in catalog\n");
        return -EIO;
    }
    u16 len = be16_at(tmp + THREAD_NAME);
    if (len > HFSPLUS_MAX_STRLEN || static_cast<int>(THREAD_NAME + 2 + 2 * len) > fd->entrylength) {
        printk(KERN_ERR "hfsplus: catalog name length corrupted\n");
        return -EIO;
    }
    put_be32(fd->search_key->cat.parent, be32_at(tmp + THREAD_PARENT));
    memcpy(&fd->search_key->cat.name, tmp + THREAD_NAME, 2 + 2 * len);
    put_be16(fd->search_key->cat.key_len, static_cast<u16>(6 + 2 * len));
    return hfsplus_brec_find(fd, hfs_find_rec_by_key);
}

namespace {

// A thread record: type, parent and the item's name; its size.
int fill_cat_thread(super_block* sb, u8* entry, u16 type, u32 parentid, const qstr* str) {
    put_be16(entry, type);
    put_be16(entry + 2, 0);
    put_be32(entry + THREAD_PARENT, parentid);
    auto* name = reinterpret_cast<hfsplus_unistr*>(entry + THREAD_NAME);
    int err = hfsplus_asc2uni(sb, name, HFSPLUS_MAX_STRLEN, reinterpret_cast<const char*>(str->name),
                              static_cast<int>(str->len));
    if (err < 0) return err;
    return static_cast<int>(THREAD_NAME + 2 + 2 * be16_at(name->length));
}

// Inserts the record under fd's search key, which must be new.
int insert_new(hfsplus_find_cursor* fd, const u8* entry, int entry_size) {
    int err = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (err != -ENOENT) return err ? err : -EEXIST;
    return hfsplus_brec_insert(fd, entry, entry_size);
}

// Inserts the thread record of cnid (type, parent, name).
int insert_thread(super_block* sb, hfsplus_find_cursor* fd, u32 cnid, u16 type, u32 parent, const qstr* str) {
    u8 entry[HFSPLUS_MAX_CAT_REC];
    hfsplus_cat_build_key_with_cnid(sb, fd->search_key, cnid);
    int entry_size = fill_cat_thread(sb, entry, type, parent, str);
    if (entry_size < 0) return entry_size;
    return insert_new(fd, entry, entry_size);
}

void set_dir_times(inode* dir) {
    dir->i_mtime.tv_sec = dir->i_ctime.tv_sec = static_cast<long>(get_seconds());
    dir->i_mtime.tv_nsec = dir->i_ctime.tv_nsec = 0;
}

void mark_cat_dirty(inode* i) {
    set_bit(HFSPLUS_I_CAT_DIRTY, &HFSPLUS_I(i)->flags);
    mark_inode_dirty(i);
}

bool hfsx(super_block* sb) { return test_bit(HFSPLUS_SB_HFSX, &HFSPLUS_SB(sb)->flags); }

// The catalog record of a new item.
int build_cat_entry(super_block* sb, u8* entry, u32 cnid, inode* i) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    u32 now = hfsp_now2mt();
    if (S_ISDIR(i->i_mode)) {
        memset(entry, 0, HFSPLUS_FOLDER_REC_SIZE);
        put_be16(entry + CR_TYPE, HFSPLUS_FOLDER);
        if (hfsx(sb)) put_be16(entry + CR_FLAGS, HFSPLUS_HAS_FOLDER_COUNT);
        put_be32(entry + CR_ID, static_cast<u32>(i->i_ino));
        put_be32(entry + CR_CREATE, now);
        put_be32(entry + CR_CONTENT_MOD, now);
        put_be32(entry + CR_ATTR_MOD, now);
        put_be32(entry + CR_ACCESS, now);
        memcpy(HFSPLUS_I(i)->create_date, entry + CR_CREATE, 4);
        hfsplus_cat_set_perms(i, entry + CR_PERMS);
        if (i == sbi->hidden_dir) put_be16(entry + CR_FINDER_FLAGS, 0x5000);
        return HFSPLUS_FOLDER_REC_SIZE;
    }
    memset(entry, 0, HFSPLUS_FILE_REC_SIZE);
    put_be16(entry + CR_TYPE, HFSPLUS_FILE);
    put_be16(entry + CR_FLAGS, HFSPLUS_FILE_THREAD_EXISTS);
    put_be32(entry + CR_ID, cnid);
    put_be32(entry + CR_CREATE, now);
    put_be32(entry + CR_CONTENT_MOD, now);
    put_be32(entry + CR_ATTR_MOD, now);
    put_be32(entry + CR_ACCESS, now);
    if (cnid == i->i_ino) {
        memcpy(HFSPLUS_I(i)->create_date, entry + CR_CREATE, 4);
        hfsplus_cat_set_perms(i, entry + CR_PERMS);
        if (S_ISLNK(i->i_mode)) {
            put_be32(entry + CR_FINDER, HFSP_SYMLINK_TYPE);
            put_be32(entry + CR_FINDER + 4, HFSP_SYMLINK_CREATOR);
        } else {
            put_be32(entry + CR_FINDER, sbi->type);
            put_be32(entry + CR_FINDER + 4, sbi->creator);
        }
        u8 flags = entry[CR_PERMS + BSD_ADMIN_FLAGS] | entry[CR_PERMS + BSD_OWNER_FLAGS];
        if (flags & HFSPLUS_FLG_IMMUTABLE) put_be16(entry + CR_FLAGS, HFSPLUS_FILE_THREAD_EXISTS | HFSPLUS_FILE_LOCKED);
    } else {
        put_be32(entry + CR_FINDER, HFSP_HARDLINK_TYPE);
        put_be32(entry + CR_FINDER + 4, HFSP_HFSPLUS_CREATOR);
        put_be16(entry + CR_FINDER_FLAGS, 0x0100);
        memcpy(entry + CR_CREATE, HFSPLUS_I(sbi->hidden_dir)->create_date, 4);
        put_be32(entry + CR_PERMS + BSD_SPECIAL, HFSPLUS_I(i)->linkid);
    }
    return HFSPLUS_FILE_REC_SIZE;
}

// Listings of dir that stopped after key move back by one: no entry is
// skipped when the one before them goes.
void fix_dir_cursors(inode* dir, hfsplus_btree* tree, const hfsplus_btree_key* key) {
    list_link* head = &HFSPLUS_I(dir)->open_dir_list;
    for (list_link* l = head->next; l != head; l = l->next) {
        hfsplus_dir_cursor* c = container_of(l, hfsplus_dir_cursor, list);
        if (tree->keycmp(reinterpret_cast<const hfsplus_btree_key*>(&c->key), key) > 0) {
            c->f->f_pos--;
            c->pos--;
        }
    }
}

}  // namespace

void hfsplus_cat_set_perms(inode* i, u8* perms) {
    if (i->i_flags & S_IMMUTABLE) perms[BSD_ADMIN_FLAGS] |= HFSPLUS_FLG_IMMUTABLE;
    else perms[BSD_ADMIN_FLAGS] &= static_cast<u8>(~HFSPLUS_FLG_IMMUTABLE);
    if (i->i_flags & S_APPEND) perms[BSD_ADMIN_FLAGS] |= HFSPLUS_FLG_APPEND;
    else perms[BSD_ADMIN_FLAGS] &= static_cast<u8>(~HFSPLUS_FLG_APPEND);
    perms[BSD_OWNER_FLAGS] = HFSPLUS_I(i)->userflags;
    put_be16(perms + BSD_MODE, i->i_mode);
    put_be32(perms + BSD_OWNER, i->i_uid);
    put_be32(perms + BSD_GROUP, i->i_gid);
    u32 special = 0;
    if (S_ISREG(i->i_mode)) special = i->i_nlink;
    else if (S_ISBLK(i->i_mode) || S_ISCHR(i->i_mode)) special = i->i_rdev;
    put_be32(perms + BSD_SPECIAL, special);
}

int hfsplus_create_cat(u32 cnid, inode* dir, const qstr* str, inode* i) {
    super_block* sb = dir->i_sb;
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->cat_tree, &fd);
    if (err) return err;
    u8 entry[HFSPLUS_MAX_CAT_REC];
    err = insert_thread(sb, &fd, cnid, S_ISDIR(i->i_mode) ? HFSPLUS_FOLDER_THREAD : HFSPLUS_FILE_THREAD,
                        static_cast<u32>(dir->i_ino), str);
    if (err) goto out;
    err = hfsplus_cat_build_key(sb, fd.search_key, static_cast<u32>(dir->i_ino), str);
    if (err) goto undo;
    err = insert_new(&fd, entry, build_cat_entry(sb, entry, cnid, i));
    if (err) goto undo;
    dir->i_size++;
    if (S_ISDIR(i->i_mode) && hfsx(sb)) HFSPLUS_I(dir)->subfolders++;
    set_dir_times(dir);
    mark_cat_dirty(dir);
    hfsplus_find_exit(&fd);
    return 0;
undo:
    hfsplus_cat_build_key_with_cnid(sb, fd.search_key, cnid);
    if (!hfsplus_brec_find(&fd, hfs_find_rec_by_key)) ignore_result(hfsplus_brec_remove(&fd));
out:
    hfsplus_find_exit(&fd);
    return err;
}

int hfsplus_delete_cat(u32 cnid, inode* dir, const qstr* str) {
    super_block* sb = dir->i_sb;
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->cat_tree, &fd);
    if (err) return err;
    u16 type;
    if (!str) {
        hfsplus_cat_build_key_with_cnid(sb, fd.search_key, cnid);
        err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
        if (err) goto out;
        int off = fd.entryoffset + THREAD_NAME;
        put_be32(fd.search_key->cat.parent, static_cast<u32>(dir->i_ino));
        u16 len = hfsplus_bnode_read_u16(fd.bnode, off);
        if (len > HFSPLUS_MAX_STRLEN || static_cast<int>(THREAD_NAME + 2 + 2 * len) > fd.entrylength) {
            err = -EIO;
            goto out;
        }
        put_be16(fd.search_key->cat.name.length, len);
        hfsplus_bnode_read(fd.bnode, fd.search_key->cat.name.unicode, off + 2, 2 * len);
        put_be16(fd.search_key->cat.key_len, static_cast<u16>(6 + 2 * len));
    } else {
        err = hfsplus_cat_build_key(sb, fd.search_key, static_cast<u32>(dir->i_ino), str);
        if (err) goto out;
    }
    err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (err) goto out;
    type = hfsplus_bnode_read_u16(fd.bnode, fd.entryoffset);
    if (type == HFSPLUS_FILE && fd.entrylength >= static_cast<int>(HFSPLUS_FILE_REC_SIZE)) {
        hfsplus_fork_raw fork;
        hfsplus_bnode_read(fd.bnode, &fork, fd.entryoffset + CR_RSRC_FORK, sizeof(fork));
        ignore_result(hfsplus_free_fork(sb, cnid, &fork, HFSPLUS_TYPE_RSRC));
    }
    fix_dir_cursors(dir, fd.tree, fd.search_key);
    err = hfsplus_brec_remove(&fd);
    if (err) goto out;
    hfsplus_cat_build_key_with_cnid(sb, fd.search_key, cnid);
    err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (err) goto out;
    err = hfsplus_brec_remove(&fd);
    if (err) goto out;
    dir->i_size--;
    if (type == HFSPLUS_FOLDER && hfsx(sb) && HFSPLUS_I(dir)->subfolders) HFSPLUS_I(dir)->subfolders--;
    set_dir_times(dir);
    mark_cat_dirty(dir);
    // Its attributes go with it; a failure leaves only unreachable records.
    if ((type == HFSPLUS_FILE || type == HFSPLUS_FOLDER) && HFSPLUS_SB(sb)->attr_tree)
        ignore_result(hfsplus_delete_all_attrs(dir, cnid));
out:
    hfsplus_find_exit(&fd);
    return err;
}

int hfsplus_rename_cat(u32 cnid, inode* src_dir, const qstr* src_name, inode* dst_dir, const qstr* dst_name) {
    super_block* sb = src_dir->i_sb;
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->cat_tree, &fd);
    if (err) return err;
    u8 entry[HFSPLUS_MAX_CAT_REC];
    int entry_size;
    u16 type;
    err = hfsplus_cat_build_key(sb, fd.search_key, static_cast<u32>(src_dir->i_ino), src_name);
    if (err) goto out;
    err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (err) goto out;
    if (fd.entrylength > static_cast<int>(sizeof(entry)) || fd.entrylength < 2) {
        err = -EIO;
        goto out;
    }
    hfsplus_bnode_read(fd.bnode, entry, fd.entryoffset, fd.entrylength);
    entry_size = fd.entrylength;
    type = be16_at(entry);
    err = hfsplus_cat_build_key(sb, fd.search_key, static_cast<u32>(dst_dir->i_ino), dst_name);
    if (!err) err = insert_new(&fd, entry, entry_size);
    if (err) goto out;
    dst_dir->i_size++;
    if (type == HFSPLUS_FOLDER && hfsx(sb)) HFSPLUS_I(dst_dir)->subfolders++;
    set_dir_times(dst_dir);
    err = hfsplus_cat_build_key(sb, fd.search_key, static_cast<u32>(src_dir->i_ino), src_name);
    if (err) goto out_dirty;
    err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (err) goto out_dirty;
    fix_dir_cursors(src_dir, fd.tree, fd.search_key);
    err = hfsplus_brec_remove(&fd);
    if (err) goto out_dirty;
    src_dir->i_size--;
    if (type == HFSPLUS_FOLDER && hfsx(sb) && HFSPLUS_I(src_dir)->subfolders) HFSPLUS_I(src_dir)->subfolders--;
    set_dir_times(src_dir);
    hfsplus_cat_build_key_with_cnid(sb, fd.search_key, cnid);
    err = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (err) goto out_dirty;
    type = hfsplus_bnode_read_u16(fd.bnode, fd.entryoffset);
    err = hfsplus_brec_remove(&fd);
    if (!err) err = insert_thread(sb, &fd, cnid, type, static_cast<u32>(dst_dir->i_ino), dst_name);
out_dirty:
    mark_cat_dirty(dst_dir);
    mark_cat_dirty(src_dir);
out:
    hfsplus_find_exit(&fd);
    return err;
}
