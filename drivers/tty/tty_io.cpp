// The terminal layer.
#include <ulvek/console.h>
#include <ulvek/init.h>

// Runs the console initcalls: consoles that must exist before the driver core.
void console_init() {
    for (initcall_t* call = __con_initcall_start; call < __con_initcall_end; ++call) (*call)();
}
