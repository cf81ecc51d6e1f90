// Parsing of the kernel command line into parameters and options.
#include <ulvek/ctype.h>
#include <ulvek/err.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

namespace {

inline char dash2underscore(char c) { return c == '-' ? '_' : c; }

// Cuts the next word out of `args` in place: its name, and its value after
// the first "=" (none without one). Double quotes group blanks into the word
// and are removed where they open the word or its value.
char* next_arg(char* args, char** param, char** val) {
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        ++args;
        in_quote = quoted = true;
    }
    unsigned i, equals = 0;
    for (i = 0; args[i]; ++i) {
        if (isspace(args[i]) && !in_quote) break;
        if (equals == 0 && args[i] == '=') equals = i;
        if (args[i] == '"') in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            ++*val;
            if (i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
    char* next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_spaces(next);
}

int parse_one(char* param, char* val, const char* doing, const kernel_param* params, unsigned num,
              s16 min_level, s16 max_level, param_unknown_fn unknown) {
    for (unsigned i = 0; i < num; ++i) {
        if (!parameq(param, params[i].name)) continue;
        if (params[i].level < min_level || params[i].level > max_level) return 0;
        // Only a few types may stand without a value; they say so in flags bit 0.
        if (!val && !(params[i].ops->flags & 1)) return -EINVAL;
        return params[i].ops->set(val, &params[i]);
    }
    if (unknown) return unknown(param, val, doing);
    return -ENOENT;
}

}  // namespace

bool parameqn(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (dash2underscore(a[i]) != dash2underscore(b[i])) return false;
    return true;
}

bool parameq(const char* a, const char* b) { return parameqn(a, b, strlen(a) + 1); }

char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                 s16 min_level, s16 max_level, param_unknown_fn unknown) {
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        if (!val && strcmp(param, "--") == 0) return args;
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            return ERR_PTR<char>(ret);
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
            return ERR_PTR<char>(ret);
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
            return ERR_PTR<char>(ret);
        }
    }
    return nullptr;
}

namespace {

int param_set_int(const char* val, const kernel_param* kp) {
    return kstrtoint(val, 0, static_cast<int*>(kp->arg));
}

int param_set_uint(const char* val, const kernel_param* kp) {
    return kstrtouint(val, 0, static_cast<unsigned int*>(kp->arg));
}

int param_set_long(const char* val, const kernel_param* kp) {
    return kstrtol(val, 0, static_cast<long*>(kp->arg));
}

int param_set_ulong(const char* val, const kernel_param* kp) {
    return kstrtoul(val, 0, static_cast<unsigned long*>(kp->arg));
}

// "y", "Y", "1" true; "n", "N", "0" false; no value means true.
int param_set_bool(const char* val, const kernel_param* kp) {
    bool v;
    if (!val) v = true;
    else if (*val == 'y' || *val == 'Y' || *val == '1') v = true;
    else if (*val == 'n' || *val == 'N' || *val == '0') v = false;
    else return -EINVAL;
    *static_cast<bool*>(kp->arg) = v;
    return 0;
}

}  // namespace

const kernel_param_ops param_ops_int = {0, param_set_int, nullptr, nullptr};
const kernel_param_ops param_ops_uint = {0, param_set_uint, nullptr, nullptr};
const kernel_param_ops param_ops_bool = {1, param_set_bool, nullptr, nullptr};
const kernel_param_ops param_ops_long = {0, param_set_long, nullptr, nullptr};
const kernel_param_ops param_ops_ulong = {0, param_set_ulong, nullptr, nullptr};
