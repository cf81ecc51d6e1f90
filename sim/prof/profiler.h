// The guest profiler: samples both thread processors at fixed steps of
// virtual time, walks their call chains (kernel and user), puts each
// sample on the process that ran, and at the end writes a text report
// (hottest functions, self and inclusive; user and kernel time per process)
// and the stacks folded one per line ("a;b;c count") for flame graphs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "prof/symbols.h"

namespace sim {

class Machine;
class Cpu;

// What the samples add up to, symbolised at the end.
class ProfileData {
public:
    // Kernel frames under 0x80001000 are the exception vectors' copies.
    static constexpr uint32_t kKernelBase = 0x80000000u, kVectorsEnd = 0x80001000u;

    explicit ProfileData(const SymbolFile* kernel) : kernel_(kernel) {}
    // A sample of `weight` on process `comm` running the program `program`
    // (null: unknown), its frames innermost first: the kernel's, then the
    // user's under them.
    void add(const std::string& comm, const SymbolFile* program, const std::vector<uint32_t>& kernel,
             const std::vector<uint32_t>& user, uint64_t weight);
    void add_idle(int cpu, uint64_t weight) { idle_[cpu] += weight; }
    void add_busy(int cpu, uint64_t weight) { busy_[cpu] += weight; }

    // The report, its `top` hottest functions of each side; `totals`: the
    // process names whose samples it also adds up on one line (empty: none).
    void write_report(FILE* out, uint64_t period, double virtual_s, const std::vector<std::string>& totals = {},
                      size_t top = 25) const;
    void write_folded(FILE* out) const;
    uint64_t samples() const;

private:
    std::string kernel_name(uint32_t pc) const;
    std::string user_name(const SymbolFile* program, uint32_t pc) const;
    struct Stack {
        std::string comm;
        const SymbolFile* program;
        std::vector<uint32_t> kernel, user;
        bool operator<(const Stack& o) const;
    };
    bool in_idle_loop(const Stack& s) const;
    const SymbolFile* kernel_;
    std::map<Stack, uint64_t> stacks_;
    uint64_t idle_[2] = {0, 0}, busy_[2] = {0, 0};
};

struct ProfileOptions {
    std::string path;  // the report; the folded stacks go to path + ".folded"
    uint64_t period = 10'000;
    std::vector<std::string> elfs;  // user programs to symbolise against
    std::vector<std::string> totals;  // process names the report sums on one line
};

class Profiler {
public:
    Profiler(Machine& m, ProfileOptions opt) : m_(m), opt_(std::move(opt)) {}
    // Loads the kernel's symbols and the user programs' (those given, else
    // the unstripped ones the build keeps beside the kernel image), finds
    // the kernel's per-CPU stack pointers and where a task keeps its name.
    bool start(const std::string& kernel_path, std::string& error);
    // Both thread processors, `weight` samples each.
    void sample(uint64_t weight);
    bool finish(std::string& error);
    // Notes found at start (what could not be read); printed in the report.
    const std::vector<std::string>& notes() const { return notes_; }

private:
    struct Task {
        std::string comm;
        uint32_t kstack_top = 0;  // kernelsp: where the entry frame from user mode lies below
        bool ok = false;
    };
    Task current_task(Cpu& c);
    const SymbolFile* program_for(const std::string& comm, Cpu& c, uint32_t pc);
    bool read_word(Cpu& c, uint32_t va, uint32_t& w);
    std::vector<uint32_t> user_chain(Cpu& c, const SymbolFile* prog, uint32_t pc, uint32_t sp, uint32_t ra, bool ds);

    Machine& m_;
    ProfileOptions opt_;
    SymbolFile kernel_;
    std::vector<std::unique_ptr<SymbolFile>> programs_;
    std::unordered_map<std::string, const SymbolFile*> by_comm_;
    std::unordered_map<std::string, int> tries_;  // programs tried per process name
    std::unique_ptr<ProfileData> data_;
    uint32_t kernelsp_ = 0, thread_size_ = 0, comm_off_ = 0;
    bool tasks_known_ = false;
    std::vector<std::string> notes_;
};

}  // namespace sim
