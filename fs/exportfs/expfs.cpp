// Encoding and decoding of file handles through a super block's export
// operations, and the reconnection of a directory found without a path to
// the tree of its mount (through each disconnected piece's parent and its
// name there).
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/fs.h>
#include <ulvek/mount.h>
#include <ulvek/mutex.h>
#include <ulvek/namei.h>
#include <ulvek/path.h>
#include <ulvek/printk.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

namespace {

// Inode number and generation (and the parent's), for file systems without
// their own encoder.
int export_encode_fh(inode* i, u32* fid, int* max_len, inode* parent) {
    int words = parent ? 4 : 2;
    if (*max_len < words) {
        *max_len = words;
        return FILEID_INVALID;
    }
    fid[0] = static_cast<u32>(i->i_ino);
    fid[1] = i->i_generation;
    if (parent) {
        fid[2] = static_cast<u32>(parent->i_ino);
        fid[3] = parent->i_generation;
    }
    *max_len = words;
    return parent ? FILEID_INO32_GEN_PARENT : FILEID_INO32_GEN;
}

// ---- the generic name search ----

struct name_search {
    readdir_ctx ctx;  // first: the actor finds the search from it
    char* name;
    u64 ino;
    bool found;
    int sequence;
};

int filldir_one(readdir_ctx* ctx, const char* name, int len, loff_t, u64 ino, unsigned) {
    auto* s = reinterpret_cast<name_search*>(ctx);
    s->sequence++;
    if (s->ino == ino && len <= static_cast<int>(NAME_MAX)) {
        memcpy(s->name, name, len);
        s->name[len] = 0;
        s->found = true;
        return 1;  // stop here
    }
    return 0;
}

// The child's name in dir by reading dir for the child's inode number.
int get_name(vfsmount* mnt, dentry* dir, char* name, dentry* child) {
    inode* di = dir->d_inode;
    if (!di || !S_ISDIR(di->i_mode)) return -ENOTDIR;
    if (!di->i_fop) return -EINVAL;
    path child_path = {mnt, child};
    stat_info stat;
    int err = vfs_getattr(&child_path, &stat);
    if (err) return err;
    path dir_path = {mnt, dir};
    file* f = dentry_open(&dir_path, O_RDONLY);
    if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
    err = -EINVAL;
    if (f->f_op && f->f_op->iterate) {
        name_search s = {{filldir_one, 0}, name, stat.ino, false, 0};
        for (;;) {
            int before = s.sequence;
            err = iterate_dir(f, &s.ctx);
            if (s.found) {
                err = 0;
                break;
            }
            if (err < 0) break;
            err = -ENOENT;
            if (before == s.sequence) break;  // the directory's end
        }
    }
    fput(f);
    return err;
}

int exportfs_get_name(vfsmount* mnt, dentry* dir, char* name, dentry* child) {
    const export_operations* nop = child->d_sb->s_export_op;
    if (nop->get_name) return nop->get_name(dir, name, child);
    return get_name(mnt, dir, name, child);
}

// ---- reconnection ----

void clear_disconnected(dentry* d) {
    dentry* x = dget(d);
    while (x->d_flags & DCACHE_DISCONNECTED) {
        spin_lock(&x->d_lock);
        x->d_flags &= ~DCACHE_DISCONNECTED;
        spin_unlock(&x->d_lock);
        if (IS_ROOT(x)) {
            // A connected path ends at the mount's root, which is never marked.
            WARN_ON_ONCE(1);
            break;
        }
        dentry* p = dget_parent(x);
        dput(x);
        x = p;
    }
    dput(x);
}

// Whether d leads up to an unmarked dentry (connected) rather than to the
// top of a disconnected piece.
bool leads_to_connected(dentry* d) {
    for (dentry* x = d; x->d_flags & DCACHE_DISCONNECTED; x = x->d_parent)
        if (IS_ROOT(x)) return false;
    return true;
}

int reconnect_path(vfsmount* mnt, dentry* target_dir, char* nbuf) {
    const export_operations* nop = mnt->mnt_sb->s_export_op;
    dentry* d = dget(target_dir);
    while (d->d_flags & DCACHE_DISCONNECTED) {
        if (!IS_ROOT(d)) {
            dentry* p = dget_parent(d);
            dput(d);
            d = p;
            continue;
        }
        // The top of a disconnected piece: find its parent and its name there.
        if (!nop->get_parent) {
            dput(d);
            return -EACCES;
        }
        mutex_lock(&d->d_inode->i_mutex);
        dentry* parent = nop->get_parent(d);
        mutex_unlock(&d->d_inode->i_mutex);
        if (IS_ERR(parent)) {
            dput(d);
            return static_cast<int>(PTR_ERR(parent));
        }
        int err = exportfs_get_name(mnt, parent, nbuf, d);
        if (err && err != -ENOENT) {
            dput(parent);
            dput(d);
            return err;
        }
        if (!err) {
            mutex_lock(&parent->d_inode->i_mutex);
            dentry* tmp = lookup_one_len(nbuf, parent, static_cast<int>(strlen(nbuf)));
            mutex_unlock(&parent->d_inode->i_mutex);
            if (IS_ERR(tmp)) {
                dput(parent);
                dput(d);
                return static_cast<int>(PTR_ERR(tmp));
            }
            if (tmp == d) {
                dput(tmp);
                if (IS_ROOT(d)) {
                    // The lookup found it but could not join it to the tree.
                    dput(parent);
                    dput(d);
                    return -ESTALE;
                }
                // Spliced under its parent: go on from there.
                dput(d);
                d = parent;
                continue;
            }
            dput(tmp);
        }
        // Moved or removed meanwhile: connected if another way leads up.
        dput(parent);
        if (!leads_to_connected(d)) {
            dput(d);
            return -ESTALE;
        }
        break;
    }
    dput(d);
    clear_disconnected(target_dir);
    return 0;
}

// The dentry itself or another alias of its inode that the caller accepts
// (with a reference, the starting one's dropped), or null.
dentry* find_acceptable_alias(dentry* result, int (*acceptable)(void*, dentry*), void* context) {
    if (acceptable(context, result)) return result;
    inode* i = result->d_inode;
    dentry* prev = nullptr;
    spin_lock(&i->i_lock);
    for (hash_list_link* l = i->i_dentry.first; l; l = l->next) {
        dentry* d = container_of(l, dentry, d_u.d_alias);
        if (d == result) continue;
        dget(d);
        spin_unlock(&i->i_lock);
        if (prev) dput(prev);
        if (acceptable(context, d)) {
            dput(result);
            return d;
        }
        spin_lock(&i->i_lock);
        prev = d;
    }
    spin_unlock(&i->i_lock);
    if (prev) dput(prev);
    return nullptr;
}

}  // namespace

extern "C" int exportfs_encode_inode_fh(inode* i, u32* fid, int* max_len, inode* parent) {
    const export_operations* nop = i->i_sb->s_export_op;
    if (nop && nop->encode_fh) return nop->encode_fh(i, fid, max_len, parent);
    return export_encode_fh(i, fid, max_len, parent);
}

extern "C" int exportfs_encode_fh(dentry* d, u32* fid, int* max_len, int connectable) {
    inode* i = d->d_inode;
    if (!connectable || S_ISDIR(i->i_mode)) return exportfs_encode_inode_fh(i, fid, max_len, nullptr);
    dentry* p = dget_parent(d);
    int type = exportfs_encode_inode_fh(i, fid, max_len, p->d_inode);
    dput(p);
    return type;
}

extern "C" dentry* exportfs_decode_fh(vfsmount* mnt, u32* fid, int fh_len, int fileid_type,
                                      int (*acceptable)(void*, dentry*), void* context) {
    const export_operations* nop = mnt->mnt_sb->s_export_op;
    if (!nop || !nop->fh_to_dentry) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    dentry* result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (!result) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    if (IS_ERR(result)) return result;
    char nbuf[NAME_MAX + 1];

    if (S_ISDIR(result->d_inode->i_mode)) {
        // A directory has one dentry: join it to the tree, then ask.
        if (result->d_flags & DCACHE_DISCONNECTED) {
            int err = reconnect_path(mnt, result, nbuf);
            if (err) {
                dput(result);
                return static_cast<dentry*>(ERR_PTR(err));
            }
        }
        if (!acceptable(context, result)) {
            dput(result);
            return static_cast<dentry*>(ERR_PTR(-EACCES));
        }
        return result;
    }

    // A file: any acceptable name will do; else find it through its parent.
    dentry* alias = find_acceptable_alias(result, acceptable, context);
    if (alias) return alias;
    if (!nop->fh_to_parent) {
        dput(result);
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    }
    dentry* target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (!target_dir) target_dir = static_cast<dentry*>(ERR_PTR(-ESTALE));
    if (IS_ERR(target_dir)) {
        dput(result);
        return target_dir;
    }
    int err = reconnect_path(mnt, target_dir, nbuf);
    if (err) {
        dput(target_dir);
        dput(result);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    // The name of the file in its parent, looked up to a connected dentry.
    err = exportfs_get_name(mnt, target_dir, nbuf, result);
    if (!err) {
        mutex_lock(&target_dir->d_inode->i_mutex);
        dentry* nresult = lookup_one_len(nbuf, target_dir, static_cast<int>(strlen(nbuf)));
        mutex_unlock(&target_dir->d_inode->i_mutex);
        if (!IS_ERR(nresult)) {
            // The name may have gone to another file since it was read:
            // only the handle's own inode is taken.
            if (nresult->d_inode && nresult->d_inode == result->d_inode) {
                dput(result);
                result = nresult;
            } else {
                dput(nresult);
            }
        }
    }
    dput(target_dir);
    alias = find_acceptable_alias(result, acceptable, context);
    if (!alias) {
        dput(result);
        return static_cast<dentry*>(ERR_PTR(-EACCES));
    }
    return alias;
}

extern "C" dentry* generic_fh_to_dentry(super_block* sb, u32* fid, int fh_len, int fh_type,
                                        inode* (*get_inode)(super_block* sb, u64 ino, u32 gen)) {
    if (fh_len < 2 || (fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT)) return nullptr;
    return d_obtain_alias(get_inode(sb, fid[0], fid[1]));
}

extern "C" dentry* generic_fh_to_parent(super_block* sb, u32* fid, int fh_len, int fh_type,
                                        inode* (*get_inode)(super_block* sb, u64 ino, u32 gen)) {
    if (fh_len <= 2 || fh_type != FILEID_INO32_GEN_PARENT) return nullptr;
    return d_obtain_alias(get_inode(sb, fid[2], fh_len > 3 ? fid[3] : 0));
}
