/*
 * Carries bytes between the simulator's sinks and sources and the host's standard streams, files
 * and pseudo-terminals. Keys from a terminal pass a Ctrl-A filter that routes them to the guest's
 * queue, the monitor's line or the simulator itself. A reader calls poll() and, finding nothing,
 * leaves a callback that runs once when input arrives. Raw mode belongs to the whole process, so
 * the source's destructor, the exit hook and the signal handlers put the terminal back through one
 * flag.
 */
#include "soc/host_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "soc/log.h"
#include "soc/monitor.h"

namespace sim {

namespace {

// Terminal state to put back however the process ends.
struct termios g_saved_tty;
// Set while g_saved_tty holds the state to put back; the type is one a signal handler may read and
// write.
volatile sig_atomic_t g_tty_raw = 0;

void restore_tty() {
    if (g_tty_raw) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
        g_tty_raw = 0;
    }
}

// Raising the signal again under its default action lets the parent process see a death by signal,
// not a normal exit.
void restore_tty_and_die(int sig) {
    restore_tty();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// False means the terminal could not be switched, and the caller then treats input as a stream.
// VMIN 1 with VTIME 0 makes a read return as soon as one byte is there.
bool enter_raw_mode() {
    if (tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return false;
    struct termios raw = g_saved_tty;
    // Input raw so that every key (Ctrl-C included) reaches the guest;
    // output processing is left as it is.
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        std::atexit(restore_tty);
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
            // Only default actions are replaced, so a SIGHUP ignored by whoever started the
            // process stays ignored.
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
                std::signal(sig, restore_tty_and_die);
        }
    }
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
    g_tty_raw = 1;
    return true;
}

}  // namespace

void restore_host_terminal() { restore_tty(); }

// On a terminal each byte is flushed, since a prompt has no line end to trigger it; elsewhere a
// flush per line is enough.
class HostConsole::StdoutSink : public ByteSink {
public:
    StdoutSink() : tty_(isatty(STDOUT_FILENO)) {}
    void put(uint8_t c) override {
        std::fputc(c, stdout);
        if (tty_ || c == '\n') std::fflush(stdout);
    }
    void flush() override { std::fflush(stdout); }

private:
    bool tty_;
};

class HostConsole::FileSink : public ByteSink {
public:
    explicit FileSink(FILE* f) : f_(f) {}
    ~FileSink() override { std::fclose(f_); }
    void put(uint8_t c) override {
        std::fputc(c, f_);
        if (c == '\n') std::fflush(f_);
    }
    void flush() override { std::fflush(f_); }

private:
    FILE* f_;
};

class HostConsole::StdinSource : public ByteSource {
public:
    // The kind is settled once, here. Only a regular file counts as File; /dev/null, a pipe or a
    // terminal that refused raw mode stays a Stream.
    StdinSource(RunControl& run, ByteSink& out, HostWaits& waits) : run_(run), out_(out), waits_(waits) {
        struct stat st;
        if (isatty(STDIN_FILENO) && enter_raw_mode())
            kind_ = Kind::Terminal;
        else if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode))
            kind_ = Kind::File;
    }
    ~StdinSource() override { restore_tty(); }

    bool is_terminal() const { return kind_ == Kind::Terminal; }
    void set_monitor(const Monitor* m) { monitor_ = m; }
    bool at_end() const { return eof_; }
    // Collects what was typed so far (keys wait here until the guest reads)
    // and tells a waiting reader.
    void pump() {
        if (kind_ == Kind::Terminal && !eof_) fill_from_tty();
        if (!queue_.empty() || eof_) fire();
    }

    int poll() override {
        if (queue_.empty() && !eof_) {
            if (kind_ == Kind::Terminal) fill_from_tty();
            else fill(kind_ == Kind::File ? Wait::Block : Wait::IfReady);
        }
        if (!queue_.empty()) return take();
        return eof_ ? kEof : kNone;
    }

    void notify_when_ready(std::function<void()> ready) override {
        ready_ = std::move(ready);
        // A terminal is watched all the time (pump); a file never makes a
        // reader wait.
        if (kind_ != Kind::Stream || watching_) return;
        // One watch at a time: a further call only swaps the callback. The flag drops before
        // fire() because the callback may call notify_when_ready() again and needs a new watch.
        watching_ = true;
        waits_.add(STDIN_FILENO, [this] {
            watching_ = false;
            fire();
        });
    }

private:
    // Terminal: raw keys with the Ctrl-A commands. File: replayed, a read
    // never waits for a writer. Stream (pipe, socket, device): live.
    enum class Kind { Terminal, File, Stream };
    enum class Wait { Block, IfReady };

    int take() {
        int c = queue_.front();
        queue_.pop_front();
        return c;
    }

    // Takes the callback out before running it, so that a callback registered from inside it
    // survives.
    void fire() {
        auto f = std::move(ready_);
        ready_ = nullptr;
        if (f) f();
    }

    // Block suits a regular file, where read() returns data or the end; IfReady first asks with a
    // zero timeout, so an idle live stream does not hold up the caller.
    void fill(Wait wait) {
        if (wait == Wait::IfReady) {
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
        }
        uint8_t buf[4096];
        ssize_t n;
        do n = ::read(STDIN_FILENO, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            eof_ = true;
            return;
        }
        queue_.insert(queue_.end(), buf, buf + n);
    }

    bool fill_from_tty() {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        uint8_t buf[256];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // An interrupted or empty read gives n = -1: the loop below then runs zero times and the
        // input waits for the next call.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            eof_ = true;
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) key(buf[i]);
        return true;
    }

    // Ctrl-A starts a command for the simulator instead of a key for the guest.
    void key(uint8_t c) {
        // escape_ outlives the call, since Ctrl-A and the key after it may come in separate reads.
        // Ctrl-A is tested before the monitor's mode, so its commands work there too.
        if (!escape_) {
            if (c == 0x01)
                escape_ = true;
            else if (in_monitor_)
                monitor_key(c);
            else
                queue_.push_back(c);
            return;
        }
        escape_ = false;
        switch (c) {
        case 'x':
        case 'X':
            out_.flush();
            run_.request_exit(ExitReason::PowerOff, 0, "quit from the terminal (Ctrl-A x)");
            break;
        case 'b':
        case 'B': queue_.push_back(kBreak); break;
        case 0x01: queue_.push_back(0x01); break;
        case 'c':
        case 'C':
            // Without a monitor the key does nothing, so monitor mode, where monitor_ is
            // dereferenced, is entered only with one attached.
            if (!monitor_) break;
            out_.flush();
            if (in_monitor_) leave_monitor();
            else {
                in_monitor_ = true;
                line_.clear();
                show("\nulvek-box monitor (help lists the commands, Ctrl-A c goes back)\n");
                show(kPrompt);
            }
            break;
        case 'h':
        case 'H':
            std::fputs("\r\nCtrl-A x: quit   Ctrl-A c: monitor (plug, pull, power cut)   Ctrl-A b: send break"
                       "   Ctrl-A Ctrl-A: send Ctrl-A\r\n",
                       stderr);
            break;
        default: break;
        }
    }

    static constexpr const char* kPrompt = "(monitor) ";

    // The terminal is raw: a line end is CR LF.
    static void show(const std::string& text) {
        std::string out;
        for (char ch : text) {
            if (ch == '\n') out += '\r';
            out += ch;
        }
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
    }

    void leave_monitor() {
        in_monitor_ = false;
        show("\n(back on the console)\n");
    }

    // A key of the monitor's line: typed characters are echoed, Backspace
    // erases, Ctrl-C drops the line, Enter runs it, Ctrl-D on an empty
    // line leaves.
    void monitor_key(uint8_t c) {
        if (c == '\r' || c == '\n') {
            show("\n");
            const Monitor::Outcome o = monitor_->execute(line_);
            line_.clear();
            show(o.text);
            if (o.ended) in_monitor_ = false;
            else if (o.leave) leave_monitor();
            else show(kPrompt);
        } else if (c == 0x7f || c == 0x08) {
            if (!line_.empty()) {
                line_.pop_back();
                show("\b \b");
            }
        } else if (c == 0x03) {
            line_.clear();
            show("^C\n");
            show(kPrompt);
        } else if (c == 0x04 && line_.empty()) {
            leave_monitor();
        } else if (c >= 0x20 && c < 0x7f) {
            line_ += char(c);
            show(std::string(1, char(c)));
        }
    }

    RunControl& run_;
    ByteSink& out_;
    HostWaits& waits_;
    Kind kind_ = Kind::Stream;
    bool eof_ = false;
    bool escape_ = false;
    bool watching_ = false;
    const Monitor* monitor_ = nullptr;
    bool in_monitor_ = false;
    std::string line_;
    std::deque<int> queue_;
    std::function<void()> ready_;
};

// Holding the slave end open until here keeps the master from reporting a hang-up each time the
// program on the other side closes it.
HostPty::~HostPty() {
    ::close(master_);
    ::close(slave_);
}

// The master is non-blocking, so when its buffer is full the write fails and the byte is dropped;
// only an interrupted write is repeated.
void HostPty::put(uint8_t c) {
    ssize_t n;
    do n = ::write(master_, &c, 1);
    while (n < 0 && errno == EINTR);
}

// No data, an error and an end all read as kNone, so this source does not report kEof.
int HostPty::poll() {
    uint8_t c;
    ssize_t n = ::read(master_, &c, 1);
    return n == 1 ? c : kNone;
}

void HostPty::notify_when_ready(std::function<void()> ready) {
    ready_ = std::move(ready);
    if (watching_) return;
    watching_ = true;
    waits_.add(master_, [this] {
        watching_ = false;
        auto f = std::move(ready_);
        ready_ = nullptr;
        if (f) f();
    });
}

HostPty* HostConsole::open_pty(std::string& path, std::string& error) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    const char* name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    int slave = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
    if (slave < 0) {
        error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return nullptr;
    }
    path = name;
    // Bytes pass unchanged until the program on the other side sets the
    // terminal up as it wants it.
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    ptys_.push_back(std::make_unique<HostPty>(master, slave, waits_));
    return ptys_.back().get();
}

HostConsole::HostConsole(RunControl& run, HostWaits& waits) : run_(run), waits_(waits) {
    // What the guest wrote shows before the host sleeps waiting for input.
    waits_.before_sleep([this] { flush(); });
}

HostConsole::~HostConsole() {
    flush();
    // The source holds a reference to the standard output sink, so it goes first; its destructor
    // also restores the terminal.
    stdin_.reset();
}

ByteSink& HostConsole::stdout_sink() {
    if (!stdout_) stdout_ = std::make_unique<StdoutSink>();
    return *stdout_;
}

// Null means no output for "none", with error untouched, or a failed open, with error set. A
// target named twice yields the same sink, so the second use does not truncate what the first
// wrote.
ByteSink* HostConsole::sink(const std::string& target, std::string& error) {
    if (target == "none") return nullptr;
    if (target == "stdio") return &stdout_sink();
    auto it = files_.find(target);
    if (it != files_.end()) return it->second.get();
    FILE* f = std::fopen(target.c_str(), "wb");
    if (!f) {
        error = "cannot open " + target + ": " + std::strerror(errno);
        return nullptr;
    }
    auto& slot = files_[target];
    slot = std::make_unique<FileSink>(f);
    return slot.get();
}

ByteSource* HostConsole::take_stdin() {
    if (stdin_taken_) return nullptr;
    stdin_taken_ = true;
    stdin_ = std::make_unique<StdinSource>(run_, stdout_sink(), waits_);
    if (stdin_->is_terminal()) {
        // Raw mode swallows Ctrl-C: say once how to get out.
        std::fputs("ulvek-box: Ctrl-A x quits, Ctrl-A c opens the monitor, Ctrl-A h lists the keys\r\n", stderr);
        watch_terminal();
    }
    return stdin_.get();
}

// Works only after take_stdin(); before that there is no source and the pointer is dropped.
void HostConsole::set_monitor(const Monitor* m) {
    if (stdin_) stdin_->set_monitor(m);
}

// A watch fires once, so each call sets up the next. pump() runs even when no reader waits, which
// keeps the Ctrl-A commands alive while the guest is not reading.
void HostConsole::watch_terminal() {
    waits_.add(STDIN_FILENO, [this] {
        stdin_->pump();
        if (!stdin_->at_end()) watch_terminal();  // a hung-up terminal stays readable
    });
}

void HostConsole::flush() {
    if (stdout_) stdout_->flush();
    for (auto& [path, f] : files_) f->flush();
}

}  // namespace sim
