// FAT directories: stepping through 32-byte entries, short and long names
// in the user's character set, listing, and the searches by name, short
// name and ".." that lookups build on.
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fat.h"

namespace {

// A long name's units fill the first 522 bytes of the name buffer (261
// units); its conversion goes into the rest.
constexpr int FAT_LONGNAME_OFF = 522;

// Reads the whole cluster ahead when a directory enters it.
void fat_dir_readahead(inode* dir, sector_t iblock, sector_t phys) {
    super_block* sb = dir->i_sb;
    msdos_sb_info* sbi = MSDOS_SB(sb);
    if ((iblock & (sbi->sec_per_clus - 1)) || sbi->sec_per_clus == 1) return;
    if (!is_fat32(sbi) && dir->i_ino == MSDOS_ROOT_INO) return;
    buffer_head* bh = __find_get_block(sb->s_bdev, phys, sb->s_blocksize);
    if (!bh || !buffer_uptodate(bh))
        for (unsigned k = 0; k < sbi->sec_per_clus; k++) __breadahead(sb->s_bdev, phys + k, sb->s_blocksize);
    brelse(bh);
}

// The entry at *pos, reading its block; -1 at the directory's end.
int fat__get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de) {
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
    *pos += sizeof(fat_dir_entry);
    *de = reinterpret_cast<fat_dir_entry*>(bh_data(*bh) + offset);
    return 0;
}

int fat_get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de) {
    // Fast path: the next entry in the held block.
    if (*bh && *de && reinterpret_cast<u8*>(*de) - bh_data(*bh) < static_cast<long>(dir->i_sb->s_blocksize) - static_cast<long>(sizeof(fat_dir_entry))) {
        *pos += sizeof(fat_dir_entry);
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
    msdos_sb_info* sbi = MSDOS_SB(sb);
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
int fat_parse_short(super_block* sb, const fat_dir_entry* de, unsigned char* name, int dot_hidden) {
    msdos_sb_info* sbi = MSDOS_SB(sb);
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
int fat_parse_long(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, u16** unicode, unsigned char* nr_slots) {
    fat_slot_entry* ds;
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
    ds = reinterpret_cast<fat_slot_entry*>(*de);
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
        ds = reinterpret_cast<fat_slot_entry*>(*de);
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

bool is_free_entry(const fat_dir_entry* de) { return de->name[0] == DELETED_FLAG || de->name[0] == IS_FREE_0; }

}  // namespace

// Searches by the shown short name or the long name (case rules of the
// mount); the buffer of the found entry is the caller's.
int fat_search_long(inode* dir, const unsigned char* name, int name_len, fat_slot_info* sinfo) {
    super_block* sb = dir->i_sb;
    msdos_sb_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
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
        // The short name, then the long one.
        int len = fat_parse_short(sb, de, bufname, 0);
        if (len == 0) continue;
        auto same = [&](const unsigned char* a, int alen) {
            if (alen != name_len) return false;
            if (sbi->options.name_check != 's') return nls_equal_nocase(sbi->nls_io, name, a, alen);
            return !memcmp(name, a, alen);
        };
        if (same(bufname, len)) goto found;
        if (nr_slots) {
            unsigned char* longname = reinterpret_cast<unsigned char*>(unicode) + FAT_LONGNAME_OFF;
            int size = FAT_NAME_BUF - FAT_LONGNAME_OFF;
            len = fat_uni_to_x8(sb, unicode, longname, size);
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

namespace {

int fat_readdir(file* f, readdir_ctx* ctx) {
    inode* dir = file_inode(f);
    super_block* sb = dir->i_sb;
    msdos_sb_info* sbi = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    u16* unicode = nullptr;
    unsigned char bufname[FAT_MAX_SHORT_SIZE];
    int isvfat = sbi->options.isvfat;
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
    if (cpos & (sizeof(fat_dir_entry) - 1)) return -ENOENT;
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
        } else {
            fill_len = fat_parse_short(sb, de, bufname, sbi->options.dotsOK);
            if (fill_len == 0) goto record_end;
            fill_name = bufname;
        }
        {
            loff_t entry_start = cpos - (nr_slots + 1) * static_cast<loff_t>(sizeof(fat_dir_entry));
            if (!dotoffset) ctx->pos = entry_start;
            unsigned long inum;
            if (!memcmp(de->name, ".          ", MSDOS_NAME)) {
                inum = dir->i_ino;
            } else if (!memcmp(de->name, "..         ", MSDOS_NAME)) {
                inum = f->f_path.dentry->d_parent->d_inode->i_ino;
            } else {
                loff_t i_pos = (static_cast<loff_t>(bh->b_blocknr) << sbi->dir_per_block_bits) |
                               ((reinterpret_cast<u8*>(de) - bh_data(bh)) / sizeof(*de));
                inode* tmp = fat_iget(sb, i_pos);
                if (tmp) {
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

}  // namespace

const file_operations fat_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = fat_readdir,
    .unlocked_ioctl = fat_generic_ioctl,
    .fsync = fat_file_fsync,
};

namespace {

int fat_get_short_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de) {
    while (fat_get_entry(dir, pos, bh, de) >= 0) {
        // Free entries and long-name slots (volume bit) are skipped.
        if (!is_free_entry(*de) && !((*de)->attr & ATTR_VOLUME)) return 0;
    }
    return -ENOENT;
}

}  // namespace

int fat_get_dotdot_entry(inode* dir, buffer_head** bh, fat_dir_entry** de) {
    loff_t offset = 0;
    *de = nullptr;
    while (fat_get_short_entry(dir, &offset, bh, de) >= 0)
        if (!strncmp(reinterpret_cast<char*>((*de)->name), "..         ", MSDOS_NAME)) return 0;
    return -ENOENT;
}

int fat_dir_empty(inode* dir) {
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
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

int fat_subdirs(inode* dir) {
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    loff_t cpos = 0;
    int count = 0;
    while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0)
        if (de->attr & ATTR_DIR) count++;
    brelse(bh);
    return count;
}

int fat_scan(inode* dir, const unsigned char* name, fat_slot_info* sinfo) {
    super_block* sb = dir->i_sb;
    sinfo->slot_off = 0;
    sinfo->bh = nullptr;
    while (fat_get_short_entry(dir, &sinfo->slot_off, &sinfo->bh, &sinfo->de) >= 0) {
        if (!memcmp(sinfo->de->name, name, MSDOS_NAME)) {
            sinfo->slot_off -= sizeof(*sinfo->de);
            sinfo->nr_slots = 1;
            sinfo->i_pos = (static_cast<loff_t>(sinfo->bh->b_blocknr) << MSDOS_SB(sb)->dir_per_block_bits) |
                           ((reinterpret_cast<u8*>(sinfo->de) - bh_data(sinfo->bh)) / sizeof(*sinfo->de));
            return 0;
        }
    }
    brelse(sinfo->bh);
    sinfo->bh = nullptr;
    return -ENOENT;
}
