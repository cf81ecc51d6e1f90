// Moving average: the new value weighs 1 / weight.
#include <ulvek/average.h>
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/log2.h>

void ewma_init(ewma* avg, unsigned long factor, unsigned long weight) {
    WARN_ON(!is_power_of_2(weight) || !is_power_of_2(factor));
    avg->weight_log2 = weight ? ilog2(weight) : 0;
    avg->factor_log2 = factor ? ilog2(factor) : 0;
    avg->scaled_average = 0;
}
EXPORT_SYMBOL(ewma_init);

ewma* ewma_add(ewma* avg, unsigned long val) {
    unsigned long internal = read_once(avg->scaled_average);
    write_once(avg->scaled_average,
               internal ? (((internal << avg->weight_log2) - internal) + (val << avg->factor_log2)) >> avg->weight_log2
                        : (val << avg->factor_log2));
    return avg;
}
EXPORT_SYMBOL(ewma_add);
