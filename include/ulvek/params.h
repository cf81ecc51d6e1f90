// Boot and module parameters.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/types.h>

struct kernel_param;

struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char* val, const kernel_param* kp);
    int (*get)(char* buffer, const kernel_param* kp);
    void (*free)(void* arg);
};

struct kernel_param {
    const char* name;
    const kernel_param_ops* ops;
    u16 perm;
    s8 level;
    u8 flags;
    void* arg;
};

using param_unknown_fn = int (*)(char* param, char* val, const char* doing);

extern "C" {
extern const kernel_param __start___param[], __stop___param[];

// Names are equal when they differ only in "-" versus "_".
bool parameqn(const char* a, const char* b, size_t n);
bool parameq(const char* a, const char* b);

// Walks a command line; see kernel/params.cpp.
__must_check char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                 s16 min_level, s16 max_level, param_unknown_fn unknown);
}

extern "C" {
extern const kernel_param_ops param_ops_int;
extern const kernel_param_ops param_ops_uint;
extern const kernel_param_ops param_ops_bool;
extern const kernel_param_ops param_ops_long;
extern const kernel_param_ops param_ops_ulong;
}

// A built-in parameter named without a module prefix, set at "Booting kernel".
#define core_param(name, var, type, perm)                                                \
    static const kernel_param __param_##name [[gnu::used, gnu::section("__param"),      \
                                               gnu::aligned(sizeof(void*))]] = {        \
        #name, &param_ops_##type, perm, -1, 0, &var}
