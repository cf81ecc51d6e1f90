// /dev/snapshot: hibernation driven by a privileged user program. The
// program freezes the system, has the image made, reads the image stream
// out and stores it where it likes, then powers down; at boot it writes a
// saved stream back and asks for the jump into it. One opener at a time.
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/freezer.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/miscdevice.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/swap.h>
#include <ulvek/syscalls.h>

#include "power.h"

namespace {

// Request codes (type 0x33), with the MIPS direction bits and sizes.
constexpr unsigned SNAPSHOT_IOC_MAGIC = 0x33, SNAPSHOT_IOC_MAXNR = 20;
constexpr unsigned SNAPSHOT_FREEZE = 0x20003301, SNAPSHOT_UNFREEZE = 0x20003302,
                   SNAPSHOT_ATOMIC_RESTORE = 0x20003304, SNAPSHOT_FREE = 0x20003305,
                   SNAPSHOT_FREE_SWAP_PAGES = 0x20003309, SNAPSHOT_S2RAM = 0x2000330b,
                   SNAPSHOT_SET_SWAP_AREA = 0x800c330d, SNAPSHOT_GET_IMAGE_SIZE = 0x4008330e,
                   SNAPSHOT_PLATFORM_SUPPORT = 0x2000330f, SNAPSHOT_POWER_OFF = 0x20003310,
                   SNAPSHOT_CREATE_IMAGE = 0x80043311, SNAPSHOT_PREF_IMAGE_SIZE = 0x20003312,
                   SNAPSHOT_AVAIL_SWAP_SIZE = 0x40083313, SNAPSHOT_ALLOC_SWAP_PAGE = 0x40083314;
constexpr int SNAPSHOT_MINOR = 231;
constexpr int MAX_SWAPFILES = 32;

// The swap-area argument: the swap header's page offset, then the device
// number in the user encoding.
struct [[gnu::packed]] resume_swap_area {
    u64 offset;
    u32 dev;
};
static_assert(sizeof(resume_swap_area) == 12);
static_assert(((SNAPSHOT_SET_SWAP_AREA >> 16) & 0x1fff) == sizeof(resume_swap_area));

enum snapshot_mode : int { SNAPSHOT_HIBERNATING = 0, SNAPSHOT_RESUMING = 1 };

// guards: taken with the device (one opener); requests also hold pm_mutex,
// read, write, open and release the system-sleep lock.
struct snapshot_state {
    snapshot_handle handle;
    // Bytes of the stream passed so far. Kept here rather than taken from
    // the file position, which a new image or a freed one would leave
    // pointing into a page the handle no longer holds.
    u64 stream_pos;
    int swap;  // swap area for slot allocation, or -1
    int mode;
    bool frozen;            // tasks frozen by this user
    bool ready;             // an image was made and can be read
    bool platform_support;  // use the platform's hibernation operations
    bool free_bitmaps;      // the basic bitmaps were made at open
    // A copy to or from the user failed after the stream had moved on: a
    // page of the stream is lost, so the image may not be read on or
    // restored.
    bool stream_broken;
};

constinit snapshot_state snapshot_data;

// The system-sleep lock for the extent of a scope.
struct guard_system_sleep {
    guard_system_sleep() { lock_system_sleep(); }
    ~guard_system_sleep() { unlock_system_sleep(); }
    guard_system_sleep(const guard_system_sleep&) = delete;
    guard_system_sleep& operator=(const guard_system_sleep&) = delete;
};

void reset_stream(snapshot_state* data) {
    memset(&data->handle, 0, sizeof(data->handle));
    data->stream_pos = 0;
    data->stream_broken = false;
}

int snapshot_open(inode* ino, file* filp) {
    if (!hibernation_available()) return -EPERM;
    lock_system_sleep();
    int error = 0;
    const u32 acc = filp->f_flags & O_ACCMODE;
    snapshot_state* data = &snapshot_data;
    if (!take_snapshot_device()) {
        error = -EBUSY;
        goto unlock;
    }
    if (acc == O_RDWR) {
        release_snapshot_device();
        error = -ENOSYS;
        goto unlock;
    }
    error = nonseekable_open(ino, filp);
    if (error) {
        release_snapshot_device();
        goto unlock;
    }
    filp->private_data = data;
    reset_stream(data);
    if (acc == O_RDONLY) {
        data->swap = swsusp_resume_device ? swap_type_of(swsusp_resume_device, 0, nullptr) : -1;
        data->mode = SNAPSHOT_HIBERNATING;
        data->free_bitmaps = false;
        error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
        if (error) pm_notifier_call_chain(PM_POST_HIBERNATION);
    } else {
        // The image may live on a device still being probed.
        wait_for_device_probe();
        data->swap = -1;
        data->mode = SNAPSHOT_RESUMING;
        error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
        if (!error) {
            error = create_basic_memory_bitmaps();
            data->free_bitmaps = !error;
        }
        if (error) pm_notifier_call_chain(PM_POST_RESTORE);
    }
    if (error) release_snapshot_device();
    data->frozen = data->ready = data->platform_support = false;
unlock:
    unlock_system_sleep();
    return error;
}

int snapshot_release(inode*, file* filp) {
    lock_system_sleep();
    swsusp_free();
    auto* data = static_cast<snapshot_state*>(filp->private_data);
    if (data->swap >= 0) free_all_swap_pages(data->swap);
    if (data->frozen) {
        pm_restore_gfp_mask();
        free_basic_memory_bitmaps();
        thaw_processes();
    } else if (data->free_bitmaps) {
        free_basic_memory_bitmaps();
    }
    pm_notifier_call_chain(data->mode == SNAPSHOT_HIBERNATING ? PM_POST_HIBERNATION : PM_POST_RESTORE);
    release_snapshot_device();
    unlock_system_sleep();
    return 0;
}

enum class stream_dir { out, in };

// One step through the stream, at most to the end of the current page: a
// new page is fetched (read) or handed out (write) only at a page start.
// A copy that fails at a page start has lost that page: on the way out the
// stream has moved past it, on the way in it would be restored unwritten;
// the stream is refused from then on. On the way in a copy failing inside a
// page leaves that page partly written, so it breaks the stream as well.
ssize_t stream_step(file* filp, stream_dir dir, char* to_user, const char* from_user, size_t count, loff_t* offp) {
    auto* data = static_cast<snapshot_state*>(filp->private_data);
    guard_system_sleep guard;
    if (dir == stream_dir::out && !data->ready) return -ENODATA;
    if (data->stream_broken) return -EFAULT;
    const size_t in_page = static_cast<size_t>(data->stream_pos & (PAGE_SIZE - 1));
    if (!in_page) {
        const int res = dir == stream_dir::out ? snapshot_read_next(&data->handle) : snapshot_write_next(&data->handle);
        if (res <= 0) return res;
    }
    const size_t n = count < PAGE_SIZE - in_page ? count : PAGE_SIZE - in_page;
    char* page = static_cast<char*>(data->handle.buffer) + in_page;
    if (dir == stream_dir::out ? copy_to_user(to_user, page, n) : copy_from_user(page, from_user, n)) {
        data->stream_broken = !in_page || dir == stream_dir::in;
        return -EFAULT;
    }
    data->stream_pos += n;
    *offp += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t snapshot_read(file* filp, char* buf, size_t count, loff_t* offp) {
    return stream_step(filp, stream_dir::out, buf, nullptr, count, offp);
}

ssize_t snapshot_write(file* filp, const char* buf, size_t count, loff_t* offp) {
    return stream_step(filp, stream_dir::in, nullptr, buf, count, offp);
}

template <typename T>
int put_u64(T value, unsigned long arg) {
    const u64 v = static_cast<u64>(value);
    return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

int snapshot_freeze(snapshot_state* data) {
    if (data->frozen) return 0;
    printk(KERN_INFO "Syncing filesystems ... ");
    sys_sync();
    printk(KERN_CONT "done.\n");
    int error = freeze_processes();
    if (error) return error;
    error = create_basic_memory_bitmaps();
    if (error) {
        thaw_processes();
        return error;
    }
    data->frozen = true;
    return 0;
}

int snapshot_set_swap_area(snapshot_state* data, unsigned long arg) {
    if (swsusp_swap_in_use()) return -EPERM;
    resume_swap_area area;
    if (copy_from_user(&area, reinterpret_cast<const void*>(arg), sizeof(area))) return -EFAULT;
    const dev_t dev = new_decode_dev(area.dev);
    if (!dev) {
        data->swap = -1;
        return -EINVAL;
    }
    data->swap = swap_type_of(dev, area.offset, nullptr);
    return data->swap < 0 ? -ENODEV : 0;
}

long snapshot_request(snapshot_state* data, unsigned cmd, unsigned long arg) {
    int error = 0;
    switch (cmd) {
    case SNAPSHOT_FREEZE:
        return snapshot_freeze(data);
    case SNAPSHOT_UNFREEZE:
        if (!data->frozen || data->ready) return 0;
        pm_restore_gfp_mask();
        free_basic_memory_bitmaps();
        data->free_bitmaps = false;
        thaw_processes();
        data->frozen = false;
        return 0;
    case SNAPSHOT_CREATE_IMAGE: {
        if (data->mode != SNAPSHOT_HIBERNATING || !data->frozen || data->ready) return -EPERM;
        pm_restore_gfp_mask();
        error = hibernation_snapshot(data->platform_support);
        if (error) return error;
        const int restored_or_made = in_suspend;
        if (copy_to_user(reinterpret_cast<void*>(arg), &restored_or_made, sizeof(restored_or_made))) {
            // Nobody can read this image; a second request would make
            // another over it.
            swsusp_free();
            thaw_kernel_threads();
            return -EFAULT;
        }
        reset_stream(data);
        data->ready = true;
        return 0;
    }
    case SNAPSHOT_ATOMIC_RESTORE:
        snapshot_write_finalize(&data->handle);
        if (data->mode != SNAPSHOT_RESUMING || !data->frozen || data->stream_broken ||
            !snapshot_image_loaded(&data->handle))
            return -EPERM;
        return hibernation_restore(data->platform_support);
    case SNAPSHOT_FREE:
        swsusp_free();
        reset_stream(data);
        data->ready = false;
        // A following image needs memory that kernel threads may have to free.
        thaw_kernel_threads();
        return 0;
    case SNAPSHOT_PREF_IMAGE_SIZE:
        image_size = arg;
        return 0;
    case SNAPSHOT_GET_IMAGE_SIZE:
        if (!data->ready) return -ENODATA;
        return put_u64(static_cast<u64>(snapshot_get_image_size()) << PAGE_SHIFT, arg);
    case SNAPSHOT_AVAIL_SWAP_SIZE:
        return put_u64(static_cast<u64>(count_swap_pages(data->swap, 1)) << PAGE_SHIFT, arg);
    case SNAPSHOT_ALLOC_SWAP_PAGE: {
        if (data->swap < 0 || data->swap >= MAX_SWAPFILES) return -ENODEV;
        const unsigned long block = alloc_swapdev_block(data->swap);
        if (!block) return -ENOSPC;
        return put_u64(static_cast<u64>(block) << PAGE_SHIFT, arg);
    }
    case SNAPSHOT_FREE_SWAP_PAGES:
        if (data->swap < 0 || data->swap >= MAX_SWAPFILES) return -ENODEV;
        free_all_swap_pages(data->swap);
        return 0;
    case SNAPSHOT_S2RAM:
        if (!data->frozen) return -EPERM;
        error = suspend_devices_and_enter(PM_SUSPEND_MEM);
        data->ready = false;
        return error;
    case SNAPSHOT_PLATFORM_SUPPORT:
        data->platform_support = arg != 0;
        return 0;
    case SNAPSHOT_POWER_OFF:
        return data->platform_support ? hibernation_platform_enter() : 0;
    case SNAPSHOT_SET_SWAP_AREA:
        return snapshot_set_swap_area(data, arg);
    default:
        return -ENOTTY;
    }
}

long snapshot_ioctl(file* filp, unsigned cmd, unsigned long arg) {
    if (((cmd >> 8) & 0xff) != SNAPSHOT_IOC_MAGIC || (cmd & 0xff) > SNAPSHOT_IOC_MAXNR) return -ENOTTY;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (!mutex_trylock(&pm_mutex)) return -EBUSY;
    lock_device_hotplug();
    const long error = snapshot_request(static_cast<snapshot_state*>(filp->private_data), cmd, arg);
    unlock_device_hotplug();
    mutex_unlock(&pm_mutex);
    return error;
}

constexpr file_operations snapshot_fops = {
    .llseek = no_llseek,
    .read = snapshot_read,
    .write = snapshot_write,
    .unlocked_ioctl = snapshot_ioctl,
    .open = snapshot_open,
    .release = snapshot_release,
};

// Root only: the stream is the whole of memory.
constinit miscdevice snapshot_device = {
    .minor = SNAPSHOT_MINOR, .name = "snapshot", .fops = &snapshot_fops, .mode = 0600,
};

int __init snapshot_device_init() { return misc_register(&snapshot_device); }
device_initcall(snapshot_device_init);

}  // namespace
