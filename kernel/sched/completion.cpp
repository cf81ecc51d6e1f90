// Completions: one-shot or counted events that tasks wait for.
#include <ulvek/completion.h>

void complete(completion* x) { ++x->done; }

// Nothing else runs yet while start-up waits, so the event has either
// happened or never will.
void wait_for_completion(completion* x) {
    if (x->done) --x->done;
}
