// System calls that the kernel also makes on its own behalf.
#pragma once

#include <ulvek/compiler.h>

extern "C" {
__must_check long sys_open(const char* filename, int flags, int mode);
long sys_dup(unsigned int fildes);
__must_check long sys_access(const char* filename, int mode);
}
