// Capabilities beyond the credential tests of ulvek/cred.h.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_IMMUTABLE = 9;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_SETFCAP = 31;

extern "C" {
// 0 after "no_file_caps": exec ignores executables' file capabilities.
extern int file_caps_enabled;
}
