// Device numbers inside the kernel: 12 bits of major, 20 of minor.
#pragma once

#include <ulvek/types.h>

using dev_t = u32;

constexpr unsigned MINORBITS = 20;
constexpr dev_t MINORMASK = (1U << MINORBITS) - 1;

constexpr dev_t MKDEV(unsigned major, unsigned minor) { return (major << MINORBITS) | minor; }
constexpr unsigned MAJOR(dev_t dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(dev_t dev) { return dev & MINORMASK; }
