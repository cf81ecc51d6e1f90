// Extended attributes on UBIFS: the name-space and flag errors, the host's
// accounted size, listing with exact and short buffers, trusted names
// hidden from an unprivileged lister, removal, and everything read back
// after the journal is replayed at the next mount and after a commit; a
// host deleted with its attributes leaves a consistent index; a host whose
// recorded name total falls short of its entries cannot be listed.
#include <ulvek/crc32.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/file.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/xattr.h>

#include "ubifs_mount_fixture.h"

extern "C" long sys_setxattr(const char* pathname, const char* name, const void* value, size_t size, int flags);
extern "C" long sys_getxattr(const char* pathname, const char* name, void* value, size_t size);
extern "C" long sys_listxattr(const char* pathname, char* list, size_t size);
extern "C" long sys_removexattr(const char* pathname, const char* name);

namespace {

struct attr {
    const char* name;
    long len;
    u32 seed;
};

// What the host holds after the changes; listing walks the names in hash
// order, so the check is of the set, not the order.
constexpr attr kept[] = {{"user.a", 100, 1}, {"user.empty", 0, 2}, {"trusted.t", 4096, 3}, {"security.s", 7, 4}};

u32 accounted_size(const char* path) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return 0;
    file* f = fget(static_cast<unsigned>(fd));
    u32 size = ubifs_inode_of(file_inode(f))->xattr_size;
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return size;
}

long set(const char* path, const char* name, u32 seed, long len, int flags = 0) {
    static u8 value[UBIFS_MAX_INO_DATA + 1];
    fill(value, len, seed);
    return sys_setxattr(path, name, value, len, flags);
}

bool value_is(ktest* t, const char* path, const attr& a) {
    static u8 want[UBIFS_MAX_INO_DATA], got[UBIFS_MAX_INO_DATA];
    fill(want, a.len, a.seed);
    long n = sys_getxattr(path, a.name, got, sizeof(got));
    bool ok = KT_EXPECT_EQ(t, n, a.len) && KT_EXPECT(t, !memcmp(got, want, a.len));
    if (!ok) printk("  attribute %s\n", a.name);
    return ok;
}

// Whether the list holds exactly the given names.
bool list_is(const char* list, long len, const attr* names, int n, bool with_trusted) {
    int seen = 0;
    for (long off = 0; off < len; off += static_cast<long>(strlen(list + off)) + 1) {
        bool known = false;
        for (int k = 0; k < n; k++) known |= !strcmp(list + off, names[k].name);
        if (!known) return false;
        seen++;
    }
    int want = 0;
    for (int k = 0; k < n; k++) want += with_trusted || strncmp(names[k].name, "trusted.", 8);
    return seen == want;
}

void check_attrs(ktest* t, const char* path) {
    for (const attr& a : kept) value_is(t, path, a);
    long need = sys_listxattr(path, nullptr, 0);
    long names = 0;
    for (const attr& a : kept) names += static_cast<long>(strlen(a.name)) + 1;
    KT_EXPECT_EQ(t, need, names);
    static char list[256];
    KT_EXPECT_EQ(t, sys_listxattr(path, list, need - 1), -ERANGE);
    KT_EXPECT_EQ(t, sys_listxattr(path, list, need), need);
    KT_EXPECT(t, list_is(list, need, kept, 4, true));
    KT_EXPECT_EQ(t, sys_getxattr(path, "user.gone", list, sizeof(list)), -ENODATA);
}

}  // namespace

KTEST_SUITE(xattrs) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    ubifs_mount_fixture m("lzo", "xa", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    char path[160], doomed[160];
    m.at("/host", path, sizeof(path));
    m.at("/doomed", doomed, sizeof(doomed));
    KT_ASSERT(t, write_file(path, 9, 5000) == 5000);
    KT_ASSERT(t, write_file(doomed, 9, 100) == 100);

    static const struct {
        const char* name;
        long len;
        int flags;
        long err;
    } refused[] = {
        {"user.", 1, 0, -EINVAL},
        {"security.", 1, 0, -EINVAL},
        {"other.name", 1, 0, -EOPNOTSUPP},
        {"user.big", UBIFS_MAX_INO_DATA + 1, 0, -ERANGE},
        {"user.missing", 1, XATTR_REPLACE, -ENODATA},
    };
    for (const auto& r : refused)
        if (!KT_EXPECT_EQ(t, set(path, r.name, 1, r.len, r.flags), r.err)) printk("  name %s\n", r.name);

    KT_EXPECT_EQ(t, set(path, "user.a", 1, 10, XATTR_CREATE), 0L);
    KT_EXPECT_EQ(t, set(path, "user.a", 1, 10, XATTR_CREATE), -EEXIST);
    // The value's inode grows from 176 to 264 accounted bytes.
    u32 before = accounted_size(path);
    KT_EXPECT_EQ(t, set(path, "user.a", 1, 100, XATTR_REPLACE), 0L);
    KT_EXPECT_EQ(t, accounted_size(path) - before, 88u);
    for (const attr& a : kept)
        if (strcmp(a.name, "user.a")) KT_EXPECT_EQ(t, set(path, a.name, a.seed, a.len), 0L);
    KT_EXPECT_EQ(t, set(path, "user.gone", 5, 50), 0L);
    KT_EXPECT_EQ(t, sys_removexattr(path, "user.gone"), 0L);
    KT_EXPECT_EQ(t, sys_removexattr(path, "user.gone"), -ENODATA);
    check_attrs(t, path);

    // An unprivileged lister does not see the trusted name.
    {
        cred* nc = prepare_creds();
        KT_ASSERT(t, nc);
        nc->cap_effective = {};
        const cred* old = override_creds(nc);
        static char list[256];
        long n = sys_listxattr(path, list, sizeof(list));
        KT_EXPECT(t, n > 0 && list_is(list, n, kept, 4, false));
        revert_creds(old);
        put_cred(nc);
    }

    // A host removed with attributes takes them along.
    KT_EXPECT_EQ(t, set(doomed, "user.x", 6, 300), 0L);
    KT_EXPECT_EQ(t, set(doomed, "user.y", 7, 30), 0L);
    KT_EXPECT_EQ(t, sys_unlink(doomed), 0L);

    // Read back from the replayed journal, then from the committed index.
    m.umount();
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    check_attrs(t, path);
    KT_EXPECT(t, absent(doomed));
    KT_EXPECT_EQ(t, ubifs_run_commit(m.info()), 0);
    m.umount();
    KT_ASSERT(t, m.mount() == 0);
    check_attrs(t, path);
    KT_EXPECT(t, check_file(t, path, 9, 5000));

    // A damaged host inode records fewer name bytes than its entries hold:
    // listing into a buffer of the recorded size fails and writes nothing
    // past it.
    user_stat64 st;
    KT_ASSERT(t, sys_stat64(path, &st) == 0);
    ubifs_key key;
    ino_key_init(&key, static_cast<u32>(st.st_ino));
    static u8 ino_buf[UBIFS_MAX_INO_NODE_SZ];
    int lnum, offs;
    KT_ASSERT(t, ubifs_tnc_locate(m.info(), &key, ino_buf, &lnum, &offs) == 0);
    {
        ubifs_mount_fixture d("lzo", "xd", false, 0, 1, -1);
        KT_ASSERT(t, copy_volume(m, d));
        u8* node = d.volume()->leb(lnum) + offs;
        auto* ino = reinterpret_cast<ubifs_ino_node*>(node);
        KT_ASSERT(t, ino->ch.node_type == UBIFS_INO_NODE && ino->xattr_cnt == 4);
        ino->xattr_names -= 3;
        ino->ch.crc = crc32_le(0xFFFFFFFF, node + 8, ino->ch.len - 8);
        // The whole-file-system check recounts the names and refuses it.
        KT_EXPECT_EQ(t, d.mount(), -EINVAL);
        ubifs_dbg.chk_fs = 0;
        KT_ASSERT(t, d.mount() == 0);
        char dpath[160];
        d.at("/host", dpath, sizeof(dpath));
        long need = sys_listxattr(dpath, nullptr, 0);
        static char list[256];
        KT_EXPECT(t, need > 0 && need + 16 < static_cast<long>(sizeof(list)));
        memset(list, '#', sizeof(list));
        KT_EXPECT_EQ(t, sys_listxattr(dpath, list, need), -EINVAL);
        bool untouched = true;
        for (long i = need; i < static_cast<long>(sizeof(list)); i++) untouched &= list[i] == '#';
        KT_EXPECT(t, untouched);
        // Reading the values is not affected.
        value_is(t, dpath, kept[0]);
        d.umount();
    }
    m.umount();
}
