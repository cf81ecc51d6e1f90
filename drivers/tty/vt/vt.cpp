// Virtual consoles: the table of consoles and their allocation and resize,
// the screen primitives (cursor, scrolling, attributes, region updates and
// screen access for the screen devices), the write path that decodes UTF-8
// or translates 8-bit bytes and places glyphs, the consoles' terminal
// operations, and their start-up on the built-in dummy screen driver.
#include <ulvek/bug.h>
#include <ulvek/cdev.h>
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/cred.h>
#include <asm/uaccess.h>
#include <ulvek/init.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/panic.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/pid.h>
#include <ulvek/sysfs.h>
#include <uapi/asm/termbits.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

constinit vc_entry vc_cons[MAX_NR_CONSOLES];
EXPORT_SYMBOL(vc_cons);
constinit vc_state* sel_cons;
constinit int fg_console;
EXPORT_SYMBOL(fg_console);
constinit const consw* conswitchp = &dummy_con;
constinit tty_driver* console_driver;

constinit int default_utf8 = 1;
constinit int global_cursor_default = -1;
constinit int cur_default = 2;  // an underline cursor
// A console's colours after a reset: the text's, and those that stand for
// italic and underlined text on a screen without such faces.
constinit int default_color = 0x07;
constinit int default_italic_color = 0x02;
constinit int default_underline_color = 0x03;
module_param_prefixed(vt, default_utf8, default_utf8, int, 0644);
module_param_prefixed(vt, global_cursor_default, global_cursor_default, int, 0644);
module_param_prefixed(vt, cur_default, cur_default, int, 0644);
module_param_prefixed(vt, color, default_color, int, 0644);
module_param_prefixed(vt, italic, default_italic_color, int, 0644);
module_param_prefixed(vt, underline, default_underline_color, int, 0644);

// ANSI colour order to the display's.
constinit const u8 color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
EXPORT_SYMBOL(color_table);

namespace {

constinit vc_state* master_display_fg;
constinit atomic_notifier_chain vt_notifier_list = ATOMIC_NOTIFIER_INIT;
constinit int softcursor_original = -1;
constinit device* tty0dev;
constinit cdev vc0_cdev;
constinit bool warned_unallocated;

constexpr unsigned VT_BUF_CELL = sizeof(u16);

}  // namespace

void fill_cells(u16* p, u16 value, unsigned count) {
    while (count--) *p++ = value;
}

void vt_notify(unsigned long event, vc_state* vc, unsigned c) {
    // Each character is announced twice: skip the chain's read-side
    // barriers while nobody listens.
    if (!read_once(vt_notifier_list.head)) return;
    vt_notify_arg arg = {vc, c};
    atomic_notifier_call_chain(&vt_notifier_list, event, &arg);
}

int register_vt_notifier(notifier* nb) { return atomic_notifier_chain_register(&vt_notifier_list, nb); }
EXPORT_SYMBOL(register_vt_notifier);
int unregister_vt_notifier(notifier* nb) { return atomic_notifier_chain_unregister(&vt_notifier_list, nb); }
EXPORT_SYMBOL(unregister_vt_notifier);

bool con_should_update(const vc_state* vc) { return con_is_visible(vc) && !console_blanked; }

// ---- screen primitives ----

void gotoxy(vc_state* vc, int new_x, int new_y) {
    int min_y, max_y;
    if (new_x < 0)
        vc->x = 0;
    else if (new_x >= static_cast<int>(vc->cols))
        vc->x = vc->cols - 1;
    else
        vc->x = static_cast<unsigned>(new_x);
    if (vc->decom) {
        min_y = static_cast<int>(vc->top);
        max_y = static_cast<int>(vc->bottom);
    } else {
        min_y = 0;
        max_y = static_cast<int>(vc->rows);
    }
    if (new_y < min_y)
        vc->y = static_cast<unsigned>(min_y);
    else if (new_y >= max_y)
        vc->y = static_cast<unsigned>(max_y - 1);
    else
        vc->y = static_cast<unsigned>(new_y);
    vc->pos = vc->origin + vc->y * vc->row_bytes + (vc->x << 1);
    vc->need_wrap = 0;
}

void gotoxay(vc_state* vc, int new_x, int new_y) {
    gotoxy(vc, new_x, vc->decom ? static_cast<int>(vc->top) + new_y : new_y);
}

namespace {
// Moves count whole rows from row src to row dst. Rows at least one row
// apart never overlap, so each is a plain copy (a word-wise copy, where an
// overlapping move would go byte by byte), taken in the order that reads
// every row before it is overwritten.
void move_rows(vc_state* vc, unsigned dst, unsigned src, unsigned count) {
    auto row = [vc](unsigned r) { return reinterpret_cast<void*>(vc->origin + vc->row_bytes * r); };
    if (dst < src) {
        for (unsigned i = 0; i < count; i++) memcpy(row(dst + i), row(src + i), vc->row_bytes);
    } else {
        for (unsigned i = count; i-- > 0;) memcpy(row(dst + i), row(src + i), vc->row_bytes);
    }
}
}  // namespace

void scrup(vc_state* vc, unsigned t, unsigned b, int nr) {
    if (t + static_cast<unsigned>(nr) >= b) nr = static_cast<int>(b - t - 1);
    if (b > vc->rows || t >= b || nr < 1) return;
    if (con_is_visible(vc) && vc->sw->scroll(vc, static_cast<int>(t), static_cast<int>(b), SM_UP, nr)) return;
    unsigned n = static_cast<unsigned>(nr);
    move_rows(vc, t, t + n, b - t - n);
    fill_cells(reinterpret_cast<u16*>(vc->origin + vc->row_bytes * (b - n)), vc->erase_char, vc->cols * n);
}

void scrdown(vc_state* vc, unsigned t, unsigned b, int nr) {
    if (t + static_cast<unsigned>(nr) >= b) nr = static_cast<int>(b - t - 1);
    if (b > vc->rows || t >= b || nr < 1) return;
    if (con_is_visible(vc) && vc->sw->scroll(vc, static_cast<int>(t), static_cast<int>(b), SM_DOWN, nr)) return;
    unsigned n = static_cast<unsigned>(nr);
    move_rows(vc, t + n, t, b - t - n);
    fill_cells(reinterpret_cast<u16*>(vc->origin + vc->row_bytes * t), vc->erase_char, vc->cols * n);
}

void lf(vc_state* vc) {
    if (vc->y + 1 == vc->bottom) {
        scrup(vc, vc->top, vc->bottom, 1);
    } else if (vc->y < vc->rows - 1) {
        vc->y++;
        vc->pos += vc->row_bytes;
    }
    vc->need_wrap = 0;
    vt_notify(VTN_WRITE, vc, '\n');
}

void ri(vc_state* vc) {
    if (vc->y == vc->top) {
        scrdown(vc, vc->top, vc->bottom, 1);
    } else if (vc->y > 0) {
        vc->y--;
        vc->pos -= vc->row_bytes;
    }
    vc->need_wrap = 0;
}

void cr(vc_state* vc) {
    vc->pos -= vc->x << 1;
    vc->need_wrap = 0;
    vc->x = 0;
    vt_notify(VTN_WRITE, vc, '\r');
}

void do_update_region(vc_state* vc, unsigned long start, int count) {
    u16* p = reinterpret_cast<u16*>(start);
    int xx, yy;
    // A driver that keeps the screen in memory of its own says where a cell
    // lies and where the next row starts.
    if (vc->sw->getxy) {
        start = vc->sw->getxy(vc, start, &xx, &yy);
    } else {
        unsigned offset = static_cast<unsigned>((start - vc->origin) / 2);
        xx = static_cast<int>(offset % vc->cols);
        yy = static_cast<int>(offset / vc->cols);
    }
    while (count) {
        u16 attrib = *p & 0xff00;
        int startx = xx;
        u16* q = p;
        while (xx < static_cast<int>(vc->cols) && count) {
            if (attrib != (*p & 0xff00)) {
                if (p > q) vc->sw->putcs(vc, q, static_cast<int>(p - q), yy, startx);
                startx = xx;
                q = p;
                attrib = *p & 0xff00;
            }
            p++;
            xx++;
            count--;
        }
        if (p > q) vc->sw->putcs(vc, q, static_cast<int>(p - q), yy, startx);
        if (count) {
            xx = 0;
            yy++;
            if (vc->sw->getxy) {
                p = reinterpret_cast<u16*>(start);
                start = vc->sw->getxy(vc, start, nullptr, nullptr);
            }
        }
    }
}

void update_region(vc_state* vc, unsigned long start, int count) {
    WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
    if (!con_should_update(vc)) return;
    hide_cursor(vc);
    do_update_region(vc, start, count);
    set_cursor(vc);
}
EXPORT_SYMBOL(update_region);

namespace {

u8 build_attr(vc_state* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic) {
    if (vc->sw->build_attr) return vc->sw->build_attr(vc, color, intensity, blink, underline, reverse, italic);
    if (!vc->can_do_color)
        return static_cast<u8>(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) |
                               (blink ? 0x80 : 0));
    u8 a = color;
    if (italic)
        a = static_cast<u8>((a & 0xf0) | vc->it_color);
    else if (underline)
        a = static_cast<u8>((a & 0xf0) | vc->ul_color);
    else if (intensity == 0)
        a = static_cast<u8>((a & 0xf0) | vc->half_color);
    if (reverse) a = static_cast<u8>((a & 0x88) | ((((a >> 4) | (a << 4))) & 0x77));
    if (blink) a ^= 0x80;
    if (intensity == 2) a ^= 0x08;
    if (vc->hi_font_mask == 0x100) a = static_cast<u8>(a << 1);
    return a;
}

void add_softcursor(vc_state* vc) {
    int i = *reinterpret_cast<u16*>(vc->pos);
    u32 type = vc->cursor_type;
    if (!(type & 0x10) || softcursor_original != -1) return;
    softcursor_original = i;
    i |= static_cast<int>((type >> 8) & 0xff00);
    i ^= static_cast<int>(type & 0xff00);
    if ((type & 0x20) && (softcursor_original & 0x7000) == (i & 0x7000)) i ^= 0x7000;
    if ((type & 0x40) && (i & 0x700) == ((i & 0x7000) >> 4)) i ^= 0x0700;
    *reinterpret_cast<u16*>(vc->pos) = static_cast<u16>(i);
    if (con_should_update(vc)) vc->sw->putc(vc, i, static_cast<int>(vc->y), static_cast<int>(vc->x));
}

}  // namespace

void update_attr(vc_state* vc) {
    vc->attr = build_attr(vc, vc->color, static_cast<u8>(vc->intensity), vc->blink, vc->underline,
                          static_cast<u8>(vc->reverse ^ vc->decscnm), vc->italic);
    vc->erase_char = static_cast<u16>((build_attr(vc, vc->color, 1, vc->blink, 0, vc->decscnm, 0) << 8) | ' ');
}

void hide_cursor(vc_state* vc) {
    if (vc == sel_cons) clear_selection();
    vc->sw->cursor(vc, CM_ERASE);
    if (softcursor_original != -1) {
        *reinterpret_cast<u16*>(vc->pos) = static_cast<u16>(softcursor_original);
        if (con_should_update(vc))
            vc->sw->putc(vc, softcursor_original, static_cast<int>(vc->y), static_cast<int>(vc->x));
        softcursor_original = -1;
    }
}

void set_cursor(vc_state* vc) {
    if (vc->num != fg_console || console_blanked || vc->mode == KD_GRAPHICS) return;
    if (vc->deccm) {
        if (vc == sel_cons) clear_selection();
        add_softcursor(vc);
        if ((vc->cursor_type & 0x0f) != 1) vc->sw->cursor(vc, CM_DRAW);
    } else {
        hide_cursor(vc);
    }
}

void set_origin(vc_state* vc) {
    WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
    if (!con_is_visible(vc) || !vc->sw->set_origin || !vc->sw->set_origin(vc))
        vc->origin = reinterpret_cast<unsigned long>(vc->screenbuf);
    vc->visible_origin = vc->origin;
    vc->screen_end = vc->origin + vc->screenbuf_size;
    vc->pos = vc->origin + vc->row_bytes * vc->y + 2 * vc->x;
}

void insert_char(vc_state* vc, unsigned nr) {
    u16* p = reinterpret_cast<u16*>(vc->pos);
    unsigned tail = vc->cols - vc->x - nr;
    memmove(p + nr, p, tail * 2);
    fill_cells(p, vc->erase_char, nr);
    vc->need_wrap = 0;
    if (con_should_update(vc)) do_update_region(vc, vc->pos, static_cast<int>(vc->cols - vc->x));
}

void invert_screen(vc_state* vc, int offset, int count, bool viewed) {
    WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
    count /= 2;
    u16* p = screen_pos(vc, offset / 2, viewed);
    if (vc->sw->invert_region) {
        vc->sw->invert_region(vc, p, count);
    } else {
        u16* q = p;
        for (int cnt = count; cnt--; q++) {
            u16 a = *q;
            if (!vc->can_do_color)
                a ^= 0x0800;
            else if (vc->hi_font_mask == 0x100)
                a = static_cast<u16>((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
            else
                a = static_cast<u16>((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
            *q = a;
        }
    }
    if (con_should_update(vc)) do_update_region(vc, reinterpret_cast<unsigned long>(p), count);
    vt_notify(VTN_UPDATE, vc, 0);
}

namespace {
// The selection pointer: the complemented cell's offset (-1: none), the
// cell as it was, and where it shows.
constinit int pointer_offset = -1;
constinit u16 pointer_old;
constinit int pointer_x, pointer_y;
}  // namespace

void complement_pos(vc_state* vc, int offset) {
    WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
    if (pointer_offset >= 0 && pointer_offset < static_cast<int>(vc->screenbuf_size)) {
        vcs_scr_writew(vc, pointer_old, screen_pos(vc, pointer_offset / 2, true));
        if (con_should_update(vc)) vc->sw->putc(vc, pointer_old, pointer_y, pointer_x);
        vt_notify(VTN_UPDATE, vc, 0);
    }
    pointer_offset = offset;
    if (offset >= 0 && offset < static_cast<int>(vc->screenbuf_size)) {
        u16* p = screen_pos(vc, offset / 2, true);
        pointer_old = vcs_scr_readw(vc, p);
        u16 cell = static_cast<u16>(pointer_old ^ vc->complement_mask);
        vcs_scr_writew(vc, cell, p);
        if (con_should_update(vc)) {
            pointer_x = (offset >> 1) % static_cast<int>(vc->cols);
            pointer_y = (offset >> 1) / static_cast<int>(vc->cols);
            vc->sw->putc(vc, cell, pointer_y, pointer_x);
        }
        vt_notify(VTN_UPDATE, vc, 0);
    }
}

u16* screen_pos(vc_state* vc, int w_offset, bool viewed) {
    if (!viewed) return reinterpret_cast<u16*>(vc->origin + static_cast<unsigned>(w_offset) * 2);
    if (vc->sw->screen_pos) return vc->sw->screen_pos(vc, w_offset * 2);
    return reinterpret_cast<u16*>(vc->visible_origin + static_cast<unsigned>(w_offset) * 2);
}

// The glyph of the viewed cell at a byte offset: its character byte, with
// bit 8 from the cell's high-font bit.
extern "C" u16 screen_glyph(vc_state* vc, int offset) {
    u16 w = vcs_scr_readw(vc, screen_pos(vc, offset / 2, true));
    u16 glyph = w & 0xff;
    if (w & vc->hi_font_mask) glyph |= 0x100;
    return glyph;
}
EXPORT_SYMBOL(screen_glyph);

void getconsxy(vc_state* vc, u8* p) {
    p[0] = static_cast<u8>(vc->x);
    p[1] = static_cast<u8>(vc->y);
}

void putconsxy(vc_state* vc, const u8* p) {
    hide_cursor(vc);
    gotoxy(vc, p[0], p[1]);
    set_cursor(vc);
}

u16 vcs_scr_readw(vc_state* vc, const u16* org) {
    if (reinterpret_cast<unsigned long>(org) == vc->pos && softcursor_original != -1)
        return static_cast<u16>(softcursor_original);
    return *org;
}

void vcs_scr_writew(vc_state* vc, u16 val, u16* org) {
    *org = val;
    if (reinterpret_cast<unsigned long>(org) == vc->pos) {
        softcursor_original = -1;
        add_softcursor(vc);
    }
}

void vcs_scr_updated(vc_state* vc) { vt_notify(VTN_UPDATE, vc, 0); }

// ---- allocation and resize ----

void visual_init(vc_state* vc, unsigned num, int init) {
    // Each console holds its driver's module while it draws through it.
    if (vc->sw) module_put(vc->sw->owner);
    vc->sw = con_driver_for(num);
    __module_get(vc->sw->owner);
    vc->num = static_cast<u16>(num);
    vc->display_fg = &master_display_fg;
    vc->hi_font_mask = 0;
    vc->complement_mask = 0;
    vc->can_do_color = 0;
    vc->panic_force_write = false;
    vc->sw->init(vc, init);
    if (!vc->complement_mask) vc->complement_mask = vc->can_do_color ? 0x7700 : 0x0800;
    vc->saved_complement_mask = vc->complement_mask;
    vc->row_bytes = vc->cols << 1;
    vc->screenbuf_size = vc->rows * vc->row_bytes;
}

namespace {

void vc_init(vc_state* vc, unsigned rows, unsigned cols, int do_clear) {
    vc->cols = cols;
    vc->rows = rows;
    vc->row_bytes = cols << 1;
    vc->screenbuf_size = vc->rows * vc->row_bytes;
    set_origin(vc);
    vc->pos = vc->origin;
    // Text mode, automatic switching and the keyboard's default mode: a
    // console made again keeps nothing of the one before it.
    reset_vc(vc);
    INIT_WORK(&vc->SAK_work, vc_SAK);
    load_default_palette(vc);
    vc->def_color = static_cast<u8>(default_color);
    vc->ul_color = static_cast<u8>(default_underline_color);
    vc->it_color = static_cast<u8>(default_italic_color);
    vc->half_color = 0x08;
    init_waitqueue_head(&vc->paste_wait);
    reset_terminal(vc, do_clear);
}

}  // namespace

bool vc_cons_allocated(unsigned i) { return i < MAX_NR_CONSOLES && vc_cons[i].d; }

int vc_allocate(unsigned currcons) {
    WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
    if (currcons >= MAX_NR_CONSOLES) return -ENXIO;
    if (vc_cons[currcons].d) return 0;
    auto* vc = static_cast<vc_state*>(kzalloc(sizeof(vc_state), GFP_KERNEL));
    if (!vc) return -ENOMEM;
    vc_cons[currcons].d = vc;
    tty_port_init(&vc->port);
    visual_init(vc, currcons, 1);
    if (!vc->unimap) con_set_default_unimap(vc);
    vc->screenbuf = static_cast<u16*>(kmalloc(vc->screenbuf_size, GFP_KERNEL));
    if (!vc->screenbuf) {
        con_free_unimap(vc);
        kfree(vc);
        vc_cons[currcons].d = nullptr;
        return -ENOMEM;
    }
    if (global_cursor_default == -1) global_cursor_default = 1;
    vc_init(vc, vc->rows, vc->cols, 1);
    vcs_make_sysfs(static_cast<int>(currcons));
    vt_notify(VTN_ALLOCATE, vc, 0);
    return 0;
}

namespace {

int vc_do_resize(tty_struct* tty, vc_state* vc, unsigned cols, unsigned lines) {
    WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
    if (!vc) return -ENXIO;
    unsigned user = vc->resize_user;
    vc->resize_user = 0;
    if (cols > VC_MAX_DIM || lines > VC_MAX_DIM) return -EINVAL;
    unsigned new_cols = cols ? cols : vc->cols;
    unsigned new_rows = lines ? lines : vc->rows;
    unsigned new_row_size = new_cols << 1;
    unsigned new_screen_size = new_row_size * new_rows;
    if (new_cols == vc->cols && new_rows == vc->rows) return 0;
    // Any user may ask for up to 32767 x 32767 (2 GiB): a size the allocator
    // cannot give is that caller's ENOMEM, not a kernel warning.
    auto* newscreen = static_cast<u16*>(kmalloc(new_screen_size, GFP_KERNEL | __GFP_NOWARN));
    if (!newscreen) return -ENOMEM;
    if (vc->mode != KD_GRAPHICS && vc->sw->resize) {
        int err = vc->sw->resize(vc, new_cols, new_rows, user);
        if (err) {
            kfree(newscreen);
            return err;
        }
    }
    unsigned old_rows = vc->rows;
    unsigned old_row_size = vc->row_bytes;
    unsigned first_copied_row;
    if (vc->y > new_rows) {
        if (old_rows - vc->y < new_rows)
            first_copied_row = old_rows - new_rows;
        else
            first_copied_row = vc->y - new_rows / 2;
    } else {
        first_copied_row = 0;
    }
    vc->rows = new_rows;
    vc->cols = new_cols;
    vc->row_bytes = new_row_size;
    vc->screenbuf_size = new_screen_size;
    update_attr(vc);
    unsigned rlth = old_row_size < new_row_size ? old_row_size : new_row_size;
    unsigned rrem = new_row_size - rlth;
    unsigned long old_origin = vc->origin + first_copied_row * old_row_size;
    unsigned long end = old_origin + old_row_size * (old_rows < new_rows ? old_rows : new_rows);
    auto* dst = reinterpret_cast<char*>(newscreen);
    for (; old_origin < end; old_origin += old_row_size) {
        memcpy(dst, reinterpret_cast<void*>(old_origin), rlth);
        dst += rlth;
        if (rrem) {
            fill_cells(reinterpret_cast<u16*>(dst), vc->erase_char, rrem / 2);
            dst += rrem;
        }
    }
    unsigned used = static_cast<unsigned>(dst - reinterpret_cast<char*>(newscreen));
    if (used < new_screen_size) fill_cells(reinterpret_cast<u16*>(dst), vc->erase_char, (new_screen_size - used) / 2);
    kfree(vc->screenbuf);
    vc->screenbuf = newscreen;
    set_origin(vc);
    vc->top = 0;
    vc->bottom = vc->rows;
    gotoxy(vc, static_cast<int>(vc->x), static_cast<int>(vc->y));
    save_cur(vc);
    if (tty) {
        winsize ws = {};
        ws.ws_row = static_cast<u16>(vc->rows);
        ws.ws_col = static_cast<u16>(vc->cols);
        ws.ws_ypixel = static_cast<u16>(vc->scan_lines);
        tty_do_resize(tty, &ws);
    }
    // Drawn again as the driver asks, and not over a program's graphics.
    if (con_is_visible(vc)) redraw_screen(vc, 0);
    // Programs waiting for a resize of this console learn of it.
    vt_event_post(VT_EVENT_RESIZE, vc->num, vc->num);
    return 0;
}

}  // namespace

int vc_resize(vc_state* vc, unsigned cols, unsigned rows) {
    tty_struct* tty = vc->port.tty;
    return vc_do_resize(tty, vc, cols, rows);
}

// ---- the write path ----

namespace {

constexpr u32 CTRL_ACTION = 0x0d00ff81;
constexpr u32 CTRL_ALWAYS = 0x0800f501;

constexpr u32 utf8_bounds[] = {0x7f, 0x7ff, 0xffff, 0x1fffff, 0x3ffffff, 0x7fffffff};

struct interval {
    u32 first, last;
};
constexpr interval double_width[] = {
    {0x1100, 0x115f},   {0x2329, 0x232a},   {0x2e80, 0x303e}, {0x3040, 0xa4cf}, {0xac00, 0xd7a3}, {0xf900, 0xfaff},
    {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},   {0xff00, 0xff60}, {0xffe0, 0xffe6}, {0x20000, 0x2fffd},
    {0x30000, 0x3fffd},
};

bool is_double_width(u32 ucs) {
    if (ucs < double_width[0].first || ucs > double_width[sizeof(double_width) / sizeof(double_width[0]) - 1].last)
        return false;
    int min = 0, max = sizeof(double_width) / sizeof(double_width[0]) - 1;
    while (max >= min) {
        int mid = (min + max) / 2;
        if (ucs > double_width[mid].last)
            min = mid + 1;
        else if (ucs < double_width[mid].first)
            max = mid - 1;
        else
            return true;
    }
    return false;
}

// The run of cells drawn since the last flush, passed to putcs at once.
struct draw_batch {
    int from = -1;
    unsigned long start = 0, to = 0;
    void flush(vc_state* vc) {
        if (from < 0) return;
        vc->sw->putcs(vc, reinterpret_cast<u16*>(start), static_cast<int>((to - start) / 2), static_cast<int>(vc->y),
                      from);
        from = -1;
    }
};

enum class decode { ready, more, fffd_rescan };

// One byte of UTF-8 input; tc receives the character when ready.
decode utf8_byte(vc_state* vc, int c, int* tc) {
    if ((c & 0xc0) == 0x80) {
        if (vc->utf_count) {
            vc->utf_char = (vc->utf_char << 6) | (c & 0x3f);
            vc->npar++;
            if (--vc->utf_count) return decode::more;
            u32 ch = static_cast<u32>(vc->utf_char);
            if (ch <= utf8_bounds[vc->npar - 1] || ch > utf8_bounds[vc->npar] || (ch >= 0xd800 && ch <= 0xdfff) ||
                ch == 0xfffe || ch == 0xffff)
                ch = 0xfffd;
            *tc = static_cast<int>(ch);
            return decode::ready;
        }
        *tc = 0xfffd;
        return decode::ready;
    }
    if (vc->utf_count) {
        vc->utf_count = 0;
        *tc = 0xfffd;
        return decode::fffd_rescan;
    }
    if (c > 0x7f) {
        vc->npar = 0;
        if ((c & 0xe0) == 0xc0) {
            vc->utf_count = 1;
            vc->utf_char = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            vc->utf_count = 2;
            vc->utf_char = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            vc->utf_count = 3;
            vc->utf_char = c & 0x07;
        } else if ((c & 0xfc) == 0xf8) {
            vc->utf_count = 4;
            vc->utf_char = c & 0x03;
        } else if ((c & 0xfe) == 0xfc) {
            vc->utf_count = 5;
            vc->utf_char = c & 0x01;
        } else {
            *tc = 0xfffd;
            return decode::ready;
        }
        return decode::more;
    }
    *tc = c;
    return decode::ready;
}

u8 inverse_attr(const vc_state* vc) {
    u8 a = vc->attr;
    if (!vc->can_do_color) return a ^ 0x08;
    if (vc->hi_font_mask == 0x100) return static_cast<u8>((a & 0x11) | ((a & 0xe0) >> 4) | ((a & 0x0e) << 4));
    return static_cast<u8>((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
}

// Places one displayable character; false when nothing is shown.
void place_char(tty_struct* tty, vc_state* vc, int c, int tc, draw_batch* batch) {
    int width = 1;
    bool inverse = false;
    const int himask = vc->hi_font_mask;
    const int charmask = himask ? 0x1ff : 0xff;
    if (vc->utf && !vc->disp_ctrl && is_double_width(static_cast<u32>(c))) width = 2;
    tc = conv_uni_to_pc(vc, tc);
    if (tc & ~charmask) {
        if (tc == -1 || tc == -2) return;  // controls and zero-width characters
        if ((!(vc->utf && !vc->disp_ctrl) || c < 128) && !(c & ~charmask)) {
            tc = c;
        } else {
            tc = conv_uni_to_pc(vc, 0xfffd);
            if (tc < 0) {
                inverse = true;
                tc = conv_uni_to_pc(vc, '?');
                if (tc < 0) tc = '?';
            }
        }
    }
    u8 attr = inverse ? inverse_attr(vc) : vc->attr;
    if (inverse) batch->flush(vc);
    for (int cell = 0; cell < width; cell++) {
        if (vc->need_wrap || vc->decim) batch->flush(vc);
        if (vc->need_wrap) {
            cr(vc);
            lf(vc);
        }
        if (vc->decim) insert_char(vc, 1);
        u16 value = himask ? static_cast<u16>((((attr << 8) & ~himask) + ((tc & 0x100) ? himask : 0)) + (tc & 0xff))
                           : static_cast<u16>((attr << 8) + tc);
        *reinterpret_cast<u16*>(vc->pos) = value;
        if (con_should_update(vc) && batch->from < 0) {
            batch->from = static_cast<int>(vc->x);
            batch->start = vc->pos;
        }
        if (vc->x == vc->cols - 1) {
            vc->need_wrap = vc->decawm;
            batch->to = vc->pos + 2;
        } else {
            vc->x++;
            batch->to = (vc->pos += 2);
        }
        if (cell == 0 && width == 2) {
            tc = conv_uni_to_pc(vc, ' ');
            if (tc < 0) tc = ' ';
        }
    }
    vt_notify(VTN_WRITE, vc, static_cast<unsigned>(c));
    if (inverse) batch->flush(vc);
    (void)tty;
}

int do_con_write(tty_struct* tty, const u8* buf, int count) {
    int consumed = 0;
    console_lock();
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    if (!vc) {
        pr_err("vt: argh, driver_data is NULL !\n");
        console_unlock();
        return 0;
    }
    unsigned currcons = vc->num;
    if (!vc_cons_allocated(currcons)) {
        if (!warned_unallocated) {
            warned_unallocated = true;
            pr_warn("con_write: tty %d not allocated\n", currcons + 1);
        }
        console_unlock();
        return 0;
    }
    if (con_is_visible(vc)) hide_cursor(vc);
    draw_batch batch;
    while (!tty->stopped && count) {
        int orig = *buf++;
        int c = orig;
        consumed++;
        count--;
        int tc = 0;
        bool rescan;
        do {
            rescan = false;
            if (vc->state != ESnormal) {
                tc = c;
            } else if (vc->utf && !vc->disp_ctrl) {
                decode d = utf8_byte(vc, c, &tc);
                if (d == decode::more) break;
                rescan = d == decode::fffd_rescan;
                c = tc;
            } else {
                tc = vc->translate[vc->toggle_meta ? (c | 0x80) : c];
            }
            vt_notify_arg param = {vc, static_cast<unsigned>(tc)};
            if (read_once(vt_notifier_list.head) &&
                atomic_notifier_call_chain(&vt_notifier_list, VTN_PREWRITE, &param) == NOTIFY_STOP) {
                if (!rescan) break;
                c = orig;
                continue;
            }
            bool ok = tc && (c >= 32 || !(vc->disp_ctrl ? (CTRL_ALWAYS >> c) & 1 : vc->utf || ((CTRL_ACTION >> c) & 1))) &&
                      (c != 127 || vc->disp_ctrl) && c != 128 + 27;
            if (vc->state == ESnormal && ok) {
                place_char(tty, vc, c, tc, &batch);
            } else {
                batch.flush(vc);
                do_con_trol(tty, vc, orig);
            }
            c = orig;
        } while (rescan);
    }
    batch.flush(vc);
    console_conditional_schedule();
    console_unlock();
    vt_notify(VTN_UPDATE, vc, 0);
    return consumed;
}

// ---- the consoles' terminal operations ----

int con_install(tty_driver* driver, tty_struct* tty) {
    unsigned currcons = static_cast<unsigned>(tty->index);
    console_lock();
    int ret = vc_allocate(currcons);
    if (ret) {
        console_unlock();
        return ret;
    }
    vc_state* vc = vc_cons[currcons].d;
    if (vc->port.tty) {
        console_unlock();
        return -ERESTARTSYS;
    }
    ret = tty_port_install(&vc->port, driver, tty);
    if (!ret) {
        tty->driver_priv = vc;
        vc->port.tty = tty;
        if (!tty->window_size.ws_row && !tty->window_size.ws_col) {
            tty->window_size.ws_row = static_cast<u16>(vc->rows);
            tty->window_size.ws_col = static_cast<u16>(vc->cols);
        }
        if (vc->utf)
            tty->termios.c_iflag |= IUTF8;
        else
            tty->termios.c_iflag &= ~IUTF8;
    }
    console_unlock();
    return ret;
}

int con_open(tty_struct*, file*) { return 0; }
void con_close(tty_struct*, file*) {}

void con_shutdown(tty_struct* tty) {
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    BUG_ON(!vc);
    console_lock();
    vc->port.tty = nullptr;
    console_unlock();
}

void con_flush_chars(tty_struct* tty) {
    if (in_interrupt()) return;
    console_lock();
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    if (vc) set_cursor(vc);
    console_unlock();
}

int con_write(tty_struct* tty, const u8* buf, int count) {
    if (in_interrupt()) return count;
    int retval = do_con_write(tty, buf, count);
    con_flush_chars(tty);
    return retval;
}

int con_put_char(tty_struct* tty, u8 ch) {
    if (in_interrupt()) return 0;
    return do_con_write(tty, &ch, 1);
}

int con_write_room(tty_struct* tty) { return tty->stopped ? 0 : 32768; }
int con_chars_in_buffer(tty_struct*) { return 0; }
void con_throttle(tty_struct*) {}
void con_unthrottle(tty_struct* tty) {
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    if (vc) wake_up_interruptible(&vc->paste_wait);
}
void con_stop(tty_struct* tty) {
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    if (vc && vc_cons_allocated(vc->num)) vt_kbd_con_stop(vc->num);
}

void con_start(tty_struct* tty) {
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    if (vc && vc_cons_allocated(vc->num)) vt_kbd_con_start(vc->num);
}

int vt_resize(tty_struct* tty, winsize* ws) {
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    console_lock();
    int ret = vc_do_resize(tty, vc, ws->ws_col, ws->ws_row);
    console_unlock();
    return ret;
}

const tty_ops con_ops = {
    .install = con_install,
    .open = con_open,
    .close = con_close,
    .shutdown = con_shutdown,
    .write = con_write,
    .put_char = con_put_char,
    .flush_chars = con_flush_chars,
    .write_room = con_write_room,
    .chars_in_buffer = con_chars_in_buffer,
    .ioctl = vt_ioctl,
    .throttle = con_throttle,
    .unthrottle = con_unthrottle,
    .stop = con_stop,
    .start = con_start,
    .resize = vt_resize,
};

// ---- start-up ----

int con_init() {
    console_lock();
    const char* display_desc = conswitchp ? conswitchp->startup() : nullptr;
    if (!display_desc) {
        fg_console = 0;
        console_unlock();
        return 0;
    }
    con_driver_enter_default(display_desc);
    // Console 0 is made before the allocator may sleep.
    auto* vc = static_cast<vc_state*>(kzalloc(sizeof(vc_state), GFP_ATOMIC));
    if (vc) {
        vc_cons[0].d = vc;
        tty_port_init(&vc->port);
        visual_init(vc, 0, 1);
        vc->screenbuf = static_cast<u16*>(kzalloc(vc->screenbuf_size, GFP_ATOMIC));
        if (!vc->screenbuf) {
            kfree(vc);
            vc_cons[0].d = nullptr;
            vc = nullptr;
        }
    }
    if (!vc) {
        // Without console 0 there are no virtual consoles; the serial
        // console carries on.
        console_unlock();
        pr_err("vt: no memory for the first console\n");
        return 0;
    }
    vc_init(vc, vc->rows, vc->cols, !vc->sw->save_screen);
    fg_console = 0;
    master_display_fg = vc;
    set_origin(vc);
    if (vc->sw->save_screen) vc->sw->save_screen(vc);
    gotoxy(vc, static_cast<int>(vc->x), static_cast<int>(vc->y));
    csi_J(vc, 0);
    redraw_screen(vc, 0);
    pr_info("Console: %s %s %dx%d\n", vc->can_do_color ? "colour" : "mono", display_desc, vc->cols, vc->rows);
    console_unlock();
    return 0;
}
console_initcall(con_init);

long active_show(device*, device_attr*, char* buf) { return scnprintf(buf, PAGE_SIZE, "tty%d\n", fg_console + 1); }
device_attr dev_attr_active_vt = {{"active", 0444}, active_show, nullptr};

}  // namespace

extern "C" class_* tty_class;

void vty_init(const file_operations* console_fops) {
    cdev_init(&vc0_cdev, console_fops);
    if (cdev_add(&vc0_cdev, MKDEV(VT_TTY_MAJOR, 0), 1) || register_chrdev_region(MKDEV(VT_TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
        panic("Couldn't register /dev/tty0 driver\n");
    tty0dev = tty_class ? device_create(tty_class, nullptr, MKDEV(VT_TTY_MAJOR, 0), nullptr, "tty0") : nullptr;
    if (!IS_ERR_OR_NULL(tty0dev) && device_create_file(tty0dev, &dev_attr_active_vt) < 0)
        pr_warn("vt: cannot create the active attribute of tty0\n");
    vcs_init();
    console_driver = __tty_alloc_driver(MAX_NR_CONSOLES, nullptr, TTYDF_RESET_TERMIOS | TTYDF_REAL_RAW);
    if (IS_ERR_OR_NULL(console_driver)) panic("Couldn't allocate console driver\n");
    console_driver->name = "tty";
    console_driver->number_base = 1;
    console_driver->major = VT_TTY_MAJOR;
    console_driver->first_minor = 1;
    console_driver->type = TTYKIND_CONSOLE;
    console_driver->initial_termios = tty_std_termios;
    if (default_utf8) console_driver->initial_termios.c_iflag |= IUTF8;
    tty_set_operations(console_driver, &con_ops);
    if (tty_register_driver(console_driver)) panic("Couldn't register console driver\n");
    if (kbd_init()) pr_warn("vt: the console keyboard could not register\n");
    console_lock();
    // Console 0 was made before the allocator could give it a map.
    console_map_init();
    vt_start_blank_timer();
    console_unlock();
}

bool vc_is_sel(unsigned console) { return sel_cons && sel_cons->num == console; }

void vt_active_changed() {
    if (!IS_ERR_OR_NULL(tty0dev)) sysfs_notify(&tty0dev->kobj, nullptr, "active");
}

void clear_buffer_attributes(vc_state* vc) {
    u16* p = reinterpret_cast<u16*>(vc->origin);
    unsigned mask = vc->hi_font_mask ? 0x1ff : 0xff;
    for (unsigned count = vc->screenbuf_size / 2; count--; p++)
        *p = static_cast<u16>((*p & mask) | (vc->erase_char & ~mask));
}

vc_state* vc_deallocate(unsigned currcons) {
    WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
    if (!vc_cons_allocated(currcons)) return nullptr;
    vc_state* vc = vc_cons[currcons].d;
    vt_notify(VTN_DEALLOCATE, vc, 0);
    vcs_remove_sysfs(static_cast<int>(currcons));
    vc->sw->deinit(vc);
    put_pid(vc->switch_owner);
    vc->switch_owner = nullptr;
    module_put(vc->sw->owner);
    kfree(vc->screenbuf);
    con_free_unimap(vc);
    vc_cons[currcons].d = nullptr;
    return vc;
}

EXPORT_SYMBOL(vc_resize);
