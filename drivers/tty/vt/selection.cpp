// Copy and paste on the virtual consoles: the TIOCULVEK ioctl a console
// mouse server drives, selecting a character, word or line range of the
// visible console (shown inverted), its text kept in a kernel buffer
// (8-bit or UTF-8), pasting it into a terminal's input, the pointer cell,
// and the mouse reports an application may ask for.
#include <asm/uaccess.h>
#include <ulvek/console.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>
#include <ulvek/wait.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

namespace {

// Dispatches the selection ioctl on a leading type byte; payloads follow that byte and some
// answers overwrite it. set_selection turns coordinates into byte offsets on the foreground
// console, two bytes a cell, inverts the cells that changed and rebuilds the stored text;
// paste_selection feeds a private copy of that text to a line discipline. The range, sel_cons and
// the buffer are shared under the console lock, which the dispatcher takes around set_selection
// and sel_loadlut. Inverting a cell twice restores it, so sel_start and sel_end must describe
// exactly what is inverted on screen.
enum : u8 {
    TIOCL_SETSEL = 2,
    TIOCL_PASTESEL = 3,
    TIOCL_UNBLANKSCREEN = 4,
    TIOCL_SELLOADLUT = 5,
    TIOCL_GETSHIFTSTATE = 6,
    TIOCL_GETMOUSEREPORTING = 7,
    TIOCL_SETVESABLANK = 10,
    TIOCL_SETKMSGREDIRECT = 11,
    TIOCL_GETFGCONSOLE = 12,
    TIOCL_SCROLLCONSOLE = 13,
    TIOCL_BLANKSCREEN = 14,
    TIOCL_BLANKEDSCREEN = 15,
    TIOCL_GETKMSGREDIRECT = 17,
};
// Values 0 to 4 are compared whole, while 16 is a flag whose low four bits carry the button: 18
// reports button value 2.
enum : u16 {
    TIOCL_SELCHAR = 0,
    TIOCL_SELWORD = 1,
    TIOCL_SELLINE = 2,
    TIOCL_SELPOINTER = 3,
    TIOCL_SELCLEAR = 4,
    TIOCL_SELMOUSEREPORT = 16,
    TIOCL_SELBUTTONMASK = 15,
};

// Copied straight from user memory just after the type byte, so the layout must stay five u16 with
// no padding. Coordinates count from 1.
struct selection_request {
    u16 xs, ys, xe, ye, sel_mode;
};
static_assert(sizeof(selection_request) == 10);

// guards (console lock): everything below
constinit int sel_start = -1, sel_end;
// Outlives the highlight: clear_selection leaves it alone, and it is replaced only once a new
// allocation has succeeded.
constinit u8* sel_buffer;
constinit unsigned sel_buffer_lth;
constinit bool use_unicode;
constinit u32 inwordLut[8] = {0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE, 0, 0, 0xFF7FFFFF, 0xFF7FFFFF};

// One bit per character below 256: 'a' (97) tests bit 1 of word 3. Anything above 0xff counts as
// part of a word.
bool inword(u32 c) { return c > 0xff || ((inwordLut[c >> 5] >> (c & 31)) & 1); }
bool isspace(u32 c) { return c == ' '; }
// True for the first or last cell of a row: with 160-byte rows, offsets 0, 158 and 160 are edges.
bool atedge(int p, unsigned row_bytes) { return !(p % row_bytes) || !((p + 2) % row_bytes); }

// Reads through sel_cons and use_unicode, so set_selection must set both before its first call.
u32 sel_pos(int offset) {
    return inverse_translate(sel_cons, screen_glyph(sel_cons, offset), use_unicode);
}

// Both ends are inclusive cell offsets, hence the + 2: highlight(22, 30) inverts 10 bytes, five
// cells.
void highlight(int s, int e) { invert_screen(sel_cons, s, e - s + 2, true); }

// Writes at most three bytes, which is what set_selection reserves per cell. U+00E9 becomes C3 A9.
unsigned store_utf8(u32 c, u8* p) {
    if (c < 0x80) {
        p[0] = static_cast<u8>(c);
        return 1;
    }
    if (c < 0x800) {
        p[0] = static_cast<u8>(0xc0 | (c >> 6));
        p[1] = static_cast<u8>(0x80 | (c & 0x3f));
        return 2;
    }
    p[0] = static_cast<u8>(0xe0 | ((c >> 12) & 0x0f));
    p[1] = static_cast<u8>(0x80 | ((c >> 6) & 0x3f));
    p[2] = static_cast<u8>(0x80 | (c & 0x3f));
    return 3;
}

// Each value is sent as a printable character offset by 32, with positions counted from 1 again:
// column 0 is sent as '!' (33).
void mouse_report(tty_struct* tty, int butt, int mrx, int mry) {
    char buf[] = {'\033', '[', 'M', static_cast<char>(' ' + butt), static_cast<char>('!' + mrx),
                  static_cast<char>('!' + mry), 0};
    respond_string(buf, tty->port);
}

int set_selection(const selection_request* user, tty_struct* tty) {
    vc_state* vc = vc_cons[fg_console].d;
    poke_blanked_console();
    selection_request r;
    if (copy_from_user(&r, user, sizeof(r))) return -EFAULT;
    // Converts to counting from 0 and clamps. With 80 columns max is 79: 1 gives 0 and 200 gives
    // 79, while 0 wraps to 65535 and so also gives 79.
    auto limit = [](u16 v, unsigned max) { return static_cast<unsigned>(static_cast<u16>(v - 1)) < max ? static_cast<u16>(v - 1) : static_cast<u16>(max); };
    unsigned xs = limit(r.xs, vc->cols - 1), ys = limit(r.ys, vc->rows - 1);
    unsigned xe = limit(r.xe, vc->cols - 1), ye = limit(r.ye, vc->rows - 1);
    int ps = static_cast<int>(ys * vc->row_bytes + (xs << 1));
    int pe = static_cast<int>(ye * vc->row_bytes + (xe << 1));
    if (r.sel_mode == TIOCL_SELCLEAR) {
        clear_selection();
        return 0;
    }
    // If the application has not asked for reports, a report request falls through to the switch
    // and ends in -EINVAL.
    if (vc->report_mouse && (r.sel_mode & TIOCL_SELMOUSEREPORT)) {
        mouse_report(tty, r.sel_mode & TIOCL_SELBUTTONMASK, static_cast<int>(xs), static_cast<int>(ys));
        return 0;
    }
    if (ps > pe) {
        int tmp = ps;
        ps = pe;
        pe = tmp;
    }
    // The old highlight must be undone while sel_cons still names the console it was drawn on.
    if (sel_cons != vc) {
        clear_selection();
        sel_cons = vc;
    }
    use_unicode = vt_do_kdgkbmode(fg_console) == 3;  // K_UNICODE
    const int row_bytes = static_cast<int>(vc->row_bytes);
    int new_sel_start, new_sel_end;
    switch (r.sel_mode) {
    case TIOCL_SELCHAR:
        new_sel_start = ps;
        new_sel_end = pe;
        break;
    // Grows both ends over cells of the same kind, blanks or word characters, and stops at the
    // row's edge. A character that is neither selects just itself, because the loops break at
    // once.
    case TIOCL_SELWORD: {
        bool spc = isspace(sel_pos(ps));
        for (new_sel_start = ps;; ps -= 2) {
            if ((spc && !isspace(sel_pos(ps))) || (!spc && !inword(sel_pos(ps)))) break;
            new_sel_start = ps;
            if (!(ps % row_bytes)) break;
        }
        spc = isspace(sel_pos(pe));
        for (new_sel_end = pe;; pe += 2) {
            if ((spc && !isspace(sel_pos(pe))) || (!spc && !inword(sel_pos(pe)))) break;
            new_sel_end = pe;
            if (!((pe + 2) % row_bytes)) break;
        }
        break;
    }
    case TIOCL_SELLINE:
        new_sel_start = ps - ps % row_bytes;
        // With 160-byte rows, an end at 170 becomes 170 + 160 - 10 - 2 = 318, the last cell of the
        // second row.
        new_sel_end = pe + row_bytes - pe % row_bytes - 2;
        break;
    case TIOCL_SELPOINTER: complement_pos(sel_cons, pe); return 0;
    default: return -EINVAL;
    }
    complement_pos(sel_cons, -1);
    // A selection ending in trailing blanks takes the rest of the row.
    if (new_sel_end > new_sel_start && !atedge(new_sel_end, vc->row_bytes) && isspace(sel_pos(new_sel_end))) {
        // Stops at the first non-blank or at the last cell of the row; the end moves only if that
        // cell is blank too, so text further along the row is never pulled in.
        for (pe = new_sel_end + 2;; pe += 2)
            if (!isspace(sel_pos(pe)) || atedge(pe, vc->row_bytes)) break;
        if (isspace(sel_pos(pe))) new_sel_end = pe;
    }
    // When one end is unchanged, only the difference is inverted: going from 10..20 to 10..30
    // inverts 22..30. Inverting the whole new range would turn the shared cells back to normal.
    if (sel_start == -1) {
        highlight(new_sel_start, new_sel_end);
    } else if (new_sel_start == sel_start) {
        if (new_sel_end == sel_end) return 0;
        if (new_sel_end > sel_end)
            highlight(sel_end + 2, new_sel_end);
        else
            highlight(new_sel_end + 2, sel_end);
    } else if (new_sel_end == sel_end) {
        if (new_sel_start < sel_start)
            highlight(new_sel_start, sel_start - 2);
        else
            highlight(sel_start, new_sel_start - 2);
    } else {
        clear_selection();
        highlight(new_sel_start, new_sel_end);
    }
    sel_start = new_sel_start;
    sel_end = new_sel_end;

    unsigned multiplier = use_unicode ? 3 : 1;
    auto* bp = static_cast<u8*>(kmalloc((static_cast<unsigned>(sel_end - sel_start) / 2 + 1) * multiplier, GFP_KERNEL));
    if (!bp) {
        pr_warn("selection: kmalloc() failed\n");
        // The highlight goes, but the previous text stays in the buffer and can still be pasted.
        clear_selection();
        return -ENOMEM;
    }
    kfree(sel_buffer);
    sel_buffer = bp;
    u8* obp = bp;
    for (int i = sel_start; i <= sel_end; i += 2) {
        u32 c = sel_pos(i);
        if (use_unicode)
            bp += store_utf8(c, bp);
        else
            *bp++ = static_cast<u8>(c);
        // obp marks the end of the last non-blank in this row, so the row's trailing blanks can be
        // cut off.
        if (!isspace(c)) obp = bp;
        if (!((i + 2) % row_bytes)) {
            // Trailing blanks of a row end in a carriage return.
            if (obp != bp) {
                // The carriage return takes the place of at least one dropped blank, so it needs
                // no extra room: "ab" and 78 blanks store three bytes. A row filled to its last
                // cell gets none and runs on into the next.
                bp = obp;
                *bp++ = '\r';
            }
            obp = bp;
        }
    }
    sel_buffer_lth = static_cast<unsigned>(bp - sel_buffer);
    return 0;
}

int sel_loadlut(const u8* arg) {
    u32 tmp[8];
    // Goes through a temporary so that a fault halfway leaves the table as it was.
    if (copy_from_user(tmp, arg + 4, sizeof(tmp))) return -EFAULT;
    memcpy(inwordLut, tmp, sizeof(tmp));
    return 0;
}

// Pastes a copy taken under the console lock: a new selection may free
// the buffer while the paste sleeps on a throttled terminal.
int paste_selection(tty_struct* tty) {
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    console_lock();
    poke_blanked_console();
    unsigned len = sel_buffer_lth;
    u8* copy = sel_buffer && len ? static_cast<u8*>(kmalloc(len, GFP_KERNEL)) : nullptr;
    if (copy) memcpy(copy, sel_buffer, len);
    console_unlock();
    if (!copy) return sel_buffer && len ? -ENOMEM : 0;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld) {
        kfree(copy);
        return -EIO;
    }
    int ret = 0;
    tty_buffer_lock_exclusive(&vc->port);
    {
        waitqueue_entry wait;
        init_waitqueue_entry(&wait, current);
        add_wait_queue(&vc->paste_wait, &wait);
        unsigned pasted = 0;
        while (pasted < len) {
            // The state is set before the throttle test, so a wakeup arriving between the test and
            // schedule() makes the task runnable again instead of being lost.
            set_current_state(TASK_INTERRUPTIBLE);
            // An interrupted paste returns -EINTR even if part of the text has already been
            // delivered.
            if (signal_pending(current)) {
                ret = -EINTR;
                break;
            }
            if (test_bit(TTYST_THROTTLED, &tty->flags)) {
                schedule();
                continue;
            }
            __set_current_state(TASK_RUNNING);
            int count;
            // This variant returns how much it took, so the rest is offered again; the other
            // returns nothing and must be limited to receive_space beforehand.
            if (ld->ops->receive_buf2) {
                count = ld->ops->receive_buf2(tty, copy + pasted, nullptr, static_cast<int>(len - pasted));
            } else {
                count = static_cast<int>(len - pasted < tty->receive_space ? len - pasted : tty->receive_space);
                if (count) ld->ops->receive_buf(tty, copy + pasted, nullptr, count);
            }
            pasted += static_cast<unsigned>(count);
        }
        remove_wait_queue(&vc->paste_wait, &wait);
        __set_current_state(TASK_RUNNING);
    }
    tty_buffer_unlock_exclusive(&vc->port);
    tty_ldisc_deref(ld);
    kfree(copy);
    return ret;
}

}  // namespace

// Inverts the range a second time to restore it. With sel_start at -1 nothing is inverted, so
// repeated calls do no harm to the screen.
void clear_selection() {
    complement_pos(sel_cons, -1);
    if (sel_start != -1) {
        highlight(sel_start, sel_end);
        sel_start = -1;
    }
}

int tioculvek(tty_struct* tty, unsigned long arg) {
    tty_struct* own = get_current_tty();
    bool mine = own == tty;
    // The reference can go at once, since the pointer was only compared.
    tty_kref_put(own);
    if (!mine && !capable(CAP_SYS_ADMIN)) return -EPERM;
    auto* p = reinterpret_cast<u8*>(arg);
    u8 type;
    if (get_user(type, p)) return -EFAULT;
    int ret = 0;
    switch (type) {
    case TIOCL_SETSEL:
        console_lock();
        ret = set_selection(reinterpret_cast<const selection_request*>(p + 1), tty);
        console_unlock();
        return ret;
    case TIOCL_PASTESEL: return paste_selection(tty);
    case TIOCL_UNBLANKSCREEN:
        console_lock();
        unblank_screen();
        console_unlock();
        return 0;
    case TIOCL_SELLOADLUT:
        console_lock();
        ret = sel_loadlut(p);
        console_unlock();
        return ret;
    case TIOCL_GETSHIFTSTATE: return put_user(static_cast<u8>(vt_get_shift_state()), p) ? -EFAULT : 0;
    case TIOCL_GETMOUSEREPORTING: {
        console_lock();
        u8 data = static_cast<u8>(vc_cons[fg_console].d->report_mouse);
        console_unlock();
        return put_user(data, p) ? -EFAULT : 0;
    }
    case TIOCL_SETVESABLANK: {
        u8 mode;
        console_lock();
        if (get_user(mode, p + 1))
            ret = -EFAULT;
        else
            vesa_blank_mode = mode <= 3 ? mode : 0;
        console_unlock();
        return ret;
    }
    case TIOCL_SETKMSGREDIRECT: {
        // Needed even on the caller's own terminal, which the check above lets through.
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        u8 target;
        // Kernel messages never go to a virtual console here.
        return get_user(target, p + 1) ? -EFAULT : 0;
    }
    case TIOCL_GETFGCONSOLE: return fg_console;
    case TIOCL_SCROLLCONSOLE: {
        s32 lines;
        // The count sits at offset 4, not directly behind the type byte.
        if (copy_from_user(&lines, p + 4, sizeof(lines))) return -EFAULT;
        console_lock();
        scrollfront(vc_cons[fg_console].d, lines);
        console_unlock();
        return 0;
    }
    case TIOCL_BLANKSCREEN:
        console_lock();
        ignore_poke = 1;
        do_blank_screen(0);
        console_unlock();
        return 0;
    // Returned as the ioctl's result: 0 when not blanked, otherwise the console's index plus one,
    // so console 0 is told apart.
    case TIOCL_BLANKEDSCREEN: return console_blanked;
    case TIOCL_GETKMSGREDIRECT: return put_user(static_cast<u8>(0), p) ? -EFAULT : 0;
    }
    return -EINVAL;
}
