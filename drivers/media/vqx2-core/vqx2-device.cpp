// The device record a driver hangs its nodes on, and per-file handles.
#include <ulvek/bug.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/i2c.h>
#include <ulvek/module.h>
#include <ulvek/spi.h>
#include <ulvek/vqx2-ctrls.h>
#include <ulvek/vqx2-dev.h>
#include <ulvek/vqx2-subdev.h>

int vqx2_device_register(device* dev, vqx2_device* v) {
    if (!v) return -EINVAL;
    INIT_LIST_HEAD(&v->subdevs);
    spin_lock_init(&v->lock);
    mutex_init(&v->ioctl_lock);
    vqx2_prio_init(&v->prio);
    atomic_set(&v->ref, 1);
    if (dev) get_device(dev);
    v->dev = dev;
    if (!dev) {
        if (WARN_ON(!v->name[0])) return -EINVAL;
        return 0;
    }
    if (!v->name[0] && dev->driver)
        snprintf(v->name, sizeof v->name, "%s %s", dev->driver->name, dev_name(dev));
    if (!dev_get_drvdata(dev)) dev_set_drvdata(dev, v);
    return 0;
}
EXPORT_SYMBOL(vqx2_device_register);

int vqx2_device_set_name(vqx2_device* v, const char* basename, atomic_t* instance) {
    int num = atomic_inc_return(instance) - 1;
    size_t len = strlen(basename);
    if (len && isdigit(basename[len - 1]))
        snprintf(v->name, sizeof v->name, "%s-%d", basename, num);
    else
        snprintf(v->name, sizeof v->name, "%s%d", basename, num);
    return num;
}
EXPORT_SYMBOL(vqx2_device_set_name);

void vqx2_device_disconnect(vqx2_device* v) {
    if (!v->dev) return;
    if (dev_get_drvdata(v->dev) == v) dev_set_drvdata(v->dev, nullptr);
    put_device(v->dev);
    v->dev = nullptr;
}
EXPORT_SYMBOL(vqx2_device_disconnect);

void vqx2_device_unregister(vqx2_device* v) {
    if (!v || !v->name[0]) return;
    vqx2_device_disconnect(v);
    for (list_link *l = v->subdevs.next, *n = l->next; l != &v->subdevs; l = n, n = l->next) {
        vqx2_subdev* sd = list_entry(l, vqx2_subdev, list);
        vqx2_device_unregister_subdev(sd);
        if ((sd->flags & VQX2_SUBDEV_FL_IS_I2C) && sd->dev_priv)
            i2c_unregister_device(static_cast<i2c_client*>(sd->dev_priv));
        else if ((sd->flags & VQX2_SUBDEV_FL_IS_SPI) && sd->dev_priv)
            spi_unregister_device(static_cast<spi_device*>(sd->dev_priv));
    }
    v->name[0] = '\0';
}
EXPORT_SYMBOL(vqx2_device_unregister);

int vqx2_device_put(vqx2_device* v) {
    if (!atomic_dec_and_test(&v->ref)) return 0;
    if (v->release) v->release(v);
    return 1;
}
EXPORT_SYMBOL(vqx2_device_put);

// ---- sub-devices ----

int vqx2_device_register_subdev(vqx2_device* v, vqx2_subdev* sd) {
    if (!v || !sd || !sd->name[0]) return -EINVAL;
    // A sub-device is listed once; a second registration is refused.
    if (WARN_ON(sd->vqx2_dev)) return -EINVAL;
    sd->owner_vqx2_dev = v->dev && v->dev->driver && v->dev->driver->owner == sd->owner;
    if (!sd->owner_vqx2_dev && !try_module_get(sd->owner)) return -ENODEV;
    sd->vqx2_dev = v;
    int err = 0;
    if (sd->internal_ops && sd->internal_ops->registered) err = sd->internal_ops->registered(sd);
    if (!err) {
        err = vqx2_ctrl_add_handler(v->ctrl_handler, sd->ctrl_handler, nullptr);
        if (err && sd->internal_ops && sd->internal_ops->unregistered) sd->internal_ops->unregistered(sd);
    }
    if (err) {
        if (!sd->owner_vqx2_dev) module_put(sd->owner);
        sd->vqx2_dev = nullptr;
        return err;
    }
    spin_lock(&v->lock);
    list_add_tail(&sd->list, &v->subdevs);
    spin_unlock(&v->lock);
    return 0;
}
EXPORT_SYMBOL(vqx2_device_register_subdev);

void vqx2_device_unregister_subdev(vqx2_subdev* sd) {
    if (!sd || !sd->vqx2_dev) return;
    vqx2_device* v = sd->vqx2_dev;
    spin_lock(&v->lock);
    list_del_init(&sd->list);
    spin_unlock(&v->lock);
    if (sd->internal_ops && sd->internal_ops->unregistered) sd->internal_ops->unregistered(sd);
    sd->vqx2_dev = nullptr;
    video_unregister_device(sd->devnode);
    if (!sd->owner_vqx2_dev) module_put(sd->owner);
}
EXPORT_SYMBOL(vqx2_device_unregister_subdev);

extern "C" void vqx2_device_release_subdev_node(video_device* vdev) {
    auto* sd = static_cast<vqx2_subdev*>(video_get_drvdata(vdev));
    sd->devnode = nullptr;
    kfree(vdev);
}
EXPORT_SYMBOL(vqx2_device_release_subdev_node);

int vqx2_device_register_subdev_nodes(vqx2_device* v) {
    int err = 0;
    for (list_link* l = v->subdevs.next; l != &v->subdevs; l = l->next) {
        vqx2_subdev* sd = list_entry(l, vqx2_subdev, list);
        if (!(sd->flags & VQX2_SUBDEV_FL_HAS_DEVNODE)) continue;
        video_device* vdev = video_device_alloc();
        if (!vdev) {
            err = -ENOMEM;
            goto clean_up;
        }
        video_set_drvdata(vdev, sd);
        strlcpy(vdev->name, sd->name, sizeof vdev->name);
        vdev->vqx2_dev = v;
        vdev->fops = &vqx2_subdev_fops;
        vdev->release = vqx2_device_release_subdev_node;
        vdev->ctrl_handler = sd->ctrl_handler;
        err = __video_register_device(vdev, VFL_TYPE_SUBDEV, -1, 1, sd->owner);
        if (err < 0) {
            kfree(vdev);
            goto clean_up;
        }
        sd->devnode = vdev;
    }
    return 0;
clean_up:
    for (list_link* l = v->subdevs.next; l != &v->subdevs; l = l->next) {
        vqx2_subdev* sd = list_entry(l, vqx2_subdev, list);
        if (!sd->devnode) break;
        video_unregister_device(sd->devnode);
    }
    return err;
}
EXPORT_SYMBOL(vqx2_device_register_subdev_nodes);

// ---- handles ----

void vqx2_fh_init(vqx2_fh* fh, video_device* vdev) {
    fh->vdev = vdev;
    fh->ctrl_handler = vdev->ctrl_handler;
    INIT_LIST_HEAD(&fh->list);
    set_bit(VQX2_FL_USES_FH, &vdev->flags);
    // The core's priority handling serves every node with handles.
    set_bit(VIDIOC_G_PRIORITY_NR, vdev->valid_ioctls);
    set_bit(VIDIOC_S_PRIORITY_NR, vdev->valid_ioctls);
    fh->prio = VQX2_PRIORITY_UNSET;
    init_waitqueue_head(&fh->wait);
    INIT_LIST_HEAD(&fh->available);
    INIT_LIST_HEAD(&fh->subscribed);
    mutex_init(&fh->subscribe_lock);
    fh->navailable = 0;
    fh->sequence = ~0u;
}
EXPORT_SYMBOL(vqx2_fh_init);

void vqx2_fh_add(vqx2_fh* fh) {
    vqx2_prio_open(fh->vdev->prio, &fh->prio);
    unsigned long flags;
    spin_lock_irqsave(&fh->vdev->fh_lock, flags);
    list_add(&fh->list, &fh->vdev->fh_list);
    spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
}
EXPORT_SYMBOL(vqx2_fh_add);

void vqx2_fh_del(vqx2_fh* fh) {
    unsigned long flags;
    spin_lock_irqsave(&fh->vdev->fh_lock, flags);
    list_del_init(&fh->list);
    spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
    vqx2_prio_close(fh->vdev->prio, fh->prio);
}
EXPORT_SYMBOL(vqx2_fh_del);

void vqx2_fh_exit(vqx2_fh* fh) {
    if (!fh->vdev) return;
    vqx2_event_unsubscribe_all(fh);
    fh->vdev = nullptr;
}
EXPORT_SYMBOL(vqx2_fh_exit);

int vqx2_fh_open(file* f) {
    auto* fh = static_cast<vqx2_fh*>(kzalloc(sizeof(vqx2_fh), GFP_KERNEL));
    f->private_data = fh;
    if (!fh) return -ENOMEM;
    vqx2_fh_init(fh, video_devdata(f));
    vqx2_fh_add(fh);
    return 0;
}
EXPORT_SYMBOL(vqx2_fh_open);

int vqx2_fh_release(file* f) {
    auto* fh = static_cast<vqx2_fh*>(f->private_data);
    if (fh) {
        vqx2_fh_del(fh);
        vqx2_fh_exit(fh);
        kfree(fh);
    }
    return 0;
}
EXPORT_SYMBOL(vqx2_fh_release);

int vqx2_fh_is_singular(vqx2_fh* fh) {
    if (!fh || !fh->vdev) return 0;
    unsigned long flags;
    spin_lock_irqsave(&fh->vdev->fh_lock, flags);
    bool one = list_is_singular(&fh->list);
    spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
    return one;
}
EXPORT_SYMBOL(vqx2_fh_is_singular);
