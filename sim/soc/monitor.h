// The simulator's monitor: commands typed at the terminal (after Ctrl-A c)
// that act on the box's hardware from outside, as a person at the box
// would: plug and pull a USB stick, change the CD, pull the cable, cut
// the power. The board gives the commands; this parses the line, runs
// one, and gives the text to show.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

class Monitor {
public:
    struct Command {
        std::string name;
        std::string args;  // shown by help, e.g. "FILE[,ro]"; empty: none
        std::string help;
        // Gets what follows the name (blanks trimmed); returns what to show.
        std::function<std::string(const std::string& arg)> run;
        bool ends_run = false;  // the run is over once it has run (quit, power cut)
    };
    struct Outcome {
        std::string text;   // to show
        bool leave = false; // back to the console ("continue")
        bool ended = false; // the command ended the run
    };

    void add(Command c) { commands_.push_back(std::move(c)); }
    // Runs one line. Unknown commands say so and point at help.
    Outcome execute(const std::string& line) const;
    std::string help() const;

private:
    std::vector<Command> commands_;
};

}  // namespace sim
