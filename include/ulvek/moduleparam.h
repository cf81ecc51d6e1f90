// Module parameters: named "<module>.<name>" on the command line, set at
// "Booting kernel" like core parameters, and shown under
// /sys/module/<module>/parameters.
#pragma once

#include <ulvek/kobject.h>
#include <ulvek/params.h>
#include <ulvek/sysfs.h>

struct completion;
struct module;
struct module_kobject;

constexpr unsigned MODULE_NAME_LEN = 64 - sizeof(unsigned long);

// A file of a module's directory.
struct module_attribute {
    attribute attr;
    long (*show)(module_attribute* mattr, module_kobject* mk, char* buf);
    long (*store)(module_attribute* mattr, module_kobject* mk, const char* buf, size_t count);
};

// The write-only "uevent" file of every module directory: an action name
// written there replays that event.
extern module_attribute module_uevent;

struct param_attribute {
    module_attribute mattr;
    const kernel_param* param;
};

// The "parameters" group: attrs of the group point into the array.
struct param_group {
    unsigned int num;
    attribute_group grp;
    param_attribute attrs[];
};

// /sys/module/<name>.
struct module_kobject {
    kobject kobj;
    module* mod;  // null for built-in code
    param_group* mp;
    completion* kobj_completion;  // signalled on release, when set
    kobject* drivers_dir;         // "drivers": links to the module's drivers, made on first use
};

struct module_version_attribute {
    module_attribute mattr;
    const char* module_name;
    const char* version;
};

extern kset* module_kset;

// A loaded module's "parameters" directory: 0 or a negative error.
__must_check int module_param_sysfs_setup(module_kobject* mk, const kernel_param* kparam, unsigned num);
void module_param_sysfs_remove(module_kobject* mk);
extern const kobj_type module_ktype;

// A parameter of the built-in module `mod`, stored in var.
#define module_param_prefixed(mod, name, var, type, perm)                                  \
    [[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param \
        __param_##mod##_##name = {#mod "." #name, &param_ops_##type, perm, -1, 0, &(var)}

// An array parameter of the built-in module `mod`: up to the array's length
// of comma-separated values of `type`.
#define module_param_array_prefixed(mod, name, arr, type, perm)                                          \
    constexpr param_array __param_arr_##mod##_##name = {sizeof(arr) / sizeof((arr)[0]), sizeof((arr)[0]), \
                                                         nullptr, &param_ops_##type, (arr)};              \
    [[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param               \
        __param_##mod##_##name = {#mod "." #name, &param_array_ops, perm, -1, 0,                          \
                                  const_cast<param_array*>(&__param_arr_##mod##_##name)}
