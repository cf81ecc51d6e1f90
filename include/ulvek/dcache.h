// Directory-tree names (the dentry cache).
#pragma once

#include <ulvek/types.h>

struct qstr {
    const unsigned char* name;
};

// The fields the library reads; the dentry cache extends the record.
struct dentry {
    dentry* d_parent;  // the root is its own parent
    qstr d_name;
};
