// Least common multiple (wraps on overflow, like every helper here).
#include <ulvek/export.h>
#include <ulvek/gcd.h>

extern "C" {

unsigned long lcm(unsigned long a, unsigned long b) {
    if (a && b) return (a / gcd(a, b)) * b;
    return 0;
}
EXPORT_SYMBOL(lcm);

unsigned long lcm_not_zero(unsigned long a, unsigned long b) {
    unsigned long l = lcm(a, b);
    if (l) return l;
    return b ? b : a;
}
EXPORT_SYMBOL(lcm_not_zero);

}  // extern "C"
