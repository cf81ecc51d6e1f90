// Virtual time: Count at half the CPU clock, the Compare interrupt with
// crossing detection over idle jumps, timeouts, a signal from the host and
// dead-loop detection.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "core/divider.h"
#include "core/quit_signal.h"
#include "cpu_harness.h"
#include "soc/event_timer.h"

namespace sim::test {
namespace {

class Time : public MachineTest {};

TEST_F(Time, CountRunsAtHalfTheCpuClock) {
    boot(R"(
        mtc0 $zero, $9
        li $t0, 1000
1:      addiu $t0, $t0, -1
        bnez $t0, 1b
        nop
        mfc0 $s0, $9
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    // 3000 loop instructions plus a few around them, two per count.
    EXPECT_GE(reg(s0), 1500u);
    EXPECT_LE(reg(s0), 1503u);
}

// The CPU clock divider slows instructions, not Count: the same loop takes
// four times the counts at divisor 4 (bit 28 latches the field), and the
// enable-only write brings the core back to full speed.
TEST_F(Time, ClockDividerSlowsInstructionsNotCount) {
    boot(R"(
        .macro spin reg
        mtc0 $zero, $9
        li $t0, 1000
1:      addiu $t0, $t0, -1
        bnez $t0, 1b
        nop
        mfc0 \reg, $9
        .endm
        spin $s0
        li $t1, 0x50000000      # enable, log2 divisor 2
        mtc0 $t1, $22, 5
        spin $s1
        li $t1, 0x10000000      # enable only: full speed
        mtc0 $t1, $22, 5
        mtc0 $zero, $22, 5
        spin $s2
        mfc0 $s3, $22, 5
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_NEAR(reg(s0), 1501u, 3);
    EXPECT_NEAR(reg(s1), 4 * 1501u, 12);
    EXPECT_NEAR(reg(s2), 1501u, 3);
    EXPECT_EQ(reg(s3), 0u);
}

TEST_F(Time, CompareInterruptWakesWaitAcrossATimeJump) {
    boot(R"(
        .section .v_general,"ax"
        mfc0 $s0, $9
        mfc0 $s1, $13
        mfc0 $t0, $11
        mtc0 $t0, $11           # acknowledge with its own value
        mfc0 $s2, $13
        subu $s3, $s0, $t0
        exit 0
        .text
        mtc0 $zero, $9
        li $t0, 100000000       # half a second of Count
        mtc0 $t0, $11
        li $t0, 0x10008001      # IM7, IE
        mtc0 $t0, $12
        wait
        exit 0x33
    )");
    ASSERT_EQ(run(400'000'000), 0);
    EXPECT_EQ(exc_code(reg(s1)), uint32_t(exc::Int));
    EXPECT_TRUE(reg(s1) & 0x8000) << "IP7 pending";
    EXPECT_FALSE(reg(s2) & 0x8000) << "a Compare write acknowledges";
    EXPECT_LT(reg(s3), 50u) << "the interrupt came late";
    EXPECT_LT(tp0().instructions, 100u) << "the idle thread was interpreted, not skipped";
    EXPECT_GE(m->clock().now(), 200'000'000u);
}

// The boot-time usability check polls Cause with interrupts off.
TEST_F(Time, PendingBitFollowsCountAndCompareWrites) {
    boot(R"(
        mfc0 $t0, $9
        addiu $t0, $t0, 16
        mtc0 $t0, $11
1:      mfc0 $t1, $13
        andi $t1, $t1, 0x8000
        beqz $t1, 1b
        nop
        mfc0 $t2, $9
        subu $s0, $t2, $t0      # counts past Compare when seen
        mtc0 $t2, $11           # ack with Count
        mfc0 $s1, $13
        li $t0, 0xFFFFFFF0      # wrap: Count passes 0 before Compare
        mtc0 $t0, $9
        li $t0, 0x10
        mtc0 $t0, $11
2:      mfc0 $t1, $13
        andi $t1, $t1, 0x8000
        beqz $t1, 2b
        nop
        mfc0 $s2, $9
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_LT(reg(s0), 50u);
    EXPECT_EQ(reg(s1) & 0x8000, 0u);
    EXPECT_GE(reg(s2), 0x10u);
    EXPECT_LT(reg(s2), 0x10u + 50);
}

TEST_F(Time, CountFollowsTheConfiguredClock) {
    cfg.cpu_hz = 100'000'000;
    boot(R"(
        mtc0 $zero, $9
        li $t0, 50000000        # one second of Count at 50 MHz
        mtc0 $t0, $11
        li $t0, 0x10008000      # IM7 only: WAIT wakes, no interrupt taken
        mtc0 $t0, $12
        wait
        exit 0
    )");
    ASSERT_EQ(run(200'000'000), 0);
    EXPECT_NEAR(double(m->clock().now()), 100'000'000.0, 100.0);
}

TEST_F(Time, VirtualTimeoutEndsAnIdleRun) {
    cfg.timeout_s = 0.01;
    boot(R"(
        li $t0, 0x10008001
        mtc0 $t0, $12
1:      wait
        b 1b
        nop
    )");
    EXPECT_EQ(m->run(), 124);
    EXPECT_EQ(m->exit_reason(), ExitReason::Timeout);
    EXPECT_NEAR(double(m->clock().now()), 4'000'000.0, 10.0);
}

// SIGTERM from the host (here from another thread, as a shell's kill
// would come) ends a busy run between batches with the signal's status, so
// that the caller writes the media out before the process goes.
TEST_F(Time, QuitSignalEndsABusyRun) {
    cfg.timeout_s = 0;
    boot(R"(
1:      addiu $t0, $t0, 1
        b 1b
        nop
    )");
    catch_quit_signals();
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGTERM);
    });
    const int status = m->run();
    killer.join();
    const int taken = quit_signal();
    uncatch_quit_signals();
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(m->exit_reason(), ExitReason::Signal);
    EXPECT_EQ(taken, SIGTERM);
    EXPECT_EQ(m->exit_message(), "ended by SIGTERM");
    EXPECT_GT(reg(t0), 1000u);
}

struct DeadCase {
    const char* name;
    const char* code;
};

class DeadLoop : public MachineTest, public ::testing::WithParamInterface<DeadCase> {};

TEST_P(DeadLoop, IsReportedAsAGuestFault) {
    boot(GetParam().code);
    EXPECT_EQ(run(), 125);
    EXPECT_EQ(m->exit_reason(), ExitReason::GuestFault);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadLoop,
    ::testing::Values(DeadCase{"branch_to_self", "b .\n nop"},
                      DeadCase{"branch_to_self_masked", "li $t0, 0x10000001\n mtc0 $t0, $12\n b .\n nop"},
                      DeadCase{"wait_all_masked", "li $t0, 0x10000001\n mtc0 $t0, $12\n wait\n exit 0"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Time, IdleLoopWithInterruptsEnabledWaitsForThem) {
    boot(R"(
        .section .v_general,"ax"
        exit 0
        .text
        mtc0 $zero, $9
        li $t0, 5000
        mtc0 $t0, $11
        li $t0, 0x10008001
        mtc0 $t0, $12
        b .
        nop
    )");
    EXPECT_EQ(run(), 0);
    EXPECT_LT(tp0().instructions, 50u);
}

TEST_F(Time, BoardInterruptLineWakesTheThread) {
    boot(R"(
        .section .v_general,"ax"
        mfc0 $s1, $13
        exit 0
        .text
        li $t0, 0x10000401      # IM2, IE
        mtc0 $t0, $12
        b .
        nop
    )");
    ASSERT_EQ(run(100'000), -1);
    m->set_irq(2, true);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s1) & 0xFC00, 0x400u);
}

// Both threads wait and only live host input can wake them: the box sleeps
// in poll() on the host's descriptor (no spinning), lets virtual time follow
// the wall clock meanwhile, and the input's interrupt ends the wait.
TEST_F(Time, IdleBoxSleepsOnLiveHostInputAndWakesOnIt) {
    boot(R"(
        .section .v_general,"ax"
        mfc0 $s0, $9
        exit 0
        .text
        mtc0 $zero, $9
        li $t0, 0x10000401      # IM2, IE
        mtc0 $t0, $12
        wait
        exit 0x33
    )");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    m->host_waits().add(p[0], [&] { m->set_irq(2, true); });
    // The simulating thread's own time: the typist and whatever else the
    // loaded host runs do not count.
    auto cpu_ns = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1'000'000'000ll + ts.tv_nsec;
    };
    const long long cpu0 = cpu_ns();
    const auto wall0 = std::chrono::steady_clock::now();
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(write(p[1], "k", 1), 1);
    });
    const int status = run(4'000'000'000);  // ten virtual seconds at most
    typist.join();
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu_s = (cpu_ns() - cpu0) * 1e-9;
    ASSERT_EQ(status, 0) << m->exit_message();
    const double virt_s = reg(s0) * 2.0 / cfg.cpu_hz;
    EXPECT_GE(wall_s, 0.2);
    // A host that sleeps on the input takes one idle step per 10 ms slept,
    // however loaded it is; a spinning one takes millions a second.
    EXPECT_LT(m->idle_steps(), 20 + uint64_t(wall_s * 1000)) << "the host spun while the guest waited";
    EXPECT_LT(cpu_s, std::max(0.1, 0.25 * wall_s)) << "the host worked while the guest waited";
    EXPECT_GE(virt_s, 0.1) << "virtual time stood still while the typist typed";
    EXPECT_LE(virt_s, wall_s + 0.05) << "virtual time ran ahead of the typist";
    close(p[0]);
    close(p[1]);
}

// Host input from a peer that answers at once (settle time 50 ms): while
// something crossed it lately the box idles at wall speed, so that the
// answer lands before the guest's timers run on; once it has been quiet
// that long, idle time jumps to the next event, here five virtual seconds
// away.
TEST_F(Time, QuietSettlingInputLetsIdleTimeJump) {
    boot(R"(
        .section .v_general,"ax"
        mfc0 $s0, $9
        exit 0
        .text
        mtc0 $zero, $9
        li $t0, 1000000000      # five seconds of Count
        mtc0 $t0, $11
        li $t0, 0x10008001      # IM7, IE
        mtc0 $t0, $12
        wait
        exit 0x33
    )");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    m->host_waits().add(p[0], [] {}, 50'000'000);
    m->host_waits().touch();
    const auto wall0 = std::chrono::steady_clock::now();
    const int status = run(4'000'000'000);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    ASSERT_EQ(status, 0) << m->exit_message();
    EXPECT_GE(reg(s0) * 2.0 / cfg.cpu_hz, 5.0);
    EXPECT_GE(wall_s, 0.05) << "idle time jumped while the peer might still answer";
    EXPECT_LT(wall_s, 2.0) << "the box idled at wall speed on a quiet peer";
    close(p[0]);
    close(p[1]);
}

// A device that wakes every 125 us of virtual time (a USB controller's
// microframes) while the box idles on live host input: virtual time keeps
// up with the wall clock (a host woken for each event, each sleep
// overrunning by the host's timer slack, let it fall a third behind), and
// every event still runs at its own virtual time.
TEST_F(Time, FrequentEventsOnLiveInputKeepUpWithTheWallClock) {
    boot(R"(
        .section .v_general,"ax"
        mfc0 $s0, $9
        exit 0
        .text
        mtc0 $zero, $9
        li $t0, 0x10000401      # IM2, IE
        mtc0 $t0, $12
        wait
        exit 0x33
    )");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    m->host_waits().add(p[0], [&] { m->set_irq(2, true); });
    const cycles_t period = cfg.cpu_hz / 8000;
    EventTimer tick(m->clock());
    uint64_t ticks = 0;
    bool on_time = true;
    std::function<void()> next = [&] {
        on_time = on_time && m->clock().now() == tick.when();
        ++ticks;
        tick.arm(tick.when() + period, next);
    };
    tick.arm(period, next);
    const auto wall0 = std::chrono::steady_clock::now();
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(write(p[1], "k", 1), 1);
    });
    const int status = run(4'000'000'000);
    typist.join();
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    ASSERT_EQ(status, 0) << m->exit_message();
    const double virt_s = reg(s0) * 2.0 / cfg.cpu_hz;
    EXPECT_TRUE(on_time);
    EXPECT_GE(ticks, uint64_t(virt_s * 8000) - 1);
    EXPECT_GE(virt_s, 0.27) << "virtual time fell behind the wall clock (" << wall_s << " s)";
    EXPECT_LE(virt_s, wall_s + 0.05) << "virtual time ran ahead of the typist";
    tick.cancel();
    close(p[0]);
    close(p[1]);
}

// The reciprocal divider that counters read through gives the hardware
// divide's quotient and remainder at the edges of every divisor's range.
TEST(ClockDivider, MatchesTheHardwareDivide) {
    const uint64_t divisors[] = {1, 2, 3, 7, 400'000'000, 27'000'000, 0x01FFFFFF, (1ull << 32) + 1,
                                 1ull << 63, (1ull << 63) + 1, UINT64_MAX - 1, UINT64_MAX};
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (uint64_t d : divisors) {
        const Divider div(d);
        std::vector<uint64_t> ns = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, UINT64_MAX, UINT64_MAX - 1,
                                    UINT64_MAX / d * d, UINT64_MAX / d * d - 1};
        for (int i = 0; i < 2000; ++i) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            ns.push_back(x >> (i % 64));
        }
        for (uint64_t n : ns) {
            ASSERT_EQ(div.div(n), n / d) << n << " / " << d;
            ASSERT_EQ(div.mod(n), n % d) << n << " % " << d;
        }
    }
}

// Same-cycle events run in the order they were scheduled; a cancel drops
// exactly its event, also from inside a callback, and a stale id is harmless.
TEST(ClockEvents, OrderAndCancel) {
    Clock c;
    std::string ran;
    uint64_t a = c.schedule(10, [&] { ran += 'a'; });
    uint64_t b = c.schedule(10, [&] { ran += 'b'; });
    uint64_t d = 0;
    c.schedule(5, [&] { ran += 'e'; c.cancel(d); });
    d = c.schedule(10, [&] { ran += 'd'; });
    c.schedule(10, [&] { ran += 'f'; });
    c.cancel(b);
    EXPECT_EQ(c.next_event(), 5u);
    c.advance_to(10);
    EXPECT_EQ(ran, "eaf");
    c.cancel(a);  // already ran
    c.cancel(0);
    c.schedule(3, [&] { ran += 'g'; });  // in the past: runs now
    c.advance(0);
    EXPECT_EQ(ran, "eafg");
    EXPECT_EQ(c.next_event(), UINT64_MAX);
}

// Moving a pending event runs it as a cancel and a schedule of the same
// callback would: after the events already due at its new time, into the
// past as now, and an id that ran or was moved is not pending any more.
// Two clocks, one moving its timers and one rescheduling them, run the
// same order through a run of arms, moves and advances.
TEST(ClockEvents, RetimeRunsAsCancelAndSchedule) {
    Clock moved, fresh;
    std::string ran_moved, ran_fresh;
    constexpr int kTimers = 5;
    uint64_t id_moved[kTimers] = {}, id_fresh[kTimers] = {};
    auto arm = [&](int i, cycles_t when) {
        if (id_moved[i]) id_moved[i] = moved.retime(id_moved[i], when);
        if (!id_moved[i]) id_moved[i] = moved.schedule(when, [&, i] { ran_moved += char('a' + i); id_moved[i] = 0; });
        fresh.cancel(id_fresh[i]);
        id_fresh[i] = fresh.schedule(when, [&, i] { ran_fresh += char('a' + i); id_fresh[i] = 0; });
    };
    uint32_t seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int step = 0; step < 2000; ++step) {
        const uint32_t r = next();
        if (r % 4 == 0) {
            const cycles_t to = moved.now() + next() % 8;
            moved.advance_to(to);
            fresh.advance_to(to);
        } else {
            // Often at the same time as others, sometimes in the past.
            arm(int(r % kTimers), cycles_t(std::max<int64_t>(0, int64_t(moved.now() + next() % 12) - 2)));
        }
        ASSERT_EQ(moved.next_event(), fresh.next_event()) << "step " << step;
        ASSERT_EQ(moved.pending(), fresh.pending()) << "step " << step;
    }
    moved.advance_to(moved.now() + 100);
    fresh.advance_to(fresh.now() + 100);
    EXPECT_EQ(ran_moved, ran_fresh);
    EXPECT_GT(ran_moved.size(), 500u);
    // An id that is not pending is not moved.
    const uint64_t gone = moved.schedule(moved.now() + 1, [] {});
    const uint64_t later = moved.retime(gone, moved.now() + 5);
    EXPECT_NE(later, 0u);
    EXPECT_EQ(moved.retime(gone, moved.now() + 9), 0u);
    moved.advance(5);
    EXPECT_EQ(moved.retime(later, moved.now() + 1), 0u);
    EXPECT_EQ(moved.pending(), 0u);
}

// An event's callback may schedule while it runs (the place its callback
// was kept is free by then and taken again): the running callback and what
// it captured live on until it returns. A cancelled event's place serves
// the next one.
int live_guards = 0;
struct Guard {
    Guard() { ++live_guards; }
    Guard(const Guard&) { ++live_guards; }
    ~Guard() { --live_guards; }
};

TEST(ClockEvents, CallbacksLiveOnWhileTheySchedule) {
    Clock c;
    std::string ran;
    std::function<void()> tick;
    int left = 3;
    tick = [&, g = Guard()] {
        (void)g;
        const int live = live_guards;
        c.schedule(c.now() + 5, [&ran] { ran += 'x'; });
        ran += live_guards == live ? 't' : '?';
        if (--left > 0) c.schedule(c.now() + 10, tick);
        else c.cancel(c.schedule(c.now() + 1, [&] { ran += '!'; }));
    };
    c.schedule(10, tick);
    for (cycles_t t = 1; t <= 100; ++t) c.advance_to(t);  // the callbacks see their own time
    EXPECT_EQ(ran, "txtxtx");
    EXPECT_EQ(c.pending(), 0u);
    c.schedule(101, [&] { ran += 'z'; });
    c.advance_to(101);
    EXPECT_EQ(ran, "txtxtxz");
}

// A device timer keeps its callback itself; one that arms the timer anew
// from its own run (a frame timer) must keep its state to the end of it.
TEST(ClockEvents, DeviceTimerRearmedFromItsCallback) {
    Clock c;
    EventTimer t(c);
    std::string ran;
    int left = 3;
    std::function<void()> arm_next = [&] {
        t.arm(c.now() + 10, [&, g = Guard()] {
            (void)g;
            const int live = live_guards;
            const bool again = --left > 0;
            if (again) arm_next();  // its callback (and guard) take this one's place
            ran += live_guards == live + (again ? 1 : 0) ? 'f' : '?';
        });
    };
    arm_next();
    for (cycles_t at = 1; at <= 100; ++at) c.advance_to(at);
    EXPECT_EQ(ran, "fff");
    EXPECT_FALSE(t.armed());
    // A cancelled timer drops its callback and what it holds.
    const int before = live_guards;
    t.arm(200, [g = Guard()] { (void)g; });
    t.cancel();
    EXPECT_EQ(live_guards, before);
    EXPECT_EQ(c.pending(), 0u);
}

// Timers with a callback fixed at construction (the clock keeps a pointer
// to it, no function object per event) run in the order schedule and
// cancel of fresh callbacks give, also rearmed from their own run, moved
// while pending, cancelled, and due together with plain events.
TEST(ClockEvents, FixedTimersRunAsScheduledEvents) {
    Clock kept, fresh;
    std::string ran_kept, ran_fresh;
    constexpr int kTimers = 4;
    uint64_t id_fresh[kTimers] = {};
    std::unique_ptr<EventTimer> timers[kTimers];
    uint32_t seed = 777;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    // Timer 0 rearms itself from its run, as a frame timer does.
    auto again = [](int i, cycles_t now) { return i == 0 && now % 3 != 0; };
    std::function<void(int)> fire_fresh = [&](int i) {
        ran_fresh += char('a' + i);
        id_fresh[i] = 0;
        if (again(i, fresh.now())) id_fresh[i] = fresh.schedule(fresh.now() + 4, [&, i] { fire_fresh(i); });
    };
    for (int i = 0; i < kTimers; ++i)
        timers[i] = std::make_unique<EventTimer>(kept, [&, i] {
            ran_kept += char('a' + i);
            if (again(i, kept.now())) timers[i]->arm(kept.now() + 4);
        });
    for (int step = 0; step < 3000; ++step) {
        const uint32_t r = next();
        const int i = int(r % kTimers);
        if (r % 5 == 0) {
            const cycles_t to = kept.now() + next() % 8;
            kept.advance_to(to);
            fresh.advance_to(to);
        } else if (r % 5 == 1) {
            timers[i]->cancel();
            fresh.cancel(id_fresh[i]);
            id_fresh[i] = 0;
        } else if (r % 5 == 2) {
            // A plain event beside them, often at the same time.
            const cycles_t at = kept.now() + next() % 6;
            const char tag = char('p' + i);
            kept.schedule(at, [&, tag] { ran_kept += tag; });
            fresh.schedule(at, [&, tag] { ran_fresh += tag; });
        } else {
            const cycles_t at = cycles_t(std::max<int64_t>(0, int64_t(kept.now() + next() % 12) - 2));
            timers[i]->arm(at);
            fresh.cancel(id_fresh[i]);
            id_fresh[i] = fresh.schedule(at, [&, i] { fire_fresh(i); });
        }
        ASSERT_EQ(kept.next_event(), fresh.next_event()) << "step " << step;
        ASSERT_EQ(kept.pending(), fresh.pending()) << "step " << step;
    }
    for (int i = 0; i < kTimers; ++i) timers[i]->cancel();
    for (uint64_t& id : id_fresh) fresh.cancel(id);
    kept.advance_to(kept.now() + 100);
    fresh.advance_to(fresh.now() + 100);
    EXPECT_EQ(ran_kept, ran_fresh);
    EXPECT_GT(ran_kept.size(), 800u);
    EXPECT_EQ(kept.pending(), 0u);
}

// Each timer interrupt is acknowledged by rewriting Compare, which moves the
// timer's event a full Count period ahead; the replaced events must not pile up.
TEST_F(Time, RewritingCompareLeavesOneTimerEvent) {
    boot(R"(
        li $t0, 20000
1:      mfc0 $t1, $11
        mtc0 $t1, $11
        addiu $t0, $t0, -1
        bnez $t0, 1b
        nop
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_LE(m->clock().pending(), 4u);
}

}  // namespace
}  // namespace sim::test
