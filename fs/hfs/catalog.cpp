// HFS catalog: keys and their case-insensitive Mac Roman order, names
// between the disk and the mount's character sets, the catalog operations
// (create, delete, move, find by id) and the dentry operations that share
// the catalog's order.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/namei.h>
#include <ulvek/printk.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "hfs.h"

namespace {

// The sort weight of each Mac Roman byte: cases share one.
constexpr u8 caseorder[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,
    16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,
    32,  34,  35,  40,  41,  42,  43,  44,  47,  48,  49,  50,  51,  52,  53,  54,
    55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,
    71,  72,  87,  89,  93,  95,  102, 104, 106, 108, 114, 116, 118, 120, 122, 126,
    140, 142, 144, 146, 149, 151, 158, 160, 162, 164, 167, 169, 170, 171, 172, 173,
    78,  72,  87,  89,  93,  95,  102, 104, 106, 108, 114, 116, 118, 120, 122, 126,
    140, 142, 144, 146, 149, 151, 158, 160, 162, 164, 167, 175, 176, 177, 178, 179,
    74,  76,  90,  96,  123, 127, 152, 79,  73,  81,  74,  75,  76,  90,  96,  99,
    100, 101, 110, 111, 112, 113, 123, 132, 133, 134, 127, 128, 154, 155, 156, 152,
    180, 181, 182, 183, 184, 185, 186, 148, 187, 188, 189, 190, 191, 192, 77,  129,
    193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 85,  138, 204, 77,  129,
    205, 206, 207, 208, 209, 210, 211, 38,  39,  212, 32,  73,  75,  128, 130, 130,
    213, 214, 36,  37,  45,  46,  215, 216, 166, 217, 218, 219, 220, 221, 222, 223,
    224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239,
    240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255,
};

const hfs_cat_key* cat_key(const hfsplus_btree_key* k) { return reinterpret_cast<const hfs_cat_key*>(k->raw); }

// A key's name length, bounded by the key and by the format.
unsigned name_len(const hfs_cat_key* k) {
    unsigned n = min<unsigned>(k->name_len, HFS_NAMELEN);
    // Six bytes of key_len come before the name: the reserved byte, the four of the parent and the
    // length byte. A key of length 10 that claims a 9-byte name yields 4, and one shorter than 6
    // yields an empty name instead of wrapping below zero.
    return k->key_len >= 6 ? min(n, k->key_len - 6u) : 0;
}

// A thread record for an item named name in parent.
int build_thread(super_block* sb, u8* rec, u8 kind, u32 parent, const qstr* name) {
    memset(rec, 0, HFS_THREAD_REC);
    rec[0] = kind;
    put_be32(rec + THD_PARENT, parent);
    hfs_asc2mac(sb, rec + THD_NAME, name);
    return HFS_THREAD_REC;
}

// A folder's i_size counts its entries, "." and ".." included: an empty folder has size 2, and
// each item made or removed moves it by one.
void touch_dir(inode* dir, int delta) {
    dir->i_size += delta;
    dir->i_mtime.tv_sec = dir->i_ctime.tv_sec = static_cast<long>(get_seconds());
    dir->i_mtime.tv_nsec = dir->i_ctime.tv_nsec = 0;
    __mark_inode_dirty(dir, I_DIRTY);
}

// Listings of dir that stopped after key move back by one.
void fix_readers(inode* dir, const hfsplus_btree_key* key) {
    list_link* head = &HFS_I(dir)->readers;
    for (list_link* l = head->next; l != head; l = l->next) {
        hfs_dir_reader* r = container_of(l, hfs_dir_reader, list);
        // Runs while key still names the record being removed. A listing saved at position 7 on a
        // later key drops to 6; one saved on the removed key itself stays, since the next entry
        // slides into its place. f_pos and the saved pos change together so that they keep
        // matching.
        if (hfs_cat_keycmp(reinterpret_cast<const hfsplus_btree_key*>(&r->key), key) > 0) {
            r->f->f_pos--;
            r->pos--;
        }
    }
}

u32 now_mtime() { return hfs_u_to_mtime(static_cast<long>(get_seconds())); }

}  // namespace

// Compares weights, not bytes, so names that differ only in case are equal. When one name is the
// start of the other the shorter sorts first: "Read" against "readme" ties for four bytes, then
// gives 4 - 6 = -2.
int hfs_strcmp(const u8* s1, unsigned len1, const u8* s2, unsigned len2) {
    for (unsigned n = min(len1, len2); n; n--) {
        int d = caseorder[*s1++] - caseorder[*s2++];
        if (d) return d;
    }
    return static_cast<int>(len1) - static_cast<int>(len2);
}

// The parent id comes first, so a folder's records lie side by side. An empty name sorts before
// any other, which puts the folder's thread record just ahead of its entries; hfs_readdir counts
// on that.
int hfs_cat_keycmp(const hfsplus_btree_key* a, const hfsplus_btree_key* b) {
    u32 p1 = be32_at(cat_key(a)->parent), p2 = be32_at(cat_key(b)->parent);
    if (p1 != p2) return p1 < p2 ? -1 : 1;
    return hfs_strcmp(cat_key(a)->name, name_len(cat_key(a)), cat_key(b)->name, name_len(cat_key(b)));
}

// With a null name this builds the key of a thread record: the item's own id as parent and an
// empty name. key_len leaves out its own byte, so a 4-byte name gives 10. Both branches clear the
// unused part of the name.
void hfs_cat_build_key(super_block* sb, hfsplus_btree_key* key, u32 parent, const qstr* name) {
    auto* k = reinterpret_cast<hfs_cat_key*>(key->raw);
    k->reserved = 0;
    put_be32(k->parent, parent);
    if (name) {
        hfs_asc2mac(sb, &k->name_len, name);
        k->key_len = static_cast<u8>(6 + k->name_len);
    } else {
        k->name_len = 0;
        memset(k->name, 0, sizeof(k->name));
        k->key_len = 6;
    }
}

// Returns the number of bytes written, without a terminating NUL; out needs 128 bytes. A '/' in a
// disk name becomes ':' because '/' separates path components here.
int hfs_mac2asc(super_block* sb, char* out, const u8* mac_name) {
    hfs_volume_info* hsb = HFS_SB(sb);
    unsigned len = min<unsigned>(mac_name[0], HFS_NAMELEN);
    const u8* src = mac_name + 1;
    char* dst = out;
    int room = 128;
    if (!hsb->io_charset) {
        for (unsigned k = 0; k < len; k++) *dst++ = src[k] == '/' ? ':' : static_cast<char>(src[k]);
        return static_cast<int>(len);
    }
    while (len && room > 0) {
        u16 ch;
        if (hsb->disk_charset) {
            int n = hsb->disk_charset->char2uni(src, static_cast<int>(len), &ch);
            // An undecodable byte turns into '?' and uses up one source byte, so the loop still
            // moves forward.
            if (n <= 0) {
                ch = '?';
                n = 1;
            }
            src += n;
            len -= static_cast<unsigned>(n);
        } else {
            ch = *src++;
            len--;
        }
        if (ch == '/') ch = ':';
        int n = hsb->io_charset->uni2char(ch, reinterpret_cast<u8*>(dst), room);
        // A character that no longer fits ends the name before it, so no multibyte sequence is cut
        // in half.
        if (n == -ENAMETOOLONG) break;
        if (n <= 0) {
            *dst = '?';
            n = 1;
        }
        dst += n;
        room -= n;
    }
    return static_cast<int>(dst - out);
}

// The reverse of hfs_mac2asc, with ':' stored as '/'. mac_name needs 1 + HFS_NAMELEN bytes. A
// longer name is cut without an error, and the dentry hash and compare below cut at the same
// limit.
void hfs_asc2mac(super_block* sb, u8* mac_name, const qstr* name) {
    hfs_volume_info* hsb = HFS_SB(sb);
    const u8* src = reinterpret_cast<const u8*>(name->name);
    int srclen = static_cast<int>(name->len);
    u8* dst = mac_name + 1;
    int room = HFS_NAMELEN;
    if (!hsb->io_charset) {
        int n = min(srclen, room);
        for (int k = 0; k < n; k++) dst[k] = src[k] == ':' ? '/' : src[k];
        dst += n;
        room -= n;
    } else {
        while (srclen > 0 && room > 0) {
            u16 ch;
            int n = hsb->io_charset->char2uni(src, srclen, &ch);
            if (n <= 0) {
                ch = '?';
                n = 1;
            }
            src += n;
            srclen -= n;
            if (ch == ':') ch = '/';
            if (hsb->disk_charset) {
                int m = hsb->disk_charset->uni2char(ch, dst, room);
                if (m == -ENAMETOOLONG) break;
                if (m <= 0) {
                    *dst = '?';
                    m = 1;
                }
                dst += m;
                room -= m;
            } else {
                *dst++ = ch > 0xFF ? '?' : static_cast<u8>(ch);
                room--;
            }
        }
    }
    // room is what the name left unused, so the difference is its length in disk bytes, which can
    // differ from name->len once a character set has converted it. Clearing the same room bytes
    // fills the field exactly.
    mac_name[0] = static_cast<u8>(HFS_NAMELEN - room);
    memset(dst, 0, static_cast<size_t>(room));
}

// Finds an item by id in two searches: the thread record under (cnid, empty name) gives the parent
// and name, and the key rebuilt from them finds the item's own record. On success the cursor
// stands on that second record; the caller sets it up and releases it.
int hfs_cat_find_brec(super_block* sb, u32 cnid, hfsplus_find_cursor* fd) {
    hfs_cat_build_key(sb, fd->search_key, cnid, nullptr);
    u8 rec[HFS_THREAD_REC];
    int res = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (res) return res;
    // A thread may be stored without the unused tail of its name, so up to 31 bytes fewer are
    // accepted. The upper bound keeps the read inside rec, and the memset supplies the missing
    // tail.
    if (fd->entrylength < static_cast<int>(HFS_THREAD_REC) - 31 || fd->entrylength > static_cast<int>(sizeof(rec))) {
        printk(KERN_ERR "hfs: found bad thread record in catalog\n");
        return -EIO;
    }
    memset(rec, 0, sizeof(rec));
    hfsplus_bnode_read(fd->bnode, rec, fd->entryoffset, fd->entrylength);
    if (rec[0] != HFS_CDR_THD && rec[0] != HFS_CDR_FTH) {
        printk(KERN_ERR "hfs: found bad thread record in catalog\n");
        return -EIO;
    }
    // The name has to fit the format and also lie within the bytes stored: a record of THD_NAME +
    // 5 bytes can hold at most 4 characters.
    if (rec[THD_NAME] > HFS_NAMELEN || THD_NAME + 1 + rec[THD_NAME] > static_cast<unsigned>(fd->entrylength)) {
        printk(KERN_ERR "hfs: bad catalog namelength\n");
        return -EIO;
    }
    auto* k = reinterpret_cast<hfs_cat_key*>(fd->search_key->raw);
    k->reserved = 0;
    // Parent and name are copied in disk form. Going through the mount's character sets could
    // change a character and miss the record.
    memcpy(k->parent, rec + THD_PARENT, 4);
    k->name_len = rec[THD_NAME];
    memset(k->name, 0, sizeof(k->name));
    memcpy(k->name, rec + THD_NAME + 1, k->name_len);
    k->key_len = static_cast<u8>(6 + k->name_len);
    return hfsplus_brec_find(fd, hfs_find_rec_by_key);
}

// Writes two records, the thread under the new id and then the item under (folder, name). If the
// second fails the first is taken out, and the folder's count rises only once both are in place.
int hfs_cat_create(u32 cnid, inode* dir, const qstr* name, inode* i) {
    super_block* sb = dir->i_sb;
    // Checked before any record is touched: a folder of size 32766 still takes one item, one of
    // 32767 takes none.
    if (dir->i_size >= 32767) return -ENOSPC;
    hfsplus_find_cursor fd;
    int res = hfsplus_find_init(HFS_SB(sb)->catalog_tree, &fd);
    if (res) return res;
    u8 rec[HFS_MAX_CAT_REC];
    bool dir_item = S_ISDIR(i->i_mode);
    int len = build_thread(sb, rec, dir_item ? HFS_CDR_THD : HFS_CDR_FTH, static_cast<u32>(dir->i_ino), name);
    hfs_cat_build_key(sb, fd.search_key, cnid, nullptr);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    // -ENOENT is the wanted result here: the key is free and the cursor marks where the insert
    // goes. A hit becomes -EEXIST, and other errors pass through.
    if (res != -ENOENT) {
        if (!res) res = -EEXIST;
        goto out;
    }
    res = hfsplus_brec_insert(&fd, rec, len);
    if (res) goto out;

    // rec held the thread until now. Clearing it leaves the fork lengths and extents at zero, so a
    // new file starts without blocks.
    memset(rec, 0, sizeof(rec));
    if (dir_item) {
        rec[0] = HFS_CDR_DIR;
        put_be32(rec + DIR_ID, cnid);
        put_be32(rec + DIR_CRDATE, now_mtime());
        put_be32(rec + DIR_MDDATE, now_mtime());
        put_be16(rec + DIR_VIEW, 0x00FF);
        len = HFS_DIR_REC;
    } else {
        rec[0] = HFS_CDR_FIL;
        // HFS_FIL_THD records that the file has a thread, and hfs_cat_move relies on it. HFS has
        // one lock flag instead of mode bits, set here when the owner may not write.
        rec[FIL_FLAGS] = HFS_FIL_USED | HFS_FIL_THD;
        if (!(i->i_mode & S_IWUSR)) rec[FIL_FLAGS] |= HFS_FIL_LOCK;
        put_be32(rec + FIL_ID, cnid);
        put_be32(rec + FIL_CRDATE, now_mtime());
        put_be32(rec + FIL_MDDATE, now_mtime());
        memcpy(rec + FIL_TYPE, HFS_SB(sb)->default_type, 4);
        memcpy(rec + FIL_CREATOR, HFS_SB(sb)->default_creator, 4);
        len = HFS_FILE_REC;
    }
    hfs_cat_build_key(sb, fd.search_key, static_cast<u32>(dir->i_ino), name);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res != -ENOENT) {
        if (!res) res = -EEXIST;
    } else {
        res = hfsplus_brec_insert(&fd, rec, len);
    }
    if (res) {
        // The thread made above goes again.
        hfs_cat_build_key(sb, fd.search_key, cnid, nullptr);
        // res keeps the error that led here; the result of this removal is not reported.
        if (!hfsplus_brec_find(&fd, hfs_find_rec_by_key)) ignore_result(hfsplus_brec_remove(&fd));
        goto out;
    }
    touch_dir(dir, 1);
out:
    hfsplus_find_exit(&fd);
    return res;
}

// Removes the item's record and then its thread. The name finds the record, and cnid finds the
// thread.
int hfs_cat_delete(u32 cnid, inode* dir, const qstr* name) {
    super_block* sb = dir->i_sb;
    hfsplus_find_cursor fd;
    int res = hfsplus_find_init(HFS_SB(sb)->catalog_tree, &fd);
    if (res) return res;
    hfs_cat_build_key(sb, fd.search_key, static_cast<u32>(dir->i_ino), name);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res) goto out;
    if (hfsplus_bnode_read_u8(fd.bnode, fd.entryoffset) == HFS_CDR_FIL) {
        u8 rec[HFS_FILE_REC];
        if (fd.entrylength < static_cast<int>(sizeof(rec))) {
            res = -EIO;
            goto out;
        }
        hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, sizeof(rec));
        // The resource fork's extents are in this record, so its blocks must be freed before the
        // record goes. A record with another id keeps its blocks. The data fork is not freed here.
        if (be32_at(rec + FIL_ID) == cnid) ignore_result(hfs_free_fork(sb, rec, HFS_FK_RSRC));
    }
    // The search key still holds folder and name at this point; below it is rebuilt for the
    // thread.
    fix_readers(dir, fd.search_key);
    res = hfsplus_brec_remove(&fd);
    if (res) goto out;
    hfs_cat_build_key(sb, fd.search_key, cnid, nullptr);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    // A file need not have a thread, so not finding one counts as success.
    if (!res) res = hfsplus_brec_remove(&fd);
    else if (res == -ENOENT) res = 0;
    if (res) goto out;
    touch_dir(dir, -1);
out:
    hfsplus_find_exit(&fd);
    return res;
}

// Copies the record unchanged to its new key, removes the old one and then replaces the thread,
// which names the parent. Inserting before removing keeps the item reachable under one of its
// names if a step between them fails. A taken destination gives -EEXIST.
int hfs_cat_move(u32 cnid, inode* src_dir, const qstr* src_name, inode* dst_dir, const qstr* dst_name) {
    super_block* sb = src_dir->i_sb;
    hfsplus_find_cursor fd;
    int res = hfsplus_find_init(HFS_SB(sb)->catalog_tree, &fd);
    if (res) return res;
    u8 rec[HFS_MAX_CAT_REC];
    int len;
    u8 kind;
    hfs_cat_build_key(sb, fd.search_key, static_cast<u32>(src_dir->i_ino), src_name);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res) goto out;
    if (fd.entrylength > static_cast<int>(sizeof(rec)) || fd.entrylength < 1) {
        res = -EIO;
        goto out;
    }
    len = fd.entrylength;
    hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, len);
    // Kept apart because rec is reused for the new thread; it decides whether a thread is expected
    // and of which type.
    kind = rec[0];

    hfs_cat_build_key(sb, fd.search_key, static_cast<u32>(dst_dir->i_ino), dst_name);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res != -ENOENT) {
        if (!res) res = -EEXIST;
        goto out;
    }
    res = hfsplus_brec_insert(&fd, rec, len);
    if (res) goto out;
    // Each folder is counted right after its own record changes, so a move within one folder adds
    // one and takes one away.
    touch_dir(dst_dir, 1);

    hfs_cat_build_key(sb, fd.search_key, static_cast<u32>(src_dir->i_ino), src_name);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res) goto out;
    fix_readers(src_dir, fd.search_key);
    res = hfsplus_brec_remove(&fd);
    if (res) goto out;
    touch_dir(src_dir, -1);

    // A file without the thread flag is finished here, with res still 0. For a folder or a flagged
    // file a missing thread is an error, unlike in hfs_cat_delete.
    if (kind == HFS_CDR_FIL && !(rec[FIL_FLAGS] & HFS_FIL_THD)) goto out;
    hfs_cat_build_key(sb, fd.search_key, cnid, nullptr);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res) goto out;
    res = hfsplus_brec_remove(&fd);
    if (res) goto out;
    len = build_thread(sb, rec, kind == HFS_CDR_FIL ? HFS_CDR_FTH : HFS_CDR_THD, static_cast<u32>(dst_dir->i_ino),
                       dst_name);
    // The key is still (cnid, empty name). With the old thread gone this search should miss, and
    // it sets the place for the insert.
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res != -ENOENT) {
        if (!res) res = -EEXIST;
        goto out;
    }
    res = hfsplus_brec_insert(&fd, rec, len);
out:
    hfsplus_find_exit(&fd);
    return res;
}

namespace {

int hfs_revalidate_dentry(dentry* d, unsigned flags) {
    // Times may be changed below, which a lockless RCU walk must not do; -ECHILD makes the VFS
    // retry with references held.
    if (flags & WALK_RCU) return -ECHILD;
    inode* i = d->d_inode;
    if (!i) return 1;
    // The inode's times were worked out with tz_offset. If that is 0 and the system zone becomes
    // 60 minutes west, diff is 3600: all three times move by an hour, and storing the offset makes
    // the next diff 0.
    int diff = 60 * sys_tz.tz_minuteswest - HFS_I(i)->tz_offset;
    if (diff) {
        i->i_ctime.tv_sec += diff;
        i->i_atime.tv_sec += diff;
        i->i_mtime.tv_sec += diff;
        HFS_I(i)->tz_offset += diff;
    }
    return 1;
}

// Names under a file (its resource fork) are exact; catalog names are not.
bool exact_names(const dentry* parent) { return parent && parent->d_inode && S_ISREG(parent->d_inode->i_mode); }

// Names that hfs_compare_dentry calls equal must hash alike, so both use the same weights and the
// same cut at HFS_NAMELEN.
int hfs_hash_dentry(const dentry* parent, qstr* this_) {
    bool exact = exact_names(parent);
    unsigned len = exact ? this_->len : min<unsigned>(this_->len, HFS_NAMELEN);
    unsigned long hash = 0;
    for (unsigned k = 0; k < len; k++) {
        u8 c = static_cast<u8>(this_->name[k]);
        unsigned long w = exact ? c : caseorder[c];
        hash = (hash + (w << 4) + (w >> 4)) * 11;
    }
    this_->hash = static_cast<unsigned>(hash);
    return 0;
}

int hfs_compare_dentry(const dentry* parent, const dentry*, unsigned len, const char* str, const qstr* name) {
    if (exact_names(parent)) return len != name->len || memcmp(str, name->name, len);
    // The disk keeps only HFS_NAMELEN bytes, so two names at least that long match when those
    // first bytes do. A shorter name must agree in length too. Zero means a match.
    if (len >= HFS_NAMELEN) {
        if (name->len < HFS_NAMELEN) return 1;
        len = HFS_NAMELEN;
    } else if (len != name->len) {
        return 1;
    }
    const u8* a = reinterpret_cast<const u8*>(str);
    const u8* b = reinterpret_cast<const u8*>(name->name);
    for (unsigned k = 0; k < len; k++)
        if (caseorder[a[k]] != caseorder[b[k]]) return 1;
    return 0;
}

}  // namespace

const dentry_operations hfs_dentry_operations = {
    .d_revalidate = hfs_revalidate_dentry,
    .d_hash = hfs_hash_dentry,
    .d_compare = hfs_compare_dentry,
};
