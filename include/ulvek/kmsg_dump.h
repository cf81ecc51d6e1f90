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

struct log_dumper {
    log_dumper* link;  // in the dumper list; guards: the list's lock, walked under RCU
    void (*dump_fn)(log_dumper* dumper, kmsg_dump_reason reason);
    kmsg_dump_reason reason_limit;  // the highest it wants; KMSG_DUMP_UNDEF: every dumped one
    bool in_dump;                   // inside its dump call: the reads below work
    bool on_list;
    // The records still to deliver: [from, end).
    u32 iter_from_idx, iter_end_idx;
    u64 iter_from_seq, iter_end_seq;
};

extern "C" {
// Calls the dumpers that want `reason` (above an oops only with
// printk.always_kmsg_dump).
void kmsg_dump(kmsg_dump_reason reason);
// -EINVAL without a dump function, -EBUSY when registered already.
__must_check int kmsg_dump_register(log_dumper* dumper);
// -EINVAL when not registered; returns once no dump walk can see it.
int kmsg_dump_unregister(log_dumper* dumper);

// Inside a dump call: the next record as one line (oldest first), or
// false when none is left.
bool kmsg_dump_get_line(log_dumper* dumper, bool syslog, char* line, size_t size, size_t* len);
bool kmsg_dump_get_line_nolock(log_dumper* dumper, bool syslog, char* line, size_t size, size_t* len);
// The newest records that fit, oldest first; a later call returns the
// older ones before them.
bool kmsg_dump_get_buffer(log_dumper* dumper, bool syslog, char* buf, size_t size, size_t* len);
// Starts the reads again from the oldest record after the last clear.
void kmsg_dump_rewind(log_dumper* dumper);
void kmsg_dump_rewind_nolock(log_dumper* dumper);
}
