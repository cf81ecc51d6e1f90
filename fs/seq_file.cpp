// Printing into a seq_file's buffer. Text past the end is counted but not
// stored, so a reader can tell that it needs a larger buffer.
#include <stdarg.h>
#include <ulvek/kernel.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

void seq_printf(seq_file* m, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    size_t room = m->count < m->size ? m->size - m->count : 0;
    int n = vsnprintf(room ? m->buf + m->count : nullptr, room, fmt, args);
    va_end(args);
    m->count += n;
}

void seq_puts(seq_file* m, const char* s) { seq_printf(m, "%s", s); }

void seq_putc(seq_file* m, char c) {
    if (m->count + 1 < m->size) {
        m->buf[m->count] = c;
        m->buf[m->count + 1] = '\0';
    }
    m->count++;
}
