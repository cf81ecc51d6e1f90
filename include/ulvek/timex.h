// The adjtimex record and the NTP constants user space sees.
#pragma once

#include <ulvek/irq.h>
#include <ulvek/ktime.h>

struct timex {
    u32 modes;
    s32 offset;
    s32 freq;
    s32 maxerror;
    s32 esterror;
    s32 status;
    s32 constant;
    s32 precision;
    s32 tolerance;
    timeval time;
    s32 tick;
    s32 ppsfreq;
    s32 jitter;
    s32 shift;
    s32 stabil;
    s32 jitcnt;
    s32 calcnt;
    s32 errcnt;
    s32 stbcnt;
    s32 tai;
    s32 reserved[11];
};
static_assert(sizeof(timex) == 128);
static_assert(__builtin_offsetof(timex, time) == 36 && __builtin_offsetof(timex, tick) == 44 &&
              __builtin_offsetof(timex, tai) == 80);

enum : u32 {
    ADJ_OFFSET = 0x0001,
    ADJ_FREQUENCY = 0x0002,
    ADJ_MAXERROR = 0x0004,
    ADJ_ESTERROR = 0x0008,
    ADJ_STATUS = 0x0010,
    ADJ_TIMECONST = 0x0020,
    ADJ_TAI = 0x0080,
    ADJ_SETOFFSET = 0x0100,
    ADJ_MICRO = 0x1000,
    ADJ_NANO = 0x2000,
    ADJ_TICK = 0x4000,
    ADJ_OFFSET_SINGLESHOT = 0x8001,
    ADJ_OFFSET_SS_READ = 0xa001,
};

enum : int {
    STA_PLL = 0x0001,
    STA_PPSFREQ = 0x0002,
    STA_PPSTIME = 0x0004,
    STA_FLL = 0x0008,
    STA_INS = 0x0010,
    STA_DEL = 0x0020,
    STA_UNSYNC = 0x0040,
    STA_FREQHOLD = 0x0080,
    STA_PPSSIGNAL = 0x0100,
    STA_PPSJITTER = 0x0200,
    STA_PPSWANDER = 0x0400,
    STA_PPSERROR = 0x0800,
    STA_CLOCKERR = 0x1000,
    STA_NANO = 0x2000,
    STA_MODE = 0x4000,
    STA_CLK = 0x8000,
    STA_RONLY = 0xff00,
};

enum : int { TIME_OK = 0, TIME_INS = 1, TIME_DEL = 2, TIME_OOP = 3, TIME_WAIT = 4, TIME_ERROR = 5 };

extern "C" {
int __must_check do_adjtimex(timex* txc);
int ntp_validate_timex(timex* txc);
extern s32 tick_usec;
extern u32 tick_nsec;
}
