// Diagnostics of the chip models: one line on stderr, prefixed with the
// program's name. Host stdout is flushed first so that guest console output
// and our messages appear in the order they happened.
#pragma once

#include <cstdint>

namespace sim {

void soc_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Notes that only matter when chasing a problem (unmodelled registers):
// dropped unless verbose.
void soc_note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_soc_verbose(bool verbose);

// Tests silence the models entirely; a run keeps warnings on.
void set_soc_log_quiet(bool quiet);

}  // namespace sim
