// Splice, tee, vmsplice and sendfile: page references through pipes, the
// size and offset rules, and the refusals.
#include <ulvek/fdtable.h>
#include <ulvek/kdev_t.h>
#include <ulvek/pagemap.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/splice.h>

#include "fixture.h"

extern "C" long sys_sendfile(int out_fd, int in_fd, s32* offset, size_t count);
extern "C" long sys_sendfile64(int out_fd, int in_fd, loff_t* offset, size_t count);

namespace {

struct pipe_fds {
    int fd[2] = {-1, -1};
    pipe_fds() { ignore_result(sys_pipe2(fd, 0)); }
    ~pipe_fds() {
        for (int f : fd)
            if (f >= 0) sys_close(f);
    }
    bool ok() const { return fd[0] >= 0; }
    int rd() const { return fd[0]; }
    int wr() const { return fd[1]; }
};

// The page and length of the pipe's i-th buffer.
struct buf_view {
    page* pg;
    unsigned len;
};
buf_view pipe_buf_at(int fdn, unsigned i) {
    fd f = fdget(fdn);
    pipe_info* pipe = get_pipe_info(f.f);
    buf_view v = {nullptr, 0};
    if (i < pipe->nr_full) {
        pipe_buf* b = pipe->ring + ((pipe->first + i) & (pipe->slots - 1));
        v = {b->pg, b->len};
    }
    fdput(f);
    return v;
}

long drain(int fdn, char* buf, size_t n) {
    long got = sys_read(fdn, buf, n);
    if (got >= 0 && static_cast<size_t>(got) < n) buf[got] = 0;
    return got;
}

}  // namespace

KTEST_SUITE(splice_file_and_pipe) {
    kernel_ds_scope ds;
    scratch_fs fs("sp");
    KT_ASSERT(t, fs.ok());
    static char big[5000];
    for (unsigned i = 0; i < sizeof(big); i++) big[i] = static_cast<char>('a' + i % 23);
    long fdf = sys_openat(AT_FDCWD, "/sp/f", O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fdf >= 0);
    KT_ASSERT(t, sys_write(fdf, big, sizeof(big)) == static_cast<long>(sizeof(big)));
    pipe_fds p;
    KT_ASSERT(t, p.ok());

    KT_EXPECT_EQ(t, sys_splice(-1, nullptr, -1, nullptr, 0, 0), 0);  // no look at the descriptors
    // From 4096 with 4096 wanted: only the 904 bytes before the end, and the
    // pipe holds the page-cache page itself.
    loff_t off = 4096;
    KT_EXPECT_EQ(t, sys_splice(fdf, &off, p.wr(), nullptr, 4096, 0), 904);
    KT_EXPECT_EQ(t, off, 5000);
    {
        fd f = fdget(fdf);
        page* cached = find_get_page(f.f->f_mapping, 1);
        fdput(f);
        KT_EXPECT(t, cached && pipe_buf_at(p.rd(), 0).pg == cached);
        if (cached) put_page(cached);
    }
    static char got[5000];
    KT_EXPECT_EQ(t, drain(p.rd(), got, sizeof(got)), 904);
    KT_EXPECT(t, !memcmp(got, big + 4096, 904));
    // At or beyond the end: nothing.
    off = 5000;
    KT_EXPECT_EQ(t, sys_splice(fdf, &off, p.wr(), nullptr, 100, 0), 0);
    // Without an offset the file position moves.
    KT_ASSERT(t, sys_lseek(fdf, 10, 0) == 10);
    KT_EXPECT_EQ(t, sys_splice(fdf, nullptr, p.wr(), nullptr, 20, 0), 20);
    KT_EXPECT_EQ(t, sys_lseek(fdf, 0, 1), 30);
    KT_EXPECT_EQ(t, drain(p.rd(), got, sizeof(got)), 20);
    KT_EXPECT(t, !memcmp(got, big + 10, 20));

    // Pipe to file at an offset: the file position stays.
    KT_ASSERT(t, sys_write(p.wr(), "hello", 5) == 5);
    off = 100;
    KT_EXPECT_EQ(t, sys_splice(p.rd(), nullptr, fdf, &off, 5, 0), 5);
    KT_EXPECT_EQ(t, off, 105);
    KT_EXPECT_EQ(t, sys_lseek(fdf, 0, 1), 30);
    char five[6] = {};
    KT_EXPECT_EQ(t, sys_pread64(fdf, five, 5, 0, 100, 0), 5);
    KT_EXPECT_STREQ(t, five, "hello");

    // The refusals, one line each.
    struct refusal {
        int in;
        bool in_off;
        int out;
        bool out_off;
        long err;
    } const refusals[] = {
        {p.rd(), false, p.wr(), false, -EINVAL},  // both ends of one pipe
        {p.rd(), true, fdf, false, -ESPIPE},      // offset for a pipe side
        {fdf, false, p.wr(), true, -ESPIPE},
        {fdf, false, static_cast<int>(fdf), false, -EINVAL},  // no pipe at all
        {p.wr(), false, fdf, false, -EBADF},      // input not open for reading
        {fdf, false, p.rd(), false, -EBADF},      // output not open for writing
    };
    for (const refusal& r : refusals) {
        loff_t a = 0, b = 0;
        KT_EXPECT_EQ(t, sys_splice(r.in, r.in_off ? &a : nullptr, r.out, r.out_off ? &b : nullptr, 10, 0), r.err);
    }

    // A full pipe refuses a non-blocking splice.
    static char page_buf[PAGE_SIZE];
    for (unsigned i = 0; i < PIPE_DEFAULT_SLOTS; i++) KT_ASSERT(t, sys_write(p.wr(), page_buf, PAGE_SIZE) == PAGE_SIZE);
    off = 0;
    KT_EXPECT_EQ(t, sys_splice(fdf, &off, p.wr(), nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
    sys_close(fdf);
}

KTEST_SUITE(splice_between_pipes) {
    kernel_ds_scope ds;
    pipe_fds a, b;
    KT_ASSERT(t, a.ok() && b.ok());
    static char data[300];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = static_cast<char>(i);
    KT_ASSERT(t, sys_write(a.wr(), data, 100) == 100);

    // Part of a buffer: the output shares the page, the input keeps the rest.
    KT_EXPECT_EQ(t, sys_splice(a.rd(), nullptr, b.wr(), nullptr, 10, 0), 10);
    buf_view ain = pipe_buf_at(a.rd(), 0), bout = pipe_buf_at(b.rd(), 0);
    KT_EXPECT(t, ain.pg == bout.pg && ain.len == 90 && bout.len == 10);
    // A write to the output must not land in the page the input still reads.
    KT_ASSERT(t, sys_write(b.wr(), "ZZ", 2) == 2);
    char got[300];
    KT_EXPECT_EQ(t, drain(b.rd(), got, sizeof(got)), 12);
    KT_EXPECT(t, !memcmp(got, data, 10) && !memcmp(got + 10, "ZZ", 2));
    KT_EXPECT_EQ(t, drain(a.rd(), got, sizeof(got)), 90);
    KT_EXPECT(t, !memcmp(got, data + 10, 90));

    // tee duplicates without consuming.
    KT_ASSERT(t, sys_write(a.wr(), data, 300) == 300);
    KT_EXPECT_EQ(t, sys_tee(a.rd(), b.wr(), 100, 0), 100);
    KT_EXPECT_EQ(t, drain(b.rd(), got, sizeof(got)), 100);
    KT_EXPECT(t, !memcmp(got, data, 100));
    KT_EXPECT_EQ(t, drain(a.rd(), got, sizeof(got)), 300);
    KT_EXPECT(t, !memcmp(got, data, 300));
    KT_EXPECT_EQ(t, sys_tee(a.rd(), a.wr(), 10, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_tee(a.rd(), b.wr(), 0, 0), 0);
    // An empty input with its writer awake and nothing to wait for.
    KT_EXPECT_EQ(t, sys_tee(a.rd(), b.wr(), 10, SPLICE_F_NONBLOCK), -EAGAIN);

    // vmsplice: the vector limits; the read end copies out to memory.
    static iovec vecs[UIO_MAXIOV + 1];
    KT_EXPECT_EQ(t, sys_vmsplice(a.wr(), vecs, UIO_MAXIOV + 1, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_vmsplice(a.wr(), vecs, 0, 0), 0);
    KT_ASSERT(t, sys_write(a.wr(), "vmsplice", 8) == 8);
    char out[9] = {};
    iovec v[2] = {{out, 3}, {out + 3, 5}};
    KT_EXPECT_EQ(t, sys_vmsplice(a.rd(), v, 2, 0), 8);
    KT_EXPECT_STREQ(t, out, "vmsplice");
}

KTEST_SUITE(sendfile_and_default_splice) {
    kernel_ds_scope ds;
    scratch_fs fs("sf");
    KT_ASSERT(t, fs.ok());
    static char text[3000];
    for (unsigned i = 0; i < sizeof(text); i++) text[i] = static_cast<char>('A' + i % 26);
    KT_ASSERT(t, write_file("/sf/in", "") == 0);
    long in = sys_openat(AT_FDCWD, "/sf/in", O_RDWR, 0);
    long out = sys_openat(AT_FDCWD, "/sf/out", O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, in >= 0 && out >= 0);
    KT_ASSERT(t, sys_write(in, text, sizeof(text)) == static_cast<long>(sizeof(text)));

    // From an offset: the input position stays, the output's moves.
    loff_t off = 1000;
    KT_EXPECT_EQ(t, sys_sendfile64(out, in, &off, 5000), 2000);
    KT_EXPECT_EQ(t, off, 3000);
    KT_EXPECT_EQ(t, sys_lseek(out, 0, 1), 2000);
    KT_EXPECT_EQ(t, sys_lseek(in, 0, 1), 3000);
    static char got[3000];
    KT_EXPECT_EQ(t, sys_pread64(out, got, sizeof(got), 0, 0, 0), 2000);
    KT_EXPECT(t, !memcmp(got, text + 1000, 2000));
    // The 32-bit form stops at the largest 32-bit position.
    s32 off32 = 0x7fffffff;
    KT_EXPECT_EQ(t, sys_sendfile(out, in, &off32, 10), -EOVERFLOW);

    // A pipe is no input for a direct splice; a character device with no
    // splice of its own is read through private pages.
    pipe_fds p;
    KT_ASSERT(t, p.ok());
    KT_EXPECT_EQ(t, sys_sendfile64(out, p.rd(), nullptr, 10), -EINVAL);
    KT_ASSERT(t, sys_mknod("/sf/zero", S_IFCHR | 0666, new_encode_dev(MKDEV(1, 5))) == 0);
    long z = sys_openat(AT_FDCWD, "/sf/zero", O_RDONLY, 0);
    KT_ASSERT(t, z >= 0);
    KT_EXPECT_EQ(t, sys_splice(z, nullptr, p.wr(), nullptr, 6000, 0), 6000);
    KT_EXPECT_EQ(t, drain(p.rd(), got, sizeof(got)), 3000);
    bool zeros = true;
    for (char c : got) zeros &= c == 0;
    KT_EXPECT(t, zeros);
    sys_close(z);
    sys_close(in);
    sys_close(out);
}
