// Page-cache glue the network file systems share: runs of contiguous
// pages gathered for one read or write request, the end of those
// requests, and write_begin / write_end for pages written in part.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/mm_types.h>
#include <ulvek/types.h>

constexpr u32 NETFS_BATCH_MAX = 64;

struct netfs_batch;
// Reads or writes pages[0..n) of the batch; 0 or an error.
using netfs_batch_io = int (*)(netfs_batch* b);

struct netfs_batch {
    page* pages[NETFS_BATCH_MAX];
    u32 n, limit;
    int err;        // the first error of any request
    bool write;
    netfs_batch_io io;
    void* data;     // the file system's own
};

extern "C" {
void netfs_batch_init(netfs_batch* b, bool write, u32 limit, netfs_batch_io io, void* data);
// Sends the batch when p does not continue it or it is full, then adds p
// (a read takes a page reference, a write puts the page under writeback
// and unlocks it).
void netfs_batch_add(netfs_batch* b, page* p);
void netfs_batch_send(netfs_batch* b);
// Marks read pages up to date (or failed) and unlocks them.
void netfs_end_read(page** pages, u32 n, int err);
// A read_cache_pages filler over a netfs_batch.
int netfs_readpages_fill(void* batch, page* p);
// A write_cache_pages callback over a netfs_batch.
int netfs_writepages_fill(page* p, wb_control* wbc, void* batch);
// write_begin: a page written in part is read first (read_page, which
// leaves it locked) unless it lies past the end of the file; a read_page
// that answers a positive value leaves it not up to date, for a write end
// of the file system's own that sends the bytes copied at once.
int netfs_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                      int (*read_page)(void* data, page* p), void* data);
// write_end: completes the page, grows the size; true when it grew.
bool netfs_write_end(address_space* mapping, loff_t pos, unsigned copied, page* p);
}
