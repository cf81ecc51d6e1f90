// Device numbers inside the kernel: 12 bits of major, 20 of minor.
#pragma once

#include <ulvek/types.h>

using dev_t = u32;

constexpr unsigned MINORBITS = 20;
constexpr dev_t MINORMASK = (1U << MINORBITS) - 1;

constexpr dev_t MKDEV(unsigned major, unsigned minor) { return (major << MINORBITS) | minor; }
constexpr unsigned MAJOR(dev_t dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(dev_t dev) { return dev & MINORMASK; }

// Device numbers as user space passes them to mknod and finds them in stat:
// minor bits 0-7, major bits 8-19, minor bits 8-19 in bits 20-31.
constexpr u32 new_encode_dev(dev_t dev) {
    return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}
constexpr dev_t new_decode_dev(u32 dev) { return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00)); }
