// Small parsers for boot-option values.
#include <ulvek/start.h>

// Reads an integer (decimal, or 0x hexadecimal, or 0 octal; optional sign)
// at *str. Returns 0 when there is none, 1 for a plain integer, 2 when a
// comma follows (and *str is moved past it), 3 for a hyphen (a range).
int get_option(char** str, int* pint) {
    char* cur = *str;
    if (!cur || !*cur) return 0;
    bool neg = false;
    if (*cur == '-') {
        neg = true;
        ++cur;
    }
    unsigned base = 10;
    if (cur[0] == '0' && (cur[1] == 'x' || cur[1] == 'X') &&
        ((cur[2] >= '0' && cur[2] <= '9') || ((cur[2] | 0x20) >= 'a' && (cur[2] | 0x20) <= 'f'))) {
        base = 16;
        cur += 2;
    } else if (cur[0] == '0') {
        base = 8;
    }
    unsigned long value = 0;
    char* start = cur;
    for (;; ++cur) {
        unsigned d;
        char c = *cur;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = (c | 0x20) - 'a' + 10;
        else
            break;
        if (d >= base) break;
        value = value * base + d;
    }
    if (cur == start) return 0;
    *pint = neg ? -static_cast<int>(value) : static_cast<int>(value);
    *str = cur;
    if (*cur == ',') {
        *str = cur + 1;
        return 2;
    }
    if (*cur == '-') return 3;
    return 1;
}
