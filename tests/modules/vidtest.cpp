// Test capture card: one capture node with a camera and a composite input,
// TV standards, a single brightness control served through the extended
// control slots, and frames produced by read(): a 64x48 grey ramp that
// moves one column per frame, the frame counter in its first four bytes.
//
// Test switches (driver ioctls on the node):
//   VIDTEST_S_NORMS (u64)  the node's standards, for the enumeration checks
//   VIDTEST_UNPLUG         takes the node away as a hot-unplug would; open
//                          files keep it until they close
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-dev.h>

namespace {

constexpr unsigned W = 64, H = 48, FRAME = W * H;
constexpr u32 FMT_GREY = 'G' | 'R' << 8 | 'E' << 16 | 'Y' << 24;
constexpr u32 CID_BRIGHTNESS = 0x00980900, CLASS_USER = 0x00980000;
constexpr unsigned VIDTEST_S_NORMS = vqx2_ioc(4, 192, 8);
constexpr unsigned VIDTEST_UNPLUG = vqx2_ioc(1, 193, 0);

constinit DEFINE_MUTEX(card_lock);  // guards: every field below, and serialises the node's ioctls
vqx2_device card;
video_device vdev;
unsigned cur_input;
u64 cur_std = 0x1000;
s32 brightness = 128;
u32 frame_count;
u8 frame[FRAME];

void fill_name(u8* dst, size_t n, const char* s) { strlcpy(reinterpret_cast<char*>(dst), s, n); }

int querycap(file*, void*, void* arg) {
    auto* c = static_cast<vqx2_capability*>(arg);
    fill_name(c->driver, sizeof c->driver, "vidtest");
    fill_name(c->card, sizeof c->card, "Ulvek test capture");
    fill_name(c->bus_info, sizeof c->bus_info, "platform:vidtest");
    c->device_caps = 0x00000001 | 0x01000000;  // capture, read/write
    c->capabilities = c->device_caps | 0x80000000;
    return 0;
}

int enum_fmt(file*, void*, void* arg) {
    u32* d = static_cast<u32*>(arg);
    if (d[0] != 0) return -EINVAL;
    strlcpy(reinterpret_cast<char*>(&d[3]), "8-bit grey", 32);
    d[11] = FMT_GREY;
    return 0;
}

int fmt(file*, void*, void* arg) {
    u32* p = static_cast<u32*>(arg);
    p[1] = W;
    p[2] = H;
    p[3] = FMT_GREY;
    p[4] = 1;  // progressive
    p[5] = W;
    p[6] = FRAME;
    p[7] = 1;  // a studio colour space
    return 0;
}

int enum_input(file*, void*, void* arg) {
    auto* in = static_cast<vqx2_input*>(arg);
    if (in->index > 1) return -EINVAL;
    if (in->index == 0) {
        fill_name(in->name, sizeof in->name, "Camera");
        in->type = 2;
        in->capabilities &= ~0x4u;  // a camera has no TV standards
    } else {
        fill_name(in->name, sizeof in->name, "Composite");
        in->type = 2;
        in->std = vdev.tvnorms;
    }
    return 0;
}

int g_input(file*, void*, void* arg) {
    *static_cast<u32*>(arg) = cur_input;
    return 0;
}

int s_input(file*, void*, u32 i) {
    if (i > 1) return -EINVAL;
    cur_input = i;
    return 0;
}

int g_std(file*, void*, void* arg) {
    *static_cast<u64*>(arg) = cur_std;
    return 0;
}

int s_std(file*, void*, u64 std) {
    cur_std = std;
    return 0;
}

int querystd(file*, void*, void* arg) {
    *static_cast<u64*>(arg) &= 0x1000;
    return 0;
}

// The one control, reached through the extended slots (the single-control
// ioctls are carried out on them by the core).
int ext_ctrls(void* arg, bool set, bool try_only) {
    auto* c = static_cast<vqx2_ext_controls*>(arg);
    for (u32 i = 0; i < c->count; i++) {
        vqx2_ext_control* e = &c->controls[i];
        if (e->id != CID_BRIGHTNESS) {
            c->error_idx = i;
            return -EINVAL;
        }
        if (set && (e->value < 0 || e->value > 255)) {
            c->error_idx = i;
            return -ERANGE;
        }
    }
    for (u32 i = 0; i < c->count; i++) {
        if (!set)
            c->controls[i].value = brightness;
        else if (!try_only)
            brightness = c->controls[i].value;
    }
    return 0;
}
int g_ext_ctrls(file*, void*, void* arg) { return ext_ctrls(arg, false, false); }
int s_ext_ctrls(file*, void*, void* arg) { return ext_ctrls(arg, true, false); }
int try_ext_ctrls(file*, void*, void* arg) { return ext_ctrls(arg, true, true); }

int queryctrl(file*, void*, void* arg) {
    u32* q = static_cast<u32*>(arg);
    if (q[0] != CID_BRIGHTNESS && q[0] != (CLASS_USER | 0x80000000u)) return -EINVAL;
    q[0] = CID_BRIGHTNESS;
    q[1] = 1;  // integer
    strlcpy(reinterpret_cast<char*>(&q[2]), "Brightness", 32);
    q[10] = 0;
    q[11] = 255;
    q[12] = 1;
    q[13] = 128;
    q[14] = 0x20;  // slider
    return 0;
}

long driver_ioctl(file*, void*, bool, unsigned cmd, void* arg) {
    switch (cmd) {
    case VIDTEST_S_NORMS: vdev.tvnorms = *static_cast<u64*>(arg); return 0;
    case VIDTEST_UNPLUG:
        video_unregister_device(&vdev);
        return 0;
    }
    return -ENOTTY;
}

ssize_t read(file* f, char* buf, size_t count, loff_t*) {
    // One whole frame per read; the card has no queue of its own beyond it.
    if (count < FRAME) return -EINVAL;
    {
        mutex_guard g(&card_lock);
        if (!video_is_registered(&vdev)) return -ENODEV;
        for (unsigned y = 0; y < H; y++)
            for (unsigned x = 0; x < W; x++) frame[y * W + x] = u8((x + frame_count) * 4 + y);
        memcpy(frame, &frame_count, sizeof frame_count);
        frame_count++;
        if (copy_to_user(buf, frame, FRAME)) return -EFAULT;
    }
    (void)f;
    return FRAME;
}

constinit const vqx2_file_ops fops = {
    .owner = THIS_MODULE,
    .read = read,
    .unlocked_ioctl = video_ioctl2,
    .open = vqx2_fh_open,
    .release = vqx2_fh_release,
};

constexpr vqx2_ioctl_ops make_ops() {
    vqx2_ioctl_ops o = {};
    o.vidioc_querycap = querycap;
    o.vidioc_enum_fmt_vid_cap = enum_fmt;
    o.vidioc_g_fmt_vid_cap = fmt;
    o.vidioc_s_fmt_vid_cap = fmt;
    o.vidioc_try_fmt_vid_cap = fmt;
    o.vidioc_enum_input = enum_input;
    o.vidioc_g_input = g_input;
    o.vidioc_s_input = s_input;
    o.vidioc_g_std = g_std;
    o.vidioc_s_std = s_std;
    o.vidioc_querystd = querystd;
    o.vidioc_queryctrl = queryctrl;
    o.vidioc_g_ext_ctrls = g_ext_ctrls;
    o.vidioc_s_ext_ctrls = s_ext_ctrls;
    o.vidioc_try_ext_ctrls = try_ext_ctrls;
    o.vidioc_default = driver_ioctl;
    return o;
}
constinit const vqx2_ioctl_ops ioctl_ops = make_ops();

int __init vidtest_init() {
    strlcpy(card.name, "vidtest", sizeof card.name);
    if (int err = vqx2_device_register(nullptr, &card)) return err;
    strlcpy(vdev.name, "Ulvek test capture", sizeof vdev.name);
    vdev.fops = &fops;
    vdev.ioctl_ops = &ioctl_ops;
    vdev.vqx2_dev = &card;
    vdev.release = video_device_release_empty;
    vdev.lock = &card_lock;
    vdev.tvnorms = 0xb000 | 0xff;
    int err = video_register_device(&vdev, VFL_TYPE_VIDEO, -1);
    if (err) vqx2_device_unregister(&card);
    else pr_info("vidtest: registered %s\n", dev_name(&vdev.dev));
    return err;
}

void vidtest_exit() {
    video_unregister_device(&vdev);
    vqx2_device_unregister(&card);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(vidtest_init);
module_exit(vidtest_exit);
