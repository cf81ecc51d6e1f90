// Asynchronous notification (O_ASYNC): the lists of files that want a
// signal when their object becomes readable or writable, and the owner
// each such file signals.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/pid.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct file;
struct fown_struct;

// The reason a SIGIO carries in si_code (and, through it, its si_band).
constexpr int POLL_IN = (2 << 16) | 1;
constexpr int POLL_OUT = (2 << 16) | 2;
constexpr int POLL_MSG = (2 << 16) | 3;
constexpr int POLL_ERR = (2 << 16) | 4;
constexpr int POLL_PRI = (2 << 16) | 5;
constexpr int POLL_HUP = (2 << 16) | 6;

constexpr u32 FASYNC_MAGIC = 0x4601;

// One file on one notification list. Senders walk the list under RCU
// and take only the entry's own lock, so that an interrupt may signal
// while the list changes on another CPU.
struct fasync_struct {
    spinlock fa_lock;  // guards: fa_file, fa_fd (interrupts off)
    u32 magic;
    int fa_fd;  // the descriptor the signal names
    fasync_struct* fa_next;
    file* fa_file;  // null once the entry is off its list
    rcu_callback fa_rcu;
};

extern "C" {
// Adds (on) or removes the file's entry on *fapp and keeps the file's
// FASYNC flag in step: 1 when the list changed, 0 when not, or -ENOMEM.
__must_check int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp);
// Signals the owner of every file on the list; callable from interrupts.
void kill_fasync(fasync_struct** fapp, int sig, int band);
// Entries of the "fasync_cache" slab, for providers that keep their own lists.
fasync_struct* fasync_alloc();
void fasync_free(fasync_struct* entry);
// Makes the process (PIDTYPE_PID) or group (PIDTYPE_PGID) the file's
// owner; without force an owner already set is kept.
void __f_setown(file* filp, pid* p, pid_type type, int force);
// F_SETOWN's form: a process, or a group when negative; unknown: none.
void f_setown(file* filp, unsigned long arg, int force);
void f_delown(file* filp);
// The owner's number, negated for a process group; 0 for none.
int f_getown(file* filp);
}
// SIGURG to the owner (urgent data on a socket); false when none is set.
bool send_sigurg(fown_struct* fown);
