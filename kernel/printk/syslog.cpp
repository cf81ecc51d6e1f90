// Log readers: the syslog call and /proc/kmsg (one shared position), and
// /dev/kmsg (a position per open file, one structured record per read,
// writes injected as messages).
#include "internal.h"

#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/poll.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syslog.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/fcntl.h>

constinit int dmesg_restrict = 0;

namespace {
constexpr size_t KMSG_LINE_SIZE = 8192;

constinit int saved_console_loglevel = -1;

bool syslog_action_restricted(int type) {
    if (dmesg_restrict) return true;
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, bool from_file) {
    if (from_file && type != SYSLOG_ACTION_OPEN) return 0;
    if (!syslog_action_restricted(type)) return 0;
    if (capable(CAP_SYSLOG)) return 0;
    if (capable(CAP_SYS_ADMIN)) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
                    current->comm, current->pid);
        }
        return 0;
    }
    return -EPERM;
}

// logbuf_lock held: a reader behind the first record starts there.
void syslog_catch_up() {
    if (syslog_seq < log_first_seq) {
        syslog_seq = log_first_seq;
        syslog_idx = log_first_idx;
        syslog_prev = 0;
        syslog_partial = 0;
    }
}

int syslog_print(char* buf, int size) {
    char* text = static_cast<char*>(kmalloc(CONSOLE_TEXT_SIZE + PREFIX_MAX, GFP_KERNEL));
    if (!text) return -ENOMEM;
    int len = 0;
    while (size > 0) {
        spin_lock_irq(&logbuf_lock);
        syslog_catch_up();
        if (syslog_seq == log_next_seq) {
            spin_unlock_irq(&logbuf_lock);
            break;
        }
        log_record* r = log_from_idx(syslog_idx);
        size_t n = msg_print_text(r, syslog_prev, true, text, CONSOLE_TEXT_SIZE + PREFIX_MAX);
        size_t skip = syslog_partial;
        if (n - syslog_partial <= static_cast<size_t>(size)) {
            syslog_idx = log_next(syslog_idx);
            syslog_seq++;
            syslog_prev = log_flags_of(r);
            n -= syslog_partial;
            syslog_partial = 0;
        } else if (!len) {
            n = static_cast<size_t>(size);  // the rest comes with the next read
            syslog_partial += n;
        } else {
            n = 0;
        }
        spin_unlock_irq(&logbuf_lock);
        if (!n) break;
        if (copy_to_user(buf, text + skip, n)) {
            if (!len) len = -EFAULT;
            break;
        }
        len += static_cast<int>(n);
        size -= static_cast<int>(n);
        buf += n;
    }
    kfree(text);
    return len;
}

int syslog_print_all(char* buf, int size, bool clear) {
    char* text = static_cast<char*>(kmalloc(CONSOLE_TEXT_SIZE + PREFIX_MAX, GFP_KERNEL));
    if (!text) return -ENOMEM;
    int len = 0;
    spin_lock_irq(&logbuf_lock);
    if (buf) {
        if (clear_seq < log_first_seq) {
            clear_seq = log_first_seq;
            clear_idx = log_first_idx;
        }
        // Total of everything from the clear position; then drop from the
        // front until the newest records fit.
        u64 seq = clear_seq;
        u32 idx = clear_idx;
        unsigned prev = 0;
        while (seq < log_next_seq) {
            log_record* r = log_from_idx(idx);
            len += static_cast<int>(msg_print_text(r, prev, true, nullptr, 0));
            prev = log_flags_of(r);
            idx = log_next(idx);
            seq++;
        }
        seq = clear_seq;
        idx = clear_idx;
        prev = 0;
        while (len > size && seq < log_next_seq) {
            log_record* r = log_from_idx(idx);
            len -= static_cast<int>(msg_print_text(r, prev, true, nullptr, 0));
            prev = log_flags_of(r);
            idx = log_next(idx);
            seq++;
        }
        u64 next_seq = log_next_seq;
        len = 0;
        while (len >= 0 && seq < next_seq) {
            log_record* r = log_from_idx(idx);
            size_t n = msg_print_text(r, prev, true, text, CONSOLE_TEXT_SIZE + PREFIX_MAX);
            idx = log_next(idx);
            seq++;
            prev = log_flags_of(r);
            spin_unlock_irq(&logbuf_lock);
            if (len + static_cast<int>(n) > size || copy_to_user(buf + len, text, n))
                len = -EFAULT;
            else
                len += static_cast<int>(n);
            spin_lock_irq(&logbuf_lock);
            if (seq < log_first_seq) {  // overwritten meanwhile
                seq = log_first_seq;
                idx = log_first_idx;
                prev = 0;
            }
        }
    }
    if (clear) {
        clear_seq = log_next_seq;
        clear_idx = log_next_idx;
    }
    spin_unlock_irq(&logbuf_lock);
    kfree(text);
    return len;
}

// ---- /dev/kmsg ----

struct kmsg_reader {
    u64 read_seq;
    u32 read_idx;
    unsigned prev_flags;
    mutex lock;
    char line_buf[KMSG_LINE_SIZE];
};

size_t kmsg_escape(char* out, size_t room, const char* s, size_t n) {
    size_t len = 0;
    for (size_t i = 0; i < n && len + 5 < room; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < ' ' || c >= 127 || c == '\\')
            len += static_cast<size_t>(snprintf(out + len, room - len, "\\x%02x", c));
        else
            out[len++] = static_cast<char>(c);
    }
    return len;
}

ssize_t devkmsg_read(file* f, char* buf, size_t count, loff_t*) {
    auto* user = static_cast<kmsg_reader*>(f->private_data);
    if (!user) return -EBADF;
    if (mutex_lock_interruptible(&user->lock)) return -EINTR;
    ssize_t ret;
    spin_lock_irq(&logbuf_lock);
    while (user->read_seq == log_next_seq) {
        if (f->f_flags & O_NONBLOCK) {
            spin_unlock_irq(&logbuf_lock);
            ret = -EAGAIN;
            goto out;
        }
        spin_unlock_irq(&logbuf_lock);
        ret = wait_event_interruptible(log_wait, user->read_seq != log_next_seq);
        if (ret) goto out;
        spin_lock_irq(&logbuf_lock);
    }
    if (user->read_seq < log_first_seq) {
        user->read_idx = log_first_idx;
        user->read_seq = log_first_seq;
        spin_unlock_irq(&logbuf_lock);
        ret = -EPIPE;
        goto out;
    }
    {
        log_record* r = log_from_idx(user->read_idx);
        unsigned flags = log_flags_of(r);
        char cont = '-';
        if ((flags & LOG_FLAG_CONT) && !(user->prev_flags & LOG_FLAG_CONT))
            cont = 'c';
        else if ((flags & LOG_FLAG_CONT) || ((user->prev_flags & LOG_FLAG_CONT) && !(flags & LOG_FLAG_PREFIX)))
            cont = '+';
        char* line = user->line_buf;
        size_t len = static_cast<size_t>(snprintf(line, KMSG_LINE_SIZE, "%u,%llu,%llu,%c;",
                                                  r->facility * 8u + log_level_of(r),
                                                  static_cast<unsigned long long>(user->read_seq),
                                                  static_cast<unsigned long long>(r->timestamp_ns / 1000), cont));
        len += kmsg_escape(line + len, KMSG_LINE_SIZE - len, log_text(r), r->text_length);
        line[len++] = '\n';
        // The dictionary: one escaped entry a line, each after a blank.
        const char* d = log_dict(r);
        size_t dl = r->dict_length;
        size_t i = 0;
        while (i < dl && len + 2 < KMSG_LINE_SIZE) {
            size_t e = i;
            while (e < dl && d[e]) e++;
            line[len++] = ' ';
            len += kmsg_escape(line + len, KMSG_LINE_SIZE - len - 1, d + i, e - i);
            line[len++] = '\n';
            i = e + 1;
        }
        user->prev_flags = flags;
        user->read_idx = log_next(user->read_idx);
        user->read_seq++;
        spin_unlock_irq(&logbuf_lock);
        if (len > count)
            ret = -EINVAL;
        else if (copy_to_user(buf, line, len))
            ret = -EFAULT;
        else
            ret = static_cast<ssize_t>(len);
    }
out:
    mutex_unlock(&user->lock);
    return ret;
}

ssize_t devkmsg_write(file*, const char* ubuf, size_t count, loff_t*) {
    if (count > LOG_LINE_MAX) return -EINVAL;
    char* buf = static_cast<char*>(kmalloc(count + 1, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    if (copy_from_user(buf, ubuf, count)) {
        kfree(buf);
        return -EFAULT;
    }
    buf[count] = 0;
    int level = default_msg_level;
    int facility = 1;  // user
    char* line = buf;
    if (line[0] == '<') {
        char* endp = nullptr;
        unsigned long u = simple_strtoul(line + 1, &endp, 10);
        if (endp && endp != line + 1 && *endp == '>') {
            level = static_cast<int>(u & 7);
            if (u >> 3) facility = static_cast<int>(u >> 3);
            line = endp + 1;
        }
    }
    printk_emit(facility, level, nullptr, 0, "%s", line);
    kfree(buf);
    return static_cast<ssize_t>(count);
}

loff_t devkmsg_llseek(file* f, loff_t offset, int whence) {
    auto* user = static_cast<kmsg_reader*>(f->private_data);
    if (!user) return -EBADF;
    if (offset) return -ESPIPE;
    loff_t ret = 0;
    spin_lock_irq(&logbuf_lock);
    switch (whence) {
    case 0:  // SEEK_SET: the first record
        user->read_idx = log_first_idx;
        user->read_seq = log_first_seq;
        break;
    case 3:  // SEEK_DATA: after the last clear
        user->read_idx = clear_idx;
        user->read_seq = clear_seq;
        break;
    case 2:  // SEEK_END
        user->read_idx = log_next_idx;
        user->read_seq = log_next_seq;
        break;
    default:
        ret = -EINVAL;
    }
    spin_unlock_irq(&logbuf_lock);
    return ret;
}

unsigned devkmsg_poll(file* f, poll_wait_table* wait) {
    auto* user = static_cast<kmsg_reader*>(f->private_data);
    if (!user) return POLLERR | POLLNVAL;
    poll_wait(f, &log_wait, wait);
    unsigned ret = 0;
    spin_lock_irq(&logbuf_lock);
    if (user->read_seq < log_next_seq) {
        ret = POLLIN | POLLRDNORM;
        if (user->read_seq < log_first_seq) ret |= POLLERR | POLLPRI;
    }
    spin_unlock_irq(&logbuf_lock);
    return ret;
}

int devkmsg_open(inode*, file* f) {
    if ((f->f_flags & O_ACCMODE) == O_WRONLY) return 0;
    int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, false);
    if (err) return err;
    auto* user = static_cast<kmsg_reader*>(kmalloc(sizeof(kmsg_reader), GFP_KERNEL));
    if (!user) return -ENOMEM;
    mutex_init(&user->lock);
    user->prev_flags = 0;
    spin_lock_irq(&logbuf_lock);
    user->read_idx = log_first_idx;
    user->read_seq = log_first_seq;
    spin_unlock_irq(&logbuf_lock);
    f->private_data = user;
    return 0;
}

int devkmsg_release(inode*, file* f) {
    kfree(f->private_data);
    f->private_data = nullptr;
    return 0;
}

// ---- /proc/kmsg ----

int kmsg_open(inode*, file*) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }
int kmsg_release(inode*, file*) {
    ignore_result(do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC));
    return 0;
}
ssize_t kmsg_read(file* f, char* buf, size_t count, loff_t*) {
    if ((f->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    return do_syslog(SYSLOG_ACTION_READ, buf, static_cast<int>(count), SYSLOG_FROM_PROC);
}
unsigned kmsg_poll(file* f, poll_wait_table* wait) {
    poll_wait(f, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC)) return POLLIN | POLLRDNORM;
    return 0;
}
constexpr file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

int __init proc_kmsg_init() {
    proc_create("kmsg", 0400, nullptr, &proc_kmsg_operations);
    return 0;
}
fs_initcall(proc_kmsg_init);
}  // namespace

const file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .write = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

int do_syslog(int type, char* buf, int len, bool from_file) {
    int err = check_syslog_permissions(type, from_file);
    if (err) return err;
    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
        if (!buf || len < 0) return -EINVAL;
        if (!len) return 0;
        if (!access_ok(buf, static_cast<unsigned long>(len))) return -EFAULT;
        err = wait_event_interruptible(log_wait, read_once(syslog_seq) != read_once(log_next_seq));
        if (err) return err;
        return syslog_print(buf, len);
    case SYSLOG_ACTION_READ_CLEAR:
    case SYSLOG_ACTION_READ_ALL:
        if (!buf || len < 0) return -EINVAL;
        if (!len) return 0;
        if (!access_ok(buf, static_cast<unsigned long>(len))) return -EFAULT;
        return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR:
        return syslog_print_all(nullptr, 0, true);
    case SYSLOG_ACTION_CONSOLE_OFF:
        if (saved_console_loglevel == -1) saved_console_loglevel = console_level;
        console_level = min_console_level;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != -1) {
            console_level = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8) return -EINVAL;
        if (len < min_console_level) len = min_console_level;
        console_level = len;
        saved_console_loglevel = -1;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
        spin_lock_irq(&logbuf_lock);
        syslog_catch_up();
        int n;
        if (from_file) {
            n = static_cast<int>(log_next_seq - syslog_seq);
        } else {
            u64 seq = syslog_seq;
            u32 idx = syslog_idx;
            unsigned prev = syslog_prev;
            size_t total = 0;
            while (seq < log_next_seq) {
                log_record* r = log_from_idx(idx);
                total += msg_print_text(r, prev, true, nullptr, 0);
                prev = log_flags_of(r);
                idx = log_next(idx);
                seq++;
            }
            n = static_cast<int>(total - syslog_partial);
        }
        spin_unlock_irq(&logbuf_lock);
        return n;
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
        return static_cast<int>(log_buf_len);
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, char* buf, int len) { return do_syslog(type, buf, len, SYSLOG_FROM_READER); }
