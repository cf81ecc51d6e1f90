// RTNL: the one mutex that serialises configuration changes of the network
// stack. Releasing it finishes pending device unregistrations.
#pragma once

#include <ulvek/compiler.h>

extern "C" {
void rtnl_lock();
void rtnl_unlock();
void __rtnl_unlock();
int rtnl_trylock();
int rtnl_is_locked();
// Prints the assertion line with a stack trace when RTNL is not held.
void rtnl_assert_failed(const char* file, int line);
}

#define ASSERT_RTNL_AT(file, line)                                        \
    do {                                                                  \
        if (unlikely(!rtnl_is_locked())) rtnl_assert_failed(file, line);  \
    } while (0)
#define ASSERT_RTNL() ASSERT_RTNL_AT(__FILE__, __LINE__)
