// The attribute flags of a file as user programs read and change them
// (lsattr, chattr) with two ioctl commands on an open file or directory.
#pragma once

// The argument points at a 32-bit int holding the attribute flags.
constexpr unsigned FSFLAGS_IOC_GET = 0x40046601;  // read, 4 bytes, 'f', 1
constexpr unsigned FSFLAGS_IOC_SET = 0x80046602;  // write, 4 bytes, 'f', 2

constexpr unsigned FSFLAGS_COMPRESS = 0x4;
constexpr unsigned FSFLAGS_SYNC = 0x8;
constexpr unsigned FSFLAGS_IMMUTABLE = 0x10;
constexpr unsigned FSFLAGS_APPEND = 0x20;
constexpr unsigned FSFLAGS_DIRSYNC = 0x10000;
