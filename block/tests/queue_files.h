// The "queue" directory of a disk in a sysfs mounted for the suite: whole-file
// reads (the text, or "" on failure) and writes (the result) by name.
#pragma once

#include "../../tests/kernel/sysfs-files.h"

class queue_files {
  public:
    queue_files(const char* mount_dir, const char* disk) : sys_(mount_dir), disk_(disk) {}
    bool mounted() const { return sys_.mounted(); }
    const char* rd(const char* f) { return sys_.read(path(f), buf_, sizeof(buf_)) > 0 ? buf_ : ""; }
    long rd_result(const char* f) { return sys_.read(path(f), buf_, sizeof(buf_)); }
    long wr(const char* f, const char* v) { return sys_.write(path(f), v); }

  private:
    const char* path(const char* f) {
        snprintf(path_, sizeof(path_), "block/%s/queue/%s", disk_, f);
        return path_;
    }
    sysfs_files sys_;
    const char* disk_;
    char path_[80];
    char buf_[128];
};
