// The frame-buffer core against a driver of the test's own: registration
// numbers and their limit, mode setting, panning, blanking, the boot
// options, colour maps, and the "modes" attribute fed records whose name
// addresses point anywhere.
#include <ulvek/errno.h>
#include <ulvek/fb.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/video/fbdev/core/fb_internal.h"
#include "fs/tests/fixture.h"
#include "tests/kernel/run-program.h"
#include "tests/kernel/sysfs-files.h"

namespace {

// What the test driver saw.
struct fake_state {
    int check_calls, set_par_calls, blank_level, colregs, fail_colreg_at;
    bool refuse_interlaced;
};
constinit fake_state fake;

int fake_check_var(fb_var_screeninfo* var, fb_info*) {
    fake.check_calls++;
    if (fake.refuse_interlaced && (var->vmode & FB_VMODE_INTERLACED)) return -EINVAL;
    if (var->xres_virtual < var->xres) var->xres_virtual = var->xres;
    if (var->yres_virtual < var->yres) var->yres_virtual = var->yres;
    return 0;
}
int fake_set_par(fb_info*) {
    fake.set_par_calls++;
    return 0;
}
int fake_blank(int level, fb_info*) {
    fake.blank_level = level;
    return 0;
}
int fake_pan(fb_var_screeninfo*, fb_info*) { return 0; }
int fake_setcolreg(unsigned regno, unsigned, unsigned, unsigned, unsigned, fb_info*) {
    fake.colregs++;
    return int(regno) == fake.fail_colreg_at;
}

constexpr fb_driver_ops fake_ops = {
    .fb_check_var = fake_check_var,
    .fb_set_par = fake_set_par,
    .fb_setcolreg = fake_setcolreg,
    .fb_blank = fake_blank,
    .fb_pan_display = fake_pan,
};

fb_info* make_fake(const char* id) {
    fb_info* info = framebuffer_alloc(16, nullptr);
    if (!info) return nullptr;
    info->fbops = &fake_ops;
    strncpy(info->fix.id, id, sizeof(info->fix.id));
    info->var.xres = info->var.xres_virtual = 640;
    info->var.yres = info->var.yres_virtual = 480;
    info->var.bits_per_pixel = 8;
    info->var.pixclock = 39721;
    return info;
}

void drop_fake(fb_info* info) {
    ignore_result(unregister_framebuffer(info));
    fb_dealloc_cmap(&info->cmap);
    framebuffer_release(info);
}

}  // namespace

// Numbers: the lowest free first, 32 at most, a freed number taken again.
KTEST_SUITE(fb_registration) {
    fb_info* fbs[FB_MAX] = {};
    int made = 0, before = num_registered_fb;
    for (int i = before; i < FB_MAX; i++) {
        fbs[made] = make_fake("fake");
        KT_ASSERT(t, fbs[made]);
        KT_ASSERT(t, register_framebuffer(fbs[made]) == 0);
        made++;
    }
    fb_info* extra = make_fake("extra");
    KT_ASSERT(t, extra);
    KT_EXPECT_EQ(t, register_framebuffer(extra), -ENXIO);
    if (made > 2) {
        int freed = fbs[1]->node;
        KT_EXPECT_EQ(t, unregister_framebuffer(fbs[1]), 0);
        KT_EXPECT_EQ(t, unregister_framebuffer(fbs[1]), -EINVAL);  // no longer in the table
        KT_EXPECT_EQ(t, register_framebuffer(extra), 0);
        KT_EXPECT_EQ(t, extra->node, freed);
        drop_fake(extra);
        framebuffer_release(fbs[1]);
        fbs[1] = nullptr;
    } else {
        framebuffer_release(extra);
    }
    for (int i = 0; i < made; i++)
        if (fbs[i]) drop_fake(fbs[i]);
    KT_EXPECT_EQ(t, num_registered_fb, before);
}

// Mode setting, panning and blanking through the core's calls.
KTEST_SUITE(fb_set_var_pan_blank) {
    fake = {};
    fake.fail_colreg_at = -1;
    fb_info* info = make_fake("modes");
    KT_ASSERT(t, info && register_framebuffer(info) == 0);
    mutex_lock(&info->lock);
    fb_var_screeninfo var = info->var;
    KT_EXPECT_EQ(t, fb_set_var(info, &var), 0);  // unchanged, not forced
    KT_EXPECT_EQ(t, fake.check_calls, 0);

    var.yres_virtual = 0;
    var.activate = FB_ACTIVATE_TEST;
    KT_EXPECT_EQ(t, fb_set_var(info, &var), 0);  // adjusted, not applied
    KT_EXPECT_EQ(t, var.yres_virtual, 480u);
    KT_EXPECT_EQ(t, fake.set_par_calls, 0);

    var = info->var;
    var.yres_virtual = 960;
    var.activate = FB_ACTIVATE_NOW;
    KT_EXPECT_EQ(t, fb_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, fake.set_par_calls, 1);
    KT_EXPECT_EQ(t, info->var.yres_virtual, 960u);

    var = info->var;
    var.activate = FB_ACTIVATE_INV_MODE;  // the current mode cannot go
    KT_EXPECT_EQ(t, fb_set_var(info, &var), -EINVAL);

    // Pan steps of 0 forbid offsets; with steps, the virtual size bounds them.
    var = info->var;
    var.yoffset = 1;
    KT_EXPECT_EQ(t, fb_pan_display(info, &var), -EINVAL);
    info->fix.ypanstep = 1;
    var.yoffset = 480;
    KT_EXPECT_EQ(t, fb_pan_display(info, &var), 0);
    KT_EXPECT_EQ(t, info->var.yoffset, 480u);
    var.yoffset = 481;
    KT_EXPECT_EQ(t, fb_pan_display(info, &var), -EINVAL);
    var.yoffset = 0xFFFFFFFF;
    KT_EXPECT_EQ(t, fb_pan_display(info, &var), -EINVAL);

    KT_EXPECT_EQ(t, fb_blank(info, 7), 0);
    KT_EXPECT_EQ(t, fake.blank_level, FB_BLANK_POWERDOWN);

    // A colour register refused at entry 5 ends the walk but not the call.
    KT_EXPECT_EQ(t, fb_alloc_cmap(&info->cmap, 16, 0), 0);
    fb_cmap map = {};
    KT_ASSERT(t, fb_alloc_cmap(&map, 16, 0) == 0);
    map.red[15] = 0x1234;
    fake.fail_colreg_at = 5;
    fake.colregs = 0;
    KT_EXPECT_EQ(t, fb_set_cmap(&map, info), 0);
    KT_EXPECT_EQ(t, fake.colregs, 6);
    KT_EXPECT_EQ(t, info->cmap.red[15], 0x1234);
    fb_dealloc_cmap(&map);
    mutex_unlock(&info->lock);
    drop_fake(info);
}

// Colour maps: default palettes by length, overlap copies, inversion.
KTEST_SUITE(fb_cmaps) {
    fb_cmap big = {}, three = {};
    KT_ASSERT(t, fb_alloc_cmap(&big, 256, 1) == 0);
    KT_EXPECT_EQ(t, big.red[12], 0xffff);  // bright red of the 16-colour palette
    KT_EXPECT_EQ(t, big.green[6], 0x5555);  // brown
    KT_ASSERT(t, fb_alloc_cmap(&three, 3, 0) == 0);
    KT_EXPECT_EQ(t, three.red[2], 0x5555);  // the 4-colour palette's grey
    KT_EXPECT(t, !three.transp);

    fb_cmap from = {}, to = {};
    KT_ASSERT(t, fb_alloc_cmap(&from, 16, 0) == 0 && fb_alloc_cmap(&to, 16, 0) == 0);
    from.start = 16;
    KT_EXPECT_EQ(t, fb_copy_cmap(&from, &to), -EINVAL);  // no overlap
    for (int i = 0; i < 16; i++) from.blue[i] = u16(0x100 + i), to.blue[i] = 0;
    to.start = 8;
    KT_EXPECT_EQ(t, fb_copy_cmap(&from, &to), 0);
    KT_EXPECT_EQ(t, to.blue[7], 0);
    KT_EXPECT_EQ(t, to.blue[8], 0x100);
    KT_EXPECT_EQ(t, to.blue[15], 0x107);

    u16 before = fb_default_cmap(16)->green[10];
    fb_invert_cmaps();
    KT_EXPECT_EQ(t, fb_default_cmap(16)->green[10], u16(before ^ 0xffff));
    fb_invert_cmaps();
    KT_EXPECT_EQ(t, fb_default_cmap(16)->green[10], before);
    fb_cmap* maps[] = {&big, &three, &from, &to};
    for (fb_cmap* m : maps) fb_dealloc_cmap(m);
}

// "video=": the last option naming a driver wins; a value without a
// driver name is everyone's mode; "off" keeps a driver away.
KTEST_SUITE(fb_video_options) {
    char* saved[32];
    bool saved_ofonly;
    const char* saved_mode;
    fb_reset_options_for_test(saved, &saved_ofonly, &saved_mode, false);
    char a[] = "mydrv:1024x768", b[] = "mydrv:800x600", g[] = "1280x720", off[] = "other:off";
    char* values[] = {a, b, g, off};
    for (char* v : values) fb_video_setup_for_test(v);
    char* opt = nullptr;
    KT_EXPECT_EQ(t, fb_get_options("mydrv", &opt), 0);
    KT_EXPECT(t, opt && !strcmp(opt, "800x600"));
    opt = nullptr;
    KT_EXPECT_EQ(t, fb_get_options("somedrv", &opt), 0);
    KT_EXPECT(t, opt && !strcmp(opt, "1280x720"));
    kfree(opt);
    KT_EXPECT_EQ(t, fb_get_options("other", nullptr), 1);
    fb_reset_options_for_test(saved, &saved_ofonly, &saved_mode, true);
}

namespace {

long write_bytes(const char* path, const void* data, size_t n) {
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY, 0);
    if (fd < 0) return fd;
    long r = sys_write(unsigned(fd), static_cast<const char*>(data), n);
    ignore_result(sys_close(unsigned(fd)));
    return r;
}

}  // namespace

// The attribute files of a registered frame buffer. Mode records written to
// "modes" carry a name address from user memory: the core must keep none.
KTEST_SUITE(fb_sysfs_attributes) {
    fake = {};
    fake.fail_colreg_at = -1;
    fb_info* info = make_fake("attrs");
    KT_ASSERT(t, info && register_framebuffer(info) == 0);
    sysfs_files sys("/fbsys");
    KT_ASSERT(t, sys.mounted());
    char dir[48], path[96], text[512];
    snprintf(dir, sizeof dir, "class/graphics/fb%d", info->node);
    auto file = [&](const char* name) {
        snprintf(path, sizeof path, "%s/%s", dir, name);
        return path;
    };
    KT_EXPECT_EQ(t, sys.read(file("mode"), text, sizeof text), 0);  // nothing chosen yet
    KT_EXPECT_EQ(t, sys.write(file("virtual_size"), "1024\n"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(file("virtual_size"), "1024,768"), 8);
    KT_EXPECT_EQ(t, info->var.yres_virtual, 768u);
    KT_EXPECT_EQ(t, sys.write(file("bits_per_pixel"), "0x10"), 4);
    KT_EXPECT_EQ(t, info->var.bits_per_pixel, 16u);
    KT_EXPECT_EQ(t, sys.write(file("console"), "1"), 0);
    KT_EXPECT_EQ(t, sys.write(file("cursor"), "1"), 0);
    KT_EXPECT(t, sys.read(file("name"), text, sizeof text) > 0 && !strcmp(text, "attrs\n"));

    fb_videomode modes[2] = {modedb[11], modedb[11]};
    modes[0].name = reinterpret_cast<const char*>(0xdead0000);
    modes[1].name = reinterpret_cast<const char*>(0x80001000);  // kernel text: must not be shown either
    modes[1].refresh = 99;  // equal all the same
    char modes_path[96];
    snprintf(modes_path, sizeof modes_path, "/fbsys/%s/modes", dir);
    KT_EXPECT_EQ(t, write_bytes(modes_path, modes, 57), -EINVAL);
    KT_EXPECT_EQ(t, write_bytes(modes_path, modes, sizeof modes), 0);
    int entries = 0;
    fb_modelist* e;
    list_for_each_entry(e, &info->modelist, list) {
        entries++;
        KT_EXPECT(t, e->mode.name == nullptr);
    }
    KT_EXPECT_EQ(t, entries, 1);
    KT_EXPECT(t, sys.read(file("modes"), text, sizeof text) > 0 && !strcmp(text, "U:1024x768p-60\n"));

    KT_EXPECT_EQ(t, sys.write(file("mode"), "U:1024x768p-60"), -EINVAL);  // the newline belongs to the line
    KT_EXPECT_EQ(t, sys.write(file("mode"), "U:1024x768p-60\n"), 15);
    KT_EXPECT_EQ(t, info->var.xres, 1024u);
    KT_EXPECT(t, sys.read(file("mode"), text, sizeof text) > 0 && !strcmp(text, "U:1024x768p-60\n"));

    // The chosen mode's entry goes with a new list or a deleted mode: the
    // attribute forgets it rather than read freed memory.
    fb_videomode others[2] = {modedb[7], modedb[11]};
    KT_EXPECT_EQ(t, write_bytes(modes_path, others, sizeof others), 0);
    KT_EXPECT(t, sys.read(file("mode"), text, sizeof text) > 0 && !strcmp(text, "U:1024x768p-60\n"));
    KT_EXPECT_EQ(t, write_bytes(modes_path, others, sizeof others[0]), 0);  // 800x600 alone
    KT_EXPECT_EQ(t, sys.read(file("mode"), text, sizeof text), 0);
    KT_EXPECT_EQ(t, write_bytes(modes_path, others, sizeof others), 0);
    KT_EXPECT_EQ(t, sys.write(file("mode"), "U:800x600p-60\n"), 14);
    fb_var_screeninfo gone = info->var;
    fb_videomode_to_var(&gone, &modedb[11]);
    gone.activate = FB_ACTIVATE_INV_MODE;
    mutex_lock(&info->lock);
    KT_EXPECT_EQ(t, fb_set_var(info, &gone), 0);  // not the current mode: deleted
    fb_videomode_to_var(&gone, &modedb[7]);
    gone.activate = FB_ACTIVATE_INV_MODE;
    KT_EXPECT_EQ(t, fb_set_var(info, &gone), -EINVAL);  // the current one stays
    mutex_unlock(&info->lock);
    KT_EXPECT(t, sys.read(file("modes"), text, sizeof text) > 0 && !strcmp(text, "U:800x600p-60\n"));
    drop_fake(info);
}

// A firmware frame buffer gives way to a driver for the same memory.
KTEST_SUITE(fb_conflicting_firmware) {
    fb_info* generic = make_fake("generic");
    fb_info* real = make_fake("real");
    KT_ASSERT(t, generic && real);
    auto apertures = [](u32 base) {
        auto* a = static_cast<apertures_struct*>(kzalloc(sizeof(apertures_struct) + sizeof(aperture), GFP_KERNEL));
        if (a) a->count = 1, a->ranges[0] = {base, 0x100000};
        return a;
    };
    generic->apertures = apertures(0x04000000);
    real->apertures = apertures(0x04000000);
    generic->flags |= FBINFO_MISC_FIRMWARE;
    KT_ASSERT(t, generic->apertures && real->apertures && register_framebuffer(generic) == 0);
    int node = generic->node;
    atomic_inc(&generic->count);  // held past its unregistration here
    KT_EXPECT_EQ(t, register_framebuffer(real), 0);
    KT_EXPECT(t, registered_fb[node] != generic);
    KT_EXPECT_EQ(t, real->node, node);
    framebuffer_release(generic);
    drop_fake(real);
}

// The board's display from user space (usr/tests/fb.c); the host checks the
// picture it leaves in the simulator's dump.
KTEST_SUITE(fb_program) {
    using namespace ktest_programs;
    const char* const argv[] = {"fb", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/fb", argv), exited(0));
}
