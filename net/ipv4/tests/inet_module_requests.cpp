// A socket of an IPv4 type and protocol nobody registered asks for a
// module twice, by type and protocol and then by protocol alone, and fails
// when neither brings one.
#include <net/inet_common.h>
#include <net/sock.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/in.h>
#include <ulvek/errno.h>
#include <ulvek/kmod.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "fs/tests/fixture.h"

namespace {

constexpr char kStub[] =
    "#!/bin/sh\n"
    "echo \"$3\" >> /inetkm/asked\n"
    "exit 1\n";

}  // namespace

KTEST_SUITE(inet_socket_asks_for_a_module) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/inetkm", 0755));
    KT_ASSERT(t, write_file("/inetkm/modprobe", kStub) > 0);
    KT_ASSERT(t, sys_chmod("/inetkm/modprobe", 0755) == 0);
    char saved[KMOD_PATH_LEN];
    strlcpy(saved, modprobe_path, sizeof(saved));
    strlcpy(modprobe_path, "/inetkm/modprobe", sizeof(modprobe_path));
    socket* s = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_UDP, &s), -EPROTONOSUPPORT);
    strlcpy(modprobe_path, saved, sizeof(modprobe_path));
    char asked[128] = {};
    KT_EXPECT(t, read_file("/inetkm/asked", asked, sizeof(asked)) > 0);
    KT_EXPECT_STREQ(t, asked, "net-pf-2-proto-17-type-2\nnet-pf-2-proto-17\n");
    // A protocol that is there asks for nothing.
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    sock_release(s);
    ignore_result(sys_unlink("/inetkm/asked"));
    ignore_result(sys_unlink("/inetkm/modprobe"));
}
