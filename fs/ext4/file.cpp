// ext4 regular files and symbolic links: reading through the page cache.
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/splice.h>

#include "ext4.h"

namespace {

int ext4_file_open(inode* i, file* f) { return generic_file_open(i, f); }

}  // namespace

const file_operations ext4_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_mmap,
    .open = ext4_file_open,
    .splice_read = generic_file_splice_read,
};

const inode_operations ext4_file_inode_operations = {
    .getattr = ext4_getattr,
};

// Targets of 60 bytes or more lie in a data block, read through the page
// cache; shorter ones lie in the inode's block-map area.
const inode_operations ext4_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
    .getattr = ext4_getattr,
};

const inode_operations ext4_fast_symlink_inode_operations = {
    .follow_link = simple_follow_link,
    .readlink = generic_readlink,
    .getattr = ext4_getattr,
};
