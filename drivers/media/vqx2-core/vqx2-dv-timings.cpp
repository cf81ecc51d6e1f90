// Digital-video timings: the standard modes, and checking, enumerating,
// matching and recognising timings against a receiver's capabilities.
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/vqx2-dv-timings.h>

namespace {

constexpr vqx2_dv_timings dv(u32 w, u32 h, u32 il, u64 pclk, u32 hfp, u32 hs, u32 hbp, u32 vfp, u32 vs, u32 vbp,
                             u32 ilvfp, u32 ilvs, u32 ilvbp, u32 pol, u32 std, u32 flags) {
    vqx2_dv_timings t = {};
    t.bt.width = w, t.bt.height = h, t.bt.interlaced = il, t.bt.polarities = pol, t.bt.pixelclock = pclk;
    t.bt.hfrontporch = hfp, t.bt.hsync = hs, t.bt.hbackporch = hbp;
    t.bt.vfrontporch = vfp, t.bt.vsync = vs, t.bt.vbackporch = vbp;
    t.bt.il_vfrontporch = ilvfp, t.bt.il_vsync = ilvs, t.bt.il_vbackporch = ilvbp;
    t.bt.standards = std, t.bt.flags = flags;
    return t;
}

}  // namespace

// CEA-861 and VESA DMT modes (with their CVT bits where DMT took CVT's).
constinit const vqx2_dv_timings vqx2_dv_timings_presets[] = {
    dv(640, 480, 0, 25175000, 16, 96, 48, 10, 2, 33, 0, 0, 0, 0, 0x3, 0x0),  // 0
    dv(720, 480, 1, 13500000, 19, 62, 57, 4, 3, 15, 4, 3, 16, 0, 0x1, 0x8),  // 1
    dv(720, 480, 0, 27000000, 16, 62, 60, 9, 6, 30, 0, 0, 0, 0, 0x1, 0x0),  // 2
    dv(720, 576, 1, 13500000, 12, 63, 69, 2, 3, 19, 2, 3, 20, 0, 0x1, 0x8),  // 3
    dv(720, 576, 0, 27000000, 12, 64, 68, 5, 5, 39, 0, 0, 0, 0, 0x1, 0x0),  // 4
    dv(1280, 720, 0, 59400000, 1760, 40, 220, 5, 5, 20, 0, 0, 0, 3, 0x3, 0x2),  // 5
    dv(1280, 720, 0, 74250000, 2420, 40, 220, 5, 5, 20, 0, 0, 0, 3, 0x1, 0x0),  // 6
    dv(1280, 720, 0, 74250000, 1760, 40, 220, 5, 5, 20, 0, 0, 0, 3, 0x1, 0x2),  // 7
    dv(1280, 720, 0, 74250000, 440, 40, 220, 5, 5, 20, 0, 0, 0, 3, 0x1, 0x0),  // 8
    dv(1280, 720, 0, 74250000, 110, 40, 220, 5, 5, 20, 0, 0, 0, 3, 0x1, 0x2),  // 9
    dv(1920, 1080, 0, 74250000, 638, 44, 148, 4, 5, 36, 0, 0, 0, 3, 0x1, 0x2),  // 10
    dv(1920, 1080, 0, 74250000, 528, 44, 148, 4, 5, 36, 0, 0, 0, 3, 0x1, 0x0),  // 11
    dv(1920, 1080, 0, 74250000, 88, 44, 148, 4, 5, 36, 0, 0, 0, 3, 0x1, 0x2),  // 12
    dv(1920, 1080, 1, 74250000, 528, 44, 148, 2, 5, 15, 2, 5, 16, 3, 0x1, 0x8),  // 13
    dv(1920, 1080, 0, 148500000, 528, 44, 148, 4, 5, 36, 0, 0, 0, 3, 0x1, 0x0),  // 14
    dv(1920, 1080, 1, 74250000, 88, 44, 148, 2, 5, 15, 2, 5, 16, 3, 0x1, 0xa),  // 15
    dv(1920, 1080, 0, 148500000, 88, 44, 148, 4, 5, 36, 0, 0, 0, 3, 0x3, 0x2),  // 16
    dv(640, 350, 0, 31500000, 32, 64, 96, 32, 3, 60, 0, 0, 0, 2, 0x2, 0x0),  // 17
    dv(640, 400, 0, 31500000, 32, 64, 96, 1, 3, 41, 0, 0, 0, 1, 0x2, 0x0),  // 18
    dv(720, 400, 0, 35500000, 36, 72, 108, 1, 3, 42, 0, 0, 0, 1, 0x2, 0x0),  // 19
    dv(640, 480, 0, 31500000, 24, 40, 128, 9, 3, 28, 0, 0, 0, 0, 0x2, 0x0),  // 20
    dv(640, 480, 0, 31500000, 16, 64, 120, 1, 3, 16, 0, 0, 0, 0, 0x2, 0x0),  // 21
    dv(640, 480, 0, 36000000, 56, 56, 80, 1, 3, 25, 0, 0, 0, 0, 0x2, 0x0),  // 22
    dv(800, 600, 0, 36000000, 24, 72, 128, 1, 2, 22, 0, 0, 0, 3, 0x2, 0x0),  // 23
    dv(800, 600, 0, 40000000, 40, 128, 88, 1, 4, 23, 0, 0, 0, 3, 0x2, 0x0),  // 24
    dv(800, 600, 0, 50000000, 56, 120, 64, 37, 6, 23, 0, 0, 0, 3, 0x2, 0x0),  // 25
    dv(800, 600, 0, 49500000, 16, 80, 160, 1, 3, 21, 0, 0, 0, 3, 0x2, 0x0),  // 26
    dv(800, 600, 0, 56250000, 32, 64, 152, 1, 3, 27, 0, 0, 0, 3, 0x2, 0x0),  // 27
    dv(800, 600, 0, 73250000, 48, 32, 80, 3, 4, 29, 0, 0, 0, 2, 0x6, 0x1),  // 28
    dv(848, 480, 0, 33750000, 16, 112, 112, 6, 8, 23, 0, 0, 0, 3, 0x2, 0x0),  // 29
    dv(1024, 768, 1, 44900000, 8, 176, 56, 0, 4, 20, 0, 4, 21, 3, 0x2, 0x0),  // 30
    dv(1024, 768, 0, 65000000, 24, 136, 160, 3, 6, 29, 0, 0, 0, 0, 0x2, 0x0),  // 31
    dv(1024, 768, 0, 75000000, 24, 136, 144, 3, 6, 29, 0, 0, 0, 0, 0x2, 0x0),  // 32
    dv(1024, 768, 0, 78750000, 16, 96, 176, 1, 3, 28, 0, 0, 0, 3, 0x2, 0x0),  // 33
    dv(1024, 768, 0, 94500000, 48, 96, 208, 1, 3, 36, 0, 0, 0, 3, 0x2, 0x0),  // 34
    dv(1024, 768, 0, 115500000, 48, 32, 80, 3, 4, 38, 0, 0, 0, 2, 0x6, 0x1),  // 35
    dv(1152, 864, 0, 108000000, 64, 128, 256, 1, 3, 32, 0, 0, 0, 3, 0x2, 0x0),  // 36
    dv(1280, 768, 0, 68250000, 48, 32, 80, 3, 7, 12, 0, 0, 0, 2, 0x6, 0x1),  // 37
    dv(1280, 768, 0, 79500000, 64, 128, 192, 3, 7, 20, 0, 0, 0, 1, 0x6, 0x0),  // 38
    dv(1280, 768, 0, 102250000, 80, 128, 208, 3, 7, 27, 0, 0, 0, 1, 0x6, 0x0),  // 39
    dv(1280, 768, 0, 117500000, 80, 136, 216, 3, 7, 31, 0, 0, 0, 1, 0x6, 0x0),  // 40
    dv(1280, 768, 0, 140250000, 48, 32, 80, 3, 7, 35, 0, 0, 0, 2, 0x6, 0x1),  // 41
    dv(1280, 800, 0, 71000000, 48, 32, 80, 3, 6, 14, 0, 0, 0, 2, 0x6, 0x1),  // 42
    dv(1280, 800, 0, 83500000, 72, 128, 200, 3, 6, 22, 0, 0, 0, 1, 0x6, 0x0),  // 43
    dv(1280, 800, 0, 106500000, 80, 128, 208, 3, 6, 29, 0, 0, 0, 1, 0x6, 0x0),  // 44
    dv(1280, 800, 0, 122500000, 80, 136, 216, 3, 6, 34, 0, 0, 0, 1, 0x6, 0x0),  // 45
    dv(1280, 800, 0, 146250000, 48, 32, 80, 3, 6, 38, 0, 0, 0, 2, 0x6, 0x1),  // 46
    dv(1280, 960, 0, 108000000, 96, 112, 312, 1, 3, 36, 0, 0, 0, 3, 0x2, 0x0),  // 47
    dv(1280, 960, 0, 148500000, 64, 160, 224, 1, 3, 47, 0, 0, 0, 3, 0x2, 0x0),  // 48
    dv(1280, 960, 0, 175500000, 48, 32, 80, 3, 4, 50, 0, 0, 0, 2, 0x6, 0x1),  // 49
    dv(1280, 1024, 0, 108000000, 48, 112, 248, 1, 3, 38, 0, 0, 0, 3, 0x2, 0x0),  // 50
    dv(1280, 1024, 0, 135000000, 16, 144, 248, 1, 3, 38, 0, 0, 0, 3, 0x2, 0x0),  // 51
    dv(1280, 1024, 0, 157500000, 64, 160, 224, 1, 3, 44, 0, 0, 0, 3, 0x2, 0x0),  // 52
    dv(1280, 1024, 0, 187250000, 48, 32, 80, 3, 7, 50, 0, 0, 0, 2, 0x6, 0x1),  // 53
    dv(1360, 768, 0, 85500000, 64, 112, 256, 3, 6, 18, 0, 0, 0, 3, 0x2, 0x0),  // 54
    dv(1360, 768, 0, 148250000, 48, 32, 80, 3, 5, 37, 0, 0, 0, 2, 0x6, 0x1),  // 55
    dv(1366, 768, 0, 85500000, 70, 143, 213, 3, 3, 24, 0, 0, 0, 3, 0x2, 0x0),  // 56
    dv(1366, 768, 0, 72000000, 14, 56, 64, 1, 3, 28, 0, 0, 0, 3, 0x2, 0x1),  // 57
    dv(1400, 1050, 0, 101000000, 48, 32, 80, 3, 4, 23, 0, 0, 0, 2, 0x6, 0x1),  // 58
    dv(1400, 1050, 0, 121750000, 88, 144, 232, 3, 4, 32, 0, 0, 0, 1, 0x6, 0x0),  // 59
    dv(1400, 1050, 0, 156000000, 104, 144, 248, 3, 4, 42, 0, 0, 0, 1, 0x6, 0x0),  // 60
    dv(1400, 1050, 0, 179500000, 104, 152, 256, 3, 4, 48, 0, 0, 0, 1, 0x6, 0x0),  // 61
    dv(1400, 1050, 0, 208000000, 48, 32, 80, 3, 4, 55, 0, 0, 0, 2, 0x6, 0x1),  // 62
    dv(1440, 900, 0, 88750000, 48, 32, 80, 3, 6, 17, 0, 0, 0, 2, 0x6, 0x1),  // 63
    dv(1440, 900, 0, 106500000, 80, 152, 232, 3, 6, 25, 0, 0, 0, 1, 0x6, 0x0),  // 64
    dv(1440, 900, 0, 136750000, 96, 152, 248, 3, 6, 33, 0, 0, 0, 1, 0x6, 0x0),  // 65
    dv(1440, 900, 0, 157000000, 104, 152, 256, 3, 6, 39, 0, 0, 0, 1, 0x6, 0x0),  // 66
    dv(1440, 900, 0, 182750000, 48, 32, 80, 3, 6, 44, 0, 0, 0, 2, 0x6, 0x1),  // 67
    dv(1600, 900, 0, 108000000, 24, 80, 96, 1, 3, 96, 0, 0, 0, 3, 0x2, 0x1),  // 68
    dv(1600, 1200, 0, 162000000, 64, 192, 304, 1, 3, 46, 0, 0, 0, 3, 0x2, 0x0),  // 69
    dv(1600, 1200, 0, 175500000, 64, 192, 304, 1, 3, 46, 0, 0, 0, 3, 0x2, 0x0),  // 70
    dv(1600, 1200, 0, 189000000, 64, 192, 304, 1, 3, 46, 0, 0, 0, 3, 0x2, 0x0),  // 71
    dv(1600, 1200, 0, 202500000, 64, 192, 304, 1, 3, 46, 0, 0, 0, 3, 0x2, 0x0),  // 72
    dv(1600, 1200, 0, 229500000, 64, 192, 304, 1, 3, 46, 0, 0, 0, 3, 0x2, 0x0),  // 73
    dv(1600, 1200, 0, 268250000, 48, 32, 80, 3, 4, 64, 0, 0, 0, 2, 0x6, 0x1),  // 74
    dv(1680, 1050, 0, 119000000, 48, 32, 80, 3, 6, 21, 0, 0, 0, 2, 0x6, 0x1),  // 75
    dv(1680, 1050, 0, 146250000, 104, 176, 280, 3, 6, 30, 0, 0, 0, 1, 0x6, 0x0),  // 76
    dv(1680, 1050, 0, 187000000, 120, 176, 296, 3, 6, 40, 0, 0, 0, 1, 0x6, 0x0),  // 77
    dv(1680, 1050, 0, 214750000, 128, 176, 304, 3, 6, 46, 0, 0, 0, 1, 0x6, 0x0),  // 78
    dv(1680, 1050, 0, 245500000, 48, 32, 80, 3, 6, 53, 0, 0, 0, 2, 0x6, 0x1),  // 79
    dv(1792, 1344, 0, 204750000, 128, 200, 328, 1, 3, 46, 0, 0, 0, 1, 0x2, 0x0),  // 80
    dv(1792, 1344, 0, 261000000, 96, 216, 352, 1, 3, 69, 0, 0, 0, 1, 0x2, 0x0),  // 81
    dv(1792, 1344, 0, 333250000, 48, 32, 80, 3, 4, 72, 0, 0, 0, 2, 0x6, 0x1),  // 82
    dv(1856, 1392, 0, 218250000, 96, 224, 352, 1, 3, 43, 0, 0, 0, 1, 0x2, 0x0),  // 83
    dv(1856, 1392, 0, 288000000, 128, 224, 352, 1, 3, 104, 0, 0, 0, 1, 0x2, 0x0),  // 84
    dv(1856, 1392, 0, 356500000, 48, 32, 80, 3, 4, 75, 0, 0, 0, 2, 0x6, 0x1),  // 85
    dv(1920, 1200, 0, 154000000, 48, 32, 80, 3, 6, 26, 0, 0, 0, 2, 0x6, 0x1),  // 86
    dv(1920, 1200, 0, 193250000, 136, 200, 336, 3, 6, 36, 0, 0, 0, 1, 0x6, 0x0),  // 87
    dv(1920, 1200, 0, 245250000, 136, 208, 344, 3, 6, 46, 0, 0, 0, 1, 0x6, 0x0),  // 88
    dv(1920, 1200, 0, 281250000, 144, 208, 352, 3, 6, 53, 0, 0, 0, 1, 0x6, 0x0),  // 89
    dv(1920, 1200, 0, 317000000, 48, 32, 80, 3, 6, 62, 0, 0, 0, 2, 0x6, 0x1),  // 90
    dv(1920, 1440, 0, 234000000, 128, 208, 344, 1, 3, 56, 0, 0, 0, 1, 0x2, 0x0),  // 91
    dv(1920, 1440, 0, 297000000, 144, 224, 352, 1, 3, 56, 0, 0, 0, 1, 0x2, 0x0),  // 92
    dv(1920, 1440, 0, 380500000, 48, 32, 80, 3, 4, 78, 0, 0, 0, 2, 0x6, 0x1),  // 93
    dv(2048, 1152, 0, 162000000, 26, 80, 96, 1, 3, 44, 0, 0, 0, 3, 0x2, 0x1),  // 94
    dv(2560, 1600, 0, 268500000, 48, 32, 80, 3, 6, 37, 0, 0, 0, 2, 0x6, 0x1),  // 95
    dv(2560, 1600, 0, 348500000, 192, 280, 472, 3, 6, 49, 0, 0, 0, 1, 0x6, 0x0),  // 96
    dv(2560, 1600, 0, 443250000, 208, 280, 488, 3, 6, 63, 0, 0, 0, 1, 0x6, 0x0),  // 97
    dv(2560, 1600, 0, 505250000, 208, 280, 488, 3, 6, 73, 0, 0, 0, 1, 0x6, 0x0),  // 98
    dv(2560, 1600, 0, 552750000, 48, 32, 80, 3, 6, 85, 0, 0, 0, 2, 0x6, 0x1),  // 99
    dv(3840, 2160, 0, 297000000, 1276, 88, 296, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x2),  // 100
    dv(3840, 2160, 0, 297000000, 1056, 88, 296, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x0),  // 101
    dv(3840, 2160, 0, 297000000, 176, 88, 296, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x2),  // 102
    dv(3840, 2160, 0, 594000000, 1056, 88, 296, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x0),  // 103
    dv(3840, 2160, 0, 594000000, 176, 88, 296, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x2),  // 104
    dv(4096, 2160, 0, 297000000, 1020, 88, 296, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x2),  // 105
    dv(4096, 2160, 0, 297000000, 968, 88, 128, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x0),  // 106
    dv(4096, 2160, 0, 297000000, 88, 88, 128, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x2),  // 107
    dv(4096, 2160, 0, 594000000, 968, 88, 128, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x0),  // 108
    dv(4096, 2160, 0, 556188000, 8, 32, 40, 48, 8, 6, 0, 0, 0, 2, 0x6, 0x1),  // 109
    dv(4096, 2160, 0, 594000000, 88, 88, 128, 8, 10, 72, 0, 0, 0, 2, 0x1, 0x2),  // 110
    {},
};
static_assert(sizeof(vqx2_dv_timings_presets) / sizeof(vqx2_dv_timings_presets[0]) == 112);
EXPORT_SYMBOL(vqx2_dv_timings_presets);

bool vqx2_valid_dv_timings(const vqx2_dv_timings* t, const vqx2_dv_timings_cap* cap,
                           vqx2_check_dv_timings_fn check, void* handle) {
    const vqx2_bt_timings& bt = t->bt;
    const vqx2_bt_timings_cap& c = cap->bt;
    if (t->type != 0 || t->type != cap->type) return false;
    if (bt.height < c.min_height || bt.height > c.max_height || bt.width < c.min_width || bt.width > c.max_width)
        return false;
    const u64 pclk = bt.pixelclock;
    if (pclk < c.min_pixelclock || pclk > c.max_pixelclock) return false;
    if (c.standards && bt.standards && !(c.standards & bt.standards)) return false;
    if (bt.interlaced && !(c.capabilities & VQX2_DV_BT_CAP_INTERLACED)) return false;
    if (!bt.interlaced && !(c.capabilities & VQX2_DV_BT_CAP_PROGRESSIVE)) return false;
    return check ? check(t, handle) : true;
}
EXPORT_SYMBOL(vqx2_valid_dv_timings);

int vqx2_enum_dv_timings_cap(vqx2_enum_dv_timings* e, const vqx2_dv_timings_cap* cap,
                             vqx2_check_dv_timings_fn check, void* handle) {
    e->reserved[0] = e->reserved[1] = 0;
    u32 n = 0;
    for (const vqx2_dv_timings* p = vqx2_dv_timings_presets; p->bt.width; p++) {
        if (!vqx2_valid_dv_timings(p, cap, check, handle)) continue;
        if (n++ == e->index) {
            e->timings = *p;
            return 0;
        }
    }
    return -EINVAL;
}
EXPORT_SYMBOL(vqx2_enum_dv_timings_cap);

bool vqx2_find_dv_timings_cap(vqx2_dv_timings* t, const vqx2_dv_timings_cap* cap, unsigned pclock_delta,
                              vqx2_check_dv_timings_fn check, void* handle) {
    if (!vqx2_valid_dv_timings(t, cap, check, handle)) return false;
    for (const vqx2_dv_timings* p = vqx2_dv_timings_presets; p->bt.width; p++) {
        if (vqx2_valid_dv_timings(p, cap, check, handle) && vqx2_match_dv_timings(t, p, pclock_delta)) {
            *t = *p;
            return true;
        }
    }
    return false;
}
EXPORT_SYMBOL(vqx2_find_dv_timings_cap);

bool vqx2_match_dv_timings(const vqx2_dv_timings* t1, const vqx2_dv_timings* t2, unsigned pclock_delta) {
    const vqx2_bt_timings &a = t1->bt, &b = t2->bt;
    if (t1->type != 0 || t1->type != t2->type) return false;
    const u64 pa = a.pixelclock, pb = b.pixelclock;
    // pa within pb +- delta, without wrapping below zero.
    const bool clock_ok = pa + pclock_delta >= pb && pa <= pb + pclock_delta;
    if (a.width != b.width || a.height != b.height || a.interlaced != b.interlaced || a.polarities != b.polarities ||
        !clock_ok || a.hfrontporch != b.hfrontporch || a.vfrontporch != b.vfrontporch || a.vsync != b.vsync ||
        a.vbackporch != b.vbackporch)
        return false;
    return !a.interlaced || (a.il_vfrontporch == b.il_vfrontporch && a.il_vsync == b.il_vsync &&
                             a.il_vbackporch == b.il_vbackporch);
}
EXPORT_SYMBOL(vqx2_match_dv_timings);

namespace {

constexpr u32 round_down(u64 v, u32 step) { return static_cast<u32>(v - v % step); }

void fill(vqx2_dv_timings* fmt, u32 pol, u32 w, u32 h, u32 hfp, u32 hs, u32 hbp, u32 vfp, u32 vs, u32 vbp,
          u64 pclk, u32 std, bool rb) {
    vqx2_bt_timings& bt = fmt->bt;
    fmt->type = 0;
    bt.polarities = pol, bt.width = w, bt.height = h;
    bt.hfrontporch = hfp, bt.hsync = hs, bt.hbackporch = hbp;
    bt.vfrontporch = vfp, bt.vsync = vs, bt.vbackporch = vbp;
    bt.pixelclock = pclk;
    bt.standards = std;
    if (rb) bt.flags |= VQX2_DV_FL_REDUCED_BLANKING;
}

}  // namespace

bool vqx2_detect_cvt(unsigned frame_height, unsigned hfreq, unsigned vsync, u32 polarities,
                     vqx2_dv_timings* fmt) {
    if (vsync < 4 || vsync > 7 || !hfreq) return false;
    bool rb;
    if (polarities == VQX2_DV_VSYNC_POS_POL) rb = false;
    else if (polarities == VQX2_DV_HSYNC_POS_POL) rb = true;
    else return false;
    const u64 f = hfreq;
    s64 vbp = rb ? s64((460 * f + 1999999) / 1000000) - vsync - 3 : s64((550 * f + 1999999) / 1000000) - vsync;
    if (vbp < 7) vbp = 7;
    const s64 h_raw = s64(frame_height) - 3 - vsync - vbp + 1;
    if (h_raw <= 0) return false;  // a frame too short for its own blanking
    const u32 h = static_cast<u32>(h_raw) & ~1u;
    u32 w;
    switch (vsync) {
    case 4: w = h * 4 / 3; break;
    case 5: w = h * 16 / 9; break;
    case 6: w = h * 16 / 10; break;
    default:
        if (h == 1024) w = h * 5 / 4;
        else if (h == 768) w = h * 15 / 9;
        else return false;
    }
    w &= ~7u;
    u32 hfp, hs, hbp;
    u64 pclk;
    if (rb) {
        hfp = 48, hs = 32, hbp = 80;
        pclk = round_down((w + 160ull) * f, 250000);
    } else {
        s64 duty = 3000 - s64(30000000 / f);  // ideal duty cycle, in 1/10000
        const u32 d = duty < 2000 ? 2000 : static_cast<u32>(duty);
        const u32 hblank = round_down(u64(w) * d / (10000 - d), 16);
        pclk = round_down((u64(w) + hblank) * f, 250000);
        hbp = hblank / 2;
        hs = round_down(((u64(w) + hblank) * 8 + 50) / 100, 8);
        hfp = hblank - hs - hbp;
    }
    fill(fmt, polarities, w, h, hfp, hs, hbp, 3, vsync, frame_height - h - 3 - vsync, pclk, VQX2_DV_BT_STD_CVT, rb);
    return true;
}
EXPORT_SYMBOL(vqx2_detect_cvt);

bool vqx2_detect_gtf(unsigned frame_height, unsigned hfreq, unsigned vsync, u32 polarities, vqx2_fract aspect,
                     vqx2_dv_timings* fmt) {
    if (vsync != 3 || !hfreq) return false;
    s64 c_prime, m_prime;
    bool secondary;
    if (polarities == VQX2_DV_VSYNC_POS_POL) c_prime = 30, m_prime = 300, secondary = false;
    else if (polarities == VQX2_DV_HSYNC_POS_POL) c_prime = 37, m_prime = 1800, secondary = true;
    else return false;
    const s64 f = hfreq;
    const s64 h_raw = s64(frame_height) - (550 * f + 999999) / 1000000;
    if (h_raw <= 0) return false;
    const u32 h = static_cast<u32>(h_raw) & ~1u;
    if (!aspect.numerator || !aspect.denominator) aspect = {16, 9};
    u32 w = static_cast<u32>(u64(h) * aspect.numerator / aspect.denominator);
    w = (w + 4) & ~7u;
    const s64 d = f * (100 - c_prime) + m_prime * 1000;
    s64 hblank = (s64(w) * c_prime * f - s64(w) * m_prime * 1000 + d / 2) / d;
    hblank -= hblank % 16;
    if (hblank < 0) return false;  // a line rate no curve gives
    const u64 pclk = round_down((u64(w) + u64(hblank)) * u64(f), 250000);
    u32 hs = static_cast<u32>(((u64(w) + u64(hblank)) * 8 + 50) / 100);
    hs -= hs % 8;
    const u32 hb = static_cast<u32>(hblank);
    fill(fmt, polarities, w, h, hb / 2 - hs, hs, hb - hb / 2, 1, 3, frame_height - h - 4, pclk, VQX2_DV_BT_STD_GTF,
         secondary);
    return true;
}
EXPORT_SYMBOL(vqx2_detect_gtf);

vqx2_fract vqx2_calc_aspect_ratio(u8 hor_landscape, u8 vert_portrait) {
    if (!hor_landscape && !vert_portrait) return {16, 9};
    if (hor_landscape && vert_portrait) return {hor_landscape, vert_portrait};
    const u32 v = hor_landscape ? hor_landscape : vert_portrait;
    u32 num, den;
    if (v == 79) num = 16, den = 9;
    else if (v == 34) num = 4, den = 3;
    else if (v == 68) num = 15, den = 9;
    else num = v + 99, den = 100;
    if (hor_landscape) return {num, den};
    return {den, num};  // portrait: the inverse
}
EXPORT_SYMBOL(vqx2_calc_aspect_ratio);

void vqx2_print_dv_timings(const char* dev_prefix, const char* prefix, const vqx2_dv_timings* t, bool detailed) {
    if (t->type != 0) return;
    const vqx2_bt_timings& bt = t->bt;
    if (!prefix) prefix = "";
    const u32 htot = bt.width + bt.hfrontporch + bt.hsync + bt.hbackporch;
    const u32 vtot = bt.height + bt.vfrontporch + bt.vsync + bt.vbackporch + bt.il_vfrontporch + bt.il_vsync +
                     bt.il_vbackporch;
    const u32 frame = htot * vtot;
    const u32 fps = frame ? static_cast<u32>(bt.pixelclock) / frame : 0;
    pr_info("%s: %s%ux%u%s%u (%ux%u)\n", dev_prefix, prefix, bt.width, bt.height, bt.interlaced ? "i" : "p", fps,
            htot, vtot);
    if (!detailed) return;
    pr_info("%s: horizontal: fp = %u, %ssync = %u, bp = %u\n", dev_prefix, bt.hfrontporch,
            (bt.polarities & VQX2_DV_HSYNC_POS_POL) ? "+" : "-", bt.hsync, bt.hbackporch);
    pr_info("%s: vertical: fp = %u, %ssync = %u, bp = %u\n", dev_prefix, bt.vfrontporch,
            (bt.polarities & VQX2_DV_VSYNC_POS_POL) ? "+" : "-", bt.vsync, bt.vbackporch);
    pr_info("%s: pixelclock: %llu\n", dev_prefix, static_cast<u64>(bt.pixelclock));
    pr_info("%s: flags (0x%x):%s%s%s%s\n", dev_prefix, bt.flags,
            (bt.flags & VQX2_DV_FL_REDUCED_BLANKING) ? " REDUCED_BLANKING" : "",
            (bt.flags & VQX2_DV_FL_CAN_REDUCE_FPS) ? " CAN_REDUCE_FPS" : "",
            (bt.flags & VQX2_DV_FL_REDUCED_FPS) ? " REDUCED_FPS" : "",
            (bt.flags & VQX2_DV_FL_HALF_LINE) ? " HALF_LINE" : "");
    pr_info("%s: standards (0x%x):%s%s%s%s\n", dev_prefix, bt.standards,
            (bt.standards & VQX2_DV_BT_STD_CEA861) ? " CEA" : "", (bt.standards & VQX2_DV_BT_STD_DMT) ? " DMT" : "",
            (bt.standards & VQX2_DV_BT_STD_CVT) ? " CVT" : "", (bt.standards & VQX2_DV_BT_STD_GTF) ? " GTF" : "");
}
EXPORT_SYMBOL(vqx2_print_dv_timings);
