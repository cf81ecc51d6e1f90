// Option text and device names as a mount program sends them: what the
// parser accepts, and what completing the mount makes of host and path.
#include <asm/uaccess.h>
#include <uapi/ulvek/in.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fs/nfs/internal.h"

using namespace nfs;

namespace {

struct mount_case {
    const char* options;
    const char* dev;   // null: only the parse is checked
    int parsed;        // what the parser returns
    int completed;     // what completing returns
    const char* host;  // on success
    const char* path;
};

constexpr mount_case mount_cases[] = {
    {"vers=3,addr=192.0.2.1", "srv:/export", 1, 0, "srv", "/export"},
    {"proto=tcp6,addr=2001:db8::1", "[2001:db8::1]:/export", 1, 0, "2001:db8::1", "/export"},
    {"proto=udp6,addr=::", "[::]:/x", 1, -EINVAL, nullptr, nullptr},
    {"addr=0.0.0.0", "h:/x", 1, -EINVAL, nullptr, nullptr},
    {"addr=192.0.2.1", "host1,host2:/x", 1, 0, "host1", "/x"},
    {"addr=192.0.2.1", "host", 1, -EINVAL, nullptr, nullptr},
    {"addr=192.0.2.1", "[fe80::1/x", 1, -EINVAL, nullptr, nullptr},
    {"proto=tcp6,addr=192.0.2.1", nullptr, 0, 0, nullptr, nullptr},
    {"proto=tcp", nullptr, 0, 0, nullptr, nullptr},
    {"vers=3,minorversion=1,addr=192.0.2.1", nullptr, 0, 0, nullptr, nullptr},
    {"v3,addr=192.0.2.1", nullptr, 1, 0, nullptr, nullptr},
    {"foo,addr=192.0.2.1", nullptr, 0, 0, nullptr, nullptr},
    {"sloppy,foo,bg,intr,retry=2,addr=192.0.2.1", nullptr, 1, 0, nullptr, nullptr},
    {"timeo=0", nullptr, 0, 0, nullptr, nullptr},
    {"port=70000", nullptr, 0, 0, nullptr, nullptr},
    {"mountvers=4", nullptr, 0, 0, nullptr, nullptr},
    {"minorversion=3", nullptr, 0, 0, nullptr, nullptr},
    {"mountproto=rdma", nullptr, 0, 0, nullptr, nullptr},
    {"sec=foo", nullptr, 0, 0, nullptr, nullptr},
};

}  // namespace

KTEST_SUITE(nfs_mount_option_text) {
    for (const mount_case& c : mount_cases) {
        auto* p = static_cast<nfs_parsed_mount*>(kzalloc(sizeof(nfs_parsed_mount), GFP_KERNEL));
        KT_ASSERT(t, p);
        nfs_default_mount(p);
        p->version = 3;
        char text[96];
        strlcpy(text, c.options, sizeof(text));
        const int parsed = nfs_parse_mount_options(text, p);
        int completed = 0;
        if (parsed && c.dev) completed = nfs_complete_mount(p, c.dev);
        bool ok = parsed == c.parsed && completed == c.completed;
        if (ok && c.host)
            ok = p->server_part.hostname && !strcmp(p->server_part.hostname, c.host) &&
                 p->server_part.export_path && !strcmp(p->server_part.export_path, c.path);
        if (!ok) pr_info("nfs_mount_option_text: \"%s\" %s: parse %d, complete %d\n", c.options,
                         c.dev ? c.dev : "-", parsed, completed);
        KT_EXPECT(t, ok);
        nfs_free_parsed(p);
        kfree(p);
    }
    // Repeated flavours are kept once, in the order first named.
    nfs_parsed_mount p = {};
    nfs_default_mount(&p);
    char sec[] = "sec=krb5:krb5i:krb5";
    KT_EXPECT(t, nfs_parse_mount_options(sec, &p));
    KT_EXPECT(t, p.auth_info.flavor_len == 2 && p.auth_info.flavors[0] == 390003 &&
                     p.auth_info.flavors[1] == 390004);
    nfs_free_parsed(&p);
}

// A mount's retransmission policy from "timeo=" (tenths of a second, 0
// for none) and "retrans=" by transport, and the transfer-size rule.
KTEST_SUITE(nfs_timeouts_and_block_sizes) {
    struct timeout_case {
        int proto;
        u32 timeo, retrans;
        unsigned long initial, max;
        unsigned retries;
        u8 exponential;
    };
    static constexpr timeout_case timeouts[] = {
        {XPRT_TRANSPORT_TCP, 0, 0, 60000, 180000, 2, 0},
        {XPRT_TRANSPORT_TCP, 7000, 1, 600000, 600000, 1, 0},
        {XPRT_TRANSPORT_TCP, 10, 4, 1000, 5000, 4, 0},
        {XPRT_TRANSPORT_UDP, 0, 0, 1100, 60000, 3, 1},
        {XPRT_TRANSPORT_UDP, 900, 5, 60000, 60000, 5, 1},
    };
    for (const timeout_case& c : timeouts) {
        rpc_retrans_policy to = {};
        nfs_init_timeout_values(&to, c.proto, c.timeo, c.retrans);
        const bool ok = to.initial_timeout == c.initial && to.max_timeout == c.max && to.retry_count == c.retries &&
                        to.exponential == c.exponential &&
                        (c.proto == XPRT_TRANSPORT_UDP || to.increment == c.initial);
        if (!ok) pr_info("nfs timeouts: proto %d timeo %u retrans %u: %lu %lu %u\n", c.proto, c.timeo, c.retrans,
                         to.initial_timeout, to.max_timeout, to.retry_count);
        KT_EXPECT(t, ok);
    }
    static constexpr u32 sizes[][2] = {{0, 4096},       {1000, 4096},        {1024, 1024},       {5000, 4096},
                                       {32768, 32768}, {2000000, 1048576}, {0xffffffff, 1048576}};
    for (const auto& s : sizes) KT_EXPECT_EQ(t, nfs_block_size(s[0]), s[1]);
}

namespace {

u32 uptr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Binary mount records: which data is one, the "nfs4" type's record (its
// strings and address in the mount program's memory, their limits and
// refusals), and a flavour fixed in a record too old to carry one.
KTEST_SUITE(nfs_binary_mount_records) {
    struct kind_case {
        u32 first, version;
        bool record;
    };
    static constexpr kind_case kinds[] = {{1, 4, true}, {2, 4, false}, {1, 3, true}, {6, 3, true}, {7, 3, false}};
    for (const kind_case& k : kinds) KT_EXPECT_EQ(t, nfs_is_mount_record(&k.first, k.version), k.record);
    char text[] = "vers=4.1,addr=192.0.2.1";
    KT_EXPECT(t, !nfs_is_mount_record(text, 4));

    const mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);  // kernel buffers stand in for the mount program's memory
    static sockaddr_in addr;
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(2049);
    addr.sin_addr.s_addr = htonl(0xc0000201);
    static char host[] = "srv", path[] = "/export", client[] = "192.0.2.9";
    static u32 flavour = 390004;
    // Words: version, flags, rsize .. acdirmax, then (length, pointer) of
    // the client address, path and host name, the address length and
    // pointer, transport, flavour count and pointer.
    auto fill = [&](u32* w) {
        const u32 base[21] = {1,          0xffff,   8192,          8192, 600, 2, 3, 60, 30, 60,
                              9,          uptr(client), 7,         uptr(path), 3, uptr(host), sizeof addr,
                              uptr(&addr), XPRT_TRANSPORT_TCP, 1, uptr(&flavour)};
        memcpy(w, base, sizeof base);
    };
    struct record_case {
        u32 word, value;
        int result;
    };
    static constexpr record_case cases[] = {
        {0, 1, 0},       {18, 99, 0},  {18, XPRT_TRANSPORT_UDP, -EINVAL}, {16, 0, -EINVAL}, {16, 129, -EINVAL},
        {19, 2, -EINVAL}, {14, 256, -ENAMETOOLONG}, {10, 17, -ENAMETOOLONG}, {15, 0x10, -EFAULT},
        {20, 0x10, -EFAULT}, {19, 0, 0},
    };
    for (const record_case& c : cases) {
        u32 w[21];
        fill(w);
        w[c.word] = c.value;
        nfs_parsed_mount p;
        nfs_default_mount(&p);
        p.version = 4;
        const int err = nfs4_read_mount_record(w, &p);
        bool ok = err == c.result;
        if (ok && !err)
            ok = !strcmp(p.server_part.hostname, "srv") && !strcmp(p.server_part.export_path, "/export") &&
                 !strcmp(p.client_address, "192.0.2.9") && p.server_part.port == 2049 &&
                 p.server_part.addrlen == sizeof addr && p.flags == 0x9033 && p.rsize == 8192 && p.timeo == 600 &&
                 p.server_part.transport == XPRT_TRANSPORT_TCP &&
                 p.selected_flavour == (c.word == 19 ? RPC_AUTH_UNIX : 390004u);
        if (!ok) pr_info("nfs4 binary record: word %u = %u: %d\n", c.word, c.value, err);
        KT_EXPECT(t, ok);
        nfs_free_parsed(&p);
    }
    set_fs(old);

    // A record of version 3 has no flavour field: one it says is fixed is refused.
    static u8 page[1024];
    memset(page, 0, sizeof page);
    const u32 v3[] = {3, 0};
    memcpy(page, v3, sizeof v3);
    memcpy(page + 76, &addr, sizeof addr);
    page[92] = 'h';
    static nfs_fh fh;
    static constexpr u32 v3_flags[] = {0, MF_SECFLAVOUR};
    for (u32 flags : v3_flags) {
        memcpy(page + 40, &flags, 4);
        nfs_parsed_mount p;
        nfs_default_mount(&p);
        const int err = nfs_read_mount_record(page, &p, &fh);
        KT_EXPECT_EQ(t, err, flags ? -EINVAL : 0);
        if (!err) KT_EXPECT(t, (p.flags & MF_SECFLAVOUR) && p.selected_flavour == RPC_AUTH_UNIX && p.version == 2);
        nfs_free_parsed(&p);
    }
}
