// Start-up triggers of the boot tests.
#pragma once

// Runs fn in a kernel thread on CPU 0, waits for it to end and reports its
// exit code ("ktest_fault: thread N ended with exit code C, start-up goes
// on").
void run_to_its_end(int (*fn)(void*), void* arg, const char* name);
