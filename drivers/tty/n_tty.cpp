// N_TTY, the standard line discipline: canonical line editing, echo,
// signal characters, software flow control and output processing.
//
// The read buffer is one ring of N_TTY_BUF_SIZE bytes with free-running
// indices: read_tail (next byte a reader takes), canon_head (end of the
// last complete line) and read_head (next free byte). A set bit in
// `eol` marks the byte that ends a line; an end-of-file ends a line with a
// marker byte that readers never see.
#include <asm/bitops.h>
#include <ulvek/bitmap.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

struct n_tty_data {
    u8 read_buf[N_TTY_BUF_SIZE];
    unsigned long eol[N_TTY_BUF_SIZE / BITS_PER_LONG];
    unsigned read_head, canon_head, read_tail;
    unsigned column;        // output column, for tab and erase echo
    unsigned canon_column;  // column where the current input line began
    bool lnext;             // the next character is taken literally
    bool erasing;           // inside an ECHOPRT "\...": erased characters shown
    // Echoes made while output is stopped wait here until it restarts.
    u8 echo_buf[256];
    unsigned echo_len;
};


// Job-control signals (this processor's numbers).
constexpr int kSigInt = 2, kSigQuit = 3, kSigTstp = 24;

// The process side delivers signals to a process group.
extern "C" [[gnu::weak]] int kill_pgrp(pid* pgrp, int sig, int priv);
void (*tty_signal_observer)(tty_struct* tty, int sig);

namespace {

constexpr unsigned kMask = N_TTY_BUF_SIZE - 1;

unsigned char_index(unsigned i) { return i & kMask; }
u8 read_at(const n_tty_data* ld, unsigned i) { return ld->read_buf[char_index(i)]; }

bool is_control(u8 c) { return c < 0x20 || c == 0x7f; }

// ---------------------------------------------------------------- output

// Writes raw bytes to the driver; false when it has no room for all.
bool driver_put(tty_struct* tty, const u8* s, int n) {
    if (tty->ops->write_room && tty->ops->write_room(tty) < n) return false;
    return tty->ops->write(tty, s, n) == n;
}

// One character through the output flags; false when the driver is full
// (nothing of the character was sent then).
bool do_output_char(tty_struct* tty, u8 c) {
    n_tty_data* ld = tty->disc_data;
    const tcflag_t o = tty->termios.c_oflag;
    if (!(o & OPOST)) return driver_put(tty, &c, 1);
    switch (c) {
    case '\n':
        if (o & ONLCR) {
            if (!driver_put(tty, reinterpret_cast<const u8*>("\r\n"), 2)) return false;
            ld->column = 0;
            return true;
        }
        if (o & ONLRET) ld->column = 0;
        return driver_put(tty, &c, 1);
    case '\r':
        if ((o & ONOCR) && ld->column == 0) return true;
        if (o & OCRNL) {
            c = '\n';
            if (o & ONLRET) ld->column = 0;
        } else {
            ld->column = 0;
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
        if (!is_control(c)) ld->column++;
        return true;
    }
}

// Echo output: straight to the driver, or held while output is stopped.
void echo_raw(tty_struct* tty, const char* s, unsigned n) {
    n_tty_data* ld = tty->disc_data;
    for (unsigned i = 0; i < n; ++i) {
        u8 c = static_cast<u8>(s[i]);
        if (tty->stopped || ld->echo_len) {
            if (ld->echo_len < sizeof(ld->echo_buf)) ld->echo_buf[ld->echo_len++] = c;
        } else {
            ignore_result(do_output_char(tty, c));
        }
    }
}

void flush_echoes(tty_struct* tty) {
    n_tty_data* ld = tty->disc_data;
    unsigned n = ld->echo_len, i = 0;
    ld->echo_len = 0;
    while (i < n && do_output_char(tty, ld->echo_buf[i])) ++i;
    // What the driver could not take stays for the next start.
    memmove(ld->echo_buf, ld->echo_buf + i, n - i);
    ld->echo_len = n - i;
}

bool ctl_echoed(tty_struct* tty, u8 c) {
    return (tty->termios.c_lflag & ECHOCTL) && is_control(c) && c != '\t' && c != '\n' &&
           c != tty->termios.c_cc[VSTART] && c != tty->termios.c_cc[VSTOP];
}

void echo_char(tty_struct* tty, u8 c) {
    if (ctl_echoed(tty, c)) {
        char s[2] = {'^', static_cast<char>(c ^ 0x40)};
        echo_raw(tty, s, 2);
    } else {
        echo_raw(tty, reinterpret_cast<const char*>(&c), 1);
    }
}

void finish_erasing(tty_struct* tty) {
    n_tty_data* ld = tty->disc_data;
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
    n_tty_data* ld = tty->disc_data;
    ld->read_buf[char_index(ld->read_head)] = c;
    set_bit(char_index(ld->read_head), ld->eol);
    ld->read_head++;
    ld->canon_head = ld->read_head;
    ld->canon_column = ld->column;
    wake_up_interruptible(&tty->read_wait);
}

void reset_buffer(tty_struct* tty) {
    n_tty_data* ld = tty->disc_data;
    ld->read_head = ld->canon_head = ld->read_tail = 0;
    ld->lnext = ld->erasing = false;
    ld->canon_column = ld->column;
}

// The column a line's echo reaches after its first `upto` characters.
unsigned echo_column(tty_struct* tty, unsigned upto) {
    n_tty_data* ld = tty->disc_data;
    unsigned col = ld->canon_column;
    for (unsigned i = ld->canon_head; i != upto; ++i) {
        u8 c = read_at(ld, i);
        if (c == '\t')
            col = (col | 7) + 1;
        else if (ctl_echoed(tty, c))
            col += 2;
        else if (!is_control(c))
            col++;
    }
    return col;
}

bool is_word_char(u8 c) { return isalnum(c) || c == '_'; }

enum class erase_kind { one_char, word, line };

void eraser(tty_struct* tty, u8 c) {
    n_tty_data* ld = tty->disc_data;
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
            ld->canon_column = ld->column;
            return;
        }
    }
    bool seen_word = false;
    while (ld->read_head != ld->canon_head) {
        unsigned head = ld->read_head - 1;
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
            } else if (kind == erase_kind::one_char && !(l & ECHOE)) {
                echo_char(tty, t.c_cc[VERASE]);
            } else if (ch == '\t') {
                unsigned col = echo_column(tty, head);
                while (ld->column > col) echo_raw(tty, "\b", 1);
            } else {
                unsigned n = ctl_echoed(tty, ch) ? 2 : is_control(ch) ? 0 : 1;
                for (unsigned i = 0; i < n; ++i) echo_raw(tty, "\b \b", 3);
            }
        }
        if (kind == erase_kind::one_char) break;
    }
    if (ld->read_head == ld->canon_head && (l & ECHO)) finish_erasing(tty);
}

void isig(tty_struct* tty, int sig, u8 c) {
    n_tty_data* ld = tty->disc_data;
    if (!(tty->termios.c_lflag & NOFLSH)) {
        reset_buffer(tty);
        ld->echo_len = 0;
        if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
    }
    if (tty->stopped && (tty->termios.c_iflag & IXON)) start_tty(tty);
    if (tty->termios.c_lflag & ECHO) echo_char(tty, c);
    tty_signal_pgrp(tty, sig);
}

void receive_special_error(tty_struct* tty, u8 c, char flag) {
    n_tty_data* ld = tty->disc_data;
    const tcflag_t i = tty->termios.c_iflag;
    if (flag == TTY_BREAK) {
        if (i & IGNBRK) return;
        if (i & BRKINT) {
            isig(tty, kSigInt, 0);
            return;
        }
    } else if (flag == TTY_PARITY || flag == TTY_FRAME) {
        if (i & IGNPAR) return;
    } else {
        return;  // an overrun loses the character the hardware dropped, not this one
    }
    if (buffer_full(ld)) return;
    if (i & PARMRK) {
        put_read(ld, 0xff);
        put_read(ld, 0);
        put_read(ld, flag == TTY_BREAK ? 0 : c);
    } else {
        put_read(ld, 0);
    }
    if (!L_ICANON(tty)) ld->canon_head = ld->read_head;
}

void receive_char(tty_struct* tty, u8 c) {
    n_tty_data* ld = tty->disc_data;
    const ktermios& t = tty->termios;
    const tcflag_t iflag = t.c_iflag, lflag = t.c_lflag;

    if (iflag & ISTRIP) c &= 0x7f;
    if ((iflag & IUCLC) && (lflag & IEXTEN)) c = static_cast<u8>(tolower(c));

    if (ld->lnext) {
        ld->lnext = false;
        goto store;
    }
    if (iflag & IXON) {
        if (c == t.c_cc[VSTART] && c) {
            start_tty(tty);
            return;
        }
        if (c == t.c_cc[VSTOP] && c) {
            stop_tty(tty);
            return;
        }
        if (tty->stopped && (iflag & IXANY)) start_tty(tty);
    }
    if (lflag & ISIG) {
        if (c && c == t.c_cc[VINTR]) return isig(tty, kSigInt, c);
        if (c && c == t.c_cc[VQUIT]) return isig(tty, kSigQuit, c);
        if (c && c == t.c_cc[VSUSP]) return isig(tty, kSigTstp, c);
    }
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
            if ((lflag & ECHO) && (lflag & ECHOCTL)) echo_raw(tty, "^\b", 2);
            return;
        }
        if (c && c == t.c_cc[VREPRINT] && (lflag & ECHO) && (lflag & IEXTEN)) {
            finish_erasing(tty);
            echo_char(tty, c);
            echo_raw(tty, "\n", 1);
            ld->canon_column = ld->column;
            for (unsigned i = ld->canon_head; i != ld->read_head; ++i) echo_char(tty, read_at(ld, i));
            return;
        }
        if (c == '\n') {
            if ((lflag & ECHO) || (lflag & ECHONL)) {
                finish_erasing(tty);
                echo_raw(tty, "\n", 1);
            }
            end_line(tty, c);
            return;
        }
        if (c && c == t.c_cc[VEOF]) {
            end_line(tty, c);
            return;
        }
        if (c && (c == t.c_cc[VEOL] || c == t.c_cc[VEOL2])) {
            if (lflag & ECHO) {
                finish_erasing(tty);
                echo_char(tty, c);
            }
            end_line(tty, c);
            return;
        }
    }
store:
    // A full canonical buffer keeps one byte for the line's end.
    if (buffer_full(ld)) return;
    if ((lflag & ICANON) && ld->read_head - ld->read_tail >= N_TTY_BUF_SIZE - 2) return;
    if (lflag & ECHO) {
        finish_erasing(tty);
        echo_char(tty, c);
    }
    put_read(ld, c);
    if (!(lflag & ICANON)) {
        ld->canon_head = ld->read_head;
        wake_up_interruptible(&tty->read_wait);
    }
}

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

void tty_init_struct(tty_struct* tty, const tty_operations* ops) {
    memset(tty, 0, sizeof(*tty));
    tty->magic = 0x5401;
    tty->ops = ops;
    tty->termios = tty_std_termios;
    __init_rwsem(&tty->termios_rwsem, "termios_rwsem", nullptr);
    spin_lock_init(&tty->ctrl_lock);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
}

void tty_signal_pgrp(tty_struct* tty, int sig) {
    if (tty_signal_observer) tty_signal_observer(tty, sig);
    if (tty->pgrp && kill_pgrp) kill_pgrp(tty->pgrp, sig, 1);
}

void stop_tty(tty_struct* tty) {
    if (tty->stopped) return;
    tty->stopped = 1;
    if (tty->ops->stop) tty->ops->stop(tty);
}

void start_tty(tty_struct* tty) {
    if (!tty->stopped || tty->flow_stopped) return;
    tty->stopped = 0;
    if (tty->ops->start) tty->ops->start(tty);
    if (tty->disc_data) flush_echoes(tty);
    wake_up_interruptible(&tty->write_wait);
}

int n_tty_open(tty_struct* tty) {
    auto* ld = static_cast<n_tty_data*>(kzalloc(sizeof(n_tty_data), gfp_kernel));
    if (!ld) return -ENOMEM;
    tty->disc_data = ld;
    return 0;
}

void n_tty_close(tty_struct* tty) {
    kfree(tty->disc_data);
    tty->disc_data = nullptr;
}

void n_tty_receive_buf(tty_struct* tty, const u8* cp, const char* flags, int count) {
    for (int i = 0; i < count; ++i) {
        char flag = flags ? flags[i] : static_cast<char>(TTY_NORMAL);
        if (flag == TTY_NORMAL)
            receive_char(tty, cp[i]);
        else
            receive_special_error(tty, cp[i], flag);
    }
}

unsigned n_tty_chars_ready(tty_struct* tty) {
    n_tty_data* ld = tty->disc_data;
    return ld->canon_head - ld->read_tail;
}

long n_tty_read_ready(tty_struct* tty, u8* buf, size_t nr) {
    n_tty_data* ld = tty->disc_data;
    if (ld->canon_head == ld->read_tail) return -EAGAIN;
    size_t n = 0;
    if (!L_ICANON(tty)) {
        while (n < nr && ld->read_tail != ld->canon_head) buf[n++] = read_at(ld, ld->read_tail++);
        return static_cast<long>(n);
    }
    while (n < nr && ld->read_tail != ld->canon_head) {
        unsigned at = ld->read_tail;
        u8 c = read_at(ld, at);
        bool eol = test_bit(char_index(at), ld->eol);
        ld->read_tail++;
        if (eol) {
            clear_bit(char_index(at), ld->eol);
            // An end-of-file marker ends the line without being read.
            if (c == tty->termios.c_cc[VEOF] && c != '\n') break;
            buf[n++] = c;
            break;
        }
        buf[n++] = c;
    }
    return static_cast<long>(n);
}

long n_tty_write_out(tty_struct* tty, const u8* buf, size_t nr) {
    if (tty->stopped) return 0;
    size_t n = 0;
    while (n < nr && do_output_char(tty, buf[n])) ++n;
    return static_cast<long>(n);
}

void n_tty_set_termios(tty_struct* tty, const ktermios* old) {
    n_tty_data* ld = tty->disc_data;
    bool was_canon = old && (old->c_lflag & ICANON);
    if (!old || was_canon != L_ICANON(tty)) {
        // Raw: everything buffered can be read. Canonical: it starts a line.
        if (L_ICANON(tty)) {
            for (unsigned i = ld->read_tail; i != ld->read_head; ++i) clear_bit(char_index(i), ld->eol);
            ld->canon_head = ld->read_tail;
            ld->canon_column = ld->column;
        } else {
            ld->canon_head = ld->read_head;
        }
        ld->lnext = ld->erasing = false;
    }
    if (!I_IXON(tty) && tty->stopped && !tty->flow_stopped) start_tty(tty);
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_flush_buffer(tty_struct* tty) {
    reset_buffer(tty);
    wake_up_interruptible(&tty->write_wait);
}
