/*
 * Formats the models' messages onto stderr behind two process-wide switches: quiet drops both
 * kinds, and verbose lets the notes through as well.
 */
#include "soc/log.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

namespace {
bool g_quiet = false;
bool g_verbose = false;

void vlog(const char* fmt, va_list ap) {
    std::fflush(stdout);
    std::fputs("ulvek-box: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}
}  // namespace

void set_soc_log_quiet(bool quiet) { g_quiet = quiet; }
void set_soc_verbose(bool verbose) { g_verbose = verbose; }

void soc_log(const char* fmt, ...) {
    if (g_quiet) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void soc_note(const char* fmt, ...) {
    // Quiet wins over verbose, so silenced tests stay silent even with notes switched on.
    if (g_quiet || !g_verbose) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

}  // namespace sim
