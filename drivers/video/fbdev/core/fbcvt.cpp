// Coordinated Video Timings: the full timing of a mode from its size and
// refresh rate, in integer arithmetic.
#include <ulvek/export.h>
#include <ulvek/fb.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

namespace {

// Computes blanking, sync widths and pixel clock for a video mode from its resolution and refresh
// rate. fb_find_mode_cvt works in a cvt_data scratch record: it checks the input, derives the line
// period from the time left after vertical blanking, then the totals, and from those the sync,
// clock and porches. Each stage needs the one before it. The caller's mode is written only at the
// end, so a return of 1 leaves it untouched, while a merely non-standard mode is logged and still
// computed.
constexpr u32 CVT_CELLSIZE = 8;
constexpr u32 CVT_MARGIN_PERCENT_THOUSANDTHS = 18;
// The back porch is 3 lines; the blanking holds at least 6 after the sync.
constexpr u32 CVT_MIN_V_BPORCH = 3, CVT_MIN_BPORCH = 6, CVT_MIN_V_PORCH = 3, CVT_MIN_VSYNC_BP = 550000,
              CVT_RB_MIN_VBLANK = 460000;
constexpr u32 CVT_RB_H_BLANK = 160, CVT_RB_H_SYNC = 32, CVT_RB_VFPORCH = 3;
constexpr u32 CVT_C_PRIME = 7680, CVT_M_PRIME = 76800;
constexpr u32 CVT_HSYNC_PERCENT = 8;

enum aspect { ASPECT_4_3, ASPECT_16_9, ASPECT_16_10, ASPECT_5_4, ASPECT_15_9, ASPECT_OTHER };

struct cvt_data {
    u32 xres, yres, refresh, f_refresh, pixclock, hperiod, hblank, hfreq, htotal, vtotal, vsync, hsync;
    u32 h_front_porch, h_back_porch, v_front_porch, v_back_porch, h_margin, v_margin, interlace;
    aspect ratio;
    bool rb, margins, standard;
};

// The remainder tests reject sizes that match only by rounding down: 769 x 4 / 3 is 1025.33, so
// 1025 x 769 does not count as 4:3.
aspect aspect_of(u32 xres, u32 yres) {
    if (xres == yres * 4 / 3 && !((yres * 4) % 3)) return ASPECT_4_3;
    if (xres == yres * 16 / 9 && !((yres * 16) % 9)) return ASPECT_16_9;
    if (xres == yres * 16 / 10 && !((yres * 16) % 10)) return ASPECT_16_10;
    if (xres == yres * 5 / 4 && !((yres * 5) % 4)) return ASPECT_5_4;
    if (xres == yres * 15 / 9 && !((yres * 15) % 9)) return ASPECT_15_9;
    return ASPECT_OTHER;
}

// Sync height in lines, indexed by aspect, so the order must follow the enum: 4 for 4:3, 10 for
// ASPECT_OTHER.
constexpr u32 vsync_of[] = {4, 5, 6, 7, 7, 10};

void print_name(const cvt_data& c) {
    constexpr size_t size = 256;
    char* buf = static_cast<char*>(kzalloc(size, GFP_KERNEL));
    if (!buf) return;
    // Counted in thousands of pixels: 1024 x 768 gives 786, printed as .786M3, and 1920 x 1080
    // gives 2073, printed as 2.073M9.
    u32 pixcount = c.xres * (c.yres / c.interlace) / 1000;
    u32 millions = pixcount / 1000, thousandths = pixcount % 1000;
    int at = scnprintf(buf, size, "fbcvt: %dx%d@%d: CVT Name - ", c.xres, c.yres, c.refresh);
    if (!c.standard) {
        scnprintf(buf + at, size - at, "Not a CVT standard - %d.%03d Mega Pixel Image\n", millions, thousandths);
    } else {
        if (millions) at += scnprintf(buf + at, size - at, "%d", millions);
        at += scnprintf(buf + at, size - at, ".%03dM", thousandths);
        const char* letter = c.ratio == ASPECT_4_3 ? "3"
                             : (c.ratio == ASPECT_16_9 || c.ratio == ASPECT_15_9) ? "9"
                             : c.ratio == ASPECT_16_10 ? "A"
                                                       : "4";
        at += scnprintf(buf + at, size - at, "%s", letter);
        if (c.rb) scnprintf(buf + at, size - at, "-R");
    }
    pr_info("%s\n", buf);
    kfree(buf);
}

}  // namespace

int fb_find_mode_cvt(fb_videomode* mode, int margins, int rb) {
    cvt_data c = {};
    c.xres = mode->xres;
    c.yres = mode->yres;
    c.refresh = mode->refresh;
    c.f_refresh = mode->refresh;
    c.interlace = 1;
    c.rb = rb;
    c.margins = margins;
    c.standard = true;
    if (mode->vmode & FB_VMODE_INTERLACED) {
        // Two fields make a frame. f_refresh is the field rate that the timing below uses, and
        // also what mode->refresh receives.
        c.interlace = 2;
        c.f_refresh *= 2;
    }
    if (!c.xres || !c.yres || !c.refresh) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    if (c.refresh != 50 && c.refresh != 60 && c.refresh != 70 && c.refresh != 85) {
        pr_info("fbcvt: Refresh rate not CVT standard\n");
        c.standard = false;
    }
    c.xres -= c.xres % CVT_CELLSIZE;
    if (c.rb && c.refresh != 60) {
        pr_info("fbcvt: 60Hz refresh rate advised for reduced blanking\n");
        c.standard = false;
    }
    u32 n = c.interlace;
    if (c.margins) {
        // A width of 1024 gives 18, cut to 16 to stay on the 8-pixel cell.
        c.h_margin = c.xres * CVT_MARGIN_PERCENT_THOUSANDTHS / 1000;
        c.h_margin -= c.h_margin % CVT_CELLSIZE;
        c.v_margin = (c.yres / n) * CVT_MARGIN_PERCENT_THOUSANDTHS / 1000;
    }
    c.ratio = aspect_of(c.xres, c.yres);
    if (c.ratio == ASPECT_OTHER) {
        pr_info("fbcvt: Aspect ratio not CVT standard\n");
        c.standard = false;
    }
    c.vsync = vsync_of[c.ratio];
    u32 active = c.xres + 2 * c.h_margin;
    u32 field_lines = c.yres / n + 2 * c.v_margin;
    // Timings no display could show would divide by zero below.
    if ((c.rb && !field_lines) || 1000000000 / c.f_refresh <= CVT_MIN_VSYNC_BP) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    if (!c.rb) {
        // Line period in nanoseconds, made even. For 1024 x 768 at 60 it is (16666666 - 550000) /
        // 1542 = 10451, doubled to 20902. The check above keeps the subtraction from wrapping.
        c.hperiod = 2 * ((1000000000 / c.f_refresh - CVT_MIN_VSYNC_BP) / (2 * (field_lines + CVT_MIN_V_PORCH + n / 2)));
    } else {
        c.hperiod = 2 * ((1000000000 / c.f_refresh - CVT_RB_MIN_VBLANK) / (2 * field_lines));
    }
    if (!c.hperiod) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    u32 vbi;
    if (!c.rb) {
        // In the same example 550000 / 20902 + 1 + 3 = 30 lines, above the floor of 4 + 6 + 3 =
        // 13, and vtotal becomes 798.
        vbi = CVT_MIN_VSYNC_BP / c.hperiod + 1 + CVT_MIN_V_PORCH;
        if (vbi < c.vsync + CVT_MIN_BPORCH + CVT_MIN_V_PORCH) vbi = c.vsync + CVT_MIN_BPORCH + CVT_MIN_V_PORCH;
    } else {
        vbi = CVT_RB_MIN_VBLANK / c.hperiod + 1;
        if (vbi < CVT_RB_VFPORCH + c.vsync + CVT_MIN_BPORCH) vbi = CVT_RB_VFPORCH + c.vsync + CVT_MIN_BPORCH;
    }
    // For an interlaced mode n / 2 is 1, which adds a line and forces the total odd; for a
    // progressive one it is 0 and changes nothing.
    c.vtotal = (c.yres / n + 2 * c.v_margin + n / 2 + vbi) | (n / 2);
    if (c.rb) {
        c.hblank = CVT_RB_H_BLANK;
    } else {
        // Blanking share of the line in thousandths of a percent. The example gives 23729, so 1024
        // x 23729 / 76271 = 318, cut to 304. Below 20000 the share is held at 20%, a quarter of
        // the active width.
        u32 ideal = (CVT_C_PRIME * 1000 - (CVT_M_PRIME * c.hperiod) / 1000) / 256;
        if (int(ideal) < 20000 || ideal > 100000) c.hblank = active * 20000 / 80000;
        else c.hblank = active * ideal / (100000 - ideal);
        c.hblank -= c.hblank % (2 * CVT_CELLSIZE);
    }
    c.htotal = active + c.hblank;
    if (c.rb) c.hsync = CVT_RB_H_SYNC;
    else c.hsync = (CVT_HSYNC_PERCENT * c.htotal) / 100;
    c.hsync -= c.hsync % CVT_CELLSIZE;
    // In kHz, then rounded down to a step of 250: 1328 x 1000000 / 20902 = 63534 becomes 63500,
    // stored in the mode as 15748 picoseconds per pixel.
    u32 clock = c.rb ? (c.f_refresh * c.htotal * c.vtotal) / 1000 : (c.htotal * 1000000u) / c.hperiod;
    clock -= clock % 250;
    c.pixclock = clock * 1000;
    c.h_back_porch = c.hblank / 2 + c.h_margin;
    // Each porch carries one margin, so porches and sync add up to hblank + 2 x h_margin: 152 +
    // 104 + 48 = 304 in the example.
    c.h_front_porch = c.hblank - c.hsync - c.h_back_porch + 2 * c.h_margin;
    c.v_back_porch = CVT_MIN_V_BPORCH + c.v_margin;
    c.v_front_porch = c.vtotal - c.yres / n - c.v_back_porch - c.vsync;
    if (!clock) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    print_name(c);
    mode->refresh = c.f_refresh;
    mode->pixclock = 1000000000 / clock;
    mode->left_margin = c.h_back_porch;
    mode->right_margin = c.h_front_porch;
    mode->hsync_len = c.hsync;
    mode->upper_margin = c.v_back_porch;
    mode->lower_margin = c.v_front_porch;
    mode->vsync_len = c.vsync;
    mode->sync &= ~(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT);
    // The sync polarities tell the two kinds apart: reduced blanking has only the horizontal one
    // active high, normal blanking only the vertical one.
    mode->sync |= c.rb ? FB_SYNC_HOR_HIGH_ACT : FB_SYNC_VERT_HIGH_ACT;
    return 0;
}

EXPORT_SYMBOL(fb_find_mode_cvt);
