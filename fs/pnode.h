// Mount propagation between peer groups and their slaves.
#pragma once

#include "mount.h"

static inline bool IS_MNT_NEW(const mount* m) { return !m->mnt_ns; }
static inline bool IS_MNT_MARKED(const mount* m) { return m->mnt.mnt_flags & MNT_MARKED; }
static inline void SET_MNT_MARK(mount* m) { m->mnt.mnt_flags |= MNT_MARKED; }
static inline void CLEAR_MNT_MARK(mount* m) { m->mnt.mnt_flags &= ~MNT_MARKED; }
static inline void CLEAR_MNT_SHARED(mount* m) { m->mnt.mnt_flags &= ~MNT_SHARED; }

// Caller holds namespace_sem for writing and mount_lock.
void change_mnt_propagation(mount* m, int type);
// Caller holds namespace_sem for writing.
__must_check int invent_group_ids(mount* m, bool recurse);
void cleanup_group_ids(mount* m, mount* end);
__must_check int propagate_mnt(mount* dest, mountpoint* mp, mount* source, hash_list_head* tree_list);
// Caller holds namespace_sem for writing and mount_lock.
int propagate_mount_busy(mount* m, int refcnt);
void propagate_umount(list_link* list);
// Caller holds namespace_sem.
int get_dominating_id(mount* m, const path* root);
