// Dynamic POSIX clocks: the character-device side (every file call runs
// under the clock's read lock and fails with -ENODEV once the driver has
// unregistered it) and the clock kind that routes the clock and timer calls
// from a descriptor-made id to the driver.
#include <ulvek/posix-clock.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/posix-timers.h>
#include <ulvek/bug.h>

#include "../posix_timers_internal.h"

namespace {

// File calls find their clock in private_data, while clock and timer calls decode a descriptor
// from the clock id and reach the same object through get_clock_desc. Both hold rwsem for reading
// across the driver callback, and posix_clock_unregister takes it for writing to set zombie, so it
// waits for running callbacks and turns later ones away. Closing a file is the exception and works
// on a zombie too. The kref counts the registration plus each open file, and the last put calls
// the driver's release hook.
int posix_clock_open(inode* i, file* f);

// Runs at unregistration or at the last close, whichever is later. The hook may free the clock, so
// nothing may touch pc after the final put.
void delete_clock(kref* k) {
    posix_clock* pc = container_of(k, posix_clock, kref);
    if (pc->release) pc->release(pc);
}

// The clock of an open file, read-locked; null (and nothing held) for a
// zombie.
posix_clock* get_posix_clock(file* f) {
    auto* pc = static_cast<posix_clock*>(f->private_data);
    if (!pc) return nullptr;
    down_read(&pc->rwsem);
    // Tested under the lock: once it reads false, unregistration cannot finish until the caller
    // releases the lock.
    if (!pc->zombie) return pc;
    up_read(&pc->rwsem);
    return nullptr;
}

void put_posix_clock(posix_clock* pc) { up_read(&pc->rwsem); }

ssize_t posix_clock_read(file* f, char* buf, size_t count, loff_t*) {
    posix_clock* pc = get_posix_clock(f);
    if (!pc) return -ENODEV;
    // A hook the driver left out gets a default that differs per call: an error for read, ioctl
    // and mmap, but 0 for poll and fasync.
    ssize_t err = pc->ops.read ? pc->ops.read(pc, f->f_flags, buf, count) : -EINVAL;
    put_posix_clock(pc);
    return err;
}

unsigned int posix_clock_poll(file* f, poll_wait_table* wait) {
    posix_clock* pc = get_posix_clock(f);
    // A zombie answers with its error as the mask: every event bit but two
    // is set, so a poller wakes and its next call hears -ENODEV.
    if (!pc) return static_cast<unsigned int>(-ENODEV);
    unsigned int result = pc->ops.poll ? pc->ops.poll(pc, f, wait) : 0;
    put_posix_clock(pc);
    return result;
}

long posix_clock_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    posix_clock* pc = get_posix_clock(f);
    if (!pc) return -ENODEV;
    long err = pc->ops.ioctl ? pc->ops.ioctl(pc, cmd, arg) : -ENOTTY;
    put_posix_clock(pc);
    return err;
}

int posix_clock_mmap(file* f, void* vma) {
    posix_clock* pc = get_posix_clock(f);
    if (!pc) return -ENODEV;
    int err = pc->ops.mmap ? pc->ops.mmap(pc, vma) : -ENODEV;
    put_posix_clock(pc);
    return err;
}

int posix_clock_fasync(int fd, file* f, int on) {
    posix_clock* pc = get_posix_clock(f);
    if (!pc) return -ENODEV;
    int err = pc->ops.fasync ? pc->ops.fasync(pc, fd, f, on) : 0;
    put_posix_clock(pc);
    return err;
}

int posix_clock_open(inode* i, file* f) {
    posix_clock* pc = container_of(i->i_cdev, posix_clock, cdev);
    rwsem_read_guard guard(&pc->rwsem);
    if (pc->zombie) return -ENODEV;
    // The driver may refuse here, before a reference is taken or private_data is set, so there is
    // nothing to undo.
    int err = pc->ops.open ? pc->ops.open(pc, f->f_mode) : 0;
    if (err) return err;
    // The count cannot start from zero: the registration's reference is dropped only after zombie
    // is set, which the guard held here prevents.
    WARN_ON_ONCE(atomic_inc_return(&pc->kref.refcount) == 1);
    f->private_data = pc;
    return 0;
}

// Skips the zombie check because a file opened before unregistration must still give back its
// reference. The driver's error is returned, but the reference is dropped either way.
int posix_clock_release(inode* i, file* f) {
    posix_clock* pc = container_of(i->i_cdev, posix_clock, cdev);
    int err = pc->ops.release ? pc->ops.release(pc) : 0;
    kref_put(&pc->kref, delete_clock);
    f->private_data = nullptr;
    return err;
}

constexpr file_operations posix_clock_file_operations = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .mmap = posix_clock_mmap,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .fasync = posix_clock_fasync,
};

// A descriptor-made id's clock, read-locked, with the file held.
struct clock_desc {
    file* fp;
    posix_clock* clk;
};

// The id holds the inverted descriptor above its three low bits: -45 >> 3 is -6, and ~-6 is
// descriptor 5. On success the caller must call put_clock_desc; on failure nothing stays held.
int get_clock_desc(int id, clock_desc* cd) {
    file* fp = fget(static_cast<unsigned>(~(id >> 3)));
    if (!fp) return -EINVAL;
    // The open hook identifies a file of this kind; for another kind, private_data would point to
    // something unrelated and must not be read as a clock.
    if (fp->f_op->open != posix_clock_open || !fp->private_data) {
        fput(fp);
        return -EINVAL;
    }
    cd->fp = fp;
    cd->clk = get_posix_clock(fp);
    if (!cd->clk) {
        fput(fp);
        return -ENODEV;
    }
    return 0;
}

void put_clock_desc(clock_desc* cd) {
    // Unlocks before dropping the file: if that is the last reference to it, closing may free the
    // clock and the lock inside it.
    put_posix_clock(cd->clk);
    fput(cd->fp);
}

// Changing the clock needs a descriptor opened for writing, as in pc_clock_settime; the calls that
// only read it have no such check.
int pc_clock_adjtime(int id, timex* tx) {
    clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err) return err;
    if (!(cd.fp->f_mode & FMODE_WRITE)) err = -EACCES;
    else err = cd.clk->ops.clock_adjtime ? cd.clk->ops.clock_adjtime(cd.clk, tx) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_gettime(int id, timespec* ts) {
    clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err) return err;
    err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_getres(int id, timespec* ts) {
    clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err) return err;
    err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_settime(int id, const timespec* ts) {
    clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err) return err;
    if (!(cd.fp->f_mode & FMODE_WRITE)) err = -EACCES;
    else err = cd.clk->ops.clock_settime ? cd.clk->ops.clock_settime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

// The file and lock are held only for this call. Later timer calls decode clock_id again, so they
// reach the driver only while the descriptor still refers to a live clock.
int pc_timer_create(k_itimer* kit) {
    clock_desc cd;
    int err = get_clock_desc(kit->clock_id, &cd);
    if (err) return err;
    err = cd.clk->ops.timer_create ? cd.clk->ops.timer_create(cd.clk, kit) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_timer_delete(k_itimer* kit) {
    clock_desc cd;
    int err = get_clock_desc(kit->clock_id, &cd);
    if (err) return err;
    err = cd.clk->ops.timer_delete ? cd.clk->ops.timer_delete(cd.clk, kit) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

// Has no way to report an error: if the clock is gone or the driver lacks the hook, cur is left as
// the caller set it.
void pc_timer_gettime(k_itimer* kit, itimerspec_user* cur) {
    clock_desc cd;
    if (get_clock_desc(kit->clock_id, &cd)) return;
    if (cd.clk->ops.timer_gettime) cd.clk->ops.timer_gettime(cd.clk, kit, cur);
    put_clock_desc(&cd);
}

int pc_timer_settime(k_itimer* kit, int flags, const itimerspec_user* nw, itimerspec_user* old) {
    clock_desc cd;
    int err = get_clock_desc(kit->clock_id, &cd);
    if (err) return err;
    err = cd.clk->ops.timer_settime ? cd.clk->ops.timer_settime(cd.clk, kit, flags, nw, old) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

}  // namespace

// No sleep slots: clock_nanosleep on a dynamic clock is -EOPNOTSUPP.
constinit const posix_clock_kind clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .nsleep = nullptr,
    .timer_create = pc_timer_create,
    .timer_set = pc_timer_settime,
    .timer_get = pc_timer_gettime,
    .timer_del = pc_timer_delete,
};

// The kref starts at 1 for the registration. The device is added last because it can be opened
// from then on, so lock, count and zombie must be ready. If adding fails, the error is returned
// and the release hook is not called.
int posix_clock_register(posix_clock* pc, dev_t devid) {
    kref_init(&pc->kref);
    __init_rwsem(&pc->rwsem, "&clk->rwsem", nullptr);
    pc->zombie = false;
    cdev_init(&pc->cdev, &posix_clock_file_operations);
    pc->cdev.owner = pc->ops.owner;
    return cdev_add(&pc->cdev, devid, 1);
}
EXPORT_SYMBOL_GPL(posix_clock_register);

void posix_clock_unregister(posix_clock* pc) {
    // Removing the device first stops new lookups; opens already under way are caught by zombie.
    cdev_del(&pc->cdev);
    down_write(&pc->rwsem);
    pc->zombie = true;
    up_write(&pc->rwsem);
    // Put only after the write lock is released, since this may be the last reference and the hook
    // may free the clock.
    kref_put(&pc->kref, delete_clock);
}
EXPORT_SYMBOL_GPL(posix_clock_unregister);
