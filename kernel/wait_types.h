// The wait calls' option bits, id types and the o32 rusage record.
#pragma once

#include <ulvek/types.h>

constexpr int WNOHANG = 0x00000001;
constexpr int WUNTRACED = 0x00000002;
constexpr int WSTOPPED = WUNTRACED;
constexpr int WEXITED = 0x00000004;
constexpr int WCONTINUED = 0x00000008;
constexpr int WNOWAIT = 0x01000000;
constexpr int __WNOTHREAD = 0x20000000;
constexpr int __WALL = 0x40000000;
// Bit 31 does not fit a positive 32-bit int, so the cast keeps the same bits as a negative value.
constexpr int __WCLONE = static_cast<int>(0x80000000);

constexpr int P_ALL = 0;
constexpr int P_PID = 1;
constexpr int P_PGID = 2;

struct rusage {
    long ru_utime_sec, ru_utime_usec;
    long ru_stime_sec, ru_stime_usec;
    long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock,
        ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
// Eighteen longs of 4 bytes give 72; with 8-byte longs, or a field added or dropped, the build
// stops here.
static_assert(sizeof(rusage) == 72);
