// The "vfat" flavour: long names, compared case-insensitively unless the
// mount asks for strict checks; lookups and the name hash and compare.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/namei.h>
#include <ulvek/printk.h>

#include "fat.h"

namespace {

// Trailing dots are never part of a name.
unsigned vfat_striptail_len(const qstr* q) {
    unsigned len = q->len;
    while (len && q->name[len - 1] == '.') len--;
    return len;
}

bool vfat_revalidate_shortname(dentry* d) {
    // A negative dentry holds while its directory is unchanged.
    return d->d_time == d->d_parent->d_inode->i_version;
}

int vfat_revalidate(dentry* d, unsigned flags) {
    if (flags & WALK_RCU) return -ECHILD;
    if (d->d_inode) return 1;
    return vfat_revalidate_shortname(d);
}

int vfat_revalidate_ci(dentry* d, unsigned flags) {
    if (flags & WALK_RCU) return -ECHILD;
    if (d->d_inode) return 1;
    // The name a user creates must be the one typed, not a cached case variant.
    if (!flags) return 0;
    if (flags & (WALK_CREATE | WALK_RENAME_TARGET)) return 0;
    return vfat_revalidate_shortname(d);
}

int vfat_hash(const dentry*, qstr* q) {
    q->hash = full_name_hash(q->name, vfat_striptail_len(q));
    return 0;
}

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

int vfat_cmpi(const dentry* parent, const dentry*, unsigned len, const char* str, const qstr* name) {
    nls_charset* t = MSDOS_SB(parent->d_sb)->nls_io;
    unsigned alen = vfat_striptail_len(name);
    unsigned blen = len;
    while (blen && str[blen - 1] == '.') blen--;
    if (alen == blen && nls_equal_nocase(t, name->name, reinterpret_cast<const unsigned char*>(str), alen)) return 0;
    return 1;
}

int vfat_cmp(const dentry*, const dentry*, unsigned len, const char* str, const qstr* name) {
    unsigned alen = vfat_striptail_len(name);
    unsigned blen = len;
    while (blen && str[blen - 1] == '.') blen--;
    if (alen == blen && !memcmp(name->name, str, alen)) return 0;
    return 1;
}

int vfat_find(inode* dir, const qstr* qname, fat_slot_info* sinfo) {
    unsigned len = vfat_striptail_len(qname);
    if (len == 0) return -ENOENT;
    return fat_search_long(dir, qname->name, static_cast<int>(len), sinfo);
}

dentry* vfat_lookup(inode* dir, dentry* d, unsigned) {
    super_block* sb = dir->i_sb;
    fat_slot_info sinfo;
    inode* i;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    int err = vfat_find(dir, &d->d_name, &sinfo);
    if (err) {
        if (err == -ENOENT) {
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
out:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    d->d_time = dir->i_version;
    dentry* alias = d_splice_alias(i, d);
    if (alias && !IS_ERR(alias)) alias->d_time = dir->i_version;
    return alias;
}

}  // namespace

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
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};

void setup(super_block* sb) {
    MSDOS_SB(sb)->dir_ops = &vfat_dir_inode_operations;
    sb->s_d_op = MSDOS_SB(sb)->options.name_check != 's' ? &vfat_ci_dentry_ops : &vfat_dentry_ops;
}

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
