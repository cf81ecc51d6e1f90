// Secrets filled from the random source once, on their first use.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/types.h>

extern "C" {
// Fills buf unless *done is set; true when this call filled it. The check
// counter drops to zero soon after, so later callers skip the lock.
bool __net_get_random_once(void* buf, int nbytes, bool* done, atomic_t* check);
}

#define net_get_random_once(buf, nbytes)                                          \
    ({                                                                            \
        static bool ___done = false;                                              \
        static atomic_t ___check = {1};                                \
        bool ___ret = false;                                                      \
        if (unlikely(atomic_read(&___check) > 0))                                 \
            ___ret = __net_get_random_once((buf), (nbytes), &___done, &___check); \
        ___ret;                                                                   \
    })
