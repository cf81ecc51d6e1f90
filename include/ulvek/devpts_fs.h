// devpts: the file system of pseudo-terminal slave nodes (/dev/pts).
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/kdev_t.h>

struct inode;

extern "C" {
// The pty limits (/proc/sys/kernel/pty/max, reserve, nr).
extern int pty_limit;
extern int pty_reserve;
extern int pty_count;

// A free index for a new pair, or -ENOMEM, -ENOSPC, -EIO.
__must_check int devpts_new_index(inode* ptmx_inode);
void devpts_kill_index(inode* ptmx_inode, int idx);
// The slave node /dev/pts/<index>, carrying `priv` (the slave tty).
__must_check inode* devpts_pty_new(inode* ptmx_inode, dev_t device, int index, void* priv);
void* devpts_get_priv(inode* pts_inode);
void devpts_pty_kill(inode* pts_inode);
}
