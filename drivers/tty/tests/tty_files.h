// Terminal suites reach lines as user space does: nodes made in a scratch
// directory, opened, read, written and configured through file descriptors,
// with kernel buffers passed as user memory.
#pragma once

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <asm/delay.h>
#include <asm/uaccess.h>
#include <ulvek/kdev_t.h>
#include <ulvek/sched.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/mount.h>
#include <uapi/ulvek/stat.h>

#include "fs/tests/fixture.h"

namespace tty_test {

using ::kernel_ds_scope;

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

// The user encoding of a device number.
constexpr unsigned user_dev(unsigned major, unsigned minor) {
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// A character node in /ttyt (made on first use).
inline long make_node(const char* path, unsigned major, unsigned minor) {
    long err = sys_mkdir("/ttyt", 0755);
    if (err && err != -EEXIST) return err;
    err = sys_mknod(path, S_IFCHR | 0600, user_dev(major, minor));
    return err == -EEXIST ? 0 : err;
}

inline long ioctl(long fd, unsigned cmd, const void* arg) {
    return sys_ioctl(static_cast<unsigned>(fd), cmd, reinterpret_cast<unsigned long>(arg));
}
inline long ioctl_val(long fd, unsigned cmd, unsigned long arg) { return sys_ioctl(static_cast<unsigned>(fd), cmd, arg); }
inline long write_str(long fd, const char* s) { return sys_write(static_cast<unsigned>(fd), s, strlen(s)); }

extern "C" long sys_poll(void* ufds, unsigned int nfds, int timeout_msecs);

// The events poll reports for fd within the timeout (0: none), or the error.
inline int poll_events(long fd, short events, int timeout_ms) {
    struct {
        int fd;
        s16 events, revents;
    } p = {static_cast<int>(fd), events, 0};
    long n = sys_poll(&p, 1, timeout_ms);
    return n < 0 ? static_cast<int>(n) : static_cast<u16>(p.revents);
}

// devpts on /ttyt/pts beside a /ttyt/ptmx node; 0 or the error.
inline long mount_devpts() {
    long err = make_node("/ttyt/ptmx", 5, 2);
    if (!err) err = sys_mkdir("/ttyt/pts", 0755);
    if (err == -EEXIST) err = 0;
    return err ? err : sys_mount("devpts", "/ttyt/pts", "devpts", 0, "");
}

// Opens a master (non-blocking, no controlling terminal) and unlocks its
// slave, whose path goes to `slave` (32 bytes); the descriptor or an error.
inline long open_pty_master(char* slave) {
    long m = sys_open("/ttyt/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (m < 0) return m;
    unsigned n = 0;
    int unlock = 0;
    long err = ioctl(m, TIOCGPTN, &n);
    if (!err) err = ioctl(m, TIOCSPTLCK, &unlock);
    if (err) {
        ignore_result(sys_close(static_cast<unsigned>(m)));
        return err;
    }
    snprintf(slave, 32, "/ttyt/pts/%u", n);
    return m;
}

// Reads from a non-blocking descriptor until `want` bytes came or about 2 s
// of virtual time passed; returns what came (NUL-terminated) or the error
// that ended it. Between tries the flip-buffer work runs.
inline long read_for(long fd, char* buf, size_t size, size_t want) {
    size_t got = 0;
    for (int i = 0; i < 20000 && got < want && got + 1 < size; ++i) {
        long n = sys_read(static_cast<unsigned>(fd), buf + got, size - 1 - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n != -EAGAIN) {
            if (!got) return n;
            break;
        }
        flush_workqueue(system_wq);
        udelay(100);
    }
    buf[got] = 0;
    return static_cast<long>(got);
}

}  // namespace tty_test
