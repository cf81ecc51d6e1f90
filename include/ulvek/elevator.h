// I/O schedulers.
#pragma once

extern "C" {
// Loads the default scheduler when it is not built in.
void load_default_modules();
}
