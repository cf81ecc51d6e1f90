// open and access.
#include <ulvek/errno.h>
#include <ulvek/syscalls.h>

// Filled by the file layer; no file system is mounted yet, so nothing can be opened.
long sys_open(const char*, int, int) { return -ENOENT; }
long sys_access(const char*, int) { return -ENOENT; }
