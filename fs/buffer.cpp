// Buffer heads.
#include <ulvek/fs.h>

void buffer_init() {}
