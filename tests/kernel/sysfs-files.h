// sysfs (or debugfs) mounted for a suite, and whole-file reads and writes of
// its files through the file calls user space uses.
#pragma once

#include <ulvek/kernel.h>
#include <ulvek/mount.h>

#include "fs/tests/fixture.h"

class sysfs_files {
public:
    explicit sysfs_files(const char* dir, const char* type = "sysfs") : dir_(dir) {
        ignore_result(sys_mkdir(dir_, 0755));
        mounted_ = sys_mount(type, dir_, type, 0, nullptr) == 0;
    }
    ~sysfs_files() {
        if (mounted_) ignore_result(sys_umount(dir_, MNT_DETACH));
        ignore_result(sys_rmdir(dir_));
    }
    sysfs_files(const sysfs_files&) = delete;
    sysfs_files& operator=(const sysfs_files&) = delete;
    bool mounted() const { return mounted_; }

    // The text read (NUL-terminated in out), or an error.
    long read(const char* rel, char* out, size_t n, long at = 0) { return io(rel, O_RDONLY, out, n - 1, at); }
    long write(const char* rel, const char* text) { return io(rel, O_WRONLY, const_cast<char*>(text), strlen(text)); }

private:
    long io(const char* rel, int mode, char* buf, size_t n, long at = 0) {
        char p[160];
        snprintf(p, sizeof p, "%s/%s", dir_, rel);
        long fd = sys_openat(AT_FDCWD, p, mode, 0);
        if (fd < 0) return fd;
        if (at) ignore_result(sys_lseek(static_cast<unsigned>(fd), at, SEEK_SET));
        long r = mode == O_RDONLY ? sys_read(static_cast<unsigned>(fd), buf, n)
                                  : sys_write(static_cast<unsigned>(fd), buf, n);
        if (mode == O_RDONLY && r >= 0) buf[r] = 0;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        return r;
    }
    const char* dir_;
    bool mounted_;
};
