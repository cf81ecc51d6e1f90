// Dynamic POSIX clocks: a driver's hardware clock offered as a character
// device; the clock calls reach it through an id made from an open
// descriptor of that device, (~fd << 3) | 3.
#pragma once

#include <ulvek/cdev.h>
#include <ulvek/kref.h>
#include <ulvek/rwsem.h>
#include <ulvek/types.h>

struct file;
struct k_itimer;
struct itimerspec_user;
struct poll_wait_table;
struct timespec;
struct timex;

// Every slot optional.
struct posix_clock_ops {
    void* owner;
    int (*clock_adjtime)(struct posix_clock* pc, timex* tx);
    int (*clock_gettime)(struct posix_clock* pc, timespec* ts);
    int (*clock_getres)(struct posix_clock* pc, timespec* ts);
    int (*clock_settime)(struct posix_clock* pc, const timespec* ts);
    int (*timer_create)(struct posix_clock* pc, k_itimer* kit);
    int (*timer_delete)(struct posix_clock* pc, k_itimer* kit);
    void (*timer_gettime)(struct posix_clock* pc, k_itimer* kit, itimerspec_user* cur);
    int (*timer_settime)(struct posix_clock* pc, k_itimer* kit, int flags, const itimerspec_user* nw,
                         itimerspec_user* old);
    int (*fasync)(struct posix_clock* pc, int fd, file* f, int on);
    long (*ioctl)(struct posix_clock* pc, unsigned int cmd, unsigned long arg);
    int (*mmap)(struct posix_clock* pc, void* vma);
    int (*open)(struct posix_clock* pc, u32 f_mode);
    unsigned int (*poll)(struct posix_clock* pc, file* f, poll_wait_table* wait);
    int (*release)(struct posix_clock* pc);
    ssize_t (*read)(struct posix_clock* pc, unsigned flags, char* buf, size_t cnt);
};

// Embedded in the driver's record; the driver owns it.
struct posix_clock {
    posix_clock_ops ops;  // a copy
    ::cdev cdev;
    ::kref kref;          // the registration plus one per open file
    rw_semaphore rwsem;   // operations read, unregistration writes; guards: zombie
    bool zombie;          // unregistered: every operation gives -ENODEV
    void (*release)(posix_clock* pc);
};

struct posix_clock_kind;

extern "C" {
extern const posix_clock_kind clock_posix_dynamic;
__must_check int posix_clock_register(posix_clock* pc, dev_t devid);
void posix_clock_unregister(posix_clock* pc);
}
