// The root of /proc.
#include <ulvek/fs.h>

void proc_root_init() {}
