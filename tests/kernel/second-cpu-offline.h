// Keeps the second CPU offline for a scope: for tests that put their own
// code into the exception vectors, which both CPUs share, or that time
// the core's pipeline, which both thread processors share.
#pragma once

#include <ulvek/bug.h>
#include <ulvek/cpu.h>

class second_cpu_offline {
public:
    second_cpu_offline() : taken_down_(cpu_online(CPU) && cpu_down(CPU) == 0) {}
    ~second_cpu_offline() {
        if (taken_down_) WARN_ON(cpu_up(CPU));
    }
    second_cpu_offline(const second_cpu_offline&) = delete;
    second_cpu_offline& operator=(const second_cpu_offline&) = delete;

private:
    static constexpr unsigned CPU = 1;
    bool taken_down_;
};
