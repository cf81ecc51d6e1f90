// The key-retention service.
#include <ulvek/start.h>

void key_init() {}
