// UBIFS index memory shrinker: memory reclaim frees clean znodes of every
// mounted file system, whole cold subtrees first (they are read again from
// their index nodes when a search needs them).
#include <asm/atomic.h>
#include <ulvek/sched.h>
#include <ulvek/swap.h>
#include <ulvek/timekeeping.h>

#include "ubifs.h"

constinit list_link ubifs_infos = LIST_HEAD_INIT(ubifs_infos);
DEFINE_SPINLOCK(ubifs_infos_lock);  // guards: ubifs_infos, shrinker_run_no

namespace {

constinit u32 shrinker_run_no = 0;

constexpr int OLD_ZNODE_AGE = 20;    // seconds
constexpr int YOUNG_ZNODE_AGE = 5;

// Frees up to nr_to_scan clean znodes of c at least age seconds old, whole
// subtrees at a time, walking the tree in level order. Both of c's
// mutexes are held.
int shrink_tnc(ubifs_info* c, int nr_to_scan, int age, int* contention) {
    ubifs_assert(mutex_is_locked(&c->umount_mutex));
    ubifs_assert(mutex_is_locked(&c->tnc_mutex));
    if (!c->root_branch.znode || !c->clean_zn_cnt) return 0;
    u32 now = static_cast<u32>(get_seconds());
    int total = 0;
    ubifs_znode* prev = nullptr;
    ubifs_znode* znode = ubifs_tnc_levelorder_next(c->root_branch.znode, nullptr);
    while (znode && total < nr_to_scan && c->clean_zn_cnt > 0) {
        // The commit owns the znodes on its list; they become freeable
        // once it has written them.
        if (znode->commit_next) {
            *contention = 1;
        } else if (!(znode->flags & (1UL << DIRTY_ZNODE)) &&
                   static_cast<int>(now > znode->access_time ? now - znode->access_time
                                                             : znode->access_time - now) >= age) {
            if (znode->parent) znode->parent->zbranch[znode->iip].znode = nullptr;
            else c->root_branch.znode = nullptr;
            bool root = !znode->parent;
            int freed = static_cast<int>(ubifs_destroy_tnc_subtree(znode));
            atomic_sub(freed, &ubifs_clean_zn_cnt);
            c->clean_zn_cnt -= freed;
            total += freed;
            if (root) break;
            znode = prev;
        }
        prev = znode;
        znode = ubifs_tnc_levelorder_next(c->root_branch.znode, znode);
        cond_resched();
    }
    return total;
}

// One pass over the mounted file systems, each visited at most once and
// moved to the end of the list for the next pass. Busy ones are skipped:
// reclaim may run inside a UBIFS operation or an unmount.
int shrink_tnc_trees(int nr_to_scan, int age, int* contention) {
    int total = 0;
    spin_lock(&ubifs_infos_lock);
    if (++shrinker_run_no == 0) shrinker_run_no = 1;
    u32 run_no = shrinker_run_no;
    list_link* p = ubifs_infos.next;
    while (p != &ubifs_infos) {
        ubifs_info* c = container_of(p, ubifs_info, mounted_link);
        if (c->shrink_run_seen == run_no) break;
        if (!mutex_trylock(&c->umount_mutex)) {
            *contention = 1;
            p = p->next;
            continue;
        }
        if (!mutex_trylock(&c->tnc_mutex)) {
            mutex_unlock(&c->umount_mutex);
            *contention = 1;
            p = p->next;
            continue;
        }
        // umount_mutex keeps c on the list while the list lock is dropped.
        spin_unlock(&ubifs_infos_lock);
        c->shrink_run_seen = run_no;
        total += shrink_tnc(c, nr_to_scan, age, contention);
        mutex_unlock(&c->tnc_mutex);
        spin_lock(&ubifs_infos_lock);
        p = p->next;
        list_move_tail(&c->mounted_link, &ubifs_infos);
        mutex_unlock(&c->umount_mutex);
        if (total >= nr_to_scan) break;
    }
    spin_unlock(&ubifs_infos_lock);
    return total;
}

// Nothing clean anywhere: a file system with dirty znodes is asked for a
// background commit, which makes them clean and freeable. One that is
// already committing, or asked to, means reclaim should stop for now.
unsigned long kick_a_commit() {
    spin_lock(&ubifs_infos_lock);
    for (int pass = 0; pass < 2; pass++) {
        for (list_link* p = ubifs_infos.next; p != &ubifs_infos; p = p->next) {
            ubifs_info* c = container_of(p, ubifs_info, mounted_link);
            if (!mutex_trylock(&c->umount_mutex)) continue;
            if (!c->dirty_zn_cnt || c->cmt_state == COMMIT_BROKEN || c->ro_mount || c->ro_error) {
                mutex_unlock(&c->umount_mutex);
                continue;
            }
            if (c->cmt_state != COMMIT_RESTING) {
                spin_unlock(&ubifs_infos_lock);
                mutex_unlock(&c->umount_mutex);
                return SHRINK_STOP;
            }
            if (pass == 1) {
                list_move_tail(&c->mounted_link, &ubifs_infos);
                spin_unlock(&ubifs_infos_lock);
                ubifs_request_bg_commit(c);
                mutex_unlock(&c->umount_mutex);
                return SHRINK_STOP;
            }
            mutex_unlock(&c->umount_mutex);
        }
    }
    spin_unlock(&ubifs_infos_lock);
    return 0;
}

}  // namespace

unsigned long ubifs_shrink_count(shrinker*, shrink_request*) {
    int n = atomic_read(&ubifs_clean_zn_cnt);
    // The counters change in several steps and may dip below zero a moment.
    return n >= 0 ? static_cast<unsigned long>(n) : 1;
}

unsigned long ubifs_shrink_scan(shrinker*, shrink_request* sc) {
    int nr = sc->scan_target > 0x7fffffffUL ? 0x7fffffff : static_cast<int>(sc->scan_target);
    if (!atomic_read(&ubifs_clean_zn_cnt)) return kick_a_commit();
    int contention = 0;
    int freed = shrink_tnc_trees(nr, OLD_ZNODE_AGE, &contention);
    if (freed >= nr) return freed;
    freed += shrink_tnc_trees(nr - freed, YOUNG_ZNODE_AGE, &contention);
    if (freed >= nr) return freed;
    freed += shrink_tnc_trees(nr - freed, 0, &contention);
    if (!freed && contention) return SHRINK_STOP;
    return freed;
}

constinit shrinker ubifs_shrinker_info = {
    .count_items = ubifs_shrink_count,
    .scan_items = ubifs_shrink_scan,
    .seek_cost = DEFAULT_SEEKS,
    .batch = 0,
    .flags = 0,
    .list = {},
    .deferred_count = nullptr,
};
