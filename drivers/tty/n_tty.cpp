// N_TTY, the standard line discipline: canonical line editing, echo,
// signal characters, software flow control and output processing.
//
// The read buffer is one ring of N_TTY_BUF_SIZE bytes with free-running
// indices: read_tail (next byte a reader takes), canon_head (end of the
// last complete line) and read_head (next free byte). A set bit in
// `eol` marks the byte that ends a line; an end-of-file ends a line with a
// marker byte that readers never see.
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/bitmap.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/bug.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/poll.h>
#include <ulvek/ratelimit.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>
#include <ulvek/vmalloc.h>
#include <uapi/ulvek/fcntl.h>

#include "tty_internal.h"

struct n_tty_data {
    mutex lock;       // guards: everything below; taken by receive, read, write and settings changes
    mutex read_lock;  // serialises readers
    u8 read_buf[N_TTY_BUF_SIZE];
    unsigned long eol[N_TTY_BUF_SIZE / BITS_PER_LONG];
    unsigned read_head, canon_head, read_tail;
    unsigned line_begin;    // where the line now being read began
    bool push_pending;      // the next line end closes bytes pushed by a switch to canonical mode
    unsigned column;        // output column, for tab and erase echo
    unsigned canon_column;  // column where the current input line began
    bool lnext;             // the next character is taken literally
    bool erasing;           // inside an ECHOPRT "\...": erased characters shown
    // Echoes made while output is stopped wait here until it restarts.
    u8 echo_buf[256];
    unsigned echo_len;
    // Raw-mode sleepers are woken once this many bytes are readable: VMIN
    // or 1 while a reader or poller waits, the reader's minimum once the
    // last one leaves, 1 or the ring's size as SIGIO is switched on or off.
    int wake_threshold;
    // Overruns are counted and reported at most once a second.
    int overrun_count;
    unsigned long overrun_stamp;
    // The flip-buffer work stopped on a full ring: a reader restarts it.
    bool rx_stalled;
};

constexpr int kSigInt = TTY_SIGINT, kSigQuit = TTY_SIGQUIT, kSigTstp = TTY_SIGTSTP;

namespace {

constexpr unsigned kMask = N_TTY_BUF_SIZE - 1;

unsigned char_index(unsigned i) { return i & kMask; }
u8 read_at(const n_tty_data* ld, unsigned i) { return ld->read_buf[char_index(i)]; }

bool is_control(u8 c) { return c < 0x20 || c == 0x7f; }

// A UTF-8 continuation byte takes no column of its own (while IUTF8 is on).
bool is_continuation(const tty_struct* tty, u8 c) { return (tty->termios.c_iflag & IUTF8) && (c & 0xc0) == 0x80; }

// Lines are edited here and read a line at a time, unless the peer edits
// them (EXTPROC: a pseudo-terminal's remote end does the processing).
bool canon_read(const tty_struct* tty) { return (tty->termios.c_lflag & (ICANON | EXTPROC)) == ICANON; }

// ---------------------------------------------------------------- output

// Writes raw bytes to the driver; false when it has no room for all.
bool driver_put(tty_struct* tty, const u8* s, int n) {
    if (tty->ops->write_room && tty->ops->write_room(tty) < n) return false;
    return tty->ops->write(tty, s, n) == n;
}

// One character through the output flags; false when the driver is full
// (nothing of the character was sent then).
bool do_output_char(tty_struct* tty, u8 c) {
    n_tty_data* ld = tty->ldisc_data;
    const tcflag_t o = tty->termios.c_oflag;
    if (!(o & OPOST)) return driver_put(tty, &c, 1);
    switch (c) {
    case '\n':
        if (o & ONLRET) ld->column = 0;
        if (o & ONLCR) {
            if (!driver_put(tty, reinterpret_cast<const u8*>("\r\n"), 2)) return false;
            ld->column = ld->canon_column = 0;
            return true;
        }
        ld->canon_column = ld->column;
        return driver_put(tty, &c, 1);
    case '\r':
        // Where the carriage goes, the next input line's echo starts.
        if ((o & ONOCR) && ld->column == 0) return true;
        if (o & OCRNL) {
            c = '\n';
            if (o & ONLRET) ld->column = ld->canon_column = 0;
        } else {
            ld->column = ld->canon_column = 0;
        }
        return driver_put(tty, &c, 1);
    case '\t': {
        unsigned spaces = 8 - (ld->column & 7);
        if ((o & TABDLY) == XTABS) {
            if (!driver_put(tty, reinterpret_cast<const u8*>("        "), spaces)) return false;
            ld->column += spaces;
            return true;
        }
        if (!driver_put(tty, &c, 1)) return false;
        ld->column += spaces;
        return true;
    }
    case '\b':
        if (!driver_put(tty, &c, 1)) return false;
        if (ld->column > 0) ld->column--;
        return true;
    default:
        if (o & OLCUC) c = static_cast<u8>(toupper(c));
        if (!driver_put(tty, &c, 1)) return false;
        if (!is_control(c) && !is_continuation(tty, c)) ld->column++;
        return true;
    }
}

// The bytes up to the first that needs processing go to the driver in one
// write (the columns follow them); what the driver took, or its error.
int process_output_block(tty_struct* tty, const u8* buf, size_t nr) {
    n_tty_data* ld = tty->ldisc_data;
    int space = tty_write_room(tty);
    if (space <= 0) return 0;
    if (nr > static_cast<size_t>(space)) nr = static_cast<size_t>(space);
    const tcflag_t o = tty->termios.c_oflag;
    size_t i = 0;
    for (; i < nr; i++) {
        u8 c = buf[i];
        if (c == '\n') {
            if (o & ONLRET) ld->column = 0;
            if (o & ONLCR) break;
            ld->canon_column = ld->column;
        } else if (c == '\r') {
            if (((o & ONOCR) && ld->column == 0) || (o & OCRNL)) break;
            ld->column = ld->canon_column = 0;
        } else if (c == '\t') {
            break;
        } else if (c == '\b') {
            if (ld->column > 0) ld->column--;
        } else if (!is_control(c)) {
            if (o & OLCUC) break;
            if (!is_continuation(tty, c)) ld->column++;
        }
    }
    return i ? tty->ops->write(tty, buf, static_cast<int>(i)) : 0;
}

// Echo is output at once, or held while output is stopped or the driver
// is full (and behind what is already held, to keep its order). Held echo
// is bytes and operations: a byte other than kEchoEscape is output as it
// is; kEchoEscape opens an operation whose effect depends on the column
// when it is output, so that held echo comes out as if it had gone at once.
constexpr u8 kEchoEscape = 0xff;          // kEchoEscape kEchoEscape: a 0xFF byte
constexpr u8 kEchoMoveBack = 0x80;        // one column back, nothing output
constexpr u8 kEchoSetCanonColumn = 0x81;  // the input line's echo starts here
constexpr u8 kEchoEraseTab = 0x82;        // then n: back over a tab (below)
                                          // any other c: control c as "^X"

constexpr char kBackspaces[] = "\b\b\b\b\b\b\b\b";

// Outputs the echo item at p; its length, or 0 when the driver has no room.
unsigned output_echo(tty_struct* tty, const u8* p) {
    n_tty_data* ld = tty->ldisc_data;
    if (p[0] != kEchoEscape) return do_output_char(tty, p[0]) ? 1 : 0;
    switch (p[1]) {
    case kEchoEscape:
        if (!driver_put(tty, p, 1)) return 0;
        ld->column++;
        return 2;
    case kEchoMoveBack:
        if (ld->column > 0) ld->column--;
        return 2;
    case kEchoSetCanonColumn:
        ld->canon_column = ld->column;
        return 2;
    case kEchoEraseTab: {
        // n's low bits: columns after the line's start (or, with bit 7, after
        // an earlier tab) up to the tab; the tab filled up to the next stop.
        const unsigned from = (p[2] & 0x80) ? 0 : ld->canon_column;
        const unsigned back = 8 - (((p[2] & 7) + from) & 7);
        if (!driver_put(tty, reinterpret_cast<const u8*>(kBackspaces), static_cast<int>(back))) return 0;
        ld->column = ld->column > back ? ld->column - back : 0;
        return 3;
    }
    default: {
        const u8 caret[2] = {'^', static_cast<u8>(p[1] ^ 0x40)};
        if (!driver_put(tty, caret, 2)) return 0;
        ld->column += 2;
        return 2;
    }
    }
}

// When more echo than the holding buffer takes is pending, the newest is
// dropped: input is never held up by its echo.
void echo_item(tty_struct* tty, const u8* item, unsigned n) {
    n_tty_data* ld = tty->ldisc_data;
    if (!tty->stopped && !ld->echo_len && output_echo(tty, item)) return;
    if (ld->echo_len + n > sizeof(ld->echo_buf)) return;
    memcpy(ld->echo_buf + ld->echo_len, item, n);
    ld->echo_len += n;
}

void echo_op(tty_struct* tty, u8 op) {
    const u8 item[2] = {kEchoEscape, op};
    echo_item(tty, item, 2);
}

void echo_raw(tty_struct* tty, const char* s, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        const u8 c = static_cast<u8>(s[i]);
        if (c == kEchoEscape)
            echo_op(tty, kEchoEscape);
        else
            echo_item(tty, &c, 1);
    }
}

void flush_echoes(tty_struct* tty);

// Output restarts (^Q, IXANY, a signal character): held echoes go out.
void restart_output(tty_struct* tty) {
    start_tty(tty);
    if (!tty->stopped) flush_echoes(tty);
}

// Held echo goes out as far as the driver takes it; the rest stays.
void flush_echoes(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    const unsigned n = ld->echo_len;
    unsigned i = 0;
    while (i < n) {
        const unsigned used = output_echo(tty, ld->echo_buf + i);
        if (!used) break;
        i += used;
    }
    memmove(ld->echo_buf, ld->echo_buf + i, n - i);
    ld->echo_len = n - i;
}

bool ctl_echoed(tty_struct* tty, u8 c) { return (tty->termios.c_lflag & ECHOCTL) && is_control(c) && c != '\t'; }

void echo_char(tty_struct* tty, u8 c) {
    if (ctl_echoed(tty, c))
        echo_op(tty, c);
    else
        echo_raw(tty, reinterpret_cast<const char*>(&c), 1);
}

// The first character of an input line: its echo column is where erasing
// a tab counts from.
void echo_line_start(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    if (ld->canon_head == ld->read_head) echo_op(tty, kEchoSetCanonColumn);
}

void finish_erasing(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    if (ld->erasing) {
        echo_raw(tty, "/", 1);
        ld->erasing = false;
    }
}

// ---------------------------------------------------------------- input

bool buffer_full(n_tty_data* ld) { return ld->read_head - ld->read_tail >= N_TTY_BUF_SIZE - 1; }

void put_read(n_tty_data* ld, u8 c) {
    ld->read_buf[char_index(ld->read_head)] = c;
    clear_bit(char_index(ld->read_head), ld->eol);
    ld->read_head++;
}

void end_line(tty_struct* tty, u8 c) {
    n_tty_data* ld = tty->ldisc_data;
    // Never past the ring: a full ring keeps what it holds.
    if (ld->read_head - ld->read_tail >= N_TTY_BUF_SIZE) return;
    ld->read_buf[char_index(ld->read_head)] = c;
    set_bit(char_index(ld->read_head), ld->eol);
    ld->read_head++;
    ld->canon_head = ld->read_head;
    wake_up_interruptible(&tty->read_wait);
}

void reset_buffer(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    ld->read_head = ld->canon_head = ld->read_tail = ld->line_begin = 0;
    ld->lnext = ld->erasing = ld->push_pending = false;
    ld->echo_len = 0;  // echo of input that is gone goes too
}

bool is_word_char(u8 c) { return isalnum(c) || c == '_'; }

enum class erase_kind { one_char, word, line };

void eraser(tty_struct* tty, u8 c) {
    n_tty_data* ld = tty->ldisc_data;
    const ktermios& t = tty->termios;
    const tcflag_t l = t.c_lflag;
    if (ld->read_head == ld->canon_head) return;  // nothing of this line left
    erase_kind kind = c == t.c_cc[VERASE] ? erase_kind::one_char
                      : c == t.c_cc[VWERASE] ? erase_kind::word
                                             : erase_kind::line;
    if (kind == erase_kind::line) {
        if (!(l & ECHO)) {
            ld->read_head = ld->canon_head;
            return;
        }
        if (!(l & ECHOK) || !(l & ECHOKE) || !(l & ECHOE)) {
            ld->read_head = ld->canon_head;
            finish_erasing(tty);
            echo_char(tty, c);
            if (l & ECHOK) echo_raw(tty, "\n", 1);
            return;
        }
    }
    bool seen_word = false;
    while (ld->read_head != ld->canon_head) {
        // A multi-byte character goes whole, or not at all.
        const unsigned end = ld->read_head;
        unsigned head = end - 1;
        while (head != ld->canon_head && is_continuation(tty, read_at(ld, head))) head--;
        if (is_continuation(tty, read_at(ld, head))) break;
        u8 ch = read_at(ld, head);
        if (kind == erase_kind::word) {
            if (is_word_char(ch))
                seen_word = true;
            else if (seen_word)
                break;
        }
        ld->read_head = head;
        if (l & ECHO) {
            if (l & ECHOPRT) {
                if (!ld->erasing) {
                    echo_raw(tty, "\\", 1);
                    ld->erasing = true;
                }
                echo_char(tty, ch);
                for (unsigned i = head + 1; i != end; ++i) {
                    char b = static_cast<char>(read_at(ld, i));
                    echo_raw(tty, &b, 1);
                    echo_op(tty, kEchoMoveBack);
                }
            } else if (kind == erase_kind::one_char && !(l & ECHOE)) {
                echo_char(tty, t.c_cc[VERASE]);
            } else if (ch == '\t') {
                // The tab's width is known only where its echo lies: count
                // the columns before it back to the line's start or a tab.
                unsigned cols = 0;
                u8 after_tab = 0;
                for (unsigned i = head; i != ld->canon_head;) {
                    const u8 b = read_at(ld, --i);
                    if (b == '\t') {
                        after_tab = 0x80;
                        break;
                    }
                    if (is_control(b))
                        cols += (l & ECHOCTL) ? 2 : 0;
                    else if (!is_continuation(tty, b))
                        cols++;
                }
                const u8 op[3] = {kEchoEscape, kEchoEraseTab, static_cast<u8>((cols & 7) | after_tab)};
                echo_item(tty, op, 3);
            } else {
                unsigned n = ctl_echoed(tty, ch) ? 2 : is_control(ch) ? 0 : 1;
                for (unsigned i = 0; i < n; ++i) echo_raw(tty, "\b \b", 3);
            }
        }
        if (kind == erase_kind::one_char) break;
    }
    if (ld->read_head == ld->canon_head && (l & ECHO)) finish_erasing(tty);
}

// A pseudo-terminal master reading packets hears that the slave's input
// was thrown away.
void packet_mode_flush(tty_struct* tty) {
    if (!tty->peer || !tty->peer->packet_mode) return;
    {
        spin_irqsave_guard guard(tty->ctrl_lock);
        tty->packet_status |= TIOCPKT_FLUSHREAD;
    }
    wake_up_interruptible(&tty->peer->read_wait);
}

// The signal goes to the foreground group; unless NOFLSH, the input, its
// pending echo and the driver's output are thrown away.
void isig(tty_struct* tty, int sig) {
    tty_signal_pgrp(tty, sig);
    if (tty->termios.c_lflag & NOFLSH) return;
    reset_buffer(tty);
    if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
    packet_mode_flush(tty);
}

// INTR, QUIT and SUSP: the signal, then output restarts, then the echo.
void receive_signal_char(tty_struct* tty, int sig, u8 c) {
    isig(tty, sig);
    if (tty->termios.c_iflag & IXON) restart_output(tty);
    if (tty->termios.c_lflag & ECHO) echo_char(tty, c);
}

void receive_special_error(tty_struct* tty, u8 c, char flag) {
    n_tty_data* ld = tty->ldisc_data;
    const tcflag_t i = tty->termios.c_iflag;
    if (flag == TTY_BREAK) {
        if (i & IGNBRK) return;
        if (i & BRKINT) {
            isig(tty, kSigInt);
            return;
        }
    } else if (flag == TTY_PARITY || flag == TTY_FRAME) {
        // Without input checking the character is taken as it came.
        if (!(i & INPCK)) {
            if (buffer_full(ld)) return;
            put_read(ld, c);
            if (!canon_read(tty)) ld->canon_head = ld->read_head;
            return;
        }
        if (i & IGNPAR) return;
    } else if (flag == TTY_OVERRUN) {
        // The hardware lost what came before this character; it is dropped too.
        ld->overrun_count++;
        if (time_after(jiffies, ld->overrun_stamp + 1000) || time_after(ld->overrun_stamp, jiffies)) {
            pr_warn("%s: %d input overrun(s)\n", tty->name, ld->overrun_count);
            ld->overrun_stamp = jiffies;
            ld->overrun_count = 0;
        }
        return;
    } else {
        pr_err("%s: unknown flag %d\n", tty->name, flag);
        return;
    }
    if (ld->read_head - ld->read_tail + ((i & PARMRK) ? 3 : 1) > N_TTY_BUF_SIZE - 1) return;
    if (i & PARMRK) {
        put_read(ld, 0xff);
        put_read(ld, 0);
        put_read(ld, flag == TTY_BREAK ? 0 : c);
    } else {
        put_read(ld, 0);
    }
    if (!canon_read(tty)) ld->canon_head = ld->read_head;
}

void receive_char(tty_struct* tty, u8 c) {
    n_tty_data* ld = tty->ldisc_data;
    const ktermios& t = tty->termios;
    const tcflag_t iflag = t.c_iflag, lflag = t.c_lflag;

    if (iflag & ISTRIP) c &= 0x7f;
    if ((iflag & IUCLC) && (lflag & IEXTEN)) c = static_cast<u8>(tolower(c));
    // Processed by the peer: stored as it came, readable at once.
    if (lflag & EXTPROC) {
        if (buffer_full(ld)) return;
        put_read(ld, c);
        ld->canon_head = ld->read_head;
        return;
    }

    bool literal = ld->lnext;
    if (literal) {
        ld->lnext = false;
        goto store;
    }
    if (iflag & IXON) {
        if (c == t.c_cc[VSTART] && c) {
            restart_output(tty);
            return;
        }
        if (c == t.c_cc[VSTOP] && c) {
            stop_tty(tty);
            return;
        }
    }
    if (lflag & ISIG) {
        if (c && c == t.c_cc[VINTR]) return receive_signal_char(tty, kSigInt, c);
        if (c && c == t.c_cc[VQUIT]) return receive_signal_char(tty, kSigQuit, c);
        if (c && c == t.c_cc[VSUSP]) return receive_signal_char(tty, kSigTstp, c);
    }
    if (tty->stopped && (iflag & IXON) && (iflag & IXANY)) restart_output(tty);
    if (c == '\r') {
        if (iflag & IGNCR) return;
        if (iflag & ICRNL) c = '\n';
    } else if (c == '\n' && (iflag & INLCR)) {
        c = '\r';
    }
    if (lflag & ICANON) {
        if (c && (c == t.c_cc[VERASE] || c == t.c_cc[VKILL] || (c == t.c_cc[VWERASE] && (lflag & IEXTEN)))) {
            eraser(tty, c);
            return;
        }
        if (c && c == t.c_cc[VLNEXT] && (lflag & IEXTEN)) {
            ld->lnext = true;
            if (lflag & ECHO) {
                finish_erasing(tty);
                if (lflag & ECHOCTL) echo_raw(tty, "^\b", 2);
            }
            return;
        }
        if (c && c == t.c_cc[VREPRINT] && (lflag & ECHO) && (lflag & IEXTEN)) {
            finish_erasing(tty);
            echo_char(tty, c);
            echo_raw(tty, "\n", 1);
            // The line is shown again from here.
            echo_op(tty, kEchoSetCanonColumn);
            for (unsigned i = ld->canon_head; i != ld->read_head; ++i) echo_char(tty, read_at(ld, i));
            return;
        }
        if (c == '\n') {
            if ((lflag & ECHO) || (lflag & ECHONL)) echo_raw(tty, "\n", 1);
            end_line(tty, c);
            return;
        }
        // End of file ends the line with a 0 byte at the line's end: a
        // marker that stays one whatever VEOF later becomes.
        if (c && c == t.c_cc[VEOF]) {
            end_line(tty, 0);
            return;
        }
        if (c && (c == t.c_cc[VEOL] || (c == t.c_cc[VEOL2] && (lflag & IEXTEN)))) {
            if (lflag & ECHO) {
                finish_erasing(tty);
                echo_line_start(tty);
                echo_char(tty, c);
            }
            // With PARMRK a data byte 0xFF is doubled, so that it cannot be
            // taken for the start of an error mark.
            if (c == 0xff && (iflag & PARMRK)) {
                if (buffer_full(ld)) return;
                put_read(ld, c);
            }
            end_line(tty, c);
            return;
        }
    }
store:
    // A full canonical buffer keeps one byte for the line's end; a doubled
    // 0xFF needs two.
    const unsigned need = (c == 0xff && (iflag & PARMRK)) ? 2 : 1;
    if (ld->read_head - ld->read_tail + need > N_TTY_BUF_SIZE - 1) return;
    if ((lflag & ICANON) && ld->read_head - ld->read_tail + need > N_TTY_BUF_SIZE - 2) return;
    if (lflag & ECHO) {
        finish_erasing(tty);
        // A newline typed in raw mode is echoed as a newline; taken
        // literally, as any control character.
        if (c == '\n' && !literal) {
            echo_raw(tty, "\n", 1);
        } else {
            echo_line_start(tty);
            echo_char(tty, c);
        }
    }
    if (need == 2) put_read(ld, c);
    put_read(ld, c);
    if (!(lflag & ICANON)) ld->canon_head = ld->read_head;
}


// Readable bytes: complete lines in canonical mode, everything else raw.
unsigned readable(const n_tty_data* ld) { return ld->canon_head - ld->read_tail; }

// Input is held back at the driver while fewer bytes than this are free,
// and let go again once no more than this many wait to be read.
constexpr unsigned TTY_THRESHOLD_THROTTLE = 128, TTY_THRESHOLD_UNTHROTTLE = 128;

// After a receive (not on pseudo-terminals, whose writer waits instead).
// A canonical line still being typed is never held up: its end must get in.
void throttle_check(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    if (L_ICANON(tty) && ld->canon_head == ld->read_tail) return;
    for (;;) {
        tty->throttle_request = TTY_THROTTLE_SAFE;
        smp_mb();
        if (N_TTY_BUF_SIZE - (ld->read_head - ld->read_tail) >= TTY_THRESHOLD_THROTTLE) break;
        if (!tty_throttle_safe(tty)) break;
    }
    tty->throttle_request = 0;
}

// Room for received characters. A canonical line that fills the ring still
// takes input, so the line's end (or an erase or signal) is never stuck.
// With PARMRK a character may be stored as three bytes, so only a third of
// the free bytes is offered.
unsigned receive_room(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    int room = static_cast<int>(N_TTY_BUF_SIZE - (ld->read_head - ld->read_tail));
    if (tty->termios.c_iflag & PARMRK) room = (room + 2) / 3;
    room--;
    if (room <= 0 && L_ICANON(tty) && ld->canon_head == ld->read_tail) return N_TTY_BUF_SIZE;
    return room > 0 ? static_cast<unsigned>(room) : 0;
}

// Whether the byte at a line end is an end-of-file marker (not data): the
// end of a line pushed by a switch to canonical mode is always data.
bool is_eof_marker(tty_struct* tty, u8 c) { return !tty->ldisc_data->push_pending && c == 0; }

// Copies at most `nr` readable bytes into `kbuf`; `line_done` tells that a
// canonical line (or its end-of-file) was consumed whole; `swallowed` that
// it was an end-of-file marker closing a line already partly read, which
// gives the reader nothing (not an end of file).
size_t copy_from_read_buf(tty_struct* tty, u8* kbuf, size_t nr, bool* line_done, bool* swallowed) {
    n_tty_data* ld = tty->ldisc_data;
    size_t n = 0;
    *line_done = false;
    *swallowed = false;
    if (!canon_read(tty)) {
        while (n < nr && ld->read_tail != ld->canon_head) kbuf[n++] = read_at(ld, ld->read_tail++);
        // A lone end of file the peer passed through reads as one.
        if (n == 1 && L_ICANON(tty) && kbuf[0] == tty->termios.c_cc[VEOF] && ld->read_tail == ld->canon_head) {
            n = 0;
            *line_done = true;
        }
        return n;
    }
    while (n < nr && ld->read_tail != ld->canon_head) {
        unsigned at = ld->read_tail;
        u8 c = read_at(ld, at);
        bool eol = test_bit(char_index(at), ld->eol);
        ld->read_tail++;
        if (eol) {
            clear_bit(char_index(at), ld->eol);
            *line_done = true;
            bool marker = is_eof_marker(tty, c);
            if (!marker) kbuf[n++] = c;
            if (marker && !n && at != ld->line_begin) *swallowed = true;
            if (ld->push_pending)
                ld->push_pending = false;
            else
                ld->line_begin = ld->read_tail;
            break;
        }
        kbuf[n++] = c;
    }
    return n;
}

// Background readers are stopped with SIGTTIN.
int job_control(tty_struct* tty, file* f) {
    if (f->f_op && f->f_op->write == redirected_tty_write) return 0;
    if (current->signal->tty != tty) return 0;
    pid* pgrp = task_pgrp(current);
    {
        spin_irqsave_guard guard(tty->ctrl_lock);
        if (!tty->pgrp) {
            printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
            return 0;
        }
        if (tty->pgrp == pgrp) return 0;
    }
    if (is_ignored(TTY_SIGTTIN) || is_current_pgrp_orphaned()) return -EIO;
    kill_pgrp(pgrp, TTY_SIGTTIN, 1);
    set_thread_flag(TF_SIGNAL_PENDING);
    return -ERESTARTSYS;
}

bool input_available(tty_struct* tty) { return readable(tty->ldisc_data) != 0; }

}  // namespace

const ktermios tty_std_termios = {
    ICRNL | IXON,
    OPOST | ONLCR,
    B38400 | CS8 | CREAD | HUPCL,
    ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    0,
    {3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4, 0},
    38400,
    38400,
};

int n_tty_open(tty_struct* tty) {
    auto* ld = static_cast<n_tty_data*>(vzalloc(sizeof(n_tty_data)));
    if (!ld) return -ENOMEM;
    mutex_init(&ld->lock);
    mutex_init(&ld->read_lock);
    ld->wake_threshold = 1;
    ld->overrun_stamp = jiffies;
    tty->ldisc_data = ld;
    tty->closing = 0;
    clear_bit(TTYST_LDISC_HALTED, &tty->flags);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

void n_tty_close(tty_struct* tty) {
    // A master reading packets hears that the input went.
    if (tty->peer) packet_mode_flush(tty);
    vfree(tty->ldisc_data);
    tty->ldisc_data = nullptr;
}

namespace {

// While the port drains its output at close, input only drives the
// XON/XOFF flow: it is neither stored nor echoed.
void receive_char_closing(tty_struct* tty, u8 c) {
    const ktermios& t = tty->termios;
    if (t.c_iflag & ISTRIP) c &= 0x7f;
    if ((t.c_iflag & IUCLC) && (t.c_lflag & IEXTEN)) c = static_cast<u8>(tolower(c));
    if (!(t.c_iflag & IXON)) return;
    if (c == t.c_cc[VSTOP]) {
        stop_tty(tty);
    } else if (c == t.c_cc[VSTART] ||
               (tty->stopped && !tty->flow_held && (t.c_iflag & IXANY) && c != t.c_cc[VINTR] &&
                c != t.c_cc[VQUIT] && c != t.c_cc[VSUSP])) {
        restart_output(tty);
    }
}

}  // namespace

namespace {

// flow: the caller (the flip-buffer work) stops when not everything was
// taken, and waits for n_tty_kick_worker.
int n_tty_receive_buf_common(tty_struct* tty, const u8* cp, const char* flags, int count, bool flow) {
    n_tty_data* ld = tty->ldisc_data;
    // A settings change never lands in the middle of a run.
    down_read(&tty->termios_rwsem);
    mutex_lock(&ld->lock);
    const unsigned published = ld->canon_head;
    const unsigned room = receive_room(tty);
    int n = min(count, static_cast<int>(room));
    if (flow && n < count) ld->rx_stalled = true;
    const bool closing = tty->closing && !(tty->termios.c_lflag & EXTPROC);
    for (int i = 0; i < n; ++i) {
        char flag = flags ? flags[i] : static_cast<char>(TTY_NORMAL);
        if (flag != TTY_NORMAL)
            receive_special_error(tty, cp[i], flag);
        else if (closing)
            receive_char_closing(tty, cp[i]);
        else
            receive_char(tty, cp[i]);
    }
    // Echo held back by a full driver goes out once per run.
    if ((tty->termios.c_lflag & (ECHO | ECHONL)) && !closing) {
        if (ld->echo_len && !tty->stopped) flush_echoes(tty);
        if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
    }
    tty->receive_space = room;
    // Asynchronous readers hear once per batch that made something readable:
    // a line in canonical mode (whose end woke the readers), in raw mode
    // enough bytes for the waiting reader.
    if (canon_read(tty)) {
        if (ld->canon_head != published && readable(ld)) kill_fasync(&tty->fasync, SIGIO, POLL_IN);
    } else if (n && static_cast<int>(readable(ld)) >= read_once(ld->wake_threshold)) {
        kill_fasync(&tty->fasync, SIGIO, POLL_IN);
        if (waitqueue_active(&tty->read_wait)) wake_up_interruptible(&tty->read_wait);
    }
    if (tty->driver->type != TTYKIND_PTY) throttle_check(tty);
    mutex_unlock(&ld->lock);
    up_read(&tty->termios_rwsem);
    return n;
}

// One message each kind: 10 every 5 seconds.
#define KICK_WARN(cond, text)                                                                         \
    do {                                                                                              \
        static constinit rate_limit_state rs_ = RATELIMIT_STATE_INIT(5 * HZ, DEFAULT_RATELIMIT_BURST); \
        if ((cond) && __ratelimit(&rs_)) WARN(1, text);                                               \
    } while (0)

// A reader made room (or the input was flushed): a receive work that
// stopped on the full ring goes on with what waits in the flip buffer.
void n_tty_kick_worker(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    {
        mutex_guard guard(&ld->lock);
        if (!ld->rx_stalled) return;
        ld->rx_stalled = false;
    }
    if (!tty->port) return;
    KICK_WARN(!tty->port->itty, "scheduling with invalid itty\n");
    KICK_WARN(test_bit(TTYST_LDISC_HALTED, &tty->flags), "scheduling buffer work for halted ldisc\n");
    tty_buffer_restart_work(tty->port);
}

}  // namespace

int n_tty_receive_buf2(tty_struct* tty, const u8* cp, const char* flags, int count) {
    return n_tty_receive_buf_common(tty, cp, flags, count, true);
}

void n_tty_receive_buf(tty_struct* tty, const u8* cp, const char* flags, int count) {
    ignore_result(n_tty_receive_buf_common(tty, cp, flags, count, false));
}

unsigned n_tty_chars_ready(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    mutex_guard guard(&ld->lock);
    return readable(ld);
}

namespace {

// Kept for disciplines built on this one; nothing here asks any more.
ssize_t n_tty_chars_in_buffer(tty_struct* tty) {
    WARN_ONCE(1, "%s is deprecated and scheduled for removal.", "n_tty_chars_in_buffer");
    return n_tty_chars_ready(tty);
}

void n_tty_write_wakeup(tty_struct* tty);

// After a reader took bytes: input held back at the driver flows again
// once little is left to read. A pseudo-terminal is never throttled: its
// peer's writer waits for room, so it is woken here, with the stalled
// receive work.
void unthrottle_check(tty_struct* tty) {
    if (!tty->port) return;
    tty_struct* peer = tty->peer;
    if (tty->driver->type == TTYKIND_PTY && peer && peer->ldisc && peer->ldisc->ops->write_wakeup == n_tty_write_wakeup) {
        if (n_tty_chars_ready(tty) > TTY_THRESHOLD_UNTHROTTLE || !tty->count) return;
        n_tty_kick_worker(tty);
        n_tty_write_wakeup(peer);
        if (waitqueue_active(&peer->write_wait)) tty_wake_poll(&peer->write_wait, POLLOUT);
        return;
    }
    for (;;) {
        tty->throttle_request = TTY_UNTHROTTLE_SAFE;
        smp_mb();
        if (n_tty_chars_ready(tty) > TTY_THRESHOLD_UNTHROTTLE || !tty->count) break;
        n_tty_kick_worker(tty);
        if (!tty_unthrottle_safe(tty)) break;
    }
    tty->throttle_request = 0;
}

ssize_t n_tty_read(tty_struct* tty, file* f, u8* buf, size_t nr) {
    n_tty_data* ld = tty->ldisc_data;
    int retval = job_control(tty, f);
    if (retval < 0) return retval;
    bool nonblock = f->f_flags & O_NONBLOCK;
    if (nonblock) {
        if (!mutex_trylock(&ld->read_lock)) return -EAGAIN;
    } else if (mutex_lock_interruptible(&ld->read_lock)) {
        return -ERESTARTSYS;
    }
    long minimum = 0, time = 0, timeout = MAX_SCHEDULE_TIMEOUT;
    if (!L_ICANON(tty)) {
        u8 vmin = tty->termios.c_cc[VMIN], vtime = tty->termios.c_cc[VTIME];
        if (vmin) {
            minimum = vmin;
            time = vtime * HZ / 10;
            // With an inter-byte timer every byte restarts it.
            if (time)
                write_once(ld->wake_threshold, 1);
            else if (!waitqueue_active(&tty->read_wait) || vmin < ld->wake_threshold)
                write_once(ld->wake_threshold, static_cast<int>(vmin));
        } else {
            timeout = vtime * HZ / 10;
            minimum = 1;
            write_once(ld->wake_threshold, 1);
        }
    }
    size_t copied = 0;
    retval = 0;
    bool moved = false;
    // A pseudo-terminal master in packet mode: a status byte alone, or
    // TIOCPKT_DATA ahead of the data.
    tty_struct* packet_peer = tty->packet_mode ? tty->peer : nullptr;
    DEFINE_WAIT(wait);
    while (copied < nr) {
        if (packet_peer) {
            u8 cs;
            {
                spin_irqsave_guard guard(packet_peer->ctrl_lock);
                cs = packet_peer->packet_status;
                if (cs && !copied) packet_peer->packet_status = 0;
            }
            if (cs) {
                if (!copied) {
                    if (put_user(cs, buf))
                        retval = -EFAULT;
                    else
                        copied = 1;
                }
                break;
            }
        }
        const long still = minimum - static_cast<long>(copied);
        if (still >= 1 && still < ld->wake_threshold) write_once(ld->wake_threshold, static_cast<int>(still));
        size_t room = nr - copied;
        bool data_mark = packet_peer && !copied;
        if (data_mark) room--;
        u8 kbuf[256];
        size_t n = 0;
        bool line_done = false, swallowed = false;
        bool waiting_data = false;
        // The lines are read under the settings they were typed in.
        down_read(&tty->termios_rwsem);
        {
            mutex_guard guard(&ld->lock);
            if (room)
                n = copy_from_read_buf(tty, kbuf, min(room, sizeof(kbuf)), &line_done, &swallowed);
            else
                waiting_data = readable(ld) != 0;  // room for the packet mark alone
        }
        up_read(&tty->termios_rwsem);
        if (waiting_data) {
            if (put_user(static_cast<u8>(TIOCPKT_DATA), buf))
                retval = -EFAULT;
            else
                copied = 1;
            break;
        }
        // An end-of-file marker after a partly read line: the read goes on.
        if (swallowed) continue;
        if (!n && !line_done) {
            if (test_bit(TTYST_PEER_CLOSED, &tty->flags)) {
                retval = -EIO;
                break;
            }
            if (tty_hung_up_p(f)) break;
            if (!timeout) break;
            if (nonblock) {
                retval = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                retval = -ERESTARTSYS;
                break;
            }
            // Registered before the last look, so no wake-up is missed.
            prepare_to_wait(&tty->read_wait, &wait, TASK_INTERRUPTIBLE);
            if (!input_available(tty) && !test_bit(TTYST_PEER_CLOSED, &tty->flags) && !tty_hung_up_p(f) &&
                !signal_pending(current) && !(packet_peer && packet_peer->packet_status))
                timeout = schedule_timeout(timeout);
            finish_wait(&tty->read_wait, &wait);
            continue;
        }
        moved = true;
        if (data_mark && n) {
            if (put_user(static_cast<u8>(TIOCPKT_DATA), buf)) {
                retval = -EFAULT;
                break;
            }
            copied = 1;
        }
        if (n && copy_to_user(buf + copied, kbuf, n)) {
            retval = -EFAULT;
            break;
        }
        copied += n;
        unthrottle_check(tty);
        if (canon_read(tty)) {
            // One line per read; an end-of-file alone ends the read empty.
            if (line_done) break;
            continue;
        }
        if (static_cast<long>(copied) >= minimum) break;
        if (time) timeout = time;
    }
    if (!waitqueue_active(&tty->read_wait)) write_once(ld->wake_threshold, static_cast<int>(minimum));
    mutex_unlock(&ld->read_lock);
    // Room was made: what waits in the flip buffer may come in now.
    if (moved) n_tty_kick_worker(tty);
    return copied ? static_cast<ssize_t>(copied) : retval;
}

ssize_t n_tty_write(tty_struct* tty, file* f, const u8* buf, size_t nr) {
    n_tty_data* ld = tty->ldisc_data;
    if (L_TOSTOP(tty) && !(f->f_op && f->f_op->write == redirected_tty_write)) {
        int retval = tty_check_change(tty);
        if (retval) return retval;
    }
    const u8* b = buf;
    ssize_t retval = 0;
    DEFINE_WAIT(wait);
    for (;;) {
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(f) || (tty->peer && !tty->peer->count)) {
            retval = -EIO;
            break;
        }
        if (!tty->stopped) {
            mutex_guard guard(&ld->lock);
            if (ld->echo_len) flush_echoes(tty);
            if (O_OPOST(tty)) {
                while (nr) {
                    int c = process_output_block(tty, b, nr);
                    // A driver out of room for now is waited for, not an error.
                    if (c == -EAGAIN) break;
                    if (c < 0) {
                        retval = c;
                        break;
                    }
                    b += c;
                    nr -= c;
                    if (!nr || !do_output_char(tty, *b)) break;
                    b++;
                    nr--;
                }
            } else {
                while (nr) {
                    int c = tty->ops->write(tty, b, static_cast<int>(nr));
                    if (c < 0) retval = c;
                    if (c <= 0) break;
                    b += c;
                    nr -= c;
                }
            }
            if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
        }
        if (retval) break;
        if (!nr) break;
        if (f->f_flags & O_NONBLOCK) {
            retval = -EAGAIN;
            break;
        }
        prepare_to_wait(&tty->write_wait, &wait, TASK_INTERRUPTIBLE);
        // One character may need up to eight bytes of room (tab expansion).
        if ((tty->stopped || tty_write_room(tty) < 8) && !tty_hung_up_p(f) && !signal_pending(current))
            schedule();
        finish_wait(&tty->write_wait, &wait);
    }
    // An asynchronous writer hears (SIGIO, POLL_OUT) when the driver next
    // makes room.
    if (tty->fasync && static_cast<size_t>(b - buf) != nr) set_bit(TTYST_WRITE_WAKEUP, &tty->flags);
    return b - buf ? b - buf : retval;
}

unsigned n_tty_poll(tty_struct* tty, file* f, poll_wait_table* wait) {
    poll_wait(f, &tty->read_wait, wait);
    poll_wait(f, &tty->write_wait, wait);
    n_tty_data* ld = tty->ldisc_data;
    // A raw reader that waits for VMIN bytes is not ready before them.
    const u8 vmin = tty->termios.c_cc[VMIN];
    const int amt = vmin && !tty->termios.c_cc[VTIME] ? vmin : 1;
    unsigned mask = 0;
    if (canon_read(tty) ? input_available(tty) : static_cast<int>(n_tty_chars_ready(tty)) >= amt) mask |= POLLIN | POLLRDNORM;
    if (tty->packet_mode && tty->peer && tty->peer->packet_status) mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (test_bit(TTYST_PEER_CLOSED, &tty->flags) || tty_hung_up_p(f)) mask |= POLLHUP;
    if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) write_once(ld->wake_threshold, amt);
    // Not while another writer is at the driver.
    if (tty->ops->write && !tty->stopped && !mutex_is_locked(&tty->atomic_write_lock) &&
        tty_chars_in_buffer(tty) < 256 && tty_write_room(tty) > 0)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

int n_tty_ioctl(tty_struct* tty, file* f, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case TIOCOUTQ:
        return put_user(tty_chars_in_buffer(tty), reinterpret_cast<int*>(arg));
    case TIOCINQ: {
        // End-of-file markers are not bytes a reader gets.
        n_tty_data* ld = tty->ldisc_data;
        int n;
        {
            mutex_guard guard(&ld->lock);
            if (L_ICANON(tty)) {
                n = 0;
                for (unsigned i = ld->read_tail; i != ld->canon_head; ++i)
                    if (!test_bit(char_index(i), ld->eol) || !is_eof_marker(tty, read_at(ld, i))) n++;
            } else {
                n = static_cast<int>(ld->read_head - ld->read_tail);
            }
        }
        return put_user(n, reinterpret_cast<int*>(arg));
    }
    }
    return n_tty_ioctl_helper(tty, f, cmd, arg);
}

void n_tty_write_wakeup(tty_struct* tty) {
    if (tty->fasync && test_and_clear_bit(TTYST_WRITE_WAKEUP, &tty->flags)) kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

// SIGIO switched on or off: with nobody asleep in read or poll, the next
// byte signals, or none wakes anyone.
void n_tty_fasync(tty_struct* tty, int on) {
    n_tty_data* ld = tty->ldisc_data;
    if (waitqueue_active(&tty->read_wait)) return;
    if (on)
        write_once(ld->wake_threshold, 1);
    else if (!tty->fasync)
        write_once(ld->wake_threshold, static_cast<int>(N_TTY_BUF_SIZE));
}

}  // namespace

void n_tty_set_termios(tty_struct* tty, const ktermios* old) {
    n_tty_data* ld = tty->ldisc_data;
    {
        mutex_guard guard(&ld->lock);
        bool was_canon = old && (old->c_lflag & ICANON);
        if (!old || was_canon != L_ICANON(tty)) {
            // Raw: everything buffered can be read. Canonical: what is
            // buffered becomes the start of the next line.
            // Canonical: bytes already typed become one line the next read
            // returns at once (so a full ring never waits for a line end
            // that cannot fit).
            for (unsigned i = ld->read_tail; i != ld->read_head; ++i) clear_bit(char_index(i), ld->eol);
            ld->line_begin = ld->read_tail;
            ld->push_pending = false;
            if (L_ICANON(tty) && ld->read_head != ld->read_tail) {
                set_bit(char_index(ld->read_head - 1), ld->eol);
                ld->push_pending = true;
            }
            ld->canon_head = ld->read_head;
            ld->lnext = ld->erasing = false;
        }
        if (!I_IXON(tty) && old && (old->c_iflag & IXON) && !tty->flow_held) restart_output(tty);
    }
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_flush_buffer(tty_struct* tty) {
    n_tty_data* ld = tty->ldisc_data;
    {
        mutex_guard guard(&ld->lock);
        reset_buffer(tty);
    }
    packet_mode_flush(tty);
    n_tty_kick_worker(tty);
    wake_up_interruptible(&tty->write_wait);
}

ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = N_TTY,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .fasync = n_tty_fasync,
    .receive_buf2 = n_tty_receive_buf2,
    .owner = nullptr,
    .users = 0,
};

void n_tty_inherit_ops(ldisc_ops* ops) {
    *ops = tty_ldisc_N_TTY;
    ops->owner = nullptr;
    ops->users = 0;
    ops->flags = 0;
}
EXPORT_SYMBOL(n_tty_inherit_ops);
