// HFS+ extended attributes: inline records in the attributes tree keyed by
// (CNID, name), the catalog record's Finder bytes offered as one attribute,
// and the attributes file made on the first write to a volume without one.
#include <asm/bitops.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/xattr.h>

#include "hfsplus.h"

namespace {

// Reads, writes, lists and deletes extended attributes. Calls arrive through the prefix handlers
// or hfsplus_listxattr; gets and sets end in __hfsplus_getxattr and __hfsplus_setxattr, which send
// the Finder name to the catalog record and other names to the attributes tree. A set opens a
// catalog cursor first and keeps it while the tree is made if needed, an old record is deleted and
// the new one inserted; the catalog flags change last. Tree searches use a cursor that
// hfsplus_find_init opened and hfsplus_find_exit must close.
constexpr u32 ATTR_INLINE_DATA = 0x10, ATTR_FORK_DATA = 0x20, ATTR_EXTENTS = 0x30;
// Inline record: kind, reserved, data length at 14, data from 16.
constexpr unsigned ATTR_INLINE_HDR = 16, ATTR_INLINE_LEN = 14;
// The limit is even, so padding cannot push a record past ATTR_MAX_RECORD: 3801 bytes pad to 3802,
// and the 16-byte header makes 3818.
constexpr unsigned HFSPLUS_MAX_INLINE_DATA = 3802;
constexpr unsigned ATTR_MAX_RECORD = ATTR_INLINE_HDR + HFSPLUS_MAX_INLINE_DATA;  // 3818
constexpr unsigned ATTR_KEY_FIXED = 12;  // key length without the name's units
// Six bytes for each of 127 units and a NUL give 763; the listing buffer below has four more, the
// length of "osx.".
constexpr unsigned NAME_BUF = 6 * HFSPLUS_ATTR_MAX_STRLEN + 1;
constexpr unsigned LIST_NAME_BUF = 6 * HFSPLUS_ATTR_MAX_STRLEN + 4 + 1;

constexpr char FINDER_INFO[] = "com.apple.FinderInfo";
constexpr char SECURITY_ATTR[] = "com.apple.system.Security";
constexpr unsigned FINDER_INFO_LEN = 32;
constexpr char OSX_PREFIX[] = "osx.";
constexpr unsigned OSX_PREFIX_LEN = sizeof(OSX_PREFIX) - 1;

constexpr u16 ATTR_TREE_HEADER_SIZE = 8192;
// The map runs from byte 248 to byte 8183 of the header node, 7936 bytes with one bit for each
// node. That covers 63488 nodes of 8 KiB, or 496 MiB of tree.
constexpr u32 HEADER_MAP_BITS = 8 * (ATTR_TREE_HEADER_SIZE - 256);  // 63488: the header node's map record

}  // namespace

// Inline attribute records are built in objects of their largest size.
constinit kmem_cache* hfsplus_attr_tree_cachep;

// Must succeed before hfsplus_create_attr runs, since that takes its record buffer from this
// cache.
int hfsplus_create_attr_tree_cache() {
    return kmem_cache_create_once(&hfsplus_attr_tree_cachep, "hfsplus_attr_cache", ATTR_MAX_RECORD, 0, 0, nullptr);
}

namespace {

// Attributes-tree states of the mount.
constexpr int ATTR_TREE_EMPTY = 0, ATTR_TREE_CREATING = 1, ATTR_TREE_VALID = 2, ATTR_TREE_FAILED = 3;

bool has_prefix(const char* s, const char* p) { return !strncmp(s, p, strlen(p)); }

// list_name adds "osx." to the names this rejects, while osx_get and osx_set refuse the names it
// accepts. Both sides must share this one test, or a listed name could not be read back under the
// name shown.
bool known_prefix(const char* name) {
    return has_prefix(name, XATTR_SYSTEM_PREFIX) || has_prefix(name, XATTR_USER_PREFIX) ||
           has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_TRUSTED_PREFIX);
}

bool reg_or_dir(const inode* i) { return S_ISREG(i->i_mode) || S_ISDIR(i->i_mode); }

// The name units of a key, as a string the conversions read; at most the
// format's 127 units whatever the length field claims.
hfsplus_unistr* key_name(hfsplus_btree_key* key) { return reinterpret_cast<hfsplus_unistr*>(key->attr.name_len); }
unsigned key_units(const hfsplus_btree_key* key) {
    return min<unsigned>(be16_at(key->attr.name_len), HFSPLUS_ATTR_MAX_STRLEN);
}

// The catalog record of the inode's file or folder: its type, and the
// offset of the Finder bytes; -EIO (or the search's error) otherwise.
int find_cat_record(inode* i, hfsplus_find_cursor* fd, u16* type) {
    int err = hfsplus_find_cat(i->i_sb, static_cast<u32>(i->i_ino), fd);
    if (err) return err;
    *type = hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset);
    unsigned need = *type == HFSPLUS_FOLDER ? HFSPLUS_FOLDER_REC_SIZE : HFSPLUS_FILE_REC_SIZE;
    // Only the two item types are checked for length. Another type still returns 0 with *type set,
    // so callers must test it with is_item before they touch the Finder bytes or the flags.
    if ((*type == HFSPLUS_FOLDER || *type == HFSPLUS_FILE) && fd->entrylength < static_cast<int>(need)) return -EIO;
    return 0;
}

// The kind word that opens an attribute record.
u32 record_kind(hfsplus_find_cursor* fd) {
    // Reads four bytes without looking at the record's length, so callers check entrylength first.
    u8 kind[4];
    hfsplus_bnode_read(fd->bnode, kind, fd->entryoffset, 4);
    return be32_at(kind);
}

bool is_item(u16 type) { return type == HFSPLUS_FOLDER || type == HFSPLUS_FILE; }

// The bit says which tree the change went to. It is set before the inode is marked dirty, so it is
// already there when writeback can first pick the inode up.
void mark_dirty(inode* i, unsigned bit) {
    set_bit(bit, &HFSPLUS_I(i)->flags);
    mark_inode_dirty(i);
}

// Stands fd on the first record of cnid: the search key is (cnid, no name),
// which sorts before every name of it.
int find_first_of(hfsplus_find_cursor* fd, u32 cnid) {
    // A hit here means a record with an empty name. The usual result is -ENOENT with the cursor on
    // the record before the wanted place; without a bnode there is nothing to step from, and the
    // error goes back as it is.
    int err = hfsplus_brec_find_leftmost(fd, hfs_find_rec_by_key);
    if (!err) return 0;
    if (err != -ENOENT || !fd->bnode) return err;
    // One step forward reaches the first key above (cnid, no name). With records (20, "b") and
    // (21, "a"), a search for 21 stands on the first and steps to the second. A search for 22 runs
    // off the end, and one that lands on a higher CNID is turned into -ENOENT below.
    err = hfsplus_brec_goto(fd, 1);
    if (err) return err == -EINVAL ? -EIO : err;
    return be32_at(fd->key->attr.cnid) == cnid ? 0 : -ENOENT;
}

}  // namespace

// Orders keys by CNID, then by the raw value of the name units, then by length, so "B" sorts
// before "a" and "ab" before "abc". No case folding takes place. Having CNID first keeps the
// records of one file together, which the listing walk and find_first_of depend on. Changing this
// order would make existing trees unsearchable.
int hfsplus_attr_bin_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2) {
    u32 c1 = be32_at(k1->attr.cnid), c2 = be32_at(k2->attr.cnid);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    unsigned l1 = key_units(k1), l2 = key_units(k2);
    for (unsigned k = 0; k < min(l1, l2); k++) {
        u16 u1 = be16_at(k1->attr.name + 2 * k), u2 = be16_at(k2->attr.name + 2 * k);
        if (u1 != u2) return u1 < u2 ? -1 : 1;
    }
    return l1 < l2 ? -1 : l1 > l2 ? 1 : 0;
}

// Fills a search key for one name, or for the place before all names of cnid when name is null.
// The memset matters in both cases: it zeroes the fields not set here, and it leaves the name
// length at 0 for the null case. A failed conversion returns its error with key_len still 0, so
// the key must not be used then.
int hfsplus_attr_build_key(super_block* sb, hfsplus_btree_key* key, u32 cnid, const char* name) {
    memset(&key->attr, 0, sizeof(key->attr));
    put_be32(key->attr.cnid, cnid);
    unsigned units = 0;
    if (name) {
        int err = hfsplus_asc2uni(sb, key_name(key), HFSPLUS_ATTR_MAX_STRLEN, name, static_cast<int>(strlen(name)));
        if (err) return err;
        units = be16_at(key->attr.name_len);
    }
    // Each unit takes two bytes: a name of 5 units gives 12 + 10 = 22, and no name gives 12.
    put_be16(key->attr.key_len, static_cast<u16>(ATTR_KEY_FIXED + 2 * units));
    return 0;
}

// Places fd on the exact record for a name, or on the first record of cnid when name is null. The
// cursor must already be open on the attributes tree, and its search key is overwritten. After
// -ENOENT for a name the cursor still marks where that key belongs, which hfsplus_create_attr uses
// to insert.
int hfsplus_find_attr(super_block* sb, u32 cnid, const char* name, hfsplus_find_cursor* fd) {
    if (!HFSPLUS_SB(sb)->attr_tree) {
        printk(KERN_ERR "hfsplus: attributes file doesn't exist\n");
        return -EINVAL;
    }
    int err = hfsplus_attr_build_key(sb, fd->search_key, cnid, name);
    if (err) return err;
    if (name) return hfsplus_brec_find(fd, hfs_find_rec_by_key);
    return find_first_of(fd, cnid);
}

// Returns 1 only when the search succeeds; a missing tree and a failed search both count as 0. A
// null name asks whether the inode has any attribute at all, as remove_xattr does after a
// deletion. It opens its own attributes cursor, so its callers here hold just the catalog one.
int hfsplus_attr_exists(inode* i, const char* name) {
    super_block* sb = i->i_sb;
    if (!HFSPLUS_SB(sb)->attr_tree) return 0;
    hfsplus_find_cursor fd;
    if (hfsplus_find_init(HFSPLUS_SB(sb)->attr_tree, &fd)) return 0;
    int found = hfsplus_find_attr(sb, static_cast<u32>(i->i_ino), name, &fd) == 0;
    hfsplus_find_exit(&fd);
    return found;
}

// Adds a new inline record and never overwrites: an existing name gives -EEXIST, so
// __hfsplus_setxattr deletes the old record first. The tree must already exist, and the catalog
// flags are left to the caller.
int hfsplus_create_attr(inode* i, const char* name, const void* value, size_t size) {
    super_block* sb = i->i_sb;
    if (!HFSPLUS_SB(sb)->attr_tree) {
        printk(KERN_ERR "hfsplus: attributes file doesn't exist\n");
        return -EINVAL;
    }
    if (!name || size > HFSPLUS_MAX_INLINE_DATA) return -EINVAL;
    // Zeroed memory gives the reserved header bytes and the padding byte of an odd-sized value a
    // defined content, since neither is written below.
    auto* rec = static_cast<u8*>(kmem_cache_zalloc(hfsplus_attr_tree_cachep, GFP_KERNEL));
    if (!rec) return -ENOMEM;
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->attr_tree, &fd);
    if (err) {
        kmem_cache_free(hfsplus_attr_tree_cachep, rec);
        return err;
    }
    // The search does two jobs: it detects a duplicate, and on -ENOENT it leaves the cursor where
    // the insert goes. The cursor therefore stays open from here through the insert.
    err = hfsplus_find_attr(sb, static_cast<u32>(i->i_ino), name, &fd);
    if (!err) err = -EEXIST;
    else if (err == -ENOENT) {
        put_be32(rec, ATTR_INLINE_DATA);
        put_be16(rec + ATTR_INLINE_LEN, static_cast<u16>(size));
        memcpy(rec + ATTR_INLINE_HDR, value, size);
        // The record length is rounded up to an even number while the length field keeps the exact
        // size: a 5-byte value stores 5 and takes 16 + 6 = 22 bytes.
        err = hfsplus_brec_insert(&fd, rec, static_cast<int>(ATTR_INLINE_HDR + ((size + 1) & ~1u)));
        if (!err) mark_dirty(i, HFSPLUS_I_ATTR_DIRTY);
    }
    hfsplus_find_exit(&fd);
    kmem_cache_free(hfsplus_attr_tree_cachep, rec);
    return err;
}

// Removes the record fd stands on, provided it belongs to cnid and is inline. The inode passed in
// is only the one marked dirty; it need not own the attribute, as hfsplus_delete_all_attrs shows
// by passing the directory.
int __hfsplus_delete_attr(inode* i, u32 cnid, hfsplus_find_cursor* fd) {
    if (be32_at(fd->key->attr.cnid) != cnid || fd->entrylength < 4) return -ENOENT;
    switch (record_kind(fd)) {
    case ATTR_INLINE_DATA: {
        int err = hfsplus_brec_remove(fd);
        if (err) return err;
        mark_dirty(i, HFSPLUS_I_ATTR_DIRTY);
        return 0;
    }
    // These kinds are refused before anything is removed, so the record stays in the tree as it
    // was.
    case ATTR_FORK_DATA:
    case ATTR_EXTENTS:
        printk(KERN_ERR "hfsplus: only inline data xattr are supported\n");
        return -EOPNOTSUPP;
    default:
        printk(KERN_ERR "hfsplus: invalid extended attribute record\n");
        return -ENOENT;
    }
}

int hfsplus_delete_attr(inode* i, const char* name) {
    super_block* sb = i->i_sb;
    if (!HFSPLUS_SB(sb)->attr_tree) {
        printk(KERN_ERR "hfsplus: attributes file doesn't exist\n");
        return -EINVAL;
    }
    if (!name) {
        printk(KERN_ERR "hfsplus: invalid extended attribute name\n");
        return -EINVAL;
    }
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->attr_tree, &fd);
    if (err) return err;
    // The search and the removal share one cursor, so the record found is the record removed.
    // -ENOENT from the search reaches the caller unchanged.
    err = hfsplus_find_attr(sb, static_cast<u32>(i->i_ino), name, &fd);
    if (!err) err = __hfsplus_delete_attr(i, static_cast<u32>(i->i_ino), &fd);
    hfsplus_find_exit(&fd);
    return err;
}

// Deletes the attributes of cnid one at a time, marking dir dirty for them. The loop ends only on
// an error, so 0 is not returned: -ENOENT is the normal end once no record is left, and also the
// result when there were none. Another error stops the work midway, with the earlier records
// already gone.
int hfsplus_delete_all_attrs(inode* dir, u32 cnid) {
    super_block* sb = dir->i_sb;
    if (!HFSPLUS_SB(sb)->attr_tree) {
        printk(KERN_ERR "hfsplus: attributes file doesn't exist\n");
        return -EINVAL;
    }
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->attr_tree, &fd);
    if (err) return err;
    for (;;) {
        // Searches afresh on each pass because the removal took away the record the cursor stood
        // on; the next attribute is now the first one of cnid.
        err = hfsplus_find_attr(sb, cnid, nullptr, &fd);
        if (err) {
            if (err != -ENOENT) printk(KERN_ERR "hfsplus: xattr search failed\n");
            break;
        }
        err = __hfsplus_delete_attr(dir, cnid, &fd);
        if (err) break;
    }
    hfsplus_find_exit(&fd);
    return err;
}

namespace {

// Makes the attributes file and opens its tree; called with the catalog
// tree's lock held, which serialises it against every other writer.
int create_attributes_file(super_block* sb) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    for (;;) {
        // One caller moves the state from EMPTY to CREATING and leaves the loop to do the work. A
        // caller that loses the exchange reads the state again and returns according to what it
        // finds.
        int old = atomic_read(&sbi->attr_tree_state);
        if (old == ATTR_TREE_VALID) return 0;
        if (old == ATTR_TREE_CREATING) return -EAGAIN;
        if (old == ATTR_TREE_FAILED) return -EOPNOTSUPP;
        if (atomic_cmpxchg(&sbi->attr_tree_state, ATTR_TREE_EMPTY, ATTR_TREE_CREATING) == ATTR_TREE_EMPTY) break;
    }
    int err = 0;
    u8* buf = nullptr;
    inode* ai = hfsplus_iget(sb, HFSPLUS_ATTR_CNID);
    if (IS_ERR(ai)) {
        printk(KERN_ERR "hfsplus: failed to load attributes file\n");
        err = static_cast<int>(PTR_ERR(ai));
        ai = nullptr;
        goto out;
    }
    {
        hfsplus_inode_state* hip = HFSPLUS_I(ai);
        // The header says there is no tree but the fork holds something:
        // it is not ours to overwrite.
        if (ai->i_size || hip->alloc_blocks || hip->first_blocks) {
            err = -EIO;
            goto out;
        }
        u32 clump = hfsplus_calc_btree_clump_size(static_cast<u32>(sb->s_blocksize), ATTR_TREE_HEADER_SIZE,
                                                  sbi->sect_count, HFSPLUS_ATTR_CNID);
        // A tree of more nodes than the header's map covers would need map
        // nodes from birth: refused before a block is taken (only volumes
        // of 16 TiB and more get such a clump).
        if (clump / ATTR_TREE_HEADER_SIZE > HEADER_MAP_BITS) {
            err = -EFBIG;
            goto out;
        }
        // At least one block, even when an allocation block is larger than the clump. A 1 MiB
        // clump with 4096-byte allocation blocks gives 256.
        u32 clump_blocks = max(1u, clump >> sbi->alloc_blksz_shift);
        mutex_lock(&hip->extents_lock);
        hip->clump_blocks = clump_blocks;
        mutex_unlock(&hip->extents_lock);
        // More than twice the clump must be free, so 256 blocks need at least 513 free. The check
        // comes before the first extension, so a nearly full volume is turned away with no block
        // taken.
        if (sbi->free_blocks <= 2 * clump_blocks) {
            err = -ENOSPC;
            goto out;
        }
        // One call may add fewer blocks than the clump asks for, so it repeats until alloc_blocks
        // reaches the goal. The sizes are recomputed from alloc_blocks after each call and so
        // match what is really allocated, even if a later call fails.
        while (hip->alloc_blocks < clump_blocks) {
            err = hfsplus_file_extend(ai, false);
            if (err) {
                printk(KERN_ERR "hfsplus: failed to extend attributes file\n");
                goto out;
            }
            hip->phys_size = ai->i_size = static_cast<loff_t>(hip->alloc_blocks) << sbi->alloc_blksz_shift;
            hip->fs_blocks = static_cast<sector_t>(hip->alloc_blocks) << sbi->fs_shift;
            hfsplus_set_bytes(ai, ai->i_size);
        }
        // Growing in pieces may overshoot the clump by up to a clump less a
        // block; nodes past what the header's map covers are left out until
        // the tree grows and makes map nodes for them.
        u32 total = static_cast<u32>(min<loff_t>(ai->i_size / ATTR_TREE_HEADER_SIZE, HEADER_MAP_BITS));
        // Happens when the space taken is smaller than one node, for example a single 4096-byte
        // block against an 8192-byte node.
        if (!total) {
            err = -EFBIG;
            goto out;
        }
        // The fields not written below stay 0, which is how the header describes a tree that has
        // no records yet.
        buf = static_cast<u8*>(kzalloc(ATTR_TREE_HEADER_SIZE, GFP_KERNEL));
        if (!buf) {
            printk(KERN_ERR "hfsplus: failed to allocate memory for header node\n");
            err = -ENOMEM;
            goto out;
        }
        buf[8] = static_cast<u8>(HFS_NODE_HEADER);
        // Three records: the header record at 14, a second one at 120 and the map at 248.
        put_be16(buf + 10, 3);
        put_be16(buf + BTH_NODE_SIZE, ATTR_TREE_HEADER_SIZE);
        put_be16(buf + BTH_MAX_KEY_LEN, HFSPLUS_ATTR_KEYLEN);
        put_be32(buf + BTH_NODE_COUNT, total);
        // The header node itself takes one node: a 1 MiB file has 128 nodes, 127 of them free.
        put_be32(buf + BTH_FREE_NODES, total - 1);
        put_be32(buf + BTH_CLUMP_SIZE, clump);
        put_be32(buf + BTH_ATTRIBUTES, HFS_TREE_BIGKEYS | HFS_TREE_VARIDXKEYS);
        // The offsets are written backwards from the end of the node: 14 at byte 8190, 120 at
        // 8188, 248 at 8186. The fourth, 8184, marks where the last record ends and is itself
        // stored at byte 8184, so the table fills exactly the last 8 bytes.
        constexpr u16 offsets[] = {14, 120, 248, ATTR_TREE_HEADER_SIZE - 8};
        for (unsigned k = 0; k < 4; k++) put_be16(buf + ATTR_TREE_HEADER_SIZE - 2 * (k + 1), offsets[k]);
        buf[248] = 0x80;  // node 0, the header, is in use
        // The node goes in through the page cache: with 4096-byte pages the loop runs twice, and
        // with larger pages once, where the min keeps the copy inside buf. The page is marked
        // dirty before its reference is dropped.
        for (unsigned off = 0; off < ATTR_TREE_HEADER_SIZE; off += PAGE_CACHE_SIZE) {
            page* p = read_mapping_page(ai->i_mapping, off >> PAGE_CACHE_SHIFT, nullptr);
            if (IS_ERR(p)) {
                err = static_cast<int>(PTR_ERR(p));
                goto out;
            }
            memcpy(page_address(p), buf + off, min<unsigned>(PAGE_CACHE_SIZE, ATTR_TREE_HEADER_SIZE - off));
            set_page_dirty(p);
            put_page(p);
        }
        set_bit(HFSPLUS_I_ATTR_DIRTY, &hip->flags);
        mark_inode_dirty(ai);
        // Opened only now because the header node has to be in the file's pages before a tree can
        // be loaded from it.
        sbi->attr_tree = hfsplus_btree_open(sb, HFSPLUS_ATTR_CNID);
        if (!sbi->attr_tree) {
            printk(KERN_ERR "hfsplus: failed to load attributes file\n");
            err = -EIO;
        }
    }
out:
    kfree(buf);
    if (ai) iput(ai);
    // Set last, so VALID is seen only after attr_tree has been filled in. Lack of space puts the
    // state back to EMPTY, and a later set may try again; another error is kept as FAILED, and
    // later calls get -EOPNOTSUPP without touching the volume.
    atomic_set(&sbi->attr_tree_state, !err ? ATTR_TREE_VALID : err == -ENOSPC ? ATTR_TREE_EMPTY : ATTR_TREE_FAILED);
    return err;
}

// Sets or clears catalog flag bits of the record fd stands on.
int change_cat_flags(inode* i, hfsplus_find_cursor* fd, u16 type, u16 set, u16 clear) {
    if (!is_item(type)) {
        printk(KERN_ERR "hfsplus: invalid catalog entry type\n");
        return -EIO;
    }
    u16 flags = hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset + CR_FLAGS);
    // Works on the flags just read, so bits outside set and clear keep their value. A bit given in
    // both ends up cleared.
    hfsplus_bnode_write_u16(fd->bnode, fd->entryoffset + CR_FLAGS, static_cast<u16>((flags | set) & ~clear));
    mark_dirty(i, HFSPLUS_I_CAT_DIRTY);
    return 0;
}

// Reached when __hfsplus_setxattr gets a null value. The Finder bytes are a fixed part of the
// catalog record and cannot be removed. The catalog cursor is opened before the attributes cursors
// used further down and stays open to the end, the same order as in __hfsplus_setxattr; reversing
// it in one place could deadlock the two.
int remove_xattr(inode* i, const char* name) {
    super_block* sb = i->i_sb;
    if (!HFSPLUS_SB(sb)->attr_tree || !strcmp(name, FINDER_INFO)) return -EOPNOTSUPP;
    hfsplus_find_cursor cat;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->cat_tree, &cat);
    if (err) {
        printk(KERN_ERR "hfsplus: can't init xattr find struct\n");
        return err;
    }
    u16 type = 0, clear = 0;
    err = find_cat_record(i, &cat, &type);
    if (err) {
        printk(KERN_ERR "hfsplus: catalog searching failed\n");
        goto out;
    }
    err = hfsplus_delete_attr(i, name);
    if (err) goto out;
    if (!strcmp(name, SECURITY_ATTR)) clear |= HFSPLUS_ACL_EXISTS;
    // Asked only after the deletion, so it sees what is left. Removing the security attribute when
    // it was the last one clears both flags in a single write.
    if (!hfsplus_attr_exists(i, nullptr)) clear |= HFSPLUS_XATTR_EXISTS;
    if (clear) err = change_cat_flags(i, &cat, type, 0, clear);
out:
    hfsplus_find_exit(&cat);
    return err;
}

}  // namespace

// Stores a value under its full name, or removes the name when value is null. The catalog record
// is found first, because it receives the Finder bytes directly and carries the flags that say
// attributes exist. Its cursor is held across all the steps, which also keeps two sets from making
// the attributes file at once.
int __hfsplus_setxattr(inode* i, const char* name, const void* value, size_t size, int flags) {
    if (!reg_or_dir(i)) return -EOPNOTSUPP;
    if (!value) return remove_xattr(i, name);
    super_block* sb = i->i_sb;
    hfsplus_find_cursor cat;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->cat_tree, &cat);
    if (err) {
        printk(KERN_ERR "hfsplus: can't init xattr find struct\n");
        return err;
    }
    u16 type = 0, set = HFSPLUS_XATTR_EXISTS;
    err = find_cat_record(i, &cat, &type);
    if (err) {
        printk(KERN_ERR "hfsplus: catalog searching failed\n");
        goto out;
    }
    if (!strcmp(name, FINDER_INFO)) {
        // The Finder bytes are present in the record whatever their value, so a request to create
        // them is refused, and a write must supply exactly 32 bytes.
        if (flags & XATTR_CREATE) {
            printk(KERN_ERR "hfsplus: xattr exists yet\n");
            err = -EOPNOTSUPP;
        } else if (size != FINDER_INFO_LEN) {
            err = -ERANGE;
        } else if (!is_item(type)) {
            err = -EOPNOTSUPP;
        } else {
            hfsplus_bnode_write(cat.bnode, value, cat.entryoffset + CR_FINDER, FINDER_INFO_LEN);
            mark_dirty(i, HFSPLUS_I_CAT_DIRTY);
        }
        goto out;
    }
    // Returns 0 at once when the tree is already valid. It has to come before the existence test,
    // which reports 0 for a volume without a tree.
    err = create_attributes_file(sb);
    if (err) goto out;
    if (hfsplus_attr_exists(i, name)) {
        if (flags & XATTR_CREATE) {
            printk(KERN_ERR "hfsplus: xattr exists yet\n");
            err = -EOPNOTSUPP;
            goto out;
        }
        // Replacing means deleting and inserting anew, since hfsplus_create_attr refuses a name
        // that is present.
        err = hfsplus_delete_attr(i, name);
        if (err) goto out;
    } else if (flags & XATTR_REPLACE) {
        printk(KERN_ERR "hfsplus: cannot replace xattr\n");
        err = -EOPNOTSUPP;
        goto out;
    }
    err = hfsplus_create_attr(i, name, value, size);
    if (err) goto out;
    if (!strcmp(name, SECURITY_ATTR)) set |= HFSPLUS_ACL_EXISTS;
    // The flags change only after the insert has succeeded, so a failed insert does not announce
    // an attribute that was not stored.
    err = change_cat_flags(i, &cat, type, set, 0);
out:
    hfsplus_find_exit(&cat);
    return err;
}

// Returns the value's length, or a negative error. With size 0 it reports the length and leaves
// value untouched, so a caller can ask first and allocate afterwards; a buffer that is too small
// gives -ERANGE with nothing copied. The Finder name is answered from the catalog and works
// without an attributes tree, even for 32 zero bytes that a listing leaves out.
ssize_t __hfsplus_getxattr(inode* i, const char* name, void* value, size_t size) {
    if (!reg_or_dir(i)) return -EOPNOTSUPP;
    super_block* sb = i->i_sb;
    if (!strcmp(name, FINDER_INFO)) {
        if (!size) return FINDER_INFO_LEN;
        if (size < FINDER_INFO_LEN) return -ERANGE;
        hfsplus_find_cursor cat;
        int err = hfsplus_find_init(HFSPLUS_SB(sb)->cat_tree, &cat);
        if (err) {
            printk(KERN_ERR "hfsplus: can't init xattr find struct\n");
            return err;
        }
        u16 type = 0;
        err = find_cat_record(i, &cat, &type);
        if (!err && !is_item(type)) err = -EOPNOTSUPP;
        if (!err) hfsplus_bnode_read(cat.bnode, value, cat.entryoffset + CR_FINDER, FINDER_INFO_LEN);
        hfsplus_find_exit(&cat);
        return err ? err : FINDER_INFO_LEN;
    }
    if (!HFSPLUS_SB(sb)->attr_tree) return -EOPNOTSUPP;
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->attr_tree, &fd);
    if (err) {
        printk(KERN_ERR "hfsplus: can't init xattr find struct\n");
        return err;
    }
    ssize_t res;
    err = hfsplus_find_attr(sb, static_cast<u32>(i->i_ino), name, &fd);
    if (err) {
        if (err != -ENOENT) printk(KERN_ERR "hfsplus: xattr searching failed\n");
        // A missing name is reported as -ENODATA, the error getxattr callers expect; other search
        // errors pass through.
        res = err == -ENOENT ? -ENODATA : err;
        goto out;
    }
    // The whole 16-byte header must be there before the kind and the length at 14 are read from
    // it.
    if (fd.entrylength < static_cast<int>(ATTR_INLINE_HDR)) {
        printk(KERN_ERR "hfsplus: invalid xattr record\n");
        res = -EIO;
        goto out;
    }
    switch (record_kind(&fd)) {
    case ATTR_INLINE_DATA: {
        u16 len = hfsplus_bnode_read_u16(fd.bnode, fd.entryoffset + ATTR_INLINE_LEN);
        // The data must lie inside the record as well as under the limit.
        if (len > HFSPLUS_MAX_INLINE_DATA || ATTR_INLINE_HDR + len > static_cast<unsigned>(fd.entrylength)) {
            printk(KERN_ERR "hfsplus: invalid xattr record size\n");
            res = -EIO;
        } else if (!size) {
            res = len;
        } else if (size < len) {
            res = -ERANGE;
        } else {
            hfsplus_bnode_read(fd.bnode, value, fd.entryoffset + ATTR_INLINE_HDR, len);
            res = len;
        }
        break;
    }
    case ATTR_FORK_DATA:
    case ATTR_EXTENTS:
        printk(KERN_ERR "hfsplus: only inline data xattr are supported\n");
        res = -EOPNOTSUPP;
        break;
    default:
        printk(KERN_ERR "hfsplus: invalid xattr record\n");
        res = -EIO;
    }
out:
    hfsplus_find_exit(&fd);
    return res;
}

namespace {

// Appends name (with "osx." in front when it has no known prefix) and its
// NUL; -ERANGE when it does not fit.
int list_name(char* buffer, size_t size, ssize_t* at, const char* name, size_t len) {
    // The length is counted whether or not anything is copied, so a call without a buffer adds up
    // the space needed.
    bool osx = !known_prefix(name);
    // For the Finder name, 4 + 20 + 1 = 25 bytes. The fit is tested before anything is written,
    // and *at advances only on success.
    size_t need = (osx ? OSX_PREFIX_LEN : 0) + len + 1;
    if (buffer && size) {
        if (static_cast<size_t>(*at) + need > size) return -ERANGE;
        char* p = buffer + *at;
        if (osx) {
            memcpy(p, OSX_PREFIX, OSX_PREFIX_LEN);
            p += OSX_PREFIX_LEN;
        }
        memcpy(p, name, len);
        p[len] = 0;
    }
    *at += static_cast<ssize_t>(need);
    return 0;
}

// False means either that the 32 bytes are all zero or that reading them failed. Only the second
// case stores a negative value in *res, so the caller must look at *res as well.
bool finder_info_set(inode* i, ssize_t* res) {
    hfsplus_find_cursor cat;
    int err = hfsplus_find_init(HFSPLUS_SB(i->i_sb)->cat_tree, &cat);
    if (err) {
        printk(KERN_ERR "hfsplus: can't init xattr find struct\n");
        *res = err;
        return false;
    }
    u16 type = 0;
    u8 finder[FINDER_INFO_LEN] = {};
    err = find_cat_record(i, &cat, &type);
    if (!err && !is_item(type)) err = -EOPNOTSUPP;
    if (!err) hfsplus_bnode_read(cat.bnode, finder, cat.entryoffset + CR_FINDER, FINDER_INFO_LEN);
    hfsplus_find_exit(&cat);
    if (err) {
        *res = err;
        return false;
    }
    for (u8 b : finder)
        if (b) return true;
    return false;
}

}  // namespace

// Writes the names one after another, each with its NUL, and returns the total length; without a
// buffer it returns only the length. res holds the running total and later takes the error
// instead. The Finder name comes first, from the catalog, and its cursor is closed again before
// the attributes tree is opened.
ssize_t hfsplus_listxattr(dentry* d, char* buffer, size_t size) {
    inode* i = d->d_inode;
    super_block* sb = i->i_sb;
    if (!reg_or_dir(i)) return -EOPNOTSUPP;
    ssize_t res = 0;
    if (finder_info_set(i, &res)) {
        if (list_name(buffer, size, &res, FINDER_INFO, sizeof(FINDER_INFO) - 1)) return -ERANGE;
    }
    if (res < 0) return res;
    // Without a tree the Finder name alone is a complete answer; if that is not set either, the
    // result is -EOPNOTSUPP.
    if (!HFSPLUS_SB(sb)->attr_tree) return res ? res : -EOPNOTSUPP;
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->attr_tree, &fd);
    if (err) {
        printk(KERN_ERR "hfsplus: can't init xattr find struct\n");
        return err;
    }
    char* name = static_cast<char*>(kmalloc(LIST_NAME_BUF, GFP_KERNEL));
    if (!name) {
        hfsplus_find_exit(&fd);
        return -ENOMEM;
    }
    u32 cnid = static_cast<u32>(i->i_ino);
    err = hfsplus_find_attr(sb, cnid, nullptr, &fd);
    if (err) {
        // No records in the tree is an error only when the Finder name was not listed either.
        if (err == -ENOENT) res = res ? res : -ENODATA;
        else res = err;
        goto out;
    }
    for (;;) {
        unsigned key_len = be16_at(fd.key->attr.key_len);
        if (!key_len || key_len > fd.tree->max_key_len) {
            printk(KERN_ERR "hfsplus: invalid xattr key length: %d\n", key_len);
            res = -EIO;
            goto out;
        }
        // Keys sort by CNID first, so the first foreign CNID ends this inode's names.
        if (be32_at(fd.key->attr.cnid) != cnid) break;
        // The name's units must lie inside the key.
        unsigned units = be16_at(fd.key->attr.name_len);
        // A key length of 22 leaves room for 5 units; a claim of 6 needs 24 and is rejected before
        // the conversion reads past the key.
        if (key_len < ATTR_KEY_FIXED || units > HFSPLUS_ATTR_MAX_STRLEN || ATTR_KEY_FIXED + 2 * units > key_len) {
            printk(KERN_ERR "hfsplus: invalid xattr key length: %d\n", key_len);
            res = -EIO;
            goto out;
        }
        // Passes the room in the buffer, less the NUL, and comes back as the length of the
        // converted name.
        int len = NAME_BUF - 1;
        if (hfsplus_uni2asc(sb, key_name(fd.key), name, &len)) {
            printk(KERN_ERR "hfsplus: unicode conversion failed\n");
            res = -EIO;
            goto out;
        }
        name[len] = 0;
        // Without the capability, trusted names are skipped silently: they add nothing to the
        // length and cause no error.
        if (!has_prefix(name, XATTR_TRUSTED_PREFIX) || capable(CAP_SYS_ADMIN)) {
            if (list_name(buffer, size, &res, name, static_cast<size_t>(len))) {
                res = -ERANGE;
                goto out;
            }
        }
        err = hfsplus_brec_goto(&fd, 1);
        // The end of the tree is the normal end for the inode with the highest CNID, and res keeps
        // its total.
        if (err == -ENOENT) break;
        if (err) {
            res = -EIO;
            goto out;
        }
    }
out:
    kfree(name);
    hfsplus_find_exit(&fd);
    return res;
}

int hfsplus_init_security(inode*, inode*, const qstr*) { return 0; }
int hfsplus_init_inode_security(inode* i, inode* dir, const qstr* qstr) { return hfsplus_init_security(i, dir, qstr); }

namespace {

// ---- name space handlers ----

template <const char* Prefix>
int prefixed_get(dentry* d, const char* name, void* buffer, size_t size, int) {
    // The name arrives without its prefix, but the tree stores the full one, so "color" in the
    // user space is looked up as "user.color". The copy is needed only during the call and is
    // freed on success and on error alike.
    if (!*name) return -EINVAL;
    char* full = static_cast<char*>(kmalloc(NAME_BUF, GFP_KERNEL));
    if (!full) return -ENOMEM;
    snprintf(full, NAME_BUF, "%s%s", Prefix, name);
    auto res = static_cast<int>(__hfsplus_getxattr(d->d_inode, full, buffer, size));
    kfree(full);
    return res;
}

// Set counterpart of prefixed_get. A null value passes straight through and makes
// __hfsplus_setxattr remove the attribute.
template <const char* Prefix>
int prefixed_set(dentry* d, const char* name, const void* value, size_t size, int flags, int) {
    if (!*name) return -EINVAL;
    char* full = static_cast<char*>(kmalloc(NAME_BUF, GFP_KERNEL));
    if (!full) return -ENOMEM;
    snprintf(full, NAME_BUF, "%s%s", Prefix, name);
    int res = __hfsplus_setxattr(d->d_inode, full, value, size, flags);
    kfree(full);
    return res;
}

// Listing goes through the inode operation, not the handlers.
size_t no_list(dentry*, char*, size_t, const char*, size_t, int) { return static_cast<size_t>(-EOPNOTSUPP); }

// Here the prefix is not put back: "osx." exists only in the interface, not on disk.
// "osx.com.apple.FinderInfo" arrives as "com.apple.FinderInfo", which is the name
// __hfsplus_getxattr compares with.
int osx_get(dentry* d, const char* name, void* buffer, size_t size, int) {
    if (!*name) return -EINVAL;
    // Those spaces have their own handlers: "osx." cannot reach them.
    if (known_prefix(name)) return -EOPNOTSUPP;
    return static_cast<int>(__hfsplus_getxattr(d->d_inode, name, buffer, size));
}

int osx_set(dentry* d, const char* name, const void* value, size_t size, int flags, int) {
    if (!*name) return -EINVAL;
    // The same refusal as in osx_get; without it a caller could write a trusted or security name
    // through the "osx." space and pass by the handler meant for it.
    if (known_prefix(name)) return -EOPNOTSUPP;
    return __hfsplus_setxattr(d->d_inode, name, value, size, flags);
}

constinit const xattr_handler osx_handler = {OSX_PREFIX, 0, no_list, osx_get, osx_set};
constinit const xattr_handler user_handler = {XATTR_USER_PREFIX, 0, no_list, prefixed_get<XATTR_USER_PREFIX>,
                                              prefixed_set<XATTR_USER_PREFIX>};
constinit const xattr_handler trusted_handler = {XATTR_TRUSTED_PREFIX, 0, no_list,
                                                 prefixed_get<XATTR_TRUSTED_PREFIX>,
                                                 prefixed_set<XATTR_TRUSTED_PREFIX>};
constinit const xattr_handler security_handler = {XATTR_SECURITY_PREFIX, 0, no_list,
                                                  prefixed_get<XATTR_SECURITY_PREFIX>,
                                                  prefixed_set<XATTR_SECURITY_PREFIX>};

}  // namespace

// The null entry ends the table and must stay last.
constinit const xattr_handler* const hfsplus_xattr_handlers[] = {&osx_handler, &user_handler, &trusted_handler,
                                                                 &security_handler, nullptr};
