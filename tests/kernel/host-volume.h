// The block device of a volume the host made for a suite to change and
// check afterwards: with "host_volume=disk" the SATA disk, otherwise the
// flash's "rootfs" partition as its mtdblock disk. Through mtdblock each
// small write rewrites a whole erase block of the NAND, most of such a
// run's time, so the runs about a file system itself take the disk.
// 0 without the device.
#pragma once

#include <ulvek/kdev_t.h>

dev_t ktest_host_volume();
