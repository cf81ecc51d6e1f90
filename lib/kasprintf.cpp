// Formatting into a newly allocated string of exactly the needed size.
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

char* kvasprintf(gfp_t gfp, const char* fmt, va_list ap) {
    va_list aq;
    va_copy(aq, ap);
    int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);

    char* p = static_cast<char*>(__kmalloc_track_caller(len + 1, gfp, reinterpret_cast<unsigned long>(__builtin_return_address(0))));
    if (!p) return nullptr;
    vsnprintf(p, len + 1, fmt, ap);
    return p;
}
EXPORT_SYMBOL(kvasprintf);

char* kasprintf(gfp_t gfp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}
EXPORT_SYMBOL(kasprintf);
