/*
 * Gives the monitor its commands for pulling and plugging Bluetooth dongles and describes them for
 * info. Both commands go through pick(), which turns the typed number into a dongle in the right
 * state or into the message to show, so nothing moves unless the move makes sense.
 */
#include "soc/monitor_bt.h"

#include <cstdlib>

namespace sim {

namespace {

// Dongle N of the argument (1-based), or the last one in the state wanted
// when there is no argument; 0 with `why` set when there is none.
size_t pick(const std::vector<std::unique_ptr<UsbBt>>& dongles, const std::string& arg, bool plugged,
            const char* cmd, std::string& why) {
    if (dongles.empty()) {
        why = std::string(cmd) + ": no Bluetooth dongle (start with --usb-bt unix=PATH)\n";
        return 0;
    }
    if (arg.empty()) {
        // Counting from the size down to 1 keeps the unsigned index from wrapping, and the value
        // returned is already the 1-based number.
        for (size_t i = dongles.size(); i > 0; --i)
            if (dongles[i - 1]->attached() == plugged) return i;
        why = std::string(cmd) + (plugged ? ": every dongle is out\n" : ": every dongle is in\n");
        return 0;
    }
    char* end = nullptr;
    const size_t n = std::strtoul(arg.c_str(), &end, 10);
    // Text left after the digits is refused, so "2x" does not pass as 2; a word without digits is
    // caught the same way.
    if (*end || n < 1 || n > dongles.size()) {
        why = std::string(cmd) + ": no dongle " + arg + " (info lists them)\n";
        return 0;
    }
    if (dongles[n - 1]->attached() != plugged) {
        why = std::string(cmd) + ": dongle " + arg + (plugged ? " is out already\n" : " is in already\n");
        return 0;
    }
    return n;
}

}  // namespace

std::string bt_info(const std::vector<std::unique_ptr<UsbBt>>& dongles) {
    std::string out;
    for (size_t i = 0; i < dongles.size(); ++i) {
        const UsbBt& d = *dongles[i];
        // Being plugged in and having a live controller are told separately, as a dongle can be in
        // while its controller is gone.
        out += "bt " + std::to_string(i + 1) + ": unix=" + d.path() + (d.protocol() == 0x04 ? " (AMP)" : "") +
               (d.attached() ? ", plugged in" : ", pulled") +
               (d.linked() ? ", controller answering" : ", controller gone (its radio is dead)") + "; " +
               std::to_string(d.packets(1)) + " commands, " + std::to_string(d.packets(4)) + " events, " +
               std::to_string(d.packets(2)) + " ACL and " + std::to_string(d.packets(3)) + " SCO packets\n";
    }
    if (dongles.empty()) out += "bt: no Bluetooth dongle\n";
    return out;
}

void add_bt_commands(Monitor& monitor, std::vector<std::unique_ptr<UsbBt>>& dongles) {
    // Takes a dongle that is in (pull) or out (plug) and moves it.
    auto move = [&dongles](bool in, const char* cmd) {
        // The command holds a reference to the list and the bare name pointer, so the list must
        // outlive the monitor's use of it and the name must be a literal. The dongle is picked
        // anew at each run.
        return [&dongles, in, cmd](const std::string& arg) {
            std::string why;
            const size_t n = pick(dongles, arg, in, cmd, why);
            if (!n) return why;
            if (in) dongles[n - 1]->unplug();
            else dongles[n - 1]->replug();
            return "bt " + std::to_string(n) + (in ? ": pulled\n" : ": plugged in\n");
        };
    };
    monitor.add({"bt-pull", "[N]", "pull Bluetooth dongle N out (info numbers them; default: the last one in)",
                 move(true, "bt-pull")});
    monitor.add({"bt-plug", "[N]", "plug Bluetooth dongle N back into its connector (default: the last one out)",
                 move(false, "bt-plug")});
}

}  // namespace sim
