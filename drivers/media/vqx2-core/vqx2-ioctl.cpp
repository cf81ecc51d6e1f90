// Video ioctl dispatch: the table of known ioctls, the valid set of a node,
// the lock of each ioctl, and the copies of arguments (with the arrays some
// of them point to) between user and kernel memory.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "vqx2-ioctl-priv.h"

using namespace vqx2;

namespace {

#define SLOT(name) u16(offsetof(vqx2_ioctl_ops, name) / sizeof(void*))
#define CORE(nr, code, name, flags, fn, pr) {code, (flags) | INFO_FUNC, name, 0, h_##fn, vqx_print_##pr}
#define STD(nr, code, name, flags, slot, pr) {code, (flags) | INFO_STD, name, SLOT(slot), nullptr, vqx_print_##pr}

constexpr vqx2_ioctl_info known[] = {
    CORE(0, 0x40685600, "VIDIOC_QUERYCAP", 0, querycap, querycap),
    CORE(2, 0xc0405602, "VIDIOC_ENUM_FMT", copy_in(8), enum_fmt, fmtdesc),
    CORE(4, 0xc0cc5604, "VIDIOC_G_FMT", 0, g_fmt, format),
    CORE(5, 0xc0cc5605, "VIDIOC_S_FMT", INFO_PRIO, s_fmt, format),
    CORE(8, 0xc0145608, "VIDIOC_REQBUFS", INFO_PRIO | INFO_QUEUE, reqbufs, requestbuffers),
    CORE(9, 0xc0445609, "VIDIOC_QUERYBUF", INFO_QUEUE | copy_in(60), querybuf, buffer),
    STD(10, 0x402c560a, "VIDIOC_G_FBUF", 0, vidioc_g_fbuf, framebuffer),
    STD(11, 0x802c560b, "VIDIOC_S_FBUF", INFO_PRIO, vidioc_s_fbuf, framebuffer),
    CORE(14, 0x8004560e, "VIDIOC_OVERLAY", INFO_PRIO, overlay, u32),
    CORE(15, 0xc044560f, "VIDIOC_QBUF", INFO_QUEUE, qbuf, buffer),
    STD(16, 0xc0405610, "VIDIOC_EXPBUF", INFO_QUEUE | copy_in(16), vidioc_expbuf, exportbuffer),
    CORE(17, 0xc0445611, "VIDIOC_DQBUF", INFO_QUEUE, dqbuf, buffer),
    CORE(18, 0x80045612, "VIDIOC_STREAMON", INFO_PRIO | INFO_QUEUE, streamon, buftype),
    CORE(19, 0x80045613, "VIDIOC_STREAMOFF", INFO_PRIO | INFO_QUEUE, streamoff, buftype),
    CORE(21, 0xc0cc5615, "VIDIOC_G_PARM", copy_in(4), g_parm, streamparm),
    CORE(22, 0xc0cc5616, "VIDIOC_S_PARM", INFO_PRIO, s_parm, streamparm),
    STD(23, 0x40085617, "VIDIOC_G_STD", 0, vidioc_g_std, std),
    CORE(24, 0x80085618, "VIDIOC_S_STD", INFO_PRIO, s_std, std),
    CORE(25, 0xc0485619, "VIDIOC_ENUMSTD", copy_in(4), enumstd, standard),
    CORE(26, 0xc050561a, "VIDIOC_ENUMINPUT", copy_in(4), enuminput, enuminput),
    CORE(27, 0xc008561b, "VIDIOC_G_CTRL", INFO_CTRL | copy_in(4), g_ctrl, control),
    CORE(28, 0xc008561c, "VIDIOC_S_CTRL", INFO_PRIO | INFO_CTRL, s_ctrl, control),
    CORE(29, 0xc054561d, "VIDIOC_G_TUNER", copy_in(4), g_tuner, tuner),
    CORE(30, 0x8054561e, "VIDIOC_S_TUNER", INFO_PRIO, s_tuner, tuner),
    STD(33, 0x40345621, "VIDIOC_G_AUDIO", 0, vidioc_g_audio, audio),
    STD(34, 0x80345622, "VIDIOC_S_AUDIO", INFO_PRIO, vidioc_s_audio, audio),
    CORE(36, 0xc0445624, "VIDIOC_QUERYCTRL", INFO_CTRL | copy_in(4), queryctrl, queryctrl),
    CORE(37, 0xc02c5625, "VIDIOC_QUERYMENU", INFO_CTRL | copy_in(8), querymenu, querymenu),
    STD(38, 0x40045626, "VIDIOC_G_INPUT", 0, vidioc_g_input, u32),
    CORE(39, 0xc0045627, "VIDIOC_S_INPUT", INFO_PRIO, s_input, u32),
    STD(40, 0xc0245628, "VIDIOC_G_EDID", 0, vidioc_g_edid, edid),
    STD(41, 0xc0245629, "VIDIOC_S_EDID", INFO_PRIO, vidioc_s_edid, edid),
    STD(46, 0x4004562e, "VIDIOC_G_OUTPUT", 0, vidioc_g_output, u32),
    CORE(47, 0xc004562f, "VIDIOC_S_OUTPUT", INFO_PRIO, s_output, u32),
    CORE(48, 0xc0485630, "VIDIOC_ENUMOUTPUT", copy_in(4), enumoutput, enumoutput),
    STD(49, 0x40345631, "VIDIOC_G_AUDOUT", 0, vidioc_g_audout, audioout),
    STD(50, 0x80345632, "VIDIOC_S_AUDOUT", INFO_PRIO, vidioc_s_audout, audioout),
    CORE(54, 0xc0445636, "VIDIOC_G_MODULATOR", copy_in(4), g_modulator, modulator),
    STD(55, 0x80445637, "VIDIOC_S_MODULATOR", INFO_PRIO, vidioc_s_modulator, modulator),
    CORE(56, 0xc02c5638, "VIDIOC_G_FREQUENCY", copy_in(4), g_frequency, frequency),
    CORE(57, 0x802c5639, "VIDIOC_S_FREQUENCY", INFO_PRIO, s_frequency, frequency),
    CORE(58, 0xc02c563a, "VIDIOC_CROPCAP", copy_in(4), cropcap, cropcap),
    CORE(59, 0xc014563b, "VIDIOC_G_CROP", copy_in(4), g_crop, crop),
    CORE(60, 0x8014563c, "VIDIOC_S_CROP", INFO_PRIO, s_crop, crop),
    STD(61, 0x408c563d, "VIDIOC_G_JPEGCOMP", 0, vidioc_g_jpegcomp, jpegcompression),
    STD(62, 0x808c563e, "VIDIOC_S_JPEGCOMP", INFO_PRIO, vidioc_s_jpegcomp, jpegcompression),
    CORE(63, 0x4008563f, "VIDIOC_QUERYSTD", 0, querystd, std),
    CORE(64, 0xc0cc5640, "VIDIOC_TRY_FMT", 0, try_fmt, format),
    STD(65, 0xc0345641, "VIDIOC_ENUMAUDIO", copy_in(4), vidioc_enumaudio, audio),
    STD(66, 0xc0345642, "VIDIOC_ENUMAUDOUT", copy_in(4), vidioc_enumaudout, audioout),
    CORE(67, 0x40045643, "VIDIOC_G_PRIORITY", 0, g_priority, u32),
    CORE(68, 0x80045644, "VIDIOC_S_PRIORITY", INFO_PRIO, s_priority, u32),
    CORE(69, 0xc0745645, "VIDIOC_G_SLICED_VBI_CAP", copy_in(104), g_sliced_vbi_cap, sliced_vbi_cap),
    CORE(70, 0x20005646, "VIDIOC_LOG_STATUS", 0, log_status, newline),
    CORE(71, 0xc0185647, "VIDIOC_G_EXT_CTRLS", INFO_CTRL, g_ext_ctrls, ext_controls),
    CORE(72, 0xc0185648, "VIDIOC_S_EXT_CTRLS", INFO_PRIO | INFO_CTRL, s_ext_ctrls, ext_controls),
    CORE(73, 0xc0185649, "VIDIOC_TRY_EXT_CTRLS", INFO_CTRL, try_ext_ctrls, ext_controls),
    STD(74, 0xc02c564a, "VIDIOC_ENUM_FRAMESIZES", copy_in(8), vidioc_enum_framesizes, frmsizeenum),
    STD(75, 0xc034564b, "VIDIOC_ENUM_FRAMEINTERVALS", copy_in(16), vidioc_enum_frameintervals, frmivalenum),
    STD(76, 0x4818564c, "VIDIOC_G_ENC_INDEX", 0, vidioc_g_enc_index, enc_idx),
    STD(77, 0xc028564d, "VIDIOC_ENCODER_CMD", INFO_PRIO | copy_in(8), vidioc_encoder_cmd, encoder_cmd),
    STD(78, 0xc028564e, "VIDIOC_TRY_ENCODER_CMD", copy_in(8), vidioc_try_encoder_cmd, encoder_cmd),
    CORE(79, 0x8038564f, "VIDIOC_DBG_S_REGISTER", 0, dbg_register, dbg_register),
    CORE(80, 0xc0385650, "VIDIOC_DBG_G_REGISTER", 0, dbg_register, dbg_register),
    CORE(82, 0x80305652, "VIDIOC_S_HW_FREQ_SEEK", INFO_PRIO, s_hw_freq_seek, hw_freq_seek),
    STD(87, 0xc0845657, "VIDIOC_S_DV_TIMINGS", INFO_PRIO, vidioc_s_dv_timings, dv_timings),
    STD(88, 0xc0845658, "VIDIOC_G_DV_TIMINGS", 0, vidioc_g_dv_timings, dv_timings),
    CORE(89, 0x40805659, "VIDIOC_DQEVENT", 0, dqevent, event),
    CORE(90, 0x8020565a, "VIDIOC_SUBSCRIBE_EVENT", 0, subscribe_event, event_subscription),
    CORE(91, 0x8020565b, "VIDIOC_UNSUBSCRIBE_EVENT", 0, unsubscribe_event, event_subscription),
    CORE(92, 0xc0f8565c, "VIDIOC_CREATE_BUFS", INFO_PRIO | INFO_QUEUE, create_bufs, create_buffers),
    CORE(93, 0xc044565d, "VIDIOC_PREPARE_BUF", INFO_QUEUE, prepare_buf, buffer),
    STD(94, 0xc040565e, "VIDIOC_G_SELECTION", copy_in(28), vidioc_g_selection, selection),
    STD(95, 0xc040565f, "VIDIOC_S_SELECTION", INFO_PRIO | copy_in(28), vidioc_s_selection, selection),
    STD(96, 0xc0485660, "VIDIOC_DECODER_CMD", INFO_PRIO, vidioc_decoder_cmd, decoder_cmd),
    STD(97, 0xc0485661, "VIDIOC_TRY_DECODER_CMD", 0, vidioc_try_decoder_cmd, decoder_cmd),
    STD(98, 0xc0945662, "VIDIOC_ENUM_DV_TIMINGS", 0, vidioc_enum_dv_timings, enum_dv_timings),
    STD(99, 0x40845663, "VIDIOC_QUERY_DV_TIMINGS", 0, vidioc_query_dv_timings, dv_timings),
    STD(100, 0xc0905664, "VIDIOC_DV_TIMINGS_CAP", copy_in(4), vidioc_dv_timings_cap, dv_timings_cap),
    CORE(101, 0xc0405665, "VIDIOC_ENUM_FREQ_BANDS", 0, enum_freq_bands, freq_band),
    CORE(102, 0xc0c85666, "VIDIOC_DBG_G_CHIP_INFO", copy_in(36), dbg_g_chip_info, dbg_chip_info),
    CORE(103, 0xc0e85667, "VIDIOC_QUERY_EXT_CTRL", INFO_CTRL | copy_in(4), query_ext_ctrl, query_ext_ctrl),
};
static_assert(ARRAY_SIZE(known) == 82);

// Indexed by ioctl number, so dispatch finds an entry without searching.
constexpr ioctl_table make_table() {
    ioctl_table t = {};
    for (const vqx2_ioctl_info& i : known) t.e[ioc_nr(i.ioctl)] = i;
    return t;
}

}  // namespace

namespace vqx2 {
constinit const ioctl_table vqx2_ioctls = make_table();
}

bool vqx2_is_known_ioctl(unsigned cmd) { return ioc_nr(cmd) < IOCTL_COUNT && vqx2_ioctls.e[ioc_nr(cmd)].ioctl == cmd; }
EXPORT_SYMBOL(vqx2_is_known_ioctl);

::mutex* vqx2_ioctl_get_lock(video_device* vdev, unsigned cmd) {
    unsigned nr = ioc_nr(cmd);
    if (nr >= IOCTL_COUNT) return vdev->lock;
    if (bit_is_set(vdev->disable_locking, nr)) return nullptr;
    if (vdev->queue && vdev->queue->lock && (vqx2_ioctls.e[nr].flags & INFO_QUEUE)) return vdev->queue->lock;
    return vdev->lock;
}
EXPORT_SYMBOL(vqx2_ioctl_get_lock);

// ---- the valid set ----

namespace {

constexpr unsigned nr_of(unsigned code) { return ioc_nr(code); }

struct valid_set {
    unsigned long bits[VIDEO_IOCTLS_BITS / 32] = {};
    void set(unsigned nr, bool cond) {
        if (cond) bits[nr / 32] |= 1ul << (nr % 32);
    }
};

}  // namespace

void vqx2_determine_valid_ioctls(video_device* vdev) {
    const vqx2_ioctl_ops* o = vdev->ioctl_ops;
    valid_set v;
    bool vid = vdev->vfl_type == VFL_TYPE_VIDEO, vbi = vdev->vfl_type == VFL_TYPE_VBI;
    bool radio = vdev->vfl_type == VFL_TYPE_RADIO, sdr = vdev->vfl_type == VFL_TYPE_SDR;
    bool rx = vdev->vfl_dir != VFL_DIR_TX, tx = vdev->vfl_dir != VFL_DIR_RX;
    bool c = vdev->ctrl_handler;
#define S(nr, cond) v.set(nr, bool(cond))
    S(0, o->vidioc_querycap);
    S(67, o->vidioc_g_priority);
    S(68, o->vidioc_s_priority);
    S(36, c || o->vidioc_queryctrl);
    S(103, c || o->vidioc_query_ext_ctrl);
    S(37, c || o->vidioc_querymenu);
    S(71, c || o->vidioc_g_ext_ctrls);
    S(72, c || o->vidioc_s_ext_ctrls);
    S(73, c || o->vidioc_try_ext_ctrls);
    S(27, c || o->vidioc_g_ctrl || o->vidioc_g_ext_ctrls);
    S(28, c || o->vidioc_s_ctrl || o->vidioc_s_ext_ctrls);
    S(56, o->vidioc_g_frequency);
    S(57, o->vidioc_s_frequency);
    S(70, o->vidioc_log_status);
    S(91, o->vidioc_unsubscribe_event);
    S(89, o->vidioc_subscribe_event);
    S(90, o->vidioc_subscribe_event);
    S(101, o->vidioc_enum_freq_bands || o->vidioc_g_tuner || o->vidioc_g_modulator);
    if (vid) {
        S(2, (rx && (o->vidioc_enum_fmt_vid_cap || o->vidioc_enum_fmt_vid_cap_mplane ||
                     o->vidioc_enum_fmt_vid_overlay)) ||
                 (tx && (o->vidioc_enum_fmt_vid_out || o->vidioc_enum_fmt_vid_out_mplane)));
        S(4, (rx && (o->vidioc_g_fmt_vid_cap || o->vidioc_g_fmt_vid_cap_mplane || o->vidioc_g_fmt_vid_overlay)) ||
                 (tx && (o->vidioc_g_fmt_vid_out || o->vidioc_g_fmt_vid_out_mplane ||
                         o->vidioc_g_fmt_vid_out_overlay)));
        S(5, (rx && (o->vidioc_s_fmt_vid_cap || o->vidioc_s_fmt_vid_cap_mplane || o->vidioc_s_fmt_vid_overlay)) ||
                 (tx && (o->vidioc_s_fmt_vid_out || o->vidioc_s_fmt_vid_out_mplane ||
                         o->vidioc_s_fmt_vid_out_overlay)));
        S(64, (rx && (o->vidioc_try_fmt_vid_cap || o->vidioc_try_fmt_vid_cap_mplane ||
                      o->vidioc_try_fmt_vid_overlay)) ||
                  (tx && (o->vidioc_try_fmt_vid_out || o->vidioc_try_fmt_vid_out_mplane ||
                          o->vidioc_try_fmt_vid_out_overlay)));
        S(14, o->vidioc_overlay);
        S(10, o->vidioc_g_fbuf);
        S(11, o->vidioc_s_fbuf);
        S(61, o->vidioc_g_jpegcomp);
        S(62, o->vidioc_s_jpegcomp);
        S(76, o->vidioc_g_enc_index);
        S(77, o->vidioc_encoder_cmd);
        S(78, o->vidioc_try_encoder_cmd);
        S(96, o->vidioc_decoder_cmd);
        S(97, o->vidioc_try_decoder_cmd);
        S(74, o->vidioc_enum_framesizes);
        S(75, o->vidioc_enum_frameintervals);
    } else if (vbi) {
        S(4, (rx && (o->vidioc_g_fmt_vbi_cap || o->vidioc_g_fmt_sliced_vbi_cap)) ||
                 (tx && (o->vidioc_g_fmt_vbi_out || o->vidioc_g_fmt_sliced_vbi_out)));
        S(5, (rx && (o->vidioc_s_fmt_vbi_cap || o->vidioc_s_fmt_sliced_vbi_cap)) ||
                 (tx && (o->vidioc_s_fmt_vbi_out || o->vidioc_s_fmt_sliced_vbi_out)));
        S(64, (rx && (o->vidioc_try_fmt_vbi_cap || o->vidioc_try_fmt_sliced_vbi_cap)) ||
                  (tx && (o->vidioc_try_fmt_vbi_out || o->vidioc_try_fmt_sliced_vbi_out)));
        S(69, o->vidioc_g_sliced_vbi_cap);
    } else if (sdr) {
        S(2, o->vidioc_enum_fmt_sdr_cap);
        S(4, o->vidioc_g_fmt_sdr_cap);
        S(5, o->vidioc_s_fmt_sdr_cap);
        S(64, o->vidioc_try_fmt_sdr_cap);
    }
    if (vid || vbi || sdr) {
        S(8, o->vidioc_reqbufs);
        S(9, o->vidioc_querybuf);
        S(15, o->vidioc_qbuf);
        S(16, o->vidioc_expbuf);
        S(17, o->vidioc_dqbuf);
        S(92, o->vidioc_create_bufs);
        S(93, o->vidioc_prepare_buf);
        S(18, o->vidioc_streamon);
        S(19, o->vidioc_streamoff);
    }
    if (vid || vbi) {
        S(25, o->vidioc_s_std);
        S(24, o->vidioc_s_std);
        S(23, o->vidioc_g_std);
        if (rx) {
            S(63, o->vidioc_querystd);
            S(26, o->vidioc_enum_input);
            S(38, o->vidioc_g_input);
            S(39, o->vidioc_s_input);
            S(65, o->vidioc_enumaudio);
            S(33, o->vidioc_g_audio);
            S(34, o->vidioc_s_audio);
            S(99, o->vidioc_query_dv_timings);
            S(41, o->vidioc_s_edid);
        }
        if (tx) {
            S(48, o->vidioc_enum_output);
            S(46, o->vidioc_g_output);
            S(47, o->vidioc_s_output);
            S(66, o->vidioc_enumaudout);
            S(49, o->vidioc_g_audout);
            S(50, o->vidioc_s_audout);
        }
        S(59, o->vidioc_g_crop || o->vidioc_g_selection);
        S(60, o->vidioc_s_crop || o->vidioc_s_selection);
        S(58, o->vidioc_cropcap || o->vidioc_g_selection);
        S(94, o->vidioc_g_selection);
        S(95, o->vidioc_s_selection);
        S(22, o->vidioc_s_parm);
        S(87, o->vidioc_s_dv_timings);
        S(88, o->vidioc_g_dv_timings);
        S(98, o->vidioc_enum_dv_timings);
        S(100, o->vidioc_dv_timings_cap);
        S(40, o->vidioc_g_edid);
        S(21, o->vidioc_g_parm || (vid && o->vidioc_g_std));
    }
    if ((radio || sdr) && tx) {
        S(54, o->vidioc_g_modulator);
        S(55, o->vidioc_s_modulator);
    }
    if (rx) {
        S(29, o->vidioc_g_tuner);
        S(30, o->vidioc_s_tuner);
        S(82, o->vidioc_s_hw_freq_seek);
    }
#undef S
    for (unsigned i = 0; i < VIDEO_IOCTLS_BITS / 32; i++) vdev->valid_ioctls[i] = v.bits[i] & ~vdev->valid_ioctls[i];
}
EXPORT_SYMBOL(vqx2_determine_valid_ioctls);

// ---- argument copies ----

namespace {

// Where an argument points to a user array: its size, and the pointer's place.
struct array_arg {
    unsigned size;
    void** ptr;
};

int find_array(unsigned cmd, void* parg, array_arg* a) {
    a->size = 0;
    switch (cmd) {
    case 0xc0445609:  // QUERYBUF, QBUF, DQBUF, PREPARE_BUF
    case 0xc044560f:
    case 0xc0445611:
    case 0xc044565d: {
        u32 type = at(parg, 4), count = at(parg, 56);
        if ((type == 9 || type == 10) && count) {
            if (count > 8) return -EINVAL;
            a->size = count * 60;
            a->ptr = &at<void*>(parg, 52);
        }
        return 0;
    }
    case 0xc0245628:  // G_EDID, S_EDID
    case 0xc0245629: {
        u32 blocks = at(parg, 8);
        if (blocks) {
            if (blocks > 256) return -EINVAL;
            a->size = blocks * 128;
            a->ptr = &at<void*>(parg, 32);
        }
        return 0;
    }
    case 0xc0185647:  // G, S, TRY_EXT_CTRLS
    case 0xc0185648:
    case 0xc0185649: {
        u32 count = at(parg, 4);
        if (count) {
            if (count > 1024) return -EINVAL;
            a->size = count * 20;
            a->ptr = &at<void*>(parg, 20);
        }
        return 0;
    }
    }
    return 0;
}

}  // namespace

long video_usercopy(file* f, unsigned cmd, unsigned long arg, vqx2_kioctl func) {
    unsigned dir = ioc_dir(cmd), size = ioc_size(cmd);
    if (dir == IOC_NONE) {
        long r = func(f, cmd, reinterpret_cast<void*>(arg));
        return r == -ENOIOCTLCMD ? -ENOTTY : r;
    }
    alignas(8) char sbuf[128];
    void* mbuf = nullptr;
    void* parg = sbuf;
    if (size > sizeof sbuf) {
        mbuf = kmalloc(size, GFP_KERNEL);
        if (!mbuf) return -ENOMEM;
        parg = mbuf;
    }
    void* user = reinterpret_cast<void*>(arg);
    long err = 0;
    array_arg array = {0, nullptr};
    void* kernel_array = nullptr;
    void* user_array = nullptr;
    if (dir & IOC_WRITE) {
        unsigned n = size;
        if (vqx2_is_known_ioctl(cmd) && copy_in_len(vqx2_ioctls.e[ioc_nr(cmd)].flags))
            n = copy_in_len(vqx2_ioctls.e[ioc_nr(cmd)].flags);
        if (copy_from_user(parg, user, n)) {
            err = -EFAULT;
            goto out;
        }
        memset(static_cast<char*>(parg) + n, 0, size - n);
    } else {
        memset(parg, 0, size);
    }

    err = find_array(cmd, parg, &array);
    if (err) goto out;
    if (array.size) {
        user_array = *array.ptr;
        kernel_array = kmalloc(array.size, GFP_KERNEL);
        if (!kernel_array)
            err = -ENOMEM;
        else if (copy_from_user(kernel_array, user_array, array.size))
            err = -EFAULT;
        if (err) goto copy_back;
        *array.ptr = kernel_array;
    }

    err = func(f, cmd, parg);
    if (err == -ENOIOCTLCMD) err = -ENOTTY;

    if (array.size) {
        *array.ptr = user_array;
        if (copy_to_user(user_array, kernel_array, array.size)) err = -EFAULT;
        goto copy_back;
    }
    if (err < 0 && cmd != VIDIOC_QUERY_DV_TIMINGS) goto out;

copy_back:
    if ((dir & IOC_READ) && copy_to_user(user, parg, size)) err = -EFAULT;
out:
    kfree(kernel_array);
    kfree(mbuf);
    return err;
}
EXPORT_SYMBOL(video_usercopy);

// ---- dispatch ----

namespace {

long do_ioctl(file* f, unsigned cmd, void* arg) {
    video_device* vdev = video_devdata(f);
    const vqx2_ioctl_ops* ops = vdev->ioctl_ops;
    void* fh = f->private_data;
    if (!ops) {
        pr_warn("%s: has no ioctl_ops.\n", dev_name(&vdev->dev));
        return -ENOTTY;
    }
    vqx2_fh* handle = test_bit(VQX2_FL_USES_FH, &vdev->flags) ? static_cast<vqx2_fh*>(fh) : nullptr;
    long ret = -ENOTTY;
    const vqx2_ioctl_info* info = nullptr;
    if (vqx2_is_known_ioctl(cmd)) {
        info = &vqx2_ioctls.e[ioc_nr(cmd)];
        if (!bit_is_set(vdev->valid_ioctls, ioc_nr(cmd)) &&
            !((info->flags & INFO_CTRL) && handle && handle->ctrl_handler))
            goto done;
        if (handle && (info->flags & INFO_PRIO)) {
            ret = vqx2_prio_check(vdev->prio, handle->prio);
            if (ret) goto done;
        }
    }
    if (info && (info->flags & INFO_STD)) {
        vqx2_fn fn;
        memcpy(&fn, reinterpret_cast<const char*>(ops) + info->slot * sizeof(void*), sizeof fn);
        ret = fn ? fn(f, fh, arg) : -ENOTTY;
    } else if (info && (info->flags & INFO_FUNC)) {
        ret = info->func(ops, f, fh, arg);
    } else if (ops->vidioc_default) {
        ret = ops->vidioc_default(f, fh, handle && !vqx2_prio_check(vdev->prio, handle->prio), cmd, arg);
    } else {
        ret = -ENOTTY;
    }
done:
    if ((vdev->dev_debug & (VQX2_DEV_DEBUG_IOCTL | VQX2_DEV_DEBUG_IOCTL_ARG)) &&
        ((vdev->dev_debug & VQX2_DEV_DEBUG_STREAMING) || (cmd != VIDIOC_QBUF && cmd != VIDIOC_DQBUF))) {
        vqx_printk_ioctl(dev_name(&vdev->dev), cmd);
        if (ret < 0) printk(KERN_CONT ": error %ld", ret);
        if (!(vdev->dev_debug & VQX2_DEV_DEBUG_IOCTL_ARG)) {
            printk(KERN_CONT "\n");
        } else {
            const printer_fn print = info ? info->print : vqx_print_default;
            if (ioc_dir(cmd) != IOC_NONE) printk(KERN_CONT ": ");
            print(arg, ioc_dir(cmd) == IOC_WRITE);
        }
    }
    return ret;
}

}  // namespace

long video_ioctl2(file* f, unsigned cmd, unsigned long arg) { return video_usercopy(f, cmd, arg, do_ioctl); }
EXPORT_SYMBOL(video_ioctl2);
