// Task credentials.
#include <ulvek/sched.h>

void cred_init() {}
