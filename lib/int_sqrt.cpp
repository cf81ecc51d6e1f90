// Integer square root, one result bit per round.
#include <ulvek/export.h>
#include <ulvek/int_sqrt.h>

extern "C" unsigned long int_sqrt(unsigned long x) {
    if (x <= 1) return x;
    unsigned long y = 0;
    for (unsigned long m = 1UL << 30; m; m >>= 2) {
        unsigned long b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
    }
    return y;
}
EXPORT_SYMBOL(int_sqrt);
