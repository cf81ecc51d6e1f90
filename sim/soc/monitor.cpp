/*
 * Splits a typed line into a name and the rest, runs the first registered command of that name and
 * returns its text, with flags that tell the caller to leave the monitor or that the run is over.
 * Built-in names are matched before the table, so a registered "help", "?", "continue" or "c" is
 * not reached.
 */
#include "soc/monitor.h"

namespace sim {

namespace {

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

}  // namespace

std::string Monitor::help() const {
    std::string out = "Monitor commands (Ctrl-A c or \"continue\" goes back to the console):\n";
    auto row = [&out](const std::string& left, const std::string& text) {
        std::string l = "  " + left;
        if (l.size() < 26) l.resize(26, ' ');
        else l += "  ";
        out += l + text + "\n";
    };
    row("help", "this list");
    for (const Command& c : commands_) row(c.args.empty() ? c.name : c.name + " " + c.args, c.help);
    row("continue", "back to the box's console");
    return out;
}

Monitor::Outcome Monitor::execute(const std::string& line) const {
    const std::string text = trim(line);
    if (text.empty()) return {};
    const size_t blank = text.find_first_of(" \t");
    const std::string name = text.substr(0, blank);
    const std::string arg = blank == std::string::npos ? "" : trim(text.substr(blank));
    if (name == "help" || name == "?") return {help()};
    if (name == "continue" || name == "c") return {"", true};
    for (const Command& c : commands_)
        if (c.name == name) {
            if (c.args.empty() && !arg.empty()) return {name + ": takes no argument\n"};
            // An args text starting with '[' marks the argument optional: "[N]" runs with an empty
            // string, while "FILE[,ro]" without one gives the usage line.
            if (!c.args.empty() && c.args[0] != '[' && arg.empty()) return {"usage: " + name + " " + c.args + "\n"};
            return {c.run(arg), false, c.ends_run};
        }
    return {"unknown command '" + name + "' (help lists them)\n"};
}

}  // namespace sim
