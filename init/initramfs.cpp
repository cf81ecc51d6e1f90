// The initial root file system: the archive built into the image is
// unpacked into rootfs before the first program looks for /init.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/stat.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mutex.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>
#include <ulvek/printk.h>
#include <ulvek/syscalls.h>
#include <ulvek/types.h>

#include "initramfs.h"

extern "C" {
// Bounds of the archive (initramfs_data.S).
extern const u8 __initramfs_start[], __initramfs_end[];
}

namespace {

constexpr int kOpenWrite = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
constexpr u32 kPermMask = 07777;

// A later archive's member replaces what an earlier one left at its name:
// whatever is there goes first, unless it is a directory (which stays, and a
// member of another kind fails on it) or, for a file's contents, a file
// (written in place: the data of a hard-linked member comes with its last
// name, after the link to the first was made). So contents never go through
// a symbolic link, and never into a pipe or a device node, found there.
void clear_name(const char* name, bool keep_file) {
    stat_info st;
    if (vfs_fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return;
    if (S_ISDIR(st.mode) || (keep_file && S_ISREG(st.mode))) return;
    ignore_result(sys_unlink(name));
}

// Creates a member by make(); only when its name is taken is the old entry
// cleared as above and the creation tried again, so a fresh name (nearly
// every one) costs no extra lookup.
template <typename F>
long create_member(const char* name, bool keep_file, F make) {
    long r = make();
    if (r != -EEXIST) return r;
    clear_name(name, keep_file);
    return make();
}

int mk_directory(void*, const cpio_entry* e) {
    long r = sys_mkdir(e->name, static_cast<u16>(e->mode & kPermMask));
    // "." and the directories the kernel made itself exist already.
    if (r < 0 && r != -EEXIST) return static_cast<int>(r);
    ignore_result(sys_chown(e->name, e->uid, e->gid));
    ignore_result(sys_chmod(e->name, static_cast<u16>(e->mode & kPermMask)));
    return 0;
}

int mk_regular(void*, const cpio_entry* e) {
    long fd = sys_open(e->name, kOpenWrite | O_EXCL, e->mode & kPermMask);
    if (fd == -EEXIST) {
        clear_name(e->name, true);
        fd = sys_open(e->name, kOpenWrite, e->mode & kPermMask);
    }
    if (fd < 0) return static_cast<int>(fd);
    unsigned ufd = static_cast<unsigned>(fd);
    ignore_result(sys_fchown(ufd, e->uid, e->gid));
    ignore_result(sys_fchmod(ufd, static_cast<u16>(e->mode & kPermMask)));
    u32 done = 0;
    long r = 0;
    while (done < e->size) {
        r = sys_write(ufd, reinterpret_cast<const char*>(e->data) + done, e->size - done);
        if (r <= 0) break;
        done += static_cast<u32>(r);
    }
    ignore_result(sys_close(ufd));
    return r < 0 ? static_cast<int>(r) : 0;
}

int mk_hard_link(void*, const cpio_entry* e, const char* target) {
    return static_cast<int>(create_member(e->name, false, [e, target] { return sys_link(target, e->name); }));
}

// The link and its owner through one walk (the archive's links are many:
// a tool's every name): the owner is changed only when the creation did
// not already give it the member's, which for root's members it did.
long make_symlink(const char* target, const cpio_entry* e) {
    path parent;
    dentry* d = kern_path_create(AT_FDCWD, e->name, &parent, 0);
    if (IS_ERR(d)) return PTR_ERR(d);
    long r = vfs_symlink(parent.dentry->d_inode, d, target);
    inode* i = r ? nullptr : d->d_inode;
    // As chown has it, an id of -1 keeps what is there.
    bool set_uid = i && e->uid != ~0u && e->uid != i->i_uid;
    bool set_gid = i && e->gid != ~0u && e->gid != i->i_gid;
    if (set_uid || set_gid) {
        iattr a = {};
        a.ia_valid = ATTR_CTIME | ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
        if (e->uid != ~0u) a.ia_valid |= ATTR_UID;
        if (e->gid != ~0u) a.ia_valid |= ATTR_GID;
        a.ia_uid = e->uid;
        a.ia_gid = e->gid;
        mutex_lock(&i->i_mutex);
        ignore_result(notify_change(d, &a, nullptr));
        mutex_unlock(&i->i_mutex);
    }
    done_path_create(&parent, d);
    return r;
}

int mk_symlink(void*, const cpio_entry* e) {
    char target[4096];
    memcpy(target, e->data, e->size);
    target[e->size] = '\0';
    return static_cast<int>(create_member(e->name, false, [e, &target] { return make_symlink(target, e); }));
}

int mk_special(void*, const cpio_entry* e) {
    long r = create_member(e->name, false, [e] {
        return sys_mknod(e->name, static_cast<u16>(e->mode), new_encode_dev(MKDEV(e->rdev_major, e->rdev_minor)));
    });
    if (r < 0) return static_cast<int>(r);
    ignore_result(sys_chown(e->name, e->uid, e->gid));
    ignore_result(sys_chmod(e->name, static_cast<u16>(e->mode & kPermMask)));
    return 0;
}

}  // namespace

const cpio_sink_ops rootfs_cpio_sink = {
    .directory = mk_directory,
    .regular = mk_regular,
    .hard_link = mk_hard_link,
    .symlink = mk_symlink,
    .special = mk_special,
};

namespace {

int __init populate_rootfs() {
    u32 len = static_cast<u32>(__initramfs_end - __initramfs_start);
    if (!len) return 0;
    const char* err = unpack_cpio(__initramfs_start, len, &rootfs_cpio_sink, nullptr);
    if (err) pr_emerg("Initramfs unpacking failed: %s\n", err);
    return 0;
}
rootfs_initcall(populate_rootfs);

}  // namespace
