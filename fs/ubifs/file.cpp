// UBIFS file data: reading pages from data nodes, and the operation tables
// of regular files and symbolic links.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include <asm/cacheflush.h>

#include "ubifs.h"

// A page with no data node on flash (a hole or past the end of file).
constexpr unsigned PG_checked = PG_owner_priv_1;

static int read_block(inode* i, void* addr, u32 block, ubifs_data_node* dn) {
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_key key;
    data_key_init(&key, i->i_ino, block);
    int err = ubifs_tnc_locate(c, &key, dn, nullptr, nullptr);
    if (err) {
        if (err == -ENOENT) memset(addr, 0, UBIFS_BLOCK_SIZE);
        return err;
    }
    ubifs_assert(dn->ch.sqnum > ubifs_inode_of(i)->creat_sqnum);
    int len = static_cast<int>(dn->size);
    int out_len = UBIFS_BLOCK_SIZE;
    if (len <= 0 || len > UBIFS_BLOCK_SIZE) goto dump;
    {
        int dlen = static_cast<int>(dn->ch.len) - UBIFS_DATA_NODE_SZ;
        err = ubifs_decompress(dn->data, dlen, addr, &out_len, dn->compr_type);
        if (err || len != out_len) goto dump;
    }
    if (len < UBIFS_BLOCK_SIZE) memset(static_cast<u8*>(addr) + len, 0, UBIFS_BLOCK_SIZE - len);
    return 0;

dump:
    ubifs_err(c, "bad data node (block %u, inode %lu)", block, i->i_ino);
    ubifs_dump_node(c, dn);
    return -EINVAL;
}

static int do_readpage(page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    loff_t i_size = i_size_read(i);
    u32 block = static_cast<u32>(p->index);
    u32 beyond = static_cast<u32>((i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    void* addr = page_address(p);
    int err = 0;
    ubifs_assert(!PageFlag(p, PG_checked) && !PageFlag(p, PG_private));

    if (block >= beyond) {
        SetPageFlag(p, PG_checked);
        memset(addr, 0, PAGE_SIZE);
        goto out;
    }
    {
        auto* dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
        if (!dn) {
            err = -ENOMEM;
            goto error;
        }
        err = read_block(i, addr, block, dn);
        if (err == -ENOENT) {
            SetPageFlag(p, PG_checked);
            err = 0;
        } else if (!err && block + 1 == beyond) {
            // Data past the end of file from an older node is never shown.
            int tail = static_cast<int>(i_size & (UBIFS_BLOCK_SIZE - 1));
            int dlen = static_cast<int>(dn->size);
            if (tail && dlen > tail) memset(static_cast<u8*>(addr) + tail, 0, dlen - tail);
        }
        kfree(dn);
        if (err) goto error;
    }
out:
    SetPageFlag(p, PG_uptodate);
    ClearPageFlag(p, PG_error);
    flush_dcache_page(p);
    return 0;

error:
    ubifs_err(ubifs_sb_info(i->i_sb), "cannot read page %lu of inode %lu, error %d", p->index, i->i_ino, err);
    ClearPageFlag(p, PG_uptodate);
    SetPageFlag(p, PG_error);
    flush_dcache_page(p);
    return err;
}

static int ubifs_readpage(file*, page* p) {
    ignore_result(do_readpage(p));
    unlock_page(p);
    return 0;
}

static int ubifs_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    ubifs_inode* ui = ubifs_inode_of(i);
    mutex_lock(&ui->ui_mutex);
    generic_fillattr(i, stat);
    stat->blksize = UBIFS_BLOCK_SIZE;
    stat->size = ui->ui_size;
    // Regular files report the blocks their size needs: data on flash is
    // compressed, so the real count is unknown.
    if (S_ISREG(i->i_mode)) stat->blocks = (i->i_size + 511) >> 9;
    else stat->blocks = 0;
    mutex_unlock(&ui->ui_mutex);
    return 0;
}

static const char* ubifs_follow_link(dentry* d, void**) {
    return static_cast<const char*>(ubifs_inode_of(d->d_inode)->data);
}

const address_space_ops ubifs_file_address_operations = {
    .readpage = ubifs_readpage,
};

const file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .read_iter = generic_file_read_iter,
    .unlocked_ioctl = ubifs_ioctl,
    .mmap = generic_file_mmap,
    .splice_read = generic_file_splice_read,
};

const inode_operations ubifs_file_inode_operations = {
    .getattr = ubifs_getattr,
};

const inode_operations ubifs_symlink_inode_operations = {
    .follow_link = ubifs_follow_link,
    .readlink = generic_readlink,
    .getattr = ubifs_getattr,
};
