// /proc/version: the system's name, release, builder and version, in the
// start-up banner's layout.
#include <ulvek/init.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>

#include "internal.h"

extern "C" const char ulvek_banner[];

namespace {

int version_proc_show(seq_file* m, void*) {
    uts_fields uts;
    uts_read_fields(&uts);
    // The builder and compiler are the banner's "(...) (...)" part.
    const char* from = strchr(ulvek_banner, '(');
    const char* to = strstr(ulvek_banner, " #");
    seq_printf(m, "%s version %s ", uts.sysname, uts.release);
    if (from && to && to > from) ignore_result(seq_write(m, from, static_cast<size_t>(to - from)));
    seq_printf(m, " %s\n", uts.version);
    return 0;
}

int __init proc_version_init() {
    proc_create("version", 0, nullptr, &single_show_file<version_proc_show>::fops);
    return 0;
}

}  // namespace

fs_initcall(proc_version_init);
