// Digital-video timings: the records user space exchanges for them, the
// table of standard modes, and the routines receivers and transmitters use
// to check, enumerate, match and recognise timings.
#pragma once

#include <ulvek/vqx2-dev.h>

// Active size, porches, syncs, clock: one video mode (packed as user space
// lays it out, so the 64-bit clock sits at byte 16 of these timings).
struct vqx2_bt_timings {
    u32 width, height, interlaced, polarities;
    u64 pixelclock;
    u32 hfrontporch, hsync, hbackporch;
    u32 vfrontporch, vsync, vbackporch;
    u32 il_vfrontporch, il_vsync, il_vbackporch;
    u32 standards, flags;
    u32 reserved[14];
} __attribute__((packed));
static_assert(sizeof(vqx2_bt_timings) == 124);

struct vqx2_dv_timings {
    u32 type;  // 0: the BT timings below
    union {
        vqx2_bt_timings bt;
        u32 reserved[32];
    } __attribute__((packed));
} __attribute__((packed, aligned(4)));
static_assert(sizeof(vqx2_dv_timings) == 132);

struct vqx2_bt_timings_cap {
    u32 min_width, max_width, min_height, max_height;
    u64 min_pixelclock, max_pixelclock;
    u32 standards, capabilities;
    u32 reserved[16];
} __attribute__((packed));

struct vqx2_dv_timings_cap {
    u32 type, pad, reserved[2];
    union {
        vqx2_bt_timings_cap bt;
        u32 raw_data[32];
    } __attribute__((packed));
} __attribute__((packed, aligned(4)));
static_assert(sizeof(vqx2_dv_timings_cap) == 144);

struct vqx2_enum_dv_timings {
    u32 index, pad, reserved[2];
    vqx2_dv_timings timings;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(vqx2_enum_dv_timings) == 148);

// polarities, standards, flags, and the capability bits.
constexpr u32 VQX2_DV_VSYNC_POS_POL = 0x1, VQX2_DV_HSYNC_POS_POL = 0x2;
constexpr u32 VQX2_DV_BT_STD_CEA861 = 0x1, VQX2_DV_BT_STD_DMT = 0x2, VQX2_DV_BT_STD_CVT = 0x4,
              VQX2_DV_BT_STD_GTF = 0x8;
constexpr u32 VQX2_DV_FL_REDUCED_BLANKING = 0x1, VQX2_DV_FL_CAN_REDUCE_FPS = 0x2, VQX2_DV_FL_REDUCED_FPS = 0x4,
              VQX2_DV_FL_HALF_LINE = 0x8;
constexpr u32 VQX2_DV_BT_CAP_INTERLACED = 0x1, VQX2_DV_BT_CAP_PROGRESSIVE = 0x2;

using vqx2_check_dv_timings_fn = bool (*)(const vqx2_dv_timings* t, void* handle);

extern "C" {
// The standard modes in a fixed order, ended by a record of width 0.
extern const vqx2_dv_timings vqx2_dv_timings_presets[112];

bool vqx2_valid_dv_timings(const vqx2_dv_timings* t, const vqx2_dv_timings_cap* cap,
                           vqx2_check_dv_timings_fn check, void* handle);
int vqx2_enum_dv_timings_cap(vqx2_enum_dv_timings* e, const vqx2_dv_timings_cap* cap,
                             vqx2_check_dv_timings_fn check, void* handle);
bool vqx2_find_dv_timings_cap(vqx2_dv_timings* t, const vqx2_dv_timings_cap* cap, unsigned pclock_delta,
                              vqx2_check_dv_timings_fn check, void* handle);
bool vqx2_match_dv_timings(const vqx2_dv_timings* t1, const vqx2_dv_timings* t2, unsigned pclock_delta);
bool vqx2_detect_cvt(unsigned frame_height, unsigned hfreq, unsigned vsync, u32 polarities,
                     vqx2_dv_timings* fmt);
bool vqx2_detect_gtf(unsigned frame_height, unsigned hfreq, unsigned vsync, u32 polarities, vqx2_fract aspect,
                     vqx2_dv_timings* fmt);
vqx2_fract vqx2_calc_aspect_ratio(u8 hor_landscape, u8 vert_portrait);
void vqx2_print_dv_timings(const char* dev_prefix, const char* prefix, const vqx2_dv_timings* t, bool detailed);
}
