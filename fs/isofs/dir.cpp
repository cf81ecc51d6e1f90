// ISO 9660 directories: walking their records, listing them, and the plain
// and Acorn name mappings.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "isofs.h"

iso_directory_record* isofs_dir_record(inode* dir, unsigned long pos, iso_dir_cursor* c, u8* tmp, unsigned long* block,
                                       unsigned long* offset) {
    unsigned bits = dir->i_sb->s_blocksize_bits;
    unsigned bufsize = 1u << bits;
    unsigned long lblock = pos >> bits;
    unsigned off = pos & (bufsize - 1);
    if (!c->bh || c->lblock != lblock) {
        brelse(c->bh);
        c->bh = isofs_bread(dir, lblock);
        c->lblock = lblock;
        if (!c->bh) return static_cast<iso_directory_record*>(ERR_PTR(-ENXIO));
    }
    buffer_head* bh = c->bh;
    *block = bh->b_blocknr;
    *offset = off;
    auto* de = reinterpret_cast<iso_directory_record*>(bh_data(bh) + off);
    unsigned len = de->length;
    if (!len) return nullptr;
    if (off + len > bufsize) {
        // The record crosses into the next block.
        unsigned first = bufsize - off;
        memcpy(tmp, de, first);
        buffer_head* next = isofs_bread(dir, lblock + 1);
        if (!next) return static_cast<iso_directory_record*>(ERR_PTR(-EIO));
        memcpy(tmp + first, bh_data(next), len - first);
        brelse(next);
        de = reinterpret_cast<iso_directory_record*>(tmp);
    }
    if (len < sizeof(iso_directory_record) + de->name_len) {
        printk(KERN_NOTICE "iso9660: Corrupted directory entry in block %lu of inode %lu\n", lblock, dir->i_ino);
        return static_cast<iso_directory_record*>(ERR_PTR(-EIO));
    }
    return de;
}

int isofs_name_translate(const iso_directory_record* de, char* out, inode*) {
    const char* old = de->name;
    int len = de->name_len;
    int i;
    for (i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(old[i]);
        if (!c) break;
        if (c >= 'A' && c <= 'Z') c |= 0x20;
        // Drop a trailing ";1" (and a dot before it).
        if (c == '.' && i == len - 3 && old[i + 1] == ';' && old[i + 2] == '1') break;
        if (c == ';' && i == len - 2 && old[i + 1] == '1') break;
        if (c == ';' || c == '/') c = '.';
        out[i] = static_cast<char>(c);
    }
    return i;
}

int get_acorn_filename(const iso_directory_record* de, char* out, inode* i) {
    int std = iso_su_start(de);
    int retnamlen = isofs_name_translate(de, out, i);
    if (retnamlen == 0) return 0;
    if (de->length != 32 + std) return retnamlen;
    const u8* chr = reinterpret_cast<const u8*>(de) + std;
    if (memcmp(chr, "ARCHIMEDES", 10)) return retnamlen;
    if (*out == '_' && (chr[19] & 1)) *out = '!';
    if ((chr[12] & 0xF0) == 0xF0 && chr[13] == 0xFF && !(de->flags & ISO_FLAG_DIR)) {
        out[retnamlen] = ',';
        snprintf(out + retnamlen + 1, 4, "%3.3x", ((chr[12] & 0xF) << 8) | chr[11]);
        retnamlen += 4;
    }
    return retnamlen;
}

namespace {

// A name from the disc never carries a slash or a NUL: a program copying
// the listing would otherwise build a path from it that leaves the
// directory. Such bytes become '_' (in a copy when the name is the record's).
int safe_name(char* name, const char** p, int len) {
    if (len <= 0 || (!memchr(*p, '/', len) && !memchr(*p, 0, len))) return len;
    if (*p != name) {
        memcpy(name, *p, len);
        *p = name;
    }
    for (int k = 0; k < len; k++)
        if (name[k] == '/' || !name[k]) name[k] = '_';
    return len;
}

// The name a record lists under: Rock Ridge, Joliet, or the mapping;
// 0 for none (a relocated directory or no name), or an error.
int record_name(inode* dir, const iso_directory_record* de, char* name, const char** p) {
    isofs_sb_info* sbi = ISOFS_SB(dir->i_sb);
    *p = name;
    if (sbi->s_rock) {
        // -1: a relocated directory, listed where it belongs; an error
        // (a damaged entry) leaves the record unlisted and unfound.
        int len = get_rock_ridge_filename(de, name, dir);
        if (len < 0) return 0;
        if (len) return safe_name(name, p, len);
    }
    int len;
    if (sbi->s_joliet_level) {
        len = get_joliet_filename(de, reinterpret_cast<unsigned char*>(name), dir);
    } else if (sbi->s_mapping == 'a') {
        len = get_acorn_filename(de, name, dir);
    } else if (sbi->s_mapping == 'n') {
        len = isofs_name_translate(de, name, dir);
    } else {
        *p = de->name;
        len = de->name_len;
    }
    return safe_name(name, p, len);
}

int do_isofs_readdir(inode* dir, file* f, readdir_ctx* ctx, char* name, u8* tmp) {
    isofs_sb_info* sbi = ISOFS_SB(dir->i_sb);
    unsigned bits = dir->i_sb->s_blocksize_bits;
    unsigned long first_de_ino = 0;
    bool first_de = true;
    iso_dir_cursor cur;
    while (ctx->pos < dir->i_size) {
        unsigned long block, offset;
        iso_directory_record* de = isofs_dir_record(dir, static_cast<unsigned long>(ctx->pos), &cur, tmp, &block, &offset);
        if (!de) {
            // The rest of this sector holds no record.
            ctx->pos = (ctx->pos + ISOFS_BLOCK_SIZE) & ~static_cast<loff_t>(ISOFS_BLOCK_SIZE - 1);
            continue;
        }
        if (IS_ERR(de)) {
            // An unreadable block ends the listing; a corrupt record fails it.
            return PTR_ERR(de) == -ENXIO ? 0 : static_cast<int>(PTR_ERR(de));
        }
        u8 flags = iso_flags(sbi, de);
        if (first_de) {
            first_de_ino = (flags & ISO_FLAG_DIR) ? isofs_get_ino(isofs_dir_block(de), 0, bits)
                                                  : isofs_get_ino(block, offset, bits);
        }
        // The further records of a multi-extent file list under the first.
        if (flags & ISO_FLAG_MULTI) {
            first_de = false;
            ctx->pos += de->length;
            continue;
        }
        first_de = true;
        if (de->name_len == 1 && de->name[0] == 0) {
            if (!dir_emit(ctx, ".", 1, dir->i_ino, DT_DIR)) break;
            ctx->pos += de->length;
            continue;
        }
        if (de->name_len == 1 && de->name[0] == 1) {
            dentry* parent = dget_parent(f->f_path.dentry);
            u64 pino = parent->d_inode->i_ino;
            dput(parent);
            if (!dir_emit(ctx, "..", 2, pino, DT_DIR)) break;
            ctx->pos += de->length;
            continue;
        }
        if ((sbi->s_hide && (flags & ISO_FLAG_HIDDEN)) || (!sbi->s_showassoc && (flags & ISO_FLAG_ASSOC))) {
            ctx->pos += de->length;
            continue;
        }
        const char* p;
        int len = record_name(dir, de, name, &p);
        if (len > 0 && !dir_emit(ctx, p, len, first_de_ino, DT_UNKNOWN)) break;
        ctx->pos += de->length;
    }
    return 0;
}

int isofs_readdir(file* f, readdir_ctx* ctx) {
    inode* dir = file_inode(f);
    // A name buffer of 1024 bytes and a record buffer after it.
    auto* scratch = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!scratch) return -ENOMEM;
    int result = do_isofs_readdir(dir, f, ctx, scratch, reinterpret_cast<u8*>(scratch + 1024));
    kfree(scratch);
    return result;
}

}  // namespace

int isofs_lookup_name(inode* dir, const iso_directory_record* de, char* name, const char** p) {
    return record_name(dir, de, name, p);
}

const file_operations isofs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = isofs_readdir,
};
