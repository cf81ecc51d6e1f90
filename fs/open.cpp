// open and access.
#include <ulvek/errno.h>
#include <ulvek/start.h>

// No file system is mounted yet: nothing can be opened.
long sys_open(const char*, int, int) { return -ENOENT; }
long sys_access(const char*, int) { return -ENOENT; }
