// Shared DMA buffers: a buffer an exporter owns, handed between drivers and
// processes as an anonymous "dmabuf" file, with attachments, mappings and
// a reservation object whose fences user space can poll.
#pragma once

#include <asm/dma-mapping.h>
#include <ulvek/compiler.h>
#include <ulvek/fence.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/reservation.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct device;
struct dma_buf;
struct dma_buf_attachment;
struct file;
struct sg_table;
struct vm_area_struct;

struct dma_buf_ops {
    int (*attach)(dma_buf* buf, device* dev, dma_buf_attachment* attach);
    void (*detach)(dma_buf* buf, dma_buf_attachment* attach);
    sg_table* (*map_dma_buf)(dma_buf_attachment* attach, dma_data_direction dir);
    void (*unmap_dma_buf)(dma_buf_attachment* attach, sg_table* table, dma_data_direction dir);
    void (*release)(dma_buf* buf);
    int (*begin_cpu_access)(dma_buf* buf, size_t start, size_t len, dma_data_direction dir);
    void (*end_cpu_access)(dma_buf* buf, size_t start, size_t len, dma_data_direction dir);
    void* (*kmap_atomic)(dma_buf* buf, unsigned long page);
    void (*kunmap_atomic)(dma_buf* buf, unsigned long page, void* addr);
    void* (*kmap)(dma_buf* buf, unsigned long page);
    void (*kunmap)(dma_buf* buf, unsigned long page, void* addr);
    int (*mmap)(dma_buf* buf, vm_area_struct* area);
    void* (*vmap)(dma_buf* buf);
    void (*vunmap)(dma_buf* buf, void* vaddr);
};

// One poll wake-up per fence kind: the callback, the queue it wakes and
// the events it stands for while queued.
struct dma_buf_poll_cb_t {
    fence_cb cb;
    waitqueue_head* poll;
    unsigned active;  // guards: the buffer's poll queue lock
};

struct dma_buf {
    size_t size;
    ::file* file;
    list_link attachments;
    const dma_buf_ops* ops;
    mutex lock;  // guards: attachments, vmapping_counter, vmap_ptr
    unsigned vmapping_counter;
    void* vmap_ptr;
    const char* exp_name;
    list_link list_node;  // on the global buffer list
    void* priv;
    reservation_object* resv;
    waitqueue_head poll;
    dma_buf_poll_cb_t cb_excl, cb_shared;
};

struct dma_buf_attachment {
    dma_buf* dmabuf;
    device* dev;
    list_link node;
    void* priv;
};

extern "C" {
__must_check dma_buf* dma_buf_export_named(void* priv, const dma_buf_ops* ops, size_t size, int flags,
                                           const char* exp_name, reservation_object* resv);
__must_check int dma_buf_fd(dma_buf* buf, int flags);
__must_check dma_buf* dma_buf_get(int fd);
void dma_buf_put(dma_buf* buf);
__must_check dma_buf_attachment* dma_buf_attach(dma_buf* buf, device* dev);
void dma_buf_detach(dma_buf* buf, dma_buf_attachment* attach);
__must_check sg_table* dma_buf_map_attachment(dma_buf_attachment* attach, dma_data_direction dir);
void dma_buf_unmap_attachment(dma_buf_attachment* attach, sg_table* table, dma_data_direction dir);
__must_check int dma_buf_begin_cpu_access(dma_buf* buf, size_t start, size_t len, dma_data_direction dir);
void dma_buf_end_cpu_access(dma_buf* buf, size_t start, size_t len, dma_data_direction dir);
void* dma_buf_kmap_atomic(dma_buf* buf, unsigned long page);
void dma_buf_kunmap_atomic(dma_buf* buf, unsigned long page, void* addr);
void* dma_buf_kmap(dma_buf* buf, unsigned long page);
void dma_buf_kunmap(dma_buf* buf, unsigned long page, void* addr);
__must_check int dma_buf_mmap(dma_buf* buf, vm_area_struct* area, unsigned long pgoff);
void* dma_buf_vmap(dma_buf* buf);
void dma_buf_vunmap(dma_buf* buf, void* vaddr);
}

#define dma_buf_export(priv, ops, size, flags, resv) dma_buf_export_named(priv, ops, size, flags, __FILE__, resv)
