// The console's box programs: vt writes a table of escape and UTF-8 streams
// to /dev/tty2 and prints each screen read back through /dev/vcsa2 (the
// host compares them with an independent terminal emulator), and checks the
// answers, decoding and the screen devices; vtswitch, keymaps and selection
// drive switching, the keymaps and copy and paste.
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

namespace {

// Runs /usr/lib/ulvek-tests/NAME and expects it to exit 0.
void expect_program(ktest* t, const char* name) {
    using namespace ktest_programs;
    char path[64];
    snprintf(path, sizeof(path), "/usr/lib/ulvek-tests/%s", name);
    const char* const argv[] = {name, nullptr};
    KT_EXPECT_EQ(t, run(path, argv), exited(0));
}

}  // namespace

KTEST_SUITE(vt_program) { expect_program(t, "vt"); }

// Console switching, the VT ioctls and the process-switching handshake.
KTEST_SUITE(vtswitch_program) { expect_program(t, "vtswitch"); }

// Loadable keymaps, function-key strings and the composition table.
KTEST_SUITE(keymaps_program) { expect_program(t, "keymaps"); }

// Selection, paste and the console's screen requests.
KTEST_SUITE(selection_program) { expect_program(t, "selection"); }

// kbd's own tools against the console keyboard: dumpkeys and loadkeys,
// setleds, showkey and chvt with a uinput keyboard.
KTEST_SUITE(kbdtools_program) { expect_program(t, "kbdtools"); }
