// Digital-TV adapters and device nodes: adapter numbers, the minors of
// major 212, the "dvb" class and the open that dispatches every node.
#include <asm/uaccess.h>
#include <ulvek/cdev.h>
#include <ulvek/device.h>
#include <ulvek/dvb/dvbdev.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr const char* dnames[] = {"video", "audio", "sec", "frontend", "demux", "dvr", "ca", "net", "osd"};

constinit DEFINE_MUTEX(dvbdev_register_lock);  // guards: dvb_adapter_list, every adapter's device_list
constinit DEFINE_MUTEX(dvbdev_mutex);          // serialises opens of major 212
constinit list_link dvb_adapter_list = LIST_HEAD_INIT(dvb_adapter_list);
constinit rw_semaphore minor_rwsem;  // guards: dvb_minors
constinit dvb_device* dvb_minors[DVB_MAX_MINORS];
constinit class_* dvb_class;
constinit cdev dvb_device_cdev;
constinit int dvbdev_debug;

bool adapter_num_taken(int num) {
    dvb_adapter* a;
    list_for_each_entry(a, &dvb_adapter_list, list_head) if (a->num == num) return true;
    return false;
}

int dvb_device_open(inode* i, file* f) {
    mutex_guard guard(&dvbdev_mutex);
    down_read(&minor_rwsem);
    dvb_device* dev = dvb_minors[iminor(i) % DVB_MAX_MINORS];
    const file_operations* fops = dev && dev->fops ? fops_get(dev->fops) : nullptr;
    if (!fops) {
        up_read(&minor_rwsem);
        return -ENODEV;
    }
    f->private_data = dev;
    replace_fops(f, fops);
    int err = f->f_op->open ? f->f_op->open(i, f) : 0;
    up_read(&minor_rwsem);
    return err;
}

const file_operations dvb_device_fops = {
    .llseek = noop_llseek,
    .open = dvb_device_open,
};

int dvb_uevent(device* dev, kobj_uevent_env* env) {
    auto* d = static_cast<dvb_device*>(dev_get_drvdata(dev));
    if (!d) return 0;
    add_uevent_var(env, "DVB_ADAPTER_NUM=%d", d->adapter->num);
    add_uevent_var(env, "DVB_DEVICE_TYPE=%s", dnames[d->type]);
    add_uevent_var(env, "DVB_DEVICE_NUM=%d", int(d->id));
    return 0;
}

char* dvb_devnode(device* dev, u16*) {
    auto* d = static_cast<dvb_device*>(dev_get_drvdata(dev));
    if (!d) return nullptr;
    return kasprintf(GFP_KERNEL, "dvb/adapter%d/%s%d", d->adapter->num, dnames[d->type], int(d->id));
}

int init_dvbdev() {
    init_rwsem(&minor_rwsem);
    const dev_t dev = MKDEV(DVB_MAJOR, 0);
    int err = register_chrdev_region(dev, DVB_MAX_MINORS, "DVB");
    if (err) {
        pr_err("dvb-core: unable to get major %d\n", DVB_MAJOR);
        return err;
    }
    cdev_init(&dvb_device_cdev, &dvb_device_fops);
    err = cdev_add(&dvb_device_cdev, dev, DVB_MAX_MINORS);
    if (err) {
        pr_err("dvb-core: unable register character device\n");
        unregister_chrdev_region(dev, DVB_MAX_MINORS);
        return err;
    }
    class_* cls = class_create(nullptr, "dvb");
    if (IS_ERR(cls)) {
        cdev_del(&dvb_device_cdev);
        unregister_chrdev_region(dev, DVB_MAX_MINORS);
        return int(PTR_ERR(cls));
    }
    cls->dev_uevent = dvb_uevent;
    cls->devnode = dvb_devnode;
    dvb_class = cls;
    return 0;
}

}  // namespace

module_param_prefixed(dvb_core, dvbdev_debug, dvbdev_debug, int, 0644);
subsys_initcall(init_dvbdev);

int dvb_register_adapter(dvb_adapter* adap, const char* name, ::module* module, ::device* device,
                         const s16* adapter_nums) {
    mutex_guard guard(&dvbdev_register_lock);
    int num = -1;
    for (int i = 0; i < DVB_MAX_ADAPTERS; i++) {
        const int want = adapter_nums[i];
        if (want < 0 || want >= DVB_MAX_ADAPTERS) {
            for (int n = 0; n < DVB_MAX_ADAPTERS; n++)
                if (!adapter_num_taken(n)) {
                    num = n;
                    break;
                }
            break;
        }
        if (!adapter_num_taken(want)) {
            num = want;
            break;
        }
    }
    if (num < 0) return -ENFILE;
    memset(adap, 0, sizeof *adap);
    INIT_LIST_HEAD(&adap->device_list);
    pr_info("DVB: registering new adapter (%s)\n", name);
    adap->num = num;
    adap->name = name;
    adap->module = module;
    adap->device = device;
    mutex_init(&adap->mfe_lock);
    list_add_tail(&adap->list_head, &dvb_adapter_list);
    return num;
}
EXPORT_SYMBOL(dvb_register_adapter);

int dvb_unregister_adapter(dvb_adapter* adap) {
    mutex_guard guard(&dvbdev_register_lock);
    list_del(&adap->list_head);
    return 0;
}
EXPORT_SYMBOL(dvb_unregister_adapter);

int dvb_register_device(dvb_adapter* adap, dvb_device** pdvbdev, const dvb_device* tmpl, void* priv, int type) {
    dvb_device* dvbdev;
    file_operations* fops;
    {
        mutex_guard guard(&dvbdev_register_lock);
        u32 id = 0;
        for (; id < DVB_MAX_MINORS; id++) {
            bool used = false;
            dvb_device* d;
            list_for_each_entry(d, &adap->device_list, list_head) if (d->type == type && d->id == id) used = true;
            if (!used) break;
        }
        if (id == DVB_MAX_MINORS) {
            *pdvbdev = nullptr;
            pr_err("%s: couldn't find free device id\n", "dvb_register_device");
            return -ENFILE;
        }
        dvbdev = static_cast<dvb_device*>(kmalloc(sizeof *dvbdev, GFP_KERNEL));
        fops = static_cast<file_operations*>(kzalloc(sizeof *fops, GFP_KERNEL));
        if (!dvbdev || !fops) {
            kfree(dvbdev);
            kfree(fops);
            *pdvbdev = nullptr;
            return -ENOMEM;
        }
        *dvbdev = *tmpl;
        dvbdev->priv = priv;
        dvbdev->type = type;
        dvbdev->id = id;
        dvbdev->adapter = adap;
        *fops = *tmpl->fops;
        fops->owner = adap->module;
        dvbdev->fops = fops;
        init_waitqueue_head(&dvbdev->wait_queue);
        list_add_tail(&dvbdev->list_head, &adap->device_list);

        down_write(&minor_rwsem);
        int minor = 0;
        while (minor < DVB_MAX_MINORS && dvb_minors[minor]) minor++;
        if (minor == DVB_MAX_MINORS) {
            up_write(&minor_rwsem);
            list_del(&dvbdev->list_head);
            kfree(fops);
            kfree(dvbdev);
            *pdvbdev = nullptr;
            return -EINVAL;
        }
        dvb_minors[minor] = dvbdev;
        dvbdev->minor = minor;
        up_write(&minor_rwsem);
    }
    device* cdev = device_create(dvb_class, adap->device, MKDEV(DVB_MAJOR, dvbdev->minor), dvbdev,
                                 "dvb%d.%s%d", adap->num, dnames[type], int(dvbdev->id));
    if (IS_ERR(cdev)) {
        const long err = PTR_ERR(cdev);
        pr_err("%s: failed to create device dvb%d.%s%d (%ld)\n", "dvb_register_device", adap->num, dnames[type],
               int(dvbdev->id), err);
        // Nothing may reach a node whose registration failed: an open of
        // its minor would find freed memory once the caller gives up.
        {
            mutex_guard guard(&dvbdev_register_lock);
            down_write(&minor_rwsem);
            dvb_minors[dvbdev->minor] = nullptr;
            up_write(&minor_rwsem);
            list_del(&dvbdev->list_head);
        }
        kfree(fops);
        kfree(dvbdev);
        *pdvbdev = nullptr;
        return int(err);
    }
    if (dvbdev_debug)
        pr_debug("DVB: register adapter%d/%s%d @ minor: %i (0x%02x)\n", adap->num, dnames[type], int(dvbdev->id),
                 dvbdev->minor, dvbdev->minor);
    *pdvbdev = dvbdev;
    return 0;
}
EXPORT_SYMBOL(dvb_register_device);

void dvb_unregister_device(dvb_device* dvbdev) {
    if (!dvbdev) return;
    down_write(&minor_rwsem);
    dvb_minors[dvbdev->minor] = nullptr;
    up_write(&minor_rwsem);
    device_destroy(dvb_class, MKDEV(DVB_MAJOR, dvbdev->minor));
    {
        mutex_guard guard(&dvbdev_register_lock);
        list_del(&dvbdev->list_head);
    }
    kfree(const_cast<file_operations*>(dvbdev->fops));
    kfree(dvbdev);
}
EXPORT_SYMBOL(dvb_unregister_device);

int dvb_generic_open(inode*, file* f) {
    auto* dev = static_cast<dvb_device*>(f->private_data);
    if (!dev) return -ENODEV;
    if (!dev->users) return -EBUSY;
    if (dvb_accmode(f) == 0) {
        if (!dev->readers) return -EBUSY;
        dev->readers--;
    } else {
        if (!dev->writers) return -EBUSY;
        dev->writers--;
    }
    dev->users--;
    return 0;
}
EXPORT_SYMBOL(dvb_generic_open);

int dvb_generic_release(inode*, file* f) {
    auto* dev = static_cast<dvb_device*>(f->private_data);
    if (!dev) return -ENODEV;
    if (dvb_accmode(f) == 0)
        dev->readers++;
    else
        dev->writers++;
    dev->users++;
    return 0;
}
EXPORT_SYMBOL(dvb_generic_release);

long dvb_generic_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* dev = static_cast<dvb_device*>(f->private_data);
    if (!dev) return -ENODEV;
    if (!dev->kernel_ioctl) return -EINVAL;
    return dvb_usercopy(f, cmd, arg, dev->kernel_ioctl);
}
EXPORT_SYMBOL(dvb_generic_ioctl);

int dvb_usercopy(file* f, unsigned cmd, unsigned long arg, int (*func)(file* f, unsigned cmd, void* arg)) {
    u8 sbuf[128];
    void* mbuf = nullptr;
    void* parg = nullptr;
    const unsigned dir = dvb_ioc_dir(cmd);
    const unsigned size = dvb_ioc_size(cmd);
    switch (dir) {
    case DVB_IOC_NONE: parg = reinterpret_cast<void*>(arg); break;
    case DVB_IOC_READ:
    case DVB_IOC_WRITE:
    case DVB_IOC_RW:
        if (size <= sizeof sbuf) {
            parg = sbuf;
        } else {
            mbuf = kmalloc(size, GFP_KERNEL);
            if (!mbuf) return -ENOMEM;
            parg = mbuf;
        }
        if (copy_from_user(parg, reinterpret_cast<const void*>(arg), size)) {
            kfree(mbuf);
            return -EFAULT;
        }
        break;
    default: break;
    }
    int err = func(f, cmd, parg);
    if (err == -ENOIOCTLCMD) err = -ENOTTY;
    if (err >= 0 && (dir == DVB_IOC_READ || dir == DVB_IOC_RW) &&
        copy_to_user(reinterpret_cast<void*>(arg), parg, size))
        err = -EFAULT;
    kfree(mbuf);
    return err;
}
EXPORT_SYMBOL(dvb_usercopy);
