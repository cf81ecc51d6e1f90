// The frame-buffer core: the records display drivers fill and register, the
// operations they give the core, colour maps, video modes and mode lists.
// User programs reach a registered frame buffer as /dev/fbN (29, N).
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/types.h>

struct device;
struct module;
struct vm_area_struct;

constexpr unsigned FB_MAJOR = 29;
constexpr int FB_MAX = 32;

// ioctl numbers.
constexpr unsigned FBIOGET_VSCREENINFO = 0x4600;
constexpr unsigned FBIOPUT_VSCREENINFO = 0x4601;
constexpr unsigned FBIOGET_FSCREENINFO = 0x4602;
constexpr unsigned FBIOGETCMAP = 0x4604;
constexpr unsigned FBIOPUTCMAP = 0x4605;
constexpr unsigned FBIOPAN_DISPLAY = 0x4606;
constexpr unsigned FBIO_CURSOR = 0xC0484608;
constexpr unsigned FBIOGET_CON2FBMAP = 0x460F;
constexpr unsigned FBIOPUT_CON2FBMAP = 0x4610;
constexpr unsigned FBIOBLANK = 0x4611;

constexpr u32 FB_ACTIVATE_NOW = 0, FB_ACTIVATE_TEST = 2, FB_ACTIVATE_MASK = 0xF, FB_ACTIVATE_ALL = 0x40,
              FB_ACTIVATE_FORCE = 0x80, FB_ACTIVATE_INV_MODE = 0x100;
constexpr u32 FB_VMODE_NONINTERLACED = 0, FB_VMODE_INTERLACED = 0x1, FB_VMODE_DOUBLE = 0x2, FB_VMODE_MASK = 0xFF,
              FB_VMODE_YWRAP = 0x100;
constexpr u32 FB_SYNC_HOR_HIGH_ACT = 0x1, FB_SYNC_VERT_HIGH_ACT = 0x2;
constexpr int FB_BLANK_UNBLANK = 0, FB_BLANK_POWERDOWN = 4;
constexpr u32 FB_VISUAL_MONO01 = 0, FB_VISUAL_MONO10 = 1, FB_VISUAL_TRUECOLOR = 2, FB_VISUAL_PSEUDOCOLOR = 3;
constexpr u32 FB_TYPE_PACKED_PIXELS = 0;
constexpr u16 FB_CAP_FOURCC = 1;

// fb_videomode.flag.
constexpr u32 FB_MODE_IS_DETAILED = 0x1, FB_MODE_IS_STANDARD = 0x2, FB_MODE_IS_VESA = 0x4,
              FB_MODE_IS_FIRST = 0x10, FB_MODE_IS_FROM_VAR = 0x20;

// fb_info.flags.
constexpr int FBINFO_MISC_USEREVENT = 0x10000, FBINFO_MISC_FIRMWARE = 0x80000, FBINFO_FOREIGN_ENDIAN = 0x100000;
constexpr int FBINFO_STATE_RUNNING = 0, FBINFO_STATE_SUSPENDED = 1;

// Pixmap flags.
constexpr u32 FB_PIXMAP_DEFAULT = 1, FB_PIXMAP_IO = 4, FB_PIXMAP_SYNC = 0x100;

// Notifier events.
enum : unsigned long {
    FB_EVENT_MODE_CHANGE = 1, FB_EVENT_SUSPEND = 2, FB_EVENT_RESUME = 3, FB_EVENT_MODE_DELETE = 4,
    FB_EVENT_FB_REGISTERED = 5, FB_EVENT_FB_UNREGISTERED = 6, FB_EVENT_GET_CONSOLE_MAP = 7,
    FB_EVENT_SET_CONSOLE_MAP = 8, FB_EVENT_BLANK = 9, FB_EVENT_NEW_MODELIST = 10,
    FB_EVENT_MODE_CHANGE_ALL = 11, FB_EVENT_GET_REQ = 13, FB_EVENT_FB_UNBIND = 14,
    FB_EARLY_EVENT_BLANK = 16, FB_R_EARLY_EVENT_BLANK = 17,
};

struct fb_bitfield {
    u32 offset, length, msb_right;
};

struct fb_var_screeninfo {
    u32 xres, yres, xres_virtual, yres_virtual, xoffset, yoffset, bits_per_pixel, grayscale;
    fb_bitfield red, green, blue, transp;
    u32 nonstd, activate, height, width, accel_flags;
    u32 pixclock, left_margin, right_margin, upper_margin, lower_margin, hsync_len, vsync_len, sync, vmode;
    u32 rotate, colorspace;
    u32 reserved[4];
};
static_assert(sizeof(fb_var_screeninfo) == 160);

struct fb_fix_screeninfo {
    char id[16];
    u32 smem_start, smem_len, type, type_aux, visual;
    u16 xpanstep, ypanstep, ywrapstep;
    u32 line_length;
    u32 mmio_start, mmio_len, accel;
    u16 capabilities;
    u16 reserved[2];
};
static_assert(sizeof(fb_fix_screeninfo) == 68);
static_assert(__builtin_offsetof(fb_fix_screeninfo, line_length) == 44);

struct fb_con2fbmap {
    u32 console, framebuffer;
};
static_assert(sizeof(fb_con2fbmap) == 8);

// The colour map as FBIOGETCMAP and FBIOPUTCMAP exchange it (user addresses).
struct fb_cmap_user {
    u32 start, len, red, green, blue, transp;
};
static_assert(sizeof(fb_cmap_user) == 24);

struct fb_cmap {
    u32 start, len;
    u16 *red, *green, *blue, *transp;
};

struct fb_videomode {
    const char* name;
    u32 refresh, xres, yres, pixclock, left_margin, right_margin, upper_margin, lower_margin;
    u32 hsync_len, vsync_len, sync, vmode, flag;
};
static_assert(sizeof(fb_videomode) == 56);

struct fb_modelist {
    list_link list;
    fb_videomode mode;
};

struct fb_monspecs {
    u32 hfmin, hfmax, dclkmin, dclkmax;
    u16 vfmin, vfmax;
    u8 misc, max_x, max_y;
};
constexpr u8 FB_MISC_1ST_DETAIL = 0x2;

struct fb_pixmap {
    u8* addr;
    u32 size, offset, buf_align, scan_align, access_align, flags, blit_x, blit_y;
};

struct fb_blit_caps {
    u32 x, y, len, flags;
};

struct fb_event {
    struct fb_info* info;
    void* data;
};

struct fb_info;

struct fb_driver_ops {
    module* owner;
    int (*fb_open)(fb_info* info, int user);
    int (*fb_release)(fb_info* info, int user);
    ssize_t (*fb_read)(fb_info* info, char* buf, size_t count, loff_t* ppos);
    ssize_t (*fb_write)(fb_info* info, const char* buf, size_t count, loff_t* ppos);
    int (*fb_check_var)(fb_var_screeninfo* var, fb_info* info);
    int (*fb_set_par)(fb_info* info);
    int (*fb_setcolreg)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info* info);
    int (*fb_setcmap)(fb_cmap* cmap, fb_info* info);
    int (*fb_blank)(int blank, fb_info* info);
    int (*fb_pan_display)(fb_var_screeninfo* var, fb_info* info);
    void (*fb_fillrect)(fb_info* info, const void* rect);
    void (*fb_copyarea)(fb_info* info, const void* region);
    void (*fb_imageblit)(fb_info* info, const void* image);
    int (*fb_cursor)(fb_info* info, void* cursor);
    void (*fb_rotate)(fb_info* info, int angle);
    int (*fb_sync)(fb_info* info);
    int (*fb_ioctl)(fb_info* info, unsigned cmd, unsigned long arg);
    int (*fb_compat_ioctl)(fb_info* info, unsigned cmd, unsigned long arg);
    int (*fb_mmap)(fb_info* info, vm_area_struct* area);
    void (*fb_get_caps)(fb_info* info, fb_blit_caps* caps, fb_var_screeninfo* var);
    void (*fb_destroy)(fb_info* info);
};

struct aperture {
    u32 base, size;
};
struct apertures_struct {
    unsigned count;
    aperture ranges[];
};

struct fb_info {
    atomic_t count;
    int node;
    int flags;
    mutex lock;     // guards: the frame buffer's state and the driver's hardware
    mutex mm_lock;  // guards: what mmap maps
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    fb_monspecs monspecs;
    fb_pixmap pixmap;
    fb_pixmap sprite;
    fb_cmap cmap;
    list_link modelist;
    fb_videomode* mode;
    const fb_driver_ops* fbops;
    device* parent;
    device* dev;
    int class_flag;
    u8* screen_base;
    unsigned long screen_size;
    void* pseudo_palette;
    u32 state;
    void* par;
    apertures_struct* apertures;
    bool skip_vt_switch;
};
constexpr int FB_SYSFS_FLAG_ATTR = 1;

extern "C" {
// Registration and the mode, pan, blank and suspend paths.
__must_check int register_framebuffer(fb_info* info);
int unregister_framebuffer(fb_info* info);
int unlink_framebuffer(fb_info* info);
int remove_conflicting_framebuffers(apertures_struct* a, const char* name, bool primary);
__must_check bool lock_fb_info(fb_info* info);
int fb_set_var(fb_info* info, fb_var_screeninfo* var);
int fb_pan_display(fb_info* info, fb_var_screeninfo* var);
int fb_blank(fb_info* info, int blank);
void fb_set_suspend(fb_info* info, int state);
int fb_register_client(notifier* nb);
int fb_unregister_client(notifier* nb);
int fb_notifier_call_chain(unsigned long event, void* data);
int fb_get_options(const char* name, char** option);
int fb_get_color_depth(fb_var_screeninfo* var, fb_fix_screeninfo* fix);
u8* fb_get_buffer_offset(fb_info* info, fb_pixmap* buf, u32 size);
void fb_pad_aligned_buffer(u8* dst, u32 d_pitch, u8* src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8* dst, u32 d_pitch, u8* src, u32 idx, u32 height, u32 shift_high, u32 shift_low,
                             u32 mod);
int fb_prepare_logo(fb_info* info, int rotate);
int fb_show_logo(fb_info* info, int rotate);

// Records and sysfs attributes.
fb_info* framebuffer_alloc(size_t size, device* parent);
void framebuffer_release(fb_info* info);

// Colour maps.
int fb_alloc_cmap_gfp(fb_cmap* cmap, int len, int transp, gfp_t flags);
int fb_alloc_cmap(fb_cmap* cmap, int len, int transp);
void fb_dealloc_cmap(fb_cmap* cmap);
int fb_copy_cmap(const fb_cmap* from, fb_cmap* to);
int fb_cmap_to_user(const fb_cmap* from, fb_cmap_user* to);
int fb_set_cmap(fb_cmap* cmap, fb_info* info);
int fb_set_user_cmap(fb_cmap_user* cmap, fb_info* info);
const fb_cmap* fb_default_cmap(int len);
void fb_invert_cmaps();

// Video modes and mode lists.
int fb_find_mode(fb_var_screeninfo* var, fb_info* info, const char* mode_option, const fb_videomode* db,
                 unsigned dbsize, const fb_videomode* default_mode, unsigned default_bpp);
void fb_var_to_videomode(fb_videomode* mode, const fb_var_screeninfo* var);
void fb_videomode_to_var(fb_var_screeninfo* var, const fb_videomode* mode);
bool fb_mode_is_equal(const fb_videomode* m1, const fb_videomode* m2);
const fb_videomode* fb_find_best_mode(const fb_var_screeninfo* var, list_link* head);
const fb_videomode* fb_find_nearest_mode(const fb_videomode* mode, list_link* head);
const fb_videomode* fb_match_mode(const fb_var_screeninfo* var, list_link* head);
const fb_videomode* fb_find_best_display(const fb_monspecs* specs, list_link* head);
__must_check int fb_add_videomode(const fb_videomode* mode, list_link* head);
void fb_delete_videomode(const fb_videomode* mode, list_link* head);
void fb_destroy_modelist(list_link* head);
void fb_videomode_to_modelist(const fb_videomode* modedb, int num, list_link* head);
int fb_new_modelist(fb_info* info);
int fb_find_mode_cvt(fb_videomode* mode, int margins, int rb);
int fb_validate_mode(const fb_var_screeninfo* var, fb_info* info);
int fb_parse_edid(const u8* edid, fb_var_screeninfo* var);
void fb_edid_to_monspecs(const u8* edid, fb_monspecs* specs);
void fb_edid_add_monspecs(const u8* edid, fb_monspecs* specs);
void fb_destroy_modedb(fb_videomode* modedb);
int fb_get_mode(int flags, u32 val, fb_var_screeninfo* var, fb_info* info);
const u8* fb_firmware_edid(device* dev);
}

// The built-in table of standard modes.
constexpr unsigned FB_MODEDB_SIZE = 60;
extern const fb_videomode modedb[FB_MODEDB_SIZE];
