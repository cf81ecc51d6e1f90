// Lock debugging switch and oops bracketing.
#pragma once

extern "C" {
extern int debug_locks;
extern int debug_locks_silent;
int debug_locks_off();
void bust_spinlocks(int yes);
}
