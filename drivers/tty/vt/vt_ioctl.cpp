// The console terminals' ioctls, the switch handshake with a controlling
// process (VT_SETMODE, the release and acquire signals, VT_RELDISP), the
// VT event queue that VT_WAITACTIVE and VT_WAITEVENT sleep on, console
// disallocation and resizing, and the switch helpers of power management.
#include <asm/uaccess.h>
#include <ulvek/console.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/pid.h>
#include <ulvek/preempt.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/tty.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

#include "keyboard_internal.h"
#include "vt_internal.h"

// Set by VT_LOCKSWITCH: every switch is refused.
constinit int vt_dont_switch;

namespace {

constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr unsigned long TONE_CLOCK = 1193182;
// Power management's switch on suspend is skipped while set.
constinit bool disable_vt_switch;

// ---- VT events ----

// A sleeper in VT_WAITEVENT or vt_waitactive; lives on its stack.
struct vt_event_wait {
    list_link link;
    vt_event event;
    int done;
};

// guards: vt_events (taken with interrupts saved)
constinit DEFINE_SPINLOCK(vt_event_lock);
constinit LIST_HEAD(vt_events);
constinit DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);

void vt_event_queue(vt_event_wait* vw) {
    INIT_LIST_HEAD(&vw->link);
    vw->done = 0;
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_add(&vw->link, &vt_events);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

void vt_event_dequeue(vt_event_wait* vw) {
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_del(&vw->link);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

void vt_event_sleep(vt_event_wait* vw) {
    ignore_result(wait_event_interruptible(vt_event_waitqueue, read_once(vw->done)));
}

int vt_event_wait_ioctl(vt_event* user) {
    vt_event_wait vw = {};
    if (copy_from_user(&vw.event, user, sizeof(vt_event))) return -EFAULT;
    if (vw.event.event & ~VT_MAX_EVENT) return -EINVAL;
    vt_event_queue(&vw);
    vt_event_sleep(&vw);
    vt_event_dequeue(&vw);
    if (!vw.done) return -EINTR;
    return copy_to_user(user, &vw.event, sizeof(vt_event)) ? -EFAULT : 0;
}

// ---- users of a console ----

// A console's terminal exists and is open; read under tty_mutex, since a
// terminal being released is freed under it.
bool vt_in_use(unsigned i) {
    tty_struct* tty = console_driver->tty_table[i];
    return tty && tty->count > 0;
}

// A console whose record something may still reach: its terminal exists
// (even one in its final release, which still touches the console's port),
// it is visible, or it holds the selection.
bool vt_busy(unsigned i) {
    return console_driver->tty_table[i] || static_cast<int>(i) == fg_console || vc_is_sel(i);
}

void free_console(vc_state* vc) {
    cancel_work_sync(&vc->SAK_work);
    tty_port_destroy(&vc->port);
    kfree(vc);
}

int vt_disallocate(unsigned n) {
    vc_state* vc = nullptr;
    int ret = 0;
    {
        mutex_guard guard(&tty_mutex);
        console_lock();
        if (vt_busy(n))
            ret = -EBUSY;
        else if (n)
            vc = vc_deallocate(n);
        console_unlock();
    }
    if (vc) free_console(vc);
    return ret;
}

void vt_disallocate_all() {
    vc_state* freed[MAX_NR_CONSOLES] = {};
    {
        mutex_guard guard(&tty_mutex);
        console_lock();
        for (unsigned i = 1; i < MAX_NR_CONSOLES; i++)
            if (vc_cons_allocated(i) && !vt_busy(i)) freed[i] = vc_deallocate(i);
        console_unlock();
    }
    for (vc_state* vc : freed)
        if (vc) free_console(vc);
}

// ---- switching ----

// The caller becomes the console's controlling process with this mode; a
// switch away that is pending stays pending.
void set_switch_owner(vc_state* vc, const vt_mode& mode) {
    vc->switch_mode = mode;
    vc->switch_mode.frsig = 0;
    put_pid(vc->switch_owner);
    vc->switch_owner = get_pid(task_pid(current));
}

// Unblanks for text, blanks for graphics, when the visible console's
// display mode changed with the switch.
void follow_display_mode(const vc_state* vc, u8 old_mode) {
    if (vc->mode == old_mode) return;
    if (vc->mode == KD_TEXT)
        do_unblank_screen(1);
    else
        do_blank_screen(1);
}

void complete_change_console(vc_state* vc) {
    if (vt_dont_switch) return;
    last_console = fg_console;
    u8 old_mode = vc_cons[fg_console].d->mode;
    redraw_screen(vc, 1);
    follow_display_mode(vc, old_mode);
    if (vc->switch_mode.mode == VT_PROCESS &&
        (!vc->switch_owner || kill_pid(vc->switch_owner, vc->switch_mode.acqsig, 1) != 0)) {
        // Its controller is gone: the console goes back to automatic switching.
        reset_vc(vc);
        follow_display_mode(vc, old_mode);
    }
    vt_event_post(VT_EVENT_SWITCH, static_cast<unsigned>(last_console), vc->num);
}

int vt_kdsetmode(vc_state* vc, unsigned long mode) {
    switch (mode) {
    case KD_GRAPHICS: break;
    case KD_TEXT0:
    case KD_TEXT1: mode = KD_TEXT; break;
    case KD_TEXT: break;
    default: return -EINVAL;
    }
    console_lock();
    if (vc->mode != mode) {
        vc->mode = static_cast<u8>(mode);
        if (vc->num == fg_console) {
            if (mode == KD_TEXT)
                do_unblank_screen(1);
            else
                do_blank_screen(1);
        }
    }
    console_unlock();
    return 0;
}

int vt_reldisp(vc_state* vc, unsigned long arg) {
    if (vc->switch_mode.mode != VT_PROCESS) return -EINVAL;
    if (vc->switch_target >= 0) {
        unsigned target = static_cast<unsigned>(vc->switch_target);
        vc->switch_target = -1;
        if (arg == 0) return 0;  // the controller refuses to let go
        int ret = vc_allocate(target);
        if (ret) return ret;
        complete_change_console(vc_cons[target].d);
        return 0;
    }
    return arg == VT_ACKACQ ? 0 : -EINVAL;
}

int vt_resizex(vc_state* vc, vt_consize* user) {
    vt_consize v;
    if (copy_from_user(&v, user, sizeof(v))) return -EFAULT;
    unsigned rows = v.v_rows, cols = v.v_cols;
    unsigned vlin = v.v_vlin ? v.v_vlin : vc->scan_lines;
    if (v.v_clin) {
        if (rows) {
            if (rows != vlin / v.v_clin) return -EINVAL;
        } else {
            rows = vlin / v.v_clin;
        }
    }
    if (v.v_vcol && v.v_ccol) {
        if (cols) {
            if (cols != static_cast<unsigned>(v.v_vcol / v.v_ccol)) return -EINVAL;
        } else {
            cols = v.v_vcol / v.v_ccol;
        }
    }
    if (v.v_clin > 32) return -EINVAL;
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
        console_lock();
        vc_state* c = vc_cons[i].d;
        if (c) {
            if (vlin) c->scan_lines = vlin;
            if (v.v_clin) c->font.height = v.v_clin;
            c->resize_user = 1;
            ignore_result(vc_resize(c, cols, rows));
        }
        console_unlock();
    }
    return 0;
}

int vt_resize_all(vt_sizes* user) {
    vt_sizes v;
    if (copy_from_user(&v, user, sizeof(v))) return -EFAULT;
    console_lock();
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
        vc_state* c = vc_cons[i].d;
        if (!c) continue;
        c->resize_user = 1;
        ignore_result(vc_resize(c, v.v_cols, v.v_rows));
    }
    console_unlock();
    return 0;
}

int do_setactivate(::vt_setactivate* user) {
    ::vt_setactivate vsa;
    if (copy_from_user(&vsa, user, sizeof(vsa))) return -EFAULT;
    if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES) return -ENXIO;
    unsigned n = vsa.console - 1;
    console_lock();
    int ret = vc_allocate(n);
    if (!ret) set_switch_owner(vc_cons[n].d, vsa.mode);
    console_unlock();
    if (ret) return ret;
    ignore_result(set_console(static_cast<int>(n)));
    return 0;
}

// The font requests of the older ioctls, all on the visible console.
int old_font_op(unsigned op, unsigned flags, unsigned height, unsigned count, unsigned long data) {
    console_font_op f = {op, flags, 8, height, count, static_cast<u32>(data)};
    return con_font_op(vc_cons[fg_console].d, &f);
}

int vt_fontx(unsigned cmd, consolefontdesc* user, bool perm) {
    consolefontdesc d;
    if (copy_from_user(&d, user, sizeof(d))) return -EFAULT;
    if (cmd == PIO_FONTX) {
        if (!perm) return -EPERM;
        return old_font_op(KD_FONT_OP_SET, KD_FONT_FLAG_OLD, d.charheight, d.charcount, d.chardata);
    }
    console_font_op f = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, d.charheight, d.charcount, d.chardata};
    int ret = con_font_op(vc_cons[fg_console].d, &f);
    if (ret) return ret;
    d.charheight = static_cast<u16>(f.height);
    d.charcount = static_cast<u16>(f.charcount);
    return copy_to_user(user, &d, sizeof(d)) ? -EFAULT : 0;
}

int vt_unimap(vc_state* vc, unsigned cmd, unimapdesc* user) {
    unimapdesc d;
    if (copy_from_user(&d, user, sizeof(d))) return -EFAULT;
    auto* list = reinterpret_cast<unipair*>(static_cast<uintptr_t>(d.entries));
    if (list && !access_ok(list, d.entry_ct * sizeof(unipair))) return -EFAULT;
    if (cmd == PIO_UNIMAP) return con_set_unimap(vc, d.entry_ct, list);
    return con_get_unimap(vc, d.entry_ct, &user->entry_ct, list);
}

int vt_fontop(vc_state* vc, console_font_op* user, bool perm) {
    console_font_op op;
    if (copy_from_user(&op, user, sizeof(op))) return -EFAULT;
    if (!perm && op.op != KD_FONT_OP_GET) return -EPERM;
    int ret = con_font_op(vc, &op);
    if (ret) return ret;
    return copy_to_user(user, &op, sizeof(op)) ? -EFAULT : 0;
}

int vt_getstate(vt_stat* user) {
    u16 state = 1;
    {
        mutex_guard guard(&tty_mutex);
        for (unsigned i = 0; i < 15; i++)
            if (vt_in_use(i)) state = static_cast<u16>(state | (1u << (i + 1)));
    }
    if (put_user(static_cast<u16>(fg_console + 1), &user->v_active)) return -EFAULT;
    return put_user(state, &user->v_state) ? -EFAULT : 0;
}

int vt_openqry() {
    mutex_guard guard(&tty_mutex);
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++)
        if (!vt_in_use(i)) return static_cast<int>(i + 1);
    return -1;
}

int vt_ioctl_keyboard(tty_struct* tty, unsigned console, unsigned cmd, unsigned long arg, bool perm) {
    void* user = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case KDGKBMODE: return put_user(vt_do_kdgkbmode(static_cast<int>(console)), reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    case KDSKBMODE: {
        if (!perm) return -EPERM;
        int ret = vt_do_kdskbmode(static_cast<int>(console), static_cast<unsigned>(arg));
        if (!ret) tty_ldisc_flush(tty);
        return ret;
    }
    case KDGKBMETA: return put_user(vt_do_kdgkbmeta(static_cast<int>(console)), reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    case KDSKBMETA: return vt_do_kdskbmeta(static_cast<int>(console), static_cast<unsigned>(arg));
    case KDGETLED:
    case KDSETLED:
    case KDGKBLED:
    case KDSKBLED: return vt_do_kdskled(static_cast<int>(console), cmd, arg, perm);
    case KDGETKEYCODE:
    case KDSETKEYCODE: return vt_do_kbkeycode_ioctl(cmd, user, capable(CAP_SYS_TTY_CONFIG));
    case KDGKBENT:
    case KDSKBENT: return vt_do_kdsk_ioctl(cmd, user, perm, console);
    case KDGKBSENT:
    case KDSKBSENT: return vt_do_kdgkb_ioctl(cmd, user, perm);
    case KDGKBDIACR:
    case KDGKBDIACRUC:
    case KDSKBDIACR:
    case KDSKBDIACRUC: return vt_do_diacrit(cmd, user, perm);
    }
    return -ENOIOCTLCMD;
}

}  // namespace

// ---- events and switching, for the rest of the console code ----

void vt_event_post(unsigned event, unsigned old_vc, unsigned new_vc) {
    bool wake = false;
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    for (vt_event_wait* vw : list_entries<&vt_event_wait::link>(&vt_events)) {
        if (!(vw->event.event & event)) continue;
        vw->event.event = event;
        vw->event.oldev = old_vc + 1;
        vw->event.newev = new_vc + 1;
        write_once(vw->done, 1);
        wake = true;
    }
    spin_unlock_irqrestore(&vt_event_lock, flags);
    if (wake) wake_up_interruptible(&vt_event_waitqueue);
}

int vt_waitactive(int n) {
    vt_event_wait vw = {};
    do {
        vw.event.event = VT_EVENT_SWITCH;
        vt_event_queue(&vw);
        if (n == read_once(fg_console) + 1) {
            vt_event_dequeue(&vw);
            break;
        }
        vt_event_sleep(&vw);
        vt_event_dequeue(&vw);
        if (!vw.done) return -EINTR;
    } while (vw.event.newev != static_cast<unsigned>(n));
    return 0;
}

void reset_vc(vc_state* vc) {
    vc->mode = KD_TEXT;
    vt_reset_unicode(vc->num);
    vc->switch_mode = {VT_AUTO, 0, 0, 0, 0};
    put_pid(vc->switch_owner);
    vc->switch_owner = nullptr;
    vc->switch_target = -1;
    if (!in_interrupt()) reset_palette(vc);
}

void change_console(vc_state* new_vc) {
    if (!new_vc || new_vc->num == fg_console || vt_dont_switch) return;
    vc_state* vc = vc_cons[fg_console].d;
    if (vc->switch_mode.mode == VT_PROCESS) {
        // The controller answers with VT_RELDISP; the target is set first
        // so that an answer racing the signal finds it.
        vc->switch_target = new_vc->num;
        if (vc->switch_owner && kill_pid(vc->switch_owner, vc->switch_mode.relsig, 1) == 0) return;
        reset_vc(vc);
    }
    if (vc->mode == KD_GRAPHICS) return;
    complete_change_console(new_vc);
}

void vc_SAK(work_item* work) {
    vc_state* vc = container_of(work, vc_state, SAK_work);
    console_lock();
    if (vc_cons_allocated(vc->num) && vc_cons[vc->num].d == vc) {
        if (tty_struct* tty = vc->port.tty) __do_SAK(tty);
        reset_vc(vc);
    }
    console_unlock();
}

void vt_queue_sak() {
    if (vc_state* vc = vc_cons[fg_console].d) schedule_work(&vc->SAK_work);
}

extern "C" void pm_set_vt_switch(int do_switch) {
    console_lock();
    disable_vt_switch = !do_switch;
    console_unlock();
}
EXPORT_SYMBOL(pm_set_vt_switch);

int vt_move_to_console(unsigned vt, int alloc) {
    console_lock();
    if (disable_vt_switch) {
        console_unlock();
        return 0;
    }
    int prev = fg_console;
    if (alloc && vc_allocate(vt)) {
        console_unlock();
        return -ENOSPC;
    }
    if (set_console(static_cast<int>(vt))) {
        console_unlock();
        return -EIO;
    }
    console_unlock();
    if (vt_waitactive(static_cast<int>(vt + 1))) return -EINTR;
    return prev;
}

int vt_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg) {
    auto* vc = static_cast<vc_state*>(tty->driver_priv);
    if (!vc || !vc_cons_allocated(vc->num)) return -ENOIOCTLCMD;
    unsigned console = vc->num;
    void* up = reinterpret_cast<void*>(arg);
    // A process may change its own terminal; others need the capability.
    tty_struct* own = get_current_tty();
    bool perm = own == tty || capable(CAP_SYS_TTY_CONFIG);
    tty_kref_put(own);

    switch (cmd) {
    case TIOCULVEK: return tioculvek(tty, arg);
    case KIOCSOUND:
        if (!perm) return -EPERM;
        kd_mksound(arg ? static_cast<unsigned>(TONE_CLOCK / arg) : 0, 0);
        return 0;
    case KDMKTONE: {
        if (!perm) return -EPERM;
        unsigned long ticks = msecs_to_jiffies(static_cast<unsigned>(arg >> 16));
        unsigned count = ticks && (arg & 0xffff) ? static_cast<unsigned>(TONE_CLOCK / (arg & 0xffff)) : 0;
        kd_mksound(count, ticks);
        return 0;
    }
    case KDGKBTYPE: return put_user(KB_101, static_cast<u8*>(up)) ? -EFAULT : 0;
    case KDSETMODE:
        if (!perm) return -EPERM;
        return vt_kdsetmode(vc, arg);
    case KDGETMODE: return put_user(static_cast<int>(vc->mode), static_cast<int*>(up)) ? -EFAULT : 0;
    case KDMAPDISP:
    case KDUNMAPDISP: return -EINVAL;
    case KDSIGACCEPT:
        if (!perm || !capable(CAP_KILL)) return -EPERM;
        if (arg < 1 || arg > 128 || arg == 9) return -EINVAL;
        vt_set_spawn_signal(static_cast<int>(arg));
        return 0;
    case KDKBDREP: {
        if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
        kbd_repeat rate;
        if (copy_from_user(&rate, up, sizeof(rate))) return -EFAULT;
        kbd_rate(&rate);
        return copy_to_user(up, &rate, sizeof(rate)) ? -EFAULT : 0;
    }
    case GIO_FONT: return old_font_op(KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 32, 256, arg);
    case PIO_FONT:
        if (!perm) return -EPERM;
        return old_font_op(KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 0, 256, arg);
    case GIO_FONTX:
    case PIO_FONTX: return vt_fontx(cmd, static_cast<consolefontdesc*>(up), perm);
    case PIO_FONTRESET: {
        if (!perm) return -EPERM;
        console_font_op f = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, 0};
        int ret = con_font_op(vc_cons[fg_console].d, &f);
        if (ret) return ret;
        // The default font's glyphs are laid out for the default map.
        console_lock();
        ignore_result(con_set_default_unimap(vc_cons[fg_console].d));
        console_unlock();
        return 0;
    }
    case KDFONTOP: return vt_fontop(vc, static_cast<console_font_op*>(up), perm);
    case GIO_SCRNMAP: return con_get_trans_old(static_cast<u8*>(up));
    case PIO_SCRNMAP:
        if (!perm) return -EPERM;
        return con_set_trans_old(static_cast<const u8*>(up));
    case GIO_UNIMAP:
        if (!perm && static_cast<int>(console) != fg_console) return -EPERM;
        return vt_unimap(vc, cmd, static_cast<unimapdesc*>(up));
    case PIO_UNIMAP:
        if (!perm) return -EPERM;
        return vt_unimap(vc, cmd, static_cast<unimapdesc*>(up));
    case PIO_UNIMAPCLR: {
        if (!perm) return -EPERM;
        unimapinit advice;  // sizing hints of an older table layout, unused
        if (copy_from_user(&advice, up, sizeof(advice))) return -EFAULT;
        return con_clear_unimap(vc);
    }
    case GIO_UNISCRNMAP: return con_get_trans_new(static_cast<u16*>(up));
    case PIO_UNISCRNMAP:
        if (!perm) return -EPERM;
        return con_set_trans_new(static_cast<const u16*>(up));
    case GIO_CMAP: return con_get_cmap(static_cast<u8*>(up));
    case PIO_CMAP:
        if (!perm) return -EPERM;
        return con_set_cmap(static_cast<u8*>(up));

    case VT_OPENQRY: return put_user(vt_openqry(), static_cast<int*>(up)) ? -EFAULT : 0;
    case VT_GETMODE: {
        console_lock();
        vt_mode mode = vc->switch_mode;
        console_unlock();
        return copy_to_user(up, &mode, sizeof(mode)) ? -EFAULT : 0;
    }
    case VT_SETMODE: {
        if (!perm) return -EPERM;
        vt_mode mode;
        if (copy_from_user(&mode, up, sizeof(mode))) return -EFAULT;
        if (mode.mode > VT_PROCESS) return -EINVAL;
        console_lock();
        set_switch_owner(vc, mode);
        vc->switch_target = -1;
        console_unlock();
        return 0;
    }
    case VT_GETSTATE: return vt_getstate(static_cast<vt_stat*>(up));
    case VT_RELDISP: {
        if (!perm) return -EPERM;
        console_lock();
        int ret = vt_reldisp(vc, arg);
        console_unlock();
        return ret;
    }
    case VT_ACTIVATE: {
        if (!perm) return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES) return -ENXIO;
        console_lock();
        int ret = vc_allocate(static_cast<unsigned>(arg - 1));
        console_unlock();
        if (ret) return ret;
        ignore_result(set_console(static_cast<int>(arg - 1)));
        return 0;
    }
    case VT_SETACTIVATE:
        if (!perm) return -EPERM;
        return do_setactivate(static_cast<::vt_setactivate*>(up));
    case VT_WAITACTIVE:
        if (!perm) return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES) return -ENXIO;
        return vt_waitactive(static_cast<int>(arg));
    case VT_DISALLOCATE:
        if (arg > MAX_NR_CONSOLES) return -ENXIO;
        if (arg == 0) {
            vt_disallocate_all();
            return 0;
        }
        return vt_disallocate(static_cast<unsigned>(arg - 1));
    case VT_RESIZE:
        if (!perm) return -EPERM;
        return vt_resize_all(static_cast<vt_sizes*>(up));
    case VT_RESIZEX:
        if (!perm) return -EPERM;
        return vt_resizex(vc, static_cast<vt_consize*>(up));
    case VT_LOCKSWITCH:
    case VT_UNLOCKSWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
        vt_dont_switch = cmd == VT_LOCKSWITCH;
        return 0;
    case VT_GETHIFONTMASK: return put_user(vc->hi_font_mask, static_cast<u16*>(up)) ? -EFAULT : 0;
    case VT_WAITEVENT: return vt_event_wait_ioctl(static_cast<vt_event*>(up));
    }
    return vt_ioctl_keyboard(tty, console, cmd, arg, perm);
}
