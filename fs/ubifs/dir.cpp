// UBIFS directories: looking names up and listing entries in hash order,
// the 29-bit name hash serving as the file position.
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ubifs.h"

// Directory positions that are not hashes: hashes are never below 3.
constexpr loff_t POS_DOT = 0, POS_DOTDOT = 1, POS_END = 2;

static unsigned get_dent_type(int type) {
    static constexpr unsigned types[UBIFS_ITYPES_CNT] = {DT_REG, DT_DIR, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK};
    if (type < 0 || type >= UBIFS_ITYPES_CNT) BUG();
    return types[type];
}

static dentry* ubifs_lookup(inode* dir, dentry* d, unsigned int) {
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    const char* name = reinterpret_cast<const char*>(d->d_name.name);
    int len = static_cast<int>(d->d_name.len);
    if (len > UBIFS_MAX_NLEN) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
    auto* dent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    ubifs_key key;
    dent_key_init(c, &key, dir->i_ino, name, len);
    int err = ubifs_tnc_lookup_nm(c, &key, dent, name, len);
    inode* i = nullptr;
    if (err == -ENOENT) goto done;
    if (err) {
        kfree(dent);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    i = ubifs_iget(dir->i_sb, static_cast<u32>(dent->inum));
    if (IS_ERR(i)) {
        err = PTR_ERR(i);
        ubifs_err(c, "dead directory entry '%s', error %d", name, err);
        ubifs_ro_mode(c, err);
        kfree(dent);
        return static_cast<dentry*>(ERR_PTR(err));
    }
done:
    kfree(dent);
    d_add(d, i);
    return nullptr;
}

// The cached next entry of an open directory lives in the file's private
// data; f_version 0 means the position was changed from outside.
static int ubifs_readdir(file* f, readdir_ctx* ctx) {
    inode* dir = file_inode(f);
    ubifs_info* c = ubifs_sb_info(dir->i_sb);
    auto* dent = static_cast<ubifs_dent_node*>(f->private_data);
    ubifs_key key;
    int err = 0;

    if (ctx->pos > UBIFS_S_KEY_HASH_MASK || ctx->pos == POS_END) return 0;
    if (f->f_version == 0) {
        kfree(dent);
        dent = nullptr;
        f->private_data = nullptr;
    }
    f->f_version = 1;

    if (ctx->pos < POS_END) {
        ubifs_assert(!dent);
        if (!dir_emit_dots(f, ctx)) return 0;
        dent_key_init_hash(&key, dir->i_ino, 0);
        dent = static_cast<ubifs_dent_node*>(ubifs_tnc_next_ent(c, &key, nullptr, 0));
        if (IS_ERR(dent)) {
            err = PTR_ERR(dent);
            goto out;
        }
        key_read(dent->key, &key);
        ctx->pos = key_hash(&key);
        f->private_data = dent;
    }
    if (!dent) {
        dent_key_init_hash(&key, dir->i_ino, static_cast<u32>(ctx->pos));
        dent = static_cast<ubifs_dent_node*>(ubifs_tnc_next_ent(c, &key, nullptr, 0));
        if (IS_ERR(dent)) {
            err = PTR_ERR(dent);
            goto out;
        }
        key_read(dent->key, &key);
        ctx->pos = key_hash(&key);
        f->private_data = dent;
    }
    for (;;) {
        ubifs_assert(dent->ch.sqnum > ubifs_inode_of(dir)->creat_sqnum);
        if (!dir_emit(ctx, reinterpret_cast<const char*>(dent->name), dent->nlen, dent->inum,
                      get_dent_type(dent->type)))
            return 0;
        key_read(dent->key, &key);
        auto* next = static_cast<ubifs_dent_node*>(
            ubifs_tnc_next_ent(c, &key, reinterpret_cast<const char*>(dent->name), dent->nlen));
        if (IS_ERR(next)) {
            err = PTR_ERR(next);
            goto out;
        }
        kfree(f->private_data);
        dent = next;
        key_read(dent->key, &key);
        ctx->pos = key_hash(&key);
        f->private_data = dent;
        cond_resched();
    }

out:
    kfree(f->private_data);
    f->private_data = nullptr;
    if (err != -ENOENT) {
        ubifs_err(c, "cannot find next direntry, error %d", err);
        return err;
    }
    ctx->pos = POS_END;
    return 0;
}

static int ubifs_dir_release(inode*, file* f) {
    kfree(f->private_data);
    f->private_data = nullptr;
    return 0;
}

const file_operations ubifs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = ubifs_readdir,
    .unlocked_ioctl = ubifs_ioctl,
    .release = ubifs_dir_release,
};

const inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
};
