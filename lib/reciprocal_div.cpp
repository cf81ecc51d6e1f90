// The multiplier and shifts that turn a / d into a multiply and two shifts:
// a / d = (t + ((a - t) >> sh1)) >> sh2 with t = (a * m) >> 32.
#include <ulvek/export.h>
#include <ulvek/math64.h>
#include <ulvek/reciprocal_div.h>

extern "C" struct reciprocal_value reciprocal_value(u32 d) {
    struct reciprocal_value R;
    if (d == 1) {
        R.m = 1;
        R.sh1 = R.sh2 = 0;
        return R;
    }
    int l = 32 - __builtin_clz(d - 1);  // position of the highest set bit of d - 1
    u64 m = div_u64((static_cast<u64>(1) << 32) * ((static_cast<u64>(1) << l) - d), d);
    R.m = static_cast<u32>(m) + 1;
    R.sh1 = 1;
    R.sh2 = static_cast<u8>(l - 1);
    return R;
}
EXPORT_SYMBOL(reciprocal_value);
