// Record files: text generated record by record into a buffer and read
// out in pieces. Owners print with the output helpers inside show().
#pragma once

#include <stdarg.h>
#include <ulvek/compiler.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/types.h>

struct dentry;
struct file;
struct inode;
struct path;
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
// single_open with a first buffer of size bytes, for output known to be large.
__must_check int single_open_size(file* f, int (*show)(seq_file*, void*), void* data, size_t size);
// seq_open with a zeroed area of psize bytes as owner_data, freed by
// seq_release_private.
void* __seq_open_private(file* f, const seq_operations* ops, int psize);
__must_check int seq_open_private(file* f, const seq_operations* ops, int psize);
int seq_release_private(inode* i, file* f);

void seq_vprintf(seq_file* m, const char* fmt, va_list args);
// The delimiter (unless 0), then the number in decimal: 0, or -1 with the
// buffer marked overflowed.
int seq_put_decimal_ull(seq_file* m, char delimiter, unsigned long long num);
int seq_put_decimal_ll(seq_file* m, char delimiter, long long num);
// s with every byte found in esc written as a backslash and three octal
// digits (" \t\n\\" for names in tables): 0, or -1 when it did not fit.
int seq_escape(seq_file* m, const char* s, const char* esc);
// Copies the string at src forward to dst (src >= dst) escaping as
// seq_escape: past the last byte written, or null when the escapes would
// overtake unread input.
char* mangle_path(char* dst, const char* src, const char* esc);
// A path's name (bytes appended, or -1); the same from the root of its file
// system; and relative to root: 0, SEQ_RECORD_SKIP when root does not reach
// it, or an error (0 with the buffer overflowed when it was too long).
int seq_path(seq_file* m, const path* p, const char* esc);
int seq_dentry(seq_file* m, dentry* d, const char* esc);
int seq_path_root(seq_file* m, const path* p, const path* root, const char* esc);

// Iterators over a list and a hash chain: the link at pos, or null past the
// end; the _head forms yield the head (list) or SEQ_HEAD_TOKEN (chain)
// first; the _rcu forms run inside the caller's RCU read section.
void* seq_list_start(list_link* head, loff_t pos);
void* seq_list_start_head(list_link* head, loff_t pos);
void* seq_list_next(void* v, list_link* head, loff_t* ppos);
void* seq_hlist_start(hash_list_head* head, loff_t pos);
void* seq_hlist_start_head(hash_list_head* head, loff_t pos);
void* seq_hlist_next(void* v, hash_list_head* head, loff_t* ppos);
void* seq_hlist_start_rcu(hash_list_head* head, loff_t pos);
void* seq_hlist_start_head_rcu(hash_list_head* head, loff_t pos);
void* seq_hlist_next_rcu(void* v, hash_list_head* head, loff_t* ppos);
}

// The operations of a record file whose whole text one show function
// prints: file_operations f = single_show_fops<show>;
template <int (*Show)(seq_file*, void*)>
int single_show_open(inode*, file* f) {
    return single_open(f, Show, nullptr);
}
template <int (*Show)(seq_file*, void*)>
constexpr file_operations single_show_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = single_show_open<Show>,
    .release = single_release,
};
