// The file-system and page-cache calls a file system built as a module
// needs (the test network file system of the cache's tests is one).
#include <asm/cacheflush.h>
#include <ulvek/dcache.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>

// Registration and super blocks.
EXPORT_SYMBOL(register_filesystem);
EXPORT_SYMBOL(unregister_filesystem);
EXPORT_SYMBOL(mount_nodev);
EXPORT_SYMBOL(kill_anon_super);

// Inodes and names.
EXPORT_SYMBOL(iget_locked);
EXPORT_SYMBOL(unlock_new_inode);
EXPORT_SYMBOL(iput);
EXPORT_SYMBOL(clear_inode);
EXPORT_SYMBOL(generic_delete_inode);
EXPORT_SYMBOL(d_make_root);
EXPORT_SYMBOL(d_add);
EXPORT_SYMBOL(d_splice_alias);

// Reads through the page cache.
EXPORT_SYMBOL(generic_file_llseek);
EXPORT_SYMBOL(new_sync_read);
EXPORT_SYMBOL(generic_file_read_iter);
EXPORT_SYMBOL(unlock_page);
EXPORT_SYMBOL(__flush_dcache_page);
EXPORT_SYMBOL(invalidate_mapping_pages);
EXPORT_SYMBOL(truncate_inode_pages_final);
// A cache backend fills readahead pages it holds.
EXPORT_SYMBOL(add_to_page_cache_lru);
EXPORT_SYMBOL(put_page);
