// The random-number devices.
#include <ulvek/random.h>

// Filled by the random-number devices.
void random_int_secret_init() {}
