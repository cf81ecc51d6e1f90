// Mounting the root file system: start-up's private interface.
#pragma once

extern "C" {
void prepare_namespace();
}
