// Reading, writing and seeking.
#include <asm/uaccess.h>
#include <ulvek/fsnotify.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/pagemap.h>
#include <ulvek/filelock.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include <ulvek/splice.h>

#include "internal.h"

// Moves bytes between buffers and open files and keeps the file position. The plain system calls
// copy f_pos to a local, pass it down to a vfs_ function and store it back if the result is not
// negative; the positioned ones work on the caller's offset and leave f_pos alone. The vfs_ layer
// checks open mode, addresses and range, then picks one of the provider's old-style, vectored or
// iterator operations. Vectors share do_readv_writev, and sendfile joins two files through splice.
// Writes run between file_start_write and file_end_write, which hold off a file system freeze.
const file_operations generic_ro_fops = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_readonly_mmap,
    .splice_read = generic_file_splice_read,
};

// An offset equal to maxsize is accepted. f_version is cleared only on a real move, which tells a
// provider that keeps a version there to check its position again.
loff_t vfs_setpos(file* f, loff_t offset, loff_t maxsize) {
    if (offset < 0 && !(f->f_mode & FMODE_UNSIGNED_OFFSET)) return -EINVAL;
    if (offset > maxsize) return -EINVAL;
    if (offset != f->f_pos) {
        f->f_pos = offset;
        f->f_version = 0;
    }
    return offset;
}

// SEEK_SET has no case and goes straight to vfs_setpos. With eof 100, SEEK_END -10 gives 90,
// SEEK_DATA 40 stays 40, SEEK_HOLE 40 gives 100, and either of the last two at 100 gives -ENXIO.
loff_t generic_file_llseek_size(file* f, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        // A relative seek of 0 reads the position without taking the lock.
        if (offset == 0) return f->f_pos;
        // The lock joins reading f_pos and storing the sum; without it two relative seeks at once
        // could both start from the same position and one move would be lost.
        spin_lock(&f->f_lock);
        offset = vfs_setpos(f, f->f_pos + offset, maxsize);
        spin_unlock(&f->f_lock);
        return offset;
    case SEEK_DATA:
        // The whole file is data and its only hole is at the end; a
        // negative offset is left for vfs_setpos to refuse.
        if (offset >= eof) return -ENXIO;
        break;
    case SEEK_HOLE:
        if (offset >= eof) return -ENXIO;
        offset = eof;
        break;
    }
    return vfs_setpos(f, offset, maxsize);
}

// For files of a fixed size (device windows, console screens).
loff_t fixed_size_llseek(file* f, loff_t offset, int whence, loff_t size) {
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
        // The size serves as both the limit and the end, so seeking to the exact end works and one
        // byte beyond gives -EINVAL.
        return generic_file_llseek_size(f, offset, whence, size, size);
    default:
        return -EINVAL;
    }
}

loff_t generic_file_llseek(file* f, loff_t offset, int whence) {
    inode* i = f->f_mapping->host;
    loff_t maxsize = i->i_sb->s_maxbytes;
    // A file opened without O_LARGEFILE cannot be moved past what a 32-bit signed offset can
    // express, even where the file system allows more.
    if (!(f->f_flags & O_LARGEFILE) && maxsize > MAX_NON_LFS) maxsize = MAX_NON_LFS;
    return generic_file_llseek_size(f, offset, whence, maxsize, i_size_read(i));
}

// Reports success without moving, for files where a seek has no meaning but must not fail.
loff_t noop_llseek(file* f, loff_t, int) { return f->f_pos; }
loff_t no_llseek(file*, loff_t, int) { return -ESPIPE; }

// Does the whole seek under the inode's mutex instead of f_lock, and sets no upper limit: it tests
// only for a negative result, where generic_file_llseek also applies the file system's maximum.
loff_t default_llseek(file* f, loff_t offset, int whence) {
    inode* i = file_inode(f);
    mutex_lock(&i->i_mutex);
    loff_t retval = -EINVAL;
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(i);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = f->f_pos;
            goto out;
        }
        offset += f->f_pos;
        break;
    case SEEK_DATA:
        if (offset >= i->i_size) {
            retval = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= i->i_size) {
            retval = -ENXIO;
            goto out;
        }
        offset = i->i_size;
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || (f->f_mode & FMODE_UNSIGNED_OFFSET)) {
        if (offset != f->f_pos) {
            f->f_pos = offset;
            f->f_version = 0;
        }
        retval = offset;
    }
out:
    mutex_unlock(&i->i_mutex);
    return retval;
}

loff_t vfs_llseek(file* f, loff_t offset, int whence) {
    // Both the open mode and the provider must allow seeking; a pipe, for one, gets -ESPIPE.
    if (!(f->f_mode & FMODE_LSEEK) || !f->f_op->llseek) return -ESPIPE;
    return f->f_op->llseek(f, offset, whence);
}

extern "C" long sys_lseek(unsigned int fdn, long offset, unsigned int whence) {
    fd f = fdget_pos(fdn);
    if (!f.f) return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_HOLE) {
        loff_t res = vfs_llseek(f.f, offset, whence);
        // A position of 0x100000000 becomes 0 in 32 bits, so the comparison below sees a
        // difference and reports -EOVERFLOW. The seek itself has already taken place.
        retval = res;
        // The result must fit the 32-bit return value.
        if (res != static_cast<loff_t>(retval)) retval = -EOVERFLOW;
    }
    fdput_pos(f);
    return retval;
}

extern "C" long sys_llseek(unsigned int fdn, unsigned long offset_high, unsigned long offset_low, loff_t* result,
                           unsigned int whence) {
    fd f = fdget_pos(fdn);
    if (!f.f) return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_HOLE) {
        // The halves combine as high 1, low 0x10 to 0x100000010. The full position goes out
        // through the result pointer, so the return value carries just 0 or an error.
        loff_t offset = vfs_llseek(f.f, (static_cast<loff_t>(offset_high) << 32) | offset_low, whence);
        retval = static_cast<long>(offset);
        if (offset >= 0) {
            retval = -EFAULT;
            if (!copy_to_user(result, &offset, sizeof(offset))) retval = 0;
        }
    }
    fdput_pos(f);
    return retval;
}

// Returns the byte count to use, which may be smaller than asked, or a negative error. Callers
// must take the returned value as their new count.
int rw_verify_area(int read_write, file* f, const loff_t* ppos, size_t count) {
    // A count with its top bit set could not be told from an error code when returned as ssize_t.
    if (static_cast<ssize_t>(count) < 0) return -EINVAL;
    loff_t pos = *ppos;
    if (unlikely(pos < 0)) {
        if (!(f->f_mode & FMODE_UNSIGNED_OFFSET)) return -EINVAL;
        if (count >= static_cast<size_t>(-pos)) return -EOVERFLOW;
    } else if (unlikely(static_cast<loff_t>(pos + count) < 0)) {
        if (!(f->f_mode & FMODE_UNSIGNED_OFFSET)) return -EINVAL;
    }
    // Another owner's lock on a file under mandatory locking holds the
    // transfer back (or refuses it, for a non-blocking file).
    inode* i = file_inode(f);
    if (unlikely(mandatory_lock(i))) {
        int ret = locks_mandatory_area(read_write ? FLOCK_VERIFY_WRITE : FLOCK_VERIFY_READ, i, f, pos, count);
        if (ret < 0) return ret;
    }
    // An oversized request is cut to a short transfer, not refused.
    return count > MAX_RW_COUNT ? MAX_RW_COUNT : count;
}

namespace {

// The synchronous kiocb for one call at *ppos.
void sync_kiocb_at(kiocb* kio, file* f, const loff_t* ppos) {
    init_sync_kiocb(kio, f);
    kio->ki_pos = *ppos;
}

}  // namespace

// Wraps the buffer in a one-entry vector for a provider that has only the iterator operation. The
// position is copied back whatever the result, so callers must discard it on error, as sys_read
// does.
ssize_t new_sync_read(file* f, char* buf, size_t len, loff_t* ppos) {
    iovec iov = {buf, len};
    kiocb kio;
    sync_kiocb_at(&kio, f, ppos);
    iov_iter iter;
    iov_iter_init(&iter, READ, &iov, 1, len);
    ssize_t ret = f->f_op->read_iter(&kio, &iter);
    *ppos = kio.ki_pos;
    return ret;
}

ssize_t new_sync_write(file* f, const char* buf, size_t len, loff_t* ppos) {
    iovec iov = {const_cast<char*>(buf), len};
    kiocb kio;
    sync_kiocb_at(&kio, f, ppos);
    iov_iter iter;
    iov_iter_init(&iter, WRITE, &iov, 1, len);
    ssize_t ret = f->f_op->write_iter(&kio, &iter);
    *ppos = kio.ki_pos;
    return ret;
}

// One user buffer through a provider's vectored asynchronous operation.
ssize_t do_sync_read(file* f, char* buf, size_t len, loff_t* ppos) {
    iovec iov = {buf, len};
    kiocb kio;
    sync_kiocb_at(&kio, f, ppos);
    ssize_t ret = f->f_op->aio_read(&kio, &iov, 1, kio.ki_pos);
    *ppos = kio.ki_pos;
    return ret;
}

ssize_t do_sync_write(file* f, const char* buf, size_t len, loff_t* ppos) {
    iovec iov = {const_cast<char*>(buf), len};
    kiocb kio;
    sync_kiocb_at(&kio, f, ppos);
    ssize_t ret = f->f_op->aio_write(&kio, &iov, 1, kio.ki_pos);
    *ppos = kio.ki_pos;
    return ret;
}

// The provider's operation for a read: old-style, vectored-asynchronous or
// iterator, in that order of preference.
ssize_t __vfs_read(file* f, char* buf, size_t count, loff_t* pos) {
    if (f->f_op->read) return f->f_op->read(f, buf, count, pos);
    if (f->f_op->aio_read) return do_sync_read(f, buf, count, pos);
    if (f->f_op->read_iter) return new_sync_read(f, buf, count, pos);
    return -EINVAL;
}

namespace {

// The last fallback calls write_iter without testing for it, relying on vfs_write and
// __kernel_write having checked FMODE_CAN_WRITE first.
ssize_t __vfs_write(file* f, const char* buf, size_t count, loff_t* pos) {
    if (f->f_op->write) return f->f_op->write(f, buf, count, pos);
    if (f->f_op->aio_write) return do_sync_write(f, buf, count, pos);
    return new_sync_write(f, buf, count, pos);
}

}  // namespace

// An iterator straight into the provider's iterator operation: the
// position moves only when something was transferred.
ssize_t vfs_iter_read(file* f, iov_iter* iter, loff_t* ppos) {
    if (!f->f_op->read_iter) return -EINVAL;
    kiocb kio;
    sync_kiocb_at(&kio, f, ppos);
    ssize_t ret = f->f_op->read_iter(&kio, iter);
    if (ret > 0) *ppos = kio.ki_pos;
    return ret;
}

ssize_t vfs_iter_write(file* f, iov_iter* iter, loff_t* ppos) {
    if (!f->f_op->write_iter) return -EINVAL;
    // Marks the iterator's memory as the source of the data, whatever direction the caller gave
    // it.
    iter->mode |= WRITE;
    kiocb kio;
    sync_kiocb_at(&kio, f, ppos);
    ssize_t ret = f->f_op->write_iter(&kio, iter);
    if (ret > 0) *ppos = kio.ki_pos;
    return ret;
}

// Checks from cheap to costly: not opened for reading is -EBADF, no usable read operation is
// -EINVAL, a bad address range is -EFAULT, and then the range and lock check, which may sleep.
ssize_t vfs_read(file* f, char* buf, size_t count, loff_t* pos) {
    if (!(f->f_mode & FMODE_READ)) return -EBADF;
    if (!(f->f_mode & FMODE_CAN_READ)) return -EINVAL;
    if (!access_ok(buf, count)) return -EFAULT;
    ssize_t ret = rw_verify_area(0, f, pos, count);
    if (ret < 0) return ret;
    count = ret;
    ret = __vfs_read(f, buf, count, pos);
    // End of file returns 0 and so raises no access event.
    if (ret > 0) fsnotify_access(f);
    return ret;
}

ssize_t vfs_write(file* f, const char* buf, size_t count, loff_t* pos) {
    if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
    if (!(f->f_mode & FMODE_CAN_WRITE)) return -EINVAL;
    if (!access_ok(buf, count)) return -EFAULT;
    ssize_t ret = rw_verify_area(1, f, pos, count);
    if (ret < 0) return ret;
    count = ret;
    // Taken after the last check that can return early, so no error path has to release it.
    file_start_write(f);
    ret = __vfs_write(f, buf, count, pos);
    if (ret > 0) fsnotify_modify(f);
    file_end_write(f);
    return ret;
}

// Raises the address limit so that access_ok accepts a kernel buffer, and must put it back before
// returning, or later user pointers would pass unchecked. The offset is a copy: neither the
// caller's value nor f_pos moves.
ssize_t kernel_read(file* f, loff_t offset, char* addr, unsigned long count) {
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = offset;
    ssize_t result = vfs_read(f, addr, count, &pos);
    set_fs(old_fs);
    return result;
}

// A write from kernel memory for callers that hold the file system's
// freeze protection themselves across many writes (core dumps): no mode,
// range or freeze checks here.
ssize_t __kernel_write(file* f, const char* buf, size_t count, loff_t* pos) {
    if (!(f->f_mode & FMODE_CAN_WRITE)) return -EINVAL;
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    // rw_verify_area is bypassed on this path, so the transfer limit is applied by hand.
    if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
    ssize_t ret = __vfs_write(f, buf, count, pos);
    set_fs(old_fs);
    if (ret > 0) fsnotify_modify(f);
    return ret;
}

// Unlike __kernel_write this goes through vfs_write, with its mode and range checks and its own
// freeze protection, so a caller already holding that protection should use the other one.
ssize_t kernel_write(file* f, const char* buf, size_t count, loff_t pos) {
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    ssize_t res = vfs_write(f, buf, count, &pos);
    set_fs(old_fs);
    return res;
}

extern "C" long sys_read(unsigned int fdn, char* buf, size_t count) {
    // fdget_pos also locks the position when the open file is shared, so two threads reading
    // through it do not get the same bytes; fdput_pos must follow on every path after success.
    fd f = fdget_pos(fdn);
    if (!f.f) return -EBADF;
    loff_t pos = f.f->f_pos;
    ssize_t ret = vfs_read(f.f, buf, count, &pos);
    // On an error the local copy is dropped, even if the provider moved it. A result of 0 still
    // stores it.
    if (ret >= 0) f.f->f_pos = pos;
    fdput_pos(f);
    return ret;
}

extern "C" long sys_write(unsigned int fdn, const char* buf, size_t count) {
    fd f = fdget_pos(fdn);
    if (!f.f) return -EBADF;
    loff_t pos = f.f->f_pos;
    ssize_t ret = vfs_write(f.f, buf, count, &pos);
    if (ret >= 0) f.f->f_pos = pos;
    fdput_pos(f);
    return ret;
}

namespace {

// hi is widened before the shift, since shifting a 32-bit value by 32 is undefined. lo 5 and hi 1
// give 0x100000005; a set top bit in hi makes the result negative, which the callers refuse.
loff_t merge64(u32 lo, u32 hi) { return static_cast<loff_t>((static_cast<u64>(hi) << 32) | lo); }

ssize_t do_pread(unsigned int fdn, char* buf, size_t count, loff_t pos) {
    if (pos < 0) return -EINVAL;
    // Plain fdget is enough, because f_pos is neither read nor written; the advanced pos is a
    // parameter copy and is thrown away.
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f.f->f_mode & FMODE_PREAD) ret = vfs_read(f.f, buf, count, &pos);
    fdput(f);
    return ret;
}

ssize_t do_pwrite(unsigned int fdn, const char* buf, size_t count, loff_t pos) {
    if (pos < 0) return -EINVAL;
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f.f->f_mode & FMODE_PWRITE) ret = vfs_write(f.f, buf, count, &pos);
    fdput(f);
    return ret;
}

}  // namespace

// Copies and checks a user vector: at most UIO_MAXIOV segments, a total
// that fits the transfer limit. Vectored asynchronous I/O uses it too.
ssize_t rw_copy_check_uvector(const iovec* uvector, unsigned long nr_segs, unsigned long fast_segs,
                              iovec* fast_pointer, iovec** ret_pointer, iovec_check check) {
    *ret_pointer = fast_pointer;
    // An empty vector succeeds without touching the user pointer.
    if (nr_segs == 0) return 0;
    if (nr_segs > UIO_MAXIOV) return -EINVAL;
    iovec* iov = fast_pointer;
    // Short vectors use the caller's array and longer ones a heap copy, which the caller frees
    // when the returned pointer is not its own array.
    if (nr_segs > fast_segs) {
        iov = static_cast<iovec*>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
        if (!iov) return -ENOMEM;
        *ret_pointer = iov;
    }
    // The out pointer was set before this copy can fail, so the caller can free the heap array
    // after an error as well.
    if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) return -EFAULT;
    ssize_t ret = 0;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        ssize_t len = iov[seg].iov_len;
        // Read as signed, a length with its top bit set is negative and would make the running
        // total go backwards.
        if (len < 0) return -EINVAL;
        if (check == iovec_check::access && !access_ok(iov[seg].iov_base, len)) return -EFAULT;
        // If 100 bytes of the limit remain and this entry has 300, it is cut to 100; entries after
        // it become 0 but stay in the vector, so nr_segs still holds.
        if (len > static_cast<ssize_t>(MAX_RW_COUNT) - ret) {
            len = MAX_RW_COUNT - ret;
            iov[seg].iov_len = len;
        }
        ret += len;
    }
    return ret;
}

// Cuts a vector down to `to` bytes; the number of entries kept.
unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to) {
    unsigned long seg = 0;
    size_t len = 0;
    while (seg < nr_segs) {
        seg++;
        // With lengths 100, 200, 300 and to = 250, the second entry reaches the target and is cut
        // to 150, and 2 is returned. The caller's array is changed in place; a vector shorter than
        // `to` stays as it is.
        if (len + iov->iov_len >= to) {
            iov->iov_len = to - len;
            break;
        }
        len += iov->iov_len;
        iov++;
    }
    return seg;
}

namespace {

ssize_t do_readv_writev(int type, file* f, const iovec* uvector, unsigned long nr_segs, loff_t* pos) {
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    // Up to UIO_FASTIOV entries stay on the stack. From here every path must leave through `out`,
    // which frees a heap copy.
    ssize_t ret = rw_copy_check_uvector(uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
    if (ret < 0) goto out;
    // Nothing to transfer: this jumps beyond end_write, because file_start_write has not been
    // called.
    if (ret == 0) goto notify;
    {
        size_t tot_len = ret;
        // The total was already capped while copying, so only the error matters here, not the
        // returned count.
        ret = rw_verify_area(type, f, pos, tot_len);
        if (ret < 0) goto out;
        // A write waits out a freeze only once it has something to write.
        if (type == 1) file_start_write(f);
        // The iterator operation takes the vector whole (a stream then
        // returns what it has instead of waiting between entries, and a
        // pipe takes a write atomically up to PIPE_BUF); then the
        // asynchronous-vector one; then the plain one entry by entry, a
        // short transfer ending the call.
        auto iter_op = type == 0 ? f->f_op->read_iter : f->f_op->write_iter;
        if (iter_op) {
            kiocb kio;
            sync_kiocb_at(&kio, f, pos);
            iov_iter iter;
            iov_iter_init(&iter, type, iov, static_cast<u32>(nr_segs), static_cast<u32>(tot_len));
            ret = iter_op(&kio, &iter);
            // On error or an empty transfer the caller's position stays put.
            if (ret > 0) *pos = kio.ki_pos;
            goto end_write;
        }
        auto whole = type == 0 ? f->f_op->aio_read : f->f_op->aio_write;
        if (whole) {
            kiocb kio;
            sync_kiocb_at(&kio, f, pos);
            ret = whole(&kio, iov, nr_segs, *pos);
            if (ret > 0) *pos = kio.ki_pos;
            goto end_write;
        }
        ssize_t done = 0;
        for (unsigned long seg = 0; seg < nr_segs; seg++) {
            char* base = static_cast<char*>(iov[seg].iov_base);
            size_t len = iov[seg].iov_len;
            // An empty entry must not reach the provider: its result of 0 would say nothing about
            // the end of the data.
            if (!len) continue;
            ssize_t n;
            n = type == 0 ? f->f_op->read(f, base, len, pos) : f->f_op->write(f, base, len, pos);
            if (n < 0) {
                // Bytes already moved win over the error: if the first entry transfers 100 and the
                // second fails, the call returns 100. The error is returned only when nothing was
                // transferred before it.
                if (!done) done = n;
                break;
            }
            done += n;
            // A short transfer means end of data or no more room for now; going on would leave a
            // gap in the user's buffers or in the data written.
            if (static_cast<size_t>(n) != len) break;
        }
        ret = done;
    }
end_write:
    if (type == 1) file_end_write(f);
notify:
    // Even a read of nothing was an access; a write of nothing no change.
    if (type == 0 && ret >= 0) fsnotify_access(f);
    else if (type == 1 && ret > 0) fsnotify_modify(f);
out:
    if (iov != iovstack) kfree(iov);
    return ret;
}

}  // namespace

// Checks the open mode only; lengths, range and locks are checked in do_readv_writev, once the
// vector has been copied in.
ssize_t vfs_readv(file* f, const iovec* vec, unsigned long vlen, loff_t* pos) {
    if (!(f->f_mode & FMODE_READ)) return -EBADF;
    if (!(f->f_mode & FMODE_CAN_READ)) return -EINVAL;
    return do_readv_writev(0, f, vec, vlen, pos);
}

ssize_t vfs_writev(file* f, const iovec* vec, unsigned long vlen, loff_t* pos) {
    if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
    if (!(f->f_mode & FMODE_CAN_WRITE)) return -EINVAL;
    return do_readv_writev(1, f, vec, vlen, pos);
}


// o32 passes 64-bit positions in an aligned register pair after a pad.
extern "C" long sys_pread64(unsigned int fd, char* buf, size_t count, u32, u32 lo, u32 hi) {
    return do_pread(fd, buf, count, merge64(lo, hi));
}
extern "C" long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 lo, u32 hi) {
    return do_pwrite(fd, buf, count, merge64(lo, hi));
}

extern "C" long sys_readv(unsigned long fdn, const iovec* vec, unsigned long vlen) {
    fd f = fdget_pos(fdn);
    if (!f.f) return -EBADF;
    loff_t pos = f.f->f_pos;
    ssize_t ret = vfs_readv(f.f, vec, vlen, &pos);
    // The same rule as for a plain read: one position update for the whole vector, and none on
    // error.
    if (ret >= 0) f.f->f_pos = pos;
    fdput_pos(f);
    return ret;
}

extern "C" long sys_writev(unsigned long fdn, const iovec* vec, unsigned long vlen) {
    fd f = fdget_pos(fdn);
    if (!f.f) return -EBADF;
    loff_t pos = f.f->f_pos;
    ssize_t ret = vfs_writev(f.f, vec, vlen, &pos);
    if (ret >= 0) f.f->f_pos = pos;
    fdput_pos(f);
    return ret;
}

namespace {

// preadv and pwritev: a vector transfer at a given position, on files that
// allow positioned I/O (`mode`), leaving the file position alone.
long positioned_iov(unsigned long fdn, const iovec* vec, unsigned long vlen, unsigned long lo, unsigned long hi,
                    unsigned mode, ssize_t (*transfer)(file*, const iovec*, unsigned long, loff_t*)) {
    loff_t pos = merge64(lo, hi);
    if (pos < 0) return -EINVAL;
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    ssize_t ret = -ESPIPE;
    // The position passed down is a local, and what the transfer adds to it is dropped. Files
    // without the requested mode bit, such as pipes, keep the -ESPIPE.
    if (f.f->f_mode & mode) ret = transfer(f.f, vec, vlen, &pos);
    fdput(f);
    return ret;
}

}  // namespace

extern "C" long sys_preadv(unsigned long fdn, const iovec* vec, unsigned long vlen, unsigned long lo, unsigned long hi) {
    return positioned_iov(fdn, vec, vlen, lo, hi, FMODE_PREAD, vfs_readv);
}

extern "C" long sys_pwritev(unsigned long fdn, const iovec* vec, unsigned long vlen, unsigned long lo, unsigned long hi) {
    return positioned_iov(fdn, vec, vlen, lo, hi, FMODE_PWRITE, vfs_writev);
}

namespace {

// sendfile: count bytes from in's position (or *ppos) to out's position,
// both kept below max.
long do_sendfile(int out_fd, int in_fd, loff_t* ppos, size_t count, loff_t max) {
    // Each descriptor is released by its own label in reverse order, so a failure jumps to the
    // label matching what is held by then.
    fd in = fdget(in_fd);
    if (!in.f) return -EBADF;
    long ret = -EBADF;
    fd out = {nullptr, 0};
    loff_t pos, out_pos;
    if (!(in.f->f_mode & FMODE_READ)) goto fput_in;
    ret = -ESPIPE;
    if (!ppos) {
        pos = in.f->f_pos;
    } else {
        pos = *ppos;
        // An explicit offset needs a file that allows positioned reads; without one, a stream can
        // be the source.
        if (!(in.f->f_mode & FMODE_PREAD)) goto fput_in;
    }
    ret = rw_verify_area(READ, in.f, &pos, count);
    if (ret < 0) goto fput_in;
    // Each side's check may shrink the count, and the second starts from the first's result, so
    // the final count suits both files.
    count = ret;
    out = fdget(out_fd);
    ret = -EBADF;
    if (!out.f || !(out.f->f_mode & FMODE_WRITE)) goto fput_out;
    out_pos = out.f->f_pos;
    ret = rw_verify_area(WRITE, out.f, &out_pos, count);
    if (ret < 0) goto fput_out;
    count = ret;
    // A max of 0 asks for the smaller of the two file systems' size limits.
    if (!max) {
        loff_t a = file_inode(in.f)->i_sb->s_maxbytes, b = file_inode(out.f)->i_sb->s_maxbytes;
        max = a < b ? a : b;
    }
    // With max 1000, position 900 and count 300, the count is cut to 100. At position 1000 nothing
    // can be sent, and -EOVERFLOW is returned.
    if (static_cast<loff_t>(pos + count) > max) {
        ret = -EOVERFLOW;
        if (pos >= max) goto fput_out;
        count = max - pos;
    }
    file_start_write(out.f);
    ret = do_splice_direct(in.f, &pos, out.f, &out_pos, count, 0);
    file_end_write(out.f);
    // Positions move only if bytes were sent. The input's goes to *ppos when given, leaving in's
    // f_pos untouched, and the output's goes to its f_pos either way.
    if (ret > 0) {
        fsnotify_access(in.f);
        fsnotify_modify(out.f);
        out.f->f_pos = out_pos;
        if (ppos)
            *ppos = pos;
        else
            in.f->f_pos = pos;
    }
    if (pos > max) ret = -EOVERFLOW;
fput_out:
    // This label is also reached when out_fd was not open, and then there is nothing to release.
    if (out.f) fdput(out);
fput_in:
    fdput(in);
    return ret;
}

}  // namespace

extern "C" long sys_sendfile(int out_fd, int in_fd, s32* offset, size_t count) {
    if (!offset) return do_sendfile(out_fd, in_fd, nullptr, count, 0);
    s32 off;
    if (copy_from_user(&off, offset, sizeof(off))) return -EFAULT;
    loff_t pos = off;
    // The limit stops the transfer where a signed 32-bit offset ends, so that the position fits in
    // off when it is narrowed again.
    long ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
    off = static_cast<s32>(pos);
    // The offset is written back after a failed transfer too. If that copy faults, -EFAULT
    // replaces the byte count, even though data may have been sent.
    return copy_to_user(offset, &off, sizeof(off)) ? -EFAULT : ret;
}

extern "C" long sys_sendfile64(int out_fd, int in_fd, loff_t* offset, size_t count) {
    if (!offset) return do_sendfile(out_fd, in_fd, nullptr, count, 0);
    loff_t pos;
    if (copy_from_user(&pos, offset, sizeof(pos))) return -EFAULT;
    // A 64-bit offset needs no narrower cap, so 0 leaves the limit to the two file systems.
    long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
    return copy_to_user(offset, &pos, sizeof(pos)) ? -EFAULT : ret;
}
