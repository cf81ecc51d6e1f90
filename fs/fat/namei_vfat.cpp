// The "vfat" flavour: long names, compared case-insensitively unless the
// mount asks for strict checks; lookups and the name hash and compare.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/namei.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fat.h"

namespace {

// Trailing dots are never part of a name.
unsigned vfat_striptail_len(const qstr* q) {
    // "foo..." gives 3. A name of nothing but dots gives 0, which vfat_find and vfat_add_entry
    // turn into -ENOENT.
    unsigned len = q->len;
    while (len && q->name[len - 1] == '.') len--;
    return len;
}

// d_time holds the directory's i_version from when the name was found missing or was removed. A
// new file can also answer to a generated short alias, so creating one may make a different cached
// "missing" name exist; the changed version forces a fresh lookup.
bool vfat_revalidate_shortname(dentry* d) {
    // A negative dentry holds while its directory is unchanged.
    return d->d_time == d->d_parent->d_inode->i_version;
}

int vfat_revalidate(dentry* d, unsigned flags) {
    // The parent's inode has to be read below, so the walk is asked to come back outside RCU mode.
    if (flags & WALK_RCU) return -ECHILD;
    if (d->d_inode) return 1;
    return vfat_revalidate_shortname(d);
}

// Differs from vfat_revalidate for negative dentries alone: one left by a lookup of "FOO" would
// also match "foo", and creating through it would store the wrong spelling.
int vfat_revalidate_ci(dentry* d, unsigned flags) {
    if (flags & WALK_RCU) return -ECHILD;
    if (d->d_inode) return 1;
    // The name a user creates must be the one typed, not a cached case variant.
    if (!flags) return 0;
    if (flags & (WALK_CREATE | WALK_RENAME_TARGET)) return 0;
    return vfat_revalidate_shortname(d);
}

// Hashing the stripped length puts "foo" and "foo." in the same chain, where vfat_cmp then finds
// them equal. q->len itself is not changed.
int vfat_hash(const dentry*, qstr* q) {
    q->hash = full_name_hash(q->name, vfat_striptail_len(q));
    return 0;
}

// Folds case with the same character set as vfat_cmpi. The two must stay in step: names that
// compare equal but hash differently would not be found in the cache.
int vfat_hashi(const dentry* d, qstr* q) {
    nls_charset* t = MSDOS_SB(d->d_sb)->nls_io;
    unsigned len = vfat_striptail_len(q);
    u32 hash = 0;
    for (unsigned k = 0; k < len; k++) {
        u32 c = nls_tolower(t, q->name[k]);
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    q->hash = hash;
    return 0;
}

// Returns 0 for equal. The cached name may carry trailing dots as well, so both sides are stripped
// before their lengths are compared.
int vfat_cmpi(const dentry* parent, const dentry*, unsigned len, const char* str, const qstr* name) {
    nls_charset* t = MSDOS_SB(parent->d_sb)->nls_io;
    unsigned alen = vfat_striptail_len(name);
    unsigned blen = len;
    while (blen && str[blen - 1] == '.') blen--;
    if (alen == blen && nls_equal_nocase(t, name->name, reinterpret_cast<const unsigned char*>(str), alen)) return 0;
    return 1;
}

// The exact counterpart of vfat_cmpi, to be paired with vfat_hash.
int vfat_cmp(const dentry*, const dentry*, unsigned len, const char* str, const qstr* name) {
    unsigned alen = vfat_striptail_len(name);
    unsigned blen = len;
    while (blen && str[blen - 1] == '.') blen--;
    if (alen == blen && !memcmp(name->name, str, alen)) return 0;
    return 1;
}

int vfat_find(inode* dir, const qstr* qname, fat_slot_ref* sinfo) {
    unsigned len = vfat_striptail_len(qname);
    // Nothing is left to look for once the dots are gone. On success the caller must release the
    // buffer in sinfo.
    if (len == 0) return -ENOENT;
    return fat_search_long(dir, qname->name, static_cast<int>(len), sinfo);
}

dentry* vfat_lookup(inode* dir, dentry* d, unsigned) {
    super_block* sb = dir->i_sb;
    fat_slot_ref sinfo;
    inode* i;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    int err = vfat_find(dir, &d->d_name, &sinfo);
    if (err) {
        if (err == -ENOENT) {
            // A missing name is not an error: the null inode goes through d_splice_alias, and the
            // negative dentry is stamped below.
            i = nullptr;
            goto out;
        }
        mutex_unlock(&MSDOS_SB(sb)->s_lock);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(i)) {
        mutex_unlock(&MSDOS_SB(sb)->s_lock);
        return static_cast<dentry*>(static_cast<void*>(i));
    }
    if (!S_ISDIR(i->i_mode)) {
        // A file has one name in its directory: a dentry of another case
        // spelling looked up before moves to this one, or removing the file
        // by one spelling would leave the other naming it. (Directories'
        // aliases are spliced by d_splice_alias.)
        dentry* alias = d_find_alias(i);
        // The alias must sit in the same directory and be connected to the tree; a disconnected
        // root has no proper place to be moved from and is left to d_splice_alias.
        if (alias && alias->d_parent == d->d_parent && !(IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED))) {
            d_move(alias, d);
            // The alias already holds the inode, so the reference from fat_build_inode is surplus.
            // The one from d_find_alias goes to the caller with the returned dentry.
            iput(i);
            mutex_unlock(&MSDOS_SB(sb)->s_lock);
            return alias;
        }
        if (alias) dput(alias);
    }
out:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    // The version vfat_revalidate_shortname will compare with. If d_splice_alias returns another
    // dentry, that is the one in use, so it gets the stamp too.
    d->d_time = dir->i_version;
    dentry* alias = d_splice_alias(i, d);
    if (alias && !IS_ERR(alias)) alias->d_time = dir->i_version;
    return alias;
}


// ---- names given by users ----

bool vfat_bad_char(u16 w) {
    // These are refused in long names as well, along with control characters.
    return w < 0x0020 || w == '*' || w == '?' || w == '<' || w == '>' || w == '|' || w == '"' || w == ':' ||
           w == '/' || w == '\\';
}
// Legal in a long name but not in a short one, where to_shortname_char puts an underscore in their
// place.
bool vfat_replace_char(u16 w) { return w == '[' || w == ']' || w == ';' || w == ',' || w == '+' || w == '='; }
// Left out of the short name altogether, so "my file" contributes MYFILE.
bool vfat_skip_char(u16 w) { return w == '.' || w == ' '; }

// Reads s[len - 1], so len must be at least 1; vfat_add_entry turns empty names away first.
int vfat_is_used_badchars(const u16* s, int len) {
    for (int i = 0; i < len; i++)
        if (vfat_bad_char(s[i])) return -EINVAL;
    if (s[len - 1] == ' ') return -EINVAL;  // a last space is refused
    return 0;
}

// Case of the characters seen in one part of a short name.
constexpr unsigned char CASE_LOWER = 1, CASE_UPPER = 2, CASE_VALID = 4;

// Returns the number of bytes put in buf, 0 for a skipped character. The bits in info start out
// set and are cleared as characters disagree: an upper-case letter clears CASE_LOWER, a lower-case
// one CASE_UPPER, and a dropped or replaced character CASE_VALID. "Readme" loses both case bits
// and so counts as mixed, while digits clear neither.
int to_shortname_char(nls_charset* nls, unsigned char* buf, int buf_size, const u16* src, unsigned char* info) {
    if (vfat_skip_char(*src)) {
        *info &= ~CASE_VALID;
        return 0;
    }
    if (vfat_replace_char(*src)) {
        *info &= ~CASE_VALID;
        buf[0] = '_';
        return 1;
    }
    int len = nls->uni2char(*src, buf, buf_size);
    // The character does not exist in the disk's character set, so an underscore stands in and the
    // alias no longer spells the name.
    if (len <= 0) {
        *info &= ~CASE_VALID;
        buf[0] = '_';
        len = 1;
    } else if (len == 1) {
        unsigned char prev = buf[0];
        // For these bytes the case cannot be expressed by the two case bits, so neither plain
        // upper nor plain lower is claimed.
        if (buf[0] >= 0x7F) *info &= ~(CASE_LOWER | CASE_UPPER);
        buf[0] = nls_toupper(nls, buf[0]);
        if ((buf[0] >= 'A' && buf[0] <= 'Z') || (buf[0] >= 'a' && buf[0] <= 'z')) {
            if (buf[0] == prev)
                *info &= ~CASE_LOWER;
            else
                *info &= ~CASE_UPPER;
        }
    } else {
        *info &= ~(CASE_LOWER | CASE_UPPER);
    }
    return len;
}

// The 8.3 alias of a name, and whether the short entry alone will do
// (*lcase gets the case bits then). Returns 0 (a long name is needed),
// 1 (the short entry alone), or an error.
int vfat_create_shortname(inode* dir, nls_charset* nls, const u16* uname, int ulen, unsigned char* name_res,
                          unsigned char* lcase) {
    fat_fs_info* sbi = MSDOS_SB(dir->i_sb);
    unsigned short opt_shortname = sbi->options.shortname;
    const u16* ext_start = nullptr;
    const u16* end = uname + ulen;
    // Eight and three bytes, with room for a terminator.
    unsigned char base[9], ext[4], charbuf[NLS_MAX_CHARSET_SIZE];
    unsigned char base_info, ext_info;
    int chl, baselen, extlen, sz = 0, i;
    int chi;
    int is_shortname = 1;
    unsigned char* p;

    // The last dot starts the extension, unless only dots and spaces stand before it.
    for (ext_start = end; --ext_start >= uname;) {
        if (*ext_start == 0x002E) {
            if (ext_start == end - 1) {
                sz = ulen;
                ext_start = nullptr;
            }
            break;
        }
    }
    // The search ran off the front: there is no dot, and the whole name is the base.
    if (ext_start == uname - 1) {
        sz = ulen;
        ext_start = nullptr;
    } else if (ext_start) {
        const u16* name_start = uname;
        // ".bashrc" has nothing usable before its dot, so the dot is not a separator and the whole
        // name feeds the base, giving BASHRC with an empty extension.
        while (name_start < ext_start) {
            if (!vfat_skip_char(*name_start)) break;
            name_start++;
        }
        if (name_start != ext_start) {
            sz = static_cast<int>(ext_start - uname);
            ext_start++;
        } else {
            sz = ulen;
            ext_start = nullptr;
        }
    }

    // How many base bytes may stay in front of a "~1" tail and of the longer hexadecimal tail. The
    // loop lowers them when a multibyte character straddles the limit: with 5 bytes stored and a
    // 2-byte character next, numtail_baselen becomes 5, so the character is not cut in half.
    int numtail_baselen = 6, numtail2_baselen = 2;
    for (baselen = i = 0, p = base, base_info = CASE_LOWER | CASE_UPPER | CASE_VALID; i < sz; i++, uname++) {
        chl = to_shortname_char(nls, charbuf, sizeof(charbuf), uname, &base_info);
        if (chl == 0) continue;
        if (baselen < 2 && (baselen + chl) > 2) numtail2_baselen = baselen;
        if (baselen < 6 && (baselen + chl) > 6) numtail_baselen = baselen;
        for (chi = 0; chi < chl; chi++) {
            *p++ = charbuf[chi];
            baselen++;
            if (baselen >= 8) break;
        }
        if (baselen >= 8) {
            if ((chi < chl - 1) || (uname + 1) < end) is_shortname = 0;
            break;
        }
    }
    // The base consisted of dots and spaces alone, which leaves nothing to build an alias from.
    if (baselen == 0) return -EINVAL;

    extlen = 0;
    if (ext_start) {
        for (p = ext, ext_info = CASE_LOWER | CASE_UPPER | CASE_VALID, uname = ext_start; uname < end; uname++) {
            chl = to_shortname_char(nls, charbuf, sizeof(charbuf), uname, &ext_info);
            if (chl == 0) continue;
            // A multibyte character that would pass the third byte is left out whole.
            if ((extlen + chl) > 3) {
                is_shortname = 0;
                break;
            }
            for (chi = 0; chi < chl; chi++) {
                *p++ = charbuf[chi];
                extlen++;
            }
            if (extlen >= 3) {
                if (uname + 1 != end) is_shortname = 0;
                break;
            }
        }
    } else {
        // A missing extension must not spoil the result for the base, so it counts as valid and of
        // either case.
        ext_info = CASE_LOWER | CASE_UPPER | CASE_VALID;
    }
    ext[extlen] = '\0';
    base[baselen] = '\0';

    // Replaced before the copy, so that the scans below search for the form that is stored on disk
    // and not for a deleted entry.
    if (base[0] == DELETED_FLAG) base[0] = 0x05;

    memset(name_res, ' ', MSDOS_NAME);
    memcpy(name_res, base, baselen);
    memcpy(name_res + 8, ext, extlen);
    *lcase = 0;
    // Here the alias equals the name except perhaps for case. If it is already in use, that is a
    // true duplicate, and adding a numeric tail would not help.
    if (is_shortname && (base_info & CASE_VALID) && (ext_info & CASE_VALID)) {
        fat_slot_ref sinfo;
        if (!fat_scan(dir, name_res, &sinfo)) {
            brelse(sinfo.bh);
            return -EEXIST;
        }
        // This mode keeps no case bits, so just a name with no lower-case letter can do without
        // long slots: "README.TXT" returns 1, "readme.txt" returns 0 with the plain alias.
        if (opt_shortname & VFAT_SFN_CREATE_WIN95) return (base_info & CASE_UPPER) && (ext_info & CASE_UPPER);
        if (opt_shortname & VFAT_SFN_CREATE_WINNT) {
            // Here a part may also be wholly lower case, which its bit in *lcase records.
            // "readme.TXT" returns 1 with CASE_LOWER_BASE; "ReadMe.txt" is mixed and returns 0, so
            // long slots keep its spelling.
            if ((base_info & CASE_UPPER || base_info & CASE_LOWER) && (ext_info & CASE_UPPER || ext_info & CASE_LOWER)) {
                if (!(base_info & CASE_UPPER) && (base_info & CASE_LOWER)) *lcase |= CASE_LOWER_BASE;
                if (!(ext_info & CASE_UPPER) && (ext_info & CASE_LOWER)) *lcase |= CASE_LOWER_EXT;
                return 1;
            }
            return 0;
        }
        // The mount options must have one of the two create modes set.
        BUG();
    }

    // fat_scan returns zero when it finds the name, hence the inverted test. The buffer is
    // released at once, as just the answer matters.
    auto taken = [&](const unsigned char* name) {
        fat_slot_ref sinfo;
        if (fat_scan(dir, name, &sinfo)) return false;
        brelse(sinfo.bh);
        return true;
    };
    // With numeric tails switched off, the plain truncated alias is used as long as it is free.
    if (!sbi->options.numtail && !taken(name_res)) return 0;

    // "~1" to "~9" after at most six bytes of the base.
    if (baselen > 6) {
        baselen = numtail_baselen;
        name_res[7] = ' ';
    }
    name_res[baselen] = '~';
    for (i = 1; i < 10; i++) {
        name_res[baselen + 1] = static_cast<unsigned char>(i + '0');
        if (!taken(name_res)) return 0;
    }
    // Then four hexadecimal digits of a moving number after two bytes.
    unsigned long jnow = jiffies;
    i = static_cast<int>(jnow);
    sz = static_cast<int>((jnow >> 16) & 7);
    if (baselen > 2) {
        baselen = numtail2_baselen;
        name_res[7] = ' ';
    }
    // With base LO, a low half of 0x1A2B and sz 0, the result is LO1A2B~1. A base of at most two
    // bytes keeps these eight positions sufficient.
    name_res[baselen + 4] = '~';
    name_res[baselen + 5] = static_cast<unsigned char>('1' + sz);
    // Runs until a free alias turns up. Since 11 is odd, stepping down by it goes through the full
    // range of 16-bit values before one repeats.
    for (;;) {
        char hex[5];
        snprintf(hex, sizeof(hex), "%04X", i & 0xFFFF);
        memcpy(&name_res[baselen], hex, 4);
        if (!taken(name_res)) break;
        i -= 11;
    }
    return 0;
}

// A name from the user into UTF-16 units (padded to whole slots).
int xlate_to_uni(const unsigned char* name, int len, unsigned char* outname, int* longlen, int* outlen, int escape,
                 int utf8, nls_charset* nls) {
    u16* op = reinterpret_cast<u16*>(outname);
    if (utf8) {
        *outlen = utf8s_to_utf16s(name, len, UTF16_HOST_ENDIAN, op, FAT_LFN_LEN + 2);
        // The conversion was allowed two units more than the limit, so an overlong name shows up
        // as too long here instead of being cut unnoticed.
        if (*outlen < 0) return *outlen;
        if (*outlen > static_cast<int>(FAT_LFN_LEN)) return -ENAMETOOLONG;
        op += *outlen;
    } else {
        const unsigned char* ip = name;
        int i;
        // The limit counts units produced, while i counts bytes consumed; an escape uses five
        // bytes for one unit.
        for (i = 0, *outlen = 0; i < len && *outlen < static_cast<int>(FAT_LFN_LEN); (*outlen)++) {
            if (escape && (*ip == ':')) {
                u16 ec = 0;
                // The colon and its four digits must fit in what is left. ":0041" becomes the
                // single unit 0x0041.
                if (i > len - 5) return -EINVAL;
                for (int k = 1; k < 5; k++) {
                    unsigned char nc = ip[k];
                    ec <<= 4;
                    if (nc >= '0' && nc <= '9')
                        ec |= nc - '0';
                    else if (nc >= 'a' && nc <= 'f')
                        ec |= nc - ('a' - 10);
                    else if (nc >= 'A' && nc <= 'F')
                        ec |= nc - ('A' - 10);
                    else
                        return -EINVAL;
                }
                *op++ = ec;
                ip += 5;
                i += 5;
            } else {
                int charlen = nls->char2uni(ip, len - i, op);
                if (charlen < 0) return -EINVAL;
                ip += charlen;
                i += charlen;
                op++;
            }
        }
        // Input remains, so the loop stopped at the length limit.
        if (i < len) return -ENAMETOOLONG;
    }
    *longlen = *outlen;
    // *longlen keeps the true length for the name checks, *outlen the padded one for the slots.
    // Five units get a zero and seven 0xFFFF, making 13. A name of exactly 13 fills its slot and
    // gets no terminator.
    if (*outlen % 13) {
        *op++ = 0;
        (*outlen)++;
        int fill = *outlen % 13;
        if (fill) {
            fill = 13 - fill;
            for (int k = 0; k < fill; k++) *op++ = 0xFFFF;
            *outlen += fill;
        }
    }
    return 0;
}

// The slots and short entry for a name into ds; their count in *nr_slots.
int vfat_build_slots(inode* dir, const unsigned char* name, int len, int is_dir, int cluster, timespec* ts,
                     fat_dir_record* entries, int* nr_slots) {
    // Long slots and short entries are records of the same directory, so one array is viewed as
    // both types.
    auto* slots = reinterpret_cast<fat_lfn_record*>(entries);
    fat_fs_info* sbi = MSDOS_SB(dir->i_sb);
    fat_options* opts = &sbi->options;
    unsigned char msdos_name[MSDOS_NAME];
    unsigned char lcase;
    int ulen, usize;
    *nr_slots = 0;
    auto* uname = static_cast<unsigned char*>(kmalloc(FAT_NAME_BUF, GFP_KERNEL));
    if (!uname) return -ENOMEM;
    // What the user typed is read in nls_io, whereas the short alias below is made in nls_disk,
    // the character set of the volume.
    int err = xlate_to_uni(name, len, uname, &ulen, &usize, opts->unicode_xlate, opts->utf8, sbi->nls_io);
    if (err) goto out_free;
    err = vfat_is_used_badchars(reinterpret_cast<u16*>(uname), ulen);
    if (err) goto out_free;
    err = vfat_create_shortname(dir, sbi->nls_disk, reinterpret_cast<u16*>(uname), ulen, msdos_name, &lcase);
    // Just negative values are errors: 0 and 1 choose between long slots and the short entry
    // alone.
    if (err < 0) goto out_free;
    {
        fat_lfn_record* ps = slots;
        if (err == 0) {
            // A long name: its slots, highest first.
            *nr_slots = usize / 13;
            // Ties the long slots to their short entry, so a reader can tell when the short entry
            // has been changed without them.
            u8 cksum = fat_checksum(msdos_name);
            for (int i = *nr_slots; i > 0; i--, ps++) {
                // A slot holds 13 units, or 26 bytes, so slot 2 starts at byte 26. They are split
                // over three fields of 5, 6 and 2 units.
                u8* src = uname + (i - 1) * 26;
                ps->id = static_cast<u8>(i);
                ps->attr = ATTR_EXT;
                ps->reserved = 0;
                ps->alias_checksum = cksum;
                ps->start = 0;
                memcpy(ps->name0_4, src, 10);
                memcpy(ps->name5_10, src + 10, 12);
                memcpy(ps->name11_12, src + 22, 4);
            }
            // The slot stored first holds the end of the name and carries the mark. For 20 units
            // there are two slots, numbered 2 and 1.
            slots[0].id |= LAST_LONG_ENTRY;
            // The long slots preserve the exact spelling, so the short entry needs no case bits.
            lcase = 0;
        }
        // Follows the long slots, or is the first record when there are none.
        fat_dir_record* de = entries + (ps - slots);
        u16 time, date;
        u8 time_cs;
        fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);
        memcpy(de->name, msdos_name, MSDOS_NAME);
        de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
        de->lcase = lcase;
        de->cdate = de->adate = date;
        de->ctime = time;
        de->ctime_cs = time_cs;
        de->time = time;
        de->date = date;
        fat_set_start(de, cluster);
        de->size = 0;
        (*nr_slots)++;
        // Clears the 1 that meant "short entry alone", which vfat_add_entry would take for a
        // failure.
        err = 0;
    }
out_free:
    kfree(uname);
    return err;
}

// The caller holds s_lock and, on success, must release the buffer in sinfo.
int vfat_add_entry(inode* dir, const qstr* qname, int is_dir, int cluster, timespec* ts, fat_slot_ref* sinfo) {
    unsigned len = vfat_striptail_len(qname);
    if (len == 0) return -ENOENT;
    // Room for the longest name's slots and the short entry; the array is just needed until
    // fat_add_entries has taken it.
    auto* slots = static_cast<fat_dir_record*>(kmalloc(sizeof(fat_dir_record) * MSDOS_SLOTS, GFP_NOFS));
    if (!slots) return -ENOMEM;
    int nr_slots;
    int err = vfat_build_slots(dir, qname->name, static_cast<int>(len), is_dir, cluster, ts, slots, &nr_slots);
    if (!err) err = fat_add_entries(dir, slots, nr_slots, sinfo);
    kfree(slots);
    if (err) return err;
    // The directory's times follow its change.
    dir->i_ctime = dir->i_mtime = dir->i_atime = *ts;
    // The entry exists by now, so a failed sync of the directory does not turn into an error.
    if (fat_dir_sync(dir))
        ignore_result(fat_sync_inode(dir));
    else
        __mark_inode_dirty(dir, I_DIRTY_SYNC);
    return 0;
}

int vfat_create(inode* dir, dentry* d, u16, bool) {
    super_block* sb = dir->i_sb;
    fat_slot_ref sinfo;
    mutex_guard g(&MSDOS_SB(sb)->s_lock);
    timespec ts = fat_now(sb);
    int err = vfat_add_entry(dir, &d->d_name, 0, 0, &ts, &sinfo);
    if (err) return err;
    // Makes cached negative dentries in this directory stale, including one that matches the new
    // file's short alias.
    dir->i_version++;
    inode* i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    // The entry stays in the directory even though no inode could be built for it.
    if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
    i->i_version++;
    i->i_mtime = i->i_atime = i->i_ctime = ts;
    // Stamped after the version was raised, so the dentry is current with its own creation.
    d->d_time = d->d_parent->d_inode->i_version;
    d_instantiate(d, i);
    return 0;
}

// Removes the entry of d (a directory only when empty).
int vfat_remove(inode* dir, dentry* d, bool is_dir) {
    inode* i = d->d_inode;
    super_block* sb = dir->i_sb;
    fat_slot_ref sinfo;
    mutex_guard g(&MSDOS_SB(sb)->s_lock);
    // A directory that still has entries is refused before anything is changed.
    int err = is_dir ? fat_dir_empty(i) : 0;
    if (err) return err;
    err = vfat_find(dir, &d->d_name, &sinfo);
    if (err) return err;
    err = fat_remove_entries(dir, &sinfo);
    brelse(sinfo.bh);
    if (err) return err;
    // The parent loses the link that the removed directory's ".." stood for.
    if (is_dir) drop_nlink(dir);
    clear_nlink(i);
    i->i_mtime = i->i_atime = fat_now(sb);
    // Follows the removal, so an inode whose entry could not be removed stays attached.
    fat_detach(i);
    // Once this dentry turns negative, the stamp keeps it usable until the directory changes
    // again.
    d->d_time = dir->i_version;
    return 0;
}

int vfat_rmdir(inode* dir, dentry* d) { return vfat_remove(dir, d, true); }
int vfat_unlink(inode* dir, dentry* d) { return vfat_remove(dir, d, false); }

int vfat_mkdir(inode* dir, dentry* d, u16) {
    super_block* sb = dir->i_sb;
    fat_slot_ref sinfo;
    mutex_guard g(&MSDOS_SB(sb)->s_lock);
    timespec ts = fat_now(sb);
    // The new directory's cluster has to exist before the entry, which stores its number.
    int cluster = fat_alloc_new_dir(dir, &ts);
    if (cluster < 0) return cluster;
    int err = vfat_add_entry(dir, &d->d_name, 1, cluster, &ts, &sinfo);
    if (err) {
        // A bad or duplicate name is first noticed in vfat_add_entry, so the cluster is given back
        // here.
        ignore_result(fat_free_clusters(dir, cluster));
        return err;
    }
    dir->i_version++;
    inc_nlink(dir);
    inode* i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
    i->i_version++;
    // The entry in the parent and the directory's own "." make two links.
    set_nlink(i, 2);
    i->i_mtime = i->i_atime = i->i_ctime = ts;
    d->d_time = d->d_parent->d_inode->i_version;
    d_instantiate(d, i);
    return 0;
}

int vfat_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags) {
    if (flags) return -EINVAL;
    super_block* sb = old_dir->i_sb;
    fat_slot_ref old_sinfo, sinfo;
    // Cleared before the first goto, since out releases both buffers whichever step failed.
    old_sinfo.bh = sinfo.bh = nullptr;
    fat_rename r = {old_dir, new_dir, old_dentry->d_inode, new_dentry->d_inode, &old_sinfo, &sinfo, nullptr, nullptr,
                    false, 0, fat_now(sb), false, false, 0, "vfat_rename"};
    mutex_guard g(&MSDOS_SB(sb)->s_lock);
    int err = vfat_find(old_dir, &old_dentry->d_name, &old_sinfo);
    if (err) goto out;
    // The ".." of a directory that changes parent must be redirected. Its entry is read before any
    // change, while failing is still harmless.
    r.update_dotdot = S_ISDIR(r.old_inode->i_mode) && old_dir != new_dir;
    if (r.update_dotdot && fat_get_dotdot_entry(r.old_inode, &r.dotdot_bh, &r.dotdot_de)) {
        err = -EIO;
        goto out;
    }
    // An existing target gives up its entry to the source; a directory must be empty for that.
    // Otherwise a new entry is added, with cluster 0 for now.
    if (r.new_inode) {
        if (S_ISDIR(r.old_inode->i_mode)) {
            err = fat_dir_empty(r.new_inode);
            if (err) goto out;
        }
        // Read before fat_detach, which separates the target inode from this position.
        r.new_i_pos = MSDOS_I(r.new_inode)->i_pos;
        fat_detach(r.new_inode);
    } else {
        err = vfat_add_entry(new_dir, &new_dentry->d_name, S_ISDIR(r.old_inode->i_mode), 0, &r.ts, &sinfo);
        if (err) goto out;
        r.new_i_pos = sinfo.i_pos;
    }
    err = fat_rename_finish(&r);
out:
    brelse(sinfo.bh);
    brelse(r.dotdot_bh);
    brelse(old_sinfo.bh);
    return err;
}
}  // namespace

// The hash and the compare must be chosen together: both fold case here, and neither does in the
// other table.
const dentry_operations vfat_ci_dentry_ops = {
    .d_revalidate = vfat_revalidate_ci,
    .d_hash = vfat_hashi,
    .d_compare = vfat_cmpi,
};

const dentry_operations vfat_dentry_ops = {
    .d_revalidate = vfat_revalidate,
    .d_hash = vfat_hash,
    .d_compare = vfat_cmp,
};

namespace {

constexpr inode_operations vfat_dir_inode_operations = {
    .lookup = vfat_lookup,
    .create = vfat_create,
    .unlink = vfat_unlink,
    .mkdir = vfat_mkdir,
    .rmdir = vfat_rmdir,
    .rename2 = vfat_rename,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};

void setup(super_block* sb) {
    MSDOS_SB(sb)->dir_ops = &vfat_dir_inode_operations;
    // A strict check selects the case-sensitive table; the other settings ignore case.
    sb->s_d_op = MSDOS_SB(sb)->options.name_check != 's' ? &vfat_ci_dentry_ops : &vfat_dentry_ops;
}

// Passes true where the msdos flavour passes false; apart from setup, that is the one difference
// between the two calls.
int vfat_fill_super(super_block* sb, void* data, int silent) { return fat_fill_super(sb, data, silent, true, setup); }

dentry* vfat_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    return mount_bdev(type, flags, dev_name, data, vfat_fill_super);
}

constinit fs_type vfat_fs_type = {
    .name = "vfat",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = vfat_mount,
    .kill_sb = kill_block_super,
};

int init_vfat_fs() { return register_filesystem(&vfat_fs_type); }

}  // namespace

device_initcall(init_vfat_fs);
