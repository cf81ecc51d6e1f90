// Dynamic POSIX clocks: a test driver's clock reached through a descriptor
// of its device, the write rule, the unsupported sleep, foreign and closed
// descriptors, and unregistration with a file still open.
#include <ulvek/cdev.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/posix-clock.h>
#include <ulvek/posix-timers.h>
#include <ulvek/stat.h>
#include <ulvek/syscalls.h>
#include <ulvek/timex.h>

#include "../posix_timers_internal.h"

extern "C" {
long sys_clock_gettime(int which, timespec* tp);
long sys_clock_settime(int which, const timespec* tp);
long sys_clock_getres(int which, timespec* tp);
long sys_clock_nanosleep(int which, int flags, const timespec* rqtp, timespec* rmtp);
long sys_clock_adjtime(int which, timex* utx);
long sys_timer_create(int which, sigevent_user* usev, int* created_id);
long sys_ioctl(unsigned int fdn, unsigned int cmd, unsigned long arg);
}

namespace {

struct test_clock {
    posix_clock pc;
    int sets;
    int released;
};

test_clock* of(posix_clock* pc) { return container_of(pc, test_clock, pc); }

int tc_gettime(posix_clock*, timespec* ts) {
    *ts = {7, 9};
    return 0;
}
int tc_settime(posix_clock* pc, const timespec*) {
    of(pc)->sets++;
    return 0;
}
void tc_release(posix_clock* pc) { of(pc)->released++; }

constexpr int fd_clock(long fd) { return static_cast<int>((~fd << 3) | 3); }

}  // namespace

KTEST_SUITE(dynamic_posix_clocks) {
    static test_clock tc;
    tc = {};
    tc.pc.ops.clock_gettime = tc_gettime;
    tc.pc.ops.clock_settime = tc_settime;
    tc.pc.release = tc_release;
    dev_t dev = 0;
    KT_ASSERT(t, alloc_chrdev_region(&dev, 0, 1, "ktest-clock") == 0);
    KT_ASSERT(t, posix_clock_register(&tc.pc, dev) == 0);
    ignore_result(sys_unlink("/ktest-clock"));
    KT_ASSERT(t, sys_mknod("/ktest-clock", S_IFCHR | 0600, new_encode_dev(dev)) == 0);

    long ro = sys_open("/ktest-clock", O_RDONLY, 0);
    long rw = sys_open("/ktest-clock", O_RDWR, 0);
    KT_ASSERT(t, ro >= 0 && rw >= 0);
    timespec ts = {};
    KT_EXPECT_EQ(t, sys_clock_gettime(fd_clock(ro), &ts), 0);
    KT_EXPECT(t, ts.tv_sec == 7 && ts.tv_nsec == 9);
    KT_EXPECT_EQ(t, sys_clock_settime(fd_clock(ro), &ts), -EACCES);
    KT_EXPECT_EQ(t, sys_clock_settime(fd_clock(rw), &ts), 0);
    KT_EXPECT_EQ(t, tc.sets, 1);
    ts = {0, 1000};
    KT_EXPECT_EQ(t, sys_clock_nanosleep(fd_clock(rw), 0, &ts, nullptr), -EOPNOTSUPP);

    // What the driver left out: the write rule comes first, then the
    // calls' own answers.
    timex tx = {};
    int timer_id;
    char c;
    file* f = fget(static_cast<unsigned>(ro));
    KT_ASSERT(t, f);
    struct {
        long got, want;
    } const missing[] = {
        {sys_clock_adjtime(fd_clock(ro), &tx), -EACCES},
        {sys_clock_adjtime(fd_clock(rw), &tx), -EOPNOTSUPP},
        {sys_clock_getres(fd_clock(ro), &ts), -EOPNOTSUPP},
        {sys_timer_create(fd_clock(rw), nullptr, &timer_id), -EOPNOTSUPP},
        {sys_read(static_cast<unsigned>(ro), &c, 1), -EINVAL},
        {sys_ioctl(static_cast<unsigned>(ro), 0x1234, 0), -ENOTTY},
        {static_cast<long>(f->f_op->poll(f, nullptr)), 0},
        {f->f_op->fasync(-1, f, 0), 0},
    };
    for (const auto& m : missing) KT_EXPECT_EQ(t, m.got, m.want);

    // A descriptor of another kind of file, or none at all.
    long other = sys_open("/", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_clock_gettime(fd_clock(other), &ts), -EINVAL);
    ignore_result(sys_close(static_cast<unsigned>(other)));
    KT_EXPECT_EQ(t, sys_clock_gettime(fd_clock(other), &ts), -EINVAL);

    // Unregistered with files open: every call -ENODEV; the last close releases.
    ignore_result(sys_close(static_cast<unsigned>(rw)));
    posix_clock_unregister(&tc.pc);
    KT_EXPECT_EQ(t, sys_clock_gettime(fd_clock(ro), &ts), -ENODEV);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(ro), &c, 1), -ENODEV);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(ro), 0x1234, 0), -ENODEV);
    KT_EXPECT_EQ(t, f->f_op->fasync(-1, f, 0), -ENODEV);
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), static_cast<unsigned>(-ENODEV));  // the poller wakes
    fput(f);
    KT_EXPECT_EQ(t, tc.released, 0);
    ignore_result(sys_close(static_cast<unsigned>(ro)));
    KT_EXPECT_EQ(t, tc.released, 1);
    ignore_result(sys_unlink("/ktest-clock"));
    unregister_chrdev_region(dev, 1);
}

namespace {

int reg_getres(int, timespec* tp) {
    *tp = {0, 1000};
    return 0;
}
int reg_get(int, timespec* tp) {
    *tp = {42, 17};
    return 0;
}

}  // namespace

// A driver's clock under a free id answers the clock calls; an id past
// the table or a clock that cannot be read is not taken. (Id 15 stays
// registered for the rest of this boot: no test uses it otherwise.)
KTEST_SUITE(posix_clock_registered_id) {
    constexpr int free_id = 15;
    timespec ts;
    KT_EXPECT_EQ(t, sys_clock_gettime(free_id, &ts), -EINVAL);
    posix_clock_kind no_get = {};
    no_get.clock_getres = reg_getres;
    posix_timers_register_clock(free_id, &no_get);
    KT_EXPECT_EQ(t, sys_clock_gettime(free_id, &ts), -EINVAL);
    posix_clock_kind good = {};
    good.clock_getres = reg_getres;
    good.clock_get = reg_get;
    posix_timers_register_clock(16, &good);
    posix_timers_register_clock(free_id, &good);
    KT_EXPECT_EQ(t, sys_clock_gettime(free_id, &ts), 0);
    KT_EXPECT(t, ts.tv_sec == 42 && ts.tv_nsec == 17);
    KT_EXPECT_EQ(t, sys_clock_getres(free_id, &ts), 0);
    KT_EXPECT_EQ(t, ts.tv_nsec, 1000);
    // Not settable: it has no set.
    KT_EXPECT_EQ(t, sys_clock_settime(free_id, &ts), -EINVAL);
}
