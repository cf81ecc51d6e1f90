// ext4 directories: entry checks, reading directory blocks with their
// checksums, finding a name linearly or through the hashed index, and
// the name lookup of the directory inode operations.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ext4.h"
#include "namei_dx.h"

const u8 ext4_filetype_table[8] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK};

int __ext4_check_dir_entry(const char* function, unsigned line, inode* dir, file* f, ext4_dirent* de,
                           buffer_head* bh, char* buf, int size, unsigned offset) {
    const char* error_msg = nullptr;
    unsigned rlen = de->rec_len;
    if (rlen < ext4_dir_rec_len(1)) error_msg = "rec_len is smaller than minimal";
    else if (rlen % 4 != 0) error_msg = "rec_len % 4 != 0";
    else if (rlen < ext4_dir_rec_len(de->name_len)) error_msg = "rec_len is too small for name_len";
    else if (reinterpret_cast<char*>(de) - buf + rlen > static_cast<unsigned>(size))
        error_msg = "directory entry across range";
    else if (de->inode > EXT4_SB(dir->i_sb)->s_es->s_inodes_count)
        error_msg = "inode out of bounds";
    else
        return 0;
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

// ---- checksums ----

namespace {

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

bool ext4_dirent_csum_verify(inode* dir, ext4_dirent* dirent) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return true;
    ext4_dirent_csum_tail* t = get_dirent_tail(dir, dirent);
    if (!t) {
        warn_no_space_for_csum(dir);
        return false;
    }
    unsigned size = static_cast<unsigned>(reinterpret_cast<char*>(t) - reinterpret_cast<char*>(dirent));
    return t->det_checksum == ext4_chksum(EXT4_SB(dir->i_sb), EXT4_I(dir)->i_csum_seed, dirent, size);
}

namespace {

// The count/limit of an index block and its byte offset, or null when the
// block is neither a root nor a node.
dx_countlimit* get_dx_countlimit(inode* dir, ext4_dirent* dirent, int* offset) {
    unsigned bs = static_cast<unsigned>(dir->i_sb->s_blocksize);
    if (dirent->rec_len == bs) {
        *offset = 8;
    } else if (dirent->rec_len == 12) {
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
    if (count_offset + limit * 8 > static_cast<int>(dir->i_sb->s_blocksize) - static_cast<int>(sizeof(dx_tail))) {
        warn_no_space_for_csum(dir);
        return true;
    }
    // A count above the limit would sum past the entries; the index check
    // reports it.
    if (count > limit) return true;
    auto* t = reinterpret_cast<dx_tail*>(reinterpret_cast<dx_entry*>(c) + limit);
    return t->dt_checksum == ext4_dx_csum(dir, dirent, count_offset, count, t);
}

// ---- reading directory blocks ----

buffer_head* __ext4_read_dirblock(inode* dir, u32 block, dir_block_kind type, unsigned line) {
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
    if (ext4_has_compat(dir->i_sb, COMPAT_HASHED_DIRS) && ext4_test_inode_flag(dir, IFL_HASH_INDEXED) &&
        (block == 0 || dirent->rec_len == dir->i_sb->s_blocksize))
        is_dx_block = true;
    if (!is_dx_block && type == DIRBLOCK_INDEX) {
        ext4_error_inode(dir, "__ext4_read_dirblock", line, block, "directory leaf block found instead of index block");
        brelse(bh);
        return ERR_PTR<buffer_head>(-EIO);
    }
    if (!ext4_has_metadata_csum(dir->i_sb) || buffer_flag(bh, BUF_VERIFIED)) return bh;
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

bool ext4_match(int len, const char* name, ext4_dirent* de) {
    if (len != de->name_len || !de->inode) return false;
    return !memcmp(name, de->name, len);
}

}  // namespace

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
            if (__ext4_check_dir_entry("search_dir", __LINE__, dir, nullptr, de, bh, bh->b_addr,
                                       static_cast<int>(dir->i_sb->s_blocksize), offset))
                return -1;
            *res_dir = de;
            return 1;
        }
        if (reinterpret_cast<char*>(de) + 8 > dlimit) return -1;
        int de_len = de->rec_len;
        if (de_len <= 0) return -1;
        offset += de_len;
        de = reinterpret_cast<ext4_dirent*>(reinterpret_cast<char*>(de) + de_len);
    }
    return 0;
}

namespace {

bool is_dx_internal_node(inode* dir, u32 block, ext4_dirent* de) {
    super_block* sb = dir->i_sb;
    if (!ext4_has_compat(sb, COMPAT_HASHED_DIRS) || !ext4_test_inode_flag(dir, IFL_HASH_INDEXED)) return false;
    if (block == 0) return true;
    return de->inode == 0 && de->rec_len == sb->s_blocksize;
}

constexpr int NAMEI_RA_SIZE = 8;

buffer_head* ext4_find_entry_linear(inode* dir, const qstr* d_name, ext4_dirent** res_dir, u32 start_block,
                                    u32 nblocks_in) {
    super_block* sb = dir->i_sb;
    buffer_head* bh_use[NAMEI_RA_SIZE];
    buffer_head* ret = nullptr;
    u32 nblocks = nblocks_in;
    u32 block = start_block, start = start_block;
    int ra_max = 0, ra_ptr = 0;
    if (start >= nblocks) start = block = 0;
restart:
    do {
        if (ra_ptr >= ra_max) {
            ra_ptr = 0;
            u32 b = block;
            for (ra_max = 0; ra_max < NAMEI_RA_SIZE; ra_max++) {
                if (b >= nblocks || (ra_max && b == start)) break;
                buffer_head* bh = ext4_getblk(nullptr, dir, b++, 0);
                if (IS_ERR(bh)) {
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
        start = 0;
        goto restart;
    }
cleanup_and_exit:
    for (; ra_ptr < ra_max; ra_ptr++) brelse(bh_use[ra_ptr]);
    return ret;
}

}  // namespace

buffer_head* ext4_find_entry(inode* dir, const qstr* d_name, ext4_dirent** res_dir) {
    super_block* sb = dir->i_sb;
    *res_dir = nullptr;
    if (d_name->len > EXT4_NAME_LEN) return nullptr;
    u32 nblocks = static_cast<u32>(dir->i_size >> sb->s_blocksize_bits);
    u32 start = EXT4_I(dir)->i_dir_start_lookup;
    const char* name = reinterpret_cast<const char*>(d_name->name);
    if (d_name->len <= 2 && name[0] == '.' && (name[1] == '.' || name[1] == 0)) {
        // "." and ".." live in block 0 only.
        start = 0;
        nblocks = nblocks ? 1 : 0;
    } else if (ext4_has_compat(sb, COMPAT_HASHED_DIRS) && ext4_test_inode_flag(dir, IFL_HASH_INDEXED)) {
        buffer_head* bh = ext4_dx_find_entry(dir, d_name, res_dir);
        if (bh != ERR_PTR<buffer_head>(BAD_INDEX_ERR)) return bh;
    }
    return ext4_find_entry_linear(dir, d_name, res_dir, start, nblocks);
}

// ---- directory inode operations ----

namespace {

dentry* ext4_lookup(inode* dir, dentry* d, unsigned int) {
    if (d->d_name.len > EXT4_NAME_LEN) return ERR_PTR<dentry>(-ENAMETOOLONG);
    ext4_dirent* de;
    buffer_head* bh = ext4_find_entry(dir, &d->d_name, &de);
    if (IS_ERR(bh)) return ERR_PTR<dentry>(PTR_ERR(bh));
    inode* i = nullptr;
    if (bh) {
        u32 ino = de->inode;
        brelse(bh);
        if (ino > EXT4_SB(dir->i_sb)->s_es->s_inodes_count ||
            (ino < static_cast<u32>(EXT4_SB(dir->i_sb)->s_first_ino) && ino != EXT4_ROOT_INO)) {
            EXT4_ERROR_INODE(dir, "bad inode number: %u", ino);
            return ERR_PTR<dentry>(-EIO);
        }
        if (ino == dir->i_ino) {
            EXT4_ERROR_INODE(dir, "'%.*s' linked to parent dir", static_cast<int>(d->d_name.len), d->d_name.name);
            return ERR_PTR<dentry>(-EIO);
        }
        i = ext4_iget_normal(dir->i_sb, ino);
        if (i == ERR_PTR<inode>(-ESTALE)) {
            EXT4_ERROR_INODE(dir, "deleted inode referenced: %u", ino);
            return ERR_PTR<dentry>(-EIO);
        }
    }
    return d_splice_alias(i, d);
}

}  // namespace

const inode_operations ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .getattr = ext4_getattr,
};

const inode_operations ext4_special_inode_operations = {
    .getattr = ext4_getattr,
};
