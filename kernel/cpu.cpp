// The CPU masks: possible, present, online and active CPUs.
#include <ulvek/cpumask.h>

namespace {
constinit cpumask possible_bits, present_bits, online_bits, active_bits;

void assign(cpumask& m, unsigned cpu, bool on) {
    if (on)
        cpumask_set_cpu(cpu, &m);
    else
        cpumask_clear_cpu(cpu, &m);
}
}  // namespace

const cpumask* const cpu_possible_mask = &possible_bits;
const cpumask* const cpu_present_mask = &present_bits;
const cpumask* const cpu_online_mask = &online_bits;
const cpumask* const cpu_active_mask = &active_bits;

void set_cpu_possible(unsigned cpu, bool on) { assign(possible_bits, cpu, on); }
void set_cpu_present(unsigned cpu, bool on) { assign(present_bits, cpu, on); }
void set_cpu_online(unsigned cpu, bool on) { assign(online_bits, cpu, on); }
void set_cpu_active(unsigned cpu, bool on) { assign(active_bits, cpu, on); }
