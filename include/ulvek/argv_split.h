// Splitting a command string into an argument vector.
#pragma once

#include <ulvek/types.h>

extern "C" {
// A null-terminated vector of the white-space separated words of str (no
// quoting), or null when an allocation fails; free it with argv_free.
char** argv_split(gfp_t gfp, const char* str, int* argcp);
void argv_free(char** argv);
}
