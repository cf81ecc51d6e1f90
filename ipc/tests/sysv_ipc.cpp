// System V IPC: identifiers and permissions through the ipc multiplexer,
// message queues (limits, type selection, hand-over to a waiting
// receiver, removal with sleepers) and semaphores (sleeping and waking,
// wait-for-zero, undo at exit, counts, removal), /proc/sysvipc.
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/signal.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/mount.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ipc.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/sem.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../util.h"
#include "fs/tests/tiny_elf.h"
#include "tests/kernel/hr_sleep.h"

extern "C" {
long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void* ptr, long fifth);
long sys_openat(int dfd, const char* filename, int flags, int mode);
long sys_write(unsigned int fd, const char* buf, size_t count);
long sys_read(unsigned int fd, char* buf, size_t count);
long sys_close(unsigned int fd);
long sys_mkdir(const char* pathname, u16 mode);
long sys_rmdir(const char* pathname);
long sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags, const void* data);
long sys_umount(const char* name, int flags);
}

namespace {

constexpr unsigned SEMOP = 1, SEMGET = 2, SEMCTL = 3, MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17;
constexpr int MSG_NOERROR = 0x1000;
constexpr short SEM_UNDO = 0x1000;

class kernel_ds_scope {
  public:
    kernel_ds_scope() : old_(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds_scope() { set_fs(old_); }

  private:
    mm_segment_t old_;
};

struct kmsg {
    s32 type;
    char text[64];
};

long msgget(int key, int flg) { return sys_ipc(MSGGET, key, static_cast<unsigned long>(flg), 0, nullptr, 0); }
long msgsnd(int id, s32 type, const char* text, size_t n, int flg) {
    kmsg m = {type, {}};
    memcpy(m.text, text, n < sizeof(m.text) ? n : sizeof(m.text));
    return sys_ipc(MSGSND, id, n, static_cast<unsigned long>(flg), &m, 0);
}
// The new calling convention (version 1): the type in the fifth argument.
long msgrcv(int id, kmsg* m, size_t n, long type, int flg) {
    return sys_ipc(MSGRCV | (1u << 16), id, n, static_cast<unsigned long>(flg), m, type);
}
long msgctl(int id, int cmd, void* buf) { return sys_ipc(MSGCTL, id, static_cast<unsigned long>(cmd), 0, buf, 0); }

struct ksembuf {
    u16 num;
    s16 op;
    s16 flg;
};
long semget(int key, int n, int flg) { return sys_ipc(SEMGET, key, static_cast<unsigned long>(n), static_cast<unsigned long>(flg), nullptr, 0); }
long semop(int id, ksembuf* ops, unsigned n) { return sys_ipc(SEMOP, id, n, 0, ops, 0); }
long semctl(int id, int num, int cmd, unsigned long arg) {
    u32 word = static_cast<u32>(arg);
    return sys_ipc(SEMCTL, id, static_cast<unsigned long>(num), static_cast<unsigned long>(cmd), &word, 0);
}

struct msqid64 {
    ipc64_perm perm;
    u32 stime, u1, rtime, u2, ctime, u3, cbytes, qnum, qbytes;
    s32 lspid, lrpid;
    u32 u4, u5;
};
struct msqid_old {
    ipc_perm perm;
    u32 first, last, stime, rtime, ctime, lcbytes, lqbytes;
    u16 cbytes, qnum, qbytes, pad;
    s32 lspid, lrpid;
};

// A helper thread running one IPC call and reporting its result.
struct call_job {
    long (*fn)(call_job*);
    int id;
    long result;
    kmsg msg;
    int tid;
    completion started, done;
};

int run_job(void* p) {
    auto* j = static_cast<call_job*>(p);
    set_fs(KERNEL_DS);
    j->tid = current->pid;
    complete(&j->started);
    j->result = j->fn(j);
    complete(&j->done);
    return 0;
}

void start_job(call_job* j, long (*fn)(call_job*), int id) {
    j->fn = fn;
    j->id = id;
    j->result = 12345;
    init_completion(&j->started);
    init_completion(&j->done);
    ignore_result(kthread_run(run_job, j, "ipc-job"));
    wait_for_completion(&j->started);
    // Let it reach its sleep.
    ktest_hr_sleep_ms(5);
}

long recv_type2(call_job* j) { return msgrcv(j->id, &j->msg, 64, 2, 0); }
long recv_small(call_job* j) { return msgrcv(j->id, &j->msg, 4, 0, 0); }
long send_one(call_job* j) { return msgsnd(j->id, 1, "", 0, 0); }
long sem_down0(call_job* j) {
    ksembuf op = {0, -1, 0};
    return semop(j->id, &op, 1);
}
long sem_down1(call_job* j) {
    ksembuf op = {1, -1, 0};
    return semop(j->id, &op, 1);
}
long sem_zero0(call_job* j) {
    ksembuf op = {0, 0, 0};
    return semop(j->id, &op, 1);
}
long sem_undo_and_exit(call_job* j) {
    ksembuf op = {0, -1, SEM_UNDO};
    return semop(j->id, &op, 1);
}

}  // namespace

KTEST_SUITE(msg_queues) {
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, sys_ipc(99, 0, 0, 0, nullptr, 0), -ENOSYS);
    KT_EXPECT_EQ(t, msgget(0x1234, 0), -ENOENT);
    int q = static_cast<int>(msgget(0x1234, IPC_CREAT | 0600));
    KT_ASSERT(t, q >= 0);
    KT_EXPECT_EQ(t, msgget(0x1234, 0), q);
    KT_EXPECT_EQ(t, msgget(0x1234, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
    KT_EXPECT_EQ(t, msgsnd(-1, 1, "x", 1, 0), -EINVAL);
    KT_EXPECT_EQ(t, msgsnd(q, 0, "x", 1, 0), -EINVAL);
    KT_EXPECT_EQ(t, msgsnd(q, 1, "x", 8193, 0), -EINVAL);

    // The lowest type not above 3, oldest first: the first 2.
    s32 types[] = {5, 2, 3, 2};
    const char* texts[] = {"five", "two-a", "three", "two-b"};
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, msgsnd(q, types[i], texts[i], strlen(texts[i]), 0), 0);
    kmsg m;
    KT_EXPECT_EQ(t, msgrcv(q, &m, 64, -3, 0), 5);
    KT_EXPECT(t, m.type == 2 && memcmp(m.text, "two-a", 5) == 0);
    KT_EXPECT_EQ(t, msgrcv(q, &m, 64, 5, 0x2000), 5);  // except 5: the oldest other type
    KT_EXPECT(t, m.type == 3);
    // Too long without MSG_NOERROR stays queued; with it, truncated.
    KT_EXPECT_EQ(t, msgrcv(q, &m, 2, 5, 0), -E2BIG);
    KT_EXPECT_EQ(t, msgrcv(q, &m, 2, 5, MSG_NOERROR), 2);
    KT_EXPECT(t, memcmp(m.text, "fi", 2) == 0);
    KT_EXPECT_EQ(t, msgrcv(q, &m, 64, 7, IPC_NOWAIT), -ENOMSG);
    KT_EXPECT_EQ(t, msgrcv(q, &m, 64, 0, 0x4000), -EINVAL);

    // qbytes bounds the number of messages too, even empty ones.
    msqid64 ds64;
    KT_EXPECT_EQ(t, msgctl(q, IPC_STAT | IPC_64, &ds64), 0);
    KT_EXPECT(t, ds64.qnum == 1 && ds64.cbytes == 5 && ds64.qbytes == 16384 && ds64.perm.mode == 0600);
    ds64.qbytes = 10;
    KT_EXPECT_EQ(t, msgctl(q, IPC_SET | IPC_64, &ds64), 0);
    KT_EXPECT_EQ(t, msgrcv(q, &m, 64, 0, 0), 5);
    for (int i = 0; i < 10; i++) KT_EXPECT_EQ(t, msgsnd(q, 1, "", 0, IPC_NOWAIT), 0);
    KT_EXPECT_EQ(t, msgsnd(q, 1, "", 0, IPC_NOWAIT), -EAGAIN);
    // A blocked sender wakes when a receiver makes room.
    call_job sender;
    start_job(&sender, send_one, q);
    KT_EXPECT_EQ(t, sender.result, 12345);
    KT_EXPECT_EQ(t, msgrcv(q, &m, 64, 0, 0), 0);
    wait_for_completion(&sender.done);
    KT_EXPECT_EQ(t, sender.result, 0);
    for (int i = 0; i < 10; i++) KT_EXPECT_EQ(t, msgrcv(q, &m, 64, 0, IPC_NOWAIT), 0);

    // A sender finding a receiver waiting for its type hands the message
    // over: never counted in the queue; a too-small receiver gets E2BIG.
    ds64.qbytes = 16384;
    KT_EXPECT_EQ(t, msgctl(q, IPC_SET | IPC_64, &ds64), 0);
    call_job small, r2;
    start_job(&small, recv_small, q);
    start_job(&r2, recv_type2, q);
    KT_EXPECT_EQ(t, msgsnd(q, 2, "handed", 6, 0), 0);
    wait_for_completion(&small.done);
    wait_for_completion(&r2.done);
    KT_EXPECT_EQ(t, small.result, -E2BIG);
    KT_EXPECT_EQ(t, r2.result, 6);
    KT_EXPECT(t, memcmp(r2.msg.text, "handed", 6) == 0);
    KT_EXPECT_EQ(t, msgctl(q, IPC_STAT | IPC_64, &ds64), 0);
    KT_EXPECT(t, ds64.qnum == 0 && ds64.lrpid == r2.tid);

    // The old layout caps 16-bit counters and keeps the 32-bit one true.
    ds64.qbytes = 70000;
    KT_EXPECT_EQ(t, msgctl(q, IPC_SET | IPC_64, &ds64), 0);
    char* big = static_cast<char*>(kmalloc(8196, GFP_KERNEL));
    KT_ASSERT(t, big);
    memset(big, 'b', 8196);
    *reinterpret_cast<s32*>(big) = 9;
    for (int i = 0; i < 8; i++) KT_EXPECT_EQ(t, sys_ipc(MSGSND, q, 8192, 0, big, 0), 0);
    msqid_old old;
    KT_EXPECT_EQ(t, msgctl(q, IPC_STAT, &old), 0);
    KT_EXPECT(t, old.cbytes == 65535 && old.lcbytes == 65536 && old.qnum == 8 && old.qbytes == 65535 &&
                     old.lqbytes == 70000);
    // Multi-page messages come back whole.
    KT_EXPECT_EQ(t, sys_ipc(MSGRCV | (1u << 16), q, 8192, 0, big, 0), 8192);
    KT_EXPECT(t, big[4] == 'b' && big[8195] == 'b');
    kfree(big);

    // /proc/sysvipc/msg lists it; removal wakes a sleeping receiver with EIDRM.
    char* text = static_cast<char*>(kmalloc(2048, GFP_KERNEL));
    ignore_result(sys_mkdir("/procipc", 0755));
    KT_ASSERT(t, sys_mount("proc", "/procipc", "proc", 0, nullptr) == 0);
    long fd = sys_openat(AT_FDCWD, "/procipc/sysvipc/msg", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0 && text);
    long n = sys_read(static_cast<unsigned>(fd), text, 2047);
    text[n > 0 ? n : 0] = 0;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(sys_umount("/procipc", MNT_DETACH));
    ignore_result(sys_rmdir("/procipc"));
    KT_EXPECT(t, strncmp(text, "       key      msqid perms      cbytes", 39) == 0);
    char row[64];
    snprintf(row, sizeof(row), "%10d %10d   600       57344          7", 0x1234, q);
    KT_EXPECT(t, strstr(text, row) != nullptr);
    kfree(text);
    call_job waiter;
    start_job(&waiter, recv_type2, q);
    KT_EXPECT_EQ(t, msgctl(q, IPC_RMID, nullptr), 0);
    wait_for_completion(&waiter.done);
    KT_EXPECT_EQ(t, waiter.result, -EIDRM);
    // The slot is reused with the next sequence number: the old id is stale.
    int q2 = static_cast<int>(msgget(IPC_PRIVATE, 0600));
    KT_EXPECT_EQ(t, q2, q + IPCMNI);
    KT_EXPECT_EQ(t, msgsnd(q, 1, "x", 1, 0), -EIDRM);
    KT_EXPECT_EQ(t, msgctl(-5, IPC_STAT, &ds64), -EINVAL);
    KT_EXPECT_EQ(t, msgctl(q2, IPC_RMID, nullptr), 0);
}

KTEST_SUITE(sem_sets) {
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, semget(IPC_PRIVATE, 32001, 0600), -EINVAL);
    KT_EXPECT_EQ(t, semget(IPC_PRIVATE, 0, 0600), -EINVAL);
    int s = static_cast<int>(semget(0x5e5, 3, IPC_CREAT | 0600));
    KT_ASSERT(t, s >= 0);
    KT_EXPECT_EQ(t, semget(0x5e5, 4, 0), -EINVAL);  // smaller than asked
    KT_EXPECT_EQ(t, semget(0x5e5, 2, 0), s);
    ksembuf op = {3, 1, 0};
    KT_EXPECT_EQ(t, semop(s, &op, 1), -EFBIG);
    KT_EXPECT_EQ(t, semop(s, &op, 0), -EINVAL);
    op = {0, -1, IPC_NOWAIT};
    KT_EXPECT_EQ(t, semop(s, &op, 1), -EAGAIN);
    op = {0, 32767, 0};
    KT_EXPECT_EQ(t, semop(s, &op, 1), 0);
    op = {0, 1, 0};
    KT_EXPECT_EQ(t, semop(s, &op, 1), -ERANGE);
    KT_EXPECT_EQ(t, semctl(s, 0, SETVAL, 32768), -ERANGE);
    KT_EXPECT_EQ(t, semctl(s, 0, SETVAL, 0), 0);

    // Two sleepers on semaphore 0, one on 1: raising 1 wakes only its own.
    call_job a, b, c;
    start_job(&a, sem_down0, s);
    start_job(&b, sem_down0, s);
    start_job(&c, sem_down1, s);
    KT_EXPECT_EQ(t, semctl(s, 0, GETNCNT, 0), 2);
    KT_EXPECT_EQ(t, semctl(s, 1, GETNCNT, 0), 1);
    op = {1, 1, 0};
    KT_EXPECT_EQ(t, semop(s, &op, 1), 0);
    wait_for_completion(&c.done);
    KT_EXPECT_EQ(t, c.result, 0);
    KT_EXPECT(t, a.result == 12345 && b.result == 12345);
    KT_EXPECT_EQ(t, semctl(s, 1, GETPID, 0), c.tid);
    // All-or-nothing: [0:+1, 2:-1] blocks on 2 and changes nothing.
    ksembuf two[2] = {{0, 1, 0}, {2, -1, IPC_NOWAIT}};
    KT_EXPECT_EQ(t, semop(s, two, 2), -EAGAIN);
    KT_EXPECT_EQ(t, semctl(s, 0, GETVAL, 0), 0);
    // Raising 0 by two completes both sleepers in order.
    op = {0, 2, 0};
    KT_EXPECT_EQ(t, semop(s, &op, 1), 0);
    wait_for_completion(&a.done);
    wait_for_completion(&b.done);
    KT_EXPECT(t, a.result == 0 && b.result == 0);

    // Wait-for-zero completes when the value reaches 0.
    KT_EXPECT_EQ(t, semctl(s, 0, SETVAL, 1), 0);
    call_job z;
    start_job(&z, sem_zero0, s);
    KT_EXPECT_EQ(t, semctl(s, 0, GETZCNT, 0), 1);
    op = {0, -1, 0};
    KT_EXPECT_EQ(t, semop(s, &op, 1), 0);
    wait_for_completion(&z.done);
    KT_EXPECT_EQ(t, z.result, 0);

    // Undo: a thread taking one with SEM_UNDO gives it back when it exits.
    KT_EXPECT_EQ(t, semctl(s, 0, SETVAL, 5), 0);
    call_job u;
    start_job(&u, sem_undo_and_exit, s);
    wait_for_completion(&u.done);
    KT_EXPECT_EQ(t, u.result, 0);
    for (int i = 0; i < 100 && semctl(s, 0, GETVAL, 0) != 5; i++) ktest_hr_sleep_ms(1);
    KT_EXPECT_EQ(t, semctl(s, 0, GETVAL, 0), 5);

    u16 vals[3] = {7, 0, 32768};
    KT_EXPECT_EQ(t, semctl(s, 0, SETALL, reinterpret_cast<unsigned long>(vals)), -ERANGE);
    vals[2] = 9;
    KT_EXPECT_EQ(t, semctl(s, 0, SETALL, reinterpret_cast<unsigned long>(vals)), 0);
    u16 got[3] = {};
    KT_EXPECT_EQ(t, semctl(s, 0, GETALL, reinterpret_cast<unsigned long>(got)), 0);
    KT_EXPECT(t, got[0] == 7 && got[1] == 0 && got[2] == 9);

    // Removal fails a sleeper with EIDRM.
    call_job d;
    start_job(&d, sem_down1, s);
    KT_EXPECT_EQ(t, semctl(s, 0, IPC_RMID, 0), 0);
    wait_for_completion(&d.done);
    KT_EXPECT_EQ(t, d.result, -EIDRM);
    KT_EXPECT_EQ(t, semctl(s, 0, GETVAL, 0), -EINVAL);
}

namespace {

constexpr unsigned SHMGET = 23, SHMCTL = 24;
constexpr int SHM_LOCK = 11, SHM_INFO = 14;

long shmget(int key, size_t size, int flg) { return sys_ipc(SHMGET, key, size, static_cast<unsigned long>(flg), nullptr, 0); }
long shmctl(int id, int cmd, void* buf) { return sys_ipc(SHMCTL, id, static_cast<unsigned long>(cmd), 0, buf, 0); }

struct shmid64 {
    ipc64_perm perm;
    u32 segsz, atime, dtime, ctime;
    s32 cpid, lpid;
    u32 nattch, u1, u2;
};
struct kshm_info {
    s32 used_ids;
    u32 shm_tot, shm_rss, shm_swp, a, b;
};

long make_segment(call_job*) { return shmget(0x5a5a, 100, IPC_CREAT | 0600); }

}  // namespace

KTEST_SUITE(shm_segments) {
    kernel_ds_scope ds;
    kshm_info info;
    KT_ASSERT(t, shmctl(0, SHM_INFO, &info) >= 0);
    u32 pages_before = info.shm_tot;
    KT_EXPECT_EQ(t, shmget(IPC_PRIVATE, 0, 0600), -EINVAL);
    KT_EXPECT_EQ(t, shmget(IPC_PRIVATE, 100, 0600 | 04000), -EINVAL);
    int s = static_cast<int>(shmget(0x5e6, 1, IPC_CREAT | 0600));
    KT_ASSERT(t, s >= 0);
    KT_EXPECT_EQ(t, shmget(0x5e6, 2, 0), -EINVAL);
    // A segment larger than RAM and swap is an obvious overcommit unless
    // it asks for no reserve.
    KT_EXPECT_EQ(t, shmget(IPC_PRIVATE, 1UL << 30, 0600), -ENOMEM);
    long big = shmget(IPC_PRIVATE, 1UL << 30, 0600 | 010000);
    KT_EXPECT(t, big >= 0);
    if (big >= 0) KT_EXPECT_EQ(t, shmctl(static_cast<int>(big), IPC_RMID, nullptr), 0);
    KT_EXPECT_EQ(t, shmget(0x5e6, 1, 0), s);
    KT_ASSERT(t, shmctl(0, SHM_INFO, &info) >= 0);
    KT_EXPECT_EQ(t, info.shm_tot, pages_before + 1);  // one byte takes a page
    shmid64 d;
    KT_EXPECT_EQ(t, shmctl(s, IPC_STAT | IPC_64, &d), 0);
    KT_EXPECT(t, d.segsz == 1 && d.cpid == current->tgid && d.nattch == 0 && d.perm.mode == 0600);
    // Kind flags in the mode survive IPC_SET.
    KT_EXPECT_EQ(t, shmctl(s, SHM_LOCK, nullptr), 0);
    d.perm.mode = 0640;
    KT_EXPECT_EQ(t, shmctl(s, IPC_SET | IPC_64, &d), 0);
    KT_EXPECT_EQ(t, shmctl(s, IPC_STAT | IPC_64, &d), 0);
    KT_EXPECT_EQ(t, d.perm.mode, 02640u);
    KT_EXPECT_EQ(t, shmctl(s, IPC_RMID, nullptr), 0);
    KT_EXPECT_EQ(t, shmctl(s, IPC_STAT | IPC_64, &d), -EINVAL);
    KT_ASSERT(t, shmctl(0, SHM_INFO, &info) >= 0);
    KT_EXPECT_EQ(t, info.shm_tot, pages_before);

    // A segment whose creator exited stays, orphaned, until a forced sweep.
    call_job maker;
    start_job(&maker, make_segment, 0);
    wait_for_completion(&maker.done);
    int orphan = static_cast<int>(maker.result);
    KT_ASSERT(t, orphan >= 0);
    // Let the maker exit, which orphans the segment.
    ktest_hr_sleep_ms(10);
    KT_EXPECT_EQ(t, shmget(0x5a5a, 100, 0), orphan);
    // Through kernel.shm_rmid_forced: reading it while it is 1 destroys
    // nothing (any reader could otherwise sweep); writing 1 sweeps.
    ignore_result(sys_mkdir("/ipc-proc", 0755));
    KT_ASSERT(t, sys_mount("proc", "/ipc-proc", "proc", 0, nullptr) == 0);
    const char* knob = "/ipc-proc/sys/kernel/shm_rmid_forced";
    init_ipc_ns.shm_rmid_forced = 1;
    char text[8] = {};
    long fd = sys_open(knob, O_RDONLY, 0);
    KT_EXPECT_EQ(t, fd >= 0 ? sys_read(static_cast<unsigned>(fd), text, sizeof text) : fd, 2);
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, shmget(0x5a5a, 100, 0), orphan);
    fd = sys_open(knob, O_WRONLY, 0);
    KT_EXPECT_EQ(t, fd >= 0 ? sys_write(static_cast<unsigned>(fd), "1\n", 2) : fd, 2);
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    init_ipc_ns.shm_rmid_forced = 0;
    KT_EXPECT_EQ(t, shmget(0x5a5a, 100, 0), -ENOENT);
    ignore_result(sys_umount("/ipc-proc", MNT_DETACH));
    ignore_result(sys_rmdir("/ipc-proc"));
}

// A program attaches one segment twice, writes through the first mapping
// and exits with what the second one reads: both map the same pages.
namespace {

constexpr u32 kShmKey = 0x5348;
// shmget(kShmKey, 4096, IPC_CREAT | 0600); shmat twice, the addresses
// stored at 0x400200 and 0x400204; store 0x5a through the first, exit with
// the word read through the second (1 on any failure).
constexpr u32 kShmProgram[] = {
    0x24021015,  // li v0,4117
    0x24040017,  // li a0,23
    0x24055348,  // li a1,21320
    0x24061000,  // li a2,4096
    0x24070380,  // li a3,896
    0x0000000c,  // syscall
    0x14e00020,  // bnez a3,9c <fail>
    0x00000000,  // nop
    0x00408025,  // move s0,v0
    0x24021015,  // li v0,4117
    0x24040015,  // li a0,21
    0x02002825,  // move a1,s0
    0x24060000,  // li a2,0
    0x3c070040,  // lui a3,0x40
    0x34e70200,  // ori a3,a3,0x200
    0xafa00010,  // sw zero,16(sp)
    0x0000000c,  // syscall
    0x14e00015,  // bnez a3,9c <fail>
    0x00000000,  // nop
    0x24021015,  // li v0,4117
    0x24040015,  // li a0,21
    0x02002825,  // move a1,s0
    0x24060000,  // li a2,0
    0x3c070040,  // lui a3,0x40
    0x34e70204,  // ori a3,a3,0x204
    0xafa00010,  // sw zero,16(sp)
    0x0000000c,  // syscall
    0x14e0000b,  // bnez a3,9c <fail>
    0x00000000,  // nop
    0x3c090040,  // lui t1,0x40
    0x8d280200,  // lw t0,512(t1)
    0x8d2a0204,  // lw t2,516(t1)
    0x110a0006,  // beq t0,t2,9c <fail>
    0x00000000,  // nop
    0x240b005a,  // li t3,90
    0xad0b0000,  // sw t3,0(t0)
    0x8d440000,  // lw a0,0(t2)
    0x24020fa1,  // li v0,4001
    0x0000000c,  // syscall
    0x24040001,  // li a0,1
    0x24020fa1,  // li v0,4001
    0x0000000c,  // syscall
    0x0000000d,  // break
};

int shm_child(void*) {
    const char* const argv[] = {"shm", nullptr};
    int r = do_execve(getname_kernel("/z/shm"), argv, nullptr);
    if (r == 0) return 0;
    do_exit((-r) << 8);
}

}  // namespace

KTEST_SUITE(shm_attach_from_a_program) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/z", 0755));
    auto prog = make_tiny_elf(kShmProgram, 0x240 - sizeof(tiny_elf<sizeof kShmProgram / 4>));
    long fd = sys_openat(AT_FDCWD, "/z/shm", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), reinterpret_cast<const char*>(&prog), sizeof prog),
                 static_cast<long>(sizeof prog));
    ignore_result(sys_close(static_cast<unsigned>(fd)));

    int pid = kernel_thread(shm_child, nullptr, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0x5a << 8);

    // Both attachments went away with the program; the segment stays.
    int s = static_cast<int>(shmget(kShmKey, 4096, 0));
    KT_ASSERT(t, s >= 0);
    shmid64 d;
    KT_EXPECT_EQ(t, shmctl(s, IPC_STAT | IPC_64, &d), 0);
    KT_EXPECT(t, d.segsz == 4096 && d.cpid == pid && d.lpid == pid && d.nattch == 0);
    KT_EXPECT_EQ(t, shmctl(s, IPC_RMID, nullptr), 0);
}
