// Terminal settings: speeds and their codes, installing settings through
// the locks, the settings ioctls, flushing, draining and throttling.
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "tty_internal.h"
#include <ulvek/export.h>

namespace {

// Speeds by code: 0-15, then the extended codes 0x1001-0x100f.
constexpr speed_t baud_table[] = {0,       50,      75,      110,     134,     150,     200,     300,
                                  600,     1200,    1800,    2400,    4800,    9600,    19200,   38400,
                                  57600,   115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                                  1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr unsigned n_baud_table = ARRAY_SIZE(baud_table);
// Maps a table index back to its code, the reverse of speed_of_code. Index 13 (9600) is code 13,
// and index 17 (115200) becomes CBAUDEX + 2, because the extended codes count from 1 while their
// speeds start at index 16.
constexpr tcflag_t baud_code(unsigned i) { return i < 16 ? i : CBAUDEX + (i - 15); }

// Turns a code already masked to CBAUD into a speed. CBAUDEX + 2 gives i = 2 and so entry 17,
// 115200. BOTHER has to be handled by the caller first, since it is no table entry.
speed_t speed_of_code(ktermios* t, tcflag_t code, tcflag_t exbit_to_clear) {
    if (code & CBAUDEX) {
        unsigned i = code & ~CBAUDEX;
        // An extended code outside 1-15 has no entry. The result is then speed 0, and the
        // extension bit is cleared in the settings themselves, which is why t is not const. The
        // caller passes the bit in the position of the field it read, output or input.
        if (i < 1 || i + 15 >= n_baud_table) {
            t->c_cflag &= ~exbit_to_clear;
            return 0;
        }
        return baud_table[i + 15];
    }
    return baud_table[code];
}

// Options for set_termios. TERMIOS_TERMIO and TERMIOS_OLD choose the layout of the user's record;
// with neither, it is a termios2. FLUSH and WAIT say what happens before the new settings go in.
enum : int { TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8 };

// Merges by mask: a bit set in locked keeps its old value, a clear one takes the new value. c_line
// and the control characters are locked whole, by any nonzero value in their place. t holds the
// wanted settings on entry and the permitted ones on return.
void apply_locked(ktermios* t, const ktermios* old, const ktermios* locked) {
    t->c_iflag = (locked->c_iflag & old->c_iflag) | (~locked->c_iflag & t->c_iflag);
    t->c_oflag = (locked->c_oflag & old->c_oflag) | (~locked->c_oflag & t->c_oflag);
    t->c_cflag = (locked->c_cflag & old->c_cflag) | (~locked->c_cflag & t->c_cflag);
    t->c_lflag = (locked->c_lflag & old->c_lflag) | (~locked->c_lflag & t->c_lflag);
    if (locked->c_line) t->c_line = old->c_line;
    for (unsigned i = 0; i < NCCS; i++)
        if (locked->c_cc[i]) t->c_cc[i] = old->c_cc[i];
}

// Builds a complete ktermios from the user's record, flushes and drains if asked, then hands over
// to tty_set_termios. Until that last call the terminal's settings are unchanged, so a failed copy
// or a signal leaves them as they were.
int set_termios(tty_struct* tty, void* arg, int opt) {
    int retval = tty_check_change(tty);
    if (retval) return retval;
    ktermios tmp;
    down_read(&tty->termios_rwsem);
    // Starting from the current settings matters because the user's record may be shorter than a
    // ktermios: whatever it does not cover keeps its present value.
    tmp = tty->termios;
    up_read(&tty->termios_rwsem);
    if (opt & TERMIOS_TERMIO) {
        termio t;
        if (copy_from_user(&t, arg, sizeof(t))) return -EFAULT;
        // A termio carries only 16 bits of each flag word. The upper half stays as it is now, and
        // so do the control characters beyond the ones termio has room for.
        tmp.c_iflag = (tmp.c_iflag & 0xffff0000) | t.c_iflag;
        tmp.c_oflag = (tmp.c_oflag & 0xffff0000) | t.c_oflag;
        tmp.c_cflag = (tmp.c_cflag & 0xffff0000) | t.c_cflag;
        tmp.c_lflag = (tmp.c_lflag & 0xffff0000) | t.c_lflag;
        tmp.c_line = t.c_line;
        memcpy(tmp.c_cc, t.c_cc, sizeof(t.c_cc));
    } else if (opt & TERMIOS_OLD) {
        // This record has no speed fields, so with a BOTHER code the speeds looked up below are
        // the ones the line already had.
        if (copy_from_user(&tmp, arg, sizeof(termios))) return -EFAULT;
    } else {
        if (copy_from_user(&tmp, arg, sizeof(termios2))) return -EFAULT;
    }
    // Makes the numeric speeds agree with the codes, so later code can read c_ispeed and c_ospeed
    // without decoding. With BOTHER the number given is kept.
    tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
    tmp.c_ospeed = tty_termios_baud_rate(&tmp);
    if (opt & TERMIOS_FLUSH) {
        tty_ldisc* ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
            tty_ldisc_deref(ld);
        }
    }
    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(tty, 0);
        // The wait returns nothing, so an interrupted drain shows only as a pending signal.
        // Leaving here keeps the new settings from applying to output still queued under the old
        // ones.
        if (signal_pending(current)) return -ERESTARTSYS;
    }
    tty_set_termios(tty, &tmp);
    return 0;
}

// The reverse of the TERMIOS_TERMIO copy: each flag word is cut to its low 16 bits, so settings
// above them are not reported.
int get_termio(tty_struct* tty, termio* arg) {
    termio t{};
    down_read(&tty->termios_rwsem);
    t.c_iflag = static_cast<u16>(tty->termios.c_iflag);
    t.c_oflag = static_cast<u16>(tty->termios.c_oflag);
    t.c_cflag = static_cast<u16>(tty->termios.c_cflag);
    t.c_lflag = static_cast<u16>(tty->termios.c_lflag);
    t.c_line = static_cast<char>(tty->termios.c_line);
    memcpy(t.c_cc, tty->termios.c_cc, sizeof(t.c_cc));
    up_read(&tty->termios_rwsem);
    return copy_to_user(arg, &t, sizeof(t)) ? -EFAULT : 0;
}

// Takes a snapshot under the lock and copies to the user after releasing it, so a page fault does
// not hold up writers. size picks how much of the front of the ktermios the caller's record
// covers.
int copy_termios_out(tty_struct* tty, void* arg, size_t size, const ktermios* which) {
    ktermios k;
    down_read(&tty->termios_rwsem);
    k = *which;
    up_read(&tty->termios_rwsem);
    return copy_to_user(arg, &k, size) ? -EFAULT : 0;
}

// Takes its own discipline reference, which may be null; input is then left alone, but output can
// still be flushed. An unknown arg flushes nothing and gives -EINVAL.
int __tty_perform_flush(tty_struct* tty, unsigned long arg) {
    tty_ldisc* ld = tty_ldisc_ref(tty);
    int ret = 0;
    switch (arg) {
    case TCIFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            // Emptying the input buffer makes room, so a sender held back by throttling is let go.
            // This takes termios_rwsem for writing, so a flush must not be asked for with that
            // lock held.
            tty_unthrottle(tty);
        }
        break;
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        tty_driver_flush_buffer(tty);
        break;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        break;
    default:
        ret = -EINVAL;
    }
    if (ld) tty_ldisc_deref(ld);
    return ret;
}

}  // namespace

// A flush on a driver's behalf: the caller's group may change the line,
// and the discipline holds still while it is emptied.
int tty_perform_flush(tty_struct* tty, unsigned long arg) {
    int retval = tty_check_change(tty);
    if (retval) return retval;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    retval = __tty_perform_flush(tty, arg);
    if (ld) tty_ldisc_deref(ld);
    return retval;
}
EXPORT_SYMBOL(tty_perform_flush);

speed_t tty_termios_baud_rate(ktermios* t) {
    tcflag_t cbaud = t->c_cflag & CBAUD;
    if (cbaud == BOTHER) return t->c_ospeed;
    return speed_of_code(t, cbaud, CBAUDEX);
}
EXPORT_SYMBOL(tty_termios_baud_rate);

// An input code of 0 means the input follows the output speed; it does not mean a speed of 0.
speed_t tty_termios_input_baud_rate(ktermios* t) {
    tcflag_t cbaud = (t->c_cflag >> IBSHIFT) & CBAUD;
    if (cbaud == 0) return tty_termios_baud_rate(t);
    if (cbaud == BOTHER) return t->c_ispeed;
    return speed_of_code(t, cbaud, CBAUDEX << IBSHIFT);
}
EXPORT_SYMBOL(tty_termios_input_baud_rate);

// Stores the exact speeds and picks the closest codes for them. A coded speed matches within 2
// percent: 9650 allows 193 either way, so it gets the code for 9600 while c_ospeed stays 9650. If
// no table entry fits, the code is BOTHER.
void tty_termios_encode_baud_rate(ktermios* t, speed_t ibaud, speed_t obaud) {
    if (obaud == 0) ibaud = 0;
    t->c_ispeed = ibaud;
    t->c_ospeed = obaud;
    speed_t oclose = obaud / 50, iclose = ibaud / 50;
    // A field that was BOTHER asked for an exact speed, so only an exact table match may replace
    // it. These tests need the old codes and must come before the bits are cleared.
    if ((t->c_cflag & CBAUD) == BOTHER) oclose = 0;
    if (((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER) iclose = 0;
    // Remembers whether an input code was given explicitly, so one that was absent is not added
    // needlessly when both speeds match.
    bool ibinput = (t->c_cflag >> IBSHIFT) & CBAUD;
    t->c_cflag &= ~(CBAUD | CIBAUD);
    int ofound = -1, ifound = -1;
    for (unsigned i = 0; i < n_baud_table; ++i) {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            t->c_cflag |= baud_code(i);
            ofound = i;
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            ifound = i;
            // The output test runs first in each pass, so ofound is current here. If both speeds
            // land on the same entry and no input code was set, the input field stays 0 and
            // follows the output.
            if (ofound != static_cast<int>(i) || ibinput) t->c_cflag |= baud_code(i) << IBSHIFT;
        }
    }
    if (ofound == -1) t->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput)) t->c_cflag |= BOTHER << IBSHIFT;
}
EXPORT_SYMBOL(tty_termios_encode_baud_rate);

// Takes no lock itself. A driver's set_termios runs with termios_rwsem held for writing by
// tty_set_termios, and taking it again there would deadlock.
void tty_encode_baud_rate(tty_struct* tty, speed_t ibaud, speed_t obaud) {
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}
EXPORT_SYMBOL(tty_encode_baud_rate);

// Puts back the old speeds and control bits, letting only the three soft bits change.
// tty_set_termios uses it for drivers without a set_termios, so the settings do not claim a change
// the hardware never made.
void tty_termios_copy_hw(ktermios* neww, const ktermios* old) {
    constexpr tcflag_t kSoft = HUPCL | CREAD | CLOCAL;
    neww->c_cflag = (neww->c_cflag & kSoft) | (old->c_cflag & ~kSoft);
    neww->c_ispeed = old->c_ispeed;
    neww->c_ospeed = old->c_ospeed;
}
EXPORT_SYMBOL(tty_termios_copy_hw);

// Whether the line itself must be set again: the speeds or any control
// bit but the three the line discipline alone acts on.
int tty_termios_hw_change(const ktermios* a, const ktermios* b) {
    constexpr tcflag_t kSoft = HUPCL | CREAD | CLOCAL;
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed) return 1;
    return ((a->c_cflag ^ b->c_cflag) & ~kSoft) != 0;
}
EXPORT_SYMBOL(tty_termios_hw_change);

void tty_driver_flush_buffer(tty_struct* tty) {
    if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
}
EXPORT_SYMBOL(tty_driver_flush_buffer);

// The bit makes repeated calls harmless: the driver is called only on the change from unthrottled
// to throttled. Any pending throttle_request is cancelled either way.
void tty_throttle(tty_struct* tty) {
    down_write(&tty->termios_rwsem);
    if (!test_and_set_bit(TTYST_THROTTLED, &tty->flags) && tty->ops->throttle) tty->ops->throttle(tty);
    tty->throttle_request = 0;
    up_write(&tty->termios_rwsem);
}
EXPORT_SYMBOL(tty_throttle);

void tty_unthrottle(tty_struct* tty) {
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTYST_THROTTLED, &tty->flags) && tty->ops->unthrottle) tty->ops->unthrottle(tty);
    tty->throttle_request = 0;
    up_write(&tty->termios_rwsem);
}
EXPORT_SYMBOL(tty_unthrottle);

// Throttles only if throttle_request still holds TTY_THROTTLE_SAFE once the mutex is taken.
// Returns 0 if the terminal is throttled on return, and 1 if the request had changed and nothing
// was done.
int tty_throttle_safe(tty_struct* tty) {
    mutex_guard guard(&tty->throttle_mutex);
    if (test_bit(TTYST_THROTTLED, &tty->flags)) return 0;
    if (tty->throttle_request != TTY_THROTTLE_SAFE) return 1;
    set_bit(TTYST_THROTTLED, &tty->flags);
    if (tty->ops->throttle) tty->ops->throttle(tty);
    return 0;
}

// The mirror of tty_throttle_safe under the same mutex: 0 means not throttled on return, 1 means
// the request was no longer TTY_UNTHROTTLE_SAFE.
int tty_unthrottle_safe(tty_struct* tty) {
    mutex_guard guard(&tty->throttle_mutex);
    if (!test_bit(TTYST_THROTTLED, &tty->flags)) return 0;
    if (tty->throttle_request != TTY_UNTHROTTLE_SAFE) return 1;
    clear_bit(TTYST_THROTTLED, &tty->flags);
    if (tty->ops->unthrottle) tty->ops->unthrottle(tty);
    return 0;
}

// Waits in two stages: first for the driver's buffer to empty, then for the driver's own
// wait_until_sent. A timeout of 0 means no limit. A signal or an expired timeout skips the second
// stage, and the caller is not told.
void tty_wait_until_sent(tty_struct* tty, long timeout) {
    if (!timeout) timeout = MAX_SCHEDULE_TIMEOUT;
    long left = timeout;
    DEFINE_WAIT(w);
    for (;;) {
        // Queueing comes before the buffer test; the other way round, a wakeup between test and
        // sleep would be lost.
        prepare_to_wait(&tty->write_wait, &w, TASK_INTERRUPTIBLE);
        if (!tty_chars_in_buffer(tty)) {
            // The buffer emptied just as time ran out. Counting one tick as left makes this a
            // success, so the driver's stage still runs.
            if (!left) left = 1;
            break;
        }
        if (signal_pending(current)) {
            left = -ERESTARTSYS;
            break;
        }
        if (!left) break;
        left = schedule_timeout(left);
    }
    finish_wait(&tty->write_wait, &w);
    if (left <= 0) return;
    if (tty->ops->wait_until_sent) tty->ops->wait_until_sent(tty, timeout == MAX_SCHEDULE_TIMEOUT ? 0 : left);
}
EXPORT_SYMBOL(tty_wait_until_sent);

// Installs settings in a fixed order under the write lock: store, restore locked parts, let the
// driver adjust them, then tell the discipline, which therefore sees what really took effect.
// Callers must not hold termios_rwsem.
void tty_set_termios(tty_struct* tty, ktermios* new_termios) {
    WARN_ON(tty_is_pty_master(tty));
    down_write(&tty->termios_rwsem);
    ktermios old = tty->termios;
    tty->termios = *new_termios;
    apply_locked(&tty->termios, &old, &tty->termios_locked);
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    else
        tty_termios_copy_hw(&tty->termios, &old);
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->set_termios) ld->ops->set_termios(tty, &old);
        tty_ldisc_deref(ld);
    }
    up_write(&tty->termios_rwsem);
}

namespace {

// The BSD settings records.
struct sgttyb {
    u8 sg_ispeed, sg_ospeed;
    char sg_erase, sg_kill;
    s32 sg_flags;
};
// The record is copied to and from user space as raw bytes, so its layout must not shift.
static_assert(sizeof(sgttyb) == 8);
struct ltchars {
    char t_suspc, t_dsuspc, t_rprntc, t_flushc, t_werasc, t_lnextc;
};
static_assert(sizeof(ltchars) == 6);
constexpr s32 SG_CBREAK = 0x02, SG_ECHO = 0x08, SG_CRMOD = 0x10, SG_RAW = 0x20;

int get_sgttyb(tty_struct* tty, sgttyb* arg) {
    sgttyb sg;
    down_read(&tty->termios_rwsem);
    const ktermios& k = tty->termios;
    sg.sg_ispeed = static_cast<u8>(k.c_ispeed);
    sg.sg_ospeed = static_cast<u8>(k.c_ospeed);
    sg.sg_erase = static_cast<char>(k.c_cc[VERASE]);
    sg.sg_kill = static_cast<char>(k.c_cc[VKILL]);
    s32 flags = 0;
    // Without ICANON the mode is cbreak if signal characters still work and raw if they do not. In
    // canonical mode neither flag is set.
    if (!(k.c_lflag & ICANON)) flags |= (k.c_lflag & ISIG) ? SG_CBREAK : SG_RAW;
    if (k.c_lflag & ECHO) flags |= SG_ECHO;
    if ((k.c_oflag & OPOST) && (k.c_oflag & ONLCR)) flags |= SG_CRMOD;
    sg.sg_flags = flags;
    up_read(&tty->termios_rwsem);
    return copy_to_user(arg, &sg, sizeof(sg)) ? -EFAULT : 0;
}

// The old line-mode switches over the current settings; the speeds in the
// record are not used.
int set_sgttyb(tty_struct* tty, const sgttyb* arg) {
    int retval = tty_check_change(tty);
    if (retval) return retval;
    sgttyb sg;
    if (copy_from_user(&sg, arg, sizeof(sg))) return -EFAULT;
    down_write(&tty->termios_rwsem);
    ktermios k = tty->termios;
    k.c_cc[VERASE] = static_cast<u8>(sg.sg_erase);
    k.c_cc[VKILL] = static_cast<u8>(sg.sg_kill);
    // Starts from plain line mode and lets each flag modify it. The order counts: raw is applied
    // last, so it wins over cbreak and also turns off ISIG.
    k.c_iflag = ICRNL | IXON;
    k.c_oflag = 0;
    k.c_lflag = ISIG | ICANON;
    if (sg.sg_flags & SG_CBREAK) {
        k.c_iflag = 0;
        k.c_lflag &= ~ICANON;
    }
    if (sg.sg_flags & SG_ECHO) k.c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (sg.sg_flags & SG_CRMOD) k.c_oflag = OPOST | ONLCR;
    if (sg.sg_flags & SG_RAW) {
        k.c_iflag = 0;
        k.c_lflag &= ~(ISIG | ICANON);
    }
    // Without line editing, a read should return as soon as one character is there, with no timer.
    if (!(k.c_lflag & ICANON)) {
        k.c_cc[VMIN] = 1;
        k.c_cc[VTIME] = 0;
    }
    // The codes are made again from the speeds the line has.
    tty_termios_encode_baud_rate(&k, k.c_ispeed, k.c_ospeed);
    up_write(&tty->termios_rwsem);
    // The lock is released first because tty_set_termios takes it again for writing.
    tty_set_termios(tty, &k);
    return 0;
}

int get_ltchars(tty_struct* tty, ltchars* arg) {
    ltchars lt;
    down_read(&tty->termios_rwsem);
    const u8* cc = tty->termios.c_cc;
    lt = {static_cast<char>(cc[VSUSP]),    static_cast<char>(cc[VSUSP]),  static_cast<char>(cc[VREPRINT]),
          static_cast<char>(cc[VEOL2]),    static_cast<char>(cc[VWERASE]), static_cast<char>(cc[VLNEXT])};
    up_read(&tty->termios_rwsem);
    return copy_to_user(arg, &lt, sizeof(lt)) ? -EFAULT : 0;
}

// t_dsuspc is ignored; get_ltchars fills that field from VSUSP as well.
int set_ltchars(tty_struct* tty, const ltchars* arg) {
    ltchars lt;
    if (copy_from_user(&lt, arg, sizeof(lt))) return -EFAULT;
    down_write(&tty->termios_rwsem);
    u8* cc = tty->termios.c_cc;
    cc[VSUSP] = static_cast<u8>(lt.t_suspc);
    cc[VREPRINT] = static_cast<u8>(lt.t_rprntc);
    cc[VEOL2] = static_cast<u8>(lt.t_flushc);
    cc[VWERASE] = static_cast<u8>(lt.t_werasc);
    cc[VLNEXT] = static_cast<u8>(lt.t_lnextc);
    up_write(&tty->termios_rwsem);
    return 0;
}

}  // namespace

int tty_mode_ioctl(tty_struct* tty, file*, unsigned cmd, unsigned long arg) {
    void* p = reinterpret_cast<void*>(arg);
    // For a pty pair this selects the end whose settings count. Every case below must use
    // real_tty, not tty.
    tty_struct* real_tty = tty_pair_get_tty(tty);
    switch (cmd) {
    case TCGETS:
        return copy_termios_out(real_tty, p, sizeof(termios), &real_tty->termios);
    case TCGETS2:
        return copy_termios_out(real_tty, p, sizeof(termios2), &real_tty->termios);
    case TCSETSF:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return set_termios(real_tty, p, TERMIOS_OLD);
    case TCSETSF2:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
        return set_termios(real_tty, p, TERMIOS_WAIT);
    case TCSETS2:
        return set_termios(real_tty, p, 0);
    case TCGETA:
        return get_termio(real_tty, static_cast<termio*>(p));
    case TCSETAF:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, p, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
        return copy_termios_out(real_tty, p, sizeof(termios), &real_tty->termios_locked);
    case TIOCSLCKTRMIOS: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        // Preloaded with the present locks, since the user's record is shorter than a ktermios and
        // must not leave the rest undefined.
        ktermios kt = real_tty->termios_locked;
        if (copy_from_user(&kt, p, sizeof(termios))) return -EFAULT;
        down_write(&real_tty->termios_rwsem);
        real_tty->termios_locked = kt;
        up_write(&real_tty->termios_rwsem);
        return 0;
    }
    case TIOCGETP:
        return get_sgttyb(real_tty, static_cast<sgttyb*>(p));
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real_tty, static_cast<const sgttyb*>(p));
    case TIOCGLTC:
        return get_ltchars(real_tty, static_cast<ltchars*>(p));
    case TIOCSLTC:
        return set_ltchars(real_tty, static_cast<const ltchars*>(p));
    case TIOCGSOFTCAR:
        return put_user(C_CLOCAL(real_tty) ? 1 : 0, static_cast<int*>(p));
    case TIOCSSOFTCAR: {
        int on;
        if (get_user(on, static_cast<int*>(p))) return -EFAULT;
        down_write(&real_tty->termios_rwsem);
        ktermios old = real_tty->termios;
        real_tty->termios.c_cflag = (real_tty->termios.c_cflag & ~CLOCAL) | (on ? CLOCAL : 0);
        if (real_tty->ops->set_termios) real_tty->ops->set_termios(real_tty, &old);
        // The driver may have put CLOCAL back to its old value. Reading it again after the call is
        // how a refusal is noticed and reported as -EINVAL.
        bool refused = C_CLOCAL(real_tty) != (on != 0);
        up_write(&real_tty->termios_rwsem);
        return refused ? -EINVAL : 0;
    }
    }
    // Tells the caller that the command is not one of the settings ioctls, as distinct from a
    // known command that failed.
    return -ENOIOCTLCMD;
}
EXPORT_SYMBOL(tty_mode_ioctl);

// Handles flow control and flushing, and passes everything else on to tty_mode_ioctl.
int n_tty_ioctl_helper(tty_struct* tty, file* f, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case TCXONC: {
        int retval = tty_check_change(tty);
        if (retval) return retval;
        switch (arg) {
        case TCOOFF: {
            spin_irqsave_guard guard(&tty->stop_lock);
            // flow_held records a stop made through this ioctl. Testing and changing it under
            // stop_lock keeps TCOOFF and TCOON paired, so a TCOON without an earlier TCOOFF does
            // not start the output.
            if (!tty->flow_held) {
                tty->flow_held = 1;
                __stop_tty(tty);
            }
            return 0;
        }
        case TCOON: {
            spin_irqsave_guard guard(&tty->stop_lock);
            if (tty->flow_held) {
                tty->flow_held = 0;
                __start_tty(tty);
            }
            return 0;
        }
        case TCIOFF:
        case TCION: {
            down_read(&tty->termios_rwsem);
            cc_t c = tty->termios.c_cc[arg == TCIOFF ? VSTOP : VSTART];
            up_read(&tty->termios_rwsem);
            // A character of 0 means it is disabled; nothing is sent and the call still succeeds.
            return c ? tty_send_xchar(tty, static_cast<char>(c)) : 0;
        }
        }
        return -EINVAL;
    }
    case TCFLSH: {
        int retval = tty_check_change(tty);
        if (retval) return retval;
        return __tty_perform_flush(tty, arg);
    }
    }
    return tty_mode_ioctl(tty, f, cmd, arg);
}
EXPORT_SYMBOL(n_tty_ioctl_helper);
