// Direct I/O on block-mapped files.
#pragma once

#include <ulvek/buffer_head.h>
#include <ulvek/fs.h>

struct bio;

// flags.
constexpr int DIOF_LOCKING = 0x01;      // reads take i_mutex until every block is mapped
constexpr int DIOF_SKIP_HOLES = 0x02;   // writes inside the file do not allocate
constexpr int DIOF_ASYNC_EXTEND = 0x04; // an asynchronous write extending the file stays asynchronous

// Called as a request that moved data ends (before its event, for an
// asynchronous one) with the bytes transferred or the request's error.
using dio_iodone_t = void (*)(kiocb* iocb, loff_t offset, ssize_t bytes, void* private_data);
// A file system that submits the request's bios itself (to add its own
// completion, say) gets each one with the file offset of its first byte,
// and ends it with dio_end_io (owner_data must be left as it was given).
using dio_submit_t = void(int rw, bio* b, inode* i, loff_t file_offset);

// Moves the iterator's bytes between user memory and the device at
// offset; the bytes transferred (a short write stopped at a hole, for the
// caller to finish through the page cache), or a negative error: -EINVAL
// for offsets, lengths or buffers not aligned to the block size (or the
// device's logical block size).
// An asynchronous request (io_submit) returns -EIOCBQUEUED once submitted
// and is completed to its context by the last bio's completion; writes
// that extend the file wait, unless DIOF_ASYNC_EXTEND. A mapping marked
// BUF_DEFER_COMPLETION has the request completed in process context.
// submit_io, if given, is called for each bio in place of submit_bio.
__must_check ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* i, bdev* b, iov_iter* iter, loff_t offset,
                                          get_block_t get_block, dio_iodone_t end_io, dio_submit_t* submit_io,
                                          int flags);

// Completes a bio of a direct request that its file system submitted.
void dio_end_io(bio* b, int err);

// Makes the super block's "dio/<id>" queue for completions that must run
// in process context; 0 or -ENOMEM.
__must_check int sb_init_dio_done_wq(super_block* sb);
