// What the terminal core's files share among themselves.
#pragma once

#include <asm/ioctls.h>
#include <ulvek/tty.h>
#include <ulvek/wait.h>

constexpr int TTY_MAJOR = 4;
constexpr int TTYAUX_MAJOR = 5;

extern spinlock tty_files_lock;
extern const file_operations hung_up_tty_fops;

ssize_t hung_up_tty_read(file* f, char* buf, size_t count, loff_t* ppos);
ssize_t hung_up_tty_write(file* f, const char* buf, size_t count, loff_t* ppos);
unsigned hung_up_tty_poll(file* f, poll_wait_table* wait);
long hung_up_tty_ioctl(file* f, unsigned cmd, unsigned long arg);

bool tty_is_console_file(const file* f);
bool tty_is_plain_file(const file* f);
bool tty_read_is_tty(const file* f);
file* tty_take_redirect(tty_struct* tty);
void tty_file_set_hung_up(file* f);
// Logs when the open count and the open files disagree; changes nothing.
int check_tty_count(tty_struct* tty, const char* routine);
void do_tty_hangup(work_item* work);
void do_SAK_work(work_item* work);
// The caller's controlling terminal, without a reference (for comparisons).
tty_struct* get_current_tty_noref();

// A pseudo-terminal master's settings and sizes live on its slave.
static inline bool tty_is_pty_master(const tty_struct* tty) {
    return tty->driver->type == TTYKIND_PTY && tty->driver->subtype == PTYSIDE_MASTER;
}
static inline tty_struct* tty_pair_get_tty(tty_struct* tty) { return tty_is_pty_master(tty) ? tty->peer : tty; }
static inline tty_struct* tty_pair_get_pty(tty_struct* tty) { return tty_is_pty_master(tty) ? tty : tty->peer; }

// Input flow control between N_TTY and the driver: the discipline states
// what it asks for in throttle_request, and the safe calls act only while
// the request still stands (a reader and a receiver may race).
enum : int { TTY_THROTTLE_SAFE = 1, TTY_UNTHROTTLE_SAFE = 2 };
// Nonzero when the request changed under the caller, who looks again.
int tty_throttle_safe(tty_struct* tty);
int tty_unthrottle_safe(tty_struct* tty);

// /proc/tty/driver/<title> files.
void proc_tty_register_driver(tty_driver* driver);
void proc_tty_unregister_driver(tty_driver* driver);

static inline void tty_wake_poll(waitqueue_head* q, unsigned key) {
    __wake_up(q, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(static_cast<unsigned long>(key)));
}
tty_struct* alloc_tty_struct(tty_driver* driver, int idx);
