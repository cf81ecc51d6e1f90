// Relay channels: per-CPU rings of equal sub-buffers through which kernel
// code hands bulk data to user space, which reads, maps, polls or splices
// the buffer files the channel's owner creates.
#pragma once

#include <asm/irqflags.h>
#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/cpumask.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct dentry;
struct file;
struct file_operations;
struct page;
struct relay_buffer;

constexpr unsigned RELAY_CHANNEL_VERSION = 7;
constexpr unsigned RELAY_NAME_MAX = 255;

// The owner's hooks; a null slot (or a null table) takes the default.
struct relay_callbacks {
    // Non-zero: go on writing into the new sub-buffer; 0: stop.
    int (*subbuf_start)(relay_buffer* buf, void* subbuf, void* prev_subbuf, size_t prev_padding);
    void (*buf_mapped)(relay_buffer* buf, file* filp);
    void (*buf_unmapped)(relay_buffer* buf, file* filp);
    // Makes the buffer's file; setting *is_global makes one buffer serve
    // every CPU.
    dentry* (*create_buf_file)(const char* filename, dentry* parent, u16 mode, relay_buffer* buf, int* is_global);
    int (*remove_buf_file)(dentry* d);
};

struct relay_channel {
    unsigned version;
    size_t subbuf_size;
    size_t n_subbufs;
    size_t alloc_size;  // whole pages
    relay_callbacks cb;
    kref refs;  // 1 for the channel, 1 per buffer
    void* private_data;
    size_t last_toobig;  // size of the last record refused as too big
    relay_buffer* buf[NR_CPUS];
    int is_global;
    list_link list;  // on relay_channels; guards: relay_channels_mutex
    dentry* parent;
    int has_base_filename;
    char base_filename[RELAY_NAME_MAX + 1];
};

struct relay_buffer {
    void* start;
    void* data;         // the current sub-buffer
    size_t offset;      // in it; subbuf_size + 1: writing stopped
    size_t subbufs_produced;
    size_t subbufs_consumed;
    relay_channel* chan;
    waitqueue_head read_wait;
    timer_list timer;   // wakes readers a tick after a switch
    dentry* file_dentry;  // its file, or null
    kref refs;            // the channel's and each open file's
    page** page_array;
    unsigned page_count;
    unsigned finalized;
    size_t* padding;    // bytes left empty at each sub-buffer's end
    size_t prev_padding;
    size_t bytes_consumed;  // read position within the read sub-buffer
    size_t early_bytes;     // produced before the buffer had a file
    unsigned cpu;
};

extern "C" {
extern const file_operations relay_file_operations;

relay_channel* relay_open(const char* base_filename, dentry* parent, size_t subbuf_size, size_t n_subbufs,
                          const relay_callbacks* cb, void* private_data);
__must_check int relay_late_setup_files(relay_channel* chan, const char* base_filename, dentry* parent);
void relay_close(relay_channel* chan);
void relay_flush(relay_channel* chan);
void relay_reset(relay_channel* chan);
size_t relay_switch_subbuf(relay_buffer* buf, size_t length);
void relay_subbufs_consumed(relay_channel* chan, unsigned cpu, size_t consumed);
int relay_buf_full(relay_buffer* buf);
}

// The writer: the only one on its CPU's buffer, interrupts off. A record
// that cannot be written is dropped.
static inline void relay_write(relay_channel* chan, const void* data, size_t length) {
    unsigned long flags;
    local_irq_save(flags);
    relay_buffer* buf = chan->buf[smp_processor_id()];
    if (buf->offset + length > chan->subbuf_size) length = relay_switch_subbuf(buf, length);
    if (length) {
        memcpy(static_cast<char*>(buf->data) + buf->offset, data, length);
        buf->offset += length;
    }
    local_irq_restore(flags);
}
