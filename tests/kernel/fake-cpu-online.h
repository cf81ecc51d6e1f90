// Lets a library test see CPU 1 in the online mask when it is not really
// online (a one-CPU boot), without the scheduler ever taking it for a CPU
// it may place tasks on. A CPU 1 that is really online is left alone: the
// scheduler and the hot-plug code read these masks, and a test that
// flipped them under a running CPU would strand that CPU's bound threads.
#pragma once

#include <ulvek/cpumask.h>

class fake_cpu_online {
public:
    fake_cpu_online() : faked_(!cpu_online(CPU)) {
        if (faked_) {
            set_cpu_online(CPU, true);
            set_cpu_active(CPU, false);
        }
    }
    ~fake_cpu_online() { die(); }
    // The faked CPU leaves the online mask again (a CPU going down).
    void die() {
        if (faked_) set_cpu_online(CPU, false);
        faked_ = false;
    }
    fake_cpu_online(const fake_cpu_online&) = delete;
    fake_cpu_online& operator=(const fake_cpu_online&) = delete;

private:
    static constexpr unsigned CPU = 1;
    bool faked_;
};
