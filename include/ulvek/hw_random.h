// Hardware random-number generators: drivers register one, the core picks the
// current source, serves it as /dev/hwrng and feeds the entropy pool from it.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/completion.h>
#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct hwrng {
    const char* name;
    int (*init)(hwrng* rng);
    void (*cleanup)(hwrng* rng);
    int (*data_present)(hwrng* rng, int wait);
    int (*data_read)(hwrng* rng, u32* data);
    int (*read)(hwrng* rng, void* data, size_t max, bool wait);
    unsigned long priv;
    u16 quality;  // entropy per 1024 bits of output; 0: the default applies
    // The core's.
    list_link list;
    kref ref;
    completion cleanup_done;
};

extern "C" {
__must_check int hwrng_register(hwrng* rng);
// Waits until every reader has let go and the cleanup routine ran.
void hwrng_unregister(hwrng* rng);
extern u16 current_quality;
extern u16 default_quality;
}
