// Brackets an oops report; an architecture may supply its own.
#include <ulvek/debug_locks.h>
#include <ulvek/kernel.h>

// Unblanking consoles and waking the log reader join once consoles exist.
__weak void bust_spinlocks(int yes) {
    if (yes)
        ++oops_in_progress;
    else
        --oops_in_progress;
}
