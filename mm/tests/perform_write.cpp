// Buffered writes that cannot make progress: a source the atomic copy
// finds unreadable each time although the fault-in just before it
// succeeded, and a file system that refuses short or all copies. The write
// must end with what it wrote, or EFAULT, after a bounded number of rounds.
// A tmpfs file's page-cache operations are wrapped to make each case.
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "arch/mips/lib/tests/user-pair.h"

namespace {

using namespace user_pair;

enum class mode { lose_source, refuse_short, refuse_all };

// A write that spins is stopped here, so that the suite fails instead of
// hanging.
constexpr int MAX_ROUNDS = 50;

struct wrap_state {
    const address_space_ops* orig;
    user_pair_scope* pair;
    mode m;
    int rounds;
};
constinit wrap_state ws = {};

int wrapped_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                  void** fsdata) {
    if (++ws.rounds > MAX_ROUNDS) return -EINTR;
    int err = ws.orig->write_begin(f, mapping, pos, len, flags, pagep, fsdata);
    // The source goes away between the fault-in and the copy.
    if (!err && ws.m == mode::lose_source) tlb_unmap_test_pair(&ws.pair->slot);
    return err;
}

int wrapped_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata) {
    if (ws.m == mode::lose_source) tlb_map_test_pair(&ws.pair->slot, USER_PAIR, user_page);
    bool refuse = ws.m == mode::refuse_all || (ws.m == mode::refuse_short && copied < len);
    return ws.orig->write_end(f, mapping, pos, len, refuse ? 0 : copied, p, fsdata);
}

constinit address_space_ops wrapped_ops = {};

struct write_result {
    ssize_t ret;
    int rounds;
};

write_result write_through(file* f, mode m, const iovec* iv, u32 nr, u32 count, loff_t pos) {
    user_pair_scope pair;
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    address_space* mapping = f->f_mapping;
    ws = {mapping->a_ops, &pair, m, 0};
    wrapped_ops = *mapping->a_ops;
    wrapped_ops.write_begin = wrapped_begin;
    wrapped_ops.write_end = wrapped_end;
    mapping->a_ops = &wrapped_ops;
    iov_iter it;
    iov_iter_init(&it, WRITE, iv, nr, count);
    ssize_t r = generic_perform_write(f, &it, pos);
    mapping->a_ops = ws.orig;
    set_fs(old);
    return {r, ws.rounds};
}

}  // namespace

KTEST_SUITE(perform_write_without_progress) {
    file* f = shmem_kernel_file_setup("perform-write", 4 * PAGE, 0);
    KT_ASSERT(t, !IS_ERR(f));
    for (u32 k = 0; k < PAGE; k++) user_page[k] = u8(k * 7 + 1);

    // Unreadable to the copy after every fault-in: one round, EFAULT.
    iovec lost[] = {{user(100), 10}};
    write_result r = write_through(f, mode::lose_source, lost, 1, 10, 0);
    KT_EXPECT_EQ(t, r.ret, ssize_t(-EFAULT));
    KT_EXPECT_EQ(t, r.rounds, 1);

    // A short copy refused: retried with its readable part, which is
    // written; then the unreadable rest ends the write.
    iovec edge[] = {{user(PAGE - 10), 10}, {user(PAGE), 10}};
    r = write_through(f, mode::refuse_short, edge, 2, 20, 100);
    KT_EXPECT_EQ(t, r.ret, ssize_t(10));
    KT_EXPECT_EQ(t, r.rounds, 2);
    char back[10] = {};
    KT_EXPECT_EQ(t, kernel_read(f, 100, back, 10), ssize_t(10));
    KT_EXPECT_EQ(t, memcmp(back, user_page + PAGE - 10, 10), 0);

    // Every copy refused: nothing written, and the write ends.
    iovec whole[] = {{user(0), 64}};
    r = write_through(f, mode::refuse_all, whole, 1, 64, 0);
    KT_EXPECT_EQ(t, r.ret, ssize_t(-EFAULT));
    KT_EXPECT_EQ(t, r.rounds, 1);
    fput(f);
}
