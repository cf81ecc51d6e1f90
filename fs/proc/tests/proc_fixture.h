// Shared set-up of the /proc suites: a proc mount for the suite's life and
// acting as another user without capabilities.
#pragma once

#include <ulvek/cred.h>
#include <ulvek/sched.h>

#include "../../tests/fixture.h"

struct proc_mount_scope {
    const char* at;
    bool ok;
    explicit proc_mount_scope(const char* where, const char* options = nullptr) : at(where) {
        ignore_result(sys_mkdir(at, 0755));
        ok = sys_mount("proc", at, "proc", 0, options) == 0;
    }
    ~proc_mount_scope() {
        if (ok) ignore_result(sys_umount(at, MNT_DETACH));
        ignore_result(sys_rmdir(at));
    }
};

// Acts as `uid` (and the same gid, or `fsgid` for file access) without
// capabilities while it lives.
struct user_scope {
    const cred* saved;
    explicit user_scope(u32 uid, u32 fsgid = ~0u) {
        cred* c = prepare_creds();
        c->uid = c->euid = c->suid = c->fsuid = uid;
        c->gid = c->egid = c->sgid = c->fsgid = uid;
        if (fsgid != ~0u) c->fsgid = fsgid;
        c->cap_effective = {};
        c->cap_permitted = {};
        saved = override_creds(c);
        put_cred(c);
    }
    ~user_scope() { revert_creds(saved); }
};

// The result of reading len bytes of an open file at pos: the byte count or
// -errno (the files indexed by address or frame number).
static inline long read_at(long fd, u64 pos, void* buf, size_t len) {
    long r = sys_lseek(static_cast<unsigned>(fd), static_cast<long>(pos), SEEK_SET);
    if (r < 0) return r;
    return sys_read(static_cast<unsigned>(fd), static_cast<char*>(buf), len);
}
