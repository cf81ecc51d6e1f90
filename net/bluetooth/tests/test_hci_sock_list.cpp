// /proc/net/hci lists the HCI sockets, as the other socket protocols of
// the family list theirs.
#include <net/bluetooth/bluetooth.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

KTEST_SUITE(hci_socket_listing) {
    kernel_ds_scope ds;
    sysfs_files proc("/kthcip", "proc");
    KT_ASSERT(t, proc.mounted());
    static char text[1024];
    KT_ASSERT(t, proc.read("net/hci", text, sizeof text) > 0);
    const char* header = "sk               RefCnt Rmem   Wmem   User   Inode  Parent\n";
    KT_EXPECT(t, strncmp(text, header, strlen(header)) == 0);
    const char* rows = text + strlen(header);
    KT_EXPECT_STREQ(t, rows, "");
    socket* sock = nullptr;
    KT_ASSERT(t, sock_create_kern(PF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI, &sock) == 0);
    KT_ASSERT(t, proc.read("net/hci", text, sizeof text) > 0);
    // One row now: the new socket.
    size_t lines = 0;
    for (const char* p = text; *p; ++p) lines += *p == '\n';
    KT_EXPECT_EQ(t, lines, 2u);
    // The list holds its own reference, so a listed socket is never freed
    // under a reader: the socket's and the list's.
    const char* row = strchr(rows, ' ');
    while (row && *row == ' ') ++row;
    KT_EXPECT(t, row && simple_strtol(row, nullptr, 10) == 2);
    sock_release(sock);
    KT_ASSERT(t, proc.read("net/hci", text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, header);
}
