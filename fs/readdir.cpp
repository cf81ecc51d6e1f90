// Directory reading: iterate_dir and the three user record formats.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fsnotify.h>
#include <ulvek/string.h>

#include "internal.h"

// Walks a directory through the file's own iterate operation and hands each entry to a callback
// that copies it to user memory in one of three record layouts. The callback state embeds a
// readdir_ctx, so an actor gets from the context back to its buffer with container_of. The context
// position starts from f_pos and is stored back after the walk, so a later call carries on where
// this one stopped. The inode mutex is held across the whole walk, including the user copies, and
// a directory already marked dead gives -ENOENT.
int iterate_dir(file* f, readdir_ctx* ctx) {
    inode* i = file_inode(f);
    if (!f->f_op->iterate) return -ENOTDIR;
    int res = mutex_lock_killable(&i->i_mutex);
    if (res) return res;
    res = -ENOENT;
    if (!IS_DEADDIR(i)) {
        ctx->pos = f->f_pos;
        res = f->f_op->iterate(f, ctx);
        f->f_pos = ctx->pos;
        fsnotify_access(f);
        if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
    }
    mutex_unlock(&i->i_mutex);
    return res;
}

namespace {

struct old_dirent {
    u32 d_ino;
    u32 d_offset;
    u16 d_namlen;
    char d_name[1];
};

struct readdir_callback {
    readdir_ctx ctx;
    old_dirent* dirent;
    // Zero until an entry is offered, then 1 for a stored entry or a negative error.
    int result;
};

int fillonedir(readdir_ctx* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned) {
    auto* buf = container_of(ctx, readdir_callback, ctx);
    // A second entry is refused, since the caller's buffer holds just one record; a nonzero result
    // marks it as used.
    if (buf->result) return -EINVAL;
    u32 d_ino = ino;
    // An inode number that doesn't survive the cut to 32 bits is reported rather than stored
    // truncated.
    if (d_ino != ino) {
        buf->result = -EOVERFLOW;
        return -EOVERFLOW;
    }
    buf->result++;
    old_dirent* dirent = buf->dirent;
    u32 off = offset;
    u16 len = namlen;
    char zero = 0;
    if (!access_ok(dirent, __builtin_offsetof(old_dirent, d_name) + namlen + 1) ||
        copy_to_user(&dirent->d_ino, &d_ino, 4) || copy_to_user(&dirent->d_offset, &off, 4) ||
        copy_to_user(&dirent->d_namlen, &len, 2) || copy_to_user(dirent->d_name, name, namlen) ||
        copy_to_user(dirent->d_name + namlen, &zero, 1)) {
        buf->result = -EFAULT;
        return -EFAULT;
    }
    return 0;
}

// getdents: ino(4) off(4) reclen(2) name NUL pad type.
struct getdents_callback {
    readdir_ctx ctx;
    char* current_dir;
    // Start of the last complete record, whose offset field is still to be filled in; null until
    // one is stored.
    char* previous;
    // Bytes still free in the user buffer.
    int count;
    int error;
};

int filldir(readdir_ctx* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned d_type) {
    auto* buf = container_of(ctx, getdents_callback, ctx);
    // Room for header, name, NUL and type byte, rounded up to 4: a 3-byte name gives 18 & ~3 = 16,
    // with the type in byte 15.
    int reclen = (10 + namlen + 2 + 3) & ~3;
    // Set ahead of the size check and left in place on success; do_getdents replaces it with the
    // byte count once a record exists.
    buf->error = -EINVAL;
    if (reclen > buf->count) return -EINVAL;
    u32 d_ino = ino;
    if (d_ino != ino) {
        buf->error = -EOVERFLOW;
        return -EOVERFLOW;
    }
    u32 off = offset;
    // This entry's offset is where reading resumes after the previous record, so it is patched in
    // there, while the new record's own field starts as zero.
    if (buf->previous && copy_to_user(buf->previous + 4, &off, 4)) goto efault;
    {
        char* d = buf->current_dir;
        u32 zero32 = 0;
        u16 rl = reclen;
        char zero = 0;
        unsigned char type = d_type;
        if (copy_to_user(d, &d_ino, 4) || copy_to_user(d + 4, &zero32, 4) || copy_to_user(d + 8, &rl, 2) ||
            copy_to_user(d + 10, name, namlen) || copy_to_user(d + 10 + namlen, &zero, 1) ||
            copy_to_user(d + reclen - 1, &type, 1))
            goto efault;
        buf->previous = d;
        buf->current_dir = d + reclen;
        buf->count -= reclen;
    }
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

// getdents64: ino(8) off(8) reclen(2) type(1) name NUL pad.
int filldir64(readdir_ctx* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned d_type) {
    auto* buf = container_of(ctx, getdents_callback, ctx);
    // Rounded up to 8: a 3-byte name gives 30 & ~7 = 24.
    int reclen = (19 + namlen + 1 + 7) & ~7;
    buf->error = -EINVAL;
    if (reclen > buf->count) return -EINVAL;
    if (buf->previous && copy_to_user(buf->previous + 8, &offset, 8)) goto efault;
    {
        char* d = buf->current_dir;
        u64 zero64 = 0;
        u16 rl = reclen;
        unsigned char type = d_type;
        char zero = 0;
        if (copy_to_user(d, &ino, 8) || copy_to_user(d + 8, &zero64, 8) || copy_to_user(d + 16, &rl, 2) ||
            copy_to_user(d + 18, &type, 1) || copy_to_user(d + 19, name, namlen) ||
            copy_to_user(d + 19 + namlen, &zero, 1))
            goto efault;
        buf->previous = d;
        buf->current_dir = d + reclen;
        buf->count -= reclen;
    }
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

long do_getdents(unsigned int fdn, char* dirent, unsigned int count, filldir_t actor, int offset_field) {
    if (!access_ok(dirent, count)) return -EFAULT;
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    getdents_callback buf = {{actor, 0}, dirent, nullptr, static_cast<int>(count), 0};
    long error = iterate_dir(f.f, &buf.ctx);
    if (error >= 0) error = buf.error;
    // Stored records win over an error that ended the walk: with count 100 and 60 bytes left, the
    // result is 40. Without records, an empty walk returns 0 and a first record that doesn't fit
    // returns -EINVAL.
    if (buf.previous) {
        // The last record's next offset is the directory's position.
        loff_t pos = buf.ctx.pos;
        if (offset_field == 8 ? copy_to_user(buf.previous + 8, &pos, 8)
                              : copy_to_user(buf.previous + 4, &pos, 4))
            error = -EFAULT;
        else
            error = count - buf.count;
    }
    fdput(f);
    return error;
}

}  // namespace

extern "C" long sys_old_readdir(unsigned int fdn, old_dirent* dirent, unsigned int) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    readdir_callback buf = {{fillonedir, 0}, dirent, 0};
    long error = iterate_dir(f.f, &buf.ctx);
    // Replaces the walk's own status, including the -EINVAL that stopped it at the second entry;
    // with no entry offered, that status stands.
    if (buf.result) error = buf.result;
    fdput(f);
    return error;
}

extern "C" long sys_getdents(unsigned int fd, char* dirent, unsigned int count) {
    return do_getdents(fd, dirent, count, filldir, 4);
}

extern "C" long sys_getdents64(unsigned int fd, char* dirent, unsigned int count) {
    // The 8 must match where filldir64 keeps its offset field, as do_getdents patches the last
    // record itself.
    return do_getdents(fd, dirent, count, filldir64, 8);
}
