// "ktest_nmi" has the simulator's test device (--test-irq-device) raise an
// NMI on a kernel thread's CPU during start-up of the test image: the
// platform's handler runs, the report ends the thread, the boot goes on.
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/smp.h>

#include "arch/mips/kernel/tests/boot-triggers.h"

namespace {

constinit bool nmi_requested;

int __init nmi_setup(char*) {
    nmi_requested = true;
    return 1;
}
__setup("ktest_nmi", nmi_setup);

// The test device's NMI register: bit i raises an NMI on thread processor i.
constexpr unsigned long kTestDeviceNmi = 0x90ff0024;
constinit int nmi_calls;

void nmi_seen(entry_regs* regs) {
    nmi_calls++;
    pr_info("ktest_fault: NMI handler call %d on CPU%d, ErrorEPC %pS, frame's sp %s\n", nmi_calls,
            smp_processor_id(), reinterpret_cast<void*>(__read_c0(30, 0)),
            regs->gpr[29] == reinterpret_cast<unsigned long>(regs + 1) ? "just above it" : "elsewhere");
}

int nmi_thread(void*) {
    // A second installation must not put the handler on the chain twice.
    brcm_set_nmi_handler(nmi_seen);
    brcm_set_nmi_handler(nmi_seen);
    const u32 tp = read_c0_brcm_cmt_local() >> 31;
    *reinterpret_cast<volatile u32*>(kTestDeviceNmi) = 1u << tp;
    pr_err("ktest_fault: no NMI came\n");
    return 0;
}

int __init nmi_trigger() {
    if (nmi_requested) run_to_its_end(nmi_thread, nullptr, "ktest-nmi");
    return 0;
}
device_initcall(nmi_trigger);

}  // namespace
