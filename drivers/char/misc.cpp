// Misc devices: major 10 shared by small drivers, each with one minor, fixed
// or handed out from 63 downwards; opening a minor switches the file to the
// driver's operations.
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/cdev.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/miscdevice.h>
#include <ulvek/mutex.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Equals the number of bits in misc_minors; the two have to change together.
constexpr int DYNAMIC_MINORS = 64;

constinit list_link misc_list = LIST_HEAD_INIT(misc_list);  // newest first
constinit u64 misc_minors;                                 // bit i: minor 63 - i
constinit DEFINE_MUTEX(misc_mtx);  // guards: misc_list, misc_minors, opens
constinit class_* misc_class;

// Maps minor 63 to bit 0 and minor 0 to bit 63. Returns false for minors outside the bitmap and
// then leaves *bit unset.
bool minor_bit(int minor, int* bit) {
    if (minor < 0 || minor >= DYNAMIC_MINORS) return false;
    *bit = DYNAMIC_MINORS - 1 - minor;
    return true;
}

// Minors beyond 63 have no bit and are ignored, so callers need not ask how the minor was
// obtained.
void release_minor(int minor) {
    int bit;
    if (minor_bit(minor, &bit)) misc_minors &= ~(1ULL << bit);
}

// Caller holds misc_mtx, as the list is walked without further protection.
miscdevice* find_minor(int minor) {
    miscdevice* c;
    list_for_each_entry(c, &misc_list, list) {
        if (c->minor == minor) return c;
    }
    return nullptr;
}

// Finds the entry at position n, counting from 0: with n = 2 two links are passed and the third is
// returned. An empty list or a position past the end gives null.
list_link* nth_link(loff_t n) {
    for (list_link* l = misc_list.next; l != &misc_list; l = l->next)
        if (n-- == 0) return l;
    return nullptr;
}

// Takes the mutex that misc_seq_stop releases, so the list holds still while a batch is shown. It
// is taken even if null is returned, because seq_file calls stop in that case too.
void* misc_seq_start(seq_file*, loff_t* pos) {
    mutex_lock(&misc_mtx);
    return nth_link(*pos);
}
void* misc_seq_next(seq_file*, void* v, loff_t* pos) {
    ++*pos;
    list_link* next = static_cast<list_link*>(v)->next;
    return next == &misc_list ? nullptr : next;
}
void misc_seq_stop(seq_file*, void*) { mutex_unlock(&misc_mtx); }
int misc_seq_show(seq_file* seq, void* v) {
    const miscdevice* p = list_entry(static_cast<list_link*>(v), miscdevice, list);
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

const seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_seq_open(inode*, file* f) { return seq_open(f, &misc_seq_ops); }

const file_operations misc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

// The device of the minor with a reference on its operations, or null.
// Caller holds misc_mtx.
miscdevice* get_minor(int minor, const file_operations** fops) {
    miscdevice* c = find_minor(minor);
    *fops = c && c->fops ? fops_get(c->fops) : nullptr;
    // Null also covers a device whose operations could not be referenced, so misc_open treats it
    // like an absent one.
    return *fops ? c : nullptr;
}

// Runs with misc_mtx held, the driver's own open included. That open must therefore not register
// or deregister a misc device, which would wait for the same mutex.
int misc_open(inode* i, file* f) {
    int minor = iminor(i);
    mutex_guard guard(&misc_mtx);
    const file_operations* fops;
    miscdevice* c = get_minor(minor, &fops);
    if (!c) {
        // The driver may be a module not loaded yet.
        mutex_unlock(&misc_mtx);
        // The mutex is dropped around this call because a module being loaded takes it in
        // misc_register. It must be held again before any return, since the guard unlocks it. The
        // lookup is repeated as the list may have changed meanwhile.
        ignore_result(request_module("char-major-%d-%d", MISC_MAJOR, minor));
        mutex_lock(&misc_mtx);
        c = get_minor(minor, &fops);
        if (!c) return -ENODEV;
    }
    // The reference taken in get_minor passes to the file here.
    replace_fops(f, fops);
    if (!f->f_op->open) return 0;
    // Lets the driver's open find its miscdevice. It is set only for drivers that have an open
    // routine.
    f->private_data = c;
    return f->f_op->open(i, f);
}

const file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

char* misc_devnode(device* dev, u16* mode) {
    // The miscdevice that misc_register gave to device_create as driver data.
    auto* c = static_cast<miscdevice*>(dev_get_drvdata(dev));
    if (mode && c->mode) *mode = c->mode;
    if (c->nodename) return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

int misc_init() {
    // The listing in /proc is optional: if it cannot be made, setup goes on, and the error paths
    // below check ret before removing it.
    proc_dir_entry* ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
    misc_class = class_create(nullptr, "misc");
    if (IS_ERR(misc_class)) {
        int err = PTR_ERR(misc_class);
        if (ret) remove_proc_entry("misc", nullptr);
        return err;
    }
    if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops)) {
        printk("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_destroy(misc_class);
        if (ret) remove_proc_entry("misc", nullptr);
        return -EIO;
    }
    misc_class->devnode = misc_devnode;
    return 0;
}
subsys_initcall(misc_init);

}  // namespace

// Chooses or checks the minor, creates the device and then lists it, all under misc_mtx, so
// misc_open cannot meet a half-registered entry. A fixed minor already listed gives -EBUSY.
int misc_register(miscdevice* misc) {
    // Done before anything can fail: after an error the link is empty, and misc_deregister
    // recognises the device as not registered.
    INIT_LIST_HEAD(&misc->list);
    mutex_guard guard(&misc_mtx);
    if (misc->minor == MISC_DYNAMIC_MINOR) {
        // Must come before the bit search, because __builtin_ctzll is undefined for 0.
        if (misc_minors == ~0ULL) return -EBUSY;
        // Picks the lowest clear bit, hence the highest free minor. With misc_minors = 0b1011 the
        // bit is 2 and the minor 61.
        int i = __builtin_ctzll(~misc_minors);
        misc->minor = DYNAMIC_MINORS - 1 - i;
        misc_minors |= 1ULL << i;
    } else if (find_minor(misc->minor)) {
        return -EBUSY;
    }
    dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
    misc->this_device = device_create(misc_class, misc->parent, dev, misc, "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
        release_minor(misc->minor);
        int err = PTR_ERR(misc->this_device);
        misc->this_device = nullptr;
        return err;
    }
    list_add(&misc->list, &misc_list);
    return 0;
}

int misc_deregister(miscdevice* misc) {
    // A zeroed link counts as never registered too.
    if (WARN_ON(!misc->list.next || list_empty(&misc->list))) return -EINVAL;
    mutex_guard guard(&misc_mtx);
    list_del_init(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    release_minor(misc->minor);
    return 0;
}
