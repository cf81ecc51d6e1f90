// A thread that opens (and, if asked, reads) a partition's node over and
// over until told to stop, for the suites that race partition-table
// re-reads against opens.
#pragma once

#include <ulvek/sched.h>

#include "../../fs/tests/fixture.h"

struct part_opener_state {
    char path[48];
    bool read_block;  // read a block before each close
    int stop;
    unsigned long opens;
};

inline int part_opener(void* arg) {
    kernel_ds_scope ds;
    auto* s = static_cast<part_opener_state*>(arg);
    while (!read_once(s->stop)) {
        long fd = sys_openat(AT_FDCWD, s->path, O_RDONLY, 0);
        if (fd >= 0) {
            static char block[4096];
            if (s->read_block) ignore_result(sys_read(static_cast<unsigned>(fd), block, sizeof(block)));
            ignore_result(sys_close(static_cast<unsigned>(fd)));
        }
        s->opens++;
        cond_resched();
    }
    do_exit(0);
}
