// FAT directories: stepping through 32-byte entries, short and long names
// in the user's character set, listing, and the searches by name, short
// name and ".." that lookups build on.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fat.h"
#include <ulvek/export.h>

namespace {

// A long name's units fill the first 522 bytes of the name buffer (261
// units); its conversion goes into the rest.
constexpr int FAT_LONGNAME_OFF = 522;

// Reads the whole cluster ahead when a directory enters it.
void fat_dir_readahead(inode* dir, sector_t iblock, sector_t phys) {
    super_block* sb = dir->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    if ((iblock & (sbi->sec_per_clus - 1)) || sbi->sec_per_clus == 1) return;
    if (!is_fat32(sbi) && dir->i_ino == MSDOS_ROOT_INO) return;
    buffer_head* bh = __find_get_block(sb->s_bdev, phys, sb->s_blocksize);
    if (!bh || !buffer_uptodate(bh))
        for (unsigned k = 0; k < sbi->sec_per_clus; k++) __breadahead(sb->s_bdev, phys + k, sb->s_blocksize);
    brelse(bh);
}

// The entry at *pos, reading its block; -1 at the directory's end.
int fat__get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_record** de) {
    super_block* sb = dir->i_sb;
    brelse(*bh);
    *bh = nullptr;
    for (;;) {
        sector_t iblock = *pos >> sb->s_blocksize_bits;
        sector_t phys;
        unsigned long mapped_blocks;
        int err = fat_bmap(dir, iblock, &phys, &mapped_blocks, 0);
        if (err || !phys) return -1;
        fat_dir_readahead(dir, iblock, phys);
        *bh = __bread(sb->s_bdev, phys, sb->s_blocksize);
        if (*bh) break;
        fat_msg_ratelimit(sb, KERN_ERR, "Directory bread(block %llu) failed", static_cast<unsigned long long>(phys));
        // Skip this block.
        *pos = (iblock + 1) << sb->s_blocksize_bits;
    }
    unsigned offset = *pos & (sb->s_blocksize - 1);
    *pos += sizeof(fat_dir_record);
    *de = reinterpret_cast<fat_dir_record*>(bh_data(*bh) + offset);
    return 0;
}

int fat_get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_record** de) {
    // Fast path: the next entry in the held block.
    if (*bh && *de &&
        reinterpret_cast<u8*>(*de) - bh_data(*bh) <
            static_cast<long>(dir->i_sb->s_blocksize) - static_cast<long>(sizeof(fat_dir_record))) {
        *pos += sizeof(fat_dir_record);
        (*de)++;
        return 0;
    }
    return fat__get_entry(dir, pos, bh, de);
}

// Unicode units to the I/O character set: ":xxxx" (uni_xlate) or "?" for
// what it cannot express; always NUL-terminated.
int uni16_to_x8(super_block* sb, unsigned char* ascii, const u16* uni, int len, nls_charset* nls) {
    const u16* ip = uni;
    unsigned char* op = ascii;
    int uni_xlate = MSDOS_SB(sb)->options.unicode_xlate;
    while (*ip && ((len - NLS_MAX_CHARSET_SIZE) > 0)) {
        u16 ec = *ip++;
        int charlen = nls->uni2char(ec, op, NLS_MAX_CHARSET_SIZE);
        if (charlen > 0) {
            op += charlen;
            len -= charlen;
        } else if (uni_xlate) {
            *op++ = ':';
            for (int k = 3; k >= 0; k--) *op++ = "0123456789abcdef"[(ec >> (4 * k)) & 0xF];
            len -= 5;
        } else {
            *op++ = '?';
            len--;
        }
    }
    if (*ip) fat_msg(sb, KERN_WARNING, "filename was truncated while converting.");
    *op = 0;
    return static_cast<int>(op - ascii);
}

int fat_uni_to_x8(super_block* sb, const u16* uni, unsigned char* buf, int size) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    if (sbi->options.utf8) {
        int len = 0;
        while (len < size && uni[len]) len++;
        int n = utf16s_to_utf8s(uni, len, UTF16_HOST_ENDIAN, buf, size - 1);
        buf[n] = 0;
        return n;
    }
    return uni16_to_x8(sb, buf, uni, size, sbi->nls_io);
}

int fat_short2uni(nls_charset* t, const unsigned char* c, int clen, u16* uni) {
    int charlen = t->char2uni(c, clen, uni);
    if (charlen < 0) {
        *uni = 0x003F;  // a question mark
        charlen = 1;
    }
    return charlen;
}

int fat_short2lower_uni(nls_charset* t, const unsigned char* c, int clen, u16* uni) {
    unsigned char nc = t->charset2lower[*c];
    if (!nc) nc = *c;
    int charlen = t->char2uni(&nc, 1, uni);
    if (charlen < 0) {
        *uni = 0x003F;
        charlen = 1;
    } else if (charlen <= 1) {
        charlen = t->char2uni(c, clen, uni);  // multi-byte: as stored
        if (charlen < 0) {
            *uni = 0x003F;
            charlen = 1;
        } else if (charlen == 1) {
            t->char2uni(&nc, 1, uni);
        }
    }
    return charlen;
}

int fat_shortname2uni(nls_charset* nls, const unsigned char* buf, int buf_size, u16* uni_buf, unsigned short opt, int lower) {
    if (opt & VFAT_SFN_DISPLAY_LOWER) return fat_short2lower_uni(nls, buf, buf_size, uni_buf);
    if (opt & VFAT_SFN_DISPLAY_WIN95) return fat_short2uni(nls, buf, buf_size, uni_buf);
    if (opt & VFAT_SFN_DISPLAY_WINNT) {
        if (lower) return fat_short2lower_uni(nls, buf, buf_size, uni_buf);
        return fat_short2uni(nls, buf, buf_size, uni_buf);
    }
    return fat_short2uni(nls, buf, buf_size, uni_buf);
}

unsigned char fat_tolower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// One part of a short name (base or extension) as shown: its characters
// into uni from j on and, for msdos, its bytes into out from i on; name_len
// and uni_len end after the last character that is not a space.
struct short_part {
    nls_charset* nls;
    unsigned short opt;
    bool isvfat, nocase;
    const unsigned char* work;
    u16* uni;
    unsigned char* out;
    int i = 0, j = 0, name_len = 0, uni_len = 0;

    void parse(int s, int end, int lower) {
        while (s < end) {
            unsigned char c = work[s];
            if (!c) break;
            int chl = fat_shortname2uni(nls, &work[s], end - s, &uni[j++], opt, lower);
            if (chl <= 1) {
                if (!isvfat) out[i] = nocase ? c : fat_tolower(c);
                s++;
                i++;
                if (c != ' ') {
                    name_len = i;
                    uni_len = j;
                }
                continue;
            }
            // A character of several bytes stays whole.
            uni_len = j;
            int n = min(chl, end - s);
            if (!isvfat) memcpy(out + i, work + s, n);
            s += n;
            i += n;
            name_len = i;
        }
    }
};

// The shown form of a short entry into `name` (FAT_MAX_SHORT_SIZE bytes);
// 0 when there is nothing to show.
int fat_parse_short(super_block* sb, const fat_dir_record* de, unsigned char* name, int dot_hidden) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    int isvfat = sbi->options.isvfat;
    int nocase = sbi->options.nocase;
    unsigned short opt_shortname = sbi->options.shortname;
    nls_charset* nls_disk = sbi->nls_disk;
    u16 uni_name[14];
    unsigned char work[MSDOS_NAME];
    unsigned char* ptname = name;
    int dotoffset = 0;

    if (!isvfat && dot_hidden && (de->attr & ATTR_HIDDEN)) {
        *ptname++ = '.';
        dotoffset = 1;
    }
    memcpy(work, de->name, sizeof(work));
    if (work[0] == 0x05) work[0] = 0xE5;  // a name starting with 0xE5 is stored with 0x05

    short_part part = {nls_disk, opt_shortname, isvfat != 0, nocase != 0, work, uni_name, ptname};
    part.parse(0, 8, de->lcase & CASE_LOWER_BASE);
    part.i = part.name_len;
    part.j = part.uni_len;
    fat_short2uni(nls_disk, reinterpret_cast<const unsigned char*>("."), 1, &uni_name[part.j++]);
    if (!isvfat) ptname[part.i] = '.';
    part.i++;
    part.parse(8, MSDOS_NAME, de->lcase & CASE_LOWER_EXT);
    int name_len = part.name_len, uni_len = part.uni_len;
    if (name_len > 0) {
        name_len += dotoffset;
        if (sbi->options.isvfat) {
            uni_name[uni_len] = 0;
            name_len = fat_uni_to_x8(sb, uni_name, name, FAT_MAX_SHORT_SIZE);
        }
    }
    return name_len;
}

enum { PARSE_INVALID = 1, PARSE_NOT_LONGNAME, PARSE_EOF };

// Collects a long name's slots (units into `unicode`, taken on first use);
// the slot count, or one of the PARSE_* results, or -ENOMEM.
int fat_parse_long(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_record** de, u16** unicode,
                   unsigned char* nr_slots) {
    fat_lfn_record* ds;
    unsigned char id, slot, slots, alias_checksum;
    if (!*unicode) {
        *unicode = static_cast<u16*>(kmalloc(FAT_NAME_BUF, GFP_KERNEL));
        if (!*unicode) {
            brelse(*bh);
            *bh = nullptr;
            return -ENOMEM;
        }
    }
parse_long:
    ds = reinterpret_cast<fat_lfn_record*>(*de);
    id = ds->id;
    if (!(id & LAST_LONG_ENTRY)) return PARSE_INVALID;
    slots = id & ~LAST_LONG_ENTRY;
    if (slots > MAX_LONG_SLOTS || !slots) return PARSE_INVALID;
    alias_checksum = ds->alias_checksum;
    slot = slots;
    for (;;) {
        u16* ip = *unicode + (slot - 1) * 13;
        memcpy(ip, ds->name0_4, 10);
        memcpy(ip + 5, ds->name5_10, 12);
        memcpy(ip + 11, ds->name11_12, 4);
        if (ds->id & LAST_LONG_ENTRY) ip[13] = 0;
        if (fat_get_entry(dir, pos, bh, de) < 0) return PARSE_EOF;
        slot--;
        if (!slot) break;
        ds = reinterpret_cast<fat_lfn_record*>(*de);
        if (ds->attr != ATTR_EXT) return PARSE_NOT_LONGNAME;
        if ((ds->id & ~LAST_LONG_ENTRY) != slot || ds->alias_checksum != alias_checksum) goto parse_long;
    }
    if ((*de)->name[0] == DELETED_FLAG) return PARSE_INVALID;
    if ((*de)->attr == ATTR_EXT) goto parse_long;
    if (IS_FREE_0 == (*de)->name[0] || ((*de)->attr & ATTR_VOLUME)) return PARSE_INVALID;
    if (fat_checksum((*de)->name) != alias_checksum) slots = 0;
    *nr_slots = slots;
    return 0;
}

bool is_free_entry(const fat_dir_record* de) { return de->name[0] == DELETED_FLAG || de->name[0] == IS_FREE_0; }

bool ascii_byte(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The shown short name of an entry of printable ASCII bytes on a vfat
// mount whose character sets keep them (what fat_parse_short gives there,
// without its conversions); 0 when the entry needs those after all.
int ascii_short(const fat_fs_info* sbi, const fat_dir_record* de, unsigned char* name) {
    const unsigned short opt = sbi->options.shortname;
    auto lowered = [&](u8 flag) {
        if (opt & VFAT_SFN_DISPLAY_LOWER) return true;
        if (opt & VFAT_SFN_DISPLAY_WIN95) return false;
        return (opt & VFAT_SFN_DISPLAY_WINNT) && (de->lcase & flag);
    };
    const unsigned char* lower = sbi->nls_disk->charset2lower;
    int len = 0, n = 0;
    auto part = [&](int s, int end, bool low) {
        for (; s < end && de->name[s]; s++) {
            unsigned char c = de->name[s];
            if (!ascii_byte(c)) return false;
            name[n++] = low && lower[c] ? lower[c] : c;
            if (c != ' ') len = n;
        }
        return true;
    };
    if (!part(0, 8, lowered(CASE_LOWER_BASE))) return 0;
    n = len;
    name[n++] = '.';
    if (!part(8, MSDOS_NAME, lowered(CASE_LOWER_EXT))) return 0;
    return len;
}

// A long name of printable ASCII units into name as bytes (what
// fat_uni_to_x8 gives there): its length, NEEDS_CONVERSION for a name of
// other units, or WRONG_LENGTH when it is not want_len units long (it
// cannot match then).
enum { NEEDS_CONVERSION = -1, WRONG_LENGTH = -2 };
int ascii_long(const u16* uni, unsigned char* name, int want_len) {
    int n = 0;
    for (; uni[n]; n++) {
        if (uni[n] >= 0x80 || !ascii_byte(static_cast<unsigned char>(uni[n]))) return NEEDS_CONVERSION;
        if (n < want_len) name[n] = static_cast<unsigned char>(uni[n]);
    }
    return n == want_len ? n : WRONG_LENGTH;
}

}  // namespace

void fat_check_ascii(fat_fs_info* sbi) {
    sbi->disk_ascii = sbi->io_ascii = true;
    for (unsigned c = 0x20; c < 0x7F; c++) {
        unsigned char b = static_cast<unsigned char>(c), out[NLS_MAX_CHARSET_SIZE];
        u16 uni;
        unsigned char low = sbi->nls_disk->charset2lower[c];
        if (sbi->nls_disk->char2uni(&b, 1, &uni) != 1 || uni != c || (low && !ascii_byte(low)))
            sbi->disk_ascii = false;
        if (low) {
            if (sbi->nls_disk->char2uni(&low, 1, &uni) != 1 || uni != low) sbi->disk_ascii = false;
        }
        if (sbi->nls_io->uni2char(static_cast<u16>(c), out, sizeof(out)) != 1 || out[0] != c) sbi->io_ascii = false;
    }
}

// Searches by the shown short name or the long name (case rules of the
// mount); the buffer of the found entry is the caller's.
int fat_search_long(inode* dir, const unsigned char* name, int name_len, fat_slot_ref* sinfo) {
    super_block* sb = dir->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_record* de = nullptr;
    u16* unicode = nullptr;
    unsigned char bufname[FAT_MAX_SHORT_SIZE];
    loff_t cpos = 0;
    int err = -ENOENT;
    for (;;) {
        if (fat_get_entry(dir, &cpos, &bh, &de) == -1) goto end_of_dir;
    parse_record:
        unsigned char nr_slots = 0;
        if (de->name[0] == DELETED_FLAG) continue;
        if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME)) continue;
        if (de->attr != ATTR_EXT && IS_FREE_0 == de->name[0]) continue;
        if (de->attr == ATTR_EXT) {
            int status = fat_parse_long(dir, &cpos, &bh, &de, &unicode, &nr_slots);
            if (status < 0) {
                err = status;
                goto end_of_dir;
            } else if (status == PARSE_INVALID) {
                continue;
            } else if (status == PARSE_NOT_LONGNAME) {
                goto parse_record;
            } else if (status == PARSE_EOF) {
                goto end_of_dir;
            }
        }
        // The short name, then the long one. Names of printable ASCII
        // are taken as they stand where the character sets keep them.
        const bool io_ascii = sbi->options.utf8 || sbi->io_ascii;
        int len = io_ascii && sbi->disk_ascii ? ascii_short(sbi, de, bufname) : 0;
        if (len == 0) len = fat_parse_short(sb, de, bufname, 0);
        if (len == 0) continue;
        auto same = [&](const unsigned char* a, int alen) {
            if (alen != name_len) return false;
            if (sbi->options.name_check != 's') return nls_equal_nocase(sbi->nls_io, name, a, alen);
            return !memcmp(name, a, alen);
        };
        if (same(bufname, len)) goto found;
        if (nr_slots) {
            unsigned char* longname = reinterpret_cast<unsigned char*>(unicode) + FAT_LONGNAME_OFF;
            len = io_ascii ? ascii_long(unicode, longname, name_len) : NEEDS_CONVERSION;
            if (len == WRONG_LENGTH) continue;
            if (len == NEEDS_CONVERSION) len = fat_uni_to_x8(sb, unicode, longname, FAT_NAME_BUF - FAT_LONGNAME_OFF);
            if (same(longname, len)) goto found;
        }
        continue;
    found:
        nr_slots++;  // the short entry
        sinfo->slot_off = cpos - nr_slots * static_cast<loff_t>(sizeof(*de));
        sinfo->nr_slots = nr_slots;
        sinfo->de = de;
        sinfo->bh = bh;
        sinfo->i_pos = (static_cast<loff_t>(bh->b_blocknr) << sbi->dir_per_block_bits) |
                       ((reinterpret_cast<u8*>(de) - bh_data(bh)) / sizeof(*de));
        err = 0;
        break;
    }
end_of_dir:
    kfree(unicode);
    if (err) brelse(bh);
    return err;
}
EXPORT_SYMBOL(fat_search_long);

namespace {

// The directory ioctls' reader: one entry per call into two records, the
// short name and the long one.
struct fat_ioctl_filldir_callback {
    readdir_ctx ctx;  // first: the actor finds the callback from it
    fat_ioctl_dirent* dirent;
    int result;
    // Both names of the entry at hand (the both-names ioctl, long name present).
    const unsigned char* longname;
    int long_len;
    const unsigned char* shortname;
    int short_len;
};

int put_name(fat_ioctl_dirent* d, const void* name, int len) {
    u16 reclen = static_cast<u16>(len);
    char nul = 0;
    if (copy_to_user(d->d_name, name, len) || copy_to_user(d->d_name + len, &nul, 1) ||
        copy_to_user(&d->d_reclen, &reclen, sizeof(reclen)))
        return -EFAULT;
    return 0;
}

int fat_ioctl_filldir(readdir_ctx* ctx, const char* name, int name_len, loff_t offset, u64 ino, unsigned) {
    auto* buf = reinterpret_cast<fat_ioctl_filldir_callback*>(ctx);
    fat_ioctl_dirent* d1 = buf->dirent;
    fat_ioctl_dirent* d2 = d1 + 1;
    constexpr int kMax = sizeof(d1->d_name) - 1;
    if (buf->result) return -EINVAL;  // one entry per call
    buf->result++;
    int err;
    if (!buf->longname) {
        // The short name alone; the long record is left empty.
        static const char zero[3] = {};
        err = put_name(d1, name, min(name_len, kMax));
        if (!err && (copy_to_user(d2->d_name, zero, 1) || copy_to_user(&d2->d_reclen, zero, sizeof(d2->d_reclen))))
            err = -EFAULT;
    } else {
        u32 ino32 = static_cast<u32>(ino), off32 = static_cast<u32>(offset);
        err = put_name(d2, buf->longname, min(buf->long_len, kMax));
        if (!err && (copy_to_user(&d2->d_ino, &ino32, 4) || copy_to_user(&d2->d_off, &off32, 4))) err = -EFAULT;
        if (!err) err = put_name(d1, buf->shortname, min(buf->short_len, kMax));
    }
    if (err) buf->result = err;
    return err;
}

// Lists dir from ctx->pos. short_only: 8.3 names alone, the long-name slots
// skipped like free entries; cb: the both-names ioctl, told both names.
int __fat_readdir(inode* dir, file* f, readdir_ctx* ctx, bool short_only, fat_ioctl_filldir_callback* cb) {
    super_block* sb = dir->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_record* de = nullptr;
    u16* unicode = nullptr;
    unsigned char bufname[FAT_MAX_SHORT_SIZE];
    int isvfat = sbi->options.isvfat && !short_only;
    int dotoffset = 0;
    int ret = 0;
    mutex_guard g(&sbi->s_lock);
    loff_t cpos = ctx->pos;
    // The root has no "." and "..": positions 0 and 1 stand for them.
    if (dir->i_ino == MSDOS_ROOT_INO) {
        if (!dir_emit_dots(f, ctx)) return 0;
        if (ctx->pos == 2) {
            dotoffset = 1;
            cpos = 0;
        }
    }
    if (cpos & (sizeof(fat_dir_record) - 1)) return -ENOENT;
    for (;;) {
        if (fat_get_entry(dir, &cpos, &bh, &de) == -1) break;
    parse_record:
        unsigned char nr_slots = 0;
        const unsigned char* fill_name;
        int fill_len;
        if (isvfat) {
            if (de->name[0] == DELETED_FLAG) goto record_end;
            if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME)) goto record_end;
            if (de->attr != ATTR_EXT && IS_FREE_0 == de->name[0]) goto record_end;
        } else {
            if ((de->attr & ATTR_VOLUME) || is_free_entry(de)) goto record_end;
        }
        if (isvfat && de->attr == ATTR_EXT) {
            int status = fat_parse_long(dir, &cpos, &bh, &de, &unicode, &nr_slots);
            if (status < 0) {
                ctx->pos = cpos;
                ret = status;
                goto out;
            } else if (status == PARSE_INVALID) {
                goto record_end;
            } else if (status == PARSE_NOT_LONGNAME) {
                goto parse_record;
            } else if (status == PARSE_EOF) {
                goto end_of_dir;
            }
        }
        if (nr_slots) {
            unsigned char* longname = reinterpret_cast<unsigned char*>(unicode) + FAT_LONGNAME_OFF;
            fill_len = fat_uni_to_x8(sb, unicode, longname, FAT_NAME_BUF - FAT_LONGNAME_OFF);
            fill_name = longname;
            if (cb) {
                cb->short_len = fat_parse_short(sb, de, bufname, sbi->options.dotsOK);
                if (cb->short_len == 0) goto record_end;
                cb->shortname = bufname;
                cb->longname = longname;
                cb->long_len = fill_len;
            }
        } else {
            if (cb) cb->longname = nullptr;
            fill_len = fat_parse_short(sb, de, bufname, sbi->options.dotsOK);
            if (fill_len == 0) goto record_end;
            fill_name = bufname;
        }
        {
            loff_t entry_start = cpos - (nr_slots + 1) * static_cast<loff_t>(sizeof(fat_dir_record));
            if (!dotoffset) ctx->pos = entry_start;
            unsigned long inum;
            if (!memcmp(de->name, ".          ", MSDOS_NAME)) {
                inum = dir->i_ino;
            } else if (!memcmp(de->name, "..         ", MSDOS_NAME)) {
                inum = f->f_path.dentry->d_parent->d_inode->i_ino;
            } else {
                loff_t i_pos = (static_cast<loff_t>(bh->b_blocknr) << sbi->dir_per_block_bits) |
                               ((reinterpret_cast<u8*>(de) - bh_data(bh)) / sizeof(*de));
                inode* tmp = sbi->options.nfs == 2 ? nullptr : fat_iget(sb, i_pos);
                if (sbi->options.nfs == 2) {
                    // The number stat gives for nostale handles: the entry's position.
                    inum = static_cast<unsigned long>(i_pos);
                } else if (tmp) {
                    inum = tmp->i_ino;
                    iput(tmp);
                } else {
                    inum = iunique(sb, MSDOS_ROOT_INO);
                }
            }
            if (!dir_emit(ctx, reinterpret_cast<const char*>(fill_name), fill_len, inum,
                          (de->attr & ATTR_DIR) ? DT_DIR : DT_REG))
                goto fill_failed;
        }
    record_end:
        dotoffset = 0;
        ctx->pos = cpos;
    }
end_of_dir:
    ctx->pos = cpos;
fill_failed:
out:
    brelse(bh);
    kfree(unicode);
    return ret;
}

int fat_readdir(file* f, readdir_ctx* ctx) { return __fat_readdir(file_inode(f), f, ctx, false, nullptr); }

// The next entry into the user's two records: 1, 0 at the end, or an error.
long fat_ioctl_readdir(file* f, fat_ioctl_dirent* dirent, bool short_only, bool both) {
    inode* i = file_inode(f);
    fat_ioctl_filldir_callback cb = {};
    cb.ctx.actor = fat_ioctl_filldir;
    cb.ctx.pos = f->f_pos;
    cb.dirent = dirent;
    long ret = -ENOENT;
    mutex_lock(&i->i_mutex);
    if (!IS_DEADDIR(i)) {
        ret = __fat_readdir(i, f, &cb.ctx, short_only, both ? &cb : nullptr);
        f->f_pos = cb.ctx.pos;
    }
    mutex_unlock(&i->i_mutex);
    if (ret >= 0) ret = cb.result;
    return ret;
}

long fat_dir_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* d1 = reinterpret_cast<fat_ioctl_dirent*>(arg);
    bool short_only, both;
    switch (cmd) {
    case VFAT_IOCTL_READDIR_SHORT:
        short_only = true;
        both = false;
        break;
    case VFAT_IOCTL_READDIR_BOTH:
        short_only = false;
        both = true;
        break;
    default: return fat_generic_ioctl(f, cmd, arg);
    }
    // Both records must be writable; the first name's length is cleared so
    // that the end of the directory reads as an empty name.
    u16 zero = 0;
    if (!access_ok(d1, 2 * sizeof(fat_ioctl_dirent)) || copy_to_user(&d1->d_reclen, &zero, sizeof(zero))) return -EFAULT;
    return fat_ioctl_readdir(f, d1, short_only, both);
}

}  // namespace

const file_operations fat_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = fat_readdir,
    .unlocked_ioctl = fat_dir_ioctl,
    .fsync = fat_file_fsync,
};

namespace {

int fat_get_short_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_record** de) {
    while (fat_get_entry(dir, pos, bh, de) >= 0) {
        // Free entries and long-name slots (volume bit) are skipped.
        if (!is_free_entry(*de) && !((*de)->attr & ATTR_VOLUME)) return 0;
    }
    return -ENOENT;
}

}  // namespace

int fat_get_dotdot_entry(inode* dir, buffer_head** bh, fat_dir_record** de) {
    loff_t offset = 0;
    *de = nullptr;
    while (fat_get_short_entry(dir, &offset, bh, de) >= 0)
        if (!strncmp(reinterpret_cast<char*>((*de)->name), "..         ", MSDOS_NAME)) return 0;
    return -ENOENT;
}
EXPORT_SYMBOL(fat_get_dotdot_entry);

int fat_dir_empty(inode* dir) {
    buffer_head* bh = nullptr;
    fat_dir_record* de = nullptr;
    loff_t cpos = 0;
    int result = 0;
    while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0) {
        if (strncmp(reinterpret_cast<char*>(de->name), ".          ", MSDOS_NAME) &&
            strncmp(reinterpret_cast<char*>(de->name), "..         ", MSDOS_NAME)) {
            result = -ENOTEMPTY;
            break;
        }
    }
    brelse(bh);
    return result;
}
EXPORT_SYMBOL(fat_dir_empty);

int fat_subdirs(inode* dir) {
    buffer_head* bh = nullptr;
    fat_dir_record* de = nullptr;
    loff_t cpos = 0;
    int count = 0;
    while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0)
        if (de->attr & ATTR_DIR) count++;
    brelse(bh);
    return count;
}

namespace {

// A scan's result: the short entry alone, at the position it lies.
void found_short_entry(super_block* sb, fat_slot_ref* sinfo) {
    sinfo->slot_off -= sizeof(*sinfo->de);
    sinfo->nr_slots = 1;
    sinfo->i_pos = (static_cast<loff_t>(sinfo->bh->b_blocknr) << MSDOS_SB(sb)->dir_per_block_bits) |
                   ((reinterpret_cast<u8*>(sinfo->de) - bh_data(sinfo->bh)) / sizeof(*sinfo->de));
}

}  // namespace

int fat_scan(inode* dir, const unsigned char* name, fat_slot_ref* sinfo) {
    super_block* sb = dir->i_sb;
    sinfo->slot_off = 0;
    sinfo->bh = nullptr;
    while (fat_get_short_entry(dir, &sinfo->slot_off, &sinfo->bh, &sinfo->de) >= 0) {
        if (!memcmp(sinfo->de->name, name, MSDOS_NAME)) {
            found_short_entry(sb, sinfo);
            return 0;
        }
    }
    brelse(sinfo->bh);
    sinfo->bh = nullptr;
    return -ENOENT;
}
EXPORT_SYMBOL(fat_scan);

// The short entry whose first cluster is logstart (a directory's entry in
// its parent, found from the parent's side).
int fat_scan_logstart(inode* dir, int logstart, fat_slot_ref* sinfo) {
    super_block* sb = dir->i_sb;
    sinfo->slot_off = 0;
    sinfo->bh = nullptr;
    while (fat_get_short_entry(dir, &sinfo->slot_off, &sinfo->bh, &sinfo->de) >= 0) {
        if (fat_get_start(MSDOS_SB(sb), sinfo->de) == logstart && memcmp(sinfo->de->name, ".          ", MSDOS_NAME) &&
            memcmp(sinfo->de->name, "..         ", MSDOS_NAME)) {
            found_short_entry(sb, sinfo);
            return 0;
        }
    }
    brelse(sinfo->bh);
    sinfo->bh = nullptr;
    return -ENOENT;
}

// ---- changing directories ----

namespace {

// Zero-filled blocks from blknr to the end of the clusters, dirty against
// the directory; written at once on a synchronous directory.
int fat_zeroed_cluster(inode* dir, sector_t blknr, int nr_used, int nr_cluster) {
    super_block* sb = dir->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    sector_t last_blknr = blknr + static_cast<sector_t>(nr_cluster) * sbi->sec_per_clus;
    buffer_head* bhs[MAX_BUFS_PER_PAGE];
    int n = 0, err = 0;
    for (blknr += nr_used; blknr < last_blknr; blknr++) {
        bhs[n] = __getblk(sb->s_bdev, blknr, sb->s_blocksize);
        if (!bhs[n]) {
            err = -ENOMEM;
            break;
        }
        lock_buffer(bhs[n]);
        memset(bhs[n]->b_addr, 0, sb->s_blocksize);
        set_buffer_flag(bhs[n], BUF_UPTODATE);
        unlock_buffer(bhs[n]);
        mark_buffer_dirty_inode(bhs[n], dir);
        n++;
        if (n == static_cast<int>(MAX_BUFS_PER_PAGE)) {
            if (fat_dir_sync(dir)) err = fat_sync_bhs(bhs, n);
            if (err) break;
            for (int k = 0; k < n; k++) brelse(bhs[k]);
            n = 0;
        }
    }
    if (!err && n && fat_dir_sync(dir)) err = fat_sync_bhs(bhs, n);
    // On failure the caller frees the clusters: the batch must not reach
    // them later, when they may belong to another file.
    for (int k = 0; k < n; k++) {
        if (err) __bforget(bhs[k]);
        else brelse(bhs[k]);
    }
    return err;
}

loff_t i_pos_of(const fat_fs_info* sbi, const buffer_head* bh, const fat_dir_record* de) {
    return (static_cast<loff_t>(bh->b_blocknr) << sbi->dir_per_block_bits) |
           ((reinterpret_cast<const u8*>(de) - bh_data(bh)) / sizeof(*de));
}

// New clusters holding the entries that did not fit; the block of the last
// entry stays held in *bh.
int fat_add_new_entries(inode* dir, const fat_dir_record* slots, int nr_slots, int* nr_cluster, fat_dir_record** de,
                        buffer_head** bh, loff_t* i_pos) {
    super_block* sb = dir->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    int cluster[2];
    // Two clusters only when one 512-byte cluster cannot hold the rest.
    int size = nr_slots * static_cast<int>(sizeof(fat_dir_record));
    *nr_cluster = (size + static_cast<int>(sbi->cluster_size) - 1) >> sbi->cluster_bits;
    BUG_ON(*nr_cluster > 2);
    int err = fat_alloc_clusters(dir, cluster, *nr_cluster);
    if (err) return err;
    sector_t start_blknr = fat_clus_to_blknr(sbi, cluster[0]);
    sector_t blknr = start_blknr;
    int offset = 0, n = 0;
    const u8* src = reinterpret_cast<const u8*>(slots);
    buffer_head* last = nullptr;
    // Consecutive clusters of one allocation are not always adjacent on disk.
    while (size > 0) {
        int clus_index = static_cast<int>((blknr - start_blknr) / sbi->sec_per_clus);
        sector_t phys = fat_clus_to_blknr(sbi, cluster[clus_index]) + (blknr - start_blknr) % sbi->sec_per_clus;
        buffer_head* b = __getblk(sb->s_bdev, phys, sb->s_blocksize);
        if (!b) {
            err = -ENOMEM;
            break;
        }
        int copy = min(size, static_cast<int>(sb->s_blocksize));
        lock_buffer(b);
        memcpy(b->b_addr, src + offset, copy);
        memset(b->b_addr + copy, 0, sb->s_blocksize - copy);
        set_buffer_flag(b, BUF_UPTODATE);
        unlock_buffer(b);
        mark_buffer_dirty_inode(b, dir);
        if (fat_dir_sync(dir)) err = fat_sync_bhs(&b, 1);
        offset += copy;
        size -= copy;
        blknr++;
        n++;
        brelse(last);
        last = b;
        if (err) break;
    }
    if (!err) {
        // The rest of each cluster is zeroed.
        int used_first = min(n, static_cast<int>(sbi->sec_per_clus));
        err = fat_zeroed_cluster(dir, fat_clus_to_blknr(sbi, cluster[0]), used_first, 1);
        if (!err && *nr_cluster == 2)
            err = fat_zeroed_cluster(dir, fat_clus_to_blknr(sbi, cluster[1]), n - used_first, 1);
    }
    if (err) {
        brelse(last);
        ignore_result(fat_free_clusters(dir, cluster[0]));
        return err;
    }
    err = fat_chain_add(dir, cluster[0], *nr_cluster);
    if (err) {
        brelse(last);
        ignore_result(fat_free_clusters(dir, cluster[0]));
        return err;
    }
    int last_offset = (nr_slots - 1) * static_cast<int>(sizeof(fat_dir_record)) % static_cast<int>(sb->s_blocksize);
    *bh = last;
    *de = reinterpret_cast<fat_dir_record*>(bh_data(last) + last_offset);
    *i_pos = i_pos_of(sbi, last, *de);
    return 0;
}

}  // namespace

int fat_add_entries(inode* dir, void* slots_in, int nr_slots, fat_slot_ref* sinfo) {
    super_block* sb = dir->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    auto* slots = static_cast<const fat_dir_record*>(slots_in);
    buffer_head* bh = nullptr;
    fat_dir_record* de = nullptr;
    loff_t pos = 0, run_start = 0;
    int free_slots = 0, err = 0;
    // A run of free entries long enough, or a partial one at the end.
    while (fat_get_entry(dir, &pos, &bh, &de) > -1) {
        if (pos >= static_cast<loff_t>(FAT_MAX_DIR_SIZE)) {
            brelse(bh);
            return -ENOSPC;
        }
        if (is_free_entry(de)) {
            if (!free_slots) run_start = pos - sizeof(*de);
            if (++free_slots == nr_slots) break;
        } else {
            free_slots = 0;
        }
    }
    brelse(bh);
    bh = nullptr;
    if (free_slots < nr_slots && dir->i_ino == MSDOS_ROOT_INO && !is_fat32(sbi)) return -ENOSPC;
    if (free_slots < nr_slots && !MSDOS_I(dir)->i_start) {
        fat_msg(sb, KERN_ERR, "Corrupted directory (i_pos %lld)", static_cast<long long>(MSDOS_I(dir)->i_pos));
        return -EIO;
    }
    // The free run takes the first entries.
    loff_t wpos = run_start;
    int written = 0;
    for (int k = 0; k < free_slots; k++) {
        if (fat_get_entry(dir, &wpos, &bh, &de) < 0) {
            err = -EIO;
            break;
        }
        memcpy(de, &slots[k], sizeof(*de));
        written++;
        mark_buffer_dirty_inode(bh, dir);
        if (fat_dir_sync(dir)) {
            err = fat_sync_bhs(&bh, 1);
            if (err) break;
        }
    }
    if (err) {
        brelse(bh);
        // Entries already written are taken back: left dirty in the cache
        // they would reach the disk later, naming a file that was never made.
        if (written) {
            fat_slot_ref partial = {0, run_start, written, nullptr, nullptr};
            ignore_result(fat_remove_entries(dir, &partial));
        }
        return err;
    }
    if (free_slots == nr_slots) {
        sinfo->slot_off = run_start;
        sinfo->nr_slots = nr_slots;
        sinfo->de = de;
        sinfo->bh = bh;
        sinfo->i_pos = i_pos_of(sbi, bh, de);
        return 0;
    }
    brelse(bh);
    // The rest goes into new clusters at the end.
    int nr_cluster;
    loff_t i_pos;
    err = fat_add_new_entries(dir, slots + free_slots, nr_slots - free_slots, &nr_cluster, &de, &bh, &i_pos);
    if (err) {
        // Entries written into the free run are taken back.
        if (free_slots) {
            fat_slot_ref partial = {0, run_start, free_slots, nullptr, nullptr};
            ignore_result(fat_remove_entries(dir, &partial));
        }
        return err;
    }
    if (dir->i_size & (sbi->cluster_size - 1)) {
        fat_fs_error(sb, "Odd directory size");
        dir->i_size = (dir->i_size + sbi->cluster_size - 1) & ~static_cast<loff_t>(sbi->cluster_size - 1);
    }
    dir->i_size += static_cast<loff_t>(nr_cluster) << sbi->cluster_bits;
    MSDOS_I(dir)->mmu_private += static_cast<loff_t>(nr_cluster) << sbi->cluster_bits;
    sinfo->slot_off = free_slots ? run_start : dir->i_size - (static_cast<loff_t>(nr_cluster) << sbi->cluster_bits);
    sinfo->nr_slots = nr_slots;
    sinfo->de = de;
    sinfo->bh = bh;
    sinfo->i_pos = i_pos;
    return 0;
}
EXPORT_SYMBOL(fat_add_entries);

int fat_remove_entries(inode* dir, fat_slot_ref* sinfo) {
    super_block* sb = dir->i_sb;
    int nr_slots = sinfo->nr_slots;
    int err = 0;
    if (sinfo->bh && sinfo->de) {
        // The short entry first, with the slots before it in its block: the
        // name is gone even when an earlier block of slots cannot be
        // rewritten, and its block's failure is the caller's error.
        buffer_head* bh = sinfo->bh;
        auto* first = reinterpret_cast<fat_dir_record*>(bh_data(bh));
        for (long k = sinfo->de - first; nr_slots && k >= 0; k--, nr_slots--) first[k].name[0] = DELETED_FLAG;
        mark_buffer_dirty_inode(bh, dir);
        if (fat_dir_sync(dir)) err = fat_sync_bhs(&bh, 1);
        if (err) return err;
    }
    dir->i_version++;
    if (nr_slots) {
        // The rest of the slots, in earlier blocks from the first one on.
        // A block that cannot be read ends the walk: stepping past it would
        // reach entries of other names.
        buffer_head* bh = nullptr;
        fat_dir_record* de = nullptr;
        loff_t pos = sinfo->slot_off;
        int slots_err = 0;
        for (; nr_slots && !slots_err; nr_slots--) {
            loff_t want = pos;
            if (fat_get_entry(dir, &pos, &bh, &de) < 0 || pos != want + static_cast<loff_t>(sizeof(*de))) {
                slots_err = -EIO;
                break;
            }
            de->name[0] = DELETED_FLAG;
            mark_buffer_dirty_inode(bh, dir);
            if (fat_dir_sync(dir)) slots_err = fat_sync_bhs(&bh, 1);
        }
        brelse(bh);
        if (slots_err) fat_msg(sb, KERN_WARNING, "Couldn't remove the long name slots");
    }
    dir->i_mtime = dir->i_atime = current_fs_time(sb);
    if (fat_dir_sync(dir))
        ignore_result(fat_sync_inode(dir));
    else
        __mark_inode_dirty(dir, I_DIRTY_SYNC);
    return 0;
}
EXPORT_SYMBOL(fat_remove_entries);

int fat_alloc_new_dir(inode* dir, timespec* ts) {
    super_block* sb = dir->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    int cluster;
    int err = fat_alloc_clusters(dir, &cluster, 1);
    if (err) return err;
    sector_t blknr = fat_clus_to_blknr(sbi, cluster);
    buffer_head* bhs = __getblk(sb->s_bdev, blknr, sb->s_blocksize);
    if (!bhs) {
        ignore_result(fat_free_clusters(dir, cluster));
        return -ENOMEM;
    }
    u16 time, date;
    u8 time_cs;
    fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);
    lock_buffer(bhs);
    auto* de = reinterpret_cast<fat_dir_record*>(bh_data(bhs));
    memset(de, 0, sb->s_blocksize);
    memcpy(de[0].name, ".          ", MSDOS_NAME);
    memcpy(de[1].name, "..         ", MSDOS_NAME);
    de[0].attr = de[1].attr = ATTR_DIR;
    de[0].time = de[1].time = time;
    de[0].date = de[1].date = date;
    if (sbi->options.isvfat) {
        de[0].ctime = de[1].ctime = time;
        de[0].ctime_cs = de[1].ctime_cs = time_cs;
        de[0].adate = de[0].cdate = de[1].adate = de[1].cdate = date;
    }
    fat_set_start(&de[0], cluster);
    fat_set_start(&de[1], MSDOS_I(dir)->i_logstart);
    set_buffer_flag(bhs, BUF_UPTODATE);
    unlock_buffer(bhs);
    mark_buffer_dirty_inode(bhs, dir);
    if (fat_dir_sync(dir)) err = fat_sync_bhs(&bhs, 1);
    brelse(bhs);
    if (!err) err = fat_zeroed_cluster(dir, blknr, 1, 1);
    if (err) {
        ignore_result(fat_free_clusters(dir, cluster));
        return err;
    }
    return cluster;
}
EXPORT_SYMBOL(fat_alloc_new_dir);
