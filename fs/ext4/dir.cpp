// Reading ext4 directories: in hash order through the index (positions
// are hashes, stable while entries come and go) or linearly (positions
// are byte offsets), and seeking in them.
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "inline.h"
#include "namei_dx.h"

namespace {

// Per open directory: the hash-ordered entries of the leaves read so far.
struct ext4_htree_dir_state {
    rbtree_root root;
    rbtree_node* curr_node;
    ext4_htree_fname* extra_fname;
    loff_t last_pos;
    u32 curr_hash;
    u32 curr_minor_hash;
    u32 next_hash;
};

// Positions are 32-bit hashes: the box has no 64-bit-cookie callers.
constexpr loff_t ext4_get_htree_eof() { return EXT4_HTREE_EOF_32BIT; }
loff_t hash2pos(u32 major, u32) { return major >> 1; }
u32 pos2maj_hash(loff_t pos) { return static_cast<u32>(pos << 1) & 0xFFFFFFFF; }
u32 pos2min_hash(loff_t) { return 0; }

bool is_dx_dir(inode* i) {
    super_block* sb = i->i_sb;
    if (ext4_has_compat(sb, COMPAT_HASHED_DIRS) &&
        (ext4_test_inode_flag(i, IFL_HASH_INDEXED) || (i->i_size >> sb->s_blocksize_bits) == 1 ||
         ext4_has_inline_data(i)))
        return true;
    return false;
}

void free_rb_tree_fname(rbtree_root* root) {
    rbtree_node* n = rb_first_postorder(root);
    while (n) {
        rbtree_node* next = rb_next_postorder(n);
        auto* fname = container_of(n, ext4_htree_fname, rb_hash);
        while (fname) {
            ext4_htree_fname* old = fname;
            fname = fname->next;
            kfree(old);
        }
        n = next;
    }
    root->top_node = nullptr;
}

ext4_htree_dir_state* ext4_htree_create_dir_info(loff_t pos) {
    auto* p = static_cast<ext4_htree_dir_state*>(kzalloc(sizeof(ext4_htree_dir_state), GFP_KERNEL));
    if (!p) return nullptr;
    p->curr_hash = pos2maj_hash(pos);
    p->curr_minor_hash = pos2min_hash(pos);
    return p;
}

// Hands a record (and its collision chain) to the reader: 1 when the
// reader refused.
int call_filldir(file* f, readdir_ctx* ctx, ext4_htree_fname* fname) {
    inode* i = file_inode(f);
    super_block* sb = i->i_sb;
    auto* info = static_cast<ext4_htree_dir_state*>(f->private_data);
    if (!fname) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%lu: comm %s: called with null fname?!?", "call_filldir", __LINE__,
                 i->i_ino, current->comm);
        return 0;
    }
    ctx->pos = hash2pos(fname->hash, fname->minor_hash);
    while (fname) {
        if (!dir_emit(ctx, fname->name, fname->name_len, fname->inode, get_dtype(sb, fname->file_type))) {
            info->extra_fname = fname;
            return 1;
        }
        fname = fname->next;
    }
    return 0;
}

int ext4_dx_readdir(file* f, readdir_ctx* ctx) {
    auto* info = static_cast<ext4_htree_dir_state*>(f->private_data);
    inode* i = file_inode(f);
    if (!info) {
        info = ext4_htree_create_dir_info(ctx->pos);
        if (!info) return -ENOMEM;
        f->private_data = info;
    }
    if (ctx->pos == ext4_get_htree_eof()) return 0;
    if (info->last_pos != ctx->pos) {
        free_rb_tree_fname(&info->root);
        info->curr_node = nullptr;
        info->extra_fname = nullptr;
        info->curr_hash = pos2maj_hash(ctx->pos);
        info->curr_minor_hash = pos2min_hash(ctx->pos);
    }
    if (info->extra_fname) {
        if (call_filldir(f, ctx, info->extra_fname)) goto finished;
        info->extra_fname = nullptr;
        goto next_node;
    } else if (!info->curr_node) {
        info->curr_node = rb_first(&info->root);
    }
    for (;;) {
        if (!info->curr_node || f->f_version != i->i_version) {
            info->curr_node = nullptr;
            free_rb_tree_fname(&info->root);
            f->f_version = i->i_version;
            int ret = ext4_htree_fill_tree(f, info->curr_hash, info->curr_minor_hash, &info->next_hash);
            if (ret < 0) {
                // Keep the place: the next call fails at once instead of
                // handing out the entries before the bad leaf again, which
                // would make a reader go round for ever.
                info->last_pos = ctx->pos;
                return ret;
            }
            if (ret == 0) {
                ctx->pos = ext4_get_htree_eof();
                break;
            }
            info->curr_node = rb_first(&info->root);
        }
        {
            auto* fname = container_of(info->curr_node, ext4_htree_fname, rb_hash);
            info->curr_hash = fname->hash;
            info->curr_minor_hash = fname->minor_hash;
            if (call_filldir(f, ctx, fname)) break;
        }
    next_node:
        info->curr_node = rb_next(info->curr_node);
        if (info->curr_node) {
            auto* fname = container_of(info->curr_node, ext4_htree_fname, rb_hash);
            info->curr_hash = fname->hash;
            info->curr_minor_hash = fname->minor_hash;
        } else {
            if (info->next_hash == ~0u) {
                ctx->pos = ext4_get_htree_eof();
                break;
            }
            // A damaged index can name a next leaf whose hashes lie
            // behind the ones read; refilling from there would go round
            // for ever.
            if (info->next_hash <= info->curr_hash) {
                EXT4_ERROR_FILE(f, 0, "directory index out of hash order at hash %u", info->curr_hash);
                ctx->pos = ext4_get_htree_eof();
                break;
            }
            info->curr_hash = info->next_hash;
            info->curr_minor_hash = 0;
        }
    }
finished:
    info->last_pos = ctx->pos;
    return 0;
}

int ext4_readdir(file* f, readdir_ctx* ctx) {
    inode* i = file_inode(f);
    super_block* sb = i->i_sb;
    unsigned bs = static_cast<unsigned>(sb->s_blocksize);
    // An inline directory on a volume with hashed directories is listed
    // in hash order too, so that a listing goes on from the same place
    // once names moved it to a block.
    if (is_dx_dir(i)) {
        int err = ext4_dx_readdir(f, ctx);
        if (err != BAD_INDEX_ERR) return err;
        // An unusable index: read the blocks in order from now on.
        EXT4_I(i)->i_flags &= ~IFL_HASH_INDEXED;
    }
    if (ext4_has_inline_data(i)) {
        int has_inline = 1;
        int err = ext4_read_inline_dir(f, ctx, &has_inline);
        if (has_inline) return err;
    }
    bool reported = false;
    unsigned offset = static_cast<unsigned>(ctx->pos & (bs - 1));
    while (ctx->pos < i->i_size) {
        struct ext4_map_blocks map;
        map.m_lblk = static_cast<u32>(ctx->pos >> sb->s_blocksize_bits);
        map.m_len = 1;
        int err = ext4_map_blocks(nullptr, i, &map, 0);
        buffer_head* bh = nullptr;
        if (err > 0) {
            // The directory's blocks are read through the device's cache:
            // read ahead there, a page at a time, through this open
            // file's window, unless the window already holds the page.
            file_ra_state* ra = &f->f_ra;
            const unsigned long index = static_cast<unsigned long>(map.m_pblk >> (PAGE_CACHE_SHIFT - sb->s_blocksize_bits));
            if (index < ra->win_start || index - ra->win_start >= ra->win_size)
                page_cache_sync_readahead(sb->s_bdev->bd_inode->i_mapping, ra, f, index, 1);
            ra->last_pos = static_cast<loff_t>(index) << PAGE_CACHE_SHIFT;
            bh = ext4_bread(nullptr, i, map.m_lblk, 0);
            if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
        }
        if (!bh) {
            if (!reported) {
                EXT4_ERROR_FILE(f, 0, "directory contains a hole at offset %llu",
                                static_cast<unsigned long long>(ctx->pos));
                reported = true;
            }
            if (ctx->pos > static_cast<loff_t>(i->i_blocks << 9)) break;
            ctx->pos += bs - offset;
            offset = 0;
            continue;
        }
        if (!buffer_flag(bh, BUF_VERIFIED)) {
            if (!ext4_dirent_csum_verify(i, reinterpret_cast<ext4_dirent*>(bh->b_addr))) {
                EXT4_ERROR_FILE(f, 0, "directory fails checksum at offset %llu",
                                static_cast<unsigned long long>(ctx->pos));
                ctx->pos += bs - offset;
                offset = 0;
                brelse(bh);
                continue;
            }
            set_buffer_flag(bh, BUF_VERIFIED);
        }
        // The block may have changed since the last call: resume at a
        // record boundary found from the block's start.
        if (f->f_version != i->i_version) {
            unsigned k;
            for (k = 0; k < bs && k < offset;) {
                auto* de = reinterpret_cast<ext4_dirent*>(bh->b_addr + k);
                if (de->rec_len < ext4_dir_rec_len(1)) break;
                k += de->rec_len;
            }
            offset = k;
            ctx->pos = (ctx->pos & ~static_cast<loff_t>(bs - 1)) | offset;
            f->f_version = i->i_version;
        }
        while (ctx->pos < i->i_size && offset < bs) {
            auto* de = reinterpret_cast<ext4_dirent*>(bh->b_addr + offset);
            if (__ext4_check_dir_entry("ext4_readdir", __LINE__, i, f, de, bh, bh->b_addr, static_cast<int>(bs),
                                       offset)) {
                ctx->pos = (ctx->pos | (bs - 1)) + 1;
                break;
            }
            offset += de->rec_len;
            if (de->inode) {
                if (!dir_emit(ctx, de->name, de->name_len, de->inode, get_dtype(sb, de->file_type))) {
                    brelse(bh);
                    return 0;
                }
            }
            ctx->pos += de->rec_len;
        }
        brelse(bh);
        offset = 0;
        // Let others at the directory between blocks; the version check
        // above finds a block changed meanwhile.
        if (ctx->pos < i->i_size) {
            mutex_unlock(&i->i_mutex);
            mutex_lock(&i->i_mutex);
            if (IS_DEADDIR(i)) return 0;
        }
    }
    return 0;
}

loff_t ext4_dir_llseek(file* f, loff_t offset, int whence) {
    inode* i = file_inode(f);
    if (is_dx_dir(i)) return generic_file_llseek_size(f, offset, whence, ext4_get_htree_eof(), ext4_get_htree_eof());
    return generic_file_llseek_size(f, offset, whence, i->i_sb->s_maxbytes, i_size_read(i));
}

int ext4_release_dir(inode*, file* f) {
    if (f->private_data) ext4_htree_free_dir_info(f->private_data);
    f->private_data = nullptr;
    return 0;
}

}  // namespace

void ext4_htree_free_dir_info(void* p) {
    auto* info = static_cast<ext4_htree_dir_state*>(p);
    free_rb_tree_fname(&info->root);
    kfree(info);
}

int ext4_htree_store_dirent(file* dir_file, u32 hash, u32 minor_hash, ext4_dirent* dirent) {
    auto* info = static_cast<ext4_htree_dir_state*>(dir_file->private_data);
    auto* nf = static_cast<ext4_htree_fname*>(kzalloc(sizeof(ext4_htree_fname) + dirent->name_len + 1, GFP_KERNEL));
    if (!nf) return -ENOMEM;
    nf->hash = hash;
    nf->minor_hash = minor_hash;
    nf->inode = dirent->inode;
    nf->name_len = dirent->name_len;
    nf->file_type = dirent->file_type;
    memcpy(nf->name, dirent->name, dirent->name_len);
    nf->name[dirent->name_len] = 0;
    rbtree_node** p = &info->root.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        auto* f = container_of(parent, ext4_htree_fname, rb_hash);
        if (nf->hash == f->hash && nf->minor_hash == f->minor_hash) {
            nf->next = f->next;
            f->next = nf;
            return 0;
        }
        if (nf->hash < f->hash || (nf->hash == f->hash && nf->minor_hash < f->minor_hash)) p = &(*p)->left;
        else p = &(*p)->right;
    }
    rb_link_node(&nf->rb_hash, parent, p);
    rb_insert_color(&nf->rb_hash, &info->root);
    return 0;
}

const file_operations ext4_dir_operations = {
    .llseek = ext4_dir_llseek,
    .read = generic_read_dir,
    .iterate = ext4_readdir,
    .unlocked_ioctl = ext4_ioctl,
    .release = ext4_release_dir,
    .fsync = ext4_sync_file,
};
