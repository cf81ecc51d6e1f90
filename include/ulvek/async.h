// Asynchronous start-up work.
#pragma once

extern "C" {
// Waits until every queued piece of asynchronous work has run.
void async_synchronize_full();
}
