// The system's identity record as other subsystems read it.
#pragma once

#include <ulvek/types.h>

constexpr unsigned UTS_FIELD_LEN = 65;

// The one name record (uname's layout).
struct new_utsname {
    char sysname[UTS_FIELD_LEN];
    char nodename[UTS_FIELD_LEN];
    char release[UTS_FIELD_LEN];
    char version[UTS_FIELD_LEN];
    char machine[UTS_FIELD_LEN];
    char domainname[UTS_FIELD_LEN];
};
static_assert(sizeof(new_utsname) == 390);

struct rwsem;
extern new_utsname init_uts_ns;
// Readers of init_uts_ns share it, writers hold it alone.
extern rwsem uts_sem;

// A consistent copy of the fields /proc/version shows.
struct uts_fields {
    char sysname[UTS_FIELD_LEN];
    char nodename[UTS_FIELD_LEN];
    char release[UTS_FIELD_LEN];
    char version[UTS_FIELD_LEN];
};

extern "C" {
void uts_read_fields(uts_fields* out);
// Tells pollers of the host-name (3) or domain-name (4) row of a change.
void uts_proc_notify(int proc);
}
