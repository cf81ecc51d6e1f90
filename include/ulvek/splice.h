// Splice: moving page references through pipes.
#pragma once

#include <ulvek/fs.h>

struct pipe_info;
struct pipe_buf_ops;
struct page;

// Where one page's bytes lie; private_ goes to the pipe buffer.
struct partial_page {
    unsigned offset, len;
    unsigned long private_;
};

// Pages on their way into a pipe.
struct splice_page_desc {
    page** pages;
    partial_page* partial;
    unsigned count;
    unsigned capacity;
    unsigned flags;
    const pipe_buf_ops* ops;
};

// Flags of splice, tee and vmsplice.
constexpr unsigned SPLICE_F_MOVE = 0x1;
constexpr unsigned SPLICE_F_NONBLOCK = 0x2;  // do not wait on pipes
constexpr unsigned SPLICE_F_MORE = 0x4;      // more data follows
constexpr unsigned SPLICE_F_GIFT = 0x8;      // vmsplice: the pages are given away

extern "C" {
// Fills free slots of the pipe with the pages, waiting for room only while
// nothing has gone in; the pages left over are released. Bytes moved or an
// error.
__must_check ssize_t splice_to_pipe(pipe_info* pipe, splice_page_desc* spd);
// Gets the up-to-date cached page at index of the file, referenced (ahead:
// pages still wanted, for readahead); null with *error set, or 0 at the end.
using splice_page_getter = page* (*)(file* in, unsigned long index, unsigned long ahead, int* error);
// The cached pages from *ppos on, up to the file's size, by reference into
// the pipe; advances *ppos and the access time. The splice_read of files
// that keep their data in the page cache, each with its own way to get a page.
__must_check ssize_t splice_read_cached(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags,
                                        splice_page_getter get);
// splice_read and splice_write of page-cache files.
__must_check ssize_t generic_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
__must_check ssize_t iter_file_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);
// splice_write of sockets: each buffer's page goes to the file's sendpage,
// told whether more follows.
__must_check ssize_t generic_splice_sendpage(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);
// What files without their own operations get.
__must_check ssize_t default_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
__must_check ssize_t default_file_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);
// The splice_write of a sink: up to len bytes of the pipe count as written
// and are dropped; the position stays.
__must_check ssize_t splice_drain(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);
// File to file, as sendfile does it.
__must_check ssize_t do_splice_direct(file* in, loff_t* ppos, file* out, loff_t* opos, size_t len, unsigned flags);
long sys_splice(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t len, unsigned int flags);
long sys_tee(int fd_in, int fd_out, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const iovec* iov, unsigned long nr_segs, unsigned int flags);
}
