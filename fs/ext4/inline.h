// ext4 inline data, called by the inode, page-cache, directory and fiemap
// code for inodes whose content is (or may become) inline. Each has-inline
// out-parameter is set to 0 when the inode turns out to have none, so that
// the caller takes its block path.
#pragma once

#include "ext4.h"

struct fiemap_info;
struct readdir_ctx;

// The block-map area, which holds the first bytes of inline content.
constexpr unsigned EXT4_INLINE_AREA = EXT4_N_BLOCKS * 4;

// At inode read: finds the "data" attribute and sets the inline fields.
__must_check int ext4_find_inline_data_nolock(inode* i);
// After the inode's attribute area was edited: the "data" entry may have
// moved inside it.
void ext4_inline_data_moved(inode* i, const ext4_iloc* iloc);
// Copies up to len bytes of the content; the number copied.
unsigned ext4_read_inline_data(inode* i, u8* buf, unsigned len, const ext4_iloc* iloc);
// The largest content the inode could hold inline now; 0 when none.
unsigned ext4_get_max_inline_size(inode* i);
// Fills page p (page 0 from the content, others with zeros) and unlocks
// it; -EAGAIN (page left locked) without inline data.
int ext4_readpage_inline(inode* i, page* p);
int ext4_inline_data_fiemap(inode* i, fiemap_info* info, int* has_inline, u64 start, u64 len);

// Writing a file: 1 = page 0 is ready (locked) for an inline write that
// ext4_write_inline_data_end finishes; 0 = the file is (now) block-mapped
// and the caller takes its block path; or an error.
__must_check int ext4_try_to_write_inline_data(address_space* mapping, inode* i, loff_t pos, unsigned len,
                                               unsigned flags, page** pagep);
// The same for a delayed-allocation write: content that outgrows the
// inode moves to a delayed block 0 (its cluster reserved, no block yet).
__must_check int ext4_da_write_inline_data_begin(address_space* mapping, inode* i, loff_t pos, unsigned len,
                                                 unsigned flags, page** pagep);
// Copies the written bytes into the inode, sets the size, unlocks and
// releases the page; the bytes accepted.
int ext4_write_inline_data_end(inode* i, loff_t pos, unsigned len, unsigned copied, page* p);
// Moves the content of an inline file out to block 0 in its own handle;
// a file with no inline content yet may no longer get any.
__must_check int ext4_convert_inline_data(inode* i);
// Room for an attribute of `needed` bytes (entry and value) in the inode's
// area: the content of an inline file, link or directory moves to block 0
// when its "data" entry takes at least that much; ENOSPC otherwise. Takes
// page 0's lock (or a handle) and xattr_sem itself, so no handle may be
// running.
__must_check int ext4_try_to_evict_inline_data(inode* i, unsigned needed);
// Makes an inline file's size new_size (its i_size not yet changed):
// cuts the content, grows it with zeros, or converts the file when the
// inode cannot hold that much.
__must_check int ext4_inline_data_resize(inode* i, loff_t new_size, int* has_inline);
// Room for len bytes of content under a handle: the "data" entry made (the
// inode becomes inline, its content zero) or grown; ENOSPC when the inode
// cannot hold that much or may not be inline.
__must_check int ext4_prepare_inline_data(handle_t* handle, inode* i, unsigned len);
// Removes the content and its entry; the inode becomes an empty
// block-mapped one (xattr_sem held exclusive).
__must_check int ext4_destroy_inline_data_nolock(handle_t* handle, inode* i);
// After a failed move to block 0: the block given back, the content
// (size bytes from buf) inline again.
void ext4_restore_inline_data(handle_t* handle, inode* i, const u8* buf, unsigned size);

// Inline directories (inline_dir.cpp).
// The inode's buffer with *res_dir in it, or null.
buffer_head* ext4_find_inline_entry(inode* dir, const qstr* name, ext4_dirent** res_dir, int* has_inline);
int ext4_read_inline_dir(file* f, readdir_ctx* ctx, int* has_inline);
// Makes a new directory inline and empty; an error (ENOSPC) leaves it for
// a block directory.
__must_check int ext4_try_create_inline_dir(handle_t* handle, inode* parent, inode* i);
// 1 = the name was added inline; 0 = the directory became one block and
// the caller adds it there; or an error.
__must_check int ext4_try_add_inline_entry(handle_t* handle, dentry* d, inode* i);
// Moves an inline directory's entries to a block 0 of its own, in a handle
// of its own (the directory's lock held); 0 when it has none inline.
__must_check int ext4_convert_inline_dir(inode* dir);
__must_check int ext4_delete_inline_entry(handle_t* handle, inode* dir, ext4_dirent* de, buffer_head* bh,
                                          int* has_inline);
// Points the entry a lookup found at inode i (a rename over a name).
__must_check int ext4_set_inline_entry_inode(handle_t* handle, inode* dir, ext4_dirent* de, buffer_head* bh, inode* i,
                                             int* has_inline);
// Feeds a hashed listing: the names (".", ".." and the entries) whose
// hashes are at or after the start; the number stored, or an error.
int htree_inlinedir_to_tree(file* dir_file, inode* dir, ext4_hash_request* hinfo, u32 start_hash,
                            u32 start_minor_hash, int* has_inline);
// True when the directory holds no name (or is unreadable or damaged).
bool empty_inline_dir(inode* dir, int* has_inline);
// The parent's number of an inline directory, and setting it (rename).
__must_check int ext4_inline_dir_parent(inode* dir, u32* parent);
__must_check int ext4_set_inline_dir_parent(handle_t* handle, inode* dir, u32 parent);
// Sets the "data" value to vlen bytes: the old content kept as far as it
// goes, zeros after it (write access to iloc->bh taken, xattr_sem held).
__must_check int ext4_set_inline_value_size(handle_t* handle, inode* i, ext4_iloc* iloc, unsigned vlen);
// The largest "data" value the inode's attribute area allows now.
unsigned ext4_inline_value_room(inode* i, ext4_iloc* iloc);
