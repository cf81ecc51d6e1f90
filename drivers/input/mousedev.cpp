// Mouse nodes: pointing devices as PS/2 mice. /dev/input/mouseN for each
// device and /dev/input/mice merging all of them; readers get 3- or 4-byte
// movement packets, writers PS/2 command bytes, which are answered as a
// mouse would, including the rate sequences that switch a client to the
// wheel (ImPS/2) or five-button (ExplorerPS/2) protocol. Absolute devices
// and touchpads are turned into relative motion, touchpad taps into clicks.
#include <asm/uaccess.h>
#include <ulvek/cdev.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/fcntl.h>

#include "input_internal.h"

namespace {

constexpr int MOUSEDEV_MINOR_BASE = 32;
constexpr unsigned MOUSEDEV_MINORS = 31;
constexpr int MOUSEDEV_MIX = 63;
constexpr int INPUT_MAJOR = 13;
constexpr unsigned PACKET_QUEUE_LEN = 16;
constexpr unsigned REL_X = 0, REL_Y = 1, REL_WHEEL = 8;

unsigned xres = 1024, yres = 768, tap_time = 200;
module_param_prefixed(mousedev, xres, xres, uint, 0644);
module_param_prefixed(mousedev, yres, yres, uint, 0644);
module_param_prefixed(mousedev, tap_time, tap_time, uint, 0644);

struct hw_data {
    int dx, dy, dz;
    int x, y;
    bool abs_event;
    unsigned long buttons;
};

struct mousedev {
    int open;  // guards: mutex
    input_handle handle;
    waitqueue_head wait;
    list_link client_list;  // RCU readers; changes under client_lock
    spinlock client_lock;
    ::mutex mutex;  // guards: open, exist, mixer membership
    ::device dev;
    ::cdev cdev;
    bool exist;
    list_link mixdev_node;
    bool opened_by_mixdev;
    hw_data packet;
    unsigned pkt_count;
    int old_x[4], old_y[4];
    int frac_dx, frac_dy;
    unsigned long touch;
    int (*open_device)(mousedev*);
    void (*close_device)(mousedev*);
};

enum class mode { PS2 = 0, IMPS = 1, EXPS = 2 };

struct motion {
    int dx, dy, dz;
    unsigned long buttons;
};

struct mousedev_client {
    fasync_struct* fasync;
    mousedev* md;
    list_link node;
    motion packets[PACKET_QUEUE_LEN];
    unsigned head, tail;
    spinlock packet_lock;  // guards: everything below
    int pos_x, pos_y;
    u8 ps2[6];
    bool ready;
    unsigned buffer;  // reply bytes still to read
    unsigned bufsiz;
    unsigned imexseq, impsseq;
    mode m;
    unsigned long last_buttons;
};

constexpr u8 mousedev_imps_seq[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
constexpr u8 mousedev_imex_seq[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};

mousedev* mousedev_mix;
list_link mousedev_mix_list = LIST_HEAD_INIT(mousedev_mix_list);  // guards: mousedev_mix->mutex

constexpr int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

bool declares_key(const mousedev* md, unsigned code) { return input_test_bit(code, md->handle.dev->keybit); }

void touchpad_event(mousedev* md, input_dev* dev, unsigned code, int value) {
    const int size = dev->absinfo ? (dev->absinfo[ABS_X].maximum - dev->absinfo[ABS_X].minimum) : 0;
    const int sz = size ? size : 512;
    if (code == ABS_X) {
        md->old_x[md->pkt_count % 4] = value;
        if (md->touch && md->pkt_count >= 2) {
            int t = (value - md->old_x[(md->pkt_count - 2) % 4]) * 256 * 128 / sz + md->frac_dx;
            md->packet.dx = t / 128;
            md->frac_dx = t - md->packet.dx * 128;
        }
    } else if (code == ABS_Y) {
        md->old_y[md->pkt_count % 4] = value;
        if (md->touch && md->pkt_count >= 2) {
            int t = -(value - md->old_y[(md->pkt_count - 2) % 4]) * 256 * 128 / sz + md->frac_dy;
            md->packet.dy = t / 128;
            md->frac_dy = t - md->packet.dy * 128;
        }
    }
}

void abs_event(mousedev* md, input_dev* dev, unsigned code, int value) {
    if (code != ABS_X && code != ABS_Y) return;
    const int min = dev->absinfo ? dev->absinfo[code].minimum : 0;
    const int max = dev->absinfo ? dev->absinfo[code].maximum : 0;
    const int res = int(code == ABS_X ? xres : yres);
    int size = max - min;
    if (size == 0) size = res ? res : 1;
    const int v = clampi(value, min, max) - min;
    if (code == ABS_X) md->packet.x = int(s64(v) * res / size);
    else md->packet.y = res - int(s64(v) * res / size);
    md->packet.abs_event = true;
}

void rel_event(mousedev* md, unsigned code, int value) {
    switch (code) {
    case REL_X: md->packet.dx += value; break;
    case REL_Y: md->packet.dy -= value; break;
    case REL_WHEEL: md->packet.dz -= value; break;
    }
}

void key_event(mousedev* md, unsigned code, int value) {
    int index;
    switch (code) {
    case 256: case 272: case 330: index = 0; break;
    case 257: case 273: case 331: index = 1; break;
    case 258: case 274: case 277: case 332: index = 2; break;
    case 259: case 275: case 278: index = 3; break;
    case 260: case 276: index = 4; break;
    default: return;
    }
    if (value) {
        md->packet.buttons |= 1UL << index;
        mousedev_mix->packet.buttons |= 1UL << index;
    } else {
        md->packet.buttons &= ~(1UL << index);
        mousedev_mix->packet.buttons &= ~(1UL << index);
    }
}

void notify_readers(mousedev* md, const hw_data* packet) {
    bool wake = false;
    rcu_read_guard rcu;
    mousedev_client* client;
    list_for_each_entry_rcu(client, &md->client_list, node) {
        spin_lock(&client->packet_lock);
        motion* p = &client->packets[client->head];
        if (client->ready && p->buttons != md->packet.buttons) {
            unsigned next = (client->head + 1) % PACKET_QUEUE_LEN;
            if (next != client->tail) {
                p = &client->packets[client->head = next];
                *p = {};
            }
        }
        if (packet->abs_event) {
            p->dx += packet->x - client->pos_x;
            p->dy += packet->y - client->pos_y;
            client->pos_x = packet->x;
            client->pos_y = packet->y;
        }
        client->pos_x = clampi(client->pos_x + packet->dx, 0, int(xres));
        client->pos_y = clampi(client->pos_y + packet->dy, 0, int(yres));
        p->dx += packet->dx;
        p->dy += packet->dy;
        p->dz += packet->dz;
        p->buttons = md->packet.buttons;
        if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons) client->ready = true;
        spin_unlock(&client->packet_lock);
        if (client->ready) {
            kill_fasync(&client->fasync, SIGIO, POLL_IN);
            wake = true;
        }
    }
    if (wake) wake_up_interruptible(&md->wait);
}

void touchpad_touch(mousedev* md, int value) {
    if (value) {
        if (!md->touch) md->touch = jiffies;
        return;
    }
    if (md->touch && time_before(jiffies, md->touch + msecs_to_jiffies(tap_time))) {
        // A tap: a click without motion.
        md->packet.buttons |= 1;
        mousedev_mix->packet.buttons |= 1;
        notify_readers(md, &mousedev_mix->packet);
        notify_readers(mousedev_mix, &mousedev_mix->packet);
        md->packet.buttons &= ~1UL;
        mousedev_mix->packet.buttons &= ~1UL;
        notify_readers(md, &mousedev_mix->packet);
        notify_readers(mousedev_mix, &mousedev_mix->packet);
    }
    md->touch = md->pkt_count = 0;
    md->frac_dx = md->frac_dy = 0;
}

void mousedev_event(input_handle* handle, unsigned type, unsigned code, int value) {
    auto* md = static_cast<mousedev*>(handle->private_);
    const bool touchpad = declares_key(md, 325);
    switch (type) {
    case EV_ABS:
        if (declares_key(md, 288)) return;  // joysticks
        if (touchpad) touchpad_event(md, handle->dev, code, value);
        else abs_event(md, handle->dev, code, value);
        break;
    case EV_REL: rel_event(md, code, value); break;
    case EV_KEY:
        if (value == 2) break;
        if (code == 330 && touchpad) touchpad_touch(md, value);
        else key_event(md, code, value);
        break;
    case EV_SYN:
        if (code != SYN_REPORT) break;
        if (md->touch) {
            md->pkt_count++;
            md->old_x[md->pkt_count % 4] = md->old_x[(md->pkt_count - 1) % 4];
            md->old_y[md->pkt_count % 4] = md->old_y[(md->pkt_count - 1) % 4];
        }
        notify_readers(md, &md->packet);
        notify_readers(mousedev_mix, &md->packet);
        md->packet.dx = md->packet.dy = md->packet.dz = 0;
        md->packet.abs_event = false;
        break;
    }
}

// ---- open and close of devices and the mixer ----

int open_device(mousedev* md) { return input_core::node_open_device(md); }

void close_device(mousedev* md) { input_core::node_close_device(md); }

int mixdev_open_devices(mousedev* mix) {
    int err = mutex_lock_interruptible(&mix->mutex);
    if (err) return err;
    if (!mix->open++) {
        mousedev* md;
        list_for_each_entry(md, &mousedev_mix_list, mixdev_node) {
            if (md->opened_by_mixdev) continue;
            if (open_device(md)) continue;
            md->opened_by_mixdev = true;
        }
    }
    mutex_unlock(&mix->mutex);
    return 0;
}

void mixdev_close_devices(mousedev* mix) {
    mutex_guard guard(&mix->mutex);
    if (!--mix->open) {
        mousedev* md;
        list_for_each_entry(md, &mousedev_mix_list, mixdev_node) {
            if (md->opened_by_mixdev) {
                md->opened_by_mixdev = false;
                close_device(md);
            }
        }
    }
}

void detach_client(mousedev* md, mousedev_client* client) {
    {
        spin_guard guard(&md->client_lock);
        // Event delivery may stand on it: it goes on past it.
        list_del_rcu(&client->node);
    }
    synchronize_sched();
}

int mousedev_open(inode* i, file* f) {
    mousedev* md = container_of(i->i_cdev, mousedev, cdev);
    auto* client = static_cast<mousedev_client*>(kzalloc(sizeof(mousedev_client), GFP_KERNEL));
    if (!client) return -ENOMEM;
    spin_lock_init(&client->packet_lock);
    client->pos_x = int(xres / 2);
    client->pos_y = int(yres / 2);
    client->md = md;
    {
        spin_guard guard(&md->client_lock);
        list_add_tail_rcu(&client->node, &md->client_list);
    }
    int err = md->open_device(md);
    if (err) {
        detach_client(md, client);
        kfree(client);
        return err;
    }
    f->private_data = client;
    ignore_result(nonseekable_open(i, f));
    return 0;
}

int mousedev_release(inode*, file* f) {
    auto* client = static_cast<mousedev_client*>(f->private_data);
    mousedev* md = client->md;
    detach_client(md, client);
    kfree(client);
    md->close_device(md);
    return 0;
}

// ---- packets and commands ----

// A movement packet from the oldest motion record; the caller holds the
// packet lock.
void packet(mousedev_client* client, u8* data) {
    motion* p = &client->packets[client->tail];
    data[0] = u8(0x08 | ((p->dx < 0) << 4) | ((p->dy < 0) << 5) | (p->buttons & 0x07));
    int dx = clampi(p->dx, -127, 127), dy = clampi(p->dy, -127, 127);
    data[1] = u8(dx);
    data[2] = u8(dy);
    p->dx -= dx;
    p->dy -= dy;
    switch (client->m) {
    case mode::EXPS: {
        int dz = clampi(p->dz, -7, 7);
        data[3] = u8((dz & 0x0f) | ((p->buttons & 0x18) << 1));
        p->dz -= dz;
        client->bufsiz = 4;
        break;
    }
    case mode::IMPS: {
        data[0] |= u8(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        int dz = clampi(p->dz, -127, 127);
        data[3] = u8(dz);
        p->dz -= dz;
        client->bufsiz = 4;
        break;
    }
    case mode::PS2:
        data[0] |= u8(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        p->dz = 0;
        client->bufsiz = 3;
        break;
    }
    if (!p->dx && !p->dy && !p->dz) {
        if (client->tail == client->head) {
            client->ready = false;
            client->last_buttons = p->buttons;
        } else {
            client->tail = (client->tail + 1) % PACKET_QUEUE_LEN;
        }
    }
}

void generate_response(mousedev_client* client, u8 command) {
    client->ps2[0] = 0xfa;  // acknowledge
    switch (command) {
    case 0xeb:  // poll
        packet(client, &client->ps2[1]);
        client->bufsiz++;
        break;
    case 0xf2:  // get id
        client->ps2[1] = client->m == mode::EXPS ? 4 : client->m == mode::IMPS ? 3 : 0;
        client->bufsiz = 2;
        break;
    case 0xe9:  // status
        client->ps2[1] = 0x60;
        client->ps2[2] = 3;
        client->ps2[3] = 200;
        client->bufsiz = 4;
        break;
    case 0xff:  // reset
        client->impsseq = client->imexseq = 0;
        client->m = mode::PS2;
        client->ps2[1] = 0xaa;
        client->ps2[2] = 0x00;
        client->bufsiz = 3;
        break;
    default: client->bufsiz = 1; break;
    }
    client->buffer = client->bufsiz;
}

ssize_t mousedev_write(file* f, const char* buf, size_t count, loff_t*) {
    auto* client = static_cast<mousedev_client*>(f->private_data);
    for (size_t i = 0; i < count; ++i) {
        char ch;
        if (get_user(ch, buf + i)) return -EFAULT;
        const u8 c = u8(ch);
        unsigned long flags;
        spin_lock_irqsave(&client->packet_lock, flags);
        if (c == mousedev_imex_seq[client->imexseq]) {
            if (++client->imexseq == sizeof mousedev_imex_seq) {
                client->imexseq = 0;
                client->m = mode::EXPS;
            }
        } else {
            client->imexseq = 0;
        }
        if (c == mousedev_imps_seq[client->impsseq]) {
            if (++client->impsseq == sizeof mousedev_imps_seq) {
                client->impsseq = 0;
                client->m = mode::IMPS;
            }
        } else {
            client->impsseq = 0;
        }
        generate_response(client, c);
        spin_unlock_irqrestore(&client->packet_lock, flags);
    }
    kill_fasync(&client->fasync, SIGIO, POLL_IN);
    wake_up_interruptible(&client->md->wait);
    return ssize_t(count);
}

bool has_data(mousedev_client* client) { return read_once(client->ready) || read_once(client->buffer); }

ssize_t mousedev_read(file* f, char* buf, size_t count, loff_t*) {
    auto* client = static_cast<mousedev_client*>(f->private_data);
    mousedev* md = client->md;
    if (!has_data(client)) {
        if (!read_once(md->exist)) return -ENODEV;
        if (f->f_flags & O_NONBLOCK) return -EAGAIN;
        int err = wait_event_interruptible(md->wait, !read_once(md->exist) || has_data(client));
        if (err) return err;
    }
    if (!read_once(md->exist)) return -ENODEV;
    u8 data[sizeof client->ps2];
    unsigned long flags;
    spin_lock_irqsave(&client->packet_lock, flags);
    if (!client->buffer && client->ready) {
        packet(client, client->ps2);
        client->buffer = client->bufsiz;
    }
    if (count > client->buffer) count = client->buffer;
    memcpy(data, client->ps2 + client->bufsiz - client->buffer, count);
    client->buffer -= unsigned(count);
    spin_unlock_irqrestore(&client->packet_lock, flags);
    if (copy_to_user(buf, data, count)) return -EFAULT;
    return ssize_t(count);
}

unsigned mousedev_poll(file* f, poll_wait_table* wait) {
    auto* client = static_cast<mousedev_client*>(f->private_data);
    mousedev* md = client->md;
    poll_wait(f, &md->wait, wait);
    unsigned mask = read_once(md->exist) ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    if (has_data(client)) mask |= POLLIN | POLLRDNORM;
    return mask;
}

int mousedev_fasync(int fd, file* f, int on) {
    auto* client = static_cast<mousedev_client*>(f->private_data);
    return fasync_helper(fd, f, on, &client->fasync);
}

const file_operations mousedev_fops = {
    .read = mousedev_read,
    .write = mousedev_write,
    .poll = mousedev_poll,
    .open = mousedev_open,
    .release = mousedev_release,
    .fasync = mousedev_fasync,
};

// ---- records ----

void mousedev_free(device* d) {
    mousedev* md = container_of(d, mousedev, dev);
    if (md->handle.dev) input_put_device(md->handle.dev);
    kfree(md);
}

void cleanup(mousedev* md) {
    {
        mutex_guard guard(&md->mutex);
        md->exist = false;
    }
    {
        spin_guard guard(&md->client_lock);
        mousedev_client* client;
        list_for_each_entry(client, &md->client_list, node) kill_fasync(&client->fasync, SIGIO, POLL_HUP);
    }
    wake_up_interruptible(&md->wait);
    cdev_del(&md->cdev);
    if (md->open && md->handle.dev) input_close_device(&md->handle);
}

mousedev* mousedev_create(input_dev* dev, input_handler* handler, bool mixdev) {
    int minor = mixdev ? input_get_new_minor(MOUSEDEV_MIX, 1, false)
                       : input_get_new_minor(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
    if (minor < 0) {
        if (mixdev) pr_err("mousedev: failed to reserve mixdev minor: %d\n", minor);
        else pr_err("mousedev: failed to reserve new minor: %d\n", minor);
        return static_cast<mousedev*>(ERR_PTR(minor));
    }
    auto* md = static_cast<mousedev*>(kzalloc(sizeof(mousedev), GFP_KERNEL));
    if (!md) {
        input_free_minor(unsigned(minor));
        return static_cast<mousedev*>(ERR_PTR(-ENOMEM));
    }
    INIT_LIST_HEAD(&md->client_list);
    INIT_LIST_HEAD(&md->mixdev_node);
    spin_lock_init(&md->client_lock);
    mutex_init(&md->mutex);
    init_waitqueue_head(&md->wait);
    md->exist = true;
    int err;
    if (mixdev) {
        err = dev_set_name(&md->dev, "mice");
        md->open_device = mixdev_open_devices;
        md->close_device = mixdev_close_devices;
    } else {
        int num = minor < MOUSEDEV_MINOR_BASE + int(MOUSEDEV_MINORS) ? minor - MOUSEDEV_MINOR_BASE : minor;
        err = dev_set_name(&md->dev, "mouse%d", num);
        md->open_device = open_device;
        md->close_device = close_device;
    }
    md->dev.devt = MKDEV(INPUT_MAJOR, minor);
    md->dev.class_ = &input_class;
    md->dev.parent = dev ? &dev->dev : nullptr;
    md->dev.release = mousedev_free;
    device_initialize(&md->dev);
    if (!mixdev) {
        md->handle.dev = input_get_device(dev);
        md->handle.name = dev_name(&md->dev);
        md->handle.handler = handler;
        md->handle.private_ = md;
    }
    if (err) goto fail_put;
    if (!mixdev && (err = input_register_handle(&md->handle))) goto fail_put;
    cdev_init(&md->cdev, &mousedev_fops);
    md->cdev.kobj.parent = &md->dev.kobj;
    err = cdev_add(&md->cdev, md->dev.devt, 1);
    if (err) goto fail_handle;
    err = device_add(&md->dev);
    if (err) goto fail_cdev;
    return md;

fail_cdev:
    cleanup(md);
fail_handle:
    if (!mixdev) input_unregister_handle(&md->handle);
fail_put:
    put_device(&md->dev);
    input_free_minor(unsigned(minor));
    return static_cast<mousedev*>(ERR_PTR(err));
}

void mousedev_destroy(mousedev* md) {
    device_del(&md->dev);
    cleanup(md);
    input_free_minor(MINOR(md->dev.devt));
    if (md != mousedev_mix) input_unregister_handle(&md->handle);
    put_device(&md->dev);
}

int mousedev_connect(input_handler* handler, input_dev* dev, const input_match_entry*) {
    mousedev* md = mousedev_create(dev, handler, false);
    if (IS_ERR(md)) return int(PTR_ERR(md));
    int err = mutex_lock_interruptible(&mousedev_mix->mutex);
    if (!err) {
        if (mousedev_mix->open) {
            err = open_device(md);
            if (!err) md->opened_by_mixdev = true;
        }
        if (!err) {
            get_device(&md->dev);
            list_add_tail(&md->mixdev_node, &mousedev_mix_list);
        }
        mutex_unlock(&mousedev_mix->mutex);
    }
    if (err) mousedev_destroy(md);
    return err;
}

void mousedev_disconnect(input_handle* handle) {
    auto* md = static_cast<mousedev*>(handle->private_);
    {
        mutex_guard guard(&mousedev_mix->mutex);
        if (md->opened_by_mixdev) {
            md->opened_by_mixdev = false;
            close_device(md);
        }
        list_del_init(&md->mixdev_node);
    }
    put_device(&md->dev);
    mousedev_destroy(md);
}

constexpr unsigned long bit_in_word(unsigned nr) { return 1UL << (nr % BITS_PER_LONG); }

// A row: required event types, one key (or none), and axes.
constexpr input_match_entry row(unsigned type, int key, unsigned a0, unsigned a1, int a2 = -1, int a3 = -1) {
    input_match_entry id{};
    id.flags = INPUT_DEVICE_ID_MATCH_EVBIT | (key >= 0 ? INPUT_DEVICE_ID_MATCH_KEYBIT : 0) |
               (type == EV_REL ? INPUT_DEVICE_ID_MATCH_RELBIT : INPUT_DEVICE_ID_MATCH_ABSBIT);
    id.evbit[0] = bit_in_word(EV_KEY) | bit_in_word(type);
    if (key >= 0) id.keybit[unsigned(key) / BITS_PER_LONG] = bit_in_word(unsigned(key));
    const int axes[] = {int(a0), int(a1), a2, a3};
    for (int a : axes)
        if (a >= 0) (type == EV_REL ? id.relbit : id.absbit)[unsigned(a) / BITS_PER_LONG] |= bit_in_word(unsigned(a));
    return id;
}

const input_match_entry mousedev_ids[] = {
    row(EV_REL, 272, REL_X, REL_Y),
    row(EV_REL, -1, REL_WHEEL, REL_WHEEL),
    row(EV_ABS, 330, ABS_X, ABS_Y),
    row(EV_ABS, 325, ABS_X, ABS_Y, 24, 28),
    row(EV_ABS, 272, ABS_X, ABS_Y),
    {},
};

constinit input_handler mousedev_handler = {
    .event = mousedev_event,
    .connect = mousedev_connect,
    .disconnect = mousedev_disconnect,
    .legacy_minors = true,
    .minor = MOUSEDEV_MINOR_BASE,
    .name = "mousedev",
    .id_table = mousedev_ids,
};

int mousedev_init() {
    mousedev_mix = mousedev_create(nullptr, &mousedev_handler, true);
    if (IS_ERR(mousedev_mix)) {
        int err = int(PTR_ERR(mousedev_mix));
        mousedev_mix = nullptr;
        return err;
    }
    int err = input_register_handler(&mousedev_handler);
    if (err) {
        mousedev_destroy(mousedev_mix);
        mousedev_mix = nullptr;
        return err;
    }
    pr_info("mousedev: PS/2 mouse device common for all mice\n");
    return 0;
}
device_initcall(mousedev_init);

}  // namespace
