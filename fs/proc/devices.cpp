// /proc/devices: the character and block majors in use, one hash slot per
// record: positions 0-254 the character slots, 255-509 the block slots.
#include <ulvek/cdev.h>
#include <ulvek/init.h>

#include "internal.h"

// The block layer lists its majors here once it exists.
extern "C" [[gnu::weak]] void blkdev_show(seq_file* f, long offset);

namespace {

constexpr loff_t kBlockFirst = CHRDEV_MAJOR_HASH_SIZE;
constexpr loff_t kPositions = 2 * CHRDEV_MAJOR_HASH_SIZE;

int devinfo_show(seq_file* f, void* v) {
    long i = static_cast<long>(*static_cast<loff_t*>(v));
    if (i < kBlockFirst) {
        if (i == 0) seq_puts(f, "Character devices:\n");
        chrdev_show(f, i);
    } else {
        i -= kBlockFirst;
        if (i == 0) seq_puts(f, "\nBlock devices:\n");
        if (blkdev_show) blkdev_show(f, i);
    }
    return 0;
}

void* devinfo_start(seq_file*, loff_t* pos) { return *pos < kPositions ? pos : nullptr; }

void* devinfo_next(seq_file*, void*, loff_t* pos) {
    ++*pos;
    return *pos < kPositions ? pos : nullptr;
}

void devinfo_stop(seq_file*, void*) {}

constexpr seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

int devinfo_open(inode*, file* f) { return seq_open(f, &devinfo_ops); }

constexpr file_operations proc_devinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = devinfo_open,
    .release = seq_release,
};

int __init proc_devices_init() {
    proc_create("devices", 0, nullptr, &proc_devinfo_operations);
    return 0;
}

}  // namespace

fs_initcall(proc_devices_init);
