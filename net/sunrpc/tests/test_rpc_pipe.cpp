// rpc_pipefs: the tree made at mount, the gssd probe, pipes read in pieces
// by several files, closing mid-message, upcalls waiting for a reader that
// never comes, a mount refused by a notifier, a cache's directory and a
// client's.
#include <net/net_namespace.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/rpc_pipe_fs.h>
#include <ulvek/sunrpc/stats.h>
#include <ulvek/sunrpc/xprt.h>
#include <uapi/asm/ioctls.h>

#include "fs/tests/fixture.h"
#include "net/ipv4/tests/ipv4_fixture.h"
#include "net/sunrpc/tests/udp_client.h"
#include "tests/kernel/sysfs-files.h"

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

struct test_msg {
    rpc_pipe_msg m;
    char text[32];
    int destroyed;
    int error;
    unsigned long when;  // jiffies at destruction
};

void test_destroy_msg(rpc_pipe_msg* m) {
    auto* t = container_of(m, test_msg, m);
    t->destroyed++;
    t->error = m->error;
    t->when = jiffies;
}

ssize_t test_downcall(file*, const char*, size_t len) { return static_cast<ssize_t>(len); }

constexpr rpc_pipe_ops test_pipe_ops = {
    .upcall = rpc_pipe_generic_upcall,
    .downcall = test_downcall,
    .destroy_msg = test_destroy_msg,
};

void fill(test_msg* t, const char* text) {
    *t = {};
    INIT_LIST_HEAD(&t->m.link);
    strlcpy(t->text, text, sizeof t->text);
    t->m.data = t->text;
    t->m.length = strlen(text);
}

long open_at(const char* path, int mode) { return sys_openat(AT_FDCWD, path, mode, 0); }
void close_fd(long fd) { ignore_result(sys_close(static_cast<unsigned>(fd))); }
long fionread(long fd, int* v) { return sys_ioctl(static_cast<unsigned>(fd), FIONREAD, reinterpret_cast<unsigned long>(v)); }

// A pipe made in the "nfs" directory of a mounted tree.
class test_pipe {
  public:
    test_pipe(int flags) {
        pipe_ = rpc_mkpipe_data(&test_pipe_ops, flags);
        if (IS_ERR(pipe_)) {
            pipe_ = nullptr;
            return;
        }
        super_block* sb = rpc_get_sb_net(&init_net);
        if (!sb) return;
        dentry* dir = rpc_d_lookup_sb(sb, "nfs");
        if (dir) {
            d_ = rpc_mkpipe_dentry(dir, "ktpipe", nullptr, pipe_);
            if (IS_ERR(d_)) d_ = nullptr;
            else pipe_->pipe_dentry = d_;
            dput(dir);
        }
        rpc_put_sb_net(&init_net);
    }
    ~test_pipe() {
        if (d_) ignore_result(rpc_unlink(d_));
        if (pipe_) rpc_destroy_pipe_data(pipe_);
    }
    bool ok() const { return d_ != nullptr; }
    rpc_pipe* pipe() { return pipe_; }
    dentry* d() { return d_; }
    void forget() { d_ = nullptr; }

  private:
    rpc_pipe* pipe_ = nullptr;
    dentry* d_ = nullptr;
};

KTEST_SUITE(pipefs_tree) {
    sysfs_files fs("/ktpipefs", "rpc_pipefs");
    KT_ASSERT(t, fs.mounted());
    static constexpr const char* dirs[] = {"lockd", "mount", "nfs", "portmap", "statd",
                                           "nfsd4_cb", "cache", "nfsd", "gssd", "gssd/clntXX"};
    for (const char* d : dirs) {
        char p[64];
        snprintf(p, sizeof p, "/ktpipefs/%s", d);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_stat64(p, &st), 0);
        KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFDIR | 0555));
    }
    char info[256];
    KT_EXPECT(t, fs.read("gssd/clntXX/info", info, sizeof info) > 0);
    char want[256];
    snprintf(want, sizeof want,
             "RPC server: %s\nservice: foo (1) version 0\naddress: 127.0.0.1\nprotocol: tcp\nport: 0\n",
             init_uts_ns.nodename);
    KT_EXPECT_STREQ(t, info, want);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/ktpipefs/gssd/clntXX/gssd", &st), 0);
    KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFIFO | 0600));

    // The probe pipe: a daemon holding it open is what "gssd runs" means;
    // writing to it is refused.
    KT_EXPECT(t, !gssd_running(&init_net));
    long fd = open_at("/ktpipefs/gssd/clntXX/gssd", O_RDWR);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, gssd_running(&init_net));
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), "x", 1), -EINVAL);
    char b[8];
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), b, sizeof b), 0);  // empty: at once
    int n = -1;
    KT_EXPECT_EQ(t, fionread(fd, &n), 0);
    KT_EXPECT_EQ(t, n, 0);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FIONBIO + 0x100, 0), -EINVAL);
    close_fd(fd);
    KT_EXPECT(t, !gssd_running(&init_net));

    // A second mount shows the same tree.
    sysfs_files again("/ktpipefs2", "rpc_pipefs");
    KT_ASSERT(t, again.mounted());
    user_stat64 st2;
    KT_EXPECT_EQ(t, sys_stat64("/ktpipefs/gssd/clntXX/info", &st), 0);
    KT_EXPECT_EQ(t, sys_stat64("/ktpipefs2/gssd/clntXX/info", &st2), 0);
    KT_EXPECT_EQ(t, st.st_ino, st2.st_ino);
}

KTEST_SUITE(pipe_messages) {
    sysfs_files fs("/ktpipefs", "rpc_pipefs");
    KT_ASSERT(t, fs.mounted());
    test_pipe tp(0);
    KT_ASSERT(t, tp.ok());
    rpc_pipe* pipe = tp.pipe();

    // No reader and no waiting: refused.
    test_msg m1;
    fill(&m1, "0123456789abcdefghijklmno");  // 25 bytes
    KT_EXPECT_EQ(t, rpc_queue_upcall(pipe, &m1.m), -EPIPE);

    long r1 = open_at("/ktpipefs/nfs/ktpipe", O_RDWR);
    long r2 = open_at("/ktpipefs/nfs/ktpipe", O_RDONLY);
    KT_ASSERT(t, r1 >= 0 && r2 >= 0);
    test_msg m2;
    fill(&m2, "second");
    KT_EXPECT_EQ(t, rpc_queue_upcall(pipe, &m1.m), 0);
    KT_EXPECT_EQ(t, rpc_queue_upcall(pipe, &m2.m), 0);
    int n = 0;
    KT_EXPECT_EQ(t, fionread(r1, &n), 0);
    KT_EXPECT_EQ(t, n, 31);
    char buf[32];
    // A read with no room reads nothing and loses nothing.
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r1), buf, 0), 0);
    KT_EXPECT_EQ(t, m1.destroyed, 0);
    // Each open file reads its own message, in pieces of its choosing.
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r1), buf, 10), 10);
    KT_EXPECT_EQ(t, memcmp(buf, "0123456789", 10), 0);
    KT_EXPECT_EQ(t, fionread(r1, &n), 0);
    KT_EXPECT_EQ(t, n, 6 + 15);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r2), buf, sizeof buf), 6);
    KT_EXPECT_EQ(t, memcmp(buf, "second", 6), 0);
    KT_EXPECT_EQ(t, m2.destroyed, 1);
    KT_EXPECT_EQ(t, m2.error, 0);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r1), buf, 10), 10);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r1), buf, 10), 5);
    KT_EXPECT_EQ(t, memcmp(buf, "klmno", 5), 0);
    KT_EXPECT_EQ(t, m1.destroyed, 1);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(r1), "answer", 6), 6);

    // Closing in the middle of a message fails it; the last reader's close
    // fails what is still queued.
    fill(&m1, "partly read");
    fill(&m2, "queued");
    KT_EXPECT_EQ(t, rpc_queue_upcall(pipe, &m1.m), 0);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r1), buf, 3), 3);
    KT_EXPECT_EQ(t, rpc_queue_upcall(pipe, &m2.m), 0);
    close_fd(r1);
    KT_EXPECT_EQ(t, m1.destroyed, 1);
    KT_EXPECT_EQ(t, m1.error, -EAGAIN);
    KT_EXPECT_EQ(t, m2.destroyed, 0);
    close_fd(r2);
    KT_EXPECT_EQ(t, m2.destroyed, 1);
    KT_EXPECT_EQ(t, m2.error, -EAGAIN);

    // Detached while open: the file stays open and sees errors.
    long r3 = open_at("/ktpipefs/nfs/ktpipe", O_RDWR);
    KT_ASSERT(t, r3 >= 0);
    fill(&m1, "lost");
    KT_EXPECT_EQ(t, rpc_queue_upcall(pipe, &m1.m), 0);
    dentry* d = tp.d();
    dget(d);
    KT_EXPECT_EQ(t, rpc_unlink(d), 0);
    tp.forget();
    KT_EXPECT_EQ(t, m1.error, -EPIPE);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(r3), buf, 4), -EPIPE);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(r3), "x", 1), -EPIPE);
    KT_EXPECT_EQ(t, fionread(r3, &n), -EPIPE);
    close_fd(r3);
    dput(d);
    KT_EXPECT_EQ(t, open_at("/ktpipefs/nfs/ktpipe", O_RDWR), -ENOENT);
}

KTEST_SUITE(upcalls_wait_for_open) {
    sysfs_files fs("/ktpipefs", "rpc_pipefs");
    KT_ASSERT(t, fs.mounted());
    test_pipe tp(PIPE_WAIT_FOR_OPEN);
    KT_ASSERT(t, tp.ok());
    // Nobody opens the pipe: both messages fail 30 s after the first was
    // queued, the second (queued 20 s later) at the same moment.
    test_msg a, b;
    fill(&a, "first");
    fill(&b, "second");
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, rpc_queue_upcall(tp.pipe(), &a.m), 0);
    schedule_timeout_uninterruptible(20 * HZ);
    KT_EXPECT_EQ(t, rpc_queue_upcall(tp.pipe(), &b.m), 0);
    schedule_timeout_uninterruptible(11 * HZ);
    KT_EXPECT_EQ(t, a.error, -ETIMEDOUT);
    KT_EXPECT_EQ(t, b.error, -ETIMEDOUT);
    KT_EXPECT_EQ(t, a.when, b.when);
    long waited = static_cast<long>(a.when - start);
    KT_EXPECT(t, waited >= 30 * HZ && waited < 31 * HZ);
}

// A component that refuses the mount.
int refuse(notifier*, unsigned long event, void*) { return event == RPC_PIPEFS_MOUNT ? -EBUSY : 0; }
notifier refuser = {refuse, nullptr, 0};

KTEST_SUITE(mount_refused_and_cache_dir) {
    KT_EXPECT_EQ(t, rpc_pipefs_notifier_register(&refuser), 0);
    KT_EXPECT_EQ(t, rpc_pipefs_notifier_register(&refuser), 0);  // once on the chain
    {
        sysfs_files fs("/ktpipefs", "rpc_pipefs");
        KT_EXPECT(t, !fs.mounted());
    }
    rpc_pipefs_notifier_unregister(&refuser);
    KT_EXPECT(t, rpc_get_sb_net(&init_net) == nullptr);

    sysfs_files fs("/ktpipefs", "rpc_pipefs");
    KT_ASSERT(t, fs.mounted());
    // The tree made by the refused mount is gone: this one is whole.
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/ktpipefs/gssd/clntXX/info", &st), 0);

    // A cache's directory holds its three files whatever the cache has.
    static constinit cache_detail cd = {.bucket_count = 4, .cache_name = "ktpipe.cache"};
    super_block* sb = rpc_get_sb_net(&init_net);
    KT_ASSERT(t, sb);
    dentry* cache_dir = rpc_d_lookup_sb(sb, "cache");
    rpc_put_sb_net(&init_net);
    KT_ASSERT(t, cache_dir);
    KT_EXPECT_EQ(t, sunrpc_cache_register_pipefs(cache_dir, "ktcache", 0555, &cd), 0);
    KT_EXPECT_EQ(t, sunrpc_cache_register_pipefs(cache_dir, "ktcache", 0555, &cd), -EEXIST);
    struct file_mode {
        const char* path;
        u32 mode;
    };
    static constexpr file_mode modes[] = {
        {"/ktpipefs/cache/ktcache", S_IFDIR | 0555},
        {"/ktpipefs/cache/ktcache/channel", S_IFREG | 0600},
        {"/ktpipefs/cache/ktcache/content", S_IFREG | 0400},
        {"/ktpipefs/cache/ktcache/flush", S_IFREG | 0600},
    };
    for (const auto& m : modes) {
        KT_EXPECT_EQ(t, sys_stat64(m.path, &st), 0);
        KT_EXPECT_EQ(t, st.st_mode, m.mode);
    }
    char buf[32];
    KT_EXPECT(t, fs.read("cache/ktcache/flush", buf, sizeof buf) > 0);
    sunrpc_cache_unregister_pipefs(&cd);
    KT_EXPECT_EQ(t, sys_stat64("/ktpipefs/cache/ktcache", &st), -ENOENT);
    dput(cache_dir);
}

}  // namespace

// A client's directory: its "info" file describes the client, and pipe
// objects on its list are made with the directory and removed with it.
namespace {

constinit rpc_proc_entry kt_procs[1] = {};
constinit rpc_version kt_v1 = {1, 1, kt_procs, nullptr};
constinit const rpc_version* const kt_versions[] = {nullptr, &kt_v1};
constinit rpc_program_stats kt_stats;
constinit rpc_program kt_prog = {"ktprog", 400200, 2, kt_versions, &kt_stats, nullptr};

constinit int objects_made;
constinit int objects_removed;
int obj_create(dentry*, rpc_pipe_dir_object*) {
    objects_made++;
    return 0;
}
void obj_destroy(dentry*, rpc_pipe_dir_object*) { objects_removed++; }
constexpr rpc_pipe_dir_object_ops obj_ops = {obj_create, obj_destroy};

KTEST_SUITE(client_dir) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    rpc_clnt* clnt = kt_udp_client(&kt_prog, "ktserver");
    KT_ASSERT(t, !IS_ERR(clnt));

    rpc_pipe_dir_object pdo;
    rpc_init_pipe_dir_object(&pdo, &obj_ops, nullptr);
    objects_made = objects_removed = 0;
    KT_EXPECT_EQ(t, rpc_add_pipe_dir_object(&init_net, &clnt->pipe_objects, &pdo), 0);
    KT_EXPECT_EQ(t, objects_made, 0);  // no directory yet

    {
        sysfs_files fs("/ktpipefs", "rpc_pipefs");
        KT_ASSERT(t, fs.mounted());
        super_block* sb = rpc_get_sb_net(&init_net);
        KT_ASSERT(t, sb);
        dentry* nfs = rpc_d_lookup_sb(sb, "nfs");
        dentry* d = nfs ? rpc_create_client_dir(nfs, "clnt0", clnt) : nullptr;
        rpc_put_sb_net(&init_net);
        KT_ASSERT(t, d && !IS_ERR(d));
        KT_EXPECT_EQ(t, objects_made, 1);
        char info[256];
        KT_EXPECT(t, fs.read("nfs/clnt0/info", info, sizeof info) > 0);
        KT_EXPECT_STREQ(t, info,
                        "RPC server: ktserver\nservice: ktprog (400200) version 1\naddress: 127.0.0.1\n"
                        "protocol: udp\nport: 9\n");
        KT_EXPECT_EQ(t, rpc_remove_client_dir(clnt), 0);
        KT_EXPECT_EQ(t, objects_removed, 1);
        KT_EXPECT_EQ(t, fs.read("nfs/clnt0/info", info, sizeof info), -ENOENT);
        KT_EXPECT_EQ(t, rpc_remove_client_dir(clnt), 0);  // no directory: nothing to do
        dput(nfs);
    }
    rpc_remove_pipe_dir_object(&init_net, &clnt->pipe_objects, &pdo);
    rpc_shutdown_client(clnt);
}

// A client made before rpc_pipefs is mounted gets its directory at the
// mount, loses it at the unmount, and gets it again at the next mount.
constinit rpc_program kt_dir_prog = {"ktdirprog", 400201, 2, kt_versions, &kt_stats, "nfs"};

KTEST_SUITE(client_dir_at_mount) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    KT_ASSERT(t, rpc_get_sb_net(&init_net) == nullptr);
    rpc_clnt* clnt = kt_udp_client(&kt_dir_prog, "ktearly");
    KT_ASSERT(t, !IS_ERR(clnt));
    KT_EXPECT(t, clnt->pipe_objects.dir_dentry == nullptr);
    char rel[40], info[256];
    for (int round = 0; round < 2; round++) {
        {
            sysfs_files fs("/ktpipefs", "rpc_pipefs");
            KT_ASSERT(t, fs.mounted());
            KT_ASSERT(t, clnt->pipe_objects.dir_dentry != nullptr);
            snprintf(rel, sizeof rel, "nfs/clnt%x/info", kt_client_dir_number(clnt));
            KT_EXPECT(t, fs.read(rel, info, sizeof info) > 0);
            KT_EXPECT(t, strstr(info, "RPC server: ktearly\nservice: ktdirprog (400201) version 1\n") == info);
        }
        KT_EXPECT(t, clnt->pipe_objects.dir_dentry == nullptr);
    }
    rpc_shutdown_client(clnt);
}

// Client directories are numbered from one counter across all programs, a
// name already taken is passed over, and a client that changes transport
// moves to a new directory.
KTEST_SUITE(client_dir_names) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    sysfs_files fs("/ktpipefs", "rpc_pipefs");
    KT_ASSERT(t, fs.mounted());
    rpc_clnt* squatter = kt_udp_client(&kt_prog, "ktsquat");
    rpc_clnt* a = kt_udp_client(&kt_dir_prog, "kta");
    KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(squatter));
    const unsigned na = kt_client_dir_number(a);
    KT_ASSERT(t, na != ~0u);
    // Take the next name by hand: the next client must pass over it.
    char name[16];
    snprintf(name, sizeof name, "clnt%x", na + 1);
    super_block* sb = rpc_get_sb_net(&init_net);
    KT_ASSERT(t, sb);
    dentry* nfs = rpc_d_lookup_sb(sb, "nfs");
    rpc_put_sb_net(&init_net);
    KT_ASSERT(t, nfs);
    dentry* taken = rpc_create_client_dir(nfs, name, squatter);
    dput(nfs);
    KT_ASSERT(t, taken && !IS_ERR(taken));
    rpc_clnt* b = kt_udp_client(&kt_dir_prog, "ktb");
    KT_ASSERT(t, !IS_ERR(b));
    KT_EXPECT_EQ(t, kt_client_dir_number(b), na + 2);

    // A new transport: the old directory goes, a new one is made.
    sockaddr_in sin = ipv4_fixture::sockaddr_of(0x7f000001, 9);
    xprt_create_args xargs = {};
    xargs.ident = XPRT_TRANSPORT_UDP;
    xargs.net_ns = &init_net;
    xargs.dstaddr = reinterpret_cast<sockaddr*>(&sin);
    xargs.addrlen = sizeof(sin);
    xargs.server_name = "ktb2";
    char old_rel[40], info[256];
    snprintf(old_rel, sizeof old_rel, "nfs/clnt%x/info", na + 2);
    KT_EXPECT_EQ(t, rpc_switch_client_transport(b, &xargs, b->timeout), 0);
    KT_EXPECT_EQ(t, fs.read(old_rel, info, sizeof info), -ENOENT);
    KT_EXPECT_EQ(t, kt_client_dir_number(b), na + 3);

    KT_EXPECT_EQ(t, rpc_remove_client_dir(squatter), 0);
    rpc_shutdown_client(b);
    rpc_shutdown_client(squatter);
    rpc_shutdown_client(a);
}

}  // namespace
