// ulvek-box: runs a kernel image on the simulated BCM7362 box.
//
// Exit statuses: the guest's own on power-off (0) and firmware exit;
// 3 on a software reset when not rebooting; 4 on a power cut; 124 on
// --timeout, --wall-timeout or --cpu-timeout; 125 on a fault the machine
// cannot deliver; 2 on bad input (options, image). SIGINT, SIGTERM and
// SIGHUP end the run as its end does (the drives' caches are written out),
// then the process by that signal.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/resource.h>

#include "core/gdb.h"
#include "core/machine.h"
#include "core/quit_signal.h"
#include "fw/handoff.h"
#include "prof/profiler.h"
#include "soc/board.h"
#include "soc/host_console.h"
#include "soc/options.h"

namespace {

// Turns the command line into a machine and a board configuration, joins the two into one
// simulated box, runs it and maps its end to a process exit status. Options are parsed first, then
// checked as a whole, and the image is read before the machine is built. The machine and the board
// reach each other through callbacks, which are installed before the guest starts. The run goes
// either straight through or under gdb, after which the board is flushed, the reports are printed
// and the status is returned. The signal handling in main wraps around all of this, so the board
// is destroyed before a quit signal takes effect.
const char kUsage[] =
    "usage: ulvek-box [options] IMAGE.elf\n"
    "\n"
    "Machine options:\n"
    "  --timeout SECONDS       end the run after this much virtual time (status 124; 0 = never;\n"
    "                          default 600, none with --realtime)\n"
    "  --wall-timeout SECONDS  end the run after this much wall time (status 124; 0 = never;\n"
    "                          default 3600, none with --realtime)\n"
    "  --cpu-timeout SECONDS   end the run once the simulator has used this much host CPU time\n"
    "                          (status 124; default 0 = never): a limit a loaded host does not\n"
    "                          bring nearer, for a simulator that stalls\n"
    "  --cpu-mhz N             CPU clock in MHz (default 400; Count runs at half of it)\n"
    "  --isa mips32|mips32r2   instruction set (default mips32; r2 adds the release-2 integer ops)\n"
    "  --interleave fixed|random  how the two thread processors share the host thread\n"
    "  --seed N                seed for --interleave random (default 1)\n"
    "  --quantum N             instructions per turn (default 1000 fixed, up to 64 random)\n"
    "  --realtime              pace virtual time to the wall clock\n"
    "  --entry ADDR            start TP0 here (hex) instead of at the image's entry point\n"
    "  --status HEX            TP0's Status at start (default 0x10400000: kernel mode, CU0, and\n"
    "                          BEV: the boot-ROM vectors, where nothing is mapped)\n"
    "  --prid HEX              processor id (default 0x0002a044)\n"
    "  --config0 HEX, --config1 HEX  CP0 Config registers\n"
    "  --no-loop-skip          interpret every iteration of busy-wait count-down loops\n"
    "                          (they normally run in one step, with the same result and time)\n"
    "  --cpu reference|fast|jit  how guest code runs, with the same results: the plain\n"
    "                          reference interpreter, the fast one, or the fast one translating\n"
    "                          its busy blocks to host code (default; tracing and breakpoints\n"
    "                          always use the reference one)\n"
    "  --reference-interpreter the same as --cpu reference\n"
    "  --cache-check           model the caches and report missing cache maintenance: stale\n"
    "                          instruction fetches, DMA under dirty lines, cached reads of DMA data\n"
    "  --cache-check-stop      the same, ending the run at the first report (status 125)\n"
    "  --alias-check           with either of the above, also report virtual aliases gone wrong: one\n"
    "                          physical line cached under both page colours, one copy written and\n"
    "                          the other then used\n"
    "  --stats                 at the end, print instructions retired, virtual, wall and host CPU\n"
    "                          time, and the programs and erases that --power-cut counts\n"
    "  --stats-at SECONDS      also print the instructions and host CPU time when virtual time\n"
    "                          first reaches SECONDS (the run itself is unchanged)\n"
    "  --trace FILE            log instructions and exceptions to FILE\n"
    "  --trace-range LO-HI     only trace PCs in [LO, HI] (hex)\n"
    "  --gdb PORT              wait for gdb-multiarch on 127.0.0.1:PORT\n"
    "  --gdb-at SECONDS        with --gdb: run as without it (same interleaving) up to this\n"
    "                          virtual time, then wait for gdb (to look at a hang)\n"
    "  --profile FILE          sample both threads' call chains in virtual time and write the\n"
    "                          hottest kernel and user functions and each process's user and\n"
    "                          kernel share to FILE, and the folded stacks to FILE.folded\n"
    "  --profile-period N      with --profile: one sample every N cycles on average (default 10000)\n"
    "  --profile-elf PATH      with --profile: a user program to name functions from (repeatable;\n"
    "                          default: the unstripped programs the build keeps by the image)\n"
    "  --profile-total NAMES   with --profile: also add up the processes of these comma-separated\n"
    "                          names on one line (a pipeline's user and kernel share)\n"
    "  --verbose               log unmodelled registers and machine events\n"
    "  --help                  this text\n"
    "\n"
    "Exit status: the guest's (power-off 0, firmware exit), 3 reset, 4 power cut (--power-cut),\n"
    "124 timeout, 125 guest fault, 2 bad input. SIGINT, SIGTERM and SIGHUP end the run as its\n"
    "own end does (the disks' write caches reach their images); only a power cut (--power-cut,\n"
    "the monitor's power-cut, or a kill that cannot be caught) loses what the disks still held.\n"
    "\n"
    "On a terminal: Ctrl-A x quits, Ctrl-A b sends a break, Ctrl-A c opens the monitor (plug and\n"
    "pull a USB stick, change or eject the CD, pull the network cable, cut the power; its help\n"
    "lists the commands).\n";

// Returns the bad-input status 2, so a caller can report and leave in one statement: return
// fail(...).
int fail(const std::string& msg) {
    std::fprintf(stderr, "ulvek-box: %s\n", msg.c_str());
    return 2;
}

// Set by the signal handler of a profiled run and polled by the sampler callback. The handler does
// no more than store the number, because printing or ending the machine is not allowed inside a
// signal handler. Zero means no signal has arrived.
volatile std::sig_atomic_t g_signal = 0;

// Parses the whole string or fails, leaving out untouched on failure. A leading minus is refused
// up front because strtoull would accept it and wrap: "-1" would become the largest 64-bit value.
// With base 0 the prefix decides, so "0x10" is 16 and "010" is 8; callers that want plain decimal
// pass 10.
bool parse_u64(const std::string& s, uint64_t& out, int base = 0) {
    if (s.empty() || s[0] == '-') return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error left here would reject a good number.
    errno = 0;
    char* end;
    unsigned long long v = std::strtoull(s.c_str(), &end, base);
    // A nonzero *end means characters were left over, as in "12x".
    if (errno || *end) return false;
    out = v;
    return true;
}

// Accepts fractions and exponents, such as "1.5" or "1e3", from 0 to 1e9 seconds. Callers that
// cannot use 0 test for it themselves.
bool parse_seconds(const std::string& s, double& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end;
    double v = std::strtod(s.c_str(), &end);
    // Written as !(v >= 0) rather than v < 0 so that "nan" is refused too, since comparisons with
    // NaN are false. The upper bound also catches "inf".
    if (errno || *end || !(v >= 0) || v > 1e9) return false;
    out = v;
    return true;
}

// Host CPU seconds (user and system) this process has used so far.
double host_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Seconds and microseconds are summed separately and joined as a double, so no carry is
    // needed: 1 s + 300000 us user and 2 s + 900000 us system give 3 + 1.2 = 4.2.
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Base 16 makes the 0x prefix optional, so "10" and "0x10" both give 16. Values above 32 bits are
// refused rather than cut down.
bool parse_hex32(const std::string& s, uint32_t& out) {
    uint64_t v;
    if (!parse_u64(s, v, 16) || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// Leaves by returning, not by calling exit, so that the destructors of the board, profiler and
// machine run before main deals with a pending signal.
int run_box(int argc, char** argv) {
    using namespace sim;
    MachineConfig mc;
    mc.translate = true;  // --cpu jit unless asked otherwise
    BoardConfig bc;
    std::string image, trace_path;
    // 0 means no gdb was asked for; the option accepts only 1 to 65535, so a given port cannot be
    // mistaken for it.
    int gdb_port = 0;
    bool stats = false;
    ProfileOptions profile;
    double stats_at = 0;
    // Batch runs always end; interactive (--realtime) runs have no limit
    // unless one is given.
    double timeout = -1, wall_timeout = -1, cpu_timeout = 0;

    // Machine options; 1 = takes a value.
    auto machine_arity = [](const std::string& n) -> int {
        // A new machine option with a value needs its name here as well as a branch in the chain
        // below. A name listed here without a branch would be accepted and silently ignored,
        // because that chain has no final else.
        static const char* const with_value[] = {"timeout", "wall-timeout", "cpu-timeout", "cpu-mhz", "isa", "interleave", "seed",
                                                 "quantum", "prid", "config0", "config1", "trace", "trace-range",
                                                 "gdb", "gdb-at", "entry", "status", "cpu", "stats-at",
                                                 "profile", "profile-period", "profile-elf", "profile-total"};
        for (const char* w : with_value)
            if (n == w) return 1;
        if (n == "realtime" || n == "verbose" || n == "help" || n == "no-loop-skip" ||
            n == "reference-interpreter" || n == "cache-check" || n == "cache-check-stop" || n == "alias-check" ||
            n == "stats")
            return 0;
        // -1 means the name is not a machine option, and the caller then tries the board's
        // options.
        return -1;
    };

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Anything without a leading dash is the image, as is a lone "-". It may stand before,
        // between or after the options.
        if (arg.size() < 2 || arg[0] != '-' || arg == "-") {
            if (!image.empty()) return fail("more than one image given (" + image + ", " + arg + ")");
            image = arg;
            continue;
        }
        if (arg == "-h") arg = "--help";
        if (arg.rfind("--", 0) != 0) return fail("unknown option " + arg + " (see --help)");
        std::string name = arg.substr(2), value;
        bool has_value = false;
        // Splits at the first '=', so the value may contain further ones: "--x=a=b" gives the name
        // "x" and the value "a=b". has_value is tracked apart from the text so that "--x=" counts
        // as giving an empty value and does not swallow the next argument.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        int arity = machine_arity(name);
        bool board = false;
        // Machine names are looked up first, so a board option with the same name as a machine
        // option would never be reached.
        if (arity < 0) {
            arity = board_option_arity(name);
            board = true;
        }
        if (arity < 0) return fail("unknown option --" + name + " (see --help)");
        if (arity == 1 && !has_value) {
            if (i + 1 >= argc) return fail("option --" + name + " needs a value");
            // Takes the next argument whatever it looks like, even one that begins with a dash,
            // and steps i past it so that it is not parsed again.
            value = argv[++i];
        } else if (arity == 0 && has_value) {
            return fail("option --" + name + " takes no value");
        }
        if (board) {
            std::string err;
            if (!parse_board_option(name, value, bc, err)) return fail("--" + name + ": " + err);
            continue;
        }
        uint64_t n;
        // Acts at once: later arguments are not looked at and no image is needed, but an error in
        // an earlier argument is reported first.
        if (name == "help") {
            std::fputs(kUsage, stdout);
            std::printf("\nBoard options:\n%s", board_options_help());
            return 0;
        } else if (name == "timeout") {
            if (!parse_seconds(value, timeout)) return fail("--timeout: not a number of seconds: " + value);
        } else if (name == "gdb-at") {
            // 0 is refused because pause_at_s > 0 is the later test for whether a pause was
            // requested.
            if (!parse_seconds(value, mc.pause_at_s) || mc.pause_at_s <= 0)
                return fail("--gdb-at: not a number of seconds: " + value);
        } else if (name == "wall-timeout") {
            if (!parse_seconds(value, wall_timeout)) return fail("--wall-timeout: not a number of seconds: " + value);
        } else if (name == "cpu-timeout") {
            if (!parse_seconds(value, cpu_timeout)) return fail("--cpu-timeout: not a number of seconds: " + value);
        } else if (name == "cpu-mhz") {
            if (!parse_u64(value, n, 10) || n < 1 || n > 10000) return fail("--cpu-mhz: must be 1 to 10000");
            // n is 64 bits wide, so the product fits at the upper limit too: 10000 MHz gives
            // 10,000,000,000 Hz, which is past 32 bits.
            mc.cpu_hz = n * 1'000'000;
        } else if (name == "isa") {
            if (value == "mips32") mc.isa_r2 = false;
            else if (value == "mips32r2") mc.isa_r2 = true;
            else return fail("--isa: must be mips32 or mips32r2");
        } else if (name == "interleave") {
            if (value == "fixed") mc.interleave_random = false;
            else if (value == "random") mc.interleave_random = true;
            else return fail("--interleave: must be fixed or random");
        } else if (name == "seed") {
            // The one number here parsed with the default base, so a seed may be written in hex.
            if (!parse_u64(value, n)) return fail("--seed: not a number: " + value);
            mc.seed = n;
        } else if (name == "quantum") {
            if (!parse_u64(value, n, 10) || n < 1 || n > 10'000'000) return fail("--quantum: must be 1 to 10000000");
            mc.quantum = uint32_t(n);
        } else if (name == "realtime") {
            mc.realtime = true;
        } else if (name == "no-loop-skip") {
            mc.loop_skip = false;
        } else if (name == "reference-interpreter") {
            mc.fast_dispatch = false;
        } else if (name == "cpu") {
            if (value != "reference" && value != "fast" && value != "jit")
                return fail("--cpu: must be reference, fast or jit");
            // The two flags encode three modes: reference clears both, fast sets only
            // fast_dispatch, and jit sets both.
            mc.fast_dispatch = value != "reference";
            mc.translate = value == "jit";
        } else if (name == "stats") {
            stats = true;
        } else if (name == "stats-at") {
            if (!parse_seconds(value, stats_at) || stats_at <= 0)
                return fail("--stats-at: not a number of seconds: " + value);
        } else if (name == "cache-check") {
            // Raises the mode only from Off, so --cache-check given after --cache-check-stop does
            // not weaken Stop to Report.
            if (mc.cache_check == CpuConfig::CacheCheck::Off) mc.cache_check = CpuConfig::CacheCheck::Report;
        } else if (name == "cache-check-stop") {
            mc.cache_check = CpuConfig::CacheCheck::Stop;
        } else if (name == "alias-check") {
            mc.alias_check = true;
        } else if (name == "prid") {
            if (!parse_hex32(value, mc.prid)) return fail("--prid: not a hex number: " + value);
        } else if (name == "config0") {
            if (!parse_hex32(value, mc.config0)) return fail("--config0: not a hex number: " + value);
        } else if (name == "config1") {
            if (!parse_hex32(value, mc.config1)) return fail("--config1: not a hex number: " + value);
        } else if (name == "trace") {
            trace_path = value;
        } else if (name == "trace-range") {
            size_t dash = value.find('-');
            // Both bounds are included, so LO may equal HI to trace a single PC. A missing half,
            // as in "80001000-", fails because an empty string does not parse.
            if (dash == std::string::npos || !parse_hex32(value.substr(0, dash), mc.trace_lo) ||
                !parse_hex32(value.substr(dash + 1), mc.trace_hi) || mc.trace_lo > mc.trace_hi)
                return fail("--trace-range: expected LO-HI in hex, got " + value);
        } else if (name == "gdb") {
            if (!parse_u64(value, n, 10) || n < 1 || n > 65535) return fail("--gdb: not a TCP port: " + value);
            gdb_port = int(n);
        } else if (name == "entry") {
            if (!parse_hex32(value, mc.entry)) return fail("--entry: not a hex address: " + value);
            // MIPS32 instructions are four bytes long and aligned: 0x80000402 & 3 is 2 and is
            // refused, while 0x80000404 passes.
            if (mc.entry & 3) return fail("--entry: not word-aligned: " + value);
            // The flag is separate from the value, so address 0 can be told apart from no option.
            // has_status works the same way.
            mc.has_entry = true;
        } else if (name == "status") {
            if (!parse_hex32(value, mc.status)) return fail("--status: not a hex number: " + value);
            mc.has_status = true;
        } else if (name == "profile") {
            profile.path = value;
        } else if (name == "profile-period") {
            if (!parse_u64(value, n, 10) || n < 100) return fail("--profile-period: must be 100 or more cycles");
            profile.period = n;
        } else if (name == "profile-elf") {
            profile.elfs.push_back(value);
        } else if (name == "profile-total") {
            // Running while at <= size, not <, is what catches a trailing comma. For "sh,cat"
            // (size 6) the commas found are 2 and then 6, giving "sh" and "cat", and at = 7 ends
            // the loop. For "sh," (size 3) the second pass starts at 3 and finds 3, an empty name,
            // so it fails.
            for (size_t at = 0; at <= value.size();) {
                const size_t comma = std::min(value.find(',', at), value.size());
                if (comma == at) return fail("--profile-total: an empty process name in " + value);
                profile.totals.push_back(value.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (name == "verbose") {
            mc.verbose = true;
            bc.verbose = true;
        }
    }
    if (image.empty()) return fail("no image given (usage: ulvek-box [options] IMAGE.elf; see --help)");

    std::string err;
    if (!Board::validate(bc, err)) return fail(err);
    // Negative means not given, since parse_seconds never yields one, and an explicit 0 is kept as
    // no limit. The defaults are chosen after the loop because they depend on --realtime, which
    // may come later on the command line than the time-outs.
    mc.timeout_s = timeout >= 0 ? timeout : (mc.realtime ? 0 : 600);
    mc.wall_timeout_s = wall_timeout >= 0 ? wall_timeout : (mc.realtime ? 0 : 3600);
    mc.cpu_timeout_s = cpu_timeout;
    // The memory size is a board option that the machine needs too; copying it here keeps both
    // configurations in agreement.
    mc.dram0_mb = bc.dram0_mb;
    // Fills in the start registers and the intercepted entry address. It comes before
    // Machine::validate so that the check sees the final configuration.
    if (bc.firmware) use_firmware_handoff(mc);
    mc.reboot_on_reset = bc.reboot_on_reset;
    if (!Machine::validate(mc, err)) return fail(err);

    ElfImage img;
    // Read before the trace file is opened, so a mistyped image name does not empty an existing
    // trace.
    if (!ElfImage::read_file(image, img, err)) return fail(err);

    FILE* trace = nullptr;
    if (!trace_path.empty()) {
        trace = std::fopen(trace_path.c_str(), "w");
        if (!trace) return fail("--trace: cannot write " + trace_path + ": " + std::strerror(errno));
        mc.trace = trace;
    }

    // These options only shape a report, so without --profile they are refused instead of being
    // quietly ignored. The period counts as given when it differs from the default.
    if (profile.path.empty() &&
        (!profile.elfs.empty() || !profile.totals.empty() || profile.period != ProfileOptions{}.period))
        return fail("--profile-period, --profile-elf and --profile-total need --profile FILE");
    // A signal ends a profiled run as a time-out would, so the report is written.
    if (!profile.path.empty())
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, [](int s) { g_signal = s; });

    // mc has to be complete by this point. The board and profiler are declared later and refer to
    // this object; locals are destroyed in reverse order, so it outlives both.
    Machine m(mc);
    std::unique_ptr<Profiler> profiler;
    if (!profile.path.empty()) {
        profiler = std::make_unique<Profiler>(m, profile);
        if (!profiler->start(image, err)) return fail("--profile: " + err);
        // The sampler doubles as the place where a signal is noticed, so the run ends at the next
        // sample after it arrives. The exit status is 128 plus the signal number, for example 130
        // for SIGINT (2). The m.exited() test keeps a run that is already ending from getting a
        // second reason.
        m.set_sampler(profile.period, [&m, &profiler](int, uint64_t weight) {
            profiler->sample(weight);
            if (g_signal && !m.exited()) {
                std::fprintf(stderr, "ulvek-box: ended by signal %d\n", int(g_signal));
                m.request_exit(ExitReason::Timeout, 128 + g_signal, "signal " + std::to_string(g_signal));
            }
        });
    }
    // The machine is passed four times because it implements several of the interfaces the board
    // works through.
    Board board(bc, m.clock(), m, m, m, m, m.host_waits());
    // Checked before the callbacks are installed and the image is loaded, so no guest code runs on
    // a half-built board.
    if (m.exited()) {  // the board could not set up a medium
        board.flush();
        std::fprintf(stderr, "ulvek-box: %s\n", m.exit_message().c_str());
        return m.exit_status();
    }
    // The callbacks from here on hold the board by reference. That works because the machine runs
    // only inside this function, while the board is alive.
    m.set_firmware([&board](uint32_t a0, uint32_t a1, bool linear_1g) {
        return board.firmware_call(a0, a1, linear_1g);
    });
    m.set_board_reset([&board] { board.reset(); });
    board.set_deep_sleep_request([&m] { m.request_deep_sleep(); });
    // The four callbacks are, in order: power the board down, ask whether a wake-up is pending,
    // get the warm-boot address, and start cold instead.
    m.set_deep_sleep({[&board] { board.power_down(); }, [&board] { return board.wake_pending(); },
                      [&board] { return board.warm_boot_address(); }, [&board] { board.cold_boot(); }});
    board.set_cache_error_sink([&m](uint32_t cacheerr) { m.cache_error(cacheerr); });
    board.set_nmi_sink([&m](uint32_t threads) {
        // threads is a bit mask with bit i for thread processor i: 1 reaches only cpu 0, 2 only
        // cpu 1, and 3 both.
        for (int i = 0; i < 2; ++i)
            if (threads & (1u << i)) m.cpu(i).raise_nmi();
    });
    if (!m.load(img, err)) return fail(err);

    int status;
    // Started after set-up, so the wall time and the M/s figure cover the run alone. The host CPU
    // time counts from the start of the process.
    const auto wall_start = std::chrono::steady_clock::now();
    if (stats_at > 0)
        m.set_checkpoint(uint64_t(stats_at * double(mc.cpu_hz)), [&m, &mc] {
            const uint64_t n = m.cpu(0).instructions + m.cpu(1).instructions;
            const uint64_t skipped = m.cpu(0).loop_skipped + m.cpu(1).loop_skipped;
            std::fprintf(stderr,
                         "ulvek-box: at %.6f s virtual: %llu instructions (%llu in skipped loops), "
                         "%.3f s host CPU\n",
                         double(m.clock().now()) / double(mc.cpu_hz), (unsigned long long)n,
                         (unsigned long long)skipped, host_cpu_seconds());
        });
    if (mc.pause_at_s > 0 && !gdb_port) return fail("--gdb-at needs --gdb PORT");
    // Runs without gdb up to the pause time. If the guest ends earlier, gdb is never waited for
    // and the status of that run stands.
    if (gdb_port && mc.pause_at_s > 0) {
        status = m.run();
        if (m.paused && !m.exited()) {
            // Clears the request that stopped the run at the pause, so that it is not still
            // pending when gdb takes over.
            m.stop_requested = false;
            std::fprintf(stderr, "ulvek-box: paused at %g s virtual\n", mc.pause_at_s);
            status = serve_gdb(m, gdb_port, err);
            if (status < 0) return fail(err);
        }
    } else if (gdb_port) {
        status = serve_gdb(m, gdb_port, err);
        if (status < 0) return fail(err);
    } else {
        status = m.run();
    }
    // Comes before the reports, so the media are written out even if finishing the profile fails.
    // That failure is only printed and does not change the exit status.
    board.flush();
    if (profiler && !profiler->finish(err)) std::fprintf(stderr, "ulvek-box: %s\n", err.c_str());
    if (stats) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const uint64_t n = m.cpu(0).instructions + m.cpu(1).instructions;
        const uint64_t skipped = m.cpu(0).loop_skipped + m.cpu(1).loop_skipped;
        std::fprintf(stderr,
                     "ulvek-box: %llu instructions (tp0 %llu, tp1 %llu; %llu in skipped loops), "
                     "%.6f s virtual, %.3f s wall, %.0f M/s interpreted, %.3f s host CPU\n",
                     (unsigned long long)n, (unsigned long long)m.cpu(0).instructions,
                     (unsigned long long)m.cpu(1).instructions, (unsigned long long)skipped,
                     double(m.clock().now()) / double(mc.cpu_hz), wall,
                     wall > 0 ? double(n - skipped) / wall / 1e6 : 0.0, host_cpu_seconds());
        std::fprintf(stderr, "ulvek-box: %llu flash and disk programs and erases\n",
                     (unsigned long long)board.flash_ops());
    }
    // Only chooses what to print; the status was settled by the run. Other endings, such as a
    // power-off, add no message here.
    switch (m.exit_reason()) {
    case ExitReason::Reset:
        if (m.reboot_refused()) std::fprintf(stderr, "\r\nulvek-box: %s\n", m.exit_message().c_str());
        else std::fprintf(stderr, "ulvek-box: software reset\n");
        break;
    case ExitReason::HostError:
    case ExitReason::PowerCut:
        std::fprintf(stderr, "ulvek-box: %s\n", m.exit_message().c_str());
        break;
    case ExitReason::Signal:
        std::fprintf(stderr, "ulvek-box: %s; the drives' write caches are written out\n", m.exit_message().c_str());
        break;
    default:
        break;
    }
    if (trace) std::fclose(trace);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the board: the console's raw terminal mode leaves these to us.
    sim::catch_quit_signals(sim::restore_host_terminal);
    // Every local of run_box is destroyed by the time this call returns, which is what makes it
    // possible to let the signal end the process next.
    const int status = run_box(argc, argv);
    // The board and its media are gone (caches written): now the signal
    // that asked for the end may end the process as it would have.
    sim::end_by_quit_signal();
    return status;
}
