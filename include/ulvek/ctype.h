// Character classes over Latin-1, from one 256-entry table.
//
// The no-break space 0xA0 counts as white space everywhere, and case
// mapping covers the Latin-1 letters too.
#pragma once

#include <ulvek/types.h>

#define _U 0x01   // upper case
#define _L 0x02   // lower case
#define _D 0x04   // digit
#define _C 0x08   // control
#define _P 0x10   // punctuation
#define _S 0x20   // white space
#define _X 0x40   // hexadecimal letter
#define _SP 0x80  // hard space

extern "C" {
extern const unsigned char _ctype[256];
}

static inline unsigned char __ismask(int c) { return _ctype[static_cast<unsigned char>(c)]; }

static inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static inline bool iscntrl(int c) { return __ismask(c) & _C; }
static inline bool isdigit(int c) { return __ismask(c) & _D; }
static inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static inline bool islower(int c) { return __ismask(c) & _L; }
static inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static inline bool ispunct(int c) { return __ismask(c) & _P; }
static inline bool isspace(int c) { return __ismask(c) & _S; }
static inline bool isupper(int c) { return __ismask(c) & _U; }
static inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
static inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }
static inline bool isodigit(int c) { return c >= '0' && c <= '7'; }

static inline unsigned char tolower(int c) {
    unsigned char u = static_cast<unsigned char>(c);
    return isupper(u) ? u + 32 : u;
}
static inline unsigned char toupper(int c) {
    unsigned char u = static_cast<unsigned char>(c);
    return islower(u) ? u - 32 : u;
}
// Lower-case for a character known to be an ASCII letter or digit.
static inline char _tolower(char c) { return c | 0x20; }
