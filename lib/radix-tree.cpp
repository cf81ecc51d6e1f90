// The radix tree.
#include <ulvek/start.h>

void radix_tree_init() {}
