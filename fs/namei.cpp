// Path names.
#include <ulvek/fs.h>

struct filename {
    const char* name;
};

// Filled by path-name lookup.
filename* getname_kernel(const char*) { return nullptr; }
