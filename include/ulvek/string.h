// String and memory routines.
#pragma once

#include <ulvek/types.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
// Like memchr, but an absent byte gives the end of the area, not null.
void* memscan(void* addr, int c, size_t size);
// The first byte that differs from c, or null when all equal it.
void* memchr_inv(const void* start, int c, size_t bytes);
// A fill the compiler may not drop: for wiping secrets.
void memzero_explicit(void* s, size_t count);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
// Both return the length they tried to make: a result >= size means cut.
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
char* strcat(char* dst, const char* src);
char* strncat(char* dst, const char* src, size_t n);
char* strchr(const char* s, int c);
char* strchrnul(const char* s, int c);
char* strnchr(const char* s, size_t n, int c);
char* strrchr(const char* s, int c);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* accept);
char* strsep(char** cursor, const char* delim);
char* strstr(const char* haystack, const char* needle);
char* strnstr(const char* haystack, const char* needle, size_t n);

char* skip_spaces(const char* s);
// Trims trailing white space in place; returns the first non-space.
char* strim(char* s);
// Equal, or equal but for one trailing newline on either side.
bool sysfs_streq(const char* a, const char* b);
// "y", "Y", "1" true; "n", "N", "0" false (first character only); else -EINVAL.
int strtobool(const char* s, bool* res);
}
