// Program execution.
#pragma once

struct filename;

extern "C" {
int do_execve(filename* name, const char* const* argv, const char* const* envp);
}
