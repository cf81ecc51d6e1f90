// The user-mode helper: programs the kernel starts on its own behalf.
#pragma once

extern "C" {
void usermodehelper_init();
void __usermodehelper_set_disable_depth(int depth);
// Refuses further requests (the system is going down).
void usermodehelper_disable();
bool usermodehelper_disabled();
}
