/*
 * Samples a simulated MIPS guest from outside, through its registers and memory. start must
 * succeed first: it loads the symbols, creates the ProfileData and learns where the current task
 * and its name can be found. sample then works out, for a running thread processor, the process,
 * its program and its kernel and user call chains, and adds the weight under that whole key in
 * stacks_. Addresses stay raw until finish, which has them turned into names for the report and
 * the folded stacks.
 */
#include "prof/profiler.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/machine.h"
#include "prof/unwind.h"

namespace sim {
namespace {

// The entry frame a task's kernel stack holds below kernelsp while it is in
// the kernel from user mode (the user ABI's register frame).
constexpr uint32_t kEntryFrameBytes = 46 * 4;
// Offsets in the entry frame: register n lies at 32 + 4 * n, so the 32 registers end at 160, where
// Status is; EPC at 180 is the last of the 46 words.
constexpr uint32_t kFrameGpr = 32, kFrameStatus = 160, kFrameEpc = 180;
// The mode field of the Status register, which in a saved frame tells the mode the exception came
// from.
constexpr uint32_t kKsuMask = 0x18, kKsuUser = 0x10;
constexpr size_t kMaxDepth = 32;
// The initial task's name, which the image holds in its data: the name
// field's offset in a task is where that text lies in it.
constexpr char kInitTaskName[] = "swapper";
// User programs tried for one process name before it stays unknown.
constexpr int kMaxTries = 64;

std::string base_name(const std::string& p) {
    const size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// The files of a folder with no dot in their names (programs), in name
// order; with `folders`, its sub-folders instead.
void add_programs(const std::string& dir, std::vector<std::string>& out, bool folders = false) {
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened adds nothing, so a build without it still gets profiled.
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        const std::string path = dir + "/" + e->d_name;
        // stat follows links, so a link to a folder counts as a folder. An entry that stat fails
        // on counts as a file, and loading it later decides.
        const bool is_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folders ? is_dir : !is_dir && !std::strchr(e->d_name, '.')) names.push_back(path);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the search order in program_for the same from
    // run to run. Just this folder's names are sorted, after what out already holds.
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
}

// A zero total gives 0%, so a report without samples divides by nothing.
double pct(uint64_t n, uint64_t total) { return total ? 100.0 * double(n) / double(total) : 0.0; }

}  // namespace

// ---------------------------------------------------------------- the data

bool ProfileData::Stack::operator<(const Stack& o) const {
    // Any difference in the four parts makes a separate entry, so samples merge when process,
    // program and both address chains are equal.
    if (comm != o.comm) return comm < o.comm;
    // The pointers come from separate allocations, for which std::less promises a total order and
    // a plain < does not.
    if (program != o.program) return std::less<const SymbolFile*>()(program, o.program);
    if (kernel != o.kernel) return kernel < o.kernel;
    return user < o.user;
}

void ProfileData::add(const std::string& comm, const SymbolFile* program, const std::vector<uint32_t>& kernel,
                      const std::vector<uint32_t>& user, uint64_t weight) {
    stacks_[Stack{comm, program, kernel, user}] += weight;
}

uint64_t ProfileData::samples() const {
    uint64_t n = 0;
    for (const auto& [s, w] : stacks_) n += w;
    return n;
}

// An idle task's sample outside any interrupt (the names of the interrupt
// entry, dispatch and soft-interrupt paths, or an exception vector).
bool ProfileData::in_idle_loop(const Stack& s) const {
    // A prefix test: rfind from position 0 matches swapper/0 and swapper/1 alike. User frames rule
    // the idle loop out.
    if (s.comm.rfind("swapper", 0) != 0 || !s.user.empty()) return false;
    for (uint32_t pc : s.kernel) {
        // One interrupt or vector frame anywhere on the chain is enough to count the sample as
        // kernel work, even if the innermost function has an ordinary name.
        if (pc >= kKernelBase && pc < kVectorsEnd) return false;
        std::string n = kernel_name(pc);
        // Lower case first, so that a name such as do_IRQ is found by the search for irq.
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        if (n.find("irq") != std::string::npos || n.find("handle_int") != std::string::npos) return false;
    }
    return true;
}

std::string ProfileData::kernel_name(uint32_t pc) const {
    char buf[48];
    if (pc >= kKernelBase && pc < kVectorsEnd) {
        // The refill handler, then the rest by 128-byte slot.
        const uint32_t off = pc - kKernelBase;
        if (off < 0x80) return "[tlb refill]";
        // 0x80000184 is offset 0x184, which rounds down to [vectors+0x180], so addresses within
        // one slot share a name.
        std::snprintf(buf, sizeof buf, "[vectors+0x%03x]", off & ~0x7Fu);
        return buf;
    }
    if (const SymbolFile::Func* f = kernel_ ? kernel_->func_at(pc) : nullptr) return readable_name(f->name);
    return "[unknown kernel code]";
}

std::string ProfileData::user_name(const SymbolFile* program, uint32_t pc) const {
    // A null program and an address outside its functions end in the same placeholder.
    if (const SymbolFile::Func* f = program ? program->func_at(pc) : nullptr) return readable_name(f->name);
    return "[unknown user code]";
}

void ProfileData::write_report(FILE* out, uint64_t period, double virtual_s, const std::vector<std::string>& totals,
                               size_t top) const {
    // The base of the percentages is the weight held in stacks_, so waiting time does not dilute
    // them.
    const uint64_t busy = samples();
    std::fprintf(out, "profile: one sample of each thread processor every %llu cycles on average, %.6f s virtual\n",
                 (unsigned long long)period, virtual_s);
    for (int i = 0; i < 2; ++i)
        std::fprintf(out, "  tp%d: %llu samples running, %llu waiting\n", i, (unsigned long long)busy_[i],
                     (unsigned long long)idle_[i]);

    struct Split {
        uint64_t user = 0, kernel = 0;
    };
    std::map<std::string, Split> procs;
    struct Count {
        uint64_t self = 0, incl = 0;
    };
    // Keyed by name, so sampled addresses in one function add up. User names also carry the
    // program's file name, which keeps the main of two programs apart.
    std::map<std::string, Count> kfuncs, ufuncs;
    uint64_t ktotal = 0, utotal = 0, idle_loop = 0;
    for (const auto& [s, w] : stacks_) {
        Split& p = procs[s.comm];
        (s.kernel.empty() ? p.user : p.kernel) += w;
        (s.kernel.empty() ? utotal : ktotal) += w;
        // The idle loop's weight is in ktotal as well, and the headline subtracts it there to show
        // it apart.
        if (in_idle_loop(s)) idle_loop += w;
        // Inclusive weight counts a name once per stack: with a recursive chain a, b, a of weight
        // 1, a gets 1 and not 2.
        std::set<std::string> seen;
        for (size_t i = 0; i < s.kernel.size(); ++i) {
            const std::string n = kernel_name(s.kernel[i]);
            // Frames are stored innermost first, so index 0 is the function that was executing.
            if (i == 0) kfuncs[n].self += w;
            if (seen.insert(n).second) kfuncs[n].incl += w;
        }
        for (size_t i = 0; i < s.user.size(); ++i) {
            const std::string n = user_name(s.program, s.user[i]) + " (" +
                                  (s.program ? base_name(s.program->path()) : std::string("?")) + ")";
            // With kernel frames present the processor was running kernel code, so the user
            // function gets inclusive weight but no self weight.
            if (i == 0 && s.kernel.empty()) ufuncs[n].self += w;
            if (seen.insert(n).second) ufuncs[n].incl += w;
        }
    }
    // The idle tasks' own loop is no work: the headline keeps it apart
    // from the kernel's (interrupts taken while idle are the kernel's).
    std::fprintf(out, "\n%llu samples running: %.1f%% user, %.1f%% kernel, %.1f%% the idle tasks' loop\n",
                 (unsigned long long)busy, pct(utotal, busy), pct(ktotal - idle_loop, busy), pct(idle_loop, busy));
    std::fprintf(out,
                 "\ncolumns: samples: the process's (or function's) samples; user%%, kernel%%: its user-mode and\n"
                 "  in-kernel samples as a share of all samples running; in-kernel: the kernel's share of the\n"
                 "  process's own samples; self: samples running the function's own code; inclusive: samples\n"
                 "  with the function anywhere on the call chain (its callees' included). swapper/N are the\n"
                 "  idle tasks; \"waiting\" samples (a thread processor stopped in its wait instruction) are in\n"
                 "  none of these.\n");
    std::fprintf(out, "\nprocesses (user and kernel share of all samples running)\n");
    std::fprintf(out, "  %10s %7s %7s %8s  %s\n", "samples", "user%", "kernel%", "in-kernel", "process");
    std::vector<std::pair<uint64_t, std::string>> order;
    for (const auto& [n, p] : procs) order.emplace_back(p.user + p.kernel, n);
    // Sorting through reverse iterators puts the largest count first; equal counts come in reverse
    // name order.
    std::sort(order.rbegin(), order.rend());
    for (const auto& [n, name] : order) {
        const Split& p = procs.at(name);
        std::fprintf(out, "  %10llu %6.1f%% %6.1f%% %7.1f%%  %s\n", (unsigned long long)n, pct(p.user, busy),
                     pct(p.kernel, busy), pct(p.kernel, n), name.c_str());
    }
    if (!totals.empty()) {
        // A group of processes as one (a pipeline's commands): their
        // threads and unexecuted children carry the same names.
        Split sum;
        std::string names;
        for (const std::string& t : totals) {
            names += (names.empty() ? "" : "+") + t;
            auto it = procs.find(t);
            // A process that was never sampled adds nothing, yet its name stays in the line's
            // label.
            if (it == procs.end()) continue;
            sum.user += it->second.user;
            sum.kernel += it->second.kernel;
        }
        const uint64_t n = sum.user + sum.kernel;
        std::fprintf(out, "  %10llu %6.1f%% %6.1f%% %7.1f%%  total of %s\n", (unsigned long long)n, pct(sum.user, busy),
                     pct(sum.kernel, busy), pct(sum.kernel, n), names.c_str());
    }
    auto table = [&](const char* title, const std::map<std::string, Count>& funcs) {
        std::fprintf(out, "\n%s (share of all samples running)\n", title);
        std::fprintf(out, "  %10s %6s %10s %6s  %s\n", "self", "self%", "inclusive", "incl%", "function");
        // The pair orders rows by self weight, then by inclusive weight, so functions that merely
        // call others rank after those with samples of their own.
        std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> rows;
        for (const auto& [n, c] : funcs) rows.push_back({{c.self, c.incl}, n});
        std::sort(rows.rbegin(), rows.rend());
        for (size_t i = 0; i < rows.size() && i < top; ++i)
            std::fprintf(out, "  %10llu %5.1f%% %10llu %5.1f%%  %s\n", (unsigned long long)rows[i].first.first,
                         pct(rows[i].first.first, busy), (unsigned long long)rows[i].first.second,
                         pct(rows[i].first.second, busy), rows[i].second.c_str());
    };
    table("kernel functions", kfuncs);
    table("user functions", ufuncs);

    // Where inside the hottest functions: the sampled instructions.
    std::map<std::pair<std::string, uint32_t>, uint64_t> pcs;
    for (const auto& [s, w] : stacks_) {
        // Each stack counts for one instruction, the innermost one: the kernel's if there are
        // kernel frames, else the user's. The key holds the address too, so one function can fill
        // several rows.
        if (!s.kernel.empty()) pcs[{kernel_name(s.kernel[0]) + "_[k]", s.kernel[0]}] += w;
        else if (!s.user.empty()) pcs[{user_name(s.program, s.user[0]), s.user[0]}] += w;
    }
    std::vector<std::pair<uint64_t, std::pair<std::string, uint32_t>>> hot;
    for (const auto& [k, w] : pcs) hot.emplace_back(w, k);
    std::sort(hot.rbegin(), hot.rend());
    std::fprintf(out, "\ninstructions (share of all samples running)\n");
    for (size_t i = 0; i < hot.size() && i < top; ++i)
        std::fprintf(out, "  %10llu %5.1f%%  %08x  %s\n", (unsigned long long)hot[i].first, pct(hot[i].first, busy),
                     hot[i].second.second, hot[i].second.first.c_str());
}

void ProfileData::write_folded(FILE* out) const {
    // Stacks that differ just in addresses within the same functions give the same text, and their
    // weights are joined here.
    std::map<std::string, uint64_t> lines;
    for (const auto& [s, w] : stacks_) {
        std::string line = s.comm;
        // Folded lines start at the outermost frame, so both chains are walked backwards. User
        // frames write, main under the kernel frame sys_write for process ls give
        // ls;main;write;sys_write_[k]. The test i-- > 0 ends the loop without the unsigned index
        // going below zero.
        for (size_t i = s.user.size(); i-- > 0;) line.append(1, ';').append(user_name(s.program, s.user[i]));
        for (size_t i = s.kernel.size(); i-- > 0;) line.append(1, ';').append(kernel_name(s.kernel[i])).append("_[k]");
        // The count is the line's last field: no frame may hold the separator.
        std::replace(line.begin(), line.end(), '\n', ' ');
        lines[line] += w;
    }
    for (const auto& [l, w] : lines) std::fprintf(out, "%s %llu\n", l.c_str(), (unsigned long long)w);
}

// ---------------------------------------------------------------- sampling

bool Profiler::start(const std::string& kernel_path, std::string& error) {
    if (!kernel_.load(kernel_path, error)) return false;
    // The data keeps a pointer to kernel_, a member of this object, so the symbols last as long as
    // they are needed.
    data_ = std::make_unique<ProfileData>(&kernel_);
    uint32_t task = 0, task_size = 0, ts_addr = 0;
    // The symbol's size is taken as the kernel stack size. It must be a power of two, because
    // masking with thread_size_ - 1 is how a stack's base is found: 0x2000 & 0x1FFF is 0, 0x3000 &
    // 0x2FFF is not.
    if (kernel_.find("kernelsp", kernelsp_) && kernel_.find("init_thread_union", ts_addr, &thread_size_) &&
        kernel_.find("init_task", task, &task_size) && thread_size_ && !(thread_size_ & (thread_size_ - 1))) {
        // The name is searched for in the initial task's bytes in the image. The comparison takes
        // in the closing NUL, so a longer text that starts alike does not match, and the step of 4
        // yields an offset that current_task can read by aligned words.
        std::vector<char> bytes(task_size);
        if (kernel_.read(task, bytes.data(), bytes.size()))
            for (uint32_t off = 0; off + sizeof kInitTaskName <= task_size; off += 4)
                if (std::memcmp(bytes.data() + off, kInitTaskName, sizeof kInitTaskName) == 0) {
                    comm_off_ = off;
                    tasks_known_ = true;
                    break;
                }
    }
    // Not an error: sampling goes on, with running samples put on [unknown task].
    if (!tasks_known_) notes_.push_back("the image names no per-CPU kernel stacks or initial task: processes unknown");

    std::vector<std::string> paths = opt_.elfs;
    if (paths.empty()) {
        // The defaults are looked up beside the kernel image: /build/vmlinux gives /build, and a
        // bare file name gives the current folder.
        const size_t s = kernel_path.rfind('/');
        const std::string dir = s == std::string::npos ? "." : kernel_path.substr(0, s);
        paths.push_back(dir + "/usr/busybox-build/busybox_unstripped");
        // The test programs, and the box tools' copies with symbols, which
        // each tool's build keeps in an unstripped/ folder of its own.
        add_programs(dir + "/usr/tests", paths);
        std::vector<std::string> tools;
        add_programs(dir + "/usr", tools, true);
        for (const std::string& t : tools) add_programs(t + "/unstripped", paths);
    }
    for (const std::string& p : paths) {
        auto f = std::make_unique<SymbolFile>();
        std::string err;
        // A default candidate that fails to load or has no symbols is passed over in silence, but
        // one the user named stops the start with an error. err is empty when the file loaded
        // without symbols, hence the text made up for it.
        if (f->load(p, err) && !f->empty()) programs_.push_back(std::move(f));
        else if (!opt_.elfs.empty()) {
            error = "--profile-elf: " + (err.empty() ? p + ": no symbols" : err);
            return false;
        }
    }
    return true;
}

// Goes through this CPU's own address translation, so the same address can give another process's
// word at another time. An unaligned, unmapped or unreadable address returns false, which callers
// take as the end of what can be known.
bool Profiler::read_word(Cpu& c, uint32_t va, uint32_t& w) {
    uint64_t pa;
    return !(va & 3) && c.debug_translate(va, pa) && m_.read_phys(pa, &w, 4);
}

Profiler::Task Profiler::current_task(Cpu& c) {
    Task t;
    if (!tasks_known_) return t;
    // Context's top bits are the byte index of this CPU's slot (the entry code's own lookup).
    uint32_t ksp, task;
    // Context >> 23 is already a byte offset: 0x02000000 gives 4, the second slot. A value below
    // kKernelBase cannot be a kernel stack, so the task stays unknown.
    if (!read_word(c, kernelsp_ + (c.cp0().context >> 23), ksp) || ksp < ProfileData::kKernelBase) return t;
    // The word at the stack's base points to the task. With 0x2000-byte stacks, 0x81235FE0 masks
    // to 0x81234000.
    if (!read_word(c, ksp & ~(thread_size_ - 1), task) || task < ProfileData::kKernelBase) return t;
    uint32_t words[4];
    for (uint32_t i = 0; i < 4; ++i)
        if (!read_word(c, task + comm_off_ + 4 * i, words[i])) return t;
    char name[16];
    std::memcpy(name, words, sizeof name);
    // strnlen stops at 16 bytes, so a name that fills the field without a NUL is still read within
    // bounds.
    t.comm.assign(name, strnlen(name, sizeof name));
    t.kstack_top = ksp;
    t.ok = !t.comm.empty();
    return t;
}

const SymbolFile* Profiler::program_for(const std::string& comm, Cpu& c, uint32_t pc) {
    auto it = by_comm_.find(comm);
    // A match is kept by process name for the whole run, so later processes of the same name get
    // the same program without a new comparison.
    if (it != by_comm_.end() && it->second) return it->second;
    // One try compares the code at one pc with all the programs, so the limit bounds the samples
    // spent on a name, not the programs compared.
    if (tries_[comm] >= kMaxTries) return nullptr;
    // The code the process runs at pc, against each program's there (all
    // link at one address): one whose name is the process's first.
    uint32_t seen[8];
    // Rounding down to 32 bytes, as 0x401234 to 0x401220, keeps the eight words in one page. If
    // one of them cannot be read, the call gives up without using up a try.
    const uint32_t base = pc & ~31u;
    for (int i = 0; i < 8; ++i)
        if (!read_word(c, base + 4 * i, seen[i])) return nullptr;
    ++tries_[comm];
    // The first pass takes programs named like the process, the second the others. So a process
    // called ls can still match a program file of another name that holds its code.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& p : programs_) {
            if ((base_name(p->path()) == comm) != (pass == 0)) continue;
            uint32_t mine[8];
            if (p->read(base, mine, sizeof mine) && std::memcmp(mine, seen, sizeof mine) == 0) {
                by_comm_[comm] = p.get();
                return p.get();
            }
        }
    return nullptr;
}

std::vector<uint32_t> Profiler::user_chain(Cpu& c, const SymbolFile* prog, uint32_t pc, uint32_t sp, uint32_t ra,
                                           bool ds) {
    // Without symbols there are no function bounds to unwind by, so the chain is the sampled
    // address alone.
    if (!prog) return {pc};
    UnwindEnv env;
    env.func = [prog](uint32_t a, uint32_t& s, uint32_t& e) {
        const SymbolFile::Func* f = prog->func_at(a);
        if (!f) return false;
        s = f->addr;
        // A symbol of size 0 gets an end just past the address asked for, so the range still holds
        // it.
        e = f->size ? f->addr + f->size : a + 4;
        return true;
    };
    env.code = [prog](uint32_t a, uint32_t& w) { return prog->read32(a, w); };
    // Code words come from the program file, but stack words must come from the guest's live
    // memory. A read that fails is reported to the unwinder as false.
    env.stack = [this, &c](uint32_t a, uint32_t& w) { return read_word(c, a, w); };
    env.stack_lo = sp;
    env.stack_hi = ProfileData::kKernelBase;
    return unwind(env, pc, sp, ra, ds, kMaxDepth);
}

void Profiler::sample(uint64_t weight) {
    for (int i = 0; i < 2; ++i) {
        Cpu& c = m_.cpu(i);
        // A processor in reset or dead counts neither as running nor as waiting.
        if (c.in_reset || c.dead) continue;
        if (c.waiting) {
            data_->add_idle(i, weight);
            continue;
        }
        // Counted before the stack is walked, so the sample is in the running total however little
        // of the chain can be found.
        data_->add_busy(i, weight);
        const Task t = current_task(c);
        const std::string comm = t.ok ? t.comm : "[unknown task]";
        const uint32_t pc = c.pc;
        std::vector<uint32_t> kchain, uchain;
        const SymbolFile* prog = nullptr;
        // The pc alone tells user from kernel here. Registers 29 and 31 are the stack pointer and
        // return address of the MIPS calling convention.
        if (pc < ProfileData::kKernelBase) {
            prog = program_for(comm, c, pc);
            uchain = user_chain(c, prog, pc, c.gpr[29], c.gpr[31], c.in_ds);
        } else if (c.cp0().status & (st::EXL | st::ERL)) {
            // Exception entry: no frame of its own yet. A refill from user
            // mode leaves the user's registers as they were.
            kchain.push_back(pc);
            const uint32_t epc = c.cp0().epc;
            // Both tests are needed: still in the vectors, and come from a user address. Further
            // on, registers 29 and 31 may no longer be the user's, so the kernel pc stands alone.
            if (pc < ProfileData::kVectorsEnd && epc < ProfileData::kKernelBase) {
                prog = program_for(comm, c, epc);
                uchain = user_chain(c, prog, epc, c.gpr[29], c.gpr[31], false);
            }
        } else {
            UnwindEnv env;
            env.func = [this](uint32_t a, uint32_t& s, uint32_t& e) {
                const SymbolFile::Func* f = kernel_.func_at(a);
                if (!f) return false;
                s = f->addr;
                e = f->size ? f->addr + f->size : a + 4;
                // Code split off a function runs in the function's frame.
                const size_t cold = f->name.find(".cold");
                if (cold != std::string::npos)
                    if (const SymbolFile::Func* parent = kernel_.func_named(f->name.substr(0, cold))) {
                        s = parent->addr;
                        e = parent->addr + parent->size;
                    }
                return true;
            };
            env.code = [this](uint32_t a, uint32_t& w) { return kernel_.read32(a, w); };
            env.stack = [this, &c](uint32_t a, uint32_t& w) { return read_word(c, a, w); };
            const uint32_t sp = c.gpr[29];
            // The bounds come from sp itself: 0x81235E10 with 0x2000-byte stacks gives 0x81234000
            // to 0x81236000, which confines the walk to one stack. With no known size the upper
            // bound is left open.
            env.stack_lo = thread_size_ ? sp & ~(thread_size_ - 1) : sp;
            env.stack_hi = thread_size_ ? env.stack_lo + thread_size_ : 0xFFFFFFFFu;
            kchain = unwind(env, pc, sp, c.gpr[31], c.in_ds, kMaxDepth);
            // In the kernel on a task's behalf: its user frames lie under.
            uint32_t status, epc, usp, ura;
            // With a top of 0x81235FE0 the frame starts 184 bytes lower, at 0x81235F28. For an
            // unknown task kstack_top is 0 and this wraps round, so t.ok has to be tested before
            // the address is used.
            const uint32_t frame = t.kstack_top - kEntryFrameBytes;
            // The saved mode must be user and the saved EPC a user address; otherwise the words
            // there are no entry from user mode, as with a kernel thread. If a test or read fails,
            // the sample keeps its kernel chain and has no user part.
            if (t.ok && read_word(c, frame + kFrameStatus, status) && (status & kKsuMask) == kKsuUser &&
                read_word(c, frame + kFrameEpc, epc) && epc < ProfileData::kKernelBase &&
                read_word(c, frame + kFrameGpr + 4 * 29, usp) && read_word(c, frame + kFrameGpr + 4 * 31, ura)) {
                prog = program_for(comm, c, epc);
                uchain = user_chain(c, prog, epc, usp, ura, false);
            }
        }
        // prog stays null when no user frames were sought or no program matched.
        data_->add(comm, prog, kchain, uchain, weight);
    }
}

bool Profiler::finish(std::string& error) {
    FILE* out = std::fopen(opt_.path.c_str(), "w");
    if (!out) {
        error = "--profile: cannot write " + opt_.path + ": " + std::strerror(errno);
        return false;
    }
    for (const std::string& n : notes_) std::fprintf(out, "note: %s\n", n.c_str());
    // Virtual seconds are the clock's count divided by the configured processor frequency, not
    // host time.
    data_->write_report(out, opt_.period, double(m_.clock().now()) / double(m_.config().cpu_hz), opt_.totals);
    std::fclose(out);
    // Opened after the report is closed, so if this second file cannot be written, finish returns
    // false but the report is already on disk.
    const std::string folded = opt_.path + ".folded";
    out = std::fopen(folded.c_str(), "w");
    if (!out) {
        error = "--profile: cannot write " + folded + ": " + std::strerror(errno);
        return false;
    }
    data_->write_folded(out);
    std::fclose(out);
    return true;
}

}  // namespace sim
