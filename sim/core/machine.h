// The machine: both thread processors, RAM, the register bus, the core
// register block, virtual time and the run loop. The board (chip blocks and
// firmware) plugs in through BusMapper, IrqLine, PhysMemory and RunControl.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/host_waits.h"
#include "core/device.h"
#include "core/elf.h"
#include "cpu/cpu.h"
#include "cpu/tlb.h"

namespace sim {

// TP0's Status at the firmware's hand-off: CU0 and BEV.
constexpr uint32_t kFirmwareStatus = st::CU0 | st::BEV;

struct MachineConfig : CpuConfig {
    uint64_t cpu_hz = 400'000'000;
    uint32_t dram0_mb = 512;
    // The firmware's hand-off: a0, a2 and a3 as TP0 starts the image.
    struct BootArgs {
        bool set = false;
        uint32_t a0 = 0, a2 = 0, a3 = 0;
    } boot_args;
    bool reboot_on_reset = false;
    bool interleave_random = false;
    uint64_t seed = 1;
    uint32_t quantum = 0;              // 0: 1000 fixed, 64 for random
    bool realtime = false;
    double timeout_s = 0;              // virtual seconds, 0 = none
    double wall_timeout_s = 0;         // wall seconds, 0 = none
    double cpu_timeout_s = 0;          // host CPU seconds of the simulator, 0 = none
    double pause_at_s = 0;             // virtual seconds: run() returns here (0 = never)
    bool verbose = false;
    // TP0's start: the ELF entry and kFirmwareStatus unless given.
    bool has_entry = false, has_status = false;
    uint32_t entry = 0, status = 0;
};

class Machine final : public CpuEnv, public BusMapper, public IrqLine, public PhysMemory, public RunControl {
public:
    explicit Machine(const MachineConfig& cfg);
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Checks the config; false with a message when it is unusable.
    static bool validate(const MachineConfig& cfg, std::string& error);

    // Loads an ELF image and sets TP0 up to start it. False with a message.
    bool load(const std::string& path, std::string& error);
    bool load(const ElfImage& img, std::string& error);

    // Hooks to the board.
    // `linear_1g`: the caller's XKS01 mode, in which 0x80000000-0xBFFFFFFF is
    // one cached window onto the first GiB, so the firmware reads the block
    // where the caller wrote it.
    using FirmwareHook = std::function<int32_t(uint32_t a0, uint32_t a1, bool linear_1g)>;
    void set_firmware(FirmwareHook f) { firmware_ = std::move(f); }
    void set_board_reset(std::function<void()> f) { board_reset_ = std::move(f); }
    // Deep sleep (S3): the board powers its blocks down, says whether a
    // wake-up source is pending, and gives the firmware's warm-boot address
    // (0: boot afresh).
    struct DeepSleepHooks {
        std::function<void()> power_down;
        std::function<bool()> wake_pending;
        std::function<uint32_t()> warm_boot_address;
        std::function<void()> cold_boot;  // the always-on blocks keep their state
    };
    void set_deep_sleep(DeepSleepHooks h) { deep_sleep_ = std::move(h); }
    // The sequencer took the chip down: both threads lose power after the
    // current instruction; memory stays in self-refresh.
    void request_deep_sleep();
    bool asleep() const { return asleep_; }
    uint64_t deep_sleeps() const { return deep_sleeps_; }

    // Runs until something ends the run; returns the process exit status.
    int run();
    // `f` runs once, between two steps of run(), when virtual time has
    // reached `cycle`: an observer that changes no batch (the benchmarks
    // read the host's CPU time there).
    void set_checkpoint(uint64_t cycle, std::function<void()> f) {
        checkpoint_ = cycle;
        checkpoint_fn_ = std::move(f);
    }
    // The profiler's clock: `f(thread, weight)` runs at sample points
    // `period` cycles apart on average, between two instructions and
    // without ending a batch, so the run is the one it would be without
    // it. The points are spread at random (from a fixed seed: a run's
    // profile is the same each time) across half a period either way, or
    // a guest's own periodic work (the tick) would fall between them at
    // every period alike and never be seen. `thread` is the one stopped
    // there (-1: none ran then, e.g. both waited); `weight` counts the
    // points passed at once.
    using Sampler = std::function<void(int thread, uint64_t weight)>;
    void set_sampler(uint64_t period, Sampler f) {
        sample_period_ = period;
        sample_rng_ = kSampleSeed;
        next_sample_ = period ? clock_.now() + sample_interval() : UINT64_MAX;
        sampler_ = std::move(f);
    }
    // Runs at most `cycles` of virtual time (tests); returns true if the run ended.
    bool run_for(uint64_t cycles);

    ExitReason exit_reason() const { return exit_reason_; }
    int exit_status() const { return exit_status_; }
    const std::string& exit_message() const { return exit_message_; }
    bool exited() const { return h_.exit_requested; }
    // --reboot-on-reset ended the run: the boot never reached user space.
    bool reboot_refused() const { return reboot_refused_; }

    // BusMapper
    void map_mmio(uint64_t pa, uint32_t size, MmioDevice* dev) override;
    // IrqLine: CPU hardware lines 2..6, seen by both threads.
    void set_irq(int line, bool level) override;
    // PhysMemory
    bool read_phys(uint64_t pa, void* buf, size_t len) override;
    bool write_phys(uint64_t pa, const void* buf, size_t len) override;
    bool dma_read(uint64_t pa, void* buf, size_t len) override;
    bool dma_write(uint64_t pa, const void* buf, size_t len) override;
    // RunControl
    void request_exit(ExitReason why, int status, const std::string& message) override;

    // A device answering the running thread processor's access reports a
    // cache error to it (taken at its next instruction boundary).
    void cache_error(uint32_t cacheerr) {
        if (running_) running_->raise_cache_error(cacheerr);
    }

    Cpu& cpu(int i) { return *cpus_[i]; }
    Clock& clock() { return clock_; }
    // Live host input the board waits on; an idle guest sleeps on it.
    HostWaits& host_waits() { return host_waits_; }
    // Times both threads waited and the machine moved time on for them.
    uint64_t idle_steps() const { return idle_steps_; }
    const MachineConfig& config() const { return cfg_; }
    const ElfImage* image() const { return image_.get(); }

    // CpuEnv
    // DRAM0: up to 256 MB at 0 (aliased modulo its size, as the size probe
    // expects), up to 768 MB more at 0x20000000, and what lies past 1 GB at
    // 0x60000000 (the split the kernel hands out as extra reserved memory).
    // The memory controller decodes its whole windows (256 MiB low, 768 MiB
    // at 0x20000000, 1 GiB at 0x60000000: one run of DRAM offsets); past
    // the installed DRAM the offset wraps, so such addresses alias the
    // DRAM's start, as on the chip.
    uint8_t* ram_ptr(uint64_t pa) const override {
        if (pa < kLowMax) return ram_ + (pa % low_size_);
        uint64_t off;
        if (pa >= kDramMid && pa - kDramMid < kMidMax) off = kLowMax + (pa - kDramMid);
        else if (pa >= kDramHigh && pa - kDramHigh < kHighMax) off = kLowMax + kMidMax + (pa - kDramHigh);
        else return nullptr;
        return ram_ + (off < ram_size_ ? off : off % ram_size_);
    }
    static constexpr uint64_t kDramMid = 0x20000000u, kDramHigh = 0x60000000u;
    static constexpr uint64_t kLowMax = 256u << 20, kMidMax = 768u << 20, kHighMax = 1024u << 20;
    static constexpr uint32_t kMaxDramMb = 2048;
    // Register space: devices, the core block and latches. Returns false for
    // addresses outside the register space (a bus error).
    bool io_read(uint64_t pa, int size, uint32_t& v) override;
    bool io_write(uint64_t pa, int size, uint32_t v) override;
    bool io_window(uint64_t pa, IoWindow& w) override;
    Tlb& tlb() override { return tlb_; }
    CoreRegs& core() override { return core_; }
    // A TLB entry changed: drop stale translations on both threads.
    void tlb_changed(const TlbEntry& old_entry) override;
    // A TLB write that would match twice: reported like a cache hazard
    // (under --cache-check-stop it ends the run), counted either way.
    void tlb_conflict(const Cpu& c, int index, int other, const TlbEntry& cand) override;
    // TLB writes refused for a duplicate match (each a machine check).
    uint64_t tlb_conflicts() const { return tlb_conflicts_; }
    // Random register, derived from virtual time so runs replay.
    uint32_t random_index(uint64_t cycle) const override;
    // Relocation registers of the core block.
    uint32_t reloc(int thread) const override { return thread ? reloc1_ : reloc0_; }
    // Thread control (22.2): bit 0 releases TP1.
    void write_thread_control(uint32_t v) override;
    // Software interrupt lines (Cause IP0/IP1), routed through 22.1.
    uint32_t sw_ip(int thread) const override;            // bits 1:0 as seen by thread
    void write_sw_ip(int thread, uint32_t bits) override;  // Cause bits 9:8 written by thread
    uint32_t hw_ip() const override { return hw_lines_; }  // bits 6:2
    void route_changed() override {
        lines_changed();
        note_interrupt_change();
    }
    void note_interrupt_change() override { h_.irq_dirty = 3; }
    void note_own_interrupt_change(int thread) override { h_.irq_dirty |= uint8_t(1u << thread); }
    uint64_t split_batch(uint64_t at) override;
    bool due_in_batch(uint64_t when) const override { return when < batch_stop_; }
    uint64_t cycle_now() const override { return clock_.now(); }
    uint64_t schedule(uint64_t when, std::function<void()> cb) override { return clock_.schedule(when, std::move(cb)); }
    uint32_t keep_event(std::function<void()>* cb) override { return clock_.keep(cb); }
    uint64_t schedule_kept(uint32_t kept, uint64_t when) override { return clock_.arm(kept, when); }
    uint64_t reschedule(uint64_t event, uint64_t when) override { return clock_.retime(event, when); }
    void cancel(uint64_t event) override { clock_.cancel(event); }
    CacheModel* cache_model() override { return cache_.get(); }
    CodeCache* code_cache() override { return code_.get(); }
    uint32_t linear_ram(uint8_t*& base) const override {
        base = ram_;
        return low_size_;
    }
    // Hazards the cache checker found (0 without --cache-check).
    uint64_t cache_hazards() const { return cache_ ? cache_->hazards() : 0; }
    // The distinct hazards reported, in order (one per kind and instruction).
    const std::vector<CacheReport>& cache_reports() const { return cache_log_; }
    // The firmware entry reached by a fetch: services it.
    bool service_call(Cpu& c) override;
    bool has_breakpoints() const override { return !breakpoints.empty() || !watchpoints_.empty(); }
    bool breakpoint_at(uint32_t pc) const override { return breakpoints.count(pc) != 0; }
    bool has_watchpoints() const override { return !watchpoints_.empty(); }
    bool watch_hit(int thread, uint32_t va, int size, bool store) override;
    // Debugger data watchpoints on virtual addresses [addr, addr + len).
    enum class Watch { Write, Read, Access };
    void add_watchpoint(Watch kind, uint32_t addr, uint32_t len);
    bool remove_watchpoint(Watch kind, uint32_t addr, uint32_t len);
    void clear_watchpoints();
    // The last watchpoint hit: its kind and the address reached.
    struct WatchHit {
        Watch kind;
        uint32_t addr;
    };
    WatchHit last_watch_hit() const { return watch_hit_; }
    void stop_for_debugger(int thread) override {
        stop_requested = true;
        stop_cpu = thread;
    }
    void trace_exception(const Cpu& c, int code, uint32_t vector) override;
    // The fault the simulator cannot deliver: report and end with 125.
    void guest_fault(const std::string& why) override;

    std::string symbolize(uint32_t pc) const;
    void dump_state(FILE* out);
    bool verbose() const { return cfg_.verbose; }

    // Debug stop (gdb): the interpreter stops before an address in this set.
    std::unordered_set<uint32_t> breakpoints;
    bool stop_requested = false;
    bool watch_stopped = false;  // the stop is a watchpoint's (last_watch_hit)
    bool paused = false;  // run() returned at pause_at_s
    int stop_cpu = 0;  // thread that reached the breakpoint

private:
    void reset_cpus();
    void check_wall_and_pace(bool idle);
    uint64_t idle_until(uint64_t now, uint64_t target, bool nothing_due, bool& slept);
    // An idle jump with nothing to pace by: straight to the target, and the
    // next paced stretch starts from a fresh anchor.
    uint64_t idle_unpaced(uint64_t target) {
        idle_anchor_ns_ = 0;
        idle_credit_ns_ = 0;
        return target;
    }
    bool all_dead() const;
    struct Mapping {
        uint64_t pa, end;
        MmioDevice* dev;
    };
    const Mapping* find_mapping(uint64_t pa) const;
    uint32_t latch_read(uint32_t pa, int size);
    void latch_write(uint32_t pa, int size, uint32_t v);
    bool core_block(uint64_t pa) const { return (pa & ~0x3FFFFull) == (core_.cbr & 0x1FFC0000u); }
    uint32_t core_read(uint32_t off);
    void core_write(uint32_t off, uint32_t v);
    void step_once(uint64_t horizon);
    void cache_report(const CacheReport& r);
    uint64_t host_to_pa(const uint8_t* h) const;
    // Calls `f(host piece, length)` over RAM pieces of [pa, pa + len); false if any is not RAM.
    template <typename F>
    bool for_ram(uint64_t pa, size_t len, F f) const;

    struct Watchpoint {
        Watch kind;
        uint32_t addr, len;
    };
    std::vector<Watchpoint> watchpoints_;
    WatchHit watch_hit_{};
    void watchpoints_changed();

    MachineConfig cfg_;
    Clock clock_;
    HostWaits host_waits_;
    Tlb tlb_;
    CoreRegs core_;
    std::unique_ptr<CacheModel> cache_;  // --cache-check
    std::unique_ptr<CodeCache> code_;    // decoded code of RAM, told of every write but the CPUs' own
    std::unordered_set<uint64_t> cache_sites_;  // hazards reported, by kind and pc
    std::vector<CacheReport> cache_log_;
    uint64_t tlb_conflicts_ = 0;
    std::unique_ptr<Cpu> cpus_[2];

    uint8_t* ram_ = nullptr;
    size_t ram_size_ = 0;
    uint32_t low_size_ = 0;

    std::vector<Mapping> maps_;
    // The register space by 4 KiB page: the first mapping (index into
    // maps_) that ends past the page's start, so that a device access
    // looks at the one or two blocks of its page. Made again on the first
    // access after a new mapping.
    static constexpr uint32_t kIoPageBits = 12;
    mutable std::vector<uint16_t> io_first_;
    // The block last found and the range where it answers, [lo, lo + len).
    mutable const Mapping* last_map_ = nullptr;
    mutable uint64_t last_lo_ = 0, last_len_ = 0;
    mutable bool io_stale_ = true;
    void index_io_pages() const;
    std::unordered_map<uint32_t, uint32_t> latches_;
    std::unordered_set<uint32_t> logged_;
    std::unordered_map<uint32_t, uint32_t> core_latches_;
    uint32_t reloc0_ = 0, reloc1_ = 0;

    uint32_t sw_shared_ = 0;        // software lines under cross-over routing
    uint32_t sw_private_[2] = {0, 0};
    uint32_t hw_lines_ = 0;         // bits 6:2
    // What ends a batch where it stands (split_batch, run_batch), side by
    // side: one load tests the four at every device read.
    struct Holds {
        uint8_t irq_dirty = 3;  // the threads (bit 0: TP0) whose interrupts to look at
        bool exit_requested = false;
        bool reboot_pending = false;
        bool sleep_pending = false;
    } h_;
    static_assert(sizeof(Holds) == 4);
    uint32_t holds() const {
        uint32_t w;
        std::memcpy(&w, &h_, sizeof w);
        return w;
    }
    // Tells both threads the lines they now see (Cpu::set_lines).
    void lines_changed() {
        for (int i = 0; i < 2; ++i) cpus_[i]->set_lines(sw_ip(i) | hw_lines_);
    }

    FirmwareHook firmware_;
    std::function<void()> board_reset_;
    std::unique_ptr<ElfImage> image_;

    ExitReason exit_reason_ = ExitReason::PowerOff;
    int exit_status_ = 0;
    std::string exit_message_;
    bool reboot_refused_ = false;
    DeepSleepHooks deep_sleep_;
    bool asleep_ = false;
    uint64_t deep_sleeps_ = 0;
    void enter_deep_sleep();
    void leave_deep_sleep();

    std::mt19937_64 rng_;
    // Whose turn it is while both threads run, and what is left of it:
    // a thread whose batch ends early (a device access, an interrupt let in)
    // keeps the rest of its quantum, so both get the same share of the
    // core however often they touch the interrupt state.
    int turn_ = 0;
    uint64_t turn_left_ = 0;
    uint64_t batches_ = 0;
    // What the running batch was sized for: where the caller's run ends,
    // and the batch's share of the core since its start or last split (the
    // turn's rest while both threads run, else a quantum).
    static constexpr uint64_t kAloneQuantum = 1u << 16;
    uint64_t batch_horizon_ = UINT64_MAX;
    uint64_t batch_share_ = 0;
    bool batch_shared_ = false;
    // Instructions a batch from `now` may run with its share of the core:
    // up to the first event or the horizon.
    inline uint64_t batch_limit(uint64_t now, uint64_t share) const;
    uint64_t idle_steps_ = 0;
    uint64_t wall_start_ns_ = 0;
    // Where the idle stretch paced by live host input began (0: the threads
    // ran since), in wall-clock nanoseconds and machine cycles.
    uint64_t idle_anchor_ns_ = 0, idle_anchor_cycles_ = 0;
    // Wall time the last idle step ran past its event, up to one short sleep.
    uint64_t idle_credit_ns_ = 0;
    uint64_t timeout_event_ = 0;
    uint64_t sample_period_ = 0, next_sample_ = UINT64_MAX;
    static constexpr uint64_t kSampleSeed = 0x9E3779B97F4A7C15u;
    uint64_t sample_rng_ = kSampleSeed;
    // The distance to the next sample point: the period, give or take up
    // to half of it (xorshift steps).
    uint64_t sample_interval() {
        sample_rng_ ^= sample_rng_ << 13;
        sample_rng_ ^= sample_rng_ >> 7;
        sample_rng_ ^= sample_rng_ << 17;
        return sample_period_ - sample_period_ / 2 + sample_rng_ % (sample_period_ | 1);
    }
    Sampler sampler_;
    // Where the running batch must end (a cycle), as sized at its start
    // or its last split: a batch the sampler stopped goes on up to it, and
    // an event moved to before it ends the batch (due_in_batch).
    uint64_t batch_stop_ = 0;
    void take_due_samples(int thread, uint64_t at);
    uint64_t run_batch(Cpu& c, uint64_t now, uint64_t limit);
    uint64_t checkpoint_ = UINT64_MAX;
    std::function<void()> checkpoint_fn_;
    Cpu* running_ = nullptr;
};

}  // namespace sim
