// UDF symbolic links: the recorded path components turned back into a
// path when the link is read.
#include <asm/cacheflush.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>

#include "udf.h"

namespace {

// The components (len bytes at from) as a NUL-terminated path in out (a
// page); 0 or an error.
int components_to_path(super_block* sb, const u8* from, unsigned len, char* out) {
    // One byte of the page is held back for the terminating NUL.
    int room = PAGE_SIZE - 1;
    char* p = out;
    // A component is a 4-byte header, with type and identifier length first, then the identifier.
    // A tail shorter than a header ends the loop.
    for (unsigned k = 0; k + 4 <= len;) {
        u8 type = from[k], lci = from[k + 1];
        k += 4;
        switch (type) {
        case 1:
            // With an identifier, type 1 is skipped; without one it acts as type 2.
            if (lci) break;
            [[fallthrough]];
        case 2:
            if (room <= 0) return -ENAMETOOLONG;
            // A root component restarts the path, dropping whatever was built before it.
            p = out;
            *p++ = '/';
            room--;
            break;
        case 3:
            if (room < 3) return -ENAMETOOLONG;
            memcpy(p, "../", 3);
            p += 3;
            room -= 3;
            break;
        case 4:
            if (room < 2) return -ENAMETOOLONG;
            memcpy(p, "./", 2);
            p += 2;
            room -= 2;
            break;
        case 5: {
            // Only this case reads the identifier, so it must lie within len here. For other types
            // an overlong one just ends the loop.
            if (k + lci > len) return -EIO;
            // A name converts to at least 16 bytes of room or not at all.
            int n = udf_get_filename(sb, from + k, lci, reinterpret_cast<u8*>(p), room);
            if (!n && room < 16) return -ENAMETOOLONG;
            p += n;
            room -= n;
            if (room <= 0) return -ENAMETOOLONG;
            *p++ = '/';
            room--;
            break;
        }
        default: break;
        }
        k += lci;
    }
    // The last component's slash becomes the NUL: "../" and then "a/" give "../a". A lone "/" is
    // kept, and no components give an empty string.
    if (p - out > 1) p[-1] = 0;
    else *p = 0;
    return 0;
}

int udf_symlink_filler(file*, page* pg) {
    inode* i = static_cast<address_space*>(pg->mapping)->host;
    super_block* sb = i->i_sb;
    udf_inode* ui = UDF_I(i);
    char* out = static_cast<char*>(page_address(pg));
    buffer_head* bh = nullptr;
    int err = -ENAMETOOLONG;
    loff_t size = i_size_read(i);
    // Only block 0 is read below, so a longer target leaves with the preset -ENAMETOOLONG.
    if (size > static_cast<loff_t>(sb->s_blocksize)) goto out;
    {
        u32 pb = ui->alloc_kind == AD_IN_ICB ? 0 : udf_block_map(i, 0);
        down_read(&ui->i_data_sem);
        const u8* from;
        if (ui->alloc_kind == AD_IN_ICB) {
            from = ui->ext_area + ui->ea_len;
            // Embedded data ends after ad_len bytes, whatever size the inode claims.
            size = min<loff_t>(size, ui->ad_len);
        } else {
            // An unmapped block (0) ends in -EIO, like a failed read.
            bh = pb ? __bread_gfp(sb->s_bdev, pb, static_cast<unsigned>(sb->s_blocksize), 0) : nullptr;
            if (!bh) {
                up_read(&ui->i_data_sem);
                err = -EIO;
                goto out;
            }
            from = bh_data(bh);
        }
        err = components_to_path(sb, from, static_cast<unsigned>(size), out);
        // The source may be the inode's own area, so the lock covers the whole conversion.
        up_read(&ui->i_data_sem);
    }
out:
    // Failures come through here too, because the page must be unlocked either way.
    brelse(bh);
    flush_dcache_page(pg);
    if (err) SetPageFlag(pg, PG_error);
    else SetPageFlag(pg, PG_uptodate);
    unlock_page(pg);
    return err;
}

}  // namespace

const address_space_ops udf_symlink_aops = {
    .readpage = udf_symlink_filler,
};

const inode_operations udf_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
};
