// /proc/self and /proc/thread-self: links to the reader's own process and
// thread directories, one inode each per mount.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/fs.h>
#include <ulvek/namei.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>

#include "internal.h"

namespace {

// Allotted once by the two init functions below and copied into the link inodes by setup_link, so
// they must be set before the first mount is filled.
constinit unsigned self_inum, thread_self_inum;

// The reader's process and thread numbers as the mount's namespace sees them.
int reader_tgid() { return task_tgid_vnr(current); }
int reader_tid() { return task_pid_vnr(current); }

// Frees the text that a follow_link method left in the cookie, once the path walk has finished
// with it.
void kfree_put_link(inode*, void* cookie) { kfree(cookie); }

// Returns the link text and also stores it in the cookie. The text must outlive this call, so it
// is on the heap and kfree_put_link frees it.
const char* proc_self_follow_link(dentry*, void** cookie) {
    int tgid = reader_tgid();
    // A number of zero means there is no process to point to, so the link has no target.
    if (!tgid) return ERR_PTR<const char>(-ENOENT);
    // Twelve bytes hold any int: "-2147483648" is 11 characters plus the ending zero.
    auto* name = static_cast<char*>(kmalloc(12, GFP_KERNEL));
    if (!name) return ERR_PTR<const char>(-ENOMEM);
    snprintf(name, 12, "%d", tgid);
    *cookie = name;
    return name;
}

int proc_self_readlink(dentry*, char* buffer, int buflen) {
    int tgid = reader_tgid();
    if (!tgid) return -ENOENT;
    // A stack buffer is enough here, since the text is copied to the reader before the method
    // returns and no cookie is involved.
    char tmp[12];
    snprintf(tmp, sizeof(tmp), "%d", tgid);
    return readlink_copy(buffer, buflen, tmp);
}

// Works like proc_self_follow_link, but thread 60 of process 57 gets the relative path
// "57/task/60".
const char* proc_thread_self_follow_link(dentry*, void** cookie) {
    int tgid = reader_tgid(), pid = reader_tid();
    if (!pid) return ERR_PTR<const char>(-ENOENT);
    // At most 29 bytes are needed: two ints of up to 11 characters, the six of "/task/" and the
    // ending zero.
    auto* name = static_cast<char*>(kmalloc(32, GFP_KERNEL));
    if (!name) return ERR_PTR<const char>(-ENOMEM);
    snprintf(name, 32, "%d/task/%d", tgid, pid);
    *cookie = name;
    return name;
}

int proc_thread_self_readlink(dentry*, char* buffer, int buflen) {
    int tgid = reader_tgid(), pid = reader_tid();
    if (!pid) return -ENOENT;
    char tmp[32];
    snprintf(tmp, sizeof(tmp), "%d/task/%d", tgid, pid);
    return readlink_copy(buffer, buflen, tmp);
}

const inode_operations proc_self_inode_operations = {
    .follow_link = proc_self_follow_link,
    .readlink = proc_self_readlink,
    .put_link = kfree_put_link,
};

const inode_operations proc_thread_self_inode_operations = {
    .follow_link = proc_thread_self_follow_link,
    .readlink = proc_thread_self_readlink,
    .put_link = kfree_put_link,
};

// Makes the link `name` in the root of a /proc being filled.
int setup_link(super_block* s, const char* name, unsigned inum, const inode_operations* iops,
               dentry** out, const char* failure) {
    inode* root_inode = s->s_root->d_inode;
    // The directory's mutex is held while the name is allocated and added, as for any change to a
    // directory's entries.
    mutex_lock(&root_inode->i_mutex);
    dentry* d = d_alloc_name(s->s_root, name);
    // Preset so that a failed dentry and a failed inode report the same error.
    int ret = -ENOMEM;
    if (d) {
        inode* i = new_inode_pseudo(s);
        if (i) {
            i->i_ino = inum;
            i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(s);
            i->i_mode = S_IFLNK | S_IRWXUGO;
            i->i_uid = 0;
            i->i_gid = 0;
            i->i_op = iops;
            // d_add makes the link visible to lookups, so the inode is filled in completely before
            // it.
            d_add(d, i);
            ret = 0;
        } else {
            // Without an inode the unused dentry must be given back here, because out is not set
            // on failure.
            dput(d);
        }
    }
    mutex_unlock(&root_inode->i_mutex);
    if (ret) {
        pr_err("%s", failure);
        return ret;
    }
    *out = d;
    return 0;
}

}  // namespace

int proc_setup_self(super_block* s) {
    // The dentry is kept in proc_mnt_state, and proc_kill_sb drops that reference at teardown.
    return setup_link(s, "self", self_inum, &proc_self_inode_operations, &proc_mnt_state.proc_self,
                      "proc_fill_super: can't allocate /proc/self\n");
}

int proc_setup_thread_self(super_block* s) {
    return setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
                      &proc_mnt_state.proc_thread_self, "proc_fill_super: can't allocate /proc/thread_self\n");
}

void __init proc_self_init() { ignore_result(proc_alloc_inum(&self_inum)); }

void __init proc_thread_self_init() { ignore_result(proc_alloc_inum(&thread_self_inum)); }
