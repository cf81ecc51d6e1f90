// Terminal settings as user space sees them on this processor: the flag
// values and control-character positions differ from other families.
#pragma once

#include <ulvek/types.h>

using tcflag_t = u32;
using cc_t = u8;
using speed_t = u32;

constexpr unsigned NCCS = 23;
constexpr unsigned NCC = 8;

// Control-character positions.
enum : unsigned {
    VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VMIN = 4, VTIME = 5, VEOL2 = 6, VSWTC = 7,
    VSTART = 8, VSTOP = 9, VSUSP = 10, VREPRINT = 12, VDISCARD = 13, VWERASE = 14, VLNEXT = 15,
    VEOF = 16, VEOL = 17,
};

// c_iflag
constexpr tcflag_t IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
                   INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800,
                   IXOFF = 0x1000, IMAXBEL = 0x2000, IUTF8 = 0x4000;
// c_oflag
constexpr tcflag_t OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
                   TABDLY = 0x1800, XTABS = 0x1800;
// c_cflag
constexpr tcflag_t CBAUD = 0x100F, CBAUDEX = 0x1000, BOTHER = 0x1000, CSIZE = 0x30, CS5 = 0x0, CS6 = 0x10,
                   CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100, PARODD = 0x200,
                   HUPCL = 0x400, CLOCAL = 0x800, CIBAUD = 0x100F0000, CMSPAR = 0x40000000,
                   CRTSCTS = 0x80000000;
constexpr unsigned IBSHIFT = 16;
constexpr tcflag_t B0 = 0, B1200 = 0x9, B2400 = 0xB, B4800 = 0xC, B9600 = 0xD, B19200 = 0xE, B38400 = 0xF,
                   B57600 = 0x1001, B115200 = 0x1002, B230400 = 0x1003, B460800 = 0x1004, B921600 = 0x1007;
// c_lflag
constexpr tcflag_t ISIG = 0x1, ICANON = 0x2, XCASE = 0x4, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20,
                   ECHONL = 0x40, NOFLSH = 0x80, IEXTEN = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400,
                   ECHOKE = 0x800, FLUSHO = 0x2000, PENDIN = 0x4000, TOSTOP = 0x8000, EXTPROC = 0x10000;

// tcflow() and tcflush() arguments.
enum : int { TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3 };
enum : int { TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2 };

struct termios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
};
static_assert(sizeof(termios) == 40);

struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(termios2) == 48);

struct winsize {
    u16 ws_row;
    u16 ws_col;
    u16 ws_xpixel;
    u16 ws_ypixel;
};
static_assert(sizeof(winsize) == 8);
