// Mode selection from mode strings over the built-in table, CVT timings,
// validation against the monitor's limits, and mode-list upkeep.
#include <ulvek/errno.h>
#include <ulvek/fb.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constinit bool refuse_interlaced;

int check_var(fb_var_screeninfo* var, fb_info*) {
    return refuse_interlaced && (var->vmode & FB_VMODE_INTERLACED) ? -EINVAL : 0;
}
constexpr fb_driver_ops ops = {.fb_check_var = check_var};

// The table entry var was filled from (-1: none).
int entry_of(const fb_var_screeninfo& var) {
    fb_videomode m;
    fb_var_to_videomode(&m, &var);
    for (unsigned i = 0; i < FB_MODEDB_SIZE; i++)
        if (fb_mode_is_equal(&m, &modedb[i])) return int(i);
    return -1;
}

}  // namespace

KTEST_SUITE(fb_find_mode_strings) {
    fb_info info = {};
    info.fbops = &ops;
    struct {
        const char* option;
        bool refuse_interlaced;
        int result, entry;
        unsigned bpp;
    } cases[] = {
        {"1024x768-16@60", false, 1, 11, 16},  // entry 3 (87 Hz, interlaced) passed over
        {"1024x768", false, 1, 11, 8},          // closest to 60 Hz
        {"1024x768@75", false, 2, 18, 8},       // no 75 Hz: 76 Hz
        {"1000x700", false, 5, 3, 8},           // distance 92, first of two
        {"1000x700", true, 5, 11, 8},
        {"800x600@60M", false, 1, 7, 8},        // "M" right of "@": no CVT
        {"garbage", false, 3, 0, 8},            // the default mode
    };
    for (const auto& c : cases) {
        refuse_interlaced = c.refuse_interlaced;
        fb_var_screeninfo var = {};
        int r = fb_find_mode(&var, &info, c.option, nullptr, 0, nullptr, 8);
        if (!KT_EXPECT_EQ(t, r, c.result) || !KT_EXPECT_EQ(t, entry_of(var), c.entry)) printk("  case %s\n", c.option);
        KT_EXPECT_EQ(t, var.bits_per_pixel, c.bpp);
        KT_EXPECT_EQ(t, var.activate & FB_ACTIVATE_TEST, 0u);
    }
    refuse_interlaced = false;

    // "M" left of "@" asks for a CVT timing.
    fb_var_screeninfo var = {};
    KT_EXPECT_EQ(t, fb_find_mode(&var, &info, "1024x768M@60", nullptr, 0, nullptr, 8), 1);
    KT_EXPECT_EQ(t, var.left_margin + var.xres + var.right_margin + var.hsync_len, 1328u);
    KT_EXPECT_EQ(t, var.hsync_len, 104u);
    KT_EXPECT_EQ(t, var.left_margin, 152u);
    KT_EXPECT_EQ(t, var.right_margin, 48u);
    KT_EXPECT_EQ(t, var.upper_margin + var.yres + var.lower_margin + var.vsync_len, 798u);
    KT_EXPECT_EQ(t, var.vsync_len, 4u);
    KT_EXPECT_EQ(t, var.upper_margin, 3u);
    KT_EXPECT_EQ(t, var.lower_margin, 23u);
    KT_EXPECT_EQ(t, var.pixclock, 15748u);
}

KTEST_SUITE(fb_cvt_timings) {
    fb_videomode rb = {};
    rb.xres = 1920, rb.yres = 1080, rb.refresh = 60;
    KT_EXPECT_EQ(t, fb_find_mode_cvt(&rb, 0, 1), 0);
    KT_EXPECT_EQ(t, rb.xres + rb.left_margin + rb.right_margin + rb.hsync_len, 2080u);
    KT_EXPECT_EQ(t, rb.hsync_len, 32u);
    KT_EXPECT_EQ(t, rb.left_margin, 80u);
    KT_EXPECT_EQ(t, rb.right_margin, 48u);
    KT_EXPECT_EQ(t, rb.yres + rb.upper_margin + rb.lower_margin + rb.vsync_len, 1111u);
    KT_EXPECT_EQ(t, rb.vsync_len, 5u);
    KT_EXPECT_EQ(t, rb.lower_margin, 23u);
    KT_EXPECT_EQ(t, rb.pixclock, 7220u);
    KT_EXPECT_EQ(t, rb.sync, FB_SYNC_HOR_HIGH_ACT);

    // 1366 is cut to 1360, which has no CVT aspect: 10 vsync lines.
    fb_videomode odd = {};
    odd.xres = 1366, odd.yres = 768, odd.refresh = 60;
    KT_EXPECT_EQ(t, fb_find_mode_cvt(&odd, 0, 0), 0);
    KT_EXPECT_EQ(t, odd.vsync_len, 10u);
    KT_EXPECT_EQ(t, odd.xres, 1366u);

    // A small mode meets the minimum vertical blanking: vsync, the six-line
    // back porch and the three-line front porch (13 lines, not 12).
    fb_videomode small = {};
    small.xres = 320, small.yres = 240, small.refresh = 60;
    KT_EXPECT_EQ(t, fb_find_mode_cvt(&small, 0, 0), 0);
    KT_EXPECT_EQ(t, small.yres + small.upper_margin + small.lower_margin + small.vsync_len, 253u);
    KT_EXPECT_EQ(t, small.lower_margin, 6u);

    fb_videomode zero = {};
    zero.xres = 640, zero.yres = 480;
    KT_EXPECT_EQ(t, fb_find_mode_cvt(&zero, 0, 0), 1);
    // Sizes and rates no display has divide by nothing and are refused.
    fb_videomode wild = {};
    wild.xres = 8, wild.yres = 1, wild.refresh = 0xFFFFFFFF, wild.vmode = FB_VMODE_INTERLACED;
    KT_EXPECT_EQ(t, fb_find_mode_cvt(&wild, 1, 1), 1);
}

KTEST_SUITE(fb_validate_and_lists) {
    fb_info info = {};  // monitor limits left incomplete: the 640x480 fallback
    fb_var_screeninfo var = {};
    fb_videomode_to_var(&var, &modedb[1]);
    KT_EXPECT_EQ(t, fb_validate_mode(&var, &info), -EINVAL);  // 31 kHz is above 30 kHz
    var = {};
    var.xres = 800, var.yres = 500, var.pixclock = 1000000000 / 24000;  // 24 MHz
    KT_EXPECT_EQ(t, fb_validate_mode(&var, &info), 0);
    var.pixclock = 0;
    KT_EXPECT_EQ(t, fb_validate_mode(&var, &info), -EINVAL);

    list_link head;
    INIT_LIST_HEAD(&head);
    KT_EXPECT_EQ(t, fb_add_videomode(&modedb[11], &head), 0);
    fb_videomode same = modedb[11];
    same.refresh = 99, same.flag = FB_MODE_IS_VESA, same.name = "x";
    KT_EXPECT_EQ(t, fb_add_videomode(&same, &head), 0);
    KT_EXPECT(t, list_is_singular(&head));
    KT_EXPECT_EQ(t, fb_add_videomode(&modedb[7], &head), 0);
    fb_var_screeninfo want = {};
    want.xres = 700, want.yres = 500;
    const fb_videomode* best = fb_find_best_mode(&want, &head);
    KT_EXPECT(t, best && best->xres == 800);
    fb_var_to_videomode(&same, &var);
    KT_EXPECT(t, fb_match_mode(&var, &head) == nullptr);
    fb_delete_videomode(&modedb[7], &head);
    KT_EXPECT(t, list_is_singular(&head));
    fb_destroy_modelist(&head);
}
