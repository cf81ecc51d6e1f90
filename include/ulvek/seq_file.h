// Text records built into a caller's buffer, the way /proc files produce
// their contents. Only the output side exists so far: a record function
// prints into a seq_file; the /proc reader that owns the buffer comes with
// the /proc file system.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct seq_file {
    char* buf;
    size_t size;
    size_t count;  // may pass size: the text did not fit
    void* private_data;
};

static inline void seq_init(seq_file* m, char* buf, size_t size) {
    m->buf = buf;
    m->size = size;
    m->count = 0;
    m->private_data = nullptr;
    if (size) buf[0] = '\0';
}
static inline bool seq_has_overflowed(const seq_file* m) { return m->count >= m->size; }

extern "C" {
__printf(2, 3) void seq_printf(seq_file* m, const char* fmt, ...);
void seq_puts(seq_file* m, const char* s);
void seq_putc(seq_file* m, char c);
}
