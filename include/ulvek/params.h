// Boot and module parameters: the table row, the standard types'
// operations and the command-line walker.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/types.h>

struct kernel_param;

// param_ops.flags: the parameter may stand without a value.
constexpr unsigned KERNEL_PARAM_OPS_FL_NOARG = 1;
// kernel_param.flags: setting it taints the kernel.
constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1;

struct param_ops {
    unsigned int flags;
    int (*set)(const char* val, const kernel_param* kp);
    // Writes into one page; the length or a negative error.
    int (*get)(char* buffer, const kernel_param* kp);
    void (*free)(void* arg);
};

struct kernel_param {
    const char* name;
    const param_ops* ops;
    u16 perm;  // the sysfs file's mode; 0: no file
    s8 level;  // the start-up level at which it may be set
    u8 flags;
    void* arg;  // the variable, a param_string or a param_array
};

// A string copied into the caller's buffer.
struct param_string {
    unsigned int maxlen;  // with the terminating zero
    char* string;
};

// A comma-separated list of elements of one type.
struct param_array {
    unsigned int max;
    unsigned int elem_size;
    unsigned int* count_ptr;  // receives the count given; null: not wanted
    const param_ops* item_ops;
    void* elems;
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
// Frees what the rows' sets allocated.
void destroy_params(const kernel_param* params, unsigned num);

// Serialises every set and get; array and string elements expect it held.
void __kernel_param_lock();
void __kernel_param_unlock();

#define DECLARE_PARAM_TYPE(name)                                 \
    extern const param_ops param_ops_##name;              \
    int param_set_##name(const char* val, const kernel_param* kp); \
    int param_get_##name(char* buffer, const kernel_param* kp);
DECLARE_PARAM_TYPE(byte)
DECLARE_PARAM_TYPE(short)
DECLARE_PARAM_TYPE(ushort)
DECLARE_PARAM_TYPE(int)
DECLARE_PARAM_TYPE(uint)
DECLARE_PARAM_TYPE(long)
DECLARE_PARAM_TYPE(ulong)
DECLARE_PARAM_TYPE(ullong)
DECLARE_PARAM_TYPE(charp)
DECLARE_PARAM_TYPE(bool)
DECLARE_PARAM_TYPE(invbool)
DECLARE_PARAM_TYPE(bint)
#undef DECLARE_PARAM_TYPE
void param_free_charp(void* arg);

extern const param_ops param_ops_string;
int param_set_copystring(const char* val, const kernel_param* kp);
int param_get_string(char* buffer, const kernel_param* kp);

extern const param_ops param_array_ops;
}

// A built-in parameter named without a module prefix, set at "Booting kernel".
#define core_param(name, var, type, perm)                                                \
    static const kernel_param __param_##name [[gnu::used, gnu::section("__param"),      \
                                               gnu::aligned(sizeof(void*))]] = {        \
        #name, &param_ops_##type, perm, -1, 0, &var}
