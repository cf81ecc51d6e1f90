// The user-mode helper.
#include <ulvek/start.h>

void usermodehelper_init() {}
void __usermodehelper_set_disable_depth(int) {}
