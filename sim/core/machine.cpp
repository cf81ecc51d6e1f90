#include "core/machine.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/quit_signal.h"

namespace sim {

namespace {

uint64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

constexpr uint32_t kRegSpaceLo = 0x10000000u, kRegSpaceHi = 0x20000000u;
constexpr uint32_t kMiB = 1u << 20;
// Longest single sleep of an idle box, so the wall timeout is still checked.
constexpr uint64_t kIdleStepNs = 10'000'000;
// Shortest one: events closer together than this (a USB host controller's
// microframes) are run after one sleep, each at its own virtual time, and
// the host is not woken for every one of them.
constexpr uint64_t kIdleMinSleepNs = 1'000'000;

const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

}  // namespace

bool Machine::validate(const MachineConfig& cfg, std::string& error) {
    if (cfg.dram0_mb == 0 || cfg.dram0_mb > kMaxDramMb) {
        error = "DRAM size must be 1 to " + std::to_string(kMaxDramMb) + " MB";
        return false;
    }
    if (cfg.cpu_hz < 1'000'000 || cfg.cpu_hz > 10'000'000'000ull) {
        error = "CPU clock must be 1 to 10000 MHz";
        return false;
    }
    if (cfg.has_entry && (cfg.entry & 3)) {
        error = "entry address must be word-aligned";
        return false;
    }
    return true;
}

Machine::Machine(const MachineConfig& cfg) : cfg_(cfg), clock_(cfg.cpu_hz), rng_(cfg.seed) {
    ram_size_ = size_t(cfg_.dram0_mb) * kMiB;
    low_size_ = uint32_t(std::min<size_t>(ram_size_, kLowMax));
    // Untouched pages cost nothing: the host maps them on first use.
    void* p = mmap(nullptr, ram_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                   0);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "ulvek-box: cannot reserve %u MB of guest RAM\n", cfg_.dram0_mb);
        std::exit(2);
    }
    ram_ = static_cast<uint8_t*>(p);
    code_ = std::make_unique<CodeCache>(ram_, ram_size_);
    if (cfg_.cache_check != CpuConfig::CacheCheck::Off)
        cache_ = std::make_unique<CacheModel>(cfg_.alias_check, [this](const CacheReport& r) { cache_report(r); },
                                              [this] {
                                                  for (auto& c : cpus_)
                                                      if (c) c->drop_fetch_window();
                                              });
    cpus_[0] = std::make_unique<Cpu>(*this, cfg_, 0);
    cpus_[1] = std::make_unique<Cpu>(*this, cfg_, 1);
    cpus_[0]->set_peer(cpus_[1].get());
    cpus_[1]->set_peer(cpus_[0].get());
    reset_cpus();
}

Machine::~Machine() {
    cpus_[0].reset();
    cpus_[1].reset();
    if (ram_) munmap(ram_, ram_size_);
}

void Machine::reset_cpus() {
    core_ = CoreRegs{};
    reloc0_ = reloc1_ = 0;
    core_latches_.clear();
    latches_.clear();
    sw_shared_ = 0;
    sw_private_[0] = sw_private_[1] = 0;
    tlb_.reset();
    cpus_[0]->reset();
    cpus_[1]->reset();
    cpus_[1]->in_reset = true;
    lines_changed();
    h_.irq_dirty = 3;
}

// ---------------------------------------------------------------- loading

bool Machine::load(const std::string& path, std::string& error) {
    ElfImage img;
    if (!ElfImage::read_file(path, img, error)) return false;
    return load(img, error);
}

bool Machine::load(const ElfImage& img, std::string& error) {
    for (const auto& s : img.segments) {
        uint32_t pa = s.vaddr & 0x1FFFFFFFu;
        if (uint64_t(pa) + s.memsz > low_size_) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "image does not fit in RAM: segment 0x%08x-0x%08x, RAM ends at 0x%08x",
                          s.vaddr, uint32_t(s.vaddr + s.memsz - 1), 0x80000000u + low_size_ - 1);
            error = buf;
            return false;
        }
    }
    code_->clear();
    for (const auto& s : img.segments) {
        const uint32_t pa = s.vaddr & 0x1FFFFFFFu;
        uint8_t* dst = ram_ + pa;
        // Whole pages of the file map straight into RAM: pages the guest
        // only reads then never cost a fresh host page (which this host
        // makes dear) nor a copy; a reboot maps them afresh.
        uint32_t lo = 0, hi = 0;  // [lo, hi) of the segment mapped, not copied
        if (img.file && img.file->fd >= 0 && ((s.offset ^ pa) & 0xFFFu) == 0) {
            lo = (0x1000u - (pa & 0xFFFu)) & 0xFFFu;
            hi = ((pa + uint32_t(s.data.size())) & ~0xFFFu) - pa;
            if (hi <= lo || ::mmap(dst + lo, hi - lo, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                                   img.file->fd, s.offset + lo) == MAP_FAILED)
                lo = hi = 0;
        }
        if (hi > lo) {
            std::memcpy(dst, s.data.data(), lo);
            std::memcpy(dst + hi, s.data.data() + hi, s.data.size() - hi);
        } else {
            std::memcpy(dst, s.data.data(), s.data.size());
        }
        std::memset(dst + s.data.size(), 0, s.memsz - s.data.size());
    }
    if (&img != image_.get()) image_ = std::make_unique<ElfImage>(img);

    Cpu& c = *cpus_[0];
    c.reset();
    // As the firmware leaves it: kernel mode, interrupts off, and its boot
    // vectors still in force until the kernel installs its own, so that an
    // early exception stops at the missing boot handler.
    c.write_cp0(12, 0, cfg_.has_status ? cfg_.status : kFirmwareStatus);
    c.pc = cfg_.has_entry ? cfg_.entry : img.entry;
    c.npc = c.pc + 4;
    if (cfg_.boot_args.set) {
        c.gpr[4] = cfg_.boot_args.a0;
        c.gpr[6] = cfg_.boot_args.a2;
        c.gpr[7] = cfg_.boot_args.a3;
    }
    return true;
}

// ---------------------------------------------------------------- buses

void Machine::map_mmio(uint64_t pa, uint32_t size, MmioDevice* dev) {
    Mapping m{pa, pa + size, dev};
    auto it = std::lower_bound(maps_.begin(), maps_.end(), m,
                               [](const Mapping& a, const Mapping& b) { return a.pa < b.pa; });
    maps_.insert(it, m);
    io_stale_ = true;
    last_len_ = 0;
    for (auto& c : cpus_)
        if (c) c->io_windows_changed();
}

void Machine::index_io_pages() const {
    io_first_.assign((kRegSpaceHi - kRegSpaceLo) >> kIoPageBits, 0);
    size_t i = 0;
    for (size_t p = 0; p < io_first_.size(); ++p) {
        const uint64_t start = kRegSpaceLo + (uint64_t(p) << kIoPageBits);
        while (i < maps_.size() && maps_[i].end <= start) ++i;
        io_first_[p] = uint16_t(i);
    }
    io_stale_ = false;
}

// Only for addresses in the register space: the last mapping that starts
// at or below `pa`, if it holds `pa` (a block mapped over another hides it).
// The block last found answers first: the kernel reads one block's
// registers in runs (a timer's pair, an interrupt controller's words).
const Machine::Mapping* Machine::find_mapping(uint64_t pa) const {
    if (pa - last_lo_ < last_len_) return last_map_;
    if (io_stale_) index_io_pages();
    const size_t n = maps_.size();
    size_t i = io_first_[(pa - kRegSpaceLo) >> kIoPageBits];
    if (i >= n || maps_[i].pa > pa) return nullptr;
    while (i + 1 < n && maps_[i + 1].pa <= pa) ++i;
    if (pa >= maps_[i].end) return nullptr;
    last_map_ = &maps_[i];
    // Only up to the next block, which hides the rest.
    last_lo_ = maps_[i].pa;
    last_len_ = std::min(maps_[i].end, i + 1 < n ? maps_[i + 1].pa : UINT64_MAX) - last_lo_;
    return last_map_;
}

uint32_t Machine::latch_read(uint32_t pa, int size) {
    uint32_t word = pa & ~3u;
    if (cfg_.verbose && logged_.insert(word).second)
        std::fprintf(stderr, "ulvek-box: unmodelled register 0x%08x read\n", word);
    auto it = latches_.find(word);
    uint32_t v = it == latches_.end() ? 0 : it->second;
    v >>= 8 * (pa & 3);
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

void Machine::latch_write(uint32_t pa, int size, uint32_t v) {
    uint32_t word = pa & ~3u;
    if (cfg_.verbose && logged_.insert(word).second)
        std::fprintf(stderr, "ulvek-box: unmodelled register 0x%08x written\n", word);
    uint32_t& cur = latches_[word];
    if (size == 4) {
        cur = v;
        return;
    }
    uint32_t sh = 8 * (pa & 3), mask = ((1u << (8 * size)) - 1) << sh;
    cur = (cur & ~mask) | ((v << sh) & mask);
}

uint32_t Machine::core_read(uint32_t off) {
    switch (off & ~3u) {
    case 0x30000: return reloc0_;
    case 0x38000: return reloc1_;
    default: {
        auto it = core_latches_.find(off & ~3u);
        return it == core_latches_.end() ? 0 : it->second;
    }
    }
}

void Machine::core_write(uint32_t off, uint32_t v) {
    switch (off & ~3u) {
    case 0x30000: reloc0_ = v; break;
    case 0x38000: reloc1_ = v; break;
    default: core_latches_[off & ~3u] = v; break;
    }
}

bool Machine::io_read(uint64_t pa, int size, uint32_t& v) {
    if (pa < kRegSpaceLo || pa >= kRegSpaceHi) return false;
    if (core_block(pa)) {
        v = core_read(uint32_t(pa & 0x3FFFF)) >> (8 * (pa & 3));
        if (size < 4) v &= (1u << (8 * size)) - 1;
        return true;
    }
    if (const Mapping* m = find_mapping(pa)) {
        v = m->dev->read(uint32_t(pa - m->pa), size);
        return true;
    }
    v = latch_read(uint32_t(pa), size);
    return true;
}

bool Machine::io_window(uint64_t pa, IoWindow& w) {
    // The core block is 256 KiB aligned: a page is all of it or none.
    if (pa < kRegSpaceLo || pa >= kRegSpaceHi || core_block(pa)) return false;
    const Mapping* m = find_mapping(pa);
    if (!m) return false;
    const uint64_t page = pa & ~0xFFFull;
    // The block answers up to the next one (find_mapping).
    w.lo = uint32_t(std::max(last_lo_, page) - page);
    w.hi = uint32_t(std::min(last_lo_ + last_len_, page + 0x1000) - page);
    w.read = [](void* d, uint32_t off, int size) { return static_cast<MmioDevice*>(d)->read(off, size); };
    w.read_at = [](void* d, uint32_t off, int size, uint64_t cycle, uint32_t& v) {
        return static_cast<MmioDevice*>(d)->read_at(off, size, cycle, v);
    };
    w.write = [](void* d, uint32_t off, uint32_t v, int size) { static_cast<MmioDevice*>(d)->write(off, v, size); };
    w.dev = m->dev;
    w.base = m->pa;
    return true;
}

bool Machine::io_write(uint64_t pa, int size, uint32_t v) {
    if (pa < kRegSpaceLo || pa >= kRegSpaceHi) return false;
    if (core_block(pa)) {
        uint32_t off = uint32_t(pa & 0x3FFFF);
        if (size < 4) {
            uint32_t cur = core_read(off), sh = 8 * (off & 3), mask = ((1u << (8 * size)) - 1) << sh;
            v = (cur & ~mask) | ((v << sh) & mask);
        }
        core_write(off, v);
        return true;
    }
    if (const Mapping* m = find_mapping(pa)) {
        m->dev->write(uint32_t(pa - m->pa), v, size);
        return true;
    }
    latch_write(uint32_t(pa), size, v);
    return true;
}

template <typename F>
bool Machine::for_ram(uint64_t pa, size_t len, F f) const {
    for (size_t done = 0; done < len;) {
        uint8_t* h = ram_ptr(pa + done);
        if (!h) return false;
        size_t n = std::min<size_t>(len - done, 4096 - ((pa + done) & 0xFFF));
        f(h, n);
        done += n;
    }
    return true;
}

bool Machine::dma_read(uint64_t pa, void* buf, size_t len) {
    if (cache_ && !for_ram(pa, len, [this](const uint8_t* h, size_t n) { cache_->device_read(h, n); }))
        return false;
    return read_phys(pa, buf, len);
}

bool Machine::dma_write(uint64_t pa, const void* buf, size_t len) {
    if (!write_phys(pa, buf, len)) return false;
    if (cache_) for_ram(pa, len, [this](const uint8_t* h, size_t n) { cache_->device_write(h, n); });
    return true;
}

uint64_t Machine::host_to_pa(const uint8_t* h) const {
    const uint64_t o = uint64_t(h - ram_);
    if (o < kLowMax) return o;
    if (o < kLowMax + kMidMax) return kDramMid + (o - kLowMax);
    return kDramHigh + (o - kLowMax - kMidMax);
}

// One report per kind and instruction (a loop would repeat it); under
// "stop" the first ends the run with the machine's state.
void Machine::cache_report(const CacheReport& r) {
    const uint64_t site = (uint64_t(r.kind) << 40) | (uint64_t(uint8_t(r.thread)) << 32) | r.pc;
    if (!cache_sites_.insert(site).second) return;
    cache_log_.push_back(r);
    char buf[512];
    auto who = [this](int t, uint32_t pc) {
        char b[160];
        if (t == -1) return std::string("a device");
        if (t < -1) return std::string("unknown");
        std::snprintf(b, sizeof b, "tp%d pc %08x %s", t, pc, symbolize(pc).c_str());
        return std::string(b);
    };
    std::string at = who(r.thread, r.pc);
    if (r.thread >= 0) {
        const uint32_t ra = cpus_[r.thread]->gpr[31];
        std::snprintf(buf, sizeof buf, " (ra %08x %s) address %08x", ra, symbolize(ra).c_str(), r.va);
        at += buf;
    }
    std::snprintf(buf, sizeof buf, "cache-check: %s\n  by %s\n  line pa %08llx, last written by %s",
                  cache_hazard_text(r.kind), at.c_str(), (unsigned long long)host_to_pa(r.line),
                  who(r.cause_thread, r.cause_pc).c_str());
    if (cfg_.cache_check == CpuConfig::CacheCheck::Stop) {
        if (r.thread >= 0) cpus_[r.thread]->end_batch();
        guest_fault(buf);
        return;
    }
    std::fprintf(stderr, "ulvek-box: %s\n", buf);
}

bool Machine::read_phys(uint64_t pa, void* buf, size_t len) {
    for (size_t done = 0; done < len;) {
        uint8_t* h = ram_ptr(pa + done);
        if (!h) return false;
        size_t n = std::min<size_t>(len - done, 4096 - ((pa + done) & 0xFFF));
        std::memcpy(static_cast<uint8_t*>(buf) + done, h, n);
        done += n;
    }
    return true;
}

bool Machine::write_phys(uint64_t pa, const void* buf, size_t len) {
    // A controller's descriptor word or frame number: one page.
    if (len && (pa & 0xFFF) + len <= 4096) {
        uint8_t* h = ram_ptr(pa);
        if (!h) return false;
        std::memcpy(h, buf, len);
        code_->written(h, len);
        for (auto& c : cpus_) c->break_link(pa, len);
        return true;
    }
    for (size_t done = 0; done < len; done += 4096 - ((pa + done) & 0xFFF))
        if (!ram_ptr(pa + done) || !ram_ptr(pa + std::min(len, done + 4096 - ((pa + done) & 0xFFF)) - 1))
            return false;
    for (size_t done = 0; done < len;) {
        size_t n = std::min<size_t>(len - done, 4096 - ((pa + done) & 0xFFF));
        std::memcpy(ram_ptr(pa + done), static_cast<const uint8_t*>(buf) + done, n);
        code_->written(ram_ptr(pa + done), n);
        done += n;
    }
    // A device write to a linked word breaks the link, as a store would.
    for (auto& c : cpus_) c->break_link(pa, len);
    return true;
}

// ---------------------------------------------------------------- interrupts

void Machine::set_irq(int line, bool level) {
    if (line < 2 || line > 6) return;
    uint32_t bit = 1u << line;
    hw_lines_ = level ? (hw_lines_ | bit) : (hw_lines_ & ~bit);
    lines_changed();
    h_.irq_dirty = 3;
}

// CP0 22.1 routes the two software lines. Bit 28 (the value used when the
// boot thread is TP0) delivers line n to thread n; bit 31 (boot on TP1)
// delivers line n to thread 1-n. With neither, each thread has its own
// private pair of lines, as on a single-threaded core.
namespace {
int sw_target(uint32_t route, int line) {
    if (route & (1u << 31)) return 1 - line;
    if (route & (1u << 28)) return line;
    return -1;
}
}  // namespace

// Looked at whenever a thread may take an interrupt: the one line of the
// shared pair that reaches `thread`, without a walk over both.
uint32_t Machine::sw_ip(int thread) const {
    const uint32_t route = core_.route;
    if (route & (1u << 31)) return sw_shared_ & (1u << (1 - thread));
    if (route & (1u << 28)) return sw_shared_ & (1u << thread);
    return sw_private_[thread];
}

void Machine::write_sw_ip(int thread, uint32_t bits) {
    if (sw_target(core_.route, 0) < 0) {
        sw_private_[thread] = bits & 3;
    } else {
        // Setting a line raises it wherever it goes; only its receiver can
        // clear it (a read-modify-write of Cause elsewhere leaves it alone).
        for (int line = 0; line < 2; ++line) {
            uint32_t b = 1u << line;
            if (bits & b) sw_shared_ |= b;
            else if (sw_target(core_.route, line) == thread) sw_shared_ &= ~b;
        }
    }
    lines_changed();
    h_.irq_dirty = 3;
}

void Machine::write_thread_control(uint32_t v) {
    uint32_t old = core_.tctl;
    core_.tctl = v;
    Cpu& tp1 = *cpus_[1];
    if (!(old & 1) && (v & 1)) {
        tp1.start_from_reset_vector();
    } else if ((old & 1) && !(v & 1)) {
        tp1.reset();
        tp1.in_reset = true;
    }
}

uint32_t Machine::random_index(uint64_t cycle) const {
    uint32_t wired = tlb_.wired;
    if (wired >= Tlb::kEntries - 1) return Tlb::kEntries - 1;
    return Tlb::kEntries - 1 - uint32_t(cycle % (Tlb::kEntries - wired));
}

void Machine::tlb_changed(const TlbEntry& old) {
    for (auto& c : cpus_) c->tlb_entry_replaced(old);
}

void Machine::tlb_conflict(const Cpu& c, int index, int other, const TlbEntry& cand) {
    ++tlb_conflicts_;
    const TlbEntry& o = tlb_.entry(other);
    auto who = [this](int t, uint32_t pc) {
        char b[160];
        if (t < 0) return std::string("nobody yet");
        std::snprintf(b, sizeof b, "tp%d pc %08x %s", t, pc, symbolize(pc).c_str());
        return std::string(b);
    };
    char buf[640];
    std::snprintf(buf, sizeof buf,
                  "tlb-check: TLB write at index %d would match the addresses of entry %d (machine check)\n"
                  "  by %s (ra %08x %s)\n"
                  "  new entry va %08x asid %02x%s, entry %d va %08x asid %02x%s written by %s",
                  index, other, who(c.id(), c.cur_pc()).c_str(), c.gpr[31], symbolize(c.gpr[31]).c_str(),
                  cand.vpn2, cand.asid, cand.g ? " global" : "", other, o.vpn2, o.asid, o.g ? " global" : "",
                  who(o.writer, o.writer_pc).c_str());
    if (cfg_.cache_check == CpuConfig::CacheCheck::Stop) {
        guest_fault(buf);
        return;
    }
    std::fprintf(stderr, "ulvek-box: %s\n", buf);
}

// ---------------------------------------------------------------- firmware

bool Machine::service_call(Cpu& c) {
    if (!firmware_) return false;
    int32_t r = firmware_(c.gpr[4], c.gpr[5], c.cp0().xks01);
    c.gpr[2] = uint32_t(r);
    c.pc = c.gpr[31];
    c.npc = c.pc + 4;
    c.in_ds = false;
    return true;
}

// ---------------------------------------------------------------- ending

void Machine::request_exit(ExitReason why, int status, const std::string& message) {
    if (h_.exit_requested) return;
    if (running_) running_->end_batch();
    std::string text = message;
    if (why == ExitReason::Reset && cfg_.reboot_on_reset) {
        // A boot that failed before its first program would fail the same
        // way again, for ever: that run ends instead.
        if (cpus_[0]->reached_user || cpus_[1]->reached_user) {
            h_.reboot_pending = true;
            return;
        }
        text = "software reset before the box reached user space: not rebooting into the same failure";
        reboot_refused_ = true;
    }
    h_.exit_requested = true;
    exit_reason_ = why;
    exit_status_ = status;
    exit_message_ = text;
}

void Machine::request_deep_sleep() {
    if (!deep_sleep_.power_down) return;
    if (running_) running_->end_batch();
    h_.sleep_pending = true;
}

void Machine::enter_deep_sleep() {
    h_.sleep_pending = false;
    asleep_ = true;
    ++deep_sleeps_;
    // Both threads, the TLB, the core's registers and the caches lose
    // power; only memory and the always-on blocks keep their state.
    reset_cpus();
    cpus_[0]->in_reset = true;
    if (cache_) cache_->power_off();
    deep_sleep_.power_down();
}

// The boot firmware starts on the wake-up: it resumes the kernel where the
// warm-boot marker says, or boots the image afresh.
void Machine::leave_deep_sleep() {
    asleep_ = false;
    reset_cpus();
    const uint32_t entry = deep_sleep_.warm_boot_address();
    if (!entry) {
        if (deep_sleep_.cold_boot) deep_sleep_.cold_boot();
        else if (board_reset_) board_reset_();
        std::string err;
        if (image_) load(*image_, err);
        return;
    }
    Cpu& c = *cpus_[0];
    c.write_cp0(12, 0, kFirmwareStatus);
    c.pc = entry;
    c.npc = entry + 4;
}

void Machine::guest_fault(const std::string& why) {
    if (h_.exit_requested) return;
    std::fprintf(stderr, "ulvek-box: guest fault: %s\n", why.c_str());
    dump_state(stderr);
    request_exit(ExitReason::GuestFault, 125, why);
}

std::string Machine::symbolize(uint32_t pc) const { return image_ ? image_->symbolize(pc) : std::string(); }

void Machine::dump_state(FILE* out) {
    for (auto& cp : cpus_) {
        Cpu& c = *cp;
        const char* state = c.in_reset ? "in reset" : c.dead ? "dead" : c.waiting ? "waiting" : "running";
        std::fprintf(out, "ulvek-box: TP%d %s%s%s pc=%08x %s\n", c.id(), state, c.dead ? ": " : "",
                     c.dead ? c.dead_why.c_str() : "", c.pc, symbolize(c.pc).c_str());
        if (c.in_reset) continue;
        for (int i = 0; i < 32; i += 4)
            std::fprintf(out, "  %-4s %08x  %-4s %08x  %-4s %08x  %-4s %08x\n", kRegNames[i], c.gpr[i],
                         kRegNames[i + 1], c.gpr[i + 1], kRegNames[i + 2], c.gpr[i + 2], kRegNames[i + 3],
                         c.gpr[i + 3]);
        std::fprintf(out, "  hi %08x  lo %08x\n", c.hi, c.lo);
        std::fprintf(out,
                     "  Status %08x Cause %08x EPC %08x (%s) ErrorEPC %08x BadVAddr %08x\n"
                     "  EntryHi %08x EntryLo0 %08x EntryLo1 %08x PageMask %08x Index %08x Context %08x\n"
                     "  Count %08x Compare %08x Wired %u 22.1 %08x 22.3 %08x reloc %08x\n",
                     c.cp0().status, c.read_cp0(13, 0), c.cp0().epc, symbolize(c.cp0().epc).c_str(),
                     c.cp0().errorepc, c.cp0().badvaddr, c.cp0().entryhi, c.cp0().entrylo0, c.cp0().entrylo1,
                     c.cp0().pagemask, c.cp0().index, c.cp0().context, c.count_at(clock_.now()), c.cp0().compare,
                     tlb_.wired, core_.route, c.read_cp0(22, 3),
                     reloc(c.id()));
        std::fprintf(out, "  last PCs, oldest first:\n");
        uint32_t n = std::min<uint64_t>(Cpu::kRecentPcs, c.instructions);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t p = c.recent_pc(n, i);
            std::fprintf(out, "    %08x %s\n", p, symbolize(p).c_str());
        }
    }
}

void Machine::trace_exception(const Cpu& c, int code, uint32_t vector) {
    if (c.cur_pc_ < cfg_.trace_lo || c.cur_pc_ > cfg_.trace_hi) return;
    std::fprintf(cfg_.trace, "%" PRIu64 " tp%d exception %d at %08x%s badvaddr=%08x -> %08x\n",
                 c.now(), c.id(), code, c.cur_pc_, c.cur_bd_ ? " (delay slot)" : "", c.cp0().badvaddr, vector);
}

// ---------------------------------------------------------------- running

bool Machine::all_dead() const {
    if (asleep_) return false;  // powered down, waiting for a wake-up source
    for (auto& c : cpus_)
        if (!c->in_reset && !c->dead) return false;
    return true;
}

void Machine::check_wall_and_pace(bool idle) {
    if (const int sig = quit_signal()) {
        request_exit(ExitReason::Signal, 128 + sig, std::string("ended by SIG") + sigabbrev_np(sig));
        return;
    }
    if (take_state_request()) {
        std::fprintf(stderr, "ulvek-box: state asked for at virtual time %.6f s\n",
                     double(clock_.now()) / double(cfg_.cpu_hz));
        dump_state(stderr);
    }
    uint64_t wall = wall_ns() - wall_start_ns_;
    if (cfg_.wall_timeout_s > 0 && double(wall) >= cfg_.wall_timeout_s * 1e9) {
        std::fprintf(stderr, "ulvek-box: wall-clock timeout after %.1f s\n", cfg_.wall_timeout_s);
        request_exit(ExitReason::Timeout, 124, "wall-clock timeout");
        return;
    }
    // One host thread: CPU time never runs ahead of the wall clock, so it
    // is read (a system call) only once the wall clock has passed the limit.
    if (cfg_.cpu_timeout_s > 0 && double(wall) >= cfg_.cpu_timeout_s * 1e9 &&
        double(process_cpu_ns()) >= cfg_.cpu_timeout_s * 1e9) {
        std::fprintf(stderr, "ulvek-box: host CPU-time limit of %.1f s reached\n", cfg_.cpu_timeout_s);
        request_exit(ExitReason::Timeout, 124, "host CPU-time limit");
        return;
    }
    if (!host_waits_.empty()) host_waits_.wait(0);
    if (!cfg_.realtime) return;
    uint64_t virt = uint64_t((unsigned __int128)clock_.now() * 1'000'000'000u / cfg_.cpu_hz);
    if (virt > wall + (idle ? 0 : 2'000'000)) {
        uint64_t ahead = virt - wall;
        // Sleep in short steps so that the wall timeout still applies.
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(ahead, 20'000'000)));
    }
}

// Both threads wait: how far virtual time may jump towards `target` (the
// next event, or UINT64_MAX when only host input can come). Without live
// host input and without --realtime, straight there. Otherwise the wall
// clock is let catch up first, sleeping on the host's input in short steps
// so that a key wakes the box at once and the wall timeout still applies:
// under --realtime against the run's start, with live input alone from
// the start of this idle stretch (a guest waiting for a typist idles at
// wall speed). A sleep lasts at least kIdleMinSleepNs unless input comes,
// and the events it passed run back to back after it; `slept` says that
// the host's input was looked at.
uint64_t Machine::idle_until(uint64_t now, uint64_t target, bool nothing_due, bool& slept) {
    slept = false;
    // Peers that answer at once and have gone quiet hold nothing back,
    // unless only their input can wake the box.
    // (A box with no watches, a test's or a benchmark's, asks nothing.)
    const bool live = !host_waits_.empty() && (host_waits_.paced() || nothing_due);
    if (!cfg_.realtime && !live) return idle_unpaced(target);
    if (!cfg_.realtime && !idle_anchor_ns_) {
        // What the last stretch's last sleep ran past its event is owed to
        // this one: a box woken after each short sleep would otherwise
        // fall behind the wall clock by the difference every time.
        idle_anchor_ns_ = wall_ns() - idle_credit_ns_;
        idle_anchor_cycles_ = now;
    }
    const uint64_t start_ns = cfg_.realtime ? wall_start_ns_ : idle_anchor_ns_;
    const uint64_t base = cfg_.realtime ? 0 : idle_anchor_cycles_;
    auto wall_cycles = [&] {
        return base + uint64_t((unsigned __int128)(wall_ns() - start_ns) * cfg_.cpu_hz / 1'000'000'000u);
    };
    auto owed = [&](uint64_t wc) {
        const uint64_t ns = uint64_t((unsigned __int128)(wc - target) * 1'000'000'000u / cfg_.cpu_hz);
        idle_credit_ns_ = std::min(ns, kIdleMinSleepNs);
    };
    uint64_t wc = wall_cycles();
    if (target <= wc) {
        owed(wc);
        return target;
    }
    const uint64_t ns = uint64_t(std::min<unsigned __int128>(
        (unsigned __int128)(target - wc) * 1'000'000'000u / cfg_.cpu_hz, kIdleStepNs));
    host_waits_.wait(std::max(ns, kIdleMinSleepNs));
    slept = true;
    wc = wall_cycles();
    if (target <= wc) {
        owed(wc);
        return target;
    }
    idle_credit_ns_ = 0;
    return std::max(wc, now + 1);
}

void Machine::step_once(uint64_t horizon) {
    // Samples fall due while the last step's time passed, so they see the
    // threads as that step left them: a thread that waited through an idle
    // jump is counted waiting, not running at the place its wake-up (taken
    // just below) sends it.
    if (clock_.now() >= next_sample_) take_due_samples(-1, clock_.now());
    // (Rare: one test at every step.)
    if (h_.reboot_pending | h_.sleep_pending | asleep_) [[unlikely]] {
        if (h_.reboot_pending) {
            h_.reboot_pending = false;
            cpus_[0]->reached_user = cpus_[1]->reached_user = false;
            reset_cpus();
            // The boot firmware starts by initialising the caches: what
            // they held, dirty lines too, is gone before the image loads.
            if (cache_) cache_->power_off();
            if (board_reset_) board_reset_();
            std::string err;
            if (image_) load(*image_, err);
        }
        if (h_.sleep_pending) enter_deep_sleep();
        if (asleep_ && deep_sleep_.wake_pending()) leave_deep_sleep();
    }
    Cpu& a = *cpus_[0];
    Cpu& b = *cpus_[1];
    if (h_.irq_dirty) {
        const uint8_t dirty = h_.irq_dirty;
        h_.irq_dirty = 0;
        if (dirty & 1) a.service_interrupts();
        if (dirty & 2) b.service_interrupts();
    }
    if (h_.exit_requested) return;

    bool ra = !a.in_reset && !a.waiting && !a.dead;
    bool rb = !b.in_reset && !b.waiting && !b.dead;
    uint64_t now = clock_.now();
    if (!ra && !rb) {
        if (all_dead()) {
            guest_fault(a.dead ? a.dead_why : b.dead_why);
            return;
        }
        uint64_t next = clock_.next_event();
        if (next == UINT64_MAX && host_waits_.empty()) {
            guest_fault(asleep_ ? "the box sleeps in S3 and no wake-up can come"
                                : "every thread waits and nothing is scheduled");
            return;
        }
        ++idle_steps_;
        bool slept = false;
        const uint64_t target = std::min(next, horizon);
        // A box with no watches (a test's, a benchmark's) has nothing to
        // pace by: no call to idle_until.
        clock_.advance_to(!cfg_.realtime && host_waits_.empty()
                              ? idle_unpaced(target)
                              : idle_until(now, target, next == UINT64_MAX, slept));
        // A jump straight to the next event (no pacing, no host input to
        // wait on, or events the wall clock has already passed) looks at the
        // wall clock as often as running batches do.
        if (slept || (idle_steps_ & 63) == 0) check_wall_and_pace(true);
        return;
    }
    idle_anchor_ns_ = 0;

    Cpu* c;
    uint64_t q;
    if (ra && rb) {
        if (turn_left_ == 0) {
            if (cfg_.interleave_random) {
                uint64_t qr = cfg_.quantum ? cfg_.quantum : 64;
                turn_left_ = 1 + rng_() % qr;
            } else {
                turn_left_ = cfg_.quantum ? cfg_.quantum : 1000;
            }
        }
        c = cpus_[turn_].get();
        q = turn_left_;
    } else {
        c = ra ? &a : &b;
        q = kAloneQuantum;
        turn_left_ = 0;
    }
    batch_horizon_ = horizon;
    batch_share_ = q;
    batch_shared_ = ra && rb;
    const uint64_t limit = batch_limit(now, q);
    batch_stop_ = now + limit * core_.cpu_div;
    running_ = c;
    uint64_t n = sampler_ ? run_batch(*c, now, limit) : c->run(limit, now);
    running_ = nullptr;
    if (ra && rb) {
        // A batch that retired nothing ends the turn as well, so that a
        // thread stopped at once cannot keep the core.
        turn_left_ = n == 0 || n >= turn_left_ ? 0 : turn_left_ - n;
        if (turn_left_ == 0) turn_ ^= 1;
    }
    clock_.advance_to(c->batch_end());
    if ((++batches_ & 63) == 0) check_wall_and_pace(false);
}

void Machine::take_due_samples(int thread, uint64_t at) {
    // Every point passed since the last (an idle jump passes many) sees
    // what this one sees; a long jump's bulk is counted at the mean period.
    uint64_t weight = 0;
    if (at - next_sample_ > 64 * sample_period_) {
        const uint64_t bulk = (at - next_sample_) / sample_period_ - 2;
        next_sample_ += bulk * sample_period_;
        weight = bulk;
    }
    while (next_sample_ <= at) {
        next_sample_ += sample_interval();
        ++weight;
    }
    sampler_(thread, weight);
}

// A batch of `limit` instructions that stops for the sampler at each
// sample point inside it and goes on as the same batch: nothing the guest
// sees (the devices' time, the turns, the splits) moves.
uint64_t Machine::run_batch(Cpu& c, uint64_t now, uint64_t limit) {
    const uint64_t div = core_.cpu_div;
    const int sh = std::countr_zero(div);
    batch_stop_ = now + limit * div;
    auto stop_at = [&](uint64_t lim) {
        const uint64_t due = (next_sample_ - now + div - 1) >> sh;
        return next_sample_ > now && due < lim ? due : UINT64_MAX;
    };
    c.observer_stop = stop_at(limit);
    uint64_t n = c.run(std::min(limit, c.observer_stop), now);
    // Back at the stop with nothing else ending the batch: sample, go on.
    while (n == c.observer_stop && !(holds() | stop_requested) &&
           !c.waiting && !c.dead && now + n * div < batch_stop_ && core_.cpu_div == div) {
        take_due_samples(c.id(), now + n * div);
        const uint64_t lim = (batch_stop_ - now) >> sh;
        c.observer_stop = stop_at(lim);
        n = c.run_on(std::min(lim, c.observer_stop));
    }
    c.observer_stop = UINT64_MAX;
    return n;
}

inline uint64_t Machine::batch_limit(uint64_t now, uint64_t share) const {
    const uint64_t next = std::min(clock_.next_event(), batch_horizon_), div = core_.cpu_div;
    if (next <= now) return 1;
    // Every batch comes here: the divider is a power of two (set_clock_divider), so
    // a shift, which the compiler would otherwise make a division.
    const int sh = std::countr_zero(div);
    return std::min(share, (next - now + div - 1) >> sh);
}

// What step_once does between two batches, when all of it is moving the
// time on and sizing the next batch: no interrupts to look at, no event due,
// no end of the run, the thread's turn not over. The next batch runs on from
// here in the same turn (or, for a thread alone, with a fresh quantum), as
// far as step_once would let it: to the first event, which may have moved.
uint64_t Machine::split_batch(uint64_t at) {
    // Splits come at every device read: two tests, not five.
    if (holds() | stop_requested) return 0;
    const uint64_t next = std::min(clock_.next_event(), batch_horizon_);
    if (next <= at) return 0;
    // Host input and the wall clock are looked at every 64 batches (step_once).
    // A split counts as a batch and the 64th ends the batch, so that a box
    // whose batches run on past their splits still polls as often.
    if (((batches_ + 1) & 63) == 0) return 0;
    ++batches_;
    // The divider is a power of two (batch_limit), never 0.
    const uint64_t div = core_.cpu_div;
    const int sh = __builtin_ctzll(div);
    const uint64_t done = (at - clock_.now()) >> sh;
    if (done >= batch_share_) return 0;
    batch_share_ = batch_shared_ ? batch_share_ - done : kAloneQuantum;
    // Nothing is due before `next`: the time moves on and no event runs,
    // and the next batch would be sized as batch_limit(at, batch_share_).
    clock_.move_before_next(at);
    const uint64_t more = std::min(batch_share_, (next - at + div - 1) >> sh);
    batch_stop_ = at + more * div;
    return more;
}

int Machine::run() {
    wall_start_ns_ = wall_ns();
    if (cfg_.timeout_s > 0 && !timeout_event_) {
        double secs = cfg_.timeout_s;
        timeout_event_ = clock_.schedule(cycles_t(secs * double(cfg_.cpu_hz)), [this, secs] {
            std::fprintf(stderr, "ulvek-box: virtual-time timeout after %g s\n", secs);
            // A guest that meets the limit is usually stuck: show where.
            dump_state(stderr);
            request_exit(ExitReason::Timeout, 124, "virtual-time timeout");
        });
    }
    if (cfg_.pause_at_s > 0) {
        clock_.schedule(cycles_t(cfg_.pause_at_s * double(cfg_.cpu_hz)), [this] {
            stop_requested = paused = true;
        });
    }
    while (!h_.exit_requested && !stop_requested) {
        step_once(UINT64_MAX);
        if (clock_.now() >= checkpoint_) {
            checkpoint_ = UINT64_MAX;
            checkpoint_fn_();
        }
    }
    if (cache_ && cache_->hazards())
        std::fprintf(stderr, "ulvek-box: cache-check: %llu hazards at %zu sites\n",
                     (unsigned long long)cache_->hazards(), cache_log_.size());
    return exit_status_;
}

bool Machine::run_for(uint64_t cycles) {
    if (!wall_start_ns_) wall_start_ns_ = wall_ns();
    uint64_t end = clock_.now() + cycles;
    while (!h_.exit_requested && !stop_requested && clock_.now() < end) step_once(end);
    return h_.exit_requested;
}

bool Machine::watch_hit(int thread, uint32_t va, int size, bool store) {
    for (const Watchpoint& w : watchpoints_) {
        if (w.kind == (store ? Watch::Read : Watch::Write)) continue;
        if (uint64_t(va) + uint32_t(size) <= w.addr || va >= uint64_t(w.addr) + w.len) continue;
        watch_hit_ = {w.kind, std::max(va, w.addr)};
        watch_stopped = true;
        stop_cpu = thread;
        return true;
    }
    return false;
}

void Machine::add_watchpoint(Watch kind, uint32_t addr, uint32_t len) {
    watchpoints_.push_back({kind, addr, len ? len : 1});
    watchpoints_changed();
}

bool Machine::remove_watchpoint(Watch kind, uint32_t addr, uint32_t len) {
    for (auto it = watchpoints_.begin(); it != watchpoints_.end(); ++it)
        if (it->kind == kind && it->addr == addr && it->len == (len ? len : 1)) {
            watchpoints_.erase(it);
            watchpoints_changed();
            return true;
        }
    return false;
}

void Machine::clear_watchpoints() {
    watchpoints_.clear();
    watchpoints_changed();
}

// Pages the threads reach without asking (page caches, translated code)
// would pass a watched address by: they go, and while a watchpoint is set
// none are kept.
void Machine::watchpoints_changed() {
    for (auto& c : cpus_) c->flush_translations();
}

}  // namespace sim
