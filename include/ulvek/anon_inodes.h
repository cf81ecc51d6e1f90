// Files without a name in any visible directory, all sharing one inode of a
// private pseudo file system (event files and the like).
#pragma once

#include <ulvek/compiler.h>

struct file;
struct file_operations;

extern "C" {
// A new open file named `name` ("anon_inode:<name>" in /proc links); only
// the access mode and O_NONBLOCK of `flags` become its status flags.
__must_check file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags);
// The same, installed in a new descriptor (O_CLOEXEC of `flags` applies to it).
__must_check int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags);
}
