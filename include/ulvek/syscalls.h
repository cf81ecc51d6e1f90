// System calls that the kernel also makes on its own behalf.
#pragma once

extern "C" {
long sys_open(const char* filename, int flags, int mode);
long sys_dup(unsigned int fildes);
long sys_access(const char* filename, int mode);
}
