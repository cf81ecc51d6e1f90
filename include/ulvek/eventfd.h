// eventfd: a 64-bit counter behind a descriptor, signalled by user space or
// by kernel code that was handed the descriptor.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct eventfd_ctx;
struct file;
struct waitqueue_entry;

constexpr int EFD_SEMAPHORE = 0x1;
constexpr int EFD_NONBLOCK = 0x80;
constexpr int EFD_CLOEXEC = 0x80000;

extern "C" {
u64 eventfd_signal(eventfd_ctx* ctx, u64 n);
__must_check eventfd_ctx* eventfd_ctx_fdget(int fd);
__must_check eventfd_ctx* eventfd_ctx_fileget(file* f);
__must_check file* eventfd_fget(int fd);
eventfd_ctx* eventfd_ctx_get(eventfd_ctx* ctx);
void eventfd_ctx_put(eventfd_ctx* ctx);
__must_check ssize_t eventfd_ctx_read(eventfd_ctx* ctx, int no_wait, u64* cnt);
__must_check int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, waitqueue_entry* wait, u64* cnt);
__must_check file* eventfd_file_create(unsigned int count, int flags);
}
