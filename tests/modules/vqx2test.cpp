// Test module: the video core's stateless routines and registries, run at
// load. Digital-video timings (the standard modes, enumeration against a
// capability, matching with a clock tolerance, CVT and GTF recognition,
// aspect ratios, the log lines), the bridge routines (image bounds and
// alignment, nearest frame size, tuner addresses, query records), clocks
// (enable counts, the provider's module pinned while on, refusals) and
// asynchronous binding with stand-in components (either order, no match,
// refused notifiers, a failing bound callback), and the control helpers of
// sub-device drivers. Each check prints
// "vqx2test: ok WHAT" or "vqx2test: FAILED WHAT ..."; the last line counts
// them.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/slab.h>
#include <ulvek/spi.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-async.h>
#include <ulvek/vqx2-clk.h>
#include <ulvek/vqx2-common.h>
#include <ulvek/vqx2-ctrls.h>
#include <ulvek/vqx2-dv-timings.h>

namespace {

// Only check() and expect() write these, and each call raises one of the two by one, so their sum
// is the number of checks that ran.
constinit int passed, failed;

// The comma operators keep the count and its log line in one statement, so the unbraced if and
// else each cover both. Use expect() where the value itself would help to explain a failure.
void check(bool ok, const char* what) {
    if (ok) ++passed, pr_info("vqx2test: ok %s\n", what);
    else ++failed, pr_info("vqx2test: FAILED %s\n", what);
}
// Both values are widened to long long, so unsigned counts, addresses and negative error codes go
// through the same comparison and print correctly.
void expect(const char* what, long long got, long long want) {
    if (got == want) {
        ++passed, pr_info("vqx2test: ok %s\n", what);
    } else {
        ++failed, pr_info("vqx2test: FAILED %s: got %lld, want %lld\n", what, got, want);
    }
}

// ---- digital-video timings ----

// The horizontal and vertical values of `t` against the expected ones.
bool timings_are(const vqx2_dv_timings& t, u32 w, u32 h, u32 hfp, u32 hs, u32 hbp, u32 vfp, u32 vs, u32 vbp,
                 u64 pclk, u32 std) {
    // Polarities, flags and the interlaced fields are not compared here; callers for which they
    // matter test them beside this call.
    const vqx2_bt_timings& b = t.bt;
    return t.type == 0 && b.width == w && b.height == h && b.hfrontporch == hfp && b.hsync == hs &&
           b.hbackporch == hbp && b.vfrontporch == vfp && b.vsync == vs && b.vbackporch == vbp &&
           b.pixelclock == pclk && b.standards == std;
}

// Limits come in min, max pairs, with pixel clocks in Hz. A stds of 0 does not filter by standard:
// the search in dv_timings() passes 0 and still expects a row whose standards are 0x3.
vqx2_dv_timings_cap cap_of(u32 wmin, u32 wmax, u32 hmin, u32 hmax, u64 pmin, u64 pmax, u32 stds, u32 caps) {
    vqx2_dv_timings_cap c = {};
    c.bt.min_width = wmin, c.bt.max_width = wmax, c.bt.min_height = hmin, c.bt.max_height = hmax;
    c.bt.min_pixelclock = pmin, c.bt.max_pixelclock = pmax, c.bt.standards = stds, c.bt.capabilities = caps;
    return c;
}

// Per-mode callback for the enumeration: returning false drops the mode, so the modes after it
// move up to lower indexes.
bool refuse_1024(const vqx2_dv_timings* t, void*) { return t->bt.width != 1024; }

void dv_timings() {
    const vqx2_dv_timings* p = vqx2_dv_timings_presets;
    // The table has no separate length; a row of width 0 ends it. 111 rows therefore means indexes
    // 0 to 110.
    unsigned rows = 0;
    while (p[rows].bt.width) rows++;
    expect("dv: 111 standard modes", rows, 111);
    // The numbers can be checked by hand: 1920+88+44+148 = 2200 pixels per line and 1080+4+5+36 =
    // 1125 lines, and 148500000 / (2200 * 1125) = 60 frames a second.
    check(timings_are(p[16], 1920, 1080, 88, 44, 148, 4, 5, 36, 148500000, 0x3) && p[16].bt.polarities == 3 &&
              p[16].bt.flags == 0x2,
          "dv: row 16 is 1080p60");
    check(p[3].bt.interlaced && p[3].bt.il_vbackporch == 20 && p[3].bt.flags == 0x8, "dv: row 3 is 576i");
    // Here a line is 4096+8+32+40 = 4176 pixels and a frame 2160+48+8+6 = 2222 lines, which at
    // 556.188 MHz gives about 59.94 frames a second.
    check(timings_are(p[109], 4096, 2160, 8, 32, 40, 48, 8, 6, 556188000, 0x6), "dv: row 109 reduced blanking");

    // 640..1280 x 480..1024, 25..110 MHz, progressive only.
    const vqx2_dv_timings_cap cap = cap_of(640, 1280, 480, 1024, 25000000, 110000000, 0, VQX2_DV_BT_CAP_PROGRESSIVE);
    vqx2_enum_dv_timings e = {};
    // Filled with a non-zero value so that the check below can tell clearing from words that were
    // zero all along.
    e.reserved[0] = e.reserved[1] = 7;
    expect("dv: enum 0", vqx2_enum_dv_timings_cap(&e, &cap, nullptr, nullptr), 0);
    check(e.timings.bt.width == 640 && e.timings.bt.pixelclock == 25175000 && !e.reserved[0] && !e.reserved[1],
          "dv: enum 0 is row 0, reserved words cleared");
    u32 fitting = 0;
    bool interlaced = false, in_caps = true;
    // The index counts modes that fit the capability, not table rows. The loop stops at the first
    // refusal and leaves e.index one past the last fitting mode, which the -EINVAL check below
    // asks for again.
    for (e.index = 0; vqx2_enum_dv_timings_cap(&e, &cap, nullptr, nullptr) == 0; e.index++, fitting++) {
        const vqx2_bt_timings& b = e.timings.bt;
        interlaced |= b.interlaced != 0;
        in_caps &= b.width >= 640 && b.width <= 1280 && b.height <= 1024 && b.pixelclock <= 110000000;
    }
    check(!interlaced && in_caps && fitting > 10, "dv: enumeration stays within the capability");
    expect("dv: -EINVAL after the last", vqx2_enum_dv_timings_cap(&e, &cap, nullptr, nullptr), -EINVAL);
    u32 without_1024 = 0;
    // Same capability, so a smaller count can come only from the callback turning modes of width
    // 1024 away.
    for (e.index = 0; vqx2_enum_dv_timings_cap(&e, &cap, refuse_1024, nullptr) == 0; e.index++) without_1024++;
    check(without_1024 < fitting, "dv: the driver's check is applied");

    // Matching with a clock tolerance.
    vqx2_dv_timings m = p[16];
    // The tolerance is inclusive: 1000 Hz off passes with 1000 and fails with 999. The clock is
    // then tried below the reference too, since a difference taken in one direction would miss
    // that case.
    m.bt.pixelclock += 1000;
    check(vqx2_match_dv_timings(&m, &p[16], 1000), "dv: 1000 Hz off matches with delta 1000");
    check(!vqx2_match_dv_timings(&m, &p[16], 999), "dv: and not with delta 999");
    m.bt.pixelclock = p[16].bt.pixelclock - 1000;
    check(vqx2_match_dv_timings(&m, &p[16], 1000), "dv: 1000 Hz low matches too");
    m = p[16];
    m.bt.hsync = 40, m.bt.flags = 0, m.bt.standards = 0;
    check(vqx2_match_dv_timings(&m, &p[16], 0), "dv: sync width, standards and flags are not compared");
    // m still carries the changed sync width, flags and standards that were just accepted, so this
    // single line of back porch (35 against 36) is what makes the match fail.
    m.bt.vbackporch = 35;
    check(!vqx2_match_dv_timings(&m, &p[16], 0), "dv: the vertical back porch is");
    const vqx2_dv_timings_cap hd = cap_of(640, 1920, 480, 1080, 25000000, 150000000, 0, 3);
    m = p[16];
    // 500 Hz low is within the tolerance of 1000. The search overwrites m with the table row,
    // which is why the clock returns to 148500000 and the cleared standards come back as 0x3.
    m.bt.pixelclock -= 500;
    m.bt.standards = m.bt.flags = 0;
    check(vqx2_find_dv_timings_cap(&m, &hd, 1000, nullptr, nullptr) && m.bt.pixelclock == 148500000 &&
              m.bt.standards == 0x3,
          "dv: find replaces measured timings by the standard mode");
    // m now holds the complete standard row, so the width is the one thing that keeps it from
    // being found.
    m.bt.width = 1000;
    check(!vqx2_find_dv_timings_cap(&m, &hd, 1000, nullptr, nullptr), "dv: find of a mode no row has");

    // Recognition; fmt starts with a flag the routines must keep.
    vqx2_dv_timings f = {};
    f.bt.flags = VQX2_DV_FL_CAN_REDUCE_FPS;
    // A refused detection must leave f untouched: the width stays 0, and the flag set above is
    // still there for the next call to keep.
    check(!vqx2_detect_cvt(1066, 66000, 7, VQX2_DV_VSYNC_POS_POL, &f) && f.bt.width == 0,
          "cvt: 1066 lines at 66 kHz with sync 7 is no CVT mode");
    check(vqx2_detect_cvt(798, 47776, 4, VQX2_DV_VSYNC_POS_POL, &f) &&
              timings_are(f, 1024, 768, 48, 104, 152, 3, 4, 23, 63250000, VQX2_DV_BT_STD_CVT) &&
              f.bt.flags == VQX2_DV_FL_CAN_REDUCE_FPS,
          "cvt: 798 lines at 47776 Hz is 1024x768");
    // The first two rows have a sync width outside the CVT range; the last two have a valid width
    // but both polarities positive or both negative, while CVT has exactly one of them positive.
    static const struct {
        unsigned vsync;
        u32 pol;
    } refused[] = {{3, 1}, {8, 1}, {4, 3}, {4, 0}};
    for (const auto& r : refused) {
        f = {};
        check(!vqx2_detect_cvt(798, 47776, r.vsync, r.pol, &f) && f.bt.width == 0, "cvt: sync width or polarity refused");
    }
    f = {};
    // Positive horizontal polarity selects reduced blanking, whose horizontal blanking is fixed at
    // 48+32+80 = 160 pixels whatever the width.
    check(vqx2_detect_cvt(790, 47400, 4, VQX2_DV_HSYNC_POS_POL, &f) && f.bt.hfrontporch == 48 && f.bt.hsync == 32 &&
              f.bt.hbackporch == 80 && (f.bt.flags & VQX2_DV_FL_REDUCED_BLANKING),
          "cvt: reduced blanking is 48/32/80 and flagged");
    f = {};
    // GTF has a fixed sync of 3 lines and a front porch of 1, so the sync width says nothing of
    // the aspect ratio and the caller passes it in. The frame is 768+1+3+23 = 795 lines; 1328 *
    // 47700 = 63345600 Hz goes down to 63250000.
    check(vqx2_detect_gtf(795, 47700, 3, VQX2_DV_VSYNC_POS_POL, {4, 3}, &f) &&
              timings_are(f, 1024, 768, 48, 104, 152, 1, 3, 23, 63250000, VQX2_DV_BT_STD_GTF),
          "gtf: 795 lines at 47700 Hz, 4:3, is 1024x768");
    f = {};
    // The width of 4 that CVT accepts for 4:3 must fail here, which keeps the two standards apart
    // for the same signal.
    check(!vqx2_detect_gtf(795, 47700, 4, VQX2_DV_VSYNC_POS_POL, {4, 3}, &f), "gtf: sync 4 refused");
    // Frames shorter than their own blanking, and no line rate at all: the
    // arithmetic would give a mode of some billion lines.
    f = {};
    check(!vqx2_detect_cvt(20, 66000, 5, VQX2_DV_VSYNC_POS_POL, &f) && f.bt.width == 0, "cvt: a 20-line frame");
    check(!vqx2_detect_gtf(20, 66000, 3, VQX2_DV_VSYNC_POS_POL, {0, 0}, &f) && f.bt.width == 0, "gtf: a 20-line frame");
    check(!vqx2_detect_cvt(798, 0, 4, VQX2_DV_VSYNC_POS_POL, &f) && !vqx2_detect_gtf(795, 0, 3, 1, {4, 3}, &f),
          "cvt, gtf: no line rate");

    // With one byte given, the ratio is (byte + 99) / 100: 20 gives 119/100. 79, 34 and 68 give
    // 1.78, 1.33 and 1.67 and are returned as the exact 16:9, 4:3 and 15:9. A value in the second
    // byte alone gives the inverse, two values are used as they stand, and two zeros mean 16:9.
    static const struct {
        u8 hl, vp;
        u32 num, den;
    } aspects[] = {{0, 0, 16, 9}, {52, 29, 52, 29}, {79, 0, 16, 9}, {34, 0, 4, 3}, {68, 0, 15, 9}, {20, 0, 119, 100},
                   {0, 79, 9, 16}, {0, 34, 3, 4}, {0, 68, 9, 15}, {0, 20, 100, 119}};
    bool all = true;
    for (const auto& a : aspects) {
        const vqx2_fract r = vqx2_calc_aspect_ratio(a.hl, a.vp);
        all &= r.numerator == a.num && r.denominator == a.den;
    }
    check(all, "dv: aspect ratios from the screen-size bytes");
    // The result of these calls is not checked, only seen in the log. Between them they cover a
    // prefix and none, the last argument both ways, and a progressive and an interlaced mode.
    vqx2_print_dv_timings("vqx2test", "row 16 ", &p[16], true);
    vqx2_print_dv_timings("vqx2test", nullptr, &p[3], false);
}

// ---- bridge routines ----

void common() {
    // The alignments are exponents of two. With walign 4 the width must be a multiple of 16, so 24
    // within 16..31 ends at 16, since 32 is out of bounds. salign applies to width times height:
    // 322x241 first becomes 322x242, a multiple of 4 only, then both sides go to multiples of 4,
    // and 324 * 244 = 79056 is a multiple of 16.
    static const struct {
        u32 w, wmin, wmax, walign, h, hmin, hmax, halign, salign, want_w, want_h;
    } align[] = {
        {721, 48, 720, 1, 577, 32, 576, 0, 0, 720, 576},
        {17, 16, 31, 4, 100, 1, 200, 0, 0, 16, 100},
        {24, 16, 31, 4, 100, 1, 200, 0, 0, 16, 100},
        {322, 2, 2048, 1, 241, 2, 2048, 1, 4, 324, 244},
        // Neither alignment can rise far enough within the bounds: they
        // stay as they are rather than leave the bounds.
        {16, 16, 31, 0, 16, 16, 16, 0, 10, 16, 16},
    };
    bool all = true;
    for (const auto& a : align) {
        u32 w = a.w, h = a.h;
        vqx_bound_align_image(&w, a.wmin, a.wmax, a.walign, &h, a.hmin, a.hmax, a.halign, a.salign);
        // One check covers the whole table, so the row that went wrong is logged here.
        if (w != a.want_w || h != a.want_h) {
            all = false;
            pr_info("vqx2test: bound_align %u x %u gave %u x %u\n", a.w, a.h, w, h);
        }
    }
    check(all, "bound_align: clamps, alignment, size alignment within the bounds");

    static const vqx2_frmsize_discrete sizes[] = {{640, 480}, {320, 240}, {352, 288}};
    // A count of 2 hides the exact 352x288 entry. 320x240 is then off by 32 and 48 pixels, against
    // 288 and 192 for 640x480.
    vqx2_frmsize_probe probe = {sizes, 2};
    check(vqx2_find_nearest_format(&probe, 352, 288) == &sizes[1], "nearest: 352x288 gets 320x240");
    probe.count = 3;
    check(vqx2_find_nearest_format(&probe, 352, 288) == &sizes[2], "nearest: an exact match");
    // An empty list and a null probe both have to give a null result, not a pointer to a first
    // entry that does not count.
    probe.count = 0;
    check(!vqx2_find_nearest_format(&probe, 352, 288) && !vqx2_find_nearest_format(nullptr, 1, 1), "nearest: none");

    const u16* t = vqx2_i2c_tuner_addrs(ADDRS_TV_WITH_DEMOD);
    // The end marker at index 5 shows that the list holds five addresses, from 0x60 to 0x64.
    check(t && t[0] == 0x60 && t[4] == 0x64 && t[5] == VQX2_I2C_ADDR_END, "tuner addresses behind a demodulator");
    check(!vqx2_i2c_tuner_addrs(4), "tuner addresses of type 4");
    vqx2_subdev sd = {};
    vqx2_subdev_init(&sd, nullptr);
    expect("a sub-device without a client has no address", vqx2_i2c_subdev_addr(&sd), VQX2_I2C_ADDR_END);

    vqx2_qctrl_arg q = {};
    q.id = 0x980900;
    q.reserved[0] = 5;
    expect("query fill of brightness", vqx2_ctrl_query_fill(&q, 0, 255, 1, 128), 0);
    check(!strcmp(q.name, "Brightness") && q.type == 1 && q.maximum == 255 && q.default_value == 128 &&
              !q.reserved[0],
          "query fill: name, type, range");
    q.id = 0x98ffff;
    expect("query fill of no standard control", vqx2_ctrl_query_fill(&q, 0, 1, 1, 0), -EINVAL);
}

// ---- clocks ----

constinit int switch_ons, switch_offs;
// The comma operator counts the call and then yields 0, which reports success to the clock code.
int on(vqx2_clock*) { return ++switch_ons, 0; }
void off(vqx2_clock*) { ++switch_offs; }
int refuse_on(vqx2_clock*) { return -EIO; }

// The steps build on one another: they share one device name, and c holds whichever clock was
// registered last. The ops tables are locals, so each clock registered here is unregistered before
// the function returns.
void clocks() {
    device consumer = {};
    consumer.init_name = "vqx2test-sensor";
    const vqx2_clock_ops ops = {THIS_MODULE, on, off, nullptr, nullptr};
    vqx2_clock* any = vqx2_clk_register(&ops, "vqx2test-sensor", nullptr, nullptr);
    check(!IS_ERR(any), "clk: registered without id");
    expect("clk: the same device with an id", PTR_ERR(vqx2_clk_register(&ops, "vqx2test-sensor", "mclk", nullptr)),
           -EEXIST);
    expect("clk: no ops", PTR_ERR(vqx2_clk_register(nullptr, "x", nullptr, nullptr)), -EINVAL);
    // The consumer is never registered; its init_name alone ties it to the clock. The clock was
    // registered without an id, so it answers for whatever id the device asks for.
    vqx2_clock* c = vqx2_clk_get(&consumer, "mclk");
    check(c == any, "clk: an id finds the device's clock without id");
    // Taken as a baseline, because the module count need not be zero while this runs. Each enable
    // takes its own reference, hence refs + 2 after two, though on() runs just for the first.
    const unsigned long refs = module_refcount(THIS_MODULE);
    expect("clk: enable", vqx2_clk_enable(c), 0);
    expect("clk: enable again", vqx2_clk_enable(c), 0);
    expect("clk: the provider is pinned while on", module_refcount(THIS_MODULE), refs + 2);
    // The enable count falls from 2 to 1 here, so off() must wait for the second disable.
    vqx2_clk_disable(c);
    expect("clk: still on after one disable", switch_offs, 0);
    vqx2_clk_disable(c);
    check(switch_ons == 1 && switch_offs == 1, "clk: switched on and off once each");
    expect("clk: the provider let go", module_refcount(THIS_MODULE), refs);
    vqx2_clk_disable(c);  // unbalanced: a warning
    expect("clk: an unbalanced disable changes nothing", c->enable_count, 0);
    expect("clk: nor the module count", module_refcount(THIS_MODULE), refs);
    // The ops table has null in both rate slots. The cast to long brings the error code back as a
    // negative number.
    expect("clk: no rate slot", long(vqx2_clk_get_rate(c)), -ENOSYS);
    expect("clk: no rate setter", vqx2_clk_set_rate(c, 27000000), -ENOSYS);
    vqx2_clk_unregister(c);  // held: a warning, and it stays
    // This lookup takes a second reference besides the one from the first vqx2_clk_get(), which is
    // why two puts follow. With one fewer, the unregister after them would be refused like the one
    // above.
    check(vqx2_clk_get(&consumer, nullptr) == c, "clk: a held clock stays registered");
    vqx2_clk_put(c);
    vqx2_clk_put(c);
    vqx2_clk_unregister(c);
    check(IS_ERR(vqx2_clk_get(&consumer, nullptr)), "clk: gone after the last put");

    // The device name is free again only because the previous clock is really gone; otherwise this
    // registration would collide with it.
    vqx2_clock* fixed = __vqx2_clk_register_fixed("vqx2test-sensor", "mclk", 24000000, THIS_MODULE);
    c = vqx2_clk_get(&consumer, "mclk");
    check(c == fixed, "clk: fixed clock found");
    expect("clk: fixed rate", long(vqx2_clk_get_rate(c)), 24000000);
    expect("clk: fixed, the module let go", module_refcount(THIS_MODULE), refs);
    vqx2_clk_put(c);
    vqx2_clk_unregister_fixed(fixed);
    // off is present, but after a failed switch-on the count must stay 0, so that no later disable
    // is owed.
    const vqx2_clock_ops failing = {nullptr, refuse_on, off, nullptr, nullptr};
    c = vqx2_clk_register(&failing, "vqx2test-sensor", "mclk", nullptr);
    expect("clk: a failing switch-on", vqx2_clk_enable(c), -EIO);
    expect("clk: counts nothing", c->enable_count, 0);
    vqx2_clk_unregister(c);
    vqx2_clock stray = {};
    expect("clk: a clock nobody registered", vqx2_clk_enable(&stray), -ENODEV);
}

// ---- asynchronous binding ----

struct component {
    // dev is never added to a bus; it is there to carry the name that descriptors match, and
    // sd.component_dev points to it.
    device dev;
    vqx2_subdev sd;
};
constinit component parts[5];
constinit vqx2_device bridge;
// Running totals over the whole of async(). The checks compare them with absolute numbers, so
// inserting or moving a step changes what the later checks must expect.
constinit int bounds, completes, unbinds;
constinit vqx2_async_match* last_unbound;

void make_part(component& c, const char* name) {
    // The device has to be initialized before it is named, and component_dev set before the
    // sub-device is offered, or a match by device name would have nothing to compare.
    device_initialize(&c.dev);
    if (dev_set_name(&c.dev, "%s", name)) pr_info("vqx2test: FAILED naming %s\n", name);
    vqx2_subdev_init(&c.sd, nullptr);
    strlcpy(c.sd.name, name, sizeof c.sd.name);
    c.sd.component_dev = &c.dev;
}

int count_bound(vqx2_async_notifier*, vqx2_subdev*, vqx2_async_match*) { return ++bounds, 0; }
int count_complete(vqx2_async_notifier*) { return ++completes, 0; }
void count_unbind(vqx2_async_notifier*, vqx2_subdev*, vqx2_async_match* asd) { ++unbinds, last_unbound = asd; }
int refuse_bound(vqx2_async_notifier*, vqx2_subdev*, vqx2_async_match*) { return -EIO; }

// The descriptor is returned by value but keeps the pointer to the name, so the string must
// outlive it; the callers pass literals.
vqx2_async_match by_name(const char* name) {
    vqx2_async_match m = {};
    m.match_kind = VQX2_ASYNC_MATCH_DEVNAME;
    m.match.device_name.name = name;
    return m;
}

void async() {
    strlcpy(bridge.name, "vqx2test-bridge", sizeof bridge.name);
    vqx2_device_register(nullptr, &bridge);
    const char* names[] = {"part-a", "part-b", "part-c", "part-d", "part-e"};
    for (int i = 0; i < 5; i++) make_part(parts[i], names[i]);

    // Descriptors and notifiers are locals that the binding code links into its lists. Each
    // notifier must therefore be unregistered before this function returns, or the lists would
    // point into a dead stack frame.
    vqx2_async_match a = by_name("part-a"), b = by_name("part-b"), c = by_name("part-c");
    vqx2_async_match* ab[] = {&a, &b};
    vqx2_async_notifier n = {};
    n.wanted_count = 2, n.subdevs = ab;
    n.on_bound = count_bound, n.on_complete = count_complete, n.on_unbind = count_unbind;
    // part-a registers before its bridge and part-b after it, so n takes both paths: a search of
    // the waiting components and a search of the waiting descriptors. on_complete may run only
    // when the second one is bound.
    expect("async: a component before its bridge waits", vqx2_async_register_subdev(&parts[0].sd), 0);
    expect("async: the bridge binds it", vqx2_async_notifier_register(&bridge, &n), 0);
    check(bounds == 1 && !completes && parts[0].sd.vqx2_dev == &bridge, "async: one bound, not complete");
    expect("async: the second component after", vqx2_async_register_subdev(&parts[1].sd), 0);
    check(bounds == 2 && completes == 1 && parts[1].sd.bound_match == &b, "async: complete once");
    expect("async: a component no bridge awaits", vqx2_async_register_subdev(&parts[2].sd), 0);
    check(!parts[2].sd.vqx2_dev, "async: it waits");
    vqx2_async_match* cs[] = {&c};
    vqx2_async_notifier n2 = {};
    // on_complete and on_unbind stay null, so n2 also shows that callbacks may be left out. It is
    // why unbinds is still 2 after part-c leaves below.
    n2.wanted_count = 1, n2.subdevs = cs, n2.on_bound = count_bound;
    expect("async: its bridge arrives", vqx2_async_notifier_register(&bridge, &n2), 0);
    check(parts[2].sd.vqx2_dev == &bridge && bounds == 3, "async: and binds it");
    vqx2_async_notifier_unregister(&n);
    check(unbinds == 2 && !parts[0].sd.vqx2_dev && !parts[1].sd.vqx2_dev && !parts[0].sd.bound_match,
          "async: the bridge going unbinds both");
    vqx2_async_unregister_subdev(&parts[0].sd);  // taken off every list already: nothing to do
    vqx2_async_unregister_subdev(&parts[2].sd);
    // The descriptor is back on the pending list: the bridge waits again and could take part-c if
    // it returned.
    check(unbinds == 2 && !parts[2].sd.vqx2_dev && !list_empty(&n2.pending), "async: a component leaves its bridge");
    vqx2_async_notifier_unregister(&n2);

    // The array really has 129 entries, each pointing to a valid descriptor, so it is the count
    // that gets the registration refused.
    vqx2_async_match* many[129];
    for (auto& m : many) m = &a;
    vqx2_async_notifier bad = {};
    bad.wanted_count = 129, bad.subdevs = many;
    expect("async: 129 descriptors", vqx2_async_notifier_register(&bridge, &bad), -EINVAL);
    bad.wanted_count = 0;
    expect("async: none", vqx2_async_notifier_register(&bridge, &bad), -EINVAL);
    vqx2_async_match kind4 = {};
    kind4.match_kind = 4;
    // The valid descriptor stands first, so the refusal comes at the second one, after the first
    // has already been looked at.
    vqx2_async_match* k4[] = {&a, &kind4};
    bad.wanted_count = 2, bad.subdevs = k4;
    expect("async: a descriptor of kind 4", vqx2_async_notifier_register(&bridge, &bad), -EINVAL);
    vqx2_async_notifier_unregister(&bad);  // as a caller undoes a failed registration
    // This cannot count as a failure; reaching it shows that the unregister call returned.
    check(true, "async: undoing the refused registration");

    // A descriptor without a match function accepts any component. The steps above must leave none
    // waiting, or n3 would take it on registration instead of part-d.
    vqx2_async_match any = {};  // custom, without a match function
    vqx2_async_match* anys[] = {&any};
    vqx2_async_notifier n3 = {};
    n3.wanted_count = 1, n3.subdevs = anys;
    expect("async: a catch-all bridge", vqx2_async_notifier_register(&bridge, &n3), 0);
    expect("async: the first component offered", vqx2_async_register_subdev(&parts[3].sd), 0);
    check(parts[3].sd.bound_match == &any, "async: bound to the catch-all");
    vqx2_async_unregister_subdev(&parts[3].sd);
    vqx2_async_notifier_unregister(&n3);

    vqx2_async_match e = by_name("part-e");
    vqx2_async_match* es[] = {&e};
    vqx2_async_notifier n4 = {};
    n4.wanted_count = 1, n4.subdevs = es, n4.on_bound = refuse_bound, n4.on_unbind = count_unbind;
    expect("async: bridge with a failing bound callback", vqx2_async_notifier_register(&bridge, &n4), 0);
    // The component arrives after its bridge, so the error of on_bound comes back through the
    // component's own registration and not through the bridge's.
    expect("async: the component gets its error", vqx2_async_register_subdev(&parts[4].sd), -EIO);
    check(list_empty(&n4.pending) && !parts[4].sd.vqx2_dev, "async: the descriptor waits no more");
    vqx2_async_unregister_subdev(&parts[4].sd);
    // Unregistering the component whose binding failed puts the descriptor back on the pending
    // list and still calls on_unbind, here with &e.
    check(!list_empty(&n4.pending) && last_unbound == &e, "async: it waits again once the component goes");
    vqx2_async_notifier_unregister(&n4);
    vqx2_device_unregister(&bridge);
}

// ---- sub-device controls ----

void subdev_controls() {
    static vqx2_ctrl_handler hdl;
    vqx2_ctrl_handler_init_class(&hdl, 2);
    // The last four numbers are minimum, maximum, step and default. No ops are given, so a set has
    // no driver callback behind it and the control just keeps the value.
    vqx2_ctrl_new_std(&hdl, nullptr, 0x980900, 0, 255, 1, 128);
    vqx2_ctrl_new_std(&hdl, nullptr, 0x980901, 0, 100, 5, 50);
    vqx2_subdev sd = {};
    vqx2_subdev_init(&sd, nullptr);
    strlcpy(sd.name, "vqx2test-sd", sizeof sd.name);
    sd.ctrl_handler = &hdl;
    vqx2_qctrl_arg q = {};
    q.id = 0x980901;
    check(vqx2_subdev_queryctrl(&sd, &q) == 0 && q.step == 5, "subdev: query of its control");
    q = {};
    // The top bit asks for the next control after this id, as an application does to list them.
    // The sub-device helper refuses it even though the id itself exists.
    q.id = 0x80000000 | 0x980900;
    expect("subdev: no walking on", vqx2_subdev_queryctrl(&sd, &q), -EINVAL);
    // With a step of 5, 22 lies nearer to 20 than to 25. The rounded value is written back into c,
    // so the caller sees what was really set.
    vqx2_ctrl_arg c = {0x980901, 22};
    check(vqx2_subdev_s_ctrl(&sd, &c) == 0 && c.value == 20, "subdev: set rounds to the step");
    // Cleared first, so that the 20 read back must come from the control.
    c.value = 0;
    check(vqx2_subdev_g_ctrl(&sd, &c) == 0 && c.value == 20, "subdev: get");
    vqx2_ext_ctrl_item items[2] = {};
    items[0].id = 0x980900, items[0].value = 7;
    // 101 is above the maximum of 100. The try call corrects it in the array, and the set call
    // after it then works with 7 and 100.
    items[1].id = 0x980901, items[1].value = 101;
    vqx2_ext_ctrls_arg cs = {};
    cs.count = 2, cs.controls = items;
    check(vqx2_subdev_try_ext_ctrls(&sd, &cs) == 0 && items[1].value == 100, "subdev: try clamps to the range");
    // After a success error_idx equals the count, which points at no item.
    check(vqx2_subdev_s_ext_ctrls(&sd, &cs) == 0 && cs.error_idx == 2, "subdev: set two");
    items[0].value = items[1].value = 0;
    check(vqx2_subdev_g_ext_ctrls(&sd, &cs) == 0 && items[0].value == 7 && items[1].value == 100, "subdev: get two");
    vqx2_qmenu_arg m = {};
    m.id = 0x980900;
    expect("subdev: no menu on an integer", vqx2_subdev_querymenu(&sd, &m), -EINVAL);
    vqx2_ctrl_subdev_log_status(&sd);
    vqx2_subdev bare = {};
    vqx2_subdev_init(&bare, nullptr);
    const vqx2_event_subscription sub = {3, 0x980900, 0, {}};
    expect("subdev: events without a handler", vqx2_ctrl_subdev_subscribe_event(&bare, nullptr, &sub), -EINVAL);
    vqx2_ctrl_handler_free(&hdl);
}

// ---- sub-devices from I2C chips ----

// A bus on which only the chip at 0x42 answers.
int chip_bus_xfer(i2c_adapter*, i2c_segment* segs, int count) { return segs[0].address == 0x42 ? count : -ENXIO; }
// smbus_xfer is null, so SMBus requests are emulated through chip_bus_xfer(), where the address of
// the first segment decides whether the chip answers.
u32 chip_bus_functionality(i2c_adapter*) { return FUNC_I2C | FUNC_SMBUS_EMUL; }
constinit const i2c_xfer_ops chip_bus_ops = {.master_xfer = chip_bus_xfer, .smbus_xfer = nullptr,
                                             .functionality = chip_bus_functionality};
constinit i2c_adapter chip_bus;
constinit const vqx2_subdev_ops chip_ops = {};

// The sub-device is set up but not registered here; vqx2_i2c_new_subdev() adds it to the card once
// the driver is bound. The init call also stores sd as the client's data, which chip_remove()
// reads.
int chip_probe(i2c_client* client, const i2c_id_entry*) {
    auto* sd = static_cast<vqx2_subdev*>(kzalloc(sizeof(vqx2_subdev), GFP_KERNEL));
    if (!sd) return -ENOMEM;
    vqx2_i2c_subdev_init(sd, client, &chip_ops);
    return 0;
}
int chip_remove(i2c_client* client) {
    auto* sd = static_cast<vqx2_subdev*>(i2c_get_clientdata(client));
    // Must come before kfree(): the record is linked into the card's list of sub-devices, which
    // would otherwise keep a pointer to freed memory.
    vqx2_device_unregister_subdev(sd);
    kfree(sd);
    return 0;
}
const i2c_id_entry chip_ids[] = {{"vqx2test-chip", 0}, {"", 0}};
constinit i2c_driver chip_driver = {
    .class_ = 0, .attach_adapter = nullptr, .probe = chip_probe, .remove = chip_remove, .shutdown = nullptr,
    .alert = nullptr, .command = nullptr, .driver = {.name = "vqx2test-chip"}, .id_table = chip_ids,
    .detect = nullptr, .address_list = nullptr, .detected_clients = {},
};

int count_clients(device* dev, void* n) {
    // The I2C bus also lists devices that are not clients, such as adapters, for which the verify
    // call gives null. Clients on other buses of the machine are left out by the adapter
    // comparison.
    if (i2c_client* c = i2c_verify_client(dev))
        if (c->adapter == &chip_bus) ++*static_cast<int*>(n);
    return 0;
}
int clients() {
    int n = 0;
    i2c_for_each_dev(&n, count_clients);
    return n;
}

void i2c_subdevs() {
    chip_bus.owner = THIS_MODULE;
    chip_bus.ops = &chip_bus_ops;
    strlcpy(chip_bus.name, "vqx2test chips", sizeof chip_bus.name);
    vqx2_device v = {};
    strlcpy(v.name, "vqx2test-card", sizeof v.name);
    if (i2c_add_adapter(&chip_bus) || i2c_add_driver(&chip_driver) || vqx2_device_register(nullptr, &v)) {
        check(false, "i2c: bus, driver and card");
        return;
    }
    // The bus does not answer at 0x30, yet this must succeed: an address given outright is used
    // without probing.
    vqx2_subdev* sd = vqx2_i2c_new_subdev(&v, &chip_bus, "vqx2test-chip", 0x30, nullptr);
    char want[32];
    // The bus number is handed out when the adapter is added, so the expected name can only be
    // built now.
    snprintf(want, sizeof want, "vqx2test-chip %d-0030", chip_bus.number);
    check(sd && sd->vqx2_dev == &v && !strcmp(sd->name, want) && (sd->flags & VQX2_SUBDEV_FL_IS_I2C),
          "i2c: a chip at a given address becomes a registered sub-device");
    // A null sd turns into address 0, so a missing sub-device is counted as a failure instead of
    // being dereferenced.
    expect("i2c: its address", sd ? vqx2_i2c_subdev_addr(sd) : 0, 0x30);
    // The bus refuses 0x40 and 0x41 with -ENXIO, so the search has to go on to the third address.
    static const u16 probe[] = {0x40, 0x41, 0x42, VQX2_I2C_ADDR_END};
    vqx2_subdev* found = vqx2_i2c_new_subdev(&v, &chip_bus, "vqx2test-chip", 0, probe);
    expect("i2c: probed, the chip that answers", found ? vqx2_i2c_subdev_addr(found) : 0, 0x42);
    expect("i2c: two clients", clients(), 2);
    // A client is created before it is known that no driver takes it, so it has to be removed
    // again; the count of two below checks that.
    check(!vqx2_i2c_new_subdev(&v, &chip_bus, "vqx2test-none", 0x31, nullptr), "i2c: a chip no driver takes");
    // probe + 3 points at the end marker, which makes an empty address list.
    check(!vqx2_i2c_new_subdev(&v, &chip_bus, "vqx2test-chip", 0, probe + 3), "i2c: nothing answers");
    expect("i2c: no client left behind", clients(), 2);
    i2c_del_driver(&chip_driver);  // unbinds both: their sub-devices leave the card
    check(list_empty(&v.subdevs), "i2c: the card's sub-devices went with their driver");
    i2c_del_adapter(&chip_bus);
    vqx2_device_unregister(&v);
}

// ---- sub-devices from SPI chips ----

int spi_chip_transfer(spi_master*, spi_device*, spi_transfer*) { return 0; }
int spi_chip_probe(spi_device* spi) {
    auto* sd = static_cast<vqx2_subdev*>(kzalloc(sizeof(vqx2_subdev), GFP_KERNEL));
    if (!sd) return -ENOMEM;
    // This stores sd as the device's driver data, where spi_chip_remove() looks for it.
    vqx2_spi_subdev_init(sd, spi, &chip_ops);
    return 0;
}
int spi_chip_remove(spi_device* spi) {
    auto* sd = static_cast<vqx2_subdev*>(spi_get_drvdata(spi));
    vqx2_device_unregister_subdev(sd);
    kfree(sd);
    return 0;
}
// Without an id table the chip is matched by comparing its modalias with the driver name.
constinit spi_driver spi_chip_driver = {
    .id_table = nullptr, .probe = spi_chip_probe, .remove = spi_chip_remove, .shutdown = nullptr,
    .suspend = nullptr, .resume = nullptr, .driver = {.name = "vqx2test-spichip"},
};

void spi_subdevs() {
    device* root = root_device_register("vqx2test");
    spi_master* master = IS_ERR_OR_NULL(root) ? nullptr : spi_alloc_master(root, 0);
    vqx2_device v = {};
    strlcpy(v.name, "vqx2test-spicard", sizeof v.name);
    if (!master) {
        check(false, "spi: a master");
        return;
    }
    master->transfer_one = spi_chip_transfer;
    if (spi_register_master(master) || spi_register_driver(&spi_chip_driver) || vqx2_device_register(nullptr, &v)) {
        check(false, "spi: master, driver and card");
        return;
    }
    // Zeroed, so both chips ask for chip select 0.
    spi_board_info info = {};
    strlcpy(info.modalias, "vqx2test-nochip", sizeof info.modalias);
    check(!vqx2_spi_new_subdev(&v, master, &info), "spi: a chip no driver takes");
    strlcpy(info.modalias, "vqx2test-spichip", sizeof info.modalias);
    // The refused chip left its chip select free.
    vqx2_subdev* sd = vqx2_spi_new_subdev(&v, master, &info);
    // The name is the driver's alone, whereas an I2C sub-device has the bus number and address
    // added.
    check(sd && sd->vqx2_dev == &v && !strcmp(sd->name, "vqx2test-spichip") && (sd->flags & VQX2_SUBDEV_FL_IS_SPI),
          "spi: a chip on chip select 0 becomes a registered sub-device");
    expect("spi: no I2C address", sd ? vqx2_i2c_subdev_addr(sd) : 0, VQX2_I2C_ADDR_END);
    spi_unregister_driver(&spi_chip_driver);
    check(list_empty(&v.subdevs), "spi: the sub-device went with its driver");
    // The root device is the master's parent, so the master goes first.
    spi_unregister_master(master);
    root_device_unregister(root);
    vqx2_device_unregister(&v);
}

// Returns 0 even when checks failed, so the module stays loaded and the result is read from the
// log.
int __init vqx2test_init() {
    dv_timings();
    common();
    clocks();
    async();
    subdev_controls();
    i2c_subdevs();
    spi_subdevs();
    pr_info("vqx2test: %d passed, %d failed\n", passed, failed);
    return 0;
}

// Empty but needed: a module with an init function and no exit function cannot be unloaded.
void vqx2test_exit() {}

}  // namespace

MODULE_LICENSE("GPL");
module_init(vqx2test_init);
module_exit(vqx2test_exit);
