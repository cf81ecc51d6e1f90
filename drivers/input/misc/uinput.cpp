// /dev/uinput: input devices made by a user program. The program declares
// capabilities, writes a setup record, creates the device and then writes
// event records that enter the input core as a driver's reports would.
// Events sent towards the device (LEDs, sounds, autorepeat, force feedback)
// come back on read; force-feedback uploads and erasures are forwarded as
// requests the program answers.
#include <asm/uaccess.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/miscdevice.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/fcntl.h>

#include "../input_internal.h"

namespace {

constexpr int UINPUT_MINOR = 223;
constexpr unsigned UINPUT_BUFFER_SIZE = 16;
constexpr const char* UINPUT_NAME = "uinput";

enum class ui_state : int { NEW = 0, SETUP_COMPLETE = 1, CREATED = 2 };

struct uinput_request {
    unsigned id;
    unsigned code;  // UI_FF_UPLOAD or UI_FF_ERASE
    int retval;
    completion done;
    union {
        unsigned effect_id;
        struct {
            ff_effect* effect;
            ff_effect* old;
        } upload;
    } u;
};

struct uinput_device {
    input_dev* dev;
    ::mutex mutex;  // guards: everything below but the ring and the slots
    ui_state state;
    waitqueue_head waitq;
    u8 ready;
    u8 head;  // the ring is written under the input device's event lock
    u8 tail;
    input_event_user buff[UINPUT_BUFFER_SIZE];
    unsigned ff_effects_max;
    uinput_request* requests[UINPUT_MAX_FF_REQUESTS];  // guards: requests_lock
    waitqueue_head requests_waitq;
    spinlock requests_lock;
};

// The input device's event method: queue the event for the program.
// Runs under the device's event lock.
int dev_event(input_dev* dev, unsigned type, unsigned code, int value) {
    auto* udev = static_cast<uinput_device*>(input_get_drvdata(dev));
    input_event_user* e = &udev->buff[udev->head];
    timespec64 ts = ktime_to_timespec64(ktime_get_real());
    e->sec = static_cast<s32>(ts.tv_sec);
    e->usec = static_cast<s32>(ts.tv_nsec / 1000);
    e->type = static_cast<u16>(type);
    e->code = static_cast<u16>(code);
    e->value = value;
    udev->head = static_cast<u8>((udev->head + 1) % UINPUT_BUFFER_SIZE);
    // A program that fell behind loses its oldest event, not the whole
    // ring (a full ring would read as empty).
    if (udev->head == udev->tail) udev->tail = static_cast<u8>((udev->tail + 1) % UINPUT_BUFFER_SIZE);
    wake_up_interruptible(&udev->waitq);
    return 0;
}

// ---- force-feedback requests ----

bool reserve_slot(uinput_device* udev, uinput_request* req) {
    spin_guard guard(&udev->requests_lock);
    for (unsigned id = 0; id < UINPUT_MAX_FF_REQUESTS; id++) {
        if (!udev->requests[id]) {
            req->id = id;
            udev->requests[id] = req;
            return true;
        }
    }
    return false;
}

void request_done(uinput_device* udev, uinput_request* req) {
    {
        spin_guard guard(&udev->requests_lock);
        udev->requests[req->id] = nullptr;
    }
    wake_up(&udev->requests_waitq);
    complete(&req->done);
}

int send_request(uinput_device* udev, uinput_request* req) {
    int err = mutex_lock_interruptible(&udev->mutex);
    if (err) return err;
    if (udev->state != ui_state::CREATED) {
        err = -ENODEV;
    } else {
        spin_irqsave_guard guard(&udev->dev->event_lock);
        dev_event(udev->dev, EV_UINPUT, req->code, static_cast<int>(req->id));
    }
    mutex_unlock(&udev->mutex);
    return err;
}

int submit_request(uinput_device* udev, uinput_request* req) {
    init_completion(&req->done);
    int err = wait_event_interruptible(udev->requests_waitq, reserve_slot(udev, req));
    if (err) return err;
    err = send_request(udev, req);
    if (err) {
        spin_guard guard(&udev->requests_lock);
        udev->requests[req->id] = nullptr;
        return err;
    }
    // The program answers, or destroying the device completes it.
    wait_for_completion(&req->done);
    return req->retval;
}

int ff_upload(input_dev* dev, ff_effect* effect, ff_effect* old) {
    if (effect->type == FF_PERIODIC && effect->u.periodic.waveform == FF_CUSTOM) return -EINVAL;
    auto* udev = static_cast<uinput_device*>(input_get_drvdata(dev));
    uinput_request req = {};
    req.code = UI_FF_UPLOAD;
    req.u.upload.effect = effect;
    req.u.upload.old = old;
    return submit_request(udev, &req);
}

int ff_erase(input_dev* dev, int effect_id) {
    if (!input_test_bit(EV_FF, dev->evbit)) return -ENOSYS;
    auto* udev = static_cast<uinput_device*>(input_get_drvdata(dev));
    uinput_request req = {};
    req.code = UI_FF_ERASE;
    req.u.effect_id = static_cast<unsigned>(effect_id);
    return submit_request(udev, &req);
}

int dev_event_with_ff(input_dev* dev, unsigned type, unsigned code, int value) {
    return type == EV_FF ? input_ff_event(dev, type, code, value) : dev_event(dev, type, code, value);
}

int ff_playback(input_dev* dev, int effect_id, int value) { return dev_event(dev, EV_FF, effect_id, value); }
void ff_set_gain(input_dev* dev, u16 gain) { dev_event(dev, EV_FF, FF_GAIN, gain); }
void ff_set_autocenter(input_dev* dev, u16 magnitude) { dev_event(dev, EV_FF, FF_AUTOCENTER, magnitude); }

// Completes every pending request with -ENODEV.
void flush_requests(uinput_device* udev) {
    uinput_request* pending[UINPUT_MAX_FF_REQUESTS];
    {
        spin_guard guard(&udev->requests_lock);
        for (unsigned i = 0; i < UINPUT_MAX_FF_REQUESTS; i++) {
            pending[i] = udev->requests[i];
            udev->requests[i] = nullptr;
        }
    }
    for (uinput_request* req : pending) {
        if (!req) continue;
        req->retval = -ENODEV;
        complete(&req->done);
    }
    wake_up_all(&udev->requests_waitq);
}

// The request a begin/end ioctl names, if it is pending with that code.
uinput_request* pending_request(uinput_device* udev, unsigned id, unsigned code) {
    if (id >= UINPUT_MAX_FF_REQUESTS) return nullptr;
    spin_guard guard(&udev->requests_lock);
    uinput_request* req = udev->requests[id];
    if (!req || req->code != code) return nullptr;
    if (code == UI_FF_UPLOAD && !req->u.upload.effect) return nullptr;
    return req;
}

// ---- the device's life ----

int allocate_device(uinput_device* udev) {
    if (udev->dev) return 0;
    input_dev* dev = input_allocate_device();
    if (!dev) return -ENOMEM;
    dev->event = dev_event;
    input_set_drvdata(dev, udev);
    udev->dev = dev;
    return 0;
}

void destroy_device(uinput_device* udev) {
    ui_state old = udev->state;
    udev->state = ui_state::NEW;
    input_dev* dev = udev->dev;
    if (!dev) return;
    const char* name = dev->name;
    const char* phys = dev->phys;
    if (old == ui_state::CREATED) {
        // Unregistering flushes the effects still stored; their erasure must
        // not become a request to this program, which is busy here.
        {
            spin_irqsave_guard guard(&dev->event_lock);
            input_clear_bit(EV_FF, dev->evbit);
        }
        flush_requests(udev);
        input_unregister_device(dev);
    } else {
        input_free_device(dev);
    }
    kfree(name);
    kfree(phys);
    udev->dev = nullptr;
}

int create_device(uinput_device* udev) {
    input_dev* dev = udev->dev;
    if (udev->state != ui_state::SETUP_COMPLETE) {
        pr_debug("%s: write device info first\n", UINPUT_NAME);
        return -EINVAL;
    }
    int err;
    if (udev->ff_effects_max) {
        err = input_ff_create(dev, udev->ff_effects_max);
        if (err) goto fail;
        dev->ff->upload = ff_upload;
        dev->ff->erase = ff_erase;
        dev->ff->playback = ff_playback;
        dev->ff->set_gain = ff_set_gain;
        dev->ff->set_autocenter = ff_set_autocenter;
        // The force-feedback core took the event method; LEDs, sounds and
        // autorepeat still go to the program.
        dev->event = dev_event_with_ff;
    }
    err = input_register_device(dev);
    if (err) goto fail;
    udev->state = ui_state::CREATED;
    return 0;
fail:
    input_ff_destroy(dev);
    destroy_device(udev);
    return err;
}

int validate_abs(input_dev* dev) {
    if (!input_test_bit(EV_ABS, dev->evbit)) return 0;
    for (unsigned axis = 0; axis <= ABS_MAX; axis++) {
        if (!input_test_bit(axis, dev->absbit)) continue;
        int min = input_abs_get_min(dev, axis);
        int max = input_abs_get_max(dev, axis);
        if ((min != 0 || max != 0) && max <= min) {
            pr_debug("%s: invalid abs[%02x] min:%d max:%d\n", UINPUT_NAME, axis, min, max);
            return -EINVAL;
        }
        // 64-bit: a range near the limits of int must not wrap.
        s64 range = static_cast<s64>(max) - min;
        if (dev->absinfo[axis].flat > range) {
            pr_debug("%s: abs_flat #%02x out of range: %d (min:%d/max:%d)\n", UINPUT_NAME, axis,
                     dev->absinfo[axis].flat, min, max);
            return -EINVAL;
        }
    }
    return 0;
}

ssize_t setup_device(uinput_device* udev, const char* buf, size_t count) {
    if (count != sizeof(uinput_user_dev)) return -EINVAL;
    int err = allocate_device(udev);
    if (err) return err;
    auto* setup = static_cast<uinput_user_dev*>(kmalloc(sizeof(uinput_user_dev), GFP_KERNEL));
    if (!setup) return -ENOMEM;
    if (copy_from_user(setup, buf, sizeof(*setup))) {
        kfree(setup);
        return -EFAULT;
    }
    input_dev* dev = udev->dev;
    udev->ff_effects_max = setup->ff_effects_max;
    size_t len = strnlen(setup->name, UINPUT_MAX_NAME_SIZE);
    if (!len) {
        kfree(setup);
        return -EINVAL;
    }
    char* name = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!name) {
        kfree(setup);
        return -ENOMEM;
    }
    memcpy(name, setup->name, len);
    name[len] = 0;
    kfree(dev->name);
    dev->name = name;
    dev->id = setup->id;
    input_alloc_absinfo(dev);
    if (!dev->absinfo) {
        kfree(setup);
        return -ENOMEM;
    }
    for (unsigned axis = 0; axis <= ABS_MAX; axis++) {
        dev->absinfo[axis].maximum = setup->absmax[axis];
        dev->absinfo[axis].minimum = setup->absmin[axis];
        dev->absinfo[axis].fuzz = setup->absfuzz[axis];
        dev->absinfo[axis].flat = setup->absflat[axis];
    }
    kfree(setup);
    err = validate_abs(dev);
    if (err) return err;
    if (input_test_bit(EV_ABS, dev->evbit)) {
        if (input_test_bit(ABS_MT_SLOT, dev->absbit)) {
            // A slot count the range cannot give is refused, not allocated.
            s64 slots = static_cast<s64>(input_abs_get_max(dev, ABS_MT_SLOT)) + 1;
            if (slots <= 0 || slots > 1024) return -EINVAL;
            err = input_mt_init_slots(dev, static_cast<unsigned>(slots), 0);
            if (err) return err;
        } else if (input_test_bit(ABS_MT_POSITION_X, dev->absbit)) {
            dev->hint_events_per_packet = 60;
        }
    }
    udev->state = ui_state::SETUP_COMPLETE;
    return static_cast<ssize_t>(count);
}

ssize_t inject_events(uinput_device* udev, const char* buf, size_t count) {
    if (count < sizeof(input_event_user)) return -EINVAL;
    size_t done = 0;
    input_event_user e;
    while (done + sizeof(e) <= count) {
        if (input_event_from_user(buf + done, &e)) return -EFAULT;
        input_event(udev->dev, e.type, e.code, e.value);
        done += sizeof(e);
    }
    return static_cast<ssize_t>(done);
}

// ---- file operations ----

int uinput_open(inode* i, file* f) {
    auto* udev = static_cast<uinput_device*>(kzalloc(sizeof(uinput_device), GFP_KERNEL));
    if (!udev) return -ENOMEM;
    mutex_init(&udev->mutex);
    init_waitqueue_head(&udev->waitq);
    init_waitqueue_head(&udev->requests_waitq);
    spin_lock_init(&udev->requests_lock);
    udev->state = ui_state::NEW;
    f->private_data = udev;
    ignore_result(nonseekable_open(i, f));
    return 0;
}

int uinput_release(inode*, file* f) {
    auto* udev = static_cast<uinput_device*>(f->private_data);
    destroy_device(udev);
    kfree(udev);
    return 0;
}

ssize_t uinput_write(file* f, const char* buf, size_t count, loff_t*) {
    auto* udev = static_cast<uinput_device*>(f->private_data);
    if (!count) return 0;
    int err = mutex_lock_interruptible(&udev->mutex);
    if (err) return err;
    ssize_t r = udev->state == ui_state::CREATED ? inject_events(udev, buf, count) : setup_device(udev, buf, count);
    mutex_unlock(&udev->mutex);
    return r;
}

bool ring_empty(uinput_device* udev) { return read_once(udev->head) == read_once(udev->tail); }

bool fetch_next(uinput_device* udev, input_event_user* e) {
    spin_irqsave_guard guard(&udev->dev->event_lock);
    if (udev->head == udev->tail) return false;
    *e = udev->buff[udev->tail];
    udev->tail = static_cast<u8>((udev->tail + 1) % UINPUT_BUFFER_SIZE);
    return true;
}

ssize_t uinput_read(file* f, char* buf, size_t count, loff_t*) {
    auto* udev = static_cast<uinput_device*>(f->private_data);
    constexpr size_t rec = sizeof(input_event_user);
    if (count != 0 && count < rec) return -EINVAL;
    for (;;) {
        int err = mutex_lock_interruptible(&udev->mutex);
        if (err) return err;
        ssize_t r = 0;
        if (udev->state != ui_state::CREATED) {
            r = -ENODEV;
        } else if (ring_empty(udev) && (f->f_flags & O_NONBLOCK)) {
            r = -EAGAIN;
        } else {
            input_event_user e;
            while (static_cast<size_t>(r) + rec <= count && fetch_next(udev, &e)) {
                if (input_event_to_user(buf + r, &e)) {
                    r = -EFAULT;
                    break;
                }
                r += static_cast<ssize_t>(rec);
            }
        }
        mutex_unlock(&udev->mutex);
        if (r || count == 0) return r;
        err = wait_event_interruptible(udev->waitq, !ring_empty(udev) || udev->state != ui_state::CREATED);
        if (err) return err;
    }
}

unsigned uinput_poll(file* f, poll_wait_table* wait) {
    auto* udev = static_cast<uinput_device*>(f->private_data);
    poll_wait(f, &udev->waitq, wait);
    return ring_empty(udev) ? 0 : POLLIN | POLLRDNORM;
}

long set_bit_ioctl(uinput_device* udev, unsigned type, unsigned long code) {
    if (udev->state == ui_state::CREATED) return -EINVAL;
    unsigned long* map = type == EV_SYN ? udev->dev->evbit : input_core::type_bitmap(udev->dev, type);
    unsigned max = type == EV_SYN ? EV_MAX : input_core::type_max(type);
    if (type == ~0u) {
        map = udev->dev->propbit;
        max = INPUT_PROP_MAX;
    }
    if (code > max) return -EINVAL;
    input_set_bit(static_cast<unsigned>(code), map);
    return 0;
}

long upload_ioctl(uinput_device* udev, unsigned cmd, char* p) {
    uinput_ff_upload up;
    if (copy_from_user(&up, p, sizeof(up))) return -EFAULT;
    uinput_request* req = pending_request(udev, up.request_id, UI_FF_UPLOAD);
    if (!req) return -EINVAL;
    if (cmd == UI_BEGIN_FF_UPLOAD) {
        up.retval = 0;
        up.effect = *req->u.upload.effect;
        if (req->u.upload.old)
            up.old = *req->u.upload.old;
        else
            memset(&up.old, 0, sizeof(up.old));
        return copy_to_user(p, &up, sizeof(up)) ? -EFAULT : 0;
    }
    req->retval = up.retval;
    request_done(udev, req);
    return 0;
}

long erase_ioctl(uinput_device* udev, unsigned cmd, char* p) {
    uinput_ff_erase er;
    if (copy_from_user(&er, p, sizeof(er))) return -EFAULT;
    uinput_request* req = pending_request(udev, er.request_id, UI_FF_ERASE);
    if (!req) return -EINVAL;
    if (cmd == UI_BEGIN_FF_ERASE) {
        er.retval = 0;
        er.effect_id = req->u.effect_id;
        return copy_to_user(p, &er, sizeof(er)) ? -EFAULT : 0;
    }
    req->retval = er.retval;
    request_done(udev, req);
    return 0;
}

long do_ioctl(uinput_device* udev, unsigned cmd, unsigned long arg) {
    char* p = reinterpret_cast<char*>(arg);
    switch (cmd) {
    case UI_GET_VERSION: return put_user(static_cast<int>(UINPUT_VERSION), reinterpret_cast<int*>(p)) ? -EFAULT : 0;
    case UI_DEV_CREATE: return create_device(udev);
    case UI_DEV_DESTROY: destroy_device(udev); return 0;
    case UI_SET_EVBIT: return set_bit_ioctl(udev, EV_SYN, arg);
    case UI_SET_KEYBIT: return set_bit_ioctl(udev, EV_KEY, arg);
    case UI_SET_RELBIT: return set_bit_ioctl(udev, EV_REL, arg);
    case UI_SET_ABSBIT: return set_bit_ioctl(udev, EV_ABS, arg);
    case UI_SET_MSCBIT: return set_bit_ioctl(udev, EV_MSC, arg);
    case UI_SET_LEDBIT: return set_bit_ioctl(udev, EV_LED, arg);
    case UI_SET_SNDBIT: return set_bit_ioctl(udev, EV_SND, arg);
    case UI_SET_FFBIT: return set_bit_ioctl(udev, EV_FF, arg);
    case UI_SET_SWBIT: return set_bit_ioctl(udev, EV_SW, arg);
    case UI_SET_PROPBIT: return set_bit_ioctl(udev, ~0u, arg);
    case UI_SET_PHYS: {
        if (udev->state == ui_state::CREATED) return -EINVAL;
        char* phys = strndup_user(p, 1024);
        if (IS_ERR(phys)) return PTR_ERR(phys);
        kfree(udev->dev->phys);
        udev->dev->phys = phys;
        return 0;
    }
    case UI_BEGIN_FF_UPLOAD:
    case UI_END_FF_UPLOAD: return upload_ioctl(udev, cmd, p);
    case UI_BEGIN_FF_ERASE:
    case UI_END_FF_ERASE: return erase_ioctl(udev, cmd, p);
    }
    if (ioc_dir(cmd) == IOC_READ && ioc_type(cmd) == 'U' && ioc_nr(cmd) == UI_GET_SYSNAME_NR) {
        unsigned size = ioc_size(cmd);
        if (udev->state != ui_state::CREATED) return -ENOENT;
        const char* name = dev_name(&udev->dev->dev);
        if (!name) return -ENOENT;
        if (!size) return -EINVAL;
        unsigned len = static_cast<unsigned>(strlen(name)) + 1;
        if (len > size) len = size;
        if (copy_to_user(p, name, len - 1) || put_user('\0', p + len - 1)) return -EFAULT;
        return len;
    }
    return -EINVAL;
}

long uinput_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* udev = static_cast<uinput_device*>(f->private_data);
    int err = mutex_lock_interruptible(&udev->mutex);
    if (err) return err;
    long r = allocate_device(udev);
    if (!r) r = do_ioctl(udev, cmd, arg);
    mutex_unlock(&udev->mutex);
    return r;
}

const file_operations uinput_fops = {
    .read = uinput_read,
    .write = uinput_write,
    .poll = uinput_poll,
    .unlocked_ioctl = uinput_ioctl,
    .open = uinput_open,
    .release = uinput_release,
};

constinit miscdevice uinput_misc = {
    .minor = UINPUT_MINOR,
    .name = UINPUT_NAME,
    .fops = &uinput_fops,
};

int uinput_init() { return misc_register(&uinput_misc); }
device_initcall(uinput_init);

}  // namespace
