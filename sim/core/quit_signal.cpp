#include "core/quit_signal.h"

#include <csignal>

namespace sim {

namespace {

volatile sig_atomic_t g_quit = 0;
volatile sig_atomic_t g_state_asked = 0;
void (*g_last_words)() = nullptr;

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_quit(int sig) {
    if (g_quit) {
        // Asked twice: the user will not wait for the write-out.
        if (g_last_words) g_last_words();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    g_quit = sig;
}

}  // namespace

void catch_quit_signals(void (*last_words)()) {
    g_last_words = last_words;
    struct sigaction sa {};
    sa.sa_handler = on_quit;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait in poll() or a sleep returns, and the run loop
    // looks at the flag.
    sa.sa_flags = 0;
    for (int sig : kQuitSignals) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a shell's background job)
        // stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    struct sigaction ask {};
    ask.sa_handler = [](int) { g_state_asked = 1; };
    sigemptyset(&ask.sa_mask);
    ask.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &ask, nullptr);
}

int quit_signal() { return g_quit; }

bool take_state_request() {
    if (!g_state_asked) return false;
    g_state_asked = 0;
    return true;
}

void uncatch_quit_signals() {
    for (int sig : kQuitSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == on_quit) std::signal(sig, SIG_DFL);
    }
    std::signal(SIGUSR1, SIG_DFL);
    g_quit = 0;
    g_state_asked = 0;
    g_last_words = nullptr;
}

void end_by_quit_signal() {
    const int sig = g_quit;
    if (!sig) return;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace sim
