// The argument record of the numeric sysctl call (o32: 32-bit words).
#pragma once

#include <ulvek/types.h>

struct __sysctl_args {
    int* name;         // the numeric path
    int nlen;          // its length in ints
    void* oldval;      // receives the current value, or null
    size_t* oldlenp;   // in: oldval's size; out: bytes stored
    void* newval;      // the new value, or null
    size_t newlen;     // its size in bytes
    unsigned long __unused[4];
};
static_assert(sizeof(__sysctl_args) == 40);
static_assert(__builtin_offsetof(__sysctl_args, newlen) == 20);

// The deepest numeric path the call takes.
constexpr int CTL_MAXNAME = 10;
