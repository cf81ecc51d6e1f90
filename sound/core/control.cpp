// Control elements of a card and the control device file: listing,
// information, values, locks, change events, and the hooks through which
// other components answer their own control-file commands.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fasync.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "core.h"

namespace {

struct ctl_event {
    list_link link;
    snd_ctl_elem_id id;
    unsigned mask;
};

struct ioctl_hook {
    list_link link;
    snd_kctl_ioctl_func_t fn;
};
LIST_HEAD(snd_control_ioctls);
DECLARE_RWSEM(snd_ioctl_rwsem);  // guards: snd_control_ioctls

constexpr unsigned kMaxElements = 1028;

snd_ctl_elem_id element_id(const snd_control* ctl, unsigned k) {
    snd_ctl_elem_id id = ctl->id;
    id.numid += k;
    id.index += k;
    return id;
}

// The element of `ctl` an identifier names.
unsigned element_of(const snd_control* ctl, const snd_ctl_elem_id* id) {
    return id->numid ? id->numid - ctl->id.numid : id->index - ctl->id.index;
}

int find_hole(snd_card* card, unsigned count) {
    for (unsigned iter = 0; iter < 100000; ++iter) {
        if (card->last_numid >= 0xFFFFFFFFu - count) card->last_numid = 0;
        snd_control* hit = nullptr;
        for (list_link* l = card->controls.next; l != &card->controls; l = l->next) {
            snd_control* c = container_of(l, snd_control, link);
            if (c->id.numid < card->last_numid + 1 + count && c->id.numid + c->count > card->last_numid + 1) {
                hit = c;
                break;
            }
        }
        if (!hit) return 0;
        card->last_numid = hit->id.numid + hit->count - 1;
    }
    pr_err("unable to allocate new control numid\n");
    return -ENOMEM;
}

}  // namespace

snd_control* snd_ctl_new1(const snd_control_template* t, void* private_data) {
    if (!t || !t->info) return nullptr;
    unsigned count = t->count ? t->count : 1;
    if (count > kMaxElements) return nullptr;
    auto* ctl = static_cast<snd_control*>(kzalloc(sizeof(snd_control) + count * sizeof(snd_control_element), GFP_KERNEL));
    if (!ctl) {
        pr_err("MAVO: Cannot allocate control instance\n");
        return nullptr;
    }
    ctl->id.iface = t->iface;
    ctl->id.device = t->device;
    ctl->id.subdevice = t->subdevice;
    if (t->name) {
        if (strlcpy(ctl->id.name, t->name, sizeof ctl->id.name) >= sizeof ctl->id.name)
            pr_warn("MAVO: Control name '%s' truncated to '%s'\n", t->name, ctl->id.name);
    }
    ctl->id.index = t->index;
    ctl->count = count;
    unsigned access = t->access ? t->access & 0x10000177u : SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_WRITE;
    for (unsigned k = 0; k < count; ++k) ctl->vd[k] = {nullptr, access};
    ctl->info = t->info;
    ctl->get = t->get;
    ctl->put = t->put;
    ctl->tlv = t->tlv;
    ctl->tlv_callback = t->tlv_callback;
    ctl->private_value = t->private_value;
    ctl->private_data = private_data;
    return ctl;
}
EXPORT_SYMBOL(snd_ctl_new1);

void snd_ctl_free_one(snd_control* ctl) {
    if (!ctl) return;
    if (ctl->private_free) ctl->private_free(ctl);
    kfree(ctl);
}
EXPORT_SYMBOL(snd_ctl_free_one);

snd_control* snd_ctl_find_numid(snd_card* card, unsigned numid) {
    if (!card || !numid) return nullptr;
    for (list_link* l = card->controls.next; l != &card->controls; l = l->next) {
        snd_control* c = container_of(l, snd_control, link);
        if (c->id.numid <= numid && c->id.numid + c->count > numid) return c;
    }
    return nullptr;
}
EXPORT_SYMBOL(snd_ctl_find_numid);

snd_control* snd_ctl_find_id(snd_card* card, const snd_ctl_elem_id* id) {
    if (!card || !id) return nullptr;
    if (id->numid) return snd_ctl_find_numid(card, id->numid);
    for (list_link* l = card->controls.next; l != &card->controls; l = l->next) {
        snd_control* c = container_of(l, snd_control, link);
        if (c->id.iface != id->iface || c->id.device != id->device || c->id.subdevice != id->subdevice) continue;
        if (strncmp(c->id.name, id->name, sizeof c->id.name)) continue;
        if (c->id.index > id->index || c->id.index + c->count <= id->index) continue;
        return c;
    }
    return nullptr;
}
EXPORT_SYMBOL(snd_ctl_find_id);

void snd_ctl_notify(snd_card* card, unsigned mask, const snd_ctl_elem_id* id) {
    if (!card || !id) return;
    unsigned long flags;
    spin_lock_irqsave(&card->control_files_lock, flags);
    card->mixer_change_count++;
    for (list_link* l = card->control_files.next; l != &card->control_files; l = l->next) {
        snd_ctl_file* cf = container_of(l, snd_ctl_file, link);
        if (!cf->subscribed) continue;
        spin_lock(&cf->events_lock);
        ctl_event* ev = nullptr;
        for (list_link* e = cf->events.next; e != &cf->events; e = e->next) {
            ctl_event* q = container_of(e, ctl_event, link);
            if (q->id.numid == id->numid) {
                ev = q;
                break;
            }
        }
        if (ev) {
            ev->mask |= mask;
        } else if ((ev = static_cast<ctl_event*>(kzalloc(sizeof(ctl_event), GFP_ATOMIC)))) {
            ev->id = *id;
            ev->mask = mask;
            list_add_tail(&ev->link, &cf->events);
        } else {
            pr_err("No memory available to allocate event\n");
        }
        wake_up(&cf->change_sleep);
        spin_unlock(&cf->events_lock);
        kill_fasync(&cf->fasync, SIGIO, POLL_IN);
    }
    spin_unlock_irqrestore(&card->control_files_lock, flags);
}
EXPORT_SYMBOL(snd_ctl_notify);

namespace {

enum class add_mode { add, replace, add_on_replace };

void notify_elements(snd_card* card, snd_control* ctl, unsigned mask) {
    for (unsigned k = 0; k < ctl->count; ++k) {
        snd_ctl_elem_id id = element_id(ctl, k);
        snd_ctl_notify(card, mask, &id);
    }
}

// Adding and replacing: the control is freed on every failure.
int add_control(snd_card* card, snd_control* ctl, add_mode mode) {
    if (!ctl) return -EINVAL;
    int err = -EINVAL;
    if (!card || !ctl->info) goto fail;
    if (mode == add_mode::add && u64(ctl->id.index) + ctl->count > 0xFFFFFFFFull) goto fail;
    down_write(&card->controls_rwsem);
    if (snd_control* old = snd_ctl_find_id(card, &ctl->id)) {
        if (mode == add_mode::add) {
            up_write(&card->controls_rwsem);
            pr_err("control %i:%i:%i:%s:%i is already present\n", ctl->id.iface, ctl->id.device,
                   ctl->id.subdevice, ctl->id.name, ctl->id.index);
            err = -EBUSY;
            goto fail;
        }
        if (snd_ctl_remove(card, old) < 0) {
            up_write(&card->controls_rwsem);
            goto fail;
        }
    } else if (mode == add_mode::replace) {
        up_write(&card->controls_rwsem);
        goto fail;
    }
    if (find_hole(card, ctl->count) < 0) {
        up_write(&card->controls_rwsem);
        err = -ENOMEM;
        goto fail;
    }
    list_add_tail(&ctl->link, &card->controls);
    card->control_count += int(ctl->count);
    ctl->id.numid = card->last_numid + 1;
    card->last_numid += ctl->count;
    up_write(&card->controls_rwsem);
    notify_elements(card, ctl, SNDRV_CTL_EVENT_MASK_ADD);
    return 0;
fail:
    snd_ctl_free_one(ctl);
    return err;
}

}  // namespace

int snd_ctl_add(snd_card* card, snd_control* ctl) { return add_control(card, ctl, add_mode::add); }
EXPORT_SYMBOL(snd_ctl_add);

int snd_ctl_replace(snd_card* card, snd_control* ctl, bool add_on_replace) {
    return add_control(card, ctl, add_on_replace ? add_mode::add_on_replace : add_mode::replace);
}
EXPORT_SYMBOL(snd_ctl_replace);

int snd_ctl_remove(snd_card* card, snd_control* ctl) {
    if (!card || !ctl) return -EINVAL;
    list_del(&ctl->link);
    card->control_count -= int(ctl->count);
    notify_elements(card, ctl, SNDRV_CTL_EVENT_MASK_REMOVE);
    snd_ctl_free_one(ctl);
    return 0;
}
EXPORT_SYMBOL(snd_ctl_remove);

int snd_ctl_remove_id(snd_card* card, const snd_ctl_elem_id* id) {
    down_write(&card->controls_rwsem);
    snd_control* ctl = snd_ctl_find_id(card, id);
    int ret = ctl ? snd_ctl_remove(card, ctl) : -ENOENT;
    up_write(&card->controls_rwsem);
    return ret;
}
EXPORT_SYMBOL(snd_ctl_remove_id);

int snd_ctl_rename_id(snd_card* card, const snd_ctl_elem_id* src_id, const snd_ctl_elem_id* dst_id) {
    down_write(&card->controls_rwsem);
    snd_control* ctl = snd_ctl_find_id(card, src_id);
    if (!ctl) {
        up_write(&card->controls_rwsem);
        return -ENOENT;
    }
    ctl->id = *dst_id;
    ctl->id.numid = card->last_numid + 1;
    card->last_numid += ctl->count;
    up_write(&card->controls_rwsem);
    return 0;
}
EXPORT_SYMBOL(snd_ctl_rename_id);

int snd_ctl_activate_id(snd_card* card, const snd_ctl_elem_id* id, int active) {
    down_write(&card->controls_rwsem);
    snd_control* ctl = snd_ctl_find_id(card, id);
    if (!ctl) {
        up_write(&card->controls_rwsem);
        return -ENOENT;
    }
    u32& access = ctl->vd[element_of(ctl, id)].access;
    bool inactive = access & SNDRV_CTL_ELEM_ACCESS_INACTIVE;
    if (inactive == !active) {
        up_write(&card->controls_rwsem);
        return 0;
    }
    access ^= SNDRV_CTL_ELEM_ACCESS_INACTIVE;
    up_write(&card->controls_rwsem);
    snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_INFO, id);
    return 1;
}
EXPORT_SYMBOL(snd_ctl_activate_id);

int snd_ctl_boolean_mono_info(snd_control*, snd_ctl_elem_info* info) {
    info->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
    info->count = 1;
    info->value.integer.min = 0;
    info->value.integer.max = 1;
    return 0;
}
EXPORT_SYMBOL(snd_ctl_boolean_mono_info);

int snd_ctl_boolean_stereo_info(snd_control* ctl, snd_ctl_elem_info* info) {
    snd_ctl_boolean_mono_info(ctl, info);
    info->count = 2;
    return 0;
}
EXPORT_SYMBOL(snd_ctl_boolean_stereo_info);

int snd_ctl_enum_info(snd_ctl_elem_info* info, unsigned channels, unsigned items, const char* const names[]) {
    info->type = SNDRV_CTL_ELEM_TYPE_ENUMERATED;
    info->count = channels;
    info->value.enumerated.items = items;
    if (!items) return 0;
    if (info->value.enumerated.item >= items) info->value.enumerated.item = items - 1;
    const char* name = names[info->value.enumerated.item];
    WARN(strlen(name) >= sizeof info->value.enumerated.name, "MAVO: too long item name '%s'\n", name);
    strlcpy(info->value.enumerated.name, name, sizeof info->value.enumerated.name);
    return 0;
}
EXPORT_SYMBOL(snd_ctl_enum_info);

int snd_ctl_register_ioctl(snd_kctl_ioctl_func_t fcn) {
    auto* h = static_cast<ioctl_hook*>(kzalloc(sizeof(ioctl_hook), GFP_KERNEL));
    if (!h) return -ENOMEM;
    h->fn = fcn;
    down_write(&snd_ioctl_rwsem);
    list_add_tail(&h->link, &snd_control_ioctls);
    up_write(&snd_ioctl_rwsem);
    return 0;
}
EXPORT_SYMBOL(snd_ctl_register_ioctl);

int snd_ctl_unregister_ioctl(snd_kctl_ioctl_func_t fcn) {
    if (!fcn) return -EINVAL;
    down_write(&snd_ioctl_rwsem);
    for (list_link* l = snd_control_ioctls.next; l != &snd_control_ioctls; l = l->next) {
        ioctl_hook* h = container_of(l, ioctl_hook, link);
        if (h->fn == fcn) {
            list_del(&h->link);
            up_write(&snd_ioctl_rwsem);
            kfree(h);
            return 0;
        }
    }
    up_write(&snd_ioctl_rwsem);
    return -EINVAL;
}
EXPORT_SYMBOL(snd_ctl_unregister_ioctl);

int snd_ctl_get_preferred_subdevice(snd_card* card, int type) {
    int sub = -1;
    unsigned long flags;
    spin_lock_irqsave(&card->control_files_lock, flags);
    for (list_link* l = card->control_files.next; l != &card->control_files; l = l->next) {
        snd_ctl_file* cf = container_of(l, snd_ctl_file, link);
        if (cf->pid == current->tgid && cf->preferred_subdevice[type] != -1) {
            sub = cf->preferred_subdevice[type];
            break;
        }
    }
    spin_unlock_irqrestore(&card->control_files_lock, flags);
    return sub;
}
EXPORT_SYMBOL(snd_ctl_get_preferred_subdevice);

namespace {

// ---- the control file ----

int snd_ctl_open(inode* ino, file* f) {
    int err = nonseekable_open(ino, f);
    if (err < 0) return err;
    auto* card = static_cast<snd_card*>(snd_lookup_minor_data(MINOR(ino->i_rdev), SNDRV_DEVICE_TYPE_CONTROL));
    if (!card) return -ENODEV;
    err = snd_card_file_add(card, f);
    if (err < 0) {
        err = -ENODEV;
        goto out;
    }
    if (card->owner && !try_module_get(card->owner)) {
        err = -EFAULT;
        goto out_file;
    }
    {
        auto* cf = static_cast<snd_ctl_file*>(kzalloc(sizeof(snd_ctl_file), GFP_KERNEL));
        if (!cf) {
            if (card->owner) module_put(card->owner);
            err = -ENOMEM;
            goto out_file;
        }
        cf->card = card;
        cf->pid = current->tgid;
        cf->preferred_subdevice[0] = cf->preferred_subdevice[1] = -1;
        init_waitqueue_head(&cf->change_sleep);
        spin_lock_init(&cf->events_lock);
        INIT_LIST_HEAD(&cf->events);
        f->private_data = cf;
        unsigned long flags;
        spin_lock_irqsave(&card->control_files_lock, flags);
        list_add_tail(&cf->link, &card->control_files);
        spin_unlock_irqrestore(&card->control_files_lock, flags);
    }
    put_device(&card->card_device);
    return 0;
out_file:
    ignore_result(snd_card_file_remove(card, f));
out:
    put_device(&card->card_device);
    return err;
}

void free_events(snd_ctl_file* cf) {
    unsigned long flags;
    spin_lock_irqsave(&cf->events_lock, flags);
    while (!list_empty(&cf->events)) {
        ctl_event* ev = container_of(cf->events.next, ctl_event, link);
        list_del(&ev->link);
        kfree(ev);
    }
    spin_unlock_irqrestore(&cf->events_lock, flags);
}

int snd_ctl_release(inode*, file* f) {
    auto* cf = static_cast<snd_ctl_file*>(f->private_data);
    snd_card* card = cf->card;
    unsigned long flags;
    spin_lock_irqsave(&card->control_files_lock, flags);
    list_del(&cf->link);
    spin_unlock_irqrestore(&card->control_files_lock, flags);
    down_write(&card->controls_rwsem);
    for (list_link* l = card->controls.next; l != &card->controls; l = l->next) {
        snd_control* c = container_of(l, snd_control, link);
        for (unsigned k = 0; k < c->count; ++k)
            if (c->vd[k].owner == cf) c->vd[k].owner = nullptr;
    }
    up_write(&card->controls_rwsem);
    free_events(cf);
    ignore_result(fasync_helper(-1, f, 0, &cf->fasync));
    kfree(cf);
    if (card->owner) module_put(card->owner);
    ignore_result(snd_card_file_remove(card, f));
    return 0;
}

struct ctl_event_record {
    s32 type;
    u32 mask;
    snd_ctl_elem_id id;
};
static_assert(sizeof(ctl_event_record) == 72);

ssize_t snd_ctl_read(file* f, char* buf, size_t count, loff_t*) {
    auto* cf = static_cast<snd_ctl_file*>(f->private_data);
    if (!cf || !cf->card) return -ENXIO;
    if (!cf->subscribed) return -EBADFD;
    if (count < sizeof(ctl_event_record)) return -EINVAL;
    ssize_t result = 0;
    unsigned long flags;
    spin_lock_irqsave(&cf->events_lock, flags);
    while (count >= sizeof(ctl_event_record)) {
        while (list_empty(&cf->events)) {
            if ((f->f_flags & O_NONBLOCK) || result > 0) {
                spin_unlock_irqrestore(&cf->events_lock, flags);
                return result > 0 ? result : -EAGAIN;
            }
            spin_unlock_irqrestore(&cf->events_lock, flags);
            int err = wait_event_interruptible(cf->change_sleep, !list_empty(&cf->events) || cf->card->shutting_down);
            if (cf->card->shutting_down) return -ENODEV;
            if (err) return -ERESTARTSYS;
            spin_lock_irqsave(&cf->events_lock, flags);
        }
        ctl_event* ev = container_of(cf->events.next, ctl_event, link);
        ctl_event_record rec = {0, ev->mask, ev->id};
        list_del(&ev->link);
        spin_unlock_irqrestore(&cf->events_lock, flags);
        kfree(ev);
        if (copy_to_user(buf, &rec, sizeof rec)) return result > 0 ? result : -EFAULT;
        buf += sizeof rec;
        count -= sizeof rec;
        result += ssize_t(sizeof rec);
        spin_lock_irqsave(&cf->events_lock, flags);
    }
    spin_unlock_irqrestore(&cf->events_lock, flags);
    return result;
}

int snd_ctl_fasync(int fd, file* f, int on) {
    auto* cf = static_cast<snd_ctl_file*>(f->private_data);
    return fasync_helper(fd, f, on, &cf->fasync);
}

unsigned snd_ctl_poll(file* f, poll_wait_table* wait) {
    auto* cf = static_cast<snd_ctl_file*>(f->private_data);
    if (!cf->subscribed) return 0;
    poll_wait(f, &cf->change_sleep, wait);
    return list_empty(&cf->events) ? 0 : POLLIN | POLLRDNORM;
}

struct card_info_record {
    s32 card;
    s32 pad;
    char id[16];
    char driver[16];
    char name[32];
    char longname[80];
    u8 reserved_[16];
    char mixername[80];
    char components[128];
};
static_assert(sizeof(card_info_record) == 376);

struct elem_list_record {
    u32 offset, space, used, count;
    u32 pids;
    u8 reserved[52];
};
static_assert(sizeof(elem_list_record) == 72);

int elem_list(snd_card* card, void* arg) {
    elem_list_record list;
    if (copy_from_user(&list, arg, sizeof list)) return -EFAULT;
    if (list.space > 16384) return -ENOMEM;
    if (!list.space) {
        down_read(&card->controls_rwsem);
        list.count = u32(card->control_count);
        up_read(&card->controls_rwsem);
        return copy_to_user(arg, &list, sizeof list) ? -EFAULT : 0;
    }
    auto* ids = static_cast<snd_ctl_elem_id*>(vmalloc(list.space * sizeof(snd_ctl_elem_id)));
    if (!ids) return -ENOMEM;
    down_read(&card->controls_rwsem);
    list.count = u32(card->control_count);
    unsigned offset = list.offset, used = 0;
    for (list_link* l = card->controls.next; l != &card->controls && used < list.space; l = l->next) {
        snd_control* c = container_of(l, snd_control, link);
        if (offset >= c->count) {
            offset -= c->count;
            continue;
        }
        for (unsigned k = offset; k < c->count && used < list.space; ++k) ids[used++] = element_id(c, k);
        offset = 0;
    }
    up_read(&card->controls_rwsem);
    list.used = used;
    int err = 0;
    if (used && copy_to_user(reinterpret_cast<void*>(uintptr_t(list.pids)), ids, used * sizeof(snd_ctl_elem_id)))
        err = -EFAULT;
    else if (copy_to_user(arg, &list, sizeof list))
        err = -EFAULT;
    vfree(ids);
    return err;
}

int snd_ctl_elem_info_user(snd_ctl_file* cf, void* arg) {
    snd_card* card = cf->card;
    auto* info = static_cast<snd_ctl_elem_info*>(kzalloc(sizeof(snd_ctl_elem_info), GFP_KERNEL));
    if (!info) return -ENOMEM;
    int result;
    if (copy_from_user(info, arg, sizeof *info)) {
        result = -EFAULT;
        goto out;
    }
    mutex_lock(&card->power_lock);
    result = snd_power_wait(card, 0);
    if (result >= 0) {
        down_read(&card->controls_rwsem);
        snd_control* c = snd_ctl_find_id(card, &info->id);
        if (!c) {
            result = -ENOENT;
        } else {
            // Before the handler, which may fill the identifier too.
            unsigned k = element_of(c, &info->id);
            result = c->info(c, info);
            if (result >= 0) {
                info->id = element_id(c, k);
                info->access = c->vd[k].access;
                info->owner = -1;
                if (c->vd[k].owner) {
                    info->access |= SNDRV_CTL_ELEM_ACCESS_LOCK;
                    if (c->vd[k].owner == cf) info->access |= SNDRV_CTL_ELEM_ACCESS_OWNER;
                    info->owner = c->vd[k].owner->pid;
                }
            }
        }
        up_read(&card->controls_rwsem);
    }
    mutex_unlock(&card->power_lock);
    if (result >= 0 && copy_to_user(arg, info, sizeof *info)) result = -EFAULT;
out:
    kfree(info);
    return result;
}

int elem_rw(snd_ctl_file* cf, void* arg, bool write) {
    snd_card* card = cf->card;
    auto* value = static_cast<snd_ctl_elem_value*>(kzalloc(sizeof(snd_ctl_elem_value), GFP_KERNEL));
    if (!value) return -ENOMEM;
    int result;
    if (copy_from_user(value, arg, sizeof *value)) {
        result = -EFAULT;
        goto out;
    }
    mutex_lock(&card->power_lock);
    result = snd_power_wait(card, 0);
    if (result >= 0) {
        bool changed = false;
        snd_ctl_elem_id id{};
        down_read(&card->controls_rwsem);
        snd_control* c = snd_ctl_find_id(card, &value->id);
        if (!c) {
            result = -ENOENT;
        } else {
            unsigned k = element_of(c, &value->id);
            id = element_id(c, k);
            if (!write && (!(c->vd[k].access & SNDRV_CTL_ELEM_ACCESS_READ) || !c->get)) {
                result = -EPERM;
            } else if (write && (!(c->vd[k].access & SNDRV_CTL_ELEM_ACCESS_WRITE) || !c->put ||
                                 (c->vd[k].owner && c->vd[k].owner != cf))) {
                result = -EPERM;
            } else {
                value->id = id;
                result = write ? c->put(c, value) : c->get(c, value);
                if (write && result > 0) {
                    changed = true;
                    result = 0;
                }
            }
        }
        up_read(&card->controls_rwsem);
        if (changed) snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_VALUE, &id);
    }
    mutex_unlock(&card->power_lock);
    if (result >= 0 && copy_to_user(arg, value, sizeof *value)) result = -EFAULT;
out:
    kfree(value);
    return result;
}

int elem_lock(snd_ctl_file* cf, void* arg, bool lock) {
    snd_ctl_elem_id id;
    if (copy_from_user(&id, arg, sizeof id)) return -EFAULT;
    snd_card* card = cf->card;
    down_write(&card->controls_rwsem);
    snd_control* c = snd_ctl_find_id(card, &id);
    int result;
    if (!c) {
        result = -ENOENT;
    } else {
        snd_control_element& e = c->vd[element_of(c, &id)];
        if (lock) {
            result = e.owner ? -EBUSY : 0;
            if (!e.owner) e.owner = cf;
        } else if (!e.owner) {
            result = -EINVAL;
        } else if (e.owner != cf) {
            result = -EPERM;
        } else {
            e.owner = nullptr;
            result = 0;
        }
    }
    up_write(&card->controls_rwsem);
    return result;
}

int subscribe(snd_ctl_file* cf, int* arg) {
    int sub;
    if (get_user(sub, arg)) return -EFAULT;
    if (sub < 0) return put_user(cf->subscribed, arg) ? -EFAULT : 0;
    if (sub) {
        cf->subscribed = 1;
    } else if (cf->subscribed) {
        free_events(cf);
        cf->subscribed = 0;
    }
    return 0;
}

struct tlv_record {
    u32 numid, length;
};

int snd_ctl_tlv_ioctl(snd_ctl_file* cf, void* arg, int op) {
    tlv_record hdr;
    if (copy_from_user(&hdr, arg, sizeof hdr)) return -EFAULT;
    if (hdr.length < 8) return -EINVAL;
    snd_card* card = cf->card;
    down_read(&card->controls_rwsem);
    snd_control* c = snd_ctl_find_numid(card, hdr.numid);
    int err = 0;
    snd_ctl_elem_id id{};
    bool changed = false;
    if (!c) {
        err = -ENOENT;
    } else {
        const snd_control_element& e = c->vd[hdr.numid - c->id.numid];
        u32 need = op == 0 ? SNDRV_CTL_ELEM_ACCESS_TLV_READ
                 : op > 0  ? SNDRV_CTL_ELEM_ACCESS_TLV_WRITE
                           : SNDRV_CTL_ELEM_ACCESS_TLV_COMMAND;
        if (!c->tlv && !c->tlv_callback) {
            err = -ENXIO;
        } else if (!(e.access & need)) {
            err = -ENXIO;
        } else if (e.access & SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK) {
            if (e.owner && e.owner != cf) {
                err = -EPERM;
            } else if (!c->tlv_callback) {
                err = -ENXIO;
            } else {
                err = c->tlv_callback(c, op, hdr.length, reinterpret_cast<unsigned*>(static_cast<u8*>(arg) + 8));
                if (err > 0) {
                    changed = true;
                    id = c->id;
                    err = 0;
                }
            }
        } else if (op != 0) {
            err = -ENXIO;
        } else if (hdr.length < c->tlv[1] + 8) {
            err = -ENOMEM;
        } else if (copy_to_user(static_cast<u8*>(arg) + 8, c->tlv, c->tlv[1] + 8)) {
            err = -EFAULT;
        }
    }
    up_read(&card->controls_rwsem);
    if (changed) snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_TLV, &id);
    return err;
}

enum : unsigned {
    CTL_PVERSION = 0x40045500, CTL_CARD_INFO = 0x41785501, CTL_ELEM_LIST = 0xC0485510, CTL_ELEM_INFO = 0xC1105511,
    CTL_ELEM_READ = 0xC2C85512, CTL_ELEM_WRITE = 0xC2C85513, CTL_ELEM_LOCK = 0x80405514,
    CTL_ELEM_UNLOCK = 0x80405515, CTL_SUBSCRIBE = 0xC0045516, CTL_ELEM_ADD = 0xC1105517,
    CTL_ELEM_REPLACE = 0xC1105518, CTL_ELEM_REMOVE = 0xC0405519, CTL_TLV_READ = 0xC008551A,
    CTL_TLV_WRITE = 0xC008551B, CTL_TLV_COMMAND = 0xC008551C, CTL_POWER = 0xC00455D0, CTL_POWER_STATE = 0x400455D1,
};

long snd_ctl_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* cf = static_cast<snd_ctl_file*>(f->private_data);
    snd_card* card = cf ? cf->card : nullptr;
    if (!card) return -ENXIO;
    void* argp = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case CTL_PVERSION: return put_user(0x00020007, static_cast<int*>(argp)) ? -EFAULT : 0;
    case CTL_CARD_INFO: {
        auto* info = static_cast<card_info_record*>(kzalloc(sizeof(card_info_record), GFP_KERNEL));
        if (!info) return -ENOMEM;
        down_read(&snd_ioctl_rwsem);
        info->card = card->number;
        strlcpy(info->id, card->id, sizeof info->id);
        strlcpy(info->driver, card->driver, sizeof info->driver);
        strlcpy(info->name, card->short_name, sizeof info->name);
        strlcpy(info->longname, card->long_name, sizeof info->longname);
        strlcpy(info->mixername, card->mixer_name, sizeof info->mixername);
        strlcpy(info->components, card->components, sizeof info->components);
        up_read(&snd_ioctl_rwsem);
        int err = copy_to_user(argp, info, sizeof *info) ? -EFAULT : 0;
        kfree(info);
        return err;
    }
    case CTL_ELEM_LIST: return elem_list(card, argp);
    case CTL_ELEM_INFO: return snd_ctl_elem_info_user(cf, argp);
    case CTL_ELEM_READ: return elem_rw(cf, argp, false);
    case CTL_ELEM_WRITE: return elem_rw(cf, argp, true);
    case CTL_ELEM_LOCK: return elem_lock(cf, argp, true);
    case CTL_ELEM_UNLOCK: return elem_lock(cf, argp, false);
    case CTL_SUBSCRIBE: return subscribe(cf, static_cast<int*>(argp));
    case CTL_ELEM_ADD: return snd_ctl_elem_add_user(cf, argp, false);
    case CTL_ELEM_REPLACE: return snd_ctl_elem_add_user(cf, argp, true);
    case CTL_ELEM_REMOVE: {
        snd_ctl_elem_id id;
        if (copy_from_user(&id, argp, sizeof id)) return -EFAULT;
        return snd_ctl_remove_user_ctl(cf, &id);
    }
    case CTL_TLV_READ: return snd_ctl_tlv_ioctl(cf, argp, 0);
    case CTL_TLV_WRITE: return snd_ctl_tlv_ioctl(cf, argp, 1);
    case CTL_TLV_COMMAND: return snd_ctl_tlv_ioctl(cf, argp, -1);
    case CTL_POWER: return -ENOPROTOOPT;
    case CTL_POWER_STATE: return put_user(card->power_state, static_cast<unsigned*>(argp)) ? -EFAULT : 0;
    default: break;
    }
    down_read(&snd_ioctl_rwsem);
    for (list_link* l = snd_control_ioctls.next; l != &snd_control_ioctls; l = l->next) {
        int err = container_of(l, ioctl_hook, link)->fn(card, cf, cmd, arg);
        if (err != -ENOIOCTLCMD) {
            up_read(&snd_ioctl_rwsem);
            return err;
        }
    }
    up_read(&snd_ioctl_rwsem);
    return -ENOTTY;
}

const file_operations snd_ctl_f_ops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = snd_ctl_read,
    .poll = snd_ctl_poll,
    .unlocked_ioctl = snd_ctl_ioctl,
    .open = snd_ctl_open,
    .release = snd_ctl_release,
    .fasync = snd_ctl_fasync,
};

int snd_ctl_dev_register(snd_device* dev) {
    auto* card = static_cast<snd_card*>(dev->device_data);
    return snd_register_device(SNDRV_DEVICE_TYPE_CONTROL, card, -1, &snd_ctl_f_ops, card, &card->control_device);
}

int snd_ctl_dev_disconnect(snd_device* dev) {
    auto* card = static_cast<snd_card*>(dev->device_data);
    unsigned long flags;
    spin_lock_irqsave(&card->control_files_lock, flags);
    for (list_link* l = card->control_files.next; l != &card->control_files; l = l->next) {
        snd_ctl_file* cf = container_of(l, snd_ctl_file, link);
        wake_up(&cf->change_sleep);
        kill_fasync(&cf->fasync, SIGIO, POLL_ERR);
    }
    spin_unlock_irqrestore(&card->control_files_lock, flags);
    return snd_unregister_device(&card->control_device);
}

int snd_ctl_dev_free(snd_device* dev) {
    auto* card = static_cast<snd_card*>(dev->device_data);
    down_write(&card->controls_rwsem);
    while (!list_empty(&card->controls)) ignore_result(snd_ctl_remove(card, container_of(card->controls.next, snd_control, link)));
    up_write(&card->controls_rwsem);
    put_device(&card->control_device);
    return 0;
}

constexpr snd_device_ops ctl_ops = {snd_ctl_dev_free, snd_ctl_dev_register, snd_ctl_dev_disconnect};

}  // namespace

int snd_ctl_create(snd_card* card) {
    if (!card || card->number < 0 || card->number >= SNDRV_CARDS) return -ENXIO;
    snd_device_initialize(&card->control_device, card);
    int err = dev_set_name(&card->control_device, "controlC%d", card->number);
    if (err >= 0) err = snd_device_new(card, SNDRV_DEV_CONTROL, card, &ctl_ops);
    if (err < 0) put_device(&card->control_device);
    return err;
}
