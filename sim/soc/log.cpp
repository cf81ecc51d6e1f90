#include "soc/log.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

namespace {
bool g_quiet = false;
}

void set_soc_log_quiet(bool quiet) { g_quiet = quiet; }

void soc_log(const char* fmt, ...) {
    if (g_quiet) return;
    std::fflush(stdout);
    std::fputs("ulvek-box: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

}  // namespace sim
