// The record sysinfo(2) fills: 64 bytes, memory in units of mem_unit.
#pragma once

#include <stdint.h>

struct sysinfo {
    int32_t uptime;
    uint32_t loads[3];  // 1, 5 and 15 minutes, 16 fractional bits
    uint32_t totalram;
    uint32_t freeram;
    uint32_t sharedram;
    uint32_t bufferram;
    uint32_t totalswap;
    uint32_t freeswap;
    uint16_t procs;
    uint16_t pad;
    uint32_t totalhigh;
    uint32_t freehigh;
    uint32_t mem_unit;
    char _f[8];
};
static_assert(sizeof(sysinfo) == 64 && __builtin_offsetof(sysinfo, procs) == 40 &&
              __builtin_offsetof(sysinfo, mem_unit) == 52);
