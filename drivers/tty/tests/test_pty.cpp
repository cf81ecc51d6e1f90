// Pseudo-terminals driven as a terminal emulator drives them: /dev/ptmx, the
// slave node in devpts, data both ways through the two line disciplines.
#include <ulvek/devpts_fs.h>
#include <ulvek/errno.h>
#include <ulvek/file.h>
#include <ulvek/kmod.h>
#include <ulvek/ktest.h>
#include <ulvek/poll.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "tty_files.h"

using namespace tty_test;

extern "C" {
long sys_kill(int pid, int sig);
long sys_inotify_init1(int flags);
long sys_inotify_add_watch(int fd, const char* pathname, u32 mask);
}

namespace {

struct devpts_mount {
    bool ok;
    devpts_mount(const char* opts) {
        long err = sys_mkdir("/ttyt", 0755);
        if (err == -EEXIST) err = 0;
        if (!err) err = sys_mkdir("/ttyt/pts", 0755);
        if (err == -EEXIST) err = 0;
        ok = !err && sys_mount("devpts", "/ttyt/pts", "devpts", 0, opts) == 0 &&
             make_node("/ttyt/ptmx", 5, 2) == 0;
    }
    ~devpts_mount() {
        // Later mounts start from the defaults again.
        if (ok) ignore_result(sys_mount("devpts", "/ttyt/pts", "devpts", MS_REMOUNT, ""));
        ignore_result(sys_umount("/ttyt/pts", 0));
    }
};

void slave_path(char* buf, unsigned n) { snprintf(buf, 32, "/ttyt/pts/%u", n); }

// A master and its slave (path in spath), both non-blocking.
bool open_pair(char* spath, long* m, long* s) {
    *m = open_pty_master(spath);
    *s = *m >= 0 ? sys_open(spath, O_RDWR | O_NOCTTY | O_NONBLOCK, 0) : -1;
    return *m >= 0 && *s >= 0;
}

}  // namespace

KTEST_SUITE(pty_pair) {
    kernel_ds_scope ds;
    devpts_mount mnt("mode=620,gid=5");
    KT_ASSERT(t, mnt.ok);
    long watch = sys_inotify_init1(O_NONBLOCK);
    KT_EXPECT(t, watch >= 0 && sys_inotify_add_watch(static_cast<int>(watch), "/ttyt/pts", 0x100) >= 0);
    int before = pty_count;
    long m = sys_open("/ttyt/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, m >= 0);
    KT_EXPECT_EQ(t, pty_count, before + 1);
    unsigned n = ~0u;
    KT_ASSERT(t, ioctl(m, TIOCGPTN, &n) == 0);
    char spath[32];
    slave_path(spath, n);
    // The slave's creation is reported to watchers of the directory
    // (event: wd, mask, cookie, name length, then the name).
    struct {
        s32 wd;
        u32 mask, cookie, len;
        char name[16];
    } ev = {};
    KT_EXPECT(t, sys_read(static_cast<unsigned>(watch), reinterpret_cast<char*>(&ev), sizeof(ev)) > 16);
    KT_EXPECT_EQ(t, ev.mask, 0x100u);
    KT_EXPECT_STREQ(t, ev.name, spath + strlen("/ttyt/pts/"));
    ignore_result(sys_close(static_cast<unsigned>(watch)));
    user_stat64 st;
    KT_ASSERT(t, sys_stat64(spath, &st) == 0);
    KT_EXPECT_EQ(t, st.st_mode, S_IFCHR | 0620u);
    KT_EXPECT_EQ(t, st.st_gid, 5u);
    KT_EXPECT_EQ(t, st.st_rdev, user_dev(136, n));
    // Born locked: the slave opens only after the master unlocks it.
    int lock = -1;
    KT_EXPECT_EQ(t, ioctl(m, TIOCGPTLCK, &lock), 0);
    KT_EXPECT_EQ(t, lock, 1);
    KT_EXPECT_EQ(t, sys_open(spath, O_RDWR | O_NOCTTY, 0), -EIO);
    lock = 0;
    KT_EXPECT_EQ(t, ioctl(m, TIOCSPTLCK, &lock), 0);
    long s = sys_open(spath, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, s >= 0);
    // The master types a line: the slave reads it edited, the master sees the echo.
    static char buf[256];
    KT_EXPECT_EQ(t, write_str(m, "ls -x\177l\r"), 8);
    KT_EXPECT_EQ(t, read_for(s, buf, sizeof(buf), 6), 6);
    KT_EXPECT_STREQ(t, buf, "ls -l\n");
    KT_EXPECT_EQ(t, read_for(m, buf, sizeof(buf), 11), 11);
    KT_EXPECT_STREQ(t, buf, "ls -x\b \bl\r\n");
    // The slave's output is processed (ONLCR) on its way to the master.
    KT_EXPECT_EQ(t, write_str(s, "out\n"), 4);
    KT_EXPECT_EQ(t, read_for(m, buf, sizeof(buf), 5), 5);
    KT_EXPECT_STREQ(t, buf, "out\r\n");
    // Settings and sizes asked of the master are the slave's.
    termios tio;
    KT_EXPECT_EQ(t, ioctl(m, TCGETS, &tio), 0);
    KT_EXPECT(t, tio.c_lflag & ICANON);
    winsize ws = {40, 132, 0, 0}, got = {};
    KT_EXPECT_EQ(t, ioctl(m, TIOCSWINSZ, &ws), 0);
    KT_EXPECT_EQ(t, ioctl(s, TIOCGWINSZ, &got), 0);
    KT_EXPECT_EQ(t, got.ws_col, 132);
    // The BSD forms: sgttyb reads the mode back as flags; RAW gives a
    // byte-at-a-time line; ltchars names five of the control characters.
    struct {
        u8 ispeed, ospeed;
        char erase, kill;
        s32 flags;
    } sg = {};
    KT_EXPECT_EQ(t, ioctl(s, TIOCGETP, &sg), 0);
    KT_EXPECT_EQ(t, sg.erase, static_cast<char>(tio.c_cc[VERASE]));
    KT_EXPECT_EQ(t, sg.flags, 0x08 | 0x10);  // ECHO, CRMOD
    // The speeds are encoded again: BOTHER naming a table speed becomes its code.
    termios2 other;
    KT_EXPECT_EQ(t, ioctl(s, TCGETS2, &other), 0);
    other.c_cflag = (other.c_cflag & ~CBAUD) | BOTHER;
    other.c_ispeed = other.c_ospeed = 9600;
    KT_EXPECT_EQ(t, ioctl(s, TCSETS2, &other), 0);
    sg.flags = 0x20;  // RAW
    sg.kill = 'K';
    KT_EXPECT_EQ(t, ioctl(s, TIOCSETP, &sg), 0);
    termios bsd;
    KT_EXPECT_EQ(t, ioctl(s, TCGETS, &bsd), 0);
    KT_EXPECT_EQ(t, bsd.c_cflag & CBAUD, B9600);
    KT_EXPECT(t, bsd.c_iflag == 0 && !(bsd.c_lflag & (ISIG | ICANON | ECHO)) && bsd.c_oflag == 0);
    KT_EXPECT(t, bsd.c_cc[VMIN] == 1 && bsd.c_cc[VTIME] == 0 && bsd.c_cc[VKILL] == 'K');
    KT_EXPECT_EQ(t, ioctl(s, TIOCGETP, &sg), 0);
    KT_EXPECT_EQ(t, sg.flags, 0x20);
    char lt[6] = {'z', 'y', 'r', 'f', 'w', 'v'};
    KT_EXPECT_EQ(t, ioctl(s, TIOCSLTC, lt), 0);
    char lt2[6] = {};
    KT_EXPECT_EQ(t, ioctl(s, TIOCGLTC, lt2), 0);
    KT_EXPECT(t, lt2[0] == 'z' && lt2[1] == 'z' && lt2[2] == 'r' && lt2[3] == 'f' && lt2[4] == 'w' && lt2[5] == 'v');
    KT_EXPECT_EQ(t, ioctl(s, TCSETS, &tio), 0);
    // A big write from the master: flow back-pressure, nothing lost.
    termios raw = tio;
    raw.c_lflag &= ~(ICANON | ECHO);
    KT_EXPECT_EQ(t, ioctl(s, TCSETS, &raw), 0);
    static char block[3000];
    for (unsigned i = 0; i < sizeof(block); ++i) block[i] = static_cast<char>('a' + i % 26);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(m), block, sizeof(block)), static_cast<long>(sizeof(block)));
    static char back[4096];
    KT_EXPECT_EQ(t, read_for(s, back, sizeof(back), sizeof(block)), static_cast<long>(sizeof(block)));
    KT_EXPECT(t, memcmp(back, block, sizeof(block)) == 0);
    // Packet mode: the slave's output stopping and starting reaches the
    // master as status bytes; data comes behind TIOCPKT_DATA.
    int on = 1;
    KT_EXPECT_EQ(t, ioctl(m, TIOCPKT, &on), 0);
    KT_EXPECT_EQ(t, ioctl_val(s, TCXONC, TCOOFF), 0);
    KT_EXPECT_EQ(t, read_for(m, buf, sizeof(buf), 1), 1);
    KT_EXPECT_EQ(t, buf[0], TIOCPKT_STOP);
    KT_EXPECT_EQ(t, ioctl_val(s, TCXONC, TCOON), 0);
    KT_EXPECT_EQ(t, read_for(m, buf, sizeof(buf), 1), 1);
    KT_EXPECT_EQ(t, buf[0], TIOCPKT_START);
    KT_EXPECT_EQ(t, write_str(s, "p"), 1);
    KT_EXPECT_EQ(t, read_for(m, buf, sizeof(buf), 2), 2);
    KT_EXPECT(t, buf[0] == TIOCPKT_DATA && buf[1] == 'p');
    // EXTPROC: the master hears of each settings change, and the slave
    // reads what the master sends as it came, canonical or not.
    termios ext = tio;
    ext.c_lflag |= EXTPROC;
    KT_EXPECT_EQ(t, ioctl(s, TCSETS, &ext), 0);
    KT_EXPECT_EQ(t, read_for(m, buf, sizeof(buf), 1), 1);
    KT_EXPECT_EQ(t, buf[0], TIOCPKT_IOCTL);
    KT_EXPECT_EQ(t, write_str(m, "a\177\003"), 3);
    KT_EXPECT_EQ(t, read_for(s, buf, sizeof(buf), 3), 3);
    KT_EXPECT(t, buf[0] == 'a' && buf[1] == '\177' && buf[2] == '\003');
    KT_EXPECT_EQ(t, ioctl(s, TCSETS, &raw), 0);
    KT_EXPECT_EQ(t, read_for(m, buf, sizeof(buf), 1), 1);
    KT_EXPECT_EQ(t, buf[0], TIOCPKT_IOCTL);
    on = 0;
    KT_EXPECT_EQ(t, ioctl(m, TIOCPKT, &on), 0);
    // The slave's last close: the master reads what was written, then EIO.
    KT_EXPECT_EQ(t, write_str(s, "bye"), 3);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(s)), 0);
    KT_EXPECT_EQ(t, read_for(m, buf, sizeof(buf), 3), 3);
    KT_EXPECT_STREQ(t, buf, "bye");
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(m), buf, 1), -EIO);
    // The master's close removes the node and frees the number.
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(m)), 0);
    KT_EXPECT_EQ(t, sys_stat64(spath, &st), -ENOENT);
    flush_workqueue(system_wq);
    KT_EXPECT_EQ(t, pty_count, before);
}

KTEST_SUITE(pty_limits) {
    kernel_ds_scope ds;
    // The instance's "max=" refuses numbers at or above it; kernel.pty.max
    // refuses pairs beyond the count.
    devpts_mount mnt("max=1");
    KT_ASSERT(t, mnt.ok);
    long a = sys_open("/ttyt/ptmx", O_RDWR | O_NOCTTY, 0);
    KT_ASSERT(t, a >= 0);
    KT_EXPECT_EQ(t, sys_open("/ttyt/ptmx", O_RDWR | O_NOCTTY, 0), -ENOSPC);
    KT_EXPECT_EQ(t, sys_mount("devpts", "/ttyt/pts", "devpts", MS_REMOUNT, ""), 0);
    int saved = pty_limit;
    pty_limit = pty_count;
    KT_EXPECT_EQ(t, sys_open("/ttyt/ptmx", O_RDWR | O_NOCTTY, 0), -ENOSPC);
    pty_limit = saved;
    long b = sys_open("/ttyt/ptmx", O_RDWR | O_NOCTTY, 0);
    KT_EXPECT(t, b >= 0);
    unsigned na = 0, nb = 0;
    KT_EXPECT_EQ(t, ioctl(a, TIOCGPTN, &na), 0);
    KT_EXPECT_EQ(t, ioctl(b, TIOCGPTN, &nb), 0);
    KT_EXPECT(t, na != nb);
    if (b >= 0) ignore_result(sys_close(static_cast<unsigned>(b)));
    ignore_result(sys_close(static_cast<unsigned>(a)));
}

// A hang-up of a line whose driver resets its settings brings back the
// driver's initial settings on N_TTY; the line stays usable through a new open.
KTEST_SUITE(pty_hangup_resets_settings) {
    kernel_ds_scope ds;
    devpts_mount mnt("");
    KT_ASSERT(t, mnt.ok);
    char spath[32];
    long m, s;
    KT_ASSERT(t, open_pair(spath, &m, &s));
    termios tio;
    KT_ASSERT(t, ioctl(s, TCGETS, &tio) == 0);
    tio.c_lflag &= ~(ECHO | ICANON);
    tio.c_cc[VINTR] = 1;
    KT_ASSERT(t, ioctl(s, TCSETS, &tio) == 0);
    KT_EXPECT_EQ(t, ioctl_val(s, TIOCVHANGUP, 0), 0);
    KT_EXPECT_EQ(t, ioctl(s, TCGETS, &tio), -EIO);

    long s2 = sys_open(spath, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, s2 >= 0);
    KT_ASSERT(t, ioctl(s2, TCGETS, &tio) == 0);
    KT_EXPECT_EQ(t, tio.c_lflag, tty_std_termios.c_lflag);
    KT_EXPECT_EQ(t, tio.c_cc[VINTR], 3);
    KT_EXPECT_EQ(t, tio.c_line, 0);
    int disc = -1;
    KT_EXPECT_EQ(t, ioctl(s2, TIOCGETD, &disc), 0);
    KT_EXPECT_EQ(t, disc, 0);
    ignore_result(sys_close(static_cast<unsigned>(s2)));
    ignore_result(sys_close(static_cast<unsigned>(s)));
    ignore_result(sys_close(static_cast<unsigned>(m)));
}

namespace {

struct blocked_writer {
    long fd;
    const char* out;
    unsigned n;
    long written;
};

int write_all(void* arg) {
    auto* w = static_cast<blocked_writer*>(arg);
    set_fs(KERNEL_DS);
    w->written = sys_write(static_cast<unsigned>(w->fd), w->out, w->n);
    do_exit(0);
}

}  // namespace

// A writer far ahead of a reader that does not read: the slave's flip
// buffers take input until they pass their limit, and then the reader gets
// every byte in order. Exclusive access to the queue holds its flush back.
KTEST_SUITE(pty_flip_limit) {
    kernel_ds_scope ds;
    devpts_mount mnt("");
    KT_ASSERT(t, mnt.ok);
    char spath[32];
    long m, s;
    KT_ASSERT(t, open_pair(spath, &m, &s));
    termios tio;
    KT_ASSERT(t, ioctl(s, TCGETS, &tio) == 0);
    tio.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
    tio.c_iflag = 0;
    KT_ASSERT(t, ioctl(s, TCSETS, &tio) == 0);
    file* mf = fget(static_cast<unsigned>(m));
    KT_ASSERT(t, mf);
    tty_port* sport = file_tty(mf)->peer->port;
    constexpr unsigned kTotal = 40000, kLimit = 8192, kRing = 4096;
    static char out[kTotal], in[kTotal + 1];
    for (unsigned i = 0; i < kTotal; ++i) out[i] = static_cast<char>('!' + i * 7 % 89);
    unsigned sent = 0;
    int peak = 0;
    for (int idle = 0; idle < 5 && sent < kTotal;) {
        long n = sys_write(static_cast<unsigned>(m), out + sent, kTotal - sent);
        if (n > 0) sent += static_cast<unsigned>(n);
        idle = n > 0 ? 0 : idle + 1;
        flush_workqueue(system_wq);
        peak = max(peak, atomic_read(&sport->buf.mem_used));
    }
    KT_EXPECT(t, sent > kRing + kLimit && sent < kTotal);
    KT_EXPECT(t, peak > static_cast<int>(kLimit) && peak <= static_cast<int>(kLimit) + TTY_BUFFER_PAGE);
    KT_EXPECT_EQ(t, read_for(s, in, sizeof(in), sent), static_cast<long>(sent));
    KT_EXPECT(t, memcmp(in, out, sent) == 0);
    KT_EXPECT(t, atomic_read(&sport->buf.mem_used) <= TTY_BUFFER_PAGE);  // the tail chunk stays

    tty_buffer_lock_exclusive(sport);
    KT_EXPECT_EQ(t, write_str(m, "held"), 4);
    // The flush waits for the queue (so no flush_workqueue here).
    schedule_timeout_uninterruptible(5);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(s), in, sizeof(in)), -EAGAIN);
    tty_buffer_unlock_exclusive(sport);
    flush_workqueue(system_unbound_wq);
    KT_EXPECT_EQ(t, read_for(s, in, sizeof(in), 4), 4);
    KT_EXPECT_STREQ(t, in, "held");

    // A blocking writer sleeps while the queue is full and is woken by the
    // reader as it drains the ring.
    long fl = sys_fcntl(static_cast<unsigned>(m), F_GETFL, 0);
    KT_ASSERT(t, sys_fcntl(static_cast<unsigned>(m), F_SETFL, static_cast<unsigned long>(fl & ~O_NONBLOCK)) == 0);
    static blocked_writer w;
    w = {m, out, kTotal, 0};
    int child = kernel_thread(write_all, &w, CLONE_FILES | SIGCHLD);
    KT_ASSERT(t, child > 0);
    long got = read_for(s, in, sizeof(in), kTotal);
    KT_EXPECT_EQ(t, got, static_cast<long>(kTotal));
    KT_EXPECT(t, memcmp(in, out, kTotal) == 0);
    if (got != static_cast<long>(kTotal)) ignore_result(sys_kill(child, 9));
    KT_EXPECT_EQ(t, sys_wait4(child, nullptr, 0, nullptr), child);
    KT_EXPECT_EQ(t, w.written, static_cast<long>(kTotal));
    fput(mf);
    ignore_result(sys_close(static_cast<unsigned>(s)));
    ignore_result(sys_close(static_cast<unsigned>(m)));
}

namespace {

constexpr char kProbe[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> /ttyt/asked\n"
    "exit 1\n";

}  // namespace

// A discipline number nobody registered asks for its module once, then
// fails; numbers outside the table ask for nothing.
KTEST_SUITE(ldisc_module_request) {
    kernel_ds_scope ds;
    devpts_mount mnt("");
    KT_ASSERT(t, mnt.ok);
    KT_ASSERT(t, write_file("/ttyt/probe", kProbe) > 0);
    KT_ASSERT(t, sys_fchmodat(AT_FDCWD, "/ttyt/probe", 0755) == 0);
    char spath[32];
    long m = open_pty_master(spath);
    KT_ASSERT(t, m >= 0);
    char saved[KMOD_PATH_LEN];
    strlcpy(saved, modprobe_path, sizeof saved);
    strlcpy(modprobe_path, "/ttyt/probe", sizeof modprobe_path);
    const int discs[] = {17, 30, -1};
    for (int disc : discs) KT_EXPECT_EQ(t, ioctl(m, TIOCSETD, &disc), -EINVAL);
    strlcpy(modprobe_path, saved, sizeof modprobe_path);
    int now = -1;
    KT_EXPECT_EQ(t, ioctl(m, TIOCGETD, &now), 0);
    KT_EXPECT_EQ(t, now, 0);
    char asked[64] = {};
    KT_EXPECT(t, read_file("/ttyt/asked", asked, sizeof asked) > 0);
    KT_EXPECT_STREQ(t, asked, "-q -- tty-ldisc-17\n");
    ignore_result(sys_close(static_cast<unsigned>(m)));
    ignore_result(sys_unlink("/ttyt/asked"));
    ignore_result(sys_unlink("/ttyt/probe"));
}

namespace {

extern "C" long sys_finit_module(int fdnum, const char* uargs, int flags);
extern "C" long sys_delete_module(const char* name_user, unsigned int flags);

}  // namespace

// A discipline from a module is listed while registered and keeps its
// module loaded for as long as a line uses it.
KTEST_SUITE(ldisc_from_module) {
    kernel_ds_scope ds;
    devpts_mount mnt("");
    KT_ASSERT(t, mnt.ok);
    scratch_fs proc("ttyproc", "proc");
    KT_ASSERT(t, proc.ok());
    long fd = sys_open("/lib/modules/4.0.1/modtest_ldisc.ko", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, sys_finit_module(static_cast<int>(fd), "", 0) == 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    char list[256];
    KT_EXPECT(t, read_file("/ttyproc/tty/ldiscs", list, sizeof list) > 0);
    KT_EXPECT(t, strstr(list, "n_tty       0\n") && strstr(list, "modtest    25\n"));

    char spath[32];
    long m = open_pty_master(spath);
    KT_ASSERT(t, m >= 0);
    int disc = 25;
    KT_EXPECT_EQ(t, ioctl(m, TIOCSETD, &disc), 0);
    KT_EXPECT_EQ(t, sys_delete_module("modtest_ldisc", O_NONBLOCK), -EWOULDBLOCK);
    // Still served by the module's copy of N_TTY: data flows to the slave.
    long s = sys_open(spath, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_EXPECT(t, s >= 0);
    KT_EXPECT_EQ(t, write_str(m, "hi\n"), 3);
    char buf[8];
    KT_EXPECT_EQ(t, read_for(s, buf, sizeof buf, 3), 3);
    disc = 0;
    KT_EXPECT_EQ(t, ioctl(m, TIOCSETD, &disc), 0);
    KT_EXPECT_EQ(t, sys_delete_module("modtest_ldisc", O_NONBLOCK), 0);
    KT_EXPECT(t, read_file("/ttyproc/tty/ldiscs", list, sizeof list) > 0);
    KT_EXPECT(t, !strstr(list, "modtest"));
    if (s >= 0) ignore_result(sys_close(static_cast<unsigned>(s)));
    ignore_result(sys_close(static_cast<unsigned>(m)));
}

namespace {

// Two disciplines for the change's fall-back: "second" opens once and then
// refuses; "refusing" never opens.
int second_opens, second_closes;
int open_once(tty_struct*) { return second_opens++ ? -ENOSPC : 0; }
void count_close(tty_struct*) { second_closes++; }
int refuse_open(tty_struct*) { return -ENOSPC; }

}  // namespace

// A change whose new discipline fails to open and whose old one cannot
// reopen ends on N_TTY with the old discipline dropped once.
KTEST_SUITE(ldisc_change_falls_back) {
    kernel_ds_scope ds;
    devpts_mount mnt("");
    KT_ASSERT(t, mnt.ok);
    ldisc_ops second{}, refusing{};
    n_tty_inherit_ops(&second);
    second.name = "second";
    second.open = open_once;
    second.close = count_close;
    n_tty_inherit_ops(&refusing);
    refusing.name = "refusing";
    refusing.open = refuse_open;
    KT_ASSERT(t, tty_register_ldisc(27, &second) == 0);
    KT_ASSERT(t, tty_register_ldisc(28, &refusing) == 0);
    char spath[32];
    long m = open_pty_master(spath);
    KT_ASSERT(t, m >= 0);
    int disc = 28;
    KT_EXPECT_EQ(t, ioctl(m, TIOCSETD, &disc), -ENOSPC);
    second_opens = second_closes = 0;
    disc = 27;
    KT_EXPECT_EQ(t, ioctl(m, TIOCSETD, &disc), 0);
    disc = 28;
    KT_EXPECT_EQ(t, ioctl(m, TIOCSETD, &disc), -ENOSPC);
    int now = -1;
    KT_EXPECT_EQ(t, ioctl(m, TIOCGETD, &now), 0);
    KT_EXPECT_EQ(t, now, 0);
    KT_EXPECT_EQ(t, second_closes, 1);
    KT_EXPECT_EQ(t, second.users, 0);
    KT_EXPECT_EQ(t, refusing.users, 0);
    ignore_result(sys_close(static_cast<unsigned>(m)));
    KT_EXPECT_EQ(t, tty_unregister_ldisc(27), 0);
    KT_EXPECT_EQ(t, tty_unregister_ldisc(28), 0);
}

namespace {

extern "C" long sys_inotify_init1(int flags);
extern "C" long sys_inotify_add_watch(int fd, const char* pathname, u32 mask);

}  // namespace

// Traffic on a master is nobody's file change: a watch on /dev/ptmx sees
// no open, access, modify or close of a pair.
KTEST_SUITE(ptmx_sends_no_file_events) {
    kernel_ds_scope ds;
    devpts_mount mnt("");
    KT_ASSERT(t, mnt.ok);
    long in = sys_inotify_init1(O_NONBLOCK);
    KT_ASSERT(t, in >= 0);
    KT_ASSERT(t, sys_inotify_add_watch(static_cast<int>(in), "/ttyt/ptmx", 0xfff) >= 0);
    char spath[32];
    long m = open_pty_master(spath);
    KT_ASSERT(t, m >= 0);
    KT_EXPECT_EQ(t, write_str(m, "x"), 1);
    ignore_result(sys_close(static_cast<unsigned>(m)));
    char ev[256];
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(in), ev, sizeof ev), -EAGAIN);
    ignore_result(sys_close(static_cast<unsigned>(in)));
}

namespace {

int sysdrv_proc_show(seq_file* m, tty_driver*) {
    seq_puts(m, "sysdrv text\n");
    return 0;
}
constexpr tty_ops sysdrv_ops = {.proc_show = sysdrv_proc_show};

}  // namespace

// A system driver's lines in /proc/tty/drivers name its subtype, and its
// own text appears under tty/driver/<title>.
KTEST_SUITE(proc_tty_system_driver) {
    kernel_ds_scope ds;
    scratch_fs proc("ttyproc", "proc");
    KT_ASSERT(t, proc.ok());
    tty_driver* d = __tty_alloc_driver(2, nullptr, TTYDF_OWN_DEVICES | TTYDF_ONE_CDEV);
    KT_ASSERT(t, !IS_ERR(d));
    d->title = "sysdrv";
    d->name = "sysx";
    d->type = TTYKIND_SYSTEM;
    tty_set_operations(d, &sysdrv_ops);
    KT_ASSERT(t, tty_register_driver(d) == 0);
    static constexpr struct {
        short subtype;
        const char* kind;
    } kinds[] = {{0, "system"}, {SYSTEM_TTY, "system:/dev/tty"}, {SYSTEM_VTMASTER, "system:vtmaster"},
                 {SYSTEM_CONSOLE, "system:console"}};
    static char list[4096];
    for (const auto& k : kinds) {
        d->subtype = k.subtype;
        char want[96];
        snprintf(want, sizeof want, "sysdrv               /dev/sysx     %3d %d-%d %s\n", d->major, d->first_minor,
                 d->first_minor + 1, k.kind);
        KT_EXPECT(t, read_file("/ttyproc/tty/drivers", list, sizeof list) > 0);
        KT_EXPECT(t, strstr(list, want) != nullptr);
    }
    char text[32];
    KT_EXPECT(t, read_file("/ttyproc/tty/driver/sysdrv", text, sizeof text) > 0);
    KT_EXPECT(t, !strcmp(text, "sysdrv text\n"));
    KT_EXPECT_EQ(t, tty_unregister_driver(d), 0);
    put_tty_driver(d);
    KT_EXPECT_EQ(t, read_file("/ttyproc/tty/driver/sysdrv", text, sizeof text), -ENOENT);
}

namespace {

// The sizes the core hands a discipline's write.
int chunk_sizes[8];
int chunks;

ssize_t record_write(tty_struct*, file*, const u8*, size_t nr) {
    if (chunks < 8) chunk_sizes[chunks] = static_cast<int>(nr);
    chunks++;
    return static_cast<ssize_t>(nr);
}

int pass_ioctl(tty_struct*, file*, unsigned, unsigned long) { return -ENOIOCTLCMD; }

int write_buffer_size(long fd) {
    file* f = fget(static_cast<unsigned>(fd));
    int size = f ? file_tty(f)->write_buffer_size : -1;
    if (f) fput(f);
    return size;
}

}  // namespace

// Writes reach the discipline in chunks through a buffer that only grows;
// commands nobody answers; console redirection; a hung-up file.
KTEST_SUITE(tty_file_operations) {
    kernel_ds_scope ds;
    devpts_mount mnt("");
    KT_ASSERT(t, mnt.ok);
    ldisc_ops recorder{};
    n_tty_inherit_ops(&recorder);
    recorder.name = "recorder";
    recorder.write = record_write;
    recorder.ioctl = pass_ioctl;
    KT_ASSERT(t, tty_register_ldisc(26, &recorder) == 0);
    char spath[32];
    long m, s;
    KT_ASSERT(t, open_pair(spath, &m, &s));
    int disc = 26;
    KT_ASSERT(t, ioctl(m, TIOCSETD, &disc) == 0);
    static char data[5000];
    memset(data, 'w', sizeof data);
    KT_EXPECT_EQ(t, write_buffer_size(m), 0);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(m), data, 10), 10);
    KT_EXPECT_EQ(t, write_buffer_size(m), 1024);
    chunks = 0;
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(m), data, 5000), 5000);
    KT_EXPECT_EQ(t, chunks, 3);
    KT_EXPECT(t, chunk_sizes[0] == 2048 && chunk_sizes[1] == 2048 && chunk_sizes[2] == 904);
    KT_EXPECT_EQ(t, write_buffer_size(m), 2048);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(m), data, 10), 10);
    KT_EXPECT_EQ(t, write_buffer_size(m), 2048);

    // Neither the driver nor the discipline knows the command.
    constexpr unsigned kUnknown = 0x54ff;
    KT_EXPECT_EQ(t, ioctl_val(m, kUnknown, 0), -ENOTTY);
    recorder.ioctl = nullptr;
    KT_EXPECT_EQ(t, ioctl_val(m, kUnknown, 0), -EINVAL);
    disc = 0;
    KT_EXPECT_EQ(t, ioctl(m, TIOCSETD, &disc), 0);
    // No modem lines on a pseudo-terminal.
    unsigned bits = ~0u;
    KT_EXPECT_EQ(t, ioctl(s, TIOCMSET, &bits), -EINVAL);

    // One redirection at a time; a console file takes it back.
    long m2, s2;
    char spath2[32];
    KT_ASSERT(t, open_pair(spath2, &m2, &s2));
    KT_ASSERT(t, make_node("/ttyt/console", 5, 1) == 0);
    long con = sys_open("/ttyt/console", O_RDWR | O_NOCTTY, 0);
    KT_ASSERT(t, con >= 0);
    KT_EXPECT_EQ(t, ioctl_val(m, TIOCCONS, 0), -EINVAL);
    KT_EXPECT_EQ(t, ioctl_val(s, TIOCCONS, 0), 0);
    KT_EXPECT_EQ(t, ioctl_val(s2, TIOCCONS, 0), -EBUSY);
    KT_EXPECT_EQ(t, write_str(con, "to the slave\n"), 13);
    char got[32];
    KT_EXPECT_EQ(t, read_for(m, got, sizeof got, 14), 14);  // ONLCR on the slave
    KT_EXPECT(t, !strcmp(got, "to the slave\r\n"));
    KT_EXPECT_EQ(t, ioctl_val(con, TIOCCONS, 0), 0);
    // A hang-up of the target sends console output back to the console.
    KT_EXPECT_EQ(t, ioctl_val(s2, TIOCCONS, 0), 0);
    KT_EXPECT_EQ(t, ioctl_val(s2, TIOCVHANGUP, 0), 0);
    KT_EXPECT_EQ(t, write_str(con, "to the console\n"), 15);
    KT_EXPECT(t, read_for(m2, got, sizeof got, 1) <= 0);  // nothing reached the old target
    KT_EXPECT_EQ(t, ioctl_val(s, TIOCCONS, 0), 0);
    KT_EXPECT_EQ(t, ioctl_val(con, TIOCCONS, 0), 0);
    ignore_result(sys_close(static_cast<unsigned>(con)));

    // A hung-up slave file.
    KT_EXPECT_EQ(t, ioctl_val(s, TIOCVHANGUP, 0), 0);
    KT_EXPECT_EQ(t, write_str(s, "x"), -EIO);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(s), got, sizeof got), 0);
    KT_EXPECT_EQ(t, poll_events(s, POLLIN | POLLOUT | POLLRDNORM, 0), 0x5d);  // IN OUT ERR HUP RDNORM
    int pg = 1;
    KT_EXPECT_EQ(t, ioctl(s, TIOCSPGRP, &pg), -ENOTTY);
    KT_EXPECT_EQ(t, ioctl(s, TIOCGPGRP, &pg), -EIO);
    // The hung-up line keeps its discipline: asking for the same one is no
    // change, another is refused.
    file* mf = fget(static_cast<unsigned>(m));
    KT_ASSERT(t, mf);
    tty_struct* slave = file_tty(mf)->peer;
    KT_EXPECT_EQ(t, tty_set_ldisc(slave, N_TTY), 0);
    KT_EXPECT_EQ(t, tty_set_ldisc(slave, 26), -EIO);
    KT_EXPECT_EQ(t, recorder.users, 0);
    fput(mf);
    const long fds[] = {m, s, m2, s2};
    for (long fd : fds) ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, tty_unregister_ldisc(26), 0);
}
