// Log dumpers: code that saves the kernel log when the system dies (a
// panic or oops) or goes down.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_RESTART = 4,
    KMSG_DUMP_HALT = 5,
    KMSG_DUMP_POWEROFF = 6,
};

struct kmsg_dumper {
    kmsg_dumper* next;  // in the dumper list; guards: the list's lock, walked under RCU
    void (*dump)(kmsg_dumper* dumper, kmsg_dump_reason reason);
    kmsg_dump_reason max_reason;  // the highest it wants; KMSG_DUMP_UNDEF: every dumped one
    bool active;                   // inside its dump call: the reads below work
    bool registered;
    // The records still to deliver: [cur, next).
    u32 cur_idx, next_idx;
    u64 cur_seq, next_seq;
};

extern "C" {
// Calls the dumpers that want `reason` (above an oops only with
// printk.always_kmsg_dump).
void kmsg_dump(kmsg_dump_reason reason);
// -EINVAL without a dump function, -EBUSY when registered already.
__must_check int kmsg_dump_register(kmsg_dumper* dumper);
// -EINVAL when not registered; returns once no dump walk can see it.
int kmsg_dump_unregister(kmsg_dumper* dumper);

// Inside a dump call: the next record as one line (oldest first), or
// false when none is left.
bool kmsg_dump_get_line(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len);
bool kmsg_dump_get_line_nolock(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len);
// The newest records that fit, oldest first; a later call returns the
// older ones before them.
bool kmsg_dump_get_buffer(kmsg_dumper* dumper, bool syslog, char* buf, size_t size, size_t* len);
// Starts the reads again from the oldest record after the last clear.
void kmsg_dump_rewind(kmsg_dumper* dumper);
void kmsg_dump_rewind_nolock(kmsg_dumper* dumper);
}
