// Pipes and FIFOs: a ring of page buffers; one write of at most a page is
// never interleaved with another writer's bytes.
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fdtable.h>
#include <ulvek/init.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"
#include "libfs.h"

// Largest size in bytes that F_SETPIPE_SZ grants without CAP_SYS_RESOURCE; the limit is compared
// after rounding, so a request just below it can't round past it.
constinit unsigned int pipe_max_size = 1048576;
constinit unsigned int pipe_min_size = PAGE_SIZE;

// Signal delivery to the writer of a pipe nobody reads: the process
// layer's, when present.
extern "C" [[gnu::weak]] int send_sig(int sig, task_struct* p, int priv);

namespace {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;
constexpr int SIGPIPE_NR = 13;
// Set once by init_pipe_fs and needed before any pipe can be created: get_pipe_inode takes its
// super block and create_pipe_files its mount.
vfsmount* pipe_mnt;

// Runs with the buffer already unlinked from use. A page kept as spare stays owned by the pipe,
// and its reference passes to the next buffer pipe_write fills.
void anon_pipe_buf_release(pipe_info* pipe, pipe_buf* buf) {
    page* p = buf->pg;
    // Keep one page for the next write when we hold its only reference.
    if (page_count(p) == 1 && !pipe->spare_page) pipe->spare_page = p;
    else page_cache_release(p);
}

}  // namespace

int generic_pipe_buf_confirm(pipe_info*, pipe_buf*) { return 0; }
void generic_pipe_buf_get(pipe_info*, pipe_buf* buf) { get_page(buf->pg); }
// Returns 0 with the page locked when the caller may take it over, and 1 with the page untouched
// when someone else also holds a reference.
int generic_pipe_buf_steal(pipe_info*, pipe_buf* buf) {
    if (page_count(buf->pg) == 1) {
        lock_page(buf->pg);
        return 0;
    }
    return 1;
}

namespace {

// The two tables differ only in the leading merge flag. With 1, pipe_write may append to the
// buffer; with 0, as for packets, each write keeps its own buffers so that message borders
// survive.
const pipe_buf_ops anon_pipe_buf_ops = {1, generic_pipe_buf_confirm, anon_pipe_buf_release, generic_pipe_buf_steal,
                                        generic_pipe_buf_get};
const pipe_buf_ops packet_pipe_buf_ops = {0, generic_pipe_buf_confirm, anon_pipe_buf_release,
                                          generic_pipe_buf_steal, generic_pipe_buf_get};

// Readers, writers and pollers sleep on one shared queue, so a wakeup is only a hint and each
// sleeper rechecks the pipe's state under the lock.
void wake_readers(pipe_info* pipe) {
    __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(POLLIN | POLLRDNORM));
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
}
void wake_writers(pipe_info* pipe) {
    __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(POLLOUT | POLLWRNORM));
    kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
}

// Drains buffers from the front of the ring and sleeps only when the ring is empty. Once some
// bytes are copied, a later error or signal doesn't replace the count: the caller gets the short
// count instead.
ssize_t pipe_read(kiocb* iocb, iov_iter* to) {
    size_t total = iov_iter_count(to);
    file* filp = iocb->ki_filp;
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    if (!total) return 0;
    bool do_wakeup = false;
    ssize_t ret = 0;
    pipe_lock(pipe);
    for (;;) {
        while (pipe->nr_full) {
            pipe_buf* buf = pipe->ring + pipe->first;
            size_t chars = buf->len < total ? buf->len : total;
            int error = buf->ops->confirm(pipe, buf);
            if (error) {
                if (!ret) ret = error;
                goto done;
            }
            // A short copy leaves offset and len as they were, so the buffer's bytes stay in the
            // pipe for a later read.
            size_t written = copy_page_to_iter(buf->pg, buf->offset, chars, to);
            if (written < chars) {
                if (!ret) ret = -EFAULT;
                goto done;
            }
            ret += chars;
            buf->offset += chars;
            buf->len -= chars;
            bool packet = buf->flags & PIPE_BUF_PACKET;
            // A packet is consumed whole: reading 10 bytes of a 100-byte packet returns 10 and
            // discards the other 90.
            if (packet) buf->len = 0;
            if (!buf->len) {
                const pipe_buf_ops* ops = buf->ops;
                // A null ops marks a slot as empty. free_pipe_info releases each slot whose ops is
                // set, so leaving it here would release the page twice.
                buf->ops = nullptr;
                ops->release(pipe, buf);
                // The mask wraps the index only because slots is a power of two, which pipe_fcntl
                // preserves by rounding. With 16 slots, 15 + 1 wraps to 0.
                pipe->first = (pipe->first + 1) & (pipe->slots - 1);
                pipe->nr_full--;
                do_wakeup = true;
            }
            total -= chars;
            // A packet ends the read even with room left, so one read never joins two packets.
            if (!total || packet) goto done;
        }
        // Empty with no writers is end of file: ret is 0 unless bytes were already copied.
        if (!pipe->writers) break;
        // A sleeping writer still has data to put in, so the reader goes on to wait for it, even
        // with O_NONBLOCK, instead of returning early.
        if (!pipe->writers_asleep) {
            if (ret) break;
            if (filp->f_flags & O_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
        }
        if (signal_pending(current)) {
            if (!ret) ret = -ERESTARTSYS;
            break;
        }
        // Slots were freed, so writers must hear of it before this reader sleeps; otherwise both
        // sides could wait for each other.
        if (do_wakeup) wake_writers(pipe);
        pipe_wait(pipe);
    }
done:
    pipe_unlock(pipe);
    if (do_wakeup) wake_writers(pipe);
    if (ret > 0 && !(filp->f_flags & O_NOATIME)) touch_atime(&filp->f_path);
    return ret;
}

bool is_packetized(file* f) { return f->f_flags & O_DIRECT; }

}  // namespace

// Called with the pipe lock held when the ring is full; returns 0 after a sleep, with the lock
// held again, or an error without sleeping. Readers are woken first because only they can make
// room. The caller must recheck readers and free slots afterwards.
int pipe_writer_wait(pipe_info* pipe, bool nonblock, bool* do_wakeup) {
    if (nonblock) return -EAGAIN;
    if (signal_pending(current)) return -ERESTARTSYS;
    if (*do_wakeup) {
        wake_readers(pipe);
        *do_wakeup = false;
    }
    // Counted under the pipe lock around the sleep, so that pipe_read can tell that more data is
    // on its way.
    pipe->writers_asleep++;
    pipe_wait(pipe);
    pipe->writers_asleep--;
    return 0;
}

namespace {

// First tries to top up the last buffer, then fills one new page per free slot, sleeping while the
// ring is full. An error after some bytes went in gives way to the count written so far.
ssize_t pipe_write(kiocb* iocb, iov_iter* from) {
    file* filp = iocb->ki_filp;
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    size_t total = iov_iter_count(from);
    if (!total) return 0;
    ssize_t ret = 0;
    bool do_wakeup = false;
    pipe_lock(pipe);
    if (!pipe->readers) {
        // The symbol is weak, so its address is null when nothing defines it and must be tested
        // before the call.
        if (send_sig) send_sig(SIGPIPE_NR, current, 0);
        ret = -EPIPE;
        goto out;
    }
    {
        // Append a sub-page tail to the last buffer when it fits.
        size_t chars = total & (PAGE_SIZE - 1);
        // With 4096-byte pages, a 4100-byte write has chars = 4: if the last buffer has room, the
        // first 4 bytes go there and the remaining 4096 fill exactly one new page. A whole-page
        // write has chars = 0 and skips this.
        if (pipe->nr_full && chars) {
            // Index of the newest full buffer: with 16 slots, first = 14 and nr_full = 5, (14 + 5
            // - 1) & 15 = 2. The next free slot, computed below, is then 3.
            unsigned lastbuf = (pipe->first + pipe->nr_full - 1) & (pipe->slots - 1);
            pipe_buf* buf = pipe->ring + lastbuf;
            unsigned offset = buf->offset + buf->len;
            // Never into a page another pipe shares since a splice or tee.
            if (buf->ops->can_merge && offset + chars <= PAGE_SIZE && page_count(buf->pg) == 1) {
                int error = buf->ops->confirm(pipe, buf);
                if (error) {
                    ret = error;
                    goto out;
                }
                size_t n = copy_page_from_iter(buf->pg, offset, chars, from);
                if (n < chars) {
                    ret = -EFAULT;
                    goto out;
                }
                do_wakeup = true;
                // The length grows only after the whole piece is copied, so a faulting copy
                // exposes no partial data to readers.
                buf->len += n;
                ret += n;
                if (!iov_iter_count(from)) goto out;
            }
        }
    }
    for (;;) {
        // Checked again on each round, since the last reader may close while the lock is dropped
        // in the wait.
        if (!pipe->readers) {
            if (send_sig) send_sig(SIGPIPE_NR, current, 0);
            if (!ret) ret = -EPIPE;
            break;
        }
        if (pipe->nr_full < pipe->slots) {
            unsigned newbuf = (pipe->first + pipe->nr_full) & (pipe->slots - 1);
            page* p = pipe->spare_page;
            if (!p) {
                p = alloc_page(gfp_kernel | gfp_hardwall | gfp_zone_high);
                if (!p) {
                    if (!ret) ret = -ENOMEM;
                    break;
                }
                // Stored before the copy so that the pipe owns the page if the copy fails; the
                // next write reuses it or free_pipe_info frees it.
                pipe->spare_page = p;
            }
            do_wakeup = true;
            size_t copied = copy_page_from_iter(p, 0, PAGE_SIZE, from);
            // A short copy is a fault only if bytes remain. A 5000-byte write copies 4096, then
            // 904 with nothing left, which is the normal end.
            if (copied < PAGE_SIZE && iov_iter_count(from)) {
                if (!ret) ret = -EFAULT;
                break;
            }
            ret += copied;
            pipe_buf* buf = pipe->ring + newbuf;
            buf->pg = p;
            buf->offset = 0;
            buf->len = copied;
            buf->flags = 0;
            buf->ops = &anon_pipe_buf_ops;
            if (is_packetized(filp)) {
                buf->ops = &packet_pipe_buf_ops;
                buf->flags = PIPE_BUF_PACKET;
            }
            pipe->nr_full++;
            // The page now belongs to the ring slot; left here as well, it would be handed out a
            // second time.
            pipe->spare_page = nullptr;
            if (!iov_iter_count(from)) break;
        }
        if (pipe->nr_full < pipe->slots) continue;
        int err = pipe_writer_wait(pipe, filp->f_flags & O_NONBLOCK, &do_wakeup);
        if (err) {
            if (!ret) ret = err;
            break;
        }
    }
out:
    pipe_unlock(pipe);
    if (do_wakeup) wake_readers(pipe);
    // A FIFO on a frozen file system passes data but leaves its times.
    if (ret > 0) {
        super_block* sb = file_inode(filp)->i_sb;
        if (sb_start_write_trylock(sb)) {
            int err = file_update_time(filp);
            if (err) ret = err;
            sb_end_write(sb);
        }
    }
    return ret;
}

// Joins the wait queue before looking at the ring, so a change after the look still wakes the
// poller.
unsigned int pipe_poll(file* filp, poll_wait_table* wait) {
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    poll_wait(filp, &pipe->wait, wait);
    unsigned nrbufs = pipe->nr_full;
    unsigned mask = 0;
    if (filp->f_mode & FMODE_READ) {
        mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
        // f_version holds the writer_opens count seen by a nonblocking reader that opened with no
        // writer. While they are equal no writer has come yet, so there is no hangup to report.
        if (!pipe->writers && filp->f_version != pipe->writer_opens) mask |= POLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        mask |= nrbufs < pipe->slots ? POLLOUT | POLLWRNORM : 0;
        if (!pipe->readers) mask |= POLLERR;
    }
    return mask;
}

constexpr unsigned FIONREAD_ = 0x467f;

// Supports one command, which sums the unread bytes of all full buffers under the lock. The copy
// to user space comes after unlocking, since it may fault and sleep.
long pipe_ioctl(file* filp, unsigned int cmd, unsigned long arg) {
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    if (cmd != FIONREAD_) return -ENOTTY;
    pipe_lock(pipe);
    int count = 0;
    for (unsigned n = 0, buf = pipe->first; n < pipe->nr_full; n++, buf = (buf + 1) & (pipe->slots - 1))
        count += pipe->ring[buf].len;
    pipe_unlock(pipe);
    return copy_to_user(reinterpret_cast<int*>(arg), &count, sizeof(count)) ? -EFAULT : 0;
}

// Drops one file's reference. i_pipe is cleared under the same lock that fifo_open takes to add a
// reference, so no new opener can pick up a pipe that is about to be freed.
void put_pipe_info(inode* i, pipe_info* pipe) {
    bool kill = false;
    spin_lock(&i->i_lock);
    if (!--pipe->file_refs) {
        i->i_pipe = nullptr;
        kill = true;
    }
    spin_unlock(&i->i_lock);
    if (kill) free_pipe_info(pipe);
}

int pipe_release(inode* i, file* filp) {
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    pipe_lock(pipe);
    if (filp->f_mode & FMODE_READ) pipe->readers--;
    if (filp->f_mode & FMODE_WRITE) pipe->writers--;
    // The last close of a pipe with many readers wakes them all: in
    // batches that let a more urgent task in (this may sleep: the pipe's
    // lock is a mutex).
    if (pipe->readers || pipe->writers) {
        __wake_up_may_sleep(&pipe->wait, TASK_INTERRUPTIBLE, 0, nullptr);
        kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
        kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
    }
    // The lock lives inside the pipe, so it must be released before put_pipe_info, which may free
    // the pipe.
    pipe_unlock(pipe);
    put_pipe_info(i, pipe);
    return 0;
}

// A file open for both joins both lists; a failure on the second leaves
// it on neither.
int pipe_fasync(int fd, file* filp, int on) {
    auto* pipe = static_cast<pipe_info*>(filp->private_data);
    int retval = 0;
    pipe_lock(pipe);
    if (filp->f_mode & FMODE_READ) retval = fasync_helper(fd, filp, on, &pipe->async_readers);
    if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
        retval = fasync_helper(fd, filp, on, &pipe->async_writers);
        if (retval < 0 && (filp->f_mode & FMODE_READ))
            ignore_result(fasync_helper(-1, filp, 0, &pipe->async_readers));
    }
    pipe_unlock(pipe);
    return retval;
}

// Waits for the open counter to move rather than for a partner to be present, so a partner that
// opens and closes before this task runs still counts. If the counter moved, the result is 0 even
// with a signal pending.
int wait_for_partner(pipe_info* pipe, unsigned int* cnt) {
    unsigned cur = *cnt;
    while (cur == *cnt) {
        pipe_wait(pipe);
        if (signal_pending(current)) break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(pipe_info* pipe) { wake_up_interruptible(&pipe->wait); }

int fifo_open(inode* i, file* filp) {
    // Inodes of the internal pipe file system never wait for a partner here; named FIFOs do.
    bool is_pipe = i->i_sb->s_magic == PIPEFS_MAGIC;
    filp->f_version = 0;
    spin_lock(&i->i_lock);
    pipe_info* pipe;
    if (i->i_pipe) {
        pipe = i->i_pipe;
        pipe->file_refs++;
        spin_unlock(&i->i_lock);
    } else {
        // The allocation may sleep, which a spinlock forbids. Another opener can attach a pipe
        // meanwhile, so i_pipe is checked again below; the loser frees its own pipe and joins the
        // attached one.
        spin_unlock(&i->i_lock);
        pipe = alloc_pipe_info();
        if (!pipe) return -ENOMEM;
        pipe->file_refs = 1;
        spin_lock(&i->i_lock);
        if (unlikely(i->i_pipe)) {
            i->i_pipe->file_refs++;
            spin_unlock(&i->i_lock);
            free_pipe_info(pipe);
            pipe = i->i_pipe;
        } else {
            i->i_pipe = pipe;
            spin_unlock(&i->i_lock);
        }
    }
    filp->private_data = pipe;
    pipe_lock(pipe);
    filp->f_mode &= (FMODE_READ | FMODE_WRITE);
    int ret = 0;
    switch (filp->f_mode) {
    case FMODE_READ:
        pipe->reader_opens++;
        if (!pipe->readers++) wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                filp->f_version = pipe->writer_opens;
            } else if (wait_for_partner(pipe, &pipe->writer_opens)) {
                // Undoes the count taken above. A writer may have begun relying on this reader, so
                // the last one to back out wakes the sleepers to recheck.
                if (!--pipe->readers) wake_up_interruptible(&pipe->wait);
                ret = -ERESTARTSYS;
            }
        }
        break;
    case FMODE_WRITE:
        // Refused before any counter changes, so nothing but the file reference has to be undone.
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers) {
            ret = -ENXIO;
            break;
        }
        pipe->writer_opens++;
        if (!pipe->writers++) wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->reader_opens)) {
            if (!--pipe->writers) wake_up_interruptible(&pipe->wait);
            ret = -ERESTARTSYS;
        }
        break;
    // Opening for both directions makes the file its own partner, so it never blocks; it still
    // wakes an opener waiting on either side.
    case FMODE_READ | FMODE_WRITE:
        pipe->readers++;
        pipe->writers++;
        pipe->reader_opens++;
        pipe->writer_opens++;
        if (pipe->readers == 1 || pipe->writers == 1) wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
    }
    pipe_unlock(pipe);
    // Returns the reference taken at the top, which frees the pipe if no other file uses it.
    if (ret) put_pipe_info(i, pipe);
    return ret;
}

// Builds the name on demand: inode number 1234 gives "pipe:[1234]".
char* pipefs_dname(dentry* d, char* buffer, int buflen) {
    return dynamic_dname(d, buffer, buflen, "pipe:[%lu]", d->d_inode->i_ino);
}

const dentry_operations pipefs_dentry_operations = {.d_dname = pipefs_dname};

const super_operations pipefs_ops = {.statfs = simple_statfs};

int pipefs_fill(super_block* sb, void*, int) {
    return pseudo_fill_super(sb, PIPEFS_MAGIC, &pipefs_ops, &pipefs_dentry_operations, "pipe:", 0600);
}

dentry* pipefs_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags | MS_NOUSER, data, pipefs_fill);
}

fs_type pipe_fs_type = {
    .name = "pipefs",
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
};

// Makes an inode with its pipe already attached and both ends counted as open, since
// create_pipe_files sets up the two files without going through fifo_open.
inode* get_pipe_inode() {
    inode* i = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!i) return nullptr;
    i->i_ino = get_next_ino();
    pipe_info* pipe = alloc_pipe_info();
    if (!pipe) {
        iput(i);
        return nullptr;
    }
    i->i_pipe = pipe;
    // One reference for each of the two files; each is given back by its pipe_release.
    pipe->file_refs = 2;
    pipe->readers = pipe->writers = 1;
    i->i_fop = &pipefifo_fops;
    // Never queued for writeback.
    i->i_state = I_DIRTY;
    i->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    i->i_uid = current_fsuid();
    i->i_gid = current_fsgid();
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(i->i_sb);
    return i;
}

int init_pipe_fs() {
    int err = register_filesystem(&pipe_fs_type);
    if (!err) {
        pipe_mnt = kern_mount(&pipe_fs_type);
        if (IS_ERR(pipe_mnt)) {
            err = PTR_ERR(pipe_mnt);
            // A failed mount undoes the registration, leaving no half-initialised file system
            // behind.
            ignore_result(unregister_filesystem(&pipe_fs_type));
        }
    }
    return err;
}

}  // namespace

fs_initcall(init_pipe_fs);

const file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};


pipe_info* alloc_pipe_info() {
    auto* pipe = static_cast<pipe_info*>(kzalloc(sizeof(pipe_info), GFP_KERNEL));
    if (!pipe) return nullptr;
    pipe->ring = static_cast<pipe_buf*>(kcalloc(PIPE_DEFAULT_SLOTS, sizeof(pipe_buf), GFP_KERNEL));
    if (!pipe->ring) {
        kfree(pipe);
        return nullptr;
    }
    init_waitqueue_head(&pipe->wait);
    // Starting at 1 makes the counters differ from the 0 that fifo_open puts in f_version, so a
    // reader that had a writer sees a hangup once the writers are gone.
    pipe->reader_opens = pipe->writer_opens = 1;
    pipe->slots = PIPE_DEFAULT_SLOTS;
    mutex_init(&pipe->mtx);
    return pipe;
}

// The caller must hold the last use of the pipe, as no lock is taken. Every slot is checked, not
// just the full ones, with ops telling which still hold a page.
void free_pipe_info(pipe_info* pipe) {
    for (unsigned i = 0; i < pipe->slots; i++) {
        pipe_buf* buf = pipe->ring + i;
        if (buf->ops) buf->ops->release(pipe, buf);
    }
    // Must follow the loop, because releasing a buffer can itself park a page here.
    if (pipe->spare_page) __free_page(pipe->spare_page);
    kfree(pipe->ring);
    kfree(pipe);
}

void pipe_lock(pipe_info* pipe) { mutex_lock(&pipe->mtx); }
void pipe_unlock(pipe_info* pipe) { mutex_unlock(&pipe->mtx); }

// Sleeps until woken; the caller holds the pipe lock, which is dropped
// meanwhile.
void pipe_wait(pipe_info* pipe) {
    DEFINE_WAIT(wait);
    // Queued before the lock is dropped: a wakeup that comes between the unlock and schedule()
    // then makes the task runnable instead of being lost.
    prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
    pipe_unlock(pipe);
    schedule();
    finish_wait(&pipe->wait, &wait);
    pipe_lock(pipe);
}

// The operations table identifies a pipe; for other files private_data has a different meaning, so
// null is returned.
pipe_info* get_pipe_info(file* f) { return f->f_op == &pipefifo_fops ? static_cast<pipe_info*>(f->private_data) : nullptr; }

long pipe_fcntl(file* f, unsigned int cmd, unsigned long arg) {
    pipe_info* pipe = get_pipe_info(f);
    if (!pipe) return -EBADF;
    pipe_lock(pipe);
    long ret;
    switch (cmd) {
    case F_SETPIPE_SZ: {
        u32 arg32 = arg;
        ret = -EINVAL;
        if (!arg32 || arg32 > 0x80000000u) break;
        // Rounds up to whole pages and then to a power of two, as the index masks require. With
        // 4096-byte pages, 10000 bytes need 3 pages and become 4, so 16384 is returned.
        u32 pages = roundup_pow_of_two((arg32 + PAGE_SIZE - 1) >> PAGE_SHIFT);
        u64 size = static_cast<u64>(pages) << PAGE_SHIFT;
        if (size > 0xffffffffu) break;
        ret = -EPERM;
        if (size > pipe_max_size && !capable(CAP_SYS_RESOURCE)) break;
        ret = -EBUSY;
        // Shrinking is allowed as long as the buffers in use fit, so no data is dropped.
        if (pages < pipe->nr_full) break;
        auto* ring = static_cast<pipe_buf*>(kcalloc(pages, sizeof(pipe_buf), GFP_KERNEL | gfp_no_warn));
        ret = -ENOMEM;
        if (!ring) break;
        // Copy the full buffers in order to the start of the new ring.
        unsigned head = pipe->slots - pipe->first;
        unsigned tail = 0;
        if (pipe->nr_full) {
            // head counts the buffers up to the end of the old ring, tail those that wrapped. With
            // 16 slots, first = 14 and nr_full = 5, head is 2 and tail 3: slots 14 and 15 are
            // copied, then 0 to 2.
            if (head > pipe->nr_full) head = pipe->nr_full;
            tail = pipe->nr_full - head;
            memcpy(ring, pipe->ring + pipe->first, head * sizeof(pipe_buf));
            memcpy(ring + head, pipe->ring, tail * sizeof(pipe_buf));
        }
        pipe->first = 0;
        kfree(pipe->ring);
        pipe->ring = ring;
        pipe->slots = pages;
        ret = static_cast<long>(size);
        break;
    }
    case F_GETPIPE_SZ:
        ret = pipe->slots * PAGE_SIZE;
        break;
    default:
        ret = -EINVAL;
    }
    pipe_unlock(pipe);
    return ret;
}

// On success res[0] is the read end and res[1] the write end. On failure everything built so far
// is torn down and res is left unset.
int create_pipe_files(file** res, int flags) {
    inode* i = get_pipe_inode();
    if (!i) return -ENFILE;
    static const qstr empty = QSTR_INIT("", 0);
    path p;
    p.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty);
    if (!p.dentry) {
        // No file exists yet to drop the pipe's references through pipe_release, so the pipe is
        // freed directly, and i_pipe cleared before the inode goes.
        free_pipe_info(i->i_pipe);
        i->i_pipe = nullptr;
        iput(i);
        return -ENOMEM;
    }
    p.mnt = mntget(pipe_mnt);
    // From here the dentry owns the inode reference, so later failures call path_put instead of
    // iput.
    d_instantiate(p.dentry, i);
    file* f = alloc_file(&p, FMODE_WRITE, &pipefifo_fops);
    if (IS_ERR(f)) {
        free_pipe_info(i->i_pipe);
        i->i_pipe = nullptr;
        path_put(&p);
        return -ENFILE;
    }
    f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
    f->private_data = i->i_pipe;
    file* r = alloc_file(&p, FMODE_READ, &pipefifo_fops);
    if (IS_ERR(r)) {
        file_free(f);
        free_pipe_info(i->i_pipe);
        i->i_pipe = nullptr;
        path_put(&p);
        return -ENFILE;
    }
    // Each file needs its own path reference. The second is taken only once both files exist, so
    // the error paths above have just one to drop.
    path_get(&p);
    // O_DIRECT goes to the write end alone, because packet mode is decided when data is written
    // and travels in the buffer's flags.
    r->f_flags = O_RDONLY | (flags & O_NONBLOCK);
    r->private_data = i->i_pipe;
    res[0] = r;
    res[1] = f;
    return 0;
}

namespace {

// Reserves two descriptors without installing the files, so the caller can still back out; on
// success it must install both or release both files and numbers.
int __do_pipe_flags(int* fds, file** files, int flags) {
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT)) return -EINVAL;
    int error = create_pipe_files(files, flags);
    if (error) return error;
    error = get_unused_fd_flags(flags);
    if (error < 0) goto err_read_pipe;
    fds[0] = error;
    error = get_unused_fd_flags(flags);
    if (error < 0) goto err_fdr;
    fds[1] = error;
    return 0;
err_fdr:
    put_unused_fd(fds[0]);
err_read_pipe:
    // These files are complete, so dropping them runs pipe_release, which frees the pipe with the
    // second one.
    fput(files[0]);
    fput(files[1]);
    return error;
}

}  // namespace

long do_pipe_flags(int* fd, int flags) {
    file* files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install(fd[0], files[0]);
        fd_install(fd[1], files[1]);
    }
    return error;
}

extern "C" long sys_pipe2(int* fildes, int flags) {
    file* files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        // The numbers are copied out before installing, because an installed descriptor is visible
        // to other threads and could no longer be simply withdrawn.
        if (copy_to_user(fildes, fd, sizeof(fd))) {
            fput(files[0]);
            fput(files[1]);
            put_unused_fd(fd[0]);
            put_unused_fd(fd[1]);
            error = -EFAULT;
        } else {
            fd_install(fd[0], files[0]);
            fd_install(fd[1], files[1]);
        }
    }
    return error;
}
