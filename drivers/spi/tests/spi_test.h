// What the SPI suites share: waiting for an asynchronous message.
#pragma once

#include <ulvek/completion.h>
#include <ulvek/jiffies.h>
#include <ulvek/spi.h>

struct spi_async_wait {
    completion done;
    spi_async_wait() { init_completion(&done); }
    static void complete_it(void* ctx) { complete(&static_cast<spi_async_wait*>(ctx)->done); }
    void arm(spi_message* m) {
        m->complete = complete_it;
        m->context = this;
    }
    // True when the message ended within a second.
    bool wait() { return wait_for_completion_timeout(&done, msecs_to_jiffies(1000)) != 0; }
};
