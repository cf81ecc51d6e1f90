// The driver core.
#pragma once

extern "C" {
void driver_init();
}
