// The terminal layer's start-up: the console initcalls and the "tty"
// class every terminal device node belongs to.
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/init.h>
#include <ulvek/tty.h>

class_* tty_class;

namespace {
int tty_class_init() {
    tty_class = class_create(nullptr, "tty");
    return IS_ERR(tty_class) ? PTR_ERR(tty_class) : 0;
}
postcore_initcall(tty_class_init);
}  // namespace

// Runs the console initcalls: consoles that must exist before the driver core.
void console_init() {
    for (initcall_t* call = __con_initcall_start; call < __con_initcall_end; ++call) (*call)();
}
