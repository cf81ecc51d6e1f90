// Matching option strings against pattern tables.
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/parser.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Does the whole of s match pattern p? Captures go to args.
bool match_one(char* s, const char* p, substring args[]) {
    if (!p) return true;  // the table's end matches everything
    int argc = 0;
    for (;;) {
        const char* meta = strchr(p, '%');
        if (!meta) return strcmp(p, s) == 0;
        if (strncmp(p, s, meta - p) != 0) return false;
        s += meta - p;
        p = meta + 1;

        long len = -1;
        if (isdigit(*p)) {
            len = static_cast<long>(simple_strtoul(p, const_cast<char**>(&p), 10));
        } else if (*p == '%') {
            if (*s++ != '%') return false;
            ++p;
            continue;
        }
        if (argc >= MAX_OPT_ARGS) return false;

        substring& arg = args[argc];
        arg.from = s;
        switch (*p++) {
        case 's': {
            long rest = static_cast<long>(strlen(s));
            if (rest == 0) return false;
            if (len == -1 || len > rest) len = rest;
            arg.to = s + len;
            break;
        }
        case 'd': simple_strtol(s, &arg.to, 0); break;
        case 'u': simple_strtoul(s, &arg.to, 0); break;
        case 'o': simple_strtoul(s, &arg.to, 8); break;
        case 'x': simple_strtoul(s, &arg.to, 16); break;
        default: return false;
        }
        if (arg.to == arg.from) return false;
        s = arg.to;
        ++argc;
    }
}

int match_number(substring* s, int* result, unsigned int base) {
    char* buf = match_strdup(s);
    if (!buf) return -ENOMEM;
    char* endp;
    long val = simple_strtol(buf, &endp, base);
    int ret = 0;
    if (endp == buf)
        ret = -EINVAL;
    else
        *result = static_cast<int>(val);
    kfree(buf);
    return ret;
}

}  // namespace

int match_token(char* s, const option_pattern* table, substring args[]) {
    const option_pattern* p = table;
    while (!match_one(s, p->pattern, args)) ++p;
    return p->token;
}
EXPORT_SYMBOL(match_token);

int match_int(substring* s, int* result) { return match_number(s, result, 0); }
EXPORT_SYMBOL(match_int);
int match_octal(substring* s, int* result) { return match_number(s, result, 8); }
EXPORT_SYMBOL(match_octal);
int match_hex(substring* s, int* result) { return match_number(s, result, 16); }
EXPORT_SYMBOL(match_hex);

// "*" matches any run, "?" any one character; everything else itself.
bool match_wildcard(const char* pattern, const char* str) {
    const char* s = str;
    const char* p = pattern;
    bool star = false;
    while (*s) {
        switch (*p) {
        case '?':
            ++s;
            ++p;
            break;
        case '*':
            star = true;
            str = s;
            if (!*++p) return true;
            pattern = p;
            break;
        default:
            if (*s == *p) {
                ++s;
                ++p;
            } else {
                if (!star) return false;
                s = ++str;
                p = pattern;
            }
            break;
        }
    }
    if (*p == '*') ++p;
    return !*p;
}
EXPORT_SYMBOL(match_wildcard);

size_t match_strlcpy(char* dest, const substring* src, size_t size) {
    size_t len = src->to - src->from;
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        memcpy(dest, src->from, n);
        dest[n] = '\0';
    }
    return len;
}
EXPORT_SYMBOL(match_strlcpy);

char* match_strdup(const substring* s) {
    size_t len = s->to - s->from;
    char* p = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (p) match_strlcpy(p, s, len + 1);
    return p;
}
EXPORT_SYMBOL(match_strdup);
