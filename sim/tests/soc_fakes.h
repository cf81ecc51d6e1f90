// The machine's side, faked for the board's tests: a bus that records the
// mappings and forwards accesses, RAM over a vector, a run control that
// records how the run was asked to end, and CPU lines that remember their
// level.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "soc/host_console.h"
#include "soc/log.h"

namespace sim::test {

struct FakeBus : BusMapper {
    struct Mapping {
        uint64_t pa;
        uint32_t size;
        MmioDevice* dev;
    };
    std::vector<Mapping> maps;

    void map_mmio(uint64_t pa, uint32_t size, MmioDevice* dev) override {
        maps.push_back({pa, size, dev});
    }
    const Mapping* find(uint64_t pa) const {
        for (const auto& m : maps)
            if (pa >= m.pa && pa < m.pa + m.size) return &m;
        return nullptr;
    }
    uint32_t read(uint64_t pa, int size = 4) {
        const Mapping* m = find(pa);
        if (!m) ADD_FAILURE() << std::hex << "nothing mapped at 0x" << pa;
        return m ? m->dev->read(static_cast<uint32_t>(pa - m->pa), size) : 0xDEADDEAD;
    }
    void write(uint64_t pa, uint32_t v, int size = 4) {
        const Mapping* m = find(pa);
        if (!m) ADD_FAILURE() << std::hex << "nothing mapped at 0x" << pa;
        if (m) m->dev->write(static_cast<uint32_t>(pa - m->pa), v, size);
    }
};

struct FakeMemory : PhysMemory {
    std::vector<uint8_t> ram = std::vector<uint8_t>(1 << 20);
    bool read_phys(uint64_t pa, void* buf, size_t len) override {
        if (pa + len > ram.size()) return false;
        std::memcpy(buf, ram.data() + pa, len);
        return true;
    }
    bool write_phys(uint64_t pa, const void* buf, size_t len) override {
        if (pa + len > ram.size()) return false;
        std::memcpy(ram.data() + pa, buf, len);
        return true;
    }
};

struct FakeRun : RunControl {
    int exits = 0;
    ExitReason why{};
    int status = -1;
    std::string message;
    void request_exit(ExitReason w, int s, const std::string& m) override {
        ++exits;
        why = w;
        status = s;
        message = m;
    }
};

// CPU hardware lines, or level-1 inputs when a block is tested alone.
struct FakeLines : IrqLine {
    bool level[128] = {};
    int changes = 0;
    void set_irq(int line, bool on) override {
        level[line] = on;
        ++changes;
    }
};

struct CaptureSink : ByteSink {
    std::string data;
    int flushes = 0;
    void put(uint8_t c) override { data.push_back(static_cast<char>(c)); }
    void flush() override { ++flushes; }
};

// Scripted host input: the queued bytes, then `end` (kNone or kEof).
// Bytes from a script; with `end` = kNone it is a live source whose
// writer adds more later (type(), which tells a waiting reader).
struct ScriptSource : ByteSource {
    std::deque<int> bytes;
    int end = kEof;
    int polls = 0;
    std::function<void()> ready;
    int poll() override {
        ++polls;
        if (bytes.empty()) return end;
        int c = bytes.front();
        bytes.pop_front();
        return c;
    }
    void notify_when_ready(std::function<void()> f) override { ready = std::move(f); }
    void add(const std::string& s) {
        for (unsigned char c : s) bytes.push_back(c);
    }
    void type(const std::string& s) {
        add(s);
        if (auto f = std::move(ready)) {
            ready = nullptr;
            f();
        }
    }
};

// Silences the models' log lines for the whole test binary.
struct QuietLog {
    QuietLog() { set_soc_log_quiet(true); }
};
inline QuietLog quiet_log;

}  // namespace sim::test
