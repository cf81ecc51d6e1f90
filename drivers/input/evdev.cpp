// Event nodes: /dev/input/eventN for every input device. Each open file is
// a client with its own ring of time-stamped 16-byte records; readers see
// whole packets only (up to the last synchronisation). Writes inject events,
// ioctls query and change the device, grab it, revoke a client and choose
// the clock of the time stamps.
#include <asm/uaccess.h>
#include <ulvek/cdev.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmalloc.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/fcntl.h>

#include "input_internal.h"

namespace {

constexpr int EVDEV_MINOR_BASE = 64;
constexpr unsigned EVDEV_MINORS = 32;
constexpr unsigned EVDEV_MIN_BUFFER_SIZE = 64;
constexpr unsigned EVDEV_BUF_PACKETS = 8;
constexpr int INPUT_MAJOR = 13;

enum clock_type : int { CLK_REAL = 0, CLK_MONO = 1, CLK_BOOT = 2, CLK_COUNT };

struct evdev_client;

struct evdev {
    int open;  // guards: mutex
    input_handle handle;
    waitqueue_head wait;
    evdev_client* grab;     // published under RCU
    list_link client_list;  // RCU readers; changes under client_lock
    spinlock client_lock;
    ::mutex mutex;  // guards: open, grab changes, ioctls, writes, flush, exist
    ::device dev;
    ::cdev cdev;
    bool exist;
};

struct evdev_client {
    unsigned head;
    unsigned tail;
    unsigned packet_head;  // the end of the last complete packet
    spinlock buffer_lock;  // guards: the ring and its indexes
    fasync_struct* fasync;
    evdev* ev;
    list_link node;
    int clk_type;
    bool revoked;
    unsigned bufsize;  // a power of two
    input_event_user buffer[];
};

void set_time(input_event_user* e, ktime_t t) {
    timespec64 ts = ktime_to_timespec64(t);
    e->sec = static_cast<s32>(ts.tv_sec);
    e->usec = static_cast<s32>(ts.tv_nsec / 1000);
}

ktime_t client_now(int clk_type) {
    switch (clk_type) {
    case CLK_REAL: return ktime_get_real();
    case CLK_BOOT: return ktime_get_boottime();
    default: return ktime_get();
    }
}

// Caller holds the client's buffer lock.
void pass_event(evdev_client* client, const input_queued_value* v, ktime_t t) {
    input_event_user* e = &client->buffer[client->head++];
    set_time(e, t);
    e->type = v->type;
    e->code = v->code;
    e->value = v->value;
    client->head &= client->bufsize - 1;
    if (client->head == client->tail) {
        // Full: drop what was unread and leave a marker before the newest.
        client->tail = (client->head - 2) & (client->bufsize - 1);
        input_event_user* m = &client->buffer[client->tail];
        *m = {e->sec, e->usec, EV_SYN, SYN_DROPPED, 0};
        client->packet_head = client->tail;
    }
    if (v->type == EV_SYN && v->code == SYN_REPORT) {
        client->packet_head = client->head;
        kill_fasync(&client->fasync, SIGIO, POLL_IN);
    }
}

void pass_values(evdev_client* client, const input_queued_value* vals, unsigned count, const ktime_t* times) {
    if (client->revoked) return;
    ktime_t t = times[client->clk_type];
    bool wake = false;
    {
        spin_guard guard(&client->buffer_lock);
        for (const input_queued_value* v = vals; v != vals + count; v++) {
            pass_event(client, v, t);
            if (v->type == EV_SYN && v->code == SYN_REPORT) wake = true;
        }
    }
    if (wake) wake_up_interruptible(&client->ev->wait);
}

void evdev_events(input_handle* handle, const input_queued_value* vals, unsigned count) {
    auto* ev = static_cast<evdev*>(handle->private_);
    ktime_t times[CLK_COUNT];
    times[CLK_MONO] = ktime_get();
    times[CLK_REAL] = ktime_mono_to_any(times[CLK_MONO], TK_OFFS_REAL);
    times[CLK_BOOT] = ktime_mono_to_any(times[CLK_MONO], TK_OFFS_BOOT);
    rcu_read_guard rcu;
    evdev_client* grab = rcu_dereference(ev->grab);
    if (grab) {
        pass_values(grab, vals, count, times);
    } else {
        evdev_client* client;
        list_for_each_entry_rcu(client, &ev->client_list, node) pass_values(client, vals, count, times);
    }
}

void evdev_event(input_handle* handle, unsigned type, unsigned code, int value) {
    input_queued_value v = {static_cast<u16>(type), static_cast<u16>(code), value};
    evdev_events(handle, &v, 1);
}

// Queues a dropped marker now (clock change, failed state read).
// Caller holds the buffer lock.
void queue_syn_dropped(evdev_client* client) {
    input_event_user* e = &client->buffer[client->head];
    set_time(e, client_now(client->clk_type));
    e->type = EV_SYN;
    e->code = SYN_DROPPED;
    e->value = 0;
    client->head = (client->head + 1) & (client->bufsize - 1);
    if (client->head == client->tail) {
        client->tail = (client->head - 1) & (client->bufsize - 1);
        client->packet_head = client->tail;
    }
}

// ---- grab ----

int grab(evdev* ev, evdev_client* client) {
    if (ev->grab) return -EBUSY;
    int err = input_grab_device(&ev->handle);
    if (err) return err;
    rcu_assign_pointer(ev->grab, client);
    return 0;
}

int ungrab(evdev* ev, evdev_client* client) {
    if (ev->grab != client) return -EINVAL;
    rcu_assign_pointer(ev->grab, nullptr);
    synchronize_sched();
    input_release_device(&ev->handle);
    return 0;
}

// ---- open and release ----

void detach_client(evdev* ev, evdev_client* client) {
    {
        spin_guard guard(&ev->client_lock);
        // Event delivery may stand on it: it goes on past it.
        list_del_rcu(&client->node);
    }
    synchronize_sched();
}

int open_device(evdev* ev) { return input_core::node_open_device(ev); }

void close_device(evdev* ev) { input_core::node_close_device(ev); }

int evdev_open(inode* i, file* f) {
    evdev* ev = container_of(i->i_cdev, evdev, cdev);
    unsigned want = ev->handle.dev->hint_events_per_packet * EVDEV_BUF_PACKETS;
    if (want < EVDEV_MIN_BUFFER_SIZE) want = EVDEV_MIN_BUFFER_SIZE;
    unsigned bufsize = 1;
    while (bufsize < want) bufsize <<= 1;
    size_t size = sizeof(evdev_client) + bufsize * sizeof(input_event_user);
    auto* client = static_cast<evdev_client*>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN));
    if (!client) client = static_cast<evdev_client*>(vzalloc(size));
    if (!client) return -ENOMEM;
    client->bufsize = bufsize;
    client->clk_type = CLK_REAL;
    spin_lock_init(&client->buffer_lock);
    client->ev = ev;
    {
        spin_guard guard(&ev->client_lock);
        list_add_tail_rcu(&client->node, &ev->client_list);
    }
    int err = open_device(ev);
    if (err) {
        detach_client(ev, client);
        kvfree(client);
        return err;
    }
    f->private_data = client;
    ignore_result(nonseekable_open(i, f));
    return 0;
}

int evdev_release(inode*, file* f) {
    auto* client = static_cast<evdev_client*>(f->private_data);
    evdev* ev = client->ev;
    {
        mutex_guard guard(&ev->mutex);
        ungrab(ev, client);
    }
    detach_client(ev, client);
    kvfree(client);
    close_device(ev);
    return 0;
}

// ---- read, write, poll ----

bool packet_ready(evdev_client* client) { return read_once(client->packet_head) != read_once(client->tail); }

bool fetch_next(evdev_client* client, input_event_user* e) {
    unsigned long flags;
    spin_lock_irqsave(&client->buffer_lock, flags);
    bool have = client->packet_head != client->tail;
    if (have) {
        *e = client->buffer[client->tail++];
        client->tail &= client->bufsize - 1;
    }
    spin_unlock_irqrestore(&client->buffer_lock, flags);
    return have;
}

ssize_t evdev_read(file* f, char* buf, size_t count, loff_t*) {
    auto* client = static_cast<evdev_client*>(f->private_data);
    evdev* ev = client->ev;
    constexpr size_t rec = sizeof(input_event_user);
    if (count != 0 && count < rec) return -EINVAL;
    for (;;) {
        if (!read_once(ev->exist) || read_once(client->revoked)) return -ENODEV;
        if (!packet_ready(client) && (f->f_flags & O_NONBLOCK)) return -EAGAIN;
        if (count == 0) return 0;
        size_t read = 0;
        input_event_user e;
        while (read + rec <= count && fetch_next(client, &e)) {
            if (input_event_to_user(buf + read, &e)) return -EFAULT;
            read += rec;
        }
        if (read) return static_cast<ssize_t>(read);
        if (f->f_flags & O_NONBLOCK) continue;
        int err = wait_event_interruptible(
            ev->wait, packet_ready(client) || !read_once(ev->exist) || read_once(client->revoked));
        if (err) return err;
    }
}

ssize_t evdev_write(file* f, const char* buf, size_t count, loff_t*) {
    auto* client = static_cast<evdev_client*>(f->private_data);
    evdev* ev = client->ev;
    constexpr size_t rec = sizeof(input_event_user);
    if (count != 0 && count < rec) return -EINVAL;
    int err = mutex_lock_interruptible(&ev->mutex);
    if (err) return err;
    ssize_t done = 0;
    if (!ev->exist || client->revoked) {
        done = -ENODEV;
    } else {
        input_event_user e;
        while (static_cast<size_t>(done) + rec <= count) {
            if (input_event_from_user(buf + done, &e)) {
                done = -EFAULT;
                break;
            }
            done += rec;
            input_inject_event(&ev->handle, e.type, e.code, e.value);
        }
    }
    mutex_unlock(&ev->mutex);
    return done;
}

unsigned evdev_poll(file* f, poll_wait_table* wait) {
    auto* client = static_cast<evdev_client*>(f->private_data);
    evdev* ev = client->ev;
    poll_wait(f, &ev->wait, wait);
    unsigned mask = (read_once(ev->exist) && !read_once(client->revoked)) ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    if (packet_ready(client)) mask |= POLLIN | POLLRDNORM;
    return mask;
}

int evdev_fasync(int fd, file* f, int on) {
    auto* client = static_cast<evdev_client*>(f->private_data);
    return fasync_helper(fd, f, on, &client->fasync);
}

int evdev_flush(file* f, void*) {
    auto* client = static_cast<evdev_client*>(f->private_data);
    evdev* ev = client->ev;
    int err = mutex_lock_interruptible(&ev->mutex);
    if (err) return err;
    if (!ev->exist || client->revoked)
        err = -ENODEV;
    else
        err = input_flush_device(&ev->handle, f);
    mutex_unlock(&ev->mutex);
    return err;
}

// ---- ioctls ----

int copy_bits(char* p, unsigned len, const unsigned long* map, unsigned max) {
    unsigned size = BITS_TO_LONGS(max) * sizeof(unsigned long);
    if (len > size) len = size;
    return copy_to_user(p, map, len) ? -EFAULT : static_cast<int>(len);
}

int copy_string(char* p, unsigned len, const char* s) {
    if (!s) return -ENOENT;
    unsigned n = static_cast<unsigned>(strlen(s)) + 1;
    if (len > n) len = n;
    return copy_to_user(p, s, len) ? -EFAULT : static_cast<int>(len);
}

// Drops queued records of one type, and reports left without a packet, so
// that a state snapshot and the ring agree. Caller holds the buffer lock.
void flush_queue(evdev_client* client, unsigned type) {
    unsigned mask = client->bufsize - 1;
    unsigned head = client->tail;
    client->packet_head = client->tail;
    unsigned kept_since_report = 1;  // so that a report at the start stays
    for (unsigned i = client->tail; i != client->head; i = (i + 1) & mask) {
        input_event_user* e = &client->buffer[i];
        bool is_report = e->type == EV_SYN && e->code == SYN_REPORT;
        if (e->type == type || (is_report && !kept_since_report)) continue;
        if (head != i) client->buffer[head] = *e;
        head = (head + 1) & mask;
        kept_since_report++;
        if (is_report) {
            kept_since_report = 0;
            client->packet_head = head;
        }
    }
    client->head = head;
}

int handle_get_val(evdev_client* client, input_dev* dev, unsigned type, const unsigned long* state, unsigned max,
                   unsigned len, char* p) {
    unsigned words = BITS_TO_LONGS(max);
    auto* snap = static_cast<unsigned long*>(kmalloc(words * sizeof(unsigned long), GFP_KERNEL));
    if (!snap) return -ENOMEM;
    {
        spin_irqsave_guard lock(&dev->event_lock);
        spin_guard guard(&client->buffer_lock);
        memcpy(snap, state, words * sizeof(unsigned long));
        flush_queue(client, type);
    }
    int ret = copy_bits(p, len, snap, max);
    if (ret < 0) {
        spin_irqsave_guard guard(&client->buffer_lock);
        queue_syn_dropped(client);
    }
    kfree(snap);
    return ret;
}

int set_clk_type(evdev_client* client, unsigned clkid) {
    int type;
    switch (clkid) {
    case 0: type = CLK_REAL; break;
    case 1: type = CLK_MONO; break;
    case 7: type = CLK_BOOT; break;
    default: return -EINVAL;
    }
    if (client->clk_type == type) return 0;
    client->clk_type = type;
    spin_irqsave_guard guard(&client->buffer_lock);
    if (client->head != client->tail) {
        client->packet_head = client->head = client->tail;
        queue_syn_dropped(client);
    }
    return 0;
}

void revoke(evdev* ev, evdev_client* client, file* f) {
    write_once(client->revoked, true);
    ungrab(ev, client);
    input_flush_device(&ev->handle, f);
    wake_up_interruptible(&ev->wait);
}

int keycode_ioctl(input_dev* dev, unsigned cmd, char* p) {
    input_keymap_entry ke = {};
    int err;
    switch (cmd) {
    case EVIOCGKEYCODE: {
        u32 pair[2];
        if (copy_from_user(pair, p, sizeof(pair))) return -EFAULT;
        ke.len = sizeof(u32);
        memcpy(ke.scancode, &pair[0], sizeof(u32));
        err = input_get_keycode(dev, &ke);
        if (err) return err;
        return put_user(ke.keycode, reinterpret_cast<u32*>(p) + 1) ? -EFAULT : 0;
    }
    case EVIOCGKEYCODE_V2:
        if (copy_from_user(&ke, p, sizeof(ke))) return -EFAULT;
        err = input_get_keycode(dev, &ke);
        if (err) return err;
        return copy_to_user(p, &ke, sizeof(ke)) ? -EFAULT : 0;
    case EVIOCSKEYCODE: {
        u32 pair[2];
        if (copy_from_user(pair, p, sizeof(pair))) return -EFAULT;
        ke.len = sizeof(u32);
        memcpy(ke.scancode, &pair[0], sizeof(u32));
        ke.keycode = pair[1];
        return input_set_keycode(dev, &ke);
    }
    case EVIOCSKEYCODE_V2:
        if (copy_from_user(&ke, p, sizeof(ke))) return -EFAULT;
        if (ke.len > sizeof(ke.scancode)) return -EINVAL;
        return input_set_keycode(dev, &ke);
    }
    return -EINVAL;
}

long do_ioctl(file* f, evdev* ev, evdev_client* client, unsigned cmd, unsigned long arg) {
    input_dev* dev = ev->handle.dev;
    char* p = reinterpret_cast<char*>(arg);
    switch (cmd) {
    case EVIOCGVERSION: return put_user(EV_VERSION, reinterpret_cast<int*>(p)) ? -EFAULT : 0;
    case EVIOCGID: return copy_to_user(p, &dev->id, sizeof(dev->id)) ? -EFAULT : 0;
    case EVIOCGREP: {
        if (!input_test_bit(EV_REP, dev->evbit)) return -ENOSYS;
        int rep[2] = {dev->rep[REP_DELAY], dev->rep[REP_PERIOD]};
        return copy_to_user(p, rep, sizeof(rep)) ? -EFAULT : 0;
    }
    case EVIOCSREP: {
        if (!input_test_bit(EV_REP, dev->evbit)) return -ENOSYS;
        int rep[2];
        if (copy_from_user(rep, p, sizeof(rep))) return -EFAULT;
        input_inject_event(&ev->handle, EV_REP, REP_DELAY, rep[0]);
        input_inject_event(&ev->handle, EV_REP, REP_PERIOD, rep[1]);
        return 0;
    }
    case EVIOCRMFF: return input_ff_erase(dev, static_cast<int>(arg), f);
    case EVIOCGEFFECTS: {
        int n = input_test_bit(EV_FF, dev->evbit) && dev->ff ? dev->ff->max_effects : 0;
        return put_user(n, reinterpret_cast<int*>(p)) ? -EFAULT : 0;
    }
    case EVIOCGRAB: return arg ? grab(ev, client) : ungrab(ev, client);
    case EVIOCREVOKE:
        if (arg) return -EINVAL;
        revoke(ev, client, f);
        return 0;
    case EVIOCSCLOCKID: {
        int id;
        if (get_user(id, reinterpret_cast<int*>(p))) return -EFAULT;
        return set_clk_type(client, static_cast<unsigned>(id));
    }
    case EVIOCGKEYCODE:
    case EVIOCGKEYCODE_V2:
    case EVIOCSKEYCODE:
    case EVIOCSKEYCODE_V2: return keycode_ioctl(dev, cmd, p);
    }

    if (ioc_type(cmd) != 'E') return -EINVAL;
    unsigned size = ioc_size(cmd);
    unsigned nr = ioc_nr(cmd);
    if (ioc_dir(cmd) == IOC_READ) {
        switch (nr) {
        case EVIOCGNAME_NR: return copy_string(p, size, dev->name);
        case EVIOCGPHYS_NR: return copy_string(p, size, dev->phys);
        case EVIOCGUNIQ_NR: return copy_string(p, size, dev->uniq);
        case EVIOCGPROP_NR: return copy_bits(p, size, dev->propbit, INPUT_PROP_MAX);
        case EVIOCGMTSLOTS_NR: {
            u32 code;
            if (size < sizeof(code)) return -EINVAL;
            if (get_user(code, reinterpret_cast<u32*>(p))) return -EFAULT;
            if (!dev->mt || !input_is_mt_value(code)) return -EINVAL;
            int* out = reinterpret_cast<int*>(p) + 1;
            for (int i = 0; i < dev->mt->num_slots && static_cast<unsigned>(i) < (size - 4) / 4; i++)
                if (put_user(input_mt_get_value(&dev->mt->slots[i], code), out + i)) return -EFAULT;
            return 0;
        }
        case EVIOCGKEY_NR: return handle_get_val(client, dev, EV_KEY, dev->key, KEY_MAX, size, p);
        case EVIOCGLED_NR: return handle_get_val(client, dev, EV_LED, dev->led, LED_MAX, size, p);
        case EVIOCGSND_NR: return handle_get_val(client, dev, EV_SND, dev->snd, SND_MAX, size, p);
        case EVIOCGSW_NR: return handle_get_val(client, dev, EV_SW, dev->sw, SW_MAX, size, p);
        }
        if (nr >= EVIOCGBIT_NR && nr < EVIOCGBIT_NR + 0x20) {
            unsigned type = nr - EVIOCGBIT_NR;
            unsigned long* map = input_core::type_bitmap(dev, type);
            if (!map) return -EINVAL;
            return copy_bits(p, size, map, input_core::type_max(type));
        }
        if (nr >= EVIOCGABS_NR && nr < EVIOCGABS_NR + 0x40) {
            if (!dev->absinfo) return -EINVAL;
            input_axis_info abs;
            {
                spin_irqsave_guard guard(&dev->event_lock);
                abs = dev->absinfo[nr - EVIOCGABS_NR];
            }
            if (size > sizeof(abs)) size = sizeof(abs);
            return copy_to_user(p, &abs, size) ? -EFAULT : 0;
        }
    } else if (ioc_dir(cmd) == IOC_WRITE) {
        if (nr == EVIOCSFF_NR) {
            ff_effect effect;
            int err = input_ff_effect_from_user(p, size, &effect);
            if (err) return err;
            err = input_ff_upload(dev, &effect, f);
            if (put_user(effect.id, reinterpret_cast<s16*>(p + 2))) return -EFAULT;
            return err;
        }
        if (nr >= EVIOCSABS_NR && nr < EVIOCSABS_NR + 0x40) {
            unsigned axis = nr - EVIOCSABS_NR;
            if (!dev->absinfo) return -EINVAL;
            input_axis_info abs = {};
            if (size > sizeof(abs)) size = sizeof(abs);
            if (copy_from_user(&abs, p, size)) return -EFAULT;
            if (axis == ABS_MT_SLOT) return -EINVAL;
            spin_irqsave_guard guard(&dev->event_lock);
            dev->absinfo[axis] = abs;
            return 0;
        }
    }
    return -EINVAL;
}

long evdev_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* client = static_cast<evdev_client*>(f->private_data);
    evdev* ev = client->ev;
    int err = mutex_lock_interruptible(&ev->mutex);
    if (err) return err;
    long r = (!ev->exist || client->revoked) ? -ENODEV : do_ioctl(f, ev, client, cmd, arg);
    mutex_unlock(&ev->mutex);
    return r;
}

const file_operations evdev_fops = {
    .read = evdev_read,
    .write = evdev_write,
    .poll = evdev_poll,
    .unlocked_ioctl = evdev_ioctl,
    .open = evdev_open,
    .flush = evdev_flush,
    .release = evdev_release,
    .fasync = evdev_fasync,
};

// ---- connect and disconnect ----

void evdev_free(device* d) {
    evdev* ev = container_of(d, evdev, dev);
    input_put_device(ev->handle.dev);
    kfree(ev);
}

void cleanup(evdev* ev) {
    {
        mutex_guard guard(&ev->mutex);
        ev->exist = false;
    }
    {
        spin_guard guard(&ev->client_lock);
        evdev_client* client;
        list_for_each_entry(client, &ev->client_list, node) kill_fasync(&client->fasync, SIGIO, POLL_HUP);
    }
    wake_up_interruptible(&ev->wait);
    cdev_del(&ev->cdev);
    if (ev->open) {
        input_flush_device(&ev->handle, nullptr);
        input_close_device(&ev->handle);
    }
}

int evdev_connect(input_handler* handler, input_dev* dev, const input_match_entry*) {
    int minor = input_get_new_minor(EVDEV_MINOR_BASE, EVDEV_MINORS, true);
    if (minor < 0) {
        pr_err("evdev: failed to reserve new minor: %d\n", minor);
        return minor;
    }
    auto* ev = static_cast<evdev*>(kzalloc(sizeof(evdev), GFP_KERNEL));
    if (!ev) {
        input_free_minor(static_cast<unsigned>(minor));
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&ev->client_list);
    spin_lock_init(&ev->client_lock);
    mutex_init(&ev->mutex);
    init_waitqueue_head(&ev->wait);
    ev->exist = true;
    int num = minor < EVDEV_MINOR_BASE + static_cast<int>(EVDEV_MINORS) ? minor - EVDEV_MINOR_BASE : minor;
    int err = dev_set_name(&ev->dev, "event%d", num);
    ev->dev.devt = MKDEV(INPUT_MAJOR, minor);
    ev->dev.class_ = &input_class;
    ev->dev.parent = &dev->dev;
    ev->dev.release = evdev_free;
    device_initialize(&ev->dev);
    ev->handle.dev = input_get_device(dev);
    ev->handle.name = dev_name(&ev->dev);
    ev->handle.handler = handler;
    ev->handle.private_ = ev;
    if (err) goto fail_put;
    err = input_register_handle(&ev->handle);
    if (err) goto fail_put;
    cdev_init(&ev->cdev, &evdev_fops);
    ev->cdev.kobj.parent = &ev->dev.kobj;
    err = cdev_add(&ev->cdev, ev->dev.devt, 1);
    if (err) goto fail_handle;
    err = device_add(&ev->dev);
    if (err) goto fail_cdev;
    return 0;

fail_cdev:
    cleanup(ev);
fail_handle:
    input_unregister_handle(&ev->handle);
fail_put:
    put_device(&ev->dev);
    input_free_minor(static_cast<unsigned>(minor));
    return err;
}

void evdev_disconnect(input_handle* handle) {
    auto* ev = static_cast<evdev*>(handle->private_);
    device_del(&ev->dev);
    cleanup(ev);
    input_free_minor(MINOR(ev->dev.devt));
    input_unregister_handle(handle);
    put_device(&ev->dev);
}

const input_match_entry evdev_ids[] = {
    {.driver_info = 1},  // every device
    {},
};

constinit input_handler evdev_handler = {
    .event = evdev_event,
    .events = evdev_events,
    .connect = evdev_connect,
    .disconnect = evdev_disconnect,
    .legacy_minors = true,
    .minor = EVDEV_MINOR_BASE,
    .name = "evdev",
    .id_table = evdev_ids,
};

int evdev_init() { return input_register_handler(&evdev_handler); }
device_initcall(evdev_init);

}  // namespace
