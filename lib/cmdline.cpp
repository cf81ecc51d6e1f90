// Integers, integer lists and sizes out of boot-option values.
#include <ulvek/ctype.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

// Reads one integer at *str. Returns 0 when there is none to read (or
// stores 0 when no digit is there), 1 for a number that ends the value,
// 2 when a comma follows (*str then moves past it), 3 when a hyphen
// follows (a range; *str stays on the hyphen).
int get_option(char** str, int* pint) {
    char* cur = *str;
    if (!cur || !*cur) return 0;
    // A lone sign is no number, although the conversion steps over it.
    if (!isdigit(cur[*cur == '-'])) {
        *pint = 0;
        return 0;
    }
    *pint = static_cast<int>(simple_strtol(cur, str, 0));
    if (**str == ',') {
        ++*str;
        return 2;
    }
    if (**str == '-') return 3;
    return 1;
}
EXPORT_SYMBOL(get_option);

// Fills ints[1..nints-1] from a list such as "1,3-5,9" and ints[0] with the
// count; returns where parsing stopped. A range is cut at the last slot.
char* get_options(const char* str, int nints, int* ints) {
    char* cur = const_cast<char*>(str);
    int i = 1;
    while (i < nints) {
        int res = get_option(&cur, ints + i);
        if (res == 0) break;
        if (res == 3) {
            // The bound is read again as the list's next number.
            char* const bound_at = cur + 1;
            char* bound_str = bound_at;
            int bound;
            if (!get_option(&bound_str, &bound)) break;
            if (bound < ints[i]) break;
            int first = ints[i];
            int room = nints - i;  // slots i .. nints-1
            // Widened: the bounds may span more than an int can count.
            if (static_cast<long long>(bound) - first >= room) {
                // Keep what fits and stop at the bound that did not.
                for (int k = 0; k < room; ++k) ints[i + k] = first + k;
                i += room;
                cur = bound_at;
                break;
            }
            for (int v = first; v < bound; ++v) ints[i++] = v;
            ++cur;
            continue;
        }
        ++i;
        if (res == 1) break;
    }
    ints[0] = i - 1;
    return cur;
}
EXPORT_SYMBOL(get_options);

unsigned long long memparse(const char* ptr, char** retptr) {
    char* endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
    unsigned shift = 0;
    switch (*endptr) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    }
    if (shift) {
        ret <<= shift;
        ++endptr;
    }
    if (retptr) *retptr = endptr;
    return ret;
}
EXPORT_SYMBOL(memparse);

// True when one comma-separated item of str is exactly option.
bool parse_option_str(const char* str, const char* option) {
    size_t len = strlen(option);
    while (*str) {
        if (strncmp(str, option, len) == 0 && (str[len] == '\0' || str[len] == ',')) return true;
        const char* comma = strchr(str, ',');
        if (!comma) break;
        str = comma + 1;
    }
    return false;
}
