// A gdb remote serial protocol server (for gdb-multiarch) over TCP on the
// loopback address. Both thread processors appear as gdb threads 1 and 2.
#pragma once

#include <string>

namespace sim {

class Machine;

// Waits for gdb on 127.0.0.1:port and serves it until the run ends or gdb
// kills the target. Returns the run's exit status, or -1 with `error`.
int serve_gdb(Machine& m, int port, std::string& error);

}  // namespace sim
