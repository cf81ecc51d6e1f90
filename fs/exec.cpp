// Program execution.
#include <ulvek/binfmts.h>
#include <ulvek/errno.h>

// Filled by program execution; there is no root file system to load a program from yet.
int do_execve(filename*, const char* const*, const char* const*) { return -ENOENT; }
