// The ioctl table's entries and the core handlers it names.
#pragma once

#include <ulvek/string.h>
#include <ulvek/vqx2-dev.h>

namespace vqx2 {

enum : u32 {
    INFO_PRIO = 1u << 0,
    INFO_CTRL = 1u << 1,
    INFO_STD = 1u << 2,
    INFO_FUNC = 1u << 3,
    INFO_QUEUE = 1u << 4,
};
constexpr u32 copy_in(u32 n) { return n << 16; }
constexpr u32 copy_in_len(u32 flags) { return (flags >> 16) & 0x1fff; }

using core_fn = int (*)(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg);
// Appends the decoded argument to the trace line (write_only: the caller
// supplied the record, nothing came back).
using printer_fn = void (*)(const void* arg, bool write_only);

struct vqx2_ioctl_info {
    u32 ioctl;
    u32 flags;
    const char* name;
    u16 slot;  // std entries: the driver slot's position in vqx2_ioctl_ops
    core_fn func;
    printer_fn print;
};

constexpr unsigned IOCTL_COUNT = 104;
struct ioctl_table {
    vqx2_ioctl_info e[IOCTL_COUNT];
};
extern const ioctl_table vqx2_ioctls;

constexpr unsigned ioc_nr(unsigned cmd) { return cmd & 0xff; }
constexpr unsigned ioc_size(unsigned cmd) { return (cmd >> 16) & 0x1fff; }
constexpr unsigned ioc_dir(unsigned cmd) { return cmd >> 29; }
constexpr unsigned IOC_NONE = 1, IOC_READ = 2, IOC_WRITE = 4;

// Fields of the argument records by byte offset (records are word aligned).
template <class T = u32>
inline T& at(void* rec, unsigned off) {
    return *reinterpret_cast<T*>(static_cast<char*>(rec) + off);
}

inline bool bit_is_set(const unsigned long* map, unsigned n) { return map[n / 32] >> (n % 32) & 1; }

// The core handlers (vqx2-ioctl-std.cpp).
#define VQX2_CORE_HANDLERS(X)                                                                                   \
    X(querycap) X(enum_fmt) X(g_fmt) X(s_fmt) X(try_fmt) X(reqbufs) X(querybuf) X(overlay) X(qbuf) X(dqbuf)   \
    X(streamon) X(streamoff) X(g_parm) X(s_parm) X(s_std) X(enumstd) X(enuminput) X(g_ctrl) X(s_ctrl)          \
    X(g_tuner) X(s_tuner) X(queryctrl) X(querymenu) X(s_input) X(s_output) X(enumoutput) X(g_modulator)        \
    X(g_frequency) X(s_frequency) X(cropcap) X(g_crop) X(s_crop) X(querystd) X(g_priority) X(s_priority)       \
    X(g_sliced_vbi_cap) X(log_status) X(g_ext_ctrls) X(s_ext_ctrls) X(try_ext_ctrls) X(dbg_register)          \
    X(s_hw_freq_seek) X(dqevent) X(subscribe_event) X(unsubscribe_event) X(create_bufs) X(prepare_buf)         \
    X(enum_freq_bands) X(dbg_g_chip_info) X(query_ext_ctrl)
#define VQX2_DECLARE(n) int h_##n(const vqx2_ioctl_ops* ops, file* f, void* fh, void* arg);
VQX2_CORE_HANDLERS(VQX2_DECLARE)
#undef VQX2_DECLARE

// The argument printers (vqx2-ioctl-trace.cpp).
#define VQX2_PRINTERS(X) \
    X(audio) X(audioout) X(buffer) X(buftype) X(control) X(create_buffers) X(crop) X(cropcap) X(dbg_chip_info) \
    X(dbg_register) X(decoder_cmd) X(dv_timings) X(dv_timings_cap) X(edid) X(enc_idx) X(encoder_cmd) \
    X(enum_dv_timings) X(enuminput) X(enumoutput) X(event) X(event_subscription) X(exportbuffer) \
    X(ext_controls) X(fmtdesc) X(format) X(framebuffer) X(freq_band) X(frequency) X(frmivalenum) \
    X(frmsizeenum) X(hw_freq_seek) X(jpegcompression) X(modulator) X(newline) X(query_ext_ctrl) X(querycap) \
    X(queryctrl) X(querymenu) X(requestbuffers) X(selection) X(sliced_vbi_cap) X(standard) X(std) \
    X(streamparm) X(tuner) X(u32) X(default)
#define VQX2_DECLARE(n) void vqx_print_##n(const void* arg, bool write_only);
VQX2_PRINTERS(VQX2_DECLARE)
#undef VQX2_DECLARE

}  // namespace vqx2
