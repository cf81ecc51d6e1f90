// The task freezer: user tasks freeze and thaw; freezable kernel threads
// freeze only with freeze_kernel_threads and thaw alone; a kernel thread
// that never asked to be freezable is neither counted nor frozen; a task
// that will not freeze makes the freeze fail within its time limit and
// everything thaws; a second freeze_processes does not count twice; a
// task waiting for data on a local socket, or for a signal, with a time
// limit sleeps through a freeze instead of failing with EINTR.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/ktest.h>
#include <ulvek/kthread.h>
#include <ulvek/net.h>
#include <net/sock.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <asm/uaccess.h>

#include "../sched/tests/kthread_fixture.h"

namespace {

enum class kind { user, freezable_kthread, plain_kthread, stubborn_user };

struct loop_arg {
    kind k;
    atomic_t stop;
    atomic_t rounds;
};

// Sleeps a tick at a time until told to stop; the freezable kinds stop at
// the refrigerator on their way, as a user task does on its way back to
// user mode. The stubborn one sleeps where no freezer looks.
int looper(void* p) {
    auto* a = static_cast<loop_arg*>(p);
    // A user task: freezable and not a kernel thread.
    if (a->k == kind::user || a->k == kind::stubborn_user) current->flags &= ~(PF_KTHREAD | PF_NOFREEZE);
    if (a->k == kind::freezable_kthread) ignore_result(set_freezable());
    while (!atomic_read(&a->stop)) {
        if (a->k == kind::stubborn_user) schedule_timeout_uninterruptible(1);
        else schedule_timeout_interruptible(1);
        if (a->k != kind::stubborn_user) try_to_freeze();
        atomic_inc(&a->rounds);
    }
    current->flags |= PF_KTHREAD;
    return 0;
}

struct looping {
    loop_arg arg = {};
    task_struct* task = nullptr;
    explicit looping(kind k) {
        arg.k = k;
        task = ktest_threads::start(looper, &arg, "freezer-loop");
    }
    ~looping() {
        atomic_set(&arg.stop, 1);
        if (task) ignore_result(ktest_threads::finish(task));
    }
    // Whether it goes on looping over a few ticks.
    bool runs() {
        int before = atomic_read(&arg.rounds);
        msleep(20);
        return atomic_read(&arg.rounds) != before;
    }
};

}  // namespace

KTEST_SUITE(freezer_user_and_kernel_threads) {
    looping user(kind::user), fk(kind::freezable_kthread), pk(kind::plain_kthread);
    KT_ASSERT(t, user.task && fk.task && pk.task);
    msleep(5);
    KT_ASSERT(t, freeze_processes() == 0);
    KT_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), 1);
    KT_EXPECT(t, frozen(user.task));
    KT_EXPECT(t, !user.runs());
    KT_EXPECT(t, fk.runs() && pk.runs());
    KT_ASSERT(t, freeze_kernel_threads() == 0);
    KT_EXPECT(t, frozen(fk.task) && !fk.runs());
    // Never freezable: still running, never frozen.
    KT_EXPECT(t, !frozen(pk.task) && pk.runs());
    thaw_kernel_threads();
    KT_EXPECT(t, fk.runs());
    KT_EXPECT(t, frozen(user.task) && !user.runs());
    thaw_processes();
    KT_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), 0);
    KT_EXPECT(t, user.runs());
    KT_EXPECT(t, !(current->flags & PF_SUSPEND_TASK));
}

// A user task asleep where the freezer cannot reach it: the freeze gives
// up after the time limit, and the task that did freeze is thawed.
KTEST_SUITE(freezer_timeout_thaws_all) {
    looping user(kind::user), stubborn(kind::stubborn_user);
    KT_ASSERT(t, user.task && stubborn.task);
    msleep(5);
    unsigned saved = freeze_timeout_msecs;
    freeze_timeout_msecs = 50;
    KT_EXPECT_EQ(t, freeze_processes(), -EBUSY);
    freeze_timeout_msecs = saved;
    KT_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), 0);
    KT_EXPECT(t, user.runs() && !frozen(user.task));
    KT_EXPECT(t, stubborn.runs());
}

namespace {

struct freezable_worker {
    atomic_t rounds;
    atomic_t thawed;  // times it came back from the freezer
};

int freezable_loop(void* p) {
    auto* w = static_cast<freezable_worker*>(p);
    ignore_result(set_freezable());
    bool was_frozen = false;
    while (!kthread_freezable_should_stop(&was_frozen)) {
        if (was_frozen) atomic_inc(&w->thawed);
        atomic_inc(&w->rounds);
        schedule_timeout_interruptible(1);
    }
    return 0;
}

}  // namespace

// A kernel thread that freezes between its rounds through the stop test:
// it is frozen with the kernel threads, says so once thawed, and still
// stops when told to; its data can be read from outside.
KTEST_SUITE(freezer_kthread_stop_test) {
    freezable_worker w = {};
    task_struct* k = kthread_run(freezable_loop, &w, "ktest-frz-stop");
    KT_ASSERT(t, !IS_ERR(k));
    msleep(5);
    KT_EXPECT(t, probe_kthread_data(k) == &w);
    KT_EXPECT(t, probe_kthread_data(&init_task) == nullptr);
    KT_EXPECT_EQ(t, tsk_fork_get_node(k), -1);
    KT_ASSERT(t, freeze_processes() == 0);
    KT_EXPECT(t, freeze_kernel_threads() == 0);
    KT_EXPECT(t, frozen(k));
    int before = atomic_read(&w.rounds);
    msleep(20);
    KT_EXPECT_EQ(t, atomic_read(&w.rounds), before);
    thaw_processes();
    msleep(20);
    KT_EXPECT_EQ(t, atomic_read(&w.thawed), 1);
    KT_EXPECT(t, atomic_read(&w.rounds) > before);
    KT_EXPECT_EQ(t, kthread_stop(k), 0);
}

namespace {

struct receiver_arg {
    socket* s;
    atomic_t result;
};

// A user task waiting, with a time limit, for one byte on a local stream
// socket.
int receive_one(void* p) {
    auto* a = static_cast<receiver_arg*>(p);
    current->flags &= ~(PF_KTHREAD | PF_NOFREEZE);
    a->s->sk->sk_rcvtimeo = 5 * HZ;
    char c = 0;
    kvec v = {&c, 1};
    msghdr m = {};
    atomic_set(&a->result, kernel_recvmsg(a->s, &m, &v, 1, 1, 0));
    current->flags |= PF_KTHREAD;
    return 0;
}

}  // namespace

KTEST_SUITE(freezer_socket_wait_sleeps_through) {
    socket *a = nullptr, *b = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &a) == 0);
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &b) == 0);
    KT_ASSERT(t, a->ops->socketpair(a, b) == 0);
    receiver_arg arg = {a, ATOMIC_INIT(-1000)};
    task_struct* r = ktest_threads::start(receive_one, &arg, "freezer-recv");
    KT_ASSERT(t, r);
    msleep(20);
    KT_ASSERT(t, freeze_processes() == 0);
    thaw_processes();
    msleep(5);
    char x = 'x';
    kvec v = {&x, 1};
    msghdr m = {};
    KT_EXPECT_EQ(t, kernel_sendmsg(b, &m, &v, 1, 1), 1);
    KT_EXPECT_EQ(t, ktest_threads::finish(r), 0);
    KT_EXPECT_EQ(t, atomic_read(&arg.result), 1);
    sock_release(a);
    sock_release(b);
}

namespace {

extern "C" long sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const timespec* uts, size_t sigsetsize);

struct sigwaiter_arg {
    atomic_t waiting;
    atomic_t result;
};

// A user task waiting up to five seconds for SIGUSR1, which it blocks.
int wait_for_usr1(void* p) {
    auto* a = static_cast<sigwaiter_arg*>(p);
    current->flags &= ~(PF_KTHREAD | PF_NOFREEZE);
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ignore_result(sigprocmask(1, &set, nullptr));
    timespec limit = {5, 0};
    siginfo info = {};
    atomic_set(&a->waiting, 1);
    atomic_set(&a->result, static_cast<int>(sys_rt_sigtimedwait(&set, &info, &limit, sizeof(set))));
    set_fs(fs);
    current->flags |= PF_KTHREAD;
    return 0;
}

}  // namespace

KTEST_SUITE(freezer_sigtimedwait_sleeps_through) {
    sigwaiter_arg arg = {ATOMIC_INIT(0), ATOMIC_INIT(-1000)};
    task_struct* w = ktest_threads::start(wait_for_usr1, &arg, "freezer-sigwait");
    KT_ASSERT(t, w);
    while (!atomic_read(&arg.waiting)) msleep(1);
    msleep(20);
    KT_ASSERT(t, freeze_processes() == 0);
    thaw_processes();
    msleep(5);
    KT_EXPECT_EQ(t, atomic_read(&arg.result), -1000);  // still waiting
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SIGINFO_KERNEL, w), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(w), 0);
    KT_EXPECT_EQ(t, atomic_read(&arg.result), SIGUSR1);
}

namespace {

struct vfork_arg {
    atomic_t child_started;
    atomic_t release;
    atomic_t parent_done;
    int nr;
};

// Freezable, as its parent is: waits to be released, freezing on the way.
int vfork_child(void* p) {
    auto* a = static_cast<vfork_arg*>(p);
    atomic_set(&a->child_started, 1);
    while (!atomic_read(&a->release)) {
        schedule_timeout_interruptible(1);
        try_to_freeze();
    }
    return 0;
}

// A freezable thread that vforks and waits for its child to let go.
int vfork_parent(void* p) {
    auto* a = static_cast<vfork_arg*>(p);
    ignore_result(set_freezable());
    a->nr = kernel_thread(vfork_child, a, CLONE_VFORK | SIGCHLD);
    atomic_set(&a->parent_done, 1);
    return 0;
}

}  // namespace

// A vfork parent waiting for its child does not hold up a freeze: the
// freezer skips it while the child itself freezes.
KTEST_SUITE(freezer_skips_vfork_parent) {
    vfork_arg a = {ATOMIC_INIT(0), ATOMIC_INIT(0), ATOMIC_INIT(0), 0};
    task_struct* parent = ktest_threads::start(vfork_parent, &a, "vfork-parent");
    KT_ASSERT(t, parent);
    while (!atomic_read(&a.child_started)) msleep(1);
    msleep(10);
    unsigned saved = freeze_timeout_msecs;
    freeze_timeout_msecs = 100;
    KT_ASSERT(t, freeze_processes() == 0);
    KT_EXPECT_EQ(t, freeze_kernel_threads(), 0);
    thaw_processes();
    freeze_timeout_msecs = saved;
    KT_EXPECT_EQ(t, atomic_read(&a.parent_done), 0);  // still waiting for the child
    atomic_set(&a.release, 1);
    KT_EXPECT_EQ(t, ktest_threads::finish(parent), 0);
    KT_EXPECT(t, a.nr > 0);
}
