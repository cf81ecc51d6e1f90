// The LZO library's string helpers, given the kernel's own routines. Built
// freestanding, the library would otherwise compile byte-at-a-time loops for
// them, and its compressor clears its 32 KiB dictionary through lzo_memset
// on every call (about 100,000 instructions for a 4 KiB block).
#include <ulvek/string.h>
#include <ulvek/types.h>

extern "C" {
int lzo_memcmp(const void* a, const void* b, unsigned long len) { return memcmp(a, b, len); }
void* lzo_memcpy(void* dst, const void* src, unsigned long len) { return memcpy(dst, src, len); }
void* lzo_memmove(void* dst, const void* src, unsigned long len) { return memmove(dst, src, len); }
void* lzo_memset(void* buf, int c, unsigned long len) { return memset(buf, c, len); }
}
