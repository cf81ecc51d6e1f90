// Screen devices: /dev/vcsN gives the characters of console N one byte per
// cell, /dev/vcsaN whole cells behind a 4-byte header (rows, columns, cursor
// column and row); /dev/vcs and /dev/vcsa follow the visible console. A
// poller learns when the console changed since it last read.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cdev.h>
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/poll.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

#include "vt_internal.h"

namespace {

constexpr unsigned CON_BUF_SIZE = 4096;
constexpr unsigned HEADER_SIZE = 4;

constinit class_* vc_class;

struct vcs_poll_data {
    notifier nb;  // on the console notifier chain
    unsigned console_selector;  // the minor AND 127
    bool seen_last_update;
    waitqueue_head waitq;
    fasync_struct* notify_list;
};

unsigned selector(const inode* i) { return MINOR(i->i_rdev) & 127; }
bool is_attr(const inode* i) { return MINOR(i->i_rdev) & 128; }

// Caller holds the console lock.
vc_state* vcs_vc(const inode* i, bool* viewed) {
    WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
    unsigned c = selector(i);
    if (c == 0) {
        *viewed = true;
        return vc_cons[fg_console].d;
    }
    *viewed = false;
    return c - 1 < MAX_NR_CONSOLES ? vc_cons[c - 1].d : nullptr;
}

int vcs_size(const inode* i) {
    bool viewed;
    vc_state* vc = vcs_vc(i, &viewed);
    if (!vc) return -ENXIO;
    int size = static_cast<int>(vc->rows * vc->cols);
    if (is_attr(i)) size = 2 * size + HEADER_SIZE;
    return size;
}

int vcs_notifier(notifier* nb, unsigned long code, void* data) {
    if (code != VTN_UPDATE) return NOTIFY_DONE;
    auto* param = static_cast<vt_notify_arg*>(data);
    auto* poll = container_of(nb, vcs_poll_data, nb);
    unsigned currcons = poll->console_selector ? poll->console_selector - 1 : static_cast<unsigned>(fg_console);
    if (currcons != param->vc->num) return NOTIFY_DONE;
    poll->seen_last_update = false;
    wake_up_interruptible(&poll->waitq);
    kill_fasync(&poll->notify_list, SIGIO, POLL_IN);
    return NOTIFY_OK;
}

constinit DEFINE_SPINLOCK(poll_install_lock);  // guards: installing a file's poll record

vcs_poll_data* vcs_poll_data_get(file* f) {
    auto* poll = static_cast<vcs_poll_data*>(read_once(f->private_data));
    if (poll) return poll;
    poll = static_cast<vcs_poll_data*>(kzalloc(sizeof(*poll), GFP_KERNEL));
    if (!poll) return nullptr;
    poll->console_selector = selector(file_inode(f));
    init_waitqueue_head(&poll->waitq);
    poll->nb.notifier_call = vcs_notifier;
    if (register_vt_notifier(&poll->nb)) {
        kfree(poll);
        return nullptr;
    }
    spin_guard guard(&poll_install_lock);
    if (!f->private_data) {
        f->private_data = poll;
        return poll;
    }
    guard.unlock();
    ignore_result(unregister_vt_notifier(&poll->nb));
    kfree(poll);
    return static_cast<vcs_poll_data*>(f->private_data);
}

loff_t vcs_lseek(file* f, loff_t offset, int whence) {
    console_lock();
    int size = vcs_size(file_inode(f));
    console_unlock();
    if (size < 0) return size;
    return fixed_size_llseek(f, offset, whence, size);
}

// Copies a chunk of the screen at pos into con_buf; the length copied.
unsigned read_chunk(vc_state* vc, bool attr, bool viewed, unsigned pos, unsigned count, u8* con_buf) {
    if (!attr) {
        u16* org = screen_pos(vc, static_cast<int>(pos), viewed);
        unsigned col = pos % vc->cols;
        unsigned maxcol = vc->cols - col;
        for (unsigned n = 0; n < count; n++) {
            con_buf[n] = static_cast<u8>(vcs_scr_readw(vc, org++) & 0xff);
            if (--maxcol == 0) {
                org = screen_pos(vc, static_cast<int>(pos + n + 1), viewed);
                maxcol = vc->cols;
            }
        }
        return count;
    }
    // Whole cells as bytes, with the header in front at offsets 0 to 3.
    unsigned n = 0;
    while (n < count) {
        unsigned p = pos + n;
        if (p < HEADER_SIZE) {
            u8 header[HEADER_SIZE] = {static_cast<u8>(vc->rows), static_cast<u8>(vc->cols)};
            getconsxy(vc, header + 2);
            con_buf[n++] = header[p];
            continue;
        }
        unsigned cell = (p - HEADER_SIZE) / 2;
        u16 v = vcs_scr_readw(vc, screen_pos(vc, static_cast<int>(cell), viewed));
        con_buf[n++] = static_cast<u8>((p - HEADER_SIZE) & 1 ? v >> 8 : v & 0xff);
    }
    return count;
}

ssize_t vcs_read(file* f, char* buf, size_t count, loff_t* ppos) {
    inode* ino = file_inode(f);
    auto* con_buf = reinterpret_cast<u8*>(__get_free_page(GFP_KERNEL));
    if (!con_buf) return -ENOMEM;
    ssize_t read = 0;
    int ret = 0;
    loff_t pos = *ppos;
    console_lock();
    bool viewed;
    vc_state* vc = vcs_vc(ino, &viewed);
    if (!vc) {
        ret = -ENXIO;
    } else if (pos < 0) {
        ret = -EINVAL;
    } else {
        if (count) {
            auto* poll = static_cast<vcs_poll_data*>(f->private_data);
            if (poll) poll->seen_last_update = true;
        }
        while (count) {
            int size = vcs_size(ino);
            vc = vcs_vc(ino, &viewed);
            if (size < 0 || !vc) {
                if (!read) ret = size < 0 ? size : -ENXIO;
                break;
            }
            if (pos >= size) break;
            if (count > static_cast<size_t>(size - pos)) count = static_cast<size_t>(size - pos);
            unsigned this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : static_cast<unsigned>(count);
            read_chunk(vc, is_attr(ino), viewed, static_cast<unsigned>(pos), this_round, con_buf);
            // The user copy may fault, and a fault may need the console.
            console_unlock();
            unsigned long left = copy_to_user(buf, con_buf, this_round);
            console_lock();
            if (left) {
                read += this_round - left;
                if (!read) ret = -EFAULT;
                break;
            }
            buf += this_round;
            pos += this_round;
            read += this_round;
            count -= this_round;
        }
    }
    *ppos += read;
    console_unlock();
    free_page(reinterpret_cast<unsigned long>(con_buf));
    return read ? read : ret;
}

ssize_t vcs_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    inode* ino = file_inode(f);
    auto* con_buf = reinterpret_cast<u8*>(__get_free_page(GFP_KERNEL));
    if (!con_buf) return -ENOMEM;
    ssize_t written = 0;
    int ret = 0;
    loff_t pos = *ppos;
    console_lock();
    bool viewed;
    vc_state* vc = vcs_vc(ino, &viewed);
    int size = vc ? vcs_size(ino) : -ENXIO;
    if (size < 0) {
        ret = size;
    } else if (pos < 0 || pos > size) {
        ret = -EINVAL;
    } else {
        if (count > static_cast<size_t>(size - pos)) count = static_cast<size_t>(size - pos);
        while (count) {
            unsigned this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : static_cast<unsigned>(count);
            console_unlock();
            unsigned long left = copy_from_user(con_buf, buf, this_round);
            console_lock();
            if (left) {
                this_round -= static_cast<unsigned>(left);
                if (!this_round) {
                    if (!written) ret = -EFAULT;
                    break;
                }
            }
            size = vcs_size(ino);
            vc = vcs_vc(ino, &viewed);
            if (size < 0 || !vc) {
                if (!written) ret = size < 0 ? size : -ENXIO;
                break;
            }
            if (pos >= size) break;
            if (this_round > static_cast<unsigned>(size - pos)) this_round = static_cast<unsigned>(size - pos);
            unsigned p = static_cast<unsigned>(pos);
            long first_cell = -1, last_cell = -1;
            if (!is_attr(ino)) {
                for (unsigned n = 0; n < this_round; n++, p++) {
                    u16* org = screen_pos(vc, static_cast<int>(p), viewed);
                    vcs_scr_writew(vc, static_cast<u16>((vcs_scr_readw(vc, org) & 0xff00) | con_buf[n]), org);
                    if (first_cell < 0) first_cell = p;
                    last_cell = p;
                }
            } else {
                u8 header[HEADER_SIZE] = {static_cast<u8>(vc->rows), static_cast<u8>(vc->cols)};
                getconsxy(vc, header + 2);
                bool moved = false;
                for (unsigned n = 0; n < this_round; n++, p++) {
                    if (p < HEADER_SIZE) {
                        header[p] = con_buf[n];
                        if (p >= 2) moved = true;
                        continue;
                    }
                    unsigned cell = (p - HEADER_SIZE) / 2;
                    u16* org = screen_pos(vc, static_cast<int>(cell), viewed);
                    u16 v = vcs_scr_readw(vc, org);
                    if ((p - HEADER_SIZE) & 1)
                        v = static_cast<u16>((v & 0x00ff) | (con_buf[n] << 8));
                    else
                        v = static_cast<u16>((v & 0xff00) | con_buf[n]);
                    vcs_scr_writew(vc, v, org);
                    if (first_cell < 0) first_cell = cell;
                    last_cell = cell;
                }
                // The visible-console device never moves the cursor.
                if (moved && !viewed) putconsxy(vc, header + 2);
            }
            if (first_cell >= 0)
                update_region(vc, reinterpret_cast<unsigned long>(screen_pos(vc, static_cast<int>(first_cell), viewed)),
                              static_cast<int>(last_cell - first_cell + 1));
            buf += this_round;
            pos += this_round;
            written += this_round;
            count -= this_round;
        }
        if (written) vcs_scr_updated(vc);
    }
    *ppos += written;
    console_unlock();
    free_page(reinterpret_cast<unsigned long>(con_buf));
    return written ? written : ret;
}

unsigned vcs_poll(file* f, poll_wait_table* wait) {
    vcs_poll_data* poll = vcs_poll_data_get(f);
    unsigned ret = POLLIN | POLLOUT | POLLRDNORM | POLLERR | POLLPRI;
    if (poll) {
        poll_wait(f, &poll->waitq, wait);
        if (read_once(poll->seen_last_update)) ret = POLLIN | POLLOUT | POLLRDNORM;
    }
    return ret;
}

int vcs_fasync(int fd, file* f, int on) {
    auto* poll = static_cast<vcs_poll_data*>(f->private_data);
    if (!poll) {
        if (!on) return 0;
        poll = vcs_poll_data_get(f);
        if (!poll) return -ENOMEM;
    }
    return fasync_helper(fd, f, on, &poll->notify_list);
}

int vcs_open(inode* i, file* f) {
    unsigned c = selector(i);
    console_lock();
    int ret = c && !vc_cons_allocated(c - 1) ? -ENXIO : 0;
    console_unlock();
    f->private_data = nullptr;
    return ret;
}

int vcs_release(inode*, file* f) {
    auto* poll = static_cast<vcs_poll_data*>(f->private_data);
    if (poll) {
        ignore_result(unregister_vt_notifier(&poll->nb));
        kfree(poll);
    }
    return 0;
}

const file_operations vcs_fops = {
    .llseek = vcs_lseek,
    .read = vcs_read,
    .write = vcs_write,
    .poll = vcs_poll,
    .open = vcs_open,
    .release = vcs_release,
    .fasync = vcs_fasync,
};

}  // namespace

void vcs_make_sysfs(int index) {
    if (!vc_class) return;
    ignore_result(device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 1), nullptr, "vcs%u", index + 1));
    ignore_result(device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 129), nullptr, "vcsa%u", index + 1));
}

void vcs_remove_sysfs(int index) {
    if (!vc_class) return;
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 1));
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 129));
}

int vcs_init() {
    if (__register_chrdev(VCS_MAJOR, 0, 256, "vcs", &vcs_fops)) panic("unable to get major %d for vcs device", VCS_MAJOR);
    class_* cls = class_create(nullptr, "vc");
    vc_class = IS_ERR(cls) ? nullptr : cls;
    if (vc_class) {
        ignore_result(device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs"));
        ignore_result(device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa"));
    }
    vcs_make_sysfs(0);
    return 0;
}
