// The in-flight descriptor collector: Unix sockets whose only references
// travel in messages queued on each other form cycles no process can reach;
// the collector finds them and frees the messages that keep them alive.
#include <ulvek/bug.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

#include "unix_internal.h"

unsigned unix_tot_inflight;  // guards: unix_gc_lock

namespace {

constinit DEFINE_SPINLOCK(unix_gc_lock);  // guards: the lists, marks, in-flight totals, gc_in_progress
constinit LIST_HEAD(gc_inflight_list);
constinit LIST_HEAD(gc_candidates);
bool gc_in_progress;
constinit DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

constexpr unsigned UNIX_INFLIGHT_TRIGGER_GC = 16000;

using gc_action = void (*)(unix_sock*);

void dec_inflight(unix_sock* u) { atomic_dec(&u->inflight_refs); }
void inc_inflight(unix_sock* u) { atomic_inc(&u->inflight_refs); }
void inc_inflight_move_tail(unix_sock* u) {
    atomic_inc(&u->inflight_refs);
    // Scanned again when the cursor reaches it.
    if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_marks)) list_move_tail(&u->gc_link, &gc_candidates);
}

void scan_inflight(struct sock* x, gc_action func, skbuff_queue* hitlist) {
    spin_lock(&x->sk_receive_queue.lock);
    skbuff *skb, *next;
    skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
        scm_fp_list* fpl = UNIXCB(skb)->passed_files;
        if (!fpl) continue;
        bool hit = false;
        for (int i = 0; i < fpl->count; i++) {
            struct sock* sk = unix_get_socket(fpl->fp[i]);
            if (sk && test_bit(UNIX_GC_CANDIDATE, &unix_sk(sk)->gc_marks)) {
                hit = true;
                func(unix_sk(sk));
            }
        }
        if (hit && hitlist) {
            __skb_unlink(skb, &x->sk_receive_queue);
            __skb_queue_tail(hitlist, skb);
        }
    }
    spin_unlock(&x->sk_receive_queue.lock);
}

void scan_children(struct sock* x, gc_action func, skbuff_queue* hitlist) {
    if (x->sk_state != TCP_LISTEN) {
        scan_inflight(x, func, hitlist);
        return;
    }
    // Descriptors sent on connections not yet accepted are reached through
    // the embryos queued on the listener.
    LIST_HEAD(embryos);
    spin_lock(&x->sk_receive_queue.lock);
    skbuff *skb, *next;
    skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
        unix_sock* u = unix_sk(skb->owner);
        // An embryo is never in flight, so its link is free.
        BUG_ON(!list_empty(&u->gc_link));
        list_add_tail(&u->gc_link, &embryos);
    }
    spin_unlock(&x->sk_receive_queue.lock);
    while (!list_empty(&embryos)) {
        unix_sock* u = list_first_entry(&embryos, unix_sock, gc_link);
        scan_inflight(&u->sk, func, hitlist);
        list_del_init(&u->gc_link);
    }
}

}  // namespace

struct sock* unix_get_socket(file* filp) {
    inode* i = filp->f_inode;
    if (!S_ISSOCK(i->i_mode) || (filp->f_mode & FMODE_PATH)) return nullptr;
    int err;
    socket* s = sock_from_file(filp, &err);
    if (!s) return nullptr;
    if (s->sk && s->ops && s->ops->family == AF_UNIX) return s->sk;
    return nullptr;
}

void unix_inflight(file* fp) {
    struct sock* s = unix_get_socket(fp);
    if (!s) return;
    unix_sock* u = unix_sk(s);
    spin_lock(&unix_gc_lock);
    if (atomic_inc_return(&u->inflight_refs) == 1) {
        BUG_ON(!list_empty(&u->gc_link));
        list_add_tail(&u->gc_link, &gc_inflight_list);
    } else {
        BUG_ON(list_empty(&u->gc_link));
    }
    unix_tot_inflight++;
    spin_unlock(&unix_gc_lock);
}

void unix_notinflight(file* fp) {
    struct sock* s = unix_get_socket(fp);
    if (!s) return;
    unix_sock* u = unix_sk(s);
    spin_lock(&unix_gc_lock);
    BUG_ON(list_empty(&u->gc_link));
    if (atomic_dec_and_test(&u->inflight_refs)) list_del_init(&u->gc_link);
    unix_tot_inflight--;
    spin_unlock(&unix_gc_lock);
}

scm_fp_list* unix_peek_fds(scm_fp_list* fpl) {
    if (!fpl) return nullptr;
    // A queued message's list never changes, so its size is known before
    // the lock is taken.
    size_t bytes = offsetof(scm_fp_list, fp) + sizeof(file*) * static_cast<size_t>(fpl->count);
    auto* dup = static_cast<scm_fp_list*>(kmalloc(bytes, GFP_KERNEL));
    if (!dup) return nullptr;
    // A collection may be deciding to free this very message as part of a
    // cycle: the new references are taken only while none runs, under the
    // lock a collection holds while it decides.
    spin_lock(&unix_gc_lock);
    while (gc_in_progress) {
        spin_unlock(&unix_gc_lock);
        wait_event(unix_gc_wait, !read_once(gc_in_progress));
        spin_lock(&unix_gc_lock);
    }
    memcpy(dup, fpl, bytes);
    for (int i = 0; i < dup->count; i++) get_file(dup->fp[i]);
    dup->max = dup->count;
    spin_unlock(&unix_gc_lock);
    return dup;
}

void wait_for_unix_gc() {
    if (read_once(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !read_once(gc_in_progress)) unix_gc();
    wait_event(unix_gc_wait, !read_once(gc_in_progress));
}

void unix_gc() {
    spin_lock(&unix_gc_lock);
    if (gc_in_progress) {
        spin_unlock(&unix_gc_lock);
        return;
    }
    gc_in_progress = true;

    // Candidates: sockets all of whose references are in flight.
    unix_sock *u, *next;
    list_for_each_entry_safe(u, next, &gc_inflight_list, gc_link) {
        long total = atomic_read(&u->sk.sk_socket->file->f_count);
        long inflight = atomic_read(&u->inflight_refs);
        BUG_ON(inflight < 1);
        BUG_ON(total < inflight);
        if (total == inflight) {
            list_move_tail(&u->gc_link, &gc_candidates);
            set_bit(UNIX_GC_CANDIDATE, &u->gc_marks);
            set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_marks);
        }
    }

    // Take away the references candidates hold on each other.
    list_for_each_entry(u, &gc_candidates, gc_link) scan_children(&u->sk, dec_inflight, nullptr);

    // Whatever is still referenced from outside, and all it reaches, lives.
    LIST_HEAD(not_cycle_list);
    list_link cursor;
    list_add(&cursor, &gc_candidates);
    while (cursor.next != &gc_candidates) {
        u = list_entry(cursor.next, unix_sock, gc_link);
        list_move(&cursor, &u->gc_link);
        if (atomic_read(&u->inflight_refs) > 0) {
            list_move_tail(&u->gc_link, &not_cycle_list);
            clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_marks);
            scan_children(&u->sk, inc_inflight_move_tail, nullptr);
        }
    }
    list_del(&cursor);

    while (!list_empty(&not_cycle_list)) {
        u = list_entry(not_cycle_list.next, unix_sock, gc_link);
        clear_bit(UNIX_GC_CANDIDATE, &u->gc_marks);
        list_move_tail(&u->gc_link, &gc_inflight_list);
    }

    // The rest is garbage: restore the counts and collect the messages that
    // carry it.
    skbuff_queue hitlist;
    skb_queue_head_init(&hitlist);
    list_for_each_entry(u, &gc_candidates, gc_link) scan_children(&u->sk, inc_inflight, &hitlist);
    spin_unlock(&unix_gc_lock);

    // Freeing closes files and may release sockets, which takes the lock.
    skbuff* skb;
    while ((skb = __skb_dequeue(&hitlist)) != nullptr) kfree_skb(skb);

    spin_lock(&unix_gc_lock);
    BUG_ON(!list_empty(&gc_candidates));
    gc_in_progress = false;
    wake_up_all(&unix_gc_wait);
    spin_unlock(&unix_gc_lock);
}
