// Reading a /proc/net listing in pieces from a private proc mount.
#pragma once

#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/syscalls.h>

namespace proc_read_fixture {

struct mounted_proc {
    const char* dir;
    bool ok;
    explicit mounted_proc(const char* d) : dir(d) {
        ignore_result(sys_mkdir(dir, 0755));
        ok = sys_mount("proc", dir, "proc", 0, nullptr) == 0;
    }
    ~mounted_proc() {
        if (ok) ignore_result(sys_umount(dir, MNT_DETACH));
        ignore_result(sys_rmdir(dir));
    }
};

// The whole file, read `chunk` bytes a call; once more than `after`
// complete lines of `line` bytes are in, `between` runs once. Returns the
// length or -1.
template <typename F>
long read_all(file* f, char* text, long room, long chunk, long line, long after, F between) {
    long len = 0;
    loff_t pos = 0;
    bool done_between = false;
    for (;;) {
        long want = chunk < room - len ? chunk : room - len;
        if (want <= 0) return -1;
        ssize_t n = vfs_read(f, text + len, static_cast<size_t>(want), &pos);
        if (n < 0) return -1;
        if (n == 0) break;
        len += n;
        if (!done_between && len / line > after) {
            between();
            done_between = true;
        }
    }
    text[len] = 0;
    return len;
}

// The text of DIR/net/NAME in one read (kept until the next call), or
// nullptr.
inline const char* read_text(const char* dir, const char* name) {
    static char text[4096];
    char path[48];
    snprintf(path, sizeof(path), "%s/net/%s", dir, name);
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return nullptr;
    loff_t pos = 0;
    const ssize_t n = vfs_read(f, text, sizeof(text) - 1, &pos);
    fput(f);
    if (n <= 0) return nullptr;
    text[n] = 0;
    return text;
}

}  // namespace proc_read_fixture
