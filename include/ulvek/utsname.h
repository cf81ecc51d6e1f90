// The system's identity record as other subsystems read it.
#pragma once

#include <ulvek/types.h>

constexpr unsigned UTS_FIELD_LEN = 65;

// A consistent copy of the fields /proc/version shows.
struct uts_fields {
    char sysname[UTS_FIELD_LEN];
    char nodename[UTS_FIELD_LEN];
    char release[UTS_FIELD_LEN];
    char version[UTS_FIELD_LEN];
};

extern "C" {
void uts_read_fields(uts_fields* out);
}
