// Diagnostics of the chip models: one line on stderr, prefixed with the
// program's name. Host stdout is flushed first so that guest console output
// and our messages appear in the order they happened.
#pragma once

#include <cstdint>

namespace sim {

void soc_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests silence the models; a run keeps them on.
void set_soc_log_quiet(bool quiet);

}  // namespace sim
