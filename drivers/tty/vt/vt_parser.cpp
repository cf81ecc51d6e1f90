// The terminal emulator's parser: C0 controls, ESC and CSI sequences with
// up to 16 parameters (DEC private modes, graphic rendition with 256-colour
// and direct-colour forms), the console's own commands, palette sequences,
// the answers sent back as input, and the reset state of a console.
#include <ulvek/console.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

namespace {

void cursor_report(vc_state* vc, tty_struct* tty) {
    char buf[40];
    snprintf(buf, sizeof(buf), "\033[%d;%dR", vc->y + (vc->decom ? 1 - vc->top : 1), vc->x + 1);
    respond_string(buf, tty->port);
}

void set_translate(vc_state* vc, unsigned map) { vc->translate = vt_translation(vc, map); }

void bs(vc_state* vc) {
    if (!vc->x) return;
    vc->pos -= 2;
    vc->x--;
    vc->need_wrap = 0;
    vt_notify(VTN_WRITE, vc, '\b');
}

void del(vc_state*) {}

void erase_cells(vc_state* vc, u16* start, unsigned count) {
    fill_cells(start, vc->erase_char, count);
    if (con_should_update(vc)) do_update_region(vc, reinterpret_cast<unsigned long>(start), static_cast<int>(count));
    vc->need_wrap = 0;
}

void csi_K(vc_state* vc, int vpar) {
    u16* start = reinterpret_cast<u16*>(vc->pos);
    unsigned count;
    switch (vpar) {
    case 0:
        count = vc->cols - vc->x;
        break;
    case 1:
        start -= vc->x;
        count = vc->x + 1;
        break;
    case 2:
        start -= vc->x;
        count = vc->cols;
        break;
    default: return;
    }
    erase_cells(vc, start, count);
}

void csi_X(vc_state* vc, unsigned vpar) {
    if (!vpar) vpar++;
    unsigned count = vpar > vc->cols - vc->x ? vc->cols - vc->x : vpar;
    fill_cells(reinterpret_cast<u16*>(vc->pos), vc->erase_char, count);
    if (con_should_update(vc)) vc->sw->clear(vc, static_cast<int>(vc->y), static_cast<int>(vc->x), 1, static_cast<int>(count));
    vc->need_wrap = 0;
}

void default_attr(vc_state* vc) {
    vc->intensity = 1;
    vc->italic = 0;
    vc->underline = 0;
    vc->reverse = 0;
    vc->blink = 0;
    vc->color = vc->def_color;
}

struct rgb {
    u8 r, g, b;
};

rgb rgb_from_256(unsigned i) {
    rgb c;
    if (i < 8) {
        c.r = i & 1 ? 0xaa : 0x00;
        c.g = i & 2 ? 0xaa : 0x00;
        c.b = i & 4 ? 0xaa : 0x00;
    } else if (i < 16) {
        c.r = i & 1 ? 0xff : 0x55;
        c.g = i & 2 ? 0xff : 0x55;
        c.b = i & 4 ? 0xff : 0x55;
    } else if (i < 232) {
        c.r = static_cast<u8>((i - 16) / 36 * 85 / 2);
        c.g = static_cast<u8>((i - 16) / 6 % 6 * 85 / 2);
        c.b = static_cast<u8>((i - 16) % 6 * 85 / 2);
    } else {
        c.r = c.g = c.b = static_cast<u8>(i * 10 - 2312);
    }
    return c;
}

void rgb_foreground(vc_state* vc, rgb c) {
    u8 max = c.r > c.g ? c.r : c.g;
    if (c.b > max) max = c.b;
    u8 hue = static_cast<u8>((c.r > max / 2 ? 4 : 0) | (c.g > max / 2 ? 2 : 0) | (c.b > max / 2 ? 1 : 0));
    if (hue == 7 && max <= 0x55) {
        hue = 0;
        vc->intensity = 2;
    } else if (max > 0xaa) {
        vc->intensity = 2;
    } else {
        vc->intensity = 1;
    }
    vc->color = static_cast<u8>((vc->color & 0xf0) | hue);
}

void rgb_background(vc_state* vc, rgb c) {
    vc->color = static_cast<u8>((vc->color & 0x0f) | (c.r & 0x80) >> 1 | (c.g & 0x80) >> 2 | (c.b & 0x80) >> 3);
}

// Extended colours at parameter i; returns the index of the last one used.
unsigned vc_t416_color(vc_state* vc, unsigned i, void (*set_color)(vc_state*, rgb)) {
    i++;
    if (i > vc->npar) return i;
    if (vc->par[i] == 5 && i + 1 <= vc->npar) {
        i++;
        set_color(vc, rgb_from_256(vc->par[i]));
    } else if (vc->par[i] == 2 && i + 3 <= vc->npar) {
        rgb c = {static_cast<u8>(vc->par[i + 1]), static_cast<u8>(vc->par[i + 2]), static_cast<u8>(vc->par[i + 3])};
        set_color(vc, c);
        i += 3;
    }
    return i;
}

void csi_m(vc_state* vc) {
    for (unsigned i = 0; i <= vc->npar; i++) {
        unsigned p = vc->par[i];
        switch (p) {
        case 0: default_attr(vc); break;
        case 1: vc->intensity = 2; break;
        case 2: vc->intensity = 0; break;
        case 3: vc->italic = 1; break;
        case 4: vc->underline = 1; break;
        case 5: vc->blink = 1; break;
        case 7: vc->reverse = 1; break;
        case 10:
            vc->translate = vt_translation(vc, vc->charset == 0 ? vc->g0 : vc->g1);
            vc->disp_ctrl = 0;
            vc->toggle_meta = 0;
            break;
        case 11:
            set_translate(vc, IBMPC_MAP);
            vc->disp_ctrl = 1;
            vc->toggle_meta = 0;
            break;
        case 12:
            set_translate(vc, IBMPC_MAP);
            vc->disp_ctrl = 1;
            vc->toggle_meta = 1;
            break;
        case 21:
        case 22: vc->intensity = 1; break;
        case 23: vc->italic = 0; break;
        case 24: vc->underline = 0; break;
        case 25: vc->blink = 0; break;
        case 27: vc->reverse = 0; break;
        case 38: i = vc_t416_color(vc, i, rgb_foreground); break;
        case 48: i = vc_t416_color(vc, i, rgb_background); break;
        case 39: vc->color = static_cast<u8>((vc->def_color & 0x0f) | (vc->color & 0xf0)); break;
        case 49: vc->color = static_cast<u8>((vc->def_color & 0xf0) | (vc->color & 0x0f)); break;
        default:
            if (p >= 30 && p <= 37)
                vc->color = static_cast<u8>(color_table[p - 30] | (vc->color & 0xf0));
            else if (p >= 40 && p <= 47)
                vc->color = static_cast<u8>((color_table[p - 40] << 4) | (vc->color & 0x0f));
            break;
        }
    }
    update_attr(vc);
}

void restore_cur(vc_state* vc) {
    gotoxy(vc, static_cast<int>(vc->saved_x), static_cast<int>(vc->saved_y));
    vc->intensity = vc->saved_intensity;
    vc->italic = vc->saved_italic;
    vc->underline = vc->saved_underline;
    vc->blink = vc->saved_blink;
    vc->reverse = vc->saved_reverse;
    vc->charset = vc->saved_charset;
    vc->color = vc->saved_color;
    vc->g0 = vc->saved_g0;
    vc->g1 = vc->saved_g1;
    vc->translate = vt_translation(vc, vc->charset ? vc->g1 : vc->g0);
    update_attr(vc);
    vc->need_wrap = 0;
}

void set_mode(vc_state* vc, int on_off) {
    for (unsigned i = 0; i <= vc->npar; i++) {
        if (vc->ques) {
            switch (vc->par[i]) {
            case 3: vc->deccolm = on_off; break;
            case 5:
                if (vc->decscnm != static_cast<unsigned>(on_off)) {
                    vc->decscnm = on_off;
                    invert_screen(vc, 0, static_cast<int>(vc->screenbuf_size), false);
                    update_attr(vc);
                }
                break;
            case 6:
                vc->decom = on_off;
                gotoxay(vc, 0, 0);
                break;
            case 7: vc->decawm = on_off; break;
            case 9: vc->report_mouse = on_off ? 1 : 0; break;
            case 25: vc->deccm = on_off; break;
            case 1000: vc->report_mouse = on_off ? 2 : 0; break;
            case 1:
                on_off ? vt_set_kbd_mode_bit(vc->num, VC_CKMODE) : vt_clr_kbd_mode_bit(vc->num, VC_CKMODE);
                break;
            case 8:
                on_off ? vt_set_kbd_mode_bit(vc->num, VC_REPEAT) : vt_clr_kbd_mode_bit(vc->num, VC_REPEAT);
                break;
            default: break;
            }
        } else {
            switch (vc->par[i]) {
            case 3: vc->disp_ctrl = on_off; break;
            case 4: vc->decim = on_off; break;
            case 20:
                on_off ? vt_set_kbd_mode_bit(vc->num, VC_CRLF) : vt_clr_kbd_mode_bit(vc->num, VC_CRLF);
                break;
            default: break;
            }
        }
    }
}

// A count parameter: 0 means 1, and at most what is left of the row or screen.
unsigned clamp_count(unsigned nr, unsigned limit) { return nr > limit ? limit : nr ? nr : 1; }

void csi_at(vc_state* vc, unsigned nr) { insert_char(vc, clamp_count(nr, vc->cols - vc->x)); }

void csi_L(vc_state* vc, unsigned nr) {
    scrdown(vc, vc->y, vc->bottom, static_cast<int>(clamp_count(nr, vc->rows - vc->y)));
    vc->need_wrap = 0;
}

void csi_M(vc_state* vc, unsigned nr) {
    scrup(vc, vc->y, vc->bottom, static_cast<int>(clamp_count(nr, vc->rows - vc->y)));
    vc->need_wrap = 0;
}

void csi_P(vc_state* vc, unsigned nr) {
    nr = clamp_count(nr, vc->cols - vc->x);
    u16* p = reinterpret_cast<u16*>(vc->pos);
    memmove(p, p + nr, (vc->cols - vc->x - nr) * 2);
    fill_cells(p + vc->cols - vc->x - nr, vc->erase_char, nr);
    vc->need_wrap = 0;
    if (con_should_update(vc)) do_update_region(vc, vc->pos, static_cast<int>(vc->cols - vc->x));
}

// The console's own commands (CSI n ]).
void setterm_command(vc_state* vc) {
    switch (vc->par[0]) {
    case 1:
        if (vc->can_do_color && vc->par[1] < 16) {
            vc->ul_color = color_table[vc->par[1]];
            if (vc->underline) update_attr(vc);
        }
        break;
    case 2:
        if (vc->can_do_color && vc->par[1] < 16) {
            vc->half_color = color_table[vc->par[1]];
            if (vc->intensity == 0) update_attr(vc);
        }
        break;
    case 8:
        vc->def_color = vc->attr;
        if (vc->hi_font_mask == 0x100) vc->def_color >>= 1;
        default_attr(vc);
        update_attr(vc);
        break;
    case 10: vc->bell_pitch = vc->npar >= 1 ? vc->par[1] : 750; break;
    case 11:
        if (vc->npar >= 1)
            vc->bell_duration = vc->par[1] < 2000 ? vc->par[1] : 0;
        else
            vc->bell_duration = 125;
        break;
    case 9: set_blank_interval(vc->par[1]); break;
    case 12:
        if (vc->par[1] >= 1 && vc_cons_allocated(vc->par[1] - 1)) ignore_result(set_console(static_cast<int>(vc->par[1] - 1)));
        break;
    case 13: poke_blanked_console(); break;
    case 14: set_vesa_off_interval(vc->par[1]); break;
    case 15: ignore_result(set_console(last_console)); break;
    default: break;
    }
}

void csi_command(tty_struct* tty, vc_state* vc, int c) {
    switch (c) {
    case 'h': set_mode(vc, 1); return;
    case 'l': set_mode(vc, 0); return;
    case 'c':
        if (vc->ques) {
            vc->cursor_type = vc->par[0] ? vc->par[0] | (vc->par[1] << 8) | (vc->par[2] << 16) : static_cast<unsigned>(cur_default);
            return;
        }
        break;
    case 'm':
        if (vc->ques) {
            clear_selection();
            vc->complement_mask = vc->par[0] ? static_cast<u16>(vc->par[0] << 8 | vc->par[1]) : vc->saved_complement_mask;
            return;
        }
        break;
    case 'n':
        if (!vc->ques) {
            if (vc->par[0] == 5)
                respond_string("\033[0n", tty->port);
            else if (vc->par[0] == 6)
                cursor_report(vc, tty);
        }
        return;
    }
    if (vc->ques) {
        vc->ques = 0;
        return;
    }
    unsigned n1 = vc->par[0] ? vc->par[0] : 1;
    int x = static_cast<int>(vc->x), y = static_cast<int>(vc->y);
    switch (c) {
    case 'G':
    case '`':
        if (vc->par[0]) vc->par[0]--;
        gotoxy(vc, static_cast<int>(vc->par[0]), y);
        return;
    case 'A': gotoxy(vc, x, y - static_cast<int>(n1)); return;
    case 'B':
    case 'e': gotoxy(vc, x, y + static_cast<int>(n1)); return;
    case 'C':
    case 'a': gotoxy(vc, x + static_cast<int>(n1), y); return;
    case 'D': gotoxy(vc, x - static_cast<int>(n1), y); return;
    case 'E': gotoxy(vc, 0, y + static_cast<int>(n1)); return;
    case 'F': gotoxy(vc, 0, y - static_cast<int>(n1)); return;
    case 'd':
        if (vc->par[0]) vc->par[0]--;
        gotoxay(vc, x, static_cast<int>(vc->par[0]));
        return;
    case 'H':
    case 'f':
        if (vc->par[0]) vc->par[0]--;
        if (vc->par[1]) vc->par[1]--;
        gotoxay(vc, static_cast<int>(vc->par[1]), static_cast<int>(vc->par[0]));
        return;
    case 'J': csi_J(vc, static_cast<int>(vc->par[0])); return;
    case 'K': csi_K(vc, static_cast<int>(vc->par[0])); return;
    case 'L': csi_L(vc, vc->par[0]); return;
    case 'M': csi_M(vc, vc->par[0]); return;
    case 'P': csi_P(vc, vc->par[0]); return;
    case 'c':
        if (!vc->par[0]) respond_string("\033[?6c", tty->port);
        return;
    case 'g':
        if (!vc->par[0] && vc->x < 256)
            vc->tab_stop[7 & (vc->x >> 5)] &= ~(1u << (vc->x & 31));
        else if (vc->par[0] == 3)
            memset(vc->tab_stop, 0, sizeof(vc->tab_stop));
        return;
    case 'm': csi_m(vc); return;
    case 'q':  // keyboard LEDs: 0 all off, 1 Scroll Lock, 2 Num Lock, 3 Caps Lock
        if (vc->par[0] < 4) vt_set_led_state(static_cast<int>(vc->num), vc->par[0] < 3 ? vc->par[0] : 4);
        return;
    case 'r':
        if (!vc->par[0]) vc->par[0]++;
        if (!vc->par[1]) vc->par[1] = vc->rows;
        if (vc->par[0] < vc->par[1] && vc->par[1] <= vc->rows) {
            vc->top = vc->par[0] - 1;
            vc->bottom = vc->par[1];
            gotoxay(vc, 0, 0);
        }
        return;
    case 's': save_cur(vc); return;
    case 'u': restore_cur(vc); return;
    case 'X': csi_X(vc, vc->par[0]); return;
    case '@': csi_at(vc, vc->par[0]); return;
    case ']': setterm_command(vc); return;
    default: return;
    }
}

void set_g(vc_state* vc, int c, bool g1) {
    u8 map;
    switch (c) {
    case '0': map = GRAF_MAP; break;
    case 'B': map = LAT1_MAP; break;
    case 'U': map = IBMPC_MAP; break;
    case 'K': map = USER_MAP; break;
    default: return;
    }
    (g1 ? vc->g1 : vc->g0) = map;
    if (vc->charset == static_cast<unsigned>(g1)) set_translate(vc, map);
}

bool is_hex(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
unsigned hex_value(int c) { return c > '9' ? static_cast<unsigned>((c & 0xdf) - 'A' + 10) : static_cast<unsigned>(c - '0'); }

}  // namespace

void save_cur(vc_state* vc) {
    vc->saved_x = vc->x;
    vc->saved_y = vc->y;
    vc->saved_intensity = vc->intensity;
    vc->saved_italic = vc->italic;
    vc->saved_underline = vc->underline;
    vc->saved_blink = vc->blink;
    vc->saved_reverse = vc->reverse;
    vc->saved_charset = vc->charset;
    vc->saved_color = vc->color;
    vc->saved_g0 = vc->g0;
    vc->saved_g1 = vc->g1;
}

void csi_J(vc_state* vc, int vpar) {
    u16* start;
    unsigned count;
    switch (vpar) {
    case 0:
        count = static_cast<unsigned>((vc->screen_end - vc->pos) >> 1);
        start = reinterpret_cast<u16*>(vc->pos);
        break;
    case 1:
        count = static_cast<unsigned>(((vc->pos - vc->origin) >> 1) + 1);
        start = reinterpret_cast<u16*>(vc->origin);
        break;
    case 3:
        fill_cells(vc->screenbuf, vc->erase_char, vc->screenbuf_size / 2);
        set_origin(vc);
        if (con_is_visible(vc)) redraw_screen(vc, 0);
        [[fallthrough]];
    case 2:
        count = vc->cols * vc->rows;
        start = reinterpret_cast<u16*>(vc->origin);
        break;
    default: return;
    }
    erase_cells(vc, start, count);
}

void reset_terminal(vc_state* vc, int do_clear) {
    vc->top = 0;
    vc->bottom = vc->rows;
    vc->state = ESnormal;
    vc->ques = 0;
    vc->translate = vt_translation(vc, LAT1_MAP);
    vc->g0 = LAT1_MAP;
    vc->g1 = GRAF_MAP;
    vc->charset = 0;
    vc->need_wrap = 0;
    vc->report_mouse = 0;
    vc->utf = default_utf8;
    vc->utf_count = 0;
    vc->disp_ctrl = 0;
    vc->toggle_meta = 0;
    vc->decscnm = 0;
    vc->decom = 0;
    vc->decawm = 1;
    vc->deccm = global_cursor_default & 1;
    vc->decim = 0;
    vc->cursor_type = static_cast<unsigned>(cur_default);
    vt_reset_keyboard(vc->num);
    vc->complement_mask = vc->saved_complement_mask;
    default_attr(vc);
    update_attr(vc);
    vc->tab_stop[0] = 0x01010100;
    for (unsigned i = 1; i < 8; i++) vc->tab_stop[i] = 0x01010101;
    vc->bell_pitch = 750;
    vc->bell_duration = 125;
    gotoxy(vc, 0, 0);
    save_cur(vc);
    if (do_clear) csi_J(vc, 2);
}

void do_con_trol(tty_struct* tty, vc_state* vc, int c) {
    // Controls that act in every state.
    if (vc->state == ESosc && c >= 8 && c <= 13) return;
    switch (c) {
    case 0: return;
    case 7:
        if (vc->state == ESosc)
            vc->state = ESnormal;
        else if (vc->bell_duration)
            kd_mksound(vc->bell_pitch, msecs_to_jiffies(vc->bell_duration));
        return;
    case 8: bs(vc); return;
    case 9:
        vc->pos -= vc->x << 1;
        while (vc->x < vc->cols - 1) {
            vc->x++;
            if (vc->tab_stop[7 & (vc->x >> 5)] & (1u << (vc->x & 31))) break;
        }
        vc->pos += vc->x << 1;
        vt_notify(VTN_WRITE, vc, '\t');
        return;
    case 10:
    case 11:
    case 12:
        lf(vc);
        if (vt_get_kbd_mode_bit(vc->num, VC_CRLF)) cr(vc);
        return;
    case 13: cr(vc); return;
    case 14:
        vc->charset = 1;
        set_translate(vc, vc->g1);
        vc->disp_ctrl = 1;
        return;
    case 15:
        vc->charset = 0;
        set_translate(vc, vc->g0);
        vc->disp_ctrl = 0;
        return;
    case 24:
    case 26: vc->state = ESnormal; return;
    case 27: vc->state = ESesc; return;
    case 127: del(vc); return;
    case 128 + 27: vc->state = ESsquare; return;
    }
    switch (vc->state) {
    case ESesc:
        vc->state = ESnormal;
        switch (c) {
        case '[': vc->state = ESsquare; return;
        case ']': vc->state = ESnonstd; return;
        case '%': vc->state = ESpercent; return;
        case 'E':
            cr(vc);
            lf(vc);
            return;
        case 'M': ri(vc); return;
        case 'D': lf(vc); return;
        case 'H':
            if (vc->x < 256) vc->tab_stop[7 & (vc->x >> 5)] |= (1u << (vc->x & 31));
            return;
        case 'Z': respond_string("\033[?6c", tty->port); return;
        case '7': save_cur(vc); return;
        case '8': restore_cur(vc); return;
        case '(': vc->state = ESsetG0; return;
        case ')': vc->state = ESsetG1; return;
        case '#': vc->state = EShash; return;
        case 'c': reset_terminal(vc, 1); return;
        case '>': vt_clr_kbd_mode_bit(vc->num, VC_APPLIC); return;
        case '=': vt_set_kbd_mode_bit(vc->num, VC_APPLIC); return;
        default: return;
        }
    case ESnonstd:
        if (c == 'P') {
            memset(vc->par, 0, sizeof(vc->par));
            vc->npar = 0;
            vc->state = ESpalette;
            return;
        }
        if (c == 'R') {
            reset_palette(vc);
            vc->state = ESnormal;
            return;
        }
        vc->state = (c >= '0' && c <= '9') ? ESosc : ESnormal;
        return;
    case ESpalette:
        if (is_hex(c)) {
            vc->par[vc->npar++] = hex_value(c);
            if (vc->npar == 7) {
                unsigned i = vc->par[0] * 3;
                vc->palette[i] = static_cast<u8>(16 * vc->par[1] + vc->par[2]);
                vc->palette[i + 1] = static_cast<u8>(16 * vc->par[3] + vc->par[4]);
                vc->palette[i + 2] = static_cast<u8>(16 * vc->par[5] + vc->par[6]);
                set_palette(vc);
                vc->state = ESnormal;
            }
        } else {
            vc->state = ESnormal;
        }
        return;
    case ESsquare:
        memset(vc->par, 0, sizeof(vc->par));
        vc->npar = 0;
        vc->state = ESgetpars;
        if (c == '[') {
            vc->state = ESfunckey;
            return;
        }
        vc->ques = (c == '?');
        if (vc->ques) return;
        [[fallthrough]];
    case ESgetpars:
        if (c == ';' && vc->npar < NPAR - 1) {
            vc->npar++;
            return;
        }
        if (c >= '0' && c <= '9') {
            vc->par[vc->npar] *= 10;
            vc->par[vc->npar] += static_cast<unsigned>(c - '0');
            return;
        }
        vc->state = ESnormal;
        if (c == ';') {
            vc->ques = 0;
            return;
        }
        csi_command(tty, vc, c);
        return;
    case ESpercent:
        vc->state = ESnormal;
        if (c == '@')
            vc->utf = 0;
        else if (c == 'G' || c == '8')
            vc->utf = 1;
        return;
    case ESfunckey: vc->state = ESnormal; return;
    case EShash:
        vc->state = ESnormal;
        if (c == '8') {
            vc->erase_char = static_cast<u16>((vc->erase_char & 0xff00) | 'E');
            csi_J(vc, 2);
            vc->erase_char = static_cast<u16>((vc->erase_char & 0xff00) | ' ');
            // Only a console on the display is drawn.
            if (con_should_update(vc)) do_update_region(vc, vc->origin, static_cast<int>(vc->screenbuf_size / 2));
        }
        return;
    case ESsetG0:
        set_g(vc, c, false);
        vc->state = ESnormal;
        return;
    case ESsetG1:
        set_g(vc, c, true);
        vc->state = ESnormal;
        return;
    case ESosc: return;
    default: vc->state = ESnormal; return;
    }
}
