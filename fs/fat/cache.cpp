// A FAT file's cluster chain: the per-inode cache of contiguous runs, the
// walk along the chain, and the mapping of file blocks to disk blocks.
#include <ulvek/errno.h>
#include <ulvek/slab.h>

#include "fat.h"

namespace {

// A contiguous run of the chain: file clusters fcluster .. fcluster + nr_contig
// sit at disk clusters dcluster .. dcluster + nr_contig.
struct fat_cache_run {
    // Points to itself while the run is on no list: init_once sets it so, and fat_cache_free
    // insists on it.
    list_link cache_list;
    // Counts the clusters after the first: 0 is a run of one cluster.
    int nr_contig;
    int fcluster;
    int dcluster;
};

// A lookup's view of one run, added to the cache when the walk ends.
struct fat_cache_id {
    u32 id;  // the inode's cache generation; 0: valid in any
    int nr_contig;
    int fcluster;
    int dcluster;
};

constexpr int FAT_CACHE_VALID = 0;
constinit kmem_cache* fat_cache_cachep;

void init_once(void* obj) {
    auto* c = static_cast<fat_cache_run*>(obj);
    INIT_LIST_HEAD(&c->cache_list);
}

fat_cache_run* fat_cache_alloc() { return static_cast<fat_cache_run*>(kmem_cache_alloc(fat_cache_cachep, GFP_NOFS)); }
void fat_cache_free(fat_cache_run* c) {
    // The slab constructor does not run again when an object is reused, so a run must go back with
    // its link as init_once left it.
    BUG_ON(!list_empty(&c->cache_list));
    kmem_cache_free(fat_cache_cachep, c);
}

void fat_cache_update_lru(fat_inode_info* ei, fat_cache_run* c) {
    // A newly allocated run enters the list here too: its link points to itself, so the unlinking
    // half of list_move changes nothing.
    if (ei->cache_lru.next != &c->cache_list) list_move(&c->cache_list, &ei->cache_lru);
}

// The run starting nearest below fclus; its offset to fclus, or -1.
int fat_cache_lookup(inode* i, int fclus, fat_cache_id* cid, int* cached_fclus, int* cached_dclus) {
    constexpr int EOF_CLUSTER = -1;
    fat_inode_info* ei = MSDOS_I(i);
    fat_cache_run* hit = nullptr;
    int offset = EOF_CLUSTER;
    int hit_start = 0;
    spin_guard g(&ei->cache_lru_lock);
    for (list_link* l = ei->cache_lru.next; l != &ei->cache_lru; l = l->next) {
        // Runs are in order of use, not of position, so the scan goes on until a run covers fclus.
        // A run that ends short offers its last cluster: with fcluster 10, nr_contig 4, dcluster
        // 100 and fclus 20, offset is 4 and the walk resumes at file cluster 14, disk cluster 104.
        fat_cache_run* p = container_of(l, fat_cache_run, cache_list);
        // Find the cache of "fclus" or nearest cache.
        if (p->fcluster <= fclus && hit_start < p->fcluster) {
            hit = p;
            hit_start = p->fcluster;
            if (hit->fcluster + hit->nr_contig < fclus) {
                offset = hit->nr_contig;
            } else {
                offset = fclus - hit->fcluster;
                break;
            }
        }
    }
    if (hit) {
        fat_cache_update_lru(ei, hit);
        cid->id = ei->cache_valid_id;
        cid->nr_contig = hit->nr_contig;
        cid->fcluster = hit->fcluster;
        cid->dcluster = hit->dcluster;
        *cached_fclus = cid->fcluster + offset;
        *cached_dclus = cid->dcluster + offset;
    }
    return offset;
}

// Called with cache_lru_lock held. Runs match by first file cluster alone and the longer length
// stays: a walk that extended a cached run from 4 to 7 raises nr_contig in place instead of adding
// a second run.
fat_cache_run* fat_cache_merge(fat_inode_info* ei, const fat_cache_id* n) {
    for (list_link* l = ei->cache_lru.next; l != &ei->cache_lru; l = l->next) {
        fat_cache_run* p = container_of(l, fat_cache_run, cache_list);
        if (p->fcluster == n->fcluster) {
            if (n->nr_contig > p->nr_contig) p->nr_contig = n->nr_contig;
            return p;
        }
    }
    return nullptr;
}

void fat_cache_add(inode* i, const fat_cache_id* n) {
    fat_inode_info* ei = MSDOS_I(i);
    if (n->fcluster == -1) return;  // dummy
    spin_lock(&ei->cache_lru_lock);
    if (n->id != FAT_CACHE_VALID && n->id != ei->cache_valid_id) goto out;  // invalidated meanwhile
    {
        fat_cache_run* c = fat_cache_merge(ei, n);
        if (!c) {
            if (ei->nr_caches < static_cast<int>(FAT_MAX_CACHE)) {
                // The count is taken before the lock is dropped, so that adders allocating at the
                // same time cannot together exceed FAT_MAX_CACHE. The lock must go because the
                // allocation may sleep.
                ei->nr_caches++;
                spin_unlock(&ei->cache_lru_lock);
                fat_cache_run* tmp = fat_cache_alloc();
                if (!tmp) {
                    spin_lock(&ei->cache_lru_lock);
                    ei->nr_caches--;
                    spin_unlock(&ei->cache_lru_lock);
                    return;
                }
                spin_lock(&ei->cache_lru_lock);
                // Another walk may have added the same run while the lock was free, so the list is
                // searched again; on a match the reserved count and the spare object are given
                // back.
                c = fat_cache_merge(ei, n);
                if (c) {
                    ei->nr_caches--;
                    fat_cache_free(tmp);
                    goto found;
                }
                c = tmp;
            } else {
                // At the limit the least recently used run, at the tail, is overwritten in place
                // and the count stays.
                c = container_of(ei->cache_lru.prev, fat_cache_run, cache_list);
            }
            c->fcluster = n->fcluster;
            c->dcluster = n->dcluster;
            c->nr_contig = n->nr_contig;
        }
    found:
        fat_cache_update_lru(ei, c);
    }
out:
    spin_unlock(&ei->cache_lru_lock);
}

void cache_init(fat_cache_id* n, int fclus, int dclus) {
    n->id = FAT_CACHE_VALID;
    n->fcluster = fclus;
    n->dcluster = dclus;
    n->nr_contig = 0;
}

// Takes the next cluster into the run before testing it, so after a false result nr_contig is one
// too high and the caller must start a new run with cache_init.
bool cache_contiguous(fat_cache_id* n, int dclus) {
    n->nr_contig++;
    return (n->dcluster + n->nr_contig) == dclus;
}

}  // namespace

int fat_cache_init() {
    fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(fat_cache_run), alignof(fat_cache_run),
                                         SLAB_RECLAIM_ACCOUNT, init_once);
    return fat_cache_cachep ? 0 : -ENOMEM;
}

void fat_cache_destroy() { kmem_cache_destroy(fat_cache_cachep); }

void fat_cache_inode_init_once(fat_inode_info* ei) {
    spin_lock_init(&ei->cache_lru_lock);
    ei->nr_caches = 0;
    // Starts at 1 because 0 is the id that matches every generation.
    ei->cache_valid_id = FAT_CACHE_VALID + 1;
    INIT_LIST_HEAD(&ei->cache_lru);
}

// Drops every run; the generation moves on so that lookups under way do
// not add what they saw.
void fat_cache_inval_inode(inode* i) {
    fat_inode_info* ei = MSDOS_I(i);
    spin_guard g(&ei->cache_lru_lock);
    while (!list_empty(&ei->cache_lru)) {
        fat_cache_run* c = container_of(ei->cache_lru.next, fat_cache_run, cache_list);
        list_del_init(&c->cache_list);
        // Counted down run by run, not set to 0: an adder that dropped the lock to allocate may
        // still hold a reserved count.
        ei->nr_caches--;
        fat_cache_free(c);
    }
    ei->cache_valid_id++;
    // A counter that wraps to 0 would collide with FAT_CACHE_VALID, so that value is stepped over.
    if (ei->cache_valid_id == FAT_CACHE_VALID) ei->cache_valid_id++;
}

// Returns 0 with the disk cluster in *dclus, FAT_ENT_EOF when the chain ends before `cluster`
// (*fclus and *dclus then name its last cluster), or a negative error. The inode must have a first
// cluster.
int fat_get_cluster(inode* i, int cluster, int* fclus, int* dclus) {
    super_block* sb = i->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    // More links than the largest file, or the volume, has clusters is a
    // loop: the walk stops after at most that many FAT reads.
    const int limit = static_cast<int>(min(FAT_MAX_FILE_SIZE >> sbi->cluster_bits, sbi->max_cluster - FAT_START_ENT));
    BUG_ON(MSDOS_I(i)->i_start == 0);
    *fclus = 0;
    *dclus = MSDOS_I(i)->i_start;
    if (cluster == 0) return 0;
    fat_cache_id cid;
    if (fat_cache_lookup(i, cluster, &cid, fclus, dclus) < 0) {
        // A miss: walk from the start, and add nothing (a dummy).
        cache_init(&cid, -1, -1);
    }
    fat_ent_cursor fe;
    fatent_init(&fe);
    int err = 0;
    // A hit that covers `cluster` skips the loop; otherwise the walk starts at the last cluster of
    // the cached run, so cid can grow with each step. Failures break out rather than return, so
    // that the FAT cursor is released below.
    while (*fclus < cluster) {
        if (*fclus > limit) {
            fat_fs_error_ratelimit(sb, "%s: detected the cluster chain loop (i_pos %lld)", __func__,
                                   static_cast<long long>(MSDOS_I(i)->i_pos));
            err = -EIO;
            break;
        }
        int nr = fat_ent_read(i, &fe, *dclus);
        if (nr < 0) {
            err = nr;
            break;
        }
        if (nr == FAT_ENT_FREE) {
            fat_fs_error_ratelimit(sb, "%s: invalid cluster chain (i_pos %lld)", __func__,
                                   static_cast<long long>(MSDOS_I(i)->i_pos));
            err = -EIO;
            break;
        }
        if (nr == FAT_ENT_EOF) {
            fat_cache_add(i, &cid);
            err = FAT_ENT_EOF;
            break;
        }
        (*fclus)++;
        *dclus = nr;
        // Only the last run of a walk is cached. For the chain 50, 51, 90, 91 and cluster 3 after
        // a miss, the first step replaces the dummy with run (1, 51), the jump to 90 starts (2,
        // 90), and 91 extends that to nr_contig 1.
        if (!cache_contiguous(&cid, *dclus)) cache_init(&cid, *fclus, *dclus);
    }
    if (!err) fat_cache_add(i, &cid);
    fatent_brelse(&fe);
    return err;
}

namespace {

// Returns 0 for a file without clusters, which fat_bmap leaves unmapped. A chain ending early is
// an error here, as the caller has already checked the block against the file's size.
int fat_bmap_cluster(inode* i, int cluster) {
    if (MSDOS_I(i)->i_start == 0) return 0;
    int fclus, dclus;
    int ret = fat_get_cluster(i, cluster, &fclus, &dclus);
    if (ret < 0) return ret;
    if (ret == FAT_ENT_EOF) {
        fat_fs_error(i->i_sb, "%s: request beyond EOF (i_pos %lld)", __func__,
                     static_cast<long long>(MSDOS_I(i)->i_pos));
        return -EIO;
    }
    return dclus;
}

}  // namespace

// A return of 0 with *phys still 0 means that no block is mapped; fat__get_entry takes that as the
// directory's end.
int fat_bmap(inode* i, sector_t sector, sector_t* phys, unsigned long* mapped_blocks, int create) {
    super_block* sb = i->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    const unsigned long blocksize = sb->s_blocksize;
    const unsigned char blocksize_bits = sb->s_blocksize_bits;
    *phys = 0;
    *mapped_blocks = 0;
    // This root directory lies in a fixed area outside the cluster chains, so its blocks are found
    // by adding dir_start, one block per call.
    if (!is_fat32(sbi) && i->i_ino == MSDOS_ROOT_INO) {
        if (sector < static_cast<sector_t>(sbi->dir_entries >> sbi->dir_per_block_bits)) {
            *phys = sector + sbi->dir_start;
            *mapped_blocks = 1;
        }
        return 0;
    }
    // Rounded up: 1000 bytes in 512-byte blocks give 2, so blocks 0 and 1 are inside.
    sector_t last_block = (i_size_read(i) + (blocksize - 1)) >> blocksize_bits;
    if (sector >= last_block) {
        if (!create) return 0;
        // The allocated size is the limit while a block is being allocated.
        last_block = (MSDOS_I(i)->mmu_private + (blocksize - 1)) >> blocksize_bits;
        if (sector >= last_block) return 0;
    }
    // With 4 blocks to a cluster, block 9 is cluster 2, offset 1, and 3 blocks remain in the
    // cluster; if last_block is 10, the mapping is cut to 1. The mask needs sec_per_clus to be a
    // power of two.
    u64 cluster = sector >> (sbi->cluster_bits - sb->s_blocksize_bits);
    unsigned offset = static_cast<unsigned>(sector & (sbi->sec_per_clus - 1));
    // Compared at 64 bits, before the cast to int below could drop high bits.
    if (cluster > static_cast<u64>(FAT_MAX_FILE_SIZE >> sbi->cluster_bits)) return -EIO;
    int dclus = fat_bmap_cluster(i, static_cast<int>(cluster));
    if (dclus < 0) return dclus;
    if (dclus) {
        *phys = fat_clus_to_blknr(sbi, dclus) + offset;
        *mapped_blocks = sbi->sec_per_clus - offset;
        if (*mapped_blocks > last_block - sector) *mapped_blocks = static_cast<unsigned long>(last_block - sector);
    }
    return 0;
}
