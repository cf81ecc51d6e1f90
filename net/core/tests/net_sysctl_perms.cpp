// Who may read and write a network setting: the network administrator
// gets the owner's rights whatever its user, a member of group 0 the
// group's; others the row's own mode. Other settings keep the plain rule.
#include <net/net_namespace.h>
#include <ulvek/cred.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/sysctl.h>
#include <ulvek/syscalls.h>

#include "fs/tests/fixture.h"
#include "net/ipv4/tests/proc_read_fixture.h"

namespace {

int value_a, value_b;
ctl_table rows[] = {
    {.procname = "a", .data = &value_a, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "b", .data = &value_b, .maxlen = sizeof(int), .mode = 0640, .proc_handler = proc_dointvec},
    {},
};

// 0 when `path` opens with `flags` as the caller now is, else the error.
long try_open(const char* path, int flags) {
    long fd = sys_openat(AT_FDCWD, path, flags, 0);
    if (fd < 0) return fd;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return 0;
}

// Runs as uid 1000 with the given effective group, and CAP_NET_ADMIN alone
// when `net_admin`.
struct as_user {
    const cred* saved;
    as_user(kgid_t egid, bool net_admin) {
        cred* c = prepare_creds();
        c->uid = c->euid = c->fsuid = c->suid = 1000;
        c->gid = c->egid = c->fsgid = c->sgid = egid;
        c->cap_effective = {};
        if (net_admin) c->cap_effective.cap[0] = 1u << CAP_NET_ADMIN;
        saved = override_creds(c);
        put_cred(c);
    }
    ~as_user() { revert_creds(saved); }
};

}  // namespace

KTEST_SUITE(net_sysctl_permissions) {
    kernel_ds_scope ds;
    proc_read_fixture::mounted_proc proc("/pnetperm");
    KT_ASSERT(t, proc.ok);
    sysctl_header* h = register_net_sysctl(&init_net, "net/ktperm", rows);
    KT_ASSERT(t, h);
    constexpr const char* a = "/pnetperm/sys/net/ktperm/a";
    constexpr const char* b = "/pnetperm/sys/net/ktperm/b";
    static const struct {
        kgid_t egid;
        bool net_admin;
        long a_write, b_read, b_write;
    } cases[] = {
        {1000, false, -EACCES, -EACCES, -EACCES},  // a plain user: the rows' modes
        {1000, true, 0, 0, 0},                     // the network administrator: the owner's rights
        {0, false, -EACCES, 0, -EACCES},           // group 0: the group's rights
    };
    for (const auto& c : cases) {
        as_user who(c.egid, c.net_admin);
        const bool ok = KT_EXPECT_EQ(t, try_open(a, O_RDONLY), 0L) & KT_EXPECT_EQ(t, try_open(a, O_WRONLY), c.a_write) &
                        KT_EXPECT_EQ(t, try_open(b, O_RDONLY), c.b_read) &
                        KT_EXPECT_EQ(t, try_open(b, O_WRONLY), c.b_write);
        if (!ok) printk("  case: egid %u, net admin %d\n", c.egid, c.net_admin);
    }
    {
        // Outside net/ the administrator of the network is a plain user.
        as_user who(1000, true);
        KT_EXPECT_EQ(t, try_open("/pnetperm/sys/kernel/printk_delay", O_WRONLY), -EACCES);
    }
    unregister_net_sysctl_table(h);
}
