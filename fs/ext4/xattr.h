// ext4 extended attributes: the entry table shared by the inode's own
// attribute area and the attribute block, and the operations the inode,
// directory and mount code call.
#pragma once

#include <ulvek/xattr.h>

#include "ext4.h"

struct mb_cache;

constexpr u32 EXT4_XATTR_MAGIC = 0xEA020000;
// Inodes sharing one attribute block at most.
constexpr u32 EXT4_XATTR_REFCOUNT_MAX = 1024;

// Name prefixes as stored on disk.
enum : int {
    EXT4_XATTR_INDEX_USER = 1,
    EXT4_XATTR_INDEX_POSIX_ACL_ACCESS = 2,
    EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT = 3,
    EXT4_XATTR_INDEX_TRUSTED = 4,
    EXT4_XATTR_INDEX_SYSTEM = 7,
};

// The head of an attribute block; the entries follow it.
struct attr_block_header {
    u32 h_magic;
    u32 h_refcount;
    u32 h_blocks;
    u32 h_hash;
    u32 h_checksum;
    u32 h_reserved[3];
};
static_assert(sizeof(attr_block_header) == 32);

struct attr_entry {
    u8 e_name_len;
    u8 e_name_index;
    u16 e_value_offs;
    u32 e_value_inum;  // the value's block: always 0 here
    u32 e_value_size;
    u32 e_hash;
    char e_name[];
};
static_assert(sizeof(attr_entry) == 16);

constexpr u32 ext4_xattr_entry_size(unsigned name_len) { return (16 + name_len + 3) & ~3u; }
constexpr u32 ext4_xattr_value_pad(u32 size) { return (size + 3) & ~3u; }

// A place in an entry table: its first entry, the origin of value offsets,
// its end, and the entry found (or where a new one goes).
struct attr_search {
    attr_entry* first;
    u8* base;
    u8* end;
    attr_entry* here;
    int not_found;  // 0 when here is the entry sought, else -ENODATA
};

// One change: a null value removes; ext4_zero_xattr_value asks for
// value_len zero bytes.
struct attr_request {
    int name_index;
    const char* name;
    const void* value;
    size_t value_len;
};
extern const u8 ext4_zero_xattr_value[4];

// The inode's own area, with the buffer of its record.
struct attr_ibody_find {
    attr_search s;
    ext4_iloc iloc;
};

extern const xattr_handler* const ext4_xattr_handlers[];

__must_check int ext4_xattr_get(inode* i, int name_index, const char* name, void* buffer, size_t size);
__must_check int ext4_xattr_set(inode* i, int name_index, const char* name, const void* value, size_t len,
                                int flags);
__must_check int ext4_xattr_set_handle(handle_t* handle, inode* i, int name_index, const char* name,
                                       const void* value, size_t len, int flags);
ssize_t ext4_listxattr(dentry* d, char* buffer, size_t size);

// The inode's area, for the inline-data code: find fills is->s (not_found
// stays -ENODATA when the inode has no area); set edits it in place, under
// the record's ext4_record_change.
__must_check int ext4_xattr_ibody_find(inode* i, attr_request* req, attr_ibody_find* is);
__must_check int ext4_xattr_ibody_set(handle_t* handle, inode* i, attr_request* req, attr_ibody_find* is);

// Grows the record's extra part to new_extra bytes (iloc's buffer is open
// for writing in handle), moving in-inode attributes out to the block when
// the area lacks room: 0, 1 when the attributes are busy (try later), or
// an error (the record is then as it was or partly grown, consistent).
__must_check int ext4_expand_extra_isize_ea(inode* i, unsigned new_extra, ext4_iloc* iloc, handle_t* handle);

// Drops the inode's attribute block when the inode is freed.
void ext4_xattr_delete_inode(handle_t* handle, inode* i);

// The per-mount cache of attribute blocks by content hash.
mb_cache* ext4_xattr_create_cache();
void ext4_xattr_destroy_cache(mb_cache* cache);
void ext4_xattr_put_super(super_block* sb);
