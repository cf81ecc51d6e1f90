// Sub-device records and the file operations of sub-device nodes: controls,
// events and the component's private ioctls, without the core's lock.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-ctrls.h>
#include <ulvek/vqx2-subdev.h>

namespace {

vqx2_subdev* subdev_of(file* f) { return static_cast<vqx2_subdev*>(video_get_drvdata(video_devdata(f))); }

const vqx2_subdev_core_ops* core_of(vqx2_subdev* sd) { return sd->ops ? sd->ops->core : nullptr; }

void drop_handle(vqx2_fh* fh) {
    vqx2_fh_del(fh);
    vqx2_fh_exit(fh);
    kfree(fh);
}

int subdev_open(file* f) {
    video_device* vdev = video_devdata(f);
    vqx2_subdev* sd = subdev_of(f);
    auto* fh = static_cast<vqx2_fh*>(kzalloc(sizeof(vqx2_fh), GFP_KERNEL));
    if (!fh) return -ENOMEM;
    vqx2_fh_init(fh, vdev);
    vqx2_fh_add(fh);
    f->private_data = fh;
    if (sd->internal_ops && sd->internal_ops->open) {
        int err = sd->internal_ops->open(sd, fh);
        if (err < 0) {
            drop_handle(fh);
            f->private_data = nullptr;
            return err;
        }
    }
    return 0;
}

int subdev_close(file* f) {
    vqx2_subdev* sd = subdev_of(f);
    auto* fh = static_cast<vqx2_fh*>(f->private_data);
    if (sd->internal_ops && sd->internal_ops->close) sd->internal_ops->close(sd, fh);
    drop_handle(fh);
    f->private_data = nullptr;
    return 0;
}

long subdev_do_ioctl(file* f, unsigned cmd, void* arg) {
    vqx2_subdev* sd = subdev_of(f);
    auto* fh = static_cast<vqx2_fh*>(f->private_data);
    vqx2_ctrl_handler* h = fh->ctrl_handler;
    const vqx2_subdev_core_ops* core = core_of(sd);
    switch (cmd) {
    case 0xc0445624: return vqx2_queryctrl(h, static_cast<vqx2_qctrl_arg*>(arg));
    case 0xc0e85667: return vqx2_query_ext_ctrl(h, static_cast<vqx2_qextctrl_arg*>(arg));
    case 0xc02c5625: return vqx2_querymenu(h, static_cast<vqx2_qmenu_arg*>(arg));
    case 0xc008561b: return vqx2_g_ctrl(h, static_cast<vqx2_ctrl_arg*>(arg));
    case 0xc008561c: return vqx2_s_ctrl(fh, h, static_cast<vqx2_ctrl_arg*>(arg));
    case 0xc0185647: return vqx2_g_ext_ctrls(h, static_cast<vqx2_ext_ctrls_arg*>(arg));
    case 0xc0185648: return vqx2_s_ext_ctrls(fh, h, static_cast<vqx2_ext_ctrls_arg*>(arg));
    case 0xc0185649: return vqx2_try_ext_ctrls(h, static_cast<vqx2_ext_ctrls_arg*>(arg));
    case 0x40805659:
        if (!(sd->flags & VQX2_SUBDEV_FL_HAS_EVENTS)) return -ENOIOCTLCMD;
        return vqx2_event_dequeue(fh, static_cast<vqx2_event*>(arg), f->f_flags & 0x80);
    case 0x8020565a:
        if (!core || !core->subscribe_event) return -ENOIOCTLCMD;
        return core->subscribe_event(sd, fh, static_cast<vqx2_event_subscription*>(arg));
    case 0x8020565b:
        if (!core || !core->unsubscribe_event) return -ENOIOCTLCMD;
        return core->unsubscribe_event(sd, fh, static_cast<vqx2_event_subscription*>(arg));
    case 0x20005646: {
        pr_info("%s: =================  START STATUS  =================\n", sd->name);
        long ret = core && core->log_status ? core->log_status(sd) : -ENOIOCTLCMD;
        pr_info("%s: ==================  END STATUS  ==================\n", sd->name);
        return ret;
    }
    }
    if (!core || !core->ioctl) return -ENOIOCTLCMD;
    return core->ioctl(sd, cmd, arg);
}

long subdev_ioctl(file* f, unsigned cmd, unsigned long arg) { return video_usercopy(f, cmd, arg, subdev_do_ioctl); }

unsigned subdev_poll(file* f, poll_wait_table* wait) {
    vqx2_subdev* sd = subdev_of(f);
    auto* fh = static_cast<vqx2_fh*>(f->private_data);
    if (!(sd->flags & VQX2_SUBDEV_FL_HAS_EVENTS)) return POLLERR;
    poll_wait(f, &fh->wait, wait);
    return vqx2_event_pending(fh) ? POLLPRI : 0;
}

}  // namespace

constinit const vqx2_file_ops vqx2_subdev_fops = {
    .owner = nullptr,
    .poll = subdev_poll,
    .unlocked_ioctl = subdev_ioctl,
    .open = subdev_open,
    .release = subdev_close,
};

void vqx2_subdev_init(vqx2_subdev* sd, const vqx2_subdev_ops* ops) {
    INIT_LIST_HEAD(&sd->list);
    INIT_LIST_HEAD(&sd->async_link);  // in no asynchronous list yet
    sd->ops = ops;
    sd->vqx2_dev = nullptr;
    sd->flags = 0;
    sd->name[0] = '\0';
    sd->grp_id = 0;
    sd->dev_priv = nullptr;
    sd->host_priv = nullptr;
}
EXPORT_SYMBOL(vqx2_subdev_init);
