// epoll: many descriptors watched through one instance, whose waiters pay
// only for the ready ones.
#pragma once

#include <ulvek/types.h>

struct file;

// The user record (16 bytes: events, padding, data).
struct epoll_user_event {
    u32 events;
    u32 __pad;
    u64 data;
};
static_assert(sizeof(epoll_user_event) == 16);
static_assert(__builtin_offsetof(epoll_user_event, data) == 8);

constexpr int EPOLL_CTL_ADD = 1;
constexpr int EPOLL_CTL_DEL = 2;
constexpr int EPOLL_CTL_MOD = 3;
constexpr int EPOLL_CLOEXEC = 0x80000;
constexpr u32 EPOLLWAKEUP = 1u << 29;
constexpr u32 EPOLLONESHOT = 1u << 30;
constexpr u32 EPOLLET = 1u << 31;

extern "C" {
// A file some instance watches is being released: it leaves them all.
void eventpoll_release_file(file* f);
}

// Tunable under /proc/sys/fs/epoll.
extern long max_user_watches;
