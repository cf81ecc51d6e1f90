// The host's side of the serial lines and the firmware console: where
// transmitted bytes go (stdout, a capture file, nowhere) and where received
// bytes come from (the host's stdin, a host pseudo-terminal).
//
// Input from a terminal is taken as it is typed (raw mode, restored at exit;
// Ctrl-A x quits, Ctrl-A b sends a break, Ctrl-A c enters and leaves the
// monitor, Ctrl-A Ctrl-A sends Ctrl-A). In the monitor, keys make a command
// line for it (echoed on stderr) and the guest sees none.
// Input from a regular file is replayed: each byte is there whenever the
// guest is ready for it, so a run with the same file is the same run. A
// terminal, a pipe or a pseudo-terminal is live: what has come is taken,
// and a reader that found nothing is told when more may be there (the
// machine waits on the descriptor, so an idle guest wakes when a key comes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/host_waits.h"

namespace sim {

class Monitor;

// Puts the host terminal back as it was before raw mode (async-signal-safe:
// for a process that ends from a signal handler).
void restore_host_terminal();

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void put(uint8_t c) = 0;
    virtual void flush() {}
};

class ByteSource {
public:
    static constexpr int kNone = -1;   // nothing yet, ask again later
    static constexpr int kEof = -2;    // never anything again
    static constexpr int kBreak = -3;  // a break condition on the line
    virtual ~ByteSource() = default;
    virtual int poll() = 0;
    // After poll() said kNone: `ready` runs once when a byte (or the end)
    // may be there. The latest request replaces an earlier one.
    virtual void notify_when_ready(std::function<void()> ready) = 0;
};

// A host pseudo-terminal carrying one serial line both ways. The simulator
// keeps the terminal side open too, so the line survives programs that
// open and close it; bytes the host does not read in time are dropped.
class HostPty : public ByteSink, public ByteSource {
public:
    HostPty(int master, int slave, HostWaits& waits) : master_(master), slave_(slave), waits_(waits) {}
    ~HostPty() override;
    void put(uint8_t c) override;
    int poll() override;
    void notify_when_ready(std::function<void()> ready) override;

private:
    int master_, slave_;
    HostWaits& waits_;
    std::function<void()> ready_;
    bool watching_ = false;
};

class HostConsole {
public:
    HostConsole(RunControl& run, HostWaits& waits);
    ~HostConsole();
    HostConsole(const HostConsole&) = delete;
    HostConsole& operator=(const HostConsole&) = delete;

    // "stdio" -> the host's stdout, "none" -> null, anything else a file
    // path (created or truncated; shared by every user of the same path).
    // Null with `error` set when the file cannot be opened.
    ByteSink* sink(const std::string& target, std::string& error);
    ByteSink& stdout_sink();
    // A new pseudo-terminal (raw), its terminal side's path in `path`;
    // null with `error` set when the host has none to give.
    HostPty* open_pty(std::string& path, std::string& error);

    // The host's stdin for the first taker; null afterwards. When it is a
    // terminal, its keys are collected as they come whether or not the guest
    // listens, so Ctrl-A x always works.
    ByteSource* take_stdin();
    // The commands Ctrl-A c gives on a terminal (none: the key does nothing).
    void set_monitor(const Monitor* m);

    void flush();

private:
    class StdoutSink;
    class FileSink;
    class StdinSource;

    RunControl& run_;
    std::unique_ptr<StdoutSink> stdout_;
    std::map<std::string, std::unique_ptr<FileSink>> files_;
    std::unique_ptr<StdinSource> stdin_;
    std::vector<std::unique_ptr<HostPty>> ptys_;
    bool stdin_taken_ = false;
    HostWaits& waits_;

    void watch_terminal();
};

}  // namespace sim
