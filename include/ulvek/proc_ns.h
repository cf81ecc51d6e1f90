// Namespaces as files: the common part of a namespace, its operations for
// /proc/<pid>/ns and setns, and the namespace file system's calls.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct dentry;
struct file;
struct nsproxy;
struct path;
struct task_struct;
struct proc_ns_ops;

constexpr unsigned long NSFS_MAGIC = 0x6E736673;

struct ns_common {
    dentry* stashed;  // the namespace's current nsfs dentry, or null; set by compare-and-swap
    const proc_ns_ops* ops;
    unsigned int inum;  // a /proc inode number
};

struct proc_ns_ops {
    const char* name;
    int type;  // the clone flag that makes a new one
    ns_common* (*get)(task_struct*);
    void (*put)(ns_common*);
    int (*install)(nsproxy*, ns_common*);
};

extern "C" {
extern const proc_ns_ops mntns_operations;

// The nsfs path of a task's namespace of the given kind: null or an ERR_PTR.
__must_check void* ns_get_path(path* p, task_struct* task, const proc_ns_ops* ns_ops);
// "<kind>:[<inode number>]" into buf; the length, or -ENOENT.
__must_check int ns_get_name(char* buf, size_t size, task_struct* task, const proc_ns_ops* ns_ops);
// The open namespace file of a descriptor, with a reference; or an ERR_PTR.
__must_check file* proc_ns_fget(int fd);
long sys_setns(int fd, int nstype);
}
