// The automounter's requests to its daemon: packets written into the pipe,
// requesters sleeping until the daemon answers, and the catatonic state.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/file.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/printk.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "autofs_i.h"

namespace autofs {

namespace {

unsigned long autofs4_next_wait_queue = 1;

// How sigprocmask changes the mask (the system's numbering).
constexpr int SIG_BLOCK = 1;
constexpr int SIG_SETMASK = 3;

pid_namespace* ns_of_pid(const pid* p) { return p ? p->numbers[p->level].ns : nullptr; }

void wq_put_locked(autofs_wait_queue* wq) {
    if (--wq->wait_count == 0) kfree(wq);
}

// Writes the whole packet; false when any of it could not be written.
bool autofs4_write(autofs_sb_info* sbi, file* f, const void* addr, size_t bytes) {
    const char* data = static_cast<const char*>(addr);
    bool had_sigpipe = sigismember(&current->pending.signal, SIGPIPE);
    // Blocked while writing, so that a pipe without reader leaves the
    // signal pending (to be taken back below) instead of killing the
    // walker at once.
    sigset_t pipe_only = {}, oldset;
    sigaddset(&pipe_only, SIGPIPE);
    ignore_result(sigprocmask(SIG_BLOCK, &pipe_only, &oldset));
    ssize_t wr = 0;
    mutex_lock(&sbi->pipe_mutex);
    while (bytes) {
        wr = kernel_write(f, data, bytes, 0);
        if (wr <= 0) break;
        data += wr;
        bytes -= wr;
    }
    mutex_unlock(&sbi->pipe_mutex);
    // The daemon's death is reported by catatonic mode, not by killing
    // whoever walked into the mount.
    if (wr == -EPIPE && !had_sigpipe) {
        spin_lock_irq(&current->sighand->siglock);
        sigdelset(&current->pending.signal, SIGPIPE);
        recalc_sigpending();
        spin_unlock_irq(&current->sighand->siglock);
    }
    ignore_result(sigprocmask(SIG_SETMASK, &oldset, nullptr));
    return bytes == 0;
}

void autofs4_notify_daemon(autofs_sb_info* sbi, autofs_wait_queue* wq, int type) {
    union {
        missing_packet v4;
        v5_packet v5;
    } pkt;
    memset(&pkt, 0, sizeof(pkt));
    size_t size;
    if (type == PKT_MISSING || type == PKT_EXPIRE_MULTI) {
        pkt.v4.version = sbi->proto_version;
        pkt.v4.packet_type = type;
        pkt.v4.token = wq->token;
        pkt.v4.name_len = wq->name.len;
        memcpy(pkt.v4.name, wq->name.name, wq->name.len);
        size = sizeof(pkt.v4);
    } else {
        pkt.v5.version = sbi->proto_version;
        pkt.v5.packet_type = type;
        pkt.v5.token = wq->token;
        pkt.v5.device = wq->dev;
        pkt.v5.inode_number = wq->ino;
        pkt.v5.uid = wq->uid;
        pkt.v5.gid = wq->gid;
        pkt.v5.pid = wq->pid;
        pkt.v5.tgid = wq->tgid;
        pkt.v5.name_len = wq->name.len;
        memcpy(pkt.v5.name, wq->name.name, wq->name.len);
        size = sizeof(pkt.v5);
    }
    file* pipe = sbi->pipe_file;
    if (pipe) get_file(pipe);
    mutex_unlock(&sbi->wq_mutex);
    if (!pipe) return;
    if (!autofs4_write(sbi, pipe, &pkt, size)) autofs4_catatonic_mode(sbi);
    fput(pipe);
}

// The key of a request: the path from the mount root, or for the root of a
// trigger mount a text unique to its dentry. Returns the length, 0 when the
// path is empty or too long.
unsigned autofs4_getpath(autofs_sb_info* sbi, dentry* d, char* buf) {
    if (autofs_type_trigger(sbi->mount_type) && d == sbi->super->s_root) {
        return snprintf(buf, NAME_MAX_LEN + 1, "%p", static_cast<void*>(d));
    }
    dentry* root = sbi->super->s_root;
    for (;;) {
        unsigned seq = read_seqbegin(&rename_lock);
        spin_lock(&sbi->info_lock);
        unsigned len = 0;
        bool too_long = false;
        for (dentry* t = d; t != root && t->d_parent != t; t = t->d_parent) len += t->d_name.len + 1;
        if (len) len--;
        if (!len || len > NAME_MAX_LEN) too_long = true;
        else {
            char* p = buf + len;
            *p = 0;
            for (dentry* t = d; t != root && t->d_parent != t; t = t->d_parent) {
                p -= t->d_name.len;
                memcpy(p, t->d_name.name, t->d_name.len);
                if (p != buf) *--p = '/';
            }
        }
        spin_unlock(&sbi->info_lock);
        if (read_seqretry(&rename_lock, seq)) continue;
        return too_long ? 0 : len;
    }
}

autofs_wait_queue* autofs4_find_wait(autofs_sb_info* sbi, const qstr* q) {
    for (autofs_wait_queue* wq = sbi->wait_list; wq; wq = wq->next) {
        if (wq->name.name && wq->name.hash == q->hash && wq->name.len == q->len &&
            !memcmp(wq->name.name, q->name, q->len))
            return wq;
    }
    return nullptr;
}

// With wq_mutex held: a request to join, or 0 to make a new one, or 1 when
// none is needed, or an error. The mutex is held on return unless an error
// is returned.
int validate_request(autofs_wait_queue** wait, autofs_sb_info* sbi, const qstr* q, dentry* d, wait_kind kind) {
    *wait = autofs4_find_wait(sbi, q);
    if (*wait) return 0;
    autofs_info* ino = d ? autofs4_dentry_ino(d) : nullptr;
    if (!ino) return 0;
    if (kind == WAIT_NONE) {
        while (ino->state_flags & expiring) {
            mutex_unlock(&sbi->wq_mutex);
            schedule_timeout_interruptible(HZ / 10);
            if (mutex_lock_interruptible(&sbi->wq_mutex)) return -EINTR;
            if (sbi->catatonic) {
                mutex_unlock(&sbi->wq_mutex);
                return -ENOENT;
            }
            *wait = autofs4_find_wait(sbi, q);
            if (*wait) return 0;
        }
        return 1;
    }
    if (kind == WAIT_MOUNT) {
        if (d_mountpoint(d) || have_submounts(d)) return 1;
        if (d_is_positive(d) && d_unhashed(d) && d->d_parent != d) {
            dentry* n = d_lookup(d->d_parent, &d->d_name);
            if (n) {
                bool mounted = d_mountpoint(n) || have_submounts(n);
                dput(n);
                if (mounted) return 1;
            }
        }
    }
    return 0;
}

}  // namespace

u32 autofs4_dev(const autofs_sb_info* sbi) { return new_encode_dev(sbi->super->s_dev); }

void autofs4_catatonic_mode(autofs_sb_info* sbi) {
    mutex_lock(&sbi->wq_mutex);
    if (sbi->catatonic) {
        mutex_unlock(&sbi->wq_mutex);
        return;
    }
    sbi->catatonic = 1;
    autofs_wait_queue* wq = sbi->wait_list;
    sbi->wait_list = nullptr;
    while (wq) {
        autofs_wait_queue* next = wq->next;
        wq->status = -ENOENT;
        kfree(wq->name.name);
        wq->name.name = nullptr;
        wake_up_interruptible(&wq->queue);
        wq_put_locked(wq);
        wq = next;
    }
    if (sbi->pipe_file) fput(sbi->pipe_file);
    sbi->pipe_file = nullptr;
    sbi->pipe_fd = -1;
    mutex_unlock(&sbi->wq_mutex);
}

int autofs4_wait(autofs_sb_info* sbi, dentry* d, wait_kind kind) {
    if (sbi->catatonic) return -ENOENT;
    pid_namespace* ns = ns_of_pid(sbi->daemon_pgrp);
    int pid = task_pid_nr_ns(current, ns);
    int tgid = task_tgid_nr_ns(current, ns);
    if (!pid || !tgid) return -ENOENT;
    if (d_is_negative(d)) {
        if (autofs_type_trigger(sbi->mount_type)) return -ENOENT;
        if (d->d_parent != sbi->super->s_root) return -ENOENT;
    }
    char* name = static_cast<char*>(kmalloc(NAME_MAX_LEN + 1, GFP_KERNEL));
    if (!name) return -ENOMEM;
    unsigned len = autofs4_getpath(sbi, d, name);
    if (!len) {
        kfree(name);
        return -ENOENT;
    }
    qstr q = {reinterpret_cast<const unsigned char*>(name), full_name_hash(reinterpret_cast<const unsigned char*>(name), len), len};
    if (mutex_lock_interruptible(&sbi->wq_mutex)) {
        kfree(name);
        return -EINTR;
    }
    if (sbi->catatonic) {
        mutex_unlock(&sbi->wq_mutex);
        kfree(name);
        return -ENOENT;
    }
    autofs_wait_queue* wq;
    int ret = validate_request(&wq, sbi, &q, d, kind);
    if (ret) {
        if (ret == 1) mutex_unlock(&sbi->wq_mutex);
        kfree(name);
        return ret < 0 ? ret : 0;
    }
    if (!wq) {
        wq = static_cast<autofs_wait_queue*>(kzalloc(sizeof(autofs_wait_queue), GFP_KERNEL));
        if (!wq) {
            kfree(name);
            mutex_unlock(&sbi->wq_mutex);
            return -ENOMEM;
        }
        wq->token = autofs4_next_wait_queue;
        if (++autofs4_next_wait_queue == 0) autofs4_next_wait_queue = 1;
        wq->next = sbi->wait_list;
        sbi->wait_list = wq;
        init_waitqueue_head(&wq->queue);
        wq->name = q;
        wq->dev = autofs4_dev(sbi);
        wq->ino = sbi->super->s_root->d_inode->i_ino;
        wq->uid = current_uid();
        wq->gid = current_cred()->gid;
        wq->pid = pid;
        wq->tgid = tgid;
        wq->status = -EINTR;
        wq->wait_count = 2;
        bool trigger = autofs_type_trigger(sbi->mount_type);
        int type;
        if (sbi->proto_version < 5) type = kind == WAIT_MOUNT ? PKT_MISSING : PKT_EXPIRE_MULTI;
        else if (kind == WAIT_MOUNT) type = trigger ? PKT_MISSING_DIRECT : PKT_MISSING_INDIRECT;
        else type = trigger ? PKT_EXPIRE_DIRECT : PKT_EXPIRE_INDIRECT;
        autofs4_notify_daemon(sbi, wq, type);  // releases wq_mutex
    } else {
        wq->wait_count++;
        mutex_unlock(&sbi->wq_mutex);
        kfree(name);
    }

    // Only the signals that end a task's wait for good interrupt it.
    if (read_once(wq->name.name)) {
        sigset_t keep = {}, oldset;
        sigaddset(&keep, SIGKILL);
        sigaddset(&keep, SIGINT);
        sigaddset(&keep, SIGQUIT);
        sigset_t block;
        for (unsigned w = 0; w < sizeof(block.sig) / sizeof(block.sig[0]); w++) block.sig[w] = ~keep.sig[w];
        ignore_result(sigprocmask(SIG_BLOCK, &block, &oldset));
        ignore_result(wait_event_interruptible(wq->queue, read_once(wq->name.name) == nullptr));
        ignore_result(sigprocmask(SIG_SETMASK, &oldset, nullptr));
    }
    int status = wq->status;
    if (!status) {
        autofs_info* ino = autofs4_dentry_ino(d);
        dentry* de = nullptr;
        if (!ino && d->d_parent != d) {
            de = d_lookup(d->d_parent, &d->d_name);
            if (de) ino = autofs4_dentry_ino(de);
        }
        if (ino) {
            spin_lock(&sbi->info_lock);
            ino->requester_uid = wq->uid;
            ino->requester_gid = wq->gid;
            spin_unlock(&sbi->info_lock);
        }
        if (de) dput(de);
    }
    mutex_lock(&sbi->wq_mutex);
    wq_put_locked(wq);
    mutex_unlock(&sbi->wq_mutex);
    return status;
}

int autofs4_wait_release(autofs_sb_info* sbi, unsigned long token, int status) {
    mutex_lock(&sbi->wq_mutex);
    autofs_wait_queue** wql = &sbi->wait_list;
    autofs_wait_queue* wq;
    for (; (wq = *wql) != nullptr; wql = &wq->next) {
        if (wq->token == token) break;
    }
    if (!wq) {
        mutex_unlock(&sbi->wq_mutex);
        return -EINVAL;
    }
    *wql = wq->next;
    kfree(wq->name.name);
    wq->name.name = nullptr;
    wq->status = status;
    wake_up_interruptible(&wq->queue);
    wq_put_locked(wq);
    mutex_unlock(&sbi->wq_mutex);
    return 0;
}

}  // namespace autofs
