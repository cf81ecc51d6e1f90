// Parsing IPv4 and IPv6 addresses in text form.
#pragma once

#include <ulvek/types.h>

extern "C" {
// A dotted quad without validation, in network byte order; a part above
// 255 spills into the byte before it.
u32 in_aton(const char* str);
// Strict parsers: 1 with the address written to dst, 0 (dst untouched)
// otherwise. srclen -1 means src is NUL-terminated; delim -1 lets any
// character the address cannot contain end it. *end (when given) is where
// parsing stopped.
int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
}
