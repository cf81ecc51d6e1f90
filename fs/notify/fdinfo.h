// What inotify and fanotify show of a marked inode in fdinfo.
#pragma once

struct inode;
struct seq_file;

// The inode's export handle, " fhandle-bytes:... f_handle:<hex>", left out
// (with one warning for the whole system) when it cannot be encoded.
void show_mark_fhandle(seq_file* m, inode* i);
