// Matching option strings against tables of patterns, with captured
// arguments ("uid=%u", "mode=%o", "name=%s").
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/types.h>

#define MAX_OPT_ARGS 3

// One captured argument: [from, to) inside the matched string.
struct substring {
    char* from;
    char* to;
};

// A table row; the table ends with a row whose pattern is null, and that
// row's token answers when no pattern matches.
struct option_pattern {
    int token;
    const char* pattern;
};
typedef const option_pattern match_table_t[];

extern "C" {
int match_token(char* s, const option_pattern* table, substring args[]);
__must_check int match_int(substring* s, int* result);
__must_check int match_octal(substring* s, int* result);
__must_check int match_hex(substring* s, int* result);
bool match_wildcard(const char* pattern, const char* str);
size_t match_strlcpy(char* dest, const substring* src, size_t size);
char* match_strdup(const substring* s);
}
