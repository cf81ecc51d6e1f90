// How the simulator takes being told to stop from outside. SIGINT (Ctrl-C
// where the terminal is not the box's), SIGTERM and SIGHUP end the run as
// its own end would: the machine stops between batches and every drive's
// write cache reaches its image. A second such signal ends the process at
// once. Only a power cut (--power-cut, the monitor's, or a kill that
// cannot be caught) loses what the drives held. SIGUSR1 asks for the
// processors' state on standard error and the run goes on: a harness
// that finds the guest silent sends it to see where the guest is, and
// whether its time still moves.
#pragma once

namespace sim {

// Installs the handlers; `last_words` (async-signal-safe, may be null)
// runs before a second signal ends the process.
void catch_quit_signals(void (*last_words)() = nullptr);
// The signal that asked the run to end, or 0.
int quit_signal();
// Whether SIGUSR1 came since the last call (it is then taken).
bool take_state_request();
// Puts the default dispositions back and forgets a signal taken (tests
// that run more than one machine in a process).
void uncatch_quit_signals();
// Ends the process by the signal that asked the run to end (its status is
// the one that signal gives), if one did; after the media are written out.
void end_by_quit_signal();

}  // namespace sim
