// Pipes: a ring of page buffers between writers and readers.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/mutex.h>
#include <ulvek/wait.h>

struct pipe_info;
struct fasync_struct;
struct pipe_buf;

struct pipe_buf_ops {
    int can_merge;
    int (*confirm)(pipe_info*, pipe_buf*);
    void (*release)(pipe_info*, pipe_buf*);
    int (*steal)(pipe_info*, pipe_buf*);
    void (*get)(pipe_info*, pipe_buf*);
};

struct pipe_buf {
    page* pg;
    unsigned int offset, len;
    const pipe_buf_ops* ops;
    unsigned int flags;
    unsigned long private_;
};

constexpr unsigned PIPE_BUF_LRU = 0x1;
constexpr unsigned PIPE_BUF_GIFT = 0x4;
constexpr unsigned PIPE_BUF_PACKET = 0x8;
constexpr unsigned PIPE_DEFAULT_SLOTS = 16;

struct pipe_info {
    mutex mtx;  // guards: everything below
    waitqueue_head wait;
    unsigned int nr_full, first, slots;
    unsigned int readers, writers;
    unsigned int file_refs;  // guards: the inode's i_lock
    unsigned int writers_asleep;
    unsigned int reader_opens, writer_opens;
    page* spare_page;
    fasync_struct* async_readers;  // owners told by SIGIO of data to read
    fasync_struct* async_writers;  // and of room to write
    pipe_buf* ring;
};

extern "C" {
extern unsigned int pipe_max_size, pipe_min_size;
__must_check pipe_info* alloc_pipe_info();
void free_pipe_info(pipe_info* pipe);
void pipe_lock(pipe_info* pipe);
void pipe_unlock(pipe_info* pipe);
void pipe_wait(pipe_info* pipe);
pipe_info* get_pipe_info(file* f);
__must_check long pipe_fcntl(file* f, unsigned int cmd, unsigned long arg);
__must_check int create_pipe_files(file** res, int flags);
__must_check long do_pipe_flags(int* fd, int flags);
extern const file_operations pipefifo_fops;
// A writer with no free slot waits for one (0), or gives -EAGAIN when
// non-blocking, -ERESTARTSYS on a signal; readers owed a wake-up get it first.
__must_check int pipe_writer_wait(pipe_info* pipe, bool nonblock, bool* do_wakeup);
// Buffer operations for pages the buffer owns outright.
int generic_pipe_buf_confirm(pipe_info* pipe, pipe_buf* buf);
void generic_pipe_buf_get(pipe_info* pipe, pipe_buf* buf);
int generic_pipe_buf_steal(pipe_info* pipe, pipe_buf* buf);
}
