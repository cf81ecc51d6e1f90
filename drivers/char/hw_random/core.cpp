// The hardware RNG core: the registered generators, the current one read
// through /dev/hwrng, its choice through rng_current, and the "hwrng" thread
// that feeds its output into the input pool with an entropy credit.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/hw_random.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/miscdevice.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <uapi/ulvek/fcntl.h>

// Entropy credit per 1024 bits read, where 0 means no feeding at all. Writing current_quality as a
// parameter alters the credit from the feeding thread's next round, but the thread is started or
// stopped only when a generator is chosen; default_quality is looked at only then, for a generator
// whose own quality is 0.
u16 current_quality;
u16 default_quality;

namespace {

constexpr size_t RNG_BUFFER_SIZE = 64;
constexpr size_t EARLY_RANDOMNESS = 16;
constexpr unsigned QUALITY_MASK = 1023;
constexpr unsigned NO_DATA_PAUSE_MS = 10000;

constinit list_link rng_list = LIST_HEAD_INIT(rng_list);  // oldest first
constinit hwrng* current_rng;
constinit DEFINE_MUTEX(rng_mutex);      // guards: rng_list, current_rng, hwrng_fill
constinit DEFINE_MUTEX(reading_mutex);  // guards: rng_buffer, rng_fillbuf, data_avail, generator calls
constinit u8* rng_buffer;
constinit u8* rng_fillbuf;
// Count of unread bytes at the front of rng_buffer, shared by all readers of the device. It
// outlives a change of generator, so bytes left by the old one are still handed out first.
constinit size_t data_avail;
constinit task_struct* hwrng_fill;
// A feeding thread to stop once rng_mutex is let go: it may itself be
// waiting for that mutex, so stopping it under the mutex would hang.
constinit task_struct* fill_to_stop;

int rng_get_data(hwrng* rng, u8* buffer, size_t size, bool wait) {
    if (rng->read) return rng->read(rng, buffer, size, wait);
    if (rng->data_present && !rng->data_present(rng, wait)) return 0;
    // This path does not pass size on: the buffer must hold whatever data_read stores, and the
    // return value is its byte count.
    return rng->data_read(rng, reinterpret_cast<u32*>(buffer));
}

// Mixes in up to 16 bytes without crediting entropy. set_current_rng calls it with rng_mutex held,
// so the lock order is rng_mutex, then reading_mutex; taking rng_mutex while holding reading_mutex
// could deadlock.
void add_early_randomness(hwrng* rng) {
    u8 bytes[EARLY_RANDOMNESS];
    mutex_lock(&reading_mutex);
    int n = rng_get_data(rng, bytes, sizeof bytes, true);
    mutex_unlock(&reading_mutex);
    if (n > 0) add_device_randomness(bytes, static_cast<unsigned>(n));
}

void cleanup_rng(kref* ref) {
    hwrng* rng = container_of(ref, hwrng, ref);
    if (rng->cleanup) rng->cleanup(rng);
    // Must come last: hwrng_unregister waits for this, and its caller may then free the generator.
    complete(&rng->cleanup_done);
}

void put_rng(hwrng* rng) {
    if (rng) kref_put(&rng->ref, cleanup_rng);
}

// Caller holds rng_mutex.
void drop_current_rng() {
    if (!current_rng) return;
    put_rng(current_rng);
    current_rng = nullptr;
}

hwrng* get_current_rng(int* error) {
    if (mutex_lock_interruptible(&rng_mutex)) {
        *error = -ERESTARTSYS;
        return nullptr;
    }
    hwrng* rng = current_rng;
    // The reference is taken before rng_mutex is let go, so the generator cannot be cleaned up
    // while the caller reads from it unlocked. The caller gives it back with put_rng.
    if (rng) kref_get(&rng->ref);
    mutex_unlock(&rng_mutex);
    *error = rng ? 0 : -ENODEV;
    return rng;
}

int hwrng_fillfn(void*);

// Caller holds rng_mutex; any thread to stop is left in fill_to_stop.
void start_or_stop_fill() {
    if (current_quality == 0) {
        // Written only when there is a thread to hand over, so a second call does not wipe out one
        // still waiting for reap_fill.
        if (hwrng_fill) fill_to_stop = hwrng_fill;
        hwrng_fill = nullptr;
        return;
    }
    // A running thread needs no restart: it looks up the current generator anew each round.
    if (hwrng_fill) return;
    task_struct* t = kthread_run(hwrng_fillfn, nullptr, "hwrng");
    if (IS_ERR(t)) {
        if (PTR_ERR(t) == -ENOMEM) pr_err("hwrng_fill thread creation failed");
        // Not passed on as an error: the generator still serves readers, and the next choice of a
        // generator tries again because hwrng_fill stays null.
        return;
    }
    hwrng_fill = t;
}

// Caller holds rng_mutex.
int set_current_rng(hwrng* rng) {
    // A non-zero count means someone still holds the generator from an earlier turn as the current
    // one, so it is still initialised and init must not run again. Zero means it has to be started
    // afresh.
    if (atomic_read(&rng->ref.refcount) != 0) {
        kref_get(&rng->ref);
    } else {
        if (rng->init) {
            // Failing here leaves current_rng, the quality and the thread as they were, so a
            // failed switch through rng_current keeps the old generator.
            if (int err = rng->init(rng)) return err;
        }
        kref_init(&rng->ref);
        reinit_completion(&rng->cleanup_done);
    }
    add_early_randomness(rng);
    current_quality = (rng->quality ? rng->quality : default_quality) & QUALITY_MASK;
    // A thread started here cannot miss the new generator: its first step needs rng_mutex, which
    // the caller holds until current_rng is set below.
    start_or_stop_fill();
    drop_current_rng();
    current_rng = rng;
    return 0;
}

// Stops a feeding thread the last step left behind, outside rng_mutex.
void reap_fill() {
    mutex_lock(&rng_mutex);
    task_struct* t = fill_to_stop;
    fill_to_stop = nullptr;
    mutex_unlock(&rng_mutex);
    if (t) kthread_stop(t);
}

// The feeding thread runs until it is stopped: ending on its own would leave
// a stale task for the stopper.
int hwrng_fillfn(void*) {
    while (!kthread_should_stop()) {
        int err;
        hwrng* rng = get_current_rng(&err);
        if (!rng) {
            // Stopping the thread wakes it from this sleep, so the stopper need not sit out the
            // ten seconds.
            schedule_timeout_interruptible(msecs_to_jiffies(NO_DATA_PAUSE_MS));
            continue;
        }
        mutex_lock(&reading_mutex);
        int n = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, true);
        mutex_unlock(&reading_mutex);
        put_rng(rng);
        if (n <= 0) {
            pr_warn("hwrng: no data available\n");
            schedule_timeout_interruptible(msecs_to_jiffies(NO_DATA_PAUSE_MS));
            continue;
        }
        // Bits credited: with quality 512 and 64 bytes read, 512 * 64 * 8 >> 10 gives 256, half of
        // the 512 bits read.
        size_t credit = (static_cast<size_t>(current_quality) * n * 8) >> 10;
        add_hwgenerator_randomness(reinterpret_cast<const char*>(rng_fillbuf), n, credit);
    }
    return 0;
}

int rng_dev_open(inode*, file* f) {
    if ((f->f_mode & FMODE_READ) == 0 || (f->f_mode & FMODE_WRITE)) return -EINVAL;
    return 0;
}

ssize_t rng_dev_read(file* f, char* buf, size_t size, loff_t*) {
    ssize_t done = 0;
    int err = 0;
    while (size) {
        hwrng* rng = get_current_rng(&err);
        if (!rng) break;
        mutex_lock(&reading_mutex);
        if (!data_avail) {
            int n = rng_get_data(rng, rng_buffer, RNG_BUFFER_SIZE, !(f->f_flags & O_NONBLOCK));
            if (n < 0) {
                err = n;
            } else {
                data_avail = static_cast<size_t>(n);
            }
        }
        if (!err && !data_avail) {
            if (f->f_flags & O_NONBLOCK) err = -EAGAIN;
        } else if (!err) {
            // Bytes go out from the end of the buffer.
            size_t len = data_avail < size ? data_avail : size;
            // With 64 bytes left and 10 asked for, bytes 54 to 63 go out and 54 remain. The count
            // drops before the copy, so bytes whose copy fails are not offered again.
            data_avail -= len;
            if (copy_to_user(buf + done, rng_buffer + data_avail, len)) {
                err = -EFAULT;
            } else {
                size -= len;
                done += static_cast<ssize_t>(len);
            }
        }
        mutex_unlock(&reading_mutex);
        put_rng(rng);
        if (err) break;
        if (need_resched()) schedule_timeout_interruptible(1);
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
    }
    // An error after some bytes were copied is not reported; the caller gets the short count
    // instead.
    return done ? done : err;
}

constexpr file_operations rng_chrdev_ops = {
    .llseek = noop_llseek,
    .read = rng_dev_read,
    .open = rng_dev_open,
};

constinit miscdevice rng_miscdev = {
    .minor = HWRNG_MINOR,
    .name = "hw_random",
    .fops = &rng_chrdev_ops,
    .nodename = "hwrng",
};

long rng_current_show(device*, device_attr*, char* buf) {
    if (mutex_lock_interruptible(&rng_mutex)) return -ERESTARTSYS;
    long n = snprintf(buf, PAGE_SIZE, "%s\n", current_rng ? current_rng->name : "none");
    mutex_unlock(&rng_mutex);
    return n;
}

// The name must match exactly: a trailing newline is part of it.
long rng_current_store(device*, device_attr*, const char* buf, size_t count) {
    if (mutex_lock_interruptible(&rng_mutex)) return -ERESTARTSYS;
    long err = -ENODEV;
    hwrng* rng;
    list_for_each_entry(rng, &rng_list, list) {
        if (strcmp(rng->name, buf) != 0) continue;
        err = rng == current_rng ? 0 : set_current_rng(rng);
        break;
    }
    mutex_unlock(&rng_mutex);
    reap_fill();
    return err ? err : static_cast<long>(count);
}

long rng_available_show(device*, device_attr*, char* buf) {
    if (mutex_lock_interruptible(&rng_mutex)) return -ERESTARTSYS;
    // strlcat appends, so the page must start as an empty string. Generators a and b give "a b "
    // and a newline.
    buf[0] = 0;
    hwrng* rng;
    list_for_each_entry(rng, &rng_list, list) {
        strlcat(buf, rng->name, PAGE_SIZE);
        strlcat(buf, " ", PAGE_SIZE);
    }
    strlcat(buf, "\n", PAGE_SIZE);
    mutex_unlock(&rng_mutex);
    return static_cast<long>(strlen(buf));
}

device_attr dev_attr_rng_current = {{"rng_current", 0644}, rng_current_show, rng_current_store};
device_attr dev_attr_rng_available = {{"rng_available", 0444}, rng_available_show, nullptr};

}  // namespace

module_param_prefixed(rng_core, current_quality, current_quality, ushort, 0644);
module_param_prefixed(rng_core, default_quality, default_quality, ushort, 0644);

int hwrng_register(hwrng* rng) {
    if (!rng->name || (!rng->data_read && !rng->read)) return -EINVAL;
    mutex_lock(&rng_mutex);
    int err = 0;
    hwrng* old_rng = current_rng;
    hwrng* tmp;
    // Both buffers are made at the first registration and kept for later ones.
    if (!rng_buffer) {
        rng_buffer = static_cast<u8*>(kmalloc(RNG_BUFFER_SIZE, gfp_kernel));
        if (!rng_buffer) err = -ENOMEM;
    }
    if (!err && !rng_fillbuf) {
        rng_fillbuf = static_cast<u8*>(kmalloc(RNG_BUFFER_SIZE, gfp_kernel));
        if (!rng_fillbuf) {
            // Keeps the pair both present or both absent, so a later registration starts over.
            kfree(rng_buffer);
            rng_buffer = nullptr;
            err = -ENOMEM;
        }
    }
    if (!err) {
        list_for_each_entry(tmp, &rng_list, list) {
            if (strcmp(tmp->name, rng->name) == 0) {
                err = -EEXIST;
                break;
            }
        }
    }
    if (!err) {
        init_completion(&rng->cleanup_done);
        // Completed from the start, so unregistering a generator that was never current does not
        // wait; set_current_rng rearms it when the generator starts.
        complete(&rng->cleanup_done);
        atomic_set(&rng->ref.refcount, 0);
        // The first generator becomes current at once, and if it cannot start, registration fails
        // and it is never listed.
        if (!old_rng) err = set_current_rng(rng);
        if (!err) {
            list_add_tail(&rng->list, &rng_list);
            // A second source still stirs the pools once.
            if (old_rng && !rng->init) add_early_randomness(rng);
        }
    }
    mutex_unlock(&rng_mutex);
    reap_fill();
    return err;
}
EXPORT_SYMBOL(hwrng_register);

void hwrng_unregister(hwrng* rng) {
    mutex_lock(&rng_mutex);
    // Off the list first, so that the search for a successor cannot pick this one again.
    list_del(&rng->list);
    if (current_rng == rng) {
        drop_current_rng();
        if (!list_empty(&rng_list)) {
            // The newest remaining one takes over; its failure leaves none.
            hwrng* next = list_last_entry(&rng_list, hwrng, list);
            ignore_result(set_current_rng(next));
        }
    }
    // No generator left, or none that could start: nothing to feed from.
    if (!current_rng && hwrng_fill) {
        fill_to_stop = hwrng_fill;
        hwrng_fill = nullptr;
    }
    mutex_unlock(&rng_mutex);
    reap_fill();
    // A reader or the feeding thread may still hold a reference; this returns only after the last
    // one is put and cleanup has run.
    wait_for_completion(&rng->cleanup_done);
}
EXPORT_SYMBOL(hwrng_unregister);

int hwrng_modinit() {
    int err = misc_register(&rng_miscdev);
    if (err) return err;
    err = device_create_file(rng_miscdev.this_device, &dev_attr_rng_current);
    if (!err) {
        err = device_create_file(rng_miscdev.this_device, &dev_attr_rng_available);
        // Undone in reverse order, so a failure leaves neither attribute file nor device behind.
        if (err) device_remove_file(rng_miscdev.this_device, &dev_attr_rng_current);
    }
    if (err) misc_deregister(&rng_miscdev);
    return err;
}
device_initcall(hwrng_modinit);
