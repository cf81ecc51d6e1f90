// Consoles: where the kernel log is written.
#pragma once

extern "C" {
// Runs the console initcalls.
void console_init();
}
