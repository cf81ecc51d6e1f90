// HFS+ mounts: the file-system type, mount options, reading the volume
// header and opening the trees, the private directory of hard links,
// statfs, the option display, remount and unmount.
#include <asm/bitops.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/jiffies.h>
#include <ulvek/pagemap.h>
#include <ulvek/writeback.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs_struct.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mutex.h>
#include <ulvek/parser.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "../internal.h"
#include "hfsplus.h"

namespace {

// Mounts, syncs and unmounts HFS+ volumes. hfsplus_fill_super parses the options, reads the
// header, opens the trees and special files and, on a writable mount, marks the volume in use and
// provides the private directory. While mounted, the counters live in the mount state;
// hfsplus_mark_mdb_dirty queues a delayed hfsplus_sync_fs, which writes the trees and then the
// header. hfsplus_put_super marks the volume cleanly unmounted, syncs a last time and leaves the
// freeing to put_mount_info, which a failed mount uses too.
enum {
    opt_creator, opt_type, opt_umask, opt_uid, opt_gid, opt_part, opt_session, opt_nls, opt_nodecompose,
    opt_decompose, opt_barrier, opt_nobarrier, opt_force, opt_err,
};

// match_token tries the patterns in order; the null one ends the table and makes an unknown option
// come out as opt_err.
constexpr option_pattern tokens[] = {
    {opt_creator, "creator=%s"}, {opt_type, "type=%s"},       {opt_umask, "umask=%o"},
    {opt_uid, "uid=%u"},         {opt_gid, "gid=%u"},         {opt_part, "part=%u"},
    {opt_session, "session=%u"}, {opt_nls, "nls=%s"},         {opt_decompose, "decompose"},
    {opt_nodecompose, "nodecompose"}, {opt_barrier, "barrier"}, {opt_nobarrier, "nobarrier"},
    {opt_force, "force"},        {opt_err, nullptr},
};

// A four-byte code from an option value; false when it is not four bytes.
bool match_fourchar(substring* arg, u32* result) {
    if (arg->to - arg->from != 4) return false;
    *result = be32_at(arg->from);
    return true;
}

// Returns 1 on success and 0 on failure, and cuts the input up in place. Values parsed before a
// failure stay in sbi, including a loaded character table, and cleaning up is left to the caller.
int parse_options(char* input, hfsplus_mount_info* sbi) {
    if (!input) goto done;
    char* p;
    while ((p = strsep(&input, ",")) != nullptr) {
        // Empty items, as from a doubled or trailing comma, are skipped.
        if (!*p) continue;
        substring args[MAX_OPT_ARGS];
        int token = match_token(p, tokens, args);
        int tmp;
        switch (token) {
        case opt_creator:
            if (!match_fourchar(&args[0], &sbi->creator)) {
                printk(KERN_ERR "hfsplus: creator requires a 4 character value\n");
                return 0;
            }
            break;
        case opt_type:
            if (!match_fourchar(&args[0], &sbi->type)) {
                printk(KERN_ERR "hfsplus: type requires a 4 character value\n");
                return 0;
            }
            break;
        case opt_umask:
            if (match_octal(&args[0], &tmp)) {
                printk(KERN_ERR "hfsplus: umask requires a value\n");
                return 0;
            }
            sbi->umask = static_cast<u16>(tmp & 0777);
            break;
        case opt_uid:
            if (match_int(&args[0], &tmp)) {
                printk(KERN_ERR "hfsplus: uid requires an argument\n");
                return 0;
            }
            // -1 is the value that stands for no id, so it cannot serve as a default owner.
            if (tmp == -1) {
                printk(KERN_ERR "hfsplus: invalid uid specified\n");
                return 0;
            }
            sbi->uid = static_cast<u32>(tmp);
            break;
        case opt_gid:
            if (match_int(&args[0], &tmp)) {
                printk(KERN_ERR "hfsplus: gid requires an argument\n");
                return 0;
            }
            if (tmp == -1) {
                printk(KERN_ERR "hfsplus: invalid gid specified\n");
                return 0;
            }
            sbi->gid = static_cast<u32>(tmp);
            break;
        case opt_part:
            if (match_int(&args[0], &sbi->part)) {
                printk(KERN_ERR "hfsplus: part requires an argument\n");
                return 0;
            }
            break;
        case opt_session:
            if (match_int(&args[0], &sbi->session)) {
                printk(KERN_ERR "hfsplus: session requires an argument\n");
                return 0;
            }
            break;
        case opt_nls: {
            // A second nls option would overwrite the pointer to a loaded table that has not been
            // released.
            if (sbi->nls) {
                printk(KERN_ERR "hfsplus: unable to change nls mapping\n");
                return 0;
            }
            char* name = match_strdup(&args[0]);
            if (name) sbi->nls = load_nls(name);
            if (!sbi->nls) {
                printk(KERN_ERR "hfsplus: unable to load nls mapping \"%s\"\n", name ? name : "");
                kfree(name);
                return 0;
            }
            kfree(name);
            break;
        }
        case opt_decompose: clear_bit(HFSPLUS_SB_NODECOMPOSE, &sbi->flags); break;
        case opt_nodecompose: set_bit(HFSPLUS_SB_NODECOMPOSE, &sbi->flags); break;
        case opt_barrier: clear_bit(HFSPLUS_SB_NOBARRIER, &sbi->flags); break;
        case opt_nobarrier: set_bit(HFSPLUS_SB_NOBARRIER, &sbi->flags); break;
        case opt_force: set_bit(HFSPLUS_SB_FORCE, &sbi->flags); break;
        default: return 0;
        }
    }
done:
    // Without an nls option utf8 is tried and then the default table, so a successful parse leaves
    // sbi->nls set.
    if (!sbi->nls) {
        sbi->nls = load_nls("utf8");
        if (!sbi->nls) sbi->nls = load_nls_default();
        if (!sbi->nls) return 0;
    }
    return 1;
}

// Frees the mount state, also when set-up stopped halfway: the structure starts zeroed, so what
// was not reached is still null. Clearing s_fs_info at the end makes a second call return at once.
void put_mount_info(super_block* sb) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    if (!sbi) return;
    // A sync still queued or running uses the trees and header buffers freed below, so it has to
    // be stopped first.
    cancel_delayed_work_sync(&sbi->sync_work);
    iput(sbi->hidden_dir);
    iput(sbi->alloc_file);
    hfsplus_btree_close(sbi->attr_tree);
    hfsplus_btree_close(sbi->cat_tree);
    hfsplus_btree_close(sbi->ext_tree);
    kfree(sbi->s_vhdr_buf);
    kfree(sbi->s_backup_vhdr_buf);
    unload_nls(sbi->nls);
    kfree(sbi);
    sb->s_fs_info = nullptr;
}

void delayed_sync_fs(work_item* work) {
    hfsplus_mount_info* sbi = container_of(to_delayed_work(work), hfsplus_mount_info, sync_work);
    spin_lock(&sbi->work_lock);
    // Cleared before the sync, so that a change made while it runs can queue another run instead
    // of being taken as covered.
    sbi->work_queued = 0;
    spin_unlock(&sbi->work_lock);
    int err = hfsplus_sync_fs(sbi->sb, 1);
    if (err) printk(KERN_ERR "hfsplus: delayed sync fs err %d\n", err);
}

void hfsplus_put_super(super_block* sb) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    cancel_delayed_work_sync(&sbi->sync_work);
    if (!(sb->s_flags & MS_RDONLY) && sbi->s_vhdr) {
        hfsplus_vh* vhdr = sbi->s_vhdr;
        put_be32(vhdr->modify_date, hfsp_now2mt());
        // The clean-unmount bits go into the header before the sync that writes it. A read-only
        // mount skips this, so a volume that was found unclean keeps that mark.
        put_be32(vhdr->attributes, (be32_at(vhdr->attributes) | HFSPLUS_VOL_UNMNT) & ~HFSPLUS_VOL_INCNSTNT);
        ignore_result(hfsplus_sync_fs(sb, 1));
    }
    // The sync above can queue new work through hfsplus_write_inode, which is why put_mount_info
    // cancels once more.
    put_mount_info(sb);
}

int hfsplus_statfs(dentry* d, kstatfs* buf) {
    super_block* sb = d->d_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    buf->f_type = HFSPLUS_SUPER_MAGIC;
    buf->f_bsize = static_cast<long>(sb->s_blocksize);
    // fs_shift turns allocation blocks into file-system blocks: 1000 with a shift of 2 are
    // reported as 4000. Widening to 64 bits comes before the shift, or a large volume would
    // overflow.
    buf->f_blocks = static_cast<u64>(sbi->total_blocks) << sbi->fs_shift;
    buf->f_bfree = static_cast<u64>(sbi->free_blocks) << sbi->fs_shift;
    buf->f_bavail = buf->f_bfree;
    buf->f_files = 0xFFFFFFFF;
    buf->f_ffree = 0xFFFFFFFF - sbi->next_cnid;
    buf->f_fsid[0] = static_cast<int>(new_encode_dev(sb->s_dev));
    buf->f_fsid[1] = 0;
    buf->f_namelen = HFSPLUS_MAX_STRLEN;
    return 0;
}

int hfsplus_remount(super_block* sb, int* flags, char* data) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    // Files' dirty pages and inodes too, not only the trees and the header:
    // once read-only, nothing more is written. A read-only volume is left
    // as it is.
    ignore_result(sync_filesystem(sb));
    // Staying in the same mode or going read-only needs no checks; what follows is for going
    // writable.
    if ((*flags & MS_RDONLY) == (sb->s_flags & MS_RDONLY) || (*flags & MS_RDONLY)) return 0;
    bool force = false;
    for (char* p; data && (p = strsep(&data, ",")) != nullptr;)
        if (!strcmp(p, "force")) force = true;
    // The unclean mark is tested before force, so force lifts the locked and journaled refusals
    // but not that one.
    u32 attr = be32_at(sbi->s_vhdr->attributes);
    const char* why = nullptr;
    if (!(attr & HFSPLUS_VOL_UNMNT))
        why = "hfsplus: filesystem was not cleanly unmounted, running fsck.hfsplus is recommended.  leaving read-only.";
    else if (force)
        why = nullptr;
    else if (attr & HFSPLUS_VOL_SOFTLOCK)
        why = "hfsplus: filesystem is marked locked, leaving read-only.";
    else if (attr & HFSPLUS_VOL_JOURNALED)
        why = "hfsplus: filesystem is marked journaled, leaving read-only.";
    if (why) {
        printk(KERN_WARNING "%s\n", why);
        // The remount still succeeds, but stays read-only. The bit goes into *flags as well
        // because the VFS copies those into the superblock afterwards.
        sb->s_flags |= MS_RDONLY;
        *flags |= MS_RDONLY;
    }
    return 0;
}

int hfsplus_show_options(seq_file* m, dentry* root) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(root->d_sb);
    char code[5] = {};
    // This is the default that hfsplus_fill_super sets, so an option left at it is not shown.
    // put_be32 restores the byte order match_fourchar read, so creator=ABCD is printed as ABCD.
    if (sbi->creator != 0x3F3F3F3F) {
        put_be32(code, sbi->creator);
        seq_printf(m, ",creator=%.4s", code);
    }
    if (sbi->type != 0x3F3F3F3F) {
        put_be32(code, sbi->type);
        seq_printf(m, ",type=%.4s", code);
    }
    seq_printf(m, ",umask=%o,uid=%u,gid=%u", sbi->umask, sbi->uid, sbi->gid);
    if (sbi->part >= 0) seq_printf(m, ",part=%u", sbi->part);
    if (sbi->session >= 0) seq_printf(m, ",session=%u", sbi->session);
    if (sbi->nls) seq_printf(m, ",nls=%s", sbi->nls->charset);
    if (test_bit(HFSPLUS_SB_NODECOMPOSE, &sbi->flags)) seq_puts(m, ",nodecompose");
    if (test_bit(HFSPLUS_SB_NOBARRIER, &sbi->flags)) seq_puts(m, ",nobarrier");
    return 0;
}

constexpr super_operations hfsplus_sops = {
    .alloc_inode = hfsplus_alloc_inode,
    .destroy_inode = hfsplus_destroy_inode,
    .write_inode = hfsplus_write_inode,
    .evict_inode = hfsplus_evict_inode,
    .put_super = hfsplus_put_super,
    .sync_fs = hfsplus_sync_fs,
    .statfs = hfsplus_statfs,
    .remount_fs = hfsplus_remount,
    .show_options = hfsplus_show_options,
};

const char hidden_name[] = "\xe2\x90\x80\xe2\x90\x80\xe2\x90\x80\xe2\x90\x80HFS+ Private Data";

// Builds the mount in stages, and the labels at the end undo them in reverse: out_root drops the
// root dentry, out_nls puts back the mount's character table, out frees the mount state. A jump
// must pick the label that matches what is set up by then. err starts as -EINVAL, which stands for
// the failures that set no other value.
int hfsplus_fill_super(super_block* sb, void* data, int silent) {
    auto* sbi = static_cast<hfsplus_mount_info*>(kzalloc(sizeof(hfsplus_mount_info), GFP_KERNEL));
    if (!sbi) return -ENOMEM;
    sb->s_fs_info = sbi;
    sbi->sb = sb;
    mutex_init(&sbi->alloc_mutex);
    mutex_init(&sbi->vh_mutex);
    spin_lock_init(&sbi->work_lock);
    INIT_DELAYED_WORK(&sbi->sync_work, delayed_sync_fs);
    sbi->creator = sbi->type = 0x3F3F3F3F;
    sbi->umask = static_cast<u16>(current_umask());
    sbi->uid = current_cred()->fsuid;
    sbi->gid = current_cred()->fsgid;
    sbi->part = sbi->session = -1;
    int err = -EINVAL;
    inode* root;
    hfsplus_vh* vhdr;
    nls_charset* nls;
    if (!parse_options(static_cast<char*>(data), sbi)) {
        printk(KERN_ERR "hfsplus: unable to parse mount options\n");
        goto out;
    }
    // The private directory's name is given in UTF-8.
    nls = sbi->nls;
    // From here until the end sbi->nls is utf8, with the mount's own table held in nls. A way out
    // has to unload the first and restore the second, or put_mount_info would release the wrong
    // one and leave the other loaded.
    sbi->nls = load_nls("utf8");
    if (!sbi->nls) {
        printk(KERN_ERR "hfsplus: unable to load nls for utf8\n");
        sbi->nls = nls;
        goto out;
    }
    if (hfsplus_read_wrapper(sb)) {
        if (!silent) printk(KERN_WARNING "hfsplus: unable to find HFS+ superblock\n");
        unload_nls(sbi->nls);
        sbi->nls = nls;
        goto out;
    }
    vhdr = sbi->s_vhdr;
    sb->s_magic = HFSPLUS_VOLHEAD_SIG;
    // Version 4 is HFS+ and version 5 is HFSX.
    if (be16_at(vhdr->version) < 4 || be16_at(vhdr->version) > 5) {
        printk(KERN_ERR "hfsplus: wrong filesystem version\n");
        goto out_nls;
    }
    sbi->total_blocks = be32_at(vhdr->total_blocks);
    sbi->free_blocks = be32_at(vhdr->free_blocks);
    sbi->next_cnid = be32_at(vhdr->next_cnid);
    sbi->file_count = be32_at(vhdr->file_count);
    sbi->folder_count = be32_at(vhdr->folder_count);
    // Clump sizes come in bytes and become allocation blocks, at least one: 65536 with a shift of
    // 12 gives 16, and 0 gives 1.
    sbi->data_clump_blocks = max(1u, be32_at(vhdr->data_clump_sz) >> sbi->alloc_blksz_shift);
    sbi->rsrc_clump_blocks = max(1u, be32_at(vhdr->rsrc_clump_sz) >> sbi->alloc_blksz_shift);
    // The volume must fit the device it was found on.
    if (static_cast<u64>(sbi->total_blocks) << (sbi->alloc_blksz_shift - HFSPLUS_SECTOR_SHIFT) > sbi->sect_count ||
        !sbi->total_blocks) {
        // With 4096-byte allocation blocks and 512-byte sectors, 1000 blocks need 8000 sectors.
        // The count is widened to 64 bits before the shift so that a large one cannot wrap, and a
        // volume of 0 blocks is refused as well.
        printk(KERN_ERR "hfsplus: filesystem size too large\n");
        err = -EFBIG;
        goto out_nls;
    }
    // Needed before the first hfsplus_iget, because iget_locked allocates through alloc_inode in
    // this table.
    sb->s_op = &hfsplus_sops;
    sb->s_xattr = hfsplus_xattr_handlers;
    sb->s_maxbytes = (1LL << 43) - 1;
    {
        u32 attr = be32_at(vhdr->attributes);
        if (!(attr & HFSPLUS_VOL_UNMNT)) {
            printk(KERN_WARNING "hfsplus: Filesystem was not cleanly unmounted, running fsck.hfsplus is recommended.  "
                                "mounting read-only.\n");
            sb->s_flags |= MS_RDONLY;
        } else if (test_and_clear_bit(HFSPLUS_SB_FORCE, &sbi->flags)) {
            // Allowed once.
        } else if (attr & HFSPLUS_VOL_SOFTLOCK) {
            printk(KERN_WARNING "hfsplus: Filesystem is marked locked, mounting read-only.\n");
            sb->s_flags |= MS_RDONLY;
        } else if ((attr & HFSPLUS_VOL_JOURNALED) && !(sb->s_flags & MS_RDONLY)) {
            printk(KERN_WARNING "hfsplus: write access to a journaled filesystem is not supported, use the force "
                                "option at your own risk, mounting read-only.\n");
            sb->s_flags |= MS_RDONLY;
        }
    }
    // The extents tree comes first because the catalog file may itself have extents recorded in
    // it.
    sbi->ext_tree = hfsplus_btree_open(sb, HFSPLUS_EXT_CNID);
    if (!sbi->ext_tree) {
        printk(KERN_ERR "hfsplus: failed to load extents file\n");
        goto out_nls;
    }
    sbi->cat_tree = hfsplus_btree_open(sb, HFSPLUS_CAT_CNID);
    if (!sbi->cat_tree) {
        printk(KERN_ERR "hfsplus: failed to load catalog file\n");
        goto out_nls;
    }
    atomic_set(&sbi->attr_tree_state, 0);
    // The attributes file is optional. With 0 blocks attr_tree stays null, which hfsplus_sync_fs
    // and hfsplus_file_fsync test for.
    if (be32_at(vhdr->attr_file.total_blocks)) {
        sbi->attr_tree = hfsplus_btree_open(sb, HFSPLUS_ATTR_CNID);
        if (!sbi->attr_tree) {
            printk(KERN_ERR "hfsplus: failed to load attributes file\n");
            goto out_nls;
        }
        atomic_set(&sbi->attr_tree_state, 2);
    }
    sbi->alloc_file = hfsplus_iget(sb, HFSPLUS_ALLOC_CNID);
    if (IS_ERR(sbi->alloc_file)) {
        printk(KERN_ERR "hfsplus: failed to load allocation file\n");
        err = static_cast<int>(PTR_ERR(sbi->alloc_file));
        // Otherwise put_mount_info would pass the error pointer to iput.
        sbi->alloc_file = nullptr;
        goto out_nls;
    }
    root = hfsplus_iget(sb, HFSPLUS_ROOT_CNID);
    if (IS_ERR(root)) {
        printk(KERN_ERR "hfsplus: failed to load root directory\n");
        err = static_cast<int>(PTR_ERR(root));
        goto out_nls;
    }
    if (!S_ISDIR(root->i_mode)) {
        // No dentry owns the root inode yet, so it is released by hand. Once d_make_root is called
        // the reference belongs to that call, even when it fails.
        iput(root);
        err = -EIO;
        goto out_nls;
    }
    // Set before d_make_root so that the root dentry gets these operations too.
    sb->s_d_op = &hfsplus_dentry_operations;
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        err = -ENOMEM;
        goto out_nls;
    }
    {
        hfsplus_find_cursor fd;
        qstr str = QSTR_INIT(hidden_name, sizeof(hidden_name) - 1);
        if (!hfsplus_find_init(sbi->cat_tree, &fd)) {
            if (!hfsplus_cat_build_key(sb, fd.search_key, HFSPLUS_ROOT_CNID, &str)) {
                u8 entry[HFSPLUS_MAX_CAT_REC];
                // A failed lookup does not fail the mount: hidden_dir stays null, and a writable
                // mount creates the folder further down. An entry of that name that is not a
                // folder does fail it.
                if (!hfsplus_brec_read(&fd, entry, sizeof(entry))) {
                    if (be16_at(entry) != HFSPLUS_FOLDER) {
                        hfsplus_find_exit(&fd);
                        err = -EIO;
                        goto out_root;
                    }
                    // The cursor is let go before hfsplus_iget, which starts its own search of the
                    // same tree.
                    hfsplus_find_exit(&fd);
                    inode* hidden = hfsplus_iget(sb, be32_at(entry + CR_ID));
                    if (IS_ERR(hidden)) {
                        err = static_cast<int>(PTR_ERR(hidden));
                        goto out_root;
                    }
                    sbi->hidden_dir = hidden;
                } else {
                    hfsplus_find_exit(&fd);
                }
            } else {
                hfsplus_find_exit(&fd);
            }
        }
    }
    if (!(sb->s_flags & MS_RDONLY)) {
        put_be32(vhdr->last_mount_vers, 0x482B5576);  // "H+Uv"
        put_be32(vhdr->modify_date, hfsp_now2mt());
        put_be32(vhdr->write_count, be32_at(vhdr->write_count) + 1);
        // The volume is marked in use and synced at once, so that after a crash the next mount can
        // tell it was not cleanly unmounted. hfsplus_put_super reverses both bits. The sync needs
        // the trees and the allocation file, so this cannot move above their loading.
        put_be32(vhdr->attributes, (be32_at(vhdr->attributes) & ~HFSPLUS_VOL_UNMNT) | HFSPLUS_VOL_INCNSTNT);
        ignore_result(hfsplus_sync_fs(sb, 1));
        if (!sbi->hidden_dir) {
            // Held while the inode and its catalog entry are made, so that hfsplus_sync_fs does
            // not copy the id and folder counters midway.
            mutex_lock(&sbi->vh_mutex);
            sbi->hidden_dir = hfsplus_new_inode(sb, S_IFDIR);
            if (!sbi->hidden_dir) {
                mutex_unlock(&sbi->vh_mutex);
                err = -ENOMEM;
                goto out_root;
            }
            qstr str = QSTR_INIT(hidden_name, sizeof(hidden_name) - 1);
            err = hfsplus_create_cat(static_cast<u32>(sbi->hidden_dir->i_ino), root, &str, sbi->hidden_dir);
            if (!err) {
                // Labels as for any new directory; none here is no failure.
                err = hfsplus_init_inode_security(sbi->hidden_dir, root, &str);
                // When labelling fails for another reason, the new entry is deleted again so that
                // the folder is not left behind without its labels.
                if (err == -EOPNOTSUPP) err = 0;
                else if (err) ignore_result(hfsplus_delete_cat(static_cast<u32>(sbi->hidden_dir->i_ino), root, &str));
            }
            mutex_unlock(&sbi->vh_mutex);
            if (err) goto out_root;
            mark_inode_dirty(sbi->hidden_dir);
        }
    }
    unload_nls(sbi->nls);
    sbi->nls = nls;
    return 0;

// The root goes before the trees it was read from are closed. Clearing s_root keeps the VFS from
// calling put_super on a superblock whose state is freed just below.
out_root:
    dput(sb->s_root);
    sb->s_root = nullptr;
out_nls:
    unload_nls(sbi->nls);
    sbi->nls = nls;
out:
    put_mount_info(sb);
    return err;
}

dentry* hfsplus_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    // Both caches have to exist before mount_bdev, since filling the superblock allocates inodes.
    int err = hfsplus_init_inode_cache();
    if (!err) err = hfsplus_create_attr_tree_cache();
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    return mount_bdev(type, flags, dev_name, data, hfsplus_fill_super);
}

constinit fs_type hfsplus_fs_type = {
    .name = "hfsplus",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = hfsplus_mount,
    .kill_sb = kill_block_super,
};

int init_hfsplus_fs() { return register_filesystem(&hfsplus_fs_type); }

}  // namespace

device_initcall(init_hfsplus_fs);

// Asks for a sync later rather than writing now. Changes made close together share one run:
// work_queued, guarded by work_lock, stays 1 until delayed_sync_fs starts.
void hfsplus_mark_mdb_dirty(super_block* sb) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    if (sb->s_flags & MS_RDONLY) return;
    spin_lock(&sbi->work_lock);
    if (!sbi->work_queued) {
        // The interval counts in units of 10 ms, so 500 gives a delay of 5000 ms.
        unsigned long delay = msecs_to_jiffies(static_cast<unsigned>(dirty_writeback_interval) * 10);
        queue_delayed_work(system_long_wq, &sbi->sync_work, delay);
        sbi->work_queued = 1;
    }
    spin_unlock(&sbi->work_lock);
}

// Writes the volume's metadata in order of dependence: tree and bitmap pages go to disk before the
// header that says where they lie, and the drive's cache is flushed last. From the page writes on,
// an error does not stop the later steps, and the first one met is returned. Both required trees
// and alloc_file must be loaded before a waiting call.
int hfsplus_sync_fs(super_block* sb, int wait) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    if (!wait || !sbi->s_vhdr) return 0;
    if (!(sb->s_flags & MS_RDONLY)) {
        // The special files' forks and tree headers first: changes made
        // while other inodes were written back may have come after theirs.
        ignore_result(hfsplus_write_inode(sbi->ext_tree->tree_inode, nullptr));
        ignore_result(hfsplus_write_inode(sbi->cat_tree->tree_inode, nullptr));
        if (sbi->attr_tree) ignore_result(hfsplus_write_inode(sbi->attr_tree->tree_inode, nullptr));
        ignore_result(hfsplus_write_inode(sbi->alloc_file, nullptr));
    }
    int error = filemap_write_and_wait(sbi->cat_tree->tree_inode->i_mapping);
    int error2 = filemap_write_and_wait(sbi->ext_tree->tree_inode->i_mapping);
    if (!error) error = error2;
    if (sbi->attr_tree) {
        error2 = filemap_write_and_wait(sbi->attr_tree->tree_inode->i_mapping);
        if (!error) error = error2;
    }
    error2 = filemap_write_and_wait(sbi->alloc_file->i_mapping);
    if (!error) error = error2;
    // vh_mutex is taken before alloc_mutex, and code that needs both must keep that order to avoid
    // a deadlock.
    mutex_lock(&sbi->vh_mutex);
    mutex_lock(&sbi->alloc_mutex);
    hfsplus_vh* vhdr = sbi->s_vhdr;
    put_be32(vhdr->free_blocks, sbi->free_blocks);
    put_be32(vhdr->next_cnid, sbi->next_cnid);
    put_be32(vhdr->folder_count, sbi->folder_count);
    put_be32(vhdr->file_count, sbi->file_count);
    // The copy follows the counter updates so that the backup matches the main header. The bit is
    // cleared as it is read, so a request made after this point is kept for the next sync.
    bool backup = test_and_clear_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
    if (backup) memcpy(sbi->s_backup_vhdr, sbi->s_vhdr, sizeof(hfsplus_vh));
    error2 = hfsplus_submit_bio(sb, sbi->part_start + HFSPLUS_VOLHEAD_SECTOR, sbi->s_vhdr_buf, nullptr, 1);
    if (!error) error = error2;
    if (backup) {
        // The backup header lies two sectors before the end of the volume: with part_start 0 and
        // sect_count 1000 it goes to sector 998.
        error2 = hfsplus_submit_bio(sb, sbi->part_start + sbi->sect_count - 2, sbi->s_backup_vhdr_buf, nullptr, 1);
        if (!error) error = error2;
    }
    mutex_unlock(&sbi->alloc_mutex);
    mutex_unlock(&sbi->vh_mutex);
    if (!test_bit(HFSPLUS_SB_NOBARRIER, &sbi->flags)) {
        error2 = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
        if (!error) error = error2;
    }
    return error;
}
