// The user-mode helper: programs the kernel starts in user space.
#include <ulvek/kmod.h>

namespace {
// Requests are refused while this is non-zero (start-up, shutdown).
constinit int disable_depth = 1;
}  // namespace

void usermodehelper_init() {}
void __usermodehelper_set_disable_depth(int depth) { disable_depth = depth; }
void usermodehelper_disable() { disable_depth = 1; }
bool usermodehelper_disabled() { return disable_depth != 0; }
