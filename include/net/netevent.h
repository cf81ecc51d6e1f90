// Network events that are not device events: neighbour updates, redirects
// and path-MTU changes, announced on one atomic notifier chain.
#pragma once

struct notifier;

enum : unsigned long {
    NETEVENT_NEIGH_UPDATE = 1,
    NETEVENT_REDIRECT = 2,
};

extern "C" {
int register_netevent_notifier(notifier* nb);
int unregister_netevent_notifier(notifier* nb);
int call_netevent_notifiers(unsigned long val, void* v);
}
