// String and memory routines.
//
// The C library's set plus the kernel's own: bounded copies that report the
// source length, white-space trimming, sysfs-style comparison, yes/no
// parsing and the search for a differing byte.
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

// Keep the compiler from turning these loops back into calls to themselves.
#define NO_BUILTIN __attribute__((optimize("no-tree-loop-distribute-patterns")))


// Works on raw byte ranges and NUL-terminated strings with small loops that build on one another:
// strsep goes through strpbrk to strchr, strstr through strnstr to memcmp, and strim ends in
// skip_spaces. Here, in strcmp and in strncmp the result is the difference of the first unequal
// bytes taken as unsigned, so 0x80 sorts after ASCII. Searches return pointers into the caller's
// own buffer with const cast away. No state is kept between calls; strsep stores its position in
// the caller's cursor.
int memcmp(const void* a, const void* b, size_t n) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    // A word at a time while the bytes agree (either side may be unaligned);
    // the word that differs is then settled byte by byte.
    for (; n >= 4; n -= 4, p += 4, q += 4) {
        u32 x, y;
        __builtin_memcpy(&x, p, 4);
        __builtin_memcpy(&y, q, 4);
        if (x != y) break;
    }
    for (; n; --n, ++p, ++q)
        if (*p != *q) return *p - *q;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    auto* p = static_cast<const unsigned char*>(s);
    for (; n; --n, ++p)
        if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
    return nullptr;
}
EXPORT_SYMBOL(memchr);

// Unlike memchr, a miss gives addr + size rather than null, so the caller compares the result with
// the end.
void* memscan(void* addr, int c, size_t size) {
    auto* p = static_cast<unsigned char*>(addr);
    for (; size; --size, ++p)
        if (*p == static_cast<unsigned char>(c)) break;
    return p;
}
EXPORT_SYMBOL(memscan);

namespace {

const void* check_bytes8(const u8* start, u8 value, unsigned bytes) {
    for (; bytes; --bytes, ++start)
        if (*start != value) return start;
    return nullptr;
}

}  // namespace

// Finds the first byte that differs from c, or returns null when the whole range matches. Words
// only detect a difference; check_bytes8 then finds the exact byte.
void* memchr_inv(const void* start, int c, size_t bytes) {
    auto* p = static_cast<const u8*>(start);
    u8 value = static_cast<u8>(c);
    // Past this point bytes is at least 17, so the alignment prefix of at most 7 can be subtracted
    // without wrapping.
    if (bytes <= 16) return const_cast<void*>(check_bytes8(p, value, bytes));

    // Reach an 8-byte boundary, then compare whole double words.
    unsigned prefix = (8 - (reinterpret_cast<unsigned long>(p) & 7)) & 7;
    if (prefix) {
        if (const void* r = check_bytes8(p, value, prefix)) return const_cast<void*>(r);
        p += prefix;
        bytes -= prefix;
    }
    // Copies the byte into all four positions: 0xAB becomes 0xABABABAB.
    u32 word = value * 0x01010101u;
    for (size_t words = bytes / 8; words; --words, p += 8) {
        auto* w = reinterpret_cast<const u32*>(p);
        if (w[0] != word || w[1] != word) return const_cast<void*>(check_bytes8(p, value, 8));
    }
    // The word loop leaves bytes unchanged, so the remainder modulo 8 is the tail length, from 0
    // to 7; an empty tail gives null.
    return const_cast<void*>(check_bytes8(p, value, bytes % 8));
}
EXPORT_SYMBOL(memchr_inv);

void memzero_explicit(void* s, size_t count) {
    memset(s, 0, count);
    // The area may never be read again; keep the fill anyway.
    __asm__ __volatile__("" : : "r"(s) : "memory");
}
EXPORT_SYMBOL(memzero_explicit);

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t n) {
    size_t i = 0;
    while (i < n && s[i]) ++i;
    return i;
}
EXPORT_SYMBOL(strnlen);

int strcmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = *a, y = *b;
        if (x != y) return x - y;
        if (!x) return 0;
    }
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        unsigned char x = *a, y = *b;
        if (x != y) return x - y;
        // The bytes are equal here, so a zero means both strings ended together.
        if (!x) return 0;
    }
    return 0;
}

int strcasecmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int x = tolower(*a), y = tolower(*b);
        if (x != y || !x) return x - y;
    }
}
EXPORT_SYMBOL(strcasecmp);

int strncasecmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        unsigned char x = *a, y = *b;
        // A string that ends first gives the raw difference.
        if (!x || !y) return x - y;
        if (x == y) continue;
        int lx = tolower(x), ly = tolower(y);
        if (lx != ly) return lx - ly;
    }
    return 0;
}
EXPORT_SYMBOL(strncasecmp);

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

NO_BUILTIN char* strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    // Fills the rest of the n bytes with zeros. When src has n or more characters nothing is left
    // to fill, and dst gets no terminator.
    for (; i < n; ++i) dst[i] = '\0';
    return dst;
}

// Returns the full length of src, so a result of size or more tells the caller the copy was cut. A
// size of 0 writes nothing, but src is still read to its terminator.
size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size) {
        // With size 4 and "hello", n is 3: dst becomes "hel" and the result is 5.
        size_t n = len >= size ? size - 1 : len;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

char* strcat(char* dst, const char* src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}
EXPORT_SYMBOL(strcat);

char* strncat(char* dst, const char* src, size_t n) {
    char* d = dst + strlen(dst);
    while (n-- && *src) *d++ = *src++;
    *d = '\0';
    return dst;
}
EXPORT_SYMBOL(strncat);

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t dlen = strlen(dst);
    // Ensures that size - dlen - 1 below can't wrap; a dst that already fills its size stops the
    // system.
    if (dlen >= size) panic("strlcat: destination of %zu bytes holds %zu", size, dlen);
    size_t len = strlen(src);
    size_t total = dlen + len;
    // One byte is held back for the terminator. With size 8, "abcde" in dst and "wxyz" in src,
    // room is 2, dst becomes "abcdewx" and the result is 9, the length an uncut join would have.
    size_t room = size - dlen - 1;
    if (len > room) len = room;
    memcpy(dst + dlen, src, len);
    dst[dlen + len] = '\0';
    return total;
}
EXPORT_SYMBOL(strlcat);

char* strchr(const char* s, int c) {
    for (;; ++s) {
        // Compared before the end test, so searching for 0 finds the terminator. Callers that
        // treat src characters as a set must stop at NUL themselves, as strspn and strcspn do.
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}
EXPORT_SYMBOL(strchr);

char* strchrnul(const char* s, int c) {
    while (*s && *s != static_cast<char>(c)) ++s;
    return const_cast<char*>(s);
}
EXPORT_SYMBOL(strchrnul);

// Stops at the terminator before comparing it, so a search for 0 gives null, unlike strchr.
char* strnchr(const char* s, size_t n, int c) {
    for (; n-- && *s; ++s)
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
    return nullptr;
}
EXPORT_SYMBOL(strnchr);

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; ++s) {
        // Also runs on the terminator, so a search for 0 returns the end of the string.
        if (*s == static_cast<char>(c)) last = s;
        if (!*s) return const_cast<char*>(last);
    }
}
EXPORT_SYMBOL(strrchr);

size_t strspn(const char* s, const char* accept) {
    size_t n = 0;
    for (; s[n] && strchr(accept, s[n]); ++n) {
    }
    return n;
}
EXPORT_SYMBOL(strspn);

size_t strcspn(const char* s, const char* reject) {
    size_t n = 0;
    for (; s[n] && !strchr(reject, s[n]); ++n) {
    }
    return n;
}
EXPORT_SYMBOL(strcspn);

char* strpbrk(const char* s, const char* accept) {
    for (; *s; ++s)
        if (strchr(accept, *s)) return const_cast<char*>(s);
    return nullptr;
}
EXPORT_SYMBOL(strpbrk);

// Cuts the next token out of the string in place. Adjacent delimiters give empty tokens: "a,,b"
// split at "," yields "a", "", "b" and then null, because the cursor becomes null once no
// delimiter is left.
char* strsep(char** cursor, const char* delim) {
    char* start = *cursor;
    if (!start) return nullptr;
    char* end = strpbrk(start, delim);
    if (end) *end++ = '\0';
    *cursor = end;
    return start;
}
EXPORT_SYMBOL(strsep);

char* strstr(const char* haystack, const char* needle) {
    return strnstr(haystack, needle, strlen(haystack));
}
EXPORT_SYMBOL(strstr);

char* strnstr(const char* haystack, const char* needle, size_t n) {
    size_t len = strlen(needle);
    if (!len) return const_cast<char*>(haystack);
    // Stopping at n < len keeps each comparison inside the first n bytes. A terminator in haystack
    // does not end the search, so n must not run past its readable bytes.
    for (; n >= len; --n, ++haystack)
        if (memcmp(haystack, needle, len) == 0) return const_cast<char*>(haystack);
    return nullptr;
}
EXPORT_SYMBOL(strnstr);

char* skip_spaces(const char* s) {
    while (isspace(*s)) ++s;
    return const_cast<char*>(s);
}
EXPORT_SYMBOL(skip_spaces);

// Cuts trailing space by writing a terminator into s, but skips leading space by returning a later
// pointer. A caller that must free the buffer has to keep the original s.
char* strim(char* s) {
    size_t size = strlen(s);
    if (!size) return s;
    // end is one past the last kept character, so it never points before s.
    char* end = s + size;
    while (end > s && isspace(end[-1])) --end;
    *end = '\0';
    return skip_spaces(s);
}
EXPORT_SYMBOL(strim);

bool sysfs_streq(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // The loop stops at the first difference or at the end of a, so equality here means both
    // strings ended. The two tests below forgive a single final newline on one side: "on" matches
    // "on\n" but not "on\n\n".
    if (*a == *b) return true;
    if (!*a && *b == '\n' && !b[1]) return true;
    if (*a == '\n' && !a[1] && !*b) return true;
    return false;
}
EXPORT_SYMBOL(sysfs_streq);

int strtobool(const char* s, bool* res) {
    // Only the first character counts, so "yellow" reads as true. On -EINVAL, which includes an
    // empty string, *res is left as it was.
    switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *res = false;
        return 0;
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(strtobool);
