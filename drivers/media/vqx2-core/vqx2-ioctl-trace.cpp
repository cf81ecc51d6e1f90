// Ioctl tracing: the name of an ioctl, and one printer per argument record
// that decodes it onto the trace line. Records are read by byte offset in
// the user layout; fields that are only looked at here get no structure.
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "vqx2-ioctl-priv.h"

using namespace vqx2;

namespace {

// The pieces a printer appends to the open line; debug() starts a line of
// its own.
#define cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)

u32 u(const void* a, unsigned off) {
    u32 v;
    memcpy(&v, static_cast<const char*>(a) + off, 4);
    return v;
}
s32 s(const void* a, unsigned off) { return static_cast<s32>(u(a, off)); }
u64 u64_at(const void* a, unsigned off) {
    u64 v;
    memcpy(&v, static_cast<const char*>(a) + off, 8);
    return v;
}
u16 u16_at(const void* a, unsigned off) {
    u16 v;
    memcpy(&v, static_cast<const char*>(a) + off, 2);
    return v;
}
u8 u8_at(const void* a, unsigned off) { return static_cast<const u8*>(a)[off]; }
const char* str(const void* a, unsigned off) { return static_cast<const char*>(a) + off; }
const void* ptr(const void* a, unsigned off) { return reinterpret_cast<const void*>(uintptr_t(u(a, off))); }

const char* const memory_names[5] = {nullptr, "mmap", "userptr", "overlay", "dmabuf"};

const char* type_name(u32 t) { return t < 12 ? vqx2_type_names[t] : "unknown"; }
const char* field_name(u32 f) { return f < 10 ? vqx2_field_names[f] : "unknown"; }
const char* memory_name(u32 m) { return m < 5 ? memory_names[m] : "unknown"; }

// A four-character code, least significant byte first.
#define FOURCC(v) int((v) & 0xff), int((v) >> 8 & 0xff), int((v) >> 16 & 0xff), int((v) >> 24)

// The 2 x 24 service words of a sliced VBI record, from `off`.
void service_lines(const void* a, unsigned off) {
    for (unsigned i = 0; i < 24; i++)
        debug("line[%02u]=0x%04x, 0x%04x\n", i, u16_at(a, off + 2 * i), u16_at(a, off + 48 + 2 * i));
}

// The BT timings at `off`: packed, so the 64-bit clock is read by bytes.
void bt_timings(const void* a, unsigned off) {
    cont("type=bt-656/1120, interlaced=%u, pixelclock=%llu, width=%u, height=%u, polarities=0x%x, "
         "hfrontporch=%u, hsync=%u, hbackporch=%u, vfrontporch=%u, vsync=%u, vbackporch=%u, il_vfrontporch=%u, "
         "il_vsync=%u, il_vbackporch=%u, standards=0x%x, flags=0x%x\n",
         u(a, off + 8), u64_at(a, off + 16), u(a, off), u(a, off + 4), u(a, off + 12), u(a, off + 24),
         u(a, off + 28), u(a, off + 32), u(a, off + 36), u(a, off + 40), u(a, off + 44), u(a, off + 48),
         u(a, off + 52), u(a, off + 56), u(a, off + 60), u(a, off + 64));
}

void match(const void* a) {
    cont("type=%u, ", u(a, 0));
    if (u(a, 0) == 1) cont("name=%.*s, ", 32, str(a, 4));
    else cont("addr=%u, ", u(a, 4));
}

}  // namespace

namespace vqx2 {

void vqx_print_querycap(const void* a, bool) {
    cont("driver=%.*s, card=%.*s, bus=%.*s, version=0x%08x, capabilities=0x%08x, device_caps=0x%08x\n", 16,
         str(a, 0), 32, str(a, 16), 32, str(a, 48), u(a, 80), u(a, 84), u(a, 88));
}

void vqx_print_fmtdesc(const void* a, bool) {
    cont("index=%u, type=%s, flags=0x%x, pixelformat=%c%c%c%c, description='%.*s'\n", u(a, 0), type_name(u(a, 4)),
         u(a, 8), FOURCC(u(a, 44)), 32, str(a, 12));
}

void vqx_print_format(const void* a, bool) {
    const u32 t = u(a, 0);
    cont("type=%s", type_name(t));
    switch (t) {
    case 1:
    case 2:
        cont(", width=%u, height=%u, pixelformat=%c%c%c%c, field=%s, bytesperline=%u, sizeimage=%u, colorspace=%d, "
             "flags %x, ycbcr_enc=%u, quantization=%u\n",
             u(a, 4), u(a, 8), FOURCC(u(a, 12)), field_name(u(a, 16)), u(a, 20), u(a, 24), s(a, 28), u(a, 36),
             u(a, 40), u(a, 44));
        break;
    case 3:
    case 8:
        cont(", wxh=%dx%d, x,y=%d,%d, field=%s, chromakey=0x%08x, clipcount=%u, clips=%p, bitmap=%p, "
             "global_alpha=0x%02x\n",
             s(a, 12), s(a, 16), s(a, 4), s(a, 8), field_name(u(a, 20)), u(a, 24), u(a, 32), ptr(a, 28), ptr(a, 36),
             u8_at(a, 40));
        break;
    case 4:
    case 5:
        cont(", sampling_rate=%u, offset=%u, samples_per_line=%u, sample_format=%c%c%c%c, start=%u,%u, "
             "count=%u,%u\n",
             u(a, 4), u(a, 8), u(a, 12), FOURCC(u(a, 16)), u(a, 20), u(a, 24), u(a, 28), u(a, 32));
        break;
    case 6:
    case 7:
        cont(", service_set=0x%08x, io_size=%d\n", u16_at(a, 4), s(a, 104));
        service_lines(a, 6);
        break;
    case 9:
    case 10: {
        const unsigned planes = u8_at(a, 184);
        cont(", width=%u, height=%u, format=%c%c%c%c, field=%s, colorspace=%d, num_planes=%u, flags=%x, "
             "ycbcr_enc=%u, quantization=%u\n",
             u(a, 4), u(a, 8), FOURCC(u(a, 12)), field_name(u(a, 16)), s(a, 20), planes, u8_at(a, 185),
             u8_at(a, 186), u8_at(a, 187));
        for (unsigned i = 0; i < planes && i < 8; i++)
            debug("plane %u: bytesperline=%u sizeimage=%u\n", i, u(a, 24 + 20 * i + 4), u(a, 24 + 20 * i));
        break;
    }
    case 11: cont(", pixelformat=%c%c%c%c\n", FOURCC(u(a, 4))); break;
    }
}

void vqx_print_requestbuffers(const void* a, bool) {
    cont("count=%d, type=%s, memory=%s\n", s(a, 0), type_name(u(a, 4)), memory_name(u(a, 8)));
}

void vqx_print_buffer(const void* a, bool) {
    const long sec = s(a, 20), usec = s(a, 24);
    const u32 type = u(a, 4);
    cont("%02ld:%02d:%02d.%08ld index=%d, type=%s, flags=0x%08x, field=%s, sequence=%d, memory=%s", sec / 3600,
         int(sec / 60 % 60), int(sec % 60), usec, s(a, 0), type_name(type), u(a, 12), field_name(u(a, 16)),
         s(a, 44), memory_name(u(a, 48)));
    const void* planes = ptr(a, 52);
    if ((type == 9 || type == 10) && planes) {
        cont("\n");
        // The dispatcher fetched at most 8 plane records.
        const u32 count = u(a, 56) < 8 ? u(a, 56) : 8;
        for (u32 i = 0; i < count; i++) {
            const char* p = static_cast<const char*>(planes) + 60 * i;
            debug("plane %d: bytesused=%d, data_offset=0x%08x, offset/userptr=0x%lx, length=%d\n", int(i), s(p, 0),
                  u(p, 12), static_cast<unsigned long>(u(p, 8)), s(p, 4));
        }
    } else {
        cont(", bytesused=%d, offset/userptr=0x%lx, length=%d\n", s(a, 8), static_cast<unsigned long>(u(a, 52)),
             s(a, 56));
    }
    debug("timecode=%02d:%02d:%02d type=%d, flags=0x%08x, frames=%d, userbits=0x%08x\n", u8_at(a, 39), u8_at(a, 38),
          u8_at(a, 37), s(a, 28), u(a, 32), u8_at(a, 36), u(a, 40));
}

void vqx_print_framebuffer(const void* a, bool) {
    cont("capability=0x%x, flags=0x%x, base=0x%p, width=%u, height=%u, pixelformat=%c%c%c%c, bytesperline=%u, "
         "sizeimage=%u, colorspace=%d\n",
         u(a, 0), u(a, 4), ptr(a, 8), u(a, 12), u(a, 16), FOURCC(u(a, 20)), u(a, 28), u(a, 32), s(a, 36));
}

void vqx_print_u32(const void* a, bool) { cont("value=%u\n", u(a, 0)); }
void vqx_print_buftype(const void* a, bool) { cont("type=%s\n", type_name(u(a, 0))); }
void vqx_print_std(const void* a, bool) { cont("std=0x%08llx\n", u64_at(a, 0)); }
void vqx_print_control(const void* a, bool) { cont("id=0x%x, value=%d\n", u(a, 0), s(a, 4)); }
void vqx_print_querymenu(const void* a, bool) { cont("id=0x%x, index=%d\n", u(a, 0), s(a, 4)); }
void vqx_print_edid(const void* a, bool) { cont("pad=%u, start_block=%u, blocks=%u\n", u(a, 0), u(a, 4), u(a, 8)); }
void vqx_print_newline(const void*, bool) { cont("\n"); }
void vqx_print_default(const void*, bool) { cont("driver-specific ioctl\n"); }

void vqx_print_exportbuffer(const void* a, bool) {
    cont("fd=%d, type=%s, index=%u, plane=%u, flags=0x%08x\n", s(a, 16), type_name(u(a, 0)), u(a, 4), u(a, 8),
         u(a, 12));
}

void vqx_print_streamparm(const void* a, bool) {
    const u32 t = u(a, 0);
    cont("type=%s", type_name(t));
    if (t == 1 || t == 9)
        cont(", capability=0x%x, capturemode=0x%x, timeperframe=%d/%d, extendedmode=%d, readbuffers=%d\n", u(a, 4),
             u(a, 8), s(a, 12), s(a, 16), s(a, 20), s(a, 24));
    else if (t == 2 || t == 10)
        cont(", capability=0x%x, outputmode=0x%x, timeperframe=%d/%d, extendedmode=%d, writebuffers=%d\n", u(a, 4),
             u(a, 8), s(a, 12), s(a, 16), s(a, 20), s(a, 24));
    else
        cont("\n");
}

void vqx_print_standard(const void* a, bool) {
    cont("index=%u, id=0x%llx, name=%.*s, fps=%u/%u, framelines=%u\n", u(a, 0), u64_at(a, 8), 24, str(a, 16),
         u(a, 40), u(a, 44), u(a, 48));
}

void vqx_print_enuminput(const void* a, bool) {
    cont("index=%u, name=%.*s, type=%u, audioset=0x%x, tuner=%u, std=0x%08llx, status=0x%x, capabilities=0x%x\n",
         u(a, 0), 32, str(a, 4), u(a, 36), u(a, 40), u(a, 44), u64_at(a, 48), u(a, 56), u(a, 60));
}

void vqx_print_enumoutput(const void* a, bool) {
    cont("index=%u, name=%.*s, type=%u, audioset=0x%x, modulator=%u, std=0x%08llx, capabilities=0x%x\n", u(a, 0),
         32, str(a, 4), u(a, 36), u(a, 40), u(a, 44), u64_at(a, 48), u(a, 56));
}

void vqx_print_tuner(const void* a, bool write_only) {
    if (write_only) {
        cont("index=%u, audmode=%u\n", u(a, 0), u(a, 56));
        return;
    }
    cont("index=%u, name=%.*s, type=%u, capability=0x%x, rangelow=%u, rangehigh=%u, signal=%u, afc=%d, "
         "rxsubchans=0x%x, audmode=%u\n",
         u(a, 0), 32, str(a, 4), u(a, 36), u(a, 40), u(a, 44), u(a, 48), u(a, 60), s(a, 64), u(a, 52), u(a, 56));
}

void vqx_print_audio(const void* a, bool write_only) {
    if (write_only) cont("index=%u, mode=0x%x\n", u(a, 0), u(a, 40));
    else cont("index=%u, name=%.*s, capability=0x%x, mode=0x%x\n", u(a, 0), 32, str(a, 4), u(a, 36), u(a, 40));
}

void vqx_print_audioout(const void* a, bool write_only) {
    if (write_only) cont("index=%u\n", u(a, 0));
    else cont("index=%u, name=%.*s, capability=0x%x, mode=0x%x\n", u(a, 0), 32, str(a, 4), u(a, 36), u(a, 40));
}

void vqx_print_queryctrl(const void* a, bool) {
    cont("id=0x%x, type=%d, name=%.*s, min/max=%d/%d, step=%d, default=%d, flags=0x%08x\n", u(a, 0), s(a, 4), 32,
         str(a, 8), s(a, 40), s(a, 44), s(a, 48), s(a, 52), u(a, 56));
}

void vqx_print_query_ext_ctrl(const void* a, bool) {
    cont("id=0x%x, type=%d, name=%.*s, min/max=%lld/%lld, step=%lld, default=%lld, flags=0x%08x, elem_size=%u, "
         "elems=%u, nr_of_dims=%u, dims=%u,%u,%u,%u\n",
         u(a, 0), s(a, 4), 32, str(a, 8), s64(u64_at(a, 40)), s64(u64_at(a, 48)), s64(u64_at(a, 56)),
         s64(u64_at(a, 64)), u(a, 72), u(a, 76), u(a, 80), u(a, 84), u(a, 88), u(a, 92), u(a, 96), u(a, 100));
}

void vqx_print_modulator(const void* a, bool write_only) {
    if (write_only)
        cont("index=%u, txsubchans=0x%x\n", u(a, 0), u(a, 48));
    else
        cont("index=%u, name=%.*s, capability=0x%x, rangelow=%u, rangehigh=%u, txsubchans=0x%x\n", u(a, 0), 32,
             str(a, 4), u(a, 36), u(a, 40), u(a, 44), u(a, 48));
}

void vqx_print_frequency(const void* a, bool) {
    cont("tuner=%u, type=%u, frequency=%u\n", u(a, 0), u(a, 4), u(a, 8));
}

void vqx_print_cropcap(const void* a, bool) {
    cont("type=%s, bounds wxh=%dx%d, x,y=%d,%d, defrect wxh=%dx%d, x,y=%d,%d, pixelaspect %d/%d\n",
         type_name(u(a, 0)), s(a, 12), s(a, 16), s(a, 4), s(a, 8), s(a, 28), s(a, 32), s(a, 20), s(a, 24), s(a, 36),
         s(a, 40));
}

void vqx_print_crop(const void* a, bool) {
    cont("type=%s, wxh=%dx%d, x,y=%d,%d\n", type_name(u(a, 0)), s(a, 12), s(a, 16), s(a, 4), s(a, 8));
}

void vqx_print_selection(const void* a, bool) {
    cont("type=%s, target=%d, flags=0x%x, wxh=%dx%d, x,y=%d,%d\n", type_name(u(a, 0)), s(a, 4), u(a, 8), s(a, 20),
         s(a, 24), s(a, 12), s(a, 16));
}

void vqx_print_jpegcompression(const void* a, bool) {
    cont("quality=%d, APPn=%d, APP_len=%d, COM_len=%d, jpeg_markers=0x%x\n", s(a, 0), s(a, 4), s(a, 8), s(a, 72),
         u(a, 136));
}

void vqx_print_sliced_vbi_cap(const void* a, bool) {
    cont("type=%s, service_set=0x%08x\n", type_name(u(a, 100)), u16_at(a, 0));
    service_lines(a, 2);
}

void vqx_print_ext_controls(const void* a, bool) {
    const u32 count = u(a, 4);
    cont("class=0x%x, count=%d, error_idx=%d", u(a, 0), int(count), s(a, 8));
    // With a count the dispatcher put its own copy of the array (at most
    // 1,024 records) in place of the user pointer.
    const char* c = static_cast<const char*>(ptr(a, 20));
    for (u32 i = 0; c && i < count && i < 1024; i++, c += 20) {
        if (u(c, 4)) cont(", id/size=0x%x/%u", u(c, 0), u(c, 4));
        else cont(", id/val=0x%x/0x%x", u(c, 0), u(c, 12));
    }
    cont("\n");
}

void vqx_print_frmsizeenum(const void* a, bool) {
    const u32 t = u(a, 8);
    cont("index=%u, pixelformat=%c%c%c%c, type=%u", u(a, 0), FOURCC(u(a, 4)), t);
    if (t == 1) cont(", wxh=%ux%u\n", u(a, 12), u(a, 16));
    else if (t == 3)
        cont(", min=%ux%u, max=%ux%u, step=%ux%u\n", u(a, 12), u(a, 24), u(a, 16), u(a, 28), u(a, 20), u(a, 32));
    else cont("\n");
}

void vqx_print_frmivalenum(const void* a, bool) {
    const u32 t = u(a, 16);
    cont("index=%u, pixelformat=%c%c%c%c, wxh=%ux%u, type=%u", u(a, 0), FOURCC(u(a, 4)), u(a, 8), u(a, 12), t);
    if (t == 1) cont(", fps=%d/%d\n", s(a, 20), s(a, 24));
    else if (t == 3)
        cont(", min=%d/%d, max=%d/%d, step=%d/%d\n", s(a, 20), s(a, 24), s(a, 28), s(a, 32), s(a, 36), s(a, 40));
    else cont("\n");
}

void vqx_print_enc_idx(const void* a, bool) { cont("entries=%d, entries_cap=%d\n", s(a, 0), s(a, 4)); }
void vqx_print_encoder_cmd(const void* a, bool) { cont("cmd=%d, flags=0x%x\n", s(a, 0), u(a, 4)); }

void vqx_print_decoder_cmd(const void* a, bool) {
    cont("cmd=%d, flags=0x%x\n", s(a, 0), u(a, 4));
    if (u(a, 0) == 0) debug("speed=%d, format=%u\n", s(a, 8), u(a, 12));
    else if (u(a, 0) == 1) debug("pts=%llu\n", u64_at(a, 8));
}

void vqx_print_dbg_register(const void* a, bool) {
    match(a);
    cont("reg=0x%llx, val=0x%llx\n", u64_at(a, 40), u64_at(a, 48));
}

void vqx_print_dbg_chip_info(const void* a, bool) {
    match(a);
    cont("name=%.*s\n", 32, str(a, 36));
}

void vqx_print_hw_freq_seek(const void* a, bool) {
    cont("tuner=%u, type=%u, seek_upward=%u, wrap_around=%u, spacing=%u, rangelow=%u, rangehigh=%u\n", u(a, 0),
         u(a, 4), u(a, 8), u(a, 12), u(a, 16), u(a, 20), u(a, 24));
}

void vqx_print_dv_timings(const void* a, bool) {
    if (u(a, 0) == 0) bt_timings(a, 4);
    else cont("type=%d\n", s(a, 0));
}

void vqx_print_enum_dv_timings(const void* a, bool w) {
    cont("index=%u, ", u(a, 0));
    vqx_print_dv_timings(str(a, 16), w);
}

void vqx_print_dv_timings_cap(const void* a, bool) {
    if (u(a, 0) == 0)
        cont("type=bt-656/1120, width=%u-%u, height=%u-%u, pixelclock=%llu-%llu, standards=0x%x, "
             "capabilities=0x%x\n",
             u(a, 16), u(a, 20), u(a, 24), u(a, 28), u64_at(a, 32), u64_at(a, 40), u(a, 48), u(a, 52));
    else
        cont("type=%u\n", u(a, 0));
}

void vqx_print_event(const void* a, bool) {
    const u32 type = u(a, 0);
    cont("type=0x%x, pending=%u, sequence=%u, id=%u, timestamp=%lu.%9.9lu\n", type, u(a, 72), u(a, 76), u(a, 88),
         static_cast<unsigned long>(u(a, 80)), static_cast<unsigned long>(u(a, 84)));
    if (type == 1) {
        debug("field=%s\n", field_name(u8_at(a, 8)));
    } else if (type == 3) {
        debug("changes=0x%x, type=%u, ", u(a, 8), u(a, 12));
        if (u(a, 12) == 5) cont("value64=%lld, ", s64(u64_at(a, 16)));
        else cont("value=%d, ", s(a, 16));
        cont("flags=0x%x, minimum=%d, maximum=%d, step=%d, default_value=%d\n", u(a, 24), s(a, 28), s(a, 32),
             s(a, 36), s(a, 40));
    } else if (type == 4) {
        debug("frame_sequence=%u\n", u(a, 8));
    }
}

void vqx_print_event_subscription(const void* a, bool) {
    cont("type=0x%x, id=0x%x, flags=0x%x\n", u(a, 0), u(a, 4), u(a, 8));
}

void vqx_print_create_buffers(const void* a, bool w) {
    cont("index=%d, count=%d, memory=%s, ", s(a, 0), s(a, 4), memory_name(u(a, 8)));
    vqx_print_format(str(a, 12), w);
}

void vqx_print_freq_band(const void* a, bool) {
    cont("tuner=%u, type=%u, index=%u, capability=0x%x, rangelow=%u, rangehigh=%u, modulation=0x%x\n", u(a, 0),
         u(a, 4), u(a, 8), u(a, 12), u(a, 16), u(a, 20), u(a, 24));
}

}  // namespace vqx2

void vqx_printk_ioctl(const char* prefix, unsigned cmd) {
    if (prefix) debug("%s: ", prefix);
    const unsigned type = (cmd >> 8) & 0xff, nr = ioc_nr(cmd);
    if (type == 'V' && nr < IOCTL_COUNT) {
        cont("%s", vqx2_ioctls.e[nr].name);
        return;
    }
    const char* t = type == 'V' ? "vqx2" : type == 'd' ? "vqx2_int" : "unknown";
    const char* d;
    switch (ioc_dir(cmd)) {
    case 1: d = "--"; break;
    case 2: d = "r-"; break;
    case 4: d = "-w"; break;
    case 6: d = "rw"; break;
    default: d = "*ERR*"; break;
    }
    cont("%s ioctl '%c', dir=%s, #%d (0x%08x)", t, int(type), d, int(nr), cmd);
}
EXPORT_SYMBOL(vqx_printk_ioctl);
