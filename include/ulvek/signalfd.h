// signalfd: pending signals read from a descriptor as fixed records.
#pragma once

#include <ulvek/types.h>

struct sighand_struct;

constexpr int SFD_CLOEXEC = 0x80000;
constexpr int SFD_NONBLOCK = 0x80;

// The record a read returns per signal (128 bytes, native little-endian).
struct signalfd_siginfo {
    u32 ssi_signo;
    s32 ssi_errno;
    s32 ssi_code;
    u32 ssi_pid;
    u32 ssi_uid;
    s32 ssi_fd;
    u32 ssi_tid;
    u32 ssi_band;
    u32 ssi_overrun;
    u32 ssi_trapno;
    s32 ssi_status;
    s32 ssi_int;
    u64 ssi_ptr;
    u64 ssi_utime;
    u64 ssi_stime;
    u64 ssi_addr;
    u16 ssi_addr_lsb;
    u8 __pad[46];
};
static_assert(sizeof(signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);

extern "C" {
// A signal-handler table is going away: tell whoever still polls it.
void signalfd_cleanup(sighand_struct* sighand);
}
