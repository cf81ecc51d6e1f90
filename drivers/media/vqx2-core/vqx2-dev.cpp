// Video device nodes: the registry of major 81, the file-operation wrappers
// that keep an unplugged node from reaching its driver, and priorities.
#include <asm/bitops.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/cdev.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/guard.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/module.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-dev.h>

namespace {

constexpr const char* VIDEO_NAME = "video4ulvek";
constexpr unsigned long NBITS = VIDEO_NUM_DEVICES;
constexpr unsigned long NLONGS = NBITS / (8 * sizeof(unsigned long));

constinit DEFINE_MUTEX(videodev_lock);  // guards: video_devices, devnode_nums, index_scratch, registered flags
constinit video_device* video_devices[VIDEO_NUM_DEVICES];
constinit unsigned long devnode_nums[VFL_TYPE_MAX][NLONGS];
constinit unsigned long index_scratch[NLONGS];

constexpr const char* name_base[VFL_TYPE_MAX] = {"video", "vbi", "radio", "vqx-subdev", "swradio"};

// ---- sysfs attributes ----

long name_show(device* d, device_attr*, char* buf) {
    video_device* vdev = to_video_device(d);
    return scnprintf(buf, 4096, "%.*s\n", int(sizeof vdev->name), vdev->name);
}

long index_show(device* d, device_attr*, char* buf) { return scnprintf(buf, 4096, "%i\n", to_video_device(d)->index); }

long dev_debug_show(device* d, device_attr*, char* buf) {
    return scnprintf(buf, 4096, "%i\n", to_video_device(d)->dev_debug);
}

long dev_debug_store(device* d, device_attr*, const char* buf, size_t len) {
    u16 value;
    if (int err = kstrtou16(buf, 0, &value)) return err;
    to_video_device(d)->dev_debug = value;
    return long(len);
}

constinit device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};
constinit device_attr dev_attr_dev_debug = {{"dev_debug", 0644}, dev_debug_show, dev_debug_store};
constinit device_attr dev_attr_index = {{"index", 0444}, index_show, nullptr};
constinit attribute* video_device_attrs[] = {&dev_attr_name.attr, &dev_attr_dev_debug.attr, &dev_attr_index.attr,
                                             nullptr};
constinit const attribute_group video_device_group = {nullptr, nullptr, video_device_attrs, nullptr};
constinit const attribute_group* video_device_groups[] = {&video_device_group, nullptr};

constinit class_ video_class = {.name = VIDEO_NAME, .dev_groups = video_device_groups};

// ---- node release ----

void vqx2_device_release(device* d) {
    video_device* vdev = to_video_device(d);
    vqx2_device* v = nullptr;
    {
        mutex_guard g(&videodev_lock);
        if (WARN_ON(vdev->minor < 0 || video_devices[vdev->minor] != vdev)) return;
        video_devices[vdev->minor] = nullptr;
        cdev_del(vdev->cdev);
        vdev->cdev = nullptr;
        clear_bit(vdev->num, devnode_nums[vdev->vfl_type]);
    }
    // Without a release of its own the driver may free the device record
    // inside the node's release, so it must not be touched afterwards.
    if (vdev->vqx2_dev->release) v = vdev->vqx2_dev;
    vdev->release(vdev);
    if (v) vqx2_device_put(v);
}

// ---- file operations ----

ssize_t vqx2_read(file* f, char* buf, size_t sz, loff_t* off) {
    video_device* vdev = video_devdata(f);
    ssize_t ret;
    if (!vdev->fops->read) return -EINVAL;
    ret = video_is_registered(vdev) ? vdev->fops->read(f, buf, sz, off) : -ENODEV;
    if ((vdev->dev_debug & (VQX2_DEV_DEBUG_FOP | VQX2_DEV_DEBUG_STREAMING)) ==
        (VQX2_DEV_DEBUG_FOP | VQX2_DEV_DEBUG_STREAMING))
        printk(KERN_DEBUG "%s: read: %ld (%d)\n", dev_name(&vdev->dev), long(sz), int(ret));
    return ret;
}

ssize_t vqx2_write(file* f, const char* buf, size_t sz, loff_t* off) {
    video_device* vdev = video_devdata(f);
    ssize_t ret;
    if (!vdev->fops->write) return -EINVAL;
    ret = video_is_registered(vdev) ? vdev->fops->write(f, buf, sz, off) : -ENODEV;
    if ((vdev->dev_debug & (VQX2_DEV_DEBUG_FOP | VQX2_DEV_DEBUG_STREAMING)) ==
        (VQX2_DEV_DEBUG_FOP | VQX2_DEV_DEBUG_STREAMING))
        printk(KERN_DEBUG "%s: write: %ld (%d)\n", dev_name(&vdev->dev), long(sz), int(ret));
    return ret;
}

unsigned vqx2_poll(file* f, poll_wait_table* wait) {
    video_device* vdev = video_devdata(f);
    unsigned res = DEFAULT_POLLMASK;
    if (!vdev->fops->poll) return res;
    res = video_is_registered(vdev) ? vdev->fops->poll(f, wait) : POLLERR | POLLHUP;
    if (vdev->dev_debug & VQX2_DEV_DEBUG_POLL) printk(KERN_DEBUG "%s: poll: %08x\n", dev_name(&vdev->dev), res);
    return res;
}

long vqx2_ioctl(file* f, unsigned cmd, unsigned long arg) {
    video_device* vdev = video_devdata(f);
    long ret = -ENODEV;
    if (vdev->fops->unlocked_ioctl) {
        ::mutex* lock = vqx2_ioctl_get_lock(vdev, cmd);
        if (lock && mutex_lock_interruptible(lock)) return -ERESTARTSYS;
        if (video_is_registered(vdev)) ret = vdev->fops->unlocked_ioctl(f, cmd, arg);
        if (lock) mutex_unlock(lock);
    } else if (vdev->fops->ioctl) {
        // A blocked dequeue must not stall the node's other ioctls.
        ::mutex* m = &vdev->vqx2_dev->ioctl_lock;
        bool locked = cmd != VIDIOC_DQBUF;
        if (locked && mutex_lock_interruptible(m)) return -ERESTARTSYS;
        if (video_is_registered(vdev)) ret = vdev->fops->ioctl(f, cmd, arg);
        if (locked) mutex_unlock(m);
    } else {
        ret = -ENOTTY;
    }
    return ret;
}

int vqx2_mmap(file* f, void* vma) {
    video_device* vdev = video_devdata(f);
    int ret = -ENODEV;
    if (vdev->fops->mmap && video_is_registered(vdev)) ret = vdev->fops->mmap(f, vma);
    if (vdev->dev_debug & VQX2_DEV_DEBUG_FOP) printk(KERN_DEBUG "%s: mmap (%d)\n", dev_name(&vdev->dev), ret);
    return ret;
}

int vqx2_open(inode* i, file* f) {
    video_device* vdev;
    {
        mutex_guard g(&videodev_lock);
        vdev = video_devdata(f);
        if (!vdev || !video_is_registered(vdev)) return -ENODEV;
        get_device(&vdev->dev);
    }
    (void)i;
    int ret = 0;
    if (vdev->fops->open) ret = video_is_registered(vdev) ? vdev->fops->open(f) : -ENODEV;
    if (vdev->dev_debug & VQX2_DEV_DEBUG_FOP) printk(KERN_DEBUG "%s: open (%d)\n", dev_name(&vdev->dev), ret);
    if (ret) put_device(&vdev->dev);
    return ret;
}

int vqx2_release(inode*, file* f) {
    video_device* vdev = video_devdata(f);
    int ret = 0;
    if (vdev->fops->release) ret = vdev->fops->release(f);
    if (vdev->dev_debug & VQX2_DEV_DEBUG_FOP) printk(KERN_DEBUG "%s: release\n", dev_name(&vdev->dev));
    // The node may go here; nothing of it is touched afterwards.
    put_device(&vdev->dev);
    return ret;
}

constinit const file_operations vqx2_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = vqx2_read,
    .write = vqx2_write,
    .poll = vqx2_poll,
    .unlocked_ioctl = vqx2_ioctl,
    .mmap = vqx2_mmap,
    .open = vqx2_open,
    .release = vqx2_release,
};

// The first clear bit at or after from, wrapping to 0; NBITS when full.
unsigned first_free_num(const unsigned long* map, int nr) {
    unsigned long from = nr < 0 || unsigned(nr) >= NBITS ? 0 : unsigned(nr);
    unsigned long n = find_next_zero_bit(map, NBITS, from);
    if (n >= NBITS && from) n = find_next_zero_bit(map, NBITS, 0);
    return unsigned(n);
}

}  // namespace

// ---- priorities ----

void vqx2_prio_init(vqx2_prio_state* s) {
    for (atomic_t& p : s->prios) atomic_set(&p, 0);
}
EXPORT_SYMBOL(vqx2_prio_init);

static bool prio_valid(u32 p) { return p >= VQX2_PRIORITY_BACKGROUND && p <= VQX2_PRIORITY_RECORD; }

int vqx2_prio_change(vqx2_prio_state* s, u32* local, u32 prio) {
    if (!prio_valid(prio)) return -EINVAL;
    if (*local == prio) return 0;
    atomic_inc(&s->prios[prio]);
    if (prio_valid(*local)) atomic_dec(&s->prios[*local]);
    *local = prio;
    return 0;
}
EXPORT_SYMBOL(vqx2_prio_change);

void vqx2_prio_open(vqx2_prio_state* s, u32* local) { ignore_result(vqx2_prio_change(s, local, VQX2_PRIORITY_INTERACTIVE)); }
EXPORT_SYMBOL(vqx2_prio_open);

void vqx2_prio_close(vqx2_prio_state* s, u32 local) {
    if (prio_valid(local)) atomic_dec(&s->prios[local]);
}
EXPORT_SYMBOL(vqx2_prio_close);

u32 vqx2_prio_max(vqx2_prio_state* s) {
    for (u32 p = VQX2_PRIORITY_RECORD; p >= VQX2_PRIORITY_BACKGROUND; p--)
        if (atomic_read(&s->prios[p]) > 0) return p;
    return VQX2_PRIORITY_UNSET;
}
EXPORT_SYMBOL(vqx2_prio_max);

int vqx2_prio_check(vqx2_prio_state* s, u32 local) { return local < vqx2_prio_max(s) ? -EBUSY : 0; }
EXPORT_SYMBOL(vqx2_prio_check);

// ---- nodes ----

video_device* video_device_alloc() { return static_cast<video_device*>(kzalloc(sizeof(video_device), GFP_KERNEL)); }
EXPORT_SYMBOL(video_device_alloc);

void video_device_release(video_device* vdev) { kfree(vdev); }
EXPORT_SYMBOL(video_device_release);

void video_device_release_empty(video_device*) {}
EXPORT_SYMBOL(video_device_release_empty);

video_device* video_devdata(file* f) { return video_devices[iminor(f->f_inode)]; }
EXPORT_SYMBOL(video_devdata);

int __video_register_device(video_device* vdev, int type, int nr, int warn_if_nr_in_use, module* owner) {
    vdev->minor = -1;
    if (WARN_ON(!vdev->release)) return -EINVAL;
    if (WARN_ON(!vdev->vqx2_dev)) return -EINVAL;
    spin_lock_init(&vdev->fh_lock);
    INIT_LIST_HEAD(&vdev->fh_list);
    if (type < 0 || type >= VFL_TYPE_MAX) {
        pr_err("%s called with unknown type: %d\n", __func__, type);
        return -EINVAL;
    }
    const char* base = name_base[type];
    vdev->vfl_type = type;
    vdev->cdev = nullptr;
    if (!vdev->dev_parent) vdev->dev_parent = vdev->vqx2_dev->dev;
    if (!vdev->ctrl_handler) vdev->ctrl_handler = vdev->vqx2_dev->ctrl_handler;
    if (!vdev->prio) vdev->prio = &vdev->vqx2_dev->prio;

    {
        mutex_guard g(&videodev_lock);
        unsigned num = first_free_num(devnode_nums[type], nr);
        if (num >= NBITS) {
            pr_err("could not get a free device node number\n");
            return -ENFILE;
        }
        unsigned minor = 0;
        while (minor < VIDEO_NUM_DEVICES && video_devices[minor]) minor++;
        if (minor == VIDEO_NUM_DEVICES) {
            pr_err("could not get a free minor\n");
            return -ENFILE;
        }
        vdev->minor = int(minor);
        vdev->num = u16(num);
        set_bit(num, devnode_nums[type]);
        memset(index_scratch, 0, sizeof index_scratch);
        for (video_device* other : video_devices)
            if (other && other->vqx2_dev == vdev->vqx2_dev && unsigned(other->index) < NBITS)
                set_bit(unsigned(other->index), index_scratch);
        vdev->index = int(find_first_zero_bit(index_scratch, NBITS));
        video_devices[minor] = vdev;
    }

    if (vdev->ioctl_ops) vqx2_determine_valid_ioctls(vdev);

    int ret;
    vdev->cdev = cdev_alloc();
    if (!vdev->cdev) {
        ret = -ENOMEM;
        goto cleanup;
    }
    vdev->cdev->ops = &vqx2_fops;
    vdev->cdev->owner = owner;
    ret = cdev_add(vdev->cdev, MKDEV(VIDEO_MAJOR, vdev->minor), 1);
    if (ret < 0) {
        pr_err("%s: cdev_add failed\n", __func__);
        cdev_put(vdev->cdev);
        vdev->cdev = nullptr;
        goto cleanup;
    }

    vdev->dev.class_ = &video_class;
    vdev->dev.devt = MKDEV(VIDEO_MAJOR, vdev->minor);
    vdev->dev.parent = vdev->dev_parent;
    ret = dev_set_name(&vdev->dev, "%s%d", base, vdev->num);
    if (!ret) ret = device_register(&vdev->dev);
    if (ret < 0) {
        pr_err("%s: device_register failed\n", __func__);
        goto cleanup;
    }
    vdev->dev.release = vqx2_device_release;
    if (nr != -1 && nr != vdev->num && warn_if_nr_in_use)
        pr_warn("%s: requested %s%d, got %s\n", __func__, base, nr, dev_name(&vdev->dev));

    vqx2_device_get(vdev->vqx2_dev);
    WARN_ON_ONCE(atomic_read(&vdev->vqx2_dev->ref) < 2);
    set_bit(VQX2_FL_REGISTERED, &vdev->flags);
    return 0;

cleanup : {
    mutex_guard g(&videodev_lock);
    if (vdev->cdev) cdev_del(vdev->cdev);
    vdev->cdev = nullptr;
    video_devices[vdev->minor] = nullptr;
    clear_bit(vdev->num, devnode_nums[type]);
}
    vdev->minor = -1;
    return ret;
}
EXPORT_SYMBOL(__video_register_device);

void video_unregister_device(video_device* vdev) {
    if (!vdev || !video_is_registered(vdev)) return;
    {
        mutex_guard g(&videodev_lock);
        // From here no open takes a new reference.
        clear_bit(VQX2_FL_REGISTERED, &vdev->flags);
    }
    device_unregister(&vdev->dev);
}
EXPORT_SYMBOL(video_unregister_device);

static int __init videodev_init() {
    pr_info("Ulvek video capture interface: v2.00\n");
    dev_t dev = MKDEV(VIDEO_MAJOR, 0);
    if (int ret = register_chrdev_region(dev, VIDEO_NUM_DEVICES, VIDEO_NAME)) {
        pr_warn("videodev: unable to get major %d\n", VIDEO_MAJOR);
        return ret;
    }
    if (class_register(&video_class) < 0) {
        unregister_chrdev_region(dev, VIDEO_NUM_DEVICES);
        pr_warn("video_dev: class_register failed\n");
        return -EIO;
    }
    return 0;
}
subsys_initcall(videodev_init);
