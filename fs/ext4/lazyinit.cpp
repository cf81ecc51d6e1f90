// Inode tables zeroed in the background. A volume made without zeroing
// them (or grown on line) marks such groups without BG_INODE_ZEROED; one
// thread for all mounted volumes, "ext4lazyinit", zeroes them a group at a
// time, pausing after each group for a multiple of the time the first
// group of the volume took, so that it keeps the device busy only a
// bounded share of the time.
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "ext4.h"

// One volume's place in the thread's work.
struct ext4_lazyinit_request {
    super_block* lr_super;
    ext4_volume_info* lr_sbi;
    u32 lr_next_group;          // the first group not looked at yet
    list_link lr_request;       // guards: li_list_mtx
    unsigned long lr_next_sched;  // jiffies
    unsigned long lr_timeout;     // the pause between groups, 0 until measured
};

namespace {

constexpr unsigned LAZYINIT_QUIT = 0x1, LAZYINIT_RUNNING = 0x2;

// The thread's shared record: exists while the thread does.
struct ext4_lazyinit_state {
    unsigned long li_state;
    list_link li_request_list;  // guards: li_list_mtx
    mutex li_list_mtx;
};

// Serialises registration, unregistration and the thread's exit; taken
// before li_list_mtx.
DEFINE_MUTEX(ext4_li_mtx);
ext4_lazyinit_state* ext4_li_info;  // guards: ext4_li_mtx (the thread reads its own)

// Zeroes the next group of the request's volume that needs it: true when
// the volume has none left, or on a failure (the request then ends).
bool run_li_request(ext4_lazyinit_request* elr) {
    super_block* sb = elr->lr_super;
    ext4_volume_info* sbi = elr->lr_sbi;
    u32 ngroups = read_once(sbi->s_groups_count);
    bool done = false;
    sb_start_write(sb);
    u32 group = elr->lr_next_group;
    for (; group < ngroups; group++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, group, nullptr);
        if (!gdp) {
            done = true;
            break;
        }
        if (!(read_once(gdp->bg_flags) & BG_INODE_ZEROED)) break;
    }
    if (group >= ngroups) done = true;
    if (!done) {
        unsigned long start = jiffies;
        int ret = ext4_init_inode_table(sb, group, elr->lr_timeout == 0);
        if (ret) {
            done = true;
        } else {
            if (elr->lr_timeout == 0) elr->lr_timeout = (jiffies - start) * sbi->s_li_wait_mult;
            elr->lr_next_sched = jiffies + elr->lr_timeout;
            elr->lr_next_group = group + 1;
        }
    }
    sb_end_write(sb);
    return done;
}

void remove_li_request(ext4_lazyinit_request* elr) {
    list_del(&elr->lr_request);
    elr->lr_sbi->s_li_request = nullptr;
    kfree(elr);
}

// Every request goes; called with ext4_li_mtx held.
void ext4_clear_request_list() {
    mutex_lock(&ext4_li_info->li_list_mtx);
    while (!list_empty(&ext4_li_info->li_request_list))
        remove_li_request(container_of(ext4_li_info->li_request_list.next, ext4_lazyinit_request, lr_request));
    mutex_unlock(&ext4_li_info->li_list_mtx);
}

int ext4_lazyinit_thread(void* arg) {
    auto* eli = static_cast<ext4_lazyinit_state*>(arg);
    set_freezable();
    for (;;) {
        mutex_lock(&eli->li_list_mtx);
        if (list_empty(&eli->li_request_list)) {
            mutex_unlock(&eli->li_list_mtx);
            // Exit, unless a volume registered meanwhile: checked under
            // both locks, which registration takes too.
            mutex_lock(&ext4_li_mtx);
            mutex_lock(&eli->li_list_mtx);
            if (!list_empty(&eli->li_request_list)) {
                mutex_unlock(&eli->li_list_mtx);
                mutex_unlock(&ext4_li_mtx);
                continue;
            }
            mutex_unlock(&eli->li_list_mtx);
            ext4_li_info = nullptr;
            kfree(eli);
            mutex_unlock(&ext4_li_mtx);
            return 0;
        }
        // The earliest time a remaining request is due, if any remains.
        bool scheduled = false;
        unsigned long next_wakeup = 0;
        for (list_link* p = eli->li_request_list.next; p != &eli->li_request_list;) {
            auto* elr = container_of(p, ext4_lazyinit_request, lr_request);
            p = p->next;
            if (time_after_eq(jiffies, elr->lr_next_sched) && run_li_request(elr)) {
                remove_li_request(elr);
                continue;
            }
            if (!scheduled || time_before(elr->lr_next_sched, next_wakeup)) next_wakeup = elr->lr_next_sched;
            scheduled = true;
        }
        mutex_unlock(&eli->li_list_mtx);
        try_to_freeze();
        unsigned long now = jiffies;
        if (!scheduled || time_after_eq(now, next_wakeup)) {
            cond_resched();
            continue;
        }
        schedule_timeout_interruptible(static_cast<long>(next_wakeup - now));
        if (kthread_should_stop()) {
            mutex_lock(&ext4_li_mtx);
            ext4_clear_request_list();
            ext4_li_info = nullptr;
            kfree(eli);
            mutex_unlock(&ext4_li_mtx);
            return 0;
        }
    }
}

}  // namespace

u32 ext4_first_unzeroed_group(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
        if (!gdp) return sbi->s_groups_count;
        if (!(gdp->bg_flags & BG_INODE_ZEROED)) return g;
    }
    return sbi->s_groups_count;
}

int ext4_register_li_request(super_block* sb, u32 first_not_zeroed) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    int ret = 0;
    mutex_lock(&ext4_li_mtx);
    if (sbi->s_li_request) {
        // Measure again: the device may have changed its pace.
        sbi->s_li_request->lr_timeout = 0;
        goto out;
    }
    if (first_not_zeroed >= sbi->s_groups_count || (sb->s_flags & MS_RDONLY) || !test_opt(sb, MNT_INIT_ITABLE))
        goto out;
    {
        auto* elr = static_cast<ext4_lazyinit_request*>(kzalloc(sizeof(ext4_lazyinit_request), GFP_KERNEL));
        if (!elr) {
            ret = -ENOMEM;
            goto out;
        }
        elr->lr_super = sb;
        elr->lr_sbi = sbi;
        elr->lr_next_group = first_not_zeroed;
        // Volumes mounted together do not all start at once.
        elr->lr_next_sched = jiffies + prandom_u32() % (5 * HZ);
        if (!ext4_li_info) {
            auto* eli = static_cast<ext4_lazyinit_state*>(kzalloc(sizeof(ext4_lazyinit_state), GFP_KERNEL));
            if (!eli) {
                kfree(elr);
                ret = -ENOMEM;
                goto out;
            }
            INIT_LIST_HEAD(&eli->li_request_list);
            mutex_init(&eli->li_list_mtx);
            eli->li_state = LAZYINIT_QUIT;
            ext4_li_info = eli;
        }
        mutex_lock(&ext4_li_info->li_list_mtx);
        list_add(&elr->lr_request, &ext4_li_info->li_request_list);
        mutex_unlock(&ext4_li_info->li_list_mtx);
        sbi->s_li_request = elr;
        if (!(ext4_li_info->li_state & LAZYINIT_RUNNING)) {
            task_struct* t = kthread_run(ext4_lazyinit_thread, ext4_li_info, "ext4lazyinit");
            if (IS_ERR(t)) {
                ret = static_cast<int>(PTR_ERR(t));
                ext4_clear_request_list();
                kfree(ext4_li_info);
                ext4_li_info = nullptr;
                printk(KERN_CRIT "EXT4-fs: error %d creating inode table initialization thread\n", ret);
                goto out;
            }
            ext4_li_info->li_state |= LAZYINIT_RUNNING;
        }
    }
out:
    mutex_unlock(&ext4_li_mtx);
    return ret;
}

void ext4_unregister_li_request(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    mutex_lock(&ext4_li_mtx);
    if (!ext4_li_info) {
        mutex_unlock(&ext4_li_mtx);
        return;
    }
    // Waits for the group being zeroed, if any.
    mutex_lock(&ext4_li_info->li_list_mtx);
    if (sbi->s_li_request) remove_li_request(sbi->s_li_request);
    mutex_unlock(&ext4_li_info->li_list_mtx);
    mutex_unlock(&ext4_li_mtx);
}
