// Capabilities: the switch that lets exec honour executables' file
// capabilities ("no_file_caps" turns it off for every later exec).
#include <ulvek/capability.h>
#include <ulvek/init.h>

constinit int file_caps_enabled = 1;

namespace {
int __init file_caps_disable(char*) {
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);
}  // namespace
