// The core's ioctl handlers: checks of the argument against the node,
// what the core itself knows (release, standards, tuner types), reserved
// fields cleared, and older ioctls carried out on newer driver slots.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>

#include <ulvek/vqx2-ctrls.h>

#include "vqx2-ioctl-priv.h"

namespace vqx2 {

namespace {

constexpr u32 PRIV_MAGIC = 0xfeedcafe;
constexpr u32 CAP_EXT_PIX_FORMAT = 0x00200000, CAP_DEVICE_CAPS = 0x80000000;
constexpr u32 IN_CAP_STD = 0x4;
constexpr u32 TUNER_CAP_FREQ_BANDS = 0x400;
constexpr u64 STD_525_60 = 0xf900;
constexpr u32 CTRL_PRIVATE_BASE = 0x08000000, CTRL_CLASS_MASK = 0x0fff0000;
constexpr u32 TUNER_RADIO = 1, TUNER_ANALOG_TV = 2, TUNER_ADC = 4, TUNER_RF = 5;

struct std_entry {
    u64 set;
    const char* name;
};
// Searched in order: groups before their members, so a name stands for the
// widest set it covers.
constexpr std_entry standards[] = {
    {0xb000, "NTSC"},      {0x1000, "NTSC-M"},     {0x2000, "NTSC-M-JP"}, {0x8000, "NTSC-M-KR"},
    {0x4000, "NTSC-443"},  {0xff, "PAL"},          {0x7, "PAL-BG"},       {0x1, "PAL-B"},
    {0x2, "PAL-B1"},       {0x4, "PAL-G"},         {0x8, "PAL-H"},        {0x10, "PAL-I"},
    {0xe0, "PAL-DK"},      {0x20, "PAL-D"},        {0x40, "PAL-D1"},      {0x80, "PAL-K"},
    {0x100, "PAL-M"},      {0x200, "PAL-N"},       {0x400, "PAL-Nc"},     {0x800, "PAL-60"},
    {0xff0000, "SECAM"},   {0x10000, "SECAM-B"},   {0x40000, "SECAM-G"},  {0x80000, "SECAM-H"},
    {0x320000, "SECAM-DK"}, {0x20000, "SECAM-D"},  {0x100000, "SECAM-K"}, {0x200000, "SECAM-K1"},
    {0x400000, "SECAM-L"}, {0x800000, "SECAM-Lc"}, {0x0, "Unknown"},
};
static_assert(ARRAY_SIZE(standards) == 31);

video_device* node(file* f) { return video_devdata(f); }
bool is_rx(const video_device* v) { return v->vfl_dir != VFL_DIR_TX; }
bool is_tx(const video_device* v) { return v->vfl_dir != VFL_DIR_RX; }
bool is_output_type(u32 t) { return t == 2 || t == 3 || t == 5 || t == 7 || t == 8 || t == 10; }
u32 node_tuner_type(const video_device* v) { return v->vfl_type == VFL_TYPE_RADIO ? TUNER_RADIO : TUNER_ANALOG_TV; }

vqx2_fh* handle_of(video_device* v, void* fh) {
    return test_bit(VQX2_FL_USES_FH, &v->flags) ? static_cast<vqx2_fh*>(fh) : nullptr;
}

int check_fmt(file* f, u32 type) {
    video_device* v = node(f);
    const vqx2_ioctl_ops* o = v->ioctl_ops;
    if (!o) return -EINVAL;
    bool vid = v->vfl_type == VFL_TYPE_VIDEO, vbi = v->vfl_type == VFL_TYPE_VBI, sdr = v->vfl_type == VFL_TYPE_SDR;
    bool rx = is_rx(v), tx = is_tx(v), ok = false;
    switch (type) {
    case 1: ok = vid && rx && (o->vidioc_g_fmt_vid_cap || o->vidioc_g_fmt_vid_cap_mplane); break;
    case 2: ok = vid && tx && (o->vidioc_g_fmt_vid_out || o->vidioc_g_fmt_vid_out_mplane); break;
    case 3: ok = vid && rx && o->vidioc_g_fmt_vid_overlay; break;
    case 4: ok = vbi && rx && o->vidioc_g_fmt_vbi_cap; break;
    case 5: ok = vbi && tx && o->vidioc_g_fmt_vbi_out; break;
    case 6: ok = vbi && rx && o->vidioc_g_fmt_sliced_vbi_cap; break;
    case 7: ok = vbi && tx && o->vidioc_g_fmt_sliced_vbi_out; break;
    case 8: ok = vid && tx && o->vidioc_g_fmt_vid_out_overlay; break;
    case 9: ok = vid && rx && o->vidioc_g_fmt_vid_cap_mplane; break;
    case 10: ok = vid && tx && o->vidioc_g_fmt_vid_out_mplane; break;
    case 11: ok = sdr && rx && o->vidioc_g_fmt_sdr_cap; break;
    }
    return ok ? 0 : -EINVAL;
}

// The format slot of a buffer type, with the node rules of check_fmt but
// requiring the type's own slot. which: 0 get, 1 set, 2 try.
vqx2_fn fmt_slot(file* f, u32 type, int which) {
    video_device* v = node(f);
    const vqx2_ioctl_ops* o = v->ioctl_ops;
    bool vid = v->vfl_type == VFL_TYPE_VIDEO, vbi = v->vfl_type == VFL_TYPE_VBI, sdr = v->vfl_type == VFL_TYPE_SDR;
    bool rx = is_rx(v), tx = is_tx(v);
    // Each buffer type's get, set and try slots.
    const vqx2_fn slots[12][3] = {
        {},
        {o->vidioc_g_fmt_vid_cap, o->vidioc_s_fmt_vid_cap, o->vidioc_try_fmt_vid_cap},
        {o->vidioc_g_fmt_vid_out, o->vidioc_s_fmt_vid_out, o->vidioc_try_fmt_vid_out},
        {o->vidioc_g_fmt_vid_overlay, o->vidioc_s_fmt_vid_overlay, o->vidioc_try_fmt_vid_overlay},
        {o->vidioc_g_fmt_vbi_cap, o->vidioc_s_fmt_vbi_cap, o->vidioc_try_fmt_vbi_cap},
        {o->vidioc_g_fmt_vbi_out, o->vidioc_s_fmt_vbi_out, o->vidioc_try_fmt_vbi_out},
        {o->vidioc_g_fmt_sliced_vbi_cap, o->vidioc_s_fmt_sliced_vbi_cap, o->vidioc_try_fmt_sliced_vbi_cap},
        {o->vidioc_g_fmt_sliced_vbi_out, o->vidioc_s_fmt_sliced_vbi_out, o->vidioc_try_fmt_sliced_vbi_out},
        {o->vidioc_g_fmt_vid_out_overlay, o->vidioc_s_fmt_vid_out_overlay, o->vidioc_try_fmt_vid_out_overlay},
        {o->vidioc_g_fmt_vid_cap_mplane, o->vidioc_s_fmt_vid_cap_mplane, o->vidioc_try_fmt_vid_cap_mplane},
        {o->vidioc_g_fmt_vid_out_mplane, o->vidioc_s_fmt_vid_out_mplane, o->vidioc_try_fmt_vid_out_mplane},
        {o->vidioc_g_fmt_sdr_cap, o->vidioc_s_fmt_sdr_cap, o->vidioc_try_fmt_sdr_cap},
    };
    bool ok;
    switch (type) {
    case 1: case 3: case 9: ok = vid && rx; break;
    case 2: case 8: case 10: ok = vid && tx; break;
    case 4: case 6: ok = vbi && rx; break;
    case 5: case 7: ok = vbi && tx; break;
    case 11: ok = sdr && rx; break;
    default: return nullptr;
    }
    return ok ? slots[type][which] : nullptr;
}

// The extended pixel-format fields are valid only with the magic in priv.
void sanitize_format(void* fmt) {
    u32 type = at(fmt, 0);
    if ((type == 1 || type == 2) && at(fmt, 32) != PRIV_MAGIC) {
        at(fmt, 32) = PRIV_MAGIC;
        memset(static_cast<char*>(fmt) + 36, 0, 12);
    }
}

int set_or_try_fmt(file* f, void* fh, void* arg, int which) {
    sanitize_format(arg);
    u32 type = at(arg, 0);
    vqx2_fn slot = fmt_slot(f, type, which);
    if (!slot) return -EINVAL;
    unsigned view;
    switch (type) {
    case 3: case 8: view = 44; break;
    case 6: case 7: view = 116; break;
    case 9: case 10: view = 196; break;
    case 11: view = 36; break;
    default: view = 48; break;
    }
    memset(static_cast<char*>(arg) + view, 0, 204 - view);
    int ret = slot(f, fh, arg);
    if (type == 1 || type == 2) at(arg, 32) = PRIV_MAGIC;
    return ret;
}

bool std_ioctl_valid(video_device* v) { return bit_is_set(v->valid_ioctls, 24); }

// Private controls are reachable only one at a time; every element must be
// of the record's class.
bool check_ext_ctrls(vqx2_ext_ctrls_arg* c) {
    c->reserved[0] = c->reserved[1] = 0;
    for (u32 i = 0; i < c->count; i++) c->controls[i].reserved2[0] = 0;
    if (c->ctrl_class == CTRL_PRIVATE_BASE) return false;
    for (u32 i = 0; i < c->count; i++)
        if ((c->controls[i].id & CTRL_CLASS_MASK) != c->ctrl_class) {
            c->error_idx = i;
            return false;
        }
    return true;
}

// The control handler that serves a call: the handle's own, else the node's.
vqx2_ctrl_handler* handler_for(file* f, void* fh, vqx2_fh** handle) {
    video_device* v = node(f);
    vqx2_fh* h = handle_of(v, fh);
    *handle = nullptr;
    if (h && h->ctrl_handler) {
        *handle = h;
        return h->ctrl_handler;
    }
    return v->ctrl_handler;
}

enum class ext_op { get, set, try_ };

int ext_ctrls(file* f, void* fh, void* arg, vqx2_fn slot, ext_op op) {
    auto* c = static_cast<vqx2_ext_ctrls_arg*>(arg);
    c->error_idx = c->count;
    vqx2_fh* h;
    if (vqx2_ctrl_handler* hdl = handler_for(f, fh, &h)) {
        switch (op) {
        case ext_op::get: return vqx2_g_ext_ctrls(hdl, c);
        case ext_op::set: return vqx2_s_ext_ctrls(h, hdl, c);
        case ext_op::try_: return vqx2_try_ext_ctrls(hdl, c);
        }
    }
    if (!slot) return -ENOTTY;
    return check_ext_ctrls(c) ? slot(f, fh, arg) : -EINVAL;
}

// A single control through the driver's extended slot, as a one-element
// request. It is not held to the extended requests' class rules: private
// controls are reachable one at a time only, and this is that way.
int single_through_ext(file* f, void* fh, vqx2_ctrl_arg* p, vqx2_fn slot, bool get) {
    vqx2_ext_ctrl_item ctrl = {};
    vqx2_ext_ctrls_arg ctrls = {};
    ctrls.ctrl_class = p->id & CTRL_CLASS_MASK;
    ctrls.count = 1;
    ctrls.controls = &ctrl;
    ctrl.id = p->id;
    ctrl.value = p->value;
    int ret = slot(f, fh, &ctrls);
    if (get && !ret) p->value = ctrl.value;
    return ret;
}

}  // namespace

int h_querycap(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    auto* cap = static_cast<vqx2_capability*>(arg);
    cap->version = 0x00040001;
    int ret = ops->vidioc_querycap(f, fh, arg);
    cap->capabilities |= CAP_EXT_PIX_FORMAT;
    WARN_ON(!(cap->capabilities & CAP_DEVICE_CAPS) || !cap->device_caps);
    cap->device_caps |= CAP_EXT_PIX_FORMAT;
    return ret;
}

int h_enum_fmt(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    video_device* v = node(f);
    bool vid = v->vfl_type == VFL_TYPE_VIDEO, sdr = v->vfl_type == VFL_TYPE_SDR;
    bool rx = is_rx(v), tx = is_tx(v);
    vqx2_fn slot = nullptr;
    switch (at(arg, 4)) {
    case 1: if (vid && rx) slot = ops->vidioc_enum_fmt_vid_cap; break;
    case 2: if (vid && tx) slot = ops->vidioc_enum_fmt_vid_out; break;
    case 3: if (vid && rx) slot = ops->vidioc_enum_fmt_vid_overlay; break;
    case 9: if (vid && rx) slot = ops->vidioc_enum_fmt_vid_cap_mplane; break;
    case 10: if (vid && tx) slot = ops->vidioc_enum_fmt_vid_out_mplane; break;
    case 11: if (sdr && rx) slot = ops->vidioc_enum_fmt_sdr_cap; break;
    }
    return slot ? slot(f, fh, arg) : -EINVAL;
}

int h_g_fmt(const vqx2_ioctl_ops*, file* f, void* fh, void* arg) {
    u32 type = at(arg, 0);
    if (type == 3 || type == 8) {
        // The caller's clip list and bitmap stay; the rest of the union is cleared.
        void* clips = at<void*>(arg, 4 + 24);
        u32 clipcount = at(arg, 4 + 28);
        void* bitmap = at<void*>(arg, 4 + 32);
        memset(static_cast<char*>(arg) + 4, 0, 200);
        at<void*>(arg, 4 + 24) = clips;
        at(arg, 4 + 28) = clipcount;
        at<void*>(arg, 4 + 32) = bitmap;
    } else {
        memset(static_cast<char*>(arg) + 4, 0, 200);
    }
    vqx2_fn slot = fmt_slot(f, type, 0);
    if (!slot) return -EINVAL;
    if (type == 1 || type == 2) at(arg, 32) = PRIV_MAGIC;
    int ret = slot(f, fh, arg);
    if (type == 1 || type == 2) at(arg, 32) = PRIV_MAGIC;
    return ret;
}

int h_s_fmt(const vqx2_ioctl_ops*, file* f, void* fh, void* arg) { return set_or_try_fmt(f, fh, arg, 1); }
int h_try_fmt(const vqx2_ioctl_ops*, file* f, void* fh, void* arg) { return set_or_try_fmt(f, fh, arg, 2); }

int h_reqbufs(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (int ret = check_fmt(f, at(arg, 4))) return ret;
    memset(static_cast<char*>(arg) + 12, 0, 8);
    return ops->vidioc_reqbufs(f, fh, arg);
}

static int buf_op(file* f, void* fh, void* arg, vqx2_fn slot) {
    if (int ret = check_fmt(f, at(arg, 4))) return ret;
    return slot(f, fh, arg);
}
int h_querybuf(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return buf_op(f, fh, arg, ops->vidioc_querybuf);
}
int h_qbuf(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) { return buf_op(f, fh, arg, ops->vidioc_qbuf); }
int h_dqbuf(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) { return buf_op(f, fh, arg, ops->vidioc_dqbuf); }
int h_prepare_buf(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return buf_op(f, fh, arg, ops->vidioc_prepare_buf);
}

int h_create_bufs(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    void* fmt = static_cast<char*>(arg) + 12;
    if (int ret = check_fmt(f, at(fmt, 0))) return ret;
    sanitize_format(fmt);
    int ret = ops->vidioc_create_bufs(f, fh, arg);
    if (at(fmt, 0) == 1 || at(fmt, 0) == 2) at(fmt, 32) = PRIV_MAGIC;
    return ret;
}

int h_overlay(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return ops->vidioc_overlay(f, fh, at(arg, 0));
}
int h_streamon(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return ops->vidioc_streamon(f, fh, at(arg, 0));
}
int h_streamoff(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return ops->vidioc_streamoff(f, fh, at(arg, 0));
}
int h_s_input(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) { return ops->vidioc_s_input(f, fh, at(arg, 0)); }
int h_s_output(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return ops->vidioc_s_output(f, fh, at(arg, 0));
}

int h_g_parm(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    u32 type = at(arg, 0);
    if (int ret = check_fmt(f, type)) return ret;
    if (ops->vidioc_g_parm) return ops->vidioc_g_parm(f, fh, arg);
    if (type != 1 && type != 9) return -EINVAL;
    at(arg, 24) = 2;
    u64 std = 0;
    int ret = ops->vidioc_g_std(f, fh, &std);
    if (!ret) vqx2_video_std_frame_period(std, &at<vqx2_fract>(arg, 12));
    return ret;
}

int h_s_parm(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (int ret = check_fmt(f, at(arg, 0))) return ret;
    return ops->vidioc_s_parm(f, fh, arg);
}

int h_s_std(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    video_device* v = node(f);
    u64 norm = at<u64>(arg, 0) & v->tvnorms;
    if (v->tvnorms && !norm) return -EINVAL;
    return ops->vidioc_s_std(f, fh, norm);
}

int h_querystd(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    at<u64>(arg, 0) = node(f)->tvnorms;
    return ops->vidioc_querystd(f, fh, arg);
}

int h_enumstd(const vqx2_ioctl_ops*, file* f, void*, void* arg) {
    video_device* v = node(f);
    auto* p = static_cast<vqx2_standard*>(arg);
    u64 set = v->tvnorms;
    if (!set) return -ENODATA;
    // The index-th entry of the canonical list: the group names are listed
    // beside their members, every other entry takes its bits out.
    unsigned j = 0, i;
    const std_entry* cur = nullptr;
    for (i = 0; i <= p->index && set; i++) {
        while (standards[j].set && (standards[j].set & set) != standards[j].set) j++;
        cur = &standards[j++];
        if (!cur->set) break;
        if (cur->set != 0xff && cur->set != 0xff0000 && cur->set != 0xb000) set &= ~cur->set;
    }
    if (i <= p->index || !cur->set) return -EINVAL;
    return vqx2_video_std_construct(p, cur->set, cur->name);
}

int h_enuminput(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (std_ioctl_valid(node(f))) static_cast<vqx2_input*>(arg)->capabilities |= IN_CAP_STD;
    return ops->vidioc_enum_input(f, fh, arg);
}

int h_enumoutput(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (std_ioctl_valid(node(f))) at(arg, 56) |= IN_CAP_STD;
    return ops->vidioc_enum_output(f, fh, arg);
}

int h_g_tuner(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    at(arg, 36) = node_tuner_type(node(f));
    int ret = ops->vidioc_g_tuner(f, fh, arg);
    if (!ret) at(arg, 40) |= TUNER_CAP_FREQ_BANDS;
    return ret;
}

int h_s_tuner(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    at(arg, 36) = node_tuner_type(node(f));
    return ops->vidioc_s_tuner(f, fh, arg);
}

int h_g_modulator(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    int ret = ops->vidioc_g_modulator(f, fh, arg);
    if (!ret) at(arg, 36) |= TUNER_CAP_FREQ_BANDS;
    return ret;
}

int h_g_frequency(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    video_device* v = node(f);
    at(arg, 4) = v->vfl_type == VFL_TYPE_SDR ? TUNER_ADC : node_tuner_type(v);
    return ops->vidioc_g_frequency(f, fh, arg);
}

static bool band_type_ok(video_device* v, u32 type) {
    if (v->vfl_type == VFL_TYPE_SDR) return type == TUNER_ADC || type == TUNER_RF;
    return type == node_tuner_type(v);
}

int h_s_frequency(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (!band_type_ok(node(f), at(arg, 4))) return -EINVAL;
    return ops->vidioc_s_frequency(f, fh, arg);
}

int h_s_hw_freq_seek(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    video_device* v = node(f);
    if (v->vfl_type == VFL_TYPE_SDR || at(arg, 4) != node_tuner_type(v)) return -EINVAL;
    return ops->vidioc_s_hw_freq_seek(f, fh, arg);
}

int h_enum_freq_bands(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    video_device* v = node(f);
    u32 type = at(arg, 4);
    if (!band_type_ok(v, type)) return -EINVAL;
    if (ops->vidioc_enum_freq_bands) {
        int ret = ops->vidioc_enum_freq_bands(f, fh, arg);
        if (ret != -ENOTTY) return ret;
    }
    if (bit_is_set(v->valid_ioctls, 29)) {
        if (at(arg, 8)) return -EINVAL;
        u32 t[21] = {};
        t[0] = at(arg, 0);
        t[9] = type;
        int ret = ops->vidioc_g_tuner(f, fh, t);
        if (ret) return ret;
        at(arg, 12) = t[10] | TUNER_CAP_FREQ_BANDS;
        at(arg, 16) = t[11];
        at(arg, 20) = t[12];
        at(arg, 24) = type == TUNER_RADIO ? 0x04 : 0x02;
        return 0;
    }
    if (bit_is_set(v->valid_ioctls, 54)) {
        if (type != TUNER_RADIO || at(arg, 8)) return -EINVAL;
        u32 m[17] = {};
        m[0] = at(arg, 0);
        int ret = ops->vidioc_g_modulator(f, fh, m);
        if (ret) return ret;
        at(arg, 12) = m[9] | TUNER_CAP_FREQ_BANDS;
        at(arg, 16) = m[10];
        at(arg, 20) = m[11];
        at(arg, 24) = 0x04;
        return 0;
    }
    return -ENOTTY;
}

int h_g_crop(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (ops->vidioc_g_crop) return ops->vidioc_g_crop(f, fh, arg);
    u32 s[16] = {};
    s[0] = at(arg, 0);
    s[1] = is_output_type(s[0]) ? 0x0100 : 0x0000;
    int ret = ops->vidioc_g_selection(f, fh, s);
    if (!ret) memcpy(static_cast<char*>(arg) + 4, &s[3], 16);
    return ret;
}

int h_s_crop(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (ops->vidioc_s_crop) return ops->vidioc_s_crop(f, fh, arg);
    u32 s[16] = {};
    s[0] = at(arg, 0);
    s[1] = is_output_type(s[0]) ? 0x0100 : 0x0000;
    memcpy(&s[3], static_cast<char*>(arg) + 4, 16);
    return ops->vidioc_s_selection(f, fh, s);
}

int h_cropcap(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (ops->vidioc_g_selection) {
        bool out = is_output_type(at(arg, 0));
        const u32 targets[2][2] = {{0x0002, 4}, {0x0001, 20}};
        for (const auto& t : targets) {
            u32 s[16] = {};
            s[0] = at(arg, 0);
            s[1] = t[0] + (out ? 0x0100 : 0);
            if (int ret = ops->vidioc_g_selection(f, fh, s)) return ret;
            memcpy(static_cast<char*>(arg) + t[1], &s[3], 16);
        }
    }
    at(arg, 36) = 1;
    at(arg, 40) = 1;
    return ops->vidioc_cropcap ? ops->vidioc_cropcap(f, fh, arg) : 0;
}

int h_queryctrl(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    vqx2_fh* h;
    if (vqx2_ctrl_handler* hdl = handler_for(f, fh, &h)) return vqx2_queryctrl(hdl, static_cast<vqx2_qctrl_arg*>(arg));
    return ops->vidioc_queryctrl ? ops->vidioc_queryctrl(f, fh, arg) : -ENOTTY;
}
int h_query_ext_ctrl(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    vqx2_fh* h;
    if (vqx2_ctrl_handler* hdl = handler_for(f, fh, &h))
        return vqx2_query_ext_ctrl(hdl, static_cast<vqx2_qextctrl_arg*>(arg));
    return ops->vidioc_query_ext_ctrl ? ops->vidioc_query_ext_ctrl(f, fh, arg) : -ENOTTY;
}
int h_querymenu(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    vqx2_fh* h;
    if (vqx2_ctrl_handler* hdl = handler_for(f, fh, &h)) return vqx2_querymenu(hdl, static_cast<vqx2_qmenu_arg*>(arg));
    return ops->vidioc_querymenu ? ops->vidioc_querymenu(f, fh, arg) : -ENOTTY;
}

int h_g_ctrl(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    vqx2_fh* h;
    if (vqx2_ctrl_handler* hdl = handler_for(f, fh, &h)) return vqx2_g_ctrl(hdl, static_cast<vqx2_ctrl_arg*>(arg));
    if (ops->vidioc_g_ctrl) return ops->vidioc_g_ctrl(f, fh, arg);
    if (!ops->vidioc_g_ext_ctrls) return -ENOTTY;
    return single_through_ext(f, fh, static_cast<vqx2_ctrl_arg*>(arg), ops->vidioc_g_ext_ctrls, true);
}

int h_s_ctrl(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    vqx2_fh* h;
    if (vqx2_ctrl_handler* hdl = handler_for(f, fh, &h)) return vqx2_s_ctrl(h, hdl, static_cast<vqx2_ctrl_arg*>(arg));
    if (ops->vidioc_s_ctrl) return ops->vidioc_s_ctrl(f, fh, arg);
    if (!ops->vidioc_s_ext_ctrls) return -ENOTTY;
    return single_through_ext(f, fh, static_cast<vqx2_ctrl_arg*>(arg), ops->vidioc_s_ext_ctrls, false);
}

int h_g_ext_ctrls(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return ext_ctrls(f, fh, arg, ops->vidioc_g_ext_ctrls, ext_op::get);
}
int h_s_ext_ctrls(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return ext_ctrls(f, fh, arg, ops->vidioc_s_ext_ctrls, ext_op::set);
}
int h_try_ext_ctrls(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    return ext_ctrls(f, fh, arg, ops->vidioc_try_ext_ctrls, ext_op::try_);
}

int h_g_sliced_vbi_cap(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (int ret = check_fmt(f, at(arg, 100))) return ret;
    memset(arg, 0, 100);
    return ops->vidioc_g_sliced_vbi_cap(f, fh, arg);
}

int h_log_status(const vqx2_ioctl_ops* ops, file* f, void* fh, void*) {
    vqx2_device* d = node(f)->vqx2_dev;
    if (d) pr_info("%s: =================  START STATUS  =================\n", d->name);
    int ret = ops->vidioc_log_status(f, fh);
    if (d) pr_info("%s: ==================  END STATUS  ==================\n", d->name);
    return ret;
}

int h_g_priority(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (ops->vidioc_g_priority) return ops->vidioc_g_priority(f, fh, arg);
    at(arg, 0) = vqx2_prio_max(node(f)->prio);
    return 0;
}

int h_s_priority(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg) {
    if (ops->vidioc_s_priority) return ops->vidioc_s_priority(f, fh, at(arg, 0));
    video_device* v = node(f);
    vqx2_fh* h = handle_of(v, fh);
    // Without the driver's slot this is valid only on nodes with handles.
    if (!h) return -ENOTTY;
    return vqx2_prio_change(v->prio, &h->prio, at(arg, 0));
}

int h_dqevent(const vqx2_ioctl_ops*, file* f, void* fh, void* arg) {
    return vqx2_event_dequeue(static_cast<vqx2_fh*>(fh), static_cast<vqx2_event*>(arg), f->f_flags & 0x80);
}

int h_subscribe_event(const vqx2_ioctl_ops* ops, file*, void* fh, void* arg) {
    return ops->vidioc_subscribe_event(static_cast<vqx2_fh*>(fh), arg);
}
int h_unsubscribe_event(const vqx2_ioctl_ops* ops, file*, void* fh, void* arg) {
    return ops->vidioc_unsubscribe_event(static_cast<vqx2_fh*>(fh), arg);
}

// Register debugging is not built.
int h_dbg_register(const vqx2_ioctl_ops*, file*, void*, void*) { return -ENOTTY; }
int h_dbg_g_chip_info(const vqx2_ioctl_ops*, file*, void*, void*) { return -ENOTTY; }

}  // namespace vqx2

// ---- TV standards and names ----

const char* vqx2_norm_to_name(u64 id) {
    WARN_ON(id >> 32);
    unsigned i = 0;
    while (vqx2::standards[i].set && vqx2::standards[i].set != id) i++;
    return vqx2::standards[i].name;
}
EXPORT_SYMBOL(vqx2_norm_to_name);

void vqx2_video_std_frame_period(u64 id, vqx2_fract* fp) {
    if (id & vqx2::STD_525_60)
        *fp = {1001, 30000};
    else
        *fp = {1, 25};
}
EXPORT_SYMBOL(vqx2_video_std_frame_period);

int vqx2_video_std_construct(vqx2_standard* vs, u64 id, const char* name) {
    vs->id = id;
    vqx2_video_std_frame_period(id, &vs->frameperiod);
    vs->framelines = (id & vqx2::STD_525_60) ? 525 : 625;
    strlcpy(vs->name, name, sizeof vs->name);
    return 0;
}
EXPORT_SYMBOL(vqx2_video_std_construct);

constinit const char* const vqx2_type_names[12] = {
    nullptr,          "vid-cap",        "vid-out",         "vid-overlay",    "vbi-cap",        "vbi-out",
    "sliced-vbi-cap", "sliced-vbi-out", "vid-out-overlay", "vid-cap-mplane", "vid-out-mplane", "sdr-cap",
};
EXPORT_SYMBOL(vqx2_type_names);

constinit const char* const vqx2_field_names[10] = {
    "any", "none", "top", "bottom", "interlaced", "seq-tb", "seq-bt", "alternate", "interlaced-tb", "interlaced-bt",
};
EXPORT_SYMBOL(vqx2_field_names);
