// Asynchronous function calls: slow, independent steps run in the unbound
// workers, each with a sequence number (cookie) that callers wait behind.
#pragma once

#include <ulvek/list.h>
#include <ulvek/types.h>

using async_seq = u64;
using async_func_t = void (*)(void* data, async_seq cookie);

// A group of asynchronous calls that can be waited for on its own.
struct async_group {
    list_link pending;  // in cookie order
    unsigned registered : 1;
};
using async_domain = async_group;

#define ASYNC_DOMAIN(name) async_group name = {LIST_HEAD_INIT((name).pending), 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) async_group name = {LIST_HEAD_INIT((name).pending), 0}

extern "C" {
async_seq async_schedule(async_func_t func, void* data);
async_seq async_schedule_domain(async_func_t func, void* data, async_group* group);
// Waits until every piece of asynchronous work of registered groups has run.
void async_synchronize_full();
void async_synchronize_full_domain(async_group* group);
void async_synchronize_cookie(async_seq cookie);
// A null group means every registered group.
void async_synchronize_cookie_domain(async_seq cookie, async_group* group);
void async_unregister_domain(async_group* group);
bool current_is_async();
}
