// Video modes: the built-in table of standard modes, choosing a mode from a
// mode string, conversions between modes and screen information, the
// per-frame-buffer mode lists and validation against the monitor's limits.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fb.h>
#include <ulvek/kernel.h>
#include <ulvek/math64.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fb_internal.h"

// Turns a mode request into screen settings that a driver accepts, and keeps lists of modes that
// can be searched by size, refresh or exact timing. fb_find_mode parses the request, then passes
// each candidate through fb_try_mode, which writes it into the caller's var and asks the driver's
// fb_check_var. The list functions work on fb_modelist entries owned by the list, and the finders
// return pointers into those entries, valid only until the entry is deleted. Both sides meet in
// fb_var_to_videomode and fb_videomode_to_var, with fb_mode_is_equal deciding what counts as the
// same mode. The variable here is the request used when a caller passes no mode string.
constinit const char* fb_mode_option;

// The name is null and the flag 0 in each entry, so a built-in mode can be found by size but not
// by name.
#define M(refresh, x, y, pix, l, r, u, lo, hs, vs, sync, vmode) \
    {nullptr, refresh, x, y, pix, l, r, u, lo, hs, vs, sync, vmode, 0}
// Order matters: entry 0 is the default mode when the caller gives none, and of equally good
// matches the earlier entry wins. The pixel clock is a period in picoseconds: 39721 gives
// 1000000000 / 39721 = 25175 kHz.
constexpr fb_videomode modedb[FB_MODEDB_SIZE] = {
    M(70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0),
    M(60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0),
    M(56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0, 0),
    M(87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, 1),
    M(85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0),
    M(72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0, 0),
    M(75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0),
    M(60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0),
    M(85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0),
    M(89, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0, 1),
    M(72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0),
    M(60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0),
    M(100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0, 0),
    M(60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0, 0),
    M(85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0, 0),
    M(70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0),
    M(87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0, 1),
    M(100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0, 0),
    M(76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0, 0),
    M(70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0, 0),
    M(61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0),
    M(60, 1400, 1050, 9259, 136, 40, 13, 1, 112, 3, 0, 0),
    M(75, 1400, 1050, 7190, 120, 56, 23, 10, 112, 13, 3, 0),
    M(60, 1400, 1050, 9259, 128, 40, 12, 0, 112, 3, 3, 0),
    M(85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0, 0),
    M(78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0, 0),
    M(70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0, 0),
    M(60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0),
    M(84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0, 0),
    M(74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0, 0),
    M(100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0, 0),
    M(76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0, 0),
    M(70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, 0),
    M(100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0, 0),
    M(85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0),
    M(75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0),
    M(60, 1680, 1050, 6848, 280, 104, 30, 3, 176, 6, 3, 0),
    M(85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, 3, 0),
    M(100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0, 0),
    M(64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, 3, 0),
    M(70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, 3, 0),
    M(78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0, 0),
    M(85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0, 0),
    M(70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, 2),
    M(60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, 2),
    M(72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0, 2),
    M(56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0, 2),
    M(60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0, 2),
    M(72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0, 2),
    M(56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0, 2),
    M(60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0, 2),
    M(63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0, 2),
    M(72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0, 2),
    M(60, 1920, 1200, 5177, 128, 336, 1, 38, 208, 3, 3, 0),
    M(60, 1152, 768, 14047, 158, 26, 29, 3, 136, 6, 3, 0),
    M(60, 1366, 768, 13806, 120, 10, 14, 3, 32, 5, 0, 0),
    M(60, 1280, 800, 12048, 200, 64, 24, 1, 136, 3, 0, 0),
    M(50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, 1),
    M(50, 800, 520, 58823, 144, 64, 72, 28, 80, 5, 0, 1),
    M(60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, 0),
};
#undef M

namespace {

// Returns 0 when the mode is accepted, which includes having no info or no fb_check_var to ask.
// The candidate is written into var even when it is refused, so after a search var holds the last
// mode tried, not the best one.
int fb_try_mode(fb_var_screeninfo* var, fb_info* info, const fb_videomode* mode, unsigned bpp) {
    fb_videomode_to_var(var, mode);
    // Puts back the full vmode, since fb_videomode_to_var has just masked it.
    var->vmode = mode->vmode;
    var->bits_per_pixel = bpp;
    var->activate |= FB_ACTIVATE_TEST;
    int err = 0;
    if (info && info->fbops && info->fbops->fb_check_var) err = info->fbops->fb_check_var(var, info);
    // The test bit is set for the driver's check only and comes off on refusal too, so the
    // caller's other activate bits survive.
    var->activate &= ~FB_ACTIVATE_TEST;
    return err;
}

// Subtracts the smaller from the larger, because an unsigned difference would otherwise wrap to a
// huge distance.
unsigned diff(unsigned a, unsigned b) { return a > b ? a - b : b - a; }

// A mode string, read from its end: NAME[-BPP][@REFRESH] or
// XRESxYRES[M][R][-BPP][@REFRESH][i][m].
struct mode_request {
    // Points into the caller's string and is not cut at namelen, so comparisons have to use the
    // length.
    const char* name;
    unsigned namelen;
    unsigned xres, yres, bpp, refresh;
    // yres_specified is set at the 'x' while scanning; res_specified only once everything left of
    // it has proved to belong to a size.
    bool res_specified, bpp_specified, refresh_specified, yres_specified;
    // Set from the letters; fb_find_mode reads rb, interlace and margins only when cvt is set as
    // well.
    bool cvt, rb, interlace, margins;
};

// The conversion stops at the first character that is not a digit, so the text after the 'x' in
// "1024x768-16" gives 768.
unsigned number_at(const char* s) { return unsigned(simple_strtoul(s, nullptr, 10)); }

// Traced on "1024x768-16@75": '@' cuts namelen to 11 and gives refresh 75, '-' cuts it to 8 and
// gives bpp 16, 'x' gives yres 768, and reaching the start gives xres 1024. The caller presets
// bpp, which stays when there is no '-' part.
void parse_mode_string(const char* name, mode_request& r) {
    r.name = name;
    r.namelen = strlen(name);
    // Signed, so that running off the front leaves -1, which the check after the loop relies on.
    int i = int(r.namelen) - 1;
    for (; i >= 0; i--) {
        char c = name[i];
        if (c == '@') {
            r.namelen = i;
            // Going backwards, the refresh has to come before the depth and the size; an '@' found
            // later than that ends the scan.
            if (r.refresh_specified || r.bpp_specified || r.yres_specified) break;
            r.refresh = number_at(&name[i + 1]);
            r.refresh_specified = true;
            // An 'M' already seen lay to the right of this separator and so does not ask for CVT;
            // only one between the size and the separators counts.
            r.cvt = false;
        } else if (c == '-') {
            r.namelen = i;
            if (r.bpp_specified || r.yres_specified) break;
            r.bpp = number_at(&name[i + 1]);
            r.bpp_specified = true;
            r.cvt = false;
        } else if (c == 'x') {
            if (r.yres_specified) break;
            r.yres = number_at(&name[i + 1]);
            r.yres_specified = true;
        } else if (c >= '0' && c <= '9') {
        } else if (c == 'M') {
            if (!r.yres_specified) r.cvt = true;
        } else if (c == 'R') {
            // In "MR" the scan meets 'R' first, while cvt is still false. An 'R' standing to the
            // left of the 'M' is ignored.
            if (!r.cvt) r.rb = true;
        } else if (c == 'm') {
            if (!r.cvt) r.margins = true;
        } else if (c == 'i') {
            if (!r.cvt) r.interlace = true;
        } else {
            // Any other character means a name rather than a size. The loop ends with i at 0 or
            // more, so no resolution is recorded.
            break;
        }
    }
    if (i < 0 && r.yres_specified) {
        r.xres = number_at(name);
        r.res_specified = true;
    }
}

}  // namespace

// Returns 1 for the mode asked for, 2 for the right name or size at another refresh rate, 5 for
// the closest size, 3 for the default mode, 4 for the first table entry accepted, and 0 when all
// were refused. In the last case var still holds a refused mode.
int fb_find_mode(fb_var_screeninfo* var, fb_info* info, const char* mode_option, const fb_videomode* db,
                 unsigned dbsize, const fb_videomode* default_mode, unsigned default_bpp) {
    // Has to be noted before db is replaced, because the choice of target refresh below depends on
    // it.
    bool own_db = db != nullptr;
    if (!db) {
        db = modedb;
        dbsize = FB_MODEDB_SIZE;
    }
    // A caller's table must therefore have at least one entry when no default mode is given.
    if (!default_mode) default_mode = &db[0];
    if (!default_bpp) default_bpp = 8;
    if (!mode_option) mode_option = fb_mode_option;

    if (mode_option) {
        mode_request r = {};
        r.bpp = default_bpp;
        parse_mode_string(mode_option, r);
        if (r.res_specified && r.cvt) {
            fb_videomode cvt_mode = {};
            cvt_mode.xres = r.xres;
            cvt_mode.yres = r.yres;
            cvt_mode.refresh = r.refresh_specified ? r.refresh : 60;
            cvt_mode.vmode = r.interlace ? FB_VMODE_INTERLACED : FB_VMODE_NONINTERLACED;
            // If the CVT calculation or the driver fails, the search goes on in the table with the
            // same size.
            if (!fb_find_mode_cvt(&cvt_mode, r.margins, r.rb) && !fb_try_mode(var, info, &cvt_mode, r.bpp))
                return 1;
        }
        // With no rate asked for, a caller's table plus complete monitor limits aims at 1000,
        // which favours the fastest mode: 70 is 930 away and 60 is 940 away. Otherwise the aim is
        // 60.
        unsigned aim = r.refresh_specified ? r.refresh
                       : (own_db && info && info->monspecs.vfmin && info->monspecs.vfmax &&
                          info->monspecs.hfmin && info->monspecs.hfmax && info->monspecs.dclkmax)
                           ? 1000
                           : 60;
        const fb_videomode* best = nullptr;
        unsigned best_diff = ~0u;
        for (unsigned i = 0; i < dbsize; i++) {
            const fb_videomode& m = db[i];
            // The length check stops a request from matching a longer name that merely begins with
            // it.
            bool named = r.name && m.name && !strncmp(r.name, m.name, r.namelen) && strlen(m.name) == r.namelen;
            bool sized = r.res_specified && m.xres == r.xres && m.yres == r.yres;
            if (!named && !sized) continue;
            if (fb_try_mode(var, info, &m, r.bpp)) continue;
            // Returning at once is enough here, as var already holds this mode from the try above.
            if (r.refresh_specified && m.refresh == r.refresh) return 1;
            // "1024x768@75" has no exact match in the built-in table. If the driver accepts all,
            // the distances are 12 for 87, 15 for 60, 5 for 70 and 1 for 76, so 76 is kept and the
            // result is 2.
            if (diff(m.refresh, aim) < best_diff) {
                best_diff = diff(m.refresh, aim);
                best = &m;
            }
        }
        if (best) {
            // Later candidates have overwritten var, so the winner is written again; the driver
            // has already accepted it once.
            ignore_result(fb_try_mode(var, info, best, r.bpp));
            return r.refresh_specified ? 2 : 1;
        }
        // Best fit: the closest mode, those smaller than asked penalised.
        unsigned want = 2 * (r.xres + r.yres);
        best = nullptr;
        best_diff = ~0u;
        for (unsigned i = 0; i < dbsize; i++) {
            const fb_videomode& m = db[i];
            if (fb_try_mode(var, info, &m, r.bpp)) continue;
            unsigned d = diff(m.xres, r.xres) + diff(m.yres, r.yres);
            // For a request of 1000x700, 1024x768 scores 24 + 68 = 92, while 800x600 scores 300 +
            // 1700 = 2000.
            if (m.xres < r.xres || m.yres < r.yres) d += r.xres + r.yres;
            // A request with no size has a limit of 0, which no distance is below, so an unknown
            // name falls through to the default mode.
            if (d < want && d < best_diff) {
                best_diff = d;
                best = &m;
            }
        }
        if (best) {
            ignore_result(fb_try_mode(var, info, best, r.bpp));
            return 5;
        }
    }
    // From here on the caller's default depth is used, not the one in the mode string.
    if (!fb_try_mode(var, info, default_mode, default_bpp)) return 3;
    for (unsigned i = 0; i < dbsize; i++)
        if (!fb_try_mode(var, info, &db[i], default_bpp)) return 4;
    return 0;
}

// The result has no name and a calculated refresh, so it can differ in both from the table entry
// it came from.
void fb_var_to_videomode(fb_videomode* mode, const fb_var_screeninfo* var) {
    mode->name = nullptr;
    mode->xres = var->xres;
    mode->yres = var->yres;
    mode->pixclock = var->pixclock;
    mode->hsync_len = var->hsync_len;
    mode->vsync_len = var->vsync_len;
    mode->left_margin = var->left_margin;
    mode->right_margin = var->right_margin;
    mode->upper_margin = var->upper_margin;
    mode->lower_margin = var->lower_margin;
    mode->sync = var->sync;
    mode->vmode = var->vmode & FB_VMODE_MASK;
    mode->flag = FB_MODE_IS_FROM_VAR;
    // Stays 0 when the timings give no usable rate.
    mode->refresh = 0;
    if (!var->pixclock) return;
    // Dividing first keeps the numerator within 32 bits but drops fractions of a kHz.
    u64 rate = u64(1000000000u / var->pixclock) * 1000;
    u64 htotal = u64(var->xres) + var->right_margin + var->hsync_len + var->left_margin;
    u64 vtotal = u64(var->yres) + var->lower_margin + var->vsync_len + var->upper_margin;
    // An interlaced field has half the lines. With the 1024x768 timings at 22271 ps, 817 lines
    // become 408, and 44901000 / 1264 / 408 gives 87.
    if (var->vmode & FB_VMODE_INTERLACED) vtotal /= 2;
    if (var->vmode & FB_VMODE_DOUBLE) vtotal *= 2;
    // Totals past 32 bits (only from nonsense timings) give no rate.
    if (!htotal || !vtotal || htotal > 0xFFFFFFFFu || vtotal > 0xFFFFFFFFu) return;
    // Both divisions round down: the 640x480 mode at 39721 ps gives 25175000 / 800 / 525 = 59,
    // though its table entry says 60. The divisors are cast to 32 bits, which is why larger totals
    // were turned away first.
    mode->refresh = u32(div_u64(div_u64(rate, u32(htotal)), u32(vtotal)));
}

// Sets size, timing, sync and vmode only; depth and activate keep what the caller had. The virtual
// size shrinks to the visible one and the offsets return to 0, so any panning room is lost.
void fb_videomode_to_var(fb_var_screeninfo* var, const fb_videomode* mode) {
    var->xres = mode->xres;
    var->yres = mode->yres;
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = var->yoffset = 0;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode & FB_VMODE_MASK;
}

// Name, refresh and flag are left out on purpose of matching: a mode rebuilt from a var has no
// name and a rounded-down refresh, and would otherwise never equal its own list entry.
bool fb_mode_is_equal(const fb_videomode* m1, const fb_videomode* m2) {
    return m1->xres == m2->xres && m1->yres == m2->yres && m1->pixclock == m2->pixclock &&
           m1->hsync_len == m2->hsync_len && m1->vsync_len == m2->vsync_len &&
           m1->left_margin == m2->left_margin && m1->right_margin == m2->right_margin &&
           m1->upper_margin == m2->upper_margin && m1->lower_margin == m2->lower_margin &&
           m1->sync == m2->sync && m1->vmode == m2->vmode;
}

namespace {
// A zeroed head that was never initialised has null links, which list_empty alone would take for a
// filled list.
bool list_in_use(const list_link* head) { return head->next && head->prev && !list_empty(head); }
}  // namespace

// Picks the smallest mode that covers the requested size, or null if none does; on equal size the
// higher refresh wins.
const fb_videomode* fb_find_best_mode(const fb_var_screeninfo* var, list_link* head) {
    if (!list_in_use(head)) return nullptr;
    const fb_videomode* best = nullptr;
    unsigned best_diff = ~0u;
    fb_modelist* e;
    list_for_each_entry(e, head, list) {
        const fb_videomode& m = e->mode;
        // Also keeps the unsigned subtractions below from wrapping.
        if (m.xres < var->xres || m.yres < var->yres) continue;
        unsigned d = (m.xres - var->xres) + (m.yres - var->yres);
        if (d < best_diff) {
            best_diff = d;
            best = &m;
        } else if (d == best_diff && best && m.refresh > best->refresh) {
            best = &m;
        }
    }
    return best;
}

// Unlike fb_find_best_mode, this accepts smaller modes too. Size distance decides first and
// refresh distance only breaks ties; on a full tie the earlier entry stays.
const fb_videomode* fb_find_nearest_mode(const fb_videomode* mode, list_link* head) {
    if (!list_in_use(head)) return nullptr;
    const fb_videomode* best = nullptr;
    unsigned best_diff = ~0u, best_refresh = ~0u;
    fb_modelist* e;
    list_for_each_entry(e, head, list) {
        const fb_videomode& m = e->mode;
        unsigned d = diff(m.xres, mode->xres) + diff(m.yres, mode->yres);
        unsigned dr = diff(m.refresh, mode->refresh);
        if (d < best_diff || (d == best_diff && dr < best_refresh)) {
            best_diff = d;
            best_refresh = dr;
            best = &m;
        }
    }
    return best;
}

// Returns the list's own entry rather than the temporary, so the caller gets its name and stated
// refresh.
const fb_videomode* fb_match_mode(const fb_var_screeninfo* var, list_link* head) {
    if (!list_in_use(head)) return nullptr;
    fb_videomode m;
    fb_var_to_videomode(&m, var);
    fb_modelist* e;
    list_for_each_entry(e, head, list) if (fb_mode_is_equal(&m, &e->mode)) return &e->mode;
    return nullptr;
}

const fb_videomode* fb_find_best_display(const fb_monspecs* specs, list_link* head) {
    if (!list_in_use(head)) return nullptr;
    const fb_videomode *first = nullptr, *flagged = nullptr;
    fb_modelist* e;
    list_for_each_entry(e, head, list) {
        if (!first) first = &e->mode;
        if (!flagged && (e->mode.flag & FB_MODE_IS_FIRST)) flagged = &e->mode;
    }
    // With this bit set only a flagged mode will do, and the result is null if the list has none.
    if (specs->misc & FB_MISC_1ST_DETAIL) return flagged;
    if (specs->max_x && specs->max_y) {
        fb_var_screeninfo var = {};
        // Converts centimetres to pixels at 72 per inch: 30 cm gives 216000 / 254 = 850. The best
        // mode is then the smallest one covering that size.
        var.xres = specs->max_x * 7200 / 254;
        var.yres = specs->max_y * 7200 / 254;
        if (const fb_videomode* m = fb_find_best_mode(&var, head)) return m;
    }
    return flagged ? flagged : first;
}

// An equal mode already in the list counts as success and is left as it was, with its old name and
// refresh. The head must be initialised.
int fb_add_videomode(const fb_videomode* mode, list_link* head) {
    fb_modelist* e;
    list_for_each_entry(e, head, list) if (fb_mode_is_equal(&e->mode, mode)) return 0;
    auto* n = static_cast<fb_modelist*>(kmalloc(sizeof(fb_modelist), GFP_KERNEL));
    if (!n) return -ENOMEM;
    // Copies the structure, but the name only as a pointer, so its text must outlive the entry.
    n->mode = *mode;
    // Inserts at the front, so the list runs from the newest mode to the oldest.
    list_add(&n->list, head);
    return 0;
}

void fb_delete_videomode(const fb_videomode* mode, list_link* head) {
    fb_modelist *e, *n;
    // The safe form fetches the next entry beforehand, since the current one may be freed in the
    // body.
    list_for_each_entry_safe(e, n, head, list) {
        if (fb_mode_is_equal(&e->mode, mode)) {
            list_del(&e->list);
            kfree(e);
        }
    }
}

void fb_destroy_modelist(list_link* head) {
    // A head that was never initialised has nothing to free; after a full walk the head is empty
    // and can be used again.
    if (!head->next || !head->prev) return;
    fb_modelist *e, *n;
    list_for_each_entry_safe(e, n, head, list) {
        list_del(&e->list);
        kfree(e);
    }
}

// The head is reset without freeing, so entries still on it must be destroyed first. An allocation
// failure ends the loop silently with the modes added so far.
void fb_videomode_to_modelist(const fb_videomode* modedb_in, int num, list_link* head) {
    INIT_LIST_HEAD(head);
    for (int i = 0; i < num; i++)
        if (fb_add_videomode(&modedb_in[i], head)) return;
}

// Drops each mode the driver refuses or alters, then announces the list. Returns 1 if no mode is
// left, otherwise the result of the notifier chain.
int fb_new_modelist(fb_info* info) {
    fb_var_screeninfo var = info->var;
    fb_modelist *e, *n;
    list_for_each_entry_safe(e, n, &info->modelist, list) {
        fb_videomode* m = &e->mode;
        fb_videomode_to_var(&var, m);
        // Test only: the screen must not change while the list is being checked.
        var.activate = FB_ACTIVATE_TEST;
        int err = fb_set_var(info, &var);
        fb_videomode back;
        fb_var_to_videomode(&back, &var);
        // The driver may accept a mode by adjusting it, so the settings are converted back and
        // compared; a changed timing means the listed mode cannot be had exactly.
        if (err || !fb_mode_is_equal(&back, &e->mode)) {
            list_del(&e->list);
            kfree(e);
        }
    }
    if (list_empty(&info->modelist)) return 1;
    fb_event ev = {info, nullptr};
    return fb_notifier_call_chain(FB_EVENT_NEW_MODELIST, &ev);
}

int fb_validate_mode(const fb_var_screeninfo* var, fb_info* info) {
    u32 hfmin = info->monspecs.hfmin, hfmax = info->monspecs.hfmax;
    u32 vfmin = info->monspecs.vfmin, vfmax = info->monspecs.vfmax;
    u32 dclkmin = info->monspecs.dclkmin, dclkmax = info->monspecs.dclkmax;
    // A zero maximum or an inverted range makes the whole set unusable, so all six limits are
    // replaced together rather than mixed.
    if (!hfmax || !vfmax || !dclkmax || hfmin > hfmax || vfmin > vfmax || dclkmin > dclkmax) {
        hfmin = 29000, hfmax = 30000, vfmin = 60, vfmax = 60, dclkmin = 0, dclkmax = 25000000;
    }
    // Guards the division that follows.
    if (!var->pixclock) return -EINVAL;
    u64 pixclock = u64(1000000000u / var->pixclock) * 1000;
    u64 htotal = u64(var->xres) + var->right_margin + var->hsync_len + var->left_margin;
    u64 vtotal = u64(var->yres) + var->lower_margin + var->vsync_len + var->upper_margin;
    if (var->vmode & FB_VMODE_INTERLACED) vtotal /= 2;
    if (var->vmode & FB_VMODE_DOUBLE) vtotal *= 2;
    if (!htotal || !vtotal || htotal > 0xFFFFFFFFu || vtotal > 0xFFFFFFFFu) return -EINVAL;
    u64 hfreq = div_u64(pixclock, u32(htotal));
    // Rounds to the nearest kHz, and the vertical rate is taken from the rounded value: 31468
    // becomes 31000, and over 525 lines that gives 59.
    hfreq = div_u64(hfreq + 500, 1000) * 1000;
    u64 vfreq = div_u64(hfreq, u32(vtotal));
    // Both ends of each range are allowed.
    if (vfreq < vfmin || vfreq > vfmax || hfreq < hfmin || hfreq > hfmax || pixclock < dclkmin || pixclock > dclkmax)
        return -EINVAL;
    return 0;
}

// Monitor data (EDID) is not read in this build.
int fb_parse_edid(const u8*, fb_var_screeninfo*) { return 1; }
// Leaves the limits untouched; if they are all zero, fb_validate_mode uses its fallback set.
void fb_edid_to_monspecs(const u8*, fb_monspecs*) {}
void fb_edid_add_monspecs(const u8*, fb_monspecs*) {}
// Frees nothing, so a table passed in still belongs to its owner.
void fb_destroy_modedb(fb_videomode*) {}
int fb_get_mode(int, u32, fb_var_screeninfo*, fb_info*) { return -EINVAL; }
const u8* fb_firmware_edid(device*) { return nullptr; }

EXPORT_SYMBOL(fb_find_mode);
EXPORT_SYMBOL(fb_var_to_videomode);
EXPORT_SYMBOL(fb_videomode_to_var);
EXPORT_SYMBOL(fb_mode_is_equal);
EXPORT_SYMBOL(fb_find_best_mode);
EXPORT_SYMBOL(fb_find_nearest_mode);
EXPORT_SYMBOL(fb_match_mode);
EXPORT_SYMBOL(fb_find_best_display);
EXPORT_SYMBOL(fb_add_videomode);
EXPORT_SYMBOL(fb_delete_videomode);
EXPORT_SYMBOL(fb_destroy_modelist);
EXPORT_SYMBOL(fb_videomode_to_modelist);
EXPORT_SYMBOL(fb_new_modelist);
EXPORT_SYMBOL(fb_validate_mode);
EXPORT_SYMBOL(fb_parse_edid);
EXPORT_SYMBOL(fb_edid_to_monspecs);
EXPORT_SYMBOL(fb_edid_add_monspecs);
EXPORT_SYMBOL(fb_destroy_modedb);
EXPORT_SYMBOL(fb_get_mode);
EXPORT_SYMBOL(fb_firmware_edid);
