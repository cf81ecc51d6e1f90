// Greatest common divisor by Euclid's algorithm.
#include <ulvek/export.h>
#include <ulvek/gcd.h>

// Replaces the ordered pair by (b, a % b) until the remainder is 0: 18, 12 gives 12, 6, then 6.
extern "C" unsigned long gcd(unsigned long a, unsigned long b) {
    if (a < b) {
        unsigned long t = a;
        a = b;
        b = t;
    }
    if (!b) return a;
    for (unsigned long r; (r = a % b) != 0;) {
        a = b;
        b = r;
    }
    return b;
}
EXPORT_SYMBOL(gcd);
