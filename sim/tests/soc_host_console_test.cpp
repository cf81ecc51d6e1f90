// The host side of the serial lines with real file descriptors: stdin
// replaced by a pipe or a file, sinks opened by name, a pty line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include "soc/host_console.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

// Puts `fd` in place of stdin for the lifetime of the object.
struct StdinSwap {
    int saved;
    explicit StdinSwap(int fd) : saved(dup(STDIN_FILENO)) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    ~StdinSwap() {
        dup2(saved, STDIN_FILENO);
        close(saved);
    }
};

std::string drain(ByteSource& in) {
    std::string got;
    for (int c; (c = in.poll()) != ByteSource::kEof;) {
        EXPECT_GE(c, 0) << "a file never says 'nothing yet'";
        if (c < 0) break;
        got.push_back(static_cast<char>(c));
    }
    return got;
}

// What a live source has now, up to "nothing yet" or the end.
std::string take_ready(ByteSource& in, int& last) {
    std::string got;
    while ((last = in.poll()) >= 0) got.push_back(static_cast<char>(last));
    return got;
}

// A pipe is live input: what the writer wrote is taken, a reader that finds
// nothing is never blocked (the guest keeps running) and is told through the
// machine's host waits when more comes or the writer is gone.
TEST(HostConsole, PipedStdinIsLiveAndWakesAWaitingReader) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string text("echo hi\n\x01x");  // no escapes outside a terminal
    ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    StdinSwap swap(p[0]);
    FakeRun run;
    HostWaits waits;
    HostConsole console(run, waits);
    ByteSource* in = console.take_stdin();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(console.take_stdin(), nullptr);  // one reader only
    int last = 0;
    EXPECT_EQ(take_ready(*in, last), text);
    EXPECT_EQ(last, ByteSource::kNone) << "the writer is still there";

    int woken = 0;
    in->notify_when_ready([&] { ++woken; });
    in->notify_when_ready([&] { woken += 10; });  // the latest request stands, watched once
    EXPECT_EQ(waits.wait(0), 0);
    ASSERT_EQ(write(p[1], "ls\r", 3), 3);
    EXPECT_EQ(waits.wait(1'000'000'000), 1);
    EXPECT_EQ(woken, 10);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(take_ready(*in, last), "ls\r");

    in->notify_when_ready([&] { ++woken; });
    close(p[1]);
    EXPECT_EQ(waits.wait(1'000'000'000), 1) << "the writer's end wakes the reader too";
    EXPECT_EQ(woken, 11);
    EXPECT_EQ(in->poll(), ByteSource::kEof);
    EXPECT_EQ(run.exits, 0);
}

TEST(HostConsole, FileStdinAndSinksByName) {
    std::string path = ::testing::TempDir() + "soc_host_console_in.txt";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("ls /\n", f);
        std::fclose(f);
    }
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    StdinSwap swap(fd);
    FakeRun run;
    HostWaits waits;
    HostConsole console(run, waits);
    EXPECT_EQ(drain(*console.take_stdin()), "ls /\n");
    EXPECT_TRUE(waits.empty()) << "a file is replayed, never waited on";

    std::string error;
    EXPECT_EQ(console.sink("none", error), nullptr);
    EXPECT_EQ(console.sink("stdio", error), &console.stdout_sink());
    ByteSink* a = console.sink(path, error);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(console.sink(path, error), a);  // one file, one writer
    EXPECT_EQ(error, "");
    EXPECT_EQ(console.sink("/nonexistent-dir/out.log", error), nullptr);
    EXPECT_NE(error.find("/nonexistent-dir/out.log"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

// A pty line: what a program writes on the terminal side reaches the UART,
// what the UART sends reads back unchanged (raw), and the line stays usable
// after the program closes its side.
TEST(HostConsole, PtyCarriesTheLineBothWaysRaw) {
    FakeRun run;
    HostWaits waits;
    HostConsole console(run, waits);
    std::string path, error;
    HostPty* pty = console.open_pty(path, error);
    ASSERT_NE(pty, nullptr) << error;
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    for (int round = 0; round < 2; ++round) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pty->poll(), ByteSource::kNone);
        bool woken = false;
        pty->notify_when_ready([&] { woken = true; });
        ASSERT_EQ(::write(fd, "a\r", 2), 2);
        EXPECT_EQ(waits.wait(1'000'000'000), 1);
        EXPECT_TRUE(woken);
        std::string got;
        for (int i = 0; i < 1000 && got.size() < 2; ++i)
            if (int c = pty->poll(); c >= 0) got.push_back(char(c));
            else usleep(1000);
        EXPECT_EQ(got, "a\r");
        for (char c : std::string("ok\n")) pty->put(uint8_t(c));
        char buf[8] = {};
        ssize_t n = 0;
        for (int i = 0; i < 1000 && n < 3; ++i) {
            ssize_t k = ::read(fd, buf + n, sizeof buf - 1 - n);
            if (k > 0) n += k;
        }
        EXPECT_STREQ(buf, "ok\n") << "no output processing on the way out";
        ::close(fd);
    }
}

}  // namespace
}  // namespace sim::test
