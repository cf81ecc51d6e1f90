// Test capture card: two capture nodes with a camera and a composite input,
// TV standards, and frames produced by read(): a 64x48 grey ramp that
// moves one column per frame, the frame counter in its first four bytes.
// The first node's controls live in a control handler (integer, menu,
// bitmask, string, button, 64-bit, read-only and volatile controls, a
// cluster and an auto-cluster); the second serves a single brightness
// control through its own extended-control slots. A decoder sub-device
// with controls of its own (saturation, hue) has its own node with events
// and a private ioctl. A third node is a digital-video receiver: one input
// whose timings are the standard modes that fit its capability (640x480 to
// 800x600, progressive), with frames of the chosen mode's size. The card
// has an I2C bus of its own with two sensor chips, whose driver
// (vidtest_sensor.ko) may come before or after the card: the card awaits
// their sub-devices through a notifier (one matched by bus and address,
// one by device name) and logs each binding.
//
// Test switches (driver ioctls on the node):
//   VIDTEST_S_NORMS (u64)  the node's standards, for the enumeration checks
//   VIDTEST_SRC_CHANGE (u32) queues a source-change event with those changes
//   VIDTEST_UNPLUG         takes the node (and on the first node the
//                          decoder too) away as a hot-unplug would; open
//                          files keep them until they close
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/i2c.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-async.h>
#include <ulvek/vqx2-ctrls.h>
#include <ulvek/vqx2-dev.h>
#include <ulvek/vqx2-dv-timings.h>
#include <ulvek/vqx2-subdev.h>

namespace {

constexpr unsigned W = 64, H = 48, FRAME = W * H;
constexpr u32 FMT_GREY = 'G' | 'R' << 8 | 'E' << 16 | 'Y' << 24;
constexpr u32 CID_BRIGHTNESS = 0x00980900, CLASS_USER = 0x00980000;
constexpr unsigned VIDTEST_S_NORMS = vqx2_ioc(4, 192, 8);
constexpr unsigned VIDTEST_UNPLUG = vqx2_ioc(1, 193, 0);
constexpr unsigned VIDTEST_SRC_CHANGE = vqx2_ioc(4, 194, 4);

constinit DEFINE_MUTEX(card_lock);  // guards: every field below, and serialises the node's ioctls
vqx2_device card;
video_device vdev, vdev2, vdev_dv;
vqx2_ctrl_handler hdl;
vqx2_subdev decoder;
vqx2_ctrl_handler decoder_hdl;
constexpr unsigned DECODER_PRIVATE = (6u << 29) | (4u << 16) | ('v' << 8) | 1;
// Driver calls of apply_values, per cluster master; the volatile "Test
// Applies" control reads their sum.
unsigned applies;
vqx2_ctrl* balance[2];
vqx2_ctrl* white[2];
unsigned cur_input;
u64 cur_std = 0x1000;
s32 brightness = 128;
// The card's own control: private ids reach the driver only one at a time.
constexpr u32 CID_CARD_PRIVATE = 0x08000000;
s32 card_private = 5;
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

int enum_input(file* f, void*, void* arg) {
    auto* in = static_cast<vqx2_input*>(arg);
    if (in->index > 1) return -EINVAL;
    if (in->index == 0) {
        fill_name(in->name, sizeof in->name, "Camera");
        in->type = 2;
        in->capabilities &= ~0x4u;  // a camera has no TV standards
    } else {
        fill_name(in->name, sizeof in->name, "Composite");
        in->type = 2;
        in->std = video_devdata(f)->tvnorms;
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
    auto* c = static_cast<vqx2_ext_ctrls_arg*>(arg);
    for (u32 i = 0; i < c->count; i++) {
        vqx2_ext_ctrl_item* e = &c->controls[i];
        if (e->id != CID_BRIGHTNESS && e->id != CID_CARD_PRIVATE) {
            c->error_idx = i;
            return -EINVAL;
        }
        if (set && (e->value < 0 || e->value > 255)) {
            c->error_idx = i;
            return -ERANGE;
        }
    }
    for (u32 i = 0; i < c->count; i++) {
        s32* v = c->controls[i].id == CID_CARD_PRIVATE ? &card_private : &brightness;
        if (!set)
            c->controls[i].value = *v;
        else if (!try_only)
            *v = c->controls[i].value;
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

long driver_ioctl(file* f, void*, bool, unsigned cmd, void* arg) {
    switch (cmd) {
    case VIDTEST_S_NORMS: video_devdata(f)->tvnorms = *static_cast<u64*>(arg); return 0;
    case VIDTEST_SRC_CHANGE: {
        vqx2_event ev = {};
        ev.type = VQX2_EVENT_SOURCE_CHANGE;
        ev.u.changes = *static_cast<u32*>(arg);
        vqx2_event_queue(video_devdata(f), &ev);
        return 0;
    }
    case VIDTEST_UNPLUG:
        if (video_devdata(f) == &vdev) vqx2_device_unregister_subdev(&decoder);
        video_unregister_device(video_devdata(f));
        return 0;
    }
    return -ENOTTY;
}

ssize_t read(file* f, char* buf, size_t count, loff_t*) {
    // One whole frame per read; the card has no queue of its own beyond it.
    if (count < FRAME) return -EINVAL;
    {
        mutex_guard g(&card_lock);
        if (!video_is_registered(video_devdata(f))) return -ENODEV;
        for (unsigned y = 0; y < H; y++)
            for (unsigned x = 0; x < W; x++) frame[y * W + x] = u8((x + frame_count) * 4 + y);
        memcpy(frame, &frame_count, sizeof frame_count);
        frame_count++;
        if (copy_to_user(buf, frame, FRAME)) return -EFAULT;
    }
    return FRAME;
}

int subscribe(vqx2_fh* fh, const void* arg) {
    auto* sub = static_cast<const vqx2_event_subscription*>(arg);
    if (sub->type == VQX2_EVENT_CTRL) return vqx2_ctrl_subscribe_event(fh, sub);
    return vqx2_src_change_event_subscribe(fh, sub);
}

int unsubscribe(vqx2_fh* fh, const void* arg) {
    return vqx2_event_unsubscribe(fh, static_cast<const vqx2_event_subscription*>(arg));
}

constinit const vqx2_file_ops fops = {
    .owner = THIS_MODULE,
    .read = read,
    .poll = vqx2_ctrl_poll,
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
    o.vidioc_subscribe_event = subscribe;
    o.vidioc_unsubscribe_event = unsubscribe;
    o.vidioc_log_status = vqx2_ctrl_log_status;
    o.vidioc_default = driver_ioctl;
    return o;
}
constinit const vqx2_ioctl_ops ioctl_ops = make_ops();

// ---- the digital-video node ----

constexpr unsigned DV_MAX_W = 800;
vqx2_dv_timings dv_cur;  // the chosen mode: set at load

constexpr vqx2_dv_timings_cap make_dv_cap() {
    vqx2_dv_timings_cap c = {};
    c.bt.min_width = 640, c.bt.max_width = DV_MAX_W, c.bt.min_height = 480, c.bt.max_height = 600;
    c.bt.min_pixelclock = 25000000, c.bt.max_pixelclock = 50000000;
    c.bt.standards = VQX2_DV_BT_STD_CEA861 | VQX2_DV_BT_STD_DMT;
    c.bt.capabilities = VQX2_DV_BT_CAP_PROGRESSIVE;
    return c;
}
constinit const vqx2_dv_timings_cap dv_cap = make_dv_cap();

int dv_querycap(file* f, void* fh, void* arg) {
    querycap(f, fh, arg);
    fill_name(static_cast<vqx2_capability*>(arg)->card, 32, "Ulvek test HDMI");
    return 0;
}

int dv_fmt(file* f, void* fh, void* arg) {
    fmt(f, fh, arg);
    u32* p = static_cast<u32*>(arg);
    p[1] = dv_cur.bt.width;
    p[2] = dv_cur.bt.height;
    p[5] = p[1];
    p[6] = p[1] * p[2];
    return 0;
}

int dv_enum_input(file*, void*, void* arg) {
    auto* in = static_cast<vqx2_input*>(arg);
    if (in->index > 0) return -EINVAL;
    fill_name(in->name, sizeof in->name, "HDMI");
    in->type = 2;
    in->capabilities = 0x2;  // digital-video timings
    return 0;
}

int dv_s_input(file*, void*, u32 i) { return i ? -EINVAL : 0; }
int dv_g_input(file*, void*, void* arg) {
    *static_cast<u32*>(arg) = 0;
    return 0;
}

int dv_timings_cap(file*, void*, void* arg) {
    *static_cast<vqx2_dv_timings_cap*>(arg) = dv_cap;
    return 0;
}

int dv_enum(file*, void*, void* arg) {
    return vqx2_enum_dv_timings_cap(static_cast<vqx2_enum_dv_timings*>(arg), &dv_cap, nullptr, nullptr);
}

// Measured timings snap to the standard mode within 0.1 % of the clock.
int dv_s_timings(file*, void*, void* arg) {
    auto* t = static_cast<vqx2_dv_timings*>(arg);
    if (!vqx2_find_dv_timings_cap(t, &dv_cap, static_cast<u32>(t->bt.pixelclock) / 1000, nullptr, nullptr))
        return -EINVAL;
    dv_cur = *t;
    return 0;
}

int dv_g_timings(file*, void*, void* arg) {
    *static_cast<vqx2_dv_timings*>(arg) = dv_cur;
    return 0;
}

// The source on the input sends 640x480 at 60 Hz.
int dv_query_timings(file*, void*, void* arg) {
    *static_cast<vqx2_dv_timings*>(arg) = vqx2_dv_timings_presets[0];
    return 0;
}

ssize_t dv_read(file* f, char* buf, size_t count, loff_t*) {
    const u32 w = dv_cur.bt.width, h = dv_cur.bt.height;
    if (count < w * h) return -EINVAL;
    u8 row[DV_MAX_W];
    mutex_guard g(&card_lock);
    if (!video_is_registered(video_devdata(f))) return -ENODEV;
    for (u32 y = 0; y < h; y++) {
        for (u32 x = 0; x < w; x++) row[x] = u8((x + frame_count) * 4 + y);
        if (!y) memcpy(row, &frame_count, sizeof frame_count);
        if (copy_to_user(buf + y * w, row, w)) return -EFAULT;
    }
    frame_count++;
    return w * h;
}

constinit const vqx2_file_ops dv_fops = {
    .owner = THIS_MODULE,
    .read = dv_read,
    .poll = vqx2_ctrl_poll,
    .unlocked_ioctl = video_ioctl2,
    .open = vqx2_fh_open,
    .release = vqx2_fh_release,
};

// The capture node's table with timings in place of standards, and no
// controls of its own.
constexpr vqx2_ioctl_ops make_dv_ops() {
    vqx2_ioctl_ops o = make_ops();
    o.vidioc_querycap = dv_querycap;
    o.vidioc_g_fmt_vid_cap = o.vidioc_s_fmt_vid_cap = o.vidioc_try_fmt_vid_cap = dv_fmt;
    o.vidioc_enum_input = dv_enum_input;
    o.vidioc_g_input = dv_g_input;
    o.vidioc_s_input = dv_s_input;
    o.vidioc_g_std = o.vidioc_querystd = nullptr;
    o.vidioc_s_std = nullptr;
    o.vidioc_queryctrl = o.vidioc_g_ext_ctrls = o.vidioc_s_ext_ctrls = o.vidioc_try_ext_ctrls = nullptr;
    o.vidioc_dv_timings_cap = dv_timings_cap;
    o.vidioc_enum_dv_timings = dv_enum;
    o.vidioc_s_dv_timings = dv_s_timings;
    o.vidioc_g_dv_timings = dv_g_timings;
    o.vidioc_query_dv_timings = dv_query_timings;
    return o;
}
constinit const vqx2_ioctl_ops dv_ioctl_ops = make_dv_ops();

// ---- the first node's controls ----

constexpr u32 CID_BITMASK = 0x00981901, CID_STRING = 0x00981902, CID_BUTTON = 0x00981903, CID_INT64 = 0x00981904,
              CID_APPLIES = 0x00981905;

int apply_values(vqx2_ctrl*) {
    applies++;
    return 0;
}

int refresh_applies(vqx2_ctrl* c) {
    c->new_int = s32(applies);
    return 0;
}

constinit const vqx2_ctrl_driver_ops ctrl_ops = {nullptr, nullptr, apply_values};
constinit const vqx2_ctrl_driver_ops applies_ops = {refresh_applies, nullptr, nullptr};

vqx2_ctrl_desc custom(u32 id, const char* name, u32 type, s64 min, s64 max, u64 step, s64 def, u32 flags = 0) {
    vqx2_ctrl_desc d = {};
    d.driver_ops = &ctrl_ops;
    d.id = id;
    d.name = name;
    d.type = type;
    d.min = min;
    d.max = max;
    d.step = step;
    d.def = def;
    d.flags = flags;
    return d;
}

int make_controls() {
    if (int err = vqx2_ctrl_handler_init_class(&hdl, 16)) return err;
    vqx2_ctrl_new_std(&hdl, &ctrl_ops, 0x980900, 0, 255, 10, 128);  // brightness
    vqx2_ctrl_new_std(&hdl, &ctrl_ops, 0x980901, 0, 100, 1, 50);    // contrast
    vqx2_ctrl_new_std_menu(&hdl, &ctrl_ops, 0x980918, 3, 1u << 2, 1);  // power line, no 60 Hz
    balance[0] = vqx2_ctrl_new_std(&hdl, &ctrl_ops, 0x98090e, 0, 255, 1, 128);
    balance[1] = vqx2_ctrl_new_std(&hdl, &ctrl_ops, 0x98090f, 0, 255, 1, 128);
    white[0] = vqx2_ctrl_new_std(&hdl, &ctrl_ops, 0x98090c, 0, 1, 1, 1);  // automatic white balance
    white[1] = vqx2_ctrl_new_std(&hdl, &ctrl_ops, 0x98091a, 2800, 6500, 100, 4000);
    vqx2_ctrl_new_std(&hdl, &ctrl_ops, 0x980927, 1, 32, 1, 2);  // read-only by the table
    vqx2_ctrl_desc d = custom(CID_BITMASK, "Test Bitmask", VQX2_CTRL_TYPE_BITMASK, 0, 0x0f, 0, 0x5);
    vqx2_ctrl_new_custom(&hdl, &d, nullptr);
    d = custom(CID_STRING, "Test String", VQX2_CTRL_TYPE_STRING, 2, 10, 1, 0);
    vqx2_ctrl_new_custom(&hdl, &d, nullptr);
    d = custom(CID_BUTTON, "Test Button", VQX2_CTRL_TYPE_BUTTON, 0, 0, 0, 0);
    vqx2_ctrl_new_custom(&hdl, &d, nullptr);
    d = custom(CID_INT64, "Test 64", VQX2_CTRL_TYPE_INTEGER64, -(1ll << 40), 1ll << 40, 1, -3);
    vqx2_ctrl_new_custom(&hdl, &d, nullptr);
    d = custom(CID_APPLIES, "Test Applies", VQX2_CTRL_TYPE_INTEGER, 0, 0x7fffffff, 1, 0,
               VQX2_CTRL_FLAG_READ_ONLY | VQX2_CTRL_FLAG_VOLATILE);
    d.driver_ops = &applies_ops;
    vqx2_ctrl_new_custom(&hdl, &d, nullptr);
    if (hdl.first_error) {
        int err = hdl.first_error;
        vqx2_ctrl_handler_free(&hdl);
        return err;
    }
    vqx2_ctrl_cluster(2, balance);
    vqx2_ctrl_auto_cluster(2, white, 0, false);
    return vqx2_ctrl_handler_setup(&hdl);
}

// ---- the decoder sub-device ----

long decoder_ioctl(vqx2_subdev*, unsigned cmd, void* arg) {
    if (cmd != DECODER_PRIVATE) return -ENOIOCTLCMD;
    (*static_cast<u32*>(arg))++;
    return 0;
}

constexpr vqx2_subdev_core_ops make_core_ops() {
    vqx2_subdev_core_ops o = {};
    o.log_status = vqx2_ctrl_subdev_log_status;
    o.ioctl = decoder_ioctl;
    o.subscribe_event = vqx2_ctrl_subdev_subscribe_event;
    o.unsubscribe_event = vqx2_event_subdev_unsubscribe;
    return o;
}
constinit const vqx2_subdev_core_ops decoder_core = make_core_ops();
constinit const vqx2_subdev_ops decoder_ops = {&decoder_core, nullptr, nullptr, nullptr,
                                               nullptr,       nullptr, nullptr, nullptr};

int add_decoder() {
    if (int err = vqx2_ctrl_handler_init_class(&decoder_hdl, 2)) return err;
    vqx2_ctrl_new_std(&decoder_hdl, &ctrl_ops, 0x980902, 0, 127, 1, 64);    // saturation
    vqx2_ctrl_new_std(&decoder_hdl, &ctrl_ops, 0x980903, -128, 127, 4, 0);  // hue
    int err = decoder_hdl.first_error;
    if (!err) {
        vqx2_subdev_init(&decoder, &decoder_ops);
        strlcpy(decoder.name, "vidtest-decoder", sizeof decoder.name);
        // The card's own component goes with the card: pinning the module
        // for it would keep a card without a parent device from unloading.
        decoder.owner = nullptr;
        decoder.flags = VQX2_SUBDEV_FL_HAS_DEVNODE | VQX2_SUBDEV_FL_HAS_EVENTS;
        decoder.ctrl_handler = &decoder_hdl;
        err = vqx2_device_register_subdev(&card, &decoder);
    }
    if (!err) err = vqx2_device_register_subdev_nodes(&card);
    if (!err) pr_info("vidtest: decoder node %s\n", dev_name(&decoder.devnode->dev));
    return err;
}

int add_node(video_device* v, vqx2_ctrl_handler* h, const vqx2_file_ops* f = &fops,
             const vqx2_ioctl_ops* ops = &ioctl_ops, u64 norms = 0xb000 | 0xff) {
    strlcpy(v->name, f == &fops ? "Ulvek test capture" : "Ulvek test HDMI", sizeof v->name);
    v->fops = f;
    v->ioctl_ops = ops;
    v->vqx2_dev = &card;
    v->release = video_device_release_empty;
    v->lock = &card_lock;
    v->tvnorms = norms;
    v->ctrl_handler = h;
    int err = video_register_device(v, VFL_TYPE_VIDEO, -1);
    if (!err) pr_info("vidtest: registered %s\n", dev_name(&v->dev));
    return err;
}

// ---- the sensor bus and the asynchronous sub-devices ----

// Nothing answers on the bus: the sensors are only named on it.
int sensor_bus_xfer(i2c_adapter*, i2c_segment*, int) { return -ENXIO; }
u32 sensor_bus_functionality(i2c_adapter*) { return FUNC_I2C; }
constinit const i2c_xfer_ops sensor_bus_ops = {.master_xfer = sensor_bus_xfer, .smbus_xfer = nullptr,
                                               .functionality = sensor_bus_functionality};
constinit i2c_adapter sensor_bus;
constinit i2c_client* sensors[2];
constinit char second_name[16];
constinit vqx2_async_match by_address, by_name;
constinit vqx2_async_match* awaited[2] = {&by_address, &by_name};
constinit vqx2_async_notifier sensor_notifier;

int sensor_bound(vqx2_async_notifier*, vqx2_subdev* sd, vqx2_async_match*) {
    pr_info("vidtest: bound %s\n", sd->name);
    return 0;
}
int sensors_complete(vqx2_async_notifier*) {
    pr_info("vidtest: sensors complete\n");
    return 0;
}
void sensor_unbound(vqx2_async_notifier*, vqx2_subdev* sd, vqx2_async_match*) {
    pr_info("vidtest: unbound %.31s\n", sd->name);
}

int add_sensors() {
    sensor_bus.owner = THIS_MODULE;
    sensor_bus.ops = &sensor_bus_ops;
    strlcpy(sensor_bus.name, "vidtest sensors", sizeof sensor_bus.name);
    if (int err = i2c_add_adapter(&sensor_bus)) return err;
    for (int i = 0; i < 2; i++) {
        i2c_board_info info = {};
        strlcpy(info.type, "vidtest-sensor", sizeof info.type);
        info.addr = static_cast<u16>(0x21 + i);
        sensors[i] = i2c_new_device(&sensor_bus, &info);
    }
    by_address.match_kind = VQX2_ASYNC_MATCH_I2C;
    by_address.match.i2c.adapter_id = sensor_bus.number;
    by_address.match.i2c.address = 0x21;
    snprintf(second_name, sizeof second_name, "%d-%04x", sensor_bus.number, 0x22);
    by_name.match_kind = VQX2_ASYNC_MATCH_DEVNAME;
    by_name.match.device_name.name = second_name;
    sensor_notifier.wanted_count = 2;
    sensor_notifier.subdevs = awaited;
    sensor_notifier.on_bound = sensor_bound;
    sensor_notifier.on_complete = sensors_complete;
    sensor_notifier.on_unbind = sensor_unbound;
    pr_info("vidtest: sensor bus i2c-%d\n", sensor_bus.number);
    return vqx2_async_notifier_register(&card, &sensor_notifier);
}

// The notifier first: its sub-devices are unbound and their chips probed
// again, then the chips and the bus go.
void remove_sensors() {
    vqx2_async_notifier_unregister(&sensor_notifier);
    for (i2c_client*& c : sensors) {
        if (c) i2c_unregister_device(c);
        c = nullptr;
    }
    if (sensor_bus.ops) i2c_del_adapter(&sensor_bus);
    sensor_bus.ops = nullptr;
}

int __init vidtest_init() {
    strlcpy(card.name, "vidtest", sizeof card.name);
    dv_cur = vqx2_dv_timings_presets[0];
    if (int err = vqx2_device_register(nullptr, &card)) return err;
    int err = make_controls();
    if (!err) err = add_node(&vdev, &hdl);
    if (!err) err = add_node(&vdev2, nullptr);
    if (!err) err = add_node(&vdev_dv, nullptr, &dv_fops, &dv_ioctl_ops, 0);
    if (!err) err = add_decoder();
    if (!err) err = add_sensors();
    if (err) {
        remove_sensors();
        video_unregister_device(&vdev);
        video_unregister_device(&vdev2);
        video_unregister_device(&vdev_dv);
        vqx2_device_unregister(&card);
        vqx2_ctrl_handler_free(&hdl);
        vqx2_ctrl_handler_free(&decoder_hdl);
    }
    return err;
}

void vidtest_exit() {
    remove_sensors();
    video_unregister_device(&vdev);
    video_unregister_device(&vdev2);
    video_unregister_device(&vdev_dv);
    vqx2_device_unregister(&card);
    vqx2_ctrl_handler_free(&hdl);
    vqx2_ctrl_handler_free(&decoder_hdl);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(vidtest_init);
module_exit(vidtest_exit);
