// The "msdos" flavour: 8.3 names only, formatted into the stored 11-byte
// form for lookups and for the name hash and compare.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/string.h>

#include "fat.h"

namespace {

// Characters that are refused unless the check is relaxed, and those a
// strict check refuses besides.
constexpr unsigned char bad_chars[] = "*?<>|\"";
constexpr unsigned char bad_if_strict[] = "+=,; ";

bool in_set(const unsigned char* set, unsigned char c) {
    for (; *set; set++)
        if (*set == c) return true;
    return false;
}

// The stored form of a name, or -EINVAL.
int msdos_format_name(const unsigned char* name, int len, unsigned char* res, const fat_mount_options* opts) {
    unsigned char* walk;
    unsigned char c;
    int space;
    if (name[0] == '.') {
        if (!opts->dotsOK) return -EINVAL;
        name++;
        len--;
    }
    space = 1;  // disallow names that _really_ start with a space
    c = 0;
    for (walk = res; len && walk - res < 8; walk++) {
        c = *name++;
        len--;
        if (opts->name_check != 'r' && in_set(bad_chars, c)) return -EINVAL;
        if (opts->name_check == 's' && in_set(bad_if_strict, c)) return -EINVAL;
        if (c >= 'A' && c <= 'Z' && opts->name_check == 's') return -EINVAL;
        if (c < ' ' || c == ':' || c == '\\') return -EINVAL;
        // 0xE5 is the deleted mark on disk: such a name is stored with 0x05.
        if ((res == walk) && (c == 0xE5)) c = 0x05;
        if (c == '.') break;
        space = (c == ' ');
        *walk = (!opts->nocase && c >= 'a' && c <= 'z') ? c - 32 : c;
    }
    if (space) return -EINVAL;
    if (opts->name_check == 's' && len && c != '.') {
        c = *name++;
        len--;
        if (c != '.') return -EINVAL;
    }
    while (c != '.' && len--) c = *name++;
    if (c == '.') {
        while (walk - res < 8) *walk++ = ' ';
        while (len > 0 && walk - res < static_cast<int>(MSDOS_NAME)) {
            c = *name++;
            len--;
            if (opts->name_check != 'r' && in_set(bad_chars, c)) return -EINVAL;
            if (opts->name_check == 's' && in_set(bad_if_strict, c)) return -EINVAL;
            if (c < ' ' || c == ':' || c == '\\') return -EINVAL;
            if (c == '.') {
                if (opts->name_check == 's') return -EINVAL;
                break;
            }
            if (c >= 'A' && c <= 'Z' && opts->name_check == 's') return -EINVAL;
            space = c == ' ';
            if (!opts->nocase && c >= 'a' && c <= 'z')
                *walk++ = c - 32;
            else
                *walk++ = c;
        }
        if (space) return -EINVAL;
        if (opts->name_check == 's' && len) return -EINVAL;
    }
    while (walk - res < static_cast<int>(MSDOS_NAME)) *walk++ = ' ';
    return 0;
}

int msdos_find(inode* dir, const unsigned char* name, int len, fat_slot_info* sinfo) {
    msdos_sb_info* sbi = MSDOS_SB(dir->i_sb);
    unsigned char msdos_name[MSDOS_NAME];
    if (msdos_format_name(name, len, msdos_name, &sbi->options)) return -ENOENT;
    int err = fat_scan(dir, msdos_name, sinfo);
    if (!err && sbi->options.dotsOK) {
        // With dots, a leading dot stands for the hidden attribute.
        if (name[0] == '.') {
            if (!(sinfo->de->attr & ATTR_HIDDEN)) err = -ENOENT;
        } else {
            if (sinfo->de->attr & ATTR_HIDDEN) err = -ENOENT;
        }
        if (err) brelse(sinfo->bh);
    }
    return err;
}

int msdos_hash(const dentry* d, qstr* q) {
    fat_mount_options* options = &MSDOS_SB(d->d_sb)->options;
    unsigned char msdos_name[MSDOS_NAME];
    if (!msdos_format_name(q->name, static_cast<int>(q->len), msdos_name, options))
        q->hash = full_name_hash(msdos_name, MSDOS_NAME);
    return 0;
}

int msdos_cmp(const dentry* parent, const dentry*, unsigned len, const char* str, const qstr* name) {
    fat_mount_options* options = &MSDOS_SB(parent->d_sb)->options;
    unsigned char a_msdos_name[MSDOS_NAME], b_msdos_name[MSDOS_NAME];
    int error = msdos_format_name(name->name, static_cast<int>(name->len), a_msdos_name, options);
    if (error) goto old_compare;
    error = msdos_format_name(reinterpret_cast<const unsigned char*>(str), static_cast<int>(len), b_msdos_name, options);
    if (error) goto old_compare;
    return memcmp(a_msdos_name, b_msdos_name, MSDOS_NAME) ? 1 : 0;
old_compare:
    if (name->len == len && !memcmp(name->name, str, len)) return 0;
    return 1;
}

dentry* msdos_lookup(inode* dir, dentry* d, unsigned) {
    super_block* sb = dir->i_sb;
    fat_slot_info sinfo;
    inode* i;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    int err = msdos_find(dir, d->d_name.name, static_cast<int>(d->d_name.len), &sinfo);
    switch (err) {
    case -ENOENT: i = nullptr; break;
    case 0:
        i = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        break;
    default: i = static_cast<inode*>(ERR_PTR(err));
    }
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    return d_splice_alias(i, d);
}

constexpr dentry_operations msdos_dentry_operations = {
    .d_hash = msdos_hash,
    .d_compare = msdos_cmp,
};

constexpr inode_operations msdos_dir_inode_operations = {
    .lookup = msdos_lookup,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};

void setup(super_block* sb) {
    MSDOS_SB(sb)->dir_ops = &msdos_dir_inode_operations;
    sb->s_d_op = &msdos_dentry_operations;
    sb->s_flags |= MS_NOATIME;
}

int msdos_fill_super(super_block* sb, void* data, int silent) { return fat_fill_super(sb, data, silent, false, setup); }

dentry* msdos_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    return mount_bdev(type, flags, dev_name, data, msdos_fill_super);
}

constinit fs_type msdos_fs_type = {
    .name = "msdos",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = msdos_mount,
    .kill_sb = kill_block_super,
};

int init_msdos_fs() { return register_filesystem(&msdos_fs_type); }

}  // namespace

device_initcall(init_msdos_fs);
