// Driver for the board's simple linear display block: a picture in RAM
// scanned out at the resolution, depth, stride and pan offset programmed
// here, with a 256-entry palette for 8-bit pixels. It registers fb0 with the
// frame-buffer core when the block answers with its identity.
#include <asm/dma-mapping.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/errno.h>
#include <ulvek/fb.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

// Mode changes pass through two steps: ulvekfb_check_var rounds and clamps a request or refuses
// it, touching no register, and ulvekfb_set_par programs the block from info->var. Colours follow
// the depth in info->var, going either to the hardware palette or to the table in ulvekfb_par.
// ulvekfb_init maps the block, fills in fb_info, picks a first mode and registers; scan-out is
// switched on last.
constexpr phys_addr_t DISPLAY_PHYS = 0x10FE0000;
constexpr unsigned DISPLAY_SIZE = 0x800;
constexpr u32 DISPLAY_ID = 0x50534944;  // "DISP"
enum : unsigned {
    REG_ID = 0x00, REG_CTRL = 0x04, REG_XRES = 0x08, REG_YRES = 0x0C, REG_DEPTH = 0x10, REG_STRIDE = 0x14,
    REG_BASE = 0x18, REG_XOFFSET = 0x1C, REG_YOFFSET = 0x20, REG_PALETTE = 0x400,
};
constexpr u32 CTRL_ON = 1, CTRL_BLANK = 2;
constexpr u32 MAX_DIM = 4096;
// Picture memory: 640x480 at 32 bits with room to pan over a second screen
// at 16 bits.
constexpr u32 VIDEO_MEMORY = 2u << 20;

// Per-device state, allocated together with its fb_info by framebuffer_alloc. The register mapping
// is not released with it, so the error paths unmap it separately.
struct ulvekfb_par {
    u8* regs;
    u32 pseudo_palette[16];
};

u8* regs_of(fb_info* info) { return static_cast<ulvekfb_par*>(info->par)->regs; }
void reg_write(fb_info* info, unsigned reg, u32 v) { writel(v, regs_of(info) + reg); }

// The bytes one line of `xres_virtual` pixels takes, or 0 when it would not fit.
u32 line_bytes(u32 xres_virtual, u32 bpp) { return xres_virtual <= MAX_DIM ? xres_virtual * (bpp / 8) : 0; }

// The layout follows bits_per_pixel, which ulvekfb_check_var has already rounded to 8, 16 or 32,
// so the default case means 32.
void set_bitfields(fb_var_screeninfo* var) {
    var->transp = {};
    switch (var->bits_per_pixel) {
    case 8:
        // An 8-bit pixel is a palette index, so all three colours name the same eight bits.
        var->red = {0, 8, 0};
        var->green = {0, 8, 0};
        var->blue = {0, 8, 0};
        break;
    case 16:
        var->red = {11, 5, 0};
        var->green = {5, 6, 0};
        var->blue = {0, 5, 0};
        break;
    default:
        var->red = {16, 8, 0};
        var->green = {8, 8, 0};
        var->blue = {0, 8, 0};
        break;
    }
}

// Requests from user programs arrive here unfiltered: every size is checked
// before any product is formed.
int ulvekfb_check_var(fb_var_screeninfo* var, fb_info* info) {
    if (!var->bits_per_pixel || var->bits_per_pixel > 32) return -EINVAL;
    // Rounds up to a depth the block is given: 4 becomes 8, 15 becomes 16, 24 becomes 32.
    var->bits_per_pixel = var->bits_per_pixel <= 8 ? 8 : var->bits_per_pixel <= 16 ? 16 : 32;
    if (!var->xres || !var->yres || var->xres > MAX_DIM || var->yres > MAX_DIM) return -EINVAL;
    // A virtual size below the visible one is raised, not refused. The offset clamps below depend
    // on this: their subtractions cannot wrap.
    if (var->xres_virtual < var->xres) var->xres_virtual = var->xres;
    if (var->yres_virtual < var->yres) var->yres_virtual = var->yres;
    if (var->xres_virtual > MAX_DIM || var->yres_virtual > MAX_DIM) return -EINVAL;
    u32 stride = line_bytes(var->xres_virtual, var->bits_per_pixel);
    // 640x480 at 32 bits takes 2560 * 480 = 1228800 bytes and fits in the 2097152 available; at
    // that stride up to 819 virtual lines do.
    if (!stride || u64(stride) * var->yres_virtual > info->fix.smem_len) return -EINVAL;
    // An offset too far out is pulled back, not refused: 640 visible of 800 virtual pixels turns
    // an xoffset of 200 into 160.
    if (var->xoffset > var->xres_virtual - var->xres) var->xoffset = var->xres_virtual - var->xres;
    if (var->yoffset > var->yres_virtual - var->yres) var->yoffset = var->yres_virtual - var->yres;
    if (var->rotate) return -EINVAL;
    var->grayscale = 0;
    var->nonstd = 0;
    set_bitfields(var);
    return 0;
}

// Expects info->var to have passed ulvekfb_check_var already; nothing is checked again here. The
// stride is recomputed because it depends on both virtual width and depth.
int ulvekfb_set_par(fb_info* info) {
    const fb_var_screeninfo& var = info->var;
    info->fix.line_length = line_bytes(var.xres_virtual, var.bits_per_pixel);
    info->fix.visual = var.bits_per_pixel == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    reg_write(info, REG_XRES, var.xres);
    reg_write(info, REG_YRES, var.yres);
    reg_write(info, REG_DEPTH, var.bits_per_pixel);
    reg_write(info, REG_STRIDE, info->fix.line_length);
    reg_write(info, REG_XOFFSET, var.xoffset);
    reg_write(info, REG_YOFFSET, var.yoffset);
    return 0;
}

// Keeps the top bits of a 16-bit colour component: 0xFFFF at 5 bits gives 31, 0x8000 at 6 bits
// gives 32.
u32 scale(unsigned v, u32 bits) { return (v >> (16 - bits)); }

int ulvekfb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, fb_info* info) {
    if (regno > 255) return 1;
    if (info->var.bits_per_pixel == 8) {
        // One 32-bit word per entry: entry 255 lands at 0x400 + 1020 = 0x7FC, the last word of the
        // mapped window.
        reg_write(info, REG_PALETTE + 4 * regno, scale(red, 8) << 16 | scale(green, 8) << 8 | scale(blue, 8));
        return 0;
    }
    // Without a hardware palette only 16 colours are kept, as ready-made pixel values. At 16 bits,
    // full red is 31 << 11 = 0xF800.
    if (regno >= 16) return 1;
    const fb_var_screeninfo& v = info->var;
    static_cast<u32*>(info->pseudo_palette)[regno] = scale(red, v.red.length) << v.red.offset |
                                                     scale(green, v.green.length) << v.green.offset |
                                                     scale(blue, v.blue.length) << v.blue.offset;
    return 0;
}

int ulvekfb_blank(int level, fb_info* info) {
    // The whole register is written, so CTRL_ON must be repeated: level 0 writes 1, any other
    // level writes 3.
    reg_write(info, REG_CTRL, CTRL_ON | (level ? CTRL_BLANK : 0));
    return 0;
}

// Only the start of the visible window moves; size, depth and stride stay as ulvekfb_set_par left
// them.
int ulvekfb_pan_display(fb_var_screeninfo* var, fb_info* info) {
    reg_write(info, REG_XOFFSET, var->xoffset);
    reg_write(info, REG_YOFFSET, var->yoffset);
    return 0;
}

constexpr fb_driver_ops ulvekfb_ops = {
    .owner = nullptr,
    .fb_check_var = ulvekfb_check_var,
    .fb_set_par = ulvekfb_set_par,
    .fb_setcolreg = ulvekfb_setcolreg,
    .fb_blank = ulvekfb_blank,
    .fb_pan_display = ulvekfb_pan_display,
};

int ulvekfb_init() {
    u8* regs = static_cast<u8*>(ioremap_nocache(DISPLAY_PHYS, DISPLAY_SIZE));
    if (!regs) return -ENOMEM;
    if (readl(regs + REG_ID) != DISPLAY_ID) {  // no display on this board
        iounmap(regs);
        return 0;
    }
    fb_info* info = framebuffer_alloc(sizeof(ulvekfb_par), nullptr);
    dma_addr_t phys;
    // One test covers both failures, and phys has a value only when mem is not null.
    void* mem = info ? dma_alloc_coherent(nullptr, VIDEO_MEMORY, &phys, GFP_KERNEL) : nullptr;
    if (!mem) {
        framebuffer_release(info);
        iounmap(regs);
        pr_err("ulvekfb: no memory for the picture\n");
        return -ENOMEM;
    }
    memset(mem, 0, VIDEO_MEMORY);
    auto* par = static_cast<ulvekfb_par*>(info->par);
    par->regs = regs;
    info->pseudo_palette = par->pseudo_palette;
    info->fbops = &ulvekfb_ops;
    // The same memory under two addresses: screen_base is the kernel's pointer, smem_start the bus
    // address, which the block also gets through REG_BASE.
    info->screen_base = static_cast<u8*>(mem);
    strncpy(info->fix.id, "ulvekfb", sizeof(info->fix.id));
    info->fix.smem_start = u32(phys);
    // Must be set, like fbops, before fb_find_mode: that tries modes through ulvekfb_check_var,
    // which would refuse every size against a length of zero.
    info->fix.smem_len = VIDEO_MEMORY;
    info->fix.type = FB_TYPE_PACKED_PIXELS;
    info->fix.xpanstep = 1;
    info->fix.ypanstep = 1;
    info->fix.mmio_start = DISPLAY_PHYS;
    info->fix.mmio_len = DISPLAY_SIZE;
    writel(u32(phys), regs + REG_BASE);

    char* option = nullptr;
    if (fb_get_options("ulvekfb", &option)) {
        dma_free_coherent(nullptr, VIDEO_MEMORY, mem, phys);
        framebuffer_release(info);
        iounmap(regs);
        return 0;
    }
    fb_var_screeninfo var = {};
    fb_find_mode(&var, info, option ? option : "640x480-32@60", nullptr, 0, nullptr, 32);
    var.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE;
    int err = fb_alloc_cmap(&info->cmap, 256, 0);
    // The result of fb_find_mode is not looked at, so this check decides whether the chosen mode
    // is usable.
    if (!err && ulvekfb_check_var(&var, info)) err = -EINVAL;
    if (!err) {
        // ulvekfb_set_par and ulvekfb_setcolreg read info->var, so it is filled before either can
        // run.
        info->var = var;
        err = ulvekfb_set_par(info);
    }
    if (!err) err = register_framebuffer(info);
    if (err) {
        pr_err("ulvekfb: cannot register (%d)\n", err);
        fb_dealloc_cmap(&info->cmap);
        dma_free_coherent(nullptr, VIDEO_MEMORY, mem, phys);
        framebuffer_release(info);
        iounmap(regs);
        return err;
    }
    // Needs the depth in info->var to choose between palette and table. In true colour, entries
    // from 16 up are refused, so a failure here is no reason to give up.
    ignore_result(fb_set_cmap(&info->cmap, info));
    reg_write(info, REG_CTRL, CTRL_ON);
    pr_info("fb%d: %s frame buffer, %ux%u at %u bits, %u KiB\n", info->node, info->fix.id, var.xres, var.yres,
            var.bits_per_pixel, VIDEO_MEMORY >> 10);
    return 0;
}
device_initcall(ulvekfb_init);

}  // namespace
