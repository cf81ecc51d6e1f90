// ext4 directories: entry checks, reading directory blocks with their
// checksums, finding, adding and removing names linearly or through the
// hashed index, the namespace operations and the orphan list.
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ext4.h"
#include "inline.h"
#include "xattr.h"
#include "namei_dx.h"

// Turns directory calls of the VFS into changes of on-disk entry blocks. An operation starts a
// journal handle, finds or places an entry through ext4_find_entry or ext4_add_entry, updates link
// counts under the same handle and stops it. Inline directories are tried first, then the hashed
// index, then a linear walk, which also takes over when the index answers BAD_INDEX_ERR. A changed
// block gets its checksum again before it is reported dirty, since later readers compare it.
// Inodes left without links are chained from the superblock through i_dtime, and
// ext4_orphan_cleanup finishes those a crash left there.
const u8 ext4_filetype_table[8] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK};

// Returns 0 for a usable entry and 1 for a broken one, which it also reports. The caller must know
// that the 8-byte entry header lies inside buf, because rec_len is read before the range test. The
// tests run from the record's own shape to its surroundings, and the first that fails gives the
// message.
int __ext4_check_dir_entry(const char* function, unsigned line, inode* dir, file* f, ext4_dirent* de,
                           buffer_head* bh, char* buf, int size, unsigned offset) {
    const char* error_msg = nullptr;
    unsigned rlen = de->rec_len;
    // The shortest record holds a one-byte name: 8 bytes of header plus 1, rounded up to 12.
    // Walkers step by rec_len, so this lower bound is also what keeps a zero length from stalling
    // them on one entry. A five-byte name needs 16 in the same way.
    if (rlen < ext4_dir_rec_len(1)) error_msg = "rec_len is smaller than minimal";
    else if (rlen % 4 != 0) error_msg = "rec_len % 4 != 0";
    else if (rlen < ext4_dir_rec_len(de->name_len)) error_msg = "rec_len is too small for name_len";
    else if (reinterpret_cast<char*>(de) - buf + rlen > static_cast<unsigned>(size))
        error_msg = "directory entry across range";
    else if (de->inode > EXT4_SB(dir->i_sb)->s_es->s_inodes_count)
        error_msg = "inode out of bounds";
    else
        return 0;
    // The message gives the position twice: offset % size inside the buffer and the plain offset
    // in the directory. With a size of 4096 and an offset of 4108 it prints 12(4108).
    if (f)
        __ext4_error_file(f, function, line, bh->b_blocknr,
                          "bad entry in directory: %s - offset=%u(%u), inode=%u, rec_len=%d, name_len=%d", error_msg,
                          offset % size, offset, de->inode, rlen, de->name_len);
    else
        __ext4_error_inode(dir, function, line, bh->b_blocknr,
                           "bad entry in directory: %s - offset=%u(%u), inode=%u, rec_len=%d, name_len=%d", error_msg,
                           offset % size, offset, de->inode, rlen, de->name_len);
    return 1;
}

// Succeeds when the records fill buf exactly. A checked record cannot reach past size, so off ends
// on size itself and the subtraction-free loop test is enough; any record that fails gives -EIO.
int ext4_check_all_de(inode* dir, buffer_head* bh, char* buf, unsigned size) {
    for (unsigned off = 0; off < size;) {
        auto* de = reinterpret_cast<ext4_dirent*>(buf + off);
        // The header test comes first in the condition, so that rec_len is not read from beyond
        // the buffer. A leftover of fewer than 8 bytes at the end therefore counts as damage.
        if (off + 8 > size || ext4_check_dir_entry(dir, nullptr, de, bh, buf, static_cast<int>(size), off))
            return -EIO;
        off += de->rec_len;
    }
    return 0;
}

// ---- checksums ----

namespace {

// The checksum sits in the last 12 bytes of a leaf, dressed as an unused entry: zero inode,
// rec_len 12, zero name length and a file type of its own. In a 4096-byte block that is offset
// 4084. The argument must point at the start of the block. Null means the block has no such tail,
// as when its entries run to the very end.
ext4_dirent_csum_tail* get_dirent_tail(inode* dir, ext4_dirent* de) {
    unsigned bs = static_cast<unsigned>(dir->i_sb->s_blocksize);
    auto* t = reinterpret_cast<ext4_dirent_csum_tail*>(reinterpret_cast<char*>(de) + bs - sizeof(ext4_dirent_csum_tail));
    if (t->det_reserved_zero1 || t->det_rec_len != sizeof(ext4_dirent_csum_tail) || t->det_reserved_zero2 ||
        t->det_reserved_ft != EXT4_FT_DIR_CSUM)
        return nullptr;
    return t;
}

void warn_no_space_for_csum(inode* i) {
    __ext4_warning(i->i_sb, "warn_no_space_for_csum", __LINE__,
                   "no space in directory inode %lu leaf for checksum.  Please run e2fsck -D.", i->i_ino);
}

}  // namespace

// Without the checksum feature every block passes. With it, a leaf lacking the tail fails just as
// one with a wrong sum does, after a warning that asks for the directory to be rebuilt.
bool ext4_dirent_csum_verify(inode* dir, ext4_dirent* dirent) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return true;
    ext4_dirent_csum_tail* t = get_dirent_tail(dir, dirent);
    if (!t) {
        warn_no_space_for_csum(dir);
        return false;
    }
    // The sum covers the bytes from the block's start up to the tail, 4084 of 4096, and starts
    // from the seed kept in the directory's inode. ext4_dirent_csum_set must cover the same range
    // with the same seed.
    unsigned size = static_cast<unsigned>(reinterpret_cast<char*>(t) - reinterpret_cast<char*>(dirent));
    return t->det_checksum == ext4_chksum(EXT4_SB(dir->i_sb), EXT4_I(dir)->i_csum_seed, dirent, size);
}

namespace {

// The count/limit of an index block and its byte offset, or null when the
// block is neither a root nor a node.
dx_countlimit* get_dx_countlimit(inode* dir, ext4_dirent* dirent, int* offset) {
    unsigned bs = static_cast<unsigned>(dir->i_sb->s_blocksize);
    // An index node begins with one entry as long as the block, which hides the index from code
    // that walks names. Its header takes 8 bytes and the count and limit follow directly.
    if (dirent->rec_len == bs) {
        *offset = 8;
    } else if (dirent->rec_len == 12) {
        // A root block begins with "." in 12 bytes and ".." whose record claims the rest, so a
        // linear walk steps over the index. The root info starts 12 bytes into "..", at byte 24,
        // and its 8 bytes put the count and limit at 24 + 8 = 32.
        auto* dp = reinterpret_cast<ext4_dirent*>(reinterpret_cast<char*>(dirent) + 12);
        if (dp->rec_len != bs - 12) return nullptr;
        auto* root = reinterpret_cast<dx_root_info*>(reinterpret_cast<char*>(dp) + 12);
        if (root->reserved_zero || root->info_length != sizeof(dx_root_info)) return nullptr;
        *offset = 32;
    } else {
        return nullptr;
    }
    return reinterpret_cast<dx_countlimit*>(reinterpret_cast<char*>(dirent) + *offset);
}

// Sums the block up to the end of the entries in use, then the first 4 bytes of the tail, then 4
// zero bytes in place of the stored checksum, so the result does not depend on the old sum. A root
// with a count of 3 has 32 + 3 * 8 = 56 bytes summed before the tail. Unused slots between count
// and limit are left out.
u32 ext4_dx_csum(inode* dir, ext4_dirent* dirent, int count_offset, int count, dx_tail* t) {
    ext4_volume_info* sbi = EXT4_SB(dir->i_sb);
    unsigned size = static_cast<unsigned>(count_offset + count * 8);
    u32 dummy = 0;
    u32 csum = ext4_chksum(sbi, EXT4_I(dir)->i_csum_seed, dirent, size);
    csum = ext4_chksum(sbi, csum, t, 4);
    return ext4_chksum(sbi, csum, &dummy, 4);
}

}  // namespace

bool ext4_dx_csum_verify(inode* dir, ext4_dirent* dirent) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return true;
    int count_offset;
    dx_countlimit* c = get_dx_countlimit(dir, dirent, &count_offset);
    if (!c) {
        __ext4_error_inode(dir, "ext4_dx_csum_verify", __LINE__, 0, "dir seems corrupt?  Run e2fsck -D.");
        return true;
    }
    int limit = c->limit, count = c->count;
    // The tail needs 8 bytes after the last possible entry. In a 4096-byte root that allows a
    // limit of (4096 - 8 - 32) / 8 = 507; an index laid out with a limit of 508 has no place for a
    // checksum.
    if (count_offset + limit * 8 > static_cast<int>(dir->i_sb->s_blocksize) - static_cast<int>(sizeof(dx_tail))) {
        warn_no_space_for_csum(dir);
        return true;
    }
    // A count above the limit would sum past the entries; the index check
    // reports it.
    if (count > limit) return true;
    // The tail follows limit entries, not count, so it stays in place while entries are added and
    // removed.
    auto* t = reinterpret_cast<dx_tail*>(reinterpret_cast<dx_entry*>(c) + limit);
    return t->dt_checksum == ext4_dx_csum(dir, dirent, count_offset, count, t);
}

// ---- reading directory blocks ----

buffer_head* __ext4_read_dirblock(inode* dir, u32 block, dir_block_kind type, unsigned line) {
    // No handle and no create flag: a hole must come back as null here instead of being filled.
    // The result of this function is a buffer the caller has to release or an error pointer, not
    // null, so callers test with IS_ERR alone.
    buffer_head* bh = ext4_bread(nullptr, dir, block, 0);
    if (IS_ERR(bh)) {
        __ext4_warning(dir->i_sb, "__ext4_read_dirblock", line, "error %ld reading directory block (ino %lu, block %lu)",
                       PTR_ERR(bh), dir->i_ino, static_cast<unsigned long>(block));
        return bh;
    }
    if (!bh) {
        ext4_error_inode(dir, "__ext4_read_dirblock", line, block, "Directory hole found");
        return ERR_PTR<buffer_head>(-EIO);
    }
    auto* dirent = reinterpret_cast<ext4_dirent*>(bh->b_addr);
    bool is_dx_block = false;
    // Block 0 of an indexed directory is the index root. Further index nodes show by a first
    // record as long as the block, which a leaf with a checksum cannot have: its records stop at
    // the tail, at 4084 of 4096 bytes.
    if (ext4_has_compat(dir->i_sb, COMPAT_HASHED_DIRS) && ext4_test_inode_flag(dir, IFL_HASH_INDEXED) &&
        (block == 0 || dirent->rec_len == dir->i_sb->s_blocksize))
        is_dx_block = true;
    if (!is_dx_block && type == DIRBLOCK_INDEX) {
        ext4_error_inode(dir, "__ext4_read_dirblock", line, block, "directory leaf block found instead of index block");
        brelse(bh);
        return ERR_PTR<buffer_head>(-EIO);
    }
    // BUF_VERIFIED remembers a check for as long as the buffer stays in memory, so the sum is
    // computed on the first read and not on later ones. Code that changes a block sets a new sum
    // and the flag together, as ext4_dirent_node_changed does.
    if (!ext4_has_metadata_csum(dir->i_sb) || buffer_flag(bh, BUF_VERIFIED)) return bh;
    // The index sum is checked when the caller asked for an index block. An index block read as
    // another kind returns without a check and without the flag, so a later read as DIRBLOCK_INDEX
    // still verifies it.
    if (is_dx_block && type == DIRBLOCK_INDEX) {
        if (ext4_dx_csum_verify(dir, dirent)) {
            set_buffer_flag(bh, BUF_VERIFIED);
        } else {
            ext4_error_inode(dir, "__ext4_read_dirblock", line, block, "Directory index failed checksum");
            brelse(bh);
            return ERR_PTR<buffer_head>(-EIO);
        }
    }
    if (!is_dx_block) {
        if (ext4_dirent_csum_verify(dir, dirent)) {
            set_buffer_flag(bh, BUF_VERIFIED);
        } else {
            ext4_error_inode(dir, "__ext4_read_dirblock", line, block, "Directory block failed checksum");
            brelse(bh);
            return ERR_PTR<buffer_head>(-EIO);
        }
    }
    return bh;
}

// ---- finding a name ----

namespace {

// An entry with inode 0 is free space whatever name bytes it still holds, so it cannot match. The
// caller makes sure that len bytes after the entry's header lie inside the buffer.
bool ext4_match(int len, const char* name, ext4_dirent* de) {
    if (len != de->name_len || !de->inode) return false;
    // Names of one block often share their first bytes (numbered names):
    // the last byte turns most of them away before the whole compare.
    if (len && name[len - 1] != de->name[len - 1]) return false;
    return !memcmp(name, de->name, len);
}

}  // namespace

// Returns 1 with the entry in res_dir, 0 when the name is not in the buffer and -1 when the
// records cannot be walked. The full entry check is run on a matching entry, not on those passed
// over, which keeps long scans cheap. A checksum tail inside the range is stepped over as an
// unused 12-byte entry.
int search_dir(buffer_head* bh, char* search_buf, int buf_size, inode* dir, const qstr* d_name, unsigned offset,
               ext4_dirent** res_dir) {
    auto* de = reinterpret_cast<ext4_dirent*>(search_buf);
    char* dlimit = search_buf + buf_size;
    int namelen = static_cast<int>(d_name->len);
    const char* name = reinterpret_cast<const char*>(d_name->name);
    while (reinterpret_cast<char*>(de) < dlimit) {
        // The name must lie inside the buffer before it is compared.
        if (reinterpret_cast<char*>(de) + 8 <= dlimit && reinterpret_cast<char*>(de) + 8 + namelen <= dlimit &&
            ext4_match(namelen, name, de)) {
            if (__ext4_check_dir_entry("search_dir", __LINE__, dir, nullptr, de, bh, search_buf, buf_size, offset))
                return -1;
            *res_dir = de;
            return 1;
        }
        // Fewer than 8 bytes are left, so rec_len cannot be read and the walk has to end as
        // damaged.
        if (reinterpret_cast<char*>(de) + 8 > dlimit) return -1;
        int de_len = de->rec_len;
        // A zero length would leave de where it is and the loop would not end.
        if (de_len <= 0) return -1;
        offset += de_len;
        de = reinterpret_cast<ext4_dirent*>(reinterpret_cast<char*>(de) + de_len);
    }
    return 0;
}

namespace {

// Tells the linear search which blocks have an index tail instead of a leaf tail, so that it does
// not apply the leaf checksum to them. The block's content decides for every block but 0, which is
// the root of an indexed directory.
bool is_dx_internal_node(inode* dir, u32 block, ext4_dirent* de) {
    super_block* sb = dir->i_sb;
    if (!ext4_has_compat(sb, COMPAT_HASHED_DIRS) || !ext4_test_inode_flag(dir, IFL_HASH_INDEXED)) return false;
    if (block == 0) return true;
    return de->inode == 0 && de->rec_len == sb->s_blocksize;
}

constexpr int NAMEI_RA_SIZE = 8;

// Walks the blocks in a ring from start_block, where the last successful search ended, since
// lookups tend to come in directory order. With a start of 5 and 8 blocks the order is 5, 6, 7, 0
// to 4. The entry found points into the returned buffer, so the caller may use it until it
// releases that buffer.
buffer_head* ext4_find_entry_linear(inode* dir, const qstr* d_name, ext4_dirent** res_dir, u32 start_block,
                                    u32 nblocks_in) {
    super_block* sb = dir->i_sb;
    buffer_head* bh_use[NAMEI_RA_SIZE];
    buffer_head* ret = nullptr;
    u32 nblocks = nblocks_in;
    u32 block = start_block, start = start_block;
    int ra_max = 0, ra_ptr = 0;
    // The remembered block may lie past the end given here, and the ring would then not come back
    // to it; the search starts at block 0 instead.
    if (start >= nblocks) start = block = 0;
restart:
    do {
        // The batch is used up: up to NAMEI_RA_SIZE further blocks are requested at once, and the
        // reads run while the earlier ones are searched. A batch does not wrap; it stops at the
        // directory's end or at the block where the search began.
        if (ra_ptr >= ra_max) {
            ra_ptr = 0;
            u32 b = block;
            for (ra_max = 0; ra_max < NAMEI_RA_SIZE; ra_max++) {
                if (b >= nblocks || (ra_max && b == start)) break;
                buffer_head* bh = ext4_getblk(nullptr, dir, b++, 0);
                if (IS_ERR(bh)) {
                    // An error on the first block of a batch ends the search. On a later one the
                    // batch is just cut short: the blocks already gathered are searched first, and
                    // the failing block is tried again as the first of the next batch.
                    if (ra_max == 0) {
                        ret = bh;
                        goto cleanup_and_exit;
                    }
                    break;
                }
                bh_use[ra_max] = bh;  // null for a hole
                if (bh && !buffer_uptodate(bh)) ll_rw_block((OP_META | OP_PRIO), 1, &bh);
            }
        }
        buffer_head* bh = bh_use[ra_ptr++];
        if (!bh) goto next;  // a hole holds no names
        // The read was only submitted above, so the buffer's state means nothing until the I/O is
        // over.
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            EXT4_ERROR_INODE(dir, "reading directory lblock %lu", static_cast<unsigned long>(block));
            brelse(bh);
            goto next;
        }
        if (!buffer_flag(bh, BUF_VERIFIED) &&
            !is_dx_internal_node(dir, block, reinterpret_cast<ext4_dirent*>(bh->b_addr)) &&
            !ext4_dirent_csum_verify(dir, reinterpret_cast<ext4_dirent*>(bh->b_addr))) {
            EXT4_ERROR_INODE(dir, "checksumming directory block %lu", static_cast<unsigned long>(block));
            brelse(bh);
            goto next;
        }
        set_buffer_flag(bh, BUF_VERIFIED);
        {
            int i = search_dir(bh, bh->b_addr, static_cast<int>(sb->s_blocksize), dir, d_name,
                               block << sb->s_blocksize_bits, res_dir);
            if (i == 1) {
                // The next search starts here. The reference on bh passes to the caller, and the
                // clean-up below releases just the buffers of the batch not looked at yet.
                EXT4_I(dir)->i_dir_start_lookup = block;
                ret = bh;
                goto cleanup_and_exit;
            }
            brelse(bh);
            if (i < 0) goto cleanup_and_exit;
        }
    next:
        if (++block >= nblocks) block = 0;
    } while (block != start);

    // The directory may have grown meanwhile.
    block = nblocks;
    nblocks = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
    if (block < nblocks) {
        // Only the new blocks are searched. If the directory grew from 4 to 6 blocks, block is 4
        // and start becomes 0, so the loop visits 4 and 5, wraps to 0 and ends.
        start = 0;
        goto restart;
    }
cleanup_and_exit:
    // ra_ptr already stands behind the buffer in use, so this drops the read-ahead references and
    // not the one being returned. Holes are null in the array, which brelse accepts.
    for (; ra_ptr < ra_max; ra_ptr++) brelse(bh_use[ra_ptr]);
    return ret;
}

}  // namespace

// Gives the buffer holding the entry, null when there is no such name, or an error pointer. The
// caller releases the buffer, and *res_dir is good for just that long.
buffer_head* ext4_find_entry(inode* dir, const qstr* d_name, ext4_dirent** res_dir) {
    super_block* sb = dir->i_sb;
    *res_dir = nullptr;
    if (d_name->len > EXT4_NAME_LEN) return nullptr;
    if (ext4_has_inline_data(dir)) {
        int has_inline = 1;
        buffer_head* bh = ext4_find_inline_entry(dir, d_name, res_dir, &has_inline);
        // The inline search clears has_inline when the entries are no longer in the inode, and the
        // search then goes on in blocks. While it is still set, its answer is final, null
        // included.
        if (has_inline) return bh;
    }
    u32 nblocks = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
    u32 start = EXT4_I(dir)->i_dir_start_lookup;
    const char* name = reinterpret_cast<const char*>(d_name->name);
    // Testing name[1] for zero recognises a lone "." and relies on the name being zero-terminated.
    // The two dot entries stand in front of the index in block 0, so they are searched for there
    // and not by hash.
    if (d_name->len <= 2 && name[0] == '.' && (name[1] == '.' || name[1] == 0)) {
        // "." and ".." live in block 0 only.
        start = 0;
        nblocks = nblocks ? 1 : 0;
    } else if (ext4_has_compat(sb, COMPAT_HASHED_DIRS) && ext4_test_inode_flag(dir, IFL_HASH_INDEXED)) {
        buffer_head* bh = ext4_dx_find_entry(dir, d_name, res_dir);
        // An unusable index does not make the lookup fail: the leaves hold ordinary entries and
        // are searched one after another.
        if (bh != ERR_PTR<buffer_head>(BAD_INDEX_ERR)) return bh;
    }
    return ext4_find_entry_linear(dir, d_name, res_dir, start, nblocks);
}

// ---- directory inode operations ----

namespace {

// A name that does not exist is no error: i stays null and d_splice_alias makes the dentry
// negative. Damage in the entry becomes -EIO, so it is not mistaken for an absent name.
dentry* ext4_lookup(inode* dir, dentry* d, unsigned int) {
    if (d->d_name.len > EXT4_NAME_LEN) return ERR_PTR<dentry>(-ENAMETOOLONG);
    ext4_dirent* de;
    buffer_head* bh = ext4_find_entry(dir, &d->d_name, &de);
    if (IS_ERR(bh)) return ERR_PTR<dentry>(PTR_ERR(bh));
    inode* i = nullptr;
    if (bh) {
        // The number is copied first, because de points into the buffer released on the next line.
        u32 ino = de->inode;
        brelse(bh);
        if (!ext4_valid_inum(dir->i_sb, ino)) {
            EXT4_ERROR_INODE(dir, "bad inode number: %u", ino);
            return ERR_PTR<dentry>(-EIO);
        }
        // An entry standing for the very directory that holds it would make the tree a loop.
        if (ino == dir->i_ino) {
            EXT4_ERROR_INODE(dir, "'%.*s' linked to parent dir", static_cast<int>(d->d_name.len), d->d_name.name);
            return ERR_PTR<dentry>(-EIO);
        }
        i = ext4_iget_normal(dir->i_sb, ino);
        // A name leading to a deleted inode is damage on the disk, so the caller gets -EIO.
        // -ESTALE would suggest an outdated handle that a new lookup might cure.
        if (i == ERR_PTR<inode>(-ESTALE)) {
            EXT4_ERROR_INODE(dir, "deleted inode referenced: %u", ino);
            return ERR_PTR<dentry>(-EIO);
        }
    }
    return d_splice_alias(i, d);
}

}  // namespace

// ---- writing directory blocks ----

void ext4_initialize_dirent_tail(buffer_head* bh, unsigned blocksize) {
    // Zeroing first gives the tail a zero inode and name length, so walkers take it for free space
    // and get_dirent_tail recognises it. The checksum itself is filled in later by
    // ext4_dirent_node_changed.
    auto* t = reinterpret_cast<ext4_dirent_csum_tail*>(bh->b_addr + blocksize - sizeof(ext4_dirent_csum_tail));
    memset(t, 0, sizeof(*t));
    t->det_rec_len = sizeof(ext4_dirent_csum_tail);
    t->det_reserved_ft = EXT4_FT_DIR_CSUM;
}

namespace {

// The writing side of ext4_dirent_csum_verify. It must run after the last change to the entries,
// and the tail must exist already: a block without one is left as it is, with a warning.
void ext4_dirent_csum_set(inode* dir, ext4_dirent* dirent) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return;
    ext4_dirent_csum_tail* t = get_dirent_tail(dir, dirent);
    if (!t) {
        warn_no_space_for_csum(dir);
        return;
    }
    unsigned size = static_cast<unsigned>(reinterpret_cast<char*>(t) - reinterpret_cast<char*>(dirent));
    t->det_checksum = ext4_chksum(EXT4_SB(dir->i_sb), EXT4_I(dir)->i_csum_seed, dirent, size);
}

}  // namespace

// The result is the number stored in an entry and also the index into ext4_filetype_table: S_IFDIR
// gives 2, and slot 2 is DT_DIR. Without the file-type feature the answer is 0, unknown.
u8 ext4_type_by_mode(super_block* sb, u16 mode) {
    if (!ext4_has_incompat(sb, INCOMPAT_FILETYPE)) return 0;
    switch (mode & S_IFMT) {
    case S_IFREG: return 1;
    case S_IFDIR: return 2;
    case S_IFCHR: return 3;
    case S_IFBLK: return 4;
    case S_IFIFO: return 5;
    case S_IFSOCK: return 6;
    case S_IFLNK: return 7;
    }
    return 0;
}

// Must follow the last change to the block, including the entries before the index: the sum starts
// at byte 0. That is why a new ".." inode in an indexed directory's root, set by
// ext4_rename_dir_finish, needs this call too.
void ext4_dx_csum_set(inode* dir, ext4_dirent* dirent) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return;
    int count_offset;
    dx_countlimit* c = get_dx_countlimit(dir, dirent, &count_offset);
    if (!c) {
        EXT4_ERROR_INODE(dir, "dir seems corrupt?  Run e2fsck -D.");
        return;
    }
    int limit = c->limit, count = c->count;
    if (count_offset + limit * 8 > static_cast<int>(dir->i_sb->s_blocksize) - static_cast<int>(sizeof(dx_tail))) {
        warn_no_space_for_csum(dir);
        return;
    }
    auto* t = reinterpret_cast<dx_tail*>(reinterpret_cast<dx_entry*>(c) + limit);
    t->dt_checksum = ext4_dx_csum(dir, dirent, count_offset, count, t);
}

// For leaf blocks, after a change and before the buffer is reported dirty. The sum has just been
// made from memory, so the block counts as verified and is not checked again on its next read.
void ext4_dirent_node_changed(inode* dir, buffer_head* bh) {
    ext4_dirent_csum_set(dir, reinterpret_cast<ext4_dirent*>(bh->b_addr));
    set_buffer_flag(bh, BUF_VERIFIED);
}

// A new zeroed block at the directory's end; the size grows by one block.
buffer_head* ext4_append(handle_t* handle, inode* dir, u32* block) {
    super_block* sb = dir->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    // The limit is in KiB and 0 means none. With a limit of 64, a directory of 60 KiB may still
    // grow by a 4 KiB block, and one of 64 KiB gets -ENOSPC.
    if (sbi->s_max_dir_size_kb && (dir->i_size >> 10) >= sbi->s_max_dir_size_kb)
        return ERR_PTR<buffer_head>(-ENOSPC);
    *block = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
    buffer_head* bh = ext4_getblk(handle, dir, *block, GET_BLOCKS_CREATE);
    if (IS_ERR(bh)) return bh;
    if (!bh) return ERR_PTR<buffer_head>(-EIO);
    // The buffer lock keeps others that take it from meeting the block half cleared while it
    // becomes up to date.
    lock_buffer(bh);
    memset(bh->b_addr, 0, sb->s_blocksize);
    set_buffer_flag(bh, BUF_UPTODATE);
    // A zeroed block has no valid checksum yet. Marking it verified keeps a reader from failing it
    // before the caller has filled it.
    set_buffer_flag(bh, BUF_VERIFIED);
    unlock_buffer(bh);
    dir->i_size += sb->s_blocksize;
    // The on-disk size follows at once, in the handle that allocated the block, so the journal
    // carries the block and the size together.
    EXT4_I(dir)->i_disksize = dir->i_size;
    int err = ext4_mark_inode_dirty(handle, dir);
    if (!err) err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        brelse(bh);
        ext4_std_error(sb, err);
        return ERR_PTR<buffer_head>(err);
    }
    return bh;
}

// The entry with room for a name of namelen bytes in the block, or
// -ENOSPC; -EEXIST when the name is there already.
int ext4_find_dest_de(inode* dir, buffer_head* bh, char* buf, int buf_size, const qstr* name, ext4_dirent** dest) {
    // The room a name needs is its header and bytes rounded up to 4: a 12-byte name takes 20. The
    // walk stops at the first entry that can give that much, so the test for an existing name
    // covers the entries up to that point.
    unsigned reclen = ext4_dir_rec_len(name->len);
    auto* de = reinterpret_cast<ext4_dirent*>(buf);
    // The last place where a record of reclen bytes could start. An entry beyond it has less than
    // that left in the buffer, so it need not be looked at.
    char* top = buf + buf_size - reclen;
    unsigned offset = 0;
    while (reinterpret_cast<char*>(de) <= top) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, buf, buf_size, offset)) return -EFSCORRUPTED;
        if (ext4_match(static_cast<int>(name->len), reinterpret_cast<const char*>(name->name), de)) return -EEXIST;
        unsigned nlen = de->inode ? ext4_dir_rec_len(de->name_len) : 0;
        unsigned rlen = de->rec_len;
        // A used entry can give away what its own name does not need. With rec_len 40 and a
        // five-byte name it uses 16 and has 24 to spare: enough for a 12-byte name (20), not for a
        // 20-byte one (28). An unused entry offers its whole length.
        if (rlen >= nlen + reclen) {
            *dest = de;
            return 0;
        }
        de = reinterpret_cast<ext4_dirent*>(reinterpret_cast<char*>(de) + rlen);
        offset += rlen;
    }
    return -ENOSPC;
}

// The entry must come from ext4_find_dest_de or be known to have room; nothing is tested here. A
// used entry is split and the new name takes its tail end, while an unused one is taken over with
// its rec_len unchanged.
void ext4_insert_dentry(inode* i, ext4_dirent* de, int buf_size, const qstr* name) {
    (void)buf_size;
    if (de->inode) {
        unsigned nlen = ext4_dir_rec_len(de->name_len);
        auto* de1 = reinterpret_cast<ext4_dirent*>(reinterpret_cast<char*>(de) + nlen);
        // The new record's length is derived from the old one before that is cut down. An entry of
        // 40 bytes that needs 16 becomes records of 16 and 24, and the sum stays 40, so the chain
        // still ends where it did.
        de1->rec_len = static_cast<u16>(de->rec_len - nlen);
        de->rec_len = static_cast<u16>(nlen);
        de = de1;
    }
    de->file_type = ext4_type_by_mode(i->i_sb, i->i_mode);
    de->inode = static_cast<u32>(i->i_ino);
    de->name_len = static_cast<u8>(name->len);
    memcpy(de->name, name->name, name->len);
}

namespace {

// A directory changed on a volume without hashed directories (the
// feature was turned off) loses its index mark: its index is stale now.
void ext4_update_dx_flag(inode* dir) {
    if (!ext4_has_compat(dir->i_sb, COMPAT_HASHED_DIRS)) ext4_clear_inode_flag(dir, IFL_HASH_INDEXED);
}

}  // namespace

// With de null the block is searched for room, and -ENOSPC comes back before anything is changed,
// so the caller can try another block. With de given, the caller vouches for the room and for the
// name being new. The reference on bh stays with the caller in either case.
int add_dirent_to_buf(handle_t* handle, const qstr* name, inode* dir, inode* i, ext4_dirent* de, buffer_head* bh) {
    unsigned blocksize = static_cast<unsigned>(dir->i_sb->s_blocksize);
    // The checksum tail is kept out of the range, or its unused-looking record could be taken for
    // free space and overwritten by a name.
    int buf_size = static_cast<int>(blocksize - ext4_leaf_tail_size(dir));
    if (!de) {
        int err = ext4_find_dest_de(dir, bh, bh->b_addr, buf_size, name, &de);
        if (err) return err;
    }
    int err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        ext4_std_error(dir->i_sb, err);
        return err;
    }
    {
        // The block scope ends the change object once entry and checksum agree, and before the
        // buffer is reported dirty.
        ext4_meta_change change(dir->i_sb, bh);
        ext4_insert_dentry(i, de, buf_size, name);
        ext4_dirent_node_changed(dir, bh);
    }
    dir->i_mtime = dir->i_ctime = ext4_current_time(dir);
    ext4_update_dx_flag(dir);
    // The version tells code that remembered a position in the directory that the records may have
    // moved.
    dir->i_version++;
    err = ext4_mark_inode_dirty(handle, dir);
    if (!err) err = ext4_handle_dirty_metadata(handle, dir, bh);
    if (err) ext4_std_error(dir->i_sb, err);
    return err;
}

namespace {

// Adds the name of the dentry for the inode to the directory.
int add_entry_to_dir(handle_t* handle, dentry* d, inode* i) {
    inode* dir = d->d_parent->d_inode;
    super_block* sb = dir->i_sb;
    const qstr* name = &d->d_name;
    if (!name->len) return -EINVAL;
    if (name->len > EXT4_NAME_LEN) return -ENAMETOOLONG;
    unsigned blocksize = static_cast<unsigned>(sb->s_blocksize);
    if (ext4_has_inline_data(dir)) {
        // 0: the directory became one block, where the name goes below.
        int ret = ext4_try_add_inline_entry(handle, d, i);
        // A positive result means the name went into the inode and is success for the caller.
        if (ret) return ret < 0 ? ret : 0;
    }
    bool dx_fallback = false;
    if (ext4_has_compat(sb, COMPAT_HASHED_DIRS) && ext4_test_inode_flag(dir, IFL_HASH_INDEXED)) {
        int ret = ext4_dx_add_entry(handle, name, dir, i);
        if (ret != BAD_INDEX_ERR) return ret;
        // An unusable index: the directory goes on as a linear one.
        ext4_clear_inode_flag(dir, IFL_HASH_INDEXED);
        dx_fallback = true;
        ret = ext4_mark_inode_dirty(handle, dir);
        if (ret) return ret;
    }
    u32 blocks = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
    // First fit over all blocks: -ENOSPC from one block leads to the next, while success or any
    // other error ends the search, -EEXIST among them.
    for (u32 block = 0; block < blocks; block++) {
        buffer_head* bh = ext4_read_dirblock(dir, block, DIRBLOCK_LEAF);
        if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
        int ret = add_dirent_to_buf(handle, name, dir, i, nullptr, bh);
        if (ret != -ENOSPC) {
            brelse(bh);
            return ret;
        }
        // The only block is full and the volume allows hashing, so the directory gets an index
        // instead of a second linear block. make_indexed_dir takes over bh, which is why it is not
        // released here. A directory that has just lost a bad index stays linear.
        if (blocks == 1 && !dx_fallback && ext4_has_compat(sb, COMPAT_HASHED_DIRS))
            return make_indexed_dir(handle, name, dir, i, bh);
        brelse(bh);
    }
    u32 block;
    buffer_head* bh = ext4_append(handle, dir, &block);
    if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
    auto* de = reinterpret_cast<ext4_dirent*>(bh->b_addr);
    {
        ext4_meta_change change(sb, bh);
        // The new block starts as one unused entry over everything but the tail, 4084 of 4096
        // bytes. It is handed to add_dirent_to_buf directly, so no search for room is needed.
        de->inode = 0;
        unsigned csum_size = ext4_leaf_tail_size(dir);
        de->rec_len = static_cast<u16>(blocksize - csum_size);
        if (csum_size) ext4_initialize_dirent_tail(bh, blocksize);
    }
    int ret = add_dirent_to_buf(handle, name, dir, i, de, bh);
    brelse(bh);
    // The name lies in a block of its own: syncing the file without a
    // journal writes the directory too.
    if (!ret) ext4_set_inode_state(i, IST_NEW_ENTRY);
    return ret;
}

// Without a journal nothing else carries a new name to the disk with the
// file: a file's fsync writes the directory holding it too, or a file that
// fsync returned for is unreachable after a power cut.
int ext4_add_entry(handle_t* handle, dentry* d, inode* i) {
    int ret = add_entry_to_dir(handle, d, i);
    if (!ret && !EXT4_SB(i->i_sb)->s_journal) ext4_set_inode_state(i, IST_NEW_ENTRY);
    return ret;
}

}  // namespace

// Removes an entry by its address, not by its name. The record before it absorbs its length: 16
// followed by a deleted 24 becomes 40, and ext4_find_dest_de can later give that space away. The
// first record has none before it, so it gets inode 0 and keeps its length. -ENOENT means de_del
// is not the start of any record in buf.
int ext4_generic_delete_entry(inode* dir, ext4_dirent* de_del, buffer_head* bh, char* buf, int buf_size) {
    ext4_dirent* pde = nullptr;
    auto* de = reinterpret_cast<ext4_dirent*>(buf);
    unsigned offset = 0;
    while (offset < static_cast<unsigned>(buf_size)) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, buf, buf_size, offset)) return -EFSCORRUPTED;
        if (de == de_del) {
            if (pde) pde->rec_len = static_cast<u16>(pde->rec_len + de->rec_len);
            else de->inode = 0;
            dir->i_version++;
            return 0;
        }
        offset += de->rec_len;
        pde = de;
        de = reinterpret_cast<ext4_dirent*>(reinterpret_cast<char*>(de) + de->rec_len);
    }
    return -ENOENT;
}

// "." takes 12 bytes. ".." takes either 12, or all that is left before the tail: 4096 - 12 - 12 =
// 4072 with a checksum. The returned pointer is the entry after "..", which is the place for
// further names when dotdot_to_end is false and the end of the usable area otherwise.
ext4_dirent* ext4_init_dot_dotdot(inode* i, ext4_dirent* de, unsigned blocksize, unsigned csum_size, u32 parent,
                                  bool dotdot_to_end) {
    de->inode = static_cast<u32>(i->i_ino);
    de->name_len = 1;
    de->rec_len = static_cast<u16>(ext4_dir_rec_len(1));
    de->name[0] = '.';
    de->file_type = ext4_type_by_mode(i->i_sb, S_IFDIR);
    de = ext4_next_entry(de, blocksize);
    de->inode = parent;
    de->rec_len = static_cast<u16>(dotdot_to_end ? blocksize - ext4_dir_rec_len(1) - csum_size : ext4_dir_rec_len(2));
    de->name_len = 2;
    de->name[0] = de->name[1] = '.';
    de->file_type = ext4_type_by_mode(i->i_sb, S_IFDIR);
    return ext4_next_entry(de, blocksize);
}

namespace {

// Removes the entry de_del from its block: it joins the entry before it,
// or becomes unused when it is the block's first.
int ext4_delete_entry(handle_t* handle, inode* dir, ext4_dirent* de_del, buffer_head* bh) {
    // As in ext4_find_entry, the inline variant clears has_inline when the entries have moved to a
    // block, and the removal then goes on in bh.
    if (ext4_has_inline_data(dir)) {
        int has_inline = 1;
        int err = ext4_delete_inline_entry(handle, dir, de_del, bh, &has_inline);
        if (has_inline) return err;
    }
    unsigned blocksize = static_cast<unsigned>(dir->i_sb->s_blocksize);
    int buf_size = static_cast<int>(blocksize - ext4_leaf_tail_size(dir));
    int err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        ext4_std_error(dir->i_sb, err);
        return err;
    }
    {
        ext4_meta_change change(dir->i_sb, bh);
        err = ext4_generic_delete_entry(dir, de_del, bh, bh->b_addr, buf_size);
        if (err) return err;
        ext4_dirent_node_changed(dir, bh);
    }
    err = ext4_handle_dirty_metadata(handle, dir, bh);
    if (err) ext4_std_error(dir->i_sb, err);
    return err;
}

constexpr unsigned LINK_COUNT_LIMIT = 65000;

bool is_dx(inode* dir) {
    return ext4_has_compat(dir->i_sb, COMPAT_HASHED_DIRS) && ext4_test_inode_flag(dir, IFL_HASH_INDEXED);
}

// An indexed directory stops counting near the limit: the step that would make 65000 sets the
// count to 1, which stands for "many". From then on each increment makes 2 and is turned back to
// 1. A normal directory starts at 2 and goes to 3, so it does not meet that case. The volume is
// marked as holding such directories.
void ext4_inc_count(inode* i) {
    inc_nlink(i);
    if (is_dx(i) && (i->i_nlink > LINK_COUNT_LIMIT - 1 || i->i_nlink == 2)) {
        set_nlink(i, 1);
        ext4_set_ro_compat(i->i_sb, RO_COMPAT_MANY_SUBDIRS);
    }
}

// A directory's count is not taken below 2 here, and the special value 1 stays 1. Other inodes
// lose a link each time.
void ext4_dec_count(inode* i) {
    if (!S_ISDIR(i->i_mode) || i->i_nlink > 2) drop_nlink(i);
}

// An indexed directory has no limit on subdirectories, because ext4_inc_count switches it to the
// uncounted state instead.
bool link_limit_reached(inode* i) { return !is_dx(i) && i->i_nlink >= LINK_COUNT_LIMIT; }

// A new inode that could not be given a name: it goes at its last put.
void discard_new_inode(handle_t* handle, inode* i) {
    clear_nlink(i);
    unlock_new_inode(i);
    ignore_result(ext4_mark_inode_dirty(handle, i));
    iput(i);
}

// Expects a new, still locked inode with one link and its operations set. On success the dentry
// takes over the inode reference; on failure the link is dropped, so the iput here deletes the
// inode. The caller must not touch the inode after an error.
int ext4_add_nondir(handle_t* handle, dentry* d, inode* i) {
    int err = ext4_add_entry(handle, d, i);
    if (!err) {
        err = ext4_mark_inode_dirty(handle, i);
        unlock_new_inode(i);
        d_instantiate(d, i);
        return err;
    }
    drop_nlink(i);
    unlock_new_inode(i);
    iput(i);
    return err;
}

// Credits of the namespace operations, from what each may dirty: the
// blocks of one change of a directory's or file's block map (`dirop_base`),
// an index that grows (8 more) and the records named beside them.
int dirop_base(const inode* dir) { return ext4_has_incompat(dir->i_sb, INCOMPAT_EXTENTS) ? 24 : 12; }
constexpr int DIROP_INDEX_EXTRA = 8;
int create_credits(const inode* dir) { return dirop_base(dir) + DIROP_INDEX_EXTRA + 3; }
int link_credits(const inode* dir) { return dirop_base(dir) + DIROP_INDEX_EXTRA + 1; }
int remove_credits(const inode* dir) { return dirop_base(dir); }
// With extents a plain rename reserves 2 * 24 + 8 + 2 = 58 blocks, for both directories' block
// maps and one growing index, and one leaving a whiteout 68. An exchange adds no name, yet it
// counts the index extra twice and comes to 66.
int rename_credits(const inode* dir, bool whiteout) {
    return 2 * dirop_base(dir) + DIROP_INDEX_EXTRA + 2 + (whiteout ? 6 + 4 : 0);
}
int exchange_credits(const inode* dir) { return 2 * dirop_base(dir) + 2 * DIROP_INDEX_EXTRA + 2; }
// A new inode put on the orphan list (a tmpfile, a slow link's first step).
constexpr int ORPHAN_INODE_CREDITS = 10;

// A directory that must be on disk when the operation returns.
void dir_sync(handle_t* handle, const inode* dir) {
    // The wish is recorded in the handle, so this has to be called before ext4_journal_stop.
    if (IS_DIRSYNC(dir) && ext4_handle_valid(handle)) handle->wants_sync = 1;
}

// Runs an operation that starts and stops its own handle again while it
// fails for want of space that the running transaction may give back.
template <typename Op>
int retry_on_enospc(const inode* dir, Op op) {
    // The operation must have undone its work and stopped its handle when it returns -ENOSPC:
    // freed space comes back through a commit, which cannot complete while a handle of the same
    // task is open. The counter lives across the rounds so that the retries can be limited.
    int retries = 0;
    int err;
    do {
        err = op();
    } while (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries));
    return err;
}

// A new named inode that is not a directory, set up by `init`.
template <typename Init>
int new_nondir(inode* dir, dentry* d, u16 mode, Init init) {
    return retry_on_enospc(dir, [&] {
        handle_t* handle = ext4_journal_start(dir, EXT4_HT_DIR, create_credits(dir));
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        inode* i = ext4_new_inode(handle, dir, mode, &d->d_name, 0);
        int err = static_cast<int>(PTR_ERR(i));
        if (!IS_ERR(i)) {
            // The inode gets its operations before ext4_add_nondir, because d_instantiate there
            // makes it reachable for others.
            init(i);
            err = ext4_add_nondir(handle, d, i);
            if (!err) dir_sync(handle, dir);
        }
        int err2 = ext4_journal_stop(handle);
        // The first error wins: a failure to stop the handle is reported when the operation itself
        // succeeded.
        return err ? err : err2;
    });
}

int ext4_create(inode* dir, dentry* d, u16 mode, bool) {
    return new_nondir(dir, d, mode, [](inode* i) {
        i->i_op = &ext4_file_inode_operations;
        i->i_fop = &ext4_file_operations;
        ext4_set_aops(i);
    });
}

int ext4_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev) {
    return new_nondir(dir, d, mode, [rdev](inode* i) {
        init_special_inode(i, i->i_mode, rdev);
        i->i_op = &ext4_special_inode_operations;
    });
}

// The first block of a new directory: "." and "..".
int ext4_init_new_dir(handle_t* handle, inode* dir, inode* i) {
    // A directory that may live in its inode is tried there first. -ENOSPC means it does not fit
    // and a block is used; any other result, success included, is final.
    if (ext4_test_inode_state(i, IST_MAY_INLINE)) {
        int err = ext4_try_create_inline_dir(handle, dir, i);
        if (err != -ENOSPC) return err;
    }
    unsigned blocksize = static_cast<unsigned>(dir->i_sb->s_blocksize);
    unsigned csum_size = ext4_leaf_tail_size(i);
    i->i_size = 0;
    u32 block;
    buffer_head* bh = ext4_append(handle, i, &block);
    if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
    {
        ext4_meta_change change(dir->i_sb, bh);
        ext4_init_dot_dotdot(i, reinterpret_cast<ext4_dirent*>(bh->b_addr), blocksize, csum_size,
                             static_cast<u32>(dir->i_ino), true);
        // The tail must exist before ext4_dirent_node_changed, which finds the place for the
        // checksum by recognising it.
        if (csum_size) ext4_initialize_dirent_tail(bh, blocksize);
        ext4_dirent_node_changed(i, bh);
    }
    // One link for the name in the parent and one for the directory's own ".".
    set_nlink(i, 2);
    int err = ext4_handle_dirty_metadata(handle, i, bh);
    brelse(bh);
    return err;
}

int ext4_mkdir(inode* dir, dentry* d, u16 mode) {
    // The new directory's ".." will be a link to dir, so the limit is tested on the parent before
    // anything is created.
    if (link_limit_reached(dir)) return -EMLINK;
    return retry_on_enospc(dir, [&] {
        handle_t* handle = ext4_journal_start(dir, EXT4_HT_DIR, create_credits(dir));
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        inode* i = ext4_new_inode(handle, dir, S_IFDIR | mode, &d->d_name, 0);
        int err = static_cast<int>(PTR_ERR(i));
        if (!IS_ERR(i)) {
            i->i_op = &ext4_dir_inode_operations;
            i->i_fop = &ext4_dir_operations;
            err = ext4_init_new_dir(handle, dir, i);
            if (!err) err = ext4_mark_inode_dirty(handle, i);
            // The name goes in last, when the new directory already has its dot entries. Until
            // then a failure needs nothing undone in the parent, and discard_new_inode drops the
            // child.
            if (!err) err = ext4_add_entry(handle, d, i);
            if (err) {
                discard_new_inode(handle, i);
            } else {
                // Counts the child's "..". The parent is written again afterwards, because
                // ext4_add_entry recorded it with the old count.
                ext4_inc_count(dir);
                ext4_update_dx_flag(dir);
                err = ext4_mark_inode_dirty(handle, dir);
                unlock_new_inode(i);
                d_instantiate(d, i);
                dir_sync(handle, dir);
            }
        }
        int err2 = ext4_journal_stop(handle);
        return err ? err : err2;
    });
}

int symlink_once(inode* dir, dentry* d, const char* symname, size_t len);

int ext4_symlink(inode* dir, dentry* d, const char* symname) {
    super_block* sb = dir->i_sb;
    // The length includes the terminating zero, so with 4096-byte blocks a target of 4095
    // characters is the longest accepted.
    size_t len = strlen(symname) + 1;
    if (len > sb->s_blocksize) return -ENAMETOOLONG;
    return retry_on_enospc(dir, [&] { return symlink_once(dir, d, symname, len); });
}

int symlink_once(inode* dir, dentry* d, const char* symname, size_t len) {
    // The block-map area holds 60 bytes. A target of 59 characters and its zero just fit there;
    // one of 60 characters needs a data block.
    const bool slow = len > sizeof(EXT4_I(dir)->i_data);
    // The slow case uses two handles: this small one covers the inode and its place on the orphan
    // list, and a second one, started after the target is written, covers the name.
    handle_t* handle = ext4_journal_start(dir, EXT4_HT_DIR, slow ? ORPHAN_INODE_CREDITS : create_credits(dir));
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    inode* i = ext4_new_inode(handle, dir, S_IFLNK | 0777, &d->d_name, 0);
    int err = static_cast<int>(PTR_ERR(i));
    if (IS_ERR(i)) goto out_stop;
    if (slow) {
        // A slow link: the target in a data block through the page cache,
        // written outside any handle (the write may wait for a commit).
        // Meanwhile the inode has no link and is an orphan: a crash
        // frees it.
        i->i_op = &ext4_symlink_inode_operations;
        ext4_set_aops(i);
        // The link goes before the inode joins the orphan list, because the clean-up at mount
        // deletes orphans with no links but merely truncates those that have one.
        drop_nlink(i);
        err = ext4_orphan_add(handle, i);
        int stop = ext4_journal_stop(handle);
        handle = nullptr;
        if (!err) err = stop;
        if (!err) err = page_symlink(i, symname, static_cast<int>(len));
        if (!err) err = filemap_write_and_wait(i->i_mapping);
        if (!err) {
            handle = ext4_journal_start(dir, EXT4_HT_DIR, link_credits(dir));
            if (IS_ERR(handle)) {
                err = static_cast<int>(PTR_ERR(handle));
                handle = nullptr;
            }
        }
        if (!err) {
            // The link comes back and the inode leaves the orphan list under the same handle that
            // adds the name below. After a crash the inode is therefore either an orphan or a
            // named link, not something in between.
            set_nlink(i, 1);
            err = ext4_orphan_del(handle, i);
        }
        if (err) {
            if (handle) ignore_result(ext4_journal_stop(handle));
            // With no links left, the iput deletes the inode and the block it may have got. The
            // handle is stopped before that, since the deletion starts work of its own.
            clear_nlink(i);
            unlock_new_inode(i);
            iput(i);
            return err;
        }
        EXT4_I(i)->i_disksize = i->i_size;
    } else {
        // A fast link: the target in the block-map area.
        ext4_clear_inode_flag(i, IFL_EXTENTS);
        memset(EXT4_I(i)->i_data, 0, sizeof(EXT4_I(i)->i_data));
        i->i_op = &ext4_fast_symlink_inode_operations;
        i->i_link = reinterpret_cast<char*>(EXT4_I(i)->i_data);
        memcpy(i->i_link, symname, len);
        // The size leaves out the zero that was copied with the text.
        i->i_size = static_cast<loff_t>(len - 1);
        EXT4_I(i)->i_disksize = i->i_size;
    }
    err = ext4_add_nondir(handle, d, i);
    if (!err) dir_sync(handle, dir);
out_stop:
    int err2 = ext4_journal_stop(handle);
    return err ? err : err2;
}

int ext4_link(dentry* old_dentry, inode* dir, dentry* d) {
    inode* i = old_dentry->d_inode;
    if (i->i_nlink >= LINK_COUNT_LIMIT) return -EMLINK;
    return retry_on_enospc(dir, [&] {
        handle_t* handle = ext4_journal_start(dir, EXT4_HT_DIR, link_credits(dir));
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        dir_sync(handle, dir);
        i->i_ctime = ext4_current_time(i);
        // The count and the reference for the new dentry are taken before the name goes in, so
        // that the name does not exist without its link. The failure path gives both back.
        ext4_inc_count(i);
        ihold(i);
        int err = ext4_add_entry(handle, d, i);
        if (!err) {
            err = ext4_mark_inode_dirty(handle, i);
            // A count of 1 after the increment means there was no link before: an unnamed file
            // from ext4_tmpfile is getting its first name and must leave the orphan list, or the
            // next mount would treat it as left over.
            if (i->i_nlink == 1) ignore_result(ext4_orphan_del(handle, i));
            d_instantiate(d, i);
        } else {
            drop_nlink(i);
            iput(i);
        }
        int err2 = ext4_journal_stop(handle);
        return err ? err : err2;
    });
}

// True when the directory holds nothing but "." and "..".
bool empty_dir(inode* i) {
    if (ext4_has_inline_data(i)) {
        int has_inline = 1;
        bool empty = empty_inline_dir(i, &has_inline);
        if (has_inline) return empty;
    }
    super_block* sb = i->i_sb;
    unsigned blocksize = static_cast<unsigned>(sb->s_blocksize);
    if (i->i_size < ext4_dir_rec_len(1) + ext4_dir_rec_len(2)) {
        EXT4_ERROR_INODE(i, "invalid size");
        return true;
    }
    // A test that cannot finish answers "not empty": removing the directory
    // would orphan whatever its unexamined blocks name.
    buffer_head* bh = ext4_read_dirblock(i, 0, DIRBLOCK_EITHER);
    if (IS_ERR(bh)) return false;
    auto* de = reinterpret_cast<ext4_dirent*>(bh->b_addr);
    ext4_dirent* de1 = ext4_next_entry(de, blocksize);
    auto* end0 = reinterpret_cast<u8*>(bh->b_addr) + blocksize;
    // "." then "..", each with the zero byte that follows a name in the record.
    bool dots = de->rec_len >= ext4_dir_rec_len(1) && reinterpret_cast<u8*>(de1) + ext4_dir_rec_len(2) <= end0 &&
                de->inode == i->i_ino && de->name_len == 1 && !memcmp(de->name, ".", 2) &&
                de1->inode && de1->name_len == 2 && !memcmp(de1->name, "..", 3);
    if (!dots) {
        ext4_warning(sb, "bad directory (dir #%lu) - no `.' or `..'", i->i_ino);
        brelse(bh);
        return false;
    }
    u64 offset = static_cast<u64>(de->rec_len) + de1->rec_len;
    de = ext4_next_entry(de1, blocksize);
    while (offset < static_cast<u64>(i->i_size)) {
        // The offset stands at a block boundary, so the next block replaces the finished one: with
        // 4096-byte blocks, an offset of 8192 reads block 2.
        if (!(offset & (blocksize - 1))) {
            brelse(bh);
            bh = ext4_read_dirblock(i, static_cast<u32>(offset >> sb->s_blocksize_bits), DIRBLOCK_EITHER);
            if (IS_ERR(bh)) return false;
            de = reinterpret_cast<ext4_dirent*>(bh->b_addr);
        }
        unsigned in_block = static_cast<unsigned>(offset & (blocksize - 1));
        if (ext4_check_dir_entry(i, nullptr, de, bh, bh->b_addr, static_cast<int>(blocksize), in_block)) {
            offset = (offset | (blocksize - 1)) + 1;  // the rest of this block cannot be walked
            continue;
        }
        // Unused records, checksum tails and the block-long entries of index nodes all have inode
        // 0 and do not count. In an index root the record of ".." spans the index, so the walk
        // above starts at block 1 there.
        if (de->inode) {
            brelse(bh);
            return false;
        }
        offset += de->rec_len;
        de = ext4_next_entry(de, blocksize);
    }
    brelse(bh);
    return true;
}

// Removes the dentry's name from dir (a directory only when it is empty);
// finish() then updates the inodes under the same handle.
template <typename Finish>
int remove_name(inode* dir, dentry* d, bool need_empty, Finish finish) {
    // The entry is found again here instead of relying on the dentry, and must still name the
    // dentry's inode; otherwise the answer is -EIO and nothing is changed. These tests run before
    // the handle starts, so a refusal costs no journal space.
    ext4_dirent* de;
    buffer_head* bh = ext4_find_entry(dir, &d->d_name, &de);
    if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
    if (!bh) return -ENOENT;
    inode* i = d->d_inode;
    int err = -EIO;
    handle_t* handle;
    if (de->inode != i->i_ino) goto out_brelse;
    err = -ENOTEMPTY;
    if (need_empty && !empty_dir(i)) goto out_brelse;
    handle = ext4_journal_start(dir, EXT4_HT_DIR, remove_credits(dir));
    if (IS_ERR(handle)) {
        err = static_cast<int>(PTR_ERR(handle));
        goto out_brelse;
    }
    dir_sync(handle, dir);
    err = ext4_delete_entry(handle, dir, de, bh);
    // Removing the name and lowering the link count share one handle, so a crash keeps both or
    // neither. finish is skipped when the entry could not be removed.
    if (!err) err = finish(handle, i);
    ignore_result(ext4_journal_stop(handle));
out_brelse:
    brelse(bh);
    return err;
}

int ext4_rmdir(inode* dir, dentry* d) {
    return remove_name(dir, d, true, [dir](handle_t* handle, inode* i) {
        // An empty directory has 2 links, or 1 when it once had too many subdirectories to count.
        // Any other value gets a warning and the removal goes on.
        if (i->i_nlink != 2 && i->i_nlink != 1)
            ext4_warning(i->i_sb, "empty directory has too many links (%d)", i->i_nlink);
        i->i_version++;
        clear_nlink(i);
        i->i_size = 0;
        // The inode has no name and no links now but may still be in use. The orphan list lets a
        // mount after a crash free it if its last put did not come.
        ignore_result(ext4_orphan_add(handle, i));
        i->i_ctime = dir->i_ctime = dir->i_mtime = ext4_current_time(i);
        ignore_result(ext4_mark_inode_dirty(handle, i));
        // The parent loses the link that the removed directory's ".." stood for.
        ext4_dec_count(dir);
        ext4_update_dx_flag(dir);
        return ext4_mark_inode_dirty(handle, dir);
    });
}

int ext4_unlink(inode* dir, dentry* d) {
    return remove_name(dir, d, false, [dir](handle_t* handle, inode* i) {
        dir->i_ctime = dir->i_mtime = ext4_current_time(dir);
        ext4_update_dx_flag(dir);
        ignore_result(ext4_mark_inode_dirty(handle, dir));
        // A name exists although the count is 0. Setting it to 1 lets the drop below end at 0
        // instead of wrapping around.
        if (!i->i_nlink) {
            ext4_warning(i->i_sb, "Deleting nonexistent file (%lu), %d", i->i_ino, i->i_nlink);
            set_nlink(i, 1);
        }
        drop_nlink(i);
        // The last name is gone, but an open file keeps its blocks until the final put; the orphan
        // list covers a crash in between.
        if (!i->i_nlink) ignore_result(ext4_orphan_add(handle, i));
        i->i_ctime = ext4_current_time(i);
        return ext4_mark_inode_dirty(handle, i);
    });
}

// The ".." entry of a directory's first block, with its buffer.
buffer_head* dotdot_entry(inode* i, ext4_dirent** res) {
    buffer_head* bh = ext4_read_dirblock(i, 0, DIRBLOCK_EITHER);
    if (IS_ERR(bh)) return bh;
    auto* de = reinterpret_cast<ext4_dirent*>(bh->b_addr);
    unsigned bs = static_cast<unsigned>(i->i_sb->s_blocksize);
    // The record of "." decides where ".." is read. It must leave at least 12 bytes of the block
    // for that entry, or the name test below would look past the buffer.
    if (de->rec_len < ext4_dir_rec_len(1) || de->rec_len > bs - ext4_dir_rec_len(2)) {
        brelse(bh);
        return ERR_PTR<buffer_head>(-EIO);
    }
    ext4_dirent* dd = ext4_next_entry(de, bs);
    if (dd->name_len != 2 || dd->name[0] != '.' || dd->name[1] != '.') {
        brelse(bh);
        return ERR_PTR<buffer_head>(-EIO);
    }
    *res = dd;
    return bh;
}

// A directory's link to its parent, as a rename finds and changes it: the
// ".." entry of its first block, or the word an inline directory keeps.
struct parent_link {
    // Held from ext4_rename_dir_prepare until the rename ends, since de points into it. The owner
    // of the parent_link releases it, also when prepare failed, because it may be set by then.
    buffer_head* bh = nullptr;
    ext4_dirent* de = nullptr;
    // Set when the parent's number is in the inode; bh and de stay null then. With neither bh nor
    // in_inode set, there is no parent link to change.
    bool in_inode = false;
};

// Reads the moved directory's parent link, which must name dir.
int ext4_rename_dir_prepare(inode* moved, inode* dir, parent_link* pl) {
    if (ext4_has_inline_data(moved)) {
        u32 parent;
        if (int err = ext4_inline_dir_parent(moved, &parent)) return err;
        pl->in_inode = true;
        return parent == dir->i_ino ? 0 : -EIO;
    }
    buffer_head* bh = dotdot_entry(moved, &pl->de);
    if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
    pl->bh = bh;
    // A ".." that does not name the directory holding the moved one is damage. The rename is
    // refused before anything is written.
    return pl->de->inode == dir->i_ino ? 0 : -EIO;
}

// Points the moved directory's parent link at its new parent.
int ext4_rename_dir_finish(handle_t* handle, inode* moved, parent_link* pl, inode* parent) {
    if (pl->in_inode) return ext4_set_inline_dir_parent(handle, moved, static_cast<u32>(parent->i_ino));
    int err = ext4_journal_get_write_access(handle, pl->bh);
    if (err) return err;
    {
        ext4_meta_change change(moved->i_sb, pl->bh);
        pl->de->inode = static_cast<u32>(parent->i_ino);
        // Block 0 of an indexed directory is the index root and has its checksum in the index
        // tail; a leaf has it in the entry tail. The wrong choice would leave a sum that fails on
        // the next read.
        if (is_dx(moved)) ext4_dx_csum_set(moved, reinterpret_cast<ext4_dirent*>(pl->bh->b_addr));
        else ext4_dirent_node_changed(moved, pl->bh);
    }
    return ext4_handle_dirty_metadata(handle, moved, pl->bh);
}

// Points an entry a lookup found in dir at inode i, with i's file type.
int ext4_setent(handle_t* handle, inode* dir, ext4_dirent* de, buffer_head* bh, inode* i) {
    int has_inline = ext4_has_inline_data(dir);
    int err = 0;
    if (has_inline) err = ext4_set_inline_entry_inode(handle, dir, de, bh, i, &has_inline);
    // Not an else: the inline call clears has_inline when the directory has moved to a block, and
    // the entry in bh is changed then.
    if (!has_inline) {
        err = ext4_journal_get_write_access(handle, bh);
        if (err) return err;
        ext4_meta_change change(dir->i_sb, bh);
        de->inode = static_cast<u32>(i->i_ino);
        // The new inode may be of another kind than the old one, as when a whiteout takes a file's
        // place, so the type stored beside the number has to follow.
        if (ext4_has_incompat(dir->i_sb, INCOMPAT_FILETYPE)) de->file_type = ext4_type_by_mode(dir->i_sb, i->i_mode);
        ext4_dirent_node_changed(dir, bh);
    }
    if (err) return err;
    dir->i_version++;
    dir->i_ctime = dir->i_mtime = ext4_current_time(dir);
    ignore_result(ext4_mark_inode_dirty(handle, dir));
    return has_inline ? 0 : ext4_handle_dirty_metadata(handle, dir, bh);
}

// The name's entry in dir, which must name i: its buffer, nullptr with
// *err set otherwise (-ENOENT when the entry is gone or names another).
buffer_head* find_named(inode* dir, dentry* d, inode* i, ext4_dirent** de, int* err) {
    buffer_head* bh = ext4_find_entry(dir, &d->d_name, de);
    if (IS_ERR(bh)) {
        *err = static_cast<int>(PTR_ERR(bh));
        return nullptr;
    }
    if (!bh || (*de)->inode != i->i_ino) {
        brelse(bh);
        *err = -ENOENT;
        return nullptr;
    }
    return bh;
}

// A whiteout left where a renamed name was: a character device with no
// permission bits and device 0, in the old directory.
inode* ext4_whiteout_for_rename(handle_t* handle, inode* dir, dentry* d) {
    // The inode comes back locked as new and with one link, which counts for the entry that will
    // name it. The caller unlocks and puts it, and drops the link if no entry takes it.
    inode* w = ext4_new_inode(handle, dir, S_IFCHR, &d->d_name, 0);
    if (IS_ERR(w)) return w;
    init_special_inode(w, w->i_mode, 0);
    w->i_op = &ext4_special_inode_operations;
    return w;
}

// A directory that gains (delta 1) or loses (-1) a subdirectory.
void ext4_update_dir_count(handle_t* handle, inode* dir, int delta) {
    if (delta > 0) ext4_inc_count(dir);
    else ext4_dec_count(dir);
    ignore_result(ext4_mark_inode_dirty(handle, dir));
}

// Swaps the inodes two names stand for (both must exist). A directory
// that changes parent takes one link of its old parent to the new one.
int ext4_cross_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    ext4_dirent *old_de, *new_de;
    parent_link old_pl, new_pl;
    handle_t* handle = nullptr;
    int err;
    buffer_head* new_bh = nullptr;
    buffer_head* old_bh = find_named(old_dir, old_dentry, old_inode, &old_de, &err);
    if (!old_bh) return err;
    new_bh = find_named(new_dir, new_dentry, new_inode, &new_de, &err);
    if (!new_bh) goto out;
    // Within one directory the parent links and the link counts stay as they are, so this part is
    // needed for two different parents only.
    if (old_dir != new_dir) {
        bool old_is_dir = S_ISDIR(old_inode->i_mode), new_is_dir = S_ISDIR(new_inode->i_mode);
        if (old_is_dir && (err = ext4_rename_dir_prepare(old_inode, old_dir, &old_pl))) goto out;
        if (new_is_dir && (err = ext4_rename_dir_prepare(new_inode, new_dir, &new_pl))) goto out;
        err = -EMLINK;
        // The limit matters where a directory is traded for something else and one side gains a
        // subdirectory. Two directories changing places leave both counts alone.
        if (old_is_dir && !new_is_dir && link_limit_reached(new_dir)) goto out;
        if (new_is_dir && !old_is_dir && link_limit_reached(old_dir)) goto out;
    }
    handle = ext4_journal_start(old_dir, EXT4_HT_DIR, exchange_credits(old_dir));
    if (IS_ERR(handle)) {
        err = static_cast<int>(PTR_ERR(handle));
        handle = nullptr;
        goto out;
    }
    dir_sync(handle, old_dir);
    dir_sync(handle, new_dir);
    // Both names are changed under one handle. A crash cannot leave one inode with two names and
    // the other with none.
    err = ext4_setent(handle, new_dir, new_de, new_bh, old_inode);
    if (!err) err = ext4_setent(handle, old_dir, old_de, old_bh, new_inode);
    if (err) goto out;
    old_inode->i_ctime = ext4_current_time(old_inode);
    new_inode->i_ctime = ext4_current_time(new_inode);
    ignore_result(ext4_mark_inode_dirty(handle, old_inode));
    ignore_result(ext4_mark_inode_dirty(handle, new_inode));
    if (old_pl.bh || old_pl.in_inode) {
        err = ext4_rename_dir_finish(handle, old_inode, &old_pl, new_dir);
        if (err) goto out;
    }
    if (new_pl.bh || new_pl.in_inode) {
        err = ext4_rename_dir_finish(handle, new_inode, &new_pl, old_dir);
        if (err) goto out;
    }
    // If a directory from old_dir trades places with a file from new_dir, new_dir gains one link
    // for the "..", and old_dir loses one.
    if (old_dir != new_dir && S_ISDIR(old_inode->i_mode) != S_ISDIR(new_inode->i_mode)) {
        inode* gains = S_ISDIR(old_inode->i_mode) ? new_dir : old_dir;
        ext4_update_dir_count(handle, gains, 1);
        ext4_update_dir_count(handle, gains == new_dir ? old_dir : new_dir, -1);
    }
out:
    brelse(old_pl.bh);
    brelse(new_pl.bh);
    brelse(old_bh);
    brelse(new_bh);
    if (handle) ignore_result(ext4_journal_stop(handle));
    return err;
}

// Everything that can refuse the move is looked at first: the old entry, the target, the link
// limit and the parent link. Then, under one handle, the new name is set, the old one removed or
// turned into a whiteout, and link counts and ".." follow. The new name precedes the removal of
// the old, so the inode is not without a name in between.
int ext4_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags) {
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    ext4_dirent* old_de;
    buffer_head* old_bh = ext4_find_entry(old_dir, &old_dentry->d_name, &old_de);
    if (IS_ERR(old_bh)) return static_cast<int>(PTR_ERR(old_bh));
    buffer_head* new_bh = nullptr;
    ext4_dirent* new_de = nullptr;
    parent_link pl;
    handle_t* handle = nullptr;
    inode* whiteout = nullptr;
    int err = -ENOENT;
    bool is_dir = S_ISDIR(old_inode->i_mode);
    if (!old_bh || old_de->inode != old_inode->i_ino) goto out;
    new_bh = ext4_find_entry(new_dir, &new_dentry->d_name, &new_de);
    if (IS_ERR(new_bh)) {
        err = static_cast<int>(PTR_ERR(new_bh));
        new_bh = nullptr;
        goto out;
    }
    if (new_bh && !new_inode) {
        brelse(new_bh);
        new_bh = nullptr;
    }
    // The copy renamed over a file gets its blocks before the old file goes.
    if (new_inode && !test_opt(old_dir->i_sb, MNT_NOAUTO_DA_ALLOC)) ignore_result(ext4_alloc_da_blocks(old_inode));
    if (is_dir) {
        if (new_inode) {
            err = -ENOTEMPTY;
            // A directory replaces another only if that one is empty. The parent's link limit is
            // not tested in this case, since one subdirectory takes the place of another.
            if (!empty_dir(new_inode)) goto out;
        } else if (new_dir != old_dir && link_limit_reached(new_dir)) {
            err = -EMLINK;
            goto out;
        }
        err = ext4_rename_dir_prepare(old_inode, old_dir, &pl);
        if (err) goto out;
    }
    // The whiteout's inode may want space the running transaction holds:
    // its creation starts over with a new handle then.
    err = retry_on_enospc(old_dir, [&] {
        // On success the handle is left open for the rest of the rename, and the exit path stops
        // it. A failed round stops it itself and sets it to null, so that the next round starts
        // anew and the exit path does not stop it twice.
        handle = ext4_journal_start(old_dir, EXT4_HT_DIR, rename_credits(old_dir, flags & RENAME_WHITEOUT));
        if (IS_ERR(handle)) {
            const int e = static_cast<int>(PTR_ERR(handle));
            handle = nullptr;
            return e;
        }
        if (!(flags & RENAME_WHITEOUT)) return 0;
        whiteout = ext4_whiteout_for_rename(handle, old_dir, old_dentry);
        if (!IS_ERR(whiteout)) return 0;
        const int e = static_cast<int>(PTR_ERR(whiteout));
        whiteout = nullptr;
        ignore_result(ext4_journal_stop(handle));
        handle = nullptr;
        return e;
    });
    if (err) goto out;
    dir_sync(handle, old_dir);
    dir_sync(handle, new_dir);
    if (whiteout) {
        // The old entry takes the whiteout before the new name goes in,
        // which may move the old directory's entries around.
        err = ext4_setent(handle, old_dir, old_de, old_bh, whiteout);
        if (err) goto out;
        ignore_result(ext4_mark_inode_dirty(handle, whiteout));
        brelse(old_bh);
        // The old entry now belongs to the whiteout, and its buffer is not needed any more. The
        // removal of the old name further down is skipped for the same reason.
        old_bh = nullptr;
    }
    if (!new_bh) {
        err = ext4_add_entry(handle, new_dentry, old_inode);
        if (err) goto out;
    } else {
        err = ext4_setent(handle, new_dir, new_de, new_bh, old_inode);
        if (err) goto out;
        brelse(new_bh);
        new_bh = nullptr;
    }
    old_inode->i_ctime = ext4_current_time(old_inode);
    ignore_result(ext4_mark_inode_dirty(handle, old_inode));
    if (!whiteout) {
        // The old name goes; when adding the new one moved entries around
        // (a split), it is looked up again.
        ext4_dirent* de2;
        // The pointer from the first lookup may be outdated, as the new name can have gone into
        // the same directory. The entry found now is deleted only if it still names the moved
        // inode. A failure gives a warning and the rename goes on, because the new name is already
        // in place.
        brelse(old_bh);
        old_bh = ext4_find_entry(old_dir, &old_dentry->d_name, &de2);
        if (IS_ERR_OR_NULL(old_bh) || de2->inode != old_inode->i_ino) {
            ext4_warning(old_dir->i_sb, "Deleting old file (%lu), %d, error=%d", old_dir->i_ino, old_dir->i_nlink,
                         IS_ERR(old_bh) ? static_cast<int>(PTR_ERR(old_bh)) : -ENOENT);
            if (IS_ERR(old_bh)) old_bh = nullptr;
        } else {
            int r = ext4_delete_entry(handle, old_dir, de2, old_bh);
            if (r)
                ext4_warning(old_dir->i_sb, "Deleting old file (%lu), %d, error=%d", old_dir->i_ino, old_dir->i_nlink,
                             r);
        }
    }
    if (new_inode) {
        // The replaced inode loses the link of its name. For a directory this leaves the count at
        // 2 at least, or at 1 if uncounted, so it is cleared further down.
        ext4_dec_count(new_inode);
        new_inode->i_ctime = ext4_current_time(new_inode);
    }
    old_dir->i_ctime = old_dir->i_mtime = ext4_current_time(old_dir);
    ext4_update_dx_flag(old_dir);
    if (is_dir) {
        err = ext4_rename_dir_finish(handle, old_inode, &pl, new_dir);
        if (err) goto out;
        // The moved directory's ".." has left old_dir. If it replaced a directory, new_dir's count
        // already fits; if not, new_dir gains a link below. For a move within one directory the
        // loss and the gain cancel out.
        ext4_dec_count(old_dir);
        if (new_inode) {
            clear_nlink(new_inode);
        } else {
            ext4_inc_count(new_dir);
            ext4_update_dx_flag(new_dir);
            ignore_result(ext4_mark_inode_dirty(handle, new_dir));
        }
    }
    ignore_result(ext4_mark_inode_dirty(handle, old_dir));
    if (new_inode) {
        ignore_result(ext4_mark_inode_dirty(handle, new_inode));
        // The replaced inode has lost its last name and follows the same path as an unlinked one.
        if (!new_inode->i_nlink) ignore_result(ext4_orphan_add(handle, new_inode));
    }
    err = 0;
out:
    if (whiteout) {
        // On failure the whiteout gives up its link, so the iput deletes it. On success the link
        // belongs to the old entry and just the reference is returned.
        if (err) drop_nlink(whiteout);
        unlock_new_inode(whiteout);
        iput(whiteout);
    }
    brelse(pl.bh);
    brelse(old_bh);
    brelse(new_bh);
    if (handle) ignore_result(ext4_journal_stop(handle));
    return err;
}

int ext4_rename2(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags) {
    // Unknown flags are refused instead of ignored. RENAME_NOREPLACE is accepted but not tested
    // further in this function or in ext4_rename, which replace an existing target; the caller has
    // to see to it.
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
    if (flags & RENAME_EXCHANGE) return ext4_cross_rename(old_dir, old_dentry, new_dir, new_dentry);
    return ext4_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

// A file without a name, on the orphan list until a link names it.
int ext4_tmpfile(inode* dir, dentry* d, u16 mode) {
    return retry_on_enospc(dir, [&] {
        handle_t* handle = ext4_journal_start(dir, EXT4_HT_DIR, ORPHAN_INODE_CREDITS);
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        inode* i = ext4_new_inode(handle, dir, mode, nullptr, 0);
        int err = static_cast<int>(PTR_ERR(i));
        if (!IS_ERR(i)) {
            i->i_op = &ext4_file_inode_operations;
            i->i_fop = &ext4_file_operations;
            ext4_set_aops(i);
            // d_tmpfile ties the inode to the dentry and takes its link away. It must come before
            // the orphan list, so that a crash finds an inode without links and deletes it.
            d_tmpfile(d, i);
            err = ext4_orphan_add(handle, i);
            if (!err) err = ext4_mark_inode_dirty(handle, i);
            unlock_new_inode(i);
        }
        int err2 = ext4_journal_stop(handle);
        return err ? err : err2;
    });
}

}  // namespace

// ---- the orphan list ----

// The head of the orphan chain, changed under the superblock buffer's
// lock: not under a write of it (see ext4_commit_super).
static void set_last_orphan(ext4_volume_info* sbi, u32 ino) {
    lock_buffer(sbi->s_sbh);
    sbi->s_es->s_last_orphan = ino;
    unlock_buffer(sbi->s_sbh);
}

// Inodes being truncated or deleted are chained from the superblock's last
// orphan through their deletion-time field, so that a mount after a crash
// finishes the job.
int ext4_orphan_add(handle_t* handle, inode* i) {
    super_block* sb = i->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_incore_inode* ei = EXT4_I(i);
    // A quick test without the lock, repeated under it below because another task may have put the
    // inode on the list in the meantime.
    if (is_bad_inode(i) || !list_empty(&ei->i_orphan)) return 0;
    int werr = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (werr) {
        ext4_std_error(sb, werr);
        return werr;
    }
    mutex_lock(&sbi->s_orphan_lock);
    if (!list_empty(&ei->i_orphan)) {
        mutex_unlock(&sbi->s_orphan_lock);
        return 0;
    }
    // An inode whose removal could only drop it from memory is still on
    // the disk's chain (its next link kept, or it is the head): chaining
    // it again would make the chain a loop.
    bool chain = (!ei->i_dtime || ei->i_dtime > sbi->s_es->s_inodes_count) &&
                 sbi->s_es->s_last_orphan != static_cast<u32>(i->i_ino);
    if (chain) {
        // The deletion time doubles as the link to the next orphan. With inode 12 at the head,
        // adding 30 stores 12 in inode 30 and makes 30 the head.
        ei->i_dtime = sbi->s_es->s_last_orphan;
        set_last_orphan(sbi, static_cast<u32>(i->i_ino));
    }
    // New inodes go to the front here as on the disk, so an inode's predecessor in memory is the
    // one whose link names it there. ext4_orphan_del relies on that.
    list_add(&ei->i_orphan, &sbi->s_orphan);
    mutex_unlock(&sbi->s_orphan_lock);
    if (!chain) return 0;
    int err = ext4_handle_dirty_super(handle, sb);
    int err2 = ext4_mark_inode_dirty(handle, i);
    if (!err) err = err2;
    if (err) {
        // Not recorded on the disk: not on the list either.
        mutex_lock(&sbi->s_orphan_lock);
        list_del_init(&ei->i_orphan);
        mutex_unlock(&sbi->s_orphan_lock);
        ext4_std_error(sb, err);
    }
    return err;
}

// Off the in-memory list only: the disk's chain keeps the inode for the
// next mount's clean-up (an eviction that could not finish).
void ext4_orphan_forget(inode* i) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    mutex_lock(&sbi->s_orphan_lock);
    list_del_init(&EXT4_I(i)->i_orphan);
    mutex_unlock(&sbi->s_orphan_lock);
}

int ext4_orphan_del(handle_t* handle, inode* i) {
    super_block* sb = i->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_incore_inode* ei = EXT4_I(i);
    if (list_empty(&ei->i_orphan)) return 0;
    bool own_handle = !handle;
    if (own_handle) {
        // The caller has no handle, so a small one is started. Three blocks may change: the
        // superblock, the predecessor's inode and this inode. If it cannot be started, the inode
        // still leaves the list in memory.
        handle = ext4_journal_start(i, EXT4_HT_INODE, 3);
        if (IS_ERR(handle)) handle = nullptr;
    }
    // The head may change: the superblock is declared first (a no-op
    // without a journal or a handle).
    if (handle && ext4_journal_get_write_access(handle, sbi->s_sbh)) {
        if (own_handle) ignore_result(ext4_journal_stop(handle));
        handle = nullptr;
        own_handle = false;
    }
    mutex_lock(&sbi->s_orphan_lock);
    // The link and the neighbour are read before list_del_init and the zeroing of i_dtime destroy
    // them.
    u32 next = ei->i_dtime;
    list_link* prev = ei->i_orphan.prev;
    list_del_init(&ei->i_orphan);
    if (!handle) {
        // Nothing can be written: the disk's chain keeps naming the inode
        // (the next mount finishes it), and its link stays as the disk has
        // it.
        mutex_unlock(&sbi->s_orphan_lock);
        return 0;
    }
    ei->i_dtime = 0;
    inode* prev_inode = nullptr;
    // Without a predecessor the inode is the head, and the superblock takes its link. With a chain
    // of 30, 12, 7, removing 30 makes 12 the head, while removing 12 stores 7 in inode 30.
    if (prev == &sbi->s_orphan) {
        set_last_orphan(sbi, next);
    } else {
        ext4_incore_inode* pei = container_of(prev, ext4_incore_inode, i_orphan);
        pei->i_dtime = next;
        prev_inode = &pei->vfs_inode;
    }
    mutex_unlock(&sbi->s_orphan_lock);
    int err = 0;
    if (handle) {
        err = prev_inode ? ext4_mark_inode_dirty(handle, prev_inode) : ext4_handle_dirty_super(handle, sb);
        int err2 = ext4_mark_inode_dirty(handle, i);
        if (!err) err = err2;
        if (own_handle) ignore_result(ext4_journal_stop(handle));
    }
    if (err) ext4_std_error(sb, err);
    return err;
}

// One inode of the chain, for the mount's clean-up. The chain lies on the
// disk and may be damaged: only an inode the bitmap says is in use, and
// that the clean-up can finish, is taken; anything else would free blocks
// another file now owns.
inode* ext4_orphan_get(super_block* sb, unsigned long ino) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    unsigned long max_ino = sbi->s_es->s_inodes_count;
    if (ino > max_ino) {
        ext4_warning(sb, "bad orphan ino %lu!  e2fsck was run?", ino);
        return ERR_PTR<inode>(-EIO);
    }
    // Inode numbers start at 1, hence the subtraction. With 8192 inodes in a group, number 8193 is
    // bit 0 of group 1. The range test above keeps the group inside the volume.
    u32 group = static_cast<u32>((ino - 1) / sbi->s_inodes_per_group);
    int bit = static_cast<int>((ino - 1) % sbi->s_inodes_per_group);
    buffer_head* bitmap_bh = ext4_read_inode_bitmap(sb, group);
    if (!bitmap_bh) {
        ext4_warning(sb, "inode bitmap error for orphan %lu", ino);
        return ERR_PTR<inode>(-EIO);
    }
    bool in_use = test_bit(bit, reinterpret_cast<unsigned long*>(bitmap_bh->b_addr));
    // The inode is read only if the bitmap says it is in use; a free one leaves i null and ends as
    // -EIO below.
    inode* i = in_use ? ext4_iget(sb, ino) : nullptr;
    // The inode must have something left to finish: no links, or a kind that can be truncated. Its
    // i_dtime must also be a possible inode number, because the clean-up follows it as the next
    // link.
    if (i && !IS_ERR(i) && (!i->i_nlink || ext4_can_truncate(i)) && EXT4_I(i)->i_dtime <= max_ino) {
        brelse(bitmap_bh);
        return i;
    }
    int err = IS_ERR(i) ? static_cast<int>(PTR_ERR(i)) : -EIO;
    ext4_warning(sb, "bad orphan inode %lu!  e2fsck was run?", ino);
    printk(KERN_WARNING "ext4_test_bit(bit=%d, block=%llu) = %d\n", bit,
           static_cast<unsigned long long>(bitmap_bh->b_blocknr), in_use ? 1 : 0);
    printk(KERN_WARNING "inode=%p\n", static_cast<void*>(i));
    if (i && !IS_ERR(i)) {
        printk(KERN_WARNING "is_bad_inode(inode)=%d\n", is_bad_inode(i) ? 1 : 0);
        printk(KERN_WARNING "NEXT_ORPHAN(inode)=%u\n", EXT4_I(i)->i_dtime);
        printk(KERN_WARNING "max_ino=%lu\n", max_ino);
        printk(KERN_WARNING "i_nlink=%u\n", i->i_nlink);
        // Putting an unlinked inode deletes it: it must free no blocks.
        if (!i->i_nlink) i->i_blocks = 0;
        iput(i);
    }
    brelse(bitmap_bh);
    return ERR_PTR<inode>(err);
}

// At mount: inodes left on the chain are deleted when they have no links,
// truncated to their size otherwise. A read-only mount still finishes what
// the crash interrupted (the disk must be writable), and stays read-only;
// true when it wrote a read-only volume so.
bool ext4_orphan_cleanup(super_block* sb, ext4_disk_super* es) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!es->s_last_orphan) return false;
    if (bdev_read_only(sb->s_bdev)) {
        ext4_msg(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
        return false;
    }
    if (!ext4_feature_set_ok(sb, false)) {
        ext4_msg(sb, KERN_INFO, "Skipping orphan cleanup due to unknown ROCOMPAT features");
        return false;
    }
    if (sbi->s_mount_state & STATE_ERROR) {
        // The chain itself may be what is damaged: fsck's job.
        if (!(sb->s_flags & MS_RDONLY)) {
            // On a writable mount the chain is given up. A read-only mount leaves the head alone
            // and returns without touching the volume.
            ext4_msg(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.\n");
            set_last_orphan(sbi, 0);
        }
        return false;
    }
    bool was_ro = sb->s_flags & MS_RDONLY;
    if (was_ro) {
        ext4_msg(sb, KERN_INFO, "orphan cleanup on readonly fs");
        // Freeing blocks needs the allocator a read-only mount leaves out.
        if (!sbi->s_group_info) {
            int err = ext4_mb_init(sb);
            if (err) {
                ext4_msg(sb, KERN_ERR, "no allocator for orphan cleanup: %d", err);
                return false;
            }
        }
        // Truncating and deleting need a writable filesystem, so the flag is lifted while the
        // chain is worked off and put back at the end.
        sb->s_flags &= ~MS_RDONLY;
    }
    sbi->s_mount_state |= STATE_ORPHAN;
    int nr_orphans = 0, nr_truncates = 0;
    // Counts the steps. A sound chain names each inode at most once, so more steps than the volume
    // has inodes prove a loop.
    u32 seen = 0;
    while (es->s_last_orphan) {
        u32 ino = es->s_last_orphan;
        if (++seen > es->s_inodes_count) {
            ext4_error(sb, "orphan list loops at inode %u", ino);
            set_last_orphan(sbi, 0);
            break;
        }
        inode* i = ext4_orphan_get(sb, ino);
        // Numbers below the first ordinary inode belong to the filesystem itself and must not be
        // truncated or deleted. A bad link also hides whatever follows it, so the chain is cut
        // here.
        if (IS_ERR(i) || ino < static_cast<u32>(sbi->s_first_ino)) {
            if (!IS_ERR(i)) iput(i);
            ext4_error(sb, "bad orphan inode %u", ino);
            set_last_orphan(sbi, 0);
            break;
        }
        // The inode has to be on the list in memory: ext4_orphan_del returns at once for one that
        // is not, and the head would not move on.
        list_add(&EXT4_I(i)->i_orphan, &sbi->s_orphan);
        if (i->i_nlink) {
            if (test_opt(sb, MNT_DEBUG))
                ext4_msg(sb, KERN_DEBUG, "%s: truncating inode %lu to %lld bytes", "ext4_orphan_cleanup", i->i_ino,
                         i->i_size);
            // ext4_truncate changes the block map and runs under the inode's mutex. Cached pages
            // past the size are dropped before the blocks behind them are freed.
            mutex_lock(&i->i_mutex);
            truncate_inode_pages(i->i_mapping, i->i_size);
            ignore_result(ext4_truncate(i));
            mutex_unlock(&i->i_mutex);
            ignore_result(ext4_orphan_del(nullptr, i));
            nr_truncates++;
        } else {
            if (test_opt(sb, MNT_DEBUG))
                ext4_msg(sb, KERN_DEBUG, "%s: deleting unreferenced inode %lu", "ext4_orphan_cleanup", i->i_ino);
            nr_orphans++;
        }
        iput(i);
        // A deleted inode left the chain in its eviction.
        if (es->s_last_orphan == ino) {
            ext4_error(sb, "orphan inode %u stays on the list", ino);
            set_last_orphan(sbi, 0);
        }
    }
    if (nr_orphans) ext4_msg(sb, KERN_INFO, "%d orphan inode%s deleted", nr_orphans, nr_orphans == 1 ? "" : "s");
    if (nr_truncates) ext4_msg(sb, KERN_INFO, "%d truncate%s cleaned up", nr_truncates, nr_truncates == 1 ? "" : "s");
    sbi->s_mount_state &= static_cast<u16>(~STATE_ORPHAN);
    // Gives a read-only mount its flag back. The return value tells the caller that the volume was
    // written all the same.
    if (was_ro) sb->s_flags |= MS_RDONLY;
    return was_ro;
}

// The calls the VFS makes on a directory inode. ext4_mkdir installs this table on a new directory
// before its name goes in.
const inode_operations ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .create = ext4_create,
    .link = ext4_link,
    .unlink = ext4_unlink,
    .symlink = ext4_symlink,
    .mkdir = ext4_mkdir,
    .rmdir = ext4_rmdir,
    .mknod = ext4_mknod,
    .rename2 = ext4_rename2,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .tmpfile = ext4_tmpfile,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
};

// For device nodes, pipes, sockets and whiteouts: attributes only. What opening one does is set by
// init_special_inode, which ext4_mknod calls just before it installs this table.
const inode_operations ext4_special_inode_operations = {
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
};
