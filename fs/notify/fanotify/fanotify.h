// fanotify's queued record and the pieces its event decision and its file
// share.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/fsnotify_backend.h>
#include <ulvek/pid.h>

struct fanotify_event_info {
    notify_event fse;
    ::path path;  // referenced; empty in the overflow record
    pid* tgid;  // the causing thread group, referenced
};

// Bits a record's mask shows to readers: access, modify, the two closes,
// open, overflow and the two permission bits.
constexpr u32 FANOTIFY_OUTGOING_EVENTS = 0x0003403B;

static inline fanotify_event_info* FANOTIFY_E(notify_event* e) {
    return container_of(e, fanotify_event_info, fse);
}

extern const fsnotify_ops fanotify_fsnotify_ops;
extern kmem_cache* fanotify_event_cachep;

// A record for the object at p (null for the overflow record), caused by
// the current thread group; null when memory is short.
fanotify_event_info* fanotify_alloc_event(inode* i, u32 mask, const path* p);
