// What the socket core's files share inside net/core.
#pragma once

#include <net/sock.h>
#include <ulvek/filter.h>

// Kinds of memory __sk_mem_schedule is asked for.
constexpr int SK_MEM_SEND = 0;
constexpr int SK_MEM_RECV = 1;
