// Path names.
#include <ulvek/start.h>

struct filename {
    const char* name;
};

filename* getname_kernel(const char*) { return nullptr; }
