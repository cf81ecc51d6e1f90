// The key-retention service.
#include <ulvek/key.h>

// Filled by the key-retention service.
void key_init() {}
