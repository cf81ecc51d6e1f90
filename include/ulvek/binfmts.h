// Program execution.
#pragma once

#include <ulvek/compiler.h>

struct filename;

extern "C" {
__must_check int do_execve(filename* name, const char* const* argv, const char* const* envp);
}
