// Program execution.
#include <ulvek/errno.h>
#include <ulvek/start.h>

// There is no root file system to load a program from yet.
int do_execve(filename*, const char* const*, const char* const*) { return -ENOENT; }
