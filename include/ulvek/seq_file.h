// Record files: text generated record by record into a buffer and read
// out in pieces. Owners print with the output helpers inside show().
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/mutex.h>
#include <ulvek/types.h>

struct file;
struct inode;
struct seq_operations;

struct seq_file {
    char* buf;
    size_t size;
    size_t pending_off;
    size_t count;  // equal to size: the text did not fit
    size_t pad_end;
    loff_t index;
    loff_t stream_pos;
    u64 version;
    mutex lock;  // serialises read and seek on one open file
    const seq_operations* ops;
    int poll_seen;
    union {
        void* owner_data;
        void* private_data;
    };
};

struct seq_operations {
    void* (*start)(seq_file* m, loff_t* pos);
    void (*stop)(seq_file* m, void* v);
    void* (*next)(seq_file* m, void* v, loff_t* pos);
    int (*show)(seq_file* m, void* v);
};

constexpr int SEQ_RECORD_SKIP = 1;
#define SEQ_HEAD_TOKEN (reinterpret_cast<void*>(1))

// The largest buffer a single record may need; a record that overflows it
// fails the read rather than growing the buffer without bound.
constexpr size_t SEQ_BUF_MAX = 4u << 20;

// A buffer owned by the caller, for printing records outside a file.
static inline void seq_init(seq_file* m, char* buf, size_t size) {
    *m = {};
    m->buf = buf;
    m->size = size;
    if (size) buf[0] = '\0';
}
static inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }

extern "C" {
__printf(2, 3) void seq_printf(seq_file* m, const char* fmt, ...);
void seq_puts(seq_file* m, const char* s);
void seq_putc(seq_file* m, char c);
int seq_write(seq_file* m, const void* data, size_t len);
void seq_pad(seq_file* m, char c);

__must_check int seq_open(file* f, const seq_operations* op);
int seq_release(inode* i, file* f);
__must_check ssize_t seq_read(file* f, char* buf, size_t size, loff_t* ppos);
loff_t seq_lseek(file* f, loff_t offset, int whence);
__must_check int single_open(file* f, int (*show)(seq_file*, void*), void* data);
int single_release(inode* i, file* f);
}
