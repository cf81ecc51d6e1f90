// Event files: eventfd counters, epoll triggering and graph limits,
// signalfd records and timerfd expirations.
#include <ulvek/eventfd.h>
#include <ulvek/eventpoll.h>
#include <ulvek/hrtimer.h>
#include <asm/timex.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/printk.h>
#include <ulvek/pm.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/signalfd.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>
#include <ulvek/bug.h>
#include <ulvek/timerfd.h>


#include "fixture.h"
#include "tests/kernel/hr_sleep.h"

extern "C" {
long sys_eventfd2(unsigned int count, int flags);
long sys_epoll_create1(int flags);
long sys_epoll_create(int size);
long sys_epoll_ctl(int epfd, int op, int fd, const epoll_user_event* event);
long sys_epoll_wait(int epfd, epoll_user_event* events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, epoll_user_event* events, int maxevents, int timeout, const sigset_t* sigmask,
                     size_t sigsetsize);
long sys_signalfd4(int ufd, const sigset_t* user_mask, size_t sizemask, int flags);
long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const void* utmr, void* otmr);
long sys_timerfd_gettime(int ufd, void* otmr);
long sys_poll(void* ufds, unsigned int nfds, int timeout_msecs);
long sys_dup(unsigned int fd);
long sys_timer_create(int which, void* usev, int* created_id);
long sys_timer_settime(int id, int flags, const void* nw, void* old);
long sys_timer_delete(int id);
}

namespace {

struct kt_pollfd {
    int fd;
    s16 events, revents;
};

unsigned poll_one(int fd) {
    kt_pollfd p = {fd, static_cast<s16>(0xffff), 0};
    ignore_result(sys_poll(&p, 1, 0));
    return static_cast<u16>(p.revents);
}

long read_u64(int fd, u64* v) { return sys_read(fd, reinterpret_cast<char*>(v), sizeof(*v)); }
long write_u64(int fd, u64 v) { return sys_write(fd, reinterpret_cast<const char*>(&v), sizeof(v)); }

int ep_add(int ep, int fd, u32 events, u64 data = 0) {
    epoll_user_event ev = {events, 0, data};
    return static_cast<int>(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev));
}

void sleep_ms(unsigned ms) { ktest_hr_sleep_ms(ms); }

struct itimerspec32 {
    timespec interval, value;
};

}  // namespace

KTEST_SUITE(eventfd_counter) {
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, sys_eventfd2(0, 0x2), -EINVAL);
    // Semaphore mode hands out ones; plain mode takes everything.
    int s = static_cast<int>(sys_eventfd2(3, EFD_SEMAPHORE | EFD_NONBLOCK));
    int p = static_cast<int>(sys_eventfd2(3, EFD_NONBLOCK));
    KT_ASSERT(t, s >= 0 && p >= 0);
    u64 v = 0;
    for (int i = 0; i < 3; i++) {
        KT_EXPECT_EQ(t, read_u64(s, &v), 8);
        KT_EXPECT_EQ(t, v, 1ull);
    }
    KT_EXPECT_EQ(t, read_u64(s, &v), -EAGAIN);
    KT_EXPECT_EQ(t, read_u64(p, &v), 8);
    KT_EXPECT_EQ(t, v, 3ull);
    char small[7];
    KT_EXPECT_EQ(t, sys_read(p, small, 7), -EINVAL);
    // The counter holds at most all-ones less one through writes.
    KT_EXPECT_EQ(t, poll_one(p), POLLOUT);
    KT_EXPECT_EQ(t, write_u64(p, ~0ull), -EINVAL);
    KT_EXPECT_EQ(t, write_u64(p, ~0ull - 1), 8);
    KT_EXPECT_EQ(t, poll_one(p), POLLIN);
    KT_EXPECT_EQ(t, write_u64(p, 1), -EAGAIN);
    // Kernel signalling saturates, which poll reports as an error.
    eventfd_ctx* ctx = eventfd_ctx_fdget(p);
    KT_ASSERT(t, !IS_ERR(ctx));
    KT_EXPECT_EQ(t, eventfd_signal(ctx, 5), 1ull);
    KT_EXPECT_EQ(t, poll_one(p), POLLIN | POLLERR);
    KT_EXPECT_EQ(t, sys_close(p), 0);
    // The context outlives the file while a kernel user holds it.
    KT_EXPECT_EQ(t, eventfd_signal(ctx, 1), 0ull);
    eventfd_ctx_put(ctx);
    KT_EXPECT(t, IS_ERR(eventfd_ctx_fdget(s + 100)));
    KT_EXPECT_EQ(t, sys_close(s), 0);
}

KTEST_SUITE(epoll_triggering) {
    kernel_ds_scope ds;
    int ep = static_cast<int>(sys_epoll_create1(0));
    int fds[2];
    KT_ASSERT(t, ep >= 0 && sys_pipe2(fds, O_NONBLOCK) == 0);
    KT_EXPECT_EQ(t, sys_epoll_create(0), -EINVAL);
    KT_EXPECT_EQ(t, sys_epoll_create1(1), -EINVAL);
    epoll_user_event out[4];
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 0x8000000, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_epoll_wait(fds[0], out, 1, 0), -EINVAL);
    KT_EXPECT_EQ(t, ep_add(ep, ep, POLLIN), -EINVAL);
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_MOD, fds[0], out), -ENOENT);
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, 7, fds[0], out), -EINVAL);

    // Level-triggered: reported at every wait until drained.
    KT_EXPECT_EQ(t, ep_add(ep, fds[0], POLLIN, 0x1122334455667788ull), 0);
    KT_EXPECT_EQ(t, ep_add(ep, fds[0], POLLIN), -EEXIST);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 0);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 5), 0);  // times out
    KT_EXPECT_EQ(t, sys_write(fds[1], "ab", 2), 2);
    for (int i = 0; i < 2; i++) {
        KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, -1), 1);
        KT_EXPECT_EQ(t, out[0].events, POLLIN);
        KT_EXPECT_EQ(t, out[0].data, 0x1122334455667788ull);
    }
    // The epoll file itself polls readable while something is ready.
    KT_EXPECT_EQ(t, poll_one(ep), POLLIN | POLLRDNORM);
    char buf[8];
    KT_EXPECT_EQ(t, sys_read(fds[0], buf, 8), 2);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 0);
    KT_EXPECT_EQ(t, poll_one(ep), 0u);

    // Edge-triggered: once per new write.
    epoll_user_event ev = {POLLIN | EPOLLET, 0, 2};
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_MOD, fds[0], &ev), 0);
    KT_EXPECT_EQ(t, sys_write(fds[1], "c", 1), 1);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 1);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 0);
    KT_EXPECT_EQ(t, sys_write(fds[1], "d", 1), 1);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 1);

    // One-shot: once, then disabled until modified.
    ev = {POLLIN | EPOLLONESHOT, 0, 3};
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_MOD, fds[0], &ev), 0);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 1);
    KT_EXPECT_EQ(t, sys_write(fds[1], "e", 1), 1);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 0);
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_MOD, fds[0], &ev), 0);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 1);
    KT_EXPECT_EQ(t, out[0].data, 3ull);

    // A watched descriptor closed while a duplicate keeps the file: the item
    // stays; it goes with the file's last reference.
    int dup = static_cast<int>(sys_dup(fds[0]));
    ev = {POLLIN, 0, 4};
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_MOD, fds[0], &ev), 0);
    KT_EXPECT_EQ(t, sys_close(fds[0]), 0);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 1);
    KT_EXPECT_EQ(t, sys_close(dup), 0);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 0);

    // A write end gets POLLERR when the reader is gone, without asking.
    KT_EXPECT_EQ(t, ep_add(ep, fds[1], 0, 5), 0);
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 4, 0), 1);
    KT_EXPECT_EQ(t, out[0].events, POLLERR);
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_DEL, fds[1], nullptr), 0);
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_DEL, fds[1], nullptr), -ENOENT);
    KT_EXPECT_EQ(t, sys_close(fds[1]), 0);
    KT_EXPECT_EQ(t, sys_close(ep), 0);
}

KTEST_SUITE(epoll_graph_limits) {
    kernel_ds_scope ds;
    constexpr int N = 8;
    int e[N];
    for (int& x : e) x = static_cast<int>(sys_epoll_create1(0));
    // A watches B, then B watching A closes a loop.
    KT_EXPECT_EQ(t, ep_add(e[0], e[1], POLLIN), 0);
    KT_EXPECT_EQ(t, ep_add(e[1], e[0], POLLIN), -ELOOP);
    KT_EXPECT_EQ(t, sys_epoll_ctl(e[0], EPOLL_CTL_DEL, e[1], nullptr), 0);
    // A chain built upwards: the target and four instances below it pass the
    // loop check; one more level is too deep (the add after it starts a new
    // chain and passes).
    int results[N - 1];
    for (int i = N - 2; i >= 0; i--) results[i] = ep_add(e[i], e[i + 1], POLLIN);
    for (int i = N - 2; i >= 0; i--) KT_EXPECT_EQ(t, results[i], i == N - 7 ? -ELOOP : 0);
    for (int x : e) KT_EXPECT_EQ(t, sys_close(x), 0);

    // Wake-up paths of one file: any number directly, at most ten of depth 4.
    int fds[2];
    KT_ASSERT(t, sys_pipe2(fds, 0) == 0);
    int chain[4];
    for (int& x : chain) x = static_cast<int>(sys_epoll_create1(0));
    KT_EXPECT_EQ(t, ep_add(chain[0], fds[0], POLLIN), 0);
    for (int i = 1; i < 4; i++) KT_EXPECT_EQ(t, ep_add(chain[i], chain[i - 1], POLLIN), 0);
    int tops[11];
    for (int i = 0; i < 11; i++) {
        tops[i] = static_cast<int>(sys_epoll_create1(0));
        KT_EXPECT_EQ(t, ep_add(tops[i], chain[3], POLLIN), i < 10 ? 0 : -EINVAL);
    }
    int direct[12];
    for (int& x : direct) {
        x = static_cast<int>(sys_epoll_create1(0));
        KT_EXPECT_EQ(t, ep_add(x, fds[0], POLLIN), 0);
    }
    // A write wakes the instance at the top of the chain.
    KT_EXPECT_EQ(t, sys_write(fds[1], "x", 1), 1);
    epoll_user_event out[2];
    KT_EXPECT_EQ(t, sys_epoll_wait(tops[0], out, 2, 0), 1);
    for (int x : tops) ignore_result(sys_close(x));
    for (int x : direct) ignore_result(sys_close(x));
    for (int x : chain) ignore_result(sys_close(x));
    ignore_result(sys_close(fds[0]));
    ignore_result(sys_close(fds[1]));
}

KTEST_SUITE(signalfd_records) {
    kernel_ds_scope ds;
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    sigaddset(&mask, SIGKILL);  // silently dropped
    ignore_result(sigprocmask(1, &mask, &old));
    KT_EXPECT_EQ(t, sys_signalfd4(-1, &mask, 8, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_signalfd4(-1, &mask, sizeof(mask), 1), -EINVAL);
    int sfd = static_cast<int>(sys_signalfd4(-1, &mask, sizeof(mask), SFD_NONBLOCK));
    KT_ASSERT(t, sfd >= 0);
    auto* rec = static_cast<signalfd_siginfo*>(kmalloc(3 * sizeof(signalfd_siginfo), GFP_KERNEL));
    KT_ASSERT(t, rec);
    KT_EXPECT_EQ(t, sys_read(sfd, reinterpret_cast<char*>(rec), 3 * sizeof(*rec)), -EAGAIN);
    KT_EXPECT_EQ(t, poll_one(sfd), 0u);
    // A queued value shows in int and, sign-extended, in ptr.
    siginfo info = {};
    info.si_signo = SIGUSR2;
    info.si_code = SI_QUEUE;
    info.si_pid = 77;
    info.si_status = -5;
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR2, &info, current), 0);
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SIGINFO_KERNEL, current), 0);
    KT_EXPECT_EQ(t, poll_one(sfd), POLLIN);
    // 200 bytes hold one record; 384 hold the rest.
    KT_EXPECT_EQ(t, sys_read(sfd, reinterpret_cast<char*>(rec), 200), 128);
    KT_EXPECT_EQ(t, rec[0].ssi_signo, static_cast<u32>(SIGUSR1));
    KT_EXPECT_EQ(t, rec[0].ssi_code, SI_KERNEL);
    KT_EXPECT_EQ(t, sys_read(sfd, reinterpret_cast<char*>(rec), 3 * sizeof(*rec)), 128);
    KT_EXPECT_EQ(t, rec[0].ssi_signo, static_cast<u32>(SIGUSR2));
    KT_EXPECT_EQ(t, rec[0].ssi_code, SI_QUEUE);
    KT_EXPECT_EQ(t, rec[0].ssi_pid, 77u);
    KT_EXPECT_EQ(t, rec[0].ssi_int, -5);
    KT_EXPECT_EQ(t, rec[0].ssi_ptr, 0xfffffffffffffffbull);
    // Narrowing the mask: a pending signal outside it stays pending.
    sigset_t only1;
    sigemptyset(&only1);
    sigaddset(&only1, SIGUSR1);
    KT_EXPECT_EQ(t, sys_signalfd4(sfd, &only1, sizeof(only1), 0), sfd);
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR2, SIGINFO_KERNEL, current), 0);
    KT_EXPECT_EQ(t, poll_one(sfd), 0u);
    KT_EXPECT_EQ(t, sys_signalfd4(sfd + 50, &only1, sizeof(only1), 0), -EBADF);
    int pfd[2];
    KT_ASSERT(t, sys_pipe2(pfd, 0) == 0);
    KT_EXPECT_EQ(t, sys_signalfd4(pfd[0], &only1, sizeof(only1), 0), -EINVAL);
    kfree(rec);
    flush_signals(current);
    ignore_result(sigprocmask(3, &old, nullptr));
    int all[] = {sfd, pfd[0], pfd[1]};
    for (int x : all) ignore_result(sys_close(x));
}

// A POSIX timer's signal, blocked and read through a signalfd: its expiry
// must reach epoll by the signalfd wait queue, the only thing woken for a
// blocked signal.
KTEST_SUITE(signalfd_timer_signal) {
    kernel_ds_scope ds;
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    ignore_result(sigprocmask(1, &mask, &old));
    int sfd = static_cast<int>(sys_signalfd4(-1, &mask, sizeof(mask), SFD_NONBLOCK));
    int ep = static_cast<int>(sys_epoll_create1(0));
    KT_ASSERT(t, sfd >= 0 && ep >= 0);
    KT_ASSERT(t, ep_add(ep, sfd, POLLIN) == 0);
    int id = -1;
    KT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0);  // SIGALRM to the process
    itimerspec32 once = {{0, 0}, {0, 5000000}};
    KT_EXPECT_EQ(t, sys_timer_settime(id, 0, &once, nullptr), 0);
    epoll_user_event ev = {};
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, &ev, 1, 2000), 1);
    signalfd_siginfo rec = {};
    KT_EXPECT_EQ(t, sys_read(sfd, reinterpret_cast<char*>(&rec), sizeof(rec)), static_cast<long>(sizeof(rec)));
    KT_EXPECT_EQ(t, rec.ssi_signo, static_cast<u32>(SIGALRM));
    KT_EXPECT_EQ(t, rec.ssi_code, -3);  // SI_TIMER as user space sees it
    KT_EXPECT_EQ(t, sys_timer_delete(id), 0);
    flush_signals(current);
    ignore_result(sigprocmask(3, &old, nullptr));
    ignore_result(sys_close(ep));
    ignore_result(sys_close(sfd));
}

KTEST_SUITE(timerfd_expirations) {
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, sys_timerfd_create(2, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_timerfd_create(CLOCK_MONOTONIC, 1), -EINVAL);
    int tf = static_cast<int>(sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK));
    KT_ASSERT(t, tf >= 0);
    itimerspec32 cur;
    KT_EXPECT_EQ(t, sys_timerfd_gettime(tf, &cur), 0);
    KT_EXPECT(t, !cur.value.tv_sec && !cur.value.tv_nsec && !cur.interval.tv_nsec);
    itimerspec32 bad[] = {{{0, 0}, {0, 1000000000}}, {{0, 0}, {-1, 0}}, {{0, 1000000000}, {1, 0}}};
    for (auto& b : bad) KT_EXPECT_EQ(t, sys_timerfd_settime(tf, 0, &b, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_timerfd_settime(tf, 4, &cur, nullptr), -EINVAL);

    // One shot: one expiration, then nothing.
    itimerspec32 one = {{0, 0}, {0, 1000000}};
    KT_EXPECT_EQ(t, sys_timerfd_settime(tf, 0, &one, nullptr), 0);
    u64 v = 0;
    KT_EXPECT_EQ(t, read_u64(tf, &v), -EAGAIN);
    sleep_ms(3);
    KT_EXPECT_EQ(t, poll_one(tf), POLLIN);
    KT_EXPECT_EQ(t, read_u64(tf, &v), 8);
    KT_EXPECT_EQ(t, v, 1ull);
    KT_EXPECT_EQ(t, read_u64(tf, &v), -EAGAIN);

    // Periodic 1 ms read after about 10 ms: about ten, re-armed ahead of now.
    itimerspec32 per = {{0, 1000000}, {0, 1000000}};
    KT_EXPECT_EQ(t, sys_timerfd_settime(tf, 0, &per, nullptr), 0);
    sleep_ms(10);
    KT_EXPECT_EQ(t, read_u64(tf, &v), 8);
    KT_EXPECT(t, v >= 9 && v <= 12);
    KT_EXPECT_EQ(t, sys_timerfd_gettime(tf, &cur), 0);
    KT_EXPECT(t, cur.value.tv_sec == 0 && cur.value.tv_nsec > 0 && cur.value.tv_nsec <= 1000000);
    KT_EXPECT_EQ(t, cur.interval.tv_nsec, 1000000);
    itimerspec32 zero = {};
    itimerspec32 old;
    KT_EXPECT_EQ(t, sys_timerfd_settime(tf, 0, &zero, &old), 0);
    KT_EXPECT_EQ(t, old.interval.tv_nsec, 1000000);
    KT_EXPECT_EQ(t, sys_close(tf), 0);

    // Cancel on set: setting the wall clock ends a read with ECANCELED once.
    int rt = static_cast<int>(sys_timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK));
    int mono = static_cast<int>(sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK));
    timespec64 now = ns_to_timespec64(ktime_get_real());
    itimerspec32 far = {{0, 0}, {static_cast<s32>(now.tv_sec + 3600), 0}};
    KT_EXPECT_EQ(t, sys_timerfd_settime(rt, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr), 0);
    itimerspec32 later = {{0, 0}, {3600, 0}};
    KT_EXPECT_EQ(t, sys_timerfd_settime(mono, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &later, nullptr), 0);
    timespec64 moved = {now.tv_sec + 10, 0};
    KT_EXPECT_EQ(t, do_settimeofday64(&moved), 0);
    KT_EXPECT_EQ(t, poll_one(rt), POLLIN);
    KT_EXPECT_EQ(t, read_u64(rt, &v), -ECANCELED);
    KT_EXPECT_EQ(t, read_u64(rt, &v), -EAGAIN);
    KT_EXPECT_EQ(t, poll_one(mono), 0u);
    ignore_result(do_settimeofday64(&now));
    KT_EXPECT_EQ(t, sys_timerfd_settime(rt, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr), -ECANCELED);
    ignore_result(sys_close(rt));
    ignore_result(sys_close(mono));
}

namespace {

// The writer is a kernel thread with its own descriptor table: it signals
// the eventfd's context.
struct wake_writer {
    eventfd_ctx* ctx;
    u32 cycles;
    ktime_t when;
};

int write_after_sleep(void* p) {
    auto* w = static_cast<wake_writer*>(p);
    sleep_ms(2);
    w->when = ktime_get();
    w->cycles = static_cast<u32>(get_cycles());
    ignore_result(eventfd_signal(w->ctx, 1));
    return 0;
}

}  // namespace

// Figure: from an eventfd write in one thread to the return of the
// epoll_wait that sleeps on it in another.
KTEST_SUITE(epoll_wakeup_latency) {
    kernel_ds_scope ds;
    int ep = static_cast<int>(sys_epoll_create1(0));
    int efd = static_cast<int>(sys_eventfd2(0, EFD_NONBLOCK));
    KT_ASSERT(t, ep >= 0 && efd >= 0);
    KT_EXPECT_EQ(t, ep_add(ep, efd, POLLIN | EPOLLET), 0);
    constexpr int ROUNDS = 8;
    u32 best_cycles = ~0u;
    ktime_t best_ns = KTIME_MAX;
    eventfd_ctx* ctx = eventfd_ctx_fdget(efd);
    KT_ASSERT(t, !IS_ERR(ctx));
    // Each CPU has its own Count register: waiter and writer share one CPU.
    cpumask saved = current->cpus_allowed, here;
    unsigned cpu = smp_processor_id();
    cpumask_clear(&here);
    cpumask_set_cpu(cpu, &here);
    KT_ASSERT(t, set_cpus_allowed_ptr(current, &here) == 0);
    for (int r = 0; r < ROUNDS; r++) {
        wake_writer w = {ctx, 0, 0};
        task_struct* k = kthread_create(write_after_sleep, &w, "ep-writer");
        KT_ASSERT(t, !IS_ERR(k));
        kthread_bind(k, cpu);
        wake_up_process(k);
        epoll_user_event out;
        KT_EXPECT_EQ(t, sys_epoll_wait(ep, &out, 1, 1000), 1);
        u32 c = static_cast<u32>(get_cycles()) - w.cycles;
        ktime_t ns = ktime_get() - w.when;
        if (c < best_cycles) best_cycles = c;
        if (ns < best_ns) best_ns = ns;
        u64 v;
        KT_EXPECT_EQ(t, read_u64(efd, &v), 8);
        sleep_ms(3);  // the writer is gone before the next round
    }
    WARN_ON(set_cpus_allowed_ptr(current, &saved));
    eventfd_ctx_put(ctx);
    pr_info("figure: epoll_wait wake-up latency: %u guest instructions, %lld virtual us\n", best_cycles * 2,
            static_cast<long long>(best_ns / 1000));
    ignore_result(sys_close(efd));
    ignore_result(sys_close(ep));
}

// EPOLLWAKEUP: a ready item holds off suspend (the wake-up count cannot be
// read without events in progress) until a wait hands it over; an
// edge-triggered item lets go then, a plain one stays held while ready;
// without the flag nothing is held.
KTEST_SUITE(epoll_wakeup_sources) {
    unsigned count;
    KT_ASSERT(t, pm_get_wakeup_count(&count, false));
    int ep = static_cast<int>(sys_epoll_create1(0));
    int edge = static_cast<int>(sys_eventfd2(0, EFD_NONBLOCK));
    int level = static_cast<int>(sys_eventfd2(0, EFD_NONBLOCK));
    int plain = static_cast<int>(sys_eventfd2(0, EFD_NONBLOCK));
    KT_ASSERT(t, ep >= 0 && edge >= 0 && level >= 0 && plain >= 0);
    KT_ASSERT(t, ep_add(ep, edge, POLLIN | EPOLLET | EPOLLWAKEUP, 1) == 0);
    KT_ASSERT(t, ep_add(ep, plain, POLLIN, 3) == 0);
    KT_EXPECT(t, pm_get_wakeup_count(&count, false));
    KT_EXPECT_EQ(t, write_u64(plain, 1), 8L);
    KT_EXPECT(t, pm_get_wakeup_count(&count, false));
    KT_EXPECT_EQ(t, write_u64(edge, 1), 8L);
    KT_EXPECT(t, !pm_get_wakeup_count(&count, false));
    epoll_user_event got[4];
    KT_EXPECT_EQ(t, sys_epoll_wait(ep, got, 4, 0), 2L);
    KT_EXPECT(t, pm_get_wakeup_count(&count, false));

    KT_ASSERT(t, ep_add(ep, level, POLLIN | EPOLLWAKEUP, 2) == 0);
    KT_EXPECT_EQ(t, write_u64(level, 1), 8L);
    KT_EXPECT(t, !pm_get_wakeup_count(&count, false));
    KT_EXPECT(t, sys_epoll_wait(ep, got, 4, 0) >= 1);
    KT_EXPECT(t, !pm_get_wakeup_count(&count, false));  // still ready, still held
    // Dropping the flag by a modify lets go of the hold.
    epoll_user_event mod = {POLLIN, 0, 2};
    KT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_MOD, level, &mod), 0L);
    KT_EXPECT(t, sys_epoll_wait(ep, got, 4, 0) >= 1);
    KT_EXPECT(t, pm_get_wakeup_count(&count, false));
    const int fds[] = {ep, edge, level, plain};
    for (int fd : fds) KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT(t, pm_get_wakeup_count(&count, false));
}
