// The test network file system's wire records on /dev/tnetfs, shared by
// the module and its user-space server (usr/tests/tnetfs.c keeps
// its own copy of the layout; the asserts pin both).
#pragma once

#define TNETFS_LOOKUP 1   // name in the root -> ino, size, version
#define TNETFS_GETATTR 2  // ino -> size, version
#define TNETFS_READ 3     // ino, offset, len -> data

// Kernel to server: 96 bytes.
struct tnetfs_request {
    unsigned int id;
    unsigned int op;
    unsigned int ino;
    unsigned int len;
    unsigned long long offset;
    char name[72];
};
// Server to kernel: 32 bytes, then len bytes of data for a read.
struct tnetfs_reply {
    unsigned int id;
    int error;  // 0 or a negated error number
    unsigned int ino;
    unsigned int len;
    unsigned long long size;
    unsigned long long version;
};
static_assert(sizeof(struct tnetfs_request) == 96, "request layout");
static_assert(sizeof(struct tnetfs_reply) == 32, "reply layout");
