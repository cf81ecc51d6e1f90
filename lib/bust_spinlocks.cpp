// Brackets an oops report; an architecture may supply its own.
#include <ulvek/console.h>
#include <ulvek/debug_locks.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/vt_kern.h>

// At its end the report must be visible: the screen and the consoles are
// unblanked while the oops still counts, and the log reader is woken once
// the last report is over.
__weak void bust_spinlocks(int yes) {
    if (yes) {
        ++oops_in_progress;
        return;
    }
    unblank_screen();
    console_unblank();
    if (--oops_in_progress == 0) wake_up_klogd();
}
