// Terminals: the tty record a line discipline works on, and the driver
// operations it calls to send characters out.
#pragma once

#include <asm/termbits.h>
#include <ulvek/compiler.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct tty_struct;
struct pid;

// The kernel's settings record: the user's termios2.
using ktermios = termios2;

struct tty_operations {
    int (*write)(tty_struct* tty, const u8* buf, int count);
    int (*put_char)(tty_struct* tty, u8 ch);
    void (*flush_chars)(tty_struct* tty);
    int (*write_room)(tty_struct* tty);
    int (*chars_in_buffer)(tty_struct* tty);
    void (*throttle)(tty_struct* tty);
    void (*unthrottle)(tty_struct* tty);
    void (*stop)(tty_struct* tty);
    void (*start)(tty_struct* tty);
    void (*flush_buffer)(tty_struct* tty);
    void (*send_xchar)(tty_struct* tty, char ch);
};

// The standard settings a new line starts from.
extern "C" const ktermios tty_std_termios;

constexpr unsigned N_TTY_BUF_SIZE = 4096;

// Error bytes a driver may give with each received character.
enum : char { TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4 };

struct n_tty_data;

struct tty_struct {
    u32 magic;
    const tty_operations* ops;
    void* driver_data;
    rw_semaphore termios_rwsem;  // guards: termios
    ktermios termios;
    ::winsize winsize;
    spinlock ctrl_lock;  // guards: pgrp, session, stopped, flow_stopped
    pid* pgrp;
    pid* session;
    unsigned stopped : 1;
    unsigned flow_stopped : 1;
    unsigned hw_stopped : 1;
    unsigned long flags;
    waitqueue_head read_wait;
    waitqueue_head write_wait;
    n_tty_data* disc_data;
    char name[64];
};

// Flag bits of tty_struct::flags.
enum : unsigned { TTYST_THROTTLED = 0, TTYST_IO_ERROR = 1, TTYST_OTHER_CLOSED = 2, TTYST_HUPPED = 18 };

static inline bool L_ICANON(const tty_struct* t) { return t->termios.c_lflag & ICANON; }
static inline bool L_ISIG(const tty_struct* t) { return t->termios.c_lflag & ISIG; }
static inline bool L_ECHO(const tty_struct* t) { return t->termios.c_lflag & ECHO; }
static inline bool L_IEXTEN(const tty_struct* t) { return t->termios.c_lflag & IEXTEN; }
static inline bool I_IXON(const tty_struct* t) { return t->termios.c_iflag & IXON; }
static inline bool O_OPOST(const tty_struct* t) { return t->termios.c_oflag & OPOST; }

struct class_;

extern "C" {
// The class of terminal device nodes ("tty").
extern class_* tty_class;

// The N_TTY line discipline.
__must_check int n_tty_open(tty_struct* tty);
void n_tty_close(tty_struct* tty);
// Characters from the driver; `flags` (or null) carries one error byte per character.
void n_tty_receive_buf(tty_struct* tty, const u8* cp, const char* flags, int count);
// Copies what a read may return now: in canonical mode at most one line
// (0 for end-of-file at the start of a line), else what is there. -EAGAIN
// when nothing is ready yet.
long n_tty_read_ready(tty_struct* tty, u8* buf, size_t nr);
// Sends buf through the output processing; returns the bytes consumed.
long n_tty_write_out(tty_struct* tty, const u8* buf, size_t nr);
// Applies changed settings (canonical <-> raw keeps what is buffered).
void n_tty_set_termios(tty_struct* tty, const ktermios* old);
void n_tty_flush_buffer(tty_struct* tty);
// Bytes a read could take now.
unsigned n_tty_chars_ready(tty_struct* tty);
// Sends a job-control signal to the foreground group (the process side
// provides the delivery).
void tty_signal_pgrp(tty_struct* tty, int sig);
void start_tty(tty_struct* tty);
void stop_tty(tty_struct* tty);
void tty_init_struct(tty_struct* tty, const tty_operations* ops);
}
