// The frame-buffer core: the table of registered frame buffers, the /dev/fbN
// character device (read, write, mmap and the FBIO ioctls), mode setting,
// panning, blanking and suspend with their notifier events, the "video="
// options and /proc/fb.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <ulvek/cdev.h>
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fb.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fb_internal.h"

// Keeps the table of registered frame buffers and carries user calls on the character device down
// to the driver behind each slot. Registration holds a first reference on an fb_info and each open
// file takes another; fb_destroy runs when the last is dropped. The ioctls bring mode, pan and
// blank requests to the driver with info->lock held, and mode and blank changes are announced on a
// notifier chain. Locks nest as registration_lock, console lock, then info->lock.
constinit fb_info* registered_fb[FB_MAX];
// Equals the number of filled slots; registration relies on this to know that its search for a
// free slot will end.
constinit int num_registered_fb;
constinit DEFINE_MUTEX(registration_lock);  // guards: registered_fb, num_registered_fb
// Null until fbmem_init has run, and also when creating the class failed; frame buffers then
// register without a device node.
constinit class_* fb_class;

namespace {

constinit blocking_notifier_chain fb_notifier_list = BLOCKING_NOTIFIER_INIT(fb_notifier_list);

constexpr unsigned FB_BOUNCE = 4096;
constexpr int FB_MAX_CONSOLES = 63;

// Boot options ("video=").
constexpr int FB_MAX_OPTIONS = 32;
// Holds the pointers given to video_setup, not copies, so those strings must stay in place. A null
// slot is free.
constinit char* video_options[FB_MAX_OPTIONS];
constinit bool ofonly;

// A counted reference to the frame buffer registered under idx.
fb_info* get_fb_info(unsigned idx) {
    if (idx >= FB_MAX) return static_cast<fb_info*>(ERR_PTR(-ENODEV));
    mutex_guard g(&registration_lock);
    fb_info* info = registered_fb[idx];
    // Counted while registration_lock is held, so an unregistration cannot drop the last reference
    // between the look-up and the increment. An empty slot gives null, unlike an index out of
    // range, which gives an ERR_PTR.
    if (info) atomic_inc(&info->count);
    return info;
}

// The last reference hands info to the driver's fb_destroy, so a caller must not touch info
// afterwards.
void put_fb_info(fb_info* info) {
    if (!atomic_dec_and_test(&info->count)) return;
    if (info->fbops && info->fbops->fb_destroy) info->fbops->fb_destroy(info);
}

// The frame buffer of an open file, when it is still the one registered
// under the file's minor.
fb_info* file_fb_info(file* f) {
    unsigned idx = iminor(file_inode(f));
    auto* info = static_cast<fb_info*>(f->private_data);
    // Once the frame buffer is unregistered the slot is null or holds another one, so files still
    // open on the old one get null here and their calls fail with -ENODEV.
    if (idx >= FB_MAX || registered_fb[idx] != info) return nullptr;
    return info;
}

}  // namespace

// Returns true with info->lock held and false with it released. The caller unlocks only after
// true, and may then use fbops without a null test.
bool lock_fb_info(fb_info* info) {
    mutex_lock(&info->lock);
    if (!info->fbops) {
        mutex_unlock(&info->lock);
        return false;
    }
    return true;
}

int fb_register_client(notifier* nb) { return blocking_notifier_chain_register(&fb_notifier_list, nb); }
int fb_unregister_client(notifier* nb) { return blocking_notifier_chain_unregister(&fb_notifier_list, nb); }
int fb_notifier_call_chain(unsigned long event, void* data) {
    return blocking_notifier_call_chain(&fb_notifier_list, event, data);
}

namespace {

// The event lives on this stack frame, so a listener must not keep a pointer to it. data works
// both ways: for some events the listeners write their answer into it.
int post(unsigned long event, fb_info* info, void* data) {
    fb_event ev = {info, data};
    return fb_notifier_call_chain(event, &ev);
}

// Offsets of a pan request against the steps and sizes the hardware has.
bool pan_fits(const fb_info* info, const fb_var_screeninfo* var) {
    const fb_fix_screeninfo& fix = info->fix;
    bool wrap = var->vmode & FB_VMODE_YWRAP;
    if (var->yoffset > 0) {
        u32 step = wrap ? fix.ywrapstep : fix.ypanstep;
        // A step of 0 means the hardware cannot move in that direction, which leaves 0 as the only
        // offset accepted.
        if (!step || var->yoffset % step) return false;
    }
    if (var->xoffset > 0 && (!fix.xpanstep || var->xoffset % fix.xpanstep)) return false;
    // Sizes come from the mode in force, not from the request; only the offsets and the wrap flag
    // of var count.
    const fb_var_screeninfo& cur = info->var;
    if (wrap) {
        // Wrapping allows an offset up to the whole virtual height. Without it the visible part
        // must fit below the offset: 768 of 1536 lines allow at most 768. Testing against the
        // difference avoids an overflow of yoffset + yres, and the test before it keeps the
        // difference from wrapping.
        if (var->yoffset > cur.yres_virtual) return false;
    } else if (cur.yres > cur.yres_virtual || var->yoffset > cur.yres_virtual - cur.yres) {
        return false;
    }
    if (cur.xres > cur.xres_virtual || var->xoffset > cur.xres_virtual - cur.xres) return false;
    return true;
}

}  // namespace

// fbops must not be null, which callers in this file ensure through lock_fb_info. The offsets and
// wrap flag are recorded only once the driver has accepted them, so info->var keeps describing
// what is on screen.
int fb_pan_display(fb_info* info, fb_var_screeninfo* var) {
    if (!info->fbops->fb_pan_display || !pan_fits(info, var)) return -EINVAL;
    int err = info->fbops->fb_pan_display(var, info);
    if (err) return err;
    info->var.xoffset = var->xoffset;
    info->var.yoffset = var->yoffset;
    if (var->vmode & FB_VMODE_YWRAP) info->var.vmode |= FB_VMODE_YWRAP;
    else info->var.vmode &= ~FB_VMODE_YWRAP;
    return 0;
}

namespace {

int check_caps(fb_info* info, fb_var_screeninfo* var, u32 activate) {
    fb_blit_caps caps = {}, fbcaps = {};
    caps.flags = (activate & FB_ACTIVATE_ALL) ? 1 : 0;
    // Listeners fill caps with what they need, and the driver then fills fbcaps with what the new
    // mode offers.
    post(FB_EVENT_GET_REQ, info, &caps);
    info->fbops->fb_get_caps(info, &fbcaps, var);
    // A bit wanted but not offered survives the mask: wanted 1100 against offered 0100 leaves 1000
    // and refuses the mode. Extra bits on the driver's side do no harm.
    if ((fbcaps.x ^ caps.x) & caps.x || (fbcaps.y ^ caps.y) & caps.y || fbcaps.len < caps.len) return -EINVAL;
    return 0;
}

bool fourcc_fields_clear(const fb_var_screeninfo* v) {
    const fb_bitfield* f[] = {&v->red, &v->green, &v->blue, &v->transp};
    for (const fb_bitfield* b : f)
        if (b->offset || b->length || b->msb_right) return false;
    return true;
}

}  // namespace

int fb_set_var(fb_info* info, fb_var_screeninfo* var) {
    // Saved because fb_check_var gets var to adjust and may change this field.
    u32 activate = var->activate;
    // With this flag the call removes a mode from the list instead of setting one. The mode in use
    // cannot be removed, and a listener can veto by returning nonzero.
    if (var->activate & FB_ACTIVATE_INV_MODE) {
        fb_videomode mode1, mode2;
        fb_var_to_videomode(&mode1, var);
        fb_var_to_videomode(&mode2, &info->var);
        if (fb_mode_is_equal(&mode1, &mode2)) return -EINVAL;
        if (post(FB_EVENT_MODE_DELETE, info, &mode1)) return -EINVAL;
        // The mode last chosen through sysfs must not outlive its entry.
        if (info->mode && fb_mode_is_equal(info->mode, &mode1)) info->mode = nullptr;
        fb_delete_videomode(&mode1, &info->modelist);
        return 0;
    }
    // Setting what is already set does nothing unless forced. The comparison covers the whole
    // structure, activate included.
    if (!(var->activate & FB_ACTIVATE_FORCE) && !memcmp(&info->var, var, sizeof(*var))) return 0;
    if ((info->fix.capabilities & FB_CAP_FOURCC) && var->grayscale > 1 && !fourcc_fields_clear(var)) return -EINVAL;
    // A driver without this hook has a fixed mode: the caller gets the current one back and
    // success.
    if (!info->fbops->fb_check_var) {
        *var = info->var;
        return 0;
    }
    int err = info->fbops->fb_check_var(var, info);
    if (err) return err;
    // Any activation other than NOW ends here: the mode has been checked and adjusted in var, but
    // the hardware and info->var are unchanged.
    if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW) return 0;
    if (info->fbops->fb_get_caps) {
        err = check_caps(info, var, activate);
        if (err) return err;
    }
    fb_var_screeninfo old = info->var;
    // fb_set_par receives only info, so the new mode must be in place before the call; a failure
    // puts the old one back.
    info->var = *var;
    if (info->fbops->fb_set_par) {
        err = info->fbops->fb_set_par(info);
        if (err) {
            info->var = old;
            pr_warn("detected fb_set_par error, error code: %d\n", err);
            return err;
        }
    }
    // The new mode needs its offsets and colours set again. Failures are ignored, as a driver
    // without panning answers -EINVAL here on each mode change.
    ignore_result(fb_pan_display(info, &info->var));
    ignore_result(fb_set_cmap(&info->cmap, info));
    fb_videomode mode;
    fb_var_to_videomode(&mode, &info->var);
    // The list pointers are null until the driver or the registration initialises the list, so a
    // mode set before that is not added. An error from the add is returned although the mode is
    // already active.
    if (info->modelist.prev && info->modelist.next) err = fb_add_videomode(&mode, &info->modelist);
    if (err) return err;
    if (info->flags & FBINFO_MISC_USEREVENT) {
        // Cleared before posting, so a listener that sets a mode in turn does not cause a second
        // event.
        info->flags &= ~FBINFO_MISC_USEREVENT;
        post((activate & FB_ACTIVATE_ALL) ? FB_EVENT_MODE_CHANGE_ALL : FB_EVENT_MODE_CHANGE, info, &mode);
    }
    return 0;
}

int fb_blank(fb_info* info, int blank) {
    if (blank > FB_BLANK_POWERDOWN) blank = FB_BLANK_POWERDOWN;
    // Listeners hear of the change before the driver acts. If the driver then fails, or has no
    // hook, the reverse event lets them undo it, but only when none of them reported an error.
    int early = post(FB_EARLY_EVENT_BLANK, info, &blank);
    int ret = info->fbops->fb_blank ? info->fbops->fb_blank(blank, info) : -EINVAL;
    if (!ret) post(FB_EVENT_BLANK, info, &blank);
    else if (!early) post(FB_R_EARLY_EVENT_BLANK, info, &blank);
    return ret;
}

void fb_set_suspend(fb_info* info, int state) {
    if (state) {
        // Listeners are told while the state is still running, and on resume the state is set
        // first, so in both cases they run with it at RUNNING. Reads and writes are refused with
        // -EPERM in any other state.
        post(FB_EVENT_SUSPEND, info, nullptr);
        info->state = FBINFO_STATE_SUSPENDED;
    } else {
        info->state = FBINFO_STATE_RUNNING;
        post(FB_EVENT_RESUME, info, nullptr);
    }
}

int fb_get_color_depth(fb_var_screeninfo* var, fb_fix_screeninfo* fix) {
    if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10) return 1;
    // Three fields at the same place are one shared value and count once: 8/8/8 at offset 0 gives
    // 8. Separate fields are added, so 5/6/5 gives 16. Transparency is not counted.
    if (var->green.length == var->blue.length && var->green.length == var->red.length &&
        var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
        return var->green.length;
    return var->green.length + var->red.length + var->blue.length;
}

// Hands out space in the pixmap from front to back and starts over when the rest is too small.
// size must not exceed buf->size, and the space is good only until the buffer comes round again.
u8* fb_get_buffer_offset(fb_info* info, fb_pixmap* buf, u32 size) {
    bool sync = (buf->flags & FB_PIXMAP_SYNC) && info->fbops->fb_sync;
    if (buf->flags & FB_PIXMAP_IO) {
        if (sync) info->fbops->fb_sync(info);
        return buf->addr;
    }
    u32 align = buf->buf_align ? buf->buf_align : 1;
    // Rounds up to the alignment: offset 10 with alignment 4 becomes 12.
    u32 offset = (buf->offset + align - 1) / align * align;
    if (offset + size > buf->size) {
        // Starting over reuses space the engine may still be reading, so it must finish first. In
        // a buffer of 8192, a request for 256 at offset 8000 takes this path.
        if (sync) info->fbops->fb_sync(info);
        offset = 0;
    }
    buf->offset = offset + size;
    return buf->addr + offset;
}

// Copies s_pitch bytes a row, so d_pitch must be at least that for rows not to overlap; the
// padding bytes in dst stay as they were.
void fb_pad_aligned_buffer(u8* dst, u32 d_pitch, u8* src, u32 s_pitch, u32 height) {
    for (u32 i = 0; i < height; i++, dst += d_pitch, src += s_pitch) memcpy(dst, src, s_pitch);
}

void fb_pad_unaligned_buffer(u8* dst, u32 d_pitch, u8* src, u32 idx, u32 height, u32 shift_high, u32 shift_low,
                             u32 mod) {
    // Keeps the bits already in dst to the left of the glyph. With shift_low 3 and shift_high 5
    // the mask is 0xE0, and a source byte 0xFF puts 0x1F in one byte and 0xE0 in the next.
    u8 mask = u8(0xFFF << shift_high);
    for (u32 i = height; i--;) {
        for (u32 j = 0; j < idx; j++) {
            u8 tmp = dst[j];
            tmp &= mask;
            tmp |= *src >> shift_low;
            dst[j] = tmp;
            dst[j + 1] = u8(*src << shift_high);
            src++;
        }
        u8 tmp = dst[idx];
        tmp &= mask;
        tmp |= *src >> shift_low;
        dst[idx] = tmp;
        // The row's last source byte holds mod useful bits, of which shift_high fit in dst[idx].
        // With shift_high 5, mod 4 needs no further byte and mod 6 does; skipping it avoids
        // writing past the glyph.
        if (shift_high < mod) dst[idx + 1] = u8(*src << shift_high);
        src++;
        dst += d_pitch;
    }
}

int fb_prepare_logo(fb_info*, int) { return 0; }
int fb_show_logo(fb_info*, int) { return 0; }

// Registration.

namespace {

// Matches when the generic range starts at the hardware base or inside its range. For a base of
// 0xD0000000 and size 0x10000000, 0xD0300000 matches and 0xE0000000 does not. The 64-bit sum keeps
// the end from wrapping.
bool apertures_overlap(const aperture& gen, const aperture& hw) {
    pr_debug("checking generic (%llx %llx) vs hw (%llx %llx)\n", (unsigned long long)gen.base,
             (unsigned long long)gen.size, (unsigned long long)hw.base, (unsigned long long)hw.size);
    return gen.base == hw.base || (gen.base > hw.base && gen.base < u64(hw.base) + hw.size);
}

bool fb_do_apertures_overlap(const apertures_struct* gena, const apertures_struct* hwa) {
    // A missing list on either side counts as no overlap, so a driver that passes no apertures
    // displaces nobody by this test.
    if (!hwa || !gena) return false;
    for (unsigned i = 0; i < hwa->count; ++i)
        for (unsigned j = 0; j < gena->count; ++j)
            if (apertures_overlap(gena->ranges[j], hwa->ranges[i])) return true;
    return false;
}

int do_unregister_framebuffer(fb_info* info);

// Caller holds registration_lock.
int do_remove_conflicting_framebuffers(apertures_struct* a, const char* name, bool primary) {
    for (int i = 0; i < FB_MAX; i++) {
        fb_info* old = registered_fb[i];
        // Only frame buffers flagged as firmware ones give way; those of other drivers stay, even
        // when they overlap.
        if (!old || !(old->flags & FBINFO_MISC_FIRMWARE)) continue;
        // For a primary device, a firmware frame buffer whose first aperture starts at 0xA0000
        // must go too, overlap or not.
        bool gen_primary = primary && old->apertures && old->apertures->count && old->apertures->ranges[0].base == 0xA0000;
        if (fb_do_apertures_overlap(old->apertures, a) || gen_primary) {
            pr_info("fb: switching to %s from %s\n", name, old->fix.id);
            int ret = do_unregister_framebuffer(old);
            // The first refusal ends the search; frame buffers removed before it stay removed.
            if (ret) return ret;
        }
    }
    return 0;
}

// Caller holds registration_lock.
void do_unlink_framebuffer(fb_info* info) {
    // Takes away only the device node; the slot and references stay. Clearing dev makes a later
    // call, such as the one during unregistration, do nothing.
    int i = info->node;
    if (i < 0 || i >= FB_MAX || registered_fb[i] != info) return;
    if (info->dev) {
        device_destroy(fb_class, MKDEV(FB_MAJOR, i));
        info->dev = nullptr;
    }
}

int do_register_framebuffer(fb_info* info) {
    if (info->flags & FBINFO_FOREIGN_ENDIAN) {
        pr_err("%s: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer\n", info->fix.id);
        return -ENOSYS;
    }
    // Done before the table is tested for space, because removing a firmware frame buffer frees a
    // slot.
    int ret = do_remove_conflicting_framebuffers(info->apertures, info->fix.id, false);
    if (ret) return ret;
    if (num_registered_fb == FB_MAX) return -ENXIO;
    num_registered_fb++;
    int i = 0;
    while (registered_fb[i]) i++;
    info->node = i;
    // This first reference belongs to the registration, and do_unregister_framebuffer drops it.
    atomic_set(&info->count, 1);
    mutex_init(&info->lock);
    mutex_init(&info->mm_lock);

    device* dev = fb_class ? device_create(fb_class, info->parent, MKDEV(FB_MAJOR, i), nullptr, "fb%d", i)
                           : static_cast<device*>(ERR_PTR(-ENODEV));
    // A missing device node is no reason to fail: the frame buffer still serves the console and
    // other kernel users, and dev stays null.
    if (IS_ERR(dev)) {
        pr_warn("Unable to create device for framebuffer %d; errno = %ld\n", i, PTR_ERR(dev));
        info->dev = nullptr;
    } else {
        info->dev = dev;
        fb_init_device(info);
    }

    if (!info->pixmap.addr) {
        info->pixmap.addr = static_cast<u8*>(kmalloc(FBPIXMAPSIZE, GFP_KERNEL));
        if (info->pixmap.addr) {
            info->pixmap.size = FBPIXMAPSIZE;
            info->pixmap.buf_align = 1;
            info->pixmap.scan_align = 1;
            info->pixmap.access_align = 32;
            // Marks the buffer as allocated here, so that unregistration frees it and leaves a
            // driver's own buffer alone. If the allocation failed, registration goes on with addr
            // null.
            info->pixmap.flags = FB_PIXMAP_DEFAULT;
        }
    }
    info->pixmap.offset = 0;
    // A mask of 0 means the driver stated nothing; setting every bit then declares all widths, and
    // below all heights, as supported.
    if (!info->pixmap.blit_x) info->pixmap.blit_x = ~0u;
    if (!info->pixmap.blit_y) info->pixmap.blit_y = ~0u;

    // A driver may bring a list it has already filled, which must not be reset.
    if (!info->modelist.prev || !info->modelist.next) INIT_LIST_HEAD(&info->modelist);
    fb_videomode mode;
    fb_var_to_videomode(&mode, &info->var);
    ignore_result(fb_add_videomode(&mode, &info->modelist));

    // The slot is filled after the node, count, locks, pixmap and mode list are ready, since
    // file_fb_info reads the table without taking registration_lock.
    registered_fb[i] = info;
    console_guard c;
    if (!lock_fb_info(info)) return -ENODEV;
    post(FB_EVENT_FB_REGISTERED, info, nullptr);
    mutex_unlock(&info->lock);
    return 0;
}

int do_unregister_framebuffer(fb_info* info) {
    int i = info->node;
    if (i < 0 || i >= FB_MAX || registered_fb[i] != info) return -EINVAL;
    {
        console_guard c;
        if (!lock_fb_info(info)) return -ENODEV;
        // A listener still using the frame buffer can refuse here, before anything has been taken
        // apart, and the registration stays whole.
        int ret = post(FB_EVENT_FB_UNBIND, info, nullptr);
        mutex_unlock(&info->lock);
        if (ret) return -EINVAL;
    }
    do_unlink_framebuffer(info);
    if (info->pixmap.addr && (info->pixmap.flags & FB_PIXMAP_DEFAULT)) {
        kfree(info->pixmap.addr);
        info->pixmap.addr = nullptr;
    }
    // mode can point into the list destroyed next, so it is cleared first.
    info->mode = nullptr;
    fb_destroy_modelist(&info->modelist);
    registered_fb[i] = nullptr;
    num_registered_fb--;
    fb_cleanup_device(info);
    {
        console_guard c;
        post(FB_EVENT_FB_UNREGISTERED, info, nullptr);
    }
    // Comes last, because it can free info. With files still open, the structure lives on until
    // the last of them is released.
    put_fb_info(info);
    return 0;
}

}  // namespace

// registration_lock stays held while listeners run, so a listener must not register or unregister
// a frame buffer itself: it would wait for a lock its own caller holds.
int register_framebuffer(fb_info* info) {
    mutex_guard g(&registration_lock);
    return do_register_framebuffer(info);
}

int unregister_framebuffer(fb_info* info) {
    mutex_guard g(&registration_lock);
    return do_unregister_framebuffer(info);
}

int unlink_framebuffer(fb_info* info) {
    mutex_guard g(&registration_lock);
    do_unlink_framebuffer(info);
    return 0;
}

int remove_conflicting_framebuffers(apertures_struct* a, const char* name, bool primary) {
    mutex_guard g(&registration_lock);
    return do_remove_conflicting_framebuffers(a, name, primary);
}

// The character device.

namespace {

unsigned long screen_bytes(const fb_info* info) {
    return info->screen_size ? info->screen_size : info->fix.smem_len;
}

// The frame buffer behind a read or write, or the error that refuses it.
fb_info* fb_for_io(file* f, loff_t* ppos, long* err) {
    fb_info* info = file_fb_info(f);
    // Tests go from the frame buffer's presence to its state to the position. Refusing a negative
    // position lets the callers convert it to unsigned.
    if (!info || !info->screen_base) *err = -ENODEV;
    else if (info->state != FBINFO_STATE_RUNNING) *err = -EPERM;
    else if (*ppos < 0) *err = -EINVAL;
    else return info;
    return nullptr;
}

// A bounce buffer of at most one page for count bytes, after the engine
// finished drawing.
char* bounce_for(fb_info* info, size_t count) {
    // A count of 10000 gets 4096 bytes and a count of 0 gets 1, so a null result can only mean
    // lack of memory. The caller frees it.
    char* bounce = static_cast<char*>(kmalloc(count > FB_BOUNCE ? FB_BOUNCE : count ? count : 1, GFP_KERNEL));
    if (bounce && info->fbops->fb_sync) info->fbops->fb_sync(info);
    return bounce;
}

ssize_t fb_read(file* f, char* buf, size_t count, loff_t* ppos) {
    long err = 0;
    fb_info* info = fb_for_io(f, ppos, &err);
    if (!info) return err;
    if (info->fbops->fb_read) return info->fbops->fb_read(info, buf, count, ppos);
    unsigned long total = screen_bytes(info);
    if (static_cast<u64>(*ppos) >= total) return 0;
    unsigned long p = static_cast<unsigned long>(*ppos);
    // Limiting count to the total and then to what is left after p involves no sum that could
    // overflow: with 8000 in all, 5000 from 6000 becomes 2000.
    if (count > total) count = total;
    if (count > total - p) count = total - p;
    char* bounce = bounce_for(info, count);
    if (!bounce) return -ENOMEM;
    const u8* src = info->screen_base + p;
    ssize_t done = 0;
    while (count) {
        size_t c = count > FB_BOUNCE ? FB_BOUNCE : count;
        memcpy(bounce, src, c);
        if (copy_to_user(buf, bounce, c)) {
            err = -EFAULT;
            break;
        }
        src += c, buf += c, done += c, count -= c;
        *ppos += c;
    }
    kfree(bounce);
    // A fault is reported even after earlier chunks went through, and *ppos has then moved past
    // those. fb_write instead reports what it wrote.
    return err ? err : done;
}

ssize_t fb_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    long err = 0;
    fb_info* info = fb_for_io(f, ppos, &err);
    if (!info) return err;
    if (info->fbops->fb_write) return info->fbops->fb_write(info, buf, count, ppos);
    unsigned long total = screen_bytes(info);
    // A position exactly at the end passes this test; count then drops to 0 below and the result
    // is -ENOSPC.
    if (static_cast<u64>(*ppos) > total) return -EFBIG;
    unsigned long p = static_cast<unsigned long>(*ppos);
    if (count > total) {
        err = -EFBIG;
        count = total;
    }
    if (count + p > total) {
        if (!err) err = -ENOSPC;
        count = total - p;
    }
    char* bounce = bounce_for(info, count);
    if (!bounce) return -ENOMEM;
    u8* dst = info->screen_base + p;
    ssize_t done = 0;
    while (count) {
        size_t c = count > FB_BOUNCE ? FB_BOUNCE : count;
        if (copy_from_user(bounce, buf, c)) {
            err = -EFAULT;
            break;
        }
        memcpy(dst, bounce, c);
        dst += c, buf += c, done += c, count -= c;
        *ppos += c;
    }
    kfree(bounce);
    // The error counts only if nothing was written. Otherwise the caller gets the shorter length:
    // 5000 bytes at 6000 of 8000 return 2000.
    return done ? done : err;
}

int fb_mmap(file* f, void* area) {
    auto* vma = static_cast<vm_area_struct*>(area);
    fb_info* info = file_fb_info(f);
    if (!info) return -ENODEV;
    const fb_driver_ops* ops = info->fbops;
    if (!ops) return -ENODEV;
    mutex_guard g(&info->mm_lock);
    if (ops->fb_mmap) return ops->fb_mmap(info, vma);
    unsigned long start = info->fix.smem_start;
    u32 len = info->fix.smem_len;
    // Pages past the frame memory stand for the device's registers. With 4 KiB pages and 0x300000
    // bytes of page-aligned memory, page 0x300 of the file is the first register page.
    unsigned long mmio_pgoff = PAGE_ALIGN((start & ~PAGE_MASK) + len) >> PAGE_SHIFT;
    if (vma->file_page >= mmio_pgoff) {
        // User space may not map the registers while acceleration is on.
        if (info->var.accel_flags) return -EINVAL;
        vma->file_page -= mmio_pgoff;
        start = info->fix.mmio_start;
        len = info->fix.mmio_len;
    }
    vma->page_prot = pgprot_noncached(vma->page_prot);
    return vm_iomap_memory(vma, start, len);
}

int fb_open(inode* ino, file* f) {
    unsigned fbidx = iminor(ino);
    if (fbidx >= FB_MAX) return -ENODEV;
    fb_info* info = get_fb_info(fbidx);
    if (!info) {
        // No driver holds this number yet, so a module is asked for and the look-up repeated once.
        request_module("fb%d", fbidx);
        info = get_fb_info(fbidx);
        if (!info) return -ENODEV;
    }
    if (IS_ERR(info)) return PTR_ERR(info);
    int res = 0;
    {
        mutex_guard g(&info->lock);
        // Keeps the driver's code loaded while the file is open; fb_release gives this reference
        // back, as does a failing fb_open hook just below.
        if (!try_module_get(info->fbops->owner)) {
            res = -ENODEV;
        } else {
            f->private_data = info;
            if (info->fbops->fb_open) {
                res = info->fbops->fb_open(info, 1);
                if (res) module_put(info->fbops->owner);
            }
        }
    }
    // Dropped after the guard has released info->lock, as the lock lies inside the structure that
    // this call can free.
    if (res) put_fb_info(info);
    return res;
}

int fb_release(inode*, file* f) {
    // Taken from the file directly, not through file_fb_info, so the references are returned even
    // when the frame buffer was unregistered in the meantime.
    auto* info = static_cast<fb_info*>(f->private_data);
    {
        mutex_guard g(&info->lock);
        if (info->fbops->fb_release) info->fbops->fb_release(info, 1);
        module_put(info->fbops->owner);
    }
    put_fb_info(info);
    return 0;
}

long do_fb_ioctl(fb_info* info, unsigned cmd, unsigned long arg) {
    void* argp = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case FBIOGET_VSCREENINFO: {
        if (!lock_fb_info(info)) return -ENODEV;
        // Copied under the lock and sent to the user after it, so a slow page fault does not hold
        // up other users of the frame buffer.
        fb_var_screeninfo var = info->var;
        mutex_unlock(&info->lock);
        return copy_to_user(argp, &var, sizeof(var)) ? -EFAULT : 0;
    }
    case FBIOPUT_VSCREENINFO: {
        fb_var_screeninfo var;
        if (copy_from_user(&var, argp, sizeof(var))) return -EFAULT;
        int ret;
        {
            console_guard c;
            if (!lock_fb_info(info)) return -ENODEV;
            // Tells fb_set_var that a user asked, which makes it post the mode change event. It is
            // cleared again below because several paths through fb_set_var return before doing so.
            info->flags |= FBINFO_MISC_USEREVENT;
            ret = fb_set_var(info, &var);
            info->flags &= ~FBINFO_MISC_USEREVENT;
            mutex_unlock(&info->lock);
        }
        // The driver may have adjusted the request, so the caller gets back the mode actually
        // settled on.
        if (!ret && copy_to_user(argp, &var, sizeof(var))) ret = -EFAULT;
        return ret;
    }
    case FBIOGET_FSCREENINFO: {
        if (!lock_fb_info(info)) return -ENODEV;
        fb_fix_screeninfo fix = info->fix;
        mutex_unlock(&info->lock);
        return copy_to_user(argp, &fix, sizeof(fix)) ? -EFAULT : 0;
    }
    case FBIOPUTCMAP: {
        fb_cmap_user cmap;
        if (copy_from_user(&cmap, argp, sizeof(cmap))) return -EFAULT;
        return fb_set_user_cmap(&cmap, info);
    }
    case FBIOGETCMAP: {
        fb_cmap_user cmap;
        if (copy_from_user(&cmap, argp, sizeof(cmap))) return -EFAULT;
        if (!lock_fb_info(info)) return -ENODEV;
        fb_cmap from = info->cmap;
        mutex_unlock(&info->lock);
        return fb_cmap_to_user(&from, &cmap);
    }
    case FBIOPAN_DISPLAY: {
        fb_var_screeninfo var;
        if (copy_from_user(&var, argp, sizeof(var))) return -EFAULT;
        int ret;
        {
            console_guard c;
            if (!lock_fb_info(info)) return -ENODEV;
            ret = fb_pan_display(info, &var);
            mutex_unlock(&info->lock);
        }
        if (!ret && copy_to_user(argp, &var, sizeof(var))) return -EFAULT;
        return ret;
    }
    case FBIO_CURSOR: return -EINVAL;
    case FBIOGET_CON2FBMAP: {
        fb_con2fbmap map;
        if (copy_from_user(&map, argp, sizeof(map))) return -EFAULT;
        if (map.console < 1 || map.console > FB_MAX_CONSOLES) return -EINVAL;
        // Stays at this value when no listener answers, which tells the caller that the console
        // has no mapping.
        map.framebuffer = ~0u;
        if (!lock_fb_info(info)) return -ENODEV;
        post(FB_EVENT_GET_CONSOLE_MAP, info, &map);
        mutex_unlock(&info->lock);
        return copy_to_user(argp, &map, sizeof(map)) ? -EFAULT : 0;
    }
    case FBIOPUT_CON2FBMAP: {
        fb_con2fbmap map;
        if (copy_from_user(&map, argp, sizeof(map))) return -EFAULT;
        if (map.console < 1 || map.console > FB_MAX_CONSOLES || map.framebuffer >= FB_MAX) return -EINVAL;
        // The target may have no driver yet; a module is tried before the mapping is refused.
        if (!registered_fb[map.framebuffer]) request_module("fb%d", map.framebuffer);
        if (!registered_fb[map.framebuffer]) return -EINVAL;
        console_guard c;
        if (!lock_fb_info(info)) return -ENODEV;
        int ret = post(FB_EVENT_SET_CONSOLE_MAP, info, &map);
        mutex_unlock(&info->lock);
        return ret;
    }
    case FBIOBLANK: {
        console_guard c;
        if (!lock_fb_info(info)) return -ENODEV;
        info->flags |= FBINFO_MISC_USEREVENT;
        // arg is the blanking level itself here, not a pointer.
        int ret = fb_blank(info, static_cast<int>(arg));
        info->flags &= ~FBINFO_MISC_USEREVENT;
        mutex_unlock(&info->lock);
        return ret;
    }
    default: {
        if (!lock_fb_info(info)) return -ENODEV;
        // The driver's hook runs with info->lock held, so it must not call functions that take it,
        // such as fb_set_user_cmap.
        int ret = info->fbops->fb_ioctl ? info->fbops->fb_ioctl(info, cmd, arg) : -ENOTTY;
        mutex_unlock(&info->lock);
        return ret;
    }
    }
}

long fb_ioctl(file* f, unsigned cmd, unsigned long arg) {
    fb_info* info = file_fb_info(f);
    if (!info) return -ENODEV;
    return do_fb_ioctl(info, cmd, arg);
}

constexpr file_operations fb_fops = {
    .llseek = default_llseek,
    .read = fb_read,
    .write = fb_write,
    .unlocked_ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
};

int fb_proc_show(seq_file* m, void*) {
    mutex_guard g(&registration_lock);
    for (int i = 0; i < FB_MAX; i++)
        if (registered_fb[i]) seq_printf(m, "%d %.16s\n", registered_fb[i]->node, registered_fb[i]->fix.id);
    return 0;
}
constexpr file_operations fb_proc_fops = single_show_fops<fb_proc_show>;

int fbmem_init() {
    proc_create("fb", S_IFREG | S_IRUGO, nullptr, &fb_proc_fops);
    if (register_chrdev(FB_MAJOR, "fb", &fb_fops)) pr_notice("unable to get major %d for fb devs\n", FB_MAJOR);
    class_* cls = class_create(nullptr, "graphics");
    // Failures here are only logged. With a null class the frame buffers still register, without
    // device nodes.
    if (IS_ERR(cls)) {
        pr_warn("Unable to create fb class; errno = %ld\n", PTR_ERR(cls));
        cls = nullptr;
    }
    fb_class = cls;
    return 0;
}
// Runs ahead of ordinary device initcalls, so the class exists when built-in drivers register.
subsys_initcall(fbmem_init);

// "video=": per-driver options (NAME:OPTIONS), a global mode, or ofonly.
int video_setup(char* options) {
    if (!options || !*options) return 1;
    if (!strcmp(options, "ofonly")) {
        ofonly = true;
        return 1;
    }
    // A value without a colon is the mode for all drivers, and the last one given wins.
    if (!strchr(options, ':')) {
        fb_mode_option = options;
        return 1;
    }
    // Takes the first free slot; once all 32 are used, further options are dropped without a
    // message.
    for (char*& slot : video_options)
        if (!slot) {
            slot = options;
            break;
        }
    return 1;
}
__setup("video=", video_setup);

}  // namespace

int fb_get_options(const char* name, char** option) {
    const char* answer = nullptr;
    int retval = 0;
    size_t name_len = name ? strlen(name) : 0;
    // With ofonly set, 1 is returned for any driver whose name does not start with offb, which
    // tells it not to start.
    if (name_len && ofonly && strncmp(name, "offb", 4)) retval = 1;
    if (name_len && !retval) {
        for (const char* opt : video_options) {
            if (!opt || !*opt) continue;
            // For xfb, the option xfb:1024x768 gives 1024x768. The colon test keeps xfb from
            // matching xfb2:, and without a break the last match wins.
            if (!strncmp(name, opt, name_len) && opt[name_len] == ':') answer = opt + name_len + 1;
        }
    }
    char* copy = nullptr;
    // The global mode is handed out as a fresh copy, whereas a driver's own option points into the
    // stored string, so the two differ in who owns them.
    if (!answer && option && fb_mode_option) answer = copy = kstrdup(fb_mode_option, GFP_KERNEL);
    if (answer && !strncmp(answer, "off", 3)) retval = 1;
    if (option) *option = const_cast<char*>(answer);
    else kfree(copy);
    return retval;
}

// Test hook: the boot options as "video=" would have left them.
void fb_reset_options_for_test(char** saved, bool* saved_ofonly, const char** saved_mode, bool restore) {
    // saved needs room for 32 pointers and must be the array filled by the earlier call with
    // restore false.
    for (int i = 0; i < FB_MAX_OPTIONS; i++) {
        if (restore) video_options[i] = saved[i];
        else saved[i] = video_options[i], video_options[i] = nullptr;
    }
    if (restore) ofonly = *saved_ofonly, fb_mode_option = *saved_mode;
    else *saved_ofonly = ofonly, *saved_mode = fb_mode_option, ofonly = false, fb_mode_option = nullptr;
}
int fb_video_setup_for_test(char* options) { return video_setup(options); }

EXPORT_SYMBOL(register_framebuffer);
EXPORT_SYMBOL(unregister_framebuffer);
EXPORT_SYMBOL(unlink_framebuffer);
EXPORT_SYMBOL(remove_conflicting_framebuffers);
EXPORT_SYMBOL(lock_fb_info);
EXPORT_SYMBOL(fb_set_var);
EXPORT_SYMBOL(fb_pan_display);
EXPORT_SYMBOL(fb_blank);
EXPORT_SYMBOL(fb_set_suspend);
EXPORT_SYMBOL(fb_register_client);
EXPORT_SYMBOL(fb_unregister_client);
EXPORT_SYMBOL(fb_notifier_call_chain);
EXPORT_SYMBOL(fb_get_options);
EXPORT_SYMBOL(fb_get_color_depth);
EXPORT_SYMBOL(fb_get_buffer_offset);
EXPORT_SYMBOL(fb_pad_aligned_buffer);
EXPORT_SYMBOL(fb_pad_unaligned_buffer);
EXPORT_SYMBOL(fb_prepare_logo);
EXPORT_SYMBOL(fb_show_logo);
