// Capabilities beyond the credential tests of ulvek/cred.h.
#pragma once

extern "C" {
// 0 after "no_file_caps": exec ignores executables' file capabilities.
extern int file_caps_enabled;
}
