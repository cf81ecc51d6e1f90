// Module parameters: named "<module>.<name>" on the command line, set at
// "Booting kernel" like core parameters.
#pragma once

#include <ulvek/params.h>

// A parameter of the built-in module `mod`, stored in var.
#define module_param_prefixed(mod, name, var, type, perm)                                  \
    [[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param \
        __param_##mod##_##name = {#mod "." #name, &param_ops_##type, perm, -1, 0, &(var)}
