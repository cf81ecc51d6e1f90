// The kernel's exception table.
#include <ulvek/start.h>

void sort_main_extable() {}
