// UBIFS commit state: what asks for a commit, and how urgently. The log
// asks when it or the journal is too full for a new bud, and for a commit
// in the background when the journal passes its threshold.
#include <ulvek/sched.h>

#include "ubifs.h"

void ubifs_commit_required(ubifs_info* c) {
    spin_lock(&c->cs_lock);
    switch (c->cmt_state) {
    case COMMIT_RESTING:
    case COMMIT_BACKGROUND: c->cmt_state = COMMIT_REQUIRED; break;
    case COMMIT_RUNNING_BACKGROUND: c->cmt_state = COMMIT_RUNNING_REQUIRED; break;
    default: break;
    }
    spin_unlock(&c->cs_lock);
}

void ubifs_request_bg_commit(ubifs_info* c) {
    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_RESTING) {
        c->cmt_state = COMMIT_BACKGROUND;
        spin_unlock(&c->cs_lock);
        if (c->bgt && !c->need_bgt) {
            c->need_bgt = 1;
            wake_up_process(c->bgt);
        }
        return;
    }
    spin_unlock(&c->cs_lock);
}
