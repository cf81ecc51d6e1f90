// Frame-buffer records with their drivers' private areas, and the class
// device's attribute files: depth, virtual size, panning, rotation, mode and
// mode list, blanking and suspend.
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fb.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fb_internal.h"

// Allocates and frees frame-buffer records with a driver's private area behind them, and exposes a
// record through attribute files on its device. fb_init_device stores the record as the device's
// driver data and creates the files in the device_attrs table; the show and store functions get
// the record back through fb_of. Stores that change the display settings edit a local copy of
// info->var and pass it to activate, while blanking, panning, suspend and mode-list replacement
// call the frame-buffer core directly under the console lock. fb_cleanup_device removes the files,
// guided by a flag in the record.
fb_info* framebuffer_alloc(size_t size, device* parent) {
    constexpr size_t align = 4;
    // Rounds up to a multiple of 4 so the private area starts aligned: 1001 would become 1004, and
    // 1004 stays 1004.
    size_t info_size = (sizeof(fb_info) + align - 1) & ~(align - 1);
    auto* p = static_cast<u8*>(kzalloc(info_size + size, GFP_KERNEL));
    if (!p) return nullptr;
    auto* info = reinterpret_cast<fb_info*>(p);
    // With a size of 0, par stays null from the zeroed allocation instead of pointing just past
    // the block.
    if (size) info->par = p + info_size;
    info->parent = parent;
    return info;
}

// The private area shares the record's allocation, so the last kfree releases both and par must
// not be freed by itself. The apertures are a separate allocation and have to go first, while the
// record can still be read. Null is accepted.
void framebuffer_release(fb_info* info) {
    if (!info) return;
    kfree(info->apertures);
    kfree(info);
}

namespace {

constexpr size_t SHOW_MAX = 4096;

// Works only after fb_init_device has stored the record as driver data.
fb_info* fb_of(device* dev) { return static_cast<fb_info*>(dev_get_drvdata(dev)); }

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. Text without digits
// gives 0, not an error.
unsigned long parse_number(const char* buf, char** end) { return simple_strtoul(buf, end, 0); }

// Takes the caller's modified copy of the settings. The user-event flag is set only around
// fb_set_var and cleared on success and failure alike; the console guard covers both flag changes
// and is released on return.
int activate(fb_info* info, fb_var_screeninfo* var) {
    var->activate |= FB_ACTIVATE_FORCE;
    console_guard c;
    info->flags |= FBINFO_MISC_USEREVENT;
    int err = fb_set_var(info, var);
    info->flags &= ~FBINFO_MISC_USEREVENT;
    return err;
}

// Builds a line such as "S:1024x768p-60" plus a newline. If several flags are set the first test
// wins, so standard beats VESA and double scan beats interlace. The result is the length actually
// stored, without the terminator.
int mode_string(char* buf, size_t size, const fb_videomode* mode) {
    char kind = (mode->flag & FB_MODE_IS_STANDARD) ? 'S'
                : (mode->flag & FB_MODE_IS_VESA)   ? 'V'
                : (mode->flag & FB_MODE_IS_DETAILED) ? 'D'
                                                     : 'U';
    char scan = (mode->vmode & FB_VMODE_DOUBLE) ? 'd' : (mode->vmode & FB_VMODE_INTERLACED) ? 'i' : 'p';
    return scnprintf(buf, size, "%c:%dx%d%c-%d\n", kind, mode->xres, mode->yres, scan, mode->refresh);
}

long store_mode(device* dev, device_attr*, const char* buf, size_t count) {
    fb_info* info = fb_of(dev);
    char mstr[100];
    fb_modelist* e;
    list_for_each_entry(e, &info->modelist, list) {
        int len = mode_string(mstr, sizeof(mstr), &e->mode);
        // Comparing over the longer length rejects mere prefixes: "S:1024x768p-6" does not select
        // the "-60" entry. The newline made by mode_string counts too, so the input must carry it,
        // as a line read from the modes file does.
        size_t n = size_t(len) > count ? size_t(len) : count;
        if (strncmp(mstr, buf, n)) continue;
        fb_var_screeninfo var = info->var;
        fb_videomode_to_var(&var, &e->mode);
        int err = activate(info, &var);
        if (err) return err;
        // Borrows the record inside the list node rather than copying it, so the pointer is good
        // only while that entry exists.
        info->mode = &e->mode;
        return count;
    }
    return -EINVAL;
}

long show_mode(device* dev, device_attr*, char* buf) {
    fb_info* info = fb_of(dev);
    return info->mode ? mode_string(buf, SHOW_MAX, info->mode) : 0;
}

long store_modes(device* dev, device_attr*, const char* buf, size_t count) {
    fb_info* info = fb_of(dev);
    // The input is an array of binary records, not text, and a partial record at the end rejects
    // the whole write.
    if (count % sizeof(fb_videomode)) return -EINVAL;
    int i = int(count / sizeof(fb_videomode));
    console_guard c;
    // The console lock is taken before the record's lock, as in store_fbstate; mixing the two
    // orders could deadlock.
    if (!lock_fb_info(info)) return -ENODEV;
    list_link old;
    // Moves the whole chain to a local head so it can be put back. The entries themselves stay at
    // their addresses.
    list_replace(&info->modelist, &old);
    INIT_LIST_HEAD(&info->modelist);
    // The records come from a user program: their name addresses point into
    // its memory and are never kept, nor followed.
    const auto* modes = reinterpret_cast<const fb_videomode*>(buf);
    for (int k = 0; k < i; k++) {
        fb_videomode m;
        // Copying to a local gives an aligned record and lets the name be cleared without writing
        // to the input buffer.
        memcpy(&m, &modes[k], sizeof(m));
        m.name = nullptr;
        if (fb_add_videomode(&m, &info->modelist)) break;
    }
    // A nonzero result means the new list was refused. Its entries are destroyed before the old
    // chain returns, because list_replace overwrites the head and would otherwise lose them.
    if (fb_new_modelist(info)) {
        fb_destroy_modelist(&info->modelist);
        list_replace(&old, &info->modelist);
    } else {
        fb_destroy_modelist(&old);
        // The mode chosen last lived in the old list: keep it only as the
        // equal entry of the new one.
        fb_videomode chosen;
        bool had = info->mode;
        if (had) chosen = *info->mode;
        info->mode = nullptr;
        fb_modelist* e;
        if (had)
            list_for_each_entry(e, &info->modelist, list) if (fb_mode_is_equal(&e->mode, &chosen)) {
                info->mode = &e->mode;
                break;
            }
    }
    mutex_unlock(&info->lock);
    return 0;
}

long show_modes(device* dev, device_attr*, char* buf) {
    fb_info* info = fb_of(dev);
    size_t at = 0;
    char line[100];
    fb_modelist* e;
    list_for_each_entry(e, &info->modelist, list) {
        int len = mode_string(line, sizeof(line), &e->mode);
        // Only whole lines are output, and the total stays below 4096. With 15-byte lines, 273 fit
        // (4095 bytes) and the next one ends the loop.
        if (at + len >= SHOW_MAX) break;
        memcpy(buf + at, line, len);
        at += len;
    }
    return at;
}

long store_bpp(device* dev, device_attr*, const char* buf, size_t count) {
    fb_info* info = fb_of(dev);
    // Working on a copy means a rejected value never reaches info->var from here.
    fb_var_screeninfo var = info->var;
    var.bits_per_pixel = parse_number(buf, nullptr);
    int err = activate(info, &var);
    return err ? err : long(count);
}

long show_bpp(device* dev, device_attr*, char* buf) {
    return scnprintf(buf, SHOW_MAX, "%d\n", fb_of(dev)->var.bits_per_pixel);
}

long store_rotate(device* dev, device_attr*, const char* buf, size_t count) {
    fb_info* info = fb_of(dev);
    fb_var_screeninfo var = info->var;
    var.rotate = parse_number(buf, nullptr);
    int err = activate(info, &var);
    return err ? err : long(count);
}

long show_rotate(device* dev, device_attr*, char* buf) {
    return scnprintf(buf, SHOW_MAX, "%d\n", fb_of(dev)->var.rotate);
}

// Two numbers separated by one character of any kind.
bool parse_pair(const char* buf, size_t count, u32* a, u32* b) {
    char* last = nullptr;
    *a = parse_number(buf, &last);
    // Skips the separator unseen. For "1024,768" the first number ends at index 4 and the second
    // starts at 5; for "1024" with count 4, index 5 is past the input and the pair is refused. By
    // then *a has been written, which is harmless as callers pass fields of a local copy.
    last++;
    if (size_t(last - buf) >= count) return false;
    *b = parse_number(last, &last);
    return true;
}

long store_virtual(device* dev, device_attr*, const char* buf, size_t count) {
    fb_info* info = fb_of(dev);
    fb_var_screeninfo var = info->var;
    if (!parse_pair(buf, count, &var.xres_virtual, &var.yres_virtual)) return -EINVAL;
    int err = activate(info, &var);
    return err ? err : long(count);
}

long show_virtual(device* dev, device_attr*, char* buf) {
    fb_info* info = fb_of(dev);
    return scnprintf(buf, SHOW_MAX, "%d,%d\n", info->var.xres_virtual, info->var.yres_virtual);
}

long show_stride(device* dev, device_attr*, char* buf) {
    return scnprintf(buf, SHOW_MAX, "%d\n", fb_of(dev)->fix.line_length);
}

long store_blank(device* dev, device_attr*, const char* buf, size_t count) {
    fb_info* info = fb_of(dev);
    console_guard c;
    info->flags |= FBINFO_MISC_USEREVENT;
    // Only negative results are errors here; zero or above reports the whole input as consumed.
    int err = fb_blank(info, int(parse_number(buf, nullptr)));
    info->flags &= ~FBINFO_MISC_USEREVENT;
    return err < 0 ? err : long(count);
}

long show_blank(device*, device_attr*, char*) { return 0; }

long store_console(device*, device_attr*, const char*, size_t) { return 0; }
long show_console(device*, device_attr*, char*) { return 0; }
long store_cursor(device*, device_attr*, const char*, size_t) { return 0; }
long show_cursor(device*, device_attr*, char*) { return 0; }

long store_pan(device* dev, device_attr*, const char* buf, size_t count) {
    fb_info* info = fb_of(dev);
    fb_var_screeninfo var = info->var;
    // Parsing comes before the console lock, so malformed input returns without taking it.
    if (!parse_pair(buf, count, &var.xoffset, &var.yoffset)) return -EINVAL;
    console_guard c;
    int err = fb_pan_display(info, &var);
    return err < 0 ? err : long(count);
}

long show_pan(device* dev, device_attr*, char* buf) {
    fb_info* info = fb_of(dev);
    return scnprintf(buf, SHOW_MAX, "%d,%d\n", info->var.xoffset, info->var.yoffset);
}

long show_name(device* dev, device_attr*, char* buf) {
    // The precision stops reading after 16 characters, so an id that fills them without a
    // terminator is still printed correctly.
    return scnprintf(buf, SHOW_MAX, "%.16s\n", fb_of(dev)->fix.id);
}

long store_fbstate(device* dev, device_attr*, const char* buf, size_t count) {
    fb_info* info = fb_of(dev);
    u32 state = parse_number(buf, nullptr);
    console_guard c;
    if (!lock_fb_info(info)) return -ENODEV;
    fb_set_suspend(info, int(state));
    // The mutex is released by hand before the guard drops the console lock on return, the reverse
    // of the order in which they were taken.
    mutex_unlock(&info->lock);
    return count;
}

long show_fbstate(device* dev, device_attr*, char* buf) {
    return scnprintf(buf, SHOW_MAX, "%d\n", fb_of(dev)->state);
}

// fb_init_device and fb_cleanup_device both walk this table, so a new entry is created and removed
// without further code. Read-only entries pair mode 0444 with a null store function.
constinit device_attr device_attrs[] = {
    {{"bits_per_pixel", 0644}, show_bpp, store_bpp},
    {{"blank", 0644}, show_blank, store_blank},
    {{"console", 0644}, show_console, store_console},
    {{"cursor", 0644}, show_cursor, store_cursor},
    {{"mode", 0644}, show_mode, store_mode},
    {{"modes", 0644}, show_modes, store_modes},
    {{"pan", 0644}, show_pan, store_pan},
    {{"virtual_size", 0644}, show_virtual, store_virtual},
    {{"name", 0444}, show_name, nullptr},
    {{"stride", 0444}, show_stride, nullptr},
    {{"rotate", 0644}, show_rotate, store_rotate},
    {{"state", 0644}, show_fbstate, store_fbstate},
};

}  // namespace

int fb_init_device(fb_info* info) {
    // Must precede file creation, since a handler can run as soon as its file exists and needs the
    // record.
    dev_set_drvdata(info->dev, info);
    info->class_flag |= FB_SYSFS_FLAG_ATTR;
    for (size_t i = 0; i < ARRAY_SIZE(device_attrs); i++) {
        // If entry 3 fails, entries 2, 1 and 0 are removed and the flag is cleared, which makes a
        // later cleanup do nothing. The function still returns 0, so only the flag tells that the
        // files are absent. After the countdown i has wrapped around, hence the break.
        if (!device_create_file(info->dev, &device_attrs[i])) continue;
        while (i--) device_remove_file(info->dev, &device_attrs[i]);
        info->class_flag &= ~FB_SYSFS_FLAG_ATTR;
        break;
    }
    return 0;
}

// Clearing the flag at the end makes a repeated call return at once.
void fb_cleanup_device(fb_info* info) {
    if (!(info->class_flag & FB_SYSFS_FLAG_ATTR)) return;
    // The device node may be gone already; its files went with it.
    if (info->dev)
        for (const device_attr& a : device_attrs) device_remove_file(info->dev, &a);
    info->class_flag &= ~FB_SYSFS_FLAG_ATTR;
}

EXPORT_SYMBOL(framebuffer_alloc);
EXPORT_SYMBOL(framebuffer_release);
