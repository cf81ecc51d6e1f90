// The hashed directory index: its on-disk records and the walk through it.
#pragma once

#include "ext4.h"

// Bytes 24-31 of the root block.
struct dx_root_info {
    u32 reserved_zero;
    u8 hash_version;
    u8 info_length;
    u8 indirect_levels;
    u8 unused_flags;
};
static_assert(sizeof(dx_root_info) == 8);

struct dx_entry {
    u32 hash;
    u32 block;
};

// Stands in the hash field of entry 0.
struct dx_countlimit {
    u16 limit;
    u16 count;
};

struct dx_tail {
    u32 dt_reserved;
    u32 dt_checksum;
};

struct dx_frame {
    buffer_head* bh;
    dx_entry* entries;
    dx_entry* at;
};

// A position in the hash-ordered reading tree.
struct ext4_htree_fname {
    u32 hash;
    u32 minor_hash;
    rbtree_node rb_hash;
    ext4_htree_fname* next;
    u32 inode;
    u8 name_len;
    u8 file_type;
    char name[];
};

int search_dir(buffer_head* bh, char* search_buf, int buf_size, inode* dir, const qstr* d_name, unsigned offset,
               ext4_dirent** res_dir);
buffer_head* ext4_find_entry(inode* dir, const qstr* d_name, ext4_dirent** res_dir);
buffer_head* ext4_dx_find_entry(inode* dir, const qstr* d_name, ext4_dirent** res_dir);

// ---- adding names (namei.cpp, namei_dx.cpp) ----

// The tail size of a leaf block: 12 with checksums, else 0.
static inline unsigned ext4_leaf_tail_size(inode* dir) {
    return ext4_has_metadata_csum(dir->i_sb) ? sizeof(ext4_dirent_csum_tail) : 0;
}
void ext4_initialize_dirent_tail(buffer_head* bh, unsigned blocksize);
// A leaf block's checksum after an edit. Without a journal the edit and
// this run under the block's ext4_meta_change, and the block is dirtied
// after it (a synchronous directory writes it, which takes the lock).
void ext4_dirent_node_changed(inode* dir, buffer_head* bh);
void ext4_dx_csum_set(inode* dir, ext4_dirent* dirent);
buffer_head* ext4_append(handle_t* handle, inode* dir, u32* block);
// The entry type byte of a mode (0 without the file-type feature).
u8 ext4_type_by_mode(super_block* sb, u16 mode);
int ext4_find_dest_de(inode* dir, buffer_head* bh, char* buf, int buf_size, const qstr* name, ext4_dirent** dest);
void ext4_insert_dentry(inode* i, ext4_dirent* de, int buf_size, const qstr* name);
// Removes de_del from the entries in buf (its chain joins the entry
// before it); 0, -ENOENT, or -EFSCORRUPTED on a damaged entry.
int ext4_generic_delete_entry(inode* dir, ext4_dirent* de_del, buffer_head* bh, char* buf, int buf_size);
// Writes "." and ".." (the latter to the block end less csum_size when
// dotdot_to_end, else its own 12 bytes); the entry after them.
ext4_dirent* ext4_init_dot_dotdot(inode* i, ext4_dirent* de, unsigned blocksize, unsigned csum_size, u32 parent,
                                  bool dotdot_to_end);
int add_dirent_to_buf(handle_t* handle, const qstr* name, inode* dir, inode* i, ext4_dirent* de, buffer_head* bh);
int ext4_dx_add_entry(handle_t* handle, const qstr* name, inode* dir, inode* i);
int make_indexed_dir(handle_t* handle, const qstr* name, inode* dir, inode* i, buffer_head* bh);
