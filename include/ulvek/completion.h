// Completions: one-shot or counted events that tasks wait for.
#pragma once

struct completion {
    unsigned int done;
};

extern "C" {
void complete(completion* x);
void wait_for_completion(completion* x);
}
