// File types and permission bits of an inode's mode, and the in-memory
// result of getattr.
#pragma once

#include <ulvek/ktime.h>
#include <ulvek/types.h>
#include <uapi/ulvek/stat.h>

constexpr u32 S_IALLUGO = S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO;

// What getattr reports; turned into the user records by the stat calls.
struct stat_info {
    u64 ino;
    u32 dev;
    u32 mode;
    u32 nlink;
    u32 uid;
    u32 gid;
    u32 rdev;
    loff_t size;
    timespec atime, mtime, ctime;
    u32 blksize;
    u64 blocks;
};
