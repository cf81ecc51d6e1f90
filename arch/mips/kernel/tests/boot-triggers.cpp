// Faults on request for the boot tests: "ktest_fault=panic" panics,
// "ktest_fault=warn" warns twice (the second report shows the taint of the
// first), during start-up of the test image.
#include <ulvek/bug.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

namespace {

constinit const char* fault_request;

int __init fault_setup(char* str) {
    fault_request = str;
    return 1;
}
__setup("ktest_fault=", fault_setup);

int __init fault_trigger() {
    if (!fault_request) return 0;
    if (strcmp(fault_request, "panic") == 0) panic("forced by ktest_fault");
    if (strcmp(fault_request, "warn") == 0) {
        for (int i = 0; i < 2; i++) WARN(1, "forced warning %d\n", i);
    }
    return 0;
}
device_initcall(fault_trigger);

}  // namespace
