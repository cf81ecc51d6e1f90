// The display-wide state of the virtual consoles: the work item that brings
// a requested console forward and handles scrollback and blank requests,
// redrawing a console as it becomes visible, blanking the screen after a
// quiet period (with an optional power-down step), the colour palette and
// the font operations.
#include <asm/uaccess.h>
#include <ulvek/console.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

// Requests to switch, scroll, poke or blank are left in a few shared variables and queued as one
// work item, which acts on them under the console lock. Blanking is a small state machine driven
// by a single timer: blank_state says what the next expiry means, and console_blanked records
// whether the screen is dark. A poke stops the timer, then unblanks or rearms it. Drawing, palette
// and font work ends in the console driver's operations, several of which are optional. The font
// code keeps user-space copies outside the lock.
constinit int want_console = -1;
constinit int last_console;
// 0 while the screen is lit, otherwise fg_console + 1, so that console 0 also gives a nonzero
// value.
constinit int console_blanked;
EXPORT_SYMBOL(console_blanked);
// Called with 1 after the driver has blanked and with 0 on unblanking. A nonzero answer to 1 ends
// do_blank_screen there, with no second stage and no blank event.
int (*console_blank_hook)(int) = nullptr;
EXPORT_SYMBOL(console_blank_hook);

// Seconds of quiet before the screen blanks; 0: never.
constinit int blankinterval = 600;
// Mode 0444 makes the parameter read-only at run time; set_blank_interval changes the value and
// restarts the timer with it.
core_param(consoleblank, blankinterval, int, 0444);

constinit int vesa_blank_mode;
// Held in jiffies, unlike blankinterval, which is in seconds. 0 means that blanking takes one step
// instead of two.
constinit unsigned long vesa_off_interval;
constinit int ignore_poke;

// The default palette, also the boot parameters vt.default_red/grn/blu.
constinit int default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
EXPORT_SYMBOL(default_red);
constinit int default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
EXPORT_SYMBOL(default_grn);
constinit int default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};
EXPORT_SYMBOL(default_blu);
// Writing these at run time does not touch existing consoles; a new value is used when
// load_default_palette next runs, cut to its low byte.
module_param_array_prefixed(vt, default_red, default_red, int, 0644);
module_param_array_prefixed(vt, default_grn, default_grn, int, 0644);
module_param_array_prefixed(vt, default_blu, default_blu, int, 0644);

namespace {

void console_callback(work_item*);

// guards (console lock): the request variables below; the keyboard and
// the timer only set them and queue the work.
constinit DECLARE_WORK(console_work, console_callback);
constinit int scrollback_delta;
constinit int do_poke_blanked_console;
constinit int blank_timer_expired;

// What the next timer expiry should do: nothing, blank the screen, or take the second, power-down
// step on a screen already blank.
enum : int { blank_idle = 0, blank_wait_normal = 1, blank_wait_vesa = 2 };
constinit int blank_state;
constinit timer_list console_timer;
constinit bool console_timer_ready;

// Runs as a timer handler, where the console lock cannot be taken because that may sleep, so it
// only leaves a flag for the work item.
void blank_screen_t(unsigned long) {
    blank_timer_expired = 1;
    schedule_work(&console_work);
}

void arm_console_timer(unsigned long delay) {
    // The first arming sets the timer up; until then stop_console_timer returns without touching
    // it.
    if (!console_timer_ready) {
        setup_timer(&console_timer, blank_screen_t, 0);
        console_timer_ready = true;
    }
    // mod_timer also moves a pending timer, so arming again restarts the quiet period rather than
    // adding a second expiry.
    mod_timer(&console_timer, jiffies + delay);
}

// With wait set, a handler already running on another CPU has finished on return. That is possible
// under the console lock because blank_screen_t takes no lock.
void stop_console_timer(bool wait) {
    if (!console_timer_ready) return;
    if (wait)
        del_timer_sync(&console_timer);
    else
        del_timer(&console_timer);
}

// The order matters: a switch comes first so that the later steps act on the new foreground
// console, and a poke comes before the expiry test because it clears blank_timer_expired, so a key
// press cancels a blank that is already due.
void console_callback(work_item*) {
    console_lock();
    if (want_console >= 0) {
        if (want_console != fg_console && vc_cons_allocated(static_cast<unsigned>(want_console))) {
            hide_cursor(vc_cons[fg_console].d);
            change_console(vc_cons[want_console].d);
            // A switch refused by a process-controlled console
            // leaves fg_console where it was.
        }
        // Cleared whether or not the switch happened, so a refused or unallocated target is
        // dropped and not tried again on each run.
        want_console = -1;
    }
    if (do_poke_blanked_console) {
        do_poke_blanked_console = 0;
        poke_blanked_console();
    }
    if (scrollback_delta) {
        vc_state* vc = vc_cons[fg_console].d;
        // The highlight marks cells of the window being moved away.
        clear_selection();
        if (vc->mode == KD_TEXT && vc->sw->scrolldelta) vc->sw->scrolldelta(vc, scrollback_delta);
        scrollback_delta = 0;
    }
    if (blank_timer_expired) {
        do_blank_screen(0);
        blank_timer_expired = 0;
    }
    vt_notify(VTN_UPDATE, vc_cons[fg_console].d, 0);
    console_unlock();
}

// During an oops, lets output reach a console that is not in text mode, provided it has
// panic_force_write set and panic_timeout is not negative.
bool oops_forces_redraw(const vc_state* vc) { return oops_in_progress && vc->panic_force_write && panic_timeout >= 0; }

}  // namespace

void schedule_console_callback() { schedule_work(&console_work); }

// Returning 0 means the switch is queued, not done. There is one slot, so asking for 2 and then 5
// before the work runs goes straight to 5. An automatically switched console in graphics mode
// refuses to be left.
int set_console(int nr) {
    vc_state* vc = vc_cons[fg_console].d;
    if (nr < 0 || !vc_cons_allocated(static_cast<unsigned>(nr)) || vt_dont_switch ||
        (vc && vc->switch_mode.mode == VT_AUTO && vc->mode == KD_GRAPHICS))
        return -EINVAL;
    want_console = nr;
    schedule_console_callback();
    return 0;
}

// Requests add up until the work runs, and 0 lines means half a screen. With 25 rows,
// scrollback(vc, 0) gives -12, and a following scrollfront(vc, 5) leaves -7 for one scrolldelta
// call.
void scrollback(vc_state* vc, int lines) {
    scrollback_delta -= lines ? lines : static_cast<int>(vc->rows / 2);
    schedule_console_callback();
}

void scrollfront(vc_state* vc, int lines) {
    scrollback_delta += lines ? lines : static_cast<int>(vc->rows / 2);
    schedule_console_callback();
}

// With is_switch set, makes vc the foreground console and then draws it; with 0, repaints vc in
// place. Switching to the console already in front does nothing.
void redraw_screen(vc_state* vc, int is_switch) {
    if (!vc) return;
    bool redraw = true;
    if (is_switch) {
        vc_state* old = vc_cons[fg_console].d;
        if (old == vc) return;
        // Must be asked before display_fg is overwritten, since vc counts as visible afterwards. A
        // console that was already visible keeps its picture and gets just its cursor and the
        // switch bookkeeping.
        redraw = !con_is_visible(vc);
        *vc->display_fg = vc;
        fg_console = vc->num;
        hide_cursor(old);
        // The old console may still be showing on a display of its own; its screen is saved and
        // its origin reset only if it has really gone out of view.
        if (!con_is_visible(old)) {
            if (old->sw->save_screen) old->sw->save_screen(old);
            set_origin(old);
        }
        vt_active_changed();
    } else {
        hide_cursor(vc);
    }
    if (redraw) {
        // The driver's switch_ may change can_do_color. Attributes made for the earlier setting
        // would then be wrong, so they are rebuilt before anything is drawn.
        unsigned old_color = vc->can_do_color;
        set_origin(vc);
        int update = vc->sw->switch_(vc);
        set_palette(vc);
        if (old_color != vc->can_do_color) {
            update_attr(vc);
            clear_buffer_attributes(vc);
        }
        // A nonzero answer from switch_ asks for the contents to be painted. The size in bytes is
        // halved to count two-byte cells: 4000 bytes make 2000.
        if ((update && vc->mode != KD_GRAPHICS) || oops_forces_redraw(vc))
            do_update_region(vc, vc->origin, static_cast<int>(vc->screenbuf_size / 2));
    }
    set_cursor(vc);
    if (is_switch) {
        // Keyboard lights and shift state belong to the foreground console, so they are worked out
        // again after fg_console has changed.
        vt_kbd_refresh_leds();
        compute_shiftstate();
        vt_notify(VTN_UPDATE, vc, 0);
    }
}
EXPORT_SYMBOL(redraw_screen);

// ---- blanking ----

void do_blank_screen(int entering_gfx) {
    vc_state* vc = vc_cons[fg_console].d;
    // Already blank: the one thing left is the second stage. Going idle first means that a further
    // call does nothing.
    if (console_blanked) {
        if (blank_state == blank_wait_vesa) {
            blank_state = blank_idle;
            vc->sw->blank(vc, vesa_blank_mode + 1, 0);
        }
        return;
    }
    // Entering graphics blanks at once, whatever blank_state is. A timer still running does no
    // harm to the picture: its expiry finds console_blanked set and the state idle, and returns.
    if (entering_gfx) {
        hide_cursor(vc);
        if (vc->sw->save_screen) vc->sw->save_screen(vc);
        vc->sw->blank(vc, -1, 1);
        console_blanked = fg_console + 1;
        blank_state = blank_idle;
        set_origin(vc);
        return;
    }
    // An expiry counts only while a normal blank is awaited, so whoever arms the timer for one
    // must also set blank_wait_normal.
    if (blank_state != blank_wait_normal) return;
    blank_state = blank_idle;
    // Outside text mode the driver is not called; the screen is just recorded as blanked.
    if (vc->mode != KD_TEXT) {
        console_blanked = fg_console + 1;
        return;
    }
    hide_cursor(vc);
    stop_console_timer(true);
    blank_timer_expired = 0;
    if (vc->sw->save_screen) vc->sw->save_screen(vc);
    // With an off interval this first stage passes 1 and the later one vesa_blank_mode + 1. For
    // mode 2 that is 1 now and 3 after the interval; without an interval, 3 straight away.
    int i = vc->sw->blank(vc, vesa_off_interval ? 1 : vesa_blank_mode + 1, 0);
    console_blanked = fg_console + 1;
    if (i) set_origin(vc);
    if (console_blank_hook && console_blank_hook(1)) return;
    if (vesa_off_interval && vesa_blank_mode) {
        blank_state = blank_wait_vesa;
        arm_console_timer(vesa_off_interval);
    }
    vt_event_post(VT_EVENT_BLANK, vc->num, vc->num);
}
EXPORT_SYMBOL(do_blank_screen);

// Clears ignore_poke even when nothing is blanked. A console outside text mode stays marked as
// blanked, except when an oops forces output.
void do_unblank_screen(int leaving_gfx) {
    ignore_poke = 0;
    if (!console_blanked) return;
    if (!vc_cons_allocated(static_cast<unsigned>(fg_console))) {
        pr_warn("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
        return;
    }
    vc_state* vc = vc_cons[fg_console].d;
    if (vc->mode != KD_TEXT && !oops_forces_redraw(vc)) return;
    // The quiet period starts again here, and timer and state are set together; an interval of 0
    // leaves the timer unarmed.
    if (blankinterval) {
        arm_console_timer(static_cast<unsigned long>(blankinterval) * HZ);
        blank_state = blank_wait_normal;
    }
    console_blanked = 0;
    // A nonzero answer from the driver means it did not restore the picture, so the console is
    // redrawn in place.
    if (vc->sw->blank(vc, 0, leaving_gfx) || oops_forces_redraw(vc)) redraw_screen(vc, 0);
    if (console_blank_hook) console_blank_hook(0);
    set_palette(vc);
    set_cursor(vc);
    vt_event_post(VT_EVENT_UNBLANK, vc->num, vc->num);
}
EXPORT_SYMBOL(do_unblank_screen);

void unblank_screen() { do_unblank_screen(0); }

void poke_blanked_console() {
    // Called from the work item or with the console lock held.
    stop_console_timer(false);
    // Drops an expiry that fired before the timer was stopped but has not been handled; otherwise
    // the screen would blank right after the poke.
    blank_timer_expired = 0;
    if (ignore_poke || !vc_cons[fg_console].d || vc_cons[fg_console].d->mode == KD_GRAPHICS) return;
    if (console_blanked) {
        unblank_screen();
    } else if (blankinterval) {
        arm_console_timer(static_cast<unsigned long>(blankinterval) * HZ);
        blank_state = blank_wait_normal;
    }
}

// For callers that do not hold the console lock: the poke itself happens later, in the work item.
void request_poke_blanked_console() {
    do_poke_blanked_console = 1;
    schedule_console_callback();
}

// Minutes are capped at 60, so 90 gives 3600 seconds, and 0 turns blanking off. The poke applies
// the change at once, and it can also light a blanked screen, so the console lock must be held.
void set_blank_interval(unsigned minutes) {
    blankinterval = static_cast<int>((minutes < 60 ? minutes : 60) * 60);
    poke_blanked_console();
}

void set_vesa_off_interval(unsigned minutes) {
    vesa_off_interval = (minutes < 60 ? minutes : 60) * 60 * HZ;
}

// Starts the blank timer once the consoles exist.
void vt_start_blank_timer() {
    // Without the state set here, do_blank_screen would ignore the first expiry.
    if (blankinterval) {
        blank_state = blank_wait_normal;
        arm_console_timer(static_cast<unsigned long>(blankinterval) * HZ);
    }
}

// ---- palette ----

void set_palette(vc_state* vc) {
    if (vc->mode != KD_GRAPHICS && vc->sw->set_palette) vc->sw->set_palette(vc, color_table);
}

void load_default_palette(vc_state* vc) {
    // Colours are stored as red, green, blue triples: with the built-in defaults, entry 3 puts
    // 170, 85, 0 in bytes 9 to 11.
    for (unsigned j = 0, k = 0; j < 16; j++) {
        vc->palette[k++] = static_cast<u8>(default_red[j]);
        vc->palette[k++] = static_cast<u8>(default_grn[j]);
        vc->palette[k++] = static_cast<u8>(default_blu[j]);
    }
}

void reset_palette(vc_state* vc) {
    load_default_palette(vc);
    set_palette(vc);
}

// The user copy is made before the lock is taken, so a bad pointer changes nothing. On success the
// new defaults also replace the palette of every allocated console.
int con_set_cmap(u8* arg) {
    u8 colormap[48];
    if (copy_from_user(colormap, arg, sizeof(colormap))) return -EFAULT;
    console_lock();
    for (unsigned i = 0, k = 0; i < 16; i++) {
        default_red[i] = colormap[k++];
        default_grn[i] = colormap[k++];
        default_blu[i] = colormap[k++];
    }
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
        vc_state* vc = vc_cons[i].d;
        if (vc) reset_palette(vc);
    }
    console_unlock();
    return 0;
}

int con_get_cmap(u8* arg) {
    // A snapshot taken under the lock, so the copy to user space, which may fault and sleep,
    // happens without holding it.
    u8 colormap[48];
    console_lock();
    for (unsigned i = 0, k = 0; i < 16; i++) {
        colormap[k++] = static_cast<u8>(default_red[i]);
        colormap[k++] = static_cast<u8>(default_grn[i]);
        colormap[k++] = static_cast<u8>(default_blu[i]);
    }
    console_unlock();
    return copy_to_user(arg, colormap, sizeof(colormap)) ? -EFAULT : 0;
}

// ---- fonts ----

namespace {

constexpr unsigned MAX_FONT_GLYPHS = 512;
constexpr unsigned FONT_ROW_SLOTS = 32;  // each glyph takes 32 rows in user buffers
constexpr unsigned FONT_BUF_SIZE = 65536;

// Rows are rounded up to whole bytes, so a width of 9 takes 2. The largest font, 32 wide with 512
// glyphs, needs 4 * 32 * 512 = 65536 bytes, exactly FONT_BUF_SIZE; raising either limit means
// raising the buffer too.
unsigned font_bytes(unsigned width, unsigned charcount) { return (width + 7) / 8 * FONT_ROW_SLOTS * charcount; }

// A null op->data asks for the dimensions alone: no buffer is allocated and the glyph count is not
// compared. The fields of op are written only once all size checks have passed.
int con_font_get(vc_state* vc, console_font_op* op) {
    screen_font font = {};
    u8* buf = nullptr;
    if (op->data) {
        buf = static_cast<u8*>(kzalloc(FONT_BUF_SIZE, GFP_KERNEL));
        if (!buf) return -ENOMEM;
    }
    font.data = buf;
    int rc;
    console_lock();
    if (vc->mode != KD_TEXT)
        rc = -EINVAL;
    else if (vc->sw->font_get)
        rc = vc->sw->font_get(vc, &font);
    else
        rc = -ENOSYS;
    console_unlock();
    if (rc) goto out;
    // A driver's answer is bounded before any of it is copied.
    if (font.charcount > MAX_FONT_GLYPHS || font.width > 32 || font.height > 32) {
        rc = -EIO;
        goto out;
    }
    if (op->data && font.charcount > op->charcount) {
        rc = -ENOSPC;
        goto out;
    }
    // Old-style callers get fonts 8 wide only, and a height of 0 from them means no limit of their
    // own.
    if (op->flags & KD_FONT_FLAG_OLD) {
        if (font.width != 8) {
            rc = -EIO;
            goto out;
        }
        if ((op->height && font.height > op->height) || font.height > 32) {
            rc = -ENOSPC;
            goto out;
        }
    } else if (font.width > op->width || font.height > op->height) {
        rc = -ENOSPC;
        goto out;
    }
    op->height = font.height;
    op->width = font.width;
    op->charcount = font.charcount;
    if (op->data &&
        copy_to_user(reinterpret_cast<void*>(static_cast<unsigned long>(op->data)), buf, font_bytes(font.width, font.charcount)))
        rc = -EFAULT;
out:
    kfree(buf);
    return rc;
}

// Glyphs are copied in before the lock is taken. The buffer stays owned by this function and is
// freed whatever the driver answers.
int con_font_set(vc_state* vc, console_font_op* op) {
    if (vc->mode != KD_TEXT) return -EINVAL;
    if (!op->data || op->charcount > MAX_FONT_GLYPHS) return -EINVAL;
    auto* user = reinterpret_cast<const u8*>(static_cast<unsigned long>(op->data));
    if (!op->height) {
        if (!(op->flags & KD_FONT_FLAG_OLD)) return -EINVAL;
        // The height is the last row any glyph uses.
        unsigned h = 32;
        bool found = false;
        // Looks upwards from the bottom row through all glyphs. If the lowest set byte is in row
        // 15, the scan stops at h = 16; for glyph 2 that byte is at offset 64 + 15 = 79. The break
        // leaves before h is decremented, which would give 15. A blank or empty font is refused.
        for (; h > 0 && !found; h--) {
            for (unsigned i = 0; i < op->charcount; i++) {
                u8 b;
                if (get_user(b, user + 32 * i + h - 1)) return -EFAULT;
                if (b) {
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
        if (!found) return -EINVAL;
        op->height = h;
    }
    if (op->width == 0 || op->width > 32 || op->height > 32) return -EINVAL;
    unsigned size = font_bytes(op->width, op->charcount);
    // With no glyphs the size is 0; one byte is still requested so that the result can be tested
    // as an ordinary pointer.
    u8* data = static_cast<u8*>(kmalloc(size ? size : 1, GFP_KERNEL));
    if (!data) return -ENOMEM;
    if (copy_from_user(data, user, size)) {
        kfree(data);
        return -EFAULT;
    }
    screen_font font = {op->width, op->height, op->charcount, data};
    int rc;
    console_lock();
    // Tested again because the mode may have changed while the user copy ran without the lock.
    if (vc->mode != KD_TEXT)
        rc = -EINVAL;
    else if (vc->sw->font_set)
        rc = vc->sw->font_set(vc, &font, op->flags);
    else
        rc = -ENOSYS;
    console_unlock();
    kfree(data);
    return rc;
}

// Here op->data is an optional pointer to a font name; without one the driver is passed null.
int con_font_default(vc_state* vc, console_font_op* op) {
    screen_font font = {op->width, op->height, 0, nullptr};
    char name[32];
    bool named = false;
    if (op->data) {
        // At most 31 bytes are read, so name[n] is inside the array even when the name is cut
        // short.
        long n = strncpy_from_user(name, reinterpret_cast<const char*>(static_cast<unsigned long>(op->data)),
                                   sizeof(name) - 1);
        if (n < 0) return -EFAULT;
        name[n] = 0;
        named = true;
    }
    int rc;
    console_lock();
    if (vc->mode != KD_TEXT)
        rc = -EINVAL;
    else if (vc->sw->font_default)
        rc = vc->sw->font_default(vc, &font, named ? name : nullptr);
    else
        rc = -ENOSYS;
    console_unlock();
    if (!rc) {
        op->width = font.width;
        op->height = font.height;
    }
    return rc;
}

// op->height carries the number of the other console, not a size. The range test precedes the
// allocation test, and naming the console itself succeeds without calling the driver.
int con_font_copy(vc_state* vc, console_font_op* op) {
    unsigned con = op->height;
    int rc;
    console_lock();
    if (vc->mode != KD_TEXT)
        rc = -EINVAL;
    else if (!vc->sw->font_copy)
        rc = -ENOSYS;
    else if (con >= MAX_NR_CONSOLES || !vc_cons_allocated(con))
        rc = -ENOTTY;
    else if (con == vc->num)
        rc = 0;
    else
        rc = vc->sw->font_copy(vc, static_cast<int>(con));
    console_unlock();
    return rc;
}

}  // namespace

// Each handler takes the console lock itself, so the caller must not hold it. An unknown operation
// gives -ENOSYS, as does one the driver lacks.
int con_font_op(vc_state* vc, console_font_op* op) {
    switch (op->op) {
    case KD_FONT_OP_SET: return con_font_set(vc, op);
    case KD_FONT_OP_GET: return con_font_get(vc, op);
    case KD_FONT_OP_SET_DEFAULT: return con_font_default(vc, op);
    case KD_FONT_OP_COPY: return con_font_copy(vc, op);
    }
    return -ENOSYS;
}
