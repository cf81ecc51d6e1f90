// Line disciplines: the registry of 30 numbers, the per-tty reference
// every reader, writer and flush takes, and switching a tty's discipline.
//
// The reference is the read side of the tty's ldisc_sem; a change takes the
// write side, so it waits until every user has left.
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/sched.h>
#include <ulvek/panic.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/tty.h>

#include "tty_internal.h"

namespace {

constinit DEFINE_SPINLOCK(tty_ldiscs_lock);  // guards: tty_ldiscs, every users count
constinit ldisc_ops* tty_ldiscs[NR_LDISCS];

// The registered record with a registry and a module reference, or the error.
ldisc_ops* get_ldops(int disc) {
    spin_irqsave_guard guard(&tty_ldiscs_lock);
    ldisc_ops* ops = tty_ldiscs[disc];
    if (!ops) return static_cast<ldisc_ops*>(ERR_PTR(-EINVAL));
    if (!try_module_get(static_cast<module*>(ops->owner))) return static_cast<ldisc_ops*>(ERR_PTR(-EAGAIN));
    ops->users++;
    return ops;
}

void put_ldops(ldisc_ops* ops) {
    spin_irqsave_guard guard(&tty_ldiscs_lock);
    ops->users--;
    module_put(static_cast<module*>(ops->owner));
}

tty_ldisc* tty_ldisc_get(tty_struct* tty, int disc) {
    if (disc < N_TTY || disc >= NR_LDISCS) return static_cast<tty_ldisc*>(ERR_PTR(-EINVAL));
    ldisc_ops* ops = get_ldops(disc);
    if (IS_ERR(ops)) {
        // Disciplines outside the image come as modules named by number.
        ignore_result(request_module("tty-ldisc-%d", disc));
        ops = get_ldops(disc);
        if (IS_ERR(ops)) return static_cast<tty_ldisc*>(ERR_PTR(PTR_ERR(ops)));
    }
    auto* ld = static_cast<tty_ldisc*>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL));
    if (!ld) {
        put_ldops(ops);
        return static_cast<tty_ldisc*>(ERR_PTR(-ENOMEM));
    }
    ld->ops = ops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_put(tty_ldisc* ld) {
    if (WARN_ON_ONCE(!ld)) return;
    put_ldops(ld->ops);
    kfree(ld);
}

int tty_ldisc_open(tty_struct* tty, tty_ldisc* ld) {
    WARN_ON(test_and_set_bit(TTYST_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret) clear_bit(TTYST_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

void tty_ldisc_close(tty_struct* tty, tty_ldisc* ld) {
    WARN_ON(!test_bit(TTYST_LDISC_OPEN, &tty->flags));
    clear_bit(TTYST_LDISC_OPEN, &tty->flags);
    if (ld->ops->close) ld->ops->close(tty);
}

void tty_set_termios_ldisc(tty_struct* tty, int disc) {
    down_write(&tty->termios_rwsem);
    tty->termios.c_line = static_cast<cc_t>(disc);
    up_write(&tty->termios_rwsem);
}

// Closes the discipline and drops it (tty lock and ldisc_sem write side held).
void tty_ldisc_kill(tty_struct* tty) {
    if (!tty->ldisc) return;
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

// Re-initialises the discipline after a hang-up: N_TTY afresh.
int tty_ldisc_reinit(tty_struct* tty, int disc) {
    tty_ldisc* ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld)) return PTR_ERR(ld);
    if (tty->ldisc) {
        tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    int ret = tty_ldisc_open(tty, ld);
    if (ret) {
        tty_ldisc_put(tty->ldisc);
        tty->ldisc = nullptr;
    }
    return ret;
}

int ldiscs_show(seq_file* m, void*) {
    for (int i = 0; i < NR_LDISCS; i++) {
        spin_irqsave_guard guard(&tty_ldiscs_lock);
        if (tty_ldiscs[i])
            seq_printf(m, "%-10s %2d\n", tty_ldiscs[i]->name ? tty_ldiscs[i]->name : "???", i);
    }
    return 0;
}

const file_operations tty_ldiscs_proc_fops = single_show_fops<ldiscs_show>;

}  // namespace

int tty_register_ldisc(int disc, ldisc_ops* ops) {
    if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
    spin_irqsave_guard guard(&tty_ldiscs_lock);
    ops->num = disc;
    ops->users = 0;
    tty_ldiscs[disc] = ops;
    return 0;
}
EXPORT_SYMBOL(tty_register_ldisc);

int tty_unregister_ldisc(int disc) {
    if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
    spin_irqsave_guard guard(&tty_ldiscs_lock);
    if (tty_ldiscs[disc] && tty_ldiscs[disc]->users) return -EBUSY;
    tty_ldiscs[disc] = nullptr;
    return 0;
}
EXPORT_SYMBOL(tty_unregister_ldisc);

void tty_ldisc_begin() { ignore_result(tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY)); }

tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty) {
    ignore_result(ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT));
    if (!tty->ldisc) {
        ldsem_up_read(&tty->ldisc_sem);
        return nullptr;
    }
    return tty->ldisc;
}

tty_ldisc* tty_ldisc_ref(tty_struct* tty) {
    if (!ldsem_down_read_trylock(&tty->ldisc_sem)) return nullptr;
    if (!tty->ldisc) {
        ldsem_up_read(&tty->ldisc_sem);
        return nullptr;
    }
    return tty->ldisc;
}

void tty_ldisc_deref(tty_ldisc* ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(tty_struct* tty) {
    tty_ldisc* ld = tty_ldisc_ref(tty);
    tty_buffer_flush(tty, ld);
    if (ld) tty_ldisc_deref(ld);
}

namespace {

// Halts the discipline: the write side of ldisc_sem within the timeout.
int tty_ldisc_lock(tty_struct* tty, long timeout) {
    if (!ldsem_down_write(&tty->ldisc_sem, timeout)) return -EBUSY;
    set_bit(TTYST_LDISC_HALTED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(tty_struct* tty) {
    clear_bit(TTYST_LDISC_HALTED, &tty->flags);
    ldsem_up_write(&tty->ldisc_sem);
}

// A change gives up after this long rather than wait for a blocked reader.
constexpr long LDISC_CHANGE_TIMEOUT = 5 * HZ;

}  // namespace

int tty_set_ldisc(tty_struct* tty, int disc) {
    tty_ldisc* new_ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ld)) return PTR_ERR(new_ld);
    tty_lock(tty);
    int retval = tty_ldisc_lock(tty, LDISC_CHANGE_TIMEOUT);
    if (retval) {
        tty_ldisc_put(new_ld);
        tty_unlock(tty);
        // Input that arrived while the change waited (and the discipline
        // refused references) goes on to the reader.
        if (tty->port) tty_buffer_restart_work(tty->port);
        return retval;
    }
    // Asking for the discipline in place changes nothing, even on a line a
    // hang-up overtook; any other change there is refused.
    if (tty->ldisc && tty->ldisc->ops->num == disc) {
        retval = 0;
    } else if (test_bit(TTYST_HUNG_UP, &tty->flags) || !tty->ldisc) {
        retval = -EIO;
    } else {
        tty_ldisc* old_ld = tty->ldisc;
        int old_disc = old_ld->ops->num;
        tty_ldisc_close(tty, old_ld);
        tty->ldisc = new_ld;
        tty_set_termios_ldisc(tty, disc);
        retval = tty_ldisc_open(tty, new_ld);
        if (retval < 0) {
            // Back to the old discipline, or N_TTY if that cannot reopen.
            tty_ldisc_put(new_ld);
            tty->ldisc = old_ld;
            tty_set_termios_ldisc(tty, old_disc);
            if (tty_ldisc_open(tty, old_ld) < 0) {
                tty_ldisc_put(old_ld);
                tty->ldisc = nullptr;
                tty_ldisc* n_tty = tty_ldisc_get(tty, N_TTY);
                if (IS_ERR(n_tty)) panic("n_tty: get");
                tty->ldisc = n_tty;
                tty_set_termios_ldisc(tty, N_TTY);
                int err = tty_ldisc_open(tty, n_tty);
                if (err < 0) panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty->name, err);
            }
        } else {
            tty_ldisc_put(old_ld);
        }
        if (tty->ldisc->ops->num != old_disc && tty->ops->set_ldisc) {
            down_read(&tty->termios_rwsem);
            tty->ops->set_ldisc(tty);
            up_read(&tty->termios_rwsem);
        }
        new_ld = nullptr;
    }
    if (new_ld) tty_ldisc_put(new_ld);
    tty_ldisc_unlock(tty);
    tty_unlock(tty);
    if (tty->port) tty_buffer_restart_work(tty->port);
    return retval;
}

void tty_ldisc_init(tty_struct* tty) {
    tty_ldisc* ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld)) panic("n_tty: init_tty");
    tty->ldisc = ld;
}

void tty_ldisc_deinit(tty_struct* tty) {
    if (tty->ldisc) tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

int tty_ldisc_setup(tty_struct* tty, tty_struct* peer) {
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval) return retval;
    if (peer) {
        retval = tty_ldisc_open(peer, peer->ldisc);
        if (retval) {
            tty_ldisc_close(tty, tty->ldisc);
            return retval;
        }
    }
    return 0;
}

void tty_ldisc_hangup(tty_struct* tty) {
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (test_bit(TTYST_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
        if (ld->ops->hangup) ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }
    tty_wake_poll(&tty->write_wait, POLLOUT);
    tty_wake_poll(&tty->read_wait, POLLIN);
    // Readers and writers leave before the discipline is reset.
    bool reset = tty->driver->flags & TTYDF_RESET_TERMIOS;
    ignore_result(tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT));
    if (tty->ldisc) {
        // A discipline that cannot come back leaves the line on N_TTY.
        if ((reset || tty_ldisc_reinit(tty, tty->termios.c_line) < 0) && WARN_ON(tty_ldisc_reinit(tty, N_TTY) < 0))
            tty_ldisc_kill(tty);
    }
    tty_ldisc_unlock(tty);
    if (reset) {
        down_write(&tty->termios_rwsem);
        tty->termios = tty->driver->initial_termios;
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
        up_write(&tty->termios_rwsem);
    }
}

void tty_ldisc_release(tty_struct* tty) {
    tty_struct* o_tty = tty->peer;
    tty_lock(tty);
    tty_lock_slave(o_tty);
    // The next first open starts on N_TTY, and the saved settings say so.
    ignore_result(ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT));
    tty_ldisc_kill(tty);
    tty_set_termios_ldisc(tty, N_TTY);
    ldsem_up_write(&tty->ldisc_sem);
    if (o_tty) {
        ignore_result(ldsem_down_write(&o_tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT));
        tty_ldisc_kill(o_tty);
        tty_set_termios_ldisc(o_tty, N_TTY);
        ldsem_up_write(&o_tty->ldisc_sem);
    }
    tty_unlock_slave(o_tty);
    tty_unlock(tty);
}

namespace {
int tty_ldiscs_proc_init() {
    proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
    return 0;
}
fs_initcall(tty_ldiscs_proc_init);
}  // namespace
