// The random-number devices.
#include <ulvek/start.h>

void random_int_secret_init() {}
