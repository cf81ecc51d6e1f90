// A RAM disk reachable through a device node in a scratch ramfs, for the
// page-cache suites: the disk's memory is the truth the tests compare with.
#pragma once

#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ram_disk.h>

#include "../../fs/tests/fixture.h"

extern "C" {
long sys_sync();
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 lo, u32 hi);
}

// Construction reports no failure itself, so a test checks ok() first: data() and the counters
// dereference rd_, which is null if no disk was created.
class ram_disk_node {
  public:
    ram_disk_node(const char* name, int minor, sector_t sectors, u32 lbs = 512) : fs_(name) {
        rd_ = ram_disk_create(name, minor, sectors, lbs);
        make_node(minor);
    }
    // A multi-queue disk.
    struct mq_shape {
        unsigned hw_queues, depth;
    };
    ram_disk_node(const char* name, int minor, sector_t sectors, mq_shape mq) : fs_(name) {
        rd_ = ram_disk_create_mq(name, minor, sectors, mq.hw_queues, mq.depth);
        make_node(minor);
    }
    ~ram_disk_node() {
        // The result is ignored because the node may never have been made; the name goes before
        // the disk behind it.
        ignore_result(sys_unlink(path_));
        if (rd_) ram_disk_destroy(rd_);
    }
    bool ok() const { return ok_; }
    ram_disk* rd() { return rd_; }
    char* data() { return rd_->data; }
    const char* path() const { return path_; }
    long open(int flags = O_RDWR) { return sys_openat(AT_FDCWD, path_, flags, 0); }
    unsigned long reads() { return rd_->reads; }
    unsigned long writes() { return rd_->writes; }
    // Eight 512-byte sectors make one 4096-byte page, so 224 sectors count as 28; a partial page
    // is rounded down.
    unsigned long pages_read() { return rd_->read_sectors / 8; }

  private:
    void make_node(int minor) {
        fs_.at("disk", path_, sizeof(path_));
        // Needs rd_ set beforehand; if the disk or the scratch file system failed, ok_ stays
        // false.
        if (rd_ && fs_.ok())
            ok_ = sys_mknod(path_, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_DISK_MAJOR, minor))) == 0;
    }
    // Declared first, so it outlives the destructor's body, which still unlinks path_ inside it.
    scratch_fs fs_;
    ram_disk* rd_ = nullptr;
    char path_[48];
    bool ok_ = false;
};

static inline long pread_at(long fd, char* buf, size_t n, loff_t pos) {
    // The offset travels as two 32-bit halves, low first: 0x100001000 becomes 0x1000 and 1.
    return sys_pread64(fd, buf, n, 0, static_cast<u32>(pos), static_cast<u32>(pos >> 32));
}
static inline long pwrite_at(long fd, const char* buf, size_t n, loff_t pos) {
    return sys_pwrite64(fd, buf, n, 0, static_cast<u32>(pos), static_cast<u32>(pos >> 32));
}
