// The user-mode helper.
#include <ulvek/kmod.h>

// Filled by the user-mode helper once processes can be started from the kernel.
void usermodehelper_init() {}
void __usermodehelper_set_disable_depth(int) {}
