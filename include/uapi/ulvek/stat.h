// File modes and the o32 stat records as user programs see them.
#pragma once

#include <stdint.h>

// Defines the mode word and the records that the stat and statfs calls copy out to o32 programs. A
// mode holds the file type in its top four bits, then the set-ID and sticky bits, then nine
// permission bits. The records come in an old form with 32-bit counts and a wide form with 64-bit
// ones, and their pad fields and asserts hold every offset where user programs expect it.
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000

// The type is a number, not a set of flags, so the whole field is compared. S_IFBLK (0060000)
// contains the bits of both S_IFDIR and S_IFCHR, and a plain bit test would take a block device
// for a directory. For mode 0100644 the masked value is 0100000, a regular file.
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
// Comes to 0777; the three below are 0444, 0222 and 0111.
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)

// stat, lstat, fstat (144 bytes).
struct user_stat {
    uint32_t st_dev;
    uint32_t st_pad1[3];
    uint32_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    uint32_t st_pad2[2];
    // Holds sizes below 4 GiB only; larger files need user_stat64.
    uint32_t st_size;
    uint32_t st_pad3;
    // Signed 32-bit seconds, which run out in January 2038; the wide record has the same limit.
    int32_t st_atime, st_atime_nsec;
    int32_t st_mtime, st_mtime_nsec;
    int32_t st_ctime, st_ctime_nsec;
    uint32_t st_blksize;
    uint32_t st_blocks;
    uint32_t st_pad4[14];
};
static_assert(sizeof(user_stat) == 144);
static_assert(__builtin_offsetof(user_stat, st_size) == 48);
static_assert(__builtin_offsetof(user_stat, st_blksize) == 80);

// stat64 and relatives (104 bytes).
struct user_stat64 {
    uint32_t st_dev;
    uint32_t st_pad0[3];
    uint64_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    // Fills bytes 44 to 55 so that the 64-bit st_size starts at 56.
    uint32_t st_pad1[3];
    int64_t st_size;
    int32_t st_atime, st_atime_nsec;
    int32_t st_mtime, st_mtime_nsec;
    int32_t st_ctime, st_ctime_nsec;
    uint32_t st_blksize;
    uint32_t st_pad2;
    // Counted in units of 512 bytes, whatever st_blksize says.
    int64_t st_blocks;
};
static_assert(sizeof(user_stat64) == 104);
static_assert(__builtin_offsetof(user_stat64, st_size) == 56);
static_assert(__builtin_offsetof(user_stat64, st_blocks) == 96);

// statfs (68 bytes) and statfs64 (96 bytes).
struct user_statfs {
    int32_t f_type, f_bsize, f_frsize;
    // f_bavail, the blocks open to unprivileged users, comes after the two inode counts and not
    // beside f_bfree.
    uint32_t f_blocks, f_bfree, f_files, f_ffree, f_bavail;
    int32_t f_fsid[2];
    int32_t f_namelen, f_flags;
    int32_t f_spare[5];
};
static_assert(sizeof(user_statfs) == 68);

struct user_statfs64 {
    // f_pad brings the 64-bit counts to offset 16.
    uint32_t f_type, f_bsize, f_frsize, f_pad;
    uint64_t f_blocks, f_bfree, f_files, f_ffree, f_bavail;
    int32_t f_fsid[2];
    uint32_t f_namelen, f_flags;
    uint32_t f_spare[5];
    uint32_t f_pad2;
};
static_assert(sizeof(user_statfs64) == 96);
